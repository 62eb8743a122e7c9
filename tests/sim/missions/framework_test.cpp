// The mission framework: set-up, the once-a-second run, the event log's limit and its hook, and a
// restored world's mission state.
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the mission framework's globals on a world opened by the mission kit for each test and
// closed after it. The tests start or set up a mission, run ticks or whole seconds, and read the
// state, markers, event log and second counter directly. The script's clock moves once every 40
// ticks, and a snapshot image must bring back the mission's own data as well as the world.
class MissionFramework : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mission_kit_open()); }
    void TearDown() override { mission_kit_close(); }
};

TEST_F(MissionFramework, NetworkSetUpHidesEverythingAndRunsNoScript)
{
    // Everything that set-up should clear is first given another value, so a field it leaves alone
    // fails the test.
    mission_state[3] = 7;
    mission_markers[1] = {5.0f, 6.0f, 1};
    mission_countdown = 12;
    tech_level[0] = tech_level[1] = 9;
    mission_setup(-1);
    EXPECT_EQ(world_mission, -1);
    EXPECT_EQ(mission_state[3], 0u);
    for (const mission_marker& m : mission_markers) {
        EXPECT_GE(m.x, MARKER_HIDDEN_X);
        EXPECT_EQ(m.marker_inside_flag, 0u);
    }
    EXPECT_EQ(mission_countdown, MISSION_NO_COUNTDOWN);
    EXPECT_EQ(tech_level[0], 0);
    EXPECT_EQ(tech_level[1], 0);
    const int32_t objects_before = object_count;
    // The second is still counted without a script, but no object is added or removed.
    mission_tick();
    EXPECT_EQ(mission_seconds, 1u);
    EXPECT_EQ(object_count, objects_before);
}

TEST_F(MissionFramework, TechLevelFollowsTheMission)
{
    ASSERT_EQ(mission_kit_start(9), 1);
    EXPECT_EQ(world_mission, 9);
    EXPECT_EQ(tech_level[0], 8);
    EXPECT_EQ(tech_level[1], 8);
}

TEST_F(MissionFramework, TheFiftiethEventOfATickIsNotLogged)
{
    ASSERT_EQ(mission_kit_start(1), 1);
    mission_log_clear();
    for (int k = 0; k < 50; ++k)
        mission_event(4, k, -1, k);
    // k runs from 0 to 49. The log holds 49 entries, so index 48 is the last one kept and the
    // event with k = 49 is lost.
    EXPECT_EQ(mission_event_count, MISSION_EVENT_LOG_MAX);
    EXPECT_EQ(mission_event_log[48].object, 48);
    EXPECT_EQ(mission_event_log[48].type, 4);
    mission_kit_tick();
    EXPECT_LT(mission_event_count, MISSION_EVENT_LOG_MAX) << "the world step empties the log every tick";
}

TEST_F(MissionFramework, TheScriptRunsOnceEveryFortyTicksAndNotWhileEnded)
{
    ASSERT_EQ(mission_kit_start(1), 1);
    EXPECT_EQ(mission_seconds, 0u);
    for (int t = 0; t < 39; ++t)
        mission_kit_tick();
    EXPECT_EQ(mission_seconds, 0u);
    mission_kit_tick();
    EXPECT_EQ(mission_seconds, 1u);
    // A pending end request stops the clock: the 80 ticks below would otherwise add two seconds.
    mission_end_request = 2;
    for (int t = 0; t < 80; ++t)
        mission_kit_tick();
    EXPECT_EQ(mission_seconds, 1u);
}

TEST_F(MissionFramework, ARestoredWorldKeepsItsMissionStateAndMarkers)
{
    ASSERT_EQ(mission_kit_start(1), 1);
    mission_kit_run(3);
    for (int k = 0; k < MISSION_STATE_WORDS; ++k)
        mission_state[k] = uint32_t(1000 + k);
    mission_markers[0] = {100.0f, 200.0f, 1};
    mission_markers[1] = {300.0f, -400.0f, 1};
    mission_countdown = 77;
    const uint32_t seconds = mission_seconds;
    const std::vector<uint8_t> image = mission_kit_snapshot_image();
    ASSERT_FALSE(image.empty());
    // Wrecks the live mission state after the image is taken, so that the values checked below can
    // only have come from the image.
    mission_setup(-1);
    mission_seconds = 0;
    const char* why = nullptr;
    ASSERT_EQ(world_start_snapshot(image.data(), uint32_t(image.size()), &why), 1) << (why ? why : "");
    EXPECT_EQ(world_mission, 1);
    EXPECT_EQ(mission_seconds, seconds);
    for (int k = 0; k < MISSION_STATE_WORDS; ++k)
        EXPECT_EQ(mission_state[k], uint32_t(1000 + k)) << k;
    EXPECT_FLOAT_EQ(mission_markers[0].x, 100.0f);
    EXPECT_FLOAT_EQ(mission_markers[1].z, -400.0f);
    EXPECT_EQ(mission_markers[1].marker_inside_flag, 1u);
    EXPECT_EQ(mission_countdown, 77);
}

} // namespace
