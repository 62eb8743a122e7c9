// The project's lossy relay as a program for the network lab (no netem here): listens on every
// address of its computer at PORT and forwards to 127.0.0.1:UPSTREAM with seeded loss.
//   lab_relay PORT UPSTREAM LOSS SEED SECONDS
// Prints "relay up" once it listens and its counts when it stops (after SECONDS, or at SIGTERM).
#include "tests/support/udp_relay.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
std::atomic<bool> stop{false};
void on_term(int) { stop.store(true); }
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: lab_relay PORT UPSTREAM LOSS SEED SECONDS\n");
        return 2;
    }
    md_test::UdpRelayConfig c;
    c.listenPort = uint16_t(std::atoi(argv[1]));
    c.upstreamPort = uint16_t(std::atoi(argv[2]));
    c.loss = std::atof(argv[3]);
    c.seed = std::strtoull(argv[4], nullptr, 10);
    c.listenAddress = 0;  // every address of the lab computer it runs on
    md_test::UdpRelay relay(c);
    if (!relay.Start()) {
        std::fprintf(stderr, "lab_relay: cannot listen on %s\n", argv[1]);
        return 1;
    }
    std::printf("relay up\n");
    std::fflush(stdout);
    std::signal(SIGTERM, on_term);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[5]));
    while (!stop.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const md_test::UdpRelayStats s = relay.Stats();
    relay.Stop();
    std::printf("received %llu %llu dropped %llu %llu clients %llu\n", (unsigned long long)s.received[0],
                (unsigned long long)s.received[1], (unsigned long long)s.dropped[0], (unsigned long long)s.dropped[1],
                (unsigned long long)s.clients);
    return 0;
}
