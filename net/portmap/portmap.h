// Asks the home router for a mapping of a game's UDP port (UPnP IGD, else NAT-PMP), renews it
// while the game is hosted and removes it at the stop. The answers are reported through a callback
// on the mapper's own thread, as a short line that fits a menu panel and a longer one for logs.
// The router is an outside party: every exchange with it (the SSDP search, the description, each
// SOAP call, NAT-PMP) has a deadline and a size cap, a stop cuts the one under way short, and what
// it answered is checked before it is used or logged.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace portmap {

enum method : uint8_t { METHOD_NONE, METHOD_UPNP, METHOD_NATPMP };

struct status {
    bool mapped = false;
    method via = METHOD_NONE;
    uint32_t external_ip = 0;    // host order; 0 when the router did not say
    uint16_t external_port = 0;
    uint32_t lease_s = 0;        // 0: none or permanent
    std::string shown;           // lower case, at most SHOWN_MAX characters, no brackets
    std::string logged;          // what the router answered, for a log line
};
constexpr size_t SHOWN_MAX = 41;

struct config {
    uint16_t port = 0;           // the game's UDP port (the same port is asked for outside)
    uint32_t local_ip = 0;       // host order; 0: the address the router is reached from
    uint32_t lease_s = 3600;     // asked for; renewed at half of what was granted
    uint32_t discover_ms = 1500; // SSDP search and NAT-PMP answer wait
    uint32_t exchange_ms = 2000; // each HTTP exchange with the router, connect to the answer's end
    // Where the SSDP search goes (host order; 0: the SSDP group 239.255.255.250) and its port: a
    // unicast address for the tests' fake router.
    uint32_t ssdp_ip = 0;
    uint16_t ssdp_port = 1900;
    uint32_t natpmp_gateway = 0; // host order; 0: the default gateway
    bool upnp = true;
    bool natpmp = true;
    std::string description = "murkdepth";
    // Called on the mapper's thread when what the router answered changes (an attempt, a
    // renewal that differs, the removal).
    std::function<void(const status&)> on_status;
};

// Whether a mapping is worth asking for a game bound to this address (host order): not for
// loopback (nothing outside reaches it).
bool address_mappable(uint32_t bound_ip);

// What an outside address the router gave is worth (host order).
enum outside_kind : uint8_t {
    OUTSIDE_PUBLIC,    // players outside may reach it
    OUTSIDE_PRIVATE,   // a private, shared (100.64/10) or link-local one: another router in front
    OUTSIDE_UNUSABLE,  // unspecified, loopback, multicast or broadcast
};
outside_kind outside_address_kind(uint32_t ip);

// Router text made fit for a log line or a page: at most max bytes of it, every byte that is not
// printable ASCII (and the backslash) written as \xHH, "..." after a cut.
std::string router_text(std::string_view raw, size_t max = 80);

// The most of a router's answer kept: a description and a SOAP answer (the rest is refused).
constexpr size_t DESCRIPTION_MAX = 64 * 1024;
constexpr size_t CONTROL_ANSWER_MAX = 16 * 1024;

// What the mapper takes from a router's answers, each from the bytes alone (the fuzz targets
// reach them here).

// An http URL of the router: an IPv4 literal host (no name is looked up), a port, a path of
// printable characters without spaces (it goes into a request line).
struct http_url {
    uint32_t ip = 0;
    uint16_t port = 80;
    std::string path = "/";
};
bool url_parse(std::string_view u, http_url* out);

// The LOCATION of an SSDP answer from from_ip (host order): a 200 answer whose location is an
// http URL on the answering host.
bool ssdp_location(std::string_view answer, uint32_t from_ip, http_url* location);

struct http_answer {
    int status = 0;
    std::string body;
    uint32_t local_ip = 0;  // the address the router was reached from (host order)
};

// Reads an HTTP answer as it comes: the status line and headers, then the body by its
// Content-Length, chunks or the close, at most cap bytes of it.
class http_answer_reader {
public:
    explicit http_answer_reader(size_t cap);
    // The most bytes the next take may bring (one past it is refused as too long).
    size_t room() const;
    // Takes the next bytes (n == 0: the router closed). An empty string and *done once the
    // answer is whole (in *answer); an empty string while more is wanted; else why not in words.
    std::string take(const char* data, size_t n, http_answer* answer, bool* done);

private:
    size_t cap_, raw_max_;
    std::string raw_;
    size_t body_at_ = 0;  // 0 until the headers are in
    enum { BY_LENGTH, BY_CHUNKS, BY_CLOSE } framing_ = BY_CLOSE;
    size_t length_ = 0;
};

// The body of a chunked answer from raw[from]: 1 whole, 0 more is wanted, -1 malformed.
int chunked_decode(const std::string& raw, size_t from, std::string* out);

// The text of the first element of this name (with any namespace prefix) in an XML answer, at
// most max characters; false when there is none or it is longer (*too_long).
bool element_text(const std::string& xml, std::string_view name, size_t max, std::string* out, bool* too_long);

// A device description (fetched from desc): its WAN connection service type and control URL,
// which must lie on desc's host; false when it names none usable.
bool description_service(const std::string& body, const http_url& desc, http_url* control, std::string* service_type);

// The errorCode of a SOAP fault (-1 for a code of 0); 0 when the answer carries none.
int soap_fault_code(const std::string& body);

class port_mapper {
public:
    port_mapper() = default;
    ~port_mapper() { stop(); }
    port_mapper(const port_mapper&) = delete;
    port_mapper& operator=(const port_mapper&) = delete;

    // Starts the thread (a running mapper is stopped first).
    void start(const config& c);
    // Cuts short the exchange under way, removes the mapping it holds if the router answers within
    // exchange_ms (else leaves it to its lease, and says so) and joins the thread: returns within
    // about exchange_ms whatever the router does (a search under way ends at once).
    void stop();
    // The first half of stop(): the worker is woken and removes the mapping meanwhile, so that a
    // program's other stops go on beside it; stop() then joins it.
    void begin_stop();
    bool running() const { return worker_.joinable(); }
    // Waits until the router's first answer (or its absence) is known, at most ms; true when it is.
    bool wait_first(uint32_t ms);
    status current() const;

private:
    void run();
    bool map_once(status* st);
    bool map_upnp(status* st, std::string* why);
    bool map_natpmp(status* st, std::string* why);
    void unmap();
    void report(const status& st);

    config config_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool answered_ = false;
    status status_;
    // The worker's own: the device found, and the mapping the router holds for it (removed at
    // the stop; held even when its answer was unusable).
    std::string control_url_, service_type_, lan_address_;
    method holding_ = METHOD_NONE;
    std::string held_control_;
    uint16_t held_port_ = 0;
    uint32_t held_lease_s_ = 0;
    int wake_fd_ = -1;  // an eventfd: readable once stop() was called
    std::thread worker_;
};

} // namespace portmap
