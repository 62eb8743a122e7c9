// The menu layer: two sets of 30 data-driven pages drawn over every screen mode, the frame driver
// with its attract mode, transitions and deferred actions, the item actions and text fields, and
// the special pages (control define, hall of fame, credits, help).
#pragma once
#include "frontend/draw.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Data model.

using menu_action = void (*)();

struct menu_item {
    char label[24];
    uint8_t label_length;
    uint8_t selected;  // 0, or the blink phase + 1
    uint8_t disabled;
    uint8_t target;
    menu_action action;
    int32_t option;    // a menu_option_key (0 none)
    int32_t dx, dy;
};

constexpr int MENU_ITEMS = 14;
constexpr int MENU_PAGES = 30;
struct menu_page {
    uint8_t count;
    uint8_t side;      // 0 none, n: "main00%02i.565" with n - 1
    uint8_t parent;
    uint8_t has_fields;
    menu_item items[MENU_ITEMS];
};
extern menu_page menu_sets[2][MENU_PAGES];

// The options the pages toggle, by key: an item names its option in `option`. A new option gets
// a key before MENU_OPTIONS and its row in menu_option_table (frontend/menu_options.cpp).
enum menu_option_key : int32_t {
    OPTION_NONE = 0,
    OPTION_3DFX,
    OPTION_RESOLUTION,
    OPTION_LIGHT_MODE,
    OPTION_VIDEO_HARDWARE,
    OPTION_DISPLAY,
    OPTION_MUSIC,
    OPTION_SOUND_FX,
    OPTION_FX_QUALITY,
    OPTION_CHANNELS,
    OPTION_SWAP_STEREO,
    OPTION_SHIPS_3D,
    OPTION_MENU_OVERLAY,
    OPTION_STANDALONE_DEATHMATCH,
    OPTION_STANDALONE_STRATEGIC,
    OPTION_HELP_HINTS,
    OPTION_VOICES,
    OPTION_INVERT_X,
    OPTION_INVERT_Y,
    OPTION_FORCE_FEEDBACK,
    OPTION_FORCE_POWER,
    OPTION_AUTO_CAMERA,
    OPTION_TEAMPLAY,
    OPTION_DEPTH_GRID,
    OPTION_TAKE_INTRODUCTIONS,
    MENU_OPTIONS  // one past the last key
};

// One option, whole. The setting it changes, with its default, is the setting's own (the
// settings table for a stored one); the value shown is 0 (the first label) until `shown` sets it.
struct menu_option_def {
    menu_option_key key;
    const char* item;       // the item's label on its page (nullptr: no page lists the option)
    const char* values[3];  // the labels of the values, in value order; nullptr past the last
    void (*change)();       // a toggle stepped the value: apply it to the setting
    // The value the live setting shows, read every frame (-1: keep the value shown); nullptr: the
    // value stays as the toggles leave it.
    int (*shown)();
    // Where the value is kept: its name in settings.ini, which a toggle saves at once and the next
    // start reads; nullptr when it is not kept, and `not_kept` says why.
    const char* kept;
    const char* not_kept;
};
// Indexed by key (row 0: no option).
extern const menu_option_def menu_option_table[MENU_OPTIONS];

constexpr int menu_option_count(const menu_option_def& d)
{
    int n = 0;
    while (n < 3 && d.values[n])
        ++n;
    return n;
}

// Hands the settings the values of options kept beyond the services' own (the help hints, the
// depth grid, the stand-alone server choices); the program calls it before the settings are read.
void menu_settings_keep();

// An option's state: the value shown (an index of its labels).
struct menu_option {
    uint8_t value;
};
extern menu_option menu_options[MENU_OPTIONS];
// Every option's value back to 0.
void menu_options_reset();

// Special pages.
constexpr uint8_t PAGE_CONTROL_DEFINE = 100;
constexpr uint8_t PAGE_HALL_OF_FAME = 101;
constexpr uint8_t PAGE_CREDITS_1 = 102;
constexpr uint8_t PAGE_CREDITS_2 = 103;
constexpr uint8_t PAGE_HELP = 105;
constexpr uint8_t PAGE_ROLES = 106;

// Menu sounds.
constexpr uint32_t MENU_SOUND_MOVE = 18;  // "Switch.snd"
constexpr uint32_t MENU_SOUND_BACK = 19;  // "DockBeep.snd"

// Puts both sets and the option table back to their initial contents (start of a run; tests).
void menu_tables_reset();
// Forgets the slots the keys chose on the load and save pages (the menus' stop).
void menu_slot_choice_reset();
// Recomputes the label length of every item of both sets.
void menu_label_lengths();
void menu_label_set(menu_item& item, const char* text);

// ---------------------------------------------------------------------------------------------
// Menu state.

extern uint8_t menu_page_wanted;
extern uint8_t menu_page_shown;
extern uint8_t menu_set;            // 0 main, 1 in-game
extern int8_t menu_set_requested;   // -1 none
extern uint8_t menu_set_other_page; // the remembered page of the set not in use
extern bool menu_visible;
extern uint8_t menu_page_return;
extern int32_t menu_item_selected_index;  // 1-based
extern int32_t menu_item_option;          // option id - 1
extern uint8_t menu_slot_index;
extern uint8_t menu_text_field;
extern bool menu_activity;
extern uint8_t menu_page_drawn_last;      // 0xFF: none yet
// The address after the label drawn last (where an option value is drawn).
extern uint8_t* menu_label_end;

// Deferred actions: 1 campaign, 2 join deathmatch, 3 host deathmatch, 4 lobby/UDP join, 5 load,
// 6 the online service's page, 7 (added) join the address typed on the join page.
extern uint8_t menu_deferred_action;
extern bool menu_deferred_delay;
extern bool menu_hide_cursor;

// The idle attract overlay (also named menu_idle_attract by the shell).
extern bool attract_mode;
extern bool& menu_idle_attract;
extern bool key_down_flag_seen;

// Page transition.
struct menu_transition_record {
    bool active;
    int32_t step;
    uint32_t start;
};
extern menu_transition_record menu_transition;

// Flags for the shell and the renderer.
extern bool menu_input_flag;  // mirrored into controls_blocked

// Menu input of this frame (menu_keys_poll, menu_mouse_poll).
struct menu_input_record {
    // One-shot: pressed this frame and not the last.
    bool up, down, left, right, escape, backspace, enter, left_click, right_click;
    // Held now (keys, and the mouse buttons).
    bool up_held, down_held, left_held, right_held, escape_held, backspace_held, enter_held;
    bool left_button_held, right_button_held;
    bool double_click;
    int32_t mouse_x, mouse_y;
    bool moved, button_changed;
    bool escape_swallow;
    int32_t enter_block_count;
    bool enter_block;
    bool cursor_shown_by_shell;  // the shell's own cursor is visible
};
extern menu_input_record menu_in;
// Set while a text field, a binding capture or the control screen holds the keys (the page's back
// and enter handling stay out).
extern bool menu_edit_running;

void menu_keys_poll();
void menu_mouse_poll();

// ---------------------------------------------------------------------------------------------
// Frame driver.

// 0 draws a frame (the first call loads the assets), 2 releases everything. 1, or 0 when an
// asset could not be loaded or the surface could not be locked.
int menu_frame(int mode);
void menu_close();
void menu_set_switch();
void menu_set_first_item(int n);
void return_to_menu(uint8_t page);
void screens_release();
void start_single_player(int32_t mission);
// A menu sound (screen_sound_play, shell/sound.h); id 255 plays nothing.
void menu_sound(uint32_t id);
// The idle timer starts again now.
void menu_idle_restart();

// The game time (sim_tick) when the finished network game's scoreboard was first shown.
extern int32_t menu_final_game_time;

extern int32_t stage_level_bc[14];
extern int32_t stage_level_dm[16];

// Front-end state the shell's screen choice reads.
extern int briefing_state;
extern int story_state;
extern bool ship_select_pending;
extern bool intro_movie_seen_cleared;

// ---------------------------------------------------------------------------------------------
// Page drawing (surface locked, fe_target set).

void menu_draw_page(uint8_t page);
void menu_hit_test(uint8_t page);
void menu_draw_page_fields();
// The side picture of the in-game load/save page ("main0022.565"; the single-player page's, 2,
// when the pack has none).
constexpr uint8_t MENU_SIDE_LOAD_SAVE = 23;
int menu_side_picture(int n);
int menu_background(int n);
void menu_background_release();
void menu_background_blit();
int menu_sprite_load();
void menu_sprite_release();
// Where item i of a page is drawn and hit: x 190 and y 50 + 50 per row, moved by the offsets of
// the items up to it.
void menu_item_box(const menu_page& page, int i, int32_t* x, int32_t* y);

// ---------------------------------------------------------------------------------------------
// Actions (no arguments; they read the activated item).

void menu_goto_page();
void menu_show_hall_of_fame();
void menu_show_credits();
void menu_show_control_define();
void menu_show_help();
void menu_cancel();
void menu_quit();
void menu_reread_cd();
void menu_reset_tracks();
void menu_track_toggle();
void menu_toggle_option();
void mouse_sensitivity_x_step();
// The mouse's scales from the sensitivity and inversion the menus show.
void menu_mouse_scale_apply();
// The other way, at the menus' start: the sensitivity, inversion and force power step the menus
// show, from the mouse's scales and the force power the settings hold.
void menu_options_take_settings();
void mouse_sensitivity_y_step();
void menu_text_entry();
void menu_start_action();
// Queues deferred action `action` (run on the next frame) and draws its message now.
void menu_action_queue(uint8_t action);
// Draws into fe_target the wait text of a network start (the queued action's message) or of a
// session search, and under it the seconds waited; the program calls it over the picture it shows
// again while such a wait holds the main thread.
void menu_wait_draw(uint32_t seconds, bool searching);
void noop();
// Multiplayer page actions; they call the front end's outside hooks.
void menu_strategic_accept();
void menu_stop_server();
void menu_ship_color();
void menu_ship_type();

void menu_options_sync();
void menu_text_commit();
// 0 editing, 1 committed, 2 cancelled.
int line_edit(char* buffer, int max_length, int kind);
int slot_label_edit(char* label, int max_length, int kind);
void track_list_mark(uint8_t page);
// The line editor forgets an edit in progress (release, tests).
void line_edit_reset();
// Ends a text edit in progress as a cancel does, silently: the field gets back the text it had,
// character capture stops and no field is edited. Nothing is saved or sent. Called when the menu
// closes, the game returns to the main menu, a campaign mission starts or a mission ends.
void menu_text_abandon();

// Option state that is the menus' own.
extern uint8_t mouse_sensitivity[2];   // 0-14
extern bool mouse_invert[2];
extern uint8_t force_power_index;      // 0-2
extern const int32_t force_power_table[3];
extern bool standalone_server[2];      // deathmatch, strategic
// A game hosted from the menus takes introductions of players through the list services (its
// game port sends a few datagrams to each player a service introduces).
extern bool take_introductions;
extern char time_limit_text[16];
extern char kill_limit_text[16];

// ---------------------------------------------------------------------------------------------
// Hall of fame, credits, help and the welcome ticker.

extern int32_t hall_of_fame_order[10];
extern int32_t hall_of_fame_replaced;   // entry index being replaced, -1 none
extern char hall_of_fame_name[16];      // text field 1
void hall_of_fame_sort();
void hall_of_fame_draw();
void hall_of_fame_insert();
// Stores hall_of_fame_name and campaign_score in the replaced entry (the field-1 edit ended).
void hall_of_fame_store();
// Limits the hall-of-fame settings read from the file (names terminated; nothing else to fix).
void hall_of_fame_sanitise();
void credits_page1();
void credits_page2();
void help_screen();
extern int32_t campaign_score;
extern int32_t campaign_time;

// Ticker: strip of 13 rows x 348 pixels; visible window pixels 14-333.
constexpr int TICKER_ROWS = 13;
constexpr int TICKER_STRIP_PIXELS = 348;
extern uint16_t ticker_strip[TICKER_ROWS * TICKER_STRIP_PIXELS];
void welcome_ticker();
void welcome_ticker_reset();
int32_t font_b_advance(char c);

// ---------------------------------------------------------------------------------------------
// Control-define screen.

void control_define_screen();
// Copies the binding tables and the chat key into the undo copy.
void control_bindings_backup();
// Joystick presets: number + 1 of the joystick, 0 none.
extern int32_t preset_joystick_2axis;
extern int32_t preset_joystick_4axis;
void control_presets_detect();
extern bool control_capture_running;
extern bool control_swallow_back;
void control_define_reset();

// ---------------------------------------------------------------------------------------------
// Outside entries, installed by the program (unset ones do nothing).

struct frontend_hooks_record {
    // The session layer's start and stop. It blocks on the network until the player is in the
    // game, so the pages reach it through this entry, which tests replace.
    int (*net_session)(int command) = nullptr;
    // Why the last failed net_session start failed ("" or unset: nothing is shown).
    const char* (*net_session_status)() = nullptr;
    // Why the network game was lost (a menu row at most; "" or unset: "timeout occurred" shows).
    const char* (*net_loss_reason)() = nullptr;
    // The program's 3dfx switch.
    void (*toggle_3dfx)() = nullptr;
    // The program's intro movie plays again at the next campaign start.
    void (*intro_movie_unseen)() = nullptr;
};
extern frontend_hooks_record frontend_hooks;

// True when a left mouse press happened this frame or a key went down since the last test
// (consumes the key-down flag); sets the escape-swallow flag.
bool skip_key_pressed();
// Leaves a lost network game for the "connection lost" page, which names the reason taken here.
void network_lost_return();
// Deviation: room for 63 characters (the loss reasons grew past 23).
extern char network_lost_reason[64];

// Tests: everything back to the state of a fresh run (tables, state, loaded assets released).
void frontend_reset();
