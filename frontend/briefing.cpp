// The briefing screen: the mission's movie, the map with its unit markers and lock-on beams, two
// panes of typed mission text and the decorative panel, all on one 40 ms clock; and the screen
// entry shared with the debriefing (debriefing.cpp).
#include "frontend/briefing.h"

#include "cockpit/messages.h"
#include "frontend/campaign.h"
#include "frontend/draw.h"
#include "frontend/menu.h"
#include "frontend/menu_assets.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "shell/images.h"
#include "shell/movie.h"
#include "shell/sound.h"
#include "shell/stream.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "system/bytes.h"
#include "system/command.h"
#include "system/pixel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Runs the briefing one frame at a time: the screen entry loads the assets when needed, locks the
// back buffer, has the frame routine advance the clock and draw, then handles the cursor and turns
// to the next buffer. Elapsed time becomes whole clock steps; panel fades, unit tracks and beams
// follow from the clock value, while the text panes move on by one letter or state per step. The
// map script is parsed into tracks, and a track's index also picks its sprite and size. Changes
// are redrawn once per back buffer. The debriefing shares the entry, the cursor records and the
// redraw counter.
briefing_keys_record briefing_keys{};
briefing_mouse_record briefing_mouse{};
// Which screen's assets are in memory: 0 none, 1 the briefing, 2 the debriefing. The screen entry
// compares it with the screen it has to show and runs the setup when they differ, and its release
// mode uses it to pick the matching release routine.
int briefing_loaded_kind = 0;
// Counted in steps of 40 ms, not in milliseconds: a script time of 100 falls four seconds after
// the start. After the end time it jumps back to the script's loop time, so it does not only grow.
int32_t briefing_clock = 0;
bool briefing_first_pass_done = false;
int32_t briefing_movie = MOVIE_FALLBACK;
brief_pane briefing_panes[2];
brief_panel briefing_panel{};
brief_script briefing_script{};
int32_t briefing_buffer_index = 0;
// Frames left in which the whole background has to be painted. It starts at the number of back
// buffers and drops by one per finished frame, so each buffer gets the full picture once.
int32_t briefing_full_redraw = 0;

namespace {

constexpr uint8_t KEY_ESCAPE = 0x01;
constexpr uint8_t KEY_ENTER = 0x1C;
constexpr uint8_t KEY_SPACE = 0x39;
constexpr uint8_t KEY_LEFT = 0xCB;
constexpr uint8_t KEY_RIGHT = 0xCD;

constexpr uint32_t SOUND_LETTER = 33;   // "Enter.snd"
constexpr uint32_t SOUND_NEW_LINE = 34; // "Kar.snd"

constexpr int32_t STEP_MS = 40;
constexpr int32_t LINE_STEP = 10;
constexpr int32_t GLYPH_ROWS = 10;
constexpr uint32_t GLYPH_PICTURE_BYTES = 83 * 9 * 10 * 2;  // 14,940
constexpr int MAX_BUFFERS = 4;                              // cursor records (back buffers)
constexpr int32_t CURSOR_W = 60, CURSOR_H = 40;

// ---- number and text helpers ------------------------------------------------------------------

// Reads the next decimal number at or after pos; false at the end of the text. Numbers are held
// at 0x7FFFFFFF (added: a long run of digits from the pack must not overflow).
bool next_number(const char* text, size_t length, size_t& pos, uint32_t& value)
{
    while (pos < length && (text[pos] < '0' || text[pos] > '9'))
        ++pos;
    if (pos >= length)
        return false;
    uint64_t v = 0;
    while (pos < length && text[pos] >= '0' && text[pos] <= '9') {
        v = std::min<uint64_t>(v * 10 + uint64_t(text[pos] - '0'), 0x7FFFFFFFu);
        ++pos;
    }
    value = uint32_t(v);
    return true;
}

// ---- panel element table ----------------------------------------------------------------------

struct element_place {
    // Position and size of a panel element on the screen, and the index of its first picture. The
    // picture shown is base plus the element's current frame, so w and h must match the sizes of
    // all pictures the element can reach. Element 7 has base 10 and frames 0-2, which gives
    // pictures 10-12, each 51 by 43.
    int32_t x, y, w, h, base;
};
constexpr element_place element_places[BRIEF_ELEMENTS] = {
    {376, 315, 92, 9, 0},  {563, 309, 20, 20, 1}, {364, 334, 81, 43, 3}, {382, 341, 9, 19, 4},
    {396, 341, 9, 19, 4},  {411, 341, 9, 19, 4},  {426, 341, 9, 19, 4},  {445, 334, 51, 43, 10},
    {496, 334, 46, 43, 13}, {504, 342, 27, 27, 14}};
// Sizes of element pictures 0-15 ("brmiss%d.565", then "brb%d.565" 1-15).
struct picture_size {
    int32_t w, h;
};
constexpr picture_size element_picture_sizes[16] = {{92, 9},  {20, 20}, {20, 20}, {81, 43}, {9, 19}, {9, 19},
                                                     {9, 19},  {9, 19},  {9, 19},  {9, 19},  {51, 43}, {51, 43},
                                                     {51, 43}, {46, 43}, {27, 27}, {27, 27}};
// One row per gauge, with the clock values at which it rises by one. At clock 143 the second gauge
// has passed 107, 125 and 143, so its level is 3 and picture 4 + 3 = 7 is drawn. Five values per
// row keep the level within pictures 4-9.
constexpr int32_t gauge_steps[4][5] = {
    {114, 132, 150, 161, 168}, {107, 125, 143, 155, 160}, {120, 138, 156, 167, 174}, {100, 118, 136, 148, 154}};

// ---- loaded assets ----------------------------------------------------------------------------

struct briefing_assets {
    // The pack data and pane buffers owned by the briefing. The pointers start out null so that a
    // load that stops halfway can be released by the same routine as a complete one. The panes
    // hold borrowed pointers into this record and must be cleared when it is released.
    uint16_t* pane_a = nullptr;
    uint16_t* pane_b = nullptr;
    fe_sprite background, cursor;
    uint16_t* fonts[SCREEN_GLYPH_PICTURES] = {};
    fe_picture elements[16];
    fe_sprite lock_on;
    char* texts[3] = {};       // pane a, pane b, map script (zero-terminated copies)
    uint32_t text_sizes[3] = {};
    fe_picture map;
    fe_picture emblem;
    uint8_t* profiles[2] = {};
    uint32_t profile_sizes[2] = {};
    fe_sprite units[BRIEF_TRACKS];
};
briefing_assets assets;

// The map is put together here and then copied to the screen in one go. Units and beams are
// blended with what this buffer already holds, so it is filled afresh from the stored map for each
// frame; otherwise fades and beams would pile up.
uint16_t map_work[BRIEF_MAP_SIZE * BRIEF_MAP_SIZE];
brief_beams beams{};
brief_panel panel_last{};
// For each element, the number of coming frames in which it must still be drawn. A changed element
// is set to the number of back buffers, because each buffer keeps its own older picture of it.
int32_t element_redraw[BRIEF_ELEMENTS] = {};
uint32_t clock_last = 0;
bool clock_started = false;
int32_t unit_widths[BRIEF_TRACKS], unit_heights[BRIEF_TRACKS];
// The colour sets of the panes: kept from one briefing to the next.
int32_t pane_colour_sets[2] = {0, 0};

// Cursor records, one per back buffer (shared with the debriefing).
uint16_t cursor_saves[MAX_BUFFERS][CURSOR_W * CURSOR_H];
// Each record keeps the place of the cursor and the pixels beneath it for one back buffer. The
// buffers show different past frames, so a single shared record would put pixels back at the wrong
// place.
cursor_box cursors[MAX_BUFFERS];

// Last frame's held keys and mouse.
struct held_record {
    bool enter, left, right, space, escape, left_button, right_button;
    int32_t x, y;
} held_last{};

// Holds the count within 1-4: it is used as a divisor for the buffer index, which must not be
// zero, and the index picks one of the four cursor records.
int buffer_count() { return std::clamp<int>(screen_buffer_count, 1, MAX_BUFFERS); }

// The pitch is in bytes and a pixel takes two bytes, hence the factor 2 on x alone. It relies on
// fe_target describing the surface that is locked at the moment.
uint8_t* surface_at(uint8_t* surface, int32_t x, int32_t y)
{
    return surface + int64_t(y) * fe_target.pitch + int64_t(x) * 2;
}

// A plain buffer of the pack read whole; at least `minimum` bytes are kept, zero past the file
// (added: the glyph pictures are read at fixed offsets, a short file must not be read past).
bool buffer_load(const char* name, uint32_t minimum, uint8_t*& out, uint32_t& size)
{
    const uint32_t n = pack_file_size(name);
    if (n == 0)
        return false;
    // The block is cleared in full and has one byte more than needed, so a text loaded this way
    // always ends in a zero. The size handed back is the file's own size, without the padding.
    const uint32_t room = std::max(n, minimum);
    void* p = mem_alloc(size_t(room) + 1);
    if (!p)
        return false;
    std::memset(p, 0, size_t(room) + 1);
    if (pack_read(name, p, n) != n) {
        mem_free(&p);
        return false;
    }
    out = static_cast<uint8_t*>(p);
    size = n;
    return true;
}

void buffer_release(void* p)
{
    void* q = p;
    mem_free(&q);
}

// The glyph picture slots are shared by the screens, so the briefing puts its own pictures in at
// the start of each of its frames instead of only once after loading.
void glyph_pictures_take()
{
    for (int i = 0; i < SCREEN_GLYPH_PICTURES; ++i)
        screen_glyph_pictures[i] = assets.fonts[i];
}

// Clears only the slots that still point at the briefing's pictures, so pictures put there by
// another screen stay. It must run before the fonts are freed, or the slots would be left pointing
// at released memory.
void glyph_pictures_give_back()
{
    for (int i = 0; i < SCREEN_GLYPH_PICTURES; ++i)
        if (assets.fonts[i] && screen_glyph_pictures[i] == assets.fonts[i])
            screen_glyph_pictures[i] = nullptr;
}

// Also serves as the clean-up after a failed load, when part of the record is still empty.
// Resetting the record at the end makes a second call find nothing left to free.
void briefing_release()
{
    glyph_pictures_give_back();
    buffer_release(assets.pane_a);
    buffer_release(assets.pane_b);
    for (uint16_t* f : assets.fonts)
        buffer_release(f);
    for (char* t : assets.texts)
        buffer_release(t);
    for (uint8_t* p : assets.profiles)
        buffer_release(p);
    fe_sprite_release(assets.background);
    fe_sprite_release(assets.cursor);
    fe_sprite_release(assets.lock_on);
    fe_picture_release(assets.emblem);
    fe_picture_release(assets.map);
    for (fe_picture& p : assets.elements)
        fe_picture_release(p);
    for (fe_sprite& s : assets.units)
        fe_sprite_release(s);
    assets = briefing_assets{};
    // The panes point into the buffers just freed, so those pointers are dropped. The colour set
    // is saved first because the next setup resets the panes and takes the set from here.
    for (int i = 0; i < 2; ++i) {
        pane_colour_sets[i] = briefing_panes[i].colour_set;
        briefing_panes[i].text = nullptr;
        briefing_panes[i].length = 0;
        briefing_panes[i].buffer = nullptr;
    }
}

// Loads in the table's order; false at the first failure (what was taken is released by the
// caller).
bool briefing_assets_load(int32_t stage, int32_t side)
{
    char name[48];
    // Room for 16-bit pixels: pane a needs 596 * 78 * 2 = 92,976 bytes and pane b 256 * 46 * 2 =
    // 23,552. A change to a pane's width or rows in the setup must be matched here.
    assets.pane_a = static_cast<uint16_t*>(mem_alloc(93000));
    assets.pane_b = static_cast<uint16_t*>(mem_alloc(23552));
    if (!assets.pane_a || !assets.pane_b)
        return false;
    if (!fe_sprite_load("brback.lcc", assets.background) || !fe_sprite_load("mouse.lcc", assets.cursor))
        return false;
    for (int i = 0; i < SCREEN_GLYPH_PICTURES; ++i) {
        std::snprintf(name, sizeof name, "brc%d.565", i);
        uint8_t* p = nullptr;
        uint32_t n = 0;
        if (!buffer_load(name, GLYPH_PICTURE_BYTES, p, n))
            return false;
        assets.fonts[i] = reinterpret_cast<uint16_t*>(p);
    }
    // Picture 0 belongs to the stage and counts from 1 in its name, so stage 0 loads
    // "brmiss1.565". The other fifteen are the same for all missions.
    for (int i = 0; i < 16; ++i) {
        if (i == 0)
            std::snprintf(name, sizeof name, "brmiss%d.565", int(stage + 1));
        else
            std::snprintf(name, sizeof name, "brb%d.565", i);
        // The byte count comes from the size table, two bytes per pixel; for picture 0 that is 92
        // * 9 * 2 = 1,656 bytes.
        const picture_size s = element_picture_sizes[i];
        if (!fe_picture_load(name, uint32_t(s.w * s.h * 2), assets.elements[i]))
            return false;
    }
    if (!fe_sprite_load("brbspr.lcc", assets.lock_on))
        return false;
    for (int k = 0; k < 3; ++k) {
        std::snprintf(name, sizeof name, "m%d_%d%c.txt", int(stage), int(side), "abc"[k]);
        uint8_t* p = nullptr;
        if (!buffer_load(name, 0, p, assets.text_sizes[k]))
            return false;
        assets.texts[k] = reinterpret_cast<char*>(p);
    }
    std::snprintf(name, sizeof name, "brmap_%d.565", int(stage));
    if (!fe_picture_load(name, BRIEF_MAP_SIZE * BRIEF_MAP_SIZE * 2, assets.map))
        return false;
    std::snprintf(name, sizeof name, "brs%d.565", int(1 - side));
    // Loaded but never shown: taken at its pack size.
    const uint32_t emblem_bytes = pack_file_size(name);
    if (emblem_bytes == 0 || !fe_picture_load(name, emblem_bytes, assets.emblem))
        return false;
    for (int k = 0; k < 2; ++k) {
        std::snprintf(name, sizeof name, "brg%d.cut", k);
        if (!buffer_load(name, 0, assets.profiles[k], assets.profile_sizes[k]))
            return false;
    }
    // The script must be parsed before this loop, since its tracks say which unit sprites are
    // needed. Sprite, width and height go under the track's index, which later links a track to
    // its picture.
    brief_script_parse(assets.texts[2], assets.text_sizes[2], briefing_script);
    for (int i = 0; i < briefing_script.track_count; ++i) {
        std::snprintf(name, sizeof name, "brs_%u.lcc", unsigned(briefing_script.tracks[i].unit));
        if (!fe_sprite_load(name, assets.units[i]))
            return false;
        unit_widths[i] = sprite_width(assets.units[i].data, assets.units[i].size);
        unit_heights[i] = sprite_height(assets.units[i].data, assets.units[i].size);
    }
    return true;
}

int briefing_setup()
{
    sound_toggle_effects();
    sound_toggle_effects();
    briefing_screen(CMD_STOP);
    // briefing_movie still holds the number used by the previous briefing here, so this call has
    // to stay ahead of the line that sets the new one.
    movie_play(briefing_movie, 362, 44, -1);

    briefing_clock = 0;
    briefing_first_pass_done = false;
    briefing_panel = brief_panel{};
    panel_last = brief_panel{};
    std::fill(std::begin(element_redraw), std::end(element_redraw), 0);
    briefing_script = brief_script{};
    beams = brief_beams{};
    beams.level = 8;
    clock_started = false;
    // The colour sets go back into the panes before loading starts. If the load fails, the release
    // copies them out of the panes again, and with this order it saves the same values instead of
    // zeros.
    for (int i = 0; i < 2; ++i) {
        briefing_panes[i] = brief_pane{};
        briefing_panes[i].colour_set = pane_colour_sets[i];
    }

    const int32_t stage = brief_stage(current_mission);
    const int32_t side = player_side ? 1 : 0;
    briefing_movie = brief_movie_number(current_mission, side);
    if (!briefing_assets_load(stage, side)) {
        // Added: what a failed load took is given back, so the retry next frame starts clean.
        briefing_release();
        return 0;
    }
    brief_pane& a = briefing_panes[0];
    a.text = assets.texts[0];
    a.length = assets.text_sizes[0];
    a.buffer = assets.pane_a;
    a.width = 596;
    a.rows = 78;
    a.start_x = 8;
    a.start_y = 11;
    a.index = 0;
    brief_pane& b = briefing_panes[1];
    b.text = assets.texts[1];
    b.length = assets.text_sizes[1];
    b.buffer = assets.pane_b;
    b.width = 256;
    b.rows = 46;
    b.start_x = 10;
    b.start_y = 4;
    b.index = 1;
    buffer_clear(a.buffer, 596 * 78);
    buffer_clear(b.buffer, 256 * 46);

    fade_tables_build();
    // Set only after everything has loaded. When the load fails the function returns 0 before this
    // point, and the screen entry tries the setup again on its next call.
    briefing_loaded_kind = 1;
    briefing_full_redraw = screen_buffer_count;
    return 1;
}

// ---- map drawing ------------------------------------------------------------------------------

// A sprite drawn into the map work buffer at (x, y) blended with the map at frame 0-7, clipped to
// the buffer and to the sprite's bytes.
void map_sprite_blend(const fe_sprite& s, int32_t x, int32_t y, int32_t frame)
{
    sprite_info info;
    if (!s.data || !sprite_check(s.data, s.size, &info) || info.absolute)
        return;
    // Walks the sprite's runs. Each starts with a 32-bit word that holds the bytes to skip and the
    // flags; its upper half is either one pixel or the length of the pixel data that follows, in
    // units of four bytes. A length of 3 means 12 bytes, or 6 pixels.
    uint32_t pos = info.body;
    int64_t column = 0, row = int64_t(y) + info.row;
    while (s.size - pos >= 4) {
        const uint32_t w = get_le32(s.data + pos);
        const uint8_t* px = s.data + pos + 2;
        pos += 4;
        column += (w & SPRITE_SKIP_MASK) / 2;
        int64_t count = 1;
        if (!(w & SPRITE_SINGLE)) {
            const uint32_t bytes = (w >> 16) * 4;
            // A run that claims more bytes than the sprite has left ends the drawing. This also
            // keeps pos within the size, which the unsigned subtraction in the loop condition
            // depends on.
            if (bytes > s.size - pos)
                return;
            px = s.data + pos;
            pos += bytes;
            count = bytes / 2;
        }
        for (int64_t k = 0; k < count; ++k) {
            const int64_t tx = int64_t(x) + column + k, ty = row;
            // Clipped pixels are skipped one by one while the run is still counted in full, so the
            // column stays right for the rest of the row even when the sprite hangs over the left
            // edge.
            if (tx < 0 || ty < 0 || tx >= BRIEF_MAP_SIZE || ty >= BRIEF_MAP_SIZE)
                continue;
            uint16_t sp;
            std::memcpy(&sp, px + k * 2, 2);
            uint16_t& d = map_work[size_t(ty) * BRIEF_MAP_SIZE + size_t(tx)];
            const int gs = display_is_565 ? 6 : 5;
            const uint32_t rs = sp >> (5 + gs), gsv = (sp >> 5) & ((1u << gs) - 1), bs = sp & 31;
            const uint32_t rd = d >> (5 + gs), gd = (d >> 5) & ((1u << gs) - 1), bd = d & 31;
            // The weights are eighths and add up to 8, so the frame must lie in 0-8 or nf would
            // wrap round. A red of 31 over a map red of 7 at frame 2 gives (31 * 2 + 7 * 6) / 8 =
            // 13.
            const uint32_t f = uint32_t(frame), nf = 8 - f;
            const uint32_t r = (rs * f + rd * nf) / 8, b = (bs * f + bd * nf) / 8;
            uint32_t g;
            if (display_is_565)  // green by its upper five bits
                g = (((gsv >> 1) * f + (gd >> 1) * nf) / 8) << 1;
            else
                g = (gsv * f + gd * nf) / 8;
            d = uint16_t(r << (5 + gs) | g << 5 | b);
        }
        column += count;
        if (w & SPRITE_END_ROW) {
            if (w & SPRITE_END_IMAGE)
                return;
            ++row;
            column = 0;
        }
    }
}

// Brightness added for each profile value at full level, in five-bit colour steps. Values 5-7 add
// nothing.
constexpr int32_t beam_brightness[8] = {5, 10, 18, 24, 30, 0, 0, 0};

inline void brighten(uint16_t& d, int32_t level, uint8_t p)
{
    // A profile byte beyond the table brightens nothing (added: pack bytes index the table).
    if (p >= 8)
        return;
    // Each level below 8 takes 4 off the brightness, so a dimming beam loses its faint edges
    // first. At level 4 the cut is 16: the entry 30 still adds 14 and 18 adds 2, while 5 and 10
    // add nothing.
    const int32_t i = std::max(0, beam_brightness[p] - (32 - 4 * std::min(level, 8)));
    if (i == 0)
        return;
    if (display_is_565) {
        // Green has six bits here, so it gets twice the step to keep the tint. Each channel stops
        // at its maximum, as a carry would spill into the neighbouring colour.
        const uint32_t r = std::min<uint32_t>((d >> 11) + i, 31), g = std::min<uint32_t>(((d >> 5) & 63) + 2 * i, 63),
                       b = std::min<uint32_t>((d & 31) + i, 31);
        d = uint16_t(r << 11 | g << 5 | b);
    } else {
        // RGB555: green in 5 bits takes the same step as the others (2I in six bits).
        const uint32_t r = std::min<uint32_t>(((d >> 10) & 31) + i, 31),
                       g = std::min<uint32_t>(((d >> 5) & 31) + i, 31), b = std::min<uint32_t>((d & 31) + i, 31);
        d = uint16_t(r << 10 | g << 5 | b);
    }
}

// The beams, clipped to the map (added: positions come from the script).
void beams_draw()
{
    const uint8_t* h = assets.profiles[0];
    const uint8_t* v = assets.profiles[1];
    // The horizontal beam is six rows thick and runs from column_start to the right edge of the
    // map. The profile is read from the beam's own start, not from the map's edge, so the shape of
    // its tip travels along as the beam moves.
    if (beams.column_start < BRIEF_MAP_SIZE && h) {
        for (int32_t r = 0; r < 6; ++r) {
            const int32_t y = beams.row + r;
            if (y < 0 || y >= BRIEF_MAP_SIZE)
                continue;
            for (int32_t i = 0; beams.column_start + i < BRIEF_MAP_SIZE; ++i) {
                const int32_t x = beams.column_start + i;
                const uint32_t at = uint32_t(r) * BRIEF_MAP_SIZE + uint32_t(i);
                if (x < 0 || at >= assets.profile_sizes[0])
                    continue;
                brighten(map_work[size_t(y) * BRIEF_MAP_SIZE + size_t(x)], beams.level, h[at]);
            }
        }
    }
    // The vertical beam runs from row_start down to the bottom edge, and its profile has six bytes
    // per row. Pixels where the two beams cross are brightened twice.
    if (beams.row_start < BRIEF_MAP_SIZE && v) {
        for (int32_t r = 0; beams.row_start + r < BRIEF_MAP_SIZE; ++r) {
            const int32_t y = beams.row_start + r;
            if (y < 0)
                continue;
            for (int32_t i = 0; i < 6; ++i) {
                const int32_t x = beams.column + i;
                const uint32_t at = uint32_t(r) * 6 + uint32_t(i);
                if (x < 0 || x >= BRIEF_MAP_SIZE || at >= assets.profile_sizes[1])
                    continue;
                brighten(map_work[size_t(y) * BRIEF_MAP_SIZE + size_t(x)], beams.level, v[at]);
            }
        }
    }
}

// Draws in a fixed order: map, units in track order, beams, then the copy to the screen. Later
// tracks cover earlier ones, and the beams come last because they brighten the units as well as
// the ground.
void map_draw(uint8_t* surface)
{
    std::memcpy(map_work, assets.map.data, sizeof map_work);
    for (int i = 0; i < briefing_script.track_count; ++i) {
        const brief_track& tr = briefing_script.tracks[i];
        if (!tr.visible)
            continue;
        // Frame 8 and up means fully faded in and takes the plain sprite drawing. Lower frames are
        // blended, and a negative one is raised to 0 because the blend uses it as an unsigned
        // weight.
        if (tr.frame >= 8)
            sprite_draw(reinterpret_cast<uint8_t*>(map_work), BRIEF_MAP_SIZE * 2, BRIEF_MAP_SIZE, BRIEF_MAP_SIZE,
                        tr.x, tr.y, assets.units[i].data, assets.units[i].size);
        else
            map_sprite_blend(assets.units[i], tr.x, tr.y, std::max(0, tr.frame));
    }
    if (beams.on)
        beams_draw();
    uint8_t* at = surface_at(surface, 20, 44);
    if (briefing_panel.map_fade >= 10)
        rect_put(map_work, at, BRIEF_MAP_SIZE, BRIEF_MAP_SIZE);
    else
        rect_put_faded(map_work, at, BRIEF_MAP_SIZE, BRIEF_MAP_SIZE, briefing_panel.map_fade);
}

// ---- the briefing frame -----------------------------------------------------------------------

// Returns the surface (locked again after the movie), nullptr when the lock failed.
uint8_t* briefing_frame(uint8_t* surface)
{
    glyph_pictures_take();
    // A full repaint covers the old cursor too, so restoring is needed only otherwise. Restoring
    // has to come before the other drawing, or the saved pixels would overwrite new content. After
    // a new background each element must be drawn again in each buffer.
    if (briefing_full_redraw > 0) {
        lcc_sprite_draw(assets.background, surface);
        std::fill(std::begin(element_redraw), std::end(element_redraw), screen_buffer_count);
    } else {
        briefing_cursor_restore(surface);
    }

    // Clock.
    const uint32_t now = plat_ticks_ms();
    int64_t steps = 0;
    if (!clock_started) {
        clock_started = true;
        clock_last = now;
    } else {
        steps = plat_ticks_since(now, clock_last) / STEP_MS;
        // Only whole steps are taken off, so the rest counts towards the next frame and the clock
        // does not drift. After 95 ms there are 2 steps, and 15 ms are carried over.
        clock_last += uint32_t(steps * STEP_MS);
    }
    int64_t t = int64_t(briefing_clock) + steps;
    // The clock goes to the loop time itself, whatever the overshoot. The panes learn of the jump
    // only through the lower clock value, the panel also through the flag set here.
    if (t > briefing_script.end_time) {
        briefing_first_pass_done = true;
        t = briefing_script.loop_time;
    }
    briefing_clock = int32_t(t);

    brief_panel_update(briefing_panel, briefing_clock, briefing_script.end_time, briefing_first_pass_done,
                       briefing_script.start_time, briefing_script.loop_time);
    brief_tracks_step(briefing_script, briefing_clock, unit_widths, unit_heights, beams);

    // Added: at most one text's worth of pane steps per frame (a stalled clock may report
    // millions of steps; typing needs no more than one step per character).
    const int64_t pane_steps =
        std::min<int64_t>(steps, int64_t(std::max(assets.text_sizes[0], assets.text_sizes[1])) + 64);
    for (int64_t s = 0; s < pane_steps; ++s) {
        brief_pane_step(briefing_panes[0], briefing_clock);
        brief_pane_step(briefing_panes[1], briefing_clock);
    }

    // An element is drawn only while its counter is above zero. With two buffers, a fade that
    // changes once is drawn in two frames and then left alone until its frame or fade differs from
    // the last one.
    for (int e = 0; e < BRIEF_ELEMENTS; ++e) {
        if (briefing_panel.frame[e] != panel_last.frame[e] || briefing_panel.fade[e] != panel_last.fade[e])
            element_redraw[e] = screen_buffer_count;
        if (element_redraw[e] <= 0)
            continue;
        --element_redraw[e];
        const element_place& p = element_places[e];
        const int idx = p.base + briefing_panel.frame[e];
        if (idx < 0 || idx >= 16 || !assets.elements[idx].data)
            continue;
        uint8_t* at = surface_at(surface, p.x, p.y);
        if (briefing_panel.fade[e] >= 10)
            rect_put(assets.elements[idx].data, at, p.w, p.h);
        else
            rect_put_faded(assets.elements[idx].data, at, p.w, p.h, briefing_panel.fade[e]);
    }
    panel_last = briefing_panel;

    // Goes on top of element 7, which has the same corner, so it must be drawn after the element
    // loop. It is drawn in each frame past clock 48, since the element beneath may just have been
    // repainted.
    if (briefing_clock > 48)
        lcc_sprite_draw(assets.lock_on, surface_at(surface, 445, 334));

    map_draw(surface);

    for (int k = 0; k < 2; ++k) {
        const brief_pane& p = briefing_panes[k];
        uint8_t* at = k == 0 ? surface_at(surface, 20, 388) : surface_at(surface, 362, 198);
        if (p.fade >= 10)
            text_panel_put(p.buffer, at, p.width, p.rows);
        else
            text_panel_put_faded(p.buffer, at, p.width, p.rows, p.fade);
    }

    // The surface is given up while the movie plays its part of the frame. The lock afterwards may
    // return another address or pitch, so fe_target is filled again and the caller must go on with
    // the returned pointer.
    screen_unlock(SURFACE_DRAW);
    if (briefing_movie == MOVIE_FALLBACK) {
        movie_play(MOVIE_FALLBACK, 362, 44, 1);
    } else if (movie_play(briefing_movie, 362, 44, 0) == -1) {
        // A movie that reports -1 is replaced by the fallback, which takes over from the next
        // frame.
        briefing_movie = MOVIE_FALLBACK;
    }
    surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (surface)
        fe_target = fe_surface{surface, screen_pitch, 640, 480};
    return surface;
}

// The pen moved past the pane's last row or column: glyphs there are not drawn.
bool glyph_fits(const brief_pane& p, int32_t x, int32_t y)
{
    return y >= 0 && int64_t(y) + GLYPH_ROWS <= p.rows && x >= 0 && x < p.width;
}

// Draws into the pane's own buffer, whose rows follow each other without gaps, hence a pitch of
// width * 2 bytes. The pane reaches the screen only when the frame copies it.
void pane_glyph(brief_pane& p, char c, int32_t x, int32_t y, int colour, int32_t set)
{
    if (!p.buffer || !glyph_fits(p, x, y))
        return;
    screen_glyph_draw(c, reinterpret_cast<uint8_t*>(p.buffer), x, y, colour, uint32_t(p.width) * 2, set);
}

void pane_clear(brief_pane& p)
{
    if (p.buffer)
        buffer_clear(p.buffer, uint32_t(p.width) * uint32_t(p.rows));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Map script.

void brief_script_parse(const char* text, size_t length, brief_script& out)
{
    out.end_time = out.start_time = out.loop_time = 0;
    out.track_count = 0;
    if (!text)
        return;
    size_t pos = 0;
    // Layout of the script: end, start and loop time, then events of time, unit and kind, followed
    // by x and y for kinds 1, 3, 5 and 6 and by a duration for kind 6. "120 7 6 200 150 40" moves
    // unit 7 to (200, 150), starting at clock 120 and taking 40 steps.
    uint32_t v = 0;
    // A header cut short leaves its missing numbers 0 (added: left open for damaged scripts).
    if (next_number(text, length, pos, v))
        out.end_time = int32_t(v);
    if (next_number(text, length, pos, v))
        out.start_time = int32_t(v);
    if (next_number(text, length, pos, v))
        out.loop_time = int32_t(v);
    // Kept outside the loop on purpose: an event without its own position or duration takes those
    // of the event read before it, even if that one belongs to another unit.
    uint32_t last_x = 0, last_y = 0, last_duration = 0;
    for (;;) {
        uint32_t time = 0, unit = 0, kind = 0;
        // The end of the text ends the script like its terminating 0 (a cut event is dropped).
        if (!next_number(text, length, pos, time) || time == 0)
            return;
        if (!next_number(text, length, pos, unit) || !next_number(text, length, pos, kind))
            return;
        if (kind == 1 || kind == 3 || kind == 5 || kind == 6) {
            if (!next_number(text, length, pos, last_x) || !next_number(text, length, pos, last_y))
                return;
        }
        if (kind == 6 && !next_number(text, length, pos, last_duration))
            return;
        // Units get tracks in the order in which they first appear. The event's numbers have all
        // been read by now, so an event that is dropped below does not put the reading of the next
        // one out of step.
        int k = 0;
        while (k < out.track_count && out.tracks[k].unit != unit)
            ++k;
        if (k == out.track_count) {
            // Added: units past the 32 tracks are dropped.
            if (out.track_count >= BRIEF_TRACKS)
                continue;
            brief_track& fresh = out.tracks[out.track_count++];
            fresh = brief_track{};
            fresh.unit = unit;
        }
        brief_track& tr = out.tracks[k];
        // Added: events past a track's 32 are dropped.
        if (tr.count >= BRIEF_EVENTS)
            continue;
        brief_event& e = tr.events[tr.count++];
        e.time = int32_t(time);
        e.kind = uint16_t(kind);
        e.x = uint16_t(last_x);
        e.y = uint16_t(last_y);
        e.duration = uint16_t(last_duration);
    }
}

// Goes through a track's events in order for the given clock and lets later ones overwrite what
// earlier ones set. Visibility, position and frame stay as they were when no event touches them.
// There is a single pair of beams, so when several tracks set it the last one counts.
void brief_tracks_step(brief_script& script, int32_t t, const int32_t* widths, const int32_t* heights,
                       brief_beams& beams_out)
{
    const int n_tracks = std::clamp(script.track_count, 0, BRIEF_TRACKS);
    for (int k = 0; k < n_tracks; ++k) {
        brief_track& tr = script.tracks[k];
        const uint32_t count = std::min<uint32_t>(tr.count, BRIEF_EVENTS);
        for (uint32_t i = 0; i < count; ++i) {
            const brief_event& e = tr.events[i];
            const int64_t T = e.time;
            const bool last = i + 1 == count;
            const int64_t N = last ? 0 : tr.events[i + 1].time;
            const int64_t now = t;
            switch (e.kind) {
            case 0:
                if (T <= now && (last || now < N))
                    tr.visible = false;
                break;
            case 1:
                if (T <= now && (last || now < N))
                    tr.visible = true;
                tr.x = e.x;
                tr.y = e.y;
                break;
            case 3:
                if (T <= now && (last || now < N)) {
                    tr.visible = true;
                    tr.x = e.x;
                    tr.y = e.y;
                    // The unit fades in over eight steps. For an event at 100, clock 103 gives
                    // frame 3, a blend of three eighths, and from 108 on the frame stays at 8,
                    // which is drawn solid.
                    tr.frame = int32_t(std::min<int64_t>(now - T, 8));
                }
                break;
            case 5: {
                if (last || !(T <= now && now < T + N))
                    break;
                const int32_t w = widths ? widths[k] : 0, h = heights ? heights[k] : 0;
                // The beams are six pixels thick, so taking 3 off the sprite's middle centres them
                // on it. A sprite 40 wide at x = 100 gives cx = 100 + 20 - 3 = 117.
                const int32_t cx = int32_t(e.x) + w / 2 - 3, cy = int32_t(e.y) + h / 2 - 3;
                if (now < T + 55) {
                    // The beams close in by 6 pixels per step: their starts lie 330 pixels beyond
                    // the target at T and 6 pixels at T + 54.
                    const int32_t offset = int32_t(6 * (T + 55 - now));
                    beams_out.on = true;
                    beams_out.level = 8;
                    beams_out.row = cy;
                    beams_out.column_start = cx + offset;
                    beams_out.column = cx;
                    beams_out.row_start = cy + offset;
                    tr.visible = false;
                }
                // Overlaps the approach by five steps. It has to follow the block above, which
                // hides the unit, so that from T + 50 the unit shows again and fades in with
                // frames 0-7.
                if (T + 50 <= now && now < T + 58) {
                    tr.visible = true;
                    tr.x = e.x;
                    tr.y = e.y;
                    tr.frame = int32_t(now - T - 50);
                }
                // The beams rest on the target and dim from level 8 at T + 55 to level 1 at T +
                // 62, before the next block turns them off.
                if (T + 55 <= now && now < T + 63) {
                    beams_out.on = true;
                    beams_out.level = int32_t(T + 63 - now);
                    beams_out.row = cy;
                    beams_out.column_start = cx;
                    beams_out.column = cx;
                    beams_out.row_start = cy;
                }
                if (now >= T + 63) {
                    tr.frame = 8;
                    beams_out.on = false;
                    beams_out.level = 8;
                }
                break;
            }
            case 6: {
                if (last || !(T <= now && now < T + N))
                    break;
                // Added: a first event of its track (no previous position) and a duration of 0
                // jump to the end position.
                if (i == 0 || e.duration == 0 || now >= T + e.duration) {
                    tr.x = e.x;
                    tr.y = e.y;
                } else {
                    // The move starts from the position stored in the event before it, not from
                    // where the unit is drawn, so skipped frames do no harm. From x = 100 to 180
                    // in 40 steps, ten steps in gives 100 + 80 * 10 / 40 = 120. The 64-bit
                    // difference lets moves to the left come out negative.
                    const brief_event& p = tr.events[i - 1];
                    const int64_t d = e.duration, s = now - T;
                    tr.x = int32_t(p.x + (int64_t(e.x) - p.x) * s / d);
                    tr.y = int32_t(p.y + (int64_t(e.y) - p.y) * s / d);
                }
                break;
            }
            default: break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Panes.

void brief_pane_step(brief_pane& p, int32_t t)
{
    // States of a pane: 0 resets it, 1 looks for the next marker, 2 types, 3 fades out and clears,
    // 4 is finished. One call handles one state, so a change of state takes effect at the next
    // step.
    const auto at_end = [&p] { return !p.text || p.pos >= p.length; };
    switch (p.state) {
    case 0:
        p.pos = 0;
        pane_clear(p);
        // The trail is emptied together with the buffer; letters left in it would be drawn again
        // onto the cleared pane.
        for (brief_trail_slot& s : p.trail)
            s = brief_trail_slot{};
        p.fade = 10;
        p.pen_x = p.start_x;
        p.pen_y = p.start_y;
        p.state = 1;
        break;
    case 1: {
        while (!at_end() && p.text[p.pos] != '{')
            ++p.pos;
        // Added: a marker cut short by the end of the text finishes the pane like the end does.
        if (at_end() || p.length - p.pos < 6) {
            p.state = 4;
            break;
        }
        // A marker takes six characters: the brace, up to four digits and a closing character that
        // is not checked. "{0120}" gives time 120. A non-digit ends the number early, but six
        // characters are still skipped.
        int32_t time = 0;
        for (size_t k = 1; k <= 4 && p.text[p.pos + k] >= '0' && p.text[p.pos + k] <= '9'; ++k)
            time = time * 10 + (p.text[p.pos + k] - '0');
        p.marker_time = time;
        p.pos += 6;
        if (p.length - p.pos >= 2 && p.text[p.pos] == '@') {
            const char d = p.text[p.pos + 1];
            // Added: only the sets 1-3 exist; another digit leaves the set as it was.
            if (d >= '1' && d <= '3')
                p.colour_set = d - '1';
            p.pos += 2;
        }
        // "{2" directly after a marker ends the passage at the marker's time. The first pane keeps
        // its text and is finished; the second fades out and then goes on with its next marker.
        if (!at_end() && p.text[p.pos] == '{') {
            if (p.length - p.pos >= 2 && p.text[p.pos + 1] == '2') {
                p.pos += 2;
                p.state = p.index == 0 ? 4 : 3;
            }
            // Any other brace command: the next marker supersedes this one.
            break;
        }
        p.state = 2;
        break;
    }
    case 2:
        // Typing waits for the marker's time and then takes one character per step. If the clock
        // is already past it, the text is not caught up at once but still typed at the normal
        // pace.
        if (t < p.marker_time)
            break;
        if (at_end()) {
            // Added (left open): a text that ends while typing finishes the pane.
            p.state = 4;
            break;
        }
        {
            const char c = p.text[p.pos];
            if (c == '{') {
                p.state = 1;
                break;
            }
            ++p.pos;
            if (c == '\r') {
                p.pen_x = p.start_x;
                p.pen_y += LINE_STEP;
                briefing_sound(SOUND_NEW_LINE, p.index);
                if (!at_end() && p.text[p.pos] == '\n')
                    ++p.pos;
                break;
            }
            // Added: a glyph that would pass the pane's right edge starts a new line first; lines
            // below the pane's last row are cut (not drawn).
            const int32_t advance = screen_glyph_draw(c, nullptr, 0, 0, 4, 0, p.colour_set);
            if (p.pen_x > p.start_x && int64_t(p.pen_x) + advance > p.width) {
                p.pen_x = p.start_x;
                p.pen_y += LINE_STEP;
            }
            pane_glyph(p, c, p.pen_x, p.pen_y, 4, p.colour_set);
            // The new letter goes into the last trail slot. The loops at the end of this function
            // redraw it there with a lower colour number at each step until it leaves slot 0, so
            // it settles from the highlight to colour 0.
            brief_trail_slot& s = p.trail[BRIEF_TRAIL - 1];
            s.c = c;
            s.x = p.pen_x;
            s.y = p.pen_y;
            s.set = p.colour_set;
            p.pen_x += advance;
            briefing_sound(SOUND_LETTER, p.index);
        }
        break;
    case 3:
        // The fade falls from 10 at the marker's time to 1 nine steps later. The buffer is cleared
        // from the twelfth step on, and only then does the fade go back to 10, so the old text
        // does not flash up.
        if (p.marker_time <= t && t < p.marker_time + 10)
            p.fade = p.marker_time - t + 10;
        if (t > p.marker_time + 11) {
            pane_clear(p);
            p.fade = 10;
            p.pen_x = p.start_x;
            p.pen_y = p.start_y;
            p.state = 1;
        }
        break;
    case 4:
        // The pane starts over only while the clock is below 50. After a loop back to 50 or later
        // the finished text therefore stays as it is.
        if (t < 50)
            p.state = 0;
        break;
    default: p.state = 0; break;
    }
    // Runs in each state, so the last letters go on settling while the pane waits or fades. The
    // drawing must come before the shift, because a slot's index is the colour used for it.
    for (int k = 0; k < BRIEF_TRAIL; ++k)
        if (p.trail[k].c)
            pane_glyph(p, p.trail[k].c, p.trail[k].x, p.trail[k].y, k, p.trail[k].set);
    for (int k = 0; k + 1 < BRIEF_TRAIL; ++k)
        p.trail[k] = p.trail[k + 1];
    p.trail[BRIEF_TRAIL - 1] = brief_trail_slot{};
}

// ---------------------------------------------------------------------------------------------
// Panel.

void brief_panel_update(brief_panel& e, int32_t t, int32_t end, bool first_pass_done, int32_t map_start,
                        int32_t loop_time)
{
    const int64_t T = t, E = end;
    // Common fade-in: 0 up to clock 27, then one level every two steps, so clock 38 gives 5. There
    // is no branch for the last 48 steps before the end; the fade then keeps its last value.
    auto ramp = [&](int32_t& fade) {
        if (T < 28)
            fade = 0;
        else if (T < 48)
            fade = int32_t((T - 28) / 2);
        else if (T < E - 48)
            fade = 10;
    };
    // 0: the mission picture.
    e.frame[0] = 0;
    if (T < 48)
        ramp(e.fade[0]);
    else if (T > 48 && T < E - 48) {
        // Blinks with a period of 96 steps: ten steps in, held until 48, ten steps out, then dark.
        // Clock 200 gives m = 8 and fade 8; clock 49 gives 9, which joins on to the first fade-in.
        const int64_t m = T % 96;
        e.fade[0] = int32_t(m < 48 ? std::min<int64_t>(m, 10) : m < 58 ? 10 - (m - 48) : 0);
    }
    // 1.
    e.frame[1] = T > 24 ? 1 : 0;
    e.fade[1] = 10;
    // 2 and 8.
    e.frame[2] = 0;
    ramp(e.fade[2]);
    e.frame[8] = 0;
    ramp(e.fade[8]);
    // 3-6: gauges. Counted as the clock values reached, so a frame that spans several steps
    // misses none and a loop back never lifts a gauge past 5 (added: the frame picks a picture).
    for (int g = 0; g < 4; ++g) {
        int32_t level = 0;
        for (int32_t v : gauge_steps[g])
            level += T >= v ? 1 : 0;
        // Taking the higher of the old and new level keeps the gauges filled when the clock jumps
        // back, until the next setup clears the panel.
        e.frame[3 + g] = std::max(e.frame[3 + g], level);
        if (T < E - 48)
            e.fade[3 + g] = 10;
    }
    // 7.
    if (T <= 48) {
        e.frame[7] = 0;
        ramp(e.fade[7]);
    } else {
        static constexpr int32_t by_bits[4] = {1, 2, 2, 1};
        // Each group of 16 steps fades either in or out, and the picture changes only between a
        // fade out and a fade in, where the fade is 0. Clock 83 gives 83 >> 4 = 5, so entry 1,
        // picture 2, and a fade of 3.
        e.frame[7] = by_bits[(T >> 4) & 3];
        const int64_t m = T % 16;
        e.fade[7] = int32_t(std::min<int64_t>((T & 16) ? m : 15 - m, 10));
    }
    // 9.
    e.frame[9] = (T >= E - 80 || first_pass_done) ? 1 : 0;
    if (T < 164)
        e.fade[9] = 0;
    else if (T < 184)
        e.fade[9] = int32_t((T - 164) / 2);
    else if (T < E - 90)
        e.fade[9] = 10;
    else if (!first_pass_done) {
        // On the first pass the old picture fades out, the frame changes at E - 80 with the fade
        // at 0, and the new one fades in. With an end of 1000, clock 915 gives 5, 920 gives 0 and
        // 925 gives 5 again. Later passes show the second picture already and skip this.
        if (E - 90 < T && T < E - 80)
            e.fade[9] = int32_t(E - 80 - T);
        else if (E - 80 <= T && T < E - 70)
            e.fade[9] = int32_t(T - (E - 80));
        else if (E - 70 <= T && T < E - 48)
            e.fade[9] = 10;
    }
    // Map.
    const int64_t S = map_start;
    if (T < S)
        e.map_fade = 0;
    else if (T < S + 20)
        e.map_fade = int32_t((T - S) / 2);
    else if (T < loop_time)
        e.map_fade = 10;
}

// ---------------------------------------------------------------------------------------------
// Screen entry support.

int32_t brief_stage(int32_t mission)
{
    // Added: a mission number outside 1-24 (a damaged saved state) counts as the nearest stage.
    return std::clamp<int32_t>((mission - 1) / 2, 0, 11);
}

// Two missions share a stage, and each stage has two movies, one per side, starting at number 2.
// Mission 5 is stage 2, so side 0 gets movie 6 and side 1 gets movie 7; the range is 2-25.
int32_t brief_movie_number(int32_t mission, int32_t side) { return (side ? 1 : 0) + 2 + 2 * brief_stage(mission); }

void briefing_sound(uint32_t id, int pane)
{
    screen_sound_play(sound_screen::briefing, id, pane == 0 ? 0x0F000001u : 0x0F000000u, pane);
}

// The second header word holds the width in its lower half and the height in its upper half. A
// missing or too short sprite counts as 0 wide, which only shifts the centre of the beams.
int32_t sprite_width(const uint8_t* sprite, uint32_t size)
{
    return sprite && size >= 8 ? int32_t(get_le32(sprite + 4) & 0xFFFF) : 0;
}

int32_t sprite_height(const uint8_t* sprite, uint32_t size)
{
    return sprite && size >= 8 ? int32_t(get_le32(sprite + 4) >> 16) : 0;
}

// Each call replaces the remembered key states, so it should run once per frame: a second call
// would already see the key as held and clear the press before anyone has used it.
void briefing_keys_sample()
{
    // A key counts in the sample it goes down in.
    auto pressed = [](uint8_t key, bool& last) {
        const bool now = plat_key_down(key);
        const bool edge = now && !last;
        last = now;
        return edge;
    };
    briefing_keys.enter = pressed(KEY_ENTER, held_last.enter);
    briefing_keys.left = pressed(KEY_LEFT, held_last.left);
    briefing_keys.right = pressed(KEY_RIGHT, held_last.right);
    briefing_keys.space = pressed(KEY_SPACE, held_last.space);
    briefing_keys.escape = pressed(KEY_ESCAPE, held_last.escape);
}

void briefing_mouse_sample()
{
    briefing_mouse.x = mouse_state.x;
    briefing_mouse.y = mouse_state.y;
    briefing_mouse.cursor_hidden = cursor_hidden;
    const bool left = (mouse_state.buttons & MOUSE_LEFT_DOWN) != 0;
    const bool right = (mouse_state.buttons & MOUSE_RIGHT_DOWN) != 0;
    const bool dbl = (mouse_state.buttons & MOUSE_LEFT_DOUBLE) != 0;
    // A double click is taken out of the shared mouse state, so it is seen once. That sample
    // reports neither a left press nor a held button, yet the button is remembered as down, so
    // holding it does not count as a new press afterwards.
    if (dbl)
        mouse_state.buttons &= ~(MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOUBLE);
    briefing_mouse.left_press = left && !held_last.left_button && !dbl;
    briefing_mouse.left_held = left && !dbl;
    briefing_mouse.right_press = right && !held_last.right_button;
    briefing_mouse.moved = mouse_state.x != held_last.x || mouse_state.y != held_last.y;
    held_last.left_button = left;
    held_last.right_button = right;
    held_last.x = mouse_state.x;
    held_last.y = mouse_state.y;
}

// Uses the same index as the later cursor drawing in the frame, as the index moves on only at the
// end. Called in between, it finds the pixels saved when this buffer was last drawn.
void briefing_cursor_restore(uint8_t* surface)
{
    cursor_restore(cursors[briefing_buffer_index % buffer_count()], surface);
}

void briefing_stream_stop()
{
    stream_sound_play(-1);
    debrief.stream_ended = true;
}

// ---------------------------------------------------------------------------------------------
// The screen entry.

int briefing_screen(int mode)
{
    // Mode 2 releases whatever is loaded, mode 0 runs one frame, and other modes do nothing. The
    // result is 0 when nothing could be shown and the call should be repeated, 1 to carry on and 2
    // when the briefing was skipped.
    if (mode == 2) {
        if (briefing_loaded_kind == 1)
            briefing_release();
        else if (briefing_loaded_kind == 2)
            debriefing_release();
        briefing_loaded_kind = 0;
        message_log_add(nullptr);
        return 1;
    }
    if (mode != 0)
        return 1;
    const bool briefing = briefing_state == 1;
    if (briefing && briefing_loaded_kind != 1) {
        if (!briefing_setup())
            return 0;
        // Deviation: a key pressed before the briefing appeared (one that ended the story, or came
        // as the story ended by itself or faded out) does not skip it.
        any_key_pressed = false;
    } else if (!briefing && briefing_loaded_kind != 2) {
        if (!debriefing_setup())
            return 0;
    }
    // Added: the background and panels are drawn again whenever static content was lost (the
    // board clears its back buffer after every swap; a mode switch or restore loses the picture).
    if (screen_dirty)
        briefing_full_redraw = std::max(briefing_full_redraw, screen_buffer_count);
    const bool skip = skip_key_pressed();
    uint8_t* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!surface)
        return 0;
    fe_target = fe_surface{surface, screen_pitch, 640, 480};
    surface = briefing ? briefing_frame(surface) : debriefing_frame(surface);
    if (!surface)
        return 0;
    const int bi = briefing_buffer_index % buffer_count();
    cursor_box& box = cursors[bi];
    box.save = cursor_saves[bi];
    box.sprite = briefing ? &assets.cursor : debriefing_cursor_sprite();
    box.x = mouse_state.x;
    box.y = mouse_state.y;
    // The saved area is cut at the screen's edge: with the mouse at x = 620 only 20 of the 60
    // columns are kept, so saving and restoring stay inside the surface.
    box.width = std::min<int32_t>(CURSOR_W, 640 - box.x);
    box.height = std::min<int32_t>(CURSOR_H, 480 - box.y);
    // The briefing shows no cursor; the debriefing draws it while the system cursor is hidden.
    cursor_draw(box, surface, true, !briefing && briefing_mouse.cursor_hidden);
    // The next call works on the following buffer. When a lock fails the function returns before
    // this point, so neither the index nor the redraw counter moves for a frame that was not
    // finished.
    briefing_buffer_index = (bi + 1) % buffer_count();
    if (briefing_full_redraw > 0)
        --briefing_full_redraw;
    screen_unlock(SURFACE_DRAW);
    if (briefing) {
        // Acted on only after the frame is complete and the surface unlocked. The debriefing does
        // not use this result and is left through its own menu request.
        if (skip) {
            briefing_stream_stop();
            return 2;
        }
        return 1;
    }
    if (debrief.menu_requested) {
        // Cleared before the menu is called, so one request leads to one return.
        debrief.menu_requested = false;
        return_to_menu(0);
    }
    return 1;
}
