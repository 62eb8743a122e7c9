// Scene pass effect records (light-map layers and keys, lamp cones, sprites, framed sprites and
// particle instances) and the light maps' insertion into the span buffer, for objects and
// particles placed by hand in front of an unrotated camera at the origin.
#include "engine/soft/soft.h"

#include "model_mesh.h"
#include "scene_world.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

using namespace md::span;

namespace {

using namespace scene_world;
// The flare and bubble images keep their masks in the next slot, 401 and 403, so those two numbers
// must stay free. The expflare and smoke images have mask slots set through variables of their
// own.
constexpr int FLARE = 400, BUBBLE = 402, EXPFLARE = 404, EXPFLARE_MASK = 405, SMOKE = 406, SMOKE_MASK = 407;
using Runs = std::vector<std::pair<uint8_t, uint8_t>>; // [start, end) texel columns

// A run mask: row offsets, then each row's run list {n, then (end, start) pairs}.
std::vector<uint8_t> mask_of(const std::function<Runs(int)>& runs_of_row)
{
    // Space for the 16-bit row offsets comes first, so a row's offset is simply the size of the
    // vector when its list begins. Offsets are stored low byte first and count from the start of
    // the mask, so a mask stays valid when it is copied whole into a multi-frame file.
    std::vector<uint8_t> m(2 * RUN_MASK_ROWS);
    for (int r = 0; r < RUN_MASK_ROWS; ++r) {
        const uint32_t at = uint32_t(m.size());
        m[2 * r] = uint8_t(at), m[2 * r + 1] = uint8_t(at >> 8);
        const Runs runs = runs_of_row(r);
        m.push_back(uint8_t(runs.size()));
        m.push_back(0);
        // Runs are written as given, with no check of order or range. The refusal tests need this
        // to build overlapping runs or a run that ends at column 65.
        for (auto [s, e] : runs) {
            m.push_back(e);
            m.push_back(s);
        }
    }
    return m;
}

// One run per row takes 4 bytes, so the mask is 128 + 64 * 4 = 384 bytes and the list of row 63
// starts at byte 380.
std::vector<uint8_t> full_mask() { return mask_of([](int) { return Runs{{0, 64}}; }); }

// A multi-frame mask file: frame offsets (0xFFFF where `frames` has no mask), then the masks.
std::vector<uint8_t> frames_file(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> f(2 * frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        // An empty vector means a frame without a mask: it gets 0xFFFF and adds no bytes. With
        // four frames of which frame 1 is empty, the 384-byte masks start at 8, 392 and 776.
        const uint32_t at = frames[k].empty() ? 0xFFFF : uint32_t(f.size());
        f[2 * k] = uint8_t(at), f[2 * k + 1] = uint8_t(at >> 8);
        f.insert(f.end(), frames[k].begin(), frames[k].end());
    }
    return f;
}

// Backing memory for the texture slots. One frame is 4096 bytes, so expflare has 4 frames and
// smoke 32. Frame 1 of both has pixels but no mask, which the tests use to tell a missing mask
// from a missing image.
struct Images {
    std::vector<uint8_t> flare = std::vector<uint8_t>(4096, 1), flare_mask = full_mask();
    std::vector<uint8_t> bubble = std::vector<uint8_t>(8192, 2), bubble_mask = full_mask();
    std::vector<uint8_t> expflare = std::vector<uint8_t>(4 * 4096, 3);
    std::vector<uint8_t> expflare_masks = frames_file({full_mask(), {}, full_mask(), full_mask()});
    std::vector<uint8_t> smoke = std::vector<uint8_t>(32 * 4096, 4);
    std::vector<uint8_t> smoke_masks;
    Images()
    {
        std::vector<std::vector<uint8_t>> frames(32, full_mask());
        frames[1].clear();
        smoke_masks = frames_file(frames);
    }
};

// Stores only the address and size of `bytes`, so the vector must outlive the slot's use and must
// not be resized without another call. The change notice at the end makes the renderer check the
// masks afresh.
void slot_set(int slot, std::vector<uint8_t>& bytes)
{
    texture_slot_address[slot] = reinterpret_cast<uintptr_t>(bytes.data());
    texture_slot_bytes[slot] = uint32_t(bytes.size());
    texture_slots_changed();
}


// Takes the next entry of particle_list and zeroes the particle it names, so a test sets just the
// fields its kind needs. The count grows with each call and the capacity is not checked here.
particle& add_particle(float x, float y, float z, uint8_t kind)
{
    particle& q = particles[particle_list[particle_count++]];
    std::memset(&q, 0, sizeof q);
    q.x = x, q.y = y, q.z = z;
    q.kind = kind;
    return q;
}

// Some float fields of objects and particles carry integer bits. Copying the bits keeps them
// exact, where a conversion would turn 6 into 6.0f with a different pattern.
float float_of_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// What a layer's rectangle must be, from the projection with scale 256 around (320, 240).
struct Rect {
    float left, top, right, bottom;
};
// The half sizes scale with depth like the position does, and the fabs undoes the negative
// vertical scale. For (64, 0, 512) with half sizes 32 and 16, the centre is (352, 240), the halves
// are 16 and 8, and the rectangle is 336-368 x 232-248.
Rect rect_of(float x, float y, float z, float a, float b)
{
    const float sx = x * 256.0f / z + 320.0f, sy = y * -256.0f / z + 240.0f;
    const float hx = a * 256.0f / z, hy = std::fabs(b * -256.0f) / z;
    return {sx - hx, sy - hy, sx + hx, sy + hy};
}

class SceneEffects : public ::testing::Test {
protected:
    // Owned by the fixture because the slots and the layer records point into it. Tests can
    // compare those pointers with these vectors to see which image and frame was chosen.
    Images img;

    void SetUp() override
    {
        reset(3000.0f);
        camera_set(1, 0.0f, 0.0f, 0.0f, 0.0f);
        view_left = 0, view_top = 0, view_right = 640, view_bottom = 480;
        proj_centre_x = 320, proj_centre_y = 240;
        proj_scale_x = 256, proj_scale_y = -256;
        // Nine descending steps. A depth takes the first level whose step it reaches: 4096 is
        // below 5000 but not below 4000, so it gives level 4, and 1000 gives level 7 because
        // equality counts.
        const uint32_t levels[9] = {0xFFFFFFFFu, 7000, 6000, 5000, 4000, 3000, 2000, 1000, 0};
        std::memcpy(depth_level_table, levels, sizeof levels);
        flare_slot = FLARE, bubble_slot = BUBBLE, expflare_slot = EXPFLARE, expflare_mask_slot = EXPFLARE_MASK;
        smoke_slot = SMOKE, smoke_mask_slot = SMOKE_MASK;
        slot_set(FLARE, img.flare);
        slot_set(FLARE + 1, img.flare_mask);
        slot_set(BUBBLE, img.bubble);
        slot_set(BUBBLE + 1, img.bubble_mask);
        slot_set(EXPFLARE, img.expflare);
        slot_set(EXPFLARE_MASK, img.expflare_masks);
        slot_set(SMOKE, img.smoke);
        slot_set(SMOKE_MASK, img.smoke_masks);
        sprite_record_count = 0;
        // Both 99s are deliberately stale counts: a pass that failed to reset them would show up
        // in every layer or framed sprite count. The sprite record count is set to 0 instead,
        // because the pass appends to it.
        layer_key_count = 99; // the pass starts its layers afresh
        framed_sprite_total = 99;
    }

    void TearDown() override
    {
        // The slots point into `img`, which is destroyed with the fixture, so they are emptied
        // before the next test can read them.
        for (int s : {FLARE, FLARE + 1, BUBBLE, BUBBLE + 1, EXPFLARE, EXPFLARE_MASK, SMOKE, SMOKE_MASK})
            texture_slot_address[s] = 0, texture_slot_bytes[s] = 0;
    }

    std::vector<int> cells_with(uint16_t code)
    {
        // Cells are visited in index order and a code found twice in a cell is listed twice.
        // Comparing with an exact list therefore also catches duplicates and stray cells.
        std::vector<int> out;
        for (int c = 0; c < W * W; ++c)
            for (uint16_t k : cell_codes(c))
                if (k == code)
                    out.push_back(c);
        return out;
    }

    static void expect_rect(const light_map_layer& m, const Rect& r)
    {
        EXPECT_EQ(m.left, r.left);
        EXPECT_EQ(m.top, r.top);
        EXPECT_EQ(m.right, r.right);
        EXPECT_EQ(m.bottom, r.bottom);
        // The map is 64 texels across and a texel is 65536 units of u, so 64 * 65536 = 4194304 is
        // shared out over the width. A rectangle 32 pixels wide steps 131072, two texels per
        // pixel. The v step shares out 64 rows of 4194304 units over the height in the same way.
        EXPECT_EQ(m.u_step, 4194304.0f / (r.right - r.left));
        EXPECT_EQ(m.u_step_int, int32_t(4194304.0f / (r.right - r.left)));
        EXPECT_EQ(m.v_step, 268435456.0f / (r.bottom - r.top));
    }
};

// ---------------------------------------------------------------------------------------------
// Records of the scene pass.

TEST_F(SceneEffects, LightGlowRectangleDepthLevelAndOverlapTest)
{
    // Here a and b are the glow's half width and half height, which go into the object's pitch and
    // yaw. The cases sit on both sides of the view's edges: at z = 512 a world unit is half a
    // pixel, so x = -672 puts the centre at -16 and the right edge at exactly 0.
    struct Case {
        float x, y, z, a, b;
        bool made;
        int32_t level; // depth level j
    } cases[] = {
        {64, 0, 512, 32, 16, true, 4},      // 336-368 x 232-248, depth 4096
        {0, 64, 100, 10, 20, true, 8},      // depth 800: below the last step
        {0, 0, 125, 10, 10, true, 7},       // depth 1000 meets its step
        {0, 0, 1000, 50, 50, true, 1},      // depth 8000
        {-640, 0, 512, 32, 16, true, 4},    // half off the left edge: made
        {-672, 0, 512, 32, 16, false, 0},   // right edge exactly on the view's left edge
        {0, -480, 512, 32, 16, true, 4},    // top 472: nearest(top) < 480
        {0, -495, 512, 32, 16, false, 0},   // top 479.5: nearest(top) = 480 is not above the bottom
        {0, 0, -100, 10, 10, false, 0},     // behind the camera, inside the object's radius
        {0, 0, 512, 0, 16, false, 0},       // no width
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y << " " << c.z);
        pools_clear();
        // The radius of 500 keeps the object itself in play even at z = -100, so that case depends
        // on the glow's own test and not on the object being culled.
        const int32_t i = add_object(c.x, c.y, c.z, 500, 172);
        objects[i].pitch = c.a, objects[i].yaw = c.b;
        sw_scene_pass();
        EXPECT_EQ(light_source_count, 0u); // the switch is off; the glow is made anyway
        ASSERT_EQ(layer_key_count, c.made ? 1u : 0u);
        if (!c.made)
            continue;
        const light_map_layer& m = layer_records[0].map;
        expect_rect(m, rect_of(c.x, c.y, c.z, c.a, c.b));
        const uint16_t depth = uint16_t(int32_t(8.0f * c.z));
        EXPECT_EQ(m.depth, depth);
        EXPECT_EQ(m.kind, 0x8004);
        // The bias is zero at level 8, the nearest, and falls by 65536 for each level further
        // away: level 4 gives -262144.
        EXPECT_EQ(m.intensity_bias, (c.level - 8) * 65536);
        EXPECT_EQ(m.colour_level_offset, 0);
        EXPECT_EQ(m.pixels, img.flare.data());
        EXPECT_EQ(m.mask, img.flare_mask.data());
        // A key holds the depth in its high half and the record's index in the low bits. The index
        // is 0 here, so only the depth remains.
        EXPECT_EQ(layer_keys[0], uint32_t(depth) << 16);
    }
}

TEST_F(SceneEffects, LightObjectMakesItsLightThenItsGlow)
{
    add_object(0, 0, 512, 10, 172);
    const int32_t lit = add_object(64, 0, 512, 10, 172);
    objects[lit].pitch = 32, objects[lit].yaw = 16;
    objects[lit].light_switch = 1;
    objects[lit].light_radius = 50;
    objects[0].pitch = objects[0].yaw = 8;
    sw_scene_pass();
    EXPECT_EQ(light_source_count, 1u);
    ASSERT_EQ(layer_key_count, 2u);
    EXPECT_EQ(layer_records[1].map.left, 336.0f);
    // The first object's glow took record 0, so the low half of this key must name record 1.
    EXPECT_EQ(layer_keys[1] & 0xFFFF, 1u);
}

TEST_F(SceneEffects, MissingOrRefusedImagesMakeNoLayer)
{
    struct Case {
        const char* name;
        std::function<void(Images&)> spoil;
    } cases[] = {
        {"no image bytes", [](Images&) { texture_slot_bytes[FLARE] = 0; }},
        {"image too short", [](Images&) { texture_slot_bytes[FLARE] = 4095; }},
        {"no mask", [](Images&) { texture_slot_address[FLARE + 1] = 0; }},
        {"run past the map",
         [](Images& i) {
             i.flare_mask = mask_of([](int) { return Runs{{10, 65}}; });
             slot_set(FLARE + 1, i.flare_mask);
         }},
        {"runs overlap",
         [](Images& i) {
             i.flare_mask = mask_of([](int) { return Runs{{10, 20}, {15, 30}}; });
             slot_set(FLARE + 1, i.flare_mask);
         }},
        {"row list past the file", [](Images& i) { i.flare_mask[2 * 63] = 0xF0; }},
        {"slot out of range", [](Images&) { flare_slot = 511; }},
    };
    // The slot variables, addresses and sizes changed by one case are set again by SetUp before
    // the next case spoils its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.spoil(img);
        const int32_t i = add_object(0, 0, 512, 10, 172);
        objects[i].pitch = objects[i].yaw = 8;
        objects[i].light_switch = 1;
        objects[i].light_radius = 10;
        sw_scene_pass();
        EXPECT_EQ(layer_key_count, 0u);
        // The light does not depend on the glow's image, so it is still made when the layer is
        // refused.
        EXPECT_EQ(light_source_count, 1u);
    }
}

TEST_F(SceneEffects, MasksAreCheckedAgainAfterSlotsChange)
{
    const int32_t i = add_object(0, 0, 512, 10, 172);
    objects[i].pitch = objects[i].yaw = 8;
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, 1u);
    // Row 63's offset goes from 380 (0x017C) to 496 (0x01F0), beyond the 384 bytes of the mask.
    // Address and size stay the same, so the call on the next line is what tells the renderer that
    // an accepted mask has to be checked again.
    img.flare_mask[2 * 63] = 0xF0;   // row list past the file
    texture_slots_changed();
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, 0u);
}

TEST_F(SceneEffects, FlareLayerAndFramedSprite)
{
    const int32_t i = add_object(64, 0, 512, 10, 204);
    objects[i].pitch = 32, objects[i].yaw = 16;
    objects[i].roll = float_of_bits(0x00000006); // glow kind 6: block 6
    // For this class the serial selects the animation frame, so both the pixels and the mask below
    // must come from frame 2.
    objects[i].serial = 2;
    sw_scene_pass();
    ASSERT_EQ(layer_key_count, 1u);
    const light_map_layer& m = layer_records[0].map;
    expect_rect(m, {336, 232, 368, 248});
    EXPECT_EQ(m.kind, 0x8006);
    EXPECT_EQ(m.depth, 4096);
    EXPECT_EQ(m.pixels, img.expflare.data() + 2 * 4096);
    // Entry 2 of the offset table occupies bytes 4 and 5, low byte first. Reading it back from the
    // file keeps this test independent of the mask size.
    const uint32_t frame2 = uint32_t(img.expflare_masks[4]) | uint32_t(img.expflare_masks[5]) << 8;
    EXPECT_EQ(m.mask, img.expflare_masks.data() + frame2);

    ASSERT_EQ(framed_sprite_total, 1u);
    const framed_sprite_record& s = framed_sprites[0];
    EXPECT_EQ(s.centre_x, 352.0f);
    EXPECT_EQ(s.centre_y, 240.0f);
    EXPECT_EQ(s.half_width, 16.0f);
    EXPECT_EQ(s.half_height, 8.0f);
    // The framed sprite lies 16 depth units behind its own light map, which has depth 4096.
    EXPECT_EQ(s.depth, 4096 + 16);
    EXPECT_EQ(s.drawn, 0);
    EXPECT_EQ(s.frame, 2);
    // First cell at (64 - 32, 512 - 16): column 0, row 1.
    EXPECT_EQ(cells_with(0xb000), (std::vector<int>{4, 5, 8, 9}));
}

TEST_F(SceneEffects, FlareFramesWithoutMaskOrImageMakeOnlyTheLight)
{
    // Serial 1 has pixels but no mask, while 4 and -1 lie outside the four frames. The two good
    // frames also show how the glow kind becomes a block: 9 gives block 6 and 40 gives block 0.
    struct Case {
        int32_t serial;
        uint32_t glow_kind;
        bool made;
        uint16_t kind;
    } cases[] = {
        {0, 9, true, 0x8006}, {1, 0, false, 0}, {3, 40, true, 0x8000}, {4, 0, false, 0}, {-1, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        pools_clear();
        const int32_t i = add_object(64, 0, 512, 10, 204);
        objects[i].pitch = 32, objects[i].yaw = 16;
        objects[i].roll = float_of_bits(c.glow_kind);
        objects[i].serial = c.serial;
        objects[i].light_switch = 1;
        objects[i].light_radius = 40;
        sw_scene_pass();
        EXPECT_EQ(light_source_count, 1u);
        ASSERT_EQ(layer_key_count, c.made ? 1u : 0u);
        EXPECT_EQ(framed_sprite_total, c.made ? 1u : 0u);
        if (c.made) {
            EXPECT_EQ(layer_records[0].map.kind, c.kind);
        }
    }
}

TEST_F(SceneEffects, LampConeRecordAndKey)
{
    const int32_t glow = add_object(0, 0, 512, 10, 172);
    objects[glow].pitch = objects[glow].yaw = 8;
    const int32_t lamp = add_object(30, -20, 700, 10, 202);
    objects[lamp].pitch = 0.5f, objects[lamp].yaw = 1.5f, objects[lamp].roll = 2.5f;
    objects[lamp].light_switch = 1;
    objects[lamp].light_radius = 260.7f;
    sw_scene_pass();
    EXPECT_EQ(light_source_count, 0u);
    ASSERT_EQ(layer_key_count, 2u);
    const lamp_cone_record& c = layer_records[1].cone;
    EXPECT_EQ(c.x, 30.0f);
    EXPECT_EQ(c.z, 700.0f);
    EXPECT_EQ(c.y, -20.0f);
    EXPECT_EQ(c.pitch, 0.5f);
    EXPECT_EQ(c.yaw, 1.5f);
    EXPECT_EQ(c.roll, 2.5f);
    // The radius of 260.7 is truncated, not rounded.
    EXPECT_EQ(c.cone_size, 260);
    // Depth is 8 * 700 = 5600. Bit 0x400 marks the record as a lamp cone and the 1 below it is the
    // record index, so a reader must test that bit before choosing between `map` and `cone`.
    EXPECT_EQ(layer_keys[1], 5600u << 16 | 0x401u);

    // Switched off: nothing.
    objects[lamp].light_switch = 0;
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, 1u);
}

TEST_F(SceneEffects, ModelGlowPointsOnePerMaskBit)
{
    // Glow vertex k at (16k, 0, 0); glow kind 2, size 32.
    std::vector<float> xyz;
    for (int k = 0; k < 16; ++k)
        xyz.insert(xyz.end(), {16.0f * float(k), 0, 0});
    std::vector<uint8_t> mesh = build_mesh(xyz, {});
    for (int k = 0; k < 16; ++k) {
        const uint16_t offset = uint16_t(12 * k);
        // The glow table starts at byte 16 of the mesh header, two bytes per glow. Its values are
        // byte offsets into the vertices at 12 bytes each, not vertex indices.
        std::memcpy(&mesh[16 + 2 * k], &offset, 2);
    }
    const int32_t i = add_object(64, 0, 512, 10, 30);
    objects[i].render_mesh = mesh.data();
    objects[i].glow_mask = 0x0005;
    // The low byte is the glow kind and the next byte its size, used for both half extents. With
    // mask 0x0005 only glows 0 and 2 are made, at x = 64 and 64 + 32 = 96.
    objects[i].class_words[0] = 2 | 32 << 8;
    sw_scene_pass();
    EXPECT_EQ(model_instance_count, 1u);
    ASSERT_EQ(layer_key_count, 2u);
    const float xs[2] = {64, 96}; // vertices 0 and 2
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        expect_rect(layer_records[n].map, rect_of(xs[n], 0, 512, 32, 32));
        EXPECT_EQ(layer_records[n].map.kind, 0x8002);
        EXPECT_EQ(layer_records[n].map.pixels, img.flare.data());
    }

    // Turned a quarter to the right, the model's +x is view -z: vertex 2 lies 32 nearer.
    objects[i].yaw = PI_F / 2;
    objects[i].glow_mask = 0x0004;
    sw_scene_pass();
    ASSERT_EQ(layer_key_count, 1u);
    // The vertex is now at x = 64 and z = 512 - 32 = 480. The comparison allows a small error
    // because the sine and cosine of a float quarter turn are not exact.
    EXPECT_NEAR(layer_records[0].map.left, 64.0f * 256 / 480 + 320 - 32.0f * 256 / 480, 1e-3);
    EXPECT_NEAR(layer_records[0].map.depth, 8 * 480, 1);

    // A glow vertex outside the mesh is skipped.
    const uint16_t bad = uint16_t(12 * 16);
    // Sixteen vertices of 12 bytes end at offset 192, so this is the first offset past them. Glow
    // 2 is the only one switched on, which leaves no layer at all.
    std::memcpy(&mesh[16 + 2 * 2], &bad, 2);
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, 0u);
}

TEST_F(SceneEffects, ParticlesByKind)
{
    sprite_record_count = 5; // the depth grid's points come first
    particle& bubble_far = add_particle(64, 0, 512, 201);
    bubble_far.size_a = 32, bubble_far.size_b = 16;
    particle& bubble_near = add_particle(10, 0, 150, 201);
    bubble_near.size_a = 5, bubble_near.size_b = 5;
    particle& spark = add_particle(100, 100, 512, 205);
    // The colour field holds a particle colour entry's bits: the RGB565 pixel in the low half.
    const uint32_t entry = 0xABCD1234u;
    std::memcpy(&spark.colour, &entry, 4);
    particle& flash = add_particle(0, 0, 512, 207);
    // The frame comes from the life left: (63 - 59) / 2 = 2. The colour field's bits, set below,
    // give the block number 3.
    flash.size_a = 32, flash.size_b = 16, flash.life = 59;
    const uint32_t three = 3;
    std::memcpy(&flash.colour, &three, 4);
    add_particle(0, 0, 512, 208);
    const std::vector<uint8_t> mesh = build_mesh({0, 0, 0}, {});
    particle& chunk = add_particle(480, 10, 480, 206);
    // A chunk reuses particle fields for its angles: size_a is pitch, size_b is yaw and colour is
    // roll. The mesh is referenced by pointer, so the vector must live until the checks are done.
    chunk.size_a = 0.5f, chunk.size_b = 1.5f, chunk.colour = 2.5f, chunk.light_radius = 100, chunk.mesh = mesh.data();
    add_particle(0, 0, 3100, 206); // beyond the far distance

    sw_scene_pass();

    // Sprites: the far bubble (image) and the spark (point), after the depth grid's five.
    ASSERT_EQ(sprite_record_count, 7u);
    const sprite_record& b = sprite_records[5];
    EXPECT_EQ(b.centre_x.f, 352.0f);
    EXPECT_EQ(b.centre_y.f, 240.0f);
    EXPECT_EQ(b.half_width, 16.0f);
    EXPECT_EQ(b.half_height, 8.0f);
    EXPECT_EQ(b.depth, 4096);
    // Sprite codes are 0x8000 plus the record index for images and 0x9000 plus the index for
    // points. The index counts the five earlier records, hence 5 here and 6 for the spark.
    EXPECT_EQ(cells_with(0x8005), std::vector<int>{4}); // world (64, 512): column 0, row 1
    const sprite_record& p = sprite_records[6];
    EXPECT_EQ(p.centre_x.i, 370);  // 100 / 2 + 320
    EXPECT_EQ(p.centre_y.i, 190);
    // The low half, 0x1234, is repeated in both halves and the upper bits of the entry are
    // dropped.
    EXPECT_EQ(p.colour, 0x12341234u);
    EXPECT_EQ(p.depth, 4096);
    EXPECT_EQ(p.frame, 0);
    EXPECT_EQ(cells_with(0x9006), std::vector<int>{4});

    // Layers: the near bubble (colour map) then the flash (frame (63 - 59) / 2 = 2, block 3).
    ASSERT_EQ(layer_key_count, 2u);
    const light_map_layer& nb = layer_records[0].map;
    expect_rect(nb, rect_of(10, 0, 150, 5, 5));
    EXPECT_EQ(nb.kind, 0);
    EXPECT_EQ(nb.depth, 1200);
    EXPECT_EQ(nb.colour_level_offset, 7 * 64);
    EXPECT_EQ(nb.intensity_bias, 0);
    EXPECT_EQ(nb.pixels, img.bubble.data());
    const light_map_layer& fl = layer_records[1].map;
    EXPECT_EQ(fl.kind, 0x8003);
    EXPECT_EQ(fl.pixels, img.smoke.data() + 2 * 4096);
    expect_rect(fl, {304, 232, 336, 248});

    // The chunk: a particle instance in the cell box of its radius.
    ASSERT_EQ(model_instance_count, 1u);
    const model_instance& mi = model_instances[0];
    EXPECT_EQ(mi.x, 480.0f);
    EXPECT_EQ(mi.z, 480.0f);
    EXPECT_EQ(mi.wy, 10.0f);
    EXPECT_EQ(mi.pitch, 0.5f);
    EXPECT_EQ(mi.yaw, 1.5f);
    EXPECT_EQ(mi.roll, 2.5f);
    EXPECT_EQ(mi.radius, 100.0f);
    EXPECT_EQ(mi.mesh, mesh.data());
    EXPECT_EQ(mi.flags, INSTANCE_PARTICLE);
    EXPECT_EQ(mi.class_code, 206);
    EXPECT_EQ(cells_with(0), (std::vector<int>{5, 6, 9, 10}));
}

TEST_F(SceneEffects, ParticleEdgeCases)
{
    // Unlike light glows, bubbles that cross the left edge are dropped: at x = -170, z = 150 the
    // left side is about 29.9 - 34.1 = -4.3. For flashes, life 61 is frame 1, which has no mask,
    // and life -2 would be frame 32 of 32. Life 64 needs its own refusal, since (63 - 64) / 2 is 0
    // in integer division.
    struct Case {
        const char* name;
        float x, z, size;
        uint8_t kind;
        int32_t life;
        uint32_t sprites, layers;
    } cases[] = {
        {"bubble at 200: sprite", 0, 200, 5, 201, 0, 1, 0},
        {"bubble at 199.9: colour map", 0, 199.9f, 5, 201, 0, 0, 1},
        {"bubble sprite over the left edge", -240, 200, 60, 201, 0, 0, 0},
        {"near bubble over the left edge", -170, 150, 20, 201, 0, 0, 0},
        {"near bubble inside the left edge", -150, 150, 20, 201, 0, 0, 1},
        {"point on the left edge", -640, 512, 0, 205, 0, 0, 0},
        {"point one pixel in", -638, 512, 0, 205, 0, 1, 0},
        {"flash frame without mask", 0, 512, 16, 207, 61, 0, 0},
        {"flash of life 63: frame 0", 0, 512, 16, 207, 63, 0, 1},
        {"flash of life 64", 0, 512, 16, 207, 64, 0, 0},
        {"flash past the last frame", 0, 512, 16, 207, -2, 0, 0},
        {"plain point", 0, 512, 16, 208, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        sprite_record_count = 0;
        particle& q = add_particle(c.x, 0, c.z, c.kind);
        q.size_a = q.size_b = c.size;
        q.life = c.life;
        sw_scene_pass();
        EXPECT_EQ(sprite_record_count, c.sprites);
        EXPECT_EQ(layer_key_count, c.layers);
        EXPECT_EQ(model_instance_count, 0u);
    }
}

TEST_F(SceneEffects, FullTablesDropAndCount)
{
    // 64 models of 16 glows fill the layer array; a glow, a cone and a flash after them are dropped.
    std::vector<float> xyz(16 * 3, 0.0f);
    // The glow table is left zero, so all sixteen glows of a model use vertex 0 and each still
    // takes a layer of its own.
    std::vector<uint8_t> mesh = build_mesh(xyz, {});
    for (int m = 0; m < 64; ++m) {
        const int32_t i = add_object(0, 0, 512, 10, 30);
        objects[i].render_mesh = mesh.data();
        objects[i].glow_mask = 0xFFFF;
        objects[i].class_words[0] = 8 << 8;
    }
    const int32_t glow = add_object(0, 0, 512, 10, 172);
    objects[glow].pitch = objects[glow].yaw = 8;
    const int32_t lamp = add_object(0, 0, 512, 10, 202);
    objects[lamp].light_switch = 1;
    objects[lamp].light_radius = 100;
    particle& flash = add_particle(0, 0, 512, 207);
    flash.size_a = flash.size_b = 16;
    flash.life = 63;
    const int32_t vehicle = add_object(0, 0, 512, 10, 3);
    // The drop counters run on from pass to pass, so the test compares differences and not
    // absolute values.
    const scene_drop_counts before = scene_drops;
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, 1024u);
    EXPECT_EQ(scene_drops.layers - before.layers, 3u);
    // The last index, 1023, fills the ten low bits of the key. A larger layer array would run into
    // bit 0x400, which marks lamp cones.
    EXPECT_EQ(layer_keys[1023], 4096u << 16 | 1023u);

    // The same lamp from its own vehicle's cockpit, with the array full: no lights, no cone.
    camera_mode = 1;
    view_object = vehicle;
    objects[lamp].parent = vehicle;
    sw_scene_pass();
    EXPECT_EQ(light_source_count, 0u);
    EXPECT_EQ(layer_key_count, 1024u);

    // Sprite records: a full table drops bubble sprites and points.
    pools_clear();
    particle& b = add_particle(0, 0, 512, 201);
    b.size_a = b.size_b = 8;
    add_particle(0, 0, 512, 205);
    // The pass adds to this count and does not clear it, so setting it to the capacity is enough
    // to make the table full.
    sprite_record_count = SPRITE_RECORD_CAPACITY;
    const uint32_t sprites_before = scene_drops.sprites;
    sw_scene_pass();
    EXPECT_EQ(sprite_record_count, uint32_t(SPRITE_RECORD_CAPACITY));
    EXPECT_EQ(scene_drops.sprites - sprites_before, 2u);

    // Framed sprites: the 257th flare keeps its layer, not its framed sprite.
    pools_clear();
    camera_mode = 0;
    for (int k = 0; k < FRAMED_SPRITE_CAPACITY + 1; ++k) {
        const int32_t i = add_object(0, 0, 512, 10, 204);
        objects[i].pitch = objects[i].yaw = 8;
    }
    const uint32_t framed_before = scene_drops.framed_sprites;
    sw_scene_pass();
    EXPECT_EQ(layer_key_count, uint32_t(FRAMED_SPRITE_CAPACITY + 1));
    EXPECT_EQ(framed_sprite_total, uint32_t(FRAMED_SPRITE_CAPACITY));
    EXPECT_EQ(scene_drops.framed_sprites - framed_before, 1u);

    // Particle instances stop at the instance list's capacity.
    pools_clear();
    // These particles have no mesh, as add_particle zeroes the field, but each still asks for an
    // instance.
    for (int k = 0; k < MODEL_INSTANCE_CAPACITY + 2; ++k)
        add_particle(0, 0, 512, 209);
    const uint32_t instances_before = scene_drops.instances;
    sw_scene_pass();
    EXPECT_EQ(model_instance_count, uint32_t(MODEL_INSTANCE_CAPACITY));
    EXPECT_EQ(scene_drops.instances - instances_before, 2u);
}

// ---------------------------------------------------------------------------------------------
// Light maps into the span buffer.

class LightMapRows : public SceneEffects {
protected:
    // Each row holds two texels, one step further right than the row above, so a wrong row or
    // column shows up at once. Row 63 stays empty because its run would end at 65, beyond the map.
    std::vector<uint8_t> diagonal = mask_of([](int r) { return r < 63 ? Runs{{uint8_t(r), uint8_t(r + 2)}} : Runs{}; });

    void SetUp() override
    {
        SceneEffects::SetUp();
        span_row_stride = 1200;
        sw_frame.depth_pitch = 1280;
        for (uint32_t r = 0; r < SBUF_ROW_SLOTS; ++r)
            sbuf_row(r)[0] = SBUF_HEAD_EMPTY;
        // A marker value that differs from the 0xFFFF written under inserted spans, so untouched
        // pixels can be told apart.
        std::fill(std::begin(depth_buffer), std::end(depth_buffer), uint16_t(0x1111));
        // The base SetUp leaves 99 here, and add_map uses the count as the next free index.
        layer_key_count = 0;
    }

    // A hand-made light map over [left, right) x [top, bottom) and its key.
    void add_map(float left, float top, float right, float bottom, const std::vector<uint8_t>& mask, int16_t depth)
    {
        const uint32_t n = layer_key_count++;
        light_map_layer& m = layer_records[n].map;
        m = light_map_layer{};
        m.left = left, m.top = top, m.right = right, m.bottom = bottom;
        m.u_step = 4194304.0f / (right - left);
        m.u_step_int = int32_t(m.u_step);
        m.v_step = 268435456.0f / (bottom - top);
        m.kind = 0x8000;
        m.depth = uint16_t(depth);
        // Only the pointer is kept, so the mask passed in must live until layer_spans_insert() has
        // run.
        m.mask = mask.data();
        layer_keys[n] = uint32_t(uint16_t(depth)) << 16 | n;
    }

    static std::vector<std::pair<uint32_t, uint32_t>> row_spans(uint32_t row)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const uint32_t* w = sbuf_row(row);
        if (w[0] == SBUF_HEAD_EMPTY || w[0] == SBUF_HEAD_FULL)
            return out;
        // Word 0 holds the index of the first entry and each entry names the next. The limit of
        // 300 ends the walk even if a broken chain loops, so the test fails instead of hanging.
        for (uint32_t i = w[0]; i != SBUF_NO_NEXT && out.size() < 300; i = entry_next(w[i]))
            out.push_back({entry_start(w[i]), entry_end(w[i])});
        return out;
    }
};

using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(LightMapRows, RunsScaledAndClippedRowByRow)
{
    struct Case {
        const char* name;
        float left, top, right, bottom;
        std::function<Spans(int)> expected; // by screen row
    } cases[] = {
        {"one texel per pixel", 100, 10, 164, 74,
         [](int y) {
             // Map row r covers columns r and r + 1, so screen row 10 gives 100-102 and row 72
             // gives 162-164. Row 73 would show the empty map row.
             const int r = y - 10;
             return y >= 10 && y < 73 ? Spans{{100 + r, 102 + r}} : Spans{};
         }},
        {"two pixels per texel across, two rows per map row", 100, 10, 228, 138,
         [](int y) {
             // At half a texel per pixel a run [r, r + 2) becomes [2r, 2r + 4), and each map row
             // is shown on two screen rows.
             const int r = (y - 10) / 2;
             return y >= 10 && r < 63 ? Spans{{100 + 2 * r, 104 + 2 * r}} : Spans{};
         }},
        // Half a row above the top: row 0 shows map row 5 (v starts at 5.5 rows).
        {"cut at the top", 100, -5.5f, 164, 58.5f,
         [](int y) { return y < 58 ? Spans{{105 + y, 107 + y}} : Spans{}; }},
        // Runs left of the view are dropped; one ending on the edge leaves nothing.
        {"cut at the left", -10, 10, 54, 74,
         [](int y) {
             // For r = 8 the run ends at column 0 and vanishes. For r = 9 it spans -1 to 1 and is
             // cut to 0-1.
             const int r = y - 10;
             if (y < 10 || y >= 73 || r < 9)
                 return Spans{};
             return Spans{{uint32_t(std::max(-10 + r, 0)), uint32_t(-8 + r)}};
         }},
        {"cut at the right", 600, 10, 664, 74,
         [](int y) {
             // For r = 39 the run 639-641 is cut to 639-640, and from r = 40 on it starts at the
             // view's edge or beyond.
             const int r = y - 10;
             if (y < 10 || y >= 73 || r >= 40)
                 return Spans{};
             return Spans{{uint32_t(600 + r), uint32_t(std::min(602 + r, 640))}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Insertion changes the span rows, the depth buffer and the key list, so each case starts
        // again from empty ones.
        SetUp();
        add_map(c.left, c.top, c.right, c.bottom, diagonal, 100);
        layer_spans_insert();
        for (int y = 0; y < 480; ++y) {
            ASSERT_EQ(row_spans(uint32_t(y)), c.expected(y)) << "row " << y;
            for (auto [s, e] : c.expected(y))
                for (uint32_t x = s; x < e; ++x)
                    ASSERT_EQ(depth_buffer[y * 640 + x], 0xFFFF);
        }
    }
}

TEST_F(LightMapRows, CoveredRowsAndEmptyMaskRowsTakeNothing)
{
    sbuf_row(20)[0] = SBUF_HEAD_FULL;
    add_map(100, 10, 164, 74, diagonal, 100);
    layer_spans_insert();
    EXPECT_EQ(sbuf_row(20)[0], SBUF_HEAD_FULL);
    EXPECT_EQ(row_spans(21), (Spans{{111, 113}}));
    EXPECT_EQ(sbuf_row(73)[0], SBUF_HEAD_EMPTY); // map row 63 has no runs
    // Column 110 lies in the run this row would have had, 110-112, so the marker shows that a full
    // row gets no depth written either.
    EXPECT_EQ(depth_buffer[20 * 640 + 110], 0x1111);
}

TEST_F(LightMapRows, LayersEnterNearestFirstAndAFourthFindsTheEntryFull)
{
    const std::vector<uint8_t> full = full_mask();
    add_map(100, 10, 164, 74, full, 300);
    add_map(100, 10, 164, 74, full, 100);
    add_map(100, 10, 164, 74, full, -20);
    add_map(100, 10, 164, 74, full, 400);
    // A lamp cone's key among them is skipped.
    layer_records[4].cone = lamp_cone_record{0, 50, 0, 0, 0, 0, 100};
    layer_keys[4] = 50u << 16 | 0x404;
    layer_key_count = 5;
    layer_spans_insert();
    // Keys are sorted in place by signed depth. As an unsigned number -20 would be 65516 and sort
    // last, but it has to come first.
    EXPECT_EQ(layer_keys[0], uint32_t(uint16_t(-20)) << 16 | 2);
    EXPECT_EQ(layer_keys[1], 50u << 16 | 0x404);
    EXPECT_EQ(layer_keys[2], 100u << 16 | 1);
    EXPECT_EQ(layer_keys[3], 300u << 16 | 0);
    EXPECT_EQ(layer_keys[4], 400u << 16 | 3);
    for (uint32_t y = 10; y < 74; ++y) {
        const uint32_t* w = sbuf_row(y);
        ASSERT_EQ(w[0], 3u);
        EXPECT_EQ(w[3], make_entry(100, 164, SBUF_NO_NEXT, KIND_LAYERED3)) << y;
        // Record indices are packed 11 bits apart, nearest first: record 2 (depth -20), 1 (100)
        // and 0 (300). Record 3 at depth 400 comes last and finds no room, so the sort decides
        // which layer is lost.
        EXPECT_EQ(w[4], 2u | 1u << 11 | 0u << 22) << y;
    }
}

TEST_F(LightMapRows, ScenePassGlowsEnterTheSpanRowsNearestFirst)
{
    // A far glow first in the list, a nearer one over its middle second.
    const int32_t far = add_object(0, 0, 1024, 10, 172);
    objects[far].pitch = objects[far].yaw = 64;  // 304-336 x 224-256
    const int32_t near = add_object(0, 0, 512, 10, 172);
    objects[near].pitch = objects[near].yaw = 8; // 316-324 x 236-244
    sw_scene_pass();
    ASSERT_EQ(layer_key_count, 2u);
    layer_spans_insert();
    EXPECT_EQ(row_spans(240), (Spans{{304, 316}, {316, 324}, {324, 336}}));
    const uint32_t* w = sbuf_row(240);
    // Word 0 leads to the left piece, and its next link leads to the middle one, where the two
    // glows overlap.
    const uint32_t mid = entry_next(w[w[0]]);
    EXPECT_EQ(entry_kind(w[mid]), KIND_LAYERED);
    EXPECT_TRUE(entry_flag(w[mid]));
    EXPECT_EQ(w[mid + 1], 1u | 0u << 11); // the near glow (record 1) first
    // Row 230 is above the near glow's top at 236, so the far span is not split. Row 223 is just
    // above the far glow's top at 224 and stays empty.
    EXPECT_EQ(row_spans(230), (Spans{{304, 336}}));
    EXPECT_EQ(row_spans(223), Spans{});
}

} // namespace
