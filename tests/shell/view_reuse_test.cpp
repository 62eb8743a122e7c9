// The menus' live scene between two world ticks is the picture the tick's first frame drew: each
// frame that puts the kept picture back is drawn again as well and the two compared.
#include "app/view_reuse.h"
#include "system/display.h"
#include "tests/shell/game_driver.h"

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

INSTANTIATE_TEST_SUITE_P(Menus, ViewReuse, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<view_case>& i) { return std::string(i.param.name); });

} // namespace
