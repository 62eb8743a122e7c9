// Full-screen pictures: the fade tables and blend, the loading pictures, the end pictures and
// screenshots.
#pragma once
#include <cstdint>
#include <string>

// The loading picture shown last (-1: none yet).
extern int loading_picture_shown;
// The loading pictures may be shown (set once video output is open).
extern bool loading_pictures_on;

// The cross-fade between two screens: its state, and the two pictures it blends.
extern bool fade_done;
extern uint32_t fade_start_tick;
extern int32_t fade_level;
constexpr uint32_t FADE_PICTURE_BYTES = 640 * 480 * 2;
extern uint8_t* fade_old_picture;
extern uint8_t* fade_new_picture;

// For fade level a (0-256): fade_out_table[v] is colour v scaled by (256 - a) / 256 and
// fade_in_table[v] by a / 256 (RGB555: the first 32,768 entries).
extern uint16_t fade_out_table[65536];
extern uint16_t fade_in_table[65536];
constexpr int32_t FADE_LEVEL_MAX = 256;
constexpr uint32_t FADE_MS = 500;

// Build both tables for a level (clamped to 0-256).
void fade_tables_565(int level);
void fade_tables_555(int level);
// Writes fade_old_picture and fade_new_picture blended through the tables into a locked surface
// (rows screen_pitch bytes apart).
void fade_blend(void* destination);
// The same for any 640x480 pictures with rows of 1,280 bytes and any destination pitch.
void fade_blend_rows(void* destination, uint32_t pitch, const uint8_t* old_picture, const uint8_t* new_picture);
// The fade level elapsed milliseconds after a fade started.
int32_t fade_level_at(uint32_t elapsed_ms);

// Shows loading picture 0-2 ("VelmoraTM.565", "CorvaneTM.565", "MurkDepthTM.565") with a 500 ms
// fade-in; does nothing while the pictures are off, when the index is the one shown or while a
// loading picture is being shown. Returns 0.
int loading_picture(int index);

// End-picture state.
extern int32_t end_picture_stage;  // 1: Endpict1.565 next, 2: black next, 3: done after the fade
extern bool end_pictures_started;
extern int32_t end_redraws_left;
extern int32_t end_fade_level;
// Runs the end pictures until the player has seen them (Endpict1.565 fades in, a key fades to
// black, the exit follows 500 ms later). Without a display they are skipped. Returns 1.
int end_pictures();
// Ends the end pictures at once: while they wait, or before they start in this stop. A close
// request or a second quit during the end pictures does the same.
void end_pictures_cancel();
// One pass of the end pictures; 1 when they are done.
int end_pictures_pass();
// Back to the state before the first pass.
void end_pictures_reset();

// Test hook: called at the start of every pass of the loading and end pictures; while set, the
// pictures run even without a display (the hook drives the clock and the keys).
void pictures_set_pass_hook(void (*hook)());

// Saves the shown picture as "ShotNNNN.tga" in the user's data folder (Alt+F12) and shows
// "Screen shot saved", or "Screen shot failed".
void screenshot_save();
// Creates the first free "Shot%04u.tga" in folder from number first on, exclusively; returns the
// open descriptor and its path, or -1 when a name cannot be created for another reason than an
// existing file, or no number up to SCREENSHOT_LAST_NUMBER is free.
constexpr uint32_t SCREENSHOT_LAST_NUMBER = 99999;
int screenshot_file_create(const std::string& folder, uint32_t first, std::string* path);
