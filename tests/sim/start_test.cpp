// World start from the demo pack, the determinism of the menu world, and the cameras.
#include "platform/clock.h"
#include "pack/pack.h"
#include "sim/sim_step.h"
#include "sim_fixture.h"
#include "tests/support/demo_pack_variant.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

void push_frame()
{
    auto& r = input_frame_ring;
    const uint32_t w = r.write_index.load() % INPUT_RING_SIZE;
    r.frames[w] = {};
    r.frames[w].ticks = 4;
    r.write_index.store((w + 1) % INPUT_RING_SIZE);
    r.pending_ticks.fetch_add(4);
}

class StartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
        ASSERT_EQ(pack_open_close(1), 1);
        level_table_load();
        input_ring_reset(0);
        game_event_queue_clear();
        camera_table_reset();
        camera_keys_source_set([](camera_keys* k) { *k = {}; });
    }
    void TearDown() override
    {
        render_assets_load(2);
        pack_open_close(2);
        camera_keys_source_set(nullptr);
        sim_out_hook_set(nullptr);
    }
    void start_menu_world(int caller_level)
    {
        game_flags = GAME_FLAG_FRONT_END;
        current_level = caller_level;
        ASSERT_EQ(world_start(nullptr), 1);
    }
    struct run_result {
        std::vector<uint64_t> hashes; // state hash every 100 ticks
        uint64_t particles;           // the particle pool at the end
    };
    // A 2000-tick run of the menu world. Every 50 ticks a laser shot falls onto the base command
    // (bubbles from stream 2, then a flash and its removal at the terrain; one is in flight at each
    // hash) and a debris chunk sinks there (bubbles from stream 2), so stream 2 keeps feeding the
    // particles. perturb: stream 2 is stirred at tick 777.
    run_result run(bool perturb)
    {
        start_menu_world(0);
        const game_object& base = objects[sides[1].words[7]];
        const float bx = base.x, by = base.y, bz = base.z;
        run_result r{};
        for (int t = 1; t <= 2000; ++t) {
            if (t % 50 == 25) {
                object_spawn_projectile(bx, by + 2000, bz, 0, 0, 0, 0, -60, 0, 0, 0, 0, 1, -1, -1);
                particle_spawn(bx, by + 3000, bz, 10, 10, 0, 1, 0, 1, 0.1f, 0.1f, 0, 206, 300);
            }
            if (input_frame_ring.pending_ticks.load() == 0)
                push_frame();
            ticks_due = 1;
            world_tick();
            if (perturb && t == 777)
                rand_seed2 ^= 0x5a5a1234u;
            if (t % 100 == 0)
                r.hashes.push_back(sim_state_hash());
        }
        uint64_t h = 14695981039346656037ull;
        for (int k = 0; k < particle_count; ++k) {
            const particle& q = particles[particle_list[k]];
            const float f[] = {q.x, q.y, q.z, q.vx, q.vy, q.vz, q.size_a};
            for (float v : f) {
                uint32_t b;
                std::memcpy(&b, &v, 4);
                h = (h ^ b) * 1099511628211ull;
            }
            h = (h ^ uint32_t(q.life)) * 1099511628211ull;
        }
        r.particles = (h ^ uint32_t(particle_count)) * 1099511628211ull;
        return r;
    }
};

} // namespace

TEST_F(StartTest, MenuWorldTakesLevelOnePlacementOnTheCallersTerrain)
{
    start_menu_world(0);
    EXPECT_EQ(current_level, 1);
    EXPECT_EQ(world_started, 1);
    EXPECT_EQ(net_own_slot, -1);
    EXPECT_EQ(camera_mode, 3);
    EXPECT_EQ(drift_particle_count, 100);
    EXPECT_EQ(particle_count, 100);
    EXPECT_EQ(class_live_count[51], 1);
    EXPECT_EQ(class_live_count[52], 1);
    for (int c = 53; c <= 62; ++c)
        EXPECT_EQ(class_live_count[c], 1) << c;
    EXPECT_EQ(class_live_count[231] + class_live_count[232], 2);
    EXPECT_EQ(class_live_count[66], 2);
    EXPECT_EQ(class_live_count[19], 2) << "list A eco turrets";
    EXPECT_EQ(class_live_count[20], 2) << "list B pro turrets in mission 0";
    EXPECT_EQ(class_live_count[65], 4);
    EXPECT_EQ(class_live_count[63], 1);
    EXPECT_EQ(class_live_count[64], 1);
    EXPECT_EQ(class_live_count[101], 3);
    EXPECT_EQ(base_count, 4);
    // Bays of a level of kind 0 do not produce; energy 100 % of 1000000.
    const int32_t bay = structures[objects[sides[1].words[7]].record].base;
    EXPECT_EQ(bay, 0);
    for (int b = 0; b < base_count; ++b)
        if (objects[bases[b].object].class_code == 66) {
            EXPECT_EQ(bases[b].energy, 1000000);
            EXPECT_EQ(bases[b].energy_production, 0);
            EXPECT_EQ(bases[b].item_counts[0], 4);
            EXPECT_EQ(bases[b].production_period[1], 25);
        }
    EXPECT_GT(object_class_table[1].class_radius, 10.0f) << "measured from the class's hull";
    EXPECT_GE(view_object, 0);
}

TEST_F(StartTest, MissingOrEmptyCollisionMeshIsRefusedByName)
{
    // The unit rows, a structure, a facility's shared mesh, a dock, an item: each refused before
    // any radius is measured, named for the program's report, without a simulation check.
    static int checks;
    checks = 0;
    sim_check_handler_set([](int) { ++checks; });
    const std::vector<uint8_t> empty;
    const struct {
        const char* file;
        bool removed;
    } cases[] = {
        {"base0.frm", false}, {"drone.frm", false}, {"bigrock.frm", false}, {"dock.frm", false},
        {"turret0.frm", false}, {"esc0.frm", false}, {"base3.frm", true}, {"alap.frm", true},
    };
    pack_open_close(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        demo_pack_variant pack(c.file, c.removed ? nullptr : &empty);
        level_table_reset();
        game_flags = GAME_FLAG_FRONT_END;
        current_level = 1;
        world_started = 1;
        EXPECT_EQ(world_start(nullptr), 0);
        EXPECT_EQ(world_started, 0);
        EXPECT_STREQ(asset_refused_name(), c.file);
        // An empty mesh in the pack is refused as damaged where the model loads; a missing
        // collision mesh where the world start needs it.
        EXPECT_STREQ(asset_refused_why(),
                     c.removed ? "a missing or empty collision mesh" : "an empty mesh file");
        EXPECT_EQ(checks, 0);
    }
    sim_check_handler_set(nullptr);
    level_table_reset();
    setenv("MURKDEPTH_DATA", MD_BIN_DIR "/../data", 1);
    ASSERT_EQ(pack_open_close(1), 1);
    start_menu_world(1); // the demo pack as built starts
}

TEST_F(StartTest, TwoStartsAreIdentical)
{
    start_menu_world(0);
    const uint64_t a = sim_state_hash();
    const particle p0 = particles[0];
    start_menu_world(0);
    EXPECT_EQ(sim_state_hash(), a);
    EXPECT_EQ(std::memcmp(&particles[0], &p0, sizeof p0), 0);
}

TEST_F(StartTest, MenuWorldIsDeterministicAndIgnoresStreamTwo)
{
    const run_result first = run(false);
    const run_result second = run(false);
    const run_result stirred = run(true);
    ASSERT_EQ(first.hashes.size(), 20u);
    EXPECT_EQ(first.hashes, second.hashes);
    EXPECT_EQ(first.particles, second.particles);
    EXPECT_NE(first.particles, stirred.particles) << "the stirred stream reached the particles";
    EXPECT_EQ(first.hashes, stirred.hashes) << "and nothing of the hashed state";
    EXPECT_NE(first.hashes[0], first.hashes[19]) << "the world moves";
}

TEST_F(StartTest, WorldStartClearsTheSlotCountersAndKeepsThePlayers)
{
    std::strcpy(player_name[3], "ALICE");
    player_color[3] = 5;
    player_ship_type[3] = 4;
    player_score[3] = 7;
    player_kills[3] = 2;
    player_join_tick[3] = 99;
    player_slot_pilot[3] = 3;
    start_menu_world(0);
    EXPECT_STREQ(player_name[3], "ALICE");
    EXPECT_EQ(player_color[3], 5);
    EXPECT_EQ(player_ship_type[3], 4);
    EXPECT_EQ(player_score[3], 0);
    EXPECT_EQ(player_kills[3], 0);
    EXPECT_EQ(player_join_tick[3], 0u);
    EXPECT_EQ(player_slot_pilot[3], -1);
}

TEST_F(StartTest, GroupsStartFromNone)
{
    start_menu_world(0);
    // The level's objects are in groups 0 and 1; the attract script's patrols in 11 and 12.
    int32_t members[GROUP_CAPACITY] = {};
    for (int k = 0; k < object_count; ++k) {
        const game_object& o = objects[object_list[k]];
        ASSERT_TRUE(o.group < 2 || o.group == 11 || o.group == 12) << int(o.group);
        ++members[o.group];
    }
    EXPECT_EQ(group_count, 13);
    for (int g : {1, 11, 12})
        EXPECT_EQ(group_live_count[g], members[g]) << g;
    EXPECT_GT(members[11], 0);
    // The first spawn grows the groups from none, which zeroes group 0 right after the spawn
    // counted its object there: group 0 runs one below its members.
    EXPECT_EQ(group_live_count[0], members[0] - 1);
}

TEST_F(SimTest, WeaponSelectionOfASlotsVehicle)
{
    const int32_t o = spawn(1);
    vehicles[objects[o].record].primary_slot = 2;
    vehicles[objects[o].record].secondary_slot = 6;
    player_slot_pilot[3] = pilot_create(0, 3, o);
    EXPECT_EQ(slot_weapon_selection(3), 0x62);
    EXPECT_EQ(slot_weapon_selection(4), 0) << "a slot without a pilot";
    EXPECT_EQ(slot_weapon_selection(-1), 0);
    EXPECT_EQ(slot_weapon_selection(16), 0);
    object_remove(objects[o].list_slot);
    spawn(101); // the freed object slot now holds something else
    EXPECT_EQ(slot_weapon_selection(3), 0) << "the pilot's vehicle is gone";
}

// The placement block read at the offsets the level format gives (typed here from the format, as
// offsets from the level record's start): each list lands as its own kind of structure, on its
// cells.
TEST_F(StartTest, PlacementListsAreReadAtTheirFormatOffsets)
{
    start_menu_world(0); // terrain and models of level 1 in place
    uint8_t* const level = reinterpret_cast<uint8_t*>(&level_table[1]);
    std::memset(level + 0x4B0, 0, 3040);
    const struct {
        uint32_t at;
        std::vector<uint8_t> bytes;
    } block[] = {
        {0x4B0, {1}},                         // no fixed bases
        {0xCAE, {1, 2, 1, 2, 1}},             // turrets B 1, A 2, eco sonars 1, pro sonars 2, items 1
        {0xCB3, {40, 41, 0}},                 // turret list B
        {0xCEC, {50, 51, 0, 52, 53, 0}},      // turret list A
        {0xD25, {60, 61, 0}},                 // eco sonar posts
        {0xD5E, {70, 71, 0, 72, 73, 0}},      // pro sonar posts
        {0xD97, {80, 81, 0, 1}},              // one item, turned
    };
    for (const auto& b : block)
        std::memcpy(level + b.at, b.bytes.data(), b.bytes.size());
    pools_clear();
    current_level = 1;
    world_mission = 1; // list B takes pro turrets
    level_populate();

    auto cell_of = [](const game_object& o) {
        return std::pair<int, int>(int(o.x / 320.0f + 127.5f + 0.5f), int(127.5f - o.z / 320.0f + 0.5f));
    };
    std::map<int, std::set<std::pair<int, int>>> placed;
    float item_yaw = -1;
    for (int k = 0; k < object_count; ++k) {
        const game_object& o = objects[object_list[k]];
        if (o.class_code == 65)
            continue; // turret bases sit under their turrets
        placed[o.class_code].insert(cell_of(o));
        if (o.class_code == 101)
            item_yaw = o.yaw;
    }
    using cells = std::set<std::pair<int, int>>;
    EXPECT_EQ(placed[19], (cells{{50, 51}, {52, 53}})) << "list A: eco turrets";
    EXPECT_EQ(placed[20], (cells{{40, 41}})) << "list B: pro turrets";
    EXPECT_EQ(placed[63], (cells{{60, 61}})) << "eco sonar posts";
    EXPECT_EQ(placed[64], (cells{{70, 71}, {72, 73}})) << "pro sonar posts";
    EXPECT_EQ(placed[101], (cells{{80, 81}})) << "items";
    EXPECT_EQ(item_yaw, 1.5707964f);
    EXPECT_EQ(placed.count(51) + placed.count(52), 0u) << "no fixed bases";
    EXPECT_EQ(region_count, 0);
}
