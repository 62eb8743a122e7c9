// The briefing: the map-script parser and track steps, the typed panes at exact clock steps, the
// panel schedule, and the screen over the demo pack (clock, skip key, release back to baseline).
#include "frontend/briefing.h"
#include "frontend/campaign.h"
#include "frontend/menu_assets.h"
#include "frontend/draw.h"
#include "tests/frontend/menu_support.h"

#include "pack/pack.h"
#include "platform/input.h"
#include "shell/images.h"
#include "shell/window.h"
#include "sim/sim_step.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Starts from a zeroed script, so fields that the text never reaches read as 0, and passes the
// length with the pointer so that cut or empty texts need no terminator. What is checked is the
// script that comes out, not a result of the call.
brief_script parse(const std::string& s)
{
    brief_script out{};
    brief_script_parse(s.data(), s.size(), out);
    return out;
}

// ---- map script ---------------------------------------------------------------------------------

TEST(BriefScript, ParsesHeaderTracksAndTheSharedLastPositionAndDuration)
{
    // Unit 7 first, then unit 3; the kind-0 event of unit 7 keeps the last position read (unit 3's)
    // and every event the last duration read so far.
    const brief_script s = parse("420 30 380\r\n10 7 3 50 60\r\n20 3 6 100 110 25\r\n30 7 0\r\n40 3 5 5 6\r\n0\r\n99 9 1 1 1");
    // The header holds end, start and loop time in that order, not in order of time.
    EXPECT_EQ(s.end_time, 420);
    EXPECT_EQ(s.start_time, 30);
    EXPECT_EQ(s.loop_time, 380);
    // Tracks are made in the order in which units first appear. The lone 0 stands where the next
    // event time would be and ends the script, so "99 9 1 1 1" adds no third track.
    ASSERT_EQ(s.track_count, 2);
    EXPECT_EQ(s.tracks[0].unit, 7u);
    EXPECT_EQ(s.tracks[1].unit, 3u);
    ASSERT_EQ(s.tracks[0].count, 2u);
    ASSERT_EQ(s.tracks[1].count, 2u);
    const brief_event& hide = s.tracks[0].events[1];
    // This is "30 7 0": kind 0 carries no numbers of its own, so its position comes from "20 3 6
    // 100 110 25", the event read just before it.
    EXPECT_EQ(hide.time, 30);
    EXPECT_EQ(hide.kind, 0);
    EXPECT_EQ(hide.x, 100);
    EXPECT_EQ(hide.y, 110);
    EXPECT_EQ(hide.duration, 25);
    // No duration had been read when unit 7's first event was parsed, hence 0. Later durations are
    // not filled in backwards.
    EXPECT_EQ(s.tracks[0].events[0].duration, 0);
    // "40 3 5 5 6" has its own position (5, 6) but no duration, so it keeps the 25 of the move
    // before it.
    EXPECT_EQ(s.tracks[1].events[1].duration, 25);
    EXPECT_EQ(s.tracks[1].events[1].x, 5);
}

// Each row is a text that breaks the format in one way. Signs count as separators, so "-50" reads
// as 50. An event that lacks a number is dropped whole: "9 1 6 20 20" has no duration and unit 1
// keeps one event. A number too large stops at 0x7FFFFFFF.
TEST(BriefScript, DamagedScriptsTable)
{
    struct row {
        const char* name;
        std::string text;
        int tracks;
        uint32_t first_count;
        int32_t end_time;
    };
    // Forty units with one kind-0 event each, written as time, unit, kind. Unit numbers start at 1
    // and times too, since a time of 0 would end the script.
    std::string many_units = "100 0 0 ";
    for (int u = 1; u <= 40; ++u)
        many_units += std::to_string(u) + " " + std::to_string(u) + " 0 ";
    // Forty kind-1 events, all for unit 5, so that the limit on events is met while there is only
    // one track.
    std::string many_events = "100 0 0 ";
    for (int k = 1; k <= 40; ++k)
        many_events += std::to_string(k) + " 5 1 1 1 ";
    const row rows[] = {
        {"signs and any separators", "-50,+10;x20 7 2 1 -3 -4 0", 1, 1, 50},
        {"no terminator", "100 0 0 5 1 3 10 10 9 1 0", 1, 2, 100},
        {"event cut short", "100 0 0 5 1 3 10 10 9 1 6 20 20", 1, 1, 100},
        {"header only, cut", "77", 0, 0, 77},
        {"empty", "", 0, 0, 0},
        {"units past 32 dropped", many_units + "0", 32, 1, 100},
        {"events past 32 dropped", many_events + "0", 1, 32, 100},
        {"huge numbers held", "99999999999999 0 0 5 99999999999 1 70000 3 0", 1, 1, 0x7FFFFFFF},
    };
    for (const row& r : rows) {
        const brief_script s = parse(r.text);
        EXPECT_EQ(s.track_count, r.tracks) << r.name;
        EXPECT_EQ(s.end_time, r.end_time) << r.name;
        // Rows without tracks have no first track to count, so their first_count is not looked at.
        if (r.tracks > 0) {
            EXPECT_EQ(s.tracks[0].count, r.first_count) << r.name;
        }
    }
    // A position beyond 16 bits is kept as its low 16 bits.
    EXPECT_EQ(parse("1 0 0 5 1 1 70000 3 0").tracks[0].events[0].x, uint16_t(70000));
}

// ---- track steps --------------------------------------------------------------------------------

TEST(BriefTracks, KindThreeFadesInOverEightSteps)
{
    // After the header, unit 1 gets kind 3 at step 100 at (40, 50) and kind 0 at step 200, which
    // hides it. The last 0 ends the script.
    brief_script s = parse("500 0 0 100 1 3 40 50 200 1 0 0");
    brief_beams b{};
    // The frame is the number of steps since the event, held at 8: step 103 gives 3, steps 108 and
    // 109 both give 8.
    const int32_t expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8};
    for (int k = 0; k < 10; ++k) {
        // The size tables are null here because the script has no lock-on whose centre would need
        // them.
        brief_tracks_step(s, 100 + k, nullptr, nullptr, b);
        EXPECT_TRUE(s.tracks[0].visible);
        EXPECT_EQ(s.tracks[0].frame, expected[k]) << "step " << 100 + k;
        EXPECT_EQ(s.tracks[0].x, 40);
    }
    brief_tracks_step(s, 200, nullptr, nullptr, b);
    EXPECT_FALSE(s.tracks[0].visible);
}

// Both tracks end with a kind-0 event at step 40. It is needed: a move that is the last event of
// its track does nothing, as the next test shows.
TEST(BriefTracks, KindSixMovesBackSmoothlyAndJumpsWithoutAPredecessor)
{
    // Unit 1 at (200, 150) moves to (100, 50) over 20 steps from step 10; unit 2's move is the first
    // event of its track and jumps.
    brief_script s = parse("900 0 0 1 1 1 200 150 10 1 6 100 50 20 40 1 0 10 2 6 30 30 5 40 2 0 0");
    brief_beams b{};
    brief_tracks_step(s, 10, nullptr, nullptr, b);
    EXPECT_EQ(s.tracks[0].x, 200);
    // Five of twenty steps are done, a quarter of the way: x = 200 - 100 * 5 / 20 = 175 and y =
    // 150 - 100 * 5 / 20 = 125.
    brief_tracks_step(s, 15, nullptr, nullptr, b);
    EXPECT_EQ(s.tracks[0].x, 175);
    EXPECT_EQ(s.tracks[0].y, 125);
    // The last step before arrival, 19 of 20: x = 200 - 95 = 105.
    brief_tracks_step(s, 29, nullptr, nullptr, b);
    EXPECT_EQ(s.tracks[0].x, 105);
    EXPECT_EQ(s.tracks[1].x, 30);
    EXPECT_EQ(s.tracks[1].y, 30);
}

// Unit 1 ends with a move at step 10 and unit 2 with a lock-on at step 20. Neither has a following
// event, so both units stay under the kind-1 event before it.
TEST(BriefTracks, LastLockOnOrMoveOfATrackNeverActs)
{
    brief_script s = parse("900 0 0 1 1 1 20 20 10 1 6 300 300 5 2 2 1 60 60 20 2 5 60 60 0");
    brief_beams b{};
    // The clock goes up by three here, so the steps must give a right state without being called
    // for every value.
    for (int t = 10; t < 100; t += 3)
        brief_tracks_step(s, t, nullptr, nullptr, b);
    EXPECT_EQ(s.tracks[0].x, 20);  // kind 1 keeps placing it; the last move does nothing
    // Unit 2's lock-on is its last event, so the beams are never switched on.
    EXPECT_FALSE(b.on);
    EXPECT_TRUE(s.tracks[1].visible);
}

TEST(BriefTracks, LockOnBeamsCloseInThenFade)
{
    // Lock-on at step 100 on a 16 x 16 unit at (50, 80): centre (55, 85). The next event is at
    // step 200, so the lock-on acts from 100 to 299.
    brief_script s = parse("900 0 0 1 4 3 50 80 100 4 5 50 80 200 4 1 50 80 0");
    // The tables are indexed by track, not by unit number: unit 4 owns the only track, so its size
    // stands at index 0.
    const int32_t w[BRIEF_TRACKS] = {16}, h[BRIEF_TRACKS] = {16};
    brief_beams b{};
    brief_tracks_step(s, 100, w, h, b);
    EXPECT_TRUE(b.on);
    EXPECT_EQ(b.level, 8);
    EXPECT_EQ(b.row, 85);
    // The beams start 6 * 55 = 330 away from the centre and come 6 nearer with each step, which
    // brings them together at step 155.
    EXPECT_EQ(b.column_start, 55 + 6 * 55);
    EXPECT_EQ(b.row_start, 85 + 6 * 55);
    // The unit stays hidden while the beams are still far off, though its kind-3 event at step 1
    // had already shown it.
    EXPECT_FALSE(s.tracks[0].visible);
    brief_tracks_step(s, 152, w, h, b);
    EXPECT_TRUE(s.tracks[0].visible);
    EXPECT_EQ(s.tracks[0].frame, 2);
    // At step 152, 52 of the 55 steps are gone, so 6 * 3 = 18 are left. Meanwhile the unit has
    // begun to fade in, at frame 2.
    EXPECT_EQ(b.column_start, 55 + 6 * 3);
    brief_tracks_step(s, 158, w, h, b);
    EXPECT_EQ(b.column_start, 55);
    // Once the beams have met, the level drops by one a step: 8 - (158 - 155) = 5. It reaches 0 at
    // step 163, where the beams go off.
    EXPECT_EQ(b.level, 5);
    brief_tracks_step(s, 163, w, h, b);
    EXPECT_FALSE(b.on);
    EXPECT_EQ(s.tracks[0].frame, 8);
}

// ---- panes --------------------------------------------------------------------------------------

// Glyph pictures whose every pixel tells the set and colour they were drawn with.
uint16_t glyph_value(int set, int colour) { return uint16_t(0x100 * (set + 1) + colour + 1); }

// Steps one pane into a buffer of its own, without the screen around it. The glyph pictures are
// solid, so a single pixel tells which letter cell covers it. No glyph value is 0, so a 0 in the
// buffer means that nothing is drawn there.
struct PaneTest : ::testing::Test {
    // The global picture table points into these vectors, so they must outlive every step of the
    // pane.
    std::vector<uint16_t> pictures[SCREEN_GLYPH_PICTURES];
    std::vector<uint16_t> buffer;
    // The pane points into this string and does not own the text. It is a member so that the text
    // lives through the test, after make's argument is gone.
    std::string text;
    brief_pane pane{};
    screen_sound_log heard;

    // The briefing's sounds with their panes.
    std::vector<std::pair<uint32_t, int>> sounds() const { return heard.with_panes(sound_screen::briefing); }

    void SetUp() override
    {
        for (int i = 0; i < SCREEN_GLYPH_PICTURES; ++i) {
            // Five colours follow one another for each set: picture 9 is set 1, colour 4, and is
            // filled with 0x205.
            pictures[i].assign(83 * 90, glyph_value(i / 5, i % 5));
            screen_glyph_pictures[i] = pictures[i].data();
        }
    }
    void TearDown() override
    {
        // The vectors die with the fixture, so the table must not keep pointing at them.
        for (const uint16_t*& p : screen_glyph_pictures)
            p = nullptr;
    }
    void make(int index, const std::string& t)
    {
        text = t;
        // Pane 0 is the large one and any other index gets the small one. Size and start position
        // decide where lines wrap and where they are cut, and the numbers in the tests below rest
        // on them.
        const int32_t w = index == 0 ? 596 : 256, h = index == 0 ? 78 : 46;
        buffer.assign(size_t(w) * size_t(h), 0);
        // A fresh pane drops the state, pen and colour set of an earlier text. The text and buffer
        // are filled first because their data pointers are taken next.
        pane = brief_pane{};
        pane.text = text.data();
        pane.length = text.size();
        pane.buffer = buffer.data();
        pane.width = w;
        pane.rows = h;
        pane.start_x = index == 0 ? 8 : 10;
        pane.start_y = index == 0 ? 11 : 4;
        pane.index = index;
    }
    // Coordinates are not checked, so callers must stay within the pane.
    uint16_t at(int32_t x, int32_t y) const { return buffer[size_t(y) * size_t(pane.width) + size_t(x)]; }
    // One step at each clock value from `from` to `to`.
    void run(int32_t from, int32_t to)
    {
        // Both ends are included and no value is left out, since letters are typed one per clock
        // step.
        for (int32_t t = from; t <= to; ++t)
            brief_pane_step(pane, t);
    }
};

TEST_F(PaneTest, HelloTypesOneLetterPerStepFromItsMarkerAndSettlesInFiveSteps)
{
    make(0, "{0010}HELLO");
    run(1, 9);
    EXPECT_EQ(at(8, 11), 0) << "nothing before step 10";
    EXPECT_TRUE(sounds().empty());
    // H is 5 wide and advances 6; its cell (9 wide, opaque) spans x 8-16, E's from x 14.
    const int32_t h_x = 8, e_x = 8 + 6 + 4;
    // A new letter has colour 4 and loses one with each step: H, typed at 10, is settled at colour
    // 0 from step 14 on.
    const uint16_t h_colours[] = {glyph_value(0, 4), glyph_value(0, 3), glyph_value(0, 2), glyph_value(0, 1),
                                  glyph_value(0, 0), glyph_value(0, 0)};
    for (int k = 0; k < 6; ++k) {
        brief_pane_step(pane, 10 + k);
        EXPECT_EQ(at(h_x, 11), h_colours[k]) << "H at step " << 10 + k;
        if (k == 0) {
            EXPECT_EQ(at(e_x, 11), 0) << "E waits for step 11";
        }
        if (k == 4) {
            EXPECT_EQ(at(e_x, 11), glyph_value(0, 1)) << "E typed at step 11, three steps old at 14";
        }
    }
    // Six steps ran, 10 to 15, but only five letters were typed. Step 15 finds the end of the text
    // and makes no sound.
    ASSERT_EQ(sounds().size(), 5u);
    EXPECT_EQ(sounds()[0], std::make_pair(33u, 0));
    EXPECT_EQ(pane.state, 4) << "the text ended while typing";
    brief_pane_step(pane, 16);
    EXPECT_EQ(pane.state, 0) << "a finished pane starts again while the clock is below 50";
}

TEST_F(PaneTest, TheRightPanesLettersAreHeardFromIt)
{
    // A is typed at step 10 and B at 11. The second number of each pair is the pane's index.
    make(1, "{0010}AB");
    run(1, 11);
    const std::vector<std::pair<uint32_t, int>> letters = {{33u, 1}, {33u, 1}};
    EXPECT_EQ(sounds(), letters);
}

// Commands in the text take no step of their own: marker, colour command and X are all done by
// step 100. The digit after @ counts from one, so @2 gives set 1.
TEST_F(PaneTest, ColourSetCarriageReturnAndEndCommand)
{
    make(0, "{0100}@2X\r\nY{0120}{2}Z");
    // Set to another value first, so that the 1 below can only come from the command in the text.
    pane.colour_set = 2;
    run(1, 100);
    EXPECT_EQ(pane.colour_set, 1);
    EXPECT_EQ(at(8, 11), glyph_value(1, 4)) << "X in colour set 1";
    brief_pane_step(pane, 101);  // carriage return; the line feed is skipped
    EXPECT_EQ(sounds().back(), std::make_pair(34u, 0));
    brief_pane_step(pane, 102);
    // Lines are 10 rows apart: 11 + 10 = 21.
    EXPECT_EQ(at(8, 21), glyph_value(1, 4)) << "Y on the next line";
    run(103, 130);
    EXPECT_EQ(pane.state, 4);
    // In pane 0, {2} ends the text. The pen has moved past Y only, which is 5 wide plus a gap of
    // 1.
    EXPECT_EQ(pane.pen_x, 8 + 6) << "Z never typed";
    brief_pane_step(pane, 40);  // the clock looped below 50
    EXPECT_EQ(pane.state, 0);
}

// In pane 1, {2} does not end the text as it does in pane 0. It starts a fade at the marker's
// step, after which the pane is emptied and typing goes on at the next marker.
TEST_F(PaneTest, PaneBFadesOutFromItsMarkerAndGoesOn)
{
    make(1, "{0005}AB{0200}{2}{0215}C");
    run(1, 199);
    EXPECT_NE(at(10, 4), 0);
    for (int t = 200; t < 210; ++t) {
        brief_pane_step(pane, t);
        // The fade counts 10 at step 200 down to 1 at step 209.
        EXPECT_EQ(pane.fade, 210 - t) << "step " << t;
    }
    run(210, 211);
    EXPECT_NE(at(10, 4), 0) << "still there at step 211";
    brief_pane_step(pane, 212);
    EXPECT_EQ(at(10, 4), 0) << "cleared after step 211";
    // The fade is full again after the clearing, so the letters that follow show at full strength.
    EXPECT_EQ(pane.fade, 10);
    run(213, 216);
    // C is one step old at 216, hence colour 3.
    EXPECT_EQ(at(10, 4), glyph_value(0, 3)) << "C typed at 215 from the pane's start";
}

TEST_F(PaneTest, LongLinesWrapAndLinesPastTheBottomAreCut)
{
    std::string t = "{0060}" + std::string(30, 'W');  // W: 9 wide, 10 with its gap
    for (int k = 0; k < 6; ++k)
        t += "\rV";
    make(1, t);
    run(1, 140);
    // From x 10, 24 letters of 10 reach x 250. Another 9 pixels would pass the pane's width of
    // 256, so the next W goes to the line below.
    EXPECT_EQ(at(10, 4 + 10), glyph_value(0, 0)) << "the 25th W starts the second line";
    // Lines that are cut are still read through, so the pane reaches the end of its text.
    EXPECT_EQ(pane.state, 4);
    // Rows 44-45 lie below the fourth line: no glyph reaches them.
    for (int32_t x = 0; x < 256; ++x)
        EXPECT_EQ(at(x, 45), 0) << x;
}

// Of two markers in a row the later one counts, so Q waits for 70, not 60. A marker without its
// closing brace ends the text.
TEST_F(PaneTest, SupersededMarkerAndCutMarker)
{
    make(1, "{0060}{0070}Q{00");
    run(1, 69);
    EXPECT_EQ(pane.marker_time, 70);
    EXPECT_EQ(at(10, 4), 0);
    run(70, 80);
    EXPECT_NE(at(10, 4), 0);
    EXPECT_EQ(pane.state, 4);
}

// ---- panel --------------------------------------------------------------------------------------

TEST(BriefPanel, ScheduleSpots)
{
    // One expected frame and fade of one element at one clock value. Element 9 shows how a fade
    // works: 0 at step 340, 5 at 345, and full at 10 by 360.
    struct spot {
        int32_t t;
        int element;
        int32_t frame, fade;
    };
    // End 420, map from step 30, loop at 380; the clock runs step by step to each spot.
    const spot spots[] = {
        {20, 2, 0, 0},   {24, 1, 0, 10}, {25, 1, 1, 10}, {33, 2, 0, 2},  {47, 0, 0, 9},  {48, 0, 0, 9},
        {48, 7, 0, 10},  {49, 7, 1, 1},  {75, 7, 1, 4},  {80, 7, 2, 0},  {100, 0, 0, 4}, {100, 6, 1, 10},
        {151, 0, 0, 3},  {160, 0, 0, 0},  {168, 3, 5, 10}, {168, 5, 4, 10}, {170, 9, 0, 3}, {200, 9, 0, 10}, {335, 9, 0, 5},
        {340, 9, 1, 0},  {345, 9, 1, 5},  {360, 9, 1, 10}, {380, 8, 0, 10},
    };
    for (const spot& s : spots) {
        // Each spot gets a new panel run from clock 0, so no row depends on the rows before it.
        brief_panel p{};
        for (int32_t t = 0; t <= s.t; ++t)
            brief_panel_update(p, t, 420, false, 30, 380);
        EXPECT_EQ(p.frame[s.element], s.frame) << "element " << s.element << " at " << s.t;
        EXPECT_EQ(p.fade[s.element], s.fade) << "element " << s.element << " at " << s.t;
    }
    // The map's fade comes from the clock value alone: one call at 39 on a new panel gives 4
    // without the steps before it.
    brief_panel p{};
    brief_panel_update(p, 39, 420, false, 30, 380);
    EXPECT_EQ(p.map_fade, 4);
    brief_panel_update(p, 390, 420, false, 30, 380);
    EXPECT_EQ(p.map_fade, 4) << "unchanged past the loop time";
}

// The same panel goes through three passes, so frames that went on counting from pass to pass
// would end above 5. The clock moves by 7, so many steps are skipped as well.
TEST(BriefPanel, GaugesNeverPassFullAcrossLoops)
{
    brief_panel p{};
    for (int pass = 0; pass < 3; ++pass)
        for (int32_t t = 60; t <= 420; t += 7)
            brief_panel_update(p, t, 420, pass > 0, 30, 60);
    for (int e = 3; e <= 6; ++e)
        EXPECT_EQ(p.frame[e], 5) << e;
}

TEST(BriefMission, StageSideAndMovie)
{
    // Both sides fit one pattern here: side 1 gives the mission number plus 2, side 0 the number
    // itself.
    EXPECT_EQ(brief_movie_number(1, 1), 3);
    EXPECT_EQ(brief_movie_number(2, 0), 2);
    EXPECT_EQ(brief_movie_number(23, 1), 25);
    EXPECT_EQ(brief_stage(24), 11);
}

// ---- the screen over the demo pack --------------------------------------------------------------

struct BriefingScreenTest : MenuHarness {
    void SetUp() override
    {
        MenuHarness::SetUp();
        current_mission = 1;
        player_side = 1;
        briefing_state = 1;
    }
    // The briefing is released before the harness is taken down, including after a test that
    // stopped halfway.
    void TearDown() override
    {
        briefing_screen(2);
        MenuHarness::TearDown();
    }
    // One frame of the screen after `ms` milliseconds. The default of 40 is one clock step. The
    // result is 1 while the briefing stays up and 2 when it ends.
    int brief(uint32_t ms = 40)
    {
        plat_clock_advance(ms);
        return briefing_screen(0);
    }
    // Reads the whole file by its size, so the comparison covers every byte.
    std::string pack_text(const char* name)
    {
        std::vector<char> b(pack_file_size(name));
        pack_read(name, b.data(), uint32_t(b.size()));
        return std::string(b.begin(), b.end());
    }
};

TEST_F(BriefingScreenTest, MissionOneEcoLoadsStageZeroSideOne)
{
    ASSERT_EQ(brief(), 1) << fe_load_failure();
    EXPECT_EQ(briefing_loaded_kind, 1);
    ASSERT_NE(briefing_panes[0].text, nullptr);
    EXPECT_EQ(std::string(briefing_panes[0].text, briefing_panes[0].length), pack_text("m0_1a.txt"));
    EXPECT_EQ(std::string(briefing_panes[1].text, briefing_panes[1].length), pack_text("m0_1b.txt"));
    EXPECT_GT(briefing_script.track_count, 0);
    // The mission's movie plays once (the movie layer stands in the fallback film for it), then
    // the fallback loops.
    EXPECT_EQ(briefing_movie, 3);
    brief(40);
    brief(5000);
    EXPECT_EQ(briefing_movie, 26);
}

TEST_F(BriefingScreenTest, ClockCountsWholeStepsAndCarriesTheRest)
{
    // The first call only loads and leaves the clock at 0, so the ten calls after it give 10.
    ASSERT_EQ(brief(), 1);
    for (int k = 0; k < 10; ++k)
        brief(40);
    EXPECT_EQ(briefing_clock, 10);
    // 100 ms are two steps with 20 ms left over. The 20 ms below complete a third, while 39 ms
    // fall one short.
    brief(100);
    EXPECT_EQ(briefing_clock, 12);
    brief(20);
    EXPECT_EQ(briefing_clock, 13);
    brief(39);
    EXPECT_EQ(briefing_clock, 13);
}

TEST_F(BriefingScreenTest, ClockLoopsAfterTheEnd)
{
    ASSERT_EQ(brief(), 1);
    const int32_t end = briefing_script.end_time, loop = briefing_script.loop_time;
    ASSERT_GT(end, loop);
    // The end itself still belongs to the pass. The clock goes back to the loop time, not to 0, on
    // the step after it.
    brief(uint32_t(end) * 40);
    EXPECT_EQ(briefing_clock, end);
    EXPECT_FALSE(briefing_first_pass_done);
    brief(40);
    EXPECT_EQ(briefing_clock, loop);
    EXPECT_TRUE(briefing_first_pass_done);
}

TEST_F(BriefingScreenTest, AnyKeyOrLeftClickEndsItARightClickDoesNot)
{
    ASSERT_EQ(brief(), 1);
    mouse_state.buttons = MOUSE_RIGHT_DOWN;
    EXPECT_EQ(brief(), 1);
    mouse_state.buttons = 0;
    // A frame with no button down, so the left button that follows counts as newly pressed.
    EXPECT_EQ(brief(), 1);
    mouse_state.buttons = MOUSE_LEFT_DOWN;
    EXPECT_EQ(brief(), 2);
    EXPECT_EQ(brief(), 1) << "a held button does not end it again";
    mouse_state.buttons = 0;
    any_key_pressed = true;
    EXPECT_EQ(brief(), 2);
    // The screen clears the flag when it acts on it, so the same key does not reach the next
    // screen.
    EXPECT_FALSE(any_key_pressed);
}

// A key pressed before the briefing appeared (the one that ended the story, or one that came as
// the story ended by itself) leaves it up; the next key ends it.
TEST_F(BriefingScreenTest, AKeyFromBeforeItAppearedDoesNotEndIt)
{
    any_key_pressed = true;
    ASSERT_EQ(brief(), 1) << fe_load_failure();
    EXPECT_EQ(brief(), 1);
    any_key_pressed = true;
    EXPECT_EQ(brief(), 2);
}

TEST_F(BriefingScreenTest, RegistryBackToBaselineAfterTwelveCycles)
{
    const int baseline = image_count;
    for (int cycle = 0; cycle < 12; ++cycle) {
        // Gives missions 1, 4, 5, 8 and so on up to 24: one for each stage, with the sides taking
        // turns.
        current_mission = 1 + cycle * 2 + (cycle & 1);
        player_side = current_mission & 1;
        ASSERT_EQ(brief(), 1) << "cycle " << cycle << ": " << fe_load_failure();
        for (int k = 0; k < 5; ++k)
            brief(400);
        // Shows that images were really loaded, without which the return to the baseline would
        // prove nothing.
        EXPECT_GT(image_count, baseline);
        EXPECT_EQ(briefing_screen(2), 1);
        EXPECT_EQ(image_count, baseline) << "cycle " << cycle;
        EXPECT_EQ(briefing_loaded_kind, 0);
    }
}

} // namespace
