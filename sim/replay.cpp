// Recording and playing back games through the world step's replay hooks.
#include "sim/replay.h"

#include "core/core.h"
#include "pack/zeropack.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/snapshot.h"
#include "system/game_flags.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// ---- recorder

struct recorder_state {
    bool armed = false;
    bool started = false;
    uint32_t interval = 4;
    uint32_t ticks = 0;
    int request_seen = 0; // the end request after the last tick
    bool full = false;    // the recording ended at its bound; the game goes on unrecorded
    size_t bytes = 0;     // what the file takes at most so far
    uint32_t frame_events_at = 0; // event_bytes where the next frame's events start
    uint32_t file_events_pending = 0; // events added since the last frame
    void (*finished)(replay_file&) = nullptr;
    replay_file file;
};
recorder_state rec;

// The most a frame and what follows it add to the file: the frame record with every record and
// the queue's worth of the largest events, a view record, and a hash and a request record for each
// of its ticks.
constexpr size_t FRAME_BYTES_MAX = 1 + 2 + 16 * 8 + 2 + REPLAY_FRAME_EVENTS_MAX * (3 + REPLAY_EVENT_PAYLOAD_MAX) + 2 +
                                   INPUT_TICKS_PER_FRAME * (13 + 6);
// Room kept for the end record, a last request and the check word.
constexpr size_t END_BYTES = 64;

// The end record of the world as it is now (the outcome and the requests set apart).
void rec_end_now()
{
    replay_end& e = rec.file.end;
    e.ticks = rec.ticks;
    e.hash = sim_state_hash();
    // Score and time as the recording's start knew the player: a network game left has reset the
    // own slot and the rules' flag by now, which the playback never does.
    const uint32_t flags = game_flags;
    const int32_t slot = net_own_slot;
    game_flags = rec.file.start.game_flags;
    net_own_slot = rec.file.start.own_slot;
    e.score = replay_world_score();
    e.time = replay_world_time();
    game_flags = flags;
    net_own_slot = slot;
}

void rec_frame_start()
{
    if (rec.started)
        return;
    // The menus' own world (the attract mode) is not a game.
    if (game_flags & GAME_FLAG_FRONT_END)
        return;
    // A world started while the ring's reader was inside a frame takes that frame's last ticks as
    // a frame of its own; the recording starts at the next whole frame (pending ticks come 4 a frame).
    if (input_frame_ring.pending_ticks.load(std::memory_order_acquire) % INPUT_TICKS_PER_FRAME != 0)
        return;
    // An image someone built and still holds in the snapshot buffer is put back afterwards.
    std::vector<uint8_t> held;
    if (snapshot_buffer && snapshot_packed_size > 0)
        held.assign(snapshot_buffer, snapshot_buffer + snapshot_packed_size);
    auto restore_held = [&held] {
        if (held.empty()) {
            world_snapshot_free();
        } else if (snapshot_buffer) {
            std::memcpy(snapshot_buffer, held.data(), held.size());
            snapshot_packed_size = int32_t(held.size());
        }
    };
    if (world_snapshot_build() <= 0 || !snapshot_buffer) {
        restore_held();
        return; // tried again at the next frame
    }
    replay_start& s = rec.file.start;
    s.packed_image.assign(snapshot_buffer, snapshot_buffer + snapshot_packed_size);
    restore_held();
    // The unpacked length: the image is unpacked once from a copy.
    std::vector<uint8_t> image(SNAPSHOT_BUFFER_BYTES);
    std::memcpy(image.data(), s.packed_image.data(), s.packed_image.size());
    const int64_t n = zero_unpack(image.data(), s.packed_image.size(), image.size());
    if (n <= 0)
        return;
    // The length as a load takes it: with the zero bytes of the last packed byte's padding, which
    // the image's check accepts (save games are loaded the same way).
    s.image_length = uint32_t(n);
    s.game_flags = game_flags;
    s.mission = current_mission;
    s.side = player_side;
    s.level = current_level;
    s.own_slot = net_own_slot >= -1 && net_own_slot < PLAYER_SLOTS ? net_own_slot : -1;
    s.kill_limit = kill_limit;
    s.time_limit_ticks = time_limit_ticks;
    s.team_play = team_play ? 1 : 0;
    s.camera_mode = camera_mode;
    s.hash_interval = rec.interval;
    s.start_hash = sim_state_hash();
    s.start_tick = uint32_t(sim_tick);
    rec.started = true;
    rec.bytes = 8 + 4 + 46 + 8 + s.packed_image.size() + END_BYTES;
    rec.ticks = 0;
    rec.request_seen = mission_end_request;
}

// The program sets the mission's end request between ticks (the hidden key): kept with the tick
// that first sees it. Its clearing at the mission's end comes after the recording ends.
void rec_tick_start()
{
    if (rec.started && !rec.full && mission_end_request != rec.request_seen)
        rec.file.requests.push_back({rec.ticks + 1, uint8_t(mission_end_request)});
}

void rec_event_applied(const game_event& e)
{
    if (!rec.started || rec.full)
        return;
    replay_event ev;
    ev.code = uint8_t(e.code_word);
    ev.arg = uint8_t(e.code_word >> 8);
    // The queue zero-fills every payload: trailing zeros need not be kept.
    uint32_t n = EVENT_PAYLOAD_BYTES;
    while (n > 0 && e.payload[n - 1] == 0)
        --n;
    ev.length = uint8_t(n);
    std::memcpy(ev.payload, e.payload, n);
    // The frame record that follows (frame_taken) takes the events added since the last one.
    replay_event_add(rec.file, ev);
    ++rec.file_events_pending;
}

void rec_frame_taken(const input_frame& f)
{
    if (!rec.started || rec.full)
        return;
    replay_frame fr;
    std::memcpy(fr.records, f.records, sizeof fr.records);
    fr.first_event = rec.frame_events_at;
    fr.event_count = rec.file_events_pending;
    fr.camera_mode = camera_mode;
    rec.file.frames.push_back(fr);
    rec.bytes += FRAME_BYTES_MAX - REPLAY_FRAME_EVENTS_MAX * (3 + REPLAY_EVENT_PAYLOAD_MAX) +
                 (rec.file.event_bytes.size() - rec.frame_events_at);
    rec.frame_events_at = uint32_t(rec.file.event_bytes.size());
    rec.file_events_pending = 0;
}

// The world step keeps a single player's score from going negative after its ticks, and which
// tick that follows depends on how many ticks a pass runs. Recording and playback apply it after
// every tick instead, so both see the same score at every hash whatever their passes.
void score_floor()
{
    if (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS &&
        player_score[net_own_slot] < 0)
        player_score[net_own_slot] = 0;
}

void rec_tick_done()
{
    if (!rec.started)
        return;
    score_floor(); // the game plays on as it did while recorded
    if (rec.full)
        return;
    ++rec.ticks;
    rec.request_seen = mission_end_request;
    if (rec.ticks % rec.interval == 0)
        rec.file.hashes.push_back({rec.ticks, sim_state_hash()});
    // Deviation: a recording ends at a frame's end once another frame could take it past the
    // frames or the file size a reader takes; the game goes on unrecorded and the file ends as
    // stopped there.
    if (rec.ticks % INPUT_TICKS_PER_FRAME == 0 &&
        (rec.file.frames.size() >= REPLAY_FRAMES_MAX || rec.bytes + FRAME_BYTES_MAX > REPLAY_FILE_MAX)) {
        rec_end_now();
        rec.full = true;
    }
}

const sim_replay_hooks_record recorder_hooks{rec_tick_start, rec_frame_start, rec_event_applied, rec_frame_taken, rec_tick_done,
                                             nullptr};

// ---- player

struct player_state {
    bool playing = false;
    replay_file file;
    uint32_t next_frame = 0;
    uint32_t frames_taken = 0;
    size_t next_hash = 0;
    size_t next_request = 0;
    bool follow_camera = true;
    uint8_t camera_set = 0xFF; // the camera the player set last (a different one: the viewer chose)
    replay_desync_report report = nullptr;
    replay_play_status status;
};
player_state play;

void desync(uint32_t tick, uint64_t got, uint64_t want)
{
    if (play.status.desyncs++ == 0)
        play.status.first_desync_tick = tick;
    if (play.report)
        play.report(tick, got, want);
}

void play_tick_start()
{
    const auto& q = play.file.requests;
    if (play.next_request < q.size() && q[play.next_request].tick == play.status.ticks + 1)
        mission_end_request = q[play.next_request++].value;
}

// Requests recorded after the last tick (the tick they name never runs).
void play_requests_after_end()
{
    const auto& q = play.file.requests;
    while (play.next_request < q.size() && q[play.next_request].tick > play.status.ticks)
        mission_end_request = q[play.next_request++].value;
}

void play_frame_start() {}

bool feeding = false; // replay_feed_frame is queueing the recording's events
bool play_event_gate() { return feeding; }
void play_event_applied(const game_event&) {}

void play_frame_taken(const input_frame&)
{
    // Frames are taken in the order they were fed: this is frame number frames_taken.
    const uint32_t k = play.frames_taken++;
    if (!play.follow_camera || k >= play.file.frames.size())
        return;
    if (play.camera_set != 0xFF && camera_mode != play.camera_set) {
        play.follow_camera = false; // the viewer chose a camera
        return;
    }
    camera_mode = play.file.frames[k].camera_mode;
    play.camera_set = camera_mode;
}

void play_tick_done()
{
    replay_play_status& st = play.status;
    if (st.ended)
        return;
    score_floor();
    ++st.ticks;
    while (play.next_hash < play.file.hashes.size() && play.file.hashes[play.next_hash].tick < st.ticks)
        ++play.next_hash;
    if (play.next_hash < play.file.hashes.size() && play.file.hashes[play.next_hash].tick == st.ticks) {
        const uint64_t h = sim_state_hash();
        ++st.hashes_checked;
        if (h != play.file.hashes[play.next_hash].hash)
            desync(st.ticks, h, play.file.hashes[play.next_hash].hash);
        ++play.next_hash;
    }
    if (st.ticks == play.file.end.ticks) {
        play_requests_after_end();
        st.ended = true;
        st.end_hash = sim_state_hash();
        st.end_score = replay_world_score();
        st.end_time = replay_world_time();
        if (st.end_hash != play.file.end.hash)
            desync(st.ticks, st.end_hash, play.file.end.hash);
        st.end_matched = st.end_hash == play.file.end.hash && st.end_score == play.file.end.score &&
                         st.end_time == play.file.end.time;
    }
}

const sim_replay_hooks_record player_hooks{play_tick_start, play_frame_start, play_event_applied, play_frame_taken, play_tick_done,
                                           play_event_gate};

} // namespace

// ---- recording

void replay_record_arm(uint32_t hash_interval, void (*finished)(replay_file& r))
{
    rec = recorder_state{};
    rec.armed = true;
    rec.interval = hash_interval ? hash_interval : 1;
    rec.finished = finished;
    sim_replay_hooks = &recorder_hooks;
}

bool replay_recording() { return rec.armed && rec.started; }

void replay_record_finish(uint8_t outcome)
{
    if (!rec.armed)
        return;
    const bool started = rec.started;
    rec.armed = false;
    if (sim_replay_hooks == &recorder_hooks)
        sim_replay_hooks = nullptr;
    if (!started) {
        rec = recorder_state{};
        return;
    }
    // The end is the world after the last tick run; a frame the world stopped inside ends there
    // (its playback stops at the same tick).
    // A request the program set after the last tick (the mission-end key in a pass that ran no
    // tick) is in the end's hash: the playback sets it after its last tick too.
    if (rec.full) {
        rec.file.end.outcome = 0; // stopped at its bound, whatever became of the game after
    } else {
        if (mission_end_request != rec.request_seen)
            rec.file.requests.push_back({rec.ticks + 1, uint8_t(mission_end_request)});
        rec_end_now();
        rec.file.end.outcome = outcome;
    }
    auto* done = rec.finished;
    replay_file file = std::move(rec.file);
    rec = recorder_state{};
    if (done)
        done(file);
}

void replay_record_cancel()
{
    if (sim_replay_hooks == &recorder_hooks)
        sim_replay_hooks = nullptr;
    rec = recorder_state{};
}

int32_t replay_world_score()
{
    if (net_own_slot < 0 || net_own_slot >= PLAYER_SLOTS)
        return 0;
    const int32_t s = player_score[net_own_slot];
    // As the world step keeps it outside deathmatch rules.
    return (!(game_flags & GAME_FLAG_MULTIPLAYER_RULES) && s < 0) ? 0 : s;
}

int32_t replay_world_time()
{
    if (net_own_slot < 0 || net_own_slot >= PLAYER_SLOTS)
        return sim_tick;
    return int32_t(uint32_t(sim_tick) - player_join_tick[net_own_slot]);
}

// ---- playback

bool replay_play_begin(replay_file r, replay_desync_report report, std::string* why)
{
    std::vector<uint8_t> image;
    if (!replay_image(r.start, image, why))
        return false;
    replay_play_stop();
    const uint32_t flags = game_flags;
    const int32_t side = player_side, mission = current_mission, slot = net_own_slot;
    const int32_t kills = kill_limit;
    const uint32_t time_limit = time_limit_ticks;
    const bool team = team_play;
    // A network game plays back without its session: only the rules stay.
    game_flags = r.start.game_flags & ~(GAME_FLAG_SESSION | GAME_FLAG_FRONT_END);
    player_side = r.start.side;
    current_mission = r.start.mission;
    net_own_slot = r.start.own_slot;
    kill_limit = r.start.kill_limit;
    time_limit_ticks = r.start.time_limit_ticks;
    team_play = r.start.team_play != 0;
    const char* fault = nullptr;
    if (world_start_snapshot(image.data(), uint32_t(image.size()), &fault) != 1) {
        game_flags = flags;
        player_side = side, current_mission = mission, net_own_slot = slot;
        kill_limit = kills, time_limit_ticks = time_limit, team_play = team;
        if (why)
            *why = std::string("its world cannot start: ") + (fault ? fault : "refused");
        return false;
    }
    game_event_queue_clear();
    input_ring_reset(0);
    camera_mode = r.start.camera_mode;
    play = player_state{};
    play.file = std::move(r);
    play.report = report;
    play.playing = true;
    play.camera_set = camera_mode;
    uint64_t h = sim_state_hash();
    play.status.start_matched = h == play.file.start.start_hash;
    if (!play.status.start_matched)
        desync(0, h, play.file.start.start_hash);
    if (play.file.end.ticks == 0) {
        play_requests_after_end();
        h = sim_state_hash();
        play.status.ended = true;
        play.status.end_hash = h;
        play.status.end_score = replay_world_score();
        play.status.end_time = replay_world_time();
        play.status.end_matched = h == play.file.end.hash && play.status.end_score == play.file.end.score &&
                                  play.status.end_time == play.file.end.time;
    }
    sim_replay_hooks = &player_hooks;
    return true;
}

bool replay_feed_frame(uint32_t now)
{
    if (!play.playing || play.next_frame >= play.file.frames.size())
        return false;
    auto& ring = input_frame_ring;
    if (ring.pending_ticks.load(std::memory_order_acquire) + INPUT_TICKS_PER_FRAME > INPUT_PENDING_MAX)
        return false;
    const replay_frame& f = play.file.frames[play.next_frame];
    const uint32_t w = ring.write_index.load(std::memory_order_relaxed) % INPUT_RING_SIZE;
    // The ring was reset to slot 0 at the start: only the player writes it, one slot a frame.
    if (w != play.next_frame % INPUT_RING_SIZE)
        ++play.status.foreign_frames;
    size_t at = f.first_event;
    replay_event ev;
    for (uint32_t e = 0; e < f.event_count && replay_event_next(play.file, at, ev); ++e) {
        feeding = true;
        if (!game_event_queue_push(int32_t(w), ev.code, ev.arg, ev.payload, ev.length))
            ++play.status.events_lost;
        feeding = false;
    }
    std::memcpy(ring.frames[w].records, f.records, sizeof f.records);
    ring.frames[w].ticks = uint8_t(INPUT_TICKS_PER_FRAME);
    ring.write_index.store((w + 1) % INPUT_RING_SIZE, std::memory_order_release);
    ring.pending_ticks.fetch_add(INPUT_TICKS_PER_FRAME, std::memory_order_release);
    ring.tick_deadline.store(now + INPUT_TIMER_PERIOD, std::memory_order_release);
    ++play.next_frame;
    ++play.status.frames_fed;
    return true;
}

uint32_t replay_frames_left()
{
    return play.playing ? uint32_t(play.file.frames.size()) - play.next_frame : 0;
}

const replay_play_status& replay_run_all(void (*per_frame)())
{
    while (play.playing && replay_feed_frame(0)) {
        while (input_frame_ring.pending_ticks.load(std::memory_order_acquire) && !play.status.ended)
            world_tick();
        if (per_frame)
            per_frame();
    }
    return play.status;
}

const replay_play_status& replay_status() { return play.status; }
bool replay_playing() { return play.playing; }

void replay_camera_follow(bool follow)
{
    play.follow_camera = follow;
    play.camera_set = follow ? camera_mode : 0xFF;
}

void replay_play_stop()
{
    if (sim_replay_hooks == &player_hooks)
        sim_replay_hooks = nullptr;
    play.playing = false;
}

void replay_world_restart()
{
    // An armed recorder that has not started yet waits on for the next world.
    if (sim_replay_hooks == &recorder_hooks) {
        if (rec.started)
            replay_record_finish(0);
    } else if (sim_replay_hooks == &player_hooks)
        replay_play_stop();
}
