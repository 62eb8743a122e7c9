// The intro story: the campaign's background typed over the intro movie, line by line centred,
// the newest letters brightest, then brightened and gone after 528 steps of 40 ms.
#include "frontend/campaign.h"

#include "frontend/menu.h"
#include "platform/clock.h"
#include "shell/fonts.h"
#include "shell/sound.h"
#include "shell/video.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// '#' takes typing time but no room; every line ends with a line feed, a seventh holds a space.
constexpr char story_text[] =
    "Deep below the waves a new source of energy was found on the floor of the world sea.\n"
    "#########################Scientists of the eco colonies learned to draw it from the rock of the deep sea bed.\n"
    "#########################Its power could light all the cities above for a thousand years.\n"
    "######The pro forces came to take it by force of arms.\n"
    "#####################So the war for the deep is fought in the dark, craft against craft.\n"
    "############Take your vehicle down and hold the line of the colony.\n"
    " ";
constexpr int32_t STORY_POSITIONS = 499;  // the characters and the terminating zero
static_assert(sizeof story_text == STORY_POSITIONS);

constexpr int STORY_LINES = 7;
constexpr uint32_t STEP_MS = 40;
constexpr int32_t TOP = 183;
constexpr int32_t LINE_ROWS = 16;
// Changed: the four greens start brighter (green 36 of 63 where it was 16) and every letter has a
// black outline, so that the text reads at 4.5:1 or more over any picture of the movie (the
// darkest green stood at 1.6:1 against the dark sea).
constexpr uint16_t colours[4] = {0x0480, 0x05A0, 0x06C0, 0x07E0};
constexpr uint16_t OUTLINE = 0x0000;

bool started = false;
uint32_t start_tick = 0;
int32_t line_x[STORY_LINES];
int32_t shown = 0;

int32_t advance(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (c == '#' || u < 0x20)
        return 0;
    if (c == ' ')
        return 4;
    // Codes without a glyph have no width in the font's table either.
    if (u > GLYPH_LAST)
        return 1;
    return int32_t(font_b.advances[u - GLYPH_FIRST] / 2) + 1;
}

void story_sound(uint32_t id) { screen_sound_play(sound_screen::intro_story, id, 0x0F000001u); }

void start()
{
    int line = 0;
    int32_t width = 0;
    for (int32_t i = 0; i < STORY_POSITIONS - 1; ++i) {
        if (story_text[i] == '\n') {
            line_x[line++] = (640 - width) / 2;
            width = 0;
            continue;
        }
        width += advance(story_text[i]);
    }
    line_x[line] = (640 - width) / 2;
    start_tick = plat_ticks_ms();
    started = true;
}

} // namespace

// Draws a glyph (colour 0-3), or with `outline` its black outline: the glyph moved by one pixel
// each way. Returns the advance.
int32_t story_glyph_draw(char c, uint8_t* surface, int32_t x, int32_t y, int colour, uint32_t pitch, bool outline)
{
    const int32_t a = advance(c);
    const auto u = static_cast<unsigned char>(c);
    if (!surface || c == '#' || u <= 0x20 || u > GLYPH_LAST || colour < 0 || colour > 3)
        return a;
    const char one[2] = {c, 0};
    // Clipped to a 640 x 480 surface (the built-in text stays inside it).
    const text_surface target{surface, pitch, 640, 480};
    if (outline) {
        const uint32_t black = uint32_t(OUTLINE) * 0x10001u;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy)
                    text_blit_clip(target, x + dx, y + dy, one, font_b, LINE_ROWS, black, 4, 1);
        return a;
    }
    const uint32_t pair = uint32_t(colours[colour]) * 0x10001u;
    text_blit_clip(target, x, y, one, font_b, LINE_ROWS, pair, 4, 1);
    return a;
}

void intro_story_frame()
{
    if (!started)
        start();
    const uint32_t t = (plat_ticks_ms() - start_tick) / STEP_MS;
    if (t < 50 || t >= 528)
        return;
    int32_t n = STORY_POSITIONS;
    int fixed_colour = 0;
    const bool typing = t <= 464;
    if (typing)
        n = int32_t((t - 50) * STORY_POSITIONS / 415);
    else if (t >= 520)
        fixed_colour = int((t - 520) / 2);
    shown = n;

    // A frame whose surface cannot be locked draws nothing (its sound still plays).
    if (auto* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW))) {
        // The outlines first, then the letters: no outline covers a letter next to it.
        for (const bool outline : {true, false}) {
            int line = 0;
            int32_t x = line_x[0], y = TOP;
            for (int32_t i = 0; i < n; ++i) {
                const char c = story_text[i];
                if (c == '\n') {
                    if (line + 1 < STORY_LINES)
                        ++line;
                    x = line_x[line];
                    y += LINE_ROWS;
                    continue;
                }
                int colour = fixed_colour;
                if (typing && n >= 3 && i >= n - 3)
                    colour = 3 - (n - 1 - i);
                x += story_glyph_draw(c, surface, x, y, colour, screen_pitch, outline);
            }
        }
        screen_unlock(SURFACE_DRAW);
    }

    if (typing) {
        const int32_t next = n + 1 > STORY_POSITIONS ? 0 : n + 1;
        // The position after the last one reads the terminating zero (the array holds 499).
        const char c = next < STORY_POSITIONS ? story_text[next] : 0;
        if (c != ' ' && c != '#' && c != '\n')
            story_sound(33);
    }
}

// A new campaign shows the story from its start.
void intro_story_reset() { started = false; }

// Tests: every sound of the story is also handed to rec (nullptr: none); the characters shown by
// the last drawn frame and the start x of a line.
int32_t intro_story_shown() { return shown; }
int32_t intro_story_line_x(int line) { return line >= 0 && line < STORY_LINES ? line_x[line] : 0; }
