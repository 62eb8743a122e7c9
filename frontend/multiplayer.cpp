// The multiplayer pages: session lists, the deathmatch join and host, the lobby join, the
// strategic accept and role screen, the stop-server page, the player set-up and the scoreboard.
#include "frontend/multiplayer.h"

#include "cockpit/cockpit.h"
#include "cockpit/messages.h"
#include "core/core.h"
#include "frontend/menu_assets.h"
#include "frontend/menu_font.h"
#include "platform/input.h"
#include "shell/charring.h"
#include "net/transport/records.h"
#include "pack/pack.h"
#include "system/cmdline.h"
#include "shell/settings.h"
#include "shell/stream.h"
#include "shell/video.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/event_records.h"
#include "system/game_flags.h"
#include "system/quit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

multiplayer_hooks_record multiplayer_hooks;
join_view_record join_view;
std::vector<std::string> join_listed_names;
join_link_shown_record join_link_shown;
char join_address_field[JOIN_ADDRESS_MAX + 2];
std::string join_address_reason;
uint8_t strategic_role_table[8];
int32_t role_screen_state = 0;
uint8_t strategic_join = 0;
role_screen_assets role_assets;

const char* const role_names[ROLE_COUNT] = {"ECO BASE-COMMANDER", "ECO PILOT-1", "ECO PILOT-2", "ECO PILOT-3",
                                            "PRO BASE-COMMANDER", "PRO PILOT-1", "PRO PILOT-2", "PRO PILOT-3"};

namespace {

constexpr uint8_t PAGE_JOIN_DM = 8;
constexpr uint8_t PAGE_HOST_DM = 14;
constexpr uint8_t PAGE_JOIN_STRATEGIC = 13;
constexpr uint8_t PAGE_LOBBY_SETUP = 18;
constexpr uint8_t PAGE_STAGES_BC = 21;
constexpr uint8_t PAGE_STOP_SERVER = 23;
constexpr uint8_t PAGE_STAGES_DM_A = 28;
constexpr uint8_t PAGE_STAGES_DM_B = 29;

constexpr int NAME_COLUMNS = 11;
constexpr uint32_t TICKS_PER_MINUTE = 2400;
// Limits typed into a 4-character field; longer texts (from elsewhere) are held to this.
constexpr int32_t LIMIT_TEXT_MAX = 9999;

constexpr int32_t ROLE_X[ROLE_COUNT] = {48, 48, 48, 48, 482, 482, 482, 482};
constexpr int32_t ROLE_Y[ROLE_COUNT] = {89, 167, 245, 329, 123, 201, 280, 363};
constexpr uint8_t ROLE_GLYPH_WIDTH[ROLE_GLYPHS] = {6, 6, 6, 6, 6, 5, 7, 6, 2, 5, 6, 5, 8, 6, 7, 6, 7, 6, 6, 6, 6, 8,
                                                   9, 6, 6, 5, 6, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 5, 6, 2, 2, 4, 4};
constexpr int ROLE_GLYPH_SPACE = 41;
constexpr int ROLE_GLYPH_ROWS = 9;
constexpr int ROLE_GLYPH_PITCH = 10;  // pixels per sheet row

// The enumerated list the filter indexes (nullptr: none).
session_list_record* listed = nullptr;
bool backdrop_kept = false;

int role_button_count = 0;
bool role_leave = false;
// The frame driver draws menu_assets.cursor: while a role button is hovered it holds the
// "mousesel.lcc" sprite (the two are swapped, and swapped back on leaving).
bool cursor_swapped = false;

uint8_t* at(int32_t x, int32_t y) { return fe_target.pixels + int64_t(y) * fe_target.pitch + int64_t(x) * 2; }

// No session layer installed: every start fails (and a stop has nothing to stop).
int net_session(int mode) { return frontend_hooks.net_session ? frontend_hooks.net_session(mode) : 0; }

// The reason of the last failed start, shown on the page that stays as disabled items under
// its own (as the join list shows "no servers found."). The items it covers are kept and put
// back by the next start, and by multiplayer_reset.
struct failure_lines_record {
    int set = -1;  // -1: none shown
    uint8_t page = 0;
    uint8_t count = 0;  // the page's count before
    uint8_t added = 0;
    menu_item covered[MENU_ITEMS];
    // A reason in half-size lines is drawn by failure_lines_draw, not as items.
    failure_row small[FAILURE_ROWS_MAX];
    int small_count = 0;
};
failure_lines_record failure_lines;
// A row below y 400 would reach the ticker at the bottom of the page.
constexpr int32_t FAILURE_ROW_Y_MAX = 400;

void failure_lines_remove()
{
    if (failure_lines.set < 0)
        return;
    menu_page& pg = menu_sets[failure_lines.set][failure_lines.page];
    for (int i = 0; i < failure_lines.added; ++i)
        pg.items[failure_lines.count + i] = failure_lines.covered[i];
    // A page whose count changed meanwhile keeps it.
    if (pg.count == failure_lines.count + failure_lines.added)
        pg.count = failure_lines.count;
    failure_lines.set = -1;
    failure_lines.added = 0;
    failure_lines.small_count = 0;
}

// Word-wraps `why` into lines of at most widths[i] characters, a word on the first line it fits
// (a line too narrow for the next word stays empty). False when the text did not all fit: then
// the last line ends with ".." (a word longer than it cut).
bool wrap_text(const char* why, const std::vector<size_t>& widths, std::vector<std::string>* out)
{
    out->clear();
    std::vector<std::string> words;
    const size_t length = strnlen(why, 256);
    for (size_t at = 0; at < length;) {
        while (at < length && why[at] == ' ')
            ++at;
        size_t end = at;
        while (end < length && why[end] != ' ')
            ++end;
        if (end > at)
            words.emplace_back(why + at, end - at);
        at = end;
    }
    size_t w = 0;
    for (size_t line = 0; line < widths.size(); ++line) {
        const size_t width = widths[line];
        std::string text;
        while (w < words.size() && text.size() + (text.empty() ? 0 : 1) + words[w].size() <= width) {
            text += (text.empty() ? "" : " ") + words[w];
            ++w;
        }
        if (line + 1 == widths.size() && w < words.size()) {
            // The last line: as much as fits with the "..".
            std::string rest = text;
            for (size_t k = w; k < words.size(); ++k)
                rest += (rest.empty() ? "" : " ") + words[k];
            rest.resize(std::min(rest.size(), width >= 2 ? width - 2 : 0));
            out->push_back(rest + "..");
            return false;
        }
        out->push_back(text);
    }
    return w >= words.size();
}

// What a page draws besides its items where failure rows could go: the multiplayer page's logo.
bool page_obstacle(int set, int page, int32_t* x0, int32_t* y0, int32_t* x1, int32_t* y1)
{
    return set == 0 && page == 2 && lcc_sprite_bounds(menu_assets.logo, x0, y0, x1, y1);
}

} // namespace

int failure_text_layout(int set, int page, const char* why, failure_row* out, int max)
{
    if (!why || !*why || max <= 0 || set < 0 || set > 1 || page < 0 || page >= MENU_PAGES)
        return 0;
    const menu_page& pg = menu_sets[set][page];
    // Rows go where the page's own offsets put them (menu_item_box): x 190 and y 50 + 50 per row,
    // plus every earlier item's dx and dy; a row fits while its 40-pixel box ends above the
    // ticker.
    int32_t DX = 0, DY = 0;
    for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i) {
        DX += pg.items[i].dx;
        DY += pg.items[i].dy;
    }
    int room = 0;
    while (pg.count + room < MENU_ITEMS && 50 + 50 * (pg.count + room) + DY <= FAILURE_ROW_Y_MAX)
        ++room;
    if (room <= 0)
        return 0;
    const int32_t x = 190 + DX;
    const int32_t y0 = 50 + 50 * pg.count + DY;
    constexpr size_t label_max = sizeof pg.items[0].label - 1;
    // Deviation: the rows end inside the page's panel (FAILURE_PANEL_RIGHT), not at the screen's
    // edge, rows beside what the page draws besides its items (the multiplayer page's logo) stay
    // empty, and a
    // reason that full-size rows cannot hold goes in half-size lines instead of being cut: every
    // reason is read whole.
    int32_t ox0 = 0, oy0 = 0, ox1 = 0, oy1 = 0;
    const bool obstacle = page_obstacle(set, page, &ox0, &oy0, &ox1, &oy1);
    // A row beside the obstacle stays empty (a few characters squeezed left of it read badly).
    auto right_edge = [&](int32_t top, int32_t height) {
        return obstacle && top < oy1 && oy0 < top + height && ox1 > x ? x : FAILURE_PANEL_RIGHT;
    };
    std::vector<size_t> widths;
    for (int r = 0; r < room; ++r)
        widths.push_back(std::min(label_max, size_t((right_edge(y0 + 50 * r, MENU_GLYPH_H) - x) / MENU_GLYPH_W)));
    std::vector<std::string> lines;
    bool small = false;
    if (!wrap_text(why, widths, &lines)) {
        small = true;
        widths.clear();
        for (int r = 0; r < room * 2; ++r) {
            const int32_t top = y0 + 50 * (r / 2) + (MENU_GLYPH_H / 2) * (r % 2);
            widths.push_back(std::min(sizeof out[0].text - 1,
                                      size_t((right_edge(top, MENU_GLYPH_H / 2) - x) / (MENU_GLYPH_W / 2))));
        }
        wrap_text(why, widths, &lines);
    }
    int n = 0;
    for (size_t r = 0; r < lines.size() && n < max; ++r) {
        failure_row& row = out[n];
        row.x = x;
        row.y = small ? y0 + 50 * int32_t(r / 2) + (MENU_GLYPH_H / 2) * int32_t(r % 2) : y0 + 50 * int32_t(r);
        row.small = small;
        std::snprintf(row.text, sizeof row.text, "%s", lines[r].c_str());
        ++n;
    }
    // Trailing empty rows are not rows.
    while (n > 0 && !out[n - 1].text[0])
        --n;
    return n;
}

int lost_reason_layout(const char* why, failure_row* out, int max)
{
    if (!why || !*why || max <= 0)
        return 0;
    constexpr int32_t x = 190, y = 50;
    std::vector<std::string> lines;
    bool small = false;
    if (!wrap_text(why, {size_t((FAILURE_PANEL_RIGHT - x) / MENU_GLYPH_W)}, &lines)) {
        small = true;
        const size_t half = size_t((FAILURE_PANEL_RIGHT - x) / (MENU_GLYPH_W / 2));
        wrap_text(why, {half, half}, &lines);
    }
    int n = 0;
    for (const std::string& line : lines) {
        if (n >= max || line.empty())
            break;
        out[n].x = x;
        out[n].y = y + n * (MENU_GLYPH_H / 2);
        out[n].small = small;
        std::snprintf(out[n].text, sizeof out[n].text, "%s", line.c_str());
        ++n;
    }
    return n;
}

int failure_lines_small(failure_row* out, int max)
{
    if (failure_lines.set != menu_set || failure_lines.page != menu_page_shown)
        return 0;
    int n = 0;
    for (; n < failure_lines.small_count && n < max; ++n)
        out[n] = failure_lines.small[n];
    return n;
}

void failure_lines_draw()
{
    if (!fe_target.pixels || failure_lines.set != menu_set || failure_lines.page != menu_page_shown)
        return;
    for (int i = 0; i < failure_lines.small_count; ++i)
        menu_text_draw_small(failure_lines.small[i].text, at(failure_lines.small[i].x, failure_lines.small[i].y), 0,
                             true);
}

namespace {

void failure_lines_show(int set, int page)
{
    failure_lines_remove();
    const char* why = frontend_hooks.net_session_status ? frontend_hooks.net_session_status() : nullptr;
    if (!why || !*why || set < 0 || set > 1 || page < 0 || page >= MENU_PAGES)
        return;
    menu_page& pg = menu_sets[set][page];
    failure_row rows[FAILURE_ROWS_MAX];
    const int n = failure_text_layout(set, page, why, rows, FAILURE_ROWS_MAX);
    if (n == 0)
        return;
    failure_lines.set = set;
    failure_lines.page = uint8_t(page);
    failure_lines.count = pg.count;
    failure_lines.small_count = 0;
    for (int i = 0; i < n; ++i) {
        if (rows[i].small) {
            failure_lines.small[failure_lines.small_count++] = rows[i];
            continue;
        }
        menu_item& it = pg.items[pg.count];
        failure_lines.covered[failure_lines.added++] = it;
        it = menu_item{};
        menu_label_set(it, rows[i].text);
        it.disabled = 1;
        ++pg.count;
    }
}

void message_log_clear() { message_log_add(nullptr); }

void surface_unlock() { screen_unlock(SURFACE_DRAW); }

// Locks the drawing surface again for the rest of the frame; fe_target is empty when that fails.
void surface_relock()
{
    uint8_t* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
    fe_target = surface ? fe_surface{surface, screen_pitch, 640, 480} : fe_surface{};
}

// The last selected item (0-based) among a page's first `count`, 0 when none is.
int chosen_item(uint8_t page)
{
    const menu_page& pg = menu_sets[0][page];
    int chosen = 0;
    for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
        if (pg.items[i].selected)
            chosen = i;
    return chosen;
}

int32_t strategic_stage_level()
{
    const int i = chosen_item(PAGE_STAGES_BC);
    return stage_level_bc[i < 14 ? i : 0];
}

// The integer value of a limit text: its leading digits; none gives 0.
int32_t limit_value(const char* text, size_t capacity)
{
    int32_t v = 0;
    for (size_t i = 0; i < capacity && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > LIMIT_TEXT_MAX)
            return LIMIT_TEXT_MAX;
    }
    return v;
}

void front_end_bits_restore()
{
    game_flags &= ~GAME_FLAG_MULTIPLAYER_RULES;
    game_flags |= GAME_FLAG_FRONT_END;
}

void multiplayer_bits_set()
{
    game_flags &= ~GAME_FLAG_FRONT_END;
    game_flags |= GAME_FLAG_MULTIPLAYER_RULES;
}

// The menus' world again; a world that cannot start ends the game in order (as the frame
// driver's own returns do).
void attract_world_start()
{
    // A refused level asset ends the game as in the frame driver's own start.
    if (world_start(nullptr) == 1 && !asset_refused_name()[0])
        return;
    std::fprintf(stderr, "murkdepth: the level's assets cannot be loaded: \"%s\" %s\n", asset_refused_name(),
                 asset_refused_why());
    post_quit(1);
}

// A start that failed after it loaded the level's assets for the game (the join's level) left the
// menus' world pointing into the released ones: that world starts again on the menus' level.
void menus_world_keep(int32_t level, uint32_t assets_loads)
{
    if (render_assets_loads == assets_loads)
        return;
    current_level = level;
    attract_world_start();
}

// A stand-alone host stays on the stop-server page over the full-screen backdrop.
void stand_alone_page()
{
    backdrop_kept = menu_backdrop;
    menu_backdrop = true;
    menu_hide_cursor = false;
    menu_deferred_action = 0;
    menu_page_return = menu_page_shown;
    menu_sets[0][PAGE_STOP_SERVER].parent = menu_page_shown;
    menu_page_wanted = PAGE_STOP_SERVER;
}

void network_game_prepare()
{
    stream_sound_play(-1);
    message_log_clear();
    menu_set_first_item(1);
}

// ---- role screen ----

void role_assets_release()
{
    for (fe_sprite& s : role_assets.buttons)
        fe_sprite_release(s);
    for (fe_sprite& s : role_assets.highlights)
        fe_sprite_release(s);
    fe_picture_release(role_assets.sheet);
}

bool role_assets_load()
{
    char name[32];
    for (int b = 0; b < ROLE_BUTTONS; ++b) {
        std::snprintf(name, sizeof name, "jh%d.lcc", b);
        if (!fe_sprite_load(name, role_assets.buttons[b]))
            return false;
    }
    for (int r = 0; r < ROLE_COUNT; ++r) {
        std::snprintf(name, sizeof name, "jhs%d.lcc", r);
        if (!fe_sprite_load(name, role_assets.highlights[r]))
            return false;
    }
    if (role_assets.sheet.data)
        return true;
    // The sheet must hold every glyph the drawer can pick; a shorter one is refused.
    const uint32_t bytes = pack_file_size("jh.565");
    if (bytes < ROLE_GLYPHS * ROLE_GLYPH_BYTES)
        return false;
    return fe_picture_load("jh.565", bytes, role_assets.sheet);
}

void cursor_select(bool on)
{
    if (on != cursor_swapped) {
        std::swap(menu_assets.cursor, menu_assets.cursor_select);
        cursor_swapped = on;
    }
}

int role_glyph(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '0' && c <= '9')
        return 26 + (c - '0');
    switch (c) {
    case '+': return 36;
    case '-': return 37;
    case '_': return 38;
    case ':': return 39;
    case '.': return 40;
    case '/': return 42;
    default: return ROLE_GLYPH_SPACE;
    }
}

void role_screen_leave()
{
    menu_page_wanted = menu_page_return;
    net_session(2);
    role_assets_release();
    game_flags |= GAME_FLAG_FRONT_END;
    cursor_select(false);
    role_screen_state = 0;
    attract_world_start();
    sim_suspend &= ~0x10000u;
    role_leave = false;
}

// ---- scoreboard ----

// Sums of a team are kept wide: sixteen scores never overflow them.
struct board_row {
    int32_t key;      // slot, or colour with team play
    int64_t score, kills;
    int64_t ticks;    // playing time
};

void time_text(char* out, size_t size, int64_t ticks)
{
    const int64_t seconds = ticks > 0 ? ticks / 40 : 0;
    std::snprintf(out, size, "%02lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                  (long long)(seconds % 60));
}

// The ship icon of a class code and colour; none for another class code or colour.
const fe_sprite* ship_icon(int32_t class_code, int32_t colour)
{
    if (colour < 0 || colour > 15 || (class_code != 1 && class_code != 2))
        return nullptr;
    return &menu_assets.ships[class_code - 1][colour];
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Session lists.

std::string join_source_name(int32_t source)
{
    const session_entry* e = join_source_entry(source);
    if (!e)
        return {};
    std::string own(e->name, strnlen(e->name, sizeof e->name));
    if (source >= SESSION_LIST_MAX) {
        const size_t k = size_t(source) - SESSION_LIST_MAX;
        if (k < join_listed_names.size()) {
            const std::string& whole = join_listed_names[k];
            if (whole.size() <= size_t(JOIN_NAME_MAX) && whole.size() >= own.size() &&
                whole.compare(0, own.size(), own) == 0)
                return whole;
        }
    }
    return own;
}

const session_entry* join_source_entry(int32_t source)
{
    if (source >= 0 && source < SESSION_LIST_MAX)
        return listed && source < listed->count ? &listed->entries[source] : nullptr;
    const size_t k = size_t(source) - SESSION_LIST_MAX;
    return source >= SESSION_LIST_MAX && k < session_list_extra.size() ? &session_list_extra[k] : nullptr;
}

namespace {

uint32_t ping_of(const session_entry& e)
{
    return (e.reserved & SESSION_LISTED) ? e.reserved & 0xffff : SESSION_PING_NONE;
}

bool holds_search(int32_t source)
{
    if (join_view.search.empty())
        return true;
    std::string n = join_source_name(source);
    for (char& c : n)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return n.find(join_view.search) != std::string::npos;
}

// The name as drawn: any byte (network data) the menu font has no glyph for ('%', high-bit
// characters) as the stand-in '_', never a gap.
std::string drawn_name(int32_t source)
{
    std::string n = join_source_name(source);
    for (char& c : n)
        if (menu_glyph_index(c) < 0)
            c = '_';
    return n;
}

bool is_listed(const session_entry& e) { return (e.reserved & SESSION_LISTED) != 0; }

// The name column of a row drawn as its label: 11 characters, 7 for a listed game (its level and
// ping take the rest of the label's 20).
size_t label_name_columns(const session_entry& e) { return is_listed(e) ? NAME_COLUMNS - 4 : NAME_COLUMNS; }

// The view's half-size rows have a level column (a listed game among them, and room beside the
// widest name for " LL PP/MM PNG").
constexpr int LISTED_COLUMNS = 13;
bool half_rows_listed = false;

uint8_t join_page_kind = 0;  // the page the view was built for (8 or 13), 0 none
bool join_capture = false;   // the page turned typed characters on
// Last frame's state of the page's own keys (presses are taken on their way down).
bool keys_held[6] = {};
constexpr uint8_t JOIN_KEYS[6] = {0xC9 /* Page Up */, 0xD1 /* Page Down */, 0xC7 /* Home */, 0xCF /* End */,
                                  0x3C /* F2 */,     0x3D /* F3 */};
constexpr uint8_t KEY_F4 = 0x3E, KEY_F5 = 0x3F;
bool f4_held = false, f5_held = false;

} // namespace

void join_view_apply()
{
    join_view.rows.clear();
    for (const int32_t source : join_view.all) {
        const session_entry* e = join_source_entry(source);
        if (!e || (join_view.not_full && e->players >= e->max_players) || (join_view.not_empty && e->players == 0) ||
            (join_view.this_version && (e->reserved & SESSION_LISTED) && (e->reserved & SESSION_LISTED_OTHER_VERSION)) ||
            !holds_search(source))
            continue;
        join_view.rows.push_back(source);
    }
    // Each row's key taken once (a name is built for it), then ordered.
    auto by = [](auto key) {
        std::vector<std::pair<decltype(key(0)), int32_t>> keyed;
        keyed.reserve(join_view.rows.size());
        for (const int32_t source : join_view.rows)
            keyed.emplace_back(key(source), source);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i)
            join_view.rows[i] = keyed[i].second;
    };
    switch (join_view.sort) {
    case JOIN_SORT_PING: by([](int32_t source) { return ping_of(*join_source_entry(source)); }); break;
    case JOIN_SORT_PLAYERS:  // the fullest first
        by([](int32_t source) { return -int64_t(std::min<uint32_t>(join_source_entry(source)->players, 99)); });
        break;
    case JOIN_SORT_NAME: by([](int32_t source) { return join_source_name(source); }); break;
    default: break;
    }
    // The rows' form: labels while every name fits its label's column, else half-size rows with
    // a name column as wide as the longest name (names are never cut).
    join_view.half = false;
    join_view.name_columns = 0;
    bool listed_rows = false;
    for (const int32_t source : join_view.rows) {
        const session_entry& e = *join_source_entry(source);
        const size_t length = join_source_name(source).size();
        join_view.half = join_view.half || length > label_name_columns(e);
        join_view.name_columns = std::max(join_view.name_columns, int(length));
        listed_rows = listed_rows || is_listed(e);
    }
    half_rows_listed = listed_rows && join_view.name_columns + LISTED_COLUMNS <= JOIN_ROW_COLUMNS;
    const int32_t rows = int32_t(join_view.rows.size());
    join_view.top = std::clamp(join_view.top, 0, std::max(0, rows - SESSION_ITEMS_SHOWN));
}

std::string join_page_status()
{
    static const char* const SORT_NAMES[JOIN_SORTS] = {"", " ping", " players", " name"};
    const int32_t rows = int32_t(join_view.rows.size());
    char text[64];
    if (rows == 0)
        std::snprintf(text, sizeof text, "0/%d", int(join_view.all.size()));
    else
        std::snprintf(text, sizeof text, "%d-%d/%d", int(join_view.top + 1),
                      int(std::min(rows, join_view.top + SESSION_ITEMS_SHOWN)), rows);
    std::string out = text;
    out += SORT_NAMES[join_view.sort < JOIN_SORTS ? join_view.sort : 0];
    if (join_view.not_full)
        out += " room";
    if (join_view.not_empty)
        out += " busy";
    if (join_view.this_version)
        out += " ours";
    // Deviation: listed games the search did not reach are counted (they have no row to show).
    if (const size_t n = multiplayer_hooks.listed_out_of_reach ? multiplayer_hooks.listed_out_of_reach() : 0) {
        std::snprintf(text, sizeof text, " %zu unreachable", n);
        out += text;
    }
    // Greyed rows in view that the list could not reach: why they cannot be chosen.
    size_t silent = 0;
    for (int32_t r = join_view.top; r < std::min(rows, join_view.top + SESSION_ITEMS_SHOWN); ++r)
        if (const session_entry* e = join_source_entry(join_view.rows[size_t(r)]))
            silent += is_listed(*e) && (e->reserved & SESSION_LISTED_UNREACHABLE) ? 1 : 0;
    if (silent != 0) {
        std::snprintf(text, sizeof text, " %zu not reached by the list", silent);
        out += text;
    }
    if (!join_view.search.empty())
        out += " \"" + join_view.search + "\"";
    return out;
}

void session_list_fill(uint8_t page)
{
    const uint32_t kind = page == PAGE_JOIN_STRATEGIC ? 2 : 1;
    surface_unlock();
    listed = multiplayer_hooks.enum_sessions ? multiplayer_hooks.enum_sessions() : nullptr;
    surface_relock();
    join_view.all.clear();
    join_view.top = 0;
    join_view.search.clear();
    join_page_kind = page;
    if (listed) {
        // The count comes with network data: held to the list's size.
        const int32_t n = std::clamp<int32_t>(listed->count, 0, SESSION_LIST_MAX);
        for (int32_t i = 0; i < n; ++i)
            if (listed->entries[i].kind == kind)
                join_view.all.push_back(i);
        for (size_t k = 0; k < session_list_extra.size(); ++k)
            if (session_list_extra[k].kind == kind)
                join_view.all.push_back(SESSION_LIST_MAX + int32_t(k));
    }
    join_view_apply();
    if (page == PAGE_JOIN_DM && !join_address_field[0] && multiplayer_hooks.recent_addresses) {
        // The field offers the address joined last.
        const std::vector<std::string> recent = multiplayer_hooks.recent_addresses();
        if (!recent.empty())
            std::snprintf(join_address_field, sizeof join_address_field, "%s", recent.front().c_str());
    }
    server_list_fill(page);
}

void server_list_fill(uint8_t page)
{
    if (page >= MENU_PAGES)
        return;
    menu_page& pg = menu_sets[0][page];
    const int32_t rows = int32_t(join_view.rows.size());
    const int32_t n = listed ? std::clamp<int32_t>(rows - join_view.top, 0, SESSION_ITEMS_SHOWN) : 0;
    if (n == 0) {
        pg.count = 1;
        // (Deviation: a list that the filters or the search emptied says so.)
        menu_label_set(pg.items[0], listed && !join_view.all.empty() ? "no games match." : "no servers found.");
        pg.items[0].disabled = 1;
    } else {
        pg.count = uint8_t(n);
        pg.items[0].disabled = 0;
        for (int32_t i = 0; i < n; ++i) {
            const session_entry& e = *join_source_entry(join_view.rows[size_t(join_view.top + i)]);
            // A game of another version, or one its list could not reach, is shown greyed: it
            // cannot be joined.
            pg.items[i].disabled =
                (e.reserved & SESSION_LISTED) &&
                        (e.reserved & (SESSION_LISTED_OTHER_VERSION | SESSION_LISTED_UNREACHABLE))
                    ? 1
                    : 0;
            const int32_t source = join_view.rows[size_t(join_view.top + i)];
            char label[sizeof pg.items[0].label];
            if (join_view.half) {
                // The item's label stands for the row under the pointer (its hit box): the row
                // itself is drawn by join_row_draw.
                std::snprintf(label, sizeof label, "%.20s", join_row_text(i).c_str());
                std::memcpy(pg.items[i].label, label, sizeof label);
                continue;
            }
            // The name is network data: read up to its terminator within its 16 bytes (or a listed
            // game's whole name), padded with spaces; counts outside 0-99 are held to that range
            // so the columns line up. Deviation: a space always parts the name from the counts,
            // and a byte the menu font has no glyph for ('%', high-bit characters) shows the
            // stand-in '_' instead of a gap. The view's names all fit the column here.
            const std::string name = drawn_name(source);
            auto fit_name = [&](char* out, int columns) {
                std::snprintf(out, size_t(columns) + 1, "%-*.*s", columns, columns, name.c_str());
            };
            char name_text[NAME_COLUMNS + 1];
            fit_name(name_text, NAME_COLUMNS);
            std::snprintf(label, sizeof label, "%s %2d/%2d", name_text, int(std::min<uint32_t>(e.players, 99)),
                          int(std::min<uint32_t>(e.max_players, 99)));
            // Deviation: a game a list service named also shows its level and the ping the game
            // measured ("-" none): "NAME... LL PP/MM PNG", its name column four shorter so that
            // the row stays inside the page's panel (20 columns).
            if (e.reserved & SESSION_LISTED) {
                const uint32_t ping = e.reserved & 0xffff;
                char ping_text[8] = "  -";
                if (ping != SESSION_PING_NONE)
                    std::snprintf(ping_text, sizeof ping_text, "%3u", std::min<uint32_t>(ping, 999));
                fit_name(name_text, NAME_COLUMNS - 4);
                char wide[64];
                std::snprintf(wide, sizeof wide, "%s %2u %2d/%2d %s", name_text, (e.reserved >> 16) & 0x3f,
                              int(std::min<uint32_t>(e.players, 99)), int(std::min<uint32_t>(e.max_players, 99)),
                              ping_text);
                std::memcpy(label, wide, sizeof label - 1);  // 20 characters: it fits
                label[sizeof label - 1] = '\0';
            }
            std::memcpy(pg.items[i].label, label, sizeof label);
        }
    }
    if (page == PAGE_JOIN_DM) {
        // Deviation: the page's last item is the address field (a server joined by the address
        // a player types), at the same place under the rows however many there are. The rows
        // take the join's action again (an item beyond them may have been the field).
        for (int i = 0; i < pg.count; ++i) {
            pg.items[i].action = menu_start_action;
            pg.items[i].target = 2;
            pg.items[i].dx = pg.items[i].dy = 0;
            pg.items[i].option = OPTION_NONE;
        }
        menu_item& a = pg.items[pg.count];
        const uint8_t selected = a.action == menu_text_entry ? a.selected : 0;
        a = menu_item{};
        a.action = menu_text_entry;
        a.target = FIELD_JOIN_ADDRESS;
        a.selected = selected;
        a.dy = JOIN_ADDRESS_Y - (50 + 50 * pg.count);
        std::snprintf(a.label, sizeof a.label, "address:");
        ++pg.count;
    }
    menu_label_lengths();
}

bool join_page_input(uint8_t page, int before)
{
    const bool join = (page == PAGE_JOIN_DM || page == PAGE_JOIN_STRATEGIC) && page == join_page_kind;
    if (!join) {
        if (join_capture)
            char_capture_off();
        join_capture = false;
        return false;
    }
    // (An edit of the address field turned capture off as it ended.)
    if ((!join_capture || !char_capture) && !menu_text_field) {
        char_capture_on();
        join_capture = true;
    }
    bool pressed[6];
    for (int i = 0; i < 6; ++i) {
        const bool down = plat_key_down(JOIN_KEYS[i]);
        pressed[i] = down && !keys_held[i];
        keys_held[i] = down;
    }
    const bool f4 = plat_key_down(KEY_F4);
    const bool f4_pressed = f4 && !f4_held;
    f4_held = f4;
    const bool f5 = plat_key_down(KEY_F5);
    const bool f5_pressed = f5 && !f5_held;
    f5_held = f5;

    bool view_changed = false;
    const int field = join_address_item(page);
    menu_page& shown_page = menu_sets[0][page];
    // A click on the address field's text (beyond its label's hit box) chooses the field too.
    if (field >= 0 && menu_in.left_click && join_address_hit(menu_in.mouse_x, menu_in.mouse_y)) {
        for (int i = 0; i < shown_page.count && i < MENU_ITEMS; ++i)
            shown_page.items[i].selected = 0;
        shown_page.items[field].selected = 1;
        return true;
    }
    // Typing on the selected address field types into it, not into the search.
    if (field >= 0 && before == field + 1) {
        std::string typed;
        for (char c = char_ring_get(); c != 0; c = char_ring_get())
            typed += c;
        for (char c : typed)
            char_ring_put(c);
        if (!typed.empty() && join_address_typing(typed[0])) {
            join_address_reason.clear();
            return true;
        }
    }
    for (char c = char_ring_get(); c != 0; c = char_ring_get())
        if (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f && join_view.search.size() < size_t(JOIN_NAME_MAX)) {
            join_view.search += char(std::toupper(static_cast<unsigned char>(c)));
            view_changed = true;
        }
    if (menu_in.backspace && !join_view.search.empty()) {
        join_view.search.pop_back();
        view_changed = true;
    }
    if (pressed[4]) {
        join_view.sort = uint8_t((join_view.sort + 1) % JOIN_SORTS);
        view_changed = true;
    }
    if (pressed[5]) {
        join_view.not_full = !join_view.not_full;
        view_changed = true;
    }
    if (f4_pressed) {
        join_view.not_empty = !join_view.not_empty;
        view_changed = true;
    }
    if (f5_pressed) {
        join_view.this_version = !join_view.this_version;
        view_changed = true;
    }
    menu_page& pg = menu_sets[0][page];
    // The items that show games (the address field follows them).
    const int shown_rows = pg.count - (join_address_item(page) >= 0 ? 1 : 0);
    const int32_t rows = int32_t(join_view.rows.size());
    const int32_t last_top = std::max(0, rows - SESSION_ITEMS_SHOWN);
    int32_t top = join_view.top;
    int select = 0;  // the item to select after (1-based), 0 as it is
    if (view_changed) {
        join_view.top = 0;
        join_view_apply();
        server_list_fill(page);
        select = 1;
    } else if (menu_in.up && before == 1 && top > 0) {
        top -= 1;
        select = 1;
    } else if (menu_in.down && before == shown_rows && top < last_top) {
        top += 1;
        select = shown_rows;
    } else if (pressed[0]) {
        top = std::max(0, top - SESSION_ITEMS_SHOWN);
        select = top == join_view.top ? 1 : before;
    } else if (pressed[1]) {
        top = std::min(last_top, top + SESSION_ITEMS_SHOWN);
        select = top == join_view.top ? std::max<int>(shown_rows, 1) : before;
    } else if (menu_in.left_click && menu_in.mouse_y >= JOIN_STATUS_Y - 4 && menu_in.mouse_y < JOIN_STATUS_Y + 16 &&
               menu_in.mouse_x >= JOIN_STATUS_X) {
        // The pointer: a click on the line over the rows pages back (its left half) or on.
        menu_in.left_click = false;  // (not also a choice of the selected item)
        top = menu_in.mouse_x < JOIN_STATUS_X + 225 ? std::max(0, top - SESSION_ITEMS_SHOWN)
                                                    : std::min(last_top, top + SESSION_ITEMS_SHOWN);
        select = 1;
    } else if (pressed[2]) {
        top = 0;
        select = 1;
    } else if (pressed[3]) {
        top = last_top;
        select = -1;  // the last item
    } else {
        return false;
    }
    if (top != join_view.top) {
        join_view.top = top;
        server_list_fill(page);
    }
    if (select != 0 && shown_rows > 0) {
        const int item = select < 0 ? shown_rows : std::clamp<int>(select, 1, shown_rows);
        for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
            pg.items[i].selected = 0;
        if (!pg.items[item - 1].disabled)
            pg.items[item - 1].selected = 1;
    }
    return true;
}

std::string join_row_text(int i)
{
    const size_t row = size_t(join_view.top) + size_t(std::max(i, 0));
    if (!join_view.half || i < 0 || i >= SESSION_ITEMS_SHOWN || row >= join_view.rows.size())
        return {};
    const int32_t source = join_view.rows[row];
    const session_entry* e = join_source_entry(source);
    if (!e)
        return {};
    std::string out = drawn_name(source);
    out.resize(std::max(out.size(), size_t(join_view.name_columns)), ' ');
    char text[32];
    if (is_listed(*e)) {
        if (half_rows_listed) {
            std::snprintf(text, sizeof text, " %2u", (e->reserved >> 16) & 0x3f);
            out += text;
        }
        const uint32_t ping = e->reserved & 0xffff;
        char ping_text[8] = "  -";
        if (ping != SESSION_PING_NONE)
            std::snprintf(ping_text, sizeof ping_text, "%3u", std::min<uint32_t>(ping, 999));
        std::snprintf(text, sizeof text, " %2d/%2d %s", int(std::min<uint32_t>(e->players, 99)),
                      int(std::min<uint32_t>(e->max_players, 99)), ping_text);
    } else {
        // An enumerated session: its counts under the listed games' (no level, no ping).
        std::snprintf(text, sizeof text, "%s %2d/%2d", half_rows_listed ? "   " : "",
                      int(std::min<uint32_t>(e->players, 99)), int(std::min<uint32_t>(e->max_players, 99)));
    }
    out += text;
    return out;
}

bool join_row_draw(uint8_t page, int i, uint8_t* dst, int wave_phase)
{
    if ((page != PAGE_JOIN_DM && page != PAGE_JOIN_STRATEGIC) || page != join_page_kind || menu_set != 0 ||
        !join_view.half || !fe_target.pixels)
        return false;
    const std::string text = join_row_text(i);
    if (text.empty())
        return false;
    const menu_page& pg = menu_sets[0][page];
    const bool greyed = i < pg.count && pg.items[i].disabled;
    // One line in the middle of the item's 40 pixels; the selected row blinks as a selected
    // label does.
    // Half a glyph left of the labels' x: the 41st column's glyph then ends 5 pixels inside the
    // panel's frame instead of on it.
    uint8_t* line = dst + int64_t(MENU_GLYPH_H / 4) * fe_target.pitch - (MENU_GLYPH_W / 4) * 2;  // 16-bit pixels
    if (wave_phase < 0 || greyed) {
        menu_text_draw_small(text.c_str(), line, 0, greyed);
        return true;
    }
    for (size_t k = 0; k < text.size(); ++k) {
        const int style = menu_blink_wave[(unsigned(wave_phase) + unsigned(k)) & 31];
        menu_glyph_draw_small(text[k], line + k * MENU_GLYPH_W, style, 1);
    }
    return true;
}

std::vector<std::string> join_link_lines()
{
    if (join_link_shown.server.empty())
        return {};
    // The address whole: "server " goes when the longest (an IPv6 one of 47 characters) leaves
    // it no room.
    std::vector<std::string> out{"server " + join_link_shown.server};
    if (out[0].size() > size_t(JOIN_LINK_COLUMNS))
        out[0] = join_link_shown.server;
    const int32_t level = join_link_shown.level;
    if (level >= 0) {
        std::string name;
        if (level < LEVEL_COUNT) {
            level_table_load();
            const level_record& rec = level_table[level];
            name.assign(rec.name, strnlen(rec.name, sizeof rec.name));
        }
        const std::string said = "level " + (name.empty() ? std::to_string(level) : name);
        // One line over the page's panel when both fit beside each other, else two (the second
        // on the panel's edge; a level's name has at most 31 characters).
        if (out[0].size() + 2 + said.size() <= size_t(JOIN_LINK_COLUMNS))
            out[0] += "  " + said;
        else
            out.push_back(said);
    }
    return out;
}

void join_link_draw()
{
    if (!fe_target.pixels || menu_set != 1)
        return;
    const std::vector<std::string> lines = join_link_lines();
    for (size_t k = 0; k < lines.size(); ++k)
        menu_text_draw_small(lines[k].c_str(), at(JOIN_LINK_X, JOIN_STATUS_Y + int32_t(k) * (MENU_GLYPH_H / 2)), 0);
}

// ---------------------------------------------------------------------------------------------
// The join page's address field.

namespace {

// The addresses joined last as the field's walk took them, and where it stands (-1: the text
// typed, `own_text`).
std::vector<std::string> recent_walk;
int recent_at = -1;
std::string own_text;
bool recent_walking = false;
// The lines shown are a failed join's reason: dotted, as the pages' other failure lines.
bool join_address_dotted = false;

} // namespace

int join_address_item(uint8_t page)
{
    if (page != PAGE_JOIN_DM || menu_set != 0)
        return -1;
    const menu_page& pg = menu_sets[0][page];
    const int last = pg.count - 1;
    return last >= 0 && last < MENU_ITEMS && pg.items[last].action == menu_text_entry &&
                   pg.items[last].target == FIELD_JOIN_ADDRESS
               ? last
               : -1;
}

bool join_address_hit(int32_t x, int32_t y)
{
    const int i = join_address_item(PAGE_JOIN_DM);
    if (i < 0)
        return false;
    int32_t ix, iy;
    menu_item_box(menu_sets[0][PAGE_JOIN_DM], i, &ix, &iy);
    return x >= ix && x < FAILURE_PANEL_RIGHT && y >= iy && y < iy + MENU_GLYPH_H;
}

int join_address_lines(failure_row* out, int max)
{
    const int i = join_address_item(PAGE_JOIN_DM);
    if (i < 0 || max <= 0)
        return 0;
    int32_t ix, iy;
    menu_item_box(menu_sets[0][PAGE_JOIN_DM], i, &ix, &iy);
    constexpr int32_t line_h = MENU_GLYPH_H / 2;
    const size_t columns = size_t(JOIN_ADDRESS_COLUMNS);
    std::vector<std::string> lines;
    bool dotted = false;
    if (!join_address_reason.empty() && menu_text_field != FIELD_JOIN_ADDRESS) {
        wrap_text(join_address_reason.c_str(), {columns, columns}, &lines);
        dotted = true;
    } else {
        // The text in lines of `columns`; a text longer than two shows its end (where the cursor
        // is), its first line starting with "..".
        std::string t(join_address_field, strnlen(join_address_field, sizeof join_address_field));
        if (t.size() > 2 * columns)
            t = ".." + t.substr(t.size() - (2 * columns - 2));
        for (size_t at = 0; at < t.size(); at += columns)
            lines.push_back(t.substr(at, columns));
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    int n = 0;
    for (const std::string& line : lines) {
        if (n >= max)
            break;
        failure_row& row = out[n];
        row.x = JOIN_ADDRESS_TEXT_X;
        // One line sits in the middle of the item's row, two fill it.
        row.y = iy + (lines.size() == 1 ? line_h / 2 : line_h * n);
        row.small = true;
        std::snprintf(row.text, sizeof row.text, "%s", line.c_str());
        ++n;
    }
    join_address_dotted = dotted;
    return n;
}

void join_address_draw()
{
    if (!fe_target.pixels)
        return;
    failure_row rows[2];
    const int n = join_address_lines(rows, 2);
    for (int i = 0; i < n; ++i)
        menu_text_draw_small(rows[i].text, at(rows[i].x, rows[i].y), 0, join_address_dotted);
}

std::string join_address_recent_step(int dir, const std::string& own)
{
    const bool moved_off = recent_at >= 0 && size_t(recent_at) < recent_walk.size()
                               ? own != recent_walk[size_t(recent_at)]
                               : own != own_text;
    if (dir == 0 || !recent_walking || moved_off) {
        // A walk starts from the text typed (again once the player typed into it).
        recent_walk = multiplayer_hooks.recent_addresses ? multiplayer_hooks.recent_addresses()
                                                         : std::vector<std::string>{};
        own_text = own;
        recent_walking = true;
        // The field that shows the newest already stands on it.
        recent_at = !recent_walk.empty() && own == recent_walk.front() ? 0 : -1;
        if (dir == 0)
            return own;
    }
    recent_at = std::clamp(recent_at + (dir > 0 ? 1 : -1), -1, int(recent_walk.size()) - 1);
    return recent_at < 0 ? own_text : recent_walk[size_t(recent_at)];
}

void join_address_queue()
{
    join_address_reason.clear();
    recent_walking = false;
    menu_action_queue(JOIN_ADDRESS_ACTION);
}

void join_address_game()
{
    network_game_prepare();
    const int32_t level = current_level;
    const uint32_t loads = render_assets_loads;
    multiplayer_bits_set();
    failure_lines_remove();
    std::string why;
    if (multiplayer_hooks.join_address && multiplayer_hooks.join_address(join_address_field, &why) == 1) {
        join_address_reason.clear();
        menu_close();
        menu_set_requested = 1;
        menu_set_switch();
        return;
    }
    front_end_bits_restore();
    menus_world_keep(level, loads);
    // The page stays, the reason in the field's place.
    join_address_reason = why;
}

// ---------------------------------------------------------------------------------------------
// Deferred actions.

void join_deathmatch_game()
{
    network_game_prepare();
    const int32_t level = current_level;
    const uint32_t loads = render_assets_loads;
    const int32_t shown = menu_slot_index;
    // An item that shows no listed session (a list emptied meanwhile) joins nothing: the join
    // fails as a refused one does.
    const size_t row = size_t(join_view.top) + shown;
    const bool have = listed && shown < SESSION_ITEMS_SHOWN && row < join_view.rows.size() &&
                      join_source_entry(join_view.rows[row]) != nullptr;
    if (have)
        listed->chosen = join_view.rows[row];
    multiplayer_bits_set();
    failure_lines_remove();
    if (have && net_session(577) == 1) {
        menu_close();
        menu_set_requested = 1;
        menu_set_switch();
        return;
    }
    front_end_bits_restore();
    menus_world_keep(level, loads);
    if (menu_page_shown < MENU_PAGES) {
        menu_page_wanted = menu_sets[menu_set][menu_page_shown].parent;
        // Without a listed session nothing was started: there is no reason to show.
        if (have)
            failure_lines_show(menu_set, menu_page_wanted);
    }
}

void start_deathmatch_server()
{
    network_game_prepare();
    const int32_t level = current_level;
    const uint32_t loads = render_assets_loads;
    const uint8_t stages = menu_sets[0][PAGE_HOST_DM].parent;
    const int i = chosen_item(stages == PAGE_STAGES_DM_B ? PAGE_STAGES_DM_B : PAGE_STAGES_DM_A);
    current_level = stage_level_dm[(stages == PAGE_STAGES_DM_B ? 8 : 0) + (i < 8 ? i : 0)];
    time_limit_ticks = uint32_t(limit_value(time_limit_text, sizeof time_limit_text)) * TICKS_PER_MINUTE;
    kill_limit = limit_value(kill_limit_text, sizeof kill_limit_text);
    failure_lines_remove();
    if (!standalone_server[0]) {
        menu_set_requested = 1;
        multiplayer_bits_set();
        menu_set_switch();
        if (net_session(576) == 1) {
            menu_close();
        } else {
            menu_set_requested = 0;
            front_end_bits_restore();
            menus_world_keep(level, loads);
            // The main set's page comes back on the next frame.
            failure_lines_show(0, menu_page_shown);
        }
        return;
    }
    if (net_session(578) == 1) {
        stand_alone_page();
        game_flags &= ~GAME_FLAG_FRONT_END;
    } else {
        failure_lines_show(menu_set, menu_page_shown);
    }
}

void join_lobby_game()
{
    stream_sound_play(-1);
    message_log_clear();
    const int32_t level = current_level;
    const uint32_t loads = render_assets_loads;
    multiplayer_bits_set();
    failure_lines_remove();
    if (net_session(667) == 1) {
        menu_sets[1][PAGE_LOBBY_SETUP].count = 3;
        menu_close();
    } else {
        front_end_bits_restore();
        menus_world_keep(level, loads);
        failure_lines_show(menu_set, menu_page_shown);
    }
}

// ---------------------------------------------------------------------------------------------
// Item actions.

void strategic_accept()
{
    menu_page_return = menu_page_shown;
    const int index = menu_item_selected_index - 1;
    const bool real = menu_page_shown < MENU_PAGES && index >= 0 && index < MENU_ITEMS;
    strategic_join = real ? menu_sets[menu_set][menu_page_shown].items[index].target : 0;
    // A join from the strategic list marks the session its item shows, as the deathmatch join
    // does, for the role screen's join.
    if (strategic_join == 1 && listed && index >= 0 && index < SESSION_ITEMS_SHOWN &&
        size_t(join_view.top + index) < join_view.rows.size())
        listed->chosen = join_view.rows[size_t(join_view.top + index)];
    if (strategic_join == 0 && standalone_server[1]) {
        surface_unlock();
        current_level = strategic_stage_level();
        if (net_session(890) == 1) {
            game_flags &= ~GAME_FLAG_FRONT_END;
            stand_alone_page();
        }
        surface_relock();
        return;
    }
    menu_page_wanted = PAGE_ROLES;
    sim_suspend |= 0x10000u;
    game_flags &= ~GAME_FLAG_FRONT_END;
}

void stop_server()
{
    surface_unlock();
    net_session(2);
    game_flags = GAME_FLAG_FRONT_END;
    current_level = 3;
    attract_world_start();
    menu_set_requested = 0;
    menu_page_wanted = 0;
    menu_backdrop = backdrop_kept;
    surface_relock();
}

void stop_server_fields()
{
    session_entry e{};
    uint32_t ticks = 0;
    if (!multiplayer_hooks.hosted_session || !multiplayer_hooks.hosted_session(&e, &ticks))
        return;
    const uint32_t seconds = ticks / 10;
    char line[64];
    std::snprintf(line, sizeof line, "name:%.*s", int(sizeof e.name), e.name);
    menu_text_draw(line, at(190, 50), false);
    std::snprintf(line, sizeof line, "players:%d/%d", int(e.players), int(e.max_players));
    menu_text_draw(line, at(190, 100), false);
    std::snprintf(line, sizeof line, "time:%02d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60),
                  int(seconds % 60));
    menu_text_draw(line, at(190, 150), false);
    std::snprintf(line, sizeof line, "mode:%s", e.kind == 1 ? "deathmatch" : e.kind == 2 ? "strategic" : "");
    menu_text_draw(line, at(190, 200), false);
    // Deviation: a public game's listing is shown under the page's fields.
    if (multiplayer_hooks.listing_status) {
        const std::string listing = multiplayer_hooks.listing_status();
        if (!listing.empty())
            menu_text_draw_small(listing.c_str(), at(190, 250), 0);
    }
    // Deviation: likewise what the home router answered to the game port's mapping, whether the
    // lists found the game port answering from outside, and whether the game takes introductions.
    // The last two go under the "stop-server" item (y 300 to 340), which a line at 300 hid.
    if (multiplayer_hooks.port_mapping_status) {
        const std::string mapping = multiplayer_hooks.port_mapping_status();
        if (!mapping.empty())
            menu_text_draw_small(mapping.c_str(), at(190, 275), 0);
    }
    if (multiplayer_hooks.reach_status) {
        const std::string reach = multiplayer_hooks.reach_status();
        if (!reach.empty())
            menu_text_draw_small(reach.c_str(), at(190, 350), 0);
    }
    if (multiplayer_hooks.introductions_status) {
        const std::string intro = multiplayer_hooks.introductions_status();
        if (!intro.empty())
            menu_text_draw_small(intro.c_str(), at(190, 375), 0);
    }
}

void ship_color_step()
{
    ShipColor = ShipColor >= 15 ? 0 : uint8_t(ShipColor + 1);
    menu_send_player_info();
}

void ship_type_step()
{
    MyShipType = MyShipType >= 1 ? 0 : 1;
    menu_send_player_info();
}

void menu_send_player_info()
{
    using R = player_info_rec;
    uint8_t record[R::bytes] = {};
    R::slot::put(record, uint8_t(net_own_slot));
    R::ship_type::put(record, MyShipType ? 2 : 1);
    R::colour::put(record, ShipColor);
    // Up to the terminator; the rest of the name stays 0.
    std::memcpy(record + R::name::offset, ShipName, strnlen(ShipName, std::min<size_t>(sizeof ShipName, R::name::bytes)));
    send_player_info(record);
}

// ---------------------------------------------------------------------------------------------
// Role screen.

void role_text_draw(const uint16_t* sheet, uint8_t* dst, const char* text, uint16_t colour, bool rising)
{
    if (!sheet || !dst || !fe_target.pixels || fe_target.pitch == 0)
        return;
    const int64_t offset = dst - fe_target.pixels;
    const int64_t pitch = fe_target.pitch;
    int32_t x = int32_t((offset % pitch) / 2), y = int32_t(offset / pitch);
    const int32_t step = rising ? -1 : 1;
    int32_t counter = 0;
    for (const char* p = text; *p; ++p) {
        const int g = role_glyph(*p);
        const int32_t width = ROLE_GLYPH_WIDTH[g];
        const uint16_t* glyph = sheet + g * (ROLE_GLYPH_BYTES / 2);
        int32_t c = counter, dy = 0;
        // A glyph draws as many columns as its width (its advance).
        for (int32_t col = 0; col < width; ++col) {
            if (c > 3) {
                dy += step;
                c = 0;
            }
            ++c;
            const int32_t px = x + col;
            if (px < 0 || px >= fe_target.width)
                continue;
            for (int row = 0; row < ROLE_GLYPH_ROWS; ++row) {
                const int32_t py = y + dy + row;
                if (py < 0 || py >= fe_target.height)
                    continue;
                if (glyph[row * ROLE_GLYPH_PITCH + col] != 0)
                    std::memcpy(at(px, py), &colour, 2);
            }
        }
        const int32_t total = counter + width;
        y += step * (total / 3);
        counter = total % 3;
        x += width;
    }
}

void strategic_role_screen()
{
    surface_unlock();
    if (role_screen_state == 0) {
        if (!role_assets_load()) {
            // What a failed load registered goes again; the next frame tries anew.
            role_assets_release();
            fe_target = fe_surface{};
            return;
        }
        role_button_count = strategic_join == 0 ? ROLE_BUTTONS : ROLE_BUTTONS - 1;
        role_screen_state = 1;
    }
    if (role_screen_state == 1) {
        if (strategic_join == 0) {
            std::memset(strategic_role_table, 0, sizeof strategic_role_table);
            current_level = strategic_stage_level();
            net_session(888);
        } else if (net_session(889) == 0) {
            role_leave = true;
        }
        role_screen_state = 2;
    }
    surface_relock();
    if (!fe_target.pixels)
        return;
    cockpit_surface = fe_target.pixels;
    cockpit_pitch = fe_target.pitch;
    message_ticker(100, 440, 440);

    int hovered = -1;
    for (int b = 0; b < role_button_count; ++b)
        if (lcc_sprite_hit(role_assets.buttons[b], menu_in.mouse_x, menu_in.mouse_y))
            hovered = b;
    cursor_select(hovered >= 0);
    // The start request goes to the program's record queue (the simulation's outgoing hook).
    if (menu_in.left_click && hovered == 8 && sim_out_hooks.net_queue_record)
        sim_out_hooks.net_queue_record(REC_ROLE_REQUEST, nullptr, 0);

    for (int r = 0; r < ROLE_COUNT; ++r) {
        int holder = -1;
        for (int s = 0; s < 8; ++s)
            if (strategic_role_table[s] == r + 1)
                holder = s;
        const bool rising = r >= 4;
        if (holder >= 0) {
            lcc_sprite_draw(role_assets.highlights[r], fe_target.pixels);
            char name[sizeof player_name[0] + 1];
            std::memcpy(name, player_name[holder], sizeof player_name[0]);
            name[sizeof player_name[0]] = '\0';
            role_text_draw(role_assets.sheet.data, at(ROLE_X[r], ROLE_Y[r]), name, ROLE_COLOUR_PLAYER, rising);
        } else {
            role_text_draw(role_assets.sheet.data, at(ROLE_X[r], ROLE_Y[r]), role_names[r], ROLE_COLOUR_NAME, rising);
        }
    }
    if (strategic_join == 0)
        lcc_sprite_draw(role_assets.buttons[8], fe_target.pixels);

    const bool back = (menu_in.escape || menu_in.right_click) && !menu_in.escape_swallow && !control_capture_running;
    if (back || role_leave)
        role_screen_leave();
}

// ---------------------------------------------------------------------------------------------
// Scoreboard.

int scoreboard_lines(scoreboard_line* out)
{
    const int64_t now = game_over ? menu_final_game_time : sim_tick;
    board_row rows[PLAYER_SLOTS];
    int n = 0;
    if (!team_play) {
        for (int32_t s = 0; s < PLAYER_SLOTS; ++s)
            if (player_slot_pilot[s] != -1)
                rows[n++] = {s, player_score[s], player_kills[s], now - int64_t(player_join_tick[s])};
    } else {
        // Teams by colour; a member with a colour outside 0-15 counts for no team.
        board_row teams[16];
        bool members[16] = {};
        for (int c = 0; c < 16; ++c)
            teams[c] = {c, 0, 0, 0};
        for (int32_t s = 0; s < PLAYER_SLOTS; ++s) {
            const int32_t c = player_color[s];
            if (player_slot_pilot[s] == -1 || c < 0 || c > 15)
                continue;
            members[c] = true;
            teams[c].score += player_score[s];
            teams[c].kills += player_kills[s];
            teams[c].ticks = std::max(teams[c].ticks, now - int64_t(player_join_tick[s]));
        }
        for (int c = 0; c < 16; ++c)
            if (members[c])
                rows[n++] = teams[c];
    }
    // Stable: equal scores keep slot (colour) order.
    std::stable_sort(rows, rows + n, [](const board_row& a, const board_row& b) { return a.score > b.score; });
    for (int i = 0; i < n; ++i) {
        scoreboard_line& l = out[i];
        l = scoreboard_line{};
        const int32_t k = rows[i].key;
        l.key = k;
        if (!team_play) {
            std::memcpy(l.name, player_name[k], sizeof player_name[0]);
            l.icon = ship_icon(player_ship_type[k], player_color[k]);
        } else {
            std::snprintf(l.name, sizeof l.name, "%s", k >= 0 && k < NET_SLOTS ? team_names[k] : "");
            l.icon = ship_icon(1, k);
        }
        time_text(l.time, sizeof l.time, rows[i].ticks);
        std::snprintf(l.kills, sizeof l.kills, "%4lld", (long long)rows[i].kills);
        std::snprintf(l.score, sizeof l.score, "%7lld", (long long)rows[i].score);
    }
    return n;
}

// The rows' texts are all drawn in the half-size font, as the name is.
void scoreboard_draw()
{
    if (!fe_target.pixels)
        return;
    menu_text_draw("name", at(95, 10), false);
    menu_text_draw("time", at(240, 10), false);
    menu_text_draw("kills", at(350, 10), false);
    menu_text_draw("points", at(490, 10), false);
    scoreboard_line lines[PLAYER_SLOTS];
    const int n = scoreboard_lines(lines);
    for (int i = 0; i < n; ++i) {
        const scoreboard_line& l = lines[i];
        const int32_t y = 70 + 25 * i;
        if (l.icon)
            sprite_draw_half(*l.icon, at(30, y));
        menu_text_draw_small(l.name, at(60, y), 0);
        menu_text_draw_small(l.time, at(240, y), 0);
        menu_text_draw_small(l.kills, at(380, y), 0);
        menu_text_draw_small(l.score, at(510, y), 0);
    }
}

// ---------------------------------------------------------------------------------------------

void multiplayer_reset()
{
    failure_lines_remove();
    role_assets_release();
    cursor_select(false);
    role_screen_state = 0;
    role_button_count = 0;
    role_leave = false;
    strategic_join = 0;
    std::memset(strategic_role_table, 0, sizeof strategic_role_table);
    join_view = {};
    join_page_kind = 0;
    if (join_capture)
        char_capture_off();
    join_capture = false;
    listed = nullptr;
    backdrop_kept = false;
    std::memset(join_address_field, 0, sizeof join_address_field);
    join_address_reason.clear();
    recent_walk.clear();
    recent_at = -1;
    recent_walking = false;
}
