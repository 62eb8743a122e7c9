// Seeds of the software frame fuzz target: a camera over demo terrain with a box model ahead and
// effects around it (glows, a flare, bubbles near and far, sparks, flashes), in each pixel mode,
// and a pose that is not a number; the last seeds give the effects a mask file of their own.
#include "tools/mkfixture/world.h"

#include <cmath>
#include <string>

namespace {

// One effect record: what (bit 7 object: bit 0 flare, bit 6 light on; else particle kind
// 201/205/207/208 by bits 0-1), place relative to the camera, half sizes, life or frame, colour.
void put_effect(fixture_bytes& b, uint8_t what, int16_t x, int16_t y, int16_t z, int16_t a, int16_t s, int8_t life,
                uint32_t colour)
{
    b.push_back(what);
    for (int16_t v : {x, y, z, a, s})
        fixture_put_u16(b, uint16_t(v));
    b.push_back(uint8_t(life));
    fixture_put_u32(b, colour);
}

void put_effects(fixture_bytes& b)
{
    b.push_back(9);
    put_effect(b, 0x80, -200, 0, 400, 40, 40, 0, 0);        // glow
    put_effect(b, 0xC0, 150, 40, 500, 30, 20, 0, 200);     // glow with its light on
    put_effect(b, 0x81, 0, -30, 350, 60, 60, 1, 6);        // explosion flare, frame 1, glow kind 6
    put_effect(b, 0x00, 20, -10, 150, 12, 12, 0, 0);       // near bubble
    put_effect(b, 0x00, -60, 30, 600, 10, 10, 0, 0);       // far bubble
    put_effect(b, 0x01, 80, 60, 400, 0, 0, 0, 0xFFE0);     // spark
    put_effect(b, 0x02, 100, 0, 300, 40, 40, 50, 3);       // flash, frame 6
    put_effect(b, 0x02, -640, 0, 300, 400, 40, 63, 2);     // flash over the left edge
    put_effect(b, 0x03, 0, 0, 300, 0, 0, 0, 0);            // plain particle
}

void seeds_soft_frame(const std::string& dir)
{
    const fixture_bytes box = world::make_box_mesh(80, 40, 120, 2);
    const fixture_bytes terrain = world::make_terrain(1);
    const float poses[3][6] = {{0.0f, 1900.0f, -2000.0f, 5.9f, 0.6f, 0.0f},
                               {0.0f, 1600.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                               {NAN, 1600.0f, 0.0f, NAN, 1e30f, 0.0f}};
    // A mask file whose rows are runs of the first half, and one cut short.
    fixture_bytes mask;
    for (int r = 0; r < 64; ++r)
        fixture_put_u16(mask, uint16_t(128 + 4 * r));
    for (int r = 0; r < 64; ++r)
        mask.insert(mask.end(), {1, 0, 32, 0});
    const fixture_bytes masks[3] = {{}, mask, fixture_bytes(mask.begin(), mask.begin() + 140)};
    int k = 0;
    for (int m = 0; m < 3; ++m)
        for (const auto& pose : poses)
            for (uint8_t sw : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x03), uint8_t(0x4C | 0x40)}) {
                if (m > 0 && sw != 0)
                    continue;
                fixture_bytes b;
                for (float v : pose)
                    fixture_put_f32(b, v);
                b.push_back(sw);
                b.push_back(uint8_t(box.size()));
                b.push_back(uint8_t(box.size() >> 8));
                b.insert(b.end(), box.begin(), box.end());
                put_effects(b);
                fixture_put_u16(b, uint16_t(masks[m].size()));
                b.insert(b.end(), masks[m].begin(), masks[m].end());
                const size_t cell = (size_t(128) * 256 + 128) * 8;
                b.insert(b.end(), terrain.begin() + long(cell), terrain.begin() + long(cell) + 8 * 64);
                fixture_write_file(dir + "/frame-" + std::to_string(k++) + ".bin", b);
            }
}
MKFIXTURE_SEEDS("soft_frame", seeds_soft_frame);

} // namespace
