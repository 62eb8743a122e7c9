/*
 * Checks opening a pack, finding names in it, reading whole files, parts, pictures and sprites,
 * and refusing damaged packs. The fixture points the data folders at a temporary folder; a test
 * puts a pack there, either with the pack builder or byte by byte with put_entry and put_u32, then
 * starts the reader with pack_open_close(1) and reads by name. The open pack, display_is_565 and
 * the loading counters belong to the whole process, so the fixture sets the display format before
 * a test and stops the reader after it.
 */
#include "pack/pack.h"
#include "shell/pictures.h"
#include "system/pixel.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The terminating zero of a literal is not copied, so "data" gives four bytes; the offsets and
// sizes in the hand-made packs count on this.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Appends the low byte first, whatever the byte order of the machine.
void put_u32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Appends one directory entry of 40 bytes: a 32-byte name filled up with zeros, then offset and
// size. A name of 32 characters fills the field and leaves no terminator, which one of the
// malformed packs relies on.
void put_entry(std::vector<uint8_t>& b, const char* name, size_t name_len, uint32_t offset, uint32_t size)
{
    uint8_t n[32] = {};
    std::memcpy(n, name, std::min<size_t>(name_len, 32));
    b.insert(b.end(), n, n + 32);
    put_u32(b, offset);
    put_u32(b, size);
}

struct PackTest : ::testing::Test {
    temp_dir dir;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
        // The later data folders are empty too: a pack the user installed is not found.
        setenv("XDG_DATA_HOME", (dir.path() + "/user").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir.path() + "/system").c_str(), 1);
        display_is_565 = true;
    }
    // Runs before the dir member is destroyed, so the pack is closed before its folder goes away.
    void TearDown() override { pack_open_close(2); }

    void build(std::vector<pack_input_file> files, const char* rel = "GAMEDATA/PACK0.DAT")
    {
        // Writes an empty file first so that the folder of the pack exists when pack_build opens
        // its output there.
        dir.write(rel, "");
        std::string err;
        ASSERT_TRUE(pack_build(std::move(files), dir.path() + "/" + rel, err)) << err;
    }
    void write_raw(const std::vector<uint8_t>& pack) { dir.write("GAMEDATA/PACK0.DAT", pack.data(), pack.size()); }
};

TEST_F(PackTest, FindsNamesInAnyCaseAndLowerCasesTheCallersBuffer)
{
    build({{"game.lev", bytes("LEVELS")}, {"alpha.txt", bytes("a")}, {"zulu.txt", bytes("zz")}});
    ASSERT_EQ(pack_open_close(1), 1);
    // An array and not a literal, because pack_find writes the lower-case name back into it.
    char name[] = "Game.LEV";
    const pack_dir_entry* e = pack_find(name);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "game.lev");
    EXPECT_STREQ(name, "game.lev");
    EXPECT_EQ(pack_file_size("ALPHA.TXT"), 1u);
    EXPECT_EQ(pack_file_size("zulu.txt"), 2u);  // the last entry
    EXPECT_EQ(pack_file_size("beta.txt"), 0u);  // between two entries
    EXPECT_EQ(pack_file_size(""), 0u);
    // This name has 42 characters, more than the 32-byte name field holds; it has to be reported
    // as missing, not cut and compared.
    EXPECT_EQ(pack_file_size("a-name-that-is-far-too-long-for-a-pack.txt"), 0u);

    char buf[16] = {};
    EXPECT_EQ(pack_read("game.lev", buf, sizeof buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "LEVELS");
    EXPECT_EQ(pack_read("missing.bin", buf, sizeof buf), 0u);
    EXPECT_EQ(pack_read("game.lev", buf, 5), 0u) << "a file larger than the room given is refused";
}

TEST_F(PackTest, FindsEveryEntryOfSmallPacks)
{
    // One entry, an even number and odd numbers take the search by halves through its different
    // end positions.
    for (size_t n : {1u, 2u, 3u, 9u}) {
        std::vector<pack_input_file> files;
        // File i is i + 1 bytes long, so the size returned tells which entry was found.
        for (size_t i = 0; i < n; ++i)
            files.push_back({"f" + std::to_string(i) + ".bin", bytes(std::string(i + 1, char('a' + i)))});
        build(files);
        ASSERT_EQ(pack_open_close(1), 1);
        EXPECT_EQ(pack_entry_count(), int(n));
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(pack_file_size(("F" + std::to_string(i) + ".BIN").c_str()), i + 1) << n << " entries";
        EXPECT_EQ(pack_file_size("f.bin"), 0u);
        // Closes this pack before the next round writes another one to the same path.
        pack_open_close(2);
    }
}

TEST_F(PackTest, FindsThePackWhateverTheCaseOfItsPath)
{
    build({{"one.txt", bytes("1")}}, "gamedata/pack0.dat");
    ASSERT_EQ(pack_open_close(1), 1);
    EXPECT_EQ(pack_file_size("one.txt"), 1u);
}

TEST_F(PackTest, ReadsPartsUpToTheEndOfAFileOnly)
{
    build({{"a.bin", bytes("0123456789")}, {"b.bin", bytes("XYZ")}});
    ASSERT_EQ(pack_open_close(1), 1);
    char buf[10] = {};
    // 7 + 3 is 10, exactly the size of the file, and is allowed; 8 + 3 below is one byte too many,
    // even though the bytes of b.bin are there in the pack.
    ASSERT_EQ(pack_read_part("a.bin", buf, 7, 3), 1);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(pack_read_part("a.bin", buf, 8, 3), 0) << "past the end of the file";
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so comparing a 32-bit sum with the file size would let
    // this read through.
    EXPECT_EQ(pack_read_part("a.bin", buf, 0xFFFFFFFFu, 2), 0);
    EXPECT_EQ(pack_read_part("b.bin", buf, 0, 3), 1);
    EXPECT_EQ(std::string(buf, 3), "XYZ");
    EXPECT_EQ(pack_read_part("c.bin", buf, 0, 1), 0);
}

// Descriptors of this process open on a file.
int descriptors_on(const std::string& path)
{
    char want[4096];
    // The links in /proc/self/fd hold resolved paths, so the wanted path is resolved as well. A
    // file that does not exist gives -1, which differs from 0 for a file nobody has open.
    if (!realpath(path.c_str(), want))
        return -1;
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor can be gone by the time its link is read, such as the one used for this
        // listing; the error code form then gives an empty path instead of throwing.
        if (std::filesystem::read_symlink(fd.path(), ec).string() == want)
            ++n;
    }
    return n;
}

// The pack is opened once for all its reads (a streamed sound reads a part many times a second)
// and closed by the stop; a reopen after a stop sees the file as it is then.
TEST_F(PackTest, OpensThePackOnceForAllItsReads)
{
    build({{"a.bin", bytes("0123456789")}});
    const std::string path = dir.path() + "/GAMEDATA/PACK0.DAT";
    ASSERT_EQ(pack_open_close(1), 1);
    const int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    // Added after the start, so the one open that is expected is not among the events. The watch
    // is non-blocking: with no event the read below returns -1 at once.
    ASSERT_GE(inotify_add_watch(watch_fd, path.c_str(), IN_OPEN), 0);
    char buf[4] = {};
    // Offsets run from 0 to 6, so each part ends by byte 9 of the 10. The last round has i = 19
    // and offset 5, which leaves "567" in the buffer.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(pack_read_part("a.bin", buf, uint32_t(i % 7), 3), 1);
    EXPECT_EQ(std::string(buf, 3), "567");
    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch_fd, events, sizeof events);
    EXPECT_LE(got, 0) << "the pack was opened again for a read";
    close(watch_fd);
    EXPECT_EQ(descriptors_on(path), 1);
    pack_open_close(2);
    EXPECT_EQ(descriptors_on(path), 0);
    EXPECT_EQ(pack_read_part("a.bin", buf, 0, 3), 0) << "no pack after the stop";
    // The same name and size with other contents, so old bytes kept from the first pack would
    // show.
    build({{"a.bin", bytes("abcdefghij")}});
    ASSERT_EQ(pack_open_close(1), 1);
    ASSERT_EQ(pack_read_part("a.bin", buf, 0, 3), 1);
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_EQ(pack_open_close(1), 1);  // a second start keeps one descriptor
    EXPECT_EQ(descriptors_on(path), 1);
}

TEST_F(PackTest, FindsNamesWithPunctuationByBisection)
{
    std::vector<std::string> names = {"a_b.txt", "a-b.txt", "a1.txt", "ab.txt", "a.b.txt", "co-op", "coop",
                                      "b-c", "bb", "a'x", "zz~", "z+z", "m0", "m_"};
    // This local directory hides the dir of the fixture; no pack file is used here.
    std::vector<pack_dir_entry> dir;
    for (auto& n : names) {
        pack_dir_entry e{};
        std::strcpy(e.name, n.c_str());
        dir.push_back(e);
    }
    // Sorted with the comparison that goes with pack_bsearch: a search by halves misses names when
    // the entries stand in another order.
    std::sort(dir.begin(), dir.end(),
              [](const pack_dir_entry& a, const pack_dir_entry& b) { return pack_name_cmp(a.name, b.name) < 0; });
    for (size_t i = 0; i < dir.size(); ++i)
        EXPECT_EQ(pack_bsearch(0, int(dir.size()) - 1, dir[i].name, dir.data()), int(i)) << dir[i].name;
    EXPECT_EQ(pack_bsearch(0, int(dir.size()) - 1, "nothing", dir.data()), -1);
    // The upper bound is inclusive, so -1 stands for an empty range and no entry may be read.
    EXPECT_EQ(pack_bsearch(0, -1, "a", dir.data()), -1);
}

TEST(PackNameOrder, SortsPunctuationBeforeDigitsBeforeLettersAndIgnoresHyphens)
{
    // Several pairs are the reverse of plain byte order, such as "x~" before "x+". "b-c" compares
    // as "bc" and so follows "bb"; "co-op" and "coop" are equal without the hyphen, and the
    // hyphenated one goes first.
    struct { const char* a; const char* b; } before[] = {
        {"a_b", "a1"}, {"a.b", "a1"}, {"a1", "ab"}, {"a9", "aa"}, {"bb", "b-c"}, {"co-op", "coop"},
        {"ab", "abc"}, {"m_", "m0"}, {"x~", "x+"},
    };
    for (auto& c : before) {
        EXPECT_LT(pack_name_cmp(c.a, c.b), 0) << c.a << " < " << c.b;
        // Checked both ways round, since sorting needs the sign to flip when the names are
        // swapped.
        EXPECT_GT(pack_name_cmp(c.b, c.a), 0) << c.b << " > " << c.a;
    }
    EXPECT_EQ(pack_name_cmp("same", "same"), 0);
}

TEST_F(PackTest, ConvertsPicturesToRgb555OnA555Display)
{
    std::vector<uint8_t> pic;
    put_u32(pic, 0xFFFFFFFFu);
    // One word holds two pixels: pure red 0xF800 becomes 0x7C00 in 555, while blue 0x001F has the
    // same bits in both formats.
    put_u32(pic, 0xF800001Fu);
    build({{"p.565", pic}});
    ASSERT_EQ(pack_open_close(1), 1);
    display_is_565 = false;
    uint32_t out[2] = {};
    ASSERT_EQ(pack_read_picture("p.565", out, sizeof out), 8u);
    EXPECT_EQ(out[0], 0x7FFF7FFFu);
    EXPECT_EQ(out[1], 0x7C00001Fu);
    display_is_565 = true;
    ASSERT_EQ(pack_read_picture("p.565", out, sizeof out), 8u);
    EXPECT_EQ(out[0], 0xFFFFFFFFu);
}

TEST_F(PackTest, ConvertsTheLastOddPixelOfAPicture)
{
    // 614402 bytes are a 640x480 picture and one pixel more. That pixel fills half a 32-bit word,
    // so a conversion by whole words would leave it as 0xFFFF.
    std::vector<uint8_t> pic(614402, 0xFF);
    build({{"odd.565", pic}});
    ASSERT_EQ(pack_open_close(1), 1);
    display_is_565 = false;
    std::vector<uint8_t> out(pic.size());
    ASSERT_EQ(pack_read_picture("odd.565", out.data(), uint32_t(out.size())), 614402u);
    uint16_t last;
    std::memcpy(&last, &out[614400], 2);
    EXPECT_EQ(last, 0x7FFF);
    uint16_t first;
    std::memcpy(&first, &out[0], 2);
    EXPECT_EQ(first, 0x7FFF);
}

std::vector<uint8_t> sprite(uint32_t first_word, std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> s;
    put_u32(s, first_word);
    // The top bit of the first word decides the header length: 8 bytes when set, otherwise 4. The
    // words given follow directly after it.
    if (first_word >> 31)
        put_u32(s, 0);  // the second header word of an .lcc sprite
    for (uint32_t w : words)
        put_u32(s, w);
    return s;
}

TEST_F(PackTest, WalksSpriteWordsAfterTheirHeaderAndConvertsTheirColours)
{
    // .lcc: bits 31-29 = 100, an 8-byte header. A colour word, a row end, then a run of one pair
    // that ends the image.
    auto lcc = sprite(0x80000000u, {0xFFFF2000u, 0x00008000u, 0x00014000u, 0xF800001Fu});
    // .lcb: a 4-byte header.
    auto lcb = sprite(0x00000000u, {0x00014000u, 0xFFFFFFFFu});
    build({{"s.lcc", lcc}, {"s.lcb", lcb}});
    ASSERT_EQ(pack_open_close(1), 1);
    display_is_565 = false;
    uint32_t out[6] = {};
    // 8 bytes of header and four words make 24. In a colour word the upper half is the pixel and
    // the lower half stays: 0xFFFF2000 becomes 0x7FFF2000. The word after 0x00014000 is a pair of
    // pixels, so both halves are converted.
    ASSERT_EQ(pack_read_sprite("s.lcc", out, sizeof out), 24u);
    EXPECT_EQ(out[2], 0x7FFF2000u);
    EXPECT_EQ(out[3], 0x00008000u);
    EXPECT_EQ(out[4], 0x00014000u) << "control words stay as they are";
    EXPECT_EQ(out[5], 0x7C00001Fu);
    ASSERT_EQ(pack_read_sprite("s.lcb", out, sizeof out), 12u);
    EXPECT_EQ(out[2], 0x7FFF7FFFu);
}

TEST_F(PackTest, RefusesSpritesWhoseWordsRunPastTheirData)
{
    build({{"cut.lcb", sprite(0, {0x00054000u, 0x11111111u})},    // five pairs announced, one there
           {"noend.lcb", sprite(0, {0x00008000u, 0x00008000u})},  // no end word
           {"tiny.lcb", bytes("ab")}});
    ASSERT_EQ(pack_open_close(1), 1);
    // The words have to be checked in 565 as well, where no colour needs converting.
    for (bool is565 : {true, false}) {
        display_is_565 = is565;
        uint32_t out[8] = {};
        EXPECT_EQ(pack_read_sprite("cut.lcb", out, sizeof out), 0u);
        EXPECT_EQ(pack_read_sprite("noend.lcb", out, sizeof out), 0u);
        EXPECT_EQ(pack_read_sprite("tiny.lcb", out, sizeof out), 0u);
    }
}

TEST_F(PackTest, CountsLoadedBytesForTheLoadingPictures)
{
    std::vector<uint8_t> big(700000, 1);
    build({{"big.bin", big}});
    ASSERT_EQ(pack_open_close(1), 1);
    pack_progress_hook_set(loading_picture);  // what the start-up installs
    loading_pictures_on = true;
    // -1 stands for no picture yet, so the change to 0 shows that the first read reached the hook.
    loading_picture_shown = -1;
    loaded_byte_count = 0;
    std::vector<uint8_t> out(big.size());
    ASSERT_EQ(pack_read("big.bin", out.data(), uint32_t(out.size())), big.size());
    EXPECT_EQ(loading_picture_shown, 0);
    ASSERT_EQ(pack_read("big.bin", out.data(), uint32_t(out.size())), big.size());
    EXPECT_EQ(loading_picture_shown, 0) << "1,400,000 bytes: still the first picture";
    // The third read brings the count from 1,400,000 to 2,100,000 bytes, and the second picture
    // comes up between the two.
    ASSERT_EQ(pack_read("big.bin", out.data(), uint32_t(out.size())), big.size());
    EXPECT_EQ(loading_picture_shown, 1);
    EXPECT_EQ(loaded_byte_count, 2100000u);
    loading_pictures_on = false;
    // TearDown does not touch the hook or the flag, so without these resets the reads of later
    // tests would go on driving the loading pictures.
    pack_progress_hook_set(nullptr);
}

TEST_F(PackTest, MissingPackFailsToOpen)
{
    EXPECT_EQ(pack_open_close(1), 0);
    EXPECT_EQ(pack_file_size("game.lev"), 0u);
    // A command other than 1 (start) and 2 (stop) reports success even with no pack there.
    EXPECT_EQ(pack_open_close(7), 1);
}

struct malformed_case {
    const char* what;
    std::vector<uint8_t> pack;
};

// Builds packs by hand in the layout data, directory, then a 32-bit directory size as the last
// word. Apart from the first two, each starts with four bytes of data and breaks one rule.
std::vector<malformed_case> malformed_packs()
{
    std::vector<malformed_case> cases;
    cases.push_back({"zero-byte pack", {}});
    cases.push_back({"shorter than the size word", {0x28, 0}});
    {
        std::vector<uint8_t> p = bytes("data");
        put_u32(p, 4000);
        cases.push_back({"directory larger than the file", p});
    }
    {
        std::vector<uint8_t> p = bytes("data");
        put_entry(p, "x", 1, 0, 4);
        // The entry loses its last byte and the size word says 39, so the size agrees with the
        // file and the fault is that 39 is no multiple of 40.
        p.pop_back();
        put_u32(p, 39);
        cases.push_back({"directory not whole entries", p});
    }
    {
        std::vector<uint8_t> p = bytes("data");
        // Bytes 2 to 4 are asked for, but the data ends at byte 3.
        put_entry(p, "x", 1, 2, 3);
        put_u32(p, 40);
        cases.push_back({"entry past the data", p});
    }
    {
        std::vector<uint8_t> p = bytes("data");
        // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, so the end comes out below the start.
        put_entry(p, "x", 1, 0xFFFFFFF0u, 0x20);
        put_u32(p, 40);
        cases.push_back({"entry whose end wraps", p});
    }
    {
        std::vector<uint8_t> p = bytes("data");
        put_entry(p, "abcdefghijklmnopqrstuvwxyz012345", 32, 0, 4);
        put_u32(p, 40);
        cases.push_back({"unterminated name", p});
    }
    {
        std::vector<uint8_t> p = bytes("data");
        // Offset and size are valid here, so the name is the one thing to refuse.
        put_entry(p, "", 0, 0, 4);
        put_u32(p, 40);
        cases.push_back({"empty name", p});
    }
    return cases;
}

TEST_F(PackTest, RefusesMalformedPacks)
{
    for (const auto& c : malformed_packs()) {
        write_raw(c.pack);
        EXPECT_EQ(pack_open_close(1), 0) << c.what;
        // A refused pack must leave no entries behind, or later lookups would use offsets that
        // failed the checks.
        EXPECT_EQ(pack_entry_count(), 0) << c.what;
        EXPECT_EQ(pack_file_size("x"), 0u) << c.what;
    }
}

TEST_F(PackTest, AnEmptyDirectoryFindsNothing)
{
    std::vector<uint8_t> p = bytes("junk");
    // A directory size of 0 is valid, unlike the zero-byte pack above: the start succeeds and
    // lookups search an empty range.
    put_u32(p, 0);
    write_raw(p);
    ASSERT_EQ(pack_open_close(1), 1);
    EXPECT_EQ(pack_entry_count(), 0);
    char name[] = "x";
    EXPECT_EQ(pack_find(name), nullptr);
}

TEST_F(PackTest, UnsortedDirectoriesStillFindEveryName)
{
    std::vector<uint8_t> p = bytes("zzzaaammm");
    // Stored as zed, ant, mid. Halving this order as it stands would miss "zed": it compares with
    // "ant" in the middle, goes right to "mid" and runs out.
    put_entry(p, "zed", 3, 0, 3);
    put_entry(p, "ant", 3, 3, 3);
    put_entry(p, "mid", 3, 6, 3);
    put_u32(p, 120);
    write_raw(p);
    ASSERT_EQ(pack_open_close(1), 1);
    char buf[3];
    for (const char* n : {"zed", "ant", "mid"}) {
        ASSERT_EQ(pack_read(n, buf, 3), 3u) << n;
        // The three files hold different letters, so a name matched with the offset of another
        // entry is noticed.
        EXPECT_EQ(buf[0], n[0] == 'z' ? 'z' : n[0] == 'a' ? 'a' : 'm');
    }
}

// Releases a reader stuck opening a FIFO: after a generous wait it opens the FIFO for writing, so a
// blocking open returns and the test fails instead of hanging. A hang guard, not a speed check.
struct fifo_release_guard {
    std::string path;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Written by the thread without any check in between; finish reads it after the join, so the
    // two never touch it at the same time.
    bool fired = false;
    std::thread t;

    explicit fifo_release_guard(std::string p) : path(std::move(p))
    {
        // The thread uses the other members, so it starts in the body, once they exist. finish has
        // to be called before the guard is destroyed: destroying a thread that was not joined ends
        // the program.
        t = std::thread([this] {
            std::unique_lock<std::mutex> lock(m);
            if (cv.wait_for(lock, std::chrono::seconds(60), [this] { return done; }))
                return;
            while (!done) {
                // Opening a FIFO for writing with O_NONBLOCK fails while nobody has it open for
                // reading, so success means that a reader was there. On a folder the open fails
                // too, and fired stays false.
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    fired = true;
                    ::close(fd);
                }
                // Tries again every 100 ms, since the reader may open the FIFO later or more than
                // once; waiting on the condition lets finish end the loop at once.
                cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return done; });
            }
        });
    }
    // True when the guard had to release a blocked reader.
    bool finish()
    {
        {
            // Set under the lock so that the thread cannot miss the wake-up between testing done
            // and going to sleep.
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        t.join();
        return fired;
    }
};

TEST_F(PackTest, APackThatIsNotARegularFileIsRefusedWithoutWaiting)
{
    std::string folder = dir.path() + "/GAMEDATA";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string pack = folder + "/PACK0.DAT";
    // The second round finds the FIFO of the first at the same path, so whatever is there is
    // removed before the new kind is made. In the first round both removals fail, which does no
    // harm.
    for (const char* kind : {"fifo", "folder"}) {
        ::rmdir(pack.c_str());
        ::unlink(pack.c_str());
        ASSERT_EQ(std::strcmp(kind, "fifo") == 0 ? ::mkfifo(pack.c_str(), 0600) : ::mkdir(pack.c_str(), 0700), 0);
        fifo_release_guard guard(pack);
        // The result is kept and checked after finish, so the guard thread is joined whatever the
        // outcome.
        int opened = pack_open_close(1);
        EXPECT_FALSE(guard.finish()) << kind << ": opening the pack waited for a writer";
        EXPECT_EQ(opened, 0) << kind;
        EXPECT_EQ(pack_entry_count(), 0) << kind;
    }
}

} // namespace
