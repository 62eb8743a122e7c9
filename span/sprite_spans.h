// Sprite spans: bubble images, explosion frames and single points drawn at once into the frame
// and depth buffer, row by row, and merged into the span buffer as depth-written coverage.
// Parts over light-map layers are lit by the layers the sprite lies behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "span/effect_records.h"
#include "span/span_first.h"

namespace md::span {

// The per-row state of the sprite being drawn; the span routines only read it.
struct SpriteRun {
    float x_left = 0;             // screen x of the sprite's left edge, span pixels
    double u_per_pixel = 0;       // 16.16 image columns per pixel, unrounded
    int32_t u_step = 0;           // the same, rounded: added per pixel
    uint16_t depth = 0;           // the sprite's depth (smaller is nearer)
    uint32_t level = 0;           // shade level 0-31: the row of every shading look-up
    const uint16_t* row = nullptr;   // the current image row: 64 RGB565 texels
    float row_y = 0;              // screen y of the current row (light-map positions)
    uint8_t* frame_row = nullptr; // column 0 of the current row in the frame
    uint16_t* depth_row = nullptr;// column 0 of the current row in the depth buffer
    PixelMode mode = PixelMode::Mode1x1;
    size_t lower_row = 0;         // 2x2: bytes from a screen row to the one below it
    const uint16_t* light_tables = nullptr;        // blocks 0-7: [b,g,r][level 0-31][value 0-31]
    const uint16_t* colour_light_tables = nullptr; // 24 blocks: n, 8 + n, 16 + n at 1/4, 1/2, 3/4
    const layer_record* records = layer_records;
};

// [x0, x1) of the current row over a gap: drawn, depth written without a test.
void draw_sprite_span_first(const SpriteRun& r, uint32_t x0, uint32_t x1);
// Over a depth-written entry: drawn where the sprite is strictly nearer.
void draw_sprite_span(const SpriteRun& r, uint32_t x0, uint32_t x1);
// Over a layered entry of one, two or three light maps (records in bits 0-9, 11-20, 22-31 of
// `layer_word`, nearest first): as draw_sprite_span, a pixel behind layers lit by them.
void draw_sprite_span_map1(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t layer_word);
void draw_sprite_span_map2(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t layer_word);
void draw_sprite_span_map3(const SpriteRun& r, uint32_t x0, uint32_t x1, uint32_t layer_word);

// Everything the sprite inserter reads for one frame.
struct SpriteFrame {
    PixelMode mode = PixelMode::Mode1x1;
    float x_min = 0, y_min = 0, x_max = 0, y_max = 0; // view rectangle, span pixels and rows
    uint32_t* span_rows = nullptr;   // slot of span row 0
    size_t span_row_words = 0;       // words between used slots
    uint8_t* frame = nullptr;        // span pixel (0, 0) in the frame
    uint8_t* depth = nullptr;        // span pixel (0, 0) in the depth buffer
    size_t row_pitch = 0;            // bytes between span rows, frame and depth alike
    const uint16_t* light_tables = nullptr;
    const uint16_t* colour_light_tables = nullptr;
    const layer_record* records = layer_records;
    const uint32_t* depth_level_table = nullptr;   // 9 thresholds, descending, the last 0
    const sprite_record* sprites = sprite_records;
    uint32_t sprite_count = 0;
    framed_sprite_record* framed = framed_sprites;
    uint32_t framed_count = 0;
    const uint16_t* bubble = nullptr;      // 64 x 64 RGB565
    size_t bubble_bytes = 0;
    const uint8_t* bubble_mask = nullptr;  // its run mask
    size_t bubble_mask_bytes = 0;
    const uint16_t* explosion = nullptr;   // frames of 64 x 64 RGB565, 8192 bytes each
    size_t explosion_bytes = 0;
    const uint8_t* explosion_mask = nullptr; // frame table, then each frame's run mask
    size_t explosion_mask_bytes = 0;
    beam_view beams;
};

constexpr uint32_t EXPLOSION_FRAMES = 32;

// Shade level of a sprite depth: the entries of the depth-level table from the second on
// that are above it, counted up to the first that is not.
uint32_t sprite_shade_level(const uint32_t* depth_level_table, uint16_t depth);

// Draws the sprite of a cell item code (0x8000 and up): 0x9nnn the point sprite_record nnn,
// 0xBnnn the framed_sprite_record nnn (once a frame), any other the bubble sprite_record nnn.
void sbuf_draw_sprite(const SpriteFrame& f, uint16_t code);

} // namespace md::span
