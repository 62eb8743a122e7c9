// Textures on the software board: formats and level sizes drawn texel for pixel, bilinear
// magnification with clamping and wrapping, and perspective-correct coordinates.
#include "glide_test_support.h"

#include <functional>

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

} // namespace
