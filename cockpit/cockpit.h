// The cockpit drawn over the 3-D view: its entry and per-frame order, the panel pictures and their
// redraw counts, the consoles and their page keys, the clear rectangles of Light mode, and the
// shared state of the instruments, console pages, message log and displays.
#pragma once
#include <array>
#include <cstdint>

struct screen_rect;  // shell/video.h

// ---------------------------------------------------------------------------------------------
// Entry.

// 1 start (0 when a panel picture cannot be loaded), 0 one frame, 2 stop; others act as 0.
int cockpit(int command);
// Frees the pictures and puts every state of the frame back as at program start (mode 2, no set,
// hint and auto-camera clocks not started).
void cockpit_reset();
// The consoles' pages chosen by the player, kept over a stop and start of the same set (the
// renderer switch restarts the cockpit, whose start shows the set's first pages).
struct cockpit_pages {
    int32_t kind = -2;  // the loaded kind when taken; -2: nothing taken
    int32_t page[3] = {}, frame_image[3] = {};
};
cockpit_pages cockpit_pages_take();
// Set while the renderer switch restarts the cockpit: the message log (with "Game paused") and
// its page stay as they were.
extern bool cockpit_keep_message_log;
// Shows the kept pages again when the same set is loaded; otherwise does nothing.
void cockpit_pages_restore(const cockpit_pages& kept);
// Why the last start failed ("<file>: <reason>"), or "" after a good one.
const char* cockpit_start_error();
// Code 8: fills the queued clear rectangles (Light mode) through screen_fill and empties the list.
void view_clear_rects(int code);

// ---------------------------------------------------------------------------------------------
// Frame state.

// The drawing surface the cockpit draws on: the blits never write outside it.
constexpr int32_t COCKPIT_WIDTH = 640;
constexpr int32_t COCKPIT_HEIGHT = 480;

// 0 full cockpit with panels (kinds 1-3), 2 instruments without panels (kind 0).
extern int32_t cockpit_mode;
// The locked surface the cockpit draws into this frame and its pitch in bytes (set by the frame;
// the docking bay sets them before calling a console page).
extern uint8_t* cockpit_surface;
extern uint32_t cockpit_pitch;

constexpr int PANEL_IMAGE_MAX = 46;
struct panel_image {
    uint8_t* buffer;   // the span-coded sprite as read (validated at load)
    uint32_t size;     // its bytes
    int32_t redraw;    // surfaces that still need it
    int32_t lit;
    int32_t previous_lit;
};
extern panel_image panel_images[PANEL_IMAGE_MAX];
extern int32_t panel_image_count;

constexpr int CONSOLE_COUNT = 4;  // 0-2 the cockpit's, 3 the docking bay's
constexpr int BAY_CONSOLE = 3;
static_assert(BAY_CONSOLE < CONSOLE_COUNT);

// What a console shows. The values are those of the sets' key rows and of console_display::page;
// each page's drawer is its entry in cockpit_calls.console_pages (cockpit/frame.cpp).
enum console_page_id : int32_t {
    CONSOLE_PAGE_NONE = 0,
    CONSOLE_PAGE_TERRAIN_MAP,
    CONSOLE_PAGE_SCOPE,
    CONSOLE_PAGE_HOLD,
    CONSOLE_PAGE_CAMERA,
    CONSOLE_PAGE_MESSAGES,
    CONSOLE_PAGES,  // the count, with CONSOLE_PAGE_NONE
};

struct console_display {
    int32_t page;    // a console_page_id
    int32_t frame_image;
    int32_t x, y;    // top-left pixel of the 128 x 128 page area
    int32_t redraw;
};
extern console_display consoles[CONSOLE_COUNT];

// Meter heights in rows (speed, damage, energy) of the loaded set.
extern int32_t meter_rows[3];

// Rectangles the software frame clears in Light mode (left, top, right, bottom; right and bottom
// exclusive).
constexpr int CLEAR_RECT_MAX = 8;
struct clear_rect {
    int32_t left, top, right, bottom;
};
extern clear_rect clear_rects[CLEAR_RECT_MAX];
extern int32_t clear_rect_count;
// Queues a rectangle; dropped when the list is full.
void clear_rect_add(int32_t left, int32_t top, int32_t right, int32_t bottom);

// square_table[n] = n * n (n < 128); root_table[n] = truncated square root of n (n < 16384).
extern int32_t square_table[128];
extern uint8_t root_table[16384];

// A sound of the cockpit: sound_play(id, key 0, priority 0xF0000000, zeros).
void cockpit_sound(uint32_t id);

// The lamps (lit flags from the watched vehicle, redraw counts and switch sounds) and the console
// page keys (the first function key pressed this frame). Run by the frame before the status bars.
void cockpit_lamps_and_keys();

// The menu option "help-hints": the cockpit adds its help hints only while it is set.
extern bool help_hints_enabled;

// ---------------------------------------------------------------------------------------------
// What the frame calls outside this file: the surface and sound services of the shell and the
// routines of the instruments, console pages, message log and displays (a nullptr entry is
// skipped). Tests replace entries.

using console_page_drawer = void (*)(int console);

struct cockpit_call_table {
    // Surface and sound services.
    void* (*lock)(int surface);
    void (*unlock)(int surface);
    void (*fill)(const screen_rect* rect, uint32_t colour_pair, int surface);
    void (*sound)(uint32_t id);
    // Start and stop of the horizon ball: horizon_ball(destination, roll, pitch, 1 or 2).
    int (*horizon_ball)(uint8_t* destination, float roll, float pitch, int command);
    // Start values of the hold page (line colours, remembered counts) and of the message log,
    // ticker and messages page.
    void (*console_pages_reset)();
    void (*message_log_reset)();
    // The instruments in frame order: attitude, status bars (meters and warnings), weapon panel.
    void (*cockpit_attitude)();
    void (*cockpit_status_bars)();
    void (*cockpit_weapon_panel)();
    // The drawer of each console page, called with the console number; indexed by
    // console_page_id (CONSOLE_PAGE_NONE's entry stays nullptr).
    std::array<console_page_drawer, CONSOLE_PAGES> console_pages;
    // The message log: add a line; the tick count of the last line added; the player's lock time
    // (0 while no lock).
    void (*message_log_add)(const char* text);
    uint32_t (*message_last_time)();
    uint32_t (*target_lock_time)();
};
extern cockpit_call_table cockpit_calls;
