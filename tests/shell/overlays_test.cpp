// Outlined overlay text, the statistics texts and the status line on the fake clock.
#include "app/mainloop.h"
#include "platform/video.h"
#include "shell/overlays.h"
#include "shell/video.h"
#include "shell/window.h"
#include "system/cmdline.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Neither the white ink (0xFFFF), the outline (0x0001) nor the other colours drawn here equal this
// value, so a pixel that still holds it was not written.
constexpr uint16_t BACK = 0x5555;

struct canvas {
    std::vector<uint16_t> px = std::vector<uint16_t>(640 * 480, BACK);
    // 1280 is the row length in bytes, 640 pixels of two bytes each. The surface points into px,
    // so the canvas has to outlive it.
    text_surface surface() { return {reinterpret_cast<uint8_t*>(px.data()), 1280, 640, 480}; }
    uint16_t at(int x, int y) const { return px[size_t(y) * 640 + size_t(x)]; }
};

// Works out the wanted colour of each pixel in a 20x20 square from the shape of the glyph and
// compares it with what was drawn, once in the corner and once with room on all sides.
TEST(OverlayText, OutlineSurroundsTheTextAndStaysInsideAtTheCorner)
{
    // font_b "|": column 0, rows 0-3 and 6-9. White text, near-black outline.
    for (int at : {0, 5}) {
        SCOPED_TRACE(at);
        canvas c;
        overlay_text_into(c.surface(), "|", at, at, 255, 255, 255);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                // Screen position relative to the glyph: with the text at 5, x = 4 gives gx = -1,
                // the outline column left of the ink.
                int gx = x - at, gy = y - at;
                auto ink = [](int u, int v) { return u == 0 && ((v >= 0 && v <= 3) || (v >= 6 && v <= 9)); };
                uint16_t want = BACK;
                // Ink is tested before the outline because the text covers it: inner ink pixels
                // have ink neighbours too and would otherwise be expected dark.
                if (ink(gx, gy))
                    want = 0xFFFF;
                else {
                    bool near = false;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            // At the corner the outline drawn up or to the left is left out.
                            if ((at == 0 && dx > 0) || (at == 0 && dy > 0))
                                continue;
                            // A pixel is outline when ink lies one step away, diagonals included.
                            // Pixel (0, 5) of the glyph lies just above the lower bar: with the
                            // text at 5 it turns dark, but at the corner dy = 1 is skipped and it
                            // keeps BACK.
                            near = near || ink(gx + dx, gy + dy);
                        }
                    if (near)
                        want = 0x0001;
                }
                ASSERT_EQ(c.at(x, y), want) << x << "," << y;
            }
    }
}

TEST(OverlayText, ColourChannelsKeepTheirTopBits)
{
    canvas c;
    overlay_text_into(c.surface(), "|", 10, 10, 0x87, 0x43, 0x21);
    // Red and blue keep five bits and green six: 0x87 becomes 0x80, 0x43 becomes 0x40 and 0x21
    // becomes 4, which makes 0x8204.
    EXPECT_EQ(c.at(10, 10), (0x80 << 8) | (0x40 << 3) | (0x21 >> 3));
    display_is_565 = false;
    overlay_text_into(c.surface(), "|", 20, 10, 255, 0, 0);
    EXPECT_EQ(c.at(20, 10), 0x7C00);
    // The flag is global and this test has no fixture to restore it, so later tests would draw in
    // 555 without this line.
    display_is_565 = true;
}

TEST(OverlayText, LongAndForeignTextIsClippedToTheScreen)
{
    canvas big;
    std::string text(200, 'W');
    // Where char is signed, 0xff and 0x80 are negative numbers, which a glyph lookup has to cope
    // with.
    text += "\n\xff\x80\x01";
    for (int i = 0; i < 60; ++i)
        text += "\nline";
    // ASan catches any store outside the 640x480 surface.
    overlay_text_into(big.surface(), text.c_str(), 600, 440, 0, 255, 0);
    // The start at (600, 440) leaves 40x40 pixels on the screen. Counting the changed ones shows
    // that the text was cut at the edge and not dropped as a whole.
    int drawn = 0;
    for (int y = 440; y < 480; ++y)
        for (int x = 600; x < 640; ++x)
            drawn += big.at(x, y) != BACK;
    EXPECT_GT(drawn, 100);
}

TEST(NetStats, CellsAndTheAverage)
{
    net_stats.sent.counts[0] = 0;
    net_stats.sent.counts[1] = 0;
    net_stats.sent.counts[2] = 0;
    net_stats.sent.counts[3] = 0;
    net_stats.sent.bytes = 0;
    char cells[8][16];
    net_stats_cells(0, cells);
    // With no messages the average would be a division by zero; the cell has to read 0 instead.
    EXPECT_STREQ(cells[6], "0") << "no message counted";
    struct {
        uint32_t unreliable, reliable, resends, requests, bytes;
        const char* all;
        const char* average;
    } cases[] = {
        {1, 1, 1, 7, 1000, "3", "333"},
        {2, 1, 0, 0, 100, "3", "33.3"},
        {1, 1, 0, 0, 5000, "2", "2500"},
        {1, 0, 0, 0, 12345, "1", "12300"},
        {4, 0, 0, 0, 10, "4", "2.5"},
    };
    for (const auto& c : cases) {
        net_stats.received.counts[0] = c.unreliable;
        net_stats.received.counts[1] = c.reliable;
        net_stats.received.counts[2] = c.resends;
        net_stats.received.counts[3] = c.requests;
        net_stats.received.bytes = c.bytes;
        net_stats_cells(1, cells);
        EXPECT_STREQ(cells[4], c.all);
        EXPECT_EQ(std::string(cells[5]), std::to_string(c.bytes));
        EXPECT_STREQ(cells[6], c.average) << c.bytes;
        EXPECT_EQ(std::string(cells[3]), std::to_string(c.requests));
    }
}

class Overlays : public ::testing::Test {
protected:
    temp_dir config;

    void SetUp() override
    {
        // Set before the window and the video start, so that the configuration folder is already
        // the temporary one when they run.
        setenv("MURKDEPTH_CONFIG", config.path().c_str(), 1);
        plat_clock_use_fake(true);
        plat_clock_set(9000000);
        ASSERT_EQ(game_window(1), 1);
        ASSERT_EQ(video_startup_shutdown(1), 1);
        clear();
    }
    void TearDown() override
    {
        // FrameRateTexts leaves the mode at 2, so it is put back here. The video is then stopped
        // before the window, the reverse of the order in SetUp.
        overlay_mode = 0;
        video_startup_shutdown(2);
        game_window(2);
    }
    static void clear() { std::memset(plat_video_frame(), 0, 640 * 480 * 2); }
    // Pixels of the status line's green in the corner.
    static int green_pixels()
    {
        int n = 0;
        const uint8_t* f = plat_video_frame();
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 200; ++x) {
                uint16_t v;
                std::memcpy(&v, f + size_t(y) * screen_pitch + size_t(x) * 2, 2);
                // 0x07E0 is full green in 565, all six green bits set. The dark outline does not
                // match and is not counted.
                n += v == 0x07E0;
            }
        return n;
    }
};

TEST_F(Overlays, StatusLineShowsFor2500ms)
{
    const uint32_t t0 = plat_ticks_ms();
    screen_dirty = false;
    status_message_set("Screen shot saved");
    EXPECT_TRUE(screen_dirty);
    EXPECT_STREQ(status_text, "Screen shot saved");
    // At 2501 ms the time is over, yet that call still draws the text once and sets screen_dirty,
    // so that a frame without it follows. From 2502 ms on nothing is drawn and no redraw is asked
    // for.
    struct {
        uint32_t at;
        bool drawn, dirty;
    } steps[] = {{0, true, false}, {1000, true, false}, {2500, true, false}, {2501, true, true}, {2502, false, false},
                 {9000, false, false}};
    for (auto s : steps) {
        SCOPED_TRACE(s.at);
        plat_clock_set(t0 + s.at);
        // Without this, green left by the step before would count as drawn.
        clear();
        screen_dirty = false;
        status_message_draw();
        EXPECT_EQ(green_pixels() > 20, s.drawn);
        EXPECT_EQ(screen_dirty, s.dirty);
    }
}

TEST_F(Overlays, SecondTextRestartsTheTime)
{
    const uint32_t t0 = plat_ticks_ms();
    status_message_set("Hardware ON");
    plat_clock_set(t0 + 2000);
    status_message_set("Hardware OFF");
    // 4000 ms is past the end of the first text (2500) but 2000 ms into the second, so the line
    // still shows. 4501 is 2501 ms after the second text and ends it.
    plat_clock_set(t0 + 4000);
    status_message_draw();
    EXPECT_TRUE(status_shown);
    EXPECT_STREQ(status_text, "Hardware OFF");
    plat_clock_set(t0 + 4501);
    status_message_draw();
    EXPECT_FALSE(status_shown);
}

TEST_F(Overlays, LongStatusTextIsCut)
{
    std::string s(100, 'x');
    status_message_set(s.c_str());
    // 63 characters are kept, followed by the terminating zero; the rest is dropped without an
    // error.
    EXPECT_EQ(std::string(status_text), s.substr(0, 63));
}

TEST_F(Overlays, FrameRateTexts)
{
    overlay_mode = 2;
    time_phys = 3;
    time_engine = 5;
    time_cockpit = 1;
    time_menu = 0;
    const uint32_t t0 = plat_ticks_ms();
    screen_dirty = false;
    overlay_stats();
    EXPECT_STREQ(fps_text, "Counting....");
    // With the call above this makes 199 frames, one short of the 200 after which the text
    // changes.
    for (int i = 0; i < 198; ++i)
        overlay_stats();
    EXPECT_STREQ(fps_text, "Counting....");
    EXPECT_FALSE(screen_dirty) << "the same text asks for no redraw";
    // 200 frames in 3201 ms: 16.005 ms, shown without leading zeros in the fraction.
    plat_clock_set(t0 + 3201);
    overlay_stats();
    EXPECT_STREQ(fps_text, "16.5 ms\n200 FPS");
    EXPECT_TRUE(screen_dirty) << "a new text has the next frame drawn without the old one";
    // The last row is what remains of the frame time once the other four, 9 ms together, are taken
    // off.
    EXPECT_STREQ(times_text, "Phys:\t3.0 ms\nEngn:\t5.0 ms\nCock:\t1.0 ms\nMenu:\t0.0 ms\nSyst:\t7.5 ms");
    // The text is drawn in (255, 255, 128) at (2, 450).
    uint16_t v;
    bool found = false;
    for (int y = 450; y < 470 && !found; ++y)
        for (int x = 2; x < 60 && !found; ++x) {
            std::memcpy(&v, plat_video_frame() + size_t(y) * screen_pitch + size_t(x) * 2, 2);
            // The text colour in 565 is 0xFFF0: blue 128 keeps its top five bits as 16. One such
            // pixel is enough, as the outline has another colour.
            found = v == ((0xF8 << 8) | (0xFC << 3) | (128 >> 3));
        }
    EXPECT_TRUE(found);
}

} // namespace
