// Float-to-integer conversions with defined results on every machine. The rounding mode is never
// changed; NaN and values outside the int32 range give INT32_MIN, as the x86 conversion does.
#pragma once
#include <cmath>
#include <cstdint>

// Truncation toward zero.
inline int32_t trunc_i32(double v)
{
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return int32_t(v);
}
inline int32_t trunc_i32(float v) { return trunc_i32(double(v)); }

// Rounding to the nearest integer, halves to even. Below 2^51 in magnitude, adding and taking
// away 1.5 x 2^52 rounds in the current (nearest-even) mode exactly as nearbyint does, without
// the library call.
inline int32_t rne_i32(double v)
{
    constexpr double SHIFT = 6755399441055744.0; // 1.5 x 2^52
    if (!(v > -2251799813685248.0 && v < 2251799813685248.0))
        return INT32_MIN;
    const double r = (v + SHIFT) - SHIFT; // no fast math anywhere: never folded to v
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return INT32_MIN;
    return int32_t(r);
}
inline int32_t rne_i32(float v) { return rne_i32(double(v)); }
