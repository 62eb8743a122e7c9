/*
 * Packs and unpacks byte buffers in place, spending one bit on a zero byte, through a scalar or a
 * vector kernel chosen by what the CPU supports. zero_pack and zero_unpack use the kernel pair
 * picked at the first call, while the _using forms let the caller name one. The bit-level loops
 * zero_pack_from and zero_unpack_from do the whole scalar job and also finish what the vector
 * kernels leave, which keeps the results alike. mem_alloc and mem_free supply the temporary copy
 * of the input.
 */
#include "pack/zeropack.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// pack/zeropack_simd.cpp; callable only where zero_kernel_available(ZeroKernel::Avx2), and
// zero_pack_avx512 where zero_kernel_available(ZeroKernel::Avx512).
int64_t zero_pack_avx2(uint8_t* buffer, size_t length, size_t capacity);
int64_t zero_unpack_avx2(uint8_t* buffer, size_t packed_length, size_t capacity);
int64_t zero_pack_avx512(uint8_t* buffer, size_t length, size_t capacity);

#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
// LZCNT from CPUID leaf 0x80000001 (ECX bit 5), read directly: not every compiler takes "lzcnt"
// as a feature name of __builtin_cpu_supports.
bool cpu_has_lzcnt()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx))
        return false;
    return (ecx & (1u << 5)) != 0;
}
#endif

int64_t zero_pack_scalar(uint8_t* buffer, size_t length, size_t capacity)
{
    // The exact size is counted before the buffer is touched, so a refusal leaves it unchanged.
    // Eight bytes of which three are non-zero take 3 * 9 + 5 = 32 bits, or 4 bytes.
    size_t bits = 0;
    for (size_t i = 0; i < length; ++i)
        bits += buffer[i] ? 9 : 1;
    size_t packed = (bits + 7) / 8;
    if (packed > capacity)
        return -1;
    // The output can run ahead of the input, since a non-zero byte grows to 9 bits, so the input
    // is read from a copy.
    auto* src = static_cast<uint8_t*>(mem_alloc(length ? length : 1));
    if (!src)
        return -1;
    if (length)
        std::memcpy(src, buffer, length);

    const size_t out = zero_pack_from(src, 0, length, buffer, 0, 0, 0);
    mem_free(&src);
    return int64_t(out);
}

int64_t zero_unpack_scalar(uint8_t* buffer, size_t packed_length, size_t capacity)
{
    auto* src = static_cast<uint8_t*>(mem_alloc(packed_length ? packed_length : 1));
    if (!src)
        return -1;
    if (packed_length)
        std::memcpy(src, buffer, packed_length);

    const int64_t r = zero_unpack_from(src, packed_length, 0, buffer, 0, capacity);
    mem_free(&src);
    return r;
}

} // namespace

size_t zero_pack_from(const uint8_t* src, size_t i, size_t length, uint8_t* buffer, size_t out, uint32_t acc,
                      int pending)
{
    // At most 7 bits are pending between bytes, so acc never needs more than 16; older bits shift
    // out harmlessly. The bytes 0 and 0x41 make the bits 0 1 01000001, which go out as 0x50 and,
    // padded, 0x40.
    for (; i < length; ++i) {
        uint8_t v = src[i];
        if (v == 0) {
            acc <<= 1;
            pending += 1;
        } else {
            acc = (acc << 9) | 0x100u | v;
            pending += 9;
        }
        while (pending >= 8) {
            buffer[out++] = uint8_t(acc >> (pending - 8));
            pending -= 8;
        }
    }
    if (pending > 0)
        buffer[out++] = uint8_t(acc << (8 - pending));
    return out;
}

int64_t zero_unpack_from(const uint8_t* src, size_t packed_length, size_t pos, uint8_t* buffer, size_t out,
                         size_t capacity)
{
    // Bit window, most significant bit first; `have` bits are valid at its top.
    uint64_t win = 0;
    int have = 0;
    size_t in = pos >> 3;
    // Starting inside a byte, the bits before pos are shifted off the top.
    if (pos & 7) {
        win = (uint64_t(src[in]) << 56) << (pos & 7);
        have = 8 - int(pos & 7);
        ++in;
    }
    bool ok = true;
    for (;;) {
        while (have <= 56 && in < packed_length) {
            win |= uint64_t(src[in++]) << (56 - have);
            have += 8;
        }
        if (have == 0)
            break;
        if (out == capacity) {
            // Only the zero padding of the last byte may be left over.
            ok = in == packed_length && have < 8 && win == 0;
            break;
        }
        if ((win >> 63) == 0) {
            // __builtin_clzll is undefined for 0, so an all-zero window counts all its valid bits
            // as zeros.
            int zeros = win == 0 ? have : __builtin_clzll(win);
            if (zeros > have)
                zeros = have;
            size_t n = size_t(zeros);
            // A run longer than the room is cut; the next pass then finds out == capacity and
            // decides whether the bits left are mere padding.
            if (n > capacity - out)
                n = capacity - out;
            std::memset(buffer + out, 0, n);
            out += n;
            win = n == 64 ? 0 : win << n;
            have -= int(n);
            continue;
        }
        // The refill above leaves at least 57 bits while input remains, so fewer than 9 means the
        // data ended inside a code.
        if (have < 9) {
            ok = false;
            break;
        }
        buffer[out++] = uint8_t(win >> 55);
        win <<= 9;
        have -= 9;
    }
    return ok ? int64_t(out) : -1;
}

namespace {

using pack_fn = int64_t (*)(uint8_t*, size_t, size_t);

struct Kernels {
    pack_fn pack;
    pack_fn unpack;
};

Kernels best_kernels()
{
#if defined(__x86_64__) || defined(__i386__)
    // The AVX2 unpacker can be paired with the AVX-512 packer because Avx512 counts as available
    // only when Avx2 does.
    if (zero_kernel_available(ZeroKernel::Avx512))
        return {zero_pack_avx512, zero_unpack_avx2};
    if (zero_kernel_available(ZeroKernel::Avx2))
        return {zero_pack_avx2, zero_unpack_avx2};
#endif
    return {zero_pack_scalar, zero_unpack_scalar};
}

const Kernels& kernels()
{
    // Detection runs once; initialization of a local static is thread-safe.
    static const Kernels k = best_kernels();
    return k;
}

} // namespace

bool zero_kernel_available(ZeroKernel kernel)
{
    switch (kernel) {
    case ZeroKernel::Scalar:
        return true;
    case ZeroKernel::Avx2:
#if defined(__x86_64__) || defined(__i386__)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")
            && cpu_has_lzcnt() && __builtin_cpu_supports("popcnt");
#else
        return false;
#endif
    case ZeroKernel::Avx512:
#if defined(__x86_64__) || defined(__i386__)
        return zero_kernel_available(ZeroKernel::Avx2) && __builtin_cpu_supports("avx512f")
            && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")
            && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
#else
        return false;
#endif
    }
    return false;
}

int64_t zero_pack_using(ZeroKernel kernel, uint8_t* buffer, size_t length, size_t capacity)
{
#if defined(__x86_64__) || defined(__i386__)
    if (kernel == ZeroKernel::Avx512 && zero_kernel_available(kernel))
        return zero_pack_avx512(buffer, length, capacity);
    if (kernel == ZeroKernel::Avx2 && zero_kernel_available(kernel))
        return zero_pack_avx2(buffer, length, capacity);
#endif
    return zero_pack_scalar(buffer, length, capacity);
}

int64_t zero_unpack_using(ZeroKernel kernel, uint8_t* buffer, size_t packed_length, size_t capacity)
{
#if defined(__x86_64__) || defined(__i386__)
    if (kernel != ZeroKernel::Scalar && zero_kernel_available(kernel))
        return zero_unpack_avx2(buffer, packed_length, capacity);
#endif
    return zero_unpack_scalar(buffer, packed_length, capacity);
}

int64_t zero_pack(uint8_t* buffer, size_t length, size_t capacity)
{
    return kernels().pack(buffer, length, capacity);
}

int64_t zero_unpack(uint8_t* buffer, size_t packed_length, size_t capacity)
{
    return kernels().unpack(buffer, packed_length, capacity);
}

void* mem_alloc(size_t size) { return std::malloc(size); }

// A null holder and an already cleared one are both accepted, so a second free does nothing.
int mem_free(void** holder)
{
    if (holder && *holder) {
        std::free(*holder);
        *holder = nullptr;
    }
    return 1;
}
