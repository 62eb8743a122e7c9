// CRC-32C computed bit by bit from its definition (reflected polynomial 0x82f63b78, initial and
// final value 0xffffffff): the tests' oracle for the kit's table and instruction forms.
#pragma once
#include <cstddef>
#include <cstdint>

inline uint32_t crc32c_bitwise(const uint8_t* p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1u)));
    }
    return ~c;
}
