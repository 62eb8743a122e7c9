// World step pacing and order, input frames and game events.
#include <cmath>
#include "sim/sim_step.h"
#include "sim_fixture.h"
#include "tests/support/fake_clock.h"

#include <cstring>

namespace {

// Plays the producer side of the input ring: fills the slot at the write index, then publishes it.
// Each frame is worth 4 ticks, and axis0 goes into the record of every player in the frame.
void push_frame(int8_t axis0 = 0)
{
    auto& r = input_frame_ring;
    const uint32_t w = r.write_index.load() % INPUT_RING_SIZE;
    // Slots are reused once the index wraps, so old input is cleared before the new values go in.
    r.frames[w] = {};
    r.frames[w].ticks = 4;
    for (auto& rec : r.frames[w].records)
        rec.axis[0] = axis0;
    // The index moves on only after the slot is filled, and the ticks are added last, so pending
    // ticks never count a frame that has not been written.
    r.write_index.store((w + 1) % INPUT_RING_SIZE);
    r.pending_ticks.fetch_add(4);
}

class WorldTest : public SimTest {
protected:
    // Gives the globals that the world step reads a known value. Some tests call this again in
    // their loops to start each case afresh, so it must stay repeatable.
    void SetUp() override
    {
        SimTest::SetUp();
        plat_clock_use_fake(true);
        plat_clock_set(1000);
        input_ring_reset(0);
        game_event_queue_clear();
        game_events_dropped = 0;
        camera_table_reset();
        game_flags = GAME_FLAG_FRONT_END;
        sim_tick = 0;
        game_over = 0;
        pause_flag = 0;
        mission_end_request = 0;
        time_limit_ticks = 0;
        frame_in_progress = 0;
        mission_tick_countdown = 40;
        // world_step refuses to run while this is 0, which StepBeforeStartFailsCheck6 relies on.
        world_started = 1;
        last_step_time = 0;
        ticks_due = 0;
        view_object = -1;
        // A zeroed map puts the floor at height 0. The spawn record test counts on that (0 + 500 =
        // 500), and so does the laser test, where a shot at y = -100 is below ground.
        std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
    }
    void TearDown() override
    {
        plat_clock_use_fake(false);
        SimTest::TearDown();
    }
    // Runs n ticks with frames supplied as needed.
    void run_ticks(int n)
    {
        // Calls world_tick directly with one tick due each time, so the clock pacing in world_step
        // plays no part.
        for (int k = 0; k < n; ++k) {
            // A new frame is pushed only when no ticks are left, so frames a test has queued
            // itself are used first. From a fresh start, ticks 1 to 4 belong to frame 0, tick 5
            // opens frame 1 and tick 9 opens frame 2.
            if (input_frame_ring.pending_ticks.load() == 0)
                push_frame();
            ticks_due = 1;
            world_tick();
        }
    }
};

} // namespace

// The ticks run are pending * elapsed / span, rounded down: 3 * 50 / 100 gives 1, and 4 * 50 / 100
// gives 2. A span of 0 runs nothing.
TEST_F(WorldTest, PacingSpreadsTicksOverTheFrame)
{
    struct c {
        uint32_t pending, elapsed, span;
        int32_t ticks;
    };
    const c cases[] = {{3, 100, 100, 3}, {3, 50, 100, 1}, {4, 50, 100, 2}, {4, 0, 100, 0}, {4, 100, 0, 0}};
    for (const c& k : cases) {
        SetUp();
        push_frame();
        // Replaces the 4 ticks that push_frame added with the case's own count. The span is the
        // distance from last_step_time to tick_deadline, both based on 5000.
        input_frame_ring.pending_ticks.store(k.pending);
        last_step_time = 5000;
        input_frame_ring.tick_deadline.store(5000 + k.span);
        plat_clock_set(5000 + k.elapsed);
        world_step();
        EXPECT_EQ(sim_tick, k.ticks) << k.pending << " " << k.elapsed << "/" << k.span;
        EXPECT_EQ(input_frame_ring.pending_ticks.load(), k.pending - uint32_t(k.ticks));
        if (k.span == 0) {
            EXPECT_EQ(last_step_time, 5000u) << "the pass returns at once";
        }
    }
}

TEST_F(WorldTest, StepBeforeStartFailsCheck6)
{
    world_started = 0;
    world_step();
    ASSERT_EQ(sim_checks.size(), 1u);
    EXPECT_EQ(sim_checks[0], 6);
}

// A pause stops sim_tick but not the input: 8 ticks still use up two frames of 4. Since sim_tick
// is still 0 when the pause ends, five more ticks bring it exactly to the limit of 5.
TEST_F(WorldTest, PausedWorldConsumesFramesAndTimeLimitFiresOnce)
{
    pause_flag = 1;
    run_ticks(8);
    EXPECT_EQ(sim_tick, 0);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 0u);
    EXPECT_EQ(input_frame_ring.read_index.load(), 2u);
    pause_flag = 0;
    time_limit_ticks = 5;
    run_ticks(5);
    EXPECT_EQ(game_over, 2);
    game_over = 0;
    run_ticks(10);
    EXPECT_EQ(game_over, 0) << "only when sim_tick equals the limit";
}

TEST_F(WorldTest, ParentsMoveBeforeChildrenAndWrecksStay)
{
    int32_t child = spawn(103, 0, 0, 0, 0, 100);
    int32_t parent = spawn(101, 0, 0, 0, 0, 100);
    objects[parent].vx = 1;
    // The child rides on the parent but sits at a higher list position after a swap.
    object_attach_offset(child, parent, 0, 0, 0);
    // The list and the objects' list_slot fields point at each other, so both sides are swapped;
    // changing one alone would leave them disagreeing.
    std::swap(object_list[objects[child].list_slot], object_list[objects[parent].list_slot]);
    std::swap(objects[child].list_slot, objects[parent].list_slot);
    ASSERT_GT(objects[child].list_slot, objects[parent].list_slot);
    run_ticks(1);
    EXPECT_GT(objects[parent].list_slot, objects[child].list_slot) << "swapped so the parent goes first";
    int32_t cmd = spawn(51);
    // A structure with no hit points is not removed. It becomes class 99 under the same object
    // index and stays live.
    structures[objects[cmd].record].hit_points = 0;
    run_ticks(1);
    EXPECT_EQ(objects[cmd].class_code, 99);
    EXPECT_TRUE(objects[cmd].flags & OF_LIVE);
}

// The pod starts with life 2, so it survives the first tick and goes in the second. The other
// object checks that a removal during the pass leaves its neighbours alone.
TEST_F(WorldTest, CargoPodRunsOutAndPlasmaGlowShrinks)
{
    int32_t pod = spawn(102, 0, 5000, 0, 0, 2);
    int32_t other = spawn(101, 100, 5000, 0, 0, 50);
    run_ticks(1);
    EXPECT_TRUE(objects[pod].flags & OF_LIVE);
    run_ticks(1);
    EXPECT_FALSE(objects[pod].flags & OF_LIVE) << "removed in the tick its life runs out";
    EXPECT_TRUE(objects[other].flags & OF_LIVE);
    ASSERT_TRUE(object_spawn_projectile(0, 5000, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, -1, 0));
    // A new object is appended to the list, so its index must be read before anything else spawns
    // or is removed. Weapon row 5 is plasma, level 0.
    const int32_t shot = object_list[object_count - 1];
    run_ticks(1);
    // With life L before the tick, pitch is set to L + 1 and life then drops to L - 1, hence the +
    // 2.
    EXPECT_EQ(objects[shot].pitch, float(objects[shot].life + 2)) << "life + 1 before this tick's count-down";
}

TEST_F(WorldTest, EventsApplyAtTheirFramesFirstTickInOrder)
{
    uint8_t info[19] = {};
    // Builds the 19-byte player record: slot, colour, ship type and a 16-byte name. All calls
    // share one buffer, so the pushes below depend on the queue copying the bytes before the next
    // call overwrites them.
    auto named = [&](uint8_t slot, char c) {
        info[0] = slot, info[1] = 1, info[2] = 2;
        std::memset(info + 3, 0, 16);
        info[3] = uint8_t(c);
        return info;
    };
    // The first argument is the tag of the frame at whose first tick the event applies.
    game_event_queue_push(1, 20, 0, named(0, 'A'), 19);
    game_event_queue_push(1, 20, 0, named(1, 'B'), 19);
    game_event_queue_push(2, 20, 0, named(2, 'C'), 19);
    run_ticks(4); // frame 0: nothing of frame 1 yet
    EXPECT_EQ(player_name[0][0], 0);
    run_ticks(1); // first tick of frame 1
    EXPECT_EQ(player_name[0][0], 'A');
    EXPECT_EQ(player_name[1][0], 'B');
    EXPECT_EQ(player_name[2][0], 0);
    run_ticks(3);
    EXPECT_EQ(player_name[2][0], 0) << "frame 2's event waits for frame 2";
    run_ticks(1);
    EXPECT_EQ(player_name[2][0], 'C');
    // A foreign tag blocks everything behind it.
    game_event_queue_push(7, 20, 0, named(3, 'D'), 19);
    // Tick 13, the first of frame 3, falls within the next four ticks. This event would be due
    // then, but the queue is taken strictly from its head, where tag 7 is still waiting, so both
    // stay queued.
    game_event_queue_push(3, 20, 0, named(4, 'E'), 19);
    run_ticks(4);
    EXPECT_EQ(player_name[4][0], 0);
    EXPECT_EQ(game_event_queue.count.load(), 2u);
}

// The details travel through the event queue, so they change at the first tick of frame 1 and not
// at the call.
TEST_F(WorldTest, JoinWritesThePlayersDetailsWhenItApplies)
{
    const uint8_t name[] = {'R', 'A', 'Y', 0, 'x'};
    queue_player_join_info(1, 5, 7, 2, name, sizeof name);
    run_ticks(4);
    EXPECT_EQ(player_name[5][0], 0) << "not before its frame";
    run_ticks(1);
    EXPECT_EQ(player_color[5], 7);
    EXPECT_EQ(player_ship_type[5], 2);
    EXPECT_STREQ(player_name[5], "RAY");
}

TEST_F(WorldTest, GameOverZeroesInputAndPauseEventFreezes)
{
    push_frame(50);
    ticks_due = 1;
    world_tick();
    EXPECT_EQ(current_input[0].axis[0], 50);
    // Uses up the other 3 ticks of the frame, so the next tick reads a new frame whose axis is 50
    // again. The zero seen afterwards therefore comes from game_over and not from the input.
    run_ticks(3);
    game_over = 1;
    push_frame(50);
    run_ticks(1);
    EXPECT_EQ(current_input[0].axis[0], 0);
    game_over = 0;
    const int32_t before = sim_tick;
    // Tags count modulo 128. One tick of the current frame has been used, so its 3 remaining ticks
    // still advance the world before the next frame's event sets the pause.
    game_event_queue_push(int32_t(input_frame_ring.read_index.load() + 1) % 128, 25, 1, nullptr, 0);
    run_ticks(8);
    EXPECT_EQ(pause_flag, 1);
    EXPECT_EQ(sim_tick, before + 3) << "frozen from the first tick of the event's frame";
}

// Neither player reaches the limit alone; 6 + 4 = 10 does, because in team play the kills of
// players with the same colour are added up.
TEST_F(WorldTest, TeamKillLimitEndsTheGame)
{
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    kill_limit = 10;
    team_play = true;
    player_slot_pilot[0] = 0;
    player_slot_pilot[1] = 1;
    player_color[0] = player_color[1] = 3;
    player_kills[0] = 6;
    player_kills[1] = 4;
    uint8_t info[19] = {5, 1, 7};
    game_event_queue_push(0, 20, 0, info, 19);
    run_ticks(1);
    EXPECT_EQ(game_over, 1);
    // SetUp in this fixture does not touch these two, so they are put back by hand.
    kill_limit = 0;
    team_play = false;
}

TEST_F(WorldTest, BadEventsAreDroppedAndCounted)
{
    int32_t v = spawn(11);
    struct bad {
        uint8_t code, arg;
        std::vector<uint8_t> payload;
    };
    auto i32 = [](int32_t x) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &x, 4);
        return b;
    };
    std::vector<uint8_t> order(84, 0);
    order[0] = 2; // side 2
    std::vector<uint8_t> order_idx(84, 0);
    order_idx[4] = 10; // index 10
    std::vector<uint8_t> slot(12, 0);
    slot[0] = 16;
    // The object index is a valid vehicle, which leaves slot 16 as the only reason to refuse the
    // record.
    std::memcpy(slot.data() + 4, &v, 4);
    std::vector<uint8_t> spawn_rec(100, 0);
    // With the top bit set, this byte asks for a new unit of the class in its low bits; without
    // it, the byte counts the object indices that follow.
    spawn_rec[32] = 0x80 | 40; // class 40 does not exist
    std::vector<uint8_t> group_rec(100, 0);
    group_rec[1] = 60;
    std::vector<uint8_t> many(100, 0);
    // Indices start at byte 36 of the 100-byte record, so (100 - 36) / 4 = 16 fit and 17 is one
    // too many.
    many[32] = 17;
    const bad cases[] = {
        {1, 16, {}},
        {2, 200, {}},
        {18, 0, i32(999)},
        {18, 0, i32(-5)},
        {20, 0, {16, 1, 0}},
        {20, 0, {0, 1, 16}},
        {20, 0, {0, 99, 0}},
        {21, 0, order},
        {21, 0, order_idx},
        {23, 0, slot},
        {19, 0, spawn_rec},
        {19, 0, group_rec},
        {19, 0, many},
    };
    for (const bad& b : cases) {
        std::vector<uint8_t> p = b.payload;
        // Padding every payload to 100 bytes makes the values the cause of refusal, not the
        // length.
        p.resize(100, 0);
        ASSERT_TRUE(game_event_queue_push(0, b.code, b.arg, p.data(), 100));
    }
    game_flags = 0; // no attract director drawing random numbers
    const uint64_t before = sim_state_hash();
    const int32_t objects_before = object_count;
    ticks_due = 1;
    push_frame();
    // Apply without advancing the world: the events alone.
    pause_flag = 0;
    // With the end of the mission requested, world_tick applies the due events but does not
    // advance the world, so an equal hash before and after shows that no refused event left a
    // partial change.
    mission_end_request = 1;
    world_tick();
    mission_end_request = 0;
    EXPECT_EQ(game_events_dropped, sizeof cases / sizeof cases[0]);
    EXPECT_EQ(object_count, objects_before);
    EXPECT_EQ(sim_state_hash(), before);
}

// The queue takes exactly EVENT_QUEUE_SIZE events. The next push reports false to its caller and
// raises no sim check.
TEST_F(WorldTest, FullQueueRefusesTheNextEvent)
{
    for (int k = 0; k < EVENT_QUEUE_SIZE; ++k)
        ASSERT_TRUE(game_event_queue_push(0, 25, 0, nullptr, 0));
    EXPECT_FALSE(game_event_queue_push(0, 25, 0, nullptr, 0));
    EXPECT_TRUE(sim_checks.empty());
    const uint8_t short_rec[3] = {1, 2, 3};
    EXPECT_EQ(recv_game_event(20, short_rec, short_rec + 3), nullptr) << "a truncated record is refused";
}

// A record holds the order kind at byte 0, the group at 1, the two points at 8 and 20, the unit
// count at 32 and the object indices from 36.
TEST_F(WorldTest, SpawnRecordOrdersUnits)
{
    int32_t a = spawn(11), b = spawn(11);
    pilot_create(2, 0, a);
    pilot_create(2, 0, b);
    uint8_t r[100] = {};
    r[0] = 7;
    r[1] = 4;
    const int32_t none = -1;
    std::memcpy(r + 4, &none, 4);
    const float A[3] = {1000, 777, -1000}, B[3] = {0, 55, 0};
    std::memcpy(r + 8, A, 12);
    std::memcpy(r + 20, B, 12);
    r[32] = 2;
    std::memcpy(r + 36, &a, 4);
    std::memcpy(r + 40, &b, 4);
    spawn_from_record(r);
    const pilot& p = pilots[vehicles[objects[a].record].pilot];
    EXPECT_EQ(p.order_kind, 7);
    EXPECT_EQ(p.point_a[1], 777.0f) << "kind 7 keeps the heights";
    // Points snap to the centre of their 320-wide cell: 1000 / 320 = 3.125, rounded up to 4, less
    // 0.5, times 320 gives 1120.
    EXPECT_EQ(p.point_a[0], (std::ceil(1000.0f * 0.003125f) - 0.5f) * 320.0f);
    EXPECT_EQ(objects[a].group, 4);
    EXPECT_EQ(group_live_count[4], 2);
    r[0] = 3;
    spawn_from_record(r);
    EXPECT_EQ(p.point_a[1], 500.0f) << "other kinds: terrain height + 500";
    // Create one unit.
    uint8_t c[100] = {};
    c[32] = 0x80 | 12;
    std::memcpy(c + 4, &none, 4);
    spawn_from_record(c);
    int32_t made;
    // The index of the created unit is written back into the record at byte 36.
    std::memcpy(&made, c + 36, 4);
    ASSERT_GE(made, 0);
    EXPECT_EQ(objects[made].class_code, 12);
}

namespace {
// The first bubble in the particle pool.
particle first_bubble()
{
    for (int k = 0; k < particle_count; ++k)
        if (particles[particle_list[k]].kind == 201)
            return particles[particle_list[k]];
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty particle returned.
    ADD_FAILURE() << "no bubble";
    return particle{};
}
} // namespace

TEST_F(WorldTest, DebrisBubblesDrawLifeBeforeSize)
{
    for (const uint8_t kind : {uint8_t(206), uint8_t(209)}) {
        SetUp();
        ASSERT_TRUE(particle_spawn(0, 5000, 0, 10, 10, 0, 0, 0, 0, 0, 0, 0, kind, 100));
        // A seed that makes a bubble and whose two next draws differ when swapped.
        uint32_t seed = 0;
        int32_t life = 0;
        float size = 0;
        // Searches for a seed whose first roll is 0 or 1, which makes a bubble, and for which
        // drawing size before life would give other numbers. Without that second condition the
        // test could pass with the draws in the wrong order.
        for (;; ++seed) {
            rand_seed2 = seed;
            if (rand_int2(10) >= 2)
                continue;
            life = rand_int2(100) + 10;
            size = rand_float2(5) + 2;
            rand_seed2 = seed;
            rand_int2(10);
            const float swapped_size = rand_float2(5) + 2;
            if (swapped_size != size || rand_int2(100) + 10 != life)
                break;
        }
        // The search has used up draws, so the generator is rewound to let the tick repeat the
        // same sequence.
        rand_seed2 = seed;
        run_ticks(1);
        const particle b = first_bubble();
        EXPECT_EQ(b.life, life) << int(kind);
        EXPECT_EQ(b.size_a, size) << int(kind);
    }
}

TEST_F(WorldTest, LaserBubbleAndTerrainFlashDrawInTheirOrder)
{
    // A laser shot (row 1, code 171) standing below the floor: a bubble, then the flash.
    ASSERT_TRUE(object_spawn_projectile(0, -100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, -1, -1));
    uint32_t seed = 0;
    for (;; ++seed) {
        rand_seed2 = seed;
        if (rand_int2(10) < 3)
            break;
    }
    rand_seed2 = seed;
    rand_int2(10);
    const int32_t life = rand_int2(100) + 10;
    const float vz = rand_float2(2) - 1;
    // The value is not checked, but the draw must still happen, or each later one would be off by
    // one place.
    rand_float2(2); // y: the current and buoyancy change it this tick
    const float vx = rand_float2(2) - 1;
    const float size = rand_float2(3) + 1;
    const float fz = rand_float2(1) - 0.5f, fy = rand_float2(1) - 0.5f, fx = rand_float2(1) - 0.5f;
    rand_seed2 = seed;
    run_ticks(1);
    ASSERT_EQ(object_count, 1) << "destroyed at the terrain, leaving its blast flash";
    EXPECT_EQ(objects[object_list[0]].class_code, 204);
    const particle b = first_bubble();
    EXPECT_EQ(b.life, life - 1) << "aged by this tick's particle pass";
    EXPECT_EQ(b.size_a, size);
    // One tick closes 5 percent of the gap to the current: with vx = 1 and still water, 0.95
    // remains.
    EXPECT_EQ(b.vx, vx + (water_current.x - vx) * 0.05f);
    EXPECT_EQ(b.vz, vz + (water_current.z - vz) * 0.05f);
    // Without this flag the loop would pass even if no flash particle existed.
    bool flash = false;
    for (int k = 0; k < particle_count; ++k) {
        const particle& q = particles[particle_list[k]];
        if (q.kind != 207)
            continue;
        flash = true;
        EXPECT_EQ(q.vz, fz);
        EXPECT_EQ(q.vy, fy);
        EXPECT_EQ(q.vx, fx);
    }
    EXPECT_TRUE(flash);
}

// A spark's colour field takes the particle colour entry of its remaining life as the entry's own
// 32 bits, whichever form the texture load left (RGBA for the board, RGB565 for software): the
// renderers read those bits, not a number.
TEST_F(WorldTest, SparkColourIsTheColourEntryOfItsLife)
{
    uint32_t saved[64];
    std::memcpy(saved, particle_colours, sizeof saved);
    // Entry i: red 0xFC, green 0xFE, blue i, the reserved byte 0.
    for (uint32_t i = 0; i < 64; ++i)
        particle_colours[i] = 0xFCFE0000u | i << 8;
    ASSERT_TRUE(particle_spawn_drift(0, 5000, 0, 0, 0, 0, 0));
    const particle& spark = particles[particle_list[particle_count - 1]];
    for (int32_t life = 63; life >= 60; --life) {
        run_ticks(1);
        ASSERT_EQ(spark.life, life);
        uint32_t bits;
        // Copies the float's bits unchanged; a cast would convert its numeric value instead.
        std::memcpy(&bits, &spark.colour, 4);
        EXPECT_EQ(bits, particle_colours[life]) << "life " << life;
    }
    std::memcpy(particle_colours, saved, sizeof saved);
}
