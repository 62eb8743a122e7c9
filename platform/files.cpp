/*
 * Finds the game's data, settings and user folders on a Linux system and creates or writes files
 * there. The data folder is the first search candidate in which the pack resolves, and game paths
 * are then resolved below it part by part, ignoring case where the exact name is missing. Nothing
 * is cached, so each lookup of a data file walks the candidates again, and an option folder has to
 * be set before the lookups it should affect. The output functions return descriptors that the
 * caller owns and closes; plat_write_all fills them.
 */
#include "platform/files.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const std::string& p)
{
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// A variable set to nothing counts as unset, so callers test only for an empty result.
std::string env_or_empty(const char* name)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

std::string home_dir()
{
    std::string h = env_or_empty("HOME");
    return h.empty() ? std::string(".") : h;
}

// Finds an entry of `dir` whose name equals `name` ignoring ASCII case.
bool match_entry(const std::string& dir, const std::string& name, std::string& found)
{
    // The first match in directory order wins, so when several names differ only in case, which
    // one is found depends on the file system.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return false;
    bool ok = false;
    while (dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            ok = true;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

std::string data_option;

// The install's data folder relative to the program's folder (set by the build).
#ifndef MD_DATA_FROM_PROGRAM
#define MD_DATA_FROM_PROGRAM "../share/games/murkdepth"
#endif

} // namespace

std::string plat_program_dir()
{
    char buf[PATH_MAX];
    // readlink adds no NUL, so the length it returns marks the end of the path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, size_t(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void plat_data_dir_set_option(const std::string& folder) { data_option = folder; }

// The game read its data from the working folder alone; an installed game also searches the
// desktop's data folders and its own, the working folder last.
std::vector<std::string> plat_data_search_dirs()
{
    std::vector<std::string> dirs;
    // Duplicates are found by comparing text, so two spellings of one folder both stay. Empty
    // entries, such as an unset option, are dropped.
    auto add = [&](const std::string& d) {
        if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end())
            dirs.push_back(d);
    };
    add(data_option);
    add(env_or_empty("MURKDEPTH_DATA"));
    // Relative XDG entries are invalid and ignored (a relative XDG_DATA_HOME as if unset).
    const std::string home = env_or_empty("XDG_DATA_HOME");
    if (home.empty() || home[0] != '/')
        add(home_dir() + "/.local/share/murkdepth");
    else
        add(home + "/murkdepth");
    std::string list = env_or_empty("XDG_DATA_DIRS");
    if (list.empty())
        list = "/usr/local/share/:/usr/share/";
    // The bound includes list.size() so that the scan ends by stepping past it: "/a:/b" has size
    // 5, and i goes 0, 3, 6.
    for (size_t i = 0; i <= list.size();) {
        size_t j = list.find(':', i);
        if (j == std::string::npos)
            j = list.size();
        std::string entry = list.substr(i, j - i);
        // Trailing slashes go so that "/usr/share/" and "/usr/share" yield one candidate. A lone
        // "/" is kept and handled below, giving "/murkdepth" without a doubled slash.
        while (entry.size() > 1 && entry.back() == '/')
            entry.pop_back();
        if (!entry.empty() && entry[0] == '/')
            add((entry == "/" ? "" : entry) + "/murkdepth");
        i = j + 1;
    }
    const std::string program = plat_program_dir();
    add((program == "/" ? "" : program) + "/" MD_DATA_FROM_PROGRAM);
    add(".");
    return dirs;
}

// The pack's name may differ in case; the folder's own path must match exactly.
bool plat_folder_holds_pack(const std::string& folder)
{
    std::string out;
    return plat_resolve_path(folder, PLAT_DATA_PACK, out);
}

std::string plat_data_dir()
{
    const std::vector<std::string> dirs = plat_data_search_dirs();
    for (const std::string& d : dirs)
        if (plat_folder_holds_pack(d))
            return d;
    // With no pack anywhere this gives the highest-ranked candidate, the option folder if one was
    // set. The list always ends with ".", so front() is valid.
    return dirs.front();
}

// Takes both slash kinds as separators and writes out only on success. With base "/d" and rel
// "DATA/Maps", where the disk has "data/maps", "/d/DATA" is missing, the scan finds "data", and
// the next part is sought in "/d/data".
bool plat_resolve_path(const std::string& base, const char* rel, std::string& out)
{
    if (!rel)
        return false;
    std::string path = base.empty() ? std::string(".") : base;
    const char* p = rel;
    // A leading separator drops the base, and the empty path makes the first part "/part".
    if (*p == '/' || *p == '\\')
        path = "";
    while (*p) {
        while (*p == '/' || *p == '\\')
            ++p;
        const char* start = p;
        while (*p && *p != '/' && *p != '\\')
            ++p;
        std::string part(start, size_t(p - start));
        if (part.empty() || part == ".")
            continue;
        // Refused wherever it stands, even where the result would stay inside the base.
        if (part == "..")
            return false;
        std::string next = path + "/" + part;
        if (!exists(next)) {
            std::string real;
            if (!match_entry(path, part, real))
                return false;
            next = path + "/" + real;
        }
        path = next;
    }
    if (!exists(path))
        return false;
    out = path;
    return true;
}

bool plat_find_data_file(const char* game_path, std::string& out)
{
    return plat_resolve_path(plat_data_dir(), game_path, out);
}

std::string plat_config_dir()
{
    // This override names the settings folder itself; "/murkdepth" is added only to the XDG and
    // home locations.
    std::string d = env_or_empty("MURKDEPTH_CONFIG");
    if (!d.empty())
        return d;
    std::string x = env_or_empty("XDG_CONFIG_HOME");
    return (x.empty() ? home_dir() + "/.config" : x) + "/murkdepth";
}

// With XDG_DATA_HOME unset or absolute, this is also one of the folders plat_data_search_dirs
// lists.
std::string plat_user_data_dir()
{
    std::string x = env_or_empty("XDG_DATA_HOME");
    return (x.empty() ? home_dir() + "/.local/share" : x) + "/murkdepth";
}

// Creates each prefix in turn: "/a/b" gives an empty one, skipped, then "/a" and "/a/b".
bool plat_make_dirs(const std::string& path)
{
    if (path.empty())
        return false;
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        i = j + 1;
    }
    // EEXIST was accepted above even for a plain file, so only this check proves that the end of
    // the path is a folder.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int plat_create_fresh(const std::string& path, unsigned mode)
{
    struct stat st{};
    // lstat looks at a link itself, so a link is removed and its target left alone. On failure
    // errno tells the caller why.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // ENOENT means the file vanished after the look, which is the state wanted.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
    }
    // Exclusive and not through a link: another writer's file or link made meanwhile is refused.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
}

int plat_open_output(const std::string& path, std::string* why)
{
    auto refuse = [&](const std::string& text) {
        if (why)
            *why = text;
        return -1;
    };
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return refuse("is a folder");
        if (S_ISLNK(st.st_mode))
            return refuse("is a symbolic link");
        if (!S_ISREG(st.st_mode))
            return refuse("is not a file (a FIFO or a device)");
    }
    // Not blocking and not through a link: what appears there after the look above is refused
    // the same way.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int err = errno;
        return refuse(err == ELOOP ? "is a symbolic link" : std::string("cannot be opened (") + std::strerror(err) + ")");
    }
    // Checks the object actually opened, whatever the name refers to by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("is not a file (a FIFO or a device)");
    }
    // The file is emptied only now, not by O_TRUNC at the open, so nothing is truncated before it
    // proved to be a regular file. O_NONBLOCK served the open alone and is cleared for ordinary
    // writes.
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return refuse(std::string("cannot be emptied (") + std::strerror(err) + ")");
    }
    return fd;
}

// write may take only part of the data, so the loop goes on from where it stopped. On failure the
// bytes already written stay in the file.
bool plat_write_all(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or a write making no progress would loop forever.
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}
