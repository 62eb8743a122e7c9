// The 16-player load test: mdserver and 16 mdbot players in processes of their own, every
// datagram through the seeded lossy relay (5% loss, 1% duplicates, reordering). The bots run the
// real client and simulation and write a state hash per frame; this program compares them,
// and checks a refused 17th player, a join in progress and a player killed with SIGKILL.
//
// The transport is direct UDP through the network kit to mdserver: the host is a program of its
// own, and the relay puts the same seeded faults on every player's datagrams. The host's tick
// thread runs every 100 ms of real time, so the 600 frames take a minute.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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
    void spawn_bot(int i)
    {
        if (bots.size() <= size_t(i))
            bots.resize(size_t(i) + 1);
        bots[size_t(i)] = std::make_unique<child>();
        const std::string relay_address = "udp/127.0.0.1/" + std::to_string(relay->Port());
        ASSERT_TRUE(bots[size_t(i)]->spawn(
            {MD_BIN_DIR "/mdbot", "--server", relay_address, "--out", file(i), "--data", MD_BIN_DIR "/../data",
             "--config", dir.path(), "--name", "BOT" + std::to_string(i), "--seed", std::to_string(1000 + i),
             "--frames", "0", "--end-file", end_file(), "--sections", "--max-seconds", "480", "--level", kLevel},
            dir.path() + "/bot" + std::to_string(i) + ".log"))
            << i;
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
        ASSERT_NO_FATAL_FAILURE(spawn_bot(kJoiner));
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

scenario* run_state = nullptr;

struct NetLoad : ::testing::Test {
    static void SetUpTestSuite()
    {
        run_state = new scenario;
        run_state->run();
        run_state->collect();
    }
    static void TearDownTestSuite()
    {
        delete run_state;
        run_state = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(run_state, nullptr);
        ASSERT_GT(run_state->end, 0u) << "the run did not reach its end";
    }
    scenario& s() { return *run_state; }
};

TEST_F(NetLoad, NoFalseConnectionLossAndEverySurvivorPlaysToTheEnd)
{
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
    EXPECT_EQ(s().exit_code[kRefused], BOT_REFUSED) << s().log_of(kRefused);
    EXPECT_TRUE(s().rec[kRefused].refused);
    EXPECT_TRUE(s().rec[kRefused].hash.empty());
}

TEST_F(NetLoad, KilledPlayerLeavesAtTheSameFrameEverywhere)
{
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

} // namespace
