// Campaign missions 11-16: the mine fields (11/12), the technology boxes (13/14) and the SERV drones
// sent against a base before the base itself is attacked (15/16). State words may hold anything
// after a load: every word used as an object, a count or a table index is range-checked.
#include "sim/campaign.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/weapon_kinds.h"

namespace {

int32_t word(int i) { return int32_t(mission_state[i]); }
void set_word(int i, int32_t v) { mission_state[i] = uint32_t(v); }
// Bonuses from restored words are taken in 64 bits and saturated.
int32_t saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }
int64_t seconds64() { return int64_t(mission_seconds); }

// Centre of region box r in x and z; false when the level has no such box.
bool region_centre(int r, float& x, float& z)
{
    if (r < 0 || r >= region_count || r >= REGION_CAPACITY)
        return false;
    x = 0.5f * (region_boxes[r].min[0] + region_boxes[r].max[0]);
    z = 0.5f * (region_boxes[r].min[2] + region_boxes[r].max[2]);
    return true;
}

void keep_group(int group, int32_t minimum, uint8_t code, const mission_order& order)
{
    if (mission_group_count(group) < minimum)
        mission_launch(code, order);
}

// ---------------------------------------------------------------------------------------------
// Missions 11 and 12: mine fields. Pairs of (pick-up region, mine region) are walked in order; the
// first pair with an item waiting, or else with too few EB mines, is where the markers point.

constexpr int MINE_PAIRS = 5;
constexpr int mine_chain[2][MINE_PAIRS][2] = {
    {{6, 7}, {4, 5}, {3, 2}, {1, 0}, {9, 8}}, // mission 11
    {{7, 6}, {5, 4}, {2, 3}, {0, 1}, {8, 9}}, // mission 12
};

// Three guards per mine region: pro drones west of the box (11) or eco drones east of it (12).
void mine_setup(int side)
{
    for (int k = 0; k < MINE_PAIRS; ++k) {
        const int r = mine_chain[side][k][1];
        if (r >= region_count || r >= REGION_CAPACITY)
            continue;
        const region_box& b = region_boxes[r];
        const float edge_x = side == 0 ? b.min[0] : b.max[0];
        const float far_x = side == 0 ? b.min[0] - 1440.0f : b.max[0] + 1440.0f;
        mission_order order{7, uint8_t(5 + k)};
        order.a[0] = edge_x, order.a[2] = b.min[2];
        order.b[0] = far_x, order.b[2] = b.max[2];
        for (int i = 0; i < 3; ++i)
            mission_place_ordered(side == 0 ? 12 : 11, 127.5f + far_x / 320.0f + float(i), 127.5f - b.min[2] / 320.0f,
                                  0.0f, 255, order);
    }
}

void mine_end(int side)
{
    int32_t bonus = 0;
    bool cleared = false;
    for (int k = 0; k < MINE_PAIRS; ++k) {
        const int32_t c = mission_region_class_count(mine_chain[side][k][1], PROJECTILE_EB_MINE);
        if (c >= 3) {
            bonus += c >= 5 ? 1000 : 200 * c;
            cleared = true;
        }
    }
    mission_end(cleared ? 2 : 1, saturate(bonus + 3 * (seconds64() - 900)));
}

void mine_tick(int side)
{
    bool done = true;
    for (int k = 0; k < MINE_PAIRS && done; ++k) {
        const int pick = mine_chain[side][k][0], mine = mine_chain[side][k][1];
        float x = 0, z = 0;
        if (mission_region_has(pick, 101)) {
            done = false;
            if (region_centre(pick, x, z))
                mission_marker_set(0, x, z);
            else
                mission_marker_hide(0); // no such box in the level: nothing to point at
            mission_marker_hide(1);
        } else if (mission_region_class_count(mine, PROJECTILE_EB_MINE) < 3) {
            done = false;
            mission_marker_hide(0);
            mission_markers[1].marker_inside_flag = 0;
            if (region_centre(mine, x, z)) {
                mission_marker_set(1, x, z);
                if (mission_inside_region(mission_player_vehicle(), mine, true))
                    mission_markers[1].marker_inside_flag = 1;
            } else {
                mission_marker_hide(1);
            }
        }
    }
    mission_countdown = saturate(900 - seconds64());
    // At or after the limit (a restored second may lie past it).
    if (done || mission_seconds >= 900)
        mine_end(side);
}

void setup_11() { mine_setup(0); }
void setup_12() { mine_setup(1); }
void tick_11() { mine_tick(0); }
void tick_12() { mine_tick(1); }

// ---------------------------------------------------------------------------------------------
// Missions 13 and 14: technology boxes (class 102) left by destroyed units. state[1] boxes picked up,
// state[2]/state[3] the box marker A follows and its serial.

void box_event(int type, int32_t, int32_t)
{
    if (type != ME_PICKED_UP)
        return;
    ++mission_state[1];
    mission_marker_hide(0);
    mission_marker_hide(1);
    set_word(2, 0);
    set_word(3, 0);
    mission_message("You picked up a technology box.");
}

void box_tick(int side)
{
    static const uint8_t codes[2][3] = {{2, 4, 6}, {1, 3, 5}};
    mission_order patrol{7, 0};
    patrol.a[0] = -12000.0f, patrol.a[2] = 21600.0f;
    patrol.b[0] = 13600.0f, patrol.b[2] = -13600.0f;
    static const int32_t minimum[3] = {4, 2, 1};
    for (int g = 0; g < 3; ++g) {
        patrol.group = uint8_t(11 + g);
        keep_group(11 + g, minimum[g], codes[side][g], patrol);
    }
    const int32_t boxes = word(1);
    // Seven or more: two pick-ups within one second would step over an exact 7.
    if (boxes >= 7)
        mission_end(2, saturate(16000 - 10 * seconds64()));
    if (mission_seconds >= 900)
        mission_end(boxes > 0 ? 2 : 1, boxes > 0 ? saturate(1000 * int64_t(boxes)) : 0);
    mission_countdown = saturate(900 - seconds64());
    // The followed box must still be a box: a picked-up one leaves serial 0, which effects share.
    const int32_t box = word(2);
    if (mission_object_alive(box, word(3)) && objects[box].class_code == 102) {
        mission_marker_to_object(0, box);
        return;
    }
    int32_t last = -1;
    for (int32_t k = 0; k < object_count && k < OBJECT_CAPACITY; ++k) {
        const int32_t o = object_list[k];
        if (o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) && objects[o].class_code == 102)
            last = o;
    }
    if (last >= 0) {
        set_word(2, last);
        set_word(3, objects[last].serial);
        mission_message("Technology box detected. Follow the white arrow!");
    }
}

void tick_13() { box_tick(0); }
void tick_14() { box_tick(1); }

// ---------------------------------------------------------------------------------------------
// Missions 15 and 16: eight SERV drones wait near the player's base, dive at the enemy base once
// the player has marked it with an LM flare, then the enemy base must be destroyed in 120 seconds.
// state: 0 the enemy transporter, 1 its builds left, 2 defender launches left, 3 drones left to
// launch, 4 the "main building" step done, 5-12 the drones (-1 forgotten), 13 the 120 s phase,
// 14 drones that reached their target, 15 0 waiting / 1 diving / 2 phase, 16 seconds of the phase.

constexpr int DRONES = 8;

struct drone_stage {
    uint8_t transporter_code, turret_code;
    float transporter_a[2];
    float marker_a[2];
    struct {
        uint8_t group;
        int32_t minimum;
        float a[2], b[2];
    } defenders[2];
    int defender_groups;
    uint8_t defender_code;
    float builds[6][2]; // for state[1] = 1..6
    uint8_t drone_code;
    const char* drone_start[DRONES]; // for state[3] = 8..1
    float drone_point[DRONES][2];
    int region; // flare and player region
    float dive_z;
    const char* diving;
    int empty_groups[4];
    int empty_group_count;
    float main_building[2];
    const char* main_building_message;
    const char* succeeded;
    const char* failed;
    int enemy_side; // 0 pro, 1 eco
    bool phase_inside_flag;
};

// Mission 16's marker A for the main building (a position the mission leaves open): the eco base
// command of level 13, cell (70, 180), inside region box 1 where the player is expected; mission 15
// names its pro counterpart.
const drone_stage drone_stages[2] = {
    {8, 20, {12320.0f, 23200.0f}, {14880.0f, 23200.0f},
     {{11, 2, {10720.0f, 24800.0f}, {19040.0f, 20000.0f}}, {0, 0, {0, 0}, {0, 0}}}, 1, 12,
     {{18720.0f, 21920.0f}, {17120.0f, 21280.0f}, {16800.0f, 22880.0f}, {15520.0f, 21920.0f}, {15200.0f, 23520.0f},
      {13920.0f, 22560.0f}},
     13,
     {"Last Eco SERV drone starting.", "Seventh Eco SERV drone starting.", "Sixth Eco SERV drone starting.",
      "Fifth Eco SERV drone starting.", "Fourth Eco SERV drone starting.", "Third Eco SERV drone starting.",
      "Second Eco SERV drone starting.", "First Eco SERV drone starting."},
     {{-5920.0f, -17440.0f}, {-5600.0f, -17440.0f}, {-5920.0f, -17120.0f}, {-5280.0f, -17440.0f},
      {-5920.0f, -16800.0f}, {-5280.0f, -17120.0f}, {-5600.0f, -16800.0f}, {-5280.0f, -16800.0f}},
     0, 26080.0f, "Eco SERV drones going to explode at Davurur base!", {10, 11, 13, 0}, 3, {20000.0f, 24160.0f},
     "Now target the main building of Davurur base with LM Flares.",
     "Mission A succeeded. Now completely destroy the Davurur Tech base in 120 seconds.",
     "Mission A failed. Now completely destroy the Davurur Tech base in 120 seconds.", 0, false},
    {7, 19, {-8480.0f, -18080.0f}, {-11040.0f, -15200.0f},
     {{11, 2, {-8800.0f, -12960.0f}, {-4000.0f, -18720.0f}}, {14, 1, {-19680.0f, -9440.0f}, {-7520.0f, -11680.0f}}},
     2, 11,
     {{-15840.0f, -12320.0f}, {-13920.0f, -12320.0f}, {-12320.0f, -12640.0f}, {-10720.0f, -15520.0f},
      {-10080.0f, -16800.0f}, {-9440.0f, -17760.0f}},
     14,
     {"Last Pro SERV drone starting.", "Seventh Pro SERV drone starting.", "Sixth Pro SERV drone starting.",
      "Fifth Pro SERV drone starting.", "Fourth Pro SERV drone starting.", "Third Pro SERV drone starting.",
      "Second Pro SERV drone starting.", "First Pro SERV drone starting."},
     {{-480.0f, -7200.0f}, {-800.0f, -7200.0f}, {-480.0f, -7520.0f}, {-1440.0f, -7520.0f}, {-480.0f, -7840.0f},
      {-1120.0f, -7520.0f}, {-800.0f, -7840.0f}, {-1120.0f, -7840.0f}},
     1, -14880.0f, "Pro SERV drones going to explode at Eco base!", {10, 11, 13, 14}, 4, {-18400.0f, -16800.0f},
     "Now target the main building of Eco system base with LM Flares.",
     "Mission A succeeded. Now completely destroy the Eco system base in 120 seconds.",
     "Mission A failed. Now completely destroy the Eco System base in 120 seconds.", 1, true},
};

// The map cell column drone k dives at.
int dive_column(int side, int k) { return side == 0 ? 186 + k : (k < 4 ? 70 : 71); }

void drone_setup(int side)
{
    const drone_stage& s = drone_stages[side];
    mission_order build{12, 13, s.turret_code};
    build.a[0] = s.transporter_a[0], build.a[2] = s.transporter_a[1];
    set_word(0, mission_launch(s.transporter_code, build));
    set_word(1, 6);
    set_word(2, 6);
    set_word(3, 8);
    mission_marker_set(0, s.marker_a[0], s.marker_a[1]);
}

// A drone that reached its target and exploded counts and is forgotten; a killed one is forgotten.
void drone_event(int type, int32_t object, int32_t other)
{
    for (int k = 0; k < DRONES; ++k) {
        const int32_t d = word(5 + k);
        if (d < 0)
            continue;
        if (type == ME_ORDER_DONE && object == d && mission_pilot_order_kind(d) == 9) {
            ++mission_state[14];
            set_word(5 + k, -1);
        } else if (type == ME_KILL && other == d) {
            set_word(5 + k, -1);
        }
    }
}

bool base_command_destroyed(int side)
{
    const int32_t cmd = mission_base_command(side);
    if (cmd < 0 || !(objects[cmd].kind & OK_STRUCTURE) || objects[cmd].record < 0 ||
        objects[cmd].record >= structure_count)
        return false;
    return structures[objects[cmd].record].hit_points <= 0;
}

void drone_tick(int side)
{
    const drone_stage& s = drone_stages[side];
    // 1. Defenders while launches are left.
    for (int g = 0; g < s.defender_groups; ++g) {
        const auto& d = s.defenders[g];
        if (mission_group_count(d.group) < d.minimum && word(2) > 0) {
            mission_order patrol{7, d.group};
            patrol.a[0] = d.a[0], patrol.a[2] = d.a[1];
            patrol.b[0] = d.b[0], patrol.b[2] = d.b[1];
            mission_launch(s.defender_code, patrol);
            set_word(2, word(2) - 1);
        }
    }
    // 2. The enemy transporter's next turret once it finished the last.
    const int32_t builds = word(1);
    if (builds >= 1 && builds <= 6 && mission_pilot_order_status(word(0)) == 2) {
        mission_order build{12, 13, s.turret_code};
        build.a[0] = s.builds[builds - 1][0], build.a[2] = s.builds[builds - 1][1];
        mission_order_unit(word(0), build);
        set_word(1, builds - 1);
    }
    // 3. The next SERV drone once the previous one and the player are out of the docks. The first
    //    launch has no previous drone.
    const int32_t left = word(3);
    if (left >= 1 && left <= DRONES) {
        const int32_t previous = left < DRONES ? word(4 + left + 1) : -1;
        if (mission_docking_flags(previous) == 0 && mission_docking_flags(mission_player_vehicle()) == 0) {
            mission_order go{3, 12};
            go.a[0] = s.drone_point[left - 1][0], go.a[2] = s.drone_point[left - 1][1];
            set_word(4 + left, mission_launch(s.drone_code, go));
            mission_message(s.drone_start[left - 1]);
            set_word(3, left - 1);
        }
    }
    // 4. The flare in the region sends the drones in.
    if (mission_region_has(s.region, 155) && word(15) == 0) {
        for (int k = 0; k < DRONES; ++k) {
            const int32_t d = word(5 + k);
            if (d < 0 || d >= OBJECT_CAPACITY)
                continue;
            mission_order dive{9, 12};
            dive.a[0] = cell_world_x(float(dive_column(side, k))), dive.a[2] = s.dive_z;
            mission_order_unit(d, dive);
        }
        set_word(15, 1);
    }
    // 5.
    if (word(15) == 0 && mission_inside_region(mission_player_vehicle(), s.region, false))
        mission_markers[0].marker_inside_flag = 1;
    // 6.
    if (word(15) == 1 && mission_group_count(12) > 0 && mission_seconds % 8 == 0)
        mission_message(s.diving);
    // 7. The escort and the transporter are gone: the main building is next.
    bool empty = true;
    for (int g = 0; g < s.empty_group_count; ++g)
        empty = empty && mission_group_count(s.empty_groups[g]) == 0;
    if (empty && word(4) == 0) {
        mission_marker_set(0, s.main_building[0], s.main_building[1]);
        mission_message(s.main_building_message);
        set_word(4, 1);
    }
    // 8. All drones are gone: the 120 s phase starts.
    if (mission_group_count(12) == 0 && word(13) == 0 && word(3) == 0) {
        mission_message(word(14) > 0 ? s.succeeded : s.failed);
        mission_marker_hide(0);
        mission_marker_to_object(1, mission_base_command(s.enemy_side));
        set_word(13, 1);
        set_word(15, 2);
    }
    // 9.
    mission_markers[1].marker_inside_flag = 0;
    if (word(13) != 0) {
        const uint32_t elapsed = mission_state[16] + 1;
        mission_state[16] = elapsed;
        mission_countdown = saturate(120 - int64_t(elapsed));
        if (s.phase_inside_flag && mission_inside_region(mission_player_vehicle(), s.region, false))
            mission_markers[1].marker_inside_flag = 1;
        const bool destroyed = base_command_destroyed(s.enemy_side);
        // The phase ends at or after 120 s: a restored count past 120 must not run it forever.
        if (destroyed || elapsed >= 120) {
            const int64_t hits = word(14);
            mission_end(hits > 0 ? 2 : 1,
                        saturate(destroyed ? (hits * 20 - int64_t(elapsed) + 170) * 100 : hits * 2000));
        }
    }
}

void setup_15() { drone_setup(0); }
void setup_16() { drone_setup(1); }
void tick_15() { drone_tick(0); }
void tick_16() { drone_tick(1); }

} // namespace

const mission_script mission_scripts_11_16[6] = {
    {setup_11, tick_11, nullptr},    {setup_12, tick_12, nullptr},    {nullptr, tick_13, box_event},
    {nullptr, tick_14, box_event},   {setup_15, tick_15, drone_event}, {setup_16, tick_16, drone_event},
};
