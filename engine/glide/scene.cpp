// The board's world frame and its scene pass: every live object and particle sorted once into
// model instances, lights, lamp cones and screen sprites; the few quads drawn at once (explosion
// images, far bubbles, drifting particles); then the drawers in frame order.
#include "engine/glide/glide_frame.h"

#include "detmath/convert.h"
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <cmath>
#include <cstring>

using md::glide::GLIDE_SPRITE_CAPACITY;
using md::glide::LAMP_CONE_CAPACITY;
using md::glide::glide_sprite_record;
using md::glide::lamp_cone_glide;

glide_sprite_record glide_sprites[GLIDE_SPRITE_CAPACITY];
uint32_t glide_sprite_keys[GLIDE_SPRITE_CAPACITY];
lamp_cone_glide lamp_cones_glide[LAMP_CONE_CAPACITY];
int32_t view_rect_x16[4];

namespace {

constexpr uint8_t CLASS_GLOW = 172, CLASS_LAMP = 202, CLASS_EXPLOSION = 204;
constexpr uint8_t PARTICLE_BUBBLE = 201, PARTICLE_DRIFT = 205, PARTICLE_SMOKE = 207, PARTICLE_LIGHT = 208;
constexpr uint8_t LIGHT_KIND_CORNERS = 1;
constexpr uint16_t NO_OWNER = 0xFFFF;
// Colour index of light particles and of their sprites (the particle carries none): 0, white.
constexpr uint8_t PARTICLE_LIGHT_COLOUR = 0;
constexpr float LAMP_CONE_LENGTH_GLIDE = 1280.0f;
// Distances of a lamp's four beam lights along its beam.
constexpr float LAMP_BEAM_LIGHT_DISTANCES[4] = {960.0f, 480.0f, 320.0f, 240.0f};

// The object's rotation rows turned into view space (m[6..8] the forward direction).
void rotation_in_view(float* m, const game_object& o, const pose& camera)
{
    axes_in_view(m, o.pitch, o.yaw, o.roll, camera);
}

inline uint32_t bits_of(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

void box_around(float* box, const float* P, float h)
{
    box[0] = P[0] - h, box[1] = P[0] + h;
    box[2] = P[1] - h, box[3] = P[1] + h;
    box[4] = P[2] - h, box[5] = P[2] + h;
}

// The next light record, cleared, at view point P; nullptr when the list is full. Light records
// map as: light_scale = falloff scale, light_use = kind, view_box_r = inner box,
// view_box_reach = outer box.
light_source* light_take(const float* P, float radius, float falloff, uint8_t colour, uint16_t owner)
{
    light_source* taken = light_source_take();
    if (!taken)
        return nullptr;
    light_source& L = *taken;
    L.x = P[0], L.y = P[1], L.z = P[2];
    L.radius = radius;
    L.light_scale = falloff;
    L.light_colour_index = colour;
    // Every light lights vertices and corners only.
    L.light_use = LIGHT_KIND_CORNERS;
    L.light_owner = owner;
    return &L;
}

void point_light(const game_object& o, const float* V)
{
    const float R = o.light_radius;
    if (light_source* L = light_take(V, R, 255.0f / (4.0f * R), o.light_colour, NO_OWNER)) {
        box_around(L->view_box_r, V, 4.0f * R);
        box_around(L->view_box_reach, V, 16.0f * R);
    }
}

// The light at the mesh's light vertex (the object's own position when the mesh has none).
void model_light(const game_object& o, const float* V, const float* m, uint16_t owner)
{
    float P[3] = {V[0], V[1], V[2]};
    if (o.render_mesh)
        mesh_point_in_view(o.render_mesh, mesh_light_vertex(o.render_mesh), m, V, P);
    const float R = o.light_radius;
    if (light_source* L = light_take(P, R, 255.0f / (4.0f * R), o.light_colour, owner)) {
        box_around(L->view_box_r, P, R);
        box_around(L->view_box_reach, P, 4.0f * R);
    }
}

// ---------------------------------------------------------------------------------------------
// Sprites.

struct screen_quad {
    float sx, sy, w, h;
};

screen_quad project(const float* V, float half_width, float half_height)
{
    return {V[0] * proj_scale_x / V[2] + proj_centre_x, V[1] * proj_scale_y / V[2] + proj_centre_y,
            half_width * proj_scale_x / V[2], std::fabs(half_height * proj_scale_y / V[2])};
}

bool overlaps_view(const screen_quad& q)
{
    return q.sy - q.h <= view_bottom && q.sx + q.w >= view_left && q.sy + q.h >= view_top && q.sx - q.w <= view_right;
}

bool inside_view(const screen_quad& q)
{
    return q.sx - q.w >= view_left && q.sx + q.w <= view_right && q.sy - q.h >= view_top && q.sy + q.h <= view_bottom;
}

// A centre at or behind the eye has no projection (its quad would be mirrored): no sprite.
inline bool projectable(const float* V) { return V[2] > 0.0f; }

// vz x 8 rounded. Past 4095 units the key holds at 32767: all sprites that far are additive,
// so their order does not change the picture.
int16_t depth_key_of(float vz)
{
    const float k = vz * 8.0f;
    if (!(k < 32767.0f))
        return 32767;
    if (!(k > -32768.0f))
        return -32768;
    return int16_t(rne_i32(k));
}

// The next sprite record with its key; nullptr (counted) when the list is full.
glide_sprite_record* sprite_add(float vz)
{
    if (layer_key_count >= uint32_t(GLIDE_SPRITE_CAPACITY)) {
        ++scene_drops.sprites;
        return nullptr;
    }
    const uint32_t n = layer_key_count++;
    glide_sprite_record& r = glide_sprites[n];
    r = {};
    r.inverse_depth = 1.0f / vz;
    r.depth_key = depth_key_of(vz);
    glide_sprite_keys[n] = uint32_t(uint16_t(r.depth_key)) << 16 | n;
    return &r;
}

// A glow-like sprite (centre and half sizes) of `type`, added when it overlaps the view.
bool glow_sprite(const float* V, float half_width, float half_height, uint8_t type, uint8_t colour, uint8_t frame)
{
    if (!projectable(V))
        return false;
    const screen_quad q = project(V, half_width, half_height);
    if (!overlaps_view(q))
        return false;
    if (glide_sprite_record* r = sprite_add(V[2])) {
        r->a = q.sx, r->b = q.sy, r->c = q.w, r->d = q.h;
        r->colour_index = colour;
        r->type = type;
        r->frame = frame;
    }
    return true;
}


void bind_slot(int32_t slot)
{
    glide_poly.texture_slot = slot;
    glide_poly.texture_address = uint32_t(texture_slot_address[slot]);
}

inline bool slot_ok(int64_t slot) { return slot >= 0 && slot < TEXTURE_SLOT_COUNT; }

// ---------------------------------------------------------------------------------------------
// Objects.

uint16_t instance_flags(const game_object& o, int32_t index)
{
    const uint8_t c = o.class_code;
    if (c < 25 && index != view_object) {
        if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES))
            return uint16_t(0x240 | (c & 1) << 2);
        // Player slot c - 1 (class 0 names none: colour 0). The colour is held to the six bits
        // of the bracket colour index.
        const int32_t slot = int32_t(c) - 1;
        const uint32_t colour = slot >= 0 && slot < PLAYER_SLOTS ? uint32_t(player_color[slot]) : 0u;
        return uint16_t(((colour << 2) & 0xFC) | 0x200);
    }
    if (c == 63 || c == 64 || c == 66)
        return 0x248;
    return 0;
}

// The explosion image over the view, clamped, ARGB1555.
void explosion_image(const game_object& o, const float* V, uint8_t frame)
{
    const int64_t slot = int64_t(explosion_slot) + 32 + frame;
    if (!slot_ok(slot))
        return;
    const screen_quad q = project(V, o.pitch, o.yaw);
    glide_sprite_quad_clamped(q.sx, q.sy, q.w, q.h, 1.0f / V[2], 255.0f);
    bind_slot(int32_t(slot));
    glide_draw_poly_1555();
}

void lamp(const game_object& o, const float* V, const scene_camera& f)
{
    if (!(camera_mode == 1 && o.parent == view_object)) {
        if (lamp_cone_glide_count < uint32_t(LAMP_CONE_CAPACITY)) {
            lamp_cone_glide& c = lamp_cones_glide[lamp_cone_glide_count++];
            c = {};
            c.x = o.x, c.y = o.y, c.z = o.z;
            c.size = o.light_radius;
            c.colour_index = o.light_colour;
            c.length = LAMP_CONE_LENGTH_GLIDE;
            c.pitch = o.pitch, c.yaw = o.yaw, c.roll = o.roll;
        } else {
            ++scene_drops.layers;
        }
    }
    float m[9];
    rotation_in_view(m, o, f.camera);
    for (float d : LAMP_BEAM_LIGHT_DISTANCES) {
        const float P[3] = {V[0] + d * m[6], V[1] + d * m[7], V[2] + d * m[8]};
        const float r = d * 2.0f * o.light_radius / LAMP_CONE_LENGTH_GLIDE;
        // The box lies around the beam light itself (its reach is 2r from there).
        if (light_source* L = light_take(P, r, 255.0f / (2.0f * r), 0, NO_OWNER))
            box_around(L->view_box_reach, P, 2.0f * r);
    }
}

void model_object(const game_object& o, int32_t index, const float* V, const scene_camera& f)
{
    const float world[3] = {o.x, o.y, o.z};
    const uint16_t n = model_instance_add(V, world, o.pitch, o.yaw, o.roll, o.radius, o.render_mesh,
                                          instance_flags(o, index), o.class_code);
    if (!o.light_switch && !o.glow_mask)
        return;
    float m[9];
    rotation_in_view(m, o, f.camera);
    // With the instance list full the light has no owner.
    if (o.light_switch)
        model_light(o, V, m, n);
    const uint8_t* mesh = o.render_mesh;
    if (!mesh)
        return;
    for (int i = 0; i < 16; ++i) {
        if (!(o.glow_mask >> i & 1))
            continue;
        float P[3];
        if (!mesh_point_in_view(mesh, mesh_glow_vertex(mesh, i), m, V, P))
            continue;
        const float size = float(o.class_words[i] >> 8);
        glow_sprite(P, size, size, 0, uint8_t(o.class_words[i]), 0);
    }
}

void objects_pass(const scene_camera& f)
{
    for (const int32_t index : listed_slots(object_list, object_count, OBJECT_CAPACITY)) {
        const game_object& o = objects[index];
        float V[3];
        scene_view_position(f, o.x, o.y, o.z, V);
        const bool in_range = scene_in_range(V, o.radius);
        const uint8_t c = o.class_code;
        if (in_range) {
            if (c == CLASS_GLOW) {
                if (o.light_switch)
                    point_light(o, V);
                glow_sprite(V, o.pitch, o.yaw, CLASS_GLOW, 4, 0);
                continue;
            }
            if (c == CLASS_EXPLOSION) {
                if (o.light_switch)
                    point_light(o, V);
                // Frames run 0-31; a larger serial byte shows the last one.
                const uint8_t low = uint8_t(o.serial);
                const uint8_t frame = low > 31 ? 31 : low;
                if (glow_sprite(V, o.pitch, o.yaw, CLASS_EXPLOSION, uint8_t(bits_of(o.roll)), frame))
                    explosion_image(o, V, frame);
                continue;
            }
            if (c == CLASS_LAMP) {
                if (o.light_switch)
                    lamp(o, V, f);
                continue;
            }
            if (!((o.flags & OF_HIDDEN) || (camera_mode == 1 && index == view_object))) {
                model_object(o, index, V, f);
                continue;
            }
        }
        // Out of range, not shown, or the followed object in the cockpit: its light only.
        if ((o.light_switch & 3) == 0 || !(V[2] - o.radius <= far_distance))
            continue;
        if (c == CLASS_GLOW || c == CLASS_EXPLOSION || c == CLASS_LAMP) {
            point_light(o, V);
        } else {
            float m[9];
            rotation_in_view(m, o, f.camera);
            model_light(o, V, m, NO_OWNER);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Particles.

// A quad wholly inside the view, corners rounded to 1/16 pixel; false when it is not inside.
bool inside_quad(const float* V, const screen_quad& q)
{
    if (!projectable(V) || !inside_view(q))
        return false;
    glide_sprite_quad(glide_round16(q.sx - q.w), glide_round16(q.sy - q.h), glide_round16(q.sx + q.w), glide_round16(q.sy + q.h), 1.0f / V[2],
                      255.0f);
    return true;
}

void bubble(const particle& p, const float* V)
{
    if (!projectable(V))
        return;
    const screen_quad q = project(V, p.size_a, p.size_b);
    if (!inside_view(q))
        return;
    if (V[2] < 200.0f) {
        if (glide_sprite_record* r = sprite_add(V[2])) {
            r->a = glide_round16(q.sx - q.w), r->b = glide_round16(q.sx + q.w);
            r->c = glide_round16(q.sy - q.h), r->d = glide_round16(q.sy + q.h);
            r->type = PARTICLE_BUBBLE;
        }
        return;
    }
    if (!slot_ok(bubble_slot) || !inside_quad(V, q))
        return;
    bind_slot(bubble_slot);
    glide_draw_poly_1555();
}

void drifting(const particle& p, const float* V)
{
    if (!projectable(V))
        return;
    const screen_quad q{V[0] * proj_scale_x / V[2] + proj_centre_x, V[1] * proj_scale_y / V[2] + proj_centre_y,
                        std::fabs(proj_scale_y / V[2]) * 0.25f + 0.5f, proj_scale_x / V[2] * 0.25f + 0.5f};
    if (!inside_quad(V, q))
        return;
    glide_api.grConstantColorValue(bits_of(p.colour));
    glide_draw_poly_flat();
}

void particles_pass(const scene_camera& f)
{
    for (const int32_t index : listed_slots(particle_list, particle_count, PARTICLE_CAPACITY)) {
        const particle& p = particles[index];
        float V[3];
        scene_view_position(f, p.x, p.y, p.z, V);
        const float radius = p.light_radius;
        if (!scene_in_range(V, radius))
            continue;
        switch (p.kind) {
        case PARTICLE_BUBBLE:
            bubble(p, V);
            break;
        case PARTICLE_DRIFT:
            drifting(p, V);
            break;
        case PARTICLE_SMOKE: {
            // Frames run 0-31: a life outside 0-63 shows the nearest end frame.
            const int64_t steps = 63 - int64_t(p.life);
            const uint8_t frame = uint8_t((steps < 0 ? 0 : steps > 63 ? 63 : steps) >> 1);
            glow_sprite(V, p.size_a, p.size_b, PARTICLE_SMOKE, uint8_t(bits_of(p.colour)), frame);
            break;
        }
        case PARTICLE_LIGHT:
            if (radius != 0.0f) {
                // The particle names no colour and no light radius: colour 0, radius = its radius.
                if (light_source* L = light_take(V, radius, (255.0f - p.size_a) / radius, PARTICLE_LIGHT_COLOUR, NO_OWNER))
                    box_around(L->view_box_reach, V, radius);
                glow_sprite(V, p.size_a, p.size_b, PARTICLE_LIGHT, PARTICLE_LIGHT_COLOUR, 0);
            }
            break;
        default: {
            const float world[3] = {p.x, p.y, p.z};
            model_instance_add(V, world, p.size_a, p.size_b, p.colour, radius, p.mesh, INSTANCE_PARTICLE, p.kind);
            break;
        }
        }
    }
}

} // namespace

void glide_scene_pass()
{
    scene_lists_clear();
    lamp_cone_glide_count = 0;
    clipped_polygon.count = 4;
    for (int k = 0; k < 4; ++k)
        glide_poly.vertices[k].a = 255.0f;
    scene_camera f;
    if (!scene_camera_get(f))
        return;
    objects_pass(f);
    particles_pass(f);
}

void glide_render_world()
{
    view_rect_x16[0] = int32_t(int64_t(trunc_i32(view_left)) * 16);
    view_rect_x16[1] = int32_t(int64_t(trunc_i32(view_right)) * 16);
    view_rect_x16[2] = int32_t(int64_t(trunc_i32(view_top)) * 16);
    view_rect_x16[3] = int32_t(int64_t(trunc_i32(view_bottom)) * 16);
    glide_scene_pass();
    glide_draw_terrain_cells();
    glide_draw_objects();
    if (depth_grid_enabled)
        glide_draw_map_grid();
    if (layer_key_count != 0)
        glide_draw_sprites(layer_key_count);
    if (!(game_flags & GAME_FLAG_FRONT_END))
        glide_draw_target_brackets();
    glide_draw_lamp_cones();
}
