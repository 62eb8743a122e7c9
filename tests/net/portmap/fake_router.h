// A home router that answers port mapping requests badly on purpose: an SSDP answer (unicast on
// a port of its own, or the SSDP group inside a namespace), a UPnP description and SOAP control
// answers over HTTP, and NAT-PMP, each in a mode the test picks. One thread, one poll loop.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_router {

enum mode : uint8_t {
    ANSWER,     // a proper answer
    DRIP,       // the proper answer one byte a second
    ENDLESS,    // a body that never ends, sent as fast as the client takes it
    SILENT,     // the connection accepted, nothing ever sent
    MALFORMED,  // a description cut short in a tag, with control bytes in it
    FAULT,      // a SOAP fault (errorCode 718)
};
bool mode_parse(const std::string& text, mode* out);

struct config {
    uint32_t ip = 0x7F000001;  // host order: where it listens (HTTP, SSDP unicast, NAT-PMP)
    uint16_t http_port = 0;    // 0: any free port
    bool ssdp_group = false;   // the SSDP group on port 1900 (inside a namespace only), else unicast
    uint16_t ssdp_port = 0;    // unicast: 0 any free port
    bool natpmp = false;       // NAT-PMP on ip:5351
    mode description = ANSWER;
    mode control = ANSWER;     // AddPortMapping and GetExternalIPAddress
    mode removal = ANSWER;     // DeletePortMapping
    std::string outside = "198.18.0.11";  // NewExternalIPAddress's text
    uint32_t natpmp_outside = 0xC6120011; // host order: 198.18.0.17
    int natpmp_grant = -1;     // the outside port granted; -1: the one asked for
};

class router {
public:
    ~router() { stop(); }
    // Binds every socket and starts the thread; false and why when a socket cannot be had.
    bool start(const config& c, std::string* why);
    void stop();
    uint32_t ip() const { return config_.ip; }
    uint16_t http_port() const { return http_port_; }
    uint16_t ssdp_port() const { return ssdp_port_; }
    // What it was asked, in order: "M-SEARCH", "GET /rootDesc.xml", "AddPortMapping", ...,
    // "NAT-PMP map N", "NAT-PMP address".
    std::vector<std::string> asked() const;
    // Waits until it was asked this (at least `times` times), at most ms.
    bool wait_asked(const std::string& what, uint32_t ms, size_t times = 1) const;
    // Bytes of endless bodies sent, and connections the client closed or reset.
    uint64_t endless_bytes() const { return endless_bytes_.load(); }
    // A line for each request on stdout as it comes (the lab's program).
    bool print = false;

private:
    void run();
    void note(const std::string& what);

    config config_;
    int http_ = -1, ssdp_ = -1, natpmp_ = -1, wake_ = -1;
    uint16_t http_port_ = 0, ssdp_port_ = 0;
    std::atomic<uint64_t> endless_bytes_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> asked_;
    std::thread thread_;
};

} // namespace fake_router
