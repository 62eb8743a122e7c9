#include "net/transport/session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>

#include "core/core.h"
#include "net/kit/mperrno.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/transport/client.h"
#include "net/transport/desync_report.h"
#include "net/transport/dplay_game.h"
#include "net/transport/records.h"
#include "net/transport/reliable.h"
#include "net/transport/server.h"
#include "net/transport/services.h"
#include "net/transport/wire.h"
#include "platform/clock.h"
#include "platform/net_timeouts.h"
#include "system/cmdline.h"
#include "system/outside_apis.h"
#include "system/player_settings.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/command.h"
#include "system/game_flags.h"
#include "system/input_ring.h"

MPSessHndl kit_session = nullptr;
uint8_t lobby_game_def[1100];
char DirectUdpServer[64] = "udp/127.0.0.1/2000";
char direct_udp_server[64] = {};
bool net_session_kit_join = false;
uint16_t net_session_kit_local_port = 0;
net_session_timing_record net_session_timing;
std::atomic<uint32_t> net_session_join_attempts{0};
std::atomic<uint32_t> net_session_ready_attempts{0};

namespace {

constexpr uint32_t FLAG_KIT = 0x01;
constexpr uint32_t FLAG_DPLAY = 0x02;
constexpr uint32_t SUPPRESS_HOST_ONLY = 0x100;  // render_suppress and sim_suspend while host-only
constexpr uint32_t JOIN_ATTEMPTS_MAX = 300;
constexpr uint32_t READY_ATTEMPTS_MAX = 50;
constexpr int LOOKS_PER_ATTEMPT = 10;
constexpr uint32_t TICKS_PER_MINUTE = 2400;
// Messages from the host that fail their checks before its first good one: it speaks another
// protocol.
constexpr uint32_t GARBLED_MESSAGES_MAX = 30;

std::string status;
bool lobby_joined = false;  // MLobbyInit ran for this session

// kit_session is read by the send tick (timer thread) and set and cleared by the main thread.
std::mutex kit_lock;

// The kit's I/O thread hands messages to the client layer under this lock while kit_delivering
// is set. The stop clears the flag under it before it closes the session and resets the tables:
// a delivery under way ends first, and none starts after (MPSessClose does not wait for a handler
// that is running).
std::mutex delivery_lock;
bool kit_delivering = false;

// The kit closed the session to the host (its 2035 event, on the I/O thread) with this close
// reason: nothing more can come, so a join that waits for the host ends at once. Cleared by each
// start. (In the game the silence bound ends the session as before.)
std::atomic<bool> kit_closed{false};
std::atomic<uint32_t> kit_close_reason{0};

// The direct-UDP address of this start: the program's direct_udp_server, else MURK_UDP_SERVER,
// else the setting. An over-long MURK_UDP_SERVER is returned as "" so that the start fails on it
// rather than being cut into another address.
std::string udp_address()
{
    if (direct_udp_server[0])
        return std::string(direct_udp_server, strnlen(direct_udp_server, sizeof direct_udp_server - 1));
    if (const char* e = std::getenv("MURK_UDP_SERVER"))
        return std::strlen(e) < sizeof direct_udp_server ? e : "";
    return std::string(DirectUdpServer, strnlen(DirectUdpServer, sizeof DirectUdpServer - 1));
}

// The kit's parser also takes wildcards ("*", "."), a TCP address and a port past 65535 (cut to 16
// bits); a server address is none of these: "udp/<host>/<port 1-65535>" naming a host.
bool server_address_parse(const std::string& text, TLADDR& out)
{
    const size_t a = text.find('/'), b = text.rfind('/');
    if (a == std::string::npos || b == a || strncasecmp(text.c_str(), "udp/", 4) != 0)
        return false;
    const std::string host = text.substr(a + 1, b - a - 1), port = text.substr(b + 1);
    if (host.empty() || host == "*" || host == "." || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
    MPInetAddr sa{};
    int data_type = 0;
    if (number == 0 || number > 65535 || MPStrToTlAddr(text.c_str(), &out) != 0 ||
        MPTlToInetSockAddr(&out, &sa, &data_type) != 0)
        return false;
    return !MPInetAddrIsAny(&sa);  // not the any-host address (0.0.0.0 or ::)
}

uint16_t game_handle() { return uint16_t(lobby_game_def[0] | lobby_game_def[1] << 8); }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int stop();

// Every failure stops what the start made. The reasons of the kit starts are kept to one menu line
// (22 characters): the lobby page has room for one line under its items.
// Whether the host refused the last failed start (a REFUSE came), whatever its text says.
bool refused_by_host = false;
// The host's protocol version when it refused the last failed start for its version, else 0.
uint8_t refused_version = 0;

int fail(const char* why)
{
    std::string reason = why;  // the stop clears the client's texts
    const bool refused = join_refused.load(std::memory_order_acquire);
    const uint8_t version = refused && join_refused_reason.load(std::memory_order_acquire) == NET_END_VERSION
                                ? join_refused_version.load(std::memory_order_acquire)
                                : 0;
    stop();
    status = reason;
    refused_by_host = refused;
    refused_version = version;
    return 0;
}

// The start's waits. Each poll runs the program's wait step first; its false cancels the start.
bool cancelled = false;

bool keep_waiting()
{
    if (net_services.session.wait_step && !net_services.session.wait_step())
        cancelled = true;
    return !cancelled;
}

// The kit's connect poll: the same wait step, while MPSessOpenEx waits for its connect-ack.
int connect_poll(void*) { return keep_waiting() ? 1 : 0; }

// Deviation: a start the wait step ended fails with this reason (a new text); every other
// failure keeps its text.
constexpr const char* CANCELLED = "cancelled";

// ---- hooks ----
// The hooks are installed once (net_session_install) and pick the transport of the session
// through these words, so that a start or stop never rewrites a pointer the timer thread reads.
enum : int { TRANSPORT_NONE = 0, TRANSPORT_KIT = 1, TRANSPORT_DPLAY = 2 };
std::atomic<int> transport{TRANSPORT_NONE};
std::atomic<bool> hosting_tick{false};

int kit_client_handler(MPSessHndl sess, void*, unsigned code, const void* data, unsigned length, void* sreq)
{
    if (code == MP_SREQ_REMOTE_CLOSE) {
        uint32_t reason = 0xffffffffu;
        if (data != nullptr && length == sizeof reason)
            std::memcpy(&reason, data, sizeof reason);
        kit_close_reason.store(reason, std::memory_order_relaxed);
        kit_closed.store(true, std::memory_order_release);
    }
    std::lock_guard<std::mutex> g(delivery_lock);
    if (kit_delivering)
        client_receive(sess, code, static_cast<const uint8_t*>(data), length, sreq);
    else
        MPSReqNosRespComplete(sess, sreq);
    return 0;
}

void kit_delivery_set(bool on)
{
    std::lock_guard<std::mutex> g(delivery_lock);
    kit_delivering = on;
}

void session_client_transmit(const uint8_t* message, uint32_t length)
{
    if (length < NET_HEADER_BYTES)
        return;
    const int t = transport.load(std::memory_order_acquire);
    if (t == TRANSPORT_DPLAY) {
        dplay_client_transmit(message, length);
        return;
    }
    if (t != TRANSPORT_KIT)
        return;
    std::lock_guard<std::mutex> g(kit_lock);
    if (kit_session)
        MPCReqNoResp(kit_session, net_code(message[1], message[0]), message + NET_HEADER_BYTES,
                     length - NET_HEADER_BYTES);
}

void session_server_transmit(uint32_t player, const uint8_t* message, uint32_t length)
{
    if (transport.load(std::memory_order_acquire) == TRANSPORT_DPLAY)
        dplay_server_transmit(player, message, length);
}

// Only kit messages carry a sender (their session) and a request.
void kit_request_complete(void* sender, void* request)
{
    if (sender)
        MPSReqNosRespComplete(static_cast<MPSessHndl>(sender), request);
}

bool session_transport_ready()
{
    const int t = transport.load(std::memory_order_acquire);
    if (t == TRANSPORT_DPLAY)
        return dplay_client_can_send();
    if (t != TRANSPORT_KIT)
        return false;
    std::lock_guard<std::mutex> g(kit_lock);
    return kit_session != nullptr;
}

void session_server_tick()
{
    if (hosting_tick.load(std::memory_order_acquire))
        server_tick();
}

// ---- transports ----

// The kit's error of the last failed open (kit_open).
uint32_t kit_open_error = MP_ERR_NONE;

// Deviation: the connect goes every net_timeouts.connect_resend_ms for the silence bound (not 5 times
// 4 s): a server closes a peer that has not answered within 3 s, so one lost connect-ack failed the
// join. The wait step runs meanwhile.
int kit_open(const TLADDR& server)
{
    kit_delivery_set(true);
    const uint32_t resend = std::max<uint32_t>(1, net_timeouts.connect_resend_ms);
    const uint32_t tries = std::max<uint32_t>(1, net_timeouts.join_silence_ms / resend);
    MPSessConnectPollSet(connect_poll, nullptr);
    // A local port the program chose (an introduced player's): every address of the server's
    // family, that port.
    TLADDR local{};
    bool have_local = false;
    if (net_session_kit_local_port != 0) {
        MPInetAddr sa{};
        int data_type = 0;
        const bool v6 = MPTlToInetSockAddr(&server, &sa, &data_type) == 0 && sa.family == MP_AF_INET6;
        const std::string text = std::string(v6 ? "udp/[::]/" : "udp/0.0.0.0/") + std::to_string(net_session_kit_local_port);
        have_local = MPStrToTlAddr(text.c_str(), &local) == 0;
    }
    MPSessHndl s = MPSessOpenEx(0, have_local ? &local : nullptr, &server, kit_client_handler, nullptr, uint32_t(MP_SOPT_CONN_TMO),
                                tries * resend, uint32_t(MP_SOPT_CONN_TRIES), tries, 0xffffffffu);
    kit_open_error = s ? MP_ERR_NONE : MPErrorGet();
    MPSessConnectPollSet(nullptr, nullptr);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> g(kit_lock);
    kit_session = s;
    return 1;
}

// Why the kit's open failed, for the player. Without a connect-ack the server did not answer.
// Deviation: a session closed before its connect-ack came (the kit's MP_ERR_IO_CLOSED) is not
// "no answer": the host answered and closed the peer, which never proved itself because every
// answer to it was lost (at heavy loss), or the channel failed here; the join page and the join
// list then do not take it for a host nobody can reach.
const char* kit_open_failure()
{
    if (cancelled)
        return CANCELLED;
    return kit_open_error == MP_ERR_IO_CLOSED ? "connection closed" : "no answer from server";
}

int lobby_start()
{
    kit_session = nullptr;
    game_flags |= FLAG_KIT;
    const lobby_api_table& l = lobby_api;
    if (!l.MLobbyInit || !l.MPLoadGameDef || !l.MPJoinGame || !l.MPGetMPAddr || !l.MPFindServer ||
        !l.MPLeaveGame || !l.MLobbyDestroy)
        return fail("the lobby library is not loaded");
    l.MLobbyInit();
    lobby_joined = true;
    std::memset(lobby_game_def, 0, sizeof lobby_game_def);
    l.MPLoadGameDef(lobby_game_def, int(sizeof lobby_game_def));
    // The player name is a string inside the definition: keep it terminated.
    lobby_game_def[MLOBBY_DEF_PLAYER_NAME + MLOBBY_DEF_PLAYER_NAME_SIZE - 1] = 0;
    MPReqModuleInit();
    if (uint16_t(l.MPJoinGame(game_handle(), reinterpret_cast<const char*>(lobby_game_def + MLOBBY_DEF_PLAYER_NAME))))
        return fail("the lobby refused the game");
    const uint32_t mp = l.MPGetMPAddr(game_handle());
    std::memcpy(lobby_game_def + MLOBBY_DEF_MP_ADDR, &mp, sizeof mp);
    TLADDR server{};
    if (uint16_t(l.MPFindServer(game_handle(), "mdserver", &server)))
        return fail("the lobby found no game server");
    if (!kit_open(server))
        return fail(kit_open_failure());
    return 1;
}

int direct_udp_start()
{
    MPReqModuleInit();
    // Set before the address check (not after it) so that a failure cleans the kit up.
    game_flags |= FLAG_KIT;
    const std::string address = udp_address();
    TLADDR server{};
    // The address is checked: a malformed one would open a session to no host at all.
    if (!server_address_parse(address, server))
        return fail("bad UDP server address");
    if (!kit_open(server))
        return fail(kit_open_failure());
    return 1;
}

// The silence of a phase: from the phase's start, or from the last message heard from the server
// when that came later.
struct silence_clock {
    uint32_t since = plat_ticks_ms();
    bool over() const
    {
        uint32_t from = since;
        const uint32_t heard = last_heard_ms.load(std::memory_order_acquire);
        if (heard != 0 && int32_t(heard - since) > 0)
            from = heard;
        return plat_ticks_since(plat_ticks_ms(), from) >= net_timeouts.join_silence_ms;
    }
};

enum wait_result { WAIT_DONE, WAIT_FAILED, WAIT_SILENT, WAIT_CANCELLED, WAIT_WORLD_FAILED };

// The refusal by a host of version `host` (both versions named; the menu font has no brackets).
const char* version_refusal_text(uint8_t host)
{
    static char text[48];
    std::snprintf(text, sizeof text, "host has version %u and you %u", unsigned(host), unsigned(MD_PROTOCOL_VERSION));
    return text;
}

// Why the join ended when the host said so: a refusal or a goodbye, by its reason (a version
// refusal names both versions), or else the kit's close of the session; nullptr when neither.
// Deviation: a kit session closed during the join ends it at once, saying how (the kit's close
// reason), not after the silence bound as "nothing from server" or "the host did not ...": the
// host closes a peer whose first messages all were lost within 3 s of its connect.
const char* told_reason()
{
    const uint8_t end = client_end_reason.load(std::memory_order_acquire);
    if (end != NET_END_NONE)
        return net_end_text(end);
    if (join_refused.load(std::memory_order_acquire)) {
        const uint8_t why = join_refused_reason.load(std::memory_order_acquire);
        if (why == NET_END_VERSION)
            return version_refusal_text(join_refused_version.load(std::memory_order_acquire));
        return why == NET_END_NONE ? "join refused by server" : net_end_text(why);
    }
    if (!kit_closed.load(std::memory_order_acquire))
        return nullptr;
    switch (kit_close_reason.load(std::memory_order_relaxed)) {
    case MP_CLOSE_PEER: return "host closed connection";
    case MP_CLOSE_HEARTBEAT: return "the host went silent";
    default: return "connection closed";
    }
}

// The host ended the join: refused it, said goodbye (a hard loss), or the kit closed the session.
bool told_to_end()
{
    return join_refused.load(std::memory_order_acquire) ||
           client_end_reason.load(std::memory_order_acquire) != NET_END_NONE ||
           kit_closed.load(std::memory_order_acquire);
}

// Waits until done(), looking every poll; pending world starts are applied on this (the main)
// thread meanwhile (world_due, when given, is set once one was due). WAIT_FAILED on any end
// told_to_end sees (a refusal, a goodbye, the kit's close), WAIT_WORLD_FAILED on a failed world
// start.
template <typename F>
wait_result wait_for(F done, const silence_clock& quiet, bool* world_due = nullptr)
{
    for (;;) {
        if (world_due && client_world_start_pending.load(std::memory_order_acquire) != WORLD_START_NONE)
            *world_due = true;
        if (told_to_end())
            return WAIT_FAILED;
        if (!client_world_start_apply())
            return WAIT_WORLD_FAILED;
        if (done())
            return WAIT_DONE;
        if (quiet.over())
            return WAIT_SILENT;
        if (!keep_waiting())
            return WAIT_CANCELLED;
        sleep_ms(net_session_timing.poll_ms);
    }
}

int32_t join_state() { return client_join_state.load(std::memory_order_acquire); }

// Sends the message, then looks up to 10 times for the state to leave `from`. WAIT_FAILED when
// it did not (or the host ended the join).
wait_result attempt(uint8_t* message, uint32_t length, int32_t from)
{
    client_send(message, length, SEND_UNSEQUENCED);
    for (int i = 0; i < LOOKS_PER_ATTEMPT; ++i) {
        if (!keep_waiting())
            return WAIT_CANCELLED;
        sleep_ms(net_session_timing.poll_ms);
        if (join_state() != from)
            return WAIT_DONE;
        if (told_to_end())
            return WAIT_FAILED;
    }
    return WAIT_FAILED;
}

int handshake(bool over_dplay)
{
    net_session_join_attempts.store(0, std::memory_order_relaxed);
    net_session_ready_attempts.store(0, std::memory_order_relaxed);
    // The wait for the first sequenced message is bounded (it has none of its own).
    // Deviation: meanwhile the client speaks first, an unsequenced CMSG_KEEPALIVE every 100 ms: a
    // server sends nothing to an address that has not shown it receives there (a kit peer shows
    // it with any request, which carries the session id the connect-ack gave). A server that
    // only stamps keep-alives is unaffected.
    uint8_t hello[NET_HEADER_BYTES] = {0, CMSG_KEEPALIVE};
    auto next_hello = std::chrono::steady_clock::now();
    // A host whose messages keep failing their checks (an older protocol: its sequenced messages
    // carry no round) is not waited for until the silence bound, which its traffic never reaches.
    const uint32_t bad_at_start = net_bad_messages.load(std::memory_order_acquire);
    const auto host_garbled = [&] {
        return net_bad_messages.load(std::memory_order_acquire) - bad_at_start >= GARBLED_MESSAGES_MAX;
    };
    switch (wait_for(
        [&] {
            if (const auto now = std::chrono::steady_clock::now(); now >= next_hello) {
                client_send(hello, sizeof hello, SEND_UNSEQUENCED);
                next_hello = now + std::chrono::milliseconds(100);
            }
            return first_message_seen.load(std::memory_order_acquire) || host_garbled();
        },
        silence_clock{})) {
    case WAIT_DONE: break;
    case WAIT_CANCELLED: return fail(CANCELLED);
    default: return fail(told_reason() ? told_reason() : "nothing from server");
    }
    if (!first_message_seen.load(std::memory_order_acquire))
        return fail(net_end_text(NET_END_VERSION));
    first_message_seen.store(false, std::memory_order_release);

    uint8_t join[NET_HEADER_BYTES + CMSG_JOIN_MIN_BYTES + sizeof ShipName] = {0, CMSG_JOIN};
    for (char* p = ShipName; p < ShipName + sizeof ShipName && *p; ++p)
        *p = char(std::toupper(static_cast<unsigned char>(*p)));
    const size_t name_len = strnlen(ShipName, sizeof ShipName - 1);
    using J = cmsg_join_msg;
    uint8_t* join_payload = join + NET_HEADER_BYTES;
    J::colour::put(join_payload, ShipColor);
    J::ship_code::put(join_payload, MyShipType == 0 ? 1 : 2);
    J::level::put(join_payload, over_dplay ? LEVEL_NONE : uint8_t(current_level));
    J::version::put(join_payload, MD_PROTOCOL_VERSION);
    J::time_limit::put(join_payload, time_limit_ticks);
    J::kill_limit::put(join_payload, kill_limit);
    J::team_play::put(join_payload, team_play ? 1 : 0);
    std::memcpy(J::name::at(join_payload), ShipName, name_len);  // the name goes without terminator
    const uint32_t join_len = uint32_t(NET_HEADER_BYTES + J::bytes + name_len);

    // The accept and the placement: the attempts' counts as given. Deviation: besides, a server
    // silent for the bound ends them earlier (it sends frames to every peer that answered, so a
    // live one is never silent).
    const silence_clock accept_quiet;
    while (join_state() == JOIN_WAITING) {
        if (told_to_end())
            return fail(told_reason());
        const wait_result r = attempt(join, join_len, JOIN_WAITING);
        if (r == WAIT_CANCELLED)
            return fail(CANCELLED);
        if (r == WAIT_DONE)
            continue;
        if (told_to_end())
            return fail(told_reason());
        if (net_session_join_attempts.fetch_add(1, std::memory_order_relaxed) + 1 >= JOIN_ATTEMPTS_MAX ||
            accept_quiet.over())
            return fail("the host did not accept the join");
    }
    if (told_to_end())
        return fail(told_reason());

    const int loaded = net_services.session.level_load ? net_services.session.level_load() : render_assets_load(CMD_START);
    if (!loaded)
        return fail("level did not load");

    // Deviation: a joiner the host told to wait (SMSG_JOIN_WAIT: the joins placed before it are
    // taking their world) counts its READY attempts again from there.
    uint8_t ready[NET_HEADER_BYTES] = {0, CMSG_READY};
    const silence_clock place_quiet;
    uint32_t waits_seen = join_wait_notices.load(std::memory_order_acquire);
    while (join_state() == JOIN_ACCEPTED) {
        if (told_to_end())
            return fail(told_reason());
        const wait_result r = attempt(ready, sizeof ready, JOIN_ACCEPTED);
        if (r == WAIT_CANCELLED)
            return fail(CANCELLED);
        if (r == WAIT_DONE)
            continue;
        if (told_to_end())
            return fail(told_reason());
        if (const uint32_t w = join_wait_notices.load(std::memory_order_acquire); w != waits_seen) {
            waits_seen = w;
            net_session_ready_attempts.store(0, std::memory_order_relaxed);
        }
        if (net_session_ready_attempts.fetch_add(1, std::memory_order_relaxed) + 1 >= READY_ATTEMPTS_MAX ||
            place_quiet.over())
            return fail("the host did not place you");
    }
    // Placed: wait (bounded by the server's silence, the bound the game chose) for the
    // announcement; a late joiner's world snapshot arrives meanwhile and is started here. A
    // joiner the server dropped meanwhile (a hard loss) stops waiting at once.
    bool world_came = false;  // a world start (WELCOME's fresh one, or the snapshot's) was due
    const wait_result placed = wait_for(
        [] { return join_state() != JOIN_PLACED || net_loss_count.load(std::memory_order_acquire) != 0; },
        silence_clock{}, &world_came);
    if (placed == WAIT_CANCELLED)
        return fail(CANCELLED);
    if (told_to_end())
        return fail(told_reason());
    if (placed == WAIT_WORLD_FAILED)
        return fail(*client_world_failure() ? client_world_failure() : "world did not start");
    // Deviation: a server silent while the world snapshot is due fails with a new text naming it.
    if (placed == WAIT_SILENT)
        return fail(world_came ? "the host did not announce you" : "the world did not come");
    if (net_loss_count.load(std::memory_order_acquire) != 0)
        return fail(*net_loss_reason() ? net_loss_reason() : "connection lost");
    if (placed != WAIT_DONE || join_state() != JOIN_JOINED)
        return fail(*client_world_failure() ? client_world_failure() : "the host did not announce you");
    if (!client_world_start_apply())
        return fail(*client_world_failure() ? client_world_failure() : "world did not start");
    // Announced without a world of its own (no WELCOME's start, no snapshot): the world it would
    // play in is not the server's.
    if (!client_world_started())
        return fail("no world from server");

    if (net_services.session.screen_mode_reset)
        net_services.session.screen_mode_reset();
    session_ready.store(true, std::memory_order_release);
    status.clear();
    return 1;
}

constexpr uint32_t HOST_BYE_REPEATS = 3;
constexpr uint32_t HOST_BYE_GAP_MS = 30;

void say_goodbye(uint8_t reason)
{
    uint8_t leave[NET_HEADER_BYTES + cmsg_leave_msg::bytes] = {0, CMSG_LEAVE};
    cmsg_leave_msg::reason::put(leave + NET_HEADER_BYTES, reason);
    cmsg_leave_msg::proof::put(leave + NET_HEADER_BYTES, client_session_proof());
    for (uint32_t waited = 0; waited < net_timeouts.leave_wait_ms;) {
        client_send(leave, sizeof leave, SEND_UNSEQUENCED);
        const uint32_t poll = std::max<uint32_t>(1, net_session_timing.poll_ms);
        for (uint32_t k = 0; k < 100; k += poll, waited += poll) {
            if (client_end_reason.load(std::memory_order_acquire) != NET_END_NONE)
                return;
            sleep_ms(poll);
        }
    }
}

int stop()
{
    if (!(game_flags & GAME_FLAG_SESSION) && !kit_session && !dplay_threads_running() && !dplay_server &&
        transport.load(std::memory_order_acquire) == TRANSPORT_NONE)
        return 1;
    const bool hosting = hosting_tick.load(std::memory_order_acquire);
    // Deviation: a player in the game says goodbye (CMSG_LEAVE, again every 100 ms until the host
    // answers, for at most LEAVE_WAIT_MS), so that the others see it leave at once rather than at
    // the host's silence bound, and the host learns why: by choice, or the loss the player found
    // itself (a player the host ended knows nothing new to tell). The host's own player does not:
    // the host's goodbye follows.
    if (!hosting && session_ready.load(std::memory_order_acquire))
        if (const uint8_t why = client_goodbye_reason(); why != NET_END_NONE)
            say_goodbye(why);
    session_ready.store(false, std::memory_order_release);
    client_join_state.store(JOIN_WAITING, std::memory_order_release);
    // The session bits are cleared first, before the tables: the input timer then stops
    // calling the send tick before the transports and tables go.
    const uint32_t flags = game_flags;
    game_flags &= ~GAME_FLAG_SESSION;
    hosting_tick.store(false, std::memory_order_release);

    // A send tick under way ends meanwhile.
    sleep_ms(net_session_timing.close_wait_ms);
    // Deviation: a host tells every player that the game ended (SMSG_BYE, three times), so that
    // they leave at once rather than at their silence bound.
    if (hosting) {
        client_send_tick_wait_idle();
        server_goodbye(HOST_BYE_REPEATS, HOST_BYE_GAP_MS);
    }
    // A message the kit is handing over ends before the tables go; later ones are dropped.
    kit_delivery_set(false);
    if (flags & FLAG_KIT) {
        MPSessHndl s;
        {
            std::lock_guard<std::mutex> g(kit_lock);
            s = kit_session;
            kit_session = nullptr;
        }
        if (s)
            MPSessClose(s);
        MPReqModuleCleanup();
        if (network_mode == 1 && lobby_joined) {
            if (lobby_api.MPLeaveGame)
                lobby_api.MPLeaveGame(game_handle());
            if (lobby_api.MLobbyDestroy)
                lobby_api.MLobbyDestroy();
        }
        lobby_joined = false;
    }
    dplay_host_stop();
    dplay_join_stop();
    // The transports can no longer carry a message, so a send tick that starts now returns before
    // it touches the tables; one under way (it may have passed that check before the close) ends
    // first. The fixed wait above alone does not bound it.
    client_send_tick_wait_idle();

    // Every table and counter of the multiplayer layer.
    net_reliable_reset();  // stores, windows, rings, loss count, last heard, first message flags
    server_state_reset();  // slots, host join state, joining slot, snapshot end, frame position, ids
    for (auto& f : player_drop_flags)
        f.store(0, std::memory_order_release);
    client_state_reset();  // join flags, present slots, own slot, snapshot send and assembly
    record_ring_clear();
    session_list = {};
    input_frame_ring.write_index.store(0, std::memory_order_release);
    input_frame_ring.read_index.store(0, std::memory_order_release);
    input_frame_ring.pending_ticks.store(0, std::memory_order_release);
    kill_limit = 0;
    time_limit_ticks = 0;
    transport.store(TRANSPORT_NONE, std::memory_order_release);

    if (net_services.session.message_log_clear)
        net_services.session.message_log_clear();
    render_suppress &= ~int32_t(SUPPRESS_HOST_ONLY);
    sim_suspend &= ~SUPPRESS_HOST_ONLY;
    if (net_services.session.screen_mode_reset)
        net_services.session.screen_mode_reset();
    return 1;
}

int start(int mode)
{
    if (kit_session || dplay_threads_running() || dplay_server || (game_flags & GAME_FLAG_SESSION))
        stop();
    net_loss_count.store(0, std::memory_order_release);
    status.clear();
    refused_by_host = false;
    cancelled = false;
    kit_closed.store(false, std::memory_order_release);
    kit_open_error = MP_ERR_NONE;

    // Deviation: the transport is chosen per run by network_mode, but a game found on a list
    // service from the DirectPlay menus is joined over the transport it speaks (a server: the kit).
    if (network_mode == 1 || network_mode == 2 || (mode == NET_SESSION_JOIN && net_session_kit_join)) {
        transport.store(TRANSPORT_KIT, std::memory_order_release);
        if (!(network_mode == 1 ? lobby_start() : direct_udp_start()))
            return 0;
        if (net_services.session.deathmatch_level) {
            const int32_t level = net_services.session.deathmatch_level(net_level);
            if (level >= 0)
                current_level = level;
        }
        kill_limit = net_kill_limit;
        time_limit_ticks = uint32_t(net_time_limit) * TICKS_PER_MINUTE;
        team_play = net_team_play;
        return handshake(false);
    }

    // Strategic games have no DirectPlay session: they fail at once.
    if (mode != NET_SESSION_HOST_PLAY && mode != NET_SESSION_JOIN && mode != NET_SESSION_HOST_ONLY) {
        status = "strategic games need the lobby or direct UDP";
        return 0;
    }
    transport.store(TRANSPORT_DPLAY, std::memory_order_release);
    dplay_hosting = false;
    game_flags |= FLAG_DPLAY;
    if (mode != NET_SESSION_JOIN) {
        if (!dplay_host_start())
            return fail("the session could not be created");
        // The limits the host's WELCOME carries: the game's, as the menus set them.
        server_time_limit.store(time_limit_ticks, std::memory_order_release);
        server_kill_limit.store(kill_limit, std::memory_order_release);
        hosting_tick.store(true, std::memory_order_release);
        if (mode == NET_SESSION_HOST_ONLY) {
            render_suppress |= int32_t(SUPPRESS_HOST_ONLY);
            sim_suspend |= SUPPRESS_HOST_ONLY;
        }
        server_level_id.store(current_level, std::memory_order_release);
    }
    // The join's wait for the host runs the wait step too.
    if (dplay_client)
        dplay_client->set_join_poll(keep_waiting);
    const int joined = mode == NET_SESSION_HOST_ONLY || dplay_join_start();
    if (dplay_client)
        dplay_client->set_join_poll(nullptr);
    if (!joined) {
        // A host of another protocol version: named as the kit's refusal names it.
        const uint8_t version = cancelled ? 0 : dplay_join_refused_version();
        if (version == 0)
            return fail(cancelled ? CANCELLED : "the session could not be joined");
        fail(version_refusal_text(version));
        refused_by_host = true;
        refused_version = version;
        return 0;
    }
    if (mode == NET_SESSION_HOST_ONLY)
        return 1;
    // Deviation: the host's own player is the reference of the world's check (its world is the
    // host's: no group of players can outvote it) and the donor of every other player's world.
    if (dplay_hosting)
        server_reference_player.store(dplay_client_player, std::memory_order_release);
    return handshake(true);
}

} // namespace

const char* net_session_status() { return status.c_str(); }

bool net_session_refused() { return !status.empty() && refused_by_host; }

uint8_t net_session_refused_version() { return net_session_refused() ? refused_version : 0; }

std::string net_session_udp_address() { return udp_address(); }

void net_session_install()
{
    client_handlers_install();
    server_handlers_install();
    // A game hosting from the menus writes a desync report when a player's world differs from its own.
    server_desync_report = [](const desync_report& report) {
        desync_report r = report;
        r.program = "murkdepth";
        std::string path, why;
        if (desync_report_write(r, &path, &why))
            std::fprintf(stderr, "murkdepth: desync report for frame %u written to %s\n", r.frame, path.c_str());
        else
            std::fprintf(stderr, "murkdepth: desync report for frame %u not written: %s\n", r.frame, why.c_str());
    };
    net_transport_io.client_transmit = session_client_transmit;
    net_transport_io.server_transmit = session_server_transmit;
    net_transport_handlers.request_complete = kit_request_complete;
    client_hooks.server_tick = session_server_tick;
    client_hooks.transport_ready = session_transport_ready;
}

int net_session(int mode)
{
    if (net_services.session.player_settings_save)
        net_services.session.player_settings_save();
    if (mode == NET_SESSION_STOP)
        return stop();
    return start(mode);
}
