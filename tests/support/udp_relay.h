// A lossy UDP relay on loopback for network tests: clients send to the relay's port, the
// relay forwards to the upstream port through one upstream socket per client source address
// (so the server sees one peer per client) and sends the answers back. Each datagram may be
// lost, duplicated, held back behind later ones, or delayed; every choice follows from the seed,
// the flow (clients in order of their first datagram), the direction and the datagram's index
// in that direction, so a seed gives the same faults whatever the timing.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace md_test {

struct UdpRelayConfig {
    uint16_t upstreamPort = 0;   // server on 127.0.0.1
    uint16_t listenPort = 0;     // 0: any free port
    uint32_t listenAddress = 0x7f000001;  // host order; 0: every address (inside a lab namespace only)
    uint64_t seed = 1;
    double loss = 0;             // probability a datagram is dropped
    double burstLoss = 0;        // probability a burst (burstLength datagrams in a row, from a
    uint32_t burstLength = 8;    // multiple of it on) of a flow and direction is dropped whole
    double dup = 0;              // probability a forwarded datagram is sent twice
    double reorder = 0;          // probability a forwarded datagram is held back
    uint32_t reorderDepth = 3;   // a held datagram goes out after this many later ones ...
    uint32_t reorderMaxMs = 100; // ... or after this long
    uint32_t delayMinMs = 0;     // each datagram waits a delay in [min, max]
    uint32_t delayMaxMs = 0;
    uint32_t durationMs = 0;     // the relay stops by itself after this long (0: runs until Stop)
    uint32_t maxClients = 64;    // client addresses beyond are dropped
};

enum : int { UDP_RELAY_UP = 0, UDP_RELAY_DOWN = 1 };  // client to server, server to client

struct UdpRelayDecision {
    bool drop;
    bool dup;
    bool hold;
    uint32_t delayMs;
};

struct UdpRelayStats {
    uint64_t received[2];
    uint64_t forwarded[2];   // datagrams sent on, copies included
    uint64_t dropped[2];
    uint64_t duplicated[2];
    uint64_t held[2];
    uint64_t clients;
};

class UdpRelay {
public:
    explicit UdpRelay(const UdpRelayConfig& cfg);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Binds the listening socket and starts the relay thread; false on a socket failure.
    bool Start();
    void Stop();
    uint16_t Port() const { return port_; }
    bool Running() const { return running_.load(); }
    UdpRelayStats Stats();
    // As a home router that forgot its mappings: every flow goes on from a new upstream socket
    // on another port (the old one is closed once the new one is bound). Returns when done.
    void NewUpstreamPorts();
    // The upstream (source) port of a flow, 0 when there is no such flow.
    uint16_t UpstreamPort(uint32_t flow);
    // From now on, for `ms`, datagrams of `dir` of at least `minBytes` are dropped (counted as
    // dropped), as a path that loses every large datagram for a while.
    void DropLarge(int dir, size_t minBytes, uint32_t ms);
    // The last datagram forwarded towards the server.
    std::vector<uint8_t> LastUp();
    // The last of the recent datagrams forwarded towards the server that ends with `tail`; empty
    // when none does (acks and keep-alives may have followed the one a test is after).
    std::vector<uint8_t> LastUpEndingWith(const std::vector<uint8_t>& tail);

    // The choice for datagram `index` (from 0) of `flow` in direction `dir`.
    static UdpRelayDecision Decide(const UdpRelayConfig& cfg, uint32_t flow, int dir, uint64_t index);

private:
    struct Flow;
    struct Pending;
    void Run();
    void Accept(Flow* f, int dir, const uint8_t* data, size_t len, uint64_t nowMs);
    void Flush(uint64_t nowMs);
    void Send(const Pending& p);

    UdpRelayConfig cfg_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> renewAsked_{0}, renewDone_{0};
    std::atomic<uint64_t> largeUntilMs_[2] = {{0}, {0}};
    std::atomic<size_t> largeFrom_[2] = {{0}, {0}};
    std::vector<uint16_t> upPorts_;   // under statsLock_
    std::vector<uint8_t> lastUp_;     // under statsLock_
    std::vector<std::vector<uint8_t>> recentUp_;  // under statsLock_, the last few, oldest first
    std::thread thread_;
    std::mutex statsLock_;
    UdpRelayStats stats_{};
    std::vector<Flow*> flows_;        // relay thread only
    std::vector<Pending> pending_;    // relay thread only
    uint64_t order_ = 0;
};

} // namespace md_test
