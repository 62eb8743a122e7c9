#include "platform/glide/glide_device.h"

#include <cmath>
#include <cstdio>
#include <cstring>

glide_device glide_dev = {0, false, false, 0, nullptr, GR_ORIGIN_UPPER_LEFT, GR_BUFFER_BACKBUFFER, {0, 0, 640, 480}, {}};

// ---- Drawing: nothing to draw into without a board.
void grDrawLine(const GrVertex*, const GrVertex*) {}
void grDrawPlanarPolygon(int, const int[], const GrVertex[]) {}
void grDrawPlanarPolygonVertexList(int, const GrVertex[]) {}
void grDrawPoint(const GrVertex*) {}
void grDrawPolygon(int, const int[], const GrVertex[]) {}
void grDrawPolygonVertexList(int, const GrVertex[]) {}
void grDrawTriangle(const GrVertex*, const GrVertex*, const GrVertex*) {}
void grAADrawLine(const GrVertex*, const GrVertex*) {}
void grAADrawPolygon(int, const int[], const GrVertex[]) {}
void grAADrawPolygonVertexList(int, const GrVertex[]) {}
void grAADrawTriangle(const GrVertex*, const GrVertex*, const GrVertex*, FxBool, FxBool, FxBool) {}
void guAADrawTriangleWithClip(const GrVertex*, const GrVertex*, const GrVertex*) {}
void guDrawTriangleWithClip(const GrVertex*, const GrVertex*, const GrVertex*) {}
void guDrawPolygonVertexListWithClip(int, const GrVertex[]) {}

// ---- Buffers.
void grBufferClear(GrColor_t, GrAlpha_t, FxU16) {}
int grBufferNumPending(void) { return 0; }
void grBufferSwap(int) {}
void grRenderBuffer(GrBuffer_t buffer) { glide_dev.render_buffer = buffer; }
void grErrorSetCallback(GrErrorCallbackFnc_t function) { glide_dev.error_callback = function; }

// ---- Board and window.
void grSstIdle(void) {}
FxU32 grSstVideoLine(void) { return 0; }
FxBool grSstVRetraceOn(void) { return FXTRUE; }
FxBool grSstIsBusy(void) { return FXFALSE; }

FxBool grSstWinOpen(FxU32, GrScreenResolution_t resolution, GrScreenRefresh_t, GrColorFormat_t,
                    GrOriginLocation_t origin, int, int)
{
    if (!glide_dev.initialised || glide_dev.board_count == 0 || resolution != GR_RESOLUTION_640x480)
        return FXFALSE;
    glide_dev.origin = origin;
    glide_dev.window_open = true;
    return FXTRUE;
}

void grSstWinClose(void) { glide_dev.window_open = false; }
FxBool grSstControl(FxU32) { return glide_dev.window_open ? FXTRUE : FXFALSE; }

FxBool grSstQueryBoards(GrHwConfiguration* hwconfig)
{
    if (!hwconfig)
        return FXFALSE;
    std::memset(hwconfig, 0, sizeof *hwconfig);
    hwconfig->num_sst = glide_dev.board_count;
    return FXTRUE;
}

FxBool grSstQueryHardware(GrHwConfiguration* hwconfig)
{
    if (!grSstQueryBoards(hwconfig))
        return FXFALSE;
    for (int i = 0; i < hwconfig->num_sst && i < MAX_NUM_SST; ++i) {
        hwconfig->SSTs[i].type = GR_SSTTYPE_VOODOO;
        GrVoodooConfig_t& v = hwconfig->SSTs[i].sstBoard.VoodooConfig;
        v.fbRam = 4;
        v.fbiRev = 2;
        v.nTexelfx = 1;
        v.tmuConfig[0].tmuRev = 1;
        v.tmuConfig[0].tmuRam = 4;
    }
    return hwconfig->num_sst > 0 ? FXTRUE : FXFALSE;
}

void grSstOrigin(GrOriginLocation_t origin) { glide_dev.origin = origin; }
void grSstSelect(int which_sst) { glide_dev.selected_board = which_sst; }
FxU32 grSstScreenHeight(void) { return 480; }
FxU32 grSstScreenWidth(void) { return 640; }
FxU32 grSstStatus(void) { return 0; }
void grSstPerfStats(GrSstPerfStats_t* stats)
{
    if (stats)
        std::memset(stats, 0, sizeof *stats);
}
void grSstResetPerfStats(void) {}
void grResetTriStats(void) {}
void grTriStats(FxU32* processed, FxU32* drawn)
{
    if (processed)
        *processed = 0;
    if (drawn)
        *drawn = 0;
}

// ---- Rendering state.
void grAlphaBlendFunction(GrAlphaBlendFnc_t, GrAlphaBlendFnc_t, GrAlphaBlendFnc_t, GrAlphaBlendFnc_t) {}
void grAlphaCombine(GrCombineFunction_t, GrCombineFactor_t, GrCombineLocal_t, GrCombineOther_t, FxBool) {}
void grAlphaControlsITRGBLighting(FxBool) {}
void grAlphaTestFunction(GrCmpFnc_t) {}
void grAlphaTestReferenceValue(GrAlpha_t) {}
void grChromakeyMode(GrChromakeyMode_t) {}
void grChromakeyValue(GrColor_t) {}
void grClipWindow(FxU32 minx, FxU32 miny, FxU32 maxx, FxU32 maxy)
{
    glide_dev.clip[0] = minx;
    glide_dev.clip[1] = miny;
    glide_dev.clip[2] = maxx;
    glide_dev.clip[3] = maxy;
}
void grColorCombine(GrCombineFunction_t, GrCombineFactor_t, GrCombineLocal_t, GrCombineOther_t, FxBool) {}
void grColorMask(FxBool, FxBool) {}
void grCullMode(GrCullMode_t) {}
void grConstantColorValue(GrColor_t) {}
void grConstantColorValue4(float, float, float, float) {}
void grDepthBiasLevel(FxI16) {}
void grDepthBufferFunction(GrCmpFnc_t) {}
void grDepthBufferMode(GrDepthBufferMode_t) {}
void grDepthMask(FxBool) {}
void grDisableAllEffects(void) {}
void grDitherMode(GrDitherMode_t) {}
void grFogColorValue(GrColor_t) {}
void grFogMode(GrFogMode_t) {}
void grFogTable(const GrFog_t[GR_FOG_TABLE_SIZE]) {}
void grGammaCorrectionValue(float) {}
void grSplash(float, float, float, float, FxU32) {}
void grHints(GrHint_t, FxU32) {}
void guAlphaSource(GrAlphaSource_t) {}
void guColorCombineFunction(GrColorCombineFnc_t) {}

// ---- Textures: no texture memory.
FxU32 grTexCalcMemRequired(GrLOD_t, GrLOD_t, GrAspectRatio_t, GrTextureFormat_t) { return 0; }
FxU32 grTexTextureMemRequired(FxU32, GrTexInfo*) { return 0; }
FxU32 grTexMinAddress(GrChipID_t) { return 0; }
FxU32 grTexMaxAddress(GrChipID_t) { return 0; }
void grTexNCCTable(GrChipID_t, GrNCCTable_t) {}
void grTexSource(GrChipID_t, FxU32, FxU32, GrTexInfo*) {}
void grTexClampMode(GrChipID_t, GrTextureClampMode_t, GrTextureClampMode_t) {}
void grTexCombine(GrChipID_t, GrCombineFunction_t, GrCombineFactor_t, GrCombineFunction_t, GrCombineFactor_t, FxBool,
                  FxBool)
{
}
void grTexCombineFunction(GrChipID_t, GrTextureCombineFnc_t) {}
void grTexDetailControl(GrChipID_t, int, FxU8, float) {}
void grTexFilterMode(GrChipID_t, GrTextureFilterMode_t, GrTextureFilterMode_t) {}
void grTexLodBiasValue(GrChipID_t, float) {}
void grTexDownloadMipMap(GrChipID_t, FxU32, FxU32, GrTexInfo*) {}
void grTexDownloadMipMapLevel(GrChipID_t, FxU32, GrLOD_t, GrLOD_t, GrAspectRatio_t, GrTextureFormat_t, FxU32, void*) {}
void grTexDownloadMipMapLevelPartial(GrChipID_t, FxU32, GrLOD_t, GrLOD_t, GrAspectRatio_t, GrTextureFormat_t, FxU32,
                                     void*, int, int)
{
}
void ConvertAndDownloadRle(GrChipID_t, FxU32, GrLOD_t, GrLOD_t, GrAspectRatio_t, GrTextureFormat_t, FxU32, FxU8*,
                           FxI32, FxU32, FxU32, FxU32, FxU32, FxU32, FxU32, FxU16*)
{
}
void grCheckForRoom(FxI32) {}
void grTexDownloadTable(GrChipID_t, GrTexTable_t, void*) {}
void grTexDownloadTablePartial(GrChipID_t, GrTexTable_t, void*, int, int) {}
void grTexMipMapMode(GrChipID_t, GrMipMapMode_t, FxBool) {}
void grTexMultibase(GrChipID_t, FxBool) {}
void grTexMultibaseAddress(GrChipID_t, GrTexBaseRange_t, FxU32, FxU32, GrTexInfo*) {}
GrMipMapId_t guTexAllocateMemory(GrChipID_t, FxU8, int, int, GrTextureFormat_t, GrMipMapMode_t, GrLOD_t, GrLOD_t,
                                 GrAspectRatio_t, GrTextureClampMode_t, GrTextureClampMode_t, GrTextureFilterMode_t,
                                 GrTextureFilterMode_t, float, FxBool)
{
    return GR_NULL_MIPMAP_HANDLE;
}
FxBool guTexChangeAttributes(GrMipMapId_t, int, int, GrTextureFormat_t, GrMipMapMode_t, GrLOD_t, GrLOD_t,
                             GrAspectRatio_t, GrTextureClampMode_t, GrTextureClampMode_t, GrTextureFilterMode_t,
                             GrTextureFilterMode_t)
{
    return FXFALSE;
}
void guTexCombineFunction(GrChipID_t, GrTextureCombineFnc_t) {}
GrMipMapId_t guTexGetCurrentMipMap(GrChipID_t) { return GR_NULL_MIPMAP_HANDLE; }
GrMipMapInfo* guTexGetMipMapInfo(GrMipMapId_t) { return nullptr; }
FxU32 guTexMemQueryAvail(GrChipID_t) { return 0; }
void guTexMemReset(void) {}
void guTexDownloadMipMap(GrMipMapId_t, const void*, const GuNccTable*) {}
void guTexDownloadMipMapLevel(GrMipMapId_t, GrLOD_t, const void**) {}
void guTexSource(GrMipMapId_t) {}
FxU16* guTexCreateColorMipMap(void) { return nullptr; }
FxBool gu3dfGetInfo(const char*, Gu3dfInfo*) { return FXFALSE; }
FxBool gu3dfLoad(const char*, Gu3dfInfo*) { return FXFALSE; }

// ---- Linear frame buffer: none without an open window.
FxBool grLfbLock(GrLock_t, GrBuffer_t, GrLfbWriteMode_t, GrOriginLocation_t, FxBool, GrLfbInfo_t*) { return FXFALSE; }
FxBool grLfbUnlock(GrLock_t, GrBuffer_t) { return FXFALSE; }
void grLfbConstantAlpha(GrAlpha_t) {}
void grLfbConstantDepth(FxU16) {}
void grLfbWriteColorSwizzle(FxBool, FxBool) {}
void grLfbWriteColorFormat(GrColorFormat_t) {}
FxBool grLfbWriteRegion(GrBuffer_t, FxU32, FxU32, GrLfbSrcFmt_t, FxU32, FxU32, FxI32, void*) { return FXFALSE; }
FxBool grLfbReadRegion(GrBuffer_t, FxU32, FxU32, FxU32, FxU32, FxU32, void*) { return FXFALSE; }

// ---- Library.
void grGlideInit(void) { glide_dev.initialised = true; }
void grGlideShutdown(void)
{
    glide_dev.window_open = false;
    glide_dev.initialised = false;
}
void grGlideGetVersion(char version[80])
{
    if (version)
        std::snprintf(version, 80, "Glide Version 2.43 (murkdepth software, no board)");
}
void grGlideGetState(GrState* state)
{
    if (state)
        *state = glide_dev.saved_state;
}
void grGlideSetState(const GrState* state)
{
    if (state)
        glide_dev.saved_state = *state;
}
void grGlideShamelessPlug(FxBool) {}

// ---- Utilities that need no board.
int guEncodeRLE16(void*, void*, FxU32, FxU32) { return 0; }

float guFogTableIndexToW(int i)
{
    if (i < 0)
        i = 0;
    if (i >= GR_FOG_TABLE_SIZE)
        i = GR_FOG_TABLE_SIZE - 1;
    return float(std::pow(2.0, 3.0 + double(i >> 2)) / double(8 - (i & 3)));
}

namespace {
void fog_fill(GrFog_t table[GR_FOG_TABLE_SIZE], double (*f)(double w, double a, double b), double a, double b)
{
    if (!table)
        return;
    for (int i = 0; i < GR_FOG_TABLE_SIZE; ++i) {
        double v = f(guFogTableIndexToW(i), a, b);
        v = v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v;
        table[i] = GrFog_t(v * 255.0 + 0.5);
    }
}
} // namespace

void guFogGenerateExp(GrFog_t table[GR_FOG_TABLE_SIZE], float density)
{
    fog_fill(table, [](double w, double d, double) { return 1.0 - std::exp(-d * w); }, density, 0.0);
}

void guFogGenerateExp2(GrFog_t table[GR_FOG_TABLE_SIZE], float density)
{
    fog_fill(table, [](double w, double d, double) { return 1.0 - std::exp(-(d * w) * (d * w)); }, density, 0.0);
}

void guFogGenerateLinear(GrFog_t table[GR_FOG_TABLE_SIZE], float nearZ, float farZ)
{
    fog_fill(table, [](double w, double n, double f) { return f > n ? (w - n) / (f - n) : 0.0; }, nearZ, farZ);
}

FxU32 guEndianSwapWords(FxU32 value) { return (value << 16) | (value >> 16); }
FxU16 guEndianSwapBytes(FxU16 value) { return FxU16((value << 8) | (value >> 8)); }
