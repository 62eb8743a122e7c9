#include "tools/mdserver/kit_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/kit/mpmux.h"
#include "net/kit/mpnetdb.h"
#include "net/kit/mprq.h"
#include "net/transport/reliable.h"
#include "net/transport/server.h"
#include "platform/net_timeouts.h"
#include "sim/sim_step.h"

kit_server_counters kit_server_stats;

namespace {

constexpr auto TICK_PERIOD = std::chrono::milliseconds(100);
// Deviation: the server's goodbye to its players when it stops (SMSG_BYE, three times).
constexpr uint32_t STOP_BYE_REPEATS = 3;
constexpr uint32_t STOP_BYE_GAP_MS = 30;
constexpr uint32_t OPTIONS_END = 0xffffffffu;

// A peer session and its player id: a small counter of our own, never the handle, so that a
// freed handle reused by a new session can never be taken for the old player.
struct peer_entry {
    MPSessHndl sess = nullptr;
    uint32_t id = 0;        // 0: free entry
    uint32_t slotless = 0;  // ticks in a row without a host slot (tick thread)
    MPInetAddr from{};      // source address (either family)
    uint32_t opened = 0;    // connect order, for pushing out the oldest unproven peer
    uint32_t age = 0;       // ticks since the connect while unproven (tick thread)
    bool proven = false;    // a data request of its own arrived (see kit_server.h)
    bool joined = false;    // the host was told of it (its first JOIN): it is told of the leave
    uint32_t peer_sid = 0;  // the session's id at the peer's end
    uint32_t heard = 0;     // the tick of its last request (or of its connect)
    uint32_t held_for = 0;  // nothing is sent to it while the newer peer of this id, from its
                            // address, is unproven (see peer_opened)
    bool left = false;      // its leave was logged and counted (it said goodbye): its session's
                            // close that follows is not a second leave
    bool goodbye = false;   // a goodbye of its own arrived (CMSG_LEAVE), with this reason
    uint8_t goodbye_reason = 0;
};

// Another entry for the same end of a session: the same source address and the same id at the
// peer's end.
bool same_peer(const peer_entry& a, const peer_entry& b)
{
    return a.id != 0 && a.id != b.id && MPSockAddrMatch(&a.from, &b.from, 0) && a.peer_sid == b.peer_sid;
}

// The session table. table_mutex is never held across a call into the kit or the host logic.
std::mutex table_mutex;
peer_entry peers[KIT_SERVER_SESSIONS_MAX];
uint32_t next_id = 1;
uint32_t open_count = 0;
// Ticks run (tick thread), for the peers' last-heard stamps.
std::atomic<uint32_t> ticks_run{0};
// Sessions to close; the tick thread closes them, so that no send can meet a closed handle.
std::vector<MPSessHndl> close_pending;
bool stopping = false;

// The host logic expects one receive thread: the kit hands requests over on its I/O thread and
// heartbeat closes on its timer thread, so both pass through this lock.
std::mutex receive_mutex;

std::mutex run_mutex;  // start and stop
std::atomic<bool> running{false};
MPSessHndl listener = nullptr;
kit_server_config current;
std::string bound_address;
std::string listen_error;

std::mutex tick_mutex;
std::condition_variable tick_cv;
bool tick_stop = false;
std::thread tick_thread;

__attribute__((format(printf, 1, 2))) void log_line(const char* fmt, ...)
{
    if (current.log == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(current.log, fmt, ap);
    va_end(ap);
    std::fflush(current.log);
}

void peer_text(MPSessHndl s, char (&text)[MP_TLADDR_STR])
{
    TLADDR a{};
    if (MPSessGetTlAddr(s, &a, 0) != 0 || MPTlAddrToStr(&a, text) == nullptr)
        std::snprintf(text, sizeof text, "?");
}

void host_receive(uint32_t player, uint32_t code, const void* data, uint32_t length)
{
    std::lock_guard<std::mutex> g(receive_mutex);
    server_receive(player, code, static_cast<const uint8_t*>(data), length);
}

// 2034: the new peer session gets the next free id and a table entry, unproven. Room for it is
// made by closing the oldest unproven peer of its address, or of all, when either bound is full.
void peer_opened(MPSessHndl s)
{
    uint32_t id = 0;
    bool close_now = false;
    TLADDR a{};
    MPInetAddr from{};
    int data_type = 0;
    const uint32_t peer_sid = MPMuxSessPeerIdGet(s);
    if (MPSessGetTlAddr(s, &a, 0) != 0 || MPTlToInetSockAddr(&a, &from, &data_type) != 0)
        from = MPInetAddr{};
    uint32_t pushed_out = 0;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (const peer_entry& p : peers)
            if (p.id != 0 && p.sess == s) {
                // A peer's own request with the event's code: not a new session.
                kit_server_stats.ignored.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        if (stopping) {
            close_now = true;  // the tick thread has ended: nothing sends on it
        } else {
            int unproven = 0, same = 0;
            peer_entry* oldest = nullptr;
            peer_entry* oldest_same = nullptr;
            for (peer_entry& p : peers) {
                if (p.id == 0 || p.proven)
                    continue;
                ++unproven;
                if (oldest == nullptr || p.opened < oldest->opened)
                    oldest = &p;
                if (MPSockAddrMatch(&p.from, &from, 0)) {
                    ++same;
                    if (oldest_same == nullptr || p.opened < oldest_same->opened)
                        oldest_same = &p;
                }
            }
            peer_entry* out = same >= KIT_SERVER_UNPROVEN_PER_ADDRESS ? oldest_same
                              : unproven >= KIT_SERVER_UNPROVEN_MAX  ? oldest
                                                                     : nullptr;
            if (out != nullptr) {
                pushed_out = out->id;
                close_pending.push_back(out->sess);
                *out = peer_entry{};
                kit_server_stats.unproven.fetch_add(1, std::memory_order_relaxed);
            }
            peer_entry* free_entry = nullptr;
            for (peer_entry& p : peers)
                if (p.id == 0) {
                    free_entry = &p;
                    break;
                }
            if (free_entry == nullptr) {
                close_pending.push_back(s);
                kit_server_stats.refused.fetch_add(1, std::memory_order_relaxed);
            } else {
                // Ids are never reused while the server runs (until the counter wraps), skipping 0
                // and any id still in the table.
                for (;;) {
                    id = next_id++;
                    if (next_id == 0)
                        next_id = 1;
                    bool taken = id == 0;
                    for (const peer_entry& p : peers)
                        taken = taken || p.id == id;
                    if (!taken)
                        break;
                }
                *free_entry = peer_entry{};
                free_entry->sess = s;
                free_entry->id = id;
                free_entry->from = from;
                free_entry->opened = open_count++;
                free_entry->peer_sid = peer_sid;
                free_entry->heard = ticks_run.load(std::memory_order_acquire);
                // A peer of this address and peer id that has been silent a while is held (sent
                // nothing) until the newcomer proves it receives at the address, then closed as
                // stale. A client that went away without its disconnect arriving leaves its
                // session open here; a new client that the system gave the same port has the same
                // id at its end (the lowest free one) and would take that session's traffic as its
                // own, and the old stream's sequence numbers then hide the new one's from it. (Two
                // live sessions of one client share its address, never its ids.) A live client
                // is never silent that long, so a connect forged in its name does not hold it.
                for (peer_entry& p : peers)
                    if (same_peer(p, *free_entry) && p.proven &&
                        free_entry->heard - p.heard >= KIT_SERVER_STALE_TICKS)
                        p.held_for = id;
            }
        }
    }
    char text[MP_TLADDR_STR];
    peer_text(s, text);
    if (close_now) {
        MPSessClose(s);
        return;
    }
    if (pushed_out != 0)
        log_line("mdserver: peer %u closed: it never answered, and peer from %s came\n", pushed_out, text);
    if (id == 0) {
        log_line("mdserver: peer from %s refused: %d sessions open\n", text, KIT_SERVER_SESSIONS_MAX);
        return;
    }
    kit_server_stats.connected.fetch_add(1, std::memory_order_relaxed);
    log_line("mdserver: peer %u connected from %s\n", id, text);
}

// The kit moved a peer's session to a new address (its router gave it a new outside port and it
// answered the kit's check from there): the entry follows, so that stale-peer matching by
// address goes on naming the right peer.
void peer_moved(MPSessHndl s, const MPInetAddr* to)
{
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (peer_entry& p : peers)
            if (p.id != 0 && p.sess == s) {
                p.from = *to;
                id = p.id;
                break;
            }
    }
    if (id == 0)
        return;
    char text[MP_TLADDR_STR];
    TLADDR a{};
    MPInetToTlAddr(to, MP_SOCK_DGRAM, &a);
    if (MPTlAddrToStr(&a, text) == nullptr)
        std::snprintf(text, sizeof text, "?");
    log_line("mdserver: peer %u moved to %s (it answered the check sent there)\n", id, text);
}

// The words of the kit's close reason of a peer's session.
const char* kit_close_text(uint32_t reason)
{
    switch (reason) {
    case MP_CLOSE_PEER: return "connection closed";
    case MP_CLOSE_CHANNEL: return "channel lost";
    case MP_CLOSE_HEARTBEAT: return "nothing heard from it";
    case MP_CLOSE_ZOMBIES: return "requests piled up";
    default: return "connection lost";
    }
}

// 2035: the entry is freed, the host told, the session closed by the next tick. A peer's own
// request coded 2035 looks the same and ends that peer's session; it touches no other.
void peer_closed(MPSessHndl s, const void* data, uint32_t length)
{
    uint32_t id = 0;
    bool joined = false, left = false, goodbye = false;
    uint8_t goodbye_reason = 0;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (peer_entry& p : peers)
            if (p.id != 0 && p.sess == s) {
                id = p.id;
                joined = p.joined;
                left = p.left;
                goodbye = p.goodbye;
                goodbye_reason = p.goodbye_reason;
                p = peer_entry{};
                if (stopping)
                    break;  // kit_server_stop closes what it took from the table
                close_pending.push_back(s);
                break;
            }
    }
    if (id == 0)
        return;  // the listener, or a session the server already let go
    uint32_t reason = 0xffffffffu;
    if (data != nullptr && length == sizeof reason)
        std::memcpy(&reason, data, sizeof reason);
    if (left)
        return;  // its goodbye was the leave (the slot is freed already)
    if (!joined) {
        log_line("mdserver: peer %u closed before it joined (reason %u)\n", id, reason);
        return;
    }
    kit_server_stats.left.fetch_add(1, std::memory_order_relaxed);
    // A goodbye that the host had not yet taken when the session went still says why.
    if (goodbye)
        log_line("mdserver: player %u %s\n", id, server_leave_text(goodbye_reason));
    else
        log_line("mdserver: player %u left (%s, reason %u)\n", id, kit_close_text(reason), reason);
    host_receive(id, NET_EVENT_LEFT, nullptr, 0);
}

// A peer proved it receives at its address: the peers of that address and peer id that connected
// before it are gone, and are taken from the table to be closed (under table_mutex).
void stale_peers_take(const peer_entry& proven, std::vector<peer_entry>& stale)
{
    for (peer_entry& p : peers)
        if (same_peer(p, proven) && p.opened < proven.opened) {
            stale.push_back(p);
            close_pending.push_back(p.sess);
            p = peer_entry{};
        }
}

// The host is told of the stale peers that were players.
void stale_peers_closed(const std::vector<peer_entry>& stale, uint32_t by)
{
    for (const peer_entry& p : stale) {
        if (!p.joined) {
            log_line("mdserver: peer %u closed: peer %u came from its address\n", p.id, by);
            continue;
        }
        kit_server_stats.left.fetch_add(1, std::memory_order_relaxed);
        log_line("mdserver: player %u left: peer %u came from its address\n", p.id, by);
        host_receive(p.id, NET_EVENT_LEFT, nullptr, 0);
    }
}

// A request of a peer: it proves the peer (the request found the session by its random id); the
// first JOIN of a proven peer gives it a host slot (2034 to the host) before the JOIN is handled.
// Deviation: the host hears of a peer (2034, a slot) at its first JOIN, not when its session
// opens, and sends nothing to a peer before its first request: a connect alone, which anyone
// can send in another address's name, takes no slot and draws no game traffic.
void peer_request(MPSessHndl s, uint32_t code, const void* data, uint32_t length)
{
    uint32_t id = 0;
    bool join_now = false;
    std::vector<peer_entry> stale;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (peer_entry& p : peers)
            if (p.id != 0 && p.sess == s) {
                id = p.id;
                p.heard = ticks_run.load(std::memory_order_acquire);
                if (!p.proven)
                    stale_peers_take(p, stale);
                p.proven = true;
                if (!p.joined && !net_code_is_session_event(code) && net_code_kind(code) == CMSG_JOIN)
                    join_now = p.joined = true;
                // Its goodbye's reason, for a close that overtakes the host's handling of it.
                if (p.joined && !net_code_is_session_event(code) && net_code_kind(code) == CMSG_LEAVE &&
                    net_code_seq(code) == SEQ_UNSEQUENCED &&
                    length == cmsg_leave_msg::bytes && data != nullptr && player_slot_find(p.id) >= 0 &&
                    cmsg_leave_msg::proof::get(static_cast<const uint8_t*>(data)) ==
                        server_slot_proof(player_slot_find(p.id))) {
                    p.goodbye = true;
                    p.goodbye_reason = cmsg_leave_msg::reason::get(static_cast<const uint8_t*>(data));
                }
                break;
            }
    }
    stale_peers_closed(stale, id);
    if (id == 0) {
        kit_server_stats.ignored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (join_now) {
        kit_server_stats.joined.fetch_add(1, std::memory_order_relaxed);
        char text[MP_TLADDR_STR];
        peer_text(s, text);
        log_line("mdserver: player %u from %s asks to join\n", id, text);
        host_receive(id, NET_EVENT_JOINED, nullptr, 0);
    }
    host_receive(id, code, data, length);
}

// The handler of the listener and of every peer session it clones.
int session_handler(MPSessHndl s, void*, unsigned code, const void* data, unsigned length, void* sreq)
{
    if (code == MP_SREQ_REMOTE_OPEN)
        peer_opened(s);
    else if (code == MP_SREQ_REMOTE_CLOSE)
        peer_closed(s, data, length);
    else if (code <= 0xffff)
        peer_request(s, code, data, length);
    else
        kit_server_stats.ignored.fetch_add(1, std::memory_order_relaxed);
    MPSReqNosRespComplete(s, sreq);
    return 0;
}

// The host's sends (tick thread only): the header pair becomes the request code, the rest the data.
// Only proven peers get anything: an address that never answered may be forged, and the host's
// traffic would be reflected onto it.
void transmit(uint32_t player, const uint8_t* message, uint32_t length)
{
    if (message == nullptr || length < NET_HEADER_BYTES)
        return;
    peer_entry to[KIT_SERVER_SESSIONS_MAX];
    int count = 0;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (peer_entry& p : peers) {
            if (p.id == 0 || !p.proven || (player != 0 && p.id != player))
                continue;
            if (p.held_for != 0) {
                // Held while the newcomer of its address is unproven; sent to again once that
                // one is gone without proving itself.
                bool newcomer = false;
                for (const peer_entry& q : peers)
                    newcomer = newcomer || q.id == p.held_for;
                if (newcomer)
                    continue;
                p.held_for = 0;
            }
            to[count++] = p;
        }
    }
    const uint32_t code = uint32_t(message[1]) << 8 | message[0];
    for (int i = 0; i < count; ++i)
        if (MPCReqNoResp(to[i].sess, code, message + NET_HEADER_BYTES, length - NET_HEADER_BYTES) != 0)
            kit_server_stats.send_failed.fetch_add(1, std::memory_order_relaxed);
}

void close_pending_sessions()
{
    std::vector<MPSessHndl> closing;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        closing.swap(close_pending);
    }
    for (MPSessHndl s : closing)
        MPSessClose(s);
}

// Peers that hold no host slot for net_timeouts.kit_slotless_ms are closed, so that peers the host
// refused or dropped do not fill the session table (tick thread).
void close_slotless_peers()
{
    std::vector<uint32_t> gone;
    std::vector<uint32_t> silent, unanswered;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (peer_entry& p : peers) {
            if (p.id == 0)
                continue;
            if (!p.proven) {
                if (++p.age <= net_timeout_ticks(net_timeouts.kit_unproven_ms))
                    continue;
                unanswered.push_back(p.id);
                close_pending.push_back(p.sess);
                p = peer_entry{};
                kit_server_stats.unproven.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            p.slotless = player_slot_find(p.id) >= 0 ? 0 : p.slotless + 1;
            if (p.slotless <= net_timeout_ticks(net_timeouts.kit_slotless_ms))
                continue;
            if (p.left) {
                // Its leave was logged at its goodbye: closed without a second line.
            } else if (p.joined)
                gone.push_back(p.id);
            else
                silent.push_back(p.id);
            close_pending.push_back(p.sess);
            p = peer_entry{};
        }
    }
    for (uint32_t id : unanswered)
        log_line("mdserver: peer %u closed: it never answered\n", id);
    for (uint32_t id : silent)
        log_line("mdserver: peer %u closed: it never asked to join\n", id);
    for (uint32_t id : gone) {
        kit_server_stats.left.fetch_add(1, std::memory_order_relaxed);
        log_line("mdserver: player %u closed: no slot (refused or dropped)\n", id);
        host_receive(id, NET_EVENT_LEFT, nullptr, 0);  // voids anything still pending for it
    }
}

// Connects the kit itself refused (64 sessions on one channel, or 64 channels on the listener):
// the kit answers them nothing, so the console says so (tick thread).
uint32_t kit_refused_seen = 0;

void note_kit_refusals()
{
    uint32_t& seen = kit_refused_seen;
    MPMuxCounters c{};
    MPMuxCountersGet(&c);
    if (c.refused == seen)
        return;
    const uint32_t more = c.refused - seen;
    seen = c.refused;
    kit_server_stats.kit_refused.fetch_add(more, std::memory_order_relaxed);
    log_line("mdserver: %u connect(s) refused by the kit: %u sessions on one channel or channels in all\n", more,
             MP_MUX_MAX_SESSIONS);
}

void tick_loop()
{
    auto next = std::chrono::steady_clock::now() + TICK_PERIOD;
    std::unique_lock<std::mutex> lock(tick_mutex);
    while (!tick_cv.wait_until(lock, next, [] { return tick_stop; })) {
        lock.unlock();
        close_pending_sessions();
        ticks_run.fetch_add(1, std::memory_order_acq_rel);
        server_tick();
        close_slotless_peers();
        note_kit_refusals();
        lock.lock();
        // A late tick does not try to catch up.
        next += TICK_PERIOD;
        const auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now;
    }
}

// The port part of "udp/HOST/PORT": 1-65535 or "*" (any). The kit's parser keeps the low 16 bits
// of a larger number and reads 0 as a service name, so the text is checked here first.
bool port_text_valid(const std::string& address)
{
    const size_t slash = address.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string port = address.substr(slash + 1);
    if (port == "*")
        return true;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long n = std::stoul(port);
    return n >= 1 && n <= 65535;
}

// Why a UDP socket cannot be bound to the address (the system's text), "" when it can.
std::string bind_error(const TLADDR& local)
{
    MPInetAddr a{};
    int data_type = 0;
    if (MPTlToInetSockAddr(&local, &a, &data_type) != 0)
        return "";
    const int family = a.family == MP_AF_INET6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return std::strerror(errno);
    sockaddr_in6 sa{};
    const size_t length = MPInetToSys(&a, family, &sa);
    std::string why;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), socklen_t(length)) != 0)
        why = std::strerror(errno);
    ::close(fd);
    return why;
}

// UDP only (the game's sessions), IPv4 or IPv6; outside loopback (127.0.0.0/8, ::1) only when
// asked for.
int parse_address(const kit_server_config& config, TLADDR* local)
{
    MPInetAddr addr{};
    int data_type = 0;
    if (MPStrToTlAddr(config.address.c_str(), local) != 0 || !MPTlAddrIsUnreliable(local) ||
        MPTlToInetSockAddr(local, &addr, &data_type) != 0)
        return KIT_SERVER_BAD_ADDRESS;
    if (!port_text_valid(config.address))
        return KIT_SERVER_BAD_PORT;
    if (!config.allow_remote && !MPInetAddrIsLoopback(&addr))
        return KIT_SERVER_NOT_LOOPBACK;
    return KIT_SERVER_OK;
}

// What the host did with a player (tick thread; the receive thread for a version refusal).
void note_line(uint32_t player, int32_t slot, uint8_t what, uint32_t detail)
{
    // The closing line's counts are those of these lines.
    const char* text = what == DROP_LEAVE ? server_leave_text(uint8_t(detail)) : server_note_text(what);
    if (what == DROP_LEAVE) {
        // The goodbye is the leave: logged and counted here, and the session's close that
        // follows (or its slotless close) adds no second line. A player no longer in the table
        // had its leave logged when its session went.
        bool known = false;
        {
            std::lock_guard<std::mutex> g(table_mutex);
            for (peer_entry& p : peers)
                if (p.id == player && p.joined && !p.left)
                    known = p.left = true;
        }
        if (!known)
            return;
        kit_server_stats.left.fetch_add(1, std::memory_order_relaxed);
    }
    if (std::strncmp(text, "dropped", 7) == 0)
        kit_server_stats.dropped.fetch_add(1, std::memory_order_relaxed);
    else if (std::strncmp(text, "refused", 7) == 0)
        kit_server_stats.refused.fetch_add(1, std::memory_order_relaxed);
    if (what == NOTE_IN_GAME)
        log_line("mdserver: player %u %s in slot %d\n", player, server_note_text(what), slot);
    else if (what == NOTE_OUT_OF_STEP)
        log_line("mdserver: player %u %s (first differing frame %u)\n", player, server_note_text(what), detail);
    else if (what == NOTE_REFUSED_VERSION)
        log_line("mdserver: player %u %s (it speaks %u, this server %u)\n", player, server_note_text(what), detail,
                 unsigned(MD_PROTOCOL_VERSION));
    else
        log_line("mdserver: player %u %s\n", player, text);
}

void host_clear()
{
    server_player_note = nullptr;
    net_transport_io.server_transmit = nullptr;
    net_transport_handlers.server_handle_message = nullptr;
    server_state_reset();
    net_reliable_reset();
}

} // namespace

int kit_server_start(const kit_server_config& config)
{
    std::lock_guard<std::mutex> run(run_mutex);
    if (running.load(std::memory_order_acquire))
        return KIT_SERVER_RUNNING;
    TLADDR local{};
    if (const int r = parse_address(config, &local))
        return r;
    current = config;
    for (std::atomic<uint32_t>* c : {&kit_server_stats.joined, &kit_server_stats.connected, &kit_server_stats.unproven,
                                     &kit_server_stats.left, &kit_server_stats.refused,
                                     &kit_server_stats.dropped, &kit_server_stats.ignored, &kit_server_stats.send_failed, &kit_server_stats.kit_refused})
        c->store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(table_mutex);
        for (peer_entry& p : peers)
            p = peer_entry{};
        close_pending.clear();
        next_id = 1;
        open_count = 0;
        ticks_run.store(0, std::memory_order_release);
        stopping = false;
    }
    host_clear();
    server_level_id.store(config.level_id, std::memory_order_release);
    server_level_fixed.store(config.level_fixed, std::memory_order_release);
    server_time_limit.store(config.time_limit_ticks, std::memory_order_release);
    server_kill_limit.store(config.kill_limit, std::memory_order_release);
    net_transport_io.server_transmit = transmit;
    server_player_note = note_line;
    server_handlers_install();

    listen_error.clear();
    bound_address.clear();
    if (MPReqModuleInit() != 0)
        return KIT_SERVER_KIT_FAILED;
    MPSessPathMoveHookSet(peer_moved);
    listener = MPSessOpenEx(1, &local, nullptr, session_handler, nullptr, OPTIONS_END);
    if (listener == nullptr) {
        MPReqModuleCleanup();
        host_clear();
        listen_error = bind_error(local);
        return KIT_SERVER_KIT_FAILED;
    }
    TLADDR bound{};
    char text[MP_TLADDR_STR];
    if (MPSessGetTlAddr(listener, &bound, 1) == 0 && MPTlAddrToStr(&bound, text) != nullptr)
        bound_address = text;
    else
        bound_address = config.address;
    MPMuxCounters counters{};
    MPMuxCountersGet(&counters);
    kit_refused_seen = counters.refused;
    tick_stop = false;
    tick_thread = std::thread(tick_loop);
    running.store(true, std::memory_order_release);
    return KIT_SERVER_OK;
}

void kit_server_stop()
{
    std::lock_guard<std::mutex> run(run_mutex);
    if (!running.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> g(tick_mutex);
        tick_stop = true;
    }
    tick_cv.notify_all();
    tick_thread.join();
    // The players learn that the game ended (this thread sends now: the tick thread has ended).
    server_goodbye(STOP_BYE_REPEATS, STOP_BYE_GAP_MS);
    // From here no thread sends; a peer that opens meanwhile is closed by its own handler.
    MPSessClose(listener);
    listener = nullptr;
    std::vector<MPSessHndl> closing;
    {
        std::lock_guard<std::mutex> g(table_mutex);
        stopping = true;
        closing.swap(close_pending);
        for (peer_entry& p : peers) {
            if (p.id != 0)
                closing.push_back(p.sess);
            p = peer_entry{};
        }
    }
    for (MPSessHndl s : closing)
        MPSessClose(s);
    MPReqModuleCleanup();
    {
        std::lock_guard<std::mutex> g(receive_mutex);
        host_clear();
    }
    running.store(false, std::memory_order_release);
}

bool kit_server_running() { return running.load(std::memory_order_acquire); }

std::string kit_server_address()
{
    std::lock_guard<std::mutex> run(run_mutex);
    return running.load(std::memory_order_acquire) ? bound_address : std::string();
}

std::string kit_server_error()
{
    std::lock_guard<std::mutex> run(run_mutex);
    return listen_error;
}
