// The board polygon and its five material modes, and the conversions from a clipped polygon.
#include "engine/glide/glide.h"

#include "sim/sim_step.h"
#include "system/display.h"
#include "system/pixel.h"

#include "detmath/convert.h"

#include <cmath>

using md::glide::GLIDE_POLY_VERTICES;

// Sends the board's polygons to Glide and holds the device state they are drawn under. A polygon
// in clipped_polygon becomes Glide vertices in glide_poly through one of two converters, then a
// draw routine picks the material and submits clipped_polygon.count vertices. Count, vertices,
// texture slot and texture address are shared globals, so they must be set before the draw.
// Opening sets a default blend, alpha combine, fog and depth state. The modes that change these
// put defaults back afterwards, because the simpler modes set only their texture and colour
// combine.
md::glide::setup_vertex setup_triangle[4];
md::glide::clipped_polygon_list clipped_polygon;
md::glide::glide_polygon glide_poly;
md::glide::screen_plane glide_planes[3];
const int glide_index_list[GLIDE_POLY_VERTICES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
uint8_t glide_device_open;
GrFog_t glide_fog_table[GR_FOG_TABLE_SIZE];

namespace {

// The drawn vertex count: the clippers' count, held to the polygon's 16 records.
int poly_count()
{
    // A count of 20 draws 16 vertices and a count of -1 draws none, so neither the index list nor
    // the vertex array is read past its end.
    const int32_t n = clipped_polygon.count;
    return n < 0 ? 0 : n > GLIDE_POLY_VERTICES ? GLIDE_POLY_VERTICES : n;
}

// The slot supplies only the texture size, while the address comes from glide_poly as it stands,
// so callers must set the two together. Smallest and largest level are the same because one level
// is used. A slot outside the table falls back to level 0.
void bind_texture(GrTextureFormat_t format)
{
    const int32_t slot = glide_poly.texture_slot;
    const GrLOD_t lod = slot >= 0 && slot < TEXTURE_SLOT_COUNT ? GrLOD_t(texture_slot_size[slot]) : GrLOD_t(0);
    texture_info.smallLod = lod;
    texture_info.largeLod = lod;
    texture_info.format = format;
    glide_api.grTexSource(GR_TMU0, glide_poly.texture_address, GR_MIPMAPLEVELMASK_BOTH, &texture_info);
}

void draw()
{
    const int n = poly_count();
    if (n > 0)
        glide_api.grDrawPolygon(n, glide_index_list, glide_poly.vertices);
}

// The blend, alpha and colour combine every mode leaves behind.
void default_blend_and_combine()
{
    glide_api.grAlphaBlendFunction(GR_BLEND_SRC_ALPHA, GR_BLEND_ONE_MINUS_SRC_ALPHA, GR_BLEND_ZERO, GR_BLEND_ZERO);
    glide_api.grAlphaCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                             GR_COMBINE_OTHER_ITERATED, FXFALSE);
}

} // namespace

float glide_snap16(float v)
{
    const float s = v * 16.0f;
    // 2147483520 is the largest float below 2^31, so the cast that follows cannot overflow. The
    // negated test also catches NaN, which fails every comparison.
    if (!(std::fabs(s) < 2147483520.0f))
        return v;
    // Truncation works toward zero on both sides: 10.99 gives 175.84, then 175, then 10.9375, and
    // -10.99 gives -10.9375.
    return float(int32_t(s)) / 16.0f;
}

float glide_round16(float v)
{
    const float s = v * 16.0f;
    if (!(std::fabs(s) < 2147483520.0f))
        return v;
    // Here 10.99 gives 175.84, then 176, then 11.0, where glide_snap16 would give 10.9375.
    return float(rne_i32(s)) / 16.0f;
}

int glide_open_close(int mode)
{
    if (mode == 2) {
        // The flag is cleared whether or not a shutdown was sent, so closing twice does no harm.
        if (glide_device_open && glide_api.grGlideShutdown)
            glide_api.grGlideShutdown();
        glide_device_open = 0;
        return 1;
    }
    // Without a bound library there is nothing to open (the start-up leaves 3dfx mode off then).
    if (mode != 1 || !board_found || !glide_active || glide_device_open || !glide_api.grGlideInit)
        return 1;
    glide_api.grGlideInit();
    GrHwConfiguration hardware{};
    // Either failure from here on shuts the library down again and leaves glide_device_open at 0,
    // so a later mode 1 call starts over from grGlideInit.
    if (!glide_api.grSstQueryHardware(&hardware)) {
        glide_api.grGlideShutdown();
        return 1;
    }
    glide_api.grSstSelect(0);
    if (!glide_api.grSstWinOpen(0, GR_RESOLUTION_640x480, GR_REFRESH_60Hz, GR_COLORFORMAT_RGBA, GR_ORIGIN_UPPER_LEFT,
                                2, 1)) {
        glide_api.grGlideShutdown();
        return 1;
    }
    glide_api.grClipWindow(0, 0, 640, 480);
    glide_api.grDitherMode(GR_DITHER_4x4);
    glide_api.grConstantColorValue(0x000000FF);
    glide_api.grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                             GR_COMBINE_OTHER_ITERATED, FXFALSE);
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    // Depth testing works on w, which Glide derives from each vertex's oow, and the nearer pixel
    // wins. Vertices therefore need a valid oow even when they carry no texture.
    glide_api.grDepthBufferMode(GR_DEPTHBUFFER_WBUFFER);
    glide_api.grDepthBufferFunction(GR_CMP_LESS);
    glide_api.grDepthMask(FXTRUE);
    glide_api.grColorMask(FXTRUE, FXFALSE);
    // With key 0, a pixel whose "other" input to the colour combine is pure black is dropped,
    // which makes black texels see-through.
    glide_api.grChromakeyMode(GR_CHROMAKEY_ENABLE);
    glide_api.grChromakeyValue(0);
    glide_api.grTexCombine(GR_TMU0, GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_ZERO, GR_COMBINE_FUNCTION_SCALE_OTHER,
                           GR_COMBINE_FACTOR_LOCAL_ALPHA, FXFALSE, FXFALSE);
    glide_api.grAlphaCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                             GR_COMBINE_OTHER_ITERATED, FXFALSE);
    // Each colour combine call replaces the one before, so this one is in force after opening. The
    // constant colour set above is black, so adding it leaves the texture colour unchanged.
    glide_api.grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL, GR_COMBINE_FACTOR_ONE,
                             GR_COMBINE_LOCAL_CONSTANT, GR_COMBINE_OTHER_TEXTURE, FXFALSE);
    glide_api.grAlphaBlendFunction(GR_BLEND_SRC_ALPHA, GR_BLEND_ONE_MINUS_SRC_ALPHA, GR_BLEND_ZERO, GR_BLEND_ZERO);
    glide_api.grFogMode(GR_FOG_WITH_TABLE);
    glide_api.grFogColorValue(0x08102000);
    // The fog amount is 1 - exp(-(0.0007 w)^2): at w = 1000 that is about 39 percent. The table
    // takes effect only once grFogTable has sent it.
    glide_api.guFogGenerateExp2(glide_fog_table, 0.0007f);
    glide_api.grFogTable(glide_fog_table);
    glide_api.grTexClampMode(GR_TMU0, GR_TEXTURECLAMP_CLAMP, GR_TEXTURECLAMP_CLAMP);
    glide_api.guTexMemReset();
    glide_api.grTexFilterMode(GR_TMU0, GR_TEXTUREFILTER_BILINEAR, GR_TEXTUREFILTER_BILINEAR);
    // Depth is cleared to the farthest value, so under the "less" test the first nearer pixel
    // drawn is accepted.
    glide_api.grBufferClear(background_colour, 0, 0xFFFF);
    display_is_565 = true;
    // Set last, once the window and its state exist. The return value is 1 on failure too, so this
    // flag is what tells whether the board is open.
    glide_device_open = 1;
    return 1;
}

// Sets no blend of its own: under the default state the vertex alpha decides how much of the frame
// shows through.
void glide_draw_poly_565()
{
    bind_texture(GR_TEXFMT_RGB_565);
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    draw();
}

void glide_draw_poly_pal8()
{
    bind_texture(GR_TEXFMT_P_8);
    glide_api.grAlphaCombine(GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_ZERO, GR_COMBINE_LOCAL_ITERATED,
                             GR_COMBINE_OTHER_CONSTANT, FXFALSE);
    // Opaque: the new pixel replaces the old one and vertex alpha has no effect.
    glide_api.grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO, GR_BLEND_ZERO);
    glide_api.grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_ITERATED,
                             GR_COMBINE_OTHER_TEXTURE, FXFALSE);
    const int n = poly_count();
    // Raises the vertex light by a fixed bluish minimum: an unlit corner becomes 32, 42, 52, and a
    // red of 240 stops at 255. The sums are written back into glide_poly, so a second draw needs
    // the vertices converted again or the light is added twice.
    for (int i = 0; i < n; ++i) {
        GrVertex& v = glide_poly.vertices[i];
        v.r = std::fmin(v.r + 32.0f, 255.0f);
        v.g = std::fmin(v.g + 42.0f, 255.0f);
        v.b = std::fmin(v.b + 52.0f, 255.0f);
    }
    draw();
    default_blend_and_combine();
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
}

void glide_draw_poly_1555()
{
    bind_texture(GR_TEXFMT_ARGB_1555);
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
    draw();
}

void glide_draw_poly_flat()
{
    // No texture is bound. The constant-colour combine stays in force afterwards, which is why the
    // textured modes choose their own before drawing.
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_CCRGB);
    draw();
}

void glide_draw_poly_additive()
{
    bind_texture(GR_TEXFMT_ALPHA_8);
    glide_api.grAlphaCombine(GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_ZERO, GR_COMBINE_LOCAL_CONSTANT,
                             GR_COMBINE_OTHER_CONSTANT, FXFALSE);
    glide_api.grAlphaBlendFunction(GR_BLEND_ONE, GR_BLEND_ONE, GR_BLEND_ZERO, GR_BLEND_ZERO);
    // The constant is subtracted from the texel, so callers pass 255 minus the wanted colour. With
    // a constant of 55, a texel of 255 adds 200 and a texel of 40 adds nothing.
    glide_api.grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER_MINUS_LOCAL, GR_COMBINE_FACTOR_ONE,
                             GR_COMBINE_LOCAL_CONSTANT, GR_COMBINE_OTHER_TEXTURE, FXFALSE);
    // All 16 records are zeroed, not just the drawn ones, so a later blended draw has to write its
    // own alpha.
    for (GrVertex& v : glide_poly.vertices)
        v.a = 0.0f;
    // Depth is still tested but not written, so a glow does not hide what is drawn behind it
    // later.
    glide_api.grDepthMask(FXFALSE);
    // Black fog makes a distant glow fade to nothing; a coloured fog would be added to the frame
    // as a visible patch.
    glide_api.grFogColorValue(0);
    draw();
    glide_api.grFogColorValue(background_colour);
    glide_api.grDepthMask(FXTRUE);
    glide_api.grAlphaBlendFunction(GR_BLEND_SRC_ALPHA, GR_BLEND_ONE_MINUS_SRC_ALPHA, GR_BLEND_ZERO, GR_BLEND_ZERO);
    glide_api.grColorCombine(GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL, GR_COMBINE_FACTOR_ONE,
                             GR_COMBINE_LOCAL_CONSTANT, GR_COMBINE_OTHER_TEXTURE, FXFALSE);
    glide_api.grAlphaCombine(GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                             GR_COMBINE_OTHER_ITERATED, FXFALSE);
    glide_api.guColorCombineFunction(GR_COLORCOMBINE_DECAL_TEXTURE);
}

void glide_vertices_uv()
{
    const int n = poly_count();
    for (int i = 0; i < n; ++i) {
        // The count can reach 16 but the clipped list has 10 records, so indices 10 to 15 repeat
        // record 0.
        const clip_vertex& c = clipped_polygon.vertices[i < md::glide::CLIPPED_POLYGON_RECORDS ? i : 0];
        GrVertex& v = glide_poly.vertices[i];
        v.x = glide_snap16(c.sx);
        v.y = glide_snap16(c.sy);
        v.oow = c.depth;
        // Texture coordinates arrive already divided by z, the form Glide needs beside oow for
        // perspective-correct texturing.
        v.tmuvtx[0].sow = c.u_over_z;
        v.tmuvtx[0].tow = c.v_over_z;
        v.tmuvtx[0].oow = c.depth;
        v.a = c.attr0;
        v.r = c.attr1;
        v.g = c.attr2;
        v.b = c.attr3;
    }
}

void glide_vertices_plane()
{
    const int n = poly_count();
    const md::glide::screen_plane& A = glide_planes[0];
    const md::glide::screen_plane& B = glide_planes[1];
    const md::glide::screen_plane& C = glide_planes[2];
    for (int i = 0; i < n; ++i) {
        const clip_vertex& c = clipped_polygon.vertices[i < md::glide::CLIPPED_POLYGON_RECORDS ? i : 0];
        GrVertex& v = glide_poly.vertices[i];
        const float dx = c.sx - proj_centre_x;
        const float dy = c.sy - proj_centre_y;
        // p is 1/z at this pixel. For p = 0.1, z is 10 and the result below is 1/9; for p = 2 it
        // comes out as -2 and is replaced by 1.
        const float p = A.at_centre + A.dx * dx + A.dy * dy;
        // One unit nearer than the plane. On the near plane (z = 1) that is infinitely near,
        // of either sign through rounding: such a vertex gets the nearest depth the board
        // holds (w = 1) instead.
        float oow = 1.0f / (1.0f / p - 1.0f);
        if (!std::isfinite(oow) || oow <= 0.0f)
            oow = 1.0f;
        v.oow = oow;
        v.tmuvtx[0].sow = B.at_centre + B.dx * dx + B.dy * dy;
        v.tmuvtx[0].tow = C.at_centre + C.dx * dx + C.dy * dy;
        v.tmuvtx[0].oow = oow;
        v.a = 255.0f;
        v.r = v.g = v.b = 0.0f;
        v.x = glide_snap16(c.sx);
        v.y = glide_snap16(c.sy);
    }
}

// The caller must already have set the texture slot, its address and the palette. Conversion has
// to run before each draw because the draw brightens the vertices in place.
void glide_submit_clipped_triangle()
{
    if (clipped_polygon.clipped_away)
        return;
    glide_vertices_uv();
    glide_draw_poly_pal8();
}
