// One list service with 10,000 listed servers on one core: a player's whole list (every QUERY a
// player sends for it, each answered with up to 32 pages through sendmmsg on a loopback socket)
// and a server's announcement refreshing its entry (token check, rate limit, lookup, the ACCEPTED
// reply). Each is paired with its reference: the same datagrams sent without the service (the
// pages prebuilt, one sendmmsg per window; the reply sent with one sendto), so the ratio is what
// the service adds to the sockets' own cost. The receiving socket is drained outside the timing
// (the player's work), in both alike.
//
// Goal: 1,000 whole lists and the announcements of 10,000 servers (one every 10 s each, the
// default period: 1,000 a second) within one core's second. Repetitions give the median and the
// spread (lowest to highest); the goal is judged on the highest.
//
// Beside them, a proven INTRO at 10,000 listed games against the same with one (the lookup by
// the game's address and port must not grow with the table).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/list/list_service.h"

using namespace mdlist;

namespace {

constexpr int kServers = 10000;
constexpr uint64_t kNow = 1000000;
constexpr uint32_t kPlayer = 0x7f000002;
const uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

struct null_sink final : datagram_sink {
    std::vector<uint8_t> last;
    void send(const mdlist::ip_address&, uint16_t, const uint8_t* d, size_t n) override { last.assign(d, d + n); }
};

// A receiving socket on 127.0.0.2 and a sending one; drain() reads everything waiting.
struct sockets {
    int rx = -1, tx = -1;
    uint16_t rx_port = 0;
    sockets()
    {
        rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int big = 8 << 20;
        ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        ::setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kPlayer);
        socklen_t len = sizeof a;
        ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
        rx_port = ntohs(a.sin_port);
    }
    size_t drain()
    {
        static uint8_t bufs[64][DATAGRAM_MAX];
        mmsghdr m[64];
        iovec v[64];
        size_t got = 0;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                v[i] = iovec{bufs[i], DATAGRAM_MAX};
                m[i] = mmsghdr{};
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(rx, m, 64, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return got;
            got += size_t(n);
        }
    }
    ~sockets()
    {
        ::close(rx);
        ::close(tx);
    }
};

game_info info(int i)
{
    game_info g;
    g.level = uint8_t(i % 24);
    g.players = uint8_t(i % 17);
    g.max_players = 16;
    g.players = std::min<uint8_t>(g.players, 16);
    std::snprintf(g.name, sizeof g.name, "server %05d of the benchmark", i);
    return g;
}
uint32_t server_address(int i) { return 0x0a000000u + uint32_t(i / 8) * 256 + 1; }
uint16_t server_port(int i) { return uint16_t(30000 + i % 8); }

// The service with kServers listed, each through its challenge.
std::unique_ptr<list_service> listed_service()
{
    service_config c;
    c.announce_burst = 1e9;
    c.query_burst = 1e9;
    auto s = std::make_unique<list_service>(c, kKey);
    null_sink sink;
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    for (int i = 0; i < kServers; ++i) {
        s->token(server_address(i), server_port(i), kNow, token);
        const size_t n = announce_encode(buf, token, 1, 2000, info(i));
        s->handle(buf, n, server_address(i), server_port(i), kNow, sink);
    }
    if (s->size() != size_t(kServers))
        std::fprintf(stderr, "only %zu of %d listed\n", s->size(), kServers);
    return s;
}

// Sends every query of one whole list from the player; the number of pages answered.
size_t whole_list(list_service& s, datagram_sink& sink, uint16_t player_port, uint16_t pages)
{
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    s.token(kPlayer, player_port, kNow, token);
    const uint64_t before = s.stats().pages;
    for (uint32_t first = 0; first < pages; first += PAGES_PER_QUERY) {
        const size_t n = query_encode(buf, token, 1, uint16_t(first), 0);
        s.handle(buf, n, kPlayer, player_port, kNow, sink);
    }
    return size_t(s.stats().pages - before);
}

// The number of pages of the service's list, from a first answer.
uint16_t page_count(list_service& s)
{
    null_sink probe;
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    s.token(kPlayer, 1, kNow, token);
    s.handle(buf, query_encode(buf, token, 1, 0, 0), kPlayer, 1, kNow, probe);
    return get16(probe.last.data() + HEADER_BYTES + 6);
}

void BM_ListWholeList10k(benchmark::State& state)
{
    auto s = listed_service();
    sockets io;
    socket_sink sink;
    sink.fd = io.tx;
    const uint16_t pages = page_count(*s);
    size_t received = 0, sent = 0;
    for (auto _ : state) {
        sent += whole_list(*s, sink, io.rx_port, pages);
        // The player's reading is not the service's work.
        state.PauseTiming();
        received += io.drain();
        state.ResumeTiming();
    }
    state.counters["pages"] = double(pages);
    state.counters["delivered"] = sent ? double(received) / double(sent) : 0;
}

void BM_RawPages10k(benchmark::State& state)
{
    auto s = listed_service();
    sockets io;
    // The same pages, taken from the service once.
    struct keep final : datagram_sink {
        std::vector<std::vector<uint8_t>> pages;
        void send(const mdlist::ip_address&, uint16_t, const uint8_t* d, size_t n) override { pages.emplace_back(d, d + n); }
    } kept;
    whole_list(*s, kept, io.rx_port, page_count(*s));
    socket_sink sink;
    sink.fd = io.tx;
    size_t received = 0, sent = 0;
    for (auto _ : state) {
        for (size_t first = 0; first < kept.pages.size(); first += PAGES_PER_QUERY) {
            const size_t n = std::min<size_t>(PAGES_PER_QUERY, kept.pages.size() - first);
            sink.send_many(kPlayer, io.rx_port, kept.pages.data() + first, n);
            sent += n;
        }
        state.PauseTiming();
        received += io.drain();
        state.ResumeTiming();
    }
    state.counters["pages"] = double(kept.pages.size());
    state.counters["delivered"] = sent ? double(received) / double(sent) : 0;
}

void BM_ListAnnounce10k(benchmark::State& state)
{
    auto s = listed_service();
    sockets io;
    socket_sink sink;
    sink.fd = io.tx;
    // Every server's refreshing announcement, prepared; answers go to the receiving socket (all
    // servers stand at one address there, so the kernel's delivery is counted).
    std::vector<std::vector<uint8_t>> announcements(kServers);
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    for (int i = 0; i < kServers; ++i) {
        s->token(server_address(i), server_port(i), kNow, token);
        announcements[size_t(i)].assign(buf, buf + announce_encode(buf, token, 1, 2000, info(i)));
    }
    // The answers go to the player's socket: the listed address is the test's own, re-keyed.
    struct redirect final : datagram_sink {
        socket_sink* to;
        uint16_t port;
        void send(const mdlist::ip_address&, uint16_t, const uint8_t* d, size_t n) override { to->send(kPlayer, port, d, n); }
    } out;
    out.to = &sink;
    out.port = io.rx_port;
    size_t i = 0;
    for (auto _ : state) {
        const auto& a = announcements[i];
        s->handle(a.data(), a.size(), server_address(int(i)), server_port(int(i)), kNow, out);
        if (++i == announcements.size()) {
            i = 0;
            state.PauseTiming();
            io.drain();
            state.ResumeTiming();
        }
    }
    io.drain();
    state.counters["refreshed"] = double(s->stats().refreshed);
}

void BM_RawAnnounceReply(benchmark::State& state)
{
    sockets io;
    socket_sink sink;
    sink.fd = io.tx;
    uint8_t reply[ACCEPTED_BYTES] = {};
    header_put(reply, MSG_ACCEPTED);
    size_t i = 0;
    for (auto _ : state) {
        sink.send(kPlayer, io.rx_port, reply, sizeof reply);
        if (++i == size_t(kServers)) {
            i = 0;
            state.PauseTiming();
            io.drain();
            state.ResumeTiming();
        }
    }
    io.drain();
}

// A proven player's INTRO to one of the 10,000 listed games (each takes introductions): the
// lookup by listed address and game port, the budgets and the two answers (to a sink that keeps
// nothing: the lookup is what grows with the table). Its reference is the same INTRO with one
// game listed.
std::unique_ptr<list_service> intro_service(int servers)
{
    service_config c;
    c.announce_burst = 1e9;
    c.intro_rate = c.intro_burst = 1e9;
    c.intro_total_rate = c.intro_total_burst = 1e9;
    c.game_intro_rate = c.game_intro_burst = 1e9;
    auto s = std::make_unique<list_service>(c, kKey);
    null_sink sink;
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    for (int i = 0; i < servers; ++i) {
        s->token(server_address(i), server_port(i), kNow, token);
        s->handle(buf, announce_encode(buf, token, 1, uint16_t(2000 + i % 8), info(i), ANNOUNCE_PUNCH), server_address(i),
                  server_port(i), kNow, sink);
    }
    return s;
}

void intro_run(benchmark::State& state, int servers)
{
    auto s = intro_service(servers);
    struct counting final : datagram_sink {
        size_t sent = 0;
        void send(const mdlist::ip_address&, uint16_t, const uint8_t*, size_t) override { ++sent; }
    } sink;
    uint8_t buf[DATAGRAM_MAX], token[TOKEN_BYTES];
    s->token(kPlayer, 7000, kNow, token);
    int i = 0;
    for (auto _ : state) {
        const size_t n = intro_encode(buf, token, 9, server_address(i), uint16_t(2000 + i % 8));
        s->handle(buf, n, kPlayer, 7000, kNow, sink);
        i = (i + 7919) % servers;
    }
    state.counters["introduced"] = double(s->stats().introduced) / double(state.iterations());
}

void BM_ListIntro10k(benchmark::State& state) { intro_run(state, kServers); }
void BM_ListIntro1(benchmark::State& state) { intro_run(state, 1); }

// Times of every repetition by name.
struct spread_reporter : benchmark::ConsoleReporter {
    std::map<std::string, std::vector<double>> cpu;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                cpu[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

BENCHMARK(BM_ListWholeList10k)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_RawPages10k)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ListAnnounce10k)->Unit(benchmark::kNanosecond)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_RawAnnounceReply)->Unit(benchmark::kNanosecond)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ListIntro10k)->Unit(benchmark::kNanosecond)->Repetitions(7)->ReportAggregatesOnly(false);
BENCHMARK(BM_ListIntro1)->Unit(benchmark::kNanosecond)->Repetitions(7)->ReportAggregatesOnly(false);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    spread_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    auto line = [&](const char* what, const char* a, const char* b, double unit) {
        const auto& x = rep.cpu[a];
        const auto& y = rep.cpu[b];
        if (x.empty() || y.empty())
            return;
        std::printf("%s: %.1f us CPU median (spread %.1f-%.1f), reference %.1f us (spread %.1f-%.1f): %.2fx\n", what,
                    median(x) * unit, *std::min_element(x.begin(), x.end()) * unit,
                    *std::max_element(x.begin(), x.end()) * unit, median(y) * unit,
                    *std::min_element(y.begin(), y.end()) * unit, *std::max_element(y.begin(), y.end()) * unit,
                    median(x) / median(y));
    };
    // CPU times are reported in each run's unit: microseconds and nanoseconds.
    line("whole list of 10,000 servers", "BM_ListWholeList10k", "BM_RawPages10k", 1.0);
    line("announcement refresh", "BM_ListAnnounce10k", "BM_RawAnnounceReply", 1e-3);
    line("introduction at 10,000 listed (reference: 1 listed)", "BM_ListIntro10k", "BM_ListIntro1", 1e-3);
    const auto& q = rep.cpu["BM_ListWholeList10k"];
    const auto& a = rep.cpu["BM_ListAnnounce10k"];
    if (!q.empty() && !a.empty()) {
        const double worst = 1000 * *std::max_element(q.begin(), q.end()) * 1e-6 +
                             1000 * *std::max_element(a.begin(), a.end()) * 1e-9;
        const double typical = 1000 * median(q) * 1e-6 + 1000 * median(a) * 1e-9;
        std::printf("goal (1,000 whole lists and 1,000 announcements a second at 10,000 servers within one core): "
                    "%.2f of a core median, %.2f at the highest repetition: %s\n",
                    typical, worst, worst <= 1.0 ? "met" : "NOT MET");
    }
    return 0;
}
