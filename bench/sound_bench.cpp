// Mixing 10 ms of 32 playing voices (11025 Hz mono 16-bit effects, each with its own volume, pan
// and frequency, into 22050 Hz stereo) against copying the bytes those voices hold for 10 ms.
#include "platform/audio.h"
#include "ratio_reporter.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int VOICES = 32;
constexpr uint32_t OUT_RATE = 22050;
// Integer division drops the half frame (22050 / 100 = 220), so the added one makes 221 and the
// block is never shorter than 10 ms.
constexpr uint32_t OUT_FRAMES = OUT_RATE / 100 + 1;           // 10 ms
constexpr uint32_t SOURCE_RATE = 11025;
// 11025 / 100 = 110, plus one is 111 samples, or 222 bytes at 16 bits.
constexpr uint32_t SOURCE_BYTES = (SOURCE_RATE / 100 + 1) * 2;  // 10 ms of one voice
constexpr uint32_t SOUND_FRAMES = 11025;

struct mixer_setup {
    mixer_setup()
    {
        plat_audio_set_manual(true);
        plat_audio_create();
        plat_audio_set_format(OUT_RATE);
        std::vector<int16_t> samples(SOUND_FRAMES);
        for (int v = 0; v < VOICES; ++v) {
            // The step runs from 0.05 to 0.36 radians per sample, so each voice has its own pitch;
            // the 12000 peak fits int16_t.
            for (uint32_t i = 0; i < SOUND_FRAMES; ++i)
                samples[i] = int16_t(12000.0 * std::sin(double(i) * (0.05 + 0.01 * v)));
            uint32_t h = 0;
            plat_audio_buffer_create({SOURCE_RATE, 1, 16}, SOUND_FRAMES * 2,
                                     PA_CTRL_VOLUME | PA_CTRL_PAN | PA_CTRL_FREQUENCY, &h);
            plat_audio_buffer_write(h, 0, samples.data(), SOUND_FRAMES * 2);
            plat_audio_buffer_set_volume(h, -100 * v);
            plat_audio_buffer_set_pan(h, (v % 9 - 4) * 500);
            // Rates run from 9000 to 13650 and none equals 11025, which would need v = 13.5.
            plat_audio_buffer_set_frequency(h, 9000 + 150 * uint32_t(v));
            plat_audio_buffer_play(h, true);
        }
    }
};

void BM_Mix32Voices(benchmark::State& state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count; a fresh set-up each time would add another 32 voices.
    static mixer_setup setup;
    std::vector<int16_t> out(OUT_FRAMES * 2);
    for (auto _ : state) {
        plat_audio_mix(out.data(), OUT_FRAMES);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts the nominal 32 * 222 = 7104 bytes per iteration, whatever each voice's frequency, so
    // the rate compares directly with the copy's.
    state.SetBytesProcessed(int64_t(state.iterations()) * VOICES * SOURCE_BYTES);
}
BENCHMARK(BM_Mix32Voices);

void BM_CopySameBytes(benchmark::State& state)
{
    // One allocation per voice, so the copy gathers from 32 separate blocks, not one contiguous
    // run.
    std::vector<std::vector<uint8_t>> sources(VOICES, std::vector<uint8_t>(SOURCE_BYTES, 7));
    std::vector<uint8_t> destination(size_t(VOICES) * SOURCE_BYTES);
    for (auto _ : state) {
        for (int v = 0; v < VOICES; ++v)
            std::memcpy(destination.data() + size_t(v) * SOURCE_BYTES, sources[size_t(v)].data(), SOURCE_BYTES);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * VOICES * SOURCE_BYTES);
}
BENCHMARK(BM_CopySameBytes);

} // namespace

// These strings repeat the registered benchmark names, so renaming either function means changing
// them here too.
int main(int argc, char** argv) { return bench_main(argc, argv, {{"BM_Mix32Voices", "BM_CopySameBytes"}}); }
