// Mission tests: a campaign mission (or the attract world) started from the demo pack as a
// single player, run second by second with no input, its radio messages captured, and a control
// surface that only tests have (kill an object, zero its hit points, place an object).
#pragma once
#include "pack/pack.h"
#include "pack/zeropack.h"
#include "sim/combat.h"
#include "sim/mission.h"
#include "sim/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "system/game_flags.h"
#include "tests/support/sim_world.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The radio messages of the running mission, in order.
inline std::vector<std::string>& mission_kit_messages()
{
    static std::vector<std::string> m;
    return m;
}

// Opens the demo pack of this build and sends the world's messages to mission_kit_messages (the
// other calls out go nowhere): false when the pack does not open.
inline bool mission_kit_open()
{
    if (!sim_world_demo_pack_open(MD_BIN_DIR "/../data"))
        return false;
    sim_out_hook_set(nullptr);
    sim_out_hooks = {};
    sim_out_hooks.message = [](const char* text) { mission_kit_messages().emplace_back(text); };
    return true;
}

inline void mission_kit_close()
{
    render_assets_load(2);
    pack_open_close(2);
    camera_keys_source_set(nullptr);
    sim_out_hooks = {};
    sim_out_hook_set(nullptr);
}

// Starts mission m (1-24) as the campaign does: its level, the side of its parity, the player
// docked in the side's base command. m = 0 starts the attract world on the level `attract_level`.
// 1 when the world started.
inline int mission_kit_start(int m, int attract_level = 3)
{
    mission_kit_messages().clear();
    input_ring_reset(0);
    game_event_queue_clear();
    camera_table_reset();
    if (m == 0) {
        game_flags = GAME_FLAG_FRONT_END;
        current_level = attract_level;
    } else {
        game_flags = 0;
        current_mission = m;
        current_level = mission_level_table[m];
        player_side = m & 1;
    }
    return world_start(nullptr);
}

// One tick with an empty input frame when none is pending (a later tick of the same frame takes
// the rest of it).
inline void mission_kit_tick()
{
    if (input_frame_ring.pending_ticks.load() == 0)
        input_ring_put(input_record{}, 0);
    ticks_due = 1;
    world_tick();
}

// Runs whole mission seconds (40 ticks each) until `done` holds after a second, the mission ends
// or `seconds` have passed; returns the seconds run.
inline int mission_kit_run(int seconds, const std::function<bool()>& done = nullptr)
{
    for (int s = 0; s < seconds; ++s) {
        for (int t = 0; t < 40; ++t)
            mission_kit_tick();
        if (mission_end_request || (done && done()))
            return s + 1;
    }
    return seconds;
}

// The running world's snapshot, unpacked as a load unpacks it (empty when none could be made).
inline std::vector<uint8_t> mission_kit_snapshot_image()
{
    const int32_t packed = world_snapshot_build();
    if (packed <= 0)
        return {};
    std::vector<uint8_t> image(SNAPSHOT_BUFFER_BYTES);
    std::memcpy(image.data(), snapshot_buffer, size_t(packed));
    const int64_t unpacked = zero_unpack(image.data(), size_t(packed), image.size());
    if (unpacked <= 0)
        return {};
    image.resize(size_t(unpacked));
    return image;
}

inline bool mission_kit_said(const std::string& text)
{
    for (const std::string& m : mission_kit_messages())
        if (m == text)
            return true;
    return false;
}

inline int mission_kit_said_count(const std::string& text)
{
    int n = 0;
    for (const std::string& m : mission_kit_messages())
        n += m == text;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Control surface.

// Kills a live vehicle as a hit would: armour 0, the kill scored for `killer` (a player slot, or
// KILLER_NONE) with mission event 11 naming `event_object` as the killer; the vehicle's next update
// destroys it. A structure gets 0 hit points (it is wrecked on its next update).
inline bool mission_kit_kill(int32_t object, int32_t killer = KILLER_NONE, int32_t event_object = -1)
{
    if (object < 0 || object >= OBJECT_CAPACITY || !(objects[object].flags & OF_LIVE))
        return false;
    game_object& o = objects[object];
    if (o.kind & OK_STRUCTURE) {
        if (o.record < 0 || o.record >= structure_count)
            return false;
        structures[o.record].hit_points = 0;
        return true;
    }
    vehicle_state* v = live_vehicle_record(object);
    if (!v)
        return false;
    v->armor = 0;
    vehicle_kill_score(killer, object, event_object, true);
    return true;
}

// Sets a structure's hit points to 0 without logging anything; false when it is not one.
inline bool mission_kit_zero_hit_points(int32_t object)
{
    if (object < 0 || object >= OBJECT_CAPACITY || !(objects[object].kind & OK_STRUCTURE) ||
        objects[object].record < 0 || objects[object].record >= structure_count)
        return false;
    structures[objects[object].record].hit_points = 0;
    return true;
}

// Places an object of class `code` (an item, a flare, a mine, a box) at rest at world (x, y, z) in
// script group 1 with `life` ticks (what ages, such as a flare or a mine, ends after its first
// update with 0); its object or -1.
inline int32_t mission_kit_place(uint8_t code, float x, float y, float z, int32_t life = 0, uint8_t subtype = 0)
{
    return object_spawn(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, code, subtype, life, 1);
}

// The same at the centre of region box r, `height` above the sea floor there (or the box's floor
// when that lies higher).
inline int32_t mission_kit_place_in_region(int r, uint8_t code, float height = 500.0f, int32_t life = 0,
                                           uint8_t subtype = 0)
{
    if (r < 0 || r >= region_count)
        return -1;
    const region_box& b = region_boxes[r];
    float y = terrain_height_at(0, 0.5f * (b.min[0] + b.max[0]), 0.5f * (b.min[2] + b.max[2])) + height;
    if (y <= b.min[1])
        y = b.min[1] + height;
    return mission_kit_place(code, 0.5f * (b.min[0] + b.max[0]), y, 0.5f * (b.min[2] + b.max[2]), life, subtype);
}

// Live objects of class `code`, in object-list order.
inline std::vector<int32_t> mission_kit_objects_of(int code)
{
    std::vector<int32_t> v;
    for (int32_t k = 0; k < object_count; ++k) {
        const int32_t o = object_list[k];
        if (o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) && objects[o].class_code == code)
            v.push_back(o);
    }
    return v;
}

// Live objects of script group g.
inline std::vector<int32_t> mission_kit_group(int g)
{
    std::vector<int32_t> v;
    for (int32_t k = 0; k < object_count; ++k) {
        const int32_t o = object_list[k];
        if (o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE) && objects[o].group == g)
            v.push_back(o);
    }
    return v;
}
