// The data pack's layout: file data, then a directory of 40-byte entries sorted by
// pack_name_cmp, then the uint32 size of the directory in bytes. Little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t PACK_NAME_BYTES = 32;  // lower case, NUL-terminated and NUL-padded
constexpr size_t PACK_ENTRY_BYTES = 40;

struct pack_dir_entry {
    char name[PACK_NAME_BYTES];
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(pack_dir_entry) == PACK_ENTRY_BYTES);

// The directory order: a word sort of lower-case ASCII names. Hyphen and apostrophe are ignored
// except to break ties; punctuation sorts before digits and digits before letters.
// Returns <0, 0 or >0.
int pack_name_cmp(const char* a, const char* b);

// Entry encoding at the file boundary.
void pack_entry_decode(const uint8_t* bytes, pack_dir_entry& e);
void pack_entry_encode(const pack_dir_entry& e, uint8_t* bytes);

