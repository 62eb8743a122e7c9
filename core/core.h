// Engine core: level table and maps, texture slots, render meshes and the model table, 3-D math,
// shade and depth-cue tables, render set-up and view range, point lights on polygons.
#pragma once
#include "platform/glide/glide2.h"
#include "system/game_flags.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// The simulation's camera table, reached through a hook it installs.

// The six pose floats of camera record `camera` (0-10), or nullptr (no such record, or no
// camera table installed yet).
using camera_pose_source = float* (*)(int camera);
void camera_pose_source_set(camera_pose_source source);
float* camera_pose(int camera);

// ---------------------------------------------------------------------------------------------
// Level table and level maps.

constexpr int LEVEL_COUNT = 24;
constexpr uint32_t LEVEL_RECORD_BYTES = 4240;
constexpr uint32_t LEVEL_TABLE_BYTES = LEVEL_COUNT * LEVEL_RECORD_BYTES;
// A file-name field holding this text names no file (compared case-sensitively).
constexpr const char* LEVEL_NO_FILE = "nem definialt";

// One record of "game.lev"; text fields are zero-terminated within their field.
struct level_record {
    char name[32];
    char terrain_map_file[32];
    char map_picture_file[32];
    uint8_t unused_060[32];
    char cell_map_file[32];
    uint8_t unused_0a0[1040];
    uint8_t placement[3040]; // bases, start positions, objects and regions (read by the world start)
};
static_assert(sizeof(level_record) == LEVEL_RECORD_BYTES);
static_assert(offsetof(level_record, cell_map_file) == 0x80);
static_assert(offsetof(level_record, placement) == 0x4B0);

extern level_record level_table[LEVEL_COUNT];
// The record the level asset load uses (set by the front end and the simulation).
extern int32_t current_level;
// Glide background colours by camera height.
extern uint32_t depth_colour_table[128];

constexpr int MAP_SIDE = 256;
constexpr uint32_t TERRAIN_CELL_BYTES = 8;
constexpr uint32_t TERRAIN_MAP_BYTES = MAP_SIDE * MAP_SIDE * TERRAIN_CELL_BYTES;
constexpr uint32_t CELL_MAP_BYTES = MAP_SIDE * MAP_SIDE;
constexpr uint8_t TERRAIN_LAYER_ABSENT = 0x7f;
constexpr uint8_t TERRAIN_LAYER_ORDER_FLAG = 0x80; // byte 7
constexpr float WORLD_HALF_SIZE = 40960.0f;
constexpr float CELL_SIZE = 320.0f;

// Cell (column c, row r) at byte (r * 256 + c) * 8: heights of layers 1-3, textures of layers
// 1-3, an unused byte and the flags byte.
extern uint8_t terrain_map[TERRAIN_MAP_BYTES];
extern uint8_t cell_map[CELL_MAP_BYTES];
extern uint8_t build_site_map[CELL_MAP_BYTES];

// Column and row of a world point, limited to the map (0-255; NaN gives 0).
int terrain_column_of(float x);
int terrain_row_of(float z);
// The 8 bytes of a cell; column and row are limited to the map.
uint8_t* terrain_cell(int column, int row);

// 1: load the current level's engine assets (0 at the first failing step); 2: release the model
// heap, texture buffer and palette buffer (1). Other modes do nothing and return 1.
int render_assets_load(int mode);
// How many times render_assets_load(1) released the loaded assets: a world made before a change
// of it points into released models.
extern uint32_t render_assets_loads;
// Loads "game.lev" on the first call of the run and fills depth_colour_table.
void level_table_load();
// Loads the terrain map, cell map and "bacimap.dat" of record `level`; 1 when "bacimap.dat" was
// read. A level index outside the table reads no terrain or cell map.
int level_maps_load(int32_t level);
// Test hook: forget the loaded level table so the next level_table_load reads the file again.
void level_table_reset();

// The first asset the engine's loaders refused or missed since the last clear (render_assets_load(1)
// clears it at its start): its name in the pack and why, for the program's report of a failed
// load. Both "" when none. asset_refused keeps the first one it is given.
void asset_refused(const char* name, const char* why);
void asset_refused_clear();
const char* asset_refused_name();
const char* asset_refused_why();

// The first render set-up file (render_init and the shade tables) found missing or too short since
// render_init last started, and why; both "" when none. The program names it on stderr when the
// 3-D view cannot be set up.
void render_setup_refused(const char* name, const char* why);
const char* render_setup_refused_name();
const char* render_setup_refused_why();

// Checks a "game.lev" image: whole records, at most LEVEL_COUNT of them, every file-name field
// terminated. 0 when acceptable, else an error code.
int level_table_check(const uint8_t* data, size_t size);

// Error codes added by the asset loads for refused files.
constexpr int ERROR_LEVEL_TABLE = 10110;  // "game.lev" malformed
constexpr int ERROR_TERRAIN_MAP = 10111;  // terrain map of the wrong size
constexpr int ERROR_CELL_MAP = 10112;     // cell map or "bacimap.dat" of the wrong size
constexpr int ERROR_TEXTURE = 10113;      // a texture too short for its size or past the buffers
constexpr int ERROR_MODEL = 10114;        // a malformed mesh or one that overflows the model heap
constexpr int ERROR_SHADE_SETUP = 10100;  // render set-up files missing

// ---------------------------------------------------------------------------------------------
// Textures and texture slots.

constexpr int TEXTURE_SLOT_COUNT = 512;
constexpr int GROUND_TILE_COUNT = 91;
constexpr int SOFT_SLOT_FIRST = 256;
constexpr uint32_t TEXTURE_BUFFER_BYTES = 3145728;
constexpr uint32_t PALETTE_BYTES = 1024;
constexpr uint32_t PALETTE_BUFFER_BYTES = 256 * PALETTE_BYTES;
constexpr uint32_t GROUND_TILE_SOFT_BYTES = 8192;
constexpr uint32_t GROUND_TILE_GLIDE_BYTES = 4096;
// The software effect images: an intensity map (".4bt") frame is 64 x 64 cells of one byte, a
// light level added where the map applies; a colour image (".565") frame 64 x 64 RGB565 texels.
// The flare and flash files hold 32 frames, the glow one.
constexpr uint32_t INTENSITY_MAP_BYTES = 64 * 64;
constexpr uint32_t COLOUR_IMAGE_BYTES = 64 * 64 * 2;
constexpr uint32_t EFFECT_FRAME_COUNT = 32;

// Size codes (the Glide level of detail of the largest map).
constexpr uint8_t SIZE_256 = 0, SIZE_128 = 1, SIZE_64 = 2, SIZE_32 = 3, SIZE_1 = 8;
// Side in texels of a size code (0 for codes without a side).
uint32_t size_code_side(uint8_t code);

// Per slot: Glide slots the texture-memory address, software slots the texel address.
extern uintptr_t texture_slot_address[TEXTURE_SLOT_COUNT];
extern uint8_t texture_slot_size[TEXTURE_SLOT_COUNT];
// Bytes loaded into the slot (software: readable from its address; Glide: downloaded).
extern uint32_t texture_slot_bytes[TEXTURE_SLOT_COUNT];
// Raised whenever slot contents may change (every load; code that fills slots itself calls
// texture_slots_changed): what was checked at load is checked again after it.
extern uint32_t texture_slots_generation;
inline void texture_slots_changed() { ++texture_slots_generation; }
extern uint8_t class_first_slot_glide[256];
extern uint8_t class_first_slot_soft[256]; // software slot number minus 256
// The projectile class codes whose models draw with the laser's (class 171) texture slots: two
// runs, 153-158 and 160-165 (159 and 171-172 have textures of their own). A projectile code of a
// new weapon kind goes inside a run (sim/weapon_kinds.h checks that every kind's code does).
constexpr int PROJECTILE_TEXTURE_CLASS = 171;
constexpr int PROJECTILE_TEXTURE_RUN_A_FIRST = 153, PROJECTILE_TEXTURE_RUN_A_LAST = 158;
constexpr int PROJECTILE_TEXTURE_RUN_B_FIRST = 160, PROJECTILE_TEXTURE_RUN_B_LAST = 165;
constexpr bool projectile_uses_shared_textures(int code)
{
    return (code >= PROJECTILE_TEXTURE_RUN_A_FIRST && code <= PROJECTILE_TEXTURE_RUN_A_LAST) ||
           (code >= PROJECTILE_TEXTURE_RUN_B_FIRST && code <= PROJECTILE_TEXTURE_RUN_B_LAST);
}
extern uint8_t* texture_buffer;
extern uint32_t* palette_buffer; // Glide mode: 256 entries per Glide slot
extern GrTexInfo texture_info;
extern uint32_t particle_colours[64];
extern uint16_t map_picture[256 * 256];
extern uint16_t map_palette[256];

extern int32_t bubble_slot, light_spot_slot, explosion_slot, explosion_mask_slot, expflare_slot,
    expflare_mask_slot, smoke_slot, smoke_mask_slot, flare_slot, plain_colour_slot, map_picture_slot,
    model_texture_base, ground_tile_last;
// Next free texture-memory address and the number of Glide slots used, after a load.
extern uint32_t texture_address_next;
extern int32_t glide_slot_count;

struct model_texture_entry {
    char file[16];
    uint8_t class_code; // 0: a further texture of the previous class
    uint8_t size;
};
constexpr int MODEL_TEXTURE_COUNT = 36;
extern const model_texture_entry model_texture_table[MODEL_TEXTURE_COUNT + 1];

// The texel address of a software slot.
inline const uint16_t* texture_slot_texels(int slot)
{
    return reinterpret_cast<const uint16_t*>(texture_slot_address[slot & 511]);
}

int effect_textures_load();
int texture_slot_load(const char* name, int slot, int class_code, uint32_t place, bool software);
int model_texture_variant_load(int class_code, int variant, int kind);

// Texture-memory bytes of the board that the Glide loads may fill.
uint32_t glide_texture_memory_bytes();

// ---------------------------------------------------------------------------------------------
// Render meshes and the model table.

constexpr uint32_t MODEL_HEAP_BYTES = 262144;
constexpr int MODEL_TABLE_SIZE = 384;
constexpr int MODEL_COUNT = 181;
constexpr uint32_t MESH_HEADER_BYTES = 48;
constexpr uint32_t MESH_VERTEX_BYTES = 12;
constexpr uint32_t MESH_POLYGON_BYTES = 16;
constexpr uint32_t VIEW_VERTEX_BYTES = 24;

struct mesh_polygon {
    uint8_t texture;
    uint8_t light[3];    // corners A, B, C
    uint16_t vertex[3];  // vertex index x 24
    uint16_t uv[3];      // byte offsets of (u, v) float pairs from the mesh start
};
static_assert(sizeof(mesh_polygon) == MESH_POLYGON_BYTES);

extern uint8_t* model_heap;
extern uint8_t* model_table[MODEL_TABLE_SIZE];
extern uint32_t model_bytes[MODEL_TABLE_SIZE]; // file size of each loaded model
extern uint16_t class_model_index[256];
extern int32_t viewer_model_base;

int models_load();
// The pack file that models_load loads (or tried to load) into a model slot; "" when none.
const char* model_file_name(int model);
// Reads a model file into the heap at `offset`; its size, 0 when missing or refused.
uint32_t model_file_load(const char* name, uint32_t offset, int model, int class_code);
// Checks an ".obj" image: header, polygon list, light and glow vertices, vertex references and
// (u, v) offsets all inside the file. 0 when acceptable, else ERROR_MODEL.
int render_mesh_check(const uint8_t* data, size_t size);
// Checks an ".frm" image: a 16-byte header of four block offsets; the hull vertex block (word 3)
// and the hull plane block (word 2) inside the file, the plane block's meshes ending with a zero
// count inside it and every face corner a hull vertex; the launch point (word 0) and emitter
// segment (word 1) blocks absent (0) or inside the file. 0 when acceptable, else ERROR_MODEL.
int collision_mesh_check(const uint8_t* data, size_t size);
// Mesh accessors (the mesh must have passed render_mesh_check).
uint32_t mesh_vertex_count(const uint8_t* mesh);
uint32_t mesh_polygon_count(const uint8_t* mesh);
const float* mesh_vertices(const uint8_t* mesh);
const mesh_polygon* mesh_polygons(const uint8_t* mesh);

// ---------------------------------------------------------------------------------------------
// 3-D math.

struct pose {
    float x, y, z;
    float pitch, yaw, roll;
};

struct view_vertex {
    float x, y, z;
    union {
        float sx;
        uint32_t sx_word;
    };
    float sy;
    float extra; // not written by the transforms
};
static_assert(sizeof(view_vertex) == VIEW_VERTEX_BYTES);

constexpr uint32_t NEAR_MARKER = 0xFFFFFFFFu;
constexpr uint32_t FAR_MARKER = 0xFEFEFEFEu;

extern float near_plane;
extern float far_plane;
extern float proj_scale_x, proj_scale_y, proj_centre_x, proj_centre_y;
// The current view's clip rectangle in screen units (the main view and each console view set
// their own).
extern float view_left, view_top, view_right, view_bottom;

// One vertex of a clipped, projected polygon, as both renderers' clippers produce it.
struct clip_vertex {
    float sx, sy, depth;   // screen position, 1/z
    float u_over_z, v_over_z, attr0, attr1, attr2, attr3;
};
extern float object_matrix[12];

void camera_matrix_set(float* out, const pose& camera);
void view_transform_set(float* out, const pose& camera, const float* point);
// Angles are the seventh to ninth floats of the record (the model instance layout).
void matrix_from_record_angles(float* out, const float* record);
void axes_from_angles(float* out, const pose& p);
// Instance: view position in floats 0-2, angles in floats 6-8.
void object_matrix_set(const float* instance);
void points_rotate_by_pose(float* points, const pose& p, int32_t n);
void rotate_vectors_copy(const float* src, float* dst, const pose& p, int32_t n);
void points_rotate_inverse_pose(float* points, const pose& p, int32_t n);
void points_rotate_inverse_instance(float* points, const float* instance, int32_t n);
// Source records 20 bytes apart; near test only.
void transform_project_points(const void* src, view_vertex* dst, const float* m, int32_t n);
void transform_project(const float* src, view_vertex* dst, const float* m, int32_t n);

// ---------------------------------------------------------------------------------------------
// Shade, fog and depth-cue tables.

constexpr int LIGHT_LEVELS = 32;
// The water (fog) colour that light level 0 of the ordinary blocks shows, in 5-bit units; the
// data pack's water colour (armor.565 colour 0) is the same colour.
constexpr int FOG_RED5 = 1, FOG_GREEN5 = 2, FOG_BLUE5 = 4;
// Block, channel (0 blue, 1 green, 2 red), level, texel value.
using light_table = uint16_t[3][LIGHT_LEVELS][32];
static_assert(sizeof(light_table) == 6144);

extern light_table light_tables[10];
extern light_table colour_light_tables[24];
extern uint32_t light_level_colours[8][LIGHT_LEVELS];
extern uint32_t water_colour_table[4][16];
constexpr int BRACKET_COLOUR_CAPACITY = 64;
extern uint32_t bracket_colours[BRACKET_COLOUR_CAPACITY];
constexpr uint32_t TERRAIN_TILE_UV_BYTES = 4096;
extern float terrain_tile_uv[TERRAIN_TILE_UV_BYTES / 4];
extern uint32_t inset_background_colour;
constexpr int inset_light_block = 9;
extern uint16_t lamp_cone_face_index[31][6];

int shade_tables_build();

// ---------------------------------------------------------------------------------------------
// Render initialisation and view range.

constexpr int COVERAGE_FILE_COUNT = 14;
extern const char* const coverage_file_names[COVERAGE_FILE_COUNT];
extern uint8_t* cockpit_coverage[COVERAGE_FILE_COUNT];
extern uint32_t cockpit_coverage_bytes[COVERAGE_FILE_COUNT];

extern uint8_t render_init_count;
extern uint16_t armor_colours[16];
extern const uint8_t* light_spot_pixels;
extern float lamp_cockpit_distances[4];
extern float reciprocal_table[17];         // [n] = 1/n for n = 1-16
extern int32_t reciprocal_table_fixed[17]; // [n] = trunc(65536 * (1/n))
extern float world_origin_point[3];
extern float frame_setup_vector[3];

extern uint32_t view_range;
extern float far_distance;
extern int32_t terrain_window_size;
extern int32_t terrain_vertex_row_stride;
extern int32_t terrain_index_row_stride;
// Far depth of the two far corners (n, n), then the side offsets of the four corners
// (-q, -q, +q, +q) in the visible-cell order.
extern float view_footprint[6];
extern float far_scale, far_scale_inverse;
extern uint32_t depth_cue_table[9];
extern uint32_t depth_level_table[9];
extern float depth_cue_slopes[9][2];
extern uint32_t distance_levels[24];
extern uint32_t distance_levels_fixed[24];
constexpr int TERRAIN_WINDOW_MAX = 54;
// Six vertex offsets (index x 24) per window cell, row x W + column; W rows are built.
extern uint16_t terrain_tri_index_a[TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX][6];
extern uint16_t terrain_tri_index_b[TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX][6];
// Origin of the terrain window; -1 makes the next frame rebuild the window.
extern int32_t window_origin_key;

int render_init();
void view_range_set(uint32_t n);
// The view-range hot keys: the current view range plus delta.
void view_range_step(int delta);

// ---------------------------------------------------------------------------------------------
// Point lights on polygons.

// The set-up vertices of the current triangle (P0-P2) and of the quad's fourth corner (P3): view
// positions filled by the caller, light-spot coordinates s, t written here.
struct light_poly_vertex {
    float x, y, z;
    float s, t;
};
extern light_poly_vertex light_poly_vertices[4];

// The frame's light records (172 bytes each; view position at byte 0, radius at byte 12), set
// by the scene pass, and the index of the one being applied.
constexpr uint32_t LIGHT_SOURCE_BYTES = 172;
extern const uint8_t* light_source_list;
extern int32_t current_light;
extern uint8_t light_frame_ready;

void light_poly_normal();
void light_poly_normal_flip();
void light_poly_normal_pair();
int light_spot_on_poly();
int light_spot_on_poly_second();
