// A 640x480 16-bit surface inside a frame of guard pixels (columns to the right of every row,
// rows above and below), for fuzz targets whose drawers must never write outside the surface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

template <int32_t PAD_X, int32_t PAD_Y>
struct guarded_surface {
    static constexpr int32_t W = 640, H = 480;
    static constexpr int32_t PITCH_PX = W + PAD_X;
    static constexpr uint16_t GUARD = 0xA5A5;
    std::vector<uint16_t> pixels = std::vector<uint16_t>(size_t(PITCH_PX) * (H + 2 * PAD_Y), GUARD);

    // The surface's first pixel and row pitch in bytes.
    uint8_t* first() { return reinterpret_cast<uint8_t*>(&pixels[size_t(PAD_Y) * PITCH_PX]); }
    static constexpr uint32_t pitch() { return PITCH_PX * 2; }

    // Traps when a guard pixel was written.
    void check() const
    {
        for (int32_t y = 0; y < H + 2 * PAD_Y; ++y) {
            const bool guard_row = y < PAD_Y || y >= PAD_Y + H;
            for (int32_t x = guard_row ? 0 : W; x < PITCH_PX; ++x)
                if (pixels[size_t(y) * PITCH_PX + size_t(x)] != GUARD)
                    __builtin_trap();
        }
    }
};
