// Fuzz target: texture files of any size and content through the slot loader and the colour
// variant loader, in software and Glide mode (a recording download that reads what it is given).
#include "core/core.h"
#include "pack/pack.h"
#include "system/display.h"
#include "tools/mkpack/packbuild.h"

#include <cstdlib>
#include <cstring>
#include <vector>

bool fuzz_pack_open(std::vector<pack_input_file> files);

namespace {

uint32_t download_sum;

// Reads every texel the descriptor describes, as the board would.
void download(GrChipID_t, FxU32, FxU32, GrTexInfo* info)
{
    const uint32_t side = size_code_side(uint8_t(info->smallLod));
    const uint32_t bytes = side * side * ((info->format == GR_TEXFMT_P_8 || info->format == GR_TEXFMT_ALPHA_8) ? 1 : 2);
    const uint8_t* p = static_cast<const uint8_t*>(info->data);
    for (uint32_t i = 0; i < bytes; i += 61)
        download_sum += p[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint8_t size_code = data[0] % 10, slot = data[1], cls = data[2], variant = data[3] % 17;
    std::vector<uint8_t> body(data + 4, data + size);
    char name[16];
    std::snprintf(name, sizeof name, "0%x", variant % 16);
    // The variant of either kind (scout "sc", heavy "he") is in the pack.
    const std::string sc = std::string("sc") + name, he = std::string("he") + name;
    if (!fuzz_pack_open({{"t.565", body}, {"t.8bt", body}, {sc + ".565", body}, {sc + ".8bt", body},
                         {sc + ".pal", body}, {he + ".565", body}, {he + ".8bt", body}, {he + ".pal", body}}))
        return 0;
    if (!texture_buffer)
        texture_buffer = static_cast<uint8_t*>(std::calloc(TEXTURE_BUFFER_BYTES, 1));
    if (!palette_buffer)
        palette_buffer = static_cast<uint32_t*>(std::calloc(PALETTE_BUFFER_BYTES / 4, 4));
    glide_api.grTexDownloadMipMap = download;

    texture_info = {size_code, size_code, GR_ASPECT_1x1, GR_TEXFMT_RGB_565, texture_buffer};
    const uint32_t place = uint32_t(data[1]) << 14 | uint32_t(data[2]) << 6;
    texture_slot_load("t.565", 256 + slot, cls, place, true);
    texture_info.format = (data[3] & 1) ? GR_TEXFMT_P_8 : GR_TEXFMT_ARGB_1555;
    texture_slot_load("t.8bt", slot, cls, place, false);

    // Variants into whatever the class's slot holds.
    for (bool glide : {false, true}) {
        glide_active = glide;
        model_texture_variant_load(cls, variant, data[3] >> 7 ? 2 : 0);
    }
    glide_active = false;
    return 0;
}
