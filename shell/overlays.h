// Text over the finished picture, drawn just before it is shown: the statistics overlays chosen
// on the command line and the status line.
#pragma once
#include <atomic>
#include <cstdint>

#include "shell/fonts.h"
#include "system/net_stats.h"

// The status line: a short message at the top-left corner for 2.5 s.
constexpr uint32_t STATUS_SHOW_MS = 2500;
constexpr int STATUS_TEXT_BYTES = 64;  // at most 63 characters shown
extern char status_text[STATUS_TEXT_BYTES];
extern uint32_t status_set_tick;
extern bool status_shown;

// Per-pass timings in milliseconds, written by the main loop.
extern uint32_t time_phys, time_engine, time_cockpit, time_menu;

// The frame-statistics texts ("fps", "times").
extern char fps_text[64];
extern char times_text[192];

// Draws text with its top-left corner at (x, y) of the drawing surface in the colour of three
// 8-bit channels, outlined in near-black; nothing when the surface cannot be locked.
void overlay_text(const char* text, int32_t x, int32_t y, int red, int green, int blue);
// The same into a given surface.
void overlay_text_into(const text_surface& s, const char* text, int32_t x, int32_t y, int red, int green, int blue);

// Draws the enabled statistics; then the status line while it is due.
void overlay_stats();
void status_message_draw();
// Both, in that order: what screen_present draws over each frame.
void overlays_draw();
// Shows a status text from now on.
void status_message_set(const char* text);

// The network table's cells for one direction (0 sent, 1 received): the four counts, all
// messages, all bytes, the average bytes per message (three significant digits) and bytes per
// second.
void net_stats_cells(int direction, char cells[8][16]);
