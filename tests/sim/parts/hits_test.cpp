// Weapon hits: beam and plain damage, debris of a badly damaged vehicle, timed hit effects and
// their ageing, deathmatch and campaign kill scoring, the kill message and mission events.
#include "../combat_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Puts a projectile and a target into cleared pools, calls hit_damage or structure_hit_damage
// directly, and checks armor, hit points, particles, scores, the mission log and the kill message.
// Pods and flares do no damage to a vehicle but join the hit_effects list: hit_effects_apply()
// then acts on the vehicle in cur_object and cur_vehicle, and hit_effects_age() counts the ticks
// down, so tests set those globals and call the two themselves. Pools, log, scores and effect list
// are shared globals, which is why the table tests reset what they use before a case.
std::string last_message;
// Installed as the message hook. Copying into a string keeps the text after the caller's buffer is
// gone.
void capture_message(const char* text) { last_message = text; }

class HitTest : public CombatTest {
protected:
    // Laser row 1 (200 damage, 50 ticks) at full life kills a vehicle of armor 150.
    void laser_kill(int32_t victim, int32_t killer_slot)
    {
        rec(victim).armor = 150;
        // No shooter object is given (-1), so the killer is known by the slot or pilot id in the
        // last argument alone.
        const int32_t p = projectile(1, objects[victim].x, objects[victim].y, objects[victim].z, -1, killer_slot);
        hit_damage(victim, p);
        // 200 damage against 150 armor stops at 0 and does not go to -50.
        EXPECT_EQ(rec(victim).armor, 0);
    }
};

TEST_F(HitTest, BeamDamageFallsWithRemainingLife)
{
    const struct {
        uint8_t row;
        int32_t life;
        int32_t damage;
    } cases[] = {
        {1, 25, 100}, // laser row 1: 200 x 25 / 50
        {1, 50, 200},
        {5, 10, 160}, // plasma row 5: 800 x 10 / 50
        {1, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.row) * 1000 + c.life);
        pools_clear();
        mission_log_clear();
        const int32_t t = vehicle(1);
        const int32_t shooter = vehicle(2, 5000, 5000, 0);
        const int32_t p = projectile(c.row, 0, 5000, 10, shooter, 7);
        // Set after creation, because a beam's damage is its row's damage scaled by the life it
        // has left. The last case gives 200 x 1 / 50 = 4.
        objects[p].life = c.life;
        hit_damage(t, p);
        EXPECT_EQ(rec(t).armor, 10000 - c.damage);
        EXPECT_FALSE(objects[p].flags & OF_LIVE);
        // The log entry carries the shooter object, the victim and the pilot id given to the
        // projectile. Gunners look for that id when they answer a hit.
        EXPECT_TRUE(has_event(1, shooter, t, 7));
    }
}

TEST_F(HitTest, PlainHitThrowsDebrisBelowAQuarterOfMaxArmor)
{
    // Torpedo row 9: damage 2000. Max armor 20000: 30% -> 20% throws 20 chunks; 35% -> 25% none.
    object_class_table[1].max_armor = 20000;
    // The share is taken after the damage and must be below a quarter: 7000 - 2000 = 5000 is
    // exactly 25% and throws nothing. In the last case 500 is left, 2.5%, and the number of chunks
    // is still 20.
    const struct {
        int32_t armor;
        int chunks;
    } cases[] = {{6000, 20}, {7000, 0}, {2500, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.armor);
        pools_clear();
        mission_log_clear();
        const int32_t t = vehicle(1, 0, 5000, 0, c.armor);
        const int32_t p = projectile(9, 0, 5000, 3000); // beyond the torpedo's blast radius
        hit_damage(t, p);
        EXPECT_EQ(rec(t).armor, c.armor - 2000);
        EXPECT_EQ(count_particles(206), c.chunks);
        EXPECT_FALSE(objects[p].flags & OF_LIVE);
        EXPECT_TRUE(any_event(2)); // torpedoes are launched forward, not as beams
    }
}

TEST_F(HitTest, NoArmorLeftLeavesTheProjectileFlying)
{
    // A vehicle already at 0 armor takes no further hit: the projectile is not used up and nothing
    // is logged, so one wreck cannot be killed twice.
    const int32_t t = vehicle(1, 0, 5000, 0, 0);
    const int32_t p = projectile(1, 0, 5000, 10);
    hit_damage(t, p);
    EXPECT_TRUE(objects[p].flags & OF_LIVE);
    EXPECT_EQ(mission_event_count, 0);
}

TEST_F(HitTest, EffectKindsJoinTheListAndAgeOut)
{
    const struct {
        uint8_t row;
        uint8_t kind;
        int32_t ticks;
    } cases[] = {{41, 1, 100}, {45, 2, 200}, {17, 3, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.row));
        pools_clear();
        // Reset beside the pools so that the new effect is found at index 0.
        hit_effect_count = 0;
        const int32_t t = vehicle(1);
        const int32_t p = projectile(c.row, 0, 5000, 3000);
        hit_damage(t, p);
        EXPECT_EQ(rec(t).armor, 10000);
        EXPECT_FALSE(objects[p].flags & OF_LIVE);
        ASSERT_EQ(hit_effect_count, 1);
        EXPECT_EQ(hit_effects[0].kind, c.kind);
        EXPECT_EQ(hit_effects[0].ticks, c.ticks);
        // The vehicle keeps its own count of effects beside the shared list. The two must rise and
        // fall together, as the checks after ageing show.
        EXPECT_EQ(rec(t).effects, 1);
        // One call short of the full time: with 100 ticks, 99 calls leave the effect in the list
        // and the 100th removes it.
        for (int32_t k = 1; k < c.ticks; ++k)
            hit_effects_age();
        EXPECT_EQ(hit_effect_count, 1);
        hit_effects_age();
        EXPECT_EQ(hit_effect_count, 0);
        EXPECT_EQ(rec(t).effects, 0);
    }
}

TEST_F(HitTest, HitPointFollowsTheVehicleFrame)
{
    const int32_t t = vehicle(1, 100, 5000, 200);
    // With the vehicle turned, a strike point stored as a plain world offset would come out in the
    // wrong place; it has to be kept in the vehicle's own frame.
    objects[t].yaw = 1.0f;
    objects[t].pitch = 0.3f;
    const int32_t p = projectile(41, 130, 5010, 260);
    hit_damage(t, p);
    ASSERT_EQ(hit_effect_count, 1);
    // Turned back by the same pose the effect acts at the point where the pod struck.
    cur_object = &objects[t];
    cur_vehicle = &rec(t);
    // Particles made by the hit itself are left out; the search covers just those that applying
    // the effect adds.
    const int before = particle_count;
    hit_effects_apply();
    bool found = false;
    for (int k = before; k < particle_count; ++k) {
        const particle& q = particles[particle_list[k]];
        if (q.kind == 207) {
            found = true;
            EXPECT_NEAR(q.x, 130.0f, 1e-2f);
            EXPECT_NEAR(q.y, 5010.0f, 1e-2f);
            EXPECT_NEAR(q.z, 260.0f, 1e-2f);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(HitTest, CdPodMarksItsTargetEveryTickForItsDamage)
{
    const int32_t t = vehicle(1);
    hit_damage(t, projectile(41, 0, 5000, 3000)); // CD pod row 41: 100 ticks
    int marks = 0, flashes = 0;
    // Runs 50 ticks past the pod's 100, so an effect that outlived its time would push the counts
    // over 100.
    for (int tick = 0; tick < 150; ++tick) {
        // Emptied on each pass, so what is counted afterwards was made in this tick.
        sonar_mark_count = 0;
        particle_count = 0;
        cur_object = &objects[t];
        cur_vehicle = &rec(t);
        if (rec(t).effects)
            hit_effects_apply();
        if (sonar_mark_count == 1 && sonar_marks[0].ticks == 20)
            ++marks;
        flashes += count_particles(207);
        // Ageing comes after applying, so the first tick still acts at the full count. In the
        // reverse order the 100th ageing would remove the effect before it acted, and 99 marks
        // would be counted.
        hit_effects_age();
    }
    EXPECT_EQ(marks, 100);
    EXPECT_EQ(flashes, 100);
}

TEST_F(HitTest, EmpDrainsEnergyAndAddsNoiseEachTick)
{
    const int32_t t = vehicle(1);
    hit_damage(t, projectile(45, 0, 5000, 3000));
    vehicle_state& v = rec(t);
    v.energy = 1000;
    v.noise = 50.0f;
    v.buttons = 0x03;
    // The autopilot bit is the control here: the pulse must clear bomb and flare without wiping
    // the whole toggle word.
    v.toggles = TG_BOMB | TG_FLARE | TG_AUTOPILOT;
    cur_object = &objects[t];
    cur_vehicle = &v;
    for (int k = 0; k < 3; ++k)
        hit_effects_apply();
    // Three calls without ageing take 20 energy and add 300 noise each: 1000 - 60 = 940 and 50 +
    // 900 = 950.
    EXPECT_EQ(v.energy, 940);
    EXPECT_FLOAT_EQ(v.noise, 950.0f);
    EXPECT_EQ(v.buttons, 0);
    EXPECT_EQ(v.toggles & (TG_BOMB | TG_FLARE), 0);
    EXPECT_EQ(v.toggles & TG_AUTOPILOT, TG_AUTOPILOT);
    // Less than one tick's drain of 20, so energy must stop at 0 rather than go negative.
    v.energy = 15;
    hit_effects_apply();
    EXPECT_EQ(v.energy, 0);
}

TEST_F(HitTest, FlareSilencesButtonsAndAddsNoise)
{
    const int32_t t = vehicle(1);
    hit_damage(t, projectile(17, 0, 5000, 3000));
    vehicle_state& v = rec(t);
    v.noise = 0;
    v.buttons = 0x01;
    v.energy = 500;
    cur_object = &objects[t];
    cur_vehicle = &v;
    // Counted beforehand because the hit may already have made particles of this kind; only the
    // difference matters.
    const int drifts = count_particles(205);
    hit_effects_apply();
    EXPECT_FLOAT_EQ(v.noise, 200.0f);
    EXPECT_EQ(v.buttons, 0);
    EXPECT_EQ(v.energy, 500);
    EXPECT_EQ(count_particles(205), drifts + 1);
}

TEST_F(HitTest, AgeingExaminesTheMovedEffectAndSkipsBadTargets)
{
    const int32_t a = vehicle(1), b = vehicle(2, 1000);
    rec(a).effects = 1;
    rec(b).effects = 2;
    // With the last entry moved into each freed place, removing index 0 brings the 5-tick effect
    // there, and it must be aged in the same pass, 5 to 4. Index 1 then goes for its bad target,
    // and the entries moved into it go as well, one with no ticks left and one whose last tick
    // ends. The two removals for b take its count from 2 to 0.
    hit_effects[0] = {1, a, {0, 0, 0}, 1};
    hit_effects[1] = {2, 5000, {0, 0, 0}, 1}; // out of range (restored game)
    hit_effects[2] = {2, b, {0, 0, 0}, 1};
    hit_effects[3] = {3, b, {0, 0, 0}, 0}; // no ticks left (restored game)
    hit_effects[4] = {3, b, {0, 0, 0}, 5};
    hit_effect_count = 5;
    hit_effects_age();
    ASSERT_EQ(hit_effect_count, 1);
    EXPECT_EQ(hit_effects[0].ticks, 4);
    EXPECT_EQ(rec(a).effects, 0);
    EXPECT_EQ(rec(b).effects, 0); // never below 0
    // Removal of a vehicle's record takes its effects.
    hit_effects_remove_for(b);
    EXPECT_EQ(hit_effect_count, 0);
}

TEST_F(HitTest, FullEffectListDropsTheNewEffect)
{
    const int32_t t = vehicle(1);
    // The entries name object 999, not the vehicle under test, so its own count can change only
    // through the new hit.
    hit_effect_count = HIT_EFFECT_MAX;
    for (auto& e : hit_effects)
        e = {1, 999, {0, 0, 0}, 50};
    const int32_t p = projectile(41, 0, 5000, 3000);
    hit_damage(t, p);
    EXPECT_EQ(hit_effect_count, HIT_EFFECT_MAX);
    EXPECT_EQ(hit_effects_dropped, 1u);
    // A dropped effect must not be counted on the vehicle, since no list entry would ever age out
    // and take the count back down. The pod is used up all the same.
    EXPECT_EQ(rec(t).effects, 0);
    EXPECT_FALSE(objects[p].flags & OF_LIVE);
}

TEST_F(HitTest, DeathmatchKillScores)
{
    // Killing oneself or a team mate costs 1000 points and one kill, and kills stop at 0 while the
    // score may go negative. Colour matters only with team play on, and a victim without a pilot
    // counts as an enemy.
    const struct {
        const char* name;
        bool team;
        int32_t victim_slot; // -1: no pilot
        int32_t victim_colour;
        int32_t kills;
        int32_t score, kills_after;
    } cases[] = {
        {"self", false, 0, 0, 0, -1000, 0},
        {"self with kills", false, 0, 0, 3, -1000, 2},
        {"team mate", true, 1, 5, 2, -1000, 1},
        {"same colour without team play", false, 1, 5, 2, 1000, 3},
        {"enemy", true, 1, 6, 0, 1000, 1},
        {"no pilot", false, -1, 0, 0, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        mission_log_clear();
        game_flags = GAME_FLAG_MULTIPLAYER_RULES;
        team_play = c.team;
        const int32_t own = vehicle(1, 0, 5000, 5000);
        player(0, own);
        player_color[0] = 5;
        player_kills[0] = c.kills;
        int32_t victim = own;
        // Slot 0 means the killer shoots its own vehicle. Otherwise a second vehicle is made, and
        // it gets a pilot only for a slot above 0.
        if (c.victim_slot != 0) {
            victim = vehicle(2);
            if (c.victim_slot > 0) {
                player(c.victim_slot, victim);
                player_color[c.victim_slot] = c.victim_colour;
            }
        }
        laser_kill(victim, 0);
        EXPECT_EQ(player_score[0], c.score);
        EXPECT_EQ(player_kills[0], c.kills_after);
        EXPECT_FALSE(any_event(11));
    }
}

TEST_F(HitTest, DeathmatchScoringStopsAtGameOver)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    // The damage still goes through, as laser_kill checks, but the score and kills are frozen.
    game_over = 1;
    player(0, vehicle(1, 0, 5000, 5000));
    const int32_t victim = vehicle(2);
    laser_kill(victim, 0);
    EXPECT_EQ(player_score[0], 0);
    EXPECT_EQ(player_kills[0], 0);
}

TEST_F(HitTest, KillLimitEndsTheGame)
{
    // Kills are those before the shot, which adds one for player 0. Alone, 4 + 1 meets the limit
    // of 5. As a team, 12 + 1 + 7 = 20 meets 20, while 12 + 1 + 6 = 19 does not. In the last case
    // another colour already holds 20, and this kill still ends the game.
    const struct {
        const char* name;
        bool team;
        int32_t kills0, kills1, kills2;
        int over;
    } cases[] = {
        {"alone reaches", false, 4, 0, 0, 1},
        {"alone short", false, 3, 4, 0, 0},
        {"team sum reaches", true, 12, 7, 0, 1},
        {"team sum short", true, 12, 6, 0, 0},
        {"other colour's sum counts too", true, 0, 0, 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        game_flags = GAME_FLAG_MULTIPLAYER_RULES;
        game_over = 0;
        team_play = c.team;
        kill_limit = c.team ? 20 : 5;
        player(0, vehicle(1, 0, 5000, 5000));
        player(1, vehicle(1, 0, 5000, 9000));
        player(2, vehicle(1, 0, 5000, 12000));
        const int32_t victim = vehicle(2);
        player(3, victim);
        // Players 0 and 1 form one team; the victim has a colour of its own, so the shot scores as
        // an enemy kill.
        player_color[0] = player_color[1] = 2;
        player_color[2] = 3;
        player_color[3] = 4;
        player_kills[0] = c.kills0;
        player_kills[1] = c.kills1;
        player_kills[2] = c.kills2;
        laser_kill(victim, 0);
        EXPECT_EQ(game_over, c.over);
    }
}

TEST_F(HitTest, KillMessageNamesVictimThenKiller)
{
    sim_out_hook_set(nullptr);
    sim_out_hooks.message = capture_message;
    last_message.clear();
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    player(0, vehicle(1, 0, 5000, 5000));
    const int32_t victim = vehicle(2);
    player(4, victim);
    // The name fills all 16 bytes, so the message code must stop at the field's size and not look
    // for a zero. The shorter name below ends at its zero.
    std::memcpy(player_name[0], "XXXXXXXXXXXXXXXX", 16); // no terminator
    std::strcpy(player_name[4], "DIVER");
    laser_kill(victim, 0);
    sim_out_hooks.message = nullptr;
    EXPECT_EQ(last_message, "DIVER was killed by XXXXXXXXXXXXXXXX.");
}

TEST_F(HitTest, CampaignKillScoresBySide)
{
    // An enemy scout gives 40 and one of the own side costs 50: 200 becomes 150, but 10 stops at
    // 0, unlike in deathmatch. Id 40 is no player slot, so no player's score moves.
    const struct {
        const char* name;
        uint8_t victim_code;
        int32_t killer; // slot, or a computer pilot's id
        int32_t score_before, score_after;
    } cases[] = {
        {"enemy scout", 2, 0, 0, 40},
        {"own scout, not below 0", 3, 0, 10, 0},
        {"own scout", 3, 0, 200, 150},
        {"computer pilot", 2, 40, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        mission_log_clear();
        player(0, vehicle(1, 0, 5000, 5000)); // eco
        player_score[0] = c.score_before;
        const int32_t victim = vehicle(c.victim_code);
        laser_kill(victim, c.killer);
        EXPECT_EQ(player_score[0], c.score_after);
        // The kill is logged whatever it scored, with -1 for the shooter as the projectile names
        // none.
        EXPECT_TRUE(has_event(11, -1, victim, c.killer));
    }
}

TEST_F(HitTest, KillerWithoutVehicleKeepsItsScore)
{
    const int32_t own = vehicle(1, 0, 5000, 5000);
    const int32_t p = player(0, own);
    // The pilot and its slot remain but there is no vehicle to score for, so 100 stays 100 while
    // the kill is still logged.
    pilots[p].object = -1;
    player_score[0] = 100;
    const int32_t victim = vehicle(2);
    laser_kill(victim, 0);
    EXPECT_EQ(player_score[0], 100);
    EXPECT_TRUE(has_event(11, -1, victim, 0));
}

TEST_F(HitTest, StructureKillScoresOnlyOutsideDeathmatch)
{
    const struct {
        const char* name;
        uint8_t code;
        bool deathmatch;
        int32_t before, after;
    } cases[] = {
        {"enemy base command", 52, false, 0, 1000},
        {"own base command, not below 0", 51, false, 300, 0},
        {"deathmatch", 52, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pools_clear();
        mission_log_clear();
        game_flags = c.deathmatch ? GAME_FLAG_MULTIPLAYER_RULES : 0;
        player(0, vehicle(1, 0, 5000, 5000)); // eco
        player_score[0] = c.before;
        const int32_t s = spawn(c.code, 0, 0, 0);
        // Below the laser's 200, so one shot destroys the structure and the hit points stop at 0.
        structures[objects[s].record].hit_points = 150;
        const int32_t p = projectile(1, 0, 0, 0, -1, 0);
        structure_hit_damage(s, p);
        EXPECT_EQ(structures[objects[s].record].hit_points, 0);
        EXPECT_FALSE(objects[p].flags & OF_LIVE);
        EXPECT_EQ(player_score[0], c.after);
        // Unlike a vehicle's, a structure's hit and destruction add nothing to the log on this
        // path.
        EXPECT_EQ(mission_event_count, 0);
    }
}

TEST_F(HitTest, StructureHitsByKind)
{
    const struct {
        uint8_t row;
        int32_t hp_after;
        bool projectile_lives;
        int chunks;
    } cases[] = {
        {9, 8000, false, 20},   // torpedo: damage and debris
        {41, 10000, false, 0},  // CD pod: no damage, ends
        {17, 10000, true, 0},   // LM flare: passes through from now on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.row));
        pools_clear();
        const int32_t s = spawn(63, 0, 0, 0); // sonar post, 10000 hit points
        const int32_t p = projectile(c.row, 0, 0, 3000);
        structure_hit_damage(s, p);
        EXPECT_EQ(structures[objects[s].record].hit_points, c.hp_after);
        EXPECT_EQ(bool(objects[p].flags & OF_LIVE), c.projectile_lives);
        if (c.projectile_lives) {
            // A flare lives on after touching a structure, so it is marked to pass through; the
            // pod and the torpedo end at the hit and need no mark.
            EXPECT_TRUE(objects[p].flags & OF_PASS);
        }
        EXPECT_EQ(count_particles(206), c.chunks);
    }
}

} // namespace
