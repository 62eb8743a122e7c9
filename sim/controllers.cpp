// Pilots and their controllers: the per-tick dispatch, the player's and the manned gun's
// controllers, the docking autopilot's engage and cancel, and the weapon selection of the input
// timer thread.
#include "sim/control.h"

#include "sim/pending.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <atomic>
#include <cmath>

int32_t pilot_loop_position;

namespace {

constexpr uint8_t PF_INSIDE_BAY = 0x02, PF_DOCKED = 0x04, PF_CAPSULE = 0x10, PF_UNDOCK_PENDING = 0x20;
constexpr uint8_t DF_OCCUPIED = 0x01;
constexpr float DOCK_KEY_REACH = 4800.0f;


object_class* class_row_of(const game_object& o) { return &object_class_table[o.subtype < CLASS_ROWS ? o.subtype : 0]; }

// The pilot's object as a live vehicle whose serial still matches; sets the current records.
// Pilot object indices come from snapshots too: every link is checked before use.
bool bind_pilot_vehicle(const pilot& pl)
{
    vehicle_state* v = live_vehicle_record(pl.object);
    if (!v || objects[pl.object].serial != pl.object_serial)
        return false;
    cur_object = &objects[pl.object];
    cur_vehicle = v;
    cur_class = class_row_of(*cur_object);
    return true;
}

void axes_of_current()
{
    const game_object& o = *cur_object;
    axes_from_angles(cur_axes, pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll});
}

// Base record of a bay object, or nullptr.
base_record* bay_base(int32_t bay)
{
    if (bay < 0 || bay >= OBJECT_CAPACITY)
        return nullptr;
    const game_object& b = objects[bay];
    if (!(b.kind & OK_STRUCTURE) || b.record < 0 || b.record >= structure_count)
        return nullptr;
    const int32_t base = structures[b.record].base;
    if (base < 0 || base >= base_count)
        return nullptr;
    return &bases[base];
}

// Sensor range of candidate c seen from the current vehicle: its echo with active sonar on, else
// its noise, over the current class's divisor. A candidate without a vehicle or structure record
// has no range (cannot be detected).
float sensor_range(const game_object& c)
{
    const bool sonar = cur_vehicle->toggles & TG_SONAR;
    float v = 0.0f;
    if ((c.kind & OK_VEHICLE_RECORD) && c.record >= 0 && c.record < vehicle_count)
        v = sonar ? class_row_of(c)->sonar_echo_range : vehicles[c.record].noise;
    else if ((c.kind & OK_STRUCTURE) && c.record >= 0 && c.record < structure_count)
        v = sonar ? structures[c.record].echo : structures[c.record].signature;
    else
        return 0.0f;
    return v / cur_class->sensor_divisor;
}

bool in_sensor_range(const game_object& c)
{
    const float r = sensor_range(c);
    const float dx = c.x - cur_object->x, dy = c.y - cur_object->y, dz = c.z - cur_object->z;
    if (!(std::fabs(dx) < r && std::fabs(dy) < r && std::fabs(dz) < r))
        return false;
    return dx * dx + dy * dy + dz * dz < r * r;
}

// The candidate's offset in the current object's frame lies in front within the cone.
bool in_cone(const game_object& c, float max_x, float max_y)
{
    const game_object& o = *cur_object;
    float d[3] = {c.x - o.x, c.y - o.y, c.z - o.z};
    points_rotate_inverse_pose(d, pose{o.x, o.y, o.z, o.pitch, o.yaw, o.roll}, 1);
    if (!(d[2] > 0.0f))
        return false;
    return std::fabs(d[0] / d[2]) < max_x && std::fabs(d[1] / d[2]) < max_y;
}

int32_t own_index() { return int32_t(cur_object - objects); }

bool other_side(const game_object& c) { return ((c.class_code ^ cur_object->class_code) & 1) != 0; }

// A vehicle driven by a player (slot 0-15) of the same colour as the current pilot's slot.
bool teammate(const game_object& c)
{
    const vehicle_state* v = live_vehicle_record(int32_t(&c - objects));
    if (!v || v->pilot < 0 || v->pilot >= pilot_count)
        return false;
    const int32_t s = pilots[v->pilot].slot_or_id, own = cur_pilot->slot_or_id;
    if (s < 0 || s >= PLAYER_SLOTS || own < 0 || own >= PLAYER_SLOTS)
        return false;
    return player_color[s] == player_color[own];
}

bool player_accepts_up(int32_t i)
{
    const game_object& c = objects[i];
    if (i == own_index())
        return false;
    const bool sonar_post = (c.kind & OK_STRUCTURE) && (c.class_code == 63 || c.class_code == 64);
    if (!sonar_post && !(c.kind & OK_VEHICLE_UPDATE))
        return false;
    if (i == cur_object->parent || (c.flags & OF_HIDDEN))
        return false;
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES)) {
        if (!other_side(c))
            return false;
    } else if (team_play && teammate(c)) {
        return false;
    }
    return in_sensor_range(c) && in_cone(c, 0.47f, 0.38f);
}

bool player_accepts_down(int32_t i)
{
    const game_object& c = objects[i];
    if (c.class_code > 50 || i == own_index() || i == cur_object->parent || (c.flags & OF_HIDDEN))
        return false;
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && !other_side(c))
        return false;
    return in_sensor_range(c) && in_cone(c, 0.47f, 0.38f);
}

bool gun_accepts(int32_t i)
{
    const game_object& c = objects[i];
    if (i == own_index() || c.class_code > 50 || i == cur_object->parent || (c.flags & OF_HIDDEN))
        return false;
    return in_sensor_range(c) && in_cone(c, 1.0f, 1.0f);
}

int32_t current_target()
{
    const int32_t t = cur_object->target;
    return t >= 0 && t < OBJECT_CAPACITY ? t : -1;
}

// Walks object_list from the current target's list position (0 without one), one step at a time
// in direction dir, wrapping, the start position examined last. Returns the first accepted
// object, or -1.
int32_t target_walk(int dir, bool (*accepts)(int32_t))
{
    const int32_t n = object_count;
    if (n <= 0)
        return -1;
    const int32_t t = current_target();
    int32_t start = t >= 0 ? objects[t].list_slot : 0;
    if (start < 0 || start >= n)
        start = 0;
    int32_t pos = start;
    for (int32_t k = 0; k < n; ++k) {
        pos += dir;
        if (pos >= n)
            pos = 0;
        else if (pos < 0)
            pos = n - 1;
        const int32_t i = object_list[pos];
        if (i >= 0 && i < OBJECT_CAPACITY && accepts(i))
            return i;
    }
    return -1;
}

// Frees the old target's locked-on count when the lock was held on a vehicle.
void release_old_target()
{
    const int32_t t = current_target();
    if (t < 0 || !(cur_vehicle->lock & 0x01))
        return;
    vehicle_state* v = live_vehicle_record(t);
    // The count is never taken below 0 (it would wrap to 255).
    if (v && v->locked_on_count > 0)
        --v->locked_on_count;
}

// Selection code k of the button byte: k - 1 becomes the primary slot, or the secondary one when
// k exceeds the class's primary slot count. Returns true when a secondary slot was selected.
bool apply_selection(uint8_t buttons)
{
    const int k = buttons >> 4;
    // Codes 11-15 name no slot (there are 10); they come from the network, so they change nothing.
    if (k == 0 || k > 10)
        return false;
    if (k > int8_t(cur_class->primary_slots)) {
        cur_vehicle->secondary_slot = uint8_t(k - 1);
        return true;
    }
    cur_vehicle->primary_slot = uint8_t(k - 1);
    return false;
}

// Control bytes of an input record. -128 (possible on the wire) is taken as -127, the end of the
// control range.
void copy_controls(const input_record& r)
{
    for (int a = 0; a < 6; ++a)
        cur_vehicle->controls[a] = r.axis[a] < -127 ? int8_t(-127) : r.axis[a];
    cur_vehicle->buttons = r.buttons;
}

// ---------------------------------------------------------------------------------------------
// Weapon selection view: what the input timer thread needs of the local player's vehicle,
// published by the main thread after each controller pass as one word, so the timer thread
// never reads the pools. Bits 0-7 primary slot count, 8-15 selected primary, 16-23 selected
// secondary, 24-33 slots holding a weapon, 34-43 slots holding rounds, 63 valid.
std::atomic<uint64_t> weapon_view{0};
std::atomic<uint8_t*> sel_requests{nullptr};
std::atomic<const std::atomic<uint8_t>*> sel_digits{nullptr};
std::atomic<uint8_t*> sel_buttons{nullptr};

constexpr uint64_t VIEW_VALID = uint64_t(1) << 63;

bool view_armed(uint64_t view, int i) { return i >= 0 && i < 10 && ((view >> (24 + i)) & 1); }
bool view_loaded(uint64_t view, int i) { return view_armed(view, i) && ((view >> (34 + i)) & 1); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch.

void controllers_tick()
{
    for (int slot = 0; slot < PLAYER_SLOTS; ++slot) {
        const int32_t p = player_slot_pilot[slot];
        // Slot links come from snapshots: an index outside the pool is skipped.
        if (p < 0 || p >= pilot_count)
            continue;
        cur_pilot = &pilots[p];
        // A manned gun bound to a slot (game event 23) is accepted and left alone; any other kind
        // but 0 is a broken invariant.
        if (cur_pilot->controller_kind == 4)
            continue;
        if (cur_pilot->controller_kind != 0) {
            sim_check_fail(0);
            return;
        }
        if ((cur_pilot->flags & PF_UNDOCK_PENDING) && cur_pilot->object >= 0 && cur_pilot->object < OBJECT_CAPACITY)
            vehicle_undock(cur_pilot->object);
    }

    for (pilot_loop_position = 0; pilot_loop_position <= pilot_count - 1; ++pilot_loop_position) {
        const int32_t p = pilot_loop_position;
        cur_pilot = &pilots[p];
        if (cur_pilot->flags & PF_CAPSULE) {
            // A capsule pilot whose object is not a live vehicle has nothing to steer (only a
            // damaged snapshot carries one); it stays in the pool.
            vehicle_state* v = live_vehicle_record(cur_pilot->object);
            if (!v)
                continue;
            cur_object = &objects[cur_pilot->object];
            cur_vehicle = v;
            cur_class = class_row_of(*cur_object);
            axes_of_current();
            capsule_pilot();
            continue;
        }
        const int8_t kind = int8_t(cur_pilot->controller_kind);
        int32_t done = 0;
        bool dock = false;
        switch (kind) {
        case 0: done = player_controller(), dock = true; break;
        case 1: done = ordered_unit_controller(), dock = true; break;
        case 2: done = ai_pilot(), dock = true; break;
        case 3: done = gunner_controller(); break;
        case 4: done = manned_gun_controller(); break;
        default: continue; // no controller of that kind: the pilot stays and does nothing
        }
        if (done) {
            --pilot_loop_position;
            pilot_remove(p);
            continue;
        }
        if (!dock || (cur_pilot->flags & PF_INSIDE_BAY))
            continue;
        vehicle_state* v = live_vehicle_record(cur_pilot->object);
        if (!v || objects[cur_pilot->object].serial != cur_pilot->object_serial || !(v->toggles & TG_AUTOPILOT))
            continue;
        cur_object = &objects[cur_pilot->object];
        cur_vehicle = v;
        cur_class = class_row_of(*cur_object);
        if (kind != 2) // the AI pilot has computed the axes already
            axes_of_current();
        docking_approach();
    }
    weapon_selection_publish();
}

// ---------------------------------------------------------------------------------------------
// Controllers.

int32_t player_controller()
{
    pilot& pl = *cur_pilot;
    if (pl.object == -1 || (pl.flags & PF_DOCKED))
        return 0;
    // An object link that is out of range, stale or not a vehicle (damaged snapshot) is left alone
    // like a missing one; so is a slot outside 0-15.
    if (!bind_pilot_vehicle(pl))
        return 0;
    if (frame_in_progress)
        return 0;
    if (pl.slot_or_id < 0 || pl.slot_or_id >= PLAYER_SLOTS)
        return 0;
    const input_record& r = current_input[pl.slot_or_id];
    vehicle_state& v = *cur_vehicle;
    copy_controls(r);
    v.toggles = uint8_t((v.toggles & ~(TG_BOMB | TG_FLARE)) | (r.misc & (TG_BOMB | TG_FLARE)));
    v.toggles ^= uint8_t(r.misc & (TG_LOCK | TG_REPAIR | TG_SONAR | TG_ENGINE | TG_LAMPS));
    if (apply_selection(v.buttons) && own_index() == view_object)
        sim_out_sound_play(12, uint32_t(cur_object->serial) * 16u + 5u, 90000, 0.0f, 0.0f, 0.0f, 0, 1.0f);

    if (!(v.state & (VS_DOCKED | VS_BAY | VS_HANGAR))) {
        int32_t pick = -1;
        bool walk = false;
        if ((v.buttons & 0x04) || current_target() < 0 || !(v.lock & 0x01)) {
            pick = target_walk(1, player_accepts_up);
            walk = true;
        } else if (v.buttons & 0x08) {
            pick = target_walk(-1, player_accepts_down);
            walk = true;
        }
        if (walk && pick >= 0) {
            release_old_target();
            set_object_target(own_index(), pick);
            v.lock &= uint8_t(~0x01);
        }
    }

    if (v.state & VS_DOCKED)
        return 0;
    if (r.misc & 0x01) {
        if (v.toggles & TG_AUTOPILOT) {
            dock_cancel();
            return 0;
        }
        const base_record* b = bay_base(v.dock_candidate);
        if (b && v.dock_distance < DOCK_KEY_REACH && !(b->dock_flags & DF_OCCUPIED))
            dock_engage(v.dock_candidate);
    }
    return 0;
}

int32_t manned_gun_controller()
{
    pilot& pl = *cur_pilot;
    // Gone: no object, or one that is stale or not a vehicle.
    if (!bind_pilot_vehicle(pl))
        return 1;
    if (frame_in_progress)
        return 0;
    // A slot outside 0-15 has no input record: the gun keeps its controls.
    if (pl.slot_or_id < 0 || pl.slot_or_id >= PLAYER_SLOTS)
        return 0;
    const input_record& r = current_input[pl.slot_or_id];
    vehicle_state& v = *cur_vehicle;
    copy_controls(r);
    v.toggles ^= uint8_t(r.misc & ~TG_AUTOPILOT);
    apply_selection(v.buttons);
    if (v.buttons & 0x08) {
        v.buttons &= uint8_t(~0x08);
        const int32_t pick = target_walk(1, gun_accepts);
        if (pick >= 0) {
            release_old_target();
            cur_object->target = pick; // the target serial is left as it was
            v.lock &= uint8_t(~0x01);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Docking autopilot requests.

void dock_engage(int32_t bay)
{
    vehicle_state& v = *cur_vehicle;
    if (v.dock_candidate == -1 || (v.toggles & TG_AUTOPILOT))
        return;
    // Bay objects come from orders and events: an index outside the pool engages nothing.
    if (bay < 0 || bay >= OBJECT_CAPACITY)
        return;
    v.toggles |= TG_AUTOPILOT;
    v.dock_target = bay;
}

void dock_cancel()
{
    vehicle_state& v = *cur_vehicle;
    if (!(v.toggles & TG_AUTOPILOT))
        return;
    v.toggles &= uint8_t(~TG_AUTOPILOT);
    if (v.dock_target != -1) {
        if (base_record* b = bay_base(v.dock_target))
            b->dock_flags &= uint8_t(~DF_OCCUPIED);
    }
    v.dock_target = -1;
}

// ---------------------------------------------------------------------------------------------
// Weapon selection.

void weapon_selection_publish()
{
    uint64_t view = 0;
    const int32_t slot = net_own_slot;
    if (slot >= 0 && slot < PLAYER_SLOTS) {
        const int32_t p = player_slot_pilot[slot];
        if (p >= 0 && p < pilot_count) {
            const int32_t o = pilots[p].object;
            const vehicle_state* v = live_vehicle_record(o);
            if (v && objects[o].serial == pilots[p].object_serial) {
                view = VIEW_VALID | class_row_of(objects[o])->primary_slots | uint64_t(v->primary_slot) << 8 |
                       uint64_t(v->secondary_slot) << 16;
                for (int i = 0; i < 10; ++i) {
                    if (v->slots[i].row != 0)
                        view |= uint64_t(1) << (24 + i);
                    if (v->slots[i].rounds != 0)
                        view |= uint64_t(1) << (34 + i);
                }
            }
        }
    }
    weapon_view.store(view, std::memory_order_relaxed);
}

void weapon_selection_bind(uint8_t* requests, const std::atomic<uint8_t>* digits, uint8_t* buttons)
{
    sel_requests.store(requests, std::memory_order_release);
    sel_digits.store(digits, std::memory_order_release);
    sel_buttons.store(buttons, std::memory_order_release);
}

void cycle_weapon_selection()
{
    uint8_t* req = sel_requests.load(std::memory_order_acquire);
    const std::atomic<uint8_t>* digit = sel_digits.load(std::memory_order_acquire);
    uint8_t* buttons = sel_buttons.load(std::memory_order_acquire);
    if (!req || !digit || !buttons)
        return;
    const uint64_t view = weapon_view.load(std::memory_order_relaxed);
    if (!(view & VIEW_VALID))
        return;
    const int n = int8_t(view & 0xff);
    int code = 0;
    // Each cycle examines at most 10 slots: with a selected slot outside its range (a class
    // change or a damaged snapshot) the walk would never come back to it, so it stops there and
    // selects nothing. A secondary walk past slot 9 wraps to n (also from a slot above 9).
    if (req[0] == 0xff) {
        req[0] = 254;
        const int c = int((view >> 8) & 0xff);
        int i = c + 1 >= n ? 0 : c + 1;
        for (int k = 0; k < 10; ++k) {
            if (i == c || view_armed(view, i)) {
                code = i + 1;
                break;
            }
            if (++i >= n)
                i = 0;
        }
    } else if (req[1] == 0xff) {
        req[1] = 254;
        const int c = int((view >> 16) & 0xff);
        int i = c + 1 >= 10 ? n : c + 1;
        for (int k = 0; k < 10; ++k) {
            if (i == c || view_loaded(view, i)) {
                code = i + 1;
                break;
            }
            if (++i >= 10)
                i = n;
        }
    } else {
        // With several digit keys down, the first in key order wins (merging their codes would
        // name a slot nobody chose).
        for (int i = 0; i < 10; ++i)
            if (digit[i].load(std::memory_order_relaxed) && view_armed(view, i)) {
                code = i + 1;
                break;
            }
    }
    if (code >= 1 && code <= 10)
        *buttons = uint8_t((*buttons & 0x0f) | code << 4);
}
