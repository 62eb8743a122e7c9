// Typed key/value settings file standing in for a registry key. One value per line:
//   Name=dword:22050          32-bit value, written signed decimal (hex 0x... also read)
//   Name=binary:00 cb cd 00   bytes as hex pairs
//   Name=sz:murk-depth        text; '\\' escapes "\\\\" and "\xHH"; stored with its NUL
// Lines starting with '#' or ';', blank lines and lines that do not parse are ignored. Names
// match case-insensitively. A file of any size is read line by line; a line longer than
// PLAT_SETTINGS_MAX_LINE is skipped. The file is rewritten whole through a temporary file and a
// rename, keeping its other lines (comments, blank and unparsable lines) and its order: each value
// is written where it stood, new values at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Value types, numbered as the registry numbers them.
enum : uint32_t { PLAT_REG_SZ = 1, PLAT_REG_BINARY = 3, PLAT_REG_DWORD = 4 };

struct plat_setting_value {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;  // a DWORD is 4 little-endian bytes; SZ includes its NUL
    // A DWORD read above 2^31 - 1 (no signed value: a signed setting takes it as out of range).
    bool above_int32 = false;
};

// The longest line read (no value the game stores comes near it); a longer one is skipped.
constexpr size_t PLAT_SETTINGS_MAX_LINE = 1u << 20;

// Parses file text; a later line with the same name replaces an earlier one.
std::vector<plat_setting_value> plat_settings_parse(const char* text, size_t size);
// Formats values back into file text.
std::string plat_settings_format(const std::vector<plat_setting_value>& values);

// A line of a settings file as read: a value's place (its lower-case name) or text kept as it is.
// Of the lines kept as they are, `bad_name` marks one that names a value (a name and "=") whose
// value does not parse (the name as written), and `junk` one that is no setting, comment or blank
// line at all (a comment with control characters or bytes beyond ASCII counts as junk).
struct plat_settings_line {
    std::string text;
    bool is_value;
    std::string bad_name = {};
    bool junk = false;
};

// Formats values into the lines of a file as read (plat_settings_format when there are none).
std::string plat_settings_format_lines(const std::vector<plat_settings_line>& lines,
                                       const std::vector<plat_setting_value>& values);

// An open settings file (a registry key).
struct plat_settings_key {
    std::string path;
    std::vector<plat_setting_value> values;
    std::vector<plat_settings_line> lines; // the file's lines as read
    // The lines (as read) of values that a later line of the same name replaced.
    std::vector<std::string> replaced;
    bool changed = false;
    // errno of a file that exists but could not be read (a folder: EISDIR, another kind of
    // file: EINVAL); 0 when it was read or is missing. Such a key is never written back.
    int read_error = 0;
    // errno of the last failed write by plat_settings_close; 0 after a good one.
    int write_error = 0;
    // errno of a folder plat_settings_open could not create; 0 otherwise.
    int folder_error = 0;
};

// Opens the file at `path`. With `create` the folder is created when needed and a missing file
// opens empty; without it a missing file fails. A file that exists but cannot be read sets
// `read_error` and fails the open, or with `create` opens empty and is then left as it is. False
// when it cannot be opened.
bool plat_settings_open(plat_settings_key& key, const std::string& path, bool create);

// Copies a value of exactly this type into `out` when it fits in `capacity` bytes; `*size` gets
// its length. False when it is missing, of another type or larger than `capacity`.
bool plat_settings_query(const plat_settings_key& key, const char* name, uint32_t type, void* out,
                         size_t capacity, size_t* size);

// Sets a value (replacing one of the same name). SZ data is taken up to its first NUL. A name
// with '=' or control characters, empty or over 255 characters is not stored.
void plat_settings_set(plat_settings_key& key, const char* name, uint32_t type, const void* data,
                       size_t size);
void plat_settings_set_dword(plat_settings_key& key, const char* name, uint32_t value);
void plat_settings_set_sz(plat_settings_key& key, const char* name, const char* text);

// Removes a value; false when there was none.
bool plat_settings_delete(plat_settings_key& key, const char* name);

// Writes the file when something changed (temporary file, then rename); a key with `read_error`
// writes nothing. False when the write failed (`write_error` says why); the key is closed either
// way.
bool plat_settings_close(plat_settings_key& key);

// Removes the temporary files ("<file>.tmp.<pid>") that writes of processes killed before their
// rename left beside the file at `path`; a file of a process still running (other than this one)
// is left alone while that process holds it open or wrote it within the last seconds (a process
// that now has a dead writer's pid does not keep it). The number removed.
int plat_settings_stale_temps_remove(const std::string& path);

#if MD_FAULTS
// Test hook: from now on reading a settings file fails with `read_errno` and writing one with
// `write_errno` (0: no failure).
void plat_settings_fail(int read_errno, int write_errno);
#endif
