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
//
// The kit transports run direct UDP through the network kit to mdserver: the host is a program of
// its own, and the relay puts the same seeded faults on every player's datagrams. The host's tick
// thread runs every 100 ms of real time, so the 600 frames of the crowd take a minute.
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
constexpr int kJoinWaitSeconds = 90;     // per join (the handshake's own bound is 2 minutes)
constexpr int kRunWaitSeconds = 240;     // for the frames of the run (60 s of game time)
constexpr const char* kLevel = "4";      // a deathmatch arena of the demo pack (no side bases)

// A child process with its output in a file; killed at the end if still running.
struct child {
    pid_t pid = -1;
    int status = -1;

    bool spawn(const std::vector<std::string>& args, const std::string& log)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_strings = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "SDL_", 4) != 0)
                env_strings.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0)
            pid = -1;
        return r == 0;
    }
    // True when it has exited (status set).
    bool exited()
    {
        if (pid <= 0)
            return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid)
            return false;
        status = st;
        pid = -1;
        return true;
    }
    bool wait_exit(int seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!exited()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void signal(int sig)
    {
        if (pid > 0)
            kill(pid, sig);
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    ~child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// What a bot wrote (see tools/mdbot/bot.h).
struct bot_record {
    int slot = -1;
    std::map<uint32_t, uint64_t> hash;   // frame -> state hash
    std::map<uint32_t, uint64_t> chain;  // frame -> the bot's own chain
    std::map<int, std::vector<uint32_t>> joins, leaves;  // slot -> frames applied
    std::vector<uint32_t> turret_hits;                   // frames with hits on turrets
    std::vector<std::string> chats;                      // chat lines received, in order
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

template <class Pred>
bool wait_until(Pred pred, int seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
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
        return wait_until([&] { return read_record(file(1)).last() >= frame; }, kRunWaitSeconds);
    }

    void run()
    {
        const uint16_t port = free_udp_port();
        ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel},
                                 dir.path() + "/server.log"));
        ASSERT_TRUE(wait_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; },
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
            ASSERT_TRUE(wait_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds))
                << "bot " << i << " did not join:\n" << read_file(file(i)) << log_of(i);
            ASSERT_TRUE(joined(i)) << "bot " << i << ":\n" << read_file(file(i)) << log_of(i);
        }
        // The last join is applied everywhere once bot 1 applied it.
        ASSERT_TRUE(wait_until([&] {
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
        ASSERT_TRUE(wait_until([&] { return read_record(file(1)).leaves.count(killed_slot) == 1; }, kJoinWaitSeconds))
            << read_file(file(1));
        ASSERT_TRUE(bot1_at(all_in + kJoinAfter));
        // The joiner sends a burst of chat lines as soon as it plays.
        ASSERT_NO_FATAL_FAILURE(spawn_bot(kJoiner, {"--chat-lines", std::to_string(kChatLines)}));
        ASSERT_TRUE(wait_until([&] { return joined(kJoiner) || bots[kJoiner]->exited(); }, kJoinWaitSeconds))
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
        ASSERT_TRUE(c.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", "0"}, log));
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("listening") != std::string::npos; }, 30))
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
        ASSERT_TRUE(wait_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds))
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
        ASSERT_TRUE(wait_until([&] {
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
        ASSERT_TRUE(wait_until([&] { return read_record(file(1)).last() >= last_first + kAfterJoin; },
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
        ASSERT_TRUE(wait_until([&] { return joined(i) || bots[size_t(i)]->exited(); }, kJoinWaitSeconds))
            << "bot " << i << " did not join:\n" << read_file(file(i)) << log_of(i);
        ASSERT_TRUE(joined(i)) << "bot " << i << ":\n" << read_file(file(i)) << log_of(i);
    }

    void run()
    {
        for (int i = 1; i <= kRouteGuests; ++i)
            ASSERT_NO_FATAL_FAILURE(join(i));
        const uint32_t start = read_record(file(1)).first();
        ASSERT_TRUE(wait_until([&] { return read_record(file(1)).last() >= start + kRouteJoinAfter; }, kRunWaitSeconds));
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

// The failures of each scenario's run (crowd, turret fight, DirectPlay-like route), caught on its
// own thread so that one scenario's failure does not hide the others' results; every test of a
// scenario reports them again.
testing::TestPartResultArray run_failures[3];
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

// The three scenarios run side by side, once (SetUpTestSuite); the tests read what the bots wrote.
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
        crowd.join();
        fight.join();
        route.join();
    }
    static void TearDownTestSuite()
    {
        delete run_state;
        delete fight_state;
        delete route_state;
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
        EXPECT_EQ(ca, cb) << "bot " << i << " parts from bot 1 at frame " << first_difference(a, b, from, end)
                          << " (compared from " << from << ")";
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

} // namespace
