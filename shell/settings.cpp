#include "shell/settings.h"

#include "net/kit/mplog.h"
#include "platform/files.h"
#include "platform/net_timeouts.h"
#include "platform/settings.h"
#include "system/cmdline.h"
#include "shell/dlls.h"
#include "shell/video.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr key_binding DEFAULT_AXIS[6] = {{0x00, 0xCB, 0xCD, 0x00}, {0x00, 0xC8, 0xD0, 0x00},
                                         {0x01, 0x2A, 0x00, 0x00}, {0x01, 0x38, 0x00, 0x00},
                                         {0x01, 0x38, 0x00, 0x00}, {0x00, 0x1E, 0x2C, 0x00}};
constexpr key_binding DEFAULT_BUTTONS[6] = {{0x00, 0x1D, 0x00, 0x00}, {0x00, 0x39, 0x00, 0x00},
                                            {0x00, 0x29, 0x2A, 0x00}, {0x00, 0x29, 0x00, 0x2A},
                                            {0x00, 0x10, 0x00, 0x00}, {0x00, 0x11, 0x00, 0x00}};
constexpr key_binding DEFAULT_MISC[8] = {{0x00, 0x20, 0x00, 0x00}, {0x00, 0x26, 0x00, 0x00},
                                         {0x00, 0x13, 0x00, 0x00}, {0x00, 0x16, 0x00, 0x00},
                                         {0x00, 0x1F, 0x00, 0x00}, {0x00, 0x2E, 0x00, 0x00},
                                         {0x00, 0x12, 0x00, 0x00}, {0x00, 0x23, 0x00, 0x00}};
constexpr const char* DEFAULT_NAMES[10] = {"player1", "player2", "player3", "player4", "player5",
                                           "player6", "player7", "player8", "player9", "player10"};
constexpr const char* DEFAULT_TICKER_SITE_GAME = "www.murkdepth.example";
constexpr const char* DEFAULT_TICKER_SITE_MAKERS = "www.velmora.example / www.corvane.example";
constexpr uint8_t DEFAULT_TRACKS[14] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0};

// The placement defaults of the window as created (settings_window_defaults).
int32_t default_window[4] = {0, 0, 640, 480};

} // namespace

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
key_binding axis_bindings[6] = {DEFAULT_AXIS[0], DEFAULT_AXIS[1], DEFAULT_AXIS[2],
                                DEFAULT_AXIS[3], DEFAULT_AXIS[4], DEFAULT_AXIS[5]};
key_binding button_bindings[6] = {DEFAULT_BUTTONS[0], DEFAULT_BUTTONS[1], DEFAULT_BUTTONS[2],
                                  DEFAULT_BUTTONS[3], DEFAULT_BUTTONS[4], DEFAULT_BUTTONS[5]};
key_binding misc_bindings[8] = {DEFAULT_MISC[0], DEFAULT_MISC[1], DEFAULT_MISC[2], DEFAULT_MISC[3],
                                DEFAULT_MISC[4], DEFAULT_MISC[5], DEFAULT_MISC[6], DEFAULT_MISC[7]};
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

// How a global is kept in memory and stored.
enum class kind : uint8_t {
    dword_flag,  // bool, REG_DWORD
    dword_int,   // int32_t, REG_DWORD
    byte,        // uint8_t, REG_BINARY of 1
    byte_flag,   // bool, REG_BINARY of 1
    blob,        // raw bytes, REG_BINARY of `size`
    int32_list,  // int32_t[size / 4], REG_BINARY little-endian
    text,        // char[size], REG_SZ with its NUL
};

struct setting {
    const char* name;
    kind k;
    uint32_t size;
    void* var;
};

// Every stored value; the first SETTINGS_READ_COUNT are read at start-up, in this order.
const setting settings_table[] = {
    {"WindowX", kind::dword_int, 4, &WindowX},
    {"WindowY", kind::dword_int, 4, &WindowY},
    {"WindowW", kind::dword_int, 4, &WindowW},
    {"WindowH", kind::dword_int, 4, &WindowH},
    {"Maximized", kind::dword_flag, 4, &Maximized},
    {"FullScreen", kind::dword_flag, 4, &full_screen},
    {"LoRes", kind::dword_flag, 4, &LoRes},
    {"EnableCDMusic", kind::dword_flag, 4, &EnableCDMusic},
    {"EnableFx", kind::dword_flag, 4, &EnableFx},
    {"PrimaryFreq", kind::dword_int, 4, &PrimaryFreq},
    {"PrimaryBuffers", kind::dword_int, 4, &PrimaryBuffers},
    {"iFxMessage", kind::dword_flag, 4, &iFxMessage},
    {"iMenuBack", kind::dword_flag, 4, &menu_backdrop},
    {"iForceFeedback", kind::dword_flag, 4, &iForceFeedback},
    {"EnableForceFeedback", kind::dword_flag, 4, &EnableForceFeedback},
    {"iAutoCamera", kind::dword_flag, 4, &iAutoCamera},
    {"EnableLightMode", kind::byte, 1, &EnableLightMode},
    {"iBc3dShips", kind::byte, 1, &iBc3dShips},
    {"ShipColor", kind::byte, 1, &ShipColor},
    {"MyShipType", kind::byte, 1, &MyShipType},
    {"ChatKey", kind::byte, 1, &ChatKey},
    {"MyServerName", kind::text, 16, MyServerName},
    {"ShipName", kind::text, 16, ShipName},
    {"axiskeys", kind::blob, 24, axis_bindings},
    {"buttkeys", kind::blob, 24, button_bindings},
    {"misckeys", kind::blob, 32, misc_bindings},
    {"HighScoreName", kind::blob, 160, HighScoreName},
    {"HighScorePoint", kind::int32_list, 40, HighScorePoint},
    {"Tracks", kind::blob, 14, Tracks},
    {"TrackNums", kind::byte, 1, &TrackNums},
    // Two values beyond the thirty of the game's table: the web sites the welcome ticker names.
    // The ticker's sentences are fixed; the sites they name are left open, so they are stored
    // here with their defaults (written back when missing, like every value) rather than built in.
    {"TickerSiteGame", kind::text, 64, TickerSiteGame},
    {"TickerSiteMakers", kind::text, 64, TickerSiteMakers},
    // Written only.
    {"UseVideoHardware", kind::dword_flag, 4, &UseVideoHardware},
    {"Enable3DFx", kind::byte_flag, 1, &glide_active},
};
static_assert(sizeof settings_table / sizeof settings_table[0] == SETTINGS_READ_COUNT + 2);

// Values beyond the game's own table: how the picture is scaled to the window and the screen.
// Read after the others (written back when missing, so that the file shows them); the window
// scale is saved with the placement.
const setting extra_table[] = {
    {"WindowScale", kind::dword_int, 4, &WindowScale},
    {"ScaleFilter", kind::dword_int, 4, &ScaleFilter},
};
static_assert(sizeof extra_table / sizeof extra_table[0] == SETTINGS_EXTRA_COUNT);

const char* const group1[] = {"FullScreen", "UseVideoHardware", "LoRes", "Enable3DFx", "EnableLightMode",
                              "iMenuBack", "iBc3dShips", "EnableCDMusic", "EnableFx", "PrimaryFreq",
                              "PrimaryBuffers", "iForceFeedback", "EnableForceFeedback", "iAutoCamera",
                              "ChatKey", "axiskeys", "buttkeys", "misckeys", "HighScoreName",
                              "HighScorePoint", "Tracks", "TrackNums"};
const char* const group3[] = {"ShipColor", "MyShipType", "MyServerName", "ShipName"};

const settings_window_hooks* window_hooks = nullptr;
// This run's file exists but could not be read: the run keeps the defaults and never writes it.
bool file_unreadable = false;
// A failed write was reported on stderr this run (once, not at every save).
bool write_failure_reported = false;
// errno of the settings folder the last load could not create (0 none).
int folder_error = 0;

const setting& find(const char* name)
{
    for (const setting& s : settings_table)
        if (std::strcmp(s.name, name) == 0)
            return s;
    for (const setting& s : extra_table)
        if (std::strcmp(s.name, name) == 0)
            return s;
    std::abort();  // a name missing from the table is a programming error
}

uint32_t type_of(kind k)
{
    switch (k) {
    case kind::dword_flag:
    case kind::dword_int:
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

// The global's current contents as stored bytes.
std::vector<uint8_t> encode(const setting& s)
{
    std::vector<uint8_t> out(s.size);
    switch (s.k) {
    case kind::dword_flag:
        store_le32(out.data(), *static_cast<bool*>(s.var) ? 1 : 0);
        break;
    case kind::dword_int:
        store_le32(out.data(), uint32_t(*static_cast<int32_t*>(s.var)));
        break;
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

void write(plat_settings_key& key, const setting& s)
{
    std::vector<uint8_t> bytes = encode(s);
    plat_settings_set(key, s.name, type_of(s.k), bytes.data(), bytes.size());
}

// Takes a stored value into its global when it has the global's type and size.
bool read(const plat_settings_key& key, const setting& s)
{
    uint8_t buf[160];
    size_t got = 0;
    if (!plat_settings_query(key, s.name, type_of(s.k), buf, s.size, &got))
        return false;
    if (s.k == kind::text) {
        if (got == 0 || buf[got - 1] != 0)
            return false;
        std::memset(s.var, 0, s.size);
        std::memcpy(s.var, buf, got);
        return true;
    }
    if (got != s.size)
        return false;
    switch (s.k) {
    case kind::dword_flag:
        *static_cast<bool*>(s.var) = load_le32(buf) != 0;
        break;
    case kind::dword_int:
        *static_cast<int32_t*>(s.var) = int32_t(load_le32(buf));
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

const setting* find_any_case(const std::string& name)
{
    for (const setting& s : settings_table)
        if (strcasecmp(s.name, name.c_str()) == 0)
            return &s;
    for (const setting& s : extra_table)
        if (strcasecmp(s.name, name.c_str()) == 0)
            return &s;
    return nullptr;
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
        const setting* own = find_any_case(l.bad_name);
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
    default_window[0] = left;
    default_window[1] = top;
    default_window[2] = int32_t(uint32_t(window_w) - uint32_t(client_w) + 640u);
    default_window[3] = int32_t(uint32_t(window_h) - uint32_t(client_h) + 480u);
    WindowX = default_window[0];
    WindowY = default_window[1];
    WindowW = default_window[2];
    WindowH = default_window[3];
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
            for (int i = 0; i < SETTINGS_READ_COUNT; ++i)
                take(settings_table[i]);
            for (const setting& extra : extra_table)
                take(extra);
            // A scale or filter this build does not know counts as the default.
            auto out_of_range = [&](const char* name, int32_t& v, int32_t fallback) {
                const std::string was = value_line(key, name);
                v = fallback;
                write(key, find(name));
                named.push_back(was + " is out of range; the default " + value_line(key, name) +
                                " is written in its place");
            };
            if (WindowScale < 0 || WindowScale > WINDOW_SCALE_FIT)
                out_of_range("WindowScale", WindowScale, WINDOW_SCALE_FIT);
            if (ScaleFilter != SCALE_FILTER_SHARP && ScaleFilter != SCALE_FILTER_SMOOTH &&
                ScaleFilter != SCALE_FILTER_SHARP_LINEAR)
                out_of_range("ScaleFilter", ScaleFilter, SCALE_FILTER_SHARP_LINEAR);
            for (const std::string& why : named)
                std::fprintf(stderr, "murkdepth: %s: %s\n", key.path.c_str(), why.c_str());
        }
        // Names are always NUL-terminated within their 16 bytes.
        for (auto& name : HighScoreName)
            name[15] = 0;
        close_and_report(key);
        // Added: the network's time-outs, beyond the game's own values (not written back: a
        // missing one is the program's default).
        if (!file_unreadable)
            for (const std::string& why : net_timeouts_load(settings_path()))
                std::fprintf(stderr, "murkdepth: %s: %s\n", settings_path(), why.c_str());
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
        for (const char* name : group1)
            write(key, find(name));
        break;
    case 2:
        write(key, find("iFxMessage"));
        break;
    case 3:
        for (const char* name : group3)
            write(key, find(name));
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
    WindowX = default_window[0];
    WindowY = default_window[1];
    WindowW = default_window[2];
    WindowH = default_window[3];
    Maximized = false;
    WindowScale = WINDOW_SCALE_FIT;
    ScaleFilter = SCALE_FILTER_SHARP_LINEAR;
    full_screen = false;
    LoRes = true;
    EnableCDMusic = true;
    EnableFx = true;
    PrimaryFreq = 22050;
    PrimaryBuffers = 8;
    menu_backdrop = false;
    iForceFeedback = false;
    EnableForceFeedback = false;
    iAutoCamera = false;
    EnableLightMode = 0;
    iBc3dShips = 0;
    ChatKey = 0x14;
    std::memcpy(axis_bindings, DEFAULT_AXIS, sizeof axis_bindings);
    std::memcpy(button_bindings, DEFAULT_BUTTONS, sizeof button_bindings);
    std::memcpy(misc_bindings, DEFAULT_MISC, sizeof misc_bindings);
    std::memset(HighScoreName, 0, sizeof HighScoreName);
    for (int i = 0; i < 10; ++i) {
        std::strcpy(HighScoreName[i], DEFAULT_NAMES[i]);
        HighScorePoint[i] = 10000 - 1000 * i;
    }
    std::memcpy(Tracks, DEFAULT_TRACKS, sizeof Tracks);
    TrackNums = 8;
    UseVideoHardware = true;
    iFxMessage = false;
    ShipColor = 0;
    MyShipType = 0;
    std::memset(MyServerName, 0, sizeof MyServerName);
    std::strcpy(MyServerName, "murk-depth");
    std::memset(ShipName, 0, sizeof ShipName);
    std::strcpy(ShipName, "player");
    std::memset(TickerSiteGame, 0, sizeof TickerSiteGame);
    std::strcpy(TickerSiteGame, DEFAULT_TICKER_SITE_GAME);
    std::memset(TickerSiteMakers, 0, sizeof TickerSiteMakers);
    std::strcpy(TickerSiteMakers, DEFAULT_TICKER_SITE_MAKERS);
}
