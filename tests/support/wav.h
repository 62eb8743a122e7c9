// A plain WAV file for tests: 16-bit stereo PCM, every sample the same value.
#pragma once
#include <cstdint>
#include <vector>

// Each frame takes 4 bytes, two channels of 2 bytes, written low byte first. Ten frames give 40
// data bytes after a 44-byte header.
inline std::vector<uint8_t> test_wav(uint32_t rate, uint32_t frames, int16_t value)
{
    std::vector<uint8_t> b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // Counts what follows this field: 36 header bytes plus the data, so 76 for ten frames.
    put32(36 + frames * 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(1);
    put16(2);
    put32(rate);
    put32(rate * 4);
    put16(4);
    put16(16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(frames * 4);
    for (uint32_t i = 0; i < frames * 2; ++i)
        put16(uint16_t(value));
    return b;
}
