/*
 * Compares the simulation's data tables with literal expected values and checks the lookups and
 * upgrade steps built on them. The object class rows are live data: class_upgrade_apply writes
 * into the same rows the tests read. Each test that reads those rows therefore calls
 * class_table_reset first, so its result does not depend on which test ran before it, and the test
 * that applies upgrades resets once more at its end. Comparisons are exact, with no tolerance.
 */
#include "sim_fixture.h"

// Values read off the class, weapon, debris, upgrade, depth-band and constant tables, from their
// first and last rows and a few in between.
TEST(ClassTables, ValuesAcrossTheTables)
{
    class_table_reset();
    const object_class* c = object_class_table;
    const weapon_class* w = weapon_class_table;
    const debris_class* d = debris_table;
    const class_upgrade* u = class_upgrade_table;
    // Holds one labelled value as a pair of doubles, so integer and float fields can share a
    // single list. A float converts to double without change, which is why fractional expectations
    // need the f suffix: 0.007f widens to the same double as the stored float, while a plain 0.007
    // is a different double and would fail the exact comparison.
    struct v {
        const char* what;
        double got, want;
    };
    // The got values are read while this list is built, so the reset must come before it. The
    // second index of reload_ticks and the first of launch_point is the weapon kind (0 laser, 1
    // plasma, 3 HW torpedo, 14 DW flare), and the last index of launch_point is the mount. Upgrade
    // records lie in runs of 24 levels per entry of class_upgrade_codes: record 69 is 2 * 24 + 21,
    // so third code, level 21, and record 239 is 9 * 24 + 23, the last level of the tenth code.
    const v cases[] = {
        // Class rows: 1 (eco scout rv), 4 (pro fast av), 10 (pro tanker rev), 14 (pro serv drone),
        // 19 (eco turret), 22 (pro gun), 24 (pro capsule), 25 (cargo box).
        {"1 class code", double(c[1].class_code), 1},
        {"1 eye y", c[1].eye_offset[1], 10},
        {"1 eye z", c[1].eye_offset[2], 10},
        {"1 field 3", c[1].field3, 0.007f},
        {"1 echo range", c[1].sonar_echo_range, 3000},
        {"1 sensor divisor", c[1].sensor_divisor, 0.5f},
        {"1 sonar noise", c[1].sonar_noise, 2600},
        {"1 energy", double(c[1].max_energy), 200000},
        {"1 armor", double(c[1].max_armor), 8000},
        {"1 payload", double(c[1].max_payload), 5000},
        {"1 repair rate", double(c[1].repair_rate), 2},
        {"1 repair energy", double(c[1].repair_energy), 50},
        {"1 min throttle", c[1].min_throttle, -8},
        {"1 spin response pitch", c[1].spin_response[0], 1.5e-05f},
        {"1 spin damping roll", c[1].spin_damping[2], 0.91f},
        {"1 bank pitch gain", c[1].bank_pitch_gain, 0.01f},
        {"1 reload laser", double(c[1].reload_ticks[0]), 3},
        {"1 reload plasma", double(c[1].reload_ticks[1]), 5},
        {"1 reload HW torpedo", double(c[1].reload_ticks[3]), 10},
        {"1 reload LM flare", double(c[1].reload_ticks[4]), 30},
        {"1 reload DW flare", double(c[1].reload_ticks[14]), 30},
        {"1 reload word 16", double(c[1].reload_ticks[15]), 0},
        {"1 launch laser mount 1", double(c[1].launch_point[0][1]), 3},
        {"1 launch DW flare mount 3", double(c[1].launch_point[14][3]), 1},
        {"1 primary slots", double(c[1].primary_slots), 4},
        {"4 drag x", c[4].linear_drag[0], 0.0403f},
        {"4 drag y", c[4].linear_drag[1], 0.0501f},
        {"4 yaw rate", c[4].yaw_rate, 0},
        {"4 bank turn gain", c[4].bank_turn_gain, 0.0024f},
        {"4 reload EMP pod", double(c[4].reload_ticks[11]), 50},
        {"4 launch EMP pod mount 1", double(c[4].launch_point[11][1]), 11},
        {"4 launch EB mine mount 2", double(c[4].launch_point[12][2]), 8},
        {"10 spin response yaw", c[10].spin_response[1], 3e-07f},
        {"10 mass", c[10].mass, 20},
        {"10 resource capacity", double(c[10].resource_capacity), 500000},
        {"14 engine noise factor", c[14].engine_noise_factor, 100},
        {"13 flow noise factor", c[13].flow_noise_factor, 200},
        {"19 aim pitch min", c[19].aim_pitch_min, -0.2f},
        {"19 aim pitch max", c[19].aim_pitch_max, 0.6f},
        {"19 engine idle noise", c[19].engine_idle_noise, 300},
        {"22 aim yaw min", c[22].aim_yaw_min, -9.9f},
        {"22 aim yaw max", c[22].aim_yaw_max, 9.9f},
        {"22 eye z", c[22].eye_offset[2], -2},
        {"22 max payload", double(c[22].max_payload), 100},
        {"24 armor", double(c[24].max_armor), 10000000},
        {"24 max throttle", c[24].max_throttle, 70},
        {"24 min throttle", c[24].min_throttle, -30},
        {"24 roll damping", c[24].spin_damping[2], 0.97f},
        {"25 class code", double(c[25].class_code), 31},
        {"25 armor", double(c[25].max_armor), 100000000},
        {"25 energy", double(c[25].max_energy), 10},
        {"25 sink rate", c[25].sink_rate, 0.1f},
        {"25 mass", c[25].mass, 10},
        {"25 primary slots", double(c[25].primary_slots), 1},
        {"25 reload plasma", double(c[25].reload_ticks[1]), 20},
        {"25 launch SG torpedo mount 0", double(c[25].launch_point[5][0]), 4},
        {"25 launch DW flare mount 2", double(c[25].launch_point[14][2]), 2},
        // Weapon rows 0 (none), 1 (Laser 0), 14 (HW Torpedo 1), 37 (Backshot 0), 60 (DW Flare 3).
        {"w0 damage", double(w[0].damage), 0},
        {"w0 life", double(w[0].life_ticks), 0},
        {"w1 code", double(w[1].projectile_code), 171},
        {"w1 damage", double(w[1].damage), 200},
        {"w1 speed", w[1].speed, 80},
        {"w1 energy", double(w[1].energy_or_weight), 50},
        {"w1 fire sound", double(w[1].fire_sound), 4},
        {"w1 light colour", double(w[1].light_colour), 27},
        {"w1 blast light on", double(w[1].blast_light_on), 2},
        {"w1 blast sound", double(w[1].blast_sound), -65536},
        {"w14 arm after", double(w[14].arm_after), 480},
        {"w14 blast radius", w[14].blast_radius, 1000},
        {"w14 seeker cos", w[14].seeker_cos, 0.4f},
        {"w37 launch dir", double(w[37].launch_dir), 3},
        {"w37 seeker mode", double(w[37].seeker_mode), 3},
        {"w37 steer gain", w[37].steer_gain, 0.00026f},
        {"w37 seeker range", w[37].seeker_range, 5000},
        {"w37 hit radius", w[37].hit_radius, 15},
        {"w60 code", double(w[60].projectile_code), 165},
        {"w60 damage", double(w[60].damage), 500},
        {"w60 seeker range", w[60].seeker_range, 2000},
        {"w60 thrust after", double(w[60].thrust_after), 0},
        {"w60 arm after", double(w[60].arm_after), 490},
        {"w60 cargo value", double(w[60].cargo_value), 5},
        {"w60 run mark", w[60].run_mark_ticks, 100},
        {"w60 blast mark", double(w[60].blast_mark_ticks), 220},
        // Debris rows 0 (projectile flash), 26 (eco base command), 38 (eco sonar post), 44 (item 103).
        {"d0 bubbles", double(d[0].bubble_count), 10},
        {"d0 light step", d[0].flash_light_step, -3},
        {"d0 light on", double(d[0].flash_light_on), 2},
        {"d0 light colour", double(d[0].flash_light_colour), 6},
        {"d26 debris", double(d[26].debris_count), 30},
        {"d26 splash radius", d[26].wreck_splash_radius, 3200},
        {"d38 debris", double(d[38].debris_count), 2},
        {"d38 splash damage", d[38].wreck_splash_damage, 500},
        {"d44 sound", double(d[44].wreck_sound), -65536},
        {"d44 mark", double(d[44].mark_ticks), 50},
        {"d44 flash light radius", d[44].flash_light_radius, 200},
        {"d44 flash size", d[44].flash_size[1], 150},
        {"d44 splash radius", d[44].wreck_splash_radius, 960},
        // Upgrade records: pair, side (pro first), level.
        {"upgrade codes first", double(class_upgrade_codes[0]), 12},
        {"upgrade codes last", double(class_upgrade_codes[9]), 21},
        {"u0 armor (12, level 0)", double(u[0].max_armor), 1500},
        {"u0 throttle rate", u[0].throttle_rate, 0.25f},
        {"u0 reload laser", double(u[0].reload_ticks[0]), 60},
        {"u0 reload plasma", double(u[0].reload_ticks[1]), 80},
        {"u24 armor (11, level 0)", double(u[24].max_armor), 1000},
        {"u69 armor (20, level 21)", double(u[69].max_armor), 10},
        {"u96 armor (14, level 0)", double(u[96].max_armor), 1000},
        {"u167 armor (8, level 23)", double(u[167].max_armor), 90000},
        {"u239 armor (21, level 23)", double(u[239].max_armor), 2000},
        // Depth bands, mission offsets and class constants.
        {"band 0", double(depth_band_table[0][0]), 0},
        {"band 1 depth", double(depth_band_table[1][2]), 29950},
        {"band 23 shallow", double(depth_band_table[23][0]), 27650},
        {"band 25 deepest", double(depth_band_table[25][3]), 110000},
        {"offsets 1", double(mission_depth_offsets[1]), 45},
        {"offsets 5", double(mission_depth_offsets[5]), -200},
        {"offsets 24", double(mission_depth_offsets[24]), 0},
        {"constants 0", double(class_constants[0][15]), 0x2006},
        {"constants 1", double(class_constants[1][1]), 0x2004},
        {"constants 11", double(class_constants[11][2]), 0x2004},
        {"constants 49", double(class_constants[49][0]), 0},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong value, each with its label.
    for (const v& k : cases)
        EXPECT_EQ(k.got, k.want) << k.what;
    // This array counts from 0 and is not indexed by class code: entry 0 is the name that
    // class_name returns for code 1, and entry 47 the one it returns for code 66.
    EXPECT_STREQ(object_type_names[0], "eco scout rv");
    EXPECT_STREQ(object_type_names[47], "docking bay");
}

// Row 0 is the empty weapon, and the real ones follow in groups of four levels per kind, so row =
// 1 + 4 * kind + level. Row 60 is 1 + 4 * 14 + 3, hence kind 14 and level 3; row 1 is kind 0,
// level 0. Inserting or moving a row shifts the kind and level of those after it.
TEST(ClassTables, WeaponRowsKindsAndLevels)
{
    EXPECT_EQ(weapon_kind(60), 14);
    EXPECT_EQ(weapon_level(60), 3);
    EXPECT_EQ(weapon_kind(1), 0);
    EXPECT_EQ(weapon_class_table[0].projectile_code, 0);
    EXPECT_EQ(weapon_class_table[0].energy_or_weight, 0);
    // Row 32 is 1 + 4 * 7 + 3, the top level of kind 7, and row 8 further down is 1 + 4 * 1 + 3,
    // the top level of plasma.
    EXPECT_EQ(weapon_class_table[32].damage, 2000) << "blast torpedo level 3";
    EXPECT_EQ(weapon_class_table[32].projectile_code, 158);
    EXPECT_EQ(weapon_class_table[60].seeker_range, 2000.0f);
    EXPECT_EQ(weapon_class_table[8].life_ticks, 80);
}

// class_name takes a class code, not a row of object_class_table. The two part company at the
// cargo boxes: row 25 carries code 31, and it is 31 that has to be passed to get the box's name.
TEST(ClassTables, Names)
{
    EXPECT_STREQ(class_name(25), "");
    EXPECT_STREQ(class_name(31), "eco cargo box");
    EXPECT_STREQ(class_name(32), "pro cargo box");
    EXPECT_STREQ(class_name(66), "docking bay");
    EXPECT_STREQ(class_name(1), "eco scout rv");
}

// Applies several upgrade steps one after another without a reset between them. The expected
// numbers are absolute, so each call has to set the fields it changes from the tables and not add
// to what the previous call left.
TEST(ClassTables, UpgradesAndDepthBands)
{
    class_table_reset();
    class_upgrade_apply(0);
    EXPECT_EQ(object_class_table[1].shallow_damage_limit, 29650);
    EXPECT_EQ(object_class_table[22].depth_damage_limit, 30000);
    // Rows 11 and 12 must end with the same armor. Index 5 of reload_ticks is the SG torpedo,
    // which takes 50 ticks on row 11 after this step but stays at 30 on the scout in row 1.
    class_upgrade_apply(5);
    EXPECT_EQ(object_class_table[11].max_armor, 2600);
    EXPECT_EQ(object_class_table[12].max_armor, 2600);
    EXPECT_EQ(object_class_table[11].reload_ticks[5], 50);
    EXPECT_EQ(object_class_table[1].reload_ticks[2], 10) << "scouts keep compiled reloads";
    EXPECT_EQ(object_class_table[1].reload_ticks[5], 30);
    // Step 5 is applied a second time here and then step 6, and both must give the same four
    // limits, although mission_depth_offsets[5] is -200. The limits nest: each damage limit lies
    // 50 outside its plain limit, 29450 against 29500 on the shallow side and 30085 against 30035
    // on the deep side.
    for (int m : {5, 6}) {
        class_upgrade_apply(m);
        const object_class& c = object_class_table[3];
        EXPECT_EQ(c.shallow_damage_limit, 29450);
        EXPECT_EQ(c.shallow_limit, 29500);
        EXPECT_EQ(c.depth_limit, 30035);
        EXPECT_EQ(c.depth_damage_limit, 30085);
    }
    // One step can leave neighbouring rows far apart, here 10 against 10000, so an off-by-one in
    // the row lookup shows at once.
    class_upgrade_apply(22);
    EXPECT_EQ(object_class_table[20].max_armor, 10);
    EXPECT_EQ(object_class_table[19].max_armor, 10000);
    // Takes the applied upgrades back out of the shared rows. The checks above are all EXPECT, so
    // a failure among them still reaches this call.
    class_table_reset();
}

// Samples more rows by table position, after a reset. Several checks pair neighbouring rows that
// differ, such as idle noise 500 and 1000 for rows 2 and 1, or throttle 30 and 20 for rows 14 and
// 13, so swapped rows would be noticed.
TEST(ClassTables, ClassRowsSpotChecks)
{
    class_table_reset();
    EXPECT_EQ(object_class_table[25].class_code, 31);
    EXPECT_EQ(object_class_table[25].primary_slots, 1);
    EXPECT_EQ(object_class_table[2].engine_idle_noise, 500.0f);
    EXPECT_EQ(object_class_table[1].engine_idle_noise, 1000.0f);
    EXPECT_EQ(object_class_table[14].max_throttle, 30.0f);
    EXPECT_EQ(object_class_table[13].max_throttle, 20.0f);
    // Kind 9 is the Backshot, weapon row 37 = 1 + 4 * 9. Its first two mounts use different launch
    // points, 10 and 11.
    EXPECT_EQ(object_class_table[3].launch_point[9][0], 10);
    EXPECT_EQ(object_class_table[3].launch_point[9][1], 11);
    EXPECT_EQ(object_class_table[9].resource_capacity, 500000);
    EXPECT_EQ(debris_table[40].wreck_splash_radius, 960.0f);
    EXPECT_EQ(debris_table[0].wreck_sound, 0);
    EXPECT_EQ(base_stock_table[24][11], 150);
}
