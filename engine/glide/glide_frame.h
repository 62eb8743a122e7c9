// The board renderer's world frame: the scene pass's per-frame lists and the drawers that read
// them, in the order glide_render_world calls them.
#pragma once
#include "engine/glide/glide.h"
#include "engine/soft/soft.h"

#include <cstdint>

namespace md::glide {

// One screen sprite of the frame (record n belongs to layer key n).
struct glide_sprite_record {
    float a, b, c, d;        // bubbles (201): left, right, top, bottom; others: centre x, y, half w, h
    float inverse_depth;     // 1/vz: the oow of all four corners
    uint8_t colour_index;    // into light_colour_table (additive types)
    int16_t depth_key;       // vz x 8 rounded
    uint8_t type;            // 201 bubble, 204 explosion flare, 207 smoke, others a plain glow
    uint8_t frame;           // 0..31 (explosion and smoke animations)
};
constexpr int GLIDE_SPRITE_CAPACITY = 3328;

// One lamp's visible beam.
struct lamp_cone_glide {
    float x, y, z;           // the lamp's world position
    float size;              // rim diameter at full length
    uint8_t colour_index;    // offset of red, green, blue in light_rgb_table
    float length;            // 1280
    float pitch, yaw, roll;
};
constexpr int LAMP_CONE_CAPACITY = 200;

} // namespace md::glide

extern md::glide::glide_sprite_record glide_sprites[md::glide::GLIDE_SPRITE_CAPACITY];
// One sort key per sprite record, layer_key_count of them: depth key << 16 | record index.
extern uint32_t glide_sprite_keys[md::glide::GLIDE_SPRITE_CAPACITY];
extern md::glide::lamp_cone_glide lamp_cones_glide[md::glide::LAMP_CONE_CAPACITY];
// Their count is lamp_cone_glide_count (engine/soft/soft.h), zeroed with the frame's lists.
// view_rect truncated and times 16: x min, x max, y min, y max (the line drawers' bounds).
extern int32_t view_rect_x16[4];

// Light colours: red, green, blue bytes read at a colour index (30 bytes, then zeros).
extern const uint8_t light_rgb_table[256 + 2];
// Constant colours of the additive sprites and spots (255 minus the colour that shows).
extern const uint32_t light_colour_table[256];

// One board frame of the world: scene pass, terrain, objects, depth grid, sprites, brackets,
// lamp cones. Installed as the software view's Glide world hook by the program.
void glide_render_world();
void glide_scene_pass();
void glide_draw_terrain_cells();
void glide_draw_objects();
void glide_draw_map_grid();
void glide_draw_sprites(uint32_t count);
void glide_draw_target_brackets();
void glide_draw_lamp_cones();
// glide_poly as a screen quad (count 4): corners (left, top), (left, bottom), (right, bottom),
// (right, top), each with oow, alpha and texture coordinates (0|255) x oow.
void glide_sprite_quad(float left, float top, float right, float bottom, float oow, float alpha);
// The same for a sprite centred at (x, y) with half sizes w, h: edges rounded to 1/16 pixel and
// clamped to the view, a clamped edge moving its texture coordinate along (127 per half size).
void glide_sprite_quad_clamped(float x, float y, float w, float h, float oow, float alpha);
// Lines in 1/16 pixel, clipped to view_rect_x16 (the caller sets combine, colour, oow, alpha).
void glide_draw_hline_clipped(int32_t x0, int32_t x1, int32_t y);
void glide_draw_vline_clipped(int32_t y0, int32_t y1, int32_t x);

// Terrain layers 1-3 of the cell glide_draw_terrain_cells is at.
void glide_draw_terrain_layer1();
void glide_draw_terrain_layer2();
void glide_draw_terrain_layer3();

// Light spots on terrain. The lights that may paint on the current cell layer (light numbers,
// at most SPOT_CANDIDATE_CAPACITY) and the quad in light_poly_vertices (c01, c00, c10, c11, or
// table B's c10, c00, c01, c11), both filled by the layer drawer.
namespace md::glide {
constexpr int8_t SPOT_CANDIDATE_CAPACITY = 127;
}
extern uint8_t glide_spot_candidates[md::glide::SPOT_CANDIDATE_CAPACITY];
extern int8_t glide_spot_candidate_count;
// The spot pass over triangle 1 (quad corners 0, 1, 2) or 2 (2, 3, 0) as clipped_polygon holds
// it: each candidate whose sphere reaches the triangle's plane adds its spot.
void glide_light_spot_pass_a();
void glide_light_spot_pass_b();
// The current spot light's spot over triangle 1 or 2 (spot s, t already in light_poly_vertices).
void glide_light_spot_tri_a();
void glide_light_spot_tri_b();

// glide_planes (1/z, s/z, t/z) through corners 0-2 of setup_triangle, each (x, y) pre-scaled by
// the projection scales, view z and its spot s, t. False, planes untouched, when the corners give
// no plane (collinear, or a plane through the eye) or the planes are not finite.
bool compute_triangle_gradients();
// Set-up corner k (0..2) of a spot-textured face: view position with x and y scaled by the
// projection, and its light-spot coordinates s, t.
void glide_spot_corner(int k, float x, float y, float z, float s, float t);
// The current cone face: planes, glide_vertices_plane over clipped_polygon, additive draw in the
// cone colour.
void glide_cone_face_tri();
