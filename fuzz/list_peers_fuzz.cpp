// Fuzz target: the two sides that speak to list services, each against a service this target plays
// on loopback (a UDP socket of its own) from the input. The service echoes the nonce of the latest
// QUERY or ANNOUNCE it got. Byte 0 picks the side:
//   even: a player's query (mdlist::list_query): each following record answers the query's latest
//         datagram;
//   odd:  a game's announcer (mdlist::list_announcer): each record answers its latest announcement,
//         or goes to its ping port, or comes from a stranger's socket.
// Records: [kind][length][bytes]. kind bits 0-1: 0 a LIST page built from the bytes (generation,
// page, pages, then entries of [address byte][port byte][transport][level][players][max][name
// length][name]), 1 a CHALLENGE with the bytes as token, 2 for the announcer an ACCEPTED with the
// bytes as token, lifetime and period (a FULL with the first byte as reason when bit 2 is set), for
// the query the raw bytes, 3 the raw bytes (a PING for the announcer when bit 2 is set); bit 3 the
// reply comes from the stranger; bit 4 it carries a nonce other than the one echoed.
// Checks: every request carries a nonce of its own (a fresh one each time), and a token the
// service gave (or none); the merged list has one entry per (address, port, transport), only games the service
// listed, each with fields a list takes; answers from a stranger or with a wrong nonce change
// nothing; the announcer's announcements all decode and carry the token the service gave last once
// it answered that challenge, it answers no more pings than it got, and it says goodbye with the
// service's last token exactly when it was given one (an answer counts once: one with the nonce of
// an announcement already answered, or of an earlier one, gives nothing).
#include "net/list/list_client.h"
#include "net/list/list_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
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

using token_t = std::array<uint8_t, mdlist::TOKEN_BYTES>;

token_t token_of(const std::vector<uint8_t>& b)
{
    token_t t{};
    if (!b.empty())
        std::memcpy(t.data(), b.data(), std::min(b.size(), t.size()));
    return t;
}

std::vector<uint8_t> challenge(const token_t& token, uint64_t nonce)
{
    std::vector<uint8_t> out(mdlist::DATAGRAM_MAX);
    out.resize(mdlist::challenge_encode(out.data(), token.data(), nonce));
    return out;
}

// The nonce the service echoes: the one of the request it answers, or another for a forged answer.
uint64_t echoed(uint64_t nonce, const record& r) { return (r.kind & 16) ? nonce ^ 1 : nonce; }

// Tokens a request may carry: none (all zero) or one the service gave.
void check_token(const token_t& t, const std::set<token_t>& given)
{
    if (t != token_t{} && !given.count(t))
        std::abort();
}

void query(const sockets& s, const std::vector<record>& rs)
{
    std::vector<mdlist::listed_game> got;
    std::thread asker([&] { got = mdlist::list_query({{LOOPBACK, s.service_port}}, 100); });
    size_t entries = 0;
    uint16_t client = 0;
    uint64_t nonce = 0;
    std::set<uint64_t> nonces;  // of every query
    std::set<token_t> given;
    std::set<std::tuple<mdlist::ip_address, uint16_t, uint8_t>> listed;  // games in the service's own pages
    auto note_list = [&](const std::vector<uint8_t>& page) {
        mdlist::list_page h;
        std::vector<mdlist::listed_game> e(255);
        if (mdlist::message_type(page.data(), page.size()) == mdlist::MSG_LIST &&
            mdlist::list_decode(page.data(), page.size(), &h, e.data(), e.size()))
            for (size_t k = 0; k < h.count; ++k)
                listed.insert({e[k].address, e[k].port, e[k].info.transport});
    };
    // True for a query (checked); anything else is a late datagram of an earlier run.
    auto check = [&](const datagram& x) {
        if (mdlist::message_type(x.bytes.data(), x.bytes.size()) != mdlist::MSG_QUERY)
            return false;
        if (x.bytes.size() != mdlist::QUERY_BYTES)
            std::abort();
        const uint64_t n = mdlist::nonce_of(x.bytes.data(), mdlist::MSG_QUERY);
        if (!nonces.insert(n).second)
            std::abort();  // a fresh nonce for every query
        nonce = n;
        token_t t;
        std::memcpy(t.data(), x.bytes.data() + mdlist::HEADER_BYTES, t.size());
        check_token(t, given);
        return true;
    };
    datagram d;
    for (const record& r : rs) {
        if (receive(s.service, d, REPLY_WAIT_MS) && check(d))
            client = d.from;
        if (client == 0)
            break;
        const bool genuine = !(r.kind & 8);
        std::vector<uint8_t> reply;
        switch (r.kind & 3) {
        case 0: reply = list_page(r.bytes, &entries); break;
        case 1:
            reply = challenge(token_of(r.bytes), echoed(nonce, r));
            if (genuine && !(r.kind & 16))
                given.insert(token_of(r.bytes));
            break;
        default: reply = r.bytes; break;
        }
        if (genuine)
            note_list(reply);
        send_to(genuine ? s.service : s.stranger, client, reply);
    }
    asker.join();
    while (receive(s.service, d, 0))
        check(d);
    std::set<std::tuple<mdlist::ip_address, uint16_t, uint8_t>> keys;
    for (const mdlist::listed_game& g : got) {
        const std::tuple<mdlist::ip_address, uint16_t, uint8_t> key{g.address, g.port, g.info.transport};
        if (!keys.insert(key).second)
            std::abort();  // one entry per game
        if (!listed.count(key))
            std::abort();  // only what the service listed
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
    token_t token{};  // the last the service gave
    bool answered = true;  // an announcement carried the token since the last challenge gave it
    std::set<token_t> given;
    uint64_t nonce = 0;
    std::vector<uint64_t> nonces;  // of the announcements, in order
    size_t spent = 0;              // answers were taken for the announcements before this one
    // True when the announcer takes a genuine answer to the latest announcement read (then spent).
    auto take = [&] {
        const size_t at = size_t(std::find(nonces.begin(), nonces.end(), nonce) - nonces.begin());
        if (at >= nonces.size() || at < spent || at + mdlist::list_announcer::RECENT < nonces.size())
            return false;
        spent = at + 1;
        return true;
    };
    uint16_t announcer = 0;
    uint32_t pings = 0, pongs = 0;
    constexpr uint32_t SYNC = 0x5E5E5E5Eu;  // the nonce of the last ping, sent after every answer
    bool synced = false;
    datagram d;
    // Returns the token of an announcement (decoded and checked); nullopt for other messages.
    auto check = [&](const datagram& x) -> std::optional<token_t> {
        const uint8_t type = mdlist::message_type(x.bytes.data(), x.bytes.size());
        if (type == mdlist::MSG_ANNOUNCE) {
            token_t t;
            uint64_t n = 0;
            uint16_t port = 0;
            mdlist::game_info info;
            if (!mdlist::announce_decode(x.bytes.data(), x.bytes.size(), t.data(), &n, &port, &info) || port != 2000)
                std::abort();
            if (std::find(nonces.begin(), nonces.end(), n) != nonces.end())
                std::abort();  // a fresh nonce for every announcement
            nonces.push_back(n);
            nonce = n;
            // An announcement sent before the last answer arrived may still carry an earlier token.
            check_token(t, given);
            if (t == token)
                answered = true;
            return t;
        }
        if (type == mdlist::MSG_PONG && x.bytes.size() == mdlist::PING_BYTES) {
            if (mdlist::get32(x.bytes.data() + mdlist::HEADER_BYTES) == SYNC)
                synced = true;
            else
                ++pongs;
        }
        return std::nullopt;
    };
    for (const record& r : rs) {
        if (receive(s.service, d, REPLY_WAIT_MS) && check(d))
            announcer = d.from;
        if (announcer == 0)
            break;
        const bool stranger = (r.kind & 8) != 0;
        const bool genuine = !stranger && !(r.kind & 16);
        std::vector<uint8_t> reply(mdlist::DATAGRAM_MAX);
        uint16_t to = announcer;
        switch (r.kind & 3) {
        case 1:
            reply = challenge(token_of(r.bytes), echoed(nonce, r));
            if (genuine && take()) {
                token = token_of(r.bytes);
                given.insert(token);
                answered = false;
            }
            break;
        case 2:
            if (r.kind & 4) {
                reply.resize(mdlist::full_encode(reply.data(), echoed(nonce, r), r.bytes.empty() ? 0 : r.bytes[0]));
                if (genuine)
                    take();
            } else {
                uint8_t f[4] = {};
                for (size_t k = 0; k < 4 && mdlist::TOKEN_BYTES + k < r.bytes.size(); ++k)
                    f[k] = r.bytes[mdlist::TOKEN_BYTES + k];
                const token_t t = token_of(r.bytes);
                reply.resize(mdlist::accepted_encode(reply.data(), echoed(nonce, r), t.data(), mdlist::get16(f),
                                                     mdlist::get16(f + 2)));
                if (genuine && take()) {
                    token = t;
                    given.insert(t);
                    answered = true;
                }
            }
            break;
        default:
            if (r.kind & 4) {
                reply.assign(mdlist::PING_BYTES, 0);
                mdlist::header_put(reply.data(), mdlist::MSG_PING);
                to = a.ping_port();
                ++pings;
            } else {
                reply = r.bytes;
                // Raw bytes may form a ping too (the announcer's own port is its ping port).
                if (mdlist::message_type(reply.data(), reply.size()) == mdlist::MSG_PING &&
                    reply.size() == mdlist::PING_BYTES) {
                    if (mdlist::get32(reply.data() + mdlist::HEADER_BYTES) == SYNC)
                        continue;
                    ++pings;
                }
            }
            break;
        }
        send_to(stranger ? s.stranger : s.service, to, reply);
    }
    // The announcer answers a challenge at once: the last token, when a challenge gave it, is in an
    // announcement before the stop.
    for (int waited = 0; !answered && waited < 5000; waited += 50)
        while (!answered && receive(s.service, d, 50))
            check(d);
    if (!answered)
        std::abort();
    if (announcer != 0) {
        // A ping behind every answer: its pong comes once the announcer has read them all.
        std::vector<uint8_t> ping(mdlist::PING_BYTES);
        mdlist::header_put(ping.data(), mdlist::MSG_PING);
        mdlist::put32(ping.data() + mdlist::HEADER_BYTES, SYNC);
        send_to(s.service, announcer, ping);
        for (int waited = 0; !synced && waited < 5000; waited += 50)
            while (!synced && receive(s.service, d, 50))
                check(d);
        if (!synced)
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
                std::memcmp(d.bytes.data() + mdlist::HEADER_BYTES, token.data(), token.size()) != 0)
                std::abort();  // a goodbye with the service's own last token only
            ++goodbyes;
        }
    if (goodbyes > 0 && given.empty())
        std::abort();
    if (!given.empty() && goodbyes == 0)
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
