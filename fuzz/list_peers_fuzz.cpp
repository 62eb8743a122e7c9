// Fuzz target: the two sides that speak to list services, each against a service this target plays
// on loopback (a UDP socket of its own) from the input. Byte 0 picks the side:
//   even: a player's query (mdlist::list_query): each following record answers the query's latest
//         datagram;
//   odd:  a game's announcer (mdlist::list_announcer): each record answers its latest announcement,
//         or goes to its ping port when none came, or comes from a stranger's socket.
// Records: [kind][length][bytes]. kind bits 0-1: 0 a LIST page built from the bytes (generation,
// page, pages, then entries of [address byte][port byte][transport][level][players][max][name
// length][name]), 1 a CHALLENGE with the bytes as token, 2 an ACCEPTED with the bytes as its
// fields (announcer) / the raw bytes (query), 3 the raw bytes (a PING for the announcer when bit 2
// is set); bit 3 the reply comes from the stranger.
// Checks: the merged list has one entry per (address, port, transport), each with fields a list
// takes; the announcer's announcements all decode and carry the token the service gave last (none
// before), a stranger's challenge changes nothing, it answers no more pings than it got, and it
// says goodbye with the service's token exactly when it was given one.
#include "net/list/list_client.h"
#include "net/list/list_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001u;
constexpr int REPLY_WAIT_MS = 30;

int bound_socket(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    *port = ntohs(a.sin_port);
    return fd;
}

struct datagram {
    std::vector<uint8_t> bytes;
    uint16_t from = 0;
};

// The next datagram to fd within ms; false when none came.
bool receive(int fd, datagram& d, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return false;
    uint8_t buf[mdlist::DATAGRAM_MAX + 1];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    d.bytes.assign(buf, buf + n);
    d.from = ntohs(from.sin_port);
    return true;
}

void send_to(int fd, uint16_t port, const std::vector<uint8_t>& b)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(LOOPBACK);
    ::sendto(fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

struct sockets {
    int service = -1, stranger = -1;
    uint16_t service_port = 0, stranger_port = 0;
    sockets()
    {
        service = bound_socket(&service_port);
        stranger = bound_socket(&stranger_port);
    }
};

struct record {
    uint8_t kind = 0;
    std::vector<uint8_t> bytes;
};

std::vector<record> records(const uint8_t* data, size_t size)
{
    std::vector<record> out;
    size_t at = 0;
    while (at + 3 <= size && out.size() < 64) {
        record r;
        r.kind = data[at];
        const size_t n = std::min<size_t>(size_t(data[at + 1]) | size_t(data[at + 2]) << 8, size - at - 3);
        r.bytes.assign(data + at + 3, data + at + 3 + std::min<size_t>(n, mdlist::DATAGRAM_MAX));
        out.push_back(std::move(r));
        at += 3 + n;
    }
    return out;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k)
        v = v << 8 | (at + k < b.size() ? b[at + k] : 0);
    return v;
}

// A LIST page from the record's bytes; the count of entries it holds in *entries.
std::vector<uint8_t> list_page(const std::vector<uint8_t>& b, size_t* entries)
{
    std::vector<uint8_t> out(mdlist::DATAGRAM_MAX);
    mdlist::header_put(out.data(), mdlist::MSG_LIST);
    size_t n = mdlist::HEADER_BYTES;
    const uint32_t generation = be32(b, 0);
    const uint16_t page = uint16_t(b.size() > 4 ? b[4] % 4 : 0), pages = uint16_t(b.size() > 5 ? 1 + b[5] % 4 : 1);
    for (int k = 3; k >= 0; --k)
        out[n++] = uint8_t(generation >> (8 * k));
    out[n++] = uint8_t(page >> 8), out[n++] = uint8_t(page);
    out[n++] = uint8_t(pages >> 8), out[n++] = uint8_t(pages);
    const size_t count_at = n++;
    uint8_t count = 0;
    for (size_t at = 6; at + 7 <= b.size() && count < 255;) {
        mdlist::listed_game g;
        g.address = 0xC6120000u | b[at];
        g.port = uint16_t(1000 + b[at + 1] % 8);
        g.ping_port = uint16_t(g.port + 1);
        g.info.transport = b[at + 2];
        g.info.level = b[at + 3];
        g.info.players = b[at + 4];
        g.info.max_players = b[at + 5];
        const size_t len = std::min<size_t>(b[at + 6] % 32, b.size() - at - 7);
        std::memcpy(g.info.name, b.data() + at + 7, len);
        at += 7 + len;
        if (n + mdlist::ENTRY_FIXED + mdlist::NAME_BYTES_MAX > out.size())
            break;
        n += mdlist::entry_encode(out.data() + n, g);
        ++count;
    }
    out[count_at] = count;
    out.resize(n);
    *entries += count;
    return out;
}

std::vector<uint8_t> token_message(uint8_t type, const std::vector<uint8_t>& b)
{
    uint8_t token[mdlist::TOKEN_BYTES] = {};
    if (!b.empty())
        std::memcpy(token, b.data(), std::min(b.size(), sizeof token));
    std::vector<uint8_t> out(mdlist::DATAGRAM_MAX);
    out.resize(mdlist::token_message_encode(out.data(), type, token));
    return out;
}

void query(const sockets& s, const std::vector<record>& rs)
{
    std::vector<mdlist::listed_game> got;
    std::thread asker([&] { got = mdlist::list_query({{LOOPBACK, s.service_port}}, 100); });
    size_t entries = 0;
    uint16_t client = 0;
    datagram d;
    for (const record& r : rs) {
        if (receive(s.service, d, REPLY_WAIT_MS))
            client = d.from;
        if (client == 0)
            break;
        std::vector<uint8_t> reply;
        switch (r.kind & 3) {
        case 0: reply = list_page(r.bytes, &entries); break;
        case 1: reply = token_message(mdlist::MSG_CHALLENGE, r.bytes); break;
        default: reply = r.bytes; break;
        }
        send_to((r.kind & 8) ? s.stranger : s.service, client, reply);
    }
    asker.join();
    while (receive(s.service, d, 0)) {
    }
    std::set<std::tuple<uint32_t, uint16_t, uint8_t>> keys;
    for (const mdlist::listed_game& g : got) {
        if (!keys.insert({g.address, g.port, g.info.transport}).second)
            std::abort(); // one entry per game
        if (!mdlist::info_valid(g.info))
            std::abort();
    }
}

void announce(const sockets& s, const std::vector<record>& rs, uint8_t fields)
{
    mdlist::list_announcer a;
    mdlist::list_announcer::config c;
    c.services = {{LOOPBACK, s.service_port}};
    c.bind_address = LOOPBACK;
    c.game_port = 2000;
    c.change_check_ms = 5;
    c.info = [fields] {
        mdlist::game_info g;
        g.level = uint8_t(fields % 8);
        g.players = uint8_t(fields % 5);
        std::strcpy(g.name, "Fuzz");
        return g;
    };
    if (!a.start(c))
        std::abort();
    uint8_t token[mdlist::TOKEN_BYTES] = {};
    bool given = false;
    uint16_t announcer = 0;
    uint32_t pings = 0, pongs = 0;
    datagram d;
    auto check = [&](const datagram& x) {
        const uint8_t type = mdlist::message_type(x.bytes.data(), x.bytes.size());
        if (type == mdlist::MSG_ANNOUNCE) {
            uint8_t t[mdlist::TOKEN_BYTES];
            uint16_t port = 0;
            mdlist::game_info info;
            if (!mdlist::announce_decode(x.bytes.data(), x.bytes.size(), t, &port, &info) || port != 2000)
                std::abort();
            // An announcement sent before the last challenge arrived may still carry the one before:
            // only "none before any" is certain.
            if (!given && std::memcmp(t, token, sizeof t) != 0)
                std::abort();
        } else if (type == mdlist::MSG_PONG) {
            ++pongs;
        }
    };
    for (const record& r : rs) {
        if (receive(s.service, d, REPLY_WAIT_MS)) {
            announcer = d.from;
            check(d);
        }
        if (announcer == 0)
            break;
        const bool stranger = (r.kind & 8) != 0;
        std::vector<uint8_t> reply;
        uint16_t to = announcer;
        switch (r.kind & 3) {
        case 1:
            reply = token_message(mdlist::MSG_CHALLENGE, r.bytes);
            if (!stranger) {
                std::memset(token, 0, sizeof token);
                if (!r.bytes.empty())
                    std::memcpy(token, r.bytes.data(), std::min(r.bytes.size(), sizeof token));
                given = true;
            }
            break;
        case 2: {
            reply.assign(mdlist::ACCEPTED_BYTES, 0);
            mdlist::header_put(reply.data(), mdlist::MSG_ACCEPTED);
            for (size_t k = 0; k < 4 && k < r.bytes.size(); ++k)
                reply[mdlist::HEADER_BYTES + k] = r.bytes[k];
            break;
        }
        default:
            if (r.kind & 4) {
                reply.assign(mdlist::PING_BYTES, 0);
                mdlist::header_put(reply.data(), mdlist::MSG_PING);
                to = a.ping_port();
                ++pings;
            } else {
                reply = r.bytes;
            }
            break;
        }
        send_to(stranger ? s.stranger : s.service, to, reply);
    }
    // The last token given is in an announcement before the stop (it answers a challenge at once).
    if (given) {
        bool answered = false;
        for (int waited = 0; !answered && waited < 5000; waited += 50)
            while (!answered && receive(s.service, d, 50)) {
                check(d);
                uint8_t t[mdlist::TOKEN_BYTES];
                uint16_t port = 0;
                mdlist::game_info info;
                answered = mdlist::announce_decode(d.bytes.data(), d.bytes.size(), t, &port, &info) &&
                           std::memcmp(t, token, sizeof t) == 0;
            }
        if (!answered)
            std::abort();
    }
    a.stop();
    // What is left: announcements, pongs (to the sender of the ping), and the goodbyes.
    uint32_t goodbyes = 0;
    for (int fd : {s.service, s.stranger})
        while (receive(fd, d, fd == s.service ? 5 : 0)) {
            check(d);
            if (mdlist::message_type(d.bytes.data(), d.bytes.size()) != mdlist::MSG_GOODBYE)
                continue;
            if (fd != s.service || d.bytes.size() != mdlist::GOODBYE_BYTES ||
                std::memcmp(d.bytes.data() + mdlist::HEADER_BYTES, token, sizeof token) != 0)
                std::abort(); // a goodbye with the service's own last token only
            ++goodbyes;
        }
    if (goodbyes > 0 && !given)
        std::abort();
    if (given && goodbyes == 0)
        std::abort();
    if (pongs > pings)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const sockets s;
    if (size < 1 || size > 4096)
        return 0;
    const std::vector<record> rs = records(data + 1, size - 1);
    if (data[0] & 1)
        announce(s, rs, data[0]);
    else
        query(s, rs);
    return 0;
}
