/*
 * Keeps typed, named values in a text file, one name=type:value per line, and edits them in memory
 * between an open and a close. plat_settings_open reads the file through value_collector, which
 * splits it into parsed values and a record of every collected line. Query, set and delete work on
 * the values alone; plat_settings_close merges them back into the recorded lines, so comments and
 * unparsed lines keep their places, and swaps the new file in by a rename. A file that exists but
 * could not be read is never written over. Names are compared without regard to case throughout.
 */
#include "platform/settings.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Gives -1 for a character that is no hex digit; the callers use that as their syntax check.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts just the names that parse_line can read back: a leading # or ; would make the line a
// comment, blanks at the ends are trimmed there, and = ends the name. plat_settings_set applies
// the same test before it stores a name.
bool valid_name(const std::string& n)
{
    if (n.empty() || n.size() > 255 || n[0] == '#' || n[0] == ';' || is_blank(n[0]) || is_blank(n.back()))
        return false;
    for (char c : n)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '=')
            return false;
    return true;
}

// A DWORD: optional '-', decimal or 0x hex, within -2^31 .. 2^32-1, blanks around.
bool parse_dword(const char* p, const char* end, uint32_t& out, bool* above_int32 = nullptr)
{
    while (p < end && is_blank(*p))
        ++p;
    while (end > p && is_blank(end[-1]))
        --end;
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    if (p == end)
        return false;
    uint64_t v = 0;
    // At least one digit must follow the prefix. A bare "0x" goes to the decimal loop, which
    // refuses the x.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (; p < end; ++p) {
            int d = hex_digit(*p);
            if (d < 0)
                return false;
            v = v * 16 + uint64_t(d);
            // Checked after each digit, so v stays below 2^32 before the next multiplication and
            // the 64-bit value cannot wrap, however many digits follow.
            if (v > 0xFFFFFFFFull)
                return false;
        }
    } else {
        for (; p < end; ++p) {
            if (*p < '0' || *p > '9')
                return false;
            v = v * 10 + uint64_t(*p - '0');
            if (v > 0xFFFFFFFFull)
                return false;
        }
    }
    if (neg) {
        if (v > 0x80000000ull)
            return false;
        // Negative numbers are stored as two's complement: -1 becomes 0xFFFFFFFF and -2147483648
        // becomes 0x80000000.
        out = uint32_t(0u - uint32_t(v));
    } else {
        out = uint32_t(v);
        // Tells a value written as 4294967295 from one written as -1, which have the same 32 bits.
        if (above_int32)
            *above_int32 = v > 0x7FFFFFFFull;
    }
    return true;
}

// Blanks may stand between bytes but not inside one: "0a ff" and "0aff" both give two bytes, "0 a"
// is refused. An empty body is a valid value of no bytes. On failure out may hold the bytes read
// so far.
bool parse_binary(const char* p, const char* end, std::vector<uint8_t>& out)
{
    while (p < end) {
        if (is_blank(*p)) {
            ++p;
            continue;
        }
        if (end - p < 2)
            return false;
        int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi * 16 + lo));
        p += 2;
    }
    return true;
}

// Undoes the escapes that format_value writes: a doubled backslash, and \x with two hex digits.
// Any other use of a backslash fails. Blanks after the colon belong to the text.
bool parse_sz(const char* p, const char* end, std::vector<uint8_t>& out)
{
    while (p < end) {
        char c = *p++;
        if (c != '\\') {
            if (c == '\0')
                return false;
            out.push_back(uint8_t(c));
            continue;
        }
        if (p < end && *p == '\\') {
            out.push_back('\\');
            ++p;
        } else if (end - p >= 3 && p[0] == 'x' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
            uint8_t b = uint8_t(hex_digit(p[1]) * 16 + hex_digit(p[2]));
            // Zero bytes are refused, raw or escaped, because the zero added at the end is the
            // only one a stored string may have.
            if (b == 0)
                return false;
            out.push_back(b);
            p += 3;
        } else {
            return false;
        }
    }
    out.push_back(0);
    return true;
}

// Splits at the first = and then at the first colon after it, so later ones belong to the value.
// Blanks are allowed around the name and before the type, not between type and colon. Returns
// false for comments and blank lines as well as for errors; classify_unparsed tells them apart.
bool parse_line(const char* p, const char* end, plat_setting_value& v)
{
    while (p < end && is_blank(*p))
        ++p;
    if (p == end || *p == '#' || *p == ';')
        return false;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(end - p)));
    if (!eq)
        return false;
    const char* name_end = eq;
    while (name_end > p && is_blank(name_end[-1]))
        --name_end;
    v.name.assign(p, name_end);
    if (!valid_name(v.name))
        return false;
    const char* t = eq + 1;
    while (t < end && is_blank(*t))
        ++t;
    const char* colon = static_cast<const char*>(std::memchr(t, ':', size_t(end - t)));
    if (!colon)
        return false;
    std::string type(t, colon);
    const char* body = colon + 1;
    v.data.clear();
    if (strcasecmp(type.c_str(), "dword") == 0) {
        uint32_t x;
        if (!parse_dword(body, end, x, &v.above_int32))
            return false;
        v.type = PLAT_REG_DWORD;
        // The bytes are stored lowest first, whatever the machine's order: 258 becomes 02 01 00
        // 00. format_value and plat_settings_set_dword use the same order.
        v.data = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
        return true;
    }
    if (strcasecmp(type.c_str(), "binary") == 0) {
        v.type = PLAT_REG_BINARY;
        return parse_binary(body, end, v.data);
    }
    if (strcasecmp(type.c_str(), "sz") == 0) {
        v.type = PLAT_REG_SZ;
        return parse_sz(body, end, v.data);
    }
    return false;
}

plat_setting_value* find(std::vector<plat_setting_value>& values, const char* name)
{
    for (auto& v : values)
        if (strcasecmp(v.name.c_str(), name) == 0)
            return &v;
    return nullptr;
}

const plat_setting_value* find(const std::vector<plat_setting_value>& values, const char* name)
{
    for (const auto& v : values)
        if (strcasecmp(v.name.c_str(), name) == 0)
            return &v;
    return nullptr;
}

#if MD_FAULTS
// In a build with MD_FAULTS these can be set by plat_settings_fail to force an error. Otherwise
// they are constant zeros and the forced branches can never run.
int fail_read_errno = 0;
int fail_write_errno = 0;
#else
constexpr int fail_read_errno = 0;
constexpr int fail_write_errno = 0;
#endif

// errno after a failed call; a write that stored nothing sets none.
int errno_or_io() { return errno != 0 ? errno : EIO; }

// Marks a line that did not parse: a value's name with a bad value, junk, or neither (a comment
// or a blank line).
void classify_unparsed(const char* p, const char* e, plat_settings_line& line)
{
    while (p < e && is_blank(*p))
        ++p;
    if (p == e)
        return;
    if (*p == '#' || *p == ';') {
        // A comment counts as junk if it has control characters other than a tab, or bytes above
        // 0x7e.
        for (const char* c = p; c < e; ++c)
            if ((static_cast<unsigned char>(*c) < 0x20 && *c != '\t') || static_cast<unsigned char>(*c) > 0x7e) {
                line.junk = true;
                break;
            }
        return;
    }
    const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(e - p)));
    if (eq) {
        const char* name_end = eq;
        while (name_end > p && is_blank(name_end[-1]))
            --name_end;
        std::string name(p, name_end);
        // A usable name means a setting was intended and only its value is bad, so the name is
        // kept in bad_name. A line like "=5" has no name and falls through to junk.
        if (valid_name(name)) {
            line.bad_name = std::move(name);
            return;
        }
    }
    line.junk = true;
}

// Collects parsed lines; a later line with the same name replaces an earlier one in its place.
struct value_collector {
    std::vector<plat_setting_value> values;
    std::unordered_map<std::string, size_t> index;  // lower-case name -> position in values
    std::vector<plat_settings_line> lines;
    std::vector<std::string> texts;     // each value's line as read, by position in values
    std::vector<std::string> replaced;  // lines a later line of the same name replaced

    void line(const char* p, const char* e)
    {
        const char* raw_end = e;
        if (e > p && e[-1] == '\r')
            --e;
        plat_setting_value v;
        if (!parse_line(p, e, v)) {
            // The text is kept up to raw_end, with its carriage return, so that rewriting the file
            // gives the line back byte for byte.
            plat_settings_line kept{std::string(p, raw_end), false};
            classify_unparsed(p, e, kept);
            lines.push_back(std::move(kept));
            return;
        }
        std::string lower = v.name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        // Each occurrence of a name gets its own line record, duplicates too;
        // plat_settings_format_lines later writes the value at the first of them. The name must be
        // copied here, before it is moved into the index.
        lines.push_back({lower, true});
        auto [it, added] = index.emplace(std::move(lower), values.size());
        if (added) {
            values.push_back(std::move(v));
            texts.emplace_back(p, e);
        } else {
            // For the lines A=dword:1 and then a=dword:2, the first text goes to replaced, and
            // position 0 now holds the name a with the value 2. Positions never shift, so index
            // and texts stay in step with values.
            replaced.push_back(std::move(texts[it->second]));
            texts[it->second].assign(p, e);
            values[it->second] = std::move(v);
        }
    }
};

// Reads an existing file line by line into `out`. The errno of the failure, or 0; ENOENT when
// the file is missing.
int read_settings_file(const std::string& path, value_collector& out)
{
    // A missing file still gives ENOENT under a forced error, so that the fault only strikes where
    // there is something to read.
    if (fail_read_errno != 0)
        return ::access(path.c_str(), F_OK) == 0 ? fail_read_errno : ENOENT;
    // Non-blocking, so that a FIFO put in the file's place cannot hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st{};
    // Only regular files are read. The mode is zero if fstat itself failed, and then its errno is
    // reported.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : st.st_mode != 0 ? EINVAL : errno_or_io();
        ::close(fd);
        return err;
    }
    std::string line;
    bool skipping = false;  // inside a line longer than PLAT_SETTINGS_MAX_LINE
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved before close, which may change it.
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0)
            break;
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* piece_end = nl ? nl : end;
            if (!skipping) {
                // With nothing carried over from the last buffer, the line is parsed in place
                // without a copy.
                if (line.empty() && nl) {
                    out.line(p, piece_end);  // a whole line inside the buffer
                } else if (line.size() + size_t(piece_end - p) > PLAT_SETTINGS_MAX_LINE) {
                    // The part gathered so far is dropped, and skipping lasts until the next
                    // newline, so that the tail of the long line is not parsed as a line of its
                    // own.
                    line.clear();
                    skipping = true;
                } else {
                    // A line that runs over the end of the buffer is gathered here and handed on
                    // once its newline turns up in a later read.
                    line.append(p, piece_end);
                    if (nl) {
                        out.line(line.data(), line.data() + line.size());
                        line.clear();
                    }
                }
            }
            if (nl)
                skipping = false;
            p = nl ? nl + 1 : end;
        }
    }
    ::close(fd);
    // The last line may end without a newline.
    if (!skipping && !line.empty())
        out.line(line.data(), line.data() + line.size());
    return 0;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so that the result can always be
// opened as a folder.
std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

// Parses text already in memory by the same rules as a file, but returns the values alone:
// comments, bad lines and replaced duplicates are dropped with the collector.
std::vector<plat_setting_value> plat_settings_parse(const char* text, size_t size)
{
    value_collector c;
    const char* p = text;
    const char* end = text + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        c.line(p, nl ? nl : end);
        p = nl ? nl + 1 : end;
    }
    return std::move(c.values);
}

namespace {

void format_value(std::string& out, const plat_setting_value& v)
{
    static const char hex[] = "0123456789abcdef";
    out += v.name;
    out += '=';
    if (v.type == PLAT_REG_DWORD && v.data.size() == 4) {
        uint32_t x = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                     uint32_t(v.data[3]) << 24;
        // Written as a signed number, so 0xFFFFFFFF becomes dword:-1, which parse_dword turns back
        // into the same four bytes.
        out += "dword:" + std::to_string(int32_t(x));
    } else if (v.type == PLAT_REG_SZ) {
        out += "sz:";
        for (uint8_t c : v.data) {
            // The stored terminator is not written; parse_sz adds it again.
            if (c == 0)
                break;
            if (c == '\\') {
                out += "\\\\";
            } else if (c < 0x20 || c > 0x7e) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    } else {
        out += "binary:";
        for (size_t i = 0; i < v.data.size(); ++i) {
            if (i)
                out += ' ';
            out += hex[v.data[i] >> 4];
            out += hex[v.data[i] & 15];
        }
    }
    out += '\n';
}

} // namespace

std::string plat_settings_format(const std::vector<plat_setting_value>& values)
{
    std::string out = "# murkdepth settings\n";
    for (const auto& v : values)
        format_value(out, v);
    return out;
}

std::string plat_settings_format_lines(const std::vector<plat_settings_line>& lines,
                                       const std::vector<plat_setting_value>& values)
{
    // A file that is new or was empty has no lines to keep, so it gets the standard first line.
    if (lines.empty())
        return plat_settings_format(values);
    std::vector<bool> written(values.size(), false);
    std::string out;
    for (const auto& l : lines) {
        if (!l.is_value) {
            out += l.text;
            out += '\n';
            continue;
        }
        // A value is written at its first place; a deleted one and later duplicates are dropped.
        for (size_t i = 0; i < values.size(); ++i) {
            // The record holds the name in lower case while the value keeps its own spelling,
            // hence the comparison without case. With A=dword:1, a comment and a=dword:2 as lines,
            // the output is a=dword:2 and then the comment.
            if (!written[i] && strcasecmp(values[i].name.c_str(), l.text.c_str()) == 0) {
                format_value(out, values[i]);
                written[i] = true;
                break;
            }
        }
    }
    // What is left are values with no line in the old file; they go at the end in the order they
    // were added.
    for (size_t i = 0; i < values.size(); ++i)
        if (!written[i])
            format_value(out, values[i]);
    return out;
}

// Resets the key, then loads the file. With create set, a missing file gives an empty key and
// true, and an unreadable one also gives true but with read_error set, so callers have to look at
// that field. Without create, both give false.
bool plat_settings_open(plat_settings_key& key, const std::string& path, bool create)
{
    key.path = path;
    key.values.clear();
    key.lines.clear();
    key.replaced.clear();
    key.changed = false;
    key.read_error = 0;
    key.write_error = 0;
    key.folder_error = 0;
    // Cleared so that the test below does not see an errno left over from an earlier call.
    errno = 0;
    if (create && !plat_make_dirs(folder_of(path))) {
        // A file in the folder's place: mkdir said it exists.
        key.folder_error = errno != 0 && errno != EEXIST ? errno : ENOTDIR;
        return false;
    }
    value_collector c;
    int err = read_settings_file(path, c);
    if (err == 0) {
        key.values = std::move(c.values);
        key.lines = std::move(c.lines);
        key.replaced = std::move(c.replaced);
        return true;
    }
    if (err != ENOENT)
        key.read_error = err;  // what the file holds must survive this run: never written
    return create;
}

// The type must match exactly; nothing is converted. A missing name, another type or too small a
// buffer gives false, with out and size untouched. For a string the size includes the final zero.
bool plat_settings_query(const plat_settings_key& key, const char* name, uint32_t type, void* out,
                         size_t capacity, size_t* size)
{
    const plat_setting_value* v = find(key.values, name);
    if (!v || v->type != type || v->data.size() > capacity)
        return false;
    if (!v->data.empty())
        std::memcpy(out, v->data.data(), v->data.size());
    if (size)
        *size = v->data.size();
    return true;
}

void plat_settings_set(plat_settings_key& key, const char* name, uint32_t type, const void* data, size_t size)
{
    if (!valid_name(name))
        return;  // a name the file cannot hold
    plat_setting_value v;
    v.name = name;
    v.type = type;
    const uint8_t* b = static_cast<const uint8_t*>(data);
    if (type == PLAT_REG_SZ) {
        // The text ends at the first zero byte or at size, whichever comes first, and gets exactly
        // one terminator, so callers may pass it with or without one.
        size_t n = 0;
        while (n < size && b[n] != 0)
            ++n;
        v.data.assign(b, b + n);
        v.data.push_back(0);
    } else {
        v.data.assign(b, b + size);
    }
    key.changed = true;
    // An existing value keeps its place and the spelling of its name; only type and data change.
    if (plat_setting_value* old = find(key.values, name)) {
        old->type = v.type;
        old->data = std::move(v.data);
    } else {
        key.values.push_back(std::move(v));
    }
}

void plat_settings_set_dword(plat_settings_key& key, const char* name, uint32_t value)
{
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    plat_settings_set(key, name, PLAT_REG_DWORD, b, 4);
}

void plat_settings_set_sz(plat_settings_key& key, const char* name, const char* text)
{
    plat_settings_set(key, name, PLAT_REG_SZ, text, std::strlen(text));
}

// The line record stays behind. plat_settings_format_lines writes nothing for it, but if the name
// is set again before the close, the value returns to its old place in the file.
bool plat_settings_delete(plat_settings_key& key, const char* name)
{
    for (auto it = key.values.begin(); it != key.values.end(); ++it) {
        if (strcasecmp(it->name.c_str(), name) == 0) {
            key.values.erase(it);
            key.changed = true;
            return true;
        }
    }
    return false;
}

// Writes the file only if something changed and the file was readable at open; otherwise it
// returns true without writing. Either way the values and lines are cleared, so the key must be
// opened again before further use. write_error and read_error stay set for the caller.
bool plat_settings_close(plat_settings_key& key)
{
    bool ok = true;
    key.write_error = 0;
    if (key.changed && key.read_error == 0) {
        std::string text = plat_settings_format_lines(key.lines, key.values);
        // The temporary file lies in the same folder, as rename cannot cross file systems, and
        // carries the process id so that two processes do not write the same one.
        // plat_settings_stale_temps_remove depends on this form of name.
        std::string tmp = key.path + ".tmp." + std::to_string(::getpid());
        // What is in the temporary file's place (a stale file, a FIFO, a link) is replaced.
        int fd = fail_write_errno != 0 ? -1 : plat_create_fresh(tmp);
        if (fd < 0) {
            key.write_error = fail_write_errno != 0 ? fail_write_errno : errno;
            ok = false;
        } else {
            errno = 0;
            // The data must reach the disk before the rename; otherwise a crash could leave the
            // new name on an incomplete file.
            if (!plat_write_all(fd, text.data(), text.size()) || ::fsync(fd) != 0)
                key.write_error = errno_or_io();
            // The file is closed even after a failed write, but the first error is the one kept.
            if (::close(fd) != 0 && key.write_error == 0)
                key.write_error = errno_or_io();
            // The rename replaces the old file in one step, so a reader finds either the old
            // settings or the new ones, whole.
            if (key.write_error == 0 && ::rename(tmp.c_str(), key.path.c_str()) != 0)
                key.write_error = errno_or_io();
            ok = key.write_error == 0;
            if (!ok)
                ::unlink(tmp.c_str());
        }
    }
    key.values.clear();
    key.lines.clear();
    key.changed = false;
    return ok;
}

namespace {

// A temporary file written to within this long may be between its write and its rename.
constexpr time_t TEMP_QUIET_S = 10;

// Whether process `pid` has the file open; true as well when its open files cannot be looked at
// (another user's process, no /proc): then it may be writing.
bool process_holds(long pid, const struct stat& file)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d)
        return true;
    bool holds = false;
    while (const dirent* e = ::readdir(d)) {
        struct stat st{};
        // Each entry links to an open file; stat follows the link, and equal device and inode
        // numbers mean the same file under whatever name.
        if (e->d_name[0] != '.' && ::stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino) {
            holds = true;
            break;
        }
    }
    ::closedir(d);
    return holds;
}

} // namespace

// Removes temporary files that plat_settings_close left next to path when its process died, and
// returns how many. Files with this process's own id are removed without further checks, so it
// must not run while another thread is closing the same settings: the rename there would find its
// file gone.
int plat_settings_stale_temps_remove(const std::string& path)
{
    const std::string folder = folder_of(path);
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char* digits = name + prefix.size();
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(digits, &end, 10);
        // The rest of the name must be a whole positive number that fits a pid, so "x.tmp.12"
        // qualifies for the path "x", but "x.tmp.12a" and "x.tmp." do not.
        if (!*digits || *end || errno != 0 || pid <= 0 || pid > 0x7FFFFFFF)
            continue;
        const std::string full = folder + "/" + name;
        struct stat st{};
        // lstat looks at a link itself, not at its target, and unlink below likewise removes only
        // the link.
        if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        // A live process other than this one may be writing it right now: only while it holds the
        // file open (or did a moment ago). A pid that now belongs to another program does not keep it.
        if (pid != long(::getpid()) && !(::kill(pid_t(pid), 0) != 0 && errno == ESRCH) &&
            (std::time(nullptr) - st.st_mtime < TEMP_QUIET_S || process_holds(pid, st)))
            continue;
        if (::unlink(full.c_str()) == 0)
            ++removed;
    }
    ::closedir(d);
    return removed;
}

#if MD_FAULTS
// Forces reads and writes to fail with the given errno values until called again; 0 switches a
// fault off.
void plat_settings_fail(int read_errno, int write_errno)
{
    fail_read_errno = read_errno;
    fail_write_errno = write_errno;
}
#endif
