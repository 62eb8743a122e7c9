// Weapon, target and status displays of the cockpit.
#include "cockpit/displays.h"

#include "cockpit/cockpit.h"
#include "cockpit/messages.h"
#include "cockpit/nav.h"
#include "cockpit/sprites.h"
#include "platform/clock.h"
#include "shell/fonts.h"
#include "shell/sound.h"
#include "sim/sim_step.h"
#include "sim/weapon_kinds.h"
#include "system/pixel.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// ---------------------------------------------------------------------------------------------
// Tables and state.

namespace {

// The hold page and the readout draw at most 31 characters of a name.
constexpr bool cockpit_names_fit()
{
    for (const weapon_kind_row& k : weapon_kind_rows)
        if (k.cockpit_name)
            for (int c = 0; k.cockpit_name[c]; ++c)
                if (c == 31)
                    return false;
    return true;
}
static_assert(cockpit_names_fit(), "a cockpit name holds at most 31 characters");

} // namespace

display_state_record display_state;

namespace {

constexpr int32_t SURFACE_W = 640;
constexpr int32_t SURFACE_H = 480;
constexpr uint32_t WARNING_INTERVAL_MS = 40000;

constexpr int32_t SET1_LINE = 25, SET2_LINE = 32, SET3_LINE = 22, FONT_A_LINE = 8;
constexpr uint32_t SPACE_ADVANCE = 8;

// Panel pictures read here (the frame's lamp step keeps their lit flags).
constexpr int IMG_SPEED = 2, IMG_SPEED_BACK = 3, IMG_DAMAGE = 4, IMG_DAMAGE_BACK = 5, IMG_ENERGY = 6,
              IMG_ENERGY_BACK = 7, IMG_REVERSE = 8, IMG_REVERSE_BACK = 9, IMG_ENGINE = 10, IMG_SONAR = 12,
              IMG_REPAIR = 14, IMG_HEADLIGHTS = 16, IMG_DOCKING = 18, IMG_MESSAGE = 20, IMG_LAMPS_FIRST = 10;

// The displays' sounds play through the cockpit's; the screen sound recorder sees them first.
void display_sound(uint32_t id)
{
    screen_sound_note(sound_screen::cockpit_displays, id);
    cockpit_sound(id);
}

// True (and the time restarted) when more than 40 s have passed since `last`.
bool warning_due(uint32_t& last, uint32_t now)
{
    if (plat_ticks_since(now, last) <= WARNING_INTERVAL_MS)
        return false;
    last = now;
    return true;
}

// The surface is usable only with a full 640-pixel row per pitch; without one nothing is drawn.
bool surface_ok() { return cockpit_surface != nullptr && cockpit_pitch >= uint32_t(SURFACE_W) * 2; }

text_surface surface() { return text_surface{cockpit_surface, cockpit_pitch, SURFACE_W, SURFACE_H}; }

void put_pixel(int64_t x, int64_t y, uint32_t colour_pair)
{
    if (x < 0 || y < 0 || x >= SURFACE_W || y >= SURFACE_H || !surface_ok())
        return;
    uint32_t c = display_is_565 ? colour_pair : pixel_pair_565_to_555(colour_pair);
    auto* row = reinterpret_cast<uint16_t*>(cockpit_surface + uint64_t(y) * cockpit_pitch);
    row[x] = uint16_t(c);
}

// Text in font_a; returns the pen's x after it.
int64_t draw_text(int64_t x, int64_t y, const char* text, uint32_t colour_pair)
{
    if (!surface_ok() || x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX)
        return x;
    return text_blit_clip(surface(), int32_t(x), int32_t(y), text, font_a, FONT_A_LINE, colour_pair, SPACE_ADVANCE,
                          TEXT_NO_LIMIT);
}

// One symbol ('!' the set's first) with its cell's top-left at (x, y).
void draw_symbol(const font_tables& set, int32_t line_height, char symbol, int64_t x, int64_t y, uint32_t colour_pair)
{
    if (!surface_ok() || x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX)
        return;
    const char text[2] = {symbol, 0};
    text_blit_clip(surface(), int32_t(x), int32_t(y), text, set, line_height, colour_pair, SPACE_ADVANCE, 1);
}

// The watched vehicle and its class row; false when the view follows no usable vehicle.
struct watched_vehicle {
    game_object* object;
    vehicle_state* vehicle;
    const object_class* cls;
};

// Without a usable vehicle the readout, markers, meters and warnings are left out.
bool watched(watched_vehicle& w)
{
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return false;
    game_object& o = objects[view_object];
    if (!(o.kind & OK_VEHICLE_RECORD) || o.record < 0 || o.record >= VEHICLE_CAPACITY || o.subtype >= CLASS_ROWS)
        return false;
    w.object = &o;
    w.vehicle = &vehicles[o.record];
    w.cls = &object_class_table[o.subtype];
    return true;
}

// float -> int64 for the screen arithmetic: NaN counts as 0 and the value is limited to +-limit,
// so that the truncation below is defined (a direction of z = 0.000001 gives huge quotients).
double finite_limited(double v, double limit)
{
    if (std::isnan(v))
        return 0.0;
    return v < -limit ? -limit : (v > limit ? limit : v);
}

// The last picture the lamp loop draws: the last of the set, except EF whose last picture (42) is
// its second panel.
int32_t lamp_loop_last()
{
    int32_t last = panel_image_count == 43 ? 41 : panel_image_count - 1;
    return last < PANEL_IMAGE_MAX ? last : PANEL_IMAGE_MAX - 1;
}

// ---------------------------------------------------------------------------------------------
// Weapon panel.

void weapon_readout(const watched_vehicle& w, bool mode2, uint32_t now)
{
    int8_t slot = int8_t(w.vehicle->secondary_slot);
    // A selected slot outside the ten slots shows nothing.
    if (slot < 0 || slot >= 10)
        return;
    const weapon_slot& s = w.vehicle->slots[slot];
    if (s.row >= WEAPON_ROWS)  // a row past the weapon table shows nothing
        return;
    const char* name = weapon_cockpit_name(s.row);
    if (!name)
        return;
    uint32_t count = uint16_t(s.rounds);
    uint32_t countdown = uint16_t(s.reload);
    int kind = weapon_kind(s.row);  // a kind past the reload times counts as none
    uint32_t reload_time = kind >= 0 && kind < WEAPON_KINDS ? w.cls->reload_ticks[kind] : 0;
    int32_t bars = weapon_ready_bars(count, countdown, reload_time);
    uint32_t colour = count == 0 ? DISPLAY_WARNING : DISPLAY_NORMAL;

    int64_t x = mode2 ? 209 : 154;
    int64_t y = mode2 ? 460 : 273;
    char text[48];
    std::snprintf(text, sizeof text, "%s  ", name);
    // X1, where the count starts, is taken after the two spaces that follow the name.
    int64_t x1 = draw_text(x, y, text, colour);
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(count));
    int64_t x2 = draw_text(x1, y, text, colour);

    if (count < 5 && warning_due(display_state.last_low_count, now))
        display_sound(32);

    put_pixel(x1 - 1, y + 8, colour);
    for (int64_t px = x1 - 1; px <= x2 - 1; ++px)
        put_pixel(px, y + 9, colour);
    put_pixel(x2, y + 8, colour);
    put_pixel(x2 + 1, y + 7, colour);
    put_pixel(x2 + 2, y + 6, colour);
    put_pixel(x2 + 1, y + 5, colour);
    for (int32_t b = 0; b < bars; ++b)
        for (int64_t r = 1; r <= 7; ++r)
            put_pixel(x2 + 4 + 2 * b, y + r, colour);
}

void target_markers(const watched_vehicle& w, bool mode2, uint32_t now)
{
    const vehicle_state& v = *w.vehicle;
    // Directions are limited to +-80000 before the conversions below (z near 0 divides by 1e-6).
    constexpr double LIMIT = 80000.0;
    double x = finite_limited(v.target_delta[0], LIMIT);
    double y = finite_limited(v.target_delta[1], LIMIT);
    double z = finite_limited(v.target_delta[2], LIMIT);
    int64_t px = int64_t(std::trunc(304.0 + 256.0 * x));
    int64_t py = int64_t(std::trunc(240.0 - 256.0 * y - 80.0 - 16.0));

    if (v.lock & 0x01) {
        if (!mode2)
            draw_symbol(hud_symbol_set2, SET2_LINE, '\'', px, py, DISPLAY_WARNING);
        if (!display_state.lock_sound) {
            if (display_state.lock_counter == 5) {
                display_sound(28);
                display_state.lock_counter = 0;
            } else {
                display_sound(7);
                ++display_state.lock_counter;
            }
            display_state.lock_time = now;
            display_state.lock_sound = 1;
        }
        return;
    }
    display_state.lock_sound = 0;
    display_state.lock_time = 0;
    if (w.object->target < 0 || mode2)
        return;

    if (z > 0.0 && px > 138 && px < 470 && py > 37 && py < 251) {
        draw_symbol(hud_symbol_set2, SET2_LINE, '!', px, py, DISPLAY_NORMAL);
        return;
    }
    double xd = x, yd = y;
    if (z <= 0.0) {
        double zd = z == 0.0 ? 0.000001 : z;
        xd = finite_limited(-x / zd, LIMIT);
        yd = finite_limited(-y / zd, LIMIT);
    }
    int64_t ix = int64_t(std::trunc(xd * 25600.0));
    int64_t iy = int64_t(std::trunc(yd * 25600.0));
    int64_t ax = std::llabs(ix), ay = std::llabs(iy);
    if (ix < 0 && ax >= ay)
        draw_symbol(hud_symbol_set2, SET2_LINE, '$', 138, (107 * iy) / ix + 240 - 96, DISPLAY_NORMAL);
    else if (ix > 0 && ax >= ay)
        draw_symbol(hud_symbol_set2, SET2_LINE, '%', 470, 240 - (107 * iy) / ix - 96, DISPLAY_NORMAL);
    else if (iy > 0 && iy >= ax)
        draw_symbol(hud_symbol_set2, SET2_LINE, '"', 304 - (166 * ix) / (-iy), 37, DISPLAY_NORMAL);
    else if (iy < 0 && -iy >= ax)
        draw_symbol(hud_symbol_set2, SET2_LINE, '#', (166 * ix) / (-iy) + 304, 251, DISPLAY_NORMAL);
}

void crosshair_and_corners()
{
    draw_symbol(hud_symbol_set1, SET1_LINE, '!', 293, 149, DISPLAY_NORMAL);
    static const int32_t wide[] = {154, 158, 162, 478, 482, 486};
    for (int32_t x : wide) {
        put_pixel(x, 53, DISPLAY_NORMAL);
        put_pixel(x, 267, DISPLAY_NORMAL);
    }
    static const int32_t rows[] = {57, 61, 259, 263};
    for (int32_t y : rows) {
        put_pixel(154, y, DISPLAY_NORMAL);
        put_pixel(486, y, DISPLAY_NORMAL);
    }
}

// ---------------------------------------------------------------------------------------------
// Status bars.

void meters_mode0(const watched_vehicle* w)
{
    for (int32_t k = IMG_LAMPS_FIRST; k <= lamp_loop_last(); ++k) {
        if (panel_images[k].redraw > 0) {
            panel_blit(k);
            --panel_images[k].redraw;
        }
    }
    if (!w)
        return;
    const vehicle_state& v = *w->vehicle;
    const object_class& c = *w->cls;
    // The class's max speed is its max_throttle. No speed meter for a class whose max speed is not
    // above 0 (the division has no result).
    if (c.max_throttle > 0.0f) {
        bool reverse = v.speed < 0.0f;
        panel_blit_split(reverse ? IMG_REVERSE : IMG_SPEED, reverse ? IMG_REVERSE_BACK : IMG_SPEED_BACK,
              speed_meter_rows(v.speed, c.max_throttle, meter_rows[0]));
    }
    if (c.max_armor != 0)
        panel_blit_split(IMG_DAMAGE, IMG_DAMAGE_BACK, level_meter_rows(v.armor, c.max_armor, meter_rows[1]));
    if (c.max_energy != 0)
        panel_blit_split(IMG_ENERGY, IMG_ENERGY_BACK, level_meter_rows(v.energy, c.max_energy, meter_rows[2]));
}

void segment_bar(int32_t x, int64_t value, int64_t max_value, const uint32_t colours[3], int32_t row1, int32_t row2)
{
    int64_t n = bar_first_segment(value, max_value);
    if (n < 0 || n > 11)
        return;
    for (int64_t k = n; k < 12; ++k) {
        int32_t row = int32_t(411 + 4 * k);
        uint32_t colour = row < row1 ? colours[0] : (row < row2 ? colours[1] : colours[2]);
        draw_symbol(hud_symbol_set3, SET3_LINE, '"', x, row, colour);
    }
}

void bars_mode2(const watched_vehicle* w)
{
    clear_rect_add(66, 411, 122, 458);
    draw_symbol(hud_symbol_set3, SET3_LINE, '!', 46, 445, DISPLAY_NORMAL);
    draw_text(12, 439, "Energy", DISPLAY_NORMAL);
    draw_text(12, 450, "Speed", DISPLAY_NORMAL);
    draw_text(12, 460, "Damage", DISPLAY_NORMAL);

    if (w) {
        const vehicle_state& v = *w->vehicle;
        const object_class& c = *w->cls;
        static const uint32_t level_colours[3] = {DISPLAY_NORMAL, DISPLAY_AMBER, DISPLAY_WARNING};
        static const uint32_t forward_colours[3] = {DISPLAY_WARNING, DISPLAY_AMBER, DISPLAY_NORMAL};
        static const uint32_t reverse_colours[3] = {DISPLAY_REVERSE_1, DISPLAY_REVERSE_2, DISPLAY_REVERSE_3};
        if (c.max_energy != 0)
            segment_bar(66, v.energy, c.max_energy, level_colours, 431, 447);
        if (c.max_armor != 0)
            segment_bar(106, v.armor, c.max_armor, level_colours, 431, 447);
        // Speeds are limited before the truncation (NaN counts as 0); the bar works in 64 bits.
        int64_t max_speed = int64_t(std::trunc(finite_limited(c.max_throttle, 1e9)));
        if (max_speed != 0) {
            int64_t speed = int64_t(std::trunc(finite_limited(v.speed, 1e9)));
            if (v.speed >= 0.0f)
                segment_bar(86, speed, max_speed, forward_colours, 423, 439);
            else
                segment_bar(86, std::llabs(speed), max_speed, reverse_colours, 423, 439);
        }
    }

    static const int32_t scale_x[] = {82, 102, 122};
    for (int32_t x : scale_x) {
        for (int32_t y : {411, 457}) {
            put_pixel(x, y, DISPLAY_NORMAL);
            put_pixel(x + 1, y, DISPLAY_NORMAL);
        }
        for (int32_t y : {421, 433, 445})
            put_pixel(x, y, DISPLAY_NORMAL);
    }

    struct label {
        int32_t y;
        const char *lead, *key, *rest;
    };
    static const label labels[] = {
        {410, "", "S", "onar"}, {420, "", "E", "ngine"}, {430, "Auto", "r", "epair"},
        {440, "", "H", "eadlight"}, {450, "Docking", "", ""}, {460, "Message", "", ""},
    };
    for (const label& l : labels) {
        int64_t x = draw_text(133, l.y, l.lead, DISPLAY_NORMAL);
        x = draw_text(x, l.y, l.key, DISPLAY_WARNING);
        draw_text(x, l.y, l.rest, DISPLAY_NORMAL);
    }

    for (int32_t i = 0; i < 6; ++i)
        draw_symbol(hud_symbol_set3, SET3_LINE, '#', 185, 411 + 10 * i, DISPLAY_NORMAL);
    clear_rect_add(186, 413, 196, 466);
    struct lamp {
        int image;
        int32_t y;
        uint32_t colour;
    };
    static const lamp lamps[] = {
        {IMG_SONAR, 413, DISPLAY_NORMAL},      {IMG_ENGINE, 423, DISPLAY_NORMAL},
        {IMG_REPAIR, 433, DISPLAY_NORMAL},     {IMG_HEADLIGHTS, 443, DISPLAY_NORMAL},
        {IMG_DOCKING, 453, DISPLAY_WARNING},   {IMG_MESSAGE, 463, DISPLAY_WARNING},
    };
    for (const lamp& l : lamps)
        if (panel_images[l.image].lit)
            draw_symbol(hud_symbol_set3, SET3_LINE, '$', 187, l.y, l.colour);
}

void warnings(const watched_vehicle& w, bool mode2, uint32_t now)
{
    const vehicle_state& v = *w.vehicle;
    const object_class& c = *w.cls;
    int32_t dy = mode2 ? 116 : 0;
    clear_rect_add(286, 196 + dy, 356, 222 + dy);

    // The ratios are taken in 64 bits (a maximum of INT32_MIN over -1 has no 32-bit result).
    bool shown = false;
    if (v.energy == 0) {
        if (warning_due(display_state.last_energy_depleted, now))
            display_sound(26);
    } else if (int64_t(c.max_energy) / v.energy > 5) {
        draw_text(286, 212 + dy, "energy", DISPLAY_WARNING);
        shown = true;
        if (warning_due(display_state.last_energy_low, now))
            display_sound(27);
    }
    if (v.armor != 0 && int64_t(c.max_armor) / v.armor > 5) {
        draw_text(328, 212 + dy, "armor", DISPLAY_WARNING);
        shown = true;
        if (warning_due(display_state.last_damage_critical, now))
            display_sound(25);
    }
    if (shown)
        draw_symbol(hud_symbol_set1, SET1_LINE, '"', 294, mode2 ? 313 : 196, DISPLAY_WARNING);

    // The lock-on warning flag is the count of vehicles locked on this one, the threat-blink flag
    // the count of guided projectiles homing on it.
    bool threat = false;
    if (v.locked_on_count != 0) {
        threat = true;
        if (!display_state.threat) {
            if (mode2) {
                display_sound(31);
            } else if (display_state.threat_counter == 5) {
                display_sound(31);
                display_state.threat_counter = 0;
            } else {
                display_sound(6);
                ++display_state.threat_counter;
            }
            display_state.threat = 1;
        }
    } else {
        display_state.threat = 0;
    }
    if (v.homing_count != 0)
        threat = now % 512 > 256;
    if (threat)
        draw_symbol(hud_symbol_set1, SET1_LINE, '#', 298, mode2 ? 346 : 229, DISPLAY_WARNING);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parts.

const char* weapon_cockpit_name(const weapon_kind_row* kinds, int kind_count, int row)
{
    if (row < 1 || row >= 1 + kind_count * WEAPON_LEVELS)
        return nullptr;
    return kinds[weapon_kind(row)].cockpit_name;
}

const char* weapon_cockpit_name(int row)
{
    return row < WEAPON_ROWS ? weapon_cockpit_name(weapon_kind_rows, WEAPON_KINDS, row) : nullptr;
}

int32_t weapon_ready_bars(uint32_t count, uint32_t countdown, uint32_t reload_time)
{
    if (count == 0 || countdown == 0)
        return 6;
    // A class without a reload time for the kind shows a ready weapon (the divide has no result).
    if (reload_time == 0)
        return 6;
    int64_t n = 6 - (int64_t(countdown) * 6) / reload_time;
    // A countdown above the reload time shows no bar.
    return n < 0 ? 0 : int32_t(n);
}

int32_t speed_meter_rows(float speed, float max_speed, int32_t height)
{
    if (!(max_speed > 0.0f) || height <= 0)
        return 0;
    double s = std::fabs(double(speed));
    double r = double(height) - s * double(height) / double(max_speed);
    // Over-speed fills the meter and a NaN speed shows it empty: rows stay within 0..height.
    if (std::isnan(r) || r >= double(height))
        return height;
    if (r <= 0.0)
        return 0;
    return int32_t(std::trunc(r));
}

int32_t level_meter_rows(int32_t value, int32_t max_value, int32_t height)
{
    if (max_value == 0 || height <= 0)
        return 0;
    // In 64 bits and limited to 0..height: a value above the maximum fills the meter, a negative one
    // empties it (the unsigned arithmetic would wrap).
    int64_t r = int64_t(height) - (int64_t(value) * height) / max_value;
    return r < 0 ? 0 : (r > height ? height : int32_t(r));
}

int64_t bar_first_segment(int64_t value, int64_t max_value)
{
    if (max_value == 0)
        return -1;
    return 12 - (value * 12) / max_value;
}

uint32_t target_lock_time() { return display_state.lock_time; }

// ---------------------------------------------------------------------------------------------
// Entry points.

void cockpit_weapon_panel()
{
    bool mode2 = cockpit_mode == 2;
    uint32_t now = plat_ticks_ms();
    if (mode2) {
        cockpit_compass(154, 8, 332);
        cockpit_depth_gauge(620, 12, 214);
        clear_rect_add(208, 460, 622, 470);
    } else {
        cockpit_compass(154, 48, 332);
        cockpit_depth_gauge(488, 53, 214);
        clear_rect_add(154, 274, 482, 283);
    }
    watched_vehicle w{};
    bool have = watched(w);
    if (have)
        weapon_readout(w, mode2, now);
    if (cockpit_mode == 0)
        clear_rect_add(140, 40, 500, 281);
    if (have)
        target_markers(w, mode2, now);
    if (mode2) {
        message_ticker(315, 460, 296);
        draw_symbol(hud_symbol_set1, SET1_LINE, '*', 620, 461, DISPLAY_NORMAL);
    } else {
        message_ticker(270, 273, 202);
        draw_symbol(hud_symbol_set1, SET1_LINE, '*', 483, 274, DISPLAY_NORMAL);
        crosshair_and_corners();
    }
}

// The lamps and console keys run in the frame (cockpit_lamps_and_keys) right before this.
void cockpit_status_bars()
{
    uint32_t now = plat_ticks_ms();
    watched_vehicle w{};
    bool have = watched(w);
    if (cockpit_mode == 0)
        meters_mode0(have ? &w : nullptr);
    else if (cockpit_mode == 2)
        bars_mode2(have ? &w : nullptr);
    if (have && (cockpit_mode == 0 || cockpit_mode == 2))
        warnings(w, cockpit_mode == 2, now);
}
