// Players joining (deathmatch spawn points, campaign bases), leaving, and vehicles undocking from a
// hangar or a docking bay.
#include "../sim_fixture.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>
#include <string>

namespace {

// Drives player_respawn, player_leave and vehicle_undock directly on the simulation's global
// tables, then checks the pools, flag bytes and recorded calls they leave behind. A slot leads
// through player_slot_pilot to a pilot, from there to an object, and through the object's record
// to its vehicle or base. Because these tables are shared globals, the fixture resets the ones the
// tests depend on and lays a flat floor before each test. A test then adds its spawn points or
// base and chooses a ship type before the respawn, since the respawn reads both. The undocking
// tests build on the same setup with a unit already inside a base.
class JoinTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        game_flags = 0;
        spawn_point_count = 0;
        last_spawn_point = 0;
        sim_tick = 0;
        net_own_slot = -1;
        // With no object viewed, a test can tell a join that took the view from one that left it
        // alone.
        view_object = player_object = -1;
        // Differs from the mode 1 expected after a view takeover, so that the switch shows.
        camera_mode = 3;
        game_events_dropped = 0;
        camera_current = &camera_table[0];
        sim_world_flat_floor(10);
    }
    void TearDown() override
    {
        // Multiplayer rules set by a test must not reach the next one.
        game_flags = 0;
        SimTest::TearDown();
    }
    void add_point(float cell_x, float cell_y)
    {
        // Turns map cells into world units of 320 per cell, with z running against cell_y: cell
        // (100, 40) gives x = -8800 and z = 28000. The count is not checked against the table's
        // size.
        spawn_point& s = spawn_points[spawn_point_count++];
        // SetUp resets only the count, so the entry may still hold an earlier test's point.
        s = {};
        s.cell_x = cell_x, s.cell_y = cell_y;
        s.x = (cell_x - 127.5f) * 320.0f;
        s.z = (127.5f - cell_y) * 320.0f;
        s.y = 320.0f + 500.0f;
    }
    // The slot must be occupied: -1 would index before the start of pilots.
    static int32_t vehicle_of(int s) { return pilots[player_slot_pilot[s]].object; }
    // Holds for structures only, because a vehicle's record number indexes another table.
    static base_record& base_of(int32_t o) { return bases[structures[objects[o].record].base]; }
    static vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    int count_calls(const std::string& prefix)
    {
        int n = 0;
        // rfind with position 0 matches only at the start of the call. A prefix ending in a colon
        // keeps "texture_reload:4:" from also counting a call for 40.
        for (const std::string& c : sim_calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(JoinTest, DeathmatchRespawnsAlternateBetweenTwoPoints)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(100, 40);
    add_point(150, 200);
    player_ship_type[3] = 2;
    // The first draw can only give point 1 (point 0 was last); then the points alternate.
    const int want[] = {1, 0, 1, 0, 1, 0};
    for (int k : want) {
        // The seed jumps between 89 and 1234656. The order of points must not depend on it, since
        // excluding the last of two points leaves one choice.
        rand_seed = uint32_t(k * 1234567 + 89);
        // Starts from a nonzero score so that the reset by the join is visible.
        player_score[3] = 5;
        sim_tick = 40 + k;
        player_respawn(3);
        ASSERT_NE(player_slot_pilot[3], -1);
        const int32_t o = vehicle_of(3);
        EXPECT_EQ(objects[o].x, spawn_points[k].x);
        EXPECT_EQ(objects[o].z, spawn_points[k].z);
        EXPECT_EQ(objects[o].y, spawn_points[k].y);
        // The vehicle stores the point's index plus one, which leaves 0 to mean that no point was
        // used.
        EXPECT_EQ(veh(o).spawn_point, k + 1);
        EXPECT_EQ(objects[o].class_code, 4) << "the slot's own skin";
        EXPECT_EQ(objects[o].subtype, 2) << "the ship type's class row";
        EXPECT_EQ(player_score[3], 0);
        EXPECT_EQ(player_join_tick[3], uint32_t(40 + k));
        EXPECT_EQ(last_spawn_point, k);
        // The slot must be emptied before the next round, because a join of a present slot is
        // refused.
        player_leave(3);
        EXPECT_EQ(player_slot_pilot[3], -1);
    }
    EXPECT_EQ(count_calls("texture_reload:4:"), 6);
}

// last_spawn_point is 0 from the start, so a rule that strictly excluded the last point would find
// none here. Point 0 must be returned on the first join and on the repeats.
TEST_F(JoinTest, DeathmatchWithOnePointAlwaysUsesIt)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(60, 60);
    player_ship_type[0] = 1;
    for (int n = 0; n < 3; ++n) {
        player_respawn(0);
        ASSERT_NE(player_slot_pilot[0], -1);
        EXPECT_EQ(objects[vehicle_of(0)].x, spawn_points[0].x);
        EXPECT_EQ(last_spawn_point, 0);
        player_leave(0);
    }
}

TEST_F(JoinTest, DeathmatchWithoutPointsStartsAtTheMapCentre)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    player_ship_type[0] = 1;
    player_respawn(0);
    ASSERT_NE(player_slot_pilot[0], -1);
    const int32_t o = vehicle_of(0);
    EXPECT_EQ(objects[o].x, 0.0f);
    EXPECT_EQ(objects[o].z, 0.0f);
    EXPECT_EQ(veh(o).spawn_point, 0);
}

TEST_F(JoinTest, OwnSlotTakesTheViewAndWeaponSelection)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(60, 60);
    net_own_slot = 1;
    player_ship_type[1] = 2;
    player_respawn(1);
    const int32_t o = vehicle_of(1);
    EXPECT_EQ(view_object, o);
    EXPECT_EQ(player_object, o);
    EXPECT_EQ(view_object_serial, objects[o].serial);
    EXPECT_EQ(camera_mode, 1);
    EXPECT_EQ(local_weapon_selection, uint8_t(veh(o).primary_slot | veh(o).secondary_slot << 4));
    // The low four bits hold the primary slot and the high four the secondary: 0 | 4 << 4 = 0x40.
    EXPECT_EQ(local_weapon_selection, 0x40);
    EXPECT_EQ(count_calls("force_feedback:1:"), 1);
    // Another slot's join leaves the local view alone.
    player_ship_type[2] = 2;
    player_respawn(2);
    EXPECT_EQ(view_object, o);
}

// game_flags stays 0 from SetUp, which selects the campaign path: no spawn point is added, and the
// base has to be there before the respawn.
TEST_F(JoinTest, CampaignRespawnStartsInTheSideBase)
{
    const int32_t cmd = spawn(52, 1000, 200, 3000);
    net_own_slot = 0;
    player_ship_type[0] = 2;
    player_respawn(0);
    ASSERT_NE(player_slot_pilot[0], -1);
    const int32_t o = vehicle_of(0);
    EXPECT_EQ(pilots[player_slot_pilot[0]].flags, 14);
    EXPECT_EQ(veh(o).state & (VS_DOCKED | VS_BAY | VS_HANGAR), (VS_DOCKED | VS_BAY | VS_HANGAR));
    EXPECT_EQ(veh(o).dock_target, cmd);
    EXPECT_EQ(objects[o].class_code, 2) << "no skin change outside deathmatch";
    EXPECT_EQ(view_object, o);
    // The prefix has no colon, so any force feedback call would count, whatever its arguments.
    EXPECT_EQ(count_calls("force_feedback"), 0);
}

TEST_F(JoinTest, RefusedRespawns)
{
    // Full pools: the slot stays empty and keeps its score.
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(60, 60);
    player_ship_type[0] = 1;
    player_score[0] = 7;
    // Fakes a full pool by raising the count alone. It has to go back to 0 before the later joins,
    // which need room.
    pilot_count = PILOT_CAPACITY;
    player_respawn(0);
    EXPECT_EQ(player_slot_pilot[0], -1);
    EXPECT_EQ(player_score[0], 7);
    pilot_count = 0;
    // A ship type never chosen (0) or without a class row, and a second join of a present slot.
    const uint32_t dropped = game_events_dropped;
    for (int32_t ship : {0, 27, 51, 255}) {
        player_ship_type[1] = ship;
        player_respawn(1);
        EXPECT_EQ(player_slot_pilot[1], -1) << ship;
    }
    EXPECT_EQ(game_events_dropped, dropped + 4);
    // Bad ship types are counted as dropped events and must not trip an internal check.
    EXPECT_TRUE(sim_checks.empty());
    player_respawn(0);
    const int32_t first = player_slot_pilot[0];
    ASSERT_NE(first, -1);
    // The repeated join keeps the first pilot, adds no second one and counts as one more dropped
    // event.
    player_respawn(0);
    EXPECT_EQ(player_slot_pilot[0], first);
    EXPECT_EQ(pilot_count, 1);
    EXPECT_EQ(game_events_dropped, dropped + 5);
}

TEST_F(JoinTest, LeaveWhileOnADockingBayFreesIt)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(60, 60);
    player_ship_type[0] = 1;
    player_ship_type[1] = 2;
    player_respawn(0);
    player_respawn(1);
    const int32_t bay = spawn(66);
    base_record& b = base_of(bay);
    // Read before the leave, because afterwards the slot no longer leads to the object.
    const int32_t o = vehicle_of(0);
    pilot& pl = pilots[player_slot_pilot[0]];
    pl.flags = 0x05;
    veh(o).state = VS_DOCKED | VS_BAY;
    veh(o).dock_target = bay;
    // All four low bits are set, so that 0x9F turning into 0x90 shows them cleared while bits 4
    // and 7 survive.
    b.dock_flags = 0x9F;
    b.occupant = o;
    player_leave(0);
    EXPECT_EQ(b.dock_flags, 0x90);
    EXPECT_EQ(veh(o).state & (VS_DOCKED | VS_BAY | VS_HANGAR), 0);
    EXPECT_EQ(veh(o).dock_target, -1);
    EXPECT_EQ(veh(o).pilot, -1);
    EXPECT_FALSE(objects[o].flags & OF_LIVE);
    EXPECT_EQ(player_slot_pilot[0], -1);
    // The other player's pilot moved into the freed record and is still found by its slot.
    ASSERT_EQ(pilot_count, 1);
    // The last pilot fills the gap, so three links must be rewritten to agree on index 0: slot to
    // pilot, pilot to slot, and vehicle to pilot.
    EXPECT_EQ(player_slot_pilot[1], 0);
    EXPECT_EQ(pilots[0].slot_or_id, 1);
    EXPECT_EQ(veh(pilots[0].object).pilot, 0);
}

TEST_F(JoinTest, LeaveIgnoresSlotsWithoutTheirPlayerPilot)
{
    player_ship_type[0] = 1;
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    add_point(60, 60);
    player_respawn(0);
    const int32_t p = player_slot_pilot[0];
    player_leave(1); // free slot
    EXPECT_EQ(pilot_count, 1);
    pilots[p].slot_or_id = 2; // slot 0 names a pilot of another slot
    player_leave(0);
    EXPECT_EQ(pilot_count, 1);
    // The slot number is put back so that the controller kind is the only mismatch left for the
    // last attempt.
    pilots[p].slot_or_id = 0;
    pilots[p].controller_kind = 2;
    player_leave(0);
    EXPECT_EQ(pilot_count, 1);
    EXPECT_TRUE(objects[pilots[p].object].flags & OF_LIVE);
}

// A pro scout inside the pro base command, whose dock is closed and at rest.
class UndockTest : public JoinTest {
protected:
    int32_t cmd = -1, o = -1, p = -1;
    void SetUp() override
    {
        JoinTest::SetUp();
        cmd = spawn(52, 1000, 200, 3000);
        // A turned base makes the launch position and heading depend on its yaw; at 0 a missing
        // rotation would go unnoticed.
        objects[cmd].yaw = 0.5f;
        base_of(cmd).dock_flags = 0x8C;
        base_of(cmd).size = 120.0f;
        p = spawn_unit(2, 0, 2, 0, 0, 0, 0, 0);
        o = pilots[p].object;
        // Drops the calls recorded while spawning, so that the tests count only those made by the
        // undocking.
        sim_calls.clear();
    }
};

TEST_F(UndockTest, LaunchFromTheHangar)
{
    base_record& b = base_of(cmd);
    ASSERT_EQ(vehicle_undock(o), 1);
    // From 0x8C to 0x8B, bit 2 is cleared and bits 0 and 1 are set; bits 3 and 7 stay.
    EXPECT_EQ(b.dock_flags, 0x8B);
    EXPECT_EQ(b.occupant, o);
    EXPECT_EQ(objects[o].flags & 0x24, 0);
    EXPECT_EQ(veh(o).state & (VS_DOCKED | VS_BAY), (VS_DOCKED | VS_BAY));
    EXPECT_EQ(veh(o).dock_target, cmd);
    EXPECT_EQ(pilots[p].flags, 0x00);
    // Out along the dock's z axis by the opening, facing out.
    float off[3] = {0, 0, 120.0f};
    const game_object& d = objects[cmd];
    points_rotate_by_pose(off, pose{d.x, d.y, d.z, d.pitch, d.yaw, d.roll}, 1);
    EXPECT_EQ(objects[o].x, b.dock_point[0] + off[0]);
    EXPECT_EQ(objects[o].z, b.dock_point[2] + off[2]);
    EXPECT_FLOAT_EQ(objects[o].yaw, 0.5f + 3.1415927f);
    EXPECT_EQ(count_calls("sound_play:23:" + std::to_string(objects[cmd].serial * 16)), 1);
}

TEST_F(UndockTest, BusyHangarLeavesTheRequestPendingUntilReady)
{
    base_record& b = base_of(cmd);
    b.dock_flags = 0x84; // still closing after another launch
    const float x = objects[o].x;
    // Repeated requests must change nothing but the pending bit 0x20 in the pilot's flags.
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(vehicle_undock(o), 0);
        EXPECT_EQ(pilots[p].flags & 0x20, 0x20);
        EXPECT_EQ(b.dock_flags, 0x84);
        EXPECT_EQ(objects[o].x, x);
        EXPECT_EQ(objects[o].flags & 0x24, 0x24);
    }
    // Adds only bit 0 to the ready value 0x8C, and that alone is enough to refuse the launch.
    b.dock_flags = 0x8D; // at rest but occupied
    EXPECT_EQ(vehicle_undock(o), 0);
    b.dock_flags = 0x8C;
    EXPECT_EQ(vehicle_undock(o), 1);
    EXPECT_EQ(pilots[p].flags & 0x20, 0);
    EXPECT_EQ(b.occupant, o);
    EXPECT_EQ(sim_calls.size(), 1u) << "one launch sound";
}

TEST_F(UndockTest, LaunchFromADockingBay)
{
    const int32_t bay = spawn(66);
    base_record& b = base_of(bay);
    b.dock_flags = 0x0F;
    // The unit was spawned into the hangar, so its state, target and flags are moved to the bay by
    // hand.
    veh(o).state = VS_DOCKED | VS_BAY;
    veh(o).dock_target = bay;
    objects[o].flags &= ~0x24;
    pilots[p].flags = 0x25;
    EXPECT_EQ(vehicle_undock(o), 1);
    // Only bit 2 goes, 0x0F to 0x0B, whereas the hangar launch also sets bits. In the pilot's
    // flags both 0x20 and 0x04 are cleared.
    EXPECT_EQ(b.dock_flags, 0x0B);
    EXPECT_EQ(pilots[p].flags, 0x01);
    EXPECT_EQ(count_calls("sound_play:20:" + std::to_string(objects[bay].serial * 16 + 4)), 1);
}

TEST_F(UndockTest, FreeVehicleOnlyTakesTheLocalView)
{
    veh(o).state = 0;
    veh(o).dock_target = -1;
    const float x = objects[o].x;
    EXPECT_EQ(vehicle_undock(o), 1);
    EXPECT_EQ(view_object, -1) << "not the local player's";
    // The view is taken only once the pilot, its slot and net_own_slot all agree, so the four
    // assignments belong together.
    pilots[p].controller_kind = 0;
    pilots[p].slot_or_id = 5;
    player_slot_pilot[5] = p;
    net_own_slot = 5;
    EXPECT_EQ(vehicle_undock(o), 1);
    EXPECT_EQ(view_object, o);
    EXPECT_EQ(player_object_serial, objects[o].serial);
    EXPECT_EQ(camera_mode, 1);
    EXPECT_EQ(objects[o].x, x);
    EXPECT_EQ(base_of(cmd).dock_flags, 0x8C);
    EXPECT_TRUE(sim_calls.empty());
}

TEST_F(UndockTest, RefusedObjects)
{
    EXPECT_EQ(vehicle_undock(cmd), 0) << "not a vehicle";
    // -1 and OBJECT_CAPACITY lie just outside the two ends of the object table.
    EXPECT_EQ(vehicle_undock(-1), 0);
    EXPECT_EQ(vehicle_undock(OBJECT_CAPACITY), 0);
    veh(o).pilot = -1;
    const uint32_t dropped = game_events_dropped;
    EXPECT_EQ(vehicle_undock(o), 0) << "a pilotless vehicle";
    EXPECT_EQ(game_events_dropped, dropped + 1);
    EXPECT_TRUE(sim_checks.empty());
    EXPECT_EQ(base_of(cmd).dock_flags, 0x8C);
}

} // namespace
