// Console pages: terrain map, scope, hold and camera; the page clear, the clipped circle and disc
// drawers and the contact plotter.
#include "cockpit/console.h"

#include "cockpit/cockpit.h"
#include "cockpit/displays.h"
#include "platform/clock.h"
#include "shell/bindings.h"
#include "shell/fonts.h"
#include "shell/video.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "system/pixel.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Draws the terrain map, scope, hold and camera pages as raw 16-bit pixels in 128 x 128 areas of
// the locked cockpit surface. The map and scope pages read their keys, draw a background, then
// pass a range and a rotation to console_plot_contacts, which projects sonar marks and sensor
// contacts around the watched object. The hold page repaints only while its redraw count is above
// zero, and the camera page picks one of two inset views. Fills and Glide views run with the
// surface unlocked, so surface_relock must refresh cockpit_surface and cockpit_pitch before pixels
// are written again.
float console_map_zoom = 63.9f;
int32_t console_map_heading_up = 1;
// World distance that spans the 64 pixels from page centre to edge; 3200 gives 50 units per pixel.
// The scope keys hold it between 1000 and 6000.
uint32_t console_scope_range = 3200;
// Tick stamp from which the camera page measures its 1000 ms before it may switch to the automatic
// camera view.
uint32_t auto_camera_target_time = 0;

// Codes 1-48 by code, 50-66 by code - 18; odd entries "eco", even "pro".
constexpr blip_colour blip_table_entry(int n)
{
    // A zero colour means no blip: the plotter skips the object. Entry 47 does the same.
    if (n == 0)
        return {0, 0};
    if (n == 23)
        return {0xFFFFFFFFu, 0};
    if (n == 24)
        return {0xD3DFD3DFu, 0};
    if (n == 47)
        return {0, 0};
    if (n == 48)
        return {0xFFE0FFE0u, 0};
    return {(n & 1) ? 0xDEFBDEFBu : 0xB0BEB0BEu, 0};
}
const blip_colour class_blip_colours[49] = {
    blip_table_entry(0),  blip_table_entry(1),  blip_table_entry(2),  blip_table_entry(3),  blip_table_entry(4),
    blip_table_entry(5),  blip_table_entry(6),  blip_table_entry(7),  blip_table_entry(8),  blip_table_entry(9),
    blip_table_entry(10), blip_table_entry(11), blip_table_entry(12), blip_table_entry(13), blip_table_entry(14),
    blip_table_entry(15), blip_table_entry(16), blip_table_entry(17), blip_table_entry(18), blip_table_entry(19),
    blip_table_entry(20), blip_table_entry(21), blip_table_entry(22), blip_table_entry(23), blip_table_entry(24),
    blip_table_entry(25), blip_table_entry(26), blip_table_entry(27), blip_table_entry(28), blip_table_entry(29),
    blip_table_entry(30), blip_table_entry(31), blip_table_entry(32), blip_table_entry(33), blip_table_entry(34),
    blip_table_entry(35), blip_table_entry(36), blip_table_entry(37), blip_table_entry(38), blip_table_entry(39),
    blip_table_entry(40), blip_table_entry(41), blip_table_entry(42), blip_table_entry(43), blip_table_entry(44),
    blip_table_entry(45), blip_table_entry(46), blip_table_entry(47), blip_table_entry(48),
};

// Indexed by a player's colour number in multiplayer. These are single 565 values, which the
// plotter doubles into a pair by multiplying by 0x10001, so 0x630C becomes 0x630C630C.
const uint16_t ship_colours[16] = {0x630C, 0x7B66, 0x8228, 0x0841, 0x7383, 0x4210, 0x8871, 0x9AA0,
                                   0xA0C0, 0xC34F, 0xB5A3, 0x3343, 0x2D38, 0x8438, 0xDEDB, 0x7E2F};

namespace {

constexpr int SURFACE_W = 640, SURFACE_H = 480;

// Fixed-key flag indices (plain table 12-16: '[' ']' 'P' ';' ''').
constexpr int KEY_ZOOM_IN = 12, KEY_ZOOM_OUT = 13, KEY_HEADING = 14, KEY_RANGE_DOWN = 15, KEY_RANGE_UP = 16;

constexpr uint32_t TEXT_NORMAL = 0x87728772u;
constexpr uint32_t TEXT_WARNING = 0xE2C8E2C8u;
constexpr uint32_t CAMERA_LABEL = 0x03E003E0u;

// The round counts and colours last seen by the hold page. A difference from the current slot is
// what triggers a repaint.
uint32_t hold_counts[10];
uint32_t hold_colours[10] = {TEXT_NORMAL, TEXT_NORMAL, TEXT_NORMAL, TEXT_NORMAL, TEXT_NORMAL,
                             TEXT_NORMAL, TEXT_NORMAL, TEXT_NORMAL, TEXT_NORMAL, TEXT_NORMAL};

// The console's page area lies inside the surface and there is a surface to draw on. Console
// positions come from the frame and the docking bay; a bad one draws nothing.
bool console_ok(int32_t console)
{
    if (console < 0 || console >= CONSOLE_COUNT)
        return false;
    const console_display& c = consoles[console];
    // The largest corner accepted is 512, 352, which keeps all 128 columns and rows on the
    // surface. cockpit_surface itself is not tested here, so each drawer has to check it before
    // writing.
    return c.x >= 0 && c.y >= 0 && c.x <= SURFACE_W - CONSOLE_SIZE && c.y <= SURFACE_H - CONSOLE_SIZE;
}

// Two bytes per pixel, with the pitch in bytes. There is no range check, so callers clip x and y
// first.
uint8_t* pixel_address(int32_t x, int32_t y)
{
    return cockpit_surface + size_t(y) * cockpit_pitch + size_t(x) * 2;
}

void put_pixel(int32_t x, int32_t y, uint16_t c) { std::memcpy(pixel_address(x, y), &c, 2); }

// A 565 colour pair for the display.
uint32_t display_pair(uint32_t c)
{
    // For a 555 display, red and green move down one bit and the lowest green bit is dropped, so
    // 0xDEFB becomes 0x6F7B. The mask clears the low bits of the upper half before the shift, so
    // nothing leaks into the lower half of the pair.
    return display_is_565 ? c : ((c & 0xFFC0FFC0u) >> 1) | (c & 0x001F001Fu);
}

// The tables cover radius 127 and roots below 16384; blip rings reach radius 129, computed here.
int32_t square_of(int32_t r) { return r < 128 ? square_table[r] : r * r; }
// Truncated square root, with 0 for negative input. The table answers below 16384; a ring of
// radius 129 asks for up to 16641 and takes the computed path.
int32_t root_of(int32_t n)
{
    if (n < 0)
        return 0;
    if (n < 16384)
        return root_table[n];
    int32_t j = int32_t(std::sqrt(double(n)));
    // The floating-point root may land one off, so it is corrected in both directions until j is
    // the largest integer whose square does not exceed n.
    while (j * j > n)
        --j;
    while ((j + 1) * (j + 1) <= n)
        ++j;
    return j;
}

// A page coordinate from a float; NaN and far values become a point far off the page (the
// conversion of an out-of-range float is undefined).
int32_t page_coordinate(float v)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    // The replacement value is still small enough for the callers to add offsets or double it
    // without overflow.
    if (!(v > -100000.0f && v < 100000.0f))
        return -1000000;
    return int32_t(v);
}

const game_object* watched_object()
{
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return nullptr;
    return &objects[view_object];
}

// Accepts a null object, so it can be chained directly on watched_object. The record index is
// checked before it is used to reach the vehicle table.
const vehicle_state* vehicle_of(const game_object* o)
{
    if (!o || !(o->kind & OK_VEHICLE_RECORD) || o->record < 0 || o->record >= VEHICLE_CAPACITY)
        return nullptr;
    return &vehicles[o->record];
}

// The text origin is the page corner, so text positions are relative to the page, unlike the
// circle and disc drawers, which take surface coordinates. It captures the current address and
// pitch, so build it after any relock.
text_surface page_surface(int32_t console)
{
    return text_surface{pixel_address(consoles[console].x, consoles[console].y), cockpit_pitch, CONSOLE_SIZE,
                        CONSOLE_SIZE};
}

// Must follow an unlock. The lock may return another address or pitch, so pointers computed before
// it must not be reused.
void surface_relock()
{
    cockpit_surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
    cockpit_pitch = screen_pitch;
}

// One blip: a dot with a ring, or a disc with a ring.
void plot_blip(int32_t console, int32_t px, int32_t py, int32_t size, uint32_t colour, bool blinking)
{
    const int32_t x = consoles[console].x, y = consoles[console].y;
    // Covers tiny objects and also the negative size that page_coordinate gives for a bad value.
    // If the centre is off the page, the ring is left out as well.
    if (size < 3) {
        if (px < x || px >= x + CONSOLE_SIZE || py < y || py >= y + CONSOLE_SIZE)
            return;
        put_pixel(px, py, uint16_t(colour));
        console_circle(cockpit_surface, blinking ? 2 : 3, colour, px, py, x, y, x + 127, y + 127);
        return;
    }
    if (size > 255)
        return;
    // size is a diameter in pixels. The limit of 255 gives a disc radius of 127, the most
    // console_disc accepts, and a ring of up to 129.
    const int32_t r = size >> 1;
    console_circle(cockpit_surface, blinking ? r + 1 : r + 2, colour, px, py, x, y, x + 127, y + 127);
    // The disc spans 2r - 1 rows, so starting at py + 1 - r puts its middle row on py. Columns are
    // passed as byte offsets, and x * 2 + 254 is the last column of the page, inclusive.
    console_disc(cockpit_surface, r, colour, (px - r) * 2, py + 1 - r, x * 2, y, x * 2 + 254, y + 127);
}

} // namespace

void console_pages_reset()
{
    // With counts at 0 and colours normal, a loaded slot differs by its count and an empty one by
    // its warning colour, so either causes a repaint the next time the hold page runs.
    for (int i = 0; i < 10; ++i) {
        hold_counts[i] = 0;
        hold_colours[i] = TEXT_NORMAL;
    }
}

void console_page_clear(uint32_t arg)
{
    // The low 31 bits are the console number; the flag for skipping the unlock and relock is
    // stripped off here.
    const int32_t console = int32_t(arg & 0x7FFFFFFFu);
    if (!console_ok(console))
        return;
    const console_display& c = consoles[console];
    const screen_rect rect{c.x, c.y, c.x + CONSOLE_SIZE, c.y + CONSOLE_SIZE};
    // The fill needs the surface unlocked. With the flag set, the caller has already unlocked it
    // and must relock it itself; without it, cockpit_surface may have changed on return.
    const bool relock = (arg & CONSOLE_CLEAR_NO_LOCK) == 0;
    if (relock)
        screen_unlock(SURFACE_DRAW_129);
    screen_fill(&rect, 0, SURFACE_DRAW_129);
    if (relock)
        surface_relock();
}

// Takes the surface origin, with centre and clip rectangle in surface pixels, right and bottom
// inclusive. Rows are stepped by cockpit_pitch, so the surface passed must have that pitch.
void console_circle(uint8_t* surface, int32_t radius, uint32_t colour, int32_t cx, int32_t cy, int32_t left,
                    int32_t top, int32_t right, int32_t bottom)
{
    if (!surface || radius < 0)
        return;
    // Never past the surface, whatever the clip rectangle.
    if (left < 0)
        left = 0;
    if (top < 0)
        top = 0;
    if (right > SURFACE_W - 1)
        right = SURFACE_W - 1;
    if (bottom > SURFACE_H - 1)
        bottom = SURFACE_H - 1;
    const uint16_t c = uint16_t(colour);
    const int32_t r2 = square_of(radius);
    // The radius times cos 45 degrees: one eighth of the circle is walked, and the other seven are
    // mirrored from it. For radius 3, i runs 2, 1, 0 and j comes out as 2, 2, 3.
    const int32_t i0 = int32_t(double(radius) * 0.7071067811865476);
    auto plot = [&](int32_t px, int32_t py) {
        if (px >= left && px <= right && py >= top && py <= bottom)
            std::memcpy(surface + size_t(py) * cockpit_pitch + size_t(px) * 2, &c, 2);
    };
    for (int32_t i = i0; i >= 0; --i) {
        const int32_t j = root_of(r2 - i * i);
        plot(cx + i, cy + j);
        plot(cx - i, cy + j);
        plot(cx + i, cy - j);
        plot(cx - i, cy - j);
        plot(cx + j, cy + i);
        plot(cx - j, cy + i);
        plot(cx + j, cy - i);
        plot(cx - j, cy - i);
    }
}

// Takes the surface origin as address. Horizontal positions are in bytes and vertical ones in
// rows, and the right and bottom clip limits are inclusive.
void console_disc(uint8_t* address, int32_t radius, uint32_t colour, int32_t x_bytes, int32_t top_row,
                  int32_t clip_left_bytes, int32_t clip_top, int32_t clip_right_bytes, int32_t clip_bottom)
{
    // The upper limit keeps the radicand within root_table, at most 127 * 127 = 16129.
    if (!address || radius < 1 || radius > 127)
        return;
    // Never past the surface, whatever the clip rectangle.
    if (clip_left_bytes < 0)
        clip_left_bytes = 0;
    if (clip_top < 0)
        clip_top = 0;
    if (clip_right_bytes > (SURFACE_W - 1) * 2)
        clip_right_bytes = (SURFACE_W - 1) * 2;
    if (clip_bottom > SURFACE_H - 1)
        clip_bottom = SURFACE_H - 1;
    const uint16_t c = uint16_t(colour);
    const int32_t rows = 2 * radius - 1;
    const int32_t r2 = radius * radius;
    for (int32_t n = 0; n < rows; ++n) {
        const int32_t row = top_row + n;
        if (row > clip_bottom)
            break;
        if (row < clip_top)
            continue;
        // k is the row's distance from the middle row and j the half width there. Radius 3 gives
        // five rows with k = 2, 1, 0, 1, 2 and widths of 5, 5, 7, 5, 5 pixels.
        const int32_t k = n < radius ? radius - 1 - n : n - (radius - 1);
        const int32_t j = root_of(r2 - k * k);
        int32_t start = x_bytes + (radius - j) * 2;
        int32_t length = 2 * j + 1;
        if (start < clip_left_bytes) {
            // Shortens the run by the pixels cut off on the left before start moves, since the
            // right-hand clip below relies on start and length agreeing. A row wholly outside ends
            // with a length below 1 and is skipped.
            length -= (clip_left_bytes >> 1) - (start >> 1);
            start = clip_left_bytes;
        }
        const int32_t last = (start >> 1) + length - 1;
        if (last > (clip_right_bytes >> 1))
            length -= last - (clip_right_bytes >> 1);
        if (length < 1)
            continue;
        uint8_t* p = address + size_t(row) * cockpit_pitch + size_t(start >> 1) * 2;
        for (int32_t i = 0; i < length; ++i)
            std::memcpy(p + size_t(i) * 2, &c, 2);
    }
}

// Projects around the watched object, drawing sonar marks first so that blips cover them. rotation
// is in radians, and callers pass the negated yaw for a heading-up page or 0 for a fixed one.
void console_plot_contacts(int32_t console, float range, float rotation, uint32_t mark_scale)
{
    const game_object* centre = watched_object();
    if (!console_ok(console) || !cockpit_surface || !centre || !(range > 0.0f))
        return;
    const int32_t x = consoles[console].x, y = consoles[console].y;
    // range / 64, the world units per pixel. The map at zoom 63.9 passes 20448, which gives 319.5
    // units per pixel.
    const float scale = range * 0.015625f;
    const float s = std::sin(rotation), c = std::cos(rotation);
    auto to_page = [&](float wx, float wz, int32_t* px, int32_t* py) {
        const float dx = (wx - centre->x) / scale, dz = (wz - centre->z) / scale;
        *px = x + 64 + page_coordinate(dx * c + dz * s);
        *py = y + 64 + page_coordinate(dx * s - dz * c);
    };

    const uint32_t mark_colour = display_is_565 ? 0x1A43u : 0x0D23u;
    const int32_t marks = sonar_mark_count < 0 ? 0 : sonar_mark_count > SONAR_MARK_MAX ? SONAR_MARK_MAX : sonar_mark_count;
    for (int32_t m = 0; m < marks; ++m) {
        const sonar_mark& mk = sonar_marks[m];
        // A mark grows with its ticks, at a rate set by the page: 128 ticks give a size of 11 on
        // the map and 37 on the scope. Sizes above 255 are not drawn.
        const uint32_t size = (uint32_t(mk.ticks) * mark_scale) >> 7;
        int32_t px, py;
        to_page(mk.x, mk.z, &px, &py);
        if (size < 3) {
            if (px >= x && px < x + CONSOLE_SIZE && py >= y && py < y + CONSOLE_SIZE)
                put_pixel(px, py, uint16_t(mark_colour));
        } else if (size <= 255) {
            const int32_t r = int32_t(size >> 1);
            console_disc(cockpit_surface, r, mark_colour, (px - r) * 2, py + 1 - r, x * 2, y, x * 2 + 254, y + 127);
        }
    }

    // The count is clamped to the array before it bounds the loop below.
    const int32_t contacts = sensor_contact_count < 0                     ? 0
                             : sensor_contact_count > SENSOR_CONTACT_MAX ? SENSOR_CONTACT_MAX
                                                                          : sensor_contact_count;
    const bool multiplayer = (game_flags & GAME_FLAG_MULTIPLAYER_RULES) != 0;
    const bool blink_phase = plat_ticks_ms() % 500 < 250;
    for (int32_t n = 0; n <= contacts; ++n) {
        // The loop runs one pass beyond the contacts for the watched object itself, so its blip
        // lands on top at the page centre.
        const int32_t index = n < contacts ? sensor_contacts[n] : view_object;
        if (index < 0 || index >= OBJECT_CAPACITY)
            continue;
        const game_object& o = objects[index];
        // Blip diameter in pixels. A radius of 100 at range 3200 gives 2.6, truncated to 2, which
        // draws as a dot with a ring.
        const int32_t size = page_coordinate(o.radius * 84.0f / range);
        const int32_t code = o.class_code;
        uint32_t colour = 0;
        bool blink = false;
        // Code 16 (the sixteenth player slot) takes its ship colour like codes 1-15.
        if (multiplayer && code >= 1 && code <= 16) {
            const int32_t ship = player_color[code - 1];
            // A colour number from the session outside 0-15 draws no blip.
            if (ship < 0 || ship > 15)
                continue;
            colour = uint32_t(ship_colours[ship]) * 0x10001u;
        } else {
            // Codes 50-66 share entries 32-48, and other codes outside 1-48 fall to entry 0, which
            // draws nothing. Code 66 therefore takes the colour of entry 48.
            int32_t entry = code >= 1 && code <= 48 ? code : code >= 50 && code <= 66 ? code - 18 : 0;
            colour = class_blip_colours[entry].colour;
            blink = class_blip_colours[entry].blink != 0;
        }
        if (colour == 0)
            continue;
        colour = display_pair(colour);
        int32_t px, py;
        to_page(o.x, o.z, &px, &py);
        plot_blip(console, px, py, size, colour, blink && blink_phase);
    }
}

void console_page_terrain_map(int32_t console)
{
    if (!console_ok(console))
        return;
    if (glide_active) {
        // In Glide mode the surface stays unlocked through the clear and the map drawing, and is
        // relocked before the contacts are plotted with direct pixel writes.
        screen_unlock(SURFACE_DRAW_129);
        console_page_clear(uint32_t(console) | CONSOLE_CLEAR_NO_LOCK);
    }
    if (fkey_flags[0][KEY_ZOOM_IN] == 0xFF) {
        // The zoom keys are not acknowledged, so they act on each call while the flag reads 0xFF.
        // The zoom stays between 10 and 63.9.
        console_map_zoom -= 5.0f;
        if (console_map_zoom <= 10.0f)
            console_map_zoom = 10.0f;
    }
    if (fkey_flags[0][KEY_ZOOM_OUT] == 0xFF) {
        console_map_zoom += 5.0f;
        if (console_map_zoom >= 63.9f)
            console_map_zoom = 63.9f;
    }
    if (fkey_flags[0][KEY_HEADING] == 0xFF) {
        console_map_heading_up ^= 1;
        // Marks the key as handled, so holding it does not flip the orientation again on the next
        // call.
        fkey_flags[0][KEY_HEADING] = 0xFE;
    }
    const game_object* o = watched_object();
    const int32_t x = consoles[console].x, y = consoles[console].y;
    const float yaw = o ? o->yaw : 0.0f;
    // In 3dfx mode the map draws through Glide: no surface address (nullptr).
    if (o && (glide_active || cockpit_surface))
        view_map_top(glide_active ? nullptr : pixel_address(x, y), x, y, o->x, o->z,
                     console_map_heading_up ? yaw : 0.0f, console_map_zoom);
    if (glide_active)
        surface_relock();
    // The factor 320 converts the zoom to the plotter's range, making one pixel zoom * 5 world
    // units. The yaw is negated here though the map view takes it as it is.
    console_plot_contacts(console, console_map_zoom * 320.0f, console_map_heading_up ? -yaw : 0.0f, 11);
}

void console_page_scope(int32_t console)
{
    if (!console_ok(console))
        return;
    console_page_clear(uint32_t(console));
    if (fkey_flags[0][KEY_RANGE_DOWN] == 0xFF)
        console_scope_range = console_scope_range - 250 <= 1000 ? 1000 : console_scope_range - 250;
    if (fkey_flags[0][KEY_RANGE_UP] == 0xFF)
        console_scope_range = console_scope_range + 250 >= 6000 ? 6000 : console_scope_range + 250;
    // Tested after the clear, because the clear relocks the surface and the lock can fail to give
    // an address.
    if (!cockpit_surface)
        return;
    const int32_t x = consoles[console].x, y = consoles[console].y;
    const uint32_t ring = display_is_565 ? 0x0200u : 0x0100u;
    // Rings stand for roughly 1000 world units each: 64 pixels times 1000 over the range, plus
    // one. Range 3200 gives a step of 21 and rings at 21, 42, 63 and 84.
    const int32_t step = int32_t(64000 / console_scope_range + 1);
    // The page corners lie about 90.5 pixels from the centre, so a larger ring would fall outside
    // the page.
    for (int32_t r = step; r < 91; r += step)
        console_circle(cockpit_surface, r, ring, x + 64, y + 64, x, y, x + 127, y + 127);
    for (int32_t i = 0; i < CONSOLE_SIZE; ++i) {
        put_pixel(x + 64, y + i, uint16_t(ring));
        put_pixel(x + i, y + 64, uint16_t(ring));
    }
    const game_object* o = watched_object();
    console_plot_contacts(console, float(console_scope_range), o ? -o->yaw : 0.0f, 37);
}

void console_page_hold(int32_t console)
{
    if (!console_ok(console))
        return;
    const vehicle_state* v = vehicle_of(watched_object());
    if (!v)
        return;
    const char* names[10] = {};
    for (int i = 0; i < 10; ++i) {
        const weapon_slot& slot = v->slots[i];
        // Slots without a usable weapon row or name keep a null name, and the drawing loop skips
        // them without leaving a blank line.
        if (slot.row >= WEAPON_ROWS)
            continue;
        names[i] = weapon_cockpit_name(slot.row);
        if (!names[i])
            continue;
        const uint32_t count = uint16_t(slot.rounds);
        if (count != hold_counts[i]) {
            hold_counts[i] = count;
            // The redraw count is set to the number of screen buffers, so the new text reaches
            // each of them as they take turns.
            consoles[console].redraw = screen_buffer_count;
        }
        const uint32_t colour = count != 0 ? TEXT_NORMAL : TEXT_WARNING;
        if (colour != hold_colours[i]) {
            hold_colours[i] = colour;
            consoles[console].redraw = screen_buffer_count;
        }
    }
    if (consoles[console].redraw <= 0)
        return;
    consoles[console].redraw -= 1;
    console_page_clear(uint32_t(console));
    if (!cockpit_surface)
        return;
    // Text is clipped to the page: ten lines 14 rows apart reach past its bottom.
    const text_surface page = page_surface(console);
    int32_t row = 0;
    for (int i = 0; i < 10; ++i) {
        if (!names[i])
            continue;
        char label[12], count[12];
        // Slots 0-8 are labelled 1-9 and slot 9 is labelled 0.
        std::snprintf(label, sizeof label, "%lu", static_cast<unsigned long>(i < 9 ? i + 1 : 0));
        std::snprintf(count, sizeof count, "%lu", static_cast<unsigned long>(hold_counts[i]));
        uint32_t width = 0;
        for (const char* p = count; *p; ++p)
            width += font_b.advances[*p - GLYPH_FIRST];
        text_blit_clip(page, 0, row, label, font_b, 14, hold_colours[i], 8, TEXT_NO_LIMIT);
        text_blit_clip(page, 12, row, names[i], font_b, 14, hold_colours[i], 8, TEXT_NO_LIMIT);
        // The summed advances are halved to get a width in pixels, which right-aligns the count
        // against the page edge.
        text_blit_clip(page, CONSOLE_SIZE - int32_t(width / 2), row, count, font_b, 14, hold_colours[i], 8,
                       TEXT_NO_LIMIT);
        row += 14;
    }
}

void console_page_camera(int32_t console)
{
    if (!console_ok(console))
        return;
    const int32_t x = consoles[console].x, y = consoles[console].y;
    if (glide_active)
        screen_unlock(SURFACE_DRAW_129);
    const game_object* o = watched_object();
    const int32_t target = o ? o->target : -1;
    const bool has_target = target >= 0 && target < OBJECT_CAPACITY;
    // The automatic view needs a second since the time stamp, and either no valid target or a
    // watched object other than the player's. The player's own valid target is shown regardless of
    // the time.
    if ((!has_target || view_object != player_object) &&
        plat_ticks_since(plat_ticks_ms(), auto_camera_target_time) >= 1000) {
        if (glide_active || cockpit_surface)
            view_inset_camera(glide_active ? nullptr : pixel_address(x, y), x, y, 9);
        // Both ways out of this function must relock after the unlock above, or later drawing
        // would use a stale address.
        if (glide_active)
            surface_relock();
        return;
    }
    console_page_clear(glide_active ? uint32_t(console) | CONSOLE_CLEAR_NO_LOCK : uint32_t(console));
    // Within the first second of a target that is gone, the page stays clear.
    if (has_target && (glide_active || cockpit_surface))
        view_inset_object(glide_active ? nullptr : pixel_address(x, y), x, y, target);
    if (glide_active)
        surface_relock();
    if (!has_target || !cockpit_surface)
        return;
    // The label goes on after the relock, over the inset picture, since text is written straight
    // into the locked surface.
    text_blit_clip(page_surface(console), 2, 112, class_name(objects[target].class_code), font_b, 14, CAMERA_LABEL,
                   8, TEXT_NO_LIMIT);
}
