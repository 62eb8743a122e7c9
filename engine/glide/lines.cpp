// Line overlays of the board frame: the depth grid along the terrain window's cell borders at the
// followed vehicle's two depth limits, and the target brackets, drawn as constant-colour lines.
#include "engine/glide/glide_frame.h"

#include "detmath/convert.h"
#include "engine/soft/beams.h"
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <cstring>

namespace {

// Draws the depth grid and the target brackets as constant-colour lines. Grid lines are
// transformed to view space and clipped there in 3-D, while brackets are worked out on screen in
// 1/16 pixel and clipped as integers. Both end in draw_line, which borrows the first two records
// of glide_poly, so vertices left there by other code are overwritten. Both entry points also
// leave the constant-colour combine in force.
constexpr GrColor_t GRID_RED = 0xFF0000FF, GRID_GREEN = 0x00FF00FF;

enum { X_MIN, X_MAX, Y_MIN, Y_MAX };

// Writes only x and y. The oow and alpha of the two records are whatever the caller stored, so
// they must be set beforehand.
void draw_line(float x0, float y0, float x1, float y1)
{
    GrVertex* v = glide_poly.vertices;
    v[0].x = x0, v[0].y = y0;
    v[1].x = x1, v[1].y = y1;
    glide_api.grDrawLine(&v[0], &v[1]);
}

// A world point through the 3x4 view matrix m, marked or projected.
void grid_end(const float* m, float x, float y, float z, view_vertex& out)
{
    out.x = m[0] * x + m[3] * y + m[6] * z + m[9];
    out.y = m[1] * x + m[4] * y + m[7] * z + m[10];
    out.z = m[2] * x + m[5] * y + m[8] * z + m[11];
    // A marker takes the place of the projected x and sy is not written, so an end outside the
    // range has no usable screen position until the clipper has run. Ends exactly on either plane
    // are projected.
    if (out.z < near_plane) {
        out.sx_word = NEAR_MARKER;
    } else if (out.z > far_plane) {
        out.sx_word = FAR_MARKER;
    } else {
        out.sx = out.x * proj_scale_x / out.z + proj_centre_x;
        out.sy = out.y * proj_scale_y / out.z + proj_centre_y;
    }
}

void grid_line(const float* m, const float* a, const float* b, GrColor_t colour)
{
    // clip_line_3d takes no arguments: the ends go in through model_view_vertices and the results
    // come back in poly_clipped_away, clip_polygon and screen_polygon.
    grid_end(m, a[0], a[1], a[2], model_view_vertices[0]);
    grid_end(m, b[0], b[1], b[2], model_view_vertices[1]);
    clip_line_3d();
    if (poly_clipped_away)
        return;
    GrVertex* v = glide_poly.vertices;
    for (int k = 0; k < 2; ++k) {
        // Each end keeps its own depth, so the depth test can hide grid lines behind nearer
        // surfaces.
        v[k].oow = clip_polygon[k].depth;
        v[k].a = 255.0f;
    }
    glide_api.grConstantColorValue(colour);
    draw_line(glide_snap16(screen_polygon[0].sx), glide_snap16(screen_polygon[0].sy), glide_snap16(screen_polygon[1].sx),
              glide_snap16(screen_polygon[1].sy));
}

// Lines along x (k over rows) then along z (k over columns) on plane height y: W each, the far
// borders get none.
void grid_plane(const float* m, float y, GrColor_t colour, int32_t x0, int32_t z0, int32_t W)
{
    // Cells are 320 units wide and cell 128 starts at world 0. A window of 4 cells from column 128
    // therefore spans 0 to 1280, with its last line at 960. The 64-bit step keeps the product from
    // overflowing.
    const float x_first = float(int64_t(x0) * 320 - 40960), x_last = float((int64_t(x0) + W) * 320 - 40960);
    const float z_first = float(int64_t(z0) * 320 - 40960), z_last = float((int64_t(z0) + W) * 320 - 40960);
    for (int32_t k = 0; k < W; ++k) {
        const float z = float((int64_t(z0) + k) * 320 - 40960);
        const float a[3] = {x_first, y, z}, b[3] = {x_last, y, z};
        grid_line(m, a, b, colour);
    }
    for (int32_t k = 0; k < W; ++k) {
        const float x = float((int64_t(x0) + k) * 320 - 40960);
        const float a[3] = {x, y, z_first}, b[3] = {x, y, z_last};
        grid_line(m, a, b, colour);
    }
}

// Line ends are worked out in 64 bits and held within a range the clipped drawers treat alike.
inline int32_t held(int64_t v)
{
    // A far-off end such as 3000000000 becomes 1073741824: it fits 32 bits and stays on the same
    // side of the view.
    constexpr int64_t LIMIT = int64_t(1) << 30;
    return int32_t(v < -LIMIT ? -LIMIT : v > LIMIT ? LIMIT : v);
}

} // namespace

void glide_draw_map_grid()
{
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    // No followed object with a class row, or no window: no planes to show.
    float y1, y2;
    pose camera;
    const int32_t W = terrain_window_size;
    if (!depth_grid_limits(y1, y2) || !frame_camera_pose(camera) || W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    float m[12];
    terrain_view_matrix(m, camera);

    // The first plane turns red when the camera's y is below it and the second when it is above.
    // At exactly the limit both stay green.
    grid_plane(m, y1, camera.y < y1 ? GRID_RED : GRID_GREEN, window_first_column, window_first_row, W);
    grid_plane(m, y2, camera.y > y2 ? GRID_RED : GRID_GREEN, window_first_column, window_first_row, W);
}

void glide_draw_target_brackets()
{
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    GrVertex* v = glide_poly.vertices;
    for (int k = 0; k < 2; ++k) {
        // A fixed w of 2 puts brackets in front of anything farther away, whatever the target's
        // distance. Setting it once is enough because draw_line leaves oow and alpha alone.
        v[k].oow = 0.5f;
        v[k].a = 255.0f;
    }
    const uint32_t count = model_instance_count < uint32_t(MODEL_INSTANCE_CAPACITY) ? model_instance_count
                                                                                     : uint32_t(MODEL_INSTANCE_CAPACITY);
    for (uint32_t i = 0; i < count; ++i) {
        const model_instance& mi = model_instances[i];
        // Only instances with bit 0x200 set and bit 0x001 clear get brackets.
        if ((mi.flags & 0x001) || !(mi.flags & 0x200))
            continue;
        // Bits 2 to 7 hold the colour index, 0 to 63: flags of 0x248 give 0x48 >> 2 = 18.
        glide_api.grConstantColorValue(bracket_colours[(mi.flags & 0xFC) >> 2]);
        // A centre at or before the near plane has no projection: no brackets.
        if (!(mi.z > near_plane))
            continue;
        const float q = 1.0f / mi.z;
        const float X = (mi.x * proj_scale_x * q + proj_centre_x) * 16.0f;
        const float Y = (mi.y * proj_scale_y * q + proj_centre_y) * 16.0f;
        // The horizontal scale serves both directions, so the bracket frame is square on screen.
        const float R = mi.radius * proj_scale_x * q * 16.0f;
        const int64_t left = rne_i64(X - R), right = rne_i64(X + R);
        const int64_t top = rne_i64(Y - R), bottom = rne_i64(Y + R);
        // An arm is a quarter of the side. With X = 5120 and R = 160, the frame runs from 4960 to
        // 5280 and each arm is 80, or 5 pixels.
        const int64_t arm = rne_i64(R * 0.5f);
        // Tested on the 64-bit values before they are narrowed, so a frame wholly outside the view
        // costs no line calls.
        if (left >= view_rect_x16[X_MAX] || right < view_rect_x16[X_MIN] || top >= view_rect_x16[Y_MAX] ||
            bottom < view_rect_x16[Y_MIN])
            continue;
        // Two strokes per corner, each passed with its smaller coordinate first, as the clipped
        // drawers expect.
        glide_draw_hline_clipped(held(left), held(left + arm), held(top));
        glide_draw_hline_clipped(held(right - arm), held(right), held(top));
        glide_draw_hline_clipped(held(left), held(left + arm), held(bottom));
        glide_draw_hline_clipped(held(right - arm), held(right), held(bottom));
        glide_draw_vline_clipped(held(top), held(top + arm), held(left));
        glide_draw_vline_clipped(held(bottom - arm), held(bottom), held(left));
        glide_draw_vline_clipped(held(top), held(top + arm), held(right));
        glide_draw_vline_clipped(held(bottom - arm), held(bottom), held(right));
    }
}

// Expects x0 <= x1. A line whose y lies outside the view is dropped whole; otherwise only its ends
// are pulled in. With a left edge of 0, a line from -32 to 48 is drawn from pixel 0 to pixel 3.
void glide_draw_hline_clipped(int32_t x0, int32_t x1, int32_t y)
{
    if (y < view_rect_x16[Y_MIN] || y >= view_rect_x16[Y_MAX] || x1 < view_rect_x16[X_MIN] || x0 >= view_rect_x16[X_MAX])
        return;
    if (x0 < view_rect_x16[X_MIN])
        x0 = view_rect_x16[X_MIN];
    if (x1 >= view_rect_x16[X_MAX])
        x1 = view_rect_x16[X_MAX];
    draw_line(float(x0) / 16.0f, float(y) / 16.0f, float(x1) / 16.0f, float(y) / 16.0f);
}

// Mirrors the horizontal drawer with the axes exchanged and expects y0 <= y1. The right edge
// itself counts as outside for x, while y1 may be pulled back onto the bottom edge.
void glide_draw_vline_clipped(int32_t y0, int32_t y1, int32_t x)
{
    if (x < view_rect_x16[X_MIN] || x >= view_rect_x16[X_MAX] || y1 < view_rect_x16[Y_MIN] || y0 >= view_rect_x16[Y_MAX])
        return;
    if (y0 < view_rect_x16[Y_MIN])
        y0 = view_rect_x16[Y_MIN];
    if (y1 >= view_rect_x16[Y_MAX])
        y1 = view_rect_x16[Y_MAX];
    draw_line(float(x) / 16.0f, float(y0) / 16.0f, float(x) / 16.0f, float(y1) / 16.0f);
}
