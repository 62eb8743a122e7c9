// Loopback helpers for the channel tests: raw sockets on 127.0.0.1 with system-chosen ports.
#pragma once
#include "net/kit/mperrno.h"
#include "net/kit/mpio.h"
#include "net/kit/mpioinet.h"
#include "net/kit/mplog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

inline MPInetAddr loopback(uint16_t port)
{
    MPInetAddr a{};
    a.family = AF_INET;
    a.port = htons(port);
    a.addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The system's form of a kit address, for the raw sockets.
inline sockaddr_in sys_addr(const MPInetAddr& a)
{
    sockaddr_in s{};
    s.sin_family = a.family;
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.addr;
    return s;
}

// A raw socket bound to 127.0.0.1 with a port picked by the system.
inline int raw_socket(int type, MPInetAddr* bound)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = sys_addr(loopback(0));
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound != nullptr)
        *bound = MPInetAddr{a.sin_family, a.sin_port, a.sin_addr.s_addr};
    return s;
}

// sendto() a kit address.
inline ssize_t send_to(int s, const void* buf, size_t len, const MPInetAddr& to)
{
    sockaddr_in a = sys_addr(to);
    return sendto(s, buf, len, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Receives one datagram within `ms`; -1 when none came.
inline ssize_t recv_within(int s, void* buf, size_t len, int ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    return recv(s, buf, len, MSG_DONTWAIT);
}

template <class Pred>
bool wait_until(Pred pred, int ms)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Starts the I/O module with system-chosen local ports for both protocols.
struct IoFixture : ::testing::Test {
    MPPortRange anyPort{0, 0};
    void SetUp() override
    {
        MPIOModuleInit();
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_STREAM, MP_TCP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
        ASSERT_EQ(MPIOOptionSet(0, MP_IO_DGRAM, MP_UDP_OPT_PORT_RANGE, reinterpret_cast<intptr_t>(&anyPort)), 0);
    }
    void TearDown() override
    {
        MPLogStderrMaskSet(0);
        MPIOCleanup();
    }
};
