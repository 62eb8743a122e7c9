// The list protocol: game servers announce themselves to a list service, players ask it for the
// listed games. UDP datagrams, integers big-endian, every one starting with the header
// 'M' 'D' 'L' 'S' | u8 version (3) | u8 type.
//
//   ANNOUNCE  server -> list   token[16] | nonce[8] | u16 game port | u8 transport | u8 level |
//                              u8 players | u8 max players | u8 name length | name (1-31 printable
//                              characters) | u8 game protocol version (the game's wire, not this one)
//   CHALLENGE list -> any      token[16] | nonce[8]: the token the sender must echo from the same
//                              address, and the nonce of the request it answers
//   ACCEPTED  list -> server   nonce[8] | token[16] (the sender's token for its next
//                              announcements) | u16 entry lifetime (s) | u16 announce period (s)
//   FULL      list -> server   nonce[8] | u8 reason: a proven announcement the list cannot take
//   GOODBYE   server -> list   token[16]: removes the sender's entry
//   QUERY     player -> list   token[16] | nonce[8] | u16 first page | u32 generation (0: the newest)
//   LIST      list -> player   u32 generation | u16 page | u16 pages | u8 count | entries, each
//                              (a QUERY gets up to PAGES_PER_QUERY pages from its first page on)
//                              address[16] | u16 game port | u16 ping port | u8 transport |
//                              u8 level | u8 players | u8 max players | u8 name length | name |
//                              u8 game protocol version
//   PING      any -> server    u32 nonce (to the ping port: the announcing socket)
//   PONG      server -> any    u32 nonce
//   PROBE     list -> game     nonce[8]: to a newly listed game's port, from another port of the
//                              list (the check whether the game port answers from outside)
//   ECHO      game -> list     nonce[8]: the game port's answer to a PROBE (the same size)
//   REACH     list -> server   nonce[8] (the announcer's) | u8 REACH_*: what the check found, sent
//                              after it and with every ACCEPTED once it is known
//   (PROBE, ECHO and REACH came after the first version 2 peers, which ignore them as unknown types.)
//   INTRO     player -> list   token[16] | nonce[8] | address[16] | u16 game port: introduce the
//                              sender (from the socket it will play on) to the listed game there
//   INTRODUCED list -> player  nonce[8] (the player's) | address[16] | u16 game port | u8 INTRO_*
//   PUNCH     list -> server   nonce[8] (the announcer's) | address[16] | u16 port: the outside
//                              address of a player introduced; the game port sends it a few HELLOs
//   HELLO     game -> player   the header alone (opens the host's router to the player)
//   KNOCK     list -> server   nonce[8] (the announcer's) | u16 port: the check of a silent game
//                              port whose host takes introductions; the game port sends a HELLO
//                              to that port of the service's own address (the one it announces
//                              to), and the check probes again: REACH_INTRODUCED when it answers
//   An ANNOUNCE may end with one more byte, u8 flags (ANNOUNCE_PUNCH: the host takes
//   introductions); an ANNOUNCE without it has no flags.
//
// An address on the wire is 16 bytes: IPv6, an IPv4 address as ::ffff:a.b.c.d.
// (Version 3: the LIST entry's address grew from an IPv4 u32 to these 16 bytes.)
//
// A token proves that the sender receives at its source address: the list hands it out only to
// that address (CHALLENGE) and takes an ANNOUNCE, QUERY or INTRO only with the token of its
// source. A CHALLENGE's token is a keyed hash of the address and a time slot, so the list keeps
// nothing for a sender it has not proven. A CHALLENGE is never larger than the request it answers.
// An ACCEPTED hands the server a token of its entry's (a keyed hash of the address, the time slot
// and the announcement's nonce: fresh for each ACCEPTED), so a listed server renews its entry
// without asking for a CHALLENGE (whose budget a flood of forged requests can drain): the list takes
// an ANNOUNCE with that token or the one before it (an ACCEPTED lost). A GOODBYE counts only with
// the token of the entry's latest ACCEPTED, once: no announcement carried it yet, so neither the
// token of an announcement somebody saw nor an earlier goodbye removes a game that announced since.
// An ANNOUNCE with the nonce of one of its entry's earlier announcements (a copy) is dropped.
//
// The nonce proves the other way round, and that an answer is new: a server picks a fresh random
// nonce for every ANNOUNCE (each retry too), and a player for every QUERY and INTRO. A CHALLENGE,
// ACCEPTED, FULL or INTRODUCED counts only with the nonce of one of the sender's recent requests
// to that list, and only once (an answer spends its nonce; the server's, those of its earlier
// announcements too). REACH, KNOCK and PUNCH carry the nonce of the latest announcement the list
// got: the server takes them only with the nonce of the announcement the list last accepted or a
// later one, within the entry's lifetime of its sending, REACH once for each nonce and result,
// KNOCK once for each nonce, PUNCH once for each nonce and player address and port. So a sender
// that forges the list's address without seeing the server's announcements changes nothing at the
// server, and one that saw earlier answers cannot replay them (a sender on the path, who sees the
// latest ones as they go, is not kept out: nothing here is signed). The server bounds the lifetime
// and period an ACCEPTED gives (list_announcer::accepted_bounds).
#pragma once
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "system/protocol_version.h"

namespace mdlist {

constexpr uint8_t VERSION = 3;

// An address of either family, as on the wire: IPv6, IPv4 mapped (::ffff:a.b.c.d). Made from a
// host-order IPv4 value where one is given.
struct ip_address {
    uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};  // 0.0.0.0
    uint32_t scope = 0;  // IPv6 link-local scope id (this computer's; never on the wire)
    ip_address() = default;
    ip_address(uint32_t v4_host)  // NOLINT: an IPv4 value is an address
    {
        b[12] = uint8_t(v4_host >> 24), b[13] = uint8_t(v4_host >> 16), b[14] = uint8_t(v4_host >> 8);
        b[15] = uint8_t(v4_host);
    }
    static ip_address from_bytes(const uint8_t bytes[16], uint32_t scope_id = 0)
    {
        ip_address a;
        std::memcpy(a.b, bytes, 16);
        a.scope = a.is_v4() ? 0 : scope_id;
        return a;
    }
    bool is_v4() const
    {
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(b, mapped, 12) == 0;
    }
    // Host order; 0 for an IPv6 address.
    uint32_t v4() const
    {
        return is_v4() ? uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15] : 0;
    }
    bool any() const;  // 0.0.0.0 or ::
    friend bool operator==(const ip_address& x, const ip_address& y)
    {
        return std::memcmp(x.b, y.b, 16) == 0 && x.scope == y.scope;
    }
    friend bool operator!=(const ip_address& x, const ip_address& y) { return !(x == y); }
    friend bool operator<(const ip_address& x, const ip_address& y)
    {
        const int c = std::memcmp(x.b, y.b, 16);
        return c != 0 ? c < 0 : x.scope < y.scope;
    }
};
// "a.b.c.d" or "2001:db8::5" (with "%scope" when it has one), no brackets.
std::string ip_text(const ip_address& a);
// A literal of either family (IPv6 in brackets or bare, "%scope" allowed); false for anything else.
bool ip_parse(const std::string& text, ip_address* out);
// The socket address of address:port for a socket of family (AF_INET6: IPv4 mapped; 0.0.0.0 is
// ::); its length, 0 when that socket cannot reach it.
socklen_t socket_address(const ip_address& address, uint16_t port, int family, sockaddr_in6* out);
// The address and port of a received datagram's source; false for another family.
bool socket_address_read(const sockaddr_in6* from, socklen_t length, ip_address* address, uint16_t* port);
// A non-blocking UDP socket for address: IPv6 for an IPv6 address and for every address (dual
// stack, where the machine has IPv6), else IPv4; -1 with errno.
int udp_socket(const ip_address& address, int* family);
enum msg_type : uint8_t {
    MSG_ANNOUNCE = 1,
    MSG_CHALLENGE = 2,
    MSG_ACCEPTED = 3,
    MSG_GOODBYE = 4,
    MSG_QUERY = 5,
    MSG_LIST = 6,
    MSG_PING = 7,
    MSG_PONG = 8,
    MSG_FULL = 9,
    MSG_PROBE = 10,
    MSG_ECHO = 11,
    MSG_REACH = 12,
    MSG_INTRO = 13,
    MSG_INTRODUCED = 14,
    MSG_PUNCH = 15,
    MSG_HELLO = 16,
    MSG_KNOCK = 17,
};

// Flags of an ANNOUNCE.
enum : uint8_t {
    ANNOUNCE_PUNCH = 1,  // the host takes introductions (its game port sends to introduced players)
};

// What an INTRODUCED says.
enum : uint8_t {
    INTRO_DONE = 1,     // the host was told the player's address
    INTRO_REFUSED = 2,  // no such game, or its host takes no introductions
    INTRO_BUSY = 3,     // the game had all the introductions it gets for now
};

// What the check of a game's port found.
enum : uint8_t {
    REACH_UNKNOWN = 0,   // not checked (yet)
    REACH_ANSWERED = 1,  // the game port answered a datagram from another port of the list
    REACH_SILENT = 2,    // it did not, within the check's time
    // It did only after it sent to the checking port (KNOCK): players reach it through an
    // introduction (a router that keeps the port), not directly. Told only to a host that takes
    // introductions.
    REACH_INTRODUCED = 3,
};

// Why a FULL refused an announcement.
enum : uint8_t {
    FULL_LIST = 1,     // the list holds all the games it takes
    FULL_ADDRESS = 2,  // the sender's address lists all the games one address may
    FULL_NETWORK = 3,  // the sender's network (/24) lists all the games one network may
};

constexpr size_t HEADER_BYTES = 6;
constexpr size_t TOKEN_BYTES = 16;
constexpr size_t NONCE_BYTES = 8;
constexpr size_t NAME_BYTES_MAX = 31;
// Every datagram of the protocol fits here (one IPv6 minimum MTU less headers); longer ones are
// dropped unread.
constexpr size_t DATAGRAM_MAX = 1200;
constexpr size_t ANNOUNCE_FIXED = HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES + 8;  // without the name
constexpr size_t CHALLENGE_BYTES = HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES;
constexpr size_t ACCEPTED_BYTES = HEADER_BYTES + NONCE_BYTES + TOKEN_BYTES + 4;
constexpr size_t FULL_BYTES = HEADER_BYTES + NONCE_BYTES + 1;
constexpr size_t GOODBYE_BYTES = HEADER_BYTES + TOKEN_BYTES;
constexpr size_t QUERY_BYTES = HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES + 6;
constexpr uint16_t PAGES_PER_QUERY = 32;
constexpr size_t LIST_FIXED = HEADER_BYTES + 9;
constexpr size_t ADDRESS_BYTES = 16;
constexpr size_t ENTRY_FIXED = ADDRESS_BYTES + 10;  // without the name
constexpr size_t PING_BYTES = HEADER_BYTES + 4;
constexpr size_t PROBE_BYTES = HEADER_BYTES + NONCE_BYTES;  // PROBE and ECHO
constexpr size_t REACH_BYTES = HEADER_BYTES + NONCE_BYTES + 1;
constexpr size_t INTRO_BYTES = HEADER_BYTES + TOKEN_BYTES + NONCE_BYTES + 16 + 2;
constexpr size_t INTRODUCED_BYTES = HEADER_BYTES + NONCE_BYTES + 16 + 2 + 1;
constexpr size_t PUNCH_BYTES = HEADER_BYTES + NONCE_BYTES + 16 + 2;
constexpr size_t KNOCK_BYTES = HEADER_BYTES + NONCE_BYTES + 2;
static_assert(KNOCK_BYTES <= ANNOUNCE_FIXED + 1, "a knock is never larger than the announcement it follows");
static_assert(INTRODUCED_BYTES <= INTRO_BYTES && PUNCH_BYTES <= INTRO_BYTES && CHALLENGE_BYTES <= INTRO_BYTES,
              "what an introduction makes the list send is never larger than the request");
static_assert(CHALLENGE_BYTES <= ANNOUNCE_FIXED + 1 && CHALLENGE_BYTES <= QUERY_BYTES,
              "a challenge is never larger than what it answers");
static_assert(REACH_BYTES <= ANNOUNCE_FIXED + 1, "a reach answer is never larger than an announcement");
static_assert(ACCEPTED_BYTES <= ANNOUNCE_FIXED + 1 && FULL_BYTES <= ANNOUNCE_FIXED + 1,
              "an answer to an announcement is never larger than it");

// How a listed game is joined.
enum : uint8_t {
    TRANSPORT_KIT = 1,    // a network-kit session over UDP (mdserver): udp/ADDRESS/PORT
    TRANSPORT_DPLAY = 2,  // the DirectPlay-like session layer (a game hosting from its menus)
};
// Bounds of the announced fields. Level ids are the game's (it checks them against its own
// table); the list only bounds them.
constexpr uint8_t LEVEL_LIMIT = 64;
constexpr uint8_t PLAYERS_LIMIT = 16;

struct game_info {
    uint8_t transport = TRANSPORT_KIT;
    uint8_t level = 0;
    uint8_t players = 0;
    uint8_t max_players = PLAYERS_LIMIT;
    char name[NAME_BYTES_MAX + 1] = {};
    // The protocol version of the game's own wire (players of another version cannot join).
    uint8_t version = MD_PROTOCOL_VERSION;
};

struct listed_game {
    ip_address address;
    uint16_t port = 0;     // the game's port
    uint16_t ping_port = 0;
    game_info info;
    int32_t ping_ms = -1;  // measured by the asker; -1 none
    // What the service's check of the game port found (REACH_*): carried by the list over HTTP
    // only, not by LIST pages.
    uint8_t reach = REACH_UNKNOWN;
};

// True for a name the list takes: 1-NAME_BYTES_MAX bytes, printable ASCII (0x20-0x7e), not starting or
// ending with a space. The game draws a name with its own font: nothing else may reach it.
bool name_valid(const char* name, size_t length);
// True for fields the list takes (transport known, level and counts within bounds, players not
// above the maximum, a maximum of at least 1, a version other than 0).
bool info_valid(const game_info& info);

// Header check: magic and version; the type, or 0 when not ours.
uint8_t message_type(const uint8_t* data, size_t length);
void header_put(uint8_t* out, uint8_t type);

// Encoders return the bytes written (out holds DATAGRAM_MAX).
// flags 0: no flags byte (the form every version 3 service takes).
size_t announce_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce, uint16_t game_port,
                       const game_info& info, uint8_t flags = 0);
// Decodes an ANNOUNCE: false for a malformed one or one whose fields fail the checks above.
// *flags (when given): the flags byte, 0 without one; unknown flags are ignored.
bool announce_decode(const uint8_t* data, size_t length, uint8_t token[TOKEN_BYTES], uint64_t* nonce,
                     uint16_t* game_port, game_info* info, uint8_t* flags = nullptr);
size_t intro_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce, const ip_address& game,
                    uint16_t game_port);
// INTRODUCED (with result) and PUNCH (result unused) share their fields.
size_t introduced_encode(uint8_t* out, uint64_t nonce, const ip_address& address, uint16_t port, uint8_t result);
size_t punch_encode(uint8_t* out, uint64_t nonce, const ip_address& address, uint16_t port);
// Exact-size decoders: false for any other length, a port 0, an impossible address or (INTRODUCED)
// an unknown result.
bool intro_decode(const uint8_t* data, size_t length, uint8_t token[TOKEN_BYTES], uint64_t* nonce,
                  ip_address* game, uint16_t* game_port);
bool introduced_decode(const uint8_t* data, size_t length, uint64_t* nonce, ip_address* address, uint16_t* port,
                       uint8_t* result);
bool punch_decode(const uint8_t* data, size_t length, uint64_t* nonce, ip_address* address, uint16_t* port);
size_t knock_encode(uint8_t* out, uint64_t nonce, uint16_t port);
// Exact size; false for port 0.
bool knock_decode(const uint8_t* data, size_t length, uint64_t* nonce, uint16_t* port);
size_t token_message_encode(uint8_t* out, uint8_t type, const uint8_t token[TOKEN_BYTES]);  // GOODBYE
size_t challenge_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce);
size_t accepted_encode(uint8_t* out, uint64_t nonce, const uint8_t token[TOKEN_BYTES], uint16_t lifetime_s,
                       uint16_t period_s);
size_t full_encode(uint8_t* out, uint64_t nonce, uint8_t reason);
size_t query_encode(uint8_t* out, const uint8_t token[TOKEN_BYTES], uint64_t nonce, uint16_t first_page,
                    uint32_t generation);
size_t probe_encode(uint8_t* out, uint8_t type, uint64_t nonce);  // PROBE or ECHO
size_t reach_encode(uint8_t* out, uint64_t nonce, uint8_t result);
// A game port's answer to a datagram it received: for a well-formed PROBE the ECHO of its nonce in
// out (PROBE_BYTES; returns them), else 0.
size_t probe_answer(const uint8_t* data, size_t length, uint8_t out[PROBE_BYTES]);
// Decodes a REACH: false for a malformed one (wrong size, unknown result).
bool reach_decode(const uint8_t* data, size_t length, uint64_t* nonce, uint8_t* result);
// The nonce a CHALLENGE, ACCEPTED, FULL or QUERY carries (the message's length checked by the caller).
uint64_t nonce_of(const uint8_t* data, uint8_t type);
// One entry of a LIST page at out; returns its bytes.
size_t entry_encode(uint8_t* out, const listed_game& game);
// Decodes a LIST page: calls back each valid entry; false for a malformed page (nothing is
// called back then).
struct list_page {
    uint32_t generation = 0;
    uint16_t page = 0, pages = 0;
    uint8_t count = 0;
};
bool list_decode(const uint8_t* data, size_t length, list_page* head, listed_game* entries, size_t capacity);

// Whether a player takes a game at entry from a list whose own address is list (the address its
// answer came from). A list on loopback may name any address. Elsewhere: loopback, unspecified,
// multicast, broadcast and IPv4-compatible (::/96) addresses never; a private block (10/8,
// 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10) only from a list in the same block;
// link-local (169.254/16, fe80::/10) only from a list on link-local of the same family and, for an
// entry that names a scope, the list's scope. Every other address (198.18.0.0/15 and 2001:db8::/32
// among them) from any list.
bool listed_address_allowed(const ip_address& list, const ip_address& entry);

// A transport address "udp/HOST/PORT" (HOST an IPv4 or IPv6 literal, IPv6 bare or in brackets,
// or a name of either family, IPv4 first; PORT 1-65535): address and port (host order). False for
// anything else.
bool address_parse(const std::string& text, ip_address* address, uint16_t* port);
// "udp/a.b.c.d/PORT" or "udp/[v6]/PORT".
std::string address_text(const ip_address& address, uint16_t port);

// A web page's join link to a listed server: "murkdepth://join/A.B.C.D:PORT?level=L" or
// "murkdepth://join/[V6]:PORT?level=L" (the level
// id the server announced: on the direct route the joiner loads the level it names). The parse
// takes exactly that form (the scheme in any case; "?level=L" optional, L below LEVEL_LIMIT, -1 in
// *level without it; dotted IPv4 or a bracketed IPv6 literal without scope, no name to look up;
// PORT 1-65535): the link comes from outside and may only name a server and its level.
std::string join_link(const ip_address& address, uint16_t port, int level);
bool join_link_parse(const std::string& link, ip_address* address, uint16_t* port, int* level);
// Why a link is refused (none: taken, as join_link_parse takes it).
enum class join_link_error : uint8_t {
    none,
    scheme,           // not "murkdepth://" (any case)
    not_join,         // the scheme without "join/"
    too_long,         // more than 64 characters after "join/"
    address_missing,  // nothing (or only ":PORT") after "join/"
    address,          // not a dotted IPv4 or a bracketed IPv6 literal without scope
    name,             // a host name (never looked up)
    unusable,         // 0.0.0.0, ::, multicast or reserved
    port_missing,     // no ":PORT"
    port_range,       // PORT not 1-65535
    level,            // "?level=" without a number below LEVEL_LIMIT
    trailing,         // text after the port other than "?level=L"
};
join_link_error join_link_check(const std::string& link, ip_address* address, uint16_t* port, int* level);
// A short reason in a player's words ("port out of range (1-65535)").
const char* join_link_error_text(join_link_error e);

// SipHash-2-4 of data under a 128-bit key.
uint64_t siphash24(const uint8_t key[16], const uint8_t* data, size_t length);

inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void put64(uint8_t* p, uint64_t v)
{
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

} // namespace mdlist
