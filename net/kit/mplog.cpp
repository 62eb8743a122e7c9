/*
 * Turns printf-style reports into single log lines and sends each to the log file, standard error
 * or both, as a bit mask per sink decides. A report is first formatted into a body with every
 * percent doubled; MPLogWrite undoes the doubling and adds time, host, program and process.
 * Deferred reports stop halfway: their bodies wait in a list per thread until that thread flushes
 * or discards them. The message trace is a separate path with its own descriptor, buffer and lock,
 * and it stays silent until a trace file is opened. No function here holds the log lock and the
 * trace lock together, so the two cannot deadlock.
 */
#include "net/kit/mplog.h"

#include "net/kit/mptime.h"
#include "net/kit/mptrace.h"
#include "net/kit/mpthread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kBodyMax = 10240;
// Bounds the finished line: text is cut to 1022 characters, and the newline makes it 1023.
constexpr size_t kSinkMax = 1024;
constexpr size_t kPrefixMax = 1024;
constexpr size_t kDeferMax = 256; // reports kept per thread until its next flush or discard

const char* const kLevelNames[8] = {"EMERG", "ALERT", "CRIT", "ERR", "WARN", "NOTICE", "INFO", "DEBUG"};

// Accepted level texts with their levels, in the documented order.
struct LevelText {
    const char* text;
    int level;
};
const LevelText kLevelTexts[] = {
    {"EMERG", 0},   {"MPL_EMERG", 0},   {"MPLOG_EMERG", 0},   {"ALERT", 1},         {"MPL_ALERT", 1},
    {"MPLOG_ALERT", 1}, {"CRIT", 2},    {"MPL_CRIT", 2},      {"MPLOG_CRIT", 2},    {"ERR", 3},
    {"MPL_ERR", 3}, {"MPLOG_ERR", 3},   {"WARN", 4},          {"MPL_WARN", 4},      {"MPLOG_WARN", 4},
    {"WARNING", 4}, {"MPL_WARNING", 4}, {"MPLOG_WARNING", 4}, {"NOTICE", 5},        {"MPL_NOTICE", 5},
    {"MPLOG_NOTICE", 5}, {"INFO", 6},   {"MPL_INFO", 6},      {"MPLOG_INFO", 6},    {"DEBUG", 7},
    {"MPL_DEBUG", 7}, {"MPLOG_DEBUG", 7},
};

// The body is already formatted and escaped, so the arguments of the deferred call need not
// outlive it.
struct Deferred {
    int level;
    std::string body;
};

// The log lock guards everything below it.
std::recursive_mutex g_log_lock;
// Set once and never cleared; mp_msgtrace refuses to run before it is set.
bool g_initialised = false;
std::string g_program;
std::string g_host;
int g_logopts = 256;
std::string g_prefix;
// Bit n admits level n, so 7 (bits 0 to 2) lets EMERG, ALERT and CRIT through.
uint32_t g_file_mask = 7;
uint32_t g_stderr_mask = 0;
FILE* g_log_file = nullptr;
// Keyed by thread id; a flush or discard removes the whole entry.
std::map<uint32_t, std::vector<Deferred>> g_deferred;

// Message trace, under its own lock.
std::mutex g_msg_lock;
int g_msg_fd = -1;
bool g_msg_on = false;
std::vector<char> g_msg_buf;

// Writes straight to standard error, past the masks, because it reports a failure inside the
// formatting that a normal report would go through again. The caller holds the log lock, since the
// program name is read here.
void internal_error(const char* module, int line, const char* text)
{
    char ts[64];
    MPLogTimeStamp(ts, sizeof ts);
    fprintf(stderr, "%s %s[%d] (%s:%d) MP ERROR: internal error: %s.\n", ts, g_program.c_str(),
            int(MPProcessId()), module, line, text);
    fflush(stderr);
}

// Lets mp_verror skip the formatting when no sink would take the line. A level outside 0 to 7 has
// no mask bit and counts as wanted, so the argument check in format_message still runs, but
// MPLogWrite then drops the report.
bool sink_wanted(int level)
{
    if (level < 0 || level > 7)
        return true;
    uint32_t bit = 1u << level;
    return (g_log_file != nullptr && (g_file_mask & bit)) || (g_stderr_mask & bit);
}

// Builds the report body with every "%" doubled; false when it cannot be formatted.
bool format_message(const char* module, int line, int level, const char* fmt, va_list ap, std::string& out)
{
    if ((module == nullptr) != (line == 0) || module == nullptr) {
        internal_error(MP_SOURCE, __LINE__, "format_message: called with inconsistent file/line");
        return false;
    }
    char loc[256];
    snprintf(loc, sizeof loc, "(%s:%d)", module, line);
    const char* name = level >= 0 && level <= 7 ? kLevelNames[level] : "?";
    std::vector<char> buf(kBodyMax);
    int n = snprintf(buf.data(), kBodyMax, "thread 0x%02X: %-5s %-27s %s", MPThreadSelf(), name, loc, g_prefix.c_str());
    if (n < 0) {
        goto fail;
    }
    // snprintf returns the length it wanted, not what it stored, so this test keeps the
    // subtraction below from wrapping around. A message too long for the remaining space is cut,
    // not refused.
    if (size_t(n) < kBodyMax) {
        va_list cp;
        va_copy(cp, ap);
        int m = vsnprintf(buf.data() + n, kBodyMax - size_t(n), fmt, cp);
        va_end(cp);
        if (m < 0)
            goto fail;
    }
    out.clear();
    // The size is tested before each character and not between the two halves of a pair, so a
    // doubled percent is never split. "50%" becomes "50%%", and percents in the prefix are doubled
    // as well.
    for (const char* p = buf.data(); *p != '\0' && out.size() < kBodyMax - 1; ++p) {
        out.push_back(*p);
        if (*p == '%')
            out.push_back('%');
    }
    return true;
fail:
    {
        char ts[64];
        MPLogTimeStamp(ts, sizeof ts);
        fprintf(stderr, "%s %s[%d] (%s:%d) MP ERROR: can't sprintf error from %s:%d.\n", ts, g_program.c_str(),
                int(MPProcessId()), MP_SOURCE, __LINE__, module, line);
        fflush(stderr);
    }
    return false;
}

// Repeats after short writes and interrupted calls until all bytes are out; on another error the
// rest is dropped. Errors go directly to standard error, because callers hold the trace lock and a
// normal report would take the log lock under it.
void write_all(int fd, const char* text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n == 0) {
            fprintf(stderr, "Can't log message, write(): 0 bytes written.\n");
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "Can't log message: write(): %s.\n", strerror(errno));
            return;
        }
        text += n;
        len -= size_t(n);
    }
}

// The caller holds the log lock, which guards the host and program names.
std::string msg_prefix()
{
    char ts[64];
    MPLogTimeStamp(ts, sizeof ts);
    char head[512];
    snprintf(head, sizeof head, "%s %s %s[%d]: ", ts, g_host.c_str(), g_program.c_str(), int(MPProcessId()));
    return head;
}

// Called with the log lock held. The list leaves the map before anything is written, so writing
// and discarding both end with no entry for this thread. MPLogWrite takes the lock again, which
// works because it is recursive.
void flush_locked(bool write)
{
    auto it = g_deferred.find(MPThreadSelf());
    if (it == g_deferred.end())
        return;
    std::vector<Deferred> list = std::move(it->second);
    g_deferred.erase(it);
    if (write)
        for (const Deferred& d : list)
            MPLogWrite(d.level, d.body.c_str());
}

} // namespace

void MPContractFail(const char* module, int line, const char* kind)
{
    fprintf(stdout, "%s:%d:%s:\n", module, line, kind);
    MPAssertFail();
}

// _Exit runs no exit handlers or static destructors and need not flush streams, so both standard
// streams are flushed by hand first.
void MPAssertFail()
{
    fflush(stdout);
    fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

int mp_error_init(const char* program, const char* universe, const char* logfile, int logopts, int filemask)
{
    {
        // Test and set happen under one hold of the lock, so only the first caller does the setup;
        // later ones get 1 at once.
        std::lock_guard<std::recursive_mutex> g(g_log_lock);
        if (g_initialised)
            return 1;
        g_initialised = true;
    }
    MPTimeModuleInit();
    if (universe == nullptr)
        universe = getenv("LOG_UNIVERSE");
    if (logfile == nullptr)
        logfile = getenv("LOG_LOGFILE");
    // -1 means "not given". If the environment has no value either, -1 reaches MPLogConfigSet,
    // which then keeps the current options, 256 at start.
    if (logopts == -1 && getenv("LOG_LOGOPTS") != nullptr)
        logopts = atoi(getenv("LOG_LOGOPTS"));
    char host[1024];
    if (MPSystemName(host, sizeof host) != 0) {
        perror("mp_error_init: MPSystemName()");
        return 0;
    }
    {
        std::lock_guard<std::mutex> m(g_msg_lock);
        g_msg_buf.assign(kBodyMax, '\0');
    }
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    g_host = host;
    MPLogConfigSet(program != nullptr ? program : "", logopts, universe, logfile);
    // Taken as given, with no "leave alone" value: -1 would set every bit.
    g_file_mask = uint32_t(filemask);
    return 1;
}

void mp_verror(const char* module, int line, int level, const char* fmt, va_list ap)
{
    // Held across formatting and writing, so the prefix cannot change midway and lines of
    // different threads do not mix.
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    if (!sink_wanted(level))
        return;
    std::string body;
    if (format_message(module, line, level, fmt, ap, body))
        MPLogWrite(level, body.c_str());
}

void mp_error(const char* module, int line, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mp_verror(module, line, level, fmt, ap);
    va_end(ap);
}

// The masks are not consulted here. They are applied when the report is flushed, so a mask changed
// in between decides whether it appears.
void mp_error_defer(const char* module, int line, int level, const char* fmt, ...)
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    va_list ap;
    va_start(ap, fmt);
    std::string body;
    bool ok = format_message(module, line, level, fmt, ap, body);
    va_end(ap);
    if (!ok)
        return;
    std::vector<Deferred>& list = g_deferred[MPThreadSelf()];
    // When the list is full the new report is dropped and the first 256 stay.
    if (list.size() < kDeferMax)
        list.push_back({level, std::move(body)});
}

void mp_error_flush()
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    flush_locked(true);
}

void mp_error_discard()
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    flush_locked(false);
}

// The thread's deferred reports go out first, so the log shows them before the final error they
// led up to.
void mp_error_exit(const char* module, int line, int level, const char* fmt, ...)
{
    mp_error_flush();
    va_list ap;
    va_start(ap, fmt);
    mp_verror(module, line, level, fmt, ap);
    va_end(ap);
    mp_error(module, line, 2, "Exiting...");
    fflush(stdout);
    fflush(stderr);
    std::_Exit(1);
}

void mp_error_abort(const char* module, int line, int level, const char* fmt, ...)
{
    mp_error_flush();
    va_list ap;
    va_start(ap, fmt);
    mp_verror(module, line, level, fmt, ap);
    va_end(ap);
    mp_error(module, line, 2, "Aborting...");
    MPAssertFail();
}

// The body is plain text with doubled percents, not a format string. The level is checked before
// the shift, which needs a small non-negative count.
void MPLogWrite(int level, const char* body)
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    if (level < 0 || level > 7)
        return;
    uint32_t bit = 1u << level;
    bool to_file = g_log_file != nullptr && (g_file_mask & bit);
    bool to_err = (g_stderr_mask & bit) != 0;
    if (!to_file && !to_err)
        return;
    // Reports may come before mp_error_init has set the host; the name found here, or "none", is
    // kept for later lines.
    if (g_host.empty()) {
        char host[1024];
        g_host = MPSystemName(host, sizeof host) == 0 ? host : "none";
    }
    char ts[64];
    MPLogTimeStamp(ts, sizeof ts);
    std::string line = ts;
    line += ' ';
    line += g_host;
    line += ' ';
    line += g_program;
    line += '[' + std::to_string(MPProcessId()) + "]: ";
    // Each pair gives one percent and the second half is skipped, so "50%%" prints as "50%"; a
    // single percent passes unchanged.
    for (const char* p = body; *p != '\0'; ++p) {
        line.push_back(*p);
        if (p[0] == '%' && p[1] == '%')
            ++p;
    }
    if (line.size() > kSinkMax - 2)
        line.resize(kSinkMax - 2);
    line.push_back('\n');
    if (to_file) {
        fputs(line.c_str(), g_log_file);
        // The exit paths flush only the standard streams before _Exit, so a log line reaches its
        // file only because of this flush.
        fflush(g_log_file);
    }
    if (to_err) {
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
}

// Returns 0 to 7, or -1 for anything else. Text that starts with a digit is read as a number and
// what follows it is ignored: "3x" gives 3, "8" gives -1. Names must match exactly, including
// case.
int MPLogLevelParse(const char* text)
{
    if (text == nullptr)
        return -1;
    if (*text >= '0' && *text <= '9') {
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        return v >= 0 && v <= 7 ? int(v) : -1;
    }
    for (int i = int(sizeof kLevelTexts / sizeof kLevelTexts[0]) - 1; i >= 0; --i)
        if (strcmp(text, kLevelTexts[i].text) == 0)
            return kLevelTexts[i].level;
    return -1;
}

void MPLogTimeStamp(char* buffer, size_t size)
{
    MPLocalDate d;
    MPLocalDateNow(&d);
    // The month counts from 0, hence the 1 added. The full stamp is 18 characters and carries no
    // year.
    snprintf(buffer, size, "%02u/%02u %02u:%02u:%02u.%03u", d.month + 1, d.mday, d.hour, d.minute, d.second,
             d.millisecond);
}

int MPSystemName(char* buffer, size_t size)
{
    if (size <= 15)
        return 1;
    if (gethostname(buffer, size) != 0)
        return 2;
    // A name cut by gethostname may lack its terminator.
    buffer[size - 1] = '\0';
    return 0;
}

void MPLogConfigSet(const char* program, int logopts, const char*, const char*)
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    if (program != nullptr)
        g_program = program;
    if (logopts != -1)
        g_logopts = logopts;
}

// Returns the old mask so a caller can put it back later.
uint32_t MPLogFileMaskSet(uint32_t mask)
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    uint32_t old = g_file_mask;
    g_file_mask = mask;
    return old;
}

uint32_t MPLogStderrMaskSet(uint32_t mask)
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    uint32_t old = g_stderr_mask;
    g_stderr_mask = mask;
    return old;
}

int MPLogOptionsGet()
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    return g_logopts;
}

void MPLogFileOpen(const char* path)
{
    if (path == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    // Opened for appending before the old file is closed, so a failed open leaves the current log
    // in use.
    FILE* f = fopen(path, "a+");
    if (f == nullptr)
        return;
    if (g_log_file != nullptr)
        fclose(g_log_file);
    g_log_file = f;
}

void MPLogFileClose()
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    if (g_log_file != nullptr)
        fclose(g_log_file);
    g_log_file = nullptr;
}

void MPLogPrefixSet(const char* text)
{
    std::lock_guard<std::recursive_mutex> g(g_log_lock);
    // strnlen stops at the limit, so a longer text is cut; nullptr clears the prefix.
    g_prefix = text != nullptr ? std::string(text, strnlen(text, kPrefixMax)) : std::string();
}

void MPLogReconfigure(const char* universe, const char* logfile, int logopts, uint32_t filemask)
{
    MPLogConfigSet(nullptr, logopts, universe, logfile);
    MPLogFileMaskSet(filemask);
}

// Covers the level and all more severe ones: 2 gives 7, and 7 gives 255.
static uint32_t mask_up_to(int level) { return (2u << level) - 1u; }

// Sets the mask of the log file. Text that is no level leaves the mask as it was and logs a
// warning; the result is 1 either way.
int MPLogSyslogLevelSetting(const char* const* argv)
{
    int level = MPLogLevelParse(argv[0]);
    if (level < 0)
        MPLOG(4, "Invalid syslog level \"%s\", ignored", argv[0]);
    else
        MPLogFileMaskSet(mask_up_to(level));
    return 1;
}

int MPLogStderrLevelSetting(const char* const* argv)
{
    int level = MPLogLevelParse(argv[0]);
    if (level < 0)
        MPLOG(4, "Invalid stderr log level: '%s' ignored.", argv[0]);
    else
        MPLogStderrMaskSet(mask_up_to(level));
    return 1;
}

int MPLogUniverseSetting(const char* const*) { return 1; }
int MPLogFileNameSetting(const char* const*) { return 1; }

int MPLogFileSetting(const char* const* argv)
{
    MPLogFileOpen(argv[0]);
    return 1;
}

int MPLogTraceFileSetting(const char* const* argv)
{
    std::string path;
    if (argv[0] != nullptr)
        path = argv[0];
    else {
        // The lock covers only the read of the program name and is released before the trace
        // module is called.
        std::lock_guard<std::recursive_mutex> g(g_log_lock);
        path = g_program + ".trc";
    }
    MPTraceModuleInit(path.c_str());
    MPTraceOn();
    return 1;
}

int MPLogMsgTraceFileSetting(const char* const* argv)
{
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> g(g_log_lock);
        path = argv[0] != nullptr ? std::string(argv[0]) : g_program + ".msg";
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Reported before the trace lock is taken, since the report needs the log lock. An earlier
        // trace file stays in use.
        MPLOG(4, "Could not open msg tracefile \"%s\", ignored", path.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> m(g_msg_lock);
    if (g_msg_fd >= 0)
        close(g_msg_fd);
    g_msg_fd = fd;
    if (g_msg_buf.empty())
        g_msg_buf.assign(kBodyMax, '\0');
    g_msg_on = true;
    return 1;
}

void mp_msgtrace(const char* fmt, ...)
{
    bool init;
    {
        std::lock_guard<std::recursive_mutex> g(g_log_lock);
        init = g_initialised;
    }
    if (!init) {
        perror("Errors were not properly initialized prior to msgtrace!");
        return;
    }
    // The prefix is built under the log lock, which is released before the trace lock is taken;
    // nesting them here would create a lock order the rest of the code must follow.
    std::string prefix;
    {
        std::lock_guard<std::recursive_mutex> g(g_log_lock);
        prefix = msg_prefix();
    }
    std::lock_guard<std::mutex> m(g_msg_lock);
    if (!g_msg_on)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(g_msg_buf.data(), g_msg_buf.size(), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // Joined into one string and written under the trace lock, so lines from several threads stay
    // whole. Text beyond the buffer was already cut by vsnprintf.
    std::string line = prefix + g_msg_buf.data() + "\n";
    write_all(g_msg_fd, line.data(), line.size());
}

// Writes a size line, then rows of 16 bytes in hex, each led by its offset. 20 bytes give row 0000
// with 16 bytes and row 0010 with 4; size 0 gives the size line alone.
void mp_msgdump(const void* data, size_t size)
{
    std::lock_guard<std::mutex> m(g_msg_lock);
    if (!g_msg_on)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    std::string out;
    char tmp[64];
    snprintf(tmp, sizeof tmp, "msg dump (%d bytes long)\n", int(size));
    out += tmp;
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        snprintf(tmp, sizeof tmp, "%04x: ", unsigned(i));
        out += tmp;
        for (size_t j = 0; j < 16; ++j) {
            snprintf(tmp, sizeof tmp, j < 15 ? "%02x " : "%02x", p[i + j]);
            out += tmp;
        }
        out += '\n';
    }
    // Only a remainder of 1 to 15 bytes gets here, so a size that is a multiple of 16 adds no
    // empty row.
    if (i < size) {
        snprintf(tmp, sizeof tmp, "%04x: ", unsigned(i));
        out += tmp;
        for (; i < size; ++i) {
            snprintf(tmp, sizeof tmp, "%02x ", p[i]);
            out += tmp;
        }
        out += '\n';
    }
    write_all(g_msg_fd, out.data(), out.size());
}
