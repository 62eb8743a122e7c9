// The state behind libglide2x.so's entry points: one software board with two 640x480 RGB565
// colour buffers and a 16-bit W depth buffer (rows of 1024 pixels, 2048 bytes), 4 MB of flat
// texture memory on TMU0, and the rendering state the draws read.
#pragma once
#include "platform/glide/glide2.h"

#include <cstdint>

constexpr int GLIDE_W = 640;
constexpr int GLIDE_H = 480;
constexpr int GLIDE_ROW_PIXELS = 1024;      // LFB row pitch 2048 bytes
constexpr FxU32 GLIDE_STRIDE_BYTES = GLIDE_ROW_PIXELS * 2;
constexpr FxU32 GLIDE_TEXMEM_BYTES = 4u << 20;
// A polygon with more vertices than this is refused.
constexpr int GLIDE_MAX_POLY_VERTICES = 64;

struct glide_combine {
    FxI32 function, factor, local, other;
    FxBool invert;
};

// Everything grGlideGetState saves and grGlideSetState restores (and so everything a draw reads
// besides the palette and texture memory). Every field is bounded again when a draw picks its
// span functions, so a restored record of any content is safe.
struct glide_render_state {
    glide_combine colour, alpha;
    glide_combine tex_rgb, tex_alpha;  // TMU0's combine (local/other unused)
    FxI32 blend_src, blend_dst, blend_alpha_src, blend_alpha_dst;
    FxU8 constant[4];    // r, g, b, a
    FxU8 fog_colour[4];  // r, g, b, a
    FxU8 chroma_key[4];  // r, g, b, a
    FxI32 chroma_mode;
    FxI32 depth_mode, depth_function;
    FxBool depth_mask, rgb_mask, alpha_mask;
    FxI32 fog_mode;
    GrFog_t fog_table[GR_FOG_TABLE_SIZE];
    FxI32 cull_mode;
    FxI32 clip_minx, clip_miny, clip_maxx, clip_maxy;
    FxI32 clamp_s, clamp_t, min_filter, mag_filter;
    // The bound texture (grTexSource).
    FxU32 tex_address;
    FxI32 tex_small_lod, tex_large_lod, tex_aspect, tex_format;
    FxI32 dither, origin, render_buffer;
};
static_assert(sizeof(glide_render_state) <= sizeof(GrState));

struct glide_device {
    bool initialised;       // grGlideInit ran
    bool window_open;       // grSstWinOpen succeeded
    int selected_board;
    GrErrorCallbackFnc_t error_callback;
    GrColorFormat_t colour_format;  // of GrColor_t arguments, from grSstWinOpen
    glide_render_state st;
    bool dirty;             // the span functions must be picked again before the next draw
    int front;              // index of the front colour buffer
    int write_locks, read_locks;
    FxU32 palette[256];     // downloaded palette, as texels (bytes r, g, b, a)
    FxU32 palette_id;       // names the palette's content: a download of a recent content gets its id back
    FxU32 tris_processed, tris_drawn;
};

extern glide_device glide_dev;
extern uint16_t glide_colour_buffers[2][GLIDE_H * GLIDE_ROW_PIXELS];
extern uint16_t glide_depth_buffer[GLIDE_H * GLIDE_ROW_PIXELS];
extern uint8_t glide_texture_memory[GLIDE_TEXMEM_BYTES];

// Defaults of a freshly opened board.
void glide_state_reset();
// A GrColor_t in the window's colour format, as bytes r, g, b, a.
void glide_colour_unpack(GrColor_t colour, FxU8 out[4]);
// The colour buffer draws and clears go to (grRenderBuffer).
uint16_t* glide_draw_buffer();
// Appends an entry's name to the call record while recording.
void glide_record(const char* name);
#define GLIDE_ENTRY() glide_record(__func__)

// Bytes of one level of a texture, 0 for a LOD, aspect or format out of range.
FxU32 glide_level_bytes(GrLOD_t lod, GrAspectRatio_t aspect, GrTextureFormat_t format);
// Bytes of the levels large..small, 0 when any argument is out of range.
FxU32 glide_mipmap_bytes(GrLOD_t small_lod, GrLOD_t large_lod, GrAspectRatio_t aspect, GrTextureFormat_t format);

// The level a draw samples: the bound texture's large LOD, checked against texture memory.
struct glide_texture_view {
    const uint8_t* texels;
    int width, height;  // texels, powers of two
    int side;           // the larger of the two: s and t run 0..256 across it
    int format;
};
// The bound texture, or false when the binding does not fit texture memory or names no level.
bool glide_texture_bound(glide_texture_view& view);

// The fast paths a test can turn off to compare against the general span chain.
constexpr FxU32 GLIDE_FAST_SPANS = 1;    // fused span functions for common states
constexpr FxU32 GLIDE_FAST_DECODED = 2;  // decoded copies of P_8 textures
constexpr FxU32 GLIDE_FAST_WIDE = 4;     // fused spans eight pixels a step, when the processor has AVX2
constexpr FxU32 GLIDE_FAST_WIDE512 = 8;  // with WIDE: that loop in AVX-512 encodings, when the processor has them
constexpr FxU32 GLIDE_FAST_WIDE16 = 16;  // with WIDE and WIDE512: sixteen pixels a step in 512-bit registers
constexpr FxU32 GLIDE_FAST_CONSTANT = 32;  // spans of one colour and depth code written without the chain
extern FxU32 glide_fast_paths;
// Counts the decoded copies freed so far: a pipeline that holds a copy is stale once it moves.
extern uint64_t glide_decoded_frees;

// A decoded copy of a P_8 view's level in texel pairs: texel j as a word (bytes r, g, b, a) at 2j
// and the texel below it at 2j + 1 (on the last row the texel itself), then one more pair (a
// copy of the last texel); nullptr when the view is not P_8 or the copies are off. Valid until the span functions are picked again:
// palette changes, downloads over the copy's texels and grTexSource mark the state dirty.
// lowest and highest, when given, receive each byte's least and greatest value over the copy's
// texels (so every bilinear mix of them lies inside, channel by channel).
const uint32_t* glide_texture_decoded(const glide_texture_view& view, uint32_t* lowest = nullptr,
                                      uint32_t* highest = nullptr);
