// Sensors and sonar marks: detection ranges (passive, active, box against sphere, structures),
// the parent chain, the view object's contact list, the structure-detection event, forgetting,
// and the lifetimes and limit of sonar marks.
#include "../sim_fixture.h"
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <vector>

namespace {

constexpr float Y = 5000.0f;

class SensorsTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        view_object = -1;
        cur_object = nullptr;
        sonar_mark_count = 0;
        sensor_contact_count = 0;
        mission_log_clear();
    }
    vehicle_state& rec(int32_t o) { return vehicles[objects[o].record]; }
    int32_t unit(uint8_t code, float x, float y = Y, float z = 0, float noise = 0)
    {
        const int32_t o = spawn(code, x, y, z, code == 31 ? 25 : code);
        rec(o).noise = noise;
        return o;
    }
    std::vector<int32_t> contacts() const
    {
        return std::vector<int32_t>(sensor_contacts, sensor_contacts + sensor_contact_count);
    }
};

TEST_F(SensorsTest, DetectionRanges)
{
    // An observer at the origin (a vehicle or structure code), a pro scout at (dx, dy, dz) with
    // its noise; does the target learn the observer's side?
    struct Case {
        const char* name;
        uint8_t observer;
        bool active;
        float noise, dx, dy, dz;
        bool detected;
    } cases[] = {
        {"scout hears noise 1000 within 2000", 1, false, 1000, 1999, 0, 0, true},
        {"scout hears noise 1000 not beyond 2000", 1, false, 1000, 2001, 0, 0, false},
        {"exactly R on one axis: box passes, sphere fails", 1, false, 1000, 0, 2000, 0, false},
        {"diagonal inside the box, outside the sphere", 1, false, 1000, 1500, 0, 1500, false},
        {"diagonal inside the sphere", 1, false, 1000, 1400, 0, 1400, true},
        {"active sonar finds a scout within 6000", 1, true, 0, 0, 0, 5999, true},
        {"active sonar not beyond 6000", 1, true, 0, 0, 0, 6001, false},
        {"passive with a silent target", 1, false, 0, 10, 0, 0, false},
        {"cargo box (divisor 0) senses nothing", 31, false, 1000, 10, 0, 0, false},
        {"sonar post far beyond the map", 63, false, 0, 500000, 0, 0, true},
        {"sonar post not beyond 600000", 63, false, 0, 0, 0, -600100, false},
        {"base command within 1500", 51, false, 0, 1400, 0, 0, true},
        {"base command not beyond 1500", 51, false, 0, 0, 1600, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        int32_t a;
        if (c.observer >= 51)
            a = spawn(c.observer, 0, Y, 0);
        else {
            a = unit(c.observer, 0);
            if (c.active)
                rec(a).toggles |= TG_SONAR;
        }
        const int32_t b = unit(2, c.dx, Y + c.dy, c.dz, c.noise);
        ASSERT_FALSE(objects[b].flags & OF_KNOWN_ECO);
        detect_contacts();
        EXPECT_EQ((objects[b].flags & OF_KNOWN_ECO) != 0, c.detected);
        EXPECT_TRUE(objects[b].flags & OF_KNOWN_PRO); // its own side's bit stays
    }
}

TEST_F(SensorsTest, DetectionMarksParentChainAndEndsOnCycle)
{
    const int32_t scout = unit(1, 0);
    const int32_t carrier = unit(8, 100);
    const int32_t gun = unit(22, 100, Y + 50, 0, 1000);
    object_attach(gun, carrier, 0, 50, 0, 0, 0, 0);
    sensor_divisor_now = 0.5f;
    sensor_active_now = false;
    ASSERT_FALSE(objects[carrier].flags & OF_KNOWN_ECO);
    EXPECT_EQ(sensor_detects(scout, gun), 1);
    EXPECT_TRUE(objects[gun].flags & OF_KNOWN_ECO);
    EXPECT_TRUE(objects[carrier].flags & OF_KNOWN_ECO);

    // A parent cycle (a crafted snapshot) still ends, with both marked.
    objects[carrier].parent = gun;
    objects[gun].flags &= uint8_t(~OF_KNOWN_ECO);
    objects[carrier].flags &= uint8_t(~OF_KNOWN_ECO);
    EXPECT_EQ(sensor_detects(scout, gun), 1);
    EXPECT_TRUE(objects[carrier].flags & OF_KNOWN_ECO);

    // Not detected: nothing changes. A divisor of 0 senses nothing even at distance 0.
    objects[gun].flags &= uint8_t(~OF_KNOWN_ECO);
    rec(gun).noise = 10;
    EXPECT_EQ(sensor_detects(scout, gun), 0);
    EXPECT_FALSE(objects[gun].flags & OF_KNOWN_ECO);
    sensor_divisor_now = 0.0f;
    EXPECT_EQ(sensor_detects(gun, gun), 0);
}

TEST_F(SensorsTest, ContactsListVehiclesThenStructuresWithoutViewObject)
{
    const int32_t s = spawn(54, 500, Y, 0); // a pro facility, signature 1000: heard within 2000
    const int32_t view = unit(1, 0, Y, 0, 1000);
    const int32_t b = unit(2, 1000, Y, 0, 1000);
    const int32_t far = unit(2, 5000, Y, 0, 1000);
    const int32_t d = unit(1, 0, Y, 1500, 1000); // own side: listed too
    (void)far;
    view_object = view;
    detect_contacts();
    EXPECT_EQ(contacts(), (std::vector<int32_t>{b, d, s}));

    // A view object passing through (held by a dock) lists nothing; the list is rebuilt each sweep.
    objects[view].flags |= OF_PASS;
    detect_contacts();
    EXPECT_TRUE(contacts().empty());
    // A view object that is not a vehicle lists nothing.
    objects[view].flags &= uint8_t(~OF_PASS);
    view_object = s;
    detect_contacts();
    EXPECT_TRUE(contacts().empty());
}

TEST_F(SensorsTest, FirstDetectionOfStructureLoggedOncePerSide)
{
    const int32_t s = spawn(54, 0, Y, 0);
    const int32_t v = unit(1, 1000);
    detect_contacts();
    ASSERT_EQ(mission_event_count, 1);
    EXPECT_EQ(mission_event_log[0].type, 3);
    EXPECT_EQ(mission_event_log[0].object, v);
    EXPECT_EQ(mission_event_log[0].other, s);
    EXPECT_EQ(mission_event_log[0].value, 0);
    EXPECT_TRUE(objects[s].flags & OF_KNOWN_ECO);

    // The eco side knows it now: neither the same vehicle nor another eco one logs it again.
    mission_log_clear();
    unit(1, -1000);
    detect_contacts();
    EXPECT_EQ(mission_event_count, 0);
}

TEST_F(SensorsTest, ForgettingOnlyAfterTurretUpdate)
{
    const int32_t a = unit(1, 0);
    const int32_t box = unit(31, 3000);
    const int32_t turret = unit(19, -3000);
    objects[a].flags |= OF_KNOWN_PRO;
    objects[box].flags |= OF_KNOWN_ECO | OF_KNOWN_PRO;
    // No object updated yet: nothing is forgotten.
    cur_object = nullptr;
    detect_contacts();
    EXPECT_EQ(objects[a].flags & 0xC0, 0xC0);
    EXPECT_EQ(objects[box].flags & 0xC0, 0xC0);
    cur_object = &objects[turret];
    detect_contacts();
    EXPECT_EQ(objects[a].flags & 0xC0, OF_KNOWN_ECO);
    EXPECT_EQ(objects[box].flags & 0xC0, 0);
}

// In the world step the sweep follows the object pass, whose last object (list position 0) stays
// the current one: a turret there makes the sides forget the vehicles nobody hears any more.
TEST_F(SensorsTest, TheWorldStepForgetsWhenItsLastObjectIsATurret)
{
    for (const uint8_t first : {uint8_t(19), uint8_t(1)}) {
        SCOPED_TRACE(int(first));
        sim_world_empty();
        view_object = -1;
        // List position 0, updated last: a turret on its base (it swaps places with the base, its
        // parent, so that the base moves first), or a scout.
        if (first == 19)
            ASSERT_GE(structure_place(10, 10, 0, 19), 0);
        else
            spawn(first, -20000, Y, 0, first);
        const int32_t far = unit(2, 20000, Y, 0); // a pro scout no eco object hears
        objects[far].flags |= OF_KNOWN_ECO;
        for (int t = 0; t < 8; ++t) {
            if (input_frame_ring.pending_ticks.load() == 0)
                input_ring_put(input_record{}, 0);
            ticks_due = 1;
            world_tick();
        }
        ASSERT_EQ(sim_tick % 8, 0) << "a sweep ran";
        EXPECT_EQ((objects[far].flags & OF_KNOWN_ECO) == 0, first == 19);
        EXPECT_TRUE(objects[far].flags & OF_KNOWN_PRO) << "its own side's bit stays";
    }
}

// Which object is viewed differs from machine to machine; the first detection of a structure is
// logged (and the side bits end) the same whichever it is.
TEST_F(SensorsTest, TheStructureDetectionEventDoesNotDependOnTheViewObject)
{
    struct outcome {
        int events;
        uint8_t structure_flags;
    };
    auto sweep = [this](bool viewed) {
        pools_clear();
        mission_log_clear();
        const int32_t st = spawn(54, 0, Y, 0);
        const int32_t v = unit(1, 1000);
        view_object = viewed ? v : -1;
        detect_contacts();
        outcome o{mission_event_count, uint8_t(objects[st].flags & 0xC0)};
        if (viewed) {
            EXPECT_EQ(contacts(), std::vector<int32_t>{st}) << "the view object's list still has it";
        }
        return o;
    };
    const outcome unviewed = sweep(false), viewed = sweep(true);
    EXPECT_EQ(unviewed.events, 1);
    EXPECT_EQ(viewed.events, unviewed.events);
    EXPECT_EQ(viewed.structure_flags, unviewed.structure_flags);
}

TEST_F(SensorsTest, SonarMarkLifetimesAndLimit)
{
    // Marks present before the first ageing and after each one.
    auto drawn = [](int32_t ticks) {
        sonar_mark_count = 0;
        sonar_mark_add(1, 2, 3, ticks);
        int n = 0;
        while (sonar_mark_count && n < 10) {
            ++n;
            sonar_marks_age();
        }
        return n;
    };
    EXPECT_EQ(drawn(2), 3);
    EXPECT_EQ(drawn(5), 6);
    EXPECT_EQ(drawn(1), 0);
    EXPECT_EQ(drawn(0), 0);

    // A removed mark's place is taken by the last, which ages in the same pass.
    sonar_mark_count = 0;
    sonar_mark_add(0, 0, 0, 2);
    sonar_mark_add(7, 0, 0, 7);
    sonar_mark_add(2, 0, 0, 2);
    for (int n = 0; n < 3; ++n)
        sonar_marks_age();
    ASSERT_EQ(sonar_mark_count, 1);
    EXPECT_EQ(sonar_marks[0].x, 7.0f);
    EXPECT_EQ(sonar_marks[0].ticks, 4);

    sonar_mark_count = 0;
    for (int n = 0; n < 200; ++n)
        sonar_mark_add(float(n), 0, 0, 10);
    EXPECT_EQ(sonar_mark_count, SONAR_MARK_MAX);
    EXPECT_EQ(sonar_marks[SONAR_MARK_MAX - 1].x, float(SONAR_MARK_MAX - 1));
}

} // namespace
