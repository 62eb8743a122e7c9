#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string mkpack = std::string(MD_BIN_DIR) + "/mkpack";
const std::string mkfixture = std::string(MD_BIN_DIR) + "/mkfixture";

TEST(Mkpack, BuildsListsAndExtracts)
{
    temp_dir dir;
    dir.write("in/Game.LEV", "level data");
    dir.write("in/a_b.txt", "ab");
    dir.write("in/empty.bin", "");
    std::string pack = dir.path() + "/PACK0.DAT";
    ASSERT_EQ(run_program(mkpack, {"build", dir.path() + "/in", pack}), 0);

    std::string listing;
    ASSERT_EQ(run_program(mkpack, {"list", pack}, &listing), 0);
    EXPECT_NE(listing.find("game.lev"), std::string::npos);
    EXPECT_NE(listing.find("a_b.txt"), std::string::npos);
    EXPECT_NE(listing.find("3 files"), std::string::npos);
    EXPECT_LT(listing.find("a_b.txt"), listing.find("empty.bin"));

    std::string out = dir.path() + "/out.lev";
    ASSERT_EQ(run_program(mkpack, {"extract", pack, "GAME.lev", out}), 0);
    EXPECT_EQ(read_file(out), "level data");
    EXPECT_EQ(run_program(mkpack, {"extract", pack, "missing", out}), 1);
}

TEST(Mkpack, RefusesBadInputAndUsage)
{
    temp_dir dir;
    dir.write("in/same.txt", "1");
    dir.write("in/SAME.TXT", "2");
    dir.write("bad.dat", "not a pack");
    std::string msg;
    EXPECT_EQ(run_program(mkpack, {"build", dir.path() + "/in", dir.path() + "/p.dat"}, &msg), 1);
    EXPECT_NE(msg.find("duplicate"), std::string::npos) << msg;
    EXPECT_EQ(run_program(mkpack, {"list", dir.path() + "/bad.dat"}, &msg), 1);
    EXPECT_NE(msg.find("not a valid pack"), std::string::npos) << msg;
    EXPECT_EQ(run_program(mkpack, {"frobnicate"}), 2);
}

TEST(Mkfixture, WritesADemoPackThatLists)
{
    temp_dir dir;
    ASSERT_EQ(run_program(mkfixture, {"demo", dir.path()}), 0);
    std::string listing;
    ASSERT_EQ(run_program(mkpack, {"list", dir.path() + "/GAMEDATA/PACK0.DAT"}, &listing), 0);
    EXPECT_NE(listing.find("velmoratm.565"), std::string::npos) << listing;
    ASSERT_EQ(run_program(mkfixture, {"seeds", dir.path() + "/seeds"}), 0);
    EXPECT_FALSE(read_file(dir.path() + "/seeds/pack/three.dat").empty());
}

} // namespace
