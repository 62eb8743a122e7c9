// Shade, fog and colour tables for the display's pixel format; terrain tile coordinates, bracket
// colours and the lamp-cone faces.
#include "core/core.h"

#include "detmath/convert.h"
#include "pack/pack.h"
#include "system/display.h"
#include "system/pixel.h"

#include <cstring>

// Builds the renderer's colour and geometry tables at setup through shade_tables_build(), which
// takes one of two paths. With Glide active it loads bracket colours and tile coordinates and
// computes the cone faces; otherwise it loads the same two kinds of data and computes light, water
// and level colours as ready pixel values. File checks come before the tables are replaced, so a
// refused file leaves the earlier contents in place. Pixel values follow display_is_565 at the
// time of the build, so a change of format needs a new one.
light_table light_tables[10];
light_table colour_light_tables[24];
uint32_t light_level_colours[8][LIGHT_LEVELS];
uint32_t water_colour_table[4][16];
uint32_t bracket_colours[BRACKET_COLOUR_CAPACITY];
float terrain_tile_uv[TERRAIN_TILE_UV_BYTES / 4];
uint32_t inset_background_colour;
uint16_t lamp_cone_face_index[31][6];

namespace {

// The rounding of these constants is part of the result: 31 * 15.5 * c is about 15.4999995 where d
// would give 15.5, and the later + 0.5 and truncation can turn that gap into a whole colour unit.
constexpr double c = 0.032258063554763794;   // 1/31 in single precision
constexpr double d = 0.03225806451612903;    // 1/31 in double precision
constexpr double c2 = 2.066666603088379;     // 31/15 in single precision
constexpr double c15 = 0.06666667014360428;  // 1/15 in single precision
constexpr double c815 = 0.5333333611488342;  // 8/15 in single precision

enum { BLUE = 0, GREEN = 1, RED = 2 };

// Channel gains of a block: true for gain 1, false for the texel gain s (8/31).
struct block_gains {
    // Both arrays are indexed by BLUE, GREEN, RED, so {true, false, false} keeps blue and dims
    // green and red.
    bool low[3];  // levels 0-16
    bool high[3]; // levels 17-31
};

// Block 8 is the entry whose halves differ: its blue and red have gain 1 up to level 16 and the
// low gain above it.
constexpr block_gains BLOCK_GAINS[9] = {
    {{true, true, true}, {true, true, true}},    {{true, false, false}, {true, false, false}},
    {{false, true, false}, {false, true, false}}, {{true, true, false}, {true, true, false}},
    {{false, false, true}, {false, false, true}}, {{true, false, true}, {true, false, true}},
    {{false, true, true}, {false, true, true}},   {{true, true, true}, {true, true, true}},
    {{true, true, true}, {false, true, false}},
};

// Water colour of levels 0-15, in 5-bit units.
double fog_of(int channel, int level)
{
    switch (channel) {
    case BLUE: return FOG_BLUE5 - 0.25 * level;
    case GREEN: return FOG_GREEN5 - 0.125 * level;
    default: return FOG_RED5 - 0.0625 * level;
    }
}

// The texel term is rounded to single precision in blue and red of block 5 and red of block 2.
bool single_term(int block, int channel)
{
    // The rounding can change a pixel: in block 5 at level 8, texel 31 gives a blue term of
    // 15.49999954, which single precision lifts to 15.5, enough to reach the next unit when the
    // fog part is whole.
    return (block == 5 && (channel == BLUE || channel == RED)) || (block == 2 && channel == RED);
}

// The 5-bit value of channel `channel` of block `block` (0-8) for texel value v at level L.
int channel_value(int block, int channel, int level, int v)
{
    const block_gains& g = BLOCK_GAINS[block];
    if (level < 16) {
        // At level 16 the factor would be 1.9375 * 16 / 31 = 1 or 0.5 * 16 / 31 = 8/31, so the
        // texel's share grows evenly from nothing at level 0 while the fog thins.
        double term = v * (level * (g.low[channel] ? 1.9375 : 0.5) * c);
        if (single_term(block, channel))
            term = double(float(term));
        return trunc_i32(fog_of(channel, level) + term + 0.5);
    }
    // Level 16 is a case of its own: it follows low[], has no fog, and turns a low-gain channel
    // fully black instead of using 8/31.
    if (level == 16)
        return g.low[channel] ? v : 0;
    // K is 1-15 here. With gain 1 the colour fades to white: at K = 15 the texel's factor is about
    // 0 and the added part about 31, so level 31 gives 31 for every texel.
    const int K = level - 16;
    if (g.high[channel])
        return trunc_i32(v * ((31.0 - K * c2) * d) + K * c2 + 0.5);
    // With the low gain the factor shrinks from 8/31 to 7/31 while up to 8 is added: at level 31,
    // texel 0 gives 8 and texel 31 gives 15.
    const double w = double(float(K * c815));
    return trunc_i32(v * ((8.0 - K * c15) * d) + w + 0.5);
}

// The inset-view block: fog towards a darkened texel, level 16 black, higher levels unused.
int inset_value(int channel, int level, int v)
{
    // At level 0 this gives blue 9, green 11, red 5, the same colour as inset_background_colour.
    // Each base equals 16 times its fade, so the fog part would reach 0 exactly at level 16.
    static constexpr double base[3] = {9.0, 11.0, 5.0};
    static constexpr double fade[3] = {0.5625, 0.6875, 0.3125};
    static constexpr double gain[3] = {1.125, 1.375, 0.6875};
    if (level >= 16)
        return 0;
    return trunc_i32(base[channel] - fade[channel] * level + v * (level * gain[channel] * c) + 0.5);
}

// Colours are computed with 5-bit green, so in 565 the shift of 6 fills the upper five bits of the
// green field and leaves its lowest bit 0.
int green_shift() { return display_is_565 ? 6 : 5; }
int red_shift() { return display_is_565 ? 11 : 10; }

uint16_t place(int channel, int value)
{
    // Values must already lie in 0-31: nothing is masked here, and a larger one would spill into
    // the neighbouring channel.
    switch (channel) {
    case BLUE: return uint16_t(value);
    case GREEN: return uint16_t(value << green_shift());
    default: return uint16_t(value << red_shift());
    }
}

uint32_t pixel_of(int r, int g, int b)
{
    return uint32_t(r << red_shift()) | uint32_t(g << green_shift()) | uint32_t(b);
}

uint32_t doubled(uint32_t px) { return (px & 0xFFFFu) | (px << 16); }

// A 565 colour as a display pixel.
uint16_t display_colour(uint16_t c565) { return display_is_565 ? c565 : pixel_565_to_555(c565); }

void build_light_blocks()
{
    // The inset loop below stops at level 15, so the black of its higher levels comes from this
    // clear.
    std::memset(light_tables, 0, sizeof light_tables);
    for (int block = 0; block < 9; ++block)
        for (int ch = 0; ch < 3; ++ch)
            for (int L = 0; L < LIGHT_LEVELS; ++L)
                for (int v = 0; v < 32; ++v)
                    light_tables[block][ch][L][v] = place(ch, channel_value(block, ch, L, v));
    for (int ch = 0; ch < 3; ++ch)
        for (int L = 0; L < 16; ++L)
            for (int v = 0; v < 32; ++v)
                light_tables[inset_light_block][ch][L][v] = place(ch, inset_value(ch, L, v));
}

void build_level_colours()
{
    for (int block = 0; block < 8; ++block)
        for (int L = 0; L < LIGHT_LEVELS; ++L)
            light_level_colours[block][L] = doubled(pixel_of(channel_value(block, RED, L, 8),
                                                             channel_value(block, GREEN, L, 8),
                                                             channel_value(block, BLUE, L, 8)));
}

void build_water_colours()
{
    for (int i = 0; i < 16; ++i) {
        const uint16_t col = armor_colours[i];
        // Green drops its lowest bit to match pixel_of(), while row 0 keeps all six bits through
        // display_colour(). A channel of 31 becomes 7, 15 and 23 in rows 1-3.
        const int r = (col >> 11) & 31, g = (col >> 6) & 31, b = col & 31;
        water_colour_table[0][i] = doubled(display_colour(col));
        water_colour_table[1][i] = doubled(pixel_of(r / 4, g / 4, b / 4));
        water_colour_table[2][i] = doubled(pixel_of(r / 2, g / 2, b / 2));
        water_colour_table[3][i] = doubled(pixel_of(r * 3 / 4, g * 3 / 4, b * 3 / 4));
    }
}

void build_colour_blocks()
{
    // Reads back the finished light tables, so build_light_blocks() must have run for the same
    // pixel format. Green is scaled as the full 6-bit field in 565: 62 at half strength becomes
    // 31, using the low bit that place() leaves clear.
    const int green_bits = display_is_565 ? 0x3F : 0x1F;
    for (int t = 0; t < 24; ++t) {
        const int j = t % 8, quarter = t / 8 + 1; // factor quarter/4
        for (int L = 0; L < LIGHT_LEVELS; ++L)
            for (int v = 0; v < 32; ++v) {
                const uint16_t b = light_tables[j][BLUE][L][v];
                const uint16_t g = light_tables[j][GREEN][L][v];
                const uint16_t r = light_tables[j][RED][L][v];
                colour_light_tables[t][BLUE][L][v] = uint16_t((b & 31) * quarter / 4);
                colour_light_tables[t][GREEN][L][v] = uint16_t((((g >> 5) & green_bits) * quarter / 4) << 5);
                colour_light_tables[t][RED][L][v] = uint16_t((((r >> red_shift()) & 31) * quarter / 4) << red_shift());
            }
    }
}

void build_cone_faces()
{
    for (int i = 0; i < 31; ++i) {
        // Vertices 1-31 form a closed ring, so the last face wraps: i = 30 joins 31 to 1. Each row
        // holds two triangles on the same ring edge, one to vertex 32 and one to vertex 0.
        const int next = i + 2 > 31 ? 1 : i + 2;
        const uint16_t f[6] = {32, uint16_t(next), uint16_t(i + 1), 0, uint16_t(next), uint16_t(i + 1)};
        for (int k = 0; k < 6; ++k)
            lamp_cone_face_index[i][k] = uint16_t(f[k] * VIEW_VERTEX_BYTES);
    }
}

// Reads a terrain tile coordinate file; the part not covered by the file is zero.
bool read_tile_uv(const char* name)
{
    // Reading into a local array keeps the current table intact when the read fails.
    float uv[TERRAIN_TILE_UV_BYTES / 4] = {};
    // The whole table or nothing: a shorter file would leave tiles without coordinates.
    if (pack_file_size(name) != sizeof uv || !pack_read(name, uv, sizeof uv))
        return false;
    std::memcpy(terrain_tile_uv, uv, sizeof uv);
    return true;
}

} // namespace

int shade_tables_build()
{
    if (glide_active) {
        uint32_t brackets[BRACKET_COLOUR_CAPACITY] = {};
        // Tested apart from read_tile_uv() so that an absent file and one of the wrong size get
        // different messages.
        if (pack_file_size("mhw.dat") == 0) {
            render_setup_refused("mhw.dat", "is missing or empty");
            return 0;
        }
        if (!pack_read("Looked.Dat", brackets, sizeof brackets)) {
            render_setup_refused("Looked.Dat", "is missing or too short");
            return 0;
        }
        if (!read_tile_uv("mhw.dat")) {
            render_setup_refused("mhw.dat", "is not a whole tile table (4096 bytes) or cannot be read");
            return 0;
        }
        std::memcpy(bracket_colours, brackets, sizeof brackets);
        build_cone_faces();
        return 1;
    }
    uint16_t looked[19] = {};
    if (pack_file_size("msw.dat") == 0) {
        render_setup_refused("msw.dat", "is missing or empty");
        return 0;
    }
    // A longer file is accepted and its first 19 colours are used; the remaining bracket entries
    // are cleared below.
    if (pack_file_size("Looked.565") < sizeof looked || !pack_read_part("Looked.565", looked, 0, sizeof looked)) {
        render_setup_refused("Looked.565", "is missing or shorter than 38 bytes");
        return 0;
    }
    if (!read_tile_uv("msw.dat")) {
        render_setup_refused("msw.dat", "is not a whole tile table (4096 bytes) or cannot be read");
        return 0;
    }
    inset_background_colour = doubled(pixel_of(5, 11, 9));
    build_light_blocks();
    build_level_colours();
    build_water_colours();
    std::memset(bracket_colours, 0, sizeof bracket_colours);
    for (int i = 0; i < 19; ++i)
        bracket_colours[i] = doubled(display_colour(looked[i]));
    build_colour_blocks();
    return 1;
}
