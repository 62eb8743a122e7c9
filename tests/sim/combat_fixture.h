// Set-up shared by the combat tests: default rules, no view, empty effect, mark and event lists,
// and helpers for vehicles, projectiles, player pilots, particles and logged events.
#pragma once
#include "sim/combat.h"
#include "sim/pending.h"
#include "sim/sim_internal.h"
#include "sim/sim_step.h"
#include "sim_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

class CombatTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        game_flags = 0;
        team_play = false;
        kill_limit = 0;
        game_over = 0;
        view_object = player_object = -1;
        camera_mode = 1;
        camera_current = &camera_table[0];
        hit_effect_count = 0;
        hit_effects_dropped = 0;
        sonar_mark_count = 0;
        mission_log_clear();
    }
    int32_t vehicle(uint8_t code, float x = 0, float y = 5000, float z = 0, int32_t armor = 10000)
    {
        const int32_t o = spawn(code, x, y, z);
        rec(o).armor = armor;
        return o;
    }
    static vehicle_state& rec(int32_t o) { return vehicles[objects[o].record]; }
    // A projectile of a weapon row at a point, fired by `owner` with pilot id or slot `pilot_id`.
    static int32_t projectile(uint8_t row, float x, float y, float z, int32_t owner = -1, int32_t pilot_id = 99)
    {
        EXPECT_TRUE(object_spawn_projectile(x, y, z, 0, 0, 0, 0, 0, 0, 0, 0, 0, row, owner, pilot_id));
        return object_list[object_count - 1];
    }
    // A player pilot of slot s in object o.
    static int32_t player(int32_t s, int32_t o)
    {
        const int32_t p = pilot_create(0, s, o);
        player_slot_pilot[s] = p;
        return p;
    }
    // Live objects of a class code.
    static std::vector<int32_t> live(uint8_t code)
    {
        std::vector<int32_t> out;
        for (int k = 0; k < object_count; ++k)
            if ((objects[object_list[k]].flags & OF_LIVE) && objects[object_list[k]].class_code == code)
                out.push_back(object_list[k]);
        return out;
    }
    static int count_particles(uint8_t kind)
    {
        int n = 0;
        for (int k = 0; k < particle_count; ++k)
            n += particles[particle_list[k]].kind == kind;
        return n;
    }
    static bool has_event(int type, int32_t object, int32_t other, int32_t value)
    {
        for (int k = 0; k < mission_event_count; ++k) {
            const mission_event_record& e = mission_event_log[k];
            if (e.type == type && e.object == object && e.other == other && e.value == value)
                return true;
        }
        return false;
    }
    static bool any_event(int type)
    {
        for (int k = 0; k < mission_event_count; ++k)
            if (mission_event_log[k].type == type)
                return true;
        return false;
    }
    static bool called(const std::string& c) { return std::find(sim_calls.begin(), sim_calls.end(), c) != sim_calls.end(); }
};
