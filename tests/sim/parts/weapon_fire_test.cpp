// Weapon firing of vehicles: primary, secondary, flare dispenser and mine dropper; energy, rounds,
// reload and mount; guided launches and the backwards launch; reselection; full pool; the shot
// camera; shot sounds; bad slots, rows, selections and pilots from outside.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/contact.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr float HALF_PI = 1.5707964f;
// A shot carries this id in its record field, which tells who fired it.
constexpr int32_t PILOT_ID = 77;

// One sound as the output hook received it, with the position and priority that the recorded call
// strings leave out.
struct heard {
    uint32_t id, key, priority;
    float x, y, z;
};
// Kept outside the fixture because the hook is a plain function that has no test object to write
// to. SetUp empties it for each test.
std::vector<heard> sounds;
void hear(uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t, float)
{
    sounds.push_back({id, key, priority, x, y, z});
}

// Fixture for single calls of vehicle_weapons_fire. A test makes a shooter(), loads its slots,
// sets the buttons or toggles that ask for a shot, calls fire() once, and then looks at the new
// object, the slot, the energy and the logs. Whatever belongs to the camera or the local player
// starts switched off, so a test has to turn it on to see its effect.
class WeaponFireTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        full_meshes(); // launch point k at (0, 0, 60 + k)
        view_object = -1;
        camera_mode = 0;
        net_own_slot = -1;
        player_object = -1;
        player_object_serial = 0;
        sound_offset[0] = sound_offset[1] = sound_offset[2] = 0.0f;
        mission_log_clear();
        sounds.clear();
    }
    void TearDown() override
    {
        // Takes out the hook that ShotSoundsAndFeedback installs, so that no later test writes
        // into the sound list.
        sim_out_hooks.sound_play = nullptr;
        SimTest::TearDown();
    }
    // An eco scout facing +x (yaw pi/2) rolled a quarter turn (its up axis is -z), moving at (1, 2, 3),
    // full energy, with a pilot of id PILOT_ID.
    int32_t shooter()
    {
        const int32_t o = object_spawn(100, 2000, 300, 0, HALF_PI, HALF_PI, 1, 2, 3, 0, 0, 0, 1, 0, 100, 0);
        rec(o).energy = object_class_table[1].max_energy;
        // Enough payload that the weight of a launched round can be subtracted and seen.
        rec(o).payload = 10000;
        // Ties a pilot to the vehicle, without whom none of the weapon paths fires.
        pilot_create(2, PILOT_ID, o);
        return o;
    }
    vehicle_state& rec(int32_t o) { return vehicles[objects[o].record]; }
    // Sets the three cur_ globals to the same vehicle first, since vehicle_weapons_fire takes no
    // arguments and works on them.
    void fire(int32_t o)
    {
        cur_object = &objects[o];
        cur_vehicle = &rec(o);
        cur_class = &object_class_table[objects[o].subtype];
        vehicle_weapons_fire();
    }
    // The object spawned by the last fire, or -1.
    int32_t newest(int32_t count_before) const
    {
        // New objects are appended to object_list, so the last entry is the latest spawn. The
        // count must be taken before firing, and after several shots only the last is returned.
        return object_count > count_before ? object_list[object_count - 1] : -1;
    }
    bool called(const std::string& c) const
    {
        return std::find(sim_calls.begin(), sim_calls.end(), c) != sim_calls.end();
    }
    // The reload time belongs to the firing class and the weapon's kind, not to the weapon row
    // alone. The helper reads class row 1, so it fits only the scouts made by shooter().
    static int16_t reload_of(int row) { return int16_t(object_class_table[1].reload_ticks[weapon_kind(row)]); }
};

// Runs each way of firing with one loaded slot. Primary and secondary are asked for by the button
// bits, flare and mine or cargo by the toggle bits. The slot's mount picks the launch point: mount
// 1 of kind 2 is point 7, at 67 in the mesh, so that torpedo starts at x = 100 + 67 = 167.
TEST_F(WeaponFireTest, FiringPathsTable)
{
    struct c {
        const char* what;
        int slot;
        uint8_t row, mount;
        uint8_t buttons, toggles;
        float launch_z;    // launch point of the mesh the shot leaves from
        bool primary;      // muzzle velocity instead of the vehicle's velocity
        uint32_t key;      // sound key offset
        int event;         // mission event type, 0 none
    };
    // Scout launch points: kind 0 mounts (2, 3, 2, 3); kind 2 (6, 7, ...); kind 12 (0, 1, ...);
    // kind 14 (0, 1, ...).
    const c cases[] = {
        {"primary laser", 0, 1, 0, 0x01, 0, 62, true, 2, 7},
        {"primary mount 3", 1, 5, 3, 0x01, 0, 63, true, 2, 7},
        {"secondary torpedo", 4, 9, 1, 0x02, 0, 67, false, 3, 8},
        {"flare dispenser", 6, 57, 0, 0, 0x20, 60, false, 3, 0},
        {"mine dropper", 7, 49, 1, 0, 0x08, 61, false, 3, 0},
        {"cargo dropper", 8, 53, 0, 0, 0x08, 60, false, 3, 0},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.what);
        pools_clear();
        sim_calls.clear();
        mission_log_clear();
        const int32_t o = shooter();
        vehicle_state& v = rec(o);
        v.primary_slot = uint8_t(k.primary ? k.slot : 0);
        v.secondary_slot = uint8_t(k.primary ? 4 : k.slot);
        // The fields are rounds, reload, row and mount. Five rounds make it visible whether the
        // path uses one up.
        v.slots[k.slot] = {5, 0, k.row, k.mount};
        v.buttons = k.buttons;
        v.toggles = k.toggles;
        const weapon_class& w = weapon_class_table[k.row];
        // Read before firing, because the checks below compare against what the shot took away.
        const int32_t energy = v.energy, payload = v.payload, before = object_count;
        fire(o);

        const int32_t q = newest(before);
        ASSERT_GE(q, 0);
        EXPECT_EQ(object_count, before + 1) << "one shot only";
        const game_object& p = objects[q];
        EXPECT_EQ(p.subtype, k.row);
        EXPECT_EQ(p.parent, o);
        EXPECT_EQ(p.record, PILOT_ID);
        // Facing +x: the launch point (0, 0, z) lies at +x; a primary starts one muzzle step further.
        const float muzzle = k.primary ? w.speed : 0.0f;
        EXPECT_NEAR(p.x, 100 + k.launch_z + muzzle, 1e-3f);
        EXPECT_NEAR(p.y, 2000, 1e-3f);
        EXPECT_NEAR(p.z, 300, 1e-3f);
        if (w.projectile_code != 172) { // the plasma bolt keeps its life in its angles
            EXPECT_FLOAT_EQ(p.yaw, HALF_PI);
        }
        if (k.primary) {
            EXPECT_NEAR(p.vx, w.speed, 1e-4f);
            EXPECT_NEAR(p.vy, 0, 1e-4f);
            EXPECT_NEAR(p.vz, 0, 1e-4f);
            EXPECT_EQ(v.energy, energy - w.energy_or_weight);
            EXPECT_EQ(v.slots[k.slot].rounds, 5) << "energy weapons use no rounds";
            // An energy weapon is paid from the energy store alone, and a launched round from the
            // rounds and the payload alone; each branch checks that the other stock is untouched.
            EXPECT_EQ(v.payload, payload);
        } else {
            // The vehicle's velocity less 3 along its up axis (-z).
            EXPECT_NEAR(p.vx, 1, 1e-4f);
            EXPECT_NEAR(p.vy, 2, 1e-4f);
            EXPECT_NEAR(p.vz, 6, 1e-4f);
            EXPECT_FLOAT_EQ(p.spin_roll, 0.01f);
            EXPECT_EQ(v.energy, energy);
            EXPECT_EQ(v.slots[k.slot].rounds, 4);
            EXPECT_EQ(v.payload, payload - w.energy_or_weight);
        }
        EXPECT_EQ(v.slots[k.slot].reload, reload_of(k.row));
        // Each shot moves on to the next of four mounts, and mount 3 goes back to 0.
        EXPECT_EQ(v.slots[k.slot].mount, (k.mount + 1) % 4);
        // The loudness of the shot replaces the vehicle's noise, which is what passive sonar
        // ranges on.
        EXPECT_FLOAT_EQ(v.noise, w.fire_noise);
        EXPECT_TRUE(called("sound_play:" + std::to_string(w.fire_sound) + ":" +
                           std::to_string(objects[o].serial * 16 + int32_t(k.key))));
        EXPECT_FALSE(called("force_feedback:" + std::to_string(w.fire_effect) + ":0")) << "not the viewed vehicle";
        // Primary and secondary shots go into the mission log with separate event types, while the
        // dispensers leave it empty.
        if (k.event) {
            ASSERT_EQ(mission_event_count, 1);
            EXPECT_EQ(mission_event_log[0].type, k.event);
            EXPECT_EQ(mission_event_log[0].object, o);
        } else {
            EXPECT_EQ(mission_event_count, 0);
        }
    }
}

// Having exactly the cost is enough and leaves 0; one unit less fires nothing and takes nothing. A
// reload of 1 also blocks the shot and is still 1 afterwards, so counting it down is not done by
// this call.
TEST_F(WeaponFireTest, PrimaryNeedsEnergyAndReload)
{
    const int32_t cost = weapon_class_table[5].energy_or_weight;
    struct c {
        int32_t energy;
        int16_t reload;
        bool fires;
        int32_t energy_after;
    };
    const c cases[] = {
        {cost, 0, true, 0},
        {cost - 1, 0, false, cost - 1},
        {cost * 3, 1, false, cost * 3},
    };
    for (const c& k : cases) {
        pools_clear();
        const int32_t o = shooter();
        vehicle_state& v = rec(o);
        // A primary slot with zero rounds still fires, as energy weapons do not look at the count.
        v.slots[0] = {0, k.reload, 5, 0};
        v.primary_slot = 0;
        v.buttons = 0x01;
        v.energy = k.energy;
        const int32_t before = object_count;
        fire(o);
        EXPECT_EQ(object_count, before + (k.fires ? 1 : 0)) << k.energy << " " << k.reload;
        EXPECT_EQ(v.energy, k.energy_after);
        EXPECT_EQ(v.slots[0].reload, k.fires ? reload_of(5) : k.reload);
    }
}

// The lock toggle matters only for guided weapons, where it holds the round back until there is a
// lock. A shot takes over the target when it is guided and the lock is on, whatever the toggle
// says. The round launched backwards never takes it.
TEST_F(WeaponFireTest, GuidedLaunchAndLock)
{
    struct c {
        const char* what;
        uint8_t row, toggles, lock;
        bool fires, takes_target, backwards;
    };
    const c cases[] = {
        {"guided, lock toggle off, no lock", 13, 0x00, 0, true, false, false},
        {"guided, lock toggle on, no lock", 13, 0x02, 0, false, false, false},
        {"guided, lock toggle on, locked", 13, 0x02, 1, true, true, false},
        {"guided, lock toggle off, locked", 13, 0x00, 1, true, true, false},
        {"unguided, locked", 9, 0x00, 1, true, false, false},
        {"backwards launch, locked", 37, 0x02, 1, true, false, true},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.what);
        pools_clear();
        const int32_t o = shooter();
        const int32_t t = object_spawn(500, 2000, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 100, 0);
        game_object& g = objects[o];
        // A pitch other than zero is needed to tell the forward launch from the backwards one,
        // which negates pitch and roll and turns the yaw by pi.
        g.pitch = 0.25f;
        g.target = t;
        g.target_serial = objects[t].serial;
        vehicle_state& v = rec(o);
        // The lock is handed in as vehicle_update would have left it. The firing code relies on
        // this flag and does not measure range or cone again.
        v.lock = k.lock;
        v.toggles = k.toggles;
        v.buttons = 0x02;
        v.secondary_slot = 4;
        v.slots[4] = {3, 0, k.row, 0};
        const int32_t before = object_count;
        fire(o);
        const int32_t q = newest(before);
        ASSERT_EQ(q >= 0, k.fires);
        if (!k.fires) {
            // A refused launch keeps its round, and there is no shot for the remaining checks.
            EXPECT_EQ(v.slots[4].rounds, 3);
            continue;
        }
        const game_object& p = objects[q];
        EXPECT_EQ(p.target, k.takes_target ? t : -1);
        if (k.takes_target) {
            EXPECT_EQ(p.target_serial, objects[t].serial);
        }
        // The target counts the shots homing on it, so only a launch that took the target may
        // raise this number.
        EXPECT_EQ(rec(t).homing_count, k.takes_target ? 1 : 0);
        if (k.backwards) {
            EXPECT_FLOAT_EQ(p.pitch, -0.25f);
            EXPECT_FLOAT_EQ(p.yaw, HALF_PI - 3.1415927f);
            EXPECT_FLOAT_EQ(p.roll, -HALF_PI);
        } else {
            EXPECT_FLOAT_EQ(p.pitch, 0.25f);
            EXPECT_FLOAT_EQ(p.yaw, HALF_PI);
            EXPECT_FLOAT_EQ(p.roll, HALF_PI);
        }
    }
}

// The lock flag is still on, but the serial shows that the slot may now belong to another object.
// Raising its count would announce a homing shot to something that nobody aimed at.
TEST_F(WeaponFireTest, StaleLockTargetNotCounted)
{
    const int32_t o = shooter();
    const int32_t t = object_spawn(500, 2000, 300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 100, 0);
    objects[o].target = t;
    objects[o].target_serial = objects[t].serial + 1;
    vehicle_state& v = rec(o);
    v.lock = 1;
    v.buttons = 0x02;
    v.secondary_slot = 4;
    v.slots[4] = {3, 0, 13, 0};
    fire(o);
    EXPECT_EQ(rec(t).homing_count, 0);
}

// Firing the last round moves the selection on to the next slot that has rounds, going up and then
// from slot 9 back to 4. From 5, slot 6 is passed over because it is empty, and 8 is taken. If the
// search comes back to its start without a find, the selection stays.
TEST_F(WeaponFireTest, ReselectionAfterLastRound)
{
    struct c {
        const char* what;
        uint8_t selection;
        int loaded;          // slot with a weapon and rounds, -1 none
        int emptied;         // slot holding a weapon without rounds, -1 none
        uint8_t selection_after;
    };
    const c cases[] = {
        {"next slot up", 5, 8, 6, 8},
        {"wraps from 9 to the first secondary slot", 9, 4, -1, 4},
        {"wraps past the end", 7, 5, 9, 5},
        {"none left keeps it", 9, -1, 6, 9},
        // A selection among the primaries (class change, restored game) never comes round again.
        {"selection outside the secondaries", 2, -1, -1, 2},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.what);
        pools_clear();
        const int32_t o = shooter();
        vehicle_state& v = rec(o);
        v.buttons = 0x02;
        v.secondary_slot = k.selection;
        v.slots[k.selection] = {1, 0, 9, 0};
        if (k.loaded >= 0)
            v.slots[k.loaded] = {4, 0, 21, 0}; // kind 5
        if (k.emptied >= 0)
            v.slots[k.emptied] = {0, 0, 9, 0};
        fire(o);
        EXPECT_EQ(v.slots[k.selection].rounds, 0);
        EXPECT_EQ(v.secondary_slot, k.selection_after);
        if (k.loaded >= 0) {
            // The newly selected slot gets the reload of its own kind, so it cannot fire on the
            // very next call.
            EXPECT_EQ(v.slots[k.loaded].reload, reload_of(21));
        }
    }
}

// Pressing fire on an empty slot gives only the click. The reload is set as after a shot, which
// spaces the clicks while the button is held, but the mount stays and nothing is logged.
TEST_F(WeaponFireTest, EmptySlotClicks)
{
    const int32_t o = shooter();
    view_object = o;
    vehicle_state& v = rec(o);
    v.buttons = 0x02;
    v.secondary_slot = 4;
    v.slots[4] = {0, 0, 9, 2};
    const int32_t before = object_count;
    fire(o);
    EXPECT_EQ(object_count, before);
    EXPECT_EQ(v.slots[4].reload, reload_of(9));
    EXPECT_EQ(v.slots[4].mount, 2);
    EXPECT_TRUE(called("sound_play:17:" + std::to_string(objects[o].serial * 16 + 2)));
    EXPECT_EQ(mission_event_count, 0);
}

// A failed spawn does not undo the shot: energy, round and reload are spent and both events are
// logged just the same. What needs the new object, here the camera that follows the local player's
// shot, must be skipped.
TEST_F(WeaponFireTest, FullPoolStillSpends)
{
    const int32_t o = shooter();
    while (object_count < OBJECT_CAPACITY)
        object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 201, 0, 100, 0);
    net_own_slot = 0;
    // Makes the shooter the local player, so the camera would follow the shot if there were one.
    player_slot_pilot[0] = rec(o).pilot;
    vehicle_state& v = rec(o);
    v.buttons = 0x03;
    v.primary_slot = 0;
    v.secondary_slot = 4;
    v.slots[0] = {0, 0, 1, 0};
    v.slots[4] = {2, 0, 13, 0};
    v.lock = 1;
    const int32_t energy = v.energy;
    fire(o);
    EXPECT_EQ(object_count, OBJECT_CAPACITY);
    EXPECT_EQ(v.energy, energy - weapon_class_table[1].energy_or_weight);
    EXPECT_EQ(v.slots[0].reload, reload_of(1));
    EXPECT_EQ(v.slots[4].rounds, 1);
    EXPECT_EQ(v.slots[4].reload, reload_of(13));
    EXPECT_EQ(mission_event_count, 2);
    EXPECT_EQ(player_object, -1) << "no shot to follow";
    EXPECT_TRUE(sim_checks.empty());
}

// The local player's vehicle is found through its pilot in player_slot_pilot. The other vehicle
// fires first, while player_object is still -1, so a wrong assignment would show at once.
TEST_F(WeaponFireTest, ShotCameraFollowsLocalPlayersShot)
{
    const int32_t mine = shooter();
    const int32_t other = shooter();
    net_own_slot = 3;
    player_slot_pilot[3] = rec(mine).pilot;
    for (int32_t o : {other, mine}) {
        vehicle_state& v = rec(o);
        v.buttons = 0x02;
        v.secondary_slot = 4;
        v.slots[4] = {2, 0, 9, 0};
    }
    fire(other);
    EXPECT_EQ(player_object, -1) << "another vehicle's shot";
    const int32_t before = object_count;
    fire(mine);
    const int32_t q = newest(before);
    ASSERT_GE(q, 0);
    EXPECT_EQ(player_object, q);
    // The serial is stored along with the index, so a follower can notice when the slot has been
    // given to a new object.
    EXPECT_EQ(player_object_serial, objects[q].serial);
}

TEST_F(WeaponFireTest, ShotSoundsAndFeedback)
{
    sim_out_hook_set(nullptr);
    sim_out_hooks.sound_play = hear;
    const int32_t o = shooter();
    vehicle_state& v = rec(o);
    v.buttons = 0x01;
    v.primary_slot = 0;
    v.slots[0] = {0, 0, 1, 0};
    const object_class& c = object_class_table[1];

    // Outside the cockpit: the position the vehicle update left, priority falling with distance.
    sound_offset[0] = -10.7f, sound_offset[1] = 20.2f, sound_offset[2] = 68.9f;
    fire(o);
    ASSERT_EQ(sounds.size(), 1u);
    // Each offset is cut to a whole number and made positive before the sum, and the 1 keeps the
    // divisor above zero at no distance: 10000 / 99 gives 101.
    EXPECT_EQ(sounds[0].priority, 10000u / (10 + 20 + 68 + 1));
    EXPECT_FLOAT_EQ(sounds[0].z, 68.9f);

    // In the cockpit of the viewed vehicle: the launch point less the eye offset, full priority.
    sounds.clear();
    // The first shot left its reload in the slot, which would block the second one.
    v.slots[0].reload = 0;
    view_object = o;
    camera_mode = 1;
    fire(o);
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].priority, 10000u);
    EXPECT_FLOAT_EQ(sounds[0].x, -c.eye_offset[0]);
    EXPECT_FLOAT_EQ(sounds[0].y, -c.eye_offset[1]);
    // The first shot also moved the mount from 0 to 1, so this one leaves from point 3 at 60 + 3 =
    // 63.
    EXPECT_FLOAT_EQ(sounds[0].z, 63.0f - c.eye_offset[2]) << "mount 1 of kind 0 is launch point 3";
}

// The counterpart of the check in FiringPathsTable: the effect is sent only when the firing
// vehicle is the viewed one.
TEST_F(WeaponFireTest, ViewedVehicleFeelsItsShot)
{
    const int32_t o = shooter();
    view_object = o;
    vehicle_state& v = rec(o);
    v.buttons = 0x01;
    v.slots[0] = {0, 0, 1, 0};
    fire(o);
    EXPECT_TRUE(called("force_feedback:" + std::to_string(weapon_class_table[1].fire_effect) + ":0"));
}

// Each case asks for all four paths in a single call, through both button bits and both dropper
// toggles. Every path has to refuse before it spends anything, so energy, rounds and object count
// must be unchanged and no internal check may have been raised.
TEST_F(WeaponFireTest, BadInputFiresNothing)
{
    struct c {
        const char* what;
        uint8_t primary_slot, secondary_slot;
        uint8_t row;   // in every slot; 0: a loadout for all four paths
        int32_t pilot; // -2: keep the vehicle's pilot
    };
    const c cases[] = {
        {"row beyond the table", 0, 4, 200, -2},
        {"primary selection beyond the slots", 12, 255, 1, -2},
        {"secondary selection beyond the slots", 12, 255, 9, -2},
        {"no pilot", 0, 4, 0, -1},
        {"pilot beyond the pool", 0, 4, 0, 500},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.what);
        pools_clear();
        const int32_t o = shooter();
        vehicle_state& v = rec(o);
        for (weapon_slot& s : v.slots)
            s = {3, 0, k.row, 0};
        // The pilot cases need weapons that would otherwise fire, one for each path, so that the
        // missing pilot is the only reason left for silence.
        if (k.row == 0) {
            v.slots[0].row = 1;  // laser
            v.slots[4].row = 9;  // torpedo
            v.slots[5].row = 57; // flare
            v.slots[6].row = 49; // mine
        }
        // -2 means leave the pilot alone, since -1 is itself one of the tested values.
        if (k.pilot != -2)
            v.pilot = k.pilot;
        v.primary_slot = k.primary_slot;
        v.secondary_slot = k.secondary_slot;
        v.buttons = 0x03;
        v.toggles = TG_BOMB | TG_FLARE;
        const int32_t energy = v.energy, before = object_count;
        fire(o);
        EXPECT_EQ(object_count, before);
        EXPECT_EQ(v.energy, energy);
        for (const weapon_slot& s : v.slots)
            EXPECT_EQ(s.rounds, 3);
        EXPECT_TRUE(sim_checks.empty());
    }
}

// A mount outside the four has no launch point, so the shot starts at the vehicle's centre plus
// the usual muzzle step. Afterwards the mount is reset to 0 rather than advanced, as 9 + 1 modulo
// 4 would give 2.
TEST_F(WeaponFireTest, BadMountFiresFromOrigin)
{
    const int32_t o = shooter();
    vehicle_state& v = rec(o);
    v.buttons = 0x01;
    v.slots[0] = {0, 0, 1, 9};
    const int32_t before = object_count;
    fire(o);
    const int32_t q = newest(before);
    ASSERT_GE(q, 0);
    EXPECT_NEAR(objects[q].x, 100 + weapon_class_table[1].speed, 1e-3f);
    EXPECT_EQ(v.slots[0].mount, 0);
}

TEST_F(WeaponFireTest, MeshWithoutLaunchBlockFiresFromOrigin)
{
    // The default fixture meshes carry only hull vertices.
    static std::vector<uint8_t> hull_only = box_frm_image(30.0f, 15.0f, 60.0f, 0);
    for (int m = 0; m < MODEL_TABLE_SIZE; ++m) {
        // The table keeps bare pointers into the image, which is why the vector is static and
        // outlives the test body.
        model_table[m] = hull_only.data();
        model_bytes[m] = uint32_t(hull_only.size());
    }
    pools_clear();
    const int32_t o = shooter();
    vehicle_state& v = rec(o);
    v.buttons = 0x02;
    v.secondary_slot = 4;
    v.slots[4] = {1, 0, 9, 0};
    const int32_t before = object_count;
    fire(o);
    const int32_t q = newest(before);
    ASSERT_GE(q, 0);
    // A secondary has no muzzle step, so without a launch point it starts exactly at the vehicle's
    // x.
    EXPECT_NEAR(objects[q].x, 100, 1e-3f);
}

// The two dispensers search differently. The mine dropper passes over slots without rounds and
// takes the first loaded mine or cargo slot, so slot 5 wins over slot 6 by order alone. The flare
// dispenser stops at the first flare slot whether it is loaded or not.
TEST_F(WeaponFireTest, DispensersTakeTheFirstFittingSlot)
{
    const int32_t o = shooter();
    vehicle_state& v = rec(o);
    v.toggles = TG_BOMB;
    v.slots[4] = {0, 0, 49, 0}; // mine without rounds: passed over
    v.slots[5] = {2, 0, 53, 0}; // cargo with rounds
    v.slots[6] = {2, 0, 50, 0};
    fire(o);
    EXPECT_EQ(v.slots[5].rounds, 1);
    EXPECT_EQ(v.slots[6].rounds, 2);
    EXPECT_EQ(v.slots[4].reload, 0) << "no click for a skipped slot";

    // The flare dispenser takes the first flare slot even when it is empty: a click.
    v.toggles = TG_FLARE;
    v.slots[7] = {0, 0, 57, 0};
    v.slots[8] = {3, 0, 58, 0};
    const int32_t before = object_count;
    fire(o);
    EXPECT_EQ(object_count, before);
    EXPECT_EQ(v.slots[7].reload, reload_of(57));
    // The loaded flares in the later slot are not used while the empty slot comes first.
    EXPECT_EQ(v.slots[8].rounds, 3);
}

} // namespace
