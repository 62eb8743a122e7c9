// Screen sprites of the board frame: sorted by depth, near bubbles as faded ARGB1555 images,
// everything else as additive glows in a constant colour, quads clamped to the view.
#include "engine/glide/glide_frame.h"

#include "detmath/convert.h"
#include "engine/soft/soft.h"
#include "system/display.h"

#include <cmath>

using md::glide::GLIDE_SPRITE_CAPACITY;
using md::glide::glide_sprite_record;

// 255 minus the colour that shows (the additive mode subtracts the constant from the texel).
const uint32_t light_colour_table[256] = {
    0x000000FF, 0x423736FF, 0xA50028FF, 0x350903FF, 0x00AFE8FF, 0x316B08FF, 0x090075FF, 0xFFFFFFFF,
    0x0281BAFF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF,
    0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF,
    0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF,
    0x250200FF, 0xC2B009FF, 0xDC0D89FF, 0xFF0000FF, 0x4DB7CCFF, 0x000000FF, 0x0235B2FF,
    // 39..255: 0, the full texel shows.
};

namespace {

constexpr uint8_t SPRITE_BUBBLE = 201, SPRITE_EXPLOSION = 204, SPRITE_SMOKE = 207;


// The slot indexes the address table unchecked, so the caller must first hold it to 0 up to
// TEXTURE_SLOT_COUNT - 1, as both calls in glide_draw_sprites do.
void bind_slot(int32_t slot)
{
    glide_poly.texture_slot = slot;
    glide_poly.texture_address = uint32_t(texture_slot_address[slot]);
}

} // namespace

// Fills the shared polygon with corners in the order left-top, left-bottom, right-bottom,
// right-top. The clamped version rewrites texture coordinates by these indices, so the order must
// stay the same in both.
void glide_sprite_quad(float left, float top, float right, float bottom, float oow, float alpha)
{
    clipped_polygon.count = 4;
    GrVertex* v = glide_poly.vertices;
    const float xs[4] = {left, left, right, right};
    const float ys[4] = {top, bottom, bottom, top};
    // Glide takes s and t already multiplied by 1/w, hence the factor oow on the full 0 to 255
    // texture range.
    const float s[4] = {0.0f, 0.0f, 255.0f * oow, 255.0f * oow};
    const float t[4] = {0.0f, 255.0f * oow, 255.0f * oow, 0.0f};
    for (int k = 0; k < 4; ++k) {
        v[k].x = xs[k];
        v[k].y = ys[k];
        v[k].oow = oow;
        v[k].a = alpha;
        v[k].tmuvtx[0].sow = s[k];
        v[k].tmuvtx[0].tow = t[k];
        v[k].tmuvtx[0].oow = oow;
    }
}

// x, y is the centre and w, h are half sizes. A cut edge moves to the view bound and its texture
// coordinate moves in by 127 / half size per pixel, so the image is cropped, not squeezed. With
// view_right 640, x 630 and w 20, the right edge 650 is cut by 10 and s becomes 255 - 10 * 127 /
// 20 = 191.5.
void glide_sprite_quad_clamped(float x, float y, float w, float h, float oow, float alpha)
{
    const float left = x - w, right = x + w, top = y - h, bottom = y + h;
    float rl = glide_round16(left), rr = glide_round16(right), rt = glide_round16(top), rb = glide_round16(bottom);
    // Edges clamp when the unrounded value reaches the bound; the moved coordinate uses the
    // rounded one.
    float t_bottom = 255.0f, s_right = 255.0f, t_top = 0.0f, s_left = 0.0f;
    if (bottom >= view_bottom) {
        t_bottom = 255.0f - (rb - view_bottom) * 127.0f / h;
        rb = view_bottom;
    }
    if (right >= view_right) {
        s_right = 255.0f - (rr - view_right) * 127.0f / w;
        rr = view_right;
    }
    if (top <= view_top) {
        t_top = (view_top - rt) * 127.0f / h;
        rt = view_top;
    }
    if (left <= view_left) {
        s_left = (view_left - rl) * 127.0f / w;
        rl = view_left;
    }
    // This call writes the uncropped texture coordinates, so the cropped ones must be stored after
    // it.
    glide_sprite_quad(rl, rt, rr, rb, oow, alpha);
    GrVertex* v = glide_poly.vertices;
    v[0].tmuvtx[0].sow = s_left * oow, v[0].tmuvtx[0].tow = t_top * oow;
    v[1].tmuvtx[0].sow = s_left * oow, v[1].tmuvtx[0].tow = t_bottom * oow;
    v[2].tmuvtx[0].sow = s_right * oow, v[2].tmuvtx[0].tow = t_bottom * oow;
    v[3].tmuvtx[0].sow = s_right * oow, v[3].tmuvtx[0].tow = t_top * oow;
}

void glide_draw_sprites(uint32_t n)
{
    clipped_polygon.count = 4;
    // Limited before the sort, which would otherwise run past the key array.
    if (n > uint32_t(GLIDE_SPRITE_CAPACITY))
        n = uint32_t(GLIDE_SPRITE_CAPACITY);
    if (n > 1)
        md::span::layer_keys_sort(glide_sprite_keys, n);
    for (uint32_t k = 0; k < n; ++k) {
        // The low 16 bits of a key number its record, so sorting moves the keys alone.
        const uint32_t index = glide_sprite_keys[k] & 0xFFFF;
        if (index >= uint32_t(GLIDE_SPRITE_CAPACITY))
            continue;
        // Fields a to d depend on the type: left, right, top, bottom for a bubble, but centre x,
        // centre y, half width, half height for the others.
        const glide_sprite_record& r = glide_sprites[index];
        const float oow = r.inverse_depth;
        // The alpha factor 0.159375 is 255 / 1600, so a depth_key of 800 gives alpha 127.5.
        if (r.type == SPRITE_BUBBLE) {
            if (bubble_slot < 0 || bubble_slot >= TEXTURE_SLOT_COUNT)
                continue;
            // 255 x vz / 200: a bubble fades out as it comes nearer than 200 units.
            glide_sprite_quad(r.a, r.c, r.b, r.d, oow, float(r.depth_key) * 0.159375f);
            bind_slot(bubble_slot);
            glide_draw_poly_1555();
            continue;
        }
        // Types other than smoke and explosion fall to the flare, which ignores the frame.
        const int32_t slot = r.type == SPRITE_SMOKE       ? smoke_slot + r.frame
                             : r.type == SPRITE_EXPLOSION ? explosion_slot + r.frame
                                                          : flare_slot;
        // Tested after the frame is added, so a frame leading past the last slot is skipped too.
        if (slot < 0 || slot >= TEXTURE_SLOT_COUNT)
            continue;
        glide_sprite_quad_clamped(r.a, r.b, r.c, r.d, oow, 255.0f);
        bind_slot(slot);
        // The constant colour stays set in Glide until changed, so each glow sets its own before
        // drawing.
        glide_api.grConstantColorValue(light_colour_table[r.colour_index]);
        glide_draw_poly_additive();
    }
}
