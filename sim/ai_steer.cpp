// Computer pilots' steering: a list of weighted wishes resolved into the six control bytes (terrain
// look-ahead and depth band included), the bang-bang turn, pitch, slide and throttle laws with their
// overshoot damping, and the two slow searches of object_list (nearest obstacle, next enemy).
#include "sim/ai.h"

#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "sim/sim.h"

#include <cmath>
#include <cstring>

steer_entry steer_list[STEER_LIST_MAX];
int32_t steer_count;
float steer_goal[3];
float aim_point[3];
uint8_t aim_active;

namespace {

// Every control write goes through here: the levelling laws give -70 x angle, which leaves the
// byte's range beyond about 1.81 radians (and INT32_MIN for a NaN angle), and an authority of
// -128 from a snapshot would give +128. Values are limited to -127..127.
void set_control(int k, int32_t value)
{
    if (value > 127)
        value = 127;
    else if (value < -127)
        value = -127;
    cur_vehicle->controls[k] = int8_t(value);
}

int32_t authority() { return cur_pilot->authority; }

pose pose_of(const game_object& o) { return pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}; }

// A vector (world axes) turned into the current object's frame.
void to_vehicle_frame(const float* world, float* out)
{
    out[0] = world[0], out[1] = world[1], out[2] = world[2];
    points_rotate_inverse_pose(out, pose_of(*cur_object), 1);
}

// The bang-bang law with damping: while the value is not shrinking by more than -damp of itself
// per tick, +A on the value's side (`plus_when_positive`) and -A otherwise; while it shrinks fast,
// the other way round. The ratio is inf or NaN for a value of 0 (IEEE, deterministic): NaN
// compares false and takes the second branch.
int32_t bang(float value, float previous, float damp, bool plus_when_positive)
{
    const int32_t a = authority();
    bool plus;
    if ((value - previous) / value > damp)
        plus = plus_when_positive ? value > 0.0f : value < 0.0f;
    else
        plus = plus_when_positive ? value < 0.0f : value > 0.0f;
    return plus ? a : -a;
}

void level_controls()
{
    const game_object& o = *cur_object;
    set_control(0, trunc_i32(-70.0f * o.roll));
    set_control(1, trunc_i32(-70.0f * o.pitch));
}

uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float bits_float(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Advances a rotating scan position of the current pilot and returns the object at the new
// position, or -1. A position that is not on the list (a snapshot, or a list that shrank) starts
// again at 0; an empty list has nothing to scan.
int32_t scan_next(int word)
{
    if (object_count <= 0)
        return -1;
    int32_t pos = int32_t(cur_pilot->words[word]);
    pos = (pos >= 0 && pos < object_count - 1) ? pos + 1 : 0;
    cur_pilot->words[word] = uint32_t(pos);
    const int32_t i = object_list[pos];
    return i >= 0 && i < OBJECT_CAPACITY ? i : -1;
}

float exact_distance(const game_object& a, const game_object& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The pilot's obstacle when it is set, in the pool and still carries the stored serial.
const game_object* current_obstacle()
{
    const int32_t ob = int32_t(cur_pilot->words[PW_OBSTACLE]);
    if (ob < 0 || ob >= OBJECT_CAPACITY || objects[ob].serial != int32_t(cur_pilot->words[PW_OBSTACLE_SERIAL]))
        return nullptr;
    return &objects[ob];
}

} // namespace

float pilot_obstacle_distance() { return bits_float(cur_pilot->words[PW_OBSTACLE_DISTANCE]); }

void steer_begin() { steer_count = 0, aim_active = 0; }

void steer_add(float x, float y, float z, float weight)
{
    if (steer_count >= STEER_LIST_MAX)
        return;
    steer_list[steer_count++] = steer_entry{{x, y, z}, weight};
}

int steer_resolve(float min_goal_length)
{
    game_object& o = *cur_object;
    vehicle_state& v = *cur_vehicle;
    const object_class& c = *cur_class;
    const float hx = c.half_extent[0], hy = c.half_extent[1], hz = c.half_extent[2];

    // Terrain look-ahead at the leading end of the hull, 10 and 40 ticks ahead, both sides.
    const float lead = v.speed >= 0.0f ? hz : -hz;
    const float p[3] = {o.x + 10.0f * o.vx + lead * cur_axes[6], o.y + 10.0f * o.vy + lead * cur_axes[7],
                        o.z + 10.0f * o.vz + lead * cur_axes[8]};
    const float q[3] = {p[0] + 30.0f * o.vx, p[1] + 30.0f * o.vy, p[2] + 30.0f * o.vz};
    const float lx = 2.0f * hx * det_cos(o.yaw), lz = 2.0f * hx * det_sin(o.yaw);
    const float h = 100.0f + 2.0f * hy;
    const struct {
        const float* at;
        float side;
    } probes[4] = {{p, 1.0f}, {p, -1.0f}, {q, 1.0f}, {q, -1.0f}};
    for (const auto& pr : probes) {
        const float d = terrain_probe(pr.at[0] + pr.side * lx, pr.at[2] + pr.side * lz, pr.at[1] + h, pr.at[1] - h);
        if (d > 0.0f)
            steer_add(4.0f * d * terrain_normal[0], 4.0f * d * terrain_normal[1], 4.0f * d * terrain_normal[2],
                      4.0f * d);
    }

    // Depth band.
    const float depth = 30000.0f - 0.05f * o.y;
    const float shallow = float(c.shallow_limit) - depth + 10.0f;
    if (shallow > 0.0f)
        steer_add(0.0f, -20.0f * shallow, 0.0f, 0.0f);
    const float deep = depth - float(c.depth_limit) + 10.0f;
    if (deep > 0.0f)
        steer_add(0.0f, 20.0f * deep, 0.0f, 0.0f);

    if (steer_count <= 0) {
        aim_steer(0.0f);
        for (int k = 2; k <= 5; ++k)
            set_control(k, 0);
        return 1;
    }

    // Combination: weighted entries scaled to their weight, the goal as long as the strongest.
    steer_goal[0] = steer_goal[1] = steer_goal[2] = 0.0f;
    float best = 0.0f, l0 = 1.0f;
    for (int k = 0; k < steer_count; ++k) {
        const steer_entry& e = steer_list[k];
        float s = 1.0f;
        if (e.weight < 0.0f)
            continue;
        const float len = fast_distance(e.v[0], e.v[1], e.v[2]);
        if (e.weight > 0.0f) {
            s = e.weight / len;
            if (e.weight > best)
                best = e.weight, l0 = len;
        } else if (len > best) {
            best = len, l0 = len;
        }
        steer_goal[0] += e.v[0] * s;
        steer_goal[1] += e.v[1] * s;
        steer_goal[2] += e.v[2] * s;
    }
    // A combined goal of no length (every entry ignored for a negative weight, or wishes that
    // cancel exactly) would be scaled by L0 / 0 into NaN, and the laws below would then deflect
    // every control fully in an arbitrary direction: it is taken as an empty list instead.
    const float goal_length = fast_distance(steer_goal[0], steer_goal[1], steer_goal[2]);
    if (goal_length == 0.0f) {
        aim_steer(0.0f);
        for (int k = 2; k <= 5; ++k)
            set_control(k, 0);
        return 1;
    }
    const float scale = l0 / goal_length;
    steer_goal[0] *= scale, steer_goal[1] *= scale, steer_goal[2] *= scale;

    if (aim_active) {
        aim_steer(1.0f);
        translate_to_goal();
        return 3;
    }
    if (l0 < min_goal_length || std::fabs(steer_goal[0]) + std::fabs(steer_goal[2]) < std::fabs(steer_goal[1])) {
        if (v.speed < 10.0f) {
            aim_steer(1.0f);
            translate_to_goal();
            return 4;
        }
    }
    aim_point[0] = steer_goal[0], aim_point[1] = steer_goal[1], aim_point[2] = steer_goal[2];
    aim_active = 1;
    if (aim_steer(1.0f) == 1)
        thrust_to_goal();
    aim_active = 0;
    return 3;
}

int aim_steer(float tolerance)
{
    if (!aim_active) {
        level_controls();
        return 1;
    }
    const game_object& o = *cur_object;
    float* mem = cur_vehicle->steering;
    float a[3];
    to_vehicle_frame(aim_point, a);
    const float e = wrap_angle(det_atan2(aim_point[0], aim_point[2]) - o.yaw);
    const float x = a[0] / std::fabs(a[2]), y = a[1] / std::fabs(a[2]);

    const int32_t auth = authority();
    const float half_roll = o.roll / 2.0f;
    if ((e - mem[SM_HEADING_ERROR]) / e > -0.1f)
        set_control(0, e > half_roll ? auth : -auth);
    else
        set_control(0, e < half_roll ? auth : -auth);
    set_control(1, bang(y, mem[SM_AIM_Y], -0.1f, true));

    mem[SM_HEADING_ERROR] = e, mem[SM_AIM_X] = x, mem[SM_AIM_Y] = y;
    return std::fabs(x) < tolerance && std::fabs(y) < tolerance ? 1 : 0;
}

void translate_to_goal()
{
    float g[3];
    to_vehicle_frame(steer_goal, g);
    float* prev = &cur_vehicle->steering[SM_GOAL];
    set_control(2, 0);
    set_control(3, bang(g[0], prev[0], -0.1f, true));
    set_control(4, bang(g[1], prev[1], -0.1f, false));
    set_control(5, bang(g[2], prev[2], -0.02f, false));
    prev[0] = g[0], prev[1] = g[1], prev[2] = g[2];
}

void thrust_to_goal()
{
    float g[3];
    to_vehicle_frame(steer_goal, g);
    float* prev = &cur_vehicle->steering[SM_GOAL];
    set_control(2, 0);
    set_control(3, 0);
    set_control(4, 0);
    if (g[2] <= 0.0f)
        set_control(5, 0);
    else
        set_control(5, (g[2] - prev[2]) / g[2] > -0.02f ? -authority() : authority());
    prev[0] = g[0], prev[1] = g[1], prev[2] = g[2];
}

void level_and_brake()
{
    const game_object& o = *cur_object;
    level_controls();
    set_control(2, 0);
    const float vel[3] = {o.vx, o.vy, o.vz};
    float w[3];
    to_vehicle_frame(vel, w);
    if (w[0] > 0.0f)
        set_control(3, -50);
    else if (w[0] < 0.0f)
        set_control(3, 50);
    if (w[1] > 0.0f)
        set_control(4, 50);
    else if (w[1] < 0.0f)
        set_control(4, -50);
    if (w[2] > 0.0f)
        set_control(5, 50);
    else if (w[2] < 0.0f)
        set_control(5, -50);
}

void obstacle_scan()
{
    pilot& pl = *cur_pilot;
    const game_object& own = *cur_object;
    float dist = 1e12f;
    if (const game_object* ob = current_obstacle()) {
        dist = exact_distance(own, *ob);
    } else {
        pl.words[PW_OBSTACLE] = 0xFFFFFFFFu;
    }
    pl.words[PW_OBSTACLE_DISTANCE] = float_bits(dist);

    const int32_t i = scan_next(PW_OBSTACLE_SCAN);
    if (i < 0 || &objects[i] == cur_object)
        return;
    const game_object& c = objects[i];
    if ((c.flags & OF_HIDDEN) || !(c.radius >= own.radius * 0.5f) || !c.collision_mesh)
        return;
    const float d = exact_distance(own, c);
    if (!(d < dist))
        return;
    pl.words[PW_OBSTACLE] = uint32_t(i);
    pl.words[PW_OBSTACLE_SERIAL] = uint32_t(c.serial);
    pl.words[PW_OBSTACLE_DISTANCE] = float_bits(d);
}

void obstacle_avoid()
{
    const game_object* ob = current_obstacle();
    if (!ob)
        return;
    const game_object& own = *cur_object;
    const float r = own.radius + ob->radius + 640.0f;
    const float dist = pilot_obstacle_distance();
    if (!(dist < r) || !(2.0f * ob->radius > own.radius))
        return;
    const float v[3] = {own.x + 10.0f * own.vx - (ob->x + 10.0f * ob->vx),
                        own.y + 10.0f * own.vy - (ob->y + 10.0f * ob->vy),
                        own.z + 10.0f * own.vz - (ob->z + 10.0f * ob->vz)};
    const float w = r - dist;
    const float s = w / fast_distance(v[0], v[1], v[2]);
    steer_add(v[0] * s, v[1] * s, v[2] * s, w);
}

int32_t ai_target_scan()
{
    const int32_t i = scan_next(PW_TARGET_SCAN);
    if (i < 0)
        return -1;
    const game_object& own = *cur_object;
    const game_object& c = objects[i];
    const bool sonar_post = (c.kind & OK_STRUCTURE) && (c.class_code == 63 || c.class_code == 64);
    if (!(c.kind & OK_VEHICLE_UPDATE) && !sonar_post)
        return -1;
    if (c.class_code == 31 || !((c.class_code ^ own.class_code) & 1) || (c.flags & OF_HIDDEN) || &c == cur_object ||
        i == own.parent)
        return -1;
    const float dx = c.x - own.x, dy = c.y - own.y, dz = c.z - own.z;
    const float d2 = dx * dx + dy * dy + dz * dz;
    if (d2 < 6553600.0f)
        return i;
    if (!(c.flags & ((own.class_code & 1) ? OF_KNOWN_ECO : OF_KNOWN_PRO)))
        return -1;
    // Sensor range: echo with the own active sonar on, noise (or signature) without. A candidate
    // whose record index is outside its pool (outside input) has no range.
    const bool sonar = cur_vehicle->toggles & TG_SONAR;
    float r;
    if (sonar_post) {
        if (c.record < 0 || c.record >= structure_count)
            return -1;
        r = sonar ? structures[c.record].echo : structures[c.record].signature;
    } else if (sonar) {
        r = object_class_table[c.subtype < CLASS_ROWS ? c.subtype : 0].sonar_echo_range;
    } else {
        if (!(c.kind & OK_VEHICLE_RECORD) || c.record < 0 || c.record >= vehicle_count)
            return -1;
        r = vehicles[c.record].noise;
    }
    r = r / cur_class->sensor_divisor;
    return d2 < r * r ? i : -1;
}
