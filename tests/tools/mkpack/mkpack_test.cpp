/*
 * Runs the built mkpack and mkfixture programs as child processes and judges them by exit status,
 * captured text and the files they leave behind. Inputs and outputs live in a temporary directory
 * that each test creates for itself. One group of tests takes good packs through build, list and
 * extract; the other hands mkpack packs that must be refused. The damaged packs are assembled byte
 * by byte by the small helpers here, so they do not depend on mkpack's own writer.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string mkpack = std::string(MD_BIN_DIR) + "/mkpack";
const std::string mkfixture = std::string(MD_BIN_DIR) + "/mkfixture";

// A build, list and extract round trip. Names are listed in lower case and in sorted order, an
// empty file still counts as one of the three, and extraction finds "game.lev" when asked for
// "GAME.lev".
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
    // A name the pack does not hold gives status 1, the same as other refused input; status 2 is
    // kept for wrong usage.
    EXPECT_EQ(run_program(mkpack, {"extract", pack, "missing", out}), 1);
}

TEST(Mkpack, RefusesBadInputAndUsage)
{
    temp_dir dir;
    // Two separate files where the file system tells case apart, but one name once lower-cased, so
    // the build must refuse them.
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

// ---- damaged and non-regular packs ------------------------------------------------------------

void put_u32(std::string& b, uint32_t v)
{
    // Lowest byte first: 40 becomes 28 00 00 00 in hex.
    for (int i = 0; i < 4; ++i)
        b.push_back(char(uint8_t(v >> (8 * i))));
}

// Appends one 40-byte directory entry: a 32-byte name padded with zeros, then offset and size. A
// name of 32 characters or more fills the field and leaves no terminating zero, which the
// unterminated case relies on.
void put_entry(std::string& b, const std::string& name, uint32_t offset, uint32_t size)
{
    std::string n = name.substr(0, 32);
    n.resize(32, '\0');
    b += n;
    put_u32(b, offset);
    put_u32(b, size);
}

struct damaged_pack {
    const char* what;
    std::string bytes;
    // Matched as a substring right after "is not a valid pack: ", so it may stop before the
    // message's end.
    const char* check; // what mkpack's message names
};

// Apart from the two files too short for it, each pack is laid out as data, entries, then the
// directory size word in the last four bytes.
std::vector<damaged_pack> damaged_packs()
{
    std::vector<damaged_pack> cases;
    cases.push_back({"zero bytes", "", "the file (0 bytes) is shorter than its 4-byte directory size word"});
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    cases.push_back({"three bytes", std::string("\x28\0\0", 3), "the file (3 bytes) is shorter than its 4-byte directory size word"});
    {
        std::string p = "data";
        put_u32(p, 4000);
        cases.push_back({"directory larger than the file", p, "the directory size 4000 is larger than the file"});
    }
    {
        std::string p = "data";
        put_entry(p, "x", 0, 4);
        p.pop_back();
        put_u32(p, 39);
        cases.push_back({"partial entry", p, "the directory size 39 is not a whole number of 40-byte entries"});
    }
    {
        std::string p = "data";
        put_entry(p, "a", 0, 4);
        // Exactly 32 characters. The sound entry before it makes the expected index 1, not 0.
        put_entry(p, "abcdefghijklmnopqrstuvwxyz012345", 0, 4);
        put_u32(p, 80);
        cases.push_back({"unterminated name", p, "entry 1: the name is not terminated within 32 bytes"});
    }
    {
        std::string p = "data";
        put_entry(p, "", 0, 4);
        put_u32(p, 40);
        cases.push_back({"empty name", p, "entry 0: the name is empty"});
    }
    {
        std::string p = "data";
        put_entry(p, "ok", 0, 4);
        // 2 + 3 = 5, one byte past the 4 bytes of data.
        put_entry(p, "x.bin", 2, 3);
        put_u32(p, 80);
        cases.push_back({"data past the directory", p, "entry 1 (x.bin): offset 2 size 3 runs past the file data (4 bytes)"});
    }
    {
        std::string p = "data";
        // The end, 4294967280 + 32, does not fit in 32 bits and wraps to 16.
        put_entry(p, "wrap", 0xFFFFFFF0u, 0x20);
        put_u32(p, 40);
        cases.push_back({"data range that wraps", p, "entry 0 (wrap): offset 4294967280 size 32 runs past the file data"});
    }
    return cases;
}

TEST(Mkpack, NamesTheCheckThatRefusedADamagedPack)
{
    temp_dir dir;
    for (const damaged_pack& c : damaged_packs()) {
        dir.write("bad.dat", c.bytes);
        std::string msg;
        EXPECT_EQ(run_program(mkpack, {"list", dir.path() + "/bad.dat"}, &msg), 1) << c.what;
        EXPECT_NE(msg.find("mkpack: " + dir.path() + "/bad.dat is not a valid pack: " + c.check), std::string::npos)
            << c.what << ": " << msg;
    }
}

TEST(Mkpack, RefusesAPackThatIsNotARegularFile)
{
    temp_dir dir;
    std::string fifo = dir.path() + "/fifo.dat", folder = dir.path() + "/folder.dat";
    // No process writes to this pipe, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string& pack : {fifo, folder}) {
        std::string msg;
        EXPECT_EQ(run_program(mkpack, {"list", pack}, &msg), 1) << pack << ": " << msg;
        EXPECT_NE(msg.find("mkpack: cannot open " + pack + ": not a regular file"), std::string::npos)
            << pack << ": " << msg;
    }
}

} // namespace
