#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/span/span_run.h"

namespace {

using namespace md::span;

struct Call {
    SpanCursor c;
    SpanRun r;
};

// Records every inner-loop call and advances the cursor as a loop would, plus `skew` on u
// after every run (a loop that rounds differently must not be corrected by the driver).
struct Recorder {
    std::vector<Call> calls;
    SpanCursor last;
    uint32_t skew = 0;
    void operator()(SpanCursor& c, const SpanRun& r)
    {
        calls.push_back({c, r});
        c.u += r.du * r.count + skew;
        c.v += r.dv * r.count;
        c.l += r.dl * r.count;
        c.z += r.dz * r.count;
        last = c;
    }
    std::vector<uint32_t> counts() const
    {
        std::vector<uint32_t> v;
        for (const Call& k : calls) v.push_back(k.r.count);
        return v;
    }
};

// Thresholds 65536 x depth, descending; entry i adds 100 i - z light levels.
struct Cue {
    uint32_t t[9] = {0xFFFFFFFFu, 30u << 16, 20u << 16, 12u << 16, 8u << 16, 5u << 16, 3u << 16, 2u << 16, 0};
    float s[9][2];
    Cue()
    {
        for (int i = 0; i < 9; ++i) {
            s[i][0] = 65536.0f;
            s[i][1] = 100.0f * float(i);
        }
    }
    uint32_t entry(uint32_t key) const
    {
        uint32_t i = 1;
        while (i < 8 && key < t[i]) ++i;
        return i;
    }
};

SpanState plane_state(const Cue& cue, float iz, float d_iz, float u0, float du)
{
    SpanState s;
    s.grad = {iz, 65536.0f * u0 * iz, 0, 0, d_iz, 65536.0f * du * iz, 0, 0, 16 * d_iz, 16 * 65536.0f * du * iz, 0, 0};
    s.cue_thresholds = cue.t;
    s.cue_slopes = cue.s;
    s.cue_count = 9;
    return s;
}

TEST(SpanRunDriver, RunPartition)
{
    struct Case { uint32_t x0, x1; std::vector<uint32_t> counts; };
    const Case cases[] = {
        {7, 8, {1}},                // one pixel
        {8, 23, {15}},              // crosses 16 but shorter than 16: one run
        {32, 48, {16}},             // first run is a whole run; no full runs, no tail
        {5, 40, {11, 16, 8}},
        {16, 48, {16, 16}},         // ends on a multiple of 16: no tail
        {15, 33, {1, 16, 1}},
        {0, 640, std::vector<uint32_t>(40, 16)},
    };
    Cue cue;
    for (const Case& c : cases) {
        SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.0f);
        Recorder rec;
        span_run_driver(s, c.x0, c.x1, nullptr, nullptr, rec);
        EXPECT_EQ(rec.counts(), c.counts) << c.x0 << "-" << c.x1;
    }
    Recorder none;
    SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.0f);
    span_run_driver(s, 9, 9, nullptr, nullptr, none);
    span_run_driver(s, 10, 9, nullptr, nullptr, none);
    EXPECT_TRUE(none.calls.empty());

    // Same run ends as the first spans' partition for every span start and length.
    for (uint32_t x0 = 0; x0 < 40; ++x0)
        for (uint32_t x1 = x0 + 1; x1 <= x0 + 80; ++x1) {
            Recorder rec;
            span_run_driver(s, x0, x1, nullptr, nullptr, rec);
            uint32_t ends[41];
            uint32_t n = span_run_ends(x0, x1, ends);
            std::vector<uint32_t> got;
            uint32_t x = x0;
            for (uint32_t k : rec.counts()) got.push_back(x += k);
            ASSERT_EQ(got, std::vector<uint32_t>(ends, ends + n)) << x0 << "-" << x1;
        }
}

TEST(SpanRunDriver, StartValuesAndExactSteps)
{
    // Depth 2, u = 1.25 x + 0.5: every value and step is exact.
    Cue cue;
    SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.25f);
    s.grad.vz = 65536.0f * 3.0f * 0.5f;    // v = 3
    uint8_t frame[8];
    uint16_t depth[4];
    Recorder rec;
    span_run_driver(s, 7, 8, frame, depth, rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    const Call& c = rec.calls[0];
    EXPECT_EQ(c.c.u, uint32_t(9.25 * 65536));
    EXPECT_EQ(c.c.v, 3u << 16);
    EXPECT_EQ(c.c.z, 2u << 16);
    EXPECT_EQ(int32_t(c.c.l), 65536 * (100 * 7 - 2));   // key 2.0 is in entry 7
    EXPECT_EQ(c.c.frame, frame);
    EXPECT_EQ(c.c.depth, depth);
    EXPECT_EQ(c.r.du, uint32_t(1.25 * 65536));         // 1 px: end - start
    EXPECT_EQ(c.r.dv, 0u);
    EXPECT_EQ(c.r.dl, 0u);
    EXPECT_EQ(c.r.dz, 0u);
}

TEST(SpanRunDriver, ValuesInSinglePrecision)
{
    // Planes, reciprocal, products and the step all in f32; the same span computed in
    // double would start at u = -322698497 with a step of 3758051.
    Cue cue;
    SpanState s = plane_state(cue, 0, 0, 0, 0);
    s.proj_centre_x = 320.0f;
    s.grad.iz = 0x1.a9d428p-4f;
    s.grad.d_iz = 0x1.0412dap-12f;
    s.grad.uz = 0x1.e79f84p+18f;
    s.grad.d_uz = 0x1.f366a8p+14f;
    Recorder rec;
    span_run_driver(s, 16, 21, nullptr, nullptr, rec);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(int32_t(rec.calls[0].c.u), -322698464);
    EXPECT_EQ(int32_t(rec.calls[0].r.du), 3758048);
}

TEST(SpanRunDriver, CursorIsNeverResynchronised)
{
    Cue cue;
    SpanState s = plane_state(cue, 0.5f, 0, 0.5f, 1.25f);
    Recorder rec;
    rec.skew = 3;
    span_run_driver(s, 5, 70, nullptr, nullptr, rec);
    ASSERT_EQ(rec.counts(), (std::vector<uint32_t>{11, 16, 16, 16, 6}));
    for (size_t k = 0; k < rec.calls.size(); ++k) {
        EXPECT_EQ(rec.calls[k].r.du, uint32_t(1.25 * 65536)) << k;   // steps from the exact ends
        if (k > 0) {
            const Call& p = rec.calls[k - 1];
            EXPECT_EQ(rec.calls[k].c.u, p.c.u + p.r.du * p.r.count + 3) << k;
        }
    }
}

TEST(SpanRunDriver, DepthCueEntryAtEveryRunEnd)
{
    // 1/z linear across the row; the light of each run end (the cursor reached there) must
    // be that of the entry holding the run end's depth, whichever way the depth moves.
    Cue cue;
    struct Case { float iz0, d_iz; uint32_t x0, x1; };
    const Case cases[] = {
        {0.5f, -0.475f / 640, 0, 640},     // depth 2 -> 40: walk towards smaller indices
        {0.025f, 0.475f / 640, 0, 640},    // depth 40 -> 2
        {0.1f, 0, 3, 600},                 // constant depth 10: entry 4 throughout
        {0.5f, -0.475f / 640, 100, 111},   // one short run
        {0.025f, 0.475f / 640, 21, 300},
    };
    for (const Case& c : cases) {
        SpanState s = plane_state(cue, c.iz0, c.d_iz, 0.5f, 1.0f);
        Recorder rec;
        span_run_driver(s, c.x0, c.x1, nullptr, nullptr, rec);
        std::vector<uint32_t> ends;
        uint32_t x = c.x0;
        for (const Call& k : rec.calls) ends.push_back(x += k.r.count);
        for (size_t k = 0; k < ends.size(); ++k) {
            uint32_t got = k + 1 < ends.size() ? rec.calls[k + 1].c.l : rec.last.l;
            double z = 1.0 / (double(c.iz0) + double(c.d_iz) * double(ends[k]));
            uint32_t i = cue.entry(uint32_t(std::nearbyint(z * 65536.0)));
            double want = 65536.0 * (100.0 * i - z);
            ASSERT_NEAR(double(int32_t(got)), want, 512.0) << c.iz0 << " end " << ends[k] << " entry " << i;
            if (c.d_iz == 0) {
                EXPECT_EQ(rec.calls[k].r.dl, 0u);
                EXPECT_EQ(i, 4u);
            }
        }
    }
}

TEST(SpanRunDriver, StartEntryByThreshold)
{
    Cue cue;
    struct Case { float z; uint32_t entry; };
    // At or above the first real threshold: entry 1; below the last but one (down to 0): the last.
    const Case cases[] = {{64.0f, 1}, {30.0f, 1}, {16.0f, 3}, {2.0f, 7}, {1.0f, 8}, {0.0078125f, 8}};
    for (const Case& c : cases) {
        SpanState s = plane_state(cue, 1.0f / c.z, 0, 0.5f, 1.0f);
        Recorder rec;
        span_run_driver(s, 40, 41, nullptr, nullptr, rec);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_EQ(int32_t(rec.calls[0].c.l), int32_t(65536.0f * (100.0f * float(c.entry) - c.z))) << c.z;
    }
}

} // namespace
