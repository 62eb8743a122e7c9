// A small TGA writer (true-colour or colour-mapped, run-length encoded or plain) into a buffer.
#pragma once
#include <cstdint>

constexpr uint32_t TGA_HEADER_BYTES = 18;

struct tga_desc {
    const void* source;        // source pixels
    int32_t width, height;     // pixels
    int32_t source_depth;      // 8, 15, 16, 24 or 32 bits
    int32_t source_pitch;      // pixels per source row
    bool source_bottom_up;     // the first source row is the bottom row
    const uint8_t* palette;    // RGB byte triplets or quadruplets (8-bit destinations)
    int32_t palette_entry_size;  // 24 or 32
    int32_t palette_first;     // first palette index
    int32_t palette_length;    // entries
    uint8_t* destination;      // the file image is made here
    uint32_t destination_capacity;  // bytes of room at destination
    int32_t compression;       // 1: run-length; 0: plain
    int32_t destination_depth;  // 8, 15, 16, 24 or 32 bits
    bool destination_bottom_up;  // the file's rows go from the bottom up
};

// Writes the file image; returns its size in bytes, or 0 when the description is invalid or the
// image does not fit in destination_capacity.
uint32_t tga_write(const tga_desc& d);
// The most bytes tga_write can need for the description, whatever the pixels (0 when it is
// invalid); the destination fields are not used.
uint32_t tga_write_bound(const tga_desc& d);

// The pixels, from the source rows in file order, as packets into out (at most capacity bytes),
// each packet within one row; the bytes written, or 0 when they do not fit.
uint32_t tga_rle_encode(const tga_desc& d, uint8_t* out, uint32_t capacity);

// A source pixel as a 24-bit colour, red in the low byte, green in the middle and blue in the
// high byte (5- and 6-bit fields at the top of their bytes); 32 bits: the whole word; 8: the byte.
uint32_t tga_read_pixel(const uint8_t* source, int32_t depth);
// Writes a colour in the destination form; returns the bytes written (1, 2, 3 or 4).
uint32_t tga_write_pixel(uint8_t* destination, uint32_t colour, int32_t depth);
