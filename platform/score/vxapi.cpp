// libvxapi.so: the score-report client. Each report (VXScoreBeginReport .. VXScoreEndReport) is
// appended as one JSON line to plat_user_data_dir()/scores.jsonl; nothing goes to a network.
#include "platform/score/vxapi.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t MAX_TEXT = 256;  // longest name, key or text value kept

// One reported value. is_text tells which of text and value counts; a text entry carries value 0,
// an integer entry an empty text.
struct entry {
    std::string player, key, text;
    int32_t value;
    bool is_text;
};

// Guards the state below and the file append. The exports take it; fail and add run with it held
// and must not take it again, as the mutex is not recursive.
std::mutex lock;
bool started = false;
bool reporting = false;
int last_error = VX_OK;
std::vector<entry> report;

// Success goes through here too, so a call that ends in fail(VX_OK) wipes the error of an earlier
// one.
int fail(int error)
{
    last_error = error;
    return error;
}

void json_string(std::string& out, const std::string& s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Names are bytes, not UTF-8: other bytes are written as their Latin-1 code points.
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// Longer text is cut at MAX_TEXT bytes without an error. s must not be null; the callers check
// that first.
std::string bounded(const char* s)
{
    std::string r;
    for (size_t i = 0; s[i] && i < MAX_TEXT; ++i)
        r += s[i];
    return r;
}

// Arguments are checked before state, so a null name gives VX_BAD_ARGUMENT even before VXStartup.
// A null text makes an integer entry. A refused entry leaves the report open with what it already
// holds.
int add(const char* player, const char* key, int32_t value, const char* text)
{
    if (!player || !key)
        return fail(VX_BAD_ARGUMENT);
    if (!started)
        return fail(VX_NOT_STARTED);
    if (!reporting)
        return fail(VX_NO_REPORT);
    if (report.size() >= size_t(VX_MAX_REPORT_ENTRIES))
        return fail(VX_REPORT_FULL);
    report.push_back({bounded(player), bounded(key), text ? bounded(text) : std::string(), value, text != nullptr});
    return fail(VX_OK);
}

// Appends one whole line or nothing: a write that fails part way (a full disk) is cut back to the
// file's old length, so that the next report does not join a partial line. Writers of other
// processes are held off by the lock until the file is whole again.
bool append_line(const std::string& line)
{
    std::string dir = plat_user_data_dir();
    if (!plat_make_dirs(dir))
        return false;
    std::string path = dir + "/" + VX_SCORE_FILE;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st{};
    // The length is read with the lock taken, so that a line another locking writer has just added
    // is not cut off below.
    bool ok = ::fstat(fd, &st) == 0;
    const off_t old_size = st.st_size;
    const char* p = line.data();
    // Without a known old length a partial line could not be cut back, so nothing is written.
    size_t n = ok ? line.size() : 0;
    while (n > 0) {
        // write may store only part of the line; the loop goes on from the first byte not yet
        // stored.
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        n -= size_t(w);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok && S_ISREG(st.st_mode))
        (void)::ftruncate(fd, old_size);
    // Closing also releases the flock, so it comes after the cut.
    return ::close(fd) == 0 && ok;
}

} // namespace

// Starting again while a report is open drops that report's entries.
int VXStartup(void)
{
    std::lock_guard<std::mutex> g(lock);
    started = true;
    reporting = false;
    report.clear();
    return fail(VX_OK);
}

int VXShutdown(void)
{
    std::lock_guard<std::mutex> g(lock);
    started = false;
    reporting = false;
    report.clear();
    return fail(VX_OK);
}

int VXIsInitialized(void)
{
    std::lock_guard<std::mutex> g(lock);
    return started ? 1 : 0;
}

int VXGetLastError(void)
{
    std::lock_guard<std::mutex> g(lock);
    return last_error;
}

// The result is VX_OK whatever error is stored.
int VXSetLastError(int error)
{
    std::lock_guard<std::mutex> g(lock);
    last_error = error;
    return VX_OK;
}

int VXScoreBeginReport(void)
{
    std::lock_guard<std::mutex> g(lock);
    if (!started)
        return fail(VX_NOT_STARTED);
    reporting = true;
    report.clear();
    return fail(VX_OK);
}

int VXScoreReportInt(const char* player_name, const char* key, int32_t value)
{
    std::lock_guard<std::mutex> g(lock);
    return add(player_name, key, value, nullptr);
}

int VXScoreReportString(const char* player_name, const char* key, const char* value)
{
    std::lock_guard<std::mutex> g(lock);
    // Passed on to add, a null value would become an integer entry of 0.
    if (!value)
        return fail(VX_BAD_ARGUMENT);
    return add(player_name, key, 0, value);
}

int VXScoreEndReport(void)
{
    std::lock_guard<std::mutex> g(lock);
    if (!started)
        return fail(VX_NOT_STARTED);
    if (!reporting)
        return fail(VX_NO_REPORT);
    // A report without entries still gives a line, with an empty scores list.
    std::string line = "{\"time\":" + std::to_string(static_cast<long long>(std::time(nullptr))) + ",\"scores\":[";
    for (size_t i = 0; i < report.size(); ++i) {
        const entry& e = report[i];
        if (i)
            line += ',';
        line += "{\"player\":";
        json_string(line, e.player);
        line += ",\"key\":";
        json_string(line, e.key);
        line += ",\"value\":";
        if (e.is_text)
            json_string(line, e.text);
        else
            line += std::to_string(e.value);
        line += '}';
    }
    line += "]}\n";
    // The report is closed before the write, so a failed write loses its entries: calling
    // VXScoreEndReport again gives VX_NO_REPORT, and the caller has to begin and fill a new one.
    reporting = false;
    report.clear();
    return fail(append_line(line) ? VX_OK : VX_WRITE_FAILED);
}

// These stubs take no lock and leave the last error as it was.
#define MD_VX_DEFINE_UNUSED(name) \
    int name(void) { return VX_UNSUPPORTED; }
MD_VX_UNUSED_EXPORTS(MD_VX_DEFINE_UNUSED)
