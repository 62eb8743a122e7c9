// A join from the menus (direct UDP) to a host that places the player and then says nothing: the
// game keeps showing its picture while it waits, comes back to the menus with the reason once the
// server has been silent for the bound, and Esc ends the wait at once.
#include "app/app.h"
#include "app/mainloop.h"
#include "frontend/menu.h"
#include "frontend/multiplayer.h"
#include "net/transport/dplay_game.h"
#include "net/transport/services.h"
#include "net/transport/session.h"
#include "platform/dplay/dplay.h"
#include "platform/video.h"
#include "shell/video.h"
#include "system/cmdline.h"
#include "tests/shell/game_driver.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hostile_kit_host.h"
#include "tests/support/quiet_kit_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The rows of the shown picture where a wait's second line ("N s  esc: cancel") goes, sampled on
// the main thread after each of the game's wait steps, with the fake clock's time.
struct shown_rows {
    uint32_t at;
    uint64_t hash;
};
std::vector<shown_rows> shown;
bool (*game_wait_step)() = nullptr;

uint64_t wait_line_hash()
{
    uint64_t h = 1469598103934665603ull;
    // On the board the shown picture is the front buffer (bit 31; software ignores it).
    auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW | SURFACE_FRONT_BIT));
    if (!p)
        return 0;
    for (int y = 395; y < 445; ++y)
        for (int x = 180; x < 640; ++x) {
            uint16_t v;
            std::memcpy(&v, p + size_t(y) * screen_pitch + size_t(x) * 2, 2);
            h = (h ^ v) * 1099511628211ull;
        }
    screen_unlock(SURFACE_DRAW | SURFACE_FRONT_BIT);
    return h;
}

bool sampling_wait_step()
{
    const bool r = game_wait_step();
    shown.push_back({plat_ticks_ms(), wait_line_hash()});
    return r;
}

// True when a label of the shown page begins with `text` (the start's reason is shown as items,
// word-wrapped).
bool page_shows(const char* text)
{
    const menu_page& pg = menu_sets[menu_set][menu_page_shown];
    for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
        if (std::strncmp(pg.items[i].label, text, std::strlen(text)) == 0)
            return true;
    // A reason too long for the page's free rows is drawn in half-size lines instead.
    failure_row rows[FAILURE_ROWS_MAX];
    const int n = failure_lines_small(rows, FAILURE_ROWS_MAX);
    for (int i = 0; i < n; ++i)
        if (std::strncmp(rows[i].text, text, std::strlen(text)) == 0)
            return true;
    return false;
}

struct JoinWaitTest : game_driver {
    std::unique_ptr<quiet_kit_host> host;

    // The game on the direct-UDP route to the quiet host, its lobby page up; on the board unless
    // `software`.
    void start_game(bool software = true)
    {
        host = std::make_unique<quiet_kit_host>(quiet_kit_host::WELCOME);
        ASSERT_FALSE(host->address.empty());
        setenv("MURK_UDP_SERVER", host->address.c_str(), 1);
        app_command_line_set(software ? "udp no3dfx" : "udp");
        ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
        // The game's wait step, sampled.
        shown.clear();
        game_wait_step = net_services.session.wait_step;
        ASSERT_NE(game_wait_step, nullptr);
        net_services.session.wait_step = sampling_wait_step;
        passes(40);
        ASSERT_TRUE(menu_visible);
        ASSERT_EQ(menu_set, 1);
        ASSERT_EQ(menu_page_shown, 18);
    }
    void TearDown() override
    {
        app_startup_shutdown(APP_STOP);
        host.reset();
        unsetenv("MURK_UDP_SERVER");
        game_driver::TearDown();
    }

    // The host places the player and goes silent. Time passes (the fake clock, 20 ms every 2 ms):
    // the join gives up once the server was silent for `bound_ms`, and meanwhile the picture is
    // presented again and again, its wait line changing as the seconds go (on either renderer).
    void expect_back_in_the_menus_after(bool software, uint32_t bound_ms)
    {
        ASSERT_NO_FATAL_FAILURE(start_game(software));
        std::atomic<bool> run{true};
        std::atomic<uint32_t> placed_at{0}, presents_while_placed{0};
        std::thread clock([&] {
            while (run.load()) {
                if (host->placed.load() && placed_at.load() == 0)
                    placed_at.store(plat_ticks_ms());
                const int before = plat_video_present_count();
                plat_clock_advance(20);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (host->placed.load() && plat_video_present_count() > before)
                    presents_while_placed.fetch_add(1);
            }
        });
        // The moment the start gives up (the session's flags go first in its stop), on the fake clock.
        std::atomic<uint32_t> back_at{0};
        std::thread watch([&] {
            while (run.load() && !(host->placed.load() && !(game_flags & GAME_FLAG_SESSION)))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (run.load())
                back_at.store(plat_ticks_ms());
        });
        choose("accept", 1, 0);  // the join (it runs in one of the passes of the choice)
        for (int i = 0; i < 200 && back_at.load() == 0; ++i)
            passes(1);
        run.store(false);
        clock.join();
        watch.join();
        ASSERT_TRUE(host->placed.load()) << "the host never placed the player: " << net_session_status() << " joined " << host->joined.load() << " sent " << host->next.load() << " page " << int(menu_page_shown) << " set " << int(menu_set);
        ASSERT_NE(back_at.load(), 0u) << "the join did not end";
        // The bound runs from the placement (the last message); a few passes' time on top.
        EXPECT_GE(back_at.load() - placed_at.load(), bound_ms - 100);
        EXPECT_LT(back_at.load() - placed_at.load(), bound_ms + 1000);
        EXPECT_GT(presents_while_placed.load(), 20u) << "the window was not presented while the join waited";
        // A person sees the wait go on: the line the wait shows differs from one second to the next.
        std::vector<uint64_t> seconds;  // the line shown at each whole second of the wait
        uint32_t next = placed_at.load();
        for (const shown_rows& r : shown)
            if (r.at >= next && r.at < back_at.load()) {
                seconds.push_back(r.hash);
                next = r.at + 1000;
            }
        // A sample a second: at least five of a 10 s wait, two of a short one.
        ASSERT_GE(seconds.size(), std::max<size_t>(2, std::min<size_t>(5, bound_ms / 1000 - 1)))
            << "too few samples of the shown picture while the join waited";
        for (size_t i = 1; i < seconds.size(); ++i)
            EXPECT_NE(seconds[i], seconds[i - 1]) << "the picture shown " << i << " s into the wait did not change";
        passes(30);
        EXPECT_TRUE(menu_visible);
        EXPECT_EQ(menu_page_shown, 18);
        EXPECT_TRUE(page_shows("the host did not")) << "the reason is not on the page";
    }
};

struct JoinWaitRenderers : JoinWaitTest, ::testing::WithParamInterface<bool> {};

TEST_P(JoinWaitRenderers, QuietHostReturnsToTheMenusWithTheReasonWithinTheBound)
{
    expect_back_in_the_menus_after(GetParam(), 10000);
}

INSTANTIATE_TEST_SUITE_P(Renderers, JoinWaitRenderers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Software" : "Board"; });

// The bound comes from the settings file when it names one.
TEST_F(JoinWaitTest, SettingsFileShortensTheBound)
{
    config.write("settings.ini", "NetJoinSilenceMs=dword:3000\n");
    expect_back_in_the_menus_after(true, 3000);
}

// Esc while the join waits for the silent host ends the wait within a second.
TEST_F(JoinWaitTest, EscCancelsTheJoinWithinASecond)
{
    ASSERT_NO_FATAL_FAILURE(start_game());
    std::atomic<bool> run{true};
    std::chrono::steady_clock::time_point pressed{};
    std::thread esc([&] {
        while (run.load() && !host->placed.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pressed = std::chrono::steady_clock::now();
        key_event(SDL_SCANCODE_ESCAPE, true);
    });
    // The pass in which the join returns is timed.
    std::atomic<bool> back{false};
    std::chrono::steady_clock::time_point back_at{};
    std::thread watch([&] {
        while (run.load() && !(host->placed.load() && !(game_flags & GAME_FLAG_SESSION)))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (run.load()) {
            back_at = std::chrono::steady_clock::now();
            back.store(true);
        }
    });
    choose("accept", 1, 0);  // the join
    for (int i = 0; i < 200 && !back.load(); ++i)
        passes(1);
    run.store(false);
    esc.join();
    watch.join();
    key_event(SDL_SCANCODE_ESCAPE, false);
    ASSERT_TRUE(host->placed.load()) << "the host never placed the player: " << net_session_status() << " joined " << host->joined.load() << " sent " << host->next.load() << " page " << int(menu_page_shown) << " set " << int(menu_set);
    ASSERT_TRUE(back) << "the join did not end";
    EXPECT_LT(back_at - pressed, std::chrono::seconds(1));
    EXPECT_STREQ(net_session_status(), "cancelled");
    passes(30);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_set, 1);
    EXPECT_EQ(menu_page_shown, 18) << "the Esc that cancelled did not also leave the page";
}


// A host that places the player and sends a world that is garbage: the join fails saying so, and
// the menus' world, made before the join loaded the level's assets again, is drawn on (the
// sanitizer stops a frame that draws a model of the released assets).
struct HostileJoinTest : game_driver {
    void TearDown() override
    {
        app_startup_shutdown(APP_STOP);
        unsetenv("MURK_UDP_SERVER");
        game_driver::TearDown();
    }
};

TEST_F(HostileJoinTest, GarbageWorldBringsTheMenusBackSayingSoAndTheirWorldGoesOn)
{
    hostile::hostile_host host{hostile::world_kind::garbage};
    ASSERT_TRUE(host.start());
    setenv("MURK_UDP_SERVER", ("udp/127.0.0.1/" + std::to_string(host.port)).c_str(), 1);
    app_command_line_set("udp no3dfx");
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    ASSERT_EQ(menu_page_shown, 18);
    choose("accept", 1, 0);  // the join runs in one of the passes
    for (int i = 0; i < 200 && !page_shows("bad world from"); ++i)
        passes(1);
    EXPECT_TRUE(page_shows("bad world from")) << net_session_status();
    passes(60);
    EXPECT_FALSE(quit);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_page_shown, 18);
}

// The join list's search for games on the LAN (2 s while nobody answers): Esc ends it within a
// second, and the list page it opens stays up with what was found.
struct SearchWaitTest : game_driver {
    void TearDown() override
    {
        app_startup_shutdown(APP_STOP);
        unsetenv("MURK_DP_PORTS");
        game_driver::TearDown();
    }
};

TEST_F(SearchWaitTest, EscEndsTheSearchForGamesWithinASecond)
{
    // A port range of this test's own, where no game answers.
    const int lo = 30000 + int(getpid() % 500) * 16;
    setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
    // The LAN and the main menus, as a fresh process has them (an earlier case's "udp" start set
    // the mode and left the menus on their in-game set).
    network_mode = 0;
    frontend_reset();
    app_command_line_set("no3dfx");
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    ASSERT_NE(dplay_client, nullptr);
    choose("multiplayer");
    ASSERT_EQ(menu_page_shown, 2);

    // Esc 300 ms after the search's first probes went out.
    const uint64_t sent_before = dplay_client->stats().datagrams_out;
    std::atomic<bool> run{true}, pressed{false};
    std::chrono::steady_clock::time_point pressed_at{};
    std::thread esc([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (run.load() && dplay_client->stats().datagrams_out == sent_before &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!run.load() || dplay_client->stats().datagrams_out == sent_before)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pressed_at = std::chrono::steady_clock::now();
        pressed.store(true);
        key_event(SDL_SCANCODE_ESCAPE, true);
    });
    // "join-game" is the page's first item; the search runs in the pass that takes the Enter.
    const menu_page& pg = menu_sets[menu_set][menu_page_shown];
    ASSERT_STREQ(pg.items[0].label, "join-game");
    for (int i = 0; i < 20 && !pg.items[0].selected; ++i)
        key(SDL_SCANCODE_UP);
    key_event(SDL_SCANCODE_RETURN, true);
    std::chrono::steady_clock::time_point search_end{};
    for (int i = 0; i < 200 && !(pressed.load() && search_end > pressed_at); ++i) {
        passes(1);
        search_end = std::chrono::steady_clock::now();
        if (i == 0)
            key_event(SDL_SCANCODE_RETURN, false);
        if (!pressed.load() && menu_page_shown == 8 && i > 100)
            break;  // the search ended before the Esc came
    }
    run.store(false);
    esc.join();
    ASSERT_TRUE(pressed.load()) << "the search sent no probes";
    ASSERT_GT(search_end, pressed_at) << "the search ended before the Esc";
    EXPECT_LT(search_end - pressed_at, std::chrono::seconds(1)) << "the search went on after Esc";
    key_event(SDL_SCANCODE_ESCAPE, false);
    passes(30);
    EXPECT_TRUE(menu_visible);
    EXPECT_EQ(menu_page_shown, 8) << "the Esc that ended the search did not also leave the list";
    EXPECT_STREQ(menu_sets[menu_set][8].items[0].label, "no servers found.");
}

} // namespace
