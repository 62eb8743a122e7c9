// Seeds of the software frame fuzz target: a camera over demo terrain with a box model ahead, in
// each pixel mode, and a pose that is not a number.
#include "tools/mkfixture/world.h"

#include <cmath>
#include <string>

namespace {

void seeds_soft_frame(const std::string& dir)
{
    const fixture_bytes box = world::make_box_mesh(80, 40, 120, 2);
    const fixture_bytes terrain = world::make_terrain(1);
    const float poses[3][6] = {{0.0f, 1900.0f, -2000.0f, 5.9f, 0.6f, 0.0f},
                               {0.0f, 1600.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                               {NAN, 1600.0f, 0.0f, NAN, 1e30f, 0.0f}};
    int k = 0;
    for (const auto& pose : poses)
        for (uint8_t sw : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x03), uint8_t(0x4C | 0x40)}) {
            fixture_bytes b;
            for (float v : pose)
                fixture_put_f32(b, v);
            b.push_back(sw);
            b.push_back(uint8_t(box.size()));
            b.push_back(uint8_t(box.size() >> 8));
            b.insert(b.end(), box.begin(), box.end());
            const size_t cell = (size_t(128) * 256 + 128) * 8;
            b.insert(b.end(), terrain.begin() + long(cell), terrain.begin() + long(cell) + 8 * 64);
            fixture_write_file(dir + "/frame-" + std::to_string(k++) + ".bin", b);
        }
}
MKFIXTURE_SEEDS("soft_frame", seeds_soft_frame);

} // namespace
