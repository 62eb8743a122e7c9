// The navigation instruments: compass tape, depth gauge, attitude display and line drawer.
#include "cockpit/nav.h"

#include "cockpit/cockpit.h"
#include "platform/clock.h"
#include "shell/fonts.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/pixel.h"

#include <cmath>
#include <cstdio>
#include <utility>

float marker_distance = 0.0f;
depth_warning_times depth_warnings = {};
cockpit_line_state line_state = {};

namespace {

constexpr int32_t SURFACE_W = 640, SURFACE_H = 480;
constexpr float PI = 3.14159265f;
constexpr float DEGREES = 57.2957763671875f;
constexpr float TICKS_PER_DEGREE = 0.13333334f;
constexpr float TICKS_PER_PIXEL = 0.041666668f;
constexpr int32_t FONT_A_LINE = 8, FONT_A_SPACE = 8, SYMBOL_LINE = 25;

const char* const compass_labels[8] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

// The pixel value of a colour pair on the current display.
uint16_t pixel_of(uint32_t pair)
{
    const uint16_t c = uint16_t(pair);
    return display_is_565 ? c : pixel_565_to_555(c);
}

void put(uint8_t* surface, uint32_t pitch, int64_t x, int64_t y, uint16_t c)
{
    if (!surface || x < 0 || y < 0 || x >= SURFACE_W || y >= SURFACE_H)
        return;
    *reinterpret_cast<uint16_t*>(surface + size_t(y) * pitch + size_t(x) * 2) = c;
}

void put(int64_t x, int64_t y, uint16_t c) { put(cockpit_surface, cockpit_pitch, x, y, c); }

text_surface surface() { return {cockpit_surface, cockpit_pitch, SURFACE_W, SURFACE_H}; }

void text(int32_t x, int32_t y, const char* s, uint32_t colour, uint32_t max_chars = TEXT_NO_LIMIT)
{
    text_blit_clip(surface(), x, y, s, font_a, FONT_A_LINE, colour, FONT_A_SPACE, max_chars);
}

void symbol(int32_t x, int32_t y, char c, uint32_t colour)
{
    const char s[2] = {c, 0};
    text_blit_clip(surface(), x, y, s, hud_symbol_set1, SYMBOL_LINE, colour, FONT_A_SPACE, 1);
}

// Width in pixels of text in font_a.
int32_t text_width(const char* s)
{
    uint32_t bytes = 0;
    for (; *s; ++s) {
        const unsigned c = static_cast<unsigned char>(*s);
        bytes += (c >= unsigned(GLYPH_FIRST) && c <= unsigned(GLYPH_LAST)) ? font_a.advances[c - GLYPH_FIRST]
                                                                            : uint32_t(FONT_A_SPACE);
    }
    return int32_t(bytes / 2);
}

const game_object* watched_object()
{
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return nullptr;
    return &objects[view_object];
}

const vehicle_state* vehicle_of(const game_object& o)
{
    if (!(o.kind & OK_VEHICLE_RECORD) || o.record < 0 || o.record >= vehicle_count || o.record >= VEHICLE_CAPACITY)
        return nullptr;
    return &vehicles[o.record];
}

// Angles and positions from a damaged state: NaN and infinities read as 0.
double finite_or_zero(float v) { return std::isfinite(v) ? double(v) : 0.0; }

// trunc of a value limited to the i32 range (no undefined conversion).
int64_t trunc_limited(double v)
{
    if (!(v == v))
        return 0;
    if (v > 2147483647.0)
        return 2147483647;
    if (v < -2147483648.0)
        return -2147483648LL;
    return int64_t(std::trunc(v));
}

bool network_session() { return (game_flags & GAME_FLAG_SESSION) != 0; }

bool blink_hidden() { return (plat_ticks_ms() % 512) >= 256; }

// The name shown for the target: its class name, or the player's name under multiplayer rules
// when a player pilots it.
const char* target_name(const game_object& t, uint32_t* max_chars)
{
    *max_chars = TEXT_NO_LIMIT;
    if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
        if (const vehicle_state* v = vehicle_of(t)) {
            if (v->pilot >= 0 && v->pilot < PILOT_CAPACITY) {
                const pilot& p = pilots[v->pilot];
                // The slot comes from the network: a slot outside the table shows the class name.
                if (p.controller_kind == 0 && p.slot_or_id >= 0 && p.slot_or_id < PLAYER_SLOTS) {
                    *max_chars = sizeof player_name[0];  // names need not be terminated
                    return player_name[p.slot_or_id];
                }
            }
        }
    }
    // class_name gives "" for codes without a name (code 50 and codes past the table).
    return class_name(t.class_code);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Compass tape.

void cockpit_compass(int32_t x, int32_t y, int32_t width)
{
    clear_rect_add(x - 6, y - 3, x + width + 8, y + 12);
    const game_object* o = watched_object();
    if (!o || !cockpit_surface)
        return;
    // The callers pass 332; a width beyond the surface would only spin the tick loop.
    if (width < 0)
        width = 0;
    if (width > SURFACE_W)
        width = SURFACE_W;

    // Single-precision arithmetic as the instrument's constants are given: a marker exactly behind
    // comes out at 180.0 degrees from the heading.
    const float yaw = std::isfinite(o->yaw) ? o->yaw : 0.0f;
    float heading = yaw * DEGREES;
    if (yaw < 0)
        heading += 360.0f;
    float s = heading * TICKS_PER_DEGREE - float(width) * TICKS_PER_PIXEL;
    if (s < 0)
        s += 48.0f;
    // A yaw outside one turn would put the tape past tick 48: wrap it into the turn.
    if (!(s >= 0.0f && s < 48.0f)) {
        s = std::fmod(s, 48.0f);
        if (s < 0)
            s += 48.0f;
        if (!(s >= 0.0f && s < 48.0f))
            s = 0.0f;
    }
    const int32_t whole = int32_t(s);
    int32_t k = whole + 1;
    if (k >= 48)
        k = 0;
    // The small addend absorbs the float error of the constants, so that an offset that is whole
    // in exact arithmetic stays whole (heading 0, width 332: offset 2, not 1).
    const int64_t first = int64_t(x) + 12 - int64_t((s - float(whole)) * 12.0f + 1.0f / 1024.0f);

    // Mission markers (not in network sessions).
    if (!network_session()) {
        for (int m = 0; m < 2; ++m) {
            const mission_marker& mk = mission_markers[m];
            if (!(mk.x < 1000000.0f))
                continue;
            const float dx = o->x - mk.x, dz = o->z - mk.z;
            const float distance = std::sqrt(dx * dx + dz * dz);
            marker_distance = distance;
            // A marker at the vehicle's own position (or a damaged position) has no bearing: not drawn.
            if (!(distance > 0.0f) || !std::isfinite(distance))
                continue;
            const float c = (dx < 0 ? -dz : dz) / distance;
            const float clamped = c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);
            const float bearing = dx < 0 ? std::acos(clamped) : std::acos(clamped) + PI;
            const float bd = bearing * DEGREES;
            float t = bd * TICKS_PER_DEGREE;
            if (t < 0)
                t += 48.0f;
            const float e = s + float(width) / 12.0f;
            bool on = false;
            if (e < 48.0f) {
                on = s < t && t < e;
            } else if (t > s) {
                on = true;
            } else if (t < e - 48.0f) {
                on = true;
                t += 48.0f;
            }
            int64_t pos = on ? int64_t((t - s) * 12.0f) : 0;
            if (pos == 0) {
                const float d = bd - heading;
                pos = ((d > 0 && d < 180.0f) || d < -180.0f) ? width : 0;
            }
            if (mk.marker_inside_flag && blink_hidden())
                continue;
            symbol(int32_t(x + pos - 5), y + 3, '&', m == 0 ? NAV_MARKER_1 : NAV_MARKER_2);
        }
    }

    // Tape: labels every 45 degrees, crosses between them, dots at the other ticks.
    const uint16_t c = pixel_of(NAV_NORMAL);
    const int64_t span = int64_t(x) + width - first + 11;
    const int64_t ticks = span > 0 ? span / 12 : 0;
    for (int64_t i = 0; i < ticks; ++i) {
        const int64_t tx = first + 12 * i;
        if (k % 6 == 0) {
            const char* label = compass_labels[k / 6];
            text(int32_t(tx - text_width(label) / 2 + 1), y - 4, label, NAV_NORMAL);
        } else if (k % 6 == 3) {
            put(tx - 1, y, c);
            put(tx + 1, y, c);
            put(tx, int64_t(y) - 1, c);
            put(tx, int64_t(y) + 1, c);
        } else {
            put(tx, y, c);
        }
        k = (k + 1) % 48;
    }

    symbol(x + width / 2 - 10, y - 6, '%', NAV_NORMAL);

    // Shown with a lock or a target; a lock without a target object has no name to show.
    if (o->target >= 0 && o->target < OBJECT_CAPACITY) {
        uint32_t max_chars;
        const char* name = target_name(objects[o->target], &max_chars);
        text(x + 2, y + 4, name, NAV_NORMAL, max_chars);
    }
}

// ---------------------------------------------------------------------------------------------
// Depth gauge.

void cockpit_depth_gauge(int32_t x, int32_t y, int32_t height)
{
    clear_rect_add(x - 4, y, x + 4, y + height);
    const game_object* o = watched_object();
    if (!o || !cockpit_surface)
        return;
    // The callers pass 214; more than the surface's rows would only spin the tick loop.
    if (height < 0)
        height = 0;
    if (height > SURFACE_H)
        height = SURFACE_H;
    const uint16_t normal = pixel_of(NAV_NORMAL);

    // Height above the floor, taken as unsigned and limited to 1999 (below the floor, far above it
    // and a damaged state all read 1999).
    const vehicle_state* v = vehicle_of(*o);
    const double above = v ? double(o->y) - double(v->ground) : 1999.0;
    const int64_t a = (above >= 0.0 && above < 1999.0) ? int64_t(above) : 1999;
    const int32_t half = height / 2;
    const int64_t bar = a * half / 2000;
    for (int64_t r = int64_t(y) + half + bar; r < int64_t(y) + half + half; ++r) {
        put(int64_t(x) - 4, r, normal);
        put(int64_t(x) - 3, r, normal);
    }
    const int64_t m = int64_t(y) + half;
    put(int64_t(x) - 5, m, normal);
    put(int64_t(x) - 3, m, normal);
    put(int64_t(x) - 4, m + 1, normal);
    put(int64_t(x) - 6, m - 1, normal);
    put(int64_t(x) - 2, m - 1, normal);

    const uint32_t d = 30000u - uint32_t(int32_t(trunc_limited(finite_or_zero(o->y) * 0.05)));
    clear_rect_add(x - 70, y + 8, x - 6, y + 43);

    // The class's five limits: the four of object_class_table (with the mission's offsets) and the
    // last column of the depth bands. A subtype outside the table reads row 0.
    const int row = o->subtype < CLASS_ROWS ? o->subtype : 0;
    const object_class& cl = object_class_table[row];
    const uint32_t limits[5] = {uint32_t(cl.shallow_damage_limit), uint32_t(cl.shallow_limit),
                                uint32_t(cl.depth_limit), uint32_t(cl.depth_damage_limit),
                                uint32_t(depth_band_table[row][4])};
    int zone = 5;
    for (int k = 0; k < 5; ++k)
        if (d < limits[k]) {
            zone = k;
            break;
        }
    const uint32_t gauge = zone == 2 ? NAV_NORMAL : NAV_WARNING;

    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(d));
    text(x - 39, y + 20, buffer, NAV_NORMAL);

    const uint32_t now = plat_ticks_ms();
    if (zone != 2) {
        const bool high = zone < 2;
        uint32_t& last = high ? depth_warnings.high : depth_warnings.low;
        uint32_t& spoken = high ? depth_warnings.high_spoken : depth_warnings.low_spoken;
        if (high)
            text(x - 27, y + 33, "high", NAV_WARNING);
        else
            text(x - 26, y + 33, "low", NAV_WARNING);
        if (plat_ticks_since(now, last) > 2000) {
            if (plat_ticks_since(now, spoken) > 40000) {
                cockpit_sound(high ? 29 : 30);
                spoken = now;
            } else {
                cockpit_sound(11);
            }
            last = now;
        }
        symbol(x - 39, y + 33, '+', (zone == 1 || zone == 3) ? NAV_NORMAL : NAV_WARNING);
        symbol(294, cockpit_mode == 0 ? 196 : 313, '"', NAV_WARNING);
    } else {
        depth_warnings.high = 0;
        depth_warnings.low = 0;
    }

    // Scale: a tick every four rows, one per five depth units, longer at multiples of 25.
    const uint16_t tick = pixel_of(gauge);
    uint32_t value = d - uint32_t(half * 5) / 4;
    const uint32_t r = 5 - value % 5;
    int64_t row_y = y;
    if (r != 5) {
        value += r;
        row_y += (4 * r) / 5 + 1;
    }
    for (; row_y < int64_t(y) + height; row_y += 4) {
        put(x, row_y, tick);
        put(int64_t(x) + 1, row_y, tick);
        if (value % 25 == 0)
            put(int64_t(x) + 2, row_y, tick);
        value += 5;
    }

    symbol(x - 42, y + 19, ')', NAV_NORMAL);
    symbol(x - 47, y + 6, '(', NAV_NORMAL);

    if (network_session())
        return;
    // A damaged (NaN) distance reads as none.
    if (marker_distance >= 0.0f && marker_distance < 99999.0f) {
        const uint32_t D = uint32_t(marker_distance);
        std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(D));
        text(x - 10 - text_width(buffer), y + 7, buffer, NAV_NORMAL);
        if (D < 2000)
            symbol(x - 44, y + 9, '\'', NAV_NORMAL);
    }
    const uint32_t seconds = uint32_t(mission_countdown);
    if (seconds < 1000000) {
        const uint32_t part = seconds % 60;
        std::snprintf(buffer, sizeof buffer, "%lu:%s%lu", static_cast<unsigned long>(seconds / 60),
                      part < 10 ? "0" : "", static_cast<unsigned long>(part));
        text(x - 70, y + 7, buffer, seconds < 60 ? NAV_WARNING : NAV_NORMAL);
    }
}

// ---------------------------------------------------------------------------------------------
// Attitude display.

namespace {

const int16_t attitude_frame[][2] = {
    {25, 403}, {27, 403}, {54, 403}, {55, 403}, {26, 404}, {16, 408}, {36, 408}, {54, 411}, {11, 416},
    {41, 416}, {12, 417}, {40, 417}, {52, 417}, {53, 417}, {54, 417}, {55, 417}, {11, 418}, {41, 418},
    {54, 424}, {16, 427}, {36, 427}, {26, 431}, {54, 431}, {55, 431}, {25, 432}, {27, 432},
};

void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    line_state.x0 = uint32_t(x0);
    line_state.y0 = uint32_t(y0);
    line_state.x1 = uint32_t(x1);
    line_state.y1 = uint32_t(y1);
    cockpit_line();
}

} // namespace

void cockpit_attitude()
{
    const game_object* o = watched_object();
    if (!o)
        return;
    if (cockpit_mode == 0) {
        horizon_ball(cockpit_surface, o->roll, o->pitch, 0);
        return;
    }
    if (cockpit_mode != 2 || !cockpit_surface)
        return;

    line_state.colour = NAV_NORMAL;
    line_state.surface = cockpit_surface;
    line_state.pitch = cockpit_pitch;
    const double roll = finite_or_zero(o->roll);
    const double c = std::cos(roll), s = std::sin(roll);
    const int32_t a = int32_t(3.0 * c), b = int32_t(3.0 * s), C = int32_t(12.0 * c), S = int32_t(12.0 * s);
    line(26 + a, 418 + b, 26 + C, 418 + S);
    line(26 - a, 418 - b, 26 - C, 418 - S);
    line(26 + a, 418 + b, 26 + b, 418 - a);
    line(26 - a, 418 - b, 26 + b, 418 - a);

    const uint16_t px = pixel_of(NAV_NORMAL);
    // A pitch far outside a half turn is limited to the surface's rows.
    int64_t p = trunc_limited(finite_or_zero(o->pitch) * 9.549296);
    if (p < -480)
        p = -480;
    if (p > 480)
        p = 480;
    const int64_t top = p < 0 ? 417 + p : 417, bottom = p < 0 ? 417 : 417 + p;
    for (int64_t r = top; r <= bottom; ++r) {
        put(50, r, px);
        put(51, r, px);
    }
    put(52, top, px);
    put(52, bottom, px);
    for (const auto& f : attitude_frame)
        put(f[0], f[1], px);
    clear_rect_add(14, 403, 54, 432);
}

// ---------------------------------------------------------------------------------------------
// Line drawer: one pixel per step of the major axis, the minor axis stepped by the carries of a
// 32-bit fraction accumulator.

void cockpit_line()
{
    uint32_t x0 = line_state.x0, x1 = line_state.x1, y0 = line_state.y0, y1 = line_state.y1;
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    // End points far outside the surface (a wrapped negative value) would make billions of steps:
    // such a line is not drawn.
    if (x1 > 0xFFFF || y0 > 0xFFFF || y1 > 0xFFFF)
        return;
    const uint16_t c = pixel_of(line_state.colour);
    const uint32_t dx = x1 - x0;
    const int64_t ystep = y1 >= y0 ? 1 : -1;
    const uint32_t dy = y1 >= y0 ? y1 - y0 : y0 - y1;
    int64_t x = x0, y = y0;
    if (dy < dx) {
        const uint32_t f = uint32_t((uint64_t(dy) << 32) / dx);
        uint32_t acc = f;
        for (uint32_t i = 0; i <= dx; ++i) {
            put(line_state.surface, line_state.pitch, x, y, c);
            ++x;
            const uint64_t sum = uint64_t(acc) + f;
            if (sum >> 32)
                y += ystep;
            acc = uint32_t(sum);
        }
    } else if (dy > dx) {
        const uint32_t f = uint32_t((uint64_t(dx) << 32) / dy);
        uint32_t acc = f;
        for (uint32_t i = 0; i <= dy; ++i) {
            put(line_state.surface, line_state.pitch, x, y, c);
            y += ystep;
            const uint64_t sum = uint64_t(acc) + f;
            if (sum >> 32)
                ++x;
            acc = uint32_t(sum);
        }
    } else {
        for (uint32_t i = 0; i <= dx; ++i)
            put(line_state.surface, line_state.pitch, x + i, y + ystep * int64_t(i), c);
    }
}
