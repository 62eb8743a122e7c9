// The cockpit's entry: start (tables, the panel picture set of the cockpit kind, the consoles),
// the per-frame order, stop; the lamps and console keys; the Light-mode clear rectangles.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/displays.h"
#include "cockpit/messages.h"
#include "cockpit/nav.h"
#include "cockpit/panel_sets.h"

#include "cockpit/sprites.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "shell/bindings.h"
#include "shell/crand.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/video.h"
#include "platform/clock.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/game_flags.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

// Starts, stops and draws the cockpit, with cockpit() as the way in: command 1 loads the picture
// set of cockpit_kind, command 2 frees it, and another value draws one frame. A frame locks the
// surface, repairs the panel, then runs attitude, lamps and keys, status bars, weapon panel and
// console pages before it unlocks. The steps talk through panel_images: lit says which picture of
// a pair shows, redraw how many more frames must draw it. For lamps and console frames the lit
// picture sits at an index and its dark partner at the next one. Outside work goes through
// cockpit_calls.
int32_t cockpit_mode = 2;
uint8_t* cockpit_surface = nullptr;
uint32_t cockpit_pitch = 1280;
panel_image panel_images[PANEL_IMAGE_MAX];
int32_t panel_image_count = 0;
console_display consoles[CONSOLE_COUNT];
int32_t meter_rows[3];
clear_rect clear_rects[CLEAR_RECT_MAX];
// The list holds one frame's rectangles: cockpit() empties it before drawing, and
// view_clear_rects() empties it after use.
int32_t clear_rect_count = 0;
int32_t square_table[128];
uint8_t root_table[16384];
bool help_hints_enabled = false;

namespace {

void play_sound(uint32_t id) { sound_play(id, 0, 0xF0000000u, 0.0f, 0.0f, 0.0f, 0, 0.0f); }

// The console pages: one row per console_page_id, in its order.
struct console_page_row {
    console_page_id page;
    console_page_drawer draw;
};
constexpr console_page_row CONSOLE_PAGE_ROWS[] = {
    {CONSOLE_PAGE_NONE, nullptr},
    {CONSOLE_PAGE_TERRAIN_MAP, console_page_terrain_map},
    {CONSOLE_PAGE_SCOPE, console_page_scope},
    {CONSOLE_PAGE_HOLD, console_page_hold},
    {CONSOLE_PAGE_CAMERA, console_page_camera},
    {CONSOLE_PAGE_MESSAGES, console_page_messages},
};
static_assert(std::size(CONSOLE_PAGE_ROWS) == CONSOLE_PAGES, "one row per console page");
constexpr bool page_rows_in_order()
{
    // The size check above would still pass with two rows swapped; this loop catches that at
    // compile time. page_drawers() relies on it, because it files each drawer under its row
    // number.
    for (int p = 0; p < CONSOLE_PAGES; ++p)
        if (CONSOLE_PAGE_ROWS[p].page != p)
            return false;
    return true;
}
static_assert(page_rows_in_order(), "each console page's row sits at its id");

constexpr std::array<console_page_drawer, CONSOLE_PAGES> page_drawers()
{
    std::array<console_page_drawer, CONSOLE_PAGES> d{};
    for (int p = 0; p < CONSOLE_PAGES; ++p)
        d[size_t(p)] = CONSOLE_PAGE_ROWS[p].draw;
    return d;
}

} // namespace

// Entries are filled by position, so their order must follow the struct. lock, unlock and fill are
// called without a null test and must be set; the others are tested before use and may be null.
// constinit makes the build fail if the table stops being a compile-time constant.
constinit cockpit_call_table cockpit_calls = {
    screen_lock,
    screen_unlock,
    screen_fill,
    play_sound,
    horizon_ball,
    console_pages_reset,
    message_log_reset,
    cockpit_attitude,
    cockpit_status_bars,
    cockpit_weapon_panel,
    page_drawers(),
    message_log_add,
    message_last_time,
    target_lock_time,
};

namespace {

// ---------------------------------------------------------------------------------------------
// State.

const panel_set* loaded_set = nullptr;
// The kind of the last start. cockpit() compares it with cockpit_kind to notice a change, and
// stopping leaves it as it is.
int32_t loaded_kind = 0;
// 1 while panel kinds are being drawn, 0 after a frame of kind 0. The step from 0 to 1 marks the
// screen dirty once.
int32_t full_cockpit = 0;
int32_t auto_camera_console = 0;
char start_error[96] = "";

bool hint_clock_started = false;
uint32_t hint_time = 0;
int32_t hint_index = 0;

int32_t target_seen = 0;
uint32_t target_time = 0;
int32_t target_shown = 0;

// The first byte is a literal of its own because a hex escape takes in every hex digit after it:
// the F of "For" would otherwise join the E1. help_hint() wraps its index at 8, which must match
// the size here.
const char* const HELP_HINTS[8] = {
    "\xE1" "For help with the vehicle controls please look at the HELP or CONTROLS screens",
    "\xE1" "The default key to type messages to others is T.",
    "\xE1" "In default, use the ALT key with the arrow keys to strafe.",
    "\xE1" "To see different views, use the SHIFT key with the F1-F9 keys (targeting works best within the HUD view).",
    "\xE1" "In default, to switch targets use the ~ key.",
    "\xE1" "Use the numeral keys to switch between weapons: 1 and 2 for the main shot, and 5-0 for the secondary fire power (missiles).",
    "\xE1" "You can zoom the map and sonar views with the [ ] and ; ' keys",
    "\xE1" "To change your HUD's status displays use the F1-F6 keys for the left display and the F7-F12 keys for the left display.",
};

constexpr uint32_t CLEAR_COLOUR = 0x08840884u;

// The vehicle record of the watched object, or nullptr when it has none.
const vehicle_state* watched_vehicle()
{
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return nullptr;
    const game_object& o = objects[view_object];
    // The record number must be below both the live count and the array size, as the count alone
    // does not bound the array. Callers take nullptr as "no vehicle": lamps go out and the
    // watched-target camera stays off.
    if (!(o.kind & OK_VEHICLE_RECORD) || o.record < 0 || o.record >= vehicle_count || o.record >= VEHICLE_CAPACITY)
        return nullptr;
    return &vehicles[o.record];
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

void tables_build()
{
    for (int32_t n = 0; n < 128; ++n)
        square_table[n] = n * n;
    int32_t root = 0;
    for (int32_t n = 0; n < 16384; ++n) {
        // The root carries over from one n to the next, so it only climbs. At n = 15 it stays 3,
        // since 4 * 4 is 16; at n = 16 it becomes 4. The last entry, 16383, gives 127, which fits
        // a byte.
        while ((root + 1) * (root + 1) <= n)
            ++root;
        root_table[n] = uint8_t(root);
    }
}

int cockpit_stop()
{
    for (panel_image& p : panel_images) {
        mem_free(&p.buffer);
        p.size = 0;
        p.redraw = 0;
        p.lit = 0;
    }
    // With the count at 0 the frame's dirty-screen loop and its LoRes blit pass over the freed
    // pictures.
    panel_image_count = 0;
    // Command 2 frees the ball's buffers, and drawing it does nothing until a command 1 succeeds
    // again.
    if (cockpit_calls.horizon_ball)
        cockpit_calls.horizon_ball(nullptr, 0.0f, 0.0f, 2);
    return 1;
}

// Reads picture `index` of the set. False, with the reason in start_error, when it cannot be
// allocated or read or is refused.
bool panel_load(const panel_set& set, int32_t index)
{
    char name[48];
    panel_file_name(set, index, name, sizeof name);
    panel_image& p = panel_images[index];
    uint32_t size = pack_file_size(name);
    // A size of 0 stands for a missing file as well as an empty one, so the message asks the pack
    // which it is.
    if (size == 0) {
        std::snprintf(start_error, sizeof start_error, "%s: %s", name,
                      pack_file_present(name) ? "an empty file" : "not in the pack");
        return false;
    }
    p.buffer = static_cast<uint8_t*>(mem_alloc(size));
    if (!p.buffer) {
        std::snprintf(start_error, sizeof start_error, "%s: no memory", name);
        return false;
    }
    if (pack_read_sprite(name, p.buffer, size) != size) {
        mem_free(&p.buffer);
        std::snprintf(start_error, sizeof start_error, "%s: cannot be read", name);
        return false;
    }
    // A picture is checked once here so that no blit can write outside the surface; a refused
    // picture fails the start as a missing one does (and is not kept).
    if (const char* why = span_sprite_check(p.buffer, size)) {
        mem_free(&p.buffer);
        std::snprintf(start_error, sizeof start_error, "%s: %s", name, why);
        return false;
    }
    // A meter's back picture must match its full picture word for word for the split blit.
    if (index >= 3 && index <= 9 && (index & 1) &&
        !span_sprite_same_layout(panel_images[index - 1].buffer, panel_images[index - 1].size, p.buffer, size)) {
        mem_free(&p.buffer);
        std::snprintf(start_error, sizeof start_error, "%s: runs differ from its meter's full picture", name);
        return false;
    }
    // The size is stored only after every check has passed. The layout check of a back picture
    // reads the buffer and size of the picture before it, 5 against 4 for example, so pictures
    // must be loaded in rising order.
    p.size = size;
    return true;
}

// Returns 0 with the reason in start_error, or 1, also for a kind without a picture set. Pictures
// loaded before a failure stay allocated until cockpit_stop(). Stop must also come before a second
// start, because panel_load() replaces the buffer pointers without freeing the old ones.
int cockpit_start()
{
    tables_build();
    start_error[0] = 0;
    // Added: a horizon ball that cannot start (its picture or mask damaged) fails the start with
    // the file named, as a panel picture does, instead of a cockpit without its ball.
    if (cockpit_calls.horizon_ball && cockpit_calls.horizon_ball(nullptr, 0.0f, 0.0f, 1) != 1) {
        const std::string why = horizon_ball_refusal();
        // Moves a quoted file name to the front of the message. For "horizon.565" is missing, the
        // closing quote is at 12, so the name is characters 1 to 11 and the rest starts at 14,
        // giving horizon.565: is missing. A text without a quoted name, such as out of memory,
        // gets the general prefix. The min keeps substr from throwing when nothing follows the
        // quote.
        const size_t close = why.size() > 1 && why[0] == '"' ? why.find('"', 1) : std::string::npos;
        if (close != std::string::npos)
            std::snprintf(start_error, sizeof start_error, "%s: %s", why.substr(1, close - 1).c_str(),
                          why.substr(std::min(why.size(), close + 2)).c_str());
        else
            std::snprintf(start_error, sizeof start_error, "the horizon ball: %s", why.c_str());
        return 0;
    }
    if (cockpit_calls.console_pages_reset)
        cockpit_calls.console_pages_reset();
    if (cockpit_calls.message_log_reset && !cockpit_keep_message_log)
        cockpit_calls.message_log_reset();
    // Stop cleared this flag. The base panel has to count as lit, or a dirty screen would not
    // queue it for drawing.
    panel_images[0].lit = 1;
    // Stored before any picture is read, so a kind whose pictures fail to load is not loaded again
    // on every frame.
    loaded_kind = cockpit_kind;
    loaded_set = panel_set_of_kind(cockpit_kind);
    for (int c = 0; c < 3; ++c)
        consoles[c] = console_display{};
    if (!loaded_set) {
        // A kind without a set loads nothing; no console is shown.
        panel_image_count = 0;
        return 1;
    }
    const panel_set& set = *loaded_set;
    panel_image_count = set.count;
    for (int32_t i = 0; i < set.count; ++i)
        if (!panel_load(set, i))
            return 0;
    for (int c = 0; c < 3; ++c) {
        const console_start& s = set.start[c];
        consoles[c] = console_display{s.page, s.frame, s.x, s.y, 0};
        if (s.page == CONSOLE_PAGE_NONE)
            continue;
        panel_images[s.frame].lit = 1;
        panel_images[s.frame].redraw = screen_buffer_count;
        consoles[c].redraw = screen_buffer_count;
    }
    // A lamp that was lit before a stop (the renderer switch stops and starts the cockpit) is
    // drawn lit again: stop clears the lit flags but not the previous ones, so the lamp step
    // would see no change and leave the freshly drawn panel's dark lamp in place.
    for (int32_t k = 10; k <= 20 && k < set.count; k += 2)
        if (panel_images[k].previous_lit) {
            panel_images[k].lit = 1;
            panel_images[k].redraw = screen_buffer_count;
        }
    for (int m = 0; m < 3; ++m)
        meter_rows[m] = set.meters[m];
    auto_camera_console = set.auto_camera_console;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Frame parts.

void help_hint(uint32_t now)
{
    // The first call only starts the clock, so the first hint waits the full 20 seconds too.
    if (!hint_clock_started) {
        hint_clock_started = true;
        hint_time = now;
    }
    // The random draw comes first and is therefore taken on every call, even with hints off or the
    // clock not yet run out. Putting it behind the other tests would change how many numbers this
    // code takes from the generator.
    if (crt_rand() < 32701 || plat_ticks_since(now, hint_time) <= 20000 || !help_hints_enabled)
        return;
    if (cockpit_calls.message_log_add)
        cockpit_calls.message_log_add(HELP_HINTS[hint_index]);
    hint_index = (hint_index + 1) % 8;
    hint_time = now;
}

// A page outside console_page_id draws nothing.
void draw_page(int console, int32_t page)
{
    if (page < 0 || page >= CONSOLE_PAGES)
        return;
    if (const console_page_drawer draw = cockpit_calls.console_pages[size_t(page)])
        draw(console);
}

// The auto-camera console shows the camera page while the watched vehicle holds a lock on a
// target for more than a second, and for a second after the player's own lock-on.
void auto_camera(int console, uint32_t now)
{
    const vehicle_state* v = watched_vehicle();
    // The player's own vehicle is left out here because its lock arrives through target_lock_time
    // below.
    if (v && objects[view_object].target >= 0 && v->lock && view_object != player_object) {
        if (!target_seen) {
            target_seen = 1;
            target_time = now;
        } else if (plat_ticks_since(now, target_time) > 1000) {
            target_shown = 1;
        }
    } else {
        // Losing the lock clears all three values, so the next lock is timed from the start.
        target_seen = 0;
        target_shown = 0;
        target_time = 0;
    }
    // The camera page shows the watched target's name after the same second.
    auto_camera_target_time = target_time;
    uint32_t lock_time = cockpit_calls.target_lock_time ? cockpit_calls.target_lock_time() : 0;
    // A time of 0 means none (no lock, no target seen), not a moment near the clock's start.
    bool camera = (lock_time && plat_ticks_since(now, lock_time) < 1000) ||
                  (target_time && plat_ticks_since(now, target_time) < 1000) || target_shown;
    // The console's stored page is not changed, so the pilot's chosen page comes back by itself
    // when the camera condition ends.
    draw_page(console, camera ? CONSOLE_PAGE_CAMERA : consoles[console].page);
}

} // namespace

// ---------------------------------------------------------------------------------------------

const char* cockpit_start_error() { return start_error; }

void cockpit_reset()
{
    // Stop has to run first: the loop below overwrites the buffer pointers, and pictures not yet
    // freed would be lost. That loop also clears previous_lit, which stop keeps for the next
    // start.
    cockpit_stop();
    for (panel_image& p : panel_images)
        p = panel_image{};
    for (console_display& c : consoles)
        c = console_display{};
    loaded_set = nullptr;
    loaded_kind = 0;
    full_cockpit = 0;
    cockpit_mode = 2;
    clear_rect_count = 0;
    start_error[0] = 0;
    hint_clock_started = false;
    hint_time = 0;
    hint_index = 0;
    target_seen = 0;
    target_time = 0;
    target_shown = 0;
}

void cockpit_sound(uint32_t id)
{
    if (cockpit_calls.sound)
        cockpit_calls.sound(id);
}

void clear_rect_add(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    // When the list is full, further rectangles are dropped without notice.
    if (clear_rect_count >= CLEAR_RECT_MAX)
        return;
    clear_rects[clear_rect_count++] = clear_rect{left, top, right, bottom};
}

// Acts on code 8 only. Mode 2 fills the rectangles collected during the frame; mode 0 fills one
// fixed rectangle from (140, 40) to (500, 283) and discards the collected ones.
void view_clear_rects(int code)
{
    if (code != 8)
        return;
    if (cockpit_mode == 2) {
        for (int32_t i = clear_rect_count - 1; i >= 0; --i) {
            const clear_rect& c = clear_rects[i];
            screen_rect r{c.left, c.top, c.right, c.bottom};
            cockpit_calls.fill(&r, CLEAR_COLOUR, SURFACE_DRAW_129);
        }
        clear_rect_count = 0;
    } else if (cockpit_mode == 0) {
        screen_rect r{140, 40, 500, 283};
        cockpit_calls.fill(&r, CLEAR_COLOUR, SURFACE_DRAW_129);
        clear_rect_count = 0;
    }
}

void cockpit_lamps_and_keys()
{
    const uint32_t now = plat_ticks_ms();
    const vehicle_state* v = watched_vehicle();
    // Without a watched vehicle every vehicle lamp is out.
    const uint8_t toggles = v ? v->toggles : 0;
    // A 512 ms cycle: off for remainders 0 to 256, on for 257 to 511. Both flashing lamps use it
    // and so flash together.
    const bool blink = now % 512 > 256;
    panel_images[10].lit = (toggles & TG_ENGINE) ? 1 : 0;
    panel_images[12].lit = (toggles & TG_SONAR) ? 1 : 0;
    panel_images[14].lit = (toggles & TG_REPAIR) ? 1 : 0;
    panel_images[16].lit = (toggles & TG_LAMPS) ? 1 : 0;
    // The autopilot's flashing takes precedence; the steady light for a dock nearer than 3200
    // shows only with the autopilot off.
    if (toggles & TG_AUTOPILOT)
        panel_images[18].lit = blink ? 1 : 0;
    else
        panel_images[18].lit = (v && v->dock_distance < 3200.0f) ? 1 : 0;
    bool recent = false;
    if (cockpit_calls.message_last_time) {
        uint32_t last = cockpit_calls.message_last_time();
        recent = last != 0 && plat_ticks_since(now, last) < 3000;
    }
    panel_images[20].lit = (recent && blink) ? 1 : 0;

    for (int32_t k = 10; k <= 20; k += 2) {
        panel_image& lamp = panel_images[k];
        // Only a change queues a picture or plays a sound; an unchanged lamp costs nothing.
        if (lamp.lit == lamp.previous_lit)
            continue;
        if (lamp.lit) {
            lamp.redraw = screen_buffer_count;
            // Drops draws of the dark picture still pending from a recent switch-off, which could
            // otherwise cover the lit one.
            panel_images[k + 1].redraw = 0;
        } else {
            panel_images[k + 1].redraw = screen_buffer_count;
        }
        lamp.previous_lit = lamp.lit;
        // Lamps 10 to 16 click when they change. 18 and 20 can flash and would click at every
        // blink.
        if (k < 18)
            cockpit_sound(18);
        if (k == 16 && lamp.lit)
            cockpit_sound(19);
    }

    for (int n = 0; n < 12; ++n) {
        uint8_t& flag = fkey_flags[0][n];
        if (flag != 0xFF)
            continue;
        // 0xFF is a press still to be handled; the new value keeps it from being taken again next
        // frame. Each pass handles at most one key, and others still at 0xFF wait for later
        // frames.
        flag = 0xFE;
        if (!loaded_set)
            break;
        const console_slot& s = loaded_set->slots[n];
        // Nothing happens for a key without a page, or for one whose frame picture is already lit
        // because its page is showing.
        if (s.page == CONSOLE_PAGE_NONE || panel_images[s.frame].lit)
            break;
        console_display& c = consoles[s.console];
        panel_images[s.frame].lit = 1;
        panel_images[s.frame].redraw = screen_buffer_count;
        panel_images[s.frame + 1].redraw = 0;
        // The old frame picture must be put out before c.frame_image is overwritten below, since
        // that field is the only record of which one it was.
        panel_images[c.frame_image].lit = 0;
        panel_images[c.frame_image + 1].redraw = screen_buffer_count;
        c.page = s.page;
        c.frame_image = s.frame;
        c.redraw = screen_buffer_count;
        cockpit_sound(18);
        break;
    }
}

// While true, cockpit_start() leaves the message log alone, so messages survive a restart of the
// cockpit.
bool cockpit_keep_message_log = false;

// Call this before a restart and cockpit_pages_restore() after it, because starting puts the set's
// own pages back on the consoles. Without a loaded set the result keeps its default values.
cockpit_pages cockpit_pages_take()
{
    cockpit_pages kept;
    if (!loaded_set)
        return kept;
    kept.kind = loaded_kind;
    for (int c = 0; c < 3; ++c)
        kept.page[c] = consoles[c].page, kept.frame_image[c] = consoles[c].frame_image;
    return kept;
}

void cockpit_pages_restore(const cockpit_pages& kept)
{
    // Frame picture numbers belong to one set, so pages saved under another kind are ignored.
    if (!loaded_set || kept.kind != loaded_kind)
        return;
    for (int c = 0; c < 3; ++c) {
        console_display& d = consoles[c];
        const int32_t frame = kept.frame_image[c];
        // Only a page the console shows in this set (a frame picture of its own) comes back.
        if (kept.page[c] == CONSOLE_PAGE_NONE || d.page == CONSOLE_PAGE_NONE || frame == d.frame_image || frame < 0 ||
            frame + 1 >= panel_image_count)
            continue;
        // Makes the same exchange as a console key does, but silently: old frame dark, new frame
        // lit, then the console's record. The test above requires frame + 1 to be in range because
        // the dark partner is written too.
        panel_images[d.frame_image].lit = 0;
        panel_images[d.frame_image + 1].redraw = screen_buffer_count;
        panel_images[frame].lit = 1;
        panel_images[frame].redraw = screen_buffer_count;
        panel_images[frame + 1].redraw = 0;
        d.page = kept.page[c];
        d.frame_image = frame;
        d.redraw = screen_buffer_count;
    }
}

// Command 1 returns the result of the start; every other path returns 1, including frames that
// draw nothing.
int cockpit(int command)
{
    if (command == 1)
        return cockpit_start();
    if (command == 2)
        return cockpit_stop();

    if (game_flags & GAME_FLAG_FRONT_END)
        return 1;
    const int32_t kind = cockpit_kind;
    if (kind == -1)
        return 1;
    if (kind >= 1 && kind <= 3) {
        cockpit_mode = 0;
        if (!full_cockpit) {
            screen_dirty = true;
            full_cockpit = 1;
        }
        if (kind != loaded_kind) {
            cockpit_stop();
            cockpit_start();
            screen_dirty = true;
        }
    } else if (kind == 0) {
        cockpit_mode = 2;
        // The pictures stay loaded in this mode, so going back to the same panel kind needs no
        // reload. Clearing the flag makes that return repaint the whole screen.
        full_cockpit = 0;
    }

    const uint32_t now = plat_ticks_ms();
    help_hint(now);

    // Must precede the drawing, or rectangles left from an earlier frame would pile up until the
    // list is full.
    clear_rect_count = 0;
    auto* surface = static_cast<uint8_t*>(cockpit_calls.lock(SURFACE_DRAW_129));
    // Without a surface nothing can be drawn: the frame ends here.
    if (!surface)
        return 1;
    cockpit_surface = surface;
    cockpit_pitch = screen_pitch;

    const bool panels = cockpit_mode == 0;
    if (panels) {
        if (LoRes && !glide_active && panel_image_count > 1 && panel_images[1].buffer)
            span_sprite_blit_skip_empty(panel_images[1].buffer, panel_images[1].size);
        // Only lit pictures are queued again, as the base panel already shows the lamps dark.
        if (screen_dirty) {
            for (int32_t i = 0; i < panel_image_count; ++i)
                if (panel_images[i].lit)
                    panel_images[i].redraw = screen_buffer_count;
            for (int c = 0; c < 3; ++c)
                consoles[c].redraw = screen_buffer_count;
        }
        // One draw per frame until the count runs out: with screen_buffer_count at 2, two frames
        // in a row draw the panel and both buffers get it. It comes before everything else because
        // it would cover lamps, meters and pages.
        if (panel_images[0].redraw > 0) {
            panel_blit(0);
            if (loaded_set == &PANEL_SET_EF)
                panel_blit(42);
            --panel_images[0].redraw;
        }
    }

    if (cockpit_calls.cockpit_attitude)
        cockpit_calls.cockpit_attitude();
    // Runs ahead of the status bars so that a lamp or console change made here is already queued
    // when they draw.
    cockpit_lamps_and_keys();
    if (cockpit_calls.cockpit_status_bars)
        cockpit_calls.cockpit_status_bars();
    if (cockpit_calls.cockpit_weapon_panel)
        cockpit_calls.cockpit_weapon_panel();

    if (panels) {
        for (int c = 0; c < 3; ++c) {
            if (iAutoCamera && loaded_set && c == auto_camera_console)
                auto_camera(c, now);
            else
                draw_page(c, consoles[c].page);
        }
    }

    // No return lies between the successful lock and this call; an early exit added above would
    // leave the surface locked.
    cockpit_calls.unlock(SURFACE_DRAW_129);
    return 1;
}
