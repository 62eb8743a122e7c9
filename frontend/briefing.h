// The briefing and debriefing screen (screen mode 4): the mission's map script and its two typed
// text panes, the decorative panel, and the debriefing with the campaign's advance. The parsers
// and steps work on plain records so that tests and fuzz targets can drive them directly.
#pragma once
#include "frontend/draw.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Map script: a stream of decimal numbers (anything else separates them).

constexpr int BRIEF_TRACKS = 32;
constexpr int BRIEF_EVENTS = 32;
constexpr int32_t BRIEF_MAP_SIZE = 334;

struct brief_event {
    int32_t time;
    uint16_t kind, x, y, duration;
};

struct brief_track {
    uint32_t unit;
    uint32_t count;
    brief_event events[BRIEF_EVENTS];
    // Screen state.
    bool visible;
    int32_t frame;  // 0-8, 8 fully shown
    int32_t x, y;
};

struct brief_script {
    int32_t end_time, start_time, loop_time;
    int32_t track_count;
    brief_track tracks[BRIEF_TRACKS];
};

// Parses a script of `length` bytes. Numbers past the end count as the end of the script.
void brief_script_parse(const char* text, size_t length, brief_script& out);

// The lock-on beams, one pair shared by every track.
struct brief_beams {
    bool on;
    int32_t level;                // 0-8
    int32_t row, column_start;    // horizontal beam
    int32_t column, row_start;    // vertical beam
};

// One frame of every track at clock t. Sprite sizes by track (nullptr: 0).
void brief_tracks_step(brief_script& script, int32_t t, const int32_t* widths, const int32_t* heights,
                       brief_beams& beams);

// ---------------------------------------------------------------------------------------------
// Text panes.

constexpr int BRIEF_TRAIL = 5;
struct brief_trail_slot {
    char c;  // 0 empty
    int32_t x, y, set;
};

struct brief_pane {
    const char* text = nullptr;
    size_t length = 0;
    uint16_t* buffer = nullptr;  // RGB565, width x rows
    int32_t width = 0, rows = 0;
    int32_t start_x = 0, start_y = 0;
    int index = 0;  // 0 pane a, 1 pane b (fades instead of ending)
    int state = 0;  // 0 start, 1 reading a marker, 2 typing, 3 fading out, 4 finished
    size_t pos = 0;
    int32_t marker_time = 0;
    int32_t colour_set = 0;
    int32_t pen_x = 0, pen_y = 0;
    int32_t fade = 10;
    brief_trail_slot trail[BRIEF_TRAIL] = {};
};

// One clock step of a pane at clock t (the glyphs come from screen_glyph_pictures).
void brief_pane_step(brief_pane& pane, int32_t t);

// ---------------------------------------------------------------------------------------------
// Panel elements.

constexpr int BRIEF_ELEMENTS = 10;
struct brief_panel {
    int32_t frame[BRIEF_ELEMENTS];
    int32_t fade[BRIEF_ELEMENTS];
    int32_t map_fade;
};
// Frames and fades at clock t.
void brief_panel_update(brief_panel& panel, int32_t t, int32_t end_time, bool first_pass_done, int32_t map_start,
                        int32_t loop_time);

// ---------------------------------------------------------------------------------------------
// Screen entry support.

// Movie number, stage and side of a mission.
int32_t brief_stage(int32_t mission);
int32_t brief_movie_number(int32_t mission, int32_t side);

// `sound_play` of a briefing sound for pane 0 (a) or 1 (b); id 255 plays nothing.
void briefing_sound(uint32_t id, int pane);

// The low and high 16 bits of an ".lcc" header's second word (0 for a shorter buffer).
int32_t sprite_width(const uint8_t* sprite, uint32_t size);
int32_t sprite_height(const uint8_t* sprite, uint32_t size);

// Press edges of Enter, Left, Right, Space and Escape.
struct briefing_keys_record {
    bool enter, left, right, space, escape;
};
extern briefing_keys_record briefing_keys;
void briefing_keys_sample();

struct briefing_mouse_record {
    int32_t x, y;
    bool cursor_hidden;
    bool left_press, right_press, left_held, moved;
};
extern briefing_mouse_record briefing_mouse;
void briefing_mouse_sample();

// Stops the streamed jingle and marks it ended.
void briefing_stream_stop();

// What is loaded: 0 nothing, 1 briefing, 2 debriefing.
extern int briefing_loaded_kind;
// The briefing's clock (40 ms steps) and what tests look at.
extern int32_t briefing_clock;
extern bool briefing_first_pass_done;
extern int32_t briefing_movie;
extern brief_pane briefing_panes[2];
extern brief_panel briefing_panel;
extern brief_script briefing_script;
// The back-buffer index and the full-redraw countdown shared by both kinds.
extern int32_t briefing_buffer_index;
extern int32_t briefing_full_redraw;

// ---------------------------------------------------------------------------------------------
// Debriefing and campaign advance.

// Mission results the shell stores at the mission's end.
extern int32_t mission_score;
extern int32_t mission_time;

struct time_parts {
    int32_t hours, minutes, seconds;
};
time_parts time_split(int32_t ticks);

// Draws the digits and colons of text with the digit sheet (11 glyphs of 22 x 20, 0 transparent)
// into a 640 x 480 picture at (x, y), clipped to the picture; other characters are skipped.
// Returns the x after the last glyph.
int32_t digits_draw(uint16_t* picture, const uint16_t* sheet, int32_t x, int32_t y, const char* text);

struct debrief_button {
    int32_t x, y, width, height;
    uint8_t state, previous, redraw;
};
struct debrief_state_record {
    bool completed;
    int32_t stage;
    int32_t button_count;
    debrief_button buttons[3];
    int32_t highlight, highlight_last;
    int32_t pending;
    int32_t saved_score, saved_time;
    bool stream_ended;
    bool menu_requested;
};
extern debrief_state_record debrief;

// The next mission after completing `mission`, or 0 when its side's campaign ends with it.
int32_t campaign_next_mission(int32_t mission);

// Called by briefing_screen: 1 loaded, 0 failed (nothing kept).
int debriefing_setup();
void debriefing_release();
// One frame into the locked surface (fe_target); the surface, locked again after a chosen action,
// or nullptr when that lock failed.
uint8_t* debriefing_frame(uint8_t* surface);
// The debriefing's cursor sprite.
const fe_sprite* debriefing_cursor_sprite();
// Puts back what this back buffer's cursor record saved.
void briefing_cursor_restore(uint8_t* surface);
