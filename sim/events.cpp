// Input-frame consumption and game events.
#include "sim/combat.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/spawn.h"
#include "system/bytes.h"

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstring>

input_record current_input[16];
uint8_t frame_in_progress;
game_event_queue_record game_event_queue;
uint32_t game_events_dropped;
commander_order commander_orders[20];
const sim_replay_hooks_record* sim_replay_hooks = nullptr;

namespace {

bool live_object(int32_t i) { return i >= 0 && i < OBJECT_CAPACITY && (objects[i].flags & OF_LIVE); }
bool valid_unit_code(uint8_t c) { return (c >= 1 && c <= 24) || c == 31 || c == 32; }

void drop() { ++game_events_dropped; }

void apply_player_info(const uint8_t* p)
{
    using R = player_info_rec;
    const uint8_t s = R::slot::get(p), ship = R::ship_type::get(p), colour = R::colour::get(p);
    if (s >= PLAYER_SLOTS || colour >= 16 || !valid_unit_code(ship)) {
        drop();
        return;
    }
    static_assert(R::name::bytes == sizeof player_name[0]);
    std::memcpy(player_name[s], p + R::name::offset, R::name::bytes);
    player_color[s] = colour;
    player_ship_type[s] = ship;
    const int32_t pl = player_slot_pilot[s];
    if (pl >= 0 && pl < pilot_count && live_vehicle(pilots[pl].object))
        vehicle_change_class(pilots[pl].object, ship);
    sim_out_ship_select_confirmed(p);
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

void apply_event(const game_event& e)
{
    const uint8_t code = uint8_t(e.code_word), arg = uint8_t(e.code_word >> 8);
    const uint8_t* p = e.payload;
    switch (code) {
    case EVENT_PLAYER_JOIN:
    case EVENT_PLAYER_LEAVE:
        if (arg >= PLAYER_SLOTS)
            return drop();
        if (code == EVENT_PLAYER_JOIN && join_info_rec::present::get(p) == 1) {
            using R = join_info_rec;
            player_color[arg] = R::colour::get(p);
            player_ship_type[arg] = R::ship_type::get(p);
            static_assert(R::name::bytes == sizeof player_name[0]);
            std::memcpy(player_name[arg], p + R::name::offset, sizeof player_name[arg]);
            player_name[arg][sizeof player_name[arg] - 1] = 0;
        }
        return code == EVENT_PLAYER_JOIN ? player_respawn(arg) : player_leave(arg);
    case EVENT_CARGO_TRANSFER: {
        // item row, slots and objects are range-checked here; the amount rules are the applier's.
        using R = cargo_transfer_rec;
        const int32_t src = R::source_object::get(p), dst = R::destination_object::get(p);
        const uint8_t from = R::source_slot::get(p), to = R::destination_slot::get(p);
        if (R::item::get(p) >= WEAPON_ROWS || (from > 11 && from != 255) || (to > 11 && to != 255) ||
            (src != -1 && !live_object(src)) || (dst != -1 && !live_object(dst)))
            return drop();
        return apply_cargo_transfer(p);
    }
    case EVENT_LOADOUT_EXCHANGE: {
        using R = loadout_exchange_rec;
        const int32_t veh = R::vehicle_object::get(p), st = R::structure_object::get(p);
        const uint8_t first = R::first_slot::get(p), count = R::slot_count::get(p);
        if (!live_vehicle(veh) || !live_object(st) || first > 9 || count > 10 || first + count > 10)
            return drop();
        for (uint32_t k = 0; k < R::SLOTS; ++k)
            if (R::items::get(p, k) >= WEAPON_ROWS)
                return drop();
        apply_loadout_exchange(p);
        return;
    }
    case EVENT_UNDOCK: {
        const int32_t o = undock_rec::vehicle_object::get(p);
        if (!live_vehicle(o))
            return drop();
        vehicle_undock(o);
        return;
    }
    case EVENT_SPAWN: {
        uint8_t rec[spawn_rec::bytes];
        std::memcpy(rec, p, sizeof rec);
        return spawn_from_record(rec);
    }
    case EVENT_PLAYER_INFO:
        return apply_player_info(p);
    case EVENT_COMMANDER_ORDER:
        return commander_order_apply(p);
    case EVENT_PILOT_SLOT:
        return apply_pilot_slot(p);
    case EVENT_PAUSE:
        pause_flag = arg;
        return;
    case EVENT_SNAPSHOT_REQUEST:
        return world_snapshot_request();
    default:
        return; // 22, 24 and unknown codes: dequeued without effect
    }
}

// The queue's limit as every peer sees it. A peer that simulates behind the frames it receives
// holds more entries than one that keeps up, so a limit on the entries held would drop different
// events on different machines. The limit is on the events taken in while the last
// INPUT_RING_SIZE frames were being written instead (the ring holds no more unread frames, so the
// entries held never exceed it); it follows from the stream of frames and events alone.
struct event_window_record {
    uint16_t count[INPUT_RING_SIZE]; // events taken in while the write index stood at each slot
    uint32_t total;
    uint32_t write_index;            // the ring's write index at the last event
    uint32_t ticks;                  // ticks written (taken + pending) at the last event
};
event_window_record event_window;
std::atomic<uint32_t> ticks_taken{0}; // by next_input_frame

uint32_t ticks_written()
{
    return ticks_taken.load(std::memory_order_acquire) +
           input_frame_ring.pending_ticks.load(std::memory_order_acquire);
}

// Forgets the counts of the slots the write index reached since the last event. The index gives
// the frames written modulo the ring's size; the tick totals (read while the reader may move, so
// only near) tell how many whole turns of the ring came on top.
void event_window_advance()
{
    auto& w = event_window;
    const uint32_t index = input_frame_ring.write_index.load(std::memory_order_acquire) % INPUT_RING_SIZE;
    const uint32_t ticks = ticks_written();
    const uint32_t step = (index + INPUT_RING_SIZE - w.write_index) % INPUT_RING_SIZE;
    const uint32_t near = (ticks - w.ticks) / INPUT_TICKS_PER_FRAME;
    if (near >= step + INPUT_RING_SIZE / 2) { // at least one whole turn: every slot was reached
        std::memset(w.count, 0, sizeof w.count);
        w.total = 0;
    } else {
        for (uint32_t k = 1; k <= step; ++k) {
            const uint32_t slot = (w.write_index + k) % INPUT_RING_SIZE;
            w.total -= w.count[slot];
            w.count[slot] = 0;
        }
    }
    w.write_index = index;
    w.ticks = ticks;
}

} // namespace

uint32_t game_event_payload_bytes(uint8_t code) { return game_event_record_bytes(code); }

bool game_event_queue_push(int32_t frame, uint8_t code, uint8_t arg, const void* payload, uint32_t length)
{
    auto& q = game_event_queue;
    if (length > EVENT_PAYLOAD_BYTES)
        return false;
    // A playback takes its events from the recording only: what the viewer's screens or the world
    // send is dropped (as applied, so no sender stops on it).
    if (sim_replay_hooks && sim_replay_hooks->event_gate && !sim_replay_hooks->event_gate())
        return true;
    event_window_advance();
    // A full queue drops the event and counts it instead of stopping: a peer can fill it. The
    // second test only guards entries tagged with frames the window does not cover.
    if (event_window.total >= uint32_t(EVENT_QUEUE_SIZE) || q.count.load(std::memory_order_acquire) >= EVENT_QUEUE_SIZE) {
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
    ++event_window.count[event_window.write_index];
    ++event_window.total;
    return true;
}

void game_event_queue_clear()
{
    game_event_queue.write_index = game_event_queue.read_index = 0;
    game_event_queue.count.store(0, std::memory_order_release);
    std::memset(event_window.count, 0, sizeof event_window.count);
    event_window.total = 0;
    event_window.write_index = input_frame_ring.write_index.load(std::memory_order_acquire) % INPUT_RING_SIZE;
    event_window.ticks = ticks_written();
}

void queue_player_join(int32_t frame, uint8_t slot)
{
    game_event_queue_push(frame, EVENT_PLAYER_JOIN, slot, nullptr, 0);
}

void queue_player_join_info(int32_t frame, uint8_t slot, uint8_t colour, uint8_t ship, const uint8_t* name,
                            uint32_t name_len)
{
    using R = join_info_rec;
    uint8_t p[R::bytes] = {};
    R::present::put(p, 1);
    R::colour::put(p, colour);
    R::ship_type::put(p, ship);
    std::memcpy(p + R::name::offset, name, std::min<uint32_t>(name_len, R::name::bytes - 1));
    game_event_queue_push(frame, EVENT_PLAYER_JOIN, slot, p, sizeof p);
}
void queue_player_leave(int32_t frame, uint8_t slot)
{
    game_event_queue_push(frame, EVENT_PLAYER_LEAVE, slot, nullptr, 0);
}
void queue_snapshot_request(int32_t frame) { game_event_queue_push(frame, EVENT_SNAPSHOT_REQUEST, 0, nullptr, 0); }

const uint8_t* recv_game_event(uint8_t code, const uint8_t* payload, const uint8_t* end)
{
    const uint32_t n = game_event_payload_bytes(code);
    if (n == 0 || !payload || end < payload || uint32_t(end - payload) < n)
        return nullptr;
    const int32_t frame = int32_t(input_frame_ring.write_index.load(std::memory_order_acquire) % INPUT_RING_SIZE);
    const game_event_kind* kind = game_event_kind_of(code);
    if (code == EVENT_PAUSE)
        game_event_queue_push(frame, code, pause_rec::state::get(payload), nullptr, 0);
    else
        game_event_queue_push(frame, code, 0, payload, kind->payload_bytes);
    return payload + n;
}

namespace {

// net_queue_record of the multiplayer layer; with none installed (single player) the record goes
// to its decoder at once and is queued for the frame being written.
int queue_record(uint8_t type, const uint8_t* payload, uint8_t length)
{
    if (sim_out_hooks.net_queue_record)
        return sim_out_hooks.net_queue_record(type, payload, length);
    return recv_game_event(type, payload, payload + length) ? 1 : 0;
}

void send_or_stop(uint8_t type, const uint8_t* payload, uint8_t length)
{
    if (queue_record(type, payload, length) != 1)
        sim_check_fail(0);
}

} // namespace

void send_dock_transaction(uint8_t* r)
{
    // No object (-1) or none live at the index: serial 0, which no live object carries.
    loadout_transfer t;
    cargo_transfer_decode(r, t);
    t.source_serial = live_object(t.source) ? objects[t.source].serial : 0;
    t.target_serial = live_object(t.target) ? objects[t.target].serial : 0;
    cargo_transfer_encode(t, r);
    send_or_stop(EVENT_CARGO_TRANSFER, r, cargo_transfer_rec::bytes);
}

void send_loadout(const uint8_t* r) { send_or_stop(EVENT_LOADOUT_EXCHANGE, r, loadout_exchange_rec::bytes); }

void send_undock(int32_t object)
{
    uint8_t b[undock_rec::bytes];
    undock_rec::vehicle_object::put(b, object);
    send_or_stop(EVENT_UNDOCK, b, sizeof b);
}

void send_player_info(uint8_t* r)
{
    using name = player_info_rec::name;
    for (uint32_t k = 0; k < name::count; ++k) {
        const char c = name::get(r, k);
        if (c >= 'a' && c <= 'z')
            name::put(r, char(c - 'a' + 'A'), k);
    }
    send_or_stop(EVENT_PLAYER_INFO, r, player_info_rec::bytes);
}

int send_pause_toggle(uint8_t state)
{
    uint8_t b[pause_rec::bytes];
    pause_rec::state::put(b, state);
    return queue_record(EVENT_PAUSE, b, sizeof b);
}

const input_frame* next_input_frame()
{
    if (ticks_due)
        --ticks_due;
    const uint32_t f = input_frame_ring.read_index.load(std::memory_order_acquire) % INPUT_RING_SIZE;
    // No tick of frame f is pending: the reader ran ahead of the writer. The stop comes before any
    // of the frame's events is applied.
    if (input_frame_ring.pending_ticks.load(std::memory_order_acquire) == 0) {
        sim_check_fail(5);
        return nullptr;
    }
    const sim_replay_hooks_record* const replay = sim_replay_hooks;
    if (!frame_in_progress) {
        if (replay)
            replay->frame_start();
        auto& q = game_event_queue;
        while (q.count.load(std::memory_order_acquire) > 0 && q.entries[q.read_index].frame == int32_t(f)) {
            if (replay)
                replay->event_applied(q.entries[q.read_index]);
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
    ticks_taken.fetch_add(1, std::memory_order_release);
    if (!frame_in_progress) {
        if (game_over)
            std::memset(current_input, 0, sizeof current_input);
        else
            std::memcpy(current_input, frame->records, sizeof current_input);
        frame_in_progress = 1;
        if (replay)
            replay->frame_taken(*frame);
    }
    if (input_frame_ring.read_index.load(std::memory_order_acquire) % INPUT_RING_SIZE != f)
        frame_in_progress = 0;
    return frame;
}

void apply_pilot_slot(const uint8_t* p)
{
    using R = pilot_slot_rec;
    const uint8_t slot = R::slot::get(p);
    const int32_t o = R::object::get(p), serial = R::serial::get(p);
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

constexpr float MAP_EDGE = 40960.0f; // the map spans -MAP_EDGE..MAP_EDGE on x and z

float snap_centre(float v) { return (std::ceil(v * 0.003125f) - 0.5f) * 320.0f; }

// Snaps a waypoint's x and z to the centre of its cell; false (the record left as it is) when the
// point is not a number or its cell lies off the map.
bool snap_waypoint(uint8_t* p)
{
    const float x = snap_centre(get_le_f32(p)), y = get_le_f32(p + 4), z = snap_centre(get_le_f32(p + 8));
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || std::fabs(x) > MAP_EDGE ||
        std::fabs(z) > MAP_EDGE)
        return false;
    put_le_f32(p, x);
    put_le_f32(p + 8, z);
    return true;
}

struct order_parts {
    bool group;
    int32_t target; // -1: none
    bool a, b;
};

// Spawn records' order kinds that the rules read.
constexpr uint8_t ORDER_KEEP_HEIGHTS = 7, ORDER_CARGO_ROLE = 12, ORDER_STOP_AT_CARGO = 15;

// Order kind 12 carries the cargo role in the target's low byte.
uint8_t spawn_cargo_role(const uint8_t* r) { return r[spawn_rec::target::offset]; }

void give_order(const uint8_t* r, int32_t object, const order_parts& use)
{
    using R = spawn_rec;
    if (use.group)
        object_set_group(object, R::group::get(r));
    const vehicle_state& v = vehicles[objects[object].record];
    if (v.pilot < 0 || v.pilot >= pilot_count)
        return;
    pilot& P = pilots[v.pilot];
    P.order_status = 0;
    P.order_kind = R::order_kind::get(r);
    if (use.target != -1) {
        P.order_target = use.target;
        P.order_target_serial = objects[use.target].serial;
    }
    float* const point[2] = {P.point_a, P.point_b};
    const bool take[2] = {use.a, use.b};
    for (int w = 0; w < 2; ++w) {
        if (!take[w])
            continue;
        for (uint32_t k = 0; k < 3; ++k)
            point[w][k] = w == 0 ? R::point_a::get(r, k) : R::point_b::get(r, k);
        if (R::order_kind::get(r) != ORDER_KEEP_HEIGHTS)
            point[w][1] = terrain_height_at(1, point[w][0], point[w][2]) + 500.0f;
    }
}

} // namespace

void spawn_record_encode(uint8_t* r, uint8_t kind, uint8_t group, int32_t target, const float* a, const float* b,
                         uint8_t launch, const int32_t* units, int count)
{
    using R = spawn_rec;
    std::memset(r, 0, R::bytes);
    R::order_kind::put(r, kind);
    R::group::put(r, group);
    R::target::put(r, target);
    for (uint32_t k = 0; k < 3; ++k) {
        R::point_a::put(r, a[k], k);
        R::point_b::put(r, b[k], k);
    }
    R::launch::put(r, launch);
    for (int k = 0; k < count && k < int(R::UNITS); ++k)
        R::units::put(r, units[k], uint32_t(k));
}

int32_t spawn_record_unit(const uint8_t* r, int k) { return spawn_rec::units::get(r, uint32_t(k)); }

void spawn_from_record(uint8_t* r)
{
    using R = spawn_rec;
    const uint8_t b32 = R::launch::get(r);
    const bool create = b32 & 0x80;
    const int n = b32 & 0x7F;
    if (create) {
        if (!valid_unit_code(uint8_t(n))) {
            drop();
            return;
        }
        // A unit (a transporter also brings its manned gun) must not exhaust the record pools.
        if (vehicle_count + 2 > VEHICLE_CAPACITY || pilot_count + 2 > PILOT_CAPACITY ||
            object_count + 4 > OBJECT_CAPACITY) {
            drop();
            return;
        }
    } else if (n > int(R::UNITS)) {
        drop();
        return;
    }
    // A group, target or waypoint that does not exist is left out of the order and counted; the
    // units are still made and ordered (mission spawns must not vanish).
    const uint8_t kind = R::order_kind::get(r);
    order_parts use{R::group::get(r) < GROUP_CAPACITY, kind == ORDER_CARGO_ROLE ? -1 : R::target::get(r),
                    snap_waypoint(r + R::point_a::offset), snap_waypoint(r + R::point_b::offset)};
    if (use.target != -1 && !live_object(use.target))
        use.target = -1;
    game_events_dropped += uint32_t(!use.group) + uint32_t(kind != ORDER_CARGO_ROLE && use.target != R::target::get(r)) +
                           uint32_t(!use.a) + uint32_t(!use.b);
    if (create) {
        const int32_t pl = spawn_unit(2, 0, uint8_t(n), b32 & 1, 0, 0, 0, 0);
        if (pl < 0 || pl >= pilot_count)
            return;
        const int32_t o = pilots[pl].object;
        if (!live_vehicle(o))
            return;
        if (kind == ORDER_CARGO_ROLE)
            vehicles[objects[o].record].cargo_role = spawn_cargo_role(r);
        R::units::put(r, o, 0);
        give_order(r, o, use);
        return;
    }
    for (int k = 0; k < n; ++k) {
        const int32_t o = R::units::get(r, uint32_t(k));
        if (!live_vehicle(o))
            continue;
        vehicle_state& v = vehicles[objects[o].record];
        if (kind == ORDER_STOP_AT_CARGO && v.cargo_role != 0)
            break;
        if (kind == ORDER_CARGO_ROLE)
            v.cargo_role = spawn_cargo_role(r);
        give_order(r, o, use);
    }
}
