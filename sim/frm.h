// Collision and mount meshes (".frm" images from the data pack) checked once and read through a
// bounded view: hull vertices, hull meshes (faces with a first corner and an inward normal),
// emitter segments and launch points.
#pragma once
#include "core/core.h"

#include <cstdint>

// The most hull vertices and hull faces (over all hull meshes) of a usable collision mesh. Every
// model lives in the model heap, so no loaded mesh holds more; a view takes a block beyond them
// (an image from outside the heap) as unusable.
constexpr uint32_t FRM_HULL_VERTEX_MAX = MODEL_HEAP_BYTES / 12;
constexpr uint32_t FRM_HULL_FACE_MAX = MODEL_HEAP_BYTES / 16;

struct frm_view {
    const uint8_t* hull = nullptr; // hull_count vertices, 3 floats each
    uint32_t hull_count = 0;
    // Hull meshes in file order: per mesh a uint32 face count F, then F faces of {uint32 corner
    // index, 3 floats normal}; a count of 0 ends the block. Every corner is below hull_count.
    // nullptr when the block is absent or does not hold together (the object meets nothing).
    const uint8_t* planes = nullptr;
    uint32_t mesh_count = 0;
    uint32_t face_count = 0;        // over all meshes
    const uint8_t* segments = nullptr; // segment_count segments, 6 floats each (end 0, end 1)
    uint32_t segment_count = 0;
    const uint8_t* launch = nullptr;   // launch_count points, 3 floats each
    uint32_t launch_count = 0;
};

// The checked view of a collision mesh loaded in the model table; false (empty view) for nullptr
// or an image that is not a loaded model. Views are cached per model and re-checked when the
// model table changes.
bool frm_view_get(const uint8_t* mesh, frm_view* out);
// Forgets every cached view (after the models are loaded again).
void frm_views_reset();
// The same for any image of known size (tests, tools); nothing is cached.
bool frm_view_parse(const uint8_t* image, uint32_t bytes, frm_view* out);

inline uint32_t frm_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline float frm_f32(const uint8_t* p)
{
    const uint32_t u = frm_u32(p);
    float f;
    __builtin_memcpy(&f, &u, 4);
    return f;
}
// Three floats starting at p.
inline void frm_vec3(const uint8_t* p, float* out)
{
    out[0] = frm_f32(p), out[1] = frm_f32(p + 4), out[2] = frm_f32(p + 8);
}
