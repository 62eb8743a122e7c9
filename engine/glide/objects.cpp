// Board objects: every model instance of the frame, its mesh projected once, each textured
// triangle lit per corner by the frame's lights, clipped and drawn as a palettised texture times
// the vertex colour.
#include "engine/glide/glide_frame.h"

#include "sim/sim_step.h"
#include "system/display.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The projected vertices of the instance being drawn.
view_vertex object_vertices[MODEL_VIEW_VERTEX_CAPACITY];

// Adds the frame's lights to the red, green and blue sums (attributes 2-4) of setup_triangle
// corners 0-2, skipping the lights instance `own` carries and the spot-only kind.
void corner_lights(uint32_t own)
{
    const uint32_t lights = std::min(light_source_count, uint32_t(LIGHT_SOURCE_CAPACITY));
    float sums[3][3] = {};
    for (uint32_t n = 0; n < lights; ++n) {
        const light_source& L = light_sources[n];
        if (L.light_owner == own || L.light_use == 2)
            continue;
        const float* b = L.view_box_reach;
        bool touched = false;
        for (int k = 0; k < 3 && !touched; ++k) {
            const md::glide::setup_vertex& v = setup_triangle[k];
            touched = b[0] <= v.x && v.x <= b[1] && b[2] <= v.y && v.y <= b[3] && b[4] <= v.z && v.z <= b[5];
        }
        if (!touched)
            continue;
        const uint8_t* rgb = light_rgb_table + L.light_colour_index;
        const float colour[3] = {float(rgb[0]) / 255.0f, float(rgb[1]) / 255.0f, float(rgb[2]) / 255.0f};
        for (int k = 0; k < 3; ++k) {
            const md::glide::setup_vertex& v = setup_triangle[k];
            const float f = view_distance_estimate(v.x - L.x, v.y - L.y, v.z - L.z) * L.light_scale;
            if (!(f <= 255.0f))
                continue;
            const float w = 255.0f - f;
            for (int ch = 0; ch < 3; ++ch)
                sums[k][ch] = std::min(255.0f, sums[k][ch] + colour[ch] * w);
        }
    }
    for (int k = 0; k < 3; ++k) {
        setup_triangle[k].attr2 = std::trunc(sums[k][0]);
        setup_triangle[k].attr3 = std::trunc(sums[k][1]);
        setup_triangle[k].attr4 = std::trunc(sums[k][2]);
    }
}

void draw_instance(uint32_t index, const pose& camera)
{
    const model_instance& mi = model_instances[index];
    const uint8_t* mesh = mi.mesh;
    if (!mesh)
        return;
    // Meshes were checked at load; one larger than the projected list is not drawn.
    const uint32_t vertex_count = mesh_vertex_count(mesh);
    if (vertex_count > uint32_t(MODEL_VIEW_VERTEX_CAPACITY))
        return;
    instance_vertices_project(mi, camera, object_vertices, vertex_count);

    const uint8_t first_slot = class_first_slot_glide[mi.class_code & 255];
    // Without a palette buffer (nothing loaded) there is no palette to send.
    if (palette_buffer)
        glide_api.grTexDownloadTable(GR_TMU0, GR_TEXTABLE_PALETTE, palette_buffer + size_t(first_slot) * 256);

    const uint32_t polygon_count = mesh_polygon_count(mesh);
    for (uint32_t n = 0; n < polygon_count; ++n) {
        const mesh_polygon p = mesh_polygon_at(mesh, n);
        const int slot = first_slot + p.texture;   // below 511: both are bytes
        glide_poly.texture_slot = slot;
        glide_poly.texture_address = uint32_t(texture_slot_address[slot]);

        // Corners 0, 1, 2 from the polygon's third, first and second vertex.
        static constexpr int corner_of[3] = {2, 0, 1};
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            const int c = corner_of[k];
            const uint32_t vertex = p.vertex[c] / VIEW_VERTEX_BYTES;
            // A reference beyond the mesh's vertices skips the polygon.
            if (vertex >= vertex_count) {
                ok = false;
                break;
            }
            const view_vertex& w = object_vertices[vertex];
            float uv[2];
            std::memcpy(uv, mesh + p.uv[c], sizeof uv);
            md::glide::setup_vertex& s = setup_triangle[k];
            s.x = w.x;
            s.y = w.y;
            s.z = w.z;
            s.screen_x_word = w.sx_word;
            s.screen_y = w.sy;
            s.u = uv[0] * 255.0f;
            s.v = uv[1] * 255.0f;
            s.attr1 = float(p.light[c]);
        }
        if (!ok)
            continue;
        corner_lights(index);
        setup_triangle[3] = setup_triangle[0];

        clip_project_triangle();
        if (clipped_polygon.clipped_away)
            continue;
        glide_vertices_uv();
        glide_draw_poly_pal8();
    }
}

} // namespace

void glide_draw_objects()
{
    const uint32_t count = std::min(model_instance_count, uint32_t(MODEL_INSTANCE_CAPACITY));
    pose camera;
    if (count == 0 || !frame_camera_pose(camera))
        return;
    for (uint32_t i = 0; i < count; ++i)
        draw_instance(i, camera);
}
