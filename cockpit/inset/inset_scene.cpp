// The console camera view: its entry, the scene pass that fills the model-instance list (the
// software pass also registers each instance in the window cells it may cover), the cell walk
// (software: models nearest first, then the cell's terrain layers; Glide: terrain only) and the
// terrain layer drawers of both paths.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/inset/inset.h"
#include "cockpit/inset/inset_paths.h"
#include "cockpit/inset/inset_span.h"

#include "detmath/convert.h"
#include "engine/glide/glide.h"
#include "span/span_buffer.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"

#include <cmath>
#include <cstring>

// The rasteriser's per-view state (inset_walk.cpp).

// The camera record the inset passes and model drawers use.
int32_t inset_camera = 9;

// Passes of the view, exposed for tests (the scene pass and cell walk: inset.h).
void inset_terrain_layer1_sw();
void inset_terrain_layer2_sw();
void inset_terrain_layer3_sw();
void inset_scene_pass_glide();
void inset_cells_glide();
void inset_terrain_layer1_glide();
void inset_terrain_layer2_glide();
void inset_terrain_layer3_glide();
// The current cell of the walk and the layer drawers: its window cell index (inset.h) and
// terrain_map entry.
uint32_t inset_cell_index;
const uint8_t* inset_cell_map;
void (*inset_model_drawer)(int32_t instance) = inset_models_sw;

namespace {

constexpr int WINDOW = 128;
constexpr int RENDERED = 64;
constexpr uint32_t INSET_ROW_STRIDE = 400;
constexpr uint8_t CLASS_LIGHT = 172, CLASS_LAMP = 202, CLASS_GLOW = 204;
constexpr uint8_t OBJECT_NOT_SHOWN = 0x20;
constexpr uint8_t CAMERA_ABOVE_LAYER_3 = 4;
constexpr float TWO_PI = 6.2831855f;
constexpr GrColor_t GAME_FOG_COLOUR = 0x08102000u;

int32_t clamp_map(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Map entry number (row x 256 + column) of window cell c; cells beyond the map take the edge cell.
uint32_t map_entry_of(uint32_t c, int32_t W)
{
    const int32_t column = window_first_column + int32_t(c % uint32_t(W));
    const int32_t row = 255 - (window_first_row + int32_t(c / uint32_t(W)));
    return uint32_t(clamp_map(row)) * 256u + uint32_t(clamp_map(column));
}

bool window_size_ok() { return terrain_window_size > 0 && terrain_window_size <= TERRAIN_WINDOW_MAX; }

uint32_t visible_count()
{
    const uint32_t cap = uint32_t(TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX);
    return visible_cell_count < cap ? visible_cell_count : cap;
}


// Vertex light of each visible cell's corner vertex from its shading level (cell_map bits 6-7).
void shade_terrain()
{
    const int32_t W = terrain_window_size;
    const uint32_t cells = uint32_t(W * W);
    const uint32_t points = uint32_t((W + 1) * (W + 1));
    const uint32_t n = visible_count();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = visible_cells[i];
        if (c >= cells)
            continue;
        const float light = -float(cell_map[map_entry_of(c, W)] >> 6);
        const uint32_t p_a = terrain_tri_index_a[c][0] / VIEW_VERTEX_BYTES;
        const uint32_t p_b = terrain_tri_index_b[c][0] / VIEW_VERTEX_BYTES;
        if (p_a < points) {
            terrain_vertices[0][p_a].extra = light;
            terrain_vertices[2][p_a].extra = light;
        }
        if (p_b < points)
            terrain_vertices[1][p_b].extra = light;
    }
}

// The terrain window for the software walk. Deviation: the window's grid points are transformed
// only where a visible cell's triangles read them (the whole grid is the main view's; the other
// entries keep what they held and this view never reads them).
void terrain_update_visible(int camera)
{
    static uint8_t marked[TERRAIN_GRID_MAX];
    if (!window_size_ok()) {
        terrain_window_update(camera);
        return;
    }
    const int32_t W = terrain_window_size;
    const uint32_t cells = uint32_t(W * W);
    const uint32_t points = uint32_t((W + 1) * (W + 1));
    std::memset(marked, 0, points);
    const uint32_t n = visible_count();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = visible_cells[i];
        if (c >= cells)
            continue;
        for (const uint16_t* entry : {terrain_tri_index_a[c], terrain_tri_index_b[c]})
            for (int k = 0; k < 6; ++k) {
                const uint32_t p = entry[k] / VIEW_VERTEX_BYTES;
                if (p < points)
                    marked[p] = 1;
            }
    }
    terrain_window_update_marked(camera, marked);
}

// Registers instance `code` in the window cells of the square around world (x, z) with radius r.
// Registration stops when the item area is full (cell_item_add refuses).
void register_cells(float x, float z, float r, uint16_t code)
{
    const int64_t W = terrain_window_size;
    int64_t column = int64_t(trunc_i32((x + 40960.0f - r) * 0.003125f)) - window_first_column;
    int64_t row = int64_t(trunc_i32((z + 40960.0f - r) * 0.003125f)) - window_first_row;
    if (column < 0)
        column = 0;
    if (row < 0)
        row = 0;
    const int64_t n = 2 * (int64_t(trunc_i32(r * 0.003125f)) + 1);
    const int64_t columns = column + n >= W ? W - column : n;
    const int64_t rows = row + n >= W ? W - row : n;
    for (int64_t j = 0; j < rows; ++j)
        for (int64_t i = 0; i < columns; ++i)
            if (!cell_item_add(uint32_t((row + j) * W + column + i), code))
                return;
}

// The world-to-view rotation of a camera (rows).
void inset_rotation(const float* cam, float R[3][3])
{
    const float p = cam[3], y = cam[4], r = cam[5];
    const float sp = std::sin(p), cp = std::cos(p), sy = std::sin(y), cy = std::cos(y), sr = std::sin(r),
                cr = std::cos(r);
    R[0][0] = cr * cy + sr * sp * sy;
    R[0][1] = -sr * cp;
    R[0][2] = sr * sp * cy - cr * sy;
    R[1][0] = sr * cy - cr * sp * sy;
    R[1][1] = cr * cp;
    R[1][2] = -cr * sp * cy - sr * sy;
    R[2][0] = sy * cp;
    R[2][1] = sp;
    R[2][2] = cy * cp;
}

// True when the clip would leave nothing of triangle `tri` (three byte offsets into `grid`; any
// 16-bit offset lies inside a layer's grid, as for the clip): all three vertices beyond the near
// plane or all beyond the far one, or all three between them and on the outer side of one edge
// of the view. Such a triangle is passed over before the clip (most of the cells listed for the
// camera lie outside its narrow view); the pixels are the same.
bool outside_view(const view_vertex* grid, const uint16_t* tri)
{
    const view_vertex& a = grid[tri[0] / VIEW_VERTEX_BYTES];
    const view_vertex& b = grid[tri[1] / VIEW_VERTEX_BYTES];
    const view_vertex& c = grid[tri[2] / VIEW_VERTEX_BYTES];
    if (a.sx_word == b.sx_word && b.sx_word == c.sx_word && (a.sx_word == NEAR_MARKER || a.sx_word == FAR_MARKER))
        return true;
    for (const view_vertex* v : {&a, &b, &c})
        if (v->sx_word == NEAR_MARKER || v->sx_word == FAR_MARKER)
            return false;
    // Comparisons with a value that is not a number are false: such triangles go to the clip.
    return (a.sx <= view_left && b.sx <= view_left && c.sx <= view_left) ||
           (a.sx >= view_right && b.sx >= view_right && c.sx >= view_right) ||
           (a.sy <= view_top && b.sy <= view_top && c.sy <= view_top) ||
           (a.sy >= view_bottom && b.sy >= view_bottom && c.sy >= view_bottom);
}

// One terrain layer of the current cell, software or Glide: the two triangles of the cell's quad
// from the layer's grid, with the tile's pairs 0, 1, 2 and 5.
template <int Layer, bool Glide>
void terrain_layer()
{
    if (!inset_cell_map || !window_size_ok())
        return;
    const uint8_t t = inset_cell_map[2 + Layer];
    if (t == TERRAIN_LAYER_ABSENT)
        return;
    // A texture byte beyond the ground tiles or naming an empty slot (outside data) is skipped.
    if constexpr (Glide) {
        if (t >= GROUND_TILE_COUNT || texture_slot_bytes[t] < GROUND_TILE_GLIDE_BYTES)
            return;
    } else {
        if (t >= GROUND_TILE_COUNT || texture_slot_bytes[t] < GROUND_TILE_SOFT_BYTES || !texture_slot_texels(t))
            return;
    }
    const int32_t W = terrain_window_size;
    if (inset_cell_index >= uint32_t(W * W))
        return;
    if constexpr (Glide) {
        glide_poly.texture_slot = t;
        glide_poly.texture_address = uint32_t(texture_slot_address[t]);
    } else {
        current_texture = texture_slot_texels(t);
    }
    const uint16_t* entry = Layer == 2 ? terrain_tri_index_b[inset_cell_index] : terrain_tri_index_a[inset_cell_index];
    const view_vertex* grid = terrain_vertices[Layer - 1];
    const uint32_t points = uint32_t((W + 1) * (W + 1));
    // Index-table entries and tile pairs of set-up vertices 0, 1, 2 for triangles a and b.
    static constexpr int entries[2][3] = {{2, 0, 1}, {1, 3, 2}};
    static constexpr int pairs[2][3] = {{0, 1, 2}, {2, 5, 0}};
    for (int tri = 0; tri < 2; ++tri) {
        bool ok = true;
        for (int k = 0; k < 3; ++k)
            ok = ok && entry[entries[tri][k]] / VIEW_VERTEX_BYTES < points;
        if (!ok)
            continue;
        if constexpr (Glide) {
            const view_vertex* corners[3];
            const float* tile[3];
            for (int k = 0; k < 3; ++k) {
                corners[k] = &grid[entry[entries[tri][k]] / VIEW_VERTEX_BYTES];
                tile[k] = &terrain_tile_uv[2 * pairs[tri][k]];
            }
            inset_glide_terrain_triangle(corners, tile);
            continue;
        }
        if (outside_view(grid, entry + 3 * tri))
            continue;
        clip_near_far(grid, entry + 3 * tri);
        for (int k = 0; k < 3; ++k) {
            const view_vertex& p = grid[entry[entries[tri][k]] / VIEW_VERTEX_BYTES];
            setup_vertex& s = setup_vertices[k];
            s.z = p.z;
            s.x = proj_scale_x * p.x - p.z / 2.0f;
            s.y = proj_scale_y * p.y - p.z / 2.0f;
            s.u = terrain_tile_uv[2 * pairs[tri][k]];
            s.v = terrain_tile_uv[2 * pairs[tri][k] + 1];
            s.X = p.x;
            s.Y = p.y;
            s.attr1 = p.extra;
        }
        inset_tri_terrain();
    }
}

} // namespace

void inset_terrain_layer1_sw() { terrain_layer<1, false>(); }
void inset_terrain_layer2_sw() { terrain_layer<2, false>(); }
void inset_terrain_layer3_sw() { terrain_layer<3, false>(); }
void inset_terrain_layer1_glide() { terrain_layer<1, true>(); }
void inset_terrain_layer2_glide() { terrain_layer<2, true>(); }
void inset_terrain_layer3_glide() { terrain_layer<3, true>(); }

namespace {

// The scene pass of either path. No rounding-mode switch: every float-to-int conversion here
// truncates explicitly. The Glide pass writes the world position and registers no cells (the
// depth buffer sorts its models), so it needs no terrain window.
template <bool Glide>
void scene_pass()
{
    model_instance_count = 0;
    const float* cam = camera_record_pose(inset_camera);
    if (!cam || (!Glide && !window_size_ok()))
        return;
    float R[3][3];
    inset_rotation(cam, R);
    for (const int32_t index : listed_slots(object_list, object_count, OBJECT_CAPACITY)) {
        const game_object& o = objects[index];
        const uint8_t c = o.class_code;
        if (c == CLASS_LIGHT || c == CLASS_LAMP || c == CLASS_GLOW)
            continue;
        const float d[3] = {o.x - cam[0], o.y - cam[1], o.z - cam[2]};
        float v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = R[k][0] * d[0] + R[k][1] * d[1] + R[k][2] * d[2];
        const bool in_view = scene_in_range(v, o.radius);
        if (!in_view || (o.flags & OBJECT_NOT_SHOWN))
            continue;
        // The list holds 256 instances: further objects are dropped and counted.
        if (model_instance_count >= uint32_t(MODEL_INSTANCE_CAPACITY)) {
            ++scene_drops.instances;
            continue;
        }
        const uint16_t n = uint16_t(model_instance_count);
        model_instance& mi = model_instances[n];
        mi.x = v[0], mi.y = v[1], mi.z = v[2];
        if constexpr (Glide)
            mi.wx = o.x, mi.wy = o.y, mi.wz = o.z;
        mi.pitch = o.pitch, mi.yaw = o.yaw, mi.roll = o.roll;
        mi.radius = o.radius;
        mi.mesh = o.render_mesh;
        mi.flags = 0;
        mi.class_code = c;
        if constexpr (!Glide)
            register_cells(o.x, o.z, o.radius, n);
        ++model_instance_count;
    }
}

} // namespace

void inset_scene_pass_sw() { scene_pass<false>(); }
void inset_scene_pass_glide() { scene_pass<true>(); }

// Camera mode 4 draws layer 3 first and leaves layer 1 out when the camera's own cell (the first
// listed) carries the layer-order flag; other modes draw 1, 2, 3.
int32_t inset_layer_order(int32_t order[3])
{
    order[0] = 1, order[1] = 2, order[2] = 3;
    const bool above = inset_camera >= 0 && inset_camera < CAMERA_COUNT &&
                       camera_table[inset_camera].terrain_kind == CAMERA_ABOVE_LAYER_3;
    if (!above)
        return 3;
    order[0] = 3, order[2] = 1;
    bool flag = false;
    if (window_size_ok() && visible_count() > 0) {
        const int32_t W = terrain_window_size;
        if (visible_cells[0] < uint32_t(W * W))
            flag = (terrain_map[map_entry_of(visible_cells[0], W) * TERRAIN_CELL_BYTES + 7] & TERRAIN_LAYER_ORDER_FLAG) != 0;
    }
    return flag ? 2 : 3;
}

namespace {

// The models listed in cell c that are not drawn yet, each drawn once and marked.
void cell_models(uint32_t c)
{
    const cell_head& head = cell_heads[c];
    uint32_t pos = head.first;
    for (uint32_t k = 0; k < head.count; ++k) {
        const uint32_t item = pos / 2;
        if (item >= item_write_index || item >= CELL_ITEM_CAPACITY)
            break;
        const uint16_t code = cell_item_store[item].code;
        pos = cell_item_store[item].next;
        if (code >= model_instance_count)
            continue;
        if (!(model_instances[code].flags & INSTANCE_WALKED)) {
            model_instances[code].flags |= INSTANCE_WALKED;
            if (inset_model_drawer)
                inset_model_drawer(code);
        }
    }
}

// The cell walk of either path, nearest first: software draws the cell's models (each once)
// before its terrain; Glide draws terrain only.
template <bool Glide>
void cells_walk()
{
    if (!window_size_ok())
        return;
    const int32_t W = terrain_window_size;
    const uint32_t cells = uint32_t(W * W);
    const uint32_t n = visible_count();

    int32_t order[3];
    const int32_t layer_count = inset_layer_order(order);
    void (*const drawers[4])() = {nullptr, Glide ? inset_terrain_layer1_glide : inset_terrain_layer1_sw,
                                  Glide ? inset_terrain_layer2_glide : inset_terrain_layer2_sw,
                                  Glide ? inset_terrain_layer3_glide : inset_terrain_layer3_sw};

    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = visible_cells[i];
        if (c >= cells || c >= uint32_t(CELL_HEAD_COUNT))
            continue;
        inset_cell_index = c;
        if constexpr (!Glide)
            cell_models(c);
        inset_cell_map = terrain_map + size_t(map_entry_of(c, W)) * TERRAIN_CELL_BYTES;
        for (int32_t k = 0; k < layer_count; ++k)
            drawers[order[k]]();
    }
    inset_cell_map = nullptr;
}

} // namespace

void inset_cells_sw() { cells_walk<false>(); }

void inset_cells_glide()
{
    // The ground palette: the first of the palette buffer.
    inset_glide_palette_download(0);
    cells_walk<true>();
}


void inset_render_sw()
{
    const size_t pitch = cockpit_pitch;
    row_pitch = 2 * pitch;
    frame_row_pitch = float(2 * pitch);
    row_half_pitch = pitch;
    span_row_stride = INSET_ROW_STRIDE;
    render_width = trunc_i32(view_right);
    render_rows = trunc_i32(view_bottom);
    if (render_width > RENDERED)
        render_width = RENDERED;
    if (render_rows > RENDERED)
        render_rows = RENDERED;

    if (window_size_ok())
        shade_terrain();
    for (cell_head& h : cell_heads)
        h.count = 0;
    item_write_index = 0;
    for (uint32_t r = 0; r < uint32_t(RENDERED); ++r)
        md::span::span_buffer[size_t(r) * (INSET_ROW_STRIDE / 4)] = md::span::SBUF_HEAD_EMPTY;

    inset_scene_pass_sw();
    inset_cells_sw();
    inset_scanout_sw();
}

void view_inset_camera(uint8_t* address, int32_t x, int32_t y, int32_t camera)
{
    // The call is recorded for the console page's tests.
    inset_last_call = inset_call{2, inset_last_call.count + 1, address, x, y, camera, 0, 0, 0, 0};
    inset_camera = camera;
    float* cam = camera_record_pose(camera);
    // Glide draws through the board in screen coordinates and never reads the address.
    if (!cam || (glide_active ? !inset_glide_bound() : !inset_window_ok(address, cockpit_pitch)))
        return;

    if (glide_active) {
        // 128x128 at the window's place, the view axis a third of the way down.
        const float fx = float(x), fy = float(y);
        proj_centre_x = fx + 64.0f;
        proj_centre_y = fy + 43.0f;
        view_left = fx;
        view_top = fy;
        view_right = fx + float(WINDOW);
        view_bottom = fy + float(WINDOW);
        proj_scale_x = 256.0f;
        proj_scale_y = -256.0f;
        inset_glide_camera_window(x, y);
    } else {
        proj_centre_x = 32.0f;
        proj_centre_y = 21.0f;
        view_left = 0.0f;
        view_top = 0.0f;
        view_right = float(RENDERED);
        view_bottom = float(RENDERED);
        proj_scale_x = 128.0f;
        proj_scale_y = -128.0f;
        window_origin = address;
    }

    // Roll, pitch and yaw into [0, 2 pi), one correction each, in place.
    for (int k : {5, 3, 4}) {
        if (cam[k] >= TWO_PI)
            cam[k] -= TWO_PI;
        if (cam[k] < 0.0f)
            cam[k] += TWO_PI;
    }

    model_instance_count = 0;
    visible_cells_build(camera);
    if (glide_active) {
        terrain_window_update(camera);
        inset_render_glide();
        // The game's fog colour again; the constant colour stays sea green.
        glide_api.grFogColorValue(GAME_FOG_COLOUR);
        return;
    }
    terrain_update_visible(camera);
    inset_render_sw();
    // The window belongs to this call: a later view that does not set its own origin (the
    // showroom does not share it yet) draws nothing rather than into a stale window.
    window_origin = nullptr;
}
