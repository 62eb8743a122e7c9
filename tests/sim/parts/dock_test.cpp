// Docks of base commands and docking bays (opening, capture, draw-in, hangar, platform, launch
// release, out of service) and the glide of a structure set in place.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cmath>
#include <string>

namespace {

// Half height given to the classes the fixture sets up. An object's y is its centre, so its keel
// lies 20 below it, and the expected release height includes this value.
constexpr float HALF_Y = 20.0f;

// The tests put a dock and a vehicle into a chosen state by writing their records directly, then
// call tick(), which updates the dock's structure alone. No vehicle update runs, so whatever moves
// or changes the vehicle between two checks is the dock's doing.
class DockTest : public SimTest {
protected:
    // The table-driven tests also call this at the start of each case, so whatever a case depends
    // on has to be set again here.
    void SetUp() override
    {
        SimTest::SetUp();
        game_flags = 0;
        view_object = player_object = -1;
        camera_current = &camera_table[0];
        *camera_current = {};
        for (int r = 1; r < CLASS_ROWS; ++r)
            object_class_table[r].half_extent[1] = HALF_Y;
        mission_log_clear();
    }
    // Goes from the object to its structure record and from there to the base record. It is valid
    // just for an object that is a structure with a base; for a vehicle, `record` indexes another
    // table.
    static int32_t base_index(int32_t d) { return structures[objects[d].record].base; }
    static base_record& base_of(int32_t d) { return bases[base_index(d)]; }
    static vehicle_state& veh(int32_t o) { return vehicles[objects[o].record]; }
    // A vehicle of `code` with a computer pilot (pilot flags: the code's side bit).
    int32_t unit(uint8_t code, float x = 0, float y = 0, float z = 0)
    {
        const int32_t o = spawn(code, x, y, z);
        const int32_t p = pilot_create(2, 7, o);
        // Replaces whatever flags the pilot was created with: code 1 gives 1, code 2 gives 0.
        // Tests that compare the whole flag byte rely on this.
        pilots[p].flags = code & 1;
        return o;
    }
    static pilot& pilot_of(int32_t o) { return pilots[veh(o).pilot]; }
    // The vehicle has reserved the dock (the docking autopilot's part).
    static void reserve(int32_t d, int32_t o)
    {
        base_record& b = base_of(d);
        // Keeps 0x80, the mark of a front-entry dock, and clears the rest, including the closing
        // and end-of-travel bits 0x04 and 0x08. The dock therefore starts to open on the next
        // tick.
        b.dock_flags = uint8_t((b.dock_flags & 0x80) | 0x01);
        b.occupant = o;
        veh(o).dock_target = d;
        // Capture needs both the reservation and the engaged autopilot; CaptureWindow clears this
        // bit again to show it.
        veh(o).toggles |= TG_AUTOPILOT;
    }
    void tick(int32_t d) { structure_update(base_index(d)); }
    int count_calls(const std::string& prefix)
    {
        // The search may match at position 0 alone, so this counts the recorded calls that begin
        // with the prefix. A prefix ending after the id counts that sound for every key; the
        // closing colon keeps id 20 from matching 200.
        int n = 0;
        for (const std::string& c : sim_calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
    // Places the vehicle so that its keel is at dock point + (dx, dy, dz).
    static void keel_at(int32_t d, int32_t o, float dx, float dy, float dz)
    {
        const base_record& b = base_of(d);
        objects[o].x = b.dock_point[0] + dx;
        // The centre goes half a height above the wanted keel: dy = 120 puts it 140 above the dock
        // point.
        objects[o].y = b.dock_point[1] + dy + HALF_Y;
        objects[o].z = b.dock_point[2] + dz;
    }
};

TEST_F(DockTest, BayOpensCapturesAndLowersTheVehicle)
{
    const int32_t bay = spawn(66, 500, 100, -300);
    base_record& b = base_of(bay);
    // With the dock point at 200, a keel 120 above it is at 320 and the vehicle's centre at 340.
    b.dock_point[1] = 200.0f; // whole numbers: the opening counts down exactly
    const int32_t o = unit(2, 5000, 100, 0);
    view_object = o;
    reserve(bay, o);
    ASSERT_EQ(b.size, 0.0f);
    ASSERT_EQ(b.dock_radius, 200.0f);
    // Opens 4 per tick: at the dock radius after 50 ticks, at its end in the 51st.
    for (int t = 1; t <= 50; ++t) {
        tick(bay);
        ASSERT_EQ(b.size, 4.0f * t);
        // Reaching the radius is not yet the end: 50 ticks of 4 give 200, but 0x08 appears in the
        // next tick, when there is nothing left to open.
        ASSERT_EQ(b.dock_flags & 0x0C, 0) << t;
    }
    tick(bay);
    EXPECT_EQ(b.size, 200.0f);
    // 0x01 reserved and 0x08 at the end of travel; 0x02 and 0x04 stay clear until a vehicle is
    // captured.
    EXPECT_EQ(b.dock_flags, 0x09);
    EXPECT_EQ(veh(o).state, 0) << "far away: not captured";

    // The keel 120 above the dock point, within 50 sideways: captured at opening 120.
    keel_at(bay, o, 30, 120, -40);
    const float y0 = objects[o].y;
    tick(bay);
    // On capture the opening jumps from 200 to the keel's height above the dock point, so platform
    // and keel start down together.
    EXPECT_EQ(b.size, 120.0f);
    // Capture adds 0x02 (holding) and 0x04 (closing) to the 0x09 from before.
    EXPECT_EQ(b.dock_flags, 0x0F);
    EXPECT_EQ(veh(o).state, VS_DOCKED);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, 0);
    EXPECT_EQ(objects[o].y, y0) << "the capture tick does not move the vehicle";
    EXPECT_EQ(count_calls("force_feedback:1:"), 1);

    // Lowered 4 per tick; the docking completes on the 31st tick after the capture.
    for (int t = 1; t <= 30; ++t) {
        tick(bay);
        // 30 steps of 4 use up the 120 exactly. As with the opening, arriving at the end and
        // acting on it are separate ticks, so the state is still plain VS_DOCKED at opening 0.
        ASSERT_EQ(b.size, 120.0f - 4.0f * t);
        ASSERT_EQ(veh(o).state, VS_DOCKED) << t;
        ASSERT_LT(objects[o].y, y0);
    }
    EXPECT_EQ(count_calls("sound_play:20:"), 0);
    tick(bay);
    EXPECT_EQ(veh(o).state, (VS_DOCKED | VS_BAY));
    // Completion leaves 0x04 set and 0x02 clear in the pilot's flags. The lift-out test starts
    // from this state, with the side bit added.
    EXPECT_EQ(pilot_of(o).flags & 0x06, 0x04);
    EXPECT_EQ(b.dock_flags, 0x0F) << "the bay stays occupied and holding";
    EXPECT_EQ(count_calls("sound_play:20:" + std::to_string(objects[o].serial * 16 + 4)), 1);
    // Docking on a bay's platform logs no event, unlike arrival in a base command's hangar, which
    // logs type 9.
    EXPECT_EQ(mission_event_count, 0);
    // Held on the platform: drawn towards the dock point, no second completion.
    const float x0 = objects[o].x;
    for (int t = 0; t < 100; ++t)
        tick(bay);
    // Without a key the prefix covers the whole test, so this fails if any of the 100 further
    // ticks completes the docking again.
    EXPECT_EQ(count_calls("sound_play:20:"), 1);
    EXPECT_EQ(veh(o).state, (VS_DOCKED | VS_BAY));
    EXPECT_LT(std::fabs(objects[o].x - b.dock_point[0]), std::fabs(x0 - b.dock_point[0]));
    EXPECT_NEAR(objects[o].y - HALF_Y, b.dock_point[1], 1.0f);
}

TEST_F(DockTest, BayLiftsTheVehicleOutAndReleasesIt)
{
    const int32_t bay = spawn(66, 0, 100, 0);
    base_record& b = base_of(bay);
    const int32_t o = unit(1);
    keel_at(bay, o, 0, 0, 0);
    // 0x01 occupied, 0x02 holding and 0x08 at the end of travel. With 0x04 clear the dock opens,
    // which for a held vehicle means being carried up.
    b.dock_flags = 0x0B; // holding the vehicle, opening (the launch cleared 0x04)
    b.occupant = o;
    veh(o).dock_target = bay;
    veh(o).state = VS_DOCKED | VS_BAY;
    // Side bit 0x01 plus the 0x04 left by docking; the first tick of the lift must clear the
    // latter.
    pilot_of(o).flags = 0x05;
    objects[o].flags |= OF_PASS | OF_DESTROY_AT_ZERO;
    // Release height: the bay's centre plus its radius, the vehicle's half height and a clearance
    // of 100.
    const float limit = objects[bay].y + objects[bay].radius + HALF_Y + 100.0f;
    int ticks = 0;
    while (b.dock_flags & 0x01) {
        // Bounds the loop, so a dock that does not let go fails the test instead of hanging it.
        ASSERT_LT(++ticks, 200);
        const float y = objects[o].y;
        tick(bay);
        EXPECT_GT(objects[o].y, y) << "carried up";
        EXPECT_EQ(veh(o).state & (VS_BAY | VS_HANGAR), 0);
        EXPECT_EQ(pilot_of(o).flags & 0x06, 0);
        if (b.dock_flags & 0x01) {
            // Still held means still at or below the limit. Together with the check after the
            // loop, this pins the release to the very tick that passes it.
            EXPECT_LE(objects[o].y - objects[bay].y, objects[bay].radius + HALF_Y + 100.0f);
        }
    }
    EXPECT_GT(objects[o].y, limit);
    EXPECT_EQ(b.size, 800.0f);
    EXPECT_EQ(b.dock_flags & 0x03, 0);
    EXPECT_EQ(veh(o).state, 0);
    EXPECT_EQ(veh(o).dock_target, -1);
    EXPECT_EQ(objects[o].flags & (OF_PASS | OF_DESTROY_AT_ZERO), 0);
    ASSERT_EQ(mission_event_count, 1);
    EXPECT_EQ(mission_event_log[0].type, 10);
    EXPECT_EQ(mission_event_log[0].object, o);
    EXPECT_EQ(mission_event_log[0].other, bay);
    // Free again: it closes, without the base command's closing sound.
    tick(bay);
    EXPECT_EQ(b.size, 796.0f);
    // With 0x01 gone the same dock turns round by itself: 0x04 is set and the opening drops by 4,
    // from 800 to 796.
    EXPECT_EQ(b.dock_flags & 0x04, 0x04);
    EXPECT_EQ(count_calls("sound_play:24:"), 0);
}

TEST_F(DockTest, FreeBaseCommandClosesFromALaunchWithOneSound)
{
    const int32_t cmd = spawn(52, 0, 0, 0);
    base_record& b = base_of(cmd);
    b.size = 800.0f;
    b.dock_flags = 0x80;
    // 800 at 4 per tick takes 200 ticks; the rest show that a closed dock stays at rest and does
    // not repeat its sound.
    for (int t = 0; t < 250; ++t)
        tick(cmd);
    EXPECT_EQ(count_calls("sound_play:24:" + std::to_string(objects[cmd].serial * 16)), 1);
    EXPECT_EQ(sim_calls.size(), 1u);
    EXPECT_EQ(b.size, 0.0f);
    // 0x80 is kept, with 0x04 closing and 0x08 at the end of travel.
    EXPECT_EQ(b.dock_flags, 0x8C) << "closed and at rest";
}

TEST_F(DockTest, ReservedBaseCommandSnapsOpenPast800)
{
    const int32_t cmd = spawn(52, 0, 0, 0);
    base_record& b = base_of(cmd);
    const int32_t o = unit(2, 0, 0, 90000);
    reserve(cmd, o);
    // Set well beyond 800 so that the jump can be told from an ordinary step of 4.
    b.dock_radius = 1000.0f;
    b.size = 796.0f;
    tick(cmd);
    EXPECT_EQ(b.size, 800.0f);
    tick(cmd);
    // 800 itself is not past the threshold, so one more normal step follows. At 804 the next tick
    // jumps straight to 1000 and sets 0x08 at once.
    EXPECT_EQ(b.size, 804.0f);
    EXPECT_EQ(b.dock_flags & 0x08, 0);
    tick(cmd);
    EXPECT_EQ(b.size, b.dock_radius);
    EXPECT_EQ(b.dock_flags, 0x89);
}

// Capture windows: keel offsets from the dock point (dock frame = world frame here).
struct capture_case {
    // True for a base command, entered from the front along -z; false for a bay, entered from
    // above.
    bool front;
    float dx, dy, dz;
    // Whether the vehicle's autopilot is still engaged when the dock looks at it.
    bool autopilot;
    bool captured;
    // It equals the keel's distance along the entry axis: dy for a bay, -dz for a base command.
    // Not read when nothing is captured.
    float opening; // after the capture
};

TEST_F(DockTest, CaptureWindow)
{
    // Rows come in pairs just inside and on a limit: 49 sideways is captured and 50 is not, 199
    // above is captured and 200 is not.
    const capture_case cases[] = {
        // Bay at opening 200: the keel must hang 0-200 above, within 50 sideways.
        {false, 0, 120, 0, true, true, 120},
        {false, 49, 199, -49, true, true, 199},
        {false, 50, 120, 0, true, false, 0},
        {false, 0, 120, 50, true, false, 0},
        {false, 0, 200, 0, true, false, 0},
        {false, 0, -1, 0, true, false, 0},
        {false, 0, 120, 0, false, false, 0},
        // Base command at opening 1000: within 500 sideways, 300 up or down, 0-1000 out along -z.
        {true, 0, 0, -300, true, true, 300},
        {true, 499, -299, -999, true, true, 999},
        {true, 500, 0, -300, true, false, 0},
        {true, 0, 300, -300, true, false, 0},
        {true, 0, 0, 10, true, false, 0},
        {true, 0, 0, -1000, true, false, 0},
        {true, 0, 0, -300, false, false, 0},
    };
    for (const capture_case& c : cases) {
        // The test framework runs SetUp once per test, so each row calls it again to get rid of
        // the previous row's dock, vehicle and recorded calls.
        SetUp();
        const int32_t d = spawn(c.front ? 52 : 66, 100, 50, 200);
        base_record& b = base_of(d);
        const int32_t o = unit(2);
        reserve(d, o);
        b.dock_radius = c.front ? 1000.0f : 200.0f;
        // Starting fully open lets a single tick decide the capture, and a refused vehicle must
        // leave the opening at the radius.
        b.size = b.dock_radius;
        if (!c.autopilot)
            veh(o).toggles &= ~TG_AUTOPILOT;
        keel_at(d, o, c.dx, c.dy, c.dz);
        tick(d);
        const std::string where = std::to_string(c.front) + " " + std::to_string(c.dx) + " " +
                                  std::to_string(c.dy) + " " + std::to_string(c.dz);
        EXPECT_EQ(veh(o).state & VS_DOCKED, c.captured ? 1 : 0) << where;
        EXPECT_EQ(b.dock_flags & 0x06, c.captured ? 0x06 : 0) << where;
        if (c.captured)
            EXPECT_FLOAT_EQ(b.size, c.opening) << where;
        else
            EXPECT_EQ(b.size, b.dock_radius) << where;
    }
}

// A unit drawn fully into a base command's hangar, by base code, vehicle code and order status.
struct hangar_case {
    uint8_t base_code, code;
    uint8_t order_status;
    // 0 means no kit aboard; otherwise 13 plus this value is the stock word that the kit goes back
    // to.
    uint8_t cargo_role;
    bool removed;
    // The load of 7000 alone when the vehicle stays, or 250000 + 7000 = 257000 when its own energy
    // is returned as well.
    int32_t energy_gain;
};

TEST_F(DockTest, HangarUnload)
{
    const hangar_case cases[] = {
        {51, 9, 1, 0, false, 7000},    // tanker, order running: unloads its load and stays
        {51, 9, 2, 5, true, 257000},   // order done: back to the stock with its energy and kit
        {52, 10, 2, 0, true, 257000},
        {52, 10, 2, 63, true, 257000}, // a sonar-post kit has no stock word
        {52, 2, 2, 0, false, 0},       // a scout is only hidden
    };
    for (const hangar_case& c : cases) {
        SetUp();
        const int side = c.base_code == 51 ? 1 : 0;
        const int32_t cmd = spawn(c.base_code, 0, 0, 0);
        base_record& b = base_of(cmd);
        const int32_t o = unit(c.code);
        const int32_t p = veh(o).pilot;
        pilots[p].order_status = c.order_status;
        // Deliberately the opposite side, so the later flag check shows that the dock writes the
        // base's side into the pilot.
        pilots[p].flags = uint8_t(1 - side); // the side bit follows the base
        veh(o).energy = 250000;
        veh(o).resource_load = 7000;
        veh(o).cargo_role = c.cargo_role;
        veh(o).dock_target = cmd;
        veh(o).state = VS_DOCKED;
        veh(o).toggles &= ~TG_AUTOPILOT;
        b.occupant = o;
        b.size = 0.0f;
        // Occupied, holding and closing, at opening 0: the draw-in is over, and the next tick has
        // to do the unloading.
        b.dock_flags = 0x87;
        const side_record before[2] = {sides[0], sides[1]};
        const int32_t energy = b.energy;
        tick(cmd);
        const std::string what = std::to_string(c.code) + "/" + std::to_string(c.order_status) + "/" +
                                 std::to_string(c.cargo_role);
        EXPECT_EQ(b.energy - energy, c.energy_gain) << what;
        EXPECT_EQ(b.dock_flags, 0x8C) << what << ": the dock is free for the next vehicle";
        EXPECT_EQ(objects[o].flags & 0x24, 0x24) << what;
        EXPECT_EQ(bool(objects[o].flags & OF_LIVE), !c.removed) << what;
        ASSERT_EQ(mission_event_count, 1) << what;
        EXPECT_EQ(mission_event_log[0].type, 9);
        EXPECT_EQ(mission_event_log[0].object, o);
        EXPECT_EQ(count_calls("sound_play:20:"), 1) << what;
        EXPECT_EQ(veh(o).resource_load, c.code == 2 ? 7000 : 0) << what;
        for (int s = 0; s < 2; ++s)
            for (int w = 0; w < 63; ++w) {
                int32_t want = before[s].words[w];
                // Code 9 with kit 5 raises words 22 and 18 by one. Kit 63 would be word 76, past
                // the 63 compared, so that row expects just the vehicle's own word to grow.
                if (c.removed && s == side && (w == 13 + c.code || (c.cargo_role && w == 13 + c.cargo_role)))
                    ++want;
                EXPECT_EQ(sides[s].words[w], want) << what << " side " << s << " word " << w;
            }
        if (c.removed) {
            // A removed vehicle loses VS_DOCKED but keeps the other two bits, and the link to its
            // pilot is cut from both ends.
            EXPECT_EQ(veh(o).state, (VS_BAY | VS_HANGAR)) << what;
            EXPECT_EQ(veh(o).pilot, -1) << what;
            EXPECT_EQ(pilots[p].object, -1) << what;
        } else {
            EXPECT_EQ(veh(o).state, (VS_DOCKED | VS_BAY | VS_HANGAR)) << what;
            EXPECT_EQ(pilots[p].flags, 0x06 | side) << what;
        }
    }
}

TEST_F(DockTest, OutOfServiceDockReleasesItsOccupant)
{
    struct occupant_case {
        uint8_t dock_code;
        uint8_t dock_flags;
        bool held_inside; // object flag 0x04
        // Whether the vehicle's own dock_target names this dock; the dock's occupant field alone
        // does not entitle it to release the vehicle.
        bool own_dock;
        // 0x03 is VS_DOCKED | VS_BAY as set up below, that is, unchanged; 0x00 means released.
        uint8_t state_after;
        bool live_after;
    };
    const occupant_case cases[] = {
        {66, 0x0F, false, true, 0x00, true},   // on a bay's platform
        {52, 0x8F, true, true, 0x00, false},   // inside the hangar: removed
        {66, 0x09, false, true, 0x03, true},   // reserved, not holding: untouched
        {66, 0x0F, false, false, 0x03, true},  // belongs to another dock: untouched
    };
    for (const occupant_case& c : cases) {
        SetUp();
        const int32_t d = spawn(c.dock_code);
        const int32_t other = spawn(66, 5000);
        base_record& b = base_of(d);
        const int32_t o = unit(2);
        b.dock_flags = c.dock_flags;
        b.occupant = o;
        veh(o).dock_target = c.own_dock ? d : other;
        veh(o).state = VS_DOCKED | VS_BAY;
        pilot_of(o).flags = 0x06;
        if (c.held_inside)
            objects[o].flags |= OF_HIDDEN | OF_PASS;
        structures[objects[d].record].hit_points = 0;
        tick(d);
        // Just two bits change: 0x01 goes and 0x10 comes, so 0x0F becomes 0x1E and 0x8F becomes
        // 0x9E. The reservation is dropped even where the vehicle is left alone.
        EXPECT_EQ(b.dock_flags, (c.dock_flags & ~0x01) | 0x10) << int(c.dock_code);
        EXPECT_EQ(veh(o).state, c.state_after) << int(c.dock_code);
        EXPECT_EQ(pilot_of(o).flags, c.state_after ? 0x06 : 0x00);
        EXPECT_EQ(bool(objects[o].flags & OF_LIVE), c.live_after) << int(c.dock_code);
        // Stays out of service and unoccupied; repaired, it is back in service and closes.
        tick(d);
        EXPECT_EQ(b.dock_flags & 0x11, 0x10);
        // A single hit point is enough: 0x10 clears and the free dock begins to close.
        structures[objects[d].record].hit_points = 1;
        tick(d);
        EXPECT_EQ(b.dock_flags & 0x14, 0x04);
    }
}

TEST_F(DockTest, OccupantThatWentElsewhereFreesTheReservation)
{
    const int32_t bay = spawn(66);
    const int32_t other = spawn(66, 3000);
    base_record& b = base_of(bay);
    const int32_t o = unit(1, 0, 2000, 0);
    reserve(bay, o);
    // The dock still names the vehicle, but the vehicle now names another dock. The link has to
    // hold in both directions.
    veh(o).dock_target = other;
    tick(bay);
    EXPECT_EQ(b.occupant, -1);
    EXPECT_EQ(b.dock_flags & 0x07, 0);
    EXPECT_EQ(veh(o).toggles & TG_AUTOPILOT, TG_AUTOPILOT) << "the vehicle itself is not changed";
    // An occupant index that names no vehicle (outside input) frees the dock the same way.
    for (int32_t bad : {-5, other, OBJECT_CAPACITY + 3}) {
        // The bad values are a negative index, an object that is a structure and an index past the
        // table. Each must be rejected before it is used to reach a vehicle record.
        b.dock_flags = 0x03;
        b.occupant = bad;
        tick(bay);
        EXPECT_EQ(b.occupant, -1);
        EXPECT_EQ(b.dock_flags & 0x07, 0);
    }
    EXPECT_TRUE(sim_checks.empty());
}

TEST_F(DockTest, PositionalSoundPriority)
{
    struct played_record {
        uint32_t id, key, priority;
        float x, y, z;
    };
    // Static, so the hook below can write to it without a capture.
    static played_record played;
    sim_out_hook_set(nullptr);
    sim_out_hooks_record saved = sim_out_hooks;
    sim_out_hooks.sound_play = [](uint32_t id, uint32_t key, uint32_t priority, float x, float y, float z, uint32_t,
                                  float) { played = {id, key, priority, x, y, z}; };
    camera_current->x = 100.0f;
    camera_current->y = 10.0f;
    camera_current->z = -20.0f;
    camera_current->yaw = 3.1415927f;
    dock_sound_at(24, 48, 130.0f, -30.0f, -25.5f);
    // Put back before the checks, so the recording hook does not outlive this call.
    sim_out_hooks = saved;
    EXPECT_EQ(played.id, 24u);
    EXPECT_EQ(played.key, 48u);
    // Offset (30, -40, -5.5) turned half a circle: about (-30, -40, 5.5); 10000 / 76.
    EXPECT_NEAR(played.x, -30.0f, 1e-3f);
    EXPECT_NEAR(played.z, 5.5f, 1e-3f);
    // 10000 / 76 is 131.6, cut down to 131. Rounding to nearest would give 132, and so would
    // dividing by 75.5, the plain sum of the offsets.
    EXPECT_EQ(played.priority, 131u);
}

struct glide_case {
    // The way from the start to the goal; at 2 per call, 100 units take about 50 calls.
    float dx, dy, dz;
    int min_ticks, max_ticks; // calls until the structure stops gliding
};

TEST_F(DockTest, StructureGlidesIntoPlaceAndSnaps)
{
    const glide_case cases[] = {
        {1.5f, 0, 0, 1, 1},
        {0, 0, -100.0f, 50, 52},
        {60.0f, 0, 80.0f, 40, 60},
    };
    for (const glide_case& c : cases) {
        SetUp();
        const int32_t s = spawn(63, 10, 20, 30);
        game_object& o = objects[s];
        o.flags |= OF_PASS;
        // While OF_PASS is set, the velocity and spin fields hold the goal pose instead of motion.
        // They must be zero once the structure is in place, or the goal would be left behind as a
        // speed.
        o.vx = 10 + c.dx, o.vy = 20 + c.dy, o.vz = 30 + c.dz; // goal position
        o.spin_pitch = 0.2f, o.spin_yaw = -3.0f, o.spin_roll = 0.1f; // goal angles
        // Through pi the turn is about 0.28; back across zero it would be 6.
        o.yaw = 3.0f; // the short way to -3 crosses pi
        int ticks = 0;
        while (o.flags & OF_PASS) {
            ASSERT_LT(ticks, 1000);
            const float x = o.x, y = o.y, z = o.z;
            structure_glide(s);
            ++ticks;
            if (o.flags & OF_PASS) {
                EXPECT_NEAR(fast_distance(o.x - x, o.y - y, o.z - z), 2.0f, 0.05f);
                // The yaw is not wrapped on the way: it grows from 3 towards about 3.28 and
                // becomes -3 with the final snap.
                EXPECT_GE(o.yaw, 3.0f) << "turns through pi, not back across zero";
            }
            // Halfway: 25 steps of 2 bring z from 30 to -20, and the pitch has covered half of its
            // 0.2.
            if (c.dz == -100.0f && ticks == 25) {
                EXPECT_NEAR(o.z, -20.0f, 1e-3f);
                EXPECT_NEAR(o.pitch, 0.1f, 1e-3f) << "the angles arrive with the position";
            }
        }
        EXPECT_GE(ticks, c.min_ticks);
        EXPECT_LE(ticks, c.max_ticks);
        // Compared exactly, because the last step copies the goal instead of adding one more
        // increment, so no rounding error remains.
        EXPECT_EQ(o.x, 10 + c.dx);
        EXPECT_EQ(o.y, 20 + c.dy);
        EXPECT_EQ(o.z, 30 + c.dz);
        EXPECT_EQ(o.pitch, 0.2f);
        EXPECT_EQ(o.yaw, -3.0f);
        EXPECT_EQ(o.roll, 0.1f);
        EXPECT_EQ(o.vx, 0.0f);
        EXPECT_EQ(o.spin_yaw, 0.0f);
    }
}

} // namespace
