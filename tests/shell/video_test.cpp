// Video output: set-up and its error codes, locking, fills, presenting, screen copies and the
// window/full-screen switch.
#include "app/mainloop.h"
#include "platform/dialog.h"
#include "platform/video.h"
#include "platform/window.h"
#include "shell/errors.h"
#include "shell/overlays.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Runs the display code on a platform layer whose pitch, capabilities, failures, lost surfaces and
// dialog answers the cases choose. SetUp opens a window under a fake clock but leaves the video
// down, so that a case can pick its mode or inject a failure before it calls
// video_startup_shutdown(1). After that, pictures go through lock, draw, unlock and present, and
// are read back with screen_copy or through the locked pointer. The mode, the error codes and the
// surface state are globals, so SetUp puts them back to a known start before the settings are
// loaded.
class Video : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        plat_clock_use_fake(true);
        // With the last switch at 0, this start lies far beyond the three-second guard, so the
        // first full-screen switch of a case is let through.
        plat_clock_set(1000000);
        // The display and the options as a fresh run finds them: no injected failures, the plain
        // pitch, no codes, no status line to draw, no recent switch, every option at its default.
        plat_video_hooks_reset();
        ASSERT_TRUE(plat_video_set_pitch(PLAT_FRAME_ROW_BYTES));
        error_codes_clear();
        status_text[0] = 0;
        status_set_tick = 0;
        status_shown = false;
        last_full_screen_switch = 0;
        settings_defaults();
        ASSERT_EQ(settings_load(), 1);
        ASSERT_TRUE(plat_window_system_start());
        ASSERT_TRUE(plat_window_create("test", 0, 0, 640, 480));
    }
    // The display goes down before the window it draws to, and the window before the window
    // system. Several cases have already shut the video down themselves, so the stop here must
    // also work a second time.
    void TearDown() override
    {
        video_startup_shutdown(2);
        plat_video_detach();
        plat_window_destroy();
        plat_window_system_stop();
    }
    temp_dir dir;
};

// The pitch counts bytes while x counts pixels of 2 bytes. Copying the value out avoids reading a
// uint16_t through a byte pointer.
uint16_t pixel_at(const uint8_t* base, uint32_t pitch, int x, int y)
{
    uint16_t v;
    std::memcpy(&v, base + size_t(y) * pitch + size_t(x) * 2, 2);
    return v;
}

void draw_pattern(uint8_t* base, uint32_t pitch)
{
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // Within a row the values differ for all 640 pixels, so a shifted or skipped column
            // shows. Pixel (15, 21), for example, is 15 ^ 672 = 687.
            uint16_t v = uint16_t(x ^ (y << 5));
            std::memcpy(base + size_t(y) * pitch + size_t(x) * 2, &v, 2);
        }
}

TEST_F(Video, WindowSetUpState)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    EXPECT_EQ(error_code_count(), 0);
    EXPECT_TRUE(video_primary_exists());
    EXPECT_TRUE(display_is_565);
    EXPECT_EQ(screen_pitch, 1280u);
    EXPECT_EQ(screen_buffer_count, 1);
    EXPECT_FLOAT_EQ(screen_width_f, 640.0f);
    EXPECT_FLOAT_EQ(screen_height_f, 480.0f);
    EXPECT_TRUE(video_memory_surface_ok);
    // Set-up begins with drawing in system memory; it is screen_present that may move it to video
    // memory.
    EXPECT_TRUE(draw_to_system_memory);
    EXPECT_EQ(low_res_active, LoRes ? 1 : 0);
    EXPECT_TRUE(screen_dirty);
}

// Runs with rows of 1280 bytes, just the 640 pixels, and of 2048 bytes, which leaves 768 bytes of
// padding. Code that takes the rows to be adjacent passes the first and fails the second.
class VideoPitch : public Video, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VideoPitch, LockFillPresentAndCopy)
{
    ASSERT_TRUE(plat_video_set_pitch(GetParam()));
    ASSERT_EQ(video_startup_shutdown(1), 1);
    EXPECT_EQ(screen_pitch, GetParam());

    // p is kept and read after the unlock as well: the surface stays at the same address, so later
    // fills are visible through it.
    auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(screen_pitch, GetParam());
    draw_pattern(p, screen_pitch);
    screen_unlock(SURFACE_DRAW_129);

    // Right and bottom are exclusive: this covers x 10 to 14 and y 20 to 21. The width of 5 is odd
    // while the fill value holds two pixels, so the last pixel of a row is half a pair.
    screen_rect r{10, 20, 15, 22};
    screen_fill(&r, 0xF800F800u, SURFACE_DRAW);
    EXPECT_EQ(pixel_at(p, screen_pitch, 10, 20), 0xF800);
    EXPECT_EQ(pixel_at(p, screen_pitch, 14, 21), 0xF800);
    EXPECT_EQ(pixel_at(p, screen_pitch, 15, 21), uint16_t(15 ^ (21 << 5)));
    EXPECT_EQ(pixel_at(p, screen_pitch, 10, 22), uint16_t(10 ^ (22 << 5)));

    // A rectangle reaching past the surface is cut at its edges.
    screen_rect edge{630, 470, 700, 900};
    screen_fill(&edge, 0x001F001Fu, SURFACE_DRAW);
    EXPECT_EQ(pixel_at(p, screen_pitch, 639, 479), 0x001F);
    EXPECT_EQ(pixel_at(p, screen_pitch, 629, 479), uint16_t(629 ^ (479 << 5)));

    // The 0xAA filling makes any row that screen_copy leaves out differ from the expected picture.
    std::vector<uint8_t> drawn(SCREEN_COPY_BYTES, 0xAA);
    screen_copy(drawn.data(), 1);
    std::vector<uint8_t> expect(SCREEN_COPY_BYTES);
    // The copy has rows of 1280 bytes whatever the surface's pitch, so the expected picture is
    // gathered row by row without the padding.
    for (int y = 0; y < 480; ++y)
        std::memcpy(expect.data() + size_t(y) * 1280, p + size_t(y) * screen_pitch, 1280);
    EXPECT_EQ(drawn, expect);
    EXPECT_EQ(pixel_at(drawn.data(), 1280, 12, 21), 0xF800);

    screen_present();
    std::vector<uint8_t> shown(SCREEN_COPY_BYTES, 0xAA);
    screen_copy(shown.data(), 0);
    EXPECT_EQ(shown, expect);

    // A frame drawn but not presented: the copy of what is shown still gives the old picture,
    // which is blitted back into the drawing surface on the way.
    screen_fill(nullptr, 0x12341234u, SURFACE_DRAW);
    screen_copy(shown.data(), 0);
    EXPECT_EQ(shown, expect);
    EXPECT_EQ(pixel_at(p, screen_pitch, 12, 21), 0xF800);
}

INSTANTIATE_TEST_SUITE_P(Pitches, VideoPitch, ::testing::Values(1280u, 2048u));

TEST_F(Video, FullScreenCopyReadsThePrimary)
{
    // The mode and the pitch are set before the set-up, which builds its surfaces from them.
    full_screen = true;
    ASSERT_TRUE(plat_video_set_pitch(2048));
    ASSERT_EQ(video_startup_shutdown(1), 1);
    draw_pattern(static_cast<uint8_t*>(screen_lock(0)), screen_pitch);
    screen_unlock(0);
    screen_present();
    std::vector<uint8_t> shown(SCREEN_COPY_BYTES);
    screen_copy(shown.data(), 0);
    EXPECT_EQ(pixel_at(shown.data(), 1280, 639, 479), uint16_t(639 ^ (479 << 5)));
    EXPECT_EQ(pixel_at(shown.data(), 1280, 1, 1), uint16_t(1 ^ (1 << 5)));
}

// Callers pass fill colours as two RGB565 pixels, and on an RGB555 display both halves are
// converted. White 0xFFFF becomes 0x7FFF as green drops from 6 bits to 5; 0xF81F, full red and
// blue, becomes 0x7C1F because red moves down one bit.
TEST_F(Video, Fill555ConvertsThePair)
{
    plat_video_force_555(true);
    ASSERT_EQ(video_startup_shutdown(1), 1);
    EXPECT_FALSE(display_is_565);
    screen_fill(nullptr, 0xFFFFFFFFu, SURFACE_DRAW);
    auto* p = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    ASSERT_NE(p, nullptr);
    uint32_t w;
    // The 200 is in bytes, so this reads pixels 100 and 101 of row 100.
    std::memcpy(&w, p + 100 * screen_pitch + 200, 4);
    EXPECT_EQ(w, 0x7FFF7FFFu);
    screen_fill(nullptr, 0xF81FF81Fu, SURFACE_DRAW);
    std::memcpy(&w, p, 4);
    EXPECT_EQ(w, 0x7C1F7C1Fu);
    screen_unlock(SURFACE_DRAW);
    screen_present();  // through an RGB555 texture
}

TEST_F(Video, FlipChainFollowsFreeVideoMemory)
{
    full_screen = true;
    struct {
        uint32_t free;
        // The second back buffer needs more than 1859584 free bytes: exactly that many still gives
        // one, a single byte more gives two. The count includes the front buffer, hence 2 and 3.
        int back, count;
    } cases[] = {{1859584, 1, 2}, {1859585, 2, 3}};
    for (const auto& c : cases) {
        plat_video_caps caps;
        caps.free_video_memory = c.free;
        plat_video_set_caps(caps);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        EXPECT_EQ(video_back_buffer_count(), c.back) << c.free;
        EXPECT_EQ(screen_buffer_count, c.count) << c.free;
        // The display is taken down between the rows so that the next set-up chooses its chain
        // from the new amount.
        EXPECT_EQ(video_startup_shutdown(2), 1);
    }
}

TEST_F(Video, SetUpFailuresAddTheirCodes)
{
    struct {
        plat_video_step step;
        bool full;
        // The mode in each row is the one whose set-up reaches that step: the display mode, flip
        // chain and back buffer belong to full screen, the system surface to the window.
        int code;
    } cases[] = {
        {PV_CREATE, false, 1501},        {PV_COOP_NORMAL, false, 1502}, {PV_COOP_EXCLUSIVE, true, 1503},
        {PV_DISPLAY_MODE, true, 1504},   {PV_FLIP_CHAIN, true, 1505},   {PV_BACK_BUFFER, true, 1506},
        {PV_PRIMARY, false, 1508},       {PV_SYSTEM_SURFACE, false, 1510},
    };
    for (const auto& c : cases) {
        error_codes_clear();
        // Clears the failure of the row before; otherwise the earlier step could fail first and
        // give its own code.
        plat_video_hooks_reset();
        plat_video_fail(c.step, true);
        full_screen = c.full;
        EXPECT_EQ(video_startup_shutdown(1), 0) << c.code;
        // A single code shows that the set-up stops at the first step that fails.
        ASSERT_EQ(error_code_count(), 1) << c.code;
        EXPECT_EQ(error_code_at(0), c.code);
        // Stopping after a failed set-up must succeed too, since it has to clear away whatever was
        // made before the failure.
        EXPECT_EQ(video_startup_shutdown(2), 1);
    }
}

TEST_F(Video, MissingVideoMemorySurfaceIsSilent)
{
    for (bool fail_surface : {true, false}) {
        plat_video_hooks_reset();
        plat_video_caps caps;
        // Without hardware blits the set-up makes no video-memory surface. That is no error: it
        // still returns 1, and just the lock of SURFACE_BACK gives null.
        caps.hardware_blit = !fail_surface;
        plat_video_set_caps(caps);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        EXPECT_EQ(error_code_count(), 0);
        EXPECT_EQ(video_memory_surface_ok, !fail_surface);
        EXPECT_EQ(screen_lock(SURFACE_BACK) != nullptr, !fail_surface);
        video_startup_shutdown(2);
    }
}

TEST_F(Video, DesktopDepthQuestion)
{
    plat_video_set_desktop_bpp(32);
    plat_dialog_set_answer(PLAT_ID_NO);
    // Answering No refuses the set-up with code 1500 and leaves the window mode as it was.
    EXPECT_EQ(video_startup_shutdown(1), 0);
    ASSERT_EQ(plat_dialog_captured().size(), 1u);
    EXPECT_EQ(plat_dialog_captured()[0].caption, "Warning...");
    EXPECT_EQ(plat_dialog_captured()[0].text,
              "Your GDI is in non 16 bit mode,\nbut Murk Depth runs only in 16 bit mode.\nDoes program switch to "
              "FullScreen?");
    ASSERT_EQ(error_code_count(), 1);
    EXPECT_EQ(error_code_at(0), 1500);
    EXPECT_FALSE(full_screen);

    // Yes: full screen, stored with the options.
    error_codes_clear();
    plat_dialog_set_answer(PLAT_ID_YES);
    EXPECT_EQ(video_startup_shutdown(1), 1);
    EXPECT_TRUE(full_screen);
    EXPECT_EQ(screen_buffer_count, 2);
    EXPECT_EQ(error_code_count(), 0);
    // Defaults first, then the load: full_screen can be true afterwards only if the Yes was
    // written to the settings.
    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    EXPECT_TRUE(full_screen);

    // 15 bits per pixel needs no question.
    plat_dialog_clear();
    // Back to the window mode, in which the question came up above, so that its absence is due to
    // the depth.
    full_screen = false;
    plat_video_set_desktop_bpp(15);
    video_startup_shutdown(2);
    EXPECT_EQ(video_startup_shutdown(1), 1);
    EXPECT_TRUE(plat_dialog_captured().empty());
}

TEST_F(Video, LostSurfacesAreRestoredOrRecreated)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    void* before = screen_lock(SURFACE_DRAW);
    screen_unlock(SURFACE_DRAW);
    // The set-up left the flag on; clearing it shows that restoring sets it, as the restored
    // surfaces need drawing again.
    screen_dirty = false;
    plat_video_set_lost(true);
    EXPECT_EQ(screen_lock(SURFACE_DRAW), before);
    EXPECT_FALSE(plat_video_lost());
    EXPECT_TRUE(screen_dirty);

    // Restoring fails: the display is set up again and the lock succeeds once more.
    plat_video_set_lost(true);
    plat_video_fail_restore(true);
    EXPECT_EQ(screen_lock(SURFACE_DRAW), before);
    EXPECT_EQ(error_code_count(), 0);

    // ... unless the new set-up fails too.
    plat_video_set_lost(true);
    // The failing restore is still switched on, so the lock goes on to a new set-up, which now
    // fails at the primary surface and leaves nothing to lock.
    plat_video_fail(PV_PRIMARY, true);
    EXPECT_EQ(screen_lock(SURFACE_DRAW), nullptr);
    ASSERT_EQ(error_code_count(), 1);
    EXPECT_EQ(error_code_at(0), 1508);
}

// A surface number is good only while its surface exists. The window mode has a system surface and
// full screen has none, an unknown number such as 7 gives null, and so does a known one once the
// display is down.
TEST_F(Video, SurfaceNumbersFollowTheMode)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    EXPECT_NE(screen_lock(SURFACE_PRIMARY), nullptr);
    EXPECT_NE(screen_lock(SURFACE_SYSTEM), nullptr);
    EXPECT_NE(screen_lock(SURFACE_BACK), nullptr);  // the video-memory surface
    EXPECT_EQ(surface_lock(7), nullptr);
    video_startup_shutdown(2);
    EXPECT_EQ(surface_lock(SURFACE_DRAW), nullptr);
    full_screen = true;
    ASSERT_EQ(video_startup_shutdown(1), 1);
    EXPECT_EQ(surface_lock(SURFACE_SYSTEM), nullptr);
    EXPECT_NE(surface_lock(SURFACE_DRAW_129 | SURFACE_FRONT_BIT), nullptr);
}

TEST_F(Video, DrawingMovesToVideoMemoryOnlyAtNativeSize)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    SDL_Window* w = plat_window_sdl();
    struct {
        int cw, ch;
        bool system;
    } steps[] = {{800, 600, true}, {640, 480, false}, {641, 480, true}, {640, 480, false}};
    for (const auto& s : steps) {
        SDL_SetWindowSize(w, s.cw, s.ch);
        screen_present();
        EXPECT_EQ(draw_to_system_memory, s.system) << s.cw << "x" << s.ch;
    }
    // The option off: always system memory.
    toggle_video_hardware();
    EXPECT_TRUE(draw_to_system_memory);
    screen_present();
    EXPECT_TRUE(draw_to_system_memory);
}

TEST_F(Video, FullScreenSwitchIsGuardedForThreeSeconds)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    struct {
        uint32_t advance;
        bool full;
    } steps[] = {{0, true}, {2999, true}, {1, false}, {100, false}, {2900, true}};
    for (const auto& s : steps) {
        plat_clock_advance(s.advance);
        // An ignored try also returns 1; 0 is for a switch whose set-up failed.
        EXPECT_EQ(toggle_full_screen(), 1);
        EXPECT_EQ(full_screen, s.full) << s.advance;
        EXPECT_EQ(plat_window_full_screen(), s.full) << s.advance;
        EXPECT_EQ(screen_buffer_count, s.full ? 2 : 1);
        EXPECT_FALSE(video_switching);
    }
}

TEST_F(Video, FullScreenSwitchThatCannotSetUpAdds1509)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    plat_video_fail(PV_FLIP_CHAIN, true);
    EXPECT_EQ(toggle_full_screen(), 0);
    // The set-up adds its own code first, 1505 for the flip chain, and the switch then adds 1509.
    // The switching flag must be cleared on this way out as well.
    ASSERT_EQ(error_code_count(), 2);
    EXPECT_EQ(error_code_at(0), 1505);
    EXPECT_EQ(error_code_at(1), 1509);
    EXPECT_FALSE(video_switching);
}

TEST_F(Video, OptionTogglesUpdateTheState)
{
    ASSERT_EQ(video_startup_shutdown(1), 1);
    bool lo = LoRes;
    toggle_low_res();
    EXPECT_EQ(LoRes, !lo);
    // low_res_active is a separate number that the drawing state keeps, so the toggle has to
    // update it along with the option.
    EXPECT_EQ(low_res_active, LoRes ? 1 : 0);
    uint8_t light = EnableLightMode;
    toggle_light_mode();
    EXPECT_NE(EnableLightMode, light);
    toggle_light_mode();
    EXPECT_EQ(EnableLightMode, light);
}

TEST_F(Video, GlideModeOnlyUpdatesTheState)
{
    glide_active = true;
    EXPECT_EQ(video_startup_shutdown(1), 1);
    // Set-up succeeds without a display object; it just sets the pitch and buffer count for this
    // mode.
    EXPECT_FALSE(video_ddraw_exists());
    EXPECT_EQ(screen_pitch, 2048u);
    EXPECT_EQ(screen_buffer_count, 2);
    uint32_t before = last_full_screen_switch;
    EXPECT_EQ(toggle_full_screen(), 1);
    EXPECT_FALSE(full_screen);
    // The ignored switch does not start the three-second guard either.
    EXPECT_EQ(last_full_screen_switch, before);
    // SetUp has no line for this flag, so the case puts it back itself.
    glide_active = false;
}

} // namespace
