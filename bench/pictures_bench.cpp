// A full screen of text through text_blit and one step of the 500 ms cross-fade (both tables
// rebuilt, then the blend), each against a memcpy of one 640x480 frame.
#include "ratio_reporter.h"

#include "shell/fonts.h"
#include "shell/pictures.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Times text drawing and picture blending into 16-bit frames in ordinary memory, with a plain copy
// as the yardstick. Buffers and text are prepared before the timed loops, and main names the pairs
// whose times bench_main divides.
constexpr size_t FRAME = 640 * 480 * 2;

void BM_MemcpyFrame(benchmark::State& state)
{
    std::vector<uint8_t> a(FRAME, 1), b(FRAME);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), FRAME);
        // Without this and the clobber the compiler could drop a copy whose result is not read.
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyFrame);

// 33 lines of 14 rows, each about 560 pixels of mixed text in font_b.
std::string screen_text()
{
    const std::string line = "Sonar contact bearing 274, range 1.2 km: hostile scout {pro} #7 [LOCK] ~ 50% hull;";
    std::string t;
    for (int i = 0; i < 33; ++i) {
        // Rotates the line by i % 7 characters, so row 1 starts at "onar" and ends in "S"; all
        // rows keep the same length and characters.
        t += line.substr(size_t(i) % 7) + line.substr(0, size_t(i) % 7);
        t += '\n';
    }
    return t;
}

void BM_TextBlitScreen(benchmark::State& state)
{
    std::vector<uint8_t> frame(FRAME + 1280 * 16);
    const std::string text = screen_text();
    size_t chars = 0;
    // Spaces and newlines are left out of the glyph count.
    for (char c : text)
        chars += c > ' ';
    for (auto _ : state) {
        text_blit(frame.data(), text.c_str(), font_b.routines, font_b.advances, 14, 0xFFE0FFE0u, 8, 1280,
                  TEXT_NO_LIMIT);
        benchmark::ClobberMemory();
    }
    state.counters["glyphs"] = double(chars);
}
BENCHMARK(BM_TextBlitScreen);

void BM_FadeStep(benchmark::State& state)
{
    std::vector<uint8_t> old_pic(FRAME), new_pic(FRAME), out(FRAME);
    for (size_t i = 0; i < FRAME; ++i) {
        old_pic[i] = uint8_t(i * 7);
        new_pic[i] = uint8_t(i * 13 + 5);
    }
    int level = 0;
    for (auto _ : state) {
        // Stays within 0 to 256 (252 is followed by 4); 9 and 257 share no factor, so all 257
        // levels come up before one repeats.
        level = (level + 9) % 257;
        fade_tables_565(level);
        fade_blend_rows(out.data(), 1280, old_pic.data(), new_pic.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FadeStep);

void BM_FadeBlendOnly(benchmark::State& state)
{
    std::vector<uint8_t> old_pic(FRAME, 0x55), new_pic(FRAME, 0xAA), out(FRAME);
    // Built once outside the loop; the blend takes its level from these tables, not from an
    // argument.
    fade_tables_565(128);
    for (auto _ : state) {
        fade_blend_rows(out.data(), 1280, old_pic.data(), new_pic.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FadeBlendOnly);

} // namespace

int main(int argc, char** argv)
{
    // Names must match the registered ones exactly: a pair with a missing run, as under a filter,
    // prints nothing.
    return bench_main(argc, argv,
                      {{"BM_TextBlitScreen", "BM_MemcpyFrame"},
                       {"BM_FadeStep", "BM_MemcpyFrame"},
                       {"BM_FadeBlendOnly", "BM_MemcpyFrame"}});
}
