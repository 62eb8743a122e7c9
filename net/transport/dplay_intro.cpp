/*
 * Runs list introductions over the game client's own socket, with one thread for each target.
 * dplay_introduce starts the threads, and each makes a client_link whose inbox stays registered as
 * long as the link lives. Outgoing datagrams leave through dplay_client; incoming ones pass from
 * dplay_intro_hook to dplay_intro_offer, which copies them into every registered inbox with room,
 * where receive waits for them. Where both locks are needed, inboxes_lock is taken before an
 * inbox's own.
 */
#include "net/transport/dplay_intro.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "net/transport/dplay_game.h"

namespace {

struct datagram {
    std::vector<uint8_t> bytes;
    mdlist::ip_address from;
    uint16_t port = 0;
};

// What one introduction has been handed and not read yet.
struct inbox {
    std::mutex m;
    std::condition_variable cv;
    std::deque<datagram> queue;
};
// An introduction reads a few datagrams; a flood beyond this is dropped.
constexpr size_t INBOX_MAX = 64;

// Held during a whole delivery as well as for registering, so an inbox cannot leave the list and
// be destroyed while dplay_intro_offer is filling it.
std::mutex inboxes_lock;
std::vector<inbox*> inboxes;

// The client socket as an introduction's link: sends through the session layer, reads what its
// hook hands over.
class client_link final : public mdlist::datagram_link {
public:
    client_link()
    {
        std::lock_guard<std::mutex> l(inboxes_lock);
        inboxes.push_back(&box_);
    }
    ~client_link() override
    {
        std::lock_guard<std::mutex> l(inboxes_lock);
        inboxes.erase(std::find(inboxes.begin(), inboxes.end(), &box_));
    }
    client_link(const client_link&) = delete;
    client_link& operator=(const client_link&) = delete;

    void send(const mdlist::ip_address& to, uint16_t port, const uint8_t* data, size_t length) override
    {
        dp_ip ip;
        std::memcpy(ip.b, to.b, sizeof ip.b);
        ip.scope = to.scope;
        if (dplay_client)
            dplay_client->send_foreign(ip, port, data, length);
    }
    ssize_t receive(uint8_t* buf, size_t capacity, mdlist::ip_address* from, uint16_t* port, uint32_t wait_ms) override
    {
        std::unique_lock<std::mutex> l(box_.m);
        // The predicate is tested before sleeping, so a datagram queued earlier is returned at
        // once; -1 means wait_ms passed with nothing to read.
        if (!box_.cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return !box_.queue.empty(); }))
            return -1;
        datagram d = std::move(box_.queue.front());
        box_.queue.pop_front();
        // A datagram longer than the buffer is cut, and its tail is lost because it has already
        // left the queue.
        const size_t n = std::min(capacity, d.bytes.size());
        std::memcpy(buf, d.bytes.data(), n);
        *from = d.from;
        *port = d.port;
        return ssize_t(n);
    }

private:
    inbox box_;
};

} // namespace

bool dplay_intro_offer(const uint8_t* data, size_t length, const void* from, uint32_t from_length)
{
    std::lock_guard<std::mutex> l(inboxes_lock);
    if (inboxes.empty())
        return false;
    sockaddr_in6 a{};
    datagram d;
    // An unreadable address still gives true with nothing delivered, since false means that no
    // introduction is under way.
    if (from_length > sizeof a)
        return true;
    // An IPv4 address is shorter than sockaddr_in6; the bytes it does not fill stay zero.
    std::memcpy(&a, from, from_length);
    if (!mdlist::socket_address_read(&a, socklen_t(from_length), &d.from, &d.port))
        return true;
    d.bytes.assign(data, data + length);
    for (inbox* box : inboxes) {
        std::lock_guard<std::mutex> b(box->m);
        if (box->queue.size() < INBOX_MAX) {
            box->queue.push_back(d);
            box->cv.notify_one();
        }
    }
    return true;
}

bool dplay_intro_hook(const uint8_t* data, size_t length, const void* from, uint32_t from_length, int)
{
    if (mdlist::message_type(data, length) == 0)
        return false;
    dplay_intro_offer(data, length, from, from_length);
    return true;
}

bool dplay_introduce(const std::vector<mdlist::service_address>& services, std::vector<dplay_intro_target>& targets,
                     uint32_t timeout_ms, bool (*wait_step)())
{
    if (services.empty() || targets.empty() || !dplay_client || dplay_client->client_socket() == 0)
        return true;
    std::atomic<bool> cancel{false};
    std::atomic<size_t> left{targets.size()};
    std::vector<std::thread> asking;
    asking.reserve(targets.size());
    // The threads keep pointers into targets and references to these locals, so the vector must
    // not be resized and the function must not return before the joins.
    for (dplay_intro_target& t : targets)
        asking.emplace_back([&, tp = &t] {
            client_link link;
            tp->result = mdlist::list_introduce(link, services, tp->address, tp->port, timeout_ms, &tp->hellos,
                                                &tp->moved, &cancel);
            left.fetch_sub(1, std::memory_order_acq_rel);
        });
    while (left.load(std::memory_order_acquire) > 0) {
        // After its first false wait_step is not called again, but the loop goes on until every
        // thread has counted itself out.
        if (!cancel.load(std::memory_order_relaxed) && wait_step && !wait_step())
            cancel.store(true, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::milliseconds(DPLAY_INTRO_STEP_MS));
    }
    for (std::thread& t : asking)
        t.join();
    return !cancel.load(std::memory_order_acquire);
}
