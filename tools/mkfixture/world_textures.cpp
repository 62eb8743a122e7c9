// The demo world's textures: ground tiles, effect images and their run masks, the model textures
// of every class the texture table names (both sides, software and Glide forms), the player
// colour variants and the particle colours.
#include "tools/mkfixture/world.h"

#include "core/core.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace world {

namespace {

struct colour {
    int r, g, b;
};

// A source colour turned to the hue of the water colour (8, 16, 32), 220 degrees: its largest channel
// times `gain` (at most 255), its saturation at least `least` (0-1). Software fades a texel from the
// water colour by its light level; the board multiplies it by its corner light, at least (32, 42, 52),
// and fogs it towards the water colour. A colour of the water's own hue keeps its hue under both,
// where a warm or a green one turns blue-grey on one path and violet or teal on the other.
colour in_water_hue(colour c, double least, double gain = 1.0)
{
    const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
    if (hi <= 0)
        return {0, 0, 0};
    const double v = std::min(255.0, hi * gain), s = std::max(least, double(hi - lo) / hi);
    // Hue 220: blue the largest channel, red the smallest, green a third of the way from blue to red.
    return {int(v * (1.0 - s) + 0.5), int(v * (1.0 - s * 2.0 / 3.0) + 0.5), int(v + 0.5)};
}

// Model tints: in the water's hue, at least 30% saturated; the hash gives each class its brightness
// and saturation.
colour tint_of(const std::string& name)
{
    const uint32_t h = hash_name(name);
    return in_water_hue({60 + int(h & 0x7F), 60 + int((h >> 8) & 0x7F), 60 + int((h >> 16) & 0x7F)}, 0.3);
}

// The tint of a model texture's software form: darker than the board's panels (see palette_of), so
// that an unlit model looks alike on both paths.
colour software_tint(colour t) { return {t.r / 2, t.g / 2, t.b / 2}; }

// A side x side RGB565 texture: panels of the tint with darker seams and a light stripe.
fixture_bytes panel_565(int side, colour t, uint32_t seed)
{
    fixture_bytes b;
    b.reserve(size_t(side) * side * 2);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bool seam = (x % (side / 4)) == 0 || (y % (side / 4)) == 0;
            const bool stripe = y > side / 2 - side / 16 && y < side / 2 + side / 16;
            const int n = int(hash(uint32_t(x), uint32_t(y), seed) % 24) - 12;
            const int k = seam ? 60 : stripe ? 130 : 100;
            auto ch = [&](int v) { return std::max(0, std::min(255, v * k / 100 + n)); };
            fixture_put_u16(b, rgb565(ch(t.r), ch(t.g), ch(t.b)));
        }
    return b;
}

// The same panels as palette indices (0-255 across the panel shading).
fixture_bytes panel_8bt(int side, uint32_t seed)
{
    fixture_bytes b;
    b.reserve(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bool seam = (x % (side / 4)) == 0 || (y % (side / 4)) == 0;
            const int n = int(hash(uint32_t(x), uint32_t(y), seed) % 40);
            b.push_back(uint8_t(seam ? 20 + n : 120 + n * 2));
        }
    return b;
}

// A Glide palette: 256 32-bit colours running from black to the tint (at index 96) and on towards
// white. The board draws a model's texel times its corner light, which is about a sixth of the
// texel where no light reaches; software draws the same corner at half its texel or more (its depth
// cue alone adds up to 8 of the 16 levels). The board's panels are therefore brighter than the
// software form of the same texture (see software_tint).
fixture_bytes palette_of(colour t)
{
    fixture_bytes b;
    for (int i = 0; i < 256; ++i) {
        auto ch = [&](int v) { return i < 96 ? v * i / 96 : v + (255 - v) * (i - 96) / 160; };
        fixture_put_u32(b, uint32_t(ch(t.r)) << 16 | uint32_t(ch(t.g)) << 8 | uint32_t(ch(t.b)));
    }
    return b;
}

// A round spot, 0 outside the circle, max at the centre.
fixture_bytes round_spot(int side, int max, bool rgb565_form, colour t = {255, 255, 255})
{
    fixture_bytes b;
    const float c = float(side - 1) / 2.0f;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const float d = std::sqrt((float(x) - c) * (float(x) - c) + (float(y) - c) * (float(y) - c)) / c;
            const int v = d >= 1.0f ? 0 : int(float(max) * (1.0f - d));
            if (rgb565_form)
                fixture_put_u16(b, v ? rgb565(t.r * v / max, t.g * v / max, t.b * v / max) : 0);
            else
                b.push_back(uint8_t(v));
        }
    return b;
}

// ARGB1555: opaque where the spot is.
fixture_bytes round_spot_1555(int side, colour t)
{
    fixture_bytes b;
    const fixture_bytes spot = round_spot(side, 31, false);
    for (uint8_t v : spot)
        fixture_put_u16(b, v ? uint16_t(0x8000 | (t.r * v / 255) << 10 | (t.g * v / 255) << 5 | (t.b * v / 255)) : 0);
    return b;
}

fixture_bytes repeat(const std::vector<fixture_bytes>& frames)
{
    fixture_bytes b;
    for (const auto& f : frames)
        b.insert(b.end(), f.begin(), f.end());
    return b;
}

// Growing spots: the frames of an explosion or a smoke puff.
std::vector<fixture_bytes> growing_frames(int max, bool rgb, colour t)
{
    std::vector<fixture_bytes> frames;
    for (int k = 0; k < 32; ++k) {
        fixture_bytes f(rgb ? 8192 : 4096, 0);
        const float radius = 4.0f + float(k) * 0.85f;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const float d = std::sqrt(float((x - 32) * (x - 32) + (y - 32) * (y - 32))) / radius;
                const int v = d >= 1.0f ? 0 : std::min(max, int(float(max) * (1.0f - d) * float(32 - k) / 32.0f) + 1);
                if (rgb) {
                    const uint16_t px = v ? rgb565(std::min(255, t.r * v / max + 20), t.g * v / max, t.b * v / max) : 0;
                    f[size_t(y * 64 + x) * 2] = uint8_t(px);
                    f[size_t(y * 64 + x) * 2 + 1] = uint8_t(px >> 8);
                } else {
                    f[size_t(y * 64 + x)] = uint8_t(v);
                }
            }
        frames.push_back(std::move(f));
    }
    return frames;
}

// An intensity map (64 x 64 cells of one byte, light levels 0-31) of a 64 x 64 coverage image
// (one byte a texel, 0-255): the software form of the board's additive effect images, lit where
// they are. Every lit cell adds at least 8 levels: the renderer adds a depth bias of down to -7
// levels under the whole footprint, so a fainter cell would darken what lies behind the glow.
fixture_bytes intensity_of(const fixture_bytes& alpha)
{
    fixture_bytes b(alpha.size());
    for (size_t i = 0; i < alpha.size(); ++i)
        b[i] = alpha[i] ? uint8_t(8 + (alpha[i] * 23 + 127) / 255) : 0;
    return b;
}

std::vector<fixture_bytes> intensity_of(const std::vector<fixture_bytes>& frames)
{
    std::vector<fixture_bytes> out;
    for (const auto& f : frames)
        out.push_back(intensity_of(f));
    return out;
}

// Run mask of one 64 x 64 image of `texel_bytes` bytes a texel (2: RGB565, 1: an intensity map):
// a row table of 64 offsets, then per row a count and its runs over the non-zero texels.
fixture_bytes row_mask(const fixture_bytes& image, int texel_bytes = 2)
{
    fixture_bytes table, rows;
    for (int y = 0; y < 64; ++y) {
        fixture_put_u16(table, uint16_t(128 + rows.size()));
        std::vector<uint16_t> runs;
        int x = 0;
        while (x < 64) {
            auto opaque = [&](int col) {
                const size_t at = size_t(y * 64 + col) * size_t(texel_bytes);
                return image[at] != 0 || (texel_bytes == 2 && image[at + 1] != 0);
            };
            if (!opaque(x)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < 64 && opaque(x))
                ++x;
            runs.push_back(uint16_t(start << 8 | x));
        }
        fixture_put_u16(rows, uint16_t(runs.size()));
        for (uint16_t r : runs)
            fixture_put_u16(rows, r);
    }
    table.insert(table.end(), rows.begin(), rows.end());
    return table;
}

// Run masks of 32 frames behind a frame table.
fixture_bytes framed_mask(const std::vector<fixture_bytes>& frames, int texel_bytes = 2)
{
    fixture_bytes table, body;
    for (const auto& f : frames) {
        fixture_put_u16(table, uint16_t(64 + body.size()));
        const fixture_bytes m = row_mask(f, texel_bytes);
        body.insert(body.end(), m.begin(), m.end());
    }
    table.insert(table.end(), body.begin(), body.end());
    return table;
}

// Ground tiles: sand (0-29), rock (30-59), kelp (60-89) and the special tile 90, told apart by
// brightness and saturation in the water's hue. Half again as bright as the picture's own colours:
// the board's unlit ground is its texel times (32, 42, 52) / 255, which software's depth-cued fade
// from the water colour outshines near the eye unless the texel is light.
colour ground_colour(int tile)
{
    const int shade = (tile % 30) * 3;
    colour c{200, 60, 40};
    if (tile < 30)
        c = {150 + shade / 2, 130 + shade / 2, 90 + shade / 3};
    else if (tile < 60)
        c = {80 + shade / 2, 85 + shade / 2, 95 + shade / 2};
    else if (tile < 90)
        c = {40 + shade / 3, 110 + shade / 2, 60 + shade / 3};
    return in_water_hue(c, 0.6, 1.5);
}

void add_ground(fixture_output& out)
{
    fixture_bytes soft, fx;
    for (int tile = 0; tile < GROUND_TILE_COUNT; ++tile) {
        const colour c = ground_colour(tile);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const int n = int(hash(uint32_t(x), uint32_t(y), uint32_t(tile)) % 40) - 20;
                // Software texels at half the colour: the software path shades the ground from the
                // water colour towards the texel by its cell light and up to 8 levels of depth cue
                // (and towards white under lamps), the board multiplies its palette colour by the
                // unlit corner colour (32, 42, 52) / 255; the console camera's block fades from its
                // sea-green background towards about half the texel, so a mid-grey ground texel
                // would vanish into the background there. The grain keeps its full strength.
                auto half = [&](int v) { return std::max(0, std::min(255, v / 2 + n)); };
                fixture_put_u16(soft, rgb565(half(c.r), half(c.g), half(c.b)));
                fx.push_back(uint8_t((tile / 30) * 64 + 16 + (n + 20)));
            }
    }
    fixture_bytes pal;
    for (int i = 0; i < 256; ++i) {
        const colour c = ground_colour(std::min(90, (i / 64) * 30 + 15));
        const int k = 70 + (i % 64) / 2;
        fixture_put_u32(pal, uint32_t(c.r * k / 100) << 16 | uint32_t(c.g * k / 100) << 8 | uint32_t(c.b * k / 100));
    }
    out.pack_files["ground.sw"] = soft;
    out.pack_files["ground.fx"] = fx;
    out.pack_files["ground.pal"] = pal;
}

void add_effects(fixture_output& out)
{
    fixture_bytes particles;
    for (int i = 0; i < 64; ++i) {
        particles.push_back(0);
        particles.push_back(uint8_t(255 - i * 2));
        particles.push_back(uint8_t(128 + i * 2));
        particles.push_back(uint8_t(i * 4));
    }
    out.pack_files["particle.32a"] = particles;

    // Software light spot: 4-bit values in the low half of each byte.
    out.pack_files["karika16.8bt"] = round_spot(256, 15, false);
    const fixture_bytes bubble = round_spot(64, 31, true, {170, 220, 255});
    out.pack_files["bubble.565"] = bubble;
    out.pack_files["bubble.msk"] = row_mask(bubble);
    const auto explode = growing_frames(31, true, {255, 180, 60});
    out.pack_files["explode.565"] = repeat(explode);
    out.pack_files["explode.msk"] = framed_mask(explode);
    // The intensity maps (flare, flash and glow) are the board's coverage images of the same
    // effects in light levels, so that both renderers draw each effect in the same place.
    const auto flare_alpha = growing_frames(255, false, {});
    const auto flare = intensity_of(flare_alpha);
    out.pack_files["expflare.4bt"] = repeat(flare);
    out.pack_files["expflare.msk"] = framed_mask(flare, 1);
    const auto smoke_alpha = growing_frames(200, false, {});
    const auto smoke = intensity_of(smoke_alpha);
    out.pack_files["smoke.4bt"] = repeat(smoke);
    out.pack_files["smoke.msk"] = framed_mask(smoke, 1);
    const fixture_bytes glow = intensity_of(round_spot(64, 255, false));
    out.pack_files["feny_sp.4bt"] = glow;
    out.pack_files["feny_sp.msk"] = row_mask(glow, 1);
    out.pack_files["group0.565"] = panel_565(64, {90, 160, 90}, 77);

    // Glide forms.
    out.pack_files["bugyreal2.a55"] = round_spot_1555(64, {170, 220, 255});
    out.pack_files["karika2.8bt"] = round_spot(256, 255, false);
    out.pack_files["explode.8bt"] = repeat(flare_alpha);
    // The explosion image of the board: the software image's pixels in ARGB1555 (opaque where
    // the image is), so that both renderers show the same explosion.
    fixture_bytes a55;
    for (const auto& f : explode)
        for (size_t i = 0; i < f.size(); i += 2) {
            const uint16_t p = uint16_t(f[i] | f[i + 1] << 8);
            fixture_put_u16(a55, p ? uint16_t(0x8000 | (p >> 11) << 10 | ((p >> 6) & 31) << 5 | (p & 31)) : 0);
        }
    out.pack_files["explode.a55"] = a55;
    out.pack_files["smoke.8bt"] = repeat(smoke_alpha);
    out.pack_files["flare1.8bt"] = round_spot(32, 255, false);
    out.pack_files["hssmall.a55"] = round_spot_1555(64, {255, 255, 255});
}

std::string with_ext(const std::string& name, const char* ext) { return name.substr(0, name.rfind('.') + 1) + ext; }

// One model texture in its software (".565") and, where asked, Glide (".8bt", ".pal") forms. The
// board draws every polygon of a model with the palette of its class's first texture, so all the
// textures of a class take that texture's tint (`class_first`): both renderers then colour each
// polygon alike.
void add_model_texture(fixture_output& out, const std::string& name565, const std::string& class_first,
                       uint8_t size, bool glide, bool palette)
{
    const int side = int(size_code_side(size));
    const colour t = tint_of(class_first);
    out.pack_files[name565] = panel_565(side, software_tint(t), hash_name(name565));
    if (glide)
        out.pack_files[with_ext(name565, "8bt")] = panel_8bt(side, hash_name(name565));
    if (palette)
        out.pack_files[with_ext(name565, "pal")] = palette_of(t);
}

void add_model_textures(fixture_output& out)
{
    std::string first;
    for (int i = 0; i < MODEL_TEXTURE_COUNT; ++i) {
        const model_texture_entry& e = model_texture_table[i];
        if (e.class_code != 0 || first.empty())
            first = e.file;
        add_model_texture(out, e.file, first, e.size, true, e.class_code != 0);
        if (e.file[0] == 'e') {
            const std::string pro = std::string("p") + (e.file + 1);
            const std::string pro_first = std::string("p") + first.substr(1);
            // The pro side's Glide textures share the eco texels except the scout's.
            add_model_texture(out, pro, pro_first, e.size, pro.compare(0, 3, "psc") == 0, e.class_code != 0);
        }
    }
    // Player colour variants: 128 x 128, scouts ("sc") and heavy attack vehicles ("he").
    for (const char* stem : {"sc", "he"})
        for (int n = 0; n < 16; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "%s0%x.565", stem, n);
            const colour t{40 + n * 13, 200 - n * 9, 90 + (n * 37) % 160};
            out.pack_files[name] = panel_565(128, software_tint(t), uint32_t(n));
            out.pack_files[with_ext(name, "8bt")] = panel_8bt(128, uint32_t(n));
            out.pack_files[with_ext(name, "pal")] = palette_of(t);
        }
}

} // namespace

void add_textures(fixture_output& out)
{
    add_ground(out);
    add_effects(out);
    add_model_textures(out);
}

} // namespace world
