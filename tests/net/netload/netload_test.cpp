// The load test: the game's own client and simulation in mdbot processes, in three scenarios that
// run side by side. The bots write a state hash per frame; this program compares them.
//   The crowd: mdserver and 16 bots behind the seeded lossy relay (5% loss, 1% duplicates,
//     reordering): a refused 17th player, a player killed with SIGKILL, a join in progress whose
//     player sends a burst of chat lines that every other player must receive once and in order.
//   The turret fight: bots that hunt the turrets of a level with bases behind a relay that loses
//     20% of the datagrams in bursts; a player joins right after the fight started; then the host
//     is killed (every bot must count the connection as lost) and started again, and fresh players
//     join the new game.
//   The DirectPlay-like route: a bot hosts a game and plays in it, two join, one joins in
//     progress.
//   The stream of strangers: a full minute of connects, five a second from ever new addresses that
//     never answer, while three players join one after another during it.
//   The large world: a player whose world packs to 30,000 bytes gives it to a joiner (the game's
//     own client layer in this process) while another player keeps playing; nobody is dropped.
//
// The kit transports run direct UDP through the network kit to mdserver: the host is a program of
// its own, and the relay puts the same seeded faults on every player's datagrams. The host's tick
// thread runs every 100 ms of real time, so the 600 frames of the crowd take a minute.
#include "tests/support/poll_until.h"
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/kit/mpioinet.h"
#include "tests/support/child_process.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/kit/mprq_hndl.h"
#include "net/transport/client.h"
#include "net/transport/reliable.h"
#include "net/transport/transport.h"
#include "net/transport/wire.h"
#include "pack/zeropack.h"
#include "system/input_ring.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_relay.h"
#include "tools/mdbot/bot.h"

extern char** environ;

namespace {

constexpr int kPlayers = 16;
constexpr uint32_t kRunFrames = 600;     // frames played once every player is in
constexpr uint32_t kKillAfter = 100;     // frames after the last join: one bot is killed
constexpr uint32_t kJoinAfter = 200;     // frames after the last join: a player joins in progress
constexpr int kJoinWaitSeconds = 90;     // per join (a wait for a join that is queued behind others)
constexpr int kRunWaitSeconds = 240;     // for the frames of the run (60 s of game time)
constexpr const char* kLevel = "4";      // a deathmatch arena of the demo pack (no side bases)


// What a bot wrote (see tools/mdbot/bot.h).
struct bot_record {
    int slot = -1;
    std::map<uint32_t, uint64_t> hash;   // frame -> state hash
    std::map<uint32_t, uint64_t> chain;  // frame -> the bot's own chain
    std::map<int, std::vector<uint32_t>> joins, leaves;  // slot -> frames applied
    std::vector<uint32_t> turret_hits;                   // frames with hits on turrets
    std::vector<std::string> chats;                      // chat lines received, in order
    std::vector<uint32_t> resyncs;                       // frames its world was given again at
    int64_t loss = -1;
    bool refused = false;
    bool ended = false;
    std::string failed;

    uint32_t first() const { return hash.empty() ? 0 : hash.begin()->first; }
    uint32_t last() const { return hash.empty() ? 0 : hash.rbegin()->first; }
};

bot_record read_record(const std::string& path)
{
    bot_record r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "F") {
            uint32_t f = 0;
            std::string h, c;
            if (s >> f >> h >> c) {
                r.hash[f] = std::stoull(h, nullptr, 16);
                r.chain[f] = std::stoull(c, nullptr, 16);
            }
        } else if (tag == "slot") {
            s >> r.slot;
        } else if (tag == "join" || tag == "leave") {
            int slot = -1;
            uint32_t f = 0;
            if (s >> slot >> f)
                (tag == "join" ? r.joins : r.leaves)[slot].push_back(f);
        } else if (tag == "turret_hit") {
            uint32_t f = 0;
            if (s >> f)
                r.turret_hits.push_back(f);
        } else if (tag == "chat") {
            std::string text;
            std::getline(s, text);
            r.chats.push_back(text.empty() ? text : text.substr(1));
        } else if (tag == "resync") {
            uint32_t f = 0;
            if (s >> f)
                r.resyncs.push_back(f);
        } else if (tag == "loss") {
            s >> r.loss;
        } else if (tag == "refused") {
            r.refused = true;
        } else if (tag == "failed") {
            std::getline(s, r.failed);
        } else if (tag == "end") {
            r.ended = true;
        }
    }
    return r;
}

// The chain over a bot's hashes from frame `from` to `to` (H_from = mix(0, h_from)); false when a
// frame is missing.
bool chain_between(const bot_record& r, uint32_t from, uint32_t to, uint64_t* out)
{
    uint64_t c = 0;
    for (uint32_t f = from; f <= to; ++f) {
        const auto it = r.hash.find(f);
        if (it == r.hash.end())
            return false;
        c = bot_chain(c, it->second);
    }
    *out = c;
    return true;
}

// The first frame at which two bots' hashes differ, from `from` on (0 when none).
uint32_t first_difference(const bot_record& a, const bot_record& b, uint32_t from, uint32_t to)
{
    for (uint32_t f = from; f <= to; ++f) {
        const auto x = a.hash.find(f), y = b.hash.find(f);
        if (x == a.hash.end() || y == b.hash.end() || x->second != y->second)
            return f;
    }
    return 0;
}

// The whole scenario runs once (SetUpTestSuite); the tests read what the bots wrote.
//   1. mdserver, the relay, then 16 bots, one join at a time (the host places one joiner at a time);
//   2. a 17th bot while 16 play: refused;
//   3. kKillAfter frames after the last join, bot `kKilled` is killed with SIGKILL;
//   4. once the leave is applied and kJoinAfter frames after the last join, bot `kJoiner` joins in
//      progress (into the freed slot);
//   5. every bot leaves by itself after frame `end` (written to the end file once known).
constexpr int kKilled = 9;
constexpr int kRefused = kPlayers + 1;
constexpr int kJoiner = kPlayers + 2;
constexpr int kChatLines = 30;

struct scenario {
    temp_dir dir;
    child server;
    std::unique_ptr<md_test::UdpRelay> relay;
    std::vector<std::unique_ptr<child>> bots;  // bots[i] is bot i (from 1)
    uint32_t all_in = 0;                       // the frame the last of the 16 joins was applied
    uint32_t end = 0;
    int killed_slot = -1;
    int refused_exit = -1;
    std::map<int, bot_record> rec;
    std::map<int, int> exit_code;

    std::string file(int i) const { return dir.path() + "/bot" + std::to_string(i) + ".txt"; }
    std::string log_of(int i) const { return read_file(dir.path() + "/bot" + std::to_string(i) + ".log"); }
    std::string end_file() const { return dir.path() + "/end"; }

    // Bot i joins through the relay and plays until the end file's frame (or its time bound).
    void spawn_bot(int i, const std::vector<std::string>& extra = {})
    {
        if (bots.size() <= size_t(i))
            bots.resize(size_t(i) + 1);
        bots[size_t(i)] = std::make_unique<child>();
        const std::string relay_address = "udp/127.0.0.1/" + std::to_string(relay->Port());
        std::vector<std::string> args = {
            MD_BIN_DIR "/mdbot", "--server", relay_address, "--out", file(i), "--data", MD_BIN_DIR "/../data",
            "--config", dir.path(), "--name", "BOT" + std::to_string(i), "--seed", std::to_string(1000 + i),
            "--frames", "0", "--end-file", end_file(), "--sections", "--max-seconds", "480", "--level", kLevel};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(bots[size_t(i)]->spawn(args, dir.path() + "/bot" + std::to_string(i) + ".log")) << i;
    }
    bool joined(int i) { return !read_record(file(i)).hash.empty(); }
    bool bot1_at(uint32_t frame)
    {
        return poll_until([&] { return read_record(file(1)).last() >= frame; }, kRunWaitSeconds);
    }

    void run()
    {
        const uint16_t port = free_udp_port();
        ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"},
                                 dir.path() + "/server.log"));
        ASSERT_TRUE(poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; },
                               30))
            << read_file(dir.path() + "/server.log");

        md_test::UdpRelayConfig rc;
        rc.upstreamPort = port;
        rc.seed = 0x6e65746c6f6164ull;
        rc.loss = 0.05;
        rc.dup = 0.01;
        rc.reorder = 0.05;
        rc.reorderDepth = 3;
        relay = std::make_unique<md_test::UdpRelay>(rc);
        ASSERT_TRUE(relay->Start());

        for (int i = 1; i <= kPlayers; ++i) {
            ASSERT_NO_FATAL_FAILURE(spawn_bot(i));
            ASSERT_TRUE(poll_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds))
                << "bot " << i << " did not join:\n" << read_file(file(i)) << log_of(i);
            ASSERT_TRUE(joined(i)) << "bot " << i << ":\n" << read_file(file(i)) << log_of(i);
        }
        // The last join is applied everywhere once bot 1 applied it.
        ASSERT_TRUE(poll_until([&] {
            const bot_record r = read_record(file(1));
            for (const auto& [slot, frames] : r.joins)
                all_in = std::max(all_in, frames.back());
            return r.joins.size() == size_t(kPlayers);
        }, kJoinWaitSeconds)) << read_file(file(1));

        ASSERT_NO_FATAL_FAILURE(spawn_bot(kRefused));
        ASSERT_TRUE(bots[kRefused]->wait_exit(120)) << log_of(kRefused);

        killed_slot = read_record(file(kKilled)).slot;
        ASSERT_TRUE(bot1_at(all_in + kKillAfter));
        bots[kKilled]->signal(SIGKILL);
        ASSERT_TRUE(bots[kKilled]->wait_exit(30));
        // The joiner comes once the slot is free (the host drops a silent player after about 9 s).
        ASSERT_TRUE(poll_until([&] { return read_record(file(1)).leaves.count(killed_slot) == 1; }, kJoinWaitSeconds))
            << read_file(file(1));
        ASSERT_TRUE(bot1_at(all_in + kJoinAfter));
        // The joiner sends a burst of chat lines as soon as it plays.
        ASSERT_NO_FATAL_FAILURE(spawn_bot(kJoiner, {"--chat-lines", std::to_string(kChatLines)}));
        ASSERT_TRUE(poll_until([&] { return joined(kJoiner) || bots[kJoiner]->exited(); }, kJoinWaitSeconds))
            << read_file(file(kJoiner)) << log_of(kJoiner);

        end = all_in + kRunFrames;
        dir.write("end.part", std::to_string(end) + "\n");
        ASSERT_EQ(std::rename((dir.path() + "/end.part").c_str(), end_file().c_str()), 0);
        for (size_t i = 1; i < bots.size(); ++i)
            if (bots[i]) {
                EXPECT_TRUE(bots[i]->wait_exit(kRunWaitSeconds)) << "bot " << i;
            }
        relay->Stop();
        server.signal(SIGTERM);
        EXPECT_TRUE(server.wait_exit(30));
    }

    void collect()
    {
        for (size_t i = 1; i < bots.size(); ++i) {
            if (!bots[i])
                continue;
            rec[int(i)] = read_record(file(int(i)));
            exit_code[int(i)] = bots[i]->exit_code();
        }
        // With NETLOAD_KEEP set to a folder, the records and logs are copied there.
        if (const char* keep = std::getenv("NETLOAD_KEEP"))
            run_program("/bin/cp", {"-r", dir.path() + "/.", keep});
    }

    // The players of the run (the refused one left out).
    std::vector<int> players() const
    {
        std::vector<int> p;
        for (const auto& [i, r] : rec)
            if (i != kRefused)
                p.push_back(i);
        return p;
    }
};

// The turret fight: a level with bases and turrets (level 0), bots that hunt the turrets, every
// datagram through a relay that loses 20% of them in bursts of 8 (a failed session start is tried
// again, as a player would).
//   1. mdserver, the relay, then kFirstHunters hunting bots, one join at a time;
//   2. as soon as bot 1 logs a hit on a turret after both are in, bot kFightJoiner starts its join
//      (placed once the handshake and the image get through the loss), then the other hunters up
//      to kFightPlayers;
//   3. kAfterJoin frames after the last placing frame, the host is killed with SIGKILL: every bot
//      must count the connection as lost and leave;
//   4. a new mdserver on the same port, and kFresh new bots play kFreshFrames frames in its game.
constexpr int kFirstHunters = 2;
constexpr int kFightJoiner = kFirstHunters + 1;
constexpr int kFightPlayers = 5;
constexpr uint32_t kRightAfter = 20;  // frames from a turret hit to the joiner's start
constexpr int kFresh = 3;
constexpr uint32_t kAfterJoin = 60;
constexpr uint32_t kFreshFrames = 100;
constexpr int kFightWaitSeconds = 180;
constexpr int kLostWaitSeconds = 60;

struct turret_fight {
    temp_dir dir;
    uint16_t port = 0;
    child server, restarted;
    std::unique_ptr<md_test::UdpRelay> relay;
    std::vector<std::unique_ptr<child>> bots;
    uint32_t fight_frame = 0;   // the turret hit bot 1 logged just before the joiner started
    uint32_t joiner_spawned = 0; // bot 1's frame when the joiner started its join
    uint32_t joiner_first = 0;  // the fight joiner's placing frame
    uint32_t fresh_end = 0;     // the restarted game's last frame
    bool done = false;
    std::map<int, bot_record> rec;
    std::map<int, int> exit_code;

    std::string file(int i) const { return dir.path() + "/bot" + std::to_string(i) + ".txt"; }
    std::string log_of(int i) const { return read_file(dir.path() + "/bot" + std::to_string(i) + ".log"); }
    std::string end_file() const { return dir.path() + "/end"; }
    bool joined(int i) { return !read_record(file(i)).hash.empty(); }

    void start_server(child& c, const std::string& log)
    {
        ASSERT_TRUE(c.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", "0", "--data", MD_BIN_DIR "/../data"}, log));
        ASSERT_TRUE(poll_until([&] { return read_file(log).find("listening") != std::string::npos; }, 30))
            << read_file(log);
    }
    void spawn_bot(int i, const std::vector<std::string>& extra)
    {
        if (bots.size() <= size_t(i))
            bots.resize(size_t(i) + 1);
        bots[size_t(i)] = std::make_unique<child>();
        std::vector<std::string> args = {
            MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(relay->Port()), "--out", file(i),
            "--data", MD_BIN_DIR "/../data", "--config", dir.path(), "--name", "HUNT" + std::to_string(i), "--seed",
            std::to_string(2000 + i), "--frames", "0", "--max-seconds", "480", "--level", "0", "--retries", "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(bots[size_t(i)]->spawn(args, dir.path() + "/bot" + std::to_string(i) + ".log")) << i;
    }
    void join(int i, const std::vector<std::string>& extra)
    {
        ASSERT_NO_FATAL_FAILURE(spawn_bot(i, extra));
        ASSERT_TRUE(poll_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds))
            << "bot " << i << " did not join:\n" << read_file(file(i)) << log_of(i);
        ASSERT_TRUE(joined(i)) << "bot " << i << ":\n" << read_file(file(i)) << log_of(i);
    }

    void run()
    {
        port = free_udp_port();
        ASSERT_NO_FATAL_FAILURE(start_server(server, dir.path() + "/server.log"));
        md_test::UdpRelayConfig rc;
        rc.upstreamPort = port;
        rc.seed = 0x7475727265747321ull;
        rc.burstLoss = 0.2;
        rc.burstLength = 8;
        relay = std::make_unique<md_test::UdpRelay>(rc);
        ASSERT_TRUE(relay->Start());

        for (int i = 1; i <= kFirstHunters; ++i)
            ASSERT_NO_FATAL_FAILURE(join(i, {"--hunt"}));
        // A hit after both are in: the joiner starts its join at once.
        const uint32_t in_game = read_record(file(1)).last();
        ASSERT_TRUE(poll_until([&] {
            const bot_record r = read_record(file(1));
            if (r.turret_hits.empty() || r.turret_hits.back() < in_game)
                return false;
            fight_frame = r.turret_hits.back();
            joiner_spawned = r.last();
            return true;
        }, kFightWaitSeconds)) << "no turret was hit:\n" << log_of(1);
        ASSERT_NO_FATAL_FAILURE(join(kFightJoiner, {"--hunt"}));
        joiner_first = read_record(file(kFightJoiner)).first();
        uint32_t last_first = joiner_first;
        for (int i = kFightJoiner + 1; i <= kFightPlayers; ++i) {
            ASSERT_NO_FATAL_FAILURE(join(i, {"--hunt"}));
            last_first = std::max(last_first, read_record(file(i)).first());
        }
        ASSERT_TRUE(poll_until([&] { return read_record(file(1)).last() >= last_first + kAfterJoin; },
                               kRunWaitSeconds));

        // The host dies: every player must find its connection lost.
        server.signal(SIGKILL);
        ASSERT_TRUE(server.wait_exit(30));
        for (int i = 1; i <= kFightPlayers; ++i)
            EXPECT_TRUE(bots[size_t(i)]->wait_exit(kLostWaitSeconds)) << "bot " << i << " did not leave";

        // A new host on the same port, and a new game in it.
        ASSERT_NO_FATAL_FAILURE(start_server(restarted, dir.path() + "/server2.log"));
        for (int i = kFightPlayers + 1; i <= kFightPlayers + kFresh; ++i)
            ASSERT_NO_FATAL_FAILURE(join(i, {"--end-file", end_file()}));
        uint32_t first = 0;
        for (int i = kFightPlayers + 1; i <= kFightPlayers + kFresh; ++i)
            first = std::max(first, read_record(file(i)).first());
        fresh_end = first + kFreshFrames;
        dir.write("end.part", std::to_string(fresh_end) + "\n");
        ASSERT_EQ(std::rename((dir.path() + "/end.part").c_str(), end_file().c_str()), 0);
        for (int i = kFightPlayers + 1; i <= kFightPlayers + kFresh; ++i)
            EXPECT_TRUE(bots[size_t(i)]->wait_exit(kRunWaitSeconds)) << "bot " << i;
        relay->Stop();
        restarted.signal(SIGTERM);
        EXPECT_TRUE(restarted.wait_exit(30));
        done = true;
    }

    void collect()
    {
        for (size_t i = 1; i < bots.size(); ++i) {
            if (!bots[i])
                continue;
            bots[i]->wait_exit(5);
            rec[int(i)] = read_record(file(int(i)));
            exit_code[int(i)] = bots[i]->exit_code();
        }
        if (const char* keep = std::getenv("NETLOAD_KEEP"))
            run_program("/bin/cp", {"-r", dir.path() + "/.", std::string(keep) + "/fight"});
    }
};

// The DirectPlay-like route: bot 1 hosts a game and plays in it, bots 2 and 3 join, and
// kRouteJoinAfter frames later bot 4 joins in progress; the guests leave after the end frame,
// the host after them.
constexpr int kRouteGuests = 3;
constexpr uint32_t kRouteJoinAfter = 80;
constexpr uint32_t kRouteFrames = 150;

struct dplay_route {
    temp_dir dir;
    std::string name = "NETLOAD" + std::to_string(getpid() % 100000);
    std::vector<std::unique_ptr<child>> bots;
    uint32_t end = 0;
    bool done = false;
    std::map<int, bot_record> rec;
    std::map<int, int> exit_code;

    std::string file(int i) const { return dir.path() + "/bot" + std::to_string(i) + ".txt"; }
    std::string log_of(int i) const { return read_file(dir.path() + "/bot" + std::to_string(i) + ".log"); }
    std::string end_file(bool host) const { return dir.path() + (host ? "/end_host" : "/end"); }
    bool joined(int i) { return !read_record(file(i)).hash.empty(); }
    void write_end(bool host, uint32_t frame)
    {
        dir.write("end.part", std::to_string(frame) + "\n");
        ASSERT_EQ(std::rename((dir.path() + "/end.part").c_str(), end_file(host).c_str()), 0);
    }

    void join(int i)
    {
        if (bots.size() <= size_t(i))
            bots.resize(size_t(i) + 1);
        bots[size_t(i)] = std::make_unique<child>();
        ASSERT_TRUE(bots[size_t(i)]->spawn(
            {MD_BIN_DIR "/mdbot", i == 1 ? "--dplay-host" : "--dplay-join", name, "--out", file(i), "--data",
             MD_BIN_DIR "/../data", "--config", dir.path(), "--name", "DP" + std::to_string(i), "--seed",
             std::to_string(3000 + i), "--frames", "0", "--end-file", end_file(i == 1), "--max-seconds", "480",
             "--level", kLevel},
            dir.path() + "/bot" + std::to_string(i) + ".log"))
            << i;
        ASSERT_TRUE(poll_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds))
            << "bot " << i << " did not join:\n" << read_file(file(i)) << log_of(i);
        ASSERT_TRUE(joined(i)) << "bot " << i << ":\n" << read_file(file(i)) << log_of(i);
    }

    void run()
    {
        for (int i = 1; i <= kRouteGuests; ++i)
            ASSERT_NO_FATAL_FAILURE(join(i));
        const uint32_t start = read_record(file(1)).first();
        ASSERT_TRUE(poll_until([&] { return read_record(file(1)).last() >= start + kRouteJoinAfter; }, kRunWaitSeconds));
        ASSERT_NO_FATAL_FAILURE(join(kRouteGuests + 1));
        end = read_record(file(kRouteGuests + 1)).first() + kRouteFrames;
        ASSERT_NO_FATAL_FAILURE(write_end(false, end));
        for (int i = 2; i <= kRouteGuests + 1; ++i)
            EXPECT_TRUE(bots[size_t(i)]->wait_exit(kRunWaitSeconds)) << "bot " << i;
        ASSERT_NO_FATAL_FAILURE(write_end(true, end + 10));
        EXPECT_TRUE(bots[1]->wait_exit(kRunWaitSeconds)) << "the host";
        done = true;
    }

    void collect()
    {
        for (size_t i = 1; i < bots.size(); ++i) {
            if (!bots[i])
                continue;
            bots[i]->wait_exit(5);
            rec[int(i)] = read_record(file(int(i)));
            exit_code[int(i)] = bots[i]->exit_code();
        }
        if (const char* keep = std::getenv("NETLOAD_KEEP"))
            run_program("/bin/cp", {"-r", dir.path() + "/.", std::string(keep) + "/dplay"});
    }
};

// A kit connect as a stranger sends it from session id 0: header e0 00 <len> <code>, the words
// big-endian, then the RFC 1071 checksum of it all.
std::vector<uint8_t> kit_connect(uint32_t conn_id)
{
    std::vector<uint8_t> m = {0xe0, 0x00, 0x00, 24, 0x00, 0x01};  // control code 1: connect
    for (uint32_t w : {102u, conn_id, 0x7fffffffu, 0x7fffffffu, 10000u, 3u})
        m.insert(m.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    uint32_t sum = 0;
    for (size_t i = 0; i < m.size(); i += 2)
        sum += uint32_t(m[i]) << 8 | (i + 1 < m.size() ? m[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    m.push_back(uint8_t(~sum >> 8));
    m.push_back(uint8_t(~sum));
    return m;
}

// The stream of strangers: mdserver on loopback (no relay: the strangers' datagrams reach it as
// sent), 300 connects at 5 a second, each from a socket of its own that never answers; three bots
// start their joins kStreamJoinAt seconds into the stream, one after another, and must be in the
// game before the stream ends; after it they play kStreamFrames more frames together.
constexpr int kStreamConnects = 300;
constexpr int kStreamSpacingMs = 200;
constexpr int kStreamJoinAt[] = {5, 25, 45};
constexpr uint32_t kStreamFrames = 50;

struct stranger_stream {
    temp_dir dir;
    child server;
    std::vector<std::unique_ptr<child>> bots;
    std::atomic<int> connects{0};
    std::vector<double> joined_at;  // seconds into the stream each bot was in the game
    double stream_seconds = 0;      // when the last connect went out
    uint32_t end = 0;
    bool done = false;
    std::map<int, bot_record> rec;
    std::map<int, int> exit_code;
    std::string server_log;

    std::string file(int i) const { return dir.path() + "/bot" + std::to_string(i) + ".txt"; }
    std::string log_of(int i) const { return read_file(dir.path() + "/bot" + std::to_string(i) + ".log"); }
    std::string end_file() const { return dir.path() + "/end"; }
    bool joined(int i) { return !read_record(file(i)).hash.empty(); }

    void run()
    {
        const uint16_t port = free_udp_port();
        ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"},
                                 dir.path() + "/server.log"));
        ASSERT_TRUE(poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; },
                               30))
            << read_file(dir.path() + "/server.log");
        const auto start = std::chrono::steady_clock::now();
        auto seconds = [start] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        std::thread stream([&] {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            std::vector<int> open;  // the last 40 sources stay open (their addresses stay taken)
            for (int i = 0; i < kStreamConnects; ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kStreamSpacingMs));
                const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0)
                    continue;
                const std::vector<uint8_t> m = kit_connect(0x6000u + uint32_t(i));
                if (::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(m.size()))
                    connects.fetch_add(1);
                open.push_back(fd);
                if (open.size() > 40) {
                    ::close(open.front());
                    open.erase(open.begin());
                }
            }
            stream_seconds = seconds();
            for (int fd : open)
                ::close(fd);
        });
        for (size_t k = 0; k < std::size(kStreamJoinAt); ++k) {
            const int i = int(k) + 1;
            std::this_thread::sleep_until(start + std::chrono::seconds(kStreamJoinAt[k]));
            if (bots.size() <= size_t(i))
                bots.resize(size_t(i) + 1);
            bots[size_t(i)] = std::make_unique<child>();
            EXPECT_TRUE(bots[size_t(i)]->spawn(
                {MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(port), "--out", file(i), "--data",
                 MD_BIN_DIR "/../data", "--config", dir.path(), "--name", "REAL" + std::to_string(i), "--seed",
                 std::to_string(4000 + i), "--frames", "0", "--end-file", end_file(), "--max-seconds", "480",
                 "--level", kLevel},
                dir.path() + "/bot" + std::to_string(i) + ".log"));
            const bool in = poll_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds) && joined(i);
            joined_at.push_back(in ? seconds() : -1);
            if (!in) {
                ADD_FAILURE() << "bot " << i << " did not join:\n" << read_file(file(i)) << log_of(i);
                break;
            }
        }
        stream.join();
        uint32_t last = 0;
        for (size_t i = 1; i < bots.size(); ++i)
            if (bots[i])
                last = std::max(last, read_record(file(int(i))).last());
        end = last + kStreamFrames;
        dir.write("end.part", std::to_string(end) + "\n");
        ASSERT_EQ(std::rename((dir.path() + "/end.part").c_str(), end_file().c_str()), 0);
        for (size_t i = 1; i < bots.size(); ++i)
            if (bots[i]) {
                EXPECT_TRUE(bots[i]->wait_exit(kRunWaitSeconds)) << "bot " << i;
            }
        server.signal(SIGTERM);
        EXPECT_TRUE(server.wait_exit(30));
        done = true;
    }

    void collect()
    {
        for (size_t i = 1; i < bots.size(); ++i) {
            if (!bots[i])
                continue;
            bots[i]->wait_exit(5);
            rec[int(i)] = read_record(file(int(i)));
            exit_code[int(i)] = bots[i]->exit_code();
        }
        server_log = read_file(dir.path() + "/server.log");
        if (const char* keep = std::getenv("NETLOAD_KEEP"))
            run_program("/bin/cp", {"-r", dir.path() + "/.", std::string(keep) + "/stream"});
    }
};

// A kit client in this process that records what the server sends it and completes each message.
// The kit's I/O thread may still deliver after the close returns: the session holds the inbox too,
// dropped by its destroy callback.
struct hand_client {
    struct inbox {
        std::mutex m;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got;  // code, data
    };
    MPSessHndl sess = nullptr;
    std::shared_ptr<inbox> in = std::make_shared<inbox>();

    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        inbox& box = **static_cast<std::shared_ptr<inbox>*>(user);
        const uint8_t* d = static_cast<const uint8_t*>(data);
        // A sequenced message's round is taken off its data.
        const uint32_t skip = code <= 0xffff && (code & 0x7f) < SEQ_COUNT && len >= SEQ_ROUND_BYTES ? SEQ_ROUND_BYTES : 0;
        {
            std::lock_guard<std::mutex> g(box.m);
            box.got.emplace_back(code, std::vector<uint8_t>(d + skip, d + len));
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }
    static void destroyed(MPSessHndl, void* user) { delete static_cast<std::shared_ptr<inbox>*>(user); }
    bool open(uint16_t port)
    {
        TLADDR remote{};
        if (MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(port)).c_str(), &remote) != 0)
            return false;
        auto* holder = new std::shared_ptr<inbox>(in);
        sess = MPSessOpenEx(0, nullptr, &remote, handler, holder, -1);
        if (sess == nullptr) {
            delete holder;
            return false;
        }
        MPSessDestroyCBFSet(sess, destroyed);
        return send(CMSG_KEEPALIVE, SEQ_UNSEQUENCED);  // a server answers only peers that spoke
    }
    bool send(uint8_t kind, uint8_t seq, const std::vector<uint8_t>& payload = {})
    {
        if (seq != SEQ_UNSEQUENCED)
            return send_full(kind, seq, payload);
        return MPCReqNoResp(sess, uint32_t(kind) << 8 | seq, payload.data(), uint32_t(payload.size())) == 0;
    }
    // A sequenced message by its full number: number full % 120, its round before the payload.
    bool send_full(uint8_t kind, uint32_t full, const std::vector<uint8_t>& payload = {})
    {
        std::vector<uint8_t> wire = {uint8_t(full / SEQ_COUNT), uint8_t(full / SEQ_COUNT >> 8)};
        wire.insert(wire.end(), payload.begin(), payload.end());
        return MPCReqNoResp(sess, uint32_t(kind) << 8 | (full % SEQ_COUNT), wire.data(), uint32_t(wire.size())) == 0;
    }
    // The messages of `kind` so far (code and data).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> of(uint8_t kind)
    {
        std::lock_guard<std::mutex> g(in->m);
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> r;
        for (const auto& m : in->got)
            if (m.first <= 0xffff && uint8_t(m.first >> 8) == kind)
                r.push_back(m);
        return r;
    }
    bool wait_count(uint8_t kind, size_t n, int seconds = 30)
    {
        return poll_until([&] { return of(kind).size() >= n; }, seconds);
    }
    ~hand_client()
    {
        if (sess)
            MPSessClose(sess);
    }
};

// The game's client layer as a kit client of this process (one at a time): its receive handler is
// client_receive until `stop`, which the handler's lock orders against the tables' reset.
struct game_layer_client {
    static inline MPSessHndl session = nullptr;
    static inline std::mutex lock;
    static inline bool open = false;
    static inline std::atomic<uint32_t> started_size{0};

    bool start(uint16_t port)
    {
        net_reliable_reset();
        client_state_reset();
        {
            std::lock_guard<std::mutex> g(lock);
            open = true;
        }
        started_size = 0;
        net_transport_io = {};
        net_transport_io.client_transmit = [](const uint8_t* m, uint32_t len) {
            MPCReqNoResp(session, uint32_t(m[1]) << 8 | m[0], m + NET_HEADER_BYTES, len - NET_HEADER_BYTES);
        };
        net_transport_handlers = {};
        net_transport_handlers.request_complete = [](void* s, void* r) { MPSReqNosRespComplete(MPSessHndl(s), r); };
        client_handlers_install();
        client_hooks_clear();
        client_hooks.world_start = [](const uint8_t*, uint32_t size) {
            started_size = size;
            return 1;
        };
        TLADDR remote{};
        if (MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(port)).c_str(), &remote) != 0)
            return false;
        session = MPSessOpenEx(
            0, nullptr, &remote,
            [](MPSessHndl s, void*, unsigned code, const void* data, unsigned len, void* sreq) {
                std::lock_guard<std::mutex> g(lock);
                if (open)
                    client_receive(s, code, static_cast<const uint8_t*>(data), len, sreq);
                else
                    MPSReqNosRespComplete(s, sreq);
                return 0;
            },
            nullptr, -1);
        return session != nullptr;
    }
    // Sends `message` (unsequenced) every 100 ms until `done`, within `seconds`.
    template <class Pred>
    bool send_until(uint8_t* message, uint32_t length, Pred done, int seconds = 60)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            client_send(message, length, SEND_UNSEQUENCED);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    void stop()
    {
        if (session)
            MPSessClose(session);
        std::lock_guard<std::mutex> g(lock);
        open = false;
        session = nullptr;
        net_transport_io = {};
        net_transport_handlers = {};
        client_hooks_clear();
        client_state_reset();
        net_reliable_reset();
    }
};

// Bytes that zero-pack to 30,000 (or up to two more).
std::vector<uint8_t> packed_world_of_30000_bytes(size_t* unpacked)
{
    std::vector<uint8_t> image(27000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = (i % 9 < 1) ? 0 : uint8_t(i * 29 + 7);
    std::vector<uint8_t> work;
    int64_t n = 0;
    do {
        if (n)
            image.push_back(uint8_t(image.size() * 31 + 1) | 1);
        work = image;
        work.resize(zero_pack_bound(image.size()));
        n = zero_pack(work.data(), image.size(), work.size());
    } while (n > 0 && n < 30000);
    *unpacked = image.size();
    work.resize(n > 0 ? size_t(n) : 0);
    return work;
}

// The large world: mdserver on loopback; the donor (a player in slot 0 whose world packs to
// 30,000 bytes) and a bystander (slot 1) keep speaking every 100 ms; the joiner is the game's
// own client layer. The donor sends the world as a client does, one 251-byte chunk a tick (paced
// by the frames it receives), then the end.
struct large_world {
    temp_dir dir;
    child server;
    size_t unpacked = 0;
    size_t packed_size = 0;
    bool joined = false;
    bool done = false;
    uint32_t joiner_pending_ticks = 0;
    uint32_t started_size = 0;
    uint32_t loss = 0;
    bool refused = false;
    size_t donor_left_seen = 0, bystander_left_seen = 0;
    bool bystander_saw_joiner = false;
    std::string server_log;

    void run()
    {
        const uint16_t port = free_udp_port();
        ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--no-world"},
                                 dir.path() + "/server.log"));
        ASSERT_TRUE(poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; },
                               30));
        const std::vector<uint8_t> packed = packed_world_of_30000_bytes(&unpacked);
        packed_size = packed.size();
        ASSERT_GE(packed.size(), 30000u);
        ASSERT_EQ(MPReqModuleInit(), 0);
        MPPortRange any{0, 0};
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any)), 0);
        {
            hand_client donor, bystander;
            auto enter = [&](hand_client& c, uint8_t colour, const char* name) {
                ASSERT_TRUE(c.open(port));
                ASSERT_TRUE(c.wait_count(SMSG_FRAME, 1));
                std::vector<uint8_t> join = {colour, 1, LEVEL_NONE, SERVER_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                join.insert(join.end(), name, name + std::strlen(name));
                ASSERT_TRUE(c.send(CMSG_JOIN, SEQ_UNSEQUENCED, join));
                ASSERT_TRUE(c.wait_count(SMSG_ACCEPT, 1));
                ASSERT_TRUE(c.send(CMSG_READY, SEQ_UNSEQUENCED));
            };
            // The host stores its snapshot state after the mask; the frame after the mask is
            // the first the donor's chunks may answer.
            auto wait_placing_frame = [&](size_t masks) {
                ASSERT_TRUE(donor.wait_count(SMSG_PLAYER_MASK, masks));
                const uint32_t frame = (uint8_t(donor.of(SMSG_PLAYER_MASK).back().first) + 1u) % SEQ_COUNT;
                ASSERT_TRUE(poll_until([&] {
                    for (const auto& m : donor.of(SMSG_FRAME))
                        if (m.first == (uint32_t(SMSG_FRAME) << 8 | frame))
                            return true;
                    return false;
                }, 30));
            };
            ASSERT_NO_FATAL_FAILURE(enter(donor, 3, "DONOR"));
            ASSERT_TRUE(donor.wait_count(SMSG_PLAYER_JOINED, 1));
            ASSERT_NO_FATAL_FAILURE(enter(bystander, 4, "BYSTANDER"));
            ASSERT_TRUE(donor.wait_count(SMSG_SNAPSHOT_REQ, 1));
            ASSERT_NO_FATAL_FAILURE(wait_placing_frame(1));
            ASSERT_TRUE(donor.send(CMSG_SNAPSHOT_END, 0, {REC_SNAPSHOT_CHUNK, 0}));  // an empty world for it
            ASSERT_TRUE(bystander.wait_count(SMSG_PLAYER_JOINED, 1));  // its own (the donor's came before it)

            std::atomic<bool> talking{true};
            std::thread talk([&] {
                while (talking.load()) {
                    donor.send(CMSG_INPUT, SEQ_UNSEQUENCED, std::vector<uint8_t>(8, 0));
                    bystander.send(CMSG_INPUT, SEQ_UNSEQUENCED, std::vector<uint8_t>(8, 0));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            struct stop_talking {
                std::atomic<bool>& t;
                std::thread& th;
                ~stop_talking()
                {
                    t.store(false);
                    th.join();
                }
            } stopper{talking, talk};

            game_layer_client joiner;
            ASSERT_TRUE(joiner.start(port));
            uint8_t hello[NET_HEADER_BYTES] = {0, CMSG_KEEPALIVE};
            uint8_t join[NET_HEADER_BYTES + 17] = {0, CMSG_JOIN, 6, 2, LEVEL_NONE, SERVER_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   'B', 'I', 'G', 'W'};
            uint8_t ready[NET_HEADER_BYTES] = {0, CMSG_READY};
            ASSERT_TRUE(joiner.send_until(hello, sizeof hello, [] { return first_message_seen.load(); }));
            ASSERT_TRUE(joiner.send_until(join, sizeof join, [] { return client_join_state.load() >= JOIN_ACCEPTED; }));
            ASSERT_TRUE(joiner.send_until(ready, sizeof ready, [] { return client_join_state.load() >= JOIN_PLACED; }));

            ASSERT_TRUE(donor.wait_count(SMSG_SNAPSHOT_REQ, 2));
            ASSERT_NO_FATAL_FAILURE(wait_placing_frame(2));
            // One message for each frame received since the placing frame: a client's send tick
            // runs once a tick and catches up after a stall of the machine.
            const size_t placing = donor.of(SMSG_FRAME).size();
            size_t sent = 0;
            uint32_t seq = 1;  // the donor's reliable number 0 ended the bystander's world
            for (size_t at = 0; at <= packed.size(); ++seq, ++sent) {
                if (sent > 0) {
                    ASSERT_TRUE(poll_until([&] { return donor.of(SMSG_FRAME).size() >= placing + sent; }, 30));
                }
                if (at == packed.size()) {
                    ASSERT_TRUE(donor.send_full(CMSG_SNAPSHOT_END, seq, {REC_SNAPSHOT_CHUNK, 0}));
                    ++at;
                } else {
                    const size_t k = std::min<size_t>(251, packed.size() - at);
                    std::vector<uint8_t> chunk = {REC_SNAPSHOT_CHUNK, uint8_t(k)};
                    chunk.insert(chunk.end(), packed.begin() + long(at), packed.begin() + long(at + k));
                    ASSERT_TRUE(donor.send_full(CMSG_RECORDS, seq, chunk));
                    at += k;
                }
                client_send(hello, sizeof hello, SEND_UNSEQUENCED);  // the joiner's send tick speaks too
            }
            // What the joiner held when its world started; from then on the simulation takes the
            // frames (here the test), as nobody else drains the ring.
            joined = poll_until([&] {
                client_world_start_apply();
                if (client_join_state.load() != JOIN_JOINED || client_world_start_pending.load() != WORLD_START_NONE)
                    return false;
                joiner_pending_ticks = input_frame_ring.pending_ticks.load();
                loss = net_loss_count.load();
                return true;
            }, 30);
            started_size = game_layer_client::started_size.load();
            refused = join_refused.load();
            // A second more in the game, then the others' view of it.
            for (int i = 0; i < 100; ++i) {
                while (input_ring_take_tick()) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            donor_left_seen = donor.of(SMSG_PLAYER_LEFT).size();
            bystander_left_seen = bystander.of(SMSG_PLAYER_LEFT).size();
            for (const auto& m : bystander.of(SMSG_PLAYER_JOINED))
                bystander_saw_joiner = bystander_saw_joiner || (m.second.size() > 1 && m.second[1] == 2);
            joiner.stop();
        }
        MPReqModuleCleanup();
        server.signal(SIGTERM);
        EXPECT_TRUE(server.wait_exit(30));
        done = true;
    }

    void collect()
    {
        server_log = read_file(dir.path() + "/server.log");
        if (const char* keep = std::getenv("NETLOAD_KEEP"))
            run_program("/bin/cp", {"-r", dir.path() + "/.", std::string(keep) + "/large"});
    }
};

// The hash chains of bots `ids` agree over frames [from, to].
void expect_same_chains(const std::map<int, bot_record>& rec, const std::vector<int>& ids, uint32_t from, uint32_t to,
                        const char* what)
{
    ASSERT_FALSE(ids.empty());
    const bot_record& a = rec.at(ids.front());
    uint64_t ca = 0;
    ASSERT_TRUE(chain_between(a, from, to, &ca)) << what << ": bot " << ids.front() << " misses frames";
    for (int i : ids) {
        const bot_record& b = rec.at(i);
        uint64_t cb = 0;
        EXPECT_TRUE(chain_between(b, from, to, &cb)) << what << ": bot " << i << " misses frames";
        EXPECT_EQ(ca, cb) << what << ": bot " << i << " parts from bot " << ids.front() << " at frame "
                          << first_difference(a, b, from, to);
    }
}

scenario* run_state = nullptr;
turret_fight* fight_state = nullptr;
dplay_route* route_state = nullptr;
stranger_stream* stream_state = nullptr;
large_world* large_state = nullptr;

// The failures of each scenario's run (crowd, turret fight, DirectPlay-like route, strangers, large world), caught on its
// own thread so that one scenario's failure does not hide the others' results; every test of a
// scenario reports them again.
testing::TestPartResultArray run_failures[5];
void report_run_failures(int k)
{
    for (int i = 0; i < run_failures[k].size(); ++i) {
        const testing::TestPartResult& r = run_failures[k].GetTestPartResult(i);
        ADD_FAILURE_AT(r.file_name() ? r.file_name() : "?", r.line_number()) << r.message();
    }
}
template <class F>
std::thread scenario_thread(int k, F body)
{
    return std::thread([k, body] {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &run_failures[k]);
        body();
    });
}

// The five scenarios run side by side, once (SetUpTestSuite); the tests read what the bots wrote.
struct NetLoad : ::testing::Test {
    static void SetUpTestSuite()
    {
        // The DirectPlay-like layer's ports of this run (its bots inherit them).
        if (!getenv("MURK_DP_PORTS")) {
            const int lo = 20000 + int(getpid() % 1000) * 16;
            setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
        }
        run_state = new scenario;
        fight_state = new turret_fight;
        route_state = new dplay_route;
        stream_state = new stranger_stream;
        large_state = new large_world;
        std::thread crowd = scenario_thread(0, [] {
            run_state->run();
            run_state->collect();
        });
        std::thread fight = scenario_thread(1, [] {
            fight_state->run();
            fight_state->collect();
        });
        std::thread route = scenario_thread(2, [] {
            route_state->run();
            route_state->collect();
        });
        std::thread strangers = scenario_thread(3, [] {
            stream_state->run();
            stream_state->collect();
        });
        std::thread large = scenario_thread(4, [] {
            large_state->run();
            large_state->collect();
        });
        crowd.join();
        fight.join();
        route.join();
        strangers.join();
        large.join();
    }
    static void TearDownTestSuite()
    {
        delete run_state;
        delete fight_state;
        delete route_state;
        delete stream_state;
        stream_state = nullptr;
        delete large_state;
        large_state = nullptr;
        run_state = nullptr;
        fight_state = nullptr;
        route_state = nullptr;
    }
    scenario& s() { return *run_state; }
};

// The crowd's tests first need its run to have reached its end.
#define CROWD_RAN()                                                                                \
    report_run_failures(0);                                                                        \
    ASSERT_GT(s().end, 0u) << "the crowd's run did not reach its end"

TEST_F(NetLoad, NoFalseConnectionLossAndEverySurvivorPlaysToTheEnd)
{
    CROWD_RAN();
    for (int i : s().players()) {
        if (i == kKilled)
            continue;
        const bot_record& r = s().rec[i];
        EXPECT_TRUE(r.ended) << "bot " << i << ": " << r.failed << "\n" << s().log_of(i);
        EXPECT_GE(r.loss, 0) << "bot " << i;
        EXPECT_LT(r.loss, 2) << "bot " << i;
        EXPECT_GE(r.last(), s().end) << "bot " << i;
        EXPECT_EQ(s().exit_code[i], BOT_DONE) << "bot " << i << "\n" << s().log_of(i);
    }
}

TEST_F(NetLoad, SeventeenthPlayerIsRefused)
{
    CROWD_RAN();
    EXPECT_EQ(s().exit_code[kRefused], BOT_REFUSED) << s().log_of(kRefused);
    EXPECT_TRUE(s().rec[kRefused].refused);
    EXPECT_TRUE(s().rec[kRefused].hash.empty());
}

TEST_F(NetLoad, KilledPlayerLeavesAtTheSameFrameEverywhere)
{
    CROWD_RAN();
    ASSERT_GE(s().killed_slot, 0);
    std::set<uint32_t> frames;
    for (int i : s().players()) {
        if (i == kKilled || i == kJoiner)
            continue;
        const auto it = s().rec[i].leaves.find(s().killed_slot);
        ASSERT_NE(it, s().rec[i].leaves.end()) << "bot " << i << " saw no leave of slot " << s().killed_slot;
        EXPECT_EQ(it->second.size(), 1u) << "bot " << i;
        frames.insert(it->second.front());
    }
    EXPECT_EQ(frames.size(), 1u);
    // The frames the leave was applied at lie after the kill and before the joiner took the slot.
    EXPECT_GT(*frames.begin(), s().all_in + kKillAfter);
    EXPECT_EQ(s().rec[kJoiner].slot, s().killed_slot);
}

TEST_F(NetLoad, JoinerInProgressIsPlacedAndPlaysToTheEnd)
{
    CROWD_RAN();
    const bot_record& j = s().rec[kJoiner];
    EXPECT_GT(j.first(), s().all_in + kJoinAfter);
    EXPECT_GE(j.last(), s().end);
    // Every frame from its placing frame to the end, and its own chain over them.
    EXPECT_EQ(j.hash.size(), size_t(j.last() - j.first() + 1));
    uint64_t c = 0;
    ASSERT_TRUE(chain_between(j, j.first(), j.last(), &c));
    EXPECT_EQ(j.chain.at(j.last()), c);
    // Its own join is applied by every other player at the same frame.
    std::set<uint32_t> frames;
    for (int i : s().players()) {
        if (i == kKilled)
            continue;
        const auto it = s().rec[i].joins.find(j.slot);
        ASSERT_NE(it, s().rec[i].joins.end()) << "bot " << i;
        frames.insert(it->second.back());
    }
    EXPECT_EQ(frames.size(), 1u);
}

// Identical state hash chains: from a common frame (the latest first frame of the bots that
// played from the start) to the end, the joiner from its own first frame.
TEST_F(NetLoad, EveryPlayerHasTheSameStateHashChain)
{
    CROWD_RAN();
    uint32_t common = 0;
    for (int i : s().players())
        if (i != kKilled && i != kJoiner)
            common = std::max(common, s().rec[i].first());
    const uint32_t end = s().end;
    for (int i : s().players()) {
        if (i == 1 || i == kKilled)
            continue;
        const bot_record& a = s().rec[1];
        const bot_record& b = s().rec[i];
        const uint32_t from = i == kJoiner ? b.first() : common;
        uint64_t ca = 0, cb = 0;
        ASSERT_TRUE(chain_between(a, from, end, &ca));
        EXPECT_TRUE(chain_between(b, from, end, &cb)) << "bot " << i << " misses frames";
        // A world the host gave again (a resync) is named: it parted and was mended.
        std::string resyncs;
        for (const bot_record* r : {&a, &b})
            for (uint32_t f : r->resyncs)
                resyncs += " " + std::to_string(f);
        EXPECT_EQ(ca, cb) << "bot " << i << " parts from bot 1 at frame " << first_difference(a, b, from, end)
                          << " (compared from " << from << "; worlds given again at frames:" << resyncs << ")";
    }
}

// The joiner's burst of chat lines reaches every player that plays to the end, its own copy
// included, once each and in order.
TEST_F(NetLoad, AChatBurstReachesEveryPlayerOnceAndInOrder)
{
    CROWD_RAN();
    std::vector<std::string> want;
    for (int k = 0; k < kChatLines; ++k)
        want.push_back("BOT" + std::to_string(kJoiner) + ": BOT" + std::to_string(kJoiner) + " " + std::to_string(k));
    for (int i : s().players()) {
        if (i == kKilled)
            continue;
        std::vector<std::string> got;
        for (const std::string& c : s().rec[i].chats)
            if (c.rfind("BOT" + std::to_string(kJoiner) + ":", 0) == 0)
                got.push_back(c);
        EXPECT_EQ(got, want) << "bot " << i;
    }
}

TEST_F(NetLoad, TurretFightAJoinRightAfterHitsOnTurretsStaysInStep)
{
    turret_fight& f = *fight_state;
    report_run_failures(1);
    ASSERT_TRUE(f.done) << "the turret fight did not run to its end";
    ASSERT_GT(f.fight_frame, 0u) << "a turret was hit";
    EXPECT_LE(f.joiner_spawned - f.fight_frame, kRightAfter) << "the join started at frame " << f.joiner_spawned;
    EXPECT_GT(f.joiner_first, f.joiner_spawned);
    // The players in the game at the joiner's placing frame and the joiner, from that frame, and
    // everyone from the last placing frame, up to the last frame all played before the host died.
    uint32_t last = ~0u, last_first = 0;
    std::vector<int> early, all;
    for (int i = 1; i <= kFightPlayers; ++i) {
        last = std::min(last, f.rec[i].last());
        last_first = std::max(last_first, f.rec[i].first());
        all.push_back(i);
        if (i <= kFightJoiner)
            early.push_back(i);
    }
    ASSERT_GE(last, last_first + kAfterJoin / 2);
    expect_same_chains(f.rec, early, f.joiner_first, last, "from the join after the hits");
    expect_same_chains(f.rec, all, last_first, last, "everyone");
}

TEST_F(NetLoad, TurretFightAKilledHostIsALostConnectionForEveryPlayer)
{
    turret_fight& f = *fight_state;
    report_run_failures(1);
    ASSERT_TRUE(f.done) << "the turret fight did not run to its end";
    for (int i = 1; i <= kFightPlayers; ++i) {
        EXPECT_EQ(f.exit_code[i], BOT_LOST) << "bot " << i << "\n" << f.log_of(i);
        EXPECT_GE(f.rec[i].loss, 2) << "bot " << i;
    }
}

TEST_F(NetLoad, TurretFightTheRestartedHostRunsANewGame)
{
    turret_fight& f = *fight_state;
    report_run_failures(1);
    ASSERT_TRUE(f.done) << "the turret fight did not run to its end";
    std::vector<int> ids;
    uint32_t first = 0;
    for (int i = kFightPlayers + 1; i <= kFightPlayers + kFresh; ++i) {
        EXPECT_EQ(f.exit_code[i], BOT_DONE) << "bot " << i << "\n" << f.log_of(i);
        EXPECT_LT(f.rec[i].loss, 2) << "bot " << i;
        EXPECT_GE(f.rec[i].last(), f.fresh_end) << "bot " << i;
        first = std::max(first, f.rec[i].first());
        ids.push_back(i);
    }
    expect_same_chains(f.rec, ids, first, f.fresh_end, "the restarted game");
}

TEST_F(NetLoad, DirectPlayRouteEveryPlayerStaysInStep)
{
    dplay_route& r = *route_state;
    report_run_failures(2);
    ASSERT_TRUE(r.done) << "the DirectPlay-like route did not run to its end";
    std::vector<int> ids;
    for (int i = 1; i <= kRouteGuests + 1; ++i) {
        EXPECT_EQ(r.exit_code[i], BOT_DONE) << "bot " << i << "\n" << r.log_of(i);
        EXPECT_LT(r.rec[i].loss, 2) << "bot " << i;
        EXPECT_GE(r.rec[i].last(), r.end) << "bot " << i;
        ids.push_back(i);
    }
    // Everyone from the late joiner's placing frame; the first three from the latest start.
    expect_same_chains(r.rec, ids, r.rec[kRouteGuests + 1].first(), r.end, "everyone");
    uint32_t common = 0;
    for (int i = 1; i <= kRouteGuests; ++i)
        common = std::max(common, r.rec[i].first());
    expect_same_chains(r.rec, {1, 2, 3}, common, r.end, "from the start");
}

// Every player gets in while strangers connect five times a second, before the stream ends, and
// the three then play in step to the end; nobody is refused.
TEST_F(NetLoad, StrangersConnectingForAMinuteKeepNoPlayerOut)
{
    stranger_stream& st = *stream_state;
    report_run_failures(3);
    ASSERT_TRUE(st.done) << "the stream of strangers did not run to its end";
    EXPECT_EQ(st.connects.load(), kStreamConnects);
    EXPECT_GE(st.stream_seconds, (kStreamConnects - 1) * kStreamSpacingMs / 1000.0);
    ASSERT_EQ(st.joined_at.size(), std::size(kStreamJoinAt));
    std::vector<int> ids;
    for (size_t k = 0; k < st.joined_at.size(); ++k) {
        const int i = int(k) + 1;
        EXPECT_GT(st.joined_at[k], 0.0) << "bot " << i;
        EXPECT_LT(st.joined_at[k], st.stream_seconds) << "bot " << i << " got in only after the stream";
        EXPECT_EQ(st.exit_code[i], BOT_DONE) << "bot " << i << "\n" << st.log_of(i);
        EXPECT_LT(st.rec[i].loss, 2) << "bot " << i;
        EXPECT_GE(st.rec[i].last(), st.end) << "bot " << i;
        ids.push_back(i);
    }
    EXPECT_EQ(st.server_log.find(" refused:"), std::string::npos) << st.server_log;
    EXPECT_EQ(st.server_log.find("refused by the kit"), std::string::npos) << st.server_log;
    // The strangers were closed unanswered, not left to fill the server's table.
    size_t closed = 0;
    for (size_t at = 0; (at = st.server_log.find("closed: it never answered", at)) != std::string::npos; ++at)
        ++closed;
    EXPECT_GE(closed, size_t(kStreamConnects) - 16) << st.server_log.substr(0, 4000);
    expect_same_chains(st.rec, ids, st.rec[int(ids.size())].first(), st.end, "the players among strangers");
}

// A world that packs to 30,000 bytes reaches its joiner within the join's limits while the
// machine runs the other scenarios; the donor and the bystander stay in the game.
TEST_F(NetLoad, AJoinerGetsIntoAWorldOf30000BytesAndNobodyIsDropped)
{
    large_world& w = *large_state;
    report_run_failures(4);
    ASSERT_TRUE(w.done) << "the large world did not run to its end";
    EXPECT_GE(w.packed_size, 30000u);
    EXPECT_TRUE(w.joined) << w.server_log;
    EXPECT_FALSE(w.refused);
    EXPECT_EQ(w.loss, 0u);
    EXPECT_GE(w.started_size, w.unpacked);
    EXPECT_LT(w.joiner_pending_ticks, 508u);  // its input ring held every frame of the wait
    EXPECT_EQ(w.donor_left_seen, 0u);
    EXPECT_EQ(w.bystander_left_seen, 0u);
    EXPECT_TRUE(w.bystander_saw_joiner);
    EXPECT_EQ(w.server_log.find(" dropped:"), std::string::npos) << w.server_log;
    EXPECT_EQ(w.server_log.find(" refused:"), std::string::npos) << w.server_log;
    EXPECT_NE(w.server_log.find("player 3 joined the game in slot 2"), std::string::npos) << w.server_log;
}

} // namespace
