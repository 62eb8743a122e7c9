// Lamp cones as beam layers: the cone of a lamp_cone_record, the clippers of its faces (and of
// the Glide renderer's cone faces and grid lines), and each face's planes and span rows.
#pragma once
#include "engine/soft/soft.h"

#include <cstdint>

constexpr int cone_rim_points = 31;
constexpr int LAMP_CONE_POINTS = cone_rim_points + 1;   // the apex, then the rim
constexpr float LAMP_CONE_LENGTH = 480.0f;              // rim distance ahead of the lamp
constexpr float BEAM_APEX_STRENGTH = 9.0f, BEAM_RIM_STRENGTH = 1.0f;
constexpr uint32_t BEAM_LAYER_FLAG = 0x400;             // layer value = record | flag

// Cone rim direction j (0..30) at angle 2 pi j / 31: x = sin, y = cos.
struct cone_rim_directions {
    float sin[cone_rim_points], cos[cone_rim_points];
};
const cone_rim_directions& cone_rim();

// The current cone's points in view space, projected (near marker only).
extern view_vertex lamp_cone_vertices[LAMP_CONE_POINTS];
// The current cone's faces in walk order, each three byte offsets (point x 24) into
// lamp_cone_vertices: the apex, then two neighbouring rim points. (The engine core's
// lamp_cone_face_index is the Glide renderer's table of six offsets per face.)
extern uint16_t lamp_cone_faces[cone_rim_points][3];
// The face beam_face_setup takes from lamp_cone_faces.
extern uint32_t lamp_cone_face_current;

// Near/far and viewport clipping of one cone face (three byte offsets into `vertices`): back
// faces are not rejected but come out counter-clockwise, starting with the same vertex.
void clip_near_far_beam(const view_vertex* vertices, const uint16_t* tri);
// The same with neither a winding test nor a turn (the Glide renderer's cone faces).
void clip_near_far_cone_glide(const view_vertex* vertices, const uint16_t* tri);
// Clips the line from model_view_vertices[0] (A) to [1] (B) against the near and far planes and
// the view [view_left, view_right_last] x [view_top, view_bottom] and projects it:
// screen_polygon[0] / [1] hold B / A on the screen, clip_polygon[0] / [1].depth their 1/z.
void clip_line_3d();

// Fills lamp_cone_vertices and lamp_cone_faces for `cone`, seen from `camera`.
void lamp_cone_build(const md::span::lamp_cone_record& cone, const pose& camera);

// Turns the clipped face lamp_cone_face_current into beam layer beam_layer_total and enters its
// rows into the span buffer; nothing when it was clipped away, has no rows, no usable planes,
// or the beam layers are full.
void beam_face_setup();
// Fits record n's planes to setup_vertices. False (nothing written) for an index outside the
// records, vertex 0 at depth 0, a plane through the eye or values that are not numbers.
bool beam_layer_build(int32_t n);
// Enters the rows [edge_first_row, edge_end_row) of span_edge_table as spans of `layer`
// (record | BEAM_LAYER_FLAG).
void beam_rows_insert(uint32_t layer);
