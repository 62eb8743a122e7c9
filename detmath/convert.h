// Float-to-integer conversions with defined results on every machine. The rounding mode is never
// changed; NaN and values outside the int32 range give INT32_MIN, as the x86 conversion does.
#pragma once
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Truncation toward zero. On x86 the SSE conversions give exactly these results (INT32_MIN is
// their "integer indefinite"); elsewhere the range is checked by hand.
inline int32_t trunc_i32(double v)
{
#if defined(__SSE2__)
    return _mm_cvttsd_si32(_mm_set_sd(v));
#else
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return int32_t(v);
#endif
}
inline int32_t trunc_i32(float v)
{
#if defined(__SSE2__)
    return _mm_cvttss_si32(_mm_set_ss(v));
#else
    return trunc_i32(double(v));
#endif
}

// Rounding to the nearest integer, halves to even. Nothing changes the rounding mode, so on x86
// the SSE conversion rounds to nearest-even. Elsewhere: below 2^51 in magnitude, adding and
// taking away 1.5 x 2^52 rounds exactly as nearbyint does, without the library call.
inline int32_t rne_i32_portable(double v)
{
    constexpr double SHIFT = 6755399441055744.0; // 1.5 x 2^52
    if (!(v > -2251799813685248.0 && v < 2251799813685248.0))
        return INT32_MIN;
    const double r = (v + SHIFT) - SHIFT; // no fast math anywhere: never folded to v
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return INT32_MIN;
    return int32_t(r);
}
inline int32_t rne_i32(double v)
{
#if defined(__SSE2__)
    return _mm_cvtsd_si32(_mm_set_sd(v));
#else
    return rne_i32_portable(v);
#endif
}
inline int32_t rne_i32(float v)
{
#if defined(__SSE2__)
    return _mm_cvtss_si32(_mm_set_ss(v));
#else
    return rne_i32_portable(double(v));
#endif
}

// Rounding to the nearest 64-bit integer, halves to even, for values whose rounded result fits;
// NaN and values outside the int64 range give INT64_MIN, as the x86 conversion does.
inline int64_t rne_i64(double v)
{
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvtsd_si64(_mm_set_sd(v));
#else
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0))
        return INT64_MIN;
    return int64_t(std::nearbyint(v));
#endif
}
