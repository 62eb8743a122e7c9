// Camera modes and camera records.
#include "detmath/convert.h"
#include "detmath/detmath.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cmath>
#include <cstring>

camera_record camera_table[CAMERA_COUNT];
uint8_t camera_mode;
camera_record* camera_current = &camera_table[0];
int32_t view_object = -1, view_object_serial;
int32_t player_object = -1, player_object_serial;
int32_t cockpit_kind = -1;
uint32_t background_colour;
int32_t render_suppress = 0;

namespace {

uint8_t pause_latch;
camera_keys_source keys_source = nullptr;

bool object_ok(int32_t i) { return i >= 0 && i < OBJECT_CAPACITY && (objects[i].flags & OF_LIVE); }

void aim_at(camera_record& c, float qx, float qy, float qz)
{
    const float dx = qx - c.x, dy = qy - c.y, dz = qz - c.z;
    c.yaw = det_atan2(dx, dz);
    c.pitch = det_atan2(dy, std::sqrt(dx * dx + dz * dz));
    c.roll = 0;
}

bool lift(camera_record& c)
{
    const float r = terrain_probe(c.x, c.z, c.y + 20.0f, c.y - 20.0f);
    if (r > 0.0f) {
        c.y += r;
        return true;
    }
    return false;
}

void axes_of(const camera_record& c, float* ax)
{
    const pose p{c.x, c.y, c.z, c.pitch, c.yaw, c.roll};
    axes_from_angles(ax, p);
}

void choose_view(bool set_player)
{
    int32_t pick = -1;
    if (net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS && player_slot_pilot[net_own_slot] >= 0 &&
        player_slot_pilot[net_own_slot] < pilot_count && object_ok(pilots[player_slot_pilot[net_own_slot]].object)) {
        pick = pilots[player_slot_pilot[net_own_slot]].object;
        camera_mode = 1;
    } else {
        if (vehicle_count > 0)
            pick = vehicles[0].object;
        else if (structure_count > 0)
            pick = structures[0].object;
        else if (object_count > 0)
            pick = object_list[0];
        camera_mode = 3;
    }
    view_object = pick;
    view_object_serial = pick >= 0 ? objects[pick].serial : 0;
    if (set_player) {
        player_object = pick;
        player_object_serial = view_object_serial;
    }
}

} // namespace

void camera_keys_source_set(camera_keys_source s) { keys_source = s; }

void camera_table_reset()
{
    std::memset(camera_table, 0, sizeof camera_table);
    const float d[CAMERA_COUNT] = {0, 0, 640, 0, 320, 320, 320, 320, 640, 640, 0};
    const float p1[CAMERA_COUNT] = {0, 0, 0, 32, 0, -0.31415927f, -0.31415927f, -0.31415927f, -1.0471976f, -1.2566371f, 0};
    for (int k = 0; k < CAMERA_COUNT; ++k) {
        camera_table[k].distance = d[k];
        camera_table[k].param1 = p1[k];
    }
    camera_mode = 0;
    camera_current = &camera_table[0];
    pause_latch = 0;
}

void camera_select()
{
    camera_keys k{};
    if (keys_source)
        keys_source(&k);
    if (!(game_flags & (GAME_FLAG_MULTIPLAYER_RULES | GAME_FLAG_FRONT_END))) {
        if (k.scroll_lock && !pause_latch) {
            // Through the replicated event, so that every machine pauses at the same frame.
            send_pause_toggle(pause_flag ? 0 : 1);
            // Added: the log says which way the key asked (nothing else names a pause).
            sim_out_message(pause_flag ? "Game resumed" : "Game paused");
            pause_latch = 1;
        } else if (!k.scroll_lock) {
            pause_latch = 0;
        }
    }
    if (game_flags & GAME_FLAG_FRONT_END) {
        if (sim_tick % 512 != 0)
            return;
        if (vehicle_count > 0) {
            const int32_t h = rand_int(vehicle_count);
            if (h >= 0 && h < vehicle_count) {
                const int32_t o = vehicles[h].object;
                if (object_ok(o) && !(objects[o].flags & OF_HIDDEN) && !(vehicles[h].state & VS_DOCKED)) {
                    view_object = o;
                    view_object_serial = objects[o].serial;
                }
            }
        }
        // With no vehicle at all the view stays; the mode is still re-rolled.
        const bool target = object_ok(view_object) && objects[view_object].target != -1;
        const bool high = rand_int2(100) >= 50;
        camera_mode = uint8_t(target ? (high ? 7 : 6) : (high ? 3 : 2));
        return;
    }
    const uint8_t before = camera_mode;
    for (int f = 0; f < 8; ++f)
        if (k.shift_f[f])
            camera_mode = uint8_t(f + 1);
    if (camera_mode != before) {
        sim_out_screen_dirty();
        camera_current = &camera_table[camera_mode];
    }
    camera_record& c = camera_table[camera_mode];
    auto zoom = [&] {
        if (k.insert && c.distance > 80.0f)
            c.distance -= 10.0f;
        if (k.page_up && c.distance < 2560.0f)
            c.distance += 10.0f;
    };
    switch (camera_mode) {
    case 0: {
        const float k2 = 0.000274855f;
        const float cp = det_cos(c.pitch), sp = det_sin(c.pitch);
        c.yaw += float(k.axis0) * k2;
        const float s = 32.0f * float(k.axis5) / 127.0f;
        c.x -= s * det_sin(c.yaw) * cp;
        c.z -= s * det_cos(c.yaw) * cp;
        c.y -= s * sp;
        c.pitch += float(k.axis1) * k2;
        break;
    }
    case 2:
        zoom();
        if (k.home)
            c.y += 1;
        if (k.end)
            c.y -= 1;
        break;
    case 3:
        if (k.home && c.param1 < 1600.0f)
            c.param1 += 10.0f;
        if (k.end && c.param1 > 80.0f)
            c.param1 -= 10.0f;
        break;
    case 5:
        zoom();
        if (k.home && c.param1 > -1.56f)
            c.param1 -= 0.02f;
        if (k.end && c.param1 < 1.56f)
            c.param1 += 0.02f;
        if (k.del)
            c.param2 = wrap_angle(c.param2 - 0.05f);
        if (k.page_down)
            c.param2 = wrap_angle(c.param2 + 0.05f);
        c.dir[0] = det_sin(c.param2) * det_cos(c.param1);
        c.dir[1] = det_sin(c.param1);
        c.dir[2] = det_cos(c.param2) * det_cos(c.param1);
        break;
    case 4:
    case 6:
    case 7:
    case 8:
        zoom();
        break;
    default:
        break;
    }
}

namespace {

// What the mode updates read of the view object, and what one mode leaves for a later one.
struct view_frame {
    const game_object& o;
    pose op;
    float ax[9];  // right, up, forward
    float P[3];
    float R, Y;
    bool vehicle;
    bool has_target;
    uint8_t sway_contact = 0;  // the terrain contact of the sway camera's lift (the behind camera reads it)

    explicit view_frame(const game_object& obj)
        : o(obj), op{obj.x, obj.y, obj.z, obj.pitch, obj.yaw, obj.roll}, P{obj.x, obj.y, obj.z}, R(obj.radius),
          Y(obj.yaw), vehicle((obj.kind & OK_VEHICLE_RECORD) && obj.record >= 0 && obj.record < vehicle_count),
          has_target(object_ok(obj.target))
    {
        axes_from_angles(ax, op);
    }
    const float* up() const { return ax + 3; }
    const float* fwd() const { return ax + 6; }
};

void take_object_angles(camera_record& c, const game_object& o) { c.pitch = o.pitch, c.yaw = o.yaw, c.roll = o.roll; }

// The view object again when it is gone, hidden or reused.
void view_object_resolve()
{
    if (view_object >= 0 && (!object_ok(view_object) || (objects[view_object].flags & OF_HIDDEN)))
        view_object = -1;
    if (view_object == -1)
        choose_view(true);
    else if (objects[view_object].serial != view_object_serial)
        choose_view(false);
}

// The player object follows the view object once it is gone or reused.
void player_object_resolve()
{
    if (!object_ok(player_object) || objects[player_object].serial != player_object_serial) {
        player_object = view_object;
        player_object_serial = view_object_serial;
    }
}

// 1: at the eye of the object (a vehicle's class eye offset), with its angles.
void hud_camera(camera_record& c, view_frame& f)
{
    const game_object& o = f.o;
    c.x = f.P[0], c.y = f.P[1], c.z = f.P[2];
    if (o.kind & OK_VEHICLE_RECORD) {
        const object_class& cl = object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0];
        float e[3];
        rotate_vectors_copy(cl.eye_offset, e, f.op, 1);
        c.x += e[0], c.y += e[1], c.z += e[2];
    }
    take_object_angles(c, o);
}

// 2: on a leash behind its own line of sight; the terrain pushes it off or holds it back.
void chase_camera(camera_record& c, view_frame& f)
{
    const float* P = f.P;
    aim_at(c, P[0], P[1], P[2]);
    const float dx = P[0] - c.x, dy = P[1] - c.y, dz = P[2] - c.z;
    const float d_old = std::sqrt(dx * dx + dy * dy + dz * dz);
    const camera_record copy = c;
    const float L = c.distance > f.R ? c.distance : f.R;
    const float cp = det_cos(c.pitch);
    c.x = P[0] - L * det_sin(c.yaw) * cp;
    c.y = P[1] - L * det_sin(c.pitch);
    c.z = P[2] - L * det_cos(c.yaw) * cp;
    const float r = terrain_probe(c.x, c.z, c.y + 20.0f, c.y - 20.0f);
    if (r > 0.0f) {
        if (d_old < c.distance) {
            c = copy;
        } else {
            const float push = std::fabs(terrain_normal[1]) * r;
            c.x += terrain_normal[0] * push, c.y += terrain_normal[1] * push, c.z += terrain_normal[2] * push;
            aim_at(c, P[0], P[1], P[2]);
        }
    }
}

// 3: on the nearest post of a 2560 grid, at a height that follows the object's surface.
void pan_camera(camera_record& c, view_frame& f)
{
    const float* P = f.P;
    auto post = [](float v) {
        const float b = 2560.0f * float(trunc_i32(v / 2560.0f));
        return v > 0 ? b + 1280.0f : b - 1280.0f;
    };
    c.x = post(P[0]);
    c.z = post(P[2]);
    const uint8_t* cell = terrain_cell(terrain_column_of(c.x), terrain_row_of(c.z));
    const bool cell_l2 = cell[4] != TERRAIN_LAYER_ABSENT, cell_l3 = cell[5] != TERRAIN_LAYER_ABSENT;
    const float halfway = (terrain_height_at(1, c.x, c.z) + terrain_height_at(0, c.x, c.z)) / 2.0f;
    if (!f.vehicle) {
        c.y = halfway;
    } else {
        const uint8_t kind = vehicles[f.o.record].surface;
        if (kind != 4 && cell_l2) {
            c.y = halfway;
        } else {
            c.y = terrain_height_at(cell_l3 ? 2 : 0, c.x, c.z) + c.param1;
            if (kind == 4) {
                const float from[3] = {c.x, c.y, c.z};
                if (terrain_blocks_segment(from, P) != 0.0f)
                    c.param1 += 5.0f;
                else
                    c.param1 += 0.01f * (P[1] - c.y);
                if (c.param1 < 20.0f)
                    c.param1 = 20.0f;
                if (c.param1 > 2000.0f)
                    c.param1 = 2000.0f;
            }
        }
    }
    aim_at(c, P[0], P[1], P[2]);
}

// 4: half the distance up and the distance back along the object's axes.
void sway_camera(camera_record& c, view_frame& f)
{
    const float *P = f.P, *up = f.up(), *fwd = f.fwd();
    c.x = P[0] + 0.5f * c.distance * up[0] - c.distance * fwd[0];
    c.y = P[1] + 0.5f * c.distance * up[1] - c.distance * fwd[1];
    c.z = P[2] + 0.5f * c.distance * up[2] - c.distance * fwd[2];
    lift(c);
    f.sway_contact = terrain_contact_kind;
    c.pitch = c.param1 + f.o.pitch;
    c.yaw = c.param2 + f.Y;
    c.roll = 0;
}

// 5: towards a point in the camera's own direction behind the object, a tenth of the way a tick.
void behind_camera(camera_record& c, view_frame& f)
{
    const game_object& o = f.o;
    const float* P = f.P;
    const pose flat{o.x, o.y, o.z, o.pitch, o.yaw, 0};
    float d[3];
    rotate_vectors_copy(c.dir, d, flat, 1);
    const float L = c.distance > f.R ? c.distance : f.R;
    const float goal[3] = {P[0] - L * d[0], P[1] - L * d[1], P[2] - L * d[2]};
    const float prev[3] = {c.x, c.y, c.z};
    const float dl[3] = {goal[0] - c.x, goal[1] - c.y, goal[2] - c.z};
    if (std::fabs(dl[0]) + std::fabs(dl[1]) + std::fabs(dl[2]) < 3200.0f) {
        c.x += 0.1f * dl[0], c.y += 0.1f * dl[1], c.z += 0.1f * dl[2];
    } else {
        c.x = goal[0], c.y = goal[1], c.z = goal[2];
    }
    const float r = terrain_probe(c.x, c.z, c.y + 20.0f, c.y - 20.0f);
    const uint8_t k1 = f.sway_contact;
    if (terrain_contact_kind == 2 && k1 != 2 && k1 != 4) {
        c.x = prev[0], c.y = prev[1], c.z = prev[2];
    } else if (r > 0.0f) {
        c.y += r;
    }
    aim_at(c, P[0], P[1], P[2]);
}

// From `eye` towards `look` (none: with the object's angles), then the distance back and half of
// it up along the camera's own axes; lifted off the terrain, it looks again.
void back_and_up_view(camera_record& c, const view_frame& f, const float* eye, const float* look)
{
    c.x = eye[0], c.y = eye[1], c.z = eye[2];
    if (look)
        aim_at(c, look[0], look[1], look[2]);
    else
        take_object_angles(c, f.o);
    float cax[9];
    axes_of(c, cax);
    c.x += -c.distance * cax[6] + 0.5f * c.distance * cax[3];
    c.y += -c.distance * cax[7] + 0.5f * c.distance * cax[4];
    c.z += -c.distance * cax[8] + 0.5f * c.distance * cax[5];
    if (lift(c) && look)
        aim_at(c, look[0], look[1], look[2]);
}

// 6: from the object towards its target.
void target_camera(camera_record& c, view_frame& f)
{
    if (f.has_target) {
        const game_object& T = objects[f.o.target];
        const float at[3] = {T.x, T.y, T.z};
        back_and_up_view(c, f, f.P, at);
    } else {
        back_and_up_view(c, f, f.P, nullptr);
    }
}

// 7: from the target towards the object.
void direct_target_camera(camera_record& c, view_frame& f)
{
    if (f.has_target) {
        const game_object& T = objects[f.o.target];
        const float from[3] = {T.x, T.y, T.z};
        back_and_up_view(c, f, from, f.P);
    } else {
        back_and_up_view(c, f, f.P, nullptr);
    }
}

// 8: the distance above the object, at the record's pitch, turned with the object.
void overhead_camera(camera_record& c, view_frame& f)
{
    c.x = f.P[0], c.y = f.P[1] + c.distance, c.z = f.P[2];
    c.pitch = c.param1;
    c.yaw = c.param2 + f.Y;
    c.roll = 0;
}

// 9: the console inset, at the player object with its heading and its turn rate as the roll.
void console_inset_camera(camera_record& c, view_frame&)
{
    const game_object& pl = objects[player_object];
    c.x = pl.x, c.y = pl.y, c.z = pl.z;
    c.pitch = pl.pitch, c.yaw = pl.yaw;
    c.roll = 10.0f * pl.spin_yaw;
}

// Each mode's update of its record, in mode order (the behind camera reads the sway camera's
// contact); 0, the free camera, moves only by keys, and 10 stays.
using mode_update = void (*)(camera_record& c, view_frame& f);
constexpr mode_update mode_updates[CAMERA_COUNT] = {
    nullptr,       hud_camera,           chase_camera,    pan_camera,           sway_camera, behind_camera,
    target_camera, direct_target_camera, overhead_camera, console_inset_camera, nullptr,
};

// The cockpit kind and the 3-D view suppression.
void cockpit_and_suppression(const view_frame& f)
{
    const game_object& o = f.o;
    if (!f.vehicle || (game_flags & GAME_FLAG_FRONT_END))
        cockpit_kind = -1;
    else if (camera_mode == 1) {
        if (game_flags & GAME_FLAG_MULTIPLAYER_RULES)
            cockpit_kind = o.class_code < 23 ? 1 : 0;
        else
            cockpit_kind = (o.class_code >= 1 && o.class_code <= 6) ? ((o.class_code - 1) >> 1) + 1 : 0;
    } else
        cockpit_kind = 0;
    render_suppress &= ~1;
    if ((game_flags & GAME_FLAG_MULTIPLAYER_RULES) &&
        (net_own_slot < 0 || net_own_slot >= PLAYER_SLOTS || player_slot_pilot[net_own_slot] == -1))
        render_suppress |= 1;
}

// A camera inside the player object's sphere moves back along its view axis by the overlap.
void push_out_of(camera_record& c, const game_object& pl)
{
    const float e = fast_distance(pl.x - c.x, pl.y - c.y, pl.z - c.z) - pl.radius;
    if (e < 0.0f) {
        float cax[9];
        axes_of(c, cax);
        c.x += e * cax[6], c.y += e * cax[7], c.z += e * cax[8];
    }
}

// The background colour by the current camera's height.
void background_by_depth()
{
    int idx = trunc_i32(camera_current->y * (127.0f / 30000.0f));
    if (idx < 0)
        idx = 0;
    if (idx > 127)
        idx = 127;
    background_colour = depth_colour_table[idx];
}

} // namespace

void camera_update()
{
    view_object_resolve();
    view_object_docking = 0;
    if (view_object < 0) {
        camera_current = &camera_table[camera_mode < CAMERA_COUNT ? camera_mode : 0];
        cockpit_kind = -1;
        return;
    }
    view_frame f(objects[view_object]);
    if (f.vehicle)
        view_object_docking = (vehicles[f.o.record].state & (VS_BAY | VS_HANGAR)) != 0;
    // Before the modes: none of them but the console inset reads the player object.
    player_object_resolve();
    for (int k = 0; k < CAMERA_COUNT; ++k)
        if (mode_updates[k])
            mode_updates[k](camera_table[k], f);
    cockpit_and_suppression(f);
    camera_current = &camera_table[camera_mode < 9 ? camera_mode : 0];
    if (camera_mode != 1)
        push_out_of(*camera_current, objects[player_object]);
    background_by_depth();
}
