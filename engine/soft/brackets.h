// Target brackets drawn over the finished software frame, and the depth-grid points that the
// sprite code draws for the followed vehicle's depth limits.
#pragma once
#include "engine/soft/soft.h"
#include "span/span_buffer.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Target brackets.

// Colours the software shade set-up loads into bracket_colours; larger indices are skipped.
constexpr uint32_t BRACKET_SOFT_COLOURS = 19;

// The cockpit coverage file the span buffer reset loaded this frame (data nullptr: none). Set by
// the software world frame; only a file that passed sbuf_coverage_valid is recorded.
struct coverage_file_state {
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    uint32_t rows = 0;   // 240 or 480
};
extern coverage_file_state sw_frame_coverage;

// Cockpit coverage rows in their span-entry form: per row the record's words (head, last,
// next_free, entries), little-endian as loaded.
struct bracket_cover {
    const uint8_t* row[md::span::SBUF_ROW_SLOTS] = {};
    uint32_t words[md::span::SBUF_ROW_SLOTS] = {};
    uint32_t rows = 0;
};
// Locates the row records of a coverage file by walking them in order (the file's row table is
// not trusted). False (cover empty) when the file fails sbuf_coverage_valid.
bool bracket_cover_set(bracket_cover& cover, const uint8_t* file, size_t bytes, uint32_t rows);

enum class bracket_mode : uint8_t {
    m1x1,        // full resolution, Full mode
    m1x1_light,  // full resolution, Light mode: 16-bit pixels, coverage row 2y, half-height boxes
    m2x2,        // low resolution, Full mode: pixel pairs in the rendered row and the row below
    m2x1,        // low resolution, Light mode: pixel pairs, one screen row
};

// What the bracket pass reads of the frame. Coordinates are rendered pixels and rows.
struct bracket_frame {
    uint8_t* base = nullptr;      // rendered pixel (0, 0)
    size_t row_pitch = 0;         // bytes between rendered rows
    int32_t left = 0, top = 0, right = 0, bottom = 0;   // view edges, right and bottom exclusive
    float scale_x = 0, scale_y = 0, centre_x = 0, centre_y = 0;
    float near = 1.0f;            // instances at or before this depth get no brackets
    bracket_mode mode = bracket_mode::m1x1;
    const bracket_cover* cover = nullptr;   // nullptr: no cockpit, the plain drawers
    const uint32_t* colours = nullptr;      // BRACKET_SOFT_COLOURS entries
};

// Line drawers: [x0, x1) on row y, or [y0, y1) in column x, clipped to the view. The masked ones
// skip the columns the frame's cockpit coverage rows cover.
template <bracket_mode M, bool Masked>
void bracket_hline(const bracket_frame& f, int32_t x0, int32_t x1, int32_t y, uint32_t colour);
template <bracket_mode M, bool Masked>
void bracket_vline(const bracket_frame& f, int32_t y0, int32_t y1, int32_t x, uint32_t colour);

using bracket_line_fn = void (*)(const bracket_frame&, int32_t, int32_t, int32_t, uint32_t);
// The full-resolution plain drawers serve Full and Light mode alike.
inline constexpr bracket_line_fn bracket_hline_2x2 = bracket_hline<bracket_mode::m2x2, false>;
inline constexpr bracket_line_fn bracket_hline_2x2_masked = bracket_hline<bracket_mode::m2x2, true>;
inline constexpr bracket_line_fn bracket_hline_2x1 = bracket_hline<bracket_mode::m2x1, false>;
inline constexpr bracket_line_fn bracket_hline_2x1_masked = bracket_hline<bracket_mode::m2x1, true>;
inline constexpr bracket_line_fn bracket_hline_1x1 = bracket_hline<bracket_mode::m1x1, false>;
inline constexpr bracket_line_fn bracket_hline_1x1_masked = bracket_hline<bracket_mode::m1x1, true>;
inline constexpr bracket_line_fn bracket_hline_1x1_masked_light = bracket_hline<bracket_mode::m1x1_light, true>;
inline constexpr bracket_line_fn bracket_vline_2x2 = bracket_vline<bracket_mode::m2x2, false>;
inline constexpr bracket_line_fn bracket_vline_2x2_masked = bracket_vline<bracket_mode::m2x2, true>;
inline constexpr bracket_line_fn bracket_vline_2x1 = bracket_vline<bracket_mode::m2x1, false>;
inline constexpr bracket_line_fn bracket_vline_2x1_masked = bracket_vline<bracket_mode::m2x1, true>;
inline constexpr bracket_line_fn bracket_vline_1x1 = bracket_vline<bracket_mode::m1x1, false>;
inline constexpr bracket_line_fn bracket_vline_1x1_masked = bracket_vline<bracket_mode::m1x1, true>;
inline constexpr bracket_line_fn bracket_vline_1x1_masked_light = bracket_vline<bracket_mode::m1x1_light, true>;

// Brackets of the selected instances of `list` (flags bit 0 clear, high byte 3).
void draw_target_brackets(const bracket_frame& f, const model_instance* list, uint32_t count);

// The frame's brackets: model_instances, bracket_colours, the frame geometry, the projection and
// sw_frame_coverage of the current software frame.
void sw_draw_target_brackets();

// ---------------------------------------------------------------------------------------------
// Depth-grid points.

constexpr uint32_t GRID_GREEN = 0x07C007C0u;
constexpr uint32_t GRID_RED = 0xF800F800u;

// Appends the points of the followed vehicle's two depth planes over the visible cells to
// sprite_records and cell_items (codes 0x9000 | record), from the current counts. Points that
// find the sprite list full are counted in scene_drops.sprites.
void sw_depth_grid_points();
