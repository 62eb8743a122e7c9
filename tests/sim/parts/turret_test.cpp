// Turrets and guns: riding the carrier, destruction without one, turning cost, aim bounds, the gun's
// world pose, shots and the slot-0 reload.
#include "../sim_fixture.h"
#include "sim/contact.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Checks the per-tick update of mounted weapons by calling it directly, without running the rest
// of the simulation step. A test spawns a carrier, mounts a turret or gun on it, sets controls,
// spins, energy or weapon slots by hand, and then calls the update and reads back the object and
// its vehicle record. Turrets keep world angles in the object itself, while guns keep angles
// relative to the carrier in attach_dir and derive their world pose from them. Tests that loop
// over cases clear the pools first, because indices and records from the previous case would
// otherwise carry over. The last test goes through structure placement instead, with the object
// pool almost full.
constexpr float HALF_PI = 1.5707964f;

// Fixture with the helpers in their order of use: carrier(), then mount() on the returned index,
// then update() once per tick. The mission log and the camera are reset for each test.
class TurretTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        full_meshes(); // launch point k at (0, 0, 60 + k)
        camera_table_reset();
        camera_current = &camera_table[0];
        *camera_current = camera_record{};
        view_object = -1;
        mission_log_clear();
    }
    // A carrier: a turret base (structure) or a transporter (vehicle).
    int32_t carrier(uint8_t code, float yaw = 0, float pitch = 0)
    {
        const int32_t c = spawn(code, 1000, 3000, 2000);
        objects[c].yaw = yaw;
        objects[c].pitch = pitch;
        return c;
    }
    // An eco turret (19) or gun (21) attached to the carrier at (0, 0, 50), with energy and a gunner.
    int32_t mount(uint8_t code, int32_t on, float rel_pitch = 0, float rel_yaw = 0)
    {
        // The spawn position does not matter, since the first update moves the object to its
        // carrier plus the attach offset.
        const int32_t t = spawn(code, 0, 0, 0);
        object_attach(t, on, 0, 0, 50, rel_pitch, rel_yaw, 0);
        // Enough energy that no turn or shot is refused; tests about cost overwrite it.
        rec(t).energy = 100000;
        // The 55 given to the gunner comes back as the record of a fired projectile, which the
        // shot test checks.
        pilot_create(3, 55, t);
        return t;
    }
    // Valid only for objects whose record indexes the vehicle pool, so not for a turret base,
    // which is a structure.
    vehicle_state& rec(int32_t o) { return vehicles[objects[o].record]; }
    // Runs one tick for object o and returns the update's result: 1 when the mount is to be
    // destroyed, 0 otherwise. The current object, vehicle and class are set again on each call
    // because a test may switch between objects. Codes 19 and 20 go to the turret update and any
    // other code to the gun update, so pass only mounts.
    int update(int32_t o)
    {
        cur_object = &objects[o];
        cur_vehicle = &rec(o);
        cur_class = &object_class_table[objects[o].subtype];
        const uint8_t code = objects[o].class_code;
        return (code == 19 || code == 20) ? turret_update(o) : gun_update(o);
    }
    // Matches the whole logged call, arguments included, not a prefix.
    bool called(const std::string& c) const
    {
        return std::find(sim_calls.begin(), sim_calls.end(), c) != sim_calls.end();
    }
};

TEST_F(TurretTest, DestroyedWithoutCarrierOrArmor)
{
    struct c {
        uint8_t code;
        int32_t parent; // -2: keep the carrier
        int32_t armor;
        int result;
    };
    // Armor 1 survives while 0 and -3 do not, so the limit lies at zero. Index 5000 and index -7
    // must be caught by a range check before the parent is looked up.
    const c cases[] = {
        {19, -1, 100, 1}, {21, -1, 100, 1},     // carrier gone
        {19, 5000, 100, 1}, {21, -7, 100, 1},   // carrier index outside the pool
        {19, -2, 0, 1}, {21, -2, -3, 1},        // armor gone
        {19, -2, 1, 0}, {21, -2, 1, 0},
    };
    for (const c& k : cases) {
        pools_clear();
        const int32_t t = mount(k.code, carrier(47));
        // Only the link is overwritten; the carrier itself stays in the pool, so the result
        // depends on the parent index alone.
        if (k.parent != -2)
            objects[t].parent = k.parent;
        rec(t).armor = k.armor;
        EXPECT_EQ(update(t), k.result) << int(k.code) << " " << k.parent << " " << k.armor;
    }
}

TEST_F(TurretTest, TurretRidesItsBaseInWorldAngles)
{
    // With a quarter turn of yaw the offset (0, 0, 50) points along +x, so the turret lands at x =
    // 1000 + 50 and z stays 2000.
    const int32_t b = carrier(47, HALF_PI);
    const int32_t t = mount(19, b);
    objects[b].flags |= OF_HIDDEN;
    game_object& o = objects[t];
    // A leftover velocity that riding has to clear, since the carrier alone decides the position.
    o.vx = 5;
    o.yaw = 0.5f;
    EXPECT_EQ(update(t), 0);
    EXPECT_NEAR(o.x, 1050, 1e-3f) << "offset turned by the base's pose";
    EXPECT_NEAR(o.z, 2000, 1e-3f);
    EXPECT_EQ(o.vx, 0);
    EXPECT_EQ(o.flags, objects[b].flags);
    EXPECT_FLOAT_EQ(o.yaw, 0.5f) << "a turret's angles are its own";
}

TEST_F(TurretTest, TurretWaitsWhileBaseGlidesOrDocked)
{
    for (int k = 0; k < 2; ++k) {
        pools_clear();
        const int32_t b = carrier(47);
        const int32_t t = mount(19, b);
        if (k == 0)
            objects[b].flags |= OF_PASS; // 0x04: still gliding into place
        else
            rec(t).state = VS_DOCKED;
        rec(t).controls[0] = 127;
        // The second value is the reload count. A normal tick would lower it to 4, so a 5
        // afterwards shows that the update stopped before the weapons.
        rec(t).slots[0] = {0, 5, 1, 0};
        EXPECT_EQ(update(t), 0);
        EXPECT_NEAR(objects[t].z, 2050, 1e-3f) << "it still rides";
        EXPECT_EQ(objects[t].spin_yaw, 0) << "no aim";
        EXPECT_EQ(rec(t).slots[0].reload, 5) << "no reload";
    }
}

TEST_F(TurretTest, TurretPaysForTurning)
{
    // Spins 0.05 yaw and 0.02 pitch, steered full: yaw (0.05 + 0.004) * 0.93 = 0.05022 and pitch
    // (0.02 + 0.002) * 0.93 = 0.02046, costing 5 + 2 energy.
    struct c {
        int32_t energy;
        bool turns;
    };
    // 7 is exactly the price and is enough; 6 is one short. Payment is all or nothing: with 6
    // neither axis turns, not even the cheaper pitch, and no energy is taken.
    const c cases[] = {{7, true}, {6, false}, {0, false}, {1000, true}};
    for (const c& k : cases) {
        pools_clear();
        const int32_t t = mount(19, carrier(47));
        game_object& o = objects[t];
        vehicle_state& v = rec(t);
        o.spin_yaw = 0.05f;
        o.spin_pitch = 0.02f;
        o.yaw = 0.1f;
        o.pitch = 0.1f;
        v.controls[0] = 127;
        v.controls[1] = 127;
        v.energy = k.energy;
        EXPECT_EQ(update(t), 0);
        EXPECT_NEAR(o.spin_yaw, 0.05022f, 1e-6f) << k.energy << ": spins build either way";
        EXPECT_NEAR(o.spin_pitch, 0.02046f, 1e-6f) << k.energy;
        EXPECT_NEAR(o.yaw, k.turns ? 0.15022f : 0.1f, 1e-6f) << k.energy;
        EXPECT_NEAR(o.pitch, k.turns ? 0.12046f : 0.1f, 1e-6f) << k.energy;
        EXPECT_EQ(v.energy, k.turns ? k.energy - 7 : k.energy);
    }
}

TEST_F(TurretTest, PitchBoundStopsTurretSpinButNotGunSpin)
{
    // Turret pitch -0.2 to 0.6; gun relative pitch 0 to 0.9.
    const int32_t t = mount(19, carrier(47));
    // The first tick would reach 0.59 + (0.05 + 0.002) * 0.93 = 0.638, so the pitch is cut to 0.6
    // and the spin zeroed. On later ticks the held control builds a new spin of 0.00186, which
    // must be zeroed again; hence three ticks.
    objects[t].pitch = 0.59f;
    objects[t].spin_pitch = 0.05f;
    rec(t).controls[1] = 127;
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(update(t), 0);
        EXPECT_FLOAT_EQ(objects[t].pitch, 0.6f);
        EXPECT_EQ(objects[t].spin_pitch, 0) << "tick " << tick;
    }
    objects[t].pitch = -0.19f;
    objects[t].spin_pitch = -0.05f;
    rec(t).controls[1] = -127;
    EXPECT_EQ(update(t), 0);
    EXPECT_FLOAT_EQ(objects[t].pitch, -0.2f);
    EXPECT_EQ(objects[t].spin_pitch, 0);

    // The gun starts right at its upper bound, so each tick pushes against it from the outset.
    const int32_t g = mount(21, carrier(7), 0.9f);
    rec(g).controls[1] = 127;
    float spin = 0;
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(update(g), 0);
        EXPECT_FLOAT_EQ(objects[g].attach_dir[0], 0.9f);
        EXPECT_GT(objects[g].spin_pitch, spin) << "the spin keeps building against the bound";
        spin = objects[g].spin_pitch;
    }
}

TEST_F(TurretTest, YawWrapsOnce)
{
    const int32_t t = mount(19, carrier(47));
    objects[t].yaw = 3.14f;
    objects[t].spin_yaw = 0.05f;
    EXPECT_EQ(update(t), 0);
    // Damping leaves 0.05 * 0.93 = 0.0465 of spin. The sum 3.1865 is past pi, so one full turn is
    // taken off, giving about -3.0967.
    EXPECT_NEAR(objects[t].yaw, 3.14f + 0.0465f - 6.2831855f, 1e-5f);

    // The default gun limits (-9.9 to 9.9) never act before the wrap.
    const int32_t g = mount(21, carrier(7), 0, -3.14f);
    objects[g].spin_yaw = -0.05f;
    EXPECT_EQ(update(g), 0);
    EXPECT_NEAR(objects[g].attach_dir[1], -3.14f - 0.0465f + 6.2831855f, 1e-5f);
}

TEST_F(TurretTest, GunTurnsFreely)
{
    const int32_t g = mount(21, carrier(7));
    vehicle_state& v = rec(g);
    // A turret with no energy could not turn at all; the gun must still move by most of its 0.5
    // spin.
    v.energy = 0;
    objects[g].spin_yaw = 0.5f;
    objects[g].attach_dir[2] = 0.3f;
    EXPECT_EQ(update(g), 0);
    EXPECT_GT(objects[g].attach_dir[1], 0.4f);
    EXPECT_EQ(objects[g].attach_dir[2], 0) << "relative roll reset";
    EXPECT_EQ(v.energy, 0);
}

TEST_F(TurretTest, GunFollowsCarrierAimOneTickLate)
{
    struct c {
        float carrier_pitch, carrier_yaw, rel_pitch, rel_yaw;
        float pitch, yaw; // world pose after the first tick
    };
    const c cases[] = {
        {0, 1.0f, 0.3f, 0.2f, 0.3f, 1.2f},
        {0.4f, 0, 0.3f, 0, 0.7f, 0},
        {0, -HALF_PI, 0, -0.5f, 0, -HALF_PI - 0.5f},
    };
    for (const c& k : cases) {
        pools_clear();
        const int32_t car = carrier(7, k.carrier_yaw, k.carrier_pitch);
        const int32_t g = mount(21, car, k.rel_pitch, k.rel_yaw);
        game_object& o = objects[g];
        rec(g).controls[0] = 127; // aims while the pose is read
        // The world pose is built from attach_dir before the aim changes it, so this tick shows
        // the starting angles: in the first case yaw 1.0 + 0.2 = 1.2. Swapping the two steps would
        // make the pose include the new aim at once.
        EXPECT_EQ(update(g), 0);
        EXPECT_NEAR(o.pitch, k.pitch, 1e-5f);
        EXPECT_NEAR(o.yaw, k.yaw, 1e-5f);
        EXPECT_NEAR(o.roll, 0, 1e-5f);
        const float aimed = o.attach_dir[1];
        EXPECT_GT(aimed, k.rel_yaw) << "the aim moved this tick";
        if (k.carrier_pitch != 0)
            continue; // yaws add only on a level carrier
        // The second pose holds the carrier's new yaw plus the aim saved in aimed. The control is
        // still held, so attach_dir moves on again, but that part is not yet visible in the pose.
        objects[car].yaw += 0.25f;
        EXPECT_EQ(update(g), 0);
        EXPECT_NEAR(o.yaw, k.yaw + 0.25f + (aimed - k.rel_yaw), 1e-5f)
            << "the carrier's turn at once, the aim a tick late";
    }
}

TEST_F(TurretTest, GunSharesItsCarriersState)
{
    const int32_t car = carrier(7, HALF_PI);
    const int32_t g = mount(21, car);
    vehicles[objects[car].record].state = VS_DOCKED;
    objects[car].flags |= OF_HIDDEN;
    EXPECT_EQ(update(g), 0);
    EXPECT_EQ(rec(g).state, VS_DOCKED);
    EXPECT_EQ(objects[g].flags, objects[car].flags);
    EXPECT_NEAR(objects[g].x, 1050, 1e-3f);
    EXPECT_EQ(rec(g).noise, 50);

    // A carrier that is not a vehicle: state 0.
    const int32_t g2 = mount(21, carrier(47));
    // A stale state set on purpose, so that the 0 expected below can only come from the update.
    rec(g2).state = VS_DOCKED;
    EXPECT_EQ(update(g2), 0);
    EXPECT_EQ(rec(g2).state, 0);
}

TEST_F(TurretTest, ShotsUseEnergyAndOnlySlotZeroReloads)
{
    struct c {
        uint8_t code;
        int slot;
        float noise; // besides the fire noise
    };
    const c cases[] = {{19, 0, 100}, {19, 2, 100}, {21, 0, 150}, {21, 1, 150}};
    for (const c& k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " slot " + std::to_string(k.slot));
        pools_clear();
        // called() searches the whole log, so calls left from the previous case could satisfy the
        // sound check.
        sim_calls.clear();
        mission_log_clear();
        const int32_t t = mount(k.code, carrier(k.code == 19 ? 47 : 7));
        view_object = t;
        vehicle_state& v = rec(t);
        v.primary_slot = uint8_t(k.slot);
        // Four rounds, no reload pending, mount 1. The rounds must still be 4 after the shot,
        // because these weapons pay with energy.
        v.slots[k.slot] = {4, 0, 1, 0};
        v.buttons = 0x01;
        const weapon_class& w = weapon_class_table[1];
        const int16_t reload = int16_t(object_class_table[objects[t].subtype].reload_ticks[0]);
        const int32_t before = object_count;
        EXPECT_EQ(update(t), 0);
        // Must hold before the next line, which takes the last entry of the object list to be the
        // new projectile.
        ASSERT_EQ(object_count, before + 1);
        const game_object& p = objects[object_list[object_count - 1]];
        EXPECT_EQ(p.parent, t);
        EXPECT_EQ(p.record, 55);
        // Facing +z from (1000, 3000, 2050): launch point 0 ahead plus one muzzle step.
        EXPECT_NEAR(p.z, 2050 + 60 + w.speed, 1e-3f);
        EXPECT_NEAR(p.vz, w.speed, 1e-4f);
        EXPECT_EQ(v.energy, 100000 - w.energy_or_weight);
        EXPECT_EQ(v.slots[k.slot].rounds, 4);
        EXPECT_FLOAT_EQ(v.noise, k.noise + w.fire_noise);
        EXPECT_EQ(v.slots[k.slot].mount, 1);
        EXPECT_TRUE(called("sound_play:" + std::to_string(w.fire_sound) + ":" +
                           std::to_string(objects[t].serial * 16 + 2)));
        EXPECT_FALSE(called("force_feedback:" + std::to_string(w.fire_effect) + ":0"));
        EXPECT_EQ(mission_event_count, 0);
        // Firing sets the full reload and the same tick already counts slot 0 down by one; any
        // other slot keeps the full value.
        EXPECT_EQ(v.slots[k.slot].reload, k.slot == 0 ? reload - 1 : reload);
        v.buttons = 0;
        // Two ticks more than needed, which also shows that the count stops at 0 instead of going
        // negative.
        for (int tick = 0; tick < reload + 2; ++tick)
            update(t);
        EXPECT_EQ(v.slots[k.slot].reload, k.slot == 0 ? 0 : reload);
        v.buttons = 0x01;
        update(t);
        // Projectiles are not updated here, so the first one is still in the pool and a second
        // shot makes the count before + 2.
        EXPECT_EQ(object_count, before + (k.slot == 0 ? 2 : 1)) << "slot 0 fires again, another waits";
    }
}

TEST_F(TurretTest, MountWithoutGunnerHoldsFire)
{
    const int32_t t = mount(19, carrier(47));
    vehicle_state& v = rec(t);
    // Slot ready, button pressed and energy left over from mount(), so the missing gunner is the
    // only thing that holds the shot back.
    v.pilot = -1;
    v.slots[0] = {0, 0, 1, 0};
    v.buttons = 0x01;
    const int32_t before = object_count;
    EXPECT_EQ(update(t), 0);
    EXPECT_EQ(object_count, before);
    EXPECT_TRUE(sim_checks.empty());
}

} // namespace

namespace {

// A turret whose spawn fails (the pool full after its base) leaves no base behind: left there, the
// base would blow up at the next object pass (nothing attached to it).
TEST_F(TurretTest, ATurretThatCannotBeMadeLeavesNoBase)
{
    sim_world_flat_floor(20);
    // Leaves exactly one free place: the base takes it and the turret then finds none.
    while (object_count < OBJECT_CAPACITY - 1)
        ASSERT_GE(spawn(180, 0, 20000, 0, 0, 100000), 0);
    const int32_t structures_before = structure_count;
    EXPECT_EQ(structure_place(128, 128, 0, 19), -1);
    // The same count as before the call, so the place taken by the base has been given back. The
    // live counts and the structure count below must be undone as well, not just the object.
    EXPECT_EQ(object_count, OBJECT_CAPACITY - 1);
    EXPECT_EQ(class_live_count[65], 0);
    EXPECT_EQ(class_live_count[19], 0);
    EXPECT_EQ(structure_count, structures_before);
    EXPECT_EQ(sim_world_audit(), "");
    // With room the turret stands on its base.
    pools_clear();
    const int32_t t = structure_place(128, 128, 0, 19);
    ASSERT_GE(t, 0);
    // Stops the test before a parent of -1 could be used as an index below.
    ASSERT_GE(objects[t].parent, 0);
    EXPECT_EQ(objects[objects[t].parent].class_code, 65);
}

} // namespace
