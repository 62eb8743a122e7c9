// Game-event senders, the pause key, event application order, spawn records and the event queue's
// limit as every peer of a network game must see it.
#include "sim/sim_step.h"
#include "sim_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives game events from both ends: senders fill a record and hand it to the installed network
// hook or, without one, to the local queue, and input frames are then run so that queued events
// reach the world. capture_record stands in for the network and keeps what it gets in sent, while
// write_frame and run_frame_ticks feed the frame ring and use it up. An event belongs to the frame
// being written when it is queued, so it must be queued before that frame's write_frame call. The
// world, queue, hooks and captures are globals, which reset_world and TearDown put back between
// tests.
struct sent_record {
    uint8_t type;
    std::vector<uint8_t> bytes;
};
std::vector<sent_record> sent;
// The answer capture_record gives the sender: 1 takes the record, 0 refuses it. reset_world puts
// it back to 1.
int queue_result = 1;

// Copies the payload, so a record can be compared after the sender's buffer has changed. A refused
// record is stored too, so sent counts attempts and not acceptances.
int capture_record(uint8_t type, const uint8_t* payload, uint8_t length)
{
    sent.push_back({type, std::vector<uint8_t>(payload, payload + length)});
    return queue_result;
}

// The keys reported on each read. A field set by a test stays down until it is cleared, so
// repeated reads look like one long press.
camera_keys held{};
void held_keys(camera_keys* k) { *k = held; }

// Goes through memcpy because the fields sit at odd offsets such as 15 and 19, where a direct
// int32_t read would be misaligned. The caller must keep off + 4 within the vector.
int32_t i32_at(const std::vector<uint8_t>& b, size_t off)
{
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void put_i32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
void put_point(uint8_t* p, float x, float y, float z)
{
    const float v[3] = {x, y, z};
    std::memcpy(p, v, 12);
}

// A frame as the network decoder writes it: 4 ticks at the write index.
void write_frame()
{
    auto& r = input_frame_ring;
    const uint32_t w = r.write_index.load() % INPUT_RING_SIZE;
    // A slot is used again once the ring wraps, so the old frame's records are cleared first.
    r.frames[w] = {};
    r.frames[w].ticks = 4;
    // Nothing here looks at the reader's position: a caller that writes ahead must stay below a
    // full ring, or unread frames are overwritten.
    r.write_index.store((w + 1) % INPUT_RING_SIZE);
    r.pending_ticks.fetch_add(4);
}

class EventsTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        reset_world();
    }
    void TearDown() override
    {
        // The hooks outlive the fixture. If capture_record stayed installed, the next test's
        // senders would fill sent and leave the local queue empty.
        sim_out_hooks.net_queue_record = nullptr;
        camera_keys_source_set(nullptr);
        SimTest::TearDown();
    }
    // Also called in the middle of a test, between the two peers of the full-queue run: both must
    // start from one state and a zero drop count for their hashes and counts to be comparable.
    void reset_world()
    {
        pools_clear();
        input_ring_reset(0);
        game_event_queue_clear();
        game_events_dropped = 0;
        camera_table_reset();
        std::memset(terrain_map, 0, TERRAIN_MAP_BYTES);
        std::memset(player_name, 0, sizeof player_name);
        std::memset(player_color, 0, sizeof player_color);
        std::memset(player_ship_type, 0, sizeof player_ship_type);
        game_flags = 0;
        sim_tick = 0;
        game_over = pause_flag = mission_end_request = 0;
        kill_limit = 0;
        team_play = false;
        frame_in_progress = 0;
        mission_tick_countdown = 40;
        mission_setup(-1); // no mission script
        world_started = 1;
        ticks_due = 0;
        sent.clear();
        queue_result = 1;
        held = {};
    }
    // Uses up exactly one frame from write_frame, whose 4 ticks are run one at a time.
    void run_frame_ticks()
    {
        for (int t = 0; t < 4; ++t) {
            ticks_due = 1;
            world_tick();
        }
    }
    // A player_info record: slot, ship type, colour, name.
    static std::vector<uint8_t> info(uint8_t slot, uint8_t ship, uint8_t colour, const char* name)
    {
        // 3 leading bytes and 16 name bytes make 19. A short name is padded with zeros; one of 16
        // characters or more fills the field and has no terminator.
        std::vector<uint8_t> r(19, 0);
        r[0] = slot, r[1] = ship, r[2] = colour;
        std::memcpy(r.data() + 3, name, std::min<size_t>(16, std::strlen(name)));
        return r;
    }
};

} // namespace

TEST_F(EventsTest, SendersHandTheirRecordsToTheInstalledQueue)
{
    sim_out_hooks.net_queue_record = capture_record;
    const int32_t src = spawn(11), dst = spawn(51);
    // The serials are set by hand to values unlike each other and unlike the indices, so a swapped
    // or unfilled field shows up.
    objects[src].serial = 71;
    objects[dst].serial = 93;

    uint8_t dock[27] = {};
    dock[4] = 5;
    // The source index goes at byte 7 and the destination index at 11. Their serials, at 15 and
    // 19, are left for the sender to fill in.
    put_i32(dock + 7, src);
    put_i32(dock + 11, dst);
    send_dock_transaction(dock);
    uint8_t delivery[27] = {};
    put_i32(delivery + 7, -1);
    put_i32(delivery + 11, dst);
    // Byte 15 is where the source serial goes. With source -1 the sender must overwrite this 1234
    // with 0, not just leave the field alone.
    put_i32(delivery + 15, 1234);
    send_dock_transaction(delivery);
    uint8_t loadout[72];
    // 7 is odd, so the 72 values all differ even after wrapping at 256 (k = 37 gives 259, stored
    // as 3), and a shifted or shortened copy cannot pass.
    for (int k = 0; k < 72; ++k)
        loadout[k] = uint8_t(k * 7);
    send_loadout(loadout);
    send_undock(src);
    std::vector<uint8_t> pi = info(3, 12, 4, "nemo-7 z");
    send_player_info(pi.data());
    EXPECT_EQ(send_pause_toggle(1), 1);

    ASSERT_EQ(sent.size(), 6u);
    struct expect {
        uint8_t type;
        size_t length;
    };
    // In the order of the calls above. Both dock records have type 16, so their position alone
    // tells them apart.
    const expect order[] = {{16, 27}, {16, 27}, {17, 72}, {18, 4}, {20, 19}, {25, 1}};
    for (size_t k = 0; k < sent.size(); ++k) {
        EXPECT_EQ(sent[k].type, order[k].type) << k;
        EXPECT_EQ(sent[k].bytes.size(), order[k].length) << k;
    }
    EXPECT_EQ(i32_at(sent[0].bytes, 15), 71) << "source serial filled from the index";
    EXPECT_EQ(i32_at(sent[0].bytes, 19), 93) << "destination serial filled from the index";
    EXPECT_EQ(sent[0].bytes[4], 5);
    EXPECT_EQ(i32_at(sent[1].bytes, 15), 0) << "no source: serial 0";
    EXPECT_EQ(i32_at(sent[1].bytes, 19), 93);
    EXPECT_TRUE(std::equal(loadout, loadout + 72, sent[2].bytes.begin()));
    EXPECT_EQ(i32_at(sent[3].bytes, 0), src);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[4].bytes.data() + 3), 8), "NEMO-7 Z");
    EXPECT_EQ(pi[3], 'N') << "the caller's record is upper-cased in place";
    EXPECT_EQ(sent[5].bytes[0], 1);
    EXPECT_EQ(game_event_queue.count.load(), 0u) << "a network game queues nothing locally";
    EXPECT_TRUE(sim_checks.empty());

    // A refused record stops the program with check 0; the pause returns the refusal instead.
    queue_result = 0;
    send_undock(src);
    // The braces make a list of one element, check number 0, and not an empty vector. The same
    // comparison after the refused pause shows that it added no second check.
    EXPECT_EQ(sim_checks, std::vector<int>{0});
    EXPECT_EQ(send_pause_toggle(0), 0);
    EXPECT_EQ(sim_checks, std::vector<int>{0});
}

TEST_F(EventsTest, WithoutQueueTheRecordAppliesAtTheFrameBeingWritten)
{
    write_frame();
    run_frame_ticks(); // frame 0 done; frame 1 is the one being written
    std::vector<uint8_t> pi = info(2, 7, 9, "diver");
    send_player_info(pi.data());
    EXPECT_EQ(send_pause_toggle(1), 1);
    ASSERT_EQ(game_event_queue.count.load(), 2u);
    // One frame has been written, so the write index stands at 1 and the event is tagged with
    // frame 1.
    EXPECT_EQ(game_event_queue.entries[game_event_queue.read_index].frame, 1);
    EXPECT_EQ(player_name[2][0], 0) << "nothing applies when it is sent";
    write_frame();
    // One tick is enough: a frame's events apply as the frame is begun, before its other three
    // ticks.
    ticks_due = 1;
    world_tick();
    EXPECT_EQ(std::string(player_name[2], 5), "DIVER");
    EXPECT_EQ(player_ship_type[2], 7);
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(EventsTest, AppliedPlayerInfoConfirmsShipSelect)
{
    const auto good = info(6, 3, 2, "A"), bad_slot = info(16, 3, 2, "B");
    // Slots run from 0 to 15, so 16 is the first bad one. It is queued ahead of the good record to
    // show that a refused event does not hold up the next.
    game_event_queue_push(0, 20, 0, bad_slot.data(), 19);
    game_event_queue_push(0, 20, 0, good.data(), 19);
    write_frame();
    ticks_due = 1;
    world_tick();
    // rfind at position 0 is a prefix test, so this counts confirmations for whatever slot and
    // ship; the search below then pins down slot 6 and ship 3.
    const auto n = std::count_if(sim_calls.begin(), sim_calls.end(),
                                 [](const std::string& c) { return c.rfind("ship_select_confirmed", 0) == 0; });
    EXPECT_EQ(n, 1) << "only the applied record";
    EXPECT_NE(std::find(sim_calls.begin(), sim_calls.end(), "ship_select_confirmed:6:3"), sim_calls.end());
}

TEST_F(EventsTest, PauseKeyGoesThroughTheSender)
{
    sim_out_hooks.net_queue_record = capture_record;
    camera_keys_source_set(held_keys);
    held.scroll_lock = true;
    camera_select();
    camera_select();
    ASSERT_EQ(sent.size(), 1u) << "one press, one toggle";
    EXPECT_EQ(sent[0].type, 25);
    EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>{1});
    EXPECT_EQ(game_event_queue.count.load(), 0u) << "never straight into the local queue";
    EXPECT_EQ(pause_flag, 0) << "the pause waits for its frame";
}

TEST_F(EventsTest, EmptyFrameStopsBeforeItsEventsApply)
{
    // The reader runs ahead: no tick is pending for frame 0, which has an event queued.
    game_event_queue_push(0, 25, 1, nullptr, 0);
    ticks_due = 1;
    // Called directly and not through world_tick, so that the check and the untouched queue can be
    // put down to this step alone.
    next_input_frame();
    EXPECT_EQ(sim_checks, std::vector<int>{5});
    EXPECT_EQ(pause_flag, 0) << "the frame's events are not applied";
    EXPECT_EQ(game_event_queue.count.load(), 1u);
}

TEST_F(EventsTest, SpawnRecordKeepsItsUnitWhenTargetOrWaypointIsBad)
{
    const int32_t gone = OBJECT_CAPACITY - 1; // a slot with no live object
    const int32_t live = spawn(51);
    const int32_t listed = spawn(11);
    // The listed unit needs a pilot of its own, because the loop reaches its orders through the
    // vehicle record's pilot index.
    pilot_create(2, 0, listed);
    const float off_map = 50000.0f, nan = std::nanf("");
    // One damaged record and what should survive it. create chooses between making a unit and
    // ordering the listed one; only ax and bz vary in the waypoints, and the three kept flags say
    // which parts must be applied.
    struct c {
        const char* what;
        bool create;
        int32_t target;
        float ax, bz;
        uint8_t group;
        bool target_kept, a_kept, b_kept;
    };
    const c cases[] = {
        {"created, target gone", true, gone, 1000, 1000, 2, false, true, true},
        {"created, waypoint A off the map", true, live, off_map, 1000, 2, true, false, true},
        {"created, waypoint B not a number", true, -1, 1000, nan, 2, false, true, false},
        {"listed, target gone", false, gone, 1000, 1000, 2, false, true, true},
        {"listed, both waypoints bad", false, live, -off_map, off_map, 2, true, false, false},
        {"listed, no such group", false, live, 1000, 1000, GROUP_CAPACITY, true, true, true},
    };
    // Marks that no case sends, so a field left alone can be told from one written with a record's
    // value or with zero.
    const float old_point = -7.0f;
    const int32_t old_target = -3;
    for (const c& k : cases) {
        const uint32_t dropped = game_events_dropped;
        // Earlier cases have already written to this pilot, so the marks are put back before each
        // one.
        pilot& lp = pilots[vehicles[objects[listed].record].pilot];
        lp.order_target = old_target;
        lp.order_kind = 0;
        for (int a = 0; a < 3; ++a)
            lp.point_a[a] = lp.point_b[a] = old_point;
        uint8_t r[100] = {};
        r[0] = 3;
        r[1] = k.group;
        put_i32(r + 4, k.target);
        put_point(r + 8, k.ax, 0, 2000);
        put_point(r + 20, 3000, 0, k.bz);
        if (k.create) {
            // The high bit asks for a new unit and the low seven bits give its class, so 0x8D
            // makes class 13. Without the bit the byte counts the unit indices that start at byte
            // 36.
            r[32] = 0x80 | 13;
        } else {
            r[32] = 1;
            put_i32(r + 36, listed);
        }
        const int32_t units = object_count;
        const uint8_t listed_group = objects[listed].group;
        spawn_from_record(r);
        int32_t o;
        // For a listed unit this is the index put in above; for a created one the record held 0
        // here and spawn_from_record wrote the new index back.
        std::memcpy(&o, r + 36, 4);
        if (k.create) {
            EXPECT_EQ(object_count, units + 1) << k.what << ": the unit is made";
            ASSERT_TRUE(o >= 0 && o < OBJECT_CAPACITY && (objects[o].flags & OF_LIVE)) << k.what;
            EXPECT_EQ(objects[o].class_code, 13) << k.what;
        }
        ASSERT_TRUE(objects[o].kind & OK_VEHICLE_RECORD) << k.what;
        const pilot& p = pilots[vehicles[objects[o].record].pilot];
        // A refused waypoint leaves a new pilot's zeros or the listed pilot's old mark.
        const float before = k.create ? 0.0f : old_point;
        EXPECT_EQ(p.order_kind, 3) << k.what << ": the order is given";
        const bool group_kept = k.group < GROUP_CAPACITY;
        EXPECT_EQ(objects[o].group, group_kept ? k.group : listed_group) << k.what;
        if (k.target_kept) {
            EXPECT_EQ(p.order_target, live) << k.what;
            EXPECT_EQ(p.order_target_serial, objects[live].serial) << k.what;
        } else {
            EXPECT_EQ(p.order_target, k.create ? 0 : old_target) << k.what << ": no target given";
        }
        // A kept waypoint is moved to the centre of its 320-unit cell: 1000 / 320 is 3.125,
        // rounded up to 4, less 0.5 gives 3.5, times 320 is 1120. The height becomes 500 whatever
        // the record says.
        EXPECT_EQ(p.point_a[0], k.a_kept ? (std::ceil(1000.0f * 0.003125f) - 0.5f) * 320.0f : before) << k.what;
        EXPECT_EQ(p.point_a[1], k.a_kept ? 500.0f : before) << k.what;
        EXPECT_EQ(p.point_b[2], k.b_kept ? (std::ceil(1000.0f * 0.003125f) - 0.5f) * 320.0f : before) << k.what;
        // Target -1 means that none was asked for, so it is not a refusal. The case with both
        // waypoints bad gives 0 + 1 + 1 + 0 = 2.
        const uint32_t bad = uint32_t(k.target != -1 && !k.target_kept) + !k.a_kept + !k.b_kept + !group_kept;
        EXPECT_EQ(game_events_dropped - dropped, bad) << k.what << ": each refused part is counted";
    }
}

// The spawn record's bytes, written out by hand: low byte first, floats as IEEE single words.
TEST(SpawnRecord, EncoderWritesTheLayoutTheReaderTakes)
{
    uint8_t r[EVENT_PAYLOAD_BYTES];
    // Filled with a byte that is not expected anywhere, so the comparison over the whole payload
    // also proves that the encoder zeroes the gaps and the unused tail.
    std::memset(r, 0xEE, sizeof r);
    const float a[3] = {1.0f, -2.0f, 0.5f};
    const float b[3] = {0.0f, 3.0f, -0.25f};
    const int32_t units[2] = {0x0A0B0C0D, -1};
    spawn_record_encode(r, 7, 3, 0x01020304, a, b, 2, units, 2);
    uint8_t want[EVENT_PAYLOAD_BYTES] = {};
    // 1.0f is 0x3F800000 and so reads 00 00 80 3F. The head is 44 bytes long: 36 before the units
    // and 4 for each of the two.
    const uint8_t head[] = {7, 3, 0, 0, 0x04, 0x03, 0x02, 0x01,
                            0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0xBE,
                            2, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(want, head, sizeof head);
    EXPECT_EQ(std::vector<uint8_t>(r, r + sizeof r), std::vector<uint8_t>(want, want + sizeof want));
    EXPECT_EQ(spawn_record_unit(r, 0), 0x0A0B0C0D);
    EXPECT_EQ(spawn_record_unit(r, 1), -1);
}

TEST_F(EventsTest, FullQueueDropsTheSameOnEveryPeer)
{
    // Every peer receives the same frames, each with more events than its share of the queue;
    // one peer simulates each frame as it arrives, the other falls behind by the whole run.
    constexpr int per_frame = 8;
    // Eight frames more than would fill the queue at 8 events each: a queue of 256 would give 40
    // frames and 320 events, too many for the peer that reads none of them until the end.
    constexpr int frames = EVENT_QUEUE_SIZE / per_frame + 8;
    static_assert(frames < int(INPUT_RING_SIZE) - 1, "the run fits in the frame ring");
    auto receive = [](int f) {
        for (int k = 0; k < per_frame; ++k) {
            // The first letter follows the frame and the second the slot, so peers that dropped
            // different records would end with different names and different hashes.
            const char name[3] = {char('A' + f % 26), char('a' + k), 0};
            std::vector<uint8_t> r = info(uint8_t(k), 1, uint8_t(f % 16), name);
            // The returned end must lie past all 19 bytes even when the event is dropped, so that
            // the caller can go on to whatever follows it.
            const uint8_t* end = recv_game_event(20, r.data(), r.data() + r.size());
            ASSERT_EQ(end, r.data() + r.size());
        }
        write_frame();
    };
    uint64_t hash[2];
    uint32_t dropped[2];
    for (int peer = 0; peer < 2; ++peer) {
        reset_world();
        // This peer empties the queue every frame and holds at most 8 events at a time. It must
        // still drop as many as the late one, so the limit cannot depend on how full the local
        // queue happens to be.
        if (peer == 0) {
            for (int f = 0; f < frames; ++f) {
                receive(f);
                run_frame_ticks();
            }
        } else {
            for (int f = 0; f < frames; ++f)
                receive(f);
            for (int f = 0; f < frames; ++f)
                run_frame_ticks();
        }
        EXPECT_EQ(game_event_queue.count.load(), 0u);
        hash[peer] = sim_state_hash();
        dropped[peer] = game_events_dropped;
    }
    EXPECT_GT(dropped[0], 0u) << "the run overfills the queue";
    EXPECT_EQ(dropped[0], dropped[1]);
    EXPECT_EQ(hash[0], hash[1]);
    EXPECT_TRUE(sim_checks.empty());

    // A whole ring of quiet frames later the queue takes events again.
    for (uint32_t f = 0; f < INPUT_RING_SIZE; ++f) {
        write_frame();
        run_frame_ticks();
    }
    std::vector<uint8_t> late = info(15, 1, 1, "LATE");
    recv_game_event(20, late.data(), late.data() + late.size());
    write_frame();
    run_frame_ticks();
    EXPECT_EQ(game_events_dropped, dropped[1]);
    EXPECT_EQ(std::string(player_name[15], 4), "LATE");
}
