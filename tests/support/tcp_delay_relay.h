// A TCP relay on 127.0.0.1 that delays every byte by a fixed time each way, to a target port on
// 127.0.0.1: a distant peer's path (the kernel's loopback has no delay of its own here). It
// delays bytes, not the growth of a TCP window (the relay's own connections are local).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Listens on a free loopback port and joins each accepted connection to a new one to the target,
// holding bytes back in both directions. One thread accepts; each connection then gets two pump
// threads, one per direction, which share its two sockets. The mutex guards the thread list while
// the accept thread adds pumps and the destructor takes threads out. Waits for input last at most
// 100 ms, so a raised stop flag is noticed.
struct tcp_delay_relay {
    int listener = -1;
    uint16_t port = 0;
    uint16_t target = 0;
    int delay_ms = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::mutex mutex;
    tcp_delay_relay(uint16_t target_port, int one_way_ms) : target(target_port), delay_ms(one_way_ms)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000001);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 64);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // The bind left the port at 0, so the kernel chose a free one and getsockname read it
        // back. It is stored before the accept thread starts, and url() needs it.
        port = ntohs(a.sin_port);
        threads.emplace_back([this] { accept_loop(); });
    }
    void accept_loop()
    {
        while (!stop.load()) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0)
                continue;
            const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(target);
            a.sin_addr.s_addr = htonl(0x7f000001);
            if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(in);
                ::close(out);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            // Either pump may end while the other still uses both sockets, so the count starts at
            // 2 and only the second to finish, taking it from 1 to 0, closes them.
            auto both = std::make_shared<std::atomic<int>>(2);
            auto done = [in, out, both] {
                if (--*both == 0) {
                    ::close(in);
                    ::close(out);
                }
            };
            threads.emplace_back([this, in, out, done] { pump(in, out), done(); });
            threads.emplace_back([this, in, out, done] { pump(out, in), done(); });
        }
    }
    // Copies from -> to, each chunk delay_ms after it arrived.
    void pump(int from, int to)
    {
        // Chunks in arrival order with the time each falls due; the delay is the same for all, so
        // the front is the next one due.
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> q;
        bool ended = false;
        while (!stop.load() && (!ended || !q.empty())) {
            int wait = 100;
            if (!q.empty())
                wait = int(std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(q.front().first - std::chrono::steady_clock::now()).count()));
            pollfd p{from, POLLIN, 0};
            // With a delay of 250 ms and no further input, a chunk read at 0 is waited for in
            // polls of about 100, 100 and 50 ms, then written.
            if (!ended && ::poll(&p, 1, std::min(wait, 100)) == 1) {
                char buf[65536];
                const ssize_t n = ::read(from, buf, sizeof buf);
                if (n <= 0)
                    ended = true;
                else
                    q.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::string(buf, size_t(n)));
            } else if (ended && !q.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 100)));
            }
            while (!q.empty() && q.front().first <= std::chrono::steady_clock::now()) {
                const std::string& d = q.front().second;
                for (size_t at = 0; at < d.size();) {
                    const ssize_t w = ::write(to, d.data() + at, d.size() - at);
                    if (w <= 0)
                        return;
                    at += size_t(w);
                }
                q.pop_front();
            }
        }
        ::shutdown(to, SHUT_WR);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/games.json"; }
    ~tcp_delay_relay()
    {
        stop.store(true);
        for (;;) {
            std::thread t;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (threads.empty())
                    break;
                // Taken out under the lock but joined without it, since the accept thread may need
                // the mutex to finish. Pumps it adds meanwhile are found on the next round.
                t = std::move(threads.back());
                threads.pop_back();
            }
            t.join();
        }
        ::close(listener);
    }
};

