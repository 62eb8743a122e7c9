// The ship select screen (screen mode 3): a timed power-up of the panel, then a turntable of the
// side's three vehicles turned with previous and next, a typed description of the vehicle in
// front, and choose, which keeps the vehicle or sends the new class as the player's information.
#include "frontend/campaign.h"

#include "cockpit/inset/inset.h"
#include "core/core.h"
#include "frontend/draw.h"
#include "frontend/menu.h"
#include "frontend/menu_assets.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "shell/sound.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/errors.h"
#include "system/event_records.h"
#include "system/quit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t KEY_ENTER = 0x1C;
constexpr uint8_t KEY_LEFT = 0xCB;
constexpr uint8_t KEY_RIGHT = 0xCD;

// One power count lasts 66 ms, so the 77 counts up to PREVIEW_AT take 77 * 66 = 5082 ms, about
// five seconds.
constexpr uint32_t POWER_STEP_MS = 66;
constexpr int32_t PREVIEW_AT = 77;
constexpr float DEGREE = 0.017453292f;
// Three degrees in radians. It serves both as the per-frame step that levels a turning vehicle and
// as the yaw offset between neighbouring vehicles.
constexpr float HOME_STEP = 0.05235988f;
constexpr float FULL_TURN = 6.2831855f;
constexpr float PI_F = 3.14159265f;

constexpr int DESC_W = 400, DESC_H = 40;
constexpr int EMBLEM_W = 73, EMBLEM_H = 43, EMBLEM_FRAMES = 96;
constexpr int FONT_BYTES = 83 * 180;
// Back buffers a screen may have (window 1, 3dfx 2, full screen back buffers + 1).
constexpr int CURSOR_BOXES = 4;
constexpr int CURSOR_W = 11, CURSOR_H = 19;

// The order matters: PREVIOUS + i turns a button index into its action and action - PREVIOUS turns
// it back, so the three actions must stay consecutive and in the order of buttons[].
enum action : int { NONE = 0, PREVIOUS = 1, CHOOSE = 2, NEXT = 3 };

// state is 1 while the pressed picture is wanted and previous is the state last noticed. redraw
// counts the frames that must still paint the button, one for each back buffer, since a change
// painted once would be missing from the others.
struct button {
    int32_t x, y, w, h;
    uint8_t state, previous, redraw;
};
// shown_frame and shown_fade hold what was last scheduled for painting. Their start value of -1
// matches no real frame or fade, which forces the first paint.
struct element {
    int32_t x, y, w, h;
    int frame, fade;
    int shown_frame, shown_fade;
    int redraw;
};
struct trail_slot {
    char c;
    int32_t x, y;
};

// Indexed by ship type, not by carousel index. A '\n' moves the pen down 10 pixels, so the
// 40-pixel buffer holds four rows.
const char* const descriptions[3] = {
    "Scout RV\n\nThe Scout Reconnaissance Vehicle is very fast and is excellent for  \nquickly getting to almost any "
    "distant point.",
    "Fast AV \n\nIncorporating some of the best technologies to date, the Fast Attack\nVehicle has excellent "
    "maneuvering capabilities and good payload space.",
    "Heavy AV\n\nThe Heavy Attack Vehicle has excellent defensive armor and lots of  \npayload space, its only "
    "drawback is its slower maneuvering capabilities."};

// Carousel index -> ship type (0 scout, 1 fast, 2 heavy).
constexpr int carousel_type[3] = {0, 2, 1};
// Power counts at which each gauge gains a level; the level is how many of a row's five values
// have been reached. At power 60 the gauges stand at 2, 3 and 2.
constexpr int gauge_rise[3][5] = {{30, 48, 66, 77, 84}, {23, 41, 59, 71, 76}, {36, 54, 72, 83, 90}};

struct assets_record {
    uint16_t* description = nullptr;
    fe_sprite sprites[7];
    fe_picture pictures[5];
    fe_sprite cursor;
    fe_picture emblem;
    fe_picture elements[9];
    uint16_t* font[5] = {};
} assets;

// Set at the very end of load(), so a load that failed part way is tried again by the next frame.
bool loaded = false;
int buffer_index = 0;
// Frames that still need a complete repaint, counted down once per finished frame so that each
// back buffer gets one.
int full_redraw = 0;
// The request is raised while a frame is being drawn and takes effect at the start of the next
// one, so preview_up does not change between the steps of one frame.
bool preview_requested = false, preview_up = false;
uint32_t power_base = 0;
int32_t power = 0;
// Carousel indexes 0 to 2. During a turn front stays the vehicle being left; it becomes target
// when the turn ends.
int front = 0, target = 0;
int turn = 0;  // 0 still, 1 to the previous vehicle, 2 to the next
int32_t ease_step = 0;
bool turn_homing_pending = false;
int home_direction[2] = {};  // pitch, roll of the vehicle in front: 0 none, 1 up, -1 down
int32_t ease[120];
// Three triples of roll, pitch and yaw in radians, ordered by ship type rather than by carousel
// index.
float angles[9];
int timer_turn = -1, timer_spin = -1;
// An action is requested in one frame and carried out in the next. It then stays held until its
// key or mouse button is up, which stops one press from repeating.
int requested = NONE, held = NONE;
bool requested_by_mouse = false, held_by_mouse = false;
button buttons[3] = {{247, 389, 40, 18, 0, 0, 0}, {284, 389, 75, 18, 0, 0, 0}, {355, 389, 43, 18, 0, 0, 0}};
element elements[6] = {{555, 418, 73, 43, 0, 0, -1, -1, 0}, {508, 418, 51, 43, 0, 0, -1, -1, 0},
                       {449, 418, 59, 43, 0, 0, -1, -1, 0}, {465, 427, 9, 19, 0, 0, -1, -1, 0},
                       {480, 427, 9, 19, 0, 0, -1, -1, 0},  {495, 427, 9, 19, 0, 0, -1, -1, 0}};
// Zero makes description_step start the text of the vehicle in front afresh.
int description_state = 0;
const char* description_text = descriptions[0];
size_t description_pos = 0;
int32_t pen_x = 0, pen_y = 0;
// The most recently typed characters. A character moves one slot down each frame and is redrawn
// with that slot's font, from 4 down to 0.
trail_slot trail[5];
int description_fade = 10;
// One saved background per back buffer, because each buffer holds the cursor where it was when
// that buffer was last drawn.
uint16_t cursor_saves[CURSOR_BOXES][CURSOR_W * CURSOR_H];
cursor_box cursors[CURSOR_BOXES];
float last_turn_degrees = 0.0f;

// Input of this frame.
struct input_record {
    bool left_press, left_held, double_click, right_held, right_press, cursor_hidden;
    int32_t x, y;
    bool key_left, key_enter, key_right;
} in;
bool last_left = false, last_right = false;
bool last_key_left = false, last_key_enter = false, last_key_right = false;

// The pitch is in bytes and a pixel takes two. fe_target must already describe the locked surface,
// so this is valid only after frame() has set it.
uint8_t* at(int32_t x, int32_t y) { return fe_target.pixels + int64_t(y) * fe_target.pitch + int64_t(x) * 2; }
const uint8_t* bytes(const fe_picture& p) { return reinterpret_cast<const uint8_t*>(p.data); }

void sound(uint32_t id) { screen_sound_play(sound_screen::ship_select, id, 1000); }

// The upper limit keeps buffer_index inside cursors[] and the lower one keeps the modulo in
// frame() from dividing by zero.
int buffers() { return std::clamp<int>(screen_buffer_count, 1, CURSOR_BOXES); }

// Class code for the player's side of the vehicle at a carousel index.
uint8_t side_class(int index) { return uint8_t(2 + 2 * carousel_type[index] - player_side); }

// The local player's vehicle, or -1.
int32_t own_vehicle()
{
    if (net_own_slot < 0 || net_own_slot >= PLAYER_SLOTS)
        return -1;
    // The way from slot to pilot to object is checked at each link before the next index is used,
    // so an empty slot or an object that is not live ends in -1.
    const int32_t p = player_slot_pilot[net_own_slot];
    if (p < 0 || p >= pilot_count || p >= PILOT_CAPACITY)
        return -1;
    const int32_t o = pilots[p].object;
    return o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) ? o : -1;
}

int carousel_from_vehicle()
{
    if (view_object < 0 || view_object >= OBJECT_CAPACITY)
        return 0;
    // Reverses side_class: code 5 with side 1 and code 6 with side 0 both give 3, which is
    // carousel index 1.
    switch ((objects[view_object].subtype + player_side) / 2) {
    case 2: return 2;
    case 3: return 1;
    // A subtype outside the three vehicles of a side (e.g. type 3, codes 7-8) starts at the scout.
    default: return 0;
    }
}

bool read_font(int c)
{
    if (assets.font[c])
        return true;
    char name[24];
    std::snprintf(name, sizeof name, "brc%d.565", c);
    auto* buffer = static_cast<uint16_t*>(mem_alloc(FONT_BYTES));
    // Whole pictures only: a shorter or longer file is refused like a missing one.
    if (!buffer || pack_file_size(name) != FONT_BYTES || pack_read(name, buffer, FONT_BYTES) != FONT_BYTES) {
        mem_free(&buffer);
        return false;
    }
    // Stored only after a complete read, so a non-null font pointer means a whole picture.
    assets.font[c] = buffer;
    return true;
}

// Loads what is not loaded yet (a failed load keeps what it got for the next try).
bool load_assets()
{
    if (!assets.description) {
        assets.description = static_cast<uint16_t*>(mem_alloc(DESC_W * DESC_H * 2));
        if (!assets.description)
            return false;
    }
    char name[32];
    // Sprites 0 to 2 are the buttons at rest, 3 to 5 the same buttons pressed, and 6 is the
    // screen's panel.
    for (int i = 0; i < 7; ++i) {
        std::snprintf(name, sizeof name, "sss%d.lcc", i);
        if (!fe_sprite_load(name, assets.sprites[i]))
            return false;
    }
    // Pictures 1 and 2 are the unlit left and right columns, 3 is the lit panel area, and 4 is the
    // background behind the turntable. The byte counts are width * height * 2.
    static const uint32_t picture_bytes[5] = {59 * 43 * 2, 44 * 300 * 2, 44 * 300 * 2, 640 * 300 * 2, 640 * 300 * 2};
    for (int i = 0; i < 5; ++i) {
        std::snprintf(name, sizeof name, "ssp%d.565", i);
        if (!fe_picture_load(name, picture_bytes[i], assets.pictures[i]))
            return false;
    }
    if (!fe_sprite_load("mouse.lcc", assets.cursor))
        return false;
    std::snprintf(name, sizeof name, "brs%d.565", int(1 - player_side));
    if (!fe_picture_load(name, EMBLEM_FRAMES * EMBLEM_W * EMBLEM_H * 2, assets.emblem))
        return false;
    // The order is relied on by elements_step: 0 and 1 are the two blinking frames, 2 is a fixed
    // picture, and 3 to 8 are gauge levels 0 to 5.
    static const char* const element_names[9] = {"brb11.565", "brb12.565", "ssp0.565", "brb4.565", "brb5.565",
                                                 "brb6.565",  "brb7.565",  "brb8.565", "brb9.565"};
    static const uint32_t element_bytes[9] = {51 * 43 * 2, 51 * 43 * 2, 59 * 43 * 2, 9 * 19 * 2, 9 * 19 * 2,
                                              9 * 19 * 2,  9 * 19 * 2,  9 * 19 * 2,  9 * 19 * 2};
    for (int i = 0; i < 9; ++i)
        if (!fe_picture_load(element_names[i], element_bytes[i], assets.elements[i]))
            return false;
    for (int c = 0; c < 5; ++c)
        if (!read_font(c))
            return false;
    return true;
}

void release()
{
    mem_free(&assets.description);
    for (fe_sprite& s : assets.sprites)
        fe_sprite_release(s);
    for (fe_picture& p : assets.pictures)
        fe_picture_release(p);
    fe_sprite_release(assets.cursor);
    fe_picture_release(assets.emblem);
    for (fe_picture& p : assets.elements)
        fe_picture_release(p);
    // The glyph table is shared with other code, so an entry is cleared only if it still points to
    // this screen's font, and before that font is freed, to leave no dangling pointer.
    for (int c = 0; c < 5; ++c) {
        if (screen_glyph_pictures[c] == assets.font[c])
            screen_glyph_pictures[c] = nullptr;
        mem_free(&assets.font[c]);
    }
    anim_timers_reset();
    // The indexes belong to the timer list that was just reset; -1 makes turntable_step treat both
    // timers as absent.
    timer_turn = timer_spin = -1;
    loaded = false;
}

bool load()
{
    if (!load_assets())
        return false;
    fade_tables_build();
    power_base = plat_ticks_ms();
    power = 0;
    preview_requested = preview_up = false;
    turn = 0;
    ease_step = 0;
    turn_homing_pending = false;
    requested = held = NONE;
    requested_by_mouse = held_by_mouse = false;
    description_state = 0;
    description_fade = 10;
    // Starts on the vehicle being viewed, with target equal to front because no turn is running.
    front = target = carousel_from_vehicle();
    anim_timers_reset();
    timer_turn = anim_timer_add(5, 120);
    timer_spin = anim_timer_add(15, 360);
    std::memset(angles, 0, sizeof angles);
    // A quarter sine wave scaled to 120 degrees: fast at first, slowing towards the stop. Entry 59
    // is 120 * sin(45 degrees) = 84.85, cut to 84.
    for (int i = 0; i < 118; ++i)
        ease[i] = int32_t(std::trunc(120.0 * std::sin(double(i) * (3.14159265358979323846 / 2.0) / 118.0)));
    // ease_step may reach 119 before a turn ends, so the last two entries hold the full 120
    // degrees.
    ease[118] = ease[119] = 120;
    if (render_init_count == 0 && !render_init()) {
        // The showroom camera could not be set up: an internal error that stops the program.
        error_code_add(ERROR_SHADE_SETUP);
        post_quit(1); // exit code 1, not the quit message's 0: the program cannot run

        return false;
    }
    for (button& b : buttons)
        b.state = b.previous = b.redraw = 0;
    // Keeps the rectangle and resets the rest, with -1 in the shown fields so that the first step
    // paints every element.
    for (element& e : elements)
        e = element{e.x, e.y, e.w, e.h, 0, 0, -1, -1, 0};
    for (int i = 0; i < CURSOR_BOXES; ++i)
        cursors[i] = cursor_box{cursor_saves[i], &assets.cursor, 0, 0, 0, 0};
    // A mouse button already down on entry counts as seen, so the click that led to this screen is
    // not taken as a press here.
    last_left = (mouse_state.buttons & MOUSE_LEFT_DOWN) != 0;
    last_right = (mouse_state.buttons & MOUSE_RIGHT_DOWN) != 0;
    loaded = true;
    full_redraw = screen_buffer_count;
    return true;
}

// Counts beyond 176 are folded back by multiples of 16, which keeps the phase of the blinking
// element, whose period is 16 counts. 177 becomes 161 and 200 becomes 168, both above the highest
// gauge threshold of 90.
void power_step()
{
    const uint32_t elapsed = plat_ticks_ms() - power_base;
    const uint32_t steps = elapsed / POWER_STEP_MS;
    // Advances by whole steps only, so the remainder counts towards the next frame. After 150 ms
    // two steps are taken and 18 ms are carried over.
    power_base += steps * POWER_STEP_MS;
    power += int32_t(steps);
    // A long gap between frames is folded into the cycle at once (one drop of 16 would leave the
    // count above 176 and the rising gauges' values behind).
    if (power > 176)
        power = 161 + (power - 161) % 16;
}

void sample_input()
{
    const bool left = (mouse_state.buttons & MOUSE_LEFT_DOWN) != 0;
    const bool right = (mouse_state.buttons & MOUSE_RIGHT_DOWN) != 0;
    in = input_record{};
    in.x = mouse_state.x;
    in.y = mouse_state.y;
    // The flag is cleared once read so that the next frame does not see it again. In this frame
    // the left button counts as neither pressed nor held, which also releases an action held by
    // the mouse.
    if (mouse_state.buttons & MOUSE_LEFT_DOUBLE) {
        in.double_click = true;
        mouse_state.buttons &= ~(MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOUBLE);
    }
    // While the menu is open the position still follows the mouse but presses stay false. The
    // last_key values are frozen meanwhile, which is why ship_select_enter_held has to mark the
    // Enter that closed the menu.
    if (!menu_visible) {
        in.left_press = left && !last_left && !in.double_click;
        in.left_held = left && !in.double_click;
        in.right_held = right;
        in.right_press = right && !last_right;
        in.cursor_hidden = cursor_hidden;
        const bool kl = plat_key_down(KEY_LEFT), ke = plat_key_down(KEY_ENTER), kr = plat_key_down(KEY_RIGHT);
        in.key_left = kl && !last_key_left;
        in.key_enter = ke && !last_key_enter;
        in.key_right = kr && !last_key_right;
        last_key_left = kl;
        last_key_enter = ke;
        last_key_right = kr;
    }
    // Updated even with the menu open, so a button pressed in the menu and still down when it
    // closes is not a new press.
    last_left = left;
    last_right = right;
}

// The columns are unlit below count 30, cross-fade through levels 0 to 9 for counts 30 to 49, and
// then show the lit panel. Once the preview is up they are left alone, because its background
// covers the full 640 pixels.
void side_columns()
{
    const uint8_t* panel = bytes(assets.pictures[3]);
    if (power < 30) {
        rect_copy(at(0, 54), bytes(assets.pictures[1]), 88, fe_target.pitch, 44, 300);
        rect_copy(at(596, 54), bytes(assets.pictures[2]), 88, fe_target.pitch, 44, 300);
    } else if (power < 50) {
        const int level = (power - 30) / 2;
        picture_cross_fade(panel, 1280, bytes(assets.pictures[1]), 88, 44, 300, at(0, 54), level);
        picture_cross_fade(panel + 596 * 2, 1280, bytes(assets.pictures[2]), 88, 44, 300, at(596, 54), level);
    } else if (!preview_up) {
        rect_copy(at(0, 54), panel, 1280, fe_target.pitch, 44, 300);
        rect_copy(at(596, 54), panel + 596 * 2, 1280, fe_target.pitch, 44, 300);
    }
}

// Both ends are screen rows and inclusive. The panel picture begins at screen row 54, so row 54
// reads its row 0; a smaller value would read before the picture.
void column_segment(int32_t x, int32_t from, int32_t to)
{
    column_brighten(at(x, from), bytes(assets.pictures[3]) + size_t(from - 54) * 1280 + size_t(x) * 2, to - from + 1);
}

void grid_lines()
{
    if (power >= 46 && power <= PREVIEW_AT) {
        // Starts again from the outermost pair each frame, because power can rise by several
        // counts at once and lines drawn earlier may be missing from another back buffer. At count
        // 77 the innermost pair is at x 314 and 324.
        for (int i = 0; i <= power - 46; ++i) {
            for (const int32_t x : {4 + 10 * i, 634 - 10 * i}) {
                // The two outer pairs are drawn as short pieces at the top and bottom, leaving the
                // middle of the column open.
                if (i == 0) {
                    column_segment(x, 54, 62);
                    column_segment(x, 343, 350);
                } else if (i == 1) {
                    column_segment(x, 54, 72);
                    column_segment(x, 333, 350);
                } else {
                    column_segment(x, 54, 350);
                }
            }
        }
    }
    if (power >= 63 && power <= PREVIEW_AT) {
        for (int i = 0; i <= power - 63; ++i) {
            // Each length is 640 - 2 * x, which centres the row. The pairs close in from above and
            // below until, at count 77 with i = 14, both lie on y = 202.
            const int32_t x = i == 0 ? 6 : i == 1 ? 16 : 24;
            const int32_t length = i == 0 ? 628 : i == 1 ? 608 : 592;
            for (const int32_t y : {62 + 10 * i, 342 - 10 * i})
                row_brighten(at(x, y), bytes(assets.pictures[3]) + size_t(y - 54) * 1280 + size_t(x) * 2, length);
        }
    }
    if (power >= PREVIEW_AT)
        preview_requested = true;
}

// front is left alone, since turn_degrees needs it as the starting point. The pending flag has the
// next turntable_step choose which way pitch and roll return to zero.
void start_turn(int new_target, int state)
{
    target = new_target;
    turn = state;
    ease_step = 0;
    turn_homing_pending = true;
}

void carry_out(int a)
{
    // A new action is refused during a turn or before the preview is up, and a different sound
    // tells the player so.
    const bool ready = turn == 0 && preview_up;
    switch (a) {
    case PREVIOUS:
    case NEXT:
        if (!ready) {
            sound(16);
            return;
        }
        if (a == PREVIOUS)
            start_turn(front == 0 ? 2 : front - 1, 1);
        else
            start_turn(front == 2 ? 0 : front + 1, 2);
        sound(12);
        return;
    case CHOOSE: {
        if (!ready) {
            sound(16);
            return;
        }
        const uint8_t code = side_class(front);
        const int32_t own = own_vehicle();
        // Choosing the class already driven sends nothing and ends the selection at once.
        // Otherwise ship_select_pending stays as it is until ship_select_confirmed receives a
        // record for this player's slot.
        if (own >= 0 && objects[own].class_code == code) {
            ship_select_pending = false;
        } else {
            // No own vehicle: the choice is sent; the simulation finds no vehicle to change.
            using R = player_info_rec;
            uint8_t info[R::bytes] = {};
            R::slot::put(info, uint8_t(net_own_slot));
            R::ship_type::put(info, code);
            R::colour::put(info, 0);
            std::memcpy(info + R::name::offset, "player", 6);
            send_player_info(info);
        }
        sound(18);
        return;
    }
    default: return;
    }
}

// Reads the current key level instead of the press edge, because buttons_step uses it to notice
// the release.
bool key_down_of(int a)
{
    switch (a) {
    case PREVIOUS: return plat_key_down(KEY_LEFT);
    case CHOOSE: return plat_key_down(KEY_ENTER);
    case NEXT: return plat_key_down(KEY_RIGHT);
    default: return false;
    }
}

void buttons_step()
{
    // Running the request one frame after it was noticed lets the pressed picture be drawn before
    // the action happens.
    if (requested != NONE) {
        carry_out(requested);
        held = requested;
        held_by_mouse = requested_by_mouse;
        requested = NONE;
    }
    if (held == NONE && preview_up) {
        // With several inputs in one frame the later test wins: right over Enter over left, and a
        // mouse hit over them all.
        if (in.key_left)
            requested = PREVIOUS;
        if (in.key_enter)
            requested = CHOOSE;
        if (in.key_right)
            requested = NEXT;
        requested_by_mouse = false;
        for (button& b : buttons)
            b.state = 0;
        if (in.left_press) {
            for (int i = 0; i < 3; ++i) {
                const button& b = buttons[i];
                const int32_t dx = in.x - b.x, dy = in.y - b.y;
                // The button boxes overlap: the first covers x 247 to 286 and the second starts at
                // 284. The sprite is therefore asked as well, and the first hit in button order is
                // taken. The box test comes first so that dx and dy lie within the button.
                if (dx >= 0 && dy >= 0 && dx < b.w && dy < b.h && lcc_sprite_hit(assets.sprites[i], dx, dy)) {
                    requested = PREVIOUS + i;
                    requested_by_mouse = true;
                    break;
                }
            }
        }
        if (requested != NONE)
            buttons[requested - PREVIOUS].state = 1;
    }
    // The release is judged by the device that made the press, so letting go of a key does not end
    // a mouse hold. The pressed picture stays until the next frame that accepts input clears
    // state.
    if (held != NONE && (held_by_mouse ? !in.left_held : !key_down_of(held)))
        held = NONE;
    for (int i = 0; i < 3; ++i) {
        button& b = buttons[i];
        if (b.state != b.previous) {
            b.previous = b.state;
            b.redraw = uint8_t(buffers());
        }
        if (b.redraw) {
            lcc_sprite_draw(assets.sprites[b.state ? i + 3 : i], at(b.x, b.y));
            --b.redraw;
        }
    }
}

void elements_step()
{
    // Runs from 0 to 10 in step with the side columns; 10 means fully visible and selects the
    // plain copy below.
    const int fade = power < 30 ? 0 : power < 50 ? (power - 30) / 2 : 10;
    elements[0].frame = (elements[0].frame + 1) % EMBLEM_FRAMES;
    // Bit 3 of the count changes every 8 counts, so the two pictures swap about every 528 ms.
    elements[1].frame = (power >> 3) & 1;
    elements[2].frame = 0;
    for (int g = 0; g < 3; ++g) {
        int level = 0;
        for (int v : gauge_rise[g])
            level += power >= v;
        elements[3 + g].frame = level;
    }
    for (int i = 0; i < 6; ++i) {
        element& e = elements[i];
        e.fade = fade;
        if (e.frame != e.shown_frame || e.fade != e.shown_fade || i == 1) {
            e.shown_frame = e.frame;
            e.shown_fade = e.fade;
            e.redraw = std::max(e.redraw, buffers());
        }
        if (!e.redraw)
            continue;
        const uint16_t* source;
        // The emblem's 96 frames lie one after another in a single picture, each 73 * 43 = 3139
        // pixels, so frame 2 starts at pixel 6278.
        if (i == 0)
            source = assets.emblem.data + size_t(e.frame) * EMBLEM_W * EMBLEM_H;
        else if (i == 1)
            source = assets.elements[e.frame].data;
        else if (i == 2)
            source = assets.elements[2].data;
        else
            source = assets.elements[3 + e.frame].data;
        if (e.fade >= 10)
            rect_put(source, at(e.x, e.y), e.w, e.h);
        else
            rect_put_faded(source, at(e.x, e.y), e.w, e.h, e.fade);
        --e.redraw;
    }
}

void description_step()
{
    uint8_t* buffer = reinterpret_cast<uint8_t*>(assets.description);
    // Restarting takes a frame of its own. After that one character is typed per frame, and only
    // once power is above 55.
    if (description_state == 0) {
        description_text = descriptions[carousel_type[front]];
        buffer_clear(assets.description, DESC_W * DESC_H);
        for (trail_slot& t : trail)
            t = trail_slot{};
        description_fade = 10;
        description_pos = 0;
        pen_x = pen_y = 0;
        description_state = 1;
    } else if (power > 55) {
        // At the terminating zero the position stays put, so the finished text is left as it is
        // while the trail below runs out.
        const char c = description_text[description_pos];
        if (c == '\n') {
            ++description_pos;
            pen_x = 0;
            pen_y += 10;
        } else if (c) {
            ++description_pos;
            // A line below the buffer's last cell would write past it: such characters are left
            // out (the three descriptions fit).
            const bool fits = pen_y + 10 <= DESC_H;
            const int32_t advance =
                fits ? screen_glyph_draw(c, buffer, pen_x, pen_y, 4, DESC_W * 2, 0) : 0;
            if (fits)
                trail[4] = trail_slot{c, pen_x, pen_y};
            pen_x += advance;
        }
    }
    // Must follow the typing step so that the new character is in slot 4. Each later frame redraws
    // it with the next lower font, and after font 0 it drops out of the trail and keeps that look.
    for (int s = 0; s < 5; ++s)
        if (trail[s].c)
            screen_glyph_draw(trail[s].c, buffer, trail[s].x, trail[s].y, s, DESC_W * 2, 0);
    for (int s = 0; s < 4; ++s)
        trail[s] = trail[s + 1];
    // Without clearing the last slot, the final character would be copied down again each frame
    // and the trail would not end.
    trail[4] = trail_slot{};
}

void turntable_step()
{
    anim_timer* a = timer_turn >= 0 ? &anim_timers[timer_turn] : nullptr;
    anim_timer* b = timer_spin >= 0 ? &anim_timers[timer_spin] : nullptr;
    if (turn != 0) {
        // Progress follows the timer's elapsed steps, not the frame count, so a slow frame moves
        // the turntable further.
        ease_step += a ? a->steps : 0;
        if (ease_step > 119) {
            ease_step = 0;
            turn = 0;
            // Done before the front vehicle's angles are picked below, so the new vehicle starts
            // tumbling in this same frame. Its description begins in the next frame, because
            // description_step has already run.
            front = target;
            description_state = 0;
        }
    }
    const float spin = b ? float(b->counter) * DEGREE : 0.0f;
    // The timer's count is taken as degrees. The three types share this yaw with offsets of 0, 3
    // and 6 degrees, wrapped to stay below a full turn.
    angles[2] = spin;
    angles[5] = angles[2] + HOME_STEP;
    if (angles[5] >= FULL_TURN)
        angles[5] -= FULL_TURN;
    angles[8] = angles[5] + HOME_STEP;
    if (angles[8] >= FULL_TURN)
        angles[8] -= FULL_TURN;
    const float dt = b ? float(b->steps) * DEGREE : 0.0f;
    float* v = angles + 3 * carousel_type[front];  // roll, pitch, yaw
    if (turn != 0) {
        // Pitch first, then roll, matching the order of home_direction.
        float* homed[2] = {v + 1, v + 0};
        if (turn_homing_pending) {
            turn_homing_pending = false;
            // Exactly half a turn goes down (the rule names only above and below it).
            for (int k = 0; k < 2; ++k)
                home_direction[k] = *homed[k] == 0.0f ? 0 : *homed[k] > PI_F ? 1 : -1;
        }
        // Levels the vehicle by 3 degrees a frame along the shorter way and stops exactly at zero.
        // A pitch of 1.0 goes down and arrives in 20 frames; one of 3.5 goes up and arrives in 54.
        for (int k = 0; k < 2; ++k) {
            float& x = *homed[k];
            if (home_direction[k] > 0) {
                x += HOME_STEP;
                if (x >= FULL_TURN) {
                    x = 0.0f;
                    home_direction[k] = 0;
                }
            } else if (home_direction[k] < 0) {
                x -= HOME_STEP;
                if (x <= 0.0f) {
                    x = 0.0f;
                    home_direction[k] = 0;
                }
            }
        }
    } else {
        // Between turns the front vehicle also pitches and rolls, at 0.8 and 0.9 of the yaw speed;
        // the other two only change yaw.
        v[1] += dt * 0.8f;
        v[0] += dt * 0.9f;
    }
}

// A turn starts at 120 * front and ends at the target's angle without a jump. Going back from 0 to
// 2 runs from 360 down to 240, and going on from 2 to 0 runs from 240 up to 360, which is the same
// position as 0.
float turn_degrees()
{
    const int32_t k = std::clamp<int32_t>(ease_step, 0, 119);
    if (turn == 1)
        return float(120 * (target + 1) - ease[k]);
    if (turn == 2)
        return float(ease[k] + 120 * front);
    return float(120 * front);
}

// The full-screen showroom of the three vehicles, drawn over the turntable picture.
void showroom_draw(const float* vehicle_angles, uint8_t* surface, float turn_radians, int side)
{
    view_model_full(vehicle_angles, surface, turn_radians, side);
}

int frame()
{
    if (!loaded && !load())
        return 0;
    const int count = buffers();
    // The number of back buffers can change between frames, so the index is checked before it
    // selects a cursor save.
    if (buffer_index >= count)
        buffer_index = 0;
    if (screen_dirty)
        full_redraw = screen_buffer_count;
    if (preview_requested)
        preview_up = true;
    auto* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!surface)
        return 0;
    // Must come before the first drawing step, since at() computes addresses from it and a new
    // lock may return another address or pitch.
    fe_target = fe_surface{surface, screen_pitch, 640, 480};
    for (int c = 0; c < 5; ++c)
        screen_glyph_pictures[c] = assets.font[c];

    if (full_redraw > 0) {
        lcc_sprite_draw(assets.sprites[6], surface);
        if (!preview_up)
            rect_copy(at(44, 54), bytes(assets.pictures[3]) + 44 * 2, 1280, fe_target.pitch, 552, 300);
        // The panel has just painted over the buttons and elements, so their counters are refilled
        // to have them drawn again in every buffer.
        for (button& b : buttons)
            b.redraw = uint8_t(count);
        for (element& e : elements)
            e.redraw = count;
    } else {
        // Takes away the cursor left in this buffer. It has to happen before new drawing, or the
        // old background would be put back over fresh pixels.
        cursor_restore(cursors[buffer_index], surface);
    }
    // Repainted every frame to wipe the vehicles' previous images before they are drawn in their
    // new position.
    if (preview_up)
        rect_copy(at(0, 54), bytes(assets.pictures[4]), 1280, fe_target.pitch, 640, 300);
    // Count, input and timers are brought up to date first, so that all the steps below work from
    // the same values.
    power_step();
    sample_input();
    anim_timers_update();

    side_columns();
    grid_lines();
    buttons_step();
    elements_step();

    // The old text loses one fade level per frame during a turn and is back at full strength once
    // the turntable is still.
    description_fade = turn == 0 ? 10 : std::max(0, description_fade - 1);
    description_step();
    if (description_fade >= 10)
        text_panel_put(assets.description, at(22, 418), DESC_W, DESC_H);
    else
        text_panel_put_faded(assets.description, at(22, 418), DESC_W, DESC_H, description_fade);

    if (preview_up) {
        turntable_step();
        last_turn_degrees = turn_degrees();
        // With Glide the surface is unlocked while the showroom is drawn and locked again
        // afterwards. The pointer and fe_target are then refreshed, as the old address may no
        // longer hold.
        if (glide_active)
            screen_unlock(SURFACE_DRAW);
        showroom_draw(angles, surface, last_turn_degrees * (PI_F / 180.0f), 1 - player_side);
        if (glide_active) {
            surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
            if (!surface)
                return 0;
            fe_target = fe_surface{surface, screen_pitch, 640, 480};
        }
    }

    cursor_box& box = cursors[buffer_index];
    box.sprite = &assets.cursor;
    box.x = in.x;
    box.y = in.y;
    // Clips the cursor at the right edge: at x = 635 only 5 of its 11 columns remain.
    box.width = std::min(CURSOR_W, 640 - in.x);
    box.height = std::min(CURSOR_H, 480 - in.y);
    // Drawn last so that it lies on top and the background saved for the next restore is the
    // finished picture.
    cursor_draw(box, surface, true, in.cursor_hidden);

    buffer_index = (buffer_index + 1) % count;
    if (full_redraw > 0)
        --full_redraw;
    screen_unlock(SURFACE_DRAW);
    return 1;
}

} // namespace

// Mode 2 frees the assets and timers; any other mode draws one frame, loading first when needed. A
// result of 0 means that no complete frame was produced.
int ship_select_screen(int mode)
{
    if (mode == 2) {
        release();
        return 1;
    }
    return frame();
}

// The first byte of the record is the player's slot. Records of other players, or a null pointer,
// leave the selection pending.
void ship_select_confirmed(const uint8_t* player_info)
{
    if (player_info && int32_t(player_info[0]) == net_own_slot)
        ship_select_pending = false;
}

// The menu layer closed with Enter: that Enter is not a press here.
void ship_select_enter_held() { last_key_enter = true; }

// Tests: every sound of the screen is also handed to rec (nullptr: none); the power-up count, the
// vehicle in front (carousel index) and the turntable angle of the last frame in degrees.
int ship_select_power_count() { return power; }
int ship_select_front() { return front; }
float ship_select_turn_degrees() { return last_turn_degrees; }
