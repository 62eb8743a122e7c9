// Recorded network games: four mdbot players in one deathmatch at mdserver, the fourth joining while
// the others play, each recording the game with --record. Every recording holds, at each tick it
// shares with the bot's own per-frame hash list, the hash the bot wrote there (the bot's list is
// made without the recorder); the recordings agree with each other wherever their ticks meet; and
// the game plays each one back (headless) to the same hashes and end.
#include "tests/support/poll_until.h"
#include "sim/replay_file.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kPlayers = 4;     // the fourth joins late
constexpr int kWaitSeconds = 240; // generous bounds: a guard against a hang, not a speed check


// The bot's own per-frame hashes ("F <frame> <hash> <chain>" lines): frame -> hash.
std::map<uint32_t, uint64_t> frame_hashes(const std::string& path)
{
    std::map<uint32_t, uint64_t> m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag, h;
        uint32_t f = 0;
        if (s >> tag && tag == "F" && s >> f >> h)
            m[f] = std::stoull(h, nullptr, 16);
    }
    return m;
}

TEST(MdbotReplay, EveryPlayersRecordingPlaysBackToTheSameHashes)
{
    temp_dir dir;
    const std::string bin = MD_BIN_DIR;
    const uint16_t port = free_udp_port();
    child server;
    ASSERT_TRUE(server.spawn({bin + "/mdserver", "--port", std::to_string(port), "--level", "4"}, dir.path() + "/server.log"));
    ASSERT_TRUE(poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; }, 60))
        << read_file(dir.path() + "/server.log");

    auto out = [&](int i) { return dir.path() + "/bot" + std::to_string(i) + ".txt"; };
    auto rec = [&](int i) { return dir.path() + "/bot" + std::to_string(i) + ".mdr"; };
    const std::string end_file = dir.path() + "/end";
    std::vector<std::unique_ptr<child>> bots;
    auto spawn_bot = [&](int i) {
        bots.push_back(std::make_unique<child>());
        return bots.back()->spawn({bin + "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(port), "--out", out(i),
                                   "--record", rec(i), "--data", bin + "/../data", "--config", dir.path(), "--name",
                                   "BOT" + std::to_string(i), "--seed", std::to_string(10 + i), "--frames", "0",
                                   "--end-file", end_file, "--max-seconds", std::to_string(kWaitSeconds), "--level", "4"},
                                  dir.path() + "/bot" + std::to_string(i) + ".log");
    };
    auto last_frame = [&](int i) {
        const auto m = frame_hashes(out(i));
        return m.empty() ? 0u : m.rbegin()->first;
    };
    for (int i = 1; i < kPlayers; ++i) {
        ASSERT_TRUE(spawn_bot(i));
        ASSERT_TRUE(poll_until([&] { return last_frame(i) > 0; }, kWaitSeconds)) << read_file(out(i));
    }
    // The late join, once the game has run on a while; then a while more with four.
    const uint32_t before_join = last_frame(1);
    ASSERT_TRUE(poll_until([&] { return last_frame(1) >= before_join + 30; }, kWaitSeconds));
    ASSERT_TRUE(spawn_bot(kPlayers));
    ASSERT_TRUE(poll_until([&] { return last_frame(kPlayers) > 0; }, kWaitSeconds)) << read_file(out(kPlayers));
    const uint32_t end = last_frame(1) + 40;
    std::ofstream(end_file) << end << "\n";
    for (auto& b : bots)
        ASSERT_TRUE(poll_until([&] { return b->exited(); }, kWaitSeconds));
    for (int i = 0; i < kPlayers; ++i)
        EXPECT_EQ(bots[size_t(i)]->exit_code(), 0) << read_file(out(i + 1));

    // Hashes by the world's tick count, from every recording.
    std::map<uint32_t, uint64_t> all;
    setenv("MURKDEPTH_REPLAY_HEADLESS", "1", 1);
    setenv("MURKDEPTH_DATA", (bin + "/../data").c_str(), 1);
    setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    setenv("MURK_PRESENT_WAIT", "0", 1);
    for (int i = 1; i <= kPlayers; ++i) {
        replay_file r;
        std::string why;
        ASSERT_TRUE(replay_load(rec(i).c_str(), r, &why)) << "bot " << i << ": " << why;
        EXPECT_NE(r.start.game_flags & 0x08, 0u) << "deathmatch rules";
        EXPECT_GT(r.hashes.size(), 30u) << "bot " << i;
        const std::map<uint32_t, uint64_t> own = frame_hashes(out(i));
        size_t matched_own = 0;
        for (const replay_hash& h : r.hashes) {
            const uint32_t tick = r.start.start_tick + h.tick;
            if (tick % 4 == 0 && own.count(tick / 4)) {
                EXPECT_EQ(h.hash, own.at(tick / 4)) << "bot " << i << " at frame " << tick / 4;
                ++matched_own;
            }
            const auto [it, fresh] = all.emplace(tick, h.hash);
            EXPECT_EQ(it->second, h.hash) << "bot " << i << " and an earlier bot at tick " << tick;
        }
        EXPECT_GT(matched_own, 30u) << "bot " << i << "'s recording meets its own hash list";

        std::string output;
        const int code = run_program(bin + "/murkdepth", {"play", rec(i)}, &output);
        EXPECT_EQ(code, 0) << "bot " << i << ":\n" << output;
        EXPECT_NE(output.find(" desyncs 0 "), std::string::npos) << output;
    }
    // The joiner's recording starts later than the first player's and they meet.
    replay_file first, joiner;
    std::string why;
    ASSERT_TRUE(replay_load(rec(1).c_str(), first, &why));
    ASSERT_TRUE(replay_load(rec(kPlayers).c_str(), joiner, &why));
    EXPECT_GT(joiner.start.start_tick, first.start.start_tick);
}

} // namespace
