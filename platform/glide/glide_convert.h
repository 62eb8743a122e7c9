// Defined float-to-integer conversions for the rasteriser. The library sits below detmath in the
// layer order, so it carries its own: the same SSE conversions, with every input clamped first so
// NaN and out-of-range values never reach them (NaN takes the low bound).
#pragma once
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace glide {

// v clamped to [lo, hi]; NaN gives lo.
inline float clampf(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }
inline double clampd(double v, double lo, double hi) { return v > lo ? (v < hi ? v : hi) : lo; }

// Nearest integer, halves to even, of v clamped to +-2^30.
inline int32_t round_i32(double v) { return _mm_cvtsd_si32(_mm_set_sd(clampd(v, -1073741824.0, 1073741824.0))); }
inline int32_t round_i32f(float v) { return _mm_cvtss_si32(_mm_set_ss(clampf(v, -1073741824.0f, 1073741824.0f))); }
// Toward zero, of v clamped to +-2^30.
inline int32_t trunc_i32f(float v) { return _mm_cvttss_si32(_mm_set_ss(clampf(v, -1073741824.0f, 1073741824.0f))); }
// Nearest 64-bit integer of v clamped to +-2^60.
inline int64_t round_i64(double v) { return _mm_cvtsd_si64(_mm_set_sd(clampd(v, -1.152921504606847e18, 1.152921504606847e18))); }

inline uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

} // namespace glide
