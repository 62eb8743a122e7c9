// A list service on a loopback socket with 20,000 listed games, each announcing on the period its
// ACCEPTED gives (simulated servers: one socket sends every game's announcements, each from the
// game's own 127.16.x.y address through IP_PKTINFO; another answers the checks of their game
// ports), while a forged flood of 100,000 datagrams a second comes from random 127.64.0.0/10
// sources (forged announcements, queries, goodbyes, introductions and junk, from a few sockets
// the same way). A player fetches the whole list every 2 s over HTTP and over the UDP query.
//
// Phases alternate: a reference (the games announcing, no flood) and a flood, each --seconds long
// (default 120; --short: 10 s, 2 rounds), --rounds times (default 3). Each phase reports the
// fewest games listed at any tick of the service, the entries expired, the announcements the
// simulated servers had to send again (unanswered), the datagrams the kernel dropped at the
// service's socket, the player's fetches (whole or not, and their time), the flood's rate reached,
// and the CPU time of the service's thread and of the process beside the wall time.
//
// Goal: all 20,000 games listed at every tick of every flood phase, none expired (judged on the
// worst phase), and every HTTP fetch during the flood whole. Run it on two cores:
//   taskset -c 0,1 build/release/bin/bench_netlist_flood
// (everything shares them: the service, its web server, the servers, the flood and the player);
// --load N adds N threads that only compute (a machine at full load).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/list/list_client.h"
#include "net/list/list_http.h"
#include "net/list/list_service.h"

using namespace mdlist;

namespace {

using clock_type = std::chrono::steady_clock;

double now_s() { return std::chrono::duration<double>(clock_type::now().time_since_epoch()).count(); }

double cpu_s(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double process_cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

uint32_t game_address(int i) { return 0x7f100000u + uint32_t(i / 32) * 256 + uint32_t(i % 32) + 1; }

game_info game_fields(int i)
{
    game_info g;
    g.level = uint8_t(i % 24);
    g.players = uint8_t(1 + i % 16);
    g.max_players = 16;
    std::snprintf(g.name, sizeof g.name, "flood bench game %05d", i);
    return g;
}

// A UDP socket bound to 0.0.0.0:port (0: any), taking IP_PKTINFO; its port in *bound.
int any_socket(uint16_t* bound, int rcvbuf)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

// Datagrams sent with a chosen source address of this machine (IP_PKTINFO), in sendmmsg runs.
struct sender {
    static constexpr size_t BATCH = 128;
    int fd = -1;
    struct slot {
        sockaddr_in to{};
        iovec v{};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        uint8_t data[DATAGRAM_MAX];
    };
    std::vector<slot> slots = std::vector<slot>(BATCH);
    std::vector<mmsghdr> m = std::vector<mmsghdr>(BATCH);
    size_t count = 0;
    uint64_t sent = 0, refused = 0;
    void add(uint32_t from, uint32_t to, uint16_t to_port, const uint8_t* data, size_t length)
    {
        slot& s = slots[count];
        std::memcpy(s.data, data, length);
        s.to = sockaddr_in{};
        s.to.sin_family = AF_INET;
        s.to.sin_addr.s_addr = htonl(to);
        s.to.sin_port = htons(to_port);
        s.v = iovec{s.data, length};
        mmsghdr& h = m[count];
        h = mmsghdr{};
        h.msg_hdr.msg_name = &s.to;
        h.msg_hdr.msg_namelen = sizeof s.to;
        h.msg_hdr.msg_iov = &s.v;
        h.msg_hdr.msg_iovlen = 1;
        h.msg_hdr.msg_control = s.control;
        h.msg_hdr.msg_controllen = sizeof s.control;
        cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(from);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        if (++count == BATCH)
            flush();
    }
    void flush()
    {
        size_t at = 0;
        while (at < count) {
            const int n = ::sendmmsg(fd, m.data() + at, unsigned(count - at), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                refused += count - at;  // a full send buffer: dropped, as a sender's kernel does
                break;
            }
            at += size_t(n);
            sent += uint64_t(n);
        }
        count = 0;
    }
};

// The datagrams the kernel dropped at the UDP socket bound to port (the last field of its line in
// /proc/net/udp), 0 when it is not found.
uint64_t socket_drops(uint16_t port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0)
            continue;
        std::string last, w;
        while (f >> w)
            last = w;
        return std::strtoull(last.c_str(), nullptr, 10);
    }
    return 0;
}

// The service, its web server and what its thread tells at each tick.
struct service_run {
    std::unique_ptr<list_service> service;
    list_http_server web;
    list_http_follower follower{&web};
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    std::atomic<uint64_t> size{0}, expired{0}, received{0}, rate_limited{0};
    std::atomic<double> thread_cpu{0};
    // The fewest games listed at a tick since the last reset.
    std::atomic<uint64_t> fewest{~0ull};
    std::thread thread;

    bool start(const service_config& c)
    {
        uint8_t key[16];
        for (int i = 0; i < 16; ++i)
            key[i] = uint8_t(std::rand());
        service = std::make_unique<list_service>(c, key);
        if (!web.start(0x7f000001, 0))
            return false;
        thread = std::thread([this] {
            list_service_serve(
                *service, 0x7f000001, 0, stop,
                [](uint16_t p, void* self) { static_cast<service_run*>(self)->port.store(p); }, this,
                [](list_service& s, uint64_t now, void* self) {
                    auto* r = static_cast<service_run*>(self);
                    r->follower.tick(s, now);
                    r->size.store(s.size());
                    r->expired.store(s.stats().expired);
                    r->received.store(s.stats().received);
                    r->rate_limited.store(s.stats().rate_limited);
                    r->thread_cpu.store(cpu_s(CLOCK_THREAD_CPUTIME_ID));
                    uint64_t f = r->fewest.load();
                    while (s.size() < f && !r->fewest.compare_exchange_weak(f, s.size())) {
                    }
                });
        });
        for (int i = 0; i < 10000 && port.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return port.load() != 0;
    }
    ~service_run()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        web.stop();
    }
};

// The simulated servers: every game announces from its own address with the token of its last
// answer, on the period the service gives, sending an unanswered announcement again after 1, 2,
// 4 ... s (at most the period), as the announcer does; their game ports answer the checks.
struct servers {
    int games = 0;
    uint16_t service_port = 0;
    int fd = -1, game_fd = -1;
    uint16_t ping_port = 0, game_port = 0;
    struct game {
        uint8_t token[TOKEN_BYTES] = {};
        bool has_token = false;
        double due = 0;       // the next announcement
        double sent_at = 0;   // the last one sent (0: answered)
        uint32_t retry_ms = 1000, period_ms = 10000;
    };
    std::vector<game> state;
    std::atomic<uint64_t> resent{0}, accepted{0}, listed{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    bool start(int n, uint16_t to_port)
    {
        games = n;
        service_port = to_port;
        fd = any_socket(&ping_port, 8 << 20);
        game_fd = any_socket(&game_port, 4 << 20);
        if (fd < 0 || game_fd < 0)
            return false;
        state.resize(size_t(n));
        const double t = now_s();
        for (int i = 0; i < n; ++i)
            state[size_t(i)].due = t + 2.0 * i / n;  // the first announcements spread over 2 s
        thread = std::thread([this] { run(); });
        return true;
    }
    uint64_t nonce_of_game(int i) const { return 0x5eed000000000000ull | uint64_t(i); }
    void run()
    {
        sender out;
        out.fd = fd;
        sender echoes;
        echoes.fd = game_fd;
        uint8_t buf[DATAGRAM_MAX];
        while (!stop.load(std::memory_order_relaxed)) {
            const double t = now_s();
            for (int i = 0; i < games; ++i) {
                game& g = state[size_t(i)];
                if (g.due > t)
                    continue;
                if (g.sent_at != 0) {  // unanswered: again after 1, 2, 4 ... s
                    resent.fetch_add(1, std::memory_order_relaxed);
                    g.retry_ms = std::min(g.retry_ms * 2, g.period_ms);
                }
                const uint8_t zero[TOKEN_BYTES] = {};
                const size_t n =
                    announce_encode(buf, g.has_token ? g.token : zero, nonce_of_game(i), 2000, game_fields(i));
                out.add(game_address(i), 0x7f000001, service_port, buf, n);
                g.sent_at = t;
                g.due = t + g.retry_ms / 1000.0;
            }
            out.flush();
            // Answers, until the next scan (every 10 ms).
            pollfd p[2] = {{fd, POLLIN, 0}, {game_fd, POLLIN, 0}};
            ::poll(p, 2, 10);
            read_answers(out);
            out.flush();
            read_checks(echoes);
            echoes.flush();
        }
    }
    void read_answers(sender& out)
    {
        static uint8_t bufs[64][DATAGRAM_MAX + 1];
        for (;;) {
            mmsghdr m[64];
            iovec v[64];
            for (int i = 0; i < 64; ++i) {
                v[i] = iovec{bufs[i], sizeof bufs[i]};
                m[i] = mmsghdr{};
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, m, 64, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return;
            const double t = now_s();
            for (int k = 0; k < n; ++k) {
                const uint8_t* d = bufs[k];
                const size_t len = m[k].msg_len;
                const uint8_t type = message_type(d, len);
                if (!((type == MSG_CHALLENGE && len == CHALLENGE_BYTES) || (type == MSG_ACCEPTED && len == ACCEPTED_BYTES)))
                    continue;  // REACH and the like
                const uint64_t nonce = nonce_of(d, type);
                const uint64_t i = nonce & 0xffffffffull;
                if ((nonce & ~0xffffffffull) != 0x5eed000000000000ull || i >= uint64_t(games))
                    continue;
                game& g = state[size_t(i)];
                if (type == MSG_CHALLENGE) {
                    std::memcpy(g.token, d + HEADER_BYTES, TOKEN_BYTES);
                    g.has_token = true;
                    uint8_t buf[DATAGRAM_MAX];
                    out.add(game_address(int(i)), 0x7f000001, service_port, buf,
                            announce_encode(buf, g.token, nonce, 2000, game_fields(int(i))));
                    g.sent_at = t;
                    continue;
                }
                std::memcpy(g.token, d + HEADER_BYTES + NONCE_BYTES, TOKEN_BYTES);
                g.has_token = true;
                const uint16_t period_s = get16(d + HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES + 2);
                g.period_ms = std::max<uint32_t>(1000, uint32_t(period_s) * 1000);
                g.retry_ms = 1000;
                g.sent_at = 0;
                g.due = t + g.period_ms / 1000.0;
                accepted.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    // The checks' probes to the game ports: each answered from the address it came to.
    void read_checks(sender& echoes)
    {
        for (int r = 0; r < 256; ++r) {
            uint8_t b[DATAGRAM_MAX + 1], echo[PROBE_BYTES];
            sockaddr_in from{};
            iovec v{b, sizeof b};
            alignas(cmsghdr) uint8_t control[256];
            msghdr h{};
            h.msg_name = &from;
            h.msg_namelen = sizeof from;
            h.msg_iov = &v;
            h.msg_iovlen = 1;
            h.msg_control = control;
            h.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(game_fd, &h, MSG_DONTWAIT);
            if (n < 0)
                return;
            uint32_t to = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    to = ntohl(info.ipi_addr.s_addr);
                }
            const size_t e = probe_answer(b, size_t(n), echo);
            if (e != 0 && to != 0)
                echoes.add(to, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), echo, e);
        }
    }
    ~servers()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
        if (game_fd >= 0)
            ::close(game_fd);
    }
};

// The forged flood: rate datagrams a second from random sources of 127.64.0.0/10 and a few
// source ports (one socket each), paced by the millisecond.
struct flood {
    int rate = 100000;
    uint16_t service_port = 0;
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    std::atomic<bool> on{false}, stop{false};
    std::atomic<uint64_t> sent{0}, refused{0};
    std::thread thread;

    bool start(uint16_t to_port)
    {
        service_port = to_port;
        for (int k = 0; k < 4; ++k) {
            uint16_t p = 0;
            // The challenges that come back are not read: a small buffer drops them.
            const int fd = any_socket(&p, 4096);
            if (fd < 0)
                return false;
            fds.push_back(fd);
            ports.push_back(p);
        }
        thread = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        uint8_t guess[TOKEN_BYTES], zero[TOKEN_BYTES] = {};
        for (size_t i = 0; i < TOKEN_BYTES; ++i)
            guess[i] = uint8_t(i * 29 + 3);
        std::vector<std::vector<uint8_t>> payloads;
        uint8_t buf[DATAGRAM_MAX];
        game_info forged = game_fields(7);
        std::strcpy(forged.name, "forged");
        payloads.emplace_back(buf, buf + announce_encode(buf, zero, 1, 2000, forged));
        payloads.emplace_back(buf, buf + announce_encode(buf, guess, 2, 2000, forged));
        payloads.emplace_back(buf, buf + query_encode(buf, zero, 3, 0, 0));
        payloads.emplace_back(buf, buf + token_message_encode(buf, MSG_GOODBYE, guess));
        payloads.emplace_back(buf, buf + intro_encode(buf, zero, 4, game_address(5), 2000));
        payloads.emplace_back(std::vector<uint8_t>(40, 0x5a));  // not ours
        std::vector<sender> out(fds.size());
        for (size_t k = 0; k < fds.size(); ++k)
            out[k].fd = fds[k];
        uint64_t rng = 0x9e3779b97f4a7c15ull;
        auto next = [&] {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            return rng;
        };
        const int per_ms = std::max(1, rate / 1000);
        auto due = clock_type::now();
        while (!stop.load(std::memory_order_relaxed)) {
            if (on.load(std::memory_order_relaxed)) {
                for (int i = 0; i < per_ms; ++i) {
                    const uint64_t r = next();
                    const auto& p = payloads[(r >> 40) % payloads.size()];
                    const uint32_t from = 0x7f400000u | uint32_t(r & 0x003fffff);
                    out[(r >> 32) % out.size()].add(from, 0x7f000001, service_port, p.data(), p.size());
                }
                uint64_t s = 0, f = 0;
                for (sender& o : out) {
                    o.flush();
                    s += o.sent, f += o.refused;
                    o.sent = o.refused = 0;
                }
                sent.fetch_add(s, std::memory_order_relaxed);
                refused.fetch_add(f, std::memory_order_relaxed);
            }
            due += std::chrono::milliseconds(1);
            const auto t = clock_type::now();
            if (due < t - std::chrono::milliseconds(100))
                due = t;  // far behind (the cores are busy): the rate reached is reported
            std::this_thread::sleep_until(due);
        }
    }
    ~flood()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        for (int fd : fds)
            ::close(fd);
    }
};

struct fetch_result {
    bool whole = false;
    double seconds = 0;
};

struct phase_result {
    bool flooding = false;
    double wall = 0, service_cpu = 0, process_cpu = 0;
    uint64_t fewest = 0, expired = 0, resent = 0, drops = 0, forged = 0, received = 0;
    std::vector<fetch_result> http, udp;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v, const char* format)
{
    if (v.empty())
        return "-";
    char b[160], lo[40], mid[40], hi[40];
    std::snprintf(lo, sizeof lo, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(mid, sizeof mid, format, median(v));
    std::snprintf(hi, sizeof hi, format, *std::max_element(v.begin(), v.end()));
    std::snprintf(b, sizeof b, "%s (spread %s-%s)", mid, lo, hi);
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 120, rounds = 3, games = 20000, rate = 100000, load = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short")
            seconds = 10, rounds = 2;
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--games" && i + 1 < argc)
            games = std::clamp(std::atoi(argv[++i]), 1, 20000);
        else if (a == "--load" && i + 1 < argc)
            load = std::clamp(std::atoi(argv[++i]), 0, 64);
        else if (a == "--rate" && i + 1 < argc)
            rate = std::max(1000, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--short] [--seconds N] [--rounds N] [--games N] [--rate N] [--load N]\n", argv[0]);
            return 2;
        }
    }
    std::srand(unsigned(now_s() * 1000));
    service_config config;
    service_run svc;
    if (!svc.start(config)) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const uint16_t port = svc.port.load();
    servers srv;
    flood fl;
    fl.rate = rate;
    if (!srv.start(games, port) || !fl.start(port)) {
        std::fprintf(stderr, "no sockets for the servers or the flood\n");
        return 1;
    }
    // Every game listed, and the web server's copy with all of them, before the first phase.
    const std::string url = list_url(0x7f000001, svc.web.port());
    const double setup_until = now_s() + 120;
    while (now_s() < setup_until && svc.size.load() < uint64_t(games))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (now_s() < setup_until && list_fetch({url}, 5000).size() < size_t(games))
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (svc.size.load() < uint64_t(games)) {
        std::fprintf(stderr, "only %llu of %d games listed after 120 s\n", (unsigned long long)svc.size.load(), games);
        return 1;
    }
    std::printf("%d games listed; phases of %d s, %d rounds, flood %d a second, %d threads of load\n", games, seconds,
                rounds, rate, load);

    // --load: threads that only compute, for a machine at full load (the cores given are shared).
    std::atomic<bool> loaded{true};
    std::vector<std::thread> hogs;
    for (int i = 0; i < load; ++i)
        hogs.emplace_back([&loaded] {
            volatile uint64_t x = 1;
            while (loaded.load(std::memory_order_relaxed))
                for (int k = 0; k < 100000; ++k)
                    x = x * 6364136223846793005ull + 1;
        });
    std::vector<phase_result> results;
    for (int round = 0; round < rounds; ++round)
        for (const bool flooding : {false, true}) {
            phase_result r;
            r.flooding = flooding;
            const uint64_t expired0 = svc.expired.load(), resent0 = srv.resent.load(), drops0 = socket_drops(port);
            const uint64_t forged0 = fl.sent.load(), received0 = svc.received.load();
            const double cpu0 = svc.thread_cpu.load(), process0 = process_cpu_s(), t0 = now_s();
            svc.fewest.store(~0ull);
            fl.on.store(flooding);
            // A player every 2 s: the whole list over HTTP, then over the UDP query.
            while (now_s() - t0 < seconds) {
                const double a = now_s();
                std::vector<std::string> missing;
                const size_t got = list_fetch({url}, 5000, &missing).size();
                const double b = now_s();
                r.http.push_back({missing.empty() && got == size_t(games), b - a});
                std::vector<service_address> udp_missing;
                const size_t udp_got = list_query({{0x7f000001, port}}, 5000, &udp_missing).size();
                const double c = now_s();
                r.udp.push_back({udp_missing.empty() && udp_got == size_t(games), c - b});
                const double wait = std::min(a + 2, t0 + seconds) - now_s();
                if (wait > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            }
            fl.on.store(false);
            r.wall = now_s() - t0;
            r.service_cpu = svc.thread_cpu.load() - cpu0;
            r.process_cpu = process_cpu_s() - process0;
            r.fewest = svc.fewest.load();
            r.expired = svc.expired.load() - expired0;
            r.resent = srv.resent.load() - resent0;
            r.drops = socket_drops(port) - drops0;
            r.forged = fl.sent.load() - forged0;
            r.received = svc.received.load() - received0;
            size_t whole = 0, udp_whole = 0;
            for (const auto& f : r.http)
                whole += f.whole;
            for (const auto& f : r.udp)
                udp_whole += f.whole;
            std::printf("round %d %-9s: listed at least %llu, expired %llu, announcements resent %llu, socket drops %llu, "
                        "forged %.0f/s, service received %.0f/s; service thread CPU %.2f s, process CPU %.2f s in %.1f s wall; "
                        "HTTP whole %zu/%zu, UDP whole %zu/%zu\n",
                        round + 1, flooding ? "flood" : "reference", (unsigned long long)r.fewest,
                        (unsigned long long)r.expired, (unsigned long long)r.resent, (unsigned long long)r.drops,
                        double(r.forged) / r.wall, double(r.received) / r.wall, r.service_cpu, r.process_cpu, r.wall,
                        whole, r.http.size(), udp_whole, r.udp.size());
            std::fflush(stdout);
            results.push_back(std::move(r));
        }

    loaded.store(false);
    for (std::thread& h : hogs)
        h.join();
    bool met = true;
    for (const bool flooding : {false, true}) {
        std::vector<double> fewest, cpu, process, http_t, udp_t, http_whole, udp_whole, rate_reached;
        for (const phase_result& r : results) {
            if (r.flooding != flooding)
                continue;
            fewest.push_back(double(r.fewest));
            cpu.push_back(r.service_cpu / r.wall);
            process.push_back(r.process_cpu / r.wall);
            rate_reached.push_back(double(r.forged) / r.wall);
            size_t w = 0, u = 0;
            for (const auto& f : r.http)
                http_t.push_back(f.seconds * 1000), w += f.whole;
            for (const auto& f : r.udp)
                udp_t.push_back(f.seconds * 1000), u += f.whole;
            http_whole.push_back(r.http.empty() ? 0 : double(w) / double(r.http.size()));
            udp_whole.push_back(r.udp.empty() ? 0 : double(u) / double(r.udp.size()));
            if (flooding) {
                met &= r.fewest >= uint64_t(games) && r.expired == 0;
                met &= w == r.http.size() && !r.http.empty();
            }
        }
        const char* what = flooding ? "flood" : "reference";
        std::printf("%s: fewest listed %s; service thread CPU per wall s %s, process CPU per wall s %s\n", what,
                    spread(fewest, "%.0f").c_str(), spread(cpu, "%.3f").c_str(), spread(process, "%.3f").c_str());
        std::printf("%s: HTTP fetch %s ms, whole %s; UDP query %s ms, whole %s", what, spread(http_t, "%.0f").c_str(),
                    spread(http_whole, "%.2f").c_str(), spread(udp_t, "%.0f").c_str(), spread(udp_whole, "%.2f").c_str());
        if (flooding)
            std::printf("; forged %s a second", spread(rate_reached, "%.0f").c_str());
        std::printf("\n");
    }
    std::printf("goal (all %d games listed at every tick of every flood phase, none expired, every HTTP fetch whole): %s\n",
                games, met ? "MET" : "NOT MET");
    return 0;
}
