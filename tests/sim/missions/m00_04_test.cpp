// The attract world's patrols, the cargo drops of missions 1 and 2 and the transporter convoys of
// missions 3 and 4, played on the demo pack with the control surface where the computer units
// alone would decide too slowly or by chance.
#include "sim/campaign.h"
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Plays missions 0 to 4 second by second and checks what their scripts do: launches, drops,
// markers, messages, score and the final request, where 2 is success and 1 failure. run_to_end is
// the common loop; its callbacks kill units or record events around each second, and it stops with
// the request still pending for the test to read. The scripts' progress is read from
// mission_state, whose words mean different things in different missions. Objects are held by
// index, and where a slot may have been used again the serial is compared too.
class Missions0To4 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mission_kit_open()); }
    void TearDown() override { mission_kit_close(); }
};

const char* const DROP = "Cargo drop detected above drop zone.";
const char* const PICKUP = "Transporter launched to pickup cargo.";
const char* const TURRETS_DONE = "Mission A is completed.";
const char* const CONVOY = "Eco Transporter detected at entry point.";

// Side 1 is eco. The tests ask for code 31, the cargo boxes, and code 7, the transporters.
int32_t eco_stock(int code) { return mission_base_stock(1, code); }
bool hidden(int m) { return mission_markers[m].x >= MARKER_HIDDEN_X; }
// The marker on the object (set by the script at the end of the second, within the object's
// movement since).
bool marker_at(int m, int32_t o, float within = 0.0f)
{
    // With the default of 0 the marker must match the object's position exactly; otherwise each
    // axis may differ by up to within. A hidden marker matches nothing.
    return !hidden(m) && std::fabs(mission_markers[m].x - objects[o].x) <= within &&
           std::fabs(mission_markers[m].z - objects[o].z) <= within;
}
constexpr float MOVED = 400.0f;
// x = 0 is the left edge of cell 128. For x = -22240 this is -69.5 + 128 = 58.5, so cell 58. floor
// also rounds the right way for positions off the map's low edge.
int cell_of_x(float x) { return int(std::floor(x / 320.0f + 128.0f)); }
// z runs against the cell numbers: z = 38880 gives 128 - 121.5 = 6.5, so cell 6, while negative z
// gives cells above 128.
int cell_of_z(float z) { return int(std::floor(128.0f - z / 320.0f)); }

// Runs whole seconds until the mission ends or `seconds` have passed; `before` and `after` run
// around every second. Returns the score the last second added.
int32_t run_to_end(int seconds, const std::function<void()>& before, const std::function<void()>& after = nullptr)
{
    int32_t score = player_score[0];
    for (int s = 0; s < seconds && !mission_end_request; ++s) {
        if (before)
            before();
        // Read again after `before`, so points for units killed there do not count. What is left
        // is the score of the final second, which holds the mission's bonus.
        score = player_score[0];
        mission_kit_run(1);
        if (after)
            after();
    }
    return player_score[0] - score;
}

// The pro turrets standing in region 0, killed one a second, the last in vehicle order first.
// Returns how many there were.
int kill_drop_zone_turrets(int marker)
{
    std::vector<int32_t> t;
    for (int32_t k = 0; k < vehicle_count; ++k) {
        const int32_t o = vehicles[k].object;
        if (o >= 0 && (objects[o].flags & OF_LIVE) && objects[o].class_code == 20 && objects[o].region == 0)
            t.push_back(o);
    }
    // Counts down from the last turret because the marker points at the last one standing. An
    // empty list skips the loop and returns 0.
    for (size_t k = t.size(); k-- > 0;) {
        EXPECT_TRUE(marker_at(marker, t[k])) << "the marker points at the last turret standing";
        EXPECT_TRUE(mission_kit_kill(t[k]));
        if (k > 0) {
            // Checked before another second is run: the kill itself has to move the marker.
            EXPECT_TRUE(marker_at(marker, t[k - 1])) << "the kill moves the marker to the next turret";
        }
        mission_kit_run(1);
    }
    EXPECT_TRUE(hidden(marker));
    return int(t.size());
}

// Live eco transporters carrying a cargo box.
std::vector<int32_t> loaded_transporters()
{
    std::vector<int32_t> v;
    for (int32_t o : mission_kit_objects_of(7))
        if (vehicles[objects[o].record].cargo_role == 31)
            v.push_back(o);
    return v;
}

// ---------------------------------------------------------------------------------------------
// Mission 0.

TEST_F(Missions0To4, AttractWorldPlacesTwoPatrolGroupsAndKeepsThemAtEight)
{
    ASSERT_EQ(mission_kit_start(0), 1);
    EXPECT_EQ(world_mission, 0);
    const std::vector<int32_t> eco = mission_kit_group(11), pro = mission_kit_group(12);
    ASSERT_EQ(eco.size(), 8u);
    ASSERT_EQ(pro.size(), 8u);
    // Eco classes have odd codes and pro classes even ones, so parity tells the sides apart.
    for (int32_t o : eco) {
        EXPECT_EQ(objects[o].class_code % 2, 1);
        EXPECT_LE(objects[o].class_code, 11);
        EXPECT_EQ(mission_pilot_order_kind(o), 7);
    }
    for (int32_t o : pro) {
        EXPECT_EQ(objects[o].class_code % 2, 0);
        EXPECT_LE(objects[o].class_code, 12);
        EXPECT_EQ(mission_pilot_order_kind(o), 7);
    }
    // 5,000 ticks of patrols: losses are made good by launches from the bases.
    std::set<std::pair<int32_t, int32_t>> members;
    // Index and serial together: a replacement may get a dead unit's slot, and by index alone it
    // would look like an old member.
    for (int32_t o : eco)
        members.insert({o, objects[o].serial});
    for (int32_t o : pro)
        members.insert({o, objects[o].serial});
    int launched = 0;
    // 125 seconds of 40 ticks are the 5,000 ticks.
    for (int s = 0; s < 125; ++s) {
        mission_kit_run(1);
        for (int g : {11, 12})
            for (int32_t o : mission_kit_group(g))
                if (members.insert({o, objects[o].serial}).second) {
                    ++launched;
                    EXPECT_EQ(objects[o].class_code, g) << "the group is filled up with the side's attack drones";
                }
    }
    EXPECT_GT(launched, 0);
    EXPECT_EQ(mission_group_count(11), 8);
    EXPECT_EQ(mission_group_count(12), 8);
    // Three losses at once: one launch a second until the group is whole again.
    for (int g : {11, 12}) {
        const std::vector<int32_t> units = mission_kit_group(g);
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(mission_kit_kill(units[size_t(k)]));
        // Three kills out of 8 leave 5, so one launch a second gives 6, 7 and 8.
        for (int expect : {6, 7, 8}) {
            mission_kit_run(1);
            EXPECT_EQ(mission_group_count(g), expect) << "group " << g;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Missions 1 and 2.

TEST_F(Missions0To4, Mission1DropsPickUpsAndCompletion)
{
    ASSERT_EQ(mission_kit_start(1), 1);
    // Word 0 holds the drops still to come and word 1 the second after which the next is due. The
    // first therefore falls in second 101, the first one past 100.
    EXPECT_EQ(mission_state[0], 3u);
    EXPECT_EQ(mission_state[1], 100u);
    EXPECT_TRUE(hidden(1));
    EXPECT_EQ(kill_drop_zone_turrets(0), 3);
    EXPECT_EQ(mission_kit_said_count(TURRETS_DONE), 1) << "logged once, after the last turret";

    // The computer's transporters fetch the boxes: every drop is picked up and brought home.
    std::vector<int> drops;
    bool picked_up = false, marker_followed = false;
    int waited_for_box = 0;
    size_t said = 0;
    // The first callback notes how many messages there were, so the second can check that one
    // second logs no more than two, enough for a drop and its pick-up launch.
    const int32_t bonus = run_to_end(900, [&] { said = mission_kit_messages().size(); }, [&] {
        const int s = int(mission_seconds);
        if (mission_kit_said_count(DROP) > int(drops.size())) {
            drops.push_back(s);
            // Word 2 holds the index of the box just dropped. It is checked for range before it is
            // used, as it comes straight from script state.
            const int32_t box = int32_t(mission_state[2]);
            ASSERT_TRUE(box >= 0 && box < OBJECT_CAPACITY && objects[box].class_code == 31);
            EXPECT_GE(cell_of_x(objects[box].x), 125);
            EXPECT_LE(cell_of_x(objects[box].x), 130);
            EXPECT_GE(cell_of_z(objects[box].z), 133);
            EXPECT_LE(cell_of_z(objects[box].z), 138);
            // The box falls into region 0 at once: a transporter is launched for it in the same
            // second, and marker B, set to the box, moves on to the transporter.
            EXPECT_EQ(mission_kit_said_count(PICKUP), int(drops.size()));
            EXPECT_TRUE(marker_at(1, int32_t(mission_state[3]), MOVED));
            EXPECT_EQ(mission_class_count(31), 1) << "no drop while another eco cargo box lives";
        }
        EXPECT_LE(mission_kit_messages().size(), said + 2);
        // A drop that was due but held back by a box still alive.
        if (mission_state[0] > 0 && mission_state[1] < mission_seconds && mission_class_count(31) > 0)
            ++waited_for_box;
        picked_up = picked_up || !loaded_transporters().empty();
        const int32_t t = int32_t(mission_state[3]);
        // Words 3 and 4 are the transporter's index and serial. The check keeps the marker from
        // being compared with a dead transporter or with another object in its slot.
        if (mission_object_alive(t, int32_t(mission_state[4])))
            marker_followed = marker_followed || marker_at(1, t, MOVED);
    });
    EXPECT_EQ(mission_end_request, 2);
    ASSERT_EQ(drops.size(), 3u);
    EXPECT_EQ(drops[0], 101);
    // The wait starts again at each drop, so two drops are more than 100 seconds apart, and
    // further when a living box holds one back.
    for (size_t k = 1; k < drops.size(); ++k)
        EXPECT_GT(drops[k], drops[k - 1] + 100);
    EXPECT_GE(drops[2], 300);
    EXPECT_GT(waited_for_box, 0) << "a drop was held back while the last box was still on its way";
    EXPECT_TRUE(picked_up);
    EXPECT_TRUE(marker_followed) << "marker B follows the transporter";
    EXPECT_EQ(mission_kit_said_count(PICKUP), 3);
    EXPECT_EQ(eco_stock(31), 3);
    // 2000 for each of the three boxes brought home, paid in the second the mission ends.
    EXPECT_EQ(bonus, 3 * 2000);
    EXPECT_EQ(mission_class_count(31), 0);
}

TEST_F(Missions0To4, Mission1TurretsKilledInOneTickStillEndMissionA)
{
    ASSERT_EQ(mission_kit_start(1), 1);
    std::vector<int32_t> t;
    for (int32_t k = 0; k < vehicle_count; ++k) {
        const int32_t o = vehicles[k].object;
        if (o >= 0 && (objects[o].flags & OF_LIVE) && objects[o].class_code == 20 && objects[o].region == 0)
            t.push_back(o);
    }
    // With a single turret there would be no earlier kill for the hook to see, and the test would
    // show nothing.
    ASSERT_GE(t.size(), 2u);
    for (int32_t o : t) // in vehicle order: each kill's hook still sees the earlier ones unremoved
        ASSERT_TRUE(mission_kit_kill(o));
    // No second has been run since the kills, so the hook alone must have hidden the marker and
    // logged the message.
    EXPECT_TRUE(hidden(0));
    EXPECT_EQ(mission_kit_said_count(TURRETS_DONE), 1);
}

TEST_F(Missions0To4, Mission1FailsAlikeEveryTimeWhenTheLoadedTransportersAreShot)
{
    struct outcome {
        int32_t end, bonus;
        uint32_t seconds;
        uint64_t hash;
        std::vector<std::string> messages;
    };
    auto play = [] {
        // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a
        // lambda that returns an outcome.
        EXPECT_EQ(mission_kit_start(1), 1);
        kill_drop_zone_turrets(0);
        outcome r{};
        r.bonus = run_to_end(900, [] {
            for (int32_t t : loaded_transporters())
                mission_kit_kill(t);
        });
        // Everything is copied out before the next play() starts the mission again and replaces
        // the world, the request and the messages.
        r.end = mission_end_request;
        r.seconds = mission_seconds;
        r.hash = sim_state_hash();
        r.messages = mission_kit_messages();
        return r;
    };
    const outcome a = play();
    EXPECT_EQ(a.end, 1);
    EXPECT_EQ(a.bonus, 0);
    // The stock and message counts are read from the live world, so they must be checked before
    // the second play().
    EXPECT_EQ(eco_stock(31), 0);
    EXPECT_EQ(mission_kit_said_count(DROP), 3);
    EXPECT_EQ(mission_kit_said_count(PICKUP), 3);
    const outcome b = play();
    EXPECT_EQ(b.end, a.end);
    EXPECT_EQ(b.seconds, a.seconds);
    EXPECT_EQ(b.hash, a.hash);
    EXPECT_EQ(b.messages, a.messages);
}

TEST_F(Missions0To4, Mission2CountsKilledTransportersAndOrdersLoadedOnesHome)
{
    ASSERT_EQ(mission_kit_start(2), 1);
    EXPECT_TRUE(hidden(0));
    // The markers change roles from mission 1: here marker 1 shows the turrets and marker 0 the
    // transporter.
    EXPECT_EQ(kill_drop_zone_turrets(1), 3);
    EXPECT_FALSE(mission_kit_said(TURRETS_DONE));
    int ordered_home = 0;
    const int32_t bonus = run_to_end(900, [&] {
        for (int32_t t : mission_kit_objects_of(7))
            if (objects[t].group == 12 && mission_pilot_order_kind(t) == 11) {
                ++ordered_home;
                EXPECT_TRUE(marker_at(0, t, MOVED)) << "marker A follows the eco transporter";
                // Read just before the kill and compared just after it, with no tick between: the
                // count goes up inside the kill, not at the script's next second.
                const uint32_t killed = mission_state[6];
                mission_kit_kill(t);
                EXPECT_EQ(mission_state[6], killed + 1);
            }
    });
    EXPECT_EQ(ordered_home, 3);
    EXPECT_EQ(mission_state[6], 3u);
    EXPECT_FALSE(mission_kit_said(PICKUP));
    EXPECT_EQ(mission_end_request, 2);
    // With no box delivered the full 6 * 1000 is paid; the cases of the next test show how
    // deliveries lower it.
    EXPECT_EQ(bonus, 6 * 1000);
}

TEST_F(Missions0To4, Mission2OutcomeByTheDeliveredBoxes)
{
    // Each delivered box takes 1000 off the bonus of 6000, and the third also turns success into
    // failure: a stock of 2 gives 4000 and request 2, a stock of 3 gives 3000 and request 1.
    const struct {
        int32_t stock, end, bonus;
    } cases[] = {{0, 2, 6000}, {1, 2, 5000}, {2, 2, 4000}, {3, 1, 3000}};
    for (const auto& c : cases) {
        ASSERT_EQ(mission_kit_start(2), 1);
        mission_kit_run(5);
        EXPECT_EQ(mission_end_request, 0);
        // Stock and kills are written straight into the state, so each outcome is tested without
        // playing the convoys out.
        sides[1].words[13 + 31] = c.stock;
        mission_state[6] = 2;
        mission_kit_run(1);
        EXPECT_EQ(mission_end_request, 0) << "two kills end nothing";
        mission_state[6] = 3;
        // Taken after the second with two kills, so the difference holds just what the deciding
        // second adds.
        const int32_t score = player_score[0];
        mission_kit_run(1);
        EXPECT_EQ(mission_end_request, c.end) << c.stock;
        EXPECT_EQ(player_score[0] - score, c.bonus) << c.stock;
    }
}

// ---------------------------------------------------------------------------------------------
// Missions 3 and 4.

// Kills the pro drones and turrets that would shoot the convoys.
void clear_pro_units()
{
    // Run before every second and not just once, because the patrol groups are filled up again
    // after losses. Other classes in the two groups are left alone.
    for (int g : {11, 12})
        for (int32_t o : mission_kit_group(g))
            if (objects[o].class_code == 12)
                mission_kit_kill(o);
    for (int32_t o : mission_kit_objects_of(20))
        mission_kit_kill(o);
}

TEST_F(Missions0To4, Mission3ConvoysDockAtTheEcoBase)
{
    ASSERT_EQ(mission_kit_start(3), 1);
    const int32_t stock0 = eco_stock(7);
    EXPECT_EQ(int32_t(mission_state[2]), stock0);
    EXPECT_EQ(mission_group_count(11), 3);
    EXPECT_EQ(mission_group_count(12), 3);
    // Word 4 is the builder. Before the first second it waits in group 14; the script then moves
    // it to group 13 with order 12, to a point inside the turret site.
    const int32_t builder = int32_t(mission_state[4]);
    ASSERT_TRUE(builder >= 0 && builder < OBJECT_CAPACITY);
    EXPECT_EQ(objects[builder].class_code, 8);
    EXPECT_EQ(objects[builder].group, 14);
    mission_kit_run(1);
    // Fewer than three pro turrets: the builder is sent to the turret site.
    ASSERT_LT(mission_class_count(20), 3);
    EXPECT_EQ(objects[builder].group, 13);
    EXPECT_EQ(mission_pilot_order_kind(builder), 12);
    const pilot& bp = pilots[vehicles[objects[builder].record].pilot];
    EXPECT_GE(cell_of_x(bp.point_a[0]), 81);
    EXPECT_LE(cell_of_x(bp.point_a[0]), 87);
    EXPECT_GE(cell_of_z(bp.point_a[2]), 123);
    EXPECT_LE(cell_of_z(bp.point_a[2]), 137);
    EXPECT_EQ(mission_markers[0].x, -22240.0f);
    EXPECT_EQ(mission_markers[0].z, 38880.0f);

    std::vector<int32_t> stocks;
    std::vector<int> arrivals;
    int32_t convoy = -1;
    bool followed = false;
    const int32_t bonus = run_to_end(1200, clear_pro_units, [&] {
        // A rise in the message count marks the second in which a convoy appeared, so each arrival
        // is handled once.
        if (mission_kit_said_count(CONVOY) > int(arrivals.size())) {
            arrivals.push_back(int(mission_seconds));
            // The convoy before docked (the next one comes only when none is in the water).
            stocks.push_back(eco_stock(7));
            convoy = int32_t(mission_state[3]);
            ASSERT_TRUE(convoy >= 0 && convoy < OBJECT_CAPACITY);
            EXPECT_EQ(objects[convoy].class_code, 7);
            // Two cells of slack, because the convoy may have moved since it was placed.
            EXPECT_NEAR(objects[convoy].x, -22240.0f, 640.0f) << "at the entry point, cell (58, 6)";
            EXPECT_NEAR(objects[convoy].z, 38880.0f, 640.0f);
            EXPECT_EQ(mission_pilot_order_kind(convoy), 11);
            EXPECT_EQ(objects[convoy].group, 10);
        }
        // Skipped between convoys, when convoy still holds the index of one that has docked.
        if (mission_class_count(7) > 0)
            followed = followed || marker_at(0, convoy, MOVED);
    });
    EXPECT_EQ(mission_end_request, 2);
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[0], 101);
    for (size_t k = 1; k < arrivals.size(); ++k)
        EXPECT_GT(arrivals[k], arrivals[k - 1] + 100);
    // The stock is noted as each convoy arrives, which shows the docking of the one before. No
    // convoy follows the third, so its docking is read after the end.
    stocks.push_back(eco_stock(7));
    EXPECT_EQ(stocks, (std::vector<int32_t>{stock0, stock0 + 1, stock0 + 2, stock0 + 3})) << "each convoy docked";
    EXPECT_TRUE(followed) << "marker A follows the convoy";
    EXPECT_EQ(bonus, 3 * 2000);
}

TEST_F(Missions0To4, Mission3FailsWhenNoConvoyArrivesAndKeepsItsDronePatrols)
{
    ASSERT_EQ(mission_kit_start(3), 1);
    const int32_t turrets = mission_class_count(20);
    int max_drones = 0, max_turrets = 0;
    const int32_t bonus = run_to_end(1200, [&] {
        max_turrets = std::max(max_turrets, mission_class_count(20));
        // Each transporter is shot before the next second runs, so no convoy reaches the base and
        // the mission must end with request 1 and no bonus.
        for (int32_t t : mission_kit_objects_of(7))
            mission_kit_kill(t);
        max_drones = std::max(max_drones, mission_group_count(11) + mission_group_count(12));
        if (mission_seconds == 150) {
            // Losses of the pro patrols are made good one unit a second per group.
            for (int g : {11, 12})
                for (int32_t o : mission_kit_group(g))
                    mission_kit_kill(o);
        }
        // Two seconds have run since the kills at 150, so an emptied group is back to 2 of its 3
        // drones.
        if (mission_seconds == 152) {
            EXPECT_EQ(mission_group_count(11), 2);
            EXPECT_EQ(mission_group_count(12), 2);
        }
    });
    // Two groups of 3: replacements fill the patrols but do not take them above their first size.
    EXPECT_EQ(max_drones, 6);
    EXPECT_EQ(turrets, 2);
    EXPECT_EQ(max_turrets, 3) << "the pro transporter builds one turret on the site";
    EXPECT_EQ(mission_kit_said_count(CONVOY), 3);
    EXPECT_EQ(mission_end_request, 1);
    EXPECT_EQ(bonus, 0);
}

TEST_F(Missions0To4, Mission4EscortsAreReplacedAndJoinTheConvoy)
{
    ASSERT_EQ(mission_kit_start(4), 1);
    for (int k = 0; k < 3; ++k) {
        // Words 5 to 7 hold the escorts' indices and words 10 to 12 their serials.
        const int32_t e = int32_t(mission_state[5 + k]);
        ASSERT_TRUE(mission_object_alive(e, int32_t(mission_state[10 + k])));
        EXPECT_EQ(objects[e].class_code, 11);
        EXPECT_EQ(objects[e].group, 11);
        EXPECT_EQ(mission_pilot_order_kind(e), 7);
    }
    mission_kit_run(3);
    EXPECT_EQ(mission_group_count(12), 2);
    // A killed escort is replaced the next second.
    const int32_t first = int32_t(mission_state[5]), first_serial = int32_t(mission_state[10]);
    ASSERT_TRUE(mission_kit_kill(first));
    mission_kit_run(1);
    // The script puts the replacement in the same state words. It may even have the dead escort's
    // index, which is why both checks below pass the serial.
    const int32_t second = int32_t(mission_state[5]), second_serial = int32_t(mission_state[10]);
    EXPECT_FALSE(mission_object_alive(first, first_serial));
    EXPECT_TRUE(mission_object_alive(second, second_serial));
    EXPECT_EQ(objects[second].class_code, 11);
    EXPECT_EQ(objects[second].group, 11);
    // With a convoy in the water the escorts follow it; without one they patrol again.
    mission_kit_run(100 - int(mission_seconds) + 1);
    ASSERT_EQ(mission_kit_said_count(CONVOY), 1);
    // The escorts' new orders are checked one second after the convoy's arrival.
    mission_kit_run(1);
    const int32_t convoy = int32_t(mission_state[3]);
    for (int k = 0; k < 3; ++k) {
        const int32_t e = int32_t(mission_state[5 + k]);
        EXPECT_EQ(mission_pilot_order_kind(e), 6);
        EXPECT_EQ(pilots[vehicles[objects[e].record].pilot].order_target, convoy);
    }
    ASSERT_TRUE(mission_kit_kill(convoy));
    mission_kit_run(2);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(mission_pilot_order_kind(int32_t(mission_state[5 + k])), 7);
}

TEST_F(Missions0To4, Mission4OutcomeByTheConvoysLetThrough)
{
    // Each convoy shot earns 2000, but one let through is enough to fail: two shot then give 4000
    // with request 1.
    const struct {
        int let_through, end, bonus;
    } cases[] = {{0, 2, 3 * 2000}, {1, 1, 2 * 2000}};
    for (const auto& c : cases) {
        ASSERT_EQ(mission_kit_start(4), 1);
        const int32_t stock0 = eco_stock(7);
        const int32_t bonus = run_to_end(1200, [&] {
            // The turrets would shoot the convoy that is meant to get through, and the stock check
            // below needs it to dock.
            for (int32_t o : mission_kit_objects_of(20))
                mission_kit_kill(o);
            // The first `let_through` convoys go their way; the others are shot on arrival.
            if (mission_kit_said_count(CONVOY) > c.let_through)
                for (int32_t t : mission_kit_objects_of(7))
                    mission_kit_kill(t);
        });
        EXPECT_EQ(mission_kit_said_count(CONVOY), 3);
        // Every convoy let through must have docked, and none of those shot may have added to the
        // stock.
        EXPECT_EQ(eco_stock(7), stock0 + c.let_through);
        EXPECT_EQ(mission_end_request, c.end) << c.let_through;
        EXPECT_EQ(bonus, c.bonus) << c.let_through;
    }
}

} // namespace
