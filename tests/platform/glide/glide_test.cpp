// The software board: the game's five material modes and its open state on single draws, depth,
// fog, chroma key, the fill rule, the linear frame buffer and outside input.
#include "glide_test_support.h"
#include "platform/glide/glide_device.h"
#include "platform/glide/glide_record.h"

#include <string>

using namespace gt;

namespace {

constexpr FxU32 TEX_ADDR = 0x10000;

// A 64x64 texture of one texel value, downloaded and bound.
void uniform_texture(GrTextureFormat_t format, uint16_t texel)
{
    // GrTexInfo carries only a pointer to the texels. Static storage keeps them in place after the
    // function returns, until the next call refills the vector.
    static std::vector<uint8_t> data;
    const int bytes = format == GR_TEXFMT_P_8 || format == GR_TEXFMT_ALPHA_8 ? 1 : 2;
    data.assign(size_t(64 * 64 * bytes), 0);
    for (int i = 0; i < 64 * 64; ++i) {
        // Texels are stored low byte first. For the one-byte formats only the low byte of the
        // value is used, as a palette index or an alpha level.
        data[size_t(i * bytes)] = uint8_t(texel);
        if (bytes == 2)
            data[size_t(i * bytes + 1)] = uint8_t(texel >> 8);
    }
    GrTexInfo info{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, format, data.data()};
    grTexDownloadMipMap(GR_TMU0, TEX_ADDR, GR_MIPMAPLEVELMASK_BOTH, &info);
    grTexSource(GR_TMU0, TEX_ADDR, GR_MIPMAPLEVELMASK_BOTH, &info);
}

void palette_entry(int index, int r, int g, int b)
{
    // The table is static and sent whole, so entries set by earlier calls stay in force. Colours
    // are packed as 0x00RRGGBB: 200, 120, 60 becomes 0x00C8783C.
    static uint32_t pal[256];
    pal[index] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
}

// ---- The material modes, with the calls the game makes before drawing.
struct mode_case {
    const char* name;
    // Runs after the board is opened, cleared and given its constant colour, so it needs to change
    // only what differs from the open state.
    void (*before)();
    int vr, vg, vb, va;  // vertex colour and alpha
    uint32_t constant;   // constant colour (RGBA word)
    rgb dst;             // the colour the buffer held
    // When set, the expected value is the pixel read before the draw, and the result of expected()
    // is not used.
    bool keyed;          // the draw must leave the buffer alone
    rgb (*expected)(const mode_case&);
};

// Both texels use different values in each channel, so swapped channels would show. This one is
// 0xCD05; the next, with its alpha bit set, is 0xD13E.
const uint16_t T565 = uint16_t(25 << 11 | 40 << 5 | 5);
const uint16_t T1555 = uint16_t(0x8000 | 20 << 10 | 9 << 5 | 30);

// The destination as the buffer holds it.
rgb held(const rgb& c) { return from565(to565(c.r, c.g, c.b)); }
// A decal takes nothing from the vertex or constant colour, hence the unused parameter.
rgb decal_565(const mode_case&) { return from565(T565); }
rgb faded_565(const mode_case& c)
{
    // The blend works on the destination as read back from 16 bits, not on the colour passed to
    // the clear. With alpha 100 the weights are 100 and 155, and each product is rounded on its
    // own before the sum is clamped.
    const rgb s = from565(T565), d = held(c.dst);
    return {clamp8(mul(s.r, c.va) + mul(d.r, 255 - c.va)), clamp8(mul(s.g, c.va) + mul(d.g, 255 - c.va)),
            clamp8(mul(s.b, c.va) + mul(d.b, 255 - c.va))};
}
rgb pal8(const mode_case& c) { return {mul(200, c.vr), mul(120, c.vg), mul(60, c.vb)}; }
rgb decal_1555(const mode_case&)
{
    // Widens 5 bits to 8 by repeating the top bits below: 20 gives 160 | 5 = 165, 9 gives 74 and
    // 30 gives 247.
    auto x5 = [](int v) { return v << 3 | v >> 2; };
    return {x5(20), x5(9), x5(30)};
}
rgb keep_dst(const mode_case& c) { return c.dst; }
// The constant is an RGBA word, so red is in the top byte and the alpha in the low byte plays no
// part.
rgb flat(const mode_case& c) { return {int(c.constant >> 24), int((c.constant >> 16) & 0xFF), int((c.constant >> 8) & 0xFF)}; }
rgb additive(const mode_case& c)
{
    // Must equal the texel that before_additive() downloads. The subtraction stops at 0 before the
    // destination is added: with constant 0x2040C000 the three differences are 148, 116 and 0, the
    // last because 180 - 192 is negative.
    const int a = 180;
    const int k[3] = {int(c.constant >> 24), int((c.constant >> 16) & 0xFF), int((c.constant >> 8) & 0xFF)};
    const rgb d = held(c.dst);
    return {clamp8(std::max(a - k[0], 0) + d.r), clamp8(std::max(a - k[1], 0) + d.g), clamp8(std::max(a - k[2], 0) + d.b)};
}

void before_565()
{
    uniform_texture(GR_TEXFMT_RGB_565, T565);
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
}
void before_pal8()
{
    // The index must match the texel value on the next line, and the colour is repeated in pal8();
    // change them together.
    palette_entry(77, 200, 120, 60);
    uniform_texture(GR_TEXFMT_P_8, 77);
    grAlphaCombine(1, 0, 0, 2, 0);
    grAlphaBlendFunction(4, 0, 0, 0);
    grColorCombine(3, 1, 0, 1, 0);
}
void before_1555()
{
    uniform_texture(GR_TEXFMT_ARGB_1555, T1555);
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
}
void before_1555_black()
{
    // The colour bits are zero but the alpha bit is set, so the draw is dropped for its colour and
    // not for a zero alpha.
    uniform_texture(GR_TEXFMT_ARGB_1555, 0x8000);
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
}
// The open state's colour unit, texture plus constant, over a black texel: the colour is the
// constant, but the key looks at the texel.
void before_black_plus_constant() { uniform_texture(GR_TEXFMT_RGB_565, 0x0000); }
void before_flat() { guColorCombineFunction(GR_COLORCOMBINE_CCRGB); }
void before_additive()
{
    uniform_texture(GR_TEXFMT_ALPHA_8, 180);
    grAlphaCombine(1, 0, 1, 2, 0);
    grAlphaBlendFunction(4, 4, 0, 0);
    grColorCombine(6, 8, 1, 1, 0);
    grDepthMask(0);
    // This draw adds to the buffer, so fog must pull it towards black. Any other fog colour would
    // itself be added and brighten distant pixels.
    grFogColorValue(0);
}

// The rows come in pairs around the key. A black product of a coloured texel is drawn, while a
// black texel is dropped even though the constant would make it grey. The flat 0x000001 row has
// blue 1, which is not black at 8 bits, yet its 5-bit field in the buffer is 0.
const mode_case MODES[] = {
    {"565 decal", before_565, 0, 0, 0, 255, 0x000000FF, {64, 32, 200}, false, decal_565},
    {"565 faded by vertex alpha", before_565, 0, 0, 0, 100, 0x000000FF, {64, 32, 200}, false, faded_565},
    {"pal8 texture times vertex colour", before_pal8, 255, 130, 52, 77, 0x000000FF, {8, 16, 32}, false, pal8},
    // The chroma key compares the colour unit's other input (the texel), not the combined colour.
    {"pal8 black vertex colour draws black", before_pal8, 0, 0, 0, 255, 0x000000FF, {8, 16, 32}, false, pal8},
    {"black texel plus constant is keyed", before_black_plus_constant, 0, 0, 0, 255, 0x28282800, {8, 16, 32}, true,
     keep_dst},
    {"1555 decal", before_1555, 0, 0, 0, 255, 0x000000FF, {8, 16, 32}, false, decal_1555},
    {"1555 black is keyed", before_1555_black, 0, 0, 0, 255, 0x000000FF, {8, 16, 32}, true, keep_dst},
    {"flat constant colour", before_flat, 0, 0, 0, 255, 0x30A0F0FF, {8, 16, 32}, false, flat},
    {"flat colour 0x000001 dodges the key", before_flat, 0, 0, 0, 255, 0x00000100, {80, 16, 32}, false, flat},
    {"additive texel minus constant", before_additive, 0, 0, 0, 0, 0x2040C000, {100, 20, 40}, false, additive},
};

// Opens a new board for each mode so no state carries over, then compares the centre and two
// opposite corners of the rectangle with the mode's own arithmetic. All values are compared after
// packing to 565, as the buffer holds them.
TEST(GlideModes, EachMaterialModeDrawsItsArithmetic)
{
    for (const mode_case& c : MODES) {
        SCOPED_TRACE(c.name);
        open_board();
        grBufferClear(uint32_t(c.dst.r) << 24 | uint32_t(c.dst.g) << 16 | uint32_t(c.dst.b) << 8, 0, 0xFFFF);
        // Read from the buffer rather than computed, so it is the cleared colour exactly as
        // stored.
        const uint16_t before = pixel(20, 20);
        grConstantColorValue(c.constant);
        c.before();
        draw_rect({10, 10, 30, 30, 1.0f, 0, 0, 256, 256, float(c.vr), float(c.vg), float(c.vb), float(c.va)});
        const rgb e = c.expected(c);
        const uint16_t want = c.keyed ? before : to565(e.r, e.g, e.b);
        EXPECT_EQ(pixel(20, 20), want);
        EXPECT_EQ(pixel(10, 10), want);
        EXPECT_EQ(pixel(29, 29), want);
        EXPECT_EQ(pixel(30, 20), before);  // right and bottom edges are outside
        EXPECT_EQ(pixel(20, 30), before);
    }
}

// Draws nearer than the cleared depth, then reads the depth buffer. It must still hold the far
// value 0xFFFF, or additive draws would hide what is drawn behind them later.
TEST(GlideModes, AdditiveDrawsTestButDoNotWriteDepth)
{
    open_board();
    before_additive();
    grConstantColorValue(0);
    draw_rect({10, 10, 30, 30, 0.5f});
    uint16_t z = 0;
    ASSERT_TRUE(grLfbReadRegion(GR_BUFFER_AUXBUFFER, 20, 20, 1, 1, 2, &z));
    EXPECT_EQ(z, 0xFFFF);
}

// ---- Depth.
void flat_colour(uint32_t rgba_word)
{
    guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    grConstantColorValue(rgba_word);
}

// The three rectangles overlap on a diagonal and are drawn middle, far, near. Pixel 35 lies in the
// first two, 65 in the far one alone and 45 in all three, so the test sees a farther draw rejected
// and a nearer one accepted.
TEST(GlideDepth, WBufferKeepsTheNearestAndStoresItsCode)
{
    open_board();
    grFogMode(GR_FOG_DISABLE);
    flat_colour(0xFF0000FF);
    draw_rect({10, 10, 50, 50, 0.5f});   // w = 2
    flat_colour(0x00FF00FF);
    draw_rect({30, 30, 70, 70, 0.25f});  // w = 4, behind
    flat_colour(0x0000FFFF);
    draw_rect({40, 40, 60, 60, 1.0f});   // w = 1, in front
    EXPECT_EQ(pixel(35, 35), to565(255, 0, 0));
    EXPECT_EQ(pixel(65, 65), to565(0, 255, 0));
    EXPECT_EQ(pixel(45, 45), to565(0, 0, 255));
    // The stored code must be that of the surviving surface: at 45 the code for w = 1, replacing
    // the one for w = 2.
    uint16_t z[3];
    grLfbReadRegion(GR_BUFFER_AUXBUFFER, 20, 20, 1, 1, 2, &z[0]);
    grLfbReadRegion(GR_BUFFER_AUXBUFFER, 65, 65, 1, 1, 2, &z[1]);
    grLfbReadRegion(GR_BUFFER_AUXBUFFER, 45, 45, 1, 1, 2, &z[2]);
    EXPECT_EQ(z[0], depth_code(2.0));
    EXPECT_EQ(z[1], depth_code(4.0));
    EXPECT_EQ(z[2], depth_code(1.0));
}

TEST(GlideDepth, CodeGrowsWithW)
{
    open_board();
    grFogMode(GR_FOG_DISABLE);
    flat_colour(0xFFFFFFFF);
    // Runs from below 1 to beyond 65535. Since prev starts at 0, even w = 0.01 must have a code
    // above 0, and the last two must still differ.
    const double ws[] = {0.01, 0.75, 1.0, 1.001, 3.3, 77.7, 1000.0, 65000.0, 100000.0};
    uint16_t prev = 0;
    for (double w : ws) {
        // Resets the depth to the far value each time. Without it every draw after the first would
        // be farther than the last and rejected.
        grBufferClear(0, 0, 0xFFFF);
        draw_rect({0, 0, 4, 4, float(1.0 / w)});
        uint16_t z = 0;
        grLfbReadRegion(GR_BUFFER_AUXBUFFER, 1, 1, 1, 1, 2, &z);
        // Takes the reciprocal in float, as the vertex carries it, and inverts it in float again.
        // Using w directly would miss that rounding and could give a neighbouring code.
        EXPECT_EQ(z, depth_code(double(1.0f / float(1.0 / w)))) << w;
        EXPECT_GT(z, prev) << w;
        prev = z;
    }
}

TEST(GlideDepth, MaskAndFunctionAreHonoured)
{
    open_board();
    grFogMode(GR_FOG_DISABLE);
    flat_colour(0xFF0000FF);
    draw_rect({10, 10, 20, 20, 1.0f});
    // With the mask off the nearer draw still has to pass the test and change the colour, but the
    // depth stays at the code for w = 1.
    grDepthMask(0);
    flat_colour(0x00FF00FF);
    draw_rect({10, 10, 20, 20, 2.0f});  // nearer: drawn, depth kept
    uint16_t z = 0;
    grLfbReadRegion(GR_BUFFER_AUXBUFFER, 15, 15, 1, 1, 2, &z);
    EXPECT_EQ(z, depth_code(1.0));
    EXPECT_EQ(pixel(15, 15), to565(0, 255, 0));
    grDepthMask(1);
    // With the mask on again, a draw that always passes also writes its depth, even when that
    // moves the stored value farther away.
    grDepthBufferFunction(GR_CMP_ALWAYS);
    flat_colour(0x0000FFFF);
    draw_rect({10, 10, 20, 20, 0.001f});  // far behind, drawn anyway
    EXPECT_EQ(pixel(15, 15), to565(0, 0, 255));
    grLfbReadRegion(GR_BUFFER_AUXBUFFER, 15, 15, 1, 1, 2, &z);
    EXPECT_EQ(z, depth_code(double(1.0f / 0.001f)));
    // The same oow gives the same code, so this draw shows that LESS excludes equality: the pixel
    // stays blue.
    grDepthBufferFunction(GR_CMP_LESS);
    flat_colour(0xFFFFFFFF);
    draw_rect({10, 10, 20, 20, 0.001f});  // equal: not less
    EXPECT_EQ(pixel(15, 15), to565(0, 0, 255));
}

// A vertex on the near plane arrives with an infinite oow of either sign: nearest.
TEST(GlideDepth, InfiniteOowIsNearest)
{
    for (float oow : {INFINITY, -INFINITY, -1e30f}) {
        open_board();
        grFogMode(GR_FOG_DISABLE);
        flat_colour(0xFFFFFFFF);
        draw_rect({10, 10, 20, 20, oow});
        // Starts at 1 so that the expected 0 can only come from the buffer.
        uint16_t z = 1;
        grLfbReadRegion(GR_BUFFER_AUXBUFFER, 15, 15, 1, 1, 2, &z);
        EXPECT_EQ(z, 0) << oow;
        EXPECT_EQ(pixel(15, 15), 0xFFFF) << oow;
    }
}

// ---- Fog.
TEST(GlideFog, TableFogIsInterpolatedByW)
{
    // A straight ramp, 4 per entry, so interpolated factors are easy to tell apart. With Glide's
    // 64 entries the last value is 252 and still fits in a byte.
    GrFog_t table[GR_FOG_TABLE_SIZE];
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i)
        table[i] = GrFog_t(4 * i);
    // Covers a w below the table, points on an entry, halfway and a tenth of the way between two,
    // and values past the last entry, where there is no next entry to interpolate with.
    const double ws[] = {0.5, 1.0, fog_w(20), (fog_w(21) + fog_w(22)) / 2, fog_w(22) * 0.9 + fog_w(23) * 0.1,
                         fog_w(62), 60000.0, 1e6};
    for (double w : ws) {
        SCOPED_TRACE(w);
        open_board();
        grFogTable(table);
        grFogColorValue(0xF0204000);
        flat_colour(0x2080C0FF);
        draw_rect({10, 10, 20, 20, float(1.0 / w)});
        // The factor is looked up for the w that survives the float round trip through oow, not
        // for the w in the list.
        const int f = fog_factor(table, double(1.0f / float(1.0 / w)));
        EXPECT_EQ(pixel(15, 15), to565(fogged(0x20, 0xF0, f), fogged(0x80, 0x20, f), fogged(0xC0, 0x40, f)));
    }
}

// Entry i is 255 * (1 - exp(-(density * w)^2)), rounded, with w taken from the table's own index
// scale. The float density is widened to double so both sides start from the same number.
TEST(GlideFog, ExpSquaredTable)
{
    GrFog_t table[GR_FOG_TABLE_SIZE];
    guFogGenerateExp2(table, 0.0007f);
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i) {
        const double dw = double(0.0007f) * fog_w(i);
        EXPECT_EQ(table[i], std::lround(255.0 * (1.0 - std::exp(-dw * dw)))) << i;
        EXPECT_FLOAT_EQ(guFogTableIndexToW(i), float(fog_w(i)));
    }
}

// The game's open state at w = 1024: decal texel fogged towards the water colour, then blended
// by the vertex alpha; a black texel is keyed before fog.
TEST(GlideFog, OpenStateFogsAfterCombineAndBeforeBlend)
{
    GrFog_t table[GR_FOG_TABLE_SIZE];
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i) {
        const double dw = double(0.0007f) * fog_w(i);
        table[i] = GrFog_t(std::lround(255.0 * (1.0 - std::exp(-dw * dw))));
    }
    // At w = 1024 the formula gives 255 * (1 - exp(-0.514)), about 102.
    const int f = fog_factor(table, 1024.0);
    // With a factor near 0 the fogged and plain colours would be almost equal, and the test could
    // not tell the order of the steps.
    ASSERT_GT(f, 50);
    // Serves twice: as the colour the open board holds and, as the literals 8, 16 and 32 below, as
    // its fog colour.
    const rgb bg = {8, 16, 32};
    for (int alpha : {255, 90}) {
        open_board();
        before_565();
        draw_rect({10, 10, 20, 20, 1.0f / 1024, 0, 0, 256, 256, 0, 0, 0, float(alpha)});
        const rgb s = from565(T565);
        const rgb d = from565(to565(bg.r, bg.g, bg.b));
        // Fog is applied to the source alone, then alpha weighs the result against an unfogged
        // destination. Fogging after the blend would tint the destination a second time.
        auto blend = [&](int c, int fog_c, int dc) { return clamp8(mul(fogged(c, fog_c, f), alpha) + mul(dc, 255 - alpha)); };
        EXPECT_EQ(pixel(15, 15), to565(blend(s.r, 8, d.r), blend(s.g, 16, d.g), blend(s.b, 32, d.b))) << alpha;
    }
    // If the key looked at the fogged colour, the black texel would already be tinted, miss the
    // key and be drawn.
    open_board();
    before_1555_black();
    const uint16_t before = pixel(15, 15);
    draw_rect({10, 10, 20, 20, 1.0f / 1024});
    EXPECT_EQ(pixel(15, 15), before);
}

// ---- Fill rule: each covering adds 1 to the red field (blend ONE, ONE).
struct pt {
    double x, y;
};

// Clears to 0 and draws with red 8, which is exactly one step of the 5-bit red field. Added with
// ONE, ONE, the field then counts how often a pixel was covered, and buf >> 11 reads the count.
void counting_state()
{
    open_board(false);
    grBufferClear(0, 0, 0);
    guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    grConstantColorValue(0x080000FF);
    grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO);
}

// Which side of the convex polygon the pixel centre is: 1 inside, 0 outside, -1 within `margin`
// of an edge.
int inside(const std::vector<pt>& poly, double x, double y, double margin)
{
    // The sum is twice the signed area. Only its sign is used, so that either winding gives
    // positive distances inside.
    double area = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const pt& a = poly[i];
        const pt& b = poly[(i + 1) % poly.size()];
        area += a.x * b.y - b.x * a.y;
    }
    bool near_edge = false;
    for (size_t i = 0; i < poly.size(); ++i) {
        const pt& a = poly[i];
        const pt& b = poly[(i + 1) % poly.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        // The cross product divided by the edge length is the distance to the edge in pixels. For
        // the edge (10.5, 10.5) to (60.5, 10.5) and the point (20.5, 12.5) it is 50 * 2 / 50 = 2.
        double d = ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) / len;
        if (area < 0)
            d = -d;
        // Being outside one edge settles it for a convex polygon. Nearness is only noted, because
        // the point may be close to this edge's line and still be well outside a later edge.
        if (d < -margin)
            return 0;
        if (d < margin)
            near_edge = true;
    }
    return near_edge ? -1 : 1;
}

// Compares every screen pixel with the geometry. A failed ASSERT leaves this function only, so the
// calling test goes on to its next shape.
void check_cover(const std::vector<pt>& poly)
{
    const std::vector<uint16_t> buf = buffer();
    int counted = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const int n = buf[size_t(y) * ROW + size_t(x)] >> 11;
            // Double covering is refused everywhere, also for the pixels too close to an edge to
            // say whether they should be filled.
            ASSERT_LE(n, 1) << x << "," << y;
            // Pixels are sampled at their centres, hence the 0.5.
            const int in = inside(poly, x + 0.5, y + 0.5, 0.01);
            if (in >= 0) {
                ASSERT_EQ(n, in) << x << "," << y;
            }
            counted += n;
        }
    EXPECT_GT(counted, 0);
}

TEST(GlideFillRule, TrianglesSharingAnEdgeCoverEachPixelOnce)
{
    // Sub-pixel corners (multiples of 1/16), a shared diagonal, and a shared vertical edge on
    // pixel centres.
    const std::vector<std::vector<pt>> quads = {
        {{100.0625, 50.5}, {300.25, 80.8125}, {280.5, 300.4375}, {90.75, 260.0}},
        {{10.5, 10.5}, {60.5, 10.5}, {60.5, 40.5}, {10.5, 40.5}},
        {{400.3125, 100.0}, {500.0, 101.0}, {401.0, 300.5}, {399.0, 200.0}},
    };
    for (const auto& q : quads) {
        counting_state();
        GrVertex v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = vert(float(q[size_t(i)].x), float(q[size_t(i)].y));
        // Both triangles keep the quad's winding, so the diagonal runs from corner 2 to 0 in the
        // first and from 0 to 2 in the second. The fill rule must give its pixels to just one of
        // them.
        grDrawTriangle(&v[0], &v[1], &v[2]);
        grDrawTriangle(&v[2], &v[3], &v[0]);
        check_cover(q);
    }
}

TEST(GlideFillRule, FanAroundACentreLeavesNoGapAndNoOverlap)
{
    counting_state();
    std::vector<pt> poly;
    const int n = 12;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * 3.14159265358979 * i / n + 0.1;
        // Snaps the rim points down to 1/16 pixel so that the polygon checked is the one drawn:
        // the first is (519.0, 257.9375). The 0.1 turns the ring so that no point lies straight
        // above or beside the middle.
        poly.push_back({std::floor((320 + 200 * std::cos(a)) * 16) / 16, std::floor((240 + 180 * std::sin(a)) * 16) / 16});
    }
    const GrVertex c = vert(321.3125f, 239.6875f);
    for (int i = 0; i < n; ++i) {
        const GrVertex a = vert(float(poly[size_t(i)].x), float(poly[size_t(i)].y));
        // The modulo joins the last triangle to the first point and closes the ring.
        const GrVertex b = vert(float(poly[size_t((i + 1) % n)].x), float(poly[size_t((i + 1) % n)].y));
        grDrawTriangle(&c, &a, &b);
    }
    check_cover(poly);
}

// All six corners lie outside the screen, so each edge is clipped. A row has room for 1024 pixels
// but the screen shows 640, and columns 640 to 1023 must stay untouched.
TEST(GlideFillRule, ScreenCoveringFanFillsEveryPixelOnce)
{
    counting_state();
    GrVertex v[6] = {vert(-100, -50), vert(300.5f, -80), vert(760, -20), vert(700, 530), vert(200.25f, 560),
                     vert(-30, 500)};
    grDrawPolygonVertexList(6, v);
    const std::vector<uint16_t> buf = buffer();
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 1024; ++x)
            ASSERT_EQ(buf[size_t(y) * ROW + size_t(x)] >> 11, x < 640 ? 1 : 0) << x << "," << y;
}

// The end pixel is left out, so a line from 10.5 to 50.5 fills 40 columns. A second line starting
// at that end would not count the pixel twice.
TEST(GlideFillRule, LinesDrawOnePixelPerStep)
{
    counting_state();
    GrVertex a = vert(10.5f, 20.5f), b = vert(50.5f, 30.5f);  // x-major: columns 10..49
    grDrawLine(&a, &b);
    GrVertex c = vert(100.5f, 10.5f), d = vert(103.5f, 60.5f);  // y-major: rows 10..59
    grDrawLine(&c, &d);
    const std::vector<uint16_t> buf = buffer();
    int first = 0, second = 0;
    for (int x = 0; x < 640; ++x) {
        int in_column = 0;
        // The limit of 90 keeps the other line, in columns 100 to 103, out of this count.
        for (int y = 0; y < 100; ++y)
            in_column += x < 90 ? buf[size_t(y) * ROW + size_t(x)] >> 11 : 0;
        EXPECT_EQ(in_column, x >= 10 && x < 50 ? 1 : 0) << x;
        first += in_column;
    }
    for (int y = 0; y < 100; ++y) {
        int in_row = 0;
        for (int x = 90; x < 120; ++x)
            in_row += buf[size_t(y) * ROW + size_t(x)] >> 11;
        EXPECT_EQ(in_row, y >= 10 && y < 60 ? 1 : 0) << y;
        second += in_row;
    }
    EXPECT_EQ(first, 40);
    EXPECT_EQ(second, 50);
    EXPECT_EQ(buf[size_t(25) * ROW + 30] >> 11, 1);  // on the line y = 20.5 + (x - 10) / 4
}

// ---- Iterated colour: each channel follows the plane through its three vertex values, taken
// at the pixel centre and rounded to the nearest level (computed here by barycentric weights).
// Pixels whose value lies within 0.02 of a rounding step are skipped: the 16.16 iterator may
// land on either side there along a long row.
TEST(GlideIterators, ColoursFollowTheirPlanesAcrossTriangles)
{
    // Colours are indexed by corner first, then by channel.
    struct tri {
        pt p[3];
        float c[3][3];
    };
    const tri TRIS[] = {
        {{{20, 30}, {600, 60}, {90, 450}}, {{0, 0, 0}, {255, 40, 10}, {30, 255, 200}}},
        {{{610, 20}, {40, 200}, {500, 470}}, {{250, 10, 128}, {0, 200, 0}, {100, 100, 255}}},
        {{{300, 10}, {310, 470}, {10, 240}}, {{5, 250, 60}, {250, 5, 60}, {128, 128, 250}}},
    };
    for (const tri& t : TRIS) {
        open_board(false);
        // From here to the blend call, every stage that could alter or drop a pixel is switched
        // off, so the buffer holds the iterated colour alone.
        grDitherMode(GR_DITHER_DISABLE);
        grDepthBufferMode(GR_DEPTHBUFFER_DISABLE);
        grFogMode(GR_FOG_DISABLE);
        grChromakeyMode(GR_CHROMAKEY_DISABLE);
        grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO, GR_BLEND_ZERO);
        guColorCombineFunction(GR_COLORCOMBINE_ITRGB);
        grBufferClear(0, 0, 0);
        GrVertex v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = vert(float(t.p[i].x), float(t.p[i].y), 1.0f, 0, 0, t.c[i][0], t.c[i][1], t.c[i][2]);
        grDrawTriangle(&v[0], &v[1], &v[2]);
        const std::vector<uint16_t> buf = buffer();
        const std::vector<pt> poly(t.p, t.p + 3);
        const pt &a = t.p[0], &b = t.p[1], &c = t.p[2];
        // Twice the signed area. It is 241500 for the first triangle and negative for the second,
        // which winds the other way; the weights below still come out right because their
        // numerators change sign with it.
        const double det = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
        int checked = 0, wrong = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                if (inside(poly, px, py, 0.01) != 1)
                    continue;
                const double wb = ((px - a.x) * (c.y - a.y) - (c.x - a.x) * (py - a.y)) / det;
                const double wc = ((b.x - a.x) * (py - a.y) - (px - a.x) * (b.y - a.y)) / det;
                int want[3];
                bool near_step = false;
                for (int k = 0; k < 3; ++k) {
                    // The 0.5 turns the floor below into rounding to nearest. A plane value of
                    // 99.49 becomes 99.99, whose fraction is above 0.98, so that pixel is skipped.
                    const double value = (1 - wb - wc) * t.c[0][k] + wb * t.c[1][k] + wc * t.c[2][k] + 0.5;
                    const double frac = value - std::floor(value);
                    near_step |= frac < 0.02 || frac > 0.98;
                    want[k] = clamp8(int(std::floor(value)));
                }
                if (near_step)
                    continue;
                ++checked;
                const uint16_t got = buf[size_t(y) * ROW + size_t(x)];
                // Mismatches are all counted, but only the first is printed in detail.
                if (got != to565(want[0], want[1], want[2]) && wrong++ == 0)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << got << ", want "
                                  << to565(want[0], want[1], want[2]);
            }
        EXPECT_EQ(wrong, 0);
        // Guards against the skips hollowing out the test. The smallest triangle covers about
        // 67850 pixels, so most of them must really have been compared.
        EXPECT_GT(checked, 50000);
    }
}

// ---- Linear frame buffer.
TEST(GlideLfb, WritesLandInOrderWithDrawsBetweenLocks)
{
    // Writes through the lock, draws, then writes again. Each step must show over the one before
    // it: the polygon hides the first write at (15, 15), while the second write at (16, 16) lies
    // on top of the polygon.
    open_board();
    grFogMode(GR_FOG_DISABLE);
    GrLfbInfo_t info{};
    info.size = sizeof info;
    ASSERT_TRUE(grLfbLock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER, GR_LFBWRITEMODE_565, GR_ORIGIN_UPPER_LEFT, 0, &info));
    // 2048 bytes are 1024 pixels of 16 bits, the row length that the ROW indexing below relies on.
    ASSERT_EQ(info.strideInBytes, 2048u);
    auto* p = static_cast<uint16_t*>(info.lfbPtr);
    p[15 * ROW + 15] = 0x1111;  // under the polygon
    p[15 * ROW + 40] = 0x2222;  // beside it
    ASSERT_TRUE(grLfbUnlock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER));
    flat_colour(0xFF0000FF);
    draw_rect({10, 10, 20, 20});
    ASSERT_TRUE(grLfbLock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER, GR_LFBWRITEMODE_565, GR_ORIGIN_UPPER_LEFT, 0, &info));
    static_cast<uint16_t*>(info.lfbPtr)[16 * ROW + 16] = 0x3333;  // over it
    grLfbUnlock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER);
    EXPECT_EQ(pixel(15, 15), to565(255, 0, 0));
    EXPECT_EQ(pixel(40, 15), 0x2222);
    EXPECT_EQ(pixel(16, 16), 0x3333);
    EXPECT_FALSE(grLfbUnlock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER));  // not held
}

TEST(GlideLfb, SwapShowsTheBackBufferAtTheFront)
{
    open_board();
    grBufferClear(0xFF000000, 0, 0xFFFF);  // back: red
    grBufferSwap(1);
    // A second colour in the new back buffer shows that the front one is a separate buffer and
    // that the swap changed their roles.
    grBufferClear(0x0000FF00, 0, 0xFFFF);  // new back: blue
    GrLfbInfo_t info{};
    info.size = sizeof info;
    ASSERT_TRUE(grLfbLock(GR_LFB_READ_ONLY, GR_BUFFER_FRONTBUFFER, GR_LFBWRITEMODE_565, GR_ORIGIN_UPPER_LEFT, 0, &info));
    EXPECT_EQ(static_cast<const uint16_t*>(info.lfbPtr)[100 * ROW + 300], 0xF800);
    grLfbUnlock(GR_LFB_READ_ONLY, GR_BUFFER_FRONTBUFFER);
    EXPECT_EQ(pixel(300, 100, GR_BUFFER_BACKBUFFER), 0x001F);

    // Filled with 1, which is not the expected red, so a pixel the read skipped would be noticed.
    std::vector<uint16_t> shot(640 * 480, 1);
    ASSERT_TRUE(grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, 1280, shot.data()));
    for (uint16_t v : shot)
        ASSERT_EQ(v, 0xF800);
    // From column 1 a width of 640 ends one past the right edge. The next call has a stride of
    // 1278 where a row needs 1280.
    EXPECT_FALSE(grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 1, 0, 640, 480, 1280, shot.data()));
    EXPECT_FALSE(grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 640, 480, 1278, shot.data()));
    // In 32 bits 0xFFFFFFF0 + 100 wraps to 84, so a bounds check on the plain sum would let this
    // region through.
    EXPECT_FALSE(grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0xFFFFFFF0u, 1, 100, 2, shot.data()));
    EXPECT_FALSE(grLfbReadRegion(GR_BUFFER_FRONTBUFFER, 0, 0, 1, 1, 2, nullptr));
    EXPECT_FALSE(grLfbLock(GR_LFB_READ_ONLY, GR_BUFFER_FRONTBUFFER, GR_LFBWRITEMODE_565, GR_ORIGIN_UPPER_LEFT, 0, nullptr));
}

TEST(GlideLfb, ClearUsesTheRgbaWordAndTheClipWindow)
{
    open_board();
    grBufferClear(0x08102000, 0, 0xFFFF);
    EXPECT_EQ(pixel(0, 0), to565(8, 16, 32));
    // The upper limits are exclusive: columns 100 to 109 and rows 100 to 104 are cleared, for
    // colour and depth alike.
    grClipWindow(100, 100, 110, 105);
    grBufferClear(0xFFFFFF00, 0, 0x1234);
    EXPECT_EQ(pixel(100, 100), 0xFFFF);
    EXPECT_EQ(pixel(109, 104), 0xFFFF);
    EXPECT_EQ(pixel(110, 104), to565(8, 16, 32));
    EXPECT_EQ(pixel(109, 105), to565(8, 16, 32));
    uint16_t z = 0;
    grLfbReadRegion(GR_BUFFER_AUXBUFFER, 105, 102, 1, 1, 2, &z);
    EXPECT_EQ(z, 0x1234);
}

// ---- Outside input.
TEST(GlideBadInput, RefusedPolygonsDrawNothing)
{
    open_board();
    grFogMode(GR_FOG_DISABLE);
    // Leaves no other reason for a pixel to stay unchanged: the colour is white, and fog and the
    // key are off.
    grChromakeyMode(GR_CHROMAKEY_DISABLE);
    flat_colour(0xFFFFFFFF);
    const std::vector<uint16_t> before = buffer();
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -9000.0f};
    for (float b : bad) {
        GrVertex v[3] = {vert(10, 10), vert(b, 20), vert(30, 40)};
        grDrawTriangle(&v[0], &v[1], &v[2]);
        grDrawPolygonVertexList(3, v);
        v[1] = vert(20, b);
        grDrawPolygonVertexList(3, v);
        grDrawLine(&v[0], &v[1]);
        grDrawPoint(&v[1]);
    }
    GrVertex v[3] = {vert(10, 10), vert(50, 20), vert(30, 40)};
    // The corners are good here and only the depth term is not a number, so the refusal must come
    // from oow.
    v[2].oow = NAN;
    grDrawPolygonVertexList(3, v);
    // Made valid again, so that in the calls below only the indices, counts or pointers are wrong.
    v[2].oow = 1;
    const int bad_index[3] = {0, 1, 3};
    const int neg_index[3] = {0, -1, 2};
    grDrawPolygon(3, bad_index, v);
    grDrawPolygon(3, neg_index, v);
    // The array holds three vertices, so 65 and 1 << 30 must be refused before any vertex is read.
    for (int n : {0, -1, 2, 65, 1 << 30})
        grDrawPolygonVertexList(n, v);
    grDrawPolygon(3, nullptr, v);
    grDrawPolygon(3, bad_index, nullptr);
    grDrawTriangle(nullptr, &v[0], &v[1]);
    grDrawLine(nullptr, &v[0]);
    grDrawPoint(nullptr);
    EXPECT_TRUE(buffer() == before);
}

TEST(GlideBadInput, BigPolygonsStayInsideTheClipWindow)
{
    open_board();
    grFogMode(GR_FOG_DISABLE);
    flat_colour(0xFFFFFFFF);
    grClipWindow(100, 50, 200, 150);
    GrVertex v[17];
    // A 17-sided polygon of radius 7000 around the screen's middle. It covers the whole screen, so
    // the filled area is decided by the clip window alone. The wild colours on each vertex must
    // not matter while the constant colour is drawn.
    for (int i = 0; i < 17; ++i) {
        const double a = 2 * 3.14159265358979 * i / 17;
        v[i] = vert(float(320 + 7000 * std::cos(a)), float(240 + 7000 * std::sin(a)), 1.0f, 0, 0, 1e30f, -5, NAN, 1e9f);
    }
    grDrawPolygonVertexList(17, v);
    const std::vector<uint16_t> buf = buffer();
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 1024; ++x) {
            const bool in = x >= 100 && x < 200 && y >= 50 && y < 150;
            ASSERT_EQ(buf[size_t(y) * ROW + size_t(x)] == 0xFFFF, in) << x << "," << y;
        }
    grClipWindow(0, 0, 0xFFFFFFFFu, 0x80000000u);  // bounded to the screen
    // Pixels in the old window are white already, so the same depth failing the test there does no
    // harm; the rest of the screen must now fill up to column 639.
    grDrawPolygonVertexList(17, v);
    const std::vector<uint16_t> all = buffer();
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 1024; ++x)
            ASSERT_EQ(all[size_t(y) * ROW + size_t(x)] == 0xFFFF, x < 640) << x << "," << y;
}

TEST(GlideBadInput, TextureDownloadsPastMemoryAreRefused)
{
    open_board(false);
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    // The board's texture memory ends at 4 MB. A 64x64 texture of 16-bit texels takes 8192 bytes,
    // so it ends exactly at the limit.
    const FxU32 top = 4u << 20;
    std::vector<uint16_t> a(64 * 64, T565), b(128 * 128, 0xFFFF);
    GrTexInfo ia{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_RGB_565, a.data()};
    GrTexInfo ib{GR_LOD_128, GR_LOD_128, GR_ASPECT_1x1, GR_TEXFMT_RGB_565, b.data()};
    grTexDownloadMipMap(GR_TMU0, top - 8192, GR_MIPMAPLEVELMASK_BOTH, &ia);  // fits exactly
    grTexDownloadMipMap(GR_TMU0, top - 8192, GR_MIPMAPLEVELMASK_BOTH, &ib);  // 32 KB: refused
    // In 32 bits this address plus 8192 wraps to 8176, which looks like a valid end.
    grTexDownloadMipMap(GR_TMU0, 0xFFFFFFF0u, GR_MIPMAPLEVELMASK_BOTH, &ia);
    GrTexInfo bad_lod{-1, 9, GR_ASPECT_1x1, GR_TEXFMT_RGB_565, b.data()};
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &bad_lod);
    GrTexInfo no_data{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_RGB_565, nullptr};
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &no_data);
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, nullptr);
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, nullptr);
    // Binds the one download that fitted. Seeing its texel shows that none of the refused calls
    // overwrote it.
    grTexSource(GR_TMU0, top - 8192, GR_MIPMAPLEVELMASK_BOTH, &ia);
    draw_rect({0, 0, 16, 16});
    EXPECT_EQ(pixel(5, 5), T565);
    // A binding past the end samples black.
    grTexSource(GR_TMU0, top - 8192, GR_MIPMAPLEVELMASK_BOTH, &ib);
    draw_rect({0, 0, 16, 16});
    EXPECT_EQ(pixel(5, 5), 0);
}

// Looks at no pixels; it passes when every call returns. Each setting is out of range, first
// through the separate calls and then through a state block filled with 0xA5.
TEST(GlideBadInput, StateValuesOutOfRangeDrawSafely)
{
    open_board();
    grColorCombine(99, -5, 7, 1 << 20, 3);
    grAlphaCombine(-1, 1000, -2, 9, 0);
    grAlphaBlendFunction(42, -3, 0, 0);
    grDepthBufferFunction(77);
    grDepthBufferMode(-9);
    grFogMode(0x7FFFFFFF);
    grTexCombine(GR_TMU0, 123, 456, -1, -1, 0, 0);
    GrState junk;
    std::memset(&junk, 0xA5, sizeof junk);
    draw_rect({10, 10, 20, 20});
    grGlideSetState(&junk);
    draw_rect({10, 10, 20, 20});
    GrVertex v[3] = {vert(1, 1), vert(2, 1), vert(1, 2)};
    grDrawLine(&v[0], &v[1]);
    SUCCEED();
}

TEST(GlideBadInput, ForeignStateClipStaysOnTheScreen)
{
    open_board();
    GrState st;
    grGlideGetState(&st);
    glide_render_state r;
    // Copies the opaque state into the device's own struct so single fields can be changed; the
    // copy back below writes the same bytes.
    std::memcpy(&r, &st, sizeof r);
    // A clip window far below the screen (as a state not made by grGlideGetState may hold).
    r.clip_minx = 0;
    r.clip_maxx = 700;
    r.clip_miny = 8192;
    r.clip_maxy = 9728;
    r.rgb_mask = 1;
    std::memcpy(&st, &r, sizeof r);
    const uint16_t corner = pixel(639, 479), origin = pixel(0, 0);
    // The clear below is white, so a corner that was white to begin with would prove nothing.
    ASSERT_NE(corner, 0xFFFF);
    grGlideSetState(&st);
    grBufferClear(0xFFFFFFFF, 0, 0);
    // Held to the screen: the window is empty below row 480, nothing is written.
    EXPECT_EQ(pixel(639, 479), corner);
    EXPECT_EQ(pixel(0, 0), origin);
}

// ---- Board answers and the call record.
TEST(GlideBoard, ReportsOneBoardAndRecordsCalls)
{
    GrHwConfiguration hw;
    // Calls are recorded only between start and stop, one name per line in call order. The
    // grSstIdle after the stop must therefore be absent from the text.
    mdGlideRecordStart();
    EXPECT_TRUE(grSstQueryBoards(&hw));
    EXPECT_EQ(hw.num_sst, 1);
    grGlideInit();
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    mdGlideRecordStop();
    grSstIdle();
    EXPECT_EQ(std::string(mdGlideRecordText()), "grSstQueryBoards\ngrGlideInit\nguColorCombineFunction\n");
    EXPECT_EQ(mdGlideRecordDropped(), 0u);
    EXPECT_FALSE(grSstWinOpen(0, GR_RESOLUTION_512x384, 0, GR_COLORFORMAT_RGBA, 0, 2, 1));

    // A full record drops and counts.
    mdGlideRecordStart();
    // Each call adds 10 characters, so 10000 of them need 100000 bytes, more than the 64 KB limit
    // checked below.
    for (int i = 0; i < 10000; ++i)
        grSstIdle();
    mdGlideRecordStop();
    EXPECT_GT(mdGlideRecordDropped(), 0u);
    EXPECT_LT(std::string(mdGlideRecordText()).size(), 64u * 1024u);
    // The text begins with this run's first call, so starting again discarded the earlier record,
    // and it is later calls that are dropped when the record is full.
    EXPECT_EQ(std::string(mdGlideRecordText()).substr(0, 10), "grSstIdle\n");
}

} // namespace
