// The artificial-horizon ball: a strip of the sky-and-ground picture chosen by the pitch, wrapped
// onto a sphere with darkening towards the rim, rotated by the roll and copied through a circular
// mask.
#include "cockpit/cockpit.h"
#include "cockpit/nav.h"

#include "pack/pack.h"
#include "pack/zeropack.h"
#include "sim/sim_step.h"
#include "system/pixel.h"

#include <cmath>
#include <cstring>

int32_t horizon_ball_x = 298, horizon_ball_y = 334;

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr uint32_t BALL_BYTES = BALL_SIZE * BALL_SIZE * 2;                        // 32768
constexpr uint32_t ROTATED_BYTES = BALL_ROTATED_SIZE * BALL_ROTATED_SIZE * 2;     // 12800
constexpr uint32_t PICTURE_ROW_BYTES = 160;
constexpr uint32_t PICTURE_MIN_ROWS = 159;
constexpr int MASK_WORDS = 50;
constexpr int SPHERE_ENTRIES = 2117;
constexpr int32_t SURFACE_W = 640, SURFACE_H = 480;

uint8_t* ball_buffer = nullptr;
uint8_t* rotated_buffer = nullptr;
uint8_t* picture = nullptr;
uint32_t picture_rows = 0;
uint16_t sphere_mask[MASK_WORDS];
bool ball_ready = false;
const char* refusal = "";

horizon_remap_entry remap_entries[SPHERE_ENTRIES];
int remap_count = 0;
int32_t source_row_min = 0, source_row_max = 0;

void build_table()
{
    if (remap_count)
        return;
    const double R = 26.75;
    int n = 0;
    source_row_min = 1 << 30;
    source_row_max = -(1 << 30);
    for (int row = 0; row < BALL_SIZE; ++row)
        for (int col = 0; col < BALL_SIZE; ++col) {
            const int dx = col - 64, dy = row - 64;
            const int d2 = dx * dx + dy * dy;
            // The disc of radius 26 without its four single-pixel tips: 2117 pixels, rows and
            // columns 39 to 89.
            if (d2 > 26 * 26 || (d2 == 26 * 26 && (dx == 0 || dy == 0)))
                continue;
            const double zz = R * R - d2;
            const double z = zz > 0 ? std::sqrt(zz) : 0.0;
            const int32_t scol = int32_t(std::trunc(40.0 + std::asin(dx / R) * 80.0 / PI));
            const int32_t srow = int32_t(std::trunc(40.0 + std::atan2(double(dy), z) * 80.0 / PI));
            const double d = std::sqrt(double(d2));
            int k = int(std::floor(16.0 * d / 24.75));
            if (k > 16)
                k = 16;
            remap_entries[n].source = uint16_t(srow * PICTURE_ROW_BYTES + scol * 2);
            remap_entries[n].destination = uint16_t((row - 38) * 256 + (col - 38) * 2);
            remap_entries[n].darkening = uint8_t(k);
            if (srow < source_row_min)
                source_row_min = srow;
            if (srow > source_row_max)
                source_row_max = srow;
            ++n;
        }
    remap_count = n;
}

void remap(uint8_t* ball, const uint8_t* strip, uint16_t step)
{
    int count;
    const horizon_remap_entry* t = horizon_remap_table(&count);
    for (int i = 0; i < count; ++i) {
        uint16_t p;
        std::memcpy(&p, strip + t[i].source, 2);
        p = uint16_t(p - t[i].darkening * step);
        std::memcpy(ball + t[i].destination, &p, 2);
    }
}

void free_buffers()
{
    mem_free(&ball_buffer);
    mem_free(&rotated_buffer);
    mem_free(&picture);
    picture_rows = 0;
    ball_ready = false;
}

int refuse(const char* why)
{
    refusal = why;
    free_buffers();
    return 0;
}

// The mask must end with a 0 word inside its 50 words, and every row must stay inside the
// 80-pixel rows of the rotated image.
// `words`: the whole words the file held; its end word must be one of them (a file cut short
// before it would otherwise end at the zeros after the read).
bool mask_valid(uint32_t words)
{
    for (uint32_t i = 1; i < MASK_WORDS && i < words; ++i) {
        const uint16_t w = sphere_mask[i];
        if (w == 0)
            return true;
        const uint32_t offset = w & 0x7F;
        const uint32_t pixels = ((w >> 7) & 1) + 2 * ((w >> 8) & 0x7F) + (w >> 15);
        if ((offset & 1) || offset / 2 + pixels > uint32_t(BALL_ROTATED_SIZE))
            return false;
    }
    return false;
}

// The fixed-point walk of one axis: a 16-bit fraction and a pixel index moved by unit on a carry
// (or a borrow, for a negative direction).
struct axis_step {
    uint32_t magnitude;
    bool negative;
    int32_t unit;
};

axis_step axis_of(double step, int32_t unit)
{
    return {uint32_t(std::trunc(std::fabs(step) * 65536.0)), step <= 0.0, unit};
}

inline void advance(uint32_t& fraction, uint32_t& index, const axis_step& a)
{
    if (a.negative) {
        if (a.magnitude > fraction)
            index -= uint32_t(a.unit);
        fraction = (fraction - a.magnitude) & 0xFFFF;
    } else {
        fraction += a.magnitude;
        if (fraction > 0xFFFF)
            index += uint32_t(a.unit);
        fraction &= 0xFFFF;
    }
}

} // namespace

const horizon_remap_entry* horizon_remap_table(int* count)
{
    build_table();
    *count = remap_count;
    return remap_entries;
}

const char* horizon_ball_refusal() { return refusal; }

void horizon_ball_remap_565(uint8_t* ball, const uint8_t* strip) { remap(ball, strip, 0x41); }

void horizon_ball_remap_555(uint8_t* ball, const uint8_t* strip) { remap(ball, strip, 0x21); }

void horizon_ball_rotate(const uint8_t* ball, uint8_t* rotated, float offset_x, float offset_y, float roll)
{
    const double r = std::isfinite(roll) ? double(roll) : 0.0;
    const double S = std::sin(r) * 39.9, C = std::cos(r) * 39.9;
    const double cx = 64.0 + (std::isfinite(offset_x) ? offset_x : 0.0);
    const double cy = 64.0 - (std::isfinite(offset_y) ? offset_y : 0.0);
    const double ax = cx + (S - C), ay = cy - (C + S);
    const double bx = cx + (C + S), by = cy + (S - C);
    const double dx = cx + (-C - S), dy = cy + (C - S);
    const axis_step col_x = axis_of((bx - ax) / 80.0, 1), col_y = axis_of((by - ay) / 80.0, BALL_SIZE);
    const axis_step row_x = axis_of((dx - ax) / 80.0, 1), row_y = axis_of((dy - ay) / 80.0, BALL_SIZE);

    // Offsets from other callers may leave the buffer: indices wrap inside its 128 x 128 pixels.
    const double fx = std::floor(ax), fy = std::floor(ay);
    uint32_t start = uint32_t(int64_t(fy) * BALL_SIZE + int64_t(fx));
    uint32_t start_fx = uint32_t((ax - fx) * 65536.0) & 0xFFFF, start_fy = uint32_t((ay - fy) * 65536.0) & 0xFFFF;
    const auto* src = reinterpret_cast<const uint16_t*>(ball);
    auto* out = reinterpret_cast<uint16_t*>(rotated);
    for (int j = 0; j < BALL_ROTATED_SIZE; ++j) {
        uint32_t index = start, frac_x = start_fx, frac_y = start_fy;
        for (int i = 0; i < BALL_ROTATED_SIZE; ++i) {
            *out++ = src[index & (BALL_SIZE * BALL_SIZE - 1)];
            advance(frac_x, index, col_x);
            advance(frac_y, index, col_y);
        }
        advance(start_fx, start, row_x);
        advance(start_fy, start, row_y);
    }
}

int horizon_ball(uint8_t* destination, float roll, float pitch, int command)
{
    if (command == 1) {
        free_buffers();
        refusal = "";
        build_table();
        ball_buffer = static_cast<uint8_t*>(mem_alloc(BALL_BYTES));
        rotated_buffer = static_cast<uint8_t*>(mem_alloc(ROTATED_BYTES));
        const uint32_t size = pack_file_size("horizon.565");
        if (size == 0)
            return refuse("\"horizon.565\" is missing");
        picture = static_cast<uint8_t*>(mem_alloc(size));
        if (!ball_buffer || !rotated_buffer || !picture)
            return refuse("out of memory");
        // The original read both files unchecked; a short picture or a long mask is refused here.
        if (pack_read_picture("horizon.565", picture, size) != size)
            return refuse("\"horizon.565\" cannot be read");
        if (size / PICTURE_ROW_BYTES < PICTURE_MIN_ROWS)
            return refuse("\"horizon.565\" holds fewer than 159 rows");
        picture_rows = size / PICTURE_ROW_BYTES;
        std::memset(sphere_mask, 0, sizeof sphere_mask);
        const uint32_t mask_bytes = pack_read("horizon Sphere.dat", sphere_mask, sizeof sphere_mask);
        if (mask_bytes == 0)
            return refuse("\"horizon Sphere.dat\" is missing or longer than 50 words");
        if (!mask_valid(mask_bytes / 2))
            return refuse("\"horizon Sphere.dat\" has no end word or a row wider than 80 pixels");
        // The pixels outside the sphere are never written: black rather than leftovers.
        std::memset(ball_buffer, 0, BALL_BYTES);
        ball_ready = true;
        return 1;
    }
    if (command == 2) {
        free_buffers();
        return 1;
    }
    // A drawing before a good start (the frame does not check the start) draws nothing.
    if (!ball_ready || !destination)
        return 1;

    switch (cockpit_kind) {
    case 1: horizon_ball_x = 298, horizon_ball_y = 334; break;
    case 2: horizon_ball_x = 384, horizon_ball_y = 333; break;
    case 3: horizon_ball_x = 555, horizon_ball_y = 361; break;
    default: break;
    }

    // The strip by the pitch; beyond a half turn up or down (or a damaged pitch) it is held where
    // every read stays inside the picture.
    const double p = std::isfinite(pitch) ? double(pitch) : 0.0;
    double column = std::trunc(p * 80.0 / PI);
    const double lowest = source_row_min < 0 ? -double(source_row_min) : 0.0;
    const double highest = double(picture_rows) - 1.0 - double(source_row_max);
    double strip_row = 40.0 + column;
    if (strip_row < lowest)
        strip_row = lowest;
    if (strip_row > highest)
        strip_row = highest;
    const uint8_t* strip = picture + uint32_t(strip_row) * PICTURE_ROW_BYTES;
    uint8_t* ball = ball_buffer + 38 * 256 + 38 * 2;
    if (display_is_565)
        horizon_ball_remap_565(ball, strip);
    else
        horizon_ball_remap_555(ball, strip);
    horizon_ball_rotate(ball_buffer, rotated_buffer, 0.0f, 0.0f, roll);

    // Copy through the mask, clipped to the surface.
    const auto* rotated = reinterpret_cast<const uint16_t*>(rotated_buffer);
    int64_t screen_row = int64_t(horizon_ball_y) - 17 + sphere_mask[0];
    const int64_t left = int64_t(horizon_ball_x) - 17;
    for (int i = 1; i < MASK_WORDS && sphere_mask[i]; ++i, ++screen_row) {
        const uint16_t w = sphere_mask[i];
        if (screen_row < 0 || screen_row >= SURFACE_H)
            continue;
        const uint32_t first = (w & 0x7F) / 2;
        const uint32_t pixels = ((w >> 7) & 1) + 2 * ((w >> 8) & 0x7F) + (w >> 15);
        const uint16_t* from = rotated + (17 + i - 1) * BALL_ROTATED_SIZE;
        auto* to = reinterpret_cast<uint16_t*>(destination + size_t(screen_row) * cockpit_pitch);
        for (uint32_t c = first; c < first + pixels; ++c) {
            const int64_t sx = left + c;
            if (sx >= 0 && sx < SURFACE_W)
                to[sx] = from[c];
        }
    }
    return 1;
}
