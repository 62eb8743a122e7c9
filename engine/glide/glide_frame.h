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
// Lines in 1/16 pixel, clipped to view_rect_x16 (the caller sets combine, colour, oow, alpha).
void glide_draw_hline_clipped(int32_t x0, int32_t x1, int32_t y);
void glide_draw_vline_clipped(int32_t y0, int32_t y1, int32_t x);
