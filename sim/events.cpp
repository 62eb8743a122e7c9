// Input-frame consumption and game events.
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"

#include <cctype>
#include <cmath>
#include <cstring>

input_record current_input[16];
uint8_t frame_in_progress;
game_event_queue_record game_event_queue;
uint32_t game_events_dropped;
commander_order commander_orders[20];

namespace {

int32_t rd_i32(const uint8_t* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
void wr_i32(uint8_t* p, int32_t v)
{
    const uint32_t u = uint32_t(v);
    p[0] = uint8_t(u), p[1] = uint8_t(u >> 8), p[2] = uint8_t(u >> 16), p[3] = uint8_t(u >> 24);
}
float rd_f32(const uint8_t* p)
{
    const int32_t i = rd_i32(p);
    float f;
    std::memcpy(&f, &i, 4);
    return f;
}
void wr_f32(uint8_t* p, float f)
{
    int32_t i;
    std::memcpy(&i, &f, 4);
    wr_i32(p, i);
}

bool live_object(int32_t i) { return i >= 0 && i < OBJECT_CAPACITY && (objects[i].flags & OF_LIVE); }
bool live_vehicle(int32_t i)
{
    return live_object(i) && (objects[i].kind & OK_VEHICLE_RECORD) && objects[i].record >= 0 &&
           objects[i].record < vehicle_count;
}
bool valid_unit_code(uint8_t c) { return (c >= 1 && c <= 24) || c == 31 || c == 32; }

void drop() { ++game_events_dropped; }

void apply_player_info(const uint8_t* p)
{
    const uint8_t s = p[0], ship = p[1], colour = p[2];
    if (s >= PLAYER_SLOTS || colour >= 16 || !valid_unit_code(ship)) {
        drop();
        return;
    }
    std::memcpy(player_name[s], p + 3, 16);
    player_color[s] = colour;
    player_ship_type[s] = ship;
    const int32_t pl = player_slot_pilot[s];
    if (pl >= 0 && pl < pilot_count && live_vehicle(pilots[pl].object))
        vehicle_change_class(pilots[pl].object, ship);
    if (kill_limit > 0 && (game_flags & GAME_FLAG_MULTIPLAYER_RULES) && team_play) {
        int32_t sum[16] = {};
        for (int k = 0; k < PLAYER_SLOTS; ++k)
            if (player_slot_pilot[k] != -1 && player_color[k] >= 0 && player_color[k] < 16)
                sum[player_color[k]] += player_kills[k];
        for (int c = 0; c < 16; ++c)
            if (sum[c] >= kill_limit) {
                game_over = 1;
                break;
            }
    }
}

void apply_commander_order(const uint8_t* p)
{
    const int32_t side = rd_i32(p), index = rd_i32(p + 4);
    if (side < 0 || side > 1 || index < 0 || index > 9) {
        drop();
        return;
    }
    std::memcpy(&commander_orders[side * 10 + index], p, sizeof(commander_order));
}

void apply_event(const game_event& e)
{
    const uint8_t code = uint8_t(e.code_word), arg = uint8_t(e.code_word >> 8);
    const uint8_t* p = e.payload;
    switch (code) {
    case 1:
    case 2:
        if (arg >= PLAYER_SLOTS)
            return drop();
        return code == 1 ? player_respawn(arg) : player_leave(arg);
    case 16: {
        // item row, slots and objects are range-checked here; the amount rules are the applier's.
        const int32_t src = rd_i32(p + 7), dst = rd_i32(p + 11);
        if (p[4] > 60 || (p[5] > 11 && p[5] != 255) || (p[6] > 11 && p[6] != 255) || (src != -1 && !live_object(src)) || (dst != -1 && !live_object(dst)))
            return drop();
        return apply_cargo_transfer(p);
    }
    case 17: {
        const int32_t veh = rd_i32(p + 4), st = rd_i32(p + 8);
        if (!live_vehicle(veh) || !live_object(st) || p[20] > 9 || p[21] > 10 || p[20] + p[21] > 10)
            return drop();
        for (int k = 0; k < 10; ++k)
            if (p[22 + k] > 60)
                return drop();
        apply_loadout_exchange(p);
        return;
    }
    case 18: {
        const int32_t o = rd_i32(p);
        if (!live_vehicle(o))
            return drop();
        return vehicle_undock(o);
    }
    case 19: {
        uint8_t rec[100];
        std::memcpy(rec, p, 100);
        return spawn_from_record(rec);
    }
    case 20:
        return apply_player_info(p);
    case 21:
        return apply_commander_order(p);
    case 23:
        return apply_pilot_slot(p);
    case 25:
        pause_flag = arg;
        return;
    case 255:
        return world_snapshot_request();
    default:
        return; // 22, 24 and unknown codes: dequeued without effect
    }
}

} // namespace

uint32_t game_event_payload_bytes(uint8_t code)
{
    switch (code) {
    case 16: return 27;
    case 17: return 72;
    case 18: return 4;
    case 19: return 100;
    case 20: return 19;
    case 21: return 84;
    case 22: return 16;
    case 23: return 12;
    case 24: return 12;
    case 25: return 1;
    default: return 0;
    }
}

bool game_event_queue_push(int32_t frame, uint8_t code, uint8_t arg, const void* payload, uint32_t length)
{
    auto& q = game_event_queue;
    if (length > EVENT_PAYLOAD_BYTES)
        return false;
    if (q.count.load(std::memory_order_acquire) >= EVENT_QUEUE_SIZE) {
        // A full queue from the network is a lost connection, not a stop.
        ++game_events_dropped;
        return false;
    }
    game_event& e = q.entries[q.write_index];
    e.frame = frame;
    e.code_word = uint32_t(code) | uint32_t(arg) << 8;
    std::memset(e.payload, 0, sizeof e.payload);
    if (length)
        std::memcpy(e.payload, payload, length);
    q.write_index = (q.write_index + 1) % EVENT_QUEUE_SIZE;
    q.count.fetch_add(1, std::memory_order_release);
    return true;
}

void game_event_queue_clear()
{
    game_event_queue.write_index = game_event_queue.read_index = 0;
    game_event_queue.count.store(0, std::memory_order_release);
}

void queue_player_join(int32_t frame, uint8_t slot) { game_event_queue_push(frame, 1, slot, nullptr, 0); }
void queue_player_leave(int32_t frame, uint8_t slot) { game_event_queue_push(frame, 2, slot, nullptr, 0); }
void queue_snapshot_request(int32_t frame) { game_event_queue_push(frame, 255, 0, nullptr, 0); }

const uint8_t* recv_game_event(uint8_t code, const uint8_t* payload, const uint8_t* end)
{
    const uint32_t n = game_event_payload_bytes(code);
    if (n == 0 || !payload || end < payload || uint32_t(end - payload) < n)
        return nullptr;
    const int32_t frame = int32_t(input_frame_ring.write_index.load(std::memory_order_acquire) % INPUT_RING_SIZE);
    if (code == 25)
        game_event_queue_push(frame, 25, payload[0], nullptr, 0);
    else
        game_event_queue_push(frame, code, 0, payload, n);
    return payload + n;
}

const input_frame* next_input_frame()
{
    if (ticks_due)
        --ticks_due;
    const uint32_t f = input_frame_ring.read_index.load(std::memory_order_acquire) % INPUT_RING_SIZE;
    if (!frame_in_progress) {
        auto& q = game_event_queue;
        while (q.count.load(std::memory_order_acquire) > 0 && q.entries[q.read_index].frame == int32_t(f)) {
            apply_event(q.entries[q.read_index]);
            q.read_index = (q.read_index + 1) % EVENT_QUEUE_SIZE;
            q.count.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    const input_frame* frame = input_ring_take_tick();
    if (!frame) {
        sim_check_fail(5);
        return nullptr;
    }
    if (!frame_in_progress) {
        if (game_over)
            std::memset(current_input, 0, sizeof current_input);
        else
            std::memcpy(current_input, frame->records, sizeof current_input);
        frame_in_progress = 1;
    }
    if (input_frame_ring.read_index.load(std::memory_order_acquire) % INPUT_RING_SIZE != f)
        frame_in_progress = 0;
    return frame;
}

void apply_pilot_slot(const uint8_t* p)
{
    const uint8_t slot = p[0];
    const int32_t o = rd_i32(p + 4), serial = rd_i32(p + 8);
    if ((slot >= PLAYER_SLOTS && slot != 255) || !live_vehicle(o)) {
        drop();
        return;
    }
    if (objects[o].serial != serial)
        return;
    const int32_t pl = vehicles[objects[o].record].pilot;
    if (pl < 0 || pl >= pilot_count) {
        drop();
        return;
    }
    pilot& P = pilots[pl];
    if (slot == 255) {
        if (P.slot_or_id >= 0 && P.slot_or_id < PLAYER_SLOTS && player_slot_pilot[P.slot_or_id] == pl)
            player_slot_pilot[P.slot_or_id] = -1;
        P.controller_kind = 3;
        P.slot_or_id = int32_t(serial_counter + 16);
        ++serial_counter;
    } else {
        player_slot_pilot[slot] = pl;
        P.controller_kind = 4;
        P.slot_or_id = slot;
    }
}

namespace {
float snap_centre(float v) { return (std::ceil(v * 0.003125f) - 0.5f) * 320.0f; }

void give_order(const uint8_t* r, int32_t object)
{
    game_object& o = objects[object];
    const vehicle_state& v = vehicles[o.record];
    object_set_group(object, r[1]);
    if (v.pilot < 0 || v.pilot >= pilot_count)
        return;
    pilot& P = pilots[v.pilot];
    P.order_status = 0;
    P.order_kind = r[0];
    const int32_t target = r[0] == 12 ? -1 : rd_i32(r + 4);
    if (target != -1 && live_object(target)) {
        P.order_target = target;
        P.order_target_serial = objects[target].serial;
    }
    for (int k = 0; k < 3; ++k) {
        P.point_a[k] = rd_f32(r + 8 + 4 * k);
        P.point_b[k] = rd_f32(r + 20 + 4 * k);
    }
    if (r[0] != 7) {
        P.point_a[1] = terrain_height_at(1, P.point_a[0], P.point_a[2]) + 500.0f;
        P.point_b[1] = terrain_height_at(1, P.point_b[0], P.point_b[2]) + 500.0f;
    }
}
} // namespace

void spawn_from_record(uint8_t* r)
{
    if (r[1] >= GROUP_CAPACITY) {
        drop();
        return;
    }
    const int32_t target = rd_i32(r + 4);
    if (r[0] != 12 && target != -1 && !live_object(target)) {
        drop();
        return;
    }
    for (int off : {8, 16, 20, 28}) {
        const float v = rd_f32(r + off);
        if (!std::isfinite(v) || std::fabs(v) > 40960.0f) {
            drop();
            return;
        }
        wr_f32(r + off, snap_centre(v));
    }
    const uint8_t b32 = r[32];
    if (b32 & 0x80) {
        const uint8_t code = b32 & 0x7F;
        if (!valid_unit_code(code)) {
            drop();
            return;
        }
        // A unit (a transporter also brings its manned gun) must not exhaust the record pools.
        if (vehicle_count + 2 > VEHICLE_CAPACITY || pilot_count + 2 > PILOT_CAPACITY ||
            object_count + 4 > OBJECT_CAPACITY) {
            drop();
            return;
        }
        const int32_t o = spawn_unit(code, b32 & 1, 2);
        if (o < 0 || !live_vehicle(o))
            return;
        if (r[0] == 12)
            vehicles[objects[o].record].cargo_role = r[4];
        wr_i32(r + 36, o);
        give_order(r, o);
        return;
    }
    const int n = b32 & 0x7F;
    if (n > 16) {
        drop();
        return;
    }
    for (int k = 0; k < n; ++k) {
        const int32_t o = rd_i32(r + 36 + 4 * k);
        if (!live_vehicle(o))
            continue;
        vehicle_state& v = vehicles[objects[o].record];
        if (r[0] == 15 && v.cargo_role != 0)
            break;
        if (r[0] == 12)
            v.cargo_role = r[4];
        give_order(r, o);
    }
}
