#include "frontend/menu.h"
#include "frontend/menu_font.h"

#include "platform/clock.h"
#include "shell/fonts.h"
#include "shell/settings.h"
#include "system/game_flags.h"

#include <cstdio>
#include <cstring>

int32_t hall_of_fame_order[10];
int32_t hall_of_fame_replaced = -1;
char hall_of_fame_name[16];
int32_t campaign_score = 0;
int32_t campaign_time = 0;
uint16_t ticker_strip[TICKER_ROWS * TICKER_STRIP_PIXELS];

// The composed ticker text (tests read it).
const char* welcome_ticker_text();

namespace {

// ---------------------------------------------------------------------------------------------
// Hall of fame.

// The scores in rank order, sorted alongside hall_of_fame_order.
int32_t hall_of_fame_scores[10];

// The pixel (x, y) of fe_target, or nullptr when it lies outside the surface.
uint8_t* target_at(int32_t x, int32_t y)
{
    if (!fe_target.pixels || x < 0 || y < 0 || x >= fe_target.width || y >= fe_target.height)
        return nullptr;
    return fe_target.pixels + size_t(y) * fe_target.pitch + size_t(x) * 2;
}

// ---------------------------------------------------------------------------------------------
// Help page.

struct help_row {
    const char* left;
    const char* right;
};

constexpr int HELP_PILOT_ROWS = 29;
constexpr int HELP_BC_ROWS = 26;

const help_row help_pilot[HELP_PILOT_ROWS] = {
    {"Murk Depth Keyboard Help:", ""},
    {"", ""},
    {"Cockpit consoles:", ""},
    {"", ""},
    {"F1/F7", "Map"},
    {"F2/F8", "Sonar"},
    {"F3/F9", "Weapon list"},
    {"F4/F10", "Rocket view"},
    {"F5/F11", "Messages"},
    {"F6/F12", "Missions (n/a)"},
    {"", ""},
    {"Cameras:", ""},
    {"", ""},
    {"shift+F1", "HUD view"},
    {"shift+F2", "Chase view"},
    {"shift+F3", "Pan view"},
    {"shift+F4", "Sway view"},
    {"shift+F5", "Behind view"},
    {"shift+F6", "Target view"},
    {"shift+F7", "Direct target view"},
    {"shift+F8", "Overhead view"},
    {"", ""},
    {"Misc. keys:", ""},
    {"", ""},
    {"[ ]", "Zoom in/out the Map"},
    {"; ''", "Zoom in/out the Sonar"},
    {"alt+F4", "Quit"},
    {"alt+F7", "Sfx on/off"},
    {"alt+F12", "Save screenshot"},
};

const help_row help_bc[HELP_BC_ROWS] = {
    {"Murk Depth BC Help:", ""},
    {"", ""},
    {"", ""},
    {"Main keys:", ""},
    {"", ""},
    {"1-8", "camera views"},
    {"M", "Mission"},
    {"E", "mEssage"},
    {"R", "Reserch"},
    {"P", "Product"},
    {"A", "mAp view"},
    {"shift+1-3", "center on pilots#1-3"},
    {"C", "Cave view"},
    {"arrows", "scroll map"},
    {"ctrl+arrows", "scroll map faster"},
    {"alt+1-0", "save selection"},
    {"control+1-0", "load selection"},
    {"", ""},
    {"", ""},
    {"Controls on the map:", ""},
    {"left-click", "selects item"},
    {"alt+left-click", "selects all same items"},
    {"right-click", "toggle selection"},
    {"double-click", "move selected ship"},
    {"ctrl+left-click", "selects item without clear"},
    {"ctrl+right-click", "toggle selection without clear"},
};

constexpr uint32_t HELP_BLACK = 0x00000000;
constexpr uint32_t HELP_PALE_YELLOW = 0xFFF0FFF0;
constexpr uint32_t HELP_GREY = 0xC618C618;
constexpr uint32_t HELP_GREEN = 0x07E007E0;
constexpr int32_t HELP_LINE_HEIGHT = 13;
constexpr uint32_t HELP_SPACE_ADVANCE = 16;  // bytes: 8 pixels

// A text in font B with a one-pixel black outline. Clipped to fe_target: the surface may be
// smaller than the page (the drawing inside it is the same as unclipped).
void help_text(const char* text, int32_t x, int32_t y, uint32_t colour_pair)
{
    if (!text[0] || !fe_target.pixels)
        return;
    const text_surface& s = fe_target;
    static const int32_t outline[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (const auto& o : outline)
        text_blit_clip(s, x + o[0], y + o[1], text, font_b, HELP_LINE_HEIGHT, HELP_BLACK, HELP_SPACE_ADVANCE,
                       TEXT_NO_LIMIT);
    text_blit_clip(s, x, y, text, font_b, HELP_LINE_HEIGHT, colour_pair, HELP_SPACE_ADVANCE, TEXT_NO_LIMIT);
}

// ---------------------------------------------------------------------------------------------
// Welcome ticker.

constexpr uint32_t TICKER_STEP_MS = 15;
constexpr int32_t TICKER_FIT = 333;       // counting stops past this x
constexpr int32_t TICKER_WINDOW_X = 14;   // visible window: pixels 14-333
constexpr int32_t TICKER_WINDOW_W = 320;
constexpr uint32_t TICKER_GREEN = 0x07E007E0;
constexpr int32_t TICKER_SITE_MAX = 63;   // characters taken from a site setting

char ticker_text[640];
int32_t ticker_length = 0;
int32_t ticker_first = 0;   // index of the first drawn character
int32_t ticker_x = 0;       // its x in the strip
uint32_t ticker_last = 0;   // time of the last step
int32_t ticker_cycle = 0;   // pixels of the whole text

// Appends n spaces, or text (at most max characters; control characters become spaces so that a
// setting can never move the pen off the strip's row).
void ticker_append_spaces(int n)
{
    while (n-- > 0 && ticker_length < int32_t(sizeof ticker_text) - 1)
        ticker_text[ticker_length++] = ' ';
}

void ticker_append(const char* text, int32_t max)
{
    for (int32_t i = 0; i < max && text[i] && ticker_length < int32_t(sizeof ticker_text) - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        ticker_text[ticker_length++] = c < 0x20 ? ' ' : char(c);
    }
}

void ticker_build()
{
    ticker_length = 0;
    ticker_append_spaces(61);
    ticker_append("Welcome to Murk Depth, brought to you by Velmora tm and developed by Cor Vane tm.", 1000);
    ticker_append_spaces(13);
    ticker_append("For the latest news and files, visit ", 1000);
    ticker_append(TickerSiteGame, TICKER_SITE_MAX);
    ticker_append(".", 1);
    ticker_append_spaces(13);
    ticker_append("See ", 1000);
    ticker_append(TickerSiteMakers, TICKER_SITE_MAX);
    ticker_append(" for current and upcoming games.", 1000);
    ticker_append_spaces(48);
    ticker_text[ticker_length] = 0;
    ticker_cycle = 0;
    for (int32_t i = 0; i < ticker_length; ++i)
        ticker_cycle += font_b_advance(ticker_text[i]);
}

} // namespace

const char* welcome_ticker_text()
{
    return ticker_text;
}

// ---------------------------------------------------------------------------------------------

void hall_of_fame_sort()
{
    for (int32_t i = 0; i < 10; ++i) {
        hall_of_fame_order[i] = i;
        hall_of_fame_scores[i] = HighScorePoint[i];
    }
    for (int pass = 0; pass < 9; ++pass)
        for (int k = 0; k < 9; ++k)
            if (hall_of_fame_scores[k] < hall_of_fame_scores[k + 1]) {
                int32_t s = hall_of_fame_scores[k];
                hall_of_fame_scores[k] = hall_of_fame_scores[k + 1];
                hall_of_fame_scores[k + 1] = s;
                int32_t o = hall_of_fame_order[k];
                hall_of_fame_order[k] = hall_of_fame_order[k + 1];
                hall_of_fame_order[k + 1] = o;
            }
}

void hall_of_fame_draw()
{
    for (int rank = 0; rank < 10; ++rank) {
        int32_t y = 100 + 32 * rank;
        // The order holds entry indices only (sort and insert write it); checked all the same.
        int32_t entry = hall_of_fame_order[rank];
        if (entry < 0 || entry > 9)
            continue;
        char name[16];
        std::memcpy(name, HighScoreName[entry], 15);
        name[15] = 0;
        if (uint8_t* p = target_at(150, y))
            menu_text_draw_small(name, p, 0);
        char score[16];
        std::snprintf(score, sizeof score, "%8i", int(HighScorePoint[entry]));
        if (uint8_t* p = target_at(400, y))
            menu_text_draw_small(score, p, 0);
    }
    if (uint8_t* p = target_at(190, 20))
        menu_text_draw("hall of fame:", p, false);
}

void hall_of_fame_insert()
{
    hall_of_fame_sort();
    int r = 0;
    while (r < 10 && hall_of_fame_scores[r] > campaign_score)
        ++r;
    menu_idle_restart();
    if (r == 10) {
        hall_of_fame_replaced = -1;
        return_to_menu(0);
        return;
    }
    hall_of_fame_replaced = hall_of_fame_order[9];
    for (int k = 9; k > r; --k) {
        hall_of_fame_order[k] = hall_of_fame_order[k - 1];
        hall_of_fame_scores[k] = hall_of_fame_scores[k - 1];
    }
    hall_of_fame_order[r] = hall_of_fame_replaced;
    hall_of_fame_scores[r] = campaign_score;
    return_to_menu(4);
    settings_save(1);
    // The name edit starts at once (field 1, item 1).
    menu_item_selected_index = 1;
    menu_text_field = 1;
    menu_slot_index = 0;
}

void hall_of_fame_store()
{
    // Without an insertion there is no entry to write (the page is still shown).
    if (hall_of_fame_replaced >= 0 && hall_of_fame_replaced <= 9) {
        char* name = HighScoreName[hall_of_fame_replaced];
        size_t n = strnlen(hall_of_fame_name, sizeof hall_of_fame_name - 1);
        std::memset(name, 0, sizeof HighScoreName[0]);
        std::memcpy(name, hall_of_fame_name, n);
        HighScorePoint[hall_of_fame_replaced] = campaign_score;
    }
    menu_page_return = 0;
    menu_page_wanted = PAGE_HALL_OF_FAME;
}

void hall_of_fame_sanitise()
{
    // Names end within their 16 bytes; any other byte is safe: the menu font skips characters it
    // has no glyph for, and every score sorts and formats ("%8i" fits 16 bytes).
    for (auto& name : HighScoreName)
        name[15] = 0;
}

void credits_page1()
{
    if (menu_in.enter || menu_in.left_click)
        menu_page_wanted = PAGE_CREDITS_2;
    else if (menu_in.escape || menu_in.right_click)
        menu_page_wanted = 0;
}

void credits_page2()
{
    if (menu_in.enter || menu_in.left_click)
        menu_page_wanted = 0;
    else if (menu_in.escape || menu_in.right_click)
        menu_page_wanted = PAGE_CREDITS_1;
}

void help_screen()
{
    const bool bc = (game_flags & GAME_FLAG_BASE_COMMANDER) != 0;
    const help_row* rows = bc ? help_bc : help_pilot;
    const int count = bc ? HELP_BC_ROWS : HELP_PILOT_ROWS;
    for (int i = 0; i < count; ++i) {
        int32_t y = 10 + 14 * i;
        if (bc) {
            help_text(rows[i].left, 200, y, HELP_GREY);
        } else if (i == 2 || i == 11 || i == 22) {
            help_text(rows[i].left, 140, y, HELP_GREY);
        } else {
            help_text(rows[i].left, 200, y, HELP_PALE_YELLOW);
        }
        help_text(rows[i].right, 320, y, HELP_GREEN);
    }
}

int32_t font_b_advance(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    // Codes above '~' have no glyph either: text_blit advances them like a space.
    if (u < GLYPH_FIRST || u > GLYPH_LAST)
        return 8;
    return int32_t(font_b.advances[u - GLYPH_FIRST] / 2);
}

void welcome_ticker_reset()
{
    ticker_build();
    ticker_first = 0;
    ticker_x = 0;
    ticker_last = plat_ticks_ms();
    std::memset(ticker_strip, 0, sizeof ticker_strip);
}

void welcome_ticker()
{
    if (ticker_length == 0)
        welcome_ticker_reset();

    uint32_t steps = plat_ticks_since(plat_ticks_ms(), ticker_last) / TICKER_STEP_MS;
    ticker_last += TICKER_STEP_MS * steps;
    // A whole turn of the text leaves it where it was: only the rest is walked (a long absence
    // from the menus costs no time).
    int32_t s = int32_t(steps % uint32_t(ticker_cycle));

    int32_t w = ticker_x;
    while (s > w) {
        s -= w;
        w = font_b_advance(ticker_text[ticker_first]);
        if (++ticker_first >= ticker_length)
            ticker_first = 0;
    }
    w -= s;

    // Characters up to the window's end. A character standing at x 333 itself is drawn too (its
    // first column is visible).
    int32_t sum = w, count = 0, k = ticker_first;
    while (sum <= TICKER_FIT) {
        if (k >= ticker_length) {
            // End of the text: it starts again (blank at both ends, so nothing visibly jumps).
            ticker_first = 0;
            w = 0;
            sum = 0;
            count = 0;
            k = 0;
            continue;
        }
        sum += font_b_advance(ticker_text[k++]);
        ++count;
    }
    ticker_x = w;

    for (int row = 0; row < TICKER_ROWS; ++row)
        std::memset(ticker_strip + row * TICKER_STRIP_PIXELS + TICKER_WINDOW_X, 0, TICKER_WINDOW_W * 2);
    const text_surface strip{reinterpret_cast<uint8_t*>(ticker_strip), TICKER_STRIP_PIXELS * 2, TICKER_STRIP_PIXELS,
                             TICKER_ROWS};
    text_blit_clip(strip, w, 0, ticker_text + ticker_first, font_b, TICKER_ROWS, TICKER_GREEN, 16, uint32_t(count));
}
