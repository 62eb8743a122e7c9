// The in-game message log (a ring of word-wrapped lines), the one-line message ticker and the
// messages page of a console. message_log_add may be called from any thread; the log, the
// ticker and the page share one lock.
#pragma once
#include <cstdint>

constexpr int MESSAGE_LOG_LINES = 128;
constexpr int MESSAGE_LINE_BYTES = 64;  // 63 text bytes, then the fade value
constexpr int MESSAGE_LINE_CHARS = 63;
constexpr int MESSAGE_FADE_BYTE = 63;
constexpr int TICKER_RING_SIZE = 512;
// A text beginning with this byte is added without the new-message sound.
constexpr uint8_t MESSAGE_SILENT = 0xE1;

// Adds a text (0-terminated) to the log; NULL clears the log and the ticker. Any thread.
void message_log_add(const char* text);
// Advances and draws the ticker between x and x + width, top row y, on cockpit_surface.
void message_ticker(int32_t x, int32_t y, int32_t width);
// The messages page (page 5) of a console.
void console_page_messages(int32_t console);
// Cockpit start: log indices, page scroll and ticker feed to 0, ticker ring to spaces (the line
// texts stay).
void message_log_reset();
// Tick count of the last text added (the message sign blinks for 3000 ms after it); any thread.
uint32_t message_last_time();

// ---------------------------------------------------------------------------------------------
// Log and ticker state, for tests (read them only while no other thread adds).

extern uint8_t message_log[MESSAGE_LOG_LINES][MESSAGE_LINE_BYTES];
extern uint32_t message_log_oldest, message_log_write, message_log_view_top;
extern uint8_t message_page_offset;  // sub-line scroll of the page, 0-13

struct ticker_state {
    char chars[TICKER_RING_SIZE];
    uint32_t head, tail, feed;
    uint32_t start_tick, units_shown, sub;
    bool active;
};
extern ticker_state ticker_ring;
