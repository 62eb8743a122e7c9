// The zero-byte packer for world snapshots: a zero byte becomes the bit 0, any other byte the
// bit 1 and its eight bits, most significant bit first, padded with 0 bits to a whole byte.
// And the heap wrappers for the game's big buffers.
#pragma once
#include <cstddef>
#include <cstdint>

// Room zero_pack needs for `length` input bytes: ceil(9 * length / 8).
inline size_t zero_pack_bound(size_t length) { return (9 * length + 7) / 8; }

// Packs `length` bytes of buffer in place and returns the packed length; the buffer holds
// `capacity` bytes. Returns -1 (buffer unchanged) when the packed form does not fit or memory runs out.
int64_t zero_pack(uint8_t* buffer, size_t length, size_t capacity);

// Unpacks `packed_length` bytes in place into at most `capacity` bytes and returns the number
// of bytes produced: the packed data plus one zero byte per padding bit that fits. Returns -1
// when the data would not fit, when a 1 bit lacks its eight data bits, or when memory runs
// out; the buffer's contents are then undefined.
int64_t zero_unpack(uint8_t* buffer, size_t packed_length, size_t capacity);

// The packer's kernels. zero_pack and zero_unpack run the best one this machine supports; all
// give byte-identical results and leave identical buffers. Scalar is the portable reference.
// Avx512 packs with AVX-512 VBMI2 and unpacks with the Avx2 kernel.
enum class ZeroKernel { Scalar, Avx2, Avx512 };
bool zero_kernel_available(ZeroKernel kernel);
// zero_pack / zero_unpack through one kernel; an unavailable kernel runs the scalar one.
int64_t zero_pack_using(ZeroKernel kernel, uint8_t* buffer, size_t length, size_t capacity);
int64_t zero_unpack_using(ZeroKernel kernel, uint8_t* buffer, size_t packed_length, size_t capacity);
// The scalar encoder from input byte `i` of `src` on, writing `buffer` from `out` with the
// `pending` low bits of `acc` still to go out: the whole scalar pack (i 0, out 0, nothing pending)
// and the vector kernel's tail. Returns the output length.
size_t zero_pack_from(const uint8_t* src, size_t i, size_t length, uint8_t* buffer, size_t out, uint32_t acc,
                      int pending);
// The scalar decoder from bit `pos` of `src` (packed_length bytes) on, writing `buffer` from
// `out` up to `capacity`: the whole scalar unpack (pos 0, out 0) and the vector kernel's tail.
// Returns the output length, or -1 for a bad stream.
int64_t zero_unpack_from(const uint8_t* src, size_t packed_length, size_t pos, uint8_t* buffer, size_t out,
                         size_t capacity);

// malloc; the block or nullptr.
void* mem_alloc(size_t size);
// Frees the block the holder points to, if any, and clears the holder; returns 1.
int mem_free(void** holder);

template <typename T>
int mem_free(T** holder)
{
    void* p = *holder;
    int r = mem_free(&p);
    *holder = static_cast<T*>(p);
    return r;
}
