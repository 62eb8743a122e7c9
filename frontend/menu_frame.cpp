// The menu frame driver: the menu layer's single entry, its first-frame loads, the one-shot menu
// input, the attract mode, the scoreboard decision, page transitions, the ticker and cursor, the
// deferred actions, and the state routines the actions share (close, set switch, return to the
// main menu, start a campaign).
#include "frontend/menu.h"

#include "cockpit/messages.h"
#include "core/core.h"
#include "engine/soft/soft.h"
#include "frontend/campaign.h"
#include "frontend/menu_assets.h"
#include "frontend/menu_font.h"
#include "frontend/multiplayer.h"
#include "frontend/save_games.h"
#include "net/transport/dplay_game.h"
#include "net/transport/score_report.h"
#include "net/transport/session.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "shell/bindings.h"
#include "system/cmdline.h"
#include "shell/dlls.h"
#include "shell/images.h"
#include "shell/input_devices.h"
#include "shell/input_timer.h"
#include "shell/settings.h"
#include "shell/sound.h"
#include "shell/stream.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/mission.h"
#include "sim/replay.h"
#include "sim/sim_step.h"
#include "system/command.h"
#include "system/game_flags.h"
#include "system/quit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

uint8_t menu_page_wanted = 0;
char network_lost_reason[64] = "";
uint8_t menu_page_shown = 0;
uint8_t menu_set = 0;
int8_t menu_set_requested = -1;
uint8_t menu_set_other_page = 0;
bool menu_visible = true;
uint8_t menu_page_return = 0;
int32_t menu_item_selected_index = 0;
int32_t menu_item_option = -1;
uint8_t menu_slot_index = 0;
uint8_t menu_text_field = 0;
bool menu_activity = false;
uint8_t menu_page_drawn_last = 0xFF;
uint8_t* menu_label_end = nullptr;
uint8_t menu_deferred_action = 0;
bool menu_deferred_delay = false;
bool menu_hide_cursor = false;
bool attract_mode = false;
bool& menu_idle_attract = attract_mode;
bool key_down_flag_seen = false;
menu_transition_record menu_transition{};
bool menu_input_flag = false;
menu_input_record menu_in{};
bool menu_edit_running = false;
int briefing_state = 0;
int story_state = 0;
bool ship_select_pending = false;
bool intro_movie_seen_cleared = false;
int32_t stage_level_bc[14];
int32_t stage_level_dm[16];
frontend_hooks_record frontend_hooks;
menu_assets_record menu_assets;
int32_t menu_final_game_time = 0;

namespace {

// DirectInput key codes the menus read.
constexpr uint8_t KEY_ESCAPE = 0x01;
constexpr uint8_t KEY_BACKSPACE = 0x0E;
constexpr uint8_t KEY_ENTER = 0x1C;
constexpr uint8_t KEY_PAD_ENTER = 0x9C;
constexpr uint8_t KEY_PAD_STAR = 0x37;
constexpr uint8_t KEY_LEFT_ALT = 0x38;
constexpr uint8_t KEY_RIGHT_ALT = 0xB8;
constexpr uint8_t KEY_UP = 0xC8;
constexpr uint8_t KEY_DOWN = 0xD0;
constexpr uint8_t KEY_LEFT = 0xCB;
constexpr uint8_t KEY_RIGHT = 0xCD;

constexpr uint32_t IDLE_ATTRACT_MS = 30000;
constexpr uint32_t TRANSITION_STEP_MS = 15;

bool loaded = false;
uint32_t idle_start = 0;
uint32_t idle_sampled = 0;
bool visible_last = true;
uint8_t set_last = 0;
bool scoreboard_shown = false;
uint8_t page_shown_last_frame = 0xFF;
uint16_t cursor_save[60 * 40];
cursor_box cursor{};
std::string load_failure;
bool load_refusal_reported = false; // the failed load's report is made once

// Last frame's held states.
struct held_record {
    bool up, down, left, right, escape, backspace, enter, left_button, right_button;
    int32_t x, y;
} held_last{};
bool skip_left_last = false;
// The shell's count of fresh mouse readings seen by the last poll.
uint32_t fresh_readings_seen = 0;

bool key(uint8_t k) { return plat_key_down(k); }

// The keys held now count as held last frame: a key that is still down when the menus come back
// (the debriefing's Enter that chose "menu") does not also act on the page shown.
void keys_taken_as_held()
{
    held_last.up = key(KEY_UP);
    held_last.down = key(KEY_DOWN);
    held_last.left = key(KEY_LEFT);
    held_last.right = key(KEY_RIGHT);
    held_last.escape = key(KEY_ESCAPE);
    held_last.backspace = key(KEY_BACKSPACE);
    held_last.enter = key(KEY_ENTER) || key(KEY_PAD_ENTER);
}

void release_assets()
{
    multiplayer_reset();
    fe_sprite_release(menu_assets.cursor);
    fe_sprite_release(menu_assets.cursor_select);
    fe_sprite_release(menu_assets.attract);
    fe_sprite_release(menu_assets.logo);
    for (auto& type : menu_assets.ships)
        for (auto& s : type)
            fe_sprite_release(s);
    for (auto& s : menu_assets.ticker_ends)
        fe_sprite_release(s);
    for (auto& s : menu_assets.slider)
        fe_sprite_release(s);
    menu_fonts_release();
    menu_background_release();
    menu_sprite_release();
    fe_picture_release(menu_assets.side);
    menu_assets.side_held = 0;
}

// Stage lists from the first 16 level records.
void stage_lists()
{
    level_table_load();
    menu_page* set = menu_sets[menu_set];
    int bc = 0, dm = 0;
    for (int level = 0; level < 16 && level < LEVEL_COUNT; ++level) {
        const level_record& rec = level_table[level];
        char name[sizeof rec.name + 1];
        std::snprintf(name, sizeof name, "%.*s", int(sizeof rec.name), rec.name);
        if (!name[0])
            continue;
        const uint8_t deathmatch = reinterpret_cast<const uint8_t*>(&rec)[1200];
        if (deathmatch == 0) {
            if (bc < 14) {
                menu_item& it = set[21].items[bc];
                menu_label_set(it, name);
                // Stages past the table's eight items lead where the others do.
                it.action = set[21].items[0].action;
                it.target = set[21].items[0].target;
                stage_level_bc[bc++] = level;
            }
        } else if (dm < 16) {
            menu_item& it = dm < 8 ? set[28].items[dm] : set[29].items[dm - 8];
            menu_label_set(it, name);
            stage_level_dm[dm++] = level;
        }
    }
    set[21].count = uint8_t(bc);
    for (int i = bc; i < 8; ++i)
        menu_label_set(set[21].items[i], "");
    if (dm <= 8) {
        set[28].count = uint8_t(dm);
        set[29].count = 0;
        for (int i = dm; i < 8; ++i)
            menu_label_set(set[28].items[i], "");
        set[12].items[1].disabled = 1;
    } else {
        set[28].count = 8;
        set[29].count = uint8_t(dm - 8);
        for (int i = dm - 8; i < 8; ++i)
            menu_label_set(set[29].items[i], "");
        set[12].items[1].disabled = 0;
    }
}

bool load_all()
{
    if (time_limit_ticks > 24000000u)
        time_limit_ticks = 24000000u;
    std::snprintf(time_limit_text, sizeof time_limit_text, "%d", int(time_limit_ticks / 2400u));
    std::snprintf(kill_limit_text, sizeof kill_limit_text, "%d", int(kill_limit));

    if (menu_backdrop ? !menu_background(1) : !menu_sprite_load())
        return false;
    if (!fe_sprite_load("mouse.lcc", menu_assets.cursor) || !fe_sprite_load("mousesel.lcc", menu_assets.cursor_select) ||
        !fe_sprite_load("demomode.lcc", menu_assets.attract))
        return false;
    if (!menu_fonts_load()) {
        load_failure = menu_font_failure();
        return false;
    }
    char name[32];
    for (int c = 0; c < 16; ++c) {
        std::snprintf(name, sizeof name, "ms%d.lcc", c);
        if (!fe_sprite_load(name, menu_assets.ships[0][c]))
            return false;
        std::snprintf(name, sizeof name, "mp%d.lcc", c);
        if (!fe_sprite_load(name, menu_assets.ships[1][c]))
            return false;
    }
    for (int k = 0; k < 2; ++k) {
        std::snprintf(name, sizeof name, "mscroll%d.lcc", k);
        if (!fe_sprite_load(name, menu_assets.ticker_ends[k]))
            return false;
    }
    for (int k = 0; k < 6; ++k) {
        std::snprintf(name, sizeof name, "mslide%d.lcc", k);
        if (!fe_sprite_load(name, menu_assets.slider[k]))
            return false;
    }
    if (!fe_sprite_load("vext.lcc", menu_assets.logo))
        return false;

    fade_tables_build();
    stage_lists();
    menu_label_lengths();
    control_bindings_backup();
    hall_of_fame_sanitise();
    hall_of_fame_sort();
    menu_options_take_settings();
    menu_sets[0][0].items[1].disabled = dplay_ready.load(std::memory_order_acquire) ? 0 : 1;

    menu_page_wanted = 0;
    if (network_mode != 0) {
        menu_set_first_item(1);
        menu_set = 1;
        menu_set_requested = -1;
        menu_sets[1][18].count = 4;
        menu_page_wanted = 18;
        menu_label_set(menu_sets[1][9].items[1], "quit to lobby");
    }
    welcome_ticker_reset();
    control_presets_detect();
    // The first frame compares the mouse with where it is now: loading is not a move or a click.
    held_last.x = mouse_state.x;
    held_last.y = mouse_state.y;
    held_last.left_button = (mouse_state.buttons & MOUSE_LEFT_DOWN) != 0;
    held_last.right_button = (mouse_state.buttons & MOUSE_RIGHT_DOWN) != 0;
    menu_transition = {};
    menu_transition_style_step = -1;
    menu_page_shown = menu_page_wanted;
    menu_idle_restart();
    return true;
}

void redraw_request() { redraw_next = true; }

void clear_one_shots()
{
    menu_in.up = menu_in.down = menu_in.left = menu_in.right = false;
    menu_in.escape = menu_in.backspace = menu_in.enter = false;
}

void clear_clicks()
{
    menu_in.left_click = menu_in.right_click = menu_in.double_click = false;
}

uint8_t* at(int32_t x, int32_t y) { return fe_target.pixels + int64_t(y) * fe_target.pitch + int64_t(x) * 2; }

bool session_running() { return (game_flags & GAME_FLAG_SESSION) != 0; }

void draw_scoreboard()
{
    uint8_t* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!surface)
        return;
    fe_target = fe_surface{surface, screen_pitch, 640, 480};
    scoreboard_draw();
    screen_unlock(SURFACE_DRAW);
}

// Returns true when the menu is replaced by the scoreboard this frame (the frame ends).
bool scoreboard_step()
{
    if (!scoreboard_shown) {
        if (!menu_visible && !chat_typing && menu_in.backspace_held && session_running())
            scoreboard_shown = true;
        if (game_over) {
            online_score_report();
            menu_final_game_time = sim_tick;
            scoreboard_shown = true;
        }
    } else if (!game_over) {
        if (menu_visible || chat_typing || !menu_in.backspace_held || !session_running()) {
            scoreboard_shown = false;
            redraw_request();
            draw_scoreboard();  // the board is still drawn in this frame
            return !menu_visible;
        }
    } else if (menu_in.enter || menu_in.escape || menu_in.left_click || menu_in.right_click || menu_in.double_click) {
        return_to_menu(0);
        game_over = 0;
        scoreboard_shown = false;
        redraw_request();
        menu_final_game_time = 0;
        return true;
    }
    if (!menu_visible) {
        if (scoreboard_shown)
            draw_scoreboard();
        return true;
    }
    if (scoreboard_shown) {
        draw_scoreboard();
        return true;
    }
    return false;
}

void idle_step()
{
    if (menu_set != 0 || !(game_flags & GAME_FLAG_FRONT_END))
        return;
    const uint32_t now = plat_ticks_ms();
    idle_sampled = now;
    if (menu_visible == visible_last && menu_set == set_last) {
        if (any_key_pressed || menu_activity || menu_in.left_click || menu_in.right_click) {
            idle_start = now;
            any_key_pressed = false;
        } else if (plat_ticks_since(now, idle_start) > IDLE_ATTRACT_MS) {
            attract_mode = true;
        }
    } else {
        idle_start = now;
    }
    visible_last = menu_visible;
    set_last = menu_set;
}

void transition_step()
{
    const uint32_t now = plat_ticks_ms();
    if (!menu_transition.active && menu_page_shown != menu_page_wanted) {
        menu_transition.active = true;
        menu_transition.step = menu_page_shown > PAGE_HALL_OF_FAME ? 15 : 0;
        menu_transition.start = now;
    }
    if (menu_transition.active) {
        const uint32_t steps = plat_ticks_since(now, menu_transition.start) / TRANSITION_STEP_MS;
        menu_transition.start += steps * TRANSITION_STEP_MS;
        menu_transition.step += int32_t(steps > 64 ? 64 : steps);
        if (menu_transition.step >= 16) {
            menu_page_shown = menu_page_wanted;
            if (menu_page_wanted > PAGE_HALL_OF_FAME)
                menu_transition.step = 32;
        }
        if (menu_transition.step >= 32)
            menu_transition = {};
    }
    if (menu_transition.active) {
        menu_transition_style_step = menu_transition.step;
        clear_one_shots();
        clear_clicks();
    } else {
        menu_transition_style_step = -1;
    }
}

void draw_background()
{
    const uint8_t shown = menu_page_shown;
    if (shown < PAGE_CONTROL_DEFINE) {
        if (menu_backdrop) {
            if (menu_background(1))
                menu_background_blit();
        } else if (menu_sprite_load()) {
            lcc_sprite_draw(menu_assets.panel, fe_target.pixels);
        }
        return;
    }
    int n = 0;
    if (shown == PAGE_CREDITS_1)
        n = 3;
    else if (shown == PAGE_CREDITS_2)
        n = 4;
    else if (shown == PAGE_ROLES)
        n = 5;
    else if (menu_backdrop)
        n = 2;
    if (n && menu_background(n))
        menu_background_blit();
}

void ticker_step()
{
    welcome_ticker();
    const bool was = menu_chain_shown != 0;
    if (menu_page_shown < PAGE_CONTROL_DEFINE) {
        for (int r = 0; r < TICKER_ROWS; ++r)
            std::memcpy(at(210, 443 + r), &ticker_strip[r * TICKER_STRIP_PIXELS + 14], 320 * 2);
        lcc_sprite_draw(menu_assets.ticker_ends[0], at(210, 443));
        lcc_sprite_draw(menu_assets.ticker_ends[1], at(515, 443));
        menu_chain_shown = 1;
        if (!was)
            redraw_request();
    } else {
        menu_chain_shown = 0;
        if (was)
            redraw_request();
    }
    if (attract_mode) {
        redraw_request();
        menu_chain_shown = 0;
    }
}

void cursor_step()
{
    cursor.x = menu_in.mouse_x < 0 ? 0 : menu_in.mouse_x > 639 ? 639 : menu_in.mouse_x;
    cursor.y = menu_in.mouse_y < 0 ? 0 : menu_in.mouse_y > 479 ? 479 : menu_in.mouse_y;
    cursor.width = 640 - cursor.x < 60 ? 640 - cursor.x : 60;
    cursor.height = 480 - cursor.y < 40 ? 480 - cursor.y : 40;
    cursor.sprite = &menu_assets.cursor;
    cursor.save = cursor_save;
    if (cursor_hidden && !menu_deferred_action)
        cursor_draw(cursor, fe_target.pixels, false, true);
}

void run_deferred()
{
    const uint8_t action = menu_deferred_action;
    switch (action) {
    case 1: start_single_player(0); break;
    case 2: join_deathmatch_game(); break;
    case 3: start_deathmatch_server(); break;
    case 4: join_lobby_game(); break;
    case 5: load_game(); break;
    case 6: request_exit_to_web(); break;
    case JOIN_ADDRESS_ACTION: join_address_game(); break;
    default: break;
    }
    menu_deferred_action = 0;
    menu_hide_cursor = false;
}

// A damaged data pack can leave the attract world or a mission world unstartable; the game then
// ends in order with the reason on stderr instead of running without a world.
bool world_started_or_quit()
{
    // A refused level asset ends the game too, though the world could start without it.
    if (world_start(nullptr) == 1 && !asset_refused_name()[0])
        return true;
    std::fprintf(stderr, "murkdepth: the level's assets cannot be loaded: \"%s\" %s\n", asset_refused_name(),
                 asset_refused_why());
    post_quit(1);
    return false;
}

// Ends the network session and brings back the menus' world with the main set shown.
void front_end_world()
{
    // A recorded game ends on the world as it was played, before the session's end resets the
    // player's slot and the rules.
    if (replay_recording())
        replay_record_finish(0);
    if (frontend_hooks.net_session)
        frontend_hooks.net_session(NET_SESSION_STOP);
    game_flags = GAME_FLAG_FRONT_END;
    current_level = 3;
    world_started_or_quit();
    menu_set = 0;
    menu_set_requested = -1;
    menu_visible = true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Asset loaders.

namespace {

// A buffer whose read failed is taken out of the registry again and freed, so the next frame's
// retry starts from the same registry; the file is named for the report.
bool kept(const char* name, void*& buffer, bool good)
{
    if (good)
        return true;
    if (buffer && (!image_unregister(&buffer) || buffer))
        mem_free(&buffer);
    load_failure = name;
    return false;
}

} // namespace

bool fe_sprite_load(const char* name, fe_sprite& out)
{
    if (out.data)
        return true;
    const uint32_t size = pack_file_size(name);
    if (size == 0) {
        load_failure = name;
        return false;
    }
    void* buffer = mem_alloc(size);
    const uint32_t n = buffer ? image_register_lcc(name, buffer, size) : 0;
    if (!kept(name, buffer, n != 0))
        return false;
    out.data = static_cast<uint8_t*>(buffer);
    out.size = n;
    return true;
}

void fe_sprite_release(fe_sprite& s)
{
    if (s.data)
        image_unregister(&s.data);
    s = fe_sprite{};
}

bool fe_picture_load(const char* name, uint32_t bytes, fe_picture& out)
{
    if (out.data)
        return true;
    void* buffer = mem_alloc(bytes);
    if (!kept(name, buffer, buffer && image_register_565(name, buffer, bytes) == bytes))
        return false;
    out.data = static_cast<uint16_t*>(buffer);
    out.size = bytes;
    return true;
}

void fe_picture_release(fe_picture& p)
{
    if (p.data)
        image_unregister(&p.data);
    p = fe_picture{};
}

const char* fe_load_failure() { return load_failure.c_str(); }

void fe_load_refused()
{
    if (load_failure.empty() || load_refusal_reported)
        return;
    load_refusal_reported = true;
    // The fonts report "<file> (<reason>)".
    const size_t paren = load_failure.find(" (");
    const std::string why = paren == std::string::npos || load_failure.back() != ')'
                                ? std::string("is missing or damaged")
                                : "was refused: " + load_failure.substr(paren + 2, load_failure.size() - paren - 3);
    std::fprintf(stderr, "murkdepth: the menus cannot be loaded: the file \"%s\" in the data pack %s %s\n",
                 load_failure.substr(0, paren).c_str(), pack_file_name(), why.c_str());
    post_quit(1);
}

// ---------------------------------------------------------------------------------------------
// Input.

void menu_keys_poll()
{
    held_record now = held_last;
    now.up = key(KEY_UP) || mouse_wheel > 0;
    now.down = key(KEY_DOWN) || mouse_wheel < 0;
    now.left = key(KEY_LEFT);
    now.right = key(KEY_RIGHT);
    now.escape = key(KEY_ESCAPE);
    now.backspace = key(KEY_BACKSPACE);
    // The keypad's Enter counts as Enter. Enter with Alt held is the full-screen hot key, not the
    // menus' Enter: it would also activate the selected item.
    now.enter = ((key(KEY_ENTER) || key(KEY_PAD_ENTER)) && !key(KEY_LEFT_ALT) && !key(KEY_RIGHT_ALT)) ||
                (mouse_buttons.load(std::memory_order_relaxed) & 0x100u) != 0;

    menu_in.up = now.up && !held_last.up;
    menu_in.down = now.down && !held_last.down;
    menu_in.left = now.left && !held_last.left;
    menu_in.right = now.right && !held_last.right;
    menu_in.escape = now.escape && !held_last.escape;
    menu_in.backspace = now.backspace && !held_last.backspace;
    menu_in.enter = now.enter && !held_last.enter;
    menu_in.up_held = now.up;
    menu_in.down_held = now.down;
    menu_in.left_held = now.left;
    menu_in.right_held = now.right;
    menu_in.escape_held = now.escape;
    menu_in.backspace_held = now.backspace;
    menu_in.enter_held = now.enter;

    if (menu_in.escape_swallow) {
        menu_in.escape = false;
        if (!now.escape)
            menu_in.escape_swallow = false;
    }
    if (menu_in.enter_block_count > 0) {
        --menu_in.enter_block_count;
        menu_in.enter = false;
    }
    if (menu_in.enter_block) {
        menu_in.enter = false;
        if (!now.enter)
            menu_in.enter_block = false;
    }
    if (menu_transition.active)
        clear_one_shots();

    held_last.up = now.up;
    held_last.down = now.down;
    held_last.left = now.left;
    held_last.right = now.right;
    held_last.escape = now.escape;
    held_last.backspace = now.backspace;
    held_last.enter = now.enter;

    if (mission_end_key_on && key(KEY_PAD_STAR) && !session_running() && mission_end_request == 0)
        mission_end_request = 2;
}

void menu_mouse_poll()
{
    const int32_t x = mouse_state.x, y = mouse_state.y;
    const bool left = (mouse_state.buttons & MOUSE_LEFT_DOWN) != 0;
    const bool right = (mouse_state.buttons & MOUSE_RIGHT_DOWN) != 0;
    menu_in.mouse_x = x;
    menu_in.mouse_y = y;
    menu_in.moved = x != held_last.x || y != held_last.y;
    // The first reading after the start, Alt+F2 or a full-screen switch is where the pointer
    // already rested, not a move: the hit test would take the selection from the item selected
    // on entry (Enter right after the start would then do nothing).
    if (mouse_fresh_readings != fresh_readings_seen) {
        fresh_readings_seen = mouse_fresh_readings;
        menu_in.moved = false;
    }
    menu_in.left_click = left && !held_last.left_button;
    menu_in.right_click = right && !held_last.right_button;
    menu_in.button_changed = left != held_last.left_button || right != held_last.right_button;
    menu_in.left_button_held = left;
    menu_in.right_button_held = right;
    menu_in.double_click = false;
    if (mouse_state.buttons & MOUSE_LEFT_DOUBLE) {
        mouse_state.buttons &= ~(MOUSE_LEFT_DOUBLE | MOUSE_RIGHT_DOUBLE);
        menu_in.left_click = false;
        menu_in.double_click = true;
    }
    held_last.x = x;
    held_last.y = y;
    held_last.left_button = left;
    held_last.right_button = right;
    if (control_capture_running) {
        menu_in.right_click = false;
        menu_in.right_button_held = false;
    }
    if (menu_transition.active)
        clear_clicks();
    menu_in.cursor_shown_by_shell = !cursor_hidden;
}

// Deviation: the page shown when the attract mode ends keeps its selection, and one left without
// any (the pointer had moved off the items) gets its first usable item, so Enter acts for a player
// on keys alone; the pointer's position then is where it rests, not a move.
void attract_end_selection()
{
    if (menu_page_shown >= MENU_PAGES)
        return;
    menu_page& pg = menu_sets[menu_set][menu_page_shown];
    const int n = pg.count < MENU_ITEMS ? pg.count : MENU_ITEMS;
    for (int i = 0; i < n; ++i)
        if (pg.items[i].selected)
            return;
    for (int i = 0; i < n; ++i)
        if (!pg.items[i].disabled) {
            pg.items[i].selected = 1;
            break;
        }
    held_last.x = menu_in.mouse_x;
    held_last.y = menu_in.mouse_y;
}

bool skip_key_pressed()
{
    const bool left = (mouse_state.buttons & MOUSE_LEFT_DOWN) != 0;
    const bool press = left && !skip_left_last;
    skip_left_last = left;
    menu_in.escape_swallow = true;
    if (press || any_key_pressed) {
        any_key_pressed = false;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// State routines.

void menu_sound(uint32_t id) { screen_sound_play(sound_screen::menu, id, 0x0F000000u); }

void menu_idle_restart()
{
    idle_start = plat_ticks_ms();
    idle_sampled = idle_start;
}

void menu_close()
{
    // A text edit does not outlive the menu: a save-name edit left open would otherwise commit
    // (and save the game then running) the next time the menu is drawn.
    menu_text_abandon();
    menu_page_wanted = menu_page_shown = 0;
    menu_transition = {};
    menu_transition_style_step = -1;
    menu_visible = false;
    redraw_request();
    menu_input_flag = false;
    controls_blocked.store(false, std::memory_order_release);
    menu_hide_cursor = false;
    menu_deferred_action = 0;
    menu_deferred_delay = false;
    ship_select_enter_held();
}

void menu_set_switch()
{
    if (menu_set_requested < 0)
        return;
    const uint8_t requested = uint8_t(menu_set_requested);
    menu_set_requested = -1;
    if (requested == menu_set || requested > 1)
        return;
    const uint8_t remembered = menu_set_other_page;
    menu_set_other_page = menu_set == 0 ? menu_page_shown : 0;
    menu_set = requested;
    menu_page_wanted = remembered;
}

void menu_set_first_item(int n)
{
    const menu_item& from = menu_sets[1][0].items[n == 0 ? 4 : 5];
    menu_item& to = menu_sets[1][0].items[0];
    std::memcpy(to.label, from.label, sizeof to.label);
    to.target = from.target;
    menu_label_set(to, from.label);
}

void screens_release()
{
    briefing_screen(CMD_STOP);
    dock_screen(CMD_STOP);
    ship_select_screen(CMD_STOP);
}

void return_to_menu(uint8_t page)
{
    if (network_mode != 0) {
        post_quit(0);
        return;
    }
    menu_text_abandon();
    front_end_world();
    briefing_state = 0;
    ship_select_pending = false;
    mission_end_request = 0;
    screens_release();
    input_hold = false;
    menu_page_shown = menu_page_wanted = page;
    menu_transition = {};
    menu_transition_style_step = -1;
    redraw_request();
    sim_suspend &= ~0x00FF0000u;
    // The idle time counts from here: its last sample was taken before the game, so counting
    // from it put the attract overlay up at once and the player's first key only ended it.
    menu_idle_restart();
    keys_taken_as_held();
}

void start_single_player(int32_t mission)
{
    menu_text_abandon();
    stream_sound_play(-1);
    message_log_add(nullptr);
    menu_set_first_item(0);
    if (mission == 0) {
        intro_story_reset();
        player_side = menu_sets[0][6].items[0].selected ? 1 : 0;
        if (frontend_hooks.intro_movie_unseen)
            frontend_hooks.intro_movie_unseen();
    }
    game_flags &= ~(GAME_FLAG_BASE_COMMANDER | GAME_FLAG_FRONT_END);
    menu_set_requested = 1;
    menu_set_switch();
    current_mission = mission ? mission : 2 - player_side;
    // A mission number from a damaged saved state never indexes past the table.
    current_level = mission_level_table[current_mission >= 0 && current_mission < 25 ? current_mission : 0];
    if (mission == 0) {
        campaign_score = 0;
        campaign_time = 0;
    }
    window_origin_key = -1;
    if (!world_started_or_quit())
        return;
    sim_suspend |= 0x10000u;
    ship_select_pending = true;
    briefing_state = 1;
    story_state = 1;
    input_hold = true;
    menu_close();
}

namespace {

// The message a queued action draws as it is chosen, and where; nullptr for none.
const char* action_message(uint8_t action, int32_t* x, int32_t* y)
{
    switch (action) {
    case 1: *x = 200, *y = 300; return "loading...";
    case 2: *x = 200, *y = 350; return "connecting...";
    case 3: *x = 190, *y = 350; return "starting... ";
    case 4: *x = 190, *y = 350; return "joining...";
    case JOIN_ADDRESS_ACTION: *x = 200, *y = 350; return "connecting...";
    default: return nullptr;
    }
}

} // namespace

void menu_start_action()
{
    const int index = menu_item_selected_index - 1;
    menu_slot_index = uint8_t(index < 0 ? 0 : index);
    const uint8_t shown = menu_page_shown < MENU_PAGES ? menu_page_shown : 0;
    menu_action_queue(index >= 0 && index < MENU_ITEMS ? menu_sets[menu_set][shown].items[index].target : 0);
}

void menu_action_queue(uint8_t action)
{
    menu_deferred_action = action;
    menu_deferred_delay = true;
    menu_hide_cursor = true;
    int32_t x = 0, y = 0;
    if (const char* message = action_message(action, &x, &y))
        menu_text_draw(message, at(x, y), false);
}

// Deviation: while a network start or a session search waits, the picture shown again is drawn
// with a second line that changes: the seconds waited and the key that gives up, "12 s  esc:
// cancel", under the page's wait text ("connecting...", "starting... ", "joining..."; a search
// and a start without a queued action show "searching..." and "connecting..." at (200, 350)).
// A join link's start also names its server and level there (join_link_draw).
void menu_wait_draw(uint32_t seconds, bool searching)
{
    if (!fe_target.pixels)
        return;
    int32_t x = 200, y = 350;
    const char* message = searching ? "searching..." : action_message(menu_deferred_action, &x, &y);
    if (!message) {
        message = "connecting...";
        x = 200, y = 350;
    }
    menu_text_draw(message, at(x, y), false);
    char line[32];
    std::snprintf(line, sizeof line, "%u s  esc: cancel", unsigned(std::min<uint32_t>(seconds, 9999)));
    menu_text_draw(line, at(x, y + 50), false);
    // A join link's start: which server and level it joins.
    if (!searching)
        join_link_draw();
}

void network_lost_return()
{
    // The reason is taken before the session stops (the stop clears it).
    const char* why = frontend_hooks.net_loss_reason ? frontend_hooks.net_loss_reason() : nullptr;
    std::snprintf(network_lost_reason, sizeof network_lost_reason, "%s", why ? why : "");
    front_end_world();
    menu_item& item = menu_sets[0][5].items[0];
    const menu_item& from = menu_sets[0][5].items[network_mode != 0 ? 1 : 2];
    item = from;
    menu_label_set(item, from.label);
    menu_page_wanted = 5;
    // The idle time counts from here, not from the last menu frame before the game.
    menu_idle_restart();
}

// ---------------------------------------------------------------------------------------------
// The frame.

int menu_frame(int mode)
{
    if (mode == 2) {
        release_assets();
        loaded = false;
        menu_slot_choice_reset();
        return 1;
    }
    if (!loaded) {
        load_failure.clear();
        if (!load_all()) {
            // What a failed load registered is released, so retrying every frame never fills the
            // image registry.
            release_assets();
            // A named file that cannot be loaded ends the game (exit code 1, the file on stderr)
            // like every damaged asset at start, instead of retrying unseen every frame; a load
            // that names nothing keeps the retry.
            fe_load_refused();
            return 0;
        }
        loaded = true;
    }
    if (briefing_state != 0) {
        // No menu over briefings: an edit the mission's end interrupted ends with it.
        menu_text_abandon();
        return 1;
    }
    menu_keys_poll();
    menu_mouse_poll();

    if (menu_set == 0 && attract_mode) {
        if (any_key_pressed || menu_in.left_click || menu_in.right_click) {
            attract_mode = false;
            menu_visible = true;
            any_key_pressed = false;
            menu_sound(MENU_SOUND_MOVE);
            // The idle time starts again: the key that ended the attract mode is consumed here,
            // so without the restart the next frame would find the menu still idle.
            menu_idle_restart();
            attract_end_selection();
        }
        if (uint8_t* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW))) {
            fe_target = fe_surface{surface, screen_pitch, 640, 480};
            lcc_sprite_draw(menu_assets.attract, surface);
            screen_unlock(SURFACE_DRAW);
        }
        return 1;
    }
    if (!menu_visible && menu_in.escape) {
        menu_visible = true;
        menu_in.escape_swallow = true;
        menu_sound(MENU_SOUND_MOVE);
    }
    if (scoreboard_step())
        return 1;
    idle_step();
    transition_step();
    menu_options_sync();
    redraw_request();
    menu_input_flag = true;
    controls_blocked.store(true, std::memory_order_release);

    uint8_t* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    if (!surface)
        return 0;
    fe_target = fe_surface{surface, screen_pitch, 640, 480};
    menu_set_switch();
    draw_background();
    const uint8_t shown = menu_page_shown;
    menu_draw_page(shown);
    if (!fe_target.pixels)
        return 0;  // the surface could not be locked again after an option's switch
    if (page_shown_last_frame == PAGE_HALL_OF_FAME && shown != PAGE_HALL_OF_FAME)
        settings_save(1);
    page_shown_last_frame = shown;
    if (shown == 25)
        menu_mouse_scale_apply();
    ticker_step();
    cursor_step();
    screen_unlock(SURFACE_DRAW);

    if (menu_deferred_action) {
        if (menu_deferred_delay) {
            menu_deferred_delay = false;
            return 1;
        }
        run_deferred();
    }
    return 1;
}

void frontend_reset()
{
    menu_frame(CMD_STOP);
    menu_tables_reset();
    menu_page_wanted = menu_page_shown = 0;
    menu_set = 0;
    menu_set_requested = -1;
    menu_set_other_page = 0;
    menu_visible = true;
    menu_page_return = 0;
    menu_item_selected_index = 0;
    menu_item_option = -1;
    menu_slot_index = 0;
    menu_text_field = 0;
    menu_activity = false;
    menu_page_drawn_last = 0xFF;
    menu_label_end = nullptr;
    menu_deferred_action = 0;
    menu_deferred_delay = false;
    menu_hide_cursor = false;
    attract_mode = false;
    menu_transition = {};
    menu_transition_style_step = -1;
    menu_input_flag = false;
    menu_in = menu_input_record{};
    menu_edit_running = false;
    briefing_state = story_state = 0;
    ship_select_pending = false;
    scoreboard_shown = false;
    menu_final_game_time = 0;
    page_shown_last_frame = 0xFF;
    held_last = held_record{};
    skip_left_last = false;
    fresh_readings_seen = mouse_fresh_readings;
    visible_last = true;
    set_last = 0;
    frontend_hooks = frontend_hooks_record{};
    line_edit_reset();
    control_define_reset();
    menu_idle_restart();
}
