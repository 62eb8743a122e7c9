/*
 * Turns a desync_report into plain text and stores it as a file in a per-user folder.
 * desync_report_write is the guarded entry: it runs write_report, which finds and creates the
 * folder, has desync_report_text build the text, writes that to a hidden temporary file, gives it
 * its final name and then prunes old reports. Once the folder is open, files are created, renamed
 * and removed relative to its descriptor. Failures come back as false, with a sentence in the
 * optional why string.
 */
#include "net/transport/desync_report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

std::string absolute_env(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? std::string(v) : std::string();
}

// Printable ASCII only, at most `most` characters: names come from other players.
std::string clean(const std::string& s, size_t most = 64)
{
    std::string out;
    for (char ch : s) {
        if (out.size() >= most)
            break;
        const unsigned char c = static_cast<unsigned char>(ch);
        // Works byte by byte, so a newline in a name cannot break up the report's lines, and a
        // two-byte UTF-8 letter comes out as two question marks.
        out += c >= 0x20 && c < 0x7f ? ch : '?';
    }
    return out;
}

std::string hex64(uint64_t v)
{
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

std::string padded(const std::string& s, size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

bool fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Creates `dir` and its missing parents, mode 0700; true when it is a folder afterwards.
bool make_folders(const std::string& dir, std::string* why)
{
    // For /a/b this makes /a at i = 2 and /a/b at i = 4, where i equals the size because no slash
    // follows the last part. Starting at 1 skips the leading slash, which would give an empty
    // path.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        const std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(why, "cannot create the folder " + part + ": " + errno_text(errno));
    }
    // mkdir also reports EEXIST when a plain file holds the name, so only this check proves that
    // the result is a folder.
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(why, dir + " is not a folder");
    return true;
}

std::string utc_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    char b[32] = "00000000-000000";
    if (now != std::time_t(-1) && gmtime_r(&now, &t))
        std::strftime(b, sizeof b, "%Y%m%d-%H%M%S", &t);
    return b;
}

bool all_digits(const std::string& s, size_t from, size_t n)
{
    if (s.size() < from + n)
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

struct kept_report {
    std::string name;
    std::string stamp; // the name's yyyymmdd-hhmmss, empty when it has none
    int64_t mtime_ns;
};

bool is_report_name(const std::string& n)
{
    return n.size() > 11 && n.compare(0, 7, "desync-") == 0 && n.compare(n.size() - 4, 4, ".txt") == 0;
}

// Removes the oldest regular desync-*.txt files of the folder beyond DESYNC_REPORTS_KEPT (by the
// time in the name, then the modification time, then the name); `fresh` is never removed.
void prune(int dir_fd, const std::string& fresh)
{
    // closedir closes the descriptor that fdopendir took over; scanning through a duplicate leaves
    // dir_fd open for fstatat, unlinkat and the caller.
    const int scan_fd = ::dup(dir_fd);
    if (scan_fd < 0)
        return;
    DIR* d = ::fdopendir(scan_fd);
    if (!d) {
        ::close(scan_fd);
        return;
    }
    std::vector<kept_report> found;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (!is_report_name(n))
            continue;
        struct stat st{};
        // A symlink is looked at itself, not its target, so links and folders with a report's name
        // are neither counted nor removed.
        if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        kept_report k{n, "", int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        // In desync-20240102-030405-frame7.txt the date fills positions 7 to 14, the dash is at 15
        // and the time at 16 to 21, so 15 characters from 7 make the stamp. The first test proves
        // at least 15 characters, which makes reading n[15] valid.
        if (all_digits(n, 7, 8) && n[15] == '-' && all_digits(n, 16, 6))
            k.stamp = n.substr(7, 15);
        found.push_back(std::move(k));
    }
    ::closedir(d);
    if (found.size() <= size_t(DESYNC_REPORTS_KEPT))
        return;
    std::sort(found.begin(), found.end(), [](const kept_report& a, const kept_report& b) {
        // Fixed-width digits sort by time as plain text. An empty stamp sorts before the others,
        // so files without a time in the name go first.
        if (a.stamp != b.stamp)
            return a.stamp < b.stamp;
        if (a.mtime_ns != b.mtime_ns)
            return a.mtime_ns < b.mtime_ns;
        return a.name < b.name;
    });
    size_t excess = found.size() - size_t(DESYNC_REPORTS_KEPT);
    for (const kept_report& k : found) {
        if (excess == 0)
            break;
        // Skipped without lowering excess, so the next oldest goes instead: with 52 files found
        // excess starts at 2, and two others are picked even if fresh sorts first.
        if (k.name == fresh)
            continue;
        ::unlinkat(dir_fd, k.name.c_str(), 0);
        --excess;
    }
}

// Closes a descriptor when it goes out of scope.
struct owned_fd {
    int fd = -1;
    owned_fd() = default;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Removes the temporary file on every way out that did not give it its name.
struct temp_file {
    int dir_fd;
    std::string name;
    explicit temp_file(int fd) : dir_fd(fd) {}
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file()
    {
        if (!name.empty())
            ::unlinkat(dir_fd, name.c_str(), 0);
    }
};

// Gives the finished temporary file its final name unless that name exists (a symlink included).
int place_without_replacing(int dir_fd, const char* temp, const char* final_name)
{
    if (::renameat2(dir_fd, temp, dir_fd, final_name, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // A file system without the flag: a new hard link never replaces a name either.
    if (::linkat(dir_fd, temp, dir_fd, final_name, 0) != 0)
        return errno;
    ::unlinkat(dir_fd, temp, 0);
    return 0;
}

bool write_report(const desync_report& r, std::string* path, std::string* why)
{
    const std::string dir = desync_report_dir();
    if (dir.empty())
        return fail(why, "no folder for desync reports (MURKDEPTH_DESYNC_DIR, XDG_STATE_HOME and HOME unset)");
    if (!make_folders(dir, why))
        return false;
    // Declared before temp and out, because locals are destroyed in reverse: the output closes
    // first, then the temporary file is removed through this descriptor, and the folder closes
    // last.
    owned_fd dir_fd;
    dir_fd.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd.fd < 0)
        return fail(why, "cannot open the folder " + dir + ": " + errno_text(errno));
    const std::string text = desync_report_text(r);

    // The whole text goes into a fresh temporary file first: a report is complete or absent.
    static std::atomic<uint32_t> temp_count{0};
    temp_file temp(dir_fd.fd);
    owned_fd out;
    // The process id and the counter keep names apart between processes and threads. O_EXCL fails
    // on a name left by an earlier process with the same id, and the next attempt takes the next
    // number; another error ends the loop.
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        const std::string name =
            ".desync-" + std::to_string(::getpid()) + "-" + std::to_string(temp_count.fetch_add(1)) + ".tmp";
        out.fd = ::openat(dir_fd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd >= 0)
            temp.name = name;
        else if (errno != EEXIST)
            break;
    }
    if (out.fd < 0)
        return fail(why, "cannot create a file in " + dir + ": " + errno_text(errno));
    int err = 0;
    // write may take only part of the text: put counts the bytes already stored and the next call
    // goes on from there. An interrupted call is repeated, and a result of 0 becomes EIO so that
    // the loop cannot spin.
    for (size_t put = 0; put < text.size() && !err;) {
        const ssize_t n = ::write(out.fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            put += size_t(n);
    }
    // The data is flushed before the file gets its final name, so that after a crash the name does
    // not stand for an empty or partial report.
    if (!err && ::fsync(out.fd) != 0)
        err = errno;
    if (::close(out.fd) != 0 && !err)
        err = errno;
    // Cleared even when close fails, so that the destructor does not close a number another thread
    // may have been given since.
    out.fd = -1;
    if (err)
        return fail(why, "cannot write a report in " + dir + ": " + errno_text(err));

    const std::string base = "desync-" + utc_stamp() + "-frame" + std::to_string(r.frame);
    std::string name;
    // The first try has no number; a second report in the same second for frame 7 ends in
    // -frame7-2.txt. Only EEXIST moves on to the next number, up to 1000.
    for (int k = 1; k <= 1000; ++k) {
        const std::string candidate = base + (k == 1 ? "" : "-" + std::to_string(k)) + ".txt";
        err = place_without_replacing(dir_fd.fd, temp.name.c_str(), candidate.c_str());
        if (err == 0) {
            name = candidate;
            temp.name.clear();
            break;
        }
        if (err != EEXIST)
            break;
    }
    if (name.empty())
        return fail(why, err == EEXIST ? "no free report name in " + dir
                                       : "cannot name the report in " + dir + ": " + errno_text(err));
    ::fsync(dir_fd.fd);
    prune(dir_fd.fd, name);
    if (path)
        *path = dir + "/" + name;
    return true;
}

} // namespace

std::string desync_report_dir()
{
    std::string d = absolute_env("MURKDEPTH_DESYNC_DIR");
    if (!d.empty())
        return d;
    d = absolute_env("XDG_STATE_HOME");
    if (!d.empty())
        return d + "/murkdepth/desync";
    d = absolute_env("HOME");
    if (!d.empty())
        return d + "/.local/state/murkdepth/desync";
    return {};
}

std::string desync_report_text(const desync_report& r)
{
    std::string t = "murkdepth desync report\n";
    t += "program: " + clean(r.program) + "\n";
    t += "frame: " + std::to_string(r.frame) + "\n";
    t += "level: " + std::to_string(r.level) + "\n";
    t += "judged against: " + clean(r.judge, 200) + "\n";
    t += "reference hash: " + (r.has_reference ? hex64(r.reference_hash) : std::string("unknown")) + "\n";

    for (const desync_player_row& p : r.players) {
        t += "\nplayer slot " + std::to_string(p.slot) + ": " + clean(p.name) + "\n";
        t += "  hash of the frame: " + (p.reported ? hex64(p.hash) : std::string("none")) + "\n";
        t += std::string("  judged: ") + (p.differs ? "OUT OF STEP" : "in step") + "\n";
        t += "  last input:";
        char b[4];
        for (uint8_t byte : p.input) {
            std::snprintf(b, sizeof b, " %02x", byte);
            t += b;
        }
        t += "\n";
    }

    constexpr size_t name_w = 12, hash_w = 18;
    t += "\n" + padded("section", name_w) + padded("reference", hash_w);
    for (const desync_player_row& p : r.players)
        t += padded("slot " + std::to_string(p.slot), hash_w);
    while (t.back() == ' ')
        t.pop_back();
    t += "\n";
    bool any_sections = false;
    for (const desync_player_row& p : r.players)
        any_sections = any_sections || p.has_sections;
    std::string differing;
    for (int i = 0; i < SIM_SECTIONS; ++i) {
        // What the row is compared with: the reference, else the value most in-step players hold.
        bool known = r.has_reference;
        uint64_t base = r.has_reference ? r.reference_sections[i] : 0;
        // Each in-step player's value is counted among the in-step players, and a count must beat
        // the best so far: values A, B, B give B with 2, while A, B keep A, the first one listed.
        // When no in-step player has sections, known stays false.
        if (!known) {
            size_t best = 0;
            for (const desync_player_row& p : r.players) {
                if (!p.has_sections || p.differs)
                    continue;
                const size_t n = size_t(std::count_if(r.players.begin(), r.players.end(), [&](const auto& q) {
                    return q.has_sections && !q.differs && q.sections[i] == p.sections[i];
                }));
                if (n > best)
                    best = n, base = p.sections[i], known = true;
            }
        }
        std::string row = padded(sim_section_name(i), name_w) +
                          padded(r.has_reference ? hex64(r.reference_sections[i]) : "unknown", hash_w);
        std::string slots;
        bool seen = false, disagree = false;
        uint64_t first = 0;
        for (const desync_player_row& p : r.players) {
            row += padded(p.has_sections ? hex64(p.sections[i]) : "none", hash_w);
            if (!p.has_sections)
                continue;
            disagree = disagree || (seen && p.sections[i] != first);
            if (!seen)
                first = p.sections[i], seen = true;
            if (known && p.sections[i] != base)
                slots += (slots.empty() ? "" : ", ") + std::string("slot ") + std::to_string(p.slot);
        }
        // With a base value the row differs when at least one slot was listed; without one no slot
        // can be singled out, so the row just says differs.
        const bool differs = known ? !slots.empty() : disagree;
        if (differs) {
            row += slots.empty() ? "differs" : "differs (" + slots + ")";
            differing += (differing.empty() ? "" : ", ") + std::string(sim_section_name(i));
        }
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        t += row + "\n";
    }
    // When no player sent section hashes nothing was compared, so the line says unknown rather
    // than none.
    t += "\ndiffering sections: " + (!any_sections ? std::string("unknown") : differing.empty() ? "none" : differing) +
         "\n";
    return t;
}

bool desync_report_write(const desync_report& r, std::string* path, std::string* why)
{
    // An exception unwinds through write_report's locals, which close the descriptors and remove
    // an unnamed temporary file before the catch runs.
    try {
        return write_report(r, path, why);
    } catch (...) {
        // Out of memory building names or text: no report, and the caller goes on.
        if (why) {
            try {
                *why = "out of memory";
            } catch (...) {
            }
        }
        return false;
    }
}
