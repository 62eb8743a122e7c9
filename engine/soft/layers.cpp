// Layer insertion: the frame's layer keys sorted nearest first, each light map entered into the
// span buffer row by row as layered spans and each lamp cone as beam layers, before any polygon is
// drawn.
#include "detmath/convert.h"
#include "engine/soft/beams.h"
#include "engine/soft/soft.h"
#include "span/layer_insert.h"
#include "span/span_buffer.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cstring>

uint32_t layer_key_current;
md::span::LayerRowHints* layer_walk_hints;

namespace {

uint32_t u16_at(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

} // namespace

void light_map_rows_insert()
{
    if (layer_key_current >= layer_key_count || layer_key_current >= uint32_t(md::span::LAYER_RECORD_CAPACITY))
        return;
    const uint32_t index = md::span::layer_keys[layer_key_current] & 0xFFFF;
    if (index >= layer_key_count)
        return;
    const md::span::light_map_layer& m = md::span::layer_records[index].map;
    if (!m.mask)
        return;

    const float top = std::max(m.top, view_top);
    int32_t row = trunc_i32(top);
    int32_t rows = trunc_i32(std::min(m.bottom, view_bottom) - top);
    const int32_t left_limit = trunc_i32(std::max(m.left, view_left));
    const int32_t right_limit = trunc_i32(std::min(m.right, view_right));
    uint32_t v = m.top < view_top ? uint32_t(trunc_i32((view_top - m.top) * m.v_step) >> 6) : 0u;
    const uint32_t v_add = uint32_t(trunc_i32(m.v_step) >> 6);
    const float texel_width = 65536.0f / m.u_step;

    // The rows and columns must lie in the span buffer and the depth buffer.
    const uint32_t row_words = span_row_stride / 4;
    const int32_t depth_pitch = sw_frame.depth_pitch;
    if (row_words == 0 || depth_pitch <= 0 || depth_pitch % 2 != 0 || left_limit < 0 ||
        right_limit > int32_t(md::span::SBUF_MAX_X) || 2 * right_limit > depth_pitch)
        return;
    const int64_t span_rows = (int64_t(md::span::SBUF_ROW_SLOTS) * md::span::SBUF_ROW_WORDS -
                               md::span::SBUF_ROW_WORDS) / row_words + 1;
    const int64_t depth_rows = int64_t(DEPTH_BUFFER_BYTES) / depth_pitch;
    const int64_t end_row = std::min<int64_t>(int64_t(row) + (rows > 0 ? rows : 0), std::min(span_rows, depth_rows));

    for (; row < end_row; ++row, v += v_add) {
        const uint32_t map_row = v >> 16;
        // Rounding of the steps never reaches past the map's last row; the bound keeps it so.
        if (map_row >= 64)
            break;
        if (row < 0)
            continue;
        uint32_t* span_row = md::span::span_buffer + size_t(row) * row_words;
        if (span_row[0] == md::span::SBUF_HEAD_FULL)
            continue;
        uint16_t* depth_row = depth_buffer + size_t(row) * size_t(depth_pitch / 2);
        const uint32_t list = u16_at(m.mask + 2 * map_row);
        if (list == md::span::RUN_MASK_EMPTY_ROW)
            continue;
        const uint8_t* runs = m.mask + list;
        const uint32_t n = u16_at(runs);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t end = runs[2 + 2 * i], start = runs[3 + 2 * i];
            int32_t x0 = trunc_i32(m.left + float(start) * texel_width);
            int32_t x1 = trunc_i32(m.left + float(end) * texel_width);
            if (x1 < left_limit || x0 > right_limit)
                continue;
            x1 = std::min(x1, right_limit);
            x0 = std::max(x0, left_limit);
            if (x0 >= x1)
                continue;
            md::span::sbuf_insert_layer_span(span_row, depth_row, uint32_t(x0), uint32_t(x1), index, false,
                                             layer_walk_hints ? layer_walk_hints->of(uint64_t(row)) : nullptr);
        }
    }
}

namespace {

// The lamp cone of layer record `record` as beam layers, face by face in walk order.
void lamp_cone_insert(uint32_t record)
{
    if (md::span::beam_layer_total >= md::span::BEAM_LAYER_CAPACITY)
        return;
    if (record >= layer_key_count || record >= uint32_t(md::span::LAYER_RECORD_CAPACITY))
        return;
    const float* cam = camera_record_pose(camera_mode);
    if (!cam)
        return;
    pose camera;
    std::memcpy(&camera, cam, sizeof camera);
    // The key keeps its cone mark (its low half is not rewritten to the record index): nothing
    // reads the keys after the walk.
    lamp_cone_build(md::span::layer_records[record].cone, camera);
    for (lamp_cone_face_current = 0; lamp_cone_face_current < uint32_t(cone_rim_points); ++lamp_cone_face_current) {
        // The limit holds per face: a cone begun close to it is cut short at the last record.
        if (md::span::beam_layer_total >= md::span::BEAM_LAYER_CAPACITY)
            break;
        clip_near_far_beam(lamp_cone_vertices, lamp_cone_faces[lamp_cone_face_current]);
        beam_face_setup();
    }
}

} // namespace

void layer_spans_insert()
{
    // Only layer insertions change the rows during the walk: their hints hold throughout it.
    static md::span::LayerRowHints hints;
    hints.reset();
    layer_walk_hints = &hints;
    const uint32_t count = std::min(layer_key_count, uint32_t(md::span::LAYER_RECORD_CAPACITY));
    md::span::layer_keys_sort(md::span::layer_keys, count);
    md::span::beam_layer_total = 0;
    for (layer_key_current = 0; layer_key_current < count; ++layer_key_current) {
        const uint32_t index = md::span::layer_keys[layer_key_current] & 0xFFFF;
        if (index < md::span::LAYER_KEY_CONE)
            light_map_rows_insert();
        else
            lamp_cone_insert(index - md::span::LAYER_KEY_CONE);
    }
    layer_walk_hints = nullptr;
}
