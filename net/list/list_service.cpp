#include "net/list/list_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace mdlist {

namespace {

constexpr size_t BUCKETS = 4096;
constexpr uint64_t TOKEN_SLOT_MS = 30000;  // a token is good for its slot and the next one

std::string key_of(const ip_address& address, uint16_t port)
{
    std::string k(reinterpret_cast<const char*>(address.b), ADDRESS_BYTES);
    k.push_back(char(port >> 8));
    k.push_back(char(port));
    return k;
}

uint64_t first64(const ip_address& a)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | a.b[i];
    return v;
}

// What the per-address and per-network limits count: an IPv4 address and its /24; an IPv6 /64
// (one subscriber's addresses) and its /48. IPv4 keys carry ffffffff in their top half, which no
// IPv6 unicast prefix has.
uint64_t unit_of(const ip_address& a) { return a.is_v4() ? 0xffffffff00000000ull | a.v4() : first64(a); }
uint64_t network_of(const ip_address& a)
{
    return a.is_v4() ? 0xffffffff00000000ull | a.v4() >> 8 : first64(a) & 0xffffffffffff0000ull;
}

bool in(uint32_t a, uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool in6(const ip_address& a, std::initializer_list<uint8_t> prefix, int bits)
{
    const uint8_t* p = prefix.begin();
    for (int i = 0; i < bits; i += 8) {
        const int n = std::min(8, bits - i);
        const uint8_t mask = uint8_t(0xff << (8 - n));
        if ((a.b[i / 8] & mask) != (p[i / 8] & mask))
            return false;
    }
    return true;
}

// Compares two tokens in a time that does not depend on where they differ.
bool token_equal(const uint8_t* x, const uint8_t* y)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < TOKEN_BYTES; ++i)
        diff |= uint8_t(x[i] ^ y[i]);
    return diff == 0;
}

} // namespace

bool address_impossible(const ip_address& address)
{
    if (!address.is_v4()) {
        static const uint8_t zero[16] = {};
        return std::memcmp(address.b, zero, 16) == 0 || address.b[0] == 0xff;
    }
    const uint32_t a = address.v4();
    return in(a, 0x00000000, 8) || in(a, 0xe0000000, 4) || in(a, 0xf0000000, 4);
}

bool address_private(const ip_address& address)
{
    if (!address.is_v4()) {
        static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(address.b, one, 16) == 0 || in6(address, {0xfe, 0x80}, 10) ||
               in6(address, {0xfc}, 7) || in6(address, {0x20, 0x01, 0x0d, 0xb8}, 32) ||
               in6(address, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48) || address_impossible(address);
    }
    const uint32_t a = address.v4();
    return in(a, 0x7f000000, 8) || in(a, 0x0a000000, 8) || in(a, 0xac100000, 12) || in(a, 0xc0a80000, 16) ||
           in(a, 0xa9fe0000, 16) || in(a, 0x64400000, 10) || in(a, 0xc0000000, 24) || in(a, 0xc0000200, 24) ||
           in(a, 0xc6120000, 15) || in(a, 0xc6336400, 24) || in(a, 0xcb007100, 24) || address_impossible(address);
}

list_service::list_service(const service_config& config, const uint8_t key[16])
    : config_(config), by_game_(64, game_key_hash::of(key)), buckets_(BUCKETS)
{
    std::memcpy(key_, key, sizeof key_);
}

list_service::game_key list_service::game_key_of(const ip_address& address, uint16_t game_port)
{
    game_key k{};
    std::memcpy(k.b, address.b, ADDRESS_BYTES);
    put32(k.b + ADDRESS_BYTES, address.scope);
    put16(k.b + ADDRESS_BYTES + 4, game_port);
    return k;
}

void list_service::index_add(entry& e) { by_game_.emplace(game_key_of(e.game.address, e.game.port), &e); }

void list_service::index_drop(entry& e)
{
    const auto [first, last] = by_game_.equal_range(game_key_of(e.game.address, e.game.port));
    for (auto i = first; i != last; ++i)
        if (i->second == &e) {
            by_game_.erase(i);
            return;
        }
}

list_service::entry* list_service::find_game(const ip_address& address, uint16_t game_port)
{
    // Several announcers of one address may name the same game port: one that takes
    // introductions is taken before one that does not (a table scan took whichever it met first).
    entry* found = nullptr;
    const auto [first, last] = by_game_.equal_range(game_key_of(address, game_port));
    for (auto i = first; i != last; ++i) {
        entry* e = i->second;
        if (e->game.address != address || e->game.port != game_port)
            continue;
        if (e->punch)
            return e;
        if (found == nullptr)
            found = e;
    }
    return found;
}

std::unordered_map<std::string, list_service::entry>::iterator
list_service::remove(std::unordered_map<std::string, entry>::iterator it)
{
    const ip_address a = it->second.game.address;
    index_drop(it->second);
    it = entries_.erase(it);
    forget(a);
    pages_dirty_ = true, ++changes_;
    return it;
}

void list_service::token(const ip_address& address, uint16_t port, uint64_t now_ms, uint8_t out[TOKEN_BYTES]) const
{
    uint8_t m[ADDRESS_BYTES + 2 + 8 + 1];
    std::memcpy(m, address.b, ADDRESS_BYTES);
    put16(m + ADDRESS_BYTES, port);
    const uint64_t slot = now_ms / TOKEN_SLOT_MS;
    for (int i = 0; i < 8; ++i)
        m[ADDRESS_BYTES + 2 + i] = uint8_t(slot >> (8 * i));
    // Two hashes with different domain bytes make the 16 bytes.
    m[sizeof m - 1] = 1;
    const uint64_t a = siphash24(key_, m, sizeof m);
    m[sizeof m - 1] = 2;
    const uint64_t b = siphash24(key_, m, sizeof m);
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(a >> (8 * i));
        out[8 + i] = uint8_t(b >> (8 * i));
    }
}

void list_service::accepted_token(const ip_address& address, uint16_t port, uint64_t nonce, uint64_t now_ms,
                                  uint8_t out[TOKEN_BYTES]) const
{
    uint8_t m[ADDRESS_BYTES + 2 + 8 + 8 + 1];
    std::memcpy(m, address.b, ADDRESS_BYTES);
    put16(m + ADDRESS_BYTES, port);
    put64(m + ADDRESS_BYTES + 2, now_ms / TOKEN_SLOT_MS);
    put64(m + ADDRESS_BYTES + 10, nonce);
    // Domain bytes of their own: never the time-slot token of any address.
    m[sizeof m - 1] = 3;
    const uint64_t a = siphash24(key_, m, sizeof m);
    m[sizeof m - 1] = 4;
    const uint64_t b = siphash24(key_, m, sizeof m);
    put64(out, a);
    put64(out + 8, b);
}

bool list_service::token_valid(const uint8_t* t, const ip_address& address, uint16_t port, uint64_t now_ms) const
{
    uint8_t expected[TOKEN_BYTES];
    for (uint64_t back = 0; back <= TOKEN_SLOT_MS; back += TOKEN_SLOT_MS) {
        if (now_ms < back)
            break;
        token(address, port, now_ms - back, expected);
        uint8_t diff = 0;
        for (size_t i = 0; i < TOKEN_BYTES; ++i)
            diff |= uint8_t(expected[i] ^ t[i]);
        if (diff == 0)
            return true;
    }
    return false;
}

bool list_service::take(level& l, double rate, double burst, uint64_t now_ms)
{
    if (l.at_ms == 0)
        l.tokens = float(burst);
    else if (now_ms > l.at_ms)
        l.tokens = float(std::min(burst, double(l.tokens) + double(now_ms - l.at_ms) * rate / 1000.0));
    l.at_ms = std::max<uint64_t>(now_ms, 1);
    if (l.tokens < 1)
        return false;
    l.tokens -= 1;
    return true;
}

list_service::bucket& list_service::bucket_of(const ip_address& address)
{
    uint8_t m[8];
    put64(m, unit_of(address));
    return buckets_[siphash24(key_, m, sizeof m) % BUCKETS];
}

void list_service::challenge(const ip_address& address, uint16_t port, uint64_t nonce, bool for_query, uint64_t now_ms,
                             datagram_sink& out)
{
    // While the socket is behind, no challenge: a flood of unproven requests then costs only its
    // reading and its token check (no hash of a bucket, no send), so that the announcements of
    // listed servers waiting in the queue are read before it overflows. A server or player asks
    // again (its resend) and is challenged once the queue has drained.
    if (behind_) {
        ++stats_.shed;
        return;
    }
    // The source's own limit first: a source past it takes nothing from the totals.
    if (!take(bucket_of(address).challenge, config_.challenge_rate, config_.challenge_burst, now_ms) ||
        !(for_query ? take(total_query_challenges_, config_.query_challenge_total_rate,
                           config_.query_challenge_total_burst, now_ms)
                    : take(total_challenges_, config_.challenge_total_rate, config_.challenge_total_burst, now_ms))) {
        ++stats_.rate_limited;
        return;
    }
    uint8_t t[TOKEN_BYTES], msg[CHALLENGE_BYTES];
    token(address, port, now_ms, t);
    out.send(address, port, msg, challenge_encode(msg, t, nonce));
    ++stats_.challenges;
}

void list_service::pages_build(uint64_t now_ms)
{
    if (!pages_dirty_ || (!pages_.empty() && now_ms - pages_built_ms_ < config_.page_rebuild_ms))
        return;
    previous_pages_ = std::move(pages_);
    previous_generation_ = generation_;
    pages_.clear();
    ++generation_;
    if (generation_ == 0)  // 0 asks for the newest
        generation_ = 1;
    std::vector<uint8_t> page(DATAGRAM_MAX);
    size_t at = LIST_FIXED;
    uint8_t count = 0;
    auto close = [&] {
        page[LIST_FIXED - 1] = count;
        pages_.emplace_back(page.begin(), page.begin() + at);
        at = LIST_FIXED;
        count = 0;
    };
    for (const auto& [k, e] : entries_) {
        if (DATAGRAM_MAX - at < ENTRY_FIXED + NAME_BYTES_MAX || count == 255)
            close();
        at += entry_encode(page.data() + at, e.game);
        ++count;
    }
    if (count > 0 || pages_.empty())
        close();
    const uint16_t total = uint16_t(std::min<size_t>(pages_.size(), 0xffff));
    pages_.resize(total);
    for (uint16_t i = 0; i < total; ++i) {
        uint8_t* p = pages_[i].data();
        header_put(p, MSG_LIST);
        put32(p + HEADER_BYTES, generation_);
        put16(p + HEADER_BYTES + 4, i);
        put16(p + HEADER_BYTES + 6, total);
    }
    pages_dirty_ = false;
    pages_built_ms_ = now_ms;
}

void list_service::handle(const uint8_t* data, size_t length, const ip_address& address, uint16_t port, uint64_t now_ms,
                          datagram_sink& out)
{
    ++stats_.received;
    const uint8_t type = message_type(data, length);
    if (type == 0) {
        ++stats_.malformed;
        return;
    }
    if (port == 0 || address_impossible(address) || (config_.public_only && address_private(address))) {
        ++stats_.refused_source;
        return;
    }
    switch (type) {
    case MSG_ANNOUNCE: {
        uint8_t t[TOKEN_BYTES];
        uint64_t nonce = 0;
        uint16_t game_port = 0;
        game_info info;
        uint8_t flags = 0;
        if (!announce_decode(data, length, t, &nonce, &game_port, &info, &flags)) {
            ++stats_.malformed;
            return;
        }
        const std::string k = key_of(address, port);
        auto it = entries_.find(k);
        // A listed source renews with the token of its entry's latest ACCEPTED (or of the one
        // before, when that one was lost); any source with the token of its address's time slot.
        const bool entry_token = it != entries_.end() &&
                                 ((it->second.has_token && token_equal(t, it->second.token)) ||
                                  (it->second.has_previous && token_equal(t, it->second.previous_token)));
        if (!entry_token && !token_valid(t, address, port, now_ms)) {
            ++stats_.bad_token;
            challenge(address, port, nonce, false, now_ms, out);
            return;
        }
        // A copy of an earlier announcement (announcers send a fresh nonce each time) would set the
        // entry back to that announcement's nonce and token: dropped. The latest one again (an
        // announcer of an earlier version keeps one nonce) renews the entry and changes nothing.
        if (it != entries_.end() && nonce != 0 && nonce != it->second.announce_nonce &&
            std::find(std::begin(it->second.earlier_nonces), std::end(it->second.earlier_nonces), nonce) !=
                std::end(it->second.earlier_nonces)) {
            ++stats_.copies;
            return;
        }
        if (!take(bucket_of(address).announce, config_.announce_rate, config_.announce_burst, now_ms)) {
            ++stats_.rate_limited;
            return;
        }
        if (it == entries_.end()) {
            const auto a = per_address_.find(unit_of(address));
            const auto w = per_network_.find(network_of(address));
            const uint32_t on_address = a == per_address_.end() ? 0 : a->second;
            const uint32_t on_network = w == per_network_.end() ? 0 : w->second;
            if (on_address >= config_.per_address_max || on_network >= config_.per_network_max ||
                entries_.size() >= config_.max_entries) {
                const uint8_t reason = on_address >= config_.per_address_max   ? FULL_ADDRESS
                                       : on_network >= config_.per_network_max ? FULL_NETWORK
                                                                               : FULL_LIST;
                ++stats_.full;
                // Told, so that the server can say it is not listed here (the source is proven).
                uint8_t msg[FULL_BYTES];
                out.send(address, port, msg, full_encode(msg, nonce, reason));
                return;
            }
            ++per_address_[unit_of(address)];
            ++per_network_[network_of(address)];
            it = entries_.emplace(k, entry{}).first;
            it->second.game.address = address;
            it->second.game.ping_port = port;
            pages_dirty_ = true, ++changes_;
            ++stats_.accepted;
        } else {
            ++stats_.refreshed;
        }
        listed_game& g = it->second.game;
        entry& e = it->second;
        if (!e.has_token || nonce != e.announce_nonce) {
            // A fresh token for this ACCEPTED: only it removes the entry (GOODBYE), and the one
            // before it still renews the entry. REACH, KNOCK and PUNCH go with the newest nonce.
            if (e.has_token) {
                std::memcpy(e.previous_token, e.token, TOKEN_BYTES);
                e.has_previous = true;
                std::copy_backward(std::begin(e.earlier_nonces), std::end(e.earlier_nonces) - 1,
                                   std::end(e.earlier_nonces));
                e.earlier_nonces[0] = e.announce_nonce;
            }
            e.announce_nonce = nonce;
            accepted_token(address, port, nonce, now_ms, e.token);
            e.has_token = true;
        }
        it->second.punch = (flags & ANNOUNCE_PUNCH) != 0;
        const bool port_new = g.port != game_port;
        if (port_new || std::memcmp(&g.info, &info, sizeof info) != 0) {
            if (port_new) {
                index_drop(it->second);  // a new entry is in no index yet (port 0): nothing
                g.port = game_port;
                index_add(it->second);
            }
            g.info = info;
            pages_dirty_ = true, ++changes_;
        }
        it->second.expires_ms = now_ms + uint64_t(config_.entry_ttl_s) * 1000;
        // The answer carries the entry's token: the server's next announcements need no
        // CHALLENGE, whose budget a flood can drain.
        uint8_t msg[ACCEPTED_BYTES];
        out.send(address, port, msg,
                 accepted_encode(msg, nonce, e.token, uint16_t(std::min<uint32_t>(config_.entry_ttl_s, 0xffff)),
                                 uint16_t(std::clamp<uint32_t>(config_.entry_ttl_s / 3, 1, 0xffff))));
        // A new game port is checked; what a check found goes with every ACCEPTED (one may be lost).
        if (port_new) {
            it->second.reach = REACH_UNKNOWN;
            check_start(k, it->second, now_ms, out);
        } else if (it->second.reach != REACH_UNKNOWN) {
            reach_tell(it->second, out);
            // A silent game port is checked again with each announcement (a mapping that came
            // late, a port forwarded since); one that answered is not.
            if (it->second.reach == REACH_SILENT &&
                std::none_of(checks_.begin(), checks_.end(), [&](const check& c) { return c.key == k; }))
                check_start(k, it->second, now_ms, out);
        }
        return;
    }
    case MSG_GOODBYE: {
        if (length != GOODBYE_BYTES) {
            ++stats_.malformed;
            return;
        }
        // A goodbye counts only with the token of the entry's latest ACCEPTED, which no
        // announcement has carried yet: neither the token of an announcement someone saw nor an
        // earlier goodbye removes a game that announced since. Any other is ignored; the entry then
        // leaves when its time is up.
        auto it = entries_.find(key_of(address, port));
        if (it == entries_.end())
            return;
        if (!it->second.has_token || !token_equal(data + HEADER_BYTES, it->second.token)) {
            ++stats_.bad_token;
            return;
        }
        if (!take(bucket_of(address).announce, config_.announce_rate, config_.announce_burst, now_ms)) {
            ++stats_.rate_limited;
            return;
        }
        remove(it);  // the token goes with it: good once
        ++stats_.goodbyes;
        return;
    }
    case MSG_QUERY: {
        if (length != QUERY_BYTES) {
            ++stats_.malformed;
            return;
        }
        if (!token_valid(data + HEADER_BYTES, address, port, now_ms)) {
            ++stats_.bad_token;
            challenge(address, port, nonce_of(data, MSG_QUERY), true, now_ms, out);
            return;
        }
        if (!take(bucket_of(address).query, config_.query_rate, config_.query_burst, now_ms) ||
            !take(total_queries_, config_.query_total_rate, config_.query_total_burst, now_ms)) {
            ++stats_.rate_limited;
            return;
        }
        pages_build(now_ms);
        const uint8_t* q = data + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES;
        const uint32_t generation = get32(q + 2);
        const bool previous = generation != 0 && generation == previous_generation_ && !previous_pages_.empty();
        const auto& set = previous ? previous_pages_ : pages_;
        // A generation no longer kept: the newest from its start (the player starts over with it).
        const uint16_t first =
            previous || generation == 0 || generation == generation_ ? get16(q) : 0;
        ++stats_.queries;
        if (first >= set.size())
            return;
        const size_t end = std::min<size_t>(set.size(), size_t(first) + PAGES_PER_QUERY);
        out.send_many(address, port, set.data() + first, end - first);
        stats_.pages += end - first;
        return;
    }
    case MSG_INTRO: {
        uint8_t t[TOKEN_BYTES];
        uint64_t nonce = 0;
        ip_address game;
        uint16_t game_port = 0;
        if (!intro_decode(data, length, t, &nonce, &game, &game_port)) {
            ++stats_.malformed;
            return;
        }
        // The token proves the player receives at its source: the host is never told to send
        // to an address that did not ask.
        if (!token_valid(t, address, port, now_ms)) {
            ++stats_.bad_token;
            challenge(address, port, nonce, true, now_ms, out);
            return;
        }
        // The sender's own limit first (one sender takes nothing from the total beyond it), then
        // the total, before the game is looked up or anything is sent.
        if (!take(bucket_of(address).intro, config_.intro_rate, config_.intro_burst, now_ms)) {
            ++stats_.rate_limited;
            return;
        }
        if (!take(total_intros_, config_.intro_total_rate, config_.intro_total_burst, now_ms)) {
            ++stats_.rate_limited;
            ++stats_.intro_dropped;
            return;
        }
        entry* e = find_game(game, game_port);
        uint8_t result = INTRO_REFUSED;
        if (e == nullptr || !e->punch)
            ++stats_.intro_refused;
        else if (!take(e->intros, config_.game_intro_rate, config_.game_intro_burst, now_ms))
            result = INTRO_BUSY, ++stats_.intro_busy;
        else {
            result = INTRO_DONE;
            ++stats_.introduced;
            uint8_t msg[PUNCH_BYTES];
            out.send(e->game.address, e->game.ping_port, msg, punch_encode(msg, e->announce_nonce, address, port));
        }
        uint8_t msg[INTRODUCED_BYTES];
        out.send(address, port, msg, introduced_encode(msg, nonce, game, game_port, result));
        return;
    }
    default:
        ++stats_.malformed;  // not a request to the list
        return;
    }
}

void list_service::check_start(const std::string& key, const entry& e, uint64_t now_ms, datagram_sink& out)
{
    for (size_t i = 0; i < checks_.size(); ++i)
        if (checks_[i].key == key) {
            out.probe_done(checks_[i].nonce);
            checks_.erase(checks_.begin() + ptrdiff_t(i));
            break;
        }
    if (checks_.size() >= config_.checks_max || e.game.port == 0)
        return;
    check c;
    c.key = key;
    c.address = e.game.address;
    c.game_port = e.game.port;
    // A nonce nobody else can guess: keyed by the service's secret.
    uint8_t m[40] = {};
    std::memcpy(m, key.data(), std::min(key.size(), sizeof m - 8));
    put64(m + sizeof m - 8, now_ms);
    c.nonce = siphash24(key_, m, sizeof m);
    c.next_ms = now_ms;
    c.end_ms = now_ms + config_.probe_wait_ms;
    checks_.push_back(c);
    checks_run(now_ms, out);
}

void list_service::reach_tell(const entry& e, datagram_sink& out)
{
    uint8_t msg[REACH_BYTES];
    out.send(e.game.address, e.game.ping_port, msg, reach_encode(msg, e.announce_nonce, e.reach));
}

void list_service::checks_run(uint64_t now_ms, datagram_sink& out)
{
    for (size_t i = 0; i < checks_.size();) {
        check& c = checks_[i];
        auto it = entries_.find(c.key);
        if (it == entries_.end() || it->second.game.port != c.game_port) {
            out.probe_done(c.nonce);
            checks_.erase(checks_.begin() + ptrdiff_t(i));
            continue;
        }
        if (now_ms >= c.end_ms && !c.knocked && it->second.punch) {
            // A host that takes introductions: would one work? Its game port sends to a socket of
            // the check's (a router that keeps the port then lets the check's probes in). A fresh
            // one, with a nonce of its own: the probes of the first socket left state in the host's
            // router (an unanswered flow from that port) that would make it give the host's
            // datagrams to that port another outside port.
            out.probe_done(c.nonce);
            c.nonce = siphash24(key_, reinterpret_cast<const uint8_t*>(&c.nonce), sizeof c.nonce);
            if (const uint16_t knock_port = out.probe_port(c.nonce); knock_port != 0) {
                c.knocked = true;
                c.knock_next = true;
                c.next_ms = now_ms;
                c.end_ms = now_ms + config_.knock_wait_ms + config_.probe_wait_ms;
            }
        }
        if (now_ms >= c.end_ms) {
            it->second.reach = REACH_SILENT;
            ++stats_.reach_silent;
            ++changes_;
            reach_tell(it->second, out);
            out.probe_done(c.nonce);
            checks_.erase(checks_.begin() + ptrdiff_t(i));
            continue;
        }
        if (now_ms >= c.next_ms && c.knock_next) {
            uint8_t msg[KNOCK_BYTES];
            const entry& e = it->second;
            out.send(e.game.address, e.game.ping_port, msg, knock_encode(msg, e.announce_nonce, out.probe_port(c.nonce)));
            ++stats_.knocks;
            c.knock_next = false;
            c.next_ms = now_ms + config_.knock_wait_ms;  // the HELLO goes before the probe
        } else if (now_ms >= c.next_ms) {
            uint8_t msg[PROBE_BYTES];
            out.probe(c.nonce, c.address, c.game_port, msg, probe_encode(msg, MSG_PROBE, c.nonce));
            ++stats_.probes;
            c.next_ms = now_ms + config_.probe_resend_ms;
            if (c.knocked) {
                // A lost KNOCK or HELLO: knocked again before the next probe.
                c.knock_next = true;
                c.next_ms = now_ms + std::max<uint32_t>(config_.probe_resend_ms, config_.knock_wait_ms) - config_.knock_wait_ms;
            }
        }
        ++i;
    }
}

void list_service::handle_probe_reply(uint64_t id, const uint8_t* data, size_t length, const ip_address& address,
                                      uint16_t port, uint64_t now_ms, datagram_sink& out)
{
    (void)now_ms;
    if (length == HEADER_BYTES && message_type(data, length) == MSG_HELLO)
        return;  // a knocked host's HELLO: only its ECHO counts (the HELLO carries no nonce)
    if (length != PROBE_BYTES || message_type(data, length) != MSG_ECHO) {
        ++stats_.malformed;
        return;
    }
    const uint64_t nonce = get64(data + HEADER_BYTES);
    for (size_t i = 0; i < checks_.size(); ++i) {
        const check& c = checks_[i];
        // Only the checked address and port, with the check's nonce, on the check's socket.
        if (c.nonce != id || c.address != address || c.game_port != port || c.nonce != nonce)
            continue;
        auto it = entries_.find(c.key);
        const bool knocked = c.knocked;
        out.probe_done(c.nonce);
        checks_.erase(checks_.begin() + ptrdiff_t(i));
        if (it == entries_.end())
            return;
        if (knocked) {
            it->second.reach = REACH_INTRODUCED;
            ++stats_.reach_introduced;
        } else {
            it->second.reach = REACH_ANSWERED;
            ++stats_.reach_answered;
        }
        ++changes_;
        reach_tell(it->second, out);
        return;
    }
}

uint8_t list_service::reach_of(const ip_address& address, uint16_t port) const
{
    const auto it = entries_.find(key_of(address, port));
    return it == entries_.end() ? uint8_t(REACH_UNKNOWN) : it->second.reach;
}

void list_service::forget(const ip_address& address)
{
    if (auto n = per_address_.find(unit_of(address)); n != per_address_.end() && --n->second == 0)
        per_address_.erase(n);
    if (auto n = per_network_.find(network_of(address)); n != per_network_.end() && --n->second == 0)
        per_network_.erase(n);
}

void list_service::expire(uint64_t now_ms)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expires_ms > now_ms) {
            ++it;
            continue;
        }
        it = remove(it);
        ++stats_.expired;
    }
}

std::vector<listed_game> list_service::games() const
{
    std::vector<listed_game> out;
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) {
        out.push_back(e.game);
        out.back().reach = e.reach;
    }
    return out;
}

void socket_sink::send(const ip_address& address, uint16_t port, const uint8_t* data, size_t length)
{
    sockaddr_in6 a{};
    const socklen_t n = socket_address(address, port, family, &a);
    if (n != 0)
        ::sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), n);
}

void socket_sink::probe(uint64_t id, const ip_address& address, uint16_t port, const uint8_t* data, size_t length)
{
    const int fd = probe_socket(id);
    if (fd < 0)
        return;
    sockaddr_in6 a{};
    sockaddr_in6 own{};
    socklen_t own_length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0)
        return;
    const socklen_t n = socket_address(address, port, own.sin6_family, &a);
    if (n != 0)
        ::sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), n);
}

int socket_sink::probe_socket(uint64_t id)
{
    auto it = probe_fds.find(id);
    if (it == probe_fds.end()) {
        int probe_family = 0;
        const int fd = udp_socket(probe_address, &probe_family);
        if (fd < 0)
            return -1;
        sockaddr_in6 b{};
        const socklen_t n = socket_address(probe_address, 0, probe_family, &b);
        if (n == 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&b), n) != 0) {
            ::close(fd);
            return -1;
        }
        it = probe_fds.emplace(id, fd).first;
    }
    return it->second;
}

uint16_t socket_sink::probe_port(uint64_t id)
{
    const int fd = probe_socket(id);
    sockaddr_in6 own{};
    socklen_t own_length = sizeof own;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0)
        return 0;
    // sin_port and sin6_port sit at the same offset.
    return ntohs(own.sin6_port);
}

void socket_sink::probe_done(uint64_t id)
{
    if (auto it = probe_fds.find(id); it != probe_fds.end()) {
        ::close(it->second);
        probe_fds.erase(it);
    }
}

socket_sink::~socket_sink()
{
    for (const auto& [id, fd] : probe_fds)
        ::close(fd);
}

void socket_sink::send_many(const ip_address& address, uint16_t port, const std::vector<uint8_t>* pages, size_t count)
{
    sockaddr_in6 a{};
    const socklen_t length = socket_address(address, port, family, &a);
    if (length == 0)
        return;
    constexpr size_t BATCH = 64;
    mmsghdr m[BATCH];
    iovec v[BATCH];
    for (size_t at = 0; at < count;) {
        const size_t n = std::min(BATCH, count - at);
        for (size_t i = 0; i < n; ++i) {
            v[i] = iovec{const_cast<uint8_t*>(pages[at + i].data()), pages[at + i].size()};
            m[i] = mmsghdr{};
            m[i].msg_hdr.msg_name = &a;
            m[i].msg_hdr.msg_namelen = length;
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
        // A full send buffer drops the rest: the player asks again for what it lacks.
        if (::sendmmsg(fd, m, unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL) != int(n))
            return;
        at += n;
    }
}

namespace {

uint64_t steady_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) +
           1;
}

// Tells the service its socket's state after a read: behind while more than an eighth of the
// receive buffer is queued (drained: not behind), and the kernel's count of datagrams dropped.
void socket_look(int fd, bool read_some, list_service& service)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        service.socket_state(false, 0, 0);
        return;
    }
    const uint64_t queued = info[SK_MEMINFO_RMEM_ALLOC], buffer = info[SK_MEMINFO_RCVBUF];
    service.socket_state(read_some && queued * 8 > buffer, info[SK_MEMINFO_DROPS], buffer);
}

} // namespace

int list_service_serve(list_service& service, const ip_address& address, uint16_t port, const std::atomic<bool>& stop,
                       void (*ready)(uint16_t, void*), void* context,
                       void (*tick)(list_service&, uint64_t, void*))
{
    int family = 0;
    const int fd = udp_socket(address, &family);
    if (fd < 0)
        return errno;
    sockaddr_in6 a{};
    socklen_t len = socket_address(address, port, family, &a);
    if (len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const int e = len == 0 ? EAFNOSUPPORT : errno;
        ::close(fd);
        return e;
    }
    // A deep receive queue rides out the moments the thread does not read (a busy machine, a
    // copy of the whole list for the web server): SO_RCVBUFFORCE where allowed (root,
    // CAP_NET_ADMIN), else what net.core.rmem_max lets SO_RCVBUF take.
    const int receive = 16 << 20, send = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
    if (ready)
        ready(ntohs(a.sin6_port), context);  // the port sits at the same place in both families
    socket_sink sink;
    sink.fd = fd;
    sink.family = family;
    sink.probe_address = address;
    std::vector<pollfd> polled;
    std::vector<uint64_t> polled_ids;
    constexpr size_t BATCH = 64;
    static thread_local uint8_t bufs[BATCH][DATAGRAM_MAX + 1];
    uint64_t next_expiry = 0;
    while (!stop.load(std::memory_order_acquire)) {
        polled.assign(1, pollfd{fd, POLLIN, 0});
        polled_ids.assign(1, 0);
        for (const auto& [id, f] : sink.probe_fds) {
            polled.push_back(pollfd{f, POLLIN, 0});
            polled_ids.push_back(id);
        }
        ::poll(polled.data(), nfds_t(polled.size()), 100);
        const uint64_t now = steady_ms();
        // Echoes of the checked game ports (one socket a check; a few datagrams each at most read).
        for (size_t k = 1; k < polled.size(); ++k) {
            if (!(polled[k].revents & POLLIN))
                continue;
            for (int r = 0; r < 4; ++r) {
                uint8_t b[DATAGRAM_MAX + 1];
                sockaddr_in6 from{};
                socklen_t fl = sizeof from;
                const ssize_t n =
                    ::recvfrom(polled[k].fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n < 0)
                    break;
                ip_address source;
                uint16_t source_port = 0;
                if (size_t(n) <= DATAGRAM_MAX && socket_address_read(&from, fl, &source, &source_port))
                    service.handle_probe_reply(polled_ids[k], b, size_t(n), source, source_port, now, sink);
                if (!sink.probe_fds.count(polled_ids[k]))
                    break;  // the check ended: its socket is closed
            }
        }
        service.checks_run(now, sink);
        // A flood keeps the socket full: the stop is looked at between batches as well.
        bool more = true;
        while (more && !stop.load(std::memory_order_acquire)) {
            mmsghdr m[BATCH];
            iovec v[BATCH];
            sockaddr_in6 from[BATCH];
            for (size_t i = 0; i < BATCH; ++i) {
                v[i] = iovec{bufs[i], sizeof bufs[i]};
                m[i] = mmsghdr{};
                m[i].msg_hdr.msg_name = &from[i];
                m[i].msg_hdr.msg_namelen = sizeof from[i];
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, m, BATCH, MSG_DONTWAIT, nullptr);
            socket_look(fd, n > 0, service);
            if (n <= 0)
                break;
            // Nor does a flood hold off the expiry for longer than a poll would.
            if (steady_ms() - now >= 100)
                more = false;
            // Servers' announcements and goodbyes of the batch first, then the rest.
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < n; ++i) {
                    // Longer than any message (cut by the buffer), or of no address: not ours.
                    ip_address source;
                    uint16_t source_port = 0;
                    if (m[i].msg_len > DATAGRAM_MAX || (m[i].msg_hdr.msg_flags & MSG_TRUNC) ||
                        !socket_address_read(&from[i], m[i].msg_hdr.msg_namelen, &source, &source_port))
                        continue;
                    const uint8_t type = message_type(bufs[i], m[i].msg_len);
                    if ((type == MSG_ANNOUNCE || type == MSG_GOODBYE) != (pass == 0))
                        continue;
                    service.handle(bufs[i], m[i].msg_len, source, source_port, now, sink);
                }
        }
        if (now >= next_expiry) {
            service.expire(now);
            next_expiry = now + 250;
        }
        if (tick)
            tick(service, now, context);
    }
    ::close(fd);
    return 0;
}

} // namespace mdlist
