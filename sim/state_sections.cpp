/*
 * Reduces the simulation state to one 64-bit FNV-1a hash per group, so two worlds can be compared
 * group by group. Each group starts a fresh hasher, and its result goes to the slot whose index
 * also picks the group's name. The hashes depend on the order of the calls, so both sides of a
 * comparison must feed the same fields in the same order.
 */
#include "sim/state_sections.h"

#include "sim/mission.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cstddef>

namespace {

struct fnv {
    uint64_t h = 14695981039346656037ull;
    void bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
    }
    // Raw bytes are hashed, padding included, so 0.0f and -0.0f give different results.
    template <typename T> void v(const T& x) { bytes(&x, sizeof x); }
};

// The order must match the out[] indices that sim_section_hashes fills.
const char* const section_names[SIM_SECTIONS] = {"scalars",    "objects", "vehicles", "pilots",
                                                 "structures", "counts",  "players",  "mission"};

} // namespace

const char* sim_section_name(int i) { return i >= 0 && i < SIM_SECTIONS ? section_names[i] : "?"; }

void sim_section_hashes(uint64_t out[SIM_SECTIONS])
{
    fnv a;
    a.v(rand_seed);
    a.v(serial_counter);
    a.v(sim_tick);
    a.v(object_count);
    out[0] = a.h;

    fnv o;
    // The whole array counts, including entries past object_count.
    o.bytes(object_list, sizeof object_list);
    for (int k = 0; k < object_count; ++k) {
        const game_object& g = objects[object_list[k]];
        // Copying chosen fields into a packed array keeps padding and the object's other fields
        // out of the hash.
        const float fs[] = {g.x, g.y, g.z, g.vx, g.vy, g.vz};
        o.bytes(fs, sizeof fs);
        const int32_t is[] = {g.life, g.serial, g.record, g.target, g.parent};
        o.bytes(is, sizeof is);
    }
    out[1] = o.h;

    fnv v;
    v.v(vehicle_count);
    // The count must not be negative: size_t would turn it into a huge length.
    v.bytes(vehicles, sizeof(vehicle_state) * size_t(vehicle_count));
    out[2] = v.h;

    fnv p;
    p.v(pilot_count);
    for (int k = 0; k < pilot_count; ++k)
        p.bytes(&pilots[k], sizeof pilots[k]);
    out[3] = p.h;

    fnv s;
    s.v(structure_count);
    s.bytes(structures, sizeof(structure_record) * size_t(structure_count));
    s.v(base_count);
    s.bytes(bases, sizeof(base_record) * size_t(base_count));
    out[4] = s.h;

    fnv c;
    c.bytes(sides, sizeof sides);
    c.bytes(class_live_count, sizeof class_live_count);
    c.bytes(region_class_count, sizeof region_class_count);
    c.bytes(group_live_count, sizeof group_live_count);
    out[5] = c.h;

    fnv pl;
    pl.bytes(player_slot_pilot, sizeof player_slot_pilot);
    // As the state hash: the tables of the slots with a pilot only.
    for (int k = 0; k < PLAYER_SLOTS; ++k) {
        // The -1 itself was hashed above, so an emptied slot still changes the result.
        if (player_slot_pilot[k] == -1)
            continue;
        pl.v(player_ship_type[k]);
        pl.v(player_color[k]);
        pl.bytes(player_name[k], sizeof player_name[k]);
        pl.v(player_score[k]);
        pl.v(player_kills[k]);
        pl.v(player_join_tick[k]);
    }
    out[6] = pl.h;

    fnv m;
    m.v(world_mission);
    m.bytes(mission_state, sizeof mission_state);
    m.v(mission_seconds);
    m.v(mission_tick_countdown);
    m.v(mission_countdown);
    m.v(mission_end_request);
    m.v(pause_flag);
    m.v(game_over);
    m.v(water_current);
    out[7] = m.h;
}
