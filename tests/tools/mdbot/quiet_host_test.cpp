// mdbot against a host that places the player and then says nothing: the bot leaves the join at
// its own bounds (the server's silence, --max-seconds) and at SIGTERM, with its exit code.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/session.h"
#include "tests/support/child_process.h"
#include "tests/support/quiet_kit_host.h"
#include "tests/support/temp_dir.h"
#include "tools/mdbot/bot.h"

namespace {

TEST(MdbotQuietHost, TheJoinEndsAtTheBotsBoundsAndAtSigterm)
{
    struct row {
        const char* name;
        const char* max_seconds;
        bool sigterm;      // sent 300 ms after the placement
        int code;          // exit code
        const char* line;  // in the record
        const char* said;  // on stderr ("": nothing about the join)
        int within;        // seconds from the placement to the exit
        std::vector<std::string> more;  // further options
    } rows[] = {
        {"the server's silence", "300", false, BOT_FAILED, "failed the host did not announce you",
         "mdbot: cannot join udp/127.0.0.1/", 10 + 5, {}},
        // Well under the default bound of 10 s.
        {"the server's silence, bound by --timeout", "300", false, BOT_FAILED, "failed the host did not announce you",
         "mdbot: cannot join udp/127.0.0.1/", 4,
         {"--timeout", "NetJoinSilenceMs=1000"}},
        {"--max-seconds", "3", false, BOT_TIMED_OUT, "failed cancelled", "mdbot: cannot join udp/127.0.0.1/", 5, {}},
        {"SIGTERM", "300", true, BOT_DONE, "failed cancelled", "", 2, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        quiet_kit_host host(quiet_kit_host::WELCOME);
        ASSERT_FALSE(host.address.empty());
        child bot;
        const std::string out = dir.path() + "/bot.txt";
        std::vector<std::string> args = {MD_BIN_DIR "/mdbot", "--server", host.address, "--out", out, "--data",
                                         MD_BIN_DIR "/../data", "--config", dir.path(), "--max-seconds", r.max_seconds};
        args.insert(args.end(), r.more.begin(), r.more.end());
        ASSERT_TRUE(bot.spawn(args, dir.path() + "/bot.log"));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!host.placed.load() && !bot.exited() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(host.placed.load()) << read_file(out) << read_file(dir.path() + "/bot.log");
        const auto placed = std::chrono::steady_clock::now();
        if (r.sigterm) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            bot.signal(SIGTERM);
        }
        ASSERT_TRUE(bot.wait_exit(r.within)) << "still joining " << r.within << " s after the placement";
        EXPECT_LT(std::chrono::steady_clock::now() - placed, std::chrono::seconds(r.within));
        EXPECT_EQ(bot.exit_code(), r.code) << read_file(out);
        EXPECT_NE(read_file(out).find(r.line), std::string::npos) << read_file(out);
        const std::string log = read_file(dir.path() + "/bot.log");
        if (*r.said == 0) {
            EXPECT_EQ(log.find("cannot join"), std::string::npos) << log;
        } else {
            // One line: the game and why, the record's reason or the bound that ended the wait.
            const size_t at = log.find(r.said);
            ASSERT_NE(at, std::string::npos) << log;
            const std::string line = log.substr(at, log.find('\n', at) - at);
            const std::string why = r.code == BOT_TIMED_OUT ? "out of time (--max-seconds)"
                                                            : std::string(r.line).substr(sizeof "failed");
            EXPECT_EQ(line, "mdbot: cannot join " + host.address + ": " + why) << log;
        }
    }
}

// A bad time-out is refused with the reason.
TEST(MdbotOptions, BadTimeoutIsRefusedWithTheReason)
{
    std::string output;
    EXPECT_EQ(run_program(MD_BIN_DIR "/mdbot", {"--timeout", "NetJoinSilenceMs=99"}, &output), 2);
    EXPECT_NE(output.find("NetJoinSilenceMs=99 is out of range (100-600000 ms)"), std::string::npos) << output;
}

} // namespace
