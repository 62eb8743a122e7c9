// The menu pages: the two sets' initial tables, page drawing with its selection,
// activation and back handling, the pages' extra fields, side pictures, backgrounds and the panel
// sprite.
#include "frontend/menu.h"

#include "frontend/menu_assets.h"
#include "frontend/menu_font.h"
#include "frontend/multiplayer.h"
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "platform/clock.h"
#include "shell/cd.h"
#include "shell/images.h"
#include "shell/settings.h"
#include "shell/video.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

menu_page menu_sets[2][MENU_PAGES];

namespace {

// ---------------------------------------------------------------------------------------------
// Initial tables.

struct item_def {
    const char* label;
    menu_action action;
    uint8_t target = 0;
    int32_t option = 0;
    int32_t dx = 0, dy = 0;
    uint8_t selected = 0;
};

item_def go(const char* label, uint8_t page, int32_t dx = 0, int32_t dy = 0)
{
    return {label, menu_goto_page, page, 0, dx, dy};
}
item_def start(const char* label, uint8_t action, int32_t dx = 0, int32_t dy = 0)
{
    return {label, menu_start_action, action, 0, dx, dy};
}
item_def edit(const char* label, uint8_t field, int32_t dx = 0, int32_t dy = 0)
{
    return {label, menu_text_entry, field, 0, dx, dy};
}
// An option's item: its label is the option's own.
item_def opt(menu_option_key key, int32_t dx = 0, int32_t dy = 0)
{
    const char* label = menu_option_table[key].item;
    return {label ? label : "", menu_toggle_option, 0, key, dx, dy};
}
item_def act(const char* label, menu_action a, int32_t dx = 0, int32_t dy = 0, uint8_t target = 0)
{
    return {label, a, target, 0, dx, dy};
}

// Fills a page; count -1 shows every listed item.
void page(int set, int p, uint8_t side, bool fields, std::initializer_list<item_def> items, int count = -1)
{
    menu_page& pg = menu_sets[set][p];
    pg = menu_page{};
    pg.side = side;
    pg.has_fields = fields ? 1 : 0;
    int i = 0;
    for (const item_def& d : items) {
        if (i >= MENU_ITEMS)
            break;
        menu_item& it = pg.items[i++];
        std::snprintf(it.label, sizeof it.label, "%s", d.label);
        it.action = d.action;
        it.target = d.target;
        it.option = d.option;
        it.dx = d.dx;
        it.dy = d.dy;
        it.selected = d.selected;
    }
    pg.count = uint8_t(count < 0 ? i : count);
}

void tables_set0()
{
    item_def single = go("single-player", 1);
    single.selected = 1;
    page(0, 0, 1, false,
         {single, go("multiplayer", 2), act("highscores", menu_show_hall_of_fame), go("options", 3),
          act("credits", menu_show_credits), go("quit", 9)});
    page(0, 1, 2, false, {go("new-game", 6), go("load-game", 26)});
    // The online service's name is a fixed label here.
    page(0, 2, 4, true,
         {go("join-game", 8), go("start-server", 28), go("player-options", 18), start("play on:", 6, 120, 0),
          start("vext", 6)});
    page(0, 3, 6, false, {go("display", 10), go("control", 24), go("sound", 11), go("misc", 17)});
    page(0, 4, 10, true, {edit("enter your name:", 1)});
    page(0, 5, 15, true,
         {act("", noop), act("quit to lobby", menu_quit, 0, 150), go("quit to main menu", 0, 0, 150)}, 1);
    page(0, 6, 8, false, {start("eco-systems", 1), start("davurur-tech", 1)});
    page(0, 7, 9, false, {start("easy", 1), start("medium", 1), start("hard", 1)});
    page(0, 8, 5, false,
         {start("", 2), start("", 2), start("", 2), start("", 2), start("", 2), start("", 2), start("", 2)});
    page(0, 9, 15, false, {act("cancel", menu_cancel), act("quit game", menu_quit)});
    page(0, 10, 7, false, {opt(OPTION_3DFX), opt(OPTION_RESOLUTION), opt(OPTION_LIGHT_MODE), opt(OPTION_DISPLAY)});
    page(0, 11, 11, true,
         {opt(OPTION_MUSIC), go("assign-tracks", 15), opt(OPTION_SOUND_FX), opt(OPTION_VOICES), opt(OPTION_FX_QUALITY),
          opt(OPTION_CHANNELS), opt(OPTION_SWAP_STEREO)});
    page(0, 12, 2, false, {go("pack-1", 28), go("pack-2", 29)});
    {
        item_def s = act("", menu_strategic_accept, 0, 0, 1);
        page(0, 13, 5, true, {s, s, s, s, s, s, s, s, s});
    }
    page(0, 14, 17, true,
         {start("accept", 3), edit("server-name:", 3), edit("time limit:", 6, 0, 50), edit("kill limit:", 7),
          opt(OPTION_TEAMPLAY), opt(OPTION_STANDALONE_DEATHMATCH)});
    page(0, 15, 12, true,
         {go("track-list", 16), act("reread-cd", menu_reread_cd, 0, 100), act("reset", menu_reset_tracks)});
    {
        menu_page& pg = menu_sets[0][16];
        pg = menu_page{};
        pg.side = 13;
        for (int t = 0; t < 14; ++t) {
            menu_item& it = pg.items[t];
            std::snprintf(it.label, sizeof it.label, "track-%d", t + 1);
            it.action = menu_track_toggle;
            if (t == 7) {
                it.dx = 190;
                it.dy = -350;
            }
        }
        pg.count = 14;
    }
    // Added: the last item, whether a game hosted from the menus takes introductions through the
    // lists (the start-server page keeps its last row for a failed start's reason).
    page(0, 17, 14, false,
         {opt(OPTION_MENU_OVERLAY), opt(OPTION_AUTO_CAMERA), opt(OPTION_HELP_HINTS), opt(OPTION_DEPTH_GRID),
          opt(OPTION_TAKE_INTRODUCTIONS)});
    page(0, 18, 10, true,
         {edit("enter your name:", 5), act("shipcolor", menu_ship_color, 0, 50), act("shiptype", menu_ship_type, 0, 50)});
    page(0, 19, 16, false, {go("deathmatch", 2), go("strategic", 20)});
    page(0, 20, 4, false, {go("join-game", 13), go("start-server", 21)});
    {
        item_def s = go("bcstage", 22);
        page(0, 21, 3, false, {s, s, s, s, s, s, s, s});
    }
    page(0, 22, 17, true,
         {act("accept", menu_strategic_accept), edit("server-name:", 3), opt(OPTION_STANDALONE_STRATEGIC, 0, 50)});
    page(0, 23, 17, true, {act("stop-server", menu_stop_server, 0, 250)});
    page(0, 24, 21, false,
         {act("control-define", menu_show_control_define), go("mouse-options", 25), opt(OPTION_FORCE_FEEDBACK),
          opt(OPTION_FORCE_POWER)});
    page(0, 25, 22, true,
         {opt(OPTION_INVERT_X), opt(OPTION_INVERT_Y), act("x-sensitivity", mouse_sensitivity_x_step),
          act("y-sensitivity", mouse_sensitivity_y_step, 0, 50)});
    {
        item_def s = start("", 5);
        page(0, 26, 19, true, {s, s, s, s, s, s, s});
        item_def e = edit("--unused--", 8);
        page(0, 27, 20, true, {e, e, e, e, e, e, e});
    }
    for (int p : {28, 29}) {
        page(0, p, 3, false,
             {go("dmstage-a", 14), go("dmstage-b", 14), go("dmstage-c", 14), go("dmstage-d", 14),
              go("dmstage-e", 14), go("dmstage-f", 14), go("dmstage-g", 14), go("dmstage-h", 14)});
    }
}

void tables_set1()
{
    for (int p = 0; p < MENU_PAGES; ++p)
        menu_sets[1][p] = menu_page{};
    item_def load_save = go("load/save", 1);
    load_save.selected = 1;
    item_def setup = go("player-setup", 18);
    setup.selected = 1;
    page(1, 0, 18, false,
         {go("load/save", 1), go("options", 3), act("help", menu_show_help), go("quit", 9), load_save, setup}, 4);
    // Changed: the load/save page has a side picture of its own (the single-player page's
    // title read "single" over "load-game" and "save-game"); a pack without it shows that one.
    page(1, 1, MENU_SIDE_LOAD_SAVE, false, {go("load-game", 26), go("save-game", 27)});
    page(1, 9, 15, false, {act("cancel", menu_cancel), act("quit to main menu", menu_quit)});
    page(1, 18, 10, true,
         {edit("enter your name:", 5), act("shipcolor", menu_ship_color, 0, 50), act("shiptype", menu_ship_type, 0, 50),
          start("accept", 4, 0, 50)},
         3);
    for (int p : {3, 10, 11, 15, 16, 17, 24, 25, 26, 27})
        menu_sets[1][p] = menu_sets[0][p];
}

// ---------------------------------------------------------------------------------------------
// Drawing.

uint8_t* at(int32_t x, int32_t y) { return fe_target.pixels + int64_t(y) * fe_target.pitch + int64_t(x) * 2; }

// The 1-based index of the last item selected (0 none) among the shown items.
int last_selected(const menu_page& pg)
{
    int n = 0;
    for (int i = 0; i < pg.count && i < MENU_ITEMS; ++i)
        if (pg.items[i].selected)
            n = i + 1;
    return n;
}

// The item selected last frame (1-based; 0 none).
int selected_last_frame = 0;

void select_item(menu_item& it)
{
    if (!it.selected)
        it.selected = 1;
}

// The page's count limited to the item array (a count from outside data never overruns it).
int shown_count(const menu_page& pg) { return pg.count < MENU_ITEMS ? pg.count : MENU_ITEMS; }

// The load and save pages' slots.
constexpr uint8_t PAGE_SLOTS_LOAD = 26, PAGE_SLOTS_SAVE = 27;
bool slot_page(uint8_t shown) { return shown == PAGE_SLOTS_LOAD || shown == PAGE_SLOTS_SAVE; }
// The slot (1-based; 0 none) the keys last chose on the load and the save page.
int slot_chosen_by_keys[2] = {};

// Deviation: a slot page is entered with the slot the keys last chose there, else its first
// usable slot, never the slot under a resting pointer (Enter would save into a slot the player
// never chose); the pointer selects once it moves.
void slot_page_entry(menu_page& pg, uint8_t shown)
{
    const int n = shown_count(pg);
    for (int i = 0; i < n; ++i)
        pg.items[i].selected = 0;
    int want = slot_chosen_by_keys[shown - PAGE_SLOTS_LOAD];
    if (want < 1 || want > n || pg.items[want - 1].disabled) {
        want = 0;
        for (int i = 0; i < n && want == 0; ++i)
            if (!pg.items[i].disabled)
                want = i + 1;
    }
    if (want == 0 && n > 0)
        want = 1;
    if (want > 0)
        select_item(pg.items[want - 1]);
}

void enable_rules(uint8_t shown)
{
    menu_page* set = menu_sets[menu_set];
    if (shown == 10) {
        const uint8_t off = menu_options[OPTION_3DFX].value == 0 ? 1 : 0;
        for (int i = 1; i <= 3; ++i)
            set[10].items[i].disabled = off;
    } else if (shown == 11) {
        const uint8_t off = menu_options[OPTION_SOUND_FX].value == 0 ? 0 : 1;
        for (int i = 3; i <= 6; ++i)
            set[11].items[i].disabled = off;
    } else if (shown == 24) {
        if (!iForceFeedback) {
            set[24].items[2].disabled = 1;
            set[24].items[3].disabled = 1;
        } else {
            set[24].items[2].disabled = 0;
            set[24].items[3].disabled = EnableForceFeedback ? 0 : 1;
        }
    }
}

void draw_items(const menu_page& pg, uint8_t shown)
{
    const int n = shown_count(pg);
    const int phase = int((plat_ticks_ms() >> 5) & 31);
    for (int i = 0; i < n; ++i) {
        menu_item& it = menu_sets[menu_set][shown].items[i];
        int32_t x, y;
        menu_item_box(pg, i, &x, &y);
        uint8_t* dst = at(x, y);
        bool wave = it.selected && !it.disabled && menu_text_field == 0;
        // "play on:" and the service's name blink together.
        if (!wave && shown == 2 && menu_set == 0 && (i == 3 || i == 4) && menu_text_field == 0) {
            const menu_item& other = pg.items[i == 3 ? 4 : 3];
            wave = other.selected && !other.disabled && !it.disabled;
        }
        // A join page's rows in half size (long names) are drawn by the page (frontend/multiplayer.cpp).
        if (join_row_draw(shown, i, dst, wave ? phase : -1)) {
            if (wave && it.selected)
                it.selected = uint8_t(phase + 1);
            continue;
        }
        if (wave) {
            if (it.selected)
                it.selected = uint8_t(phase + 1);
            menu_label_end = menu_text_draw_wave(it.label, dst, phase);
        } else {
            menu_label_end = menu_text_draw(it.label, dst, it.disabled != 0);
        }
        if (it.option > OPTION_NONE && it.option < MENU_OPTIONS) {
            const int v = menu_options[it.option].value < 3 ? menu_options[it.option].value : 0;
            const char* text = menu_option_table[it.option].values[v];
            menu_text_draw(text ? text : "", menu_label_end, it.disabled != 0);
        }
    }
}

void back_to_parent(uint8_t shown)
{
    if (shown == 23)
        return;
    if (shown == 0) {
        if (menu_set == 1) {
            menu_close();
            menu_sound(MENU_SOUND_BACK);
        }
        return;
    }
    if (shown >= MENU_PAGES)
        return;
    menu_page_wanted = menu_sets[menu_set][shown].parent;
    menu_sound(MENU_SOUND_BACK);
    if (shown == 16)
        settings_save(1);
}

// Two sliders of page 25: x sensitivity at y 200, y sensitivity at y 300.
void draw_sliders()
{
    for (int s = 0; s < 2; ++s) {
        const int32_t y = s == 0 ? 200 : 300;
        const int item = s == 0 ? 2 : 3;
        int active = 0;  // -1 minus, 1 plus
        bool pressed = menu_in.left_click;
        if (menu_in.mouse_y >= y && menu_in.mouse_y < y + 40) {
            if (menu_in.mouse_x >= 220 && menu_in.mouse_x < 240)
                active = -1;
            else if (menu_in.mouse_x >= 420 && menu_in.mouse_x < 440)
                active = 1;
        }
        const menu_item& it = menu_sets[menu_set][25].items[item];
        if (it.selected && (menu_in.left || menu_in.right)) {
            active = menu_in.left ? -1 : 1;
            pressed = true;
        }
        if (active != 0 && pressed) {
            menu_sound(MENU_SOUND_MOVE);
            uint8_t& v = mouse_sensitivity[s];
            if (active < 0 && v > 0)
                --v;
            else if (active > 0 && v < 14)
                ++v;
        }
        const int value = mouse_sensitivity[s] <= 14 ? mouse_sensitivity[s] : 14;
        lcc_sprite_draw(menu_assets.slider[0], at(240, y));
        lcc_sprite_draw(menu_assets.slider[1], at(250 + value * 140 / 14, y + 3));
        lcc_sprite_draw(menu_assets.slider[active < 0 ? 3 : 2], at(220, y));
        lcc_sprite_draw(menu_assets.slider[active > 0 ? 5 : 4], at(420, y));
    }
}

// The CD play order as track numbers, eight to a row.
void draw_track_order()
{
    const int n = TrackNums <= CD_ORDER_MAX ? TrackNums : CD_ORDER_MAX;
    for (int k = 0; k < n; ++k) {
        // The rows start at y 100, in the band the page leaves free above "reread-cd": at y 50
        // they were drawn over the "track-list" label.
        const int32_t y = 100 + 25 * (k / 8);
        int32_t x = 210;
        for (int j = 0; j < k % 8; ++j)
            x += (Tracks[k - (k % 8) + j] + 1 >= 10) ? 50 : 30;
        char text[4];
        std::snprintf(text, sizeof text, "%d", Tracks[k] + 1);
        menu_glyph_draw(text[0], at(x, y), false, 0, 0);
        if (text[1])
            menu_glyph_draw(text[1], at(x + 20, y), false, 0, 0);
    }
}

const char* const colour_names[16] = {"grey",  "brown",  "wine-red",   "black",      "khaki", "dark-blue",
                                      "violet", "orange", "red",        "pink",       "yellow", "dark-green",
                                      "cyan",  "light-blue", "white", "light-green"};
const char* const type_names[2] = {"eco-scout", "pro-scout"};

// A text from the settings, cut to its field.
void settings_text(const char* text, size_t field, int32_t x, int32_t y)
{
    char copy[24];
    size_t n = 0;
    while (n < field && n + 1 < sizeof copy && text[n])
        ++n;
    std::memcpy(copy, text, n);
    copy[n] = 0;
    menu_text_draw(copy, at(x, y), false);
}

// The tables hold their initial contents from the start of the run.
const bool tables_ready = (menu_tables_reset(), true);

} // namespace

void menu_tables_reset()
{
    tables_set0();
    tables_set1();
    menu_options_reset();
    menu_label_lengths();
    selected_last_frame = 0;
    menu_slot_choice_reset();
}

void menu_slot_choice_reset() { slot_chosen_by_keys[0] = slot_chosen_by_keys[1] = 0; }

void menu_label_set(menu_item& item, const char* text)
{
    std::snprintf(item.label, sizeof item.label, "%s", text ? text : "");
    item.label_length = uint8_t(std::strlen(item.label));
}

void menu_label_lengths()
{
    for (auto& set : menu_sets)
        for (auto& pg : set)
            for (auto& it : pg.items) {
                it.label[sizeof it.label - 1] = 0;
                it.label_length = uint8_t(std::strlen(it.label));
            }
}

void menu_item_box(const menu_page& pg, int i, int32_t* x, int32_t* y)
{
    int32_t DX = 0, DY = 0;
    for (int k = 0; k <= i && k < MENU_ITEMS; ++k) {
        DX += pg.items[k].dx;
        DY += pg.items[k].dy;
    }
    *x = 190 + DX;
    *y = 50 + 50 * i + DY;
}

void menu_hit_test(uint8_t shown)
{
    if (shown >= MENU_PAGES)
        return;
    menu_page& pg = menu_sets[menu_set][shown];
    for (int i = 0; i < shown_count(pg); ++i) {
        menu_item& it = pg.items[i];
        int32_t x0, y0;
        menu_item_box(pg, i, &x0, &y0);
        const bool inside = menu_in.mouse_x >= x0 && menu_in.mouse_x < x0 + 20 * it.label_length &&
                            menu_in.mouse_y >= y0 && menu_in.mouse_y < y0 + 40;
        if (inside)
            select_item(it);
        else
            it.selected = 0;
    }
}

void menu_draw_page(uint8_t shown)
{
    if (shown >= PAGE_CONTROL_DEFINE) {
        switch (shown) {
        case PAGE_CONTROL_DEFINE: control_define_screen(); break;
        case PAGE_HALL_OF_FAME: hall_of_fame_draw(); break;
        case PAGE_CREDITS_1: credits_page1(); return;
        case PAGE_CREDITS_2: credits_page2(); return;
        case PAGE_HELP: help_screen(); break;
        case PAGE_ROLES:
            strategic_role_screen();
            return;
        default: return;
        }
        if ((menu_in.escape || menu_in.right_click) && !menu_in.escape_swallow && !control_capture_running) {
            if (shown == PAGE_CONTROL_DEFINE && control_swallow_back) {
                control_swallow_back = false;
            } else {
                menu_page_wanted = menu_page_return;
                menu_sound(MENU_SOUND_BACK);
                if (shown == PAGE_CONTROL_DEFINE)
                    settings_save(1);
            }
        }
        return;
    }
    if (shown >= MENU_PAGES)
        return;

    enable_rules(shown);
    menu_page& pg = menu_sets[menu_set][shown];
    const int n = shown_count(pg);
    if (shown != menu_page_drawn_last) {
        if (slot_page(shown)) {
            slot_page_entry(pg, shown);
        } else {
            menu_hit_test(shown);
            if (last_selected(pg) == 0 && n > 0)
                select_item(pg.items[0]);
        }
        menu_activity = true;
    } else {
        menu_activity = false;
    }
    menu_page_drawn_last = shown;

    draw_items(pg, shown);
    menu_side_picture(pg.side);
    if (pg.has_fields)
        menu_draw_page_fields();
    // The track list of a drive without an audio CD has no items: it says so instead of showing
    // an empty page.
    if (shown == 16 && n == 0)
        menu_text_draw("no audio cd found", at(190, 50), false);
    // A join page's line of state: the rows shown of how many, the order, filters and search.
    if ((shown == 8 || shown == 13) && menu_set == 0)
        menu_text_draw_small(("< " + join_page_status() + " >").c_str(), at(JOIN_STATUS_X, JOIN_STATUS_Y), 0);
    if (join_address_item(shown) >= 0)
        join_address_draw();
    // A join link's start names its server and level on the lobby page.
    if (shown == 18 && menu_set == 1)
        join_link_draw();

    if (menu_deferred_action)
        return;
    if (menu_text_field) {
        menu_text_commit();
        if (!menu_in.left_click)
            return;
    }

    const int before = last_selected(pg);
    if (before != selected_last_frame)
        menu_activity = true;

    // The join pages scroll their games past the items they show (frontend/multiplayer.cpp).
    if (join_page_input(shown, before)) {
    } else if (menu_in.moved || menu_in.button_changed) {
        menu_hit_test(shown);
    } else if (menu_in.up) {
        if (before > 1) {
            for (int i = before - 2; i >= 0; --i)
                if (!pg.items[i].disabled) {
                    select_item(pg.items[i]);
                    pg.items[before - 1].selected = 0;
                    break;
                }
        } else if (before == 0 && n > 0) {
            select_item(pg.items[0]);
        }
    } else if (menu_in.down) {
        if (before > 0 && before < n) {
            for (int i = before; i < n; ++i)
                if (!pg.items[i].disabled) {
                    select_item(pg.items[i]);
                    pg.items[before - 1].selected = 0;
                    break;
                }
        } else if (before == 0 && n > 0) {
            select_item(pg.items[n - 1]);
        }
    }

    const int after = last_selected(pg);
    if (slot_page(shown) && after > 0 && (menu_in.up || menu_in.down || menu_in.enter))
        slot_chosen_by_keys[shown - PAGE_SLOTS_LOAD] = after;
    if (after != before && after > 0 && !pg.items[after - 1].disabled)
        menu_sound(MENU_SOUND_MOVE);
    selected_last_frame = after;

    if ((menu_in.enter || menu_in.left_click) && after > 0 && !pg.items[after - 1].disabled) {
        menu_item& it = pg.items[after - 1];
        menu_sound(MENU_SOUND_MOVE);
        menu_item_selected_index = after;
        menu_item_option = it.option - 1;
        if (it.action == menu_toggle_option || it.action == menu_quit) {
            // A display switch or the attract world's start may replace the surface: the action
            // runs with it unlocked and the rest of the frame draws into the surface locked anew
            // (none: the frame ends undrawn).
            screen_unlock(SURFACE_DRAW);
            it.action();
            uint8_t* surface = static_cast<uint8_t*>(screen_lock(SURFACE_DRAW));
            fe_target = fe_surface{surface, screen_pitch, 640, 480};
            if (!surface)
                return;
        } else if (it.action) {
            it.action();
        }
    }

    if ((menu_in.escape || menu_in.right_click) && !menu_in.escape_swallow)
        back_to_parent(shown);
}

void menu_draw_page_fields()
{
    failure_lines_draw();
    switch (menu_page_shown) {
    case 2: lcc_sprite_draw(menu_assets.logo, fe_target.pixels); break;
    case 4: settings_text(hall_of_fame_name, 16, 240, 100); break;
    case 5: {
        // Deviation: the page names the reason the game was lost when one is known (a server
        // that stopped answering, a drop, a bad world or frame); "timeout occurred" otherwise. A
        // reason wider than the page's panel goes in half-size lines.
        failure_row rows[2];
        const int n = lost_reason_layout(network_lost_reason[0] ? network_lost_reason : "timeout occurred", rows, 2);
        for (int r = 0; r < n; ++r) {
            if (rows[r].small)
                menu_text_draw_small(rows[r].text, at(rows[r].x, rows[r].y), 0);
            else
                menu_text_draw(rows[r].text, at(rows[r].x, rows[r].y), false);
        }
        menu_text_draw("connection lost", at(190, 100), false);
        break;
    }
    case 14:
        settings_text(MyServerName, 16, 230, 150);
        settings_text(time_limit_text, sizeof time_limit_text, 430, 200);
        settings_text(kill_limit_text, sizeof kill_limit_text, 430, 250);
        break;
    case 15: draw_track_order(); break;
    case 18: {
        settings_text(ShipName, 16, 240, 100);
        const unsigned colour = ShipColor & 15u;  // the settings value is kept to the 16 colours
        const unsigned type = MyShipType ? 1u : 0u;
        menu_text_draw(colour_names[colour], at(240, 200), false);
        lcc_sprite_draw(menu_assets.ships[type][colour], at(180, 200));
        menu_text_draw(type_names[type], at(240, 300), false);
        break;
    }
    case 22: settings_text(MyServerName, 16, 230, 150); break;
    case 25: draw_sliders(); break;
    case 23: stop_server_fields(); break;
    default: break;
    }
}

int menu_side_picture(int n)
{
    if (n <= 0)
        return 1;
    if (n == MENU_SIDE_LOAD_SAVE && pack_file_size("main0022.565") == 0)
        n = 2;
    if (n != menu_assets.side_held) {
        fe_picture_release(menu_assets.side);
        menu_assets.side_held = 0;
        char name[32];
        std::snprintf(name, sizeof name, "main00%02i.565", n - 1);
        if (!fe_picture_load(name, 144 * 480 * 2, menu_assets.side)) {
            // A damaged side picture ends the game, named, as the menus' other assets do.
            fe_load_refused();
            return 0;
        }
        menu_assets.side_held = n;
    }
    rect_copy(at(20, 0), reinterpret_cast<const uint8_t*>(menu_assets.side.data), 288, fe_target.pitch, 144, 480);
    return 1;
}

int menu_background(int n)
{
    static const char* const names[6] = {"", "menuback.565", "murkdepthtm.565", "credits.565", "credits2.565",
                                         "join.565"};
    if (n < 1 || n > 5)
        return 0;
    if (menu_assets.background_held == n)
        return 1;
    menu_sprite_release();
    menu_background_release();
    if (!fe_picture_load(names[n], 640 * 480 * 2, menu_assets.background))
        return 0;
    menu_assets.background_held = n;
    return 1;
}

void menu_background_release()
{
    fe_picture_release(menu_assets.background);
    menu_assets.background_held = 0;
}

void menu_background_blit()
{
    if (menu_assets.background_held)
        rect_copy(fe_target.pixels, reinterpret_cast<const uint8_t*>(menu_assets.background.data), 1280,
                  fe_target.pitch, 640, 480);
}

int menu_sprite_load()
{
    if (menu_assets.panel.data)
        return 1;
    menu_background_release();
    return fe_sprite_load("menusprite.lcc", menu_assets.panel);
}

void menu_sprite_release() { fe_sprite_release(menu_assets.panel); }
