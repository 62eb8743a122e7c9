// The list service: the table of announced games and the answers to every request, apart from
// the socket (list_service_serve runs it on one), so that tests and the benchmark drive it
// directly.
//
// An announcement is taken only with the token of its source address (see list_wire.h); the
// entry is keyed by that address and lists the source's address (IPv4 or IPv6) with the
// announced game port. An entry lives entry_ttl_s after its last announcement; a GOODBYE removes it,
// only with the token the entry's latest ACCEPTED handed out (fresh for each ACCEPTED, good once),
// so that neither an announcement's token nor an earlier goodbye removes a game that announced
// since. Rate limits per source address (shared by addresses whose hash meets) and for all
// challenges, proven queries and introductions together bound what any sender can make the
// service do; while its socket is behind it sends no challenges at all.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/list/list_wire.h"

namespace mdlist {

struct service_config {
    uint32_t entry_ttl_s = 30;        // an entry without announcements leaves after this
    size_t max_entries = 20000;       // listed games in all
    uint32_t per_address_max = 16;    // listed games of one IPv4 address (of one IPv6 /64)
    uint32_t per_network_max = 64;    // listed games of one /24 network, IPv6 /48 (one actor's many addresses)
    bool public_only = false;         // refuse loopback, private and link-local sources
    // Token buckets: per source address (rate a second, burst) and for all challenges together.
    double challenge_rate = 10, challenge_burst = 20;
    double announce_rate = 40, announce_burst = 80;
    double query_rate = 20, query_burst = 40;
    // Challenges in all, apart for announcements and for queries: a flood of queries does not
    // starve a server's proof (announcements come first in every budget).
    double challenge_total_rate = 20000, challenge_total_burst = 20000;
    double query_challenge_total_rate = 10000, query_challenge_total_burst = 10000;
    // Proven queries in all: beyond this the service drops them unanswered, so that answering
    // never keeps it from reading its socket (where the servers' announcements wait).
    double query_total_rate = 10000, query_total_burst = 10000;
    uint32_t page_rebuild_ms = 200;   // the answer pages are rebuilt at most this often
    // The check of a newly listed game's port (and of one found silent, at each announcement): PROBE
    // sent from another port of the service (the sink's probe), again every probe_resend_ms, until
    // probe_wait_ms; at most checks_max at once (a game listed beyond them stays unchecked:
    // REACH_UNKNOWN).
    uint32_t probe_resend_ms = 1000, probe_wait_ms = 3000;
    // A game port still silent whose host takes introductions: the check KNOCKs (the host's game
    // port sends a HELLO to the check's socket) and probes knock_wait_ms later, for probe_wait_ms
    // more; an ECHO then is REACH_INTRODUCED, none REACH_SILENT.
    uint32_t knock_wait_ms = 250;
    size_t checks_max = 256;
    // Introductions (hole punching), only to games whose host takes them: per source address
    // (rate a second, burst), and per listed game (a minute's worth).
    double intro_rate = 1, intro_burst = 4;
    double game_intro_rate = 10.0 / 60, game_intro_burst = 10;
    // Proven introductions in all (after the sender's own limit, before the game is looked up):
    // beyond this the service drops them unanswered, as it does queries beyond their total.
    double intro_total_rate = 2000, intro_total_burst = 4000;
};

// Drops by reason and answers, for tests and the service's status line.
struct service_stats {
    uint64_t received = 0, challenges = 0, accepted = 0, refreshed = 0, goodbyes = 0, queries = 0, pages = 0;
    uint64_t expired = 0;
    uint64_t copies = 0;  // announcements with an earlier one's nonce (dropped)
    uint64_t malformed = 0, bad_token = 0, rate_limited = 0, refused_source = 0, full = 0;
    uint64_t probes = 0, reach_answered = 0, reach_silent = 0, knocks = 0, reach_introduced = 0;
    uint64_t introduced = 0, intro_refused = 0, intro_busy = 0;
    uint64_t intro_dropped = 0;  // proven introductions beyond intro_total (also in rate_limited)
    // Challenges not sent while the socket was behind; datagrams the socket's full queue dropped
    // (list_service_serve), and its receive buffer in bytes.
    uint64_t shed = 0, socket_drops = 0, socket_buffer = 0;
};

// Where answers go.
struct datagram_sink {
    virtual void send(const ip_address& address, uint16_t port, const uint8_t* data, size_t length) = 0;
    // A run of datagrams to one destination (the pages of one answer).
    virtual void send_many(const ip_address& address, uint16_t port, const std::vector<uint8_t>* pages, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            send(address, port, pages[i].data(), pages[i].size());
    }
    // The check `id` of a game's port: from a socket of the check's own (another port of the
    // service, a fresh one for every check, so that no router's state left by an earlier check
    // decides this one). probe_done: the check ended (its socket goes). Unset: no checks.
    virtual void probe(uint64_t, const ip_address&, uint16_t, const uint8_t*, size_t) {}
    virtual void probe_done(uint64_t) {}
    // The port of check `id`'s socket, opened when it is not yet (0: none).
    virtual uint16_t probe_port(uint64_t) { return 0; }
    virtual ~datagram_sink() = default;
};

// Sends on a UDP socket (sendmmsg for a run), never waiting: what a full buffer refuses is dropped.
struct socket_sink final : datagram_sink {
    int fd = -1;
    int family = 0;  // the socket's: AF_INET6 (dual stack) or AF_INET
    void send(const ip_address& address, uint16_t port, const uint8_t* data, size_t length) override;
    void send_many(const ip_address& address, uint16_t port, const std::vector<uint8_t>* pages, size_t count) override;
    ip_address probe_address;  // where the checks' sockets are bound (in `family`)
    std::unordered_map<uint64_t, int> probe_fds;  // by check
    void probe(uint64_t id, const ip_address& address, uint16_t port, const uint8_t* data, size_t length) override;
    void probe_done(uint64_t id) override;
    uint16_t probe_port(uint64_t id) override;
    int probe_socket(uint64_t id);  // check id's socket, opened when needed; -1 when it cannot be
    ~socket_sink() override;
};

class list_service {
public:
    // key: 16 random bytes for the tokens and the rate-limit hash (a fresh one per run).
    list_service(const service_config& config, const uint8_t key[16]);

    // One datagram from address:port (host order) at now_ms (a steady clock).
    void handle(const uint8_t* data, size_t length, const ip_address& address, uint16_t port, uint64_t now_ms,
                datagram_sink& out);
    // One datagram that came to the socket of check `id` (an ECHO of the game port it checks).
    void handle_probe_reply(uint64_t id, const uint8_t* data, size_t length, const ip_address& address, uint16_t port,
                            uint64_t now_ms, datagram_sink& out);
    // Sends the checks' probes that are due; a check past its time tells its game REACH_SILENT.
    void checks_run(uint64_t now_ms, datagram_sink& out);
    // Removes the entries whose time is up.
    void expire(uint64_t now_ms);
    // The serve loop's socket: behind (its queue is deep: no challenges are sent until it has
    // caught up), the datagrams its kernel dropped so far and its receive buffer.
    void socket_state(bool behind, uint64_t drops, uint64_t buffer)
    {
        behind_ = behind;
        stats_.socket_drops = drops;
        stats_.socket_buffer = buffer;
    }
    bool behind() const { return behind_; }
    // What the check found of the game listed for address:port (the announcing source).
    uint8_t reach_of(const ip_address& address, uint16_t port) const;

    size_t size() const { return entries_.size(); }
    // Counts the changes of the table (an entry added, changed or removed).
    uint64_t changes() const { return changes_; }
    std::vector<listed_game> games() const;
    const service_stats& stats() const { return stats_; }
    const service_config& config() const { return config_; }
    // The token of an address at now_ms (tests).
    void token(const ip_address& address, uint16_t port, uint64_t now_ms, uint8_t out[TOKEN_BYTES]) const;

private:
    struct level {
        float tokens = 0;
        uint64_t at_ms = 0;  // 0: never used (full)
    };
    struct entry {
        listed_game game;
        uint64_t expires_ms = 0;
        // The latest announcement's nonce (REACH, KNOCK and PUNCH carry it) and those before.
        uint64_t announce_nonce = 0;
        uint64_t earlier_nonces[3] = {};
        // The token of the latest ACCEPTED (the only one a GOODBYE takes) and of the one before
        // (an announcement after a lost ACCEPTED carries it). The next announcement carries one.
        uint8_t token[TOKEN_BYTES] = {}, previous_token[TOKEN_BYTES] = {};
        bool has_token = false, has_previous = false;
        uint8_t reach = REACH_UNKNOWN;
        bool punch = false;  // the host takes introductions
        level intros;  // the game's introductions
    };
    struct check {
        std::string key;  // the entry's
        ip_address address;
        uint16_t game_port = 0;
        uint64_t nonce = 0;
        uint64_t next_ms = 0, end_ms = 0;
        bool knocked = false;     // the host was asked to send to the check (its second part)
        bool knock_next = false;  // the next due step is a KNOCK again (else a PROBE)
    };
    void check_start(const std::string& key, const entry& e, uint64_t now_ms, datagram_sink& out);
    void reach_tell(const entry& e, datagram_sink& out);
    struct bucket {
        level challenge, announce, query, intro;
    };
    bool token_valid(const uint8_t* token, const ip_address& address, uint16_t port, uint64_t now_ms) const;
    // The token an ACCEPTED hands out: keyed by the address, port, time slot and the announcement's
    // nonce (a fresh one for each announcement).
    void accepted_token(const ip_address& address, uint16_t port, uint64_t nonce, uint64_t now_ms,
                        uint8_t out[TOKEN_BYTES]) const;
    static bool take(level& l, double rate, double burst, uint64_t now_ms);
    bucket& bucket_of(const ip_address& address);
    void challenge(const ip_address& address, uint16_t port, uint64_t nonce, bool for_query, uint64_t now_ms,
                   datagram_sink& out);
    void forget(const ip_address& address);  // one entry of address left: its counts
    // Takes an entry out of the table and of every count and index; the next entry.
    std::unordered_map<std::string, entry>::iterator remove(std::unordered_map<std::string, entry>::iterator it);
    // The entries by listed address and game port (what an INTRO names), kept in step with
    // entries_ at every insertion, removal and change of game port.
    struct game_key {
        uint8_t b[ADDRESS_BYTES + 4 + 2];  // address, scope, game port
        friend bool operator==(const game_key& x, const game_key& y) { return std::memcmp(x.b, y.b, sizeof x.b) == 0; }
    };
    struct game_key_hash {
        uint8_t key[16];  // keyed: no sender picks games whose hashes meet
        size_t operator()(const game_key& k) const { return size_t(siphash24(key, k.b, sizeof k.b)); }
        static game_key_hash of(const uint8_t k[16])
        {
            game_key_hash h;
            std::memcpy(h.key, k, sizeof h.key);
            return h;
        }
    };
    static game_key game_key_of(const ip_address& address, uint16_t game_port);
    void index_add(entry& e);
    void index_drop(entry& e);
    entry* find_game(const ip_address& address, uint16_t game_port);
    void pages_build(uint64_t now_ms);

    service_config config_;
    uint8_t key_[16];
    std::unordered_map<std::string, entry> entries_;     // by source address and port (18 bytes)
    std::unordered_multimap<game_key, entry*, game_key_hash> by_game_;
    std::vector<check> checks_;                          // at most config_.checks_max
    std::unordered_map<uint64_t, uint32_t> per_address_; // listed games of each address (IPv6: /64)
    std::unordered_map<uint64_t, uint32_t> per_network_; // listed games of each /24 (IPv6: /48)
    std::vector<bucket> buckets_;
    level total_challenges_, total_query_challenges_, total_queries_, total_intros_;
    // The answer pages of the newest generation and of the one before (a player part-way through
    // a list keeps asking for its generation).
    std::vector<std::vector<uint8_t>> pages_, previous_pages_;
    uint32_t previous_generation_ = 0;
    bool pages_dirty_ = true;
    uint64_t pages_built_ms_ = 0;
    uint32_t generation_ = 0;
    uint64_t changes_ = 0;
    bool behind_ = false;
    service_stats stats_;
};

// Serves the list on a UDP socket bound to address:port (port 0 any; 0.0.0.0 is every address of
// both families, where the machine has IPv6), and checks game ports from sockets of their own on
// the same address, until *stop
// becomes true (looked at every 100 ms). ready(bound port) is called once bound, tick (when given)
// after each pass (at least every 100 ms) on the serving thread. Returns 0 when stopped, else
// errno of the socket set-up.
int list_service_serve(list_service& service, const ip_address& address, uint16_t port, const std::atomic<bool>& stop,
                       void (*ready)(uint16_t port, void* context) = nullptr, void* context = nullptr,
                       void (*tick)(list_service& service, uint64_t now_ms, void* context) = nullptr);

// True for an address a public service refuses as a source: loopback, private, link-local,
// carrier-grade NAT, multicast and reserved ranges; IPv6 loopback, link-local, unique local,
// documentation (2001:db8::/32) and benchmarking ranges.
bool address_private(const ip_address& address);
// True for an address no sender can have (0.0.0.0/8, multicast, 240.0.0.0/4 and broadcast;
// IPv6 :: and multicast).
bool address_impossible(const ip_address& address);

} // namespace mdlist
