// libglide2x.so: board and window, rendering state, the library entries, the utilities and the
// call record. Drawing is in glide_raster.cpp, textures in glide_texture.cpp, buffers and the
// linear frame buffer in glide_lfb.cpp.
#include "platform/glide/glide_convert.h"
#include "platform/glide/glide_device.h"
#include "platform/glide/glide_record.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Keeps the one global device and the library entries that set it up. A setter copies its
// arguments into glide_dev.st, and most then raise glide_dev.dirty so that a later draw picks its
// span functions again. The order matters at the start: grGlideInit marks the library as
// initialised, grSstWinOpen refuses without that, and both put the rendering state back to its
// defaults. The fog utilities only compute values for the caller, and the call record is a
// separate text log with its own static buffer.
glide_device glide_dev;

namespace {

// Recorded names, each followed by a newline, with a zero byte after the last. Being static it
// starts zeroed, so it reads as an empty string before the first recording.
char record_text[64 * 1024];
// Bytes in use, not counting the closing zero; it stays below the size of record_text.
size_t record_used;
bool recording;
FxU32 record_dropped;

// The braces fill the glide_combine by position, so this order has to match the order of its
// fields. Values are not checked here. Each caller passes a combine that lies in glide_dev.st,
// which is why the dirty flag is raised here once for all of them.
void set_combine(glide_combine& c, GrCombineFunction_t function, GrCombineFactor_t factor, GrCombineLocal_t local,
                 GrCombineOther_t other, FxBool invert)
{
    c = {function, factor, local, other, invert};
    glide_dev.dirty = true;
}

// The combine settings behind guColorCombineFunction's names.
void colour_combine_preset(GrColorCombineFnc_t fnc)
{
    glide_combine& c = glide_dev.st.colour;
    switch (fnc) {
    case GR_COLORCOMBINE_ZERO:
        // Zero without inversion gives black. GR_COLORCOMBINE_ONE below is the same setting with
        // the invert flag at 1, which turns it into full white.
        set_combine(c, GR_COMBINE_FUNCTION_ZERO, GR_COMBINE_FACTOR_NONE, GR_COMBINE_LOCAL_NONE, GR_COMBINE_OTHER_NONE, 0);
        break;
    case GR_COLORCOMBINE_CCRGB:
        set_combine(c, GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_NONE, GR_COMBINE_LOCAL_CONSTANT, GR_COMBINE_OTHER_NONE,
                    0);
        break;
    case GR_COLORCOMBINE_ITRGB:
    case GR_COLORCOMBINE_ITRGB_DELTA0:
        set_combine(c, GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_NONE, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_NONE, 0);
        break;
    case GR_COLORCOMBINE_DECAL_TEXTURE:
        // The texture is the "other" input, scaled by one, so it passes unchanged and the local
        // input has no part in the result.
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_NONE,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_TIMES_CCRGB:
        // The factor is the local input itself, here the constant colour, so the result is texture
        // times constant. The next case differs only in taking the iterated colour as local.
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_CONSTANT,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_TIMES_ITRGB:
    case GR_COLORCOMBINE_TEXTURE_TIMES_ITRGB_DELTA0:
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_TIMES_ITRGB_ADD_ALPHA:
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL_ALPHA, GR_COMBINE_FACTOR_LOCAL,
                    GR_COMBINE_LOCAL_ITERATED, GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_TIMES_ALPHA:
        // Only the alpha of the iterated input is used as the factor; its RGB does not enter the
        // result.
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL_ALPHA, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_TIMES_ALPHA_ADD_ITRGB:
    case GR_COLORCOMBINE_DIFF_SPEC_A:
        // Texture times iterated alpha, plus the iterated RGB: the one local input supplies both
        // the factor and the added term.
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL, GR_COMBINE_FACTOR_LOCAL_ALPHA,
                    GR_COMBINE_LOCAL_ITERATED, GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_ADD_ITRGB:
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_TEXTURE_SUB_ITRGB:
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER_MINUS_LOCAL, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_CCRGB_BLEND_ITRGB_ON_TEXALPHA:
        // A blend is factor * (other - local) + local. Texture alpha 0 therefore leaves the
        // iterated colour, and full texture alpha gives the constant colour.
        set_combine(c, GR_COMBINE_FUNCTION_BLEND, GR_COMBINE_FACTOR_TEXTURE_ALPHA, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_CONSTANT, 0);
        break;
    case GR_COLORCOMBINE_DIFF_SPEC_B:
        set_combine(c, GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_COLORCOMBINE_ONE:
        set_combine(c, GR_COMBINE_FUNCTION_ZERO, GR_COMBINE_FACTOR_NONE, GR_COMBINE_LOCAL_NONE, GR_COMBINE_OTHER_NONE, 1);
        break;
    default:
        break;  // unknown names leave the combine as it is
    }
}

} // namespace

// ---- Call record.
void glide_record(const char* name)
{
    if (!recording)
        return;
    const size_t n = std::strlen(name);
    // The 2 covers the newline and the closing zero. A 10-letter name needs 12 bytes, so it still
    // fits with 65524 of the 65536 in use and puts the zero in the last byte. A name that does not
    // fit is counted and left out whole, yet recording goes on, so a shorter one may still be
    // added after it.
    if (record_used + n + 2 > sizeof record_text) {
        ++record_dropped;
        return;
    }
    std::memcpy(record_text + record_used, name, n);
    record_used += n;
    record_text[record_used++] = '\n';
    // The zero is not counted in record_used, so the next name overwrites it and the text stays
    // one string.
    record_text[record_used] = 0;
}

// Starts from nothing each time: the former text and drop count are lost, also for a caller still
// holding the pointer from mdGlideRecordText.
void mdGlideRecordStart(void)
{
    record_used = 0;
    record_text[0] = 0;
    record_dropped = 0;
    recording = true;
}
// The text and the drop count stay readable until the next start.
void mdGlideRecordStop(void) { recording = false; }
// Returns the static buffer itself, not a copy, so its contents change while recording is on.
const char* mdGlideRecordText(void) { return record_text; }
FxU32 mdGlideRecordDropped(void) { return record_dropped; }

// ---- State defaults and colours.
void glide_state_reset()
{
    glide_render_state& s = glide_dev.st;
    // Every field goes back to its default value first; the lines below name only those that need
    // something set explicitly.
    s = {};
    // Iterated colour scaled by one, so vertex colours pass through untextured. Alpha gets the
    // same setting.
    s.colour = {GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_ITERATED,
                GR_COMBINE_OTHER_ITERATED, 0};
    s.alpha = s.colour;
    // The texture unit hands on its own texel. Its local and other fields stay 0 because
    // grTexCombine has no arguments for them.
    s.tex_rgb = {GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_NONE, 0, 0, 0};
    s.tex_alpha = s.tex_rgb;
    // Source times one plus destination times zero: a drawn pixel replaces what was there.
    s.blend_src = GR_BLEND_ONE;
    s.blend_dst = GR_BLEND_ZERO;
    s.blend_alpha_src = GR_BLEND_ONE;
    s.blend_alpha_dst = GR_BLEND_ZERO;
    s.depth_mode = GR_DEPTHBUFFER_DISABLE;
    s.depth_function = GR_CMP_LESS;
    s.depth_mask = FXFALSE;
    s.rgb_mask = FXTRUE;
    s.alpha_mask = FXFALSE;
    s.fog_mode = GR_FOG_DISABLE;
    s.cull_mode = GR_CULL_DISABLE;
    // The upper clip edges are the screen size itself, one past the last column and row.
    s.clip_maxx = GLIDE_W;
    s.clip_maxy = GLIDE_H;
    s.clamp_s = s.clamp_t = GR_TEXTURECLAMP_WRAP;
    s.min_filter = s.mag_filter = GR_TEXTUREFILTER_POINT_SAMPLED;
    // Until a texture is chosen, the state describes a single 1x1 level in 565 format.
    s.tex_small_lod = s.tex_large_lod = GR_LOD_1;
    s.tex_aspect = GR_ASPECT_1x1;
    s.tex_format = GR_TEXFMT_RGB_565;
    s.dither = GR_DITHER_DISABLE;
    s.origin = GR_ORIGIN_UPPER_LEFT;
    s.render_buffer = GR_BUFFER_BACKBUFFER;
    glide_dev.dirty = true;
}

// Writes red, green, blue, alpha in that order, whatever the packed order is. For 0x80FF4020, ARGB
// gives FF 40 20 with alpha 80, while RGBA gives 80 FF 40 with alpha 20. The format in force at
// the moment of the call counts: a colour stored earlier is not unpacked again.
void glide_colour_unpack(GrColor_t c, FxU8 out[4])
{
    const FxU8 b3 = FxU8(c >> 24), b2 = FxU8(c >> 16), b1 = FxU8(c >> 8), b0 = FxU8(c);
    switch (glide_dev.colour_format) {
    case GR_COLORFORMAT_ABGR: out[0] = b0, out[1] = b1, out[2] = b2, out[3] = b3; break;
    case GR_COLORFORMAT_RGBA: out[0] = b3, out[1] = b2, out[2] = b1, out[3] = b0; break;
    case GR_COLORFORMAT_BGRA: out[0] = b1, out[1] = b2, out[2] = b3, out[3] = b0; break;
    default: out[0] = b2, out[1] = b1, out[2] = b0, out[3] = b3; break;  // ARGB
    }
}

// ---- Board and window.
void grSstIdle(void) { GLIDE_ENTRY(); }
FxU32 grSstVideoLine(void) { GLIDE_ENTRY(); return 0; }
// Fixed at true, so a caller polling until the retrace begins leaves its loop on the first call.
FxBool grSstVRetraceOn(void) { GLIDE_ENTRY(); return FXTRUE; }
FxBool grSstIsBusy(void) { GLIDE_ENTRY(); return FXFALSE; }

// Only 640x480 is offered; the window handle is unused (the shell presents the front buffer).
FxBool grSstWinOpen(FxU32, GrScreenResolution_t resolution, GrScreenRefresh_t, GrColorFormat_t color_format,
                    GrOriginLocation_t origin, int, int)
{
    GLIDE_ENTRY();
    // A refusal comes before anything is changed, so an already open window and its state survive
    // it.
    if (!glide_dev.initialised || resolution != GR_RESOLUTION_640x480)
        return FXFALSE;
    // Formats outside the four known codes fall back to ARGB. The test relies on those codes
    // running without a gap from ARGB to BGRA.
    glide_dev.colour_format = color_format >= GR_COLORFORMAT_ARGB && color_format <= GR_COLORFORMAT_BGRA
                                  ? color_format
                                  : GR_COLORFORMAT_ARGB;
    glide_state_reset();
    // Must follow glide_state_reset, which sets the origin to upper left and would undo a
    // lower-left request.
    glide_dev.st.origin = origin == GR_ORIGIN_LOWER_LEFT ? GR_ORIGIN_LOWER_LEFT : GR_ORIGIN_UPPER_LEFT;
    glide_dev.front = 0;
    glide_dev.write_locks = glide_dev.read_locks = 0;
    std::memset(glide_colour_buffers, 0, sizeof glide_colour_buffers);
    // Filling with 0xFF bytes gives the largest unsigned depth, so under the default GR_CMP_LESS
    // any smaller depth passes.
    std::memset(glide_depth_buffer, 0xFF, sizeof glide_depth_buffer);
    glide_dev.window_open = true;
    return FXTRUE;
}

void grSstWinClose(void)
{
    GLIDE_ENTRY();
    glide_dev.window_open = false;
}
// The control code is ignored; the answer only tells whether the window is open.
FxBool grSstControl(FxU32) { GLIDE_ENTRY(); return glide_dev.window_open ? FXTRUE : FXFALSE; }

// One board, always: the shell leaves it unused when the game starts with "no3dfx".
FxBool grSstQueryBoards(GrHwConfiguration* hwconfig)
{
    GLIDE_ENTRY();
    if (!hwconfig)
        return FXFALSE;
    std::memset(hwconfig, 0, sizeof *hwconfig);
    hwconfig->num_sst = 1;
    return FXTRUE;
}

FxBool grSstQueryHardware(GrHwConfiguration* hwconfig)
{
    GLIDE_ENTRY();
    if (!hwconfig)
        return FXFALSE;
    // Clears the caller's whole structure, so the second texture unit and the unused board slots
    // read as zero.
    std::memset(hwconfig, 0, sizeof *hwconfig);
    hwconfig->num_sst = 1;
    hwconfig->SSTs[0].type = GR_SSTTYPE_VOODOO;
    GrVoodooConfig_t& v = hwconfig->SSTs[0].sstBoard.VoodooConfig;
    v.fbRam = 4;
    v.fbiRev = 2;
    v.nTexelfx = 1;
    v.tmuConfig[0].tmuRev = 1;
    // Bytes to whole megabytes: 2097152 >> 20 is 2.
    v.tmuConfig[0].tmuRam = int(GLIDE_TEXMEM_BYTES >> 20);
    return FXTRUE;
}

// Any value other than lower left counts as upper left.
void grSstOrigin(GrOriginLocation_t origin)
{
    GLIDE_ENTRY();
    glide_dev.st.origin = origin == GR_ORIGIN_LOWER_LEFT ? GR_ORIGIN_LOWER_LEFT : GR_ORIGIN_UPPER_LEFT;
}
void grSstSelect(int which_sst)
{
    GLIDE_ENTRY();
    glide_dev.selected_board = which_sst;
}
FxU32 grSstScreenHeight(void) { GLIDE_ENTRY(); return GLIDE_H; }
FxU32 grSstScreenWidth(void) { GLIDE_ENTRY(); return GLIDE_W; }
FxU32 grSstStatus(void) { GLIDE_ENTRY(); return 0; }
// No pixel counts are gathered here, so the caller gets zeros.
void grSstPerfStats(GrSstPerfStats_t* stats)
{
    GLIDE_ENTRY();
    if (stats)
        std::memset(stats, 0, sizeof *stats);
}
void grSstResetPerfStats(void) { GLIDE_ENTRY(); }
// Clears the two counters that grTriStats reports.
void grResetTriStats(void)
{
    GLIDE_ENTRY();
    glide_dev.tris_processed = glide_dev.tris_drawn = 0;
}
// Either pointer may be null when the caller wants just one count.
void grTriStats(FxU32* processed, FxU32* drawn)
{
    GLIDE_ENTRY();
    if (processed)
        *processed = glide_dev.tris_processed;
    if (drawn)
        *drawn = glide_dev.tris_drawn;
}

// ---- Rendering state. Values are stored as given and bounded when a draw picks its span
// functions.
void grAlphaBlendFunction(GrAlphaBlendFnc_t rgb_sf, GrAlphaBlendFnc_t rgb_df, GrAlphaBlendFnc_t alpha_sf,
                          GrAlphaBlendFnc_t alpha_df)
{
    GLIDE_ENTRY();
    glide_render_state& s = glide_dev.st;
    s.blend_src = rgb_sf;
    s.blend_dst = rgb_df;
    s.blend_alpha_src = alpha_sf;
    s.blend_alpha_dst = alpha_df;
    glide_dev.dirty = true;
}
void grAlphaCombine(GrCombineFunction_t function, GrCombineFactor_t factor, GrCombineLocal_t local,
                    GrCombineOther_t other, FxBool invert)
{
    GLIDE_ENTRY();
    set_combine(glide_dev.st.alpha, function, factor, local, other, invert);
}
void grColorCombine(GrCombineFunction_t function, GrCombineFactor_t factor, GrCombineLocal_t local,
                    GrCombineOther_t other, FxBool invert)
{
    GLIDE_ENTRY();
    set_combine(glide_dev.st.colour, function, factor, local, other, invert);
}
// Not offered: iterated RGB lighting under alpha control, and the alpha test.
void grAlphaControlsITRGBLighting(FxBool) { GLIDE_ENTRY(); }
void grAlphaTestFunction(GrCmpFnc_t) { GLIDE_ENTRY(); }
void grAlphaTestReferenceValue(GrAlpha_t) { GLIDE_ENTRY(); }
void grChromakeyMode(GrChromakeyMode_t mode)
{
    GLIDE_ENTRY();
    glide_dev.st.chroma_mode = mode;
    glide_dev.dirty = true;
}
// The key is unpacked with the current colour format, so the window should be open before it is
// set.
void grChromakeyValue(GrColor_t value)
{
    GLIDE_ENTRY();
    glide_colour_unpack(value, glide_dev.st.chroma_key);
    glide_dev.dirty = true;
}
void grClipWindow(FxU32 minx, FxU32 miny, FxU32 maxx, FxU32 maxy)
{
    GLIDE_ENTRY();
    // Compares as unsigned, so a negative number passed by the caller arrives as a huge value and
    // becomes the upper bound, not a negative edge. With a width of 640, both 700 and 0xFFFFFFFF
    // become 640. A minimum above its maximum is not swapped.
    auto bound = [](FxU32 v, int hi) { return v > FxU32(hi) ? hi : int(v); };
    glide_render_state& s = glide_dev.st;
    s.clip_minx = bound(minx, GLIDE_W);
    s.clip_miny = bound(miny, GLIDE_H);
    s.clip_maxx = bound(maxx, GLIDE_W);
    s.clip_maxy = bound(maxy, GLIDE_H);
}
void grColorMask(FxBool rgb, FxBool a)
{
    GLIDE_ENTRY();
    glide_dev.st.rgb_mask = rgb;
    glide_dev.st.alpha_mask = a;
    glide_dev.dirty = true;
}
void grCullMode(GrCullMode_t mode)
{
    GLIDE_ENTRY();
    glide_dev.st.cull_mode = mode;
}
// The colour setters mark the state dirty too: the wide spans and the spans of one colour hold
// values formed at the pick.
void grConstantColorValue(GrColor_t value)
{
    GLIDE_ENTRY();
    glide_colour_unpack(value, glide_dev.st.constant);
    glide_dev.dirty = true;
}
void grConstantColorValue4(float a, float r, float g, float b)
{
    GLIDE_ENTRY();
    // The arguments come alpha first but the state holds red, green, blue, alpha; this array does
    // the reordering.
    const float v[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) {
        // Limits the value before the conversion, since a byte cast afterwards would wrap: 300
        // becomes 255 here, where the cast would leave 44.
        const float c = v[i] > 0.0f ? (v[i] < 255.0f ? v[i] : 255.0f) : 0.0f;  // NaN gives 0
        // Rounds by the current SSE mode, to nearest by default, where a plain cast would cut off:
        // 254.6 gives 255.
        glide_dev.st.constant[i] = FxU8(_mm_cvtss_si32(_mm_set_ss(c)));
    }
    glide_dev.dirty = true;
}
// Depth bias is not offered.
void grDepthBiasLevel(FxI16) { GLIDE_ENTRY(); }
void grDepthBufferFunction(GrCmpFnc_t function)
{
    GLIDE_ENTRY();
    glide_dev.st.depth_function = function;
    glide_dev.dirty = true;
}
void grDepthBufferMode(GrDepthBufferMode_t mode)
{
    GLIDE_ENTRY();
    glide_dev.st.depth_mode = mode;
    glide_dev.dirty = true;
}
void grDepthMask(FxBool mask)
{
    GLIDE_ENTRY();
    glide_dev.st.depth_mask = mask;
    glide_dev.dirty = true;
}
// Resets blending, chroma key, depth buffering and fog only. The combine units, write masks,
// culling and clip window keep their settings.
void grDisableAllEffects(void)
{
    GLIDE_ENTRY();
    glide_render_state& s = glide_dev.st;
    s.blend_src = s.blend_alpha_src = GR_BLEND_ONE;
    s.blend_dst = s.blend_alpha_dst = GR_BLEND_ZERO;
    s.chroma_mode = GR_CHROMAKEY_DISABLE;
    s.depth_mode = GR_DEPTHBUFFER_DISABLE;
    s.fog_mode = GR_FOG_DISABLE;
    glide_dev.dirty = true;
}
// Dithering is stored but never applied: pictures stay exact.
void grDitherMode(GrDitherMode_t mode)
{
    GLIDE_ENTRY();
    glide_dev.st.dither = mode;
}
void grFogColorValue(GrColor_t fogcolor)
{
    GLIDE_ENTRY();
    glide_colour_unpack(fogcolor, glide_dev.st.fog_colour);
    glide_dev.dirty = true;
}
void grFogMode(GrFogMode_t mode)
{
    GLIDE_ENTRY();
    glide_dev.st.fog_mode = mode;
    glide_dev.dirty = true;
}
void grFogTable(const GrFog_t ft[GR_FOG_TABLE_SIZE])
{
    GLIDE_ENTRY();
    if (!ft)
        return;
    // The table is copied, so the caller may reuse or free its own array afterwards.
    std::memcpy(glide_dev.st.fog_table, ft, GR_FOG_TABLE_SIZE);
    glide_dev.dirty = true;  // the span loop's copy of the table is rebuilt with the pipeline
}
void grGammaCorrectionValue(float) { GLIDE_ENTRY(); }
void grSplash(float, float, float, float, FxU32) { GLIDE_ENTRY(); }
void grHints(GrHint_t, FxU32) { GLIDE_ENTRY(); }

// A shorthand for grAlphaCombine with four ready settings. An unknown mode leaves the alpha
// combine untouched.
void guAlphaSource(GrAlphaSource_t mode)
{
    GLIDE_ENTRY();
    glide_combine& a = glide_dev.st.alpha;
    switch (mode) {
    case GR_ALPHASOURCE_CC_ALPHA:
        set_combine(a, GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_NONE, GR_COMBINE_LOCAL_CONSTANT,
                    GR_COMBINE_OTHER_NONE, 0);
        break;
    case GR_ALPHASOURCE_ITERATED_ALPHA:
        set_combine(a, GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_NONE, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_NONE, 0);
        break;
    case GR_ALPHASOURCE_TEXTURE_ALPHA:
        set_combine(a, GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_ONE, GR_COMBINE_LOCAL_NONE,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    case GR_ALPHASOURCE_TEXTURE_ALPHA_TIMES_ITERATED_ALPHA:
        set_combine(a, GR_COMBINE_FUNCTION_SCALE_OTHER, GR_COMBINE_FACTOR_LOCAL, GR_COMBINE_LOCAL_ITERATED,
                    GR_COMBINE_OTHER_TEXTURE, 0);
        break;
    default:
        break;
    }
}

void guColorCombineFunction(GrColorCombineFnc_t fnc)
{
    GLIDE_ENTRY();
    colour_combine_preset(fnc);
}

// ---- Library.
void grGlideInit(void)
{
    // A repeated call also closes the window and drops all rendering state. It does not clear the
    // picture buffers; grSstWinOpen does that.
    GLIDE_ENTRY();
    glide_dev.initialised = true;
    glide_dev.window_open = false;
    glide_dev.colour_format = GR_COLORFORMAT_ARGB;
    glide_state_reset();
}
// The rendering state stays in memory, but grSstWinOpen refuses until grGlideInit is called again.
void grGlideShutdown(void)
{
    GLIDE_ENTRY();
    glide_dev.window_open = false;
    glide_dev.initialised = false;
}
void grGlideGetVersion(char version[80])
{
    GLIDE_ENTRY();
    if (version)
        std::snprintf(version, 80, "Glide Version 2.43 (murkdepth software board)");
}
void grGlideGetState(GrState* state)
{
    GLIDE_ENTRY();
    if (!state)
        return;
    // GrState may be larger than the render state, so the rest is cleared instead of keeping the
    // caller's old bytes.
    std::memset(state, 0, sizeof *state);
    // A plain byte copy, which needs the render state to fit in the 512 bytes of GrState.
    std::memcpy(state, &glide_dev.st, sizeof glide_dev.st);
}
void grGlideSetState(const GrState* state)
{
    GLIDE_ENTRY();
    if (!state)
        return;
    std::memcpy(&glide_dev.st, state, sizeof glide_dev.st);
    // A state not made by grGlideGetState must not reach outside the buffers: the clip window is
    // held to the screen as grClipWindow holds it.
    glide_render_state& s = glide_dev.st;
    // These fields are signed, so both ends need a test: with a width of 640, -5 becomes 0 and 700
    // becomes 640.
    auto within = [](int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; };
    s.clip_minx = within(s.clip_minx, GLIDE_W);
    s.clip_maxx = within(s.clip_maxx, GLIDE_W);
    s.clip_miny = within(s.clip_miny, GLIDE_H);
    s.clip_maxy = within(s.clip_maxy, GLIDE_H);
    // The whole state has been replaced, so anything picked from the former one is stale.
    glide_dev.dirty = true;
}
void grGlideShamelessPlug(FxBool) { GLIDE_ENTRY(); }
void grErrorSetCallback(GrErrorCallbackFnc_t function)
{
    GLIDE_ENTRY();
    glide_dev.error_callback = function;
}

// ---- Utilities that need no board.
// Run-length encoding of LFB data is not offered.
int guEncodeRLE16(void*, void*, FxU32, FxU32) { GLIDE_ENTRY(); return 0; }

float guFogTableIndexToW(int i)
{
    GLIDE_ENTRY();
    // Out-of-range indices are held to the table: -3 reads as entry 0 and 100 as entry 63.
    if (i < 0)
        i = 0;
    if (i >= GR_FOG_TABLE_SIZE)
        i = GR_FOG_TABLE_SIZE - 1;
    // Each group of four entries spans one doubling of w. Entry 0 is 8/8 = 1, entry 1 is 8/7 or
    // about 1.14, entry 4 is 16/8 = 2, and the last, entry 63, is 262144/5 = 52428.8.
    return float(std::ldexp(1.0, 3 + (i >> 2)) / double(8 - (i & 3)));
}

namespace {
// table[i] = 255 f(w_i), f clamped to 0..1, rounded to nearest.
void fog_fill(GrFog_t table[GR_FOG_TABLE_SIZE], double (*f)(double w, double a, double b), double a, double b)
{
    if (!table)
        return;
    // Takes f as a plain function pointer, so the lambdas passed in cannot capture; their settings
    // travel through a and b instead.
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i) {
        // The same formula as guFogTableIndexToW, and the two must stay equal or the table would
        // not match the distances reported to the caller.
        const double w = std::ldexp(1.0, 3 + (i >> 2)) / double(8 - (i & 3));
        double v = f(w, a, b);
        v = v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0;  // NaN gives 0
        table[i] = GrFog_t(_mm_cvtsd_si32(_mm_set_sd(v * 255.0)));
    }
}
} // namespace

void guFogGenerateExp(GrFog_t table[GR_FOG_TABLE_SIZE], float density)
{
    GLIDE_ENTRY();
    // With density 0.1, entry 0 (w = 1) gives 0.095 * 255, stored as 24, and entry 4 (w = 2) gives
    // 46.
    fog_fill(table, [](double w, double d, double) { return 1.0 - std::exp(-d * w); }, density, 0.0);
}

void guFogGenerateExp2(GrFog_t table[GR_FOG_TABLE_SIZE], float density)
{
    GLIDE_ENTRY();
    // Squaring the exponent keeps near distances clearer: density 0.1 at w = 2 stores 10, where
    // the plain exponential stores 46.
    fog_fill(table, [](double w, double d, double) { return 1.0 - std::exp(-(d * w) * (d * w)); }, density, 0.0);
}

void guFogGenerateLinear(GrFog_t table[GR_FOG_TABLE_SIZE], float nearZ, float farZ)
{
    GLIDE_ENTRY();
    // With near 1 and far 5, entry 4 (w = 2) gives 0.25, stored as 64. Distances outside the range
    // fall below 0 or above 1 and are clamped by fog_fill. A far value not above near gives a
    // table of zeros and avoids dividing by zero.
    fog_fill(table, [](double w, double n, double f) { return f > n ? (w - n) / (f - n) : 0.0; }, nearZ, farZ);
}

// Swaps the two 16-bit halves and leaves the bytes within each alone: 0x11223344 becomes
// 0x33441122.
FxU32 guEndianSwapWords(FxU32 value) { GLIDE_ENTRY(); return (value << 16) | (value >> 16); }
// The shift works in int, so 0x1234 << 8 is 0x123400; the cast drops the extra high bits and
// leaves 0x3412.
FxU16 guEndianSwapBytes(FxU16 value) { GLIDE_ENTRY(); return FxU16((value << 8) | (value >> 8)); }
