// The docking-bay screen over a handcrafted docked world: first frame, redraw counters with two
// buffers, mouse scripts turned into game-event payloads, refusals and sounds, and the image
// registry after repeated load and release.
#include "tests/frontend/menu_support.h"

#include "frontend/bay.h"
#include "platform/input.h"
#include "shell/charring.h"
#include "shell/images.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/quit.h"
#include "tests/support/fake_clock.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct event {
    uint8_t code;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> le32(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k)
            out.push_back(uint8_t(w >> (8 * k)));
    return out;
}

// A cargo_transfer payload as the screen must send it (serials filled by the sender).
std::vector<uint8_t> transfer(uint32_t seq, uint8_t item, uint8_t src, uint8_t dst, int32_t from, int32_t to, int32_t amount)
{
    std::vector<uint8_t> r = le32({seq});
    r.push_back(item);
    r.push_back(src);
    r.push_back(dst);
    for (uint32_t w : {uint32_t(from), uint32_t(to), uint32_t(objects[from].serial), uint32_t(objects[to].serial),
                       uint32_t(amount)})
        for (uint8_t b : le32({w}))
            r.push_back(b);
    return r;
}

long count_of(const std::vector<uint32_t>& ids, uint32_t id) { return std::count(ids.begin(), ids.end(), id); }

class BayTest : public MenuHarness {
public:
    int32_t ship = -1, base = -1, bay_index = -1;

    void SetUp() override
    {
        MenuHarness::SetUp();
        game_flags = 0;
        menu_visible = false;
        player_side = 0;
        net_own_slot = 0;
        pools_clear();
        class_table_reset();
        object_class_table[1].primary_slots = 4;
        object_class_table[1].max_energy = 1000;
        object_class_table[1].max_armor = 200;
        object_class_table[1].max_payload = 400;
        base = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 52, 0, 100, 0);
        ship = object_spawn(0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 100, 0);
        ASSERT_EQ(objects[ship].subtype, 1);
        vehicle_state& v = vehicles[objects[ship].record];
        v.dock_target = base;
        v.state = VS_BAY | VS_HANGAR;
        v.energy = 500;
        v.armor = 100;
        v.payload = 100;
        for (auto& s : v.slots)
            s = weapon_slot{};
        v.slots[4] = weapon_slot{10, 0, 9, 0};
        view_object = ship;
        bay_index = structures[objects[base].record].base;
        base_record& b = bases[bay_index];
        for (int i = 0; i < 12; ++i)
            b.item_kinds[i] = 0, b.item_counts[i] = 0;
        stock(0, 13, 20);  // HW torpedo: not for a scout
        stock(1, 17, 30);
        stock(2, 9, 5);
        stock(9, 45, 3);
        b.energy = 5000;
        b.max_energy = 10000;
        b.payload = 300;
        b.max_payload = 1000;
        structures[objects[base].record].hit_points = 50;
        structures[objects[base].record].max_hit_points = 100;
        dock_presets_reset();
        mouse_state = mouse_state_record{600, 20, 0};
        game_event_queue_clear();
    }
    void TearDown() override
    {
        dock_screen(2);
        screen_buffer_count = 1;
        game_event_queue_clear();
        class_table_reset();
        MenuHarness::TearDown();
    }
    void stock(int slot, uint8_t row, int32_t count)
    {
        bases[bay_index].item_kinds[slot] = row;
        bases[bay_index].item_counts[slot] = count;
    }
    int bay(uint32_t ms = 16)
    {
        plat_clock_advance(ms);
        screen_dirty = false;
        return dock_screen(0);
    }
    void at(int32_t x, int32_t y)
    {
        mouse_state.x = x;
        mouse_state.y = y;
    }
    void left(bool down)
    {
        mouse_state.buttons = down ? (mouse_state.buttons | MOUSE_LEFT_DOWN) : (mouse_state.buttons & ~MOUSE_LEFT_DOWN);
    }
    void click(int32_t x, int32_t y)
    {
        at(x, y);
        left(true);
        bay();
        left(false);
        bay();
        bay();
    }
    void right_click(int32_t x, int32_t y)
    {
        at(x, y);
        mouse_state.buttons |= MOUSE_RIGHT_DOWN;
        bay();
        mouse_state.buttons &= ~MOUSE_RIGHT_DOWN;
        bay();
        bay();
    }
    void double_click(int32_t x, int32_t y)
    {
        at(x, y);
        mouse_state.buttons |= MOUSE_LEFT_DOUBLE;
        bay();
        bay();
        bay();
    }
    // Press on a slot, hold, move to the target and release there.
    void drag(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
    {
        at(x0, y0);
        left(true);
        bay();
        bay();
        at(x1, y1);
        bay();
        left(false);
        bay();
        bay();
    }
    std::vector<event> events()
    {
        std::vector<event> out;
        auto& q = game_event_queue;
        uint32_t i = q.read_index;
        for (uint32_t n = 0; n < q.count.load(); ++n, i = (i + 1) % EVENT_QUEUE_SIZE) {
            const uint8_t code = uint8_t(q.entries[i].code_word);
            const uint8_t* p = q.entries[i].payload;
            out.push_back({code, std::vector<uint8_t>(p, p + game_event_payload_bytes(code))});
        }
        game_event_queue_clear();
        return out;
    }
    std::vector<uint32_t> dock_sounds() const { return heard.of(sound_screen::dock); }
    void ready()
    {
        ASSERT_EQ(bay(), 1);
        bay();
        heard.clear();
        game_event_queue_clear();
    }
};

// Box centres: vehicle slot i and bay slot i.
int32_t vx(int i) { return dock_box_x_vehicle[i % 3] + 40; }
int32_t bx(int i) { return dock_box_x_bay[i % 3] + 40; }
int32_t by(int i) { return dock_box_y[i / 3] + 20; }
// A point inside button b's sprite.
int32_t button_x(int b)
{
    static const int lx[18] = {303, 603, 77, 146, 217, 285, 41, 41, 41, 126, 126, 126, 203, 203, 203, 279, 279, 279};
    return b < 2 ? lx[b] : lx[b] + 20;
}
int32_t button_y(int b)
{
    static const int ly[18] = {66, 66, 371, 371, 371, 371, 409, 429, 450, 409, 429, 450, 409, 429, 450, 409, 429, 450};
    return b < 2 ? ly[b] : ly[b] + 5;
}

namespace {
std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::string w;
    for (char c : text + " ") {
        if (c == ' ' || c == '-') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return words;
}

bool same_letters(const std::string& a, const std::string& b, size_t n)
{
    if (a.size() < n || b.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether a description's first line names the weapon of bay label `label`: each capital
// abbreviation of the label ("EMP") is the initials of words that follow one another there
// ("Electrical Magnetic Pulse"), each other word ("Torp." too) begins one of its words.
bool description_names(const char* description, const char* label)
{
    const std::string text(description);
    const std::vector<std::string> line = words_of(text.substr(0, text.find('\n')));
    for (const std::string& word : words_of(label)) {
        const bool abbreviation = word.size() > 1 && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        const std::string stem = word.back() == '.' ? word.substr(0, word.size() - 1) : word;
        bool found = false;
        for (size_t i = 0; i < line.size() && !found; ++i) {
            if (!abbreviation) {
                found = same_letters(line[i], stem, stem.size());
                continue;
            }
            found = i + word.size() <= line.size();
            for (size_t k = 0; k < word.size() && found; ++k)
                found = line[i + k][0] == word[k];
        }
        if (!found)
            return false;
    }
    return true;
}
} // namespace

// What the bay shows for a weapon row comes from its kind's row (all four levels alike): the
// kind's label, and the picture and description of its group, whose description names the kind.
// The kinds that no description names (the guns and SwHead, which the hold never lists) show the
// first group's. Every group's picture and description belongs to some kind; rows outside the
// weapon rows show nothing.
TEST(BayRules, EachRowShowsItsKindsLabelPictureAndDescription)
{
    std::vector<int> group_kinds(DOCK_GROUPS, 0);
    std::vector<std::string> labels;
    for (int row = 1; row < WEAPON_ROWS; ++row) {
        const int kind = (row - 1) / WEAPON_LEVELS;
        const weapon_kind_row& k = weapon_kind_rows[kind];
        const std::string label = dock_weapon_name(row);
        EXPECT_EQ(label, k.bay_name) << row;
        const int g = dock_group_of(row);
        ASSERT_GE(g, 0) << row;
        ASSERT_LT(g, DOCK_GROUPS) << row;
        if ((row - 1) % WEAPON_LEVELS == 0) {
            EXPECT_EQ(std::count(labels.begin(), labels.end(), label), 0) << "two kinds labelled " << label;
            labels.push_back(label);
            ++group_kinds[size_t(g)];
        }
        EXPECT_EQ(g, dock_group_of(kind * WEAPON_LEVELS + 1)) << "levels of one kind differ at row " << row;
        if (k.cockpit_name) {
            EXPECT_TRUE(description_names(dock_descriptions[g + 1], label.c_str()))
                << "row " << row << " (" << label << ") shows: " << dock_descriptions[g + 1];
            // The cockpit's name is the same weapon's: it begins with the label's first word.
            EXPECT_TRUE(same_letters(k.cockpit_name, words_of(label)[0], words_of(label)[0].size())) << row;
        } else {
            EXPECT_EQ(g, 0) << row;
        }
    }
    for (int g = 0; g < DOCK_GROUPS; ++g) {
        EXPECT_GT(group_kinds[size_t(g)], 0) << "no kind shows group " << g;
        EXPECT_GT(dock_group_file[g], 0) << g;
    }
    // A group other than the first is one kind's alone (its description names that kind).
    for (int g = 1; g < DOCK_GROUPS; ++g)
        EXPECT_EQ(group_kinds[size_t(g)], 1) << g;
    // The labels no description names.
    const std::pair<weapon_kind_id, const char*> unnamed[] = {
        {WEAPON_KIND_LASER, "Laser"}, {WEAPON_KIND_PLASMA, "Plasma"}, {WEAPON_KIND_SWHEAD, "SwHead"}};
    for (const auto& [kind, name] : unnamed)
        EXPECT_EQ(words_of(dock_weapon_name(kind * WEAPON_LEVELS + 1)), std::vector<std::string>{name}) << name;
    for (int row : {0, WEAPON_ROWS, 255, -1}) {
        EXPECT_STREQ(dock_weapon_name(row), "") << row;
        EXPECT_EQ(dock_group_of(row), -1) << row;
    }
}

// Outside multiplayer rules each ship type carries whole kinds (every level alike), named here by
// kind; rows past the table are refused and no weapon is always allowed.
TEST(BayRules, ShipTypesCarryWholeKinds)
{
    struct ship {
        int type;
        std::vector<weapon_kind_id> carries;
    };
    const ship ships[] = {
        {0, {WEAPON_KIND_RF_TORPEDO, WEAPON_KIND_LM_FLARE, WEAPON_KIND_SG_TORPEDO, WEAPON_KIND_EMP_POD, WEAPON_KIND_DW_FLARE}},
        {1, {WEAPON_KIND_SG_TORPEDO, WEAPON_KIND_TRACKER, WEAPON_KIND_CD_POD, WEAPON_KIND_EMP_POD, WEAPON_KIND_EB_MINE,
             WEAPON_KIND_DW_FLARE}},
        {2, {WEAPON_KIND_HW_TORPEDO, WEAPON_KIND_BLAST_TORPEDO, WEAPON_KIND_BACKSHOT, WEAPON_KIND_EMP_POD,
             WEAPON_KIND_ED_CARGO, WEAPON_KIND_DW_FLARE}},
        {3, {WEAPON_KIND_RF_TORPEDO, WEAPON_KIND_HW_TORPEDO, WEAPON_KIND_LM_FLARE, WEAPON_KIND_SG_TORPEDO,
             WEAPON_KIND_TRACKER, WEAPON_KIND_BLAST_TORPEDO, WEAPON_KIND_BACKSHOT, WEAPON_KIND_CD_POD,
             WEAPON_KIND_EMP_POD, WEAPON_KIND_EB_MINE, WEAPON_KIND_ED_CARGO, WEAPON_KIND_DW_FLARE}},
    };
    const uint32_t flags = game_flags;
    const int type = dock.ship_type;
    game_flags &= ~GAME_FLAG_MULTIPLAYER_RULES;
    for (const ship& s : ships) {
        dock.ship_type = s.type;
        for (int kind = 0; kind < WEAPON_KINDS; ++kind) {
            const bool want = std::find(s.carries.begin(), s.carries.end(), kind) != s.carries.end();
            for (int level = 0; level < WEAPON_LEVELS; ++level)
                EXPECT_EQ(dock_weapon_allowed(kind * WEAPON_LEVELS + 1 + level), want)
                    << "ship " << s.type << ", " << weapon_kind_rows[kind].bay_name << " level " << level;
        }
        EXPECT_TRUE(dock_weapon_allowed(0));
        EXPECT_FALSE(dock_weapon_allowed(WEAPON_ROWS));
        EXPECT_FALSE(dock_weapon_allowed(-1));
    }
    game_flags = flags;
    dock.ship_type = type;
}

TEST_F(BayTest, FirstFrame)
{
    ASSERT_EQ(bay(), 1);
    expect_golden(picture(), "bay_first_frame");
    EXPECT_EQ(dock.primary, 4);
    EXPECT_EQ(dock.secondary, 6);
    EXPECT_TRUE(dock.base_command);
}

TEST_F(BayTest, ChangedSlotIsRedrawnOncePerBuffer)
{
    screen_buffer_count = 2;
    ready();
    for (int k = 0; k < 4; ++k)
        bay();
    stock(4, 21, 7);
    const int32_t x = dock_box_x_bay[1] + 1, y = dock_box_y[1] + 1;
    std::vector<bool> redrawn;
    for (int k = 0; k < 4; ++k) {
        uint16_t* p = static_cast<uint16_t*>(screen_lock(SURFACE_DRAW));
        ASSERT_NE(p, nullptr);
        uint16_t* px = p + size_t(y) * (screen_pitch / 2) + size_t(x);
        *px = 0x1234;
        screen_unlock(SURFACE_DRAW);
        bay();
        p = static_cast<uint16_t*>(screen_lock(SURFACE_DRAW));
        redrawn.push_back(p[size_t(y) * (screen_pitch / 2) + size_t(x)] != 0x1234);
        screen_unlock(SURFACE_DRAW);
    }
    EXPECT_EQ(redrawn, (std::vector<bool>{true, true, false, false}));
}

TEST_F(BayTest, MouseScriptsSendExactRecords)
{
    struct script_case {
        const char* name;
        void (*run)(BayTest& t);
        bool multiplayer;
        // Expected: one transfer built from these fields (item 255: nothing sent), the error, sounds.
        uint8_t item, src, dst;
        bool to_vehicle, within;
        int32_t amount;
        int error;
    };
    const script_case cases[] = {
        {"double click bay flare", [](BayTest& t) { t.double_click(bx(1), by(1)); }, false, 17, 1, 5, true, false, 1, 0},
        {"double click bay HW torpedo (scout)", [](BayTest& t) { t.double_click(bx(0), by(0)); }, false, 255, 0, 0, false, false, 0, 10},
        {"double click bay HW torpedo (multiplayer)", [](BayTest& t) { t.double_click(bx(0), by(0)); }, true, 13, 0, 5, true, false, 1, 0},
        {"right click vehicle stack", [](BayTest& t) { t.right_click(vx(0), by(0)); }, false, 9, 4, 2, false, false, 10, 0},
        {"drag vehicle to vehicle slot", [](BayTest& t) { t.drag(vx(0), by(0), vx(2), by(2)); }, false, 9, 4, 6, false, true, 10, 0},
        {"drag vehicle to empty bay slot", [](BayTest& t) { t.drag(vx(0), by(0), bx(4), by(4)); }, false, 9, 4, 2, false, false, 1, 0},
        {"drag vehicle onto other weapon, drop area", [](BayTest& t) { t.drag(vx(0), by(0), bx(1), by(1)); }, false, 9, 4, 2, false, false, 1, 0},
        {"drag vehicle onto other weapon below 200", [](BayTest& t) { t.drag(vx(0), by(0), bx(9), by(9)); }, false, 255, 0, 0, false, false, 0, 0},
        {"drag bay HW torpedo to vehicle", [](BayTest& t) { t.drag(bx(0), by(0), vx(1), by(1)); }, false, 255, 0, 0, false, false, 0, 10},
        {"drag bay flare to bay slot", [](BayTest& t) { t.drag(bx(1), by(1), bx(5), by(5)); }, false, 17, 1, 5, true, true, 30, 0},
        {"drag bay flare into vehicle drop area", [](BayTest& t) { t.drag(bx(1), by(1), 300, 85); }, false, 17, 1, 5, true, false, 1, 0},
        {"plain click on a slot", [](BayTest& t) { t.click(vx(0), by(0)); }, false, 255, 0, 0, false, false, 0, 0},
        {"right click energy to vehicle", [](BayTest& t) { t.right_click(button_x(0), button_y(0)); }, false, 0, 0, 0, true, false, 500, 0},
        {"right click energy to bay", [](BayTest& t) { t.right_click(button_x(1), button_y(1)); }, false, 0, 0, 0, false, false, 500, 0},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.name);
        game_flags = c.multiplayer ? GAME_FLAG_MULTIPLAYER_RULES : 0;
        ready();
        c.run(*this);
        const std::vector<event> got = events();
        if (c.item == 255) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].code, 16);
            const int32_t from = c.within ? (c.to_vehicle ? base : ship) : (c.to_vehicle ? base : ship);
            const int32_t to = c.within ? from : (c.to_vehicle ? ship : base);
            EXPECT_EQ(got[0].payload, transfer(0, c.item, c.src, c.dst, from, to, c.amount));
            // One "Switch": the weapon transfer's, or the energy button's (a transfer of energy is silent).
            EXPECT_EQ(count_of(dock_sounds(), DOCK_SOUND_OK), 1);
        }
        EXPECT_EQ(dock.error, c.error);
        // The refusal beeps while the countdown still stands at its start (one frame or more).
        EXPECT_EQ(count_of(dock_sounds(), DOCK_SOUND_REFUSED) > 0, c.error != 0);
        dock_screen(2);
    }
}

TEST_F(BayTest, PersonsDoubleClickThroughTheWindowMovesOneUnit)
{
    // 80 ms presses 110 ms apart, a pass of the main loop every 16 ms: the system's events, the
    // message pump, the screen and the menu layer; in a window, and in full screen where the
    // mouse is read directly as on the board path.
    struct press_event {
        uint32_t at;
        bool down;
        uint8_t clicks;
    };
    const press_event script[] = {{0, true, 1}, {80, false, 1}, {110, true, 2}, {190, false, 2}};
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "full screen" : "window");
        ready();
        full_screen = direct;
        at(bx(1), by(1));  // the bay's 30 flares
        // The directly read cursor follows the mouse's movement: to the corner, then to the slot.
        plat_mouse_inject(-4000, -4000, 0);
        ASSERT_TRUE(pump_messages());
        plat_mouse_inject(bx(1), by(1), 0);
        size_t next = 0;
        for (uint32_t t = 0; t <= 400; t += 16) {
            for (; next < std::size(script) && script[next].at <= t; ++next) {
                SDL_Event e{};
                e.type = script[next].down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
                e.button.button = SDL_BUTTON_LEFT;
                e.button.state = script[next].down ? SDL_PRESSED : SDL_RELEASED;
                e.button.clicks = script[next].clicks;
                e.button.x = bx(1);
                e.button.y = by(1);
                ASSERT_EQ(SDL_PushEvent(&e), 1);
            }
            ASSERT_TRUE(pump_messages());
            ASSERT_EQ(bay(16), 1);
            menu_frame(0);
        }
        full_screen = false;
        const std::vector<event> got = events();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, transfer(0, 17, 1, 5, base, ship, 1));
        dock_screen(2);
    }
}

TEST_F(BayTest, RefusalMessageStaysLongEnoughToReadAtSixtyFrames)
{
    // Frames of 1/60 s on the fake clock (16, 17, 17 ms): the message shows for 2 to 4 seconds.
    for (const int32_t start_ms : {0, 400, 700}) {
        SCOPED_TRACE(start_ms);
        ready();
        for (int32_t t = 0; t < start_ms; t += 10)
            bay(10);  // the rotation timer's counter at another phase
        at(bx(0), by(0));
        mouse_state.buttons |= MOUSE_LEFT_DOUBLE;  // the scout may not carry the HW torpedo
        bay();
        ASSERT_EQ(dock.error, 10);
        uint32_t shown_ms = 0;
        for (int f = 1; dock.error != 0 && f < 1000; ++f) {
            const uint32_t ms = f % 3 == 0 ? 16 : 17;
            bay(ms);
            shown_ms += ms;
        }
        EXPECT_GE(shown_ms, 2000u);
        EXPECT_LE(shown_ms, 4000u);
        dock_screen(2);
    }
}

TEST_F(BayTest, EnergyHoldSendsOneStepPerFrameAndFullRightClickStillSends)
{
    ready();
    at(button_x(0), button_y(0));
    left(true);
    for (int k = 0; k < 3; ++k)
        bay();
    left(false);
    bay();
    std::vector<event> got = events();
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(got[k].payload, transfer(k, 0, 0, 0, base, ship, 1000 / 59));

    vehicles[objects[ship].record].energy = 1000;  // full: a step sends nothing, a right click 0
    bay();
    heard.clear();
    at(button_x(0), button_y(0));
    left(true);
    bay();
    left(false);
    bay();
    EXPECT_TRUE(events().empty());
    right_click(button_x(0), button_y(0));
    got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, transfer(3, 0, 0, 0, base, ship, 0));
    EXPECT_EQ(count_of(dock_sounds(), DOCK_SOUND_REFUSED), 1);
}

TEST_F(BayTest, PresetSendsLoadoutAndDefineRefusesADuplicate)
{
    ready();
    click(button_x(6), button_y(6));  // SCOUT
    std::vector<event> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 17);
    std::vector<uint8_t> want = le32({1, uint32_t(ship), uint32_t(base), uint32_t(objects[ship].serial),
                                      uint32_t(objects[base].serial)});
    want.push_back(4);
    want.push_back(6);
    for (uint8_t r : {0, 0, 0, 0, 21, 9, 17, 45, 57, 0})
        want.push_back(r);
    for (uint8_t b : le32({0, 0, 0, 0, 50, 50, 50, 50, 50, 0}))
        want.push_back(b);
    EXPECT_EQ(got[0].payload, want);

    // HEAVY is not offered to a scout: no record.
    click(button_x(8), button_y(8));
    EXPECT_TRUE(events().empty());

    // The loadout now equals SCOUT: DEFINE is refused with error 9.
    const uint8_t rows[6] = {21, 9, 17, 45, 57, 0};
    for (int j = 0; j < 6; ++j)
        vehicles[objects[ship].record].slots[4 + j] = weapon_slot{int16_t(rows[j] ? 50 : 0), 0, rows[j], 0};
    bay();
    EXPECT_EQ(dock.matched, 0);
    click(button_x(4), button_y(4));
    EXPECT_EQ(dock.error, 9);
    EXPECT_FALSE(dock.define_mode);

    // Another loadout: DEFINE, then a user button stores it and matches it.
    vehicles[objects[ship].record].slots[9] = weapon_slot{5, 0, 10, 0};
    bay();
    click(button_x(4), button_y(4));
    EXPECT_TRUE(dock.define_mode);
    click(button_x(9), button_y(9));
    EXPECT_FALSE(dock.define_mode);
    EXPECT_TRUE(dock_presets[3].defined);
    EXPECT_EQ(dock.matched, 3);
    EXPECT_TRUE(events().empty());
}

// A part of the drawn picture, by rows.
std::vector<uint16_t> region(const std::vector<uint16_t>& pic, int x, int y, int w, int h)
{
    std::vector<uint16_t> out;
    for (int r = y; r < y + h; ++r)
        out.insert(out.end(), pic.begin() + r * 640 + x, pic.begin() + r * 640 + x + w);
    return out;
}

// SCOUT is drawn pressed while the loadout is SCOUT's; once another loadout comes (RESET back to
// the one the screen loaded with) it is drawn up, as a full redraw of that state draws it.
TEST_F(BayTest, PresetButtonIsDrawnUpOnceItsLoadoutNoLongerMatches)
{
    ready();
    vehicle_state& v = vehicles[objects[ship].record];
    const weapon_slot loaded[2] = {v.slots[4], v.slots[9]};
    const uint8_t rows[6] = {21, 9, 17, 45, 57, 0};
    for (int j = 0; j < 6; ++j)
        v.slots[4 + j] = weapon_slot{int16_t(rows[j] ? 50 : 0), 0, rows[j], 0};
    click(button_x(6), button_y(6));  // SCOUT, as the player asks for it
    bay();
    ASSERT_EQ(dock.matched, 0);
    const int x = 36, y = 406, w = 73, h = 18;  // the SCOUT button
    const std::vector<uint16_t> pressed = region(picture(), x, y, w, h);

    for (int j = 0; j < 6; ++j)
        v.slots[4 + j] = weapon_slot{};
    v.slots[4] = loaded[0];
    v.slots[9] = loaded[1];
    bay();
    bay();
    ASSERT_EQ(dock.matched, -1);
    const std::vector<uint16_t> after = region(picture(), x, y, w, h);
    plat_clock_advance(16);
    screen_dirty = true;
    dock_screen(0);
    const std::vector<uint16_t> full = region(picture(), x, y, w, h);
    EXPECT_NE(full, pressed) << "up and pressed look different";
    EXPECT_TRUE(after == full) << "SCOUT is drawn up once the loadout is another";
}

// The labels of the panel buttons read as a person reads them: dark text on a light face.
TEST_F(BayTest, ButtonLabelsStandOutFromTheirFaces)
{
    ready();
    const std::vector<uint16_t> pic = picture();
    for (int b : {3, 4, 5, 9, 17}) {
        SCOPED_TRACE(b);
        const int lx = button_x(b) - 20, ly = button_y(b) - 5;
        int face = 0, text = 255, n = 0;
        for (int yy = ly; yy < ly + 9; ++yy)
            for (int xx = lx; xx < lx + 40; ++xx) {
                const uint16_t p = pic[size_t(yy) * 640 + size_t(xx)];
                const int l = (2 * ((p >> 11) << 3) + 5 * (((p >> 5) & 0x3F) << 2) + ((p & 0x1F) << 3)) / 8;
                face = std::max(face, l);
                text = std::min(text, l);
                ++n;
            }
        EXPECT_GE(face - text, 100) << "label brightness " << text << " on a face of " << face;
    }
}

// Both records byte for byte, written out from their layouts (all integers low byte first), with
// serials and counts wide enough that every byte of a field differs.
TEST_F(BayTest, RecordBytesAtTheirLayoutOffsets)
{
    objects[ship].serial = 0x0A0B0C0D;
    objects[base].serial = int32_t(0xF1F2F3F4u);
    vehicles[objects[ship].record].slots[4].rounds = 0x0102;
    ready();
    click(button_x(6), button_y(6)); // SCOUT: loadout record, sequence 1
    std::vector<event> got = events();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].code, 17);
    const uint8_t s = uint8_t(ship), b = uint8_t(base);
    ASSERT_LT(ship, 256);
    ASSERT_LT(base, 256);
    const std::vector<uint8_t> loadout = {
        1, 0, 0, 0,                                     // 0: sequence
        s, 0, 0, 0,                                     // 4: vehicle object
        b, 0, 0, 0,                                     // 8: bay object
        0x0D, 0x0C, 0x0B, 0x0A,                         // 12: vehicle serial
        0xF4, 0xF3, 0xF2, 0xF1,                         // 16: bay serial
        4, 6,                                           // 20: first slot, slot count
        0, 0, 0, 0, 21, 9, 17, 45, 57, 0,               // 22: rows of slots 0-9
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 32: counts of slots 0-3
        50, 0, 0, 0, 50, 0, 0, 0, 50, 0, 0, 0,          //     slots 4-6
        50, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0,           //     slots 7-9
    };
    EXPECT_EQ(got[0].payload, loadout);

    ready();
    right_click(vx(0), by(0)); // the vehicle's stack (row 9, 0x0102 rounds) to bay slot 2
    got = events();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].code, 16);
    const std::vector<uint8_t> transfer_bytes = {
        0, 0, 0, 0,             // 0: sequence
        9, 4, 2,                // 4: item, source slot, target slot
        s, 0, 0, 0,             // 7: source object
        b, 0, 0, 0,             // 11: target object
        0x0D, 0x0C, 0x0B, 0x0A, // 15: source serial
        0xF4, 0xF3, 0xF2, 0xF1, // 19: target serial
        0x02, 0x01, 0, 0,       // 23: amount
    };
    EXPECT_EQ(got[0].payload, transfer_bytes);
}

TEST_F(BayTest, UndockThenEverythingIsDropped)
{
    ready();
    click(button_x(5), button_y(5));
    std::vector<event> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 18);
    EXPECT_EQ(got[0].payload, le32({uint32_t(ship)}));
    EXPECT_TRUE(dock.busy);
    double_click(bx(1), by(1));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(dock.error, 0);
    click(button_x(3), button_y(3));  // RESET
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(dock.error, 11);
    click(button_x(2), button_y(2));  // SHIP SELECT
    EXPECT_FALSE(ship_select_pending);
}

// Enter undocks, as UNDOCK does, once: but only an Enter pressed in the bay (one still held from
// the ship select does nothing until it is let go).
TEST_F(BayTest, EnterPressedInTheBayUndocks)
{
    plat_key_set(0x1C, true);  // held from the ship select
    ready();
    bay();
    EXPECT_TRUE(events().empty()) << "an Enter held on arrival";
    plat_key_set(0x1C, false);
    bay();
    EXPECT_TRUE(events().empty());
    plat_key_set(0x1C, true);
    bay();
    plat_key_set(0x1C, false);
    bay();
    std::vector<event> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 18);
    EXPECT_EQ(got[0].payload, le32({uint32_t(ship)}));
    EXPECT_TRUE(dock.busy);
}

// The bay by keys: each key pressed for one frame and let go. Tab moves the focus between the
// ship's rack (from its first filled slot), the bay's rack and the buttons; the arrows to the
// nearest place that way; Enter moves one weapon from a slot or presses a button; Space the whole
// stack; F1 presses SCOUT. The records sent are those of the mouse's double click, right click and
// button.
TEST_F(BayTest, KeysMoveTheFocusAndActAsTheMouseDoes)
{
    constexpr uint8_t TAB = 0x0F, ENTER = 0x1C, SPACE = 0x39, RIGHT = 0xCD, DOWN = 0xD0, UP = 0xC8, F1 = 0x3B;
    struct key_case {
        const char* name;
        std::vector<uint8_t> keys;
        dock_focus_kind kind;  // the focus after the keys
        int index;
        uint8_t code;          // the event sent (0: none)
        uint8_t item, src, dst;
        bool to_vehicle;
        int32_t amount;
    };
    const key_case cases[] = {
        {"nothing: the focus on UNDOCK", {}, DOCK_FOCUS_BUTTON, 5, 0, 0, 0, 0, false, 0},
        {"Tab: the ship's filled slot", {TAB}, DOCK_FOCUS_VEHICLE, 0, 0, 0, 0, 0, false, 0},
        {"Tab twice: the bay's first filled slot", {TAB, TAB}, DOCK_FOCUS_BAY, 0, 0, 0, 0, 0, false, 0},
        {"Tab three times: back to UNDOCK", {TAB, TAB, TAB}, DOCK_FOCUS_BUTTON, 5, 0, 0, 0, 0, false, 0},
        {"right, down, up in the bay", {TAB, TAB, RIGHT, DOWN, UP}, DOCK_FOCUS_BAY, 1, 0, 0, 0, 0, false, 0},
        {"Enter on the bay's flares: one to the ship", {TAB, TAB, RIGHT, ENTER}, DOCK_FOCUS_BAY, 1, 16, 17, 1, 5, true, 1},
        {"Space on the ship's slot: the stack to the bay", {TAB, SPACE}, DOCK_FOCUS_VEHICLE, 0, 16, 9, 4, 2, false, 10},
        {"Enter on the ship's slot: one to the bay", {TAB, ENTER}, DOCK_FOCUS_VEHICLE, 0, 16, 9, 4, 2, false, 1},
        {"F1: SCOUT's loadout", {F1}, DOCK_FOCUS_BUTTON, 5, 17, 0, 0, 0, false, 0},
        {"Enter: UNDOCK", {ENTER}, DOCK_FOCUS_BUTTON, 5, 18, 0, 0, 0, false, 0},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        ready();
        for (const uint8_t k : c.keys) {
            plat_key_set(k, true);
            bay();
            plat_key_set(k, false);
            bay();
        }
        bay();
        EXPECT_EQ(dock.focus.kind, c.kind);
        EXPECT_EQ(dock.focus.index, c.index);
        const std::vector<event> got = events();
        if (c.code == 0) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].code, c.code);
            if (c.code == 16) {
                EXPECT_EQ(got[0].payload, transfer(0, c.item, c.src, c.dst, c.to_vehicle ? base : ship,
                                                   c.to_vehicle ? ship : base, c.amount));
            }
        }
        dock_screen(2);
    }
}

// In define mode a preset button's F key, or Enter with the focus on it, stores the loadout there.
TEST_F(BayTest, DefineByKeysStoresThePresetUnderTheFocus)
{
    ready();
    auto press = [&](uint8_t k) {
        plat_key_set(k, true);
        bay();
        plat_key_set(k, false);
        bay();
    };
    press(0xCB);  // left from UNDOCK: DEFINE
    ASSERT_EQ(dock.focus.index, 4);
    press(0x1C);
    ASSERT_TRUE(dock.define_mode);
    press(0x40);  // F6: the second of the player's presets (button 11)
    EXPECT_FALSE(dock.define_mode);
    EXPECT_TRUE(dock_presets[5].defined);
    EXPECT_FALSE(dock_presets[3].defined);
    EXPECT_TRUE(events().empty());
}

TEST_F(BayTest, ShipSelectOnlyAtABaseCommand)
{
    ready();
    click(button_x(2), button_y(2));
    EXPECT_TRUE(ship_select_pending);
    dock_screen(2);
    ship_select_pending = false;

    const int32_t platform = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 66, 0, 100, 0);
    vehicles[objects[ship].record].dock_target = platform;
    ready();
    EXPECT_FALSE(dock.base_command);
    EXPECT_TRUE(dock.disabled[2]);
    click(button_x(2), button_y(2));
    EXPECT_FALSE(ship_select_pending);
}

TEST_F(BayTest, LabelEditing)
{
    ready();
    right_click(button_x(9), button_y(9));
    EXPECT_EQ(dock.editing, 9);
    // Emptied: only the blinking cursor character.
    EXPECT_TRUE(std::string(dock_labels[9]) == "_" || std::string(dock_labels[9]) == " ") << dock_labels[9];
    for (char c : std::string("ab1"))
        char_ring_put(c);
    bay();
    EXPECT_EQ(std::string(dock_labels[9], 3), "AB1");
    char_ring_put(27);
    bay();
    EXPECT_STREQ(dock_labels[9], "UNDEFINED");
    EXPECT_EQ(dock.editing, 0);

    // Many wide letters: the label stops growing at the width limit, the last letter is replaced.
    right_click(button_x(10), button_y(10));
    for (char c : std::string("MMMMMMMMMMMMMMMMMMMMQ"))
        char_ring_put(c);
    bay();
    char_ring_put(13);
    bay();
    const std::string label = dock_labels[10];
    ASSERT_FALSE(label.empty());
    EXPECT_LT(label.size(), 15u);
    EXPECT_EQ(label.back(), 'Q');
    EXPECT_FALSE(char_capture);
}

TEST_F(BayTest, RegistryBackToBaselineAfterTwelveCycles)
{
    const int baseline = image_count;
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(bay(), 1);
        EXPECT_GT(image_count, baseline);
        EXPECT_EQ(dock_screen(2), 1);
        EXPECT_EQ(image_count, baseline);
    }
}

TEST_F(BayTest, NonShipVehicleStopsTheProgram)
{
    objects[ship].subtype = 9;
    const int before = quit_request_count();
    EXPECT_EQ(bay(), 0);
    EXPECT_EQ(quit_request_count(), before + 1);
    EXPECT_FALSE(dock.loaded);
}

} // namespace
