// Software world frame: frame geometry, terrain vertex light reset, span buffer reset, scene pass,
// layers, the cell walk and the scan-out, all into the locked drawing surface.
#include "engine/soft/soft.h"

#include "engine/soft/brackets.h"

#include "detmath/convert.h"
#include "span/scanout.h"
#include "span/scanout_light.h"
#include "span/span_depth.h"
#include "span/span_layers.h"
#include "span/span_lit.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"

#include <cstring>

// Turns the current view settings into pixel geometry, has the scene gathered and written as
// spans, and resolves those spans into pixels. sw_render_world drives a frame: geometry_set fills
// sw_frame, geometry_usable vets it, the resets empty the per-frame stores, the scene and cell
// passes run, and scanout writes the result. The two triangle insert functions pack sw_frame, the
// edge table, span_gradients and current_texture into the span library's argument structs. They
// read sw_frame and span_lit, so they rely on geometry_set and span_reset having run earlier in
// the same frame.
sw_frame_geometry sw_frame;
uint16_t depth_buffer[DEPTH_BUFFER_BYTES / 2];
uint8_t depth_grid_enabled = 1;
uint8_t menu_chain_shown = 1;
const uint16_t* current_texture;

namespace {

using md::span::PixelMode;

// Finds a loaded coverage file by name. An entry whose name matches but whose data pointer is null
// is passed over, and *bytes is written only on a hit.
const uint8_t* coverage_file(const char* name, size_t* bytes)
{
    if (!name)
        return nullptr;
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i)
        if (std::strcmp(coverage_file_names[i], name) == 0 && cockpit_coverage[i]) {
            *bytes = cockpit_coverage_bytes[i];
            return cockpit_coverage[i];
        }
    return nullptr;
}

void geometry_set(uint8_t* base)
{
    sw_frame_geometry& f = sw_frame;
    f.background_colour = water_colour_table[0][0];
    f.tint_1 = water_colour_table[1][0];
    f.tint_2 = water_colour_table[2][0];
    f.layer_base_colour = water_colour_table[3][0];
    f.frame_base = base;
    f.view_left = trunc_i32(view_left);
    f.view_right = trunc_i32(view_right);
    f.view_top = trunc_i32(view_top);
    f.view_bottom = trunc_i32(view_bottom);
    f.view_width = f.view_right - f.view_left;
    f.span_row_offset = uint32_t(f.view_top) * span_row_stride;
    f.frame_pitch = trunc_i32(frame_row_pitch);
    // Byte offset of the view's first pixel. A column takes 2 bytes, or 4 when low-res is 1: top
    // 10, left 20, pitch 1280 gives 12840 or 12880.
    f.frame_view_offset = f.view_top * f.frame_pitch + f.view_left * (render_low_res == 1 ? 4 : 2);
    // One dword holds two 16-bit pixels at full resolution, so a width of 640 gives 320; in low
    // resolution each column fills a dword by itself.
    f.row_dwords = render_low_res == 1 ? f.view_width : f.view_width / 2;
    // The depth buffer uses the frame's byte pitch, so geometry_usable must check its size against
    // that pitch too.
    f.depth_pitch = f.frame_pitch;
    f.half_pitch = f.frame_pitch / 2;
    f.half_pitch_less_4 = f.half_pitch - 4;
    // Bytes from the end of one view row to the start of the next: pitch 1280 with 300 dwords
    // leaves 80.
    f.frame_row_skip = f.frame_pitch - 4 * f.row_dwords;
    f.half_row_skip = f.half_pitch - 4 * f.row_dwords;
    // The light mode matters only in low resolution; full resolution is 1x1 whatever its value.
    f.mode = render_low_res == 0 ? PixelMode::Mode1x1
             : render_light_mode == 0 ? PixelMode::Mode2x2
                                      : PixelMode::Mode2x1;
}

// The view must fit the span buffer, the depth buffer and the 640-column span entries.
bool geometry_usable()
{
    // The sign and order checks come first because the casts to unsigned below would turn a
    // negative value into a huge one.
    const sw_frame_geometry& f = sw_frame;
    if (f.view_left < 0 || f.view_top < 0 || f.view_right <= f.view_left || f.view_bottom <= f.view_top)
        return false;
    if (f.view_right > int32_t(md::span::SBUF_MAX_X) || f.frame_pitch <= 0)
        return false;
    // The products are formed in 64 bits so that a large stride or pitch cannot wrap round and
    // pass the size tests.
    const uint64_t span_end = uint64_t(f.view_bottom) * span_row_stride;
    const uint64_t depth_end = uint64_t(f.view_bottom) * uint64_t(f.frame_pitch);
    const uint64_t row_bytes = uint64_t(f.view_right) * 2;
    // The stride must divide by 4 because scanout and triangle_rows hand it on in 32-bit words.
    return span_row_stride % 4 == 0 && span_end <= sizeof(md::span::span_buffer) && depth_end <= DEPTH_BUFFER_BYTES &&
           row_bytes <= uint64_t(f.frame_pitch);
}

void vertex_light_reset()
{
    const int W = terrain_window_size;
    if (W <= 0 || W > TERRAIN_WINDOW_MAX)
        return;
    for (uint32_t i = 0; i < visible_cell_count; ++i) {
        const uint32_t c = visible_cells[i];
        const int r = int(c / uint32_t(W)), q = int(c % uint32_t(W));
        // The column is a remainder and stays below W, so only the row can fall outside the
        // window.
        if (r >= W)
            continue;
        const int column = window_first_column + q;
        // Map rows run opposite to window rows: first row 100 and r = 5 read map row 150.
        const int row = 255 - (window_first_row + r);
        // Cells outside the 256 x 256 map take the value of the nearest edge cell.
        const uint8_t bits = cell_map[size_t(row < 0 ? 0 : row > 255 ? 255 : row) * 256 +
                                      size_t(column < 0 ? 0 : column > 255 ? 255 : column)];
        // The top two bits give 0 to -3; a byte of 0xC0 gives -3.
        const float light = -float((bits >> 6) & 3);
        // The grid has W + 1 vertices per row, one more than the cells: W = 32 and c = 70 give r =
        // 2, q = 6 and vertex 72.
        const size_t vertex = size_t(r) * size_t(W + 1) + size_t(q);
        for (int layer = 0; layer < 3; ++layer)
            terrain_vertices[layer][vertex].extra = light;
    }
}

// Fused table of the first spans' light block, set for the span drawing of a frame only.
const uint16_t* span_lit = nullptr;

void span_reset()
{
    const bool half = render_half_rows != 0;
    md::span::SbufResetParams p;
    p.low_res = half;
    p.coverage = coverage_file(
        md::span::sbuf_coverage_name(cockpit_kind, view_frame.menu_visible ? 1 : 0, menu_chain_shown, half), &p.coverage_bytes);
    p.coverage_rows = half ? 240 : 480;
    p.fill = render_light_mode == 1 && (view_frame.menu_visible || frame_clear);
    p.frame.view_origin = sw_frame.frame_base + sw_frame.frame_view_offset;
    p.frame.row_pitch = size_t(sw_frame.frame_pitch);
    p.frame.view_left = uint32_t(sw_frame.view_left);
    p.frame.view_right = uint32_t(sw_frame.view_right);
    p.frame.background = uint16_t(sw_frame.background_colour);
    // The brackets keep off the coverage rows the reset loaded (none when it refused the file).
    const bool loaded = md::span::sbuf_reset(p) && p.coverage;
    // Set before any triangle is inserted, since span_state copies this pointer into each
    // triangle's state.
    span_lit = md::span::span_lit_table(&light_tables[0][0][0][0]);
    md::span::span_lit_copy_frame();
    sw_frame_coverage = loaded ? coverage_file_state{p.coverage, p.coverage_bytes, p.coverage_rows}
                               : coverage_file_state{};
}

void scanout()
{
    const sw_frame_geometry& f = sw_frame;
    md::span::ScanoutParams p;
    p.left = uint32_t(f.view_left);
    p.right = uint32_t(f.view_right);
    p.top = uint32_t(f.view_top);
    p.bottom = uint32_t(f.view_bottom);
    p.span_rows = md::span::span_buffer;
    p.span_row_stride = span_row_stride / 4;
    p.frame = f.frame_base + f.frame_view_offset;
    // Skips only the rows above the view; unlike the frame pointer, it does not include the left
    // offset.
    p.depth = reinterpret_cast<const uint8_t*>(depth_buffer) + size_t(f.view_top) * size_t(f.frame_pitch);
    p.span_row_pitch = size_t(f.frame_pitch);
    p.background_pair = f.background_colour;
    // Undrawn pixels under light maps show their glow; the bases are 3/4, 1/2, 1/4 of the water.
    md::span::ScanoutLightTables light;
    light.light_tables = &light_tables[0][0][0][0];
    light.colour_light_tables = &colour_light_tables[0][0][0][0];
    light.grey_level_colours = &light_level_colours[0][0];
    light.base_colours[0] = f.layer_base_colour;
    light.base_colours[1] = f.tint_2;
    light.base_colours[2] = f.tint_1;
    light.background_pair = f.background_colour;
    light.beams = beam_view_of_frame();
    p.layered = md::span::scanout_light_layered;
    // The context points at a local, which is still alive because the scan-out is called before
    // this function returns.
    p.layered_ctx = &light;
    md::span::sbuf_scanout(f.mode, p);
}

// `terrain`: a ground tile's triangle (rows of 64 texels).
md::span::SpanState span_state(uint16_t* instance_flags, bool terrain)
{
    md::span::SpanState s;
    s.grad = span_gradients.g;
    s.proj_centre_x = proj_centre_x;
    s.row_pitch = size_t(sw_frame.frame_pitch);
    s.mode = sw_frame.mode;
    s.texture = current_texture;
    s.light = &light_tables[0][0][0][0];
    s.lit = span_lit;
    // Lit copies for terrain only: model textures hold few distinct texels, whose fused-table
    // entries stay in the cache, and their copies measured no faster.
    s.lit_copy = terrain ? md::span::span_lit_copy(current_texture, 6, span_lit) : nullptr;
    s.cue_thresholds = depth_cue_table;
    s.cue_slopes = depth_cue_slopes;
    s.cue_count = 9;
    s.instance_flags = instance_flags;
    return s;
}

md::span::TriangleRows triangle_rows(bool tex128)
{
    md::span::TriangleRows t;
    t.edges = span_edge_table;
    t.first_row = edge_first_row;
    // Rows below the view are cut off here: an end row of 500 with a view bottom of 480 becomes
    // 480.
    t.end_row = edge_end_row < uint32_t(sw_frame.view_bottom) ? edge_end_row : uint32_t(sw_frame.view_bottom);
    t.row_iz = span_gradients.row_iz;
    t.row_uz = span_gradients.row_uz;
    t.row_vz = span_gradients.row_vz;
    t.row_lz = span_gradients.row_lz;
    t.span_rows = md::span::span_buffer;
    t.span_row_words = span_row_stride / 4;
    // Takes the view_top rows back out of the view offset, leaving row 0 at the view's left
    // column, so absolute screen rows can index it.
    t.frame_base = sw_frame.frame_base + (sw_frame.frame_view_offset - sw_frame.view_top * sw_frame.frame_pitch);
    t.depth_base = reinterpret_cast<uint8_t*>(depth_buffer);
    t.frame_row_pitch = size_t(sw_frame.frame_pitch);
    // Parts over layered entries get their light maps and lamp beams.
    static md::span::SpanLayerTables layer_tables;
    // The returned struct keeps a pointer to the static tables, so they must outlive this call.
    // They are rewritten only when a field differs, and all triangles share the one copy.
    const md::span::SpanLayerTables now = span_layer_tables();
    md::span::SpanLayerTables& l = layer_tables;
    if (now.light_tables != l.light_tables || now.colour_light_tables != l.colour_light_tables ||
        now.records != l.records || now.beams != l.beams || now.proj_centre_y != l.proj_centre_y ||
        now.beam_fade_range != l.beam_fade_range || now.beam_fade_range_inv != l.beam_fade_range_inv)
        layer_tables = now;
    t.covered = tex128 ? md::span::sbuf_covered_layers_tex128 : md::span::sbuf_covered_layers_tex64;
    t.covered_ctx = &layer_tables;
    return t;
}

bool triangle_drawable()
{
    // An empty row range draws nothing, nor does a missing texture or a frame base not yet set.
    return current_texture && sw_frame.frame_base && edge_first_row < edge_end_row;
}

// The caller unlocks its own surface; only a test's lock hook is paired here.
void surface_unlock()
{
    if (sw_hooks.unlock)
        sw_hooks.unlock();
}

} // namespace

md::span::beam_view beam_view_of_frame()
{
    // The view borrows pointers to the global tables but copies the projection and fade values, so
    // it has to be taken again when those change.
    md::span::beam_view v;
    v.beams = md::span::beam_layers;
    v.proj_centre_x = proj_centre_x;
    v.proj_centre_y = proj_centre_y;
    v.cue_thresholds = depth_cue_table;
    v.cue_slopes = depth_cue_slopes;
    v.cue_count = 9;
    v.fade_range = far_scale;
    v.fade_range_inv = far_scale_inverse;
    return v;
}

md::span::SpanLayerTables span_layer_tables()
{
    md::span::SpanLayerTables t;
    t.light_tables = &light_tables[0][0][0][0];
    t.colour_light_tables = &colour_light_tables[0][0][0][0];
    t.records = md::span::layer_records;
    t.beams = md::span::beam_layers;
    t.proj_centre_y = proj_centre_y;
    t.beam_fade_range = far_scale;
    t.beam_fade_range_inv = far_scale_inverse;
    return t;
}

void sw_insert_terrain_triangle()
{
    if (!triangle_drawable())
        return;
    // Uses whatever planes span_gradients holds. tri_gradients leaves the previous triangle's
    // planes there when it returns false, so its result has to be checked before inserting.
    md::span::SpanState s = span_state(nullptr, true);
    md::span::sbuf_draw_terrain_triangle(s, triangle_rows(false));
}

void sw_insert_model_triangle(bool tex128)
{
    if (!triangle_drawable())
        return;
    // Passes the address of the current instance's flags, not a copy, or null when no instance is
    // current.
    md::span::SpanState s = span_state(model_instance_current ? &model_instance_current->flags : nullptr, false);
    // The flag given to triangle_rows must match the draw routine, because it selects the
    // covered-layer callback for the same texture size.
    if (tex128)
        md::span::sbuf_draw_model_triangle_tex128(s, triangle_rows(true));
    else
        md::span::sbuf_draw_model_triangle_tex64(s, triangle_rows(false));
}

void sw_render_world()
{
    // A lock hook, when set, supplies the surface in place of view_frame.pixels; a null base ends
    // the frame before anything is changed or needs unlocking.
    void* base = sw_hooks.lock ? sw_hooks.lock() : view_frame.pixels;
    if (!base)
        return;
    geometry_set(static_cast<uint8_t*>(base));
    if (!geometry_usable()) {
        surface_unlock();
        return;
    }

    // The cockpit's pending clear rectangles of Light mode belong to the cockpit, not drawn yet.
    item_write_index = 0;
    // Empties the cell lists together with the item index. This must precede the depth-grid
    // points, which already add items to the cells.
    std::memset(cell_heads, 0, sizeof cell_heads);
    vertex_light_reset();
    span_reset();
    if (depth_grid_enabled)
        sw_depth_grid_points();
    sw_scene_pass();
    layer_spans_insert();
    sw_draw_visible_cells();
    scanout();
    // Cleared once the spans are resolved, so the table pointer does not carry over into the next
    // frame.
    span_lit = nullptr;
    // A test's bracket hook replaces the brackets.
    if (!(game_flags & GAME_FLAG_FRONT_END)) {
        // Brackets come after the scan-out so that they lie over the finished pixels; they are
        // left out while the front-end flag is set.
        if (sw_hooks.brackets)
            sw_hooks.brackets();
        else
            sw_draw_target_brackets();
    }

    surface_unlock();
}
