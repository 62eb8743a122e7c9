// Lamp cones: each switched-on lamp's beam as a fan of 31 additive triangles from the lamp to a
// rim 1280 units ahead, textured from the top strip of the light-spot texture, with 1/z and the
// texture coordinates taken from the face's screen planes.
#include "engine/glide/glide_frame.h"

#include "engine/soft/beams.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

constexpr int RIM_POINTS = 32;             // rim points 0-31 (0 and 31 coincide)
constexpr int CONE_POINTS = RIM_POINTS + 1; // the apex last
constexpr int CONE_FACES = 31;

// The current cone's points, projected (near marker only), and its constant colour.
view_vertex cone_vertices[CONE_POINTS];
uint32_t cone_colour;

// Spot coordinates of the face corners: rim k+1, apex, rim k+2.
constexpr float FACE_SPOT[3][2] = {{112.0f, 1.0f}, {128.0f, 30.0f}, {144.0f, 1.0f}};

// A face entry's offset as a point number, or -1 when it names no whole point.
int point_of(uint16_t offset)
{
    const uint32_t p = offset / VIEW_VERTEX_BYTES;
    return offset % VIEW_VERTEX_BYTES == 0 && p < uint32_t(CONE_POINTS) ? int(p) : -1;
}

bool store(double v, float& out)
{
    if (!(std::fabs(v) <= double(FLT_MAX)))
        return false;
    out = float(v);
    return true;
}

} // namespace

bool compute_triangle_gradients()
{
    const md::glide::setup_vertex& c0 = setup_triangle[0];
    const md::glide::setup_vertex& c1 = setup_triangle[1];
    const md::glide::setup_vertex& c2 = setup_triangle[2];
    // Solve qx X + qy Y + q0 Z = q at the three corners (Cramer's rule, in double).
    const double X0 = c0.x, Y0 = c0.y, Z0 = c0.z;
    const double X1 = c1.x, Y1 = c1.y, Z1 = c1.z;
    const double X2 = c2.x, Y2 = c2.y, Z2 = c2.z;
    const double m0 = Y1 * Z2 - Y2 * Z1;
    const double m1 = Y2 * Z0 - Y0 * Z2;
    const double m2 = Y0 * Z1 - Y1 * Z0;
    const double det = X0 * m0 + X1 * m1 + X2 * m2;
    if (!(det != 0.0) || !std::isfinite(det))
        return false;
    auto solve = [&](double q0, double q1, double q2, md::glide::screen_plane& p) {
        const double qx = (q0 * m0 + q1 * m1 + q2 * m2) / det;
        const double qy = (X0 * (q1 * Z2 - q2 * Z1) + X1 * (q2 * Z0 - q0 * Z2) + X2 * (q0 * Z1 - q1 * Z0)) / det;
        const double qz = (X0 * (Y1 * q2 - Y2 * q1) + X1 * (Y2 * q0 - Y0 * q2) + X2 * (Y0 * q1 - Y1 * q0)) / det;
        return store(qx, p.dx) && store(qy, p.dy) && store(qz, p.at_centre);
    };
    md::glide::screen_plane planes[3];
    if (!solve(1.0, 1.0, 1.0, planes[0]) || !solve(c0.spot_s, c1.spot_s, c2.spot_s, planes[1]) ||
        !solve(c0.spot_t, c1.spot_t, c2.spot_t, planes[2]))
        return false;
    std::copy(planes, planes + 3, glide_planes);
    return true;
}

void glide_cone_face_tri()
{
    // A face whose corners give no plane is skipped.
    if (!compute_triangle_gradients())
        return;
    glide_vertices_plane();
    glide_api.grConstantColorValue(cone_colour);
    glide_draw_poly_additive();
}

void glide_draw_lamp_cones()
{
    const uint32_t count = std::min(lamp_cone_glide_count, uint32_t(md::glide::LAMP_CONE_CAPACITY));
    pose camera;
    if (count == 0 || !frame_camera_pose(camera))
        return;
    // The light-spot slot as the loader left it; outside the slot table there is no texture.
    if (light_spot_slot < 0 || light_spot_slot >= TEXTURE_SLOT_COUNT)
        return;

    for (uint32_t c = 0; c < count; ++c) {
        const md::glide::lamp_cone_glide& cone = lamp_cones_glide[c];

        // Source points 20 bytes apart: the rim at full length, then the apex at the lamp.
        float points[CONE_POINTS][5] = {};
        const float r = cone.size / 2.0f;
        // Rim point j in rim direction j; point 31 takes point 0's so that the two coincide.
        const cone_rim_directions& rim = cone_rim();
        for (int j = 0; j < RIM_POINTS; ++j) {
            points[j][0] = r * rim.sin[j % cone_rim_points];
            points[j][1] = r * rim.cos[j % cone_rim_points];
            points[j][2] = cone.length;
        }

        // The lamp's rotation with its rows turned into view space, and its view position.
        float m[12];
        const float angles[9] = {0, 0, 0, 0, 0, 0, cone.pitch, cone.yaw, cone.roll};
        matrix_from_record_angles(m, angles);
        points_rotate_inverse_pose(m, camera, 3);
        const float position[3] = {cone.x, cone.y, cone.z};
        view_transform_set(m, camera, position);
        transform_project_points(points, cone_vertices, m, CONE_POINTS);

        glide_poly.texture_slot = light_spot_slot;
        glide_poly.texture_address = uint32_t(texture_slot_address[light_spot_slot]);
        const uint8_t* rgb = light_rgb_table + cone.colour_index;
        cone_colour = uint32_t(255 - rgb[0]) << 24 | uint32_t(255 - rgb[1]) << 16 | uint32_t(255 - rgb[2]) << 8 | 0xFFu;

        for (int k = 0; k < CONE_FACES; ++k) {
            const uint16_t* face = lamp_cone_face_index[k];
            // An entry naming no cone point is skipped (the clipper reads at its offsets).
            const int apex = point_of(face[0]), second = point_of(face[1]), first = point_of(face[2]);
            if (apex < 0 || second < 0 || first < 0)
                continue;
            // No back-face test: both sides of the cone are drawn.
            clip_near_far_cone_glide(cone_vertices, face);
            if (poly_clipped_away || screen_polygon_count < 3 ||
                screen_polygon_count >= uint32_t(md::glide::CLIPPED_POLYGON_RECORDS))
                continue;
            // The cone clipper leaves the outline on the screen only; the planes give the rest.
            const uint32_t n = screen_polygon_count;
            for (uint32_t i = 0; i <= n; ++i)
                clipped_polygon.vertices[i] = clip_vertex{screen_polygon[i].sx, screen_polygon[i].sy, 0, 0, 0, 0, 0, 0, 0};
            clipped_polygon.count = int32_t(n);
            clipped_polygon.clipped_away = 0;

            const int corner_point[3] = {first, apex, second};
            for (int i = 0; i < 3; ++i) {
                const view_vertex& p = cone_vertices[corner_point[i]];
                glide_spot_corner(i, p.x, p.y, p.z, FACE_SPOT[i][0], FACE_SPOT[i][1]);
            }
            glide_cone_face_tri();
        }
    }
}
