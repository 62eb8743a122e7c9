// Any bytes as a span-coded sprite: check it, convert it both ways and draw it at any position
// on a 640x480 surface; the pack reader's walk too.
#include "shell/images.h"
#include "pack/pack.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > (1u << 20))
        return 0;
    int16_t x, y;
    std::memcpy(&x, data, 2);
    std::memcpy(&y, data + 2, 2);
    // The sprite in a block of its exact size, so that any read past it is caught.
    const uint32_t n = uint32_t(size - 4);
    std::vector<uint8_t> sprite(data + 4, data + size);
    sprite_info info;
    bool ok = sprite_check(sprite.data(), n, &info);
    if (sprite_565_to_555(sprite.data(), n) != ok || sprite_555_to_565(sprite.data(), n) != ok)
        __builtin_trap();
    static std::vector<uint16_t> screen(640 * 480);
    if (sprite_draw(reinterpret_cast<uint8_t*>(screen.data()), 1280, 640, 480, x, y, sprite.data(), n) != ok)
        __builtin_trap();
    // A narrow surface with a wider pitch.
    static std::vector<uint16_t> strip(64 * 16);
    sprite_draw(reinterpret_cast<uint8_t*>(strip.data()), 128, 48, 16, x % 64, y % 16, sprite.data(), n);
    sprite_walk_convert(sprite.data(), n, true);
    return 0;
}
