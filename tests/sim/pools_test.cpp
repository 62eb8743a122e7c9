/*
 * Fills, empties and refills the simulation's fixed pools of objects, pilots, bases and particles,
 * then checks their counts and the links between them. A removal closes the gap with the last
 * entry, so links held elsewhere have to follow the move. object_remove takes a list position
 * rather than a pool index, which is why the tests pass list_slot. Other cases check the values a
 * spawn takes from its class or weapon row, and the radius measured from a collision mesh.
 */
#include "sim_fixture.h"
#include <cmath>

TEST_F(SimTest, The1001stSpawnFailsAndAFreedIndexIsReused)
{
    for (int k = 0; k < OBJECT_CAPACITY; ++k)
        ASSERT_GE(spawn(101), 0) << k;
    const uint32_t serial = serial_counter;
    EXPECT_EQ(spawn(101), -1);
    EXPECT_EQ(object_count, OBJECT_CAPACITY);
    EXPECT_EQ(serial_counter, serial) << "a failed spawn changes nothing";
    EXPECT_EQ(class_live_count[101], OBJECT_CAPACITY);
    // Position 500 is read before the removal, because the last object then takes that position;
    // the next spawn must return this same pool index.
    const int32_t freed = object_list[500];
    object_remove(500);
    EXPECT_EQ(spawn(101), freed);
    EXPECT_TRUE(sim_checks.empty());
}

TEST_F(SimTest, RemovalMovesTheLastObjectIntoThePosition)
{
    int32_t a = spawn(101), b = spawn(101), c = spawn(101);
    (void)b;
    object_remove(objects[a].list_slot);
    EXPECT_EQ(object_count, 2);
    // a held position 0 and c position 2, so the list becomes c, b and c's own list_slot has to
    // drop from 2 to 0.
    EXPECT_EQ(object_list[0], c);
    EXPECT_EQ(objects[c].list_slot, 0);
    EXPECT_EQ(objects[a].flags, 0);
    EXPECT_EQ(objects[a].serial, 0);
}

TEST_F(SimTest, RemovingWhileIteratingDownwardsVisitsEveryObjectOnce)
{
    for (int k = 0; k < 20; ++k)
        spawn(101, float(k));
    int visited = 0;
    // Going down, the object moved into p comes from the end and has already been visited; going
    // up, it would be skipped.
    for (int p = object_count - 1; p >= 0; --p) {
        ++visited;
        const game_object& o = objects[object_list[p]];
        if (int(o.x) % 3 == 0)
            object_remove(p);
    }
    EXPECT_EQ(visited, 20);
    EXPECT_EQ(object_count, 13);
    for (int p = 0; p < object_count; ++p) {
        EXPECT_NE(int(objects[object_list[p]].x) % 3, 0);
        EXPECT_EQ(objects[object_list[p]].list_slot, p);
    }
}

TEST_F(SimTest, SerialNumbersAndPilotIds)
{
    EXPECT_EQ(serial_counter, 1u);
    int32_t item = spawn(101);
    EXPECT_EQ(objects[item].serial, 1);
    int32_t flash = spawn(204, 0, 0, 0, 3);
    EXPECT_EQ(objects[flash].serial, 0) << "the explosion flash takes no serial";
    EXPECT_EQ(objects[flash].life, 31);
    EXPECT_EQ(serial_counter, 2u);
    // Pilots draw on the same counter as objects: it stands at 2, so the id is 2 + 16 = 18 and the
    // counter moves on to 3.
    int32_t p = pilot_create(3, -1, -1);
    EXPECT_EQ(pilots[p].slot_or_id, 18) << "serial_counter + 16";
    EXPECT_EQ(serial_counter, 3u);
    EXPECT_EQ(pilots[p].authority, 100);
    // A reference holds while the serial matches.
    const int32_t stale = objects[item].serial;
    object_remove(objects[item].list_slot);
    int32_t again = spawn(101);
    EXPECT_EQ(again, item);
    // The index alone can't tell the two objects apart: the old one had serial 1, the new one
    // takes a later number.
    EXPECT_NE(objects[again].serial, stale);
}

TEST_F(SimTest, VehicleSpawnTakesClassValuesAndLamps)
{
    int32_t v = spawn(1);
    ASSERT_GE(v, 0);
    const game_object& o = objects[v];
    EXPECT_EQ(o.kind & 0x03, 0x03);
    EXPECT_EQ(o.flags & OF_KNOWN_ECO, OF_KNOWN_ECO);
    const vehicle_state& s = vehicles[o.record];
    EXPECT_EQ(s.object, v);
    EXPECT_EQ(s.armor, 8000);
    EXPECT_EQ(s.toggles, 0xC4);
    EXPECT_EQ(s.secondary_slot, 4);
    EXPECT_EQ(s.slots[0].row, 1);
    EXPECT_EQ(s.slots[1].row, 5);
    EXPECT_EQ(o.child_count, 1) << "code 1 carries one lamp";
    EXPECT_EQ(class_live_count[202], 1);
    int32_t box = spawn(32);
    EXPECT_EQ(objects[box].subtype, 25) << "both cargo-box codes use row 25";
}

TEST_F(SimTest, PilotRemoveRelinksTheMovedPilot)
{
    int32_t a = spawn(11), b = spawn(11);
    int32_t pa = pilot_create(2, 0, a);
    int32_t pb = pilot_create(0, 3, b);
    player_slot_pilot[3] = pb;
    EXPECT_EQ(vehicles[objects[b].record].pilot, pb);
    // pa is index 0 and pb index 1, so pb's record moves down, and both the vehicle's pilot and
    // the player slot must change from 1 to 0.
    EXPECT_EQ(pilot_remove(pa), 1);
    EXPECT_EQ(pilot_count, 1);
    EXPECT_EQ(vehicles[objects[b].record].pilot, 0);
    EXPECT_EQ(player_slot_pilot[3], 0);
    // A moved pilot whose vehicle died keeps object -1.
    int32_t pc = pilot_create(2, 0, a);
    (void)pc;
    object_remove(objects[a].list_slot);
    // This last pilot, made without a vehicle, is the one moved to index 0, so relinking must not
    // use its object -1 as an index.
    pilot_create(2, 0, -1);
    EXPECT_EQ(pilot_remove(0), 1);
    EXPECT_EQ(pilots[0].object, -1);
    pilot_count = 0;
    EXPECT_EQ(pilot_remove(0), -1);
}

TEST_F(SimTest, FacilityRemovalKeepsObjectLinksAndBaseMovesAreSeen)
{
    int32_t cmd = spawn(51);
    int32_t fac = spawn(55);
    int32_t bay = spawn(66);
    ASSERT_EQ(base_count, 2);
    EXPECT_EQ(sides[1].words[0], 0);
    EXPECT_EQ(sides[1].words[7], cmd);
    EXPECT_EQ(sides[1].words[3], objects[fac].record);
    EXPECT_EQ(sides[1].words[9], fac);
    EXPECT_EQ(sides[1].words[13 + 1], 100);
    EXPECT_EQ(sides[1].words[13 + 2], 0);
    EXPECT_EQ(bases[0].item_counts[0], 100);
    object_remove(objects[fac].list_slot);
    // words[3] holds a structure record and is reset, while words[9] keeps the object index, so
    // words[9] alone doesn't show that the facility still exists.
    EXPECT_EQ(sides[1].words[3], -1);
    EXPECT_EQ(sides[1].words[9], fac) << "object links are left alone";
    // The command's base goes; the bay's record moves into its place.
    object_remove(objects[cmd].list_slot);
    ASSERT_EQ(base_count, 1);
    EXPECT_EQ(bases[0].object, bay);
    EXPECT_EQ(structures[objects[bay].record].base, 0);
    EXPECT_EQ(structures[objects[bay].record].object, bay);
}

TEST_F(SimTest, ParticlePoolFillsAndSwapsOnRemoval)
{
    for (int k = 0; k < PARTICLE_CAPACITY; ++k)
        ASSERT_TRUE(particle_spawn_drift(0, 0, 0, 0, 0, 0, 1));
    EXPECT_FALSE(particle_spawn(0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 208, 5));
    const int32_t last = particle_list[PARTICLE_CAPACITY - 1];
    particle_remove(7);
    EXPECT_EQ(particle_list[7], last);
    EXPECT_TRUE(particle_spawn(0, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 201, 5));
    EXPECT_FLOAT_EQ(particles[particle_list[PARTICLE_CAPACITY - 1]].colour, 0.16f);
}

TEST_F(SimTest, ModelRadiusMeasuresTheHullAndRefusesABrokenBlock)
{
    uint32_t bytes = 0;
    const uint8_t* frm = model_collision_mesh(0, &bytes);
    // The farthest corner lies at 30, 15, 60: sqrt(4725) is about 68.74, and the margin of 10
    // makes 78.74.
    EXPECT_FLOAT_EQ(model_radius(frm, bytes), std::sqrt(30.f * 30 + 15 * 15 + 60 * 60) + 10);
    EXPECT_FLOAT_EQ(model_half_extents[2], 60.0f);
    std::vector<uint8_t> bad(frm, frm + bytes);
    bad[16] = 0xff; // vertex count far past the file
    EXPECT_FLOAT_EQ(model_radius(bad.data(), uint32_t(bad.size())), 10.0f);
    model_radius(nullptr, 0);
    ASSERT_EQ(sim_checks.size(), 1u);
    EXPECT_EQ(sim_checks[0], 20);
}

TEST_F(SimTest, ProjectileSpawnTakesTheWeaponRow)
{
    ASSERT_TRUE(object_spawn_projectile(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 5, 2));
    const game_object& o = objects[object_list[0]];
    EXPECT_EQ(o.class_code, 172);
    EXPECT_EQ(o.kind, OK_PROJECTILE);
    EXPECT_EQ(o.parent, 5);
    EXPECT_EQ(o.record, 2);
    EXPECT_FLOAT_EQ(o.pitch, 80.0f);
    // The draw is 38 * 10 / 32768 = 0; an earlier draw in this test could change the expected
    // life.
    EXPECT_EQ(o.life, 80) << "rand_int(10) of seed 0 is 0";
}
