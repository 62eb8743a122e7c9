// Game events as a network peer could send them, applied to a running world. The input is a
// sequence of records [code][argument][payload...] (payload of the code's length); each batch of up
// to four records is tagged with the next frame, then the frame's ticks run. Two pseudo-codes set
// what a peer's input frames and a crafted save game hold: 0xFE [slot] + 8 bytes of a player's
// controls (fire, select, steer), 0xFD [vehicle] + slot, weapon row and 16-bit rounds (set at once,
// outside any batch, as a loaded game would hold them). An internal check that fires is a finding:
// outside input must be refused, never stop the game. An input runs at most MAX_FRAMES frames
// (the ticks are nearly all of a run's time); records after them are not read.
#include "sim/sim_step.h"
#include "tests/support/sim_world.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check_is_a_finding(int) { std::abort(); }

constexpr int MAX_FRAMES = 32;

void build_world()
{
    sim_world_empty();
    // World start keeps the players' names, colours and ships: each input starts from none.
    std::memset(player_name, 0, sizeof player_name);
    std::memset(player_color, 0, sizeof player_color);
    std::memset(player_ship_type, 0, sizeof player_ship_type);
    region_count = 1;
    region_boxes[0] = {{-5000, 0, -5000}, {5000, 8000, 5000}, {0.1f, 0, 0}};
    game_flags = 0;
    world_mission = 0;
    net_own_slot = 0;
    object_spawn(0, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51, 0, 0, 1);
    object_spawn(3000, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 66, 0, 0, 1);
    for (int k = 0; k < 8; ++k) {
        const int32_t o = object_spawn(float(k * 300), 2500, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(k + 1), 0, 1, 0);
        const int32_t p = pilot_create(k < 4 ? 0 : 2, k < 4 ? k : 0, o);
        if (k < 4)
            player_slot_pilot[k] = p;
    }
    object_spawn(500, 2200, 500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 10000, 2);
}

// The players' controls, set by pseudo-records of the input (they fire, select and steer).
input_record controls[PLAYER_SLOTS];

void run_frame()
{
    auto& r = input_frame_ring;
    const uint32_t w = r.write_index.load() % INPUT_RING_SIZE;
    r.frames[w] = {};
    r.frames[w].ticks = 4;
    std::memcpy(r.frames[w].records, controls, sizeof controls);
    r.write_index.store((w + 1) % INPUT_RING_SIZE);
    r.pending_ticks.fetch_add(4);
    for (int t = 0; t < 4; ++t) {
        ticks_due = 1;
        world_tick();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool hooks = [] {
        sim_check_handler_set(check_is_a_finding);
        sim_out_hook_set([](const char*, int32_t, int32_t) {});
        camera_keys_source_set([](camera_keys* k) { *k = {}; });
        return true;
    }();
    (void)hooks;
    build_world();
    std::memset(controls, 0, sizeof controls);
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    int in_batch = 0, frames = 0;
    while (end - p >= 2 && frames < MAX_FRAMES) {
        const uint8_t code = p[0], arg = p[1];
        p += 2;
        const int32_t frame = int32_t(input_frame_ring.write_index.load() % INPUT_RING_SIZE);
        if (code == 0xFE) {
            // A player's controls: 8 bytes of input record for slot arg & 15.
            if (end - p < 8)
                break;
            std::memcpy(&controls[arg & 15], p, 8);
            p += 8;
        } else if (code == 0xFD) {
            // A weapon slot as a crafted save game could hold it: vehicle arg, slot, row, rounds.
            if (end - p < 4)
                break;
            if (vehicle_count > 0) {
                weapon_slot& w = vehicles[arg % vehicle_count].slots[p[0] % 10];
                w.row = p[1];
                w.rounds = int16_t(p[2] | p[3] << 8);
                w.reload = 0;
            }
            p += 4;
            continue;
        } else if (code == 1 || code == 2 || code == 255) {
            game_event_queue_push(frame, code, arg, nullptr, 0);
        } else if (code == 25) {
            game_event_queue_push(frame, 25, arg & 1, nullptr, 0);
        } else {
            const uint8_t* next = recv_game_event(code, p, end);
            if (!next)
                break;
            p = next;
        }
        if (++in_batch == 4 || game_event_queue.count.load() >= EVENT_QUEUE_SIZE) {
            run_frame();
            in_batch = 0;
            ++frames;
        }
    }
    run_frame();
    run_frame();
    return 0;
}
