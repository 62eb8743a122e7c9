// Object destruction: the wreck's cargo pod, the escape capsule, blast fragments, the counts of
// locks and homing projectiles; splash damage with its falloff, the computer's own area effect and
// the score of splash kills.
#include "../combat_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using DestroyTest = CombatTest;

// A wreck that leaves a pod hands its vehicle record over instead of releasing it, so the vehicle
// count stays the same and the payload survives. Class 11 leaves no pod, so its record is released
// and the count falls by one.
TEST_F(DestroyTest, ShipClassesLeaveACargoPodWithTheirRecord)
{
    const struct {
        uint8_t code;
        bool pod;
    } cases[] = {{1, true}, {6, true}, {11, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        pools_clear();
        sim_calls.clear();
        const int32_t o = vehicle(c.code);
        // Both values are read before the call, because the object's slot is given up by
        // object_destroy and may no longer hold them.
        const int32_t record = objects[o].record, serial = objects[o].serial;
        rec(o).payload = 1234;
        const int32_t vehicles_before = vehicle_count;
        object_destroy(o, 0);
        EXPECT_FALSE(objects[o].flags & OF_LIVE);
        const std::vector<int32_t> pods = live(102);
        ASSERT_EQ(pods.size(), c.pod ? 1u : 0u);
        EXPECT_EQ(live(204).size(), 1u); // the flash
        EXPECT_TRUE(called("sound_play:-65536:" + std::to_string(serial * 16 + 4)));
        if (!c.pod) {
            EXPECT_EQ(vehicle_count, vehicles_before - 1);
            continue;
        }
        const game_object& pod = objects[pods[0]];
        EXPECT_EQ(vehicle_count, vehicles_before);
        EXPECT_EQ(pod.record, record);
        // The pod owns a vehicle record but lacks the update flag, so the record serves as storage
        // and is not driven as a vehicle.
        EXPECT_EQ(pod.kind & (OK_VEHICLE_RECORD | OK_VEHICLE_UPDATE), OK_VEHICLE_RECORD);
        EXPECT_EQ(pod.life, 1800);
        // The link is kept in both directions: the pod names the record, and the record must now
        // name the pod instead of the wreck.
        EXPECT_EQ(vehicles[record].object, pods[0]);
        EXPECT_EQ(vehicles[record].payload, 1234);
    }
}

// The capsule follows the vehicle's side, 23 for eco and 24 for pro, except that deathmatch gives
// 23 to both. The pilot keeps its index and its player slot and is only linked to the new object.
TEST_F(DestroyTest, PlayerBailsOutIntoACapsule)
{
    const struct {
        const char* name;
        uint8_t code;
        bool deathmatch;
        bool viewed;
        uint8_t capsule;
    } cases[] = {
        {"eco", 1, false, true, 23},
        {"pro", 2, false, false, 24},
        {"pro in deathmatch", 2, true, true, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        sim_calls.clear();
        game_flags = c.deathmatch ? GAME_FLAG_MULTIPLAYER_RULES : 0;
        camera_mode = 1;
        const int32_t o = vehicle(c.code, 100, 5000, 200);
        const int32_t p = player(3, o);
        // Of these bits only 0x01 may survive the change to the capsule. The others are dropped
        // and 0x10 is added, so 0x27 becomes 0x11.
        pilots[p].flags = 0x02 | 0x04 | 0x20 | 0x01;
        view_object = c.viewed ? o : -1;
        object_destroy(o, 0);
        const std::vector<int32_t> caps = live(c.capsule);
        ASSERT_EQ(caps.size(), 1u);
        const int32_t cap = caps[0];
        EXPECT_EQ(objects[cap].x, 100.0f);
        EXPECT_EQ(objects[cap].life, 450);
        EXPECT_EQ(vehicles[objects[cap].record].pilot, p);
        EXPECT_EQ(pilots[p].object, cap);
        EXPECT_EQ(pilots[p].object_serial, objects[cap].serial);
        EXPECT_EQ(pilots[p].flags, 0x10 | 0x01);
        EXPECT_EQ(player_slot_pilot[3], p);
        // The camera moves to the capsule only if it was on the lost vehicle. For another player's
        // vehicle the mode stays at 1 and no force feedback is called.
        if (c.viewed) {
            EXPECT_EQ(camera_mode, 2);
            EXPECT_EQ(view_object, cap);
            EXPECT_EQ(player_object, cap);
            EXPECT_EQ(view_object_serial, objects[cap].serial);
            EXPECT_TRUE(called("force_feedback:1:0"));
        } else {
            EXPECT_EQ(camera_mode, 1);
            EXPECT_FALSE(called("force_feedback:1:0"));
        }
    }
}

// A pilot of kind 2 gets no capsule of either class. The pilot itself stays in the pool with
// object -1, so its index remains usable.
TEST_F(DestroyTest, ComputerPilotIsUnlinked)
{
    const int32_t o = vehicle(11);
    const int32_t p = pilot_create(2, 40, o);
    object_destroy(o, 0);
    EXPECT_EQ(pilots[p].object, -1);
    EXPECT_TRUE(live(23).empty());
    EXPECT_TRUE(live(24).empty());
}

TEST_F(DestroyTest, FullPoolLeavesThePlayerWithoutCapsule)
{
    const int32_t o = vehicle(1);
    const int32_t p = player(0, o);
    view_object = o;
    // Fills the pool to its last place. Neither the capsule nor the pod can then be created,
    // although the destroyed vehicle's own place becomes free in the same call.
    while (object_count < OBJECT_CAPACITY)
        spawn(101, 0, -5000, 0);
    const int32_t vehicles_before = vehicle_count;
    object_destroy(o, 0);
    EXPECT_TRUE(sim_checks.empty());
    EXPECT_EQ(pilots[p].object, -1);
    EXPECT_TRUE(live(23).empty());
    EXPECT_FALSE(objects[o].flags & OF_LIVE);
    // No room for the pod either: the released record goes.
    EXPECT_TRUE(live(102).empty());
    EXPECT_EQ(vehicle_count, vehicles_before - 1);
}

// The first hit is 500 x (1 - 1/1600) = 499.6875, which counts as 499 whole points. The corner
// case passes the box test on each axis, but its distance is about 2261, beyond the radius of
// 1600, so it takes nothing.
TEST_F(DestroyTest, SplashFallsOffWithDistanceInsideAStrictBox)
{
    const struct {
        float x, y, z;
        int32_t armor_after;
    } cases[] = {
        {0, 0, 0, 10000 - 499},  // 500 x (1 - 1/1600)
        {1600, 0, 0, 10000},     // exactly on the box: nothing
        {0, 0, -1600, 10000},
        {1599, 1599, 0, 10000},  // inside the box, beyond the radius
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x + c.y + c.z);
        pools_clear();
        const int32_t src = spawn(101, 0, 5000, 0);
        const int32_t t = vehicle(1, c.x, 5000 + c.y, c.z);
        // Speed is compared as well as armour, because a target that takes no damage must not be
        // pushed either.
        const float vx = objects[t].vx;
        splash_damage(src, 500.0f, 1600.0f, KILLER_NONE);
        EXPECT_EQ(rec(t).armor, c.armor_after);
        if (c.armor_after == 10000) {
            EXPECT_EQ(objects[t].vx, vx);
        }
    }
    // A vehicle off the centre is pushed away from it.
    pools_clear();
    const int32_t src = spawn(101, 0, 5000, 0);
    const int32_t t = vehicle(1, 400, 5000, 0);
    splash_damage(src, 500.0f, 1600.0f, KILLER_NONE);
    EXPECT_LT(rec(t).armor, 10000);
    EXPECT_GT(objects[t].vx, 0.0f);
}

// A vehicle of the source's subtype keeps its armour of 100 although it stands as close as the one
// that is destroyed. Its pilot instead gets a position stored in its task data.
TEST_F(DestroyTest, AreaEffectSparesItsOwnSubtype)
{
    const int32_t src = vehicle(11, 0, 5000, 0);
    const int32_t same = vehicle(11, 10, 5000, 0, 100);
    const int32_t other = vehicle(1, -10, 5000, 0, 100);
    const int32_t p = pilot_create(2, 40, same);
    pilots[p].task[0] = 9;
    player(0, vehicle(2, 0, 5000, 9000)); // a slot with a pilot earns nothing from it
    splash_damage(src, 500.0f, 1600.0f, KILLER_AREA);
    EXPECT_EQ(rec(same).armor, 100);
    float a[3];
    // The task area is raw bytes, so the floats are copied out. The x of 10 is that of the spared
    // vehicle itself, since the source stands at 0.
    std::memcpy(a, pilots[p].task + 12, sizeof a);
    EXPECT_EQ(a[0], 10.0f);
    EXPECT_EQ(a[1], 5000.0f);
    EXPECT_EQ(rec(other).armor, 0);
    EXPECT_EQ(player_score[0], 0);
    ASSERT_EQ(mission_event_count, 1);
    EXPECT_EQ(mission_event_log[0].type, 11);
    EXPECT_EQ(mission_event_log[0].other, other);
    EXPECT_EQ(mission_event_log[0].value, KILLER_AREA);
}

// A player earns 15 for an enemy post and loses 15 for one of his own side. Deathmatch gives
// neither points nor an event, and the area effect logs the event without crediting the player in
// slot 0.
TEST_F(DestroyTest, SplashKillsOfStructures)
{
    const struct {
        const char* name;
        int32_t killer;
        uint8_t code;
        bool deathmatch;
        int32_t score_after;
        bool event;
    } cases[] = {
        {"area effect", KILLER_AREA, 64, false, 0, true},
        {"player, enemy post", 0, 64, false, 15, true},
        {"player, own post: may go below 0", 0, 63, false, -15, true},
        {"player in deathmatch", 0, 64, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        mission_log_clear();
        game_flags = c.deathmatch ? GAME_FLAG_MULTIPLAYER_RULES : 0;
        // The player's vehicle stands 9000 away, far outside the box of 1600, so the blast reaches
        // only the structure and the score comes from that alone.
        player(0, vehicle(1, 0, 5000, 9000)); // eco
        const int32_t src = spawn(101, 0, 0, 0);
        const int32_t s = spawn(c.code, 10, 0, 0);
        structures[objects[s].record].hit_points = 100;
        splash_damage(src, 500.0f, 1600.0f, c.killer);
        EXPECT_EQ(structures[objects[s].record].hit_points, 0);
        EXPECT_EQ(player_score[0], c.score_after);
        EXPECT_EQ(mission_event_count, c.event ? 1 : 0);
    }
}

TEST_F(DestroyTest, SplashKillsScoreLikeHits)
{
    // Deathmatch self kill by one's own blast: -1000 and kills never below 0.
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    // The vehicle is both victim and owner of the blast, which is what the killer slot 2 passed
    // below refers to. Armour 100 is far less than the 499 points it takes at the centre.
    const int32_t own = vehicle(1, 0, 5000, 0, 100);
    player(2, own);
    const int32_t src = spawn(101, 0, 5000, 0);
    splash_damage(src, 500.0f, 1600.0f, 2);
    EXPECT_EQ(rec(own).armor, 0);
    EXPECT_EQ(player_score[2], -1000);
    EXPECT_EQ(player_kills[2], 0);
    EXPECT_EQ(mission_event_count, 0);
    // Campaign: killing one's own side by splash may take the score below 0.
    pools_clear();
    game_flags = 0;
    player(0, vehicle(1, 0, 5000, 9000));
    // Class 3 is on the same side as the player's class 1, so the kill costs 50 points. The
    // deathmatch part logged nothing, so the single event counted below belongs to this kill.
    const int32_t victim = vehicle(3, 0, 5000, 0, 100);
    splash_damage(spawn(101, 0, 5000, 0), 500.0f, 1600.0f, 0);
    EXPECT_EQ(player_score[0], -50);
    ASSERT_EQ(mission_event_count, 1);
    EXPECT_EQ(mission_event_log[0].other, victim);
}

TEST_F(DestroyTest, BlastTorpedoReleasesFragments)
{
    const int32_t owner = vehicle(1, 0, 5000, 9000);
    ASSERT_TRUE(object_spawn_projectile(0, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 29, owner, 7)); // damage 800
    // The spawn call reports only success, so the new projectile is taken from the end of the
    // object list. This must happen before anything else is spawned.
    const int32_t t = object_list[object_count - 1];
    ASSERT_EQ(objects[t].class_code, 158);
    object_destroy(t, 0);
    EXPECT_FALSE(objects[t].flags & OF_LIVE);
    int fragments = 0;
    for (int k = 0; k < object_count; ++k) {
        const game_object& f = objects[object_list[k]];
        if (!(f.kind & OK_PROJECTILE))
            continue;
        ++fragments;
        EXPECT_EQ(f.subtype, 33);
        EXPECT_EQ(f.parent, owner);
        // The fragments carry on the torpedo's owner and the 7 it was spawned with, so both values
        // pass through the explosion.
        EXPECT_EQ(f.record, 7);
        EXPECT_EQ(f.spin_pitch, 0.0f);
    }
    EXPECT_EQ(fragments, 8);
    const std::vector<int32_t> flashes = live(204);
    ASSERT_EQ(flashes.size(), 1u);
    const weapon_class& w = weapon_class_table[29];
    EXPECT_EQ(objects[flashes[0]].pitch, w.blast_size);
    EXPECT_EQ(objects[flashes[0]].light_radius, w.blast_light_radius);
    EXPECT_FLOAT_EQ(objects[flashes[0]].spin_pitch, w.blast_light_radius * -0.030303f);
}

TEST_F(DestroyTest, LockAndHomingCountsFall)
{
    const int32_t target = vehicle(2, 0, 5000, 20000);
    rec(target).locked_on_count = 1;
    rec(target).homing_count = 2;
    const int32_t hunter = vehicle(11, 0, 5000, 9000);
    set_object_target(hunter, target);
    // The lock bit makes the hunter's target count as locked, matching the count of 1 set on the
    // target above. Destroying the hunter has to take that count back to 0.
    rec(hunter).lock = 0x01;
    object_destroy(hunter, 0);
    EXPECT_EQ(rec(target).locked_on_count, 0);

    ASSERT_TRUE(object_spawn_projectile(0, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41, -1, 7));
    const int32_t pod = object_list[object_count - 1];
    set_object_target(pod, target);
    ASSERT_TRUE(object_spawn_projectile(0, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41, -1, 7));
    const int32_t stale = object_list[object_count - 1];
    set_object_target(stale, target);
    // The index still names the target but the serial does not, as if another object had taken the
    // place. Destroying this projectile must not lower the count, so it stays at 1.
    objects[stale].target_serial = objects[target].serial + 1;
    object_destroy(pod, 0);
    EXPECT_EQ(rec(target).homing_count, 1);
    object_destroy(stale, 0);
    EXPECT_EQ(rec(target).homing_count, 1);
}

TEST_F(DestroyTest, StructuresItemsAndEffects)
{
    // A structure wrecked with mode 255 stays; with 0 it goes.
    const int32_t wreck = spawn(53, 0, 0, 0);
    structures[objects[wreck].record].hit_points = 0;
    // Mode 255 throws the debris and leaves the wreck standing as a live object, while the post
    // below, destroyed with mode 0, is removed.
    object_destroy(wreck, 255);
    EXPECT_TRUE(objects[wreck].flags & OF_LIVE);
    EXPECT_EQ(count_particles(209), debris_table[28].debris_count);
    const int32_t post = spawn(63, 5000, 0, 0);
    structures[objects[post].record].hit_points = 0;
    object_destroy(post, 0);
    EXPECT_FALSE(objects[post].flags & OF_LIVE);
    // An item goes with its chunks; an effect only bubbles and stays.
    particle_count = 0;
    const int32_t item = spawn(101, 0, 9000, 0);
    object_destroy(item, 0);
    EXPECT_FALSE(objects[item].flags & OF_LIVE);
    EXPECT_EQ(count_particles(209), debris_table[42].debris_count);
    // Clears the particles of the item, so that the counts below belong to the effect alone.
    particle_count = 0;
    const int32_t fx = spawn(190, 0, 9000, 0);
    object_destroy(fx, 0);
    EXPECT_TRUE(objects[fx].flags & OF_LIVE);
    EXPECT_EQ(count_particles(201), 5);
    EXPECT_EQ(count_particles(205), 5);
}

TEST_F(DestroyTest, BadRecordsAndRowsAreDroppedQuietly)
{
    const int32_t o = vehicle(1);
    // Only one vehicle exists here, so 77 names no record in use. The object must still be
    // removed, and no check may be recorded.
    objects[o].record = 77; // beyond the vehicle count (restored game)
    object_destroy(o, 0);
    EXPECT_FALSE(objects[o].flags & OF_LIVE);
    ASSERT_TRUE(object_spawn_projectile(0, 5000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, -1, 7));
    const int32_t p = object_list[object_count - 1];
    objects[p].subtype = 200;
    object_destroy(p, 0);
    EXPECT_FALSE(objects[p].flags & OF_LIVE);
    EXPECT_TRUE(sim_checks.empty());
}

} // namespace
