// Sound files for test packs: the 35 effects of the sound table as short square waves in their
// own formats, and the three long sounds at their table sizes.
#pragma once
#include "shell/sound.h"
#include "shell/stream.h"
#include "tools/mkpack/packbuild.h"

#include <cstdint>
#include <string>
#include <vector>

// A 16-bit mono square wave of `frames` samples, +-amplitude, `period` samples long.
inline std::vector<uint8_t> square16(uint32_t frames, int16_t amplitude, uint32_t period)
{
    std::vector<uint8_t> b;
    b.reserve(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        int16_t v = (i % period) < period / 2 ? amplitude : int16_t(-amplitude);
        b.push_back(uint8_t(uint16_t(v) & 0xFF));
        b.push_back(uint8_t(uint16_t(v) >> 8));
    }
    return b;
}

// An 8-bit unsigned mono square wave around 128.
inline std::vector<uint8_t> square8(uint32_t frames, uint8_t amplitude, uint32_t period)
{
    std::vector<uint8_t> b(frames);
    for (uint32_t i = 0; i < frames; ++i)
        b[i] = uint8_t((i % period) < period / 2 ? 128 + amplitude : 128 - amplitude);
    return b;
}

// A 16-bit stereo square wave filling `bytes` bytes (left and right equal).
inline std::vector<uint8_t> square16_stereo(uint32_t bytes, int16_t amplitude, uint32_t period)
{
    std::vector<uint8_t> b(bytes);
    for (uint32_t i = 0; i + 4 <= bytes; i += 4) {
        uint32_t frame = i / 4;
        int16_t v = (frame % period) < period / 2 ? amplitude : int16_t(-amplitude);
        for (int c = 0; c < 2; ++c) {
            b[i + 2 * c] = uint8_t(uint16_t(v) & 0xFF);
            b[i + 2 * c + 1] = uint8_t(uint16_t(v) >> 8);
        }
    }
    return b;
}

// The 35 effect files, each `frames` samples long.
inline std::vector<pack_input_file> sound_pack_files(uint32_t frames = 2205)
{
    std::vector<pack_input_file> files;
    for (int id = 0; id < SOUND_COUNT; ++id) {
        const sound_entry& e = sound_table[id];
        files.push_back({e.file, e.bits == 16 ? square16(frames, 8000, 50) : square8(frames, 64, 50)});
    }
    return files;
}

// The three long sounds at their table sizes.
inline std::vector<pack_input_file> stream_pack_files()
{
    std::vector<pack_input_file> files;
    for (int n = 0; n < STREAM_COUNT; ++n)
        files.push_back({stream_table[n].file, square16_stereo(stream_table[n].size, 4000, 100)});
    return files;
}
