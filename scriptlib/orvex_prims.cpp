// The library's own primitives: host values in Scheme strings, container mount, create and
// unmount, and the module loader that points host jump-table entries and resources at a module.
#include "scriptlib/orvex_internal.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvex {

namespace {

// ---------------------------------------------------------------- host memory

long vm_copy(int to_host, const iovec* local, const iovec* remote)
{
    // The kernel walks the remote range itself, so an unmapped address comes back as an error
    // return instead of a signal in this process. Both directions pass one iovec per side.
    return to_host ? ::process_vm_writev(::getpid(), local, 1, remote, 1, 0)
                   : ::process_vm_readv(::getpid(), local, 1, remote, 1, 0);
}

#if MD_FAULTS
// Test builds route copy_host through this pointer. It is atomic because
// orvex_testhook_set_vm_copy may replace it while another thread is copying.
std::atomic<OrvexVmCopyFn> g_vm_copy{vm_copy};
#endif

// Copies between this process's memory and a buffer without faulting on a bad address: 0, or
// an errno value. Where the checked copy is refused (a seccomp filter, a hardened kernel: EPERM
// or ENOSYS) the copy fails too: a plain memcpy would let a forged descriptor crash the host or
// write anywhere in it.
int copy_host(void* local, uint64_t remote, size_t len, bool to_host)
{
    if (len == 0)
        return 0;
    iovec l{local, len};
    iovec r{reinterpret_cast<void*>(uintptr_t(remote)), len};
    // Cleared first so that a stale errno can't be reported when the copy returns a short count or
    // a negative value without setting one; those cases become EFAULT.
    errno = 0;
#if MD_FAULTS
    ssize_t n = g_vm_copy.load()(to_host ? 1 : 0, &l, &r);
#else
    ssize_t n = vm_copy(to_host ? 1 : 0, &l, &r);
#endif
    if (n == ssize_t(len))
        return 0;
    return n < 0 && errno ? errno : EFAULT;
}

const char* copy_error_text(int err, bool to_host)
{
    if (err == EPERM || err == ENOSYS)
        return to_host ? "string->app-value: checked copies into host memory are not available"
                       : "app-value->string: checked copies from host memory are not available";
    return to_host ? "string->app-value: host memory cannot be written" : "app-value->string: host memory cannot be read";
}

// The descriptor {u64 address; i32 length} from the first 12 characters of a string.
void read_descriptor(const char* who, SCM desc, uint64_t* addr, int32_t* len)
{
    if (!scm_is_string(desc))
        scm_wrong_type_arg_msg(who, 1, desc, "string");
    // A longer string is accepted and its tail ignored, but a shorter one can't hold both fields.
    if (scm_c_string_length(desc) < size_t(ORVEX_APP_VALUE_BYTES))
        scm_wrong_type_arg_msg(who, 1, desc, "app-value descriptor");
    uint8_t b[ORVEX_APP_VALUE_BYTES];
    for (size_t i = 0; i < sizeof b; ++i) {
        scm_t_wchar c = SCM_CHAR(scm_c_string_ref(desc, i));
        // Each character stands for one raw byte, so a code point above 255 has no byte value and
        // is refused rather than truncated.
        if (c < 0 || c > 255)
            scm_wrong_type_arg_msg(who, 1, desc, "app-value descriptor");
        b[i] = uint8_t(c);
    }
    // The address is little-endian: the loop starts at byte 7 and shifts down to byte 0, so bytes
    // 00 10 followed by six zeros give 0x1000.
    uint64_t a = 0;
    for (int i = 7; i >= 0; --i)
        a = a << 8 | b[i];
    // Also little-endian, assembled unsigned to keep the shift into the top bit well defined.
    // Bytes 10 00 00 00 give 16, while FF FF FF FF becomes -1 and is rejected below.
    uint32_t l = uint32_t(b[8]) | uint32_t(b[9]) << 8 | uint32_t(b[10]) << 16 | uint32_t(b[11]) << 24;
    int32_t sl = int32_t(l);
    if (sl < 0)
        raise_error("out-of-range", who, "app-value descriptor: negative length");
    // Rejects a range that wraps past the top of the address space: 0xFFFFFFFFFFFFFFF0 plus 0x20
    // is 0x10, which is below the start. A zero length skips this test, so a null address with
    // length 0 gets through, and both callers answer it with #f.
    if (sl > 0 && (a == 0 || a + uint64_t(sl) < a))
        raise_error("out-of-range", who, "app-value descriptor: bad address range");
    *addr = a;
    *len = sl;
}

SCM scm_app_value_to_string(SCM desc)
{
    uint64_t addr;
    int32_t len;
    read_descriptor("app-value->string", desc, &addr, &len);
    if (len == 0)
        return SCM_BOOL_F;
    // A Guile error leaves by a non-local exit that runs no C++ destructors. The buffer is
    // therefore tied to the dynwind context, which frees it both on a raise and at
    // scm_dynwind_end.
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* buf = static_cast<char*>(scm_malloc(size_t(len)));
    scm_dynwind_free(buf);
    int err = copy_host(buf, addr, size_t(len), false);
    if (err)
        raise_error("system-error", "app-value->string", copy_error_text(err, false), err);
    // Latin-1 maps each byte to the character with the same number, so binary data, zeros
    // included, keeps its length and values and can be written back through string->app-value.
    SCM s = scm_from_latin1_stringn(buf, size_t(len));
    scm_dynwind_end();
    return s;
}

SCM scm_string_to_app_value(SCM desc, SCM source)
{
    uint64_t addr;
    int32_t len;
    read_descriptor("string->app-value", desc, &addr, &len);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    size_t n = 0;
    char* src = arg_string(source, "string->app-value", 2, &n);
    // Tested after the source has been converted, so arg_string sees the second argument even when
    // the descriptor is empty. This early return has to close the dynwind context itself.
    if (len == 0) {
        scm_dynwind_end();
        return SCM_BOOL_F;
    }
    // The descriptor's length is a capacity. A 10-byte source into a 4-byte value copies 4 bytes;
    // a 3-byte source into an 8-byte value copies 3, leaves the other 5 as they were and adds no
    // terminator.
    if (size_t(len) < n)
        n = size_t(len);
    int err = copy_host(src, addr, n, true);
    if (err)
        raise_error("system-error", "string->app-value", copy_error_text(err, true), err);
    scm_dynwind_end();
    return source;
}

// ---------------------------------------------------------------- containers

SCM scm_mount_cfs(SCM app)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = arg_string(app, "mount-cfs", 1);
    // Three outcomes reach the script: a negative result raises, 1 gives #t, and anything else
    // gives #f.
    int rc = mount_app(name);
    if (rc < 0)
        scm_wrong_type_arg_msg("mount-cfs", 1, app, "Not Find Application");
    scm_dynwind_end();
    return scm_from_bool(rc == 1);
}

SCM scm_umount_cfs()
{
    int rc = umount_current();
    // There is no argument to blame, so the error carries position 0 and #f in its place.
    if (rc < 0)
        scm_wrong_type_arg_msg("umount-cfs", 0, SCM_BOOL_F, "Not Find Application");
    return scm_from_bool(rc == 1);
}

SCM scm_create_cfs(SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = arg_string(path, "create-cfs", 1);
    // Unlike mounting, a failed creation is not raised; the script sees #f.
    int rc = CreateCFS(name);
    scm_dynwind_end();
    return scm_from_bool(rc == 0);
}

// ---------------------------------------------------------------- modules

struct SlotPair {
    // Index into the application's jump table. A negative value marks the pair as naming the
    // module's disable function instead of a slot.
    int64_t slot;
    // Added to the module's load base: base 0x7f0000000000 and offset 0x1200 give the target
    // 0x7f0000001200.
    int64_t offset;
};

// One undo record: the pointer a jump-table entry held just before this module replaced it.
struct SavedSlot {
    uint64_t slot;
    void* previous;
};

// One undo record for a host resource, with a pointer to the entry itself and the data and size it
// had before redirection.
struct ResourceBackup {
    OrvexResource* entry;
    const void* data;
    uint32_t size;
};

// Everything disable_module needs to undo an enable. It is allocated zeroed, so a step that never
// ran leaves a null pointer or a zero count, which the undo code treats as nothing to do.
struct OrvexMod {
    char* name;
    void* handle;
    uintptr_t base;
    OrvexJumpTable* table; // the table its slots were swapped in
    // Number of filled records in saved. It can be lower than the number of pairs, because disable
    // pairs and modules without a table add none.
    int swapped;
    SavedSlot* saved;
    // Stays null when no pair had a negative slot; if several had, the last one wins.
    void (*disable)();
    OrvexMod* next;
    ResourceBackup* backups;
    int backup_count;
};

OrvexMod* g_mods = nullptr; // in enabling order, under "Lock"

constexpr int kMaxResources = 65536; // bound on a resource table walk

// Zero means success. The values index kErrors, so the order here and the row order there must
// change together. kSlotOutOfRange, which is 9, has no row and must be handled before
// raise_module_error is called.
enum {
    kNotStringArg0 = 1, kNotStringArg1, kNotList, kNoApplication, kCannotOpen, kOutOfMemory,
    kDisableNotString0, kDisableNotString1, kSlotOutOfRange
};

struct ErrorRow {
    const char* debug;
    const char* who;
    const char* expected;
    int pos;
};

const ErrorRow kErrors[] = {
    {nullptr, nullptr, nullptr, 0},
    {"enable-orvexmod: Not String Arg0 \n", "enable-orvexmod", "string", 0},
    {"enable-orvexmod: Not String Arg1 \n", "enable-orvexmod", "string", 1},
    {"enable-orvexmod: Not List Arg2 \n", "enable-orvexmod", "proper list", 2},
    {"enable-orvexmod: Not Find Application \n", "enable-orvexmod", "Not Find Application", 1},
    {"enable-orvexmod: Can not Open DLL \n", "enable-orvexmod", "Can Not Open DLL", 0},
    {"enable-orvexmod: Out of Memory \n", "enable-orvexmod", "Out of Memory", 2},
    {"disable-orvexmod: Not String Arg0\n", "disable-orvexmod", "string", 0},
    {"disable-orvexmod: Not String Arg1\n", "disable-orvexmod", "string", 1},
};

[[noreturn]] void raise_module_error(int code, SCM a0, SCM a1, SCM a2)
{
    // The row's pos counts from 0 and Guile's argument position from 1: kNoApplication has pos 1,
    // so the application argument is reported as argument 2.
    const ErrorRow& e = kErrors[code];
    debug_text(e.debug);
    SCM arg = e.pos == 0 ? a0 : e.pos == 1 ? a1 : a2;
    scm_wrong_type_arg_msg(e.who, e.pos + 1, arg, e.expected);
    __builtin_unreachable();
}

uint32_t resource_key(const OrvexResource& r)
{
    // The low byte of the type goes in the top 8 bits: type 1 with id 0x101 gives 0x01000101. The
    // two parts stay distinct as long as the id fits in the low 24 bits.
    return (r.type & 0xffu) << 24 | r.id;
}

// The "orvex_resources" table defined by the object behind `handle` itself (not a dependency).
OrvexResource* resource_table(void* handle)
{
    link_map* own = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0)
        return nullptr;
    void* sym = ::dlsym(handle, "orvex_resources");
    if (!sym)
        return nullptr;
    // dlsym on a handle also searches the object's dependencies. Comparing the link map that holds
    // the symbol with the handle's own rejects a table found in one of them.
    Dl_info info;
    link_map* where = nullptr;
    if (!::dladdr1(sym, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) || where != own)
        return nullptr;
    return static_cast<OrvexResource*>(sym);
}

// Points the host's resources at the module's for every key both have; 0 or -1 (no memory).
int redirect_resources(OrvexMod* m)
{
    OrvexResource* mod = resource_table(m->handle);
    void* self = ::dlopen(nullptr, RTLD_NOW);
    OrvexResource* host = self ? resource_table(self) : nullptr;
    // The main program stays loaded after this handle is closed, so the host table pointer remains
    // valid.
    if (self)
        ::dlclose(self);
    if (!mod || !host)
        return 0;
    // A table ends at its first entry with null data; the bound stops the walk if no such entry
    // turns up.
    int mod_count = 0;
    while (mod_count < kMaxResources && mod[mod_count].data)
        ++mod_count;
    int host_count = 0;
    while (host_count < kMaxResources && host[host_count].data)
        ++host_count;
    if (mod_count == 0 || host_count == 0)
        return 0;
    // Index of the module's resources: the first entry of each key; taken out once used.
    auto* used = static_cast<bool*>(std::calloc(size_t(mod_count), sizeof(bool)));
    // Sized by the host's count because each host entry is redirected, and so recorded, at most
    // once.
    m->backups = static_cast<ResourceBackup*>(std::calloc(size_t(host_count), sizeof(ResourceBackup)));
    if (!used || !m->backups) {
        std::free(used);
        std::free(m->backups);
        m->backups = nullptr;
        return -1;
    }
    for (int h = 0; h < host_count; ++h) {
        uint32_t key = resource_key(host[h]);
        for (int i = 0; i < mod_count; ++i) {
            if (resource_key(mod[i]) != key)
                continue;
            // A module entry serves one host entry. If the host lists a key twice, the first is
            // redirected and the second finds the match used and keeps its own data; a later
            // module entry with the same key is never reached.
            if (!used[i]) {
                used[i] = true;
                m->backups[m->backup_count++] = {&host[h], host[h].data, host[h].size};
                host[h].data = mod[i].data;
                host[h].size = mod[i].size;
            }
            break;
        }
    }
    std::free(used);
    return 0;
}

void restore_resources(OrvexMod* m)
{
    for (int i = m->backup_count - 1; i >= 0; --i) {
        m->backups[i].entry->data = m->backups[i].data;
        m->backups[i].entry->size = m->backups[i].size;
    }
    std::free(m->backups);
    m->backups = nullptr;
    m->backup_count = 0;
}

// A module named by a full path is loaded as given. Any other name is a file below the
// application's directory: a ".." component, which could leave it, is refused.
bool module_name_ok(const char* name)
{
    if (!*name)
        return false;
    if (name[0] == '/')
        return true;
    for (const char* p = name; *p;) {
        const char* end = std::strchr(p, '/');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        // The whole component must be two dots: "a/../b" is refused, while "..a" and "a..b" pass.
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p += n;
        if (*p == '/')
            ++p;
    }
    return true;
}

// The application directory, or the running program's folder when no application was found.
bool module_dir(char* out, size_t cap)
{
    {
        // Held across both the test and the copy, so the directory can't change between them for
        // code that takes the same lock.
        std::lock_guard<std::recursive_mutex> g(app_lock());
        if (*app_directory()) {
            std::snprintf(out, cap, "%s", app_directory());
            return true;
        }
    }
    ssize_t n = ::readlink("/proc/self/exe", out, cap - 1);
    if (n <= 0)
        return false;
    // readlink adds no terminator, which is why it was given one byte less than the buffer.
    out[n] = 0;
    char* slash = std::strrchr(out, '/');
    if (!slash)
        return false;
    // Keeps the slash, since enable_module joins directory and name without adding a separator.
    slash[1] = 0;
    return true;
}

OrvexMod* find_mod(const char* name)
{
    for (OrvexMod* m = g_mods; m; m = m->next)
        if (std::strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

// Returns an error code instead of raising: a Guile error would jump over the lock guards and
// leave the mutexes locked. The lock order is orvex_lock, then app_lock, the same as in
// disable_module.
int enable_module(const char* dll, const char* app, const SlotPair* pairs, size_t count, int64_t* bad_slot)
{
    std::lock_guard<std::recursive_mutex> lock(orvex_lock());
    OrvexJumpTable* table;
    {
        std::lock_guard<std::recursive_mutex> g(app_lock());
        Application* a = find_app(app);
        if (!a)
            return kNoApplication;
        table = a->jump_table;
    }
    // Enabling a name that is already listed changes nothing and counts as success. A second swap
    // would record the module's own functions as the previous ones.
    if (find_mod(dll)) {
        debug_fmt("******* Not Done Enable : %s\n", dll);
        return 0;
    }
    // All slots are checked before the module is loaded, so one bad slot leaves the table
    // untouched. Without a table there is no bound to check, and the swap loop skips those pairs.
    if (table)
        for (size_t i = 0; i < count; ++i)
            if (pairs[i].slot >= 0 && uint64_t(pairs[i].slot) >= table->count) {
                *bad_slot = pairs[i].slot;
                return kSlotOutOfRange;
            }
    char dir[kMaxFoundPath + 1];
    char path[2 * kMaxFoundPath + 2];
    if (!module_name_ok(dll))
        return kCannotOpen;
    if (dll[0] == '/') {
        // A result at or above the buffer size means the path was cut, and a cut path could name a
        // different file.
        if (std::snprintf(path, sizeof path, "%s", dll) >= int(sizeof path))
            return kCannotOpen;
    } else if (!module_dir(dir, sizeof dir) ||
               std::snprintf(path, sizeof path, "%s%s", dir, dll) >= int(sizeof path)) {
        return kCannotOpen;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than at the first call through a
    // swapped slot. RTLD_LOCAL keeps the module's symbols out of the lookup for objects loaded
    // later.
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        debug_fmt("Orvexlib: %s\n", ::dlerror());
        return kCannotOpen;
    }
    link_map* lm = nullptr;
    auto* m = static_cast<OrvexMod*>(std::calloc(1, sizeof(OrvexMod)));
    char* name = static_cast<char*>(std::malloc(std::strlen(dll) + 1));
    if (!m || !name || ::dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0) {
        std::free(m);
        std::free(name);
        ::dlclose(h);
        return kOutOfMemory;
    }
    std::strcpy(name, dll);
    m->name = name;
    m->handle = h;
    // l_addr is the difference between addresses in the ELF file and in memory, so the offsets in
    // the pairs are addresses as the module's file records them.
    m->base = uintptr_t(lm->l_addr);
    m->table = table;
    OrvexMod** tail = &g_mods;
    while (*tail)
        tail = &(*tail)->next;
    *tail = m;
    if (redirect_resources(m) != 0)
        return kOutOfMemory;
    // calloc may return null for zero elements, which the next test would take for lack of memory,
    // so an empty list still asks for one.
    m->saved = static_cast<SavedSlot*>(std::calloc(count ? count : 1, sizeof(SavedSlot)));
    if (!m->saved)
        return kOutOfMemory;
    for (size_t i = 0; i < count; ++i) {
        void* target = reinterpret_cast<void*>(m->base + uintptr_t(pairs[i].offset));
        if (pairs[i].slot < 0) {
            m->disable = reinterpret_cast<void (*)()>(target);
            continue;
        }
        if (!table)
            continue;
        void** entry = &table->entry[pairs[i].slot];
        // The old pointer is recorded before the store. A slot listed twice gets two records, the
        // second holding this module's first target.
        m->saved[m->swapped++] = {uint64_t(pairs[i].slot), __atomic_load_n(entry, __ATOMIC_SEQ_CST)};
        // Atomic so that a thread loading the entry sees either the whole old pointer or the whole
        // new one.
        __atomic_store_n(entry, target, __ATOMIC_SEQ_CST);
        debug_fmt("Swap Func %d ", int(pairs[i].slot));
        debug_fmt("To %" PRIx64 " \n", uint64_t(pairs[i].offset));
    }
    return 0;
}

void disable_module(const char* dll, const char* app)
{
    std::lock_guard<std::recursive_mutex> lock(orvex_lock());
    {
        std::lock_guard<std::recursive_mutex> g(app_lock());
        if (!find_app(app))
            return;
    }
    OrvexMod** link = &g_mods;
    while (*link && std::strcmp((*link)->name, dll) != 0)
        link = &(*link)->next;
    OrvexMod* m = *link;
    if (!m) {
        // A module that isn't enabled is only logged; the script still gets #t.
        debug_fmt("!!!! Not Done Diable: %s  \n", dll);
        return;
    }
    // Newest record first, which matters for repeated slots. If slot 5 went from A to B to C, the
    // records are A then B, and undoing them backwards ends at A; going forwards would leave B.
    for (int i = m->swapped - 1; i >= 0; --i)
        __atomic_store_n(&m->table->entry[m->saved[i].slot], m->saved[i].previous, __ATOMIC_SEQ_CST);
    // Runs after the table entries are put back, while the module's code is still mapped.
    if (m->disable)
        m->disable();
    // Must come before dlclose, because the redirected host entries point at data inside the
    // module.
    restore_resources(m);
    *link = m->next;
    ::dlclose(m->handle);
    std::free(m->saved);
    std::free(m->name);
    std::free(m);
    debug_fmt("### Done Diable: %s  \n", dll);
}

SCM scm_enable_orvexmod(SCM dll, SCM app, SCM list)
{
    if (!scm_is_string(dll))
        raise_module_error(kNotStringArg0, dll, app, list);
    if (!scm_is_string(app))
        raise_module_error(kNotStringArg1, dll, app, list);
    // scm_ilength gives -1 for an improper or circular list, so the loops below are sure to end.
    long n = scm_ilength(list);
    if (n < 0)
        raise_module_error(kNotList, dll, app, list);
    for (SCM l = list; scm_is_pair(l); l = SCM_CDR(l)) {
        SCM e = SCM_CAR(l);
        // Both halves are checked against the 64-bit range up front, so the conversions that fill
        // the array can't raise halfway through.
        if (!scm_is_pair(e) || !scm_is_signed_integer(SCM_CAR(e), INT64_MIN, INT64_MAX) ||
            !scm_is_signed_integer(SCM_CDR(e), INT64_MIN, INT64_MAX))
            raise_module_error(kNotList, dll, app, list);
    }
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* d = arg_string(dll, "enable-orvexmod", 1);
    char* a = arg_string(app, "enable-orvexmod", 2);
    auto* pairs = static_cast<SlotPair*>(scm_malloc(size_t(n ? n : 1) * sizeof(SlotPair)));
    scm_dynwind_free(pairs);
    size_t i = 0;
    for (SCM l = list; scm_is_pair(l); l = SCM_CDR(l), ++i)
        pairs[i] = {scm_to_int64(SCM_CAR(SCM_CAR(l))), scm_to_int64(SCM_CDR(SCM_CAR(l)))};
    int64_t bad_slot = 0;
    // The locks are released by the time this returns, so raising below is free to unwind; that
    // also frees the pairs array.
    int code = enable_module(d, a, pairs, size_t(n), &bad_slot);
    if (code == kSlotOutOfRange)
        scm_out_of_range_pos("enable-orvexmod", scm_from_int64(bad_slot), scm_from_int(3));
    if (code)
        raise_module_error(code, dll, app, list);
    scm_dynwind_end();
    return SCM_BOOL_T;
}

SCM scm_disable_orvexmod(SCM dll, SCM app)
{
    if (!scm_is_string(dll))
        raise_module_error(kDisableNotString0, dll, app, SCM_BOOL_F);
    if (!scm_is_string(app))
        raise_module_error(kDisableNotString1, dll, app, SCM_BOOL_F);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* d = arg_string(dll, "disable-orvexmod", 1);
    char* a = arg_string(app, "disable-orvexmod", 2);
    disable_module(d, a);
    scm_dynwind_end();
    return SCM_BOOL_T;
}

template <typename F>
scm_t_subr subr(F f)
{
    // The cast drops the parameter list, so the argument count registered for a primitive must
    // match its C++ function.
    return reinterpret_cast<scm_t_subr>(f);
}

} // namespace

std::recursive_mutex& orvex_lock()
{
    // Allocated once and never destroyed, so it stays usable while static objects are torn down at
    // exit. Being recursive, it can be taken again by a thread that already holds it, such as one
    // running a module's disable function.
    static auto* mu = new std::recursive_mutex;
    return *mu;
}

void install_primitives()
{
    // The three numbers are the required, optional and rest argument counts.
    scm_c_define_gsubr("app-value->string", 1, 0, 0, subr(scm_app_value_to_string));
    scm_c_define_gsubr("string->app-value", 2, 0, 0, subr(scm_string_to_app_value));
    scm_c_define_gsubr("enable-orvexmod", 3, 0, 0, subr(scm_enable_orvexmod));
    scm_c_define_gsubr("disable-orvexmod", 2, 0, 0, subr(scm_disable_orvexmod));
    scm_c_define_gsubr("mount-cfs", 1, 0, 0, subr(scm_mount_cfs));
    scm_c_define_gsubr("create-cfs", 1, 0, 0, subr(scm_create_cfs));
    scm_c_define_gsubr("umount-cfs", 0, 0, 0, subr(scm_umount_cfs));
}

} // namespace orvex

#if MD_FAULTS
void orvex_testhook_set_vm_copy(OrvexVmCopyFn fn)
{
    // Passing null puts the kernel copy back.
    orvex::g_vm_copy = fn ? fn : orvex::vm_copy;
}
#endif
