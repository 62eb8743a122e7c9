// The list over HTTP: a service publishes its whole list as JSON (and a web page of the games),
// players fetch it on TCP, whose handshake proves the asker: no challenge, no paging, no reflection.
//
//   GET /games.json   {"version":V,"games":[{"address":"A.B.C.D" or "2001:db8::5","port":P,"ping_port":Q,
//                      "transport":"kit"|"dplay","level":L,"players":N,"max_players":M,
//                      "version":G (the game's protocol version),"name":S}]}
//   GET /             a page of the games, each kit server with its join link (join_link)
//
// Each is built once per change of the list (at most once a second), with a gzip copy; each form
// has its own ETag: a fetch costs a send, and an unchanged list costs a 304.
//
// Slow clients cannot take it from players: open connections are counted per address and per
// network (IPv4 /24, IPv6 /64, IPv4-mapped as IPv4) and refused beyond their limits; a connection
// whose request has not arrived whole within request_ms of its accept (or of its last answer, on a
// kept-alive connection) is shut, however slowly it trickles.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/list/list_wire.h"

struct MHD_Daemon;
struct MHD_Response;

namespace mdlist {

// The JSON document and the page of a list (names escaped for each).
std::string games_json(const std::vector<listed_game>& games);
std::string games_page(const std::vector<listed_game>& games);
// The most games a player takes from one fetch (the join page keeps LISTED_GAMES_MAX).
constexpr size_t FETCH_GAMES_MAX = 65536;
// Parses a JSON document of games: false for a malformed one; entries that fail the list's checks
// are left out, entries past FETCH_GAMES_MAX too. Read without a tree of the document: a document
// nested deeper than 8 levels, or with a string (as written) longer than 1024 bytes, a number
// longer than 64 characters or more than 64 KiB with neither, is malformed.
bool games_json_parse(const std::string& text, std::vector<listed_game>* out);
enum json_read : uint8_t { JSON_LIST, JSON_MALFORMED, JSON_STOPPED };
// The same within a deadline and a cancel (looked at every few thousand bytes): JSON_STOPPED when
// either ended the parse (*out untouched then, as for a malformed document).
json_read games_json_read(const std::string& text, std::vector<listed_game>* out,
                          std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);

// A web server's bounds on its connections.
struct http_limits {
    uint32_t connections = 4096;  // open at once
    uint32_t per_network = 32;    // from one IPv4 /24 or IPv6 /64
    uint32_t per_address = 16;    // from one address
    uint32_t request_ms = 5000;   // a request's headers whole this long after the accept
    uint32_t idle_ms = 5000;      // the next request's, after an answer (keep-alive)
    uint32_t stall_s = 10;        // an answer whose reader takes nothing for this long is dropped
};

class list_http_server {
public:
    list_http_server() = default;
    ~list_http_server() { stop(); }
    list_http_server(const list_http_server&) = delete;
    list_http_server& operator=(const list_http_server&) = delete;

    // Listens on address:port (host order; port 0 any; 0.0.0.0 or :: every address of both
    // families, as the UDP side) with a thread of its own; false with the
    // reason in *why.
    bool start(const ip_address& address, uint16_t port, std::string* why = nullptr);
    bool start(const ip_address& address, uint16_t port, const http_limits& limits, std::string* why = nullptr);
    void stop();
    uint16_t port() const { return port_; }
    // Replaces what is served (any thread).
    void publish(const std::vector<listed_game>& games);
    uint64_t served() const { return served_.load(std::memory_order_relaxed); }  // answers sent
    // Connections refused by the per-address and per-network limits, and shut by the deadline.
    uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
    uint64_t timed_out() const { return timed_out_.load(std::memory_order_relaxed); }

    struct snapshot;
    struct connection;

private:
    void watch();

    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
    http_limits limits_;
    mutable std::mutex mutex_;
    std::shared_ptr<snapshot> current_;
    std::atomic<uint64_t> served_{0}, refused_{0}, timed_out_{0};
    // The open connections (MHD's thread adds and removes them; the watch thread shuts those past
    // their deadline, under conns_mutex_, so that MHD cannot close and reuse a descriptor first).
    std::mutex conns_mutex_;
    std::condition_variable conns_wake_;
    std::unordered_set<connection*> conns_;
    std::map<ip_address, uint32_t> by_address_, by_network_;  // open connections of each
    bool stopping_ = false;
    std::thread watcher_;
    friend struct list_http_access;
};

class list_service;
// Keeps a server's copy in step with a service's table: call tick on the service's thread (the
// serve loop's tick); it publishes a changed table at most once every min_ms.
struct list_http_follower {
    list_http_server* server = nullptr;
    uint32_t min_ms = 1000;
    // The server starts with an empty list: what a service that never changed holds. Its first
    // copy is published at the table's first change, so that a game listed in the service's
    // first second is not held back by a copy of the empty table.
    uint64_t changes = 0, published_ms = 0;
    void tick(const list_service& service, uint64_t now_ms);
};

// Fetches the list of each URL (http:// or https://) within timeout_ms, in parallel, and merges
// the answers as list_query does (at most FETCH_GAMES_MAX games); URLs that gave no whole list are
// named in *missing. timeout_ms bounds the download and the parse: a list not parsed by then is
// missing. Each list's entries are those listed_address_allowed takes from the address its
// connection went to. bind_address (0.0.0.0 any): the local address to fetch from. A cancel that
// becomes true ends the fetches, and a parse under way, within about 50 ms (those not done are
// missing).
std::vector<listed_game> list_fetch(const std::vector<std::string>& urls, uint32_t timeout_ms,
                                    std::vector<std::string>* missing = nullptr, const ip_address& bind_address = ip_address(),
                                    const std::atomic<bool>* cancel = nullptr);
// True for a service text a player can fetch from: udp/HOST/PORT or an http:// or https:// URL.
bool service_text_valid(const std::string& text);
bool service_is_url(const std::string& text);
// A player's list from the services named (udp/HOST/PORT or URLs): each is fetched over HTTP (a
// udp/ service at list_url of its address), and the udp/ ones are asked with the UDP query at the
// same time (a thread; a service run with --http off, or whose web server is slow, still
// answers), both within timeout_ms from the call. A udp/ service's fetch ends once its UDP query
// gave the whole list and its web server has not begun to answer within as long again as the
// query took (at least 500 ms); the query ends once every udp/ service's fetch gave its list. Merged as list_query does (a
// service's HTTP entries after its UDP ones, at most FETCH_GAMES_MAX games); services that gave
// no whole list on either path are named in *missing.
// A cancel ends both as list_fetch's does.
std::vector<listed_game> list_gather(const std::vector<std::string>& services, uint32_t timeout_ms,
                                     std::vector<std::string>* missing = nullptr, const ip_address& bind_address = ip_address(),
                                     const std::atomic<bool>* cancel = nullptr);
// The URL of the list a service at udp/HOST/PORT serves over HTTP (the same port number on TCP).
std::string list_url(const ip_address& address, uint16_t port);

} // namespace mdlist
