/*
 * Runs the whole game in-process through app_main and checks what it leaves behind: the recorded
 * list of start and stop steps, the captured dialog boxes and a few globals. The fixture points
 * the game at temporary folders and clears the shared state, and a case that needs a complete
 * start then calls make_pack. run_game sends the closing event from a second thread while the game
 * holds the test's thread. Afterwards steps_run and box_texts copy the records into vectors, which
 * are compared with the expected lists below.
 */
#include "platform/dialog.h"
#include "platform/window.h"
#include "app/app.h"
#include "app/mainloop.h"
#include "app/spine.h"
#include "shell/errors.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each entry is a step's name, a colon and a number; a step that both starts and stops shows 1
// here and 2 in the stop lists. The lists are compared whole, so a step added, dropped or moved in
// the game must be changed here too.
const std::vector<std::string> START_STEPS = {
    "pack_open_close:1",  "parse_command_line:0",     "bind_outside_dlls:0",      "detect_3dfx_boards:0",
    "game_window:1",      "video_startup_shutdown:1", "glide_open_close:1",       "sound_startup_shutdown:1",
    "movie_startup_shutdown:1", "input_startup_shutdown:1", "world_start:0",      "input_timer:1",
    "dplay_startup_shutdown:1", "cockpit:1",          "cd_startup_shutdown:1",
};

// The stop order is split in two because "end_pictures:0" falls between the halves after a normal
// run, but is absent when the start failed.
const std::vector<std::string> STOP_HEAD = {
    "stream_sound_play:-1", "menu_frame:2", "cd_startup_shutdown:2", "dock_screen:2",
    "cockpit:2",            "net_session:2", "dplay_startup_shutdown:2",
};

const std::vector<std::string> STOP_TAIL = {
    "glide_open_close:2",       "video_startup_shutdown:2", "input_timer:2",
    "render_assets_load:2",     "input_startup_shutdown:2", "movie_startup_shutdown:2",
    "sound_startup_shutdown:2", "pack_open_close:2",        "window_hide:0",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> steps_run()
{
    std::vector<std::string> s;
    for (int i = 0; i < app_step_count(); ++i)
        s.push_back(app_step_at(i));
    return s;
}

// Joins caption and text with "|", so one string comparison covers both; INIT_BOX and QUIT_BOX use
// the same form.
std::vector<std::string> box_texts()
{
    std::vector<std::string> t;
    for (const auto& b : plat_dialog_captured())
        t.push_back(b.caption + "|" + b.text);
    return t;
}

// Only the beginning of the box: the cases append the reason for the failed start. QUIT_BOX is a
// complete text.
const std::string INIT_BOX = "UNRECOVERABLE ERROR|There is an unrecoverable error during initialization.\n";
const std::string QUIT_BOX =
    "UNRECOVERABLE ERROR|There is an unrecoverable error during quitting.\nRecommended to restart Windows.";

struct AppTest : ::testing::Test {
    temp_dir data, config;

    void SetUp() override
    {
        // The last argument 1 overwrites, so the pack folder that make_pack set in an earlier case
        // does not carry over.
        setenv("MURKDEPTH_DATA", data.path().c_str(), 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);
        plat_dialog_clear();
        // Each case runs the game as a fresh process would: not shut down, no pass run, no
        // messages, failures or error codes left by the case before.
        shutdown_done = false;
        plat_queue_clear();
        main_loop_passes = 0;
        app_step_fail(nullptr);
        error_codes_clear();
    }

    // The demo pack of this build: the world, the sounds and the pictures the start needs.
    void make_pack() { setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1); }

    // Runs the game; after `passes` passes of the main loop, pushes the SDL event.
    int run_game(uint32_t passes, SDL_Event event)
    {
        // Shared by both threads, hence atomic. The lambda holds it, passes and event by
        // reference, which is sound because the thread is joined before run_game returns.
        std::atomic<bool> done{false};
        std::thread injector([&] {
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Ends on whichever comes first: the game returned, enough passes were made, or 20
            // seconds went by. After the timeout the event is still pushed, so a slow game is
            // asked to close.
            while (!done && main_loop_passes.load() < passes && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!done)
                SDL_PushEvent(&event);
        });
        int r = app_main("");
        // Must come before the join: if the game ends early, the injector would otherwise wait out
        // its 20 seconds for passes that no longer come.
        done = true;
        injector.join();
        return r;
    }
};

// The modifier travels in the event itself, since pushing an event does not change SDL's own
// keyboard state.
SDL_Event alt_f4()
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.scancode = SDL_SCANCODE_F4;
    e.key.keysym.sym = SDLK_F4;
    e.key.keysym.mod = KMOD_LALT;
    return e;
}

TEST_F(AppTest, RunsFramesAndQuitsOnAltF4WithEveryStepInOrder)
{
    make_pack();
    EXPECT_EQ(run_game(10, alt_f4()), 0);
    EXPECT_EQ(quit_exit_code(), 0);
    // Also shows that the event was not sent by the timeout, which would leave fewer than 10
    // passes.
    EXPECT_GE(main_loop_passes.load(), 10u);
    EXPECT_EQ(steps_run(), concat({START_STEPS, STOP_HEAD, {"end_pictures:0"}, STOP_TAIL,
                                   {"game_window:2", "free_outside_dlls:0"}}));
    EXPECT_TRUE(box_texts().empty());
    EXPECT_TRUE(shutdown_done);
    EXPECT_FALSE(input_hold);
    EXPECT_STREQ(app_start_failure(), "");
}

TEST_F(AppTest, ClosingTheWindowShutsDownOnce)
{
    make_pack();
    SDL_Event close{};
    close.type = SDL_QUIT;
    EXPECT_EQ(run_game(5, close), 0);
    auto s = steps_run();
    EXPECT_EQ(std::count(s.begin(), s.end(), "pack_open_close:2"), 1);
    EXPECT_EQ(std::count(s.begin(), s.end(), "game_window:2"), 1);
    // The game has already stopped, so this second stop reports success and records no step; s was
    // taken before it.
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
    EXPECT_EQ(app_step_count(), int(s.size())) << "a later stop does nothing";
}

// Without make_pack the data folder is empty. app_main still returns 0, so the failure shows only
// in the box and in app_start_failure.
TEST_F(AppTest, MissingPackStopsBeforeTheWindow)
{
    EXPECT_EQ(app_main(""), 0);
    auto s = steps_run();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.front(), "pack_open_close:1");
    EXPECT_EQ(std::count(s.begin(), s.end(), "game_window:1"), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), "end_pictures:0"), 0);
    // The box names the missing file and the folders it was looked for in, in their order.
    const std::vector<std::string> boxes = box_texts();
    ASSERT_EQ(boxes.size(), 1u);
    const std::string searched = "the data pack GAMEDATA/PACK0.DAT is in none of the data folders searched: " +
                                 data.path() + ", " + config.path() + "/murkdepth, ";
    // rfind with position 0 matches only at the very beginning, making this a prefix test; the
    // rest of the text depends on the machine.
    EXPECT_EQ(boxes[0].rfind(INIT_BOX + "The game cannot start: " + searched, 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find(", the working folder /"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("(give one with --data DIR or MURKDEPTH_DATA"), std::string::npos) << boxes[0];
    EXPECT_TRUE(input_hold == false);
    EXPECT_NE(std::string(app_start_failure()).find(searched), std::string::npos) << app_start_failure();
}

TEST_F(AppTest, FailingStartStepAfterTheWindowReportsCodesThenTheInitialisationBox)
{
    make_pack();
    error_code_add(2000);  // as a failing device step would
    app_step_fail("dplay_startup_shutdown");  // fails its start and its stop
    EXPECT_EQ(app_main(""), 0);
    auto s = steps_run();
    auto at = std::find(s.begin(), s.end(), "dplay_startup_shutdown:1");
    // Has to stop the case here, because the next check dereferences the entry after this one.
    ASSERT_NE(at, s.end());
    EXPECT_EQ(*(at + 1), "stream_sound_play:-1") << "the start ends at the failing step";
    EXPECT_EQ(std::count(s.begin(), s.end(), "end_pictures:0"), 0);
    auto boxes = box_texts();
    // The failed start first runs the stop steps, where the same step fails again, so the quitting
    // box precedes the initialisation box.
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_NE(boxes[0].find("#2000 "), std::string::npos) << "the error list first";
    EXPECT_EQ(boxes[1], QUIT_BOX) << "then the failed stop step";
    EXPECT_EQ(boxes[2], INIT_BOX + "The game cannot start: the start-up step dplay_startup_shutdown failed.")
        << "then the failed start";
}

// net_session occurs only in the stop list, so the start is unaffected. The failing step is still
// recorded, which is why the list equals that of a clean run.
TEST_F(AppTest, FailingStopStepStillRunsEveryOtherStep)
{
    make_pack();
    app_step_fail("net_session");
    EXPECT_EQ(run_game(3, alt_f4()), 0);
    EXPECT_EQ(steps_run(), concat({START_STEPS, STOP_HEAD, {"end_pictures:0"}, STOP_TAIL,
                                   {"game_window:2", "free_outside_dlls:0"}}));
    EXPECT_EQ(box_texts(), std::vector<std::string>{QUIT_BOX});
}

} // namespace
