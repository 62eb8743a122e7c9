// From the simulation into both renderers: the demo pack's attract world with an exploding
// vehicle (debris, sparks, bubbles, its flare), a flash, a glow object and a vehicle's lamps,
// advanced with world_tick and drawn by the software and the board renderer. What each renderer
// reads of the simulation's records (colours, sizes, frames, glow kinds, cone sizes, angles) is
// checked against what the simulation stores, worked out here from the records and the demo
// pack's tables, not through the renderers' own code.
#include "tests/engine/glide/board_world.h"

#include "span/effect_records.h"
#include "sim/sim_internal.h"
#include "system/input_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The glow kind byte's intensity-map block (the software scene pass's table).
constexpr uint8_t BLOCK_OF_GLOW_KIND[10] = {0, 1, 2, 3, 4, 4, 6, 3, 4, 6};

uint32_t bits_of(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// View position of a world point for camera 0, by the rows of the camera's angles.
struct view_point {
    float x, y, z;
};
view_point view_of(float x, float y, float z)
{
    const float* c = camera_record_pose(0);
    const double sp = std::sin(c[3]), cp = std::cos(c[3]), sy = std::sin(c[4]), cy = std::cos(c[4]);
    const double sr = std::sin(c[5]), cr = std::cos(c[5]);
    const double d[3] = {x - c[0], y - c[1], z - c[2]};
    const double r0[3] = {sy * sp * sr + cr * cy, -cp * sr, cy * sp * sr - sy * cr};
    const double r1[3] = {sr * cy - sy * sp * cr, cp * cr, -cy * sp * cr - sy * sr};
    const double r2[3] = {sy * cp, sp, cy * cp};
    auto dot = [&](const double* r) { return r[0] * d[0] + r[1] * d[1] + r[2] * d[2]; };
    return {float(dot(r0)), float(dot(r1)), float(dot(r2))};
}

// The full view's projection as the frame entry sets it (centre (320, 160), scales 256, -256).
constexpr float KX = 256.0f, KY = -256.0f, CX = 320.0f, CY = 160.0f;
float screen_x(const view_point& v) { return v.x * KX / v.z + CX; }
float screen_y(const view_point& v) { return v.y * KY / v.z + CY; }
// In front of the camera, within the view range (12 cells: 3840 units by the renderers' fast
// distance) and `margin` pixels inside the view.
bool well_inside(const view_point& v, float margin)
{
    float a = std::fabs(v.x), b = std::fabs(v.y), c = std::fabs(v.z);
    if (a < b)
        std::swap(a, b);
    if (b < c)
        std::swap(b, c);
    if (a < b)
        std::swap(a, b);
    if (v.z < 20.0f || a + (b + c) / 4.0f > 12.0f * 320.0f - 20.0f)
        return false;
    const float x = screen_x(v), y = screen_y(v);
    return x > margin && x < 640.0f - margin && y > margin && y < 480.0f - margin;
}

bool near(float a, float b) { return std::fabs(a - b) <= 1e-3f * std::fabs(b) + 1e-3f; }

// One tick with an empty input frame when none is pending.
void tick()
{
    if (input_frame_ring.pending_ticks.load() == 0)
        input_ring_put(input_record{}, 0);
    ticks_due = 1;
    world_tick();
}

// The board's flat draws (the sparks): the constant colour set before each and its quad's centre.
struct flat_draw {
    uint32_t colour;
    float x, y;
};
std::vector<flat_draw> flat_draws;
uint32_t constant_now;
bool flat_combine;
void (*real_constant)(GrColor_t);
void (*real_combine)(GrColorCombineFnc_t);
void (*real_polygon)(int, const int[], const GrVertex[]);

void watch_flat_draws()
{
    flat_draws.clear();
    real_constant = glide_api.grConstantColorValue;
    real_combine = glide_api.guColorCombineFunction;
    real_polygon = glide_api.grDrawPolygon;
    glide_api.grConstantColorValue = [](GrColor_t c) {
        constant_now = c;
        real_constant(c);
    };
    glide_api.guColorCombineFunction = [](GrColorCombineFnc_t f) {
        flat_combine = f == GR_COLORCOMBINE_CCRGB;
        real_combine(f);
    };
    glide_api.grDrawPolygon = [](int n, const int idx[], const GrVertex v[]) {
        if (flat_combine && n == 4) {
            float x = 0, y = 0;
            for (int i = 0; i < 4; ++i)
                x += v[idx[i]].x / 4.0f, y += v[idx[i]].y / 4.0f;
            flat_draws.push_back({constant_now, x, y});
        }
        real_polygon(n, idx, v);
    };
}

class RendererSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(board_world::start());
        depth_grid_enabled = 0;  // no depth-grid points among the particles' point sprites
        ASSERT_EQ(pack_read("particle.32a", colour_file, sizeof colour_file), sizeof colour_file);
    }
    void TearDown() override
    {
        depth_grid_enabled = 1;
        board_world::finish();
    }

    // particle.32a entry i: {reserved, blue, green, red}.
    uint32_t entry_word(int32_t i) const
    {
        const uint8_t* e = colour_file + 4 * i;
        return uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    }
    uint16_t entry_565(int32_t i) const
    {
        const uint8_t* e = colour_file + 4 * i;
        return uint16_t((e[3] >> 3) << 11 | (e[2] >> 2) << 5 | (e[1] >> 3));
    }

    // The world: a vehicle with lamps switched on, another vehicle moved beside it, which
    // explodes; a flash and a glow object beside them; six ticks; camera 0 looking at the place.
    void build_world()
    {
        int32_t lit = -1;
        for (int32_t k = 0; k < object_count && lit < 0; ++k) {
            const game_object& o = objects[object_list[k]];
            if (o.class_code == 202 && o.parent >= 0)
                lit = o.parent;
        }
        ASSERT_GE(lit, 0) << "the attract world has no vehicle with lamps";
        for (int32_t k = 0; k < object_count && victim < 0; ++k) {
            const int32_t i = object_list[k];
            if (i != lit && (objects[i].kind & OK_VEHICLE_UPDATE) && objects[i].class_code <= 22)
                victim = i;
        }
        ASSERT_GE(victim, 0) << "the attract world has a single vehicle";
        // Lamps on: the vehicle's lamp toggle, which its update turns into its light switch.
        vehicle_state* v = vehicle_record_of(lit);
        ASSERT_NE(v, nullptr);
        v->toggles |= TG_LAMPS;
        // The explosion 2000 units from the lit vehicle (beyond its blast's reach, which would
        // throw the vehicle away); then the lit vehicle is moved beside it.
        game_object& w = objects[victim];
        at[0] = objects[lit].x + 2000.0f, at[1] = objects[lit].y, at[2] = objects[lit].z;
        w.x = at[0], w.y = at[1], w.z = at[2];
        object_destroy(victim, 0);
        objects[lit].x = at[0] + 260.0f, objects[lit].y = at[1] + 40.0f, objects[lit].z = at[2] - 120.0f;
        ASSERT_TRUE(particle_spawn(at[0] - 120.0f, at[1] + 50.0f, at[2] + 40.0f, 40, 40, 3.0f, 0, 0, 0, 2.0f, 2.0f, 0,
                                   207, 62));
        ASSERT_GE(object_spawn(at[0] + 140.0f, at[1] + 90.0f, at[2] + 60.0f, 30, 20, 0, 0, 0, 0, 0, 0, 0, 172, 0, 100, 0),
                  0);
        for (int t = 0; t < 6; ++t)
            tick();
        look();
    }
    void look()
    {
        camera_mode = 0;
        board_world::camera_set(at[0] + 60.0f, at[1] + 160.0f, at[2] - 900.0f, -0.12f, 0.0f);
    }

    template <typename F> void each_particle(uint8_t kind, F f) const
    {
        for (int32_t k = 0; k < particle_count; ++k) {
            const particle& q = particles[particle_list[k]];
            if (q.kind == kind)
                f(q);
        }
    }
    // The sparks' colour fields: the particle pass gives each spark it moves (list positions
    // from drift_particle_count on) particle.32a entry [life] in the form the renderer's texture
    // load keeps (`board`: the entry's 32 bits; software: its RGB565 value); the world's ambient
    // drifting particles before them keep the colour they were made with. Returns the bits.
    uint32_t spark_bits(const particle& q, bool board) const
    {
        const uint32_t bits = bits_of(q.colour);
        const int32_t position = int32_t(&q - particles);
        int32_t k = 0;
        while (k < particle_count && particle_list[k] != position)
            ++k;
        if (k >= drift_particle_count) {
            EXPECT_GE(q.life, 0);
            EXPECT_LT(q.life, 64);
            if (q.life >= 0 && q.life < 64) {
                EXPECT_EQ(bits, board ? entry_word(q.life) : uint32_t(entry_565(q.life))) << "spark of life " << q.life;
            }
        }
        return bits;
    }
    template <typename F> void each_object(uint8_t code, F f) const
    {
        for (int32_t k = 0; k < object_count; ++k) {
            const game_object& o = objects[object_list[k]];
            if ((o.flags & OF_LIVE) && o.class_code == code)
                f(o);
        }
    }

    uint8_t colour_file[256];
    int32_t victim = -1;
    float at[3] = {};
};

TEST_F(RendererSeam, SoftwareReadsWhatTheSimulationStores)
{
    ASSERT_NO_FATAL_FAILURE(build_world());
    board_world::soft_frame();
    const auto* layers = md::span::layer_records;

    // Sparks: one point each, its pixel the low half of the colour field: the RGB565 form of
    // particle.32a entry [life].
    int sparks = 0;
    each_particle(205, [&](const particle& q) {
        const uint32_t bits = spark_bits(q, false);
        const view_point v = view_of(q.x, q.y, q.z);
        if (!well_inside(v, 2.0f))
            return;
        sparks += q.life < 64;
        bool found = false;
        for (uint32_t n = 0; n < sprite_record_count && !found; ++n) {
            const md::span::sprite_record& s = md::span::sprite_records[n];
            found = std::fabs(float(s.centre_x.i) - screen_x(v)) <= 1.0f &&
                    std::fabs(float(s.centre_y.i) - screen_y(v)) <= 1.0f && s.colour == (bits & 0xFFFF) * 0x10001u;
        }
        EXPECT_TRUE(found) << "spark of life " << q.life << " at " << screen_x(v) << ", " << screen_y(v);
    });
    EXPECT_GE(sparks, 3) << "the explosion's sparks are in view";

    // The flash: an intensity map of its glow kind's block, smoke frame (63 - life) / 2, as wide
    // as its half sizes project.
    int flashes = 0;
    each_particle(207, [&](const particle& q) {
        const view_point v = view_of(q.x, q.y, q.z);
        if (!well_inside(v, 60.0f))
            return;
        ++flashes;
        const uint8_t kind = uint8_t(bits_of(q.colour));
        ASSERT_LT(kind, 10);
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(texture_slot_address[smoke_slot]) +
                               size_t((63 - q.life) / 2) * INTENSITY_MAP_BYTES;
        bool found = false;
        for (uint32_t n = 0; n < layer_key_count && !found; ++n) {
            const md::span::light_map_layer& m = layers[n].map;
            found = m.pixels == frame && m.kind == (0x8000 | BLOCK_OF_GLOW_KIND[kind]) &&
                    near(m.right - m.left, 2.0f * q.size_a * KX / v.z) &&
                    near(m.bottom - m.top, 2.0f * q.size_b * -KY / v.z) && near((m.left + m.right) / 2, screen_x(v));
        }
        EXPECT_TRUE(found) << "flash of life " << q.life << ", kind " << int(kind);
    });
    EXPECT_GE(flashes, 1);

    // The flare: frame (its serial) of the flare images, its glow kind from the roll's low byte,
    // half sizes from pitch and yaw; its framed explosion sprite shows the same frame.
    int flares = 0;
    each_object(204, [&](const game_object& o) {
        const view_point v = view_of(o.x, o.y, o.z);
        if (!well_inside(v, 0.0f))
            return;
        ++flares;
        const uint8_t kind = uint8_t(bits_of(o.roll));
        ASSERT_LT(kind, 10);
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(texture_slot_address[expflare_slot]) +
                               size_t(o.serial) * INTENSITY_MAP_BYTES;
        bool found = false;
        for (uint32_t n = 0; n < layer_key_count && !found; ++n) {
            const md::span::light_map_layer& m = layers[n].map;
            found = m.pixels == frame && m.kind == (0x8000 | BLOCK_OF_GLOW_KIND[kind]) &&
                    near(m.right - m.left, 2.0f * o.pitch * KX / v.z);
        }
        EXPECT_TRUE(found) << "flare frame " << o.serial;
        bool sprite = false;
        for (uint32_t n = 0; n < md::span::framed_sprite_total && !sprite; ++n)
            sprite = md::span::framed_sprites[n].frame == uint8_t(o.serial) &&
                     near(md::span::framed_sprites[n].half_width, o.pitch * KX / v.z);
        EXPECT_TRUE(sprite) << "framed sprite of frame " << o.serial;
    });
    EXPECT_GE(flares, 1);

    // The glow object: the glow image in block 4, half sizes from pitch and yaw.
    int glows = 0;
    each_object(172, [&](const game_object& o) {
        const view_point v = view_of(o.x, o.y, o.z);
        if (!well_inside(v, 40.0f))
            return;
        ++glows;
        bool found = false;
        for (uint32_t n = 0; n < layer_key_count && !found; ++n) {
            const md::span::light_map_layer& m = layers[n].map;
            found = m.pixels == reinterpret_cast<const uint8_t*>(texture_slot_address[flare_slot]) && m.kind == 0x8004 &&
                    near(m.right - m.left, 2.0f * o.pitch * KX / v.z) && near(m.bottom - m.top, 2.0f * o.yaw * -KY / v.z);
        }
        EXPECT_TRUE(found);
    });
    EXPECT_EQ(glows, 1);

    // Lamps: a cone each at the lamp's view position, its size the lamp's light radius
    // (truncated), its angles the lamp's.
    int lamps = 0;
    each_object(202, [&](const game_object& o) {
        const view_point v = view_of(o.x, o.y, o.z);
        if (!o.light_switch || !well_inside(v, 0.0f))
            return;
        ++lamps;
        bool found = false;
        for (uint32_t n = 0; n < layer_key_count && !found; ++n) {
            const md::span::lamp_cone_record& c = layers[n].cone;
            found = c.cone_size == uint16_t(o.light_radius) && c.pitch == o.pitch && c.yaw == o.yaw &&
                    c.roll == o.roll && near(c.x, v.x) && near(c.y, v.y) && near(c.z, v.z);
        }
        EXPECT_TRUE(found) << "lamp of radius " << o.light_radius;
    });
    EXPECT_GE(lamps, 1);

    // Debris: model instances whose angles are the chunk's size a, size b and colour field.
    int chunks = 0;
    each_particle(206, [&](const particle& q) {
        if (!well_inside(view_of(q.x, q.y, q.z), 0.0f))
            return;
        ++chunks;
        bool found = false;
        for (uint32_t n = 0; n < model_instance_count && !found; ++n) {
            const model_instance& m = model_instances[n];
            found = m.class_code == 206 && m.mesh == q.mesh && m.pitch == q.size_a && m.yaw == q.size_b &&
                    m.roll == q.colour && (m.flags & INSTANCE_PARTICLE);
        }
        EXPECT_TRUE(found);
    });
    EXPECT_GE(chunks, 1);
}

TEST_F(RendererSeam, BoardReadsWhatTheSimulationStores)
{
    ASSERT_NO_FATAL_FAILURE(build_world());
    ASSERT_NO_FATAL_FAILURE(board_world::board_mode_set(true));
    // The board's colour table is loaded now: a tick gives every spark an entry of that form.
    tick();
    look();
    watch_flat_draws();
    board_world::board_frame();
    board_world::bind_library();

    auto sprite_of = [](uint8_t type, auto match) {
        for (uint32_t n = 0; n < layer_key_count; ++n)
            if (glide_sprites[n].type == type && match(glide_sprites[n]))
                return true;
        return false;
    };

    // Sparks: a flat quad each in the constant colour of the colour field's 32 bits: particle.32a
    // entry [life] as stored, red in the top byte.
    int sparks = 0;
    each_particle(205, [&](const particle& q) {
        const uint32_t bits = spark_bits(q, true);
        const view_point v = view_of(q.x, q.y, q.z);
        if (!well_inside(v, 4.0f))
            return;
        sparks += q.life < 64;
        bool found = false;
        for (const flat_draw& d : flat_draws)
            found = found || (std::fabs(d.x - screen_x(v)) <= 1.0f && std::fabs(d.y - screen_y(v)) <= 1.0f &&
                              d.colour == bits);
        EXPECT_TRUE(found) << "spark of life " << q.life << " wants 0x" << std::hex << bits;
    });
    EXPECT_GE(sparks, 3);

    // The flash: a smoke sprite of frame (63 - life) / 2 in the colour of its glow kind byte.
    int flashes = 0;
    each_particle(207, [&](const particle& q) {
        const view_point v = view_of(q.x, q.y, q.z);
        if (!well_inside(v, 60.0f))
            return;
        ++flashes;
        EXPECT_TRUE(sprite_of(207, [&](const md::glide::glide_sprite_record& r) {
            return r.frame == uint8_t((63 - q.life) >> 1) && r.colour_index == uint8_t(bits_of(q.colour)) &&
                   near(r.c, q.size_a * KX / v.z) && near(r.d, q.size_b * -KY / v.z) && near(r.a, screen_x(v));
        })) << "flash of life " << q.life;
    });
    EXPECT_GE(flashes, 1);

    // The flare: frame = its serial's low byte, colour = its roll's low byte; its light.
    int flares = 0;
    each_object(204, [&](const game_object& o) {
        const view_point v = view_of(o.x, o.y, o.z);
        if (!well_inside(v, 0.0f))
            return;
        ++flares;
        EXPECT_TRUE(sprite_of(204, [&](const md::glide::glide_sprite_record& r) {
            return r.frame == uint8_t(o.serial) && r.colour_index == uint8_t(bits_of(o.roll)) &&
                   near(r.c, o.pitch * KX / v.z) && near(r.d, o.yaw * -KY / v.z);
        })) << "flare frame " << o.serial;
        if (o.light_switch) {
            bool light = false;
            for (uint32_t n = 0; n < light_source_count && !light; ++n)
                light = light_sources[n].radius == o.light_radius &&
                        near(light_sources[n].light_scale, 255.0f / (4.0f * o.light_radius)) &&
                        light_sources[n].light_colour_index == o.light_colour;
            EXPECT_TRUE(light) << "the flare's light of radius " << o.light_radius;
        }
    });
    EXPECT_GE(flares, 1);

    // The glow object: a plain glow of colour index 4, half sizes from pitch and yaw.
    int glows = 0;
    each_object(172, [&](const game_object& o) {
        const view_point v = view_of(o.x, o.y, o.z);
        if (!well_inside(v, 40.0f))
            return;
        ++glows;
        EXPECT_TRUE(sprite_of(172, [&](const md::glide::glide_sprite_record& r) {
            return r.colour_index == 4 && near(r.c, o.pitch * KX / v.z) && near(r.d, o.yaw * -KY / v.z);
        }));
    });
    EXPECT_EQ(glows, 1);

    // Lamps: a cone each of the lamp's light radius and colour, at its place and angles.
    int lamps = 0;
    each_object(202, [&](const game_object& o) {
        if (!o.light_switch || !well_inside(view_of(o.x, o.y, o.z), 0.0f))
            return;
        ++lamps;
        bool found = false;
        for (uint32_t n = 0; n < lamp_cone_glide_count && !found; ++n) {
            const md::glide::lamp_cone_glide& c = lamp_cones_glide[n];
            found = c.size == o.light_radius && c.colour_index == o.light_colour && c.x == o.x && c.y == o.y &&
                    c.z == o.z && c.pitch == o.pitch && c.yaw == o.yaw && c.roll == o.roll && c.length == 1280.0f;
        }
        EXPECT_TRUE(found) << "lamp of radius " << o.light_radius;
    });
    EXPECT_GE(lamps, 1);

    // Debris: model instances whose angles are the chunk's size a, size b and colour field.
    int chunks = 0;
    each_particle(206, [&](const particle& q) {
        if (!well_inside(view_of(q.x, q.y, q.z), 0.0f))
            return;
        ++chunks;
        bool found = false;
        for (uint32_t n = 0; n < model_instance_count && !found; ++n) {
            const model_instance& m = model_instances[n];
            found = m.class_code == 206 && m.mesh == q.mesh && m.pitch == q.size_a && m.yaw == q.size_b &&
                    m.roll == q.colour && (m.flags & 1);
        }
        EXPECT_TRUE(found);
    });
    EXPECT_GE(chunks, 1);
}

} // namespace
