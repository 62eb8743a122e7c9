// Recorded games at the world's level: mission 1 flown by a scripted input stream with a few
// events (undock, a pause and its end) is recorded, and a second run of the same stream without
// the recorder (the oracle) reaches the hashes the file holds; played back from the file in a
// world restarted from it, every hash and the end match; an altered frame or event is reported at
// the tick it first changes the world.
#include "sim/campaign.h"
#include "sim/replay.h"
#include "tests/support/mission_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace {

constexpr uint32_t FRAMES = 600; // a minute of play

// One whole frame of the scripted course (its 4 ticks); events the course sends on the way.
void scripted_frame(uint32_t f)
{
    if (f == 2)
        send_undock(mission_player_vehicle());
    if (f == 150)
        send_pause_toggle(1);
    if (f == 160)
        send_pause_toggle(0);
    auto& ring = input_frame_ring;
    const uint32_t w = ring.write_index.load() % INPUT_RING_SIZE;
    ring.frames[w] = {};
    ring.frames[w].ticks = INPUT_TICKS_PER_FRAME;
    ring.frames[w].records[net_own_slot] = sim_world_scripted_input(f, true);
    ring.write_index.store((w + 1) % INPUT_RING_SIZE);
    ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME);
    for (uint32_t t = 0; t < INPUT_TICKS_PER_FRAME; ++t) {
        ticks_due = 1;
        world_tick();
    }
}

// What the test itself sees of the world at the end (not through the recording).
struct end_view {
    uint64_t hash;
    int32_t tick;
    float x, y, z;
    int32_t score;
};

end_view view_now()
{
    const int32_t ship = mission_player_vehicle();
    end_view v{sim_state_hash(), sim_tick, 0, 0, 0, player_score[net_own_slot]};
    if (ship >= 0)
        v.x = objects[ship].x, v.y = objects[ship].y, v.z = objects[ship].z;
    return v;
}

replay_file* recorded = nullptr;

class Replay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mission_kit_open()); }
    void TearDown() override
    {
        replay_play_stop();
        replay_record_cancel();
        mission_kit_close();
    }

    void start()
    {
        ASSERT_EQ(mission_kit_start(1), 1);
        ASSERT_GE(mission_player_vehicle(), 0);
    }

    // Records the course (frames 0 .. FRAMES - 1, and `extra_ticks` ticks of one more frame).
    int32_t late_join = 0;

    // `before_end` runs between the last tick and the end, as the program's own changes do.
    replay_file record(uint32_t extra_ticks = 0, end_view* end = nullptr, void (*before_end)() = nullptr,
                       uint8_t outcome = 2)
    {
        static replay_file file;
        file = replay_file{};
        recorded = &file;
        start();
        if (late_join)
            player_join_tick[net_own_slot] = late_join; // the player joined a running world
        replay_record_arm(4, [](replay_file& r) { *recorded = std::move(r); });
        for (uint32_t f = 0; f < FRAMES; ++f)
            scripted_frame(f);
        if (end)
            *end = view_now();
        if (extra_ticks) {
            input_ring_put(sim_world_scripted_input(FRAMES, true), 0);
            for (uint32_t t = 0; t < extra_ticks; ++t) {
                ticks_due = 1;
                world_tick();
            }
        }
        EXPECT_TRUE(replay_recording());
        if (before_end)
            before_end();
        replay_record_finish(outcome);
        EXPECT_FALSE(replay_recording());
        EXPECT_EQ(sim_replay_hooks, nullptr) << "the hooks are off after the recording";
        return file;
    }

    // Plays a recording back from its own bytes in a world started elsewhere first.
    replay_play_status play(const replay_file& r, std::vector<uint32_t>* desync_ticks = nullptr,
                            void (*per_frame)() = nullptr)
    {
        mission_kit_start(2); // another world: everything must come from the file
        static std::vector<uint32_t>* ticks = nullptr;
        ticks = desync_ticks;
        const std::vector<uint8_t> bytes = replay_encode(r);
        replay_file back;
        std::string why;
        EXPECT_TRUE(replay_decode(bytes.data(), bytes.size(), back, &why)) << why;
        EXPECT_TRUE(replay_play_begin(back, [](uint32_t t, uint64_t, uint64_t) {
            if (ticks)
                ticks->push_back(t);
        }, &why)) << why;
        const replay_play_status st = replay_run_all(per_frame);
        replay_play_stop();
        return st;
    }
};

TEST_F(Replay, ARecordingHoldsTheWorldsOwnHashesAndPlaysBackToTheSameEnd)
{
    end_view at_end{};
    const replay_file r = record(0, &at_end);
    ASSERT_EQ(r.frames.size(), FRAMES);
    EXPECT_EQ(r.end.ticks, FRAMES * 4);
    EXPECT_EQ(r.hashes.size(), FRAMES);
    EXPECT_EQ(r.end.hash, at_end.hash);
    EXPECT_EQ(r.end.outcome, 2);
    // The undock and the two pause records were applied and recorded, each at its frame.
    std::vector<uint8_t> codes;
    for (const replay_event& e : replay_events(r))
        codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<uint8_t>{18, 25, 25}));

    // The oracle: the same course without the recorder gives the hashes the file holds.
    start();
    std::map<uint32_t, uint64_t> plain;
    for (uint32_t f = 0; f < FRAMES; ++f) {
        scripted_frame(f);
        plain[(f + 1) * 4] = sim_state_hash();
    }
    for (const replay_hash& h : r.hashes)
        ASSERT_EQ(h.hash, plain[h.tick]) << "tick " << h.tick;
    const end_view plain_end = view_now();
    EXPECT_EQ(plain_end.hash, at_end.hash);

    // Played back: every hash, the end hash, score and time equal; the world the test sees is the
    // recording run's.
    std::vector<uint32_t> desyncs;
    const replay_play_status st = play(r, &desyncs);
    EXPECT_TRUE(st.start_matched);
    EXPECT_TRUE(desyncs.empty()) << "first at tick " << desyncs.front();
    EXPECT_EQ(st.hashes_checked, FRAMES);
    EXPECT_TRUE(st.ended);
    EXPECT_TRUE(st.end_matched);
    const end_view back = view_now();
    EXPECT_EQ(back.hash, at_end.hash);
    EXPECT_EQ(back.tick, at_end.tick);
    EXPECT_EQ(back.score, at_end.score);
    EXPECT_EQ(std::memcmp(&back.x, &at_end.x, 3 * sizeof(float)), 0) << "the player's vehicle";
    EXPECT_FALSE(replay_playing());
    EXPECT_EQ(sim_replay_hooks, nullptr);
}

// The file keeps each applied event as code, argument, payload length and the payload up to its
// last non-zero byte, after the frame's event count (the bytes typed out from the format).
TEST_F(Replay, EventsAreStoredAsCodeArgumentLengthAndPayload)
{
    const replay_file r = record();
    const int32_t ship = mission_player_vehicle();
    ASSERT_GT(ship, 0);
    ASSERT_LT(ship, 256) << "the undock payload below is one byte long";
    const std::vector<uint8_t> file = replay_encode(r);
    const std::vector<uint8_t> want[] = {
        {1, 0, 18, 0, 1, uint8_t(ship)}, // undock of the vehicle (its index, low byte first)
        {1, 0, 25, 1, 0},                // pause on: the state is the argument, no payload
        {1, 0, 25, 0, 0},                // pause off
    };
    for (const auto& w : want)
        EXPECT_NE(std::search(file.begin(), file.end(), w.begin(), w.end()), file.end())
            << "event " << int(w[2]) << " argument " << int(w[3]);
}

TEST_F(Replay, AnAlteredFrameOrEventIsReportedAtTheTickItChangesTheWorld)
{
    const replay_file good = record();
    struct alteration {
        const char* name;
        uint32_t frame;
        void (*change)(replay_file& r, uint32_t frame);
    };
    const alteration cases[] = {
        {"steering of frame 300", 300, [](replay_file& r, uint32_t k) { r.frames[k].records[0].axis[0] = 127; }},
        {"fire in frame 301", 301, [](replay_file& r, uint32_t k) { r.frames[k].records[0].buttons ^= 1; }},
        {"the pause held 20 frames longer", 160, [](replay_file& r, uint32_t k) {
             // The pause's end moves from frame 160 to 180.
             replay_frame& from = r.frames[k];
             replay_frame& to = r.frames[k + 20];
             ASSERT_EQ(from.event_count, 1u);
             to.first_event = from.first_event;
             to.event_count = 1;
             from.event_count = 0;
             for (uint32_t j = k + 1; j < k + 20; ++j)
                 r.frames[j].first_event = from.first_event, r.frames[j].event_count = 0;
         }},
    };
    for (const alteration& a : cases) {
        replay_file r = good;
        a.change(r, a.frame);
        std::vector<uint32_t> desyncs;
        const replay_play_status st = play(r, &desyncs);
        ASSERT_FALSE(desyncs.empty()) << a.name;
        EXPECT_EQ(st.first_desync_tick, desyncs.front()) << a.name;
        // Frame k runs ticks 4k+1 .. 4k+4; its first hash is at 4k+4, and nothing before differs.
        EXPECT_EQ(desyncs.front(), (a.frame + 1) * 4) << a.name;
        EXPECT_FALSE(st.end_matched) << a.name;
    }
}

TEST_F(Replay, EventsQueuedBesideThePlaybackAreDropped)
{
    // A viewer's screens (the bay, the pause key) queue records while a recording plays: only the
    // recording's events reach the world.
    const replay_file r = record();
    std::vector<uint32_t> desyncs;
    const replay_play_status st = play(r, &desyncs, [] {
        send_pause_toggle(1);
        send_undock(mission_player_vehicle());
    });
    EXPECT_TRUE(desyncs.empty()) << "first at tick " << desyncs.front();
    EXPECT_TRUE(st.end_matched);
}

TEST_F(Replay, ARecordingStoppedInsideAFrameEndsAtItsLastTick)
{
    const replay_file r = record(2);
    const end_view stopped = view_now();
    EXPECT_EQ(r.frames.size(), FRAMES + 1);
    EXPECT_EQ(r.end.ticks, FRAMES * 4 + 2);
    EXPECT_EQ(r.end.hash, stopped.hash);
    const replay_play_status st = play(r);
    EXPECT_EQ(st.desyncs, 0u);
    EXPECT_TRUE(st.end_matched);
    EXPECT_EQ(st.ticks, FRAMES * 4 + 2) << "the playback stops where the recording did";
    EXPECT_EQ(view_now().hash, stopped.hash);
}

// However the game ends, the recording ends on the world as it was played: the mission-end key's
// request set after the last tick (a pass that ran none), or with a tick after it; a network game
// left, whose session's end resets the own slot and the rules before the recording ends.
TEST_F(Replay, EveryWayAGameEndsPlaysBackToItsEnd)
{
    struct way {
        const char* name;
        uint32_t extra_ticks;
        void (*before_end)();
        uint8_t outcome;
        int32_t late_join;
    };
    const way ways[] = {
        {"the end key, no tick after it", 0, [] { mission_end_request = 2; }, 2, 0},
        {"a failure's request, no tick after it", 0, [] { mission_end_request = 1; }, 1, 0},
        {"the end key after a frame cut short", 1, [] { mission_end_request = 2; }, 2, 0},
        {"a network game left", 0, [] {
             game_flags = GAME_FLAG_FRONT_END;
             net_own_slot = -1;
         }, 0, 37},
    };
    for (const way& w : ways) {
        late_join = w.late_join;
        end_view at_end{};
        const replay_file r = record(w.extra_ticks, nullptr, w.before_end, w.outcome);
        at_end.hash = sim_state_hash();
        EXPECT_EQ(r.end.hash, at_end.hash) << w.name;
        EXPECT_EQ(r.end.outcome, w.outcome) << w.name;
        std::vector<uint32_t> desyncs;
        const replay_play_status st = play(r, &desyncs);
        EXPECT_TRUE(desyncs.empty()) << w.name << ": first at tick " << desyncs.front();
        EXPECT_TRUE(st.ended) << w.name;
        EXPECT_TRUE(st.end_matched) << w.name << ": score " << st.end_score << "/" << r.end.score << " time "
                                    << st.end_time << "/" << r.end.time;
        EXPECT_EQ(sim_state_hash(), at_end.hash) << w.name;
        mission_end_request = 0;
    }
}

TEST_F(Replay, ALoadedGameIsRecordedFromItsImage)
{
    // A world restored from a save image half way is recorded from there on.
    start();
    for (uint32_t f = 0; f < 100; ++f)
        scripted_frame(f);
    const std::vector<uint8_t> image = mission_kit_snapshot_image();
    ASSERT_FALSE(image.empty());
    mission_kit_start(3);
    const char* why = nullptr;
    ASSERT_EQ(world_start_snapshot(image.data(), uint32_t(image.size()), &why), 1) << (why ? why : "");
    static replay_file file;
    replay_record_arm(10, [](replay_file& r) { file = std::move(r); });
    for (uint32_t f = 100; f < 200; ++f)
        scripted_frame(f);
    const uint64_t at_end = sim_state_hash();
    replay_record_finish(0);
    EXPECT_EQ(file.hashes.size(), 40u) << "one hash every 10 ticks";
    EXPECT_EQ(file.end.hash, at_end);
    const replay_play_status st = play(file);
    EXPECT_TRUE(st.start_matched);
    EXPECT_EQ(st.desyncs, 0u);
    EXPECT_TRUE(st.end_matched);
}

TEST_F(Replay, AnImageHeldInTheSnapshotBufferIsLeftAsItWas)
{
    // A snapshot built for someone else (a save, a joiner) is still there after the recording
    // took its own image.
    start();
    for (uint32_t f = 0; f < 10; ++f)
        scripted_frame(f);
    ASSERT_GT(world_snapshot_build(), 0);
    const std::vector<uint8_t> held(snapshot_buffer, snapshot_buffer + snapshot_packed_size);
    replay_record_arm(4, [](replay_file&) {});
    for (uint32_t f = 10; f < 20; ++f)
        scripted_frame(f);
    EXPECT_TRUE(replay_recording());
    ASSERT_NE(snapshot_buffer, nullptr);
    ASSERT_EQ(size_t(snapshot_packed_size), held.size());
    EXPECT_EQ(std::memcmp(snapshot_buffer, held.data(), held.size()), 0);
    replay_record_cancel();
    world_snapshot_free();
}

TEST_F(Replay, TheMenusWorldIsNotRecordedAndARestartEndsTheRecording)
{
    static int calls = 0;
    static replay_file file;
    calls = 0;
    ASSERT_EQ(mission_kit_start(0), 1); // the attract world
    replay_record_arm(4, [](replay_file& r) {
        ++calls;
        file = std::move(r);
    });
    for (int t = 0; t < 40; ++t)
        mission_kit_tick();
    EXPECT_FALSE(replay_recording());
    start();
    for (uint32_t f = 0; f < 20; ++f)
        scripted_frame(f);
    EXPECT_TRUE(replay_recording());
    mission_kit_start(2); // quitting to another world ends the recording as stopped
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(file.frames.size(), 20u);
    EXPECT_EQ(file.start.mission, 1);
    EXPECT_EQ(file.end.outcome, 0);
    EXPECT_EQ(sim_replay_hooks, nullptr);
}

} // namespace
