// Asks the home router for a mapping of a game's UDP port (UPnP IGD, else NAT-PMP), renews it
// while the game is hosted and removes it at the stop. The answers are reported through a callback
// on the mapper's own thread, as a short line that fits a menu panel and a longer one for logs.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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

class port_mapper {
public:
    port_mapper() = default;
    ~port_mapper() { stop(); }
    port_mapper(const port_mapper&) = delete;
    port_mapper& operator=(const port_mapper&) = delete;

    // Starts the thread (a running mapper is stopped first).
    void start(const config& c);
    // Removes the mapping it holds and joins the thread (returns within about discover_ms).
    void stop();
    bool running() const { return worker_.joinable(); }
    // Waits until the router's first answer (or its absence) is known, at most ms; true when it is.
    bool wait_first(uint32_t ms);
    status current() const;

private:
    void run();
    bool map_once(status* st);
    void unmap(const status& st);
    void report(const status& st);

    config config_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool answered_ = false;
    status status_;
    std::string control_url_, service_type_, lan_address_;
    std::thread worker_;
};

} // namespace portmap
