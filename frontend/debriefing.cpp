// The debriefing: the outcome picture with the mission's and the campaign's score and time, the
// mission jingle, and the buttons back to the menu, retry and next; and the campaign's advance to
// the side's next mission or its end.
#include "frontend/briefing.h"

#include "frontend/campaign.h"
#include "frontend/draw.h"
#include "frontend/menu.h"
#include "frontend/menu_assets.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "shell/images.h"
#include "shell/sound.h"
#include "shell/stream.h"
#include "shell/video.h"
#include "sim/sim_step.h"
#include "system/command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Adds the finished mission's score and time to the campaign totals, paints the figures into the
// loaded background picture, and then runs a small button screen on top of it. debriefing_setup
// must return 1 before debriefing_frame is run, because the frame copies from the assets that
// setup loads. Each frame takes a locked surface, reads keys and mouse into one shared highlight,
// and redraws only the buttons that need it. A chosen button is stored as pending and carried out
// at the start of the next frame. debriefing_release empties the assets again, and setup also uses
// it after a failed load.
int32_t mission_score = 0;
int32_t mission_time = 0;
debrief_state_record debrief{};

namespace {

constexpr int32_t PICTURE_W = 640, PICTURE_H = 480;
constexpr uint32_t PICTURE_BYTES = PICTURE_W * PICTURE_H * 2;
constexpr int32_t DIGIT_W = 22, DIGIT_H = 20;
constexpr uint32_t DIGIT_SHEET_BYTES = 11 * DIGIT_W * DIGIT_H * 2;  // 9,680

struct debriefing_assets {
    fe_picture background, digits;
    fe_sprite buttons[3];
    fe_sprite cursor;
};
debriefing_assets assets;

struct rect {
    int32_t x, width;
};
constexpr rect completed_buttons[3] = {{58, 105}, {168, 323}, {487, 105}};
constexpr rect failed_buttons[2] = {{110, 111}, {221, 342}};

// The column is the zero-based stage, so it must stay within 0 to 11. The start x makes up for
// narrow ones: a failed stage 11 prints "11", 22 pixels wide, from 324, while "10" and "12", 33
// wide, start at 316.
constexpr int32_t number_x[2][12] = {
    {324, 320, 320, 320, 320, 320, 320, 320, 320, 316, 324, 316},   // failed
    {294, 292, 292, 292, 292, 292, 292, 292, 292, 284, 291, 284}};  // completed

// The pitch is in bytes and a pixel takes two. The result is right only while fe_target describes
// the surface passed in.
uint8_t* surface_at(uint8_t* surface, int32_t x, int32_t y)
{
    return surface + int64_t(y) * fe_target.pitch + int64_t(x) * 2;
}

bool assets_load(int32_t side)
{
    char name[32];
    const int completed = debrief.completed ? 1 : 0;
    // Side 0 gives 0 for a success and 1 for a failure; side 1 gives 2 and 3.
    std::snprintf(name, sizeof name, "dbrpic%d.565", int(2 * side - completed + 1));
    if (!fe_picture_load(name, PICTURE_BYTES, assets.background))
        return false;
    if (!fe_picture_load("dbrset.565", DIGIT_SHEET_BYTES, assets.digits))
        return false;
    for (int i = 0; i < debrief.button_count; ++i) {
        // Each side has three success sprites followed by its failure sprites: side 0 uses 0 to 2
        // and 3 to 4, side 1 uses 6 to 8 and 9 to 10.
        std::snprintf(name, sizeof name, "dsp%d.lcc", int(6 * side - 3 * completed + 3 + i));
        if (!fe_sprite_load(name, assets.buttons[i]))
            return false;
    }
    // From the tenth stage on, an extra sprite is drawn into the background itself, so later
    // copies of the background include it. Its number is 11 or 12 for side 0 and 13 or 14 for side
    // 1, success first.
    if (debrief.stage >= 9) {
        std::snprintf(name, sizeof name, "dsp%d.lcc", int(2 * side + 12 - completed));
        const uint32_t size = pack_file_size(name);
        void* overlay = size ? mem_alloc(size) : nullptr;
        const uint32_t n = overlay ? pack_read_sprite(name, overlay, size) : 0;
        if (n)
            sprite_draw(reinterpret_cast<uint8_t*>(assets.background.data), PICTURE_W * 2, PICTURE_W, PICTURE_H, 0, 0,
                        static_cast<const uint8_t*>(overlay), n);
        // Freed before the result is tested, so a failed read does not leak the buffer.
        mem_free(&overlay);
        if (!n)
            return false;
    }
    return fe_sprite_load("mouse.lcc", assets.cursor);
}

void button_redraw(uint8_t* surface, const debrief_button& b, int i)
{
    // An unlit button has no sprite of its own: its rectangle is copied back from the background,
    // which wipes out the lit one.
    if (b.state == 0)
        rect_copy(surface_at(surface, b.x, b.y),
                  reinterpret_cast<const uint8_t*>(assets.background.data) + (size_t(b.y) * PICTURE_W + size_t(b.x)) * 2,
                  PICTURE_W * 2, fe_target.pitch, b.width, b.height);
    else
        lcc_sprite_draw(assets.buttons[i], surface);
}

// Carries out the pending action; returns the surface locked again (nullptr when that fails).
uint8_t* action_run(uint8_t* surface)
{
    const int32_t action = debrief.pending;
    briefing_stream_stop();
    screen_unlock(SURFACE_DRAW);
    switch (action) {
    case 1: debrief.menu_requested = true; break;
    case 2:
        // Setup has already added this mission to the totals, so a retry puts back the earlier
        // values; otherwise the mission would count twice.
        campaign_score = debrief.saved_score;
        campaign_time = debrief.saved_time;
        start_single_player(current_mission);
        break;
    case 3: {
        const int32_t next = current_mission + 2;
        // The result serves only as a yes or no. At the campaign's end current_mission still moves
        // on by two, but no mission is started.
        if (campaign_next_mission(current_mission)) {
            current_mission = next;
            start_single_player(next);
        } else {
            story_state = 2;
            current_mission = next;
        }
        break;
    }
    default: break;
    }
    surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    // The new lock may give another address or pitch, so fe_target is rebuilt before anything more
    // is drawn.
    if (surface)
        fe_target = fe_surface{surface, screen_pitch, 640, 480};
    debrief.pending = 0;
    return surface;
}

} // namespace

// There are 40 ticks to a second: 150000 ticks are 3750 seconds, which gives 1 hour, 2 minutes and
// 30 seconds.
time_parts time_split(int32_t ticks)
{
    const int32_t s = ticks / 40;
    return {s / 3600, (s % 3600) / 60, s % 60};
}

// The glyphs are clipped to the picture (added: a long number drawn from x 454 runs past the
// picture's right edge).
int32_t digits_draw(uint16_t* picture, const uint16_t* sheet, int32_t x, int32_t y, const char* text)
{
    if (!text)
        return x;
    for (; *text; ++text) {
        const char c = *text;
        int g;
        if (c >= '0' && c <= '9')
            g = c - '0';
        else if (c == ':')
            g = 10;
        else
            continue;  // a minus sign and anything else: no glyph, no advance
        if (picture && sheet) {
            const uint16_t* cell = sheet + size_t(g) * DIGIT_W * DIGIT_H;
            for (int32_t r = 0; r < DIGIT_H; ++r)
                for (int32_t i = 0; i < DIGIT_W; ++i) {
                    const int64_t tx = int64_t(x) + i, ty = int64_t(y) + r;
                    const uint16_t v = cell[r * DIGIT_W + i];
                    // A zero pixel is transparent, so the background shows through around the
                    // digits.
                    if (v && tx >= 0 && ty >= 0 && tx < PICTURE_W && ty < PICTURE_H)
                        picture[size_t(ty) * PICTURE_W + size_t(tx)] = v;
                }
        }
        // The narrow glyphs advance by half a cell though their whole cell is drawn: "10:01" moves
        // x by 11 + 22 + 11 + 22 + 11 = 77.
        x += (c == '1' || c == ':') ? 11 : 22;
    }
    return x;
}

// Rounding up to even pairs the missions: 21 and 22 both give 22 and lead to 23 and 24, while 23
// and 24 both give 24 and return 0, the end.
int32_t campaign_next_mission(int32_t mission) { return ((mission + 1) & ~1) < 24 ? mission + 2 : 0; }

const fe_sprite* debriefing_cursor_sprite() { return &assets.cursor; }

void debriefing_release()
{
    fe_picture_release(assets.background);
    fe_picture_release(assets.digits);
    for (fe_sprite& s : assets.buttons)
        fe_sprite_release(s);
    fe_sprite_release(assets.cursor);
    assets = debriefing_assets{};
}

int debriefing_setup()
{
    sound_toggle_effects();
    sound_toggle_effects();
    briefing_screen(CMD_STOP);

    debrief.completed = briefing_state == 3;
    debrief.stage = brief_stage(current_mission);
    debrief.stream_ended = false;
    debrief.button_count = debrief.completed ? 3 : 2;
    const int32_t side = player_side ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        debrief_button& b = debrief.buttons[i];
        b = debrief_button{};
        if (i < debrief.button_count) {
            const rect r = debrief.completed ? completed_buttons[i] : failed_buttons[i];
            b.x = r.x;
            b.width = r.width;
            b.y = 394;
            b.height = 32;
        }
    }
    if (!assets_load(side)) {
        // Added: what a failed load took is given back, so the retry next frame starts clean
        // (and the campaign sums are only added once, by the load that succeeds).
        debriefing_release();
        return 0;
    }

    // The old totals are kept before the sums change, since the retry button restores them.
    debrief.saved_score = campaign_score;
    campaign_score += mission_score;
    debrief.saved_time = campaign_time;
    campaign_time += mission_time;

    char text[48];
    // The figures go into the picture in memory, not onto the screen, so every full redraw brings
    // them along.
    uint16_t* pic = assets.background.data;
    const uint16_t* sheet = assets.digits.data;
    std::snprintf(text, sizeof text, "%i", int(mission_score));
    digits_draw(pic, sheet, 245, 196, text);
    std::snprintf(text, sizeof text, "%i", int(campaign_score));
    digits_draw(pic, sheet, 454, 196, text);
    time_parts m = time_split(mission_time);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(m.hours), int(m.minutes), int(m.seconds));
    digits_draw(pic, sheet, 245, 245, text);
    m = time_split(campaign_time);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(m.hours), int(m.minutes), int(m.seconds));
    digits_draw(pic, sheet, 454, 245, text);
    std::snprintf(text, sizeof text, "%i", int(debrief.stage + 1));
    digits_draw(pic, sheet, number_x[debrief.completed ? 1 : 0][debrief.stage], 75, text);

    // Deviation: the last button (next after a success, retry after a failure) is highlighted
    // from the start, so Enter works for a player on keys alone; the pointer's reading now is
    // where it rests (taken here), not a move that would take the highlight away.
    debrief.highlight = debrief.highlight_last = debrief.button_count;
    briefing_mouse_sample();
    debrief.pending = 0;
    debrief.menu_requested = false;
    briefing_loaded_kind = 2;
    briefing_full_redraw = screen_buffer_count;
    return 1;
}

// The caller must go on with the returned surface, which can differ from the one passed in after
// an action, and is null if locking it again failed.
uint8_t* debriefing_frame(uint8_t* surface)
{
    const int n = std::clamp(debrief.button_count, 0, 3);
    if (briefing_full_redraw > 0) {
        rect_copy(surface, reinterpret_cast<const uint8_t*>(assets.background.data), PICTURE_W * 2, fe_target.pitch,
                  PICTURE_W, PICTURE_H);
        // Every screen buffer holds its own copy of the image, so a button is redrawn once for
        // each; the clamp fits the count into a byte.
        for (int i = 0; i < n; ++i)
            debrief.buttons[i].redraw = uint8_t(std::clamp<int32_t>(screen_buffer_count, 0, 255));
    } else {
        briefing_cursor_restore(surface);
    }

    if (debrief.pending) {
        surface = action_run(surface);
        if (!surface)
            return nullptr;
    }

    briefing_keys_sample();
    // The highlight counts from 1, and 0 means none. From none, left goes to the first button and
    // right to the last; at either end it stays put.
    if (briefing_keys.left)
        debrief.highlight = debrief.highlight == 0 ? 1 : std::max(1, debrief.highlight - 1);
    if (briefing_keys.right)
        debrief.highlight = debrief.highlight == 0 ? n : std::min(n, debrief.highlight + 1);

    briefing_mouse_sample();
    int hovered = 0;
    for (int i = 0; i < n; ++i) {
        const debrief_button& b = debrief.buttons[i];
        // The success buttons overlap at x 487 to 490, the second ending at 491; the loop runs on,
        // so the later button wins there.
        if (b.x <= briefing_mouse.x && briefing_mouse.x < b.x + b.width && b.y <= briefing_mouse.y &&
            briefing_mouse.y < b.y + b.height)
            hovered = i + 1;
    }
    // A resting pointer leaves the keys' choice alone. A click outside the buttons clears the
    // highlight, so it triggers nothing below.
    if (briefing_mouse.moved || briefing_mouse.left_press)
        debrief.highlight = hovered;

    for (int i = 0; i < n; ++i)
        debrief.buttons[i].state = debrief.highlight == i + 1 ? 1 : 0;
    bool became_pending = false;
    if ((briefing_mouse.left_press || briefing_keys.enter) && debrief.highlight) {
        debrief.pending = debrief.highlight;
        became_pending = true;
    }
    // Sounds for a choice or a newly lit button, but not when the highlight merely goes out.
    if (became_pending || (debrief.highlight != 0 && debrief.highlight != debrief.highlight_last))
        briefing_sound(MENU_SOUND_MOVE, 0);
    debrief.highlight_last = debrief.highlight;

    for (int i = 0; i < n; ++i) {
        debrief_button& b = debrief.buttons[i];
        if (b.state != b.previous)
            b.redraw = uint8_t(std::clamp<int32_t>(screen_buffer_count, 0, 255));
        b.previous = b.state;
        if (b.redraw) {
            --b.redraw;
            button_redraw(surface, b, i);
        }
    }

    // Called every frame until it returns -1; the flag then keeps it from being called again.
    if (!debrief.stream_ended && stream_sound_play(debrief.completed ? 0 : 1) == -1)
        debrief.stream_ended = true;
    return surface;
}
