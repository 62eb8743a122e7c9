// DirectPlay-like sessions over UDP: the object, its wire handling and its service thread.
#include "platform/dplay/dplay.h"
#include "platform/net_timeouts.h"
#include "platform/protocol_version.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <string>
#include <utility>

const dp_guid dp_provider_ipx = {{0x68, 0x5b, 0xc4, 0x00, 0x9d, 0x2c, 0x11, 0xcf, 0xa9, 0xcd, 0x00, 0xaa, 0x00,
                                  0x68, 0x86, 0xe3}};

bool dp_guid::is_null() const {
    for (uint8_t x : b)
        if (x) return false;
    return true;
}

uint64_t dp_stats::dropped_total() const {
    uint64_t n = 0;
    for (uint64_t d : dropped) n += d;
    return n;
}

void dp_event::set() {
    {
        std::lock_guard<std::mutex> l(m_);
        set_ = true;
    }
    cv_.notify_one();
}

void dp_event::reset() {
    std::lock_guard<std::mutex> l(m_);
    set_ = false;
}

bool dp_event::wait(uint32_t ms) {
    std::unique_lock<std::mutex> l(m_);
    bool got = cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return set_; });
    set_ = false;
    return got;
}

namespace {

#if MD_FAULTS
std::atomic<bool> fail_create{false}, fail_provider{false};
#endif

// Wire types.
// PATH_CHALLENGE and PATH_RESPONSE are ours (a client's new address, see dplay.h).
enum : uint8_t {
    T_ENUM_REQ = 1, T_ENUM_REPLY, T_JOIN_REQ, T_JOIN_ACK, T_DATA, T_KEEPALIVE, T_LEAVE, T_PATH_CHALLENGE,
    T_PATH_RESPONSE, T_LAST = T_PATH_RESPONSE
};
constexpr uint8_t MAGIC[4] = {'M', 'D', 'P', '1'};
constexpr size_t HEADER = 29;                 // magic 4, type 1, instance 16, from 4, to 4
constexpr size_t ENUM_REPLY_FIXED = 29;       // flags 4, application 16, max 4, current 4, name length 1
constexpr uint8_t JOIN_ACCEPTED = 0, JOIN_REFUSED_FULL = 1, JOIN_REFUSED_VERSION = 2;
constexpr size_t JOIN_ACK_TOKEN = 10;         // result, version, path token 8
constexpr size_t PATH_CHALLENGE_SIZE = HEADER + 8;
constexpr uint32_t FAULT_FLUSH_MS = 50;       // a held datagram goes out at the latest this late
constexpr size_t DETACHED_SENT_MAX = 4096;    // datagrams kept by a detached object

// The connection data EnumConnections reports and InitializeConnection takes.
constexpr uint8_t CONNECTION[16] = {'M', 'D', 'P', '1', 'u', 'd', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 1};

uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put64(std::vector<uint8_t>& v, uint64_t x) {
    put32(v, uint32_t(x >> 32));
    put32(v, uint32_t(x));
}

uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

std::vector<uint8_t> build(uint8_t type, const dp_guid& instance, uint32_t from, uint32_t to, const void* payload = nullptr,
                           size_t size = 0) {
    std::vector<uint8_t> v;
    v.reserve(HEADER + size);
    v.insert(v.end(), MAGIC, MAGIC + 4);
    v.push_back(type);
    v.insert(v.end(), instance.b, instance.b + 16);
    put32(v, from);
    put32(v, to);
    if (size) v.insert(v.end(), static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
    return v;
}

// splitmix64: the fault PRNG, the same sequence for the same seed everywhere.
struct prng {
    uint64_t s = 1;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
};

struct message {
    uint32_t from, to;
    std::vector<uint8_t> data;
    bool too_small = false;  // Receive already answered BUFFERTOOSMALL for it
};

struct client_entry {
    uint32_t id;
    dp_ip ip;
    uint16_t port;
    uint64_t last_heard;
    // The client sent something from its id, which only its JOIN_ACK told: it receives at its
    // address. Until then it is no player: no CREATEPLAYER, no DATA, no LEAVE goes to it.
    bool proven = false;
    uint64_t joined_at = 0;
    uint64_t token = 0;  // path token its JOIN_ACK gave (a versioned join's), 0: none
};

// A challenge sent to a new address of client `id`, waiting for its echo.
struct path_check {
    dp_ip ip;
    uint16_t port;
    uint32_t id;
    uint64_t nonce;
    uint64_t sent_at, first_at;
};

struct found_session {
    dp_session_desc desc;
    dp_ip ip;
    uint16_t port;
};

struct held_datagram {
    uint64_t due;
    dp_ip ip;
    uint16_t port;
    std::vector<uint8_t> bytes;
};

// A socket address for ip:port on a socket of the given family (IPv6 sockets take IPv4 mapped).
// 0 when an IPv4 socket cannot reach an IPv6 address.
socklen_t to_sockaddr(const dp_ip& ip, uint16_t port, bool v6, sockaddr_storage* out) {
    memset(out, 0, sizeof *out);
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, ip.b, 16);
        a->sin6_port = htons(port);
        a->sin6_scope_id = ip.scope;
        return sizeof *a;
    }
    if (!ip.is_v4() && !ip.is_any()) return 0;
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(ip.v4());
    a->sin_port = htons(port);
    return sizeof *a;
}

dp_ip from_sockaddr(const sockaddr_storage& ss, uint16_t* port) {
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        dp_ip ip;
        memcpy(ip.b, &a.sin6_addr, 16);
        // Only a link-local address keeps its interface: the same peer is one address.
        if (a.sin6_addr.s6_addr[0] == 0xfe && (a.sin6_addr.s6_addr[1] & 0xc0) == 0x80) ip.scope = a.sin6_scope_id;
        *port = ntohs(a.sin6_port);
        return ip;
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    *port = ntohs(a.sin_port);
    return dp_ip(ntohl(a.sin_addr.s_addr));
}

// The LAN search's destinations: the broadcast address of every up IPv4 interface, and the group
// on every up IPv6 interface that multicasts (loopback left out: 127.0.0.1 is probed anyway).
std::vector<dp_ip> lan_destinations(bool v6) {
    std::vector<dp_ip> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    auto add = [&](const dp_ip& ip) {
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    };
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
            i->ifa_broadaddr->sa_family == AF_INET) {
            uint32_t b = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
            if (b != 0) add(dp_ip(b));
        } else if (v6 && i->ifa_addr->sa_family == AF_INET6 && (i->ifa_flags & IFF_MULTICAST)) {
            dp_ip g = DP_LAN_GROUP;
            g.scope = if_nametoindex(i->ifa_name);
            if (g.scope) add(g);
        }
    }
    freeifaddrs(list);
    return out;
}

// A host bound to every address joins the group on every IPv6 interface that multicasts.
void join_lan_group(int fd) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    std::vector<unsigned> done;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !(i->ifa_flags & IFF_UP) ||
            !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        unsigned idx = if_nametoindex(i->ifa_name);
        if (!idx || std::find(done.begin(), done.end(), idx) != done.end()) continue;
        done.push_back(idx);
        ipv6_mreq m{};
        memcpy(&m.ipv6mr_multiaddr, DP_LAN_GROUP.b, 16);
        m.ipv6mr_interface = idx;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
    freeifaddrs(list);
}

}  // namespace

struct dp_impl {
    enum role_t { NONE, HOST, CLIENT };

    // A detached object draws its ids from a fixed seed, so that fed the same datagrams it
    // answers the same way (tests, fuzzing).
    explicit dp_impl(bool d) : detached(d), rng(d ? 1 : std::random_device{}()) {}

    const bool detached;
    std::mutex api;  // serialises the calls that open and close the socket
    mutable std::mutex m;
    std::condition_variable cv;  // enumeration replies and the join answer

    // Socket and service thread (not for detached objects).
    int fd = -1, wake_fd = -1;
    bool v6 = true;  // the socket's family (IPv4 only on a machine without IPv6)
    std::atomic<uint16_t> bound_port{0};
    std::thread thread;
    std::atomic<bool> stop{false};

    dp_config cfg;
    // Taken from net_timeouts when the object is made; set_timers replaces them.
    uint32_t keepalive_ms = net_timeouts.dplay_keepalive_ms, silence_ms = net_timeouts.dplay_silence_ms;
    bool initialized = false;
    role_t role = NONE;
    dp_session_desc desc;  // host: its session; client: the joined one
    std::mt19937_64 rng;

    // Host.
    std::vector<client_entry> clients;
    bool server_player = false;
    std::vector<path_check> checks;
    double path_budget = DP_PATH_RATE;
    uint64_t path_budget_at = 0;
    // Client.
    dp_ip host_ip;
    uint16_t host_port = 0;
    uint32_t own_id = 0;
    uint64_t own_token = 0;  // the path token of our join (0: the host gave none)
    bool player_created = false, lost = false;
    uint64_t last_keepalive = 0;
    // Local player's event (host: the server player's).
    dp_event* event = nullptr;

    // Join under way.
    bool join_pending = false;
    bool (*join_poll)() = nullptr;
    dp_guid join_instance{};
    dp_ip join_ip;
    uint16_t join_port = 0;
    int join_state = 0;  // 0 waiting, 1 accepted, 2 refused (full), 3 refused (version)
    std::string refusal;  // the last refusal of a peer of another protocol version
    uint8_t join_refused_version = 0;  // the host's version when the last join was refused for it
    uint32_t join_id = 0;
    uint64_t join_token = 0;

    // Enumeration.
    bool enum_active = false;
    bool enum_lan = false;  // this enumeration probed the LAN
    bool (*enum_poll)() = nullptr;
    uint32_t enum_nonce = 0;
    dp_guid enum_app{};
    std::vector<found_session> found, known;

    std::deque<message> queue;
    dp_stats st;

    dp_faults faults;
    prng fault_rng;
    std::vector<held_datagram> held;
    std::vector<dp_object::sent_datagram> sent;

    // --- helpers, called with m held ---

    void drop(dp_drop kind) { ++st.dropped[kind]; }

    uint32_t random_u32() { return uint32_t(rng()); }

    uint32_t proven_clients() const {
        uint32_t n = 0;
        for (const auto& c : clients) n += c.proven;
        return n;
    }

    uint32_t players_now() const { return (server_player ? 1u : 0u) + proven_clients(); }

    uint32_t max_clients() const {
        return desc.max_players == 0 || desc.max_players > DP_MAX_CLIENTS ? DP_MAX_CLIENTS : desc.max_players;
    }

    void raw_send(const dp_ip& ip, uint16_t port, const std::vector<uint8_t>& bytes) {
        ++st.datagrams_out;
        if (detached) {
            if (sent.size() < DETACHED_SENT_MAX) sent.push_back({ip, port, bytes});
            return;
        }
        if (fd < 0) return;
        sockaddr_storage a;
        socklen_t len = to_sockaddr(ip, port, v6, &a);
        if (len == 0) return;
        // Errors (refused, unreachable, a full buffer) are the network losing the datagram.
        (void)sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
    }

    // Sends through the fault path.
    void emit(const dp_ip& ip, uint16_t port, std::vector<uint8_t> bytes) {
        if (!faults.active()) {
            raw_send(ip, port, bytes);
            return;
        }
        if (faults.loss > 0 && fault_rng.unit() < faults.loss) {
            ++st.fault_lost;
            return;
        }
        int copies = 1;
        if (faults.dup > 0 && fault_rng.unit() < faults.dup) {
            ++st.fault_duplicated;
            copies = 2;
        }
        uint64_t now = now_ms();
        for (int i = 0; i < copies; ++i) {
            uint64_t delay = faults.delay_ms + (faults.jitter_ms ? fault_rng.next() % (faults.jitter_ms + 1) : 0);
            if (delay) ++st.fault_delayed;
            held.push_back({now + delay, ip, port, bytes});
        }
        release_held(now, false);
    }

    // Sends held datagrams that are due: while more than `reorder` are due, a random one of them.
    // `stale` (the periodic tick only, so that a send sequence alone decides the order) also sends
    // in order any held past its due time by FAULT_FLUSH_MS; `all` sends everything in order.
    void release_held(uint64_t now, bool all, bool stale = false) {
        if (all) {
            for (auto& h : held) raw_send(h.ip, h.port, h.bytes);
            held.clear();
            return;
        }
        for (size_t i = 0; stale && i < held.size();) {
            if (held[i].due + FAULT_FLUSH_MS <= now) {
                raw_send(held[i].ip, held[i].port, held[i].bytes);
                held.erase(held.begin() + long(i));
            } else {
                ++i;
            }
        }
        for (;;) {
            std::vector<size_t> due;
            for (size_t i = 0; i < held.size(); ++i)
                if (held[i].due <= now) due.push_back(i);
            if (due.size() <= faults.reorder) break;
            size_t pick = faults.reorder ? size_t(fault_rng.next() % due.size()) : 0;
            if (pick != 0) ++st.fault_reordered;
            size_t at = due[pick];
            raw_send(held[at].ip, held[at].port, held[at].bytes);
            held.erase(held.begin() + long(at));
        }
    }

    void enqueue(uint32_t from, uint32_t to, const uint8_t* data, size_t size) {
        if (queue.size() >= DP_QUEUE_MAX) {
            drop(DP_DROP_QUEUE_FULL);
            return;
        }
        queue.push_back({from, to, std::vector<uint8_t>(data, data + size), false});
        if (event) event->set();
    }

    void system_message(uint32_t type, uint32_t player) {
        uint32_t words[4] = {type, 1, player, players_now()};
        static_assert(sizeof words == DP_SYS_MESSAGE_SIZE);
        enqueue(DP_ID_SYSMSG, DP_ID_SERVERPLAYER, reinterpret_cast<const uint8_t*>(words), sizeof words);
    }

    void remove_client(size_t i) {
        uint32_t id = clients[i].id;
        bool proven = clients[i].proven;
        clients.erase(clients.begin() + long(i));
        std::erase_if(checks, [&](const path_check& k) { return k.id == id; });
        if (server_player && proven) system_message(DP_SYS_DESTROYPLAYER, id);
    }

    client_entry* client_by_id(uint32_t id) {
        for (auto& c : clients)
            if (c.id == id) return &c;
        return nullptr;
    }

    bool target_allowed(const dp_ip& ip, uint16_t port) const {
        if (port < cfg.port_lo || port > cfg.port_hi) return false;
        // The LAN search asked every computer of the LAN: an answer may come from any of them
        // (it still has to carry the enumeration's nonce).
        if (enum_lan) return true;
        for (const dp_ip& t : cfg.targets)
            if (t == ip) return true;
        return false;
    }

    void on_datagram(const uint8_t* p, size_t n, const dp_ip& ip, uint16_t port);
    void path_challenge(const client_entry& c, const dp_ip& ip, uint16_t port, size_t provoked);
    void path_response(const client_entry& c, const uint8_t* pl, const dp_ip& ip, uint16_t port);
    void on_host(uint8_t type, const dp_guid& inst, uint32_t from, uint32_t to, const uint8_t* pl, size_t pn,
                 const dp_ip& ip, uint16_t port);
    void on_client(uint8_t type, const dp_guid& inst, uint32_t from, uint32_t to, const uint8_t* pl, size_t pn,
                   const dp_ip& ip, uint16_t port);
    void on_enum_reply(const dp_guid& inst, uint32_t from, uint32_t to, const uint8_t* pl, size_t pn, const dp_ip& ip,
                       uint16_t port);
    void tick(uint64_t now);

    // --- socket and thread, called with api held and m not held ---
    dp_result open_socket(bool in_range);
    void close_socket();
    void service();
};

// Checks one datagram and acts on it. Checks run in a fixed order: size, magic, type, payload
// size, fixed fields, state, session, source, player; the first failure names the drop.
void dp_impl::on_datagram(const uint8_t* p, size_t n, const dp_ip& ip, uint16_t port) {
    ++st.datagrams_in;
    if (n < HEADER) return drop(DP_DROP_SHORT);
    if (memcmp(p, MAGIC, 4) != 0) return drop(DP_DROP_MAGIC);
    uint8_t type = p[4];
    if (type < T_ENUM_REQ || type > T_LAST) return drop(DP_DROP_TYPE);
    dp_guid inst;
    memcpy(inst.b, p + 5, 16);
    uint32_t from = get32(p + 21), to = get32(p + 25);
    const uint8_t* pl = p + HEADER;
    size_t pn = n - HEADER;
    if (pn > DP_MAX_PAYLOAD) return drop(DP_DROP_SIZE);
    switch (type) {
    case T_ENUM_REQ:
        if (pn != 16 && pn != 17) return drop(DP_DROP_SIZE);
        if (!inst.is_null() || from == 0 || to != 0) return drop(DP_DROP_FIELD);
        break;
    case T_ENUM_REPLY:
        if (pn < ENUM_REPLY_FIXED || (pn != ENUM_REPLY_FIXED + pl[ENUM_REPLY_FIXED - 1] &&
                                      pn != ENUM_REPLY_FIXED + pl[ENUM_REPLY_FIXED - 1] + 1))
            return drop(DP_DROP_SIZE);
        return on_enum_reply(inst, from, to, pl, pn, ip, port);
    case T_JOIN_REQ:
        if (pn > 1) return drop(DP_DROP_SIZE);
        if (from != 0 || to != 0) return drop(DP_DROP_FIELD);
        break;
    case T_JOIN_ACK:
        if (pn != 1 && pn != 2 && pn != JOIN_ACK_TOKEN) return drop(DP_DROP_SIZE);
        // A refusal for the version names the host's: it comes with the version byte only. Only an
        // acceptance carries a path token, never 0.
        if (from != DP_ID_SERVERPLAYER || (pl[0] == JOIN_ACCEPTED && to < 2) ||
            (pl[0] != JOIN_ACCEPTED && to != 0) || pl[0] > JOIN_REFUSED_VERSION ||
            (pl[0] == JOIN_REFUSED_VERSION && pn != 2) ||
            (pn == JOIN_ACK_TOKEN && (pl[0] != JOIN_ACCEPTED || get64(pl + 2) == 0)))
            return drop(DP_DROP_FIELD);
        break;
    case T_PATH_CHALLENGE:
        if (pn != 8) return drop(DP_DROP_SIZE);
        if (from != DP_ID_SERVERPLAYER || to < 2) return drop(DP_DROP_FIELD);
        break;
    case T_PATH_RESPONSE:
        if (pn != 16) return drop(DP_DROP_SIZE);
        if (from < 2 || to != DP_ID_SERVERPLAYER) return drop(DP_DROP_FIELD);
        break;
    case T_DATA:
        break;
    case T_KEEPALIVE:
    case T_LEAVE:
        if (pn != 0) return drop(DP_DROP_SIZE);
        break;
    }
    if (role == HOST) return on_host(type, inst, from, to, pl, pn, ip, port);
    return on_client(type, inst, from, to, pl, pn, ip, port);
}

void dp_impl::on_host(uint8_t type, const dp_guid& inst, uint32_t from, uint32_t to, const uint8_t* pl, size_t pn,
                      const dp_ip& ip, uint16_t port) {
    if (type == T_JOIN_ACK || type == T_PATH_CHALLENGE) return drop(DP_DROP_STATE);
    if (type == T_ENUM_REQ) {
        dp_guid app;
        memcpy(app.b, pl, 16);
        if (!app.is_null() && !(app == desc.application)) return drop(DP_DROP_SESSION);
        ++st.accepted;
        std::vector<uint8_t> body;
        put32(body, desc.flags);
        body.insert(body.end(), desc.application.b, desc.application.b + 16);
        put32(body, max_clients());
        put32(body, players_now());
        size_t len = strnlen(desc.name, DP_SESSION_NAME_SIZE - 1);
        body.push_back(uint8_t(len));
        body.insert(body.end(), desc.name, desc.name + len);
        // A request with the version is answered with ours (the asker refuses another); one without
        // it in the layout it knows.
        if (pn == 17) body.push_back(MD_PROTOCOL_VERSION);
        emit(ip, port, build(T_ENUM_REPLY, desc.instance, 0, from, body.data(), body.size()));
        return;
    }
    if (!(inst == desc.instance)) return drop(DP_DROP_SESSION);
    if (type == T_JOIN_REQ) {
        if (pn == 1 && pl[0] != MD_PROTOCOL_VERSION) {
            // Another protocol version: refused, naming ours; it gets no player.
            refusal = "a join of protocol version " + std::to_string(pl[0]) + " was refused (this session speaks " +
                      std::to_string(MD_PROTOCOL_VERSION) + ")";
            const uint8_t r[2] = {JOIN_REFUSED_VERSION, MD_PROTOCOL_VERSION};
            emit(ip, port, build(T_JOIN_ACK, desc.instance, DP_ID_SERVERPLAYER, 0, r, 2));
            return drop(DP_DROP_VERSION);
        }
        // The answer carries our version when the request carried one, and an acceptance then the
        // client's path token (deviation, see dplay.h).
        auto ack = [&](uint8_t result, uint32_t id, uint64_t token) {
            std::vector<uint8_t> r = {result, MD_PROTOCOL_VERSION};
            if (pn != 1) r.pop_back();
            else if (result == JOIN_ACCEPTED) put64(r, token);
            emit(ip, port, build(T_JOIN_ACK, desc.instance, DP_ID_SERVERPLAYER, id, r.data(), r.size()));
        };
        client_entry* c = nullptr;
        for (auto& e : clients)
            if (e.ip == ip && e.port == port) c = &e;
        ++st.accepted;
        if (!c) {
            if (proven_clients() >= max_clients()) {
                ack(JOIN_REFUSED_FULL, 0, 0);
                return;
            }
            // Unproven joins are bounded: the oldest gives way to a new one.
            size_t unproven = 0, oldest = clients.size();
            for (size_t i = 0; i < clients.size(); ++i)
                if (!clients[i].proven) {
                    ++unproven;
                    if (oldest == clients.size() || clients[i].joined_at < clients[oldest].joined_at) oldest = i;
                }
            if (unproven >= DP_UNPROVEN_MAX) {
                ++st.unproven_dropped;
                remove_client(oldest);
            }
            uint32_t id;
            do id = random_u32();
            while (id < 2 || client_by_id(id));
            // Deviation: the join makes no player yet. The player is created (and the server player
            // hears of it) when the client first speaks from the id its JOIN_ACK gave, so that a
            // join sent in the name of another address gets that address no game traffic.
            const uint64_t now = now_ms();
            uint64_t token;
            do token = rng();
            while (token == 0);
            clients.push_back({id, ip, port, now, false, now, token});
            c = &clients.back();
        }
        c->last_heard = now_ms();
        ack(JOIN_ACCEPTED, c->id, c->token);
        return;
    }
    // DATA, KEEPALIVE, LEAVE, PATH_RESPONSE from a client player to the server player.
    client_entry* c = client_by_id(from);
    if (type == T_PATH_RESPONSE) {
        if (!c || !c->proven) return drop(DP_DROP_PLAYER);
        return path_response(*c, pl, ip, port);
    }
    if (c && (c->ip != ip || c->port != port)) {
        // Deviation: the player may have a new address (its router forgot it); it is asked to
        // prove it from there, and stays where it was until it does.
        if (c->proven && to == DP_ID_SERVERPLAYER) path_challenge(*c, ip, port, HEADER + pn);
        return drop(DP_DROP_SOURCE);
    }
    if (!c || to != DP_ID_SERVERPLAYER) return drop(DP_DROP_PLAYER);
    c->last_heard = now_ms();
    if (!c->proven) {
        if (type == T_LEAVE) {
            ++st.accepted;
            remove_client(size_t(c - clients.data()));
            return;
        }
        c->proven = true;
        if (server_player) system_message(DP_SYS_CREATEPLAYER, c->id);
    }
    if (type == T_DATA) {
        if (!server_player) return drop(DP_DROP_PLAYER);
        ++st.accepted;
        return enqueue(from, DP_ID_SERVERPLAYER, pl, pn);
    }
    ++st.accepted;
    if (type == T_LEAVE) remove_client(size_t(c - clients.data()));
}

// A datagram of proven client `c` came from ip:port, not its address: that address gets a challenge,
// bounded so that nobody can make the host send much to a third party: never larger than what
// provoked it, one per address per DP_PATH_GAP_MS (the same nonce again), DP_PATH_RATE a second in
// all, DP_PATH_PENDING addresses waiting.
void dp_impl::path_challenge(const client_entry& c, const dp_ip& ip, uint16_t port, size_t provoked) {
    if (c.token == 0 || provoked < PATH_CHALLENGE_SIZE) return;
    const uint64_t now = now_ms();
    std::erase_if(checks, [&](const path_check& k) { return now - k.first_at >= DP_PATH_LIFE_MS; });
    path_check* k = nullptr;
    for (auto& e : checks)
        if (e.ip == ip && e.port == port) k = &e;
    if (k && k->id == c.id && now - k->sent_at < DP_PATH_GAP_MS) return;
    path_budget = std::min<double>(DP_PATH_RATE, path_budget + double(now - path_budget_at) * DP_PATH_RATE / 1000.0);
    path_budget_at = now;
    if (path_budget < 1) return;
    path_budget -= 1;
    if (!k || k->id != c.id) {
        if (k) {
            *k = path_check{ip, port, c.id, 0, now, now};
        } else {
            if (checks.size() >= DP_PATH_PENDING) checks.erase(checks.begin());  // the oldest
            checks.push_back({ip, port, c.id, 0, now, now});
            k = &checks.back();
        }
        do k->nonce = rng();
        while (k->nonce == 0);
    }
    k->sent_at = now;
    ++st.path_challenged;
    std::vector<uint8_t> nonce;
    put64(nonce, k->nonce);
    emit(ip, port, build(T_PATH_CHALLENGE, desc.instance, DP_ID_SERVERPLAYER, c.id, nonce.data(), nonce.size()));
}

// An echo naming client `c`: it moves the client to ip:port only when that address was challenged
// for it, with this nonce (used once) and the token of the client's join.
void dp_impl::path_response(const client_entry& c, const uint8_t* pl, const dp_ip& ip, uint16_t port) {
    const uint64_t now = now_ms();
    auto k = std::find_if(checks.begin(), checks.end(), [&](const path_check& e) {
        return e.ip == ip && e.port == port && e.id == c.id && now - e.first_at < DP_PATH_LIFE_MS;
    });
    if (k == checks.end()) {
        ++st.path_refused;
        return drop(DP_DROP_STATE);
    }
    const bool good = get64(pl) == k->nonce && get64(pl + 8) == c.token;
    checks.erase(k);
    const bool taken = std::any_of(clients.begin(), clients.end(),
                                   [&](const client_entry& e) { return e.ip == ip && e.port == port; });
    if (!good || taken) {
        ++st.path_refused;
        return drop(DP_DROP_STATE);
    }
    client_entry& moved = *client_by_id(c.id);
    moved.ip = ip;
    moved.port = port;
    moved.last_heard = now;
    std::erase_if(checks, [&](const path_check& e) { return e.id == c.id; });
    ++st.path_moved;
    ++st.accepted;
}

void dp_impl::on_client(uint8_t type, const dp_guid& inst, uint32_t from, uint32_t to, const uint8_t* pl, size_t pn,
                        const dp_ip& ip, uint16_t port) {
    if (type == T_ENUM_REQ || type == T_JOIN_REQ || type == T_KEEPALIVE || type == T_PATH_RESPONSE)
        return drop(DP_DROP_STATE);
    if (type == T_JOIN_ACK) {
        if (!join_pending || join_state != 0) return drop(DP_DROP_STATE);
        if (!(inst == join_instance)) return drop(DP_DROP_SESSION);
        if (ip != join_ip || port != join_port) return drop(DP_DROP_SOURCE);
        if (pl[0] == JOIN_REFUSED_VERSION || (pn == 2 && pl[1] != MD_PROTOCOL_VERSION)) {
            refusal = "the session speaks protocol version " + std::to_string(pl[1]) + " (this game speaks " +
                      std::to_string(MD_PROTOCOL_VERSION) + ")";
            join_refused_version = pl[1];
            join_state = 3;
            cv.notify_all();
            return drop(DP_DROP_VERSION);
        }
        ++st.accepted;
        join_state = pl[0] == JOIN_ACCEPTED ? 1 : 2;
        join_id = to;
        join_token = pn == JOIN_ACK_TOKEN ? get64(pl + 2) : 0;
        cv.notify_all();
        return;
    }
    // DATA, LEAVE and PATH_CHALLENGE from the host's server player.
    if (role != CLIENT || lost) return drop(DP_DROP_STATE);
    if (!(inst == desc.instance)) return drop(DP_DROP_SESSION);
    if (ip != host_ip || port != host_port) return drop(DP_DROP_SOURCE);
    if (from != DP_ID_SERVERPLAYER || to != own_id) return drop(DP_DROP_PLAYER);
    if (type == T_PATH_CHALLENGE) {
        // Our address changed on the way to the host: the echo goes from where we are now, with
        // the nonce and our token. Without a token (an older host's join) there is nothing to show.
        if (own_token == 0) return drop(DP_DROP_STATE);
        ++st.accepted;
        std::vector<uint8_t> echo(pl, pl + 8);
        put64(echo, own_token);
        emit(host_ip, host_port, build(T_PATH_RESPONSE, desc.instance, own_id, DP_ID_SERVERPLAYER, echo.data(), echo.size()));
        return;
    }
    ++st.accepted;
    if (type == T_LEAVE) {
        lost = true;
        return;
    }
    enqueue(from, to, pl, pn);
}

void dp_impl::on_enum_reply(const dp_guid& inst, uint32_t from, uint32_t to, const uint8_t* pl, size_t pn,
                            const dp_ip& ip, uint16_t port) {
    size_t name_len = pl[ENUM_REPLY_FIXED - 1];
    uint32_t max = get32(pl + 20), cur = get32(pl + 24);
    if (from != 0 || inst.is_null() || name_len >= DP_SESSION_NAME_SIZE || max == 0 || max > DP_MAX_CLIENTS ||
        cur > max + 1 || memchr(pl + ENUM_REPLY_FIXED, 0, name_len))
        return drop(DP_DROP_FIELD);
    if (!enum_active || to != enum_nonce) return drop(DP_DROP_STATE);
    if (!target_allowed(ip, port)) return drop(DP_DROP_SOURCE);
    dp_session_desc d;
    d.flags = get32(pl);
    memcpy(d.application.b, pl + 4, 16);
    if (!enum_app.is_null() && !(d.application == enum_app)) return drop(DP_DROP_SESSION);
    const bool versioned = pn == ENUM_REPLY_FIXED + name_len + 1;
    if (versioned && pl[pn - 1] != MD_PROTOCOL_VERSION) {
        // A session of another protocol version is not listed: joining it could only be refused.
        refusal = "a session at " + dp_ip_text(ip, port) + " speaks protocol version " + std::to_string(pl[pn - 1]) +
                  " (this game speaks " + std::to_string(MD_PROTOCOL_VERSION) + ")";
        return drop(DP_DROP_VERSION);
    }
    ++st.accepted;
    d.instance = inst;
    d.max_players = max;
    d.current_players = cur;
    memcpy(d.name, pl + ENUM_REPLY_FIXED, name_len);
    d.name[name_len] = 0;
    for (auto& f : found)
        if (f.desc.instance == inst) {
            f = {d, ip, port};
            return;
        }
    found.push_back({d, ip, port});
    cv.notify_all();  // a default enumeration that has found nothing yet ends at the first answer
}

// Periodic work of the service thread: held faults, keep-alives, silent clients. Only clients
// send keep-alives and only the host watches for silence, in sessions with DP_SESSION_KEEPALIVE;
// a client learns of the host's end from its LEAVE (the game watches for silence itself).
void dp_impl::tick(uint64_t now) {
    if (!held.empty()) release_held(now, false, true);
    if (role == CLIENT && !lost && now - last_keepalive >= keepalive_ms) {
        last_keepalive = now;
        emit(host_ip, host_port, build(T_KEEPALIVE, desc.instance, own_id, DP_ID_SERVERPLAYER));
    }
    if (role == HOST) {
        const bool keepalive = (desc.flags & DP_SESSION_KEEPALIVE) != 0;
        for (size_t i = 0; i < clients.size();) {
            const client_entry& c = clients[i];
            if ((!c.proven && now - c.joined_at >= net_timeouts.dplay_unproven_ms) ||
                (keepalive && now - c.last_heard >= silence_ms)) {
                if (!c.proven) ++st.unproven_dropped;
                remove_client(i);
            } else {
                ++i;
            }
        }
    }
}

dp_result dp_impl::open_socket(bool in_range) {
    close_socket();
    const dp_ip where = cfg.bind_address();
    // Dual stack; a machine without IPv6 gets an IPv4 socket (IPv4 addresses only).
    int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    v6 = s >= 0;
    if (v6) {
        int off = 0;
        (void)setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else if (where.is_v4() || where.is_any()) {
        s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (s < 0) return DP_ERR_NOPORT;
    int one = 1;
    (void)setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_storage a;
    socklen_t alen = 0;
    bool bound = false;
    if (in_range) {
        for (uint32_t p = cfg.port_lo; p <= cfg.port_hi && !bound; ++p) {
            alen = to_sockaddr(where, uint16_t(p), v6, &a);
            bound = alen && bind(s, reinterpret_cast<sockaddr*>(&a), alen) == 0;
        }
    } else {
        alen = to_sockaddr(where, 0, v6, &a);
        bound = alen && bind(s, reinterpret_cast<sockaddr*>(&a), alen) == 0;
    }
    socklen_t len = sizeof a;
    if (!bound || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return DP_ERR_NOPORT;
    }
    if (in_range && v6 && where.is_any() && cfg.lan) join_lan_group(s);
    int w = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) {
        close(s);
        return DP_ERR_NOPORT;
    }
    fd = s;
    wake_fd = w;
    uint16_t bp = 0;
    (void)from_sockaddr(a, &bp);
    bound_port = bp;
    stop.store(false);
    thread = std::thread([this] { service(); });
    return DP_OK;
}

void dp_impl::close_socket() {
    if (fd < 0) return;
    stop.store(true);
    uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    thread.join();
    close(fd);
    close(wake_fd);
    fd = wake_fd = -1;
    bound_port = 0;
}

namespace {
std::atomic<dp_foreign_hook> foreign_hook{nullptr};
}  // namespace

void dp_set_foreign_hook(dp_foreign_hook hook) { foreign_hook.store(hook, std::memory_order_release); }

void dp_impl::service() {
    // Largest datagram read: one byte over the largest valid one, so that an oversize one is seen.
    std::vector<uint8_t> buf(HEADER + DP_MAX_PAYLOAD + 1);
    while (!stop.load()) {
        int wait;
        {
            std::lock_guard<std::mutex> l(m);
            wait = int(std::min<uint32_t>(50, std::max<uint32_t>(1, keepalive_ms / 4)));
            if (!held.empty()) wait = 5;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        poll(p, 2, wait);
        if (stop.load()) break;
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
            if (n < 0) break;
            // Deviation: the program's hook sees every datagram first (the lists' check of a port).
            if (const dp_foreign_hook h = foreign_hook.load(std::memory_order_acquire);
                h && h(buf.data(), size_t(n), &a, uint32_t(len), fd))
                continue;
            uint16_t port = 0;
            const dp_ip ip = from_sockaddr(a, &port);
            std::lock_guard<std::mutex> l(m);
            on_datagram(buf.data(), size_t(n), ip, port);
        }
        std::lock_guard<std::mutex> l(m);
        tick(now_ms());
    }
}

// --- dp_object ---

dp_object::dp_object(bool detached) : impl_(std::make_unique<dp_impl>(detached)) {
    impl_->cfg = dp_config_from_env();
    if (const char* f = getenv("MURK_DP_FAULTS")) {
        dp_faults faults;
        if (dp_parse_faults(f, &faults)) {
            // A new object holds no datagram yet: the faults and their PRNG are set as they are.
            impl_->faults = faults;
            impl_->fault_rng.s = faults.seed;
        } else
            fprintf(stderr, "dplay: MURK_DP_FAULTS \"%s\" ignored\n", f);
    }
}

dp_object::~dp_object() { Close(); }

void dp_object::Release() { delete this; }

dp_result dp_create(dp_object** out) {
    if (!out) return DP_ERR_INVALIDPARAMS;
    *out = nullptr;
#if MD_FAULTS
    if (fail_create.load()) return DP_ERR_GENERIC;
#endif
    *out = new dp_object(false);
    return DP_OK;
}

dp_result dp_create_detached(dp_object** out) {
    if (!out) return DP_ERR_INVALIDPARAMS;
    *out = new dp_object(true);
    return DP_OK;
}

#if MD_FAULTS
void dp_test_fail(bool create, bool no_provider) {
    fail_create.store(create);
    fail_provider.store(no_provider);
}
#endif

dp_result dp_object::EnumConnections(const dp_guid*, dp_enum_connections_cb cb, void* context, uint32_t flags) {
    if (!cb) return DP_ERR_INVALIDPARAMS;
    // Only service-provider connections exist; flags asking for something else list none.
    if (flags != 0 && !(flags & DP_CONNECTION_DIRECTPLAY)) return DP_OK;
#if MD_FAULTS
    if (fail_provider.load()) return DP_OK;
#endif
    cb(&dp_provider_ipx, CONNECTION, sizeof CONNECTION, "UDP loopback", 0, context);
    return DP_OK;
}

dp_result dp_object::InitializeConnection(const void* connection, uint32_t size, uint32_t) {
    if (!connection || size != sizeof CONNECTION || memcmp(connection, CONNECTION, size) != 0)
        return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->initialized) return DP_ERR_ALREADYINITIALIZED;
    impl_->initialized = true;
    return DP_OK;
}

dp_result dp_object::EnumSessions(const dp_session_desc* desc, uint32_t timeout_ms, dp_enum_sessions_cb cb,
                                  void* context, uint32_t flags) {
    dp_impl& d = *impl_;
    if (!desc || desc->size != sizeof(dp_session_desc) || !cb) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> api(d.api);
    {
        std::lock_guard<std::mutex> l(d.m);
        if (!d.initialized) return DP_ERR_UNINITIALIZED;
    }
    if (d.fd < 0 && !d.detached) {
        dp_result r = d.open_socket(false);
        if (r != DP_OK) return r;
    }
    const bool default_wait = timeout_ms == 0;
    if (default_wait) timeout_ms = net_timeouts.dplay_enum_ms;
    // The request: the application asked for, then our protocol version.
    std::array<uint8_t, 17> enum_request{};
    memcpy(enum_request.data(), desc->application.b, 16);
    enum_request[16] = MD_PROTOCOL_VERSION;
    std::vector<found_session> result;
    {
        std::unique_lock<std::mutex> l(d.m);
        d.found.clear();
        d.enum_active = true;
        do d.enum_nonce = d.random_u32();
        while (d.enum_nonce == 0);
        d.enum_app = desc->application;
        // The LAN search needs a socket bound to every address (one bound to 127.0.0.1 or to one
        // address reaches only what it is bound to).
        std::vector<dp_ip> dests = d.cfg.targets;
        d.enum_lan = false;
        if (d.cfg.lan && !d.detached && d.cfg.bind_address().is_any()) {
            for (const dp_ip& ip : lan_destinations(d.v6))
                if (std::find(dests.begin(), dests.end(), ip) == dests.end()) dests.push_back(ip);
            d.enum_lan = true;
        }
        auto probe = [&] {
            for (const dp_ip& ip : dests)
                for (uint32_t p = d.cfg.port_lo; p <= d.cfg.port_hi; ++p)
                    d.emit(ip, uint16_t(p), build(T_ENUM_REQ, dp_guid{}, d.enum_nonce, 0, enum_request.data(), 17));
        };
        // The waits go in slices of DP_ENUM_POLL_MS while a poll is set, which is called between
        // them without the lock; its false ends the enumeration with what was found so far.
        bool (*const poll)() = d.enum_poll;
        bool cancelled = false;
        auto wait = [&](std::chrono::steady_clock::time_point until, auto done) {
            while (!cancelled && !done()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= until)
                    return;
                d.cv.wait_until(l, poll ? std::min(until, now + std::chrono::milliseconds(DP_ENUM_POLL_MS)) : until,
                                done);
                if (poll && !done()) {
                    l.unlock();
                    cancelled = !poll();
                    l.lock();
                }
            }
        };
        auto never = [] { return false; };
        // Two rounds of probes, at the start and half way, against a lost request or reply.
        auto start = std::chrono::steady_clock::now();
        probe();
        wait(start + std::chrono::milliseconds(timeout_ms / 2), never);
        if (!cancelled)
            probe();
        wait(start + std::chrono::milliseconds(timeout_ms), never);
        // The default wait goes on while nobody has answered, probing again each window: a host
        // whose machine is busy answers after the window, and an empty list would hide it.
        const auto last = start + std::chrono::milliseconds(net_timeouts.dplay_enum_empty_ms);
        while (!cancelled && default_wait && d.found.empty() && std::chrono::steady_clock::now() < last) {
            probe();
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(net_timeouts.dplay_enum_ms);
            wait(std::min(next, last), [&] { return !d.found.empty(); });
        }
        d.enum_active = false;
        d.enum_lan = false;
        d.known = d.found;
        result = d.found;
    }
    for (auto& f : result) {
        if ((flags & DP_ENUMSESSIONS_AVAILABLE) && !(flags & DP_ENUMSESSIONS_ALL) &&
            f.desc.current_players >= f.desc.max_players + 1)
            continue;
        if (!cb(&f.desc, 0, context)) return DP_OK;
    }
    cb(nullptr, DP_ENUMSESSIONS_TIMEDOUT, context);
    return DP_OK;
}

dp_result dp_object::Open(const dp_session_desc* desc, uint32_t flags) {
    dp_impl& d = *impl_;
    if (!desc || desc->size != sizeof(dp_session_desc)) return DP_ERR_INVALIDPARAMS;
    if (flags != DP_OPEN_CREATE && flags != DP_OPEN_JOIN) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> api(d.api);
    {
        std::lock_guard<std::mutex> l(d.m);
        if (!d.initialized) return DP_ERR_UNINITIALIZED;
        if (d.role != dp_impl::NONE) return DP_ERR_ALREADYOPEN;
    }
    if (flags == DP_OPEN_CREATE) {
        if (!d.detached) {
            dp_result r = d.open_socket(true);
            if (r != DP_OK) return r;
        }
        std::lock_guard<std::mutex> l(d.m);
        d.desc = *desc;
        d.desc.name[DP_SESSION_NAME_SIZE - 1] = 0;
        d.desc.max_players = d.max_clients();
        for (uint8_t& x : d.desc.instance.b) x = uint8_t(d.rng());
        d.desc.instance.b[0] |= 1;  // never the null id
        d.clients.clear();
        d.checks.clear();
        d.queue.clear();
        d.server_player = false;
        d.role = dp_impl::HOST;
        return DP_OK;
    }
    found_session s{};
    {
        std::lock_guard<std::mutex> l(d.m);
        bool known = false;
        for (auto& f : d.known)
            if (f.desc.instance == desc->instance) {
                s = f;
                known = true;
            }
        if (!known) return DP_ERR_NOSESSIONS;
    }
    if (d.fd < 0 && !d.detached) {
        dp_result r = d.open_socket(false);
        if (r != DP_OK) return r;
    }
    std::unique_lock<std::mutex> l(d.m);
    d.join_pending = true;
    d.join_state = 0;
    d.join_instance = s.desc.instance;
    d.join_ip = s.ip;
    d.join_port = s.port;
    dp_session_desc joined = s.desc;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(net_timeouts.dplay_join_ms);
    // The request goes again every net_timeouts.dplay_join_resend_ms until answered (the host answers a repeat with
    // the same id).
    while (d.join_state == 0 && std::chrono::steady_clock::now() < deadline) {
        d.emit(d.join_ip, d.join_port, build(T_JOIN_REQ, d.join_instance, 0, 0, &MD_PROTOCOL_VERSION, 1));
        d.cv.wait_for(l, std::chrono::milliseconds(net_timeouts.dplay_join_resend_ms),
                      [&] { return d.join_state != 0; });
        if (d.join_state == 0 && d.join_poll) {
            bool (*poll)() = d.join_poll;
            l.unlock();
            const bool go_on = poll();
            l.lock();
            if (!go_on)
                break;
        }
    }
    d.join_pending = false;
    if (d.join_state != 1)
        return d.join_state == 2 ? DP_ERR_SESSIONFULL : d.join_state == 3 ? DP_ERR_VERSION : DP_ERR_TIMEOUT;
    d.role = dp_impl::CLIENT;
    d.desc = joined;
    d.host_ip = d.join_ip;
    d.host_port = d.join_port;
    d.own_id = d.join_id;
    d.own_token = d.join_token;
    d.player_created = false;
    d.lost = false;
    d.queue.clear();
    // The first keep-alive goes at once: it makes the host create the player.
    d.last_keepalive = now_ms();
    d.emit(d.host_ip, d.host_port, build(T_KEEPALIVE, d.desc.instance, d.own_id, DP_ID_SERVERPLAYER));
    return DP_OK;
}

void dp_object::force_join(const dp_guid& instance, const dp_ip& ip, uint16_t port, uint32_t id, uint64_t token) {
    std::lock_guard<std::mutex> l(impl_->m);
    dp_impl& d = *impl_;
    d.role = dp_impl::CLIENT;
    d.desc = dp_session_desc{};
    d.desc.instance = instance;
    d.host_ip = ip;
    d.host_port = port;
    d.own_id = id;
    d.own_token = token;
    d.player_created = false;
    d.lost = false;
    d.queue.clear();
    d.last_keepalive = now_ms();
}

uint64_t dp_object::path_token(uint32_t id) const {
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->role == dp_impl::CLIENT) return impl_->own_token;
    for (const auto& c : impl_->clients)
        if (c.id == id) return c.token;
    return 0;
}

dp_result dp_object::Close() {
    dp_impl& d = *impl_;
    std::lock_guard<std::mutex> api(d.api);
    {
        std::lock_guard<std::mutex> l(d.m);
        if (d.role == dp_impl::HOST) {
            for (auto& c : d.clients)
                if (c.proven) d.emit(c.ip, c.port, build(T_LEAVE, d.desc.instance, DP_ID_SERVERPLAYER, c.id));
        } else if (d.role == dp_impl::CLIENT && !d.lost && d.player_created) {
            d.emit(d.host_ip, d.host_port, build(T_LEAVE, d.desc.instance, d.own_id, DP_ID_SERVERPLAYER));
        }
        d.release_held(now_ms(), true);
        d.role = dp_impl::NONE;
        d.clients.clear();
        d.checks.clear();
        d.queue.clear();
        d.server_player = d.player_created = d.lost = false;
        d.own_id = 0;
        d.own_token = 0;
        d.event = nullptr;
        d.desc = dp_session_desc{};
    }
    d.close_socket();
    return DP_OK;
}

dp_result dp_object::CreatePlayer(uint32_t* id, dp_event* event, uint32_t flags) {
    dp_impl& d = *impl_;
    if (!id) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> l(d.m);
    bool server = (flags & DP_PLAYER_SERVERPLAYER) != 0;
    if (d.role == dp_impl::NONE) return DP_ERR_NOTOPEN;
    if (d.role == dp_impl::HOST) {
        if (!server || d.server_player) return DP_ERR_CANTCREATEPLAYER;
        d.server_player = true;
        d.event = event;
        *id = DP_ID_SERVERPLAYER;
        // The server player learns of the clients that joined before it existed.
        for (auto& c : d.clients)
            if (c.proven) d.system_message(DP_SYS_CREATEPLAYER, c.id);
        return DP_OK;
    }
    if (server || d.player_created || d.own_id == 0) return DP_ERR_CANTCREATEPLAYER;
    if (d.lost) return DP_ERR_CONNECTIONLOST;
    d.player_created = true;
    d.event = event;
    *id = d.own_id;
    // Messages that arrived between the join and now wait for it.
    if (event && !d.queue.empty()) event->set();
    return DP_OK;
}

dp_result dp_object::DestroyPlayer(uint32_t id) {
    dp_impl& d = *impl_;
    std::lock_guard<std::mutex> l(d.m);
    if (d.role == dp_impl::HOST && d.server_player && id == DP_ID_SERVERPLAYER) {
        d.server_player = false;
        d.event = nullptr;
        d.queue.clear();
        return DP_OK;
    }
    if (d.role == dp_impl::CLIENT && d.player_created && id == d.own_id) {
        if (!d.lost) d.emit(d.host_ip, d.host_port, build(T_LEAVE, d.desc.instance, d.own_id, DP_ID_SERVERPLAYER));
        // One player per join: the membership ends with it.
        d.player_created = false;
        d.own_id = 0;
        d.lost = true;
        d.event = nullptr;
        d.queue.clear();
        return DP_OK;
    }
    return DP_ERR_INVALIDPLAYER;
}

dp_result dp_object::Send(uint32_t from, uint32_t to, uint32_t, const void* data, uint32_t size) {
    dp_impl& d = *impl_;
    if (size > DP_MAX_PAYLOAD || (size && !data)) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> l(d.m);
    if (d.role == dp_impl::HOST) {
        if (!d.server_player || from != DP_ID_SERVERPLAYER) return DP_ERR_INVALIDPLAYER;
        if (to == DP_ID_ALLPLAYERS) {
            for (auto& c : d.clients)
                if (c.proven) d.emit(c.ip, c.port, build(T_DATA, d.desc.instance, DP_ID_SERVERPLAYER, c.id, data, size));
            return DP_OK;
        }
        client_entry* c = d.client_by_id(to);
        if (!c || !c->proven) return DP_ERR_INVALIDPLAYER;
        d.emit(c->ip, c->port, build(T_DATA, d.desc.instance, DP_ID_SERVERPLAYER, to, data, size));
        return DP_OK;
    }
    if (d.role == dp_impl::CLIENT) {
        if (d.lost) return DP_ERR_CONNECTIONLOST;
        if (!d.player_created || from != d.own_id || to != DP_ID_SERVERPLAYER) return DP_ERR_INVALIDPLAYER;
        d.emit(d.host_ip, d.host_port, build(T_DATA, d.desc.instance, from, to, data, size));
        return DP_OK;
    }
    return DP_ERR_NOTOPEN;
}

dp_result dp_object::Receive(uint32_t* from, uint32_t* to, uint32_t flags, void* buf, uint32_t* size) {
    dp_impl& d = *impl_;
    if (!from || !to || !size) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> l(d.m);
    bool to_player = (flags & DP_RECEIVE_TOPLAYER) != 0;
    for (auto it = d.queue.begin(); it != d.queue.end();) {
        if (to_player && it->to != *to) {
            ++it;
            continue;
        }
        uint32_t need = uint32_t(it->data.size());
        if (!buf || *size < need) {
            if (it->too_small) {
                // The caller did not come back with a larger buffer: the message goes, so that
                // a caller with a fixed small buffer is never stuck behind it.
                d.drop(DP_DROP_OVERSIZE);
                it = d.queue.erase(it);
                continue;
            }
            it->too_small = true;
            *size = need;
            // Still queued: wake the waiter again so that it comes back at once.
            if (d.event) d.event->set();
            return DP_ERR_BUFFERTOOSMALL;
        }
        *from = it->from;
        *to = it->to;
        *size = need;
        if (need) memcpy(buf, it->data.data(), need);
        d.queue.erase(it);
        return DP_OK;
    }
    return DP_ERR_NOMESSAGES;
}

dp_result dp_object::GetSessionDesc(dp_session_desc* out) {
    if (!out || out->size != sizeof(dp_session_desc)) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->role == dp_impl::NONE) return DP_ERR_NOTOPEN;
    *out = impl_->desc;
    if (impl_->role == dp_impl::HOST) out->current_players = impl_->players_now();
    return DP_OK;
}

dp_result dp_object::SetSessionDesc(const dp_session_desc* desc) {
    if (!desc || desc->size != sizeof(dp_session_desc)) return DP_ERR_INVALIDPARAMS;
    std::lock_guard<std::mutex> l(impl_->m);
    if (impl_->role != dp_impl::HOST) return DP_ERR_NOTOPEN;
    memcpy(impl_->desc.name, desc->name, DP_SESSION_NAME_SIZE);
    impl_->desc.name[DP_SESSION_NAME_SIZE - 1] = 0;
    impl_->desc.max_players = desc->max_players;
    impl_->desc.max_players = impl_->max_clients();
    return DP_OK;
}

void dp_object::set_config(const dp_config& config) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->cfg = config;
}

#if MD_FAULTS
void dp_object::set_faults(const dp_faults& faults) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->release_held(now_ms(), true);
    impl_->faults = faults;
    impl_->fault_rng.s = faults.seed;
}
#endif

void dp_object::set_join_poll(bool (*poll)()) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->join_poll = poll;
}

void dp_object::set_enum_poll(bool (*poll)()) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->enum_poll = poll;
}

void dp_object::set_timers(uint32_t keepalive_ms, uint32_t silence_ms) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->keepalive_ms = keepalive_ms ? keepalive_ms : net_timeouts.dplay_keepalive_ms;
    impl_->silence_ms = silence_ms ? silence_ms : net_timeouts.dplay_silence_ms;
}

dp_stats dp_object::stats() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return impl_->st;
}

std::string dp_object::refusal() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return impl_->refusal;
}

uint8_t dp_object::join_refused_version() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return impl_->join_refused_version;
}

uint16_t dp_object::port() const {
    if (impl_->detached) {
        std::lock_guard<std::mutex> l(impl_->m);
        return impl_->cfg.port_lo;
    }
    return impl_->bound_port.load();
}

void dp_object::send_foreign(const dp_ip& ip, uint16_t port, const void* data, size_t size) {
    std::lock_guard<std::mutex> l(impl_->m);
    const auto* p = static_cast<const uint8_t*>(data);
    impl_->raw_send(ip, port, std::vector<uint8_t>(p, p + size));
}

uint16_t dp_object::client_socket() {
    dp_impl& d = *impl_;
    std::lock_guard<std::mutex> api(d.api);
    {
        std::lock_guard<std::mutex> l(d.m);
        if (d.role == dp_impl::HOST) return 0;
    }
    if (d.fd < 0 && !d.detached && d.open_socket(false) != DP_OK) return 0;
    return port();
}

#if MD_FAULTS
void dp_object::inject(const uint8_t* data, size_t size, const dp_ip& ip, uint16_t port) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->on_datagram(data, size, ip, port);
}
#endif

std::vector<dp_object::sent_datagram> dp_object::take_sent() {
    std::lock_guard<std::mutex> l(impl_->m);
    return std::exchange(impl_->sent, {});
}

void dp_object::pump() {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->tick(now_ms());
}
