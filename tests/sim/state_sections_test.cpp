// The world's section hashes: a change to one field moves the hash of its own group only.
#include "sim/state_sections.h"
#include "sim_fixture.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace {

// Works on a real populated world rather than the empty pools SimTest leaves, since the cases
// change fields of live objects, vehicles, pilots and bases.
class StateSections : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // Must follow the base SetUp, which installs the recording hook; replacing it keeps
        // sim_calls from filling as worlds are built.
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
    }
    void TearDown() override
    {
        // SimTest::SetUp does not reset game_flags, so a value left here would carry into the next
        // test.
        game_flags = 0;
        SimTest::TearDown();
    }
    // 16 players, their vehicles and pilots, and one base command (a structure with a base).
    void small_world()
    {
        sim_world_engagement_start(7);
        ASSERT_GE(spawn(51, 500, 3000, 500), 0);
        // The cases write structures[0] and bases[0], so both counts must be above zero.
        ASSERT_GT(structure_count, 0);
        ASSERT_GT(base_count, 0);
        ASSERT_GE(player_slot_pilot[3], 0);
    }
};

// An unknown name records a failure without stopping the test, and the -1 returned matches no
// section.
int section_index(const char* name)
{
    for (int i = 0; i < SIM_SECTIONS; ++i)
        if (std::strcmp(sim_section_name(i), name) == 0)
            return i;
    ADD_FAILURE() << "no section named " << name;
    return -1;
}

} // namespace

TEST_F(StateSections, OneChangedFieldMovesOnlyItsGroup)
{
    struct change {
        const char* what;
        const char* section; // nullptr: a field outside every group
        std::function<void()> apply;
    };
    // Each change must differ from the starting value: an XOR with a nonzero constant does so
    // whatever was there, while a plain assignment needs a value the world does not already hold.
    const change cases[] = {
        {"random seed", "scalars", [] { rand_seed ^= 1; }},
        {"an object's x", "objects", [] { objects[object_list[2]].x += 1.0f; }},
        {"a vehicle's armor", "vehicles", [] { vehicles[1].armor -= 5; }},
        {"a pilot's order", "pilots", [] { pilots[4].order_kind ^= 3; }},
        {"a structure's hit points", "structures", [] { structures[0].hit_points -= 1; }},
        {"a base's occupant", "structures", [] { bases[0].occupant = 2; }},
        {"a side's stock", "counts", [] { sides[1].words[14] += 1; }},
        {"a player's score", "players", [] { player_score[3] += 10; }},
        {"a player's name", "players", [] { player_name[5][0] = 'Q'; }},
        {"mission seconds", "mission", [] { mission_seconds += 1; }},
        {"the water current", "mission", [] { water_current.x += 0.5f; }},
        {"the second random stream", nullptr, [] { rand_seed2 ^= 0x55; }},
    };
    for (const change& c : cases) {
        SCOPED_TRACE(c.what);
        // Built before the first hashes are taken, so only c.apply() lies between the two
        // readings.
        small_world();
        uint64_t before[SIM_SECTIONS], after[SIM_SECTIONS];
        sim_section_hashes(before);
        const uint64_t state_before = sim_state_hash();
        c.apply();
        sim_section_hashes(after);
        // With -1 no index matches, so every section must stay equal; "scalars" gives 0, so only
        // section 0 must differ.
        const int changed = c.section ? section_index(c.section) : -1;
        for (int i = 0; i < SIM_SECTIONS; ++i) {
            if (i == changed)
                EXPECT_NE(after[i], before[i]) << sim_section_name(i);
            else
                EXPECT_EQ(after[i], before[i]) << sim_section_name(i);
        }
        // The groups split the state hash: what moves a group moves the whole.
        if (changed >= 0) {
            EXPECT_NE(sim_state_hash(), state_before);
        }
    }
}

TEST_F(StateSections, NamesAreDistinctShortAndLowercase)
{
    std::set<std::string> names;
    for (int i = 0; i < SIM_SECTIONS; ++i) {
        const std::string n = sim_section_name(i);
        EXPECT_FALSE(n.empty()) << i;
        for (char ch : n)
            EXPECT_TRUE(ch >= 'a' && ch <= 'z') << n;
        // The set drops duplicates, so its size reaches SIM_SECTIONS only if all names differ.
        names.insert(n);
    }
    EXPECT_EQ(names.size(), size_t(SIM_SECTIONS));
    // Pins both ends of the section order; a section added after "mission" fails here, one added
    // between them does not.
    EXPECT_EQ(section_index("scalars"), 0);
    EXPECT_EQ(section_index("mission"), SIM_SECTIONS - 1);
}
