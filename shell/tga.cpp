/*
 * Builds a TGA image in a caller's buffer. tga_write checks the description, then lays down the
 * header, the palette if there is one, and the pixels, either plain or through tga_rle_encode.
 * Both ways draw their pixels from pixel_source, which puts the rows in file order and converts
 * each pixel with tga_read_pixel and tga_write_pixel. tga_write_bound gives a buffer size to
 * allocate beforehand.
 */
#include "shell/tga.h"

#include "system/bytes.h"

#include <cstring>

namespace {

int32_t bytes_per_pixel(int32_t depth)
{
    switch (depth) {
    case 8: return 1;
    case 15:
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}

bool valid(const tga_desc& d)
{
    // The 0xFFFF limits come from the header, which stores the sizes and palette numbers in 16
    // bits. They also keep width times height times 4 well inside 64 bits.
    if (!d.source || d.width <= 0 || d.height <= 0 || d.width > 0xFFFF || d.height > 0xFFFF)
        return false;
    if (!bytes_per_pixel(d.source_depth) || !bytes_per_pixel(d.destination_depth) || d.source_pitch < d.width)
        return false;
    if (d.destination_depth == 8) {
        if (d.palette_length < 0 || d.palette_length > 0xFFFF || d.palette_first < 0 || d.palette_first > 0xFFFF)
            return false;
        // With no palette entries the pointer may be null and the entry size goes unchecked;
        // map_bytes is 0 then.
        if (d.palette_length > 0 && (!d.palette || (d.palette_entry_size != 24 && d.palette_entry_size != 32)))
            return false;
    }
    return d.compression == 0 || d.compression == 1;
}

uint32_t map_bytes(const tga_desc& d)
{
    return d.destination_depth == 8 ? uint32_t(d.palette_length) * uint32_t(d.palette_entry_size / 8) : 0;
}

// The source pixels in file order, converted to the destination form.
struct pixel_source {
    const tga_desc& d;
    const uint8_t* base;
    size_t row_bytes;
    int32_t sbpp;
    // Set when source and file run in opposite directions: in a 480-row image, file row 0 then
    // comes from source row 479.
    bool flip;

    explicit pixel_source(const tga_desc& desc)
        : d(desc), base(static_cast<const uint8_t*>(desc.source)),
          row_bytes(size_t(desc.source_pitch) * size_t(bytes_per_pixel(desc.source_depth))),
          sbpp(bytes_per_pixel(desc.source_depth)), flip(desc.source_bottom_up != desc.destination_bottom_up)
    {
    }
    // Pixel i of the file, as the bytes it is written as (packed into a word).
    uint32_t at(uint64_t i) const
    {
        int32_t y = int32_t(i / uint64_t(d.width)), x = int32_t(i % uint64_t(d.width));
        int32_t row = flip ? d.height - 1 - y : y;
        uint32_t c = tga_read_pixel(base + size_t(row) * row_bytes + size_t(x) * size_t(sbpp), d.source_depth);
        // The bytes a shallow depth leaves unwritten stay 0, so two of these words are equal
        // exactly when the pixels' file bytes are equal. The run search compares words on that
        // basis.
        uint8_t b[4] = {};
        tga_write_pixel(b, c, d.destination_depth);
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    }
};

} // namespace

uint32_t tga_read_pixel(const uint8_t* s, int32_t depth)
{
    switch (depth) {
    case 8: return s[0];
    // Five bits each, red on top: 0x7C00 gives 0x0000F8, pure red in the low byte.
    case 15: {
        uint32_t p = uint32_t(s[0]) | uint32_t(s[1]) << 8;
        return ((p >> 7) & 0xF8) | ((p << 6) & 0xF800) | ((p << 19) & 0xF80000);
    }
    // Green has six bits here, so 0x07E0 gives 0x00FC00.
    case 16: {
        uint32_t p = uint32_t(s[0]) | uint32_t(s[1]) << 8;
        return ((p >> 8) & 0xF8) | ((p << 5) & 0xFC00) | ((p << 19) & 0xF80000);
    }
    case 24: return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16;
    case 32: return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
    default: return 0;
    }
}

uint32_t tga_write_pixel(uint8_t* p, uint32_t c, int32_t depth)
{
    uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    switch (depth) {
    case 8:
        p[0] = uint8_t(c);
        return 1;
    // Both depths are written with five bits per colour, so the sixth green bit of a 16-bit source
    // is dropped: green 0xFC becomes 31, stored as 0x03E0.
    case 15:
    case 16:
        put_le16(p, uint16_t((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)));
        return 2;
    case 24:
        p[0] = uint8_t(b);
        p[1] = uint8_t(g);
        p[2] = uint8_t(r);
        return 3;
    case 32:
        p[0] = uint8_t(b);
        p[1] = uint8_t(g);
        p[2] = uint8_t(r);
        p[3] = uint8_t(c >> 24);
        return 4;
    default: return 0;
    }
}

// Relies on a description that has passed valid(). With 2-byte pixels, a row A A A B C C becomes
// the packets 0x82 A, 0x00 B and 0x81 C, 9 bytes instead of 12.
uint32_t tga_rle_encode(const tga_desc& d, uint8_t* out, uint32_t capacity)
{
    pixel_source src(d);
    const uint64_t width = uint64_t(d.width);
    const uint64_t count = width * uint64_t(d.height);
    const uint32_t bpp = uint32_t(bytes_per_pixel(d.destination_depth));
    uint64_t pos = 0;
    auto put_pixel = [&](uint32_t v) {
        // pos advances even when nothing is written, so running out of room shows as pos beyond
        // capacity, both at the top of the loop and at the end.
        if (pos + bpp <= capacity)
            std::memcpy(out + pos, &v, bpp);
        pos += bpp;
    };
    auto put_byte = [&](uint32_t v) {
        if (pos < capacity)
            out[pos] = uint8_t(v);
        ++pos;
    };
    // Every packet ends at its row's end at the latest: readers decode a row at a time and refuse
    // a packet that crosses into the next row (a file with such packets opens nowhere).
    uint64_t i = 0;
    while (i < count) {
        if (pos > capacity)
            return 0;
        const uint64_t row_end = (i / width + 1) * width;
        uint32_t cur = src.at(i);
        if (i + 1 < row_end && src.at(i + 1) == cur) {
            // A run: two to 128 equal pixels.
            uint32_t n = 2;
            while (i + n < row_end && n < 128 && src.at(i + n) == cur)
                ++n;
            put_byte(0x80 + (n - 1));
            put_pixel(cur);
            i += n;
            continue;
        }
        // Raw pixels up to the next pair of equal neighbours, 128 pixels or the row's end.
        uint64_t head = pos;
        // Holds the place of the packet's header until the pixel count is known.
        put_byte(0);
        uint32_t n = 0;
        while (i < row_end && n < 128) {
            uint32_t v = n == 0 ? cur : src.at(i);
            // The first pixel is exempt: the run test above has already shown that it starts no
            // pair. Each raw packet therefore holds at least one pixel and the outer loop moves
            // on.
            if (n > 0 && i + 1 < row_end && src.at(i + 1) == v)
                break;
            put_pixel(v);
            ++n;
            ++i;
        }
        if (head < capacity)
            out[head] = uint8_t(n - 1);
    }
    return pos <= capacity ? uint32_t(pos) : 0;
}

uint32_t tga_write_bound(const tga_desc& d)
{
    if (!valid(d))
        return 0;
    // For 640x480 at 16 bits, run-length encoded, this gives 18 + 614400 + 480 * 5 = 616818 bytes.
    // One-byte pixels need the looser allowance because a run of two saves nothing there to pay
    // for the next raw header: 1 2 2 3 takes 6 bytes.
    uint64_t pixels = uint64_t(d.width) * uint64_t(d.height);
    uint64_t bpp = uint64_t(bytes_per_pixel(d.destination_depth));
    uint64_t n = TGA_HEADER_BYTES + map_bytes(d) + pixels * bpp;
    if (d.compression == 1)
        // A run never costs more than its pixels; raw packets, at most one per 128 pixels of a
        // row, add one byte each.
        n += bpp >= 2 ? uint64_t(d.height) * ((uint64_t(d.width) + 127) / 128) : pixels + 1;
    // A size beyond 32 bits also gives 0, like an invalid description.
    return n > 0xFFFFFFFFu ? 0 : uint32_t(n);
}

uint32_t tga_write(const tga_desc& d)
{
    if (!valid(d) || !d.destination)
        return 0;
    const bool mapped = d.destination_depth <= 8;
    const uint32_t map = map_bytes(d);
    if (d.destination_capacity < TGA_HEADER_BYTES + map)
        return 0;
    uint8_t* h = d.destination;
    // The header goes in before the pixels are known to fit, so a call that returns 0 may still
    // have changed the destination.
    std::memset(h, 0, TGA_HEADER_BYTES);
    h[1] = mapped ? 1 : 0;
    // TGA image types: 1 colour-mapped, 2 true-colour, and 8 more for the run-length forms.
    h[2] = uint8_t(d.compression == 1 ? (mapped ? 9 : 10) : (mapped ? 1 : 2));
    if (mapped) {
        put_le16(h + 3, uint16_t(d.palette_first));
        put_le16(h + 5, uint16_t(d.palette_length));
        h[7] = uint8_t(d.palette_entry_size);
    }
    put_le16(h + 12, uint16_t(d.width));
    put_le16(h + 14, uint16_t(d.height));
    h[16] = uint8_t(d.destination_depth);
    // Bit 0x20 says the first row is the top one; the low four bits count the attribute bits per
    // pixel.
    h[17] = uint8_t((d.destination_bottom_up ? 0 : 0x20) | (d.destination_depth == 15 ? 1 : 0) |
                    (d.destination_depth == 32 ? 8 : 0));
    uint8_t* p = h + TGA_HEADER_BYTES;
    if (mapped) {
        const int32_t e = d.palette_entry_size / 8;
        for (int32_t k = 0; k < d.palette_length; ++k, p += e) {
            const uint8_t* s = d.palette + size_t(k) * size_t(e);
            // The palette comes in as red, green, blue, while TGA stores blue first.
            p[0] = s[2];
            p[1] = s[1];
            p[2] = s[0];
            if (e == 4)
                p[3] = s[3];
        }
    }
    uint32_t room = d.destination_capacity - TGA_HEADER_BYTES - map;
    uint32_t body = 0;
    if (d.compression == 1) {
        body = tga_rle_encode(d, p, room);
        // A valid image has at least one pixel, so 0 can only mean that the packets did not fit.
        if (!body)
            return 0;
    } else {
        pixel_source src(d);
        uint64_t count = uint64_t(d.width) * uint64_t(d.height);
        uint32_t bpp = uint32_t(bytes_per_pixel(d.destination_depth));
        if (count * bpp > room)
            return 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t v = src.at(i);
            std::memcpy(p + i * bpp, &v, bpp);
        }
        body = uint32_t(count * bpp);
    }
    return TGA_HEADER_BYTES + map + body;
}
