// The bridge between the interpreter's file operations and the mounted container: the open
// switch with its native and container routines, container ports (through the codec), and the
// file-system primitives. Paths pass unchanged to the container or to the host's calls.
#include "scriptlib/cfs_internal.h"
#include "scriptlib/orvex_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {

namespace {

// ---------------------------------------------------------------- path arguments

// True when every character of the string is 0-255: paths here are one byte a character.
bool latin1_text(SCM s)
{
    size_t n = scm_c_string_length(s);
    for (size_t i = 0; i < n; ++i)
        if (SCM_CHAR(scm_c_string_ref(s, i)) > 0xff)
            return false;
    return true;
}

// A path argument as plain data (arg_string); a path with characters past U+00FF, which neither
// the container's names nor this bridge's host paths hold, is refused in words (EILSEQ).
char* path_arg(SCM s, const char* who, int pos, size_t* len_out = nullptr)
{
    if (scm_is_string(s) && !latin1_text(s))
        scm_error(scm_from_latin1_symbol("system-error"), who,
                  "~A: ~S holds characters past U+00FF; file names here are one byte a character",
                  scm_list_2(scm_from_utf8_string(who), s), scm_list_1(scm_from_int(EILSEQ)));
    return arg_string(s, who, pos, len_out);
}

// ---------------------------------------------------------------- the interpreter's installation

// While a container is mounted, the interpreter's own files (its modules, compiled files,
// documentation, the null device) stay on the host's disk, for reading only: they are the
// installation, not the application's files. The roots are the load paths and Guile's own
// directories as they were when the library started.
// Never destroyed: library threads may still ask while the process's static objects go.
struct Installation {
    std::mutex mu;
    std::vector<std::string> roots;    // normal absolute directories, never "/"
    std::vector<std::string> files;    // single files that may also be written (the null device)
    std::vector<std::string> resolved; // the roots and files with symbolic links resolved
};

Installation& installation()
{
    static auto* i = new Installation;
    return *i;
}

// Lexical normal form of an absolute path: runs of "/" count as one, "." components go and ".."
// takes back one component (none above the root). "" for a relative path.
std::string normal_path(const char* p)
{
    if (p[0] != '/')
        return {};
    std::vector<std::string> parts;
    for (const char* c = p; *c;) {
        while (*c == '/')
            ++c;
        const char* e = c;
        while (*e && *e != '/')
            ++e;
        std::string part(c, size_t(e - c));
        c = e;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out;
    for (const auto& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

bool under(const std::string& n, const std::string& root)
{
    return n.compare(0, root.size(), root) == 0 && (n.size() == root.size() || n[root.size()] == '/');
}

bool installation_path(const char* name)
{
    std::string n = normal_path(name);
    if (n.empty())
        return false;
    Installation& in = installation();
    std::lock_guard<std::mutex> g(in.mu);
    for (const auto& f : in.files)
        if (n == f)
            return true;
    for (const auto& r : in.roots)
        if (under(n, r))
            return true;
    return false;
}

// The path with every symbolic link resolved: realpath of the longest part that exists, the rest
// appended as it stands (what does not exist yet cannot lead anywhere). "" when nothing resolves.
std::string resolved_path(const std::string& n)
{
    std::string head = n, tail;
    for (;;) {
        if (char* r = ::realpath(head.c_str(), nullptr)) {
            std::string out(r);
            std::free(r);
            if (out == "/" && !tail.empty())
                out.clear();
            return out + tail;
        }
        size_t slash = head.rfind('/');
        if (slash == std::string::npos || head.size() <= 1)
            return {};
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

// Where a path leads while a container is mounted.
enum class Place {
    kContainer,    // a file of the container (or nothing is mounted: the host's, natively)
    kInstallation, // the interpreter's installation, on the host, for reading
    kNullDevice,   // the null device, on the host, for reading and writing
    kEscapes,      // inside the installation by name, but a symbolic link leads out of it
};

Place place_of(const char* name)
{
    if (!orvex_mounted || !installation_path(name))
        return Place::kContainer;
    std::string n = normal_path(name);
    std::string real = resolved_path(n);
    Installation& in = installation();
    std::lock_guard<std::mutex> g(in.mu);
    if (real.empty())
        return Place::kEscapes;
    for (const auto& f : in.files)
        if (n == f)
            return real == f ? Place::kNullDevice : Place::kEscapes;
    for (const auto& r : in.resolved)
        if (under(real, r))
            return Place::kInstallation;
    return Place::kEscapes;
}

// True when a path names a file of the mounted container (not the installation).
bool contained(const char* name)
{
    return orvex_mounted && !installation_path(name);
}

[[noreturn]] void escaping_installation(const char* who, const char* name)
{
    char text[1400];
    std::snprintf(text, sizeof text,
                  "%s: \"%s\" leads out of the interpreter's installation through a symbolic link, which is not followed while a container is mounted",
                  who, name);
    raise_error("system-error", who, text, EACCES);
}

[[noreturn]] void read_only_installation(const char* who, const char* name)
{
    char text[1400];
    std::snprintf(text, sizeof text,
                  "%s: \"%s\" belongs to the interpreter's installation, which is read-only while a container is mounted",
                  who, name);
    raise_error("system-error", who, text, EROFS);
}

// ---------------------------------------------------------------- container ports

struct CfsPort {
    CfsOpenFile* file;   // null once its container was unmounted
    uint32_t generation; // of the handle when the port opened it
    CfsPort* prev;
    CfsPort* next;
};

CfsPort* g_ports = nullptr; // under the container lock
scm_t_port_type* g_in_type = nullptr;
scm_t_port_type* g_out_type = nullptr;
scm_t_port_type* g_io_type = nullptr; // reads and writes (r+, w+, O_RDWR)

CfsPort* port_data(SCM port)
{
    return reinterpret_cast<CfsPort*>(SCM_STREAM(port));
}

// The port's handle while it is still the one the port opened; forgets it otherwise (its slot
// may hold another file now). Under the container lock.
CfsOpenFile* port_file(CfsPort* p)
{
    if (p->file && !cfs::handle_current(p->file, p->generation))
        p->file = nullptr;
    return p->file;
}

size_t cfs_port_read(SCM port, SCM dst, size_t start, size_t count)
{
    CfsPort* p = port_data(port);
    auto* buf = reinterpret_cast<uint8_t*>(SCM_BYTEVECTOR_CONTENTS(dst)) + start;
    int want = count > size_t(INT_MAX) ? INT_MAX : int(count);
    CFS_GUARD;
    if (!port_file(p))
        return 0;
    int got = cfs_decode_read(buf, 1, want, p->file);
    if (got <= 0) {
        cfs_clear_eof(p->file);
        return 0;
    }
    return size_t(got);
}

// The C library's error number for a container call that failed just now: the container's own
// reason where it set one; with none, a full handle table is EMFILE.
int container_errno()
{
    switch (cfs_get_errno()) {
    case CFS_ENOTFOUND: return ENOENT;
    case CFS_ENOTDIR: return ENOTDIR;
    case CFS_ENOSPC: return ENOSPC;
    case CFS_EXLOCKED:
    case CFS_ESHLOCKED:
    case CFS_EWRLOCKED: return EACCES;
    case CFS_ENOMEM: return ENOMEM;
    case CFS_EASPECTLEN:
    case CFS_ENAMETOOLONG: return ENAMETOOLONG;
    case CFS_EEXIST: return EEXIST;
    case 0: return cfs::handle_table_full() ? EMFILE : EIO;
    default: return EIO;
    }
}

// Opens a container file with the reason of a failure as a C error number (0 on success).
CfsOpenFile* container_open(const char* name, int mode, int* err)
{
    CFS_GUARD;
    cfs::set_errno(0);
    CfsOpenFile* f = cfs_open(name, mode);
    *err = f ? 0 : container_errno();
    return f;
}

// Opens a container file for reading and writing: `truncate` empties it first (w+), `create`
// makes it when missing; otherwise it must exist (r+).
CfsOpenFile* container_open_update(const char* name, bool truncate, bool create, int* err)
{
    CFS_GUARD;
    cfs::set_errno(0);
    CfsCnode c{};
    bool exists = cfs_cnode(name, &c) == 0;
    if (!exists && !create) {
        *err = ENOENT;
        return nullptr;
    }
    if (truncate || !exists) {
        CfsOpenFile* w = container_open(name, CFS_O_WRITE, err);
        if (!w)
            return nullptr;
        cfs_close(w);
    }
    return container_open(name, CFS_O_UPDATE, err);
}

// 0 written, 1 container unmounted, 2 write failed (cfs_errno says why).
int cfs_port_put(CfsPort* p, const uint8_t* b, size_t count)
{
    CFS_GUARD;
    if (!port_file(p))
        return 1;
    cfs::set_errno(0);
    for (size_t done = 0; done < count;) {
        int n = count - done > size_t(INT_MAX) ? INT_MAX : int(count - done);
        if (cfs_encode_write(b + done, 1, n, p->file) != n)
            return 2;
        done += size_t(n);
    }
    if (std::memchr(b, '\n', count) || std::memchr(b, '\r', count))
        cfs_flush(p->file);
    return 0;
}

size_t cfs_port_write(SCM port, SCM src, size_t start, size_t count)
{
    auto* b = reinterpret_cast<const uint8_t*>(SCM_BYTEVECTOR_CONTENTS(src)) + start;
    int rc = cfs_port_put(port_data(port), b, count);
    if (rc == 1)
        raise_error("system-error", "write", "container file port: the container is no longer mounted", EIO);
    if (rc == 2) {
        if (cfs_get_errno() == CFS_ENOSPC)
            raise_error("system-error", "write", "container file port: no space left in the container", ENOSPC);
        raise_error("system-error", "write", "container file port: write failed", EIO);
    }
    return count;
}

void cfs_port_close(SCM port)
{
    CfsPort* p = port_data(port);
    if (!p)
        return;
    {
        CFS_GUARD;
        if (port_file(p))
            cfs_close(p->file);
        if (p->prev)
            p->prev->next = p->next;
        else
            g_ports = p->next;
        if (p->next)
            p->next->prev = p->prev;
    }
    delete p;
}

int cfs_port_ready(SCM)
{
    return 1;
}

// Printed as Guile prints a file port, with "container" where a file port shows its descriptor:
// #<input: /path container>.
int cfs_port_print(SCM exp, SCM port, scm_print_state*)
{
    scm_puts("#<", port);
    scm_print_port_mode(exp, port);
    SCM name = SCM_OPPORTP(exp) ? scm_port_filename(exp) : SCM_BOOL_F;
    if (scm_is_string(name))
        scm_display(name, port);
    else
        scm_puts("file", port);
    scm_puts(" container>", port);
    return 1;
}

// The container's codec maps each byte to one byte, so positions in the decoded text are
// positions in the file.
scm_t_off cfs_port_seek(SCM port, scm_t_off offset, int whence)
{
    CfsPort* p = port_data(port);
    long pos = -1;
    bool mounted = true;
    {
        CFS_GUARD;
        if (!port_file(p)) {
            mounted = false;
        } else {
            // The container's end moves with written data only once it is flushed.
            if (whence == SEEK_END)
                cfs_flush(p->file);
            if (offset >= LONG_MIN && offset <= LONG_MAX && cfs_fseek(p->file, long(offset), whence) == 0)
                pos = cfs_ftell(p->file);
        }
    }
    if (!mounted)
        raise_error("system-error", "seek", "container file port: the container is no longer mounted", EIO);
    if (pos < 0)
        raise_error("system-error", "seek", "container file port: position out of range", EINVAL);
    return scm_t_off(pos);
}

// A first line starting with "#!" is skipped, and so is each following line while the skipped
// line ended in a backslash.
void skip_script_header(SCM port)
{
    SCM c = scm_peek_char(port);
    if (!SCM_CHARP(c) || SCM_CHAR(c) != '#')
        return;
    scm_read_char(port);
    c = scm_peek_char(port);
    if (!SCM_CHARP(c) || SCM_CHAR(c) != '!') {
        scm_unread_char(SCM_MAKE_CHAR('#'), port);
        return;
    }
    for (;;) {
        scm_t_wchar last = 0, before = 0;
        for (;;) {
            c = scm_read_char(port);
            if (!SCM_CHARP(c))
                return;
            scm_t_wchar ch = SCM_CHAR(c);
            if (ch == '\n')
                break;
            before = last;
            last = ch;
        }
        bool continued = last == '\\' || (last == '\r' && before == '\\');
        if (!continued)
            return;
    }
}

// ---------------------------------------------------------------- open routines

enum FileMode { kModeNone, kModeAppend, kModeReplace, kModeTruncate, kModeError, kModeUpdate };

// Output modes: at most one of append, replace, truncate, error (and update natively), at most
// one of text and binary.
FileMode output_mode(const char* who, SCM modes, bool native)
{
    FileMode mode = kModeNone;
    bool kind = false;
    int pos = 2;
    for (SCM l = modes; scm_is_pair(l); l = SCM_CDR(l), ++pos) {
        SCM s = SCM_CAR(l);
        if (!scm_is_symbol(s))
            scm_wrong_type_arg_msg(who, pos, s, "symbol");
        FileMode m = kModeNone;
        bool is_kind = false;
        if (scm_is_eq(s, scm_from_latin1_symbol("append")))
            m = kModeAppend;
        else if (scm_is_eq(s, scm_from_latin1_symbol("replace")))
            m = kModeReplace;
        else if (scm_is_eq(s, scm_from_latin1_symbol("truncate")))
            m = kModeTruncate;
        else if (scm_is_eq(s, scm_from_latin1_symbol("error")))
            m = kModeError;
        else if (native && scm_is_eq(s, scm_from_latin1_symbol("update")))
            m = kModeUpdate;
        else if (scm_is_eq(s, scm_from_latin1_symbol("text")) || scm_is_eq(s, scm_from_latin1_symbol("binary")))
            is_kind = true;
        else {
            char text[600];
            size_t n = 0;
            char* name = scm_to_stringn(scm_symbol_to_string(s), &n, "ISO-8859-1", SCM_FAILED_CONVERSION_QUESTION_MARK);
            std::snprintf(text, sizeof text, "%s: bad mode '%.*s", who, int(n > 400 ? 400 : n), name);
            std::free(name);
            raise_error("misc-error", who, text);
        }
        if ((is_kind && kind) || (m != kModeNone && mode != kModeNone)) {
            char text[300];
            std::snprintf(text, sizeof text, "%s: conflicting or redundant file modes given", who);
            raise_error("misc-error", who, text);
        }
        if (is_kind)
            kind = true;
        else
            mode = m;
    }
    return mode;
}

void input_mode(const char* who, SCM modes)
{
    int pos = 2;
    for (SCM l = modes; scm_is_pair(l); l = SCM_CDR(l), ++pos)
        if (!scm_is_symbol(SCM_CAR(l)))
            scm_wrong_type_arg_msg(who, pos, SCM_CAR(l), "symbol");
}

SCM fd_port(int fd, const char* mode, SCM path)
{
    SCM port = scm_fdes_to_port(fd, const_cast<char*>(mode), path);
    scm_set_port_encoding_x(port, scm_from_latin1_string("ISO-8859-1"));
    return port;
}

SCM native_open_input(const char* who, SCM path, SCM modes)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, who, 1);
    input_mode(who, modes);
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        char text[1400];
        std::snprintf(text, sizeof text, "%s: cannot open input file \"%s\" (%d)", who, name, err);
        raise_error("system-error", who, text, err);
    }
    SCM port = fd_port(fd, "r", path);
    scm_dynwind_end();
    return port;
}

SCM native_open_output(const char* who, SCM path, SCM modes)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, who, 1);
    FileMode mode = output_mode(who, modes, true);
    int flags = O_WRONLY | O_CLOEXEC;
    switch (mode) {
    case kModeNone:
    case kModeError:
        flags |= O_CREAT | O_EXCL;
        break;
    case kModeReplace:
        flags |= O_CREAT | O_EXCL;
        break;
    case kModeTruncate:
        flags |= O_CREAT | O_TRUNC;
        break;
    case kModeAppend:
        flags |= O_CREAT | O_APPEND;
        break;
    case kModeUpdate:
        break;
    }
    // A device (the null device) is written as it is: never replaced, and its existing is no
    // reason to refuse it.
    struct stat st{};
    if (::stat(name, &st) == 0 && S_ISCHR(st.st_mode))
        flags = O_WRONLY | O_CLOEXEC | (mode == kModeAppend ? O_APPEND : 0);
    else if (mode == kModeReplace)
        ::unlink(name);
    int fd = ::open(name, flags, 0666);
    if (fd < 0) {
        int err = errno;
        char text[1400];
        std::snprintf(text, sizeof text, "%s: cannot open output file \"%s\" (%d)", who, name, err);
        raise_error("system-error", who, text, err);
    }
    SCM port = fd_port(fd, "w", path);
    scm_dynwind_end();
    return port;
}

SCM container_open_input(const char* who, SCM path, SCM modes)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, who, 1);
    input_mode(who, modes);
    int err = 0;
    CfsOpenFile* f = container_open(name, CFS_O_READ, &err);
    if (!f) {
        char text[1400];
        std::snprintf(text, sizeof text, "%s: cannot open file \"%s\" as a file(%d)", who, name, err);
        raise_error("system-error", who, text, err);
    }
    SCM port = make_cfs_port(f, 0, name);
    scm_dynwind_end();
    return port;
}

SCM container_open_output(const char* who, SCM path, SCM modes)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, who, 1);
    int mode = output_mode(who, modes, false) == kModeAppend ? CFS_O_APPEND : CFS_O_WRITE;
    int err = 0;
    CfsOpenFile* f = container_open(name, mode, &err);
    if (!f) {
        char text[1400];
        std::snprintf(text, sizeof text, "%s: cannot open output file \"%s\" (%d)", who, name, err);
        raise_error("system-error", who, text, err);
    }
    SCM port = make_cfs_port(f, 1, name);
    scm_dynwind_end();
    return port;
}

using OpenFn = SCM (*)(const char* who, SCM path, SCM modes);

struct VfsOpenRow {
    std::atomic<OpenFn> current;
    OpenFn native;
    OpenFn container;
};

// Row 0 opens input files, row 1 output files.
VfsOpenRow vfs_open_switch[2] = {
    {native_open_input, native_open_input, container_open_input},
    {native_open_output, native_open_output, container_open_output},
};

SCM open_through(int row, SCM who, SCM path, SCM modes)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = arg_string(who, "open", 1);
    OpenFn fn = vfs_open_switch[row].current.load();
    // The interpreter's installation stays on the host's files, for reading only.
    if (fn == vfs_open_switch[row].container && scm_is_string(path)) {
        char* file = path_arg(path, name, 1);
        if (installation_path(file)) {
            Place at = place_of(file);
            if (at == Place::kEscapes)
                escaping_installation(name, file);
            if (row == 1 && at != Place::kNullDevice)
                read_only_installation(name, file);
            fn = vfs_open_switch[row].native;
        }
    }
    SCM port = fn(name, path, modes);
    scm_dynwind_end();
    return port;
}

SCM scm_open_input(SCM who, SCM path, SCM modes)
{
    return open_through(0, who, path, modes);
}

SCM scm_open_output(SCM who, SCM path, SCM modes)
{
    return open_through(1, who, path, modes);
}

// ---------------------------------------------------------------- file-system primitives

SCM fs_result(int rc)
{
    return scm_from_bool(rc == 0);
}

SCM scm_delete_file(SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "delete-file", 1);
    // A path of the installation names no container file, and the installation is not written.
    int rc = !orvex_mounted ? ::unlink(name) : installation_path(name) ? -1 : cfs_remove(name);
    scm_dynwind_end();
    return fs_result(rc);
}

SCM scm_rename_file(SCM from, SCM to)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* a = path_arg(from, "rename-file", 1);
    char* b = path_arg(to, "rename-file", 2);
    int rc = !orvex_mounted                                     ? ::rename(a, b)
             : installation_path(a) || installation_path(b) ? -1
                                                             : cfs_rename(a, b);
    scm_dynwind_end();
    return fs_result(rc);
}

SCM scm_make_directory(SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "make-directory", 1);
    int rc = !orvex_mounted ? ::mkdir(name, 0777) : installation_path(name) ? -1 : cfs_mkdir(name, 0);
    scm_dynwind_end();
    return fs_result(rc);
}

SCM scm_delete_directory(SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "delete-directory", 1);
    int rc = !orvex_mounted ? ::rmdir(name) : installation_path(name) ? -1 : cfs_rmdir(name);
    scm_dynwind_end();
    return fs_result(rc);
}

template <typename F>
scm_t_subr subr(F f)
{
    return reinterpret_cast<scm_t_subr>(f);
}

// ---------------------------------------------------------------- the interpreter's own bindings

// Guile's own file procedures in (guile), which every module sees (ports opened by its port
// procedures, (@ (guile) call-with-output-file), a test runner's log), follow the container too.
// Their natives are kept for the host's files.
SCM g_native_open_file = SCM_BOOL_F;
SCM g_native_delete_file = SCM_BOOL_F;
SCM g_native_rename_file = SCM_BOOL_F;
SCM g_native_mkdir = SCM_BOOL_F;
SCM g_native_rmdir = SCM_BOOL_F;

bool opens_routed()
{
    return vfs_open_switch[0].current.load() == vfs_open_switch[0].container;
}

// Runs a container call; 0, or the C error number of its failure.
template <typename F>
int container_do(F call)
{
    CFS_GUARD;
    cfs::set_errno(0);
    return call() == 0 ? 0 : container_errno();
}

// A failed container call as the interpreter's system error (Guile's own procedures throw). The
// container's lock is not held here: the error leaves by a jump.
[[noreturn]] void container_failure(const char* who, const char* name, int err)
{
    char text[1400];
    std::snprintf(text, sizeof text, "%s: \"%s\" in the container (%d)", who, name, err);
    raise_error("system-error", who, text, err);
}

// The keys of open-file, read as Guile's own open-file reads them.
struct OpenKeys {
    SCM encoding = SCM_BOOL_F;
    SCM guess = SCM_BOOL_F;
    bool binary = false; // the mode has "b"
};

OpenKeys open_file_keys(SCM rest, const char* mode)
{
    OpenKeys k;
    for (SCM l = rest; scm_is_pair(l); l = SCM_CDR(l)) {
        SCM key = SCM_CAR(l);
        bool known = scm_is_eq(key, scm_from_latin1_keyword("encoding")) ||
                     scm_is_eq(key, scm_from_latin1_keyword("guess-encoding"));
        if (!known || !scm_is_pair(SCM_CDR(l)))
            scm_error(scm_from_latin1_symbol("keyword-argument-error"), "open-file",
                      known ? "Keyword argument has no value" : "Unrecognized keyword", SCM_EOL, scm_list_1(key));
        l = SCM_CDR(l);
        if (scm_is_eq(key, scm_from_latin1_keyword("encoding")))
            k.encoding = SCM_CAR(l);
        else
            k.guess = SCM_CAR(l);
    }
    if (scm_is_true(k.encoding) && !scm_is_string(k.encoding))
        scm_wrong_type_arg_msg("open-file", 0, k.encoding, "string");
    k.binary = std::strchr(mode, 'b') != nullptr;
    if (k.binary && scm_is_true(k.encoding))
        scm_misc_error("open-file", "Encoding specified on a binary port", scm_list_1(k.encoding));
    return k;
}

// A container port opened by Guile's open-file takes its encoding as Guile's file ports do: a
// binary mode reads bytes; else a coding comment in the first lines when guessing (input only),
// else #:encoding, else %default-port-encoding (Latin-1 when that is #f); the conversion
// strategy is the default one.
void set_open_file_encoding(SCM port, const OpenKeys& k, bool reads)
{
    if (k.binary)
        return; // made as ISO-8859-1
    SCM enc = SCM_BOOL_F;
    if (scm_is_true(k.guess) && reads)
        enc = scm_c_catch(SCM_BOOL_T, [](void* p) { return scm_file_encoding(*static_cast<SCM*>(p)); }, &port,
                          [](void*, SCM, SCM) { return SCM_BOOL_F; }, nullptr, nullptr, nullptr);
    if (!scm_is_string(enc))
        enc = scm_is_true(k.encoding) ? k.encoding
                                      : scm_fluid_ref(scm_variable_ref(scm_c_public_variable("guile", "%default-port-encoding")));
    if (scm_is_string(enc))
        scm_set_port_encoding_x(port, enc);
    scm_set_port_conversion_strategy_x(port, scm_port_conversion_strategy(SCM_BOOL_F));
}

// (open-file path mode #:key encoding guess-encoding): a container port, or Guile's own for the
// installation.
SCM guile_open_file(SCM path, SCM mode, SCM rest)
{
    if (!opens_routed())
        return scm_apply_2(g_native_open_file, path, mode, rest);
    const char* who = "open-file";
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, who, 1);
    char* m = arg_string(mode, who, 2);
    if (installation_path(name)) {
        // The whole mode counts: "r+" writes as "w" and "a" do.
        const bool writes = std::strpbrk(m, "wa+") != nullptr;
        Place at = place_of(name);
        if (at == Place::kEscapes)
            escaping_installation(who, name);
        if (writes && at != Place::kNullDevice)
            read_only_installation(who, name);
        scm_dynwind_end();
        return scm_apply_2(g_native_open_file, path, mode, rest);
    }
    OpenKeys keys = open_file_keys(rest, m);
    // r+ and w+ read and write; a+ (writes always at the end while reads move) is not offered.
    if (std::strchr(m, '+')) {
        if (m[0] != 'r' && m[0] != 'w') {
            char text[1400];
            std::snprintf(text, sizeof text,
                          "%s: \"%s\" with mode \"%s\": a container file opens for reading and writing only with r+ or w+",
                          who, name, m);
            raise_error("system-error", who, text, EINVAL);
        }
        int err = 0;
        CfsOpenFile* f = container_open_update(name, m[0] == 'w', m[0] == 'w', &err);
        if (!f) {
            char text[1400];
            std::snprintf(text, sizeof text, "%s: cannot open file \"%s\" (%d)", who, name, err);
            raise_error("system-error", who, text, err);
        }
        SCM port = make_cfs_port(f, 2, name);
        scm_dynwind_end();
        set_open_file_encoding(port, keys, true);
        return port;
    }
    int cfs_mode = m[0] == 'r' ? CFS_O_READ : m[0] == 'w' ? CFS_O_WRITE : m[0] == 'a' ? CFS_O_APPEND : 0;
    if (!cfs_mode)
        scm_wrong_type_arg_msg(who, 2, mode, "mode starting with r, w or a");
    int err = 0;
    CfsOpenFile* f = container_open(name, cfs_mode, &err);
    if (!f) {
        char text[1400];
        std::snprintf(text, sizeof text, "%s: cannot open file \"%s\" (%d)", who, name, err);
        raise_error("system-error", who, text, err);
    }
    SCM port = make_cfs_port(f, cfs_mode != CFS_O_READ ? 1 : 0, name);
    scm_dynwind_end();
    set_open_file_encoding(port, keys, cfs_mode == CFS_O_READ);
    return port;
}

SCM guile_delete_file(SCM path)
{
    if (!orvex_mounted)
        return scm_call_1(g_native_delete_file, path);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "delete-file", 1);
    if (installation_path(name))
        read_only_installation("delete-file", name);
    if (int err = container_do([&] { return cfs_remove(name); }))
        container_failure("delete-file", name, err);
    scm_dynwind_end();
    return SCM_UNSPECIFIED;
}

SCM guile_rename_file(SCM from, SCM to)
{
    if (!orvex_mounted)
        return scm_call_2(g_native_rename_file, from, to);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* a = path_arg(from, "rename-file", 1);
    char* b = path_arg(to, "rename-file", 2);
    if (installation_path(a) || installation_path(b))
        read_only_installation("rename-file", installation_path(a) ? a : b);
    if (int err = container_do([&] { return cfs_rename(a, b); }))
        container_failure("rename-file", a, err);
    scm_dynwind_end();
    return SCM_UNSPECIFIED;
}

SCM guile_mkdir(SCM path, SCM mode)
{
    if (!orvex_mounted)
        return SCM_UNBNDP(mode) ? scm_call_1(g_native_mkdir, path) : scm_call_2(g_native_mkdir, path, mode);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "mkdir", 1);
    if (installation_path(name))
        read_only_installation("mkdir", name);
    if (int err = container_do([&] { return cfs_mkdir(name, 0); }))
        container_failure("mkdir", name, err);
    scm_dynwind_end();
    return SCM_UNSPECIFIED;
}

SCM guile_rmdir(SCM path)
{
    if (!orvex_mounted)
        return scm_call_1(g_native_rmdir, path);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "rmdir", 1);
    if (installation_path(name))
        read_only_installation("rmdir", name);
    if (int err = container_do([&] { return cfs_rmdir(name); }))
        container_failure("rmdir", name, err);
    scm_dynwind_end();
    return SCM_UNSPECIFIED;
}

// Replaces a binding of (guile) in place (its variable stays, so code compiled against it, in
// any module, calls the replacement) and keeps the native procedure.
void replace_guile_binding(SCM guile, const char* name, int req, int opt, int rest, scm_t_subr fn, SCM* native)
{
    SCM var = scm_module_variable(guile, scm_from_latin1_symbol(name));
    if (scm_is_false(var))
        return;
    *native = scm_gc_protect_object(scm_variable_ref(var));
    scm_variable_set_x(var, scm_c_make_gsubr(name, req, opt, rest, fn));
}


SCM scm_set_installation(SCM roots, SCM files)
{
    std::vector<std::string> r, f;
    for (SCM l = roots; scm_is_pair(l); l = SCM_CDR(l))
        if (scm_is_string(SCM_CAR(l))) {
            char* s = scm_to_utf8_string(SCM_CAR(l));
            std::string n = normal_path(s);
            std::free(s);
            if (!n.empty() && n != "/")
                r.push_back(n);
        }
    for (SCM l = files; scm_is_pair(l); l = SCM_CDR(l))
        if (scm_is_string(SCM_CAR(l))) {
            char* s = scm_to_utf8_string(SCM_CAR(l));
            std::string n = normal_path(s);
            std::free(s);
            if (!n.empty() && n != "/")
                f.push_back(n);
        }
    std::vector<std::string> resolved;
    for (const auto* list : {&r, &f})
        for (const auto& n : *list) {
            std::string real = resolved_path(n);
            resolved.push_back(real.empty() ? n : real);
        }
    Installation& in = installation();
    std::lock_guard<std::mutex> g(in.mu);
    in.roots = std::move(r);
    in.files = std::move(f);
    in.resolved = std::move(resolved);
    return SCM_UNSPECIFIED;
}

SCM place_symbol(Place at)
{
    switch (at) {
    case Place::kContainer: return scm_from_latin1_symbol("container");
    case Place::kInstallation: return scm_from_latin1_symbol("installation");
    case Place::kNullDevice: return scm_from_latin1_symbol("null-device");
    case Place::kEscapes: return scm_from_latin1_symbol("escapes");
    }
    return SCM_BOOL_F;
}

// (%orvex-place obj): where a path leads while a container is mounted: container, installation,
// null-device or escapes; #f for anything but a string, or while nothing is mounted.
SCM scm_place(SCM path)
{
    if (!scm_is_string(path) || !orvex_mounted)
        return SCM_BOOL_F;
    if (!latin1_text(path)) // a container path, which the container then refuses in words
        return place_symbol(Place::kContainer);
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    size_t n = 0;
    char* name = path_arg(path, "place", 1, &n);
    Place at = std::strlen(name) == n ? place_of(name) : Place::kContainer;
    scm_dynwind_end();
    return place_symbol(at);
}

// (%orvex-fd-place obj): for a file port or a file descriptor, where the file it has open lies
// (as %orvex-place); #f for anything else, an unknown descriptor, or while nothing is mounted.
SCM scm_fd_place(SCM obj)
{
    if (!orvex_mounted)
        return SCM_BOOL_F;
    int fd = -1;
    if (SCM_OPFPORTP(obj))
        fd = SCM_FPORT_FDES(obj);
    else if (scm_is_signed_integer(obj, 0, INT_MAX))
        fd = scm_to_int(obj);
    if (fd < 0)
        return SCM_BOOL_F;
    char link[64], target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, PATH_MAX);
    if (n <= 0 || target[0] != '/')
        return SCM_BOOL_F;
    target[n] = 0;
    return place_symbol(installation_path(target) ? place_of(target) : Place::kContainer);
}

// (%orvex-contained? obj): #t when obj is a path of the mounted container; #f for anything else
// (other objects go to Guile's own procedures, which report them).
SCM scm_contained_p(SCM path)
{
    if (!scm_is_string(path) || !orvex_mounted)
        return SCM_BOOL_F;
    if (!latin1_text(path))
        return SCM_BOOL_T;
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    size_t n = 0;
    char* name = path_arg(path, "contained?", 1, &n);
    bool in = std::strlen(name) == n && contained(name);
    scm_dynwind_end();
    return scm_from_bool(in);
}

SCM scm_installation_p(SCM path)
{
    if (!scm_is_string(path) || !latin1_text(path))
        return SCM_BOOL_F;
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    size_t n = 0;
    char* name = path_arg(path, "installation?", 1, &n);
    bool in = std::strlen(name) == n && installation_path(name);
    scm_dynwind_end();
    return scm_from_bool(in);
}

// A script's file opened for the loader, with its first header lines skipped.
SCM scm_open_script(SCM who_s, SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* who = arg_string(who_s, "load", 1);
    char* name = path_arg(path, who, 1);
    char text[1400];
    SCM port;
    if (contained(name)) {
        int err = 0;
        CfsOpenFile* f = container_open(name, CFS_O_READ, &err);
        if (!f) {
            std::snprintf(text, sizeof text, "VFS load: could not open file for input: \"%s\" ", name);
            raise_error("system-error", who, text, err);
        }
        port = make_cfs_port(f, 0, name);
    } else {
        if (place_of(name) == Place::kEscapes)
            escaping_installation(who, name);
        int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            std::snprintf(text, sizeof text, "load: could not open file for input: \"%s\" (%d)", name, err);
            raise_error("system-error", who, text, err);
        }
        port = fd_port(fd, "r", path);
    }
    scm_dynwind_end();
    // Scripts are UTF-8, as Guile reads its own (a "coding:" comment in the first lines names
    // another encoding); ports opened as data stay byte for byte.
    scm_set_port_encoding_x(port, scm_from_latin1_string("UTF-8"));
    SCM enc = scm_c_catch(SCM_BOOL_T, [](void* p) { return scm_file_encoding(*static_cast<SCM*>(p)); }, &port,
                          [](void*, SCM, SCM) { return SCM_BOOL_F; }, nullptr, nullptr, nullptr);
    if (scm_is_string(enc))
        scm_set_port_encoding_x(port, enc);
    // Bytes that are not text in the encoding read as U+FFFD, as Guile's own loader reads them.
    scm_set_port_conversion_strategy_x(port, scm_from_latin1_symbol("substitute"));
    skip_script_header(port);
    return port;
}

// The stat vector of a container file, laid out as Guile's stat gives it.
SCM scm_cfs_stat(SCM who_s, SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* who = arg_string(who_s, "stat", 1);
    char* name = path_arg(path, who, 1);
    CfsCnode c{};
    uint32_t block = 0;
    int err = container_do([&] {
        if (cfs_cnode(name, &c) != 0)
            return -1;
        if (cfs::Mount* m = cfs::mount_at(c.mount))
            block = m->B;
        return 0;
    });
    // A missing folder on the way is a missing file, as the host's stat says.
    if (err == ENOTDIR)
        err = ENOENT;
    if (err)
        container_failure(who, name, err);
    scm_dynwind_end();
    const bool dir = (c.disk.mode & CFS_MODE_DIR) && !(c.disk.mode & CFS_MODE_ASPECT);
    const unsigned perms = dir ? 0755 : 0644;
    SCM v = scm_c_make_vector(18, SCM_BOOL_F);
    scm_c_vector_set_x(v, 0, scm_from_int(0));
    scm_c_vector_set_x(v, 1, scm_from_uint32(c.number));
    scm_c_vector_set_x(v, 2, scm_from_uint((dir ? S_IFDIR : S_IFREG) | perms));
    scm_c_vector_set_x(v, 3, scm_from_uint16(c.disk.links));
    scm_c_vector_set_x(v, 4, scm_from_uint(::getuid()));
    scm_c_vector_set_x(v, 5, scm_from_uint(::getgid()));
    scm_c_vector_set_x(v, 6, scm_from_int(0));
    scm_c_vector_set_x(v, 7, scm_from_uint32(c.disk.size));
    scm_c_vector_set_x(v, 8, scm_from_uint32(c.disk.atime));
    scm_c_vector_set_x(v, 9, scm_from_uint32(c.disk.mtime));
    scm_c_vector_set_x(v, 10, scm_from_uint32(c.disk.ctime));
    scm_c_vector_set_x(v, 11, scm_from_uint32(block));
    scm_c_vector_set_x(v, 12, scm_from_uint64(uint64_t(c.disk.block_count) * (block / 512)));
    scm_c_vector_set_x(v, 13, scm_from_latin1_symbol(dir ? "directory" : "regular"));
    scm_c_vector_set_x(v, 14, scm_from_uint(perms));
    for (size_t i = 15; i < 18; ++i)
        scm_c_vector_set_x(v, i, scm_from_int(0));
    return v;
}

SCM scm_cfs_exists_p(SCM path)
{
    if (scm_is_string(path) && !latin1_text(path))
        return SCM_BOOL_F; // no such name can be in the container
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* name = path_arg(path, "file-exists?", 1);
    CfsCnode c{};
    bool found = container_do([&] { return cfs_cnode(name, &c); }) == 0;
    scm_dynwind_end();
    return scm_from_bool(found);
}

// The names in a container directory ("." and ".." included), in the directory's order.
SCM scm_cfs_dir_names(SCM who_s, SCM path)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* who = arg_string(who_s, "opendir", 1);
    char* name = path_arg(path, who, 1);
    std::vector<std::string> names;
    int err = container_do([&] {
        CfsDir* d = cfs_opendir(name);
        if (!d)
            return -1;
        while (CfsDirEntry* e = cfs_readdir(d))
            names.emplace_back(e->name, e->name_len);
        cfs_closedir(d);
        return 0;
    });
    // Missing is ENOENT, a file ENOTDIR, as the host's opendir says.
    if (err == ENOTDIR) {
        CfsCnode c{};
        if (container_do([&] { return cfs_cnode(name, &c); }) != 0)
            err = ENOENT;
    }
    if (err)
        container_failure(who, name, err);
    scm_dynwind_end();
    SCM out = SCM_EOL;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out = scm_cons(scm_from_latin1_stringn(it->data(), it->size()), out);
    return out;
}

// (%cfs-open who path mode): a port on a container file; mode is read, write (create or
// truncate), append, or update (write from the start, creating, without truncating).
SCM scm_cfs_open(SCM who_s, SCM path, SCM mode)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* who = arg_string(who_s, "open", 1);
    char* name = path_arg(path, who, 1);
    const bool rw = scm_is_eq(mode, scm_from_latin1_symbol("read-write")) ||
                    scm_is_eq(mode, scm_from_latin1_symbol("read-write-create")) ||
                    scm_is_eq(mode, scm_from_latin1_symbol("read-write-truncate"));
    int m = scm_is_eq(mode, scm_from_latin1_symbol("read"))     ? CFS_O_READ
            : scm_is_eq(mode, scm_from_latin1_symbol("append")) ? CFS_O_APPEND
            : scm_is_eq(mode, scm_from_latin1_symbol("update")) ? CFS_O_UPDATE
                                                                 : CFS_O_WRITE;
    int err = 0;
    CfsOpenFile* f = rw ? container_open_update(name, scm_is_eq(mode, scm_from_latin1_symbol("read-write-truncate")),
                                                !scm_is_eq(mode, scm_from_latin1_symbol("read-write")), &err)
                        : container_open(name, m, &err);
    if (!f) {
        char text[1400];
        std::snprintf(text, sizeof text, "%s: cannot open file \"%s\" (%d)", who, name, err);
        raise_error("system-error", who, text, err);
    }
    SCM port = make_cfs_port(f, rw ? 2 : m != CFS_O_READ ? 1 : 0, name);
    scm_dynwind_end();
    return port;
}

SCM scm_mounted_p()
{
    return scm_from_bool(orvex_mounted != 0);
}

SCM scm_cfs_link(SCM who_s, SCM from, SCM to)
{
    scm_dynwind_begin(scm_t_dynwind_flags(0));
    char* who = arg_string(who_s, "link", 1);
    char* a = path_arg(from, who, 1);
    char* b = path_arg(to, who, 2);
    if (int err = container_do([&] { return cfs_link(a, b); }))
        container_failure(who, a, err);
    scm_dynwind_end();
    return SCM_UNSPECIFIED;
}

void init_files_module(void*)
{
    scm_c_use_module("srfi srfi-9");
    scm_c_use_module("ice-9 threads");
    scm_c_use_module("ice-9 rdelim");
    scm_c_define_gsubr("%orvex-set-installation!", 2, 0, 0, subr(scm_set_installation));
    scm_c_define_gsubr("%orvex-contained?", 1, 0, 0, subr(scm_contained_p));
    scm_c_define_gsubr("%orvex-installation?", 1, 0, 0, subr(scm_installation_p));
    scm_c_define_gsubr("%orvex-place", 1, 0, 0, subr(scm_place));
    scm_c_define_gsubr("%orvex-fd-place", 1, 0, 0, subr(scm_fd_place));
    scm_c_define_gsubr("%orvex-mounted?", 0, 0, 0, subr(scm_mounted_p));
    scm_c_define_gsubr("%orvex-open-script", 2, 0, 0, subr(scm_open_script));
    scm_c_define_gsubr("%cfs-stat", 2, 0, 0, subr(scm_cfs_stat));
    scm_c_define_gsubr("%cfs-exists?", 1, 0, 0, subr(scm_cfs_exists_p));
    scm_c_define_gsubr("%cfs-dir-names", 2, 0, 0, subr(scm_cfs_dir_names));
    scm_c_define_gsubr("%cfs-open", 3, 0, 0, subr(scm_cfs_open));
    scm_c_define_gsubr("%cfs-link", 3, 0, 0, subr(scm_cfs_link));
    eval_files_prelude();
}

} // namespace

[[noreturn]] void raise_error(const char* key, const char* who, const char* text, int err)
{
    scm_error(scm_from_latin1_symbol(key), who, "~A", scm_list_1(scm_from_latin1_string(text)),
              err ? scm_list_1(scm_from_int(err)) : SCM_BOOL_F);
    __builtin_unreachable();
}

char* arg_string(SCM s, const char* who, int pos, size_t* len_out)
{
    if (!scm_is_string(s))
        scm_wrong_type_arg_msg(who, pos, s, "string");
    size_t n = 0;
    char* raw = scm_to_stringn(s, &n, "ISO-8859-1", SCM_FAILED_CONVERSION_ERROR);
    char* text = static_cast<char*>(std::realloc(raw, n + 1)); // not terminated as returned
    if (!text) {
        std::free(raw);
        raise_error("misc-error", who, "out of memory");
    }
    text[n] = 0;
    scm_dynwind_free(text);
    if (!len_out && std::memchr(text, 0, n))
        scm_wrong_type_arg_msg(who, pos, s, "string without NUL characters");
    if (len_out)
        *len_out = n;
    return text;
}

SCM make_cfs_port(CfsOpenFile* f, int kind, const char* name)
{
    auto* p = new CfsPort{f, 0, nullptr, nullptr};
    {
        CFS_GUARD;
        p->generation = cfs::handle_generation(f);
        p->next = g_ports;
        if (g_ports)
            g_ports->prev = p;
        g_ports = p;
    }
    // Output ports keep no buffer of the interpreter's own: every string written reaches the
    // handle at once, so nothing is left behind where an unmount (from any thread) or the
    // process's end could not reach it.
    // Ports that read and write keep no buffer either (Guile then needs no seek to switch).
    SCM port = scm_c_make_port_with_encoding(kind == 0 ? g_in_type : kind == 1 ? g_out_type : g_io_type,
                                             kind == 0 ? SCM_RDNG : kind == 1 ? (SCM_WRTNG | SCM_BUF0)
                                                                              : (SCM_RDNG | SCM_WRTNG | SCM_BUF0),
                                             scm_from_latin1_symbol("ISO-8859-1"),
                                             scm_from_latin1_symbol("error"), scm_t_bits(p));
    scm_set_port_filename_x(port, scm_from_latin1_string(name));
    return port;
}

void detach_ports(int mount_slot)
{
    for (CfsPort* p = g_ports; p; p = p->next)
        if (port_file(p) && p->file->mount == mount_slot) {
            cfs_close(p->file);
            p->file = nullptr;
        }
}

void route_container()
{
    for (auto& row : vfs_open_switch)
        row.current = row.container;
}

void route_native()
{
    for (auto& row : vfs_open_switch)
        row.current = row.native;
}

void install_bridge()
{
    // Every unmount, the host's own cfs_umount included, lets go of the ports on that container.
    cfs::set_unmount_listener(detach_ports);
    g_in_type = scm_make_port_type(const_cast<char*>("cfs-input"), cfs_port_read, nullptr);
    scm_set_port_close(g_in_type, cfs_port_close);
    scm_set_port_needs_close_on_gc(g_in_type, 1);
    scm_set_port_input_waiting(g_in_type, cfs_port_ready);
    g_out_type = scm_make_port_type(const_cast<char*>("cfs-output"), nullptr, cfs_port_write);
    scm_set_port_close(g_out_type, cfs_port_close);
    scm_set_port_needs_close_on_gc(g_out_type, 1);
    g_io_type = scm_make_port_type(const_cast<char*>("cfs-update"), cfs_port_read, cfs_port_write);
    scm_set_port_close(g_io_type, cfs_port_close);
    scm_set_port_needs_close_on_gc(g_io_type, 1);
    scm_set_port_input_waiting(g_io_type, cfs_port_ready);
    for (scm_t_port_type* t : {g_in_type, g_out_type, g_io_type}) {
        scm_set_port_seek(t, cfs_port_seek);
        scm_set_port_print(t, cfs_port_print);
    }

    scm_c_define_gsubr("%orvex-open-input", 2, 0, 1, subr(scm_open_input));
    scm_c_define_gsubr("%orvex-open-output", 2, 0, 1, subr(scm_open_output));
    scm_c_define_gsubr("delete-file", 1, 0, 0, subr(scm_delete_file));
    scm_c_define_gsubr("rename-file", 2, 0, 0, subr(scm_rename_file));
    scm_c_define_gsubr("make-directory", 1, 0, 0, subr(scm_make_directory));
    scm_c_define_gsubr("delete-directory", 1, 0, 0, subr(scm_delete_directory));

    if (scm_is_false(g_native_open_file)) {
        SCM guile = scm_c_resolve_module("guile");
        replace_guile_binding(guile, "open-file", 2, 0, 1, subr(guile_open_file), &g_native_open_file);
        replace_guile_binding(guile, "delete-file", 1, 0, 0, subr(guile_delete_file), &g_native_delete_file);
        replace_guile_binding(guile, "rename-file", 2, 0, 0, subr(guile_rename_file), &g_native_rename_file);
        replace_guile_binding(guile, "mkdir", 1, 1, 0, subr(guile_mkdir), &g_native_mkdir);
        replace_guile_binding(guile, "rmdir", 1, 0, 0, subr(guile_rmdir), &g_native_rmdir);
        scm_c_define_module("orvex files", init_files_module, nullptr);
    }
    scm_c_use_module("orvex files");
}

} // namespace orvex
