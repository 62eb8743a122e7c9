// Soak: sixteen clients send one-way requests at 10 Hz for a minute, each over its own session,
// through the seeded lossy relay to one listening session. Every request the relay forwards is
// delivered and completed exactly once, duplicates and reordering are filtered by the receive
// window, no session is lost, every session ends with a clean close and the kit stops with
// nothing left over.
//
// MD_SOAK_SECONDS shortens (or lengthens) the sending phase for a local try, MD_SOAK_SEED picks
// another relay seed, MD_SOAK_LOG=1 shows the kit's log.
#include "tests/net/kit/sess_helpers.h"
#include "tests/support/udp_relay.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using md_test::UDP_RELAY_DOWN;
using md_test::UDP_RELAY_UP;
using md_test::UdpRelay;
using md_test::UdpRelayConfig;
using md_test::UdpRelayStats;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kEnd = 0xffffffffu;
constexpr uint32_t kClients = 16;
constexpr uint32_t kCode = 0x51;  // the soak's request code
constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr uint32_t kDefaultSeed = 5;  // passes the heartbeat condition below for runs up to 6 minutes

uint32_t env_u32(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Datagrams the kernel refused for a full UDP receive buffer (host-wide): a loss that is not the
// relay's, reported when the counts do not add up.
uint64_t udp_rcvbuf_errors()
{
    std::ifstream f("/proc/net/snmp");
    std::string names, values;
    while (std::getline(f, names) && std::getline(f, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors")
                return std::stoull(value);
    }
    return 0;
}

// One datagram a client sent, in the order the relay took it.
struct Sent {
    enum Kind : uint8_t { REQUEST, RESPONSE, CONTROL, OTHER };
    Kind kind;
    uint32_t value;  // request: sequence as on the wire (16 bits); control: control code
};

Sent classify(const uint8_t* d, size_t n)
{
    MPHdr h{};
    if (MPHdrUnpackN(d, n, &h, 1) != 0)
        return {Sent::OTHER, 0};
    if (h.type == MPHDR_CONTROL)
        return {Sent::CONTROL, h.seq};
    return {h.resp ? Sent::RESPONSE : Sent::REQUEST, h.seq & 0xffff};
}

// A lossless hop between the clients and the relay that records what each client sends. The
// relay's statistics are totals only; its decisions follow from (flow, direction, index), and it
// numbers flows by first datagram and datagrams by arrival, as this hop forwards them, so entry i
// of flow f here met UdpRelay::Decide(cfg, f, UDP_RELAY_UP, i) there.
class RecordingHop {
public:
    explicit RecordingHop(uint16_t relayPort) : relayPort_(relayPort) {}
    ~RecordingHop()
    {
        Stop();
        for (Flow& f : flows_)
            close(f.up);
        for (int fd : {listen_, wake_[0], wake_[1]})
            if (fd >= 0)
                close(fd);
    }

    bool Start()
    {
        listen_ = udp_socket();
        sockaddr_in a = sys_addr(loopback(0));
        socklen_t len = sizeof a;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void Stop()
    {
        stop_ = true;
        if (wake_[1] >= 0) {
            const char c = 1;
            [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
        }
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t Port() const { return port_; }

    int FlowOf(uint16_t clientPort)
    {
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = 0; i < flows_.size(); ++i)
            if (ntohs(flows_[i].client.sin_port) == clientPort)
                return int(i);
        return -1;
    }
    std::vector<Sent> Up(int flow)
    {
        std::lock_guard<std::mutex> g(m_);
        return flow >= 0 && size_t(flow) < flows_.size() ? flows_[size_t(flow)].sent : std::vector<Sent>{};
    }
    size_t Count(int flow, Sent::Kind kind, uint32_t value = 0)
    {
        std::lock_guard<std::mutex> g(m_);
        if (flow < 0 || size_t(flow) >= flows_.size())
            return 0;
        size_t n = 0;
        for (const Sent& s : flows_[size_t(flow)].sent)
            n += s.kind == kind && (kind == Sent::REQUEST || s.value == value);
        return n;
    }
    size_t UpCount(int flow)
    {
        std::lock_guard<std::mutex> g(m_);
        return flow >= 0 && size_t(flow) < flows_.size() ? flows_[size_t(flow)].sent.size() : 0;
    }
    uint64_t UpTotal()
    {
        std::lock_guard<std::mutex> g(m_);
        uint64_t n = 0;
        for (const Flow& f : flows_)
            n += f.sent.size();
        return n;
    }
    uint64_t DownTotal() { return down_.load(); }
    uint64_t Failures() { return failures_.load(); }

private:
    struct Flow {
        sockaddr_in client;
        int up;  // connected to the relay
        std::vector<Sent> sent;
    };

    static int udp_socket()
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            int size = 1 << 20;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        return s;
    }

    void run()
    {
        std::vector<uint8_t> buf(65536);
        std::vector<pollfd> fds;
        while (!stop_.load()) {
            fds.clear();
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_, POLLIN, 0});
            for (const Flow& f : flows_)
                fds.push_back({f.up, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN)
                for (;;) {
                    sockaddr_in from{};
                    socklen_t flen = sizeof from;
                    ssize_t n = recvfrom(listen_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
                    if (n < 0)
                        break;
                    size_t i = 0;
                    while (i < flows_.size() && !(flows_[i].client.sin_port == from.sin_port &&
                                                  flows_[i].client.sin_addr.s_addr == from.sin_addr.s_addr))
                        ++i;
                    if (i == flows_.size()) {
                        int up = udp_socket();
                        sockaddr_in any = sys_addr(loopback(0)), relay = sys_addr(loopback(relayPort_));
                        if (up < 0 || bind(up, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                            connect(up, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
                            if (up >= 0)
                                close(up);
                            failures_++;
                            continue;
                        }
                        std::lock_guard<std::mutex> g(m_);
                        flows_.push_back({from, up, {}});
                    }
                    {
                        std::lock_guard<std::mutex> g(m_);
                        flows_[i].sent.push_back(classify(buf.data(), size_t(n)));
                    }
                    if (send(flows_[i].up, buf.data(), size_t(n), MSG_NOSIGNAL) != n)
                        failures_++;
                }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLERR)))
                    continue;
                const Flow& f = flows_[i - 2];
                for (;;) {
                    ssize_t n = recv(f.up, buf.data(), buf.size(), 0);
                    if (n < 0) {
                        if (errno == ECONNREFUSED)
                            continue;
                        break;
                    }
                    down_++;
                    if (sendto(listen_, buf.data(), size_t(n), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&f.client),
                               sizeof f.client) != n)
                        failures_++;
                }
            }
            if (fds[0].revents & POLLIN) {
                char c[16];
                while (read(wake_[0], c, sizeof c) > 0) {
                }
            }
        }
    }

    uint16_t relayPort_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> down_{0}, failures_{0};
    std::thread thread_;
    std::mutex m_;             // flows_ as seen from other threads; the hop thread alone changes it
    std::vector<Flow> flows_;
};

// The server's side: every report and request the listening session's clones deliver.
struct Server {
    struct Peer {
        int opens = 0;
        int closes = 0;
        uint32_t reason = 0xffffffff;
        int client = -1;
        bool mixed = false;                              // requests of more than one client
        std::vector<std::pair<uint32_t, uint32_t>> got;  // (index, wire sequence) per request
    };
    std::mutex m;
    std::map<MPSessHndl, Peer> peers;
    std::vector<MPSessHndl> opened;  // in order of their 2034
    std::set<std::pair<uint32_t, uint32_t>> seen;
    int repeats = 0;      // a (client, index) delivered twice
    int strays = 0;       // unknown codes, bad data, requests before the 2034
    int earlyCloses = 0;  // 2035 before the clients close
    std::atomic<bool> closing{false};

    static int handler(MPSessHndl s, void* user, unsigned code, const void* data, unsigned len, void* sreq)
    {
        Server* sv = static_cast<Server*>(user);
        {
            std::lock_guard<std::mutex> g(sv->m);
            Peer& p = sv->peers[s];
            if (code == MP_SREQ_REMOTE_OPEN) {
                if (p.opens++ == 0)
                    sv->opened.push_back(s);
            } else if (code == MP_SREQ_REMOTE_CLOSE) {
                p.closes++;
                if (len == 4)
                    memcpy(&p.reason, data, 4);
                if (!sv->closing.load())
                    sv->earlyCloses++;
            } else if (code == kCode && len == 8 && p.opens == 1) {
                uint32_t w[2];
                memcpy(w, data, sizeof w);
                if (p.client < 0)
                    p.client = int(w[0]);
                p.mixed |= p.client != int(w[0]);
                if (!sv->seen.insert({w[0], w[1]}).second)
                    sv->repeats++;
                p.got.push_back({w[1], MPSReqSeqGet(sreq) & 0xffff});
            } else
                sv->strays++;
        }
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }
    size_t count(uint32_t code)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const auto& [s, p] : peers)
            n += size_t(code == MP_SREQ_REMOTE_OPEN ? p.opens : code == MP_SREQ_REMOTE_CLOSE ? p.closes : 0);
        return n;
    }
    // The session that carried `client`'s requests, or none.
    MPSessHndl session_of(int client)
    {
        std::lock_guard<std::mutex> g(m);
        for (const auto& [s, p] : peers)
            if (p.client == client)
                return s;
        return nullptr;
    }
    Peer peer(MPSessHndl s)
    {
        std::lock_guard<std::mutex> g(m);
        auto it = peers.find(s);
        return it != peers.end() ? it->second : Peer{};
    }
};

// A client's side: the server sends no requests, so anything delivered is a report.
struct Client {
    std::atomic<bool>* closing = nullptr;
    std::atomic<int> earlyCloses{0}, strays{0};
    static int handler(MPSessHndl s, void* user, unsigned code, const void*, unsigned, void* sreq)
    {
        Client* c = static_cast<Client*>(user);
        if (code != MP_SREQ_REMOTE_CLOSE)
            c->strays++;
        else if (!c->closing->load())
            c->earlyCloses++;
        MPSReqNosRespComplete(s, sreq);
        return 0;
    }
};

// What the relay did to one client's requests, from its decisions on the datagram indices.
struct Expected {
    std::vector<uint32_t> seq;        // wire sequence of request k
    std::vector<uint32_t> at;         // its datagram index in the flow
    std::vector<uint32_t> delivered;  // the k the relay forwarded
    uint32_t dups = 0;                // forwarded twice
};

Expected expected_of(const UdpRelayConfig& cfg, int flow, const std::vector<Sent>& up)
{
    Expected e;
    for (size_t i = 0; i < up.size(); ++i) {
        if (up[i].kind != Sent::REQUEST)
            continue;
        const auto d = UdpRelay::Decide(cfg, uint32_t(flow), UDP_RELAY_UP, i);
        const uint32_t k = uint32_t(e.seq.size());
        e.seq.push_back(up[i].value);
        e.at.push_back(uint32_t(i));
        if (!d.drop)
            e.delivered.push_back(k);
        e.dups += d.dup;
    }
    return e;
}

// Datagrams the relay sends on for the given ones.
uint64_t copies(const UdpRelayConfig& cfg, int flow, size_t count)
{
    uint64_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto d = UdpRelay::Decide(cfg, uint32_t(flow), UDP_RELAY_UP, i);
        n += d.drop ? 0 : d.dup ? 2 : 1;
    }
    return n;
}

using KitSoak = KitFixture;

} // namespace

TEST_F(KitSoak, SixteenClientsThroughALossyRelay)
{
    const uint32_t seconds = env_u32("MD_SOAK_SECONDS", 60);
    if (env_u32("MD_SOAK_LOG", 0) != 0)
        MPLogStderrMaskSet(0xff);
    UdpRelayConfig cfg;
    cfg.seed = env_u32("MD_SOAK_SEED", kDefaultSeed);
    cfg.loss = 0.05;
    cfg.dup = 0.01;
    cfg.reorder = 0.05;
    cfg.reorderDepth = 2;  // a held request goes out behind the next two of its client ...
    cfg.reorderMaxMs = 250;  // ... which come within 200 ms
    // One fixed delay: per-datagram random delays shuffle a burst at will (a busy machine has
    // the kit send a backlog at once), and a request that falls more than the receive window
    // (16) behind is dropped by design, which the relay's record cannot predict. Held
    // datagrams move at most two places.
    cfg.delayMinMs = 2;
    cfg.delayMaxMs = 2;
    RecordProperty("seed", std::to_string(cfg.seed));
    RecordProperty("seconds", std::to_string(seconds));

    // Towards a client flow only the connect-ack and the server's heartbeat (every 10 s) travel,
    // and the client closes after three periods without one. Two drops in a row would leave the
    // next heartbeat racing the client's timer, so a real session loss: the seed must not make
    // any among the datagrams the flow sees (connect-acks, heartbeats, margin).
    const uint32_t downSeen = 4 + seconds / 10 + 4;
    for (uint32_t f = 0; f < kClients; ++f)
        for (uint32_t i = 0; i + 1 < downSeen; ++i)
            ASSERT_FALSE(UdpRelay::Decide(cfg, f, UDP_RELAY_DOWN, i).drop &&
                         UdpRelay::Decide(cfg, f, UDP_RELAY_DOWN, i + 1).drop)
                << "seed " << cfg.seed << " drops down datagrams " << i << " and " << i + 1 << " of flow " << f
                << ": a heartbeat loss, not a fault; pick another seed";

    const uint64_t rcvbufErrors0 = udp_rcvbuf_errors();
    Server server;
    const uint16_t serverPort = free_port(SOCK_DGRAM);
    const TLADDR local = tl_addr("udp", serverPort);
    MPSessHndl listener = MPSessOpenEx(1, &local, nullptr, Server::handler, &server, kEnd);
    ASSERT_NE(listener, nullptr);
    cfg.upstreamPort = serverPort;
    UdpRelay relay(cfg);
    ASSERT_TRUE(relay.Start());
    RecordingHop hop(relay.Port());
    ASSERT_TRUE(hop.Start());

    // One session per client, each from its own local port (so its own channel and relay flow),
    // opened one after the other.
    std::atomic<bool> clientsClosing{false};
    std::vector<Client> clients(kClients);
    std::vector<MPSessHndl> sess(kClients, nullptr);
    std::vector<int> flow(kClients, -1);
    const TLADDR remote = tl_addr("udp", hop.Port());
    for (uint32_t c = 0; c < kClients; ++c) {
        clients[c].closing = &clientsClosing;
        uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && sess[c] == nullptr; ++attempt) {
            port = free_port(SOCK_DGRAM);  // may be taken meanwhile: then another
            const TLADDR own = tl_addr("udp", port);
            sess[c] = MPSessOpenEx(0, &own, &remote, Client::handler, &clients[c], kEnd);
        }
        ASSERT_NE(sess[c], nullptr) << "client " << c;
        flow[c] = hop.FlowOf(port);
        ASSERT_GE(flow[c], 0);
    }
    ASSERT_TRUE(wait_until([&] { return server.count(MP_SREQ_REMOTE_OPEN) >= kClients; }, 30000));

    // Sending: each client its own thread, request i due at i * 100 ms.
    std::vector<uint32_t> sent(kClients, 0);
    std::atomic<int> sendFailures{0};
    {
        const auto start = Clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        std::vector<std::thread> senders;
        for (uint32_t c = 0; c < kClients; ++c)
            senders.emplace_back([&, c] {
                for (uint32_t i = 0;; ++i) {
                    const auto due = start + i * kPeriod;
                    if (due >= end)
                        break;
                    std::this_thread::sleep_until(due);
                    const uint32_t d[2] = {c, i};
                    if (MPCReqNoResp(sess[c], kCode, d, sizeof d) != 0)
                        sendFailures++;
                    sent[c] = i + 1;
                }
            });
        for (std::thread& t : senders)
            t.join();
    }
    ASSERT_EQ(sendFailures.load(), 0);

    // The kit sends a disconnect once: one the relay drops would leave the server to learn of
    // the close from its receive timer 30 s later. A client whose next datagram the relay would
    // drop sends one more request first (counted like the others), so the disconnect is
    // forwarded; the expected close reason below still follows the relay's decision on it.
    for (uint32_t c = 0; c < kClients; ++c) {
        ASSERT_TRUE(wait_until([&] { return hop.Count(flow[c], Sent::REQUEST) == sent[c]; }, 20000)) << "client " << c;
        while (UdpRelay::Decide(cfg, uint32_t(flow[c]), UDP_RELAY_UP, hop.UpCount(flow[c])).drop) {
            const uint32_t d[2] = {c, sent[c]};
            ASSERT_EQ(MPCReqNoResp(sess[c], kCode, d, sizeof d), 0);
            sent[c]++;
            ASSERT_TRUE(wait_until([&] { return hop.Count(flow[c], Sent::REQUEST) == sent[c]; }, 20000));
        }
    }

    // Everything the relay holds has gone out, and the server has taken it.
    std::vector<Expected> want(kClients);
    uint64_t totalSent = 0, totalDelivered = 0;
    uint64_t upCopies = 0, upDropped = 0, upDups = 0;
    for (uint32_t c = 0; c < kClients; ++c) {
        const std::vector<Sent> up = hop.Up(flow[c]);
        want[c] = expected_of(cfg, flow[c], up);
        totalSent += sent[c];
        totalDelivered += want[c].delivered.size();
        upCopies += copies(cfg, flow[c], up.size());
        for (size_t i = 0; i < up.size(); ++i) {
            const auto d = UdpRelay::Decide(cfg, uint32_t(flow[c]), UDP_RELAY_UP, i);
            upDropped += d.drop;
            upDups += d.dup;
        }
    }
    EXPECT_TRUE(wait_until([&] { return relay.Stats().forwarded[UDP_RELAY_UP] == upCopies; }, 20000));
    std::vector<MPSessHndl> peerOf(kClients, nullptr);
    auto stats_of = [](MPSessHndl s) {
        std::vector<uint32_t> st(MP_SSTAT_WORDS, 0);
        EXPECT_EQ(MPSessStatGet(s, st.data()), 0);
        return st;
    };
    const bool settled = wait_until([&] {
        for (uint32_t c = 0; c < kClients; ++c) {
            MPSessHndl s = server.session_of(int(c));
            if (s == nullptr || server.peer(s).got.size() != want[c].delivered.size() ||
                stats_of(s)[MP_SSTAT_SREQ_DROPPED] != want[c].dups)
                return false;
        }
        return true;
    }, 20000);
    EXPECT_TRUE(settled) << "kernel receive-buffer drops meanwhile: " << udp_rcvbuf_errors() - rcvbufErrors0;

    // The relay's own totals agree with what the hop recorded.
    const UdpRelayStats rs = relay.Stats();
    std::printf("seed %u, %u s: %llu requests sent, %llu forwarded; up: %llu dropped, %llu duplicated, %llu held\n",
                unsigned(cfg.seed), unsigned(seconds), (unsigned long long)totalSent,
                (unsigned long long)totalDelivered, (unsigned long long)rs.dropped[UDP_RELAY_UP],
                (unsigned long long)rs.duplicated[UDP_RELAY_UP], (unsigned long long)rs.held[UDP_RELAY_UP]);
    EXPECT_EQ(rs.clients, kClients);
    EXPECT_EQ(rs.received[UDP_RELAY_UP], hop.UpTotal());
    EXPECT_EQ(rs.dropped[UDP_RELAY_UP], upDropped);
    EXPECT_EQ(rs.duplicated[UDP_RELAY_UP], upDups);
    EXPECT_EQ(rs.forwarded[UDP_RELAY_DOWN], hop.DownTotal());
    EXPECT_EQ(hop.Failures(), 0u);
    EXPECT_GT(upDropped, 0u);  // the relay did drop, duplicate and hold requests
    EXPECT_GT(upDups, 0u);
    EXPECT_GT(rs.held[UDP_RELAY_UP], 0u);

    // Per client: exactly the requests the relay forwarded, once each, with the sequence they
    // were sent with; the duplicates dropped by the window; one 2034 each and no stray report.
    uint64_t totalDups = 0;
    {
        std::lock_guard<std::mutex> g(server.m);
        EXPECT_EQ(server.opened.size(), size_t(kClients));
        EXPECT_EQ(server.peers.size(), size_t(kClients));
        EXPECT_EQ(server.repeats, 0);
        EXPECT_EQ(server.strays, 0);
        EXPECT_EQ(server.earlyCloses, 0);
    }
    for (uint32_t c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c));
        EXPECT_EQ(clients[c].earlyCloses.load(), 0);
        EXPECT_EQ(clients[c].strays.load(), 0);
        const Expected& e = want[c];
        ASSERT_EQ(e.seq.size(), size_t(sent[c]));
        for (size_t k = 1; k < e.seq.size(); ++k)
            ASSERT_EQ(e.seq[k], (e.seq[0] + k) & 0xffff) << "request " << k;
        MPSessHndl s = server.session_of(int(c));
        ASSERT_NE(s, nullptr);
        peerOf[c] = s;
        const Server::Peer p = server.peer(s);
        EXPECT_EQ(p.opens, 1);
        EXPECT_EQ(p.closes, 0);
        EXPECT_FALSE(p.mixed);
        std::vector<uint32_t> got;
        for (const auto& [index, seq] : p.got) {
            got.push_back(index);
            if (index < e.seq.size()) {
                EXPECT_EQ(seq, e.seq[index]) << "request " << index;
            }
        }
        std::sort(got.begin(), got.end());
        std::vector<uint32_t> missing, extra;
        std::set_difference(e.delivered.begin(), e.delivered.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), e.delivered.begin(), e.delivered.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << "forwarded, not delivered: " << ::testing::PrintToString(missing)
                                     << [&] {
                                            // The relay's choices for them, and the arrival order at the server.
                                            std::ostringstream o;
                                            for (uint32_t k : missing) {
                                                const auto d = UdpRelay::Decide(cfg, uint32_t(flow[c]), UDP_RELAY_UP, e.at[k]);
                                                o << "\n  request " << k << ": datagram " << e.at[k] << ", seq " << e.seq[k]
                                                  << (d.hold ? ", held" : "") << (d.dup ? ", duplicated" : "");
                                            }
                                            o << "\n  arrival order:";
                                            for (size_t j = 0; j < p.got.size() && j < 24; ++j)
                                                o << " " << p.got[j].first;
                                            return o.str();
                                        }();
        EXPECT_TRUE(extra.empty()) << "delivered, not forwarded: " << ::testing::PrintToString(extra);
        EXPECT_EQ(got.size(), e.delivered.size());
        // Delivered and completed exactly once (the 2034 included), the duplicates counted.
        const std::vector<uint32_t> st = stats_of(s);
        EXPECT_EQ(st[MP_SSTAT_SREQ_RX], e.delivered.size() + 1);
        EXPECT_EQ(st[MP_SSTAT_SREQ_NORESP], e.delivered.size() + 1);
        EXPECT_EQ(st[MP_SSTAT_SREQ_DROPPED], e.dups);
        EXPECT_EQ(st[MP_SSTAT_SREQ_BADCRYPT], 0u);
        totalDups += e.dups;
        EXPECT_EQ(stats_of(sess[c])[MP_SSTAT_CREQ_TX], sent[c]);
    }
    const MPSessCounters kc = counters();
    EXPECT_EQ(kc.malformed, 0u);
    EXPECT_EQ(kc.badCheck, 0u);
    EXPECT_EQ(kc.unknownCode, 0u);
    EXPECT_EQ(kc.keyDropped, 0u);
    EXPECT_EQ(kc.reqDropped, totalDups);
    MPMuxCounters mc;
    MPMuxCountersGet(&mc);
    EXPECT_EQ(mc.malformed, 0u);
    EXPECT_EQ(mc.unknownId, 0u);

    // Clean close: each client's disconnect reaches the server as a 2035 with reason 0, unless
    // the relay dropped it after all; then the server's receive timer ends it (reason 2).
    server.closing = true;
    clientsClosing = true;
    for (uint32_t c = 0; c < kClients; ++c)
        MPSessClose(sess[c]);
    std::vector<uint32_t> wantReason(kClients, MP_CLOSE_PEER);
    bool timerClose = false;
    for (uint32_t c = 0; c < kClients; ++c) {
        ASSERT_TRUE(wait_until([&] { return hop.Count(flow[c], Sent::CONTROL, MPCTL_DISCONNECT) == 1; }, 20000));
        const std::vector<Sent> up = hop.Up(flow[c]);
        for (size_t i = 0; i < up.size(); ++i)
            if (up[i].kind == Sent::CONTROL && up[i].value == MPCTL_DISCONNECT &&
                UdpRelay::Decide(cfg, uint32_t(flow[c]), UDP_RELAY_UP, i).drop) {
                wantReason[c] = MP_CLOSE_HEARTBEAT;
                timerClose = true;
            }
    }
    EXPECT_TRUE(wait_until([&] { return server.count(MP_SREQ_REMOTE_CLOSE) >= kClients; }, timerClose ? 90000 : 20000));
    for (uint32_t c = 0; c < kClients; ++c) {
        const Server::Peer p = server.peer(peerOf[c]);
        EXPECT_EQ(p.closes, 1) << "client " << c;
        EXPECT_EQ(p.reason, wantReason[c]) << "client " << c;
    }
    EXPECT_EQ(server.count(MP_SREQ_REMOTE_OPEN), size_t(kClients));
    {
        std::lock_guard<std::mutex> g(server.m);
        EXPECT_EQ(server.strays, 0);
    }
    for (uint32_t c = 0; c < kClients; ++c)
        if (peerOf[c] != nullptr)
            MPSessClose(peerOf[c]);
    MPSessClose(listener);
    expect_no_leaks();
    hop.Stop();
    relay.Stop();
}
