// Fuzz target: one software frame of a world built from the input. Layout: 24 bytes camera pose
// (six floats, any bits), 1 byte of switches (pixel mode, coverage set, cockpit kind), 2 bytes
// mesh length n, n bytes of render mesh (used only when it passes the load check), 1 byte effect
// count e, e effect records of 16 bytes (glow, flare and lamp objects, bubble, spark, flash and plain
// particles around the camera), 2 bytes mask length m, m bytes of run mask file (every effect
// mask slot's; with m = 0 a valid full mask), then the terrain cells around the camera (8 bytes
// each, repeated over a 64x64 block), which also serve as the coverage file of the frame.
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "span/effect_records.h"

#include <cstring>
#include <vector>

namespace {

std::vector<uint16_t> frame(640 * 480);
view_target target;  // into `frame`
uint16_t texels[128 * 128];

// Effect images (intensity and colour maps, explosion frames) in slots of their own.
constexpr int FLARE = 400, BUBBLE = 402, EXPFLARE = 404, EXPFLARE_MASK = 405, SMOKE = 406, SMOKE_MASK = 407,
              EXPLOSION = 408, EXPLOSION_MASK = 409;
constexpr uint32_t FRAMES = 32;
std::vector<uint8_t> effect_pixels(FRAMES * 8192);
std::vector<uint8_t> full_mask, full_frames;  // every row one run over the map

void slot_set(int slot, const uint8_t* bytes, size_t n)
{
    texture_slot_address[slot] = reinterpret_cast<uintptr_t>(bytes);
    texture_slot_size[slot] = SIZE_64;
    texture_slot_bytes[slot] = uint32_t(n);
    texture_slots_changed();
}

void effect_masks_set(const uint8_t* single, size_t single_bytes, const uint8_t* frames, size_t frames_bytes)
{
    slot_set(FLARE + 1, single, single_bytes);
    slot_set(BUBBLE + 1, single, single_bytes);
    slot_set(EXPFLARE_MASK, frames, frames_bytes);
    slot_set(SMOKE_MASK, frames, frames_bytes);
    slot_set(EXPLOSION_MASK, frames, frames_bytes);
}

int16_t i16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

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
    for (size_t i = 0; i < effect_pixels.size(); ++i)
        effect_pixels[i] = uint8_t(i * 2654435761u >> 13);
    for (int r = 0; r < md::span::RUN_MASK_ROWS; ++r) {
        const size_t at = 2 * md::span::RUN_MASK_ROWS + 4 * size_t(r);
        full_mask.push_back(uint8_t(at)), full_mask.push_back(uint8_t(at >> 8));
    }
    for (int r = 0; r < md::span::RUN_MASK_ROWS; ++r)
        full_mask.insert(full_mask.end(), {1, 0, 64, 0});
    for (uint32_t f = 0; f < FRAMES; ++f)
        full_frames.insert(full_frames.end(), {uint8_t(2 * FRAMES), 0});
    full_frames.insert(full_frames.end(), full_mask.begin(), full_mask.end());
    slot_set(FLARE, effect_pixels.data(), 4096);
    slot_set(BUBBLE, effect_pixels.data(), 8192);
    slot_set(EXPFLARE, effect_pixels.data(), FRAMES * 4096);
    slot_set(SMOKE, effect_pixels.data(), FRAMES * 4096);
    slot_set(EXPLOSION, effect_pixels.data(), FRAMES * 8192);
    flare_slot = FLARE, bubble_slot = BUBBLE, expflare_slot = EXPFLARE, expflare_mask_slot = EXPFLARE_MASK;
    smoke_slot = SMOKE, smoke_mask_slot = SMOKE_MASK, explosion_slot = EXPLOSION, explosion_mask_slot = EXPLOSION_MASK;
    // The game's default range: a run's time is nearly all terrain cells, and range 15 draws 2.25
    // times as many through the same code.
    view_range_set(10);
    render_init_count = 1;
    target.pixels = reinterpret_cast<uint8_t*>(frame.data());
    // A quarter of the screen (the row pitch stays the screen's): every triangle has half the rows
    // and a quarter of the pixels, through the same code.
    target.width = 320.0f;
    target.height = 240.0f;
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
    size_t effects = 0;
    if (size > 0) {
        effects = data[0];
        data += 1, size -= 1;
    }
    if (effects * 16 > size)
        effects = size / 16;
    const uint8_t* effect = data;
    data += effects * 16, size -= effects * 16;
    size_t m = 0;
    if (size >= 2) {
        m = size_t(data[0]) | size_t(data[1]) << 8;
        data += 2, size -= 2;
    }
    if (m > size)
        m = size;
    // The mask file is copied so that a read past its end is seen.
    const std::vector<uint8_t> masks(data, data + m);
    data += m, size -= m;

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
    // Effects: byte 0 bit 7 an object (bit 5: a lamp aimed by its half sizes / 1024 as pitch and
    // yaw, else bit 0: flare, else glow; bit 6: its light on), else a
    // particle of kind 201, 205, 207 or 208 (bits 0-1); then the place relative to the camera and
    // two half sizes (int16 each), a life or frame (int8), 32 bits of colour or glow kind.
    particle_count = 0;
    for (size_t k = 0; k < effects; ++k) {
        const uint8_t* e = effect + 16 * k;
        const float x = pose[0] + float(i16(e + 1)), y = pose[1] + float(i16(e + 3)), z = pose[2] + float(i16(e + 5));
        const float a = float(i16(e + 7)), b = float(i16(e + 9));
        const int32_t life = int8_t(e[11]);
        float colour;
        std::memcpy(&colour, e + 12, 4);
        if (e[0] & 0x80) {
            if (object_count >= OBJECT_CAPACITY)
                continue;
            const int32_t index = OBJECT_CAPACITY - 1 - int32_t(k);
            game_object& o = objects[index];
            std::memset(&o, 0, sizeof o);
            o.x = x, o.y = y, o.z = z;
            o.radius = 50.0f;
            o.pitch = a, o.yaw = b, o.roll = colour;
            o.serial = life;
            o.class_code = e[0] & 1 ? 204 : 172;
            if (e[0] & 0x20) {
                o.class_code = 202;
                o.pitch = a / 1024.0f, o.yaw = b / 1024.0f;
                o.radius = 1280.0f;
            }
            o.parent = -1;
            o.light_switch = e[0] >> 6 & 1;
            o.light_radius = float(e[12]) * 4.0f;
            object_list[object_count++] = index;
        } else {
            static constexpr uint8_t kinds[4] = {201, 205, 207, 208};
            particle& q = particles[particle_count];
            std::memset(&q, 0, sizeof q);
            q.x = x, q.y = y, q.z = z;
            q.size_a = a, q.size_b = b;
            q.life = life;
            // A spark's colour is its pixel as a number.
            q.colour = kinds[e[0] & 3] == 205 ? float(uint16_t(e[12] | e[13] << 8)) : colour;
            q.kind = kinds[e[0] & 3];
            particle_list[particle_count] = particle_count;
            ++particle_count;
        }
    }
    if (m > 0)
        effect_masks_set(masks.data(), masks.size(), masks.data(), masks.size());
    else
        effect_masks_set(full_mask.data(), full_mask.size(), full_frames.data(), full_frames.size());
    view_render_frame(target);
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
        cockpit_coverage[i] = nullptr;
        cockpit_coverage_bytes[i] = 0;
    }
    return 0;
}
