// The Glide 2 programming interface as libglide2x.so exports it: types, constants and the 120
// entry points the game binds. Written for this project from the published interface; names
// are exported plain (no calling-convention decoration).
#pragma once
#include <cstdint>

// Defines the C interface between the rendering library and its caller: fixed-width types, numeric
// codes, plain structures and exported functions. Both sides are compiled against the same numbers
// and layouts, so changing a value, a field or its order breaks a caller built earlier. A caller
// starts with grGlideInit, opens a window with grSstWinOpen, sets state and textures, draws
// vertices given as GrVertex, and shows the picture with grBufferSwap. The list macro at the end
// repeats the function names so that code can be generated for each entry.
typedef uint8_t FxU8;
typedef int8_t FxI8;
typedef uint16_t FxU16;
typedef int16_t FxI16;
typedef uint32_t FxU32;
typedef int32_t FxI32;
// A 32-bit integer, not the one-byte C++ bool, so it takes four bytes in structures and arguments
// and may hold any non-zero value for true.
typedef FxI32 FxBool;
typedef float FxFloat;

#define FXTRUE 1
#define FXFALSE 0

// Four 8-bit channels in one word. Which byte is which depends on the colour format given to
// grSstWinOpen.
typedef FxU32 GrColor_t;
typedef FxU8 GrAlpha_t;
typedef FxU32 GrMipMapId_t;
typedef FxU8 GrFog_t;
typedef FxU32 GrChipID_t;
// The option types from here on are plain integers, not enums. That fixes their width at four
// bytes, but the compiler accepts any number, or a code meant for another option, without
// complaint.
typedef FxI32 GrCombineFunction_t;
typedef FxI32 GrCombineFactor_t;
typedef FxI32 GrCombineLocal_t;
typedef FxI32 GrCombineOther_t;
typedef FxI32 GrAlphaSource_t;
typedef FxI32 GrColorCombineFnc_t;
typedef FxI32 GrAlphaBlendFnc_t;
typedef FxI32 GrAspectRatio_t;
typedef FxI32 GrBuffer_t;
typedef FxI32 GrChromakeyMode_t;
typedef FxI32 GrCmpFnc_t;
typedef FxI32 GrColorFormat_t;
typedef FxI32 GrCullMode_t;
typedef FxI32 GrDepthBufferMode_t;
typedef FxI32 GrDitherMode_t;
typedef FxI32 GrFogMode_t;
// Holds flag bits: the access kind combined with the idle choice, such as GR_LFB_WRITE_ONLY |
// GR_LFB_NOIDLE = 0x11.
typedef FxU32 GrLock_t;
typedef FxI32 GrLfbBypassMode_t;
typedef FxI32 GrLfbWriteMode_t;
typedef FxI32 GrOriginLocation_t;
typedef FxI32 GrLOD_t;
typedef FxI32 GrMipMapMode_t;
typedef FxI32 GrSmoothingMode_t;
typedef FxI32 GrTextureClampMode_t;
typedef FxI32 GrTextureCombineFnc_t;
typedef FxI32 GrTextureFilterMode_t;
typedef FxI32 GrTextureFormat_t;
typedef FxU32 GrTexTable_t;
typedef FxU32 GrNCCTable_t;
typedef FxU32 GrTexBaseRange_t;
typedef FxI32 GrLfbSrcFmt_t;
typedef FxU32 GrHint_t;
typedef FxI32 GrSstType;
typedef FxI32 GrScreenResolution_t;
typedef FxI32 GrScreenRefresh_t;
// Receives the message and whether the error is fatal; grErrorSetCallback stores one such function
// at a time.
typedef void (*GrErrorCallbackFnc_t)(const char* text, FxBool fatal);

// Sizes the texture part of GrVertex and so is part of the binary layout: a value of 1 would
// shrink a vertex from 60 to 48 bytes.
#define GLIDE_NUM_TMU 2
#define MAX_NUM_SST 4
// 64 entries form 16 groups of four, and each group spans one doubling of w, as guFogTableIndexToW
// computes it.
#define GR_FOG_TABLE_SIZE 64
// The cast turns -1 into 0xFFFFFFFF, an id that marks "no mipmap".
#define GR_NULL_MIPMAP_HANDLE ((GrMipMapId_t)-1)

// Chips.
#define GR_TMU0 0
#define GR_TMU1 1
// A unit number with no slot in GrVertex, whose tmuvtx array holds indices 0 and 1 only.
#define GR_TMU2 2
#define GR_FBI 3

// Buffers.
#define GR_BUFFER_FRONTBUFFER 0
#define GR_BUFFER_BACKBUFFER 1
#define GR_BUFFER_AUXBUFFER 2

// Board types.
#define GR_SSTTYPE_VOODOO 0
#define GR_SSTTYPE_SST96 1
#define GR_SSTTYPE_AT3D 2
#define GR_SSTTYPE_Voodoo2 3

// Window set-up.
#define GR_RESOLUTION_320x200 0
#define GR_RESOLUTION_320x240 1
#define GR_RESOLUTION_400x256 2
#define GR_RESOLUTION_512x384 3
#define GR_RESOLUTION_640x200 4
#define GR_RESOLUTION_640x350 5
#define GR_RESOLUTION_640x400 6
// The one resolution that grSstWinOpen accepts here; it returns false for the others.
#define GR_RESOLUTION_640x480 7
#define GR_REFRESH_60Hz 0
// The letters run from the top byte down: in ARGB, alpha is in bits 31 to 24 and blue in bits 7 to
// 0. The four codes must stay consecutive, because grSstWinOpen checks the range from ARGB to
// BGRA.
#define GR_COLORFORMAT_ARGB 0
#define GR_COLORFORMAT_ABGR 1
#define GR_COLORFORMAT_RGBA 2
#define GR_COLORFORMAT_BGRA 3
#define GR_ORIGIN_UPPER_LEFT 0
#define GR_ORIGIN_LOWER_LEFT 1

// Comparisons.
#define GR_CMP_NEVER 0
// The codes combine as bits: 1 passes on less, 2 on equal, 4 on greater. So LEQUAL is 1 | 2 = 3,
// NOTEQUAL is 1 | 4 = 5, GEQUAL is 2 | 4 = 6 and ALWAYS has all three bits.
#define GR_CMP_LESS 1
#define GR_CMP_EQUAL 2
#define GR_CMP_LEQUAL 3
#define GR_CMP_GREATER 4
#define GR_CMP_NOTEQUAL 5
#define GR_CMP_GEQUAL 6
#define GR_CMP_ALWAYS 7

#define GR_CULL_DISABLE 0
// Negative and positive refer to the sign of the triangle's area, which follows from the order of
// its vertices.
#define GR_CULL_NEGATIVE 1
#define GR_CULL_POSITIVE 2

#define GR_DEPTHBUFFER_DISABLE 0
#define GR_DEPTHBUFFER_ZBUFFER 1
#define GR_DEPTHBUFFER_WBUFFER 2
#define GR_DEPTHBUFFER_ZBUFFER_COMPARE_TO_BIAS 3
#define GR_DEPTHBUFFER_WBUFFER_COMPARE_TO_BIAS 4

#define GR_DITHER_DISABLE 0
#define GR_DITHER_2x2 1
#define GR_DITHER_4x4 2

#define GR_FOG_DISABLE 0
#define GR_FOG_WITH_ITERATED_ALPHA 1
#define GR_FOG_WITH_TABLE 2
// This and the next are flags added to one of the modes above, as in GR_FOG_WITH_TABLE |
// GR_FOG_ADD2 = 0x202. Code that compares the mode has to mask them off first.
#define GR_FOG_MULT2 0x100
#define GR_FOG_ADD2 0x200

#define GR_CHROMAKEY_DISABLE 0
#define GR_CHROMAKEY_ENABLE 1

// Combine units.
#define GR_COMBINE_FUNCTION_ZERO 0x0
// Several names here are second spellings of one value, so a switch cannot have a case for both.
#define GR_COMBINE_FUNCTION_NONE GR_COMBINE_FUNCTION_ZERO
#define GR_COMBINE_FUNCTION_LOCAL 0x1
#define GR_COMBINE_FUNCTION_LOCAL_ALPHA 0x2
#define GR_COMBINE_FUNCTION_SCALE_OTHER 0x3
#define GR_COMBINE_FUNCTION_BLEND_OTHER GR_COMBINE_FUNCTION_SCALE_OTHER
#define GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL 0x4
#define GR_COMBINE_FUNCTION_SCALE_OTHER_ADD_LOCAL_ALPHA 0x5
#define GR_COMBINE_FUNCTION_SCALE_OTHER_MINUS_LOCAL 0x6
#define GR_COMBINE_FUNCTION_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL 0x7
// Computes factor * (other - local) + local. With factor 0.25, other 200 and local 100 the result
// is 125.
#define GR_COMBINE_FUNCTION_BLEND GR_COMBINE_FUNCTION_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL
#define GR_COMBINE_FUNCTION_SCALE_OTHER_MINUS_LOCAL_ADD_LOCAL_ALPHA 0x8
#define GR_COMBINE_FUNCTION_SCALE_MINUS_LOCAL_ADD_LOCAL 0x9
#define GR_COMBINE_FUNCTION_BLEND_LOCAL GR_COMBINE_FUNCTION_SCALE_MINUS_LOCAL_ADD_LOCAL
// The codes jump from 0x9 to 0x10, so a table indexed directly by function needs 17 places.
#define GR_COMBINE_FUNCTION_SCALE_MINUS_LOCAL_ADD_LOCAL_ALPHA 0x10

#define GR_COMBINE_FACTOR_ZERO 0x0
#define GR_COMBINE_FACTOR_NONE GR_COMBINE_FACTOR_ZERO
#define GR_COMBINE_FACTOR_LOCAL 0x1
#define GR_COMBINE_FACTOR_OTHER_ALPHA 0x2
#define GR_COMBINE_FACTOR_LOCAL_ALPHA 0x3
#define GR_COMBINE_FACTOR_TEXTURE_ALPHA 0x4
// Shares the value 0x5 with GR_COMBINE_FACTOR_LOD_FRACTION, so the number alone does not tell
// which of the two was meant.
#define GR_COMBINE_FACTOR_TEXTURE_RGB 0x5
#define GR_COMBINE_FACTOR_DETAIL_FACTOR GR_COMBINE_FACTOR_TEXTURE_ALPHA
#define GR_COMBINE_FACTOR_LOD_FRACTION 0x5
// Bit 0x8 means "one minus" the factor in the low bits: ONE is one minus zero, and 0x9 is one
// minus LOCAL (0x1). The same holds up to 0xd, which inverts 0x5.
#define GR_COMBINE_FACTOR_ONE 0x8
#define GR_COMBINE_FACTOR_ONE_MINUS_LOCAL 0x9
#define GR_COMBINE_FACTOR_ONE_MINUS_OTHER_ALPHA 0xa
#define GR_COMBINE_FACTOR_ONE_MINUS_LOCAL_ALPHA 0xb
#define GR_COMBINE_FACTOR_ONE_MINUS_TEXTURE_ALPHA 0xc
#define GR_COMBINE_FACTOR_ONE_MINUS_DETAIL_FACTOR GR_COMBINE_FACTOR_ONE_MINUS_TEXTURE_ALPHA
#define GR_COMBINE_FACTOR_ONE_MINUS_LOD_FRACTION 0xd

#define GR_COMBINE_LOCAL_ITERATED 0x0
#define GR_COMBINE_LOCAL_CONSTANT 0x1
// "None" is no separate code but equals the constant colour. It suits functions and factors that
// do not read the local input. GR_COMBINE_OTHER_NONE works the same way.
#define GR_COMBINE_LOCAL_NONE GR_COMBINE_LOCAL_CONSTANT
#define GR_COMBINE_LOCAL_DEPTH 0x2

#define GR_COMBINE_OTHER_ITERATED 0x0
#define GR_COMBINE_OTHER_TEXTURE 0x1
#define GR_COMBINE_OTHER_CONSTANT 0x2
#define GR_COMBINE_OTHER_NONE GR_COMBINE_OTHER_CONSTANT

#define GR_BLEND_ZERO 0x0
#define GR_BLEND_SRC_ALPHA 0x1
#define GR_BLEND_SRC_COLOR 0x2
// One code with two meanings: as a source factor it stands for the destination colour, as a
// destination factor for the source colour. The inverted pair at 0x6 follows the same rule.
#define GR_BLEND_DST_COLOR GR_BLEND_SRC_COLOR
#define GR_BLEND_DST_ALPHA 0x3
// Bit 0x4 inverts the factor in the low bits: ONE is one minus zero, and 0x5 is one minus
// SRC_ALPHA (0x1).
#define GR_BLEND_ONE 0x4
#define GR_BLEND_ONE_MINUS_SRC_ALPHA 0x5
#define GR_BLEND_ONE_MINUS_SRC_COLOR 0x6
#define GR_BLEND_ONE_MINUS_DST_COLOR GR_BLEND_ONE_MINUS_SRC_COLOR
#define GR_BLEND_ONE_MINUS_DST_ALPHA 0x7
#define GR_BLEND_ALPHA_SATURATE 0xf
// Again one code for two uses: alpha saturate as a source factor, the colour before fog as a
// destination factor.
#define GR_BLEND_PREFOG_COLOR GR_BLEND_ALPHA_SATURATE

// Ready-made settings for guAlphaSource, which turns each into a full alpha combine.
#define GR_ALPHASOURCE_CC_ALPHA 0x0
#define GR_ALPHASOURCE_ITERATED_ALPHA 0x1
#define GR_ALPHASOURCE_TEXTURE_ALPHA 0x2
#define GR_ALPHASOURCE_TEXTURE_ALPHA_TIMES_ITERATED_ALPHA 0x3

// Ready-made settings for guColorCombineFunction. Some names lead to the same combine there, such
// as ITRGB and ITRGB_DELTA0.
#define GR_COLORCOMBINE_ZERO 0x0
#define GR_COLORCOMBINE_CCRGB 0x1
#define GR_COLORCOMBINE_ITRGB 0x2
#define GR_COLORCOMBINE_ITRGB_DELTA0 0x3
#define GR_COLORCOMBINE_DECAL_TEXTURE 0x4
#define GR_COLORCOMBINE_TEXTURE_TIMES_CCRGB 0x5
#define GR_COLORCOMBINE_TEXTURE_TIMES_ITRGB 0x6
#define GR_COLORCOMBINE_TEXTURE_TIMES_ITRGB_DELTA0 0x7
#define GR_COLORCOMBINE_TEXTURE_TIMES_ITRGB_ADD_ALPHA 0x8
#define GR_COLORCOMBINE_TEXTURE_TIMES_ALPHA 0x9
#define GR_COLORCOMBINE_TEXTURE_TIMES_ALPHA_ADD_ITRGB 0xa
#define GR_COLORCOMBINE_TEXTURE_ADD_ITRGB 0xb
#define GR_COLORCOMBINE_TEXTURE_SUB_ITRGB 0xc
#define GR_COLORCOMBINE_CCRGB_BLEND_ITRGB_ON_TEXALPHA 0xd
#define GR_COLORCOMBINE_DIFF_SPEC_A 0xe
#define GR_COLORCOMBINE_DIFF_SPEC_B 0xf
#define GR_COLORCOMBINE_ONE 0x10

// Ready-made settings for the texture unit, passed to grTexCombineFunction or
// guTexCombineFunction.
#define GR_TEXTURECOMBINE_ZERO 0x0
#define GR_TEXTURECOMBINE_DECAL 0x1
#define GR_TEXTURECOMBINE_OTHER 0x2
#define GR_TEXTURECOMBINE_ADD 0x3
#define GR_TEXTURECOMBINE_MULTIPLY 0x4
#define GR_TEXTURECOMBINE_SUBTRACT 0x5
#define GR_TEXTURECOMBINE_DETAIL 0x6
#define GR_TEXTURECOMBINE_DETAIL_OTHER 0x7
#define GR_TEXTURECOMBINE_TRILINEAR_ODD 0x8
#define GR_TEXTURECOMBINE_TRILINEAR_EVEN 0x9
#define GR_TEXTURECOMBINE_ONE 0xa

// Textures.
#define GR_LOD_256 0x0
// The code counts halvings from 256, so the longer side is 256 >> code: 2 gives 64 and 8 gives 1.
// A smaller level thus has the larger number, which is easily reversed when comparing levels.
#define GR_LOD_128 0x1
#define GR_LOD_64 0x2
#define GR_LOD_32 0x3
#define GR_LOD_16 0x4
#define GR_LOD_8 0x5
#define GR_LOD_4 0x6
#define GR_LOD_2 0x7
#define GR_LOD_1 0x8

// Width to height. Square is 3, and each step away from it doubles the ratio: 0 is 3 steps off, so
// 8x1, and a level of size 256 is then 256 by 32.
#define GR_ASPECT_8x1 0x0
#define GR_ASPECT_4x1 0x1
#define GR_ASPECT_2x1 0x2
#define GR_ASPECT_1x1 0x3
#define GR_ASPECT_1x2 0x4
#define GR_ASPECT_1x4 0x5
#define GR_ASPECT_1x8 0x6

// Codes below 0x8 take one byte per texel, codes from 0x8 on take two. A 256x256 level needs 65536
// bytes in P_8 and 131072 in RGB_565.
#define GR_TEXFMT_8BIT 0x0
#define GR_TEXFMT_RGB_332 GR_TEXFMT_8BIT
#define GR_TEXFMT_YIQ_422 0x1
#define GR_TEXFMT_ALPHA_8 0x2
#define GR_TEXFMT_INTENSITY_8 0x3
#define GR_TEXFMT_ALPHA_INTENSITY_44 0x4
#define GR_TEXFMT_P_8 0x5
#define GR_TEXFMT_16BIT 0x8
#define GR_TEXFMT_ARGB_8332 GR_TEXFMT_16BIT
#define GR_TEXFMT_AYIQ_8422 0x9
#define GR_TEXFMT_RGB_565 0xa
#define GR_TEXFMT_ARGB_1555 0xb
#define GR_TEXFMT_ARGB_4444 0xc
#define GR_TEXFMT_ALPHA_INTENSITY_88 0xd
#define GR_TEXFMT_AP_88 0xe

#define GR_TEXTURECLAMP_WRAP 0x0
#define GR_TEXTURECLAMP_CLAMP 0x1
#define GR_TEXTUREFILTER_POINT_SAMPLED 0x0
#define GR_TEXTUREFILTER_BILINEAR 0x1
#define GR_MIPMAP_DISABLE 0x0
#define GR_MIPMAP_NEAREST 0x1
#define GR_MIPMAP_NEAREST_DITHER 0x2

// Bits choosing which mipmap levels a call covers; BOTH is EVEN | ODD. The evenOdd arguments take
// these values.
#define GR_MIPMAPLEVELMASK_EVEN 0x1
#define GR_MIPMAPLEVELMASK_ODD 0x2
#define GR_MIPMAPLEVELMASK_BOTH 0x3

#define GR_TEXTABLE_NCC0 0x0
#define GR_TEXTABLE_NCC1 0x1
// Chooses the palette in GuTexTable; the two codes before it choose a GuNccTable.
#define GR_TEXTABLE_PALETTE 0x2
#define GR_NCCTABLE_NCC0 0x0
#define GR_NCCTABLE_NCC1 0x1

#define GR_TEXBASE_256 0x0
#define GR_TEXBASE_128 0x1
#define GR_TEXBASE_64 0x2
// The three largest sizes each have a range of their own, while all sizes from 32 down share this
// one.
#define GR_TEXBASE_32_TO_1 0x3

// Linear frame buffer.
#define GR_LFB_READ_ONLY 0x00
// Only writing has a bit. Read-only is 0, so a test has to look at whether this bit is set;
// masking with GR_LFB_READ_ONLY is always zero. GR_LFB_IDLE is likewise the absence of
// GR_LFB_NOIDLE.
#define GR_LFB_WRITE_ONLY 0x01
#define GR_LFB_IDLE 0x00
#define GR_LFB_NOIDLE 0x10

#define GR_LFBWRITEMODE_565 0x0
#define GR_LFBWRITEMODE_555 0x1
#define GR_LFBWRITEMODE_1555 0x2
#define GR_LFBWRITEMODE_888 0x4
#define GR_LFBWRITEMODE_8888 0x5
// The colour modes with depth are the plain ones plus 0xc: 565 is 0 and becomes 0xc, 1555 is 2 and
// becomes 0xe. Such a pixel takes 32 bits, 16 for colour and 16 for depth.
#define GR_LFBWRITEMODE_565_DEPTH 0xc
#define GR_LFBWRITEMODE_555_DEPTH 0xd
#define GR_LFBWRITEMODE_1555_DEPTH 0xe
#define GR_LFBWRITEMODE_ZA16 0xf
#define GR_LFBWRITEMODE_ANY 0xff

// The formats shared with the write modes have the same numbers: 565, 555, 1555, 888, 8888 and
// ZA16.
#define GR_LFB_SRC_FMT_565 0x00
#define GR_LFB_SRC_FMT_555 0x01
#define GR_LFB_SRC_FMT_1555 0x02
#define GR_LFB_SRC_FMT_888 0x04
#define GR_LFB_SRC_FMT_8888 0x05
#define GR_LFB_SRC_FMT_ZA16 0x0f
#define GR_LFB_SRC_FMT_RLE16 0x80

// Hints.
#define GR_HINT_STWHINT 0
#define GR_HINT_FIFOCHECKHINT 1
#define GR_HINT_FPUPRECISION 2
#define GR_HINT_ALLOW_MIPMAP_DITHER 3
// Bits to be combined into one mask for GR_HINT_STWHINT. For texture unit n the W bit is 0x02 <<
// 2n and the ST bit 0x04 << 2n, so unit 1 has 0x08 and 0x10.
#define GR_STWHINT_W_DIFF_FBI 0x01
#define GR_STWHINT_W_DIFF_TMU0 0x02
#define GR_STWHINT_ST_DIFF_TMU0 0x04
#define GR_STWHINT_W_DIFF_TMU1 0x08
#define GR_STWHINT_ST_DIFF_TMU1 0x10
#define GR_STWHINT_W_DIFF_TMU2 0x20
#define GR_STWHINT_ST_DIFF_TMU2 0x40

// grSstControl codes.
#define GR_CONTROL_ACTIVATE 1
#define GR_CONTROL_DEACTIVATE 2
#define GR_CONTROL_RESIZE 3
#define GR_CONTROL_MOVE 4

// Texture coordinates already divided by w, plus 1/w, because these change linearly across the
// screen. The true coordinate is sow / oow: s = 64 at w = 2 is passed as 32 with oow 0.5, and 32 /
// 0.5 is 64 again.
typedef struct {
    float sow, tow, oow;
} GrTmuVertex;

// Callers fill this directly, so the order of the fields is fixed. Alpha stands apart from red,
// green and blue: it follows ooz, at byte 28. The per-unit texture data starts at byte 36.
typedef struct {
    float x, y, z;
    float r, g, b;
    float ooz;
    float a;
    float oow;
    GrTmuVertex tmuvtx[GLIDE_NUM_TMU];
} GrVertex;
// Nine floats are 36 bytes and two texture parts of 12 add 24. The build stops here if a change to
// the fields or to GLIDE_NUM_TMU alters that layout.
static_assert(sizeof(GrVertex) == 60);

typedef struct {
    int tmuRev;
    // In megabytes; grSstQueryHardware derives it by shifting the byte count right by 20.
    int tmuRam;
} GrTMUConfig_t;

typedef struct {
    int fbRam;
    int fbiRev;
    int nTexelfx;
    FxBool sliDetect;
    // Only the first nTexelfx entries describe units that are present. grSstQueryHardware reports
    // one and leaves the second zero.
    GrTMUConfig_t tmuConfig[GLIDE_NUM_TMU];
} GrVoodooConfig_t;

typedef struct {
    int fbRam;
    int nTexelfx;
    // A single unit here, not an array as in GrVoodooConfig_t.
    GrTMUConfig_t tmuConfig;
} GrSst96Config_t;

typedef struct {
    int rev;
} GrAT3DConfig_t;

typedef GrVoodooConfig_t GrVoodoo2Config_t;

// Only the first num_sst entries of SSTs are meaningful. In each, the type field decides which
// union member may be read. The caller owns the structure, and the query functions clear it before
// filling it.
typedef struct {
    int num_sst;
    struct {
        GrSstType type;
        union {
            GrVoodooConfig_t VoodooConfig;
            GrSst96Config_t SST96Config;
            GrAT3DConfig_t AT3DConfig;
            GrVoodoo2Config_t Voodoo2Config;
        } sstBoard;
    } SSTs[MAX_NUM_SST];
} GrHwConfiguration;

typedef struct {
    FxU32 pixelsIn;
    FxU32 chromaFail;
    FxU32 zFuncFail;
    FxU32 aFuncFail;
    FxU32 pixelsOut;
} GrSstPerfStats_t;

// Describes a locked buffer to the caller. Rows are strideInBytes apart, which can be more than
// the visible width: with a stride of 2048 and 16-bit pixels, x = 10, y = 3 lies at 3 * 2048 + 20
// = 6164 bytes from lfbPtr.
typedef struct {
    int size;
    // Meant for use only between grLfbLock and the matching grLfbUnlock.
    void* lfbPtr;
    FxU32 strideInBytes;
    GrLfbWriteMode_t writeMode;
    GrOriginLocation_t origin;
} GrLfbInfo_t;

// Describes a chain of mipmap levels. Since level codes grow as sizes shrink, smallLod is
// numerically the same as largeLod or greater.
typedef struct {
    GrLOD_t smallLod;
    GrLOD_t largeLod;
    GrAspectRatio_t aspectRatio;
    GrTextureFormat_t format;
    void* data;
} GrTexInfo;

typedef struct {
    FxU8 yRGB[16];
    FxI16 iRGB[4][3];
    FxI16 qRGB[4][3];
    FxU32 packed_data[12];
} GuNccTable;

// One 32-bit colour for each value of an 8-bit texel, so any index byte stays within the table.
typedef struct {
    FxU32 data[256];
} GuTexPalette;

// Holds one kind of table at a time and does not record which; the texture format or table code
// has to tell. It takes the size of the palette, 1024 bytes.
typedef union {
    GuNccTable nccTable;
    GuTexPalette palette;
} GuTexTable;

// The attributes behind one mipmap id, as guTexGetMipMapInfo hands them out by pointer.
typedef struct {
    int sst;
    FxBool valid;
    int width, height;
    GrAspectRatio_t aspect_ratio;
    void* data;
    GrTextureFormat_t format;
    GrMipMapMode_t mipmap_mode;
    GrTextureFilterMode_t magfilter_mode;
    GrTextureFilterMode_t minfilter_mode;
    GrTextureClampMode_t s_clamp_mode;
    GrTextureClampMode_t t_clamp_mode;
    FxU32 tLOD;
    FxU32 tTextureMode;
    FxU32 lod_bias;
    GrLOD_t lod_min, lod_max;
    int tmu;
    FxU32 odd_even_mask;
    FxU32 tmu_base_address;
    FxBool trilinear;
    GuNccTable ncc_table;
} GrMipMapInfo;

typedef struct {
    FxU32 width, height;
    int small_lod, large_lod;
    GrAspectRatio_t aspect_ratio;
    GrTextureFormat_t format;
} Gu3dfHeader;

// Used in two steps: gu3dfGetInfo fills the header and mem_required, the caller points data at a
// block of at least that size, and gu3dfLoad reads the texels into it.
typedef struct {
    Gu3dfHeader header;
    GuTexTable table;
    void* data;
    FxU32 mem_required;
} Gu3dfInfo;

// Saved rendering state (grGlideGetState/grGlideSetState); opaque to callers.
typedef struct {
    // 512 bytes that callers allocate themselves. The library's render state has to fit in, and
    // enlarging the array would change the size that existing callers reserve.
    FxU32 pad[128];
} GrState;

// C linkage keeps the exported names unmangled, so they can be looked up by their plain spelling.
// The visibility attribute exports them even when the build hides symbols by default.
#define GLIDE_API extern "C" __attribute__((visibility("default")))

// Drawing.
GLIDE_API void grDrawLine(const GrVertex* v1, const GrVertex* v2);
// Vertices are picked by ilist, so vlist may hold more of them and in another order. The
// VertexList forms take the first nverts of vlist in sequence instead.
GLIDE_API void grDrawPlanarPolygon(int nverts, const int ilist[], const GrVertex vlist[]);
GLIDE_API void grDrawPlanarPolygonVertexList(int nverts, const GrVertex vlist[]);
GLIDE_API void grDrawPoint(const GrVertex* pt);
GLIDE_API void grDrawPolygon(int nverts, const int ilist[], const GrVertex vlist[]);
GLIDE_API void grDrawPolygonVertexList(int nverts, const GrVertex vlist[]);
GLIDE_API void grDrawTriangle(const GrVertex* a, const GrVertex* b, const GrVertex* c);
// Buffers.
GLIDE_API void grBufferClear(GrColor_t color, GrAlpha_t alpha, FxU16 depth);
GLIDE_API int grBufferNumPending(void);
// The interval is the number of vertical retraces to wait for before the buffers change places.
GLIDE_API void grBufferSwap(int swap_interval);
GLIDE_API void grRenderBuffer(GrBuffer_t buffer);
GLIDE_API void grErrorSetCallback(GrErrorCallbackFnc_t function);
// Board and window.
GLIDE_API void grSstIdle(void);
GLIDE_API FxU32 grSstVideoLine(void);
GLIDE_API FxBool grSstVRetraceOn(void);
GLIDE_API FxBool grSstIsBusy(void);
GLIDE_API FxBool grSstWinOpen(FxU32 hWnd, GrScreenResolution_t screen_resolution, GrScreenRefresh_t refresh_rate,
                              GrColorFormat_t color_format, GrOriginLocation_t origin_location, int nColBuffers,
                              int nAuxBuffers);
GLIDE_API void grSstWinClose(void);
GLIDE_API FxBool grSstControl(FxU32 code);
GLIDE_API FxBool grSstQueryHardware(GrHwConfiguration* hwconfig);
// Fills in little more than the number of boards; grSstQueryHardware gives their details as well.
GLIDE_API FxBool grSstQueryBoards(GrHwConfiguration* hwconfig);
GLIDE_API void grSstOrigin(GrOriginLocation_t origin);
GLIDE_API void grSstSelect(int which_sst);
GLIDE_API FxU32 grSstScreenHeight(void);
GLIDE_API FxU32 grSstScreenWidth(void);
GLIDE_API FxU32 grSstStatus(void);
GLIDE_API void grSstPerfStats(GrSstPerfStats_t* pStats);
GLIDE_API void grSstResetPerfStats(void);
GLIDE_API void grResetTriStats(void);
GLIDE_API void grTriStats(FxU32* trisProcessed, FxU32* trisDrawn);
// Rendering state.
GLIDE_API void grAlphaBlendFunction(GrAlphaBlendFnc_t rgb_sf, GrAlphaBlendFnc_t rgb_df, GrAlphaBlendFnc_t alpha_sf,
                                    GrAlphaBlendFnc_t alpha_df);
GLIDE_API void grAlphaCombine(GrCombineFunction_t function, GrCombineFactor_t factor, GrCombineLocal_t local,
                              GrCombineOther_t other, FxBool invert);
GLIDE_API void grAlphaControlsITRGBLighting(FxBool enable);
GLIDE_API void grAlphaTestFunction(GrCmpFnc_t function);
GLIDE_API void grAlphaTestReferenceValue(GrAlpha_t value);
GLIDE_API void grChromakeyMode(GrChromakeyMode_t mode);
GLIDE_API void grChromakeyValue(GrColor_t value);
GLIDE_API void grClipWindow(FxU32 minx, FxU32 miny, FxU32 maxx, FxU32 maxy);
GLIDE_API void grColorCombine(GrCombineFunction_t function, GrCombineFactor_t factor, GrCombineLocal_t local,
                              GrCombineOther_t other, FxBool invert);
GLIDE_API void grColorMask(FxBool rgb, FxBool a);
GLIDE_API void grCullMode(GrCullMode_t mode);
GLIDE_API void grConstantColorValue(GrColor_t value);
// Channels as floats from 0 to 255, with alpha first, unlike the red, green, blue, alpha order
// used inside the library.
GLIDE_API void grConstantColorValue4(float a, float r, float g, float b);
GLIDE_API void grDepthBiasLevel(FxI16 level);
GLIDE_API void grDepthBufferFunction(GrCmpFnc_t function);
GLIDE_API void grDepthBufferMode(GrDepthBufferMode_t mode);
GLIDE_API void grDepthMask(FxBool mask);
GLIDE_API void grDisableAllEffects(void);
GLIDE_API void grDitherMode(GrDitherMode_t mode);
GLIDE_API void grFogColorValue(GrColor_t fogcolor);
GLIDE_API void grFogMode(GrFogMode_t mode);
// Reads 64 entries, such as those made by the guFogGenerate functions. Making a table alone has no
// effect: it has to be passed here, and grFogMode has to select the table.
GLIDE_API void grFogTable(const GrFog_t ft[GR_FOG_TABLE_SIZE]);
GLIDE_API void grGammaCorrectionValue(float value);
GLIDE_API void grSplash(float x, float y, float width, float height, FxU32 frame);
// Textures.
GLIDE_API FxU32 grTexCalcMemRequired(GrLOD_t lodmin, GrLOD_t lodmax, GrAspectRatio_t aspect, GrTextureFormat_t fmt);
GLIDE_API FxU32 grTexTextureMemRequired(FxU32 evenOdd, GrTexInfo* info);
// Texture addresses are offsets into the unit's own memory, not pointers. Start addresses are
// meant to lie between this value and grTexMaxAddress.
GLIDE_API FxU32 grTexMinAddress(GrChipID_t tmu);
GLIDE_API FxU32 grTexMaxAddress(GrChipID_t tmu);
GLIDE_API void grTexNCCTable(GrChipID_t tmu, GrNCCTable_t table);
GLIDE_API void grTexSource(GrChipID_t tmu, FxU32 startAddress, FxU32 evenOdd, GrTexInfo* info);
GLIDE_API void grTexClampMode(GrChipID_t tmu, GrTextureClampMode_t s_clampmode, GrTextureClampMode_t t_clampmode);
// Unlike grColorCombine, this sets RGB and alpha in one call and takes no local or other source.
GLIDE_API void grTexCombine(GrChipID_t tmu, GrCombineFunction_t rgb_function, GrCombineFactor_t rgb_factor,
                            GrCombineFunction_t alpha_function, GrCombineFactor_t alpha_factor, FxBool rgb_invert,
                            FxBool alpha_invert);
GLIDE_API void grTexCombineFunction(GrChipID_t tmu, GrTextureCombineFnc_t fnc);
GLIDE_API void grTexDetailControl(GrChipID_t tmu, int lod_bias, FxU8 detail_scale, float detail_max);
GLIDE_API void grTexFilterMode(GrChipID_t tmu, GrTextureFilterMode_t minfilter_mode,
                               GrTextureFilterMode_t magfilter_mode);
GLIDE_API void grTexLodBiasValue(GrChipID_t tmu, float bias);
GLIDE_API void grTexDownloadMipMap(GrChipID_t tmu, FxU32 startAddress, FxU32 evenOdd, GrTexInfo* info);
// Needs largeLod as well as thisLod because the levels lie one after another from startAddress,
// largest first. In an 8-bit square texture starting at 256, the 128 level comes after 65536
// bytes.
GLIDE_API void grTexDownloadMipMapLevel(GrChipID_t tmu, FxU32 startAddress, GrLOD_t thisLod, GrLOD_t largeLod,
                                        GrAspectRatio_t aspectRatio, GrTextureFormat_t format, FxU32 evenOdd,
                                        void* data);
// Loads only the rows from start to end, with the end row included.
GLIDE_API void grTexDownloadMipMapLevelPartial(GrChipID_t tmu, FxU32 startAddress, GrLOD_t thisLod, GrLOD_t largeLod,
                                               GrAspectRatio_t aspectRatio, GrTextureFormat_t format, FxU32 evenOdd,
                                               void* data, int start, int end);
GLIDE_API void ConvertAndDownloadRle(GrChipID_t tmu, FxU32 startAddress, GrLOD_t thisLod, GrLOD_t largeLod,
                                     GrAspectRatio_t aspectRatio, GrTextureFormat_t format, FxU32 evenOdd,
                                     FxU8* bm_data, FxI32 bm_h, FxU32 u0, FxU32 v0, FxU32 width, FxU32 height,
                                     FxU32 dest_width, FxU32 dest_height, FxU16* tlut);
GLIDE_API void grCheckForRoom(FxI32 n);
GLIDE_API void grTexDownloadTable(GrChipID_t tmu, GrTexTable_t type, void* data);
GLIDE_API void grTexDownloadTablePartial(GrChipID_t tmu, GrTexTable_t type, void* data, int start, int end);
GLIDE_API void grTexMipMapMode(GrChipID_t tmu, GrMipMapMode_t mode, FxBool lodBlend);
GLIDE_API void grTexMultibase(GrChipID_t tmu, FxBool enable);
GLIDE_API void grTexMultibaseAddress(GrChipID_t tmu, GrTexBaseRange_t range, FxU32 startAddress, FxU32 evenOdd,
                                     GrTexInfo* info);
// Texture utilities.
GLIDE_API GrMipMapId_t guTexAllocateMemory(GrChipID_t tmu, FxU8 odd_even_mask, int width, int height,
                                           GrTextureFormat_t fmt, GrMipMapMode_t mm_mode, GrLOD_t smallest_lod,
                                           GrLOD_t largest_lod, GrAspectRatio_t aspect,
                                           GrTextureClampMode_t s_clamp_mode, GrTextureClampMode_t t_clamp_mode,
                                           GrTextureFilterMode_t minfilter_mode,
                                           GrTextureFilterMode_t magfilter_mode, float lod_bias, FxBool trilinear);
// Changes the settings of an id obtained from guTexAllocateMemory.
GLIDE_API FxBool guTexChangeAttributes(GrMipMapId_t mmid, int width, int height, GrTextureFormat_t fmt,
                                       GrMipMapMode_t mm_mode, GrLOD_t smallest_lod, GrLOD_t largest_lod,
                                       GrAspectRatio_t aspect, GrTextureClampMode_t s_clamp_mode,
                                       GrTextureClampMode_t t_clamp_mode, GrTextureFilterMode_t minFilterMode,
                                       GrTextureFilterMode_t magFilterMode);
GLIDE_API void guTexCombineFunction(GrChipID_t tmu, GrTextureCombineFnc_t fnc);
GLIDE_API GrMipMapId_t guTexGetCurrentMipMap(GrChipID_t tmu);
GLIDE_API GrMipMapInfo* guTexGetMipMapInfo(GrMipMapId_t mmid);
GLIDE_API FxU32 guTexMemQueryAvail(GrChipID_t tmu);
GLIDE_API void guTexMemReset(void);
GLIDE_API void guTexDownloadMipMap(GrMipMapId_t mmid, const void* src, const GuNccTable* table);
GLIDE_API void guTexDownloadMipMapLevel(GrMipMapId_t mmid, GrLOD_t lod, const void** src);
GLIDE_API void guTexSource(GrMipMapId_t id);
// Linear frame buffer.
GLIDE_API FxBool grLfbLock(GrLock_t type, GrBuffer_t buffer, GrLfbWriteMode_t writeMode, GrOriginLocation_t origin,
                           FxBool pixelPipeline, GrLfbInfo_t* info);
// Takes the same type and buffer as the grLfbLock it ends.
GLIDE_API FxBool grLfbUnlock(GrLock_t type, GrBuffer_t buffer);
GLIDE_API void grLfbConstantAlpha(GrAlpha_t alpha);
GLIDE_API void grLfbConstantDepth(FxU16 depth);
GLIDE_API void grLfbWriteColorSwizzle(FxBool swizzleBytes, FxBool swapWords);
GLIDE_API void grLfbWriteColorFormat(GrColorFormat_t colorFormat);
GLIDE_API FxBool grLfbWriteRegion(GrBuffer_t dst_buffer, FxU32 dst_x, FxU32 dst_y, GrLfbSrcFmt_t src_format,
                                  FxU32 src_width, FxU32 src_height, FxI32 src_stride, void* src_data);
// Copies from the frame buffer into the caller's memory, which must hold src_height rows placed
// dst_stride bytes apart.
GLIDE_API FxBool grLfbReadRegion(GrBuffer_t src_buffer, FxU32 src_x, FxU32 src_y, FxU32 src_width, FxU32 src_height,
                                 FxU32 dst_stride, void* dst_data);
// Antialiased drawing.
GLIDE_API void grAADrawLine(const GrVertex* v1, const GrVertex* v2);
GLIDE_API void grAADrawPolygon(int nverts, const int ilist[], const GrVertex vlist[]);
GLIDE_API void grAADrawPolygonVertexList(int nverts, const GrVertex vlist[]);
// The three flags choose, edge by edge, which sides are smoothed. An edge shared with a
// neighbouring triangle is normally left off so that no seam shows.
GLIDE_API void grAADrawTriangle(const GrVertex* a, const GrVertex* b, const GrVertex* c, FxBool ab_antialias,
                                FxBool bc_antialias, FxBool ca_antialias);
// Library.
GLIDE_API void grGlideInit(void);
GLIDE_API void grGlideShutdown(void);
GLIDE_API void grGlideGetVersion(char version[80]);
GLIDE_API void grGlideGetState(GrState* state);
// Expects a state filled by grGlideGetState. It replaces the whole rendering state, including
// settings changed since the state was saved.
GLIDE_API void grGlideSetState(const GrState* state);
GLIDE_API void grGlideShamelessPlug(FxBool on);
GLIDE_API void grHints(GrHint_t hintType, FxU32 hintMask);
// Utilities.
GLIDE_API void guAADrawTriangleWithClip(const GrVertex* a, const GrVertex* b, const GrVertex* c);
// The WithClip forms cut the shape to the clip window themselves, so its vertices may lie outside
// it.
GLIDE_API void guDrawTriangleWithClip(const GrVertex* a, const GrVertex* b, const GrVertex* c);
GLIDE_API void guDrawPolygonVertexListWithClip(int nverts, const GrVertex vlist[]);
GLIDE_API void guAlphaSource(GrAlphaSource_t mode);
GLIDE_API void guColorCombineFunction(GrColorCombineFnc_t fnc);
GLIDE_API int guEncodeRLE16(void* dst, void* src, FxU32 width, FxU32 height);
GLIDE_API FxU16* guTexCreateColorMipMap(void);
GLIDE_API float guFogTableIndexToW(int i);
GLIDE_API void guFogGenerateExp(GrFog_t fogtable[GR_FOG_TABLE_SIZE], float density);
GLIDE_API void guFogGenerateExp2(GrFog_t fogtable[GR_FOG_TABLE_SIZE], float density);
GLIDE_API void guFogGenerateLinear(GrFog_t fogtable[GR_FOG_TABLE_SIZE], float nearZ, float farZ);
GLIDE_API FxU32 guEndianSwapWords(FxU32 value);
GLIDE_API FxU16 guEndianSwapBytes(FxU16 value);
GLIDE_API FxBool gu3dfGetInfo(const char* filename, Gu3dfInfo* info);
GLIDE_API FxBool gu3dfLoad(const char* filename, Gu3dfInfo* data);

// Every export, in the order the game binds them (the binding looks grAlphaCombine up a second
// time after grAADrawLine).
#define MD_GLIDE_EXPORTS(X)                                                                                         \
    X(grDrawLine) X(grDrawPlanarPolygon) X(grDrawPlanarPolygonVertexList) X(grDrawPoint) X(grDrawPolygon)          \
    X(grDrawPolygonVertexList) X(grDrawTriangle) X(grBufferClear) X(grBufferNumPending) X(grBufferSwap)            \
    X(grRenderBuffer) X(grErrorSetCallback) X(grSstIdle) X(grSstVideoLine) X(grSstVRetraceOn) X(grSstIsBusy)       \
    X(grSstWinOpen) X(grSstWinClose) X(grSstControl) X(grSstQueryHardware) X(grSstQueryBoards) X(grSstOrigin)      \
    X(grSstSelect) X(grSstScreenHeight) X(grSstScreenWidth) X(grSstStatus) X(grSstPerfStats)                       \
    X(grSstResetPerfStats) X(grResetTriStats) X(grTriStats) X(grAlphaBlendFunction) X(grAlphaCombine)             \
    X(grAlphaControlsITRGBLighting) X(grAlphaTestFunction) X(grAlphaTestReferenceValue) X(grChromakeyMode)        \
    X(grChromakeyValue) X(grClipWindow) X(grColorCombine) X(grColorMask) X(grCullMode) X(grConstantColorValue)    \
    X(grConstantColorValue4) X(grDepthBiasLevel) X(grDepthBufferFunction) X(grDepthBufferMode) X(grDepthMask)     \
    X(grDisableAllEffects) X(grDitherMode) X(grFogColorValue) X(grFogMode) X(grFogTable)                          \
    X(grGammaCorrectionValue) X(grSplash) X(grTexCalcMemRequired) X(grTexTextureMemRequired) X(grTexMinAddress)   \
    X(grTexMaxAddress) X(grTexNCCTable) X(grTexSource) X(grTexClampMode) X(grTexCombine) X(grTexCombineFunction)  \
    X(grTexDetailControl) X(grTexFilterMode) X(grTexLodBiasValue) X(grTexDownloadMipMap)                          \
    X(grTexDownloadMipMapLevel) X(grTexDownloadMipMapLevelPartial) X(ConvertAndDownloadRle) X(grCheckForRoom)     \
    X(grTexDownloadTable) X(grTexDownloadTablePartial) X(grTexMipMapMode) X(grTexMultibase)                       \
    X(grTexMultibaseAddress) X(guTexAllocateMemory) X(guTexChangeAttributes) X(guTexCombineFunction)              \
    X(guTexGetCurrentMipMap) X(guTexGetMipMapInfo) X(guTexMemQueryAvail) X(guTexMemReset) X(guTexDownloadMipMap)  \
    X(guTexDownloadMipMapLevel) X(guTexSource) X(grLfbLock) X(grLfbUnlock) X(grLfbConstantAlpha)                  \
    X(grLfbConstantDepth) X(grLfbWriteColorSwizzle) X(grLfbWriteColorFormat) X(grLfbWriteRegion)                  \
    X(grLfbReadRegion) X(grAADrawLine) X(grAADrawPolygon) X(grAADrawPolygonVertexList) X(grAADrawTriangle)        \
    X(grGlideInit) X(grGlideShutdown) X(grGlideGetVersion) X(grGlideGetState) X(grGlideSetState)                  \
    X(grGlideShamelessPlug) X(grHints) X(guAADrawTriangleWithClip) X(guDrawTriangleWithClip)                      \
    X(guDrawPolygonVertexListWithClip) X(guAlphaSource) X(guColorCombineFunction) X(guEncodeRLE16)                \
    X(guTexCreateColorMipMap) X(guFogTableIndexToW) X(guFogGenerateExp) X(guFogGenerateExp2)                      \
    X(guFogGenerateLinear) X(guEndianSwapWords) X(guEndianSwapBytes) X(gu3dfGetInfo) X(gu3dfLoad)

// Has to be changed together with the list above. Expanding the list with an X that yields +1
// gives the number to compare it with.
constexpr int MD_GLIDE_EXPORT_COUNT = 120;
