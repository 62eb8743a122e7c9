// The golden scenes drawn by both renderers, as an oracle that is not the code that wrote the
// golden frames:
// - where the two renderers must agree, they do: which pixels the terrain covers, which each
//   model covers where it is seen (so also who hides whom), the pixels of each bubble and spark,
//   and the screen rectangle of each glow, flare and flash, within a pixel at the edges;
// - a few pixels of each scene have the colour worked out here from the shading formulas and the
//   demo pack's tables: the water, fully fogged ground, sparks and glow centres, and the board's
//   unlit ground, which its vertex colour keeps dark.
// Each check prints how far the two renderers differ.
#include "tests/engine/glide/board_world.h"
#include "tests/engine/glide/shading_formulas.h"
#include "tests/engine/soft/golden_scenes.h"

#include "span/span_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int W = 640, H = 480;
using golden_scene::EffectScene;

// ---- Pixel sets and how far two of them differ.
struct mask {
    std::vector<uint8_t> on = std::vector<uint8_t>(size_t(W) * H, 0);
    size_t count() const { return size_t(std::count(on.begin(), on.end(), 1)); }
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < W && y < H && on[size_t(y) * W + size_t(x)]; }
    bool near(int x, int y, int r) const
    {
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (at(x + dx, y + dy))
                    return true;
        return false;
    }
};

struct difference {
    size_t a, b;       // pixels of each
    size_t differing;  // pixels in one but not the other
    size_t beyond;     // pixels of one with none of the other within a pixel
};

difference compare(const mask& a, const mask& b)
{
    difference d{a.count(), b.count(), 0, 0};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool pa = a.at(x, y), pb = b.at(x, y);
            if (pa == pb)
                continue;
            ++d.differing;
            d.beyond += pa ? !b.near(x, y, 1) : !a.near(x, y, 1);
        }
    return d;
}

void report(const std::string& what, const difference& d)
{
    std::printf("[agreement] %-40s software %7zu  board %7zu  differing %6zu  beyond a pixel %zu\n", what.c_str(), d.a,
                d.b, d.differing, d.beyond);
}

// Pixels where two frames differ.
mask changed(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    mask m;
    for (size_t i = 0; i < m.on.size(); ++i)
        m.on[i] = a[i] != b[i];
    return m;
}

// ---- The two renderers' frames of the current world.
constexpr uint16_t SOFT_DEPTH_UNTOUCHED = 0x1357;
// No model, sprite or terrain over a model was drawn on the pixel (layers mark theirs 0xFFFF).
bool soft_nothing_drawn(uint16_t depth) { return depth == SOFT_DEPTH_UNTOUCHED || depth == 0xFFFF; }

struct frame_pair {
    std::vector<uint16_t> soft, soft_depth, board, board_depth;
};

// The software frame and the depth its models wrote (the depth buffer set to one value first:
// only what this frame writes differs from it).
void draw_soft(frame_pair& f)
{
    std::fill(std::begin(depth_buffer), std::end(depth_buffer), SOFT_DEPTH_UNTOUCHED);
    f.soft = board_world::soft_frame();
    f.soft_depth.assign(size_t(W) * H, 0);
    const size_t pitch = size_t(sw_frame.depth_pitch) / 2;
    for (int y = 0; y < H; ++y)
        std::memcpy(&f.soft_depth[size_t(y) * W], &depth_buffer[size_t(y) * pitch], size_t(W) * 2);
}

// The software terrain: every pixel a terrain span covers (the solid-terrain entries the frame's
// span buffer ends with).
mask soft_terrain()
{
    mask m;
    for (int y = 0; y < H; ++y) {
        const uint32_t* row = md::span::sbuf_row(uint32_t(y));
        uint32_t at = row[0];
        for (int guard = 0; at != md::span::SBUF_HEAD_EMPTY && at != md::span::SBUF_HEAD_FULL && at < 300 && guard < 300;
             ++guard) {
            const uint32_t e = row[at];
            if (md::span::entry_kind(e) == md::span::KIND_TERRAIN)
                for (uint32_t x = md::span::entry_start(e); x < md::span::entry_end(e) && x < uint32_t(W); ++x)
                    m.on[size_t(y) * W + x] = 1;
            const uint32_t next = md::span::entry_next(e);
            if (next == md::span::SBUF_NO_NEXT)
                break;
            at = next;
        }
    }
    return m;
}

mask board_written(const std::vector<uint16_t>& depth)
{
    mask m;
    for (size_t i = 0; i < m.on.size(); ++i)
        m.on[i] = depth[i] != 0xFFFF;
    return m;
}

// The world without some of its objects and particles, drawn by `draw`, then put back.
void without(const std::function<bool(int32_t)>& drop_object, const std::function<bool(int32_t)>& drop_particle,
             const std::function<void()>& draw)
{
    const std::vector<int32_t> objs(object_list, object_list + object_count);
    const std::vector<int32_t> parts(particle_list, particle_list + particle_count);
    object_count = 0;
    for (int32_t o : objs)
        if (!drop_object(o))
            object_list[object_count++] = o;
    particle_count = 0;
    for (size_t k = 0; k < parts.size(); ++k)
        if (!drop_particle(parts[k]))
            particle_list[particle_count++] = parts[k];
    draw();
    std::copy(objs.begin(), objs.end(), object_list);
    object_count = int32_t(objs.size());
    std::copy(parts.begin(), parts.end(), particle_list);
    particle_count = int32_t(parts.size());
}
bool none(int32_t) { return false; }
bool every(int32_t) { return true; }

// ---- Colours worked out from the shading formulas (tests/engine/glide/shading_formulas.h).
using namespace shading_formulas;

// A texel through light block 0 at level L.
uint16_t block0(uint16_t texel, int L)
{
    return pack565(shade(0, L, texel & 31, true), shade(1, L, (texel >> 6) & 31, true), shade(2, L, texel >> 11, true));
}
// The grey-8 colour of light block 4 (red full, blue and green at the texel gain) at level L.
uint16_t grey8_block4(int L)
{
    return pack565(shade(0, L, 8, false), shade(1, L, 8, false), shade(2, L, 8, true));
}

// The sums of the view range's nine-step depth tables (the renderer set-up): R = far plane,
// for b = 3..11 S += trunc(R / b), R -= R / b; entry i (1..7) holds the sum after 8 - i steps.
std::vector<uint32_t> depth_level_entries(float far)
{
    std::vector<uint32_t> sums;
    double R = far, S = 0;
    for (int b = 3; b <= 11; ++b) {
        sums.push_back(uint32_t(S));
        S += std::trunc(float(R) / float(b));
        R = float(R - float(R) / float(b));
    }
    // sums[k] is the sum after k steps; table entry 8 - k holds sums[k] x 8, entry 0 is all ones.
    std::vector<uint32_t> table(9);
    table[0] = 0xFFFFFFFFu;
    for (int k = 0; k < 8; ++k)
        table[size_t(8 - k)] = sums[size_t(k)] * 8;
    return table;
}
// A sprite's shade level: how many entries from the second on exceed its depth.
int sprite_level(uint32_t depth, const std::vector<uint32_t>& table)
{
    int n = 0;
    for (size_t i = 1; i < table.size() && table[i] > depth; ++i)
        ++n;
    return n;
}
// The first threshold of the depth cue, as a view depth: beyond it the cue light is below 0.
float cue_fog_depth(float far) { return float(depth_level_entries(far)[1] / 8); }

// The view depth of a board depth code (5 exponent bits + 8, 11 mantissa bits).
double board_w(uint16_t code)
{
    const int e = (code >> 11) - 8;
    return std::ldexp(1.0 + double(code & 2047) / 2048.0, e);
}

// ---- The scenes.
class RendererAgreement : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(board_world::start());
        depth_grid_enabled = 0;
        level_objects.assign(object_list, object_list + object_count);
    }
    void TearDown() override
    {
        depth_grid_enabled = 1;
        board_world::finish();
        board_world::view_range_cells = 12;
    }

    // Draws the current world in both renderers (the board opened for its frame and closed
    // after), the renderer switch loading each renderer's textures.
    frame_pair draw_both()
    {
        frame_pair f;
        const std::vector<float> pose(camera_record_pose(0), camera_record_pose(0) + 6);
        draw_soft(f);
        board_world::board_mode_set(true);
        std::copy(pose.begin(), pose.end(), camera_record_pose(0));
        f.board = board_world::board_frame(&f.board_depth);
        board_world::board_mode_set(false);
        std::copy(pose.begin(), pose.end(), camera_record_pose(0));
        return f;
    }
    std::vector<uint16_t> soft_only(std::vector<uint16_t>* depth = nullptr)
    {
        frame_pair f;
        draw_soft(f);
        if (depth)
            *depth = f.soft_depth;
        return f.soft;
    }

    // Terrain: the software frame's terrain spans against the pixels the board's terrain wrote
    // depth on, both drawn without objects and particles.
    void terrain_agrees(const std::string& scene)
    {
        mask soft, board;
        without(every, every, [&] {
            frame_pair f;
            draw_soft(f);
            soft = soft_terrain();
            const std::vector<float> pose(camera_record_pose(0), camera_record_pose(0) + 6);
            board_world::board_mode_set(true);
            std::copy(pose.begin(), pose.end(), camera_record_pose(0));
            std::vector<uint16_t> depth;
            board_world::board_frame(&depth);
            board = board_written(depth);
            board_world::board_mode_set(false);
            std::copy(pose.begin(), pose.end(), camera_record_pose(0));
        });
        const difference d = compare(soft, board);
        report(scene + ": terrain", d);
        EXPECT_EQ(d.beyond, 0u) << scene << ": terrain covers other pixels";
        terrain = soft;
    }

    // Each model of the scene: the pixels whose depth changes when it is left out (where it is
    // seen, in front of whatever it hides), in both renderers. All software frames first, then
    // all board frames (one renderer switch each way).
    void models_agree(const std::string& scene, const frame_pair& full)
    {
        std::vector<int32_t> models;
        for (int32_t k = 0; k < object_count; ++k) {
            const uint8_t c = objects[object_list[k]].class_code;
            if (objects[object_list[k]].render_mesh && c != 202 && c != 172 && c != 204)
                models.push_back(object_list[k]);
        }
        std::vector<frame_pair> frames(models.size());
        for (size_t n = 0; n < models.size(); ++n)
            without([&](int32_t i) { return i == models[n]; }, none, [&] { draw_soft(frames[n]); });
        const std::vector<float> pose(camera_record_pose(0), camera_record_pose(0) + 6);
        board_world::board_mode_set(true);
        std::copy(pose.begin(), pose.end(), camera_record_pose(0));
        for (size_t n = 0; n < models.size(); ++n)
            without([&](int32_t i) { return i == models[n]; }, none,
                    [&] { frames[n].board = board_world::board_frame(&frames[n].board_depth); });
        board_world::board_mode_set(false);
        std::copy(pose.begin(), pose.end(), camera_record_pose(0));
        size_t compared = 0, worst = 0;
        for (size_t n = 0; n < models.size(); ++n) {
            const int32_t o = models[n];
            // Seen: its depth is there, and in software its colour too (software terrain drawn over
            // a model writes depth where it hides the model, in the colour it has without it).
            mask soft = changed(full.soft_depth, frames[n].soft_depth), board = changed(full.board_depth, frames[n].board_depth);
            const mask soft_colour = changed(full.soft, frames[n].soft);
            for (size_t i = 0; i < soft.on.size(); ++i)
                soft.on[i] &= soft_colour.on[i];
            if (soft.count() == 0 && board.count() == 0)
                continue;
            ++compared;
            // Where the model meets another surface at the same depth (its foot on the ground),
            // the renderers break the tie differently by their drawing orders (software draws a
            // cell's models before its terrain and keeps the first of equal depths; the board
            // draws all terrain first and keeps the nearer only): such pixels are not counted.
            size_t ties = 0;
            for (size_t i = 0; i < soft.on.size(); ++i)
                if (soft.on[i] && !board.on[i]) {
                    const double z = full.soft_depth[i] / 8.0, w = board_w(full.board_depth[i]);
                    if (std::fabs(w - z) <= std::max(0.5, 0.003 * z)) {
                        soft.on[i] = 0;
                        ++ties;
                    }
                }
            const difference d = compare(soft, board);
            worst = std::max(worst, d.differing);
            report(scene + ": model " + std::to_string(o) + " (class " + std::to_string(objects[o].class_code) + ")", d);
            if (ties)
                std::printf("[agreement] %s: model %d: %zu pixels at equal depths left out\n", scene.c_str(), o, ties);
            EXPECT_EQ(d.beyond, 0u) << scene << ": model " << o << " covers other pixels";
        }
        std::printf("[agreement] %s: %zu models compared, at most %zu edge pixels apart\n", scene.c_str(), compared, worst);
    }

    // The water: pixels of the top rows that nothing covers in either renderer.
    void water_is_the_fog_colour(const std::string& scene, const frame_pair& f)
    {
        int checked = 0;
        for (int y = 0; y < 40 && checked < 50; y += 7)
            for (int x = 3; x < W && checked < 50; x += 61) {
                const size_t i = size_t(y) * W + size_t(x);
                if (terrain.near(x, y, 2) || f.board_depth[i] != 0xFFFF || !soft_nothing_drawn(f.soft_depth[i]))
                    continue;
                ++checked;
                EXPECT_EQ(f.soft[i], WATER) << scene << ": software water at " << x << "," << y;
                EXPECT_EQ(f.board[i], WATER) << scene << ": board water at " << x << "," << y;
            }
        std::printf("[agreement] %s: %d water pixels are 0x%04X in both\n", scene.c_str(), checked, WATER);
    }

    // Software ground beyond the depth cue's first threshold is fully fogged: the water colour
    // (its depth read from the board's depth buffer, away from edges).
    void far_ground_is_water(const std::string& scene, const frame_pair& f)
    {
        const float beyond = cue_fog_depth(far_plane) + 40.0f;
        int checked = 0;
        for (int y = 1; y < H - 1; ++y)
            for (int x = 1; x < W - 1; ++x) {
                bool far = true;
                for (int dy = -1; dy <= 1 && far; ++dy)
                    for (int dx = -1; dx <= 1 && far; ++dx) {
                        const size_t j = size_t(y + dy) * W + size_t(x + dx);
                        far = terrain.at(x + dx, y + dy) && f.board_depth[j] != 0xFFFF &&
                              board_w(f.board_depth[j]) > beyond && soft_nothing_drawn(f.soft_depth[j]);
                    }
                if (!far)
                    continue;
                ++checked;
                EXPECT_EQ(f.soft[size_t(y) * W + size_t(x)], WATER) << scene << ": far ground at " << x << "," << y;
            }
        std::printf("[agreement] %s: %d ground pixels beyond %.0f are the water colour in software\n", scene.c_str(),
                    checked, double(beyond));
    }

    // The board's unlit ground: a palette texel times the raised vertex colour (32, 42, 52), fogged
    // towards the water, can be no brighter than (32, 42, 52) (565 rounding aside).
    void board_ground_unlit(const std::string& scene, const frame_pair& f)
    {
        int over = 0;
        double sum = 0, soft_sum = 0;
        size_t n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = size_t(y) * W + size_t(x);
                if (!terrain.at(x, y) || !soft_nothing_drawn(f.soft_depth[i]))
                    continue;
                const uint16_t p = f.board[i];
                const int r = (p >> 11) << 3, g = ((p >> 5) & 63) << 2, b = (p & 31) << 3;
                over += r > 32 || g > 42 || b > 52;
                const uint16_t s = f.soft[i];
                sum += (r + g + b) / 3.0;
                soft_sum += (((s >> 11) << 3) + (((s >> 5) & 63) << 2) + ((s & 31) << 3)) / 3.0;
                ++n;
            }
        EXPECT_EQ(over, 0) << scene << ": board ground brighter than its unlit vertex colour allows";
        if (n)
            std::printf("[agreement] %s: ground mean grey board %.1f, software %.1f (%zu pixels)\n", scene.c_str(),
                        sum / double(n), soft_sum / double(n), n);
    }

    std::vector<int32_t> level_objects;
    mask terrain;
};

TEST_F(RendererAgreement, TerrainScene)
{
    object_count = 0;
    golden_scene::terrain_view();
    terrain_agrees("terrain");
    const frame_pair f = draw_both();
    water_is_the_fog_colour("terrain", f);
    far_ground_is_water("terrain", f);
    board_ground_unlit("terrain", f);
}

TEST_F(RendererAgreement, OpenWaterScene)
{
    object_count = 0;
    golden_scene::open_water_view();
    terrain_agrees("open water");
    const frame_pair f = draw_both();
    water_is_the_fog_colour("open water", f);
}

TEST_F(RendererAgreement, BoardTerrainScene)
{
    object_count = 0;
    golden_scene::board_terrain_view();
    terrain_agrees("board terrain");
    const frame_pair f = draw_both();
    far_ground_is_water("board terrain", f);
    board_ground_unlit("board terrain", f);
}

// The models scene of the software golden frames and the busy scene of the board's: the level's
// objects seen from behind the first model.
TEST_F(RendererAgreement, ModelsScene)
{
    ASSERT_NO_FATAL_FAILURE(golden_scene::camera_at_first_model(500.0f, 120.0f));
    terrain_agrees("models");
    const frame_pair f = draw_both();
    models_agree("models", f);
    water_is_the_fog_colour("models", f);
    far_ground_is_water("models", f);
}

TEST_F(RendererAgreement, EffectsScene)
{
    EffectScene scene;
    scene.place();
    terrain_agrees("effects");
    const float* cam = camera_record_pose(0);
    auto view = [&](float x, float y, float z) {
        const float v[3] = {x - cam[0], y - cam[1], z - cam[2]};  // the camera looks along +z, level
        return std::vector<float>{v[0] * proj_scale_x / v[2] + proj_centre_x, v[1] * proj_scale_y / v[2] + proj_centre_y,
                                  v[2]};
    };

    // The sparks hold each renderer's form of the same particle colour entry.
    const int ENTRY = 40;
    auto spark_colours = [&] {
        for (int32_t k = 0; k < particle_count; ++k)
            if (particles[particle_list[k]].kind == 205)
                std::memcpy(&particles[particle_list[k]].colour, &particle_colours[ENTRY], 4);
    };
    frame_pair full;
    spark_colours();
    draw_soft(full);
    board_world::board_mode_set(true);
    golden_scene::camera_pose(scene.cx, scene.cy, scene.cz, 0.0f, 0.0f);
    spark_colours();
    const uint32_t board_entry = particle_colours[ENTRY];
    full.board = board_world::board_frame(&full.board_depth);
    // Each effect left out in turn.
    struct effect {
        std::string name;
        int32_t object, particle;
        float x, y, z, a, b;
        bool same_shape;  // the two renderers' images have the same footprint
    };
    std::vector<effect> effects;
    for (int32_t k = 0; k < object_count; ++k) {
        const game_object& o = objects[object_list[k]];
        if (o.class_code == 172 || o.class_code == 204)
            effects.push_back({(o.class_code == 172 ? "glow " : "flare ") + std::to_string(k), object_list[k], -1, o.x, o.y,
                               o.z, o.pitch, o.yaw, false});
    }
    for (int32_t k = 0; k < particle_count; ++k) {
        const particle& q = particles[particle_list[k]];
        const char* kind = q.kind == 207 ? "flash " : q.kind == 201 ? "bubble " : "spark ";
        effects.push_back({kind + std::to_string(k), -1, particle_list[k], q.x, q.y, q.z, q.size_a, q.size_b,
                           q.kind != 207});
    }
    std::vector<std::vector<uint16_t>> board_without;
    for (const effect& e : effects) {
        std::vector<uint16_t> b;
        without([&](int32_t o) { return o == e.object; }, [&](int32_t p) { return p == e.particle; },
                [&] { b = board_world::board_frame(); });
        board_without.push_back(b);
    }
    board_world::board_mode_set(false);
    golden_scene::camera_pose(scene.cx, scene.cy, scene.cz, 0.0f, 0.0f);
    spark_colours();
    for (size_t n = 0; n < effects.size(); ++n) {
        const effect& e = effects[n];
        std::vector<uint16_t> s;
        without([&](int32_t o) { return o == e.object; }, [&](int32_t p) { return p == e.particle; },
                [&] { s = soft_only(); });
        const mask soft = changed(full.soft, s), board = changed(full.board, board_without[n]);
        const std::vector<float> c = view(e.x, e.y, e.z);
        const difference d = compare(soft, board);
        report("effects: " + e.name, d);
        // Hidden in both (behind the ground), or shown in both.
        EXPECT_EQ(soft.count() == 0, board.count() == 0) << e.name;
        if (soft.count() == 0 || board.count() == 0)
            continue;
        if (e.same_shape) {
            EXPECT_EQ(d.beyond, 0u) << e.name;
            continue;
        }
        // Glows, flares and flashes: each renderer's pixels within the projected rectangle (a
        // pixel of slack); over open water, where both show the whole image, their centres
        // within two pixels of the projection. (Over a surface the two light it differently:
        // an added red saturates on the board, a light level in software.)
        const float hx = e.a * proj_scale_x / c[2], hy = std::fabs(e.b * proj_scale_y / c[2]);
        bool open_water = true;
        for (int y = std::max(0, int(c[1] - hy) - 1); y <= std::min(H - 1, int(c[1] + hy) + 1); ++y)
            for (int x = std::max(0, int(c[0] - hx) - 1); x <= std::min(W - 1, int(c[0] + hx) + 1); ++x)
                open_water = open_water && !terrain.at(x, y) && soft_nothing_drawn(full.soft_depth[size_t(y) * W + size_t(x)]);
        for (const mask* m : {&soft, &board}) {
            double sx = 0, sy = 0;
            size_t outside = 0, k = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (m->at(x, y)) {
                        sx += x + 0.5, sy += y + 0.5, ++k;
                        outside += x + 0.5f < c[0] - hx - 1.0f || x + 0.5f > c[0] + hx + 1.0f ||
                                   y + 0.5f < c[1] - hy - 1.0f || y + 0.5f > c[1] + hy + 1.0f;
                    }
            EXPECT_EQ(outside, 0u) << e.name << (m == &soft ? " in software" : " on the board");
            if (open_water) {
                EXPECT_NEAR(sx / double(k), c[0], 2.0) << e.name;
                EXPECT_NEAR(sy / double(k), c[1], 2.0) << e.name;
            }
        }
    }

    // Hand-worked pixels.
    const std::vector<uint32_t> levels = depth_level_entries(far_plane);
    uint8_t entry_bytes[256];
    ASSERT_EQ(pack_read("particle.32a", entry_bytes, sizeof entry_bytes), sizeof entry_bytes);
    const uint8_t* e = entry_bytes + 4 * ENTRY;  // {reserved, blue, green, red}
    const uint16_t spark565 = uint16_t((e[3] >> 3) << 11 | (e[2] >> 2) << 5 | (e[1] >> 3));
    ASSERT_EQ(board_entry, uint32_t(e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24));
    for (int k = 0; k < 6; ++k) {
        float p[3];
        scene.spark_at(k, p);
        const std::vector<float> c = view(p[0], p[1], p[2]);
        const int x = int(c[0]), y = int(c[1]);
        // Software: the spark's texel through light block 0 at its depth's shade level.
        const int level = sprite_level(uint32_t(8.0f * c[2]), levels);
        EXPECT_EQ(full.soft[size_t(y) * W + size_t(x)], block0(spark565, level))
            << "software spark " << k << " at level " << level;
        // Board: the entry's colour, fogged towards the water by its depth.
        const int f = board_fog_factor(c[2]);
        auto fogged = [&](int v, int fog) { return int(std::lround(v + (fog - v) * f / 255.0)); };
        const uint16_t got = full.board[size_t(y) * W + size_t(x)];
        const int want[3] = {fogged(e[3], 8) >> 3, fogged(e[2], 16) >> 2, fogged(e[1], 32) >> 3};
        const int have[3] = {got >> 11, (got >> 5) & 63, got & 31};
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(have[ch], want[ch], 1) << "board spark " << k << " channel " << ch;
    }
    // The glow objects' centres over open water: the grey-8 colour of light block 4 at the map's
    // centre cells (levels 29-31 of the glow image) with no depth bias this near.
    int glows = 0;
    for (int32_t k = 0; k < object_count; ++k) {
        const game_object& o = objects[object_list[k]];
        if (o.class_code != 172)
            continue;
        const std::vector<float> c = view(o.x, o.y, o.z);
        const int x = int(c[0]), y = int(c[1]);
        if (terrain.near(x, y, 2) || !soft_nothing_drawn(full.soft_depth[size_t(y) * W + size_t(x)]))
            continue;
        ++glows;
        ASSERT_LT(8.0f * c[2], float(levels[7])) << "bias 0";
        const uint16_t got = full.soft[size_t(y) * W + size_t(x)];
        EXPECT_TRUE(got == grey8_block4(29) || got == grey8_block4(30) || got == grey8_block4(31))
            << "glow centre 0x" << std::hex << got << " want 0x" << grey8_block4(30);
    }
    EXPECT_EQ(glows, 2) << "two glows over open water";
    water_is_the_fog_colour("effects", full);
}

// The lamps scene: the terrain and the model agree; the two renderers' cones differ in length and
// width by their Parts, but both light the pixels along each lamp's axis near the lamp.
TEST_F(RendererAgreement, LampsScene)
{
    // The lamps golden frames use the shortest view range.
    board_world::view_range_cells = 10;
    view_range_set(10);
    ASSERT_NO_FATAL_FAILURE(golden_scene::lamps_scene_place());
    terrain_agrees("lamps");
    const frame_pair full = draw_both();
    models_agree("lamps", full);
    frame_pair dark;
    without([](int32_t o) { return objects[o].class_code == 202; }, none, [&] { dark = draw_both(); });
    const mask soft = changed(full.soft, dark.soft), board = changed(full.board, dark.board);
    report("lamps: both cones", compare(soft, board));
    const float* cam = camera_record_pose(0);
    for (int32_t k = 0; k < object_count; ++k) {
        const game_object& o = objects[object_list[k]];
        if (o.class_code != 202)
            continue;
        // Forward of the lamp's angles (pitch up positive, yaw about y).
        const float fx = std::sin(o.yaw) * std::cos(o.pitch), fy = std::sin(o.pitch), fz = std::cos(o.yaw) * std::cos(o.pitch);
        int lit = 0, both = 0;
        for (float d = 120.0f; d <= 440.0f; d += 40.0f) {
            const float v[3] = {o.x + fx * d - cam[0], o.y + fy * d - cam[1], o.z + fz * d - cam[2]};
            const int x = int(v[0] * proj_scale_x / v[2] + proj_centre_x), y = int(v[1] * proj_scale_y / v[2] + proj_centre_y);
            if (x < 1 || y < 1 || x >= W - 1 || y >= H - 1)
                continue;
            ++lit;
            both += soft.near(x, y, 1) && board.near(x, y, 1);
        }
        EXPECT_GT(lit, 3);
        EXPECT_EQ(both, lit) << "lamp " << k << ": the axis is lit in both renderers";
    }
}

} // namespace
