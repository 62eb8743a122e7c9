#include "app/app.h"
#include "app/list_games.h"
#include "app/join_address.h"

#include "cockpit/cockpit.h"
#include "cockpit/messages.h"
#include "core/core.h"
#include "net/transport/services.h"
#include "pack/pack.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/dll.h"
#include "platform/files.h"
#include "platform/input.h"
#include "platform/video.h"
#include "platform/window.h"
#include "app/command_line.h"
#include "app/mainloop.h"
#include "app/replay_run.h"
#include "app/spine.h"
#include "shell/charring.h"
#include "shell/crand.h"
#include "shell/errors.h"
#include "shell/fonts.h"
#include "shell/services.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "frontend/campaign.h"
#include "frontend/draw.h"
#include "frontend/menu.h"
#include "frontend/menu_font.h"
#include "frontend/save_games.h"
#include "frontend/multiplayer.h"
#include "net/transport/client.h"
#include "net/transport/dplay_game.h"
#include "net/transport/records.h"
#include "net/transport/reliable.h"
#include "net/transport/session.h"
#include "net/transport/transport.h"
#include "engine/glide/glide_frame.h"
#include "sim/control.h"
#include "sim/sim_step.h"
#include "system/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

bool shutdown_done = false;

namespace {

std::string command_line;
std::vector<std::string> steps;
// What the last start's failure report said ("" after a start that succeeded).
std::string start_failure;
std::string start_cause;  // the failed start's cause, for the initialisation box

#if MD_FAULTS
// Steps whose result counts as 0 (app_step_fail, tests).
std::vector<std::string> failing_steps;
#endif

// Runs one step and records it.
template <typename F>
int run(const char* name, int command, F&& fn)
{
    if (steps.size() < 256)
        steps.push_back(std::string(name) + ":" + std::to_string(command));
    const int r = fn();
#if MD_FAULTS
    for (const std::string& f : failing_steps)
        if (f == name)
            return 0;
#endif
    return r;
}

// The camera keys of the simulation: shifted function keys, the cursor-block keys, Scroll Lock
// and three axes of the local input.
void camera_keys_read(camera_keys* k)
{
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

// Why the data pack would not open: not found in the data folder, not openable, or the directory
// check that refused it.
std::string pack_failure()
{
    if (!pack_file_name()[0]) {
        std::string searched;
        for (const std::string& d : plat_data_search_dirs()) {
            std::string shown = d;
            if (d == ".") {
                char cwd[4096];
                shown = std::string("the working folder ") + (getcwd(cwd, sizeof cwd) ? cwd : ".");
            }
            searched += (searched.empty() ? "" : ", ") + shown;
        }
        return std::string("the data pack ") + PLAT_DATA_PACK + " is in none of the data folders searched: " +
               searched + " (give one with --data DIR or MURKDEPTH_DATA, or copy the data into " +
               plat_user_data_dir() + ")";
    }
    return std::string("the data pack ") + pack_file_name() + " " + pack_open_error();
}

// The data pack's path for the reports of refused assets (the pack is open by then).
std::string pack_path() { return pack_file_name(); }

// Why the window step failed: the settings folder, or the window itself.
std::string window_failure()
{
    const std::string folder = plat_config_dir();
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return "the settings folder " + folder + " (MURKDEPTH_CONFIG, else XDG_CONFIG_HOME/murkdepth) is not a folder";
    if (const int error = settings_folder_error())
        return "the settings folder " + folder + " (MURKDEPTH_CONFIG, else XDG_CONFIG_HOME/murkdepth) cannot be created: " +
               std::strerror(error);
    for (int i = 0; i < error_code_count(); ++i)
        if (error_code_at(i) == 1000 || error_code_at(i) == 1001)
            return "the game window cannot be created";
    return std::string("the settings file ") + settings_path() + " cannot be opened or created";
}

// The sound whose buffer could not be made.
std::string sound_failure()
{
    const char* file = sound_load_failure();
    if (!file[0])
        return "the sound output cannot be set up";
    return std::string("the sound \"") + file + "\" " +
           (pack_file_size(file) == 0 ? "is missing or empty in" : "cannot be loaded from") + " the data pack " +
           pack_path();
}

std::string world_failure()
{
    const char* name = asset_refused_name();
    if (!name[0])
        return "the level's assets cannot be loaded from the data pack " + pack_path();
    return std::string("the level asset \"") + name + "\" in the data pack " + pack_path() + " was refused: " +
           asset_refused_why();
}

// The cockpit picture that would not load ("<file>: <why>" from the cockpit).
std::string cockpit_failure()
{
    const std::string error = cockpit_start_error();
    const size_t colon = error.find(": ");
    if (error.empty() || colon == std::string::npos)
        return "the cockpit cannot be set up";
    return "the cockpit picture \"" + error.substr(0, colon) + "\" in the data pack " + pack_path() +
           " cannot be loaded: " + error.substr(colon + 2);
}

// What failed and where it was looked for.
std::string failure_cause(const std::string& step)
{
    std::string what;
    if (step == "pack_open_close")
        what = pack_failure();
    else if (step == "bind_outside_dlls")
        what = "the outside libraries cannot be bound from the folder " + plat_dll_dir();
    else if (step == "game_window")
        what = window_failure();
    else if (step == "sound_startup_shutdown")
        what = sound_failure();
    else if (step == "world_start")
        what = world_failure();
    else if (step == "cockpit")
        what = cockpit_failure();
    else
        what = "the start-up step " + step + " failed";
    return what;
}

int start()
{
    app_hooks_install();
    crt_srand(plat_ticks_ms());
    // Not done: remembering the foreground window here and, once a full-screen window exists,
    // deactivating it and taking the keyboard focus. A program cannot deactivate another one's
    // window on X11 or Wayland; SDL's full-screen window takes the focus itself when shown.
    if (run("pack_open_close", CMD_START, [] { return pack_open_close(CMD_START); }) != 1)
        return 0;
    run("parse_command_line", 0, [] { return parse_command_line(command_line.c_str()); });
    if (run("bind_outside_dlls", 0, [] { return bind_outside_dlls(); }) != 1)
        return 0;
    run("detect_3dfx_boards", 0, [] { return detect_3dfx_boards(); });
    if (run("game_window", CMD_START, [] { return game_window(CMD_START); }) != 1)
        return 0;
    if (run("video_startup_shutdown", CMD_START, [] { return video_startup_shutdown(CMD_START); }) != 1)
        return 0;
    run("glide_open_close", CMD_START, [] { return glide_open_close(CMD_START); });
    loading_pictures_on = true;
    if (run("sound_startup_shutdown", CMD_START, [] { return sound_startup_shutdown(CMD_START); }) != 1)
        return 0;
    if (run("movie_startup_shutdown", CMD_START, [] { return movie_startup_shutdown(CMD_START); }) != 1)
        return 0;
    if (run("input_startup_shutdown", CMD_START, [] { return input_startup_shutdown(CMD_START); }) != 1)
        return 0;
    // A level asset refused on the way (a mesh, the level table) fails the step too, though the
    // world could start without it: a damaged asset at start ends the game, named.
    if (run("world_start", 0, [] { return world_start(nullptr) == 1 && !asset_refused_name()[0] ? 1 : 0; }) != 1)
        return 0;
    if (run("input_timer", CMD_START, [] { return input_timer(CMD_START); }) != 1)
        return 0;
    dp_set_lan_setting(lan_search_setting());
    if (run("dplay_startup_shutdown", CMD_START, [] { return dplay_startup_shutdown(CMD_START); }) != 1)
        return 0;
    if (run("cockpit", CMD_START, [] { return cockpit(CMD_START); }) != 1)
        return 0;
    run("cd_startup_shutdown", CMD_START, [] { return cd_startup_shutdown(CMD_START); });
    input_hold = false;
    return 1;
}

int stop(bool after_failed_start)
{
    // A game still being recorded is written first, on the world as it stands (every way out of
    // the program passes here: a quit, the desktop's end request, a failed start).
    app_replay_end();
    // The 3-D view's set-up ended the game (error 10100): name the file, as a failed start does.
    if (render_setup_refused_name()[0])
        std::fprintf(stderr, "murkdepth: the 3-D view cannot be set up: the render set-up file \"%s\" in the data pack %s %s\n",
                     render_setup_refused_name(), pack_path().c_str(), render_setup_refused_why());
    run("stream_sound_play", -1, [] { return stream_sound_play(-1); });
    shutdown_done = true;
    sound_toggle_effects();
    sound_toggle_effects();

    bool failed = false;
    auto counted = [&failed](const char* name, int command, auto&& fn) {
        if (run(name, command, fn) != 1)
            failed = true;
    };
    counted("menu_frame", CMD_STOP, [] { return menu_frame(CMD_STOP); });
    counted("cd_startup_shutdown", CMD_STOP, [] { return cd_startup_shutdown(CMD_STOP); });
    counted("dock_screen", CMD_STOP, [] { return dock_screen(CMD_STOP); });
    counted("cockpit", CMD_STOP, [] { return cockpit(CMD_STOP); });
    counted("net_session", CMD_STOP, [] { return list_net_session(NET_SESSION_STOP); });
    counted("dplay_startup_shutdown", CMD_STOP, [] { return dplay_startup_shutdown(CMD_STOP); });
    if (!after_failed_start && show_end_pictures)
        run("end_pictures", 0, [] { return end_pictures(); });
    run("glide_open_close", CMD_STOP, [] { return glide_open_close(CMD_STOP); });
    counted("video_startup_shutdown", CMD_STOP, [] { return video_startup_shutdown(CMD_STOP); });
    counted("input_timer", CMD_STOP, [] { return input_timer(CMD_STOP); });
    counted("render_assets_load", CMD_STOP, [] { return render_assets_load(CMD_STOP); });
    counted("input_startup_shutdown", CMD_STOP, [] { return input_startup_shutdown(CMD_STOP); });
    counted("movie_startup_shutdown", CMD_STOP, [] { return movie_startup_shutdown(CMD_STOP); });
    counted("sound_startup_shutdown", CMD_STOP, [] { return sound_startup_shutdown(CMD_STOP); });
    counted("pack_open_close", CMD_STOP, [] { return pack_open_close(CMD_STOP); });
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
        // Changed: the box names the failed step's cause (the missing data pack, the settings
        // folder, ...) in place of the advice to check the hardware and DirectX, which this
        // program does not use and which sent people looking in the wrong place.
        plat_message_box(ERROR_CAPTION,
                         ("There is an unrecoverable error during initialization.\n" +
                          (start_cause.empty() ? std::string("Check your hardware configuration to see if it meets "
                                                             "the requirements.")
                                               : "The game cannot start: " + start_cause + "."))
                             .c_str(),
                         box);
    if (exit_to_web)
        run("launch_login_page", 0, [] {
            launch_login_page();
            return 1;
        });
    run("game_window", CMD_STOP, [] { return game_window(CMD_STOP); });
    run("free_outside_dlls", 0, [] {
        free_outside_dlls();
        return 1;
    });
    input_hold = false;
    return 1;
}

// While a session start waits (the kit's connect and every phase of the join) or the join list
// searches for games, the window stays alive: its messages are taken, the picture the menus drew
// when the wait began is shown again every SESSION_WAIT_PRESENT_MS with the page's wait text and
// the seconds waited over it (menu_wait_draw), on either renderer, and Esc or the quit message
// gives the wait up.
// Deviation: the handshake and the search no longer hold the main thread without taking its
// messages, and the picture they leave up changes while they wait.
constexpr uint32_t SESSION_WAIT_PRESENT_MS = 50;
constexpr uint8_t DIK_ESCAPE = 0x01;

struct wait_screen_record {
    bool open = false;       // a wait of the menus is under way
    bool searching = false;  // the join list's search (else a session start)
    bool captured = false;   // `picture` holds the picture at the wait's start
    uint32_t began = 0, last_present = 0;
    std::vector<uint8_t> picture;  // PLAT_FRAME_H rows of PLAT_FRAME_ROW_BYTES
};
wait_screen_record wait_screen;

void wait_screen_begin(bool searching)
{
    wait_screen.open = true;
    wait_screen.searching = searching;
    wait_screen.captured = false;
    wait_screen.began = plat_ticks_ms();
    wait_screen.last_present = wait_screen.began - SESSION_WAIT_PRESENT_MS;
}

// The kept picture into the locked drawing surface.
void wait_picture_put(uint8_t* surface)
{
    for (int y = 0; y < PLAT_FRAME_H; ++y)
        std::memcpy(surface + size_t(y) * screen_pitch, wait_screen.picture.data() + size_t(y) * PLAT_FRAME_ROW_BYTES,
                    PLAT_FRAME_ROW_BYTES);
}

// The picture as it was goes back into the drawing surface: the frame the wait interrupted (a
// search runs inside the menus' frame) goes on over it, not over the wait's texts or, on the
// board, a cleared buffer.
void wait_screen_end()
{
    if (wait_screen.captured) {
        if (auto* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW))) {
            wait_picture_put(surface);
            screen_unlock(SURFACE_DRAW);
        }
    }
    wait_screen.open = false;
    wait_screen.captured = false;
}

// The kept picture into the drawing surface (the board's back buffer, which its present clears),
// the wait's texts over it, then presented.
void wait_screen_show(uint32_t now)
{
    if (!wait_screen.captured) {
        wait_screen.picture.resize(PLAT_FRAME_BYTES);
        screen_copy(wait_screen.picture.data(), 1);
        wait_screen.captured = true;
    }
    auto* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!surface)
        return;
    wait_picture_put(surface);
    const fe_surface kept = fe_target;
    fe_target = fe_surface{surface, screen_pitch, PLAT_FRAME_W, PLAT_FRAME_H};
    menu_wait_draw(plat_ticks_since(now, wait_screen.began) / 1000, wait_screen.searching);
    fe_target = kept;
    screen_unlock(SURFACE_DRAW);
    screen_present();
}

bool session_wait_step()
{
    if (!pump_messages()) {
        // The loop ends on the quit message once the start has returned.
        post_quit(quit_exit_code());
        return false;
    }
    if (plat_key_down(DIK_ESCAPE)) {
        // The menus do not take the same Esc again once they are back.
        menu_in.escape_swallow = true;
        return false;
    }
    const uint32_t now = plat_ticks_ms();
    if (plat_ticks_since(now, wait_screen.last_present) >= SESSION_WAIT_PRESENT_MS) {
        wait_screen.last_present = now;
        if (wait_screen.open)
            wait_screen_show(now);
        else if (!glide_active)
            screen_present();  // a wait outside the menus': the software picture again
    }
    return true;
}

// The front end's outside entries: the multiplayer session and its enumeration, the program's
// 3dfx switch and intro-movie flag.
void frontend_hooks_install()
{
    frontend_hooks.net_session = [](int mode) {
        wait_screen_begin(false);
        const int r = list_net_session(mode);
        wait_screen_end();
        // Deviation: a failed network start also says why on stderr (the page shows it too).
        if (r != 1 && mode != NET_SESSION_STOP)
            std::fprintf(stderr, "murkdepth: the network game did not start: %s\n", list_session_status().c_str());
        return r;
    };
    frontend_hooks.net_session_status = [] {
        static std::string why;
        why = list_session_status();
        return why.c_str();
    };
    frontend_hooks.net_loss_reason = net_loss_reason;
    multiplayer_hooks.enum_sessions = [] {
        wait_screen_begin(true);
        session_list_record* r = list_enum_sessions(session_wait_step);
        wait_screen_end();
        return r;
    };
    multiplayer_hooks.listing_status = list_listing_status;
    multiplayer_hooks.recent_addresses = recent_addresses;
    multiplayer_hooks.join_address = [](const char* typed, std::string* why) {
        wait_screen_begin(false);
        const int r = join_address_menu_join(typed, why, session_wait_step);
        wait_screen_end();
        if (r != 1)
            std::fprintf(stderr, "murkdepth: cannot join %s: %s\n", printable_argument(typed).c_str(),
                         printable_argument(why->c_str()).c_str());
        return r;
    };
    multiplayer_hooks.port_mapping_status = list_port_mapping_status;
    multiplayer_hooks.reach_status = list_reach_status;
    multiplayer_hooks.introductions_status = list_introductions_status;
    multiplayer_hooks.listed_out_of_reach = list_out_of_reach;
    list_probe_answer_install();
    multiplayer_hooks.hosted_session = [](session_entry* entry, uint32_t* ticks) {
        *ticks = server_tick_count.load(std::memory_order_acquire);
        return dplay_own_session(entry);
    };
    frontend_hooks.toggle_3dfx = toggle_3dfx;
    frontend_hooks.intro_movie_unseen = [] { story_skip = false; };
    // A loaded game goes on without the intro movie.
    save_games_install([] { story_skip = true; });
}

} // namespace

void app_hooks_install()
{
    menu_settings_keep();
    port_mapping_keep();
    list_settings_keep();
    join_settings_keep();
    // Everything the shell calls above itself. The input timer's entries run on its thread: the
    // weapon selection over the shell's request bytes, the client's send tick only while a
    // session is open.
    shell_services_install({
        .window_proc = game_window_proc,
        .images_converted = menu_fonts_convert,
        .weapon_select = cycle_weapon_selection,
        .client_send_tick = client_send_tick,
    });
    pack_progress_hook_set(loading_picture);
    sim_out_hooks.sound_play = sound_play;
    sim_out_hooks.sound_stop = sound_stop;
    sim_out_hooks.force_feedback = force_feedback_play;
    sim_out_hooks.sound_reset = [] {
        sound_toggle_effects();
        sound_toggle_effects();
    };
    sim_out_hooks.screen_dirty = [] { screen_dirty = true; };
    // A player vehicle's class (player slot + 1) takes the texture variant of the slot's colour
    // and ship.
    sim_out_hooks.texture_reload = [](int class_code) {
        const int s = class_code - 1;
        if (s >= 0 && s < PLAYER_SLOTS)
            model_texture_variant_load(class_code, player_color[s], player_ship_type[s]);
    };
    sim_out_hooks.message = message_log_add;
    sim_out_hooks.ship_select_confirmed = ship_select_confirmed;
    camera_keys_source_set(camera_keys_read);
    weapon_selection_bind(weapon_cycle_request, digit_flags, &local_input.buttons);
    // The view entry draws the world on the board through the board renderer.
    sw_hooks.glide_world = glide_render_world;
    // Records of the world go out through the multiplayer layer (applied at once without a session).
    sim_out_hooks.net_queue_record = net_queue_record;
    sim_out_hooks.snapshot_send = snapshot_send_start;
    sim_out_hooks.frame_done = client_frame_done;
    // The session's handlers, transmit hooks and server step, before the input timer runs.
    net_session_install();
    // Everything the network layer calls above itself: the chat line's log, keys, capture and
    // drawing; the session's log, screen, levels, settings and wait step (the join pages' wait
    // screen, Esc and the quit message).
    net_services_install({
        .chat =
            {
                .message_log_add = message_log_add,
                .menu_visible = [] { return menu_visible; },
                .escape_swallow = [] { menu_in.escape_swallow = true; },
                .chat_key_down = [] { return keyboard_state[ChatKey].load(std::memory_order_relaxed) != 0; },
                .capturing = [] { return char_capture; },
                .capture = [](bool on) { on ? char_capture_on() : char_capture_off(); },
                .next_char = char_ring_get,
                .typing = [](bool on) { chat_typing = on; },
                .draw_line =
                    [](const char* text) {
                        overlay_text(text, 2, 2, 255, 255, 128);
                        redraw_next = true;
                    },
            },
        .session =
            {
                .message_log_clear = [] { message_log_add(nullptr); },
                .screen_mode_reset = [] { screen_mode = 0; },
                .deathmatch_level = [](int32_t n) -> int32_t {
                    if (n == 0 && join_link_level >= 0)
                        return join_link_level;  // the level of the server a join link named
                    const int32_t levels = int32_t(sizeof stage_level_dm / sizeof stage_level_dm[0]);
                    return n >= 1 && n <= levels ? stage_level_dm[n - 1] : -1;
                },
                .player_settings_save = [] { settings_save(3); },
                .wait_step = session_wait_step,
            },
    });
    frontend_hooks_install();
}

int app_startup_shutdown(uint32_t command)
{
    if (shutdown_done)
        return 1;
    input_hold = true;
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
    // Boxes are drawn in the game's own font: they show on a desktop without dialog programs or
    // fonts of its own.
    plat_dialog_set_font(font_for_boxes());
    start_failure.clear();
    start_cause.clear();
    if (app_startup_shutdown(APP_START) == 1) {
        app_replay_begin();
        main_loop();
        app_replay_end();
    } else {
        // The initialisation box keeps its text; stderr and the exit code say what failed. The
        // start ends at its failing step, so that step is the last one run.
        const std::string last = steps.empty() ? std::string() : steps.back();
        start_cause = failure_cause(last.substr(0, last.find(':')));
        start_failure = "murkdepth: the game cannot start: " + start_cause;
        std::fprintf(stderr, "%s\n", start_failure.c_str());
        app_startup_shutdown(APP_STOP_AFTER_FAILED_START);
    }
    app_startup_shutdown(APP_STOP);
    return 0;
}

const char* app_start_failure() { return start_failure.c_str(); }

int app_exit_code()
{
    if (!start_failure.empty())
        return APP_EXIT_START_FAILED;
    // A playback that an end signal ended before its verdict checked nothing: not the 0 of every
    // check matched.
    if (app_replay_mode() == replay_mode::play && !app_replay_judged())
        if (const int sig = plat_end_signal())
            return APP_EXIT_SIGNAL_BASE + sig;
    return quit_exit_code();
}

const char* app_command_line() { return command_line.c_str(); }
void app_command_line_set(const char* line) { command_line = line ? line : ""; }
int app_step_count() { return int(steps.size()); }
const char* app_step_at(int i) { return (i >= 0 && i < int(steps.size())) ? steps[size_t(i)].c_str() : ""; }
#if MD_FAULTS
void app_step_fail(const char* name)
{
    if (name == nullptr)
        failing_steps.clear();
    else
        failing_steps.emplace_back(name);
}
#endif
