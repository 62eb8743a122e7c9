// The game window's procedure: the Alt hot keys, activation, painting and display changes;
// and the switch between the 3dfx board and software rendering.
#include "app/app.h"

#include "core/core.h"
#include "app/mainloop.h"
#include "app/spine.h"
#include "shell/errors.h"
#include "cockpit/cockpit.h"
#include "frontend/menu.h"
#include "engine/glide/glide.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/command.h"

namespace {

// Takes the virtual key from WM_SYSKEYDOWN's wparam. The toggles change their setting first, so
// the save and the status text that follow both see the new state. Cases that test glide_active
// return before changing anything while the board draws.
void hot_key(uintptr_t key)
{
    switch (key) {
    case VK_RETURN:
    case VK_F10:
        if (glide_active)
            return;
        toggle_full_screen();
        settings_save(1);
        status_message_set(full_screen ? "FullScreen Mode" : "Window Mode");
        return;
    case VK_ADD:
        view_range_step(1);
        return;
    case VK_SUBTRACT:
        view_range_step(-1);
        return;
    case VK_F1:
        if (glide_active || full_screen)
            return;
        toggle_video_hardware();
        settings_save(1);
        status_message_set(UseVideoHardware ? "Hardware ON" : "Hardware OFF");
        return;
    case VK_F2:
        toggle_3dfx();
        return;
    case VK_F3:
        if (full_screen)
            return;
        window_normal_size();
        status_message_set("Normal size");
        return;
    case VK_F4:
        post_quit(0);
        return;
    case VK_F5: {
        // A result of 1 or 2 is announced; any other result leaves the status line as it was.
        int r = cd_next_track(0);
        if (r == 1)
            status_message_set("Next Track");
        else if (r == 2)
            status_message_set("New CD");
        return;
    }
    case VK_F7:
        sound_toggle_effects();
        settings_save(1);
        status_message_set(EnableFx ? "Effects On" : "Effects Off");
        return;
    case VK_F8:
        if (glide_active)
            return;
        toggle_light_mode();
        settings_save(1);
        status_message_set(EnableLightMode ? "Light mode" : "Full mode");
        return;
    case VK_F9:
        if (glide_active)
            return;
        toggle_low_res();
        settings_save(1);
        status_message_set(LoRes ? "Low resolution" : "High resolution");
        return;
    case VK_F12:
        screenshot_save();
        return;
    default:
        return;
    }
}

} // namespace

// A case that breaks goes on to window_default_proc at the end; one that returns 0 keeps the
// message from it.
intptr_t game_window_proc(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    switch (message) {
    case WM_DESTROY:
        post_quit(0);
        break;
    case WM_MOVE:
    case WM_SIZE:
        // Moves and sizes that occur during a switch, before the window is ready, or while
        // minimized, full screen or on the board must not overwrite the saved settings. The save
        // happens even when there is no primary surface to present.
        if (!full_screen && !video_switching && window_ready && !plat_window_is_minimized() && !glide_active) {
            if (video_primary_exists())
                screen_present();
            settings_save(0);
        }
        break;
    case WM_ACTIVATE:
        // The low word of wparam holds the activation state, so the high word is masked off.
        // Deactivation does nothing here; input is released on WM_KILLFOCUS.
        if ((wparam & 0xFFFF) == WA_ACTIVE || (wparam & 0xFFFF) == WA_CLICKACTIVE)
            input_acquire();
        break;
    case WM_KILLFOCUS:
        input_unacquire();
        break;
    case WM_PAINT:
        if (!video_switching && video_primary_exists() && !full_screen)
            screen_present();
        break;
    case WM_CLOSE:
        // A second close while the end pictures wait ends them at once.
        if (shutdown_done)
            end_pictures_cancel();
        app_startup_shutdown(2);
        return 0;
    case WM_ENDSESSION:
        // Added to the window's messages: the desktop ends the program (a terminate, interrupt
        // or hang-up signal). The orderly stop runs without the end pictures, which wait for a
        // key nobody presses; while they already wait, they end at once.
        if (shutdown_done) {
            end_pictures_cancel();
        } else {
            show_end_pictures = false;
            app_startup_shutdown(2);
        }
        return 0;
    case WM_ACTIVATEAPP:
        // Recorded before the skip test, so app_active stays right even for a message that is
        // otherwise ignored.
        app_active = wparam != 0;
        // toggle_3dfx adds one here: with a count of 1, the next message brings it to 0 and leaves
        // the board and mouse alone, and the one after is handled in full.
        if (activation_skip != 0) {
            --activation_skip;
            break;
        }
        if (glide_active && !shutdown_done) {
            if (!app_active) {
                glide_open_close(CMD_STOP);
                mouse_unacquire();
                plat_window_show(PLAT_SHOW_MINIMIZED);
            } else {
                // The board is opened before the effect textures are loaded again, since losing
                // activation closed it.
                glide_open_close(CMD_START);
                effect_textures_load();
                mouse_acquire();
                plat_window_show(PLAT_SHOW_MAXIMIZED);
            }
        }
        break;
    case WM_DISPLAYCHANGE:
        if (!video_ddraw_exists() || full_screen || video_switching)
            return 0;
        video_startup_shutdown(CMD_STOP);
        // Anything but 1 is a failure: what was started is stopped again, the error is recorded
        // and the program is told to quit with -1.
        if (video_startup_shutdown(CMD_START) != 1) {
            video_startup_shutdown(CMD_STOP);
            error_code_add(1100);
            post_quit(-1);
        }
        break;
    case WM_SYSKEYDOWN:
        // Windows also sends this message for F10 without Alt, hence the test of the Alt bit.
        if (uint32_t(lparam) & KEYDATA_ALT)
            hot_key(wparam);
        return 0;
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of wparam internally, so they are masked off: 0xF142
        // compares as 0xF140.
        if ((wparam & 0xFFF0) == SC_SCREENSAVE)
            app_active = false;
        break;
    default:
        break;
    }
    return window_default_proc(message, wparam, lparam);
}

// Stops cockpit, board and video, flips glide_active, then starts them in reverse order. The flip
// sits between the two halves so that the stops run under the old mode and the starts under the
// new one.
void toggle_3dfx()
{
    // Leaving the board is always allowed; going to it needs one to have been found.
    if (!glide_active && !board_found)
        return;
    // Kept from before the restart, which may change the pixel format; the images are converted at
    // the end only if it differs.
    bool was_565 = display_is_565;
    if (glide_active || full_screen)
        mouse_unacquire();
    // The cockpit's restart would show the set's first console pages again: the player's choice
    // is kept over the switch.
    const cockpit_pages pages = cockpit_pages_take();
    cockpit(CMD_STOP);
    glide_open_close(CMD_STOP);
    video_startup_shutdown(CMD_STOP);
    glide_active = !glide_active;
    if (!glide_active && !Maximized) {
        plat_window_show(PLAT_SHOW_NORMAL);
        window_place_from_settings();
    } else {
        plat_window_show(PLAT_SHOW_MAXIMIZED);
    }
    video_startup_shutdown(CMD_START);
    glide_open_close(CMD_START);
    // Deviation: the message log (a "Game paused" in it) outlives the switch's cockpit restart.
    cockpit_keep_message_log = true;
    cockpit(CMD_START);
    cockpit_keep_message_log = false;
    cockpit_pages_restore(pages);
    // Tested again because glide_active has flipped: going from a window to the board acquires a
    // mouse that was not released above.
    if (glide_active || full_screen)
        mouse_acquire();
    effect_textures_load();
    player_colours_set();
    shade_tables_build();
    if (display_is_565 != was_565)
        images_convert_all();
    ++activation_skip;
}
