// A join from the menus (direct UDP) to a host that places the player and then says nothing: the
// game keeps showing its picture while it waits, comes back to the menus with the reason once the
// server has been silent for the bound, and Esc ends the wait at once.
#include "frontend/menu.h"
#include "net/transport/session.h"
#include "platform/clock.h"
#include "platform/video.h"
#include "app/app.h"
#include "app/mainloop.h"
#include "tests/shell/game_driver.h"
#include "tests/support/quiet_kit_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct JoinWaitTest : game_driver {
    std::unique_ptr<quiet_kit_host> host;

    // The game on the direct-UDP route to the quiet host, its lobby page up.
    void start_game()
    {
        host = std::make_unique<quiet_kit_host>(quiet_kit_host::WELCOME);
        ASSERT_FALSE(host->address.empty());
        setenv("MURK_UDP_SERVER", host->address.c_str(), 1);
        app_command_line_set("udp no3dfx");
        ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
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
    // True when a label of the shown page begins with `text` (the start's reason is shown as
    // items, word-wrapped).
    static bool page_shows(const char* text)
    {
        const menu_page& pg = menu_sets[menu_set][menu_page_shown];
        for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
            if (std::strncmp(pg.items[i].label, text, std::strlen(text)) == 0)
                return true;
        return false;
    }

    // The host places the player and goes silent. Time passes (the fake clock, 20 ms every 2 ms):
    // the join gives up once the server was silent for `bound_ms`, and meanwhile the picture is
    // presented again and again.
    void expect_back_in_the_menus_after(uint32_t bound_ms)
    {
        ASSERT_NO_FATAL_FAILURE(start_game());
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
        passes(30);
        EXPECT_TRUE(menu_visible);
        EXPECT_EQ(menu_page_shown, 18);
        EXPECT_TRUE(page_shows("player not")) << "the reason is not on the page";
    }
};

TEST_F(JoinWaitTest, QuietHostReturnsToTheMenusWithTheReasonWithinTheBound)
{
    expect_back_in_the_menus_after(10000);
}

// The bound comes from the settings file when it names one.
TEST_F(JoinWaitTest, SettingsFileShortensTheBound)
{
    config.write("settings.ini", "NetJoinSilenceMs=dword:3000\n");
    expect_back_in_the_menus_after(3000);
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

} // namespace
