// Terrain queries on the level's terrain map.
#include "detmath/convert.h"
#include "sim/sim.h"

#include <cmath>

// Answers height, contact and blocking queries on a grid of 320-unit cells, each holding three
// height bytes in steps of 32, then three layer markers. A point is mapped to a cell and to one of
// the two triangles either side of its A-D diagonal, and the height comes from that triangle's
// corners. Layer index 0 is a floor, 1 a ceiling facing down, 2 the top surface. Point queries
// leave results in shared globals, to be read before the next query; the segment and object tests
// use only index 2 and leave those globals alone.
uint8_t terrain_contact_kind;
// Unit length; keeps its old value when a query returns before store_normal runs.
float terrain_normal[3];
// Written only with contact kinds 0, 1 and 2, so after the other kinds it is left over from an
// earlier contact.
uint8_t terrain_contact_material;

namespace {

// Half the map's width: 2 * 40960 / 320 gives 256 cells per side.
constexpr float EDGE = 40960.0f;

// The negated form makes a NaN coordinate, which fails every comparison, count as outside.
inline bool outside(float x, float z) { return !(x >= -EDGE && x <= EDGE && z >= -EDGE && z <= EDGE); }
// Corner heights beyond the last row or column repeat the edge cells (terrain_cell clamps).
inline int hbyte(int c, int r, int layer) { return terrain_cell(c, r)[layer]; }
inline bool has_layer(int c, int r, int layer) { return terrain_cell(c, r)[3 + layer] != TERRAIN_LAYER_ABSENT; }

// c grows with x and r grows as z falls; m and o are whole-unit offsets, 0 to 319, from corner A
// in those two directions.
struct point_cell {
    int c, r, m, o;
    bool acd; // triangle A-C-D (m < o), else A-B-D
};

// 1/320 has no exact float, so near a cell border this product can truncate to a different cell
// than the division in locate_div; swapping the two can change results.
point_cell locate_mul(float x, float z)
{
    point_cell p;
    p.c = trunc_i32((x + EDGE) * 0.003125f);
    p.r = trunc_i32((EDGE - z) * 0.003125f);
    p.m = trunc_i32(x + EDGE) % 320;
    p.o = trunc_i32(EDGE - z) % 320;
    p.acd = p.m < p.o;
    return p;
}

point_cell locate_div(float x, float z)
{
    point_cell p;
    p.c = trunc_i32((x + EDGE) / 320.0f);
    p.r = trunc_i32((EDGE - z) / 320.0f);
    p.m = trunc_i32(x + EDGE) % 320;
    p.o = trunc_i32(EDGE - z) % 320;
    p.acd = p.m < p.o;
    return p;
}

struct corners {
    int a, b, c, d;
};
corners corner_heights(const point_cell& p, int layer)
{
    return {hbyte(p.c, p.r, layer), hbyte(p.c + 1, p.r, layer), hbyte(p.c, p.r + 1, layer),
            hbyte(p.c + 1, p.r + 1, layer)};
}

// Normal of the triangle of `layer` (index 1 points down).
void store_normal(const point_cell& p, const corners& h, int layer)
{
    float t, u;
    if (p.acd) {
        t = float((h.a - h.c) * 32);
        u = float((h.d - h.c) * 32);
    } else {
        t = float((h.d - h.b) * 32);
        u = float((h.a - h.b) * 32);
    }
    // 102400 is 320 squared, so the length is at least 320 and never zero. Level ground gives (0,
    // 320, 0) / 320 = (0, 1, 0).
    const float l = std::sqrt(u * u + t * t + 102400.0f);
    float n[3];
    if (p.acd) {
        n[0] = -u, n[1] = 320, n[2] = -t;
    } else {
        // The edges here run from B towards lower x and lower z, opposite to those from C, hence
        // the flipped signs.
        n[0] = u, n[1] = 320, n[2] = t;
    }
    if (layer == 1)
        n[0] = -n[0], n[1] = -n[1], n[2] = -n[2];
    terrain_normal[0] = n[0] / l;
    terrain_normal[1] = n[1] / l;
    terrain_normal[2] = n[2] / l;
}

float float_height(const point_cell& p, const corners& h)
{
    if (p.acd)
        return float(h.c * 32) + float((h.a - h.c) * 32) * float(320 - p.o) / 320.0f +
               float((h.d - h.c) * 32) * float(p.m) / 320.0f;
    return float(h.b * 32) + float((h.d - h.b) * 32) * float(p.o) / 320.0f +
           float((h.a - h.b) * 32) * float(320 - p.m) / 320.0f;
}

// With all three corners strictly below yb the whole triangle is below it, which settles the case
// without interpolating.
bool triangle_below(const point_cell& p, const corners& h, int yb)
{
    const int third = p.acd ? h.c : h.b;
    return h.a * 32 < yb && third * 32 < yb && h.d * 32 < yb;
}

} // namespace

// Overwrites terrain_normal as a side effect, except outside the map. A layer asked for by index
// is read even if its marker says absent; an index outside 0 to 2 picks floor, then top surface,
// then ceiling.
float terrain_height_at(int8_t layer, float x, float z)
{
    if (outside(x, z))
        return 0.0f;
    const point_cell p = locate_mul(x, z);
    int l = layer;
    if (l < 0 || l > 2)
        l = has_layer(p.c, p.r, 0) ? 0 : has_layer(p.c, p.r, 2) ? 2 : 1;
    const corners h = corner_heights(p, l);
    int32_t height;
    if (p.acd) {
        // Integer steps, each quotient truncated towards zero. With a = 10, c = 12, d = 16, m =
        // 80, o = 240: t = -64 and u = 128, so the height is 384 - 16 + 32 = 400.
        const int32_t t = (h.a - h.c) * 32, u = (h.d - h.c) * 32;
        height = h.c * 32 + ((320 - p.o) * t) / 320 + (u * p.m) / 320;
    } else {
        const int32_t t = (h.d - h.b) * 32, u = (h.a - h.b) * 32;
        height = h.b * 32 + (t * p.o) / 320 + ((320 - p.m) * u) / 320;
    }
    store_normal(p, h, l);
    return float(height);
}

// Returns the penetration depth, or -1 without contact. Kinds 0, 1 and 2 name the layer index hit;
// 4 is above the top surface or off the map, 3 is free space in a cell with a ceiling, 5 free
// space without one.
float terrain_probe(float x, float z, float top, float bottom)
{
    if (outside(x, z)) {
        terrain_contact_kind = 4;
        return -1.0f;
    }
    if (bottom == 0.0f)
        bottom = top;
    const int yb = trunc_i32(bottom);
    const point_cell p = locate_div(x, z);
    const uint8_t* cell = terrain_cell(p.c, p.r);
    const bool l1 = cell[3] != TERRAIN_LAYER_ABSENT, l2 = cell[4] != TERRAIN_LAYER_ABSENT,
               l3 = cell[5] != TERRAIN_LAYER_ABSENT;
    float h3 = 0;
    if (l3) {
        const corners h = corner_heights(p, 2);
        if (triangle_below(p, h, yb)) {
            terrain_contact_kind = 4;
            return -1.0f;
        }
        h3 = float_height(p, h);
        if (h3 < bottom) {
            terrain_contact_kind = 4;
            return -1.0f;
        }
        store_normal(p, h, 2);
        // Without a ceiling there is no cave below the top surface, so everything under it is
        // solid.
        if (!l2) {
            terrain_contact_kind = 2;
            terrain_contact_material = cell[5];
            return h3 - bottom;
        }
    }
    if (l2) {
        const corners h = corner_heights(p, 1);
        const float h2 = float_height(p, h);
        if (h2 < top) {
            // Between ceiling and top surface is solid ground, left by the shorter way. With h3 =
            // 1000 and h2 = 900, a point at 980 is 20 deep from above (kind 2), one at 910 is 10
            // deep from below (kind 1).
            if (l3 && h3 - bottom < top - h2) {
                terrain_contact_kind = 2;
                terrain_contact_material = cell[5];
                return h3 - bottom;
            }
            store_normal(p, h, 1);
            terrain_contact_kind = 1;
            terrain_contact_material = cell[4];
            return top - h2;
        }
    }
    if (l1) {
        const corners h = corner_heights(p, 0);
        if (!triangle_below(p, h, yb)) {
            const float h1 = float_height(p, h);
            if (h1 > bottom) {
                store_normal(p, h, 0);
                terrain_contact_kind = 0;
                terrain_contact_material = cell[3];
                return h1 - bottom;
            }
        }
    }
    terrain_contact_kind = l2 ? 3 : 5;
    return -1.0f;
}

namespace {
// Layer-3 height byte of a cell; cells beyond the map do not block.
inline int seg_byte(int c, int r, bool* inside)
{
    *inside = c >= 0 && c < MAP_SIDE && r >= 0 && r < MAP_SIDE;
    return *inside ? terrain_cell(c, r)[2] : 0;
}
} // namespace

// Compares heights only where the segment crosses column lines, then row lines, so a segment
// within one cell returns 0. Touching counts as blocked.
float terrain_blocks_segment(const float* from, const float* to)
{
    const int cf = trunc_i32((from[0] + EDGE) * 0.003125f), ct = trunc_i32((to[0] + EDGE) * 0.003125f);
    const int rf = trunc_i32((EDGE - from[2]) * 0.003125f), rt = trunc_i32((EDGE - to[2]) * 0.003125f);
    const float dx = to[0] - from[0], dy = to[1] - from[1], dz = to[2] - from[2];
    if (cf != ct && dx != 0.0f) {
        const int step = ct > cf ? 1 : -1;
        const int k0 = step > 0 ? cf + 1 : cf;
        const int n = step > 0 ? ct - cf : cf - ct;
        const float bx = float(320 * k0) - EDGE;
        float y = from[1] + (bx - from[0]) * dy / dx;
        float z = from[2] + (bx - from[0]) * dz / dx;
        const float sy = 320.0f * dy / dx * float(step), sz = 320.0f * dz / dx * float(step);
        for (int i = 0, k = k0; i < n; ++i, k += step) {
            const int r = trunc_i32((EDGE - z) * 0.003125f);
            bool in1, in2;
            const int h1 = seg_byte(k, r, &in1), h2 = seg_byte(k, r + 1, &in2);
            // Coarse test in height-byte units; the edge is interpolated only if one of its ends
            // reaches the segment's height.
            const int yc = trunc_i32(y * 0.03125f);
            if (in1 && in2 && !(h1 < yc && h2 < yc)) {
                const int o = trunc_i32(EDGE - z) % 320;
                const int32_t h = h1 * 32 + (o * (h2 - h1) * 32) / 320;
                if (float(h) >= y)
                    return 1.0f;
            }
            y += sy;
            z += sz;
        }
    }
    if (rf != rt && dz != 0.0f) {
        const int step = rt > rf ? 1 : -1;
        const int k0 = step > 0 ? rf + 1 : rf;
        const int n = step > 0 ? rt - rf : rf - rt;
        const float bz = EDGE - float(320 * k0);
        float y = from[1] + (bz - from[2]) * dy / dz;
        float x = from[0] + (bz - from[2]) * dx / dz;
        // Rows grow as z falls, so the increments carry a minus sign that the column pass lacks.
        const float sy = -320.0f * dy / dz * float(step), sx = -320.0f * dx / dz * float(step);
        for (int i = 0, k = k0; i < n; ++i, k += step) {
            const int c = trunc_i32((x + EDGE) * 0.003125f);
            bool in1, in2;
            const int h1 = seg_byte(c, k, &in1), h2 = seg_byte(c + 1, k, &in2);
            const int yc = trunc_i32(y * 0.03125f);
            if (in1 && in2 && !(h1 < yc && h2 < yc)) {
                const int m = trunc_i32(x + EDGE) % 320;
                const int32_t h = h1 * 32 + (m * (h2 - h1) * 32) / 320;
                if (float(h) >= y)
                    return 1.0f;
            }
            y += sy;
            x += sx;
        }
    }
    return 0.0f;
}

// Cheap filter before the full collision: 0 means every cell under the object's radius has a top
// surface lower than the object, 1 means contact is possible.
int terrain_touches_object()
{
    if (!cur_object)
        return 0;
    const game_object& o = *cur_object;
    const float r = o.radius;
    const int c0 = trunc_i32((o.x - r + EDGE) * 0.003125f), c1 = trunc_i32((o.x + r + EDGE) * 0.003125f) + 1;
    const int r0 = trunc_i32((EDGE - o.z - r) * 0.003125f), r1 = trunc_i32((EDGE - o.z + r) * 0.003125f) + 1;
    // One height step of margin: y = 500 and radius 50 give 14 - 1 = 13, so height bytes up to 13
    // are passed over.
    const int d = trunc_i32((o.y - r) / 32.0f) - 1;
    // Unconvertible positions and huge radii answer 1 at once, which bounds the loop; INT32_MIN is
    // tested first so that the subtractions do not overflow on it.
    if (c0 == INT32_MIN || r0 == INT32_MIN || c1 - c0 > 300 || r1 - r0 > 300)
        return 1;
    for (int c = c0; c <= c1; ++c)
        for (int rr = r0; rr <= r1; ++rr) {
            // Cells beyond the map have no layer 3.
            if (c < 0 || c >= MAP_SIDE || rr < 0 || rr >= MAP_SIDE)
                return 1;
            const uint8_t* cell = terrain_cell(c, rr);
            if (cell[5] != TERRAIN_LAYER_ABSENT && cell[2] <= d)
                continue;
            return 1;
        }
    return 0;
}
