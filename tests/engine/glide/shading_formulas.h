// The two renderers' shading worked out from their definitions, for the tests that check
// rendered pixels against them (not the renderers' own tables or code).
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace shading_formulas {

// The light table's constants.
constexpr double C1 = 0.032258063554763794, D1 = 0.03225806451612903, C2 = 2.066666603088379,
                 C15 = 0.06666667014360428, C815 = 0.5333333611488342;

// Channel value v (0-31) of channel ch (0 blue, 1 green, 2 red) shaded to level L with gain 1
// (full) or the texel gain 8/31 (full false).
inline int shade(int ch, int L, int v, bool full)
{
    if (L == 16)
        return full ? v : 0;
    if (L < 16) {
        const double fog = ch == 0 ? 4.0 - 0.25 * L : ch == 1 ? 2.0 - 0.125 * L : 1.0 - 0.0625 * L;
        return int(fog + v * (L * (full ? 1.9375 : 0.5) * C1) + 0.5);
    }
    const int K = L - 16;
    if (full)
        return int(v * ((31 - K * C2) * D1) + K * C2 + 0.5);
    return int(v * ((8 - K * C15) * D1) + double(float(K * C815)) + 0.5);
}
inline uint16_t pack565(int b, int g, int r) { return uint16_t(r << 11 | g << 6 | b); }

// The sums of a view range's step tables: R = far plane, S = 0; for b = first..last
// S += trunc(R / b), R -= R / b. Entry 0 is all ones, entry i the sum after (steps - i) steps,
// the last entry 0; `scale` multiplies the sums (65536 for view depths in 16.16).
inline std::vector<uint32_t> step_table(float far, int first, int last, uint32_t scale)
{
    std::vector<uint32_t> sums;
    double R = far, S = 0;
    for (int b = first; b <= last; ++b) {
        sums.push_back(uint32_t(S));
        S += std::trunc(float(R) / float(b));
        R = float(R - float(R) / float(b));
    }
    const size_t n = sums.size();
    std::vector<uint32_t> table(n);
    table[0] = 0xFFFFFFFFu;
    for (size_t k = 0; k + 1 < n; ++k)
        table[n - 1 - k] = sums[k] * scale;
    return table;
}
// The 24 distance levels of the model point lights (16.16 depths).
inline std::vector<uint32_t> distance_steps(float far) { return step_table(far, 6, 29, 65536); }

// The depth cue of a polygon pixel at view depth z, in light levels: the first of the nine
// depth steps (16.16) from entry 1 on that z reaches picks a slope and offset; pair 1 is
// (65536 / far, far / 65536), pair i + 1 (i = 1-7) is (65536 / d, i d + H) with H, L the sums
// of entries i and i + 1 and d = H - L; the cue is slope x (offset - z) in 16.16.
inline double depth_cue(float z, float far)
{
    const std::vector<uint32_t> t = step_table(far, 3, 11, 65536);
    const int64_t zi = std::llround(double(z) * 65536.0);
    size_t j = 1;
    while (j + 1 < t.size() && zi < int64_t(t[j]))
        ++j;
    double slope, offset;
    if (j == 1) {
        slope = 65536.0 / far, offset = far / 65536.0;
    } else {
        const double H = t[j - 1] / 65536.0, L = t[j] / 65536.0, d = H - L;
        slope = 65536.0 / d, offset = double(j - 1) * d + H;
    }
    return slope * (offset - double(z)) / 65536.0;
}

// The board's exp2 fog factor (density 0.0007) at w, between the table's entries.
inline int board_fog_factor(double w)
{
    auto entry_w = [](int i) { return std::pow(2.0, 3 + (i >> 2)) / (8 - (i & 3)); };
    auto value = [&](int i) {
        const double x = 0.0007 * entry_w(i);
        return 255.0 * (1.0 - std::exp(-x * x));
    };
    if (w < 1.0)
        return int(std::lround(value(0)));
    for (int i = 0; i + 1 < 64; ++i)
        if (w < entry_w(i + 1))
            return int(std::lround(value(i) + (w - entry_w(i)) / (entry_w(i + 1) - entry_w(i)) * (value(i + 1) - value(i))));
    return int(std::lround(value(63)));
}

// The water both renderers show: red 1, green 2, blue 4 in 5-bit units (0x08102000 on the board).
constexpr uint16_t WATER = 0x0884;

// The board lights' colour bytes (red, green, blue at a colour index and the two after it).
constexpr uint8_t LIGHT_RGB[32] = {0xe6, 0xfd, 0xff, 0x3d, 0x4f, 0xf6, 0x23, 0xf2, 0x76, 0x0f, 0xf6,
                                   0xff, 0xff, 0x45, 0x20, 0xfd, 0x56, 0x35, 0xfd, 0xe2, 0x4d, 0xa1,
                                   0xe9, 0xf1, 0xfc, 0x00, 0x00, 0xfd, 0xc1, 0x4d, 0x00, 0x00};

} // namespace shading_formulas
