// Texture slots: ground tiles, effect images, model textures and the map picture, in software
// texels and (with a 3dfx board) in texture memory.
#include "core/core.h"

#include "span/effect_records.h"
#include "pack/pack.h"
#include "system/display.h"
#include "system/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Loads the level's textures from the pack into numbered slots, each with an address, a size code
// and a byte count. effect_textures_load() drives it: ground tiles first, then Glide effects and
// models when a board is active, then the software family, class lookups and the map picture.
// Running cursors carry the next slot and address from step to step, so the order of calls decides
// the numbering. With Glide, the start of texture_buffer is a staging area that each download
// overwrites. model_texture_variant_load() later replaces a class's texels in place.
uintptr_t texture_slot_address[TEXTURE_SLOT_COUNT];
uint8_t texture_slot_size[TEXTURE_SLOT_COUNT];
uint32_t texture_slot_bytes[TEXTURE_SLOT_COUNT];
uint32_t texture_slots_generation;
uint8_t class_first_slot_glide[256];
// Holds slot numbers relative to SOFT_SLOT_FIRST so that they fit a byte; add it back before
// indexing the slot arrays, as model_texture_variant_load() does.
uint8_t class_first_slot_soft[256];
// Allocated once and kept between loads, so software slot addresses may point into it. Software
// ground tiles sit at the start, followed by effects and then models.
uint8_t* texture_buffer;
// One palette of 256 entries per Glide slot, found at slot * 256. It is allocated by
// glide_effects(), so it can be null in software mode.
uint32_t* palette_buffer;
// Shared state: texture_slot_load() takes the size, and for Glide the format, from here, so
// info_set() has to run before it.
GrTexInfo texture_info;
uint32_t particle_colours[64];
uint16_t map_picture[256 * 256];
uint16_t map_palette[256];

int32_t bubble_slot, light_spot_slot, explosion_slot, explosion_mask_slot, expflare_slot, expflare_mask_slot,
    smoke_slot, smoke_mask_slot, flare_slot, plain_colour_slot, map_picture_slot, model_texture_base,
    ground_tile_last;
uint32_t texture_address_next;
int32_t glide_slot_count;


namespace {

// The Glide staging area: the start of the texture buffer, below the software family.
constexpr uint32_t STAGING_BYTES = GROUND_TILE_COUNT * GROUND_TILE_SOFT_BYTES;
constexpr uint32_t GLIDE_TEXTURE_MEMORY = 4u << 20;

// These four cursors are set again during each load and move forward only after a texture is
// accepted.
uint32_t tex_address;   // next texture-memory address
int glide_slot;         // next Glide slot
uint32_t soft_offset;   // next software texel offset
int soft_slot;          // next software slot

uint32_t texel_bytes(GrTextureFormat_t format) { return format == GR_TEXFMT_ALPHA_8 || format == GR_TEXFMT_P_8 ? 1 : 2; }

// Bytes of the one mip level of a size code in a format.
uint32_t level_bytes(uint8_t size, GrTextureFormat_t format)
{
    const uint32_t side = size_code_side(size);
    // A SIZE_64 texture takes 64 * 64 * 2 = 8192 bytes in a 16-bit format and 4096 in an 8-bit
    // one.
    return side * side * texel_bytes(format);
}

void info_set(uint8_t size, GrTextureFormat_t format)
{
    // Equal small and large levels describe a texture of a single mip level, which is what
    // level_bytes() measures.
    texture_info.smallLod = size;
    texture_info.largeLod = size;
    texture_info.aspectRatio = GR_ASPECT_1x1;
    texture_info.format = format;
    texture_info.data = texture_buffer;
}

// The texture file being read, named by refuse().
char reading[PACK_NAME_BYTES];

// Call this before any step that may end in refuse(), or the message names the file read before.
// Long names are cut to fit.
void reading_set(const char* name) { std::snprintf(reading, sizeof reading, "%s", name); }

bool refuse()
{
    asset_refused(reading, "a texture too short for its size, or past the texture buffers");
    // The comma makes the result false whatever error_code_add() returns, so callers can write
    // return refuse().
    return error_code_add(ERROR_TEXTURE), false;
}

// A texture file that is not in the pack (or is empty).
bool missing(const char* name)
{
    // Takes the name directly instead of using reading[], and makes no error_code_add() call of
    // its own.
    asset_refused(name, "missing or empty");
    return false;
}

// The name with its extension (after the last '.') replaced.
std::string with_extension(const char* name, const char* ext)
{
    // "eba0a.565" with "8bt" becomes "eba0a.8bt"; a name without a dot gets one added.
    std::string s = name;
    const size_t dot = s.rfind('.');
    return (dot == std::string::npos ? s + "." : s.substr(0, dot + 1)) + ext;
}

// Downloads the staged texels at the current texture address into `slot`, then advances.
bool glide_download(int slot, uint8_t size, GrTextureFormat_t format, FxU32 even_odd, uint32_t advance)
{
    // The size in use and the advance are separate: the 1 x 1 RGB565 texel uses 2 bytes but moves
    // the address by 8. The 64-bit sum keeps the limit test from wrapping.
    const uint32_t bytes = level_bytes(size, format);
    if (slot < 0 || slot >= SOFT_SLOT_FIRST || uint64_t(tex_address) + bytes > glide_texture_memory_bytes())
        return refuse();
    info_set(size, format);
    if (glide_api.grTexDownloadMipMap)
        glide_api.grTexDownloadMipMap(GR_TMU0, tex_address, even_odd, &texture_info);
    texture_slot_address[slot] = tex_address;
    texture_slot_size[slot] = size;
    texture_slot_bytes[slot] = bytes;
    tex_address += advance;
    return true;
}

// Stages a whole file (or `count` bytes from `offset` when count is non-zero) and downloads it.
bool glide_file(const char* name, int slot, uint8_t size, GrTextureFormat_t format, FxU32 even_odd, uint32_t advance,
                uint32_t offset = 0, uint32_t count = 0)
{
    // With a count, one frame is cut out of a larger file; without one, the file must fit the
    // staging area whole, since a read capped at STAGING_BYTES cannot return the size of a bigger
    // file. Texels past the needed size are staged but not part of the texture.
    const uint32_t need = level_bytes(size, format);
    reading_set(name);
    if (count) {
        if (count < need || !pack_read_part(name, texture_buffer, offset, count))
            return pack_file_size(name) ? refuse() : missing(name);
    } else {
        const uint32_t have = pack_file_size(name);
        if (have == 0)
            return missing(name);
        if (have < need || pack_read(name, texture_buffer, STAGING_BYTES) != have)
            return refuse();
    }
    return glide_download(slot, size, format, even_odd, advance);
}

bool palette_read(const std::string& name, int slot)
{
    reading_set(name.c_str());
    // The slot number selects the palette, so it must stay within 0-255. The pointer steps in
    // 32-bit entries, not bytes.
    if (slot < 0 || slot >= 256)
        return refuse();
    return pack_read(name.c_str(), palette_buffer + size_t(slot) * 256, PALETTE_BYTES) != 0 || missing(name.c_str());
}

// Places a whole file at the current software offset in `slot`; the offset advances by `advance`
// (the file's size when 0). A file of a fixed format must have its size `bytes` (0: any size
// within the advance): a file of another size is refused, where a load without the check would
// let the renderers misread it.
bool soft_file(const char* name, int slot, uint8_t size, uint32_t advance, uint32_t bytes = 0)
{
    reading_set(name);
    const uint32_t have = pack_file_size(name);
    if (have == 0)
        return missing(name);
    // The read comes last, so a file that fails a size test does not touch the buffer. This is
    // also what keeps it from running past the end.
    if ((bytes && have != bytes) || (advance && have > advance) || uint64_t(soft_offset) + have > TEXTURE_BUFFER_BYTES ||
        pack_read(name, texture_buffer + soft_offset, have) != have)
        return refuse();
    texture_slot_address[slot] = reinterpret_cast<uintptr_t>(texture_buffer + soft_offset);
    texture_slot_size[slot] = size;
    texture_slot_bytes[slot] = have;
    // The slot records the real file size while the cursor may move further: "expflare.4bt" has 32
    // * 4096 = 131072 bytes but reserves 262144.
    soft_offset += advance ? advance : have;
    return true;
}

// A run mask file (one mask, or a table of `frames` frame masks) into `slot`. Checked at load
// (the masks are otherwise kept unparsed and each frame checked when drawn): a cut or damaged
// mask fails the level start with its name, where it would draw its sprites partly or not at all.
bool mask_file(const char* name, int slot, uint32_t frames)
{
    // Kept because soft_file() moves soft_offset past the mask before it can be checked.
    const uint32_t at = soft_offset;
    if (!soft_file(name, slot, SIZE_64, 0))
        return false;
    if (!md::span::run_mask_file_valid(texture_buffer + at, texture_slot_bytes[slot], frames)) {
        asset_refused(name, frames > 1 ? "not a table of run masks" : "not a run mask");
        return error_code_add(ERROR_TEXTURE), false;
    }
    return true;
}

// A model texture into the next software slot.
bool soft_model(const char* name, int class_code, uint8_t size)
{
    reading_set(name);
    if (soft_slot >= TEXTURE_SLOT_COUNT)
        return refuse();
    // The size has to be in texture_info before texture_slot_load() runs. The cursor then moves by
    // the byte count which that call stored for the slot.
    info_set(size, GR_TEXFMT_RGB_565);
    if (!texture_slot_load(name, soft_slot, class_code, soft_offset, true))
        return false;
    soft_offset += texture_slot_bytes[soft_slot];
    ++soft_slot;
    return true;
}

// A model texture (".8bt" with its ".pal" when it starts a class) into the next Glide slot.
bool glide_model(const char* name565, int class_code, uint8_t size, bool palette)
{
    // The table lists ".565" names, so the paletted texel file is derived from them. Parts with
    // class code 0 load no palette; theirs is the one of the slot that starts the class.
    const std::string name = with_extension(name565, "8bt");
    info_set(size, GR_TEXFMT_P_8);
    const int slot = glide_slot;
    reading_set(name.c_str());
    // Glide slots end where the software slots begin; this limit also protects the slot arrays
    // from a long model list.
    if (slot >= SOFT_SLOT_FIRST)
        return refuse();
    if (!texture_slot_load(name.c_str(), slot, class_code, tex_address, false))
        return false;
    tex_address += pack_file_size(name.c_str());
    ++glide_slot;
    return !palette || palette_read(with_extension(name565, "pal"), slot);
}

// Swaps the first letter, so "esc0.565" becomes "psc0.565". The name must not be empty.
std::string pro_name(const char* name) { return std::string("p") + (name + 1); }

// The size code of a model texture by the size of its ".565" file (the second "stuff" load).
uint8_t size_by_file(const char* name) { return pack_file_size(name) >= 32768 ? SIZE_128 : SIZE_64; }

bool glide_effects()
{
    // Glide effects use fixed slots 91-191, directly above the ground tiles, and models start at
    // 192. The numbers written here and the slot variables set after each load have to agree.
    if (!palette_buffer) {
        palette_buffer = static_cast<uint32_t*>(std::calloc(PALETTE_BUFFER_BYTES / 4, 4));
        if (!palette_buffer)
            return false;
    }
    if (!palette_read("ground.pal", 0))
        return false;
    if (!glide_file("bugyreal2.a55", 91, SIZE_64, GR_TEXFMT_ARGB_1555, GR_MIPMAPLEVELMASK_BOTH, 8192))
        return false;
    bubble_slot = 91;
    if (!glide_file("karika2.8bt", 92, SIZE_256, GR_TEXFMT_ALPHA_8, GR_MIPMAPLEVELMASK_BOTH, 131072))
        return false;
    light_spot_slot = 92;
    // Frame k starts at k * 4096, the size of one 64 x 64 alpha frame. The 32 frames take slots
    // 93-124.
    for (int k = 0; k < 32; ++k)
        if (!glide_file("explode.8bt", 93 + k, SIZE_64, GR_TEXFMT_ALPHA_8, GR_MIPMAPLEVELMASK_BOTH, 4096, k * 4096u, 4096))
            return false;
    explosion_slot = 93;
    // The colour frames follow the alpha frames without a gap, so frame k lies at explosion_slot +
    // 32 + k. Their 16-bit texels double the step to 8192.
    for (int k = 0; k < 32; ++k)
        if (!glide_file("explode.a55", 125 + k, SIZE_64, GR_TEXFMT_ARGB_1555, GR_MIPMAPLEVELMASK_EVEN, 8192, k * 8192u, 8192))
            return false;
    for (int k = 0; k < 32; ++k)
        if (!glide_file("smoke.8bt", 157 + k, SIZE_64, GR_TEXFMT_ALPHA_8, GR_MIPMAPLEVELMASK_BOTH, 4096, k * 4096u, 4096))
            return false;
    smoke_slot = 157;
    if (!glide_file("flare1.8bt", 189, SIZE_32, GR_TEXFMT_ALPHA_8, GR_MIPMAPLEVELMASK_BOTH, 1024))
        return false;
    flare_slot = 189;
    if (!glide_file("hssmall.a55", 190, SIZE_64, GR_TEXFMT_ARGB_1555, GR_MIPMAPLEVELMASK_EVEN, 8192))
        return false;
    // Written low byte first, as a 16-bit texel is laid out in memory.
    texture_buffer[0] = 0xAF;
    texture_buffer[1] = 0x31; // the one texel 0x31AF
    if (!glide_download(191, SIZE_1, GR_TEXFMT_RGB_565, GR_MIPMAPLEVELMASK_EVEN, 8))
        return false;
    plain_colour_slot = 191;
    model_texture_base = 192;
    glide_slot = 192;
    return true;
}

bool glide_models()
{
    // Under multiplayer rules the vehicles get reserved space but no texels or palette yet;
    // model_texture_variant_load() can fill a slot later by its class code. The 16 slots take 16 *
    // 16384 = 262144 bytes.
    if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
        // Sixteen 128x128 slots for the player vehicles' class codes 1-16.
        for (int k = 0; k < 16; ++k) {
            if (uint64_t(tex_address) + 16384 > glide_texture_memory_bytes())
                return refuse();
            texture_slot_address[glide_slot] = tex_address;
            texture_slot_size[glide_slot] = SIZE_128;
            texture_slot_bytes[glide_slot] = 16384;
            class_first_slot_glide[1 + k] = uint8_t(glide_slot);
            ++glide_slot;
            tex_address += 16384;
        }
        for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
            const model_texture_entry& e = model_texture_table[i];
            // Files starting with 'e' are left out here, and the few that are still needed follow
            // after the loop.
            if (e.file[0] != 'e' && !glide_model(e.file, e.class_code, e.size, e.class_code != 0))
                return false;
        }
        // "stuff.565" was already loaded by the loop; this second load takes a new slot and makes
        // class 102 point to it.
        return glide_model("eko0.565", 23, SIZE_64, true) && glide_model("etu0.565", 19, SIZE_64, true) &&
               glide_model("eso0.565", 63, SIZE_128, true) &&
               glide_model("stuff.565", 102, size_by_file("stuff.565"), true);
    }
    for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
        const model_texture_entry& e = model_texture_table[i];
        if (!glide_model(e.file, e.class_code, e.size, e.class_code != 0))
            return false;
    }
    // The pro side shares the eco texels under its own palettes, except the scout.
    int eco_first = 0, further = 0;
    // Sharing saves texture memory: these slots copy an address and download nothing, so
    // tex_address stays put. It relies on the eco loop above having filled consecutive slots in
    // table order.
    for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
        const model_texture_entry& e = model_texture_table[i];
        if (e.file[0] != 'e')
            continue;
        const std::string p = pro_name(e.file);
        const int pro_class = e.class_code ? e.class_code + 1 : 0;
        // The "psc" files have texels of their own and go through the normal download.
        if (p.compare(0, 3, "psc") == 0) {
            if (!glide_model(p.c_str(), pro_class, e.size, e.class_code != 0))
                return false;
            continue;
        }
        const int slot = glide_slot;
        if (slot >= SOFT_SLOT_FIRST)
            return refuse();
        if (e.class_code) {
            eco_first = class_first_slot_glide[e.class_code];
            further = 0;
            class_first_slot_glide[pro_class] = uint8_t(slot);
        } else {
            ++further;
        }
        // Finds the matching eco part by counting from the start of its class: "eba0c.565" is the
        // third part of class 51, so its source is that class's first slot + 2.
        const int source = (eco_first + further) & 0xFF;
        texture_slot_address[slot] = texture_slot_address[source];
        texture_slot_size[slot] = e.size;
        texture_slot_bytes[slot] = texture_slot_bytes[source];
        ++glide_slot;
        // The palette belongs to the new slot and not to the shared address, which is how the same
        // texels can show other colours.
        if (e.class_code && !palette_read(with_extension(p.c_str(), "pal"), slot))
            return false;
    }
    return true;
}

bool soft_effects()
{
    // Slots without a texture still point at valid memory but have 0 bytes, so a size check can
    // recognise them.
    for (int s = 347; s < TEXTURE_SLOT_COUNT; ++s) {
        texture_slot_size[s] = SIZE_256;
        texture_slot_address[s] = reinterpret_cast<uintptr_t>(texture_buffer);
        texture_slot_bytes[s] = 0;
    }
    // Software texels start past the ground tile area in both modes, because with Glide that area
    // is used for staging.
    soft_offset = GROUND_TILE_COUNT * GROUND_TILE_SOFT_BYTES;
    if (!soft_file("karika16.8bt", 347, SIZE_256, 65536, 65536))
        return false;
    // The file is loaded in both modes, but only software mode uses it as the light spot. Moving
    // the value to the high four bits turns 9 into 144; this works on the freshly loaded copy, so
    // it is not applied twice.
    if (!glide_active) {
        light_spot_slot = 347;
        uint8_t* spot = reinterpret_cast<uint8_t*>(texture_slot_address[347]);
        for (uint32_t i = 0; i < 65536; ++i)
            spot[i] = uint8_t(spot[i] << 4);
    }
    // The intensity maps (".4bt") are 64 x 64 cells of one byte: 32 frames of 4096 bytes, or one
    // (the glow); their advances leave room for twice that. The colour images are RGB565.
    if (!soft_file("bubble.565", 348, SIZE_64, 8192, 8192) || !mask_file("bubble.msk", 349, 1) ||
        !soft_file("expflare.4bt", 350, SIZE_64, 262144, EFFECT_FRAME_COUNT * INTENSITY_MAP_BYTES) ||
        !soft_file("explode.565", 351, SIZE_64, 262144, 262144) || !mask_file("expflare.msk", 352, EFFECT_FRAME_COUNT) ||
        !mask_file("explode.msk", 353, EFFECT_FRAME_COUNT) ||
        !soft_file("smoke.4bt", 354, SIZE_64, 262144, EFFECT_FRAME_COUNT * INTENSITY_MAP_BYTES) ||
        !mask_file("smoke.msk", 355, EFFECT_FRAME_COUNT) ||
        !soft_file("feny_sp.4bt", 356, SIZE_64, 8192, INTENSITY_MAP_BYTES) || !mask_file("feny_sp.msk", 357, 1))
        return false;
    // With Glide these variables already hold the slots chosen by glide_effects() and must not be
    // overwritten.
    if (!glide_active) {
        bubble_slot = 348;
        expflare_slot = 350;
        explosion_slot = 351;
        expflare_mask_slot = 352;
        explosion_mask_slot = 353;
        smoke_slot = 354;
        smoke_mask_slot = 355;
        flare_slot = 356;
        model_texture_base = 358;
    }
    // Slot 256 covers the rest of the buffer after the effects. It is set before soft_models()
    // runs, so its range includes the space the models then fill.
    texture_slot_address[256] = reinterpret_cast<uintptr_t>(texture_buffer + soft_offset);
    texture_slot_bytes[256] = TEXTURE_BUFFER_BYTES - soft_offset;
    return true;
}

bool soft_models()
{
    // Models follow the last effect slot, 357, and match the model_texture_base that software mode
    // uses.
    soft_slot = 358;
    if (game_flags & GAME_FLAG_MULTIPLAYER_RULES) {
        for (int k = 0; k < 16; ++k) {
            // Each reserved vehicle texture is 128 * 128 * 2 = 32768 bytes, the exact size that
            // model_texture_variant_load() later writes.
            if (uint64_t(soft_offset) + 32768 > TEXTURE_BUFFER_BYTES)
                return refuse();
            texture_slot_address[soft_slot] = reinterpret_cast<uintptr_t>(texture_buffer + soft_offset);
            texture_slot_size[soft_slot] = SIZE_128;
            texture_slot_bytes[soft_slot] = 32768;
            class_first_slot_soft[1 + k] = uint8_t(soft_slot - SOFT_SLOT_FIRST);
            ++soft_slot;
            soft_offset += 32768;
        }
        for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
            const model_texture_entry& e = model_texture_table[i];
            if (e.file[0] != 'e' && !soft_model(e.file, e.class_code, e.size))
                return false;
        }
        return soft_model("eko0.565", 23, SIZE_64) && soft_model("etu0.565", 19, SIZE_64) &&
               soft_model("eso0.565", 63, SIZE_128) && soft_model("stuff.565", 102, size_by_file("stuff.565"));
    }
    for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
        const model_texture_entry& e = model_texture_table[i];
        if (!soft_model(e.file, e.class_code, e.size))
            return false;
    }
    // RGB565 texels carry their colours, so the pro side needs files and space of its own here,
    // where the Glide loader swaps palettes. The pro class code is the eco code + 1.
    for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
        const model_texture_entry& e = model_texture_table[i];
        if (e.file[0] == 'e' && !soft_model(pro_name(e.file).c_str(), e.class_code ? e.class_code + 1 : 0, e.size))
            return false;
    }
    return true;
}

void class_aliases()
{
    // Copies lookup entries, not textures, so the source classes must be loaded first. An alias
    // made earlier would keep the old slot.
    auto alias = [](int cls, int from) {
        class_first_slot_glide[cls] = class_first_slot_glide[from];
        class_first_slot_soft[cls] = class_first_slot_soft[from];
    };
    for (int c = PROJECTILE_TEXTURE_RUN_A_FIRST; c <= PROJECTILE_TEXTURE_RUN_A_LAST; ++c)
        alias(c, PROJECTILE_TEXTURE_CLASS);
    for (int c = PROJECTILE_TEXTURE_RUN_B_FIRST; c <= PROJECTILE_TEXTURE_RUN_B_LAST; ++c)
        alias(c, PROJECTILE_TEXTURE_CLASS);
    alias(247, 249);
    alias(251, 249);
    alias(248, 250);
    alias(252, 250);
    alias(225, 101);
    alias(115, 222);
}

void map_picture_build()
{
    bool have = false;
    const level_record* r = (current_level >= 0 && current_level < LEVEL_COUNT) ? &level_table[current_level] : nullptr;
    // A level without a picture is valid and goes straight to the flat colour. Nothing here makes
    // the load fail.
    if (r && std::strcmp(r->map_picture_file, LEVEL_NO_FILE) != 0 && r->map_picture_file[0]) {
        uint8_t* indices = static_cast<uint8_t*>(std::calloc(65536, 1));
        std::string pal = r->map_picture_file;
        const size_t dot = pal.find('.');
        pal = (dot == std::string::npos ? pal + "." : pal.substr(0, dot + 1)) + "pal";
        // The palette is read into a local array so that a bad file cannot leave map_palette half
        // replaced.
        uint16_t palette[256] = {};
        // Whole files only: a shorter picture or palette would show stale or zero colours.
        if (indices && pack_read(r->map_picture_file, indices, 65536) == 65536 &&
            pack_read(pal.c_str(), palette, sizeof palette) == sizeof palette) {
            std::memcpy(map_palette, palette, sizeof palette);
            // Indices become colours once at load, giving 256 * 256 16-bit texels that can be
            // downloaded as RGB565.
            for (int i = 0; i < 65536; ++i)
                map_picture[i] = map_palette[indices[i]];
            have = true;
        }
        std::free(indices);
        // The flat map below is the fallback; added: a line on stderr names the file.
        if (!have)
            std::fprintf(stderr,
                         "murkdepth: the map picture \"%s\" or its palette \"%s\" in the data pack is missing or "
                         "damaged; the map shows a flat colour\n",
                         r->map_picture_file, pal.c_str());
    }
    if (!have) {
        for (uint16_t& c : map_palette)
            c = 0x0101;
        for (uint16_t& p : map_picture)
            p = 0x0101;
    }
}

} // namespace

uint32_t glide_texture_memory_bytes() { return GLIDE_TEXTURE_MEMORY; }

int texture_slot_load(const char* name, int slot, int class_code, uint32_t place, bool software)
{
    // Comes before the checks, so a load that fails has signalled a change too.
    texture_slots_changed();
    if (slot < 0 || slot >= TEXTURE_SLOT_COUNT || class_code < 0 || class_code > 255 || !texture_buffer)
        return 0;
    reading_set(name);
    const uint32_t have = pack_file_size(name);
    if (have == 0)
        return int(missing(name));
    // The caller's info_set() decides the size; the file is only checked against it.
    const uint8_t size = uint8_t(texture_info.smallLod);
    if (software) {
        // A software file may be longer than one level and is stored whole, so the byte count is
        // the file's size.
        if (have < level_bytes(size, GR_TEXFMT_RGB_565) || uint64_t(place) + have > TEXTURE_BUFFER_BYTES ||
            pack_read(name, texture_buffer + place, have) != have)
            return refuse();
        texture_slot_address[slot] = reinterpret_cast<uintptr_t>(texture_buffer + place);
        texture_slot_bytes[slot] = have;
        // Each load makes this slot the first of its class. Continuation parts pass class code 0,
        // so they overwrite entry 0 and leave the real class at its first part.
        class_first_slot_soft[class_code] = uint8_t(slot - SOFT_SLOT_FIRST);
    } else {
        // Texture memory is charged for one level, while the staging area has to hold the whole
        // file. Texels are staged at the start of texture_buffer, overwriting the previous ones.
        const uint32_t need = level_bytes(size, texture_info.format);
        if (slot >= SOFT_SLOT_FIRST || have < need || have > STAGING_BYTES ||
            uint64_t(place) + need > glide_texture_memory_bytes() || pack_read(name, texture_buffer, have) != have)
            return refuse();
        texture_info.data = texture_buffer;
        if (glide_api.grTexDownloadMipMap)
            glide_api.grTexDownloadMipMap(GR_TMU0, place, GR_MIPMAPLEVELMASK_BOTH, &texture_info);
        texture_slot_address[slot] = place;
        texture_slot_bytes[slot] = need;
        class_first_slot_glide[class_code] = uint8_t(slot);
    }
    texture_slot_size[slot] = size;
    return 1;
}

int effect_textures_load()
{
    texture_slots_changed();
    // Particle colours: {reserved, blue, green, red}; software mode keeps RGB565.
    uint8_t particles[256];
    // Added: a particle table in the pack that is not 64 whole colours is refused (a missing one
    // keeps the colours, as the unchecked read did).
    if (pack_file_present("particle.32a") && pack_file_size("particle.32a") != sizeof particles) {
        asset_refused("particle.32a", "not 64 colours of 4 bytes");
        error_code_add(ERROR_TEXTURE);
        return 0;
    }
    if (pack_read("particle.32a", particles, sizeof particles) == sizeof particles) {
        for (int i = 0; i < 64; ++i) {
            const uint8_t* p = particles + 4 * i;
            // For bytes 0, 8, 4, 255 software mode gives red 31, green 1, blue 1, which is 0xF821.
            // Glide keeps the four bytes unchanged, first byte lowest.
            particle_colours[i] = glide_active ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
                                               : uint32_t((p[3] >> 3) << 11 | (p[2] >> 2) << 5 | (p[1] >> 3));
        }
    }
    if (!texture_buffer) {
        texture_buffer = static_cast<uint8_t*>(std::calloc(TEXTURE_BUFFER_BYTES, 1));
        if (!texture_buffer)
            return 0;
    }
    for (int n = 0; n < GROUND_TILE_COUNT; ++n) {
        if (glide_active) {
            // Sets the address from the tile number, so tile n is always found at n *
            // GROUND_TILE_GLIDE_BYTES.
            tex_address = uint32_t(n) * GROUND_TILE_GLIDE_BYTES;
            if (!glide_file("ground.fx", n, SIZE_64, GR_TEXFMT_P_8, GR_MIPMAPLEVELMASK_BOTH, GROUND_TILE_GLIDE_BYTES,
                            uint32_t(n) * GROUND_TILE_GLIDE_BYTES, GROUND_TILE_GLIDE_BYTES))
                return 0;
        } else {
            uint8_t* at = texture_buffer + size_t(n) * GROUND_TILE_SOFT_BYTES;
            reading_set("ground.sw");
            if (!pack_read_part("ground.sw", at, uint32_t(n) * GROUND_TILE_SOFT_BYTES, GROUND_TILE_SOFT_BYTES))
                return pack_file_size("ground.sw") ? int(refuse()) : int(missing("ground.sw"));
            texture_slot_address[n] = reinterpret_cast<uintptr_t>(at);
            texture_slot_size[n] = SIZE_64;
            texture_slot_bytes[n] = GROUND_TILE_SOFT_BYTES;
        }
    }
    ground_tile_last = 90;
    // Slot 346 repeats tile 90 by address, so the two share texels.
    texture_slot_address[346] = texture_slot_address[90];
    texture_slot_size[346] = SIZE_64;
    texture_slot_bytes[346] = texture_slot_bytes[90];
    // Classes without a model get a default of 11 or 12 by odd or even code. These are offsets
    // from model_texture_base until the loop further down converts them, and model loads overwrite
    // them with real slots.
    for (int c = 0; c < 256; ++c)
        class_first_slot_glide[c] = (c & 1) ? 11 : 12;

    if (glide_active) {
        // Effects start right after the ground tiles in texture memory. glide_effects() has to
        // precede glide_models(), which continues from its slot and address.
        tex_address = GROUND_TILE_COUNT * GROUND_TILE_GLIDE_BYTES;
        if (!glide_effects() || !glide_models())
            return 0;
        texture_address_next = tex_address;
        glide_slot_count = glide_slot;
    }
    if (!soft_effects() || !soft_models())
        return 0;
    // Leaves seven slots between the models and "group0.565"; they keep the empty defaults from
    // soft_effects().
    soft_slot += 7;
    if (soft_slot >= TEXTURE_SLOT_COUNT)
        return int(refuse());
    reading_set("group0.565");
    const uint32_t group_size = pack_file_size("group0.565");
    // soft_file() is called without a fixed size and would accept a short file, so the minimum of
    // 64 * 64 * 2 = 8192 bytes is tested here. A size of 0 passes on and is reported there as
    // missing.
    if (group_size && group_size < level_bytes(SIZE_64, GR_TEXFMT_RGB_565))
        return int(refuse());
    if (!soft_file("group0.565", soft_slot, SIZE_64, 0))
        return 0;

    class_aliases();
    // With Glide the base is 192, so a default of 11 becomes 203, while slots assigned by the
    // model loaders are at least 192 and stay as they are. Running after class_aliases() lets
    // copied defaults be converted too.
    for (int c = 0; c < 256; ++c)
        if (class_first_slot_glide[c] < model_texture_base)
            class_first_slot_glide[c] = uint8_t(class_first_slot_glide[c] + model_texture_base);
    // Palettes are found by slot, so tile 90 needs its own copy of the ground palette besides the
    // one in slot 0.
    if (glide_active && !palette_read("ground.pal", 90))
        return 0;
    // Set after the loop above, since 90 is below the base and would have been shifted with the
    // defaults.
    class_first_slot_glide[65] = 90;
    class_first_slot_soft[65] = 90;

    map_picture_build();
    if (glide_active) {
        tex_address = texture_address_next;
        // The picture passes through the staging area, which is free again because the other Glide
        // downloads are done. It takes 256 * 256 * 2 = 131072 bytes and the first slot after the
        // models.
        std::memcpy(texture_buffer, map_picture, sizeof map_picture);
        if (!glide_download(glide_slot_count, SIZE_256, GR_TEXFMT_RGB_565, GR_MIPMAPLEVELMASK_BOTH, 131072))
            return 0;
        map_picture_slot = glide_slot_count;
        ++glide_slot_count;
        texture_address_next = tex_address;
    }
    return 1;
}

int model_texture_variant_load(int class_code, int variant, int kind)
{
    texture_slots_changed();
    if (class_code < 0 || class_code > 255 || variant < 0 || variant > 15 || !texture_buffer)
        return 0;
    // The fourth character is the variant in hexadecimal: variant 11 gives "sc0b.8bt", or
    // "he0b.8bt" for kind 2.
    char name[16] = "sc00.8bt";
    if (kind == 2)
        name[0] = 'h', name[1] = 'e';
    name[3] = "0123456789abcdef"[variant];
    if (glide_active) {
        const int slot = class_first_slot_glide[class_code];
        // Uses a buffer and a GrTexInfo of its own, so texture_buffer and the shared texture_info
        // stay unchanged.
        uint8_t* staging = static_cast<uint8_t*>(std::malloc(16384));
        if (!staging)
            return 0;
        // The texels go to the address the slot already has and no cursor moves. Slots that share
        // this address change with it.
        const uint32_t address = uint32_t(texture_slot_address[slot]);
        bool ok = pack_file_size(name) == 16384 && pack_read(name, staging, 16384) == 16384 && palette_buffer &&
                  uint64_t(address) + 16384 <= glide_texture_memory_bytes();
        if (ok) {
            GrTexInfo info{SIZE_128, SIZE_128, GR_ASPECT_1x1, GR_TEXFMT_P_8, staging};
            if (glide_api.grTexDownloadMipMap)
                glide_api.grTexDownloadMipMap(GR_TMU0, address, GR_MIPMAPLEVELMASK_BOTH, &info);
            ok = pack_read(with_extension(name, "pal").c_str(), palette_buffer + size_t(slot) * 256, PALETTE_BYTES) != 0;
            texture_slot_size[slot] = SIZE_128;
        }
        std::free(staging);
        return ok ? 1 : 0;
    }
    const int slot = SOFT_SLOT_FIRST + class_first_slot_soft[class_code];
    uint8_t* texels = reinterpret_cast<uint8_t*>(texture_slot_address[slot]);
    const std::string soft = with_extension(name, "565");
    // The slot must own at least 128 * 128 * 2 bytes, or the write would run into the next
    // texture. The pointer tests also reject a slot whose address is outside the buffer, and they
    // come before the read.
    if (texture_slot_bytes[slot] < 32768 || texels < texture_buffer ||
        texels + 32768 > texture_buffer + TEXTURE_BUFFER_BYTES || pack_file_size(soft.c_str()) != 32768 ||
        pack_read(soft.c_str(), texels, 32768) != 32768)
        return 0;
    texture_slot_size[slot] = SIZE_128;
    return 1;
}
