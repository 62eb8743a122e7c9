// The AI pilot (controller kind 2): hangar and bay refuelling, reactions to hits, the task being
// carried out now (fly, follow, attack, dock, repair, pick up, keep away, blow up) and the standing
// order that chooses the next task (go, follow, escort, patrol, harvest, build, carry home).
#include "detmath/convert.h"
#include "sim/ai.h"
#include "sim/combat.h"
#include "sim/control.h"
#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// Order and task records share this layout (the order lives in the pilot's order fields, the
// task in its task bytes).
struct ai_record {
    uint8_t kind;
    uint8_t status; // 0 new, 1 running, 2 done
    uint8_t spare[2];
    int32_t target;
    int32_t target_serial;
    float a[3];
    float b[3];
};
static_assert(sizeof(ai_record) == 36);
static_assert(sizeof(pilot::task) == sizeof(ai_record));

constexpr uint8_t ST_NEW = 0, ST_RUNNING = 1, ST_DONE = 2;
constexpr uint8_t PF_WAITING = 0x08;
constexpr int32_t REFUEL_STEP = 1000;
constexpr int32_t HANGAR_WAIT = 150;
constexpr float MAP_EDGE = 40960.0f;

// The self-destruct blast, one row per side (class code bit 0); the pilot reads the row's area
// damage and radius.
debris_class blast_row()
{
    debris_class r{};
    r.wreck_splash_damage = 1800000.0f;
    r.wreck_splash_radius = 2240.0f;
    return r;
}
const debris_class self_destruct_blast[2] = {blast_row(), blast_row()};

ai_record task; // the current pilot's task while ai_pilot runs

ai_record task_get(const pilot& p)
{
    ai_record r;
    std::memcpy(&r, p.task, sizeof r);
    return r;
}
void task_put(pilot& p, const ai_record& r) { std::memcpy(p.task, &r, sizeof r); }

ai_record order_copy(const pilot& p)
{
    ai_record r{};
    r.kind = p.order_kind;
    r.status = p.order_status;
    r.target = p.order_target;
    r.target_serial = p.order_target_serial;
    for (int k = 0; k < 3; ++k)
        r.a[k] = p.point_a[k], r.b[k] = p.point_b[k];
    return r;
}

int32_t own_index() { return int32_t(cur_object - objects); }
int32_t& countdown() { return reinterpret_cast<int32_t&>(cur_pilot->words[PW_COUNTDOWN]); }
int32_t& work_cell() { return reinterpret_cast<int32_t&>(cur_pilot->words[PW_WORK]); }
pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }
const object_class& class_of(const game_object& o) { return object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0]; }

// Targets come from spawn records, scripts and snapshots: an index is used only while it is in
// the pool, live and still carries the stored serial.
bool target_ok(int32_t i, int32_t serial)
{
    return i >= 0 && i < OBJECT_CAPACITY && (objects[i].flags & OF_LIVE) && objects[i].serial == serial;
}
bool task_target_ok() { return target_ok(task.target, task.target_serial); }
bool order_target_ok() { return target_ok(cur_pilot->order_target, cur_pilot->order_target_serial); }
// A dock target: a live structure with a base record, of the stored serial.
bool bay_ok(int32_t i, int32_t serial) { return target_ok(i, serial) && dock_base(i) >= 0; }

// The side's base command as a dock task target (-1 when the side has none).
void dock_at_base_command()
{
    const int32_t cmd = sides[cur_pilot->flags & 1].words[7];
    task.kind = 11;
    task.status = ST_RUNNING;
    if (dock_base(cmd) >= 0) {
        task.target = cmd;
        task.target_serial = objects[cmd].serial;
    } else {
        task.target = -1;
        task.target_serial = 0;
    }
}

void mission_finish_event(int32_t other) { mission_event(13, own_index(), other, 0); }

void order_start()
{
    cur_pilot->order_status = ST_RUNNING;
    task = order_copy(*cur_pilot);
}

void order_finish()
{
    cur_pilot->order_status = ST_DONE;
    mission_finish_event(-1);
}

// Moves 1000 energy a tick from the base of the vehicle's dock into the vehicle; false when the
// refuelling has ended (full, the stock below 1000, or no base).
bool refuel_step()
{
    vehicle_state& v = *cur_vehicle;
    const int32_t b = dock_base(v.dock_target);
    if (b < 0 || v.energy > cur_class->max_energy - REFUEL_STEP || bases[b].energy < REFUEL_STEP)
        return false;
    bases[b].energy -= REFUEL_STEP;
    v.energy += REFUEL_STEP;
    return true;
}

float own_radius() { return cur_object->radius; }

void resolve_own() { steer_resolve(own_radius()); }

// ---------------------------------------------------------------------------------------------
// Tasks.

// Go to point A: done within n on every axis (and, precisely, slower than 0.5 on every axis).
void task_go(float n, float w, float m, bool precise)
{
    const game_object& o = *cur_object;
    const float g[3] = {task.a[0] - o.x, task.a[1] - o.y, task.a[2] - o.z};
    bool done = std::fabs(g[0]) < n && std::fabs(g[1]) < n && std::fabs(g[2]) < n;
    if (precise)
        done = done && std::fabs(o.vx) < 0.5f && std::fabs(o.vy) < 0.5f && std::fabs(o.vz) < 0.5f;
    if (done)
        task.status = ST_DONE;
    // The unit keeps steering at its point on the tick it arrives (the order picks the next task).
    steer_add(g[0], g[1], g[2], w);
    obstacle_avoid();
    steer_resolve(m);
}

void task_hover()
{
    const game_object& o = *cur_object;
    if (std::fabs(o.vx) < 1.0f && std::fabs(o.vy) < 1.0f && std::fabs(o.vz) < 1.0f)
        task.status = ST_DONE;
    obstacle_avoid();
    resolve_own();
}

void task_follow(bool face)
{
    if (!task_target_ok()) {
        task.status = ST_DONE;
        return;
    }
    const game_object& o = *cur_object;
    const game_object& t = objects[task.target];
    const float tp[3] = {t.x + 10.0f * t.vx, t.y + 10.0f * t.vy, t.z + 10.0f * t.vz};
    steer_add(tp[0] - o.x, tp[1] - o.y, tp[2] - o.z, 500.0f);
    const float s = o.radius + t.radius;
    const float sep[3] = {o.x + 10.0f * o.vx - tp[0], o.y + 10.0f * o.vy - tp[1], o.z + 10.0f * o.vz - tp[2]};
    const float m = fast_distance(sep[0], sep[1], sep[2]);
    const float w = s - m + 2560.0f;
    if (w > 2560.0f)
        steer_add(sep[0], sep[1], sep[2], w);
    if (face) {
        aim_point[0] = t.x - o.x, aim_point[1] = t.y - o.y, aim_point[2] = t.z - o.z;
        aim_active = 1;
    }
    obstacle_avoid();
    resolve_own();
}

// Sensor range of a target seen from the current vehicle (0 when it has no record to read).
float sensor_range_of(const game_object& c)
{
    const bool sonar = cur_vehicle->toggles & TG_SONAR;
    float r = 0.0f;
    if ((c.kind & OK_VEHICLE_RECORD) && c.record >= 0 && c.record < vehicle_count)
        r = sonar ? class_of(c).sonar_echo_range : vehicles[c.record].noise;
    else if ((c.kind & OK_STRUCTURE) && c.record >= 0 && c.record < structure_count)
        r = sonar ? structures[c.record].echo : structures[c.record].signature;
    return r / cur_class->sensor_divisor;
}

float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void task_attack()
{
    if (!task_target_ok()) {
        task.status = ST_DONE;
        return;
    }
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const game_object& t = objects[task.target];
    const float dx = t.x - o.x, dy = t.y - o.y, dz = t.z - o.z;
    const float d2 = dx * dx + dy * dy + dz * dz;
    if (o.target != task.target && (t.flags & ((o.class_code & 1) ? OF_KNOWN_ECO : OF_KNOWN_PRO))) {
        const float r = sensor_range_of(t);
        if (d2 < r * r || d2 < 6553600.0f) {
            set_object_target(own_index(), task.target);
        } else {
            task.status = ST_DONE; // lost
        }
    }
    const float g[3] = {t.x + 10.0f * t.vx - (o.x + 10.0f * o.vx), t.y + 10.0f * t.vy - (o.y + 10.0f * o.vy),
                        t.z + 10.0f * t.vz - (o.z + 10.0f * o.vz)};
    const float n = fast_distance(g[0], g[1], g[2]) - o.radius - t.radius;
    if (n > 1920.0f) {
        steer_add(g[0], g[1], g[2], n - 1920.0f);
        obstacle_avoid();
        resolve_own();
        return;
    }
    steer_add(-g[0], -g[1], -g[2], 1920.0f - n);
    if ((t.kind & OK_STRUCTURE) && g[1] > 0.0f)
        steer_add(0.0f, 100.0f, 0.0f, 0.0f);
    aim_point[0] = g[0], aim_point[1] = g[1], aim_point[2] = g[2];
    aim_active = 1;

    const uint8_t s2 = v.secondary_slot;
    // A selected slot outside the ten (snapshot) holds nothing to fire.
    const bool secondary_ready = s2 < 10 && v.slots[s2].rounds > 0 && weapon_slot_row(v.slots[s2]) != 0 &&
                                 v.slots[s2].reload <= 0;
    if ((v.lock & 0x01) && secondary_ready) {
        v.buttons |= 0x02;
        countdown() = 60;
    } else if (countdown() > 0) {
        // The primary waits while the countdown runs and fires from the tick after it reaches 0.
        --countdown();
    } else {
        const float l[3] = {dot(g, cur_axes), dot(g, cur_axes + 3), dot(g, cur_axes + 6)};
        if (4.0f * cur_class->half_extent[2] < l[2] && l[2] < 2560.0f) {
            if (std::fabs(l[0]) < t.radius && std::fabs(l[1]) < t.radius)
                v.buttons |= 0x01;
        } else {
            steer_add(300.0f * cur_axes[6], 300.0f * cur_axes[7], 300.0f * cur_axes[8], 300.0f);
        }
    }

    // Out of the target's line of fire.
    float ax[9];
    axes_from_angles(ax, pose_of(t));
    const float tt[3] = {dot(g, ax), dot(g, ax + 3), dot(g, ax + 6)};
    const float lim = 8.0f * o.radius;
    if (-2560.0f < tt[2] && tt[2] < 0.0f && std::fabs(tt[0]) < lim && std::fabs(tt[1]) < lim)
        steer_add(-(tt[0] * ax[0] + tt[1] * ax[3]), -(tt[0] * ax[1] + tt[1] * ax[4]), -(tt[0] * ax[2] + tt[1] * ax[5]),
                  300.0f);
    obstacle_avoid();
    resolve_own();
}

void task_self_destruct()
{
    game_object& o = *cur_object;
    if (std::fabs(task.a[0] - o.x) < 500.0f && std::fabs(task.a[1] - o.y) < 500.0f && std::fabs(task.a[2] - o.z) < 500.0f) {
        const debris_class& row = self_destruct_blast[o.class_code & 1];
        // The blast may rewrite the task point of any pilot on this task (this one too).
        task_put(*cur_pilot, task);
        splash_damage(own_index(), row.wreck_splash_damage, row.wreck_splash_radius, KILLER_AREA);
        task = task_get(*cur_pilot);
        cur_vehicle->armor = -1;
        task.status = ST_DONE;
        mission_finish_event(-1);
    }
    steer_add(task.a[0] - o.x, task.a[1] - o.y, task.a[2] - o.z, 500.0f);
    obstacle_avoid();
    resolve_own();
}

// Engages the docking autopilot toward the task's bay; a target that is no usable bay cancels the
// dock and ends the task.
void dock_toward_target()
{
    if (!bay_ok(task.target, task.target_serial)) {
        dock_cancel();
        task.status = ST_DONE;
        return;
    }
    dock_engage(task.target);
}

void task_dock()
{
    if (cur_vehicle->state & VS_DOCKED) {
        task.status = ST_DONE;
        return;
    }
    dock_toward_target();
}

void task_dock_refuel()
{
    const vehicle_state& v = *cur_vehicle;
    if (v.state & VS_BAY) {
        task.kind = 27;
        return;
    }
    if (v.state & VS_DOCKED)
        return;
    dock_toward_target();
}

void task_bay_refuel()
{
    if (refuel_step())
        return;
    if (vehicle_undock(own_index()))
        task.status = ST_DONE;
}

void task_repair()
{
    if (!task_target_ok()) {
        task.status = ST_DONE;
        return;
    }
    const game_object& o = *cur_object;
    const game_object& t = objects[task.target];
    const float g[3] = {t.x - o.x, t.y - o.y, t.z - o.z};
    aim_point[0] = g[0], aim_point[1] = g[1], aim_point[2] = g[2];
    aim_active = 1;
    const float near = o.radius + t.radius + 320.0f;
    if (!(std::fabs(g[0]) < near && std::fabs(g[1]) < near && std::fabs(g[2]) < near)) {
        steer_add(g[0], g[1], g[2], 500.0f);
        obstacle_avoid();
        steer_resolve(t.radius);
        return;
    }
    level_and_brake();
    vehicle_state& v = *cur_vehicle;
    const int32_t rate = cur_class->repair_rate;
    const bool energy = v.energy >= cur_class->repair_energy;
    if ((t.kind & OK_VEHICLE_RECORD) && t.record >= 0 && t.record < vehicle_count) {
        vehicle_state& tv = vehicles[t.record];
        if (energy && tv.armor <= class_of(t).max_armor - rate) {
            tv.armor += rate;
            v.energy -= cur_class->repair_energy;
            return;
        }
    } else if ((t.kind & OK_STRUCTURE) && t.record >= 0 && t.record < structure_count) {
        structure_record& s = structures[t.record];
        if (energy && s.hit_points <= s.max_hit_points - rate) {
            s.hit_points += rate;
            v.energy -= cur_class->repair_energy;
            return;
        }
    }
    task.status = ST_DONE;
}

void task_pick_up()
{
    if (!task_target_ok()) {
        task.status = ST_DONE;
        return;
    }
    const game_object& o = *cur_object;
    game_object& t = objects[task.target];
    const float g[3] = {t.x - (o.x + 10.0f * o.vx), t.y - (o.y + 10.0f * o.vy), t.z - (o.z + 10.0f * o.vz)};
    if (std::fabs(g[0]) < 320.0f && std::fabs(g[2]) < 320.0f && -1000.0f < g[1] && g[1] < 0.0f) {
        steer_add(g[0], 0.0f, g[2], 0.0f);
        object_attach_offset(task.target, own_index(), 0.0f, 0.0f, 0.0f);
        const float d[3] = {o.x - t.x, o.y - t.y, o.z - t.z};
        if (std::fabs(d[0]) < 50.0f && std::fabs(d[2]) < 50.0f && 0.0f < d[1] && d[1] < 50.0f) {
            task.status = ST_DONE;
        } else {
            const float len = fast_distance(d[0], d[1], d[2]);
            // Both at one point: nothing to winch along (3 / 0 would make the velocity NaN).
            if (len > 0.0f) {
                const float f = 3.0f / len;
                t.vx = d[0] * f, t.vy = d[1] * f, t.vz = d[2] * f;
                t.pitch += f * wrap_angle(o.pitch - t.pitch);
                t.yaw += f * wrap_angle(o.yaw - t.yaw);
                t.roll += f * wrap_angle(o.roll - t.roll);
            }
        }
    } else {
        steer_add(g[0], g[1] + 600.0f, g[2], 500.0f);
    }
    obstacle_avoid();
    resolve_own();
}

void task_keep_away()
{
    if (!task_target_ok()) {
        task.status = ST_DONE;
        return;
    }
    const game_object& o = *cur_object;
    const game_object& t = objects[task.target];
    const float g[3] = {o.x - t.x, o.y - t.y, o.z - t.z};
    const float d = fast_distance(g[0], g[1], g[2]);
    if (d <= 6720.0f) {
        const float k = 6720.0f / d;
        steer_add(g[0] * k, g[1] * k, g[2] * k, 500.0f);
        steer_add(500.0f * cur_axes[6], 500.0f * cur_axes[7], 500.0f * cur_axes[8], 500.0f);
        obstacle_avoid();
        resolve_own();
        return;
    }
    level_and_brake();
    if (std::fabs(cur_vehicle->speed) < 5.0f)
        task.status = ST_DONE;
}

void task_run()
{
    cur_vehicle->buttons = 0;
    switch (task.kind) {
    case 0: task_hover(); break;
    case 1: case 20: case 21: case 22: case 23: case 24: task_go(50.0f, 2000.0f, 320.0f, true); break;
    case 3: case 17: case 19: task_go(500.0f, 500.0f, 320.0f, false); break;
    case 2: task_follow(true); break;
    case 6: task_follow(false); break;
    case 4: task_attack(); break;
    case 9: task_self_destruct(); break;
    case 11: task_dock(); break;
    case 26: task_dock_refuel(); break;
    case 27: task_bay_refuel(); break;
    case 14: task_repair(); break;
    case 15: task_pick_up(); break;
    case 16: task_keep_away(); break;
    default: task.status = ST_DONE; break; // 5, 7, 8, 10, 12, 13, 18, 25 and above 27
    }
}

// ---------------------------------------------------------------------------------------------
// Orders.

// Map cell (row x 256 + column) of a world point, -1 when the point lies off the map.
int32_t map_cell_of(const float* p)
{
    if (!(p[0] >= -MAP_EDGE && p[0] <= MAP_EDGE && p[2] >= -MAP_EDGE && p[2] <= MAP_EDGE))
        return -1;
    const int32_t c = trunc_i32((p[0] + MAP_EDGE) * 0.003125f), r = trunc_i32((MAP_EDGE - p[2]) * 0.003125f);
    if (c < 0 || c >= MAP_SIDE || r < 0 || r >= MAP_SIDE)
        return -1;
    return r * MAP_SIDE + c;
}

float ground_at(float x, float z) { return terrain_height_at(2, x, z); }

void task_point(float x, float y, float z) { task.a[0] = x, task.a[1] = y, task.a[2] = z; }

void order_patrol()
{
    pilot& pl = *cur_pilot;
    if (pl.order_status == ST_NEW || task.status == ST_DONE) {
        pl.order_status = ST_RUNNING;
        task = order_copy(pl);
        task.kind = 19;
        task.status = ST_RUNNING;
        const float* A = pl.point_a;
        const float* B = pl.point_b;
        const float x = A[0] + rand_float(1.0f) * (B[0] - A[0]);
        const float z = A[2] + rand_float(1.0f) * (B[2] - A[2]);
        float y = A[1] + rand_float(1.0f) * (B[1] - A[1]);
        const float top = float(20 * (30000 - cur_class->shallow_limit));
        const float bottom = float(20 * (30000 - cur_class->depth_limit));
        y = std::fmin(y, top);
        y = std::fmax(y, bottom);
        y = std::fmax(y, ground_at(x, z) + 200.0f);
        task_point(x, y, z);
    }
    if (task.status == ST_RUNNING && (cur_object->class_code == 11 || cur_object->class_code == 12)) {
        const int32_t c = ai_target_scan();
        if (c >= 0 && task.kind != 4) {
            task.kind = 4;
            task.target = c;
            task.target_serial = objects[c].serial;
            task.status = ST_RUNNING;
        }
    }
}

void order_escort()
{
    pilot& pl = *cur_pilot;
    if (pl.order_status == ST_NEW || task.status == ST_DONE)
        order_start();
    if (!order_target_ok()) {
        order_finish();
        return;
    }
    if (task.kind == 4 && task.status == ST_RUNNING && task_target_ok()) {
        const game_object& e = objects[pl.order_target];
        const game_object& a = objects[task.target];
        const float dx = a.x + 10.0f * a.vx - e.x, dy = a.y + 10.0f * a.vy - e.y, dz = a.z + 10.0f * a.vz - e.z;
        if (dx * dx + dy * dy + dz * dz >= 2560.0f * 2560.0f)
            task = order_copy(pl);
    }
}

void order_carry_home()
{
    pilot& pl = *cur_pilot;
    if (pl.order_status == ST_NEW) {
        order_start();
        task.status = ST_RUNNING;
    }
    if (task.kind == 15 && task.status == ST_RUNNING) {
        const int32_t t = task.target;
        if (t < 0 || t >= OBJECT_CAPACITY || objects[t].serial != task.target_serial || (objects[t].flags & OF_PASS)) {
            task.status = ST_DONE;
            order_finish();
        }
        return;
    }
    if (task.status != ST_DONE)
        return;
    // The pick-up also ends when its target is gone: then there is nothing to carry.
    if (!task_target_ok()) {
        order_finish();
        return;
    }
    const int32_t t = task.target;
    game_object& c = objects[t];
    c.flags |= OF_PASS | OF_DESTROY_AT_ZERO | OF_HIDDEN;
    object_attach(t, own_index(), 0, 0, 0, 0, 0, 0);
    cur_vehicle->cargo_role = c.class_code;
    cur_vehicle->carried_object = t;
    dock_at_base_command();
    pl.order_status = ST_DONE;
}

void harvest_collect()
{
    pilot& pl = *cur_pilot;
    float* A = pl.point_a;
    vehicle_state& v = *cur_vehicle;
    A[1] = ground_at(A[0], A[2]);
    for (int k = 0; k < 3; ++k) {
        const int32_t life = 50 + rand_int2(100);
        const float vz = rand_float2(6.0f) - 3.0f, vy = rand_float2(6.0f) - 3.0f, vx = rand_float2(6.0f) - 3.0f;
        const float size = rand_float2(6.0f) + 3.0f;
        particle_spawn(A[0], A[1], A[2], size, size, 0, vx, vy, vz, 0, 0, 0, 201, life);
    }
    {
        const float vz = rand_float2(2.0f) - 1.0f, vy = rand_float2(2.0f), vx = rand_float2(2.0f) - 1.0f;
        // Sizes 60 and 60, flash kind 2; no growth.
        particle_spawn(A[0], A[1], A[2], 60.0f, 60.0f, 2.0f, vx, vy, vz, 0, 0, 0, 207, 62);
    }
    if (++countdown() < 10)
        return;
    countdown() = 0;
    if (v.resource_load > cur_class->resource_capacity - 100000) {
        task.kind = 21;
        task_point(A[0], A[1] + 600.0f, A[2]);
        task.status = ST_RUNNING;
        return;
    }
    const int32_t cell = map_cell_of(A);
    // A point off the map has no resource and no site around it: as when none is found.
    if (cell >= 0) {
        work_cell() = cell;
        if (build_site_map[cell] > 0) {
            --build_site_map[cell];
            v.resource_load += 100000;
            sonar_mark_add(A[0], A[1], A[2], 20);
            return;
        }
        if (find_build_site(cell)) {
            const int32_t c = found_build_site[0], r = found_build_site[1];
            A[0] = float((c - 128) * 320 + 160);
            A[2] = float((128 - r) * 320 - 160);
            A[1] = ground_at(A[0], A[2]);
            task_point(A[0], A[1] + 100.0f, A[2]);
            task.status = ST_RUNNING;
            countdown() = 0;
            return;
        }
    }
    dock_at_base_command();
    order_finish();
}

void order_harvest()
{
    pilot& pl = *cur_pilot;
    const float* A = pl.point_a;
    if (pl.order_status == ST_NEW) {
        pl.order_status = ST_RUNNING;
        task.kind = 0;
        task.status = ST_DONE;
        return;
    }
    if (task.status != ST_DONE)
        return;
    switch (task.kind) {
    case 17:
        task.kind = 20;
        task_point(A[0], A[1] + 100.0f, A[2]);
        task.status = ST_RUNNING;
        countdown() = 0;
        break;
    case 20:
        task.kind = 24;
        task.status = ST_RUNNING;
        countdown() = 0;
        break;
    case 24: harvest_collect(); break;
    case 21: dock_at_base_command(); break;
    case 11:
        task.kind = 0;
        task.status = ST_RUNNING;
        break;
    default:
        task = order_copy(pl);
        task.kind = 17;
        task.a[1] += 600.0f;
        break;
    }
}

// The layer-3 heights of the work cell and its right, lower and lower-right neighbours move one
// step toward their average; true when they were all equal already. Neighbours off the map are
// left out (the average is over the cells that exist).
bool level_site(int32_t cell)
{
    const int c0 = cell % MAP_SIDE, r0 = cell / MAP_SIDE;
    uint8_t* h[4];
    int n = 0;
    for (int dr = 0; dr <= 1; ++dr)
        for (int dc = 0; dc <= 1; ++dc) {
            const int c = c0 + dc, r = r0 + dr;
            if (c < MAP_SIDE && r < MAP_SIDE)
                h[n++] = &terrain_map[(size_t(r) * MAP_SIDE + size_t(c)) * TERRAIN_CELL_BYTES + 2];
        }
    int sum = 0;
    bool equal = true;
    for (int k = 0; k < n; ++k) {
        sum += *h[k];
        equal = equal && *h[k] == *h[0];
    }
    const int aim = sum / n;
    for (int k = 0; k < n; ++k) {
        if (*h[k] < aim)
            ++*h[k];
        else if (*h[k] > aim)
            --*h[k];
    }
    window_origin_key = -1;
    return equal;
}

// Places the kit the vehicle carries on the site; returns false when the kit builds nothing.
bool build_kit(int32_t cell)
{
    pilot& pl = *cur_pilot;
    game_object& o = *cur_object;
    const uint8_t role = cur_vehicle->cargo_role;
    const int c = cell % MAP_SIDE, r = cell / MAP_SIDE;
    if (role == 19 || role == 20) {
        // The level's turret placement (ground texture, base, turret on it, gunner and first
        // stores) at the site; then the base starts at the builder and glides to the site. The site
        // is the work cell's centre (point A itself for the cell-centred points orders carry).
        const int32_t t = structure_place(c, r, 2, role);
        pl.order_target = t;
        pl.order_target_serial = t >= 0 ? objects[t].serial : 0;
        if (t < 0)
            return true;
        const int32_t base = objects[t].parent;
        if (base >= 0 && base < OBJECT_CAPACITY) {
            game_object& b = objects[base];
            b.vx = b.x, b.vy = b.y, b.vz = b.z; // goal position
            b.spin_pitch = b.spin_yaw = b.spin_roll = 0.0f; // goal angles
            b.x = o.x, b.y = o.y, b.z = o.z;
            b.pitch = o.pitch, b.yaw = o.yaw, b.roll = o.roll;
            b.flags |= OF_PASS;
            object_region_update(base);
            object_attach(t, base, 0, 65, 0, 0, 0, 0);
        }
        objects[t].flags |= OF_PASS;
        return true;
    }
    if (role == 63 || role == 64) {
        terrain_map[size_t(cell) * TERRAIN_CELL_BYTES + 5] = uint8_t(ground_tile_last);
        const float* A = pl.point_a;
        const int32_t s = object_spawn(o.x, o.y, o.z, o.pitch, o.yaw, o.roll, A[0], ground_at(A[0], A[2]), A[2], 0, 0, 0,
                                       role, 0, 0, 1);
        pl.order_target = s;
        pl.order_target_serial = s >= 0 ? objects[s].serial : 0;
        if (s >= 0)
            objects[s].flags |= OF_PASS;
        return true;
    }
    return false;
}

void build_finish()
{
    pilot& pl = *cur_pilot;
    dock_at_base_command();
    pl.order_status = ST_DONE;
    mission_finish_event(pl.order_target);
}

void build_work()
{
    pilot& pl = *cur_pilot;
    const float* A = pl.point_a;
    task.status = ST_RUNNING;
    const float x = A[0] + rand_float(320.0f) - 160.0f;
    const float z = A[2] + rand_float(320.0f) - 160.0f;
    const float y = ground_at(x, z);
    const int32_t life = 20 + rand_int2(300);
    const float vz = rand_float2(2.0f) - 1.0f, vy = rand_float2(2.0f) - 1.0f, vx = rand_float2(2.0f) - 1.0f;
    const float size = rand_float2(6.0f) + 3.0f;
    particle_spawn(x, y, z, size, size, 0, vx, vy, vz, 0, 0, 0, 201, life);
    if (++countdown() < 20)
        return;
    countdown() = 0;
    const int32_t cell = map_cell_of(A);
    // A site off the map can be neither levelled nor built on: nothing to build.
    if (cell >= 0) {
        work_cell() = cell;
        if (!level_site(cell))
            return;
        if (build_kit(cell)) {
            cur_vehicle->cargo_role = 0;
            task.kind = 1;
            return;
        }
    }
    task.kind = 21;
    task_point(A[0], A[1] + 900.0f, A[2]);
    task.status = ST_RUNNING;
    pl.order_target = -1;
}

void order_build()
{
    pilot& pl = *cur_pilot;
    float* A = pl.point_a;
    if (pl.order_status == ST_NEW) {
        if (task.kind != 21) {
            pl.order_status = ST_RUNNING;
            task.kind = 0;
            task.status = ST_DONE;
            return;
        }
        // A task 21 only runs under a started order: the order starts so that the unit climbs and
        // then goes home (below).
        pl.order_status = ST_RUNNING;
    }
    if (task.status != ST_DONE)
        return;
    switch (task.kind) {
    case 17:
        task.kind = 20;
        task_point(A[0], A[1] + 800.0f, A[2]);
        task.status = ST_RUNNING;
        break;
    case 20:
        task.kind = 23;
        task.status = ST_RUNNING;
        countdown() = 0;
        break;
    case 23: build_work(); break;
    case 1:
        if (order_target_ok()) {
            if (objects[pl.order_target].flags & OF_PASS) {
                task.status = ST_RUNNING;
            } else {
                task.kind = 21;
                task_point(A[0], A[1] + 900.0f, A[2]);
                task.status = ST_RUNNING;
            }
        } else {
            build_finish();
        }
        break;
    case 21: build_finish(); break;
    default:
        task = order_copy(pl);
        task.kind = 17;
        A[1] = ground_at(A[0], A[2]);
        task.a[1] = A[1] + 900.0f;
        break;
    }
}

void order_run()
{
    pilot& pl = *cur_pilot;
    switch (pl.order_kind) {
    case 0: case 11: case 3:
        if (pl.order_status == ST_NEW) {
            if (pl.order_kind == 3)
                pl.point_a[1] = ground_at(pl.point_a[0], pl.point_a[2]) + 500.0f;
            order_start();
        } else if (task.status == ST_DONE) {
            order_finish();
        }
        break;
    case 2: case 4:
        if (pl.order_status == ST_NEW)
            order_start();
        if (!order_target_ok() || pl.order_target == own_index())
            order_finish();
        break;
    case 16: case 26:
        if (pl.order_status == ST_NEW)
            order_start();
        if (!order_target_ok())
            order_finish();
        break;
    case 14:
        if (pl.order_status == ST_NEW)
            order_start();
        if (task.status == ST_DONE)
            order_finish();
        if (!order_target_ok())
            order_finish();
        break;
    case 9:
        if (pl.order_status == ST_NEW)
            order_start();
        break;
    case 6: order_escort(); break;
    case 7: case 10: order_patrol(); break;
    case 8: order_harvest(); break;
    case 12: order_build(); break;
    case 15: order_carry_home(); break;
    case 1: case 5: case 13: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25:
        task.kind = 0;
        task.status = ST_RUNNING;
        order_finish();
        break;
    default: break; // no order of that kind (outside input): the unit holds its position
    }
}

// Hits logged last tick on this unit (or, escorting, on the escorted object) turn it on the
// shooter.
void react_to_hits()
{
    pilot& pl = *cur_pilot;
    const int32_t own = own_index();
    const uint8_t code = cur_object->class_code;
    const bool fights = (code >= 1 && code <= 6) || code == 11 || code == 12;
    // Hits on the escorted object count only while it is still there with its serial: once it is
    // gone (the finished order keeps kind 6), hits on whatever object takes its pool slot are not
    // the escort's business.
    const bool escort = pl.order_kind == 6 && order_target_ok();
    const int32_t n = mission_event_count < MISSION_EVENT_LOG_MAX ? mission_event_count : MISSION_EVENT_LOG_MAX;
    for (int32_t k = 0; k < n; ++k) {
        const mission_event_record& e = mission_event_log[k];
        if (e.type != 1 && e.type != 2)
            continue;
        if (e.other != own && !(escort && e.other == pl.order_target))
            continue;
        const vehicle_state* sv = live_vehicle_record(e.object);
        if (!sv || sv->pilot < 0 || sv->pilot >= pilot_count || pilots[sv->pilot].slot_or_id != e.value)
            continue;
        if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && !((objects[e.object].class_code ^ code) & 1))
            continue;
        if (!fights)
            continue;
        task.kind = 4;
        task.target = e.object;
        task.target_serial = objects[e.object].serial;
        task.status = ST_RUNNING;
        mission_event(14, own, -1, 0);
    }
}

} // namespace

int32_t ai_pilot()
{
    pilot& pl = *cur_pilot;
    // Gone: no object, a stale serial, or (snapshot) an object that is no vehicle.
    vehicle_state* vs = live_vehicle_record(pl.object);
    if (!vs || objects[pl.object].serial != pl.object_serial)
        return 1;
    cur_object = &objects[pl.object];
    cur_vehicle = vs;
    cur_class = &object_class_table[cur_object->subtype < CLASS_ROWS ? cur_object->subtype : 0];
    vehicle_state& v = *cur_vehicle;
    v.toggles = uint8_t((v.toggles | TG_ENGINE | TG_LAMPS) & ~(TG_REPAIR | TG_SONAR));
    task = task_get(pl);

    if (v.state & VS_HANGAR) {
        if (pl.flags & PF_WAITING) {
            if (countdown() > 0)
                --countdown();
            else
                vehicle_undock(own_index());
        } else {
            if (pl.order_status == ST_DONE)
                return 1;
            if (refuel_step())
                return 0;
            pl.flags |= PF_WAITING;
            countdown() = HANGAR_WAIT;
            pl.order_status = ST_NEW;
            return 0;
        }
    } else if (v.state & VS_BAY) {
        if (refuel_step())
            return 0;
        vehicle_undock(own_index());
        task.status = ST_DONE;
        task_put(pl, task);
        return 0;
    }
    if (v.state & VS_DOCKED) {
        if (pl.order_kind == 11)
            pl.order_status = ST_DONE;
        return 0;
    }

    axes_from_angles(cur_axes, pose_of(*cur_object));
    react_to_hits();
    steer_begin();
    obstacle_scan();
    if (task.status == ST_RUNNING && pl.order_status != ST_NEW) {
        if (task.kind != 11 && task.kind != 26)
            v.toggles &= uint8_t(~TG_AUTOPILOT);
        task_run();
    } else {
        obstacle_avoid();
        resolve_own();
    }
    if (pl.order_status != ST_DONE)
        order_run();
    task_put(pl, task);
    return 0;
}
