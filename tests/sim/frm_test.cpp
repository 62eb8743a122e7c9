// Checked views of collision meshes: a good image gives every block; damaged blocks are dropped
// alone, never read past the image.
#include "sim/frm.h"
#include "sim_fixture.h"

#include <cstring>

namespace {

// Builds a box mesh image in memory, damages one header or block field at a time, and checks which
// blocks the parsed view still offers. put32 and get32 patch and read words at byte offsets, which
// the caller must keep inside the image. The last test looks views up through the global model
// table, so it has to put the table back before its images are destroyed.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }
uint32_t get32(const std::vector<uint8_t>& v, size_t at)
{
    uint32_t x;
    std::memcpy(&x, &v[at], 4);
    return x;
}

TEST(FrmView, GoodBoxHasEveryBlock)
{
    const std::vector<uint8_t> img = box_frm_image(30, 15, 60, 12);
    frm_view v;
    ASSERT_TRUE(frm_view_parse(img.data(), uint32_t(img.size()), &v));
    EXPECT_EQ(v.hull_count, 8u);
    EXPECT_EQ(v.mesh_count, 1u);
    EXPECT_EQ(v.face_count, 6u);
    EXPECT_EQ(v.segment_count, 1u);
    ASSERT_EQ(v.launch_count, 12u);
    float p[3];
    // A launch point takes 12 bytes, so this reads index 11, the last of the 12 that were asked
    // for.
    frm_vec3(v.launch + 12 * 11, p);
    EXPECT_EQ(p[2], 71.0f);
}

TEST(FrmView, DamagedBlocksAreDroppedAlone)
{
    const std::vector<uint8_t> good = box_frm_image(30, 15, 60, 12);
    const size_t planes = get32(good, 8), launch = get32(good, 0);
    // Each case breaks one rule: 8 is one past the last of 8 corners, 13 one past the 12 launch
    // points, and p + 4 + 6 * 16 is the word after six 16-byte faces. The flags tell which blocks
    // must survive.
    struct damage {
        const char* what;
        void (*apply)(std::vector<uint8_t>&, size_t planes, size_t launch);
        bool hull, meshes, launch_points;
    } cases[] = {
        {"corner beyond the hull", [](std::vector<uint8_t>& v, size_t p, size_t) { put32(v, p + 4, 8); }, true, false, true},
        {"huge face count", [](std::vector<uint8_t>& v, size_t p, size_t) { put32(v, p, 0x40000000); }, true, false, true},
        {"no closing zero", [](std::vector<uint8_t>& v, size_t p, size_t) { put32(v, p + 4 + 6 * 16, 6); }, true, false, true},
        {"launch count past the end", [](std::vector<uint8_t>& v, size_t, size_t l) { put32(v, l, 13); }, true, true, false},
        {"hull offset past the end", [](std::vector<uint8_t>& v, size_t, size_t) { put32(v, 12, 0xfffffff0u); }, false, false, true},
        {"launch offset 0", [](std::vector<uint8_t>& v, size_t, size_t) { put32(v, 0, 0); }, true, true, false},
    };
    for (const damage& d : cases) {
        std::vector<uint8_t> img = good;
        d.apply(img, planes, launch);
        frm_view v;
        // Damage to a block does not fail the parse; the view just lacks that block.
        ASSERT_TRUE(frm_view_parse(img.data(), uint32_t(img.size()), &v)) << d.what;
        EXPECT_EQ(v.hull_count != 0, d.hull) << d.what;
        EXPECT_EQ(v.planes != nullptr, d.meshes) << d.what;
        EXPECT_EQ(v.launch_count != 0, d.launch_points) << d.what;
    }
    frm_view v;
    EXPECT_FALSE(frm_view_parse(good.data(), 15, &v));
}

TEST(FrmView, ModelViewsFollowTheModelTable)
{
    std::vector<uint8_t> a = box_frm_image(30, 15, 60, 2), b = box_frm_image(30, 15, 60, 5);
    uint8_t* saved = model_table[7];
    const uint32_t saved_bytes = model_bytes[7];
    model_table[7] = a.data();
    model_bytes[7] = uint32_t(a.size());
    frm_view v;
    ASSERT_TRUE(frm_view_get(a.data(), &v));
    EXPECT_EQ(v.launch_count, 2u);
    EXPECT_FALSE(frm_view_get(b.data(), &v)) << "not a loaded model";
    // The same slot loaded again with another image of another size.
    model_table[7] = b.data();
    model_bytes[7] = uint32_t(b.size());
    ASSERT_TRUE(frm_view_get(b.data(), &v));
    EXPECT_EQ(v.launch_count, 5u);
    // The vectors are freed on return, so the table must not go on pointing at them.
    model_table[7] = saved;
    model_bytes[7] = saved_bytes;
    frm_views_reset();
}

} // namespace
