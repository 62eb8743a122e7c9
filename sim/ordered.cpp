// Ordered units: they roam and fight on their own, carry out their side's commander orders, flee,
// evade fire and refuel in a bay. Commander orders arrive as game event 21.
#include "sim/ai.h"
#include "sim/combat.h"
#include "sim/control.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"
#include "system/bytes.h"

#include <cmath>
#include <cstring>

ordered_unit_record ordered_units[ORDERED_UNIT_MAX];

namespace {

constexpr uint32_t UF_USED = 0x01, UF_FLEE = 0x02, UF_REFUEL = 0x04, UF_ATTACK = 0x10, UF_ORDER = 0x20,
                   UF_POINT = 0x40;
constexpr float MAP_HALF = 128.0f * 320.0f;

inline pose pose_of(const game_object& o) { return {o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }
bool valid_object(int32_t i) { return i >= 0 && i < OBJECT_CAPACITY; }
const object_class& class_row_of(const game_object& o)
{
    return object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
}

uint8_t* order_bytes(int32_t entry) { return reinterpret_cast<uint8_t*>(&commander_orders[entry]); }

// ---------------------------------------------------------------------------------------------
// Steering requests, kept in the pilot's unit state: phase byte, move-to point, face point, speed.

void ordered_stop() { cur_pilot->unit_state[0] = 0; }
void ordered_move_to(const float* p, float speed)
{
    uint8_t* s = cur_pilot->unit_state;
    s[0] |= 0x01;
    std::memcpy(s + 4, p, 12);
    std::memcpy(s + 28, &speed, 4);
}
void ordered_face(const float* p)
{
    uint8_t* s = cur_pilot->unit_state;
    s[0] |= 0x02;
    std::memcpy(s + 16, p, 12);
}

float aim_cosine(const game_object& o, const float* p)
{
    float dir[3];
    angles_to_direction(dir, pose_of(o));
    const float dx = p[0] - o.x, dy = p[1] - o.y, dz = p[2] - o.z;
    const float n = std::sqrt(dx * dx + dy * dy + dz * dz) + 1.0f;
    return dir[0] * (dx / n) + dir[1] * (dy / n) + dir[2] * (dz / n);
}
bool within_box(const float* p, float size)
{
    const game_object& o = *cur_object;
    return std::fabs(p[0] - o.x) < size && std::fabs(p[1] - o.y) < size && std::fabs(p[2] - o.z) < size;
}
void random_point_near(float* out, const float* c, float size)
{
    for (int a = 0; a < 3; ++a)
        out[a] = rand_float(2.0f * size) + c[a] - size;
}
const float* pos(const game_object& o) { return &o.x; }

// The record's target when it still carries the recorded serial, else nullptr.
const game_object* record_target(const ordered_unit_record& r)
{
    if (!valid_object(r.target) || objects[r.target].serial != r.target_serial)
        return nullptr;
    return &objects[r.target];
}

// The sensor range test of the current vehicle for candidate c (per axis and squared).
bool sensed(const game_object& c)
{
    float v = 0.0f;
    if (cur_vehicle->toggles & TG_SONAR)
        v = class_row_of(c).sonar_echo_range;
    else if (const vehicle_state* cv = live_vehicle_record(int32_t(&c - objects)))
        v = cv->noise; // an object without a vehicle record makes no noise
    const float r = v / cur_class->sensor_divisor;
    const game_object& o = *cur_object;
    const float dx = c.x - o.x, dy = c.y - o.y, dz = c.z - o.z;
    if (!(std::fabs(dx) < r && std::fabs(dy) < r && std::fabs(dz) < r))
        return false;
    return dx * dx + dy * dy + dz * dz < r * r;
}

uint8_t known_flag(const ordered_unit_record& r) { return r.side == 1 ? OF_KNOWN_ECO : OF_KNOWN_PRO; }

// One random candidate of object_list: an enemy unit the side knows of and the unit senses.
int32_t ordered_pick_target(ordered_unit_record& r)
{
    const int32_t k = rand_int(object_count);
    if (k < 0 || k >= object_count)
        return -1;
    const int32_t i = object_list[k];
    if (!valid_object(i))
        return -1;
    const game_object& c = objects[i];
    const game_object& o = *cur_object;
    if (i == r.object || i == o.parent || (c.class_code & 1) == r.side || c.class_code > 50 || (c.flags & OF_HIDDEN) ||
        !(c.flags & known_flag(r)))
        return -1;
    if (!sensed(c))
        return -1;
    return i;
}

void start_attack(ordered_unit_record& r, int32_t t)
{
    r.target = t;
    r.target_serial = objects[t].serial;
    r.flags = (r.flags & ~UF_POINT) | UF_ATTACK;
    r.counter = 400 + rand_int(400);
}

// ---------------------------------------------------------------------------------------------
// Behaviours.

void ordered_bay_service(ordered_unit_record& r)
{
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;
    if (r.rest_timer > 0) {
        --r.rest_timer;
        return;
    }
    if (r.counter == 0)
        r.counter = 1000 + rand_int(500);
    bool leave = float(v.armor) > 0.75f * float(c.max_armor);
    if (!leave)
        leave = --r.counter <= 0;
    if (leave) {
        vehicle_undock(r.object);
        r.flags &= ~UF_REFUEL;
    }
    if (v.energy < c.max_energy) {
        // A dock target that is not a live object (restored games) pays nothing.
        const int32_t d = v.dock_target;
        if (valid_object(d) && (objects[d].flags & OF_LIVE)) {
            const loadout_transfer t{0, 0, 0, d, objects[d].serial, r.object, objects[r.object].serial,
                                     c.max_energy - v.energy};
            uint8_t rec[27];
            cargo_transfer_encode(t, rec);
            apply_cargo_transfer(rec);
        }
        r.rest_timer = 10 + rand_int(20);
    }
}

void ordered_roam(ordered_unit_record& r)
{
    const int32_t t = ordered_pick_target(r);
    if (t >= 0) {
        r.rest_timer = 0;
        start_attack(r, t);
        return;
    }
    if (--r.rest_timer > 0) {
        ordered_stop();
        return;
    }
    const float mt = cur_class->max_throttle;
    if (r.flags & UF_POINT) {
        if (within_box(r.point, 1000.0f)) {
            r.rest_timer = rand_int(10) < 2 ? 0 : 100 + rand_int(500);
            r.flags &= ~UF_POINT;
        } else {
            ordered_move_to(r.point, 0.5f * mt);
        }
        return;
    }
    const float x = 64000.0f * rand_float(1.0f) - 32000.0f;
    const float z = 64000.0f * rand_float(1.0f) - 32000.0f;
    const float h = terrain_height_at(2, x, z);
    r.point[0] = x;
    r.point[1] = h + 100.0f + rand_float(600.0f);
    r.point[2] = z;
    r.flags |= UF_POINT;
    r.rest_timer = 0;
}

void ordered_flee(ordered_unit_record& r)
{
    const game_object* t = record_target(r);
    if (t && within_box(pos(*t), 3200.0f) && --r.counter > 0) {
        const game_object& o = *cur_object;
        r.point[0] = o.x - (t->x - o.x);
        r.point[1] = o.y - (t->y - o.y);
        r.point[2] = o.z - (t->z - o.z);
        ordered_move_to(r.point, cur_class->max_throttle);
        return;
    }
    r.flags &= ~UF_FLEE;
}

void ordered_go_refuel(ordered_unit_record& r)
{
    const int32_t d = cur_vehicle->dock_candidate;
    // A candidate outside the pool (restored games) counts as none.
    if (!valid_object(d)) {
        r.flags &= ~UF_REFUEL;
        return;
    }
    if (within_box(pos(objects[d]), 1600.0f)) {
        dock_engage(d);
        r.counter = 500 + rand_int(100);
    } else {
        ordered_move_to(pos(objects[d]), 0.8f * cur_class->max_throttle);
    }
}

void ordered_react(ordered_unit_record& r)
{
    // The log's count, bounded by the log (restored games could carry any count).
    const int32_t m = mission_event_count;
    const int32_t n = m < 0 ? 0 : m > MISSION_EVENT_LOG_MAX ? MISSION_EVENT_LOG_MAX : m;
    for (int32_t k = 0; k < n; ++k) {
        const mission_event_record& e = mission_event_log[k];
        if ((e.type != 1 && e.type != 2 && e.type != 7 && e.type != 8) || e.other != r.object)
            continue;
        if (!valid_object(e.object) || (objects[e.object].class_code & 1) == r.side)
            continue;
        // The draw would let a unit turn on its attacker above 9, which rand_int(10) never gives:
        // the unit always evades, and each such record costs one draw.
        rand_int(10);
        // A target index outside the pool (restored games) gives no point to evade around.
        if (!valid_object(r.target))
            continue;
        random_point_near(r.point, pos(objects[r.target]), 1920.0f);
        r.flags |= UF_POINT;
        r.counter = 10 + rand_int(100);
    }
}

// Takes t as the object's target when the unit sees it in front.
void ordered_lock_target(int32_t t)
{
    const game_object& c = objects[t];
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    if (c.class_code > 50 || (c.flags & OF_HIDDEN) || !sensed(c))
        return;
    float d[3] = {c.x - o.x, c.y - o.y, c.z - o.z};
    points_rotate_inverse_pose(d, pose_of(o), 1);
    if (!(d[2] > 0.0f) || !(std::fabs(d[0] / d[2]) < 1.0f) || !(std::fabs(d[1] / d[2]) < 1.0f))
        return;
    if ((v.lock & 0x01) && valid_object(o.target) && objects[o.target].class_code <= 50) {
        vehicle_state* ov = live_vehicle_record(o.target);
        if (ov && ov->locked_on_count > 0)
            --ov->locked_on_count;
    }
    // The serial is written with the index: the vehicle's target upkeep drops a target whose
    // serial differs from the stored one, which would lose the new target at once.
    set_object_target(int32_t(&o - objects), t);
    v.lock &= uint8_t(~0x01);
}

void ordered_fire_control(ordered_unit_record& r, const game_object& t)
{
    vehicle_state& v = *cur_vehicle;
    const game_object& o = *cur_object;
    // A selected secondary slot outside the ten slots (restored games) holds nothing to fire.
    const bool slot_ok = v.secondary_slot < 10;
    if (!slot_ok || v.slots[v.secondary_slot].rounds == 0)
        r.flags |= UF_REFUEL;
    if (slot_ok && r.secondary_cooldown == 0 && o.target == r.target && (v.lock & 0x01) &&
        v.slots[v.secondary_slot].reload == 0) {
        v.buttons |= 0x02;
        r.secondary_cooldown = 150;
        r.primary_cooldown = 40;
    } else if (r.primary_cooldown == 0 && aim_cosine(o, pos(t)) > 0.95f && within_box(pos(t), 2560.0f)) {
        v.buttons |= 0x01;
    }
}

void ordered_attack(ordered_unit_record& r)
{
    const game_object* tp = record_target(r);
    if (!tp) {
        r.flags &= ~UF_ATTACK;
        r.rest_timer = 100 + rand_int(500);
        return;
    }
    const game_object& t = *tp;
    const object_class& c = *cur_class;
    if (!within_box(pos(t), 1920.0f)) {
        if (--r.counter <= 0) {
            r.flags &= ~UF_ATTACK;
            r.rest_timer = 100 + rand_int(500);
            return;
        }
        ordered_move_to(pos(t), 0.75f * c.max_throttle);
    }
    if (r.primary_cooldown > 0)
        --r.primary_cooldown;
    if (r.secondary_cooldown > 0)
        --r.secondary_cooldown;
    if (cur_object->target != r.target)
        ordered_lock_target(r.target);
    if (cur_vehicle->armor < c.max_armor / 4) {
        r.flags |= UF_FLEE;
        r.counter = 200 + rand_int(200);
        return;
    }
    if (r.flags & UF_POINT) {
        if (--r.counter > 0) {
            if (within_box(r.point, cur_object->radius))
                r.flags &= ~UF_POINT;
            else
                ordered_move_to(r.point, 0.75f * c.max_throttle);
            return;
        }
    }
    const vehicle_state* tv = live_vehicle_record(r.target);
    if (aim_cosine(t, pos(*cur_object)) > 0.9f && tv && (tv->buttons & 0x03)) {
        random_point_near(r.point, pos(t), 1920.0f);
        r.flags |= UF_POINT;
        r.counter = 40 + rand_int(100);
        return;
    }
    ordered_face(pos(t));
    if (aim_cosine(*cur_object, pos(t)) > 0.7f)
        ordered_fire_control(r, t);
}

// A side byte other than 0 or 1 (a damaged record) names no orders.
bool side_ok(const ordered_unit_record& r) { return r.side <= 1; }

int32_t order_available(const ordered_unit_record& r)
{
    if (!side_ok(r))
        return -1;
    for (int32_t e = r.side * 10; e < r.side * 10 + 10; ++e)
        if (order_bytes(e)[CO_ACTIVE])
            return e;
    return -1;
}

void order_take(ordered_unit_record& r, int32_t e)
{
    uint8_t* b = order_bytes(e);
    r.order = e;
    r.order_id = get_le_i32(b + CO_ORDER_ID);
    // Counted in unsigned arithmetic: a peer's count at the top of the range wraps instead of overflowing.
    put_le_i32(b + CO_UNIT_COUNT, int32_t(uint32_t(get_le_i32(b + CO_UNIT_COUNT)) + 1u));
    r.flags |= UF_ORDER;
}

// The order's target while it carries the order's serial, else nullptr (an index outside the pool
// counts as another serial).
const game_object* order_target(const uint8_t* b)
{
    const int32_t t = get_le_i32(b + CO_TARGET);
    if (!valid_object(t) || objects[t].serial != get_le_i32(b + CO_TARGET_SERIAL))
        return nullptr;
    return &objects[t];
}

// Near a point: go on to the roam point, or rest and then pick the next one (draw_point).
template <class Draw>
void rest_or_roam(ordered_unit_record& r, Draw draw_point)
{
    if (r.flags & UF_POINT) {
        ordered_move_to(r.point, 0.5f * cur_class->max_throttle);
        return;
    }
    if (--r.rest_timer > 0) {
        ordered_stop();
        return;
    }
    r.flags |= UF_POINT;
    draw_point();
    r.rest_timer = 100 + rand_int(500);
}

void order_execute(ordered_unit_record& r)
{
    // An entry outside the table (a damaged record) ends the order.
    if (r.order < 0 || r.order >= 20) {
        r.flags &= ~UF_ORDER;
        return;
    }
    const uint8_t* b = order_bytes(r.order);
    if (get_le_i32(b + CO_ORDER_ID) != r.order_id) {
        r.flags &= ~UF_ORDER;
        return;
    }
    const float mt = cur_class->max_throttle;
    switch (b[CO_KIND]) {
    case 4: {
        const game_object* t = order_target(b);
        if (!t) {
            r.flags &= ~UF_ORDER;
            return;
        }
        if (within_box(pos(*t), 1920.0f)) {
            r.target = int32_t(t - objects);
            r.target_serial = t->serial;
            r.flags = (r.flags & ~UF_POINT) | UF_ATTACK;
        } else {
            ordered_move_to(pos(*t), 0.75f * mt);
        }
        return;
    }
    case 6: {
        const game_object* g = order_target(b);
        if (!g) {
            r.flags &= ~UF_ORDER;
            return;
        }
        const int32_t e = ordered_pick_target(r);
        if (e >= 0) {
            start_attack(r, e);
            return;
        }
        if (!within_box(pos(*g), 2560.0f)) {
            ordered_move_to(pos(*g), 0.6f * mt);
            return;
        }
        rest_or_roam(r, [&] { random_point_near(r.point, pos(*g), 2560.0f); });
        return;
    }
    case 7: {
        const int32_t e = ordered_pick_target(r);
        if (e >= 0) {
            start_attack(r, e);
            return;
        }
        float a[3], bb[3];
        for (int k = 0; k < 3; ++k)
            a[k] = get_le_f32(b + CO_POINT_A + 4 * k), bb[k] = get_le_f32(b + CO_POINT_B + 4 * k);
        if (!within_box(a, 1000.0f)) {
            r.flags &= ~UF_POINT;
            ordered_move_to(a, 0.5f * mt);
            return;
        }
        rest_or_roam(r, [&] {
            const float x = a[0] + rand_float(1.0f) * (bb[0] - a[0]);
            const float z = a[2] + rand_float(1.0f) * (bb[2] - a[2]);
            const float h = terrain_height_at(2, x, z);
            r.point[0] = x;
            r.point[1] = h + 100.0f + rand_float(600.0f);
            r.point[2] = z;
        });
        return;
    }
    default:
        r.flags &= ~UF_ORDER;
        return;
    }
}

void ordered_steer()
{
    const uint8_t* s = cur_pilot->unit_state;
    const game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    float m[3], f[3], speed;
    std::memcpy(m, s + 4, 12);
    std::memcpy(f, s + 16, 12);
    std::memcpy(&speed, s + 28, 4);
    steer_begin();
    if (s[0] & 0x01)
        steer_add(m[0] - o.x, m[1] - o.y, m[2] - o.z, 0.0f);
    if (s[0] & 0x02) {
        aim_point[0] = f[0] - o.x, aim_point[1] = f[1] - o.y, aim_point[2] = f[2] - o.z;
        aim_active = 1;
    }
    obstacle_avoid();
    steer_resolve(o.radius);
    if (s[0] & 0x01) {
        const int a = cur_pilot->authority;
        // An authority of -128 (restored games) would wrap when negated.
        const int8_t up = int8_t(a > 127 ? 127 : a < -127 ? -127 : a);
        v.controls[5] = std::fabs(v.speed - speed) < 1.0f ? int8_t(0) : v.speed < speed ? int8_t(-up) : up;
    }
}

} // namespace

void ordered_units_clear() { std::memset(ordered_units, 0, sizeof ordered_units); }

int32_t ordered_unit_create(int32_t object)
{
    vehicle_state* v = live_vehicle_record(object);
    if (!v)
        return -1;
    // A record is free when no kind-1 pilot of the pool names it (records outlive a world).
    bool taken[ORDERED_UNIT_MAX] = {};
    for (int32_t p = 0; p < pilot_count; ++p)
        if (pilots[p].controller_kind == 1 && pilots[p].slot_or_id >= 0 && pilots[p].slot_or_id < ORDERED_UNIT_MAX)
            taken[pilots[p].slot_or_id] = true;
    int32_t id = 0;
    while (id < ORDERED_UNIT_MAX && taken[id])
        ++id;
    if (id == ORDERED_UNIT_MAX)
        return -1;
    const int32_t p = pilot_create(1, id, object);
    if (p < 0)
        return -1;
    pilots[p].flags |= objects[object].class_code & 1;
    pilots[p].words[4] = 0xFFFFFFFFu; // no obstacle
    ordered_unit_record& r = ordered_units[id];
    std::memset(&r, 0, sizeof r);
    r.flags = UF_USED;
    r.object = object;
    r.object_serial = objects[object].serial;
    r.target = -1;
    r.order = -1;
    r.side = objects[object].class_code & 1;
    return p;
}

int32_t ordered_unit_controller()
{
    const int32_t id = cur_pilot->slot_or_id;
    // An id that names no record (restored games) is a unit without a record.
    if (id < 0 || id >= ORDERED_UNIT_MAX)
        return 1;
    ordered_unit_record& r = ordered_units[id];
    if (r.flags == 0)
        return 1;
    vehicle_state* vp = live_vehicle_record(r.object);
    if (!vp || objects[r.object].serial != r.object_serial) {
        r.flags &= ~UF_USED;
        return 1;
    }
    cur_object = &objects[r.object];
    cur_vehicle = vp;
    cur_class = &object_class_table[cur_object->subtype < CLASS_ROWS ? cur_object->subtype : 0];
    vehicle_state& v = *vp;
    const object_class& c = *cur_class;
    v.buttons = 0;

    if (v.state & (VS_BAY | VS_HANGAR)) {
        ordered_bay_service(r);
        return 0;
    }
    if (v.toggles & TG_AUTOPILOT) {
        if (v.state & VS_DOCKED)
            r.counter = 0;
        else if (--r.counter <= 0)
            dock_cancel();
        return 0;
    }
    // Low armor or energy sends the unit to refuel, except that an attacking unit whose armor runs
    // low flees first (and ends its attack), and a fleeing unit keeps its flee counter. Setting the
    // refuel flag (and a new counter) on every such tick would keep the attack's own flee check
    // from ever being reached and any flee from ending by time; the refuel follows the flee.
    if (!(r.flags & UF_FLEE)) {
        if ((r.flags & UF_ATTACK) && v.armor < c.max_armor / 4) {
            r.flags = (r.flags | UF_FLEE) & ~UF_ATTACK;
            r.counter = 200 + rand_int(200);
        } else if (v.energy < c.max_energy / 4 || v.armor < c.max_armor / 4) {
            r.flags |= UF_REFUEL;
            r.counter = 1000 + rand_int(500);
        }
    }
    cur_pilot->unit_state[0] = 0;
    axes_from_angles(cur_axes, pose_of(*cur_object));

    if (r.flags & UF_FLEE) {
        ordered_flee(r);
    } else if (r.flags & UF_REFUEL) {
        ordered_go_refuel(r);
    } else if (r.flags & UF_ATTACK) {
        ordered_react(r);
        ordered_attack(r);
    } else if (r.flags & UF_ORDER) {
        order_execute(r);
    } else if (const int32_t e = order_available(r); e >= 0) {
        order_take(r, e);
    } else {
        ordered_roam(r);
    }
    ordered_steer();
    return 0;
}

// Side and index name the entry. The target (attack, guard) and the patrol box of an active order
// come from a peer: a target that is not the live object of that serial, or a box that is not
// finite or leaves the map, is refused so that the entry and its units keep the order they have.
void commander_order_apply(const uint8_t* p)
{
    const int32_t side = get_le_i32(p + CO_SIDE), index = get_le_i32(p + CO_INDEX);
    bool ok = side >= 0 && side <= 1 && index >= 0 && index <= 9;
    if (ok && p[CO_ACTIVE]) {
        const uint8_t kind = p[CO_KIND];
        if (kind == 4 || kind == 6) {
            const int32_t t = get_le_i32(p + CO_TARGET);
            ok = valid_object(t) && (objects[t].flags & OF_LIVE) && objects[t].serial == get_le_i32(p + CO_TARGET_SERIAL);
        } else if (kind == 7) {
            for (int k = 0; k < 6 && ok; ++k) {
                const float f = get_le_f32(p + CO_POINT_A + 4 * k);
                // x and z (k = 0, 2, 3, 5) must lie on the map; y only be finite.
                ok = std::isfinite(f) && (k == 1 || k == 4 || std::fabs(f) <= MAP_HALF);
            }
        }
    }
    if (!ok) {
        ++game_events_dropped;
        return;
    }
    std::memcpy(&commander_orders[side * 10 + index], p, sizeof(commander_order));
}
