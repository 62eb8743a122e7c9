#include "net/list/list_client.h"
#include "platform/net_timeouts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>

namespace mdlist {

namespace {

uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

int socket_family(int fd)
{
    int family = AF_INET;
    socklen_t len = sizeof family;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
    return family;
}

void send_to(int fd, const ip_address& address, uint16_t port, const uint8_t* data, size_t length)
{
    sockaddr_in6 a{};
    const socklen_t n = socket_address(address, port, socket_family(fd), &a);
    if (n != 0)
        ::sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), n);
}

// A non-blocking UDP socket bound to address (0.0.0.0: every address of both families) and a
// free port; -1 with errno.
int bound_socket(const ip_address& address)
{
    int family = 0;
    const int fd = udp_socket(address, &family);
    if (fd < 0)
        return -1;
    sockaddr_in6 a{};
    const socklen_t n = socket_address(address, 0, family, &a);
    if (n == 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), n) != 0) {
        const int e = n == 0 ? EAFNOSUPPORT : errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One datagram, or -1; its sender.
ssize_t receive(int fd, uint8_t* buf, size_t size, ip_address* address, uint16_t* port)
{
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || size_t(n) > size || !socket_address_read(&from, len, address, port))
        return n < 0 ? -1 : 0;
    return n;
}

// The nonces of a player's last requests to one service: a fresh one for each request, and an
// answer counts once, with the nonce of one of them.
struct request_nonces {
    static constexpr size_t KEPT = 4;
    uint64_t nonce[KEPT] = {};
    bool live[KEPT] = {};
    size_t next = 0;
    // False when there is no randomness.
    bool fresh(uint64_t* out)
    {
        if (::getrandom(out, sizeof *out, 0) != sizeof *out)
            return false;
        nonce[next] = *out;
        live[next] = true;
        next = (next + 1) % KEPT;
        return true;
    }
    bool spend(uint64_t n)
    {
        for (size_t i = 0; i < KEPT; ++i)
            if (live[i] && nonce[i] == n) {
                live[i] = false;
                return true;
            }
        return false;
    }
};

} // namespace

bool services_parse(const std::vector<std::string>& texts, std::vector<service_address>* out, std::string* bad)
{
    out->clear();
    for (const std::string& t : texts) {
        service_address s;
        if (!address_parse(t, &s.address, &s.port)) {
            if (bad)
                *bad = t;
            return false;
        }
        out->push_back(s);
    }
    return true;
}

// ---- announcer ----

bool list_announcer::start(const config& c, std::string* why)
{
    stop();
    config_ = c;
    fd_ = bound_socket(c.bind_address);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (why)
            *why = std::strerror(errno);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    }
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ping_port_ = ntohs(a.sin6_port);  // the same place in both families
    peers_.clear();
    for (const service_address& s : c.services) {
        peer p;
        p.to = s;
        peers_.push_back(p);
    }
    accepted_.store(0, std::memory_order_release);
    refused_.store(0, std::memory_order_release);
    reach_answered_.store(0, std::memory_order_release);
    reach_silent_.store(0, std::memory_order_release);
    reach_introduced_.store(0, std::memory_order_release);
    delisted_.store(0, std::memory_order_release);
    stopping_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
    return true;
}

void list_announcer::stop()
{
    if (!thread_.joinable())
        return;
    stopping_.store(true, std::memory_order_release);
    const uint8_t one = 1;
    (void)!::write(wake_[1], &one, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    fd_ = wake_[0] = wake_[1] = -1;
}

void list_announcer::set_status(peer& p, status s, uint8_t reason)
{
    if (s == STATUS_LISTED && p.state != STATUS_LISTED)
        accepted_.fetch_add(1, std::memory_order_acq_rel);
    else if (s != STATUS_LISTED && p.state == STATUS_LISTED)
        accepted_.fetch_sub(1, std::memory_order_acq_rel);
    if (s == STATUS_FULL && p.state != STATUS_FULL)
        refused_.fetch_add(1, std::memory_order_acq_rel);
    else if (s != STATUS_FULL && p.state == STATUS_FULL)
        refused_.fetch_sub(1, std::memory_order_acq_rel);
    if (s == STATUS_FULL)
        refused_reason_.store(reason, std::memory_order_release);
    // Silent past the entry's lifetime (the service dropped it), until the service answers again.
    if (s == STATUS_WAITING && p.state == STATUS_LISTED && !p.delisted) {
        p.delisted = true;
        delisted_.fetch_add(1, std::memory_order_acq_rel);
    } else if (s != STATUS_WAITING && p.delisted) {
        p.delisted = false;
        delisted_.fetch_sub(1, std::memory_order_acq_rel);
    }
    const bool changed = s != p.state;
    p.state = s;
    if (changed && config_.on_status)
        config_.on_status(p.to, s, reason);
}

void list_announcer::run()
{
    uint8_t buf[DATAGRAM_MAX + 1];
    game_info info_sent{};
    uint64_t next_check = 0;
    uint64_t pong_second = 0;
    uint32_t pongs = 0;
    auto announce = [&](peer& p, uint64_t now) {
        // A fresh nonce for every announcement: an answer to it cannot have been seen before.
        uint64_t nonce = 0;
        if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) {
            p.next_ms = now + 1000;  // no randomness now: no announcement a replay could answer
            return;
        }
        sent& a = p.recent[++p.seq % RECENT];
        a = {};
        a.nonce = nonce;
        a.seq = p.seq;
        a.sent_ms = now;
        const uint8_t zero[TOKEN_BYTES] = {};
        const size_t n = announce_encode(buf, p.has_token ? p.token : zero, nonce, config_.game_port, info_sent,
                                         config_.punch ? ANNOUNCE_PUNCH : 0);
        send_to(fd_, p.to.address, p.to.port, buf, n);
        // A service silent for longer than our entry lives there no longer lists us.
        if (p.state == STATUS_LISTED && now > p.answered_ms + p.lifetime_ms)
            set_status(p, STATUS_WAITING, 0);
        // Sent again unless an answer comes (a lost datagram, or a service behind a flood).
        p.next_ms = now + p.retry_ms;
        p.retry_ms = std::min(p.retry_ms * 2, std::max<uint32_t>(p.state == STATUS_LISTED ? p.period_ms : RETRY_MAX_MS, 1000));
    };
    while (!stopping_.load(std::memory_order_acquire)) {
        uint64_t now = now_ms();
        if (now >= next_check) {
            const game_info info = config_.info ? config_.info() : game_info{};
            if (std::memcmp(&info, &info_sent, sizeof info) != 0) {
                info_sent = info;
                for (peer& p : peers_)
                    p.next_ms = now;
            }
            next_check = now + config_.change_check_ms;
        }
        uint64_t wake = next_check;
        for (peer& p : peers_) {
            if (now >= p.next_ms)
                announce(p, now);
            wake = std::min(wake, p.next_ms);
        }
        pollfd f[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(f, 2, int(std::clamp<int64_t>(int64_t(wake) - int64_t(now), 1, 1000)));
        ip_address from;
        uint16_t port = 0;
        ssize_t n;
        while ((n = receive(fd_, buf, sizeof buf, &from, &port)) >= 0) {
            const uint8_t type = message_type(buf, size_t(n));
            now = now_ms();
            if (type == MSG_PING && n == ssize_t(PING_BYTES)) {
                if (now / 1000 != pong_second) {
                    pong_second = now / 1000;
                    pongs = 0;
                }
                if (pongs++ < PONGS_PER_SECOND) {
                    buf[5] = MSG_PONG;  // the same size back
                    send_to(fd_, from, port, buf, PING_BYTES);
                }
                continue;
            }
            if (type == MSG_REACH) {
                uint64_t nonce = 0;
                uint8_t reach = REACH_UNKNOWN;
                if (!reach_decode(buf, size_t(n), &nonce, &reach))
                    continue;
                auto count_of = [this](uint8_t r) -> std::atomic<uint32_t>& {
                    return r == REACH_ANSWERED ? reach_answered_ : r == REACH_SILENT ? reach_silent_ : reach_introduced_;
                };
                for (peer& p : peers_) {
                    if (p.to.address != from || p.to.port != port)
                        continue;
                    // Once for each nonce and result, never older than the last one taken: a copy
                    // of an earlier word of the service says nothing of the game port now.
                    sent* a = sent_with(p, nonce);
                    const uint8_t bit = uint8_t(1u << reach);
                    if (a == nullptr || !current(p, *a, now) || a->seq < p.reach_seq || (a->reaches & bit))
                        continue;
                    a->reaches |= bit;
                    p.reach_seq = a->seq;
                    if (p.reach == reach)
                        continue;
                    if (p.reach != REACH_UNKNOWN)
                        count_of(p.reach).fetch_sub(1);
                    count_of(reach).fetch_add(1);
                    p.reach = reach;
                    if (config_.on_reach)
                        config_.on_reach(p.to, reach);
                }
                continue;
            }
            if (type == MSG_KNOCK) {
                uint64_t nonce = 0;
                uint16_t knock_port = 0;
                if (!config_.punch || !knock_decode(buf, size_t(n), &nonce, &knock_port))
                    continue;
                // Only from a service, with the nonce of a current announcement, once for it, and at
                // most one a second from each: the HELLO goes to that service's own address, never
                // elsewhere. (A check that knocks again with the same nonce, for a lost HELLO, is
                // not answered: the next announcement's check knocks with a new one.)
                for (peer& p : peers_) {
                    if (p.to.address != from || p.to.port != port)
                        continue;
                    sent* a = sent_with(p, nonce);
                    if (a != nullptr && current(p, *a, now) && !a->knocked && config_.on_punch &&
                        (p.knock_ms == 0 || now >= p.knock_ms + 1000)) {
                        a->knocked = true;
                        p.knock_ms = now;
                        config_.on_punch(p.to, p.to.address, knock_port);
                    }
                    break;
                }
                continue;
            }
            if (type == MSG_PUNCH) {
                ip_address player;
                uint16_t player_port = 0;
                uint64_t nonce = 0;
                if (!config_.punch || !punch_decode(buf, size_t(n), &nonce, &player, &player_port))
                    continue;
                // Only from a service, with the nonce of a current announcement (the service
                // introduces with the latest one it got), once for each player address and port.
                for (peer& p : peers_) {
                    if (p.to.address != from || p.to.port != port)
                        continue;
                    sent* a = sent_with(p, nonce);
                    if (a == nullptr || !current(p, *a, now) || !config_.on_punch ||
                        a->punched.size() >= PUNCHES_PER_NONCE ||
                        std::find(a->punched.begin(), a->punched.end(), std::make_pair(player, player_port)) !=
                            a->punched.end())
                        break;
                    a->punched.emplace_back(player, player_port);
                    config_.on_punch(p.to, player, player_port);
                    break;
                }
                continue;
            }
            const bool sized = (type == MSG_CHALLENGE && n == ssize_t(CHALLENGE_BYTES)) ||
                               (type == MSG_ACCEPTED && n == ssize_t(ACCEPTED_BYTES)) ||
                               (type == MSG_FULL && n == ssize_t(FULL_BYTES));
            if (!sized)
                continue;
            for (peer& p : peers_) {
                if (p.to.address != from || p.to.port != port)
                    continue;
                // Anybody can send from the service's address; only the service has seen the
                // nonce, and an answer spends it (with those of the announcements before).
                sent* a = sent_with(p, nonce_of(buf, type));
                if (a == nullptr || a->seq <= p.spent_seq)
                    break;
                p.spent_seq = a->seq;
                p.retry_ms = 1000;
                if (type == MSG_CHALLENGE) {
                    std::memcpy(p.token, buf + HEADER_BYTES, TOKEN_BYTES);
                    p.has_token = true;
                    announce(p, now);
                } else if (type == MSG_ACCEPTED) {
                    const uint8_t* f = buf + HEADER_BYTES + NONCE_BYTES;
                    std::memcpy(p.token, f, TOKEN_BYTES);
                    p.has_token = true;
                    accepted_bounds(get16(f + TOKEN_BYTES), get16(f + TOKEN_BYTES + 2), &p.lifetime_ms, &p.period_ms);
                    p.next_ms = now + p.period_ms;
                    p.answered_ms = now;
                    p.accepted_seq = std::max(p.accepted_seq, a->seq);
                    set_status(p, STATUS_LISTED, 0);
                } else {
                    // Room may come (a game leaves): asked again after a while.
                    p.next_ms = now + std::max<uint32_t>(p.period_ms, RETRY_MAX_MS);
                    set_status(p, STATUS_FULL, buf[HEADER_BYTES + NONCE_BYTES]);
                }
                break;
            }
        }
    }
    // Goodbye, twice (a datagram may be lost); a service that never gave a token has nothing of ours.
    for (int twice = 0; twice < 2; ++twice)
        for (peer& p : peers_)
            if (p.has_token)
                send_to(fd_, p.to.address, p.to.port, buf, token_message_encode(buf, MSG_GOODBYE, p.token));
}

void list_announcer::accepted_bounds(uint16_t lifetime_s, uint16_t period_s, uint32_t* lifetime_ms,
                                     uint32_t* period_ms)
{
    // The fields come from the network: a service (or who forged its answer) must not keep the
    // game unannounced for long, nor believe it listed long after the service went silent, nor
    // make it announce more often than once a second. At least two announcements within an
    // entry's lifetime, whatever the period says.
    const uint32_t lifetime = std::clamp<uint32_t>(lifetime_s, LIFETIME_MIN_S, LIFETIME_MAX_S);
    *lifetime_ms = lifetime * 1000;
    *period_ms = std::clamp<uint32_t>(std::min<uint32_t>(period_s, lifetime / 2), PERIOD_MIN_S, PERIOD_MAX_S) * 1000;
}

list_announcer::sent* list_announcer::sent_with(peer& p, uint64_t nonce)
{
    for (sent& a : p.recent)
        if (a.seq != 0 && a.nonce == nonce)
            return &a;
    return nullptr;
}

bool list_announcer::current(const peer& p, const sent& a, uint64_t now)
{
    // The service holds the nonce of the latest announcement it got: the one it last accepted or a
    // later one, and no longer than the entry lives there without another.
    const uint64_t lives_ms = p.lifetime_ms != 0 ? p.lifetime_ms : uint64_t(LIFETIME_MIN_S) * 1000;
    return a.seq >= p.accepted_seq && now < a.sent_ms + lives_ms;
}

bool punch_limiter::take(uint64_t now_ms)
{
    // times_ holds the last PER_MINUTE introductions taken (0: none); the oldest is at next_.
    const uint64_t oldest = times_[next_];
    if (oldest != 0 && now_ms < oldest + 60000) {
        ++refused_;
        return false;
    }
    times_[next_] = std::max<uint64_t>(now_ms, 1);
    next_ = (next_ + 1) % PER_MINUTE;
    ++taken_;
    return true;
}

namespace {

// An introduction on a socket of its own.
class socket_link final : public datagram_link {
public:
    explicit socket_link(int fd) : fd_(fd) {}
    void send(const ip_address& to, uint16_t port, const uint8_t* data, size_t length) override
    {
        send_to(fd_, to, port, data, length);
    }
    ssize_t receive(uint8_t* buf, size_t capacity, ip_address* from, uint16_t* port, uint32_t wait_ms) override
    {
        ssize_t n = mdlist::receive(fd_, buf, capacity, from, port);
        if (n < 0 && wait_ms > 0) {
            pollfd f{fd_, POLLIN, 0};
            ::poll(&f, 1, int(std::min<uint32_t>(wait_ms, 1000)));
            n = mdlist::receive(fd_, buf, capacity, from, port);
        }
        return n;
    }

private:
    int fd_;
};

} // namespace

uint8_t list_introduce(int fd, const std::vector<service_address>& services, const ip_address& game,
                       uint16_t game_port, uint32_t timeout_ms, uint32_t* hellos, uint32_t* moved,
                       const std::atomic<bool>* cancel)
{
    socket_link link(fd);
    return list_introduce(link, services, game, game_port, timeout_ms, hellos, moved, cancel);
}

uint8_t list_introduce(datagram_link& link, const std::vector<service_address>& services, const ip_address& game,
                       uint16_t game_port, uint32_t timeout_ms, uint32_t* hellos, uint32_t* moved,
                       const std::atomic<bool>* cancel)
{
    struct asked {
        request_nonces nonces;
        uint8_t result = 0;
    };
    std::vector<asked> a(services.size());
    uint8_t buf[DATAGRAM_MAX + 1];
    const uint8_t zero[TOKEN_BYTES] = {};
    // Both send: once introduced, one HELLO (header only, no bigger than the host's) from the link to
    // the game opens the player's own router to the host's port. It follows the host's first HELLO (or
    // INTRO_HELLO_WAIT_MS without one): a router that takes a datagram nobody inside asked for as
    // its own gives the inside host another outside port for that peer afterwards, so ours must
    // not reach the host's router before the host sent.
    uint64_t hello_at = 0;  // introduced: our HELLO goes by then at the latest
    bool host_said = false, said_hello = false;
    auto say_hello = [&] {
        uint8_t hello[HEADER_BYTES];
        header_put(hello, MSG_HELLO);
        link.send(game, game_port, hello, sizeof hello);
        said_hello = true;
    };
    // Each request with a fresh nonce.
    auto ask = [&](size_t i, const ip_address& to, uint16_t port, const uint8_t token[TOKEN_BYTES]) {
        uint64_t nonce = 0;
        if (!a[i].nonces.fresh(&nonce))
            return false;
        link.send(to, port, buf, intro_encode(buf, token, nonce, game, game_port));
        return true;
    };
    for (size_t i = 0; i < services.size(); ++i)
        if (!ask(i, services[i].address, services[i].port, zero))
            return 0;
    const uint64_t end = now_ms() + timeout_ms;
    uint64_t resend = now_ms() + 1000;
    auto all = [&] { return std::all_of(a.begin(), a.end(), [](const asked& x) { return x.result != 0; }); };
    auto hello_due = [&] { return hello_at != 0 && !said_hello; };
    auto cancelled = [&] { return cancel && cancel->load(std::memory_order_acquire); };
    while ((!all() || hello_due()) && now_ms() < end && !cancelled()) {
        if (hello_due() && (host_said || now_ms() >= hello_at))
            say_hello();
        uint64_t wake = std::min(end, resend);
        if (hello_due())
            wake = std::min(wake, hello_at);
        // A cancel is seen within INTRO_CANCEL_STEP_MS.
        uint32_t wait = uint32_t(std::clamp<int64_t>(int64_t(wake) - int64_t(now_ms()), 1, 1000));
        if (cancel)
            wait = std::min(wait, INTRO_CANCEL_STEP_MS);
        ip_address from;
        uint16_t port = 0;
        for (ssize_t n; (n = link.receive(buf, sizeof buf, &from, &port, wait)) >= 0; wait = 0) {
            const uint8_t type = message_type(buf, size_t(n));
            if (type == MSG_HELLO && n == ssize_t(HEADER_BYTES) && from == game) {
                host_said = true;
                if (uint32_t* count = port == game_port ? hellos : moved)
                    ++*count;
            }
            for (size_t i = 0; i < services.size(); ++i) {
                if (services[i].address != from || services[i].port != port)
                    continue;
                uint64_t nonce = 0;
                ip_address address;
                uint16_t p = 0;
                uint8_t result = 0;
                if (type == MSG_CHALLENGE && n == ssize_t(CHALLENGE_BYTES) && a[i].nonces.spend(nonce_of(buf, type))) {
                    uint8_t token[TOKEN_BYTES];
                    std::memcpy(token, buf + HEADER_BYTES, TOKEN_BYTES);
                    ask(i, from, port, token);
                } else if (introduced_decode(buf, size_t(n), &nonce, &address, &p, &result) && address == game &&
                           p == game_port && a[i].nonces.spend(nonce)) {
                    a[i].result = result;
                    if (result == INTRO_DONE && hello_at == 0)
                        hello_at = now_ms() + INTRO_HELLO_WAIT_MS;
                }
            }
        }
        if (now_ms() >= resend) {  // a lost request or challenge: asked again
            for (size_t i = 0; i < services.size(); ++i)
                if (a[i].result == 0)
                    ask(i, services[i].address, services[i].port, zero);
            resend = now_ms() + 1000;
        }
    }
    if (hello_due() && !cancelled())
        say_hello();
    uint8_t best = 0;
    for (const asked& x : a)
        if (x.result != 0 && (best == 0 || x.result < best))
            best = x.result;
    return best;
}

bool game_socket_datagram(const uint8_t* data, size_t length, uint8_t echo[PROBE_BYTES], size_t* echo_length)
{
    *echo_length = 0;
    if (message_type(data, length) == 0)
        return false;
    const size_t n = probe_answer(data, length, echo);
    if (n == 0)
        return true;
    static std::atomic<uint64_t> window{0};  // second << 32 | echoes in it
    const uint64_t second = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count()) &
                            0xffffffffu;
    uint64_t w = window.load();
    for (;;) {
        const uint64_t next = (w >> 32) == second ? w + 1 : (second << 32) | 1;
        if ((next & 0xffffffffu) > ECHOES_PER_SECOND)
            return true;
        if (window.compare_exchange_weak(w, next))
            break;
    }
    *echo_length = n;
    return true;
}

// ---- query ----

std::vector<listed_game> list_query(const std::vector<service_address>& services, uint32_t timeout_ms,
                                    std::vector<service_address>* missing, const ip_address& bind_address,
                                    const std::atomic<bool>* cancel, const std::atomic<bool>* enough)
{
    struct state {
        service_address to;
        uint8_t token[TOKEN_BYTES] = {};
        request_nonces nonces;  // a fresh one for each QUERY
        uint32_t generation = 0;
        std::vector<std::vector<listed_game>> pages;
        std::vector<bool> have;
        size_t have_count = 0;
        bool done = false;
        uint64_t next_ms = 0;
        uint16_t first_missing() const
        {
            for (size_t i = 0; i < have.size(); ++i)
                if (!have[i])
                    return uint16_t(i);
            return 0;
        }
    };
    std::vector<state> st(services.size());
    for (size_t i = 0; i < services.size(); ++i)
        st[i].to = services[i];
    std::map<std::tuple<ip_address, uint16_t, uint8_t>, listed_game> merged;
    const int fd = bound_socket(bind_address);
    if (fd >= 0) {
        const int buffer = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        uint8_t buf[DATAGRAM_MAX + 1];
        std::vector<listed_game> entries(255);
        auto ask = [&](state& s, uint64_t now) {
            uint64_t nonce = 0;
            if (s.nonces.fresh(&nonce))  // else asked again later (no randomness now)
                send_to(fd, s.to.address, s.to.port, buf,
                        query_encode(buf, s.token, nonce, s.first_missing(), s.generation));
            s.next_ms = now + net_timeouts.list_query_resend_ms;
        };
        const uint64_t end = now_ms() + timeout_ms;
        for (;;) {
            uint64_t now = now_ms();
            bool all = true;
            uint64_t wake = end;
            for (state& s : st) {
                if (s.done)
                    continue;
                all = false;
                if (now >= s.next_ms)
                    ask(s, now);
                wake = std::min(wake, s.next_ms);
            }
            if (all || now >= end || (cancel && cancel->load(std::memory_order_acquire)) ||
                (enough && enough->load(std::memory_order_acquire)))
                break;
            pollfd f{fd, POLLIN, 0};
            ::poll(&f, 1, int(std::clamp<int64_t>(int64_t(wake) - int64_t(now), 1, cancel || enough ? 50 : 250)));
            ip_address from;
            uint16_t port = 0;
            ssize_t n;
            while ((n = receive(fd, buf, sizeof buf, &from, &port)) >= 0) {
                now = now_ms();
                for (state& s : st) {
                    if (s.done || s.to.address != from || s.to.port != port)
                        continue;
                    const uint8_t type = message_type(buf, size_t(n));
                    if (type == MSG_CHALLENGE && n == ssize_t(CHALLENGE_BYTES)) {
                        if (!s.nonces.spend(nonce_of(buf, type)))
                            break;
                        std::memcpy(s.token, buf + HEADER_BYTES, TOKEN_BYTES);
                        ask(s, now);
                        break;
                    }
                    list_page h;
                    if (type != MSG_LIST || !list_decode(buf, size_t(n), &h, entries.data(), entries.size()))
                        break;
                    if (h.generation != s.generation || h.pages != s.pages.size()) {
                        // A newer list: start over with it.
                        s.generation = h.generation;
                        s.pages.assign(h.pages, {});
                        s.have.assign(h.pages, false);
                        s.have_count = 0;
                    }
                    if (!s.have[h.page]) {
                        s.have[h.page] = true;
                        ++s.have_count;
                        s.pages[h.page].assign(entries.begin(), entries.begin() + h.count);
                    }
                    if (s.have_count == s.have.size()) {
                        s.done = true;
                    } else if (h.page + 1u == s.pages.size() || (h.page + 1u) % PAGES_PER_QUERY == 0 ||
                               s.have[h.page + 1u]) {
                        // The end of what one query brings: ask on for what is missing.
                        ask(s, now);
                    }
                    break;
                }
            }
        }
        ::close(fd);
    }
    for (state& s : st) {
        if (!s.done) {
            if (missing)
                missing->push_back(s.to);
            continue;
        }
        for (const auto& page : s.pages)
            for (const listed_game& g : page)
                if (listed_address_allowed(s.to.address, g.address))
                    merged[{g.address, g.port, g.info.transport}] = g;
    }
    std::vector<listed_game> out;
    out.reserve(merged.size());
    for (auto& [k, g] : merged)
        out.push_back(g);
    return out;
}

void list_ping(std::vector<listed_game>& games, uint32_t timeout_ms)
{
    for (listed_game& g : games)
        g.ping_ms = -1;
    const int fd = bound_socket(ip_address());
    if (fd < 0 || games.empty()) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    uint32_t salt = 0;
    if (::getrandom(&salt, sizeof salt, 0) != sizeof salt)
        salt = uint32_t(now_ms());
    // The games probed: the first ones, within the bounds.
    std::vector<size_t> probe;
    std::map<ip_address, size_t> per_address;
    for (size_t i = 0; i < games.size() && probe.size() < PING_PROBES_MAX; ++i)
        if (per_address[games[i].address]++ < PING_PROBES_PER_ADDRESS)
            probe.push_back(i);
    std::vector<std::chrono::steady_clock::time_point> sent(games.size());
    uint8_t buf[DATAGRAM_MAX + 1];
    size_t answered = 0, next = 0;
    auto take_answers = [&] {
        ip_address from;
        uint16_t port = 0;
        ssize_t n;
        while ((n = receive(fd, buf, sizeof buf, &from, &port)) >= 0) {
            const auto now = std::chrono::steady_clock::now();
            if (n != ssize_t(PING_BYTES) || message_type(buf, size_t(n)) != MSG_PONG)
                continue;
            const size_t i = get32(buf + HEADER_BYTES) ^ salt;
            if (i >= games.size() || sent[i] == std::chrono::steady_clock::time_point{} || games[i].address != from ||
                games[i].ping_port != port || games[i].ping_ms >= 0)
                continue;
            games[i].ping_ms = int32_t(std::min<int64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - sent[i]).count() / 1000, 0x7fffffff));
            ++answered;
        }
    };
    // Paced: one probe, then the answers that came, until the next probe is due.
    auto due = std::chrono::steady_clock::now();
    while (next < probe.size()) {
        const size_t i = probe[next++];
        header_put(buf, MSG_PING);
        put32(buf + HEADER_BYTES, uint32_t(i) ^ salt);
        sent[i] = std::chrono::steady_clock::now();
        send_to(fd, games[i].address, games[i].ping_port, buf, PING_BYTES);
        due += std::chrono::milliseconds(PING_SPACING_MS);
        for (;;) {
            take_answers();
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd f{fd, POLLIN, 0};
            // (poll counts whole milliseconds: at least one, at most what is left rounded up)
            ::poll(&f, 1, int((left + 999) / 1000));
        }
    }
    const uint64_t end = now_ms() + timeout_ms;
    for (uint64_t now = now_ms(); now < end && answered < probe.size(); now = now_ms()) {
        pollfd f{fd, POLLIN, 0};
        ::poll(&f, 1, int(end - now));
        take_answers();
    }
    ::close(fd);
}

} // namespace mdlist
