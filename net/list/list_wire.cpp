/*
 * Builds and checks the UDP datagrams of a game list, and converts addresses between socket, text
 * and link forms. A message encoder writes the common header with header_put, puts its fields at
 * fixed offsets in the caller's buffer, and returns the size to send; it cannot see how large that
 * buffer is. A decoder compares the length and message_type before it reads a field, then checks
 * the values and reports failure by returning false. announce_decode and list_decode share
 * info_valid, so a game is held to the same rules whether it is announced or listed. Text goes
 * through ip_parse, which address_parse and join_link_check wrap with their own syntax and port
 * rules. No state is kept between calls.
 */
#include "net/list/list_wire.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mdlist {

namespace {
constexpr uint8_t MAGIC[4] = {'M', 'D', 'L', 'S'};

// b must lie in 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit
// value. The rounds below pass constants within that range.
inline uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }
// Starts at p[7] and shifts down to p[0], so p[0] ends up as the lowest byte on a host of either
// byte order, and p needs no alignment.
inline uint64_t load_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
} // namespace

// SipHash-2-4: two rounds for each 8-byte word and four at the end. The result depends on the
// exact order of the steps, so two ends sharing a key agree only if neither reorders them.
uint64_t siphash24(const uint8_t key[16], const uint8_t* data, size_t length)
{
    const uint64_t k0 = load_le64(key), k1 = load_le64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Rounds the length down to a multiple of 8. With 11 bytes, whole is 8: the loop takes one
    // word and 3 bytes are left for the last one.
    const size_t whole = length & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = load_le64(data + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The last word is mixed in even when no bytes are left over. Its top byte holds the length
    // modulo 256, which tells inputs apart that differ only in trailing zero bytes; the tail of at
    // most 7 bytes fills the lower places and never reaches it.
    uint64_t last = uint64_t(length & 0xff) << 56;
    for (size_t i = 0; i < (length & 7); ++i)
        last |= uint64_t(data[whole + i]) << (8 * i);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The length is tested first because name[length - 1] would read before the buffer for an empty
// name. Spaces are allowed inside a name but not at either end.
bool name_valid(const char* name, size_t length)
{
    if (length == 0 || length > NAME_BYTES_MAX || name[0] == ' ' || name[length - 1] == ' ')
        return false;
    // The cast matters where char is signed: a byte such as 0xe9 must compare as 233, not as a
    // negative number. What passes is printable ASCII, so UTF-8 letters beyond ASCII are refused.
    for (size_t i = 0; i < length; ++i)
        if (uint8_t(name[i]) < 0x20 || uint8_t(name[i]) > 0x7e)
            return false;
    return true;
}

// Zero players is valid and so is a full game, but max_players must be at least 1. strnlen stops
// at the end of the array, so a name without a terminator is measured without reading past it.
bool info_valid(const game_info& info)
{
    return (info.transport == TRANSPORT_KIT || info.transport == TRANSPORT_DPLAY) && info.level < LEVEL_LIMIT &&
           info.version != 0 &&
           info.max_players >= 1 && info.max_players <= PLAYERS_LIMIT && info.players <= info.max_players &&
           name_valid(info.name, strnlen(info.name, sizeof info.name));
}

// Returns 0 for a datagram that is too short, too long, or of another magic or version, so 0
// cannot serve as a message type. The type itself is not checked against the known ones; each
// decoder compares it with its own.
uint8_t message_type(const uint8_t* data, size_t length)
{
    if (length < HEADER_BYTES || length > DATAGRAM_MAX || std::memcmp(data, MAGIC, 4) != 0 || data[4] != VERSION)
        return 0;
    return data[5];
}

void header_put(uint8_t* out, uint8_t type)
{
    std::memcpy(out, MAGIC, 4);
    out[4] = VERSION;
    out[5] = type;
}

// The caller's buffer must hold ANNOUNCE_FIXED + NAME_BYTES_MAX + 1 bytes for the longest name
// with flags. The info is written unchecked, and announce_decode refuses it at the other end if
// info_valid does not hold.
size_t announce_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce, uint16_t game_port,
                       const game_info& info, uint8_t flags)
{
    header_put(out, MSG_ANNOUNCE);
    std::memcpy(out + HEADER_BYTES, token, TOKEN_BYTES);
    put64(out + HEADER_BYTES + TOKEN_BYTES, nonce);
    uint8_t* p = out + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES;
    put16(p, game_port);
    p[2] = info.transport;
    p[3] = info.level;
    p[4] = info.players;
    p[5] = info.max_players;
    // A longer name is cut here, which keeps the length byte and the copy below in agreement.
    const size_t n = strnlen(info.name, NAME_BYTES_MAX);
    p[6] = uint8_t(n);
    std::memcpy(p + 7, info.name, n);
    p[7 + n] = info.version;
    // Zero flags are left out altogether. A 5-byte name thus gives ANNOUNCE_FIXED + 5 bytes
    // without flags and ANNOUNCE_FIXED + 6 with them, and the decoder tells the two apart by
    // length alone.
    if (flags == 0)
        return ANNOUNCE_FIXED + n;
    p[8 + n] = flags;
    return ANNOUNCE_FIXED + n + 1;
}

// flags may be null when the caller has no use for them. token, nonce, info and flags are written
// only once the whole message has passed.
bool announce_decode(const uint8_t* data, size_t length, uint8_t token[TOKEN_BYTES], uint64_t* nonce,
                     uint16_t* game_port, game_info* info, uint8_t* flags)
{
    if (length < ANNOUNCE_FIXED || message_type(data, length) != MSG_ANNOUNCE)
        return false;
    const uint8_t* p = data + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES;
    // This byte comes from the sender, so it must agree with the real length and fit the name
    // array before it is used as a copy size. Reading it is within bounds because ANNOUNCE_FIXED
    // was checked above.
    const size_t n = p[6];
    // The flags byte is optional: an announcement without it has none.
    if ((length != ANNOUNCE_FIXED + n && length != ANNOUNCE_FIXED + n + 1) || n > NAME_BYTES_MAX)
        return false;
    // Filled as a local copy so that info_valid can judge it before the caller's info is touched.
    game_info g;
    g.transport = p[2];
    g.level = p[3];
    g.players = p[4];
    g.max_players = p[5];
    std::memcpy(g.name, p + 7, n);
    g.name[n] = 0;
    g.version = p[7 + n];
    // A NUL inside the name would show a shorter name than was checked.
    if (strnlen(g.name, n + 1) != n || !info_valid(g))
        return false;
    *game_port = get16(p);
    // The port has already been stored by now, so after a false return the caller must not rely on
    // the old value of game_port.
    if (*game_port == 0)
        return false;
    std::memcpy(token, data + HEADER_BYTES, TOKEN_BYTES);
    *nonce = get64(data + HEADER_BYTES + TOKEN_BYTES);
    *info = g;
    // Byte 8 + n exists only in the longer of the two accepted lengths; in the shorter one it
    // would lie just past the datagram.
    if (flags)
        *flags = length == ANNOUNCE_FIXED + n + 1 ? p[8 + n] : 0;
    return true;
}

namespace {
// Returns the position after the port, which lets introduced_encode append its result byte there.
// The scope of the address is not sent.
uint8_t* address_put(uint8_t* p, const ip_address& a, uint16_t port)
{
    std::memcpy(p, a.b, ADDRESS_BYTES);
    put16(p + ADDRESS_BYTES, port);
    return p + ADDRESS_BYTES + 2;
}
// Writes neither output unless both the address and the port pass, so the decoders can make it the
// last term of their conditions.
bool address_get(const uint8_t* p, ip_address* a, uint16_t* port)
{
    const ip_address v = ip_address::from_bytes(p);
    const uint16_t n = get16(p + ADDRESS_BYTES);
    // 0.0.0.0/8, multicast, reserved, ::: no sender has them.
    const uint32_t x = v.v4();
    if (n == 0 || v.any() || (v.is_v4() ? (x >> 24) == 0 || (x >> 28) >= 14 : v.b[0] == 0xff))
        return false;
    *a = v;
    *port = n;
    return true;
}
} // namespace

size_t intro_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce, const ip_address& game,
                    uint16_t game_port)
{
    header_put(out, MSG_INTRO);
    std::memcpy(out + HEADER_BYTES, token, TOKEN_BYTES);
    put64(out + HEADER_BYTES + TOKEN_BYTES, nonce);
    address_put(out + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES, game, game_port);
    return INTRO_BYTES;
}

// Carries no token: the nonce comes straight after the header, unlike in intro_encode.
size_t introduced_encode(uint8_t* out, uint64_t nonce, const ip_address& address, uint16_t port, uint8_t result)
{
    header_put(out, MSG_INTRODUCED);
    put64(out + HEADER_BYTES, nonce);
    address_put(out + HEADER_BYTES + NONCE_BYTES, address, port)[0] = result;
    return INTRODUCED_BYTES;
}

size_t punch_encode(uint8_t* out, uint64_t nonce, const ip_address& address, uint16_t port)
{
    header_put(out, MSG_PUNCH);
    put64(out + HEADER_BYTES, nonce);
    address_put(out + HEADER_BYTES + NONCE_BYTES, address, port);
    return PUNCH_BYTES;
}

// The exact length is tested before the address is read, and the address before the token and
// nonce are copied, so a refused message leaves all outputs as they were.
bool intro_decode(const uint8_t* data, size_t length, uint8_t token[TOKEN_BYTES], uint64_t* nonce, ip_address* game,
                  uint16_t* game_port)
{
    if (length != INTRO_BYTES || message_type(data, length) != MSG_INTRO ||
        !address_get(data + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES, game, game_port))
        return false;
    std::memcpy(token, data + HEADER_BYTES, TOKEN_BYTES);
    *nonce = get64(data + HEADER_BYTES + TOKEN_BYTES);
    return true;
}

bool introduced_decode(const uint8_t* data, size_t length, uint64_t* nonce, ip_address* address, uint16_t* port,
                       uint8_t* result)
{
    if (length != INTRODUCED_BYTES || message_type(data, length) != MSG_INTRODUCED)
        return false;
    // The result is the last byte, where introduced_encode puts it behind the port. Other values
    // are refused, so a caller needs to handle just these three.
    const uint8_t r = data[INTRODUCED_BYTES - 1];
    if ((r != INTRO_DONE && r != INTRO_REFUSED && r != INTRO_BUSY) ||
        !address_get(data + HEADER_BYTES + NONCE_BYTES, address, port))
        return false;
    *nonce = get64(data + HEADER_BYTES);
    *result = r;
    return true;
}

bool punch_decode(const uint8_t* data, size_t length, uint64_t* nonce, ip_address* address, uint16_t* port)
{
    if (length != PUNCH_BYTES || message_type(data, length) != MSG_PUNCH ||
        !address_get(data + HEADER_BYTES + NONCE_BYTES, address, port))
        return false;
    *nonce = get64(data + HEADER_BYTES);
    return true;
}

size_t knock_encode(uint8_t* out, uint64_t nonce, uint16_t port)
{
    header_put(out, MSG_KNOCK);
    put64(out + HEADER_BYTES, nonce);
    put16(out + HEADER_BYTES + NONCE_BYTES, port);
    return KNOCK_BYTES;
}

// The message carries a port but no address. Port 0 is refused because nothing can be sent to it.
bool knock_decode(const uint8_t* data, size_t length, uint64_t* nonce, uint16_t* port)
{
    if (length != KNOCK_BYTES || message_type(data, length) != MSG_KNOCK)
        return false;
    const uint16_t p = get16(data + HEADER_BYTES + NONCE_BYTES);
    if (p == 0)
        return false;
    *nonce = get64(data + HEADER_BYTES);
    *port = p;
    return true;
}

// For messages that hold nothing but a token. The type is the caller's choice and goes out
// unchecked.
size_t token_message_encode(uint8_t* out, uint8_t type, const uint8_t token[TOKEN_BYTES])
{
    header_put(out, type);
    std::memcpy(out + HEADER_BYTES, token, TOKEN_BYTES);
    return HEADER_BYTES + TOKEN_BYTES;
}

size_t challenge_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce)
{
    header_put(out, MSG_CHALLENGE);
    std::memcpy(out + HEADER_BYTES, token, TOKEN_BYTES);
    put64(out + HEADER_BYTES + TOKEN_BYTES, nonce);
    return CHALLENGE_BYTES;
}

// The nonce stands before the token here, the reverse of challenge_encode. nonce_of depends on
// this difference, so the layouts must change together with it.
size_t accepted_encode(uint8_t* out, uint64_t nonce, const uint8_t token[TOKEN_BYTES], uint16_t lifetime_s,
                       uint16_t period_s)
{
    header_put(out, MSG_ACCEPTED);
    put64(out + HEADER_BYTES, nonce);
    std::memcpy(out + HEADER_BYTES + NONCE_BYTES, token, TOKEN_BYTES);
    put16(out + HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES, lifetime_s);
    put16(out + HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES + 2, period_s);
    return ACCEPTED_BYTES;
}

size_t full_encode(uint8_t* out, uint64_t nonce, uint8_t reason)
{
    header_put(out, MSG_FULL);
    put64(out + HEADER_BYTES, nonce);
    out[HEADER_BYTES + NONCE_BYTES] = reason;
    return FULL_BYTES;
}

size_t probe_encode(uint8_t* out, uint8_t type, uint64_t nonce)
{
    header_put(out, type);
    put64(out + HEADER_BYTES, nonce);
    return PROBE_BYTES;
}

size_t reach_encode(uint8_t* out, uint64_t nonce, uint8_t result)
{
    header_put(out, MSG_REACH);
    put64(out + HEADER_BYTES, nonce);
    out[HEADER_BYTES + NONCE_BYTES] = result;
    return REACH_BYTES;
}

// Returns 0 when there is nothing to answer. Otherwise out gets an echo with the probe's own
// nonce, equal in size to the probe, which lets the prober match the two.
size_t probe_answer(const uint8_t* data, size_t length, uint8_t out[PROBE_BYTES])
{
    if (length != PROBE_BYTES || message_type(data, length) != MSG_PROBE)
        return 0;
    return probe_encode(out, MSG_ECHO, get64(data + HEADER_BYTES));
}

bool reach_decode(const uint8_t* data, size_t length, uint64_t* nonce, uint8_t* result)
{
    if (length != REACH_BYTES || message_type(data, length) != MSG_REACH)
        return false;
    const uint8_t r = data[HEADER_BYTES + NONCE_BYTES];
    if (r != REACH_ANSWERED && r != REACH_SILENT && r != REACH_INTRODUCED)
        return false;
    *nonce = get64(data + HEADER_BYTES);
    *result = r;
    return true;
}

// The generation follows the 2-byte page number, hence the + 2 in its offset.
size_t query_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce, uint16_t first_page,
                    uint32_t generation)
{
    header_put(out, MSG_QUERY);
    std::memcpy(out + HEADER_BYTES, token, TOKEN_BYTES);
    put64(out + HEADER_BYTES + TOKEN_BYTES, nonce);
    put16(out + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES, first_page);
    put32(out + HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES + 2, generation);
    return QUERY_BYTES;
}

// Does not check the length: data must already be known to hold a complete message of this type.
// In the first group a token lies between header and nonce; in the second the nonce comes first.
// For a type not named here the result is 0, even if that message carries a nonce.
uint64_t nonce_of(const uint8_t* data, uint8_t type)
{
    switch (type) {
    case MSG_CHALLENGE:
    case MSG_QUERY:
    case MSG_INTRO:
    case MSG_ANNOUNCE:
        return get64(data + HEADER_BYTES + TOKEN_BYTES);
    case MSG_ACCEPTED:
    case MSG_FULL:
        return get64(data + HEADER_BYTES);
    default:
        return 0;
    }
}

// Writes one entry without a header, for a page that strings entries together. Entries vary in
// size with the name, so the return value tells where the next one starts; out needs room for
// ENTRY_FIXED + NAME_BYTES_MAX bytes.
size_t entry_encode(uint8_t* out, const listed_game& g)
{
    std::memcpy(out, g.address.b, ADDRESS_BYTES);
    uint8_t* f = out + ADDRESS_BYTES;
    put16(f, g.port);
    put16(f + 2, g.ping_port);
    f[4] = g.info.transport;
    f[5] = g.info.level;
    f[6] = g.info.players;
    f[7] = g.info.max_players;
    const size_t n = strnlen(g.info.name, NAME_BYTES_MAX);
    f[8] = uint8_t(n);
    std::memcpy(f + 9, g.info.name, n);
    f[9 + n] = g.info.version;
    return ENTRY_FIXED + n;
}

// head is written only when the whole page is good, but entries is filled along the way. After a
// false return its contents may be partly overwritten and must not be used.
bool list_decode(const uint8_t* data, size_t length, list_page* head, listed_game* entries, size_t capacity)
{
    if (length < LIST_FIXED || message_type(data, length) != MSG_LIST)
        return false;
    const uint8_t* p = data + HEADER_BYTES;
    list_page h;
    h.generation = get32(p);
    h.page = get16(p + 4);
    h.pages = get16(p + 6);
    h.count = p[8];
    // Pages count from 0, so with 3 pages the last valid page is 2. The count is held to the
    // capacity before the loop stores anything in entries.
    if (h.pages == 0 || h.page >= h.pages || h.count > capacity)
        return false;
    size_t at = LIST_FIXED;
    for (size_t i = 0; i < h.count; ++i) {
        // at never exceeds length: the page starts with at least LIST_FIXED bytes, and each step
        // moves on by a size checked here and below. That keeps these unsigned subtractions from
        // wrapping round to a huge value.
        if (length - at < ENTRY_FIXED)
            return false;
        // e points past the address, so its offsets match those of f in entry_encode.
        const uint8_t* e = data + at + ADDRESS_BYTES;
        const size_t n = e[8];
        if (n > NAME_BYTES_MAX || length - at - ENTRY_FIXED < n)
            return false;
        listed_game g;
        g.address = ip_address::from_bytes(data + at);
        g.port = get16(e);
        g.ping_port = get16(e + 2);
        g.info.transport = e[4];
        g.info.level = e[5];
        g.info.players = e[6];
        g.info.max_players = e[7];
        std::memcpy(g.info.name, e + 9, n);
        g.info.name[n] = 0;
        g.info.version = e[9 + n];
        // The list checked these; a page that holds anything else is not taken.
        if (strnlen(g.info.name, n + 1) != n || !info_valid(g.info) || g.port == 0)
            return false;
        entries[i] = g;
        at += ENTRY_FIXED + n;
    }
    // The entries must fill the datagram exactly; bytes left over mean that the count and the
    // content disagree.
    if (at != length)
        return false;
    *head = h;
    return true;
}

// The socket address of address:port for a socket of family (AF_INET6: IPv4 mapped); its length,
// 0 when that socket cannot reach it.
socklen_t socket_address(const ip_address& address, uint16_t port, int family, sockaddr_in6* out)
{
    *out = sockaddr_in6{};
    if (family == AF_INET6) {
        out->sin6_family = AF_INET6;
        out->sin6_port = htons(port);
        if (!(address.is_v4() && address.v4() == 0))  // 0.0.0.0: every address (::)
            std::memcpy(out->sin6_addr.s6_addr, address.b, ADDRESS_BYTES);
        out->sin6_scope_id = address.scope;
        return sizeof *out;
    }
    // An IPv4 socket has no way to address an IPv6 host.
    if (!address.is_v4())
        return 0;
    // Built separately and copied in, since out has the IPv6 type. The returned length tells the
    // socket call that only the smaller structure counts.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address.v4());
    std::memcpy(out, &a, sizeof a);
    return sizeof a;
}

// The family sits at the same place in both structures, so it can be read before the kind is
// known. The length must cover the whole structure of that family, else nothing is written. On a
// dual-stack socket an IPv4 sender arrives in mapped form through the first branch.
bool socket_address_read(const sockaddr_in6* from, socklen_t length, ip_address* address, uint16_t* port)
{
    if (from->sin6_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        *address = ip_address::from_bytes(from->sin6_addr.s6_addr, from->sin6_scope_id);
        *port = ntohs(from->sin6_port);
        return true;
    }
    if (from->sin6_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in a;
        std::memcpy(&a, from, sizeof a);
        *address = ip_address(ntohl(a.sin_addr.s_addr));
        *port = ntohs(a.sin_port);
        return true;
    }
    return false;
}

// A UDP socket for address: IPv6 for an IPv6 address and for every address (dual stack, where
// the machine has IPv6), else IPv4.
int udp_socket(const ip_address& address, int* family)
{
    if (!address.is_v4() || address.v4() == 0) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            // Some systems default to IPv6 only, so the option is turned off explicitly, and
            // before the caller binds the socket.
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            *family = AF_INET6;
            return fd;
        }
        if (!address.is_v4())
            return -1;
    }
    *family = AF_INET;
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool ip_address::any() const
{
    static const uint8_t zero[16] = {};
    return (is_v4() && v4() == 0) || std::memcmp(b, zero, 16) == 0;
}

std::string ip_text(const ip_address& a)
{
    // The 16 extra bytes hold the scope: a percent sign, up to 10 digits and the terminator make
    // 12. A link-local address then reads like fe80::1%3.
    char buf[INET6_ADDRSTRLEN + 16] = "?";
    if (a.is_v4())
        ::inet_ntop(AF_INET, a.b + 12, buf, sizeof buf);
    else {
        ::inet_ntop(AF_INET6, a.b, buf, INET6_ADDRSTRLEN);
        if (a.scope != 0)
            std::snprintf(buf + std::strlen(buf), 16, "%%%u", unsigned(a.scope));
    }
    return buf;
}

namespace {

// The class of an address for listed_address_allowed: each private block its own.
enum class address_class : uint8_t {
    global, loopback, never, link_local4, link_local6, private10, private172, private192, shared100, unique_local,
    site_local,
};

address_class class_of(const ip_address& a)
{
    if (a.is_v4()) {
        const uint32_t v = a.v4();
        auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
        if (in(0x7f000000, 8))
            return address_class::loopback;
        // 0/8 (this network), 224/4 (multicast), 240/4 (reserved and 255.255.255.255).
        if (in(0x00000000, 8) || in(0xe0000000, 3))
            return address_class::never;
        if (in(0xa9fe0000, 16))
            return address_class::link_local4;
        if (in(0x0a000000, 8))
            return address_class::private10;
        if (in(0xac100000, 12))
            return address_class::private172;
        if (in(0xc0a80000, 16))
            return address_class::private192;
        if (in(0x64400000, 10))
            return address_class::shared100;
        return address_class::global;
    }
    static const uint8_t zero[12] = {};
    if (std::memcmp(a.b, zero, 12) == 0)  // ::/96: ::, ::1 and the old IPv4-compatible form
        return a.b[12] == 0 && a.b[13] == 0 && a.b[14] == 0 && a.b[15] == 1 ? address_class::loopback
                                                                             : address_class::never;
    if (a.b[0] == 0xff)
        return address_class::never;
    // The mask keeps the top two bits of the second byte, so fe80 to febf is link-local and, in
    // the next test, fec0 to feff is site-local.
    if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80)
        return address_class::link_local6;
    if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0xc0)
        return address_class::site_local;
    // Clearing the lowest bit lets both fc and fd match, which together make fc00::/7.
    if ((a.b[0] & 0xfe) == 0xfc)
        return address_class::unique_local;
    return address_class::global;
}

} // namespace

bool listed_address_allowed(const ip_address& list, const ip_address& entry)
{
    const address_class l = class_of(list), e = class_of(entry);
    if (l == address_class::loopback || e == address_class::global)
        return true;
    if (e == address_class::loopback || e == address_class::never || e != l)
        return false;
    // The same link-local address can exist on several links, so an entry that names an interface
    // must name the list's own. Scope 0 names none and is accepted.
    return e != address_class::link_local6 || entry.scope == 0 || entry.scope == list.scope;
}

// Takes literals only and never looks up a host name, though a scope may be an interface name. out
// is left alone on failure.
bool ip_parse(const std::string& text, ip_address* out)
{
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4{};
    // Without a colon it can only be IPv4, and inet_pton wants all four decimal parts.
    if (host.find(':') == std::string::npos) {
        if (::inet_pton(AF_INET, host.c_str(), &v4) != 1)
            return false;
        *out = ip_address(ntohl(v4.s_addr));
        return true;
    }
    uint32_t scope = 0;
    // inet_pton does not understand a scope, so it is cut off first and resolved separately.
    if (const size_t pct = host.find('%'); pct != std::string::npos) {
        const std::string name = host.substr(pct + 1);
        host.resize(pct);
        // An interface name has at most 15 characters plus its terminator.
        if (name.empty() || name.size() > 15)
            return false;
        char* end = nullptr;
        const unsigned long n = std::strtoul(name.c_str(), &end, 10);
        // The suffix is a number if strtoul used all of it, as in fe80::1%2; otherwise, as in
        // fe80::1%eth0, the system is asked for the index. An unknown name and a literal 0 both
        // end as 0 and are refused.
        scope = *end == 0 && n <= 0xffffffffu ? uint32_t(n) : ::if_nametoindex(name.c_str());
        if (scope == 0)
            return false;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    *out = ip_address::from_bytes(v6.s6_addr, scope);
    return true;
}

// Reads udp/host/port, with the prefix in either case. A host that is not a literal is looked up
// through getaddrinfo, which can block the calling thread.
bool address_parse(const std::string& text, ip_address* address, uint16_t* port)
{
    const size_t a = text.find('/');
    const size_t b = a == std::string::npos ? a : text.find('/', a + 1);
    if (b == std::string::npos || strncasecmp(text.c_str(), "udp/", 4) != 0 || a != 3)
        return false;
    const std::string host = text.substr(a + 1, b - a - 1), p = text.substr(b + 1);
    // With at most 5 digits the conversion below cannot overflow, and a sign or space that strtoul
    // would accept is already refused.
    if (host.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::strtoul(p.c_str(), nullptr, 10);
    if (number == 0 || number > 65535)
        return false;
    ip_address ip;
    if (!ip_parse(host, &ip)) {
        // These characters belong to literals, so a host with one of them is a malformed address
        // and is not sent to the resolver.
        if (host.find_first_of("[]:%") != std::string::npos)
            return false;
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            return false;
        // IPv4 first when the name has both (as the network kit resolves names).
        bool found = false;
        // The outer loop sets the preference: the full result list is searched for IPv4 before
        // IPv6 is considered, whatever order the resolver returned.
        for (int want : {AF_INET, AF_INET6})
            for (const addrinfo* r = res; r != nullptr && !found; r = r->ai_next) {
                if (r->ai_family != want)
                    continue;
                if (want == AF_INET)
                    ip = ip_address(ntohl(reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr));
                else
                    ip = ip_address::from_bytes(reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr.s6_addr,
                                                reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_scope_id);
                found = true;
            }
        ::freeaddrinfo(res);
        if (!found)
            return false;
    }
    if (ip.any())
        return false;
    *address = ip;
    *port = uint16_t(number);
    return true;
}

// Writes the form address_parse reads; ip_parse strips the brackets again.
std::string address_text(const ip_address& address, uint16_t port)
{
    const std::string host = address.is_v4() ? ip_text(address) : "[" + ip_text(address) + "]";
    return "udp/" + host + "/" + std::to_string(port);
}

std::string join_link(const ip_address& address, uint16_t port, int level)
{
    const std::string host = address.is_v4() ? ip_text(address) : "[" + ip_text(address) + "]";
    std::string out = "murkdepth://join/" + host + ":" + std::to_string(port);
    // A level outside the range, such as the -1 that join_link_check reports for none, is left out
    // of the link.
    if (level >= 0 && level < LEVEL_LIMIT)
        out += "?level=" + std::to_string(level);
    return out;
}

const char* join_link_error_text(join_link_error e)
{
    // There is no default case, so a compiler can warn when a new enumerator has no text. The
    // return after the switch covers values outside the enumeration.
    switch (e) {
    case join_link_error::none: return "a join link";
    case join_link_error::scheme: return "not the murkdepth:// scheme";
    case join_link_error::not_join: return "not a murkdepth://join/ link";
    case join_link_error::too_long: return "too long";
    case join_link_error::address_missing: return "no server address";
    case join_link_error::address: return "not a dotted IPv4 or a bracketed IPv6 address";
    case join_link_error::name: return "a name, not an address (a link names no host to look up)";
    case join_link_error::unusable: return "an address no server has (any, multicast or reserved)";
    case join_link_error::port_missing: return "no port";
    case join_link_error::port_range: return "port out of range (1-65535)";
    case join_link_error::level: return "level out of range (0-63)";
    case join_link_error::trailing: return "text after the address (only ?level=L may follow it)";
    }
    return "refused";
}

// The order of the tests decides which error a link with several faults gets. The outputs are
// written only at the end, after every test has passed. level may be null, and gets -1 when the
// link names none.
join_link_error join_link_check(const std::string& link, ip_address* address, uint16_t* port, int* level)
{
    static_assert(LEVEL_LIMIT == 64, "join_link_error_text names the levels' range");
    constexpr const char* SCHEME = "murkdepth://";
    constexpr const char* PREFIX = "murkdepth://join/";
    const size_t scheme = std::strlen(SCHEME), prefix = std::strlen(PREFIX);
    if (strncasecmp(link.c_str(), SCHEME, scheme) != 0)
        return join_link_error::scheme;
    if (strncasecmp(link.c_str(), PREFIX, prefix) != 0)
        return join_link_error::not_join;
    if (link.size() > prefix + 64)
        return join_link_error::too_long;
    std::string rest = link.substr(prefix);
    if (rest.empty())
        return join_link_error::address_missing;
    int l = -1;
    // The query is cut off first so that its characters cannot be taken for part of the address or
    // port.
    if (const size_t q = rest.find('?'); q != std::string::npos) {
        const std::string query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        const std::string key = "level=";
        if (query.compare(0, key.size(), key) != 0)
            return join_link_error::trailing;
        const std::string value = query.substr(key.size());
        // find_first_not_of gives npos when everything is a digit; min turns that into the size,
        // so digits is the length of the leading run of digits.
        const size_t digits = std::min(value.find_first_not_of("0123456789"), value.size());
        if (digits == 0)
            return join_link_error::level;  // none, or a sign
        if (digits < value.size())
            return join_link_error::trailing;
        // The limit of two digits comes first and keeps stoi from throwing on a huge number. It
        // also refuses 007, while 07 passes as 7.
        if (digits > 2 || std::stoi(value) >= LEVEL_LIMIT)
            return join_link_error::level;
        l = std::stoi(value);
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.empty() || rest.front() == ':')
        return join_link_error::address_missing;
    // The port follows the last colon outside a bracketed IPv6 address.
    const size_t close = rest.front() == '[' ? rest.find(']') : std::string::npos;
    const size_t colon = rest.rfind(':');
    // No port was given if there is no colon, or if the last one is inside the brackets: in [::1]
    // it is at 2 and the bracket closes at 4.
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
        if (close != std::string::npos && close + 1 < rest.size())
            return join_link_error::trailing;
        const bool letters = std::any_of(rest.begin(), rest.end(), [](char c) { return std::isalpha(uint8_t(c)); });
        return rest.front() != '[' && letters && rest.find(':') == std::string::npos ? join_link_error::name
               : rest.front() == '[' && close == std::string::npos                      ? join_link_error::address
                                                                                        : join_link_error::port_missing;
    }
    // host cannot be empty, since a leading colon was refused above, so front and back below are
    // valid.
    const std::string host = rest.substr(0, colon), p = rest.substr(colon + 1);
    const size_t digits = std::min(p.find_first_not_of("0123456789"), p.size());
    // For a bracketed host the first character outside the allowed set must be the final bracket,
    // which rules out a scope or a second bracket. An unbracketed host may hold only digits and
    // dots.
    const bool v6 = host.front() == '[';
    // Dotted IPv4, or an IPv6 literal in brackets (no scope: a link names no interface here).
    if (v6 ? host.back() != ']' || host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != host.size() - 1
           : host.find_first_not_of("0123456789.") != std::string::npos) {
        // Separates a name like play.example from a damaged address. An IPv6 address without
        // brackets has a colon left in host and is reported as a bad address.
        const bool letters = std::any_of(host.begin(), host.end(), [](char c) { return std::isalpha(uint8_t(c)); });
        const bool name = !v6 && letters && host.find(':') == std::string::npos &&
                          host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                              std::string::npos;
        return name ? join_link_error::name : join_link_error::address;
    }
    if (digits == 0)
        return join_link_error::port_missing;
    if (digits < p.size())
        return join_link_error::trailing;
    const unsigned long number = std::strtoul(p.c_str(), nullptr, 10);
    // Five digits at most, so 000080 is refused although its value is in range. A number too large
    // for strtoul comes back as the largest value and fails as well.
    if (p.size() > 5 || number == 0 || number > 65535)
        return join_link_error::port_range;
    ip_address ip;
    if (!ip_parse(host, &ip) || ip.is_v4() == v6)
        return join_link_error::address;
    const uint32_t a = ip.v4();
    if (ip.is_v4() ? a == 0 || (a >> 28) >= 14  // no 0.0.0.0, multicast or reserved
                   : ip.any() || ip.b[0] == 0xff)  // no :: or multicast
        return join_link_error::unusable;
    *address = ip;
    *port = uint16_t(number);
    if (level)
        *level = l;
    return join_link_error::none;
}

// For callers that need no reason for a refusal; the outputs follow the same rules as in
// join_link_check.
bool join_link_parse(const std::string& link, ip_address* address, uint16_t* port, int* level)
{
    return join_link_check(link, address, port, level) == join_link_error::none;
}

} // namespace mdlist
