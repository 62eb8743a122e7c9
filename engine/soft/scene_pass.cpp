// Scene pass: model instances and light sources of the active objects, their cell items and the
// terrain vertex lighting of the lights; the light-map layers, lamp cones, sprites and particle
// instances of glows, lamps and particles.
#include "detmath/convert.h"
#include "engine/soft/soft.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

using md::span::framed_sprite_record;
using md::span::framed_sprite_total;
using md::span::framed_sprites;
using md::span::lamp_cone_record;
using md::span::layer_keys;
using md::span::layer_records;
using md::span::light_map_layer;
using md::span::sprite_record;
using md::span::sprite_records;

model_instance model_instances[MODEL_INSTANCE_CAPACITY];
uint32_t model_instance_count;
model_instance* model_instance_current;
int32_t model_instance_current_index;

light_source light_sources[LIGHT_SOURCE_CAPACITY];
uint32_t light_source_count;

const uint8_t light_colour_map[32] = {0, 1, 3, 3, 4, 5, 6, 0, 4, 0};
const uint8_t light_block_map[32] = {0, 1, 2, 3, 4, 4, 6, 3, 4, 6};

scene_drop_counts scene_drops;

cell_head cell_heads[CELL_HEAD_COUNT];
cell_item cell_item_store[CELL_ITEM_CAPACITY];
uint32_t item_write_index;

view_vertex model_view_vertices[MODEL_VIEW_VERTEX_CAPACITY];

bool cell_item_add(uint32_t cell, uint16_t code)
{
    if (cell >= uint32_t(CELL_HEAD_COUNT) || item_write_index >= CELL_ITEM_CAPACITY)
        return false;
    const uint16_t pos = uint16_t(2 * item_write_index);
    cell_item_store[item_write_index].code = code;
    cell_head& h = cell_heads[cell];
    if (h.count == 0) {
        h.count = 1;
        h.first = pos;
    } else {
        ++h.count;
        cell_item_store[h.last / 2].next = pos;
    }
    h.last = pos;
    ++item_write_index;
    return true;
}

void scene_lists_clear()
{
    model_instance_count = 0;
    light_source_count = 0;
    layer_key_count = 0;
}

bool frame_camera_pose(pose& camera)
{
    const float* cam = camera_record_pose(camera_mode);
    if (!cam)
        return false;
    std::memcpy(&camera, cam, sizeof camera);
    return true;
}

bool scene_camera_get(scene_camera& c)
{
    if (!frame_camera_pose(c.camera))
        return false;
    camera_matrix_set(c.R, c.camera);
    return true;
}

void scene_view_position(const scene_camera& c, float x, float y, float z, float* V)
{
    const float dx = x - c.camera.x, dy = y - c.camera.y, dz = z - c.camera.z;
    V[0] = c.R[0] * dx + c.R[3] * dy + c.R[6] * dz;
    V[1] = c.R[1] * dx + c.R[4] * dy + c.R[7] * dz;
    V[2] = c.R[2] * dx + c.R[5] * dy + c.R[8] * dz;
}

void axes_in_view(float* m, float pitch, float yaw, float roll, const pose& camera)
{
    axes_from_angles(m, pose{0.0f, 0.0f, 0.0f, pitch, yaw, roll});
    points_rotate_inverse_pose(m, camera, 3);
}

bool mesh_point_in_view(const uint8_t* mesh, uint32_t offset, const float* m, const float* V, float* P)
{
    if (!mesh || offset % 4 != 0 ||
        uint64_t(offset) + MESH_VERTEX_BYTES > uint64_t(mesh_vertex_count(mesh)) * MESH_VERTEX_BYTES)
        return false;
    float p[3];
    std::memcpy(p, mesh + MESH_HEADER_BYTES + offset, sizeof p);
    P[0] = m[0] * p[0] + m[3] * p[1] + m[6] * p[2] + V[0];
    P[1] = m[1] * p[0] + m[4] * p[1] + m[7] * p[2] + V[1];
    P[2] = m[2] * p[0] + m[5] * p[1] + m[8] * p[2] + V[2];
    return true;
}

uint32_t mesh_light_vertex(const uint8_t* mesh)
{
    const uint8_t* p = mesh + 12;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

light_source* light_source_take()
{
    if (light_source_count >= uint32_t(LIGHT_SOURCE_CAPACITY)) {
        ++scene_drops.lights;
        return nullptr;
    }
    light_source* L = &light_sources[light_source_count++];
    std::memset(L, 0, sizeof *L);
    return L;
}

uint16_t model_instance_add(const float* V, const float* world, float pitch, float yaw, float roll, float radius,
                            const uint8_t* mesh, uint16_t flags, uint16_t class_code)
{
    if (model_instance_count >= uint32_t(MODEL_INSTANCE_CAPACITY)) {
        ++scene_drops.instances;
        return 0xFFFF;
    }
    const uint16_t n = uint16_t(model_instance_count++);
    model_instance& mi = model_instances[n];
    mi = {};
    mi.x = V[0], mi.y = V[1], mi.z = V[2];
    mi.wx = world[0], mi.wy = world[1], mi.wz = world[2];
    mi.pitch = pitch, mi.yaw = yaw, mi.roll = roll;
    mi.radius = radius;
    mi.mesh = mesh;
    mi.flags = flags;
    mi.class_code = class_code;
    return n;
}

namespace {

constexpr uint8_t CLASS_LIGHT = 172, CLASS_LAMP = 202, CLASS_FLARE = 204;
constexpr uint8_t PARTICLE_BUBBLE = 201, PARTICLE_POINT = 205, PARTICLE_FLASH = 207, PARTICLE_PLAIN = 208;
constexpr uint32_t LAYER_CAPACITY = md::span::LAYER_RECORD_CAPACITY;
constexpr uint32_t MAP_BYTES = 64 * 64;

// Window cells covered by a thing at world (x, z) with reach h.
struct cell_box {
    int32_t column, row, columns, rows;
};

bool cell_box_of(float x, float z, float h, cell_box& box)
{
    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return false;
    const int64_t count = 2 * (int64_t(trunc_i32(h / 320.0f)) + 1);
    int64_t column = int64_t(trunc_i32((x + 40960.0f - h) / 320.0f)) - window_first_column;
    int64_t row = int64_t(trunc_i32((z + 40960.0f - h) / 320.0f)) - window_first_row;
    if (column < 0)
        column = 0;
    if (row < 0)
        row = 0;
    const int64_t columns = count < W - column ? count : W - column;
    const int64_t rows = count < W - row ? count : W - row;
    if (columns <= 0 || rows <= 0)
        return false;
    box = {int32_t(column), int32_t(row), int32_t(columns), int32_t(rows)};
    return true;
}

void cell_items_register(float x, float z, float reach, uint16_t code)
{
    cell_box box;
    if (!cell_box_of(x, z, reach, box))
        return;
    const int32_t W = terrain_window_size;
    for (int32_t r = 0; r < box.rows; ++r)
        for (int32_t c = 0; c < box.columns; ++c)
            if (!cell_item_add(uint32_t((box.row + r) * W + box.column + c), code))
                return;
}

// Terrain vertex lighting of light `L` (already made) with reach h around world (x, z).
void terrain_vertex_lighting(const light_source& L, float x, float z, float h)
{
    cell_box box;
    if (!cell_box_of(x, z, h, box))
        return;
    const int32_t stride = terrain_window_size + 1;
    const float y_low = L.view_box_reach[2], y_high = L.view_box_reach[3];
    for (auto& grid : terrain_vertices) {
        for (int32_t r = box.row; r < box.row + box.rows; ++r) {
            for (int32_t c = box.column; c < box.column + box.columns; ++c) {
                view_vertex& v = grid[r * stride + c];
                if (!(v.y >= y_low && v.y <= y_high))
                    continue;
                const uint32_t key = uint32_t(trunc_i32(v.z * 65536.0f));
                int j = 0;
                while (j < 23 && key < distance_levels[j])
                    ++j;
                const float s = view_distance_estimate(v.x - L.x, v.y - L.y, v.z - L.z) * L.light_scale + float(24 - j);
                const float t = s + v.extra;
                if (t <= 24.0f)
                    v.extra = 24.0f - t;
            }
        }
    }
}

void box_around(float* box, float x, float y, float z, float h)
{
    box[0] = x - h, box[1] = x + h;
    box[2] = y - h, box[3] = y + h;
    box[4] = z - h, box[5] = z + h;
}

inline uint8_t colour_index_of(uint8_t light_colour)
{
    return light_colour < 32 ? light_colour_map[light_colour] : 0;
}

// A light of radius r and reach 4r at view point (x, y, z); nullptr when the list is full.
light_source* light_make(float x, float y, float z, float r, uint8_t colour, uint16_t owner)
{
    light_source* taken = light_source_take();
    if (!taken)
        return nullptr;
    light_source& L = *taken;
    const float reach = 4.0f * r;
    L.x = x, L.y = y, L.z = z;
    L.radius = r;
    L.light_scale = 24.0f / reach;
    L.light_colour_index = colour_index_of(colour);
    L.light_use = 1;
    L.light_owner = owner;
    box_around(L.view_box_r, x, y, z, r);
    box_around(L.view_box_reach, x, y, z, reach);
    return &L;
}

void free_light(const game_object& o, const float* V)
{
    if (const light_source* L = light_make(V[0], V[1], V[2], o.light_radius, o.light_colour, 0xFFFF))
        terrain_vertex_lighting(*L, o.x, o.z, 4.0f * o.light_radius);
}

// The object's orientation turned into view space (columns: right, up, forward).
void object_axes_in_view(float* m, const game_object& o, const pose& camera)
{
    axes_in_view(m, o.pitch, o.yaw, o.roll, camera);
}

// Light at the mesh's light vertex (the object's centre when the mesh names none).
void model_light(const game_object& o, const float* V, const pose& camera, uint16_t owner)
{
    if (light_source_count >= uint32_t(LIGHT_SOURCE_CAPACITY)) {
        ++scene_drops.lights;
        return;
    }
    float p[3] = {V[0], V[1], V[2]};
    if (const uint8_t* mesh = o.render_mesh) {
        float m[9];
        object_axes_in_view(m, o, camera);
        mesh_point_in_view(mesh, mesh_light_vertex(mesh), m, V, p);
    }
    if (const light_source* L = light_make(p[0], p[1], p[2], o.light_radius, o.light_colour, owner))
        terrain_vertex_lighting(*L, o.x, o.z, 4.0f * o.light_radius);
}

// Four lights along the beam of a lamp seen from its own vehicle's cockpit.
void cockpit_lamp_lights(const game_object& o, const float* V, const pose& camera)
{
    float m[9];
    object_axes_in_view(m, o, camera);
    for (float d : lamp_cockpit_distances) {
        light_source* taken = light_source_take();
        if (!taken)
            return;
        light_source& L = *taken;
        const float r = d * (o.light_radius / 640.0f);
        const float reach = 2.0f * r;
        L.x = V[0] + d * m[6];
        L.y = V[1] + d * m[7];
        L.z = V[2] + d * m[8];
        L.radius = r;
        L.light_scale = 24.0f / reach;
        L.light_colour_index = 0;
        L.light_use = 1;
        L.light_owner = 0xFFFF;
        box_around(L.world_box_reach, o.x, o.y, o.z, reach);
        box_around(L.view_box_reach, L.x, L.y, L.z, reach);
        terrain_vertex_lighting(L, o.x, o.z, reach);
    }
}

uint16_t instance_flags_of(const game_object& o, int32_t index)
{
    if (index == view_object)
        return 0;
    const uint8_t c = o.class_code;
    if (c == 63 || c == 64 || c == 66)
        return 0x248;
    if (c >= 25)
        return 0;
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES))
        return uint16_t(0x240 | (c & 1) << 2);
    // Player slot c - 1; classes beyond the 16 slots take the side colour.
    const int32_t slot = int32_t(c) - 1;
    const uint32_t colour = slot >= 0 && slot < PLAYER_SLOTS ? uint32_t(player_color[slot]) : 16u + (c & 1u);
    return uint16_t(INSTANCE_BRACKET | ((colour << 2) & 0xFC));
}

// The next model instance of the object; its index, or 0xFFFF when the list is full.
uint16_t instance_make(const game_object& o, int32_t index, const float* V)
{
    const float world[3] = {o.x, o.y, o.z};
    const uint16_t n = model_instance_add(V, world, o.pitch, o.yaw, o.roll, o.radius, o.render_mesh,
                                          instance_flags_of(o, index), o.class_code);
    if (n != 0xFFFF)
        cell_items_register(o.x, o.z, o.radius, n);
    return n;
}


// ---------------------------------------------------------------------------------------------
// Light-map layers, lamp cones, sprites and particle instances.

// The effect images of the frame's texture slots; a null image (missing, too short, or a single
// mask that fails its check) makes no record.
struct effect_images {
    const uint8_t* flare = nullptr;       // one 64x64 intensity map
    const uint8_t* flare_mask = nullptr;
    const uint8_t* bubble = nullptr;      // one 64x64 colour map
    const uint8_t* bubble_mask = nullptr;
    const uint8_t* expflare = nullptr;    // 64x64 intensity frames
    uint32_t expflare_frames = 0;
    const uint8_t* expflare_masks = nullptr;   // multi-frame mask file
    size_t expflare_mask_bytes = 0;
    const uint8_t* smoke = nullptr;
    uint32_t smoke_frames = 0;
    const uint8_t* smoke_masks = nullptr;
    size_t smoke_mask_bytes = 0;
    // Bit f: frame f's mask passed its check at load (frames past 64 are never drawn).
    uint64_t expflare_frame_ok = 0;
    uint64_t smoke_frame_ok = 0;
};

// The bytes of software slot `slot`, or nullptr when it is out of range or empty.
const uint8_t* slot_bytes(int32_t slot, size_t* bytes)
{
    if (slot < 0 || slot >= TEXTURE_SLOT_COUNT || !texture_slot_address[slot] || !texture_slot_bytes[slot])
        return nullptr;
    *bytes = texture_slot_bytes[slot];
    return reinterpret_cast<const uint8_t*>(texture_slot_address[slot]);
}

// A map image of at least `need` bytes and its single mask in the next slot.
void map_with_mask(int32_t slot, size_t need, const uint8_t*& image, const uint8_t*& mask)
{
    size_t bytes = 0, mask_bytes = 0;
    const uint8_t* p = slot_bytes(slot, &bytes);
    const uint8_t* m = slot < TEXTURE_SLOT_COUNT - 1 ? slot_bytes(slot + 1, &mask_bytes) : nullptr;
    if (p && bytes >= need && m && md::span::run_mask_valid(m, mask_bytes))
        image = p, mask = m;
}

constexpr uint32_t MASK_FRAMES_CHECKED = 64;

// Frames of MAP_BYTES and a multi-frame mask file, each frame's mask checked once here.
void frames_with_masks(int32_t slot, int32_t mask_slot, const uint8_t*& image, uint32_t& frames,
                       const uint8_t*& masks, size_t& mask_bytes, uint64_t& frame_ok)
{
    size_t bytes = 0;
    const uint8_t* p = slot_bytes(slot, &bytes);
    const uint8_t* m = slot_bytes(mask_slot, &mask_bytes);
    if (!p || !m || bytes < MAP_BYTES)
        return;
    image = p, frames = uint32_t(bytes / MAP_BYTES), masks = m;
    for (uint32_t f = 0; f < frames && f < MASK_FRAMES_CHECKED; ++f)
        if (md::span::run_mask_frame(m, mask_bytes, f, frames))
            frame_ok |= uint64_t(1) << f;
}

// Frame f's mask of a file whose frames were checked, or nullptr when it failed or is absent.
const uint8_t* checked_frame_mask(const uint8_t* masks, uint64_t frame_ok, uint32_t f)
{
    if (f >= MASK_FRAMES_CHECKED || !((frame_ok >> f) & 1))
        return nullptr;
    return masks + (uint32_t(masks[2 * f]) | uint32_t(masks[2 * f + 1]) << 8);
}

// The images and their checked masks, worked out again only after the slots or the effect slot
// numbers change: the masks are checked once per load, not per frame.
effect_images effect_images_get()
{
    static effect_images cached;
    static uint32_t cached_generation;
    static int32_t cached_slots[6];
    static bool have_cache = false;
    const int32_t slots[6] = {flare_slot, bubble_slot, expflare_slot, expflare_mask_slot, smoke_slot, smoke_mask_slot};
    if (have_cache && cached_generation == texture_slots_generation &&
        std::equal(slots, slots + 6, cached_slots))
        return cached;
    effect_images e;
    map_with_mask(flare_slot, MAP_BYTES, e.flare, e.flare_mask);
    map_with_mask(bubble_slot, 2 * MAP_BYTES, e.bubble, e.bubble_mask);
    frames_with_masks(expflare_slot, expflare_mask_slot, e.expflare, e.expflare_frames, e.expflare_masks,
                      e.expflare_mask_bytes, e.expflare_frame_ok);
    frames_with_masks(smoke_slot, smoke_mask_slot, e.smoke, e.smoke_frames, e.smoke_masks, e.smoke_mask_bytes,
                      e.smoke_frame_ok);
    cached = e;
    cached_generation = texture_slots_generation;
    std::copy(slots, slots + 6, cached_slots);
    have_cache = true;
    return e;
}

// An effect of world half sizes a (across) and b (down) at view point V, on the screen.
struct screen_rect {
    float sx, sy, hx, hy;
    float left, top, right, bottom;
};

screen_rect project_effect(const float* V, float a, float b)
{
    screen_rect r;
    r.sx = V[0] * proj_scale_x / V[2] + proj_centre_x;
    r.sy = V[1] * proj_scale_y / V[2] + proj_centre_y;
    r.hx = a * proj_scale_x / V[2];
    r.hy = std::fabs(b * proj_scale_y) / V[2];
    r.left = r.sx - r.hx;
    r.right = r.sx + r.hx;
    r.top = r.sy - r.hy;
    r.bottom = r.sy + r.hy;
    return r;
}

inline int32_t nearest(float v) { return trunc_i32(v + 0.5f); }
// int < float, compared exactly.
inline bool below(int32_t i, float f) { return double(i) < double(f); }
inline bool above(int32_t i, float f) { return double(i) > double(f); }

// Glows, flares and flashes: any overlap with the view.
bool overlaps_view(const screen_rect& r)
{
    const int32_t nl = nearest(r.left), nt = nearest(r.top), tr = trunc_i32(r.right), tb = trunc_i32(r.bottom);
    return below(nt, view_bottom) && above(tb, view_top) && above(tr, view_left) && below(nl, view_right) && nl < tr &&
           nt < tb;
}

// Near bubbles and bubble sprites: wholly inside the view.
bool inside_view(const screen_rect& r)
{
    const int32_t nl = nearest(r.left), nt = nearest(r.top), tr = trunc_i32(r.right), tb = trunc_i32(r.bottom);
    return above(nt, view_top) && below(tb, view_bottom) && below(tr, view_right) && above(nl, view_left) && nl < tr &&
           nt < tb;
}

uint16_t depth_of(float z) { return uint16_t(trunc_i32(8.0f * z)); }

// Depth level 1-8 of a depth (0 only with a first table entry the depth reaches).
int32_t depth_level(uint16_t depth)
{
    int32_t j = 0;
    while (j < 8 && uint32_t(depth) < depth_level_table[j])
        ++j;
    return j;
}

// A light-map layer and its key for the effect at V; false when the effect is rejected or the
// layer array is full (counted).
bool layer_make(const float* V, float a, float b, uint16_t kind, const uint8_t* pixels, const uint8_t* mask,
                bool contained, screen_rect* out = nullptr)
{
    const screen_rect r = project_effect(V, a, b);
    if (!(contained ? inside_view(r) : overlaps_view(r)))
        return false;
    // An accepted effect that finds the array full is counted as dropped.
    if (layer_key_count >= LAYER_CAPACITY) {
        ++scene_drops.layers;
        return false;
    }
    const uint32_t n = layer_key_count++;
    light_map_layer& m = layer_records[n].map;
    m.left = r.left, m.top = r.top, m.right = r.right, m.bottom = r.bottom;
    m.u_step = 4194304.0f / (r.right - r.left);
    m.u_step_int = trunc_i32(m.u_step);
    m.v_step = 268435456.0f / (r.bottom - r.top);
    m.kind = kind;
    m.depth = depth_of(V[2]);
    m.pixels = pixels;
    m.mask = mask;
    const int32_t j = depth_level(m.depth);
    const bool intensity = (kind & md::span::LAYER_KIND_INTENSITY) != 0;
    m.colour_level_offset = intensity ? 0 : j * 64;
    m.intensity_bias = intensity ? (j - 8) * 65536 : 0;
    layer_keys[n] = uint32_t(m.depth) << 16 | n;
    if (out)
        *out = r;
    return true;
}

// The glow kind byte as an intensity map's kind word (kinds past the table: block 0).
inline uint16_t intensity_kind(uint32_t glow_kind)
{
    return uint16_t(md::span::LAYER_KIND_INTENSITY | (glow_kind < 32 ? light_block_map[glow_kind] : 0));
}

inline uint8_t low_byte_of(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return uint8_t(bits);
}

// The window cell of world (x, z), or -1 outside the window.
int32_t window_cell(float x, float z)
{
    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return -1;
    const int64_t column = int64_t(trunc_i32((x + 40960.0f) / 320.0f)) - window_first_column;
    const int64_t row = int64_t(trunc_i32((z + 40960.0f) / 320.0f)) - window_first_row;
    if (column < 0 || column >= W || row < 0 || row >= W)
        return -1;
    return int32_t(row * W + column);
}

// The glow of a light object: block 4, the glow image, half sizes from its first two angles.
void light_glow(const game_object& o, const float* V, const effect_images& img)
{
    if (img.flare)
        layer_make(V, o.pitch, o.yaw, md::span::LAYER_KIND_INTENSITY | 4, img.flare, img.flare_mask, false);
}

// An explosion flare's layer (frame `serial` of the flare images) and its framed sprite in the 2 x 2
// cells from (x - a, z - b).
void flare_layer(const game_object& o, const float* V, const effect_images& img)
{
    if (!img.expflare || o.serial < 0)
        return;
    const uint32_t f = uint32_t(o.serial);
    // A frame past the image or without a (valid) mask makes nothing.
    const uint8_t* mask = f < img.expflare_frames ? checked_frame_mask(img.expflare_masks, img.expflare_frame_ok, f) : nullptr;
    if (!mask)
        return;
    const float a = o.pitch, b = o.yaw;
    screen_rect r;
    if (!layer_make(V, a, b, intensity_kind(low_byte_of(o.roll)), img.expflare + size_t(f) * MAP_BYTES, mask, false,
                    &r))
        return;
    // The framed sprite table is bounded: a flare beyond it keeps its layer only.
    if (framed_sprite_total >= uint32_t(md::span::FRAMED_SPRITE_CAPACITY)) {
        ++scene_drops.framed_sprites;
        return;
    }
    const uint32_t n = framed_sprite_total++;
    framed_sprite_record& s = framed_sprites[n];
    s.centre_x = r.sx, s.centre_y = r.sy;
    s.half_width = r.hx, s.half_height = r.hy;
    s.depth = uint16_t(layer_records[layer_key_count - 1].map.depth + 16);
    s.drawn = 0;
    s.frame = uint8_t(f);
    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    const int64_t column = int64_t(trunc_i32((o.x + 40960.0f - a) / 320.0f)) - window_first_column;
    const int64_t row = int64_t(trunc_i32((o.z + 40960.0f - b) / 320.0f)) - window_first_row;
    // Cells of the 2 x 2 block outside the window are left out.
    for (int64_t r2 = row; r2 < row + 2; ++r2)
        for (int64_t c2 = column; c2 < column + 2; ++c2)
            if (r2 >= 0 && r2 < W && c2 >= 0 && c2 < W)
                cell_item_add(uint32_t(r2 * W + c2), uint16_t(0xb000 | n));
}

// A lamp's cone record and key. The key's depth is the lamp's own 8 x view z, as for a light map.
void lamp_cone(const game_object& o, const float* V)
{
    const uint32_t n = layer_key_count++;
    lamp_cone_record& c = layer_records[n].cone;
    c.x = V[0], c.z = V[2], c.y = V[1];
    c.pitch = o.pitch, c.yaw = o.yaw, c.roll = o.roll;
    c.cone_size = uint16_t(trunc_i32(o.light_radius));
    layer_keys[n] = uint32_t(depth_of(V[2])) << 16 | (n + md::span::LAYER_KEY_CONE);
}

// One glow per set bit of the glow mask at the mesh's glow vertices, turned into view space.
void model_glows(const game_object& o, const float* V, const pose& camera, const effect_images& img)
{
    const uint8_t* mesh = o.render_mesh;
    if (!o.glow_mask || !mesh || !img.flare)
        return;
    const uint16_t kind = intensity_kind(o.class_words[0] & 0xFF);
    const float size = float(o.class_words[0] >> 8);
    float m[9];
    object_axes_in_view(m, o, camera);
    for (int k = 0; k < 16; ++k) {
        float P[3];
        if ((o.glow_mask >> k & 1) && mesh_point_in_view(mesh, mesh_glow_vertex(mesh, k), m, V, P))
            layer_make(P, size, size, kind, img.flare, img.flare_mask, false);
    }
}

// The next sprite record, or nullptr when the table is full (counted).
sprite_record* sprite_take()
{
    if (sprite_record_count >= uint32_t(md::span::SPRITE_RECORD_CAPACITY)) {
        ++scene_drops.sprites;
        return nullptr;
    }
    sprite_record* s = &sprite_records[sprite_record_count];
    std::memset(s, 0, sizeof *s);
    return s;
}

// Registers sprite code `code` in the particle's own cell (none outside the window).
void sprite_register(const particle& q, uint16_t code)
{
    const int32_t cell = window_cell(q.x, q.z);
    if (cell >= 0)
        cell_item_add(uint32_t(cell), code);
}

void bubble_sprite(const particle& q, const float* V)
{
    const screen_rect r = project_effect(V, q.size_a, q.size_b);
    if (!inside_view(r))
        return;
    sprite_record* s = sprite_take();
    if (!s)
        return;
    s->centre_x.f = r.sx, s->centre_y.f = r.sy;
    s->half_width = r.hx, s->half_height = r.hy;
    s->depth = depth_of(V[2]);
    const uint32_t n = sprite_record_count++;
    sprite_register(q, uint16_t(0x8000 | n));
}

// A spark or drifting particle: one pixel strictly inside the view. The colour field holds the
// particle colour entry's bits, the RGB565 pixel in its low half.
void point_sprite(const particle& q, const float* V)
{
    const int32_t x = trunc_i32(V[0] * proj_scale_x / V[2] + proj_centre_x);
    const int32_t y = trunc_i32(V[1] * proj_scale_y / V[2] + proj_centre_y);
    if (!(above(x, view_left) && below(x, view_right) && above(y, view_top) && below(y, view_bottom)))
        return;
    sprite_record* s = sprite_take();
    if (!s)
        return;
    uint32_t bits;
    std::memcpy(&bits, &q.colour, sizeof bits);
    const uint32_t pixel = bits & 0xFFFF;
    s->centre_x.i = x, s->centre_y.i = y;
    s->colour = pixel | pixel << 16;
    s->depth = depth_of(V[2]);
    s->frame = 0;
    const uint32_t n = sprite_record_count++;
    sprite_register(q, uint16_t(0x9000 | n));
}

// A flash: frame (63 - life) / 2 of the smoke images.
void flash_layer(const particle& q, const float* V, const effect_images& img)
{
    // A life above 63 would name a frame before the first: nothing is made.
    const int64_t steps = 63 - int64_t(q.life);
    if (!img.smoke || steps < 0)
        return;
    const uint32_t f = uint32_t(steps / 2);
    const uint8_t* mask = f < img.smoke_frames ? checked_frame_mask(img.smoke_masks, img.smoke_frame_ok, f) : nullptr;
    if (!mask)
        return;
    layer_make(V, q.size_a, q.size_b, intensity_kind(low_byte_of(q.colour)), img.smoke + size_t(f) * MAP_BYTES, mask, false);
}

void particle_instance(const particle& q, const float* V)
{
    const float world[3] = {q.x, q.y, q.z};
    const uint16_t n = model_instance_add(V, world, q.size_a, q.size_b, q.colour, q.light_radius, q.mesh,
                                          INSTANCE_PARTICLE, q.kind);
    if (n != 0xFFFF)
        cell_items_register(q.x, q.z, q.light_radius, n);
}

void particles_pass(const scene_camera& cam, const effect_images& img)
{
    for (const int32_t index : listed_slots(particle_list, particle_count, PARTICLE_CAPACITY)) {
        const particle& q = particles[index];
        float V[3];
        scene_view_position(cam, q.x, q.y, q.z, V);
        const float radius = q.light_radius;
        if (view_distance_estimate(V[0], V[1], V[2]) - radius > far_distance || V[2] + radius < 0.0f)
            continue;
        switch (q.kind) {
        case PARTICLE_BUBBLE:
            if (V[2] < 200.0f) {
                if (img.bubble)
                    layer_make(V, q.size_a, q.size_b, 0, img.bubble, img.bubble_mask, true);
            } else {
                bubble_sprite(q, V);
            }
            break;
        case PARTICLE_POINT:
            point_sprite(q, V);
            break;
        case PARTICLE_FLASH:
            flash_layer(q, V, img);
            break;
        case PARTICLE_PLAIN:
            break;
        default:
            particle_instance(q, V);
            break;
        }
    }
}

} // namespace

void sw_scene_pass()
{
    scene_lists_clear();
    framed_sprite_total = 0;
    // Sprite records and cell items continue after those the depth grid made.
    scene_camera cam;
    if (!scene_camera_get(cam))
        return;
    const pose& camera = cam.camera;
    const effect_images img = effect_images_get();

    for (const int32_t index : listed_slots(object_list, object_count, OBJECT_CAPACITY)) {
        const game_object& o = objects[index];
        float V[3];
        scene_view_position(cam, o.x, o.y, o.z, V);
        const bool in_view = scene_in_range(V, o.radius);
        const uint8_t c = o.class_code;
        if (in_view) {
            if (c == CLASS_LIGHT || c == CLASS_FLARE) {
                if (o.light_switch)
                    free_light(o, V);
                // The glow is made whether or not the light is on.
                if (c == CLASS_LIGHT)
                    light_glow(o, V, img);
                else
                    flare_layer(o, V, img);
                continue;
            }
            if (c == CLASS_LAMP) {
                if (o.light_switch) {
                    const bool cockpit = camera_mode == 1 && o.parent == view_object;
                    if (layer_key_count >= LAYER_CAPACITY) {
                        if (!cockpit)
                            ++scene_drops.layers;
                    } else if (cockpit) {
                        cockpit_lamp_lights(o, V, camera);
                    } else {
                        lamp_cone(o, V);
                    }
                }
                continue;
            }
            if (!((o.flags & OF_HIDDEN) || (camera_mode == 1 && index == view_object))) {
                const uint16_t owner = instance_make(o, index, V);
                if (o.light_switch)
                    model_light(o, V, camera, owner);
                // Glow points also when the instance list was full.
                model_glows(o, V, camera, img);
                continue;
            }
        }
        // Out of view, hidden, or the cockpit's own vehicle: its light only.
        if ((o.light_switch & 3) == 0)
            continue;
        if (V[2] - o.radius > far_distance || V[2] + o.light_radius < 0.0f)
            continue;
        if (c == CLASS_LIGHT || c == CLASS_FLARE || c == CLASS_LAMP)
            free_light(o, V);
        else
            model_light(o, V, camera, 0xFFFF);
    }
    particles_pass(cam, img);
}
