// The cockpit's start per kind, frame order, redraw counts, lamps, console keys, help hints,
// auto camera and Light-mode clear rectangles, with the surface, sound and the other areas'
// routines replaced by recorders, and a pack of small panel pictures.
#include "cockpit/cockpit.h"
#include "cockpit/panel_sets.h"

#include "pack/pack.h"
#include "shell/bindings.h"
#include "shell/crand.h"
#include "shell/settings.h"
#include "shell/video.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/display.h"
#include "system/game_flags.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tools/mkpack/packbuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int32_t NONE = CONSOLE_PAGE_NONE, MAP = CONSOLE_PAGE_TERRAIN_MAP, SCOPE = CONSOLE_PAGE_SCOPE,
                  HOLD = CONSOLE_PAGE_HOLD, CAMERA = CONSOLE_PAGE_CAMERA, MESSAGES = CONSOLE_PAGE_MESSAGES;

// ---------------------------------------------------------------------------------------------
// Panel pictures: picture i is one pixel pair of colour 0x1000 + i at column 8 i, row 470 (a meter's
// back picture at its full picture's place, as the split blit needs).

const char* const PAIRS[] = {"Meter Speed",  "Meter Damage", "Meter Energy",      "Meter Speed Reverse",
                             "Button Engine", "Button Sonar", "Button Comm",       "Button Headlights",
                             "Sign Docking", "Sign Mission"};

// The file names of a set's pictures in load order, by the naming rule of the cockpit's files;
// the set's panel names and its consoles and pages come from its row of cockpit/panel_sets.h.
std::vector<std::string> set_names(const panel_set& set)
{
    // The order here is the index order of panel_images: 0 the panel, 1 the border, 2 to 21 the
    // ten pairs, then the console frames from 22. Expected picture numbers throughout the tests
    // rest on it.
    const std::string p = set.prefix;
    std::vector<std::string> n;
    n.push_back(p + " " + set.panel + ".lcb");
    n.push_back(p + " Border.lcb");
    // Each pair takes an even index for the lit or full picture and the next odd one for its back,
    // so "Button Engine" is 10 and its back 11.
    for (const char* pair : PAIRS) {
        n.push_back(p + " " + pair + ".lcb");
        n.push_back(p + " " + pair + " back.lcb");
    }
    // Consoles and pages count from 1 in the file names. Page k of console c lands at 22 + 2 * ((c
    // - 1) * pages + k - 1); with five pages, console 2 page 2 is 22 + 2 * 6 = 34.
    for (int c = 1; c <= set.console_count; ++c)
        for (int k = 1; k <= set.pages; ++k) {
            std::string base = p + " Console " + std::to_string(c) + "-" + std::to_string(k);
            n.push_back(base + ".lcb");
            n.push_back(base + " back.lcb");
        }
    // The optional picture comes last, so a set that has one keeps the same numbers for the rest.
    // In the 43-picture set it is number 42.
    if (set.extra)
        n.push_back(p + " " + set.extra + ".lcb");
    return n;
}

// Writes each word low byte first whatever the host's byte order, so 0x0001C000 becomes 00 C0 01
// 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws)
{
    std::vector<uint8_t> b;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

constexpr int PICTURE_ROW = 470;
// For the meters, pictures 2 to 9, clearing the low bit gives a back picture the column of its
// full picture: 4 and 5 both sit at column 32. Other pictures have a column to themselves.
uint32_t picture_column(int i) { return uint32_t(8 * ((i >= 2 && i <= 9) ? (i & ~1) : i)); }
// The colour is never 0, so a drawn pixel differs from a cleared surface, and it tells apart two
// pictures that share a column.
uint16_t picture_colour(int i) { return uint16_t(0x1000 + i); }

std::vector<uint8_t> picture(int i)
{
    // The first word packs the row in its low half and the column in its high half, and the last
    // word holds the same colour for both pixels. Picture 10 starts with 470 | 80 << 16, that is
    // 0x005001D6.
    uint32_t c = picture_colour(i);
    return words({PICTURE_ROW | picture_column(i) << 16, 0x0001C000, c | c << 16});
}

// Numbering restarts at 0 for each set, so picture i has the same pixel in every set and drawn(i)
// works whichever set is loaded.
std::vector<pack_input_file> all_sets()
{
    std::vector<pack_input_file> files;
    for (const panel_set* set : panel_sets) {
        auto names = set_names(*set);
        for (size_t i = 0; i < names.size(); ++i)
            files.push_back({names[i], picture(int(i))});
    }
    return files;
}

struct test_pack {
    temp_dir dir;
    // The data path has to be set before the pack is opened, because pack_open_close is given no
    // path. A failed build is reported with its error text, and the open is still tried.
    explicit test_pack(std::vector<pack_input_file> files)
    {
        setenv("MURKDEPTH_DATA", dir.path().c_str(), 1);
        dir.write("GAMEDATA/PACK0.DAT", "");
        std::string err;
        EXPECT_TRUE(pack_build(std::move(files), dir.path() + "/GAMEDATA/PACK0.DAT", err)) << err;
        EXPECT_EQ(pack_open_close(1), 1);
    }
    // The body of a destructor runs before the members are destroyed, so the pack is closed while
    // `dir` still exists. As a local of the test body, the pack is also closed before TearDown
    // runs.
    ~test_pack() { pack_open_close(2); }
};

// ---------------------------------------------------------------------------------------------
// Recorders.

std::vector<uint16_t> surface;
// The recorders' state sits at namespace scope so that plain functions and lambdas without
// captures can reach it. It outlives a single test, which is why SetUp has to clear it.
int locks = 0, unlocks = 0;
std::vector<screen_rect> fills;
std::vector<uint32_t> fill_colours;
std::vector<uint32_t> sounds;
std::vector<std::string> trace;
std::vector<std::pair<uint32_t, std::string>> hints;
// These two are inputs, not records: the replaced message_last_time and target_lock_time return
// them, so a test sets how old a message or a lock-on is relative to the fake clock.
uint32_t last_message = 0;
uint32_t lock_time = 0;

// Hands out the one memory surface for whichever buffer is current, with a pitch of 640 pixels of
// 2 bytes = 1280. The pointer stays valid because the tests only refill the vector and never
// resize it after SetUp.
void* fake_lock(int surface_number)
{
    EXPECT_EQ(surface_number, 129);
    ++locks;
    screen_pitch = 1280;
    return surface.data();
}
void fake_unlock(int) { ++unlocks; }
// Rectangle and colour are appended together, so fills[i] and fill_colours[i] belong to the same
// call.
void fake_fill(const screen_rect* r, uint32_t colour, int surface_number)
{
    EXPECT_EQ(surface_number, 129);
    fills.push_back(*r);
    fill_colours.push_back(colour);
}

struct Cockpit : ::testing::Test {
    // Copied when the fixture is constructed, before SetUp replaces entries, so TearDown can put
    // the real table back.
    cockpit_call_table saved = cockpit_calls;
    void SetUp() override
    {
        // These three are emptied ahead of cockpit_reset, so the reset already runs without the
        // real routines behind them.
        cockpit_calls.horizon_ball = nullptr;
        cockpit_calls.console_pages_reset = nullptr;
        cockpit_calls.message_log_reset = nullptr;
        cockpit_reset();
        surface.assign(640 * 480, 0);
        locks = unlocks = 0;
        fills.clear();
        fill_colours.clear();
        sounds.clear();
        trace.clear();
        hints.clear();
        last_message = 0;
        lock_time = 0;
        cockpit_calls.lock = fake_lock;
        cockpit_calls.unlock = fake_unlock;
        cockpit_calls.fill = fake_fill;
        cockpit_calls.sound = [](uint32_t id) { sounds.push_back(id); };
        cockpit_calls.cockpit_attitude = [] { trace.push_back("attitude"); };
        cockpit_calls.cockpit_status_bars = [] { trace.push_back("status"); };
        cockpit_calls.cockpit_weapon_panel = [] { trace.push_back("weapons"); };
        // Each page drawer records its page name and the console number it was given, so "scope1"
        // means the scope page drawn on console 1.
        auto& pages = cockpit_calls.console_pages;
        pages[CONSOLE_PAGE_TERRAIN_MAP] = [](int c) { trace.push_back("map" + std::to_string(c)); };
        pages[CONSOLE_PAGE_SCOPE] = [](int c) { trace.push_back("scope" + std::to_string(c)); };
        pages[CONSOLE_PAGE_HOLD] = [](int c) { trace.push_back("hold" + std::to_string(c)); };
        pages[CONSOLE_PAGE_CAMERA] = [](int c) { trace.push_back("camera" + std::to_string(c)); };
        pages[CONSOLE_PAGE_MESSAGES] = [](int c) { trace.push_back("messages" + std::to_string(c)); };
        // The fake time is stored with the text, which lets the hint test measure the gaps between
        // messages.
        cockpit_calls.message_log_add = [](const char* t) { hints.push_back({plat_ticks_ms(), t}); };
        cockpit_calls.message_last_time = [] { return last_message; };
        cockpit_calls.target_lock_time = [] { return lock_time; };

        plat_clock_use_fake(true);
        plat_clock_set(1000000);
        // A fixed seed makes everything drawn from this generator repeat from run to run.
        crt_srand(1);
        game_flags = 0;
        // With two buffers a changed picture has to be drawn twice, once on each, which is the
        // redraw count of 2 the tests look for.
        screen_buffer_count = 2;
        screen_dirty = false;
        display_is_565 = true;
        LoRes = false;
        glide_active = false;
        iAutoCamera = false;
        help_hints_enabled = false;
        std::memset(fkey_flags, 0, sizeof fkey_flags);
        std::memset(objects, 0, sizeof objects);
        std::memset(vehicles, 0, sizeof vehicles);
        objects[0].kind = OK_VEHICLE_RECORD;
        objects[0].record = 0;
        objects[0].target = -1;
        vehicle_count = 1;
        // Far beyond the 3200 at which the lamp test sees the docking sign go out, so the sign
        // starts dark.
        vehicles[0].dock_distance = 10000.0f;
        // Watched and own vehicle are both object 0 at first. The auto camera does not switch in
        // that state, so its test has to move player_object away.
        view_object = 0;
        player_object = 0;
        cockpit_kind = 0;
    }
    void TearDown() override
    {
        // Resets while the recorders are still installed, so nothing the reset calls through the
        // table reaches the real routines.
        cockpit_reset();
        cockpit_calls = saved;
        plat_clock_use_fake(false);
    }
    // Starts the set of a kind from the pack and runs frames of that kind.
    void start(int32_t kind)
    {
        // The kind must be set before command 1, which picks the set by it. A failed ASSERT leaves
        // only this helper; the calling test goes on.
        cockpit_kind = kind;
        ASSERT_EQ(cockpit(1), 1) << cockpit_start_error();
    }
    // Looks at the picture's first pixel only. Where a full meter picture and its back share a
    // column, the one drawn last is the one seen.
    bool drawn(int i) const { return surface[PICTURE_ROW * 640 + picture_column(i)] == picture_colour(i); }
};

// ---------------------------------------------------------------------------------------------
// Start and stop.

TEST_F(Cockpit, StartLoadsTheSetOfTheKindWithItsConsolesAndMeters)
{
    test_pack pack(all_sets());
    // Expected picture count, the three consoles in order, and the meter rows. The fifth value of
    // a console entry is not compared in this test.
    struct Case {
        int32_t kind;
        int32_t count;
        console_display c0, c1, c2;
        int32_t meters[3];
    };
    // Kinds -1, 0 and 2 share one set of 32 pictures, 22 + 5 pages * 2. Kind 3 has 22 + 3 consoles
    // * 4 pages * 2 = 46, and kind 7 starts successfully with no pictures at all.
    const Case cases[] = {
        {-1, 32, {MAP, 22, 224, 336, 2}, {}, {}, {59, 59, 59}},
        {0, 32, {MAP, 22, 224, 336, 2}, {}, {}, {59, 59, 59}},
        {2, 32, {MAP, 22, 224, 336, 2}, {}, {}, {59, 59, 59}},
        {1, 43, {MAP, 22, 112, 337, 2}, {SCOPE, 34, 402, 337, 2}, {}, {76, 76, 76}},
        {3, 46, {MAP, 22, 24, 341, 2}, {SCOPE, 32, 194, 341, 2}, {CAMERA, 44, 362, 341, 2}, {207, 93, 108}},
        {7, 0, {}, {}, {}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Drops the consoles and counts of the previous kind, so each case starts from the same
        // state.
        cockpit_reset();
        start(c.kind);
        EXPECT_EQ(panel_image_count, c.count);
        const console_display* want[3] = {&c.c0, &c.c1, &c.c2};
        std::set<int32_t> lit_frames;
        for (int k = 0; k < 3; ++k) {
            const console_display& w = *want[k];
            EXPECT_EQ(consoles[k].page, w.page);
            EXPECT_EQ(consoles[k].frame_image, w.frame_image);
            EXPECT_EQ(consoles[k].x, w.x);
            EXPECT_EQ(consoles[k].y, w.y);
            // Only a console that shows a page lights its frame picture; the absent consoles must
            // add nothing to the expected set.
            if (w.page != NONE)
                lit_frames.insert(w.frame_image);
        }
        // Starts at 1, leaving picture 0, the main panel, out of the comparison. Beyond the lit
        // frames everything must be dark with nothing waiting, and buffers must exist exactly
        // below the picture count.
        for (int i = 1; i < PANEL_IMAGE_MAX; ++i) {
            EXPECT_EQ(panel_images[i].lit, lit_frames.count(i) ? 1 : 0) << i;
            EXPECT_EQ(panel_images[i].redraw, lit_frames.count(i) ? 2 : 0) << i;
            EXPECT_EQ(panel_images[i].buffer != nullptr, i < c.count) << i;
        }
        if (c.count) {
            for (int m = 0; m < 3; ++m)
                EXPECT_EQ(meter_rows[m], c.meters[m]) << m;
        }
        EXPECT_EQ(square_table[127], 127 * 127);
        // The table holds square roots rounded down: 128 * 128 = 16384, so 16383 still gives 127,
        // and the step from 3 to 4 falls between 15 and 16.
        EXPECT_EQ(root_table[16383], 127);
        EXPECT_EQ(root_table[15], 3);
        EXPECT_EQ(root_table[16], 4);
    }
    EXPECT_EQ(cockpit(2), 1);
    for (const panel_image& p : panel_images) {
        EXPECT_EQ(p.buffer, nullptr);
        EXPECT_EQ(p.lit, 0);
        EXPECT_EQ(p.redraw, 0);
    }
}

TEST_F(Cockpit, StartRefusesAMissingOrBadPictureByName)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;  // empty: left out of the pack, unless `kept_empty`
        const char* why;
        bool kept_empty = false;
    };
    // Each name belongs to the set that kind 0 loads. In the sonar case four pixel pairs from
    // column 636 would end at 644, past the width of 640. The damage back has the right column,
    // 32, but a skip that its full picture lacks.
    const Case cases[] = {
        {"ES Sign Mission back.lcb", {}, "not in the pack"},
        {"ES Sign Mission back.lcb", {}, "an empty file", true},
        {"ES Button Sonar.lcb", words({470 | 636u << 16, 0x0004C000, 1, 1, 1, 1}), "leaves the 640 x 480 screen"},
        {"ES Border.lcb", words({0, 0x00018000, 1}), "cannot be read"},  // no end word
        {"ES Console 1-3.lcb", words({0, 0x0001C001, 1}), "odd skip"},
        {"ES Meter Damage back.lcb", words({PICTURE_ROW | picture_column(5) << 16, 0x0001C002, 1}),
         "meter's full picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = all_sets();
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].name == c.name) {
                // Empty data means two different things: without kept_empty the file is taken out
                // of the pack, with it the file stays with no bytes. The two must give different
                // reasons.
                if (c.data.empty() && !c.kept_empty)
                    files.erase(files.begin() + long(i));
                else
                    files[i].data = c.data;
                break;
            }
        test_pack pack(files);
        // Clears the buffers of the previous case; otherwise an old pointer could pass for a
        // picture read in this one.
        cockpit_reset();
        cockpit_kind = 0;
        EXPECT_EQ(cockpit(1), 0);
        std::string error = cockpit_start_error();
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        // What was refused is not kept, so no frame can draw it; what was read before stays.
        auto names = set_names(PANEL_SET_ES);
        // The position in load order is also the picture number, so the one before it must have
        // been read already.
        size_t index = size_t(std::find(names.begin(), names.end(), c.name) - names.begin());
        EXPECT_EQ(panel_images[index].buffer, nullptr);
        if (index > 0) {
            EXPECT_NE(panel_images[index - 1].buffer, nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Frame.

TEST_F(Cockpit, NoVehicleViewOrTheMenuWorldDrawsNothingAndDoesNotLock)
{
    test_pack pack(all_sets());
    start(1);
    // Each pair breaks one condition alone: no vehicle view without the menu flag, then a valid
    // kind with it. Both frames still return 1. The lock count also covers the start, which must
    // not lock either.
    for (auto [kind, flags] : {std::pair{-1, 0u}, std::pair{1, GAME_FLAG_FRONT_END}}) {
        cockpit_kind = kind;
        game_flags = flags;
        EXPECT_EQ(cockpit(0), 1);
    }
    EXPECT_EQ(locks, 0);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(std::count(surface.begin(), surface.end(), 0), long(surface.size()));
}

TEST_F(Cockpit, FrameOrderAndThePagesOfEachConsole)
{
    test_pack pack(all_sets());
    start(3);
    EXPECT_EQ(cockpit(0), 1);
    // The instruments come before the consoles, and the consoles go in number order, all within a
    // single lock and unlock.
    EXPECT_EQ(trace, (std::vector<std::string>{"attitude", "status", "weapons", "map0", "scope1", "camera2"}));
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(cockpit_mode, 0);
    // Without panels: the instruments only, and the loaded set stays.
    trace.clear();
    cockpit_kind = 0;
    EXPECT_EQ(cockpit(42), 1);  // any other command is a frame
    EXPECT_EQ(trace, (std::vector<std::string>{"attitude", "status", "weapons"}));
    // Mode 0 is the cockpit with panels, mode 2 the instruments alone.
    EXPECT_EQ(cockpit_mode, 2);
    EXPECT_EQ(panel_image_count, 46);
}

TEST_F(Cockpit, EachPageOfAConsoleCallsItsDrawerAndAnUnknownPageNone)
{
    test_pack pack(all_sets());
    start(3);
    // After the valid pages come a negative number, the first number past the last page and a
    // large one. None of them may be used as an index into console_pages, and consoles 1 and 2
    // must still be drawn.
    const std::pair<int32_t, const char*> cases[] = {
        {MAP, "map0"},  {SCOPE, "scope0"}, {HOLD, "hold0"}, {CAMERA, "camera0"}, {MESSAGES, "messages0"},
        {NONE, ""},     {-1, ""},          {CONSOLE_PAGES, ""}, {1000, ""},
    };
    for (const auto& [page, drawn] : cases) {
        SCOPED_TRACE(page);
        consoles[0].page = page;
        trace.clear();
        EXPECT_EQ(cockpit(0), 1);
        std::vector<std::string> want{"attitude", "status", "weapons"};
        if (*drawn)
            want.push_back(drawn);
        want.insert(want.end(), {"scope1", "camera2"});
        EXPECT_EQ(trace, want);
    }
}

TEST_F(Cockpit, ATurnToFullCockpitRedrawsAndReloadsWithinTheFrame)
{
    test_pack pack(all_sets());
    start(0);
    cockpit(0);
    EXPECT_FALSE(screen_dirty);
    // Kind 0 drew without panels from a 32-picture set. The change of view alone must set
    // screen_dirty, load the 43-picture set and draw it, all in the one call that follows.
    cockpit_kind = 1;
    cockpit(0);
    EXPECT_TRUE(screen_dirty);
    EXPECT_EQ(panel_image_count, 43);
    EXPECT_EQ(cockpit_mode, 0);
    // The dirty frame drew the panel and the second panel picture of this set.
    EXPECT_TRUE(drawn(0));
    EXPECT_TRUE(drawn(42));
    EXPECT_EQ(trace.back(), "scope1");
}

TEST_F(Cockpit, PanelIsDrawnOncePerSurfaceAfterADirtyScreen)
{
    test_pack pack(all_sets());
    start(2);
    cockpit_kind = 2;
    std::vector<bool> panel;
    for (int f = 0; f < 4; ++f) {
        // Cleared before each frame, so drawn(0) reports this frame only. Dirty at frame 0 gives
        // the panel in frames 0 and 1, one per buffer; frame 2 has none, and frame 3 is dirty
        // again.
        std::fill(surface.begin(), surface.end(), 0);
        screen_dirty = f == 0 || f == 3;
        cockpit(0);
        panel.push_back(drawn(0));
        if (f == 0) {
            // Every lit picture and the consoles wait for both surfaces.
            EXPECT_EQ(panel_images[22].redraw, 2);
            EXPECT_EQ(panel_images[23].redraw, 0);
            EXPECT_EQ(consoles[0].redraw, 2);
        }
    }
    EXPECT_EQ(panel, (std::vector<bool>{true, true, false, true}));
}

TEST_F(Cockpit, BorderEveryFrameAtLowResolutionInSoftwareOnly)
{
    test_pack pack(all_sets());
    start(1);
    struct Case {
        bool lo_res, glide;
        int kind;
        bool border;
    };
    // The first case has all three conditions for a border and each later one drops a single
    // condition. No frame is marked dirty by the test, so three borders in a row show that it does
    // not wait for a redraw count.
    for (Case c : {Case{true, false, 1, true}, Case{false, false, 1, false}, Case{true, true, 1, false},
                   Case{true, false, 0, false}}) {
        LoRes = c.lo_res;
        glide_active = c.glide;
        cockpit_kind = c.kind;
        for (int f = 0; f < 3; ++f) {
            std::fill(surface.begin(), surface.end(), 0);
            cockpit(0);
            EXPECT_EQ(drawn(1), c.border) << c.lo_res << c.glide << c.kind << f;
        }
    }
}

TEST_F(Cockpit, LampsSetRedrawCountsAndSoundOnChangeOnly)
{
    test_pack pack(all_sets());
    start(3);
    struct Case {
        uint8_t toggles;
        float dock;
        std::vector<uint32_t> sounds;
        std::vector<std::pair<int, int>> redraws;  // picture, count
    };
    // The rows run in sequence and each builds on the lamps left by the one before.
    // cockpit_lamps_and_keys draws nothing, so counts stay up: picture 10 still has 2 in the
    // second row. Switching the headlights gives sound 19 as well as 18, and the docking sign
    // lights at 3199 but goes out at 3200.
    const Case cases[] = {
        {0x40, 10000.0f, {18}, {{10, 2}, {11, 0}}},
        {0x40, 10000.0f, {}, {{10, 2}, {11, 0}}},       // unchanged
        {0x00, 10000.0f, {18}, {{11, 2}}},               // engine off
        {0x80, 10000.0f, {18, 19}, {{16, 2}, {17, 0}}},  // headlights on
        {0x90, 10000.0f, {18}, {{12, 2}}},               // sonar on
        {0x94, 3199.0f, {18}, {{14, 2}, {18, 2}}},       // docking sign: no sound of its own
        {0x94, 3200.0f, {}, {{19, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.toggles));
        vehicles[0].toggles = c.toggles;
        vehicles[0].dock_distance = c.dock;
        sounds.clear();
        cockpit_lamps_and_keys();
        EXPECT_EQ(sounds, c.sounds);
        for (auto [image, count] : c.redraws)
            EXPECT_EQ(panel_images[image].redraw, count) << image;
    }
    // A lamp that goes on and off between two looks makes no sound.
    vehicles[0].toggles = TG_REPAIR | TG_SONAR | TG_LAMPS;
    sounds.clear();
    cockpit_lamps_and_keys();
    EXPECT_TRUE(sounds.empty());
}

// The renderer switch stops and starts the cockpit: the lamps that are on wait to be drawn lit on
// both new surfaces (the meters draw them), without the switch sounds.
TEST_F(Cockpit, LampsThatAreOnAreDrawnAgainAfterARestart)
{
    test_pack pack(all_sets());
    start(3);
    vehicles[0].toggles = TG_ENGINE | TG_LAMPS;
    cockpit(0);
    // Zeroed by hand because the instrument drawers are recorders here and lower no counts. For
    // the same reason the counts are still 2 after the frame below.
    panel_images[10].redraw = panel_images[16].redraw = 0;  // drawn on both surfaces
    ASSERT_EQ(cockpit(2), 1);
    start(3);
    sounds.clear();
    screen_dirty = true;
    cockpit(0);
    EXPECT_EQ(panel_images[10].redraw, 2) << "engine lamp";
    EXPECT_EQ(panel_images[16].redraw, 2) << "headlights lamp";
    EXPECT_EQ(panel_images[12].redraw, 0) << "sonar lamp is off";
    EXPECT_TRUE(sounds.empty());
}

TEST_F(Cockpit, DockingAndMessageSignsBlink)
{
    test_pack pack(all_sets());
    start(0);
    // 1000000 % 512 is 64, so this sets 1000236, whose remainder is 300. The later steps give 400,
    // still lit, and 88, dark.
    plat_clock_set(1000000 - 1000000 % 512 + 300);  // the lit half of the blink
    // Autopilot lights the docking sign by itself; the distance is still 10000.
    vehicles[0].toggles = TG_AUTOPILOT;
    last_message = plat_ticks_ms() - 2999;
    cockpit_lamps_and_keys();
    EXPECT_EQ(panel_images[18].lit, 1);
    EXPECT_EQ(panel_images[20].lit, 1);
    plat_clock_advance(100);  // 400: still lit, but the message is 3099 ms old
    cockpit_lamps_and_keys();
    EXPECT_EQ(panel_images[18].lit, 1);
    EXPECT_EQ(panel_images[20].lit, 0);
    plat_clock_advance(200);  // 600 % 512 = 88: the dark half
    // A brand-new message, so only the dark half of the blink can be what puts the sign out.
    last_message = plat_ticks_ms();
    cockpit_lamps_and_keys();
    EXPECT_EQ(panel_images[18].lit, 0);
    EXPECT_EQ(panel_images[20].lit, 0);
}

TEST_F(Cockpit, FunctionKeysChangePagesPerSet)
{
    test_pack pack(all_sets());
    struct Case {
        int32_t kind;
        int key;  // F1 = 0
        int console;
        int32_t page, frame;  // afterwards
        bool sound;
    };
    // Frames follow from the load order: F10 in kind 3 shows page 2 of the third console, 22 + 2 *
    // (2 * 4 + 1) = 40. Cases without sound leave page and frame as they were.
    const Case cases[] = {
        {0, 0, 0, MAP, 22, false},  // F1 while console 0 shows the map
        {0, 3, 0, CAMERA, 28, true},
        {0, 6, 0, MAP, 22, false},  // F7: no entry in this set
        {1, 5, 0, MAP, 22, false},  // F6 and F12 do nothing in EF
        {1, 11, 1, SCOPE, 34, false},
        {1, 8, 1, HOLD, 36, true},
        {3, 3, 0, MESSAGES, 28, true},  // F4 in EH: the messages page
        {3, 11, 2, CAMERA, 44, false},
        {3, 9, 2, SCOPE, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " F" + std::to_string(c.key + 1));
        cockpit_reset();
        start(c.kind);
        const int32_t old_frame = consoles[c.console].frame_image;
        std::memset(fkey_flags, 0, sizeof fkey_flags);
        // 0xFF is a fresh press. It must become 0xFE even where the key has no entry or its page
        // is already shown, so one press is looked at once.
        fkey_flags[0][c.key] = 0xFF;
        sounds.clear();
        cockpit_lamps_and_keys();
        EXPECT_EQ(fkey_flags[0][c.key], 0xFE);
        EXPECT_EQ(consoles[c.console].page, c.page);
        EXPECT_EQ(consoles[c.console].frame_image, c.frame);
        EXPECT_EQ(sounds, c.sound ? std::vector<uint32_t>{18} : std::vector<uint32_t>{});
        // A page change swaps two pairs: the new frame is lit and waits for both buffers while its
        // back does not, and the old frame goes dark with its back waiting to be drawn over it.
        if (c.sound) {
            EXPECT_EQ(panel_images[c.frame].lit, 1);
            EXPECT_EQ(panel_images[c.frame].redraw, 2);
            EXPECT_EQ(panel_images[c.frame + 1].redraw, 0);
            EXPECT_EQ(panel_images[old_frame].lit, 0);
            EXPECT_EQ(panel_images[old_frame + 1].redraw, 2);
            EXPECT_EQ(consoles[c.console].redraw, 2);
        }
    }
}

TEST_F(Cockpit, OneKeyPerFrameAndOncePerPress)
{
    test_pack pack(all_sets());
    start(1);
    // Both keys are pressed before the same call. Only F2 is taken; F10 keeps 0xFF and is served
    // by the next call, so the second press is delayed but not lost.
    fkey_flags[0][1] = 0xFF;  // F2: console 0 scope
    fkey_flags[0][9] = 0xFF;  // F10: console 1 camera
    fkey_flags[1][2] = 0xFF;  // Shift F3 is not a page key
    cockpit_lamps_and_keys();
    EXPECT_EQ(consoles[0].page, SCOPE);
    EXPECT_EQ(consoles[1].page, SCOPE);
    EXPECT_EQ(fkey_flags[0][9], 0xFF);
    cockpit_lamps_and_keys();
    EXPECT_EQ(consoles[1].page, CAMERA);
    // Held (0xFE): nothing more.
    sounds.clear();
    cockpit_lamps_and_keys();
    EXPECT_TRUE(sounds.empty());
    EXPECT_EQ(consoles[0].page, SCOPE);
    EXPECT_EQ(fkey_flags[1][2], 0xFF);
}

TEST_F(Cockpit, HelpHintsAreAtLeast20SecondsApartInOrderAndOnlyWithTheOption)
{
    test_pack pack(all_sets());
    start(0);
    // 20000 frames of 50 ms are 1000 seconds, long enough for many hints, yet none may appear with
    // the option off.
    for (int f = 0; f < 20000; ++f) {
        plat_clock_advance(50);
        cockpit(0);
    }
    EXPECT_TRUE(hints.empty());

    help_hints_enabled = true;
    for (int f = 0; f < 20000; ++f) {
        plat_clock_advance(50);
        cockpit(0);
    }
    // Index 8 is compared with index 0 below, so nine hints are needed. The texts repeat after
    // eight.
    ASSERT_GE(hints.size(), 9u);
    for (size_t i = 1; i < hints.size(); ++i)
        EXPECT_GT(hints[i].first - hints[i - 1].first, 20000u) << i;
    EXPECT_EQ(hints[8].second, hints[0].second);
    for (const auto& h : hints)
        EXPECT_EQ(uint8_t(h.second[0]), 0xE1);
    EXPECT_NE(hints[1].second.find("type messages to others is T."), std::string::npos);
    EXPECT_NE(hints[7].second.find("F1-F6 keys for the left display and the F7-F12 keys for the left display."),
              std::string::npos);
}

TEST_F(Cockpit, AutoCameraShowsTheCameraWhileTheWatchedVehicleHoldsALock)
{
    test_pack pack(all_sets());
    start(1);  // auto-camera console 1, the scope
    iAutoCamera = true;
    // Makes the watched object 0 someone else's vehicle, without which the camera would not
    // switch.
    player_object = 5;
    // Runs one frame and returns the last thing drawn. In this set that is console 1, the one the
    // auto camera takes over.
    auto page = [] {
        trace.clear();
        cockpit(0);
        return trace.back();
    };
    EXPECT_EQ(page(), "scope1");
    objects[0].target = 3;
    vehicles[0].lock = 1;
    EXPECT_EQ(page(), "camera1");  // first second after the lock is seen
    plat_clock_advance(1001);
    EXPECT_EQ(page(), "camera1");  // then shown for as long as it holds
    plat_clock_advance(60000);
    EXPECT_EQ(page(), "camera1");
    vehicles[0].lock = 0;
    EXPECT_EQ(page(), "scope1");
    // The player's own lock-on shows it for one second.
    lock_time = plat_ticks_ms() - 999;
    EXPECT_EQ(page(), "camera1");
    plat_clock_advance(1);
    EXPECT_EQ(page(), "scope1");
    // Watching the player's own vehicle never switches.
    player_object = 0;
    vehicles[0].lock = 1;
    EXPECT_EQ(page(), "scope1");
    iAutoCamera = false;
    // Restores the condition for switching while the lock still holds, so only the option that is
    // now off can keep the scope on.
    player_object = 5;
    EXPECT_EQ(page(), "scope1");
}

// ---------------------------------------------------------------------------------------------
// Clear rectangles.

TEST_F(Cockpit, ClearRectsPerMode)
{
    // Starts from an empty queue and adds ten rectangles, one more pixel to the right each time,
    // so a rectangle's left edge tells its place in the queue.
    auto queue = [] {
        clear_rect_count = 0;
        for (int i = 0; i < 10; ++i)
            clear_rect_add(i, 10, i + 5, 20);
    };
    queue();
    EXPECT_EQ(clear_rect_count, CLEAR_RECT_MAX);  // the ninth and tenth are dropped

    cockpit_mode = 2;
    // An argument of 7 must neither fill nor empty the queue in this mode; the call with 8 does
    // both.
    view_clear_rects(7);
    EXPECT_TRUE(fills.empty());
    EXPECT_EQ(clear_rect_count, 8);
    view_clear_rects(8);
    ASSERT_EQ(fills.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        // Eight were kept, with left edges 0 to 7, so the first fill has left 7 and right 12, and
        // the last has 0 and 5.
        EXPECT_EQ(fills[i].left, 7 - i);  // last queued first
        EXPECT_EQ(fills[i].right, 12 - i);
        EXPECT_EQ(fill_colours[i], 0x08840884u);
    }
    EXPECT_EQ(clear_rect_count, 0);

    fills.clear();
    queue();
    // With panels the queue is not used for drawing: one fixed rectangle of 360 x 243 is filled
    // instead, and the queue is still emptied.
    cockpit_mode = 0;
    view_clear_rects(8);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].left, 140);
    EXPECT_EQ(fills[0].top, 40);
    EXPECT_EQ(fills[0].right, 500);
    EXPECT_EQ(fills[0].bottom, 283);
    EXPECT_EQ(clear_rect_count, 0);

    fills.clear();
    queue();
    // Mode 1 does nothing even with 8, and the queue keeps its eight entries.
    cockpit_mode = 1;
    view_clear_rects(8);
    EXPECT_TRUE(fills.empty());
    EXPECT_EQ(clear_rect_count, 8);
}

} // namespace
