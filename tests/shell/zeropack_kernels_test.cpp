// The packer's vector kernels against the scalar one: the same result and the same buffer
// afterwards for every density and every room, the vector kernel running in a buffer that ends
// at an inaccessible page. Each kernel this machine lacks is skipped.
#include "pack/zeropack.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// `size` bytes ending right before a PROT_NONE page.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size)
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        map_size_ = (size + page_ - 1) / page_ * page_ + page_;
        void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t*>(p);
        mprotect(base_ + map_size_ - page_, page_, PROT_NONE);
        data_ = base_ + map_size_ - page_ - size;
    }
    ~GuardedBuffer()
    {
        if (base_)
            munmap(base_, map_size_);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    size_t page_ = 0;
    size_t map_size_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

using kernel_fn = int64_t (*)(ZeroKernel, uint8_t*, size_t, size_t);

// Runs the scalar kernel and `kernel` on `input` in a buffer of max(input, capacity) bytes, the
// rest filled with a pattern, and expects the same result and the same buffer.
void expect_same(ZeroKernel kernel, kernel_fn run, const std::vector<uint8_t>& input, size_t capacity,
                 const char* what)
{
    size_t room = std::max(input.size(), capacity);
    std::vector<uint8_t> want(room);
    for (size_t i = 0; i < room; ++i)
        want[i] = i < input.size() ? input[i] : uint8_t(0xA5 ^ i);
    GuardedBuffer got(room);
    ASSERT_NE(got.data(), nullptr);
    if (room)
        std::memcpy(got.data(), want.data(), room);
    int64_t rw = run(ZeroKernel::Scalar, want.data(), input.size(), capacity);
    int64_t rg = run(kernel, got.data(), input.size(), capacity);
    ASSERT_EQ(rg, rw) << what << ": " << input.size() << " bytes, room " << capacity;
    ASSERT_TRUE(room == 0 || std::memcmp(got.data(), want.data(), room) == 0)
        << what << ": " << input.size() << " bytes, room " << capacity;
}

// Rooms around `need` and across the whole range up to `most`.
std::vector<size_t> rooms(size_t need, size_t most, std::mt19937& rng)
{
    std::vector<size_t> r = {0, 1, 7, 8, 9, most, most + 13};
    for (size_t d = 0; d <= 40; ++d) {
        if (need >= d)
            r.push_back(need - d);
        r.push_back(need + d);
    }
    for (int k = 0; k < 6; ++k)
        r.push_back(rng() % (most + 1));
    return r;
}

// `n` bytes where each group of 8 holds `density` non-zero bytes; density 9 draws each group's
// density at random, density 10 is sparse in the first half and full in the second, density 11
// zero up to about where the packed result ends and full after it, density 12 two per group in
// the first quarter and zero after it (the packed result ends inside the non-zero bytes).
std::vector<uint8_t> make_input(size_t n, int density, std::mt19937& rng)
{
    std::vector<uint8_t> v(n, 0);
    for (size_t g = 0; g < n; g += 8) {
        int d = density;
        if (density == 9)
            d = int(rng() % 9);
        else if (density == 10)
            d = g < n / 2 ? 1 : 8;
        else if (density == 11)
            d = g < 9 * n / 16 ? 0 : 8;
        else if (density == 12)
            d = g < n / 4 ? 2 : 0;
        int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(order, order + 8, rng);
        for (int k = 0; k < d; ++k) {
            size_t i = g + size_t(order[k]);
            if (i < n)
                v[i] = uint8_t(1 + rng() % 255);
        }
    }
    return v;
}

const size_t kLengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 255, 256, 257, 1000, 4109};

class ZeroKernels : public ::testing::TestWithParam<ZeroKernel> {
protected:
    void SetUp() override
    {
        if (!zero_kernel_available(GetParam()))
            GTEST_SKIP() << "this machine lacks the kernel's instructions";
    }
};

TEST_P(ZeroKernels, PackMatchesTheScalarKernelForEveryDensityAndRoom)
{
    std::mt19937 rng(11);
    for (int density = 0; density <= 12; ++density) {
        for (size_t n : kLengths) {
            std::vector<uint8_t> in = make_input(n, density, rng);
            size_t need = 0;
            for (uint8_t b : in)
                need += b ? 9 : 1;
            need = (need + 7) / 8;
            for (size_t capacity : rooms(need, zero_pack_bound(n), rng))
                expect_same(GetParam(), zero_pack_using, in, capacity, "pack");
        }
    }
}

TEST_P(ZeroKernels, PackMatchesTheScalarKernelForEveryGroupPattern)
{
    // Every pattern of non-zero bytes in a group of 8, each at every group position of a block
    // of 64: input q's group g has the pattern (q + g) mod 256.
    std::mt19937 rng(15);
    for (size_t q = 0; q < 256; ++q) {
        std::vector<uint8_t> in(1024, 0);
        size_t need = 0;
        for (size_t g = 0; g < in.size() / 8; ++g) {
            const unsigned m = unsigned(q + g) & 0xFF;
            for (size_t j = 0; j < 8; ++j)
                if (m >> j & 1)
                    in[8 * g + j] = uint8_t(1 + rng() % 255);
        }
        for (uint8_t b : in)
            need += b ? 9 : 1;
        need = (need + 7) / 8;
        for (size_t capacity : {need - 1, need, need + 1, zero_pack_bound(in.size())})
            expect_same(GetParam(), zero_pack_using, in, capacity, "pack pattern");
    }
}

// An input of `make_input` packed in place by the scalar kernel (empty when the pack fails).
std::vector<uint8_t> packed_input(size_t n, int density, std::mt19937& rng)
{
    std::vector<uint8_t> packed = make_input(n, density, rng);
    packed.resize(zero_pack_bound(n));
    const int64_t p = zero_pack_using(ZeroKernel::Scalar, packed.data(), n, packed.size());
    packed.resize(p > 0 ? size_t(p) : 0);
    return packed;
}

TEST_P(ZeroKernels, UnpackMatchesTheScalarKernelForEveryDensityAndRoom)
{
    std::mt19937 rng(12);
    for (int density = 0; density <= 12; ++density) {
        for (size_t n : kLengths) {
            const std::vector<uint8_t> packed = packed_input(n, density, rng);
            ASSERT_FALSE(n > 0 && packed.empty()) << "the scalar pack failed";
            size_t most = 8 * packed.size() + 8;
            for (size_t capacity : rooms(n, most, rng))
                expect_same(GetParam(), zero_unpack_using, packed, capacity, "unpack");
        }
    }
}

TEST_P(ZeroKernels, UnpackMatchesTheScalarKernelOnDamagedInput)
{
    std::mt19937 rng(13);
    for (int density = 0; density <= 12; ++density) {
        for (size_t n : kLengths) {
            const std::vector<uint8_t> packed = packed_input(n, density, rng);
            ASSERT_FALSE(n > 0 && packed.empty()) << "the scalar pack failed";
            // Cut short, a bit flipped, a trailing byte added, and plain random bytes.
            std::vector<std::vector<uint8_t>> damaged;
            if (!packed.empty()) {
                damaged.emplace_back(packed.begin(), packed.end() - 1);
                auto flipped = packed;
                flipped[rng() % flipped.size()] ^= uint8_t(1u << (rng() % 8));
                damaged.push_back(flipped);
            }
            auto longer = packed;
            longer.push_back(uint8_t(rng()));
            damaged.push_back(longer);
            std::vector<uint8_t> noise(packed.size());
            for (auto& b : noise)
                b = uint8_t(rng());
            damaged.push_back(noise);
            for (const auto& d : damaged)
                for (size_t capacity : rooms(n, 8 * d.size() + 8, rng))
                    expect_same(GetParam(), zero_unpack_using, d, capacity, "damaged unpack");
        }
    }
}

TEST(ZeroKernelDefault, EntryPointsAgreeWithTheScalarKernel)
{
    std::mt19937 rng(14);
    std::vector<uint8_t> in = make_input(262144, 9, rng);
    std::vector<uint8_t> a = in, b = in;
    a.resize(zero_pack_bound(in.size()));
    b.resize(a.size());
    int64_t ra = zero_pack(a.data(), in.size(), a.size());
    int64_t rb = zero_pack_using(ZeroKernel::Scalar, b.data(), in.size(), b.size());
    ASSERT_EQ(ra, rb);
    ASSERT_EQ(a, b);
    a.resize(in.size() + 8);
    b.resize(in.size() + 8);
    ASSERT_EQ(zero_unpack(a.data(), size_t(ra), a.size()),
              zero_unpack_using(ZeroKernel::Scalar, b.data(), size_t(rb), b.size()));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), a.begin()));
}

INSTANTIATE_TEST_SUITE_P(Vector, ZeroKernels, ::testing::Values(ZeroKernel::Avx2, ZeroKernel::Avx512),
                         [](const ::testing::TestParamInfo<ZeroKernel>& info) {
                             return info.param == ZeroKernel::Avx2 ? "Avx2" : "Avx512";
                         });

} // namespace
