// Textures on the software board: formats and level sizes drawn texel for pixel, bilinear
// magnification with clamping and wrapping, perspective-correct coordinates, and the fast paths
// (fused spans, decoded P_8 copies, spans of one colour) drawing what the general span chain draws.
#include "glide_test_support.h"
#include "platform/glide/glide_record.h"

#include <functional>
#include <string>

using namespace gt;

namespace {

uint32_t hash(int x, int y)
{
    const uint32_t ux = uint32_t(x), uy = uint32_t(y);
    return (ux * 73856093u) ^ (uy * 19349663u) ^ (ux * uy * 83492791u) ^ (ux * 2654435761u >> 13);
}

struct texture {
    GrTextureFormat_t format;
    int side;
    std::vector<uint8_t> bytes;
    uint32_t palette[256];
    // The texel's colour as the board decodes it, written out here.
    rgb at(int x, int y, int* alpha = nullptr) const
    {
        const int i = y * side + x;
        auto x5 = [](int v) { return v << 3 | v >> 2; };
        auto x6 = [](int v) { return v << 2 | v >> 4; };
        int a = 255;
        rgb c{};
        switch (format) {
        case GR_TEXFMT_P_8: {
            const uint32_t w = palette[bytes[size_t(i)]];
            c = {int(w >> 16 & 0xFF), int(w >> 8 & 0xFF), int(w & 0xFF)};
            break;
        }
        case GR_TEXFMT_ALPHA_8:
            a = bytes[size_t(i)];
            c = {a, a, a};
            break;
        case GR_TEXFMT_RGB_565: {
            const int v = bytes[size_t(2 * i)] | bytes[size_t(2 * i + 1)] << 8;
            c = {x5(v >> 11), x6(v >> 5 & 63), x5(v & 31)};
            break;
        }
        default: {  // ARGB_1555
            const int v = bytes[size_t(2 * i)] | bytes[size_t(2 * i + 1)] << 8;
            c = {x5(v >> 10 & 31), x5(v >> 5 & 31), x5(v & 31)};
            a = v & 0x8000 ? 255 : 0;
        }
        }
        if (alpha)
            *alpha = a;
        return c;
    }
};

texture make_texture(GrTextureFormat_t format, GrLOD_t lod, FxU32 address)
{
    texture t{format, 256 >> lod, {}, {}};
    const int bpp = format == GR_TEXFMT_P_8 || format == GR_TEXFMT_ALPHA_8 ? 1 : 2;
    for (int i = 0; i < 256; ++i)
        t.palette[i] = hash(i, 7) & 0xFFFFFF;
    for (int y = 0; y < t.side; ++y)
        for (int x = 0; x < t.side; ++x) {
            const uint32_t h = hash(x + 1, y + 3);
            t.bytes.push_back(uint8_t(h));
            if (bpp == 2)
                t.bytes.push_back(uint8_t(h >> 8));
        }
    if (format == GR_TEXFMT_P_8)
        grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, t.palette);
    GrTexInfo info{lod, lod, GR_ASPECT_1x1, format, t.bytes.data()};
    grTexDownloadMipMap(GR_TMU0, address, GR_MIPMAPLEVELMASK_BOTH, &info);
    grTexSource(GR_TMU0, address, GR_MIPMAPLEVELMASK_BOTH, &info);
    return t;
}

void decal_state(bool bilinear, bool clamp)
{
    open_board(false);
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    grTexFilterMode(GR_TMU0, bilinear ? GR_TEXTUREFILTER_BILINEAR : GR_TEXTUREFILTER_POINT_SAMPLED,
                    bilinear ? GR_TEXTUREFILTER_BILINEAR : GR_TEXTUREFILTER_POINT_SAMPLED);
    grTexClampMode(GR_TMU0, clamp ? GR_TEXTURECLAMP_CLAMP : GR_TEXTURECLAMP_WRAP,
                   clamp ? GR_TEXTURECLAMP_CLAMP : GR_TEXTURECLAMP_WRAP);
}

struct format_case {
    GrTextureFormat_t format;
    GrLOD_t lod;
};

// One texel per pixel: every pixel centre falls on a texel centre, so both filters give the texel.
TEST(GlideTextures, FormatsAndLevelsDrawTexelForPixel)
{
    const format_case cases[] = {
        {GR_TEXFMT_P_8, GR_LOD_256},        {GR_TEXFMT_P_8, GR_LOD_64},         {GR_TEXFMT_RGB_565, GR_LOD_256},
        {GR_TEXFMT_RGB_565, GR_LOD_32},     {GR_TEXFMT_ARGB_1555, GR_LOD_64},   {GR_TEXFMT_ARGB_1555, GR_LOD_32},
        {GR_TEXFMT_ALPHA_8, GR_LOD_256},    {GR_TEXFMT_ALPHA_8, GR_LOD_32},     {GR_TEXFMT_RGB_565, GR_LOD_1},
        {GR_TEXFMT_P_8, GR_LOD_1},
    };
    for (const format_case& c : cases)
        for (bool bilinear : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << c.format << " lod " << c.lod << " bilinear " << bilinear);
            decal_state(bilinear, true);
            const texture t = make_texture(c.format, c.lod, 4096 * (c.lod + 1));
            const float x0 = 20, y0 = 30;
            draw_rect({x0, y0, x0 + float(t.side), y0 + float(t.side)});
            const std::vector<uint16_t> buf = buffer();
            for (int y = 0; y < t.side; ++y)
                for (int x = 0; x < t.side; ++x) {
                    const rgb e = t.at(x, y);
                    ASSERT_EQ(buf[size_t(30 + y) * ROW + size_t(20 + x)], to565(e.r, e.g, e.b)) << x << "," << y;
                }
        }
}

// Texel bilinear rule, per channel: lerp across then down, each (a (256 - f) + b f + 128) >> 8.
int lerp(int a, int b, int f) { return (a * (256 - f) + b * f + 128) >> 8; }

rgb bilinear(const texture& t, double u, double v, bool clamp)
{
    u -= 0.5;
    v -= 0.5;
    const int iu = int(std::floor(u)), iv = int(std::floor(v));
    const int fu = int((u - iu) * 256), fv = int((v - iv) * 256);
    auto idx = [&](int i) { return clamp ? std::min(std::max(i, 0), t.side - 1) : ((i % t.side) + t.side) % t.side; };
    const rgb a = t.at(idx(iu), idx(iv)), b = t.at(idx(iu + 1), idx(iv)), c = t.at(idx(iu), idx(iv + 1)),
              d = t.at(idx(iu + 1), idx(iv + 1));
    auto ch = [&](int rgb::*m) { return lerp(lerp(a.*m, b.*m, fu), lerp(c.*m, d.*m, fu), fv); };
    return {ch(&rgb::r), ch(&rgb::g), ch(&rgb::b)};
}

TEST(GlideTextures, BilinearMagnificationClampsOrWrapsAtTheEdges)
{
    for (GrTextureFormat_t format : {GR_TEXFMT_P_8, GR_TEXFMT_RGB_565, GR_TEXFMT_ALPHA_8})
        for (bool clamp : {true, false}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " clamp " << clamp);
            decal_state(true, clamp);
            const texture t = make_texture(format, GR_LOD_32, 0x20000);
            // 32 texels over 64 pixels: pixel centres fall a quarter texel either side of texel
            // edges and centres.
            draw_rect({100, 100, 164, 164});
            const std::vector<uint16_t> buf = buffer();
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 64; ++x) {
                    const rgb e = bilinear(t, (x + 0.5) / 2, (y + 0.5) / 2, clamp);
                    ASSERT_EQ(buf[size_t(100 + y) * ROW + size_t(100 + x)], to565(e.r, e.g, e.b)) << x << "," << y;
                }
        }
}

TEST(GlideTextures, CoordinatesBeyondTheTextureClampOrWrap)
{
    for (bool clamp : {true, false}) {
        decal_state(false, clamp);
        const texture t = make_texture(GR_TEXFMT_RGB_565, GR_LOD_64, 0x30000);
        // s and t from -128 to 384: two texture widths over 128 pixels.
        draw_rect({0, 0, 128, 128, 1.0f, -128, -128, 384, 384});
        const std::vector<uint16_t> buf = buffer();
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                int tx = x - 32, ty = y - 32;
                if (clamp) {
                    tx = std::min(std::max(tx, 0), 63);
                    ty = std::min(std::max(ty, 0), 63);
                } else {
                    tx &= 63;
                    ty &= 63;
                }
                const rgb e = t.at(tx, ty);
                ASSERT_EQ(buf[size_t(y) * ROW + size_t(x)], to565(e.r, e.g, e.b)) << clamp << " " << x << "," << y;
            }
    }
}

// oow falls from 1 at the left to 1/4 at the right: the texel column follows s = sow / oow, not
// the straight screen-space interpolation of s.
TEST(GlideTextures, CoordinatesArePerspectiveCorrect)
{
    decal_state(false, true);
    const texture t = make_texture(GR_TEXFMT_RGB_565, GR_LOD_64, 0x40000);
    GrVertex v[4] = {vert(0, 0, 1.0f, 0, 0), vert(256, 0, 0.25f, 256, 0), vert(256, 64, 0.25f, 256, 256),
                     vert(0, 64, 1.0f, 0, 256)};
    grDrawPolygonVertexList(4, v);
    const std::vector<uint16_t> buf = buffer();
    int differs_from_affine = 0, checked = 0;
    for (int x = 0; x < 256; ++x) {
        const double f = (x + 0.5) / 256.0;
        const double oow = 1.0 + (0.25 - 1.0) * f, sow = 256 * 0.25 * f;
        const double col = sow / oow * 64 / 256;  // texel column
        if (std::fabs(col - std::round(col)) < 0.01)
            continue;  // too close to a texel edge to call
        ++checked;
        const int tx = int(std::floor(col));
        const rgb e = t.at(tx, 0);  // t = 256 * 0.5 / 64 = 2 on the first row: texel row 0
        EXPECT_EQ(buf[size_t(ROW) * 0 + size_t(x)], to565(e.r, e.g, e.b)) << x;
        differs_from_affine += tx != int(std::floor(f * 64));
    }
    EXPECT_GT(checked, 200);
    EXPECT_GT(differs_from_affine, 100);
}

// The palette's words are 0x00RRGGBB, and a later download applies to later draws only.
TEST(GlideTextures, PaletteByteOrderAndLaterDownloads)
{
    decal_state(false, true);
    std::vector<uint8_t> idx(64 * 64, 9);
    GrTexInfo info{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_P_8, idx.data()};
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &info);
    grTexSource(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &info);
    uint32_t pal[256] = {};
    pal[9] = 0xAAF08010u;  // top byte unused
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
    draw_rect({0, 0, 8, 8});
    pal[9] = 0x00102030u;
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
    draw_rect({8, 0, 16, 8});
    EXPECT_EQ(pixel(3, 3), to565(0xF0, 0x80, 0x10));
    EXPECT_EQ(pixel(11, 3), to565(0x10, 0x20, 0x30));
}

TEST(GlideTextures, MemoryQueries)
{
    EXPECT_EQ(grTexMinAddress(GR_TMU0), 0u);
    EXPECT_EQ(grTexMaxAddress(GR_TMU0) + grTexCalcMemRequired(GR_LOD_1, GR_LOD_256, GR_ASPECT_1x1, GR_TEXFMT_RGB_565),
              4u << 20);
    EXPECT_EQ(grTexCalcMemRequired(GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_P_8), 4096u);
    EXPECT_EQ(grTexCalcMemRequired(GR_LOD_1, GR_LOD_1, GR_ASPECT_1x1, GR_TEXFMT_RGB_565), 2u);
    EXPECT_EQ(grTexCalcMemRequired(GR_LOD_2, GR_LOD_256, GR_ASPECT_1x1, GR_TEXFMT_ALPHA_8),
              65536u + 16384 + 4096 + 1024 + 256 + 64 + 16 + 4);
    EXPECT_EQ(grTexCalcMemRequired(GR_LOD_256, GR_LOD_256, GR_ASPECT_8x1, GR_TEXFMT_RGB_565), 256u * 32 * 2);
    EXPECT_EQ(grTexCalcMemRequired(GR_LOD_256, 42, GR_ASPECT_1x1, GR_TEXFMT_RGB_565), 0u);
}


// ---- Fast paths.
constexpr FxU32 ALL_FAST = 63;

// The game's P_8 material: colour = texture x iterated colour, replacing blend, with the open
// state's depth test, chroma key on black and table fog.
void pal8_state(const GrFog_t* fog_table)
{
    open_board(true);
    grAlphaCombine(GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_ZERO, GR_COMBINE_LOCAL_ITERATED,
                   GR_COMBINE_OTHER_CONSTANT, FXFALSE);
    grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO, GR_BLEND_ZERO);
    grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_ITERATED,
                   GR_COMBINE_OTHER_TEXTURE, FXFALSE);
    if (fog_table)
        grFogTable(fog_table);
}

struct frame {
    std::vector<uint16_t> colour, depth;
};
frame read_frame()
{
    frame f{std::vector<uint16_t>(640 * 480), std::vector<uint16_t>(640 * 480)};
    EXPECT_TRUE(grLfbReadRegion(GR_BUFFER_BACKBUFFER, 0, 0, 640, 480, 1280, f.colour.data()));
    EXPECT_TRUE(grLfbReadRegion(GR_BUFFER_AUXBUFFER, 0, 0, 640, 480, 1280, f.depth.data()));
    return f;
}

// Overlapping triangles over textures of several shapes (down to 2x2), with coordinates past
// the edges, depths across the fog table (also one depth per triangle, and nearer than its first
// entry), black texels and black iterated colour for the key,
// and slivers whose colour slopes need the 64-bit iteration; drawn with the given fast paths and
// the chroma key on or off (black, or `key` over `palette` when given).
frame draw_scene(FxU32 fast, bool chroma, const uint32_t* palette = nullptr, GrColor_t key = 0)
{
    // A fog table rising from its first entry, so that every entry's slope shows.
    GrFog_t ramp[GR_FOG_TABLE_SIZE];
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i)
        ramp[i] = GrFog_t(16 + 3 * i);
    pal8_state(ramp);
    grChromakeyMode(chroma ? GR_CHROMAKEY_ENABLE : GR_CHROMAKEY_DISABLE);
    mdGlideFastPaths(fast);
    grChromakeyValue(key);
    uint32_t pal[256];
    for (int i = 0; i < 256; ++i)
        pal[i] = palette ? palette[i] : i % 11 == 0 ? 0 : hash(i, 5) & 0xFFFFFF;
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
    struct shape {
        GrLOD_t lod;
        GrAspectRatio_t aspect;
        int w, h;
    };
    const shape shapes[] = {{GR_LOD_64, GR_ASPECT_1x1, 64, 64}, {GR_LOD_256, GR_ASPECT_8x1, 256, 32},
                            {GR_LOD_128, GR_ASPECT_1x4, 32, 128}, {GR_LOD_2, GR_ASPECT_1x1, 2, 2}};
    std::vector<uint8_t> idx;
    FxU32 address = 0;
    GrTexInfo infos[4];
    FxU32 addresses[4];
    for (int k = 0; k < 4; ++k) {
        idx.assign(size_t(shapes[k].w * shapes[k].h), 0);
        for (size_t i = 0; i < idx.size(); ++i)
            idx[i] = uint8_t(hash(int(i), k));
        infos[k] = {shapes[k].lod, shapes[k].lod, shapes[k].aspect, GR_TEXFMT_P_8, idx.data()};
        addresses[k] = address;
        grTexDownloadMipMap(GR_TMU0, address, GR_MIPMAPLEVELMASK_BOTH, &infos[k]);
        address += FxU32(idx.size());
    }
    for (int n = 0; n < 160; ++n) {
        grTexSource(GR_TMU0, addresses[n % 4], GR_MIPMAPLEVELMASK_BOTH, &infos[n % 4]);
        auto r = [&](int i, int range) { return float(hash(n, i) % uint32_t(range)); };
        GrVertex v[3];
        for (int i = 0; i < 3; ++i) {
            float oow = 1.0f / (1.0f + r(10 + i, 4000) * (n % 3 == 0 ? 10.0f : 1.0f));
            if (n % 5 == 1)  // one depth over the triangle: whole rows in one fog entry
                oow = 1.0f / (1.0f + r(10, 4000));
            if (n % 10 == 6)  // nearer than the fog table's first entry (w below 1)
                oow = 1.5f + r(10, 4) * 0.5f;
            v[i] = vert(r(20 + i, 760) - 60, r(30 + i, 580) - 50, oow, r(40 + i, 400) - 70, r(50 + i, 400) - 70,
                        n % 7 == 0 ? 0.0f : r(60 + i, 256), r(70 + i, 256), r(80 + i, 256), r(90 + i, 256));
        }
        if (n % 13 == 0) {  // a sliver: colours change by 255 within a fraction of a pixel
            v[1].x = v[0].x + 0.07f;
            v[2].x = v[0].x + 300.0f;
            v[2].y = v[0].y + 0.9f;
        }
        grDrawTriangle(&v[0], &v[1], &v[2]);
    }
    frame f = read_frame();
    mdGlideFastPaths(ALL_FAST);
    grChromakeyMode(GR_CHROMAKEY_ENABLE);
    grChromakeyValue(0);
    return f;
}

// Pixels that differ between two frames, in colour or depth.
int differing_pixels(const frame& a, const frame& b)
{
    int n = 0;
    for (size_t i = 0; i < a.colour.size(); ++i)
        n += a.colour[i] != b.colour[i] || a.depth[i] != b.depth[i];
    return n;
}

// Every form of the span against the general chain: decoded copies alone, the fused span four
// pixels a step, eight a step (AVX2, and AVX-512 encodings) and sixteen a step (512-bit registers)
// where the processor has them.
TEST(GlideFastPaths, FusedSpansAndDecodedTexturesDrawWhatTheChainDraws)
{
    int drawn_keyed = 0;
    for (bool chroma : {true, false}) {
        const frame chain = draw_scene(0, chroma);
        int drawn = 0;
        for (uint16_t z : chain.depth)
            drawn += z != 0xFFFF;
        ASSERT_GT(drawn, 100000);
        if (chroma)
            drawn_keyed = drawn;
        else
            EXPECT_GT(drawn, drawn_keyed);  // the key dropped pixels
        for (FxU32 fast : {FxU32(2), FxU32(3), FxU32(7), FxU32(15), FxU32(31), ALL_FAST}) {
            if ((fast & mdGlideFastPathsUsable()) != fast)
                continue;
            const frame f = draw_scene(fast, chroma);
            int colour_diff = 0, depth_diff = 0;
            for (size_t i = 0; i < f.colour.size(); ++i) {
                colour_diff += f.colour[i] != chain.colour[i];
                depth_diff += f.depth[i] != chain.depth[i];
            }
            EXPECT_EQ(colour_diff, 0) << "fast paths " << fast << " chroma " << chroma;
            EXPECT_EQ(depth_diff, 0) << "fast paths " << fast << " chroma " << chroma;
        }
    }
}

// The fused spans leave out the key compare for a texture whose colours cannot make the key: a
// key on the edge of the textures' colour range (the least or greatest of one channel, every
// fifth palette entry) still keys pixels there, and one just outside the range keys none; every
// form draws what the chain draws.
TEST(GlideFastPaths, KeysOnTheEdgeOfTheTexturesColoursAreKeptByEveryForm)
{
    for (int channel = 0; channel < 3; ++channel)
        for (bool high : {false, true})
            for (bool outside : {false, true}) {
                SCOPED_TRACE("channel " + std::to_string(channel) + (high ? " greatest" : " least") +
                             (outside ? ", key outside" : ", key on the edge"));
                const int shift = 16 - 8 * channel;  // palette words are 0x00RRGGBB
                const uint32_t edge = high ? 0xC0 : 0x40, inside = 0x60;
                uint32_t pal[256];
                for (int i = 0; i < 256; ++i) {
                    // The chosen channel of the other entries runs 0x41..0xBF, the others anywhere.
                    const uint32_t c = 0x41 + hash(i, 9) % 0x7F;
                    pal[i] = (hash(i, 8) & 0xFFFFFF & ~(0xFFu << shift)) | c << shift;
                }
                uint32_t key_word = inside * 0x010101u;
                key_word = (key_word & ~(0xFFu << shift)) | (outside ? (high ? edge + 1 : edge - 1) : edge) << shift;
                for (int i = 0; i < 256; i += 5)
                    pal[i] = (key_word & ~(0xFFu << shift)) | edge << shift;
                const GrColor_t key = GrColor_t(key_word << 8 | 0xFF);  // RGBA
                const frame chain = draw_scene(0, true, pal, key);
                const frame unkeyed = draw_scene(0, false, pal, key);
                if (outside)
                    EXPECT_EQ(differing_pixels(chain, unkeyed), 0);
                else
                    EXPECT_GT(differing_pixels(chain, unkeyed), 1000);  // the key dropped pixels
                for (FxU32 fast : {FxU32(3), FxU32(7), FxU32(15), FxU32(31), ALL_FAST}) {
                    if ((fast & mdGlideFastPathsUsable()) != fast)
                        continue;
                    EXPECT_EQ(differing_pixels(draw_scene(fast, true, pal, key), chain), 0) << "fast paths " << fast;
                }
            }
}

// Well mixed bits of (n, i).
uint32_t mixed(int n, int i)
{
    uint32_t x = uint32_t(n) * 0x9E3779B9u + uint32_t(i) * 0x85EBCA6Bu;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return x ^ x >> 16;
}

// Draws in random states over a frame of random colours and of depths the draws also use, most
// of one colour, alpha and 1/w over the triangle (spans of one colour), some with the colours,
// the alpha or 1/w shaded: the colour and alpha units on the constant and iterated colours (and
// the texture), the key on or off and often equal to the constant or iterated colour, no fog,
// table fog or iterated-alpha fog, each depth function with writes on or off or the depth buffer
// off, colour writes on or off, blends that do and do not read the destination; every tenth
// draw the game's console fill, and two in ten in the state before them. Drawn with the given
// fast paths; `draws` of them.
frame draw_flat_scene(FxU32 fast, int draws = 400)
{
    open_board(true);
    mdGlideFastPaths(fast);
    GrFog_t ramp[GR_FOG_TABLE_SIZE];
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i)
        ramp[i] = GrFog_t(16 + 3 * i);
    grFogTable(ramp);
    const float oows[] = {1.0f, 0.5f, 1.0f / 300.0f, 1.0f / 3000.0f, 2.0f};
    // Depths: 16x16 squares at those depths.
    grDepthBufferFunction(GR_CMP_ALWAYS);
    grColorMask(FXFALSE, FXFALSE);
    grChromakeyMode(GR_CHROMAKEY_DISABLE);
    for (int y = 0; y < 480; y += 16)
        for (int x = 0; x < 640; x += 16)
            draw_rect({float(x), float(y), float(x + 16), float(y + 16), oows[hash(x, y) % 5]});
    grColorMask(FXTRUE, FXFALSE);
    GrLfbInfo_t info{};
    info.size = sizeof info;
    EXPECT_TRUE(grLfbLock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER, GR_LFBWRITEMODE_565, GR_ORIGIN_UPPER_LEFT, FXFALSE,
                          &info));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            static_cast<uint16_t*>(info.lfbPtr)[y * ROW + x] = uint16_t(hash(x + 7, y));
    grLfbUnlock(GR_LFB_WRITE_ONLY, GR_BUFFER_BACKBUFFER);
    // A texture of random texels (a texel every four pixels) for the units that read it.
    std::vector<uint8_t> texels(64 * 64 * 2);
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = uint8_t(mixed(int(i), 1));
    GrTexInfo tex{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_RGB_565, texels.data()};
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &tex);
    grTexSource(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &tex);

    const FxU32 blends[] = {GR_BLEND_ZERO,          GR_BLEND_SRC_ALPHA,           GR_BLEND_SRC_COLOR,
                            GR_BLEND_DST_ALPHA,     GR_BLEND_ONE,                 GR_BLEND_ONE_MINUS_SRC_ALPHA,
                            GR_BLEND_ONE_MINUS_SRC_COLOR, GR_BLEND_ONE_MINUS_DST_ALPHA, GR_BLEND_ALPHA_SATURATE};
    const float alphas[] = {255.0f, 0.0f, 128.0f, 255.0f};
    float r = 0, g = 0, b = 0, a = 0;
    uint32_t depth = 0;
    for (int n = 0; n < draws; ++n) {
        auto h = [&](int i, uint32_t m) { return mixed(n, i) % m; };
        // The fifth and seventh draws keep the state before them, and the fifth also 1/w, the
        // seventh the colours.
        const bool keep = n % 10 == 5 || n % 10 == 7;
        if (n % 10 != 7) {
            r = float(h(1, 256)), g = float(h(2, 256)), b = float(h(3, 256));
            a = h(4, 5) == 4 ? float(h(5, 256)) : alphas[h(6, 4)];
        }
        depth = n % 10 == 5 ? depth : n % 10 == 7 ? (depth + 1 + h(7, 4)) % 5 : h(7, 5);
        const float oow = oows[depth];
        const GrColor_t constant = mixed(n, 8);
        if (!keep)
            grConstantColorValue(constant);
        if (n % 10 == 0) {
            // The game's console fill: its open state with the constant colour and no depth writes.
            guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
            grConstantColorValue(constant | 0x100);
            grAlphaCombine(3, 8, 0, 0, 0);
            grChromakeyMode(GR_CHROMAKEY_ENABLE);
            grChromakeyValue(0);
            grFogMode(GR_FOG_WITH_TABLE);
            grDepthBufferMode(GR_DEPTHBUFFER_WBUFFER);
            grDepthBufferFunction(GR_CMP_LESS);
            grDepthMask(FXFALSE);
            grColorMask(FXTRUE, FXFALSE);
            grAlphaBlendFunction(GR_BLEND_SRC_ALPHA, GR_BLEND_ONE_MINUS_SRC_ALPHA, GR_BLEND_ZERO, GR_BLEND_ZERO);
        } else if (!keep) {
            const FxU32 function = h(10, 11);
            grColorCombine(function == 10 ? 0x10 : function, h(11, 16), h(12, 2), h(13, 4) % 3, h(14, 4) == 0);
            const FxU32 alpha_function = h(15, 11);
            if (h(9, 2) == 0)
                grAlphaCombine(alpha_function == 10 ? 0x10 : alpha_function, h(16, 16), h(17, 2), h(18, 4) % 3,
                               h(19, 4) == 0);
            else  // the iterated alpha
                grAlphaCombine(3, 8, 0, 0, 0);
            grChromakeyMode(h(20, 3) != 0 ? GR_CHROMAKEY_ENABLE : GR_CHROMAKEY_DISABLE);
            const GrColor_t iterated = uint32_t(r) << 24 | uint32_t(g) << 16 | uint32_t(b) << 8;
            const FxU32 key_kind = h(21, 3);
            grChromakeyValue(key_kind == 0 ? constant : key_kind == 1 ? iterated : mixed(n, 22));
            const GrFogMode_t fogs[4] = {GR_FOG_DISABLE, GR_FOG_WITH_ITERATED_ALPHA, GR_FOG_WITH_TABLE, GR_FOG_WITH_TABLE};
            grFogMode(fogs[h(23, 4)]);
            grFogColorValue(mixed(n, 24));
            grDepthBufferMode(h(25, 4) == 0 ? GR_DEPTHBUFFER_DISABLE : GR_DEPTHBUFFER_WBUFFER);
            grDepthBufferFunction(h(26, 8));
            grDepthMask(h(27, 2) == 0);
            grColorMask(h(28, 6) != 0, FXFALSE);
            if (h(29, 2) == 0)
                grAlphaBlendFunction(blends[h(30, 9)], blends[h(31, 9)], GR_BLEND_ZERO, GR_BLEND_ZERO);
            else if (h(29, 4) == 1)
                grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO, GR_BLEND_ZERO);
            else
                grAlphaBlendFunction(GR_BLEND_SRC_ALPHA, GR_BLEND_ONE_MINUS_SRC_ALPHA, GR_BLEND_ZERO, GR_BLEND_ZERO);
        }
        const float x = float(h(40, 720)) - 40.0f, y = float(h(41, 560)) - 40.0f;
        const float xs[4] = {x, x + float(h(42, 200)) + 1.5f, x + float(h(43, 200)), x - float(h(45, 100))};
        const float ys[4] = {y, y, y + float(h(44, 200)) + 1.5f, y + float(h(46, 200))};
        GrVertex v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = vert(xs[k], ys[k], oow, xs[k] / 4, ys[k] / 4, r, g, b, a);
        switch (h(47, 8)) {  // one attribute shaded
        case 0: v[2].g = float(255 - int(g)); break;
        case 1: v[1].oow = oow * 3.0f, v[2].oow = oow / 5.0f; break;
        case 2: v[3].a = 255.0f - a; break;
        case 3: v[1].oow = oow * 1.0001f; break;  // 1/w all but constant
        default: break;
        }
        const int order[4] = {0, 1, 2, 3};
        grDrawPolygon(4, order, v);
    }
    frame f = read_frame();
    mdGlideFastPaths(ALL_FAST);
    return f;
}

// Spans of one colour draw what the chain draws, alone and with every other fast form.
TEST(GlideFastPaths, SpansOfOneColourDrawWhatTheChainDraws)
{
    const frame chain = draw_flat_scene(0);
    EXPECT_GT(differing_pixels(chain, draw_flat_scene(0, 0)), 100000);  // the draws reach much of the frame
    for (FxU32 fast : {FxU32(32), ALL_FAST}) {
        if ((fast & mdGlideFastPathsUsable()) != fast)
            continue;
        EXPECT_EQ(differing_pixels(draw_flat_scene(fast), chain), 0) << "fast paths " << fast;
    }
}

// The game's P_8 material drawn four times, the fog colour set alone before each, then flat
// rectangles in the constant colour (with the same vertices each time), the constant colour set
// alone before each (through both setters). Drawn with the given fast paths.
frame draw_colour_changes(FxU32 fast)
{
    GrFog_t half[GR_FOG_TABLE_SIZE];
    for (GrFog_t& f : half)
        f = 128;
    pal8_state(half);
    mdGlideFastPaths(fast);
    grChromakeyMode(GR_CHROMAKEY_DISABLE);
    std::vector<uint8_t> idx(64 * 64);
    for (size_t i = 0; i < idx.size(); ++i)
        idx[i] = uint8_t(mixed(int(i), 2));
    uint32_t pal[256];
    for (int i = 0; i < 256; ++i)
        pal[i] = mixed(i, 3) & 0xFFFFFF;
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
    GrTexInfo info{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_P_8, idx.data()};
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &info);
    grTexSource(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &info);
    const GrColor_t colours[4] = {0xFF000000u, 0x00FF0000u, 0x0000FF00u, 0x80808000u};  // RGBA
    for (int k = 0; k < 4; ++k) {
        grFogColorValue(colours[k]);
        draw_rect({float(100 * k), 0, float(100 * k + 90), 90, 1.0f / 500, 0, 0, 256, 256, 200, 220, 240});
    }
    guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    grFogMode(GR_FOG_DISABLE);
    for (int k = 0; k < 4; ++k) {
        if (k % 2)
            grConstantColorValue4(255.0f, float(colours[k] >> 24), float(colours[k] >> 16 & 0xFF),
                                  float(colours[k] >> 8 & 0xFF));
        else
            grConstantColorValue(colours[k]);
        draw_rect({float(100 * k), 100, float(100 * k + 90), 190, 1.0f});
    }
    frame f = read_frame();
    mdGlideFastPaths(ALL_FAST);
    return f;
}

// Colours set alone between draws reach the next draw in every form.
TEST(GlideFastPaths, ColoursSetAloneBetweenDrawsReachEveryForm)
{
    const frame chain = draw_colour_changes(0);
    const uint16_t flat[4] = {to565(255, 0, 0), to565(0, 255, 0), to565(0, 0, 255), to565(128, 128, 128)};
    for (FxU32 fast : {FxU32(0), FxU32(32), FxU32(3), FxU32(7), ALL_FAST}) {
        if ((fast & mdGlideFastPathsUsable()) != fast)
            continue;
        const frame f = draw_colour_changes(fast);
        EXPECT_EQ(differing_pixels(f, chain), 0) << "fast paths " << fast;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(f.colour[size_t(140 * 640 + 100 * k + 45)], flat[k]) << "fast paths " << fast << ", rectangle " << k;
    }
}

TEST(GlideFastPaths, UsableFormsIncludeTheFourPixelForms)
{
    EXPECT_EQ(mdGlideFastPathsUsable() & 35u, 35u);  // and the spans of one colour
    EXPECT_EQ(mdGlideFastPathsUsable() & ~63u, 0u);
}

// Uniform textures (every tap the same texel, so bilinear gives it exactly) drawn after palette
// changes, downloads over the bound texture, rebinding, and more textures than the copies hold:
// every draw shows the texel of the moment. With the game's material (iterated colour 255, a
// fog table of zeros) and with decal.
TEST(GlideFastPaths, DecodedCopiesFollowPalettesDownloadsAndBindings)
{
    static const GrFog_t no_fog[GR_FOG_TABLE_SIZE] = {};
    for (bool game : {true, false}) {
        SCOPED_TRACE(game ? "game material" : "decal");
        if (game)
            pal8_state(no_fog);
        else
            decal_state(true, true);
        auto texture_at = [](FxU32 address, GrLOD_t lod, uint8_t index) {
            const int side = 256 >> lod;
            std::vector<uint8_t> idx(size_t(side * side), index);
            GrTexInfo info{lod, lod, GR_ASPECT_1x1, GR_TEXFMT_P_8, idx.data()};
            grTexDownloadMipMap(GR_TMU0, address, GR_MIPMAPLEVELMASK_BOTH, &info);
            grTexSource(GR_TMU0, address, GR_MIPMAPLEVELMASK_BOTH, &info);
        };
        uint32_t pal[256] = {};
        for (int i = 0; i < 256; ++i)
            pal[i] = 0x400080u | uint32_t(i & 63) << 10;  // green 4i: indices below 64 differ in 565
        grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
        auto colour = [&](int i) { return to565(int(pal[i] >> 16 & 0xFF), int(pal[i] >> 8 & 0xFF), int(pal[i] & 0xFF)); };
        int x = 0;
        auto check = [&](uint16_t want, const char* step) {
            draw_rect({float(x), 0, float(x + 8), 8, 1.0f, 0, 0, 256, 256, 255, 255, 255});
            EXPECT_EQ(pixel(x + 4, 4), want) << step;
            x += 8;
        };
        texture_at(0, GR_LOD_64, 9);
        check(colour(9), "first draw");
        const uint32_t first9 = pal[9];
        pal[9] = 0x00C01060u;
        grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
        check(to565(0xC0, 0x10, 0x60), "new palette");
        pal[9] = first9;
        grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
        check(colour(9), "earlier palette again");
        texture_at(0, GR_LOD_64, 5);
        check(colour(5), "texture downloaded over the bound one");
        std::vector<uint8_t> level(64 * 64, 6);
        grTexDownloadMipMapLevel(GR_TMU0, 0, GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_P_8,
                                 GR_MIPMAPLEVELMASK_BOTH, level.data());
        check(colour(6), "level downloaded over the bound one");
        uint32_t part[256] = {};
        part[6] = 0x00306090u;
        grTexDownloadTablePartial(GR_TMU0, GR_TEXTABLE_PALETTE, part, 6, 6);
        check(to565(0x30, 0x60, 0x90), "partial palette download");
        grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
        // More 256x256 textures than the copies hold, then the first again.
        for (int k = 0; k < 20; ++k) {
            texture_at(0x10000u * FxU32(k + 1), GR_LOD_256, uint8_t(30 + k));
            check(colour(30 + k), "many textures");
        }
        GrTexInfo first{GR_LOD_256, GR_LOD_256, GR_ASPECT_1x1, GR_TEXFMT_P_8, nullptr};
        grTexSource(GR_TMU0, 0x10000u, GR_MIPMAPLEVELMASK_BOTH, &first);
        check(colour(30), "first of many again");
        GrTexInfo small{GR_LOD_64, GR_LOD_64, GR_ASPECT_1x1, GR_TEXFMT_P_8, nullptr};
        grTexSource(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &small);
        check(colour(6), "bound back");
    }
}

} // namespace
