// Named fields of byte records (file, wire and level layouts): a field is its type, offset and
// count, declared after the one before it (rec_field<T, previous::end>), so a record's layout and
// size follow from its list of fields. Integers and floats are little-endian, unaligned. A record
// of variable length ends in a rec_tail.
#pragma once
#include "system/bytes.h"

#include <cstdint>
#include <type_traits>

// One field of a record: `Count` values of T from byte `Offset` (T is uint8_t, char, uint16_t,
// int32_t, uint32_t, uint64_t or float). get/put read and write element i.
template <class T, uint32_t Offset, uint32_t Count = 1>
struct rec_field {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    using type = T;
    static constexpr uint32_t offset = Offset, count = Count, size = uint32_t(sizeof(T));
    static constexpr uint32_t bytes = size * Count, end = Offset + bytes;
    static constexpr uint32_t at(uint32_t i = 0) { return Offset + size * i; }

    static T get(const uint8_t* r, uint32_t i = 0)
    {
        const uint8_t* p = r + at(i);
        if constexpr (sizeof(T) == 1)
            return T(*p);
        else if constexpr (sizeof(T) == 2)
            return T(get_le16(p));
        else if constexpr (std::is_same_v<T, float>)
            return get_le_f32(p);
        else if constexpr (sizeof(T) == 8)
            return T(get_le64(p));
        else
            return T(get_le32(p));
    }
    static void put(uint8_t* r, T v, uint32_t i = 0)
    {
        uint8_t* p = r + at(i);
        if constexpr (sizeof(T) == 1)
            *p = uint8_t(v);
        else if constexpr (sizeof(T) == 2)
            put_le16(p, uint16_t(v));
        else if constexpr (std::is_same_v<T, float>)
            put_le_f32(p, v);
        else if constexpr (sizeof(T) == 8)
            put_le64(p, uint64_t(v));
        else
            put_le32(p, uint32_t(v));
    }
};
// Bytes no reader takes.
template <uint32_t Offset, uint32_t Count>
using rec_reserved = rec_field<uint8_t, Offset, Count>;
// `Count` records of layout E back to back from byte `Offset` (E gives its size as `bytes`).
template <class E, uint32_t Offset, uint32_t Count>
struct rec_table {
    using entry = E;
    static constexpr uint32_t offset = Offset, count = Count, size = E::bytes;
    static constexpr uint32_t bytes = size * Count, end = Offset + bytes;
    static constexpr uint32_t at(uint32_t i = 0) { return Offset + size * i; }
};
// The bytes from `Offset` to the end of a record of variable length, at most `Max` of them.
template <uint32_t Offset, uint32_t Max>
struct rec_tail {
    static constexpr uint32_t offset = Offset, max = Max, end_max = Offset + Max;
    static const uint8_t* at(const uint8_t* r) { return r + Offset; }
    static uint8_t* at(uint8_t* r) { return r + Offset; }
    // Bytes of the tail in a record of `length` bytes (0 when the record ends before it).
    static constexpr uint32_t in(uint32_t length) { return length > Offset ? length - Offset : 0; }
};
