// Deterministic trigonometry: range reduction and odd/even polynomials evaluated in double.
#include "detmath/detmath.h"

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979311600;
constexpr double HALF_PI = 1.57079632679489655800;
constexpr double QUARTER_PI = 0.78539816339744827900;
constexpr double TWO_OVER_PI = 0.63661977236758138243;
// pi/2 split for Cody-Waite reduction: HP1 holds 33 bits, so k * HP1 is exact for |k| < 2^20.
constexpr double HP1 = 1.57079632673412561417;
constexpr double HP2 = 6.07710050650619224932e-11;

// Taylor series on |x| <= pi/4, evaluated with Horner's rule (terms to x^17: error < 1e-16).
double sin_poly(double x)
{
    const double z = x * x;
    double p = 1.0 / 355687428096000.0;                  // 1/17!
    p = p * z - 1.0 / 1307674368000.0;                   // 1/15!
    p = p * z + 1.0 / 6227020800.0;                      // 1/13!
    p = p * z - 1.0 / 39916800.0;                        // 1/11!
    p = p * z + 1.0 / 362880.0;                          // 1/9!
    p = p * z - 1.0 / 5040.0;                            // 1/7!
    p = p * z + 1.0 / 120.0;                             // 1/5!
    p = p * z - 1.0 / 6.0;                               // 1/3!
    return x + x * z * p;
}

double cos_poly(double x)
{
    const double z = x * x;
    double p = -1.0 / 6402373705728000.0;                // -1/18!
    p = p * z + 1.0 / 20922789888000.0;                  // 1/16!
    p = p * z - 1.0 / 87178291200.0;                     // 1/14!
    p = p * z + 1.0 / 479001600.0;                       // 1/12!
    p = p * z - 1.0 / 3628800.0;                         // 1/10!
    p = p * z + 1.0 / 40320.0;                           // 1/8!
    p = p * z - 1.0 / 720.0;                             // 1/6!
    p = p * z + 1.0 / 24.0;                              // 1/4!
    p = p * z - 0.5;                                     // 1/2!
    return 1.0 + z * p;
}

// Reduces a to r in [-pi/4, pi/4] with a = r + q * pi/2; returns q mod 4.
int reduce(double a, double& r)
{
    double k = std::floor(a * TWO_OVER_PI + 0.5);
    if (std::fabs(k) < 1048576.0) {
        r = (a - k * HP1) - k * HP2;
    } else {
        // Huge angles: a plain fmod is exact; precision there is meaningless anyway.
        double m = std::fmod(a, 2.0 * PI);
        k = std::floor(m * TWO_OVER_PI + 0.5);
        r = (m - k * HP1) - k * HP2;
    }
    long long q = (long long)k;
    return int(q & 3);
}

// Coefficients (-1)^n / (2n + 1) of the atan series, rounded as the division rounds them.
struct atan_coefficients {
    double c[21];
    constexpr atan_coefficients() : c{}
    {
        for (int n = 0; n <= 20; ++n)
            c[n] = (n & 1 ? -1.0 : 1.0) / double(2 * n + 1);
    }
};
constexpr atan_coefficients ATAN_C;

// atan on [0, tan(pi/8)]: Taylor series to x^41 (x <= 0.4143: error < 1e-17).
double atan_small(double x)
{
    const double z = x * x;
    double p = 0.0;
    for (int n = 20; n >= 0; --n)
        p = ATAN_C.c[n] + z * p;
    return x * p;
}

double atan_pos(double x) // x >= 0
{
    constexpr double TAN_PI_8 = 0.41421356237309503;
    bool inv = false;
    if (x > 1.0) {
        x = 1.0 / x;
        inv = true;
    }
    double r;
    if (x > TAN_PI_8)
        r = QUARTER_PI - atan_small((1.0 - x) / (1.0 + x));
    else
        r = atan_small(x);
    return inv ? HALF_PI - r : r;
}

} // namespace

double det_sin_d(double a)
{
    if (!std::isfinite(a))
        return NAN;
    double r;
    switch (reduce(a, r)) {
    case 0: return sin_poly(r);
    case 1: return cos_poly(r);
    case 2: return -sin_poly(r);
    default: return -cos_poly(r);
    }
}

double det_cos_d(double a)
{
    if (!std::isfinite(a))
        return NAN;
    double r;
    switch (reduce(a, r)) {
    case 0: return cos_poly(r);
    case 1: return -sin_poly(r);
    case 2: return -cos_poly(r);
    default: return sin_poly(r);
    }
}

void det_sincos_d(double a, double* s, double* c)
{
    if (!std::isfinite(a)) {
        *s = *c = NAN;
        return;
    }
    double r;
    const int q = reduce(a, r);
    const double sp = sin_poly(r), cp = cos_poly(r);
    switch (q) {
    case 0: *s = sp, *c = cp; break;
    case 1: *s = cp, *c = -sp; break;
    case 2: *s = -sp, *c = -cp; break;
    default: *s = -cp, *c = sp; break;
    }
}

double det_atan2_d(double y, double x)
{
    if (std::isnan(x) || std::isnan(y))
        return NAN;
    if (y == 0.0) {
        if (std::signbit(x))
            return std::signbit(y) ? -PI : PI;
        return y; // keeps the sign of zero
    }
    if (x == 0.0)
        return y > 0 ? HALF_PI : -HALF_PI;
    if (std::isinf(x) || std::isinf(y)) {
        double ax = std::isinf(x) ? (x > 0 ? 1.0 : -1.0) : 0.0;
        double ay = std::isinf(y) ? (y > 0 ? 1.0 : -1.0) : 0.0;
        if (ax != 0.0 && ay != 0.0)
            return (ax > 0 ? QUARTER_PI : 3.0 * QUARTER_PI) * ay;
        if (ay != 0.0)
            return HALF_PI * ay;
        return x > 0 ? (y >= 0 ? 0.0 : -0.0) : (y >= 0 ? PI : -PI);
    }
    double ax = std::fabs(x), ay = std::fabs(y);
    double t = atan_pos(ay / ax);
    if (x < 0.0)
        t = PI - t;
    return y < 0.0 ? -t : t;
}

float det_sin(float a) { return float(det_sin_d(a)); }
float det_cos(float a) { return float(det_cos_d(a)); }
float det_atan2(float y, float x) { return float(det_atan2_d(y, x)); }

void det_sincos(float a, float* s, float* c)
{
    // Both zeros give sine +0 and cosine 1 through the series too.
    if (a == 0.0f) {
        *s = 0.0f, *c = 1.0f;
        return;
    }
    double sd, cd;
    det_sincos_d(a, &sd, &cd);
    *s = float(sd), *c = float(cd);
}

