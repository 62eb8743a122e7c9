// A list service's web server with 20,000 listed games, fetched whole over HTTP (a new TCP
// connection each, gzip, as players fetch): the server's CPU per fetch, paired with a reference
// server that sends the same bytes (the same response, captured, written by a plain accept loop).
// Each server runs in a child process of its own; its CPU is the sum of its threads' run time
// (/proc/PID/task/*/schedstat), read before and after each fetch (the client's work is not in it).
// Repetitions are interleaved at random with the reference's.
//
// Goal: 1,000 whole-list fetches a second on one core within 0.5 of it: the server's CPU per
// fetch times 1,000 at most 0.5 s, over the whole spread of the repetitions.
//
// Beside it, a player 300 ms away (a relay delaying every byte 150 ms each way) fetching the
// whole list with the game's own fetch (libcurl, gzip, the JSON parsed and checked) while the
// service republishes it every second with one game changed: the wall time of each fetch. Goal:
// within 3 s over the whole spread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "net/list/list_http.h"
#include "ratio_reporter.h"
#include "tests/support/tcp_delay_relay.h"

using namespace mdlist;

namespace {

constexpr int kGames = 20000;
const char kRequest[] = "GET /games.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";

std::vector<listed_game> games()
{
    std::vector<listed_game> out;
    for (int i = 0; i < kGames; ++i) {
        listed_game g;
        g.address = 0xc6120000u + uint32_t(i / 16) + 1;
        g.port = uint16_t(2000 + i % 16);
        g.ping_port = uint16_t(40000 + i % 16);
        g.info.level = uint8_t(i % 24);
        g.info.players = uint8_t(i % 17);
        g.info.max_players = 16;
        std::snprintf(g.info.name, sizeof g.info.name, "server %05d of the benchmark", i);
        out.push_back(g);
    }
    return out;
}

// Nanoseconds the threads of a process have run.
uint64_t process_run_ns(pid_t pid)
{
    uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        uint64_t ns = 0;
        if (f >> ns)
            total += ns;
    }
    closedir(d);
    return total;
}

// One whole fetch over a new connection; the bytes received.
size_t fetch(uint16_t port, std::string* keep = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    static char buf[1 << 16];
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        if (keep)
            keep->append(buf, size_t(n));
        got += size_t(n);
    }
    ::close(fd);
    return got;
}

// A child process serving; its port comes back through a pipe.
struct server_child {
    pid_t pid = -1;
    uint16_t port = 0;
    template <class Serve>
    void start(Serve serve)
    {
        int p[2];
        if (::pipe(p) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            serve(p[1]);
            _exit(0);
        }
        ::close(p[1]);
        if (::read(p[0], &port, sizeof port) != sizeof port)
            port = 0;
        ::close(p[0]);
    }
    ~server_child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

server_child service, reference, changing;
size_t response_bytes = 0;

void start_servers()
{
    auto serve = [](int ready, bool changing) {
        list_http_server web;
        if (!web.start(0x7f000001, 0))
            _exit(1);
        std::vector<listed_game> list = games();
        web.publish(list);
        const uint16_t port = web.port();
        (void)!::write(ready, &port, sizeof port);
        // A real list changes: one game's players every second, republished (as the service's
        // copy for players is rebuilt at most once a second).
        for (uint8_t n = 0;; ++n) {
            ::sleep(1);
            if (changing) {
                list[0].info.players = uint8_t(n % 17);
                web.publish(list);
            }
        }
    };
    // The CPU measurement's service keeps one copy (a rebuild inside a fetch's window would be
    // counted to that fetch); the far player's changes every second.
    service.start([&](int ready) { serve(ready, false); });
    changing.start([&](int ready) { serve(ready, true); });
    // The bytes the service sends a player, captured once.
    std::string response;
    fetch(service.port, &response);
    response_bytes = response.size();
    reference.start([response](int ready) {
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000001);
        socklen_t len = sizeof a;
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 128);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        const uint16_t port = ntohs(a.sin_port);
        (void)!::write(ready, &port, sizeof port);
        char request[4096];
        for (;;) {
            const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // The request, to its blank line.
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, request, sizeof request, 0);
                if (n <= 0)
                    break;
                got.append(request, size_t(n));
            }
            for (size_t at = 0; at < response.size();) {
                const ssize_t n = ::send(c, response.data() + at, response.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            ::close(c);
        }
    });
}

void fetches(benchmark::State& state, const server_child& server)
{
    size_t bytes = 0;
    double wall_s = 0;
    for (auto _ : state) {
        const uint64_t before = process_run_ns(server.pid);
        const auto t0 = std::chrono::steady_clock::now();
        bytes += fetch(server.port);
        const auto t1 = std::chrono::steady_clock::now();
        const uint64_t after = process_run_ns(server.pid);
        wall_s += std::chrono::duration<double>(t1 - t0).count();
        // The server's CPU for this fetch is the benchmark's time.
        state.SetIterationTime(double(after - before) * 1e-9);
    }
    state.counters["bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
    state.counters["wall_us"] = benchmark::Counter(wall_s * 1e6, benchmark::Counter::kAvgIterations);
}

void BM_ServiceWholeList20k(benchmark::State& state) { fetches(state, service); }

// The game's own fetch through the relay: wall time per whole list (the time of this benchmark).
void BM_FarPlayerWholeList20k(benchmark::State& state)
{
    tcp_delay_relay far(changing.port, 150);
    const std::string url = "http://127.0.0.1:" + std::to_string(far.port) + "/games.json";
    size_t whole = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> missing;
        const size_t n = list_fetch({url}, 20000, &missing).size();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        whole += n == size_t(kGames) && missing.empty();
    }
    state.counters["whole"] = benchmark::Counter(double(whole), benchmark::Counter::kAvgIterations);
}
void BM_ReferenceSameBytes(benchmark::State& state) { fetches(state, reference); }

} // namespace

BENCHMARK(BM_ServiceWholeList20k)->UseManualTime()->Iterations(500)->Repetitions(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceSameBytes)->UseManualTime()->Iterations(500)->Repetitions(9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FarPlayerWholeList20k)->UseManualTime()->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    start_servers();
    if (service.port == 0 || reference.port == 0 || changing.port == 0 || response_bytes == 0) {
        std::fprintf(stderr, "the servers did not start\n");
        return 1;
    }
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    ratio_reporter rep;
    if (!bench_run(int(args.size()), args.data(), rep))
        return 1;
    // The manual time is the server's CPU per fetch (wall_us the client's wait for it).
    const auto& s = rep.repetitions["BM_ServiceWholeList20k"];
    const auto& r = rep.repetitions["BM_ReferenceSameBytes"];
    if (s.wall_us.empty() || r.wall_us.empty())
        return 0;
    const spread sc = spread_of(s.wall_us), rc = spread_of(r.wall_us);
    const spread sw = spread_of(s.counters.at("wall_us")), rw = spread_of(r.counters.at("wall_us"));
    std::printf("whole list of %d games over HTTP (%zu bytes a fetch, gzip, a new connection each):\n"
                "  service CPU %.1f us a fetch (spread %.1f-%.1f), wall %.1f us (%.1f-%.1f)\n"
                "  reference sending the same bytes: CPU %.1f us (spread %.1f-%.1f), wall %.1f us (%.1f-%.1f)\n"
                "  service / reference CPU: %.2fx\n",
                kGames, response_bytes, sc.median, sc.low, sc.high, sw.median, sw.low, sw.high, rc.median, rc.low,
                rc.high, rw.median, rw.low, rw.high, sc.median / rc.median);
    std::printf("goal (1,000 whole-list fetches a second within 0.5 of one core): %.2f of a core median "
                "(spread %.2f-%.2f): %s\n",
                sc.median * 1e-3, sc.low * 1e-3, sc.high * 1e-3, sc.high * 1e-3 <= 0.5 ? "MET" : "NOT MET");
    if (const auto f = rep.repetitions.find("BM_FarPlayerWholeList20k"); f != rep.repetitions.end()) {
        const spread w = spread_of(f->second.wall_us);
        const spread whole = spread_of(f->second.counters["whole"]);
        std::printf("a player 300 ms away, the game's fetch of the whole list (changing every second): %.0f ms "
                    "wall median (spread %.0f-%.0f), whole lists %.0f%%; goal within 3 s: %s\n",
                    w.median * 1e-3, w.low * 1e-3, w.high * 1e-3, whole.low * 100, w.high * 1e-3 <= 3000 && whole.low == 1 ? "MET" : "NOT MET");
    }
    return 0;
}
