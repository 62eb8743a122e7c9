// A loopback UDP forwarder between a kit client and a kit host: the client sends to its port, it
// sends on to the host's port from one socket of its own and hands the host's datagrams back to
// the client. While drop_acks is set it drops the host's connect-acks, as a link that lost every
// answer of the host's to a connect.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/kit/mphdr.h"

struct kit_ack_dropper {
    std::atomic<bool> drop_acks{true};
    std::atomic<uint32_t> acks_dropped{0};
    uint16_t port = 0;  // where the client sends

    explicit kit_ack_dropper(uint16_t host_port)
    {
        front_ = bound_socket();
        back_ = bound_socket();
        if (front_ < 0 || back_ < 0 || pipe(stop_) != 0)
            return;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        host_.sin_family = AF_INET;
        host_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host_.sin_port = htons(host_port);
        thread_ = std::thread([this] { run(); });
    }
    ~kit_ack_dropper()
    {
        if (thread_.joinable()) {
            const char b = 0;
            (void)!write(stop_[1], &b, 1);
            thread_.join();
        }
        for (int fd : {front_, back_, stop_[0], stop_[1]})
            if (fd >= 0)
                close(fd);
    }
    kit_ack_dropper(const kit_ack_dropper&) = delete;
    kit_ack_dropper& operator=(const kit_ack_dropper&) = delete;

private:
    int front_ = -1, back_ = -1;
    int stop_[2] = {-1, -1};
    sockaddr_in host_{}, client_{};
    bool have_client_ = false;
    std::thread thread_;

    static int bound_socket()
    {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    static bool connect_ack(const uint8_t* d, size_t n)
    {
        MPHdr h{};
        return MPHdrUnpackN(d, n, &h, 1) == 0 && h.type == MPHDR_CONTROL && h.seq == MPCTL_CONNECT_ACK;
    }
    void run()
    {
        uint8_t buf[65536];
        for (;;) {
            pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 || fds[2].revents)
                return;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    client_ = from;
                    have_client_ = true;
                    sendto(back_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = recv(back_, buf, sizeof buf, 0);
                if (n > 0 && drop_acks.load() && connect_ack(buf, size_t(n)))
                    acks_dropped.fetch_add(1);
                else if (n > 0 && have_client_)
                    sendto(front_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
            }
        }
    }
};
