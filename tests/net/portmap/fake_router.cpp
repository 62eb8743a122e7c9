/*
 * Plays a home router for port-mapping tests: it answers SSDP searches, serves a UPnP device
 * description and SOAP actions over HTTP, and can grant NAT-PMP mappings. start() binds the
 * sockets and then hands them to one thread, whose poll loop in run() does the network work;
 * stop() wakes that thread, joins it and closes the sockets. A UPnP client goes from the M-SEARCH
 * answer's LOCATION to the description, and from its controlURL to the SOAP actions. Each
 * recognised request goes through note(), which fills the mutex-guarded list that asked() and
 * wait_asked() read from the test's thread. The configured modes make the HTTP side drip, stall,
 * run on without end or answer badly.
 */
#include "tests/net/portmap/fake_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace fake_router {

namespace {

using clock = std::chrono::steady_clock;

// Stands in the description as the service type and in the SOAP answers as the XML namespace; the
// two must agree for a client that compares them.
const char* const SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The service sits three devices deep, as in a real gateway, so the client has to search nested
// device lists. The controlURL has no host, so the client must resolve it against the address it
// fetched the description from.
std::string description_xml()
{
    return std::string("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                       "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                       "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                       "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
                       "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
                       "</deviceType><serviceList><service><serviceType>") +
           SERVICE +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
           "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device>"
           "</deviceList></device></root>\r\n";
}

// The inner text goes in as it is, without escaping, so callers pass finished XML.
std::string soap_envelope(const std::string& inner)
{
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

// Any status but 200 gets the reason "Internal Server Error"; the callers use 200 and 500.
// Content-Length counts the body alone.
std::string http_answer(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ip_text(uint32_t ip)
{
    char t[INET_ADDRSTRLEN] = {};
    const in_addr a{htonl(ip)};
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// Returns a non-blocking socket, already listening if it is a stream, or -1 with the reason in
// *why. The address and port are in host byte order; got may be null, why may not.
int bound_socket(int type, uint32_t ip, uint16_t port, uint16_t* got, std::string* why)
{
    const int s = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The router closes answered connections first, which leaves them in TIME_WAIT on its side;
    // without this option a new router could be refused the same fixed port.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(s, 16) != 0) || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *why = "cannot bind " + ip_text(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        // Closed only after the message is built, as close() could change errno.
        if (s >= 0)
            close(s);
        return -1;
    }
    // getsockname has refilled the address, so a request for port 0 yields here the port the
    // kernel picked.
    if (got)
        *got = ntohs(a.sin_port);
    return s;
}

// One HTTP client. It answers a single request: answered blocks a second one, and sent counts the
// bytes of out already passed to the kernel. The destructor closes fd, so a copy would close it
// twice; run() therefore holds connections by unique_ptr.
struct connection {
    int fd = -1;
    std::string in, out;
    size_t sent = 0;
    bool answered = false, endless = false, drip = false;
    clock::time_point next_drip;
    ~connection()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// The position in names becomes the enum value, so the list must keep the order of mode: "silent"
// is index 3 and gives mode(3). Unknown text leaves *out untouched.
bool mode_parse(const std::string& text, mode* out)
{
    const char* names[] = {"answer", "drip", "endless", "silent", "malformed", "fault"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (text == names[i]) {
            *out = mode(i);
            return true;
        }
    return false;
}

// The thread starts last, so it sees finished sockets and ports without a lock. On failure, the
// sockets opened so far stay in the members until stop() closes them.
bool router::start(const config& c, std::string* why)
{
    config_ = c;
    http_ = bound_socket(SOCK_STREAM, c.ip, c.http_port, &http_port_, why);
    if (http_ < 0)
        return false;
    if (c.ssdp_group) {
        // Bound to every address, because on Linux a socket bound to a unicast address does not
        // receive datagrams sent to a multicast group.
        ssdp_ = bound_socket(SOCK_DGRAM, 0, 1900, &ssdp_port_, why);
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(0xEFFFFFFAu);
        m.imr_interface.s_addr = htonl(c.ip);
        if (ssdp_ >= 0 && setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            *why = std::string("cannot join the SSDP group: ") + std::strerror(errno);
            return false;
        }
    } else {
        ssdp_ = bound_socket(SOCK_DGRAM, c.ip, c.ssdp_port, &ssdp_port_, why);
    }
    if (ssdp_ < 0)
        return false;
    if (c.natpmp && (natpmp_ = bound_socket(SOCK_DGRAM, c.ip, 5351, nullptr, why)) < 0)
        return false;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    return true;
}

// The join comes before the closes, so the thread cannot poll a descriptor number that has been
// closed and reused. Setting each to -1 makes a second call do nothing.
void router::stop()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&http_, &ssdp_, &natpmp_, &wake_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::vector<std::string> router::asked() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

// Counts over the whole list, including requests noted before the call: with times at 2, one
// earlier and one new match are enough. Returns false if the count is not reached within ms.
bool router::wait_asked(const std::string& what, uint32_t ms, size_t times) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        size_t n = 0;
        for (const std::string& a : asked_)
            n += a == what;
        return n >= times;
    });
}

// Called before the answer is sent, so a waiter can wake before the client has its reply. The lock
// is released before the notify, so that waiter can take it at once.
void router::note(const std::string& what)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(what);
    }
    changed_.notify_all();
    if (print) {
        std::printf("fake router: %s\n", what.c_str());
        std::fflush(stdout);
    }
}

void router::run()
{
    std::vector<std::unique_ptr<connection>> conns;
    // Whole 30-byte pieces until 16384 is reached: 547 of them, 16410 bytes.
    const std::string filler = [] {
        std::string f;
        while (f.size() < 16384)
            f += "<a>endless endless endless</a>";
        return f;
    }();
    for (;;) {
        // Slots 0 to 3 are fixed and connection i is at 4 + i. poll skips a negative descriptor,
        // so an absent NAT-PMP socket still keeps its slot.
        std::vector<pollfd> fds = {{wake_, POLLIN, 0}, {http_, POLLIN, 0}, {ssdp_, POLLIN, 0}, {natpmp_, POLLIN, 0}};
        clock::time_point next = clock::now() + std::chrono::seconds(60);
        for (const auto& c : conns) {
            short ev = POLLIN;
            // Asked for only when there is something to send; an idle socket is nearly always
            // writable and would make the loop spin. A drip is timed through next instead.
            if (c->endless || (c->sent < c->out.size() && !c->drip))
                ev |= POLLOUT;
            if (c->drip && c->sent < c->out.size())
                next = std::min(next, c->next_drip);
            fds.push_back({c->fd, ev, 0});
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count();
        // A drip already due gives a negative wait, which poll would take as "no timeout"; hence
        // the clamp to 0.
        poll(fds.data(), fds.size(), int(std::max<long long>(wait, 0)));
        if (fds[0].revents)
            return;
        if (fds[2].revents & POLLIN) {
            char buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(ssdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 8 && std::memcmp(buf, "M-SEARCH", 8) == 0) {
                note("M-SEARCH");
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                    "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:fake-router\r\nEXT:\r\n"
                    "LOCATION: http://" +
                    ip_text(config_.ip) + ":" + std::to_string(http_port_) + "/rootDesc.xml\r\n\r\n";
                // Goes straight back to the sender, whatever search target it named.
                sendto(ssdp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        if (natpmp_ >= 0 && (fds[3].revents & POLLIN)) {
            uint8_t q[16] = {};
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(natpmp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            uint8_t a[16] = {};
            // Stays 0 for a request that is not understood, which then gets no answer.
            size_t size = 0;
            const uint32_t epoch = htonl(100);
            if (n >= 2 && q[0] == 0 && q[1] == 0) {
                note("NAT-PMP address");
                a[1] = 128;
                std::memcpy(a + 4, &epoch, 4);
                const uint32_t outside = htonl(config_.natpmp_outside);
                std::memcpy(a + 8, &outside, 4);
                size = 12;
            } else if (n >= 12 && q[0] == 0 && (q[1] == 1 || q[1] == 2)) {
                // Both ports stay in network byte order from request to answer; only the lifetime
                // is converted, for the note and the zero test.
                uint16_t inside = 0, want = 0;
                uint32_t lifetime = 0;
                std::memcpy(&inside, q + 4, 2);
                std::memcpy(&want, q + 6, 2);
                std::memcpy(&lifetime, q + 8, 4);
                note("NAT-PMP map " + std::to_string(ntohl(lifetime)));
                // A NAT-PMP answer carries the request's opcode plus 128, so 1 becomes 129. Bytes
                // 2 and 3 stay zero, the result code for success.
                a[1] = uint8_t(128 + q[1]);
                std::memcpy(a + 4, &epoch, 4);
                std::memcpy(a + 8, &inside, 2);
                // Lifetime 0 is a removal and is answered with port 0. Otherwise a configured
                // grant wins: a wish for 5000 with natpmp_grant 40000 gets 40000, and with -1 gets
                // 5000.
                const uint16_t grant =
                    ntohl(lifetime) == 0 ? 0 : config_.natpmp_grant >= 0 ? htons(uint16_t(config_.natpmp_grant)) : want;
                std::memcpy(a + 10, &grant, 2);
                std::memcpy(a + 12, &lifetime, 4);
                size = 16;
            }
            if (size)
                sendto(natpmp_, a, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        const clock::time_point now = clock::now();
        for (size_t i = 0; i < conns.size(); ++i) {
            connection& c = *conns[i];
            const short rev = fds[4 + i].revents;
            bool gone = false;
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                // Zero means the client closed its side. Once 65536 bytes are held, further input
                // is still read but dropped, so it does not keep waking poll.
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
                    gone = true;
                else if (n > 0 && c.in.size() < 65536)
                    c.in.append(buf, size_t(n));
            }
            const size_t head_end = c.in.find("\r\n\r\n");
            if (!gone && !c.answered && head_end != std::string::npos) {
                size_t length = 0;
                if (const size_t cl = c.in.find("Content-Length: "); cl != std::string::npos && cl < head_end)
                    length = std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
                // The blank line's 4 bytes and the body must be in too: a head ending at 200 with
                // length 300 needs 504 bytes. Until then later rounds add to c.in.
                if (c.in.size() >= head_end + 4 + length) {
                    c.answered = true;
                    // Cuts at the second space: "GET /rootDesc.xml HTTP/1.1" becomes "GET
                    // /rootDesc.xml".
                    std::string what = c.in.substr(0, c.in.find(' ', c.in.find(' ') + 1));
                    mode how = config_.description;
                    if (const size_t act = c.in.find("SOAPAction: \""); act != std::string::npos && act < head_end) {
                        // The action is the text between '#' and the closing quote, such as
                        // AddPortMapping. Removal has its own mode, so a test can let mapping work
                        // and make deletion fail.
                        const size_t hash = c.in.find('#', act), quote = c.in.find('"', hash);
                        what = c.in.substr(hash + 1, quote - hash - 1);
                        how = what == "DeletePortMapping" ? config_.removal : config_.control;
                    }
                    note(what);
                    std::string body;
                    // These two modes override whatever was asked. The others first get the normal
                    // answer, which the block below then alters; an action without a case of its
                    // own gets an empty response element under its name.
                    if (how == FAULT)
                        c.out = http_answer(500, soap_envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>"
                                                               "UPnPError</faultstring><detail><UPnPError xmlns=\""
                                                               "urn:schemas-upnp-org:control-1-0\"><errorCode>718"
                                                               "</errorCode><errorDescription>ConflictInMappingEntry"
                                                               "</errorDescription></UPnPError></detail></s:Fault>"));
                    else if (how == MALFORMED)
                        c.out = http_answer(200, "<root><device><serviceList><service><serviceType>urn:schemas-upnp-"
                                                 "org:service:WANIPConn\x01\x7f<<</&&;<controlURL>/ctl");
                    else if (what == "GetExternalIPAddress")
                        c.out = http_answer(200, soap_envelope("<u:GetExternalIPAddressResponse xmlns:u=\"" +
                                                               std::string(SERVICE) + "\"><NewExternalIPAddress>" +
                                                               config_.outside +
                                                               "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"));
                    else if (what.rfind("GET ", 0) == 0)
                        c.out = http_answer(200, description_xml());
                    else
                        c.out = http_answer(200, soap_envelope("<u:" + what + "Response xmlns:u=\"" +
                                                               std::string(SERVICE) + "\"/>"));
                    // Endless swaps in a head without Content-Length, so the client cannot tell
                    // where the body ends. Silent empties the answer, and since the close test
                    // below wants a non-empty one, the connection stays open until the client
                    // leaves.
                    if (how == ENDLESS) {
                        c.out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
                        c.endless = true;
                    } else if (how == SILENT) {
                        c.out.clear();
                    } else if (how == DRIP) {
                        c.drip = true;
                        // Due now, so the first byte goes out in this same pass.
                        c.next_drip = now;
                    }
                }
            }
            if (!gone && c.drip && c.sent < c.out.size() && now >= c.next_drip) {
                if (send(c.fd, c.out.data() + c.sent, 1, MSG_NOSIGNAL) == 1)
                    ++c.sent;
                // Counted from the last due time, not from now, so a late wake-up does not slow
                // the rate of one byte a second. A 300-byte answer takes about five minutes.
                c.next_drip += std::chrono::seconds(1);
            } else if (!gone && (rev & POLLOUT) && c.sent < c.out.size()) {
                const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += size_t(n);
                else if (n < 0 && errno != EAGAIN)
                    gone = true;
            } else if (!gone && (rev & POLLOUT) && c.endless) {
                // Reached once the head is out, so endless_bytes_ counts body bytes only.
                // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE
                // that would end the process.
                const ssize_t n = send(c.fd, filler.data(), filler.size(), MSG_NOSIGNAL);
                if (n > 0)
                    endless_bytes_ += uint64_t(n);
                else if (n < 0 && errno != EAGAIN)
                    gone = true;
            }
            // An answer sent whole: the connection closed (the client reads to the end either way).
            if (gone || (c.answered && !c.endless && !c.out.empty() && c.sent == c.out.size())) {
                conns.erase(conns.begin() + long(i));
                // Both lists shrink together, or 4 + i would point at another connection's events.
                // The --i cancels the loop's step; at i = 0 it wraps, and ++i brings it back to 0.
                fds.erase(fds.begin() + long(4 + i));
                --i;
            }
        }
        // Accepted last: the loop above walks the connections that were polled.
        if (fds[1].revents & POLLIN) {
            // Takes one client a round; if more are waiting, the listening socket is still
            // readable and the next poll returns at once.
            const int fd = accept4(http_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                conns.push_back(std::make_unique<connection>());
                conns.back()->fd = fd;
            }
        }
    }
}

} // namespace fake_router
