/*
 * Defines the directory's sort order and moves entries between memory and their 40-byte file form.
 * The weight table is built at compile time; pack_name_cmp compares by weight first and by raw
 * bytes only on a tie, giving the order pack_bsearch relies on.
 */
#include "pack/pack_format.h"
#include "system/bytes.h"

#include <cstring>

namespace {

// Sort weights: 0 = ignored in the first pass (hyphen, apostrophe).
struct weight_table {
    uint16_t w[256];
    constexpr weight_table() : w{}
    {
        const char* order = " !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>0123456789abcdefghijklmnopqrstuvwxyz";
        uint16_t next = 1;
        for (int c = 1; c < 0x20; ++c)
            w[c] = next++;
        for (const char* p = order; *p; ++p)
            w[uint8_t(*p)] = next++;
        for (int c = 'A'; c <= 'Z'; ++c)
            w[c] = w[c - 'A' + 'a'];
        w[0x7F] = next++;
        for (int c = 0x80; c < 256; ++c)
            w[c] = next++;
        w[uint8_t('-')] = 0;
        w[uint8_t('\'')] = 0;
    }
};
constexpr weight_table weights;

} // namespace

int pack_name_cmp(const char* a, const char* b)
{
    const auto* pa = reinterpret_cast<const uint8_t*>(a);
    const auto* pb = reinterpret_cast<const uint8_t*>(b);
    for (;;) {
        // The NUL weighs 0 as well, so the test of *pa is what stops the skip at the end.
        while (*pa && weights.w[*pa] == 0)
            ++pa;
        while (*pb && weights.w[*pb] == 0)
            ++pb;
        if (!*pa || !*pb)
            break;
        int d = int(weights.w[*pa]) - int(weights.w[*pb]);
        if (d != 0)
            return d;
        ++pa;
        ++pb;
    }
    if (*pa || *pb)
        return *pa ? 1 : -1;
    // "co-op" and "coop" tie by weight, and strcmp puts "co-op" first because '-' is below 'o'.
    return std::strcmp(a, b);
}

void pack_entry_decode(const uint8_t* bytes, pack_dir_entry& e)
{
    std::memcpy(e.name, bytes, PACK_NAME_BYTES);
    e.offset = get_le32(bytes + 32);
    e.size = get_le32(bytes + 36);
}

void pack_entry_encode(const pack_dir_entry& e, uint8_t* bytes)
{
    std::memcpy(bytes, e.name, PACK_NAME_BYTES);
    put_le32(bytes + 32, e.offset);
    put_le32(bytes + 36, e.size);
}
