// Helpers the campaign's mission scripts share: launches and placements with their orders, the
// counts and records the scripts read, markers, messages and the mission's end.
#include "sim/campaign.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"

namespace {

// The link is checked both ways: the vehicle names a pilot, and that pilot must name the same
// object, so a stale index never yields another unit's orders.
const pilot* ai_pilot_of(int32_t object)
{
    const vehicle_state* v = live_vehicle_record(object);
    if (!v || v->pilot < 0 || v->pilot >= pilot_count)
        return nullptr;
    const pilot& p = pilots[v->pilot];
    return p.object == object ? &p : nullptr;
}

} // namespace

// A cell is 320 units wide and 127.5 is the world's zero. Cell z runs against world z: cell (100,
// 100) becomes (-8800, 8800).
float cell_world_x(float cell_x) { return (cell_x - 127.5f) * 320.0f; }
float cell_world_z(float cell_z) { return (127.5f - cell_z) * 320.0f; }

int32_t mission_launch(uint8_t code, const mission_order& order)
{
    uint8_t r[EVENT_PAYLOAD_BYTES];
    const int32_t none = -1;
    // With the top bit set this byte carries a class code instead of a unit count: 13 becomes
    // 0x8D. Codes above 127 lose their high bit.
    spawn_record_encode(r, order.kind, order.group, order.target, order.a, order.b, uint8_t(0x80 | (code & 0x7F)),
                        &none, 1);
    // Taken before the spawn, because growth of the object count is the sign that a unit was made.
    const int32_t before = object_count;
    spawn_from_record(r);
    const int32_t o = spawn_record_unit(r, 0);
    // The record names the unit only when one was made.
    return object_count > before && live_vehicle(o) ? o : -1;
}

int32_t mission_place(uint8_t code, float cx, float cz, float height, int layer)
{
    // The result is a pilot index, not an object; the object is read from that pilot's record
    // below.
    const int32_t p = spawn_unit(2, 0, code, 2, layer, cx, height, cz);
    if (p < 0 || p >= pilot_count)
        return -1;
    const int32_t o = pilots[p].object;
    return live_vehicle(o) ? o : -1;
}

int32_t mission_place_ordered(uint8_t code, float cx, float cz, float height, int layer, const mission_order& order)
{
    const int32_t o = mission_place(code, cx, cz, height, layer);
    if (o >= 0)
        mission_order_unit(o, order);
    return o;
}

void mission_order_units(const int32_t* list, int count, const mission_order& order)
{
    if (count <= 0)
        return;
    // Units past the sixteenth get no order. The clamp also keeps the byte's top bit clear, which
    // mission_launch sets to mark a class code.
    if (count > 16)
        count = 16;
    uint8_t r[EVENT_PAYLOAD_BYTES];
    spawn_record_encode(r, order.kind, order.group, order.target, order.a, order.b, uint8_t(count), list, count);
    spawn_from_record(r);
}

void mission_order_unit(int32_t object, const mission_order& order) { mission_order_units(&object, 1, order); }

bool mission_object_alive(int32_t object, int32_t serial)
{
    // The serial tells the object apart from a later one in the same pool slot.
    return object >= 0 && object < OBJECT_CAPACITY && (objects[object].flags & OF_LIVE) && objects[object].serial == serial;
}

int32_t mission_object_serial(int32_t object)
{
    return object >= 0 && object < OBJECT_CAPACITY ? objects[object].serial : 0;
}

int32_t mission_pilot_order_kind(int32_t object)
{
    const pilot* p = ai_pilot_of(object);
    return p ? p->order_kind : -1;
}

int32_t mission_pilot_order_status(int32_t object)
{
    // Without a pilot the status is -1, so a script waiting for 2 takes no step for a lost unit.
    const pilot* p = ai_pilot_of(object);
    return p ? p->order_status : -1;
}

uint32_t mission_docking_flags(int32_t object)
{
    const vehicle_state* v = live_vehicle_record(object);
    // No live vehicle reads as not docking, so in mission7_tick a lost drone doesn't hold up the
    // next launch.
    return v ? v->state & (VS_DOCKED | VS_BAY | VS_HANGAR) : 0u;
}

int32_t mission_player_vehicle()
{
    if (net_own_slot < 0 || net_own_slot >= PLAYER_SLOTS)
        return -1;
    const int32_t p = player_slot_pilot[net_own_slot];
    if (p < 0 || p >= pilot_count)
        return -1;
    const int32_t o = pilots[p].object;
    // The serial must match too, as the pilot's object index may by now belong to another vehicle.
    return live_vehicle(o) && objects[o].serial == pilots[p].object_serial ? o : -1;
}

int32_t mission_group_count(int group) { return group >= 0 && group < GROUP_CAPACITY ? group_live_count[group] : 0; }
int32_t mission_class_count(int code) { return code >= 0 && code < 256 ? class_live_count[code] : 0; }

int32_t mission_region_class_count(int region, int code)
{
    if (region < 0 || region >= region_count || region >= REGION_CAPACITY || code < 0 || code > 255)
        return 0;
    return region_class_count[region][code];
}

bool mission_region_has(int region, int code) { return mission_region_class_count(region, code) > 0; }

int32_t mission_base_stock(int side, int code)
{
    // Stock sits in words 13 to 62, so codes run from 0 to 49.
    if (side < 0 || side > 1 || code < 0 || 13 + code > 62)
        return 0;
    return sides[side].words[13 + code];
}

namespace {
int32_t side_object_word(int side, int word)
{
    if (side < 0 || side > 1)
        return -1;
    const int32_t o = sides[side].words[word];
    return o >= 0 && o < OBJECT_CAPACITY ? o : -1;
}
} // namespace

int32_t mission_base_command(int side) { return side_object_word(side, 7); }
// Facilities 1 to 5 follow the base command's word 7: n = 3 reads word 10.
int32_t mission_facility(int side, int n) { return n >= 1 && n <= 5 ? side_object_word(side, 7 + n) : -1; }

bool mission_inside_region(int32_t object, int region, bool strict)
{
    if (object < 0 || object >= OBJECT_CAPACITY || region < 0 || region >= region_count || region >= REGION_CAPACITY)
        return false;
    const game_object& o = objects[object];
    const region_box& b = region_boxes[region];
    const float p[3] = {o.x, o.y, o.z};
    // All three axes count, height included. A point exactly on a face is inside only when strict
    // is false.
    for (int k = 0; k < 3; ++k)
        if (strict ? !(p[k] > b.min[k] && p[k] < b.max[k]) : !(p[k] >= b.min[k] && p[k] <= b.max[k]))
            return false;
    return true;
}

void mission_marker_set(int m, float x, float z)
{
    if (m < 0 || m > 1)
        return;
    mission_markers[m].x = x;
    mission_markers[m].z = z;
}

void mission_marker_hide(int m)
{
    // Hiding changes only x, so the next mission_marker_set shows the marker again.
    if (m >= 0 && m <= 1)
        mission_markers[m].x = MARKER_HIDDEN_X;
}

void mission_marker_to_object(int m, int32_t object)
{
    // For a dead object or -1 the marker stays where it was.
    if (object >= 0 && object < OBJECT_CAPACITY && (objects[object].flags & OF_LIVE))
        mission_marker_set(m, objects[object].x, objects[object].z);
}

void mission_message(const char* text) { sim_out_message(text); }

void mission_end(int request, int32_t bonus)
{
    // This only stores the request and the script runs on: a later call in the same tick replaces
    // it, but a bonus already added stays.
    mission_end_request = request;
    if (net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS) {
        // Summed in 64 bits, then clamped: 2147483000 + 4000 gives 2147483647 instead of wrapping.
        const int64_t s = int64_t(player_score[net_own_slot]) + bonus;
        player_score[net_own_slot] = s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : int32_t(s);
    }
}
