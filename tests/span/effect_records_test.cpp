// Run masks from the data pack: what the check accepts and refuses, and the frames of a
// multi-frame mask file.
#include "span/effect_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace md::span;

namespace {

// Stores the low byte first and drops bits above 16. Nothing checks that at + 1 lies inside b, so
// callers size the buffer first.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// A mask whose rows all share one run list: {n, (end, start) pairs}.
std::vector<uint8_t> mask_with(const std::vector<std::pair<int, int>>& runs)
{
    // 128 bytes of row offsets, a two-byte run count, then two bytes per run: a single run gives
    // 132 bytes.
    std::vector<uint8_t> m(128 + 2 + 2 * runs.size());
    // Each row's offset is 128, so one bad run spoils the whole mask, while a later change to one
    // offset touches that row alone.
    for (int r = 0; r < RUN_MASK_ROWS; ++r)
        put16(m, size_t(2 * r), 128);
    put16(m, 128, uint32_t(runs.size()));
    for (size_t i = 0; i < runs.size(); ++i) {
        m[130 + 2 * i] = uint8_t(runs[i].first);
        m[131 + 2 * i] = uint8_t(runs[i].second);
    }
    return m;
}

TEST(RunMask, ChecksEveryRowsRuns)
{
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> runs; // (end, start)
        bool valid;
    } cases[] = {
        {"no runs", {}, true},
        {"two runs in order", {{10, 2}, {64, 20}}, true},
        {"an empty run", {{5, 5}}, false},
        {"a run past the map", {{65, 60}}, false},
        {"overlapping runs", {{10, 2}, {12, 8}}, false},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> m = mask_with(c.runs);
        EXPECT_EQ(run_mask_valid(m.data(), m.size()), c.valid) << c.what;
    }
    std::vector<uint8_t> m = mask_with({{10, 2}});
    // The 132-byte mask loses its final byte, the start of its one run, though the count still
    // promises a run.
    EXPECT_FALSE(run_mask_valid(m.data(), m.size() - 1)) << "a run list cut short";
    put16(m, 2 * 5, 0x2000);
    EXPECT_FALSE(run_mask_valid(m.data(), m.size())) << "a row list outside the mask";
    put16(m, 2 * 5, RUN_MASK_EMPTY_ROW);
    EXPECT_FALSE(run_mask_valid(m.data(), m.size())) << "only the first row may be marked empty";
    // Row 5 is restored before row 0 is marked, otherwise the mask would still be refused for row
    // 5.
    put16(m, 2 * 5, 128);
    put16(m, 0, RUN_MASK_EMPTY_ROW);
    EXPECT_TRUE(run_mask_valid(m.data(), m.size())) << "the first row marked empty";
}

TEST(RunMask, FramesOfAMaskFile)
{
    // Two frames: frame 0 has no mask, frame 1's mask follows the table.
    const std::vector<uint8_t> one = mask_with({{10, 2}});
    // The table holds one 16-bit offset per frame, counted from the start of the file. 0xFFFF
    // stands for no mask, and 4 is the first byte after two entries.
    std::vector<uint8_t> file(4);
    put16(file, 0, 0xFFFF);
    put16(file, 2, 4);
    file.insert(file.end(), one.begin(), one.end());
    EXPECT_EQ(run_mask_frame(file.data(), file.size(), 0, 2), nullptr);
    EXPECT_EQ(run_mask_frame(file.data(), file.size(), 1, 2), file.data() + 4);
    EXPECT_EQ(run_mask_frame(file.data(), file.size(), 2, 2), nullptr) << "past the frame count";
    EXPECT_EQ(run_mask_frame(file.data(), file.size() - 1, 1, 2), nullptr) << "a frame's mask cut short";
    put16(file, 2, uint32_t(file.size()));
    EXPECT_EQ(run_mask_frame(file.data(), file.size(), 1, 2), nullptr) << "an offset past the file";
}

TEST(RunMask, WholeMaskFiles)
{
    // Three frames: frame 0 without a mask, frames 1 and 2 sharing one mask after the table.
    const std::vector<uint8_t> one = mask_with({{10, 2}, {40, 30}});
    std::vector<uint8_t> file(6);
    put16(file, 0, 0xFFFF);
    put16(file, 2, 6);
    put16(file, 4, 6);
    file.insert(file.end(), one.begin(), one.end());
    // With a frame count of 3 the data must open with an offset table. Counts 1 and 0 take the
    // same bytes as a bare mask without one.
    EXPECT_TRUE(run_mask_file_valid(file.data(), file.size(), 3));
    EXPECT_TRUE(run_mask_file_valid(one.data(), one.size(), 1)) << "a single mask";
    EXPECT_TRUE(run_mask_file_valid(one.data(), one.size(), 0)) << "a single mask";
    // The shared mask ends on the file's last byte, so no shorter length can hold it.
    for (size_t cut = 0; cut < file.size(); ++cut)
        EXPECT_FALSE(run_mask_file_valid(file.data(), cut, 3)) << "cut to " << cut << " bytes";
    for (size_t cut = 0; cut < one.size(); ++cut)
        EXPECT_FALSE(run_mask_file_valid(one.data(), cut, 1)) << "single mask cut to " << cut << " bytes";
    // Each case changes one offset in the 140-byte file: 2 points into the six-byte table, 140
    // leaves nothing to read, and 136 leaves four bytes where 128 bytes of row offsets are needed.
    const struct {
        const char* what;
        size_t at;
        uint32_t value;
    } lies[] = {
        {"a frame inside the frame table", 4, 2},
        {"a frame past the file", 4, uint32_t(file.size())},
        {"a frame whose row lists lie outside", 2, uint32_t(file.size() - 4)},
    };
    for (const auto& c : lies) {
        std::vector<uint8_t> f = file;
        put16(f, c.at, c.value);
        EXPECT_FALSE(run_mask_file_valid(f.data(), f.size(), 3)) << c.what;
    }
    EXPECT_FALSE(run_mask_file_valid(nullptr, 0, 3));
}

} // namespace
