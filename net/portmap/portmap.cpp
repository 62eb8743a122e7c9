/*
 * Keeps one UDP port open on the local router through UPnP or NAT-PMP, on a worker thread of its
 * own. start() spawns run(), which loops: map_once() tries map_upnp() and then map_natpmp(),
 * report() publishes the result, and the thread sleeps until the renewal or retry is due. A stop
 * raises a flag and an eventfd that the network waits poll, after which the worker removes what it
 * still holds and stop() joins it. mutex_ guards the status and the two flags; the mapping state
 * belongs to the worker, and start() resets it only while no worker runs. What the router sends
 * passes through the bounded parsers in the middle, which touch no socket, before it is used.
 */
#include "net/portmap/portmap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

namespace portmap {

namespace {

using clock = std::chrono::steady_clock;

// A try that failed is made again after this long (a router that comes up later still maps).
constexpr uint32_t RETRY_S = 60;
// An answer's status line and headers at most (then its body, capped by the caller).
constexpr size_t HEADERS_MAX = 8 * 1024;
// A URL from the router at most (a description's, a control one).
constexpr size_t URL_MAX = 256;

// ssdp_search sends one M-SEARCH for each of these, since a device answers a search only for a
// type it has.
const char* const SEARCH_TARGETS[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

std::string ip_text(uint32_t ip)
{
    char t[INET_ADDRSTRLEN] = {};
    const in_addr a{htonl(ip)};
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// A dotted IPv4 address and nothing else (at most 15 characters); false for anything else.
bool ip_parse(std::string_view text, uint32_t* ip)
{
    if (text.empty() || text.size() > 15)
        return false;
    char t[16] = {};
    std::memcpy(t, text.data(), text.size());
    in_addr a{};
    if (inet_pton(AF_INET, t, &a) != 1)
        return false;
    *ip = ntohl(a.s_addr);
    return true;
}

// Whole seconds print without a fraction: 2000 gives "2 s", 1500 gives "1.5 s".
std::string seconds_text(uint32_t ms)
{
    char t[32];
    std::snprintf(t, sizeof t, ms % 1000 ? "%.1f s" : "%.0f s", ms / 1000.0);
    return t;
}

// Compares without regard to case, for ASCII letters only and independent of the locale. The size
// test comes first because std::equal takes its length from a and would otherwise read past a
// shorter b.
bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Waits for ev on s until end; 1 ready, 0 the deadline passed, -1 woken by the stop.
int wait_for(int s, short ev, clock::time_point end, int wake_fd)
{
    for (;;) {
        // The cast rounds down, so 1 is added: with 0.4 ms left poll would otherwise get a timeout
        // of 0 and the loop would spin until the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count() + 1;
        if (clock::now() >= end)
            return 0;
        // With wake_fd -1 only the first entry is polled, so the wait cannot be interrupted;
        // unmap() relies on this to finish its removal after the stop.
        pollfd p[2] = {{s, ev, 0}, {wake_fd, POLLIN, 0}};
        // Capped at a minute so the count fits an int; a longer wait goes round the loop again.
        const int n = poll(p, wake_fd >= 0 ? 2 : 1, int(std::min<long long>(left, 60000)));
        // An interrupted poll is repeated, while any other poll failure is reported to the caller
        // as a passed deadline.
        if (n < 0 && errno != EINTR)
            return 0;
        // Checked before the socket, so a stop wins even when data is ready. The eventfd is not
        // read here and stays readable, which makes every later wait of the same worker return -1
        // at once too.
        if (wake_fd >= 0 && p[1].revents != 0)
            return -1;
        // An error or hang-up on the socket also counts as ready; the caller learns which it was
        // from its next call on s.
        if (n > 0 && p[0].revents != 0)
            return 1;
    }
}

// Closes the descriptor on each early return of the function that holds it, and ignores the -1 of
// a failed socket(). A copy would close the same descriptor twice, so keep it a plain local.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A chunked body decoded from raw: 1 whole, 0 more to come, -1 malformed. Trailers are ignored.
// One HTTP exchange with the router: connect, send the request, read the whole answer (by its
// Content-Length, chunks or the close), all within ms, its body at most cap bytes. An empty
// string, or why not in words ("did not answer within 2 s").
std::string http_exchange(const http_url& to, uint32_t from_ip, const std::string& request, size_t cap, uint32_t ms,
                          int wake_fd, http_answer* answer)
{
    // Set once, so every wait below draws on the same budget: of 2000 ms, a connect that takes
    // 1500 leaves 500 for the request and the answer.
    const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
    const fd_closer s{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return std::string("no socket: ") + std::strerror(errno);
    // Port 0 stays in the address, so the kernel picks the port and only the source address is
    // fixed.
    if (from_ip != 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(from_ip);
        if (bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
            return "cannot send from " + ip_text(from_ip) + ": " + std::strerror(errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    addr.sin_addr.s_addr = htonl(to.ip);
    const std::string late = "did not answer within " + seconds_text(ms);
    // The socket is non-blocking, so a connect normally ends in EINPROGRESS; its outcome is picked
    // up when the socket turns writable.
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return std::string("could not be reached: ") + std::strerror(errno);
    size_t sent = 0;
    while (sent < request.size()) {
        const int w = wait_for(s.fd, POLLOUT, end, wake_fd);
        if (w <= 0)
            return w < 0 ? "stopped" : late;
        int err = 0;
        socklen_t len = sizeof err;
        // Before the first byte, being writable only means the connect ended, well or badly, and
        // SO_ERROR tells which. Later failures come from send itself.
        if (sent == 0 && getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            return std::string("could not be reached: ") + std::strerror(err);
        // Without MSG_NOSIGNAL a router that closes early would raise SIGPIPE, which by default
        // ends the process.
        const ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return std::string("could not be sent to: ") + std::strerror(errno);
        sent += n > 0 ? size_t(n) : 0;
    }
    // The address the kernel chose for reaching this router. map_upnp() names it as the internal
    // client when the config gives no local address.
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
        answer->local_ip = ntohl(local.sin_addr.s_addr);

    http_answer_reader reader(cap);
    char buf[4096];
    for (;;) {
        const int w = wait_for(s.fd, POLLIN, end, wake_fd);
        if (w <= 0)
            return w < 0 ? "stopped" : late;
        // room() is at least 1. A request for 0 bytes would return 0, which take() would read as
        // the router closing the connection.
        const ssize_t n = recv(s.fd, buf, std::min(sizeof buf, reader.room()), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return std::string("cut its answer short: ") + std::strerror(errno);
        }
        bool done = false;
        // A count of 0 is passed on as well, because for an answer without a length the close
        // marks its end.
        const std::string failed = reader.take(buf, size_t(n), answer, &done);
        if (!failed.empty() || done)
            return failed;
    }
}

// Escapes text for use inside an XML element. Control characters are dropped, and the cast to
// unsigned keeps bytes from 0x80 up, which would count as negative where char is signed.
std::string xml_escaped(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (static_cast<unsigned char>(c) >= ' ')
            out += c;
    }
    return out;
}

// A SOAP call to the device's WAN connection service.
struct soap_result {
    std::string failed;  // empty: the router answered 200 (or a fault with its code)
    int code = 0;        // the fault's errorCode; 0 when it succeeded
    // Filled for a fault as well as for a success; map_upnp() reads the outside address from it.
    std::string body;
};

// Has three outcomes: failed is set (no usable answer), code is not 0 (the router refused), or
// neither (done), so callers must test both. The arguments go into the XML as given, and the
// caller escapes any free text first. The service must hold no quote or angle bracket, which
// description_service() makes sure of.
soap_result soap_call(const http_url& control, const std::string& service, const char* action, const std::string& args,
                      uint32_t from_ip, uint32_t ms, int wake_fd)
{
    const std::string body = std::string("<?xml version=\"1.0\"?>\r\n"
                                         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                                         "<s:Body><u:") +
                             action + " xmlns:u=\"" + service + "\">" + args + "</u:" + action +
                             "></s:Body></s:Envelope>\r\n";
    // "Connection: close" lets a router that sends neither a length nor chunks mark the end of its
    // answer by closing.
    const std::string request = "POST " + control.path + " HTTP/1.1\r\nHost: " + ip_text(control.ip) + ":" +
                                std::to_string(control.port) +
                                "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service + "#" +
                                action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    http_answer a;
    soap_result r;
    r.failed = http_exchange(control, from_ip, request, CONTROL_ANSWER_MAX, ms, wake_fd, &a);
    if (!r.failed.empty())
        return r;
    r.body = std::move(a.body);
    if (a.status == 200)
        return r;
    // A UPnP fault comes with a status other than 200 and an errorCode in its body. Without such a
    // code only the HTTP status is left to report.
    r.code = soap_fault_code(r.body);
    if (r.code == 0)
        r.failed = "answered HTTP " + std::to_string(a.status);
    return r;
}

// Gives the number alone when the library has no text for the code.
std::string upnp_error_text(int code)
{
    const char* t = strupnperror(code);
    return std::to_string(code) + (t ? std::string(" ") + t : std::string());
}

// Searches for an internet gateway device: an M-SEARCH to the SSDP group (or the unicast address
// of the config), until the first answer whose LOCATION is an http URL of the answering host.
bool ssdp_search(const config& c, int wake_fd, http_url* location, std::string* why)
{
    const fd_closer s{socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
        *why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    // Both calls are needed on a computer with several networks: bind sets the source address,
    // IP_MULTICAST_IF the interface on which the search leaves.
    if (c.local_ip != 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(c.local_ip);
        const in_addr interface{htonl(c.local_ip)};
        if (bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
            *why = "cannot search from " + ip_text(c.local_ip) + ": " + std::strerror(errno);
            return false;
        }
    }
    const unsigned char ttl = 2;
    setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c.ssdp_port);
    to.sin_addr.s_addr = htonl(c.ssdp_ip ? c.ssdp_ip : 0xEFFFFFFAu);  // 239.255.255.250
    // MX is the longest delay, in whole seconds, a device may take before answering. 2500 ms gives
    // 2; 500 ms would give 0 and is raised to 1.
    const unsigned mx = std::max(1u, c.discover_ms / 1000);
    int sent = 0, send_error = 0;
    for (const char* target : SEARCH_TARGETS) {
        char m[256];
        // snprintf returns the length of the untruncated text, and that length is what gets sent.
        // A new search target must therefore keep the whole message below the size of m.
        const int n = std::snprintf(m, sizeof m,
                                    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: %s\r\n"
                                    "MAN: \"ssdp:discover\"\r\nMX: %u\r\n\r\n",
                                    target, mx);
        if (sendto(s.fd, m, size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == n)
            ++sent;
        else
            send_error = errno;
    }
    // One search that went out is enough to wait for answers; the error told is that of the last
    // failed send.
    if (sent == 0) {
        *why = std::string("search not sent: ") + std::strerror(send_error);
        return false;
    }
    const clock::time_point end = clock::now() + std::chrono::milliseconds(c.discover_ms);
    for (;;) {
        const int w = wait_for(s.fd, POLLIN, end, wake_fd);
        if (w <= 0) {
            *why = w < 0 ? "stopped" : "no internet gateway device answered";
            return false;
        }
        char buf[1536];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // A receive error or an empty datagram does not end the search; the deadline does.
        if (n <= 0)
            continue;
        // Any host on the network may answer. One without an acceptable location is passed over
        // and the wait goes on.
        if (ssdp_location(std::string_view(buf, size_t(n)), ntohl(from.sin_addr.s_addr), location))
            return true;
    }
}

// For messages only, not for requests: the path comes from the router, so it is cut to 60
// characters and its unprintable bytes are escaped.
std::string url_text(const http_url& u)
{
    return "http://" + ip_text(u.ip) + ":" + std::to_string(u.port) + router_text(u.path, 60);
}

// Waits for the NAT-PMP answer to the request sent last until end; 0 and the answer, the
// library's error, or NATPMP_TRYAGAIN when the deadline passed or the stop came.
int natpmp_wait(natpmp_t* p, natpmpresp_t* resp, clock::time_point end, int wake_fd)
{
    int r = NATPMP_TRYAGAIN;
    while (r == NATPMP_TRYAGAIN) {
        timeval tv{};
        clock::time_point until = end;
        // The library sets when the request is due to be sent again. Waking at the earlier of that
        // time and end gives it the chance to repeat a lost one.
        if (getnatpmprequesttimeout(p, &tv) == 0)
            until = std::min(end, clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        const int w = wait_for(p->s, POLLIN, until, wake_fd);
        // A timeout before end falls through on purpose: the read below then sends the request
        // again and returns NATPMP_TRYAGAIN, which keeps the loop going.
        if (w < 0 || (w == 0 && clock::now() >= end))
            return NATPMP_TRYAGAIN;
        r = readnatpmpresponseorretry(p, resp);
    }
    return r;
}

// The default also covers 0, which map_natpmp() passes when an answer arrived but was of another
// type.
const char* natpmp_error(int r)
{
    switch (r) {
    case NATPMP_TRYAGAIN: return "no answer";
    case NATPMP_ERR_CANNOTGETGATEWAY: return "no default gateway";
    case NATPMP_ERR_NOGATEWAYSUPPORT: return "the gateway does not speak NAT-PMP";
    case NATPMP_ERR_NOTAUTHORIZED: return "not authorized";
    case NATPMP_ERR_NETWORKFAILURE: return "network failure";
    case NATPMP_ERR_OUTOFRESOURCES: return "out of resources";
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return "unsupported opcode";
    case NATPMP_ERR_UNSUPPORTEDVERSION: return "unsupported version";
    case NATPMP_ERR_RECVFROM: return "no answer (port unreachable)";
    default: return "error";
    }
}

// Expects an address that outside_address_kind() called unusable: the last word is whatever the
// three tests before it leave over.
const char* unusable_why(uint32_t ip)
{
    return ip == 0 ? "unspecified" : (ip >> 24) == 127 ? "loopback" : (ip >> 28) == 14 ? "multicast" : "broadcast";
}

const char* const DOUBLE_NAT = "; the outside address is private: another router in front, players outside may not "
                               "reach it";

} // namespace

bool url_parse(std::string_view u, http_url* out)
{
    if (u.size() > URL_MAX || u.size() < 8 || !same_letters(u.substr(0, 7), "http://"))
        return false;
    u.remove_prefix(7);
    // find gives npos when there is no slash; the minimum then makes the host run to the end of
    // the text.
    const size_t slash = std::min(u.find('/'), u.size());
    std::string_view host = u.substr(0, slash);
    const size_t colon = host.find(':');
    http_url r;
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        unsigned long v = 0;
        // Five digits hold at most 99999, so v cannot overflow before the range test below.
        if (port.empty() || port.size() > 5)
            return false;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + unsigned(c - '0');
        }
        if (v == 0 || v > 65535)
            return false;
        r.port = uint16_t(v);
        host = host.substr(0, colon);
    }
    if (!ip_parse(host, &r.ip))
        return false;
    if (slash < u.size())
        r.path = std::string(u.substr(slash));
    // The path is pasted into the request line, where a space would end it and a line break would
    // start a header of the router's choosing.
    for (char c : r.path)
        if (c <= ' ' || c > '~')
            return false;
    *out = r;
    return true;
}

// Decodes from the start of the body on each call, so out is rebuilt and not continued. For
// "5\r\nhello\r\n0\r\n" it appends 5 bytes, reads the size 0 and returns 1. from must not lie
// beyond the end of raw.
int chunked_decode(const std::string& raw, size_t from, std::string* out)
{
    out->clear();
    size_t i = from;
    for (;;) {
        const size_t eol = raw.find("\r\n", i);
        // A size line is short: more than 64 bytes without a line end means this is not one, and
        // waiting for more would not help.
        if (eol == std::string::npos)
            return raw.size() - i > 64 ? -1 : 0;
        size_t size = 0, digits = 0;
        // Anything after a semicolon is a chunk extension and is ignored.
        for (size_t k = i; k < eol && raw[k] != ';'; ++k, ++digits) {
            const char c = raw[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            // At most seven hex digits, so a size is at most 0xFFFFFFF (268435455) and the sums
            // with i below do not overflow.
            if (d < 0 || digits >= 7)
                return -1;
            size = size * 16 + size_t(d);
        }
        if (digits == 0)
            return -1;
        i = eol + 2;
        if (size == 0)
            return 1;
        // Waits for the chunk together with its closing line break. out already holds the chunks
        // before it, which lets the caller test its cap early.
        if (raw.size() < i + size + 2)
            return 0;
        out->append(raw, i, size);
        if (raw.compare(i + size, 2, "\r\n") != 0)
            return -1;
        i += size + 2;
    }
}

// The text of the first element of this name (with any namespace prefix) in an XML answer, at
// most max characters; false when there is none or it is longer.
bool element_text(const std::string& xml, std::string_view name, size_t max, std::string* out, bool* too_long)
{
    *too_long = false;
    // Finds the bare name and then checks what stands around it. A closing tag fails because a
    // slash precedes its name, and a longer name because another letter follows; the search then
    // moves on.
    for (size_t at = xml.find(name); at != std::string::npos; at = xml.find(name, at + 1)) {
        // "<name" or "<prefix:name", then '>' or attributes
        size_t lt = at;
        // Steps back over the colon and a namespace prefix of up to 32 characters, to where the
        // opening bracket must be.
        if (lt > 0 && xml[lt - 1] == ':') {
            --lt;
            while (lt > 0 && at - lt <= 32 && (std::isalnum(static_cast<unsigned char>(xml[lt - 1])) ||
                                               xml[lt - 1] == '_' || xml[lt - 1] == '-' || xml[lt - 1] == '.'))
                --lt;
        }
        if (lt == 0 || xml[lt - 1] != '<')
            continue;
        const size_t after = at + name.size();
        if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' '))
            continue;
        const size_t open_end = xml.find('>', after);
        if (open_end == std::string::npos)
            return false;
        if (xml[open_end - 1] == '/') {  // <name/>
            out->clear();
            return true;
        }
        // The text ends at the next tag of any kind, or at the end of the answer when no tag
        // follows.
        const size_t close = xml.find('<', open_end + 1);
        size_t from = open_end + 1, to = close == std::string::npos ? xml.size() : close;
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (from < to && blank(xml[from]))
            ++from;
        while (to > from && blank(xml[to - 1]))
            --to;
        // Measured after the surrounding blanks are trimmed. too_long lets the caller tell an
        // oversized value from a missing one.
        if (to - from > max) {
            *too_long = true;
            return false;
        }
        *out = xml.substr(from, to - from);
        return true;
    }
    return false;
}


// Room for the headers and the body, plus an eighth and 64 bytes for the size lines of chunks. A
// cap of 65536 gives 8192 + 65536 + 8192 + 64 = 81984 bytes.
http_answer_reader::http_answer_reader(size_t cap) : cap_(cap), raw_max_(HEADERS_MAX + cap + cap / 8 + 64) {}

// Offers one byte more than the limit, so an answer that is too long overruns raw_max_ and is
// noticed, not cut off unseen.
size_t http_answer_reader::room() const { return raw_max_ + 1 - std::min(raw_.size(), raw_max_); }

// Takes the bytes of one recv, or n 0 for the close. A returned text is a failure, an empty string
// with *done set a complete answer, and an empty string without it a call for more. body_at_ stays
// 0 until the headers are complete, and they are parsed once.
std::string http_answer_reader::take(const char* data, size_t n, http_answer* answer, bool* done)
{
    *done = false;
    const std::string longer = "sent an answer longer than " + std::to_string(cap_ / 1024) + " KiB";
    if (n == 0) {
        // The close is a proper end only for an answer that announced neither a length nor chunks;
        // otherwise part of the body is missing.
        if (body_at_ != 0 && framing_ == BY_CLOSE) {
            answer->body = raw_.substr(body_at_);
            *done = true;
            return {};
        }
        return "cut its answer short";
    }
    raw_.append(data, n);
    if (raw_.size() > raw_max_)
        return body_at_ == 0 ? "sent a malformed answer (headers too long)" : longer;
    if (body_at_ == 0) {
        const size_t head_end = raw_.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            if (raw_.size() > HEADERS_MAX)
                return "sent a malformed answer (headers too long)";
            return {};
        }
        // "HTTP/1.x NNN reason"
        if (raw_.size() < 12 || raw_.compare(0, 7, "HTTP/1.") != 0 || raw_[8] != ' ')
            return "sent a malformed answer (not HTTP)";
        int status = 0;
        // The status sits at a fixed place: in "HTTP/1.1 200" its digits are characters 9 to 11,
        // which the size test above guarantees to exist.
        for (size_t k = 9; k < 12; ++k) {
            if (raw_[k] < '0' || raw_[k] > '9')
                return "sent a malformed answer (no status)";
            status = status * 10 + (raw_[k] - '0');
        }
        answer->status = status;
        size_t line = raw_.find("\r\n") + 2;
        while (line < head_end) {
            // Finds a line end in every case, since the blank line at head_end begins with one.
            const size_t eol = raw_.find("\r\n", line);
            const std::string_view h(raw_.data() + line, eol - line);
            line = eol + 2;
            const size_t colon = h.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = h.substr(0, colon);
            std::string_view value = h.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            // Chunks take precedence over a length whichever header comes first: a later length is
            // skipped here, and an earlier one is overridden below.
            if (same_letters(name, "content-length") && framing_ != BY_CHUNKS) {
                // Nine digits stay below 2^32, so the conversion cannot overflow even where long
                // has 32 bits.
                if (value.empty() || value.size() > 9 ||
                    !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return "sent a malformed answer (length)";
                length_ = size_t(std::strtoul(std::string(value).c_str(), nullptr, 10));
                framing_ = BY_LENGTH;
                // Refused on the announced length, before the body is read.
                if (length_ > cap_)
                    return longer;
            } else if (same_letters(name, "transfer-encoding")) {
                if (!same_letters(value, "chunked"))
                    return "sent a malformed answer (transfer encoding)";
                framing_ = BY_CHUNKS;
            }
        }
        body_at_ = head_end + 4;
    }
    const size_t have = raw_.size() - body_at_;
    // Bytes beyond the announced length are left out of the body.
    if (framing_ == BY_LENGTH && have >= length_) {
        answer->body = raw_.substr(body_at_, length_);
        *done = true;
        return {};
    }
    if (framing_ == BY_CHUNKS) {
        const int r = chunked_decode(raw_, body_at_, &answer->body);
        if (r < 0)
            return "sent a malformed answer (chunks)";
        // The cap applies to the decoded body; raw_max_ already bounds the chunked form.
        if (answer->body.size() > cap_)
            return longer;
        *done = r > 0;
        return {};
    }
    if (framing_ == BY_CLOSE && have > cap_)
        return longer;
    return {};
}

// Takes the first acceptable LOCATION from a search answer. The status test wants " 200" at
// character 8, as in "HTTP/1.1 200 OK". from_ip is in host order, like the address url_parse()
// gives.
bool ssdp_location(std::string_view answer, uint32_t from_ip, http_url* location)
{
    if (answer.size() < 12 || answer.substr(0, 7) != "HTTP/1." || answer.substr(8, 4) != " 200")
        return false;
    for (size_t line = answer.find("\r\n"); line != std::string_view::npos; line = answer.find("\r\n", line + 2)) {
        const std::string_view rest = answer.substr(line + 2);
        if (rest.size() < 9 || !same_letters(rest.substr(0, 9), "location:"))
            continue;
        // On a last line without a line end, find gives npos and substr stops at the end of the
        // text.
        std::string_view value = rest.substr(9, rest.find("\r\n") - 9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        http_url u;
        // The device describes itself: a location on another host is not followed.
        if (url_parse(value, &u) && u.ip == from_ip) {
            *location = u;
            return true;
        }
    }
    return false;
}

bool description_service(const std::string& body, const http_url& desc, http_url* control, std::string* service_type)
{
    IGDdatas data{};
    parserootdesc(body.data(), int(body.size()), &data);
    // The library needs the full address of the description to complete a control URL that is
    // given as a bare path.
    const std::string desc_url = "http://" + ip_text(desc.ip) + ":" + std::to_string(desc.port) + desc.path;
    UPNPUrls urls{};
    // Skipped when the description names no service; urls then stays all null, which
    // FreeUPNPUrls() accepts.
    if (data.first.servicetype[0] != 0)
        GetUPNPUrls(&urls, &data, desc_url.c_str(), 0);
    const std::string service(data.first.servicetype, strnlen(data.first.servicetype, sizeof data.first.servicetype));
    // The service type goes unescaped into the SOAPAction header and the XML of each call, so
    // characters that could end a quoted value or open a tag are refused.
    const bool service_ok = !service.empty() && std::all_of(service.begin(), service.end(), [](char c) {
        return c > ' ' && c <= '~' && c != '"' && c != '<' && c != '>' && c != '&' && c != '\\';
    });
    // The control URL on the device that described itself (nothing else is sent to).
    http_url c;
    const bool control_ok =
        service_ok && urls.controlURL != nullptr && url_parse(urls.controlURL, &c) && c.ip == desc.ip;
    // Freed only after url_parse() has copied what it needs into c.
    FreeUPNPUrls(&urls);
    if (!control_ok)
        return false;
    *control = c;
    *service_type = service;
    return true;
}

// Gives 0 when there is no usable code. A router that literally says 0 yields -1, because 0 in
// soap_result stands for success.
int soap_fault_code(const std::string& body)
{
    std::string code;
    bool too_long = false;
    if (!element_text(body, "errorCode", 6, &code, &too_long) || code.empty() ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int r = std::atoi(code.c_str());
    return r == 0 ? -1 : r;
}

// Only loopback is excluded, as a router cannot forward to it. 0, bound to every address, counts
// as mappable.
bool address_mappable(uint32_t bound_ip)
{
    return (bound_ip >> 24) != 127;
}

outside_kind outside_address_kind(uint32_t ip)
{
    if (ip == 0 || (ip >> 24) == 127 || (ip >> 28) == 14 || ip == 0xFFFFFFFFu || (ip >> 24) == 0)
        return OUTSIDE_UNUSABLE;
    if ((ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8 || (ip >> 22) == (100u << 2 | 1) ||
        (ip >> 16) == 0xA9FE)
        return OUTSIDE_PRIVATE;
    return OUTSIDE_PUBLIC;
}

// Makes text from the router printable on one line: the byte 0x1b becomes the four characters
// \x1b. The backslash is escaped too, so an escape cannot be confused with the same characters
// sent as text. max counts input bytes; the result can be up to four times as long, plus the dots.
std::string router_text(std::string_view raw, size_t max)
{
    std::string out;
    for (size_t i = 0; i < raw.size() && i < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= ' ' && c <= '~' && c != '\\') {
            out += char(c);
        } else {
            char t[5];
            std::snprintf(t, sizeof t, "\\x%02x", c);
            out += t;
        }
    }
    if (raw.size() > max)
        out += "...";
    return out;
}

void port_mapper::start(const config& c)
{
    // The old worker reads config_ without the lock, and assigning to a joinable std::thread ends
    // the program, so it has to be gone first.
    stop();
    config_ = c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        answered_ = false;
        status_ = {};
    }
    control_url_.clear();
    holding_ = METHOD_NONE;
    // If this fails, the -1 makes wait_for() do without a wake, and a stop then waits for the
    // deadline of the exchange under way.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Comes last: the worker uses everything set above from its first step.
    worker_ = std::thread([this] { run(); });
}

// Asks for the stop without waiting for it, so a caller can go on with other work before stop()
// joins. Calling it twice does no harm, and stop() calls it again itself.
void port_mapper::begin_stop()
{
    if (!worker_.joinable())
        return;
    {
        // Set under the lock, so the worker cannot test the flag, miss the change and then go to
        // sleep past the notify.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The exchange under way ends at once: its poll sees the eventfd.
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    }
}

// Returns once the worker has removed its mapping, which may take one more exchange with the
// router. It must not be called from on_status, which runs on the worker: the thread would join
// itself.
void port_mapper::stop()
{
    if (!worker_.joinable())
        return;
    begin_stop();
    worker_.join();
    // Closed after the join, because the worker may poll it until then and the number could be
    // reused for another file.
    if (wake_fd_ >= 0)
        close(wake_fd_);
    wake_fd_ = -1;
}

// True means that the first try has been reported, not that it mapped anything; current() tells
// which. False means the time ran out or the stop came first.
bool port_mapper::wait_first(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return answered_ || stopping_; }) && answered_;
}

status port_mapper::current() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void port_mapper::report(const status& st)
{
    bool same = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compared before status_ is overwritten; the result is kept for the callback, which runs
        // outside the lock so that it may call current() without a deadlock.
        same = status_.logged == st.logged && status_.shown == st.shown;
        status_ = st;
        answered_ = true;
    }
    wake_.notify_all();
    // A renewal that changes nothing is not told again.
    if (config_.on_status && !same)
        config_.on_status(st);
}

// A false return comes in two kinds, which map_once() tells apart. With st->logged empty nothing
// was granted and *why holds the reason; with it filled the router granted a mapping that is of no
// use, and holding_ stays set.
bool port_mapper::map_upnp(status* st, std::string* why)
{
    status& out = *st;  // the shown texts as `.shown =` (the menu test reads them from here)
    const std::string port = std::to_string(config_.port);
    // A renewal goes to the device that granted the mapping; a first try searches.
    http_url control;
    if (control_url_.empty() || !url_parse(control_url_, &control)) {
        control_url_.clear();
        http_url desc;
        if (!ssdp_search(config_, wake_fd_, &desc, why)) {
            *why = "UPnP: " + *why;
            return false;
        }
        const std::string request = "GET " + desc.path + " HTTP/1.1\r\nHost: " + ip_text(desc.ip) + ":" +
                                    std::to_string(desc.port) + "\r\nConnection: close\r\n\r\n";
        http_answer a;
        const std::string failed =
            http_exchange(desc, config_.local_ip, request, DESCRIPTION_MAX, config_.exchange_ms, wake_fd_, &a);
        if (!failed.empty() || a.status != 200) {
            *why = "UPnP: the description at " + url_text(desc) + " " +
                   (failed.empty() ? "answered HTTP " + std::to_string(a.status) : failed);
            return false;
        }
        std::string service;
        if (!description_service(a.body, desc, &control, &service)) {
            *why = "UPnP: the description at " + url_text(desc) + " names no usable WAN connection service";
            return false;
        }
        control_url_ = "http://" + ip_text(control.ip) + ":" + std::to_string(control.port) + control.path;
        service_type_ = service;
        // Kept for renewals, which skip the description and so learn no local address. The router
        // must be told this computer's address on its own network.
        lan_address_ = a.local_ip ? ip_text(a.local_ip) : std::string();
    }
    const std::string client = config_.local_ip ? ip_text(config_.local_ip) : lan_address_;
    const std::string where = url_text(control);
    // A lambda because the same request may go out twice, differing only in the lease. The port is
    // the same inside and outside.
    auto add = [&](const std::string& lease) {
        return soap_call(control, service_type_, "AddPortMapping",
                         "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port +
                             "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + port +
                             "</NewInternalPort><NewInternalClient>" + client +
                             "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
                             xml_escaped(config_.description) + "</NewPortMappingDescription><NewLeaseDuration>" +
                             lease + "</NewLeaseDuration>",
                         config_.local_ip, config_.exchange_ms, wake_fd_);
    };
    std::string lease = std::to_string(config_.lease_s);
    soap_result r = add(lease);
    if (r.failed.empty() && r.code == 725) {  // OnlyPermanentLeasesSupported: removed at the stop all the same
        lease = "0";
        r = add(lease);
    }
    if (!r.failed.empty() || r.code != 0) {
        *why = "UPnP: " + where + (r.failed.empty() ? " refused " + client + ": " + upnp_error_text(r.code)
                                                    : " " + r.failed);
        // A refusal or a dead device drops the cached address, so the next try searches afresh. A
        // stop says nothing about the router and leaves it.
        if (r.failed.empty() || r.failed != "stopped")
            control_url_.clear();  // searched again next time
        return false;
    }
    // The router holds it from here: removed at the stop whatever its outside address is worth.
    holding_ = METHOD_UPNP;
    // A copy of its own: a failed renewal clears control_url_, yet unmap() must still reach the
    // device that holds the mapping.
    held_control_ = control_url_;
    held_port_ = config_.port;
    held_lease_s_ = uint32_t(std::strtoul(lease.c_str(), nullptr, 10));
    st->via = METHOD_UPNP;
    st->external_port = config_.port;
    st->lease_s = held_lease_s_;
    // Only informative: when this call fails, the mapping stands and the address is shown as not
    // told.
    const soap_result ext =
        soap_call(control, service_type_, "GetExternalIPAddress", "", config_.local_ip, config_.exchange_ms, wake_fd_);
    std::string outside;
    bool too_long = false, told = false;
    // An overlong text counts as told, so it ends as an unusable address below and not as one the
    // router does not know.
    if (ext.failed.empty() && ext.code == 0)
        told = element_text(ext.body, "NewExternalIPAddress", 64, &outside, &too_long) || too_long;
    const std::string lease_text = st->lease_s ? std::to_string(st->lease_s) + " s" : std::string("permanent");
    if (told && outside.empty() && !too_long)
        told = false;  // an empty element: the router does not know it
    uint32_t ip = 0;
    if (told && (too_long || !ip_parse(outside, &ip) || outside_address_kind(ip) == OUTSIDE_UNUSABLE)) {
        st->logged = "UDP port " + port + " not mapped: UPnP: " + where + " gave an unusable outside address (" +
                     (too_long || !ip_parse(outside, &ip) ? std::string("not an IPv4 address")
                                                          : std::string(unusable_why(ip))) +
                     "); the mapping it holds is removed at the stop";
        out.shown = "no port mapping: unusable outside address";
        // The status no longer claims a mapping, while holding_ stays set for the removal.
        st->via = METHOD_NONE;
        st->external_port = 0;
        st->lease_s = 0;
        return false;
    }
    st->mapped = true;
    st->external_ip = ip;
    st->logged = "UDP port " + port + " mapped by UPnP (" + where + " for " + client + "): outside " +
                 (ip ? ip_text(ip) : std::string("address not told")) + ":" + port + ", lease " + lease_text;
    if (ip && outside_address_kind(ip) == OUTSIDE_PRIVATE)
        st->logged += DOUBLE_NAT;
    return true;
}

// Returns like map_upnp(): a filled st->logged on false means that the gateway answered with
// something unusable.
bool port_mapper::map_natpmp(status* st, std::string* why)
{
    status& out = *st;  // the shown texts as `.shown =` (the menu test reads them from here)
    const std::string port = std::to_string(config_.port);
    natpmp_t p{};
    natpmpresp_t resp{};
    // A gateway of 0 in the config leaves it to the library to find the default one.
    int r = initnatpmp(&p, config_.natpmp_gateway != 0, htonl(config_.natpmp_gateway));
    if (r < 0) {
        *why = std::string("NAT-PMP: ") + natpmp_error(r);
        return false;
    }
    const clock::time_point end = clock::now() + std::chrono::milliseconds(config_.discover_ms);
    // Asks for the same port outside as inside, but the gateway may grant another. The granted one
    // is what gets reported and is later named in the removal.
    r = sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, config_.port, config_.port, config_.lease_s);
    r = r < 0 ? r : natpmp_wait(&p, &resp, end, wake_fd_);
    // Any other type of answer is a failure too, although r is 0 then.
    if (r != 0 || resp.type != NATPMP_RESPTYPE_UDPPORTMAPPING) {
        closenatpmp(&p);
        *why = std::string("NAT-PMP: ") + natpmp_error(r);
        return false;
    }
    const uint16_t outside_port = resp.pnu.newportmapping.mappedpublicport;
    const uint32_t lifetime = resp.pnu.newportmapping.lifetime;
    const in_addr gw{p.gateway};
    char gateway[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &gw, gateway, sizeof gateway);
    // Wider than the test below on purpose: a granted outside port 80 is of no use to players, yet
    // it is held and has to be given back.
    if (outside_port != 0 && lifetime != 0) {
        // Held from here, whatever it is worth: removed at the stop.
        holding_ = METHOD_NATPMP;
        held_port_ = outside_port;
        held_lease_s_ = lifetime;
    }
    // A port below 1024 outside is one no player's game is told to use (and port 0 is none).
    if (outside_port < 1024 || lifetime == 0) {
        closenatpmp(&p);
        st->logged = "UDP port " + port + " not mapped: NAT-PMP (gateway " + gateway + ") granted " +
                     (lifetime == 0 ? std::string("no lease")
                                    : "outside port " + std::to_string(outside_port) + ", which is unusable");
        out.shown = "no port mapping: router gave a bad port";
        return false;
    }
    st->via = METHOD_NATPMP;
    st->external_port = outside_port;
    st->lease_s = lifetime;
    natpmpresp_t addr{};
    uint32_t ip = 0;
    // The address gets a fresh deadline, so one try can take twice discover_ms. Without an answer
    // ip stays 0 and the mapping still counts.
    const clock::time_point addr_end = clock::now() + std::chrono::milliseconds(config_.discover_ms);
    if (sendpublicaddressrequest(&p) >= 0 && natpmp_wait(&p, &addr, addr_end, wake_fd_) == 0 &&
        addr.type == NATPMP_RESPTYPE_PUBLICADDRESS)
        ip = ntohl(addr.pnu.publicaddress.addr.s_addr);
    closenatpmp(&p);
    if (ip != 0 && outside_address_kind(ip) == OUTSIDE_UNUSABLE) {
        st->logged = "UDP port " + port + " not mapped: NAT-PMP (gateway " + gateway +
                     ") gave an unusable outside address (" + unusable_why(ip) +
                     "); the mapping it holds is removed at the stop";
        out.shown = "no port mapping: unusable outside address";
        st->via = METHOD_NONE;
        st->external_port = 0;
        st->lease_s = 0;
        return false;
    }
    st->mapped = true;
    st->external_ip = ip;
    st->logged = "UDP port " + port + " mapped by NAT-PMP (gateway " + gateway + "): outside " +
                 (ip ? ip_text(ip) : std::string("address not told")) + ":" + std::to_string(outside_port) +
                 ", lease " + std::to_string(lifetime) + " s";
    if (ip && outside_address_kind(ip) == OUTSIDE_PRIVATE)
        st->logged += DOUBLE_NAT;
    return true;
}

// Tries UPnP first and NAT-PMP only when UPnP got nothing. On failure the reasons of both are
// joined into one line.
bool port_mapper::map_once(status* st)
{
    status& out = *st;  // the shown texts as `.shown =` (the menu test reads them from here)
    const std::string port = std::to_string(config_.port);
    std::string why;
    if (config_.upnp) {
        if (map_upnp(st, &why))
            return true;
        // The router answered badly (and may hold what it granted): no other way is tried.
        if (!st->logged.empty())
            return false;
    }
    if (config_.natpmp) {
        // A separate status, so that *st is replaced only by a result worth telling.
        status nat;
        std::string nat_why;
        if (map_natpmp(&nat, &nat_why)) {
            *st = nat;
            return true;
        }
        if (!nat.logged.empty()) {
            *st = nat;
            return false;
        }
        if (!nat_why.empty())
            why += (why.empty() ? "" : "; ") + nat_why;
    }
    *st = {};
    st->logged = "UDP port " + port + " not mapped: " + why;
    // The short text depends on the word "refused" in the collected reasons, so rewording those
    // messages changes what the player sees.
    out.shown = why.find("refused") != std::string::npos ? "no port mapping: router refused"
                                                         : "no port mapping: no router answered";
    return false;
}

void port_mapper::unmap()
{
    const std::string port = std::to_string(config_.port);
    status out;
    // The stop already came: the removal gets its own deadline, not cut short by the wake.
    const std::string expire = held_lease_s_ ? "; mapping left to expire with its lease (" +
                                                   std::to_string(held_lease_s_) + " s)"
                                             : std::string("; mapping left to the router (it is permanent)");
    http_url control;
    if (holding_ == METHOD_UPNP && url_parse(held_control_, &control)) {
        // Passes -1 as the wake descriptor, because the eventfd is already readable and would cut
        // this call off before it began.
        const soap_result r = soap_call(control, service_type_, "DeletePortMapping",
                                        "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port +
                                            "</NewExternalPort><NewProtocol>UDP</NewProtocol>",
                                        config_.local_ip, config_.exchange_ms, -1);
        out.logged = r.failed.empty() && r.code == 0 ? "UDP port " + port + " mapping removed (UPnP)"
                     : r.failed.empty() ? "UDP port " + port + " mapping not removed: UPnP " + upnp_error_text(r.code)
                                        : "UDP port " + port + " mapping not removed: UPnP: the router " + r.failed +
                                              expire;
    } else if (holding_ == METHOD_NATPMP) {
        natpmp_t p{};
        natpmpresp_t resp{};
        int r = initnatpmp(&p, config_.natpmp_gateway != 0, htonl(config_.natpmp_gateway));
        if (r >= 0) {
            const uint32_t ms = std::min(config_.discover_ms, config_.exchange_ms);
            // A lifetime of 0 asks the gateway to delete the mapping.
            r = sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, config_.port, held_port_, 0);
            r = r < 0 ? r : natpmp_wait(&p, &resp, clock::now() + std::chrono::milliseconds(ms), -1);
            closenatpmp(&p);
        }
        out.logged = r == 0 ? "UDP port " + port + " mapping removed (NAT-PMP)"
                            : "UDP port " + port + " mapping not removed: NAT-PMP " + natpmp_error(r) + expire;
    } else {
        // Nothing was held, so the last status stays as it is and nothing is reported.
        return;
    }
    holding_ = METHOD_NONE;
    out.shown = "port mapping removed";
    report(out);
}

// The worker's whole life: each round maps or renews, tells the result and sleeps. Both ways out
// of the loop lead to unmap().
void port_mapper::run()
{
    for (;;) {
        status st;
        const bool ok = map_once(&st);
        if (ok) {
            char line[64];
            const char* by = st.via == METHOD_UPNP ? "upnp" : "nat-pmp";
            if (st.external_ip && outside_address_kind(st.external_ip) == OUTSIDE_PRIVATE)
                std::snprintf(line, sizeof line, "%s mapped, another router in front", by);
            else if (st.external_ip)
                std::snprintf(line, sizeof line, "%s mapped %s:%u", by, ip_text(st.external_ip).c_str(),
                              unsigned(st.external_port));
            else
                std::snprintf(line, sizeof line, "%s mapped port %u", by, unsigned(st.external_port));
            st.shown = line;
        }
        // A mapping held before and not renewed: the router may still keep it until its lease
        // ends; removing it at the stop is still tried.
        {
            // The lock ends with this block, because report() takes the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;  // the try was cut short by the stop: nothing to tell
        }
        report(st);
        // Renewed at half the lease granted; a permanent one is left until the stop.
        uint32_t wait_s = ok ? (st.lease_s ? std::max<uint32_t>(st.lease_s / 2, 1) : 0) : RETRY_S;
        // A lease of 3600 s is renewed after 1800, a lease of 1 s after 1, and a failed try is
        // repeated after RETRY_S. A permanent lease gives 0 and sleeps until the stop. The
        // predicate sends the thread back to sleep after a wake without cause.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait_s == 0)
            wake_.wait(lock, [this] { return stopping_; });
        else
            wake_.wait_for(lock, std::chrono::seconds(wait_s), [this] { return stopping_; });
        if (stopping_)
            break;
    }
    // The lock of the loop is gone by now, as unmap() needs the mutex for its report.
    unmap();
}

} // namespace portmap
