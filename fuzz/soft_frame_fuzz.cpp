// Fuzz target: one software frame of a world built from the input. Layout: 24 bytes camera pose
// (six floats, any bits), 1 byte of switches (pixel mode, coverage set, cockpit kind), 2 bytes
// mesh length n, n bytes of render mesh (used only when it passes the load check), then the
// terrain cells around the camera (8 bytes each, repeated over a 64x64 block), which also serve
// as the coverage file of the frame.
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cstring>
#include <vector>

namespace {

std::vector<uint16_t> frame(640 * 480);
view_target target;  // into `frame`
uint16_t texels[128 * 128];

void once()
{
    static bool done;
    if (done)
        return;
    done = true;
    for (size_t i = 0; i < sizeof texels / 2; ++i)
        texels[i] = uint16_t(i * 2654435761u >> 7);
    for (int slot = 0; slot < TEXTURE_SLOT_COUNT; slot += 2) {
        texture_slot_address[slot] = reinterpret_cast<uintptr_t>(texels);
        texture_slot_size[slot] = slot % 4 ? SIZE_128 : SIZE_64;
        texture_slot_bytes[slot] = sizeof texels;
    }
    for (int k = 0; k < LIGHT_LEVELS; ++k)
        for (int c = 0; c < 32; ++c) {
            light_tables[0][0][k][c] = uint16_t(c);
            light_tables[0][1][k][c] = uint16_t(c << 6);
            light_tables[0][2][k][c] = uint16_t(c << 11);
        }
    for (int i = 0; i < 64; ++i)
        terrain_tile_uv[i] = float(i % 64);
    view_range_set(15);
    render_init_count = 1;
    target.pixels = reinterpret_cast<uint8_t*>(frame.data());
    sw_hooks.error_add = [](int) {};
    sw_hooks.quit = [] {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    once();
    if (size < 27)
        return 0;
    float pose[6];
    std::memcpy(pose, data, sizeof pose);
    const uint8_t sw = data[24];
    size_t n = size_t(data[25]) | size_t(data[26]) << 8;
    data += 27, size -= 27;
    if (n > size)
        n = size;
    const std::vector<uint8_t> mesh(data, data + n);
    data += n, size -= n;

    pools_clear();
    game_flags = sw & 0x80 ? GAME_FLAG_MULTIPLAYER_RULES : 0;
    camera_mode = 0;
    std::memcpy(camera_record_pose(0), pose, sizeof pose);
    camera_table[0].terrain_kind = uint8_t(sw >> 4 & 7);
    target.low_res = sw & 1;
    target.light_mode = sw >> 1 & 1;
    target.menu_visible = (sw >> 2 & 1) != 0;
    cockpit_kind = sw >> 3 & 3;

    if (size > 0) {
        const int c0 = terrain_column_of(pose[0]) - 32, r0 = terrain_row_of(pose[2]) - 32;
        size_t at = 0;
        for (int r = 0; r < 64; ++r)
            for (int c = 0; c < 64; ++c) {
                uint8_t* cell = terrain_cell(c0 + c, r0 + r);
                for (uint32_t b = 0; b < TERRAIN_CELL_BYTES; ++b, at = (at + 1) % size)
                    cell[b] = data[at];
            }
        for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
            cockpit_coverage[i] = const_cast<uint8_t*>(data);
            cockpit_coverage_bytes[i] = uint32_t(size);
        }
    }
    if (!mesh.empty() && render_mesh_check(mesh.data(), mesh.size()) == 0) {
        game_object& o = objects[0];
        std::memset(&o, 0, sizeof o);
        o.x = pose[0], o.y = pose[1], o.z = pose[2] + 300.0f;
        o.render_mesh = mesh.data();
        o.radius = 400.0f;
        o.class_code = uint8_t(sw * 7);
        o.flags = OF_LIVE;
        o.light_switch = sw & 3;
        o.light_radius = 200.0f;
        object_list[0] = 0;
        object_count = 1;
    }
    view_render_frame(target);
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
        cockpit_coverage[i] = nullptr;
        cockpit_coverage_bytes[i] = 0;
    }
    return 0;
}
