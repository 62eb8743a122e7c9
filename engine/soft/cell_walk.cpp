// Cell walk: the visible cells nearest first, each cell's models before its terrain layers, so
// near solid terrain hides what is drawn after it.
#include "engine/soft/soft.h"

#include "sim/sim_step.h"

uint32_t current_cell_entry;

namespace {

constexpr int ERROR_VISIBLE_CELL = 10200;
constexpr uint8_t TERRAIN_KIND_ABOVE_LAYER_3 = 4;

// The current cell's terrain_map entry, set by the walk for the layer drawers.
const uint8_t* current_cell_map;

// Map entry of window cell c (W > 0, c < W x W); cells beyond the map take the edge cell.
const uint8_t* cell_map_entry(uint32_t c, int32_t W)
{
    const int32_t column = window_first_column + int32_t(c % uint32_t(W));
    const int32_t row = 255 - (window_first_row + int32_t(c / uint32_t(W)));
    return terrain_cell(column, row);
}

// Models registered in cell c, each drawn once, in the first (nearest) cell that lists it.
void draw_cell_items(uint32_t c)
{
    if (c >= uint32_t(CELL_HEAD_COUNT))
        return;
    const cell_head& head = cell_heads[c];
    uint32_t pos = head.first;
    for (uint32_t n = 0; n < head.count; ++n) {
        const uint32_t item = pos / 2;
        if (item >= item_write_index || item >= CELL_ITEM_CAPACITY)
            return;
        const uint16_t code = cell_item_store[item].code;
        pos = cell_item_store[item].next;
        // Sprite codes (0x8000 and up) are entered by the sprite stage, which is not built yet.
        if (code >= 0x8000 || code >= model_instance_count)
            continue;
        model_instance& inst = model_instances[code];
        if (!(inst.flags & INSTANCE_WALKED))
            sw_draw_model_instance(code);
        inst.flags |= INSTANCE_WALKED;
    }
}

// Terrain layer `Layer` of the current cell: texture byte 2 + Layer; 0x7F is no layer, and a
// byte beyond the ground tiles or naming an empty slot (outside data) is skipped as well.
template <int Layer>
void draw_terrain_layer()
{
    if (!current_cell_map)
        return;
    const uint8_t t = current_cell_map[2 + Layer];
    if (t == TERRAIN_LAYER_ABSENT || t >= GROUND_TILE_COUNT)
        return;
    const uint16_t* texels = texture_slot_texels(t);
    if (!texels || texture_slot_bytes[t] < GROUND_TILE_SOFT_BYTES)
        return;
    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX || current_cell_entry >= uint32_t(W * W))
        return;
    current_texture = texels;
    const uint16_t* entry =
        Layer == 2 ? terrain_tri_index_b[current_cell_entry] : terrain_tri_index_a[current_cell_entry];
    const view_vertex* grid = terrain_vertices[Layer - 1];
    // The Glide path's per-polygon normal cache for light spots has no counterpart here.
    clip_near_far(grid, entry);
    if constexpr (Layer == 1)
        sw_terrain_tri_setup_1a();
    else if constexpr (Layer == 2)
        sw_terrain_tri_setup_2a();
    else
        sw_terrain_tri_setup_3a();
    clip_near_far(grid, entry + 3);
    if constexpr (Layer == 1)
        sw_terrain_tri_setup_1b();
    else if constexpr (Layer == 2)
        sw_terrain_tri_setup_2b();
    else
        sw_terrain_tri_setup_3b();
}

} // namespace

void sw_draw_terrain_layer1() { draw_terrain_layer<1>(); }
void sw_draw_terrain_layer2() { draw_terrain_layer<2>(); }
void sw_draw_terrain_layer3() { draw_terrain_layer<3>(); }

void sw_draw_visible_cells()
{
    const int32_t W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    const uint32_t cells = uint32_t(W * W);
    uint32_t count = visible_cell_count;
    if (count > uint32_t(TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX))
        count = uint32_t(TERRAIN_WINDOW_MAX * TERRAIN_WINDOW_MAX);

    // Layer order: from above layer 3, layer 3 first, and layer 1 not at all when the camera's
    // own cell (the first listed) carries the layer-order flag.
    const uint8_t kind = camera_mode < CAMERA_COUNT ? camera_table[camera_mode].terrain_kind : 0;
    bool flag = false;
    if (count > 0 && visible_cells[0] < cells)
        flag = (cell_map_entry(visible_cells[0], W)[7] & TERRAIN_LAYER_ORDER_FLAG) != 0;
    void (*layers[3])() = {sw_draw_terrain_layer1, sw_draw_terrain_layer2, sw_draw_terrain_layer3};
    int layer_count = 3;
    if (kind == TERRAIN_KIND_ABOVE_LAYER_3) {
        layers[0] = sw_draw_terrain_layer3;
        layers[1] = sw_draw_terrain_layer2;
        layers[2] = sw_draw_terrain_layer1;
        if (flag)
            layer_count = 2;
    }

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = visible_cells[i];
        if (c >= cells) {
            sw_error_quit(ERROR_VISIBLE_CELL);
            continue;
        }
        // The Glide path's per-cell point-light count has no use in this renderer.
        draw_cell_items(c);
        current_cell_entry = c;
        current_cell_map = cell_map_entry(c, W);
        for (int k = 0; k < layer_count; ++k)
            layers[k]();
    }
    current_cell_map = nullptr;
}
