// The zero-byte packer's vector kernels against the scalar one, on fuzzer-chosen bytes and room:
// same result, same buffer afterwards, for packing and for unpacking.
#include "pack/zeropack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kernel_fn = int64_t (*)(ZeroKernel, uint8_t*, size_t, size_t);

// Runs both kernels on a buffer of exactly max(size, capacity) bytes (the bytes past the input
// taken from `fill`) and aborts when they differ in any way.
void compare(kernel_fn run, const uint8_t* data, size_t size, size_t capacity, uint8_t fill)
{
    size_t room = std::max(size, capacity);
    std::vector<uint8_t> a(room, fill);
    if (size)
        std::memcpy(a.data(), data, size);
    const std::vector<uint8_t> input = a;
    int64_t ra = run(ZeroKernel::Scalar, a.data(), size, capacity);
    // Every vector kernel this processor has.
    for (ZeroKernel k : {ZeroKernel::Avx2, ZeroKernel::Avx512}) {
        if (!zero_kernel_available(k))
            continue;
        std::vector<uint8_t> b = input;
        int64_t rb = run(k, b.data(), size, capacity);
        if (ra != rb || a != b)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || !zero_kernel_available(ZeroKernel::Avx2))
        return 0;
    // Byte 0: what to run and how the room is chosen; bytes 1-2: the room; byte 3: the filler.
    uint8_t mode = data[0];
    size_t value = size_t(data[1]) | size_t(data[2]) << 8;
    uint8_t fill = data[3];
    data += 4;
    size -= 4;
    bool unpack = mode & 1;
    size_t capacity;
    if (mode & 2) {
        // Near the room the scalar kernel needs: its result with plenty of room, plus -32..31.
        std::vector<uint8_t> probe(std::max(size, 8 * size + 64));
        if (size)
            std::memcpy(probe.data(), data, size);
        int64_t need = unpack ? zero_unpack_using(ZeroKernel::Scalar, probe.data(), size, probe.size())
                              : zero_pack_using(ZeroKernel::Scalar, probe.data(), size, probe.size());
        if (need < 0)
            need = int64_t(size);
        int64_t c = need + int64_t(value % 64) - 32;
        capacity = size_t(std::max<int64_t>(c, 0));
    } else {
        capacity = value % (unpack ? 8 * size + 64 : zero_pack_bound(size) + 64);
    }
    compare(unpack ? zero_unpack_using : zero_pack_using, data, size, capacity, fill);
    return 0;
}
