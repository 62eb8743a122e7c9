// Model instance draw: the instance's mesh transformed into view space once, then each textured
// polygon clipped and set up with its vertex light, the frame's point lights and the texture's size.
#include "detmath/convert.h"
#include "engine/soft/soft.h"
#include "sim/sim_step.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

// The polygon being drawn (a copy of its 16 bytes) and the mesh it belongs to.
mesh_polygon current_polygon;
const uint8_t* current_polygon_mesh;

// A vertex reference that names a whole vertex of the model view vertices.
inline bool vertex_reference_ok(uint16_t ref, uint32_t vertices)
{
    return ref % VIEW_VERTEX_BYTES == 0 && ref / VIEW_VERTEX_BYTES < vertices;
}

// Light levels the frame's point lights add to the three set-up vertices.
void point_lights_apply()
{
    const model_instance* mi = model_instance_current;
    if (light_source_count == 0 || !mi || (mi->flags & INSTANCE_PARTICLE))
        return;
    const uint32_t count = light_source_count < uint32_t(LIGHT_SOURCE_CAPACITY) ? light_source_count
                                                                                : uint32_t(LIGHT_SOURCE_CAPACITY);
    const uint32_t own = uint32_t(model_instance_current_index);
    // Depth steps of the three vertices: the number of distance levels beyond each depth key.
    int32_t steps[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t key = uint32_t(trunc_i32(setup_vertices[k].z * 65536.0f));
        int32_t D = 0;
        for (uint32_t level : distance_levels)
            D += level > key ? 1 : 0;
        steps[k] = D;
    }
    for (uint32_t n = 0; n < count; ++n) {
        const light_source& L = light_sources[n];
        if (L.light_owner == own)
            continue;
        const float* b = L.view_box_reach;
        bool touched = false;
        for (int k = 0; k < 3 && !touched; ++k) {
            const setup_vertex& v = setup_vertices[k];
            touched = b[0] <= v.X && v.X <= b[1] && b[2] <= v.Y && v.Y <= b[3] && b[4] <= v.z && v.z <= b[5];
        }
        if (!touched)
            continue;
        for (int k = 0; k < 3; ++k) {
            setup_vertex& v = setup_vertices[k];
            const float s = view_distance_estimate(v.X - L.x, v.Y - L.y, v.z - L.z) * L.light_scale;
            const float t = s + float(24 - steps[k]);
            if (t <= 24.0f)
                v.attr1 += 24.0f - t;
        }
    }
}

void model_tri_setup(const uint8_t* mesh, bool tex128)
{
    if (poly_clipped_away == 1)
        return;
    if (!mesh || mesh != current_polygon_mesh)
        return;
    poly_row_range();
    if (poly_clipped_away == 1)
        return;
    poly_edge_table();
    // Set-up vertices 0, 1, 2 are the polygon's corners C, A, B.
    const uint16_t refs[3] = {current_polygon.vertex[2], current_polygon.vertex[0], current_polygon.vertex[1]};
    uint32_t vertices = mesh_vertex_count(mesh);
    if (vertices > uint32_t(MODEL_VIEW_VERTEX_CAPACITY))
        return;
    for (int k = 0; k < 3; ++k) {
        if (!vertex_reference_ok(refs[k], vertices))
            return;
        const view_vertex& w = model_view_vertices[refs[k] / VIEW_VERTEX_BYTES];
        setup_vertex& v = setup_vertices[k];
        v.x = proj_scale_x * w.x - w.z / 2.0f;
        v.y = proj_scale_y * w.y - w.z / 2.0f;
        v.z = w.z;
        v.X = w.x;
        v.Y = w.y;
    }
    point_lights_apply();
    if (!tri_gradients())
        return;
    sw_insert_model_triangle(tex128);
}

// Bytes of texels a model texture of size code `size` needs: 64 x 64 for code 2, else 128 x 128.
inline uint32_t texture_bytes_needed(uint8_t size) { return size == SIZE_64 ? 64u * 64u * 2u : 128u * 128u * 2u; }

} // namespace

void sw_model_tri_setup_tex64(const uint8_t* mesh) { model_tri_setup(mesh, false); }
void sw_model_tri_setup_tex128(const uint8_t* mesh) { model_tri_setup(mesh, true); }

void instance_vertices_project(const model_instance& mi, const pose& camera, view_vertex* out, uint32_t vertex_count)
{
    object_matrix_set(&mi.x);
    points_rotate_inverse_pose(object_matrix, camera, 3);
    transform_project(mesh_vertices(mi.mesh), out, object_matrix, int32_t(vertex_count));
}

void sw_draw_model_instance(uint32_t index)
{
    if (index >= model_instance_count || index >= uint32_t(MODEL_INSTANCE_CAPACITY))
        return;
    model_instance& mi = model_instances[index];
    model_instance_current = &mi;
    model_instance_current_index = int32_t(index);
    const uint8_t* mesh = mi.mesh;
    pose camera;
    if (!mesh || !frame_camera_pose(camera))
        return;
    const uint32_t vertex_count = mesh_vertex_count(mesh);
    if (vertex_count > uint32_t(MODEL_VIEW_VERTEX_CAPACITY))
        return;
    instance_vertices_project(mi, camera, model_view_vertices, vertex_count);

    const uint32_t polygon_count = mesh_polygon_count(mesh);
    for (uint32_t n = 0; n < polygon_count; ++n) {
        const mesh_polygon p = mesh_polygon_at(mesh, n);
        const int slot = (SOFT_SLOT_FIRST + class_first_slot_soft[mi.class_code & 255] + p.texture) & 511;
        const uint16_t* texels = texture_slot_texels(slot);
        const uint8_t size = texture_slot_size[slot];
        if (!texels || texture_slot_bytes[slot] < texture_bytes_needed(size))
            continue;
        if (!vertex_reference_ok(p.vertex[0], vertex_count) || !vertex_reference_ok(p.vertex[1], vertex_count) ||
            !vertex_reference_ok(p.vertex[2], vertex_count))
            continue;
        current_texture = texels;
        const bool tex64 = size == SIZE_64;
        const float scale = tex64 ? 63.0f : 127.0f;
        // Set-up vertices 0, 1, 2 take corners C, A, B.
        static constexpr int corner_of[3] = {2, 0, 1};
        for (int k = 0; k < 3; ++k) {
            const int c = corner_of[k];
            float uv[2];
            std::memcpy(uv, mesh + p.uv[c], sizeof uv);
            setup_vertex& v = setup_vertices[k];
            v.attr1 = float(p.light[c] >> 4);
            v.u = uv[0] * scale;
            v.v = uv[1] * scale;
        }
        current_polygon = p;
        current_polygon_mesh = mesh;
        clip_near_far(model_view_vertices, p.vertex);
        if (tex64)
            sw_model_tri_setup_tex64(mesh);
        else
            sw_model_tri_setup_tex128(mesh);
    }
    current_polygon_mesh = nullptr;
}
