// Cell walk: the visible cells nearest first, each cell's models before its terrain layers, so
// near solid terrain hides what is drawn after it.
#include "engine/soft/soft.h"

#include "span/sprite_spans.h"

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

// What the sprite inserter reads this frame: the view, the frame, the records and the images
// of the engine core's slots.
md::span::SpriteFrame sprite_frame()
{
    md::span::SpriteFrame f;
    const sw_frame_geometry& g = sw_frame;
    f.mode = g.mode;
    f.x_min = float(g.view_left);
    f.y_min = float(g.view_top);
    f.x_max = float(g.view_right);
    f.y_max = float(g.view_bottom);
    f.span_rows = md::span::span_buffer;
    f.span_row_words = span_row_stride / 4;
    f.frame = g.frame_base ? g.frame_base + (g.frame_view_offset - g.view_top * g.frame_pitch) : nullptr;
    f.depth = reinterpret_cast<uint8_t*>(depth_buffer);
    f.row_pitch = size_t(g.frame_pitch);
    f.light_tables = &light_tables[0][0][0][0];
    f.colour_light_tables = &colour_light_tables[0][0][0][0];
    f.depth_level_table = depth_level_table;
    f.beams = beam_view_of_frame();
    f.sprite_count = md::span::sprite_record_total;
    f.framed_count = md::span::framed_sprite_total;
    auto slot = [](int32_t s, size_t& bytes) -> const uint8_t* {
        if (s < 0 || s >= TEXTURE_SLOT_COUNT)
            return nullptr;
        bytes = texture_slot_bytes[s];
        return reinterpret_cast<const uint8_t*>(texture_slot_address[s]);
    };
    f.bubble = reinterpret_cast<const uint16_t*>(slot(bubble_slot, f.bubble_bytes));
    f.bubble_mask = slot(bubble_slot + 1, f.bubble_mask_bytes);
    f.explosion = reinterpret_cast<const uint16_t*>(slot(explosion_slot, f.explosion_bytes));
    f.explosion_mask = slot(explosion_mask_slot, f.explosion_mask_bytes);
    return f;
}

// Models registered in cell c, each drawn once, in the first (nearest) cell that lists it;
// sprites (codes 0x8000 and up) at each listing.
void draw_cell_items(uint32_t c, const md::span::SpriteFrame& sprites)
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
        if (code >= 0x8000) {
            md::span::sbuf_draw_sprite(sprites, code);
            continue;
        }
        if (code >= model_instance_count)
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

    const md::span::SpriteFrame sprites = sprite_frame();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = visible_cells[i];
        if (c >= cells) {
            sw_error_quit(ERROR_VISIBLE_CELL);
            continue;
        }
        // The Glide path's per-cell point-light count has no use in this renderer.
        draw_cell_items(c, sprites);
        current_cell_entry = c;
        current_cell_map = cell_map_entry(c, W);
        for (int k = 0; k < layer_count; ++k)
            layers[k]();
    }
    current_cell_map = nullptr;
}
