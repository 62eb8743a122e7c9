#include "tools/mdbot/bot.h"

#include "net/transport/services.h"
#include "platform/clock.h"
#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <mutex>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "core/core.h"
#include "net/transport/client.h"
#include "net/transport/desync_report.h"
#include "net/transport/dplay_game.h"
#include "net/transport/dplay_intro.h"
#include "net/transport/records.h"
#include "net/transport/reliable.h"
#include "net/transport/session.h"
#include "pack/pack.h"
#include "system/cmdline.h"
#include "system/player_settings.h"
#include "sim/mission.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "sim/combat.h"
#include "sim/replay.h"
#include "sim/snapshot.h"
#include "sim/spawn.h"
#include "sim/state_sections.h"
#include "system/command.h"
#include "system/game_flags.h"
#include "system/input_ring.h"

std::atomic<bool> bot_stop_request{false};
std::atomic<bool> bot_joined{false};
std::string bot_introduction_why;

const char* introduction_answer(uint8_t result)
{
    return result == mdlist::INTRO_DONE      ? "introduced"
           : result == mdlist::INTRO_REFUSED ? "refused (the host takes no introductions)"
           : result == mdlist::INTRO_BUSY    ? "refused (the host had all it takes for now)"
                                             : "no answer";
}

std::string introduction_why(uint8_t result, uint32_t hellos, uint32_t moved)
{
    if (result == mdlist::INTRO_REFUSED)
        return "the host takes no introductions (it has to forward its UDP port or turn on UPnP or NAT-PMP)";
    if (result == mdlist::INTRO_BUSY)
        return "the host takes no more introductions for now (try again in a minute)";
    if (result == 0)
        return "no list answered the request for an introduction";
    if (hellos == 0 && moved > 0)
        return "the host did not answer the introduction from its game port (its router gives each destination "
               "another port)";
    if (hellos == 0)
        return "nothing the host sent after the introduction got through (a router on the way keeps it out)";
    return {};
}

namespace {

using clock_type = std::chrono::steady_clock;

// Seeded input generator (xorshift64*), independent of the world's random streams.
struct input_source {
    uint64_t s;
    uint32_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return uint32_t((s * 0x2545f4914f6cdd1dull) >> 32);
    }
    int8_t axis() { return int8_t(int(next() % 201) - 100); }
};

// The input a hunting bot's main thread computed after its last frame (an input_record's 8 bytes),
// and whether it is set yet.
std::atomic<uint64_t> hunt_sample{0};
std::atomic<bool> hunting{false};

uint64_t pack_input(const input_record& r)
{
    uint64_t v;
    std::memcpy(&v, &r, sizeof v);
    return v;
}
input_record unpack_input(uint64_t v)
{
    input_record r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

// The send thread: the input timer's part in a session. Every 100 ms a new input sample (the
// axes change every 5th sample, the fire buttons are held at random; a hunting bot takes the
// sample its main thread computed), then the client's send tick. The sample is written to
// local_input on this thread only, as the input timer does.
//
// The game's input timer stops calling the send tick once the session stop clears the session
// bits of game_flags; this thread stops on `stop` (set by the main thread before the session
// stop) or as soon as the server refused the join (the handshake then stops the session itself,
// 200 ms later). A start that fails otherwise (no answer, not placed) stops the session while this
// thread may still tick: a failed run can overlap one tick with the stop's reset before it exits.
class send_thread {
public:
    explicit send_thread(uint64_t seed) : in_{seed * 0x9e3779b97f4a7c15ull + 1} {}
    void start() { thread_ = std::thread([this] { run(); }); }
    void stop()
    {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable())
            thread_.join();
    }
    ~send_thread() { stop(); }

private:
    void run()
    {
        auto next = clock_type::now();
        uint32_t n = 0;
        while (!stop_.load(std::memory_order_acquire)) {
            if (join_refused.load(std::memory_order_acquire))
                return;
            if (hunting.load(std::memory_order_acquire)) {
                local_input = unpack_input(hunt_sample.load(std::memory_order_acquire));
            } else {
                if (n % 5 == 0)
                    for (int8_t& a : local_input.axis)
                        a = in_.axis();
                local_input.buttons = uint8_t(in_.next() % 4);
                local_input.misc = 0;
            }
            ++n;
            client_send_tick();
            next += std::chrono::milliseconds(INPUT_TIMER_PERIOD);
            const auto now = clock_type::now();
            if (next < now)
                next = now;  // no burst after a stall
            std::this_thread::sleep_until(next);
        }
    }

    input_source in_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frame numbers: the simulation's tick count over the ticks of a frame (the same on every peer
// whose world matches).
uint32_t frame_number() { return uint32_t(sim_tick) / INPUT_TICKS_PER_FRAME; }

// The join and leave events next_input_frame applies before the first tick of the frame at the
// ring's read index: the entries at the head of the queue tagged with that frame. Main thread, as
// next_input_frame itself; the receive thread publishes entries through the count (release).
void events_due(std::vector<int>& joins, std::vector<int>& leaves)
{
    const auto& q = game_event_queue;
    const int32_t f = int32_t(input_frame_ring.read_index.load(std::memory_order_acquire) % INPUT_RING_SIZE);
    const uint32_t count = q.count.load(std::memory_order_acquire);
    for (uint32_t k = 0; k < count; ++k) {
        const game_event& e = q.entries[(q.read_index + k) % EVENT_QUEUE_SIZE];
        if (e.frame != f)
            break;
        const uint8_t code = uint8_t(e.code_word), slot = uint8_t(e.code_word >> 8);
        if (code == 1)
            joins.push_back(slot);
        else if (code == 2)
            leaves.push_back(slot);
    }
}

// The world's hashed fields in text (floats exact), one line per record, for diffing two peers'
// worlds at the same frame: `tag` names the point (the frame after which, or the restore).
void dump_world(FILE* f, const char* tag)
{
    if (!f)
        return;
    const auto hex = [f](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i)
            std::fprintf(f, "%02x", b[i]);
    };
    std::fprintf(f, "== %s\n", tag);
    std::fprintf(f, "tick %d seed %08x seed2 %08x serial %u objects %d frame_in_progress %d mtc %d mcd %d spawnpts %d last_sp %d effects %d marks %d\n",
                 sim_tick, rand_seed, rand_seed2, serial_counter, object_count, int(frame_in_progress),
                 mission_tick_countdown, mission_countdown, spawn_point_count, last_spawn_point, hit_effect_count,
                 sonar_mark_count);
    for (int k = 0; k < object_count; ++k) {
        const int i = object_list[k];
        const game_object& o = objects[i];
        std::fprintf(f, "O %d cls %d sub %d fl %d kind %d cc %d ser %d rec %d tgt %d tser %d ls %d par %d life %d grp %d reg %d res %d lsw %d r %a p %a %a %a a %a %a %a v %a %a %a s %a %a %a ao %a %a %a ad %a %a %a\n",
                     i, o.class_code, o.subtype, o.flags, o.kind, o.child_count, o.serial, o.record, o.target,
                     o.target_serial, o.list_slot, o.parent, o.life, o.group, o.region, o.reserved, o.light_switch,
                     o.radius, o.x, o.y, o.z, o.pitch, o.yaw, o.roll, o.vx, o.vy, o.vz, o.spin_pitch, o.spin_yaw,
                     o.spin_roll, o.attach_offset[0], o.attach_offset[1], o.attach_offset[2], o.attach_dir[0],
                     o.attach_dir[1], o.attach_dir[2]);
    }
    for (int k = 0; k < vehicle_count; ++k) {
        std::fprintf(f, "V %d ", k);
        hex(&vehicles[k], sizeof vehicles[k]);
        std::fputc('\n', f);
    }
    for (int k = 0; k < pilot_count; ++k) {
        std::fprintf(f, "P %d ", k);
        hex(&pilots[k], sizeof pilots[k]);
        std::fputc('\n', f);
    }
    for (int k = 0; k < structure_count; ++k) {
        std::fprintf(f, "T %d ", k);
        hex(&structures[k], sizeof structures[k]);
        std::fputc('\n', f);
    }
    for (int k = 0; k < base_count; ++k) {
        std::fprintf(f, "B %d ", k);
        hex(&bases[k], sizeof bases[k]);
        std::fputc('\n', f);
    }
    for (int k = 0; k < 2; ++k) {
        std::fprintf(f, "D %d ", k);
        hex(&sides[k], sizeof sides[k]);
        std::fputc('\n', f);
    }
    for (int s = 0; s < PLAYER_SLOTS; ++s)
        std::fprintf(f, "PL %d pilot %d ship %d col %d score %d kills %d join %u\n", s, player_slot_pilot[s],
                     int(player_ship_type[s]), int(player_color[s]), player_score[s], player_kills[s],
                     player_join_tick[s]);
    std::fprintf(f, "IN ");
    hex(current_input, sizeof current_input);
    std::fprintf(f, "\nC ");
    hex(class_live_count, sizeof class_live_count);
    std::fprintf(f, "\nR ");
    hex(region_class_count, sizeof region_class_count);
    std::fprintf(f, "\nG ");
    hex(group_live_count, sizeof group_live_count);
    std::fprintf(f, "\nM ");
    hex(mission_state, sizeof mission_state);
    std::fprintf(f, " %u %d %d %d %d\n", mission_seconds, mission_tick_countdown, mission_end_request, pause_flag,
                 game_over);
    std::fflush(f);
}

// The frame number in `path` (written by whoever runs the bot), or 0 while it holds none.
uint32_t end_from_file(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    unsigned long v = 0;
    const int n = std::fscanf(f, "%lu", &v);
    std::fclose(f);
    return n == 1 && v <= 0xffffffffu ? uint32_t(v) : 0;
}

// Turret codes (eco, pro).
bool turret_code(uint8_t c) { return c == 19 || c == 20; }

// Hits on turrets logged in the last tick.
int turret_hits()
{
    int n = 0;
    for (int k = 0; k < mission_event_count && k < MISSION_EVENT_LOG_MAX; ++k) {
        const mission_event_record& e = mission_event_log[k];
        if ((e.type == 1 || e.type == 2) && e.other >= 0 && e.other < OBJECT_CAPACITY &&
            turret_code(objects[e.other].class_code))
            ++n;
    }
    return n;
}

// The input that steers the own vehicle at the nearest turret and fires once it is ahead and
// near: bank toward its heading, pitch toward its height, close in to about 1000 units.
input_record hunt_input()
{
    input_record r{};
    r.axis[5] = -60;
    const int32_t slot = net_own_slot;
    if (slot < 0 || slot >= PLAYER_SLOTS)
        return r;
    const int32_t p = player_slot_pilot[slot];
    if (p < 0 || p >= pilot_count)
        return r;
    const int32_t own = pilots[p].object;
    if (own < 0 || own >= OBJECT_CAPACITY || !(objects[own].flags & OF_LIVE))
        return r;
    const game_object& me = objects[own];
    int32_t best = -1;
    float best_d = 0.0f;
    for (int k = 0; k < object_count; ++k) {
        const int32_t i = object_list[k];
        const game_object& o = objects[i];
        if (!(o.flags & OF_LIVE) || !turret_code(o.class_code))
            continue;
        const float dx = o.x - me.x, dy = o.y - me.y, dz = o.z - me.z;
        const float d = dx * dx + dy * dy + dz * dz;
        if (best < 0 || d < best_d)
            best = i, best_d = d;
    }
    if (best < 0)
        return r;
    const game_object& t = objects[best];
    float local[3] = {t.x - me.x, t.y + 60.0f - me.y, t.z - me.z};
    const float dist = std::sqrt(best_d);
    float heading = std::atan2(local[0], local[2]) - me.yaw;
    while (heading > 3.14159265f)
        heading -= 6.2831853f;
    while (heading < -3.14159265f)
        heading += 6.2831853f;
    points_rotate_inverse_pose(local, pose{me.x, me.y, me.z, me.pitch, me.yaw, me.roll}, 1);
    const float ahead = std::fabs(local[2]) > 1.0f ? std::fabs(local[2]) : 1.0f;
    const float across = local[0] / ahead, up = local[1] / ahead;
    r.axis[0] = int8_t(heading > 0.05f ? 100 : heading < -0.05f ? -100 : 0);
    r.axis[1] = int8_t(up > 0.05f ? 80 : up < -0.05f ? -80 : 0);
    r.axis[5] = int8_t(dist > 1600.0f ? -127 : dist < 700.0f ? 60 : -30);
    if (local[2] > 0.0f && std::fabs(across) < 0.2f && std::fabs(up) < 0.2f && dist < 2500.0f)
        r.buttons = 1;
    return r;
}

struct record_file {
    FILE* f = nullptr;
    std::mutex m;  // the receive thread writes chat lines too
    ~record_file()
    {
        if (f)
            std::fclose(f);
    }
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        std::lock_guard<std::mutex> g(m);
        if (!f)
            return;
        va_list ap;
        va_start(ap, format);
        std::vfprintf(f, format, ap);
        va_end(ap);
        std::fputc('\n', f);
        std::fflush(f);  // a killed bot leaves what it had
    }
};

// ---------------------------------------------------------------------------------------------
// The run's phases: set-up from the arguments, the join, the play loop and the finish.

// A phase's outcome: go on, or end the run with this exit code.
constexpr int BOT_GO_ON = -1;

// What the join saw last (the stop of a failed start clears the layer's counters): for the record
// of a failed join. Written by the wait step on the main thread.
struct join_seen_record {
    uint32_t loss = 0, refused_images = 0, silent_ms = 0;
    int32_t state = 0;
};
join_seen_record seen;
// Every wait of the session start ends on a stop request or at this time.
clock_type::time_point deadline;
// The run's start, for the times the fault and heal lines give.
clock_type::time_point run_started;
long ms_since_start()
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - run_started).count());
}
record_file* chat_out = nullptr;
std::string record_path;

// A record file written as the bot goes: a FIFO, a link or a folder at its name is refused (the
// reason on stderr), never waited on.
FILE* output_open(const std::string& path)
{
    std::string why;
    const int fd = plat_open_output(path, &why);
    FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !f) {
        why = std::string("cannot be opened (") + std::strerror(errno) + ")";
        ::close(fd);
    }
    if (!f)
        std::fprintf(stderr, "mdbot: cannot write %s: it %s\n", path.c_str(), why.c_str());
    return f;
}

// The wait step of the session start: notes what the join saw, and goes on until a stop request
// or the deadline.
bool keep_going()
{
    seen.loss = std::max(seen.loss, net_loss_count.load(std::memory_order_acquire));
    seen.refused_images = std::max(seen.refused_images, client_snapshots_refused.load(std::memory_order_relaxed));
    const uint32_t heard = last_heard_ms.load(std::memory_order_acquire);
    seen.silent_ms = heard != 0 ? plat_ticks_since(plat_ticks_ms(), heard) : 0;
    seen.state = client_join_state.load(std::memory_order_acquire);
    return !bot_stop_request.load(std::memory_order_acquire) && clock_type::now() < deadline;
}

// A hostile player's rewriting of its hash reports (bot_config's forge_*).
uint64_t forge_xor = 0;
uint32_t forge_ahead = 0;

// The environment, the data pack, the route and the player as the arguments give them, and the
// program's installs.
int set_up(const bot_config& config, record_file& out)
{
    // Its desync reports go beside its record file unless a folder is named.
    if (const char* d = std::getenv("MURKDEPTH_DESYNC_DIR"); d == nullptr || *d == 0) {
        std::string folder = config.out.find('/') != std::string::npos ? config.out.substr(0, config.out.rfind('/')) : ".";
        if (char* abs = realpath(folder.empty() ? "/" : folder.c_str(), nullptr)) {
            setenv("MURKDEPTH_DESYNC_DIR", (std::string(abs) + "/desync").c_str(), 1);
            std::free(abs);
        }
    }
    if (!config.data_dir.empty())
        setenv("MURKDEPTH_DATA", config.data_dir.c_str(), 1);
    if (!config.config_dir.empty())
        setenv("MURKDEPTH_CONFIG", config.config_dir.c_str(), 1);

    // The simulation's calls out go nowhere; no camera key is down.
    sim_out_hook_set([](const char*, int32_t, int32_t) {});
    camera_keys_source_set([](camera_keys* k) { *k = {}; });
    if (pack_open_close(CMD_START) != 1) {
        out.line("failed the data pack does not open");
        return BOT_FAILED;
    }
    level_table_load();

    // A deathmatch game, as the menus start one: a direct-UDP join, or a DirectPlay-like game.
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    if (config.route != bot_route::kit) {
        network_mode = 0;
        if (config.session.empty() || config.session.size() >= sizeof MyServerName) {
            out.line("failed the session name is empty or too long");
            return BOT_FAILED;
        }
        std::memset(MyServerName, 0, sizeof MyServerName);
        std::memcpy(MyServerName, config.session.data(), config.session.size());
        if (dplay_startup_shutdown(CMD_START) != 1) {
            out.line("failed the DirectPlay-like layer does not start");
            return BOT_FAILED;
        }
    } else {
        network_mode = 2;
        if (config.server.size() >= sizeof direct_udp_server) {
            out.line("failed the server address is too long");
            return BOT_FAILED;
        }
        std::memset(direct_udp_server, 0, sizeof direct_udp_server);
        std::memcpy(direct_udp_server, config.server.data(), config.server.size());
    }
    // The join names the level (direct UDP; the host's own over DirectPlay); the server takes the
    // first player's.
    current_level = config.level;
    ShipColor = uint8_t(config.seed % 16);
    MyShipType = uint8_t(config.seed % 2);
    std::memset(ShipName, 0, sizeof ShipName);
    std::memcpy(ShipName, config.name.data(), std::min(config.name.size(), sizeof ShipName - 1));

    // The program's installs: the world's records and snapshots go through the multiplayer layer;
    // chat lines that arrive are recorded.
    sim_out_hooks.net_queue_record = net_queue_record;
    sim_out_hooks.snapshot_send = [](const uint8_t* image, uint32_t size) {
        std::fprintf(stderr, "mdbot: snapshot of %u bytes to send\n", size);
        snapshot_send_start(image, size);
    };
    net_session_install();
    forge_xor = config.forge_hash ? 1 : 0;
    forge_ahead = config.forge_frames;
    if (forge_xor != 0 || forge_ahead != 0)
        client_hooks.hash_forge.store([](uint32_t& frame, uint64_t& hash) {
            frame += forge_ahead;
            hash ^= forge_xor;
        });
    chat_out = &out;
    net_services.chat.message_log_add = [](const char* text) { chat_out->line("chat %s", text); };
    return BOT_GO_ON;
}

// A game hosted from the menus: the lists introduce the session layer's socket (the one the
// search and the join then use) to its host before anything else goes there from it.
void introduce_dplay(const bot_config& config)
{
    std::vector<mdlist::service_address> services;
    std::string bad;
    dplay_intro_target t;
    if (!mdlist::services_parse(config.punch_lists, &services, &bad) ||
        !mdlist::address_parse(config.punch_game, &t.address, &t.port)) {
        bot_introduction_why = "the list or the game's address is not understood";
        return;
    }
    dp_set_foreign_hook(dplay_intro_hook);
    std::vector<dplay_intro_target> targets{t};
    dplay_introduce(services, targets, 3000, keep_going);
    const uint16_t port = dplay_client ? dplay_client->port() : 0;
    std::printf("mdbot: introduction to %s from port %u: %s; %u datagrams from the host\n", config.punch_game.c_str(),
                unsigned(port), introduction_answer(targets[0].result), unsigned(targets[0].hellos));
    if (targets[0].moved > 0)
        std::printf("mdbot: %u datagrams from the host's address but another port than the game's\n",
                    unsigned(targets[0].moved));
    std::fflush(stdout);
    bot_introduction_why = introduction_why(targets[0].result, targets[0].hellos, targets[0].moved);
}

// A DirectPlay-like join looks for the named game first: false when it was not listed in time.
bool find_listed_game(const bot_config& config)
{
    while (keep_going()) {
        dplay_enum_sessions();
        for (int32_t i = 0; i < session_list.count; ++i)
            if (config.session == session_list.entries[i].name) {
                session_list.chosen = i;
                return true;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

// The session start, tried again as the arguments allow; on a failure its record and exit code.
// The send thread runs from before the start; a failed join stops it.
int join(const bot_config& config, record_file& out, send_thread& sender)
{
    seen = join_seen_record{};
    net_services.session.wait_step = keep_going;
    if (config.route == bot_route::dplay_join && !config.punch_lists.empty())
        introduce_dplay(config);
    if (config.route == bot_route::dplay_join && !find_listed_game(config)) {
        out.line("failed the game %s is not listed", config.session.c_str());
        out.line("end 0 %d", BOT_FAILED);
        dplay_startup_shutdown(CMD_STOP);
        pack_open_close(CMD_STOP);
        return BOT_FAILED;
    }
    sender.start();
    const int mode = config.route == bot_route::dplay_host ? NET_SESSION_HOST_PLAY : NET_SESSION_JOIN;
    const auto join_started = clock_type::now();
    int started_ok = net_session(mode);
    for (uint32_t k = 0; started_ok != 1 && k < config.retries && keep_going(); ++k) {
        const std::string why = net_session_status();
        if (net_session_refused() || why.find("refused") != std::string::npos)
            break;
        out.line("retry %s", why.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        started_ok = net_session(mode);
    }
    net_services.session.wait_step = nullptr;
    if (started_ok == 1) {
        bot_joined.store(true);
        out.line("joined_ms %lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              clock_type::now() - join_started)
                                                              .count()));
        out.line("slot %d", int(net_own_slot));
        return BOT_GO_ON;
    }
    sender.stop();
    const std::string why = net_session_status();
    const bool refused = net_session_refused() || why.find("refused") != std::string::npos;
    const unsigned server_version = net_session_refused_version();
    // A world from outside that the client refused (its check, or none sent).
    const bool bad_world = why.rfind("bad world from server", 0) == 0 || why == "no world from server";
    // A start its bounds ended: told to stop (done), or out of time.
    const int code = bad_world                                          ? BOT_BAD_WORLD
                     : server_version != 0                              ? BOT_VERSION
                     : refused                                          ? BOT_REFUSED
                     : bot_stop_request.load(std::memory_order_acquire) ? BOT_DONE
                     : clock_type::now() >= deadline                    ? BOT_TIMED_OUT
                                                                        : BOT_FAILED;
    if (bad_world)
        out.line("bad_world %s", why.c_str());
    else if (server_version != 0)
        out.line("refused_version server %u bot %u", server_version, unsigned(MD_PROTOCOL_VERSION));
    else if (refused)
        out.line("refused 1");
    else
        out.line("failed %s", why.c_str());
    // The reason on stderr too (one line), as the other tools say theirs; not for a run told to stop.
    if (code != BOT_DONE) {
        const std::string& game = config.route == bot_route::kit ? config.server : config.session;
        std::string words = why.empty() ? "no answer" : why;
        if (server_version != 0)
            words = "the server speaks protocol version " + std::to_string(server_version) + ", this player " +
                    std::to_string(unsigned(MD_PROTOCOL_VERSION));
        else if (refused && why.find("refused") == std::string::npos)
            words = "refused by the server";
        else if (code == BOT_TIMED_OUT)
            words = "out of time (--max-seconds)";
        std::fprintf(stderr, "mdbot: cannot join %s: %s\n", game.c_str(), words.c_str());
    }
    out.line("join_seen loss %u refused_images %u silent_ms %u state %d", seen.loss, seen.refused_images,
             seen.silent_ms, int(seen.state));
    out.line("end 0 %d", code);
    if (config.route != bot_route::kit)
        dplay_startup_shutdown(CMD_STOP);
    pack_open_close(CMD_STOP);
    return code;
}

// This player's desync report when the host gives it its world again: its own hash and section
// hashes of the last frame it played (the host's report of the same game names the reference's).
void write_own_report(const bot_config& config, record_file& out)
{
    desync_report r{};
    r.program = "mdbot";
    r.frame = frame_number();
    r.level = current_level;
    r.judge = "the host (this player's own view: its world was given again after this frame)";
    desync_player_row row{};
    row.slot = net_own_slot;
    row.name = config.name;
    row.reported = true;
    row.hash = sim_state_hash();
    row.differs = true;
    std::memcpy(row.input, &local_input, std::min(sizeof row.input, sizeof local_input));
    row.has_sections = true;
    sim_section_hashes(row.sections);
    r.players.push_back(row);
    std::string path, why;
    if (desync_report_write(r, &path, &why))
        out.line("desync_report %s", path.c_str());
    else
        out.line("desync_report_failed %s", why.c_str());
}

// What the play loop leaves behind for the finish.
struct play_result {
    int code = BOT_DONE;
    uint8_t lost = NET_END_NONE;  // why the lost connection ended the run (NET_END_*)
    bool ended_lost = false;
    uint32_t loss_max = 0;
    uint32_t last_frame = 0;
};

// The end of one played frame: its records in the file (hashes, joins and leaves, turret hits,
// the chat burst) and whether the run goes on.
class frame_recorder {
public:
    frame_recorder(const bot_config& config, record_file& out, record_file& dump)
        : config_(config), out_(out), dump_(dump), end_frame_(config.end_frame)
    {
    }

    // Before a tick: the joins and leaves due with a frame that starts now.
    void before_tick()
    {
        if (!frame_in_progress)
            events_due(joins_, leaves_);
    }
    void after_tick() { hits_ += turret_hits(); }

    // After the frame's last tick; false once the end frame is reached.
    bool frame_done(uint32_t frame)
    {
        if (config_.hunt) {
            hunt_sample.store(pack_input(hunt_input()), std::memory_order_release);
            hunting.store(true, std::memory_order_release);
        }
        if (hits_ > 0)
            out_.line("turret_hit %u %d", frame, hits_);
        hits_ = 0;
        // A burst of whole chat lines, queued at once as the typing machine queues its records.
        if (!chat_sent_ && config_.chat_lines > 0 && frame >= config_.chat_at) {
            chat_sent_ = true;
            uint32_t queued = 0;
            for (uint32_t k = 0; k < config_.chat_lines; ++k) {
                char text[32];
                const int n = std::snprintf(text, sizeof text, "%s %u\r", config_.name.c_str(), k);
                uint8_t rec[1 + sizeof text];
                rec[0] = uint8_t(n);
                std::memcpy(rec + 1, text, size_t(n));
                queued += net_queue_record(REC_CHAT, rec, uint8_t(1 + n)) == 1;
            }
            out_.line("sent_chat %u %u", frame, queued);
        }
        // A faulty player: one bit of one vehicle's position flips after this frame.
        if (config_.corrupt_at != 0 && frame == config_.corrupt_at && object_count > 0) {
            objects[object_list[0]].x = std::nextafter(objects[object_list[0]].x, 1e9f);
            out_.line("corrupted %u %ld", frame, ms_since_start());
        }
        const uint64_t h = sim_state_hash();
        // The host compares the players' hashes (the game's frame hook does this in the game).
        client_frame_hash(frame, h);
        if (!have_chain_)
            out_.line("placed %u", frame);
        chain_ = bot_chain(chain_, h);
        have_chain_ = true;
        out_.line("F %u %016" PRIx64 " %016" PRIx64, frame, h, chain_);
        if (config_.dump)
            dump_world(dump_.f, std::to_string(frame).c_str());
        if (config_.sections) {
            std::string line = "S " + std::to_string(frame);
            char hex[20];
            uint64_t sections[SIM_SECTIONS];
            sim_section_hashes(sections);
            for (uint64_t x : sections) {
                std::snprintf(hex, sizeof hex, " %016" PRIx64, x);
                line += hex;
            }
            out_.line("%s", line.c_str());
        }
        for (int j : joins_)
            out_.line("join %d %u", j, frame);
        for (int l : leaves_)
            out_.line("leave %d %u", l, frame);
        joins_.clear();
        leaves_.clear();
        // The end file is looked at every 10th frame.
        if (!config_.end_file.empty() && end_frame_ == 0 && frame % 10 == 0)
            end_frame_ = end_from_file(config_.end_file);
        return !(end_frame_ != 0 && frame >= end_frame_);
    }

private:
    const bot_config& config_;
    record_file& out_;
    record_file& dump_;
    uint32_t end_frame_;
    bool have_chain_ = false;
    uint64_t chain_ = 0;
    std::vector<int> joins_, leaves_;
    int hits_ = 0;
    bool chat_sent_ = false;
};

// Plays the frames the server sends, one tick at a time (the body of world_step without its
// pacing), until the end frame, a stop request, a lost connection or the time bound.
play_result play(const bot_config& config, record_file& out, clock_type::time_point started)
{
    // The recording starts with the first frame of the world the session starts.
    record_path = config.record;
    if (!record_path.empty()) {
        replay_part_remove(record_path.c_str()); // a write cut short earlier left it
        replay_record_arm(4, [](replay_file& r) {
            std::string why;
            if (!replay_save(record_path.c_str(), r, &why))
                std::fprintf(stderr, "mdbot: the recorded game %s %s\n", record_path.c_str(), why.c_str());
        });
    }
    record_file dump;
    if (config.dump) {
        dump.f = output_open(config.out + ".dump");
        dump_world(dump.f, "start");
    }

    play_result r;
    bool was_waiting = false;
    frame_recorder frames(config, out, dump);
    hunting.store(false, std::memory_order_release);
    for (bool running = true; running;) {
        r.loss_max = std::max(r.loss_max, net_loss_count.load(std::memory_order_acquire));
        if (bot_stop_request.load(std::memory_order_acquire))
            break;
        if (net_loss_count.load(std::memory_order_acquire) >= 2) {
            // The exit code and the record's "lost" line both follow from this one reason.
            r.ended_lost = true;
            r.lost = net_loss_end();
            r.code = bot_lost_code(r.lost);
            break;
        }
        if (clock_type::now() - started > std::chrono::seconds(config.max_seconds)) {
            r.code = BOT_TIMED_OUT;
            break;
        }
        // A pending world start runs here, on the main thread (it fails the connection when it
        // fails), and so does a fresh world the host sends a player that fell out of step: the
        // world does not step while it waits for it.
        const uint32_t resyncs = client_resyncs.load(std::memory_order_acquire);
        client_world_start_apply();
        if (client_resyncs.load(std::memory_order_acquire) != resyncs)
            out.line("resync %u %ld", frame_number(), ms_since_start());
        // The world stops for a fresh one: its parts as they stand (the last frame played) go in a
        // desync report, to set beside the host's of the same game.
        const bool waiting = client_world_waiting();
        if (waiting && !was_waiting && frame_number() > 0)
            write_own_report(config, out);
        was_waiting = waiting;
        // Each frame's state is hashed after its 4th tick.
        while (running && !client_world_waiting() && input_frame_ring.pending_ticks.load(std::memory_order_acquire) > 0) {
            frames.before_tick();
            ticks_due = 1;
            world_tick();
            frames.after_tick();
            if (frame_in_progress)
                continue;
            r.last_frame = frame_number();
            running = frames.frame_done(r.last_frame);
        }
        if (running)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.loss_max = std::max(r.loss_max, net_loss_count.load(std::memory_order_acquire));
    return r;
}

// The leave: the record's last lines, the session stop and the program's own stops.
int finish(const bot_config& config, record_file& out, send_thread& sender, const play_result& r)
{
    out.line("loss %u", r.loss_max);
    if (r.ended_lost)
        out.line("lost %s", bot_lost_words(r.lost));
    replay_record_finish(game_over ? 3 : 0);
    replay_record_cancel();
    sender.stop();
    net_session(NET_SESSION_STOP);
    out.line("end %u %d", r.last_frame, r.code);
    net_services.chat.message_log_add = nullptr;
    if (config.route != bot_route::kit)
        dplay_startup_shutdown(CMD_STOP);
    render_assets_load(CMD_STOP);
    pack_open_close(CMD_STOP);
    return r.code;
}

} // namespace

int bot_lost_code(uint8_t why)
{
    switch (why) {
    case NET_END_HOST_QUIT: return BOT_HOST_QUIT;
    case NET_END_OUT_OF_STEP: return BOT_OUT_OF_STEP;
    case NET_END_BAD_WORLD: return BOT_BAD_WORLD;
    default: return BOT_LOST;
    }
}

const char* bot_lost_words(uint8_t why) { return why == NET_END_NONE ? "connection lost" : net_end_text(why); }

int bot_run(const bot_config& config)
{
    record_file out;
    out.f = output_open(config.out);
    if (!out.f)
        return BOT_FAILED;
    if (const int code = set_up(config, out); code != BOT_GO_ON)
        return code;
    const auto started = clock_type::now();
    run_started = started;
    deadline = started + std::chrono::seconds(config.max_seconds);
    send_thread sender(config.seed);
    if (const int code = join(config, out, sender); code != BOT_GO_ON)
        return code;
    const play_result r = play(config, out, started);
    return finish(config, out, sender, r);
}
