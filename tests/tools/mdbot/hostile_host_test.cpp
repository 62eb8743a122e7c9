// A hostile host (a kit listener in this process) places its joiner and then sends it a world
// that is garbage, or announces it without sending any world. The joiner is mdbot (a child
// process) and the game's own session start in this process: each refuses the world with its
// reason and goes on (mdbot exits with BOT_BAD_WORLD, the session start returns 0 saying why).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/transport/client.h"
#include "net/transport/session.h"
#include "net/transport/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/hostile_kit_host.h"
#include "tests/support/net_session_setup.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"
#include "tools/mdbot/bot.h"

namespace {

constexpr int kWaitSeconds = 120;  // a guard against a hang on a loaded machine

using hostile::hostile_host;
using hostile::world_kind;

std::string read_all(const std::string& path) { return read_file(path); }
// The joiner refuses these worlds before it plays.
const struct {
    world_kind world;
    const char* name;
    const char* why;  // the start of the reason the joiner gives
} kWorlds[] = {
    {world_kind::garbage, "garbage", "bad world from server: "},
    {world_kind::none, "none", "no world from server"},
};

// mdbot joining the host of the test on `port` for `frames` frames, waited for until it exits
// (false when it does not within its bound).
bool run_bot(child& bot, uint16_t port, const temp_dir& dir, const std::string& out, int frames)
{
    const std::string bin = MD_BIN_DIR;
    // A host that falls silent is given up after 3 s.
    if (!bot.spawn({bin + "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(port), "--out", out, "--data",
                    bin + "/../data", "--config", dir.path(), "--frames", std::to_string(frames), "--max-seconds",
                    std::to_string(kWaitSeconds), "--timeout", "NetClientSilenceMs=3000"},
                   dir.path() + "/bot.log"))
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds + 30);
    while (!bot.exited() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return bot.exited();
}

TEST(HostileHost, MdbotRefusesTheWorldAndExitsWithItsCode)
{
    for (const auto& c : kWorlds) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        hostile_host host{c.world};
        ASSERT_TRUE(host.start());
        const std::string out = dir.path() + "/bot.txt";
        child bot;
        ASSERT_TRUE(run_bot(bot, host.port, dir, out, 50)) << read_all(out);
        EXPECT_EQ(bot.exit_code(), BOT_BAD_WORLD) << read_all(out) << read_all(dir.path() + "/bot.log");
        EXPECT_NE(read_all(out).find(std::string("bad_world ") + c.why), std::string::npos) << read_all(out);
    }
}

// Records from the host after a good start: events with garbage payloads are refused one by one
// and the bot plays on to its last frame; a frame with a record nobody sends makes the bot ask for
// its world again, and when none comes while the host talks the game ends saying why (the bot
// exits as a lost connection). A game the host ends after a few frames ends the bot
// with the exit code of the reason its "lost" line names. A player that found the loss itself
// tells the host why in its goodbye; one the host ended sends none.
TEST(HostileHost, MdbotEndsWithTheCodeOfTheReasonItNames)
{
    const struct {
        world_kind world;
        const char* name;
        int code;
        const char* line;  // a line of the bot's record
        int goodbye;       // the reason of the bot's goodbye the host got (-1 none)
    } cases[] = {
        {world_kind::bad_events, "bad events", BOT_DONE, "loss 0", NET_END_LEAVE_TAKEN},
        {world_kind::bad_record, "bad record", BOT_LOST, "\nlost bad frame from server\n", NET_END_BAD_FRAME},
        {world_kind::drops_out_of_step, "dropped as out of step", BOT_OUT_OF_STEP,
         "\nlost your game fell out of step\n", -1},
        {world_kind::quits, "the host quits", BOT_HOST_QUIT, "\nlost the host ended the game\n", -1},
        {world_kind::falls_silent, "the host falls silent", BOT_LOST, "\nlost no answer from server\n",
         NET_END_NO_ANSWER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        hostile_host host{c.world};
        ASSERT_TRUE(host.start());
        const std::string out = dir.path() + "/bot.txt";
        child bot;
        ASSERT_TRUE(run_bot(bot, host.port, dir, out, 30)) << read_all(out);
        EXPECT_EQ(bot.exit_code(), c.code) << read_all(out) << read_all(dir.path() + "/bot.log");
        EXPECT_NE(read_all(out).find(c.line), std::string::npos) << read_all(out);
        if (c.goodbye >= 0)
            EXPECT_TRUE(poll_until([&] { return host.goodbye.load() == c.goodbye; }, 10)) << host.goodbye.load();
        else
            EXPECT_EQ(host.goodbye.load(), -1);
    }
}

// A host that tells the player its leave before the goodbye that says why: the bot ends as dropped
// or, when the goodbye came in time, as out of step; its words and exit code agree either way.
TEST(HostileHost, MdbotsWordsAndExitCodeAgreeWhenTheLeaveComesFirst)
{
    temp_dir dir;
    hostile_host host{world_kind::left_before_bye};
    ASSERT_TRUE(host.start());
    const std::string out = dir.path() + "/bot.txt";
    child bot;
    ASSERT_TRUE(run_bot(bot, host.port, dir, out, 30)) << read_all(out);
    const std::string record = read_all(out);
    if (bot.exit_code() == BOT_OUT_OF_STEP) {
        EXPECT_NE(record.find("\nlost your game fell out of step\n"), std::string::npos) << record;
    } else {
        EXPECT_EQ(bot.exit_code(), BOT_LOST) << record;
        EXPECT_NE(record.find("\nlost dropped by the server\n"), std::string::npos) << record;
    }
}

TEST(HostileHost, TheGamesSessionStartFailsSayingWhy)
{
    for (const auto& c : kWorlds) {
        SCOPED_TRACE(c.name);
        hostile_host host{c.world};
        ASSERT_TRUE(host.start());
        temp_dir dir;
        setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        setenv("MURK_UDP_SERVER", ("udp/127.0.0.1/" + std::to_string(host.port)).c_str(), 1);
        net_session_setup(2, 6, 1, "JOINER");
        client_hooks.world_start = nullptr;  // the simulation's own world start and its check
        net_session_timing.close_wait_ms = 0;
        EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0);
        EXPECT_EQ(std::string(net_session_status()).rfind(c.why, 0), 0u) << net_session_status();
        net_session(NET_SESSION_STOP);
        net_session_hooks_clear();
        unsetenv("MURK_UDP_SERVER");
    }
}

// A server of the next protocol version refuses the join, or accepts it naming its version: mdbot
// exits with its own code and a line naming both versions; the game's session start fails naming
// both and says which version the host speaks.
TEST(HostileHost, AServerOfTheNextVersionIsNamedWithBoth)
{
    const unsigned next = MD_PROTOCOL_VERSION + 1;
    const std::string line = "refused_version server " + std::to_string(next) + " bot " +
                             std::to_string(MD_PROTOCOL_VERSION);
    const std::string status =
        "host has version " + std::to_string(next) + " and you " + std::to_string(MD_PROTOCOL_VERSION);
    for (world_kind w : {world_kind::refuses_next_version, world_kind::accepts_next_version}) {
        SCOPED_TRACE(w == world_kind::refuses_next_version ? "refuses" : "accepts");
        {
            temp_dir dir;
            hostile_host host{w};
            ASSERT_TRUE(host.start());
            const std::string out = dir.path() + "/bot.txt";
            child bot;
            ASSERT_TRUE(run_bot(bot, host.port, dir, out, 20)) << read_all(out);
            EXPECT_EQ(bot.exit_code(), BOT_VERSION) << read_all(out) << read_all(dir.path() + "/bot.log");
            EXPECT_NE(read_all(out).find(line), std::string::npos) << read_all(out);
        }
        hostile_host host{w};
        ASSERT_TRUE(host.start());
        temp_dir dir;
        setenv("MURKDEPTH_CONFIG", dir.path().c_str(), 1);
        setenv("MURK_UDP_SERVER", ("udp/127.0.0.1/" + std::to_string(host.port)).c_str(), 1);
        net_session_setup(2, 6, 1, "JOINER");
        net_session_timing.close_wait_ms = 0;
        EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0);
        EXPECT_EQ(net_session_status(), status);
        EXPECT_TRUE(net_session_refused());
        EXPECT_EQ(net_session_refused_version(), next);
        net_session(NET_SESSION_STOP);
        net_session_hooks_clear();
        unsetenv("MURK_UDP_SERVER");
    }
}

} // namespace
