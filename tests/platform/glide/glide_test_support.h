// Helpers of the board tests: opening the board as the game does, vertices, reading pixels, and
// the arithmetic the pictures are checked against (written here, from the board's rules).
#pragma once
#include "platform/glide/glide2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gt {

constexpr int ROW = 1024;  // pixels per LFB row

// Opens the board; with `game_state` the game's open sequence follows, in its order.
inline void open_board(bool game_state = true)
{
    grGlideInit();
    GrHwConfiguration hw;
    ASSERT_TRUE(grSstQueryHardware(&hw));
    grSstSelect(0);
    ASSERT_TRUE(grSstWinOpen(0, GR_RESOLUTION_640x480, GR_REFRESH_60Hz, GR_COLORFORMAT_RGBA, GR_ORIGIN_UPPER_LEFT, 2, 1));
    if (!game_state)
        return;
    static GrFog_t fog[GR_FOG_TABLE_SIZE];
    grClipWindow(0, 0, 640, 480);
    grDitherMode(GR_DITHER_4x4);
    grConstantColorValue(0x000000FF);
    grColorCombine(3, 8, 0, 0, 0);
    guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    grDepthBufferMode(GR_DEPTHBUFFER_WBUFFER);
    grDepthBufferFunction(GR_CMP_LESS);
    grDepthMask(1);
    grColorMask(1, 0);
    grChromakeyMode(GR_CHROMAKEY_ENABLE);
    grChromakeyValue(0);
    grTexCombine(GR_TMU0, 1, 0, 3, 3, 0, 0);
    grAlphaCombine(3, 8, 0, 0, 0);
    grColorCombine(4, 8, 1, 1, 0);
    grAlphaBlendFunction(1, 5, 0, 0);
    grFogMode(GR_FOG_WITH_TABLE);
    grFogColorValue(0x08102000);
    guFogGenerateExp2(fog, 0.0007f);
    grFogTable(fog);
    grTexClampMode(GR_TMU0, GR_TEXTURECLAMP_CLAMP, GR_TEXTURECLAMP_CLAMP);
    guTexMemReset();
    grTexFilterMode(GR_TMU0, GR_TEXTUREFILTER_BILINEAR, GR_TEXTUREFILTER_BILINEAR);
    grBufferClear(0x08102000, 0, 0xFFFF);
}

inline GrVertex vert(float x, float y, float oow = 1.0f, float s = 0.0f, float t = 0.0f, float r = 0.0f, float g = 0.0f,
                     float b = 0.0f, float a = 255.0f)
{
    GrVertex v{};
    v.x = x;
    v.y = y;
    v.oow = oow;
    v.tmuvtx[0].oow = oow;
    v.tmuvtx[0].sow = s * oow;
    v.tmuvtx[0].tow = t * oow;
    v.r = r;
    v.g = g;
    v.b = b;
    v.a = a;
    return v;
}

// An axis-aligned rectangle as a four-vertex polygon; s and t run s0..s1, t0..t1 across it.
struct rect_draw {
    float x0, y0, x1, y1;
    float oow = 1.0f;
    float s0 = 0, t0 = 0, s1 = 256, t1 = 256;
    float r = 0, g = 0, b = 0, a = 255;
};
inline void draw_rect(const rect_draw& d)
{
    GrVertex v[4] = {vert(d.x0, d.y0, d.oow, d.s0, d.t0, d.r, d.g, d.b, d.a),
                     vert(d.x1, d.y0, d.oow, d.s1, d.t0, d.r, d.g, d.b, d.a),
                     vert(d.x1, d.y1, d.oow, d.s1, d.t1, d.r, d.g, d.b, d.a),
                     vert(d.x0, d.y1, d.oow, d.s0, d.t1, d.r, d.g, d.b, d.a)};
    const int order[4] = {0, 1, 2, 3};
    grDrawPolygon(4, order, v);
}

// The whole buffer (rows of 1024 pixels) through a read lock.
inline std::vector<uint16_t> buffer(GrBuffer_t which = GR_BUFFER_BACKBUFFER)
{
    GrLfbInfo_t info{};
    info.size = sizeof info;
    EXPECT_TRUE(grLfbLock(GR_LFB_READ_ONLY, which, GR_LFBWRITEMODE_565, GR_ORIGIN_UPPER_LEFT, 0, &info));
    EXPECT_EQ(info.strideInBytes, 2048u);
    std::vector<uint16_t> out(size_t(480) * ROW);
    if (info.lfbPtr)
        std::memcpy(out.data(), info.lfbPtr, out.size() * 2);
    grLfbUnlock(GR_LFB_READ_ONLY, which);
    return out;
}
inline uint16_t pixel(int x, int y, GrBuffer_t which = GR_BUFFER_BACKBUFFER)
{
    uint16_t p = 0;
    EXPECT_TRUE(grLfbReadRegion(which, FxU32(x), FxU32(y), 1, 1, 2, &p));
    return p;
}

// ---- Arithmetic of the board.
inline int mul(int v, int f) { return int(std::lround(v * f / 255.0)); }  // products of 8-bit values
inline int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
inline uint16_t to565(int r, int g, int b) { return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); }
struct rgb {
    int r, g, b;
};
// 565 to 8 bits per channel by repeating the high bits.
inline rgb from565(uint16_t p)
{
    const int r = p >> 11, g = (p >> 5) & 63, b = p & 31;
    return {r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2};
}
// w of fog table entry i.
inline double fog_w(int i) { return std::pow(2.0, 3 + (i >> 2)) / (8 - (i & 3)); }
// Fog factor for w from a table: linear between the entries, rounded.
inline int fog_factor(const GrFog_t* table, double w)
{
    if (w < 1.0)
        return table[0];
    for (int i = 0; i + 1 < GR_FOG_TABLE_SIZE; ++i)
        if (w < fog_w(i + 1))
            return int(std::lround(table[i] + (w - fog_w(i)) / (fog_w(i + 1) - fog_w(i)) * (table[i + 1] - table[i])));
    return table[GR_FOG_TABLE_SIZE - 1];
}
inline int fogged(int c, int fog_c, int f) { return clamp8(c + int(std::lround((fog_c - c) * f / 255.0))); }

// The 16-bit depth code of w: exponent + 8 in the top 5 bits, 11 mantissa bits below.
inline uint16_t depth_code(double w)
{
    int e;
    const double m = std::frexp(w, &e);  // w = m 2^e, m in [0.5, 1)
    const int exp2 = e - 1;
    const long code = long(exp2 + 8) << 11 | long(std::floor((m * 2.0 - 1.0) * 2048.0));
    return uint16_t(code < 0 ? 0 : code > 0xFFFF ? 0xFFFF : code);
}

} // namespace gt
