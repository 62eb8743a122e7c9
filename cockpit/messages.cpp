// Message log: word wrap into a 128-line ring, the ticker crawl and the messages page.
#include "cockpit/messages.h"

#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "platform/clock.h"
#include "shell/bindings.h"
#include "shell/fonts.h"
#include "shell/video.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Breaks message text into lines of a 128-line ring and shows them in two ways: as a crawl along
// one row of the cockpit surface and as a scrolling page on a console. An add fills the line at
// the write index and closes it; the ticker copies closed lines one per call into its own
// character ring, while the page reads the log directly. Both readers turn elapsed milliseconds
// into movement steps, so speed does not depend on how often they are called. One lock guards this
// shared state.
uint8_t message_log[MESSAGE_LOG_LINES][MESSAGE_LINE_BYTES];
// Indices wrap with & 127. The write line is the one being filled and oldest == write means empty,
// so at most 127 closed lines are held.
uint32_t message_log_oldest = 0, message_log_write = 0, message_log_view_top = 0;
// Pixel rows of the top line scrolled out of view, 0 to 13.
uint8_t message_page_offset = 0;
ticker_state ticker_ring;

namespace {

// Atomic because message_last_time reads it without taking the lock.
std::atomic<uint32_t> last_message_time{0};

// Held for the whole of every add, ticker call and page call.
std::mutex message_log_lock;

// Messages page scroll clock.
uint32_t page_start_tick = 0;
uint32_t page_steps_done = 0;
// One 128-pixel text line, for the partly shown top and bottom lines.
constexpr uint32_t LINE_BUFFER_PITCH = 256;
uint8_t line_buffer[14][LINE_BUFFER_PITCH];

// Every add bumps the serial; a messages page that has not seen it redraws. (The add may run on
// the network thread, so it does not write the consoles' redraw counts itself.)
std::atomic<uint32_t> message_wake_serial{0};
// Kept per console, so a page shown on several consoles is redrawn on each of them after one add.
uint32_t page_wake_seen[CONSOLE_COUNT];

constexpr uint32_t SOUND_NEW_MESSAGE = 16;
constexpr uint32_t TICKER_COLOUR = 0x87728772u;
constexpr int KEY_KEYPAD_9 = 12, KEY_KEYPAD_3 = 13;  // in the ctrl table

// The fonts draw "!" to "~"; every other byte of a text is stored as a space (control codes,
// which would move the pen off its line) or as "?" (127 and above).
uint8_t stored_char(uint8_t c)
{
    if (c < 0x20)
        return ' ';
    if (c > 0x7E)
        return '?';
    return c;
}

// Advance units (2 per pixel) of a stored character; a space (or a zero advance) is 8.
uint32_t advance_of(const font_tables& font, uint8_t c)
{
    // A space lies below GLYPH_FIRST, so this test also keeps the table index from going negative.
    if (c < GLYPH_FIRST || c > GLYPH_LAST)
        return 8;
    const uint32_t a = font.advances[c - GLYPH_FIRST];
    return a == 0 ? 8 : a;
}

void ticker_fill_spaces() { std::memset(ticker_ring.chars, ' ', sizeof ticker_ring.chars); }

// Closes the write line after col characters at full brightness and moves on. A line of 63
// characters gets no terminator, so readers must also stop at MESSAGE_LINE_CHARS. When the write
// index catches up with the oldest line, that line is given up: writing 127 with oldest 0 gives
// write 0, oldest 1.
void line_close(int32_t col)
{
    uint8_t* line = message_log[message_log_write];
    if (col < MESSAGE_LINE_CHARS)
        line[col] = 0;
    line[MESSAGE_FADE_BYTE] = 31;
    message_log_write = (message_log_write + 1) & 127;
    if (message_log_write == message_log_oldest)
        message_log_oldest = (message_log_oldest + 1) & 127;
}

// The line's text as drawn: at most 63 characters.
const char* line_text(uint32_t line) { return reinterpret_cast<const char*>(message_log[line & 127]); }

// Level 31 gives 0xFFE0 (yellow in RGB565) and level 0 gives 0x0400 (mid green). The pixel is
// repeated in both halves of the word.
uint32_t fade_colour(int8_t v)
{
    const uint32_t f = v < 0 ? 0u : v > 31 ? 31u : uint32_t(v);
    const uint32_t c = (f << 11) | ((32 + f) << 5);
    return c | (c << 16);
}

// Draws into the shared buffer so that the caller can copy just the rows it needs; the next call
// overwrites it.
void line_buffer_draw(uint32_t line)
{
    std::memset(line_buffer, 0, sizeof line_buffer);
    const text_surface s{&line_buffer[0][0], LINE_BUFFER_PITCH, 128, 14};
    text_blit_clip(s, 0, 0, line_text(line), font_b, 14, fade_colour(int8_t(message_log[line & 127][MESSAGE_FADE_BYTE])),
                   8, MESSAGE_LINE_CHARS);
}

} // namespace

uint32_t message_last_time() { return last_message_time.load(std::memory_order_relaxed); }

void message_log_reset()
{
    std::lock_guard<std::mutex> hold(message_log_lock);
    ticker_fill_spaces();
    message_log_oldest = message_log_write = message_log_view_top = 0;
    page_start_tick = 0;
    page_steps_done = 0;
    message_page_offset = 0;
    ticker_ring.feed = 0;
}

// Null wipes the log and the ticker. Other text is wrapped greedily, measured in half pixels; an
// empty text still closes one empty line.
void message_log_add(const char* text)
{
    if (!text) {
        std::lock_guard<std::mutex> hold(message_log_lock);
        std::memset(message_log, 0, sizeof message_log);
        std::memset(ticker_ring.chars, 0, sizeof ticker_ring.chars);
        message_log_oldest = message_log_write = message_log_view_top = 0;
        page_start_tick = 0;
        page_steps_done = 0;
        message_page_offset = 0;
        ticker_ring.head = ticker_ring.tail = ticker_ring.feed = 0;
        // A zero start tick makes the next ticker call restart its clock and refill the ring with
        // spaces.
        ticker_ring.start_tick = ticker_ring.units_shown = ticker_ring.sub = 0;
        ticker_ring.active = false;
        return;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    if (*p == MESSAGE_SILENT)
        ++p;
    else
        cockpit_sound(SOUND_NEW_MESSAGE);

    std::lock_guard<std::mutex> hold(message_log_lock);
    last_message_time.store(plat_ticks_ms(), std::memory_order_relaxed);
    int32_t col = 0, last_space = -1;
    uint32_t w = 0;
    while (*p) {
        const uint8_t c = stored_char(*p);
        // The limit below is strict: with advances of 8, 31 characters make 248 and the 32nd would
        // reach 256, so it wraps.
        const uint32_t a = advance_of(font_b, c);
        uint8_t* line = message_log[message_log_write];
        // A line also ends at 63 characters (narrow glyphs would fit more into 128 pixels), and
        // an empty line always takes the character (a wider one would never fit).
        if ((w + a < 256 && col < MESSAGE_LINE_CHARS) || col == 0) {
            line[col] = c;
            if (c == ' ')
                last_space = col;
            ++col;
            w += a;
            ++p;
            continue;
        }
        // The character did not fit; p stays put and it is tried again on the new line. If the D
        // of "HELLO WORLD" overflows, last_space is 5 and col 10, so "WORL" moves down and D
        // follows it. A space in column 0 does not count, as breaking there would leave an empty
        // line.
        if (last_space > 0) {
            int32_t from = last_space + 1;
            while (from < col && line[from] == ' ')
                ++from;
            // This may overwrite the oldest line; line_close below then moves message_log_oldest
            // past it.
            uint8_t* next = message_log[(message_log_write + 1) & 127];
            const int32_t moved = col - from;
            std::memmove(next, line + from, size_t(moved));
            w = 0;
            for (int32_t i = 0; i < moved; ++i)
                if (next[i] > ' ')
                    w += advance_of(font_b, next[i]);
            line_close(last_space);
            col = moved;
            last_space = -1;
        } else {
            line_close(col);
            col = 0;
            w = 0;
        }
    }
    line_close(col);
    uint32_t count = (message_log_write - message_log_oldest) & 127;
    // Nine whole lines of 14 rows fit the page, so the view jumps to the newest nine: write 20
    // gives top 11.
    if (count > 9)
        message_log_view_top = (message_log_write - 9) & 127;
    message_wake_serial.fetch_add(1, std::memory_order_relaxed);
}

// Time runs at 100 units, or 50 pixels, a second. The head is the next character to enter at the
// right edge; those before it in the ring are already crossing the window.
void message_ticker(int32_t x, int32_t y, int32_t width)
{
    std::lock_guard<std::mutex> hold(message_log_lock);
    ticker_state& t = ticker_ring;
    const uint32_t now = plat_ticks_ms();
    if (t.start_tick == 0) {
        t.start_tick = now;
        ticker_fill_spaces();
    }
    // Steps are even, so the text moves by whole pixels; an odd unit waits. After 250 ms, 25 are
    // due, 24 are taken and one is left for later. A jump above 1000, from a long pause or a
    // wrapped clock, counts as one unit.
    const uint32_t due = (now * 100u - t.start_tick * 100u) / 1000u;
    uint32_t step = (due - t.units_shown) & ~1u;
    t.units_shown += step;
    if (step > 1000)
        step = 1;

    if (t.feed != message_log_write) {
        const uint32_t free = t.head > t.tail ? t.head - t.tail : t.head - t.tail + TICKER_RING_SIZE;
        // A line takes at most 64 places with its separator, so at least 128 characters behind the
        // head, which may still be in view, are not overwritten. Without room the line waits for a
        // later call.
        if (free >= 192) {
            if (t.head != t.tail) {
                t.chars[t.tail] = ' ';
                t.tail = (t.tail + 1) & (TICKER_RING_SIZE - 1);
            }
            const char* line = line_text(t.feed);
            for (int i = 0; i < MESSAGE_LINE_CHARS && line[i]; ++i) {
                t.chars[t.tail] = line[i];
                t.tail = (t.tail + 1) & (TICKER_RING_SIZE - 1);
            }
            t.feed = (t.feed + 1) & 127;
            t.active = true;
        }
    }
    // units_shown has already moved on, so idle time does not make the next message jump ahead.
    if (!t.active)
        return;

    t.sub += step;
    for (;;) {
        // Advances are never zero, so the loop ends. With sub 6, step 4 and an advance of 8, the
        // head moves one place and sub becomes 2.
        const uint32_t a = advance_of(font_a, uint8_t(t.chars[t.head]));
        if (t.sub < a)
            break;
        t.sub -= a;
        t.head = (t.head + 1) & (TICKER_RING_SIZE - 1);
        // A space is added to keep the tail ahead; equal indices would read as an empty ring.
        if (t.head == t.tail) {
            t.chars[t.tail] = ' ';
            t.tail = (t.tail + 1) & (TICKER_RING_SIZE - 1);
        }
    }

    bool shown = t.chars[t.head] != ' ';
    // Starts at t.sub because the head character is not drawn until its whole advance has passed;
    // until then that width stays blank at the right edge.
    uint32_t acc = t.sub, count = 0;
    uint32_t i = (t.head - 1) & (TICKER_RING_SIZE - 1);
    const uint32_t span = width > 0 ? uint32_t(width) * 2 : 0;
    // The walk never goes round the ring into the head again.
    while (count < TICKER_RING_SIZE - 1) {
        const uint32_t a = advance_of(font_a, uint8_t(t.chars[i]));
        if (acc + a >= span)
            break;
        acc += a;
        if (t.chars[i] != ' ')
            shown = true;
        i = (i - 1) & (TICKER_RING_SIZE - 1);
        ++count;
    }
    const uint32_t first = (i + 1) & (TICKER_RING_SIZE - 1);
    if (count > 0 && cockpit_surface) {
        const text_surface s{cockpit_surface, cockpit_pitch, 640, 480};
        // Visible text that runs over the ring's end is drawn in two pieces, the second from where
        // the first left the pen.
        const uint32_t piece = TICKER_RING_SIZE - first < count ? TICKER_RING_SIZE - first : count;
        const int64_t pen = text_blit_clip(s, x + width - int32_t(acc >> 1), y, t.chars + first, font_a, 7,
                                           TICKER_COLOUR, 8, piece);
        if (piece < count)
            text_blit_clip(s, int32_t(pen), y, t.chars, font_a, 7, TICKER_COLOUR, 8, count - piece);
    }
    // Blanks the character just beyond the left edge, so old text does not return when the ring
    // comes round.
    t.chars[i] = ' ';
    if (!shown) {
        t.head = t.tail = 0;
        t.active = false;
        ticker_fill_spaces();
    }
}

// Scroll position, scroll clock and fade levels are shared by the consoles; the redraw count is
// each console's own.
void console_page_messages(int32_t console)
{
    if (console < 0 || console >= CONSOLE_COUNT)
        return;
    std::lock_guard<std::mutex> hold(message_log_lock);
    console_display& page = consoles[console];
    const uint32_t serial = message_wake_serial.load(std::memory_order_relaxed);
    if (page_wake_seen[console] != serial) {
        page_wake_seen[console] = serial;
        // One redraw for each screen buffer, so that none keeps the old picture.
        page.redraw = screen_buffer_count;
    }

    const uint32_t now = plat_ticks_ms();
    if (page_start_tick == 0)
        page_start_tick = now;
    // 60 steps a second, one pixel row each: 50 ms gives 3.
    const uint32_t due = (now * 60u - page_start_tick * 60u) / 1000u;
    uint32_t steps = due - page_steps_done;
    page_steps_done = due;
    if (steps > 1000)
        steps = 1;

    const uint32_t top_before = message_log_view_top;
    const uint8_t offset_before = message_page_offset;
    if (fkey_flags[2][KEY_KEYPAD_9] == 0xFF) {
        for (; steps > 0; --steps) {
            if (message_page_offset > 0) {
                --message_page_offset;
            } else if (message_log_view_top != message_log_oldest) {
                message_log_view_top = (message_log_view_top - 1) & 127;
                // Offset 13 shows just the last row of the previous line, so moving back over a
                // line boundary is also a one-row step.
                message_page_offset = 13;
            }
        }
    }
    // With both keys held the loop above has used up the steps, so keypad 9 wins.
    if (fkey_flags[2][KEY_KEYPAD_3] == 0xFF) {
        for (; steps > 0; --steps) {
            if (message_page_offset < 13) {
                ++message_page_offset;
            } else if (((message_log_view_top + 1) & 127) != message_log_write) {
                message_log_view_top = (message_log_view_top + 1) & 127;
                message_page_offset = 0;
            }
        }
    }
    if (message_log_view_top != top_before || message_page_offset != offset_before)
        page.redraw = screen_buffer_count;

    // Lines out of view fade too, one level per call.
    for (auto& line : message_log) {
        if (line[MESSAGE_FADE_BYTE] != 0) {
            line[MESSAGE_FADE_BYTE] = uint8_t(line[MESSAGE_FADE_BYTE] - 1);
            page.redraw = screen_buffer_count;
        }
    }

    if (page.redraw <= 0)
        return;
    page.redraw -= 1;
    console_page_clear(uint32_t(console));
    if (!cockpit_surface || page.x < 0 || page.y < 0 || page.x > 640 - CONSOLE_SIZE || page.y > 480 - CONSOLE_SIZE)
        return;
    uint8_t* area = cockpit_surface + size_t(page.y) * cockpit_pitch + size_t(page.x) * 2;
    const text_surface surface{area, cockpit_pitch, CONSOLE_SIZE, CONSOLE_SIZE};

    uint32_t line = message_log_view_top;
    const int32_t offset = message_page_offset > 13 ? 13 : message_page_offset;
    line_buffer_draw(line);
    for (int32_t r = offset; r < 14; ++r)
        std::memcpy(area + size_t(r - offset) * cockpit_pitch, line_buffer[r], LINE_BUFFER_PITCH);
    // With offset 5 the top line fills 9 rows, whole lines start at rows 9 to 107, and the last 7
    // rows of a 128-row area take the top of one more line.
    int32_t row = 14 - offset;
    for (; row <= 114; row += 14) {
        line = (line + 1) & 127;
        text_blit_clip(surface, 0, row, line_text(line), font_b, 14,
                       fade_colour(int8_t(message_log[line][MESSAGE_FADE_BYTE])), 8, MESSAGE_LINE_CHARS);
    }
    const int32_t rest = CONSOLE_SIZE - row;
    if (rest > 0) {
        line = (line + 1) & 127;
        line_buffer_draw(line);
        for (int32_t r = 0; r < rest; ++r)
            std::memcpy(area + size_t(row + r) * cockpit_pitch, line_buffer[r], LINE_BUFFER_PITCH);
    }
}
