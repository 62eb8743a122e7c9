#include "shell/settings.h"

#include "net/kit/mplog.h"
#include "platform/files.h"
#include "platform/net_timeouts.h"
#include "platform/audio.h"
#include "platform/settings.h"
#include "system/cmdline.h"
#include "shell/bindings.h"
#include "shell/cd.h"
#include "shell/dlls.h"
#include "shell/input_devices.h"
#include "shell/sound.h"
#include "shell/video.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

// Each global's initialiser is its default (settings_value).
int32_t WindowX = 0, WindowY = 0, WindowW = 640, WindowH = 480;
bool Maximized = false;
bool full_screen = false;
bool LoRes = true;
bool EnableCDMusic = true;
bool EnableFx = true;
int32_t PrimaryFreq = 22050;
int32_t PrimaryBuffers = 8;
bool menu_backdrop = false;
bool iForceFeedback = false;
bool EnableForceFeedback = false;
bool iAutoCamera = false;
uint8_t EnableLightMode = 0;
uint8_t iBc3dShips = 0;
uint8_t ChatKey = 0x14;
key_binding axis_bindings[6] = {{0x00, 0xCB, 0xCD, 0x00}, {0x00, 0xC8, 0xD0, 0x00}, {0x01, 0x2A, 0x00, 0x00},
                                {0x01, 0x38, 0x00, 0x00}, {0x01, 0x38, 0x00, 0x00}, {0x00, 0x1E, 0x2C, 0x00}};
key_binding button_bindings[6] = {{0x00, 0x1D, 0x00, 0x00}, {0x00, 0x39, 0x00, 0x00}, {0x00, 0x29, 0x2A, 0x00},
                                  {0x00, 0x29, 0x00, 0x2A}, {0x00, 0x10, 0x00, 0x00}, {0x00, 0x11, 0x00, 0x00}};
key_binding misc_bindings[8] = {{0x00, 0x20, 0x00, 0x00}, {0x00, 0x26, 0x00, 0x00}, {0x00, 0x13, 0x00, 0x00},
                                {0x00, 0x16, 0x00, 0x00}, {0x00, 0x1F, 0x00, 0x00}, {0x00, 0x2E, 0x00, 0x00},
                                {0x00, 0x12, 0x00, 0x00}, {0x00, 0x23, 0x00, 0x00}};
char HighScoreName[10][16] = {"player1", "player2", "player3", "player4", "player5",
                              "player6", "player7", "player8", "player9", "player10"};
int32_t HighScorePoint[10] = {10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000};
uint8_t Tracks[14] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0};
uint8_t TrackNums = 8;
bool UseVideoHardware = true;
int32_t WindowScale = WINDOW_SCALE_FIT;
int32_t ScaleFilter = SCALE_FILTER_SHARP_LINEAR;
bool iFxMessage = false;
char TickerSiteGame[64] = "www.murkdepth.example";
char TickerSiteMakers[64] = "www.velmora.example / www.corvane.example";

namespace {

using kind = settings_kind;
using setting = settings_value;

// The window's place and outer size as stored: X's coordinates, a size a display can hold (the
// window is kept on a display when it is placed).
constexpr int32_t WINDOW_COORD_MIN = -32768, WINDOW_COORD_MAX = 32767;
constexpr int32_t WINDOW_SIDE_MIN = 64, WINDOW_SIDE_MAX = 16384;

// Every stored value of the game's own; the first SETTINGS_READ_COUNT are read at start-up, in
// this order.
const setting settings_table[] = {
    {"WindowX", kind::dword_int, 4, &WindowX, 0, true, WINDOW_COORD_MIN, WINDOW_COORD_MAX},
    {"WindowY", kind::dword_int, 4, &WindowY, 0, true, WINDOW_COORD_MIN, WINDOW_COORD_MAX},
    {"WindowW", kind::dword_int, 4, &WindowW, 0, true, WINDOW_SIDE_MIN, WINDOW_SIDE_MAX},
    {"WindowH", kind::dword_int, 4, &WindowH, 0, true, WINDOW_SIDE_MIN, WINDOW_SIDE_MAX},
    {"Maximized", kind::dword_flag, 4, &Maximized, 0, true},
    {"FullScreen", kind::dword_flag, 4, &full_screen, 1, true},
    {"LoRes", kind::dword_flag, 4, &LoRes, 1, true},
    {"EnableCDMusic", kind::dword_flag, 4, &EnableCDMusic, 1, true},
    {"EnableFx", kind::dword_flag, 4, &EnableFx, 1, true},
    {"PrimaryFreq", kind::dword_int, 4, &PrimaryFreq, 1, true, int32_t(PA_OUTPUT_RATE_MIN),
     int32_t(PA_OUTPUT_RATE_MAX)},
    {"PrimaryBuffers", kind::dword_int, 4, &PrimaryBuffers, 1, true, 1, SOUND_CHANNEL_STORAGE},
    {"iFxMessage", kind::dword_flag, 4, &iFxMessage, 2, true},
    {"iMenuBack", kind::dword_flag, 4, &menu_backdrop, 1, true},
    {"iForceFeedback", kind::dword_flag, 4, &iForceFeedback, 1, true},
    {"EnableForceFeedback", kind::dword_flag, 4, &EnableForceFeedback, 1, true},
    {"iAutoCamera", kind::dword_flag, 4, &iAutoCamera, 1, true},
    {"EnableLightMode", kind::byte, 1, &EnableLightMode, 1, true, 0, 1},
    {"iBc3dShips", kind::byte, 1, &iBc3dShips, 1, true, 0, 1},
    {"ShipColor", kind::byte, 1, &ShipColor, 3, true, 0, 15},
    {"MyShipType", kind::byte, 1, &MyShipType, 3, true, 0, 1},
    {"ChatKey", kind::byte, 1, &ChatKey, 1, true},
    {"MyServerName", kind::text, 16, MyServerName, 3, true},
    {"ShipName", kind::text, 16, ShipName, 3, true},
    {"axiskeys", kind::blob, 24, axis_bindings, 1, true},
    {"buttkeys", kind::blob, 24, button_bindings, 1, true},
    {"misckeys", kind::blob, 32, misc_bindings, 1, true},
    {"HighScoreName", kind::blob, 160, HighScoreName, 1, true},
    {"HighScorePoint", kind::int32_list, 40, HighScorePoint, 1, true},
    {"Tracks", kind::blob, 14, Tracks, 1, true},
    {"TrackNums", kind::byte, 1, &TrackNums, 1, true, 0, CD_ORDER_MAX},
    // Two values beyond the thirty of the game's table: the web sites the welcome ticker names.
    // The ticker's sentences are fixed; the sites they name are left open, so they are stored
    // here with their defaults (written back when missing, like every value) rather than built in.
    {"TickerSiteGame", kind::text, 64, TickerSiteGame, -1, true},
    {"TickerSiteMakers", kind::text, 64, TickerSiteMakers, -1, true},
    // Written only: every run starts with the video hardware on and the 3-D board it finds.
    {"UseVideoHardware", kind::dword_flag, 4, &UseVideoHardware, 1, false},
    {"Enable3DFx", kind::byte_flag, 1, &glide_active, 1, false},
};
static_assert(sizeof settings_table / sizeof settings_table[0] == SETTINGS_READ_COUNT + 2);

// Values beyond the game's own table, read after the others (written back when missing, so that
// the file shows them): how the picture is scaled to the window and the screen (the window scale
// is saved with the placement), and the menu options the game itself never kept (stereo swap,
// voices, force power, the mouse's sensitivity and inversion), so that every option a player
// changes is there at the next start.
const setting extra_table[] = {
    {"WindowScale", kind::dword_int, 4, &WindowScale, 0, true, 0, WINDOW_SCALE_FIT},
    {"ScaleFilter", kind::dword_int, 4, &ScaleFilter, -1, true, SCALE_FILTER_SHARP, SCALE_FILTER_SHARP_LINEAR},
    {"SwapStereo", kind::dword_mask, 4, &stereo_swap, 1, true},
    {"Voices", kind::dword_flag, 4, &voices_enabled, 1, true},
    {"ForcePower", kind::dword_int, 4, &force_feedback_power, 1, true, 0, 10000},
    // The scale the mouse's movement is multiplied by; negative: inverted. The sensitivity
    // slider's ends are 0.5 and 8.
    {"MouseScaleX", kind::milli_float, 4, &mouse_scale_x, 1, true, -8000, 8000},
    {"MouseScaleY", kind::milli_float, 4, &mouse_scale_y, 1, true, -8000, 8000},
};
static_assert(sizeof extra_table / sizeof extra_table[0] == SETTINGS_EXTRA_COUNT);

// The values settings_add gave.
std::vector<setting>& added()
{
    static std::vector<setting> rows;
    return rows;
}

// Every kept value, in reading order.
template <class F> void each_value(F f)
{
    for (const setting& s : settings_table)
        f(s);
    for (const setting& s : extra_table)
        f(s);
    for (const setting& s : added())
        f(s);
}

const settings_window_hooks* window_hooks = nullptr;
// This run's file exists but could not be read: the run keeps the defaults and never writes it.
bool file_unreadable = false;
// A failed write was reported on stderr this run (once, not at every save).
bool write_failure_reported = false;
// errno of the settings folder the last load could not create (0 none).
int folder_error = 0;

const setting* find_any_case(const char* name)
{
    const setting* found = nullptr;
    each_value([&](const setting& s) {
        if (!found && strcasecmp(s.name, name) == 0)
            found = &s;
    });
    return found;
}

const setting& find(const char* name)
{
    if (const setting* s = find_any_case(name))
        return *s;
    std::abort();  // a name missing from the table is a programming error
}

uint32_t type_of(kind k)
{
    switch (k) {
    case kind::dword_flag:
    case kind::dword_int:
    case kind::dword_mask:
    case kind::milli_float:
        return PLAT_REG_DWORD;
    case kind::text:
        return PLAT_REG_SZ;
    default:
        return PLAT_REG_BINARY;
    }
}

uint32_t load_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

std::atomic<float>& as_float(const setting& s) { return *static_cast<std::atomic<float>*>(s.var); }

// The global's current contents as stored bytes.
std::vector<uint8_t> encode(const setting& s)
{
    std::vector<uint8_t> out(s.size);
    switch (s.kind) {
    case kind::dword_flag:
        store_le32(out.data(), *static_cast<bool*>(s.var) ? 1 : 0);
        break;
    case kind::dword_int:
        store_le32(out.data(), uint32_t(*static_cast<int32_t*>(s.var)));
        break;
    case kind::dword_mask:
        store_le32(out.data(), *static_cast<uint32_t*>(s.var) != 0 ? 1 : 0);
        break;
    case kind::milli_float: {
        const double v = double(as_float(s).load()) * 1000.0;
        // Beyond a dword (or not a number): the nearest end (0), which the range then refuses.
        const int32_t m = !(v == v) ? 0 : v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN
                                                                                               : int32_t(std::lround(v));
        store_le32(out.data(), uint32_t(m));
        break;
    }
    case kind::byte:
        out[0] = *static_cast<uint8_t*>(s.var);
        break;
    case kind::byte_flag:
        out[0] = *static_cast<bool*>(s.var) ? 1 : 0;
        break;
    case kind::blob:
        std::memcpy(out.data(), s.var, s.size);
        break;
    case kind::int32_list:
        for (uint32_t i = 0; i < s.size / 4; ++i)
            store_le32(out.data() + 4 * i, uint32_t(static_cast<int32_t*>(s.var)[i]));
        break;
    case kind::text: {
        const char* t = static_cast<const char*>(s.var);
        out.assign(t, t + strnlen(t, s.size - 1));
        out.push_back(0);
        break;
    }
    }
    return out;
}

// Takes stored bytes into the global when they have its size (a text: NUL-terminated within it).
bool decode(const setting& s, const uint8_t* buf, size_t got)
{
    if (s.kind == kind::text) {
        if (got == 0 || got > s.size || buf[got - 1] != 0)
            return false;
        std::memset(s.var, 0, s.size);
        std::memcpy(s.var, buf, got);
        return true;
    }
    if (got != s.size)
        return false;
    switch (s.kind) {
    case kind::dword_flag:
        *static_cast<bool*>(s.var) = load_le32(buf) != 0;
        break;
    case kind::dword_int:
        *static_cast<int32_t*>(s.var) = int32_t(load_le32(buf));
        break;
    case kind::dword_mask:
        *static_cast<uint32_t*>(s.var) = load_le32(buf) != 0 ? ~uint32_t(0) : 0;
        break;
    case kind::milli_float:
        as_float(s).store(float(int32_t(load_le32(buf))) / 1000.0f);
        break;
    case kind::byte:
        *static_cast<uint8_t*>(s.var) = buf[0];
        break;
    case kind::byte_flag:
        *static_cast<bool*>(s.var) = buf[0] != 0;
        break;
    case kind::blob:
        std::memcpy(s.var, buf, s.size);
        break;
    case kind::int32_list:
        for (uint32_t i = 0; i < s.size / 4; ++i)
            static_cast<int32_t*>(s.var)[i] = int32_t(load_le32(buf + 4 * i));
        break;
    case kind::text:
        break;
    }
    return true;
}

// The values of the file being read by settings_load (null otherwise).
const plat_settings_key* reading = nullptr;

// The stored line of a signed value written above 2^31 - 1 (which reads back as a negative number
// and must not be kept as one); empty when the value is none such.
std::string above_int32_line(const setting& s)
{
    if (!reading || (s.kind != kind::dword_int && s.kind != kind::milli_float))
        return {};
    for (const plat_setting_value& v : reading->values)
        if (strcasecmp(v.name.c_str(), s.name) == 0 && v.above_int32 && v.data.size() == 4)
            return v.name + "=dword:" + std::to_string(load_le32(v.data.data()));
    return {};
}

bool above_int32(const setting& s) { return !above_int32_line(s).empty(); }

// Whether the global's value is inside the value's range (a value without one always is).
bool in_range(const setting& s)
{    // A signed value written above 2^31 - 1 has no value of its type: out of any range.
    if (above_int32(s))
        return false;
    if (s.lo > s.hi)
        return true;
    const std::vector<uint8_t> bytes = encode(s);
    const int32_t v = s.kind == kind::byte ? int32_t(bytes[0]) : int32_t(load_le32(bytes.data()));
    return v >= s.lo && v <= s.hi;
}

void write(plat_settings_key& key, const setting& s)
{
    std::vector<uint8_t> bytes = encode(s);
    plat_settings_set(key, s.name, type_of(s.kind), bytes.data(), bytes.size());
}

// Takes a stored value into its global when it has the global's type and size.
constexpr uint32_t LARGEST_VALUE = 4096;  // room for a list of addresses (the game's largest: 160)

bool read(const plat_settings_key& key, const setting& s)
{
    std::vector<uint8_t> buf(s.size);
    size_t got = 0;
    if (!plat_settings_query(key, s.name, type_of(s.kind), buf.data(), s.size, &got))
        return false;
    return decode(s, buf.data(), got);
}

// Each value's default as stored bytes, by its global.
std::map<const void*, std::vector<uint8_t>>& defaults()
{
    static std::map<const void*, std::vector<uint8_t>> bytes;
    return bytes;
}

void take_default(const setting& s) { defaults()[s.var] = encode(s); }

void restore_default(const setting& s)
{
    const auto it = defaults().find(s.var);
    if (it != defaults().end())
        decode(s, it->second.data(), it->second.size());
}

// The defaults are the globals' initialisers: taken before main, when nothing has changed them.
const bool defaults_taken = [] {
    for (const setting& s : settings_table)
        take_default(s);
    for (const setting& s : extra_table)
        take_default(s);
    return true;
}();

// In lobby mode the lobby library names the player.
void lobby_player_name()
{
    mp_error_init("CLIENT", nullptr, nullptr, -1, 3);
    if (!lobby_api.MLobbyInit || !lobby_api.MPLoadGameDef || !lobby_api.MLobbyDestroy)
        return;
    uint8_t def[MLOBBY_GAME_DEF_SIZE] = {};
    lobby_api.MLobbyInit();
    int result = lobby_api.MPLoadGameDef(def, MLOBBY_GAME_DEF_SIZE);
    lobby_api.MLobbyDestroy();
    const char* name = reinterpret_cast<const char*>(def + MLOBBY_DEF_PLAYER_NAME);
    if (result != MP_LOBBY_OK || name[0] == 0)
        return;
    size_t n = strnlen(name, sizeof ShipName - 1);
    std::memset(ShipName, 0, sizeof ShipName);
    std::memcpy(ShipName, name, n);
}

bool has_value(const plat_settings_key& key, const char* name)
{
    for (const plat_setting_value& v : key.values)
        if (strcasecmp(v.name.c_str(), name) == 0)
            return true;
    return false;
}

// A line of the file as a message shows it: printable, at most 60 characters.
std::string shown(const std::string& line)
{
    std::string out;
    for (char c : line) {
        if (out.size() >= 60) {
            out += "...";
            break;
        }
        out += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) ? '?' : c;
    }
    size_t from = out.find_first_not_of(" \t");
    return from == std::string::npos ? std::string() : out.substr(from);
}

// A value as its line in the file reads.
std::string value_line(const plat_settings_key& key, const char* name)
{
    for (const plat_setting_value& v : key.values)
        if (strcasecmp(v.name.c_str(), name) == 0) {
            std::string text = plat_settings_format({v});
            text = text.substr(text.find('\n') + 1);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            return text;
        }
    return name;
}

// Added: a damaged file is made whole. Lines that are no settings (stray bytes, a broken line)
// are dropped with one message for all; a line of one of the game's values, or of the network's
// time-outs, whose value does not parse is named and takes the value's default in its place (or
// is dropped when a later line sets the value); a line of any other name whose value does not
// parse is not a setting of this game and is dropped with the rest. The file is then written
// whole. The messages of the values named here: `named`.
void repair_lines(plat_settings_key& key, std::vector<std::string>& named)
{
    int dropped = 0;
    std::vector<plat_settings_line> kept;
    const net_timeouts_record net_defaults;
    for (plat_settings_line& l : key.lines) {
        if (l.junk) {
            ++dropped;
            continue;
        }
        if (l.bad_name.empty()) {
            kept.push_back(std::move(l));
            continue;
        }
        const setting* own = find_any_case(l.bad_name.c_str());
        const net_timeout_row* net = own ? nullptr : net_timeout_find(l.bad_name.c_str());
        if (!own && !net) {
            ++dropped;
            continue;
        }
        const char* name = own ? own->name : net->name;
        if (has_value(key, name)) {
            named.push_back(shown(l.text) + " is not a valid value; dropped, as a later line sets " + name);
            continue;
        }
        // The line becomes the value's place; the default is written there.
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        if (net)
            plat_settings_set_dword(key, net->name, uint32_t(net_defaults.*net->field));
        else
            write(key, *own);
        named.push_back(shown(l.text) + " is not a valid value; the default " + value_line(key, name) +
                        " is written in its place");
        kept.push_back({lower, true});
    }
    if (dropped > 0 || kept.size() != key.lines.size())
        key.changed = true;
    key.lines = std::move(kept);
    if (dropped > 0)
        std::fprintf(stderr, "murkdepth: %s: %d line%s that %s no settings dropped\n", key.path.c_str(), dropped,
                     dropped == 1 ? "" : "s", dropped == 1 ? "is" : "are");
}

void close_and_report(plat_settings_key& key)
{
    if (plat_settings_close(key) || write_failure_reported)
        return;
    write_failure_reported = true;
    std::fprintf(stderr, "murkdepth: the settings could not be written to %s: %s\n", key.path.c_str(),
                 std::strerror(key.write_error));
}

} // namespace

void settings_window_defaults(int32_t left, int32_t top, int32_t window_w, int32_t window_h, int32_t client_w,
                              int32_t client_h)
{
    WindowX = left;
    WindowY = top;
    WindowW = int32_t(uint32_t(window_w) - uint32_t(client_w) + 640u);
    WindowH = int32_t(uint32_t(window_h) - uint32_t(client_h) + 480u);
    for (const char* name : {"WindowX", "WindowY", "WindowW", "WindowH"})
        take_default(find(name));
}

void settings_add(const settings_value* values, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (values[i].size == 0 || values[i].size > LARGEST_VALUE)
            std::abort();  // a value the reader has no room for is a programming error
        if (find_any_case(values[i].name))
            continue;
        added().push_back(values[i]);
        take_default(values[i]);
    }
}

std::vector<settings_value> settings_rows()
{
    std::vector<settings_value> out;
    each_value([&](const setting& s) { out.push_back(s); });
    return out;
}

void settings_set_window_hooks(const settings_window_hooks* hooks)
{
    window_hooks = hooks;
}

int settings_load()
{
    int result = 0;
    file_unreadable = false;
    write_failure_reported = false;
    folder_error = 0;
    // Writes of runs killed before their rename left their temporary files behind.
    plat_settings_stale_temps_remove(settings_path());
    plat_settings_key key;
    if (!plat_settings_open(key, settings_path(), true)) {
        folder_error = key.folder_error;
    } else {
        if (key.read_error != 0) {
            // Unlike a registry key that cannot be read, the file is not replaced by the
            // defaults: it may hold the user's names, scores and bindings.
            file_unreadable = true;
            std::fprintf(stderr,
                         "murkdepth: the settings file %s cannot be read: %s; running with the default "
                         "settings, the file is left as it is\n",
                         key.path.c_str(), std::strerror(key.read_error));
        } else {
            std::vector<std::string> named;
            repair_lines(key, named);
            // A value set twice: the later line is taken, the earlier one named and dropped.
            for (const std::string& line : key.replaced) {
                const std::string name = line.substr(0, line.find('='));
                const size_t from = name.find_first_not_of(" \t"), to = name.find_last_not_of(" \t");
                const std::string bare = from == std::string::npos ? name : name.substr(from, to - from + 1);
                const setting* own = find_any_case(bare.c_str());
                named.push_back(shown(line) + " is dropped, as a later line sets " + (own ? own->name : bare.c_str()));
                key.changed = true;
            }
            reading = &key;
            // A value of the wrong type or size is named and takes its default (a missing one is
            // written quietly: a new file).
            auto take = [&](const setting& st) {
                if (read(key, st))
                    return;
                const bool present = has_value(key, st.name);
                const std::string was = present ? value_line(key, st.name) : std::string();
                write(key, st);
                if (present)
                    named.push_back(was + " is not a valid value; the default " + value_line(key, st.name) +
                                    " is written in its place");
            };
            // A value outside its range is named and takes its default.
            each_value([&](const setting& st) {
                if (!st.read)
                    return;
                take(st);
                if (in_range(st))
                    return;
                const std::string wide = above_int32_line(st);
                const std::string was = wide.empty() ? value_line(key, st.name) : wide;
                restore_default(st);
                write(key, st);
                named.push_back(was + " is out of range; the default " + value_line(key, st.name) +
                                " is written in its place");
            });
            // The network's time-outs, beyond the game's own values, from the same read (a
            // missing one is the program's default and is not written).
            reading = nullptr;
            for (std::string& why : net_timeouts_read(key))
                named.push_back(std::move(why));
            for (const std::string& why : named)
                std::fprintf(stderr, "murkdepth: %s: %s\n", key.path.c_str(), why.c_str());
        }
        // Names are always NUL-terminated within their 16 bytes.
        for (auto& name : HighScoreName)
            name[15] = 0;
        close_and_report(key);
        result = 1;
    }
    if (network_mode == 1)
        lobby_player_name();
    return result;
}

int settings_folder_error() { return folder_error; }

int settings_save(int group)
{
    // A file this run could not read counts as one that cannot be opened: it is never written.
    plat_settings_key key;
    if (file_unreadable || !plat_settings_open(key, settings_path(), false))
        return 0;
    switch (group) {
    case 0: {
        if (window_hooks && window_hooks->is_maximized)
            Maximized = window_hooks->is_maximized();
        if (!Maximized) {
            int32_t r[4];
            if (window_hooks && window_hooks->normal_rect && window_hooks->normal_rect(r)) {
                WindowX = r[0];
                WindowY = r[1];
                WindowW = int32_t(uint32_t(r[2]) - uint32_t(r[0]));
                WindowH = int32_t(uint32_t(r[3]) - uint32_t(r[1]));
            }
            write(key, find("WindowX"));
            write(key, find("WindowY"));
            write(key, find("WindowW"));
            write(key, find("WindowH"));
        }
        write(key, find("Maximized"));
        write(key, find("WindowScale"));
        break;
    }
    case 1:
    case 2:
    case 3:
    case SETTINGS_GROUP_JOINED:  // added: a group of our own, beyond the game's four
        each_value([&](const setting& st) {
            if (st.group == group)
                write(key, st);
        });
        break;
    default:
        break;
    }
    close_and_report(key);
    return 1;
}

void settings_defaults()
{
    file_unreadable = false;
    write_failure_reported = false;
    // The 3-D board in use is the renderer's state, which the file only records.
    each_value([](const setting& st) {
        if (st.var != &glide_active)
            restore_default(st);
    });
}
