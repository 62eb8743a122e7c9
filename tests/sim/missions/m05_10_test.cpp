// Missions 5-10 on the demo pack: the sonar posts (5, 6), the SERV drones against the pro base (7, 8)
// and the turret sites cleared and marked with LM flares (9, 10).
//
// The demo terrain has no height in layers 2 and 3 outside its rock arches, so the AI's go-to, build
// and dive points lie below the floor and those orders never finish by themselves: where a test needs
// a finished order it sets the pilot's order status or logs the order's event 13 itself.
#include "sim/campaign.h"
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int32_t NO_DRONE = -1;

int32_t word(int i) { return int32_t(mission_state[i]); }

void kill_all(const std::vector<int32_t>& objects_to_kill)
{
    for (int32_t o : objects_to_kill)
        mission_kit_kill(o);
}

// An object of class `code` standing on the floor at world (x, z).
int32_t place_on_floor(uint8_t code, float x, float z)
{
    return mission_kit_place(code, x, terrain_height_at(0, x, z), z);
}

// An LM flare at rest in region box r (the flare needs a life or it burns out at once).
int32_t flare_in_region(int r) { return mission_kit_place_in_region(r, 155, 500.0f, 40000); }

pilot& pilot_of(int32_t o) { return pilots[live_vehicle_record(o)->pilot]; }

class Missions5To10 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mission_kit_open()); }
    void TearDown() override { mission_kit_close(); }

    void start(int m)
    {
        ASSERT_EQ(mission_kit_start(m), 1);
        score0 = player_score[0];
    }
    int32_t bonus() const { return player_score[0] - score0; }
    // Runs until the mission ends (at most `limit` seconds); the second it ended, 0 when it did not.
    uint32_t run_to_end(int limit)
    {
        mission_kit_run(limit);
        return mission_end_request ? mission_seconds : 0;
    }
    // Kills the objects and ticks until they are gone, then takes the score from there (a kill may
    // itself score when the vehicle goes).
    void kill_then_rebase(const std::vector<int32_t>& victims, int group)
    {
        kill_all(victims);
        for (int t = 0; t < 40 && mission_group_count(group) > 0 && !mission_end_request; ++t)
            mission_kit_tick();
        ASSERT_EQ(mission_end_request, 0);
        score0 = player_score[0];
    }
    void undock_player()
    {
        const int32_t p = mission_player_vehicle();
        ASSERT_GE(p, 0);
        vehicle_undock(p);
        for (int t = 0; t < 400 && mission_docking_flags(p) != 0; ++t)
            mission_kit_tick();
        ASSERT_EQ(mission_docking_flags(p), 0u);
    }

    int32_t score0 = 0;
};

// ---------------------------------------------------------------------------------------------
// Missions 5 and 6.

TEST_F(Missions5To10, Mission5LaunchesTheBuildersAtSecond100AndJudgesThePostsWhenTheyAreGone)
{
    struct row {
        int posts;
        int request;
        int32_t bonus;
    };
    for (const row& r : {row{4, 2, 4000}, row{3, 1, 0}, row{5, 1, 0}, row{0, 1, 0}}) {
        SCOPED_TRACE(r.posts);
        start(5);
        EXPECT_EQ(mission_kit_group(13).size(), 3u) << "the pro attack drones over the sites";
        EXPECT_EQ(mission_class_count(63), 0) << "the level has no eco sonar post";
        mission_kit_run(99);
        EXPECT_EQ(mission_group_count(12), 0);
        mission_kit_run(1);
        const std::vector<int32_t> builders = mission_kit_group(12);
        ASSERT_EQ(builders.size(), 4u);
        for (int32_t t : builders) {
            EXPECT_EQ(objects[t].class_code, 7);
            EXPECT_EQ(mission_pilot_order_kind(t), 12);
        }
        mission_kit_run(1);
        // Marker A is on the builder with the lowest pool index.
        int32_t first = builders[0];
        for (int32_t t : builders)
            first = t < first ? t : first;
        EXPECT_NEAR(mission_markers[0].x, objects[first].x, 200.0f);
        EXPECT_NEAR(mission_markers[0].z, objects[first].z, 200.0f);
        EXPECT_EQ(mission_end_request, 0);

        for (int k = 0; k < r.posts; ++k)
            ASSERT_GE(place_on_floor(63, -2880.0f + 640.0f * float(k), 1280.0f), 0);
        ASSERT_EQ(mission_class_count(63), r.posts);
        kill_then_rebase(builders, 12);
        EXPECT_GT(run_to_end(3), 101u);
        EXPECT_EQ(mission_end_request, r.request);
        EXPECT_EQ(bonus(), r.bonus);
    }
}

TEST_F(Missions5To10, AFinishedBuilderLeavesGroup12AndAKillInGroup11IsCounted)
{
    start(6);
    const std::vector<int32_t> builders = mission_kit_group(12);
    ASSERT_EQ(builders.size(), 4u);
    EXPECT_EQ(mission_kit_group(13).size(), 6u) << "the eco escorts";
    mission_event(ME_ORDER_DONE, builders[1], -1, 0);
    EXPECT_EQ(objects[builders[1]].group, 1);
    EXPECT_EQ(mission_group_count(12), 3);
    // An escort moved into group 11 counts when killed.
    const int32_t escort = mission_kit_group(13)[0];
    object_set_group(escort, 11);
    ASSERT_TRUE(mission_kit_kill(escort));
    EXPECT_EQ(word(1), 1);
    mission_kit_run(1);
    EXPECT_EQ(mission_end_request, 0);
}

TEST_F(Missions5To10, Mission6IsWonWhenTheBuildersDieBeforeAnyPostStands)
{
    start(6);
    mission_kit_run(2);
    EXPECT_LT(mission_markers[0].x, MARKER_HIDDEN_X) << "marker A on a builder";
    kill_then_rebase(mission_kit_group(12), 12);
    EXPECT_NE(run_to_end(3), 0u);
    EXPECT_EQ(mission_end_request, 2);
    EXPECT_EQ(bonus(), 4000);
}

TEST_F(Missions5To10, Mission6IsLostAfterMoreThan30SecondsInARowWithFourPosts)
{
    start(6);
    for (int k = 0; k < 4; ++k)
        ASSERT_GE(place_on_floor(63, -2880.0f + 640.0f * float(k), 1280.0f), 0);
    kill_all(mission_kit_group(12));
    mission_kit_run(20, [] { return word(0) == 20; });
    ASSERT_EQ(word(0), 20);
    // A fifth post breaks the run of seconds.
    const int32_t fifth = place_on_floor(63, 2000.0f, 2000.0f);
    ASSERT_GE(fifth, 0);
    mission_kit_run(1);
    EXPECT_EQ(word(0), 0);
    ASSERT_TRUE(mission_kit_kill(fifth));
    mission_kit_run(1, [] { return word(0) == 1; });
    ASSERT_EQ(word(0), 1) << "the wrecked fifth post no longer counts";
    const uint32_t counting_from = mission_seconds;
    EXPECT_EQ(run_to_end(40), counting_from + 30);
    EXPECT_EQ(word(0), 31);
    EXPECT_EQ(mission_end_request, 1);
    EXPECT_EQ(bonus(), 0);
}

// ---------------------------------------------------------------------------------------------
// Missions 7 and 8.

const char* const SERV_STARTS[4] = {"First Eco SERV drone starting.", "Second Eco SERV drone starting.",
                                    "Third Eco SERV drone starting.", "Last Eco SERV drone starting."};

class Mission7 : public Missions5To10 {
protected:
    // Undocks the player and runs until the four drones are out; their launch seconds.
    std::vector<uint32_t> launch_all()
    {
        undock_player();
        std::vector<uint32_t> seconds;
        for (int s = 0; s < 200 && word(3) > 0; ++s) {
            const int32_t before = word(3);
            mission_kit_run(1);
            if (word(3) != before)
                seconds.push_back(mission_seconds);
        }
        return seconds;
    }
};

TEST_F(Mission7, SetUpSendsTheTransporterAndWaitsForThePlayerToUndock)
{
    start(7);
    const int32_t transporter = word(0);
    ASSERT_GE(transporter, 0);
    EXPECT_EQ(objects[transporter].class_code, 8);
    EXPECT_EQ(objects[transporter].group, 13);
    EXPECT_EQ(mission_pilot_order_kind(transporter), 12);
    EXPECT_EQ(word(1), 3);
    EXPECT_EQ(word(2), 4);
    EXPECT_EQ(word(3), 4);
    EXPECT_FLOAT_EQ(mission_markers[0].x, -12960.0f);
    EXPECT_FLOAT_EQ(mission_markers[0].z, 24160.0f);
    // The player sits docked in the hangar: no drone starts.
    mission_kit_run(5);
    EXPECT_EQ(word(3), 4);
    EXPECT_EQ(mission_group_count(12), 0);
    EXPECT_TRUE(mission_kit_messages().empty());
    EXPECT_EQ(mission_group_count(11), 2) << "two pro attack drones at a time";
    EXPECT_EQ(word(2), 2);
}

TEST_F(Mission7, DronesStartOneAtATimeAndDiveWhenAFlareMarksTheSouthWing)
{
    start(7);
    const std::vector<uint32_t> launched = launch_all();
    ASSERT_EQ(launched.size(), 4u);
    for (size_t k = 1; k < launched.size(); ++k)
        EXPECT_GT(launched[k], launched[k - 1]);
    EXPECT_EQ(mission_kit_messages(), std::vector<std::string>(SERV_STARTS, SERV_STARTS + 4));
    // state[8] holds the first drone, state[5] the last.
    for (int k = 5; k <= 8; ++k) {
        const int32_t d = word(k);
        ASSERT_GE(d, 0) << k;
        EXPECT_EQ(objects[d].class_code, 13);
        EXPECT_EQ(objects[d].group, 12);
        EXPECT_EQ(mission_pilot_order_kind(d), 3);
    }
    EXPECT_LT(word(8), word(5));
    // An order finished on the way out (kind 3) is no explosion.
    mission_event(ME_ORDER_DONE, word(8), -1, 0);
    EXPECT_EQ(word(14), 0);
    EXPECT_GE(word(8), 0);

    ASSERT_GE(flare_in_region(0), 0);
    mission_kit_run(1);
    EXPECT_EQ(word(15), 1);
    for (int k = 5; k <= 8; ++k)
        EXPECT_EQ(mission_pilot_order_kind(word(k)), 9) << k;
    mission_kit_messages().clear();
    mission_kit_run(10);
    EXPECT_EQ(mission_kit_said_count("Eco SERV drones going to explode at Davurur base!   "), 2);

    // One drone reaches its target; one is shot down; then the rest.
    const int32_t exploded = word(5), shot = word(6);
    mission_event(ME_ORDER_DONE, exploded, -1, 0);
    EXPECT_EQ(word(14), 1);
    EXPECT_EQ(word(5), NO_DRONE);
    ASSERT_TRUE(mission_kit_kill(shot));
    EXPECT_EQ(word(6), NO_DRONE);
    EXPECT_EQ(word(14), 1);
    mission_kit_kill(exploded);
    kill_all({word(7), word(8)});
    EXPECT_NE(run_to_end(3), 0u);
    EXPECT_EQ(mission_end_request, 2);
    EXPECT_EQ(bonus(), 2000);
}

TEST_F(Mission7, NoDroneReachingTheBaseFailsTheMission)
{
    start(7);
    ASSERT_EQ(launch_all().size(), 4u);
    kill_all(mission_kit_group(12));
    EXPECT_NE(run_to_end(3), 0u);
    EXPECT_EQ(mission_end_request, 1);
    EXPECT_EQ(bonus(), 0);
}

TEST_F(Mission7, MissionAEndsWhenTheTransporterAndTheAttackDronesAreGone)
{
    start(7);
    mission_kit_run(2);
    EXPECT_EQ(word(4), 0);
    // The attack drones come two at a time, four in all; the transporter goes first.
    kill_all(mission_kit_group(13));
    mission_kit_run(30, [] {
        kill_all(mission_kit_group(11));
        return word(4) == 1;
    });
    EXPECT_EQ(word(2), 0);
    EXPECT_EQ(word(4), 1);
    EXPECT_EQ(mission_kit_said_count("Mission A completed, now target the south wing of Davurur base with LM Flares."), 1);
    EXPECT_GE(mission_markers[0].x, MARKER_HIDDEN_X);
    EXPECT_FLOAT_EQ(mission_markers[1].x, -13600.0f);
    EXPECT_FLOAT_EQ(mission_markers[1].z, 24800.0f);
    EXPECT_EQ(mission_markers[1].marker_inside_flag, 0u);
    // The player reaching the south wing sets the inside flag, which then stays set.
    undock_player();
    const int32_t p = mission_player_vehicle();
    const region_box& wing = region_boxes[0];
    game_object& po = objects[p];
    po.x = 0.5f * (wing.min[0] + wing.max[0]);
    po.z = 0.5f * (wing.min[2] + wing.max[2]);
    po.y = terrain_height_at(0, po.x, po.z) + 600.0f;
    mission_kit_run(1);
    EXPECT_EQ(mission_markers[1].marker_inside_flag, 1u);
    EXPECT_EQ(mission_end_request, 0);
}

// Words 0-15 come back from a saved game as they were written: counts out of range and drone
// indices that name nothing must neither launch a drone out of the table nor read outside the state.
TEST_F(Mission7, LoadedStateWordsOutOfRangeAreHarmless)
{
    struct row {
        uint32_t left, before;
        bool launches;
    };
    for (const row& r : {row{4, 0xFFFFFFFFu, true}, row{4, 999999u, true}, row{3, 123456u, true},
                         row{5, 0, false}, row{1000, 0, false}, row{0x80000000u, 0, false}}) {
        SCOPED_TRACE(r.left);
        start(7);
        undock_player();
        mission_state[3] = r.left;
        if (r.left <= 4)
            mission_state[4 + r.left + 1] = r.before;
        mission_state[1] = 77; // no turret site of that number
        const uint32_t ahead = mission_state[0] = 5000;
        mission_kit_run(1);
        EXPECT_EQ(mission_group_count(12), r.launches ? 1 : 0);
        EXPECT_EQ(mission_state[3], r.launches ? r.left - 1 : r.left);
        EXPECT_EQ(word(1), 77);
        EXPECT_EQ(mission_state[0], ahead);
    }
}

TEST_F(Missions5To10, Mission8LoadedStateWordsOutOfRangeAreHarmless)
{
    start(8);
    mission_kit_run(1);
    mission_state[0] = mission_seconds + 1;
    mission_state[1] = 5; // no launch of that number
    mission_state[5] = 999999; // no object
    mission_state[6] = 0;      // an object that is no drone
    mission_kit_run(3);
    EXPECT_EQ(mission_group_count(12), 0);
    EXPECT_EQ(word(1), 5);
    EXPECT_EQ(mission_group_count(15), 0);
    EXPECT_EQ(mission_end_request, 0);
}

TEST_F(Missions5To10, Mission8LaunchesADroneAMinuteWithTwoEscortsEach)
{
    start(8);
    for (int k = 5; k <= 8; ++k)
        EXPECT_EQ(word(k), NO_DRONE);
    mission_kit_run(59);
    EXPECT_EQ(mission_group_count(12), 0);
    mission_kit_run(1);
    const int32_t first = word(8);
    ASSERT_GE(first, 0);
    EXPECT_EQ(objects[first].class_code, 13);
    EXPECT_EQ(mission_pilot_order_kind(first), 3);
    EXPECT_EQ(word(0), 120);
    EXPECT_EQ(word(1), 3);
    EXPECT_TRUE(mission_kit_said(SERV_STARTS[0]));
    mission_kit_run(3);
    const std::vector<int32_t> escorts = mission_kit_group(18);
    ASSERT_EQ(escorts.size(), 2u);
    for (int32_t e : escorts) {
        EXPECT_EQ(objects[e].class_code, 11);
        EXPECT_EQ(mission_pilot_order_kind(e), 6);
        EXPECT_EQ(pilot_of(e).order_target, first);
    }
    EXPECT_NEAR(mission_markers[0].x, objects[first].x, 200.0f) << "marker A follows the drone";
    EXPECT_NEAR(mission_markers[0].z, objects[first].z, 200.0f);

    // The drone at its point: on the tenth second there it dives at the base.
    mission_kit_run(30, [first] { return mission_docking_flags(first) == 0; });
    ASSERT_EQ(mission_docking_flags(first), 0u);
    const uint32_t arrived = mission_seconds;
    pilot_of(first).order_status = 2;
    mission_kit_run(9);
    EXPECT_EQ(word(19), 9);
    EXPECT_EQ(mission_pilot_order_kind(first), 3);
    mission_kit_run(1);
    EXPECT_EQ(mission_pilot_order_kind(first), 9);
    EXPECT_EQ(objects[first].group, 12);
    EXPECT_TRUE(mission_kit_said("The first Eco SERV drone is heading to Davurur Base to explode!"));
    mission_kit_run(int(120 - mission_seconds));
    EXPECT_GT(mission_seconds, arrived);
    EXPECT_EQ(mission_seconds, 120u);
    EXPECT_TRUE(mission_kit_said(SERV_STARTS[1]));
    EXPECT_GE(word(7), 0);
}

TEST_F(Missions5To10, Mission8OutcomeCountsTheDronesThatExploded)
{
    struct row {
        int exploded;
        int request;
        int32_t bonus;
    };
    for (const row& r : {row{0, 2, 8000}, row{1, 1, 6000}, row{2, 1, 4000}}) {
        SCOPED_TRACE(r.exploded);
        start(8);
        int exploded = 0;
        for (int s = 0; s < 260 && !mission_end_request; ++s) {
            mission_kit_run(1);
            for (int k = 5; k <= 8; ++k) {
                const int32_t d = word(k);
                if (d < 0)
                    continue;
                if (exploded < r.exploded) {
                    mission_order dive{9, 12};
                    mission_order_unit(d, dive);
                    mission_event(ME_ORDER_DONE, d, -1, 0);
                    ++exploded;
                }
                mission_kit_kill(d);
            }
        }
        EXPECT_EQ(word(14), r.exploded);
        EXPECT_EQ(mission_end_request, r.request);
        EXPECT_EQ(bonus(), r.bonus);
        EXPECT_EQ(mission_kit_said_count(SERV_STARTS[3]), 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Missions 9 and 10.

struct turret_case {
    int mission;
    uint8_t turret, reinforcement;
    int regions[2];
    float marker_held[2], marker_cleared[2];
    int marker_region;
};
const turret_case TURRET_CASES[2] = {
    {9, 20, 11, {2, 3}, {-5920, 2080}, {-4000, 6560}, 2},
    {10, 19, 12, {0, 1}, {-6240, -5600}, {-160, -480}, 1},
};

std::vector<int32_t> turrets_in(int region, uint8_t code)
{
    std::vector<int32_t> v;
    for (int32_t o : mission_kit_objects_of(code))
        if (mission_inside_region(o, region, true))
            v.push_back(o);
    return v;
}

TEST_F(Missions5To10, TurretSitesClearedAndFlaredCompleteWithTheKillAndTimeBonus)
{
    for (const turret_case& c : TURRET_CASES) {
        SCOPED_TRACE(c.mission);
        start(c.mission);
        EXPECT_EQ(mission_kit_group(11).size(), 10u);
        mission_kit_run(1);
        EXPECT_EQ(mission_countdown, 299);
        EXPECT_FLOAT_EQ(mission_markers[0].x, c.marker_held[0]);
        EXPECT_FLOAT_EQ(mission_markers[0].z, c.marker_held[1]);
        for (int r : c.regions)
            ASSERT_EQ(mission_region_class_count(r, c.turret), 2) << r;
        // Two enemy attack drones shot down.
        const std::vector<int32_t> enemies = mission_kit_group(11);
        kill_all({enemies[0], enemies[1]});
        EXPECT_EQ(word(1), 2);

        // The first site: a flare alone does nothing while a turret stands.
        ASSERT_GE(flare_in_region(c.regions[0]), 0);
        mission_kit_run(2);
        EXPECT_EQ(word(2), 0);
        kill_all(turrets_in(c.regions[0], c.turret));
        mission_kit_run(2);
        EXPECT_EQ(mission_region_class_count(c.regions[0], c.turret), 0);
        EXPECT_EQ(word(2), 1);
        mission_kit_run(3);
        EXPECT_EQ(mission_kit_group(15).size(), 3u) << "the site's new defenders";
        for (int32_t o : mission_kit_group(15))
            EXPECT_EQ(objects[o].class_code, c.reinforcement);
        EXPECT_EQ(mission_group_count(16), 0);
        EXPECT_EQ(mission_end_request, 0);

        // The second site: the turrets gone, the marker moves on; the flare completes.
        kill_all(turrets_in(c.regions[1], c.turret));
        mission_kit_run(2);
        EXPECT_FLOAT_EQ(mission_markers[0].x, c.marker_cleared[0]);
        EXPECT_FLOAT_EQ(mission_markers[0].z, c.marker_cleared[1]);
        EXPECT_EQ(mission_end_request, 0);
        ASSERT_GE(flare_in_region(c.regions[1]), 0);
        const uint32_t end = run_to_end(3);
        ASSERT_NE(end, 0u);
        EXPECT_EQ(mission_end_request, 2);
        EXPECT_EQ(word(2), 3);
        EXPECT_EQ(bonus(), (word(1) * 100 - int32_t(end) + 700) * 10);
        EXPECT_EQ(mission_countdown, 300 - int32_t(end));
    }
}

TEST_F(Missions5To10, TurretSitesFailAtSecond300EvenWhenCompletedThen)
{
    for (const turret_case& c : TURRET_CASES) {
        SCOPED_TRACE(c.mission);
        // Nothing done: the time runs out.
        start(c.mission);
        EXPECT_EQ(run_to_end(400), 300u);
        EXPECT_EQ(mission_end_request, 1);
        EXPECT_EQ(mission_countdown, 0);

        // Both sites cleared early, the flares come in the last second.
        start(c.mission);
        mission_kit_run(1);
        for (int r : c.regions)
            kill_all(turrets_in(r, c.turret));
        mission_kit_run(298);
        ASSERT_EQ(mission_end_request, 0);
        for (int r : c.regions)
            ASSERT_GE(flare_in_region(r), 0);
        EXPECT_EQ(run_to_end(5), 300u);
        EXPECT_EQ(word(2), 3) << "the sites count as done";
        EXPECT_EQ(mission_end_request, 1);
    }
}

} // namespace
