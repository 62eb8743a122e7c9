// Recorded games as a player makes and watches them: a campaign mission of each side played
// through the menus with keys held as a person holds them (one side recorded from the program's
// start, ship select and bay included, the other from the running mission on), ended by the
// hidden mission-end key; the file then played back by the program in a second process (headless)
// on the board renderer (and for one side on software too): every hash equal, and the end's score
// and time those the recording run's own debriefing showed. A frame of the file altered by hand
// makes the playback name the tick where the world first differs, with exit code 3.
#include "app/replay_run.h"
#include "platform/dialog.h"
#include "frontend/briefing.h"
#include "shell/dlls.h"
#include "shell/pictures.h"
#include "sim/replay.h"
#include "system/cmdline.h"
#include "system/quit.h"
#include "tests/shell/game_driver.h"
#include "tests/shell/run_game.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

struct played_back {
    int code;
    std::string err;
};

struct side_case {
    int32_t item;           // the side's row on the new-game page
    int32_t mission;        // its first mission
    int32_t both_renderers; // also played back on software, and watched in this process
    int32_t from_start;     // recorded from the program's start (ship select and bay included),
                            // else from the running mission on
};

struct replay_game_base : game_driver {
    std::string file() const { return config.path() + "/mission.mdr"; }

    // The recorded file played back by the program in a process of its own, with fresh settings.
    played_back play(const std::string& path, bool software)
    {
        const std::string err = config.path() + "/play.err";
        std::vector<std::string> args{"play", path};
        if (software)
            args.push_back("no3dfx");
        const std::string fresh = config.path() + "/player";
        std::filesystem::create_directories(fresh);
        const int code = run_game({"MURKDEPTH_DATA=" MD_BIN_DIR "/../data", "MURKDEPTH_CONFIG=" + fresh,
                                   "XDG_DATA_HOME=" + fresh, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                   "MURK_PRESENT_WAIT=0", "MURKDEPTH_REPLAY_HEADLESS=1"},
                                  err, args);
        std::ifstream in(err);
        std::stringstream s;
        s << in.rdbuf();
        return {code, s.str()};
    }

    // The recording played back and ended halfway by a terminate signal: the program's exit code
    // is 128 + the signal, never the 0 of every check matched. In a child process, as the program
    // runs it: the world it leaves mid-mission is not the next case's.
    void terminated_halfway()
    {
        auto run = [this] {
            shutdown_done = false;
            quit = false;
            plat_queue_clear();
            struct sigaction now{};
            if (app_startup_shutdown(APP_START) != 1 || sigaction(SIGTERM, nullptr, &now) != 0 ||
                now.sa_handler == SIG_DFL)
                return 90;  // not started, or the end signals are not the program's
            app_replay_set(replay_mode::play, file());
            app_replay_begin();
            passes(100);
            if (!replay_playing() || quit)
                return 91;  // the playback is not running halfway
            raise(SIGTERM);
            passes(500);
            if (!quit)
                return 92;  // the signal did not end the program
            app_replay_end();
            app_startup_shutdown(APP_STOP);
            return app_exit_code();
        };
        EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(APP_EXIT_SIGNAL_BASE + SIGTERM), "");
    }

    // A key held for `held` passes (20 ms each), as a player holds it.
    void hold(SDL_Scancode code, int held) { key(code, held); }
};

struct ReplayGame : replay_game_base, ::testing::WithParamInterface<side_case> {
    // The recording watched in this process at its recorded pace (20 ms passes on the fake clock,
    // a frame every 100 ms): a camera the viewer picks holds until C, the recorded cameras are
    // followed, P pauses, F doubles the speed, and the end quits with code 0.
    void watch(const replay_file& r)
    {
        shutdown_done = false;
        quit = false;
        plat_queue_clear();
        ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
        app_replay_set(replay_mode::play, file());
        app_replay_begin();
        ASSERT_TRUE(replay_playing());
        EXPECT_FALSE(menu_visible);
        EXPECT_TRUE(main_loop_replay_pass != nullptr);
        auto ticks = [] { return replay_status().ticks; };
        std::set<uint8_t> cameras_seen;
        auto run = [&](int n) {
            for (int i = 0; i < n && !quit; ++i) {
                passes(1);
                cameras_seen.insert(camera_mode);
            }
        };
        run(100); // 2 s: about 80 ticks
        const uint32_t at_pace = ticks();
        EXPECT_GE(at_pace, 60u);
        EXPECT_LE(at_pace, 100u);
        // The viewer's own camera holds against the recording's; C follows the recording again.
        key_event(SDL_SCANCODE_LSHIFT, true);
        key(SDL_SCANCODE_F3, 10);
        key_event(SDL_SCANCODE_LSHIFT, false);
        EXPECT_EQ(camera_mode, 3);
        run(50);
        EXPECT_EQ(camera_mode, 3) << "the viewer's camera";
        key(SDL_SCANCODE_C);
        EXPECT_NE(camera_mode, 3) << "the recorded camera again";
        cameras_seen.clear();
        key(SDL_SCANCODE_P); // pause (the key's own passes run the fed ticks out)
        uint32_t t = ticks();
        passes(100);
        EXPECT_LE(ticks() - t, 4u) << "paused";
        key(SDL_SCANCODE_P); // on
        key(SDL_SCANCODE_F); // 2 times
        key(SDL_SCANCODE_F); // 4 times
        t = ticks();
        run(100);
        EXPECT_GE(ticks() - t, 240u) << "four times the pace";
        for (int i = 0; i < 400 && !quit; ++i)
            run(10);
        EXPECT_TRUE(cameras_seen.count(2)) << "the recorded Shift+F2 camera was followed";
        EXPECT_TRUE(quit) << "the playback's end quits";
        EXPECT_EQ(quit_request_code(), 0);
        EXPECT_TRUE(replay_status().ended);
        EXPECT_TRUE(replay_status().end_matched);
        EXPECT_EQ(replay_status().ticks, r.end.ticks);
        app_replay_end();
        app_replay_set(replay_mode::none, "");
        // The end pictures would wait for a key (a pass hook makes them wait here as on a
        // display); one shown is ended at its next pass.
        end_pictures_reset();
        pictures_set_pass_hook([] {
            if (end_pictures_started)
                end_pictures_cancel();
        });
        app_startup_shutdown(APP_STOP);
        pictures_set_pass_hook(nullptr);
        EXPECT_FALSE(end_pictures_started) << "a playback ends without the end pictures";
        show_end_pictures = true;
    }
};

struct ReplayRefused : replay_game_base {};

// The number after `word` in the playback's summary line, or -1.
long long summary_value(const std::string& err, const std::string& word)
{
    const size_t line = err.find("played back:");
    if (line == std::string::npos)
        return -1;
    const size_t at = err.find(" " + word + " ", line);
    if (at == std::string::npos)
        return -1;
    return std::stoll(err.substr(at + word.size() + 2));
}

TEST_P(ReplayGame, AMissionRecordedAsPlayedPlaysBackTheSameOnTheOtherRenderer)
{
    const side_case side = GetParam();
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    if (side.from_start) {
        app_replay_set(replay_mode::record, file());
        app_replay_begin();
    }
    passes(40);
    ASSERT_TRUE(menu_visible);
    key(SDL_SCANCODE_RETURN); // "single-player"
    key(SDL_SCANCODE_RETURN); // "new-game"
    for (int i = 0; i < side.item; ++i)
        key(SDL_SCANCODE_DOWN);
    key(SDL_SCANCODE_RETURN); // the side
    passes(100);
    campaign_screens_to_the_mission();
    ASSERT_EQ(screen_mode, 1) << "the mission runs";
    ASSERT_EQ(current_mission, side.mission);
    if (!side.from_start) {
        // The watch below starts in the cockpit, where the camera keys act.
        app_replay_set(replay_mode::record, file());
        app_replay_begin();
        passes(10);
    }
    EXPECT_TRUE(replay_recording());

    // A short flight: forward, a turn, the primary weapon, a climb, another camera and back (the
    // camera keys held long enough for a tick to see them).
    hold(SDL_SCANCODE_A, 100);
    hold(SDL_SCANCODE_LEFT, 25);
    key_event(SDL_SCANCODE_LCTRL, true);
    hold(SDL_SCANCODE_A, 30);
    key_event(SDL_SCANCODE_LCTRL, false);
    hold(SDL_SCANCODE_UP, 15);
    hold(SDL_SCANCODE_A, 400);
    key_event(SDL_SCANCODE_LSHIFT, true);
    key(SDL_SCANCODE_F2, 10);
    key_event(SDL_SCANCODE_LSHIFT, false);
    hold(SDL_SCANCODE_Z, 40);
    key_event(SDL_SCANCODE_LSHIFT, true);
    key(SDL_SCANCODE_F1, 10);
    key_event(SDL_SCANCODE_LSHIFT, false);
    hold(SDL_SCANCODE_A, 50);

    mission_end_key_on = true;
    key(SDL_SCANCODE_KP_MULTIPLY); // mission completed
    mission_end_key_on = false;
    passes(60);
    ASSERT_EQ(screen_mode, 4) << "the debriefing";
    const int32_t score = mission_score, time = mission_time;
    EXPECT_FALSE(replay_recording()) << "the mission's end ends the recording";
    app_replay_end();
    app_replay_set(replay_mode::none, "");
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);

    replay_file r;
    std::string why;
    ASSERT_TRUE(replay_load(file().c_str(), r, &why)) << why;
    EXPECT_EQ(r.start.mission, side.mission);
    EXPECT_EQ(r.end.outcome, 2) << "completed";
    EXPECT_EQ(r.end.score, score) << "the debriefing's score";
    EXPECT_EQ(r.end.time, time) << "the debriefing's time";
    EXPECT_GT(r.frames.size(), 60u);
    bool undocked = false, moved = false;
    for (const replay_event& e : replay_events(r))
        undocked = undocked || e.code == 18;
    for (const replay_frame& f : r.frames)
        moved = moved || f.records[0].axis[5] != 0;
    std::set<uint8_t> cameras;
    for (const replay_frame& f : r.frames)
        cameras.insert(f.camera_mode);
    EXPECT_GE(cameras.size(), 2u) << "Shift+F2 and Shift+F1 changed the recorded camera";
    EXPECT_EQ(undocked, side.from_start != 0) << "the bay's UNDOCK is in the file when the bay is";
    EXPECT_TRUE(moved) << "the held keys are in the frames";

    for (bool software : {false, true}) {
        if (software && !side.both_renderers)
            continue;
        const played_back p = play(file(), software);
        EXPECT_EQ(p.code, 0) << (software ? "software: " : "board: ") << p.err;
        EXPECT_EQ(summary_value(p.err, "desyncs"), 0) << p.err;
        EXPECT_EQ(summary_value(p.err, "hashes"), (long long)r.hashes.size()) << p.err;
        EXPECT_EQ(summary_value(p.err, "score"), score) << p.err;
        EXPECT_EQ(summary_value(p.err, "time"), time) << p.err;
    }

    if (side.both_renderers) {
        ASSERT_NO_FATAL_FAILURE(watch(r));
        ASSERT_NO_FATAL_FAILURE(terminated_halfway());
    }

    // One frame in the middle of the flight steered hard the other way: the playback names the
    // tick at the end of that frame (its first hash) and ends with code 3.
    size_t k = r.frames.size() / 2;
    r.frames[k].records[0].axis[0] = int8_t(r.frames[k].records[0].axis[0] > 0 ? -127 : 127);
    const std::string altered = config.path() + "/altered.mdr";
    ASSERT_TRUE(replay_save(altered.c_str(), r, &why)) << why;
    const played_back p = play(altered, false);
    EXPECT_EQ(p.code, APP_EXIT_REPLAY_DESYNC) << p.err;
    EXPECT_NE(p.err.find("desync at tick " + std::to_string((k + 1) * 4) + ":"), std::string::npos) << p.err;
    EXPECT_EQ(summary_value(p.err, "first_desync"), (long long)((k + 1) * 4)) << p.err;
}

INSTANTIATE_TEST_SUITE_P(, ReplayGame,
                         ::testing::Values(side_case{0, 1, 1, 0}, side_case{1, 2, 0, 1}),
                         [](const ::testing::TestParamInfo<side_case>& i) {
                             return i.param.item == 0 ? std::string("EcoSide") : std::string("OtherSide");
                         });

// "record FILE" and "play FILE" leave the command line (the file's name is no switch), the words
// in any letter case, the file's name as given.
TEST(ReplayArguments, TheWordsAndTheirFileLeaveTheCommandLine)
{
    struct row {
        std::vector<std::string> args;
        replay_mode mode;
        const char* path;
        const char* line;
    };
    const row rows[] = {
        {{"record", "/tmp/Game.mdr", "no3dfx"}, replay_mode::record, "/tmp/Game.mdr", "no3dfx"},
        {{"udp", "level", "1", "PLAY", "udp-no3dfx.mdr"}, replay_mode::play, "udp-no3dfx.mdr", "udp level 1"},
        {{"fps", "record"}, replay_mode::none, "", "fps record"},
        {{"recorded", "x"}, replay_mode::none, "", "recorded x"},
    };
    for (const row& r : rows) {
        std::vector<std::string> copies{"murkdepth"};
        copies.insert(copies.end(), r.args.begin(), r.args.end());
        std::vector<char*> argv;
        for (std::string& a : copies)
            argv.push_back(a.data());
        replay_mode mode = replay_mode::none;
        std::string path;
        const std::string line = app_replay_arguments(int(argv.size()), argv.data(), &mode, &path);
        EXPECT_EQ(mode, r.mode) << r.line;
        EXPECT_EQ(path, r.path) << r.line;
        EXPECT_EQ(line, r.line);
    }
}

// A damaged, cut short or foreign file is refused by name, in a box too, with exit code 2, the game
// unstarted.
TEST_F(ReplayRefused, ADamagedFileIsRefusedByName)
{
    const std::string bad = config.path() + "/bad.mdr";
    for (const std::string& bytes : {std::string("not a recording"), std::string("MDEPTHRG\x01\x00", 10)}) {
        std::ofstream(bad, std::ios::binary) << bytes;
        const played_back p = play(bad, true);
        EXPECT_EQ(p.code, APP_EXIT_REPLAY_REFUSED) << p.err;
        EXPECT_NE(p.err.find("\"" + bad + "\" cannot be played"), std::string::npos) << p.err;
        // Also in a box (headless: its line on stderr), for a player started from a desktop's menu.
        EXPECT_NE(p.err.find("[Murk Depth] The recorded game \"" + bad + "\" cannot be played: "), std::string::npos)
            << p.err;
    }
}

// A terminate signal while the refusal box waits ends the program with 128 + the signal, not
// with the refusal's 2 nor 0.
TEST_F(ReplayRefused, ATerminateOnTheRefusalBoxIsNoSuccess)
{
    const std::string bad = config.path() + "/bad.mdr";
    std::ofstream(bad, std::ios::binary) << "not a recording";
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    struct sigaction now{};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
    ASSERT_NE(now.sa_handler, SIG_DFL) << "the program catches the end signals";
    // The box as a desktop shows it: the signal arrives while it waits, and no button is taken.
    plat_dialog_set_shower([](const plat_box_record&) {
        raise(SIGTERM);
        return -1;
    });
    app_replay_set(replay_mode::play, bad);
    app_replay_begin();
    plat_dialog_set_shower(nullptr);
    passes(500);
    EXPECT_TRUE(quit) << "the program ends";
    app_replay_end();
    EXPECT_EQ(app_exit_code(), APP_EXIT_SIGNAL_BASE + SIGTERM);
    app_replay_set(replay_mode::none, "");
    app_startup_shutdown(APP_STOP);
    show_end_pictures = true;
    plat_end_request_clear();
}

} // namespace
