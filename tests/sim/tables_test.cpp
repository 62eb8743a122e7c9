#include "sim_fixture.h"

TEST(ClassTables, CompiledTablesHash)
{
    // Locks the compiled tables: any edit to a constant changes this value.
    EXPECT_EQ(class_tables_hash(), 9931220840973685697ull) << std::hex << class_tables_hash();
}

TEST(ClassTables, WeaponRowsKindsAndLevels)
{
    EXPECT_EQ(weapon_kind(60), 14);
    EXPECT_EQ(weapon_level(60), 3);
    EXPECT_EQ(weapon_kind(1), 0);
    EXPECT_EQ(weapon_class_table[0].projectile_code, 0);
    EXPECT_EQ(weapon_class_table[0].energy_or_weight, 0);
    EXPECT_EQ(weapon_class_table[32].damage, 2000) << "blast torpedo level 3";
    EXPECT_EQ(weapon_class_table[32].projectile_code, 158);
    EXPECT_EQ(weapon_class_table[60].seeker_range, 2000.0f);
    EXPECT_EQ(weapon_class_table[8].life_ticks, 80);
}

TEST(ClassTables, Names)
{
    EXPECT_STREQ(class_name(25), "");
    EXPECT_STREQ(class_name(31), "eco cargo box");
    EXPECT_STREQ(class_name(32), "pro cargo box");
    EXPECT_STREQ(class_name(66), "docking bay");
    EXPECT_STREQ(class_name(1), "eco scout rv");
}

TEST(ClassTables, UpgradesAndDepthBands)
{
    class_table_reset();
    class_upgrade_apply(0);
    EXPECT_EQ(object_class_table[1].shallow_damage_limit, 29650);
    EXPECT_EQ(object_class_table[22].depth_damage_limit, 30000);
    class_upgrade_apply(5);
    EXPECT_EQ(object_class_table[11].max_armor, 2600);
    EXPECT_EQ(object_class_table[12].max_armor, 2600);
    EXPECT_EQ(object_class_table[11].reload_ticks[5], 50);
    EXPECT_EQ(object_class_table[1].reload_ticks[2], 10) << "scouts keep compiled reloads";
    EXPECT_EQ(object_class_table[1].reload_ticks[5], 30);
    for (int m : {5, 6}) {
        class_upgrade_apply(m);
        const object_class& c = object_class_table[3];
        EXPECT_EQ(c.shallow_damage_limit, 29450);
        EXPECT_EQ(c.shallow_limit, 29500);
        EXPECT_EQ(c.depth_limit, 30035);
        EXPECT_EQ(c.depth_damage_limit, 30085);
    }
    class_upgrade_apply(22);
    EXPECT_EQ(object_class_table[20].max_armor, 10);
    EXPECT_EQ(object_class_table[19].max_armor, 10000);
    class_table_reset();
}

TEST(ClassTables, ClassRowsSpotChecks)
{
    class_table_reset();
    EXPECT_EQ(object_class_table[25].class_code, 31);
    EXPECT_EQ(object_class_table[25].primary_slots, 1);
    EXPECT_EQ(object_class_table[2].engine_idle_noise, 500.0f);
    EXPECT_EQ(object_class_table[1].engine_idle_noise, 1000.0f);
    EXPECT_EQ(object_class_table[14].max_throttle, 30.0f);
    EXPECT_EQ(object_class_table[13].max_throttle, 20.0f);
    EXPECT_EQ(object_class_table[3].launch_point[9][0], 10);
    EXPECT_EQ(object_class_table[3].launch_point[9][1], 11);
    EXPECT_EQ(object_class_table[9].resource_capacity, 500000);
    EXPECT_EQ(debris_table[40].wreck_splash_radius, 960.0f);
    EXPECT_EQ(debris_table[0].wreck_sound, 0);
    EXPECT_EQ(base_stock_table[24][11], 150);
}
