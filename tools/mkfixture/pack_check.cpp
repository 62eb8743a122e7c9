// The demo pack's files checked against what the game's readers take, before the pack is
// written: sizes, frame sizes, value ranges and, where the game has one, its own check of the
// format. Every pack file must meet a rule; a file no rule names stops the generator too.
#include "tools/mkfixture/fixture.h"
#include "tools/mkfixture/world.h"

#include "core/core.h"
#include "span/effect_records.h"
#include "span/span_buffer.h"
#include "shell/images.h"
#include "shell/sound.h"
#include "sim/frm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using check_fn = std::function<std::string(const std::string& name, const fixture_bytes& b)>;

std::string size_is(const fixture_bytes& b, size_t want)
{
    return b.size() == want ? "" : "size " + std::to_string(b.size()) + ", its reader takes " + std::to_string(want);
}

check_fn exactly(size_t want)
{
    return [want](const std::string&, const fixture_bytes& b) { return size_is(b, want); };
}

bool ends_with(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

uint32_t u16_at(const fixture_bytes& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }

// A run mask of one 64 x 64 image (`texel_bytes` a texel) must pass the renderer's mask check and
// cover exactly the image's non-zero texels: a covered zero cell of a colour map darkens the
// surface, an uncovered lit cell is lost.
std::string mask_matches(const uint8_t* mask, size_t mask_bytes, const uint8_t* image, int texel_bytes)
{
    if (!md::span::run_mask_valid(mask, mask_bytes))
        return "a run mask the renderer refuses";
    for (int row = 0; row < 64; ++row) {
        bool covered[64] = {};
        const size_t at = uint32_t(mask[2 * row]) | uint32_t(mask[2 * row + 1]) << 8;
        if (!(row == 0 && at == md::span::RUN_MASK_EMPTY_ROW)) {
            const size_t n = uint32_t(mask[at]) | uint32_t(mask[at + 1]) << 8;
            for (size_t i = 0; i < n; ++i)
                for (int x = mask[at + 3 + 2 * i]; x < mask[at + 2 + 2 * i]; ++x)
                    covered[x] = true;
        }
        for (int x = 0; x < 64; ++x) {
            const uint8_t* t = image + size_t(row * 64 + x) * size_t(texel_bytes);
            const bool lit = t[0] != 0 || (texel_bytes == 2 && t[1] != 0);
            if (lit != covered[x])
                return "mask row " + std::to_string(row) + " column " + std::to_string(x) +
                       (lit ? " leaves a texel out" : " covers an empty texel");
        }
    }
    return "";
}

// An effect image of `frames` 64 x 64 frames and its mask: one mask, or a frame table with a
// mask per frame.
std::string image_and_mask(const fixture_output& out, const char* image_name, const char* mask_name, uint32_t frames,
                           int texel_bytes, int max_value)
{
    const auto image = out.pack_files.find(image_name), mask = out.pack_files.find(mask_name);
    if (image == out.pack_files.end() || mask == out.pack_files.end())
        return std::string(image_name) + " or its mask is missing";
    const size_t frame_bytes = size_t(64 * 64 * texel_bytes);
    if (std::string why = size_is(image->second, frames * frame_bytes); !why.empty())
        return std::string(image_name) + ": " + why;
    if (max_value >= 0)
        for (size_t i = 0; i < image->second.size(); ++i)
            if (image->second[i] > max_value)
                return std::string(image_name) + ": cell " + std::to_string(i) + " holds " +
                       std::to_string(image->second[i]) + ", above light level " + std::to_string(max_value);
    const fixture_bytes& m = mask->second;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint8_t* frame_mask = m.data();
        size_t frame_mask_bytes = m.size();
        if (frames > 1) {
            frame_mask = md::span::run_mask_frame(m.data(), m.size(), f, frames);
            if (!frame_mask)
                return std::string(mask_name) + ": frame " + std::to_string(f) + " has no mask the renderer takes";
            frame_mask_bytes = m.size() - size_t(frame_mask - m.data());
        }
        const std::string why = mask_matches(frame_mask, frame_mask_bytes, image->second.data() + f * frame_bytes, texel_bytes);
        if (!why.empty())
            return std::string(mask_name) + " frame " + std::to_string(f) + ": " + why;
    }
    return "";
}

struct rule {
    std::function<bool(const std::string&)> matches;
    check_fn check;
};

std::vector<rule> rules_for(const fixture_output& out)
{
    std::vector<rule> r;
    auto name_is = [](const std::string& want) { return [want](const std::string& n) { return n == want; }; };
    auto tail_is = [](const char* tail) { return [tail](const std::string& n) { return ends_with(n, tail); }; };
    auto add = [&](auto matches, check_fn check) { r.push_back({matches, std::move(check)}); };

    // Effect images and their masks (the software renderer's intensity and colour maps).
    struct effect {
        const char* image;
        const char* mask;
        uint32_t frames;
        int texel_bytes, max_value;
    };
    for (const effect& e : {effect{"expflare.4bt", "expflare.msk", EFFECT_FRAME_COUNT, 1, LIGHT_LEVELS - 1},
                            effect{"smoke.4bt", "smoke.msk", EFFECT_FRAME_COUNT, 1, LIGHT_LEVELS - 1},
                            effect{"feny_sp.4bt", "feny_sp.msk", 1, 1, LIGHT_LEVELS - 1},
                            effect{"bubble.565", "bubble.msk", 1, 2, -1},
                            effect{"explode.565", "explode.msk", EFFECT_FRAME_COUNT, 2, -1}}) {
        const check_fn both = [&out, e](const std::string&, const fixture_bytes&) {
            return image_and_mask(out, e.image, e.mask, e.frames, e.texel_bytes, e.max_value);
        };
        add(name_is(e.image), both);
        add(name_is(e.mask), both);
    }
    // The software light spot: 4-bit values in the low half of each byte.
    add(name_is("karika16.8bt"), [](const std::string&, const fixture_bytes& b) {
        for (uint8_t v : b)
            if (v > 15)
                return std::string("a value above 15");
        return size_is(b, 65536);
    });
    // The board's effect images.
    add(name_is("karika2.8bt"), exactly(256 * 256));
    add(name_is("explode.8bt"), exactly(EFFECT_FRAME_COUNT * 4096));
    add(name_is("smoke.8bt"), exactly(EFFECT_FRAME_COUNT * 4096));
    add(name_is("flare1.8bt"), exactly(32 * 32));
    add(name_is("explode.a55"), exactly(EFFECT_FRAME_COUNT * 8192));
    add(name_is("bugyreal2.a55"), exactly(8192));
    add(name_is("hssmall.a55"), exactly(8192));
    add(name_is("group0.565"), exactly(COLOUR_IMAGE_BYTES));
    // Ground tiles, colour tables and the renderers' set-up files.
    add(name_is("ground.sw"), exactly(GROUND_TILE_COUNT * GROUND_TILE_SOFT_BYTES));
    add(name_is("ground.fx"), exactly(GROUND_TILE_COUNT * GROUND_TILE_GLIDE_BYTES));
    add(name_is("ground.pal"), exactly(PALETTE_BYTES));
    add(name_is("particle.32a"), exactly(64 * 4));
    add(name_is("armor.565"), [](const std::string&, const fixture_bytes& b) {
        if (b.size() != 32)
            return size_is(b, 32);
        const uint32_t fog = uint32_t(FOG_RED5 << 11 | FOG_GREEN5 << 6 | FOG_BLUE5);
        return u16_at(b, 0) == fog ? std::string() : "colour 0 (the water) is not the fog colour of the light tables";
    });
    add(name_is("looked.565"), exactly(19 * 2));
    add(name_is("looked.dat"), [](const std::string&, const fixture_bytes& b) {
        return b.size() % 4 == 0 && !b.empty() && b.size() <= BRACKET_COLOUR_CAPACITY * 4
                   ? std::string()
                   : "not a list of at most " + std::to_string(BRACKET_COLOUR_CAPACITY) + " colours";
    });
    for (const char* uv : {"msw.dat", "mhw.dat"})
        add(name_is(uv), [](const std::string&, const fixture_bytes& b) {
            // Both (u, v) blocks, the second 2048 bytes in, pairs 0-5 of each.
            return b.size() % 8 == 0 && b.size() >= 2048 + 48 && b.size() <= TERRAIN_TILE_UV_BYTES
                       ? std::string()
                       : "the tile coordinates need both blocks within " + std::to_string(TERRAIN_TILE_UV_BYTES) + " bytes";
        });
    for (int i = 0; i < COVERAGE_FILE_COUNT; ++i) {
        std::string n = coverage_file_names[i];
        for (char& ch : n)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const uint32_t rows = ends_with(n, ".crl") ? 240 : 480;
        add(name_is(n), [rows](const std::string&, const fixture_bytes& b) {
            return md::span::sbuf_coverage_valid(b.data(), b.size(), rows) ? std::string() : "a coverage file the renderer refuses";
        });
    }
    // Levels, maps and meshes: the game's own checks.
    add(name_is("game.lev"), [](const std::string&, const fixture_bytes& b) {
        return level_table_check(b.data(), b.size()) == 0 ? std::string() : "a level table the game refuses";
    });
    add(tail_is(".ter"), exactly(TERRAIN_MAP_BYTES));
    add(tail_is(".cel"), exactly(CELL_MAP_BYTES));
    add(name_is("bacimap.dat"), exactly(CELL_MAP_BYTES));
    add(tail_is(".obj"), [](const std::string&, const fixture_bytes& b) {
        return render_mesh_check(b.data(), b.size()) == 0 ? std::string() : "a mesh the game refuses";
    });
    add(tail_is(".frm"), [](const std::string&, const fixture_bytes& b) {
        frm_view v;
        return collision_mesh_check(b.data(), b.size()) == 0 && frm_view_parse(b.data(), uint32_t(b.size()), &v)
                   ? std::string()
                   : "a collision mesh the game refuses";
    });
    // Model textures by the texture table (both sides), the player colour variants and the map
    // pictures.
    auto texture_sizes = [&](const std::string& stem565, uint8_t size) {
        const size_t side = size_code_side(size);
        const std::string stem = stem565.substr(0, stem565.rfind('.') + 1);
        add(name_is(stem + "565"), exactly(side * side * 2));
        add(name_is(stem + "8bt"), exactly(side * side));
        add(name_is(stem + "pal"), exactly(PALETTE_BYTES));
    };
    for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
        const model_texture_entry& e = model_texture_table[i];
        texture_sizes(e.file, e.size);
        if (e.file[0] == 'e')
            texture_sizes(std::string("p") + (e.file + 1), e.size);
    }
    for (const char* stem : {"sc", "he"})
        for (int n = 0; n < 16; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "%s0%x.565", stem, n);
            texture_sizes(name, SIZE_128);
        }
    add([](const std::string& n) { return n.compare(0, 6, "seamap") == 0 && ends_with(n, ".8bt"); }, exactly(256 * 256));
    add([](const std::string& n) { return n.compare(0, 6, "seamap") == 0 && ends_with(n, ".pal"); }, exactly(256 * 2));
    // Span-coded sprites: the image registry's check.
    for (const char* tail : {".lcc", ".lcb"})
        add(tail_is(tail), [](const std::string&, const fixture_bytes& b) {
            return sprite_check(b.data(), uint32_t(b.size())) ? std::string() : "a span-coded sprite the game refuses";
        });
    // Sounds: the table's names; 16-bit sounds hold whole samples.
    for (const sound_entry& s : sound_table) {
        std::string n = s.file;
        for (char& ch : n)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const uint32_t bits = s.bits;
        add(name_is(n), [bits](const std::string&, const fixture_bytes& b) {
            return !b.empty() && (bits != 16 || b.size() % 2 == 0) ? std::string() : "not whole samples";
        });
    }
    add(tail_is(".snd"), [](const std::string&, const fixture_bytes& b) {
        return b.empty() ? "an empty sound" : std::string();
    });
    // Mission texts: only characters the fonts draw, and line ends.
    add(tail_is(".txt"), [](const std::string&, const fixture_bytes& b) {
        for (uint8_t c : b)
            if (c == 0 || c >= 127)
                return "a byte the fonts do not draw: " + std::to_string(c);
        return std::string();
    });
    // The screens' own files (fonts, pictures, the horizon, cut pictures): 16-bit pictures of
    // whole pixels, nothing larger than a 640 x 480 screen.
    add([](const std::string& n) { return ends_with(n, ".565") || ends_with(n, ".cut") || ends_with(n, ".dat") ||
                                          ends_with(n, ".pal"); },
        [](const std::string&, const fixture_bytes& b) {
            return !b.empty() && b.size() % 2 == 0 && b.size() <= 640 * 480 * 2 ? std::string()
                                                                                  : "not a picture of whole 16-bit pixels within a screen";
        });
    return r;
}

} // namespace

namespace {

// An unlit model polygon near the eye as each renderer shades it, averaged over a texture: the
// software path takes the texel through the shade table at the corner's light level plus the 8
// levels of depth cue near the eye (levels below 16 fade from the water colour (1, 2, 4) towards
// the texel); the board multiplies the palette colour by the corner colour (32, 42, 52) that an
// unlit corner gets. Means are of (2 red + 5 green + blue) / 8 in 0-255.
double software_unlit_mean(const fixture_bytes& texels, int level)
{
    constexpr double c = 0.032258063554763794;
    auto shade = [&](int v, double fog) { return std::min(31, int(fog + v * (level * 1.9375 * c) + 0.5)); };
    double sum = 0;
    const size_t n = texels.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const int p = texels[2 * i] | texels[2 * i + 1] << 8;
        const int r = shade(p >> 11, 1.0 - 0.0625 * level), g = shade((p >> 6) & 31, 2.0 - 0.125 * level),
                  b = shade(p & 31, 4.0 - 0.25 * level);
        sum += (2.0 * r + 5.0 * g + b) * 8.0 / 8.0;
    }
    return n ? sum / double(n) : 0.0;
}

double board_unlit_mean(const fixture_bytes& indices, const fixture_bytes& palette)
{
    double sum = 0;
    for (uint8_t i : indices) {
        const size_t at = size_t(i) * 4;
        const int r = palette[at + 2], g = palette[at + 1], b = palette[at];
        sum += (2.0 * r * 32 / 255 + 5.0 * g * 42 / 255 + b * 52.0 / 255) / 8.0;
    }
    return indices.empty() ? 0.0 : sum / double(indices.size());
}

// The first texture of each model class in both forms: an unlit polygon near the eye must look
// alike on both renderers (within 2 times in mean brightness).
std::string models_alike_on_both_renderers(const fixture_output& out)
{
    std::string problems;
    const int level = (world::mesh_light_byte(true, 1) >> 4) + 8;
    for (const auto& [name, texels] : out.pack_files) {
        if (!ends_with(name, ".565"))
            continue;
        const std::string stem = name.substr(0, name.size() - 3);
        const auto idx = out.pack_files.find(stem + "8bt"), pal = out.pack_files.find(stem + "pal");
        if (idx == out.pack_files.end() || pal == out.pack_files.end() || pal->second.size() < 1024 ||
            idx->second.size() * 2 != texels.size())
            continue;
        const double soft = software_unlit_mean(texels, level), board = board_unlit_mean(idx->second, pal->second);
        const double ratio = std::max(soft, board) / std::max(1.0, std::min(soft, board));
        if (ratio > 2.0)
            problems += name + ": an unlit model polygon is " + std::to_string(ratio) +
                        " times as bright on one renderer as on the other (software " + std::to_string(soft) +
                        ", board " + std::to_string(board) + ")\n";
    }
    return problems;
}

} // namespace

bool demo_pack_check(const fixture_output& out, std::string& problems)
{
    const std::vector<rule> rules = rules_for(out);
    problems.clear();
    for (const auto& [name, bytes] : out.pack_files) {
        const rule* found = nullptr;
        for (const rule& r : rules)
            if (r.matches(name)) {
                found = &r;
                break;
            }
        const std::string why = found ? found->check(name, bytes) : "no check of its format";
        if (!why.empty())
            problems += name + ": " + why + "\n";
    }
    problems += models_alike_on_both_renderers(out);
    return problems.empty();
}
