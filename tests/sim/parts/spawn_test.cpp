// Spawn-point bubbles and warps, the nearest-dock search, unit spawns and the initial loadout.
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"
#include "../sim_fixture.h"

#include <algorithm>
#include <string>

namespace {

// Checks spawn-point warps and particles, the nearest-dock search, unit creation and the starting
// loadout on a flat world. The tests fill the global pools directly, call one routine and read the
// same globals back. The warp and dock routines take no arguments and act on cur_object and
// cur_vehicle, so a vehicle must be bound before they run. spawn_unit returns a pilot index
// instead, which leads to the object and, through its record, to the vehicle state.
class SpawnTest : public SimTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first so that the values assigned below are the ones that stand.
        SimTest::SetUp();
        game_flags = 0;
        spawn_point_count = 0;
        last_spawn_point = 0;
        sim_tick = 0;
        // -1 matches no object index, so warps stay silent until a test chooses a view object.
        view_object = -1;
        game_events_dropped = 0;
        // Flat floor: layer 0 at 10 x 32 = 320 everywhere.
        sim_world_flat_floor(10);
    }
    void TearDown() override
    {
        // The flags are a global that some tests set to multiplayer rules, so they are cleared
        // before the next test can see them.
        game_flags = 0;
        SimTest::TearDown();
    }
    void add_point(float x, float y, float z)
    {
        spawn_point& s = spawn_points[spawn_point_count++];
        // Wipes the whole slot first, so fields other than the position keep nothing from an
        // earlier test.
        s = {};
        s.x = x, s.y = y, s.z = z;
    }
    // Binds vehicle object o as the current one.
    void bind(int32_t o)
    {
        cur_object = &objects[o];
        cur_vehicle = &vehicles[objects[o].record];
    }
    // Also rebinds, so the next warp or dock search acts on the newest vehicle rather than on an
    // earlier one.
    int32_t vehicle_at(uint8_t code, float x, float y, float z)
    {
        const int32_t o = spawn(code, x, y, z);
        bind(o);
        return o;
    }
    // Returns the object index, which is what dock_candidate is compared with, not the base index.
    // The dock point is written by hand because the search measures to it.
    int32_t bay(float x, float y, float z)
    {
        const int32_t o = spawn(66);
        const int32_t b = structures[objects[o].record].base;
        bases[b].dock_point[0] = x, bases[b].dock_point[1] = y, bases[b].dock_point[2] = z;
        return o;
    }
    // Takes two hops, object to structure to base, so o must be a structure that owns a base
    // record.
    static base_record& base_of(int32_t o) { return bases[structures[objects[o].record].base]; }
    static void set_dock(int32_t o, float x)
    {
        base_record& b = base_of(o);
        b.dock_point[0] = x, b.dock_point[1] = 0, b.dock_point[2] = 0;
    }
};

TEST_F(SpawnTest, WarpWithOneSpawnPointLandsOnItAndStaysUntilItLeaves)
{
    add_point(1000, 2000, 3000);
    // The offsets from the point are 50, -50 and 99, all under the limit of 100, so the vehicle
    // counts as inside.
    const int32_t o = vehicle_at(1, 1050, 1950, 3099);
    vehicles[objects[o].record].spawn_point = 0;
    spawn_point_warp();
    EXPECT_EQ(objects[o].x, 1000.0f);
    EXPECT_EQ(objects[o].y, 2000.0f);
    EXPECT_EQ(objects[o].z, 3000.0f);
    EXPECT_EQ(cur_vehicle->spawn_point, 1);
    EXPECT_EQ(last_spawn_point, 0);
    // Still in the gate: no draw, no move.
    objects[o].x = 1090;
    // A random draw would advance the seed, so an unchanged seed shows that the routine stopped
    // before choosing a destination.
    const uint32_t seed = rand_seed;
    spawn_point_warp();
    EXPECT_EQ(objects[o].x, 1090.0f);
    EXPECT_EQ(rand_seed, seed);
    EXPECT_EQ(cur_vehicle->spawn_point, 1);
    // Out of the box (strict: 100 away is outside).
    objects[o].x = 1100;
    spawn_point_warp();
    EXPECT_EQ(cur_vehicle->spawn_point, 0);
    EXPECT_EQ(objects[o].x, 1100.0f);
}

TEST_F(SpawnTest, WarpBoxIsStrictOnEveryAxis)
{
    add_point(0, 0, 0);
    struct c {
        float x, y, z;
        bool inside;
    };
    const c cases[] = {{99.9f, 0, 0, true},   {100, 0, 0, false}, {0, -100, 0, false},
                       {0, 0, 100, false},    {-99, 99, -99, true}, {0, 0, -100.5f, false}};
    for (const c& k : cases) {
        const int32_t o = vehicle_at(1, k.x, k.y, k.z);
        // 7 is not the mark that point 0 leaves, which is 1, so a vehicle inside still counts as
        // newly arrived: from x = 99.9 it moves to 0 and the field becomes 1. Outside, the stale 7
        // must drop to 0.
        cur_vehicle->spawn_point = 7;
        spawn_point_warp();
        EXPECT_EQ(cur_vehicle->spawn_point, k.inside ? 1 : 0) << k.x << "," << k.y << "," << k.z;
        EXPECT_EQ(objects[o].x, k.inside ? 0.0f : k.x);
    }
}

TEST_F(SpawnTest, WarpIntoAWithBLastAlwaysReturnsToA)
{
    add_point(0, 0, 0);         // A
    add_point(5000, 0, 0);      // B
    bool drew_b = false;
    for (uint32_t seed = 0; seed < 40; ++seed) {
        rand_seed = seed * 7919u;
        const uint32_t before = rand_seed;
        // Previews the draw that the warp will face. The seed is put back afterwards so that the
        // warp starts from the same state.
        drew_b |= rand_int(2) == 1;
        rand_seed = before;
        // Must be set again on each pass, because the warp leaves 0 here.
        last_spawn_point = 1;
        const int32_t o = vehicle_at(1, 10, 10, 10);
        cur_vehicle->spawn_point = 0;
        spawn_point_warp();
        EXPECT_EQ(objects[o].x, 0.0f) << seed;
        EXPECT_EQ(last_spawn_point, 0);
        EXPECT_EQ(cur_vehicle->spawn_point, 1);
    }
    // Without a draw of B the loop would pass even if the rule against reusing the last point were
    // gone.
    EXPECT_TRUE(drew_b) << "the seeds must cover a draw of B";
}

TEST_F(SpawnTest, WarpOfTheViewObjectPlaysPowerUp)
{
    add_point(0, 0, 0);
    const int32_t other = vehicle_at(1, 0, 0, 0);
    spawn_point_warp();
    EXPECT_TRUE(sim_calls.empty());
    // The first vehicle already carries the mark of this point and would not warp again, so a
    // fresh one is needed to hear the sound.
    const int32_t o = vehicle_at(1, 0, 0, 0);
    (void)other;
    view_object = o;
    spawn_point_warp();
    ASSERT_EQ(sim_calls.size(), 1u);
    // The second number comes from the object's serial: serial 3 would give 3 * 16 + 2 = 50.
    EXPECT_EQ(sim_calls[0], "sound_play:15:" + std::to_string(objects[o].serial * 16 + 2));
}

TEST_F(SpawnTest, WarpWithoutSpawnPointsClearsTheField)
{
    vehicle_at(1, 0, 0, 0);
    cur_vehicle->spawn_point = 3;
    spawn_point_warp();
    EXPECT_EQ(cur_vehicle->spawn_point, 0);
}

TEST_F(SpawnTest, SpawnPointsFlashEvery16TicksAndBubbleEveryTick)
{
    add_point(100, 200, 300);
    add_point(-100, 200, 300);
    spawn_points_emit();
    // Tick 0 is on the 16-tick beat, so each of the two points emits one flash and one bubble.
    EXPECT_EQ(particle_count, 4);
    int flashes = 0;
    for (int k = 0; k < particle_count; ++k) {
        const particle& q = particles[particle_list[k]];
        if (q.kind == 207) {
            ++flashes;
            EXPECT_EQ(q.y, 200.0f);
            EXPECT_EQ(q.life, 62);
            EXPECT_EQ(q.size_a, 60.0f);
        } else {
            EXPECT_EQ(q.kind, 205);
            EXPECT_GE(q.vx, -3.0f);
            EXPECT_LE(q.vx, 3.0f);
        }
    }
    EXPECT_EQ(flashes, 2);
    sim_tick = 17;
    spawn_points_emit();
    // Nothing removes particles between the two calls, so the four from tick 0 remain and two
    // bubbles are added.
    EXPECT_EQ(particle_count, 6) << "no flash off the 16-tick beat";
}

TEST_F(SpawnTest, NearestDockCandidates)
{
    // An odd (eco) vehicle at the origin; every dock point lies on the x axis.
    const int32_t eco_cmd = spawn(51, 0, 0, 0);
    const int32_t pro_cmd = spawn(52, 0, 0, 0);
    set_dock(eco_cmd, 900);
    set_dock(pro_cmd, 100); // the nearest, but the enemy's base command
    // Marked as known to eco, so that ownership alone is what rules it out.
    objects[pro_cmd].flags |= OF_KNOWN_ECO;
    const int32_t own_bay = bay(500, 0, 0);
    objects[own_bay].flags |= OF_KNOWN_ECO;
    const int32_t unknown_bay = bay(50, 0, 0);
    // At 50 this is the closest dock, but only the pro side knows it, so the eco search must pass
    // over it.
    objects[unknown_bay].flags |= OF_KNOWN_PRO;
    const int32_t broken_bay = bay(60, 0, 0);
    objects[broken_bay].flags |= OF_KNOWN_ECO;
    // Bit 0x10 takes a dock out of the search even when the side knows it and it is near.
    base_of(broken_bay).dock_flags |= 0x10;
    vehicle_at(1, 0, 0, 0);
    nearest_dock_find();
    // The docks at 50, 60 and 100 are ruled out, which leaves 500 and 900.
    EXPECT_EQ(cur_vehicle->dock_candidate, own_bay);
    EXPECT_EQ(cur_vehicle->dock_distance, fast_distance(500, 0, 0));
    // A pro vehicle sees its own base command, and the eco bay it knows.
    objects[own_bay].flags |= OF_KNOWN_PRO;
    vehicle_at(2, 0, 0, 0);
    nearest_dock_find();
    EXPECT_EQ(cur_vehicle->dock_candidate, unknown_bay);
    base_of(unknown_bay).dock_flags |= 0x10;
    nearest_dock_find();
    // With the bay at 50 flagged off, the pro command at 100 beats the bay at 500.
    EXPECT_EQ(cur_vehicle->dock_candidate, pro_cmd);
    // The own base command is a candidate, but only while the side knows it.
    set_dock(eco_cmd, 10);
    vehicle_at(3, 0, 0, 0);
    nearest_dock_find();
    EXPECT_EQ(cur_vehicle->dock_candidate, eco_cmd);
    objects[eco_cmd].flags &= ~OF_KNOWN_ECO;
    nearest_dock_find();
    // Once unknown, the command at 10 is skipped despite being nearest, and the bay at 500 wins.
    EXPECT_EQ(cur_vehicle->dock_candidate, own_bay);
}

TEST_F(SpawnTest, NearestDockTieGoesToTheHighestRecord)
{
    const int32_t a = bay(300, 0, 0);
    const int32_t b = bay(-300, 0, 0);
    objects[a].flags |= OF_KNOWN_PRO;
    objects[b].flags |= OF_KNOWN_PRO;
    vehicle_at(2, 0, 0, 0);
    nearest_dock_find();
    // Both docks are 300 away, so only the scan decides. Reversing its direction, or changing how
    // it treats equal distances, would pick a instead.
    EXPECT_EQ(cur_vehicle->dock_candidate, b);
}

TEST_F(SpawnTest, NearestDockWithoutBases)
{
    vehicle_at(2, 0, 0, 0);
    // A stale candidate that the search must overwrite even though it finds nothing.
    cur_vehicle->dock_candidate = 5;
    nearest_dock_find();
    EXPECT_EQ(cur_vehicle->dock_candidate, -1);
    EXPECT_EQ(cur_vehicle->dock_distance, 1000000000.0f);
}

TEST_F(SpawnTest, UnitOnAMapCellStandsAtTheHeightAboveTheTerrain)
{
    // A raised cell block around (100, 50): layer 0 at 40 x 32 = 1280.
    for (int r = 49; r <= 52; ++r)
        for (int c = 99; c <= 102; ++c)
            terrain_cell(c, r)[0] = 40;
    struct c {
        uint8_t kind, code;
        uint8_t side_bit, toggles_sonar;
    };
    const c cases[] = {{0, 1, 1, 0x10}, {0, 2, 0, 0x10}, {2, 3, 1, 0}, {3, 4, 0, 0}};
    for (const c& k : cases) {
        const int32_t p = spawn_unit(k.kind, 0, k.code, 2, 0, 100.5f, 250.0f, 50.5f);
        ASSERT_GE(p, 0);
        const pilot& pl = pilots[p];
        const game_object& o = objects[pl.object];
        EXPECT_EQ(o.class_code, k.code);
        // Map cells are 320 units wide and centred on 127.5: 100.5 gives -27 * 320 = -8640. The z
        // axis runs against the rows, so 50.5 gives 77 * 320 = 24640.
        EXPECT_EQ(o.x, (100.5f - 127.5f) * 320.0f);
        EXPECT_EQ(o.z, (127.5f - 50.5f) * 320.0f);
        EXPECT_EQ(o.y, 1280.0f + 250.0f);
        EXPECT_EQ(o.group, 1);
        EXPECT_EQ(pl.controller_kind, k.kind);
        // Odd class codes belong to eco and set bit 0; even codes leave it clear.
        EXPECT_EQ(pl.flags, k.side_bit);
        EXPECT_EQ(pl.words[4], 0xFFFFFFFFu) << "no obstacle";
        const vehicle_state& v = vehicles[o.record];
        EXPECT_EQ(v.pilot, p);
        EXPECT_EQ(v.toggles & TG_SONAR, k.toggles_sonar);
        EXPECT_EQ(v.state, 0);
    }
    EXPECT_TRUE(sim_checks.empty());
}

TEST_F(SpawnTest, UnitIntoItsSideBase)
{
    const int32_t cmd = spawn(52, 4000, 500, -2000);
    // Stock is indexed by 13 plus the class code, here word 17. It is read before the spawn
    // because a unit made in its base is taken from stock.
    const int32_t stock = sides[0].words[13 + 4];
    const int32_t p = spawn_unit(2, 0, 4, 0, 0, 0, 0, 0);
    ASSERT_GE(p, 0);
    const game_object& o = objects[pilots[p].object];
    const vehicle_state& v = vehicles[o.record];
    // 14 has bit 0 clear, as expected for an even, pro code, with the next three bits set.
    EXPECT_EQ(pilots[p].flags, 14);
    EXPECT_EQ(o.flags & 0x24, 0x24);
    EXPECT_EQ(v.state & (VS_DOCKED | VS_BAY | VS_HANGAR), (VS_DOCKED | VS_BAY | VS_HANGAR));
    EXPECT_EQ(v.dock_target, cmd);
    EXPECT_EQ(sides[0].words[13 + 4], stock - 1);
    EXPECT_EQ(o.x, 4000.0f);
    EXPECT_EQ(o.y, 500.0f);
    EXPECT_EQ(o.z, -2000.0f);
    // The eco side has no base command: the unit is made outside, at the origin.
    const int32_t eco = spawn_unit(2, 0, 3, 1, 0, 0, 0, 0);
    ASSERT_GE(eco, 0);
    const game_object& e = objects[pilots[eco].object];
    EXPECT_EQ(pilots[eco].flags, 1);
    EXPECT_EQ(e.flags & 0x24, 0);
    EXPECT_EQ(vehicles[e.record].state, 0);
    // The map coordinates are not converted here: cell 0 would otherwise give -127.5 * 320 =
    // -40800.
    EXPECT_EQ(e.x, 0.0f);
    EXPECT_EQ(e.z, 0.0f);
}

TEST_F(SpawnTest, SpawnRefusals)
{
    EXPECT_EQ(spawn_unit(0, -1, 1, 2, 0, 100, 0, 100), -1);
    EXPECT_EQ(object_count, 0);
    EXPECT_EQ(pilot_count, 0);
    // None of these is accepted as a vehicle; 51, for one, is the eco base command. Each refusal
    // must record check 13 exactly once, hence the clear on every pass.
    for (uint8_t code : {0, 51, 200}) {
        sim_checks.clear();
        EXPECT_EQ(spawn_unit(2, 0, code, 2, 0, 100, 0, 100), -1);
        EXPECT_EQ(sim_checks, std::vector<int>{13}) << int(code);
    }
    // Emptied so that the last assertion shows that a full pilot pool is refused without recording
    // a check.
    sim_checks.clear();
    EXPECT_EQ(object_count, 0);
    // Full pilot pool; a transporter needs room for its gun's pilot too.
    pilot_count = PILOT_CAPACITY;
    EXPECT_EQ(spawn_unit(2, 0, 1, 2, 0, 100, 0, 100), -1);
    // One slot is left: too few for code 7, which needs two, but enough for code 1 below.
    pilot_count = PILOT_CAPACITY - 1;
    EXPECT_EQ(spawn_unit(2, 0, 7, 2, 0, 100, 0, 100), -1);
    EXPECT_EQ(object_count, 0);
    EXPECT_GE(spawn_unit(2, 0, 1, 2, 0, 100, 0, 100), 0);
    EXPECT_TRUE(sim_checks.empty());
}

// Loadout: the transfers, in order, for a unit of each kind and place.
struct transfer_case {
    const char* name;
    uint8_t kind, code, place;
    uint32_t flags;
    int32_t mission;
    // Rows leave both serials and the target at zero, since the loop works out the expected values
    // from the live objects.
    std::vector<loadout_transfer> want; // source -2: the base command
};

TEST_F(SpawnTest, LoadoutTable)
{
    // Placeholder for the base command, whose object index is known only after it is spawned in
    // each pass.
    const int32_t B = -2;
    // Item 21 depends on who flies and under which rules. Players get 10 in deathmatch and none in
    // the campaign. Computer units get 3 in mission 15, 2 in mission 7 and 10 for missions 0 and
    // -1, with source -1 even inside their base. Taken from a base it leaves slot 3, otherwise
    // slot 0.
    const transfer_case cases[] = {
        {"player on the map, campaign", 0, 2, 2, 0, 0,
         {{0, 0, 0, -1, 0, 0, 0, 200000}, {1, 0, 0, -1, 0, 0, 0, 0}, {5, 0, 1, -1, 0, 0, 0, 0}}},
        {"player in its base, campaign", 0, 2, 0, 0, 3,
         {{0, 0, 0, B, 0, 0, 0, 200000}, {1, 0, 0, B, 0, 0, 0, 0}, {5, 0, 1, B, 0, 0, 0, 0}}},
        {"player in its base, deathmatch", 0, 2, 0, GAME_FLAG_MULTIPLAYER_RULES, -1,
         {{0, 0, 0, B, 0, 0, 0, 200000}, {1, 0, 0, B, 0, 0, 0, 0}, {5, 0, 1, B, 0, 0, 0, 0},
          {21, 3, 4, B, 0, 0, 0, 10}}},
        {"player on the map, deathmatch", 0, 2, 2, GAME_FLAG_MULTIPLAYER_RULES, -1,
         {{0, 0, 0, -1, 0, 0, 0, 200000}, {1, 0, 0, -1, 0, 0, 0, 0}, {5, 0, 1, -1, 0, 0, 0, 0},
          {21, 0, 4, -1, 0, 0, 0, 10}}},
        {"computer unit, mission 15", 2, 2, 2, 0, 15,
         {{0, 0, 0, -1, 0, 0, 0, 200000}, {1, 0, 0, -1, 0, 0, 0, 0}, {21, 0, 4, -1, 0, 0, 0, 3}}},
        {"computer unit in its base, mission 7", 2, 2, 0, 0, 7,
         {{0, 0, 0, -1, 0, 0, 0, 200000}, {1, 0, 0, -1, 0, 0, 0, 0}, {21, 0, 4, -1, 0, 0, 0, 2}}},
        {"computer unit, default world", 2, 2, 2, 0, 0,
         {{0, 0, 0, -1, 0, 0, 0, 200000}, {1, 0, 0, -1, 0, 0, 0, 0}, {21, 0, 4, -1, 0, 0, 0, 10}}},
        {"computer unit, network game", 2, 2, 2, 0, -1,
         {{0, 0, 0, -1, 0, 0, 0, 200000}, {1, 0, 0, -1, 0, 0, 0, 0}, {21, 0, 4, -1, 0, 0, 0, 10}}},
        {"escape capsule", 0, 24, 2, GAME_FLAG_MULTIPLAYER_RULES, 0, {{0, 0, 0, -1, 0, 0, 0, 0}}},
    };
    for (const transfer_case& k : cases) {
        SCOPED_TRACE(k.name);
        pools_clear();
        world_mission = k.mission;
        game_flags = k.flags;
        // Present in every case, so a source of -1 is a choice made by the plan and not the result
        // of a missing base.
        const int32_t cmd = spawn(52);
        const int32_t p = spawn_unit(k.kind, 0, k.code, k.place, 0, 100, 0, 100);
        ASSERT_GE(p, 0);
        const int32_t o = pilots[p].object;
        const int32_t max_energy = object_class_table[objects[o].subtype].max_energy;
        loadout_transfer got[LOADOUT_TRANSFERS_MAX];
        const int n = vehicle_initial_loadout_plan(o, got);
        // Must stop the test on a mismatch, because the loop below indexes both lists up to n.
        ASSERT_EQ(n, int(k.want.size()));
        for (int i = 0; i < n; ++i) {
            loadout_transfer w = k.want[size_t(i)];
            if (w.source == B)
                w.source = cmd;
            // Item 0 is filled to the class's maximum energy, so the amount written in the table
            // for it is never compared.
            if (w.item == 0)
                w.amount = max_energy;
            EXPECT_EQ(got[i].item, w.item) << i;
            EXPECT_EQ(got[i].from_slot, w.from_slot) << i;
            EXPECT_EQ(got[i].to_slot, w.to_slot) << i;
            EXPECT_EQ(got[i].source, w.source) << i;
            EXPECT_EQ(got[i].source_serial, w.source < 0 ? -1 : objects[w.source].serial) << i;
            EXPECT_EQ(got[i].target, o) << i;
            EXPECT_EQ(got[i].target_serial, objects[o].serial) << i;
            EXPECT_EQ(got[i].amount, w.amount) << i;
        }
    }
}

TEST_F(SpawnTest, LoadoutFromABaseWithoutTorpedoesGivesNone)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    const int32_t cmd = spawn(52);
    base_record& b = base_of(cmd);
    // Edits the live base record through references, before the plan is made, so that the base
    // holds no item 21.
    for (uint8_t& kind : b.item_kinds)
        if (kind == 21)
            kind = 0;
    const int32_t p = spawn_unit(0, 0, 2, 0, 0, 0, 0, 0);
    ASSERT_GE(p, 0);
    loadout_transfer got[LOADOUT_TRANSFERS_MAX];
    const int n = vehicle_initial_loadout_plan(pilots[p].object, got);
    // A stocked base gives four transfers under these rules; the one for item 21 is dropped rather
    // than taken from elsewhere.
    ASSERT_EQ(n, 3);
    EXPECT_NE(got[2].item, 21);
}

TEST_F(SpawnTest, CargoRecordLayout)
{
    const loadout_transfer t{21, 3, 4, 12, 77, 300, 901, 10};
    uint8_t r[27];
    cargo_transfer_encode(t, r);
    // Four zero bytes, three single-byte fields, then five 32-bit values with the low byte first,
    // making 27. The order differs from the struct: 300 (44 + 1 * 256) comes before 77, and then
    // 901 (0x85 + 3 * 256).
    const uint8_t want[27] = {0, 0, 0, 0, 21, 3, 4, 12, 0, 0, 0, 44, 1, 0, 0, 77, 0, 0, 0, 0x85, 3, 0, 0, 10, 0, 0, 0};
    EXPECT_TRUE(std::equal(r, r + 27, want));
    loadout_transfer none{0, 0, 0, -1, -1, 5, 6, 7};
    cargo_transfer_encode(none, r);
    // Bytes 7 to 10 hold the source. -1 must fill the full width, so both its first and last byte
    // are 0xFF.
    EXPECT_EQ(r[7], 0xFF);
    EXPECT_EQ(r[10], 0xFF);
}

} // namespace
