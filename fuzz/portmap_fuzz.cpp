// Fuzz target: what the port mapper takes from a home router. The first byte picks the answer:
//   0 an HTTP answer (the description's or a SOAP call's), read as it comes in pieces whose sizes
//     the second byte sets, then the close; its cap from bits 4-5 of the first byte
//   1 an SSDP answer from 198.18.0.1 (its LOCATION)
//   2 a device description fetched from http://198.18.0.1:5000/desc.xml
//   3 a SOAP answer: a fault's errorCode and GetExternalIPAddress's NewExternalIPAddress
//   4 a NAT-PMP answer, as the library reads it from the gateway's socket (a loopback datagram
//     from a socket of the target's own; the request it answers from bits 4-5)
// Checks: an answer read whole has a status of 3 digits and a body within the cap; a location and
// a control URL lie on the router that answered, with a port and a path of printable characters;
// a service type has no character that could break out of the SOAP text; element texts keep to
// their bound; a NAT-PMP answer taken has one of the types a request gets.
#include "net/portmap/portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <natpmp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t ROUTER_IP = 0xC6120001;  // 198.18.0.1

[[noreturn]] void portmap_fail(const char* what)
{
    std::fprintf(stderr, "portmap_fuzz: %s\n", what);
    std::abort();
}

void check_url(const portmap::http_url& u)
{
    if (u.ip != ROUTER_IP)
        portmap_fail("a URL on another host was taken");
    if (u.port == 0 || u.path.empty() || u.path[0] != '/')
        portmap_fail("a URL without a port or a path was taken");
    for (char c : u.path)
        if (c <= ' ' || c > '~')
            portmap_fail("a URL path with a character a request line cannot carry");
}

void http_answer(const std::string& text, uint8_t piece, size_t cap)
{
    portmap::http_answer_reader reader(cap);
    portmap::http_answer a;
    size_t at = 0;
    const size_t step = size_t(piece % 64) + 1;
    for (;;) {
        const size_t n = std::min({step, text.size() - at, reader.room()});
        bool done = false;
        const std::string failed = reader.take(text.data() + at, n, &a, &done);
        at += n;
        if (!failed.empty())
            return;
        if (done) {
            if (a.status < 0 || a.status > 999)
                portmap_fail("status out of range");
            if (a.body.size() > cap)
                portmap_fail("a body past its cap");
            return;
        }
        if (n == 0)
            portmap_fail("the close left the reader wanting more");
    }
}

// The NAT-PMP library reads the answer with recvfrom from the gateway's address.
struct natpmp_sockets {
    int gateway = -1, game = -1;
    sockaddr_in game_addr{};
    natpmp_sockets()
    {
        gateway = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        game = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        game_addr.sin_family = AF_INET;
        game_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof game_addr;
        if (gateway < 0 || game < 0 || ::bind(game, reinterpret_cast<sockaddr*>(&game_addr), sizeof game_addr) != 0 ||
            ::getsockname(game, reinterpret_cast<sockaddr*>(&game_addr), &len) != 0)
            portmap_fail("no loopback sockets");
    }
};

void natpmp_answer(const std::string& text, uint8_t request)
{
    static natpmp_sockets s;
    if (::sendto(s.gateway, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&s.game_addr),
                 sizeof s.game_addr) != ssize_t(text.size()))
        return;  // longer than a datagram
    natpmp_t p{};
    p.s = s.game;
    p.gateway = htonl(INADDR_LOOPBACK);
    p.has_pending_request = 1;
    p.pending_request[1] = uint8_t(request % 3);  // public address, UDP or TCP mapping
    p.pending_request_len = request % 3 ? 12 : 2;
    p.try_number = 1;
    gettimeofday(&p.retry_time, nullptr);
    p.retry_time.tv_sec += 3600;  // no resend while the answer is read
    natpmpresp_t resp{};
    const int r = readnatpmpresponseorretry(&p, &resp);
    if (r == 0 && resp.type != NATPMP_RESPTYPE_PUBLICADDRESS && resp.type != NATPMP_RESPTYPE_UDPPORTMAPPING &&
        resp.type != NATPMP_RESPTYPE_TCPPORTMAPPING)
        portmap_fail("a NAT-PMP answer of no known type was taken");
    char drain[1];
    while (::recv(s.game, drain, sizeof drain, MSG_DONTWAIT) >= 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (pick % 5) {
    case 0: {
        const size_t caps[] = {portmap::DESCRIPTION_MAX, portmap::CONTROL_ANSWER_MAX, 1024, 16};
        http_answer(text, data[1], caps[(pick >> 4) & 3]);
        break;
    }
    case 1: {
        portmap::http_url u;
        if (portmap::ssdp_location(text, ROUTER_IP, &u))
            check_url(u);
        break;
    }
    case 2: {
        portmap::http_url desc;
        desc.ip = ROUTER_IP;
        desc.port = 5000;
        desc.path = "/desc.xml";
        portmap::http_url control;
        std::string service;
        if (portmap::description_service(text, desc, &control, &service)) {
            check_url(control);
            if (service.empty())
                portmap_fail("an empty service type was taken");
            for (char c : service)
                if (c <= ' ' || c > '~' || c == '"' || c == '<' || c == '>' || c == '&' || c == '\\')
                    portmap_fail("a service type that breaks the SOAP text was taken");
        }
        break;
    }
    case 3: {
        const int code = portmap::soap_fault_code(text);
        if (code < -1 || code > 999999)
            portmap_fail("a fault code past 6 digits");
        std::string outside;
        bool too_long = false;
        if (portmap::element_text(text, "NewExternalIPAddress", 64, &outside, &too_long) &&
            (too_long || outside.size() > 64))
            portmap_fail("an element text past its bound");
        break;
    }
    default:
        natpmp_answer(text, uint8_t(pick >> 4));
        break;
    }
    return 0;
}
