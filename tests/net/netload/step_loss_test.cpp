// Lock-step through heavy loss: mdserver, one player on a clean link that stays (the reference
// world), and joiners behind the seeded lossy relay that each play a number of frames. Every
// joiner either plays a world whose state hash equals the reference player's at every frame it
// played (after the last time the host gave it its world again), or ends with a reason; none
// plays a different world in silence.
//
// MD_STEP_LOSS (percent, each way; default 50), MD_STEP_JOINS (default 100) and MD_STEP_SIDE (joiners
// at a time, default 4) choose the run; the counts are printed.
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bot_record.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_relay.h"

namespace {

constexpr const char* kLevel = "4";
constexpr int kFrames = 40;       // each joiner plays this many frames, then leaves
constexpr int kBotSeconds = 90;   // each joiner's own bound (--max-seconds)

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

enum class verdict { same, ended_with_reason, silent_difference, no_end };

struct outcome {
    verdict v = verdict::no_end;
    uint32_t frames = 0;          // frames compared
    uint32_t first_diff = 0;      // the first frame that differs (silent_difference)
    size_t resyncs = 0;
    std::string why;
};

// The joiner's frames against the reference player's: those after its last resync must all be
// equal (the ones before it differed and were mended, or equal).
outcome judge(const bot_lines& ref, const bot_lines& j)
{
    outcome o;
    o.resyncs = j.resyncs.size();
    o.why = j.why;
    if (j.code < 0)
        return o;
    const uint32_t from = j.resyncs.empty() ? 0 : j.resyncs.back();
    for (const auto& [f, h] : j.hash) {
        if (f < from)
            continue;
        const auto it = ref.hash.find(f);
        if (it == ref.hash.end())
            continue;  // past the reference's last line
        ++o.frames;
        if (it->second != h && o.first_diff == 0)
            o.first_diff = f;
    }
    if (o.first_diff != 0)
        o.v = verdict::silent_difference;
    else if (j.code == 0 && o.frames > 0)
        o.v = verdict::same;
    else
        o.v = j.code != 0 && !j.why.empty() ? verdict::ended_with_reason : verdict::no_end;
    // A joiner that ended with a reason and whose frames up to the end agree is still "with reason".
    if (o.v == verdict::silent_difference && j.code != 0 && !j.why.empty())
        o.v = verdict::ended_with_reason;
    return o;
}

TEST(StepLoss, JoinersPlayTheSameWorldOrEndWithAReason)
{
    const int loss = env_int("MD_STEP_LOSS", 50);
    const int joins = env_int("MD_STEP_JOINS", 100);
    const int side = std::max(1, env_int("MD_STEP_SIDE", 4));
    temp_dir dir;
    const auto file = [&](int i) { return dir.path() + "/bot" + std::to_string(i) + ".txt"; };
    const auto log = [&](int i) { return dir.path() + "/bot" + std::to_string(i) + ".log"; };
    const auto bot_args = [&](int i, int frames, uint16_t to) {
        return std::vector<std::string>{MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(to),
                                        "--out", file(i), "--data", MD_BIN_DIR "/../data", "--config", dir.path(),
                                        "--name", "S" + std::to_string(i), "--seed", std::to_string(7000 + i),
                                        "--frames", std::to_string(frames), "--max-seconds",
                                        std::to_string(i == 0 ? 3600 : kBotSeconds), "--level", kLevel};
    };

    const uint16_t port = free_udp_port();
    child server, anchor;
    ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"},
                             dir.path() + "/server.log"));
    ASSERT_TRUE(poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; }, 30));
    md_test::UdpRelayConfig rc;
    rc.upstreamPort = port;
    rc.seed = 0x737465706c6f7373ull + uint64_t(loss);
    rc.loss = loss / 100.0;
    rc.dup = 0.02;
    rc.reorder = 0.05;
    rc.maxClients = joins + 1;
    md_test::UdpRelay relay(rc);
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(anchor.spawn(bot_args(0, 0, port), log(0)));
    ASSERT_TRUE(poll_until([&] { return !bot_lines_read(file(0)).hash.empty() || anchor.exited(); }, 120))
        << read_file(log(0));

    std::vector<outcome> outcomes(size_t(joins) + 1);
    for (int first = 1; first <= joins; first += side) {
        const int last = std::min(joins, first + side - 1);
        std::vector<std::unique_ptr<child>> bots;
        for (int i = first; i <= last; ++i) {
            bots.push_back(std::make_unique<child>());
            ASSERT_TRUE(bots.back()->spawn(bot_args(i, kFrames, relay.Port()), log(i)));
        }
        for (auto& b : bots)
            b->wait_exit(kBotSeconds + 30);
        // The reference must have written the joiners' frames before they are compared.
        const bot_lines ref = bot_lines_read(file(0));
        for (int i = first; i <= last; ++i)
            outcomes[size_t(i)] = judge(ref, bot_lines_read(file(i)));
    }
    relay.Stop();
    anchor.signal(SIGTERM);
    anchor.wait_exit(30);
    server.signal(SIGTERM);
    server.wait_exit(30);

    int same = 0, reason = 0, silent = 0, no_end = 0;
    size_t resynced = 0;
    std::map<std::string, int> reasons;
    for (int i = 1; i <= joins; ++i) {
        const outcome& o = outcomes[size_t(i)];
        resynced += o.resyncs > 0;
        switch (o.v) {
        case verdict::same: ++same; break;
        case verdict::ended_with_reason: ++reason; ++reasons[o.why.substr(0, 60)]; break;
        case verdict::silent_difference:
            ++silent;
            ADD_FAILURE() << "joiner " << i << " played another world from frame " << o.first_diff
                          << " and ended without a word:\n" << read_file(file(i));
            break;
        case verdict::no_end:
            ++no_end;
            ADD_FAILURE() << "joiner " << i << " left no end line:\n" << read_file(file(i)) << read_file(log(i));
            break;
        }
    }
    std::printf("lock-step at %d%% loss each way, %d joins %d at a time: %d played the same world (%zu given "
                "their world again), %d ended with a reason, %d differed in silence, %d without an end\n",
                loss, joins, side, same, resynced, reason, silent, no_end);
    for (const auto& [why, n] : reasons)
        std::printf("  %3d  %s\n", n, why.c_str());
    std::fflush(stdout);
    EXPECT_EQ(silent, 0);
    if (loss <= 50)
        EXPECT_GE(same, joins * 8 / 10) << "fewer than 80% of the joiners played";
}

// Sixteen players started within one second through 10% loss each way: every one gets in within
// the join bound, and all play one world.
TEST(StepLoss, SixteenJoinsInOneSecondAllGetIn)
{
    temp_dir dir;
    const auto file = [&](int i) { return dir.path() + "/bot" + std::to_string(i) + ".txt"; };
    const uint16_t port = free_udp_port();
    child server;
    ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"},
                             dir.path() + "/server.log"));
    ASSERT_TRUE(poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; }, 30));
    md_test::UdpRelayConfig rc;
    rc.upstreamPort = port;
    rc.seed = 0x31362d696e2d31ull;
    rc.loss = 0.10;
    rc.maxClients = 32;
    md_test::UdpRelay relay(rc);
    ASSERT_TRUE(relay.Start());
    constexpr int kPlayers = 16;
    std::vector<std::unique_ptr<child>> bots;
    for (int i = 0; i < kPlayers; ++i) {
        bots.push_back(std::make_unique<child>());
        ASSERT_TRUE(bots.back()->spawn({MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(relay.Port()),
                                        "--out", file(i), "--data", MD_BIN_DIR "/../data", "--config", dir.path(),
                                        "--name", "Q" + std::to_string(i), "--seed", std::to_string(300 + i),
                                        "--frames", "0", "--max-seconds", "300", "--level", kLevel},
                                       dir.path() + "/bot" + std::to_string(i) + ".log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kPlayers));
    }
    // Each bot's own measure of its join (from its first try to its player in the game).
    const auto joined_ms = [&](int i) { return bot_lines_read(file(i)).joined_ms; };
    poll_until([&] {
        for (int i = 0; i < kPlayers; ++i)
            if (joined_ms(i) < 0 && !bots[size_t(i)]->exited())
                return false;
        return true;
    }, 120);
    // All in: then a few seconds of play, and their worlds compared from the last one's first frame.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (auto& b : bots)
        b->signal(SIGTERM);
    for (auto& b : bots)
        b->wait_exit(30);
    relay.Stop();
    server.signal(SIGTERM);
    server.wait_exit(30);
    long slowest = 0;
    std::vector<bot_lines> recs;
    for (int i = 0; i < kPlayers; ++i) {
        const long ms = joined_ms(i);
        EXPECT_GE(ms, 0) << "player " << i << " did not get in:\n" << read_file(file(i));
        EXPECT_LE(ms, 10000) << "player " << i << " took " << ms << " ms";
        slowest = std::max(slowest, ms);
        recs.push_back(bot_lines_read(file(i)));
    }
    size_t compared = 0;
    for (int i = 1; i < kPlayers; ++i)
        for (const auto& [f, h] : recs[size_t(i)].hash) {
            const auto it = recs[0].hash.find(f);
            if (it == recs[0].hash.end() || !recs[0].resyncs.empty() || !recs[size_t(i)].resyncs.empty())
                continue;
            ++compared;
            EXPECT_EQ(it->second, h) << "players 0 and " << i << " differ at frame " << f;
        }
    EXPECT_GT(compared, 0u);
    std::printf("16 joins in one second at 10%% loss: the slowest got in after %ld ms; %zu frames compared\n", slowest,
                compared);
}

// Goodbyes through 30% loss each way: a player that leaves is gone from the host within 1 s,
// and players learn within 1 s that the host ended the game (exit code 8, "the host ended the game").
TEST(StepLoss, GoodbyesArriveThroughLoss)
{
    temp_dir dir;
    const auto file = [&](int i) { return dir.path() + "/bot" + std::to_string(i) + ".txt"; };
    const uint16_t port = free_udp_port();
    child server;
    const std::string server_log = dir.path() + "/server.log";
    ASSERT_TRUE(server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"}, server_log));
    ASSERT_TRUE(poll_until([&] { return read_file(server_log).find("listening") != std::string::npos; }, 30));
    md_test::UdpRelayConfig rc;
    rc.upstreamPort = port;
    rc.seed = 0x6279652d6279ull;
    rc.loss = 0.30;
    rc.maxClients = 64;
    md_test::UdpRelay relay(rc);
    ASSERT_TRUE(relay.Start());
    const auto spawn_bot = [&](child& c, int i) {
        return c.spawn({MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(relay.Port()), "--out",
                        file(i), "--data", MD_BIN_DIR "/../data", "--config", dir.path(), "--name",
                        "G" + std::to_string(i), "--seed", std::to_string(900 + i), "--frames", "0",
                        "--max-seconds", "600", "--level", kLevel},
                       dir.path() + "/bot" + std::to_string(i) + ".log");
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const auto in_game = [&](int i) { return read_file(file(i)).find("\nF ") != std::string::npos; };

    // Leavers, one after another, each beside a player that stays: the host notes the leave
    // ("left (said goodbye)", or the session's own close, "left (reason N)"), whichever comes first.
    child stay;
    ASSERT_TRUE(spawn_bot(stay, 0));
    ASSERT_TRUE(poll_until([&] { return in_game(0); }, 120)) << read_file(file(0));
    std::vector<long> leave_ms;
    constexpr int kLeavers = 12;
    for (int i = 1; i <= kLeavers; ++i) {
        child bot;
        ASSERT_TRUE(spawn_bot(bot, i));
        if (!poll_until([&] { return in_game(i) || bot.exited(); }, 120) || bot.exited())
            continue;  // not in the game: nothing to leave
        const size_t before = count(read_file(server_log), " left (");
        const auto t0 = std::chrono::steady_clock::now();
        bot.signal(SIGTERM);
        poll_until([&] { return count(read_file(server_log), " left (") > before; }, 15);
        leave_ms.push_back(long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
        bot.wait_exit(30);
    }
    ASSERT_GE(leave_ms.size(), size_t(kLeavers / 2)) << "too few leavers got in";
    for (size_t k = 0; k < leave_ms.size(); ++k)
        EXPECT_LE(leave_ms[k], 1000) << "leaver " << k << " stayed in the game " << leave_ms[k] << " ms";

    // The host ends the game with players in it.
    child more[3];
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(spawn_bot(more[k], 50 + k));
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(poll_until([&] { return in_game(50 + k); }, 120)) << read_file(file(50 + k));
    const auto t0 = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(more[k].wait_exit(30));
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(more[k].exit_code(), 8) << read_file(file(50 + k));
        EXPECT_LE(ms, 1500) << "player " << k << " learnt of the host's end after " << ms << " ms";
    }
    stay.signal(SIGTERM);
    stay.wait_exit(30);
    server.wait_exit(30);
    relay.Stop();
    std::sort(leave_ms.begin(), leave_ms.end());
    std::printf("goodbyes at 30%% loss: %zu leavers gone from the host after %ld ms at most (median %ld ms)\n",
                leave_ms.size(), leave_ms.back(), leave_ms[leave_ms.size() / 2]);
}

} // namespace
