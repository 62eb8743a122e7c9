/*
 * Checks how spawned objects are counted by region and group, and how children are tied to their
 * parents. A region count follows the region stored in the object, not its current position, so
 * changing x by hand has no effect until object_region_update runs. Removal lowers the count of
 * the stored region, and a removed parent reaches its gun and lamps through their live flags.
 */
#include "sim_fixture.h"

TEST_F(SimTest, RegionBoxesAreStrictAndTheFirstBoxWins)
{
    region_boxes[0] = {{0, 0, 0}, {100, 100, 100}, {0, 0, 0}};
    region_boxes[1] = {{50, 0, 0}, {200, 100, 100}, {0, 0, 0}};
    region_count = 2;
    struct c {
        float x, y, z;
        uint8_t region;
    };
    const c cases[] = {
        {10, 10, 10, 0}, {0, 10, 10, 255} /* on a face */, {75, 50, 50, 0} /* both: lower index */,
        {150, 50, 50, 1}, {300, 50, 50, 255}, {100, 50, 50, 1} /* face of 0, inside 1 */,
    };
    for (const c& k : cases) {
        int32_t o = spawn(101, k.x, k.y, k.z);
        EXPECT_EQ(objects[o].region, k.region) << k.x;
    }
    // Of the six spawns, the first and third count in box 0 and the fourth and sixth in box 1;
    // region 255 stands for no box.
    EXPECT_EQ(region_class_count[0][101], 2);
    EXPECT_EQ(region_class_count[1][101], 2);
    // Leaving box 0 into box 1: counted nowhere until the next update.
    int32_t o = spawn(101, 75, 50, 50);
    objects[o].x = 150;
    // The first update only leaves: box 0 drops from 3 back to 2 and the region becomes 255; the
    // second update finds box 1.
    object_region_update(o);
    EXPECT_EQ(objects[o].region, 255);
    EXPECT_EQ(region_class_count[0][101], 2);
    object_region_update(o);
    EXPECT_EQ(objects[o].region, 1);
    EXPECT_EQ(region_class_count[1][101], 3);
    object_remove(objects[o].list_slot);
    EXPECT_EQ(region_class_count[1][101], 2);
    // Outside every box: removal changes no region count.
    int32_t out = spawn(101, -5, -5, -5);
    object_remove(objects[out].list_slot);
    EXPECT_EQ(region_class_count[0][101] + region_class_count[1][101], 4);
}

TEST_F(SimTest, GroupsGrowAndCount)
{
    EXPECT_EQ(group_count, 0) << "a cleared world has no groups";
    int32_t o = object_spawn(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 1, 3);
    EXPECT_EQ(group_count, 4);
    // Growing from no groups zeroes group 0 after the spawn counted the object there.
    EXPECT_EQ(group_live_count[0], -1);
    // Going from 4 groups to 8 has to clear entries 4 to 7, or this 77 would be taken as a live
    // count.
    group_live_count[5] = 77; // stale value beyond group_count
    EXPECT_EQ(object_set_group(o, 7), 1);
    EXPECT_EQ(group_count, 8);
    EXPECT_EQ(group_live_count[3], 0);
    EXPECT_EQ(group_live_count[5], 0);
    EXPECT_EQ(object_set_group(o, 50), 1) << "a group beyond the table keeps the current one";
    EXPECT_EQ(objects[o].group, 7);
    object_remove(objects[o].list_slot);
    EXPECT_EQ(group_live_count[7], 0);
    EXPECT_EQ(group_count, 8);
    EXPECT_EQ(group_live_count[0], -1) << "removal resets the group to 0 without counting it there";
}

TEST_F(SimTest, ReattachLowersTheOldParentsCount)
{
    int32_t a = spawn(101, 10, 0, 0), b = spawn(101, 20, 0, 0), c = spawn(101);
    object_attach(c, a, 1, 2, 3, 0, 0, 1);
    EXPECT_EQ(objects[a].child_count, 1);
    // 10 + 1 = 11. Attaching to b below leaves this value, where moving the child would give 20 +
    // 5 = 25.
    EXPECT_FLOAT_EQ(objects[c].x, 11);
    object_attach_offset(c, b, 5, 5, 5);
    EXPECT_EQ(objects[a].child_count, 0);
    EXPECT_EQ(objects[b].child_count, 1);
    EXPECT_FLOAT_EQ(objects[c].x, 11) << "attach_offset does not move the child";
    EXPECT_EQ(objects[c].attach_dir[2], 0);
}

TEST_F(SimTest, RemovingATransporterKillsGunAndLampsButNotItsShots)
{
    int32_t t = spawn(7);
    ASSERT_GE(t, 0);
    EXPECT_EQ(objects[t].child_count, 3);
    EXPECT_EQ(class_live_count[21], 1);
    EXPECT_EQ(class_live_count[202], 2);
    ASSERT_EQ(pilot_count, 1);
    EXPECT_EQ(pilots[0].controller_kind, 3);
    ASSERT_TRUE(object_spawn_projectile(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, t, 0));
    object_remove(objects[t].list_slot);
    int live_children = 0, live_shots = 0;
    for (int p = 0; p < object_count; ++p) {
        const game_object& o = objects[object_list[p]];
        // A child that died may still be in the list, so the count goes by the live flag; shots
        // are tested first because they are live too.
        if ((o.kind & OK_PROJECTILE) && (o.flags & OF_LIVE))
            ++live_shots;
        else if (o.flags & OF_LIVE)
            ++live_children;
    }
    EXPECT_EQ(live_children, 0) << "gun and lamps lose their live flag";
    EXPECT_EQ(live_shots, 1);
}

TEST_F(SimTest, LampFollowsItsVehicleOnlyWhileSwitchedOn)
{
    int32_t v = spawn(11, 100, 0, 0);
    int32_t lamp = -1;
    for (int p = 0; p < object_count; ++p)
        if (objects[object_list[p]].class_code == 202)
            lamp = object_list[p];
    ASSERT_GE(lamp, 0);
    objects[v].x = 500;
    objects[v].light_switch = 0;
    lamp_update(lamp);
    // The lamp sits 14 from its vehicle: 100 + 14 at the spawn, 500 + 14 once it follows again.
    EXPECT_FLOAT_EQ(objects[lamp].x, 114) << "off: stays put";
    objects[v].light_switch = 1;
    objects[v].flags |= OF_HIDDEN;
    lamp_update(lamp);
    EXPECT_FLOAT_EQ(objects[lamp].x, 514);
    EXPECT_EQ(objects[lamp].light_switch, 1);
    EXPECT_TRUE(objects[lamp].flags & OF_HIDDEN);
    objects[lamp].parent = -1;
    lamp_update(lamp);
    EXPECT_FALSE(objects[lamp].flags & OF_LIVE);
}
