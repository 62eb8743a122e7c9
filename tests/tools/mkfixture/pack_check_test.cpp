// The demo pack generator's own check of the files it writes: the pack of this build passes it,
// and files the game would misread are refused, each with its reason.
#include "pack/pack.h"
#include "tools/mkfixture/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

class PackCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        ASSERT_EQ(pack_open_close(1), 1) << pack_open_error();
        for (int i = 0; i < pack_entry_count(); ++i) {
            const std::string name = pack_entry_at(i)->name;
            fixture_bytes b(pack_file_size(name.c_str()));
            ASSERT_EQ(pack_read(name.c_str(), b.data(), uint32_t(b.size())), b.size()) << name;
            demo.pack_files[name] = b;
        }
        pack_open_close(2);
    }
    fixture_output demo;
};

TEST_F(PackCheck, TheDemoPackPasses)
{
    ASSERT_GT(demo.pack_files.size(), 1000u);
    std::string problems;
    EXPECT_TRUE(demo_pack_check(demo, problems)) << problems;
}

TEST_F(PackCheck, FilesTheGameWouldMisreadAreRefused)
{
    struct fault {
        const char* what;
        const char* file;
        void (*apply)(fixture_bytes&);
    };
    const fault faults[] = {
        // 32 frames of 64 x 64 RGB565 where intensity maps of one byte a cell belong.
        {"RGB565-sized intensity frames", "expflare.4bt", [](fixture_bytes& b) { b.resize(262144, 0); }},
        {"a single glow of 8192 bytes", "feny_sp.4bt", [](fixture_bytes& b) { b.resize(8192, 0); }},
        {"a light level above 31", "smoke.4bt", [](fixture_bytes& b) { b[5 * 4096 + 32 * 64 + 32] = 40; }},
        {"a mask over an empty cell", "feny_sp.4bt", [](fixture_bytes& b) { b[32 * 64 + 32] = 0; }},
        {"a lit cell outside the mask", "expflare.4bt", [](fixture_bytes& b) { b[0] = 3; }},
        {"water that is not the fog colour", "armor.565", [](fixture_bytes& b) { b[0] = 0x49, b[1] = 0x09; }},
        {"a light spot value above 15", "karika16.8bt", [](fixture_bytes& b) { b[100] = 16; }},
        {"a truncated mesh", "esc0.obj", [](fixture_bytes& b) { b.resize(b.size() / 2); }},
        {"a short terrain map", "sea0.ter", [](fixture_bytes& b) { b.pop_back(); }},
        {"a texture of the wrong side", "esc0.565", [](fixture_bytes& b) { b.resize(8192); }},
        {"a coverage file cut short", "coc1.chl", [](fixture_bytes& b) { b.resize(b.size() / 2); }},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        fixture_output copy = demo;
        ASSERT_EQ(copy.pack_files.count(f.file), 1u);
        f.apply(copy.pack_files[f.file]);
        std::string problems;
        EXPECT_FALSE(demo_pack_check(copy, problems));
        EXPECT_EQ(problems.rfind(f.file, 0), 0u) << problems;
    }
    // A file of a format nothing checks.
    fixture_output copy = demo;
    copy.pack_files["mystery.xyz"] = {1, 2, 3};
    std::string problems;
    EXPECT_FALSE(demo_pack_check(copy, problems));
    EXPECT_EQ(problems, "mystery.xyz: no check of its format\n");
}

} // namespace

namespace {

// A model texture whose two forms would make an unlit polygon look unlike on the two renderers:
// its software texels at full white (the board keeps its dark unlit corner), or its board palette
// black. Both are refused, naming the texture.
TEST_F(PackCheck, ModelTexturesUnlikeOnTheTwoRenderersAreRefused)
{
    struct fault {
        const char* what;
        const char* file;
        void (*apply)(fixture_bytes&);
    };
    const fault faults[] = {
        {"software texels white", "eba0a.565", [](fixture_bytes& b) { std::fill(b.begin(), b.end(), uint8_t(0xFF)); }},
        {"a black board palette", "eba0a.pal", [](fixture_bytes& b) { std::fill(b.begin(), b.end(), uint8_t(0)); }},
    };
    for (const fault& f : faults) {
        fixture_output pack = demo;
        ASSERT_TRUE(pack.pack_files.count(f.file)) << f.file;
        f.apply(pack.pack_files[f.file]);
        std::string problems;
        EXPECT_FALSE(demo_pack_check(pack, problems)) << f.what;
        EXPECT_NE(problems.find("eba0a.565: an unlit model polygon"), std::string::npos) << f.what << ": " << problems;
    }
}

} // namespace
