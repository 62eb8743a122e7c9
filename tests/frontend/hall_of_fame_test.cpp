#include "frontend/menu.h"

#include "shell/charring.h"
#include "shell/fonts.h"
#include "shell/settings.h"
#include "system/game_flags.h"
#include "system/pixel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The composed ticker text.
const char* welcome_ticker_text();

namespace {

const int32_t DEFAULT_ORDER[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Settings in a fresh folder, the menu state of a fresh run.
class HallOfFameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        settings_defaults();
        frontend_reset();
        menu_in = {};
        menu_page_wanted = 55;
        menu_page_return = 55;
        menu_text_field = 0;
        menu_item_selected_index = 3;
        menu_slot_index = 2;
        hall_of_fame_replaced = -1;
        std::memset(hall_of_fame_name, 0, sizeof hall_of_fame_name);
        campaign_score = 0;
        hall_of_fame_sort();
    }
    void TearDown() override
    {
        char_capture_off();
        line_edit_reset();
        game_flags = 0;
    }

    std::string file() const { return dir.path() + "/settings.ini"; }
    std::vector<int32_t> order() const { return {hall_of_fame_order, hall_of_fame_order + 10}; }

    temp_dir dir;
};

void set_scores(const int32_t (&scores)[10])
{
    std::copy(scores, scores + 10, HighScorePoint);
}

struct sort_case {
    const char* label;
    int32_t scores[10];
    int32_t order[10];
};

const sort_case sort_cases[] = {
    {"all equal", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"ties keep index order",
     {100, 300, 300, 200, 300, 0, 0, -5, INT_MAX, INT_MIN},
     {8, 1, 2, 4, 3, 0, 5, 6, 7, 9}},
    {"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
};

TEST_F(HallOfFameTest, SortRanksBestFirstAndEqualScoresInIndexOrder)
{
    for (const sort_case& c : sort_cases) {
        set_scores(c.scores);
        hall_of_fame_sort();
        EXPECT_EQ(order(), std::vector<int32_t>(c.order, c.order + 10)) << c.label;
    }
}

struct insert_case {
    const char* label;
    int32_t scores[10];
    int32_t campaign;
    int32_t replaced;  // -1: the score does not qualify
    int32_t order[10];
};

const insert_case insert_cases[] = {
    {"tie ranks above the equal score",
     {10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000},
     7000,
     9,
     {0, 1, 2, 9, 3, 4, 5, 6, 7, 8}},
    {"best score", {10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000}, 20000, 9,
     {9, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"equal to the lowest", {10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000}, 1000, 9,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"the replaced entry is rank 9's",
     {500, 9000, 100, 7000, 50, 3000, 8000, 200, 6000, 10000},
     4000,
     4,
     {9, 1, 6, 3, 8, 4, 5, 0, 7, 2}},
    {"below all", {10000, 9000, 8000, 7000, 6000, 5000, 4000, 3000, 2000, 1000}, 999, -1,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
};

TEST_F(HallOfFameTest, InsertRanksTheScoreAndStartsTheNameEntry)
{
    for (const insert_case& c : insert_cases) {
        SetUp();
        std::filesystem::remove(file());
        ASSERT_EQ(settings_load(), 1);
        ChatKey = 0x2E;  // shows whether the options were saved
        set_scores(c.scores);
        char names_before[10][16];
        std::memcpy(names_before, HighScoreName, sizeof names_before);
        campaign_score = c.campaign;

        hall_of_fame_insert();

        const bool qualifies = c.replaced >= 0;
        EXPECT_EQ(hall_of_fame_replaced, c.replaced) << c.label;
        EXPECT_EQ(order(), std::vector<int32_t>(c.order, c.order + 10)) << c.label;
        // The entries change only when the name is stored.
        EXPECT_TRUE(std::equal(c.scores, c.scores + 10, HighScorePoint)) << c.label;
        EXPECT_EQ(std::memcmp(names_before, HighScoreName, sizeof names_before), 0) << c.label;
        EXPECT_EQ(menu_page_wanted, qualifies ? 4 : 0) << c.label;
        // The options are saved only on an entry.
        EXPECT_EQ(read_file(file()).find("ChatKey=binary:2e") != std::string::npos, qualifies) << c.label;
        if (qualifies) {
            EXPECT_EQ(menu_text_field, 1) << c.label;
            EXPECT_EQ(menu_item_selected_index, 1) << c.label;
            EXPECT_EQ(menu_slot_index, 0) << c.label;
        } else {
            EXPECT_EQ(menu_text_field, 0) << c.label;
        }
    }
}

TEST_F(HallOfFameTest, StoreWritesTheReplacedEntryAndShowsThePage)
{
    campaign_score = 7500;
    hall_of_fame_insert();
    ASSERT_EQ(hall_of_fame_replaced, 9);
    std::strcpy(hall_of_fame_name, "diver");
    hall_of_fame_store();
    EXPECT_STREQ(HighScoreName[9], "diver");
    EXPECT_EQ(HighScorePoint[9], 7500);
    EXPECT_EQ(menu_page_wanted, PAGE_HALL_OF_FAME);
    EXPECT_EQ(menu_page_return, 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{0, 1, 2, 9, 3, 4, 5, 6, 7, 8}));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(HighScorePoint[i], 10000 - 1000 * i);
}

// Runs menu frames of the name edit until it ends (at most a few frames).
void run_name_edit(const char* typed)
{
    menu_text_commit();  // the edit starts
    for (const char* p = typed; *p; ++p)
        char_ring_put(*p);
    for (int frame = 0; frame < 8 && menu_text_field == 1; ++frame)
        menu_text_commit();
}

struct edit_case {
    const char* label;
    const char* before;  // the field's text before the edit
    const char* typed;
    const char* stored;
};

const edit_case edit_cases[] = {
    {"commit", "old", "Sea Wolf\r", "sea wolf"},
    {"cancel keeps the previous text", "old", "xyz\x1b", "old"},
    {"cancel in a fresh run", "", "q\x1b", ""},
};

TEST_F(HallOfFameTest, NameEditEndStoresTheEntry)
{
    for (const edit_case& c : edit_cases) {
        SetUp();
        std::strcpy(hall_of_fame_name, c.before);
        campaign_score = 12345;
        hall_of_fame_insert();
        ASSERT_EQ(hall_of_fame_replaced, 9) << c.label;
        run_name_edit(c.typed);
        EXPECT_EQ(menu_text_field, 0) << c.label;
        EXPECT_STREQ(HighScoreName[9], c.stored) << c.label;
        EXPECT_EQ(HighScorePoint[9], 12345) << c.label;
        EXPECT_EQ(menu_page_wanted, PAGE_HALL_OF_FAME) << c.label;
        EXPECT_EQ(menu_page_return, 0) << c.label;
        TearDown();
    }
}

TEST_F(HallOfFameTest, EntriesSurviveTheSettingsFile)
{
    ASSERT_EQ(settings_load(), 1);
    const int32_t scores[10] = {77, -3, 0, INT_MAX, INT_MIN, 5, 5, 123456, 9, 1};
    set_scores(scores);
    std::strcpy(HighScoreName[0], "abyss");
    std::strcpy(HighScoreName[3], "fifteen letters");
    HighScoreName[5][0] = 0;
    char names[10][16];
    std::memcpy(names, HighScoreName, sizeof names);
    ASSERT_EQ(settings_save(1), 1);

    settings_defaults();
    ASSERT_EQ(settings_load(), 1);
    hall_of_fame_sanitise();
    EXPECT_EQ(std::memcmp(names, HighScoreName, sizeof names), 0);
    EXPECT_TRUE(std::equal(scores, scores + 10, HighScorePoint));
}

// Every name ends within its bytes, the order is a ranking of the ten entries, and drawing stays
// inside a surface smaller than the page.
void expect_safe_table()
{
    for (const auto& name : HighScoreName)
        EXPECT_LT(strnlen(name, 16), 16u);
    hall_of_fame_sort();
    std::vector<int32_t> o(hall_of_fame_order, hall_of_fame_order + 10);
    std::sort(o.begin(), o.end());
    EXPECT_EQ(o, std::vector<int32_t>(DEFAULT_ORDER, DEFAULT_ORDER + 10));
    for (int r = 0; r < 9; ++r)
        EXPECT_GE(HighScorePoint[hall_of_fame_order[r]], HighScorePoint[hall_of_fame_order[r + 1]]);

    const int32_t w = 300, h = 200, guard = 4096;
    std::vector<uint16_t> buffer(size_t(w * h + guard), 0x5A5A);
    fe_target = fe_surface{reinterpret_cast<uint8_t*>(buffer.data()), uint32_t(w * 2), w, h};
    hall_of_fame_draw();
    fe_target = fe_surface{};
    EXPECT_TRUE(std::all_of(buffer.begin() + w * h, buffer.end(), [](uint16_t p) { return p == 0x5A5A; }));
}

TEST_F(HallOfFameTest, DamagedStoredTableIsSafe)
{
    std::string text = "HighScoreName=binary:";
    for (int i = 0; i < 160; ++i)
        text += i % 3 ? " ff" : " 41";
    text += "\nHighScorePoint=binary:00 00 00 80 ff ff ff 7f ff ff ff ff";
    for (int i = 3; i < 10; ++i)
        text += " 00 00 00 80";
    dir.write("settings.ini", text + "\n");
    ASSERT_EQ(settings_load(), 1);
    hall_of_fame_sanitise();
    EXPECT_EQ(HighScorePoint[1], INT_MAX);
    expect_safe_table();
}

TEST_F(HallOfFameTest, SanitiseTerminatesEveryName)
{
    std::memset(HighScoreName, 'z', sizeof HighScoreName);
    hall_of_fame_sanitise();
    for (const auto& name : HighScoreName)
        EXPECT_STREQ(name, "zzzzzzzzzzzzzzz");
    expect_safe_table();
}

// ---------------------------------------------------------------------------------------------
// Credits.

struct credits_case {
    void (*page)();
    bool menu_input_record::*key;
    uint8_t wanted;
};

const credits_case credits_cases[] = {
    {credits_page1, &menu_input_record::enter, PAGE_CREDITS_2},
    {credits_page1, &menu_input_record::left_click, PAGE_CREDITS_2},
    {credits_page1, &menu_input_record::escape, 0},
    {credits_page1, &menu_input_record::right_click, 0},
    {credits_page1, nullptr, 55},
    {credits_page2, &menu_input_record::enter, 0},
    {credits_page2, &menu_input_record::left_click, 0},
    {credits_page2, &menu_input_record::escape, PAGE_CREDITS_1},
    {credits_page2, &menu_input_record::right_click, PAGE_CREDITS_1},
    {credits_page2, nullptr, 55},
};

TEST_F(HallOfFameTest, CreditsPagesFollowTheKeys)
{
    for (size_t i = 0; i < std::size(credits_cases); ++i) {
        const credits_case& c = credits_cases[i];
        menu_in = {};
        menu_page_wanted = 55;
        if (c.key)
            menu_in.*c.key = true;
        c.page();
        EXPECT_EQ(menu_page_wanted, c.wanted) << "case " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Help page.

constexpr uint16_t BACKGROUND = 0x1234;
constexpr uint16_t PALE_YELLOW = 0xFFF0, GREY = 0xC618, GREEN = 0x07E0;

class HelpTest : public HallOfFameTest {
protected:
    void SetUp() override
    {
        HallOfFameTest::SetUp();
        display_is_565 = true;
        pixels.assign(640 * 480, BACKGROUND);
        fe_target = fe_surface{reinterpret_cast<uint8_t*>(pixels.data()), 1280, 640, 480};
    }
    void TearDown() override
    {
        fe_target = fe_surface{};
        HallOfFameTest::TearDown();
    }

    // Whether the colour is in the rectangle [x0, x1) x [y0, y1).
    bool has(uint16_t colour, int x0, int x1, int y0, int y1) const
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (pixels[size_t(y * 640 + x)] == colour)
                    return true;
        return false;
    }
    static int row_y(int i) { return 10 + 14 * i; }

    // Every text pixel is surrounded by text or its black outline.
    void expect_outlined() const
    {
        auto text = [](uint16_t p) { return p == PALE_YELLOW || p == GREY || p == GREEN; };
        int text_pixels = 0;
        for (int y = 1; y < 479; ++y)
            for (int x = 1; x < 639; ++x) {
                uint16_t p = pixels[size_t(y * 640 + x)];
                if (p == BACKGROUND || p == 0)
                    continue;
                ASSERT_TRUE(text(p)) << x << "," << y;
                ++text_pixels;
                for (int n : {-1, 1, -640, 640}) {
                    uint16_t q = pixels[size_t(y * 640 + x + n)];
                    EXPECT_TRUE(text(q) || q == 0) << x << "," << y;
                }
            }
        EXPECT_GT(text_pixels, 0);
    }

    std::vector<uint16_t> pixels;
};

TEST_F(HelpTest, PilotTable)
{
    game_flags = 0;
    help_screen();
    expect_outlined();
    EXPECT_TRUE(has(PALE_YELLOW, 200, 400, row_y(0), row_y(0) + 12));  // the heading
    EXPECT_TRUE(has(GREY, 140, 200, row_y(2), row_y(2) + 12));         // section titles at 140
    EXPECT_TRUE(has(GREY, 140, 200, row_y(11), row_y(11) + 12));
    EXPECT_TRUE(has(GREY, 140, 200, row_y(22), row_y(22) + 12));
    EXPECT_FALSE(has(PALE_YELLOW, 0, 200, 0, 480));
    EXPECT_TRUE(has(PALE_YELLOW, 200, 320, row_y(28), row_y(28) + 12));
    EXPECT_TRUE(has(GREEN, 320, 640, row_y(28), row_y(28) + 12));
    EXPECT_FALSE(has(GREEN, 0, 319, 0, 480));
    // Empty rows draw nothing (between the outlines of rows 0 and 2).
    for (int y = row_y(0) + 13; y < row_y(2) - 1; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(pixels[size_t(y * 640 + x)], BACKGROUND) << x << "," << y;
    // Nothing below the last row.
    EXPECT_FALSE(has(PALE_YELLOW, 0, 640, row_y(29), 480));
}

TEST_F(HelpTest, BaseCommanderTable)
{
    game_flags = GAME_FLAG_BASE_COMMANDER;
    help_screen();
    expect_outlined();
    EXPECT_FALSE(has(PALE_YELLOW, 0, 640, 0, 480));
    EXPECT_TRUE(has(GREY, 200, 400, row_y(0), row_y(0) + 12));
    EXPECT_FALSE(has(GREY, 0, 199, 0, 480));
    EXPECT_TRUE(has(GREEN, 320, 640, row_y(25), row_y(25) + 12));
    EXPECT_FALSE(has(GREY, 0, 640, row_y(26), 480));
}

TEST_F(HelpTest, TableChosenByTheCommanderBitOfTheWord)
{
    // 0x04 marks the base commander; the session, rules and front-end bits and 0x20 do not.
    const std::pair<uint32_t, bool> cases[] = {{0x04, true}, {0x0C, true}, {0x1B, false}, {0x20, false}};
    for (const auto& [flags, commander] : cases) {
        std::fill(pixels.begin(), pixels.end(), BACKGROUND);
        game_flags = flags;
        help_screen();
        // Only the pilot table has pale yellow texts.
        EXPECT_EQ(has(PALE_YELLOW, 0, 640, 0, 480), !commander) << std::hex << flags;
    }
}

TEST_F(HelpTest, SmallSurfaceIsNotOverrun)
{
    const int32_t w = 330, h = 120;
    std::fill(pixels.begin(), pixels.end(), BACKGROUND);
    fe_target = fe_surface{reinterpret_cast<uint8_t*>(pixels.data()), uint32_t(w * 2), w, h};
    help_screen();
    EXPECT_TRUE(std::any_of(pixels.begin(), pixels.begin() + w * h, [](uint16_t p) { return p == GREEN; }));
    EXPECT_TRUE(std::all_of(pixels.begin() + w * h, pixels.end(), [](uint16_t p) { return p == BACKGROUND; }));
}

// ---------------------------------------------------------------------------------------------
// Welcome ticker.

constexpr int WINDOW_X = 14, WINDOW_W = 320;

class TickerTest : public HallOfFameTest {
protected:
    void SetUp() override
    {
        HallOfFameTest::SetUp();
        display_is_565 = true;
        plat_clock_use_fake(true);
        plat_clock_set(50000);
        std::fill(std::begin(ticker_strip), std::end(ticker_strip), uint16_t(0xFFFF));
        welcome_ticker_reset();
    }
    void TearDown() override
    {
        plat_clock_use_fake(false);
        HallOfFameTest::TearDown();
    }

    // The visible window, 13 rows of 320 pixels.
    static std::vector<uint16_t> window()
    {
        std::vector<uint16_t> w;
        for (int row = 0; row < TICKER_ROWS; ++row)
            w.insert(w.end(), ticker_strip + row * TICKER_STRIP_PIXELS + WINDOW_X,
                     ticker_strip + row * TICKER_STRIP_PIXELS + WINDOW_X + WINDOW_W);
        return w;
    }
    static bool blank(const std::vector<uint16_t>& w)
    {
        return std::all_of(w.begin(), w.end(), [](uint16_t p) { return p == 0; });
    }
    static int32_t text_pixels()
    {
        int32_t t = 0;
        for (const char* p = welcome_ticker_text(); *p; ++p)
            t += font_b_advance(*p);
        return t;
    }
    static std::vector<uint16_t> frame(uint32_t ms)
    {
        plat_clock_advance(ms);
        welcome_ticker();
        return window();
    }
};

TEST_F(TickerTest, AdvanceOfFontB)
{
    struct advance_case {
        char c;
        int32_t pixels;
    };
    const advance_case cases[] = {
        {' ', 8},
        {'\n', 8},
        {'\x7f', 8},
        {char(0xC1), 8},
        {'!', int32_t(font_b.advances[0] / 2)},
        {'W', int32_t(font_b.advances['W' - GLYPH_FIRST] / 2)},
        {'~', int32_t(font_b.advances['~' - GLYPH_FIRST] / 2)},
    };
    for (const advance_case& c : cases)
        EXPECT_EQ(font_b_advance(c.c), c.pixels) << int(static_cast<unsigned char>(c.c));
    EXPECT_GT(font_b_advance('W'), font_b_advance('!'));
}

TEST_F(TickerTest, TextTakesTheSitesFromTheSettings)
{
    std::string text = welcome_ticker_text();
    const std::string welcome = "Welcome to Murk Depth, brought to you by Velmora tm and developed by Cor Vane tm.";
    EXPECT_EQ(text.substr(0, 61 + welcome.size()), std::string(61, ' ') + welcome);
    const size_t second = 61 + welcome.size() + 13;  // the second sentence
    EXPECT_EQ(text.substr(61 + welcome.size(), 13), std::string(13, ' '));
    EXPECT_NE(text[second], ' ');
    ASSERT_GE(text.size(), 48u);
    EXPECT_EQ(text.substr(text.size() - 48), std::string(48, ' '));
    EXPECT_NE(text[text.size() - 49], ' ');
    EXPECT_NE(text.find(TickerSiteGame), std::string::npos);
    EXPECT_NE(text.find(TickerSiteMakers), std::string::npos);

    // A site from the file cannot break the line.
    std::strcpy(TickerSiteGame, "news\nhost\tname");
    welcome_ticker_reset();
    text = welcome_ticker_text();
    EXPECT_NE(text.find("news host name"), std::string::npos);
    EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos);
}

TEST_F(TickerTest, StartsBlankAndScrollsInFromTheRight)
{
    EXPECT_TRUE(blank(frame(0)));
    int steps = 0;
    std::vector<uint16_t> w;
    do {
        w = frame(15);
        ++steps;
    } while (blank(w) && steps < 1000);
    ASSERT_FALSE(blank(w));
    // 61 spaces of 8 pixels stand before the first letter; the window ends at x 333.
    EXPECT_GE(steps, 61 * 8 - 333);
    EXPECT_LE(steps, 61 * 8 - 333 + 8);
    for (int row = 0; row < TICKER_ROWS; ++row)
        for (int x = 0; x < WINDOW_W; ++x) {
            uint16_t p = w[size_t(row * WINDOW_W + x)];
            if (p != 0) {
                EXPECT_EQ(p, 0x07E0);
                EXPECT_GE(x, WINDOW_W - 2) << "row " << row;  // only at the right edge
            }
        }
}

TEST_F(TickerTest, MovesOnePixelPerStepThroughTheWrap)
{
    // Over two and a half turns of the text, every step moves the window's content one pixel left
    // (a new column may come in at the right), including where the text starts again.
    const int turns_steps = text_pixels() * 5 / 2;
    std::vector<uint16_t> previous = frame(0);
    int appearances = 0;
    int blank_run = 0;
    for (int step = 0; step < turns_steps; ++step) {
        std::vector<uint16_t> current = frame(15);
        for (int row = 0; row < TICKER_ROWS; ++row)
            ASSERT_TRUE(std::equal(current.begin() + row * WINDOW_W, current.begin() + row * WINDOW_W + WINDOW_W - 1,
                                   previous.begin() + row * WINDOW_W + 1))
                << "step " << step << " row " << row;
        if (blank(current)) {
            ++blank_run;
        } else {
            if (blank_run > 100)
                ++appearances;
            blank_run = 0;
        }
        previous = std::move(current);
    }
    EXPECT_GE(appearances, 2);  // the welcome text came round again
}

TEST_F(TickerTest, PartStepsCarryOver)
{
    frame(0);
    std::vector<uint16_t> carried;
    for (int i = 0; i < 400; ++i)
        carried = frame(7);  // 2,800 ms: 186 steps, the welcome text has come in
    welcome_ticker_reset();
    std::vector<uint16_t> at_once = frame(2800);
    EXPECT_FALSE(blank(at_once));
    EXPECT_EQ(carried, at_once);
}

} // namespace
