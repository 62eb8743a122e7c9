// Campaign scripts of missions 5-10: the sonar posts (5, 6), the SERV drones sent against the pro
// base "Davurur" (7, 8) and the turret sites cleared and marked with LM flares (9, 10).
#include "sim/campaign.h"
#include "sim/sim.h"

namespace {

uint32_t* const state = mission_state;

// A state word read as a signed value (counters, flags, object indices).
int32_t word(int i) { return int32_t(state[i]); }

bool object_index_ok(int32_t o) { return o >= 0 && o < OBJECT_CAPACITY; }

// The first live object of group g among the pool indices below the live object count (not the
// object list's order).
int32_t first_of_group_by_pool(int g)
{
    const int32_t n = object_count < OBJECT_CAPACITY ? object_count : OBJECT_CAPACITY;
    for (int32_t k = 0; k < n; ++k)
        if ((objects[k].flags & OF_LIVE) && objects[k].group == g)
            return k;
    return -1;
}

mission_order route(uint8_t kind, uint8_t group, float ax, float az, float bx, float bz, float ay = 0, float by = 0)
{
    mission_order o{kind, group};
    o.a[0] = ax, o.a[1] = ay, o.a[2] = az;
    o.b[0] = bx, o.b[1] = by, o.b[2] = bz;
    return o;
}

mission_order to_point(uint8_t kind, uint8_t group, float x, float z, int32_t target = -1)
{
    mission_order o{kind, group, target};
    o.a[0] = x, o.a[2] = z;
    return o;
}

// ---------------------------------------------------------------------------------------------
// Missions 5 and 6: eco transporters build four sonar posts (class 63).

constexpr float SONAR_SITES[4][2] = {{-2880, 1280}, {-960, 3840}, {-5120, -960}, {1920, 7040}};

mission_order sonar_patrol(uint8_t group) { return route(7, group, -8800, 8800, 9120, -8480, 4800, 8160); }

void launch_sonar_transporters()
{
    for (const auto& s : SONAR_SITES)
        mission_launch(7, to_point(12, 12, s[0], s[1], 63));
}

void mission5_setup()
{
    for (int i = 0; i < 3; ++i)
        mission_place_ordered(12, float(100 + 5 * i), 100, 32000, 2, sonar_patrol(13));
}

void mission6_setup()
{
    launch_sonar_transporters();
    for (int i = 0; i < 6; ++i)
        mission_place_ordered(11, float(110 + 5 * i), 110, 3200, 2, sonar_patrol(13));
}

void sonar_event(int type, int32_t object, int32_t other)
{
    if (type == ME_KILL && object_index_ok(other) && objects[other].group == 11)
        ++state[1];
    // A transporter whose post is built leaves the builders' group. Only a live object is moved: a
    // gone one no longer counts in any group.
    if (type == ME_ORDER_DONE && object_index_ok(object) && (objects[object].flags & OF_LIVE) &&
        objects[object].group == 12)
        object_set_group(object, 1);
}

void mission5_tick()
{
    if (mission_seconds == 100)
        launch_sonar_transporters();
    if (mission_seconds <= 100)
        return;
    if (mission_group_count(12) > 0)
        mission_marker_to_object(0, first_of_group_by_pool(12));
    else if (mission_class_count(63) == 4)
        mission_end(2, 4000);
    else
        mission_end(1, 0);
}

void mission6_tick()
{
    const bool builders_gone = mission_group_count(12) == 0;
    const int32_t posts = mission_class_count(63);
    state[0] = posts == 4 && builders_gone ? state[0] + 1 : 0;
    if (state[0] > 30)
        mission_end(1, 0);
    if (builders_gone && posts == 0)
        mission_end(2, 4000);
    if (!builders_gone)
        mission_marker_to_object(0, first_of_group_by_pool(12));
}

// ---------------------------------------------------------------------------------------------
// Missions 7 and 8: four eco SERV drones (class 13) in state[5..8]; state[14] counts those that
// reached their target and exploded.

constexpr int32_t NO_DRONE = -1;

// The dive targets at the pro base, for the drone in state[5 + k].
constexpr float DAVURUR_TARGETS[4][2] = {{-13920, 23520}, {-12960, 23840}, {-12320, 24480}, {-12000, 25440}};

void serv_event(int type, int32_t object, int32_t other)
{
    for (int k = 5; k <= 8; ++k) {
        const int32_t drone = word(k);
        if (drone < 0)
            continue;
        if (type == ME_ORDER_DONE && object == drone && mission_pilot_order_kind(drone) == 9) {
            ++state[14];
            state[k] = uint32_t(NO_DRONE);
        } else if (type == ME_KILL && other == drone) {
            state[k] = uint32_t(NO_DRONE);
        }
    }
}

void mission7_setup()
{
    state[0] = uint32_t(mission_launch(8, to_point(12, 13, -12000, 25440, 20)));
    state[1] = 3;
    state[2] = 4;
    state[3] = 4;
    mission_marker_set(0, -12960, 24160);
}

struct serv_launch {
    float x, z;
    const char* text;
};

// Mission 7's launches by state[3] - 1 (the first one at 4).
constexpr serv_launch M7_LAUNCHES[4] = {
    {800, 20960, "Last Eco SERV drone starting."},
    {480, 21280, "Third Eco SERV drone starting."},
    {-160, 21280, "Second Eco SERV drone starting."},
    {160, 21600, "First Eco SERV drone starting."},
};

// The transporter's further turret sites by state[1] - 1.
constexpr float M7_TURRET_SITES[3][2] = {{-13920, 23520}, {-12960, 23840}, {-12320, 24480}};

void mission7_tick()
{
    const uint32_t s = mission_seconds;
    // 1. Pro attack drones around the base, four in all.
    if (mission_group_count(11) < 2 && word(2) > 0) {
        mission_launch(12, route(7, 11, -12640, 27040, -10080, 22560));
        --state[2];
    }
    // 2. The pro transporter's next turret. Counts outside 1..3 (a loaded game) name no site.
    if (word(1) >= 1 && word(1) <= 3 && mission_pilot_order_status(word(0)) == 2) {
        const float* site = M7_TURRET_SITES[word(1) - 1];
        mission_order_unit(word(0), to_point(12, 13, site[0], site[1], 20));
        --state[1];
    }
    // 3. The next SERV drone once neither the previous one (state[4 + state[3] + 1]; state[9] before
    // the first) nor the player is docking. Counts outside 1..4 name no launch, which keeps the
    // index inside the state words; an index that is no live vehicle counts as not docking.
    const int32_t left = word(3);
    if (left >= 1 && left <= 4 && mission_docking_flags(word(4 + left + 1)) == 0 &&
        mission_docking_flags(mission_player_vehicle()) == 0) {
        const serv_launch& l = M7_LAUNCHES[left - 1];
        state[4 + left] = uint32_t(mission_launch(13, to_point(3, 12, l.x, l.z)));
        mission_message(l.text);
        --state[3];
    }
    // 4. An LM flare on the south wing sends the drones diving at it. Forgotten drones (-1) and
    // indices outside the pool are left out of the order.
    if (mission_region_has(0, 155) && state[15] == 0) {
        for (int k = 0; k < 4; ++k)
            if (object_index_ok(word(5 + k)))
                mission_order_unit(word(5 + k), to_point(9, 12, DAVURUR_TARGETS[k][0], DAVURUR_TARGETS[k][1]));
        state[15] = 1;
    }
    // 5. Region 0 reached (the flag stays set); inside as the region counts have it (strictly).
    if (state[15] == 0 && state[4] == 1) {
        const int32_t p = mission_player_vehicle();
        if (p >= 0 && mission_inside_region(p, 0, true))
            mission_markers[1].marker_inside_flag = 1;
    }
    // 6.
    if (state[15] != 0 && mission_group_count(12) > 0 && s % 5 == 0)
        mission_message("Eco SERV drones going to explode at Davurur base!   ");
    // 7. Mission A: the transporter and the attack drones are gone.
    if (mission_group_count(10) == 0 && mission_group_count(11) == 0 && mission_group_count(13) == 0 && state[4] == 0) {
        mission_marker_hide(0);
        mission_marker_set(1, -13600, 24800);
        mission_message("Mission A completed, now target the south wing of Davurur base with LM Flares.");
        state[4] = 1;
    }
    // 8.
    if (mission_group_count(12) == 0 && state[3] == 0)
        mission_end(state[14] > 0 ? 2 : 1, int32_t(state[14] * 2000u));
}

void mission8_setup()
{
    state[0] = 60;
    state[1] = 4;
    for (int k = 5; k <= 8; ++k)
        state[k] = uint32_t(NO_DRONE);
}

// Mission 8's launches by state[1] - 1 (the first one at 4).
constexpr serv_launch M8_LAUNCHES[4] = {
    {4640, 22560, "Last Eco SERV drone starting."},
    {3360, 10080, "Third Eco SERV drone starting."},
    {-5600, -3360, "Second Eco SERV drone starting."},
    {-19680, -800, "First Eco SERV drone starting."},
};

// The dive of the drone in state[5 + k] after ten seconds at its point.
constexpr serv_launch M8_DIVES[4] = {
    {-12000, 25440, "The last Eco SERV drone is heading to Davurur Base to explode!"},
    {-12320, 24480, "The third Eco SERV drone is heading to Davurur Base to explode!"},
    {-12960, 23840, "The second Eco SERV drone is heading to Davurur Base to explode!"},
    {-13920, 23520, "The first Eco SERV drone is heading to Davurur Base to explode!"},
};

void mission8_tick()
{
    const uint32_t s = mission_seconds;
    // 1. A drone every 60 seconds. Counts outside 1..4 (a loaded game) name no launch.
    const int32_t left = word(1);
    if (s == state[0] && left >= 1 && left <= 4) {
        const serv_launch& l = M8_LAUNCHES[left - 1];
        state[4 + left] = uint32_t(mission_launch(13, to_point(3, 12, l.x, l.z)));
        mission_message(l.text);
        state[0] = s + 60;
        --state[1];
    }
    // 2. Two eco attack drones escort each known drone (an index inside the pool), one launch a
    // second per escort group.
    for (int k = 0; k < 4; ++k) {
        const int32_t drone = word(5 + k);
        if (object_index_ok(drone) && mission_group_count(15 + k) < 2)
            mission_launch(11, to_point(6, uint8_t(15 + k), 0, 0, drone));
    }
    // 3. Ten seconds after reaching its point a drone dives at the base.
    mission_marker_hide(0);
    for (int k = 0; k < 4; ++k) {
        const int32_t drone = word(5 + k);
        if (!object_index_ok(drone))
            continue;
        if (mission_pilot_order_status(drone) == 2 && ++state[16 + k] == 10) {
            mission_order_unit(drone, to_point(9, 12, M8_DIVES[k].x, M8_DIVES[k].z));
            mission_message(M8_DIVES[k].text);
        }
        mission_marker_to_object(0, drone);
    }
    // 4.
    if (mission_group_count(12) == 0 && state[1] == 0)
        mission_end(state[14] == 0 ? 2 : 1, int32_t(8000u - state[14] * 2000u));
}

// ---------------------------------------------------------------------------------------------
// Missions 9 and 10: two enemy turret sites (regions) to clear and mark with an LM flare within
// 300 seconds; state[1] counts the enemy attack drones killed, state[2] the marked sites (bits).

struct turret_stage {
    uint8_t turret;    // the enemy turret class
    int region[2];     // bit 0, bit 1
    uint8_t reinforce; // the player side's attack drone
    float routes[2][4];
    int marker_region; // marker A at the first point while it has a turret, else at the second
    float marker[2][2];
};

constexpr turret_stage STAGE_9 = {20, {2, 3}, 11, {{-5600, 7200, -2400, 4000}, {-7200, 4000, -4000, 800}}, 2, {{-5920, 2080}, {-4000, 6560}}};
constexpr turret_stage STAGE_10 = {19, {0, 1}, 12, {{-1760, 1120, 1440, -2080}, {-7840, -4000, -4640, -7200}}, 1, {{-6240, -5600}, {-160, -480}}};

// The set-up's patrol routes: (x, z) to (x, z).
constexpr float SITE_PATROL_ROUTES[5][4] = {
    {-8800, 8800, 7200, -8480}, {-5600, 7200, -2400, 4000}, {-7200, 4000, -4000, 800},
    {-1760, 1120, 1440, -2080}, {-7840, -4000, -4640, -7200},
};

// Places `count` patrolling units of `code` from cell (100 + 5i, 100) on with order 7 on route r
// of the turret sites; i runs on.
void site_patrols_place(int& i, int count, uint8_t code, uint8_t group, int r)
{
    const float* p = SITE_PATROL_ROUTES[r];
    for (int n = 0; n < count; ++n, ++i)
        mission_place_ordered(code, float(100 + 5 * i), 100, 0, 2, route(7, group, p[0], p[1], p[2], p[3]));
}

// The cells run on over the first three placements (i = 0..9); the last two start again at the
// first cell ("the same cells").
void mission9_setup()
{
    int i = 0;
    site_patrols_place(i, 5, 12, 11, 0);
    site_patrols_place(i, 2, 12, 11, 1);
    site_patrols_place(i, 3, 12, 11, 2);
    i = 0;
    site_patrols_place(i, 2, 11, 12, 3);
    site_patrols_place(i, 3, 11, 12, 4);
}

void mission10_setup()
{
    int i = 0;
    site_patrols_place(i, 5, 11, 11, 0);
    site_patrols_place(i, 2, 12, 13, 1);
    site_patrols_place(i, 3, 12, 13, 2);
    i = 0;
    site_patrols_place(i, 2, 11, 11, 3);
    site_patrols_place(i, 3, 11, 11, 4);
}

void turret_event(int type, int32_t, int32_t other)
{
    if (type == ME_KILL && object_index_ok(other) && objects[other].group == 11)
        ++state[1];
}

void turret_tick(const turret_stage& st)
{
    const int32_t s = int32_t(mission_seconds);
    for (int b = 0; b < 2; ++b)
        if (!mission_region_has(st.region[b], st.turret) && mission_region_has(st.region[b], 155))
            state[2] |= 1u << b;
    for (int b = 0; b < 2; ++b) {
        const float* p = st.routes[b];
        if ((state[2] >> b & 1u) && mission_group_count(15 + b) < 3)
            mission_launch(st.reinforce, route(7, uint8_t(15 + b), p[0], p[1], p[2], p[3]));
    }
    const float* m = st.marker[mission_region_has(st.marker_region, st.turret) ? 0 : 1];
    mission_marker_set(0, m[0], m[1]);
    if (!mission_region_has(st.region[0], st.turret) && !mission_region_has(st.region[1], st.turret) && state[2] == 3) {
        // Worked out wide and clamped: a loaded kill count may be anything.
        const int64_t bonus = (int64_t(word(1)) * 100 - s + 700) * 10;
        mission_end(2, int32_t(bonus > INT32_MAX ? INT32_MAX : bonus < INT32_MIN ? INT32_MIN : bonus));
    }
    if (s >= 300)
        mission_end(1, 0);
    mission_countdown = 300 - s;
}

void mission9_tick() { turret_tick(STAGE_9); }
void mission10_tick() { turret_tick(STAGE_10); }

} // namespace

const mission_script mission_scripts_5_10[6] = {
    {mission5_setup, mission5_tick, sonar_event},   {mission6_setup, mission6_tick, sonar_event},
    {mission7_setup, mission7_tick, serv_event},    {mission8_setup, mission8_tick, serv_event},
    {mission9_setup, mission9_tick, turret_event},  {mission10_setup, mission10_tick, turret_event},
};
