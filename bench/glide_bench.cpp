// The software board's fill speed: a full-screen P_8 polygon, bilinear and clamped, with table fog
// and the W-buffer test (the game's terrain state), many small flat-shaded triangles, and the
// consoles' clears. Reported as pixels per second (items).
#include "platform/glide/glide2.h"
#include "platform/glide/glide_record.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void open_game_state()
{
    static bool open = false;
    if (!open) {
        grGlideInit();
        grSstWinOpen(0, GR_RESOLUTION_640x480, GR_REFRESH_60Hz, GR_COLORFORMAT_RGBA, GR_ORIGIN_UPPER_LEFT, 2, 1);
        open = true;
    }
    static GrFog_t fog[GR_FOG_TABLE_SIZE];
    grClipWindow(0, 0, 640, 480);
    grConstantColorValue(0x000000FF);
    grDepthBufferMode(GR_DEPTHBUFFER_WBUFFER);
    grDepthBufferFunction(GR_CMP_LESS);
    grDepthMask(1);
    grColorMask(1, 0);
    grChromakeyMode(GR_CHROMAKEY_ENABLE);
    grChromakeyValue(0);
    grTexCombine(GR_TMU0, 1, 0, 3, 3, 0, 0);
    grFogMode(GR_FOG_WITH_TABLE);
    grFogColorValue(0x08102000);
    guFogGenerateExp2(fog, 0.0007f);
    grFogTable(fog);
    grTexClampMode(GR_TMU0, GR_TEXTURECLAMP_CLAMP, GR_TEXTURECLAMP_CLAMP);
    grTexFilterMode(GR_TMU0, GR_TEXTUREFILTER_BILINEAR, GR_TEXTUREFILTER_BILINEAR);
}

GrVertex vert(float x, float y, float oow, float s, float t, float c)
{
    GrVertex v{};
    v.x = x;
    v.y = y;
    v.oow = v.tmuvtx[0].oow = oow;
    v.tmuvtx[0].sow = s * oow;
    v.tmuvtx[0].tow = t * oow;
    v.r = v.g = v.b = c;
    v.a = 255;
    return v;
}

// The pal8 mode: texture times vertex colour, opaque; a perspective full-screen polygon, the depth
// buffer cleared before each so every pixel passes. Argument: the fast paths (3: the fused span
// four pixels a step, 7: eight a step where the processor has AVX2, 15: that in AVX-512 encodings,
// 31: sixteen a step in 512-bit registers).
void BM_FullScreenPal8FogDepth(benchmark::State& state)
{
    const FxU32 fast = FxU32(state.range(0));
    if ((fast & mdGlideFastPathsUsable()) != fast) {
        state.SkipWithError("this processor has no AVX2");
        return;
    }
    open_game_state();
    mdGlideFastPaths(fast);
    std::vector<uint8_t> texels(256 * 256);
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = uint8_t(i * 7 + (i >> 8) * 13);
    uint32_t pal[256];
    for (int i = 0; i < 256; ++i)
        pal[i] = uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i / 2);
    GrTexInfo info{GR_LOD_256, GR_LOD_256, GR_ASPECT_1x1, GR_TEXFMT_P_8, texels.data()};
    grTexDownloadMipMap(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &info);
    grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, pal);
    grTexSource(GR_TMU0, 0, GR_MIPMAPLEVELMASK_BOTH, &info);
    grAlphaCombine(1, 0, 0, 2, 0);
    grAlphaBlendFunction(4, 0, 0, 0);
    grColorCombine(3, 1, 0, 1, 0);
    GrVertex v[4] = {vert(0, 0, 1.0f / 2000, 0, 0, 200), vert(640, 0, 1.0f / 2000, 1024, 0, 220),
                     vert(640, 480, 1.0f / 50, 1024, 768, 255), vert(0, 480, 1.0f / 50, 0, 768, 180)};
    const int order[4] = {0, 1, 2, 3};
    for (auto _ : state) {
        grBufferClear(0x08102000, 0, 0xFFFF);
        grDrawPolygon(4, order, v);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 640 * 480);
    mdGlideFastPaths(63);
}
BENCHMARK(BM_FullScreenPal8FogDepth)->Arg(3)->Arg(7)->Arg(15)->Arg(31)->Unit(benchmark::kMillisecond);

// 20000 flat triangles of about 32 pixels each in a grid, depth tested, blended by vertex alpha.
void BM_SmallTriangles(benchmark::State& state)
{
    open_game_state();
    guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    grAlphaCombine(3, 8, 0, 0, 0);
    grAlphaBlendFunction(1, 5, 0, 0);
    grConstantColorValue(0x80C040FF);
    std::vector<GrVertex> v;
    for (int i = 0; i < 20000; ++i) {
        const float x = float((i * 8) % 632), y = float(((i * 8) / 632 * 8) % 472);
        const float oow = 1.0f / float(10 + i % 500);
        v.push_back(vert(x, y, oow, 0, 0, 0));
        v.push_back(vert(x + 8.3f, y + 0.4f, oow, 0, 0, 0));
        v.push_back(vert(x + 1.1f, y + 7.9f, oow, 0, 0, 0));
    }
    for (auto _ : state) {
        grBufferClear(0x08102000, 0, 0xFFFF);
        for (size_t i = 0; i < v.size(); i += 3)
            grDrawTriangle(&v[i], &v[i + 1], &v[i + 2]);
    }
    FxU32 processed = 0, drawn = 0;
    grTriStats(&processed, &drawn);
    state.SetItemsProcessed(int64_t(state.iterations()) * 20000 * 32);
}
BENCHMARK(BM_SmallTriangles)->Unit(benchmark::kMillisecond);

// The cockpit consoles' clears: four 128x128 rectangles of one colour in the game's state for them
// (the constant colour, iterated alpha 255 under source-alpha blending, table fog, depth LESS
// without writes, 1/w 1) over a cleared frame. Argument: the fast paths (15: these through the
// per-pixel chain, 47: as spans of one colour).
void BM_ConsoleFills(benchmark::State& state)
{
    open_game_state();
    mdGlideFastPaths(FxU32(state.range(0)));
    guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    grAlphaCombine(3, 8, 0, 0, 0);
    grAlphaBlendFunction(1, 5, 0, 0);
    grConstantColorValue(0x00000100);
    grDepthMask(0);
    grBufferClear(0x08102000, 0, 0xFFFF);
    const int order[4] = {0, 1, 2, 3};
    for (auto _ : state)
        for (int k = 0; k < 4; ++k) {
            const float x = 16.0f + 150.0f * float(k), y = 330.0f;
            GrVertex v[4] = {vert(x, y, 1, 0, 0, 0), vert(x + 128, y, 1, 0, 0, 0), vert(x + 128, y + 128, 1, 0, 0, 0),
                             vert(x, y + 128, 1, 0, 0, 0)};
            grDrawPolygon(4, order, v);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * 4 * 128 * 128);
    grDepthMask(1);
    mdGlideFastPaths(63);
}
BENCHMARK(BM_ConsoleFills)->Arg(15)->Arg(47)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
