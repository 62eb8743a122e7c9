// Screen-space effect records of a software frame, made by the scene pass and read by the span
// routines: light-map layers with their sort keys, and the sprites (bubbles, points, framed
// explosion sprites). Run masks give a 64 x 64 map's covered texel runs row by row.
#pragma once

#include <cstddef>
#include <cstdint>

namespace md::span {

// A light map laid over the screen rectangle [left, right) x [top, bottom).
struct light_map_layer {
    float left, top, right, bottom;
    float u_step;          // 4194304 / (right - left): 16.16 u advance per pixel over 64 texels
    float v_step;          // 268435456 / (bottom - top): 16.16 v advance per row, times 64
    int32_t u_step_int;    // u_step truncated
    uint16_t kind;         // bit 15: intensity map; bits 0-14: light block (intensity) or colour block
    uint16_t depth;        // trunc(8 x view z) of the effect's centre
    const uint8_t* pixels; // 64 x 64 texels: one byte (intensity) or two (colour) each
    const uint8_t* mask;   // the map's run mask (validated: see run_mask_valid)
    int32_t colour_level_offset; // colour maps: j x 64 bytes into the colour block
    int32_t intensity_bias;      // intensity maps: (j - 8) x 65536 added to the light level
};
constexpr uint16_t LAYER_KIND_INTENSITY = 0x8000;

// A lamp's cone (the same array as the light maps): the lamp's view position (x, z, y in that
// order), its world angles, and its cone size in the depth field's place.
struct lamp_cone_record {
    float x, z, y;
    float pitch, yaw, roll;
    uint16_t cone_size;
};

constexpr int LAYER_RECORD_CAPACITY = 1024;
union layer_record {
    light_map_layer map;
    lamp_cone_record cone;
};
extern layer_record layer_records[LAYER_RECORD_CAPACITY];
// One key per record, in record order until sorted: low 16 bits the record index (+0x400 for a
// lamp cone), high 16 bits the depth compared as a signed 16-bit value.
extern uint32_t layer_keys[LAYER_RECORD_CAPACITY];
extern uint32_t layer_key_total;
constexpr uint32_t LAYER_KEY_CONE = 0x400;

// One lamp-cone face as two planes over the screen, evaluated at whole pixel coordinates
// relative to the projection centre: 1/z and 65536 x beam strength / z (strength 9 at the lamp,
// 1 at the rim), with their steps over a 16-pixel run.
struct beam_layer {
    float inv_z_dx, inv_z_dy, inv_z_at_centre;
    float beam_dx, beam_dy, beam_at_centre;
    float inv_z_dx16, beam_dx16;
};
constexpr int BEAM_LAYER_CAPACITY = 1024;
extern beam_layer beam_layers[BEAM_LAYER_CAPACITY];
// Records filled this frame (the next record's index).
extern int32_t beam_layer_total;

// What the beam rules of the scan-out and the sprites read of the view besides the records:
// the projection centre, the depth-cue entries (as SpanState has them) and the fade range.
struct beam_view {
    const beam_layer* beams = beam_layers;
    float proj_centre_x = 0, proj_centre_y = 0;
    const uint32_t* cue_thresholds = nullptr;
    const float (*cue_slopes)[2] = nullptr;
    uint32_t cue_count = 0;
    float fade_range = 0, fade_range_inv = 0;   // far_plane x 524288 and its inverse
};

// A sprite: a scaled bubble image, or (point sprites) one pixel of `colour` at (x, y).
struct sprite_record {
    union {
        float f;
        int32_t i;   // points
    } centre_x, centre_y;
    float half_width, half_height;
    uint32_t colour;  // points: two copies of the 16-bit pixel
    uint16_t depth;   // trunc(8 x view z)
    uint8_t frame;    // points: 0
};
constexpr int SPRITE_RECORD_CAPACITY = 2048;
extern sprite_record sprite_records[SPRITE_RECORD_CAPACITY];
extern uint32_t sprite_record_total;

// A framed explosion sprite, listed in four cells and drawn once a frame.
struct framed_sprite_record {
    float centre_x, centre_y;
    float half_width, half_height;
    uint16_t depth;   // the flare layer's depth + 16
    uint8_t drawn;    // bit 0: drawn this frame
    uint8_t frame;    // explosion image frame
};
constexpr int FRAMED_SPRITE_CAPACITY = 256;
extern framed_sprite_record framed_sprites[FRAMED_SPRITE_CAPACITY];
extern uint32_t framed_sprite_total;

// Run masks: per map row a u16 offset (from the mask's start) of its run list {u16 n, then n
// pairs of bytes (end, start)}: the first texel column after the run, then its first column.
// The first row's offset may be RUN_MASK_EMPTY_ROW: that row is empty.
constexpr int RUN_MASK_ROWS = 64;
constexpr uint32_t RUN_MASK_EMPTY_ROW = 0xFFFF;
// True when every row list lies inside `bytes` (or is the first row's empty mark), every run has
// start < end <= 64 and the runs of a row are in increasing order without overlap.
bool run_mask_valid(const uint8_t* mask, size_t bytes);
// Frame f of a multi-frame mask file (a u16 frame offset table first, 0xFFFF: no mask): the
// frame's mask, or nullptr when f has none or its mask is not valid inside the file.
const uint8_t* run_mask_frame(const uint8_t* file, size_t bytes, uint32_t frame, uint32_t frames);
// A whole mask file: one mask (`frames` 0 or 1), or a table of `frames` frame offsets, each the
// no-mask mark 0xFFFF or the offset, past the table, of a valid mask inside the file.
bool run_mask_file_valid(const uint8_t* file, size_t bytes, uint32_t frames);

} // namespace md::span
