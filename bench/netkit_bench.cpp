// UDP messages per second on loopback: through a kit channel pair (an active channel sending
// to a passive channel's clone, read on the I/O thread) against raw sockets, same pattern:
// bursts of 32 messages of 64 bytes, each burst waited for at the receiver. Then request /
// response round trips on loopback (64 and 1200 bytes, one at a time and eight in flight): raw UDP
// sockets, ENet reliable packets, and one-way requests through a pair of kit sessions (the
// server's handler answers each with a one-way request back on its own session). Raw UDP is
// also run with a receive thread that hands each answer to the bench thread, as the kit's I/O
// thread hands answers to the application.
#include "ratio_reporter.h"

#include "net/kit/mpio.h"
#include "net/kit/mpioinet.h"
#include "net/kit/mprq.h"

#include <arpa/inet.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#ifdef MD_HAVE_ENET
#include <enet/enet.h>
#endif

namespace {

constexpr int kBurst = 32;
constexpr uint32_t kMsg = 64;
constexpr uint32_t kMaxPayload = 1200;  // largest request payload of the round-trip runs
constexpr int kWindow = 8;              // requests in flight in the pipelined runs

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

MPInetAddr kit_addr(const sockaddr_in& a) { return MPInetAddr{a.sin_family, a.sin_port, a.sin_addr.s_addr}; }

// Waits until `count` reaches `target`; false after a second (datagrams lost).
bool await(const std::atomic<uint64_t>& count, uint64_t target)
{
    auto t0 = std::chrono::steady_clock::now();
    while (count.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1))
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct KitReceiver {
    MPIOHndl passive = nullptr;
    std::atomic<MPIOHndl> clone{nullptr};
    std::atomic<uint64_t> received{0};
};

void kit_clone_read(void* arg, uint32_t)
{
    KitReceiver* r = static_cast<KitReceiver*>(arg);
    uint8_t buf[kMsg];
    MPIOHndl c = r->clone.load();
    while (c != nullptr && MPIORx(c, buf, sizeof buf) > 0)
        r->received.fetch_add(1, std::memory_order_release);
}

void kit_new_peer(void* arg, uint32_t)
{
    KitReceiver* r = static_cast<KitReceiver*>(arg);
    r->clone.store(MPIOClone(r->passive, kit_clone_read, r, MP_IO_READ));
}

void BM_KitUdp(benchmark::State& state)
{
    MPIOModuleInit();
    MPPortRange any{0, 0};
    MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any));
    KitReceiver rx;
    MPInetAddr local = kit_addr(loopback(0));
    rx.passive = MPIOOpen(0, MP_IO_DGRAM, &local, nullptr, kit_new_peer, &rx, MP_IO_READ, nullptr, 0);
    MPInetAddr where = rx.passive->local;
    MPIOHndl tx = MPIOOpen(1, MP_IO_DGRAM, nullptr, &where, nullptr, nullptr, 0, nullptr, 0);
    uint8_t msg[kMsg] = {1};
    uint64_t lost = 0;
    for (auto _ : state) {
        uint64_t target = rx.received.load() + kBurst;
        for (int i = 0; i < kBurst; ++i)
            MPIOTx(tx, msg, kMsg);
        if (!await(rx.received, target))
            lost++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.counters["lost_bursts"] = double(lost);
    MPIOClose(tx);
    if (rx.clone.load() != nullptr)
        MPIOClose(rx.clone.load());
    MPIOClose(rx.passive);
    MPIOCleanup();
}

void BM_RawUdp(benchmark::State& state)
{
    int rs = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(rs, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rs, reinterpret_cast<sockaddr*>(&a), &len);
    int ts = socket(AF_INET, SOCK_DGRAM, 0);
    connect(ts, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        uint8_t buf[kMsg];
        while (!stop.load()) {
            pollfd p{rs, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            while (recv(rs, buf, sizeof buf, MSG_DONTWAIT) > 0)
                received.fetch_add(1, std::memory_order_release);
        }
    });
    uint8_t msg[kMsg] = {1};
    uint64_t lost = 0;
    for (auto _ : state) {
        uint64_t target = received.load() + kBurst;
        for (int i = 0; i < kBurst; ++i)
            send(ts, msg, kMsg, 0);
        if (!await(received, target))
            lost++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBurst);
    state.counters["lost_bursts"] = double(lost);
    stop = true;
    receiver.join();
    close(ts);
    close(rs);
}

// Raw UDP client and echo thread on loopback.
struct RawEcho {
    int rs = -1, cs = -1;
    std::atomic<bool> stop{false};
    std::thread echo;
    RawEcho()
    {
        rs = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(rs, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(rs, reinterpret_cast<sockaddr*>(&a), &len);
        cs = socket(AF_INET, SOCK_DGRAM, 0);
        connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a);
        echo = std::thread([this] {
            uint8_t buf[kMaxPayload];
            while (!stop.load()) {
                pollfd p{rs, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(rs, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n > 0)
                    sendto(rs, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~RawEcho()
    {
        stop = true;
        echo.join();
        close(cs);
        close(rs);
    }
    // The next answer; false after a second.
    bool answer(uint8_t* back, uint32_t size)
    {
        pollfd p{cs, POLLIN, 0};
        return poll(&p, 1, 1000) == 1 && recv(cs, back, kMaxPayload, 0) == ssize_t(size);
    }
};

// One request of range(0) bytes answered by an echo thread, per iteration.
void BM_RawUdpReqResp(benchmark::State& state)
{
    const uint32_t size = uint32_t(state.range(0));
    RawEcho raw;
    uint8_t msg[kMaxPayload] = {1}, back[kMaxPayload];
    uint64_t lost = 0;
    for (auto _ : state) {
        send(raw.cs, msg, size, 0);
        if (!raw.answer(back, size))
            lost++;
    }
    state.counters["lost"] = double(lost);
}

// The same with kWindow requests in flight: each answer sends the next request; an iteration
// is one answer.
void BM_RawUdpReqRespPipe(benchmark::State& state)
{
    const uint32_t size = uint32_t(state.range(0));
    RawEcho raw;
    uint8_t msg[kMaxPayload] = {1}, back[kMaxPayload];
    uint64_t lost = 0;
    for (int i = 1; i < kWindow; ++i)
        send(raw.cs, msg, size, 0);
    for (auto _ : state) {
        send(raw.cs, msg, size, 0);
        if (!raw.answer(back, size))
            lost++;
    }
    state.counters["lost"] = double(lost);
}

// Futex wait and wake on a 32-bit counter: how the bench thread sleeps until a callback on
// another thread counts an answer.
struct AnswerCount {
    std::atomic<uint32_t> answers{0};
    std::atomic<uint32_t> sleeping{0};
    void bump()
    {
        answers.fetch_add(1);
        if (sleeping.load() != 0)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&answers), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // Waits until `target` answers have come; false after a second.
    bool await(uint32_t target)
    {
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            uint32_t now = answers.load();
            if (int32_t(now - target) >= 0)
                return true;
            sleeping.store(1);
            if (answers.load() == now) {
                timespec ts{0, 100 * 1000 * 1000};
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&answers), FUTEX_WAIT_PRIVATE, now, &ts, nullptr, 0);
            }
            sleeping.store(0);
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1))
                return int32_t(answers.load() - target) >= 0;
        }
    }
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Raw UDP round trips whose answers are read by a receive thread that wakes the bench thread,
// as the kit's I/O thread does: the cost of that hand-over without the kit.
void BM_RawUdpReqRespHandoff(benchmark::State& state)
{
    const uint32_t size = uint32_t(state.range(0));
    RawEcho raw;
    AnswerCount count;
    std::atomic<bool> stop{false};
    std::thread rx([&] {
        uint8_t back[kMaxPayload];
        while (!stop.load()) {
            pollfd p{raw.cs, POLLIN, 0};
            if (poll(&p, 1, 50) == 1 && recv(raw.cs, back, sizeof back, MSG_DONTWAIT) == ssize_t(size))
                count.bump();
        }
    });
    uint8_t msg[kMaxPayload] = {1};
    uint64_t lost = 0;
    uint32_t target = 0;
    for (auto _ : state) {
        send(raw.cs, msg, size, 0);
        if (!count.await(++target)) {
            lost++;
            target = count.answers.load();
        }
    }
    state.counters["lost"] = double(lost);
    stop = true;
    rx.join();
}

#ifdef MD_HAVE_ENET
// The same round trips with ENet reliable packets on channel 0; the server host runs on its
// own thread. `window` requests are kept in flight.
void enet_req_resp(benchmark::State& state, int window)
{
    const uint32_t size = uint32_t(state.range(0));
    if (enet_initialize() != 0) {
        state.SkipWithError("enet_initialize failed");
        return;
    }
    ENetAddress addr{};
    enet_address_set_host(&addr, "127.0.0.1");
    addr.port = 0;
    ENetHost* server = enet_host_create(&addr, 1, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    if (server == nullptr || client == nullptr) {
        state.SkipWithError("enet_host_create failed");
        return;
    }
    enet_socket_get_address(server->socket, &addr);
    enet_address_set_host(&addr, "127.0.0.1");
    std::atomic<bool> stop{false};
    std::thread srv([&] {
        ENetEvent ev;
        while (!stop.load()) {
            if (enet_host_service(server, &ev, 5) <= 0)
                continue;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                ENetPacket* back = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
                enet_peer_send(ev.peer, 0, back);
                enet_packet_destroy(ev.packet);
                enet_host_flush(server);
            }
        }
    });
    ENetPeer* peer = enet_host_connect(client, &addr, 1, 0);
    ENetEvent ev;
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i)
        connected = enet_host_service(client, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT;
    uint8_t msg[kMaxPayload] = {1};
    uint64_t lost = 0;
    auto request = [&] {
        enet_peer_send(peer, 0, enet_packet_create(msg, size, ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(client);
    };
    if (!connected)
        state.SkipWithError("ENet connect failed");
    else {
        for (int i = 1; i < window; ++i)
            request();
        for (auto _ : state) {
            request();
            bool got = false;
            for (int i = 0; i < 1000 && !got; ++i) {
                if (enet_host_service(client, &ev, 1) <= 0)
                    continue;
                if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                    enet_packet_destroy(ev.packet);
                    got = true;
                }
            }
            if (!got)
                lost++;
        }
    }
    state.counters["lost"] = double(lost);
    if (connected) {
        enet_peer_disconnect_now(peer, 0);
        enet_host_flush(client);
    }
    stop = true;
    srv.join();
    enet_host_destroy(client);
    enet_host_destroy(server);
    enet_deinitialize();
}

void BM_EnetReliableReqResp(benchmark::State& state) { enet_req_resp(state, 1); }
void BM_EnetReliableReqRespPipe(benchmark::State& state) { enet_req_resp(state, kWindow); }
#endif

// ---- kit sessions ----

constexpr uint32_t kReqCode = 0x20;
constexpr uint32_t kAnswerCode = 0x21;
constexpr uint32_t kEnd = 0xffffffffu;

// Server side: answers every request with a one-way request of the same bytes on the same
// session and completes it.
int sess_echo(MPSessHndl s, void*, unsigned code, const void* data, unsigned len, void* sreq)
{
    if (code == kReqCode)
        MPCReqNoResp(s, kAnswerCode, data, len);
    MPSReqNosRespComplete(s, sreq);
    return 0;
}

// Client side: counts answers and wakes the bench thread when it sleeps on the count.
struct SessClient : AnswerCount {
    static int handler(MPSessHndl s, void* user, unsigned code, const void*, unsigned, void* sreq)
    {
        SessClient* c = static_cast<SessClient*>(user);
        MPSReqNosRespComplete(s, sreq);
        if (code == kAnswerCode)
            c->bump();
        return 0;
    }
};

// A started kit with a listening UDP session and one client session connected to it.
struct SessPair {
    MPSessHndl listener = nullptr, client = nullptr;
    SessClient cli;
    bool ok = false;
    SessPair()
    {
        MPReqModuleInit();
        MPPortRange any{0, 0};
        MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&any));
        // A port free a moment ago.
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        close(probe);
        TLADDR local{};
        std::string text = "udp/127.0.0.1/" + std::to_string(ntohs(a.sin_port));
        if (MPStrToTlAddr(text.c_str(), &local) != 0)
            return;
        listener = MPSessOpenEx(1, &local, nullptr, sess_echo, nullptr, kEnd);
        if (listener == nullptr)
            return;
        client = MPSessOpenEx(0, nullptr, &local, SessClient::handler, &cli, kEnd);
        ok = client != nullptr;
    }
    ~SessPair()
    {
        // The server's clone session is closed by the kit's stop.
        if (client != nullptr)
            MPSessClose(client);
        if (listener != nullptr)
            MPSessClose(listener);
        MPReqModuleCleanup();
    }
    // Sends one request; a full transmit path is retried.
    bool request(const uint8_t* msg, uint32_t size)
    {
        for (int tries = 0; tries < 1000; ++tries) {
            if (MPCReqNoResp(client, kReqCode, msg, size) == 0)
                return true;
            std::this_thread::yield();
        }
        return false;
    }
};

void sess_req_resp(benchmark::State& state, int window)
{
    const uint32_t size = uint32_t(state.range(0));
    SessPair pair;
    if (!pair.ok) {
        state.SkipWithError("session open failed");
        return;
    }
    uint8_t msg[kMaxPayload] = {1};
    uint64_t lost = 0;
    for (int i = 1; i < window; ++i)
        pair.request(msg, size);
    uint32_t target = pair.cli.answers.load();
    for (auto _ : state) {
        // Each iteration sends one request and takes one answer: at most `window` in flight.
        if (!pair.request(msg, size) || !pair.cli.await(++target)) {
            lost++;
            target = pair.cli.answers.load();
        }
    }
    state.counters["lost"] = double(lost);
}

void BM_SessReqResp(benchmark::State& state) { sess_req_resp(state, 1); }
void BM_SessReqRespPipe(benchmark::State& state) { sess_req_resp(state, kWindow); }

BENCHMARK(BM_KitUdp)->UseRealTime();
BENCHMARK(BM_RawUdp)->UseRealTime();
BENCHMARK(BM_RawUdpReqResp)->Arg(64)->Arg(kMaxPayload)->UseRealTime();
BENCHMARK(BM_RawUdpReqRespPipe)->Arg(64)->Arg(kMaxPayload)->UseRealTime();
BENCHMARK(BM_RawUdpReqRespHandoff)->Arg(64)->Arg(kMaxPayload)->UseRealTime();
#ifdef MD_HAVE_ENET
BENCHMARK(BM_EnetReliableReqResp)->Arg(64)->Arg(kMaxPayload)->UseRealTime();
BENCHMARK(BM_EnetReliableReqRespPipe)->Arg(64)->Arg(kMaxPayload)->UseRealTime();
#endif
BENCHMARK(BM_SessReqResp)->Arg(64)->Arg(kMaxPayload)->UseRealTime();
BENCHMARK(BM_SessReqRespPipe)->Arg(64)->Arg(kMaxPayload)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, double> times;
    if (!bench_run(argc, argv, times))
        return 1;
    auto kit = times.find("BM_KitUdp/real_time"), raw = times.find("BM_RawUdp/real_time");
    if (kit != times.end() && raw != times.end() && kit->second > 0)
        std::printf("UDP messages per second, kit channel pair / raw sockets: %.2f\n", raw->second / kit->second);
    // Requests per second of the session runs against the references (above 1: the session is
    // faster), per pattern and payload size.
    for (const char* pipe : {"", "Pipe"})
        for (uint32_t size : {kMsg, kMaxPayload}) {
            auto at = [&](const char* name) {
                auto it = times.find(std::string(name) + pipe + "/" + std::to_string(size) + "/real_time");
                return it != times.end() && it->second > 0 ? it->second : 0.0;
            };
            const double sess = at("BM_SessReqResp"), raw = at("BM_RawUdpReqResp"),
                         enet = at("BM_EnetReliableReqResp");
            if (sess > 0 && raw > 0)
                std::printf("requests/s %s %4u B, session / raw UDP: %.2f\n", *pipe ? "window 8" : "one by one",
                            unsigned(size), raw / sess);
            if (sess > 0 && enet > 0)
                std::printf("requests/s %s %4u B, session / ENet:    %.2f\n", *pipe ? "window 8" : "one by one",
                            unsigned(size), enet / sess);
            if (raw > 0 && enet > 0)
                std::printf("requests/s %s %4u B, ENet / raw UDP:    %.2f\n", *pipe ? "window 8" : "one by one",
                            unsigned(size), raw / enet);
            const double handoff = *pipe ? 0.0 : at("BM_RawUdpReqRespHandoff");
            if (sess > 0 && handoff > 0)
                std::printf("requests/s %s %4u B, session / raw UDP with receive thread: %.2f\n", "one by one",
                            unsigned(size), handoff / sess);
        }
    return 0;
}
