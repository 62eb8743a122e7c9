// A hostile host: a kit listener in this process that places its joiner and then sends it a world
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

#include "net/kit/mpioinet.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/transport/client.h"
#include "net/transport/session.h"
#include "net/transport/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/net_session_setup.h"
#include "tests/support/temp_dir.h"
#include "tools/mdbot/bot.h"

namespace {

constexpr uint32_t kEnd = 0xffffffffu;
constexpr int kWaitSeconds = 120;  // a guard against a hang on a loaded machine

enum class world_kind {
    garbage,  // snapshot chunks of bytes that are no world image, then the end
    none,     // no snapshot at all: the announcement follows the placement
    // A fresh world (WELCOME, the joiner alone in slot 0), then frames whose records are:
    bad_events,  // game events of every kind with garbage payloads: refused one by one
    bad_record,  // a record of a type nobody sends: the frame is refused, the game is lost
};

// The host's script, one step every 100 ms: a frame to every peer that spoke (its first
// sequenced message), ACCEPT to a JOIN, then after READY the placement (slot 0 asked for the
// world, the mask: slot 0 in the game, the joiner in slot 1), the world's chunks in slot 0's frame entries, the announcement, and
// frames on.
struct hostile_host {
    world_kind world;
    MPSessHndl listener = nullptr;
    std::mutex lock;
    MPSessHndl peer = nullptr;
    bool join_seen = false, ready_seen = false;
    std::atomic<bool> running{true};
    std::thread script;
    uint16_t port = 0;

    static int handler(MPSessHndl s, void* user, unsigned code, const void*, unsigned, void* sreq)
    {
        auto* h = static_cast<hostile_host*>(user);
        {
            std::lock_guard<std::mutex> g(h->lock);
            if (code == MP_SREQ_REMOTE_OPEN && h->peer == nullptr)
                h->peer = s;
            else if (code <= 0xffff && s == h->peer && (code >> 8) == CMSG_JOIN)
                h->join_seen = true;
            else if (code <= 0xffff && s == h->peer && (code >> 8) == CMSG_READY)
                h->ready_seen = true;
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }

    bool start()
    {
        port = free_udp_port();
        TLADDR local{};
        if (MPReqModuleInit() != 0 ||
            MPStrToTlAddr(("udp/127.0.0.1/" + std::to_string(port)).c_str(), &local) != 0)
            return false;
        listener = MPSessOpenEx(1, &local, nullptr, handler, this, kEnd);
        if (!listener)
            return false;
        script = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        uint8_t seq = 0;
        int step = 0;            // of the placement's script
        bool accepted = false;
        auto send = [&](MPSessHndl p, uint8_t kind, bool sequenced, const std::vector<uint8_t>& payload) {
            const uint8_t s = sequenced ? seq : SEQ_UNSEQUENCED;
            if (sequenced)
                seq = uint8_t((seq + 1) % SEQ_COUNT);
            MPCReqNoResp(p, uint32_t(kind) << 8 | s, payload.data(), uint32_t(payload.size()));
        };
        while (running.load()) {
            MPSessHndl p;
            bool join, ready;
            {
                std::lock_guard<std::mutex> g(lock);
                p = peer;
                join = join_seen;
                ready = ready_seen;
            }
            if (p) {
                if (join && !accepted) {
                    send(p, SMSG_ACCEPT, false, {4, 15});  // level 4, version 15
                    accepted = true;
                }
                if (ready && step == 0 && (world == world_kind::bad_events || world == world_kind::bad_record)) {
                    send(p, SMSG_WELCOME, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // slot 0, no limits
                    send(p, SMSG_PLAYER_JOINED, true, {1, 0, 6, 2, 'B', 'O', 'T'});
                    step = 20;
                } else if (step >= 20) {
                    // Slot 0's entry: unchanged input, then the records.
                    std::vector<uint8_t> f = {0x80};
                    if (world == world_kind::bad_record && step == 30) {
                        f.push_back(0x7e);  // no such record type
                        f.push_back(1);
                    } else if (world == world_kind::bad_events && step < 40) {
                        for (uint8_t type = 16; type <= 24; ++type) {  // 25 (pause) takes any byte
                            f.push_back(type);
                            for (int i = 0; i < REC_EVENT_BYTES[type - 16]; ++i)
                                f.push_back(uint8_t((i * 73 + type * 31 + step * 7) & 0x7f));
                        }
                    }
                    send(p, SMSG_FRAME, true, f);
                    ++step;
                } else if (!ready || step == 0) {
                    if (ready) {
                        send(p, SMSG_SNAPSHOT_REQ, true, {0, 0});             // slot 0 sends the world
                        send(p, SMSG_PLAYER_MASK, true, {0x01, 0x00, 0, 1});  // slot 0 in; joiner slot 1
                        step = 1;
                    } else {
                        send(p, SMSG_FRAME, true, {});  // no slot in the game yet
                    }
                } else if (world == world_kind::garbage && step <= 3) {
                    // Slot 0's entry: unchanged input, then a chunk (two of garbage, then the end).
                    std::vector<uint8_t> f = {0x80, REC_SNAPSHOT_CHUNK};
                    if (step < 3) {
                        f.push_back(200);
                        for (int i = 0; i < 200; ++i)
                            f.push_back(uint8_t(i * 37 + step * 11 + 1));
                    } else {
                        f.push_back(0);
                    }
                    send(p, SMSG_FRAME, true, f);
                    ++step;
                } else if (step < 10) {
                    std::vector<uint8_t> joined = {uint8_t((step + 1) % 128), 1, 6, 2, 'H', 'O', 'S', 'T'};
                    send(p, SMSG_FRAME, true, {0x80});
                    send(p, SMSG_PLAYER_JOINED, true, joined);
                    step = 10;
                } else {
                    send(p, SMSG_FRAME, true, {0x80, 0x80});  // slots 0 and 1
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~hostile_host()
    {
        running.store(false);
        if (script.joinable())
            script.join();
        if (listener)
            MPSessClose(listener);
        MPReqModuleCleanup();
    }
};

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
    if (!bot.spawn({bin + "/mdbot", "--server", "udp/127.0.0.1/" + std::to_string(port), "--out", out, "--data",
                    bin + "/../data", "--config", dir.path(), "--frames", std::to_string(frames), "--max-seconds",
                    std::to_string(kWaitSeconds)},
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
// and the bot plays on to its last frame; a frame with a record nobody sends ends the game, saying
// why (the bot exits as a lost connection).
TEST(HostileHost, MdbotRefusesBadRecordsAndEvents)
{
    const struct {
        world_kind world;
        const char* name;
        int code;
        const char* line;  // a line of the bot's record
    } cases[] = {
        {world_kind::bad_events, "bad events", BOT_DONE, "loss 0"},
        {world_kind::bad_record, "bad record", BOT_LOST, "lost bad frame from server"},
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

} // namespace
