/*
 * Checks a bit packer that turns a zero byte into a single 0 bit and other bytes into a 1 bit plus
 * their eight data bits, highest bit first. The packed form carries no length, so the zero bits
 * filling its last byte unpack as up to seven extra zero bytes, and the caller must keep the
 * original size. Both directions work inside one buffer and return a byte count, or -1 on refusal.
 */
#include "pack/zeropack.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> pack(std::vector<uint8_t> in)
{
    size_t n = in.size();
    in.resize(zero_pack_bound(n));
    int64_t r = zero_pack(in.data(), n, in.size());
    EXPECT_GE(r, 0);
    in.resize(size_t(r < 0 ? 0 : r));
    return in;
}

TEST(ZeroPack, PacksKnownInputs)
{
    // 0x05 becomes 1 00000101, nine bits, which fill 0x82 and the top bit of 0x80. Eight zero
    // bytes shrink to eight 0 bits, one 0x00.
    struct { std::vector<uint8_t> in, out; } cases[] = {
        {{0x05}, {0x82, 0x80}},
        {{0x01}, {0x80, 0x80}},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {0x00}},
        {{}, {}},
        {{0xFF, 0}, {0xFF, 0x80}},
        {{0, 0xFF}, {0x7F, 0xC0}},
    };
    for (auto& c : cases)
        EXPECT_EQ(pack(c.in), c.out);
}

TEST(ZeroPack, NonZeroBytesTakeNineBitsEach)
{
    for (size_t n : {1u, 7u, 8u, 9u, 100u, 4097u}) {
        std::vector<uint8_t> in(n, 0xA5);
        EXPECT_EQ(pack(in).size(), (9 * n + 7) / 8) << n;
    }
}

TEST(ZeroPack, RefusesToPackIntoTooSmallABuffer)
{
    std::vector<uint8_t> buf(9, 0x11);
    buf.resize(9 + 1);
    EXPECT_EQ(zero_pack(buf.data(), 9, 10), -1);  // needs 11 bytes
    EXPECT_EQ(buf[0], 0x11) << "the buffer is left as it was";
}

TEST(ZeroUnpack, DecodesEveryBitIncludingThePadding)
{
    std::vector<uint8_t> buf = {0x82, 0x80};
    buf.resize(8);
    ASSERT_EQ(zero_unpack(buf.data(), 2, buf.size()), 8);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0x05, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ZeroUnpack, PaddingBeyondTheCapacityIsDropped)
{
    std::vector<uint8_t> buf = {0x82, 0x80};
    ASSERT_EQ(zero_unpack(buf.data(), 2, 1), 1);
    EXPECT_EQ(buf[0], 0x05);
}

TEST(ZeroUnpack, RoundTripsRandomBuffers)
{
    std::mt19937 rng(7);
    for (size_t n : {0u, 1u, 2u, 15u, 64u, 1000u, 262144u}) {
        std::vector<uint8_t> in(n);
        for (auto& b : in)
            b = (rng() % 4 == 0) ? uint8_t(rng()) : 0;
        std::vector<uint8_t> buf = pack(in);
        size_t packed = buf.size();
        // Room for the seven zero bytes that padding can add.
        buf.resize(n + 8);
        int64_t r = zero_unpack(buf.data(), packed, buf.size());
        ASSERT_GE(r, int64_t(n)) << n;
        EXPECT_LE(r, int64_t(n + 7)) << n;
        EXPECT_TRUE(std::equal(in.begin(), in.end(), buf.begin())) << n;
        for (int64_t i = int64_t(n); i < r; ++i)
            EXPECT_EQ(buf[size_t(i)], 0);
    }
}

TEST(ZeroUnpack, RefusesDamagedOrOversizedInput)
{
    struct { const char* what; std::vector<uint8_t> packed; size_t capacity; } cases[] = {
        {"a 1 bit without its eight data bits", {0xFF}, 16},
        {"a byte cut short at the end", {0x00, 0x01}, 64},
        {"more output than the room given", {0x82, 0xC1, 0x60}, 1},
        {"zero bytes beyond the room, not padding", {0x00, 0x00}, 4},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> buf = c.packed;
        buf.resize(std::max(c.capacity, buf.size()));
        EXPECT_EQ(zero_unpack(buf.data(), c.packed.size(), c.capacity), -1) << c.what;
    }
}

TEST(MemFree, FreesAndClearsTheHolder)
{
    void* p = mem_alloc(32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem_free(&p), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mem_free(&p), 1) << "an empty holder does nothing";
}

} // namespace
