// The two sides that speak to list services: a game server's announcer and a player's query.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/list/list_wire.h"

namespace mdlist {

struct service_address {
    ip_address address;
    uint16_t port = 0;
};
// Parses each "udp/HOST/PORT"; false (with the bad text in *bad) when one does not parse.
bool services_parse(const std::vector<std::string>& texts, std::vector<service_address>* out, std::string* bad);

// Announces one game to every service from a socket of its own, bound to bind_address (the
// game's address, so that the list shows the address the game is reached at) and a free port:
// at once, again every period the service gave, answering its challenges; an announcement left
// unanswered is sent again after a second, then after twice as long each time (at most the period,
// or RETRY_MAX_MS before any answer). Every announcement, each retry too, carries a fresh random
// nonce; the announcer keeps those of its last RECENT announcements to each service. An answer
// (CHALLENGE, ACCEPTED, FULL) counts only from that service with the nonce of one of them that no
// answer spent yet (the first answer spends it, and the older ones: a copy of an answer, or an
// answer to an earlier announcement, is dropped). REACH, KNOCK and PUNCH count only with the nonce
// of the announcement the service last accepted or of one sent after it (the service sends them
// with the latest announcement's nonce it got), within the entry's lifetime of its sending; REACH
// once for each nonce and result and never with an older announcement's nonce than the last one
// taken, KNOCK once for each nonce, PUNCH once for each nonce and player address and port. So who
// saw the answers of a service (and was not on the path to race it) cannot replay them later. The
// lifetime and period an ACCEPTED gives are bounded (accepted_bounds). The stop says goodbye to
// each. The socket also answers PING with PONG (at most PONGS_PER_SECOND), so players can measure
// their way to the game.
class list_announcer {
public:
    static constexpr uint32_t PONGS_PER_SECOND = 200;
    static constexpr uint32_t RETRY_MAX_MS = 8000;
    // Announcements to one service whose nonces are kept (a retry may cross a late answer).
    static constexpr size_t RECENT = 8;
    // Players' addresses a PUNCH with one nonce may name (the host's own limiter takes fewer).
    static constexpr size_t PUNCHES_PER_NONCE = 32;
    // The bounds of what an ACCEPTED sets: lifetime, period (at most half the lifetime).
    static constexpr uint32_t LIFETIME_MIN_S = 5, LIFETIME_MAX_S = 3600;
    static constexpr uint32_t PERIOD_MIN_S = 1, PERIOD_MAX_S = 60;
    // The entry's lifetime and the announce period an ACCEPTED's fields give, within the bounds.
    static void accepted_bounds(uint16_t lifetime_s, uint16_t period_s, uint32_t* lifetime_ms, uint32_t* period_ms);
    // What a service last said of the game.
    enum status : uint8_t {
        STATUS_WAITING = 0,  // no answer yet
        STATUS_LISTED = 1,   // ACCEPTED (and not silent for longer than the entry lives since)
        STATUS_FULL = 2,     // FULL: not listed there (reason in the call-back)
    };
    struct config {
        std::vector<service_address> services;
        ip_address bind_address;  // 0.0.0.0: any (both families where the machine has IPv6)
        uint16_t game_port = 0;
        // The game's fields at each announcement (called on the announcer's thread).
        std::function<game_info()> info;
        // The announcement is sent again at once when the fields changed, checked this often.
        uint32_t change_check_ms = 500;
        // Called on the announcer's thread when a service's status changes (reason: a FULL_* for
        // STATUS_FULL, else 0).
        std::function<void(const service_address&, status, uint8_t reason)> on_status;
        // Called on the announcer's thread when what a service's check of the game port found
        // changes (REACH_ANSWERED or REACH_SILENT).
        std::function<void(const service_address&, uint8_t reach)> on_reach;
        // The host takes introductions (ANNOUNCE_PUNCH in its announcements).
        bool punch = false;
        // Called on the announcer's thread for a PUNCH of a service that listed the game (its
        // nonce): the outside address and port of a player introduced; and for its KNOCK (at most
        // one a second from a service): the service's own address and the port of its check.
        std::function<void(const service_address&, const ip_address&, uint16_t)> on_punch;
    };
    list_announcer() = default;
    ~list_announcer() { stop(); }
    list_announcer(const list_announcer&) = delete;
    list_announcer& operator=(const list_announcer&) = delete;

    // Binds the socket and starts the thread; false with errno's text in *why when the socket fails.
    bool start(const config& c, std::string* why = nullptr);
    // Says goodbye to every service that listed the game and ends the thread.
    void stop();
    // Services that accepted the game (answered ACCEPTED to its last announcement).
    uint32_t accepted() const { return accepted_.load(std::memory_order_acquire); }
    // Services whose last word was FULL, and the reason of the latest such word (FULL_*).
    uint32_t refused() const { return refused_.load(std::memory_order_acquire); }
    uint8_t refused_reason() const { return refused_reason_.load(std::memory_order_acquire); }
    // Services whose check found the game port answering, and those whose check found it silent.
    uint32_t reach_answered() const { return reach_answered_.load(std::memory_order_acquire); }
    uint32_t reach_silent() const { return reach_silent_.load(std::memory_order_acquire); }
    // Services whose check found the game port answering only after it sent to the check
    // (REACH_INTRODUCED: reachable through introductions only).
    uint32_t reach_introduced() const { return reach_introduced_.load(std::memory_order_acquire); }
    // Services that listed the game and no longer do (silent for longer than the entry lives there),
    // not answered since.
    uint32_t delisted() const { return delisted_.load(std::memory_order_acquire); }
    size_t services() const { return config_.services.size(); }
    bool running() const { return thread_.joinable(); }
    uint16_t ping_port() const { return ping_port_; }
    int socket() const { return fd_; }

private:
    void run();
    // One announcement sent to a service: its nonce and what was taken with it.
    struct sent {
        uint64_t nonce = 0;
        uint64_t seq = 0;  // the announcement's number (from 1; 0: none in this place)
        uint64_t sent_ms = 0;
        bool knocked = false;  // a KNOCK with it was taken
        uint8_t reaches = 0;   // bit r: a REACH with result r was taken
        std::vector<std::pair<ip_address, uint16_t>> punched;  // players of the PUNCHes taken
    };
    struct peer {
        service_address to;
        uint8_t token[TOKEN_BYTES] = {};
        sent recent[RECENT];    // the last announcements, at seq % RECENT
        uint64_t seq = 0;       // announcements sent
        uint64_t spent_seq = 0; // answers were taken for this announcement and those before
        uint64_t accepted_seq = 0;  // the newest announcement answered with ACCEPTED
        uint64_t reach_seq = 0;     // the announcement of the newest REACH taken
        bool delisted = false;      // listed once, then silent past the entry's lifetime
        bool has_token = false;
        status state = STATUS_WAITING;
        uint64_t next_ms = 0;
        uint32_t period_ms = 1000;
        uint32_t retry_ms = 1000;  // the wait before an unanswered announcement is sent again
        uint64_t answered_ms = 0;  // the service's last ACCEPTED
        uint32_t lifetime_ms = 0;  // the entry's lifetime it gave
        uint8_t reach = REACH_UNKNOWN;  // what its check of the game port found
        uint64_t knock_ms = 0;          // its last KNOCK answered
    };
    void set_status(peer& p, status s, uint8_t reason);
    // The kept announcement to p with this nonce (nullptr: none).
    static sent* sent_with(peer& p, uint64_t nonce);
    // Whether the service may still send REACH, KNOCK or PUNCH with a's nonce at now.
    static bool current(const peer& p, const sent& a, uint64_t now);
    config config_;
    std::vector<peer> peers_;
    int fd_ = -1, wake_[2] = {-1, -1};
    uint16_t ping_port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> accepted_{0}, refused_{0};
    std::atomic<uint8_t> refused_reason_{0};
    std::atomic<uint32_t> reach_answered_{0}, reach_silent_{0}, reach_introduced_{0};
    std::atomic<uint32_t> delisted_{0};
};

// For the hook of a hosted game's socket: true when the datagram is of the list protocol (the game
// drops it); *echo_length is then the ECHO's size in echo when it is a PROBE to answer, else 0. At
// most ECHOES_PER_SECOND echoes in all (of the same size as the PROBE): a forged sender makes the
// game send a third party no more than it sent, and only a few.
constexpr uint32_t ECHOES_PER_SECOND = 20;
bool game_socket_datagram(const uint8_t* data, size_t length, uint8_t echo[PROBE_BYTES], size_t* echo_length);

// The host's bound on introductions: at most PER_MINUTE in any minute (a sliding window), each
// answered with HELLOS small datagrams from the game port. A stranger who gets itself introduced
// (or a service that is not honest) makes the host send no more than that.
class punch_limiter {
public:
    static constexpr uint32_t PER_MINUTE = 20;
    static constexpr uint32_t HELLOS = 3;
    // True when an introduction at now_ms is within the bound (it is then counted).
    bool take(uint64_t now_ms);
    uint64_t taken() const { return taken_; }
    uint64_t refused() const { return refused_; }

private:
    uint64_t times_[PER_MINUTE] = {};
    size_t next_ = 0;
    uint64_t taken_ = 0, refused_ = 0;
};

// Where an introduction sends and reads its datagrams: a socket of its own, or the socket of
// another layer that hands over what arrives for it.
class datagram_link {
public:
    virtual ~datagram_link() = default;
    virtual void send(const ip_address& to, uint16_t port, const uint8_t* data, size_t length) = 0;
    // The next datagram within wait_ms (0: only one already there): its length, its sender in
    // *from and *port; -1 when none came.
    virtual ssize_t receive(uint8_t* buf, size_t capacity, ip_address* from, uint16_t* port, uint32_t wait_ms) = 0;
};

// A player's side of an introduction: from the socket fd (the one it will play from, or one
// bound to the port it will play from) asks each service to introduce it to the game at
// address:port, answering challenges, until every service answered or timeout_ms passed. The best
// answer (INTRO_DONE when any service introduced it, else the lowest INTRO_* given), 0 when none
// answered. *hellos (when given) counts the HELLOs of the game's port read meanwhile, *moved
// (when given) those from the game's address but another port (the host's router gave the game
// port another outside port towards us: a symmetric NAT). Once
// introduced, one HELLO goes from fd to the game's address:port (both send: the player's own
// router then lets the host's datagrams in), after the host's first HELLO came or
// INTRO_HELLO_WAIT_MS passed (within timeout_ms). *cancel (when given) set ends the wait within
// INTRO_CANCEL_STEP_MS, with the answers so far (and no HELLO of ours).
constexpr uint32_t INTRO_HELLO_WAIT_MS = 200;
constexpr uint32_t INTRO_CANCEL_STEP_MS = 20;
uint8_t list_introduce(int fd, const std::vector<service_address>& services, const ip_address& game,
                       uint16_t game_port, uint32_t timeout_ms, uint32_t* hellos = nullptr,
                       uint32_t* moved = nullptr, const std::atomic<bool>* cancel = nullptr);
// The same through a link.
uint8_t list_introduce(datagram_link& link, const std::vector<service_address>& services, const ip_address& game,
                       uint16_t game_port, uint32_t timeout_ms, uint32_t* hellos = nullptr,
                       uint32_t* moved = nullptr, const std::atomic<bool>* cancel = nullptr);

// Asks every service for its list (answering its challenge) and merges the answers: one entry
// per game (address, port and transport), the last service's fields winning. Returns once every
// service answered in full or timeout_ms passed; services that did not are named in *missing
// when given.
// The asking socket is bound to bind_address (0.0.0.0: any, of both families). Each service's
// entries are those listed_address_allowed takes from its address. cancel or enough (the
// caller has what it needs elsewhere) becoming true ends the query within about 50 ms (the
// services not done are missing).
std::vector<listed_game> list_query(const std::vector<service_address>& services, uint32_t timeout_ms,
                                    std::vector<service_address>* missing = nullptr,
                                    const ip_address& bind_address = ip_address(),
                                    const std::atomic<bool>* cancel = nullptr,
                                    const std::atomic<bool>* enough = nullptr);

// Sends a PING to the ping port of the first games (at most PING_PROBES_MAX in all and
// PING_PROBES_PER_ADDRESS to one address: a list names any address, and its players' probes must
// not be aimed at a host), one every PING_SPACING_MS so that no answer waits behind another's, and
// fills ping_ms from the PONGs that come back within timeout_ms of the last (-1 for none and for
// the games not probed).
constexpr size_t PING_PROBES_MAX = 128;
constexpr size_t PING_PROBES_PER_ADDRESS = 16;
constexpr uint32_t PING_SPACING_MS = 1;
void list_ping(std::vector<listed_game>& games, uint32_t timeout_ms);

} // namespace mdlist
