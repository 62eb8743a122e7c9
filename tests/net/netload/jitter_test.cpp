// Lock-step through links that lose, duplicate and reorder at once, as Wi-Fi and mobile links do:
// mdserver and mdbot players, each behind the seeded relay with loss and jitter together (every
// datagram waits its own delay, so later ones overtake earlier ones). Every player must stay in
// the game and play the same world as the others, frame by frame; a player whose world was given
// again counts as healed, never as equal in silence.
//
//   EightPlayers: 8 players behind 20% loss each way and 80 +- 60 ms, joining as they come
//     (a join at least every 3 s) and then playing MD_JITTER_FRAMES frames (default 300).
//   LossyDonor: the longest-playing player, whose world every joiner receives, behind 20% loss
//     and 80 +- 60 ms; six clean players join one after another.
//   MissingMessage: every large datagram to a player lost for 15 s while three others chat: it
//     asks for its world.
//   Matrix (MD_JITTER_MATRIX=1 only): loss 0/10/20/30% by jitter 0, 30 +- 10, 80 +- 60,
//     300 +- 150 ms, MD_JITTER_PLAYERS players each: what became of every player, as a table.
#include "tests/support/bot_record.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_relay.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLevel = "4";

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

struct link_faults {
    double loss = 0;
    uint32_t jitter_mean = 0, jitter_spread = 0;
};

md_test::UdpRelayConfig relay_config(uint16_t upstream, uint64_t seed, const link_faults& f, uint32_t clients)
{
    md_test::UdpRelayConfig rc;
    rc.upstreamPort = upstream;
    rc.seed = seed;
    rc.loss = f.loss;
    rc.dup = f.loss > 0 ? 0.02 : 0;
    rc.delayMinMs = f.jitter_mean - f.jitter_spread;
    rc.delayMaxMs = f.jitter_mean + f.jitter_spread;
    rc.maxClients = clients;
    return rc;
}

// One game: mdserver and its players, each joining through the relay port it is given.
struct game {
    temp_dir dir;
    child server;
    std::vector<std::unique_ptr<child>> bots;
    uint16_t port = 0;

    std::string file(size_t i) const { return dir.path() + "/bot" + std::to_string(i) + ".txt"; }
    std::string log(size_t i) const { return dir.path() + "/bot" + std::to_string(i) + ".log"; }
    std::string server_log() const { return dir.path() + "/server.log"; }
    std::string end_file() const { return dir.path() + "/end"; }

    bool start()
    {
        port = free_udp_port();
        return server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"}, server_log()) &&
               poll_until([&] { return read_file(server_log()).find("listening") != std::string::npos; }, 30);
    }
    // A player that joins through `to` and plays until the end file's frame.
    bool join(uint16_t to, int max_seconds, const std::vector<std::string>& extra = {})
    {
        const size_t i = bots.size();
        bots.push_back(std::make_unique<child>());
        std::vector<std::string> args = {MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(to),
                                         "--out", file(i), "--data", MD_BIN_DIR "/../data", "--config", dir.path(),
                                         "--name", "J" + std::to_string(i), "--seed", std::to_string(4100 + i),
                                         "--frames", "0", "--end-file", end_file(), "--max-seconds",
                                         std::to_string(max_seconds), "--level", kLevel};
        args.insert(args.end(), extra.begin(), extra.end());
        return bots.back()->spawn(args, log(i));
    }
    bool in_game(size_t i) const { return !bot_lines_read(file(i)).hash.empty(); }
    // The newest frame player i reached (0 none).
    uint32_t frame_of(size_t i) const
    {
        const bot_lines r = bot_lines_read(file(i));
        return r.hash.empty() ? 0 : r.hash.rbegin()->first;
    }
    // Waits until player i is in the game or has ended.
    bool settled(size_t i, int seconds) { return poll_until([&] { return in_game(i) || bots[i]->exited(); }, seconds); }
    // Every player leaves `frames` frames after the newest frame any of them reached; waits for
    // them all to end.
    void end_after(uint32_t frames, int seconds)
    {
        uint32_t newest = 0;
        for (size_t i = 0; i < bots.size(); ++i) {
            const bot_lines r = bot_lines_read(file(i));
            if (!r.hash.empty())
                newest = std::max(newest, r.hash.rbegin()->first);
        }
        std::ofstream(end_file()) << newest + frames << "\n";
        for (auto& b : bots)
            b->wait_exit(seconds);
        server.signal(SIGTERM);
        server.wait_exit(30);
    }
    std::vector<bot_lines> records() const
    {
        std::vector<bot_lines> out;
        for (size_t i = 0; i < bots.size(); ++i)
            out.push_back(bot_lines_read(file(i)));
        return out;
    }
};

// What became of the players of one game.
struct tally {
    int equal = 0, healed = 0, ended = 0, silent = 0, never_in = 0;
    std::map<std::string, int> reasons;
    std::string detail;
};

tally judge(const game& g)
{
    tally t;
    const std::vector<bot_lines> recs = g.records();
    const std::vector<uint32_t> silent = bot_silent_differences(recs);
    for (size_t i = 0; i < recs.size(); ++i) {
        const bot_lines& r = recs[i];
        if (silent[i] != 0 && r.code == 0) {
            ++t.silent;
            t.detail += "player " + std::to_string(i) + " differed from frame " + std::to_string(silent[i]) +
                        " without a word\n";
        } else if (r.code != 0) {
            ++t.ended;
            ++t.reasons[r.why.empty() ? "exit " + std::to_string(r.code) : r.why.substr(0, 70)];
            t.detail += "player " + std::to_string(i) + " ended with " + std::to_string(r.code) + ": " + r.why + "\n";
            if (r.hash.empty())
                ++t.never_in;
        } else if (r.hash.empty()) {
            ++t.never_in;
            t.detail += "player " + std::to_string(i) + " never played\n";
        } else if (!r.resyncs.empty()) {
            ++t.healed;
        } else {
            ++t.equal;
        }
    }
    return t;
}

std::string host_lines(const game& g, const std::string& what)
{
    std::istringstream in(read_file(g.server_log()));
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos)
            out += line + "\n";
    return out;
}

// Players join as they come: each as soon as the one before is in the game, or 3 s after it
// started, whichever is first; then all play `frames` frames more.
void play(game& g, const std::vector<uint16_t>& ports, uint32_t frames, int bot_seconds)
{
    for (size_t i = 0; i < ports.size(); ++i) {
        ASSERT_TRUE(g.join(ports[i], bot_seconds));
        poll_until([&] { return g.in_game(i) || g.bots[i]->exited(); }, 3);
    }
    for (size_t i = 0; i < ports.size(); ++i)
        g.settled(i, 120);
    g.end_after(frames, int(frames / 10) + 120);
}

TEST(Jitter, EightPlayersBehindLossAndJitterPlayOneWorld)
{
    const uint32_t frames = uint32_t(env_int("MD_JITTER_FRAMES", 300));
    game g;
    ASSERT_TRUE(g.start());
    md_test::UdpRelay relay(relay_config(g.port, 0x6a6974746572ull, {0.20, 80, 60}, 16));
    ASSERT_TRUE(relay.Start());
    play(g, std::vector<uint16_t>(8, relay.Port()), frames, int(frames / 10) + 300);
    relay.Stop();
    const tally t = judge(g);
    std::printf("8 players at 20%% loss each way and 80 +- 60 ms, %u frames: %d equal, %d healed, %d ended, %d "
                "silent\n%s",
                frames, t.equal, t.healed, t.ended, t.silent, t.detail.c_str());
    EXPECT_EQ(t.silent, 0) << t.detail;
    EXPECT_EQ(t.ended, 0) << t.detail << host_lines(g, "player");
    EXPECT_EQ(t.equal + t.healed, 8) << t.detail;
    EXPECT_EQ(host_lines(g, "dropped:"), "");
}

TEST(Jitter, ALossyDonorKeepsGivingItsWorldToSixJoiners)
{
    game g;
    ASSERT_TRUE(g.start());
    md_test::UdpRelay lossy(relay_config(g.port, 0x646f6e6f72ull, {0.20, 80, 60}, 4));
    ASSERT_TRUE(lossy.Start());
    // The donor first, through the lossy link; then six clean players one after another.
    std::vector<uint16_t> ports{lossy.Port()};
    ports.insert(ports.end(), 6, g.port);
    play(g, ports, 200, 600);
    lossy.Stop();
    const tally t = judge(g);
    const bot_lines donor = bot_lines_read(g.file(0));
    std::printf("a donor at 20%% loss and 80 +- 60 ms, six clean joiners: %d equal, %d healed, %d ended, %d silent\n%s",
                t.equal, t.healed, t.ended, t.silent, t.detail.c_str());
    EXPECT_EQ(donor.code, 0) << donor.why << host_lines(g, "player");
    EXPECT_EQ(t.silent, 0) << t.detail;
    EXPECT_EQ(t.ended, 0) << t.detail << host_lines(g, "player");
}

// Messages that cannot reach a player for 15 s (every large datagram to it is lost: the frames
// that carry three players' chat lines at once) leave a gap in its stream that outlives its bound:
// it asks for its world and is given it, and plays on in the others' world; nobody is dropped.
TEST(Jitter, AMessageMissingForFifteenSecondsIsMendedByAFreshWorld)
{
    game g;
    ASSERT_TRUE(g.start());
    md_test::UdpRelay relay(relay_config(g.port, 0x6d697373ull, {0, 0, 0}, 4));
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(g.join(relay.Port(), 600));
    ASSERT_TRUE(g.settled(0, 120) && g.in_game(0)) << read_file(g.log(0));
    // Three clean players who all send a burst of chat lines at one frame, once they are in.
    const uint32_t burst = g.frame_of(0) + 200;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(g.join(g.port, 600, {"--chat-at", std::to_string(burst), "--chat-lines", "40"}));
        ASSERT_TRUE(g.settled(size_t(k) + 1, 120) && g.in_game(size_t(k) + 1)) << read_file(g.log(size_t(k) + 1));
    }
    ASSERT_LT(g.frame_of(0) + 10, burst) << "the joins took too long for the burst";
    ASSERT_TRUE(poll_until([&] { return g.frame_of(0) + 10 >= burst || g.bots[0]->exited(); }, 60));
    relay.DropLarge(md_test::UDP_RELAY_DOWN, 500, 15000);
    EXPECT_TRUE(poll_until([&] { return !bot_lines_read(g.file(0)).resyncs.empty() || g.bots[0]->exited(); }, 120))
        << host_lines(g, "player");
    g.end_after(100, 120);
    relay.Stop();
    const md_test::UdpRelayStats st = relay.Stats();
    const tally t = judge(g);
    const bot_lines p = bot_lines_read(g.file(0));
    std::printf("a player cut off from large messages for 15 s (%llu datagrams lost): %d equal, %d healed, %d ended, "
                "%d silent\n%s",
                static_cast<unsigned long long>(st.dropped[md_test::UDP_RELAY_DOWN]), t.equal, t.healed, t.ended,
                t.silent, t.detail.c_str());
    EXPECT_GT(st.dropped[md_test::UDP_RELAY_DOWN], 0u);
    EXPECT_EQ(p.code, 0) << p.why << host_lines(g, "player");
    EXPECT_FALSE(p.resyncs.empty());
    EXPECT_EQ(t.silent, 0) << t.detail;
    EXPECT_EQ(t.ended, 0) << t.detail;
    EXPECT_EQ(host_lines(g, "dropped:"), "");
}

// The table of loss by jitter: MD_JITTER_PLAYERS players per cell (default 4), MD_JITTER_PARALLEL
// cells at a time (default 4).
TEST(Jitter, Matrix)
{
    if (env_int("MD_JITTER_MATRIX", 0) == 0)
        GTEST_SKIP() << "MD_JITTER_MATRIX=1 runs the table";
    const uint32_t frames = uint32_t(env_int("MD_JITTER_FRAMES", 300));
    const int players = env_int("MD_JITTER_PLAYERS", 4);
    const double losses[] = {0, 0.10, 0.20, 0.30};
    const link_faults jitters[] = {{0, 0, 0}, {0, 30, 10}, {0, 80, 60}, {0, 300, 150}};
    struct cell {
        link_faults f;
        tally t;
        std::string dropped;
    };
    std::vector<cell> cells;
    for (double l : losses)
        for (link_faults j : jitters) {
            j.loss = l;
            cells.push_back({j, {}, {}});
        }
    std::mutex m;
    size_t next = 0;
    auto worker = [&] {
        for (;;) {
            size_t k;
            {
                std::lock_guard<std::mutex> g(m);
                if (next == cells.size())
                    return;
                k = next++;
            }
            cell& c = cells[k];
            game g;
            if (!g.start())
                continue;
            md_test::UdpRelay relay(relay_config(g.port, 0x6d6174726978ull + k, c.f, uint32_t(players) * 2));
            if (!relay.Start())
                continue;
            play(g, std::vector<uint16_t>(size_t(players), relay.Port()), frames, int(frames / 10) + 300);
            relay.Stop();
            c.t = judge(g);
            c.dropped = host_lines(g, "dropped:");
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < env_int("MD_JITTER_PARALLEL", 4); ++i)
        threads.emplace_back(worker);
    for (auto& t : threads)
        t.join();
    std::printf("| loss | jitter | in and equal | healed | ended (why) | silent |\n|---|---|---|---|---|---|\n");
    int silent = 0;
    for (const cell& c : cells) {
        std::string why;
        for (const auto& [w, n] : c.t.reasons)
            why += std::to_string(n) + "x " + w + " ";
        std::printf("| %.0f%% | %u +- %u ms | %d | %d | %d %s| %d |\n", c.f.loss * 100, c.f.jitter_mean, c.f.jitter_spread,
                    c.t.equal, c.t.healed, c.t.ended, why.c_str(), c.t.silent);
        silent += c.t.silent;
        if (!c.t.detail.empty() || !c.dropped.empty())
            std::printf("%s%s", c.t.detail.c_str(), c.dropped.c_str());
    }
    EXPECT_EQ(silent, 0);
}

} // namespace
