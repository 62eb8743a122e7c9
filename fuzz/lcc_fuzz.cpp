// Any bytes as an ".lcc" sprite for the front end's drawers: drawn at its own position from a
// chosen pixel, hit-tested, drawn at half size, and drawn as the cursor with its save-under,
// which restoring must undo exactly. Nothing may be written outside the 640x480 surface.
//
// Input: x, y of the drawing pixel, x, y of the hit test, x, y of the cursor box (int16 each),
// the box's width and height (one byte each), then the sprite.
#include "frontend/draw.h"
#include "fuzz/guarded_surface.h"
#include "shell/images.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using surface_t = guarded_surface<32, 16>;
constexpr int32_t W = surface_t::W, H = surface_t::H, PAD_Y = 16;
constexpr int32_t PITCH_PX = surface_t::PITCH_PX;
surface_t surface;
std::vector<uint16_t>& screen = surface.pixels;

void check_guards() { surface.check(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 14 || size > (1u << 20))
        return 0;
    int16_t v[6];
    std::memcpy(v, data, sizeof v);
    const int32_t box_w = data[12], box_h = data[13];
    std::vector<uint8_t> bytes(data + 14, data + size);  // exact size: reads past it are caught
    const fe_sprite sprite{bytes.data(), uint32_t(bytes.size())};

    fe_target.pixels = reinterpret_cast<uint8_t*>(&screen[size_t(PAD_Y) * PITCH_PX]);
    fe_target.pitch = PITCH_PX * 2;
    fe_target.width = W;
    fe_target.height = H;
    // The drawing pixel: on the surface or in a band of rows above and below it.
    const int32_t dx = int32_t(uint16_t(v[0]) % W), dy = int32_t(uint16_t(v[1]) % (H + 2 * PAD_Y)) - PAD_Y;
    uint8_t* dst = fe_target.pixels + int64_t(dy) * fe_target.pitch + int64_t(dx) * 2;

    lcc_sprite_draw(sprite, dst);
    const bool hit = lcc_sprite_hit(sprite, v[2], v[3]);
    sprite_info info;
    if (hit && !(sprite_check(sprite.data, sprite.size, &info) && !info.absolute))
        __builtin_trap();
    sprite_draw_half(sprite, dst);
    check_guards();

    // Save, draw and restore: the rows around the box as they were (the rows of the surface the
    // box can reach, with a margin).
    const int32_t row0 = std::clamp<int32_t>(v[5] - 8, 0, H), row1 = std::clamp<int32_t>(v[5] + box_h + 8, 0, H);
    const size_t band_at = size_t(row0 + PAD_Y) * PITCH_PX, band_size = size_t(row1 - row0) * PITCH_PX;
    static std::vector<uint16_t> before;
    before.assign(screen.begin() + band_at, screen.begin() + band_at + band_size);
    std::vector<uint16_t> save(size_t(box_w) * size_t(box_h) + 1);
    cursor_box box{save.data(), &sprite, v[4], v[5], box_w, box_h};
    cursor_draw(box, fe_target.pixels, true, true);
    check_guards();
    cursor_restore(box, fe_target.pixels);
    if (!std::equal(before.begin(), before.end(), screen.begin() + band_at))
        __builtin_trap();
    // Without a save buffer: drawing only, nothing restored.
    cursor_box bare{nullptr, &sprite, v[5], v[4], box_h, box_w};
    cursor_draw(bare, fe_target.pixels, true, true);
    cursor_restore(bare, fe_target.pixels);
    check_guards();

    fe_target = fe_surface{};
    return 0;
}
