// Random streams and simulation math.
#include "detmath/detmath.h"
#include "sim/sim.h"

#include <cmath>

// Keeps two separate pseudo-random streams, scales their draws to a caller's range, and adds
// angle, direction and distance helpers plus a search for a build site near a map cell. Each draw
// advances its stream's seed by one step, so an added, removed or reordered call changes every
// later value from that stream but leaves the other alone.
uint32_t rand_seed;
uint32_t rand_seed2;
int32_t found_build_site[3];

namespace {
inline uint32_t draw(uint32_t& seed)
{
    seed = seed * 214013u + 2531011u;
    return (seed >> 16) & 0x7FFF;
}
inline float to_float(uint32_t r, float x) { return float(double(r) / (32768.0 / double(x))); }
// The product is formed unsigned so it wraps, then is divided as signed: a = 10, r = 16384 gives
// 163840 / 32768 = 5. A negative a gives results from a + 1 to 0.
inline int32_t to_int(uint32_t r, int32_t a) { return int32_t(uint32_t(a) * r) / 32768; }
} // namespace

float rand_float(float x) { return to_float(draw(rand_seed), x); }
int32_t rand_int(int32_t a) { return to_int(draw(rand_seed), a); }
float rand_float2(float x) { return to_float(draw(rand_seed2), x); }
int32_t rand_int2(int32_t a) { return to_int(draw(rand_seed2), a); }

float wrap_angle_once(float a)
{
    if (a > 3.1415927f)
        return a - 6.2831855f;
    if (a < -3.1415927f)
        return a + 6.2831855f;
    return a;
}

float wrap_angle(float a)
{
    // An infinity would never leave the loops below.
    if (!std::isfinite(a))
        return 0.0f;
    while (a < -3.1415927f)
        a += 6.2831855f;
    while (a > 3.1415927f)
        a -= 6.2831855f;
    return a;
}

void vector_to_heading_pitch(const float* v, float* heading, float* pitch)
{
    const float h = det_atan2(v[0], v[2]);
    *heading = h;
    // Dividing by the cosine or sine of the heading recovers the horizontal length; using the
    // larger component keeps the divisor away from zero.
    if (std::fabs(v[2]) >= std::fabs(v[0]))
        *pitch = det_atan2(v[1], v[2] / det_cos(h));
    else
        *pitch = det_atan2(v[1], v[0] / det_sin(h));
}

void angles_to_direction(float* out, const pose& p)
{
    const float cp = det_cos(p.pitch);
    out[0] = cp * det_sin(p.yaw);
    out[1] = det_sin(p.pitch);
    out[2] = cp * det_cos(p.yaw);
}

float fast_distance(float dx, float dy, float dz)
{
    float a = std::fabs(dx), b = std::fabs(dy), c = std::fabs(dz);
    float t;
    // Three swaps sort the lengths so that a >= b >= c, which the weights rely on: (3, 4, 0) gives
    // 4 + 0.414 * 3, about 5.24.
    if (a < b)
        t = a, a = b, b = t;
    if (a < c)
        t = a, a = c, c = t;
    if (b < c)
        t = b, b = c, c = t;
    return a + 0.41421357f * b + 0.31783724f * c;
}

uint8_t find_build_site(int32_t cell)
{
    const int32_t col = cell % 256, row = cell / 256;
    int best_score = INT32_MIN, best_c = -1, best_r = -1;
    uint8_t best_v = 0;
    const int c0 = col - 5 > 0 ? col - 5 : 0, c1 = col + 5 < 255 ? col + 5 : 255;
    const int r0 = row - 5 > 0 ? row - 5 : 0, r1 = row + 5 < 255 ? row + 5 : 255;
    for (int c = c0; c <= c1; ++c)
        for (int r = r0; r <= r1; ++r) {
            const uint8_t v = build_site_map[r * 256 + c];
            if (!v)
                continue;
            const int g = 100 - std::abs(c - col) - std::abs(r - row);
            // A step of distance costs 16 points of map value: value 40 two steps away scores 1608
            // and loses to value 20 on the spot, 1620.
            const int score = 16 * g + v;
            if (score > best_score) {
                best_score = score;
                best_c = c;
                best_r = r;
                best_v = v;
            }
        }
    // Without a candidate, found_build_site keeps its earlier contents.
    if (!best_v)
        return 0;
    found_build_site[0] = best_c;
    found_build_site[1] = best_r;
    found_build_site[2] = terrain_cell(best_c, best_r)[1];
    return best_v;
}
