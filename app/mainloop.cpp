/*
 * Runs the game pass by pass: upkeep of CD, input timer and keys, then the playback's feed, the
 * world step, a requested mission end, the choice of screen and its drawing. The screen is chosen
 * afresh in every drawn pass from story_state, briefing_state and the docking state, and a change
 * of it starts a fade between two stored pictures. A mission end holds input and the world through
 * input_hold and sim_suspend until frame_render sees the briefing screen finish.
 */
#include "app/mainloop.h"

#include "cockpit/cockpit.h"
#include "engine/soft/soft.h"
#include "platform/clock.h"
#include "platform/video.h"
#include "app/app.h"
#include "app/replay_run.h"
#include "app/spine.h"
#include "app/view_reuse.h"
#include "frontend/briefing.h"
#include "frontend/campaign.h"
#include "frontend/menu.h"
#include "net/transport/transport.h"
#include "sim/sim_step.h"
#include "system/command.h"
#include "system/game_flags.h"
#include "system/pixel.h"

int32_t screen_mode = 0;
bool app_active = true;
int32_t mission_end_score = 0;
int32_t mission_end_ticks = 0;
bool story_skip = false;
int32_t briefing_only_mission = 0;
std::atomic<uint32_t> main_loop_passes{0};
uint32_t main_loop_pass_limit = 0;

namespace {

constexpr uint32_t FADE_MS = 500;

void cd_poll()
{
    if (!EnableCDMusic || !cd_device || cd_stopped || cd_suspended)
        return;
    // With no next track cd_stopped is set, so later polls leave at the test above instead of
    // asking the drive again.
    if (!cd_is_playing() && cd_next_track(0) == 0)
        cd_stopped = true;
}

// Restarts the input timer when its mean period has drifted outside 80 to 150 ms. After 3000 ms,
// 30 calls give 100 and it is left alone; 15 calls give 200 and it is restarted.
void timer_health()
{
    uint32_t elapsed = plat_ticks_since(plat_ticks_ms(), timer_start_tick);
    if (elapsed <= 2000)
        return;
    // A timer that never fired counts as one call: this avoids a division by zero and gives an
    // average above 2000, which forces the restart.
    uint32_t count = timer_call_count;
    if (count == 0)
        count = 1;
    uint32_t average = elapsed / count;
    if (average < 80 || average > 150) {
        input_timer(CMD_STOP);
        input_timer(CMD_START);
    }
}

bool inactive()
{
    // Full screen and Glide stop drawing as soon as the focus is lost; a window goes on drawing
    // behind others until it is minimised.
    if (glide_active || full_screen)
        return !app_active;
    return window_minimised();
}

void mission_end()
{
    if (game_flags & GAME_FLAG_FRONT_END) {
        mission_end_request = 0;
        return;
    }
    if (mission_end_request != 1 && mission_end_request != 2)
        return;
    // A playback's world ends where its recording ended: the request stays as recorded.
    if (main_loop_replay_pass)
        return;
    // A recording ends on the world as its last tick left it, before the request is taken.
    app_replay_mission_end(mission_end_request);
    input_hold = true;
    int request = mission_end_request;
    mission_end_request = 0;
    mission_end_score = player_score_own;
    // Counted from the player's own join, not from the world's start: joined at tick 200 and ended
    // at 1400 gives 1200.
    mission_end_ticks = sim_tick - player_join_tick_own;
    // The debriefing shows them and adds them to the campaign's.
    mission_score = mission_end_score;
    mission_time = mission_end_ticks;
    // Holds the world through a bit of its own, so other holds in sim_suspend are kept;
    // frame_render clears it when the debriefing ends.
    sim_suspend |= 0x10000;
    briefing_state = request == 1 ? 2 : 3;
    // No screen is numbered 0 in choose_screen, so the pass that called this sees a difference and
    // runs screen_change.
    screen_mode = 0;
}

// The order is the priority: a movie goes before a briefing, and a briefing before the docking
// screens.
int32_t choose_screen()
{
    if (story_state != 0)
        return 5;
    if (briefing_state != 0)
        return 4;
    if (view_object_docking && !(game_flags & GAME_FLAG_FRONT_END))
        return ship_select_pending ? 3 : 2;
    return 1;
}

void cd_music_for(int32_t mode)
{
    bool front_end = (game_flags & GAME_FLAG_FRONT_END) != 0;
    bool on = (mode == 1 && !front_end) || mode == 2 || mode == 3 ||
              (mode == 4 && briefing_state == 1 && !front_end);
    if (on) {
        cd_suspended = false;
        if (!cd_device)
            cd_startup_shutdown(CMD_START);
    } else {
        cd_suspended = true;
        if (cd_device)
            cd_startup_shutdown(CMD_STOP);
    }
}

void screen_change(int32_t next)
{
    switch (screen_mode) {
    case 2: dock_screen(CMD_STOP); break;
    case 3: ship_select_screen(CMD_STOP); break;
    case 4: briefing_screen(CMD_STOP); break;
    default: break;
    }
    cd_music_for(next);
    screen_dirty = true;
    // Must be set before frame_render, which dispatches on it, and after the switch above, which
    // needs the old screen to stop it.
    screen_mode = next;
    frame_render();
    screen_copy(fade_new_picture, 1);
    screen_copy(fade_old_picture, 0);
    fade_done = false;
    fade_start_tick = plat_ticks_ms();
}

void draw()
{
    if (!fade_done) {
        uint32_t elapsed = plat_ticks_since(plat_ticks_ms(), fade_start_tick);
        if (elapsed >= FADE_MS) {
            fade_done = true;
            // The pass clears screen_dirty after drawing, so the request for a full redraw is
            // carried to the next pass in redraw_next.
            redraw_next = true;
            frame_render();
            return;
        }
        // Runs from 0 to 255: 250 ms gives 128 and 499 ms gives 255. During the fade the two
        // stored pictures are blended and frame_render is not called, so the new screen does not
        // advance.
        fade_level = int32_t(elapsed * 256u / FADE_MS);
        if (display_is_565)
            fade_tables_565(fade_level);
        else
            fade_tables_555(fade_level);
        if (void* surface = screen_lock(129)) {
            fade_blend(surface);
            screen_unlock(129);
        }
        return;
    }
    if ((game_flags & GAME_FLAG_FRONT_END) && cd_suspended && screen_mode != 5)
        stream_sound_play(2);
    frame_render();
}

uint32_t timed_start() { return plat_ticks_ms(); }
uint32_t timed_since(uint32_t start) { return plat_ticks_since(plat_ticks_ms(), start); }

// State 1 plays the intro; any other non-zero state plays the second movie and enters the hall of
// fame when it ends or is skipped. Clearing story_state lets choose_screen leave mode 5 in the
// next drawn pass.
void render_movies()
{
    if (story_state == 1) {
        if (briefing_only_mission)
            story_skip = true;
        if (!story_skip) {
            if (movie_play(0, 0, 64, 0) == -1 || skip_key_pressed()) {
                story_skip = true;
                movie_play(0, 0, 64, -1);
            }
            intro_story_frame();
        }
        if (story_skip)
            story_state = 0;
        return;
    }
    if (skip_key_pressed() || movie_play(1, 0, 64, 0) == -1) {
        movie_play(1, 0, 64, -1);
        story_state = 0;
        hall_of_fame_insert();
    }
}

// The 3-D view of one frame: into the locked drawing surface, or Glide's own buffer.
void view_draw()
{
    view_target t;
    t.width = screen_width_f;
    t.height = screen_height_f;
    t.pitch = screen_pitch_f;
    t.buffer_count = screen_buffer_count;
    t.dirty = screen_dirty;
    t.glide = glide_active;
    t.low_res = low_res_active;
    t.light_mode = EnableLightMode;
    t.menu_visible = menu_visible;
    if (!t.glide) {
        // Light mode draws every other row: the cockpit's instrument areas are cleared first.
        if (EnableLightMode)
            view_clear_rects(8);
        t.pixels = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    }
    view_render_frame(t);
    if (t.pixels)
        screen_unlock(SURFACE_DRAW);
}

} // namespace

void frame_render()
{
    switch (screen_mode) {
    case 1: {
        uint32_t t = timed_start();
        // A menu with its own backdrop covers the view, so the 3-D drawing is saved, except while
        // the idle attract mode shows the game behind it.
        bool hidden = menu_visible && menu_backdrop && !menu_idle_attract;
        if (!hidden && render_suppress == 0)
            view_reuse_draw(view_draw);
        time_engine = timed_since(t);
        t = timed_start();
        cockpit(CMD_FRAME);
        time_cockpit = timed_since(t);
        break;
    }
    case 2: dock_screen(CMD_FRAME); break;
    case 3: ship_select_screen(CMD_FRAME); break;
    case 4:
        if (briefing_screen(CMD_FRAME) == 2) {
            briefing_state = 0;
            input_hold = false;
            // Clears bits 16 to 23, the one mission_end set among them, and keeps the rest:
            // 0x10001 becomes 1, and the world stays held.
            sim_suspend &= 0xFF00FFFFu;
            if (briefing_only_mission)
                post_quit(0);
        }
        break;
    case 5: render_movies(); break;
    default: break;
    }
    uint32_t t = timed_start();
    menu_frame(CMD_FRAME);
    time_menu = timed_since(t);
}

void main_loop_pass()
{
    main_loop_passes.fetch_add(1, std::memory_order_relaxed);
    cd_poll();
    timer_health();
    keyboard_flags_update();
    if (redraw_next) {
        screen_dirty = true;
        redraw_next = false;
    }
    if (net_loss_count >= 2)
        network_lost_return();

    time_phys = time_engine = time_cockpit = time_menu = 0;
    sound_reap_channels();
    // Fed before the world step, so that recorded input can be run in this same pass.
    if (main_loop_replay_pass)
        main_loop_replay_pass();
    // A player in a network game may be given its world again: the ring restart and the fresh
    // world run here, on the main thread, and the world does not step while it waits for it.
    if (game_flags & GAME_FLAG_SESSION)
        client_world_start_apply();
    if (sim_suspend == 0 && !client_world_waiting()) {
        uint32_t t = timed_start();
        world_step();
        time_phys = timed_since(t);
    }
    // Nothing is drawn while inactive; the pass still waits a display refresh instead of
    // running the loop flat out.
    if (inactive()) {
        plat_video_wait_refresh();
        return;
    }

    mission_end();
    int32_t next = choose_screen();
    if (next != screen_mode)
        screen_change(next);
    if ((game_flags & GAME_FLAG_FRONT_END) && cd_device) {
        cd_suspended = true;
        cd_startup_shutdown(CMD_STOP);
    }
    draw();

    sound_update();
    if (game_flags & GAME_FLAG_SESSION)
        chat_line(nullptr);
    screen_dirty = false;
    screen_present();
}

void main_loop()
{
    uint32_t passes = 0;
    while (!exit_to_web && pump_messages() && !shutdown_done) {
        main_loop_pass();
        // A limit of 0 skips the count altogether. The equality posts the quit once, and the loop
        // itself ends when pump_messages returns false.
        if (main_loop_pass_limit && ++passes == main_loop_pass_limit)
            post_quit(0);
    }
}
