// The docking-bay screen: what its screen part (bay_screen.cpp) and its loadout rules,
// transactions and status panel (bay_rules.cpp) share, and what the tests read.
#pragma once
#include "frontend/campaign.h"
#include "frontend/menu_assets.h"

#include <cstdint>

constexpr int DOCK_BUTTONS = 18;
constexpr int DOCK_BAY_SLOTS = 12;
constexpr int DOCK_WEAPON_SLOTS = 10;
constexpr int DOCK_PRESETS = 13;
constexpr int DOCK_GROUPS = 12;
constexpr int DOCK_FRAMES = 12;
constexpr int DOCK_BOX_W = 80, DOCK_BOX_H = 40;
constexpr int DOCK_CURSOR_RECORDS = 3;

// Sounds: accepted, refused.
constexpr uint32_t DOCK_SOUND_OK = 18;
constexpr uint32_t DOCK_SOUND_REFUSED = 19;
// Start of a refusal message's countdown. It drops by the slot rotation timer's counter (0-11)
// every frame: 150 lasts about half a second at the display's 60 frames a second, too short to
// read a message; 900 shows it for about two and a half seconds.
constexpr int32_t DOCK_ERROR_COUNT = 900;

// Colours (RGB565).
constexpr uint32_t DOCK_TEXT = 0x07ED;
constexpr uint32_t DOCK_TEXT_DISABLED = 0x1BCC;

// ---------------------------------------------------------------------------------------------
// Tables.

extern const int32_t dock_box_x_vehicle[3];
extern const int32_t dock_box_x_bay[3];
extern const int32_t dock_box_y[4];
// The name of a weapon row (leading blanks centre it in its box); "" outside the weapon rows (1 to WEAPON_ROWS - 1).
const char* dock_weapon_name(int row);
extern const char* const dock_descriptions[13];
extern const char dock_error_texts[12][64];
// The group of a weapon row (1-60); -1 for any other row.
int dock_group_of(int row);
extern const int dock_group_file[DOCK_GROUPS];

struct dock_preset_record {
    uint8_t primary, secondary, defined;
    int32_t counts[12];
    uint8_t rows[12];
};
// Presets 0-11 live for the whole run; 12 is the loadout at the screen's load.
extern dock_preset_record dock_presets[DOCK_PRESETS];
// Button labels (16-byte cells), kept for the whole run.
extern char dock_labels[DOCK_BUTTONS][16];
// Presets and labels back to their initial contents (start of a run; tests).
void dock_presets_reset();

// ---------------------------------------------------------------------------------------------
// Screen state.

struct dock_button {
    uint8_t state;     // 0 up, 1 pressed by the left button, 3 held by the right button
    uint8_t previous;
    uint8_t clicked;
    int8_t redraw;
};

struct dock_mouse_record {
    bool left_press, left_held, double_click, right_held, right_press, escape_press, cursor_shown;
    bool enter_press; // Enter (main or keypad) went down: UNDOCK from the keys
    int32_t x, y;
};

// What the keys' focus lies on: a button (2-17), a vehicle slot (0 .. secondary - 1) or a bay
// slot (0-11).
enum dock_focus_kind : uint8_t { DOCK_FOCUS_NONE, DOCK_FOCUS_BUTTON, DOCK_FOCUS_VEHICLE, DOCK_FOCUS_BAY };
struct dock_focus {
    dock_focus_kind kind;
    int index;
    bool operator==(const dock_focus&) const = default;
};
// Keys the bay reads: Tab, Shift, the four arrows, Enter, Space, F1-F12.
constexpr int DOCK_KEYS = 20;

struct dock_assets_record {
    fe_sprite panel[8];       // S0-S7
    fe_picture pictures[6];   // P0-P5
    fe_picture emblem;        // 96 frames of 48 x 47
    fe_sprite flash[9];
    fe_sprite energy[4];      // buttons 0, 1 up; 0, 1 pressed
    fe_sprite button_up[16];  // buttons 2-17
    fe_sprite button_down[16];
    fe_sprite weapons[2][DOCK_GROUPS][DOCK_FRAMES];
    fe_sprite cursor;
    uint16_t* flash_colours;  // 64 RGB565 values (not registered)
};
extern dock_assets_record dock_assets;

struct dock_state_record {
    bool loaded;
    // Docked records.
    int32_t vehicle_object, vehicle_record, bay_object, base_index;
    int ship_type;              // 0-3
    int primary, secondary;     // slot counts
    bool base_command;
    // Inventories.
    int32_t energy, armor, payload, max_energy, max_armor, max_payload;
    uint8_t vehicle_rows[DOCK_WEAPON_SLOTS];
    uint32_t vehicle_counts[DOCK_WEAPON_SLOTS];
    int32_t bay_energy, bay_payload, bay_max_energy, bay_max_payload, hit_points, max_hit_points;
    uint8_t bay_rows[DOCK_BAY_SLOTS];
    uint32_t bay_counts[DOCK_BAY_SLOTS];
    // Interaction.
    dock_mouse_record mouse;
    bool left_last, right_last, escape_last;
    bool enter_last = true; // a bay entered with Enter held (the ship select's) waits for its release
    int selection;              // 0 none, 1-12 bay slot, 13 + i vehicle slot i
    int drag;                   // 0 idle, 1 selected, 2 dragging a vehicle slot, 3 dragging a bay slot
    int32_t press_x, press_y;
    bool moved;
    bool lock, lock_release;
    int hovered;                // 0 none, else button + 1
    bool define_mode;
    int editing;                // button whose label is edited, 0 none
    int edit_length, edit_width;
    char saved_label[16];
    bool busy;
    int error;
    int32_t error_countdown;
    int matched;                // preset matching the loadout, -1 none
    int matched_last;
    bool energy_step[2], energy_full[2];
    uint32_t transfer_sequence, loadout_sequence;
    dock_button buttons[DOCK_BUTTONS];
    uint32_t disabled[DOCK_BUTTONS];
    // Redraw bookkeeping.
    uint8_t bay_frame[DOCK_BAY_SLOTS], vehicle_frame[DOCK_WEAPON_SLOTS];
    int8_t bay_redraw[DOCK_BAY_SLOTS], vehicle_redraw[DOCK_WEAPON_SLOTS];
    uint8_t bay_rows_last[DOCK_BAY_SLOTS], vehicle_rows_last[DOCK_WEAPON_SLOTS];
    uint32_t bay_counts_last[DOCK_BAY_SLOTS], vehicle_counts_last[DOCK_WEAPON_SLOTS];
    uint8_t bay_frame_last[DOCK_BAY_SLOTS], vehicle_frame_last[DOCK_WEAPON_SLOTS];
    int selection_last, drag_last;
    int description, description_redraw;
    int buffer_index, full_redraw;
    const fe_sprite* cursor;
    int timer_emblem, timer_blink, timer_rotation;
    // The keys' focus: what Enter acts on (a slot of either rack or a button), outlined on the
    // screen; the keys' last states for their presses.
    dock_focus focus{DOCK_FOCUS_BUTTON, 5};
    dock_focus focus_drawn{DOCK_FOCUS_NONE, 0};
    uint8_t keys_last[DOCK_KEYS];
    char hint_drawn[96];
};
extern dock_state_record dock;

// ---------------------------------------------------------------------------------------------
// Rules (bay_rules.cpp), in the frame's order.

bool dock_weapon_allowed(int row);
// Re-reads the docked records; false when they no longer name a docked vehicle and its bay.
bool dock_records_read();
void dock_inventory_refresh();
void dock_preset_match();
void dock_button_actions();
void dock_energy_transfer();
void dock_status_panel(uint8_t* surface);
void dock_click_transfer();
void dock_drag_input();
void dock_preset_store(int preset);
// The keys' transfer from a slot: one weapon, or the whole stack, to the other rack.
void dock_key_transfer(bool from_bay, int slot, bool whole);
// Preset 12 becomes the vehicle's loadout (at each load).
void dock_preset_reset_store();
void dock_error(int n);
// A bay sound (screen_sound_play, shell/sound.h); id 255 plays nothing.
void dock_sound(uint32_t id);
// The slot under a screen point: bay slot 0-11 / vehicle slot 0 .. secondary - 1, or -1.
int dock_bay_slot_at(int32_t x, int32_t y);
int dock_vehicle_slot_at(int32_t x, int32_t y);
