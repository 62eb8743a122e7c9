#include "span_test_util.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "span/span_beam.h"

namespace {

using namespace md::span;
using spantest::texel_of;
using spantest::random_words;

constexpr uint32_t BLOCK = 3 * 32 * 32;
constexpr uint32_t BIT10 = 1u << 10, BIT21 = 1u << 21;

int32_t rne(float v) { return int32_t(std::nearbyint(v)); }
float recip(uint32_t n) { return 1.0f / float(n); }

// ---------------------------------------------------------------------------------------------
// Run driver against a scalar oracle of the run-end arithmetic.

struct CueTable {
    uint32_t t[9];
    float ab[9][2];
    CueTable()
    {
        const float depths[7] = {45, 40, 30, 25, 22, 20, 10};
        t[0] = 0xFFFFFFFFu;
        for (int i = 1; i <= 7; ++i) t[i] = uint32_t(depths[i - 1] * 65536.0f);
        t[8] = 0;
        for (int i = 0; i < 9; ++i) ab[i][0] = 300.0f + 50.0f * float(i), ab[i][1] = 60.0f - float(i);
    }
    // The entry holding key: T[i] <= key < T[i - 1].
    int entry(uint32_t key) const
    {
        for (int i = 1; i < 9; ++i)
            if (t[i] <= key && key < t[i - 1]) return i;
        return 8;
    }
    float term(float z) const
    {
        const int i = entry(uint32_t(rne(z * 65536.0f)));
        return ab[i][0] * (ab[i][1] - z);
    }
};

struct DriverFixture {
    CueTable cue;
    SpanState s;
    beam_layer face[2];
    float pcy = 100.0f;
    BeamSpan b;

    DriverFixture()
    {
        s.proj_centre_x = 160.0f;
        s.row_y = 90.0f;
        s.cue_thresholds = cue.t;
        s.cue_slopes = cue.ab;
        s.cue_count = 9;
        const float d_iz = 0.0001f, d_uz = 900.0f, d_vz = -300.0f, d_lz = 40.0f;
        s.grad = {0.03f, 70000.0f, 50000.0f, 23000.0f, d_iz, d_uz, d_vz, d_lz,
                  16 * d_iz, 16 * d_uz, 16 * d_vz, 16 * d_lz};
        // Face 0 recedes to the right, face 1 comes nearer; both cross depth-cue thresholds.
        face[0] = {-0.0001f, 0.0001f, 0.04f, 15.0f, 5.0f, 20000.0f, -0.0016f, 240.0f};
        face[1] = {0.00008f, 0.0f, 0.045f, -10.0f, 0.0f, 30000.0f, 0.00128f, -160.0f};
        b.fade_range = 100.0f * 524288.0f;
        b.fade_range_inv = 1.0f / b.fade_range;
    }
    float face_inv(int k, float dx) const
    {
        return face[k].inv_z_at_centre + face[k].inv_z_dx * dx + face[k].inv_z_dy * (s.row_y - pcy);
    }
    float face_beam(int k, float dx) const
    {
        return face[k].beam_at_centre + face[k].beam_dx * dx + face[k].beam_dy * (s.row_y - pcy);
    }
};

struct Call {
    uint32_t count, u, v, l, z, du, dv, dl, dz;
    uint32_t fd[2];
    int32_t sh[2], fl[2], fd_step[2], sh_step[2], fl_step[2];
};

// What the driver must hand each run, from the rules: run ends at multiples of 16 (one run when
// shorter than 16), surface and faces exact at every run end (first boundary and span end
// directly, full runs by the per-16 steps), steps = rne((end - last) x 1/n), integers carried.
std::vector<Call> driver_oracle(const DriverFixture& f, uint32_t x0, uint32_t x1, int slots)
{
    const SpanGradients& g = f.s.grad;
    const float D = f.b.fade_range, Dinv = f.b.fade_range_inv;
    struct Vals {
        float u, v, l, z;             // z x 65536
        float fd[2], fl[2], sh[2];
    };
    auto surface = [&](float iz, float uz, float vz, float lz) {
        const float z = 1.0f / iz;
        Vals r{};
        r.u = uz * z, r.v = vz * z, r.l = lz * z + f.cue.term(z), r.z = z * 65536.0f;
        return r;
    };
    auto face_at = [&](Vals& r, int k, float inv, float beam) {
        const float zf = 1.0f / inv;
        r.fd[k] = zf * 524288.0f;
        r.fl[k] = beam * zf + f.cue.term(zf) - 8.0f;
        r.sh[k] = r.fl[k] * (D - (r.z * 8.0f - r.fd[k])) * Dinv;
    };
    auto direct = [&](uint32_t x) {
        const float xr = float(x) - f.s.proj_centre_x;
        Vals r = surface(g.iz + g.d_iz * xr, g.uz + g.d_uz * xr, g.vz + g.d_vz * xr, g.lz + g.d_lz * xr);
        for (int k = 0; k < slots; ++k) face_at(r, k, f.face_inv(k, xr), f.face_beam(k, xr));
        return r;
    };

    std::vector<Call> calls;
    const Vals start = direct(x0);
    Call c{};
    c.u = uint32_t(rne(start.u)), c.v = uint32_t(rne(start.v)), c.l = uint32_t(rne(start.l));
    c.z = uint32_t(rne(start.z));
    for (int k = 0; k < slots; ++k) {
        c.fd[k] = uint32_t(std::llrint(double(start.fd[k])));
        c.fl[k] = rne(start.fl[k]);
        c.sh[k] = rne(start.sh[k]);
    }
    Vals last = start;
    auto run = [&](const Vals& e, uint32_t n) {
        const float r = recip(n);
        c.count = n;
        c.du = uint32_t(rne((e.u - last.u) * r)), c.dv = uint32_t(rne((e.v - last.v) * r));
        c.dl = uint32_t(rne((e.l - last.l) * r)), c.dz = uint32_t(rne((e.z - last.z) * r));
        for (int k = 0; k < slots; ++k) {
            c.fd_step[k] = rne((e.fd[k] - last.fd[k]) * r);
            c.sh_step[k] = rne((e.sh[k] - last.sh[k]) * r);
            c.fl_step[k] = rne((e.fl[k] - last.fl[k]) * r);
        }
        calls.push_back(c);
        c.u += n * c.du, c.v += n * c.dv, c.l += n * c.dl, c.z += n * c.dz;
        for (int k = 0; k < slots; ++k) {
            c.fd[k] += n * uint32_t(c.fd_step[k]);
            c.sh[k] = int32_t(uint32_t(c.sh[k]) + n * uint32_t(c.sh_step[k]));
            c.fl[k] = int32_t(uint32_t(c.fl[k]) + n * uint32_t(c.fl_step[k]));
        }
        last = e;
    };
    if (x1 - x0 < 16) {
        run(direct(x1), x1 - x0);
        return calls;
    }
    const uint32_t B = (x0 & ~15u) + 16;
    const float br = float(B) - f.s.proj_centre_x;
    float iz = g.iz + g.d_iz * br, uz = g.uz + g.d_uz * br, vz = g.vz + g.d_vz * br, lz = g.lz + g.d_lz * br;
    float inv[2], beam[2];
    for (int k = 0; k < slots; ++k) inv[k] = f.face_inv(k, br), beam[k] = f.face_beam(k, br);
    {
        Vals e = surface(iz, uz, vz, lz);
        for (int k = 0; k < slots; ++k) face_at(e, k, inv[k], beam[k]);
        run(e, B - x0);
    }
    for (uint32_t x = B + 16; x <= x1; x += 16) {
        iz += g.d16_iz, uz += g.d16_uz, vz += g.d16_vz, lz += g.d16_lz;
        Vals e = surface(iz, uz, vz, lz);
        for (int k = 0; k < slots; ++k) {
            inv[k] += f.face[k].inv_z_dx16, beam[k] += f.face[k].beam_dx16;
            face_at(e, k, inv[k], beam[k]);
        }
        run(e, 16);
    }
    if (x1 & 15) run(direct(x1), x1 & 15);
    return calls;
}

std::vector<Call> driver_record(DriverFixture& f, uint32_t x0, uint32_t x1, int slots)
{
    f.b.count = slots;
    for (int k = 0; k < slots; ++k) beam_slot_fill(f.b.slot[k], f.s, f.pcy, f.face[k], x0, x1);
    std::vector<Call> calls;
    span_run_driver_beam(f.s, x0, x1, nullptr, nullptr, f.b, [&](SpanCursor& c, const SpanRun& r, BeamSpan& b) {
        Call k{r.count, c.u, c.v, c.l, c.z, r.du, r.dv, r.dl, r.dz, {}, {}, {}, {}, {}, {}};
        for (int i = 0; i < slots; ++i) {
            BeamSlot& sl = b.slot[i];
            k.fd[i] = sl.face_depth, k.sh[i] = sl.shift, k.fl[i] = sl.face_light;
            k.fd_step[i] = sl.face_depth_step, k.sh_step[i] = sl.shift_step, k.fl_step[i] = sl.face_light_step;
            // As an inner loop: every slot value advanced past the run.
            sl.face_depth += r.count * uint32_t(sl.face_depth_step);
            sl.shift = int32_t(uint32_t(sl.shift) + r.count * uint32_t(sl.shift_step));
            sl.face_light = int32_t(uint32_t(sl.face_light) + r.count * uint32_t(sl.face_light_step));
        }
        calls.push_back(k);
        c.u += r.count * r.du, c.v += r.count * r.dv, c.l += r.count * r.dl, c.z += r.count * r.dz;
    });
    return calls;
}

TEST(SpanBeamDriver, RunsAndSlotValuesMatchOracle)
{
    struct Span { uint32_t x0, x1; };
    // 1 px; 15 px across 16; exactly one full first run; 5-16, 16-32, tail 8; no tail; long.
    const Span spans[] = {{7, 8}, {8, 23}, {32, 48}, {5, 40}, {16, 64}, {3, 150}, {100, 117}, {0, 200}};
    for (int slots = 1; slots <= 2; ++slots)
        for (const Span& sp : spans) {
            DriverFixture f;
            const std::vector<Call> want = driver_oracle(f, sp.x0, sp.x1, slots);
            const std::vector<Call> got = driver_record(f, sp.x0, sp.x1, slots);
            ASSERT_EQ(got.size(), want.size()) << sp.x0 << "-" << sp.x1;
            for (size_t i = 0; i < want.size(); ++i) {
                const Call& g = got[i];
                const Call& w = want[i];
                SCOPED_TRACE(testing::Message() << "span " << sp.x0 << "-" << sp.x1 << " run " << i << " slots " << slots);
                EXPECT_EQ(g.count, w.count);
                EXPECT_EQ(g.u, w.u);
                EXPECT_EQ(g.v, w.v);
                EXPECT_EQ(g.l, w.l);
                EXPECT_EQ(g.z, w.z);
                EXPECT_EQ(g.du, w.du);
                EXPECT_EQ(g.dv, w.dv);
                EXPECT_EQ(g.dl, w.dl);
                EXPECT_EQ(g.dz, w.dz);
                for (int k = 0; k < slots; ++k) {
                    EXPECT_EQ(g.fd[k], w.fd[k]) << "slot " << k;
                    EXPECT_EQ(g.sh[k], w.sh[k]) << "slot " << k;
                    EXPECT_EQ(g.fl[k], w.fl[k]) << "slot " << k;
                    EXPECT_EQ(g.fd_step[k], w.fd_step[k]) << "slot " << k;
                    EXPECT_EQ(g.sh_step[k], w.sh_step[k]) << "slot " << k;
                    EXPECT_EQ(g.fl_step[k], w.fl_step[k]) << "slot " << k;
                }
            }
        }
}

// The faces of the fixture cross depth-cue thresholds inside [0, 200): each face light at a run
// end is taken from the entry holding its own key (a stale or main-walk entry shows here).
TEST(SpanBeamDriver, FaceLightUsesTheFacesOwnDepthCueEntry)
{
    DriverFixture f;
    int entries[2][9] = {};
    for (uint32_t x = 0; x <= 200; x += 16)
        for (int k = 0; k < 2; ++k) {
            const float zf = 1.0f / f.face_inv(k, float(x) - 160.0f);
            ++entries[k][f.cue.entry(uint32_t(rne(zf * 65536.0f)))];
        }
    for (int k = 0; k < 2; ++k) {
        int used = 0;
        for (int i = 0; i < 9; ++i) used += entries[k][i] > 0;
        EXPECT_GE(used, 3) << "face " << k << " should cross thresholds";
    }
    // The slot's walk direction: 1 (towards larger thresholds) when the face recedes.
    beam_slot_fill(f.b.slot[0], f.s, f.pcy, f.face[0], 0, 200);
    beam_slot_fill(f.b.slot[1], f.s, f.pcy, f.face[1], 0, 200);
    EXPECT_TRUE(f.b.slot[0].cue.towards_smaller);
    EXPECT_FALSE(f.b.slot[1].cue.towards_smaller);
}

// A surface at the face gets the whole face light; one far_plane behind it gets none.
TEST(SpanBeamDriver, ShiftAtTheFaceAndFarPlaneBehind)
{
    for (float surface_z : {16.0f, 116.0f}) {
        DriverFixture f;
        f.s.cue_count = 0;   // no depth cue
        f.s.grad = {1.0f / surface_z, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        f.face[0] = {0, 0, 0.0625f, 0, 0, 24576.0f, 0, 0};   // z 16, face light 6.0 - 8/65536
        f.b.fade_range = 100.0f * 524288.0f;
        f.b.fade_range_inv = 1.0f / f.b.fade_range;
        const std::vector<Call> got = driver_record(f, 10, 20, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].fl[0], 6 * 65536 - 8);
        EXPECT_EQ(got[0].sh[0], surface_z == 16.0f ? 6 * 65536 - 8 : 0) << surface_z;
        EXPECT_EQ(got[0].sh_step[0], 0);
        EXPECT_EQ(got[0].fd[0], 16u * 524288u);
    }
}

// ---------------------------------------------------------------------------------------------
// Pixels: a fronto-parallel surface at z = 2 (z16 = 16) with constant light, faces fronto-
// parallel too (face light constant), no depth cue, a fade range of 2^26 so that a surface at the
// face gets exactly its face light. u = x + 20 (so u = 64.0 at x = 44), v = 70.5.



constexpr uint32_t REC_BEAM0 = 3, REC_BEAM1 = 700, REC_MAP = 517;
constexpr uint16_t COLOUR_BLOCK = 2, LIGHT_BLOCK = 3;
constexpr int32_t LEVEL_ROW = 7;
constexpr float L1 = 65536.0f;   // one level

struct PixFixture {
    static constexpr uint32_t W = 512;
    uint32_t bits;
    std::vector<uint16_t> tex;
    std::vector<uint16_t> light = random_words(8 * BLOCK, 21);
    std::vector<uint16_t> colour = random_words(24 * BLOCK, 22);
    std::vector<uint16_t> colour_pattern = random_words(64 * 64, 23);
    std::vector<uint8_t> intensity_pattern = std::vector<uint8_t>(64 * 64);
    std::vector<layer_record> recs = std::vector<layer_record>(1024);
    std::vector<beam_layer> beams = std::vector<beam_layer>(1024);
    std::vector<uint16_t> frame = std::vector<uint16_t>(4 * W, 0x5555);
    std::vector<uint16_t> depth = std::vector<uint16_t>(W, 0xFFFF);
    uint16_t flags = 0;
    SpanState s;
    SpanLayerTables t;

    explicit PixFixture(uint32_t tex_bits, PixelMode mode) : bits(tex_bits)
    {
        const uint32_t n = 1u << bits;
        tex.resize(n * n);
        for (uint32_t v = 0; v < n; ++v)
            for (uint32_t u = 0; u < n; ++u) tex[v * n + u] = texel_of(u, v);
        std::mt19937 rng(24);
        for (uint8_t& p : intensity_pattern) p = uint8_t(rng() % 13);
        s.proj_centre_x = 160.0f;
        s.row_y = 7.0f;
        s.frame_row = reinterpret_cast<uint8_t*>(frame.data());
        s.depth_row = depth.data();
        s.row_pitch = 4 * W;
        s.mode = mode;
        s.texture = tex.data();
        s.light = light.data();
        s.instance_flags = &flags;
        t.light_tables = light.data();
        t.colour_light_tables = colour.data();
        t.records = recs.data();
        t.beams = beams.data();
        t.proj_centre_y = 100.0f;
        t.beam_fade_range = 67108864.0f;   // far plane 128
        t.beam_fade_range_inv = 1.0f / 67108864.0f;
        surface(0.0f, 0.0f);
    }
    // Light l0 + dl x (levels), z = 2.
    void surface(float l0, float dl)
    {
        s.grad = {0.5f, 65536.0f * 90.0f, 65536.0f * 35.25f, 65536.0f * 0.5f * (l0 + dl * 160.0f),
                  0, 32768.0f, 0, 32768.0f * dl, 0, 16 * 32768.0f, 0, 16 * 32768.0f * dl};
    }
    // Face record at depth zf with face light w + dw x (levels) at column x (no depth cue).
    void face(uint32_t rec, float zf, float w, float dw = 0.0f)
    {
        const float beam = ((w + dw * 160.0f) * L1 + 8.0f) / zf;
        beams[rec] = {0, 0, 1.0f / zf, dw * L1 / zf, 0, beam, 0, 16.0f * dw * L1 / zf};
    }
    void map(bool intensity, uint16_t depth_value, int32_t bias = -3 * 65536)
    {
        light_map_layer& r = recs[REC_MAP].map;
        r = {};
        r.left = 1.25f;
        r.right = 101.25f;
        r.top = 3.5f;
        r.bottom = 67.5f;
        r.u_step = 4194304.0f / 100.0f;
        r.v_step = 268435456.0f / 64.0f;
        r.u_step_int = int32_t(r.u_step);
        r.kind = intensity ? uint16_t(LAYER_KIND_INTENSITY | LIGHT_BLOCK) : COLOUR_BLOCK;
        r.depth = depth_value;
        r.pixels = intensity ? intensity_pattern.data() : reinterpret_cast<const uint8_t*>(colour_pattern.data());
        r.colour_level_offset = intensity ? 0 : LEVEL_ROW * 64;
        r.intensity_bias = intensity ? bias : 0;
    }
    uint32_t coord_at(uint32_t x0, uint32_t x) const
    {
        const light_map_layer& r = recs[REC_MAP].map;
        return uint32_t(int32_t(std::nearbyint((double(x0) - r.left) * r.u_step))) +
               (uint32_t(int32_t(std::nearbyint((7.0 - r.top) * r.v_step))) & 0xFFC00000u) +
               (x - x0) * uint32_t(r.u_step_int);
    }
    uint16_t texel_at(uint32_t x) const
    {
        const uint32_t m = (1u << bits) - 1;
        return texel_of((x + 20) & m, 70 & m);
    }
    uint16_t screen(uint32_t row, uint32_t x) const { return frame[row * W + x]; }
    void draw(uint32_t word, uint32_t x0, uint32_t x1, bool two)
    {
        if (two)
            (bits == 7 ? draw_span_beam2_tex128 : draw_span_beam2_tex64)(s, x0, x1, word, t);
        else
            (bits == 7 ? draw_span_beam1_tex128 : draw_span_beam1_tex64)(s, x0, x1, word, t);
    }
};

enum class Combo { B, BC, BI, CB, IB, BB };

uint32_t word_of(Combo c)
{
    switch (c) {
    case Combo::B: return REC_BEAM0 | BIT10;
    case Combo::BC:
    case Combo::BI: return REC_BEAM0 | BIT10 | REC_MAP << 11;
    case Combo::CB:
    case Combo::IB: return REC_MAP | REC_BEAM1 << 11 | BIT21;
    case Combo::BB: return REC_BEAM0 | BIT10 | REC_BEAM1 << 11 | BIT21;
    }
    return 0;
}

// Texel at 16.16 light l through a block; `fixed_ends`: rows 0 and 31 are the entries of channel
// value 0 (light block 0, colour block 16), else the texel's own entries.
uint16_t shade_o(const uint16_t* b, int32_t l, uint16_t tx, bool fixed_ends)
{
    const int32_t row = l < 0 ? 0 : l >= 31 * 65536 ? 31 : l >> 16;
    if (fixed_ends && (row == 0 || row == 31)) return uint16_t(b[row * 32] | b[1024 + row * 32] | b[2048 + row * 32]);
    return uint16_t(b[row * 32 + (tx & 31)] | b[1024 + row * 32 + ((tx >> 6) & 31)] | b[2048 + row * 32 + (tx >> 11)]);
}
uint16_t water_o(const uint16_t* b, int32_t row)
{
    return uint16_t(b[row * 32 + 8] | b[1024 + row * 32 + 4] | b[2048 + row * 32 + 2]);
}

// What a drawn pixel shows, as the combination tables name it.
enum class Out {
    PlainL,      // texel at L through light block 0
    PlainL1,     // ... at L + shift 1
    PlainL12,    // ... at L + shift 1 + shift 2
    Water1,      // lit water, row of face light 1 (held to 0-31), light block 0
    WaterSum,    // lit water, row of face light 1 + face light 2 (unsigned >= 31.0 -> 31), block 0
    MapL,        // map rule at L
    MapL1,       // map rule at L + shift
    MapWater,    // lit water under the map
};

struct PixCase {
    Combo combo;
    bool behind1, behind2, map_applies;
    float l, w1, w2;     // light and face lights in levels
    Out out;
    int pattern = -1;    // intensity cells: -1 varied, else this value everywhere
    float bias = -3.0f;  // intensity bias in levels
};

// Shift of a surface at z = 2 behind a face at zf: exact for these depths.
int32_t shift_o(float w, float zf)
{
    const float D = 67108864.0f;
    return rne(w * L1 * (D - (2.0f * 524288.0f - zf * 524288.0f)) * (1.0f / D));
}

uint16_t expect_pixel(const PixFixture& f, const PixCase& c, float zf1, float zf2, uint32_t x0, uint32_t x)
{
    const uint16_t tx = f.texel_at(x);
    const uint16_t* plain = f.light.data();
    const int32_t L = rne(c.l * L1);
    const int32_t w1 = rne(c.w1 * L1), w2 = rne(c.w2 * L1);
    // The beam of cb/ib is layer 1 and takes slot 1's face light w1.
    const int32_t s1 = shift_o(float(w1) / L1, zf1), s2 = shift_o(float(w2) / L1, zf2);
    const bool intensity = c.combo == Combo::BI || c.combo == Combo::IB;
    const uint32_t coord = f.coord_at(x0, x);
    const uint32_t cell = (coord >> 16) & 4095;
    auto map_rule = [&](int32_t l) -> uint16_t {
        if (intensity) {
            const light_map_layer& r = f.recs[REC_MAP].map;
            const int32_t raised = int32_t(uint32_t(l) + uint32_t(r.intensity_bias) + (uint32_t(r.pixels[cell]) << 16));
            return shade_o(f.light.data() + LIGHT_BLOCK * BLOCK, raised, tx, false);
        }
        uint16_t pc;
        std::memcpy(&pc, f.recs[REC_MAP].map.pixels + 2 * cell, 2);
        const uint16_t* ct = f.colour.data() + COLOUR_BLOCK * BLOCK + LEVEL_ROW * 32;
        return uint16_t(shade_o(f.colour.data() + 16 * BLOCK, l, tx, true) + ct[pc & 31] + ct[1024 + ((pc >> 6) & 31)] +
                        ct[2048 + (pc >> 11)]);
    };
    auto row_of = [](int32_t w) { return w < 0 ? 0 : w >= 31 * 65536 ? 31 : w >> 16; };
    switch (c.out) {
    case Out::PlainL: return shade_o(plain, L, tx, true);
    case Out::PlainL1: return shade_o(plain, L + s1, tx, true);
    case Out::PlainL12: return shade_o(plain, L + s1 + s2, tx, true);
    case Out::Water1: return water_o(plain, row_of(w1));
    case Out::WaterSum: {
        const uint32_t sum = uint32_t(w1) + uint32_t(w2);
        return water_o(plain, sum >= 0x1F0000u ? 31 : int32_t(sum >> 16));
    }
    case Out::MapL: return map_rule(L);
    case Out::MapL1: return map_rule(L + s1);
    case Out::MapWater:
        if (intensity) {
            const light_map_layer& r = f.recs[REC_MAP].map;
            const int32_t raised = int32_t(uint32_t(w1) + uint32_t(r.intensity_bias) + (uint32_t(r.pixels[cell]) << 16));
            return water_o(f.light.data() + LIGHT_BLOCK * BLOCK, row_of(raised));
        } else {
            uint16_t pc;
            std::memcpy(&pc, f.recs[REC_MAP].map.pixels + 2 * cell, 2);
            const uint16_t* ct = f.colour.data() + COLOUR_BLOCK * BLOCK + LEVEL_ROW * 32;
            return uint16_t(water_o(f.colour.data() + 16 * BLOCK, row_of(w1)) + ct[pc & 31] +
                            ct[1024 + ((pc >> 6) & 31)] + ct[2048 + (pc >> 11)]);
        }
    }
    return 0;
}

const PixelMode MODES[] = {PixelMode::Mode1x1, PixelMode::Mode2x2, PixelMode::Mode2x1};
constexpr float EPS = 1.0f / 65536.0f;

// Every row of the decision tables, with the boundary values (10.0 against 10.0 + 1/65536, a pixel
// exactly at the face and at the map's depth), in every pixel mode and texture size. Pixels are
// checked one by one, with hidden pixels (stored depth 16 or less) in between.
TEST(SpanBeam12, DecisionTables)
{
    using C = Combo;
    const PixCase cases[] = {
        // b
        {C::B, false, false, false, 12.25f, 3.0f, 0, Out::PlainL},
        {C::B, false, false, false, 4.0f, 3.0f, 0, Out::PlainL},          // dark, but in front: no water
        {C::B, true, false, false, 12.25f, 3.0f, 0, Out::PlainL1},
        {C::B, true, false, false, 2.0f, 5.5f, 0, Out::Water1},           // 5.5 -> row 5
        {C::B, true, false, false, 4.5f, 5.5f, 0, Out::Water1},           // exactly 10.0: water
        {C::B, true, false, false, 4.5f + EPS, 5.5f, 0, Out::PlainL1},    // 10.0 + 1/65536: texel
        {C::B, true, false, false, 28.0f, 6.0f, 0, Out::PlainL1},         // above 31: row 31
        {C::B, false, false, false, -1.5f, 6.0f, 0, Out::PlainL},         // below 0: row 0
        {C::B, true, false, false, -20.0f, -2.0f, 0, Out::Water1},        // negative face light: row 0
        {C::B, true, false, false, -60.0f, 40.0f, 0, Out::Water1},        // from 32.0 up: row 31
        // bc / bi: the map is tested whatever the beam gives
        {C::BC, false, false, false, 12.25f, 3.0f, 0, Out::PlainL},
        {C::BC, false, false, true, 12.25f, 3.0f, 0, Out::MapL},
        {C::BC, false, false, true, 2.0f, 3.0f, 0, Out::MapL},
        {C::BC, true, false, false, 12.25f, 3.0f, 0, Out::PlainL1},
        {C::BC, true, false, true, 12.25f, 3.0f, 0, Out::MapL1},
        {C::BC, true, false, false, 2.0f, 5.5f, 0, Out::Water1},
        {C::BC, true, false, true, 2.0f, 5.5f, 0, Out::MapWater},
        {C::BC, false, false, true, -1.5f, 3.0f, 0, Out::MapL},         // below 0: fixed row 0
        {C::BC, true, false, true, 25.0f, 11.0f, 0, Out::MapL1},        // above 31: fixed row 31
        {C::BC, true, false, true, -30.0f, 11.0f, 0, Out::MapWater},
        {C::BI, false, false, false, 12.25f, 3.0f, 0, Out::PlainL},
        {C::BI, false, false, true, 12.25f, 3.0f, 0, Out::MapL},
        {C::BI, true, false, false, 12.25f, 3.0f, 0, Out::PlainL1},
        {C::BI, true, false, true, 12.25f, 3.0f, 0, Out::MapL1},
        {C::BI, true, false, false, 2.0f, 5.5f, 0, Out::Water1},
        {C::BI, true, false, true, 2.0f, 5.5f, 0, Out::MapWater},
        {C::BI, true, false, true, 2.0f, 5.0f, 0, Out::MapWater, 40},     // 5 - 3 + 40 = 42: row 31
        {C::BI, true, false, true, 0.0f, 2.0f, 0, Out::MapWater, 0},      // 2 - 3 + 0 < 0: row 0
        {C::BI, true, false, true, 4.0f, 5.0f, 0, Out::MapWater, 7, -8.0f},
        // cb / ib: the beam is tested only where the map applies
        {C::CB, true, false, false, 12.25f, 3.0f, 0, Out::PlainL},        // behind, no shift
        {C::CB, true, false, false, 2.0f, 5.5f, 0, Out::PlainL},          // would be water: plain
        {C::CB, false, false, true, 12.25f, 3.0f, 0, Out::MapL},
        {C::CB, true, false, true, 12.25f, 3.0f, 0, Out::MapL1},
        {C::CB, true, false, true, 4.5f, 5.5f, 0, Out::MapWater},
        {C::CB, true, false, true, 4.5f + EPS, 5.5f, 0, Out::MapL1},
        {C::IB, true, false, false, 12.25f, 3.0f, 0, Out::PlainL},
        {C::IB, false, false, true, 12.25f, 3.0f, 0, Out::MapL},
        {C::IB, true, false, true, 12.25f, 3.0f, 0, Out::MapL1},
        {C::IB, true, false, true, 2.0f, 5.5f, 0, Out::MapWater},
        // bb: face 2 only behind face 1
        {C::BB, false, false, false, 12.25f, 3.0f, 2.0f, Out::PlainL},
        {C::BB, false, true, false, 12.25f, 3.0f, 2.0f, Out::PlainL},      // in front of 1, behind 2
        {C::BB, false, true, false, 1.0f, 3.0f, 2.0f, Out::PlainL},
        {C::BB, true, false, false, 12.25f, 3.0f, 2.0f, Out::PlainL1},
        {C::BB, true, false, false, 2.0f, 5.5f, 2.0f, Out::Water1},
        {C::BB, true, true, false, 12.25f, 3.0f, 2.0f, Out::PlainL12},
        {C::BB, true, true, false, -20.0f, 10.0f, 5.0f, Out::WaterSum},   // 15.0: row 15
        {C::BB, true, true, false, -40.0f, 20.0f, 12.0f, Out::WaterSum},  // 32.0: row 31
        {C::BB, true, true, false, -40.0f, 20.0f, 11.0f, Out::WaterSum},  // 31.0: row 31
        {C::BB, true, true, false, -40.0f, 20.0f, 10.5f, Out::WaterSum},  // 30.5: row 30
        {C::BB, true, true, false, -20.0f, -3.0f, 1.0f, Out::WaterSum},   // negative: row 31
    };
    const uint16_t stored[5] = {0xFFFF, 17, 16, 3, 0xFFFF};   // 16 and 3 hide the pixel (z16 16)
    const uint32_t x0 = 5, x1 = 60;
    for (PixelMode mode : MODES)
        for (uint32_t bits : {6u, 7u})
            for (size_t ci = 0; ci < std::size(cases); ++ci) {
                const PixCase& c = cases[ci];
                PixFixture f(bits, mode);
                f.surface(c.l, 0.0f);
                // In front: face at z 4 (depth 32 > z16 16); behind: at the surface (face 1) or
                // at z 1 (face 2), the pixel exactly at face 1 counting as behind.
                const float zf1 = c.behind1 ? 2.0f : 4.0f, zf2 = c.behind2 ? 1.0f : 4.0f;
                const bool beam_in_1 = c.combo == C::CB || c.combo == C::IB;
                f.face(beam_in_1 ? REC_BEAM1 : REC_BEAM0, zf1, c.w1);
                if (c.combo == C::BB) f.face(REC_BEAM1, zf2, c.w2);
                if (c.combo != C::B && c.combo != C::BB) {
                    const bool in = c.combo == C::BI || c.combo == C::IB;
                    f.map(in, c.map_applies ? 16 : 17, int32_t(c.bias * L1));
                    if (c.pattern >= 0) std::fill(f.intensity_pattern.begin(), f.intensity_pattern.end(), uint8_t(c.pattern));
                }
                for (uint32_t x = 0; x < PixFixture::W; ++x) f.depth[x] = stored[x % 5];
                f.draw(word_of(c.combo), x0, x1, c.combo != C::B);
                EXPECT_EQ(f.flags, INSTANCE_DRAWN);
                const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
                for (uint32_t x = 0; x < 70; ++x) {
                    const bool drawn = x >= x0 && x < x1 && stored[x % 5] > 16;
                    const uint16_t want = drawn ? expect_pixel(f, c, zf1, zf2, x0, x) : 0x5555;
                    ASSERT_EQ(f.depth[x], drawn ? 16 : stored[x % 5]) << "case " << ci << " x " << x;
                    for (uint32_t i = 0; i < w; ++i) {
                        ASSERT_EQ(f.screen(0, w * x + i), want)
                            << "case " << ci << " mode " << int(mode) << " tex " << bits << " x " << x;
                        ASSERT_EQ(f.screen(1, w * x + i), mode == PixelMode::Mode2x2 ? want : 0x5555)
                            << "case " << ci << " x " << x;
                    }
                }
            }
}

// Texture addressing: with u = 64.0 (x = 44) a 128 member reads column 64, a 64 member column 0.
TEST(SpanBeam12, TextureSizeAddressing)
{
    for (uint32_t bits : {6u, 7u}) {
        PixFixture f(bits, PixelMode::Mode1x1);
        f.surface(16.0f, 0.0f);
        f.face(REC_BEAM0, 4.0f, 3.0f);   // in front: plain texel at level 16
        f.draw(word_of(Combo::B), 40, 50, false);
        const uint16_t tx = texel_of(bits == 7 ? 64 : 0, bits == 7 ? 70 : 6);
        const uint16_t* b = f.light.data() + 16 * 32;
        EXPECT_EQ(f.screen(0, 44), uint16_t(b[tx & 31] | b[1024 + ((tx >> 6) & 31)] | b[2048 + (tx >> 11)]));
    }
}

// Hidden pixels advance the light, the slots and the map coordinate: with varying light and face
// light, every pixel drawn among hidden ones equals the same pixel of an all-visible draw.
TEST(SpanBeam12, HiddenPixelsAdvanceEverything)
{
    for (Combo c : {Combo::B, Combo::BC, Combo::BI, Combo::CB, Combo::IB, Combo::BB})
        for (PixelMode mode : MODES) {
            auto run = [&](bool hide, PixFixture& f) {
                f.surface(-2.0f, 0.31f);   // light from -2 to about 45 over the span
                const bool b1 = c == Combo::CB || c == Combo::IB;
                f.face(b1 ? REC_BEAM1 : REC_BEAM0, 2.0f, -1.0f, 0.21f);
                if (c == Combo::BB) f.face(REC_BEAM1, 1.0f, 3.0f, -0.13f);
                if (c != Combo::B && c != Combo::BB) f.map(c == Combo::BI || c == Combo::IB, 10);
                if (hide)
                    for (uint32_t x = 0; x < PixFixture::W; ++x) f.depth[x] = (x / 3) % 2 ? 0xFFFF : 4;
                f.draw(word_of(c), 3, 150, c != Combo::B);
            };
            PixFixture all(6, mode), some(6, mode);
            run(false, all);
            run(true, some);
            const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
            int drawn = 0;
            for (uint32_t x = 3; x < 150; ++x) {
                if (some.depth[x] == 4) {
                    EXPECT_EQ(some.screen(0, w * x), 0x5555);
                    continue;
                }
                ++drawn;
                for (uint32_t i = 0; i < w; ++i) {
                    ASSERT_EQ(some.screen(0, w * x + i), all.screen(0, w * x + i)) << int(c) << " x " << x;
                    ASSERT_EQ(some.screen(1, w * x + i), all.screen(1, w * x + i)) << int(c) << " x " << x;
                }
            }
            EXPECT_GT(drawn, 60);
        }
}

// Face lights that change along the span (exact here: 1/4 level a pixel, and -1/8 for the second
// face). Over a dark surface every pixel is lit water of the row of its own face light(s), the
// single-face rows held to 0-31; over a brighter one every pixel is its texel at its own shifted
// light.
TEST(SpanBeam12, PixelsFollowTheSlotsAlongTheSpan)
{
    for (bool dark : {true, false})
    for (Combo c : {Combo::B, Combo::BC, Combo::BI, Combo::CB, Combo::BB})
        for (PixelMode mode : MODES) {
            PixFixture f(6, mode);
            const float l = dark ? -60.0f : 14.0f;
            f.surface(l, 0.0f);
            const bool b1 = c == Combo::CB;
            f.face(b1 ? REC_BEAM1 : REC_BEAM0, 2.0f, -3.0f, 0.25f);     // -2.25 at x 3, 33.75 at x 147
            if (c == Combo::BB) f.face(REC_BEAM1, 1.0f, 4.0f, -0.125f);
            if (c != Combo::B && c != Combo::BB) f.map(c == Combo::BI, 10);
            f.draw(word_of(c), 3, 150, c != Combo::B);
            const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
            for (uint32_t x = 3; x < 150; ++x) {
                const Out out = dark ? (c == Combo::BB ? Out::WaterSum : c == Combo::B ? Out::Water1 : Out::MapWater)
                                     : (c == Combo::BB ? Out::PlainL12 : c == Combo::B ? Out::PlainL1 : Out::MapL1);
                PixCase pc{c, true, true, true, l, -3.0f + 0.25f * float(x), 4.0f - 0.125f * float(x), out};
                ASSERT_EQ(f.screen(0, w * x), expect_pixel(f, pc, 2.0f, 1.0f, 3, x)) << int(c) << " x " << x;
            }
        }
}

// A slanted face (z 1 at x 5 to z 4 at x 100) crosses the surface (z 2) near x 72: the pixels
// left of it lie behind the face and are raised by about 3 levels, those right of it are not,
// also inside the run that holds the crossing.
TEST(SpanBeam12, SlantedFaceCrossesTheSurface)
{
    for (PixelMode mode : MODES) {
        PixFixture f(6, mode);
        f.surface(12.5f, 0.0f);
        const float d_inv = -0.75f / 95.0f, inv_c = 1.0f + d_inv * (160.0f - 5.0f);
        const float k = 3.0f * L1 + 8.0f;   // face light 3 levels everywhere
        f.beams[REC_BEAM0] = {d_inv, 0, inv_c, k * d_inv, 0, k * inv_c, 16 * d_inv, 16 * k * d_inv};
        f.draw(word_of(Combo::B), 5, 100, false);
        const uint32_t w = mode == PixelMode::Mode1x1 ? 1 : 2;
        for (uint32_t x = 5; x < 100; ++x) {
            if (x >= 70 && x < 75) continue;   // near the crossing
            const float level = x < 70 ? 15.5f : 12.5f;
            EXPECT_EQ(f.screen(0, w * x), shade_o(f.light.data(), rne(level * L1), f.texel_at(x), true)) << x;
        }
    }
}

// bc over a surface that recedes through the map's depth (z 1.5 to 2.5, z16 12 to 20), dark
// enough for lit water everywhere: water in front of the map, then water under the map with the
// colour of the cell at each pixel's own position.
TEST(SpanBeam12, MapCoordinateContinuesThroughWater)
{
    PixFixture f(6, PixelMode::Mode1x1);
    const float iz5 = 1.0f / 1.5f, iz45 = 0.4f, d = (iz45 - iz5) / 40.0f;
    const float izc = iz45 - d * (45.0f - 160.0f);
    f.s.grad = {izc, 0, 0, -30.0f * L1 * 0.5f, d, 0, 0, 0, 16 * d, 0, 0, 0};
    f.face(REC_BEAM0, 1.0f, 5.5f);
    f.map(false, 16);
    f.draw(word_of(Combo::BC), 5, 45, true);
    const uint16_t* ct = f.colour.data() + COLOUR_BLOCK * BLOCK + LEVEL_ROW * 32;
    int front = 0, under = 0;
    for (uint32_t x = 5; x < 45; ++x) {
        const uint16_t z16 = f.depth[x];
        ASSERT_NE(z16, 0xFFFF);
        uint16_t want = water_o(f.light.data(), 5);
        if (z16 >= 16) {
            uint16_t pc;
            std::memcpy(&pc, f.colour_pattern.data() + ((f.coord_at(5, x) >> 16) & 4095), 2);
            want = uint16_t(water_o(f.colour.data() + 16 * BLOCK, 5) + ct[pc & 31] + ct[1024 + ((pc >> 6) & 31)] +
                            ct[2048 + (pc >> 11)]);
            ++under;
        } else {
            ++front;
        }
        EXPECT_EQ(f.screen(0, x), want) << x;
    }
    EXPECT_GT(front, 5);
    EXPECT_GT(under, 5);
}

// An empty part changes nothing, the drawn bit included; an all-hidden model part draws nothing
// but sets the drawn bit; a terrain part sets no bit.
TEST(SpanBeam12, EmptyHiddenAndTerrainParts)
{
    for (Combo c : {Combo::B, Combo::BC, Combo::BB})
        for (uint32_t x1 : {20u, 19u}) {
            PixFixture f(6, PixelMode::Mode1x1);
            f.face(REC_BEAM0, 2.0f, 5.0f);
            f.face(REC_BEAM1, 1.0f, 5.0f);
            f.map(false, 10);
            f.draw(word_of(c), 20, x1, c != Combo::B);
            EXPECT_EQ(f.flags, 0);
            EXPECT_EQ(std::count(f.frame.begin(), f.frame.end(), 0x5555), long(f.frame.size()));
            EXPECT_EQ(std::count(f.depth.begin(), f.depth.end(), 0xFFFF), long(f.depth.size()));
        }
    PixFixture f(7, PixelMode::Mode2x2);
    f.face(REC_BEAM0, 2.0f, 5.0f);
    std::fill(f.depth.begin(), f.depth.end(), uint16_t(16));
    f.draw(word_of(Combo::B), 3, 90, false);
    EXPECT_EQ(f.flags, INSTANCE_DRAWN);
    EXPECT_EQ(std::count(f.frame.begin(), f.frame.end(), 0x5555), long(f.frame.size()));
    EXPECT_EQ(std::count(f.depth.begin(), f.depth.end(), 16), long(f.depth.size()));

    PixFixture g(6, PixelMode::Mode1x1);
    g.s.instance_flags = nullptr;
    g.face(REC_BEAM0, 2.0f, 5.0f);
    g.draw(word_of(Combo::B), 3, 30, false);
    EXPECT_EQ(g.flags, 0);
    EXPECT_EQ(g.depth[10], 16);
}

} // namespace
