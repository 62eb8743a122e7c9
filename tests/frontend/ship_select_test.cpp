// The ship select screen driven frame by frame with the fake clock on a docked world of its own.
#include "tests/frontend/menu_support.h"

#include "frontend/campaign.h"
#include "platform/input.h"
#include "shell/images.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "tests/support/fake_clock.h"

#include <cstring>
#include <vector>


namespace {


constexpr int32_t OWN_SLOT = 3;
constexpr int32_t VEHICLE = 7;
// Carousel indices.
constexpr int SCOUT = 0, HEAVY = 1, FAST = 2;

struct ShipSelect : MenuHarness {
    std::vector<uint32_t> ship_sounds() const { return heard.of(sound_screen::ship_select); }

    void SetUp() override
    {
        MenuHarness::SetUp();
        heard.clear();
        menu_visible = false;
        ship_select_pending = true;
        game_event_queue_clear();
    }
    void TearDown() override
    {
        ship_select_screen(2);
        MenuHarness::TearDown();
    }
    // The local player docked in a vehicle of class `code`.
    void docked(uint8_t code, int32_t side = 0)
    {
        pools_clear();
        player_side = side;
        net_own_slot = OWN_SLOT;
        objects[VEHICLE].flags = OF_LIVE;
        objects[VEHICLE].class_code = code;
        objects[VEHICLE].subtype = code;
        pilots[0].object = VEHICLE;
        pilot_count = 1;
        player_slot_pilot[OWN_SLOT] = 0;
        view_object = VEHICLE;
    }
    int step(uint32_t ms)
    {
        plat_clock_advance(ms);
        return ship_select_screen(0);
    }
    // Loads, then 66 ms frames until the turntable is up (count 77 requests it, the next frame shows it).
    void power_up()
    {
        ASSERT_EQ(step(0), 1);
        for (int i = 0; i < 77; ++i)
            step(66);
        ASSERT_EQ(ship_select_power_count(), 77);
        step(16);
    }
    void key_frame(uint8_t dik, bool down, uint32_t ms = 16)
    {
        plat_key_set(dik, down);
        step(ms);
    }
    void press_key(uint8_t dik, uint32_t ms = 16)
    {
        key_frame(dik, true, ms);
        key_frame(dik, false, ms);
    }
    // 100 ms frames (20 steps of the turn each) until the turn has ended.
    void finish_turn()
    {
        for (int i = 0; i < 6; ++i)
            step(100);
    }
};

TEST_F(ShipSelect, NothingAnswersBeforeTheTurntableIsUp)
{
    docked(6);
    ASSERT_EQ(step(0), 1);
    EXPECT_EQ(ship_select_power_count(), 0);
    step(66 * 76 + 10);
    EXPECT_EQ(ship_select_power_count(), 76);
    for (uint8_t dik : {DIK_RIGHT, DIK_LEFT, DIK_RETURN})
        press_key(dik, 0);
    mouse_state = mouse_state_record{300, 397, MOUSE_LEFT_DOWN};  // on choose
    step(0);
    mouse_state.buttons = 0;
    step(0);
    EXPECT_EQ(ship_select_power_count(), 76);
    // Count 77 requests the turntable; a key in that frame still does nothing.
    plat_key_set(DIK_RIGHT, true);
    step(56);
    EXPECT_EQ(ship_select_power_count(), 77);
    plat_key_set(DIK_RIGHT, false);
    step(16);
    step(16);
    EXPECT_TRUE(ship_sounds().empty());
    EXPECT_EQ(ship_select_front(), HEAVY);
    EXPECT_TRUE(ship_select_pending);
    EXPECT_EQ(game_event_queue.count.load(), 0u);
}

TEST_F(ShipSelect, TurnsFromHeavyToFastThenScoutOncePerPress)
{
    docked(6);
    power_up();
    EXPECT_EQ(ship_select_front(), HEAVY);
    EXPECT_FLOAT_EQ(ship_select_turn_degrees(), 120.0f);

    // Right held for many frames: the press takes effect in the next frame, once.
    plat_key_set(DIK_RIGHT, true);
    step(16);
    EXPECT_TRUE(ship_sounds().empty());
    step(300);  // 60 turn steps
    EXPECT_EQ(ship_sounds(), std::vector<uint32_t>{12});
    EXPECT_FLOAT_EQ(ship_select_turn_degrees(), 120.0f + 85.0f);  // E[60] = 85
    finish_turn();
    EXPECT_EQ(ship_select_front(), FAST);
    EXPECT_FLOAT_EQ(ship_select_turn_degrees(), 240.0f);
    for (int i = 0; i < 10; ++i)
        step(100);
    plat_key_set(DIK_RIGHT, false);
    step(16);
    EXPECT_EQ(ship_sounds(), std::vector<uint32_t>{12});
    EXPECT_EQ(ship_select_front(), FAST);

    // The next button by mouse: from fast to the scout, the angle rising to a full turn; Left
    // during the turn is refused.
    mouse_state = mouse_state_record{375, 397, MOUSE_LEFT_DOWN};
    step(16);
    step(100);
    EXPECT_EQ(ship_sounds(), (std::vector<uint32_t>{12, 12}));
    EXPECT_GT(ship_select_turn_degrees(), 240.0f);
    mouse_state.buttons = 0;
    step(16);
    press_key(DIK_LEFT);
    EXPECT_EQ(ship_sounds(), (std::vector<uint32_t>{12, 12, 16}));
    finish_turn();
    EXPECT_EQ(ship_select_front(), SCOUT);
    EXPECT_FLOAT_EQ(ship_select_turn_degrees(), 0.0f);

    // Previous from the scout wraps to fast, the angle falling from a full turn.
    press_key(DIK_LEFT);
    step(100);
    EXPECT_LT(ship_select_turn_degrees(), 360.0f);
    EXPECT_GT(ship_select_turn_degrees(), 240.0f);
    finish_turn();
    EXPECT_EQ(ship_select_front(), FAST);
}

TEST_F(ShipSelect, ChoosingTheVehicleFlownLeavesWithoutAnEvent)
{
    docked(5, 1);  // the heavy vehicle of the eco side
    power_up();
    EXPECT_EQ(ship_select_front(), HEAVY);
    plat_key_set(DIK_RETURN, true);
    step(16);
    EXPECT_TRUE(ship_select_pending);
    step(16);
    EXPECT_FALSE(ship_select_pending);
    EXPECT_EQ(ship_sounds(), std::vector<uint32_t>{18});
    EXPECT_EQ(game_event_queue.count.load(), 0u);
}

TEST_F(ShipSelect, ChoosingAnotherVehicleSendsThePlayersInformation)
{
    docked(6);
    power_up();
    press_key(DIK_LEFT);  // heavy -> scout
    finish_turn();
    ASSERT_EQ(ship_select_front(), SCOUT);
    press_key(DIK_RETURN);
    EXPECT_TRUE(ship_select_pending) << "the screen stays until the event comes back";
    ASSERT_EQ(game_event_queue.count.load(), 1u);
    const game_event& e = game_event_queue.entries[0];
    EXPECT_EQ(e.code_word & 0xFF, 20u);
    EXPECT_EQ(e.payload[0], OWN_SLOT);
    EXPECT_EQ(e.payload[1], 2) << "the pro side's scout";
    EXPECT_EQ(e.payload[2], 0);
    EXPECT_EQ(std::memcmp(e.payload + 3, "PLAYER\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(ship_sounds(), (std::vector<uint32_t>{12, 18}));

    uint8_t other[19] = {OWN_SLOT + 1, 2};
    ship_select_confirmed(other);
    EXPECT_TRUE(ship_select_pending);
    ship_select_confirmed(e.payload);
    EXPECT_FALSE(ship_select_pending);
}

TEST_F(ShipSelect, EnterThatClosedTheMenuIsNoPress)
{
    docked(6);
    power_up();
    menu_visible = true;
    plat_key_set(DIK_RETURN, true);
    step(16);
    menu_visible = false;
    ship_select_enter_held();
    step(16);
    step(16);
    plat_key_set(DIK_RETURN, false);
    step(16);
    EXPECT_TRUE(ship_sounds().empty());
    EXPECT_TRUE(ship_select_pending);
}

TEST_F(ShipSelect, ImageRegistryBackToBaselineAfterEachRelease)
{
    docked(4);
    const int baseline = image_count;
    for (int cycle = 0; cycle < 12; ++cycle) {
        ASSERT_EQ(step(16), 1);
        EXPECT_GT(image_count, baseline);
        ASSERT_EQ(ship_select_screen(2), 1);
        EXPECT_EQ(image_count, baseline) << "cycle " << cycle;
    }
}

} // namespace
