// A reference shader for models: small scenes drawn by both renderers, and the colour of chosen
// pixels worked out here from the shading formulas, not from the renderers' code or tables:
// - software: a model pixel is its texel through light block 0 at the light level
//   (vertex light byte's high four bits + the point lights' gains + the depth cue); the block's
//   entries, the depth-cue steps and the distance levels are computed here from their
//   definitions;
// - board: a model pixel is its palette colour times the corner colour (32, 42, 52) plus the
//   lights' sums, fogged by depth with the exp2 table of density 0.0007.
// The model is a square facing the camera with one texture colour everywhere (the slot's texels
// and the board palette replaced by the demo pack's colour at the texture's centre), so every
// pixel's colour depends on lighting alone. The scenes: the square at three distances and in the
// fog, with and without the player's headlights (a lamp carried by the followed vehicle, seen
// from the cockpit), and with one point light beside it.
// The console camera view (the cockpit's camera page) with the same square: software shades it
// through the inset block (level 0 the dark sea-green background, level 15 the texel at about
// 18/31, 22/31 and 11/31) at its vertex light plus the depth cue; the board draws the texel
// itself (white vertex colour) fogged towards the window's sea green.
// Tolerances: software one light level (the pixel's interpolated level may round either way);
// board two steps of a 5-bit channel (four of the 6-bit green) for the interpolated corner colour
// and the 565 rounding.
#include "tests/engine/glide/board_world.h"
#include "tests/engine/glide/shading_formulas.h"
#include "tests/engine/soft/golden_scenes.h"
#include "tests/engine/soft/model_mesh.h"

#include "cockpit/cockpit.h"
#include "cockpit/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace shading_formulas;
constexpr int W = 640;

// The square's corners in its own frame (x right, y up, facing -z), half side h.
struct square {
    float h;
    std::vector<uint8_t> mesh;
};

constexpr uint8_t VERTEX_LIGHT = 0x20;  // level 2, as the demo pack's models that face sideways
// The texture coordinate every corner takes (inside the texture; the colour is the same
// everywhere anyway).
constexpr float UV = 10.5f / 63.0f;

square make_square(float h)
{
    square s{h, {}};
    const std::vector<float> xyz = {-h, -h, 0, h, -h, 0, h, h, 0, -h, h, 0};
    std::vector<test_polygon> polys;
    // Both windings: whichever faces the camera in a renderer's convention is drawn, the other
    // is dropped as a back face.
    for (const std::array<uint16_t, 3>& t : {std::array<uint16_t, 3>{0, 1, 2}, std::array<uint16_t, 3>{0, 2, 3},
                                            std::array<uint16_t, 3>{0, 2, 1}, std::array<uint16_t, 3>{0, 3, 2}}) {
        test_polygon p{};
        p.texture = 0;
        for (int k = 0; k < 3; ++k) {
            p.light[k] = VERTEX_LIGHT;
            p.vertex[k] = t[size_t(k)];
            p.uv[k][0] = p.uv[k][1] = UV;
        }
        polys.push_back(p);
    }
    s.mesh = build_mesh(xyz, polys);
    return s;
}

// A light as each renderer's scene pass makes it, in view space.
struct light {
    float x, y, z;
    // software: gain falloff per unit of fast distance and the half side of its reach box
    float soft_scale, soft_box;
    // board: falloff scale, outer box half side and colour index
    float board_scale, board_box;
    int colour;
};

// The lights of the scene, per renderer's Parts:
// - the player's headlights (a lamp of light radius 260 at the eye, carried by the followed
//   vehicle and seen from its cockpit): four lights ahead at 960, 480, 320 and 240 with radius
//   r = d x 260 / 640; software falloff 24 / 2r, reach box 2r; board falloff 255 / 2r, box 2r,
//   colour index 0;
// - a point light of radius R (a light object with its light switched on): software falloff
//   24 / 4R, reach box 4R; board falloff 255 / 4R, outer box 4R... ([ 16R ] is the terrain's box;
//   the models' box is the outer one) with the object's colour index.
std::vector<light> headlights(float ex, float ey, float ez)
{
    std::vector<light> out;
    for (float d : {960.0f, 480.0f, 320.0f, 240.0f}) {
        const float r = d * 260.0f / 640.0f;
        out.push_back({ex, ey, ez + d, 24.0f / (2 * r), 2 * r, 255.0f / (2 * r), 2 * r, 0});
    }
    return out;
}
light point_light(float x, float y, float z, float R, int colour)
{
    return {x, y, z, 24.0f / (4 * R), 4 * R, 255.0f / (4 * R), 16 * R, colour};
}

float fast_distance(float dx, float dy, float dz)
{
    std::array<float, 3> a = {std::fabs(dx), std::fabs(dy), std::fabs(dz)};
    std::sort(a.begin(), a.end());
    return a[2] + 0.25f * (a[1] + a[0]);
}
bool in_box(const float* p, const light& L, float half)
{
    return std::fabs(p[0] - L.x) <= half && std::fabs(p[1] - L.y) <= half && std::fabs(p[2] - L.z) <= half;
}

struct expected {
    double level;          // software light level at the pixel (before the clamp)
    std::array<double, 3> corner;  // board corner colour at the pixel (red, green, blue, 0-255)
};

// The pixel at (px, py) on the square whose centre is at view (0, 0, z): its place on the
// square, the corners' lights interpolated to it (linear: the square faces the camera).
expected expect_at(int px, int py, float h, float z, const std::vector<light>& lights, float far)
{
    const float X = (float(px) + 0.5f - proj_centre_x) * z / proj_scale_x;
    const float Y = (float(py) + 0.5f - proj_centre_y) * z / proj_scale_y;
    // The corners of the triangle the pixel lies in: of the square's two halves cut by the
    // diagonal from (-h, -h) to (h, h), the one below it (Y < X) holds (h, -h).
    const float c[3][3] = {{-h, -h, z}, {h, h, z}, {Y < X ? h : -h, Y < X ? -h : h, z}};
    // Barycentric weights of (X, Y).
    const float den = (c[1][1] - c[2][1]) * (c[0][0] - c[2][0]) + (c[2][0] - c[1][0]) * (c[0][1] - c[2][1]);
    const float w0 = ((c[1][1] - c[2][1]) * (X - c[2][0]) + (c[2][0] - c[1][0]) * (Y - c[2][1])) / den;
    const float w1 = ((c[2][1] - c[0][1]) * (X - c[2][0]) + (c[0][0] - c[2][0]) * (Y - c[2][1])) / den;
    const float wt[3] = {w0, w1, 1.0f - w0 - w1};

    const std::vector<uint32_t> steps = distance_steps(far);
    const uint32_t key = uint32_t(int32_t(z * 65536.0f));
    int D = 0;
    for (uint32_t s : steps)
        D += s > key;
    expected e{double(VERTEX_LIGHT >> 4) + depth_cue(z, far), {0, 0, 0}};
    double sums[3][3] = {};
    for (const light& L : lights) {
        bool soft_touch = false, board_touch = false;
        for (const auto& p : c) {
            soft_touch = soft_touch || in_box(p, L, L.soft_box);
            board_touch = board_touch || in_box(p, L, L.board_box);
        }
        for (int k = 0; k < 3; ++k) {
            const float d = fast_distance(c[k][0] - L.x, c[k][1] - L.y, c[k][2] - L.z);
            const float s = d * L.soft_scale;
            if (soft_touch && s + float(24 - D) <= 24.0f)
                e.level += wt[k] * double(float(D) - s);
            const float f = d * L.board_scale;
            if (board_touch && f <= 255.0f)
                for (int ch = 0; ch < 3; ++ch)
                    sums[k][ch] = std::min(255.0, sums[k][ch] + LIGHT_RGB[size_t(L.colour + ch)] / 255.0 * (255.0 - f));
        }
    }
    const double raise[3] = {32, 42, 52};
    for (int ch = 0; ch < 3; ++ch)
        for (int k = 0; k < 3; ++k)
            e.corner[size_t(ch)] += wt[k] * std::min(255.0, std::trunc(sums[k][ch]) + raise[ch]);
    return e;
}

struct rgb {
    int r, g, b;  // 5, 6, 5 bits
};
rgb channels(uint16_t p) { return {p >> 11, (p >> 5) & 63, p & 31}; }
double grey(uint16_t p)
{
    const rgb c = channels(p);
    return ((c.r << 3) + (c.g << 2) + (c.b << 3)) / 3.0;
}

class ReferenceShader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(board_world::start());
        depth_grid_enabled = 0;
        const int32_t m = golden_scene::first_model();
        ASSERT_GE(m, 0);
        class_code = objects[m].class_code;
        // The square floats high over open water, the camera level, looking along +z.
        eye[0] = objects[m].x, eye[1] = 3000.0f, eye[2] = objects[m].z - 2000.0f;
    }
    void TearDown() override
    {
        depth_grid_enabled = 1;
        camera_mode = 0;
        view_object = -1;
        board_world::finish();
    }

    // The one colour of the model's texture in the current renderer: the demo pack's colour at
    // the centre of the class's first texture, written over the whole texture (software) or the
    // whole palette (board).
    void one_colour_texture(bool board)
    {
        if (!board) {
            const int slot = int(class_first_slot_soft[class_code]) + 256;
            uint16_t* t = const_cast<uint16_t*>(texture_slot_texels(slot));
            const int side = texture_slot_size[slot] == SIZE_64 ? 64 : 128;
            soft_texel = t[size_t(side / 2) * size_t(side) + size_t(side / 2)];
            std::fill(t, t + side * side, soft_texel);
        } else {
            uint32_t* pal = palette_buffer + size_t(class_first_slot_glide[class_code]) * 256;
            // The palette entry the board texture's centre shows is not kept on the host; the
            // class's tint (the entry the demo pack's palettes reach at index 96) stands for it.
            board_colour = pal[96];
            std::fill(pal, pal + 256, board_colour);
        }
    }

    // The scene: the square at view depth z ahead of the eye; headlights or one point light.
    void place(float z, float h, bool lamps, bool point, int point_colour = 0)
    {
        object_count = 0;
        particle_count = 0;
        sq = make_square(h);
        auto add = [&](int32_t at, float x, float y, float zz, uint8_t code) -> game_object& {
            game_object& o = objects[at];
            o = game_object{};
            o.x = x, o.y = y, o.z = zz;
            o.class_code = code;
            o.flags = OF_LIVE;
            o.parent = -1;
            object_list[object_count++] = at;
            return o;
        };
        game_object& m = add(0, eye[0], eye[1], eye[2] + z, class_code);
        m.render_mesh = sq.mesh.data();
        m.radius = h * 1.5f;
        lights.clear();
        if (lamps) {
            // The player's vehicle (no mesh) at the eye, seen from its cockpit, and its lamp.
            add(1, eye[0], eye[1], eye[2], 3).radius = 10;
            game_object& lamp = add(2, eye[0], eye[1], eye[2], 202);
            lamp.parent = 1;
            lamp.light_switch = 1;
            lamp.light_radius = 260.0f;
            lamp.radius = 1280.0f;
            lights = headlights(0, 0, 0);
        }
        if (point) {
            // A light object a little in front of the square's lower left, its glow too small to
            // show.
            game_object& g = add(3, eye[0] - h * 0.6f, eye[1] - h * 0.6f, eye[2] + z - 40.0f, 172);
            g.pitch = g.yaw = 0.01f;
            g.radius = 10;
            g.light_switch = 1;
            g.light_radius = 70.0f;
            g.light_colour = uint8_t(point_colour);
            lights.push_back(point_light(-h * 0.6f, -h * 0.6f, z - 40.0f, 70.0f, point_colour));
        }
        lamps_on = lamps;
    }

    void camera()
    {
        const float pose[6] = {eye[0], eye[1], eye[2], 0, 0, 0};
        for (int c : {0, 1})
            std::copy(pose, pose + 6, camera_record_pose(c));
        camera_mode = lamps_on ? 1 : 0;
        view_object = lamps_on ? 1 : -1;
    }

    void draw_both(std::vector<uint16_t>& soft, std::vector<uint16_t>& board)
    {
        one_colour_texture(false);
        camera();
        soft = board_world::soft_frame();
        soft.resize(size_t(W) * 480);
        board_world::board_mode_set(true);
        one_colour_texture(true);
        camera();
        board = board_world::board_frame();
        board_world::board_mode_set(false);
    }

    // The pixels checked: a grid over the square's inner part (clear of its edges and diagonal).
    std::vector<std::pair<int, int>> pixels(float z, float h) const
    {
        std::vector<std::pair<int, int>> out;
        const float half = h * proj_scale_x / z;
        for (float fy : {-0.6f, -0.2f, 0.3f, 0.7f})
            for (float fx : {-0.7f, -0.25f, 0.2f, 0.65f}) {
                const int px = int(proj_centre_x + fx * half), py = int(proj_centre_y + fy * half);
                if (std::fabs(float(px) - proj_centre_x - (float(py) - proj_centre_y) * (proj_scale_x / proj_scale_y)) < 3.0f)
                    continue;  // on the diagonal
                out.emplace_back(px, py);
            }
        return out;
    }

    // Checks every chosen pixel against its reference; returns the mean grey of each renderer
    // over them.
    std::pair<double, double> check(const std::string& name, float z, float h)
    {
        std::vector<uint16_t> soft, board;
        draw_both(soft, board);
        const float far = far_plane;
        double sg = 0, bg = 0;
        int n = 0;
        // The software texel's channels: blue bits 0-4, green bits 6-10, red bits 11-15.
        const rgb tex = {soft_texel >> 11, (soft_texel >> 6) & 31, soft_texel & 31};
        const int pal[3] = {int(board_colour >> 16 & 255), int(board_colour >> 8 & 255), int(board_colour & 255)};
        const int fog = board_fog_factor(z);
        for (auto [x, y] : pixels(z, h)) {
            const expected e = expect_at(x, y, h, z, lights, far);
            const uint16_t s = soft[size_t(y) * W + size_t(x)], b = board[size_t(y) * W + size_t(x)];
            // Software: the level may round either way at the pixel.
            bool soft_ok = false;
            for (int dl : {0, -1, 1}) {
                const int L = std::clamp(int(std::floor(e.level)) + dl, 0, 31);
                soft_ok = soft_ok || s == pack565(shade(0, L, tex.b, true), shade(1, L, tex.g, true), shade(2, L, tex.r, true));
            }
            const int L = std::clamp(int(std::floor(e.level)), 0, 31);
            EXPECT_TRUE(soft_ok) << name << ": software pixel " << x << "," << y << " is 0x" << std::hex << s
                                 << ", want level " << std::dec << e.level << " of texel 0x" << std::hex << soft_texel
                                 << " = 0x" << pack565(shade(0, L, tex.b, true), shade(1, L, tex.g, true), shade(2, L, tex.r, true));
            // Board: palette colour x corner colour / 255, fogged towards (8, 16, 32).
            const int fogc[3] = {8, 16, 32};
            double want[3];
            for (int ch = 0; ch < 3; ++ch) {
                const double lit = pal[ch] * e.corner[size_t(ch)] / 255.0;
                want[ch] = lit + (fogc[ch] - lit) * fog / 255.0;
            }
            const rgb got = channels(b);
            EXPECT_NEAR(got.r, want[0] / 8.0, 2.0) << name << ": board red at " << x << "," << y;
            EXPECT_NEAR(got.g, want[1] / 4.0, 4.0) << name << ": board green at " << x << "," << y;
            EXPECT_NEAR(got.b, want[2] / 8.0, 2.0) << name << ": board blue at " << x << "," << y;
            sg += grey(s), bg += grey(b), ++n;
        }
        EXPECT_GT(n, 8) << name;
        sg /= std::max(n, 1), bg /= std::max(n, 1);
        std::printf("[reference] %-34s mean grey software %6.1f board %6.1f  ratio %.2f\n", name.c_str(), sg, bg,
                    sg / std::max(bg, 1.0));
        // Beside the square: the water in both.
        const int wx = int(proj_centre_x + 1.6f * h * proj_scale_x / z), wy = int(proj_centre_y);
        if (wx < W) {
            EXPECT_EQ(soft[size_t(wy) * W + size_t(wx)], WATER) << name << ": software water beside the square";
            EXPECT_EQ(board[size_t(wy) * W + size_t(wx)], WATER) << name << ": board water beside the square";
        }
        return {sg, bg};
    }

    uint8_t class_code = 0;
    float eye[3] = {};
    square sq;
    std::vector<light> lights;
    bool lamps_on = false;
    uint16_t soft_texel = 0;
    uint32_t board_colour = 0;
};

struct scene_case {
    const char* name;
    float z;
    bool lamps, point;
};

// Distances: near (inside the first depth-cue step), middle, far and in the fog; with no light,
// with the headlights, with one point light.
const scene_case CASES[] = {
    {"near, unlit", 150, false, false},       {"middle, unlit", 600, false, false},
    {"far, unlit", 1500, false, false},       {"in the fog, unlit", 2600, false, false},
    {"near, headlights", 150, true, false},   {"middle, headlights", 300, true, false},
    {"far, headlights", 900, true, false},    {"near, point light", 200, false, true},
    {"middle, point light", 600, false, true},
};

TEST_F(ReferenceShader, ModelPixelsFollowEachRenderersFormulas)
{
    for (const scene_case& c : CASES) {
        SCOPED_TRACE(c.name);
        const float h = c.z * 0.25f;
        // The point light takes colour index 3 (blue on the board; software lights models in
        // levels, without colour).
        place(c.z, h, c.lamps, c.point, 3);
        check(c.name, c.z, h);
    }
}

// ---- The console camera view.

// A channel of the inset block (blue 0, green 1, red 2) at level L (0-15) for texel value v.
int inset_shade(int ch, int L, int v)
{
    const double fog0[3] = {9, 11, 5}, fall[3] = {0.5625, 0.6875, 0.3125}, gain[3] = {1.125, 1.375, 0.6875};
    if (L >= 16)
        return 0;
    return int(fog0[ch] - fall[ch] * L + v * (L * gain[ch] * C1) + 0.5);
}
// The depth cue of the inset spans: as the main view's, but the first step (entry 1) never
// matches, so beyond the second threshold the second step's line goes on (negative far out).
double inset_depth_cue(float z, float far)
{
    const std::vector<uint32_t> t = step_table(far, 3, 11, 65536);
    const int64_t zi = std::llround(double(z) * 65536.0);
    size_t j = 2;
    while (j + 1 < t.size() && zi < int64_t(t[j]))
        ++j;
    const double H = t[j - 1] / 65536.0, L = t[j] / 65536.0, d = H - L;
    return 65536.0 / d * (double(j - 1) * d + H - double(z)) / 65536.0;
}

TEST_F(ReferenceShader, ConsoleCameraPixelsFollowEachPathsFormulas)
{
    constexpr size_t PITCH = 1280;
    constexpr int WX = 20, WY = 4;  // the window's place on the surface
    for (float z : {150.0f, 600.0f, 1500.0f, 2200.0f}) {
        SCOPED_TRACE(z);
        const float h = z * 0.1f;
        place(z, h, false, false);
        auto inset_camera = [&] {
            camera_table[9] = camera_record{};
            camera_table[9].x = eye[0], camera_table[9].y = eye[1], camera_table[9].z = eye[2];
        };
        // Software: 64x64 rendered pixels, centre (32, 21), scale 128, each shown as a 2x2 block.
        one_colour_texture(false);
        inset_camera();
        std::vector<uint8_t> surface(PITCH * 140, 0);
        cockpit_surface = nullptr;
        cockpit_pitch = PITCH;
        uint8_t* window = surface.data() + WY * PITCH + 2 * WX;
        view_inset_camera(window, WX, WY, 9);
        auto soft_px = [&](int x, int y) {
            uint16_t p;
            std::memcpy(&p, window + size_t(y) * PITCH + 2 * size_t(x), 2);
            return p;
        };
        // Board: 128x128, centre (x + 64, y + 43), scale 256, fogged towards the sea green.
        board_world::board_mode_set(true);
        one_colour_texture(true);
        camera();
        inset_camera();
        const std::vector<uint16_t> board =
            board_world::board_frame(nullptr, [&] { view_inset_camera(nullptr, WX, WY, 9); });
        board_world::board_mode_set(false);

        const rgb tex = {soft_texel >> 11, (soft_texel >> 6) & 31, soft_texel & 31};
        const double level = double(VERTEX_LIGHT >> 4) + inset_depth_cue(z, far_plane);
        const int pal[3] = {int(board_colour >> 16 & 255), int(board_colour >> 8 & 255), int(board_colour & 255)};
        const int sea[3] = {0x58, 0xBA, 0x90};
        const int fog = board_fog_factor(z);
        double sg = 0, bg = 0;
        int n = 0;
        for (float fy : {-0.6f, 0.5f})
            for (float fx : {-0.55f, 0.6f}) {
                // Software: the rendered pixel a quarter of the square off its centre.
                const int rx = int(32.0f + fx * h * 128.0f / z), ry = int(21.0f - fy * h * 128.0f / z);
                const uint16_t s = soft_px(2 * rx, 2 * ry);
                bool soft_ok = false;
                for (int dl : {0, -1, 1}) {
                    const int L = int(std::floor(level)) + dl;
                    const uint16_t want = L < 0 ? uint16_t(inset_background_colour)
                                                : pack565(inset_shade(0, L, tex.b), inset_shade(1, L, tex.g),
                                                          inset_shade(2, L, tex.r));
                    soft_ok = soft_ok || s == want;
                }
                EXPECT_TRUE(soft_ok) << "software console pixel " << rx << "," << ry << " is 0x" << std::hex << s
                                     << std::dec << ", want level " << level;
                const int bx = WX + int(64.0f + fx * h * 256.0f / z), by = WY + int(43.0f - fy * h * 256.0f / z);
                const rgb got = channels(board[size_t(by) * W + size_t(bx)]);
                double want[3];
                for (int ch = 0; ch < 3; ++ch)
                    want[ch] = pal[ch] + (sea[ch] - pal[ch]) * fog / 255.0;
                EXPECT_NEAR(got.r, want[0] / 8.0, 2.0) << "board console red at " << bx << "," << by;
                EXPECT_NEAR(got.g, want[1] / 4.0, 4.0) << "board console green at " << bx << "," << by;
                EXPECT_NEAR(got.b, want[2] / 8.0, 2.0) << "board console blue at " << bx << "," << by;
                sg += grey(s), bg += grey(board[size_t(by) * W + size_t(bx)]), ++n;
            }
        // The water around it: the background colour in software, the sea green on the board.
        EXPECT_EQ(soft_px(2, 2), uint16_t(inset_background_colour));
        const rgb water = channels(board[size_t(WY + 2) * W + size_t(WX + 2)]);
        EXPECT_NEAR(water.r, sea[0] / 8.0, 1.0);
        EXPECT_NEAR(water.g, sea[1] / 4.0, 1.0);
        EXPECT_NEAR(water.b, sea[2] / 8.0, 1.0);
        std::printf("[reference] console camera, square at %-6.0f mean grey software %6.1f board %6.1f  ratio %.2f "
                    "(water: software %.1f, board %.1f)\n",
                    double(z), sg / n, bg / n, sg / std::max(bg, 1.0), grey(soft_px(2, 2)),
                    grey(board[size_t(WY + 2) * W + size_t(WX + 2)]));
    }
}

} // namespace
