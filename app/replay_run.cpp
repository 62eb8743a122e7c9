// Recorded games in the program: the recorder armed at the start and its file written when the
// game ends; the playback started as a load is, fed from the main loop at the recorded pace (P
// pauses, F steps the speed through 1, 2, 4 and 8 times, C follows the recorded camera again),
// its desyncs and its end reported on stderr, its exit code 0 only when everything matched.
// MURKDEPTH_REPLAY_HEADLESS=1 plays without pacing: four recorded frames a pass.
#include "app/replay_run.h"

#include "app/mainloop.h"
#include "frontend/save_games.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "shell/bindings.h"
#include "shell/dlls.h"
#include "sim/replay.h"
#include "sim/sim_step.h"
#include "system/quit.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

void (*main_loop_replay_pass)() = nullptr;

namespace {

replay_mode mode = replay_mode::none;
std::string path;

constexpr uint32_t HASH_INTERVAL = 4; // every frame
constexpr int DESYNC_LINES = 20;      // desync lines printed before they are only counted

// DirectInput key codes of the playback keys.
constexpr int KEY_C = 0x2E, KEY_F = 0x21, KEY_P = 0x19;

struct playback {
    bool headless = false;
    bool paused = false;
    uint32_t speed = 1;
    uint32_t last_feed = 0;
    bool held[256] = {};
    bool done = false;
} pb;

bool word_is(const char* arg, const char* word)
{
    for (; *arg && *word; ++arg, ++word)
        if (std::tolower(static_cast<unsigned char>(*arg)) != *word)
            return false;
    return *arg == 0 && *word == 0;
}

void recording_written(replay_file& r)
{
    std::string why;
    if (!replay_save(path.c_str(), r, &why))
        std::fprintf(stderr, "murkdepth: the recorded game \"%s\" %s\n", path.c_str(), why.c_str());
    else
        std::fprintf(stderr, "murkdepth: recorded %u ticks to \"%s\"\n", r.end.ticks, path.c_str());
}

void desync_line(uint32_t tick, uint64_t got, uint64_t want)
{
    const uint32_t n = replay_status().desyncs;
    if (n <= DESYNC_LINES)
        std::fprintf(stderr, "murkdepth: desync at tick %u: world hash %016" PRIx64 ", recorded %016" PRIx64 "\n",
                     tick, got, want);
}

// A key that went down since the last pass.
bool pressed(int code)
{
    const bool down = keyboard_state[code].load(std::memory_order_relaxed) != 0;
    const bool edge = down && !pb.held[code];
    pb.held[code] = down;
    return edge;
}

void finish()
{
    pb.done = true;
    const replay_play_status& st = replay_status();
    std::fprintf(stderr,
                 "murkdepth: played back: ticks %u hashes %u desyncs %u first_desync %u end_hash %016" PRIx64
                 " score %d time %d ended %d matched %d events_lost %u foreign_frames %u\n",
                 st.ticks, st.hashes_checked, st.desyncs, st.first_desync_tick, st.end_hash, st.end_score, st.end_time,
                 st.ended ? 1 : 0, st.end_matched ? 1 : 0, st.events_lost, st.foreign_frames);
    if (st.desyncs > DESYNC_LINES)
        std::fprintf(stderr, "murkdepth: %u desyncs in all\n", st.desyncs);
    const bool good = st.ended && st.end_matched && st.desyncs == 0 && st.events_lost == 0 && st.foreign_frames == 0;
    if (!good)
        std::fprintf(stderr, "murkdepth: the recorded game \"%s\" did not play back the same%s\n", path.c_str(),
                     st.desyncs ? "" : " (its end differs)");
    replay_play_stop();
    main_loop_replay_pass = nullptr;
    post_quit(good ? 0 : APP_EXIT_REPLAY_DESYNC);
}

void replay_pass()
{
    if (pb.done)
        return;
    // The viewer left for the menus (the world restarted): the playback ends where it was, judged
    // on the hashes it reached.
    if (!replay_playing()) {
        const replay_play_status& st = replay_status();
        pb.done = true;
        main_loop_replay_pass = nullptr;
        std::fprintf(stderr, "murkdepth: the playback of \"%s\" stopped at tick %u with %u desyncs\n", path.c_str(),
                     st.ticks, st.desyncs);
        post_quit(st.desyncs ? APP_EXIT_REPLAY_DESYNC : 0);
        return;
    }
    if (pressed(KEY_P))
        pb.paused = !pb.paused;
    if (pressed(KEY_F))
        pb.speed = pb.speed >= 8 ? 1 : pb.speed * 2;
    if (pressed(KEY_C))
        replay_camera_follow(true);
    const uint32_t now = plat_ticks_ms();
    auto& ring = input_frame_ring;
    if (pb.headless) {
        // Four recorded frames a pass, run at once (one picture drawn for each four).
        for (int k = 0; k < 4 && ring.pending_ticks.load(std::memory_order_acquire) == 0 && replay_feed_frame(now); ++k)
            while (ring.pending_ticks.load(std::memory_order_acquire) && !replay_status().ended)
                world_tick();
    } else if (!pb.paused && sim_suspend == 0) {
        // The recorded pace: a frame every 100 ms, divided by the speed; a long stall does not
        // make up more than a ring's worth.
        const uint32_t period = INPUT_TIMER_PERIOD / pb.speed;
        uint32_t due = (now - pb.last_feed) / period;
        if (due > 16)
            due = 16, pb.last_feed = now - 16 * period;
        for (; due > 0; --due) {
            if (!replay_feed_frame(now))
                break;
            pb.last_feed += period;
        }
    } else {
        pb.last_feed = now;
    }
    // The end: every recorded tick ran, or nothing is left to run.
    if (replay_status().ended || (replay_frames_left() == 0 && ring.pending_ticks.load(std::memory_order_acquire) == 0))
        finish();
}

} // namespace

void app_replay_set(replay_mode m, const std::string& p)
{
    mode = m;
    path = p;
}

replay_mode app_replay_mode() { return mode; }

std::string app_replay_arguments(int argc, char** argv, replay_mode* m, std::string* p)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const bool rec = word_is(argv[i], "record"), play = word_is(argv[i], "play");
        if ((rec || play) && i + 1 < argc) {
            *m = rec ? replay_mode::record : replay_mode::play;
            *p = argv[++i];
            continue;
        }
        if (!line.empty())
            line += ' ';
        line += argv[i];
    }
    return line;
}

void app_replay_begin()
{
    if (mode == replay_mode::record) {
        // A write of an earlier recording cut short left its temporary file.
        replay_part_remove(path.c_str());
        replay_record_arm(HASH_INTERVAL, recording_written);
        return;
    }
    if (mode != replay_mode::play)
        return;
    // Deviation: a playback ends by itself with its verdict, without the end pictures (they wait
    // for a key).
    show_end_pictures = false;
    // A refused file leaves no verdict of an earlier playback behind.
    pb = playback{};
    replay_file r;
    std::string why;
    if (!replay_load(path.c_str(), r, &why) || !replay_game_start(std::move(r), desync_line, &why)) {
        std::fprintf(stderr, "murkdepth: the recorded game \"%s\" cannot be played: %s\n", path.c_str(), why.c_str());
        // Added: started from a desktop's menu there is no terminal to read stderr in.
        plat_message_box("Murk Depth", ("The recorded game \"" + path + "\" cannot be played: " + why + ".").c_str(),
                         PLAT_MB_OK | PLAT_MB_ICONERROR);
        post_quit(APP_EXIT_REPLAY_REFUSED);
        return;
    }
    // Records the viewer's screens or the world itself would send are dropped: the recording holds
    // every event that was applied.
    sim_out_hooks.net_queue_record = [](uint8_t, const uint8_t*, uint8_t) { return 1; };
    pb = playback{};
    const char* headless = std::getenv("MURKDEPTH_REPLAY_HEADLESS");
    pb.headless = headless && *headless && *headless != '0';
    pb.last_feed = plat_ticks_ms();
    main_loop_replay_pass = replay_pass;
}

void app_replay_mission_end(int request)
{
    if (replay_recording())
        replay_record_finish(uint8_t(request == 2 ? 2 : 1));
}

bool app_replay_judged() { return pb.done; }

void app_replay_end()
{
    if (replay_recording())
        replay_record_finish(game_over ? 3 : 0);
    replay_record_cancel();
    if (main_loop_replay_pass && !pb.done) {
        // The viewer ended the program before the recording's end.
        replay_play_stop();
        main_loop_replay_pass = nullptr;
    }
}
