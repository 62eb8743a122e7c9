/*
 * Relays UDP datagrams between clients and one upstream port on a single thread, which alone
 * touches the flows and the queue of waiting datagrams. Run polls the sockets and passes what it
 * reads to Accept, which applies the choices of Decide and queues the copies; Flush takes out what
 * is due and Send transmits it. Test threads reach the loop through atomics and a byte on the wake
 * pipe, and read statistics and recorded datagrams under statsLock_. Stop joins the thread before
 * the destructor frees the flows and sockets.
 */
#include "tests/support/udp_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <tuple>
#include <sys/socket.h>
#include <unistd.h>

namespace md_test {

namespace {

// Steady clock, so a change of the wall clock moves no release time or deadline.
uint64_t NowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Each step can be inverted modulo 2^64, so different inputs give different outputs.
uint64_t SplitMix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The top 53 bits scaled by 2^-53 lie in [0, 1), so with `<` a probability of 0 never hits and 1
// always does.
double Unit(uint64_t x) { return double(x >> 11) * 0x1.0p-53; }

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int UdpSocket()
{
    // Non-blocking because Run reads each socket until it fails; a blocking read would stall the
    // whole relay.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return s;
}

} // namespace

// Pending entries point here, so a flow lives until the destructor. Renewing the upstream port
// swaps `up` only: index and counts go on, and with them the sequence of faults.
struct UdpRelay::Flow {
    uint32_t index;
    sockaddr_in client;
    int up;                 // connected to the upstream port
    uint64_t count[2];      // datagrams seen per direction
};

struct UdpRelay::Pending {
    uint64_t releaseMs;
    uint64_t order;
    Flow* flow;
    int dir;
    bool held;
    uint32_t after;         // held: later datagrams still to go out first
    std::vector<uint8_t> data;
};

UdpRelay::UdpRelay(const UdpRelayConfig& cfg) : cfg_(cfg) {}

UdpRelay::~UdpRelay()
{
    // The thread uses the flows and descriptors released below, so it must have ended first.
    Stop();
    for (Flow* f : flows_) {
        close(f->up);
        delete f;
    }
    if (listen_ >= 0) close(listen_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

UdpRelayDecision UdpRelay::Decide(const UdpRelayConfig& cfg, uint32_t flow, int dir, uint64_t index)
{
    // Flow, direction and index occupy separate bits while the index stays below 2^32: flow 1,
    // direction 0, index 5 gives 2^33 + 5.
    uint64_t x = SplitMix(cfg.seed ^ SplitMix((uint64_t(flow) << 33) ^ (uint64_t(dir & 1) << 32) ^ index));
    UdpRelayDecision d{};
    d.drop = Unit(x) < cfg.loss;
    if (cfg.burstLoss > 0 && cfg.burstLength > 0) {
        // With burstLength 8, indexes 8 to 15 all get burst 1, hence the same draw and the same
        // fate.
        const uint64_t burst = index / cfg.burstLength;
        const uint64_t b = SplitMix(cfg.seed ^ 0x6275727374ull ^
                                    SplitMix((uint64_t(flow) << 33) ^ (uint64_t(dir & 1) << 32) ^ burst));
        d.drop = d.drop || Unit(b) < cfg.burstLoss;
    }
    // Each choice has its own draw, made even for a dropped datagram, so changing one probability
    // leaves the other draws as they were.
    x = SplitMix(x);
    d.dup = !d.drop && Unit(x) < cfg.dup;
    x = SplitMix(x);
    d.hold = !d.drop && Unit(x) < cfg.reorder;
    x = SplitMix(x);
    // A maximum below the minimum counts as no span. With 10 and 30 the span is 20, and x % 21
    // adds 0 to 20. The 64-bit sum keeps the divisor from wrapping to 0 at the largest span.
    const uint32_t span = cfg.delayMaxMs > cfg.delayMinMs ? cfg.delayMaxMs - cfg.delayMinMs : 0;
    d.delayMs = cfg.delayMinMs + (span != 0 ? uint32_t(x % (uint64_t(span) + 1)) : 0);
    return d;
}

static uint16_t LocalPort(int sock)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

bool UdpRelay::Start()
{
    if (running_.load() || cfg_.upstreamPort == 0) return false;
    listen_ = UdpSocket();
    if (listen_ < 0) return false;
    sockaddr_in a = Loopback(cfg_.listenPort);
    a.sin_addr.s_addr = htonl(cfg_.listenAddress);
    socklen_t len = sizeof a;
    // The address is read back after bind because with listenPort 0 the kernel picks the port.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    // Both flags are set before the thread exists: Run must not see an old stop request, and its
    // own clearing of running_ must not be overwritten.
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// The flag goes first, so that the loop sees it once the byte wakes a poll that may have no
// timeout. Datagrams still queued when the loop ends are not sent. A second call finds nothing to
// join.
void UdpRelay::Stop()
{
    stop_ = true;
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
}

// Takes a number and waits until the relay thread has served it. The wait ends early if the relay
// stops, and after 500 sleeps of 2 ms, roughly a second, in any case.
void UdpRelay::NewUpstreamPorts()
{
    const uint32_t want = renewAsked_.fetch_add(1) + 1;
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
    }
    for (int i = 0; i < 500 && renewDone_.load() < want && running_.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

uint16_t UdpRelay::UpstreamPort(uint32_t flow)
{
    std::lock_guard<std::mutex> g(statsLock_);
    return flow < upPorts_.size() ? upPorts_[flow] : 0;
}

std::vector<uint8_t> UdpRelay::LastUp()
{
    std::lock_guard<std::mutex> g(statsLock_);
    return lastUp_;
}

// Searches newest first; an empty tail matches the newest datagram.
std::vector<uint8_t> UdpRelay::LastUpEndingWith(const std::vector<uint8_t>& tail)
{
    std::lock_guard<std::mutex> g(statsLock_);
    for (auto it = recentUp_.rbegin(); it != recentUp_.rend(); ++it)
        if (it->size() >= tail.size() && std::equal(tail.begin(), tail.end(), it->end() - tail.size()))
            return *it;
    return {};
}

UdpRelayStats UdpRelay::Stats()
{
    std::lock_guard<std::mutex> g(statsLock_);
    return stats_;
}

void UdpRelay::DropLarge(int dir, size_t minBytes, uint32_t ms)
{
    largeFrom_[dir & 1].store(minBytes);
    largeUntilMs_[dir & 1].store(NowMs() + ms);
}

void UdpRelay::Accept(Flow* f, int dir, const uint8_t* data, size_t len, uint64_t nowMs)
{
    // The count advances for dropped datagrams too, so the index is the place in arrival order.
    UdpRelayDecision d = Decide(cfg_, f->index, dir, f->count[dir]++);
    d.drop = d.drop || (len >= largeFrom_[dir].load() && nowMs < largeUntilMs_[dir].load());
    // The size rule may drop what Decide let through, so its other choices are cleared to keep the
    // counters consistent.
    d.dup = d.dup && !d.drop;
    d.hold = d.hold && !d.drop;
    {
        std::lock_guard<std::mutex> g(statsLock_);
        stats_.received[dir]++;
        if (d.drop) stats_.dropped[dir]++;
        if (d.dup) stats_.duplicated[dir]++;
        if (d.hold) stats_.held[dir]++;
    }
    if (d.drop) return;
    Pending p{nowMs + d.delayMs, order_++, f, dir, d.hold, d.hold ? cfg_.reorderDepth : 0,
              std::vector<uint8_t>(data, data + len)};
    // The time limit comes on top of the normal delay; a countdown reaching 0 in Flush can release
    // the datagram sooner.
    if (d.hold) p.releaseMs += cfg_.reorderMaxMs;
    pending_.push_back(p);
    if (d.dup) {
        // The copy gets the next order number and the same release time, so it sorts right after
        // the original. It also inherits the hold.
        p.order = order_++;
        pending_.push_back(std::move(p));
    }
}

void UdpRelay::Send(const Pending& p)
{
    {
        // Noted before it goes: a test that saw the other end take it finds it here.
        std::lock_guard<std::mutex> g(statsLock_);
        stats_.forwarded[p.dir]++;
        if (p.dir == UDP_RELAY_UP) {
            lastUp_ = p.data;
            if (recentUp_.size() == 32) recentUp_.erase(recentUp_.begin());
            recentUp_.push_back(p.data);
        }
    }
    // The upstream socket is connected and needs no address. Answers leave through listen_, so the
    // client sees them come from the port it sent to.
    if (p.dir == UDP_RELAY_UP)
        send(p.flow->up, p.data.data(), p.data.size(), MSG_NOSIGNAL);
    else
        sendto(listen_, p.data.data(), p.data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&p.flow->client),
               sizeof p.flow->client);
}

// Sends one datagram per pass, the due one with the lowest release time and then order, and
// searches again because each send can make a held one due.
void UdpRelay::Flush(uint64_t nowMs)
{
    for (;;) {
        auto due = [nowMs](const Pending& p) { return p.releaseMs <= nowMs || (p.held && p.after == 0); };
        auto best = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (due(*it) && (best == pending_.end() || std::tie(it->releaseMs, it->order) < std::tie(best->releaseMs, best->order)))
                best = it;
        if (best == pending_.end()) return;
        Pending p = std::move(*best);
        pending_.erase(best);
        Send(p);
        // Only datagrams that were not held count down older held ones of their flow and
        // direction. With depth 3 and number 4 held, sending 5, 6 and 7 brings it to 0; it takes
        // over 7's release time if that is earlier, and its lower order puts it ahead of 8.
        if (!p.held)
            for (Pending& q : pending_)
                if (q.held && q.flow == p.flow && q.dir == p.dir && q.order < p.order && q.after > 0 &&
                    --q.after == 0)
                    q.releaseMs = std::min(q.releaseMs, p.releaseMs);  // goes out next, before newer ones
    }
}

void UdpRelay::Run()
{
    const uint64_t start = NowMs();
    // Larger than any UDP payload over IPv4, so nothing is cut off.
    std::vector<uint8_t> buf(65536);
    std::vector<pollfd> fds;
    while (!stop_.load()) {
        uint64_t now = NowMs();
        if (cfg_.durationMs != 0 && now - start >= cfg_.durationMs) break;
        Flush(now);
        // -1 sleeps until a socket or the wake pipe has something; queued datagrams and the
        // duration limit shorten it to the nearest deadline.
        int timeout = -1;
        for (const Pending& p : pending_)
            timeout = std::min<int64_t>(timeout < 0 ? INT32_MAX : timeout, p.releaseMs > now ? int64_t(p.releaseMs - now) : 0);
        if (cfg_.durationMs != 0) {
            const int64_t left = int64_t(start + cfg_.durationMs) - int64_t(now);
            timeout = timeout < 0 ? int(std::max<int64_t>(left, 0)) : std::min<int>(timeout, int(std::max<int64_t>(left, 0)));
        }
        // Slot 0 is the wake pipe, 1 the listening socket and i + 2 flow i. Rebuilt each round
        // because flows are added and their sockets replaced.
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_, POLLIN, 0});
        for (Flow* f : flows_) fds.push_back({f->up, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        // Poll may have slept, and delays must count from arrival.
        now = NowMs();
        // Client side: every datagram waiting is taken.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(listen_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n < 0) break;
                Flow* f = nullptr;
                for (Flow* c : flows_)
                    if (c->client.sin_port == from.sin_port && c->client.sin_addr.s_addr == from.sin_addr.s_addr) f = c;
                if (f == nullptr) {
                    // A client over the limit is read and discarded without entering the
                    // statistics.
                    if (flows_.size() >= cfg_.maxClients) continue;
                    int up = UdpSocket();
                    // Port 0 lets the kernel choose the source port; connecting limits what is
                    // received to the upstream server.
                    sockaddr_in any = Loopback(0), server = Loopback(cfg_.upstreamPort);
                    if (up < 0 || bind(up, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                        connect(up, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
                        if (up >= 0) close(up);
                        continue;
                    }
                    f = new Flow{uint32_t(flows_.size()), from, up, {0, 0}};
                    flows_.push_back(f);
                    std::lock_guard<std::mutex> g(statsLock_);
                    stats_.clients = flows_.size();
                    upPorts_.push_back(LocalPort(up));
                }
                Accept(f, UDP_RELAY_UP, buf.data(), size_t(n), now);
            }
        }
        // Flows added above sit past the end of fds, so the slots still match; the new ones are
        // polled next round.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
            Flow* f = flows_[i - 2];
            for (;;) {
                ssize_t n = recv(f->up, buf.data(), buf.size(), 0);
                if (n < 0) {
                    if (errno == ECONNREFUSED) continue;  // ICMP refusal from a server not yet listening
                    break;
                }
                Accept(f, UDP_RELAY_DOWN, buf.data(), size_t(n), now);
            }
        }
        // Renewal comes last, so the sockets polled this round are read before they are closed.
        if (fds[0].revents & POLLIN) {
            char c[16];
            while (read(wake_[0], c, sizeof c) > 0) {
            }
            if (const uint32_t asked = renewAsked_.load(); renewDone_.load() < asked) {
                for (Flow* f : flows_) {
                    int up = UdpSocket();
                    sockaddr_in any = Loopback(0), server = Loopback(cfg_.upstreamPort);
                    if (up < 0 || bind(up, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
                        connect(up, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
                        if (up >= 0) close(up);
                        // On failure the flow keeps its old socket and port.
                        continue;
                    }
                    close(f->up);  // after the new one is bound: the port differs
                    f->up = up;
                    std::lock_guard<std::mutex> g(statsLock_);
                    upPorts_[f->index] = LocalPort(up);
                }
                // Stored after the new ports are recorded, so a caller released by it reads them.
                // One pass serves all requests counted in `asked`.
                renewDone_.store(asked);
            }
        }
    }
    running_ = false;
}

} // namespace md_test
