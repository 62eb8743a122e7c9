// Software world frame and polygon pipeline: the per-frame view entry, visible cells and the
// terrain window, near/far and viewport clipping, scan conversion, triangle set-ups and plane
// fitting, the scene pass, the cell walk and the model draw.
#pragma once
#include "core/core.h"
#include "span/effect_records.h"
#include "span/span_draw.h"
#include "span/layer_insert.h"
#include "span/span_layers.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Per-frame view state, set by view_render_frame (and by secondary views for their own windows).

extern uint32_t frame_clear_countdown;
extern uint8_t frame_clear;
extern uint32_t render_low_res;     // 1: one span pixel covers two screen pixels across
extern uint32_t render_light_mode;  // 1: every other screen row is rendered
extern uint8_t render_half_rows;    // 1: the span buffer holds 240 rows
extern uint32_t span_row_stride;    // bytes between rendered rows in span_buffer
extern float frame_row_pitch;       // bytes between rendered rows in the frame and depth buffer
extern float view_width, view_height;
extern float view_right_last;
// view_left, view_top, view_right, view_bottom and the projection (proj_centre_x/y,
// proj_scale_x/y) are the engine core's: both renderers read them.

// The drawing surface and display state of one frame, handed over by the caller.
struct view_target {
    uint8_t* pixels = nullptr;     // first pixel of the locked drawing surface; nullptr: none
    float width = 640.0f;          // screen size in pixels and row pitch in bytes
    float height = 480.0f;
    float pitch = 1280.0f;
    int32_t buffer_count = 1;      // frames a change of static content must be drawn into
    bool dirty = false;            // static content changed since the last frame
    bool glide = false;            // the 3-D board draws the world (the Glide world frame)
    uint32_t low_res = 0;          // 1: half resolution across and down
    uint32_t light_mode = 0;       // 1: every other screen row
    bool menu_visible = false;     // the menu layer covers the view
};
// The target of the frame being drawn (set by view_render_frame).
extern view_target view_frame;

// Frame-level calls of the view entry and world frame; null members use the game's own (the
// target's pixels and no unlock, the frame's brackets). The program installs the board's world
// frame, which sits above this renderer; tests replace the surface and the brackets.
struct view_hooks {
    void (*glide_world)() = nullptr;    // the board's world frame (installed by the program)
    void* (*lock)() = nullptr;          // first pixel of the drawing surface, nullptr: no frame
    void (*unlock)() = nullptr;
    void (*brackets)() = nullptr;       // target brackets (null: the frame's own)
};
extern view_hooks sw_hooks;

// Adds an unrecoverable-error code and asks the game to quit with exit_code.
void sw_error_quit(int code, int exit_code = 0);

// The per-frame entry of the 3-D view into `target` (the caller locks and unlocks the surface),
// with the current camera_mode.
void view_render_frame(const view_target& target);

// ---------------------------------------------------------------------------------------------
// Software world frame.

// Integer frame geometry of the current software frame.
struct sw_frame_geometry {
    uint32_t background_colour = 0;   // gaps at scan-out
    uint32_t tint_1 = 0, tint_2 = 0;
    uint32_t layer_base_colour = 0;
    uint8_t* frame_base = nullptr;    // locked surface
    int32_t view_left = 0, view_right = 0, view_top = 0, view_bottom = 0, view_width = 0;
    uint32_t span_row_offset = 0;     // bytes
    int32_t frame_pitch = 0;
    int32_t frame_view_offset = 0;
    int32_t row_dwords = 0;
    int32_t depth_pitch = 0, half_pitch = 0, half_pitch_less_4 = 0;
    int32_t frame_row_skip = 0, half_row_skip = 0;
    md::span::PixelMode mode = md::span::PixelMode::Mode1x1;
};
extern sw_frame_geometry sw_frame;

// One u16 per span pixel, rows frame_row_pitch bytes apart (room for a 2048-byte pitch).
constexpr size_t DEPTH_BUFFER_BYTES = 2048 * 480;
extern uint16_t depth_buffer[DEPTH_BUFFER_BYTES / 2];

extern uint8_t depth_grid_enabled;
// Set by the menu layer in each frame it draws its chain strip; the menu coverage rows apply
// while it equals menu_visible.
extern uint8_t menu_chain_shown;
void sw_render_world();

// The view as the beam rules of the scan-out and the sprites read it (this frame's far plane).
md::span::beam_view beam_view_of_frame();

// The tables of the layered span routines for the current frame: light tables, layer and beam
// records, the view's vertical centre and the beam fade range of the current far plane.
md::span::SpanLayerTables span_layer_tables();

// Texels of the current texture slot, read by the span routines.
extern const uint16_t* current_texture;

// Draws the triangle described by span_edge_table [edge_first_row, edge_end_row) and
// span_gradients through the span buffer, as solid terrain or as a depth-written model triangle
// of the current instance.
void sw_insert_terrain_triangle();
void sw_insert_model_triangle(bool tex128);

// ---------------------------------------------------------------------------------------------
// Near/far and viewport clipping.

// clip_vertex (engine core) is the record of both renderers' clipped polygons.
constexpr int CLIP_BUFFER_RECORDS = 10;
extern clip_vertex clip_polygon[CLIP_BUFFER_RECORDS];
extern uint32_t clip_polygon_count;
extern clip_vertex screen_polygon[CLIP_BUFFER_RECORDS];
extern uint32_t screen_polygon_count;
extern uint32_t poly_clipped_away;

// `tri` holds three byte offsets (index x 24) into `vertices`.
void clip_near_far(const view_vertex* vertices, const uint16_t* tri);
void clip_viewport();

// ---------------------------------------------------------------------------------------------
// Scan conversion.

constexpr int EDGE_TABLE_ROWS = 490;
extern md::span::SpanEdge span_edge_table[EDGE_TABLE_ROWS];
extern uint32_t edge_first_row, edge_end_row;

void poly_row_range();
void poly_edge_table();
void poly_edge_table_ranged();
void quad_column_edges();

// ---------------------------------------------------------------------------------------------
// Triangle set-up vertices and plane fitting.

struct setup_vertex {
    float x, y, z;     // x = proj_scale_x * X - Z / 2, y = proj_scale_y * Y - Z / 2, z = Z
    float u, v;
    float X, Y;
    float s, t;
    float attr1;       // light, in levels
    float attr2, attr3, attr4;
};
extern setup_vertex setup_vertices[3];

struct span_planes {
    md::span::SpanGradients g;                 // row values of the first row and the steps
    float row_iz, row_uz, row_vz, row_lz;      // per-row steps
    float centre_iz, centre_uz, centre_vz;     // unscaled values at the projection centre
};
extern span_planes span_gradients;

// Fits the planes of the three set-up vertices for the row edge_first_row, with vertex 0 as the
// pivot, or vertex 1 or 2 when vertex 0 lies on the eye plane or its pair degenerates. False
// (nothing written) when no pivot gives a finite plane (a plane through the eye, or values that
// are not numbers); such a triangle is skipped by the set-ups.
bool tri_gradients();

// ---------------------------------------------------------------------------------------------
// Visible cells and the terrain window.

extern uint32_t visible_cells[TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX];
extern uint32_t visible_cell_count;
void visible_cells_build(int camera);

extern int32_t window_first_column, window_first_row;
constexpr int TERRAIN_GRID_MAX = (TERRAIN_WINDOW_MAX + 1) * (TERRAIN_WINDOW_MAX + 1);
extern float terrain_points[3][TERRAIN_GRID_MAX][3];
extern view_vertex terrain_vertices[3][TERRAIN_GRID_MAX];
void terrain_window_update(int camera);
// The same for a secondary view that reads only some grid points: those whose `marked` byte
// (one a grid point, (size + 1)^2 of them) is set; the other entries keep what they held.
void terrain_window_update_marked(int camera, const uint8_t* marked);

// ---------------------------------------------------------------------------------------------
// Scene pass records.

// Floats 0-2 view position, 3-5 world position, 6-8 angles (the layout object_matrix_set reads).
struct model_instance {
    float x, y, z;
    float wx, wy, wz;
    float pitch, yaw, roll;
    float radius;
    const uint8_t* mesh;
    uint16_t flags;
    uint16_t class_code;
};
constexpr uint16_t INSTANCE_PARTICLE = 0x001;
constexpr uint16_t INSTANCE_WALKED = 0x002;
constexpr uint16_t INSTANCE_BRACKET = 0x200;
constexpr int MODEL_INSTANCE_CAPACITY = 256;
extern model_instance model_instances[MODEL_INSTANCE_CAPACITY];
extern uint32_t model_instance_count;
extern model_instance* model_instance_current;
extern int32_t model_instance_current_index;

struct light_source {
    float x, y, z;
    float radius;
    float light_scale;          // 24 / reach
    uint8_t light_colour_index;
    uint8_t light_use;
    uint16_t light_owner;       // 0xFFFF: none
    float world_box_r[6];
    float world_box_reach[6];
    float view_box_r[6];
    float view_box_reach[6];    // the model set-ups' wide box
};
constexpr int LIGHT_SOURCE_CAPACITY = 256;
extern light_source light_sources[LIGHT_SOURCE_CAPACITY];
extern uint32_t light_source_count;

extern const uint8_t light_colour_map[32];

// Distance without a square root: max + (mid + min) / 4 of the absolute components.
inline float view_distance_estimate(float x, float y, float z)
{
    float a = std::fabs(x), b = std::fabs(y), c = std::fabs(z);
    if (a < b)
        std::swap(a, b);
    if (b < c)
        std::swap(b, c);
    if (a < b)
        std::swap(a, b);
    return a + (b + c) / 4.0f;
}

// Cell items: per window cell {count, first, last}, then {code, next} pairs; positions are
// 2 x the item number.
constexpr int CELL_HEAD_COUNT = 2916;
constexpr uint32_t CELL_ITEM_CAPACITY = 32768;
struct cell_head {
    uint16_t count, first, last;
};
struct cell_item {
    uint16_t code, next;
};
extern cell_head cell_heads[CELL_HEAD_COUNT];
extern cell_item cell_item_store[CELL_ITEM_CAPACITY];
extern uint32_t item_write_index;
// Appends `code` to cell `cell`; false (nothing written) when the store is full.
bool cell_item_add(uint32_t cell, uint16_t code);

// Counts the view entry empties each frame. The layer keys and sprite records are the span
// routines' shared records; these names are their counters.
inline uint32_t& layer_key_count = md::span::layer_key_total;
inline uint32_t& sprite_record_count = md::span::sprite_record_total;
extern uint32_t lamp_cone_glide_count;

// Glow kind byte -> light block of an intensity map.
extern const uint8_t light_block_map[32];

// Records the scene pass could not make because their table was full (never reset; callers read
// differences).
struct scene_drop_counts {
    uint32_t layers = 0;          // light-map layers and lamp cones
    uint32_t sprites = 0;         // bubble and point sprites
    uint32_t framed_sprites = 0;
    uint32_t instances = 0;       // model and particle instances
    uint32_t lights = 0;
};
extern scene_drop_counts scene_drops;

void sw_scene_pass();

// ---------------------------------------------------------------------------------------------
// Scene pass steps both renderers (and the secondary views) share.

// The entries of a frame list (object_list, particle_list) that name a slot of their table:
// the count is held to [0, capacity] and entries outside [0, capacity) are passed over.
class listed_slots {
public:
    listed_slots(const int32_t* list, int32_t count, int32_t capacity)
        : first_(list), last_(list + (count < 0 ? 0 : count > capacity ? capacity : count)), capacity_(capacity)
    {
    }
    class iterator {
    public:
        iterator(const int32_t* p, const int32_t* last, int32_t capacity) : p_(p), last_(last), capacity_(capacity)
        {
            skip();
        }
        int32_t operator*() const { return *p_; }
        iterator& operator++()
        {
            ++p_;
            skip();
            return *this;
        }
        bool operator!=(const iterator& other) const { return p_ != other.p_; }

    private:
        void skip()
        {
            while (p_ != last_ && (*p_ < 0 || *p_ >= capacity_))
                ++p_;
        }
        const int32_t* p_;
        const int32_t* last_;
        int32_t capacity_;
    };
    iterator begin() const { return {first_, last_, capacity_}; }
    iterator end() const { return {last_, last_, capacity_}; }

private:
    const int32_t* first_;
    const int32_t* last_;
    int32_t capacity_;
};

// Empties the model instances, lights and layer keys for a new scene pass.
void scene_lists_clear();

// The camera of camera_mode's record; false (camera untouched) when there is none.
bool frame_camera_pose(pose& camera);

// The frame's camera and its world-to-view rotation (view = R applied to the offset).
struct scene_camera {
    pose camera;
    float R[9];
};
// From camera_mode's record; false (c untouched) when there is none.
bool scene_camera_get(scene_camera& c);
void scene_view_position(const scene_camera& c, float x, float y, float z, float* V);

// A thing of reach `radius` at view point V is within the far distance and not wholly behind
// the eye (a position that is not a number is not).
inline bool scene_in_range(const float* V, float radius)
{
    return view_distance_estimate(V[0], V[1], V[2]) - radius <= far_distance && V[2] + radius >= 0.0f;
}

// Rotation axes of the angles turned into view space (m[0..2] right, m[3..5] up, m[6..8]
// forward).
void axes_in_view(float* m, float pitch, float yaw, float roll, const pose& camera);
// V + m x the mesh vertex at byte offset `offset` of its vertex array; false (P untouched) when
// the mesh has no such vertex.
bool mesh_point_in_view(const uint8_t* mesh, uint32_t offset, const float* m, const float* V, float* P);
// Byte offsets of the mesh's light vertex and of its glow vertex k (0..15) in its vertex array.
uint32_t mesh_light_vertex(const uint8_t* mesh);
inline uint32_t mesh_glow_vertex(const uint8_t* mesh, int k)
{
    return uint32_t(mesh[16 + 2 * k]) | uint32_t(mesh[17 + 2 * k]) << 8;
}

// The next light record, cleared; nullptr (counted) when the list is full.
light_source* light_source_take();
// The next model instance with these fields; its index, or 0xFFFF (counted) when the list is
// full.
uint16_t model_instance_add(const float* V, const float* world, float pitch, float yaw, float roll, float radius,
                            const uint8_t* mesh, uint16_t flags, uint16_t class_code);

// Sorts the layer keys nearest first and enters the light maps and the lamp cones' beam faces
// into the span buffer as layered spans, in key order.
void layer_spans_insert();
// The rows' walk hints while layer_spans_insert runs (null otherwise): its rows inserts start
// their walks there.
extern md::span::LayerRowHints* layer_walk_hints;
// The key layer_spans_insert is at; light_map_rows_insert enters that key's light map.
extern uint32_t layer_key_current;
void light_map_rows_insert();

// ---------------------------------------------------------------------------------------------
// Cell walk, terrain layers and the model draw.

extern uint32_t current_cell_entry;
extern view_vertex model_view_vertices[];
constexpr int MODEL_VIEW_VERTEX_CAPACITY = 4096;

void sw_draw_visible_cells();
void sw_draw_terrain_layer1();
void sw_draw_terrain_layer2();
void sw_draw_terrain_layer3();
void sw_terrain_tri_setup_1a();
void sw_terrain_tri_setup_1b();
void sw_terrain_tri_setup_2a();
void sw_terrain_tri_setup_2b();
void sw_terrain_tri_setup_3a();
void sw_terrain_tri_setup_3b();

void sw_draw_model_instance(uint32_t index);
// The instance's rotation and position turned into the view of `camera`, then the first
// `vertex_count` vertices of its mesh transformed and projected into `out`.
void instance_vertices_project(const model_instance& mi, const pose& camera, view_vertex* out, uint32_t vertex_count);
// Polygon n of the mesh's polygon list (the mesh must have passed render_mesh_check).
inline mesh_polygon mesh_polygon_at(const uint8_t* mesh, uint32_t n)
{
    uint32_t offset;
    std::memcpy(&offset, mesh + 8, sizeof offset);
    mesh_polygon p;
    std::memcpy(&p, mesh + offset + size_t(n) * MESH_POLYGON_BYTES, sizeof p);
    return p;
}

// The depth grid's planes: the followed vehicle's shallow and deep limits as world heights;
// false when there is no followed object or its class has no row.
bool depth_grid_limits(float& shallow, float& deep);
// The terrain's world-to-view transform of `camera`: rotation in m[0..8], translation in
// m[9..11].
void terrain_view_matrix(float* m, const pose& camera);
void sw_model_tri_setup_tex64(const uint8_t* mesh);
void sw_model_tri_setup_tex128(const uint8_t* mesh);
