// Model instance draw and the model triangle set-ups: corner order, vertex light and texture
// scale, the 64 and 128 texel inserters seen in the frame, skipped polygons, and the point-light
// gains of the set-ups.
#include "engine/soft/soft.h"

#include "span/span_buffer.h"
#include "model_mesh.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/engine/soft/probe_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint16_t SENTINEL = 0xDEAD;
constexpr uint32_t PITCH = 1280;
constexpr int SLOT64 = SOFT_SLOT_FIRST + 10;  // class 7: first slot 10, texture 0
constexpr int SLOT128 = SOFT_SLOT_FIRST + 11; // texture 1
constexpr int SLOT_EMPTY = SOFT_SLOT_FIRST + 12;
// Declared as 128 x 128, which takes 32768 bytes, but backed by the 8192 bytes of the 64 x 64
// texture.
constexpr int SLOT_SHORT = SOFT_SLOT_FIRST + 13;
constexpr uint8_t CLASS = 7;

std::vector<uint16_t> frame(PITCH / 2 * 480);
uint16_t texels64[64 * 64];
uint16_t texels128[128 * 128];

// A texel names its own coordinates (up to 127): u in bits 0-4 and 11-12, v in bits 6-10 and 13-14.
uint16_t texel_of(int u, int v) { return uint16_t((u & 31) | (v & 31) << 6 | (u >> 5) << 11 | (v >> 5) << 13); }
// Undoes texel_of: u 100 is stored as 4 in the low bits and 3 in bits 11-12, and comes back as 4 |
// 3 << 5 = 100.
int texel_u(uint16_t t) { return (t & 31) | ((t >> 11) & 3) << 5; }
// Bits 5 and 15 stay clear in the texels. The sentinel has both set, so a drawn pixel cannot be
// mistaken for an untouched one.
int texel_v(uint16_t t) { return ((t >> 6) & 31) | ((t >> 13) & 3) << 5; }

// Triangle in the plane z = 256 (screen offsets = view x, -y), counter-clockwise on the screen:
// corners A (220, 140), B (220, 340), C (420, 140), texture coordinates (0, 0), (0, 1), (1, 0).
const std::vector<float> TRIANGLE = {-100, 100, 256, -100, -100, 256, 100, 100, 256};

test_polygon polygon(uint8_t texture, uint8_t la, uint8_t lb, uint8_t lc)
{
    // Light bytes and texture coordinates are given in the order A, B, C; the set-up vertices come
    // out as C, A, B, so the expectations below are permuted.
    return test_polygon{texture, {la, lb, lc}, {0, 1, 2}, {{0, 0}, {0, 1}, {1, 0}}};
}

// Sets up by hand what a whole frame would prepare: projection, frame geometry, span buffer,
// texture slots and light tables. The tests can then call sw_draw_model_instance directly and
// inspect both the set-up vertices and the pixels.
class ModelDraw : public ::testing::Test {
protected:
    void SetUp() override
    {
        pools_clear();
        game_flags = 0;
        camera_mode = 0;
        const float pose[6] = {0, 0, 0, 0, 0, 0};
        std::memcpy(camera_record_pose(0), pose, sizeof pose);
        view_range_set(10);
        // Distances times 65536 in falling order: 2200 at index 1 down to 100 at index 22, between
        // the largest value and 0. Depth 256 lies below entries 0 to 20 (entry 20 is 300, entry 21
        // is 200), which gives the 21 levels used by the light test.
        distance_levels[0] = 0xFFFFFFFFu;
        for (int j = 1; j < 23; ++j)
            distance_levels[j] = uint32_t(2300 - 100 * j) * 65536u;
        distance_levels[23] = 0;

        for (int v = 0; v < 64; ++v)
            for (int u = 0; u < 64; ++u)
                texels64[v * 64 + u] = texel_of(u, v);
        for (int v = 0; v < 128; ++v)
            for (int u = 0; u < 128; ++u)
                texels128[v * 128 + u] = texel_of(u, v);
        slot_set(SLOT64, texels64, SIZE_64, sizeof texels64);
        slot_set(SLOT128, texels128, SIZE_128, sizeof texels128);
        slot_set(SLOT_EMPTY, nullptr, SIZE_64, 0);
        slot_set(SLOT_SHORT, texels64, SIZE_128, sizeof texels64);
        class_first_slot_soft[CLASS] = 10;
        // Every level shows the texel unchanged (bit 5 is not used).
        for (int k = 0; k < LIGHT_LEVELS; ++k)
            for (int c = 0; c < 32; ++c) {
                light_tables[0][0][k][c] = uint16_t(c);
                light_tables[0][1][k][c] = uint16_t(c << 6);
                light_tables[0][2][k][c] = uint16_t(c << 11);
            }

        // The negative y scale makes view y point up the screen: (100, 100, 256) lands on column
        // 320 + 100 = 420 and row 240 - 100 = 140.
        proj_scale_x = 256.0f, proj_scale_y = -256.0f;
        proj_centre_x = 320.0f, proj_centre_y = 240.0f;
        view_left = 0, view_top = 0, view_right = 640, view_bottom = 480;
        span_row_stride = 1200;
        sw_frame = sw_frame_geometry{};
        sw_frame.frame_base = reinterpret_cast<uint8_t*>(frame.data());
        sw_frame.view_right = 640;
        sw_frame.view_bottom = 480;
        sw_frame.view_width = 640;
        sw_frame.frame_pitch = int32_t(PITCH);
        std::fill(frame.begin(), frame.end(), SENTINEL);
        md::span::SbufResetParams p;
        ASSERT_TRUE(md::span::sbuf_reset(p));
        std::memset(depth_buffer, 0xFF, sizeof depth_buffer);
        light_source_count = 0;
        model_instance_count = 0;
    }

    static void slot_set(int slot, const uint16_t* texels, uint8_t size, uint32_t bytes)
    {
        // Only the address is kept, so the texels must outlive the draw. Size and byte count are
        // separate, which lets a test declare a slot larger than its data.
        texture_slot_address[slot] = reinterpret_cast<uintptr_t>(texels);
        texture_slot_size[slot] = size;
        texture_slot_bytes[slot] = bytes;
    }

    uint32_t instance_add(const std::vector<uint8_t>& mesh, uint16_t flags = 0)
    {
        model_instance& mi = model_instances[model_instance_count];
        mi = model_instance{};
        // The mesh is not copied: the vector has to stay alive until the draw is done, so callers
        // keep it in a named variable. The other fields stay zero, and with the camera at the
        // origin mesh coordinates are view coordinates.
        mi.mesh = mesh.data();
        mi.class_code = CLASS;
        mi.flags = flags;
        return model_instance_count++;
    }

    void light_add(float x, float y, float z, float r, uint16_t owner)
    {
        light_source& L = light_sources[light_source_count++];
        L = light_source{};
        L.x = x, L.y = y, L.z = z;
        L.radius = r;
        // Light falls by 24 levels over the reach of 4 * r. With r = 128 the reach is 512 and the
        // scale 24 / 512 = 0.046875, so a distance of 200 costs 9.375 levels. A radius of 0 would
        // divide by zero.
        L.light_scale = 24.0f / (4 * r);
        L.light_use = 1;
        L.light_owner = owner;
        const float h = 4 * r;
        // Lower and upper bound for each axis in turn, a cube around the light that extends by its
        // reach.
        const float box[6] = {x - h, x + h, y - h, y + h, z - h, z + h};
        std::memcpy(L.view_box_reach, box, sizeof box);
    }

    static uint16_t at(int x, int y) { return frame[size_t(y) * (PITCH / 2) + size_t(x)]; }

    static int pixels_drawn()
    {
        int n = 0;
        for (uint16_t p : frame)
            n += p != SENTINEL;
        return n;
    }
};

TEST_F(ModelDraw, SetUpVerticesTakeCornersCABWithHighNibbleLight)
{
    struct Case {
        uint8_t texture;
        float scale;
    } cases[] = {{0, 63.0f}, {1, 127.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.texture));
        // The high nibble is the light: 0x10 gives 1, 0xF7 gives 15 and 0x0F gives 0, so a low
        // nibble that leaked in would show.
        std::vector<uint8_t> mesh = build_mesh(TRIANGLE, {polygon(c.texture, 0x10, 0xF7, 0x0F)});
        // Distinct texture coordinates per corner: A (0.5, 0.25), B (0, 1), C (1, 0).
        const float uv_a[2] = {0.5f, 0.25f};
        // The record follows the header and three vertices, and its uv entries are byte offsets
        // from the start of the mesh. It is copied out to find where corner A's pair lies, and
        // that pair is then overwritten in place.
        mesh_polygon p;
        std::memcpy(&p, mesh.data() + MESH_HEADER_BYTES + 3 * MESH_VERTEX_BYTES, sizeof p);
        std::memcpy(mesh.data() + p.uv[0], uv_a, sizeof uv_a);
        model_instance_count = 0;
        sw_draw_model_instance(instance_add(mesh));
        const setup_vertex* s = setup_vertices;
        // Vertex 0 is corner C, 1 is A, 2 is B.
        EXPECT_EQ(s[0].attr1, 0.0f); // 0x0F
        EXPECT_EQ(s[1].attr1, 1.0f); // 0x10
        EXPECT_EQ(s[2].attr1, 15.0f); // 0xF7
        // The scale is one less than the texture's side, so coordinate 1 lands on the last texel,
        // 63 or 127, not one past it.
        EXPECT_EQ(s[0].u, c.scale);
        EXPECT_EQ(s[0].v, 0.0f);
        EXPECT_EQ(s[1].u, 0.5f * c.scale);
        EXPECT_EQ(s[1].v, 0.25f * c.scale);
        EXPECT_EQ(s[2].u, 0.0f);
        EXPECT_EQ(s[2].v, c.scale);
        EXPECT_EQ(s[0].X, 100.0f);
        EXPECT_EQ(s[0].Y, 100.0f);
        EXPECT_EQ(s[1].X, -100.0f);
        EXPECT_EQ(s[1].Y, 100.0f);
        EXPECT_EQ(s[2].Y, -100.0f);
        EXPECT_EQ(s[0].z, 256.0f);
        // Equal to (100 - 0.5) * 256: divided by z, it is the offset from the centre less half a
        // pixel.
        EXPECT_EQ(s[0].x, 256.0f * 100.0f - 128.0f);
        EXPECT_EQ(s[0].y, -256.0f * 100.0f - 128.0f);
        // View vertices keep the order of the mesh, so C is number 2 here although it is number 0
        // in the set-up.
        EXPECT_EQ(model_view_vertices[2].x, 100.0f);
        EXPECT_EQ(model_view_vertices[2].sx, 420.0f);
        EXPECT_EQ(model_view_vertices[2].sy, 140.0f);
    }
}

TEST_F(ModelDraw, TextureSizeChoosesScaleAndInserter)
{
    // The pixel at (400, 150) lies 180.5 pixels right of A and 10.5 below it.
    struct Case {
        uint8_t texture;
        float scale;
        int mask;
    } cases[] = {{0, 63.0f, 63}, {1, 127.0f, 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.texture));
        // Both cases draw the same outline, so frame and span buffer start afresh; otherwise
        // pixels of the first case could pass for those of the second.
        std::fill(frame.begin(), frame.end(), SENTINEL);
        md::span::SbufResetParams reset;
        ASSERT_TRUE(md::span::sbuf_reset(reset));
        const std::vector<uint8_t> mesh = build_mesh(TRIANGLE, {polygon(c.texture, 0x80, 0x80, 0x80)});
        model_instance_count = 0;
        const uint32_t n = instance_add(mesh);
        sw_draw_model_instance(n);
        EXPECT_NE(model_instances[n].flags & 0x100, 0) << "drawn bit";
        const uint16_t p = at(400, 150);
        ASSERT_NE(p, SENTINEL);
        const int u = texel_u(p), v = texel_v(p);
        // The triangle has constant depth, so the coordinates run linearly over its 200 pixels: u
        // is 56.9 at scale 63 and 114.6 at scale 127, v is 3.3 and 6.7.
        const float eu = 180.5f / 200.0f * c.scale, ev = 10.5f / 200.0f * c.scale;
        EXPECT_NEAR(u, int(eu), 1);
        EXPECT_NEAR(v, int(ev), 1);
        EXPECT_LE(u, c.mask);
        // Inside the triangle only: nothing right of the diagonal.
        EXPECT_EQ(at(400, 300), SENTINEL);
        // The diagonal from B to C is the line x + y = 560: this point sums to 550 and lies
        // inside, the one above sums to 700 and lies outside.
        EXPECT_NE(at(230, 320), SENTINEL);
    }
}

TEST_F(ModelDraw, NothingDrawnForNearTrianglesBadReferencesAndMissingTextures)
{
    struct Case {
        const char* name;
        std::vector<float> xyz;
        uint8_t texture;
        uint16_t bad_reference; // 0: keep the polygon's own
    } cases[] = {
        {"nearer than the near plane", {-1, 1, 0.5f, 1, 1, 0.5f, -1, -1, 0.75f}, 0, 0},
        {"reference past the vertices", TRIANGLE, 0, 3 * 24},
        {"reference inside a vertex", TRIANGLE, 0, 25},
        {"slot without texels", TRIANGLE, 2, 0},
        {"slot too short for its size", TRIANGLE, 3, 0},
    };
    // Texture 2 leads to the slot without an address and texture 3 to the one that declares more
    // texels than it has. Valid references are 0, 24 and 48, so 72 is the first past the end and
    // 25 falls within vertex 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mesh = build_mesh(c.xyz, {polygon(c.texture, 0x80, 0x80, 0x80)});
        if (c.bad_reference) {
            // A 16-bit vertex reference lies 6 bytes into the first polygon record.
            const size_t at_ref = MESH_HEADER_BYTES + 3 * MESH_VERTEX_BYTES + 6;
            std::memcpy(mesh.data() + at_ref, &c.bad_reference, 2);
        }
        model_instance_count = 0;
        const uint32_t n = instance_add(mesh);
        sw_draw_model_instance(n);
        EXPECT_EQ(model_instances[n].flags & 0x100, 0);
        EXPECT_EQ(pixels_drawn(), 0);
    }
}

TEST_F(ModelDraw, MeshesWithoutPolygonsOrWithTooManyVertices)
{
    const std::vector<uint8_t> empty = build_mesh(TRIANGLE, {});
    // The 7 is a marker: it is replaced when the vertices are transformed, even if there is no
    // polygon to draw.
    model_view_vertices[2].x = 7;
    sw_draw_model_instance(instance_add(empty));
    EXPECT_EQ(model_view_vertices[2].x, 100.0f); // transformed
    EXPECT_EQ(pixels_drawn(), 0);

    // One vertex more than the view vertex array can hold. The marker in element 0 must survive,
    // which shows that the mesh is refused before the first vertex is transformed.
    std::vector<float> many(3 * (MODEL_VIEW_VERTEX_CAPACITY + 1), 5.0f);
    const std::vector<uint8_t> big = build_mesh(many, {polygon(0, 0x80, 0x80, 0x80)});
    model_view_vertices[0].x = 7;
    sw_draw_model_instance(instance_add(big));
    EXPECT_EQ(model_view_vertices[0].x, 7.0f); // skipped whole
    EXPECT_EQ(pixels_drawn(), 0);

    // An index past the instance list draws nothing.
    sw_draw_model_instance(model_instance_count);
    // The largest index, besides the one just past the end, covers a bound check that would wrap
    // when adding to it.
    sw_draw_model_instance(0xFFFFFFFFu);
    EXPECT_EQ(pixels_drawn(), 0);
}

TEST_F(ModelDraw, PointLightGainsOfTheSetUp)
{
    // At z 256, 21 distance levels lie beyond the vertices (D = 21). Corner C = (100, 100),
    // A = (-100, 100), B = (-100, -100); C is 200 from A and 250 (estimate) from B.
    struct Light {
        float x, y, z, r;
        uint16_t owner;
    };
    struct Case {
        const char* name;
        std::vector<Light> lights;
        bool particle;
        float gain[3]; // vertices 0 (C), 1 (A), 2 (B)
    } cases[] = {
        {"no light", {}, false, {0, 0, 0}},
        {"at C, reach 512", {{100, 100, 256, 128, 0xFFFF}}, false, {21, 24 - (9.375f + 3), 24 - (11.71875f + 3)}},
        {"particle instance", {{100, 100, 256, 128, 0xFFFF}}, true, {0, 0, 0}},
        {"owned by the instance", {{100, 100, 256, 128, 0}}, false, {0, 0, 0}},
        {"owned by another", {{100, 100, 256, 128, 1}}, false, {21, 24 - (9.375f + 3), 24 - (11.71875f + 3)}},
        {"short reach: s > D", {{100, 100, 256, 8, 0xFFFF}}, false, {21, 0, 0}},
        {"box holds no vertex", {{0, 0, 256, 16, 0xFFFF}}, false, {0, 0, 0}},
        {"two at C", {{100, 100, 256, 8, 0xFFFF}, {100, 100, 256, 8, 0xFFFF}}, false, {42, 0, 0}},
        {"s == D gains 0", {{100, 72, 256, 8, 0xFFFF}}, false, {0, 0, 0}},
        {"s == D - 3 gains 3", {{100, 76, 256, 8, 0xFFFF}}, false, {3, 0, 0}},
    };
    // A gain is D minus the scaled distance, and 0 once that distance reaches D = 21. With r = 8
    // the scale is 24 / 32 = 0.75: a light 28 from C costs 21 and adds nothing, one 24 away costs
    // 18 and adds 3. Gains of several lights add up, so two lights at C give 42.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, since light_add appends and gains accumulate.
        light_source_count = 0;
        for (const Light& l : c.lights)
            light_add(l.x, l.y, l.z, l.r, l.owner);
        const std::vector<uint8_t> mesh = build_mesh(TRIANGLE, {polygon(1, 0x30, 0x40, 0x50)});
        model_instance_count = 0;
        // The instance gets index 0 again, which is why owner 0 means the instance itself in the
        // table and owner 1 another one.
        sw_draw_model_instance(instance_add(mesh, c.particle ? INSTANCE_PARTICLE : 0));
        // The base lights are the high nibbles of C, A and B: 5, 3 and 4.
        EXPECT_EQ(setup_vertices[0].attr1, 5.0f + c.gain[0]);
        EXPECT_EQ(setup_vertices[1].attr1, 3.0f + c.gain[1]);
        EXPECT_EQ(setup_vertices[2].attr1, 4.0f + c.gain[2]);
    }
}

} // namespace

namespace {

uint16_t pixel_at(int x, int y) { return frame[size_t(y) * (PITCH / 2) + size_t(x)]; }

// Flat colours with bit 5 clear in both marks, so the identity light tables pass them unchanged
// and a pixel tells ground from model.
constexpr uint16_t GROUND_MARK = 0x0842;
constexpr uint16_t MODEL_MARK = 0x1111;
constexpr int GROUND_SLOT = 5;
constexpr uint8_t MODEL_CLASS = 30;
uint16_t ground_texels[64 * 64];
uint16_t model_texels[64 * 64];

// The whole software frame over flat ground: an object in front of the camera becomes an
// instance, is listed in its cells, and is drawn once by the cell walk over the ground.
TEST(ModelInFrame, ObjectInFrontOfTheCameraIsDrawnOnceOverTheGround)
{
    std::fill(std::begin(ground_texels), std::end(ground_texels), GROUND_MARK);
    std::fill(std::begin(model_texels), std::end(model_texels), MODEL_MARK);
    texture_slot_address[GROUND_SLOT] = reinterpret_cast<uintptr_t>(ground_texels);
    texture_slot_size[GROUND_SLOT] = SIZE_64;
    texture_slot_bytes[GROUND_SLOT] = sizeof ground_texels;
    // The class's first slot is 20 and the polygon uses texture 0, so the model's texels belong in
    // SOFT_SLOT_FIRST + 20.
    class_first_slot_soft[MODEL_CLASS] = 20;
    texture_slot_address[SOFT_SLOT_FIRST + 20] = reinterpret_cast<uintptr_t>(model_texels);
    texture_slot_size[SOFT_SLOT_FIRST + 20] = SIZE_64;
    texture_slot_bytes[SOFT_SLOT_FIRST + 20] = sizeof model_texels;
    probe::light_tables_identity();
    probe::flat_ground(GROUND_SLOT);

    pools_clear();
    game_flags = 0;
    cockpit_kind = -1;
    probe::display.menu_visible = false;
    camera_mode = 0;
    view_object = -1;
    const float pose[6] = {0.0f, 200.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(camera_record_pose(0), pose, sizeof pose);
    camera_table[0].terrain_kind = 0;
    view_range_set(10);
    probe::display_full_res(PITCH);
    sw_hooks = {};
    sw_hooks.lock = [] { return static_cast<void*>(frame.data()); };
    sw_hooks.unlock = [] {};
    std::fill(frame.begin(), frame.end(), SENTINEL);

    // A triangle facing the camera 600 ahead, 50 below the eye, over the ground.
    std::vector<float> flat = TRIANGLE;
    // Sets the z of each vertex to 0. The triangle then lies in the object's own plane, and its
    // depth of 600 comes from the object's position alone.
    for (size_t k = 2; k < flat.size(); k += 3)
        flat[k] = 0.0f;
    const std::vector<uint8_t> flat_mesh = build_mesh(flat, {polygon(0, 0x80, 0x80, 0x80)});
    const int32_t i = object_spawn(0.0f, 150.0f, 600.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, MODEL_CLASS, 0, 100, 0);
    ASSERT_GE(i, 0);
    // The object only points at the mesh, so flat_mesh must stay alive until the frame has been
    // rendered.
    objects[i].render_mesh = flat_mesh.data();
    objects[i].radius = 150.0f; // reaches into four cells

    view_render_frame(probe::display);
    sw_hooks = {};
    ASSERT_EQ(model_instance_count, 1u);
    // The object is listed in four cells but has one instance; the walked flag checked below is
    // set when the cell walk has dealt with it.
    int listed = 0;
    for (const cell_head& h : cell_heads)
        listed += h.count;
    EXPECT_EQ(listed, 4);
    const model_instance& mi = model_instances[0];
    EXPECT_NE(mi.flags & INSTANCE_WALKED, 0);
    EXPECT_NE(mi.flags & 0x100, 0);
    // Corners project to (277.3, 138.7), (277.3, 224) and (362.7, 138.7).
    EXPECT_EQ(pixel_at(290, 150), MODEL_MARK);
    EXPECT_EQ(pixel_at(300, 160), MODEL_MARK);
    // The triangle's diagonal is about x + y = 501. This point sums to 560 and lies outside, while
    // the two above sum to 440 and 460.
    EXPECT_EQ(pixel_at(350, 210), GROUND_MARK); // beside the triangle, below the horizon
    EXPECT_EQ(pixel_at(290, 300), GROUND_MARK);
}

} // namespace
