/*
 * Brings the game's subsystems up one after another, runs the main loop and takes them down again,
 * recording the steps as they run. app_main stores the command line and drives
 * app_startup_shutdown, which hands over to start() or stop(). A start gives up at the first
 * required step that fails, while a stop carries on past failures and reports them near its end.
 * shutdown_done makes a stop final: once it is set, further commands do nothing. input_hold is
 * raised when a command begins, and a failed start leaves it raised for the stop to drop.
 */
#include "shell/app/app.h"

#include "pack/pack.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "shell/app/command_line.h"
#include "shell/app/mainloop.h"
#include "shell/app/spine.h"
#include "shell/crand.h"
#include "shell/errors.h"
#include "shell/placeholders/placeholders.h"
#include "sim/sim_step.h"

#include <string>
#include <vector>

bool shutdown_done = false;

namespace {

std::string command_line;
std::vector<std::string> steps;

// Runs one step and records it.
template <typename F>
int run(const char* name, int command, F&& fn)
{
    // Limits the record, not the work: past 256 entries a step still runs but is not listed.
    if (steps.size() < 256)
        steps.push_back(std::string(name) + ":" + std::to_string(command));
    return fn();
}

// The camera keys of the simulation: shifted function keys, the cursor-block keys, Scroll Lock
// and three axes of the local input.
void camera_keys_read(camera_keys* k)
{
    // keyboard_flags_update fills this row: entries 0 to 7 need Shift held, while 12 to 17 follow
    // EXTRA_KEYS[1] whatever the modifiers. The order of the fields below must match that table.
    for (int i = 0; i < 8; ++i)
        k->shift_f[i] = fkey_flags[1][i] != 0;
    k->home = fkey_flags[1][12] != 0;
    k->end = fkey_flags[1][13] != 0;
    k->del = fkey_flags[1][14] != 0;
    k->page_down = fkey_flags[1][15] != 0;
    k->insert = fkey_flags[1][16] != 0;
    k->page_up = fkey_flags[1][17] != 0;
    k->scroll_lock = keyboard_state[0x46].load(std::memory_order_relaxed) != 0;
    k->axis0 = local_input.axis[0];
    k->axis1 = local_input.axis[1];
    k->axis5 = local_input.axis[5];
}

// Returns 0 when a required step does not answer 1, leaving the earlier ones running for stop() to
// take down. The results of parse_command_line, detect_3dfx_boards, glide_open_close and
// cd_startup_shutdown are ignored, so their failure does not end the start.
int start()
{
    // Comes first so that the window and pack steps below find their hooks set.
    app_hooks_install();
    crt_srand(plat_ticks_ms());
    if (run("pack_open_close", 1, [] { return pack_open_close(1); }) != 1)
        return 0;
    run("parse_command_line", 0, [] { return parse_command_line(command_line.c_str()); });
    if (run("bind_outside_dlls", 0, [] { return bind_outside_dlls(); }) != 1)
        return 0;
    run("detect_3dfx_boards", 0, [] { return detect_3dfx_boards(); });
    if (run("game_window", 1, [] { return game_window(1); }) != 1)
        return 0;
    if (run("video_startup_shutdown", 1, [] { return video_startup_shutdown(1); }) != 1)
        return 0;
    run("glide_open_close", 1, [] { return glide_open_close(1); });
    loading_pictures_on = true;
    if (run("sound_startup_shutdown", 1, [] { return sound_startup_shutdown(1); }) != 1)
        return 0;
    if (run("movie_startup_shutdown", 1, [] { return movie_startup_shutdown(1); }) != 1)
        return 0;
    if (run("input_startup_shutdown", 1, [] { return input_startup_shutdown(1); }) != 1)
        return 0;
    if (run("world_start", 0, [] { return world_start(nullptr); }) != 1)
        return 0;
    if (run("input_timer", 1, [] { return input_timer(1); }) != 1)
        return 0;
    if (run("dplay_startup_shutdown", 1, [] { return dplay_startup_shutdown(1); }) != 1)
        return 0;
    if (run("cockpit", 1, [] { return cockpit(1); }) != 1)
        return 0;
    run("cd_startup_shutdown", 1, [] { return cd_startup_shutdown(1); });
    input_hold = false;
    return 1;
}

// Also sends the stop command to subsystems that a failed start never reached: if
// movie_startup_shutdown(1) failed, input and cockpit are stopped without having been started, and
// must accept that.
int stop(bool after_failed_start)
{
    run("stream_sound_play", -1, [] { return stream_sound_play(-1); });
    // Set before the other steps, so a shutdown asked for while one of them runs returns at once.
    shutdown_done = true;
    sound_toggle_effects();
    sound_toggle_effects();

    bool failed = false;
    auto counted = [&failed](const char* name, int command, auto&& fn) {
        if (run(name, command, fn) != 1)
            failed = true;
    };
    counted("menu_frame", 2, [] { return menu_frame(2); });
    counted("cd_startup_shutdown", 2, [] { return cd_startup_shutdown(2); });
    counted("dock_screen", 2, [] { return dock_screen(2); });
    counted("cockpit", 2, [] { return cockpit(2); });
    counted("net_session", 2, [] { return net_session(2); });
    counted("dplay_startup_shutdown", 2, [] { return dplay_startup_shutdown(2); });
    // Has to come before video_startup_shutdown(2), while there is still video to show pictures
    // with.
    if (!after_failed_start && show_end_pictures)
        run("end_pictures", 0, [] { return end_pictures(); });
    run("glide_open_close", 2, [] { return glide_open_close(2); });
    counted("video_startup_shutdown", 2, [] { return video_startup_shutdown(2); });
    counted("input_timer", 2, [] { return input_timer(2); });
    counted("render_assets_load", 2, [] { return render_assets_load(2); });
    counted("input_startup_shutdown", 2, [] { return input_startup_shutdown(2); });
    counted("movie_startup_shutdown", 2, [] { return movie_startup_shutdown(2); });
    counted("sound_startup_shutdown", 2, [] { return sound_startup_shutdown(2); });
    counted("pack_open_close", 2, [] { return pack_open_close(2); });
    run("window_hide", 0, [] {
        window_hide();
        return 1;
    });
    error_report();
    const unsigned box = PLAT_MB_OK | PLAT_MB_ICONERROR | PLAT_MB_TASKMODAL | PLAT_MB_SETFOREGROUND;
    if (failed)
        plat_message_box(ERROR_CAPTION,
                         "There is an unrecoverable error during quitting.\nRecommended to restart Windows.", box);
    if (after_failed_start)
        plat_message_box(ERROR_CAPTION,
                         "There is an unrecoverable error during initialization.\nCheck your hardware "
                         "configuration and DirectX to see if they meet the requirements.",
                         box);
    if (exit_to_web)
        run("launch_login_page", 0, [] {
            launch_login_page();
            return 1;
        });
    run("game_window", 2, [] { return game_window(2); });
    run("free_outside_dlls", 0, [] {
        free_outside_dlls();
        return 1;
    });
    input_hold = false;
    return 1;
}

} // namespace

void app_hooks_install()
{
    window_proc_set(game_window_proc);
    pack_progress_hook_set(loading_picture);
    sim_out_hooks.sound_play = sound_play;
    sim_out_hooks.sound_stop = sound_stop;
    sim_out_hooks.force_feedback = force_feedback_play;
    sim_out_hooks.sound_reset = [] {
        sound_toggle_effects();
        sound_toggle_effects();
    };
    sim_out_hooks.screen_dirty = [] { screen_dirty = true; };
    sim_out_hooks.ship_select_confirmed = ship_select_confirmed;
    camera_keys_source_set(camera_keys_read);
}

int app_startup_shutdown(uint32_t command)
{
    if (shutdown_done)
        return 1;
    input_hold = true;
    // Bit 31 only qualifies a stop: 0x80000002 & 0x7FFFFFFF is 2, APP_STOP, and the bit itself
    // becomes stop(true).
    uint32_t plain = command & 0x7FFFFFFFu;
    if (plain == APP_START) {
        steps.clear();
        return start();
    }
    if (plain == APP_STOP)
        return stop((command & 0x80000000u) != 0);
    input_hold = false;
    return 1;
}

int app_main(const char* line)
{
    command_line = line ? line : "";
    if (app_startup_shutdown(APP_START) == 1)
        main_loop();
    else
        app_startup_shutdown(APP_STOP_AFTER_FAILED_START);
    // Reached on both paths. After a failed start the shutdown has already been done, and
    // shutdown_done turns this call into nothing.
    app_startup_shutdown(APP_STOP);
    return 0;
}

const char* app_command_line() { return command_line.c_str(); }
int app_step_count() { return int(steps.size()); }
// The pointer holds until another step is recorded or a start clears the list. An index out of
// range gives an empty string, not null.
const char* app_step_at(int i) { return (i >= 0 && i < int(steps.size())) ? steps[size_t(i)].c_str() : ""; }
