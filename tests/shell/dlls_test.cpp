/*
 * Checks how the program binds its three outside libraries and how the lobby and score libraries
 * behave once bound. plat_dll_set_dir chooses the folder, bind_outside_dlls loads from it and
 * fills the global function tables, and the later tests call the libraries through those tables.
 * Folders with a library left out or swapped for an incomplete one show which gaps stop the start
 * and with which message. Message boxes are captured instead of shown. Tables, captured boxes and
 * the network mode are global, so the fixture resets them around each test.
 */
#include "shell/dlls.h"

#include "platform/dialog.h"
#include "platform/dll.h"
#include "app/app.h"
#include "app/command_line.h"
#include "system/cmdline.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A library folder holding the chosen files, each a link to a library of the build.
struct library_folder {
    temp_dir dir;
    void add(const char* name, const char* built)
    {
        std::string target = std::string(MD_BIN_DIR) + "/" + built;
        // A fatal assertion leaves only this function, not the calling test, which then goes on
        // without the library.
        ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/" + name).c_str()), 0);
    }
};

class DllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat_dialog_clear();
        // The binding decides by this mode whether absent lobby libraries are an error, so a mode
        // left by an earlier test would change the result.
        network_mode = 0;  // as before a command line names a network mode
    }
    void TearDown() override
    {
        // Runs even when an assertion ended the test early, so no handle or table entry reaches
        // the next test.
        free_outside_dlls();
        plat_dll_set_dir(nullptr);
    }
};

// Counts the empty entries by viewing the table as an array of pointers. That is valid only while
// a table holds nothing but function pointers; the assertion on the size rejects one that is not a
// whole number of pointers. Copying the bytes avoids reading the table through another type.
template <typename T>
int null_slots(const T& table)
{
    void* slots[sizeof(T) / sizeof(void*)];
    static_assert(sizeof slots == sizeof(T));
    std::memcpy(slots, &table, sizeof slots);
    int n = 0;
    for (void* p : slots)
        n += p == nullptr;
    return n;
}

TEST_F(DllTest, OurLibrariesExportEveryName)
{
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    EXPECT_NE(glide_library, nullptr);
    EXPECT_NE(lobby_library, nullptr);
    EXPECT_NE(vx_library, nullptr);
    // Ties each table to the number of exports, so an entry added on one side only stops the
    // build.
    static_assert(sizeof(glide_api_table) == MD_GLIDE_EXPORT_COUNT * sizeof(void*));
    static_assert(sizeof(lobby_api_table) == MD_LOBBY_EXPORT_COUNT * sizeof(void*));
    static_assert(sizeof(vx_api_table) == MD_VX_EXPORT_COUNT * sizeof(void*));
    EXPECT_EQ(null_slots(glide_api), 0);
    EXPECT_EQ(null_slots(lobby_api), 0);
    EXPECT_EQ(null_slots(vx_api), 0);
    EXPECT_TRUE(plat_dialog_captured().empty());

    // Our Glide reports one board.
    board_found = false;
    EXPECT_EQ(detect_3dfx_boards(), 1);
    EXPECT_TRUE(board_found);
    board_found = false;

    free_outside_dlls();
    EXPECT_EQ(glide_library, nullptr);
    // Freeing must empty every slot as well as the handle, or a later call would jump into an
    // unloaded library.
    EXPECT_EQ(null_slots(glide_api), MD_GLIDE_EXPORT_COUNT);
    EXPECT_EQ(null_slots(vx_api), MD_VX_EXPORT_COUNT);
}

TEST_F(DllTest, WithoutGlideNoBoardIsFound)
{
    library_folder f;
    f.add("libmlobby.so", "libmlobby.so");
    f.add("libvxapi.so", "libvxapi.so");
    plat_dll_set_dir(f.dir.path().c_str());
    // Glide is optional: the binding succeeds without it, and the detection also returns 1, so
    // only board_found tells that there is no board.
    ASSERT_EQ(bind_outside_dlls(), 1);
    EXPECT_EQ(glide_library, nullptr);
    board_found = false;
    EXPECT_EQ(detect_3dfx_boards(), 1);
    EXPECT_FALSE(board_found);
}

struct incomplete_case {
    const char* replaced;  // the library file the incomplete one stands in for
    bool lobby_loaded;     // the binding went on to the lobby library
};

// Takes the parameter through WithParamInterface because DllTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class IncompleteLibraryTest : public DllTest, public ::testing::WithParamInterface<incomplete_case> {};

TEST_P(IncompleteLibraryTest, MissingExportFailsTheBindingSilently)
{
    library_folder f;
    // All three files exist in each case, but the chosen one links to a library that lacks
    // exports. This separates an incomplete library from an absent one, which the next group
    // covers.
    for (const char* name : {"libglide2x.so", "libmlobby.so", "libvxapi.so"})
        f.add(name, std::strcmp(name, GetParam().replaced) == 0 ? "libincomplete_vxapi.so" : name);
    plat_dll_set_dir(f.dir.path().c_str());
    EXPECT_EQ(bind_outside_dlls(), 0);
    // Shows the order of binding: an incomplete Glide stops it before the lobby library is loaded.
    // An incomplete lobby library still leaves its handle set, because loading comes before the
    // search for exports; TearDown releases it.
    EXPECT_EQ(lobby_library != nullptr, GetParam().lobby_loaded);
    EXPECT_TRUE(plat_dialog_captured().empty());  // the start's own message follows
}

INSTANTIATE_TEST_SUITE_P(Libraries, IncompleteLibraryTest,
                         ::testing::Values(incomplete_case{"libglide2x.so", false},
                                           incomplete_case{"libmlobby.so", true},
                                           incomplete_case{"libvxapi.so", true}),
                         [](const auto& info) {
                             // Cuts "lib" and the extension, since a dot is not allowed in a test
                             // name: in "libglide2x.so" the dot is at 10, so 7 characters from 3
                             // give "glide2x".
                             std::string n = info.param.replaced;
                             return n.substr(3, n.find('.') - 3);
                         });

struct missing_case {
    const char* line;
    bool lobby, vx;        // present
    int result;
    const char* message;   // nullptr: none
};

// Without a network word both libraries may be absent. With "udp" or "vext" each is required, and
// one box names what is absent, with "file" for one and "files" for two.
const missing_case missing_cases[] = {
    {"", false, false, 1, nullptr},
    {"udp", true, false, 0, "Murk Depth couldn't find VXAPI.DLL file. Program execution aborted."},
    {"udp", false, true, 0, "Murk Depth couldn't find MLOBBY.DLL file. Program execution aborted."},
    {"vext", false, false, 0, "Murk Depth couldn't find MLOBBY.DLL and VXAPI.DLL files. Program execution aborted."},
    {"vext", true, false, 0, "Murk Depth couldn't find VXAPI.DLL file. Program execution aborted."},
    {"vext", true, true, 1, nullptr},
};

class MissingLibraryTest : public DllTest, public ::testing::WithParamInterface<missing_case> {};

TEST_P(MissingLibraryTest, NetworkModesNeedBothLobbyLibraries)
{
    const missing_case& c = GetParam();
    library_folder f;
    // Glide is present in each case, so the outcome depends on the two lobby libraries alone.
    f.add("libglide2x.so", "libglide2x.so");
    if (c.lobby)
        f.add("libmlobby.so", "libmlobby.so");
    if (c.vx)
        f.add("libvxapi.so", "libvxapi.so");
    plat_dll_set_dir(f.dir.path().c_str());
    // Must come before the binding, which reads the network mode that this line sets.
    parse_command_line(c.line);
    EXPECT_EQ(bind_outside_dlls(), c.result);
    const auto& boxes = plat_dialog_captured();
    if (!c.message) {
        EXPECT_TRUE(boxes.empty());
        return;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "UNRECOVERABLE ERROR");
    EXPECT_EQ(boxes[0].text, c.message);
    EXPECT_EQ(boxes[0].style, unsigned(PLAT_MB_ICONERROR | PLAT_MB_TASKMODAL | PLAT_MB_SETFOREGROUND));
}

INSTANTIATE_TEST_SUITE_P(Modes, MissingLibraryTest, ::testing::ValuesIn(missing_cases), [](const auto& info) {
    const missing_case& c = info.param;
    // The empty line would give a name starting with an underscore, so it is called "dplay" here.
    return std::string(*c.line ? c.line : "dplay") + (c.lobby ? "_lobby" : "_nolobby") + (c.vx ? "_vx" : "_novx");
});

TEST_F(DllTest, ScoreReportsAreAppendedAsJsonLines)
{
    temp_dir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    // The calls have a fixed order: a score before VXStartup gives VX_NOT_STARTED, and one outside
    // a begun report gives VX_NO_REPORT. Neither may leave a trace in the file.
    ASSERT_EQ(vx_api.VXScoreReportInt("a", "SCORE", 1), VX_NOT_STARTED);
    ASSERT_EQ(vx_api.VXStartup(), 0);
    ASSERT_EQ(vx_api.VXScoreReportInt("a", "SCORE", 1), VX_NO_REPORT);
    ASSERT_EQ(vx_api.VXScoreBeginReport(), 0);
    EXPECT_EQ(vx_api.VXScoreReportInt("alice", "num_players", 2), 0);
    EXPECT_EQ(vx_api.VXScoreReportInt("alice", "RANK", 1), 0);
    EXPECT_EQ(vx_api.VXScoreReportInt("bo\"b\\\x01\xe9", "SCORE", -5), 0);
    ASSERT_EQ(vx_api.VXScoreEndReport(), 0);
    ASSERT_EQ(vx_api.VXScoreBeginReport(), 0);
    EXPECT_EQ(vx_api.VXScoreReportString("carol", "note", "ok"), 0);
    ASSERT_EQ(vx_api.VXScoreEndReport(), 0);
    EXPECT_EQ(vx_api.VXScoreEndReport(), VX_NO_REPORT);
    ASSERT_EQ(vx_api.VXShutdown(), 0);

    std::string text = read_file(data.path() + "/murkdepth/scores.jsonl");
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = text.substr(0, nl), second = text.substr(nl + 1);
    // The time differs from run to run, so only the start of the line and the part from the scores
    // on are compared.
    ASSERT_EQ(first.rfind("{\"time\":", 0), 0u);
    EXPECT_NE(first.find(",\"scores\":[{\"player\":\"alice\",\"key\":\"num_players\",\"value\":2},"
                         "{\"player\":\"alice\",\"key\":\"RANK\",\"value\":1},"
                         "{\"player\":\"bo\\\"b\\\\\\u0001\\u00e9\",\"key\":\"SCORE\",\"value\":-5}]}"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("\"scores\":[{\"player\":\"carol\",\"key\":\"note\",\"value\":\"ok\"}]}\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(DllTest, AReportThatCannotBeWrittenLeavesTheScoreFileAsItWas)
{
    temp_dir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // An earlier line is in place, so the test can tell an undone append from a file that was
    // emptied or replaced.
    data.write("murkdepth/scores.jsonl", "{\"old\":1}\n");
    const std::string path = data.path() + "/murkdepth/scores.jsonl";
    const std::string before = read_file(path);
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    // Uses EXPECT throughout: ASSERT cannot stand in a lambda that returns a value, and the run
    // must in any case reach the lines that restore the file limit.
    auto report = [](const char* name) {
        EXPECT_EQ(vx_api.VXStartup(), 0);
        EXPECT_EQ(vx_api.VXScoreBeginReport(), 0);
        EXPECT_EQ(vx_api.VXScoreReportInt(name, "SCORE", 12345), 0);
        const int r = vx_api.VXScoreEndReport();
        EXPECT_EQ(vx_api.VXShutdown(), 0);
        return r;
    };
    // As on a full disk: the file cannot grow by more than 10 bytes, so the line is cut short.
    rlimit kept{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &kept), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the library can report.
    void (*kept_signal)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = kept;
    // The existing line is 10 bytes long, so the limit is 20: the start of the new line fits and
    // the rest does not.
    small.rlim_cur = rlim_t(before.size() + 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int failed = report("alice");
    ::setrlimit(RLIMIT_FSIZE, &kept);
    ::signal(SIGXFSZ, kept_signal);
    EXPECT_NE(failed, 0);
    // The part that did fit has to be taken back, or the next report would be glued to a broken
    // line.
    EXPECT_EQ(read_file(path), before);
    // The next report is a line of its own.
    ASSERT_EQ(report("bob"), 0);
    const std::string after = read_file(path);
    ASSERT_EQ(after.rfind(before, 0), 0u);
    // The new line starts right where the old content ends, with nothing of the failed report
    // between them.
    EXPECT_EQ(after.substr(before.size()).rfind("{\"time\":", 0), 0u) << after;
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
}

TEST_F(DllTest, LobbyAnswersFromItsSettingsFile)
{
    temp_dir config;
    ::setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
    config.write("lobby.ini", "ServerAddress=sz:udp/192.0.2.1/2000\nPlayerName=sz:Nemo\n");
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    uint8_t def[MLOBBY_GAME_DEF_SIZE];
    EXPECT_NE(lobby_api.MPLoadGameDef(def, MLOBBY_GAME_DEF_SIZE), 0);  // before MLobbyInit
    ASSERT_EQ(lobby_api.MLobbyInit(), 0);
    // One byte less than the definition's size is refused, so a caller must pass the full size.
    EXPECT_NE(lobby_api.MPLoadGameDef(def, MLOBBY_GAME_DEF_SIZE - 1), 0);
    ASSERT_EQ(lobby_api.MPLoadGameDef(def, MLOBBY_GAME_DEF_SIZE), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(def + MLOBBY_DEF_PLAYER_NAME), "Nemo");
    // The first two bytes of the definition are the game number, low byte first. Joining works
    // with this number and not with the next one.
    uint16_t game = uint16_t(def[0] | def[1] << 8);
    EXPECT_EQ(lobby_api.MPJoinGame(game, "Nemo"), 0);
    EXPECT_NE(lobby_api.MPJoinGame(uint16_t(game + 1), "Nemo"), 0);
    uint8_t address[16];
    ASSERT_EQ(lobby_api.MPFindServer(game, "mdserver", address), 0);
    const uint8_t expected[8] = {0x03, 0x00, 0x07, 0xD0, 0xC0, 0x00, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(address, expected, 8), 0);
    EXPECT_EQ(lobby_api.MPLeaveGame(game), 0);
    EXPECT_EQ(lobby_api.MLobbyDestroy(), 0);
}

TEST_F(DllTest, LobbyWithBadAddressFindsNoServerAndWritesItsDefaults)
{
    temp_dir config;
    ::setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    ASSERT_EQ(lobby_api.MLobbyInit(), 0);
    // The folder was empty, so this text was written by MLobbyInit itself.
    std::string text = read_file(config.path() + "/lobby.ini");
    EXPECT_NE(text.find("ServerAddress=sz:udp/127.0.0.1/2000\n"), std::string::npos);
    EXPECT_NE(text.find("PlayerName=sz:player\n"), std::string::npos);

    config.write("lobby.ini", "ServerAddress=sz:udp/not-an-address/99999\n");
    // Initialising again without MLobbyDestroy rereads the file. The bad address does not fail
    // here or in MPLoadGameDef; it shows only when the server is looked up.
    ASSERT_EQ(lobby_api.MLobbyInit(), 0);
    uint8_t def[MLOBBY_GAME_DEF_SIZE];
    ASSERT_EQ(lobby_api.MPLoadGameDef(def, MLOBBY_GAME_DEF_SIZE), 0);
    uint8_t address[16];
    EXPECT_EQ(lobby_api.MPFindServer(uint16_t(def[0] | def[1] << 8), "mdserver", address), MP_LOBBY_NO_SERVER);
}

TEST_F(DllTest, LobbySaysWhenItsSettingsFileCannotBeReadOrWritten)
{
    temp_dir config;
    ::setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
    plat_dll_set_dir(MD_BIN_DIR);
    ASSERT_EQ(bind_outside_dlls(), 1);
    const std::string path = config.path() + "/lobby.ini";
    // A folder in the file's place: read as nothing, never written.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    // An unreadable file is no failure: the lobby still starts, and the message on stderr is the
    // only sign.
    ASSERT_EQ(lobby_api.MLobbyInit(), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mlobby: the lobby settings file " + path + " cannot be read (Is a directory)"),
              std::string::npos)
        << err;
    EXPECT_EQ(lobby_api.MLobbyDestroy(), 0);
    // A folder in the place of the temporary file the rewrite goes through: the defaults cannot
    // be written back.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // Has to match the name the library builds for its temporary file, process number included; if
    // that changes, the folder no longer blocks the write and the message below does not come.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(lobby_api.MLobbyInit(), 0);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mlobby: the lobby settings file " + path + " cannot be written (Is a directory)"),
              std::string::npos)
        << err;
    EXPECT_EQ(lobby_api.MLobbyDestroy(), 0);
    ::rmdir(temp.c_str());
}

TEST_F(DllTest, ExitToWebOpensTheLoginPageWithoutEndPictures)
{
    show_end_pictures = true;
    exit_to_web = false;
    request_exit_to_web();
    EXPECT_TRUE(exit_to_web);
    EXPECT_FALSE(show_end_pictures);
    launch_login_page();
    // The opened page is recorded among the captured boxes, with the verb "open" as caption and
    // the address as text.
    const auto& boxes = plat_dialog_captured();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "open");
    EXPECT_EQ(boxes[0].text, std::string(MD_LOGIN_HOST) + "/pub/cgi-bin/login/login.cgi?game_id=" + MD_LOGIN_GAME_ID);
}

} // namespace
