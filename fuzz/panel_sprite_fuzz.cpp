// Any bytes as a cockpit panel sprite (".lcb"): the load-time check, then, for a sprite it
// accepts, the three blits onto a 640x480 surface framed by guard pixels, and the split blit
// against a second sprite of the same layout. Nothing may be written outside the surface.
//
// Input: the split row count (one byte), then the sprite.
#include "cockpit/cockpit.h"
#include "cockpit/sprites.h"
#include "fuzz/guarded_surface.h"

#include <vector>

namespace {
guarded_surface<32, 16> surface;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const int32_t rows = int32_t(int8_t(data[0]));
    std::vector<uint8_t> sprite(data + 1, data + size);  // exact size: reads past it are caught
    cockpit_surface = surface.first();
    cockpit_pitch = surface.pitch();
    const uint32_t n = uint32_t(sprite.size());
    if (span_sprite_check(sprite.data(), n) == nullptr) {
        span_sprite_blit(sprite.data(), n);
        span_sprite_blit_skip_empty(sprite.data(), n);
        std::vector<uint8_t> back = sprite;
        if (span_sprite_same_layout(sprite.data(), n, back.data(), n))
            span_sprite_blit_split(sprite.data(), n, back.data(), n, rows);
    } else {
        // A refused sprite is never drawn by the game; the blits must still stay in bounds.
        span_sprite_blit(sprite.data(), n);
        span_sprite_blit_split(sprite.data(), n, sprite.data(), n, rows);
    }
    surface.check();
    return 0;
}
