// The game driven as a player drives it, for whole-program tests: the program started on the demo
// pack with its settings in a temporary folder, main-loop passes on the fake clock, keys and clicks
// as SDL delivers them, and the way from a started campaign mission through its screens.
#pragma once
#include "frontend/menu.h"
#include "tests/support/fake_clock.h"
#include "platform/timer.h"
#include "platform/window.h"
#include "app/app.h"
#include "app/mainloop.h"
#include "app/spine.h"
#include "app/view_reuse.h"
#include "sim/sim_step.h"
#include "tests/support/temp_dir.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct game_driver : ::testing::Test {
    temp_dir config;
    bool quit = false;

    void SetUp() override
    {
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        setenv("XDG_DATA_HOME", config.path().c_str(), 1);
        plat_clock_use_fake(true);
        plat_clock_set(100000);
        // The input timer's calls are made by the main loop on the fake clock.
        plat_timer_set_manual(true);
        // Each case runs the game as a fresh process would: not shut down, no messages left.
        shutdown_done = false;
        plat_queue_clear();
        // The software renderer unless a case asks for the board (our Glide library reports one).
        app_command_line_set("no3dfx");
        // The menus' scene at every tick: on the fake clock the pictures then follow the passes
        // alone, not the machine's speed (view_reuse_test.cpp tests the budget).
        view_reuse_budget = 0;
    }
    void TearDown() override
    {
        plat_timer_set_manual(false);
        plat_clock_use_fake(false);
    }

    // Main-loop passes 20 ms apart, as the program's loop runs them.
    void passes(int n)
    {
        for (int i = 0; i < n && !quit; ++i) {
            plat_clock_advance(20);
            if (!pump_messages() || shutdown_done) {
                quit = true;
                return;
            }
            main_loop_pass();
        }
    }

    // A pixel of the picture shown last (the drawing surface keeps it).
    static uint16_t pixel_at(int x, int y)
    {
        // On the board the picture shown is the front buffer (bit 31; software ignores it).
        uint16_t v = 0;
        if (uint8_t* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW | SURFACE_FRONT_BIT))) {
            std::memcpy(&v, p + size_t(y) * screen_pitch + size_t(x) * 2, 2);
            screen_unlock(SURFACE_DRAW | SURFACE_FRONT_BIT);
        }
        return v;
    }

    static void key_event(SDL_Scancode code, bool down)
    {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = SDL_GetKeyFromScancode(code);
        SDL_PushEvent(&e);
    }

    // A key as SDL delivers it: down for `held` passes, then up, then time for the page transition.
    void key(SDL_Scancode code, int held = 1)
    {
        key_event(code, true);
        passes(held);
        key_event(code, false);
        passes(30);
    }

    // Enter on the item with this label of the shown page, moving there with the keys (each held
    // `held` passes); `settle` passes follow the Enter.
    void choose(const char* label, int held = 1, int settle = 20)
    {
        ASSERT_TRUE(menu_visible);
        ASSERT_LT(menu_page_shown, MENU_PAGES) << label;
        const menu_page& pg = menu_sets[menu_set][menu_page_shown];
        int want = -1;
        for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
            if (std::strcmp(pg.items[i].label, label) == 0)
                want = i + 1;
        ASSERT_GT(want, 0) << "no \"" << label << "\" on page " << int(menu_page_shown);
        auto selected = [&] {
            int n = 0;
            for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
                if (pg.items[i].selected)
                    n = i + 1;
            return n;
        };
        for (int guard = 0; guard < 20 && selected() != want; ++guard)
            key(selected() > want || selected() == 0 ? SDL_SCANCODE_UP : SDL_SCANCODE_DOWN, held);
        ASSERT_EQ(selected(), want) << label;
        key(SDL_SCANCODE_RETURN, held);
        passes(settle);
    }

    // The pointer moved to a 640 x 480 screen point, as SDL delivers it. `follow`: the event also
    // carries the relative motion, which the board path (and full screen) follows instead of the
    // position.
    void move_to(int x, int y, bool follow = false)
    {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x, e.motion.y = y;
        if (follow)
            e.motion.xrel = x - mouse_state.x, e.motion.yrel = y - mouse_state.y;
        SDL_PushEvent(&e);
        passes(3);
    }

    // A left click at a 640 x 480 screen point, the button held `held` passes.
    void click(int x, int y, bool follow = false, int held = 3)
    {
        move_to(x, y, follow);
        for (bool down : {true, false}) {
            SDL_Event b{};
            b.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            b.button.button = SDL_BUTTON_LEFT;
            b.button.state = down ? SDL_PRESSED : SDL_RELEASED;
            b.button.x = x, b.button.y = y;
            SDL_PushEvent(&b);
            passes(down ? held : 3);
        }
    }

    // From the started campaign to the running mission: the story skipped with a key, the briefing
    // left with a key, and while the vehicle starts docked the ship select (its choice taken once
    // it has powered up) and the docking bay left with UNDOCK. Returns the screen modes seen.
    std::vector<int32_t> campaign_screens_to_the_mission()
    {
        std::vector<int32_t> seen;
        int settled = 0; // passes in a row in the running mission (its first ticks decide on docking)
        for (int i = 0; i < 600 && !quit; ++i) {
            if (seen.empty() || seen.back() != screen_mode)
                seen.push_back(screen_mode);
            if (screen_mode == 1 && briefing_state == 0 && story_state == 0 && sim_suspend == 0 && !menu_visible) {
                if (++settled == 20)
                    break;
            } else {
                settled = 0;
            }
            switch (screen_mode) {
            case 5: key(SDL_SCANCODE_SPACE); break;
            case 4: key(SDL_SCANCODE_SPACE); break;
            case 3:
                passes(300);
                key(SDL_SCANCODE_RETURN);
                break;
            case 2:
                passes(20);
                click(305, 376); // UNDOCK
                passes(100);
                break;
            default: passes(5); break;
            }
        }
        return seen;
    }
};
