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

// Rounding to the nearest integer, halves to even.
inline int32_t rne_i32(double v)
{
    double r = std::nearbyint(v);
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return INT32_MIN;
    return int32_t(r);
}
inline int32_t rne_i32(float v) { return rne_i32(double(v)); }
