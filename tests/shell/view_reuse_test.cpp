// The menus' live scene between two world ticks is the picture the tick's first frame drew: each
// frame that puts the kept picture back is drawn again as well and the two compared.
#include "app/view_reuse.h"
#include "frontend/menu.h"
#include "platform/window.h"
#include "shell/window.h"
#include "system/cmdline.h"
#include "system/display.h"
#include "tests/shell/game_driver.h"
#include "tests/support/fake_clock.h"

namespace {

struct view_case {
    const char* name;
    bool board;
    const char* settings;
};

const view_case cases[] = {
    {"SoftwareWindow", false, ""},
    {"SoftwareFullScreen", false, "FullScreen=dword:1\n"},
    {"Board", true, ""},
};

void PrintTo(const view_case& c, std::ostream* os) { *os << c.name; }

struct ViewReuse : game_driver, ::testing::WithParamInterface<view_case> {};

TEST_P(ViewReuse, FramesBetweenTicksShowWhatDrawingThemShows)
{
    const view_case& c = GetParam();
    if (c.settings[0])
        config.write("settings.ini", c.settings);
    skip_3dfx = false;  // the words set only their switches: the last case's "no3dfx" goes
    app_command_line_set(c.board ? "" : "no3dfx");
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    ASSERT_EQ(glide_active, c.board);
    passes(40);
    view_reuse_check = true;
    view_reuse_count = view_reuse_mismatches = 0;
    // 3 s of the menus' world, 10 ms a pass: the world ticks about every 25 ms.
    for (int i = 0; i < 300 && !quit; ++i) {
        plat_clock_advance(10);
        if (!pump_messages() || shutdown_done)
            quit = true;
        else
            main_loop_pass();
    }
    EXPECT_GT(view_reuse_count, 60u) << "frames between ticks are drawn again";
    EXPECT_EQ(view_reuse_mismatches, 0u) << "of " << view_reuse_count << " frames put back";
    view_reuse_check = false;
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

// A drawing of the menus' scene that costs more than the budget allows is followed by the kept
// picture, across ticks, for its cost over the budget: drawings costing 6 ms of the processor at a
// budget of 0.06 of a core come once in 100 ms of 10 ms passes, not at each of the 4 ticks, and
// the scene then takes the budget; a drawing that costs nothing waits for no later tick. The idle
// attract mode, the world without the pages, is drawn at every tick. A renderer switch draws at
// once.
int64_t fake_cpu_ns = 0, fake_now_ns = 0, cost_ns = 0;
int64_t fake_cpu() { return fake_cpu_ns += cost_ns; }  // read before and after each drawing
int64_t fake_now() { return fake_now_ns; }

struct ViewBudget : game_driver {
    void TearDown() override
    {
        view_reuse_set_clocks(nullptr, nullptr);
        view_reuse_budget = 0;
        skip_3dfx = false;  // the renderer switch's choice is no later case's
        game_driver::TearDown();
    }
    // Passes of 10 ms on both clocks; the drawings made.
    uint32_t drawings(int n)
    {
        const uint32_t before = view_reuse_draws;
        for (int i = 0; i < n && !quit; ++i) {
            plat_clock_advance(10);
            fake_now_ns += 10000000;
            if (!pump_messages() || shutdown_done)
                quit = true;
            else
                main_loop_pass();
        }
        return view_reuse_draws - before;
    }
};

TEST_F(ViewBudget, CostlyDrawingsWaitTheirShareOfACore)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    passes(40);
    ASSERT_TRUE(menu_visible);
    view_reuse_set_clocks(fake_cpu, fake_now);
    const int32_t tick0 = sim_tick;
    struct row {
        const char* what;
        double budget;
        int64_t cost_ms;
        uint32_t least, most;  // drawings in 1 s (100 passes, about 40 ticks)
    };
    const row rows[] = {
        {"no budget: every tick", 0.0, 6, 38, 42},
        {"6 ms at 0.06 of a core: one in 100 ms", 0.06, 6, 9, 11},
        {"3 ms at 0.06: one in 50 ms", 0.06, 3, 19, 21},
        {"free drawings: every tick", 0.06, 0, 38, 42},
        {"60 ms at 0.06: held 100 ms at most", 0.06, 60, 9, 11},
    };
    for (const row& r : rows) {
        view_reuse_budget = r.budget;
        cost_ns = r.cost_ms * 1000000;
        drawings(10);
        const uint32_t n = drawings(100);
        EXPECT_GE(n, r.least) << r.what;
        EXPECT_LE(n, r.most) << r.what;
    }
    EXPECT_GT(sim_tick - tick0, 180) << "the world ran on";
    // The idle attract mode (30 s without a key) shows the world alone: at every tick, costly or not.
    view_reuse_budget = 0.06;
    cost_ns = 60000000;
    for (int i = 0; i < 40 && !attract_mode; ++i)
        drawings(100);
    ASSERT_TRUE(attract_mode);
    drawings(10);
    EXPECT_GE(drawings(100), 38u) << "the attract mode's world at every tick";
    // Held, the renderer switch draws the other renderer's picture at once.
    view_reuse_budget = 0.06;
    cost_ns = 60000000;
    drawings(3);
    const uint32_t before = view_reuse_draws;
    const bool board = glide_active;
    plat_post_message(WM_SYSKEYDOWN, VK_F2, intptr_t(1 | KEYDATA_ALT));
    drawings(2);
    EXPECT_NE(glide_active, board);
    EXPECT_GT(view_reuse_draws, before);
    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

INSTANTIATE_TEST_SUITE_P(Menus, ViewReuse, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<view_case>& i) { return std::string(i.param.name); });

} // namespace
