// The game switched to the 3-D board during a mission and back: Alt+F2 in mission 1, frames drawn
// through our Glide library with the cockpit, a screenshot of each path, nothing left behind.
#include "cockpit/cockpit.h"
#include "core/core.h"
#include "engine/glide/glide.h"
#include "platform/files.h"
#include "platform/window.h"
#include "app/app.h"
#include "app/mainloop.h"
#include "shell/images.h"
#include "shell/pictures.h"
#include "shell/video.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "tests/shell/game_driver.h"
#include "tests/shell/pillow_decode.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace {

struct BoardGameTest : game_driver {
    void alt_f2()
    {
        plat_post_message(WM_SYSKEYDOWN, VK_F2, intptr_t(1 | KEYDATA_ALT));
        passes(10);
    }
    // Distinct colours in the 3-D view's middle, sampled every 4 pixels.
    static size_t view_colours()
    {
        std::set<uint16_t> seen;
        for (int y = 120; y < 280; y += 4)
            for (int x = 200; x < 440; x += 4)
                seen.insert(pixel_at(x, y));
        return seen.size();
    }
    size_t shots() const
    {
        namespace fs = std::filesystem;
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(config.path(), ec))
            n += e.path().filename().string().rfind("Shot", 0) == 0 && e.path().extension() == ".tga";
        return n;
    }
    // The newest screenshot, as Pillow opens it, against what the screen shows now; "" when equal.
    std::string last_shot_differs()
    {
        char name[32];
        std::snprintf(name, sizeof name, "Shot%04zu.tga", shots() - 1);
        std::vector<uint16_t> shown(640 * 480);
        screen_copy(shown.data(), 0);
        return pillow_differs_from_frame(pillow_decode(plat_user_data_dir() + "/" + name), shown.data());
    }
};

TEST_F(BoardGameTest, AltF2DrawsMissionOneOnTheBoardAndBack)
{
    ASSERT_EQ(app_startup_shutdown(APP_START), 1) << app_start_failure();
    EXPECT_TRUE(board_found) << "our Glide library reports a board";
    EXPECT_FALSE(glide_active) << "no3dfx starts in software";
    passes(40);
    key(SDL_SCANCODE_RETURN);  // "single-player"
    key(SDL_SCANCODE_RETURN);  // "new-game"
    key(SDL_SCANCODE_RETURN);  // "eco-systems"
    passes(100);
    campaign_screens_to_the_mission();
    ASSERT_EQ(screen_mode, 1);
    ASSERT_EQ(current_mission, 1);
    passes(10);
    const size_t software_colours = view_colours();
    EXPECT_GT(software_colours, 8u);
    screenshot_save();
    EXPECT_EQ(last_shot_differs(), "") << "software";
    const int images = image_count;

    alt_f2();
    ASSERT_TRUE(glide_active);
    EXPECT_EQ(glide_device_open, 1);
    EXPECT_EQ(screen_pitch, 2048u);
    const uint32_t board_textures = texture_address_next;
    EXPECT_GT(board_textures, 0u) << "the world's textures are in the board";
    const int32_t tick = sim_tick;
    passes(20);
    EXPECT_GT(sim_tick, tick) << "the mission runs on the board";
    EXPECT_GT(view_colours(), 8u) << "the board draws the world";
    EXPECT_GE(cockpit_kind, 1) << "with the cockpit over it";
    // F4: the camera console's inset is drawn on the board too.
    key(SDL_SCANCODE_F4);
    passes(20);
    std::set<uint16_t> inset;
    for (int y = 0; y < 128; y += 4)
        for (int x = 0; x < 128; x += 4)
            inset.insert(pixel_at(consoles[0].x + x, consoles[0].y + y));
    EXPECT_GT(inset.size(), 4u) << "the camera inset shows the world";
    screenshot_save();
    EXPECT_EQ(last_shot_differs(), "") << "board";

    alt_f2();
    EXPECT_FALSE(glide_active);
    EXPECT_EQ(glide_device_open, 0);
    EXPECT_EQ(screen_pitch, 1280u);
    passes(10);
    EXPECT_GT(view_colours(), 8u) << "software draws again";
    EXPECT_EQ(image_count, images) << "the image registry is back where it was";
    screenshot_save();
    EXPECT_EQ(shots(), 3u);

    // Once more to the board and back: the board's texture memory fills to the same address and
    // the image registry stays at its baseline.
    alt_f2();
    ASSERT_TRUE(glide_active);
    EXPECT_EQ(texture_address_next, board_textures) << "texture memory back at its baseline";
    passes(5);
    alt_f2();
    EXPECT_FALSE(glide_active);
    EXPECT_EQ(image_count, images);
    // MD_KEEP_SHOTS=<folder> keeps the screenshots for a look.
    if (const char* keep = std::getenv("MD_KEEP_SHOTS")) {
        std::error_code ec;
        std::filesystem::copy(config.path(), keep, std::filesystem::copy_options::recursive, ec);
    }

    EXPECT_EQ(app_startup_shutdown(APP_STOP), 1);
}

} // namespace
