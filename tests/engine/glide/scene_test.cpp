// The board frame's scene pass: objects and particles into instances, lights, lamp cones and
// sprite records, and the quads it draws at once.
#include "engine/glide/glide_frame.h"
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/support/glide_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using md::glide::glide_sprite_record;

// Copies the bits instead of converting the number, so a test can put an integer into a float
// field: from_bits(0x22) holds the bit pattern 0x22, not 34.0. The memcpy keeps this within the
// aliasing rules, which a pointer cast would break.
float from_bits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Rounds to the nearest 1/16 pixel: 307.2 * 16 = 4915.2 becomes 4915, which is 307.1875. A tie
// goes to the even sixteenth in the default rounding mode.
float r16(float v) { return float(std::nearbyint(double(v) * 16.0)) / 16.0f; }

// A light record as the scene pass makes it (every light lights corners only: use 1).
struct light_expected {
    float x, y, z, radius, scale;
    uint8_t colour;
    uint16_t owner;
    // Both boxes are ordered min x, max x, min y, max y, min z, max z.
    float inner[6], outer[6];
};

// Compares with EXPECT_EQ, so the floats must match to the bit and a mismatch does not stop the
// remaining fields from being reported.
void expect_light(const light_source& L, const light_expected& e)
{
    EXPECT_EQ(L.x, e.x);
    EXPECT_EQ(L.y, e.y);
    EXPECT_EQ(L.z, e.z);
    EXPECT_EQ(L.radius, e.radius);
    EXPECT_EQ(L.light_scale, e.scale);
    EXPECT_EQ(L.light_colour_index, e.colour);
    EXPECT_EQ(L.light_use, 1);
    EXPECT_EQ(L.light_owner, e.owner);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(L.view_box_r[k], e.inner[k]) << k;
        EXPECT_EQ(L.view_box_reach[k], e.outer[k]) << k;
    }
}

// Sprite record n (centre a, b and half sizes c, d) and its key: depth key << 16 | n.
struct sprite_expected {
    uint8_t type, colour;
    float a, b, c, d;
    // View depth times 8, cut to a whole number and held at 32767: depth 190 gives 1520, and 199.9
    // gives 1599.
    int16_t depth_key;
};

void expect_sprite(uint32_t n, const sprite_expected& e)
{
    const glide_sprite_record& r = glide_sprites[n];
    EXPECT_EQ(r.type, e.type) << n;
    EXPECT_EQ(r.colour_index, e.colour) << n;
    EXPECT_EQ(r.a, e.a) << n;
    EXPECT_EQ(r.b, e.b) << n;
    EXPECT_EQ(r.c, e.c) << n;
    EXPECT_EQ(r.d, e.d) << n;
    EXPECT_EQ(r.depth_key, e.depth_key) << n;
    // The cast to uint16_t keeps a negative key from spreading its sign bits. Because the depth is
    // in the high half, keys compare by depth first and by record number second: record 1 at key
    // 1520 gives 0x05F00001.
    EXPECT_EQ(glide_sprite_keys[n], uint32_t(uint16_t(e.depth_key)) << 16 | n) << n;
}

// The scene pass reads and writes globals, so SetUp puts its inputs into a known state before a
// test runs. A test then fills the lists through object() and part(), changes the returned
// records, runs the pass and reads the output arrays up to their counts.
struct SceneTest : ::testing::Test {
    // A mesh of two vertices: (0, 0, 0) and (10, 20, 30); the light vertex is vertex 1, glow
    // vertex 0 is vertex 1 and glow vertex 1 is vertex 0.
    std::vector<uint8_t> mesh = std::vector<uint8_t>(48 + 24);

    void SetUp() override
    {
        glide_recorder_install();
        // 72 is the size of the whole block, 48 bytes of header and two vertices of 12 bytes. The
        // last word, 12, is the byte offset of vertex 1 within the vertices, not a vertex number.
        const uint32_t header[4] = {2, 0, 72, 12};
        std::memcpy(mesh.data(), header, sizeof header);
        // Byte offsets into the vertices again, stored right after the four header words. Their
        // reversed order shows up any mix-up between a glow's number and its vertex.
        const uint16_t glows[2] = {12, 0};
        std::memcpy(mesh.data() + 16, glows, sizeof glows);
        // Vertex 0 needs no write, as the vector starts out zeroed.
        const float v1[3] = {10, 20, 30};
        std::memcpy(mesh.data() + 48 + 12, v1, sizeof v1);

        camera_mode = 0;
        for (camera_record& c : camera_table)
            c = {};
        view_object = -1;
        game_flags = 0;
        object_count = 0;
        particle_count = 0;
        far_distance = 3200.0f;
        // A point lands at x = vx * 256 / vz + 320 and y = vy * -256 / vz + 160, so world up is
        // screen up. At vz 256 one unit is one pixel, which is why many tests use that depth. The
        // centre y of 160 is not the middle of the 480 line view.
        proj_scale_x = 256.0f, proj_scale_y = -256.0f;
        proj_centre_x = 320.0f, proj_centre_y = 160.0f;
        view_left = 0.0f, view_top = 0.0f, view_right = 640.0f, view_bottom = 480.0f;
        bubble_slot = 91, explosion_slot = 93, smoke_slot = 157, flare_slot = 189;
        // Gives each slot an address that names it, so the address seen in a grTexSource call
        // tells which image was bound: slot 91 is 0x5B000.
        for (int s = 0; s < TEXTURE_SLOT_COUNT; ++s)
            texture_slot_address[s] = uintptr_t(s) * 0x1000;
        scene_drops = {};
    }
    void TearDown() override { glide_recorder_uninstall(); }

    // Returns the pool record itself, so fields set after the call are what the pass sees. The
    // list position and the pool index differ by 3, so code that confuses them reads the wrong
    // record. The record is cleared first because earlier cases reuse the same ones, and there is
    // no check against the pool's size.
    game_object& object(float x, float y, float z, uint8_t class_code, float radius = 10.0f)
    {
        const int32_t n = object_count++;
        object_list[n] = n + 3;   // list entries name pool records
        game_object& o = objects[n + 3];
        o = {};
        o.x = x, o.y = y, o.z = z;
        o.class_code = class_code;
        o.radius = radius;
        return o;
    }
    // Works as object() does, with an offset of 7, so particle and object indices differ as well.
    particle& part(float x, float y, float z, uint8_t kind, float radius = 5.0f)
    {
        const int32_t n = particle_count++;
        particle_list[n] = n + 7;
        particle& p = particles[n + 7];
        p = {};
        p.x = x, p.y = y, p.z = z;
        p.kind = kind;
        p.light_radius = radius;
        return p;
    }
    // The pool index, not the list position; view_object and the parent field hold this kind of
    // number.
    static int32_t index_of(const game_object& o) { return int32_t(&o - objects); }
    static const glide_sprite_record& sprite(uint32_t n) { return glide_sprites[n]; }
};

// The camera at the origin with no turn: view space is world space.
TEST_F(SceneTest, CullKeepsTiesAndDropsWhatIsJustBeyond)
{
    struct Case {
        float x, y, z, radius;
        bool kept;
    };
    // Fast distance is the largest axis plus a quarter of the other two added together. All the
    // values are exact in binary, so a tie is true equality, and the dropped partner of each tie
    // lies half a unit further out.
    const Case cases[] = {
        {0, 0, 3210.0f, 10, true},      // fast distance - radius = far distance exactly
        {0, 0, 3210.5f, 10, false},
        {400, -400, 3000, 0, true},     // 3000 + (400 + 400) / 4 = 3200
        {400, -400, 3000.5f, 0, false},
        {0, 0, -10.0f, 10, true},       // vz + radius = 0 exactly
        {0, 0, -10.5f, 10, false},
    };
    for (const Case& c : cases) {
        object_count = 0;
        object(c.x, c.y, c.z, 30, c.radius);
        glide_scene_pass();
        EXPECT_EQ(model_instance_count, c.kept ? 1u : 0u) << c.x << " " << c.z;
        if (c.kept) {
            // Checked for kept objects alone, since after a drop this slot can still hold an
            // earlier case's instance.
            EXPECT_EQ(model_instances[0].x, c.x);
            EXPECT_EQ(model_instances[0].z, c.z);
        }
    }
}

TEST_F(SceneTest, InstanceFieldsAndBracketFlags)
{
    // Class code 5 is player slot 4, so its colour 7 must show up in the flags as 0x200 | 7 << 2 =
    // 0x21C.
    player_color[4] = 7;
    struct Case {
        uint8_t class_code;
        bool deathmatch, followed;
        uint16_t flags;
    };
    // A bracket is 0x200 plus a colour shifted left by 2: 0x244 is colour 17, 0x240 is 16 and
    // 0x248 is 18. Being followed removes the bracket from classes 3 and 5, but class 63 keeps its
    // own.
    const Case cases[] = {
        {3, false, false, 0x244}, {4, false, false, 0x240}, {3, false, true, 0},    {63, false, true, 0x248},
        {64, false, false, 0x248}, {66, false, false, 0x248}, {65, false, false, 0}, {30, false, false, 0},
        {5, true, false, 0x21C},   {5, true, true, 0},         {66, true, false, 0x248},
        {24, true, false, 0x200},  // slot 23 is past the player slots: colour 0
    };
    for (const Case& c : cases) {
        object_count = 0;
        game_flags = c.deathmatch ? GAME_FLAG_MULTIPLAYER_RULES : 0;
        game_object& o = object(5, 6, 100, c.class_code);
        o.pitch = 0.5f, o.yaw = 1.5f, o.roll = 2.5f;
        o.render_mesh = mesh.data();
        // Set after object() has run, because the pool index is not known earlier.
        view_object = c.followed ? index_of(o) : -1;
        glide_scene_pass();
        ASSERT_EQ(model_instance_count, 1u);
        const model_instance& mi = model_instances[0];
        EXPECT_EQ(mi.flags, c.flags) << int(c.class_code) << " " << c.deathmatch << " " << c.followed;
        EXPECT_EQ(mi.class_code, c.class_code);
        EXPECT_EQ(mi.x, 5.0f);
        EXPECT_EQ(mi.y, 6.0f);
        EXPECT_EQ(mi.z, 100.0f);
        EXPECT_EQ(mi.pitch, 0.5f);
        EXPECT_EQ(mi.yaw, 1.5f);
        EXPECT_EQ(mi.roll, 2.5f);
        EXPECT_EQ(mi.radius, 10.0f);
        EXPECT_EQ(mi.mesh, mesh.data());
    }
}

TEST_F(SceneTest, HiddenObjectsAndFullListsAddNoInstance)
{
    object(0, 0, 100, 30).flags = OF_HIDDEN;
    glide_scene_pass();
    EXPECT_EQ(model_instance_count, 0u);

    object_count = 0;
    // Three more than fit: the count must stop at the capacity, and the surplus must show in the
    // drop counter.
    for (int i = 0; i < MODEL_INSTANCE_CAPACITY + 3; ++i)
        object(0, 0, 100, 30);
    glide_scene_pass();
    EXPECT_EQ(model_instance_count, uint32_t(MODEL_INSTANCE_CAPACITY));
    EXPECT_EQ(scene_drops.instances, 3u);

    // Lights beyond the list's room are dropped and counted.
    object_count = 0;
    // Starts the counters again so that the light check does not depend on the three instances
    // dropped above.
    scene_drops = {};
    for (int i = 0; i < LIGHT_SOURCE_CAPACITY + 4; ++i) {
        game_object& glow = object(0, 0, 100, 172);
        glow.light_switch = 1, glow.light_radius = 8.0f;
    }
    glide_scene_pass();
    EXPECT_EQ(light_source_count, uint32_t(LIGHT_SOURCE_CAPACITY));
    EXPECT_EQ(scene_drops.lights, 4u);
}

TEST_F(SceneTest, PointAndModelLightsWithTheirBoxes)
{
    game_object& glow = object(10, 20, 100, 172);
    glow.light_switch = 1, glow.light_radius = 8.0f, glow.light_colour = 6;
    game_object& dim = object(0, 0, 100, 172);   // light byte 0: no light
    dim.light_radius = 8.0f;
    // The glows add no model instance, so the ship is instance 0, the owner its light must name.
    // Its light point is (-50 + 10, 0 + 20, 200 + 30) = (-40, 20, 230).
    game_object& ship = object(-50, 0, 200, 30);
    ship.light_switch = 2, ship.light_radius = 4.0f, ship.light_colour = 9;
    ship.render_mesh = mesh.data();
    glide_scene_pass();

    ASSERT_EQ(light_source_count, 2u);
    // The glow's point light: boxes of 4r and 16r.
    expect_light(light_sources[0], {10, 20, 100, 8, 255.0f / 32.0f, 6, 0xFFFF, {-22, 42, -12, 52, 68, 132},
                                    {-118, 138, -108, 148, -28, 228}});
    // At the mesh's light vertex (10, 20, 30) from the ship, owned by its instance: boxes of r and 4r.
    expect_light(light_sources[1], {-40, 20, 230, 4, 255.0f / 16.0f, 9, 0, {-44, -36, 16, 24, 226, 234},
                                    {-56, -24, 4, 36, 214, 246}});
}

TEST_F(SceneTest, ModelLightPointTurnsWithTheObject)
{
    game_object& ship = object(0, 0, 300, 30);
    ship.light_switch = 1, ship.light_radius = 4.0f;
    // The float nearest to half pi is not exact, so the rows hold tiny errors where zeros belong,
    // and the checks allow 1e-3. The vertex turns to (30, 20, -10), which puts the light at z 300
    // - 10 = 290.
    ship.yaw = float(M_PI / 2);
    ship.render_mesh = mesh.data();
    glide_scene_pass();
    ASSERT_EQ(light_source_count, 1u);
    // Rows at yaw 90 degrees: (0, 0, -1), (0, 1, 0), (1, 0, 0); 10 row0 + 20 row1 + 30 row2.
    EXPECT_NEAR(light_sources[0].x, 30.0f, 1e-3);
    EXPECT_NEAR(light_sources[0].y, 20.0f, 1e-3);
    EXPECT_NEAR(light_sources[0].z, 290.0f, 1e-3);
}

TEST_F(SceneTest, CockpitViewHidesTheFollowedVehicleAndItsConesButKeepsTheirLights)
{
    // In this mode the followed object gets no instance, unlike in mode 0, where
    // InstanceFieldsAndBracketFlags still finds one.
    camera_mode = 1;
    game_object& own = object(0, 0, 50, 3);
    own.light_switch = 1, own.light_radius = 4.0f, own.render_mesh = mesh.data();
    view_object = index_of(own);
    game_object& own_lamp = object(0, 0, 100, 202);
    // The parent link is what ties this lamp to the followed vehicle and hides its cone. The other
    // lamp has parent -1 and keeps its cone.
    own_lamp.parent = view_object;
    own_lamp.light_switch = 1, own_lamp.light_radius = 64.0f, own_lamp.light_colour = 12;
    game_object& other_lamp = object(100, 50, 400, 202);
    other_lamp.parent = -1;
    other_lamp.light_switch = 1, other_lamp.light_radius = 128.0f, other_lamp.light_colour = 15;
    other_lamp.pitch = 0.25f, other_lamp.roll = 0.75f;
    game_object& off_lamp = object(0, 0, 100, 202);   // light byte 0: neither cone nor lights
    off_lamp.light_radius = 64.0f;
    glide_scene_pass();

    EXPECT_EQ(model_instance_count, 0u);
    ASSERT_EQ(lamp_cone_glide_count, 1u);
    const md::glide::lamp_cone_glide& c = lamp_cones_glide[0];
    EXPECT_EQ(c.x, 100.0f);
    EXPECT_EQ(c.y, 50.0f);
    EXPECT_EQ(c.z, 400.0f);
    EXPECT_EQ(c.size, 128.0f);
    EXPECT_EQ(c.colour_index, 15);
    EXPECT_EQ(c.length, 1280.0f);
    EXPECT_EQ(c.pitch, 0.25f);
    EXPECT_EQ(c.roll, 0.75f);

    // The vehicle's own light (no owner), then four beam lights per lamp.
    ASSERT_EQ(light_source_count, 9u);
    // The object's z of 50 plus 30 from the mesh's light vertex. With no instance made for the
    // vehicle, the light has no owner to name.
    EXPECT_EQ(light_sources[0].z, 80.0f);
    EXPECT_EQ(light_sources[0].light_owner, 0xFFFF);
    // 960 divided by 1, 2, 3 and 4, so the beam's lights are listed from the far end towards the
    // lamp.
    const float d[4] = {960, 480, 320, 240};
    for (int k = 0; k < 4; ++k) {
        const light_source& L = light_sources[1 + k];
        // A tenth of the distance for a lamp of radius 64, as the beam is 1280 long: 96, 48, 32
        // and 24. The first light sits at z 1060 and reaches from 868 to 1252. Its colour index is
        // 0 although the lamp's is 12.
        const float r = d[k] * 2.0f * 64.0f / 1280.0f;
        EXPECT_EQ(L.x, 0.0f);
        EXPECT_EQ(L.z, 100.0f + d[k]);   // forward is +z for a lamp with no turn
        EXPECT_EQ(L.radius, r);
        EXPECT_EQ(L.light_scale, 255.0f / (2.0f * r));
        EXPECT_EQ(L.light_colour_index, 0);
        EXPECT_EQ(L.light_owner, 0xFFFF);
        EXPECT_EQ(L.view_box_reach[4], 100.0f + d[k] - 2.0f * r);
        EXPECT_EQ(L.view_box_reach[5], 100.0f + d[k] + 2.0f * r);
    }
}

TEST_F(SceneTest, OutOfRangeObjectsOnlyLight)
{
    // Out by fast distance (3000 + 250 - 10 > 3200), in light range (3000 - 10 <= 3200).
    game_object& far_glow = object(1000, 0, 3000, 172, 10);
    far_glow.light_switch = 1, far_glow.light_radius = 5.0f;
    // Behind the camera: a model light at its light vertex, owned by nothing.
    game_object& behind = object(0, 0, -100, 30, 10);
    behind.light_switch = 1, behind.light_radius = 5.0f;
    behind.render_mesh = mesh.data();
    game_object& dark = object(0, 0, -100, 30, 10);
    dark.light_switch = 4;   // light byte AND 3 = 0: nothing
    dark.light_radius = 5.0f;
    // 3211 - 10 = 3201 is past 3200, so this lamp must give neither a cone nor its four beam
    // lights, although it is switched on.
    game_object& too_far = object(0, 0, 3211, 202, 10);   // vz - radius beyond the far distance
    too_far.light_switch = 1;
    glide_scene_pass();
    EXPECT_EQ(model_instance_count, 0u);
    EXPECT_EQ(layer_key_count, 0u);
    EXPECT_EQ(lamp_cone_glide_count, 0u);
    ASSERT_EQ(light_source_count, 2u);
    EXPECT_EQ(light_sources[0].x, 1000.0f);
    // 3000 + 16 * 5, the wide box of a point light.
    EXPECT_EQ(light_sources[0].view_box_reach[5], 3080.0f);
    EXPECT_EQ(light_sources[1].z, -70.0f);
    EXPECT_EQ(light_sources[1].light_owner, 0xFFFF);
    // The light is at -100 + 30 = -70 and reaches 4 * 5 further, to -50. Its box lies wholly
    // behind the camera and the light is still listed.
    EXPECT_EQ(light_sources[1].view_box_reach[5], -50.0f);
}

TEST_F(SceneTest, LampConeListDropsAndCountsWhenFull)
{
    // A full cone list must not stop the pass. The last check also needs the lamps, at four lights
    // each, to be enough to fill the light list, so a change to either capacity can affect it.
    for (int i = 0; i < md::glide::LAMP_CONE_CAPACITY + 2; ++i)
        object(0, 0, 100, 202).light_switch = 1;
    glide_scene_pass();
    EXPECT_EQ(lamp_cone_glide_count, uint32_t(md::glide::LAMP_CONE_CAPACITY));
    EXPECT_EQ(scene_drops.layers, 2u);
    EXPECT_EQ(light_source_count, uint32_t(LIGHT_SOURCE_CAPACITY));
}

TEST_F(SceneTest, GlowAndGlowPointSpritesWithKeys)
{
    // Lands at x = 32 + 320 = 352 and y = 16 + 160 = 176, with pitch and yaw as half width and
    // half height. The key is 256 * 8 = 2048.
    game_object& glow = object(32, -16, 256, 172);
    glow.pitch = 12.0f, glow.yaw = 6.0f;
    game_object& ship = object(0, 0, 160, 30);
    ship.render_mesh = mesh.data();
    // Bits 0 and 1 switch on the first two glow points, and class_words[n] describes point n.
    ship.glow_mask = 0x0003;
    ship.class_words[0] = 0x0805;   // size 8, colour 5
    ship.class_words[1] = 0x1021;   // size 16, colour 0x21
    glide_scene_pass();

    // The glow comes first and then the ship's two points, in list order. The ship's own model
    // goes to the instances and takes no key.
    ASSERT_EQ(layer_key_count, 3u);
    expect_sprite(0, {172, 4, 352.0f, 176.0f, 12.0f, 6.0f, 2048});
    EXPECT_EQ(sprite(0).inverse_depth, 1.0f / 256.0f);
    // Glow point 0 at vertex (10, 20, 30): view (10, 20, 190).
    expect_sprite(1, {0, 5, 10.0f * 256.0f / 190.0f + 320.0f, 20.0f * -256.0f / 190.0f + 160.0f, 8.0f * 256.0f / 190.0f,
                      std::fabs(8.0f * -256.0f / 190.0f), 1520});
    // Glow point 1 at vertex 0: the object's centre.
    expect_sprite(2, {0, 0x21, 320.0f, 160.0f, 16.0f * 256.0f / 160.0f, 16.0f * 256.0f / 160.0f, 1280});
}

TEST_F(SceneTest, SpritesOverlapTheViewOrAreLeftOut)
{
    // Half width 4 pixels at vz 256: centre x = right edge + 4 touches the view, + 4.01 does not.
    object(4 + 320, 0, 256, 172).pitch = 4.0f;
    // The left edge falls at 640.01, just outside. The sprite is left out without a gap, so the
    // next one kept is record 1.
    object(4.01f + 320, 0, 256, 172).pitch = 4.0f;
    // Depth keys past 4095 units hold at 32767.
    far_distance = 10000.0f;
    // 5000 * 8 = 40000 does not fit in 16 signed bits and would wrap to -25536, which would
    // misplace a far sprite in depth order.
    object(0, 0, 5000, 172).pitch = 100.0f;
    glide_scene_pass();
    ASSERT_EQ(layer_key_count, 2u);
    EXPECT_EQ(sprite(0).a, 644.0f);
    EXPECT_EQ(sprite(1).depth_key, 32767);
    EXPECT_EQ(glide_sprite_keys[1] >> 16, 32767u);
}

TEST_F(SceneTest, ExplosionAddsItsFlareAndDrawsItsImageClamped)
{
    game_object& e = object(0, 0, 256, 204);
    e.pitch = 40.0f, e.yaw = 170.0f;   // quad 280..360 x -10..330 at vz 256
    // The low byte alone is the frame; the 3 above it must not reach the record or the image's
    // slot.
    e.serial = 0x305;                  // frame 5
    e.roll = from_bits(0x22);          // colour index 0x22
    e.light_switch = 1, e.light_radius = 30.0f;
    glide_scene_pass();

    // The flare is the one keyed sprite. The explosion's own image is drawn during the pass and
    // shows up in the recorded calls instead.
    ASSERT_EQ(layer_key_count, 1u);
    EXPECT_EQ(sprite(0).type, 204);
    EXPECT_EQ(sprite(0).frame, 5);
    EXPECT_EQ(sprite(0).colour_index, 0x22);
    EXPECT_EQ(light_source_count, 1u);

    const std::vector<glide_call> draws = glide_calls_named("grDrawPolygon");
    ASSERT_EQ(draws.size(), 1u);
    const std::vector<glide_call> sources = glide_calls_named("grTexSource");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].args[1], double((93 + 32 + 5) * 0x1000));
    EXPECT_EQ(sources[0].tex_info.format, GR_TEXFMT_ARGB_1555);

    const float oow = 1.0f / 256.0f;
    // The view's top edge cuts 10 pixels off the quad. The image coordinate steps 127 for each
    // half height of 170, so it starts at about 7.47; spreading 255 over the full 340 would give
    // 7.5 and fail. Glide takes coordinates already multiplied by 1/w, hence oow.
    const float t_top = (0.0f - -10.0f) * 127.0f / 170.0f * oow;
    // Corners run top left, bottom left, bottom right, top right.
    const float xs[4] = {280, 280, 360, 360}, ys[4] = {0, 330, 330, 0};
    const float ss[4] = {0, 0, 255 * oow, 255 * oow}, ts[4] = {t_top, 255 * oow, 255 * oow, t_top};
    for (int k = 0; k < 4; ++k) {
        const GrVertex& v = draws[0].vertices[k];
        EXPECT_EQ(v.x, xs[k]) << k;
        EXPECT_EQ(v.y, ys[k]) << k;
        EXPECT_EQ(v.oow, oow) << k;
        EXPECT_EQ(v.a, 255.0f) << k;
        EXPECT_FLOAT_EQ(v.tmuvtx[0].sow, ss[k]) << k;
        EXPECT_FLOAT_EQ(v.tmuvtx[0].tow, ts[k]) << k;
    }
    // The pass leaves a four-vertex polygon with alpha 255.
    EXPECT_EQ(clipped_polygon.count, 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(glide_poly.vertices[k].a, 255.0f);
}

TEST_F(SceneTest, NearBubblesBecomeSpritesFarOnesAreDrawnWhenWhollyInside)
{
    // Depth 200 divides the two paths: a bubble nearer than that becomes a sprite record, and one
    // at exactly 200 is drawn during the pass.
    part(0, 0, 199.9f, 201).size_a = 10.0f;
    particles[particle_list[0]].size_b = 5.0f;
    part(0, 0, 200.0f, 201).size_a = 10.0f;
    particles[particle_list[1]].size_b = 5.0f;
    glide_scene_pass();

    ASSERT_EQ(layer_key_count, 1u);
    const glide_sprite_record& b = sprite(0);
    EXPECT_EQ(b.type, 201);
    const float w = 10.0f * 256.0f / 199.9f, h = std::fabs(5.0f * -256.0f / 199.9f);
    // For a bubble the four values are left, right, top and bottom edges, not the centre and half
    // sizes that other sprites store.
    EXPECT_EQ(b.a, r16(320.0f - w));
    EXPECT_EQ(b.b, r16(320.0f + w));
    EXPECT_EQ(b.c, r16(160.0f - h));
    EXPECT_EQ(b.d, r16(160.0f + h));
    EXPECT_EQ(b.depth_key, 1599);

    // At 200 it is drawn at once: opaque bubble image, corners rounded to 1/16 pixel.
    const std::vector<glide_call> draws = glide_calls_named("grDrawPolygon");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(glide_calls_named("grTexSource")[0].args[1], double(91 * 0x1000));
    const GrVertex* v = draws[0].vertices.data();
    EXPECT_EQ(v[0].x, 307.1875f);   // 320 - 12.8
    EXPECT_EQ(v[2].x, 332.8125f);
    EXPECT_EQ(v[0].y, 153.625f);    // 160 - 6.4
    EXPECT_EQ(v[1].y, 166.375f);
    EXPECT_EQ(v[0].a, 255.0f);
    EXPECT_EQ(v[2].tmuvtx[0].sow, 255.0f * (1.0f / 200.0f));
}

TEST_F(SceneTest, QuadsCrossingTheBorderByAFractionAreNotDrawn)
{
    // Bubble at vz 256 with half width 4: left edge at -0.01.
    part(-320 + 3.99f, 0, 256, 201).size_a = 4.0f;
    // The bubble before this one overshoots by 0.01, which rounding to 1/16 pixel would turn into
    // 0. The border test therefore has to use the position before rounding.
    part(-320 + 4.0f, 0, 256, 201).size_a = 4.0f;   // exactly on the edge: drawn
    // Drifting particles: half size 0.75 at vz 256.
    part(0, (160.0f - 479.3f) / 256.0f * 256.0f, 256, 205);
    // The particle before this one has its centre at y 479.3, and 0.75 more reaches 480.05, past
    // the bottom edge. This one sits at the projection centre and must be drawn.
    particle& drift = part(0, 0, 256, 205);
    drift.colour = from_bits(0x11223344);
    glide_scene_pass();

    const std::vector<glide_call> draws = glide_calls_named("grDrawPolygon");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].vertices[0].x, 0.0f);
    const std::vector<glide_call> colours = glide_calls_named("grConstantColorValue");
    // One colour call for two drifting particles: the one left out must not set a colour either.
    ASSERT_EQ(colours.size(), 1u);
    EXPECT_EQ(colours[0].args[0], double(0x11223344u));
    EXPECT_EQ(glide_calls_named("guColorCombineFunction").back().args[0], double(GR_COLORCOMBINE_CCRGB));
    const GrVertex* v = draws[1].vertices.data();
    EXPECT_EQ(v[0].x, 319.25f);
    EXPECT_EQ(v[2].x, 320.75f);
    EXPECT_EQ(v[0].y, 159.25f);
    EXPECT_EQ(v[1].y, 160.75f);
}

TEST_F(SceneTest, SmokeLightParticlesAndDebris)
{
    particle& smoke = part(0, 0, 100, 207);
    smoke.life = 40;   // frame (63 - 40) / 2 = 11
    smoke.size_a = 3.0f, smoke.size_b = 4.0f;
    // The colour index is the low byte of these bits, 0x34; the 0x12 above it is ignored.
    smoke.colour = from_bits(0x1234);
    particle& light = part(10, 0, 100, 208, 50.0f);
    light.size_a = 5.0f, light.size_b = 6.0f;
    part(0, 0, 100, 208, 0.0f);   // no radius: nothing
    particle& piece = part(0, 5, 100, 150, 7.0f);
    piece.size_a = 0.1f, piece.size_b = 0.2f, piece.colour = 0.3f;
    // The pass hands the pointer on to the instance without needing valid mesh data, so four zero
    // bytes are enough here.
    uint8_t dummy_mesh[4] = {};
    piece.mesh = dummy_mesh;
    glide_scene_pass();

    ASSERT_EQ(layer_key_count, 2u);
    EXPECT_EQ(sprite(0).type, 207);
    EXPECT_EQ(sprite(0).frame, 11);
    EXPECT_EQ(sprite(0).colour_index, 0x34);
    EXPECT_EQ(sprite(0).c, 3.0f * 256.0f / 100.0f);
    EXPECT_EQ(sprite(1).type, 208);
    EXPECT_EQ(sprite(1).colour_index, 0);

    ASSERT_EQ(light_source_count, 1u);
    const light_source& L = light_sources[0];
    EXPECT_EQ(L.x, 10.0f);
    EXPECT_EQ(L.radius, 50.0f);
    // (255 - 5) / 50 = 5, with size_a taken off the full brightness. The box reaches one radius
    // each way, from 10 - 50 to 10 + 50, not several as for object lights.
    EXPECT_EQ(L.light_scale, (255.0f - 5.0f) / 50.0f);
    EXPECT_EQ(L.light_colour_index, 0);
    EXPECT_EQ(L.view_box_reach[0], -40.0f);
    EXPECT_EQ(L.view_box_reach[1], 60.0f);

    ASSERT_EQ(model_instance_count, 1u);
    const model_instance& mi = model_instances[0];
    EXPECT_EQ(mi.flags, 1);
    EXPECT_EQ(mi.class_code, 150);
    EXPECT_EQ(mi.y, 5.0f);
    // Debris keeps its angles in the fields that other particles use for sizes and colour, so
    // size_a, size_b and colour come out as pitch, yaw and roll.
    EXPECT_EQ(mi.pitch, 0.1f);
    EXPECT_EQ(mi.yaw, 0.2f);
    EXPECT_EQ(mi.roll, 0.3f);
    EXPECT_EQ(mi.radius, 7.0f);
    EXPECT_EQ(mi.mesh, dummy_mesh);
}

TEST_F(SceneTest, WorldFrameSetsTheLineBoundsAndSkipsBracketsInTheFrontEnd)
{
    // The bounds are cut to whole pixels before they are scaled: 639.9 gives 639 * 16 = 10224, not
    // 10238.
    view_right = 639.9f, view_bottom = 479.5f;
    // With the depth grid off and no visible cells, the ship's bracket is what remains to draw
    // lines.
    depth_grid_enabled = 0;
    visible_cell_count = 0;
    game_object& ship = object(0, 0, 256, 3);   // bracketed (0x244)
    ship.radius = 10.0f;
    uint8_t empty_mesh[48] = {};
    ship.render_mesh = empty_mesh;
    game_flags = GAME_FLAG_FRONT_END;
    glide_render_world();
    EXPECT_EQ(view_rect_x16[0], 0);
    EXPECT_EQ(view_rect_x16[1], 639 * 16);
    EXPECT_EQ(view_rect_x16[2], 0);
    EXPECT_EQ(view_rect_x16[3], 479 * 16);
    EXPECT_TRUE(glide_calls_named("grDrawLine").empty());

    game_flags = 0;
    // The recorder adds to its list, so the first frame's calls are removed before the second
    // frame's lines are counted.
    glide_calls_clear();
    glide_render_world();
    EXPECT_EQ(glide_calls_named("grDrawLine").size(), 8u);
    // SetUp does not touch this global, so it has to be put back here for the tests that follow.
    depth_grid_enabled = 1;
}

} // namespace
