// Top-down terrain map view: the level's 256x256 map picture as one flat textured square in the
// world's x-z plane, seen from above, centred on a world position and turned by a heading.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_span.h"
#include "detmath/convert.h"
#include "engine/glide/glide.h"
#include "system/display.h"

#include <cmath>
#include <cstring>

// The board's entries are bound (inset_glide.cpp).
bool inset_glide_bound();

namespace {

constexpr int WINDOW = 128;
constexpr float MAP_HALF = 40960.0f;

struct map_corner {
    float x, z, u, v;
};
// Corner 3 takes part in the outline only; the texture planes come from corners 0 to 2.
constexpr map_corner map_corners[4] = {
    {+MAP_HALF, -MAP_HALF, 256.0f, 256.0f},
    {+MAP_HALF, +MAP_HALF, 256.0f, 0.0f},
    {-MAP_HALF, +MAP_HALF, 0.0f, 0.0f},
    {-MAP_HALF, -MAP_HALF, 0.0f, 256.0f},
};

pose map_view_pose;

// The view's rotation for a heading: the camera matrix of a pose rolled by it.
void map_rotation(float* m, float heading)
{
    map_view_pose = pose{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, heading};
    camera_matrix_set(m, map_view_pose);
}

// A corner's view offset from the centre: the vector from the corner to the centre, turned.
void corner_offset(const float* m, float x, float z, float centre_x, float centre_z, float& vx, float& vy)
{
    const float ex = centre_x - x, ez = centre_z - z;
    vx = ex * m[0] + ez * m[3];
    vy = ex * m[1] + ez * m[4];
}

// The clipped polygon (window coordinates) as one Glide polygon at (x, y) on the screen: s and t
// from the planes at each vertex, 1/w 1, white, positions snapped down to a sixteenth of a pixel
// before the window's place is added; drawn over whatever depth the window held.
void map_polygon_glide(int32_t x, int32_t y)
{
    if (map_picture_slot < 0 || map_picture_slot >= TEXTURE_SLOT_COUNT)
        return;
    const uint32_t n = screen_polygon_count < uint32_t(CLIP_BUFFER_RECORDS) ? screen_polygon_count : 0;
    if (n < 3)
        return;
    const span_planes& g = span_gradients;
    // The u/z and v/z steps are kept x 65536.
    constexpr float unscale = 1.0f / 65536.0f;
    for (uint32_t k = 0; k < n; ++k) {
        const clip_vertex& c = screen_polygon[k];
        const float dx = c.sx - 64.0f, dy = c.sy - 64.0f;
        const float iz = g.centre_iz + g.g.d_iz * dx + g.row_iz * dy;
        const float uz = g.centre_uz + (g.g.d_uz * unscale) * dx + (g.row_uz * unscale) * dy;
        const float vz = g.centre_vz + (g.g.d_vz * unscale) * dx + (g.row_vz * unscale) * dy;
        GrVertex& v = glide_poly.vertices[k];
        v = GrVertex{};
        v.x = float(trunc_i32(16.0f * c.sx)) / 16.0f + float(x);
        v.y = float(trunc_i32(16.0f * c.sy)) / 16.0f + float(y);
        v.oow = 1.0f;
        v.tmuvtx[0].sow = uz / iz;
        v.tmuvtx[0].tow = vz / iz;
        v.tmuvtx[0].oow = 1.0f;
        v.r = v.g = v.b = v.a = 255.0f;
    }
    clipped_polygon.count = int32_t(n);
    clipped_polygon.clipped_away = 0;
    glide_poly.texture_slot = map_picture_slot;
    glide_poly.texture_address = uint32_t(texture_slot_address[map_picture_slot]);
    glide_api.grDepthBufferFunction(GR_CMP_ALWAYS);
    glide_draw_poly_565();
    glide_api.grDepthBufferFunction(GR_CMP_LESS);
}

} // namespace

float map_view_depth(float zoom)
{
    return 8192.0f + (zoom - 10.0f) * 1391.0f;
}

map_screen_point map_view_project(float world_x, float world_z, float centre_x, float centre_z, float heading,
                                  float zoom)
{
    float m[9];
    map_rotation(m, heading);
    const float d = map_view_depth(zoom);
    float vx, vy;
    corner_offset(m, world_x, world_z, centre_x, centre_z, vx, vy);
    return {vx * -256.0f / d + 64.0f, vy * 256.0f / d + 64.0f};
}

void view_map_top(uint8_t* address, int32_t x, int32_t y, float centre_x, float centre_z, float heading, float zoom)
{
    // The call is recorded for the console page's tests, as the first entry of the view did.
    inset_last_call = inset_call{1, inset_last_call.count + 1, address, x, y, 0, centre_x, centre_z, heading, zoom};
    // Rows are the cockpit surface's pitch apart (the screen pitch in the game). Glide draws at
    // (x, y) on the board and never reads the address.
    const bool glide = glide_active;
    const size_t pitch = cockpit_pitch;
    if (glide ? !inset_glide_bound() : !inset_window_ok(address, pitch))
        return;

    float m[9];
    map_rotation(m, heading);
    const float depth = map_view_depth(zoom);

    // In Glide the page has cleared the window.
    if (!glide)
        for (int row = 0; row < WINDOW; ++row)
            std::memset(address + size_t(row) * pitch, 0, WINDOW * 2);

    proj_centre_x = 64.0f;
    proj_centre_y = 64.0f;
    view_left = 0.0f;
    view_top = 0.0f;
    view_right = float(WINDOW);
    view_bottom = float(WINDOW);
    proj_scale_x = -256.0f;
    proj_scale_y = 256.0f;

    float vx[4], vy[4];
    for (int k = 0; k < 4; ++k) {
        corner_offset(m, map_corners[k].x, map_corners[k].z, centre_x, centre_z, vx[k], vy[k]);
        clip_vertex& c = clip_polygon[k];
        c = clip_vertex{};
        c.sx = vx[k] * proj_scale_x / depth + 64.0f;
        c.sy = vy[k] * proj_scale_y / depth + 64.0f;
        c.depth = depth;
    }
    clip_polygon_count = 4;
    poly_clipped_away = 0;
    clip_viewport();
    if (poly_clipped_away)
        return;
    // The plane fit works on the polygon's first row, so the row range comes first.
    poly_row_range();
    if (poly_clipped_away)
        return;
    for (int k = 0; k < 3; ++k) {
        setup_vertex& s = setup_vertices[k];
        s = setup_vertex{};
        s.z = depth;
        s.x = proj_scale_x * vx[k] - depth * 0.5f;
        s.y = proj_scale_y * vy[k] - depth * 0.5f;
        s.u = map_corners[k].u;
        s.v = map_corners[k].v;
        s.attr1 = 0.0f;
    }
    if (!tri_gradients())
        return;
    if (glide) {
        map_polygon_glide(x, y);
        return;
    }
    poly_edge_table();

    current_texture = map_picture;
    const uint32_t first = edge_first_row;
    const uint32_t end = edge_end_row < uint32_t(WINDOW) ? edge_end_row : uint32_t(WINDOW);
    for (uint32_t row = first; row < end; ++row) {
        span_row_address = address + size_t(row) * pitch;
        const int32_t left = span_edge_table[row].left;
        const int32_t right = span_edge_table[row].right < WINDOW ? span_edge_table[row].right : WINDOW;
        map_span(left, right);
        span_gradients.g.iz += span_gradients.row_iz;
        span_gradients.g.uz += span_gradients.row_uz;
        span_gradients.g.vz += span_gradients.row_vz;
    }
}
