// Application records, the container path rule, the application search, start-up registration
// and the container mount exports (CFSMountWithPath, CreateCFS) with the primitives' mount and
// unmount.
#include "scriptlib/cfs_internal.h"
#include "scriptlib/orvex_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace orvex {

namespace {

// New records go on at the tail and nothing here unlinks or frees a listed one, so an Application
// pointer stays usable after the lock is released.
Application* g_apps = nullptr;       // orvex_app_list, in creation order
Application* g_apps_tail = nullptr;
// A name, not a pointer: each use looks the record up again. It is empty until the first switch,
// and unmounting does not clear it, so a second umount_current still finds the record and returns
// 0, not -1.
char g_current_app[kMaxAppName + 1]; // orvex_current_app
char g_app_dir[kMaxFoundPath + 1];   // application directory

char* dup_text(const char* s)
{
    size_t n = std::strlen(s);
    char* d = static_cast<char*>(std::malloc(n + 1));
    if (d)
        std::memcpy(d, s, n + 1);
    return d;
}

// Container path of an application file: "app.exe" gives "app_exe.vfs". With check_dot the
// character four from the end must be '.'; without it, it is replaced whatever it is.
bool container_path(const char* app, bool check_dot, char* out, size_t cap)
{
    size_t n = std::strlen(app);
    // At least 4 characters keep out[n - 4] inside the name, and n + 4 < cap leaves room for the
    // suffix and its terminator.
    if (n < 4 || (check_dot && app[n - 4] != '.') || n + 4 >= cap)
        return false;
    std::memcpy(out, app, n);
    // For "app.exe", n is 7: out[3] turns from '.' into '_', then five bytes (".vfs" and its zero)
    // land at out + 7, giving "app_exe.vfs".
    out[n - 4] = '_';
    std::memcpy(out + n, ".vfs", 5);
    return true;
}

// The part after the last '/' or '\'; a separator in the first position does not count.
const char* base_name(const char* path)
{
    const char* base = path;
    if (!*path)
        return path;
    // Starting at the second character makes "/app.exe" come back whole, while "bin/app.exe" gives
    // "app.exe". A path that ends in a separator gives an empty name.
    for (const char* p = path + 1; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

Application* add_app(const char* name, OrvexJumpTable* jt, const char* container)
{
    auto* a = static_cast<Application*>(std::calloc(1, sizeof(Application)));
    if (!a)
        return nullptr;
    a->name = dup_text(name);
    a->container_path = container ? dup_text(container) : nullptr;
    // The record is linked only after both copies exist, so a failed allocation leaves the list
    // untouched. Freeing a null pointer is harmless.
    if (!a->name || (container && !a->container_path)) {
        std::free(a->name);
        std::free(a->container_path);
        std::free(a);
        return nullptr;
    }
    a->jump_table = jt;
    // A record starts as mounted. CFSMountWithPath and CreateCFS add theirs just after a
    // successful mount, register_application before its own.
    a->mounted = 1;
    if (g_apps_tail)
        g_apps_tail->next = a;
    else
        g_apps = a;
    g_apps_tail = a;
    return a;
}

bool set_container_path(Application* a, const char* container)
{
    if (a->container_path && std::strcmp(a->container_path, container) == 0)
        return true;
    // The copy is made before the old path is freed, so running out of memory leaves the record as
    // it was.
    char* copy = dup_text(container);
    if (!copy)
        return false;
    std::free(a->container_path);
    a->container_path = copy;
    return true;
}

void set_current(const char* name)
{
    std::snprintf(g_current_app, sizeof g_current_app, "%s", name);
}

// Unmounts the current application's container (when it has a record) and routes file
// operations back to the host's files.
void leave_current()
{
    Application* cur = find_app(g_current_app);
    // Before any application is current there is no record, and neither the routing nor the
    // mounted flag is touched.
    if (!cur)
        return;
    if (cur->mounted && cur->container_path)
        host_umount(cur->container_path);
    cur->mounted = 0;
    orvex_mounted = 0;
    route_native();
}

bool is_regular_file(const char* path)
{
    // stat follows symbolic links, so a link to a regular file counts; a folder or a missing path
    // does not.
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool try_dir(const char* dir, size_t dir_len, const char* name, char* out)
{
    size_t n = std::strlen(name);
    bool slash = dir_len > 0 && dir[dir_len - 1] == '/';
    // Length without the terminator: "/usr/bin" and "app.exe" need 8 + 1 + 7 = 16. out must hold
    // kMaxFoundPath + 1 bytes, and its content means something only when the result is true.
    size_t total = dir_len + (slash || dir_len == 0 ? 0 : 1) + n;
    if (total > kMaxFoundPath)
        return false;
    std::memcpy(out, dir, dir_len);
    size_t at = dir_len;
    if (!slash && dir_len > 0)
        out[at++] = '/';
    std::memcpy(out + at, name, n + 1);
    return is_regular_file(out);
}

// The application file: a name with a '/' as given; otherwise the running program's folder,
// the current folder, then each folder of PATH.
bool find_application(const char* name, char* out)
{
    if (!*name)
        return false;
    if (std::strchr(name, '/')) {
        if (std::strlen(name) > kMaxFoundPath || !is_regular_file(name))
            return false;
        std::strcpy(out, name);
        return true;
    }
    char dir[kMaxFoundPath + 1];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", dir, sizeof dir - 1);
    if (n > 0) {
        dir[n] = 0;
        char* slash = std::strrchr(dir, '/');
        if (slash && try_dir(dir, size_t(slash - dir + 1), name, out))
            return true;
    }
    if (::getcwd(dir, sizeof dir) && try_dir(dir, std::strlen(dir), name, out))
        return true;
    const char* path = std::getenv("PATH");
    while (path && *path) {
        const char* end = std::strchr(path, ':');
        size_t len = end ? size_t(end - path) : std::strlen(path);
        // An empty PATH entry stands for the current folder.
        if (len == 0) {
            if (::getcwd(dir, sizeof dir) && try_dir(dir, std::strlen(dir), name, out))
                return true;
        } else if (try_dir(path, len, name, out)) {
            return true;
        }
        path = end ? end + 1 : nullptr;
    }
    return false;
}

int mount_result(int rc)
{
    // Turns a cfs_mount result into the exported codes: -2 becomes 2 (unusable header), every
    // other negative value 3.
    if (rc >= 0)
        return 0;
    return rc == -2 ? 2 : 3;
}

} // namespace

std::atomic<int> orvex_mounted{0};

std::recursive_mutex& app_lock()
{
    // Recursive because register_application calls CreateCFS while holding it. Never destroyed,
    // because std::exit also runs there with the lock held.
    static auto* mu = new std::recursive_mutex;
    return *mu;
}

Application* find_app(const char* name)
{
    // Exact, case-sensitive match. Callers hold app_lock, since add_app may be extending the list.
    for (Application* a = g_apps; a; a = a->next)
        if (std::strcmp(a->name, name) == 0)
            return a;
    return nullptr;
}

const char* app_directory()
{
    return g_app_dir;
}

int host_umount(const char* container_path)
{
    return cfs_umount(container_path); // detaches the ports through the unmount listener
}

int register_application(const char* name, OrvexJumpTable* jump_table)
{
    std::lock_guard<std::recursive_mutex> g(app_lock());
    // A known name is left alone: no search, no mount and no change of the current application.
    if (find_app(name))
        return 0;
    Application* cur = find_app(g_current_app);
    Application* rec = add_app(name, jump_table, nullptr);
    if (!rec)
        return -1;
    if (cur) {
        if (cur->container_path)
            host_umount(cur->container_path);
        cur->mounted = 0;
        orvex_mounted = 0;
    }
    char found[kMaxFoundPath + 1];
    if (!find_application(name, found)) {
        debug_fmt("Orvexlib: application %s not found\n", name);
        // The exit ends the host, so it says why where the host's user can see it.
        std::fprintf(stderr, "Orvexlib: application \"%s\" not found; exiting with code 3\n", name);
        std::fflush(nullptr);
        std::exit(3);
    }
    const char* slash = std::strrchr(found, '/');
    // The length includes the slash, so app_directory() ends in '/'.
    size_t dir_len = slash ? size_t(slash - found + 1) : 0;
    std::memcpy(g_app_dir, found, dir_len);
    g_app_dir[dir_len] = 0;
    char container[kMaxFoundPath + 8];
    // An existing container is preferred; creation is tried only when this mount fails.
    if (container_path(found, false, container, sizeof container) && cfs_mount(container) >= 0) {
        if (!set_container_path(rec, container))
            return -1;
        route_container();
        set_current(name);
        orvex_mounted = 1;
        return 0;
    }
    // Cleared so that a nonzero errno after a result of 2 comes from the creation attempt and not
    // from an earlier call.
    errno = 0;
    if (int rc = CreateCFS(found); rc != 0) {
        int err = errno;
        std::fprintf(stderr, "Orvexlib: the container of \"%s\" can be neither mounted nor created (%s); exiting with code 1\n",
                     found, rc == 2 && err ? std::strerror(err) : "bad path or unusable container");
        std::fflush(nullptr);
        std::exit(1);
    }
    // CreateCFS files the container under the base name. If name holds a '/', that is a different
    // record, so this one needs the path too; otherwise the path already matches and nothing
    // changes.
    if (!set_container_path(rec, container))
        return -1;
    orvex_mounted = 1;
    return 0;
}

int mount_app(const char* name)
{
    std::lock_guard<std::recursive_mutex> g(app_lock());
    Application* a = find_app(name);
    if (!a)
        return -1;
    // From here the previous container is detached and is not brought back, so a result of 0
    // leaves file operations on the host's files.
    leave_current();
    if (!a->container_path)
        return 0;
    // A container left mounted (CreateCFS keeps the previous one) is mounted afresh so that it
    // becomes the current one.
    host_umount(a->container_path);
    if (cfs_mount(a->container_path) < 0)
        return 0;
    route_container();
    set_current(a->name);
    a->mounted = 1;
    orvex_mounted = 1;
    return 1;
}

int umount_current()
{
    std::lock_guard<std::recursive_mutex> g(app_lock());
    Application* cur = find_app(g_current_app);
    if (!cur)
        return -1;
    // The checks run left to right, and the state below changes only once the unmount has
    // succeeded; a refused unmount leaves the application mounted and routed as before.
    if (!cur->mounted || !cur->container_path || host_umount(cur->container_path) != 0)
        return 0;
    cur->mounted = 0;
    orvex_mounted = 0;
    route_native();
    return 1;
}

} // namespace orvex

using namespace orvex;

CFS_API int CFSMountWithPath(const char* app_path)
{
    char container[kMaxFoundPath + 8];
    // Checked before leave_current, so a bad path leaves the current application mounted. A failed
    // mount further down does not.
    if (!app_path || !container_path(app_path, true, container, sizeof container))
        return 1;
    std::lock_guard<std::recursive_mutex> g(app_lock());
    leave_current();
    int rc = mount_result(cfs_mount(container));
    if (rc != 0)
        return rc;
    // Records are keyed by base name: "a/app.exe" and "b/app.exe" share one, which keeps its jump
    // table and takes the newer container path.
    const char* base = base_name(app_path);
    Application* a = find_app(base);
    if (!a)
        a = add_app(base, nullptr, container);
    if (!a || !set_container_path(a, container)) {
        debug_text("Can not Make Memory \n");
        return 1;
    }
    route_container();
    set_current(base);
    a->mounted = 1;
    orvex_mounted = 1;
    return 0;
}

CFS_API int CreateCFS(const char* app_path)
{
    char container[kMaxFoundPath + 8];
    if (!app_path || !container_path(app_path, true, container, sizeof container)) {
        debug_fmt("Orvexlib: %s is wrong Path name\n", app_path ? app_path : "(null)");
        return 1;
    }
    std::lock_guard<std::recursive_mutex> g(app_lock());
    // There is no leave_current here, so if creation or the mount fails, the current name and the
    // routing stay as they were.
    if (cfs_make_new_fs(container, 1024, 102400, 1024) != 0) {
        debug_text("Orvexlib: Error: Can not create VFS \n");
        return 2;
    }
    if (cfs_mount(container) < 0) {
        debug_fmt("Orvexlib: Created CFS but Mount fail in %s \n", container);
        return 3;
    }
    const char* base = base_name(app_path);
    Application* a = find_app(base);
    if (!a)
        a = add_app(base, nullptr, container);
    if (!a || !set_container_path(a, container)) {
        debug_text("Can not Make Memory \n");
        return 1;
    }
    a->mounted = 1;
    orvex_mounted = 1;
    set_current(base);
    route_container();
    return 0;
}
