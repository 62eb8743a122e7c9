// Joins through loss: mdserver behind the seeded lossy relay, and 100 mdbot players that join one
// after another, each leaving again once it played a few frames, at 10% and at 30% loss each way
// (the two runs side by side, each with a server and a relay of its own). A player that stays the
// whole run, on a clean link to the server, gives each joiner the world: the loss is the joiner's
// link, both ways, as when one player's line is bad. A join counts when the bot's session start put it in
// the game within 10 s (its own measure, from the first try to the player in the game).
//   Goal: 100 of 100 at 10% loss, at least 97 of 100 at 30%.
// The counts and times are printed.
#include "tests/support/poll_until.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_relay.h"

namespace {

constexpr int kJoins = 100;
constexpr long kJoinBoundMs = 10000;
constexpr int kBotSeconds = 60;  // each joiner's own bound (--max-seconds)
constexpr const char* kLevel = "4";

// What a bot's record says of its join: the time its start took, or why it failed.
struct join_outcome {
    long ms = -1;  // -1: not joined
    std::string failed;
    bool ended = false;
    std::string record;  // the record of a join that failed, for the report
};

join_outcome read_outcome(const std::string& path)
{
    join_outcome o;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "joined_ms")
            s >> o.ms;
        else if (tag == "failed" || tag == "refused")
            std::getline(s, o.failed), o.failed = tag + o.failed;
        else if (tag == "end")
            o.ended = true;
    }
    return o;
}

struct loss_run {
    double loss;
    uint64_t seed;
    temp_dir dir;
    child server, anchor;
    std::unique_ptr<md_test::UdpRelay> relay;
    std::vector<join_outcome> outcomes;
    std::string problem;  // set when the run itself could not go on
    std::string server_log;
    std::string line_;

    std::string file(int i) const { return dir.path() + "/bot" + std::to_string(i) + ".txt"; }
    std::string log(int i) const { return dir.path() + "/bot" + std::to_string(i) + ".log"; }

    std::vector<std::string> bot_args(int i, const std::string& frames, uint16_t to) const
    {
        return {MD_BIN_DIR "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(to), "--out", file(i),
                "--data", MD_BIN_DIR "/../data", "--config", dir.path(), "--name", "J" + std::to_string(i), "--seed",
                std::to_string(5000 + i), "--frames", frames, "--max-seconds", std::to_string(kBotSeconds),
                "--level", kLevel};
    }

    void run()
    {
        const uint16_t port = free_udp_port();
        if (!server.spawn({MD_BIN_DIR "/mdserver", "--port", std::to_string(port), "--level", kLevel, "--data", MD_BIN_DIR "/../data"},
                          dir.path() + "/server.log") ||
            !poll_until([&] { return read_file(dir.path() + "/server.log").find("listening") != std::string::npos; },
                        30)) {
            problem = "mdserver did not start: " + read_file(dir.path() + "/server.log");
            return;
        }
        md_test::UdpRelayConfig rc;
        rc.upstreamPort = port;
        rc.seed = seed;
        rc.loss = loss;
        rc.maxClients = kJoins + 1;  // every joiner comes from an address of its own
        relay = std::make_unique<md_test::UdpRelay>(rc);
        if (!relay->Start()) {
            problem = "the relay did not start";
            return;
        }
        // The player that stays: it gives every joiner the world.
        std::vector<std::string> a = bot_args(0, "0", port);
        a.insert(a.end(), {"--max-seconds", "900"});
        if (!anchor.spawn(a, log(0)) ||
            !poll_until([&] { return read_outcome(file(0)).ms >= 0 || anchor.exited(); }, 120) ||
            read_outcome(file(0)).ms < 0) {
            problem = "the first player did not join: " + read_file(file(0)) + read_file(log(0));
            return;
        }
        for (int i = 1; i <= kJoins; ++i) {
            child bot;
            if (!bot.spawn(bot_args(i, "0", relay->Port()), log(i))) {
                problem = "mdbot did not start";
                return;
            }
            // In the game, or failed; then it leaves (told to stop) and the next one comes.
            poll_until([&] {
                const join_outcome o = read_outcome(file(i));
                return o.ms >= 0 || o.ended || bot.exited();
            }, kBotSeconds + 30);
            bot.signal(SIGTERM);
            bot.wait_exit(30);
            outcomes.push_back(read_outcome(file(i)));
            if (outcomes.back().ms < 0 || outcomes.back().ms > kJoinBoundMs)
                outcomes.back().record = read_file(file(i));
        }
        server_log = read_file(dir.path() + "/server.log");
        anchor.signal(SIGTERM);
        anchor.wait_exit(30);
        relay->Stop();
        server.signal(SIGTERM);
        server.wait_exit(30);
    }

    int within_bound() const
    {
        return int(std::count_if(outcomes.begin(), outcomes.end(),
                                 [](const join_outcome& o) { return o.ms >= 0 && o.ms <= kJoinBoundMs; }));
    }
    void report(const char* name)
    {
        std::vector<long> ms;
        for (const join_outcome& o : outcomes)
            if (o.ms >= 0)
                ms.push_back(o.ms);
        std::sort(ms.begin(), ms.end());
        const auto at = [&](double q) { return ms.empty() ? -1L : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
        std::printf("lossy joins, %s loss each way: %d of %zu in the game within %ld ms (%zu joined; median %ld ms, "
                    "90%% %ld ms, slowest %ld ms)\n",
                    name, within_bound(), outcomes.size(), kJoinBoundMs, ms.size(), at(0.5), at(0.9),
                    ms.empty() ? -1L : ms.back());
        bool any = false;
        for (size_t i = 0; i < outcomes.size(); ++i)
            if (outcomes[i].ms < 0 || outcomes[i].ms > kJoinBoundMs) {
                any = true;
                std::printf("  join %zu: %s\n%s", i + 1,
                            outcomes[i].ms >= 0 ? ("took " + std::to_string(outcomes[i].ms) + " ms").c_str()
                                                : outcomes[i].failed.c_str(),
                            outcomes[i].record.c_str());
            }
        // What the host did with the players that did not get in.
        if (any)
            for (std::istringstream in(server_log); std::getline(in, line_);)
                if ((line_.find("dropped") != std::string::npos || line_.find("refused") != std::string::npos) &&
                    line_.find("nothing heard for 9 s") == std::string::npos &&
                    line_.find("closed: no slot") == std::string::npos)
                    std::printf("  %s\n", line_.c_str());
        std::fflush(stdout);
    }
};

TEST(LossyJoins, JoinsSurviveTenAndThirtyPercentLoss)
{
    loss_run ten{0.10, 0x6a6f696e3130ull}, thirty{0.30, 0x6a6f696e3330ull};
    std::thread a([&] { ten.run(); }), b([&] { thirty.run(); });
    a.join();
    b.join();
    ASSERT_EQ(ten.problem, "");
    ASSERT_EQ(thirty.problem, "");
    ten.report("10%");
    thirty.report("30%");
    EXPECT_EQ(ten.within_bound(), kJoins);
    EXPECT_GE(thirty.within_bound(), 97);
}

} // namespace
