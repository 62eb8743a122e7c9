#include "span/span_beam.h"

namespace md::span {

void beam_slot_fill(BeamSlot& k, const SpanState& s, float proj_centre_y, const beam_layer& b, uint32_t x0,
                    uint32_t x1)
{
    const float dy = s.row_y - proj_centre_y;

    // At x0: face depth, the slot's depth-cue segment, face light.
    const float dx0 = float(x0) - s.proj_centre_x;
    const float zf0 = 1.0f / (b.inv_z_at_centre + b.inv_z_dx * dx0 + b.inv_z_dy * dy);
    const float f0 = zf0 * 524288.0f;
    const uint32_t key0 = uint32_t(rne_i32(zf0 * 65536.0f));
    k.cue = DepthCueWalk{};
    k.cue.start(s, key0);
    const float beam0 = b.beam_at_centre + b.beam_dx * dx0 + b.beam_dy * dy;
    const float w0 = beam0 * zf0 + k.cue.term(s, zf0) - 8.0f;
    k.face_depth = face_depth_fixed(f0);
    k.face_light = rne_i32(w0);
    k.start_face_depth = f0;
    k.start_face_light = w0;

    // At the first run boundary: the planes only.
    const float dxb = float((x0 & ~15u) + 16) - s.proj_centre_x;
    k.boundary_inv_z = b.inv_z_at_centre + b.inv_z_dx * dxb + b.inv_z_dy * dy;
    k.boundary_beam = b.beam_at_centre + b.beam_dx * dxb + b.beam_dy * dy;

    // At x1: face depth and light, the walk direction (towards larger thresholds when the face
    // recedes along the span) and the end's segment found from x0's in that direction.
    const float dxe = float(x1) - s.proj_centre_x;
    const float ze = 1.0f / (b.inv_z_at_centre + b.inv_z_dx * dxe + b.inv_z_dy * dy);
    const uint32_t key_e = uint32_t(rne_i32(ze * 65536.0f));
    k.cue.towards_smaller = key0 < key_e;
    DepthCueWalk at_end = k.cue;
    at_end.move(s, key_e);
    const float beam_e = b.beam_at_centre + b.beam_dx * dxe + b.beam_dy * dy;
    k.end_face_depth = ze * 524288.0f;
    k.end_face_light = beam_e * ze + at_end.term(s, ze) - 8.0f;

    k.inv_z_dx16 = b.inv_z_dx16;
    k.beam_dx16 = b.beam_dx16;
}

bool draw_span_beams(const SpanState& s, const SpanPart& part, const SpanLayerTables& t, bool tex128)
{
    const uint32_t x0 = part.x0, x1 = part.x1, w = part.layer_word;
    switch (part.routine) {
    case SpanRoutine::Beam1:
        tex128 ? draw_span_beam1_tex128(s, x0, x1, w, t) : draw_span_beam1_tex64(s, x0, x1, w, t);
        return true;
    case SpanRoutine::Beam2:
        tex128 ? draw_span_beam2_tex128(s, x0, x1, w, t) : draw_span_beam2_tex64(s, x0, x1, w, t);
        return true;
    case SpanRoutine::Beam3:
        tex128 ? draw_span_beam3_tex128(s, x0, x1, part.entry, w, t)
               : draw_span_beam3_tex64(s, x0, x1, part.entry, w, t);
        return true;
    default: return false;
    }
}

} // namespace md::span
