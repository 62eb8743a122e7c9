// Texture memory: 4 MB, flat, on TMU0 only. A mipmap's levels lie from the large LOD down to the
// small one, each level width x height texels packed. Downloads that do not fit are refused.
#include "platform/glide/glide_device.h"
#include "platform/glide/glide_record.h"

#include <cstring>
#include <vector>

uint8_t glide_texture_memory[GLIDE_TEXMEM_BYTES];
FxU32 glide_fast_paths = GLIDE_FAST_SPANS | GLIDE_FAST_DECODED | GLIDE_FAST_WIDE | GLIDE_FAST_WIDE512 | GLIDE_FAST_WIDE16 |
                         GLIDE_FAST_CONSTANT;
uint64_t glide_decoded_frees;

namespace {

// ---- Decoded copies of P_8 levels for the span loops, keyed by address, size and palette id.
// At most DECODED_SLOTS copies holding DECODED_TEXELS texels together (two words a texel, 4 MB);
// the least recently used goes first.
constexpr int DECODED_SLOTS = 16;
constexpr size_t DECODED_TEXELS = size_t(8) * 256 * 256;
constexpr size_t DECODED_WORDS = 2 * DECODED_TEXELS + 2 * DECODED_SLOTS;
struct decoded_copy {
    bool valid;
    FxU32 address;
    int width, height;
    FxU32 palette_id;
    uint64_t used;
    std::vector<uint32_t> texels;
    uint32_t lowest, highest;  // each byte's least and greatest value over the texels
};
decoded_copy decoded[DECODED_SLOTS];
uint64_t decoded_clock;
size_t decoded_total;

void decoded_free(decoded_copy& c)
{
    ++glide_decoded_frees;
    decoded_total -= c.texels.size();
    std::vector<uint32_t>().swap(c.texels);
    c.valid = false;
}

// Drops the copies made from texture memory bytes [at, at + bytes); the span functions are picked
// again so none keeps a pointer to them.
void decoded_drop(uint64_t at, uint64_t bytes)
{
    for (decoded_copy& c : decoded)
        if (c.valid && at < uint64_t(c.address) + uint64_t(c.width) * uint64_t(c.height) && c.address < at + bytes) {
            decoded_free(c);
            glide_dev.dirty = true;
        }
}

// Recent palettes with their ids: the game sends a palette per model drawn, mostly the same few,
// so a download of a recent content gets its id (and its decoded copies) back.
constexpr int KNOWN_PALETTES = 16;
struct known_palette {
    bool valid;
    FxU32 id;
    FxU32 words[256];
};
known_palette known[KNOWN_PALETTES];
int known_next;
FxU32 palette_ids;  // the last id given out; 0 names the palette before any download

// Makes `words` the palette.
void palette_set(const FxU32* words)
{
    if (std::memcmp(words, glide_dev.palette, sizeof glide_dev.palette) == 0)
        return;
    FxU32 id = 0;
    for (const known_palette& k : known)
        if (k.valid && std::memcmp(k.words, words, sizeof k.words) == 0)
            id = k.id;
    if (id == 0) {
        if (++palette_ids == 0) {  // ids ran out: forget every copy and palette, start again at 1
            for (decoded_copy& c : decoded)
                if (c.valid)
                    decoded_free(c);
            for (known_palette& k : known)
                k.valid = false;
            palette_ids = 1;
        }
        known_palette& k = known[known_next];
        known_next = (known_next + 1) % KNOWN_PALETTES;
        k.valid = true;
        k.id = id = palette_ids;
        std::memcpy(k.words, words, sizeof k.words);
    }
    std::memcpy(glide_dev.palette, words, sizeof glide_dev.palette);
    glide_dev.palette_id = id;
    glide_dev.dirty = true;
}

FxU32 palette_word(FxU32 w) { return ((w >> 16) & 0xFF) | (w & 0xFF00) | ((w & 0xFF) << 16) | 0xFF000000u; }

int texel_bytes(GrTextureFormat_t format)
{
    if (format >= GR_TEXFMT_8BIT && format <= GR_TEXFMT_P_8)
        return 1;
    if (format >= GR_TEXFMT_16BIT && format <= GR_TEXFMT_AP_88)
        return 2;
    return 0;
}

// Width and height of a level; false when the LOD or aspect is out of range.
bool level_size(GrLOD_t lod, GrAspectRatio_t aspect, int& w, int& h)
{
    if (lod < GR_LOD_256 || lod > GR_LOD_1 || aspect < GR_ASPECT_8x1 || aspect > GR_ASPECT_1x8)
        return false;
    const int side = 256 >> lod;
    const int wide = aspect < GR_ASPECT_1x1 ? 1 << (GR_ASPECT_1x1 - aspect) : 1;  // width / height
    const int tall = aspect > GR_ASPECT_1x1 ? 1 << (aspect - GR_ASPECT_1x1) : 1;  // height / width
    w = side / tall > 0 ? side / tall : 1;
    h = side / wide > 0 ? side / wide : 1;
    return true;
}

bool tmu_ok(GrChipID_t tmu) { return tmu == GR_TMU0; }

} // namespace

FxU32 glide_level_bytes(GrLOD_t lod, GrAspectRatio_t aspect, GrTextureFormat_t format)
{
    int w, h;
    const int b = texel_bytes(format);
    if (!b || !level_size(lod, aspect, w, h))
        return 0;
    return FxU32(w * h * b);
}

FxU32 glide_mipmap_bytes(GrLOD_t small_lod, GrLOD_t large_lod, GrAspectRatio_t aspect, GrTextureFormat_t format)
{
    if (large_lod > small_lod)
        return 0;
    FxU32 total = 0;
    for (GrLOD_t l = large_lod; l <= small_lod; ++l) {
        const FxU32 b = glide_level_bytes(l, aspect, format);
        if (!b)
            return 0;
        total += b;
    }
    return total;
}

const uint32_t* glide_texture_decoded(const glide_texture_view& view, uint32_t* lowest, uint32_t* highest)
{
    if (!(glide_fast_paths & GLIDE_FAST_DECODED) || view.format != GR_TEXFMT_P_8 || view.texels < glide_texture_memory ||
        view.texels >= glide_texture_memory + GLIDE_TEXMEM_BYTES)
        return nullptr;
    const FxU32 address = FxU32(view.texels - glide_texture_memory);
    const size_t n = size_t(view.width) * size_t(view.height);
    if (n > DECODED_TEXELS || n > GLIDE_TEXMEM_BYTES - address)
        return nullptr;
    ++decoded_clock;
    const auto give = [&](const decoded_copy& c) {
        if (lowest)
            *lowest = c.lowest;
        if (highest)
            *highest = c.highest;
        return c.texels.data();
    };
    for (decoded_copy& c : decoded)
        if (c.valid && c.address == address && c.width == view.width && c.height == view.height &&
            c.palette_id == glide_dev.palette_id) {
            c.used = decoded_clock;
            return give(c);
        }
    // Room: a free slot and the texel budget, taking the least recently used copies out.
    decoded_copy* slot = nullptr;
    for (;;) {
        decoded_copy* oldest = nullptr;
        slot = nullptr;
        for (decoded_copy& c : decoded) {
            if (!c.valid)
                slot = slot ? slot : &c;
            else if (!oldest || c.used < oldest->used)
                oldest = &c;
        }
        if (slot && decoded_total + 2 * n + 2 <= DECODED_WORDS)
            break;
        decoded_free(*oldest);  // never null here: with nothing valid there is a free slot and the whole budget
    }
    slot->valid = true;
    slot->address = address;
    slot->width = view.width;
    slot->height = view.height;
    slot->palette_id = glide_dev.palette_id;
    slot->used = decoded_clock;
    // Pairs: texel j at 2j and the texel below it at 2j + 1 (the texel itself on the last row),
    // then one pair past the last texel.
    slot->texels.resize(2 * n + 2);
    decoded_total += slot->texels.size();
    uint32_t* out = slot->texels.data();
    bool used[256] = {};
    const size_t w = size_t(view.width);
    for (size_t j = 0; j < n; ++j) {
        out[2 * j] = glide_dev.palette[view.texels[j]];
        out[2 * j + 1] = glide_dev.palette[view.texels[j + w < n ? j + w : j]];
        used[view.texels[j]] = true;
    }
    out[2 * n] = out[2 * n + 1] = out[2 * n - 2];
    // The byte ranges over the palette entries the level uses.
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (int i = 0; i < 256; ++i)
        if (used[i])
            for (int b = 0; b < 32; b += 8) {
                const uint32_t v = glide_dev.palette[i] >> b & 0xFF;
                if (v < (lo >> b & 0xFF))
                    lo = (lo & ~(0xFFu << b)) | v << b;
                if (v > (hi >> b & 0xFF))
                    hi = (hi & ~(0xFFu << b)) | v << b;
            }
    slot->lowest = lo;
    slot->highest = hi;
    return give(*slot);
}

void mdGlideFastPaths(FxU32 mask)
{
    glide_fast_paths = mask;
    glide_dev.dirty = true;
}

bool glide_texture_bound(glide_texture_view& view)
{
    const glide_render_state& s = glide_dev.st;
    int w, h;
    const FxU32 need = glide_mipmap_bytes(s.tex_small_lod, s.tex_large_lod, s.tex_aspect, s.tex_format);
    if (!need || !level_size(s.tex_large_lod, s.tex_aspect, w, h) || s.tex_address > GLIDE_TEXMEM_BYTES ||
        need > GLIDE_TEXMEM_BYTES - s.tex_address)
        return false;
    view.texels = glide_texture_memory + s.tex_address;
    view.width = w;
    view.height = h;
    view.side = 256 >> s.tex_large_lod;
    view.format = s.tex_format;
    return true;
}

// The memory arguments take smallLod and largeLod in either order.
FxU32 grTexCalcMemRequired(GrLOD_t lodmin, GrLOD_t lodmax, GrAspectRatio_t aspect, GrTextureFormat_t fmt)
{
    GLIDE_ENTRY();
    return lodmin >= lodmax ? glide_mipmap_bytes(lodmin, lodmax, aspect, fmt)
                            : glide_mipmap_bytes(lodmax, lodmin, aspect, fmt);
}

// Memory is one bank: the even/odd split does not change the size.
FxU32 grTexTextureMemRequired(FxU32, GrTexInfo* info)
{
    GLIDE_ENTRY();
    return info ? glide_mipmap_bytes(info->smallLod, info->largeLod, info->aspectRatio, info->format) : 0;
}

FxU32 grTexMinAddress(GrChipID_t) { GLIDE_ENTRY(); return 0; }
// The highest start address at which the largest mipmap (256x256 down to 1x1, 16 bits) still fits.
FxU32 grTexMaxAddress(GrChipID_t)
{
    GLIDE_ENTRY();
    return GLIDE_TEXMEM_BYTES - glide_mipmap_bytes(GR_LOD_1, GR_LOD_256, GR_ASPECT_1x1, GR_TEXFMT_RGB_565);
}

// Binds the texture at startAddress; a binding that does not fit texture memory samples as black.
// One bank: the even/odd mask is not looked at.
void grTexSource(GrChipID_t tmu, FxU32 startAddress, FxU32, GrTexInfo* info)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu) || !info)
        return;
    glide_render_state& s = glide_dev.st;
    s.tex_address = startAddress;
    s.tex_small_lod = info->smallLod;
    s.tex_large_lod = info->largeLod;
    s.tex_aspect = info->aspectRatio;
    s.tex_format = info->format;
    glide_dev.dirty = true;
}

// Copies the levels large..small from info->data to startAddress; refused (nothing copied) when
// the texture does not fit texture memory or its description is out of range. One bank: every
// level is copied whatever the even/odd mask says.
void grTexDownloadMipMap(GrChipID_t tmu, FxU32 startAddress, FxU32, GrTexInfo* info)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu) || !info || !info->data)
        return;
    const FxU32 need = glide_mipmap_bytes(info->smallLod, info->largeLod, info->aspectRatio, info->format);
    if (!need || startAddress > GLIDE_TEXMEM_BYTES || need > GLIDE_TEXMEM_BYTES - startAddress)
        return;
    std::memcpy(glide_texture_memory + startAddress, info->data, need);
    decoded_drop(startAddress, need);
}

// One level at its place inside the mipmap large..thisLod starting at startAddress.
void grTexDownloadMipMapLevel(GrChipID_t tmu, FxU32 startAddress, GrLOD_t thisLod, GrLOD_t largeLod,
                              GrAspectRatio_t aspectRatio, GrTextureFormat_t format, FxU32, void* data)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu) || !data || thisLod < largeLod)
        return;
    const FxU32 before = thisLod > largeLod ? glide_mipmap_bytes(thisLod - 1, largeLod, aspectRatio, format) : 0;
    const FxU32 bytes = glide_level_bytes(thisLod, aspectRatio, format);
    if (!bytes || (thisLod > largeLod && !before))
        return;
    const uint64_t at = uint64_t(startAddress) + before;
    if (at + bytes > GLIDE_TEXMEM_BYTES)
        return;
    std::memcpy(glide_texture_memory + at, data, bytes);
    decoded_drop(at, bytes);
}

// Partial level downloads, the RLE converter and NCC tables are not offered.
void grTexDownloadMipMapLevelPartial(GrChipID_t, FxU32, GrLOD_t, GrLOD_t, GrAspectRatio_t, GrTextureFormat_t, FxU32,
                                     void*, int, int)
{
    GLIDE_ENTRY();
}
void ConvertAndDownloadRle(GrChipID_t, FxU32, GrLOD_t, GrLOD_t, GrAspectRatio_t, GrTextureFormat_t, FxU32, FxU8*,
                           FxI32, FxU32, FxU32, FxU32, FxU32, FxU32, FxU32, FxU16*)
{
    GLIDE_ENTRY();
}
void grCheckForRoom(FxI32) { GLIDE_ENTRY(); }
void grTexNCCTable(GrChipID_t, GrNCCTable_t) { GLIDE_ENTRY(); }

// The palette: 256 32-bit words, each 0x00RRGGBB (blue in the low byte; the top byte is not
// used), as the game's .pal files hold them. P_8 texels take alpha 255.
void grTexDownloadTable(GrChipID_t tmu, GrTexTable_t type, void* data)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu) || type != GR_TEXTABLE_PALETTE || !data)
        return;
    FxU32 words[256];
    std::memcpy(words, data, sizeof words);
    for (FxU32& w : words)
        w = palette_word(w);
    palette_set(words);
}

void grTexDownloadTablePartial(GrChipID_t tmu, GrTexTable_t type, void* data, int start, int end)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu) || type != GR_TEXTABLE_PALETTE || !data || start < 0 || end > 255 || start > end)
        return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    FxU32 words[256];
    std::memcpy(words, glide_dev.palette, sizeof words);
    for (int i = start; i <= end; ++i) {
        FxU32 w;
        std::memcpy(&w, bytes + 4 * i, 4);
        words[i] = palette_word(w);
    }
    palette_set(words);
}

void grTexClampMode(GrChipID_t tmu, GrTextureClampMode_t s_clampmode, GrTextureClampMode_t t_clampmode)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu))
        return;
    glide_dev.st.clamp_s = s_clampmode;
    glide_dev.st.clamp_t = t_clampmode;
    glide_dev.dirty = true;
}

void grTexCombine(GrChipID_t tmu, GrCombineFunction_t rgb_function, GrCombineFactor_t rgb_factor,
                  GrCombineFunction_t alpha_function, GrCombineFactor_t alpha_factor, FxBool rgb_invert,
                  FxBool alpha_invert)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu))
        return;
    glide_dev.st.tex_rgb = {rgb_function, rgb_factor, 0, 0, rgb_invert};
    glide_dev.st.tex_alpha = {alpha_function, alpha_factor, 0, 0, alpha_invert};
    glide_dev.dirty = true;
}

namespace {
void texture_combine_preset(GrChipID_t tmu, GrTextureCombineFnc_t fnc)
{
    if (!tmu_ok(tmu))
        return;
    // Only the single-TMU forms: the texel itself, zero, or one.
    glide_combine local = {GR_COMBINE_FUNCTION_LOCAL, GR_COMBINE_FACTOR_NONE, 0, 0, 0};
    glide_combine zero = {GR_COMBINE_FUNCTION_ZERO, GR_COMBINE_FACTOR_NONE, 0, 0, 0};
    glide_combine one = {GR_COMBINE_FUNCTION_ZERO, GR_COMBINE_FACTOR_NONE, 0, 0, 1};
    glide_combine c = fnc == GR_TEXTURECOMBINE_ZERO ? zero : fnc == GR_TEXTURECOMBINE_ONE ? one : local;
    glide_dev.st.tex_rgb = c;
    glide_dev.st.tex_alpha = c;
    glide_dev.dirty = true;
}
} // namespace

void grTexCombineFunction(GrChipID_t tmu, GrTextureCombineFnc_t fnc)
{
    GLIDE_ENTRY();
    texture_combine_preset(tmu, fnc);
}
void guTexCombineFunction(GrChipID_t tmu, GrTextureCombineFnc_t fnc)
{
    GLIDE_ENTRY();
    texture_combine_preset(tmu, fnc);
}

// Detail textures and LOD bias are not offered; mipmapping stays off (the large LOD is sampled).
void grTexDetailControl(GrChipID_t, int, FxU8, float) { GLIDE_ENTRY(); }
void grTexLodBiasValue(GrChipID_t, float) { GLIDE_ENTRY(); }
void grTexMipMapMode(GrChipID_t, GrMipMapMode_t, FxBool) { GLIDE_ENTRY(); }
void grTexMultibase(GrChipID_t, FxBool) { GLIDE_ENTRY(); }
void grTexMultibaseAddress(GrChipID_t, GrTexBaseRange_t, FxU32, FxU32, GrTexInfo*) { GLIDE_ENTRY(); }

void grTexFilterMode(GrChipID_t tmu, GrTextureFilterMode_t minfilter_mode, GrTextureFilterMode_t magfilter_mode)
{
    GLIDE_ENTRY();
    if (!tmu_ok(tmu))
        return;
    glide_dev.st.min_filter = minfilter_mode;
    glide_dev.st.mag_filter = magfilter_mode;
    glide_dev.dirty = true;
}

// The texture-memory manager of the utility library is not offered: no handle is ever given out.
GrMipMapId_t guTexAllocateMemory(GrChipID_t, FxU8, int, int, GrTextureFormat_t, GrMipMapMode_t, GrLOD_t, GrLOD_t,
                                 GrAspectRatio_t, GrTextureClampMode_t, GrTextureClampMode_t, GrTextureFilterMode_t,
                                 GrTextureFilterMode_t, float, FxBool)
{
    GLIDE_ENTRY();
    return GR_NULL_MIPMAP_HANDLE;
}
FxBool guTexChangeAttributes(GrMipMapId_t, int, int, GrTextureFormat_t, GrMipMapMode_t, GrLOD_t, GrLOD_t,
                             GrAspectRatio_t, GrTextureClampMode_t, GrTextureClampMode_t, GrTextureFilterMode_t,
                             GrTextureFilterMode_t)
{
    GLIDE_ENTRY();
    return FXFALSE;
}
GrMipMapId_t guTexGetCurrentMipMap(GrChipID_t) { GLIDE_ENTRY(); return GR_NULL_MIPMAP_HANDLE; }
GrMipMapInfo* guTexGetMipMapInfo(GrMipMapId_t) { GLIDE_ENTRY(); return nullptr; }
FxU32 guTexMemQueryAvail(GrChipID_t) { GLIDE_ENTRY(); return 0; }
void guTexMemReset(void) { GLIDE_ENTRY(); }
void guTexDownloadMipMap(GrMipMapId_t, const void*, const GuNccTable*) { GLIDE_ENTRY(); }
void guTexDownloadMipMapLevel(GrMipMapId_t, GrLOD_t, const void**) { GLIDE_ENTRY(); }
void guTexSource(GrMipMapId_t) { GLIDE_ENTRY(); }
FxU16* guTexCreateColorMipMap(void) { GLIDE_ENTRY(); return nullptr; }
FxBool gu3dfGetInfo(const char*, Gu3dfInfo*) { GLIDE_ENTRY(); return FXFALSE; }
FxBool gu3dfLoad(const char*, Gu3dfInfo*) { GLIDE_ENTRY(); return FXFALSE; }
