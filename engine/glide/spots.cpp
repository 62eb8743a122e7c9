// Light spots on terrain: a light of a spot kind paints the light-spot texture additively over a
// terrain triangle its sphere cuts, centred on its foot point and sized to the circle of the cut,
// over the polygon the triangle's own clip left.
#include "engine/glide/glide_frame.h"

#include "system/display.h"

#include <cstring>

uint8_t glide_spot_candidates[md::glide::SPOT_CANDIDATE_CAPACITY];
int8_t glide_spot_candidate_count;

namespace {

// The current spot light's colour index.
uint8_t spot_colour_index;

// The light routines read the current light as a record of the engine core's layout (view
// position, then radius); the current spot light is copied into this one record.
float spot_light_record[LIGHT_SOURCE_BYTES / 4];

void spot_light_select(const light_source& L)
{
    spot_light_record[0] = L.x;
    spot_light_record[1] = L.y;
    spot_light_record[2] = L.z;
    spot_light_record[3] = L.radius;
    light_source_list = reinterpret_cast<const uint8_t*>(spot_light_record);
    current_light = 0;
    spot_colour_index = L.light_colour_index;
}

// Corners 0-2 of setup_triangle from quad corners a, b, c; then planes, conversion and the
// additive draw.
void spot_draw(int a, int b, int c)
{
    if (clipped_polygon.clipped_away)
        return;
    const int corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        const light_poly_vertex& q = light_poly_vertices[corners[k]];
        glide_spot_corner(k, q.x, q.y, q.z, q.s, q.t);
    }
    // No planes through these corners: no spot, as for a cone face.
    if (!compute_triangle_gradients())
        return;
    glide_vertices_plane();
    glide_api.grConstantColorValue(light_colour_table[spot_colour_index >> 1]);
    glide_draw_poly_additive();
}

template <bool Second>
void spot_pass()
{
    if (light_spot_slot < 0 || light_spot_slot >= TEXTURE_SLOT_COUNT)
        return;
    glide_poly.texture_slot = light_spot_slot;
    glide_poly.texture_address = uint32_t(texture_slot_address[light_spot_slot]);
    const int n = glide_spot_candidate_count < md::glide::SPOT_CANDIDATE_CAPACITY ? glide_spot_candidate_count
                                                                                 : md::glide::SPOT_CANDIDATE_CAPACITY;
    for (int i = 0; i < n; ++i) {
        const uint32_t light = glide_spot_candidates[i];
        if (light >= light_source_count || light >= uint32_t(LIGHT_SOURCE_CAPACITY))
            continue;
        spot_light_select(light_sources[light]);
        if (!light_frame_ready)
            light_poly_normal_pair();
        if constexpr (Second) {
            if (light_spot_on_poly_second())
                glide_light_spot_tri_b();
        } else {
            if (light_spot_on_poly())
                glide_light_spot_tri_a();
        }
    }
}

} // namespace

void glide_spot_corner(int k, float x, float y, float z, float s, float t)
{
    md::glide::setup_vertex& v = setup_triangle[k];
    v.x = x * proj_scale_x;
    v.y = y * proj_scale_y;
    v.z = z;
    v.spot_s = s;
    v.spot_t = t;
}

void glide_light_spot_tri_a() { spot_draw(0, 1, 2); }
void glide_light_spot_tri_b() { spot_draw(2, 3, 0); }

void glide_light_spot_pass_a() { spot_pass<false>(); }
void glide_light_spot_pass_b() { spot_pass<true>(); }
