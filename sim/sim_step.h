// World step, input frames, game events, world start and cameras.
#pragma once
#include "sim/sim.h"
#include "system/event_records.h"
#include "system/game_flags.h"
#include "system/input_ring.h"

#include <atomic>
#include <cstdint>

extern int32_t sim_tick;
extern int mission_end_request;
extern int view_object_docking;
extern int32_t player_score_own;
extern int32_t player_join_tick_own;

extern int pause_flag;
extern int game_over;
struct water_current_t {
    float x, y, z;
};
extern water_current_t water_current;
extern uint32_t last_step_time;
extern uint32_t ticks_due;
extern uint32_t time_limit_ticks;
extern int32_t mission_tick_countdown;
extern int world_started;
// Worlds started so far (each start, restore or join counts one).
extern uint32_t world_starts;
extern int32_t kill_limit;
extern bool team_play;
// The campaign mission the next world plays, and the side the player takes in it.
extern int32_t current_mission;
extern int32_t player_side;
// Bits that keep the 3-D view from being drawn: bit 0 while a deathmatch has no vehicle for the
// local player; -1 for a briefing-only run.
extern int32_t render_suppress;
// Non-zero while the world step is held (the program's bits: loading, briefings, pauses).
extern uint32_t sim_suspend;
extern uint8_t local_weapon_selection;
// The selected primary slot (low four bits) and secondary slot (high four) of the vehicle of player
// slot s; 0 when the slot has no vehicle.
uint8_t slot_weapon_selection(int32_t slot);

// One tick of the world (the body of the world step's loop); tests call it directly.
void world_tick();

// Input frames and game events.
extern input_record current_input[16];
extern uint8_t frame_in_progress;
// Events taken in over the frame ring's span, every peer alike (see game_event_queue_push). Room
// for a busy multiplayer game: 32 entries would drop a lagging peer's events.
constexpr int EVENT_QUEUE_SIZE = 256;
constexpr int EVENT_PAYLOAD_BYTES = int(GAME_EVENT_PAYLOAD_MAX);
struct game_event {
    int32_t frame;
    uint32_t code_word;
    uint8_t payload[EVENT_PAYLOAD_BYTES];
};
struct game_event_queue_record {
    game_event entries[EVENT_QUEUE_SIZE];
    uint32_t write_index;
    uint32_t read_index;
    std::atomic<uint32_t> count{0};
};
extern game_event_queue_record game_event_queue;
// Events (or parts of them) refused by the range checks of their appliers, and events dropped
// because the queue was full (outside input).
extern uint32_t game_events_dropped;
// Queues an event; false (nothing queued) when the queue is full or the payload too long.
bool game_event_queue_push(int32_t frame, uint8_t code, uint8_t arg, const void* payload, uint32_t length);
void game_event_queue_clear();
const input_frame* next_input_frame();
// Recorded games (sim/replay.h): set only while a game is recorded or played back, so the world's
// step costs one pointer test per tick otherwise. frame_start: a frame begins, before its events
// are applied; event_applied: each event as it is applied; frame_taken: the frame's records, after
// its events; tick_start and tick_done: before and after each tick of world_tick.
struct sim_replay_hooks_record {
    void (*tick_start)();
    void (*frame_start)();
    void (*event_applied)(const game_event& e);
    void (*frame_taken)(const input_frame& f);
    void (*tick_done)();
    // A playback's gate on the event queue: false drops an event queued by anyone but the player
    // (nullptr: every event is taken).
    bool (*event_gate)();
};
extern const sim_replay_hooks_record* sim_replay_hooks;
void queue_player_join(int32_t frame, uint8_t slot);
// A join that also carries the player's colour, ship code and name (at most 16 bytes, cut at a
// terminator): the tables are written when the join is applied, on the simulation's thread, at
// the same frame on every peer.
void queue_player_join_info(int32_t frame, uint8_t slot, uint8_t colour, uint8_t ship, const uint8_t* name,
                            uint32_t name_len);
void queue_player_leave(int32_t frame, uint8_t slot);
void queue_snapshot_request(int32_t frame);
// Decoders: queue the event tagged with the ring's write index; return the end of the payload, or
// nullptr when the record is shorter than the payload (`end` is the end of the received bytes).
const uint8_t* recv_game_event(uint8_t code, const uint8_t* payload, const uint8_t* end);
uint32_t game_event_payload_bytes(uint8_t code);
// Senders (main thread): each hands its record to net_queue_record (sim_out_hooks; unset, the local
// decoder). A refused record stops with check 0, except for the pause, which returns the result.
void send_dock_transaction(uint8_t* record); // 27 bytes; fills both object serials first
void send_loadout(const uint8_t* record);    // 72 bytes
void send_undock(int32_t object);
void send_player_info(uint8_t* record);      // 19 bytes; upper-cases the name first
int send_pause_toggle(uint8_t state);

struct commander_order {
    int32_t side;
    int32_t index;
    uint8_t fields[commander_order_rec::bytes - commander_order_rec::order_id::offset];
};
static_assert(sizeof(commander_order) == commander_order_rec::bytes);
extern commander_order commander_orders[20];
void spawn_from_record(uint8_t* record);
// Writes a spawn record (the 100-byte game event payload that spawn_from_record reads): order kind,
// group, target, points A and B, the launch byte (0x80 | unit class to make one, else the number
// of listed units) and `count` unit objects from byte 36 (at most 16).
void spawn_record_encode(uint8_t* record, uint8_t kind, uint8_t group, int32_t target, const float* a,
                         const float* b, uint8_t launch, const int32_t* units, int count);
// The k-th unit object of a spawn record (the unit made, for a record that makes one).
int32_t spawn_record_unit(const uint8_t* record, int k);
void apply_pilot_slot(const uint8_t* record);
// A pilot-driven unit: vehicle, pilot and first stores. Place 0 or 1 starts it inside that side's
// base command (0 pro, 1 eco); a larger place puts it on map cell (column, row) of terrain layer
// `layer`, `height` above the terrain. Returns the pilot, or -1 when nothing was made.
int32_t spawn_unit(uint8_t controller_kind, int32_t slot_or_id, uint8_t code, uint8_t place, int32_t layer,
                   float column, float height, float row);

// World start: 1, or 0 when the level's engine assets cannot be loaded (asset_refused_name names
// the first refused asset); the caller then stops.
int world_start(const void* snapshot);
void world_step();
void level_populate();
int32_t structure_place(int cell_x, int cell_y, int layer, uint8_t code);
int32_t spawn_on_cell(int cell_x, int cell_y, int layer, float height, uint8_t code, uint8_t group);
void structure_production_tick();
void apply_player_colors();
void player_colours_set();
struct spawn_point {
    float cell_x, cell_y;
    float x, y, z;
    uint8_t flags;
};
extern spawn_point spawn_points[19];
extern int32_t spawn_point_count;

// Cameras.
struct camera_record {
    float x, y, z;
    float pitch, yaw, roll;
    float distance;
    float param1, param2;
    float dir[3];
    uint8_t terrain_kind;
};
constexpr int CAMERA_COUNT = 11;
extern camera_record camera_table[CAMERA_COUNT];
extern uint8_t camera_mode;
extern camera_record* camera_current;
extern int32_t view_object, view_object_serial;
extern int32_t player_object, player_object_serial;
extern int32_t cockpit_kind;
extern uint32_t background_colour;
// What the camera keys read, from the source the program installs (none: no key is down).
struct camera_keys {
    bool shift_f[8];
    bool home, end, del, page_down, insert, page_up;
    bool scroll_lock;
    int8_t axis0, axis1, axis5;
};
using camera_keys_source = void (*)(camera_keys* out);
void camera_keys_source_set(camera_keys_source s);
void camera_table_reset();
// The six pose floats (x, y, z, pitch, yaw, roll) of camera record `camera`, or nullptr.
float* camera_record_pose(int camera);
void camera_select();
void camera_update();
