// A vehicle changing class: identity kept, new class's meshes, constants and lamps, the side stock
// and region counts, energy and secondary weapons settled with the dock or dropped, refused codes.
#include "../sim_fixture.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cstring>
#include <string>

namespace {

class ClassChangeTest : public SimTest {
protected:
    // Object index of the eco base command that SetUp spawns; units made by docked_unit sit in its
    // hangar.
    int32_t cmd = -1;
    void SetUp() override
    {
        SimTest::SetUp();
        game_flags = 0;
        cmd = spawn(51, 0, 0, 0);
    }
    void TearDown() override
    {
        // Clears the flag set by the deathmatch test, so it does not reach tests of other
        // fixtures.
        game_flags = 0;
        SimTest::TearDown();
    }
    static vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // Goes from object to structure to base, so it is valid only for a structure that has a base.
    static base_record& base_of(int32_t d) { return bases[structures[objects[d].record].base]; }
    // An eco unit of `code` inside the eco base command's hangar (state 0x07, pilot side 1).
    int32_t docked_unit(uint8_t code)
    {
        // Returns a pilot index, not an object index; the unit is found through its pilot.
        const int32_t p = spawn_unit(2, 0, code, 1, 0, 0, 0, 0);
        return pilots[p].object;
    }
    // Makes a docked unit and releases it by hand: no dock state, no dock target, visible and
    // solid again. The side stock stays reduced by the unit taken.
    int32_t free_unit(uint8_t code)
    {
        const int32_t o = docked_unit(code);
        veh(o).state = 0;
        veh(o).dock_target = -1;
        objects[o].flags &= ~(OF_HIDDEN | OF_PASS);
        return o;
    }
    // Counts by walking the live list instead of reading child_count, so lamps left behind after a
    // change are found even if the counter is right.
    static int live_children(int32_t o)
    {
        int n = 0;
        for (int k = 0; k < object_count; ++k) {
            const game_object& c = objects[object_list[k]];
            n += (c.flags & OF_LIVE) && c.parent == o;
        }
        return n;
    }
};

TEST_F(ClassChangeTest, TakesTheNewClassAndKeepsItsIdentity)
{
    const int32_t o = free_unit(5);
    game_object& ob = objects[o];
    ob.x = 123.0f, ob.z = -456.0f;
    const int32_t serial = ob.serial, pilot = veh(o).pilot;
    ASSERT_EQ(live_children(o), 2) << "two lamps";
    // Only the addresses matter. They are static because model_table still points at them after
    // the test returns.
    static uint8_t render[4], collision[4];
    model_table[class_model_index[1]] = render;
    model_table[class_model_index[1] + 1] = collision;
    object_class_table[1].class_radius = 55.0f;
    // Armor 17 and slot 7 differ from what the new class gives, so the checks below prove that
    // both were reset.
    veh(o).armor = 17;
    veh(o).secondary_slot = 7;
    vehicle_change_class(o, 1);
    EXPECT_EQ(ob.class_code, 1);
    EXPECT_EQ(ob.subtype, 1);
    EXPECT_EQ(std::memcmp(ob.class_words, class_constants[1], sizeof ob.class_words), 0);
    EXPECT_EQ(ob.render_mesh, render);
    EXPECT_EQ(ob.collision_mesh, collision);
    EXPECT_EQ(ob.radius, 55.0f);
    EXPECT_EQ(veh(o).armor, object_class_table[1].max_armor);
    // The selection returns to the first secondary slot, whose index equals the number of primary
    // slots.
    EXPECT_EQ(veh(o).secondary_slot, object_class_table[1].primary_slots);
    EXPECT_EQ(ob.serial, serial);
    EXPECT_EQ(veh(o).pilot, pilot);
    EXPECT_EQ(ob.x, 123.0f);
    EXPECT_EQ(ob.z, -456.0f);
    EXPECT_TRUE(ob.flags & OF_LIVE);
    EXPECT_EQ(live_children(o), 1) << "the old lamps go, the new class's one comes";
    EXPECT_EQ(ob.child_count, 1);
    // The change moves one unit between the class counts instead of adding one.
    EXPECT_EQ(class_live_count[5], 0);
    EXPECT_EQ(class_live_count[1], 1);
}

TEST_F(ClassChangeTest, HangarBooksTheExchangeWithTheSideStock)
{
    const int32_t o = docked_unit(5);
    // The side's stock per class code starts at word 13. Making the unit took one of class 5,
    // hence 99. The change to class 3 returns it and takes a 3: 100 and 99.
    ASSERT_EQ(sides[1].words[13 + 5], 99);
    ASSERT_EQ(sides[1].words[13 + 3], 100);
    // A copy of the other side, to show that its stock is left alone.
    const side_record pro = sides[0];
    vehicle_change_class(o, 3);
    EXPECT_EQ(sides[1].words[13 + 5], 100);
    EXPECT_EQ(sides[1].words[13 + 3], 99);
    EXPECT_EQ(std::memcmp(&sides[0], &pro, sizeof pro), 0);
    // Outside the hangar nothing is booked.
    veh(o).state = VS_DOCKED | VS_BAY;
    vehicle_change_class(o, 1);
    EXPECT_EQ(sides[1].words[13 + 3], 99);
    EXPECT_EQ(sides[1].words[13 + 1], 100);
}

TEST_F(ClassChangeTest, RegionCountIsReleased)
{
    const int32_t o = free_unit(5);
    region_count = 1;
    objects[o].region = 0;
    // Set by hand as if the unit had been counted in region 0 under its old class.
    region_class_count[0][5] = 1;
    vehicle_change_class(o, 1);
    EXPECT_EQ(region_class_count[0][5], 0);
    EXPECT_EQ(region_class_count[0][1], 0) << "recounted at the next update";
    EXPECT_EQ(objects[o].region, 255);
    // Outside every region: no count changes.
    region_class_count[0][1] = 4;
    vehicle_change_class(o, 5);
    EXPECT_EQ(region_class_count[0][1], 4);
    EXPECT_EQ(region_class_count[0][5], 0);
}

// Energy settling: a = heavy av (400000), scout rv (200000).
struct energy_case {
    const char* what;
    int dock;       // 0 none, 1 base command hangar, 2 docking bay
    uint8_t from, to;
    int32_t energy;
    // Energy placed in the base before the change, to give it a shortage or little room.
    int32_t dock_energy; // -1: as made
    int32_t want_energy;
    int32_t want_dock_change;
};

TEST_F(ClassChangeTest, EnergySettlesWithinTheNewLimit)
{
    // Surplus goes to the dock: 350000 - 200000 = 150000. A hangar fills up to the new limit:
    // 400000 - 100000 = 300000, or only the 50000 it has. The bay at 900000 takes just 100000, so
    // the unit keeps 250000, above its new limit, and nothing is lost.
    const energy_case cases[] = {
        {"hangar surplus to the base", 1, 5, 1, 350000, -1, 200000, 150000},
        {"hangar top-up from the base", 1, 1, 5, 100000, -1, 400000, -300000},
        {"top-up as far as the base has it", 1, 1, 5, 100000, 50000, 150000, -50000},
        {"bay surplus", 2, 5, 1, 350000, 500000, 200000, 150000},
        {"bay surplus as far as it has room", 2, 5, 1, 350000, 900000, 250000, 100000},
        {"outside: surplus dropped", 0, 5, 1, 350000, -1, 200000, 0},
        {"outside: never refuelled", 0, 1, 5, 100000, -1, 100000, 0},
    };
    for (const energy_case& c : cases) {
        SetUp();
        const int32_t o = c.dock == 0 ? free_unit(c.from) : docked_unit(c.from);
        int32_t d = cmd;
        if (c.dock == 2) {
            // The unit is made in the hangar and then moved to the bay by changing its state and
            // dock target.
            d = spawn(66, 5000, 0, 0);
            veh(o).state = VS_DOCKED | VS_BAY;
            veh(o).dock_target = d;
        }
        base_record& b = base_of(d);
        if (c.dock_energy >= 0)
            b.energy = c.dock_energy;
        veh(o).energy = c.energy;
        // Read after the override, so the difference shows only what the change itself moved.
        const int32_t before = b.energy;
        vehicle_change_class(o, c.to);
        EXPECT_EQ(veh(o).energy, c.want_energy) << c.what;
        EXPECT_EQ(b.energy - before, c.want_dock_change) << c.what;
    }
}

TEST_F(ClassChangeTest, SecondaryWeaponsGoToTheBase)
{
    const int32_t o = docked_unit(5);
    base_record& b = base_of(cmd);
    // Makes slots 0 and 1 primary and those from 2 on secondary.
    object_class_table[1].primary_slots = 2;
    vehicle_state& v = veh(o);
    // Removes the loadout the unit was made with, which would otherwise add rounds to the base's
    // counts.
    for (weapon_slot& s : v.slots)
        s = {};
    // Primary slots of the new class keep theirs; each secondary goes to the base's entry of its
    // row, else to its first entry without a kind; with neither it stays.
    b.item_kinds[11] = 0;
    b.item_counts[11] = 0;
    struct slot_case {
        int slot;
        uint8_t row;
        int16_t rounds;
        int entry;     // base entry it lands in, -1 stays
    };
    // Both slots of row 21 join entry 3, 10 + 5 = 15. Row 22 takes the free entry 11, so row 23,
    // which comes later, finds none and stays in slot 6.
    const slot_case slots[] = {
        {0, 1, 40, -1}, {1, 5, 30, -1}, {2, 9, 6, 0}, {4, 21, 10, 3}, {5, 22, 7, 11}, {6, 23, 3, -1}, {7, 21, 5, 3},
    };
    int32_t payload = 0;
    for (const slot_case& s : slots) {
        v.slots[s.slot].row = s.row;
        v.slots[s.slot].rounds = s.rounds;
        payload += s.rounds * weapon_class_table[s.row].energy_or_weight;
    }
    // Kept equal to the weight of the slots, since the rounds that move also change the payload.
    v.payload = payload;
    int32_t counts[12];
    std::memcpy(counts, b.item_counts, sizeof counts);
    counts[0] += 6, counts[3] += 15, counts[11] += 7;
    vehicle_change_class(o, 1);
    for (const slot_case& s : slots) {
        const bool stays = s.entry < 0;
        EXPECT_EQ(v.slots[s.slot].row, stays ? s.row : 0) << s.slot;
        EXPECT_EQ(v.slots[s.slot].rounds, stays ? s.rounds : 0) << s.slot;
    }
    for (int e = 0; e < 12; ++e)
        EXPECT_EQ(b.item_counts[e], counts[e]) << e;
    EXPECT_EQ(b.item_kinds[11], 22);
    EXPECT_EQ(v.secondary_slot, 2);
}

TEST_F(ClassChangeTest, DeathmatchKeepsTheSlotSkin)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    const int32_t o = free_unit(2);
    // Kind 0 together with the deathmatch flag selects this rule. Player slot 3 then gives class
    // code 4, while the class row still follows the requested ship 6.
    pilots[veh(o).pilot].controller_kind = 0;
    pilots[veh(o).pilot].slot_or_id = 3;
    vehicle_change_class(o, 6);
    EXPECT_EQ(objects[o].class_code, 4);
    EXPECT_EQ(objects[o].subtype, 6) << "the ship type's class row";
    EXPECT_EQ(veh(o).armor, object_class_table[6].max_armor);
    EXPECT_EQ(class_live_count[4], 1);
    EXPECT_EQ(class_live_count[6], 0);
    EXPECT_EQ(class_live_count[2], 0);
    // The texture must be reloaded exactly once, under the new class code.
    int reloads = 0;
    for (const std::string& c : sim_calls)
        reloads += c == "texture_reload:4:0";
    EXPECT_EQ(reloads, 1);
}

TEST_F(ClassChangeTest, CargoBoxCodesUseTheirSharedRow)
{
    const int32_t o = free_unit(1);
    // Code 32 is kept as the class code while row 25 supplies the limits. Code 25 itself is
    // refused as a request, as the next test shows.
    vehicle_change_class(o, 32);
    EXPECT_EQ(objects[o].class_code, 32);
    EXPECT_EQ(objects[o].subtype, 25);
    EXPECT_EQ(veh(o).armor, object_class_table[25].max_armor);
    EXPECT_EQ(veh(o).energy, object_class_table[25].max_energy) << "surplus dropped to the box's limit";
}

TEST_F(ClassChangeTest, RefusedRequestsChangeNothing)
{
    const int32_t o = docked_unit(5);
    veh(o).energy = 350000;
    // The whole state is hashed. The energy set above exceeds class 1's limit, so a change that
    // was carried out halfway would alter the hash.
    const uint64_t h = sim_state_hash();
    // Codes without a class row (a peer's ship type byte).
    for (int c : {0, 25, 26, 30, 33, 49, 50, 51, 66, 255})
        vehicle_change_class(o, uint8_t(c));
    EXPECT_EQ(sim_state_hash(), h);
    // Objects that are no vehicle, out of range, and a vehicle whose pilot is in an escape capsule
    // or that has no pilot.
    for (int32_t bad : {-1, cmd, OBJECT_CAPACITY, 5000})
        vehicle_change_class(bad, 1);
    EXPECT_EQ(sim_state_hash(), h);
    pilots[veh(o).pilot].flags |= 0x10;
    // Setting the flag alters the state itself, so a new reference hash is needed; the same holds
    // for the missing pilot below.
    const uint64_t h2 = sim_state_hash();
    vehicle_change_class(o, 1);
    EXPECT_EQ(sim_state_hash(), h2);
    pilots[veh(o).pilot].flags &= ~0x10;
    const int32_t p = veh(o).pilot;
    veh(o).pilot = -1;
    const uint64_t h3 = sim_state_hash();
    vehicle_change_class(o, 1);
    EXPECT_EQ(sim_state_hash(), h3);
    veh(o).pilot = p;
    EXPECT_EQ(objects[o].class_code, 5);
    EXPECT_TRUE(sim_checks.empty());
}

} // namespace
