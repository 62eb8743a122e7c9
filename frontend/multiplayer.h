// The multiplayer pages: the session lists of the join pages, the deathmatch join, host and
// lobby join, the strategic accept and role screen, the stop-server page, the player set-up
// cyclers and the scoreboard. Sessions are opened and closed through frontend_hooks.net_session.
#pragma once
#include "frontend/menu.h"
#include "frontend/menu_assets.h"
#include "frontend/menu_font.h"
#include "net/transport/wire.h"

#include <cstdint>
#include <string>
#include <vector>

// Outside entries of the session layer; the program installs them (unset: none).
struct multiplayer_hooks_record {
    // Enumerates the sessions on the network (surface unlocked) into the session list and returns
    // it; the join marks its chosen entry there. nullptr: no list (nothing found).
    session_list_record* (*enum_sessions)() = nullptr;
    // The hosted session's entry and its running time in server ticks (100 ms each); false (or
    // unset): no session is hosted. Tests replace it (a real one needs a hosted session).
    bool (*hosted_session)(session_entry* entry, uint32_t* ticks) = nullptr;
    // What the list services said of the hosted game ("" or unset: it is not announced), shown on
    // the stop-server page (the host learns whether players can find it).
    std::string (*listing_status)() = nullptr;
    // Joins the server at a typed address (the join page's address field): reads the address,
    // looks its name up and starts the join as net_session does, blocking until the player is in
    // the game (Esc gives it up). 1 in the game; else 0 with a short reason in *why that says
    // whether the address is wrong or the server did not take the player, and why.
    int (*join_address)(const char* typed, std::string* why) = nullptr;
    // The addresses joined last, newest first (the field offers them).
    std::vector<std::string> (*recent_addresses)() = nullptr;
    // What the home router answered to the hosted game's port mapping ("" or unset: none asked
    // for), shown on the stop-server page under the listing.
    std::string (*port_mapping_status)() = nullptr;
    // Whether the list services' check found the hosted game's port answering from outside ("" or
    // unset: not known), shown under those.
    std::string (*reach_status)() = nullptr;
    // Whether the hosted game takes introductions of players through the lists ("" or unset: not
    // announced), shown under those.
    std::string (*introductions_status)() = nullptr;
    // How many listed games the last search looked for and did not find (0 or unset: none): the
    // join page's line of state says so.
    size_t (*listed_out_of_reach)() = nullptr;
};
extern multiplayer_hooks_record multiplayer_hooks;

// Games a list service named, added by the program beside the enumerated ones (deviation: the
// join list's items otherwise stand for enumerated sessions only): `reserved` holds SESSION_LISTED, the transport
// (SESSION_LISTED_KIT: a server joined through the kit), the level id (bits 16-21) and the ping the
// game measured in ms (bits 0-15, SESSION_PING_NONE without an answer); a listed server's
// `instance` holds its IPv4 address (bytes 0-3) and port (bytes 4-5), in network order.
constexpr uint32_t SESSION_LISTED = 0x80000000u;
constexpr uint32_t SESSION_LISTED_KIT = 0x40000000u;
// A listed game of another protocol version: shown greyed (it cannot be joined).
constexpr uint32_t SESSION_LISTED_OTHER_VERSION = 0x20000000u;
// A listed game its list could not reach (its check went unanswered, or it takes introductions
// and this player has no list to be introduced through): shown greyed, as a join would only run
// out its time; the page's line of state counts the ones in view ("N not reached by the list").
constexpr uint32_t SESSION_LISTED_UNREACHABLE = 0x10000000u;
constexpr uint32_t SESSION_PING_NONE = 0xffffu;

// The join page's view of the sessions of its kind, any number of them (deviation: the page
// showed the first seven): the enumerated ones and the listed games beyond them
// (session_list_extra), scrolled seven at a time by Up/Down past the ends, Page Up/Down,
// Home/End, the wheel and the pointer (the line over the rows); F2 steps the order (as found,
// ping, players, name), F3 hides full games, F4 empty ones, F5 games of another version (shown
// greyed); typed characters narrow the list to names that hold them (Backspace takes one
// back). A source is an index into the enumerated list, or SESSION_LIST_MAX + k for
// session_list_extra[k].
enum : uint8_t { JOIN_SORT_FOUND, JOIN_SORT_PING, JOIN_SORT_PLAYERS, JOIN_SORT_NAME, JOIN_SORTS };
struct join_view_record {
    std::vector<int32_t> all;   // the sources of the page's kind, as found
    std::vector<int32_t> rows;  // the sources shown, in order, after the filters and the search
    int32_t top = 0;            // the row the page's first item shows
    uint8_t sort = JOIN_SORT_FOUND;
    bool not_full = false, not_empty = false, this_version = false;
    std::string search;  // upper case, as names are shown
    // The rows' form, set by join_view_apply: whole names always. Each row is its item's label
    // (20 x 40 pixels a character) while every name of the view fits the label's name column (11
    // characters, 7 for a listed game); else every row is one half-size line (10 x 20, JOIN_ROW_COLUMNS
    // across the page's panel) with a name column as wide as the view's longest name.
    bool half = false;
    int name_columns = 0;  // the half-size rows' name column
};
extern join_view_record join_view;
constexpr int SESSION_ITEMS_SHOWN = 7;
// The whole names of the listed games in session_list_extra, same order, upper case (an entry's
// own name holds 15 characters): up to JOIN_NAME_MAX printable characters. A name missing here, or
// not starting with its entry's, leaves the entry's own.
constexpr int JOIN_NAME_MAX = 31;
extern std::vector<std::string> join_listed_names;
// The name of a source as the page shows it (upper case for listed games; "" none).
std::string join_source_name(int32_t source);
// A half-size row: "NAME LL PP/MM PNG" (a listed game: level, players, ping) or "NAME    PP/MM"
// (an enumerated session), the name padded to the view's column. A name too wide to leave the
// level its room (29-31 characters) drops the level column: "NAME PP/MM PNG".
constexpr int JOIN_ROW_COLUMNS = (600 - 190) / (MENU_GLYPH_W / 2);  // 41: the panel, from the items' x
// The text of item i of the page (a half-size row); "" when the page shows labels or no row i.
std::string join_row_text(int i);
// Draws item i of the join page `page` as a half-size row when the view has them (fe_target locked;
// dst the item's top left): the selected one (wave_phase >= 0) with the selected items' blink wave
// from that phase, a greyed one dotted. False when the item is no such row (its label is drawn as
// usual).
bool join_row_draw(uint8_t page, int i, uint8_t* dst, int wave_phase);
// The line of state over the rows (small font), above the panel: a click on its left half pages
// back, on its right half on. (Under the rows, at y 440, the welcome ticker covered it.)
constexpr int JOIN_STATUS_X = 190, JOIN_STATUS_Y = 12;
// The entry of a source (nullptr: none).
const session_entry* join_source_entry(int32_t source);
// Rebuilds the rows from the sources (filters, search, order) and holds top within them.
void join_view_apply();
// The join page's own keys, before the page's item navigation; true when it took them (the
// selected item, 1-based, is before).
bool join_page_input(uint8_t page, int before);
// The page's line of state ("rows of all, order, filters, listed games not reached, search"), drawn
// over its items.
std::string join_page_status();

// The server and level a join link named (set by the program as it takes the link; "" and -1
// none). Its start shows them on the lobby page and on the join's wait screen, before anything is
// sent: "server 198.18.0.5:2000  level NAME" (the level table's name, else "level N"), half size
// at (JOIN_LINK_X, JOIN_STATUS_Y) over the page's panel; a text wider than the screen's
// JOIN_LINK_COLUMNS there takes two lines, the level 20 pixels under, and an address too long for
// "server " beside it is shown alone.
struct join_link_shown_record {
    std::string server;  // as the game prints addresses: "198.18.0.5:2000", "[2001:db8::5]:2000"
    int32_t level = -1;
};
extern join_link_shown_record join_link_shown;
constexpr int JOIN_LINK_X = 170;  // right of the side panel
constexpr int JOIN_LINK_COLUMNS = (640 - JOIN_LINK_X) / (MENU_GLYPH_W / 2);  // 47: "[IPv6]:PORT" at most
// The lines (none without a link).
std::vector<std::string> join_link_lines();
// Draws them when the lobby menus (set 1) are up (fe_target locked).
void join_link_draw();

// Role screen.
constexpr int ROLE_COUNT = 8;
constexpr int ROLE_BUTTONS = 9;  // button 8: the host's start button
constexpr int ROLE_GLYPHS = 43;
constexpr uint32_t ROLE_GLYPH_BYTES = 180;  // 9 rows of 10 pixels
constexpr uint16_t ROLE_COLOUR_NAME = 0x73AF;
constexpr uint16_t ROLE_COLOUR_PLAYER = 0x13C4;
extern const char* const role_names[ROLE_COUNT];
// For player slots 0-7, the role + 1 the slot holds (0 none).
extern uint8_t strategic_role_table[8];
// 0 not loaded, 1 loaded, 2 session started.
extern int32_t role_screen_state;
// 0 hosting, 1 joining (the activated item's target).
extern uint8_t strategic_join;
// The screen's pictures: "jh%d.lcc", "jhs%d.lcc" and the glyph sheet "jh.565" (a sheet of at least
// ROLE_GLYPHS glyphs). The screen loads only what is not held yet; leaving releases them.
struct role_screen_assets {
    fe_sprite buttons[ROLE_BUTTONS];
    fe_sprite highlights[ROLE_COUNT];
    fe_picture sheet;
};
extern role_screen_assets role_assets;

// Enumerates (page 8: deathmatch, page 13: strategic) and fills the page.
void session_list_fill(uint8_t page);
// Labels the page's items from session_filter.
void server_list_fill(uint8_t page);

// A failed start's reason on the page that stays: rows under the page's items, inside the page's
// panel (ending at x FAILURE_PANEL_RIGHT at the latest, the frame of the menu pictures) and above
// the ticker (a row starts at y 400 at the latest). Full-size rows (disabled items, 20 x 40
// pixels a character) when the whole reason fits them, else half-size lines (10 x 20), two to a
// row; a reason too long for those too ends its last line with "..".
constexpr int32_t FAILURE_PANEL_RIGHT = 600;
constexpr int FAILURE_ROWS_MAX = 32;
struct failure_row {
    int32_t x = 0, y = 0;  // top left of the text
    bool small = false;     // half size
    char text[64] = {};
};
// The rows `why` takes on page `page` of set `set` (its items as they are now, left of what the
// page draws besides them); the number of rows (an empty one keeps its place).
int failure_text_layout(int set, int page, const char* why, failure_row* out, int max);
// The lost-connection page's reason at (190, 50): one full-size row when it fits the panel, else
// half-size lines (two in the row's 40 pixels, then cut with ".."). The number of rows.
int lost_reason_layout(const char* why, failure_row* out, int max);
// The half-size lines of the reason shown now on the page shown (none: 0).
int failure_lines_small(failure_row* out, int max);
// Draws the half-size lines of the reason shown on the page shown (fe_target locked).
void failure_lines_draw();

// The join page's address field (deviation: the page lists found games only). Its item is the
// page's last, drawn at y JOIN_ADDRESS_Y under the rows, "address:" and then the field's text in
// half-size characters (JOIN_ADDRESS_COLUMNS a line, two lines; a longer text shows its end).
// Activating it edits the text (text field FIELD_JOIN_ADDRESS, up to JOIN_ADDRESS_MAX
// characters: letters, digits and . : - [ ]); Up and Down put the addresses joined last in it;
// Enter (or a click on the field) joins the server there (deferred action
// JOIN_ADDRESS_ACTION). A join that fails leaves the page with its reason in the field's place
// (dotted) until the field is edited again.
constexpr uint8_t FIELD_JOIN_ADDRESS = 9;
constexpr int EDIT_KIND_ADDRESS = 4;
constexpr int JOIN_ADDRESS_MAX = 63;
constexpr uint8_t JOIN_ADDRESS_ACTION = 7;
constexpr int32_t JOIN_ADDRESS_Y = 400;
constexpr int32_t JOIN_ADDRESS_TEXT_X = 360;
constexpr int JOIN_ADDRESS_COLUMNS = (FAILURE_PANEL_RIGHT - JOIN_ADDRESS_TEXT_X) / (MENU_GLYPH_W / 2);
extern char join_address_field[JOIN_ADDRESS_MAX + 2];  // with the cursor while edited
// The reason of the last failed join by address ("" none).
extern std::string join_address_reason;
// The item index of the page's address item (-1: the page has none).
int join_address_item(uint8_t page);
// True when (x, y) lies on the field (its item's row, label and text).
bool join_address_hit(int32_t x, int32_t y);
// The lines the field shows: the text being edited or kept, or the reason of a failed join
// (dotted). Each line at most JOIN_ADDRESS_COLUMNS characters, inside the page's panel.
int join_address_lines(failure_row* out, int max);
// Draws the field's lines (fe_target locked; the page shown is the join page).
void join_address_draw();
// The next (dir 1: older, -1: newer) of the addresses joined last, starting from `own` (the
// text typed, given back past the newest).
std::string join_address_recent_step(int dir, const std::string& own);
// Typing `c` on the selected field (not edited): when the field takes the character, its edit
// starts from an empty text (Esc gives the old one back) and true is returned; the caller leaves
// the typed characters for the edit.
bool join_address_typing(char c);
// Queues the join of the field's address (the committed edit).
void join_address_queue();
// Deferred action JOIN_ADDRESS_ACTION.
void join_address_game();

// Deferred actions 2, 3 and 4.
void join_deathmatch_game();
void start_deathmatch_server();
void join_lobby_game();

// Item actions (run by menu_strategic_accept and its kin).
void strategic_accept();
void stop_server();
void ship_color_step();
void ship_type_step();
void menu_send_player_info();
// Page 23's fields: the hosted session's name, players, running time and mode.
void stop_server_fields();

// Page 106, every frame.
void strategic_role_screen();
// Slanted role text with the glyph sheet (ROLE_GLYPHS glyphs of ROLE_GLYPH_BYTES) at dst, a
// pixel of fe_target; clipped to fe_target.
void role_text_draw(const uint16_t* sheet, uint8_t* dst, const char* text, uint16_t colour, bool rising);

// The scoreboard's rows, best first: players by score (equal scores in slot order), or with team
// play the colours that have players, summed (equal scores: lower colour first).
struct scoreboard_line {
    int32_t key;            // slot, or colour with team play
    char name[17];          // player or team name ("" none)
    char time[48];          // playing time "hh:mm:ss"
    char kills[24];         // "%4d"
    char score[24];         // "%7d"
    const fe_sprite* icon;  // ship sprite (nullptr: none for the class code)
};
// Fills out (16 lines) and returns the number of rows.
int scoreboard_lines(scoreboard_line* out);
// The scoreboard over the game (fe_target locked).
void scoreboard_draw();

// Everything of the multiplayer pages back to the start of a run (the role screen's pictures
// released); the hooks stay.
void multiplayer_reset();
