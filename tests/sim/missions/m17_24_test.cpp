// Missions 17-24, the assault on the enemy base: the base's hit points at set-up, the defenders
// launched every 64 seconds up to their strength on their routes, marker A on the first standing
// structure from facility 5 down, and the completion once all six structures are wrecks.
#include "sim/campaign.h"
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>
#include <vector>

namespace {

// One defender group's patrol: the group number, its strength and the two end points of its route.
// Although named a minimum, the strength also serves as a ceiling, because the launch test fails
// if the group ever counts more members.
struct route {
    int group, minimum;
    float ax, az, bx, bz;
};

struct assault_case {
    int mission;
    uint8_t code;
    // Height of both patrol points for all four groups of the mission. It is compared exactly,
    // whereas x and z may be 160 units off.
    float height;
    std::array<route, 4> routes;
    int32_t bonus;
};

// The first route of a row has a special part: the launch test kills a member of that group and
// expects the gap to last until second 320. Keep its strength within what the launches up to
// second 256 can fill.
const assault_case cases[] = {
    {17, 12, 5184.0f,
     {{{11, 3, -4640, -18720, 15520, -21920},
       {12, 2, -4640, -22560, -1440, -32800},
       {13, 2, 16800, -22240, 20320, -33440},
       {14, 2, -1120, -33760, 16160, -36640}}},
     4000},
    {18, 11, 3776.0f,
     {{{11, 3, -19040, 19040, -15200, 4960},
       {12, 2, -28640, 4320, -15200, 480},
       {13, 2, -28960, 23200, -19680, 19680},
       {14, 2, -33440, 18720, -29920, 4640}}},
     4000},
    {19, 12, 3296.0f,
     {{{11, 3, -26400, -13920, -13600, -16160},
       {12, 4, -13600, -16480, -11360, -25440},
       {13, 2, -28640, -19040, -26400, -24800},
       {14, 1, -26080, -24480, -13920, -26720}}},
     6000},
    {20, 11, 1280.0f,
     {{{11, 3, 11040, 4320, 15840, -6880},
       {12, 2, 16800, -7200, 23520, -9760},
       {13, 1, 16800, 5280, 23200, 3680},
       {14, 1, 23520, 3360, 25120, -7200}}},
     6000},
    {21, 12, 2624.0f,
     {{{12, 3, -28960, 6240, -18080, 1440},
       {13, 3, -17440, 14240, -14560, 7520},
       {14, 1, -33440, 14560, -30560, 7840},
       {15, 1, -28320, 17440, -18080, 15200}}},
     8000},
    {22, 11, 2944.0f,
     {{{12, 3, 19680, 4960, 20000, -3360},
       {13, 3, 19680, 9120, 28640, 8480},
       {14, 2, 20960, -5600, 28640, -7520},
       {15, 2, 29920, 4960, 31200, -3360}}},
     8000},
    {23, 12, 2880.0f,
     {{{10, 3, -25760, -12960, -12000, -16480},
       {11, 3, -12000, -17120, -9760, -25440},
       {12, 2, -28960, -17760, -26720, -26400},
       {13, 2, -25760, -26720, -14880, -28960}}},
     10000},
    {24, 11, 1952.0f,
     {{{10, 3, 11040, 160, 14240, -10080},
       {11, 3, 13920, -10400, 29920, -13920},
       {12, 2, 13600, 5280, 28640, 1760},
       {13, 2, 30880, 480, 34080, -10720}}},
     10000},
};

// GoogleTest finds this by argument type and prints the mission number on a failure instead of the
// raw bytes of the row.
void PrintTo(const assault_case& c, std::ostream* os) { *os << "mission " << c.mission; }

// The attacked side: pro (0) in odd missions, eco (1) in even ones.
int enemy_of(int m) { return (m & 1) ? 0 : 1; }

// Structure n of a side's base: 0 the base command, 1-5 the facilities.
int32_t structure_of(int side, int n) { return n == 0 ? mission_base_command(side) : mission_facility(side, n); }

// Indexes without a check, so callers first assert that the object number is not negative.
const structure_record& record_of(int32_t object) { return structures[objects[object].record]; }

// Runs each test body once per table row, in a freshly started mission. A fatal failure in SetUp
// skips the body, but TearDown still closes the kit.
class Assault : public ::testing::TestWithParam<assault_case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mission_kit_open());
        ASSERT_EQ(mission_kit_start(GetParam().mission), 1);
    }
    void TearDown() override { mission_kit_close(); }
};

// GoogleTest needs unique names of plain characters here, so two rows must not share a mission
// number.
std::string case_name(const ::testing::TestParamInfo<assault_case>& info)
{
    return "m" + std::to_string(info.param.mission);
}

TEST_P(Assault, TheEnemyBaseIsHardenedAndStandsInsideItsDefendersRoutes)
{
    const assault_case& c = GetParam();
    const int enemy = enemy_of(c.mission);
    float x0 = 1e9f, x1 = -1e9f, z0 = 1e9f, z1 = -1e9f;
    // The box around all eight route ends stands in for the ring of patrols. For mission 17 it
    // spans x -4640 to 20320 and z -36640 to -18720.
    for (const route& r : c.routes) {
        x0 = std::min({x0, r.ax, r.bx}), x1 = std::max({x1, r.ax, r.bx});
        z0 = std::min({z0, r.az, r.bz}), z1 = std::max({z1, r.az, r.bz});
    }
    for (int n = 0; n <= 5; ++n) {
        const int32_t s = structure_of(enemy, n);
        ASSERT_GE(s, 0) << n;
        // A fifth of the own command's 500000 and a quarter of the own facilities' 100000.
        const int32_t hp = n == 0 ? 100000 : 25000;
        EXPECT_EQ(record_of(s).hit_points, hp) << n;
        EXPECT_EQ(record_of(s).max_hit_points, hp) << n;
        EXPECT_TRUE(objects[s].x > x0 && objects[s].x < x1 && objects[s].z > z0 && objects[s].z < z1)
            << "structure " << n << " at (" << objects[s].x << ", " << objects[s].z << ") outside the routes";
        // The player's own base keeps its ordinary strength.
        const int32_t own = structure_of(1 - enemy, n);
        ASSERT_GE(own, 0);
        EXPECT_EQ(record_of(own).hit_points, n == 0 ? 500000 : 100000) << n;
    }
}

// A group's live members as (object, serial) pairs.
std::vector<std::pair<int32_t, int32_t>> members_of(int group)
{
    // The serial tells a new defender from a lost one whose object slot it took over; the number
    // alone would hide that launch.
    std::vector<std::pair<int32_t, int32_t>> v;
    for (int32_t o : mission_kit_group(group))
        v.emplace_back(o, objects[o].serial);
    return v;
}

TEST_P(Assault, DefendersAreLaunchedEverySixtyFourSecondsUpToTheirStrength)
{
    const assault_case& c = GetParam();
    // Defenders can also be lost on their own (terrain, depth): each second's launches are judged
    // by the members the script saw, taken just before the tick that runs it. One defender is
    // killed at second 260 to show the refill.
    int peak[4] = {0, 0, 0, 0};
    // Covers the launch times 64, 128, 192, 256 and 320. The largest strength, 4 in mission 19,
    // needs the first four, which leaves 320 for the refill.
    for (int s = 1; s <= 330; ++s) {
        // A mission second is 40 ticks. Stopping one short lets the snapshot be taken right before
        // the tick that runs the script.
        for (int t = 0; t < 39; ++t)
            mission_kit_tick();
        std::vector<std::pair<int32_t, int32_t>> before[4];
        for (int k = 0; k < 4; ++k)
            before[k] = members_of(c.routes[k].group);
        mission_kit_tick();
        ASSERT_EQ(mission_seconds, uint32_t(s));
        ASSERT_EQ(mission_end_request, 0);
        if (s == 320) {
            ASSERT_LT(int(before[0].size()), c.routes[0].minimum) << "the kill at 260 left a gap until now";
        }
        for (int k = 0; k < 4; ++k) {
            const route& r = c.routes[k];
            int launched = 0;
            for (const auto& m : members_of(r.group))
                if (std::find(before[k].begin(), before[k].end(), m) == before[k].end()) {
                    ++launched;
                    EXPECT_EQ(objects[m.first].class_code, c.code);
                }
            // At most one launch per group at each multiple of 64, however many are absent. With
            // strength 3 and one member, second 128 gives 1 and second 129 gives 0.
            const int expect = s % 64 == 0 && int(before[k].size()) < r.minimum ? 1 : 0;
            ASSERT_EQ(launched, expect) << "group " << r.group << " at second " << s << " with "
                                        << before[k].size() << " members";
            ASSERT_LE(mission_group_count(r.group), r.minimum);
            // The highest count is kept because losses may leave a group below its strength at the
            // end.
            peak[k] = std::max(peak[k], int(mission_group_count(r.group)));
        }
        // Comes after this second's checks, so the loss first shows in the next snapshot. It lies
        // between the launches at 256 and 320.
        if (s == 260) {
            const std::vector<int32_t> g = mission_kit_group(c.routes[0].group);
            ASSERT_FALSE(g.empty());
            ASSERT_TRUE(mission_kit_kill(g[0]));
        }
    }
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(peak[k], c.routes[k].minimum) << "group " << c.routes[k].group;
    // Every defender patrols its group's route at the row's height.
    for (const route& r : c.routes)
        for (int32_t o : mission_kit_group(r.group)) {
            EXPECT_EQ(objects[o].class_code, c.code);
            EXPECT_EQ(mission_pilot_order_kind(o), 7);
            const vehicle_state* v = live_vehicle_record(o);
            // Must hold before the pilot index is read from the record.
            ASSERT_NE(v, nullptr);
            const pilot& p = pilots[v->pilot];
            EXPECT_NEAR(p.point_a[0], r.ax, 160.0f);
            EXPECT_NEAR(p.point_a[2], r.az, 160.0f);
            EXPECT_NEAR(p.point_b[0], r.bx, 160.0f);
            EXPECT_NEAR(p.point_b[2], r.bz, 160.0f);
            EXPECT_EQ(p.point_a[1], c.height);
            EXPECT_EQ(p.point_b[1], c.height);
        }
}

TEST_P(Assault, MarkerAFollowsTheStandingStructuresAndTheLastWreckCompletes)
{
    const assault_case& c = GetParam();
    const int enemy = enemy_of(c.mission);
    int32_t s[6];
    for (int n = 0; n <= 5; ++n)
        ASSERT_GE(s[n] = structure_of(enemy, n), 0);
    auto marker_at = [&](int n) {
        return mission_markers[0].x == objects[s[n]].x && mission_markers[0].z == objects[s[n]].z;
    };
    // The script needs one mission second to place the marker.
    mission_kit_run(1);
    EXPECT_TRUE(marker_at(5));
    const int32_t score = player_score[net_own_slot];
    // Wrecking out of order: facility 4 first leaves the marker on 5; then it skips the wreck.
    const int order[6] = {4, 5, 3, 2, 1, 0};
    // Entry k belongs to the k-th wreck. Losing 4 changes nothing, then losing 5 moves the marker
    // past wreck 4 to 3. The sixth wreck has no entry because it ends the mission.
    const int marker_after[5] = {5, 3, 2, 1, 0};
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(mission_kit_zero_hit_points(s[order[k]]));
        mission_kit_run(1);
        EXPECT_EQ(objects[s[order[k]]].class_code, 99) << order[k];
        if (k < 5) {
            ASSERT_EQ(mission_end_request, 0) << k;
            EXPECT_TRUE(marker_at(marker_after[k])) << "after wrecking " << order[k];
        }
    }
    EXPECT_EQ(mission_end_request, 2);
    // The exact sum also shows that the wrecking itself pays nothing.
    EXPECT_EQ(player_score[net_own_slot], score + c.bonus);
}

INSTANTIATE_TEST_SUITE_P(Missions, Assault, ::testing::ValuesIn(cases), case_name);

// A restored side record may name no object: such a structure counts as gone.
TEST(AssaultRestored, SideWordsNamingNoObjectCountAsGone)
{
    ASSERT_TRUE(mission_kit_open());
    ASSERT_EQ(mission_kit_start(17), 1);
    const int32_t command = mission_base_command(0);
    ASSERT_GE(command, 0);
    // Negative numbers, the first index past the table, one far beyond it and the lowest 32-bit
    // value.
    const int32_t bad[5] = {-1, OBJECT_CAPACITY, 70000, -5000, int32_t(0x80000000u)};
    // Word 7 names the base command and words 8 to 12 the facilities 1 to 5.
    for (int n = 1; n <= 5; ++n)
        sides[0].words[7 + n] = bad[n - 1];
    mission_kit_run(1);
    // The command still stands, so the mission goes on and the marker falls through to it.
    EXPECT_EQ(mission_end_request, 0);
    EXPECT_EQ(mission_markers[0].x, objects[command].x);
    EXPECT_EQ(mission_markers[0].z, objects[command].z);
    // With the command's word also out of range nothing is left standing, so the next second
    // completes the mission and pays the 4000 of mission 17.
    sides[0].words[7] = OBJECT_CAPACITY + 1;
    const int32_t score = player_score[net_own_slot];
    mission_kit_run(1);
    EXPECT_EQ(mission_end_request, 2);
    EXPECT_EQ(player_score[net_own_slot], score + 4000);
    mission_kit_close();
}

} // namespace
