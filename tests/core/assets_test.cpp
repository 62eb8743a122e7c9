/*
 * Checks how assets travel from a pack into the renderer's global tables: level maps, texture
 * slots, palettes, models and collision meshes, in software and in Glide mode. A typical test
 * opens a pack, sets mode globals such as glide_active or game_flags, calls render_assets_load(1)
 * and compares the tables with the pack's own bytes. Those globals outlive a test, so the fixture
 * resets them first and afterwards releases the assets before it closes the pack. Failure tests
 * leave out or replace one pack file per case and look at the result, the error codes and the
 * refused name. The closing tests need no pack: they hand byte buffers to the mesh checkers and
 * coordinates to the terrain lookup.
 */
#include "tests/core/core_support.h"

#include "pack/pack.h"
#include "shell/errors.h"
#include "shell/video.h"
#include "system/pixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

namespace {

// Returns a file of the currently open pack as the expected bytes for a comparison, so a pack has
// to be open. A short read is reported under the file's name but does not stop the test.
std::vector<uint8_t> pack_bytes(const char* name)
{
    std::vector<uint8_t> b(pack_file_size(name));
    // An empty vector may have a null data pointer, so a file of size 0 is returned as an empty
    // vector without a read.
    if (!b.empty()) {
        EXPECT_EQ(pack_read(name, b.data(), uint32_t(b.size())), b.size()) << name;
    }
    return b;
}

// Gives each test the same start: RGB565 display, software mode, no game flags, level 0 and an
// empty error list. Tests that need something else change the globals before they load, because
// the slot layout is settled during the load.
struct AssetTest : ::testing::Test {
    void SetUp() override
    {
        // The reset comes first so that the values assigned below are the ones that stand when the
        // test body begins.
        core_state_reset();
        display_is_565 = true;
        glide_active = false;
        game_flags = 0;
        current_level = 0;
        error_codes_clear();
    }
    // Runs even when an ASSERT has ended the test early. The release comes while glide_active
    // still has the test's value, and the mode goes back to software only afterwards.
    void TearDown() override
    {
        render_assets_load(2);
        pack_open_close(2);
        glide_active = false;
    }
};

// Software slots hold addresses inside texture_buffer, which this turns back into pointers. Glide
// slots hold offsets into texture memory, such as n * 4096, and must not be passed here.
const uint8_t* slot_texels(int slot) { return reinterpret_cast<const uint8_t*>(texture_slot_address[slot]); }

TEST_F(AssetTest, DemoPackLoadsInSoftwareMode)
{
    ASSERT_TRUE(demo_pack_open());
    // The level number picks the files: level 2 uses sea2.ter, sea2.cel and the seamap2 picture.
    // It has to be set before the load.
    current_level = 2;
    ASSERT_EQ(render_assets_load(1), 1);
    EXPECT_EQ(error_code_count(), 0);
    EXPECT_STREQ(level_table[0].name, "Kelp Shelf");
    EXPECT_EQ(std::memcmp(terrain_map, pack_bytes("sea2.ter").data(), TERRAIN_MAP_BYTES), 0);
    EXPECT_EQ(std::memcmp(cell_map, pack_bytes("sea2.cel").data(), CELL_MAP_BYTES), 0);
    // At least one cell must be non-zero; a count equal to the map size would mean that the whole
    // map is empty.
    EXPECT_NE(std::count(build_site_map, build_site_map + CELL_MAP_BYTES, 0), int(CELL_MAP_BYTES));
    for (uint32_t c : depth_colour_table)
        EXPECT_EQ(c, 0x08102000u);

    // Effect slots of software mode.
    EXPECT_EQ(bubble_slot, 348);
    EXPECT_EQ(light_spot_slot, 347);
    EXPECT_EQ(expflare_slot, 350);
    EXPECT_EQ(explosion_slot, 351);
    EXPECT_EQ(explosion_mask_slot, 353);
    EXPECT_EQ(smoke_slot, 354);
    EXPECT_EQ(smoke_mask_slot, 355);
    EXPECT_EQ(flare_slot, 356);
    EXPECT_EQ(model_texture_base, 358);
    EXPECT_EQ(ground_tile_last, 90);
    // Slot 346 is 90 + 256 and shares the texels of ground tile 90. Class 65 depends on this
    // further down, as the class table stores slot numbers less 256.
    EXPECT_EQ(texture_slot_address[346], texture_slot_address[90]);
    EXPECT_EQ(texture_slot_size[346], SIZE_64);
    EXPECT_EQ(slot_texels(0), texture_buffer);
    EXPECT_EQ(slot_texels(90), texture_buffer + 90 * 8192);
    // The 91 ground tiles of 64 x 64 two-byte texels take 8192 bytes each, and the light spot
    // follows straight after them.
    EXPECT_EQ(slot_texels(347), texture_buffer + 91 * 8192);
    EXPECT_EQ(slot_texels(256), slot_texels(358));
    const std::vector<uint8_t> spot = pack_bytes("karika16.8bt");
    // Looks at the centre texel, row 128 and column 128. The low four bits move to the high half
    // and the cast drops the rest, so 0x0C becomes 0xC0.
    EXPECT_EQ(slot_texels(347)[128 * 256 + 128], uint8_t(spot[128 * 256 + 128] << 4)); // shifted
    // With a zero texel the comparison above would hold without any shift having been done.
    EXPECT_NE(spot[128 * 256 + 128], 0);
    const std::vector<uint8_t> ground = pack_bytes("ground.sw");
    EXPECT_EQ(std::memcmp(slot_texels(17), ground.data() + 17 * 8192, 8192), 0);

    // Model textures: the table in order from slot 358, then the pro side.
    EXPECT_EQ(class_first_slot_soft[1], 358 - 256);
    EXPECT_EQ(texture_slot_size[358], SIZE_128);
    // The software class table stores the slot less 256: class 66 starts at slot 365 and its entry
    // reads 109. Add 256 to an entry before using it as an index into the slot tables.
    EXPECT_EQ(class_first_slot_soft[66], 358 + 7 - 256);
    EXPECT_EQ(class_first_slot_soft[102], 358 + 35 - 256);
    EXPECT_EQ(class_first_slot_soft[2], 358 + 36 - 256); // psc0, the first pro texture
    // 32768 bytes are 128 x 128 texels of two bytes.
    EXPECT_EQ(std::memcmp(slot_texels(358 + 36), pack_bytes("psc0.565").data(), 32768), 0);
    EXPECT_EQ(class_first_slot_soft[4], 358 + 37 - 256);
    // Aliases and the ground tile of class 65.
    for (int c : {153, 158, 160, 165})
        EXPECT_EQ(class_first_slot_soft[c], class_first_slot_soft[171]);
    EXPECT_EQ(class_first_slot_soft[225], class_first_slot_soft[101]);
    // By the same rule 90 means slot 346, the one that shares ground tile 90's texels.
    EXPECT_EQ(class_first_slot_soft[65], 90);
    // Everything fits the texture buffer.
    for (int s = 0; s < TEXTURE_SLOT_COUNT; ++s)
        EXPECT_LE(slot_texels(s) + texture_slot_bytes[s], texture_buffer + TEXTURE_BUFFER_BYTES) << s;
    // Particle colours as RGB565: {reserved, blue, green, red}.
    const std::vector<uint8_t> part = pack_bytes("particle.32a");
    // Entry 5 starts at byte 20, so blue, green and red are bytes 21, 22 and 23. Their top 5, 6
    // and 5 bits are kept, with red in the highest place.
    EXPECT_EQ(particle_colours[5], uint32_t((part[23] >> 3) << 11 | (part[22] >> 2) << 5 | (part[21] >> 3)));
    // The map picture through its palette.
    const std::vector<uint8_t> pic = pack_bytes("seamap2.8bt"), pal = pack_bytes("seamap2.pal");
    // Picture bytes are indices into a palette of two-byte colours, low byte first: index 3 takes
    // palette bytes 6 and 7.
    EXPECT_EQ(map_picture[1234], uint16_t(pal[2 * pic[1234]] | pal[2 * pic[1234] + 1] << 8));
}

// The water behind the software frame (armor.565 colour 0) is the fog colour the depth cue fades
// everything towards: red 1, green 2, blue 4 in 5-bit units, 0x0884 in RGB565. Otherwise the
// fully fogged distance shows as a band against the water.
TEST_F(AssetTest, DemoPackWaterIsTheFogColour)
{
    ASSERT_TRUE(demo_pack_open());
    const std::vector<uint8_t> armor = pack_bytes("armor.565");
    // Sixteen colours of two bytes each; a wrong size stops the test before the bytes are indexed.
    ASSERT_EQ(armor.size(), 32u);
    EXPECT_EQ(uint16_t(armor[0] | armor[1] << 8), 0x0884);
    display_is_565 = true;
    ASSERT_EQ(shade_tables_build(), 1);
    // The three channel tables each supply their own bits of the pixel, so OR joins them. Green 2
    // in 5 bits is 4 in RGB565's 6 bits, which gives 1 << 11 | 4 << 5 | 4 = 0x0884 for all 32
    // values of v.
    for (int v = 0; v < 32; ++v)
        EXPECT_EQ(light_tables[0][0][0][v] | light_tables[0][1][0][v] | light_tables[0][2][0][v], 0x0884) << v;
}

// Pins the model numbers that classes refer to, and tells apart the entries that are separate
// copies from those that share one pointer.
TEST_F(AssetTest, DemoPackModelsNumbersAndCopies)
{
    ASSERT_TRUE(demo_pack_open());
    ASSERT_EQ(render_assets_load(1), 1);
    for (int m = 0; m < MODEL_COUNT; ++m)
        EXPECT_NE(model_table[m], nullptr) << m;
    EXPECT_EQ(class_model_index[1], 0);
    EXPECT_EQ(class_model_index[2], 2);
    EXPECT_EQ(class_model_index[4], 4);
    EXPECT_EQ(class_model_index[24], 8);
    EXPECT_EQ(class_model_index[12], 14);
    EXPECT_EQ(class_model_index[64], 26);
    EXPECT_EQ(class_model_index[22], 47);
    EXPECT_EQ(class_model_index[206], 49);
    EXPECT_EQ(class_model_index[235], 88);
    EXPECT_EQ(class_model_index[102], 175);
    // Model 82 is "b1roncs.obj" loaded a second time.
    ASSERT_EQ(model_bytes[82], model_bytes[76]);
    // A second load has an address of its own with equal bytes, whereas the entries compared below
    // are one and the same mesh under several numbers.
    EXPECT_NE(model_table[82], model_table[76]);
    EXPECT_EQ(std::memcmp(model_table[82], model_table[76], model_bytes[76]), 0);
    EXPECT_EQ(model_bytes[83], pack_file_size("b4roncs.frm"));
    for (int m : {97, 99, 101, 109})
        EXPECT_EQ(model_table[m], model_table[95]);
    EXPECT_EQ(model_table[117], model_table[115]);
    EXPECT_EQ(model_table[118], model_table[116]);
    // Whole runs of eight repeat an earlier run, and the sharing chains: 125 equals 117, which in
    // turn equals 115.
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(model_table[119 + k], model_table[111 + k]);
        EXPECT_EQ(model_table[135 + k], model_table[127 + k]);
    }
    EXPECT_EQ(model_table[133], model_table[131]);
    EXPECT_EQ(model_table[157], model_table[143]);
    EXPECT_EQ(model_table[174], model_table[160]);
    EXPECT_EQ(viewer_model_base, 177);
    EXPECT_EQ(model_bytes[1], pack_file_size("esc0.frm"));
    // The viewer copies are scaled.
    const int sources[4] = {0, 2, 6, 4};
    const float scales[4] = {0.6f, 0.6f, 0.55f, 0.6f};
    // Viewer models 177 to 180 are made from models 0, 2, 6 and 4. The comparison is exact, so
    // each coordinate must be the source value times the scale in one float multiplication.
    for (int k = 0; k < 4; ++k) {
        const float* a = mesh_vertices(model_table[sources[k]]);
        const float* b = mesh_vertices(model_table[177 + k]);
        // The loop below reads both arrays by the source's count, so the counts have to agree
        // first.
        ASSERT_EQ(mesh_vertex_count(model_table[177 + k]), mesh_vertex_count(model_table[sources[k]]));
        for (uint32_t i = 0; i < 3 * mesh_vertex_count(model_table[sources[k]]); ++i)
            EXPECT_EQ(b[i], a[i] * scales[k]);
    }
    // The demo meshes' outward faces run counter-clockwise on the screen seen from outside.
    const uint8_t* mesh = model_table[62];
    const float* v = mesh_vertices(mesh);
    for (uint32_t i = 0; i < mesh_polygon_count(mesh); ++i) {
        const mesh_polygon& p = mesh_polygons(mesh)[i];
        float P[3][3];
        // A polygon refers to a vertex by a byte offset in steps of 24, while positions are packed
        // as three floats. Offset 48 is therefore vertex 2, whose position starts at float 6.
        for (int k = 0; k < 3; ++k)
            std::memcpy(P[k], v + 3 * (p.vertex[k] / 24), 12);
        // Two edges from the first corner give the face's cross product n. Its sign follows the
        // order of the corners, so reversing them would flip it.
        const float e[3] = {P[1][0] - P[0][0], P[1][1] - P[0][1], P[1][2] - P[0][2]};
        const float f[3] = {P[2][0] - P[0][0], P[2][1] - P[0][1], P[2][2] - P[0][2]};
        const float n[3] = {e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
        // The centroid serves as the outward direction, which counts on the mesh's origin lying
        // behind the face. A negative dot product then means that n points back towards the
        // origin.
        const float c[3] = {(P[0][0] + P[1][0] + P[2][0]) / 3, (P[0][1] + P[1][1] + P[2][1]) / 3,
                            (P[0][2] + P[1][2] + P[2][2]) / 3};
        EXPECT_LT(n[0] * c[0] + n[1] * c[1] + n[2] * c[2], 0.0f) << i; // cross points inward
        EXPECT_LT(p.texture, 3);
    }
}

// In Glide mode texels go to texture memory through recorded downloads, so the test checks both
// the slot tables and what was sent, in the order it was sent.
TEST_F(AssetTest, DemoPackLoadsInGlideMode)
{
    ASSERT_TRUE(demo_pack_open());
    glide_active = true;
    // Recording has to start before the load, because the checks below index the downloads from
    // the first one.
    glide_record_start();
    ASSERT_EQ(render_assets_load(1), 1);
    EXPECT_EQ(error_code_count(), 0);
    EXPECT_EQ(bubble_slot, 91);
    EXPECT_EQ(light_spot_slot, 92);
    EXPECT_EQ(explosion_slot, 93);
    EXPECT_EQ(smoke_slot, 157);
    EXPECT_EQ(flare_slot, 189);
    EXPECT_EQ(plain_colour_slot, 191);
    EXPECT_EQ(model_texture_base, 192);
    // Stops the test before the fixed indices below could reach past the end of the list.
    ASSERT_GT(glide_downloads.size(), 200u);
    // Ground tiles, then the effects at their addresses.
    for (int n = 0; n < 91; ++n) {
        EXPECT_EQ(glide_downloads[size_t(n)].address, uint32_t(n) * 4096);
        EXPECT_EQ(glide_downloads[size_t(n)].format, GR_TEXFMT_P_8);
        EXPECT_EQ(glide_downloads[size_t(n)].small_lod, GR_LOD_64);
        EXPECT_EQ(texture_slot_address[n], uint32_t(n) * 4096);
    }
    const recorded_download& bubble = glide_downloads[91];
    EXPECT_EQ(bubble.address, 91u * 4096);
    EXPECT_EQ(bubble.format, GR_TEXFMT_ARGB_1555);
    EXPECT_EQ(bubble.aspect, GR_ASPECT_1x1);
    EXPECT_EQ(bubble.even_odd, uint32_t(GR_MIPMAPLEVELMASK_BOTH));
    // The bubble's 64 x 64 texels take two bytes each, 8192 in all, so the next texture starts
    // that much further on.
    EXPECT_EQ(glide_downloads[92].address, 91u * 4096 + 8192);
    EXPECT_EQ(glide_downloads[92].small_lod, GR_LOD_256);
    EXPECT_EQ(glide_downloads[92].format, GR_TEXFMT_ALPHA_8);
    // The light spot is 256 x 256 at one byte a texel, 65536 bytes, yet the next slot starts
    // 131072 bytes after it.
    EXPECT_EQ(texture_slot_address[93], 91u * 4096 + 8192 + 131072);
    EXPECT_EQ(texture_slot_address[125], texture_slot_address[93] + 32 * 4096);
    EXPECT_EQ(glide_downloads[93 + 32].even_odd, uint32_t(GR_MIPMAPLEVELMASK_EVEN)); // explode.a55
    EXPECT_EQ(texture_slot_size[189], SIZE_32);
    EXPECT_EQ(texture_slot_size[191], SIZE_1);
    // Found by its 1 x 1 size rather than by position. Its single texel is two bytes, so only the
    // low half of the recorded word is compared.
    const auto plain = std::find_if(glide_downloads.begin(), glide_downloads.end(),
                                    [](const recorded_download& d) { return d.small_lod == GR_LOD_1; });
    ASSERT_NE(plain, glide_downloads.end());
    EXPECT_EQ(plain->first_word & 0xFFFF, 0x31AFu);
    EXPECT_EQ(plain->format, GR_TEXFMT_RGB_565);

    // Model textures from 192; the pro side shares eco texels except the scout's.
    EXPECT_EQ(class_first_slot_glide[1], 192);
    EXPECT_EQ(texture_slot_size[192], SIZE_128);
    const uint32_t pro_scout = class_first_slot_glide[2];
    EXPECT_EQ(pro_scout, 192u + 36);
    EXPECT_NE(texture_slot_address[pro_scout], texture_slot_address[192]);
    const int fast = class_first_slot_glide[3], pro_fast = class_first_slot_glide[4];
    EXPECT_EQ(pro_fast, int(pro_scout) + 1);
    // Both sides use the same texel address here while keeping separate slot numbers; the slot is
    // what selects the palette.
    EXPECT_EQ(texture_slot_address[pro_fast], texture_slot_address[fast]);
    // A further texture of a pro class takes the eco texels at the same distance.
    const int base3 = class_first_slot_glide[57], pro_base3 = class_first_slot_glide[58];
    EXPECT_EQ(texture_slot_address[pro_base3 + 1], texture_slot_address[base3 + 1]);
    // Different palettes for the two sides.
    EXPECT_NE(std::memcmp(palette_buffer + 256 * fast, palette_buffer + 256 * pro_fast, 1024), 0);
    // Each slot owns 256 colours in palette_buffer, beginning at 256 * slot; 1024 bytes cover them
    // at four bytes a colour. This lets shared texels appear in different colours.
    EXPECT_EQ(std::memcmp(palette_buffer + 256 * pro_fast, pack_bytes("pfa0.pal").data(), 1024), 0);
    // Classes without textures of their own, aliases, class 65.
    EXPECT_EQ(class_first_slot_glide[99], 192 + 11);
    EXPECT_EQ(class_first_slot_glide[100], 192 + 12);
    EXPECT_EQ(class_first_slot_glide[247], 192 + 11);
    for (int c : {153, 160, 165})
        EXPECT_EQ(class_first_slot_glide[c], class_first_slot_glide[171]);
    EXPECT_EQ(class_first_slot_glide[65], 90);
    EXPECT_EQ(std::memcmp(palette_buffer + 256 * 90, pack_bytes("ground.pal").data(), 1024), 0);
    // The ground palette is repeated for the tile slots: slot 0 and slot 90 both hold it.
    EXPECT_EQ(std::memcmp(palette_buffer, pack_bytes("ground.pal").data(), 1024), 0);
    // The map picture in the last Glide slot; all within texture memory.
    EXPECT_EQ(map_picture_slot, glide_slot_count - 1);
    EXPECT_EQ(glide_downloads.back().format, GR_TEXFMT_RGB_565);
    EXPECT_EQ(glide_downloads.back().small_lod, GR_LOD_256);
    EXPECT_EQ(glide_downloads.back().address, texture_slot_address[map_picture_slot]);
    // Allows each download 131072 bytes, the room of a 256 x 256 texture with two-byte texels, so
    // smaller textures are held to a stricter limit than their size needs.
    for (const recorded_download& d : glide_downloads)
        EXPECT_LE(d.address + 65536u * 2, glide_texture_memory_bytes());
    // The software family is loaded too, without taking the effect slots.
    EXPECT_EQ(slot_texels(348), texture_buffer + 91 * 8192 + 65536);
    EXPECT_EQ(class_first_slot_soft[1], 358 - 256);
}

// Under the multiplayer flag classes 1 to 16 get consecutive slots, each large enough for a 128 x
// 128 texture, so that a colour variant can later be loaded over the existing one.
TEST_F(AssetTest, MultiplayerReservationsAndColourVariants)
{
    ASSERT_TRUE(demo_pack_open());
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    ASSERT_EQ(render_assets_load(1), 1);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(class_first_slot_soft[1 + k], 358 + k - 256);
        EXPECT_EQ(texture_slot_bytes[358 + k], 32768u);
    }
    EXPECT_EQ(class_first_slot_soft[66], 374 - 256); // the first entry not of the eco side
    // The variant number becomes one hexadecimal digit of the file name: 10 gives sc0a, 3 gives
    // he03 and 15 gives sc0f. Number 16 has no such digit and is refused with 0.
    EXPECT_EQ(model_texture_variant_load(1, 10, 0), 1);
    EXPECT_EQ(std::memcmp(slot_texels(358), pack_bytes("sc0a.565").data(), 32768), 0);
    EXPECT_EQ(model_texture_variant_load(6, 3, 2), 1);
    EXPECT_EQ(std::memcmp(slot_texels(363), pack_bytes("he03.565").data(), 32768), 0);
    EXPECT_EQ(model_texture_variant_load(1, 16, 0), 0);
    EXPECT_EQ(model_texture_variant_load(66, 1, 0), 0); // an 8 KB slot takes no 128 x 128 variant
    // Releases the software load before the mode changes, so that the Glide load starts from
    // nothing.
    render_assets_load(2);

    glide_active = true;
    glide_record_start();
    ASSERT_EQ(render_assets_load(1), 1);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(class_first_slot_glide[1 + k], 192 + k);
        // Memory fills in slot order: ground tiles, bubble, light spot, three runs of 32 slots,
        // then slots 189 to 191 with 1024, 8192 and 8 bytes. The first model texture so starts at
        // 1045512, and each later one follows 128 * 128 = 16384 bytes on.
        EXPECT_EQ(texture_slot_address[192 + k], 91u * 4096 + 8192 + 131072 + 32 * 4096 + 32 * 8192 + 32 * 4096 + 1024 +
                                                     8192 + 8 + uint32_t(k) * 16384);
    }
    // A variant must cause exactly one more download, at the address its slot already has. Class 3
    // owns slot 194, the third from 192.
    const size_t before = glide_downloads.size();
    EXPECT_EQ(model_texture_variant_load(3, 15, 0), 1);
    ASSERT_EQ(glide_downloads.size(), before + 1);
    EXPECT_EQ(glide_downloads.back().address, texture_slot_address[194]);
    EXPECT_EQ(glide_downloads.back().small_lod, GR_LOD_128);
    EXPECT_EQ(glide_downloads.back().format, GR_TEXFMT_P_8);
    EXPECT_EQ(std::memcmp(palette_buffer + 256 * 194, pack_bytes("sc0f.pal").data(), 1024), 0);
}

// A small pack for the level rules.
std::vector<uint8_t> level_table_image(std::initializer_list<std::array<const char*, 4>> records)
{
    std::vector<uint8_t> t;
    for (const auto& r : records) {
        // Zeroed first, so the bytes after each copied text are 0. The four texts are name,
        // terrain map, map picture and cell map in that order, and each must fit its field with
        // the closing zero.
        level_record rec{};
        std::strcpy(rec.name, r[0]);
        std::strcpy(rec.terrain_map_file, r[1]);
        std::strcpy(rec.map_picture_file, r[2]);
        std::strcpy(rec.cell_map_file, r[3]);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec);
        t.insert(t.end(), p, p + sizeof rec);
    }
    return t;
}

// Tells the lower-case placeholder from an ordinary name that is merely not in the pack: both keep
// the terrain, but only the placeholder clears the cells.
TEST_F(AssetTest, PlaceholderNamesKeepOrClearTheMaps)
{
    test_pack pack({{"game.lev", level_table_image({{"one", "a.ter", "nem definialt", "a.cel"},
                                                    {"two", "nem definialt", "x", "nem definialt"},
                                                    {"three", "Nem definialt", "x", "Nem definialt"}})},
                    {"a.ter", filled(TERRAIN_MAP_BYTES, 7)},
                    {"a.cel", filled(CELL_MAP_BYTES, 9)},
                    {"bacimap.dat", filled(CELL_MAP_BYTES, 1)}});
    level_table_load();
    EXPECT_STREQ(level_table[1].name, "two");
    EXPECT_EQ(level_table[3].name[0], 0); // records the file does not supply stay empty
    // Level 0 fills the maps with 7 and 9 so that keeping and clearing can be told apart. Level 2
    // has to come before level 1, which sets the cells to 0 and would hide whether they were kept.
    ASSERT_EQ(level_maps_load(0), 1);
    EXPECT_EQ(terrain_map[1000], 7);
    EXPECT_EQ(cell_map[1000], 9);
    ASSERT_EQ(level_maps_load(2), 1); // capitalised: a file name that is not found
    EXPECT_EQ(terrain_map[1000], 7);
    EXPECT_EQ(cell_map[1000], 9);
    ASSERT_EQ(level_maps_load(1), 1); // the placeholder keeps the terrain, clears the cells
    EXPECT_EQ(terrain_map[1000], 7);
    EXPECT_EQ(cell_map[1000], 0);
    EXPECT_EQ(error_code_count(), 0);
}

// Once read, the table survives a change of pack until level_table_reset is called.
TEST_F(AssetTest, LevelTableIsReadOnce)
{
    {
        // The inner scope ends the first pack's life before the second one is set up.
        test_pack pack({{"game.lev", level_table_image({{"first", "", "", ""}})}});
        level_table_load();
    }
    test_pack pack({{"game.lev", level_table_image({{"second", "", "", ""}})}});
    level_table_load();
    EXPECT_STREQ(level_table[0].name, "first");
    level_table_reset();
    level_table_load();
    EXPECT_STREQ(level_table[0].name, "second");
}

// A release is accepted with nothing loaded, and so is a request of 7; neither one allocates the
// model heap or the texture buffer.
TEST_F(AssetTest, ReleaseWithNothingLoaded)
{
    EXPECT_EQ(render_assets_load(2), 1);
    EXPECT_EQ(render_assets_load(7), 1);
    EXPECT_EQ(model_heap, nullptr);
    EXPECT_EQ(texture_buffer, nullptr);
}

TEST_F(AssetTest, MissingFilesFollowTheirRules)
{
    // The result can depend on the mode: without hiconv.565 the software load fails with 0, but
    // the Glide load succeeds with 1.
    const struct {
        const char* remove;
        bool glide;
        int result;
    } cases[] = {
        {"bacimap.dat", false, 0}, {"hiconv.565", false, 0}, {"hiconv.565", true, 1},
        {"eta0.565", false, 0},    {"eta0.8bt", true, 0},    {"karika2.8bt", true, 0},
        {"pfa0.pal", true, 0},     {"group0.565", false, 0}, {"particle.32a", false, 1},
        {"seamap0.pal", false, 1}, {"tanker.obj", false, 1}, {"sea0.ter", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        demo_pack_variant pack(c.remove, nullptr);
        glide_active = c.glide;
        glide_record_start();
        // The value 3 marks terrain that no load has written. Clearing the class table likewise
        // shows whether class 9 gets an entry in this case and not in an earlier one.
        std::memset(terrain_map, 3, sizeof terrain_map);
        std::memset(class_model_index, 0, sizeof class_model_index);
        EXPECT_EQ(render_assets_load(1), c.result);
        EXPECT_EQ(error_code_count(), 0);
        // A missing file that fails the load is named for the program's report; others are not.
        EXPECT_STREQ(asset_refused_name(), c.result == 0 ? c.remove : "");
        if (std::string(c.remove) == "tanker.obj") {
            EXPECT_EQ(model_table[16], nullptr);
            EXPECT_NE(model_table[17], nullptr);
            EXPECT_EQ(class_model_index[9], 0); // never entered
        }
        if (std::string(c.remove) == "sea0.ter") {
            EXPECT_EQ(terrain_map[500], 3);
        }
        if (std::string(c.remove) == "seamap0.pal") {
            EXPECT_EQ(map_picture[4321], 0x0101);
        }
        render_assets_load(2);
        // The level table is read once, so without this reset the next case would go on with the
        // table of this one.
        level_table_reset();
    }
}

// Damaged files: each is refused with an error code and nothing is read out of bounds.
TEST_F(AssetTest, DamagedFilesAreRefused)
{
    ASSERT_TRUE(demo_pack_open());
    const std::vector<uint8_t> good_mesh = pack_bytes("esc0.obj");
    pack_open_close(2);
    // Returns a copy of the intact mesh with the low bytes of value written at the given offset,
    // lowest first: 72 in four bytes becomes 48 00 00 00 in hexadecimal. The range written must
    // lie inside the mesh.
    auto mesh_with = [&](size_t at, uint32_t value, int bytes) {
        std::vector<uint8_t> m = good_mesh;
        for (int i = 0; i < bytes; ++i)
            m[at + size_t(i)] = uint8_t(value >> (8 * i));
        return m;
    };
    // Header bytes 8 and 9 are the low half of the polygon list's offset, and the polygon cases
    // below count from it. This suffices while the list starts below 65536.
    const uint32_t poly = good_mesh[8] | good_mesh[9] << 8;
    ASSERT_TRUE(demo_pack_open());
    std::vector<uint8_t> frm_half = pack_bytes("esc0.frm"), frm_lying = frm_half, bubble_half = pack_bytes("bubble.msk"),
                         explode_lying = pack_bytes("explode.msk");
    pack_open_close(2);
    // The edits that follow write at fixed places, so the files must be long enough for them.
    ASSERT_GT(frm_half.size(), 16u);
    ASSERT_GT(bubble_half.size(), 128u);
    ASSERT_GT(explode_lying.size(), 64u);
    frm_half.resize(frm_half.size() / 2);
    bubble_half.resize(bubble_half.size() / 2);
    // The first two words are the launch and emitter offsets; both become 0xFFFFFFFF, far past the
    // end.
    std::fill(frm_lying.begin(), frm_lying.begin() + 8, 0xFF);
    explode_lying[2 * 5] = explode_lying[2 * 5 + 1] = 0xFE; // frame 5 past the file
    // Result 1 means the load goes on without the refused file, 0 that it fails. In the mesh cases
    // light vertices are offsets in steps of 12 and polygon corners in steps of 24, so 6 * 12 and
    // 6 * 24 both name vertex 6, while 25 falls between two vertices.
    const struct {
        const char* file;
        std::vector<uint8_t> data;
        int error, result;
    } cases[] = {
        // A refused level table is taken as a missing one: empty records, maps left as they were.
        {"game.lev", filled(100, 'a'), ERROR_LEVEL_TABLE, 1},
        {"game.lev", filled(25 * LEVEL_RECORD_BYTES, 0), ERROR_LEVEL_TABLE, 1},
        {"game.lev", filled(LEVEL_RECORD_BYTES, 'a'), ERROR_LEVEL_TABLE, 1},
        {"sea0.ter", filled(1000, 1), ERROR_TERRAIN_MAP, 0},
        {"sea0.cel", filled(CELL_MAP_BYTES + 1, 1), ERROR_CELL_MAP, 0},
        {"bacimap.dat", filled(10, 1), ERROR_CELL_MAP, 0},
        {"ground.sw", filled(8192 * 10, 1), ERROR_TEXTURE, 0},
        {"esc0.565", filled(8192, 1), ERROR_TEXTURE, 0},
        {"explode.565", filled(1000, 1), ERROR_TEXTURE, 0},
        // Intensity maps are one byte a cell: RGB565-sized frames (8192 bytes) are refused.
        {"expflare.4bt", filled(262144, 1), ERROR_TEXTURE, 0},
        {"smoke.4bt", filled(262144, 1), ERROR_TEXTURE, 0},
        {"feny_sp.4bt", filled(8192, 1), ERROR_TEXTURE, 0},
        {"karika16.8bt", filled(70000, 1), ERROR_TEXTURE, 0},
        {"group0.565", filled(100, 1), ERROR_TEXTURE, 0},
        {"esc0.obj", filled(20, 0), ERROR_MODEL, 1},
        {"esc0.obj", mesh_with(0, 1000, 4), ERROR_MODEL, 1},          // vertex count past the file
        {"esc0.obj", mesh_with(4, 1000, 4), ERROR_MODEL, 1},          // polygon count past the file
        {"esc0.obj", mesh_with(8, 0xFFFFFFF0u, 4), ERROR_MODEL, 1},   // polygon list offset
        {"esc0.obj", mesh_with(12, 6 * 12, 4), ERROR_MODEL, 1},       // light vertex beyond V
        {"esc0.obj", mesh_with(16 + 2 * 5, 999, 2), ERROR_MODEL, 1},  // glow vertex
        {"esc0.obj", mesh_with(poly + 4, 6 * 24, 2), ERROR_MODEL, 1}, // vertex reference
        {"esc0.obj", mesh_with(poly + 6, 25, 2), ERROR_MODEL, 1},     // not a whole vertex
        {"esc0.obj", mesh_with(poly + 10, uint32_t(good_mesh.size() - 4), 2), ERROR_MODEL, 1}, // uv past the end
        {"esc0.obj", filled(MODEL_HEAP_BYTES + 4, 0), ERROR_MODEL, 1}, // overflows the model heap
        {"esc0.frm", frm_half, ERROR_MODEL, 1},
        {"esc0.frm", frm_lying, ERROR_MODEL, 1},                       // launch and emitter offsets
        {"bubble.msk", bubble_half, ERROR_TEXTURE, 0},
        {"explode.msk", explode_lying, ERROR_TEXTURE, 0},
    };
    for (const auto& c : cases) {
        // Several cases damage the same file, so the size is added to the trace to help tell them
        // apart.
        SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.data.size()) + " bytes");
        demo_pack_variant pack(c.file, &c.data);
        error_codes_clear();
        std::memset(terrain_map, 3, sizeof terrain_map);
        EXPECT_EQ(render_assets_load(1), c.result);
        // Has to hold before entry 0 is read. More codes may follow, so only the first is
        // compared.
        ASSERT_GE(error_code_count(), 1);
        EXPECT_EQ(error_code_at(0), c.error);
        EXPECT_STREQ(asset_refused_name(), c.file) << "the refused file is named";
        EXPECT_STRNE(asset_refused_why(), "");
        if (std::string(c.file) == "sea0.ter" || std::string(c.file) == "game.lev") {
            EXPECT_EQ(terrain_map[100], 3);
        }
        if (std::string(c.file) == "game.lev") {
            EXPECT_EQ(level_table[0].name[0], 0);
        }
        // Refusing one mesh leaves its own entry null while the models after it still load.
        if (std::string(c.file) == "esc0.obj") {
            EXPECT_EQ(model_table[0], nullptr);
            EXPECT_NE(model_table[2], nullptr);
        }
        render_assets_load(2);
        level_table_reset();
    }
}

// Checks the smallest meshes: the header is 48 bytes, so 48 zero bytes are a valid empty mesh and
// 47 are too few.
TEST(MeshCheck, AcceptsEmptyMeshesAndWholeVertices)
{
    std::vector<uint8_t> empty(48, 0);
    EXPECT_EQ(render_mesh_check(empty.data(), empty.size()), 0); // V = 0, P = 0
    EXPECT_EQ(render_mesh_check(empty.data(), 47), ERROR_MODEL);
    // The header and a single 12-byte vertex. A light vertex at offset 4 would end at byte 16 of
    // that 12-byte array, so it is refused although it starts inside.
    std::vector<uint8_t> one(48 + 12, 0);
    one[0] = 1;
    EXPECT_EQ(render_mesh_check(one.data(), one.size()), 0);
    one[12] = 4; // light vertex reaching past the array
    EXPECT_EQ(render_mesh_check(one.data(), one.size()), ERROR_MODEL);
}

// A collision mesh written by hand: three hull vertices, one hull mesh of one face, one launch
// point, one emitter segment (124 bytes, the blocks in the order the converter writes them).
std::vector<uint8_t> hand_frm(bool launch_and_emitter = true)
{
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    // The header holds the offsets of the launch, emitter, hull plane and hull vertex blocks; 0
    // stands for an absent launch or emitter block. The values must match the bytes written below:
    // the vertex block at 16 takes 4 + 36 bytes, which puts the plane block at 56.
    put(launch_and_emitter ? 80 : 0), put(launch_and_emitter ? 96 : 0), put(56), put(16);
    put(3);
    for (int i = 0; i < 9; ++i)
        put(0x3F800000); // 1.0f
    put(1), put(2), put(0), put(0x3F800000), put(0); // one face: corner 2, normal (0, 1, 0)
    // A face count of 0 at byte 76 closes the list of hull meshes, and the optional blocks start
    // at 80.
    put(0);
    if (launch_and_emitter) {
        // The launch block takes 16 bytes, from 80 to 96. The emitter block follows with its count
        // and six words, 28 bytes, and ends at 124.
        put(1), put(0), put(0), put(0);
        put(1);
        for (int i = 0; i < 6; ++i)
            put(0);
    }
    return b;
}

TEST(CollisionMeshCheck, BlocksMustLieInTheFile)
{
    const std::vector<uint8_t> good = hand_frm(), bare = hand_frm(false);
    ASSERT_EQ(good.size(), 124u);
    ASSERT_EQ(bare.size(), 80u);
    EXPECT_EQ(collision_mesh_check(good.data(), good.size()), 0);
    EXPECT_EQ(collision_mesh_check(bare.data(), bare.size()), 0) << "no launch points, no emitter";
    // The mesh without optional blocks ends right after its closing zero count, so changing that
    // count promises a face for which there are no bytes.
    std::vector<uint8_t> open_end = bare;
    open_end[76] = 1; // the closing zero count made a mesh of one face past the file
    EXPECT_EQ(collision_mesh_check(open_end.data(), open_end.size()), ERROR_MODEL);
    // Every shorter length must fail, since the last block ends exactly at the last byte. The
    // buffer stays whole and just the stated size shrinks, so the checker has to go by the size.
    for (size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_EQ(collision_mesh_check(good.data(), cut), ERROR_MODEL) << "cut to " << cut << " bytes";
    for (size_t cut = 0; cut < bare.size(); ++cut)
        EXPECT_EQ(collision_mesh_check(bare.data(), cut), ERROR_MODEL) << "bare mesh cut to " << cut << " bytes";
    // Each case overwrites one 32-bit word of the good mesh. The face count 0x10000000 times 16
    // bytes a face is 2^32, which would wrap to 0 in 32 bits and look as if it fitted.
    const struct {
        const char* what;
        size_t at;
        uint32_t value;
    } lies[] = {
        {"launch block past the file", 0, 0xFFFFFFFFu},
        {"emitter block at the end", 4, 124},
        {"emitter count past the file", 96, 2},
        {"launch block in the header", 0, 4},
        {"no hull plane block", 8, 0},
        {"hull vertex count past the file", 16, 1000},
        {"no hull vertex block", 12, 0},
        {"face corner not a hull vertex", 60, 3},
        {"face count past the file", 56, 0x10000000},
    };
    for (const auto& c : lies) {
        std::vector<uint8_t> b = good;
        for (int i = 0; i < 4; ++i)
            b[c.at + size_t(i)] = uint8_t(c.value >> (8 * i));
        EXPECT_EQ(collision_mesh_check(b.data(), b.size()), ERROR_MODEL) << c.what;
    }
}

// The map spans -40960 to 40960 in 256 cells of 320 units, so 0 falls in cell 40960 / 320 = 128.
// Points outside are held at the edge cells.
TEST(TerrainLookup, CellsOfWorldPointsStayInsideTheMap)
{
    EXPECT_EQ(terrain_column_of(-40960.0f), 0);
    EXPECT_EQ(terrain_column_of(40959.9f), 255);
    EXPECT_EQ(terrain_column_of(40960.0f), 255);
    // Converting a float that is out of int's range, or NaN, is undefined in C++, so the lookup
    // must deal with such values before it converts.
    EXPECT_EQ(terrain_column_of(1e30f), 255);
    EXPECT_EQ(terrain_column_of(-1e30f), 0);
    EXPECT_EQ(terrain_column_of(NAN), 0);
    EXPECT_EQ(terrain_column_of(0.0f), 128);
    // Rows run against the coordinate: the largest value is row 0 and the smallest is row 255.
    EXPECT_EQ(terrain_row_of(40960.0f), 0);
    EXPECT_EQ(terrain_row_of(-40959.9f), 255);
    EXPECT_EQ(terrain_row_of(0.0f), 128);
    // Column and row are clamped separately, here -3 to 0 and 400 to 255. Cells are eight bytes
    // each and stored row by row, 256 to a row.
    EXPECT_EQ(terrain_cell(-3, 400), terrain_map + (255 * 256 + 0) * 8);
    EXPECT_EQ(terrain_cell(256, -1), terrain_map + 255 * 8);
    EXPECT_EQ(terrain_cell(5, 7), terrain_map + (7 * 256 + 5) * 8);
}

} // namespace
