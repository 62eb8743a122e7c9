// UDP messages per second on loopback: through a kit channel pair (an active channel sending
// to a passive channel's clone, read on the I/O thread) against raw sockets, same pattern:
// bursts of 32 messages of 64 bytes, each burst waited for at the receiver. Then request /
// response round trips of 64 bytes on loopback: raw UDP sockets against ENet reliable packets.
#include "ratio_reporter.h"

#include "net/kit/mpio.h"
#include "net/kit/mpioinet.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef MD_HAVE_ENET
#include <enet/enet.h>
#endif

namespace {

constexpr int kBurst = 32;
constexpr uint32_t kMsg = 64;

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

// One 64-byte request answered by an echo thread, per iteration.
void BM_RawUdpReqResp(benchmark::State& state)
{
    int rs = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(rs, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(rs, reinterpret_cast<sockaddr*>(&a), &len);
    int cs = socket(AF_INET, SOCK_DGRAM, 0);
    connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t buf[kMsg];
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
    uint8_t msg[kMsg] = {1}, back[kMsg];
    uint64_t lost = 0;
    for (auto _ : state) {
        send(cs, msg, kMsg, 0);
        pollfd p{cs, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1 || recv(cs, back, sizeof back, 0) != ssize_t(kMsg))
            lost++;
    }
    state.counters["lost"] = double(lost);
    stop = true;
    echo.join();
    close(cs);
    close(rs);
}

#ifdef MD_HAVE_ENET
// The same round trip with ENet reliable packets on channel 0; the server host runs on its
// own thread.
void BM_EnetReliableReqResp(benchmark::State& state)
{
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
    uint8_t msg[kMsg] = {1};
    uint64_t lost = 0;
    if (!connected)
        state.SkipWithError("ENet connect failed");
    else
        for (auto _ : state) {
            enet_peer_send(peer, 0, enet_packet_create(msg, kMsg, ENET_PACKET_FLAG_RELIABLE));
            enet_host_flush(client);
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
#endif

BENCHMARK(BM_KitUdp)->UseRealTime();
BENCHMARK(BM_RawUdp)->UseRealTime();
BENCHMARK(BM_RawUdpReqResp)->UseRealTime();
#ifdef MD_HAVE_ENET
BENCHMARK(BM_EnetReliableReqResp)->UseRealTime();
#endif

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, double> times;
    if (!bench_run(argc, argv, times))
        return 1;
    auto kit = times.find("BM_KitUdp/real_time"), raw = times.find("BM_RawUdp/real_time");
    if (kit != times.end() && raw != times.end() && kit->second > 0)
        std::printf("UDP messages per second, kit channel pair / raw sockets: %.2f\n", raw->second / kit->second);
    auto rawRt = times.find("BM_RawUdpReqResp/real_time"), enetRt = times.find("BM_EnetReliableReqResp/real_time");
    if (rawRt != times.end() && enetRt != times.end() && rawRt->second > 0)
        std::printf("UDP round trip time, ENet reliable / raw sockets: %.2fx\n", enetRt->second / rawRt->second);
    return 0;
}
