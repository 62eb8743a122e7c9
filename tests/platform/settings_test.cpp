/*
 * Exercises the settings store as a text format, as an open key and as a file on disk. The parse
 * and format tests stay in memory, turning name=type:value lines into typed bytes and back. The
 * key tests open a file in a fresh temporary folder, change values in memory and close the key,
 * since closing is what writes the file. Failures come either from real obstacles on disk or from
 * plat_settings_fail, whose injected errors live outside the key and stay set until cleared with
 * (0, 0). The last tests deal with the temporary file, named after the process id, that a rewrite
 * goes through.
 */
#include "platform/settings.h"

#include "tests/support/in_the_way.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes ints and keeps the low 8 bits of each, so character literals and hex values can stand in
// one list.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(uint8_t(b));
    return v;
}

std::vector<plat_setting_value> parse(const std::string& text)
{
    return plat_settings_parse(text.data(), text.size());
}

TEST(PlatSettingsParse, ReadsEachTypeAndIgnoresComments)
{
    // The lines mix LF and CRLF endings, spaces around the name and the equals sign, and hex pairs
    // in either case with or without spaces between them; six of them are settings.
    auto v = parse("# comment\n; other\n\n"
                   "LoRes=dword:1\r\n"
                   "  WindowX = dword:-8\n"
                   "Big=dword:0xFFFFFFFF\n"
                   "axiskeys=binary:00 cb CD00\n"
                   "ShipName=sz:a\\\\b\\x41 c\n"
                   "Empty=binary:\n");
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].name, "LoRes");
    EXPECT_EQ(v[0].type, PLAT_REG_DWORD);
    // A dword is held as four bytes, lowest first, so 1 is 01 00 00 00.
    EXPECT_EQ(v[0].data, bytes({1, 0, 0, 0}));
    EXPECT_EQ(v[1].name, "WindowX");
    // -8 is stored as its 32-bit two's complement, 0xFFFFFFF8, lowest byte first.
    EXPECT_EQ(v[1].data, bytes({0xF8, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(v[2].data, bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(v[3].type, PLAT_REG_BINARY);
    EXPECT_EQ(v[3].data, bytes({0x00, 0xCB, 0xCD, 0x00}));
    EXPECT_EQ(v[4].type, PLAT_REG_SZ);
    // The file text is a\\b\x41 c: the doubled backslash gives one, \x41 gives 'A', and the
    // terminating NUL counts as part of the data.
    EXPECT_EQ(v[4].data, bytes({'a', '\\', 'b', 'A', ' ', 'c', 0}));
    // A binary value with no bytes is valid, unlike a dword with no digits, which the next test
    // expects to be dropped.
    EXPECT_TRUE(v[5].data.empty());
}

TEST(PlatSettingsParse, DropsMalformedLines)
{
    // The decimal dwords lie one past each end of the accepted range, -2147483648 to 4294967295.
    // Binary data needs whole pairs of hex digits. A string needs known escapes with two digits
    // after \x, and \x00 is refused because a NUL would end the string early.
    const char* bad[] = {
        "NoEquals",
        "=dword:1",
        "Name=dword",
        "Name=word:1",
        "Name=dword:",
        "Name=dword:12x",
        "Name=dword:4294967296",
        "Name=dword:-2147483649",
        "Name=dword:0x1FFFFFFFF",
        "Name=binary:0",
        "Name=binary:0g",
        "Name=binary:001",
        "Name=sz:bad\\escape",
        "Name=sz:nul\\x00inside",
        "Name=sz:cut\\x4",
    };
    for (const char* line : bad)
        EXPECT_TRUE(parse(std::string(line) + "\n").empty()) << line;
}

TEST(PlatSettingsParse, LaterLineWinsAndNamesIgnoreCase)
{
    // Both lines name the same setting, so one entry remains and holds the second line's 0.
    auto v = parse("LoRes=dword:1\nlores=dword:0\n");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, bytes({0, 0, 0, 0}));
}

TEST(PlatSettingsParse, TruncatedLastLineIsDroppedOnlyWhenIncomplete)
{
    // The text ends in the middle of a hex pair, so B is dropped. A missing line break alone does
    // not drop a line: the D line in FileOfAnySizeKeepsEveryValue is complete and is kept.
    auto v = parse("A=dword:5\nB=binary:00 1");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].name, "A");
}

TEST(PlatSettingsFormat, RoundTripsEveryByte)
{
    std::vector<plat_setting_value> in;
    plat_setting_value text{"Text", PLAT_REG_SZ, {}};
    // Starts at 1 because a NUL may only end a string; the 255 characters and the NUL make 256
    // bytes.
    for (int c = 1; c < 256; ++c)
        text.data.push_back(uint8_t(c));
    text.data.push_back(0);
    in.push_back(text);
    in.push_back({"Blob", PLAT_REG_BINARY, bytes({0, 1, 0xFE, 0xFF})});
    // These bytes are 0x80000000, the lowest signed value. The formatter writes dwords as signed
    // decimals, hence the -2147483648 looked for at the end.
    in.push_back({"Neg", PLAT_REG_DWORD, bytes({0x00, 0x00, 0x00, 0x80})});
    std::string out = plat_settings_format(in);
    auto back = parse(out);
    ASSERT_EQ(back.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(back[i].name, in[i].name);
        EXPECT_EQ(back[i].type, in[i].type);
        EXPECT_EQ(back[i].data, in[i].data);
    }
    EXPECT_NE(out.find("Neg=dword:-2147483648\n"), std::string::npos);
}

TEST(PlatSettingsKey, QueryChecksTypeAndCapacity)
{
    plat_settings_key key;
    temp_dir dir;
    ASSERT_TRUE(plat_settings_open(key, dir.path() + "/s.ini", true));
    plat_settings_set_dword(key, "D", 22050);
    plat_settings_set_sz(key, "S", "0123456789abcde");  // 15 characters: 16 bytes with the NUL
    uint8_t buf[16];
    size_t got = 0;
    EXPECT_TRUE(plat_settings_query(key, "D", PLAT_REG_DWORD, buf, 4, &got));
    EXPECT_EQ(got, 4u);
    // The size would fit, so it is the type alone that makes this fail.
    EXPECT_FALSE(plat_settings_query(key, "D", PLAT_REG_BINARY, buf, 4, &got));
    // A buffer that is too small is a failure, not a shortened copy.
    EXPECT_FALSE(plat_settings_query(key, "D", PLAT_REG_DWORD, buf, 3, &got));
    EXPECT_TRUE(plat_settings_query(key, "S", PLAT_REG_SZ, buf, 16, &got));
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(buf[15], 0);
    // 15 bytes would hold the characters but not the NUL, so this fails too.
    EXPECT_FALSE(plat_settings_query(key, "S", PLAT_REG_SZ, buf, 15, &got));
    EXPECT_FALSE(plat_settings_query(key, "Missing", PLAT_REG_SZ, buf, 16, &got));
    EXPECT_TRUE(plat_settings_close(key));
}

TEST(PlatSettingsKey, NamesTheFileCannotHoldAreNotStored)
{
    plat_settings_key key;
    temp_dir dir;
    ASSERT_TRUE(plat_settings_open(key, dir.path() + "/s.ini", true));
    // Written to the file, these names would not read back as themselves: the first equals sign
    // ends the name, a line break starts a new line, # starts a comment, and spaces at the ends
    // are trimmed.
    for (const char* name : {"", "a=b", "line\nbreak", "#comment", " lead", "trail "})
        plat_settings_set_dword(key, name, 1);
    EXPECT_TRUE(key.values.empty());
    plat_settings_set_dword(key, std::string(256, 'n').c_str(), 1);
    EXPECT_TRUE(key.values.empty());
    // A space inside a name is fine, as only those at the ends are trimmed.
    plat_settings_set_dword(key, "Fine Name", 1);
    EXPECT_EQ(key.values.size(), 1u);
    plat_settings_close(key);
}

TEST(PlatSettingsKey, CloseWritesThroughRenameAndKeepsOtherValues)
{
    temp_dir dir;
    // Neither folder exists yet; opening with create has to lead to both being made.
    std::string path = dir.path() + "/sub/folder/s.ini";
    plat_settings_key key;
    ASSERT_FALSE(plat_settings_open(key, path, false));  // missing file, no create
    ASSERT_TRUE(plat_settings_open(key, path, true));
    plat_settings_set_dword(key, "A", 1);
    plat_settings_set_sz(key, "Other", "kept");
    ASSERT_TRUE(plat_settings_close(key));

    ASSERT_TRUE(plat_settings_open(key, path, false));
    // Only A is set after the reopening, so Other reaches the new file from what the open read.
    plat_settings_set_dword(key, "A", 2);
    ASSERT_TRUE(plat_settings_close(key));
    std::string text = read_file(path);
    EXPECT_NE(text.find("A=dword:2\n"), std::string::npos);
    EXPECT_NE(text.find("Other=sz:kept\n"), std::string::npos);
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path() + "/sub/folder"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(PlatSettingsKey, RewriteKeepsCommentsUnparsableLinesAndTheOrder)
{
    temp_dir dir;
    const std::string path = dir.path() + "/s.ini";
    // The name A appears twice in different case, one unparsable line ends in CRLF, and the last
    // line has no line break. The rewrite must keep the CRLF, end the last line with a break and
    // put the new name after it on a line of its own.
    dir.write("s.ini", "; the player's own notes\n"
                       "A=dword:1\n"
                       "\n"
                       "this line does not parse\r\n"
                       "Gone=dword:5\n"
                       "B=sz:old\n"
                       "a=dword:3\n"
                       "# last words");
    plat_settings_key key;
    ASSERT_TRUE(plat_settings_open(key, path, false));
    plat_settings_set_sz(key, "B", "new");
    plat_settings_set_dword(key, "Added", 7);
    ASSERT_TRUE(plat_settings_delete(key, "Gone"));
    ASSERT_TRUE(plat_settings_close(key));
    // The later "a" line's value stands in the first one's place; the deleted value goes.
    EXPECT_EQ(read_file(path), "; the player's own notes\n"
                               "a=dword:3\n"
                               "\n"
                               "this line does not parse\r\n"
                               "B=sz:new\n"
                               "# last words\n"
                               "Added=dword:7\n");
}

// A file that exists but cannot be read: the key opens empty with the reason and leaves the
// file as it is.
struct unreadable_case {
    // Also the source of the test's name, once everything but letters and digits is taken out.
    const char* what;
    // The errno value expected in read_error.
    int error;
    // Root passes permission checks, so for root the file would open normally.
    bool needs_non_root;
    bool (*make)(const std::string& path);  // puts the unreadable thing at path
};

bool make_unpermitted(const std::string& path)
{
    // Only the file loses its permissions. Its folder stays writable, so a rewrite by rename could
    // still replace the file, and the test would notice.
    return ::chmod(path.c_str(), 0) == 0;
}

bool make_folder(const std::string& path)
{
    // The file has to go first, as mkdir fails on a name that exists.
    return ::unlink(path.c_str()) == 0 && ::mkdir(path.c_str(), 0755) == 0;
}

bool make_failing_read(const std::string&)
{
    // The first argument is the error for reads, the second the one for writes; the file itself
    // stays readable.
    plat_settings_fail(EIO, 0);
    return true;
}

const unreadable_case unreadable_cases[] = {
    {"no read permission", EACCES, true, make_unpermitted},
    {"a folder in its place", EISDIR, false, make_folder},
    {"a failing read", EIO, false, make_failing_read},
};

class PlatSettingsUnreadable : public ::testing::TestWithParam<unreadable_case> {
protected:
    // Runs even when an ASSERT leaves the test early, so an injected error cannot reach the next
    // test.
    void TearDown() override { plat_settings_fail(0, 0); }
};

TEST_P(PlatSettingsUnreadable, OpensEmptyWithTheReasonAndIsNeverWritten)
{
    const unreadable_case& c = GetParam();
    if (c.needs_non_root && ::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    temp_dir dir;
    std::string path = dir.path() + "/s.ini";
    dir.write("s.ini", "A=dword:7\n");
    ASSERT_TRUE(c.make(path));

    plat_settings_key key;
    // Without create, an unreadable file fails the open; with create, the open succeeds on an
    // empty key. Both give the reason in read_error.
    EXPECT_FALSE(plat_settings_open(key, path, false));
    EXPECT_EQ(key.read_error, c.error);
    ASSERT_TRUE(plat_settings_open(key, path, true));
    EXPECT_EQ(key.read_error, c.error);
    EXPECT_TRUE(key.values.empty());
    // Writing this key out would replace the unread settings with A alone, so close must drop the
    // change and still report success.
    plat_settings_set_dword(key, "A", 1);
    EXPECT_TRUE(plat_settings_close(key));  // nothing written, nothing failed

    plat_settings_fail(0, 0);
    ::chmod(path.c_str(), 0644);
    if (c.error == EISDIR)
        EXPECT_TRUE(std::filesystem::is_directory(path));
    else
        EXPECT_EQ(read_file(path), "A=dword:7\n");
    // One entry in the folder means that no temporary file was left either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatSettingsUnreadable, ::testing::ValuesIn(unreadable_cases),
                         [](const auto& info) {
                             // Parameter names in GoogleTest must be unique and cannot hold
                             // spaces, so "a failing read" becomes "afailingread".
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     n += *p;
                             return n;
                         });

TEST(PlatSettingsKey, FileOfAnySizeKeepsEveryValue)
{
    temp_dir dir;
    std::string text = "A=dword:1\n";
    text += std::string(PLAT_SETTINGS_MAX_LINE + 1, '#');  // a line too long to read: skipped
    text += "\nB=dword:2\n";
    std::string comments;
    // Pads the file to at least three times the longest line allowed, so the later settings lie
    // well beyond one line's worth of reading.
    while (text.size() + comments.size() < 3 * PLAT_SETTINGS_MAX_LINE)
        comments += "# a comment line\n";
    text += comments;
    // The second A updates the first entry in place, so the order stays A, B, C, D.
    text += "C=sz:late\nA=dword:3\nD=binary:01 02";  // the last line has no line break
    dir.write("s.ini", text);
    std::string path = dir.path() + "/s.ini";

    plat_settings_key key;
    ASSERT_TRUE(plat_settings_open(key, path, false));
    EXPECT_EQ(key.read_error, 0);
    ASSERT_EQ(key.values.size(), 4u);
    EXPECT_EQ(key.values[0].name, "A");
    EXPECT_EQ(key.values[0].data, bytes({3, 0, 0, 0}));
    EXPECT_EQ(key.values[1].data, bytes({2, 0, 0, 0}));
    EXPECT_EQ(key.values[2].data, bytes({'l', 'a', 't', 'e', 0}));
    EXPECT_EQ(key.values[3].data, bytes({1, 2}));
    plat_settings_set_dword(key, "E", 5);
    ASSERT_TRUE(plat_settings_close(key));
    // The comments stay; the line too long to read is not kept.
    const std::string want = "A=dword:3\nB=dword:2\n" + comments + "C=sz:late\nD=binary:01 02\nE=dword:5\n";
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
    EXPECT_TRUE(read_file(path) == want) << "the rewritten file differs";
}

// A failed write keeps the old file and says why.
TEST(PlatSettingsKey, FailedWriteGivesItsReasonAndKeepsTheFile)
{
    struct write_case {
        int error;
        bool injected;  // else the temporary file's name is taken by a folder
    };
    // ENOSPC is injected, while EISDIR comes from a real folder at the temporary file's name. Both
    // must make close return false.
    for (const write_case& c : {write_case{ENOSPC, true}, write_case{EISDIR, false}}) {
        temp_dir dir;
        std::string path = dir.path() + "/s.ini";
        dir.write("s.ini", "A=dword:7\n");
        if (c.injected)
            plat_settings_fail(0, c.error);
        else
            ASSERT_EQ(::mkdir((path + ".tmp." + std::to_string(::getpid())).c_str(), 0755), 0);
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, path, false));
        plat_settings_set_dword(key, "A", 1);
        EXPECT_FALSE(plat_settings_close(key)) << c.error;
        EXPECT_EQ(key.write_error, c.error);
        plat_settings_fail(0, 0);
        EXPECT_EQ(read_file(path), "A=dword:7\n");
    }
}

TEST(PlatSettingsKey, FolderThatCannotBeCreatedFailsTheOpen)
{
    temp_dir dir;
    // A regular file stands where the path needs a folder, hence ENOTDIR.
    dir.write("file", "x");
    plat_settings_key key;
    EXPECT_FALSE(plat_settings_open(key, dir.path() + "/file/s.ini", true));
    EXPECT_EQ(key.folder_error, ENOTDIR);
}

// The temporary files of writes whose process was killed before the rename go; those of a live
// process that holds it open (it is writing) or wrote it a moment ago stay, and other files stay.
// A live process that does not hold an old one (its pid reused by another program) keeps nothing.
TEST(PlatSettingsKey, StaleTemporaryFilesAreRemoved)
{
    temp_dir dir;
    // Gives a process id that was real and is no longer in use. The wait below matters, because a
    // child that has exited but was not waited for still counts as an existing process.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    // A writer: a child holding its temporary open until the pipe closes.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t writer = ::fork();
    const std::string writer_tmp = "s.ini.tmp." + std::to_string(writer);
    // The child closes its copy of the write end; otherwise its read would never see the end of
    // the pipe when the parent closes its own.
    if (writer == 0) {
        ::close(hold[1]);
        // The name is built from getpid because fork returned 0 to the child, which makes
        // writer_tmp wrong there.
        const int fd = ::open((dir.path() + "/s.ini.tmp." + std::to_string(::getpid())).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        char c;
        (void)!::read(hold[0], &c, 1);
        ::close(fd);
        ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    ::close(hold[0]);
    const std::string dead_tmp = "s.ini.tmp." + std::to_string(dead);
    // This process and its parent are both alive but do not hold these files open, so once the
    // files are old their live ids must not save them.
    const std::string own_tmp = "s.ini.tmp." + std::to_string(::getpid());
    const std::string reused_tmp = "s.ini.tmp." + std::to_string(::getppid());
    const std::string fresh_tmp = "s.ini.tmp.1";
    for (const std::string& name : {dead_tmp, own_tmp, reused_tmp, fresh_tmp, std::string("s.ini.tmp.12x"),
                                     std::string("other.ini.tmp.1"), std::string("s.ini")})
        dir.write(name, "A=dword:1\n");
    // Wait for the writer's file, then make every temporary but the fresh one a minute old.
    for (int i = 0; i < 5000 && ::access((dir.path() + "/" + writer_tmp).c_str(), F_OK) != 0; ++i)
        ::usleep(1000);
    const timespec old_time[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    // The writer's file is aged as well, so only its being held open can keep it.
    for (const std::string& name : {dead_tmp, own_tmp, reused_tmp, writer_tmp})
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/" + name).c_str(), old_time, 0), 0) << name;
    // The fresh one: a live process (the init process or the namespace's first) wrote it just now.
    EXPECT_EQ(plat_settings_stale_temps_remove(dir.path() + "/s.ini"), 3);
    ::close(hold[1]);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    for (const std::string& gone : {dead_tmp, own_tmp, reused_tmp})
        EXPECT_NE(::access((dir.path() + "/" + gone).c_str(), F_OK), 0) << gone;
    for (const std::string& kept : {writer_tmp, fresh_tmp, std::string("s.ini.tmp.12x"),
                                    std::string("other.ini.tmp.1"), std::string("s.ini")})
        EXPECT_EQ(::access((dir.path() + "/" + kept).c_str(), F_OK), 0) << kept;
}

} // namespace

// The temporary file of a rewrite: a FIFO or a link in its place is replaced (neither waited on
// nor written through), a folder refused with its reason; the settings file is whole either way.
TEST(PlatSettingsKey, WhatIsInTheWayOfTheTemporaryIsReplacedOrRefused)
{
    for (const in_the_way k : {in_the_way::fifo, in_the_way::link, in_the_way::folder}) {
        SCOPED_TRACE(in_the_way_name(k));
        temp_dir dir;
        const std::string path = dir.path() + "/s.ini";
        const std::string victim = dir.path() + "/other";
        dir.write("s.ini", "A=dword:1\n");
        dir.write("other", "not settings");
        // Has to match the name that close builds from the path and the process id, or the
        // obstacle would not be in its way.
        const std::string tmp = path + ".tmp." + std::to_string(::getpid());
        ASSERT_TRUE(put_in_the_way(k, tmp, victim));
        plat_settings_key key;
        ASSERT_TRUE(plat_settings_open(key, path, false));
        plat_settings_set_dword(key, "A", 2);
        bool closed = false;
        // Opening a FIFO for writing blocks until a reader comes, so close runs through a helper
        // that reports whether it waited.
        ASSERT_TRUE(returns_without_waiting([&] { return plat_settings_close(key); }, tmp, &closed))
            << "the write waited";
        // Checked for each kind of obstacle: a write that followed the link would show up here.
        EXPECT_EQ(read_file(victim), "not settings");
        if (k == in_the_way::folder) {
            EXPECT_FALSE(closed);
            EXPECT_EQ(key.write_error, EISDIR);
            EXPECT_EQ(read_file(path), "A=dword:1\n");
        } else {
            EXPECT_TRUE(closed);
            EXPECT_EQ(read_file(path), "A=dword:2\n");
        }
    }
}
