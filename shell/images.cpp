#include "shell/images.h"

#include "pack/pack.h"
#include "pack/zeropack.h"
#include "shell/services.h"
#include "system/bytes.h"
#include "system/pixel.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

image_entry image_registry[IMAGE_REGISTRY_MAX];
int image_count = 0;

namespace {

// One control word of a walk: its position, its run's row and left edge (bytes from the row's
// start), and its data words (none for a single pixel).
struct sprite_run {
    uint32_t word_at;
    uint32_t word;
    int64_t row;
    uint64_t x;
    uint32_t data_at;
    uint32_t bytes;  // pixel bytes: 2 for a single pixel, else 4 per data word
};

// Walks the runs of a sprite from its body to the end-of-image word, calling run for each control
// word. False when a word or its data leaves the size, or a skip is odd.
template <typename F>
bool walk(const uint8_t* sprite, uint32_t size, uint32_t body, F&& run)
{
    uint64_t pos = body;
    uint64_t x = 0;
    int64_t row = 0;
    for (;;) {
        if (pos + 4 > size)
            return false;
        sprite_run r{};
        r.word_at = uint32_t(pos);
        r.word = get_le32(sprite + pos);
        pos += 4;
        uint32_t skip = r.word & SPRITE_SKIP_MASK;
        if (skip & 1)
            return false;
        x += skip;
        r.row = row;
        r.x = x;
        if (r.word & SPRITE_SINGLE) {
            r.bytes = 2;
        } else {
            uint64_t bytes = uint64_t(r.word >> 16) * 4;
            if (pos + bytes > size)
                return false;
            r.data_at = uint32_t(pos);
            r.bytes = uint32_t(bytes);
            pos += bytes;
        }
        run(r);
        x += r.bytes;
        if (r.word & SPRITE_END_ROW) {
            if (r.word & SPRITE_END_IMAGE)
                return true;
            ++row;
            x = 0;
        }
    }
}

bool read_header(const uint8_t* sprite, uint32_t size, sprite_info& info)
{
    info = sprite_info{};
    if (!sprite || size < 4)
        return false;
    uint32_t w0 = get_le32(sprite);
    if (w0 & SPRITE_LCC) {
        uint32_t offset = w0 & ~SPRITE_LCC;
        if (offset >= (1u << 29) || size < 8)
            return false;
        info.body = 8;
        info.row = int32_t(offset);
    } else {
        if ((w0 >> 16) >= 8192)
            return false;
        info.body = 4;
        info.absolute = true;
        info.row = int32_t(w0 & 0xFFFF);
        info.column = int32_t(w0 >> 16);
    }
    return true;
}

template <uint32_t (*Pair)(uint32_t)>
bool sprite_convert(uint8_t* sprite, uint32_t size)
{
    sprite_info info;
    if (!sprite_check(sprite, size, &info))
        return false;
    walk(sprite, size, info.body, [&](const sprite_run& r) {
        if (r.word & SPRITE_SINGLE) {
            // The pixel is the upper half of the control word.
            put_le32(sprite + r.word_at, (Pair(r.word) & 0xFFFF0000u) | (r.word & 0xFFFFu));
            return;
        }
        for (uint32_t k = 0; k < r.bytes; k += 4) {
            uint8_t* p = sprite + r.data_at + k;
            put_le32(p, Pair(get_le32(p)));
        }
    });
    return true;
}

} // namespace

void pixels_555_to_565(void* pixels, size_t size)
{
    auto* p = static_cast<uint8_t*>(pixels);
    size_t words = size / 4;
    for (size_t i = 0; i < words; ++i)
        put_le32(p + 4 * i, pixel_pair_555_to_565(get_le32(p + 4 * i)));
    if (size & 2) {
        uint16_t c;
        std::memcpy(&c, p + 4 * words, 2);
        c = pixel_555_to_565(c);
        std::memcpy(p + 4 * words, &c, 2);
    }
}

bool sprite_check(const uint8_t* sprite, uint32_t size, sprite_info* info)
{
    sprite_info i;
    if (!read_header(sprite, size, i))
        return false;
    uint64_t width = 0;
    int64_t rows = 0;
    bool ok = walk(sprite, size, i.body, [&](const sprite_run& r) {
        if (r.x + r.bytes > width)
            width = r.x + r.bytes;
        rows = r.row + 1;
    });
    // Runs cannot reach past the widest screen position a row could have.
    if (!ok || width / 2 > 0x7FFFFFFF || rows > 0x7FFFFFFF)
        return false;
    i.width = int32_t(width / 2);
    i.rows = int32_t(rows);
    if (info)
        *info = i;
    return true;
}

bool sprite_565_to_555(uint8_t* sprite, uint32_t size) { return sprite_convert<pixel_pair_565_to_555>(sprite, size); }
bool sprite_555_to_565(uint8_t* sprite, uint32_t size) { return sprite_convert<pixel_pair_555_to_565>(sprite, size); }

namespace {

// A large sprite drawn again and again (a menu's screen-door panel is some 85,000 one-pixel runs)
// is kept as rows of pixels and masks: drawing it then blends whole rows instead of walking the
// runs. The form belongs to an exact copy of the sprite's bytes, compared on each draw, so a
// sprite changed in place (a pixel format conversion, a new file in the same buffer) is never
// drawn from a stale form.
struct masked_sprite {
    const uint8_t* at = nullptr;  // where the bytes were when the form was made
    std::vector<uint8_t> bytes;
    sprite_info info{};
    int64_t x0 = 0;  // the leftmost column of any run
    int64_t w = 0;   // columns from x0 held per row
    std::vector<uint16_t> pixels, masks;  // rows x w; a mask is 0xFFFF where a run covers
    std::vector<int32_t> lo, hi;          // each row's covered columns from x0 (lo == hi: none)
    uint64_t used = 0;
};

constexpr uint32_t MASKED_MIN_BYTES = 16 * 1024;
constexpr int64_t MASKED_MAX_PIXELS = 640 * 480;
constexpr size_t MASKED_KEPT = 8;
// A kept form not drawn for this many draws of large sprites gives its place to a new one; while
// every place is in use, further sprites are drawn by walking their runs (no form is made and
// dropped again every frame).
constexpr uint64_t MASKED_IDLE = 256;

struct masked_cache {
    std::vector<masked_sprite> kept;
    uint64_t clock = 0;
};
thread_local masked_cache masked_kept;

// The kept form of a sprite with exactly these bytes (they passed the check when it was made).
masked_sprite* masked_find(const uint8_t* sprite, uint32_t size)
{
    ++masked_kept.clock;
    for (masked_sprite& m : masked_kept.kept)
        if (m.bytes.size() == size && std::memcmp(m.bytes.data(), sprite, size) == 0) {
            m.used = masked_kept.clock;
            return &m;
        }
    return nullptr;
}

// Makes and keeps the masked form of a checked sprite: in the place of the form made from the same
// buffer, else a free or idle place. nullptr when no place is free, or the form would be too
// large or cover nothing.
masked_sprite* masked_make(const uint8_t* sprite, uint32_t size, const sprite_info& info)
{
    std::vector<masked_sprite>& kept = masked_kept.kept;
    masked_sprite* place = nullptr;
    for (masked_sprite& k : kept)
        if (k.at == sprite && k.bytes.size() == size)
            place = &k;
    if (!place && kept.size() >= MASKED_KEPT) {
        masked_sprite& oldest = *std::min_element(kept.begin(), kept.end(),
                                                  [](const auto& x, const auto& y) { return x.used < y.used; });
        if (masked_kept.clock - oldest.used >= MASKED_IDLE)
            place = &oldest;
        else
            return nullptr;
    }
    int64_t x0 = INT64_MAX, x1 = 0;
    walk(sprite, size, info.body, [&](const sprite_run& r) {
        x0 = std::min<int64_t>(x0, int64_t(r.x / 2));
        x1 = std::max<int64_t>(x1, int64_t(r.x / 2) + r.bytes / 2);
    });
    if (x0 >= x1 || info.rows <= 0 || (x1 - x0) * int64_t(info.rows) > MASKED_MAX_PIXELS)
        return nullptr;
    masked_sprite m;
    m.at = sprite;
    m.bytes.assign(sprite, sprite + size);
    m.info = info;
    m.x0 = x0;
    m.w = x1 - x0;
    m.pixels.assign(size_t(m.w * info.rows), 0);
    m.masks.assign(size_t(m.w * info.rows), 0);
    m.lo.assign(size_t(info.rows), int32_t(m.w));
    m.hi.assign(size_t(info.rows), 0);
    walk(sprite, size, info.body, [&](const sprite_run& r) {
        const int64_t c = int64_t(r.x / 2) - x0, n = r.bytes / 2;
        const uint8_t* src = (r.word & SPRITE_SINGLE) ? sprite + r.word_at + 2 : sprite + r.data_at;
        const size_t at = size_t(r.row * m.w + c);
        std::memcpy(&m.pixels[at], src, size_t(n) * 2);
        std::fill_n(&m.masks[at], n, uint16_t(0xFFFF));
        m.lo[size_t(r.row)] = std::min<int32_t>(m.lo[size_t(r.row)], int32_t(c));
        m.hi[size_t(r.row)] = std::max<int32_t>(m.hi[size_t(r.row)], int32_t(c + n));
    });
    m.used = masked_kept.clock;
    if (place) {
        *place = std::move(m);
        return place;
    }
    kept.push_back(std::move(m));
    return &kept.back();
}

void masked_draw(const masked_sprite& m, uint8_t* surface, uint32_t pitch, int32_t width, int32_t height,
                 int64_t left, int64_t top)
{
    for (int64_t r = 0; r < m.info.rows; ++r) {
        const int64_t row = top + r;
        if (row < 0 || row >= height || m.lo[size_t(r)] >= m.hi[size_t(r)])
            continue;
        const int64_t a = std::max<int64_t>(left + m.x0 + m.lo[size_t(r)], 0);
        const int64_t b = std::min<int64_t>(left + m.x0 + m.hi[size_t(r)], width);
        if (a >= b)
            continue;
        uint8_t* out = surface + size_t(row) * pitch + size_t(a) * 2;
        const size_t from = size_t(r * m.w + (a - left - m.x0));
        const uint16_t* px = &m.pixels[from];
        const uint16_t* mask = &m.masks[from];
        for (int64_t i = 0; i < b - a; ++i) {
            uint16_t d;
            std::memcpy(&d, out + 2 * i, 2);
            d = uint16_t((d & ~mask[i]) | (px[i] & mask[i]));
            std::memcpy(out + 2 * i, &d, 2);
        }
    }
}

} // namespace

bool sprite_draw(uint8_t* surface, uint32_t pitch, int32_t width, int32_t height, int32_t x, int32_t y,
                 const uint8_t* sprite, uint32_t size)
{
    if (!surface || !sprite)
        return false;
    sprite_info info{};
    masked_sprite* masked = size >= MASKED_MIN_BYTES ? masked_find(sprite, size) : nullptr;
    if (masked) {
        info = masked->info;
    } else {
        if (!sprite_check(sprite, size, &info))
            return false;
        if (size >= MASKED_MIN_BYTES)
            masked = masked_make(sprite, size, info);
    }
    int64_t left = info.absolute ? info.column : x;
    int64_t top = info.absolute ? info.row : int64_t(y) + info.row;
    if (masked) {
        masked_draw(*masked, surface, pitch, width, height, left, top);
        return true;
    }
    walk(sprite, size, info.body, [&](const sprite_run& r) {
        int64_t row = top + r.row;
        if (row < 0 || row >= height)
            return;
        int64_t from = left + int64_t(r.x / 2);
        // A single pixel (the upper half of the control word) is stored as it is: screen-door
        // panels are made of them, and a copy of a length known only at run time costs a call.
        if (r.word & SPRITE_SINGLE) {
            if (from >= 0 && from < width)
                std::memcpy(surface + size_t(row) * pitch + size_t(from) * 2, sprite + r.word_at + 2, 2);
            return;
        }
        int64_t count = r.bytes / 2;
        const uint8_t* src = sprite + r.data_at;
        int64_t a = from < 0 ? -from : 0;
        int64_t b = from + count > width ? width - from : count;
        if (a >= b)
            return;
        std::memcpy(surface + size_t(row) * pitch + size_t(from + a) * 2, src + a * 2, size_t(b - a) * 2);
    });
    return true;
}

uint32_t image_register_lcc(const char* name, void* buffer, uint32_t capacity)
{
    if (image_count >= IMAGE_REGISTRY_MAX)
        return 0;
    image_entry& e = image_registry[image_count++];
    e = image_entry{buffer, IMAGE_SPRITE, 0};
    uint32_t n = pack_read_sprite(name, buffer, capacity);
    // The conversions walk only what a read filled and the check accepted.
    e.bytes = (n && sprite_check(static_cast<const uint8_t*>(buffer), n)) ? n : 0;
    return e.bytes;
}

uint32_t image_register_565(const char* name, void* buffer, uint32_t size)
{
    if (image_count >= IMAGE_REGISTRY_MAX || size == IMAGE_SPRITE)
        return 0;
    image_entry& e = image_registry[image_count++];
    e = image_entry{buffer, size, 0};
    e.bytes = pack_read_picture(name, buffer, size);
    return e.bytes;
}

int image_unregister(void** holder)
{
    if (image_count == 0 || !holder)
        return 1;
    for (int i = 0; i < image_count; ++i) {
        if (image_registry[i].buffer != *holder)
            continue;
        image_registry[i] = image_registry[--image_count];
        image_registry[image_count] = image_entry{};
        mem_free(holder);
        return 1;
    }
    return 1;
}

void images_convert_all()
{
    for (int i = 0; i < image_count; ++i) {
        const image_entry& e = image_registry[i];
        if (!e.buffer || !e.bytes)
            continue;
        auto* p = static_cast<uint8_t*>(e.buffer);
        if (e.size == IMAGE_SPRITE) {
            if (display_is_565)
                sprite_555_to_565(p, e.bytes);
            else
                sprite_565_to_555(p, e.bytes);
        } else if (display_is_565) {
            pixels_555_to_565(p, e.bytes);
        } else {
            pixels_565_to_555(p, e.bytes);
        }
    }
    if (shell_services.images_converted)
        shell_services.images_converted();
}

uint32_t sprite_encode(const uint16_t* pixels, int32_t w, int32_t h, int32_t pitch_px, uint16_t key,
                       uint32_t header0, uint8_t* out, uint32_t capacity)
{
    uint64_t pos = 0;
    uint32_t last = 0;  // position of the row's last control word
    auto put = [&](uint32_t v) {
        if (pos + 4 <= capacity)
            put_le32(out + pos, v);
        pos += 4;
    };
    put(header0);
    if (header0 & SPRITE_LCC)
        put(uint32_t(w & 0xFFFF) | uint32_t(h) << 16);
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* row = pixels + size_t(y) * size_t(pitch_px);
        int32_t x = 0, pen = 0;  // pen: where the last run ended
        bool any = false;
        while (x < w) {
            if (row[x] == key) {
                ++x;
                continue;
            }
            int32_t end = x;
            while (end < w && row[end] != key && end - x < 2 * 0xFFFF)
                ++end;
            // A skip holds at most 4094 bytes; longer gaps take empty runs.
            while ((x - pen) * 2 > 4094) {
                last = uint32_t(pos);
                put(4094);
                pen += 2047;
            }
            uint32_t skip = uint32_t(x - pen) * 2;
            int32_t pairs = (end - x) / 2;
            if (pairs > 0) {
                last = uint32_t(pos);
                put(skip | uint32_t(pairs) << 16);
                for (int32_t k = 0; k < pairs; ++k)
                    put(uint32_t(row[x + 2 * k]) | uint32_t(row[x + 2 * k + 1]) << 16);
                skip = 0;
            }
            if ((end - x) & 1) {
                last = uint32_t(pos);
                put(skip | SPRITE_SINGLE | uint32_t(row[end - 1]) << 16);
            }
            pen = end;
            x = end;
            any = true;
        }
        if (!any) {
            last = uint32_t(pos);
            put(0);
        }
        if (pos <= capacity)
            put_le32(out + last, get_le32(out + last) | SPRITE_END_ROW);
    }
    if (h <= 0) {
        last = uint32_t(pos);
        put(SPRITE_END_ROW);
    }
    if (pos > capacity)
        return 0;
    put_le32(out + last, get_le32(out + last) | SPRITE_END_ROW | SPRITE_END_IMAGE);
    return uint32_t(pos);
}
