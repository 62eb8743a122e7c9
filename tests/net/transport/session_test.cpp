// Session start and stop over the DirectPlay-like layer on loopback: a hosted game joined by its
// own client, a join of a dedicated host in a second process, scripted hosts that never accept
// or refuse, the host-only start, the stop's clearing, and the start failures that open nothing.
#include "net/kit/mpioinet.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq_hndl.h"
#include "net/kit/mprq.h"
#include "net/transport/dplay_game.h"
#include "net/transport/services.h"
#include "net/transport/session.h"
#include "net/transport/transport.h"
#include "platform/dplay/dplay.h"
#include "platform/settings.h"
#include "shell/services.h"
#include "system/cmdline.h"
#include "shell/input_timer.h"
#include "shell/settings.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"
#include "system/input_ring.h"
#include "tests/support/kit_ack_dropper.h"
#include "tests/support/net_session_setup.h"
#include "tests/support/quiet_kit_host.h"
#include "tests/support/sim_world.h"
#include "platform/net_timeouts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* CHILD_ENV = "MURK_SESSION_TEST_CHILD";

int screen_resets = 0;
int log_clears = 0;

// The 100 ms send tick of the input timer, driven faster by a thread of the test.
struct ticker {
    std::atomic<bool> run{true};
    std::thread t{[this] {
        while (run.load()) {
            client_send_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }};
    ~ticker() { stop(); }
    void stop()
    {
        run.store(false);
        if (t.joinable())
            t.join();
    }
};

template <class F>
bool eventually(F f, int ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Chooses the listed session whose tag is `tag`; false when it is not listed.
bool choose_tag(uint32_t tag)
{
    return eventually(
        [tag] {
            dplay_enum_sessions();
            for (int32_t i = 0; i < session_list.count; ++i)
                if (session_list.entries[i].tag == tag) {
                    session_list.chosen = i;
                    return true;
                }
            return false;
        },
        10000);
}

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::string config = [] {
            char dir[] = "/tmp/md_session_test_XXXXXX";
            return std::string(mkdtemp(dir) ? dir : "/tmp");
        }();
        setenv("MURKDEPTH_CONFIG", config.c_str(), 0);
        // A port range of this process (a child inherits it), away from the layer's default one and
        // below the ephemeral ports that clients bind (others' probes never reach them).
        if (!getenv("MURK_DP_PORTS")) {
            const int lo = 8000 + int(getpid() % 500) * 16;
            setenv("MURK_DP_PORTS", (std::to_string(lo) + "-" + std::to_string(lo + 15)).c_str(), 1);
        }
    }

    void SetUp() override
    {
        game_flags = 0;
        render_suppress = 0;
        sim_suspend = 0;
        std::strcpy(MyServerName, "reef");
        net_session_setup(0, 3, 0, "diver");
        net_services.session.screen_mode_reset = [] { ++screen_resets; };
        net_services.session.message_log_clear = [] { ++log_clears; };
        net_session_timing.close_wait_ms = 0;
        screen_resets = log_clears = 0;
        dplay_startup_shutdown(1);
        ASSERT_TRUE(dplay_ready.load());
    }

    void TearDown() override
    {
        net_session(2);
        dplay_startup_shutdown(2);
        net_session_hooks_clear();
        direct_udp_server[0] = 0;
    }
};

// A host made by the test from the layer's calls: it sends its clients a sequenced message (so
// that the join handshake starts) and then either ignores every JOIN or refuses it. It records what the client sent.
struct scripted_host {
    // REFUSE_PLACED: accepts, places the joiner by a mask (sequenced number 1) at its READY, then
    // refuses it, as a host does whose world cannot reach the joiner in time.
    // OLD_EMPTY, OLD_ACCEPTS: a host of protocol 15, whose sequenced messages carry no round:
    // empty frames only, or frames of two bytes and a two-byte accept of version 15.
    enum mode_t { SILENT, REFUSE, REFUSE_PLACED, OLD_EMPTY, OLD_ACCEPTS } mode;
    dp_object* o = nullptr;
    dp_event ev;
    uint32_t tag = 0;
    std::atomic<bool> run{true};
    std::atomic<bool> placed{false};
    std::mutex m;
    std::vector<std::vector<uint8_t>> joins;  // under m
    std::thread t;

    scripted_host(mode_t md, const char letters[4]) : mode(md)
    {
        EXPECT_EQ(dp_create(&o), DP_OK);
        struct pick {
            static bool cb(const dp_guid* p, const void* c, uint32_t n, const char*, uint32_t, void* ctx)
            {
                if (!(*p == dp_provider_ipx))
                    return true;
                static_cast<std::vector<uint8_t>*>(ctx)->assign(static_cast<const uint8_t*>(c),
                                                                 static_cast<const uint8_t*>(c) + n);
                return false;
            }
        };
        std::vector<uint8_t> conn;
        EXPECT_EQ(o->EnumConnections(nullptr, pick::cb, &conn, DP_CONNECTION_DIRECTPLAY), DP_OK);
        EXPECT_EQ(o->InitializeConnection(conn.data(), uint32_t(conn.size()), 0), DP_OK);
        dp_session_desc d;
        d.flags = DP_SESSION_CLIENTSERVER | DP_SESSION_KEEPALIVE;
        d.application = dplay_application_guid;
        d.max_players = 16;
        std::memcpy(d.name, letters, 4);
        std::strcpy(d.name + 4, "SCRIPTED");
        tag = tag_from_chars(uint8_t(letters[0]), uint8_t(letters[1]), uint8_t(letters[2]), uint8_t(letters[3]));
        EXPECT_EQ(o->Open(&d, DP_OPEN_CREATE), DP_OK);
        uint32_t id = 0;
        EXPECT_EQ(o->CreatePlayer(&id, &ev, DP_PLAYER_SERVERPLAYER), DP_OK);
        t = std::thread([this] { loop(); });
    }
    ~scripted_host()
    {
        run.store(false);
        ev.set();
        t.join();
        o->Release();
    }
    size_t join_count()
    {
        std::lock_guard<std::mutex> g(m);
        return joins.size();
    }
    std::vector<uint8_t> first_join()
    {
        std::lock_guard<std::mutex> g(m);
        return joins.empty() ? std::vector<uint8_t>{} : joins.front();
    }

    void loop()
    {
        uint8_t buf[512];
        while (run.load()) {
            ev.wait(10);
            // Until the first JOIN: sequenced message 0 (an empty frame) to every player, again
            // and again, as a client may not be able to take it the moment it is created.
            if (join_count() == 0) {
                const uint8_t frame[4] = {0, SMSG_FRAME, 0, 0};  // number 0 of round 0
                const uint8_t old_frame[4] = {0, SMSG_FRAME, 0x80, 0x80};
                o->Send(DP_ID_SERVERPLAYER, DP_ID_ALLPLAYERS, 0, mode == OLD_ACCEPTS ? old_frame : frame,
                        mode == OLD_EMPTY ? 2 : 4);
            }
            uint32_t from = 0, to = 0, size = sizeof buf;
            while (o->Receive(&from, &to, DP_RECEIVE_ALL, buf, &size) == DP_OK) {
                if (from != DP_ID_SYSMSG && size >= 2 && buf[1] == CMSG_JOIN) {
                    {
                        std::lock_guard<std::mutex> g(m);
                        joins.emplace_back(buf, buf + size);
                    }
                    if (mode == REFUSE) {
                        const uint8_t refuse[2] = {SEQ_UNSEQUENCED, SMSG_REFUSE};
                        o->Send(DP_ID_SERVERPLAYER, from, 0, refuse, sizeof refuse);
                    }
                    if (mode == OLD_ACCEPTS) {
                        const uint8_t accept[4] = {SEQ_UNSEQUENCED, SMSG_ACCEPT, 0, 15};
                        o->Send(DP_ID_SERVERPLAYER, from, 0, accept, sizeof accept);
                    }
                    if (mode == REFUSE_PLACED) {
                        const uint8_t accept[NET_HEADER_BYTES + smsg_accept_msg::bytes] = {
                            SEQ_UNSEQUENCED, SMSG_ACCEPT, 0, MD_PROTOCOL_VERSION, 0, 1, 2, 3, 4, 5, 6, 7, 8};
                        o->Send(DP_ID_SERVERPLAYER, from, 0, accept, sizeof accept);
                    }
                }
                if (from != DP_ID_SYSMSG && size >= 2 && buf[1] == CMSG_READY && mode == REFUSE_PLACED &&
                    !placed.exchange(true)) {
                    const uint8_t mask[8] = {1, SMSG_PLAYER_MASK, 0, 0, 0x01, 0x00, 1, 1};
                    o->Send(DP_ID_SERVERPLAYER, DP_ID_ALLPLAYERS, 0, mask, sizeof mask);
                    const uint8_t refuse[4] = {SEQ_UNSEQUENCED, SMSG_REFUSE, NET_END_WORLD_TOO_LARGE, MD_PROTOCOL_VERSION};
                    o->Send(DP_ID_SERVERPLAYER, from, 0, refuse, sizeof refuse);
                }
                size = sizeof buf;
            }
        }
    }
};

void expect_stopped()
{
    EXPECT_EQ(game_flags & GAME_FLAG_SESSION, 0u);
    EXPECT_FALSE(session_ready.load());
    EXPECT_FALSE(dplay_threads_running());
    EXPECT_EQ(dplay_server, nullptr);
    EXPECT_FALSE(dplay_hosting);
    EXPECT_FALSE(dplay_client_can_send());
    EXPECT_EQ(kit_session, nullptr);
}

TEST_F(SessionTest, HostAndPlayReachesReadyWithTheOwnClientInTheGame)
{
    ticker tick;
    ASSERT_EQ(net_session(576), 1) << net_session_status();
    EXPECT_TRUE(session_ready.load());
    EXPECT_EQ(client_join_state.load(), JOIN_JOINED);
    EXPECT_TRUE(dplay_hosting);
    EXPECT_EQ(game_flags & GAME_FLAG_SESSION, 0x02u);
    EXPECT_EQ(screen_resets, 1);
    // The session is listed under the upper-cased server name and found by its random tag.
    EXPECT_STREQ(MyServerName, "REEF");
    EXPECT_STREQ(ShipName, "DIVER");
    ASSERT_GE(session_list.chosen, 0);
    const session_entry& e = session_list.entries[session_list.chosen];
    EXPECT_EQ(e.tag, own_session_tag);
    EXPECT_STREQ(e.name, "REEF");
    EXPECT_EQ(e.kind, 1u);
    for (int shift = 0; shift < 32; shift += 8) {
        const uint8_t letter = uint8_t(own_session_tag >> shift);
        EXPECT_TRUE(letter >= 'A' && letter <= 'X') << int(letter);
    }
    // The host placed exactly one player: the own client, with the JOIN's colour, ship and name.
    // The host's tick marks the slot in the game after it sent the announcement that ended the
    // handshake, so the test waits for the mark (a few ticks at most).
    auto count_in_game = [] {
        int n = 0;
        for (const auto& s : server_player_slots)
            n += s.in_game.load() != 0;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_in_game() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int in_game = 0;
    for (const auto& s : server_player_slots)
        if (s.in_game.load()) {
            ++in_game;
            EXPECT_STREQ(s.name, "DIVER");
            EXPECT_EQ(s.colour, 3);
            EXPECT_EQ(s.ship_code, 1);
        }
    EXPECT_EQ(in_game, 1);
    // Frames keep arriving while the host ticks.
    const uint32_t w = input_frame_ring.write_index.load();
    EXPECT_TRUE(eventually([w] { return input_frame_ring.write_index.load() != w; }));
    tick.stop();

    // The stop clears every table.
    ASSERT_TRUE(record_ring_put(REC_CHAT, reinterpret_cast<const uint8_t*>("\x01x"), 2));
    kill_limit = 5;
    time_limit_ticks = 7;
    player_drop_flags[3].store(1);
    log_clears = screen_resets = 0;
    EXPECT_EQ(net_session(2), 1);
    expect_stopped();
    EXPECT_EQ(client_join_state.load(), JOIN_WAITING);
    for (const auto& s : server_player_slots) {
        EXPECT_EQ(s.id.load(), 0u);
        EXPECT_EQ(s.in_game.load(), 0u);
    }
    for (const auto& f : player_drop_flags)
        EXPECT_EQ(f.load(), 0);
    EXPECT_EQ(session_list.count, 0);
    EXPECT_EQ(session_list.chosen, 0);
    EXPECT_EQ(record_ring.count.load(), 0u);
    EXPECT_EQ(input_frame_ring.write_index.load(), 0u);
    EXPECT_EQ(input_frame_ring.read_index.load(), 0u);
    EXPECT_EQ(input_frame_ring.pending_ticks.load(), 0u);
    EXPECT_EQ(server_tick_count.load(), 0u);
    for (const auto& j : slot_join_state)
        EXPECT_EQ(j.load(), SERVER_JOIN_IDLE);
    EXPECT_EQ(snapshot_donor_slot.load(), -1);
    EXPECT_TRUE(first_message_pending.load());
    EXPECT_FALSE(first_message_seen.load());
    EXPECT_EQ(net_loss_count.load(), 0u);
    EXPECT_EQ(net_own_slot, 0);
    EXPECT_EQ(kill_limit, 0);
    EXPECT_EQ(time_limit_ticks, 0u);
    EXPECT_EQ(log_clears, 1);
    EXPECT_EQ(screen_resets, 1);
    // A second stop finds nothing to do.
    EXPECT_EQ(net_session(2), 1);
    EXPECT_EQ(log_clears, 1);
}

// The client layer's transmit, wrapped: while `slow_sends` is set, the first send lasts 400 ms
// after it went out, as a send may on a busy machine.
void (*unwrapped_transmit)(const uint8_t*, uint32_t) = nullptr;
std::atomic<bool> slow_sends{false}, slow_send_started{false}, slow_send_ended{false};

void slow_transmit(const uint8_t* message, uint32_t length)
{
    unwrapped_transmit(message, length);
    if (slow_sends.load() && !slow_send_started.exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        slow_send_ended.store(true);
    }
}

// A stop while the send tick is in the middle of a send: the stop waits for that tick before it
// clears the send store and numbers the tick goes on to write.
TEST_F(SessionTest, StopClearsTheTablesOnlyAfterTheSendTickUnderWay)
{
    unwrapped_transmit = net_transport_io.client_transmit;
    ASSERT_NE(unwrapped_transmit, nullptr);
    net_transport_io.client_transmit = slow_transmit;  // before the tick's thread reads it
    slow_sends = slow_send_started = slow_send_ended = false;
    {
        ticker tick;
        ASSERT_EQ(net_session(576), 1) << net_session_status();
        slow_sends = true;
        ASSERT_TRUE(eventually([] { return slow_send_started.load(); }));
        EXPECT_EQ(net_session(2), 1);
        EXPECT_TRUE(slow_send_ended.load()) << "the stop returned while a send tick was still sending";
        expect_stopped();
        slow_sends = false;
    }
    net_transport_io.client_transmit = unwrapped_transmit;
}

// The input timer's thread (controls, the send tick in a session or the single-play frame without
// one), the DirectPlay-like receive threads and the main thread stepping the world while it
// starts and stops a hosted game twice: the world runs on throughout, and ThreadSanitizer (this
// program runs under it) sees no race between them.
TEST_F(SessionTest, TheWorldRunsWhileAHostedGameStartsAndStops)
{
    sim_world_empty();
    sim_check_handler_set([](int check) { ADD_FAILURE() << "simulation check " << check; });
    game_flags = GAME_FLAG_MULTIPLAYER_RULES;
    for (int k = 0; k < 6; ++k)
        object_spawn(float(k) * 400.0f, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(1 + k % 6), uint8_t(1 + k % 6), 0, 1);
    // The timer thread, stopped however the test ends.
    struct timer_thread {
        std::atomic<bool> run{true};
        std::thread t{[this] {
            while (run.load()) {
                input_timer_tick();
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }};
        ~timer_thread()
        {
            run.store(false);
            t.join();
        }
    };
    // The program's hook: the timer's send tick in a session.
    shell_services.client_send_tick = client_send_tick;
    std::optional<timer_thread> timer;
    timer.emplace();
    uint32_t ticks = 0;
    // Steps the world through every pending tick for `ms` milliseconds, as the main loop does.
    auto step = [&ticks](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            while (input_frame_ring.pending_ticks.load() > 0) {
                ticks_due = 1;
                world_tick();
                ++ticks;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint32_t before = ticks;
        EXPECT_TRUE(eventually([&] {
            step(50);
            return ticks > before;
        })) << "single play: the timer's frames";
        ASSERT_EQ(net_session(576), 1) << net_session_status();
        const uint32_t hosted = ticks;
        EXPECT_TRUE(eventually([&] {
            step(50);
            return ticks > hosted + 8;
        })) << "the session's frames";
        EXPECT_EQ(net_session(2), 1);
    }
    step(400);
    timer.reset();
    shell_services.client_send_tick = nullptr;
    sim_check_handler_set(nullptr);
    game_flags = 0;
}

// The child process of JoinReachesReadyAtADedicatedHostInAnotherProcess: hosts only (578) under
// the server name the parent passes, ticks until its standard input closes, and exits 0 when a
// player was in its game.
TEST_F(SessionTest, ChildHostsOnly)
{
    const char* name = getenv(CHILD_ENV);
    if (!name)
        GTEST_SKIP() << "runs as the child of the join test";
    std::strncpy(MyServerName, name, sizeof MyServerName - 1);
    ASSERT_EQ(net_session(578), 1);
    bool seen = false;
    {
        ticker tick;
        std::thread eof([] {
            char c;
            while (read(0, &c, 1) > 0) {
            }
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& s : server_player_slots)
                seen = seen || s.in_game.load() != 0;
            if (seen)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        eof.join();  // the parent closes the pipe once its join is done
        tick.stop();
    }
    net_session(2);
    std::_Exit(seen ? 0 : 1);
}

TEST_F(SessionTest, JoinReachesReadyAtADedicatedHostInAnotherProcess)
{
    if (getenv(CHILD_ENV))
        GTEST_SKIP();
    const std::string name = "HOST" + std::to_string(getpid() % 100000);
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fd[0], 0);
    posix_spawn_file_actions_addclose(&fa, pipe_fd[1]);
    setenv(CHILD_ENV, name.c_str(), 1);
    std::string self(4096, '\0');
    self.resize(size_t(readlink("/proc/self/exe", self.data(), self.size())));
    std::string filter = "--gtest_filter=SessionTest.ChildHostsOnly";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &fa, nullptr, argv, environ);
    unsetenv(CHILD_ENV);
    posix_spawn_file_actions_destroy(&fa);
    close(pipe_fd[0]);
    ASSERT_EQ(spawned, 0);

    const bool listed = eventually([&name] {
        dplay_enum_sessions();
        for (int32_t i = 0; i < session_list.count; ++i)
            if (name == session_list.entries[i].name) {
                session_list.chosen = i;
                return true;
            }
        return false;
    });
    int result = 0;
    if (listed) {
        ticker tick;
        result = net_session(577);
        EXPECT_EQ(result, 1) << net_session_status();
        EXPECT_TRUE(session_ready.load());
        EXPECT_FALSE(dplay_hosting);
        EXPECT_EQ(client_join_state.load(), JOIN_JOINED);
        tick.stop();
        net_session(2);
    }
    close(pipe_fd[1]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(listed) << "the child's session was never listed";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the child saw no player in its game";
}

TEST_F(SessionTest, JoinOfAServerThatNeverAcceptsFailsAfter300Attempts)
{
    scripted_host host(scripted_host::SILENT, "QRST");
    ASSERT_TRUE(choose_tag(host.tag));
    net_session_timing.poll_ms = 1;
    EXPECT_EQ(net_session(577), 0);
    EXPECT_EQ(net_session_join_attempts.load(), 300u);
    EXPECT_STRNE(net_session_status(), "");
    EXPECT_FALSE(net_session_refused()) << "nobody refused it";
    expect_stopped();
    // JOIN, unsequenced: colour, ship code of type 0, no level over DirectPlay, the version, the rules
    // (no time limit, no kill limit, no team play), the name upper-cased.
    ASSERT_GT(host.join_count(), 0u);
    const std::vector<uint8_t> want = {0x7f, 0x02, 3, 1, 127, MD_PROTOCOL_VERSION, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       'D', 'I', 'V', 'E', 'R'};
    EXPECT_EQ(host.first_join(), want);
}

TEST_F(SessionTest, RefusedJoinFailsAtTheNextPoll)
{
    scripted_host host(scripted_host::REFUSE, "MNOP");
    ASSERT_TRUE(choose_tag(host.tag));
    // Attempts long enough that only the refusal can end the first one.
    net_session_timing.poll_ms = 1000;
    EXPECT_EQ(net_session(577), 0);
    EXPECT_EQ(net_session_join_attempts.load(), 0u);
    EXPECT_NE(std::string(net_session_status()).find("refused"), std::string::npos) << net_session_status();
    EXPECT_TRUE(net_session_refused());
    EXPECT_FALSE(join_refused.load()) << "the stop clears the refusal";
    expect_stopped();
}

// A refusal after the placement: the world's snapshot could not reach the joiner in time.
TEST_F(SessionTest, RefusalAfterThePlacementSaysTheWorldIsTooLarge)
{
    scripted_host host(scripted_host::REFUSE_PLACED, "QRST");
    ASSERT_TRUE(choose_tag(host.tag));
    EXPECT_EQ(net_session(577), 0);
    EXPECT_STREQ(net_session_status(), "the world is too large to join");
    expect_stopped();
}

// A host of an older protocol is named as such: at once when nothing it sends passes the checks,
// by its version when it accepts.
// A DirectPlay host of the next protocol version (a socket of the test, listed in the layout
// without the version byte) refuses the join for its version: the start fails naming both
// versions, as a kit host's refusal does, and counts as refused for the version.
TEST_F(SessionTest, ADirectPlayHostOfTheNextVersionIsNamedWithBoth)
{
    const uint8_t next = MD_PROTOCOL_VERSION + 1;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    const char* ports = getenv("MURK_DP_PORTS");
    ASSERT_NE(ports, nullptr);
    const int lo = std::atoi(ports);
    bool bound = false;
    for (int port = lo; port < lo + 16 && !bound; ++port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ASSERT_TRUE(bound);
    timeval tv{0, 20000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread fake([&] {
        uint8_t in[4200];
        while (!stop) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const ssize_t n = recvfrom(s, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len);
            if (n < 29 || (in[4] == 1 && n < 45))
                continue;
            std::vector<uint8_t> d = {'M', 'D', 'P', '1', 0};
            const uint8_t instance[16] = {0x5e};
            d.insert(d.end(), instance, instance + 16);
            if (in[4] == 1) {  // ENUM_REQ: answered to its nonce, in the layout without a version
                d[4] = 2;
                d.insert(d.end(), {0, 0, 0, 0});
                d.insert(d.end(), in + 21, in + 25);
                d.insert(d.end(), {0, 0, 0, 0});
                d.insert(d.end(), in + 29, in + 45);
                d.insert(d.end(), {0, 0, 0, 16, 0, 0, 0, 1, 8, 'N', 'E', 'X', 'T', 'R', 'E', 'E', 'F'});
            } else if (in[4] == 3) {  // JOIN_REQ: refused for the version, naming the host's
                d[4] = 4;
                d.insert(d.end(), {0, 0, 0, 1, 0, 0, 0, 0, 2, next});
            } else {
                continue;
            }
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
        }
    });
    EXPECT_TRUE(choose_tag(tag_from_chars('N', 'E', 'X', 'T')));
    EXPECT_EQ(net_session(577), 0);
    EXPECT_EQ(std::string(net_session_status()),
              "host has version " + std::to_string(next) + " and you " + std::to_string(MD_PROTOCOL_VERSION));
    EXPECT_TRUE(net_session_refused());
    EXPECT_EQ(net_session_refused_version(), next);
    stop = true;
    fake.join();
    close(s);
    expect_stopped();
}

TEST_F(SessionTest, AnOlderHostIsNamedNotWaitedFor)
{
    const struct {
        scripted_host::mode_t mode;
        std::string status;
    } cases[] = {
        {scripted_host::OLD_EMPTY, "the host runs another version"},
        {scripted_host::OLD_ACCEPTS, "host has version 15 and you " + std::to_string(MD_PROTOCOL_VERSION)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        scripted_host host(c.mode, "OLDV");
        ASSERT_TRUE(choose_tag(host.tag));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(net_session(577), 0);
        EXPECT_EQ(net_session_status(), c.status);
        EXPECT_EQ(net_session_refused(), c.mode == scripted_host::OLD_ACCEPTS) << "a version refusal is a refusal";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << "waited as for a silent host";
        expect_stopped();
    }
}

// A kit server made by the test (a listener in this process): it answers each keep-alive with a
// sequenced empty frame and a JOIN with a sequenced refusal.
struct refusing_kit_server {
    MPSessHndl listener = nullptr;
    std::string address;
    std::atomic<uint32_t> next{0};

    refusing_kit_server()
    {
        MPPortRange any{0, 0};
        EXPECT_EQ(MPReqModuleInit(), 0);
        EXPECT_EQ(MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any)), 0);
        TLADDR local{}, bound{};
        EXPECT_EQ(MPStrToTlAddr("udp/127.0.0.1/*", &local), 0);
        listener = MPSessOpenEx(1, &local, nullptr, handler, this, -1);
        char text[MP_TLADDR_STR] = {};
        if (listener && MPSessGetTlAddr(listener, &bound, 1) == 0 && MPTlAddrToStr(&bound, text))
            address = text;
    }
    ~refusing_kit_server()
    {
        if (listener)
            MPSessClose(listener);
        MPReqModuleCleanup();
    }
    static int handler(MPSessHndl s, void* user, unsigned code, const void*, unsigned, void* sreq)
    {
        auto* self = static_cast<refusing_kit_server*>(user);
        const uint32_t kind = code >> 8 & 0xff;
        if (code <= 0xffff && (kind == CMSG_KEEPALIVE || kind == CMSG_JOIN)) {
            const uint32_t n = self->next.fetch_add(1) % SEQ_COUNT;
            const uint8_t round[2] = {0, 0};
            MPCReqNoResp(s, uint32_t(kind == CMSG_JOIN ? SMSG_REFUSE : SMSG_FRAME) << 8 | n, round, sizeof round);
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }
};

// The client layer's handler, wrapped: the delivery of the refusal lasts a while after the
// refusal is seen, as a delivery may when the machine is busy.
void (*unwrapped_handler)(void*, uint32_t, const uint8_t*, uint32_t, void*) = nullptr;
std::atomic<bool> refusal_delivery_ended{false};

void slow_refusal_handler(void* sender, uint32_t code, const uint8_t* payload, uint32_t length, void* request)
{
    unwrapped_handler(sender, code, payload, length, request);
    if (code <= 0xffff && net_code_kind(code) == SMSG_REFUSE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        refusal_delivery_ended.store(true);
    }
}

// A failed kit start stops while the kit's I/O thread is still handing over the message that
// failed it: the stop waits for that delivery before it clears the receive window (which the
// delivery goes on to use), so the two never overlap.
TEST_F(SessionTest, FailedKitStartClearsTheTablesOnlyAfterTheDeliveryUnderWay)
{
    refusing_kit_server server;
    ASSERT_FALSE(server.address.empty());
    network_mode = 2;
    std::strncpy(direct_udp_server, server.address.c_str(), sizeof direct_udp_server - 1);
    unwrapped_handler = net_transport_handlers.client_handle_message;
    ASSERT_NE(unwrapped_handler, nullptr);
    net_transport_handlers.client_handle_message = slow_refusal_handler;
    refusal_delivery_ended.store(false);

    EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0);
    EXPECT_NE(std::string(net_session_status()).find("refused"), std::string::npos) << net_session_status();
    EXPECT_TRUE(refusal_delivery_ended.load()) << "the stop returned while the refusal was being handed over";
    expect_stopped();
    net_transport_handlers.client_handle_message = unwrapped_handler;
}

TEST_F(SessionTest, HostOnlyReturnsAtOnceAndSuppressesTheGameUntilTheStop)
{
    EXPECT_EQ(net_session(578), 1);
    EXPECT_TRUE(dplay_hosting);
    EXPECT_FALSE(session_ready.load());
    EXPECT_FALSE(dplay_client_can_send()) << "no client player on a dedicated host";
    EXPECT_EQ(net_session_join_attempts.load(), 0u);
    EXPECT_EQ(render_suppress & 0x100, 0x100);
    EXPECT_EQ(sim_suspend & 0x100, 0x100u);
    EXPECT_EQ(game_flags & GAME_FLAG_SESSION, 0x02u);
    EXPECT_EQ(net_session(2), 1);
    EXPECT_EQ(render_suppress & 0x100, 0);
    EXPECT_EQ(sim_suspend & 0x100, 0u);
    expect_stopped();
}

TEST_F(SessionTest, StartingWhileOpenStopsTheOpenSessionFirst)
{
    ASSERT_EQ(net_session(578), 1);
    const uint32_t first = own_session_tag;
    ASSERT_EQ(net_session(578), 1);
    const uint32_t second = own_session_tag;
    ASSERT_NE(first, second);  // random tags; equal only once in 24^4 runs
    dplay_enum_sessions();
    int firsts = 0, seconds = 0;
    for (int32_t i = 0; i < session_list.count; ++i) {
        firsts += session_list.entries[i].tag == first;
        seconds += session_list.entries[i].tag == second;
    }
    EXPECT_EQ(firsts, 0) << "the first host was closed";
    EXPECT_EQ(seconds, 1);
}

TEST_F(SessionTest, StrategicModesOverDirectPlayFailAtOnce)
{
    for (int mode : {888, 889, 890}) {
        EXPECT_EQ(net_session(mode), 0) << mode;
        expect_stopped();
        EXPECT_STRNE(net_session_status(), "");
    }
}

// The direct-UDP address: sets the setting as the game's start read it (nullptr: its default)
// and the environment variable (nullptr unsets it); the program's direct_udp_server stays empty.
const std::string udp_setting_default = DirectUdpServer;

void udp_sources(const char* setting, const char* env)
{
    std::snprintf(DirectUdpServer, sizeof DirectUdpServer, "%s", setting ? setting : udp_setting_default.c_str());
    if (env)
        setenv("MURK_UDP_SERVER", env, 1);
    else
        unsetenv("MURK_UDP_SERVER");
    direct_udp_server[0] = 0;
}

// Each source of the address in turn (the program's, MURK_UDP_SERVER over the setting, the
// setting), with the address the start used.
TEST_F(SessionTest, MissingOrMalformedDirectUdpAddressFailsWithoutASession)
{
    network_mode = 2;
    // 68 characters: more than the address holds. (A setting that long never reaches the start: the
    // settings' read replaces it by the default, ListGamesTest.NetworkSettingsAreReadAtTheStart...)
    const std::string too_long = "udp/127.0.0.1/" + std::string(50, '0') + "2000";
    struct row {
        const char* program;  // direct_udp_server
        const char* env;      // MURK_UDP_SERVER (nullptr unset)
        const char* setting;  // DirectUdpServer (nullptr none)
        int mode;             // with direct UDP every mode is a kit join
        const char* used;
    };
    for (const row& r : {row{"garbage", "udp/127.0.0.6/2418", "udp/127.0.0.5/2417", 667, "garbage"},
                         row{nullptr, "xyz/127.0.0.1/2000", "udp/127.0.0.1/2000", 577, "xyz/127.0.0.1/2000"},
                         row{nullptr, "", "udp/127.0.0.1/2000", 667, ""},
                         row{nullptr, too_long.c_str(), nullptr, 667, ""},
                         row{nullptr, nullptr, "udp", 888, "udp"},
                         row{nullptr, nullptr, "", 667, ""},
                         row{nullptr, nullptr, "udp/127.0.0.1/70000", 576, "udp/127.0.0.1/70000"},
                         row{nullptr, nullptr, "udp/127.0.0.1/*", 667, "udp/127.0.0.1/*"},
                         row{nullptr, nullptr, "udp/*/2000", 667, "udp/*/2000"},
                         row{nullptr, nullptr, "udp/0.0.0.0/2000", 667, "udp/0.0.0.0/2000"},
                         row{nullptr, nullptr, "tcp/127.0.0.1/2000", 667, "tcp/127.0.0.1/2000"}}) {
        const std::string what = std::string(r.program ? r.program : "-") + " | " + (r.env ? r.env : "-") +
                                 " | " + (r.setting ? r.setting : "-");
        udp_sources(r.setting, r.env);
        if (r.program)
            std::strncpy(direct_udp_server, r.program, sizeof direct_udp_server - 1);
        EXPECT_EQ(net_session(r.mode), 0) << what;
        EXPECT_NE(std::string(net_session_status()).find("address"), std::string::npos) << net_session_status();
        EXPECT_EQ(net_session_udp_address(), r.used) << what;
        EXPECT_EQ(MPReqModuleStarted(), 0) << "the kit is stopped again";
        expect_stopped();
        // The player's setting is left as it is.
        if (r.setting) {
            EXPECT_STREQ(DirectUdpServer, r.setting) << what;
        }
    }
    udp_sources(nullptr, nullptr);
}

// A server that falls silent in one phase of the join: the start fails after the silence bound,
// naming what did not come, whatever the phase's attempts would allow.
TEST_F(SessionTest, EveryPhaseOfAJoinEndsAfterTheServersSilenceNamingWhatDidNotCome)
{
    struct row {
        quiet_kit_host::stop_t stop;
        const char* status;
    } rows[] = {
        {quiet_kit_host::NOTHING, "nothing from server"},
        {quiet_kit_host::FIRST_FRAME, "the host did not accept the join"},
        {quiet_kit_host::ACCEPT, "the host did not place you"},
        {quiet_kit_host::MASK, "the world did not come"},
        {quiet_kit_host::WELCOME, "the host did not announce you"},
    };
    for (const row& r : rows) {
        quiet_kit_host host(r.stop);
        ASSERT_FALSE(host.address.empty());
        network_mode = 2;
        std::strncpy(direct_udp_server, host.address.c_str(), sizeof direct_udp_server - 1);
        net_timeouts.join_silence_ms = 1000;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0) << r.status;
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_STREQ(net_session_status(), r.status);
        // The phases' own attempts would last 5 s (READY) to 30 s (JOIN).
        EXPECT_LT(took, std::chrono::milliseconds(3500)) << r.status;
        expect_stopped();
    }
}

// A host that closes the joiner's kit session (as a server closes a peer that has not proven
// itself within 3 s) ends the join at once, saying so: closed before any connect-ack reached the
// joiner (at heavy loss every answer can be lost), it is not "no answer from server", the words
// of a host nobody can reach; closed after the open, it is not the silence's "nothing from server".
TEST_F(SessionTest, AJoinTheHostClosesEndsSayingSo)
{
    struct row {
        const char* what;
        bool acks_lost;
        const char* status;
    } rows[] = {
        {"before a connect-ack came", true, "connection closed"},
        {"after the open", false, "host closed connection"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        quiet_kit_host host(quiet_kit_host::NOTHING);
        ASSERT_FALSE(host.address.empty());
        kit_ack_dropper link(uint16_t(std::atoi(host.address.c_str() + host.address.rfind('/') + 1)));
        ASSERT_NE(link.port, 0);
        link.drop_acks.store(r.acks_lost);
        network_mode = 2;
        std::snprintf(direct_udp_server, sizeof direct_udp_server, "udp/127.0.0.1/%u", unsigned(link.port));
        // Were the close not seen, the silence would end the join, with other words.
        net_timeouts.join_silence_ms = 3000;
        std::thread closer([&] {
            // The host closes the peer once it connected (its acks lost), or once it spoke.
            if (eventually([&] { return r.acks_lost ? link.acks_dropped.load() > 0 : host.requests.load() > 0; }))
                MPSessClose(host.peer.load());
        });
        EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0);
        closer.join();
        EXPECT_STREQ(net_session_status(), r.status);
        expect_stopped();
    }
}

int wait_steps = 0;
int cancel_after = 0;

// The program's wait step runs all through a start, the kit's connect included, and its false
// ends the start at once.
TEST_F(SessionTest, TheWaitStepRunsThroughTheStartAndCancelsIt)
{
    struct row {
        const char* what;
        quiet_kit_host::stop_t stop;
        bool nobody;  // a server address where nothing answers: the kit's connect waits
    } rows[] = {
        {"connect", quiet_kit_host::NOTHING, true},
        {"first message", quiet_kit_host::NOTHING, false},
        {"accept", quiet_kit_host::FIRST_FRAME, false},
        {"announcement", quiet_kit_host::WELCOME, false},
    };
    net_services.session.wait_step = [] { return ++wait_steps < cancel_after; };
    for (const row& r : rows) {
        quiet_kit_host host(r.stop);
        ASSERT_FALSE(host.address.empty());
        // A bound port that never answers: the quiet host's own, with its listener closed.
        std::string address = host.address;
        if (r.nobody) {
            MPSessClose(host.listener);
            host.listener = nullptr;
        }
        network_mode = 2;
        std::strncpy(direct_udp_server, address.c_str(), sizeof direct_udp_server - 1);
        wait_steps = 0;
        cancel_after = 30;  // about 0.3 s of polls
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(net_session(NET_SESSION_KIT_JOIN), 0) << r.what;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << r.what;
        EXPECT_STREQ(net_session_status(), "cancelled") << r.what;
        EXPECT_EQ(wait_steps, cancel_after) << r.what;
        expect_stopped();
    }
}

// Over the DirectPlay-like layer the wait for the host's answer to the join runs the wait step
// too: a host gone after it was listed keeps the join waiting until the step ends it.
TEST_F(SessionTest, TheWaitStepCancelsADirectPlayJoinWhoseHostIsGone)
{
    auto host = std::make_unique<scripted_host>(scripted_host::SILENT, "WXYZ");
    ASSERT_TRUE(choose_tag(host->tag));
    host.reset();
    net_services.session.wait_step = [] { return ++wait_steps < cancel_after; };
    wait_steps = 0;
    cancel_after = 2;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net_session(577), 0);
    // The layer's own wait for the host is 2 s; the step ends it after its second call.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_STREQ(net_session_status(), "cancelled");
    EXPECT_EQ(wait_steps, cancel_after);
    expect_stopped();
}

// Without an address from the program or the environment the start takes the setting's default,
// the loopback server (the settings' read writes it into the file). (The kit's open waits for an
// answer from port 2000 there.)
TEST_F(SessionTest, MissingDirectUdpSettingTakesTheLoopbackDefault)
{
    network_mode = 2;
    net_timeouts.join_silence_ms = 50;
    udp_sources(nullptr, nullptr);
    net_session(NET_SESSION_KIT_JOIN);  // a server of this machine may answer on port 2000
    net_session(NET_SESSION_STOP);
    EXPECT_EQ(net_session_udp_address(), "udp/127.0.0.1/2000");
    EXPECT_EQ(MPReqModuleStarted(), 0);
    expect_stopped();
}

} // namespace
