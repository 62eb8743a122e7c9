#include "app/app.h"
#include "app/mainloop.h"
#include "app/spine.h"
#include "engine/soft/soft.h"
#include "frontend/bay.h"
#include "frontend/briefing.h"
#include "frontend/campaign.h"
#include "frontend/menu.h"
#include "pack/pack.h"
#include "platform/timer.h"
#include "platform/video.h"
#include "shell/video.h"
#include "sim/sim_step.h"
#include "tests/support/fake_cd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/input_ring_fresh.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A window and video output as the start makes them; passes are run by hand on the fake clock.
struct MainLoopTest : ::testing::Test {
    temp_dir config;

    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        plat_clock_use_fake(true);
        plat_clock_set(100000);
        // A fresh run: the menus' world, no screen yet, nothing pending or suspended.
        game_flags = GAME_FLAG_FRONT_END;
        screen_mode = 0;
        briefing_state = 0;
        story_state = 0;
        ship_select_pending = false;
        frontend_reset();
        view_object_docking = 0;
        sim_suspend = 0;
        input_hold = false;
        input_ring_fresh();
        ASSERT_EQ(pack_open_close(1), 1) << "the demo pack of this build";
        ASSERT_EQ(world_start(nullptr), 1);
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        // The input timer runs without its thread: each pass writes the frames that are due.
        plat_timer_set_manual(true);
        ASSERT_EQ(input_timer(1), 1);
    }
    void TearDown() override
    {
        // The campaign screens give back what they loaded.
        dock_screen(2);
        ship_select_screen(2);
        briefing_screen(2);
        input_timer(2);
        plat_timer_set_manual(false);
        video_startup_shutdown(2);
        game_window(2);
        pack_open_close(2);
    }

    void pass_at(uint32_t ms)
    {
        plat_clock_set(ms);
        main_loop_pass();
    }
};

TEST_F(MainLoopTest, ScreenChangeFadesFor500msWhileTheWorldRuns)
{
    game_flags = 0;  // a game, not the menus' background world
    menu_visible = false;  // with the menu closed (an open menu asks for a redraw every frame)
    pass_at(100000);
    EXPECT_EQ(screen_mode, 1);
    EXPECT_FALSE(fade_done);
    int32_t tick_at_change = sim_tick;
    struct { uint32_t at; int level; } steps[] = {{100100, 51}, {100250, 128}, {100499, 255}};
    for (auto& s : steps) {
        pass_at(s.at);
        EXPECT_EQ(fade_level, s.level) << s.at;
        EXPECT_FALSE(fade_done);
    }
    EXPECT_GT(sim_tick, tick_at_change) << "the world keeps running during the fade";
    pass_at(100500);
    EXPECT_TRUE(fade_done);
    EXPECT_TRUE(redraw_next);
    pass_at(100510);
    EXPECT_FALSE(redraw_next);
}

TEST_F(MainLoopTest, LeavingTheDockingBayTellsItToLeave)
{
    input_timer(2);  // no frames, no ticks: the view object's docking state stays as set here
    game_flags = 0;
    view_object_docking = 1;
    pass_at(100000);
    EXPECT_EQ(screen_mode, 2);
    // As after the bay screen's first frame (this world docks no vehicle for it to show).
    dock.loaded = true;
    view_object_docking = 0;
    pass_at(100600);
    EXPECT_EQ(screen_mode, 1);
    EXPECT_FALSE(dock.loaded) << "leaving the bay releases it";
    ship_select_pending = true;
    view_object_docking = 1;
    pass_at(101200);
    EXPECT_EQ(screen_mode, 3);
}

TEST_F(MainLoopTest, MissionEndGoesToTheDebriefingOnlyInAGame)
{
    game_flags = 0x10;
    mission_end_request = 2;
    pass_at(100000);
    EXPECT_EQ(mission_end_request, 0) << "dropped behind the menus";
    EXPECT_EQ(briefing_state, 0);
    EXPECT_EQ(screen_mode, 1);

    game_flags = 0;
    player_score_own = 1234;
    sim_tick = 5000;
    player_join_tick_own = 1000;
    for (int request : {1, 2}) {
        briefing_state = 0;
        sim_suspend = 0;
        mission_end_request = request;
        pass_at(101000 + 1000 * uint32_t(request));
        EXPECT_EQ(briefing_state, request == 1 ? 2 : 3);
        EXPECT_EQ(screen_mode, 4);
        EXPECT_EQ(sim_suspend, 0x10000u);
        EXPECT_TRUE(input_hold);
        EXPECT_EQ(mission_end_score, 1234);
        EXPECT_EQ(mission_end_ticks, 4000);
        // The screen runs (nothing clicks it away) and, entered from mode 0, nothing left it.
        EXPECT_NE(briefing_loaded_kind, 0);
    }
}

TEST_F(MainLoopTest, RestartsATimerWhoseAverageLeaves80To150ms)
{
    input_timer(2);  // the counts below are set by hand; a restart starts the timer again
    struct { uint32_t calls; bool restart; } cases[] = {{11, true}, {22, false}, {27, true}, {15, false}};
    for (auto& c : cases) {
        uint32_t started = plat_ticks_ms();
        timer_start_tick = started;
        timer_call_count = c.calls;
        pass_at(started + 2001);
        // A restart begins a new measuring period at the time of the pass.
        EXPECT_EQ(uint32_t(timer_start_tick), c.restart ? started + 2001 : started) << c.calls;
    }
    uint32_t started = plat_ticks_ms();
    timer_start_tick = started;
    timer_call_count = 1;
    pass_at(started + 2000);
    EXPECT_EQ(uint32_t(timer_start_tick), started) << "not before 2 s";
}

TEST_F(MainLoopTest, PollsTheCdOnlyWhenCdMusicIsOn)
{
    plat_cd_use_fake(true);
    plat_cd_fake_insert("1", std::vector<bool>(10, true));
    game_flags = 0;
    pass_at(100000);  // the game view turns CD music on and opens the drive
    ASSERT_NE(cd_device, 0);
    plat_cd_fake_end_track();
    size_t plays = plat_cd_fake_plays().size();
    EnableCDMusic = false;
    pass_at(101000);
    EXPECT_EQ(plat_cd_fake_plays().size(), plays) << "not polled with CD music off";
    EnableCDMusic = true;
    pass_at(102000);
    EXPECT_EQ(plat_cd_fake_plays().size(), plays + 1) << "the stopped track is followed by the next";
    cd_startup_shutdown(2);
    plat_cd_use_fake(false);
}

TEST_F(MainLoopTest, InactiveFullScreenKeepsTheWorldRunningButDrawsNothing)
{
    game_flags = 0;
    pass_at(100000);
    pass_at(100600);
    static int world_frames;
    world_frames = 0;
    sw_hooks.lock = [] {
        ++world_frames;
        return static_cast<void*>(nullptr);
    };
    full_screen = true;
    app_active = false;
    int32_t tick = sim_tick;
    pass_at(101200);
    EXPECT_GT(sim_tick, tick) << "the world runs while inactive";
    EXPECT_EQ(world_frames, 0);
    app_active = true;
    pass_at(101300);
    EXPECT_EQ(world_frames, 1);
    sw_hooks.lock = nullptr;
    full_screen = false;
}

int64_t idle_now_ns;
std::vector<int64_t> idle_sleeps;

// Passes while inactive show nothing but still wait a refresh each (with the wait on).
TEST_F(MainLoopTest, InactivePassesWaitARefreshEach)
{
    game_flags = 0;
    pass_at(100000);
    full_screen = true;
    app_active = false;
    plat_video_set_pacing(true);
    idle_now_ns = 0;
    idle_sleeps.clear();
    plat_video_set_pace_clock([] { return idle_now_ns += 1'000'000; },
                              [](int64_t until) {
                                  idle_sleeps.push_back(until);
                                  idle_now_ns = until;
                              });
    const int presents = plat_video_present_count();
    for (int i = 0; i < 5; ++i)
        pass_at(100100 + 100 * uint32_t(i));
    plat_video_set_pace_clock(nullptr, nullptr);
    plat_video_set_pacing(false);
    app_active = true;
    full_screen = false;
    EXPECT_EQ(plat_video_present_count(), presents) << "nothing shown";
    ASSERT_EQ(idle_sleeps.size(), 4u) << "every pass after the first waits";
    for (size_t i = 1; i < idle_sleeps.size(); ++i)
        EXPECT_EQ(idle_sleeps[i] - idle_sleeps[i - 1], plat_video_refresh_ns());
}

TEST_F(MainLoopTest, TheMenusWorldIsDrawnBehindThem)
{
    game_flags = GAME_FLAG_FRONT_END;
    for (uint32_t t = 100000; t <= 101200; t += 100)
        pass_at(t);
    std::vector<uint16_t> picture(SCREEN_COPY_BYTES / 2);
    screen_copy(picture.data(), 1);
    std::sort(picture.begin(), picture.end());
    const size_t colours = size_t(std::unique(picture.begin(), picture.end()) - picture.begin());
    EXPECT_GT(colours, 50u) << "terrain and models, not a flat fill";
}

} // namespace
