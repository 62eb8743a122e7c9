// Message log: wrap, ring, odd bytes and over-long texts, the silent mark and the sound, adds from
// other threads; the ticker's crawl on the fake clock; the messages page's scroll, fade and
// partial lines.
#include "cockpit/cockpit.h"
#include "cockpit/console.h"
#include "cockpit/messages.h"
#include "shell/bindings.h"
#include "shell/fonts.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/display.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the message log and its two readers, the crawling ticker and the console's messages
// page, by drawing into a locked screen surface and reading the pixels back. Tests add text, step
// the fake clock, call a drawing function, then check log indices, ticker state or pixels. The
// log, ticker ring, console and key flags are globals, so the fixture resets them before every
// test. Drawing is detected against a surface prefilled with SENTINEL, so a pixel drawn in exactly
// that colour would count as untouched.
constexpr uint16_t SENTINEL = 0x5A5A;
constexpr int PX = 300, PY = 200;

// Atomic because message_log_add, which calls the sound hook, is also run from other threads here.
std::atomic<int> sounds{0};
std::atomic<uint32_t> last_sound{0};
void record_sound(uint32_t id)
{
    sounds.fetch_add(1);
    last_sound.store(id);
}

// The space has a fixed advance of 8 and is not looked up in the table, whose first entry belongs
// to GLYPH_FIRST.
uint32_t advance_b(char c) { return c == ' ' ? 8 : font_b.advances[uint8_t(c) - GLYPH_FIRST]; }

// Masks the index to the 128-line ring, so callers may pass message_log_write - 1 even when the
// write index is 0. The length is bounded because a line that uses all its characters need not end
// in a zero byte.
std::string line(uint32_t n)
{
    const char* p = reinterpret_cast<const char*>(message_log[n & 127]);
    return std::string(p, strnlen(p, MESSAGE_LINE_CHARS));
}

// The masked difference stays right after the write index wraps: write 5 and oldest 6 give 127.
// Equal indices mean an empty log, which is why the ring holds at most 127 lines, not 128.
uint32_t line_count() { return (message_log_write - message_log_oldest) & 127; }

class Messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both directories point into the test's own temporary directory before the window and
        // video start, so whatever they read or write there stays apart from the user's files.
        setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
        plat_clock_use_fake(true);
        plat_clock_set(100000);
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        glide_active = false;
        // The colours the tests look for are written as RGB565 values, so the display format is
        // fixed here.
        display_is_565 = true;
        std::memset(fkey_flags, 0, sizeof fkey_flags);
        cockpit_calls.sound = record_sound;
        sounds = 0;
        // A null text clears the log and the ticker, so no lines are left over from an earlier
        // test.
        message_log_add(nullptr);
        consoles[0] = console_display{CONSOLE_PAGE_MESSAGES, 30, PX, PY, 0};
        screen_buffer_count = 1;
        cockpit_surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW_129));
        ASSERT_NE(cockpit_surface, nullptr);
        // Read only after the lock; at() and fill() depend on both the surface pointer and this
        // pitch.
        cockpit_pitch = screen_pitch;
        fill(0, 0, 640, 480);
    }
    // Undoes SetUp in reverse: the surface is unlocked before video shuts down, and video before
    // the window goes.
    void TearDown() override
    {
        cockpit_calls.sound = nullptr;
        screen_unlock(SURFACE_DRAW_129);
        video_startup_shutdown(2);
        game_window(2);
        plat_clock_use_fake(false);
    }

    uint16_t at(int x, int y) const
    {
        uint16_t v;
        // Copied bytewise, since the surface is a byte array and a direct 16-bit read would break
        // the aliasing rules.
        std::memcpy(&v, cockpit_surface + size_t(y) * cockpit_pitch + size_t(x) * 2, 2);
        return v;
    }
    void fill(int x0, int y0, int x1, int y1)
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                std::memcpy(cockpit_surface + size_t(y) * cockpit_pitch + size_t(x) * 2, &SENTINEL, 2);
    }
    // Pixels changed outside a rectangle.
    int changed_outside(int x0, int y0, int x1, int y1) const
    {
        int n = 0;
        // Counts a pixel when it lies outside the half-open rectangle and no longer holds
        // SENTINEL. An empty rectangle such as 0, 0, 0, 0 therefore checks the whole screen.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                n += !(x >= x0 && x < x1 && y >= y0 && y < y1) && at(x, y) != SENTINEL;
        return n;
    }
    // Rightmost column in a row band holding the colour, or -1.
    int rightmost(uint16_t colour, int y0, int y1) const
    {
        // Columns are scanned from the right edge inwards, so the first hit is the answer.
        for (int x = 639; x >= 0; --x)
            for (int y = y0; y < y1; ++y)
                if (at(x, y) == colour)
                    return x;
        return -1;
    }
    int count_page(uint16_t colour) const
    {
        int n = 0;
        for (int y = PY; y < PY + 128; ++y)
            for (int x = PX; x < PX + 128; ++x)
                n += at(x, y) == colour;
        return n;
    }
    temp_dir dir;
};

// ---------------------------------------------------------------------------------------------
// Log.

TEST_F(Messages, LongWordBreaksWhereTheNextCharacterNoLongerFits)
{
    // 200 letters without a space leave no word boundary to break at, so each break must fall
    // inside the word.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += char('A' + i % 26);
    message_log_add(text.c_str());
    std::string joined;
    for (uint32_t n = message_log_oldest; n != message_log_write; n = (n + 1) & 127) {
        const std::string l = line(n);
        uint32_t w = 0;
        for (char c : l)
            w += advance_b(c);
        EXPECT_LT(w, 256u) << l;
        joined += l;
        // The last line has no following character and may be short; each earlier one must be so
        // full that the next character would bring it to 256 pixels or more.
        if (joined.size() < text.size()) {
            EXPECT_GE(w + advance_b(text[joined.size()]), 256u) << l;
        }
    }
    EXPECT_EQ(joined, text);
    EXPECT_GE(line_count(), 3u);
}

TEST_F(Messages, OverflowingSecondWordMovesWhole)
{
    std::string first(12, 'M');
    std::string second = "Overflowing";
    uint32_t w = 0;
    for (char c : first + " ")
        w += advance_b(c);
    // Makes sure the first word and its space fit on one line, so that the break asserted below is
    // caused by the second word.
    ASSERT_LT(w, 256u);
    message_log_add((first + " " + second).c_str());
    ASSERT_EQ(line_count(), 2u);
    EXPECT_EQ(line(0), first);
    EXPECT_EQ(line(1), second);

    // Several spaces between the words are dropped at the break.
    message_log_add(nullptr);
    message_log_add((first + "   " + second).c_str());
    // Of the three spaces only the last goes at the break; the other two stay at the end of the
    // first line.
    EXPECT_EQ(line(0), first + "  ");
    EXPECT_EQ(line(1), second);
}

TEST_F(Messages, SilentMarkAndSound)
{
    // A leading 0xE1 byte keeps the sound from playing and is not stored with the text.
    message_log_add("\xE1" "quiet");
    EXPECT_EQ(sounds, 0);
    EXPECT_EQ(line(0), "quiet");
    // Moves the clock so the loud message gets a time different from the quiet one's; the clock
    // then stands still, which allows the exact comparison below.
    plat_clock_advance(5);
    message_log_add("loud");
    EXPECT_EQ(sounds, 1);
    EXPECT_EQ(last_sound, 16u);
    EXPECT_EQ(message_last_time(), plat_ticks_ms());
    // An empty text still ends its own line.
    message_log_add("");
    EXPECT_EQ(line_count(), 3u);
    EXPECT_EQ(line(2), "");
}

TEST_F(Messages, RingKeeps127LinesAndTheViewFollowsTheNewest)
{
    for (int i = 0; i < 200; ++i) {
        message_log_add(("line " + std::to_string(i)).c_str());
        EXPECT_EQ(line_count(), uint32_t(i + 1 < 127 ? i + 1 : 127));
        // The view shows nine lines. Up to nine it stays at 0; with ten lines its top becomes 1,
        // so the newest is still in view.
        if (i + 1 > 9) {
            EXPECT_EQ(message_log_view_top, (message_log_write - 9) & 127) << i;
        } else {
            EXPECT_EQ(message_log_view_top, 0u);
        }
    }
    // 200 lines were added and 127 are kept, so the oldest is number 200 - 127 = 73.
    EXPECT_EQ(line(message_log_oldest), "line 73");
    EXPECT_EQ(line(message_log_write - 1), "line 199");
}

TEST_F(Messages, NullClearsEverythingButTheLastTime)
{
    message_log_add("one");
    const uint32_t t = message_last_time();
    // Runs the ticker once so that its state has been used before the clear is checked.
    message_ticker(10, 10, 100);
    message_log_add(nullptr);
    EXPECT_EQ(message_log_write, 0u);
    EXPECT_EQ(message_log_oldest, 0u);
    EXPECT_EQ(message_log_view_top, 0u);
    EXPECT_EQ(ticker_ring.head, 0u);
    EXPECT_EQ(ticker_ring.tail, 0u);
    EXPECT_FALSE(ticker_ring.active);
    EXPECT_EQ(ticker_ring.start_tick, 0u);
    for (auto& l : message_log)
        for (uint8_t b : l)
            ASSERT_EQ(b, 0);
    EXPECT_EQ(message_last_time(), t);
}

TEST_F(Messages, OddBytesAreStoredAsWhatTheFontsDraw)
{
    // The newline, the tab and 0x01 become spaces, while 0x7F, 0x80, 0xFF and 0xE1 become question
    // marks. The silent mark counts only as the first byte; here it is in the middle.
    message_log_add("a\nb\tc\x01\x7f\x80\xff\xE1z");
    EXPECT_EQ(line(0), "a b c ????z");
}

TEST_F(Messages, OverLongAndNarrowTextsKeepLinesWithinTheirBytes)
{
    struct {
        char c;
        size_t length;
    } cases[] = {{'!', 5000}, {'.', 300}, {'W', 100000}, {' ', 1000}};
    for (auto c : cases) {
        message_log_add(nullptr);
        std::string text(c.length, c.c);
        message_log_add(text.c_str());
        for (uint32_t n = message_log_oldest; n != message_log_write; n = (n + 1) & 127) {
            EXPECT_LE(line(n).size(), size_t(MESSAGE_LINE_CHARS));
            // A new line starts with fade 31 in a byte of its own row, so text running over into
            // that byte would change the value.
            EXPECT_EQ(message_log[n][MESSAGE_FADE_BYTE], 31) << "char " << c.c << " line " << n;
        }
    }
}

TEST_F(Messages, AddsFromAnotherThreadAreSerialised)
{
    static const std::string chat = "network chat line that is long enough to wrap onto a second line of the log";
    std::atomic<bool> stop{false};
    std::thread net([&] {
        // The silent mark keeps the network thread from playing 2000 sounds.
        for (int i = 0; i < 2000; ++i)
            message_log_add(("\xE1" + chat).c_str());
        stop = true;
    });
    int frames = 0;
    while (!stop) {
        plat_clock_advance(16);
        message_log_add("main");
        message_ticker(100, 300, 202);
        console_page_messages(0);
        ++frames;
    }
    net.join();
    EXPECT_GT(frames, 0);
    // The network thread alone adds at least 2000 lines, so the ring must be full whatever the
    // interleaving.
    EXPECT_EQ(line_count(), 127u);
    for (uint32_t n = message_log_oldest; n != message_log_write; n = (n + 1) & 127) {
        const std::string l = line(n);
        // Wrapped chat lines are substrings of the chat text, so a line mixing bytes from two adds
        // would match neither form.
        EXPECT_TRUE(l == "main" || (!l.empty() && chat.find(l) != std::string::npos)) << l;
    }
}

// ---------------------------------------------------------------------------------------------
// Ticker.

TEST_F(Messages, TickerCrawlsFiftyPixelsASecondInWholePixels)
{
    const int x = 100, y = 300, width = 202;
    message_ticker(x, y, width);  // starts the clock
    message_log_add("HELLO WORLD");
    fill(0, 0, 640, 480);
    plat_clock_advance(20);
    message_ticker(x, y, width);
    EXPECT_EQ(ticker_ring.feed, message_log_write);
    EXPECT_TRUE(ticker_ring.active);
    EXPECT_EQ(changed_outside(x, y, x + width, y + 10), 0);

    // Let the text come in whole, then follow its right end.
    plat_clock_advance(2000);
    fill(0, 0, 640, 480);
    message_ticker(x, y, width);
    const int r0 = rightmost(0x8772, y, y + 10);
    // Without this, a result of -1 for text not found would make the comparisons below
    // meaningless.
    ASSERT_GT(r0, x);
    struct {
        uint32_t ms;
        int moved;
    } steps[] = {{100, 5}, {20, 6}, {10, 6}, {10, 7}, {1000, 57}, {30, 58}};
    // Steps add up, and moved is the whole-pixel total since r0 at 50 pixels a second: after 130
    // ms 6.5 gives 6, after 140 ms 7, and after 1170 ms 58.5 gives 58. The fraction must carry
    // over between calls, or the short steps would be lost.
    for (auto s : steps) {
        plat_clock_advance(s.ms);
        fill(0, 0, 640, 480);
        message_ticker(x, y, width);
        EXPECT_EQ(rightmost(0x8772, y, y + 10), r0 - s.moved) << "after " << s.ms;
        EXPECT_EQ(changed_outside(x, y, x + width, y + 10), 0);
    }
    // A long pause moves the crawl by one unit only.
    const int before = rightmost(0x8772, y, y + 10);
    // At the normal rate 30 seconds would be 1500 pixels; the text may move by at most one.
    plat_clock_advance(30000);
    fill(0, 0, 640, 480);
    message_ticker(x, y, width);
    EXPECT_GE(rightmost(0x8772, y, y + 10), before - 1);
}

TEST_F(Messages, TickerResetsWhenOnlySpacesRemain)
{
    message_ticker(0, 0, 100);
    message_log_add("short");
    // The feed test is needed because the ticker is still inactive before it takes in the line,
    // which would end the loop at once. The count caps the wait at 20 seconds of fake time.
    for (int i = 0; i < 400 && (ticker_ring.active || ticker_ring.feed != message_log_write); ++i) {
        plat_clock_advance(50);
        message_ticker(0, 0, 100);
    }
    EXPECT_FALSE(ticker_ring.active);
    EXPECT_EQ(ticker_ring.head, 0u);
    EXPECT_EQ(ticker_ring.tail, 0u);
    for (char c : ticker_ring.chars)
        ASSERT_EQ(c, ' ');
    // Nothing is drawn while idle.
    fill(0, 0, 640, 480);
    plat_clock_advance(50);
    message_ticker(0, 0, 100);
    EXPECT_EQ(changed_outside(0, 0, 0, 0), 0);
}

TEST_F(Messages, TickerWaitsForRoomInItsRing)
{
    message_ticker(0, 0, 600);
    for (int i = 0; i < 20; ++i)
        message_log_add(std::string(60, char('a' + i)).c_str());
    // Ten milliseconds is half a pixel of crawl, and the clock then stands still, so the 60 calls
    // below are limited by room in the ring and not by time.
    plat_clock_advance(10);
    for (int i = 0; i < 60; ++i)
        message_ticker(0, 0, 600);
    // A line comes in only while 192 characters of the ring are free; the rest wait in the log.
    EXPECT_NE(ticker_ring.feed, message_log_write);
    // The masked difference is the number of characters waiting in the ring; the mask works only
    // for a power-of-two ring size.
    EXPECT_LT((ticker_ring.head - ticker_ring.tail) & (TICKER_RING_SIZE - 1), 192u);
    EXPECT_GT((ticker_ring.head - ticker_ring.tail) & (TICKER_RING_SIZE - 1), 0u);
    // As the crawl moves on, every line is fed and none is lost.
    for (int i = 0; i < 2000 && ticker_ring.feed != message_log_write; ++i) {
        plat_clock_advance(100);
        message_ticker(0, 0, 600);
    }
    EXPECT_EQ(ticker_ring.feed, message_log_write);
}

// ---------------------------------------------------------------------------------------------
// Messages page.

TEST_F(Messages, PageScrollsWithTheKeypad)
{
    for (int i = 0; i < 20; ++i)
        message_log_add(("m" + std::to_string(i)).c_str());
    // 20 lines less the nine in view.
    ASSERT_EQ(message_log_view_top, 11u);
    console_page_messages(0);  // starts the scroll clock

    fkey_flags[2][12] = 0xFF;  // keypad 9: up
    plat_clock_advance(1000);  // 60 steps: one line is 14 steps
    console_page_messages(0);
    EXPECT_EQ(message_log_view_top, 6u);
    EXPECT_EQ(message_page_offset, 10);
    // Both held: up only.
    fkey_flags[2][13] = 0xFF;
    plat_clock_advance(100);  // 6 steps
    console_page_messages(0);
    EXPECT_EQ(message_log_view_top, 6u);
    EXPECT_EQ(message_page_offset, 4);
    // Up stops at the oldest line.
    plat_clock_advance(10000);
    for (int i = 0; i < 100; ++i) {
        plat_clock_advance(100);
        console_page_messages(0);
    }
    EXPECT_EQ(message_log_view_top, 0u);
    EXPECT_EQ(message_page_offset, 0);
    // Down stops when the next line would be the write line.
    fkey_flags[2][12] = 0;
    for (int i = 0; i < 100; ++i) {
        plat_clock_advance(100);
        console_page_messages(0);
    }
    EXPECT_EQ(message_log_view_top, 19u);
    EXPECT_EQ(message_page_offset, 13);
    EXPECT_EQ(changed_outside(PX, PY, PX + 128, PY + 128), 0);
}

TEST_F(Messages, PageFadesFromYellowToGreenThenRestsAndShowsPartialLines)
{
    for (int i = 0; i < 12; ++i)
        message_log_add("WWWWWWWWWW");
    console_page_messages(0);
    EXPECT_GT(count_page(0xF7C0), 0);  // fade 30 on the first drawing
    // With the first drawing this makes 31, which takes the fade from 31 down to 0.
    for (int i = 0; i < 30; ++i)
        console_page_messages(0);
    EXPECT_GT(count_page(0x0400), 0);
    EXPECT_EQ(count_page(0xF7C0), 0);
    // Faded out: a quiet page draws nothing.
    fill(0, 0, 640, 480);
    console_page_messages(0);
    EXPECT_EQ(count_page(SENTINEL), 128 * 128);

    // The page at sub-line offset 7 is the page at offset 0 moved up 7 rows.
    std::vector<uint16_t> flat(128 * 128);
    // A faded-out page draws only when asked, so the flag is set before each of the two drawings
    // compared here.
    consoles[0].redraw = 1;
    console_page_messages(0);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            flat[size_t(y) * 128 + x] = at(PX + x, PY + y);
    message_page_offset = 7;
    consoles[0].redraw = 1;
    console_page_messages(0);
    // Row y must match row y + 7 of the flat page, which leaves 128 - 7 = 121 rows to compare; the
    // last seven have no counterpart.
    for (int y = 0; y < 121; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(at(PX + x, PY + y), flat[size_t(y + 7) * 128 + x]) << x << "," << y;
    EXPECT_EQ(changed_outside(PX, PY, PX + 128, PY + 128), 0);
}

TEST_F(Messages, AddWakesThePageFromAnyThread)
{
    message_log_add("first");
    // More than the 31 drawings a new line needs to fade out, so the page is at rest before the
    // other thread adds.
    for (int i = 0; i < 40; ++i)
        console_page_messages(0);
    fill(0, 0, 640, 480);
    console_page_messages(0);
    ASSERT_EQ(count_page(SENTINEL), 128 * 128);
    // The literal is split because f is a hex digit and would otherwise be read as part of the
    // escape. Joining at once means the add is finished before the page is drawn.
    std::thread([] { message_log_add("\xE1" "from the network"); }).join();
    console_page_messages(0);
    // The woken page repaints its whole 128 by 128 window, background included.
    EXPECT_EQ(count_page(SENTINEL), 0);
}

} // namespace
