// Two pictures of the same screen agree when what is drawn in one (text, panels, detail) is not
// blank in the other. Cells of 16 x 16 pixels are judged by their brightness range: a world drawn
// twice as dark keeps its detail, a panel that is missing leaves a flat cell.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pictures {

constexpr int W = 640, H = 480, CELL = 16;
constexpr int DRAWN_RANGE = 24;  // brightness range (0-255) of a cell with something drawn in it
constexpr int BLANK_RANGE = 6;   // at most this: a flat cell (background or clear colour only)

using picture = std::vector<uint16_t>;  // RGB565, rows of 640

inline int luma(uint16_t p)
{
    const int r = (p >> 11) << 3, g = ((p >> 5) & 0x3F) << 2, b = (p & 0x1F) << 3;
    return (2 * r + 5 * g + b) / 8;
}

// The brightness range of each cell, by row of cells.
inline std::vector<int> cell_ranges(const picture& pic)
{
    std::vector<int> out;
    for (int cy = 0; cy < H / CELL; ++cy)
        for (int cx = 0; cx < W / CELL; ++cx) {
            int lo = 255, hi = 0;
            for (int y = cy * CELL; y < (cy + 1) * CELL; ++y)
                for (int x = cx * CELL; x < (cx + 1) * CELL; ++x) {
                    const int l = luma(pic[size_t(y) * W + size_t(x)]);
                    lo = std::min(lo, l);
                    hi = std::max(hi, l);
                }
            out.push_back(hi - lo);
        }
    return out;
}

struct verdict {
    int drawn = 0;    // cells drawn in the reference
    int missing = 0;  // of these, cells flat in the other picture
    int block = 0;    // the most missing cells in any 3 x 3 cells (48 x 48 pixels)
    std::string where;  // the first few missing cells, as "(x,y)" in pixels
    // A panel or a pane of text that is not drawn leaves a block of flat cells. The renderers
    // light, fog and cone the world differently, and an animation may move between the two
    // pictures: that takes some cells, or a band of them (a horizon, the edge of a beam).
    bool agree() const { return block < 7 && missing <= std::max(2, drawn / 5); }
};

inline verdict compare(const picture& reference, const picture& other)
{
    verdict v;
    if (reference.size() != size_t(W) * H || other.size() != size_t(W) * H) {
        v.missing = v.block = 1 << 20;
        v.where = "wrong picture size";
        return v;
    }
    constexpr int CW = W / CELL, CH = H / CELL;
    const std::vector<int> a = cell_ranges(reference), b = cell_ranges(other);
    std::vector<uint8_t> lost(a.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] < DRAWN_RANGE)
            continue;
        ++v.drawn;
        if (b[i] > BLANK_RANGE)
            continue;
        lost[i] = 1;
        if (++v.missing <= 6) {
            char at[32];
            std::snprintf(at, sizeof at, "(%d,%d) ", int(i % CW) * CELL, int(i / CW) * CELL);
            v.where += at;
        }
    }
    for (int cy = 0; cy + 3 <= CH; ++cy)
        for (int cx = 0; cx + 3 <= CW; ++cx) {
            int n = 0;
            for (int y = cy; y < cy + 3; ++y)
                for (int x = cx; x < cx + 3; ++x)
                    n += lost[size_t(y) * CW + size_t(x)];
            v.block = std::max(v.block, n);
        }
    return v;
}

// What a person sees of a rectangle: its mean brightness and colour (0-255) and the share of pure
// white pixels.
struct area_mean {
    double luma = 0, r = 0, g = 0, b = 0, white = 0;
};

inline area_mean mean_of(const picture& pic, int x0, int y0, int x1, int y1)
{
    area_mean m;
    double n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint16_t p = pic[size_t(y) * W + size_t(x)];
            m.luma += luma(p);
            m.r += (p >> 11) << 3, m.g += ((p >> 5) & 0x3F) << 2, m.b += (p & 0x1F) << 3;
            m.white += p == 0xFFFF ? 1 : 0;
            ++n;
        }
    if (n > 0)
        m.luma /= n, m.r /= n, m.g /= n, m.b /= n, m.white /= n;
    return m;
}

// How many times brighter the brighter of two means is. Both are raised by `floor` first, so that
// two near-black areas (a few levels of noise) do not count as far apart.
inline double brightness_ratio(double a, double b, double floor = 8.0)
{
    a += floor, b += floor;
    return a > b ? a / b : b / a;
}

// The largest of the brightness and the three colour channels' ratios of two areas.
inline double area_ratio(const area_mean& a, const area_mean& b, double floor = 8.0)
{
    return std::max({brightness_ratio(a.luma, b.luma, floor), brightness_ratio(a.r, b.r, floor),
                     brightness_ratio(a.g, b.g, floor), brightness_ratio(a.b, b.b, floor)});
}

// The hue (0-360 degrees) of an area's mean colour, or -1 where it has none a person would name:
// the mean is dark (no channel above `dark`) or grey (its channels within `grey` of one another).
inline double hue_of(const area_mean& m, double dark = 24.0, double grey = 10.0)
{
    const double hi = std::max({m.r, m.g, m.b}), lo = std::min({m.r, m.g, m.b}), d = hi - lo;
    if (hi < dark || d < grey)
        return -1.0;
    double h = hi == m.r ? std::fmod((m.g - m.b) / d, 6.0) : hi == m.g ? (m.b - m.r) / d + 2.0 : (m.r - m.g) / d + 4.0;
    h *= 60.0;
    return h < 0 ? h + 360.0 : h;
}

// How far apart two hues lie around the circle (0-180); 0 when either area has no hue.
inline double hue_distance(double a, double b)
{
    if (a < 0 || b < 0)
        return 0.0;
    const double d = std::fabs(a - b);
    return d > 180.0 ? 360.0 - d : d;
}

// Mean brightness and colour region by region (80 x 80 pixels): where the two pictures show the
// same thing, what a person sees of each region is alike. `over` lists the regions whose
// brightness or a colour channel differs by more than `limit` times (means raised by 8 first),
// `hue_over` those where the mean colours' hues of a quarter of the region lie more than
// `hue_limit` degrees apart.
constexpr int REGION = 80;
constexpr int HUE_CELL = 40;

struct region_result {
    int x, y;      // top-left pixel
    double ratio;  // area_ratio of the two pictures there
    double hue = 0;  // hue_distance of the two pictures' means there (degrees)
};

struct region_verdict {
    double worst = 1.0;
    int worst_x = 0, worst_y = 0;
    std::vector<region_result> over;
    double worst_hue = 0.0;  // degrees
    int worst_hue_x = 0, worst_hue_y = 0;
    std::vector<region_result> hue_over;  // regions whose hues lie more than `hue_limit` apart
};

inline region_verdict compare_regions(const picture& a, const picture& b, double limit, double hue_limit = 180.0)
{
    region_verdict v;
    if (a.size() != size_t(W) * H || b.size() != size_t(W) * H) {
        v.worst = 1e9;
        v.over.push_back({0, 0, 1e9});
        return v;
    }
    for (int y = 0; y < H; y += REGION)
        for (int x = 0; x < W; x += REGION) {
            const double r = area_ratio(mean_of(a, x, y, x + REGION, y + REGION), mean_of(b, x, y, x + REGION, y + REGION));
            // Hue by the region's four quarters: a small surface (a ship preview, a console's
            // picture) is a large part of one of them.
            double h = 0.0;
            for (int qy = y; qy < y + REGION; qy += HUE_CELL)
                for (int qx = x; qx < x + REGION; qx += HUE_CELL)
                    h = std::max(h, hue_distance(hue_of(mean_of(a, qx, qy, qx + HUE_CELL, qy + HUE_CELL)),
                                                 hue_of(mean_of(b, qx, qy, qx + HUE_CELL, qy + HUE_CELL))));
            if (r > v.worst)
                v.worst = r, v.worst_x = x, v.worst_y = y;
            if (h > v.worst_hue)
                v.worst_hue = h, v.worst_hue_x = x, v.worst_hue_y = y;
            if (r > limit)
                v.over.push_back({x, y, r, h});
            if (h > hue_limit)
                v.hue_over.push_back({x, y, r, h});
        }
    return v;
}

// Writes a 24-bit BMP.
inline bool save_bmp(const picture& pic, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const uint32_t row = W * 3, size = 54 + row * H;
    uint8_t h[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            h[at + k] = uint8_t(v >> (8 * k));
    };
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, W);
    put32(22, H);
    h[26] = 1;
    h[28] = 24;
    put32(34, row * H);
    std::fwrite(h, 1, sizeof h, f);
    std::vector<uint8_t> line(row);
    for (int y = H - 1; y >= 0; --y) {
        for (int x = 0; x < W; ++x) {
            const uint16_t p = pic[size_t(y) * W + size_t(x)];
            line[size_t(x) * 3 + 0] = uint8_t((p & 0x1F) << 3);
            line[size_t(x) * 3 + 1] = uint8_t(((p >> 5) & 0x3F) << 2);
            line[size_t(x) * 3 + 2] = uint8_t((p >> 11) << 3);
        }
        std::fwrite(line.data(), 1, line.size(), f);
    }
    return std::fclose(f) == 0;
}

} // namespace pictures
