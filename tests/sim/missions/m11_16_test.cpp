// Campaign missions 11-16 on the demo pack: the mine-field chain and its bonus (11/12), the
// technology boxes (13/14) and the SERV drones with the 120-second base phase (15/16).
#include "sim/campaign.h"
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class MissionM11To16 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mission_kit_open()); }
    void TearDown() override { mission_kit_close(); }
};

int32_t score() { return player_score[net_own_slot]; }
int32_t state(int i) { return int32_t(mission_state[i]); }

void remove_object(int32_t o) { object_remove(objects[o].list_slot); }

std::vector<int32_t> in_region(int code, int r)
{
    std::vector<int32_t> v;
    for (int32_t o : mission_kit_objects_of(code))
        if (objects[o].region == r)
            v.push_back(o);
    return v;
}

void expect_marker_at_region(int m, int r)
{
    const region_box& b = region_boxes[r];
    EXPECT_FLOAT_EQ(mission_markers[m].x, 0.5f * (b.min[0] + b.max[0])) << "marker " << m << " region " << r;
    EXPECT_FLOAT_EQ(mission_markers[m].z, 0.5f * (b.min[2] + b.max[2])) << "marker " << m << " region " << r;
}

bool hidden(int m) { return mission_markers[m].x >= MARKER_HIDDEN_X; }

// Places n EB mines in region r; a placed object without a life is gone on its first update.
void place_mines(int r, int n)
{
    for (int k = 0; k < n; ++k)
        ASSERT_GE(mission_kit_place_in_region(r, 163, 400.0f + 150.0f * float(k), 100000), 0);
}

// An LM flare in region r for the next seconds.
int32_t place_flare(int r) { return mission_kit_place_in_region(r, 155, 500.0f, 4000); }

// Runs the mission's next second with mission_seconds set so that it is second s.
void run_second(uint32_t s)
{
    mission_seconds = s - 1;
    mission_kit_run(1);
}

// ---------------------------------------------------------------------------------------------
// Missions 11 and 12.

struct mine_case {
    int mission;
    uint8_t guard_code;
    int mine_regions[5]; // in chain order
    int pick_regions[5];
};
const mine_case mine_cases[2] = {
    {11, 12, {7, 5, 2, 0, 8}, {6, 4, 3, 1, 9}},
    {12, 11, {6, 4, 3, 1, 9}, {7, 5, 2, 0, 8}},
};

TEST_F(MissionM11To16, MineFieldGuardsPatrolBesideTheirRegions)
{
    for (const mine_case& c : mine_cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        ASSERT_GE(region_count, 10);
        for (int k = 0; k < 5; ++k) {
            const std::vector<int32_t> g = mission_kit_group(5 + k);
            ASSERT_EQ(g.size(), 3u) << "group " << 5 + k;
            const region_box& b = region_boxes[c.mine_regions[k]];
            for (int32_t o : g) {
                EXPECT_EQ(objects[o].class_code, c.guard_code);
                EXPECT_EQ(mission_pilot_order_kind(o), 7);
                // Beside the box on the guards' side, at its near edge.
                if (c.mission == 11) {
                    EXPECT_LT(objects[o].x, b.min[0]);
                    EXPECT_GE(objects[o].x, b.min[0] - 1440.0f - 1.0f);
                } else {
                    EXPECT_GT(objects[o].x, b.max[0]);
                    EXPECT_LE(objects[o].x, b.max[0] + 1440.0f + 640.0f + 1.0f);
                }
                EXPECT_NEAR(objects[o].z, b.min[2], 160.0f);
            }
        }
    }
}

TEST_F(MissionM11To16, TheChainPointsAtItemsThenAtMineRegions)
{
    for (const mine_case& c : mine_cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        mission_kit_run(1);
        EXPECT_EQ(mission_countdown, 899);
        expect_marker_at_region(0, c.pick_regions[0]);
        EXPECT_TRUE(hidden(1));
        // The item is picked up: the mine region of the pair is next.
        const std::vector<int32_t> items = in_region(101, c.pick_regions[0]);
        ASSERT_FALSE(items.empty());
        for (int32_t o : items)
            remove_object(o);
        mission_kit_run(1);
        EXPECT_TRUE(hidden(0));
        expect_marker_at_region(1, c.mine_regions[0]);
        EXPECT_EQ(mission_markers[1].marker_inside_flag, 0u);
        // Two mines are not enough; the third moves the walk on to the next pair's item.
        place_mines(c.mine_regions[0], 2);
        mission_kit_run(1);
        expect_marker_at_region(1, c.mine_regions[0]);
        place_mines(c.mine_regions[0], 1);
        mission_kit_run(1);
        EXPECT_EQ(mission_region_class_count(c.mine_regions[0], 163), 3);
        expect_marker_at_region(0, c.pick_regions[1]);
        EXPECT_TRUE(hidden(1));
        EXPECT_EQ(mission_end_request, 0);
    }
}

TEST_F(MissionM11To16, ThePlayerInsideTheMineRegionSetsTheInsideFlag)
{
    ASSERT_EQ(mission_kit_start(11), 1);
    for (int32_t o : in_region(101, 6))
        remove_object(o);
    const int32_t v = mission_player_vehicle();
    ASSERT_GE(v, 0);
    mission_kit_run(1);
    EXPECT_EQ(mission_markers[1].marker_inside_flag, 0u);
    // Moved into region 7 (the compass only reads the position).
    const region_box& b = region_boxes[7];
    objects[v].x = 0.5f * (b.min[0] + b.max[0]);
    objects[v].z = 0.5f * (b.min[2] + b.max[2]);
    objects[v].y = 3000.0f;
    mission_tick();
    EXPECT_EQ(mission_markers[1].marker_inside_flag, 1u);
    objects[v].x = b.max[0]; // on the boundary: not strictly inside
    mission_tick();
    EXPECT_EQ(mission_markers[1].marker_inside_flag, 0u);
}

struct mine_end_case {
    const char* what;
    int mines[5];     // per mine region in chain order
    bool remove_items;
    uint32_t second;  // the second the end is checked at
    int request;      // 0: no end yet
    int32_t bonus;
};
const mine_end_case mine_end_cases[] = {
    {"time limit, nothing mined", {0, 0, 0, 0, 0}, false, 900, 1, 0},
    {"time limit, 3 and 5 and 2 mines", {3, 5, 2, 0, 0}, false, 900, 2, 600 + 1000},
    {"time limit, 4 and 9 mines", {0, 4, 0, 0, 9}, false, 900, 2, 800 + 1000},
    {"a second before the limit", {3, 0, 0, 0, 0}, false, 899, 0, 0},
    {"chain done at second 600", {3, 3, 3, 3, 3}, true, 600, 2, 5 * 600 - 900},
    {"chain done at second 600 with full fields", {5, 4, 6, 3, 3}, true, 600, 2, 1000 + 800 + 1000 + 600 + 600 - 900},
    {"a field short of the end", {3, 3, 3, 3, 2}, true, 600, 0, 0},
};

TEST_F(MissionM11To16, TheMineFieldsEndWithTheirBonus)
{
    for (const mine_case& c : mine_cases)
        for (const mine_end_case& e : mine_end_cases) {
            SCOPED_TRACE(std::to_string(c.mission) + ": " + e.what);
            ASSERT_EQ(mission_kit_start(c.mission), 1);
            mission_kit_run(1);
            ASSERT_EQ(mission_end_request, 0);
            // Between two mission seconds (region counts follow spawns and removals at once).
            if (e.remove_items)
                for (int32_t o : mission_kit_objects_of(101))
                    remove_object(o);
            for (int k = 0; k < 5; ++k)
                place_mines(c.mine_regions[k], e.mines[k]);
            const int32_t before = score();
            run_second(e.second);
            EXPECT_EQ(mission_end_request, e.request);
            EXPECT_EQ(score() - before, e.bonus);
        }
}

// ---------------------------------------------------------------------------------------------
// Missions 13 and 14.

TEST_F(MissionM11To16, TechnologyBoxMissionsKeepTheirPatrols)
{
    const struct {
        int mission;
        uint8_t codes[3];
    } cases[] = {{13, {2, 4, 6}}, {14, {1, 3, 5}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        EXPECT_TRUE(mission_kit_objects_of(20).empty()) << "no list-B turrets in missions 13/14";
        mission_kit_run(8);
        const int sizes[3] = {4, 2, 1};
        for (int g = 0; g < 3; ++g) {
            const std::vector<int32_t> members = mission_kit_group(11 + g);
            EXPECT_EQ(int(members.size()), sizes[g]) << "group " << 11 + g;
            for (int32_t o : members) {
                EXPECT_EQ(objects[o].class_code, c.codes[g]);
                EXPECT_EQ(mission_pilot_order_kind(o), 7);
            }
        }
        // A lost member is replaced.
        const int32_t lost = mission_kit_group(13).front();
        ASSERT_TRUE(mission_kit_kill(lost));
        mission_kit_run(3);
        EXPECT_EQ(mission_kit_group(13).size(), 1u);
        EXPECT_NE(mission_kit_group(13).front(), lost);
        EXPECT_EQ(mission_countdown, 900 - int32_t(mission_seconds));
    }
}

TEST_F(MissionM11To16, ABoxIsDetectedFollowedAndPickedUp)
{
    ASSERT_EQ(mission_kit_start(13), 1);
    mission_kit_run(1);
    EXPECT_FALSE(mission_kit_said("Technology box detected. Follow the white arrow!"));
    EXPECT_TRUE(hidden(0));
    const int32_t a = mission_kit_place(102, 1000.0f, 3000.0f, 2000.0f, 100000);
    const int32_t b = mission_kit_place(102, -3000.0f, 3000.0f, 5000.0f, 100000);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    mission_kit_run(1);
    // The last box in the object list is taken.
    EXPECT_EQ(mission_kit_said_count("Technology box detected. Follow the white arrow!"), 1);
    EXPECT_EQ(state(2), b);
    EXPECT_EQ(state(3), objects[b].serial);
    mission_kit_run(1);
    EXPECT_FLOAT_EQ(mission_markers[0].x, objects[b].x);
    EXPECT_FLOAT_EQ(mission_markers[0].z, objects[b].z);
    EXPECT_EQ(mission_kit_said_count("Technology box detected. Follow the white arrow!"), 1) << "said once per box";
    // Picked up: counted, markers hidden, then the other box is taken.
    remove_object(b);
    mission_event(ME_PICKED_UP, mission_player_vehicle(), -1, 0);
    EXPECT_EQ(state(1), 1);
    EXPECT_EQ(state(2), 0);
    EXPECT_EQ(state(3), 0);
    EXPECT_TRUE(hidden(0));
    EXPECT_TRUE(hidden(1));
    EXPECT_TRUE(mission_kit_said("You picked up a technology box."));
    mission_kit_run(1);
    EXPECT_EQ(state(2), a);
    EXPECT_EQ(mission_kit_said_count("Technology box detected. Follow the white arrow!"), 2);
    EXPECT_EQ(mission_end_request, 0);
}

TEST_F(MissionM11To16, AStaleBoxWordDoesNotFollowAnotherObject)
{
    ASSERT_EQ(mission_kit_start(14), 1);
    mission_kit_run(1);
    // After a pick-up the words read box 0 with serial 0; an effect (serial 0) in slot 0 or a
    // restored word naming some other object must not be followed.
    const int32_t other = mission_base_command(0);
    ASSERT_GE(other, 0);
    mission_state[2] = uint32_t(other);
    mission_state[3] = uint32_t(objects[other].serial);
    mission_kit_run(1);
    EXPECT_TRUE(hidden(0));
    mission_state[2] = 0xFFFFFFF0u;
    mission_state[3] = 12345;
    mission_kit_run(1);
    EXPECT_TRUE(hidden(0));
    EXPECT_EQ(mission_end_request, 0);
}

struct box_end_case {
    const char* what;
    int32_t boxes_before; // state[1] before the second
    bool pick_up;         // one more pick-up during the second
    uint32_t second;
    int request;
    int32_t bonus;
};
const box_end_case box_end_cases[] = {
    {"seventh box at second 400", 6, true, 400, 2, 16000 - 4000},
    {"seventh box at second 20", 6, true, 20, 2, 16000 - 200},
    {"eight boxes (two pick-ups in one second)", 8, false, 30, 2, 16000 - 300},
    {"six boxes at second 500", 5, true, 500, 0, 0},
    {"time limit with two boxes", 2, false, 900, 2, 2000},
    {"time limit with no box", 0, false, 900, 1, 0},
    {"a second before the limit", 3, false, 899, 0, 0},
};

TEST_F(MissionM11To16, TechnologyBoxesEndWithTheirBonus)
{
    for (int m : {13, 14})
        for (const box_end_case& e : box_end_cases) {
            SCOPED_TRACE(std::to_string(m) + ": " + e.what);
            ASSERT_EQ(mission_kit_start(m), 1);
            mission_kit_run(1);
            mission_state[1] = uint32_t(e.boxes_before);
            const int32_t before = score();
            mission_seconds = e.second - 1;
            for (int t = 0; t < 39; ++t)
                mission_kit_tick();
            if (e.pick_up)
                mission_event(ME_PICKED_UP, mission_player_vehicle(), -1, 0);
            mission_kit_tick();
            ASSERT_EQ(mission_seconds, e.second);
            EXPECT_EQ(mission_end_request, e.request);
            EXPECT_EQ(score() - before, e.bonus);
        }
}

// ---------------------------------------------------------------------------------------------
// Missions 15 and 16.

struct drone_case {
    int mission;
    uint8_t transporter, drone;
    float marker_a[2];
    int region;
    int enemy_side;
    const char* first;
    const char* second;
    const char* last;
    const char* diving;
    float main_building[2];
    const char* main_message;
    const char* succeeded;
    const char* failed;
};
const drone_case drone_cases[2] = {
    {15, 8, 13, {14880.0f, 23200.0f}, 0, 0, "First Eco SERV drone starting.", "Second Eco SERV drone starting.",
     "Last Eco SERV drone starting.",
     "Eco SERV drones going to explode at Davurur base!", {20000.0f, 24160.0f},
     "Now target the main building of Davurur base with LM Flares.",
     "Mission A succeeded. Now completely destroy the Davurur Tech base in 120 seconds.",
     "Mission A failed. Now completely destroy the Davurur Tech base in 120 seconds."},
    {16, 7, 14, {-11040.0f, -15200.0f}, 1, 1, "First Pro SERV drone starting.", "Second Pro SERV drone starting.",
     "Last Pro SERV drone starting.",
     "Pro SERV drones going to explode at Eco base!", {-18400.0f, -16800.0f},
     "Now target the main building of Eco system base with LM Flares.",
     "Mission A succeeded. Now completely destroy the Eco system base in 120 seconds.",
     "Mission A failed. Now completely destroy the Eco System base in 120 seconds."},
};

// Undocks the player and runs until all eight drones are out (or a bound passes).
bool launch_all_drones()
{
    send_undock(mission_player_vehicle());
    mission_kit_run(300, [] { return mission_state[3] == 0; });
    return mission_state[3] == 0;
}

float dive_x(int mission, int k) { return cell_world_x(float(mission == 15 ? 186 + k : (k < 4 ? 70 : 71))); }

TEST_F(MissionM11To16, DronesWaitForThePlayerThenLaunchAndDiveOnTheFlare)
{
    for (const drone_case& c : drone_cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        ASSERT_GE(region_count, 2);
        EXPECT_EQ(objects[state(0)].class_code, c.transporter);
        EXPECT_EQ(state(1), 6);
        EXPECT_EQ(state(2), 6);
        EXPECT_EQ(state(3), 8);
        EXPECT_FLOAT_EQ(mission_markers[0].x, c.marker_a[0]);
        EXPECT_FLOAT_EQ(mission_markers[0].z, c.marker_a[1]);
        // The docked player holds the drones back.
        mission_kit_run(5);
        EXPECT_EQ(state(3), 8);
        EXPECT_FALSE(mission_kit_said(c.first));
        ASSERT_TRUE(launch_all_drones());
        // Eight launches, announced in order.
        std::vector<std::string> starts;
        for (const std::string& text : mission_kit_messages())
            if (text.find("SERV drone starting.") != std::string::npos)
                starts.push_back(text);
        ASSERT_EQ(starts.size(), 8u);
        EXPECT_EQ(starts.front(), c.first);
        EXPECT_EQ(starts[1], c.second);
        EXPECT_EQ(starts.back(), c.last);
        std::vector<int32_t> drones;
        for (int k = 0; k < 8; ++k) {
            const int32_t d = state(5 + k);
            ASSERT_GE(d, 0) << k;
            EXPECT_EQ(objects[d].class_code, c.drone);
            EXPECT_EQ(objects[d].group, 12);
            drones.push_back(d);
        }
        EXPECT_EQ(state(15), 0);
        // The flare in the region sends each drone to its own point.
        ASSERT_GE(place_flare(c.region), 0);
        mission_kit_run(1);
        EXPECT_EQ(state(15), 1);
        for (int k = 0; k < 8; ++k) {
            if (!mission_object_alive(drones[size_t(k)], objects[drones[size_t(k)]].serial))
                continue;
            EXPECT_EQ(mission_pilot_order_kind(drones[size_t(k)]), 9) << k;
            const pilot& p = pilots[vehicles[objects[drones[size_t(k)]].record].pilot];
            EXPECT_FLOAT_EQ(p.point_a[0], dive_x(c.mission, k)) << k;
            EXPECT_FLOAT_EQ(p.point_a[2], c.mission == 15 ? 26080.0f : -14880.0f) << k;
        }
        mission_kit_run(8);
        EXPECT_TRUE(mission_kit_said(c.diving));
        EXPECT_EQ(mission_end_request, 0);
    }
}

// The scripted places of level 13: the flare regions hold the first marker and the enemy base's
// turret sites; the main buildings are the base commands.
TEST_F(MissionM11To16, TheDroneLevelPutsTheBasesWhereTheScriptsLook)
{
    for (const drone_case& c : drone_cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        const region_box& b = region_boxes[c.region];
        EXPECT_TRUE(b.min[0] < c.marker_a[0] && c.marker_a[0] < b.max[0] && b.min[2] < c.marker_a[1] &&
                    c.marker_a[1] < b.max[2]);
        const int32_t cmd = mission_base_command(c.enemy_side);
        ASSERT_GE(cmd, 0);
        EXPECT_FLOAT_EQ(objects[cmd].x, c.main_building[0]);
        EXPECT_FLOAT_EQ(objects[cmd].z, c.main_building[1]);
        if (c.mission == 16) {
            EXPECT_TRUE(mission_inside_region(cmd, 1, true)) << "the eco base lies in region 1";
        }
    }
}

// The enemy transporter is sent to the next turret site each time it reports its build done (the
// status is set here: the build itself is the AI's).
TEST_F(MissionM11To16, TheEnemyTransporterIsSentSiteBySite)
{
    const struct {
        int mission;
        uint8_t turret;
        float first[2], sites[2][2]; // the set-up's site, then those of state[1] = 6 and 5
    } cases[] = {
        {15, 20, {12320.0f, 23200.0f}, {{13920.0f, 22560.0f}, {15200.0f, 23520.0f}}},
        {16, 19, {-8480.0f, -18080.0f}, {{-9440.0f, -17760.0f}, {-10080.0f, -16800.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        const int32_t t = state(0);
        ASSERT_GE(t, 0);
        pilot& p = pilots[vehicles[objects[t].record].pilot];
        mission_kit_run(2);
        EXPECT_EQ(mission_pilot_order_kind(t), 12);
        EXPECT_EQ(vehicles[objects[t].record].cargo_role, c.turret) << "the kit it builds";
        EXPECT_FLOAT_EQ(p.point_a[0], c.first[0]);
        EXPECT_FLOAT_EQ(p.point_a[2], c.first[1]);
        EXPECT_EQ(state(1), 6);
        for (int k = 0; k < 2; ++k) {
            p.order_status = 2;
            mission_tick();
            EXPECT_EQ(state(1), 5 - k);
            EXPECT_EQ(mission_pilot_order_kind(t), 12);
            EXPECT_FLOAT_EQ(p.point_a[0], c.sites[k][0]);
            EXPECT_FLOAT_EQ(p.point_a[2], c.sites[k][1]);
            EXPECT_EQ(objects[t].group, 13);
        }
        // Nothing more once the builds are used up.
        mission_state[1] = 0;
        p.order_status = 2;
        mission_tick();
        EXPECT_EQ(p.order_status, 2);
    }
}

TEST_F(MissionM11To16, DronesCountWhenTheyExplodeAndAreForgottenWhenKilled)
{
    ASSERT_EQ(mission_kit_start(15), 1);
    ASSERT_TRUE(launch_all_drones());
    ASSERT_GE(place_flare(0), 0);
    mission_kit_run(1);
    const int32_t a = state(5), b = state(6);
    ASSERT_EQ(mission_pilot_order_kind(a), 9);
    mission_event(ME_ORDER_DONE, a, -1, 0);
    EXPECT_EQ(state(14), 1);
    EXPECT_EQ(state(5), -1);
    mission_event(ME_ORDER_DONE, a, -1, 0);
    EXPECT_EQ(state(14), 1) << "a forgotten drone counts once";
    mission_event(ME_KILL, -1, b, 0);
    EXPECT_EQ(state(6), -1);
    EXPECT_EQ(state(14), 1);
}

// All eight drones out and gone, `hits` of them through: the phase begins. The player stays docked
// (an undocked player left idle for minutes can be lost, which fails the mission).
void reach_phase(int hits)
{
    mission_kit_run(1);
    mission_state[3] = 0;
    for (int k = 5; k <= 12; ++k)
        mission_state[k] = 0xFFFFFFFFu;
    mission_state[14] = uint32_t(hits);
    mission_kit_run(5, [] { return mission_state[13] != 0; });
    ASSERT_EQ(state(13), 1);
}

TEST_F(MissionM11To16, ThePhaseEndsWhenTheBaseCommandFallsOrAfter120Seconds)
{
    for (const drone_case& c : drone_cases) {
        SCOPED_TRACE(c.mission);
        // Base command destroyed at the phase's 30th second with two drones through.
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        reach_phase(2);
        EXPECT_TRUE(mission_kit_said(c.succeeded));
        EXPECT_EQ(state(15), 2);
        EXPECT_TRUE(hidden(0));
        const int32_t cmd = mission_base_command(c.enemy_side);
        ASSERT_GE(cmd, 0);
        EXPECT_FLOAT_EQ(mission_markers[1].x, objects[cmd].x);
        EXPECT_FLOAT_EQ(mission_markers[1].z, objects[cmd].z);
        EXPECT_EQ(mission_countdown, 120 - state(16));
        mission_kit_run(29 - state(16));
        ASSERT_EQ(state(16), 29);
        EXPECT_EQ(mission_countdown, 91);
        ASSERT_EQ(mission_end_request, 0);
        ASSERT_TRUE(mission_kit_zero_hit_points(cmd));
        int32_t before = score();
        mission_kit_run(1);
        EXPECT_EQ(mission_end_request, 2);
        EXPECT_EQ(score() - before, (2 * 20 - 30 + 170) * 100);

        // No drone through and the base standing: failed at 120 s with nothing.
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        reach_phase(0);
        EXPECT_TRUE(mission_kit_said(c.failed));
        before = score();
        const int ran = mission_kit_run(200);
        EXPECT_EQ(mission_end_request, 1);
        EXPECT_EQ(state(16), 120);
        EXPECT_LE(ran, 120);
        EXPECT_EQ(score() - before, 0);
    }
}

TEST_F(MissionM11To16, ThePhaseWithDronesThroughPaysPerDroneAtTheLimit)
{
    ASSERT_EQ(mission_kit_start(16), 1);
    reach_phase(3);
    mission_state[16] = 118;
    const int32_t before = score();
    mission_kit_run(1);
    EXPECT_EQ(mission_end_request, 0);
    mission_kit_run(1);
    EXPECT_EQ(mission_end_request, 2);
    EXPECT_EQ(score() - before, 3 * 2000);
}

TEST_F(MissionM11To16, AStalePhaseCountPastTheLimitEndsThePhase)
{
    ASSERT_EQ(mission_kit_start(15), 1);
    reach_phase(1);
    mission_state[16] = 500; // a value left from another world
    mission_kit_run(1);
    EXPECT_EQ(mission_end_request, 2);
}

TEST_F(MissionM11To16, TheMainBuildingStepAndTheInsideFlags)
{
    for (const drone_case& c : drone_cases) {
        SCOPED_TRACE(c.mission);
        ASSERT_EQ(mission_kit_start(c.mission), 1);
        const int32_t v = mission_player_vehicle();
        ASSERT_GE(v, 0);
        mission_kit_run(1);
        EXPECT_EQ(mission_markers[0].marker_inside_flag, 0u);
        // Escort and transporter gone, no launches left.
        mission_state[2] = 0;
        for (int g : {10, 11, 13, 14})
            for (int32_t o : mission_kit_group(g))
                mission_kit_kill(o);
        mission_kit_run(3, [] { return mission_state[4] != 0; });
        EXPECT_EQ(state(4), 1);
        EXPECT_TRUE(mission_kit_said(c.main_message));
        EXPECT_FLOAT_EQ(mission_markers[0].x, c.main_building[0]);
        EXPECT_FLOAT_EQ(mission_markers[0].z, c.main_building[1]);
        // The player inside the flare region while no flare was thrown.
        const region_box& b = region_boxes[c.region];
        objects[v].x = 0.5f * (b.min[0] + b.max[0]);
        objects[v].z = 0.5f * (b.min[2] + b.max[2]);
        objects[v].y = 5000.0f;
        mission_tick();
        EXPECT_EQ(mission_markers[0].marker_inside_flag, 1u);
        // In the phase, only mission 16 flags marker B for the player inside region 1.
        mission_state[3] = 0;
        mission_state[13] = 1;
        mission_state[16] = 10;
        mission_markers[1].marker_inside_flag = 1;
        mission_tick();
        EXPECT_EQ(mission_markers[1].marker_inside_flag, c.mission == 16 ? 1u : 0u);
    }
}

// Words a restored game may bring: counts beyond the tables launch and build nothing, object words
// naming no object order nothing (the sanitizer watches the reads).
TEST_F(MissionM11To16, RestoredDroneWordsOutOfRangeAreHarmless)
{
    for (int m : {15, 16}) {
        SCOPED_TRACE(m);
        ASSERT_EQ(mission_kit_start(m), 1);
        send_undock(mission_player_vehicle());
        for (int k = 0; k < 13; ++k)
            mission_state[k] = 0xFFFFFF00u + uint32_t(k);
        mission_state[1] = 77;
        mission_state[3] = 99;
        const int32_t drones = mission_class_count(m == 15 ? 13 : 14);
        mission_kit_run(3);
        EXPECT_EQ(state(1), 77);
        EXPECT_EQ(state(3), 99);
        EXPECT_EQ(mission_class_count(m == 15 ? 13 : 14), drones);
        // A drone launch reads the previous drone's word: here one naming no object.
        mission_state[3] = 3;
        mission_kit_run(2);
        EXPECT_LT(state(3), 3);
        ASSERT_GE(place_flare(m == 15 ? 0 : 1), 0);
        mission_kit_run(1);
        EXPECT_EQ(state(15), 1);
        mission_event(ME_ORDER_DONE, -5, -1, 0);
        mission_event(ME_KILL, -1, 123456, 0);
        EXPECT_EQ(mission_end_request, 0);
    }
}

} // namespace
