// Fuzz target: the list service's requests and the players' page decoder. The input is a sequence
// of [control byte][2-byte length][bytes] records, each a datagram to the service. Control bits
// 0-2 pick one of eight source addresses (IPv4 and IPv6); bit 3 writes the source's valid token
// over bytes 6-21 (so that the proven paths are reached); bit 4 moves the clock on by 7 s and
// expires entries; bit 5 hands the datagram to the latest check's socket instead (as from the
// checked game port when bit 6 is set, the check's nonce written over bytes 6-13), and the checks
// run (the check's socket has a port of its own, so a check of a host that takes introductions
// knocks). Every answer is decoded as a player would. The service must never crash, never send an
// unproven source more bytes than it received, and list only entries whose fields pass the checks.
#include "net/list/list_service.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct checker final : mdlist::datagram_sink {
    size_t bytes = 0;
    static inline uint64_t last_check = 0;
    static inline mdlist::ip_address last_address;
    static inline uint16_t last_port = 0;
    void probe(uint64_t id, const mdlist::ip_address& a, uint16_t p, const uint8_t*, size_t n) override
    {
        if (n != mdlist::PROBE_BYTES)
            abort();  // a check sends nothing larger
        last_check = id, last_address = a, last_port = p;
    }
    static constexpr uint16_t CHECK_PORT = 41000;
    uint16_t probe_port(uint64_t id) override
    {
        last_check = id;  // a check's second socket: its probes come next
        return CHECK_PORT;
    }
    void send(const mdlist::ip_address&, uint16_t, const uint8_t* d, size_t n) override
    {
        bytes += n;
        if (n > mdlist::DATAGRAM_MAX)
            abort();
        mdlist::list_page h;
        static mdlist::listed_game entries[255];
        if (mdlist::message_type(d, n) == mdlist::MSG_LIST && !mdlist::list_decode(d, n, &h, entries, 255))
            abort();  // the service's own pages always decode
        uint64_t nonce = 0;
        mdlist::ip_address a;
        uint16_t port = 0;
        uint8_t result = 0;
        if (mdlist::message_type(d, n) == mdlist::MSG_PUNCH && !mdlist::punch_decode(d, n, &nonce, &a, &port))
            abort();  // a host is told only an address it takes
        if (mdlist::message_type(d, n) == mdlist::MSG_KNOCK &&
            (!mdlist::knock_decode(d, n, &nonce, &port) || port != CHECK_PORT))
            abort();  // a host is asked to send only to a check's own port
        if (mdlist::message_type(d, n) == mdlist::MSG_INTRODUCED &&
            !mdlist::introduced_decode(d, n, &nonce, &a, &port, &result))
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    mdlist::service_config c;
    c.per_address_max = 4;
    c.max_entries = 16;
    mdlist::list_service s(c, key);
    checker::last_check = 0, checker::last_address = 0, checker::last_port = 0;
    uint64_t now = 1000000;
    std::vector<uint8_t> buf;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t ctl = data[at];
        const size_t n = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        buf.assign(data + at + 3, data + at + 3 + n);
        at += 3 + n;
        // Four IPv4 sources and four IPv6 ones (two in one /64: the per-address limit counts it).
        mdlist::ip_address address = 0x08080800u + (ctl & 3);
        if (ctl & 4) {
            uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, uint8_t(ctl & 2), 0, 0, 0, 0, 0, 0, 0, uint8_t(1 + (ctl & 1))};
            address = mdlist::ip_address::from_bytes(v6);
        }
        const uint16_t port = uint16_t(4000 + (ctl & 7));
        if (ctl & 0x10) {
            now += 7000;
            s.expire(now);
        }
        const bool proven = (ctl & 8) && buf.size() >= mdlist::HEADER_BYTES + mdlist::TOKEN_BYTES;
        if (proven)
            s.token(address, port, now, buf.data() + mdlist::HEADER_BYTES);
        checker out;
        if (ctl & 0x20) {
            const bool from_game = (ctl & 0x40) && buf.size() >= mdlist::PROBE_BYTES;
            if (from_game)
                mdlist::put64(buf.data() + mdlist::HEADER_BYTES, checker::last_check);
            s.handle_probe_reply(checker::last_check, buf.data(), buf.size(),
                                 from_game ? checker::last_address : address, from_game ? checker::last_port : port,
                                 now, out);
            s.checks_run(now, out);
            continue;
        }
        s.handle(buf.data(), buf.size(), address, port, now, out);
        if (!proven && out.bytes > buf.size())
            abort();  // a reflection
        // Decoding the datagram as a page or an announcement must not crash either.
        mdlist::list_page h;
        static mdlist::listed_game entries[255];
        mdlist::list_decode(buf.data(), buf.size(), &h, entries, 255);
        uint8_t token[mdlist::TOKEN_BYTES];
        uint64_t nonce = 0;
        uint16_t game_port = 0;
        mdlist::game_info info;
        mdlist::announce_decode(buf.data(), buf.size(), token, &nonce, &game_port, &info);
        uint8_t echo[mdlist::PROBE_BYTES], reach = 0;
        mdlist::probe_answer(buf.data(), buf.size(), echo);
        mdlist::reach_decode(buf.data(), buf.size(), &nonce, &reach);
        mdlist::ip_address a;
        uint16_t other_port = 0;
        uint8_t flags = 0;
        mdlist::announce_decode(buf.data(), buf.size(), token, &nonce, &game_port, &info, &flags);
        mdlist::intro_decode(buf.data(), buf.size(), token, &nonce, &a, &other_port);
        mdlist::introduced_decode(buf.data(), buf.size(), &nonce, &a, &other_port, &reach);
        mdlist::punch_decode(buf.data(), buf.size(), &nonce, &a, &other_port);
        mdlist::knock_decode(buf.data(), buf.size(), &nonce, &other_port);
    }
    if (s.size() > c.max_entries)
        abort();
    for (const mdlist::listed_game& g : s.games())
        if (!mdlist::info_valid(g.info) || g.port == 0)
            abort();
    return 0;
}
