// DirectPlay-like sessions, players and messages over UDP. An object stands for one session end:
// a host creates a session on a port of a configurable range and keeps its server player (id 1);
// a client finds sessions by probing that range on the configured addresses, joins one and gets a
// player of its own. Each object has one UDP socket and one service thread that receives,
// validates and queues datagrams for its local player and signals the player's event.
//
// Wire (ours): 'MDP1' | u8 type | instance id[16] | u32 from | u32 to | payload (at most 4096),
// integers big-endian. Every field is checked; a bad datagram is dropped and counted by kind.
// Deviation: the enumeration and the join carry the protocol version (MD_PROTOCOL_VERSION) as one
// byte after their payload: ENUM_REQ application[16] version, ENUM_REPLY ... name version,
// JOIN_REQ version, JOIN_ACK result version. A peer of another version is refused naming both (dp_object::refusal):
// its sessions are not listed, its join is answered JOIN_REFUSED_VERSION. Datagrams without the
// byte (the layout before versions) are still taken and answered in that layout.
//
// Deviation: a joined client's address may change (its home router forgot its mapping). The
// JOIN_ACK that accepts a versioned join carries an 8-byte path token after the version byte
// (result version token). A datagram of a proven client from another address draws a
// PATH_CHALLENGE (type 8, payload an 8-byte nonce, 37 bytes: sent only for a datagram at least
// that long) to that address; the client answers it from where it is with PATH_RESPONSE (type 9,
// nonce then token), and only that echo, from the challenged address, moves the player there.
// Bounds: one challenge per address per DP_PATH_GAP_MS, DP_PATH_RATE a second in all, at most
// DP_PATH_PENDING addresses waiting, each for DP_PATH_LIFE_MS.
//
// Sockets are dual stack (IPv6 with IPv4 mapped); addresses are IPv4 or IPv6.
//
// Environment: MURK_DP_PORTS "lo-hi" (47700-47715); MURK_DP_HOSTS "HOST,..." (probed besides
// 127.0.0.1: IPv4 or IPv6 literals or host names, looked up once); MURK_DP_BIND "ADDRESS" (an IPv4
// or IPv6 literal: hosts and clients bind to it, and it is probed too, so that a host bound to it
// finds its own session); MURK_DP_LAN "0"/"1" (the LAN search, on by default); MURK_DP_FAULTS (see
// dp_parse_faults).
//
// LAN search: EnumSessions also probes the range on the broadcast address of every up IPv4
// interface and on the link-local multicast group DP_LAN_GROUP of every up IPv6 interface; a
// host (and a client) with the search on and no MURK_DP_BIND binds to every address and joins the
// group. With it off, both bind to 127.0.0.1 unless MURK_DP_BIND says otherwise.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Results. Ours; only their meaning follows the calls the game makes.
enum dp_result : int32_t {
    DP_OK = 0,
    DP_ERR_GENERIC = -1,
    DP_ERR_INVALIDPARAMS = -2,
    DP_ERR_UNINITIALIZED = -3,        // no InitializeConnection yet
    DP_ERR_ALREADYINITIALIZED = -4,
    DP_ERR_NOMESSAGES = -5,
    DP_ERR_BUFFERTOOSMALL = -6,
    DP_ERR_NOSESSIONS = -7,           // Open (join) of a session the last enumeration did not find
    DP_ERR_SESSIONFULL = -8,          // the host refused the join
    DP_ERR_TIMEOUT = -9,              // the host did not answer the join
    DP_ERR_NOTOPEN = -10,             // no session open on this object
    DP_ERR_ALREADYOPEN = -11,
    DP_ERR_INVALIDPLAYER = -12,
    DP_ERR_CANTCREATEPLAYER = -13,
    DP_ERR_CONNECTIONLOST = -14,      // the host left the session
    DP_ERR_NOPORT = -15,              // no free port in the range (host) or no socket at all
    DP_ERR_VERSION = -16,             // the host speaks another protocol version (dp_object::refusal)
};

// Player ids. 0 is "all players" as a destination and "the system" as a source.
constexpr uint32_t DP_ID_ALLPLAYERS = 0;
constexpr uint32_t DP_ID_SYSMSG = 0;
constexpr uint32_t DP_ID_SERVERPLAYER = 1;

// Flags the game passes.
constexpr uint32_t DP_PLAYER_SERVERPLAYER = 0x100;  // CreatePlayer
constexpr uint32_t DP_OPEN_JOIN = 1;                 // Open
constexpr uint32_t DP_OPEN_CREATE = 2;
constexpr uint32_t DP_ENUMSESSIONS_AVAILABLE = 1;    // EnumSessions: only sessions with room
constexpr uint32_t DP_ENUMSESSIONS_ALL = 2;          // EnumSessions: full ones too
constexpr uint32_t DP_ENUMSESSIONS_TIMEDOUT = 1;     // flag of the closing callback (desc NULL)
constexpr uint32_t DP_CONNECTION_DIRECTPLAY = 1;     // EnumConnections: service providers
constexpr uint32_t DP_RECEIVE_ALL = 1;               // Receive: any local player
constexpr uint32_t DP_RECEIVE_TOPLAYER = 2;          // Receive: only messages to *to
constexpr uint32_t DP_SESSION_KEEPALIVE = 0x0040;    // silent clients are dropped
constexpr uint32_t DP_SESSION_CLIENTSERVER = 0x1000;

// System messages (from DP_ID_SYSMSG), to the host's server player only (clients get none): 32-bit
// words in host order; word 0 the type, word 2 (the third word) the player id it is about. A client
// player counts as created when, after its join was accepted, it first speaks from the id the
// JOIN_ACK gave (the client sends a keep-alive at once); messages sent to it before its own
// CreatePlayer wait for it.
constexpr uint32_t DP_SYS_CREATEPLAYER = 3;
constexpr uint32_t DP_SYS_DESTROYPLAYER = 5;
constexpr int DP_SYS_WORD_TYPE = 0;
constexpr int DP_SYS_WORD_PLAYER = 2;
constexpr uint32_t DP_SYS_MESSAGE_SIZE = 16;  // type, player kind (1), player id, players now

// Sizes and bounds.
constexpr uint32_t DP_MAX_PAYLOAD = 4096;            // Send and DATA
constexpr uint32_t DP_MAX_CLIENTS = 16;              // client players of a session; the host's is extra
constexpr uint32_t DP_SESSION_NAME_SIZE = 64;        // with its NUL
constexpr uint32_t DP_QUEUE_MAX = 2048;              // messages queued on an object; more are dropped
constexpr uint32_t DP_ENUM_POLL_MS = 50;            // EnumSessions' poll (set_enum_poll), at least this often
// The layer's waits (enumeration, keep-alive, silence, join, unproven clients) are the dplay_*
// rows of net_timeouts (platform/net_timeouts.h). The silence bound is this layer's own, apart
// from the game's 9 s (net_timeouts.server_silence_ms, client_silence_ms).
// At most this many joined clients that have not yet spoken from their id are kept (the oldest
// gives way).
constexpr uint32_t DP_UNPROVEN_MAX = 16;
constexpr uint32_t DP_PATH_GAP_MS = 250;       // one challenge per address this often (the same nonce)
constexpr uint32_t DP_PATH_RATE = 20;          // challenges a second in all (a burst of as many)
constexpr uint32_t DP_PATH_PENDING = 64;       // addresses challenged and not yet answered (the oldest gives way)
constexpr uint32_t DP_PATH_LIFE_MS = 3000;     // a challenge's echo counts this long
constexpr uint16_t DP_DEFAULT_PORT_LO = 47700;
constexpr uint16_t DP_DEFAULT_PORT_HI = 47715;

// An address: IPv6, or IPv4 as ::ffff:a.b.c.d. `scope` is the interface of a link-local IPv6
// address (0 for others).
struct dp_ip {
    uint8_t b[16] = {};
    uint32_t scope = 0;
    dp_ip() = default;
    dp_ip(uint32_t v4);  // NOLINT: an IPv4 address, host order
    bool operator==(const dp_ip&) const = default;
    bool is_v4() const;
    uint32_t v4() const;  // host order; 0 for an IPv6 address
    bool is_any() const;  // :: (every address, both families)
};
// "a.b.c.d" or an IPv6 literal (with "%IF" for a link-local one); brackets taken off. False on
// anything else.
bool dp_parse_ip(const std::string& text, dp_ip* out);
// "a.b.c.d:PORT" or "[v6]:PORT" (no port when 0).
std::string dp_ip_text(const dp_ip& ip, uint16_t port = 0);
// The link-local multicast group hosts join for the LAN search (ff02::6d64).
extern const dp_ip DP_LAN_GROUP;

struct dp_guid {
    uint8_t b[16];
    bool operator==(const dp_guid&) const = default;
    bool is_null() const;
};
// The service provider the game asks EnumConnections for (our UDP connection is reported under it): {685BC400-9D2C-11CF-A9CD-00AA006886E3},
// bytes in the order the text reads.
extern const dp_guid dp_provider_ipx;

// Session description (our own layout; `size` must be sizeof(dp_session_desc)). The name is cut
// to 63 characters.
struct dp_session_desc {
    uint32_t size = sizeof(dp_session_desc);
    uint32_t flags = 0;
    dp_guid instance{};
    dp_guid application{};
    uint32_t max_players = 0;      // client players; 0 or more than DP_MAX_CLIENTS means DP_MAX_CLIENTS
    uint32_t current_players = 0;  // the server player (once created) and the client players
    char name[DP_SESSION_NAME_SIZE] = {};
};

// Auto-reset event the game waits on; the object sets it when a message is queued for the
// player it was given to.
class dp_event {
public:
    void set();
    void reset();
    // True when the event was set (and is now reset); false after `ms` without it.
    bool wait(uint32_t ms);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Drop counters, by kind (dp_stats::dropped).
enum dp_drop : int {
    DP_DROP_SHORT,       // shorter than the header
    DP_DROP_MAGIC,
    DP_DROP_TYPE,        // unknown type
    DP_DROP_SIZE,        // payload size wrong for the type, or over DP_MAX_PAYLOAD
    DP_DROP_FIELD,       // a field out of range (ids, counts, name, result code)
    DP_DROP_SESSION,     // instance id of no session here
    DP_DROP_SOURCE,      // from an address that may not send it
    DP_DROP_PLAYER,      // from or to a player that does not exist here
    DP_DROP_STATE,       // not expected now (role, no enumeration or join under way, wrong nonce)
    DP_DROP_QUEUE_FULL,  // the object's queue held DP_QUEUE_MAX messages
    DP_DROP_OVERSIZE,    // a message left after BUFFERTOOSMALL and not taken with a larger buffer
    DP_DROP_VERSION,     // an enumeration answer or a join of another protocol version
    DP_DROP_KINDS
};

struct dp_stats {
    uint64_t datagrams_in = 0;   // read from the socket or injected
    uint64_t datagrams_out = 0;  // handed to the socket (after fault injection)
    uint64_t accepted = 0;       // datagrams that passed every check
    uint64_t dropped[DP_DROP_KINDS] = {};
    uint64_t fault_lost = 0, fault_duplicated = 0, fault_reordered = 0, fault_delayed = 0;
    uint64_t unproven_dropped = 0;  // joined clients forgotten before they spoke from their id
    uint64_t path_challenged = 0;   // challenges sent to a client's new address
    uint64_t path_moved = 0;        // clients moved to the address that echoed the challenge
    uint64_t path_refused = 0;      // echoes that moved nothing (no challenge there, wrong nonce or token)
    uint64_t dropped_total() const;
};

// Send-path faults. loss and dup are probabilities; reorder holds up to that many datagrams and
// sends a random one of them; delay and jitter hold each datagram delay + [0, jitter] ms.
struct dp_faults {
    double loss = 0, dup = 0;
    uint32_t reorder = 0, delay_ms = 0, jitter_ms = 0;
    uint64_t seed = 1;
    bool active() const { return loss > 0 || dup > 0 || reorder > 0 || delay_ms > 0 || jitter_ms > 0; }
};
// Parses "loss=0.05,dup=0.01,reorder=3,delay=20,jitter=5,seed=7" (any subset, any order). False,
// leaving `out` alone, on an unknown key or a bad value (probabilities 0..1, reorder up to 64,
// delay and jitter up to 10000 ms).
bool dp_parse_faults(const char* text, dp_faults* out);

struct dp_config {
    dp_ip bind_ip{0x7f000001};
    bool bind_set = false;  // MURK_DP_BIND given: bind_ip holds even with the LAN search on
    uint16_t port_lo = DP_DEFAULT_PORT_LO, port_hi = DP_DEFAULT_PORT_HI;
    std::vector<dp_ip> targets{dp_ip(0x7f000001)};  // probed by EnumSessions
    // The LAN search (see above): off in a plain config, on in dp_config_from_env's unless
    // MURK_DP_LAN is 0.
    bool lan = false;
    // The address sockets bind to: bind_ip, or :: with the LAN search on and no MURK_DP_BIND.
    dp_ip bind_address() const { return lan && !bind_set ? dp_ip{} : bind_ip; }
};
// The defaults with the environment applied (a bad value is ignored with a line on stderr).
dp_config dp_config_from_env();
// The program's own LAN search setting (the game's LanSearch): dp_config_from_env applies it
// where MURK_DP_LAN is not set.
void dp_set_lan_setting(bool on);
// Datagrams of another protocol on a session socket (the list services' check of a hosted game's
// port): the program's hook sees each one first, with its sender (a sockaddr of `from_length`
// bytes) and the socket to answer on; true takes it (the session layer never sees it).
using dp_foreign_hook = bool (*)(const uint8_t* data, size_t length, const void* from, uint32_t from_length, int fd);
void dp_set_foreign_hook(dp_foreign_hook hook);

// EnumConnections: one call per connection; return false to stop.
using dp_enum_connections_cb = bool (*)(const dp_guid* provider, const void* connection, uint32_t size,
                                        const char* name, uint32_t flags, void* context);
// EnumSessions: one call per session found, then one with desc NULL and DP_ENUMSESSIONS_TIMEDOUT
// unless a call returned false.
using dp_enum_sessions_cb = bool (*)(const dp_session_desc* desc, uint32_t flags, void* context);

struct dp_impl;

class dp_object {
public:
    dp_object(const dp_object&) = delete;
    dp_object& operator=(const dp_object&) = delete;

    // Closes and frees the object.
    void Release();

    dp_result EnumConnections(const dp_guid* application, dp_enum_connections_cb cb, void* context,
                              uint32_t flags);
    dp_result InitializeConnection(const void* connection, uint32_t size, uint32_t flags);
    // Probes the ports of the range on every target and waits `timeout_ms` for answers (0:
    // net_timeouts.dplay_enum_ms, then on, probing again, until a first answer while none came, up
    // to dplay_enum_empty_ms in all); sessions of desc->application only (a null GUID: any).
    // Synchronous.
    dp_result EnumSessions(const dp_session_desc* desc, uint32_t timeout_ms, dp_enum_sessions_cb cb,
                           void* context, uint32_t flags);
    // DP_OPEN_CREATE: a new session from desc (flags, application, max_players, name) on the first
    // free port of the range. DP_OPEN_JOIN: the session of desc->instance from the last enumeration.
    dp_result Open(const dp_session_desc* desc, uint32_t flags);
    dp_result Close();
    // The object's one local player: the server player (id 1, DP_PLAYER_SERVERPLAYER) on a host,
    // the joined player (the id the host gave) on a client. `event` may be NULL.
    dp_result CreatePlayer(uint32_t* id, dp_event* event, uint32_t flags);
    dp_result DestroyPlayer(uint32_t id);
    // From the local player. A client sends to DP_ID_SERVERPLAYER only; a host to a client player
    // or DP_ID_ALLPLAYERS (every client player). `flags` are accepted and ignored.
    dp_result Send(uint32_t from, uint32_t to, uint32_t flags, const void* data, uint32_t size);
    // Takes the oldest message (DP_RECEIVE_TOPLAYER: the oldest one to *to). A buffer smaller
    // than the message gives DP_ERR_BUFFERTOOSMALL with the size needed in *size; the message
    // stays for one more Receive, which drops it (DP_DROP_OVERSIZE) when its buffer is still too
    // small and goes on with the next one.
    dp_result Receive(uint32_t* from, uint32_t* to, uint32_t flags, void* buf, uint32_t* size);
    dp_result GetSessionDesc(dp_session_desc* out);
    // Host only: name and max_players.
    dp_result SetSessionDesc(const dp_session_desc* desc);

    // Configuration and test interface.
    void set_config(const dp_config& config);  // takes effect at the next socket opened
#if MD_FAULTS
    void set_faults(const dp_faults& faults);   // replaces the send-path faults (and their PRNG)
#endif
    // Keep-alive period and the silence after which the host destroys a client player (0: the
    // net_timeouts value).
    void set_timers(uint32_t keepalive_ms, uint32_t silence_ms);
    // Called (with no lock held) after each JOIN_REQ's wait while Open (join) waits for the host;
    // false gives the join up (DP_ERR_TIMEOUT). nullptr: none.
    void set_join_poll(bool (*poll)());
    // Called (with no lock held, on the enumerating thread) about every DP_ENUM_POLL_MS while
    // EnumSessions waits; false ends the enumeration at once with the sessions found so far
    // (reported as a whole enumeration's are). The poll must not call this object. nullptr: none.
    void set_enum_poll(bool (*poll)());
    dp_stats stats() const;
    // The last refusal of a peer of another protocol version, naming both versions ("" when none).
    std::string refusal() const;
    // The host's protocol version when Open(DP_OPEN_JOIN) last ended in DP_ERR_VERSION, else 0.
    uint8_t join_refused_version() const;
    uint16_t port() const;  // the bound port, 0 without a socket
    // Sends a datagram of another protocol from the session socket to ip:port (the program's
    // own; the session layer neither frames nor counts it beyond datagrams_out).
    void send_foreign(const dp_ip& ip, uint16_t port, const void* data, size_t size);
    // The socket a search and a join use, opened when the object has none (it stays until Close):
    // its port, 0 when none could be opened. Datagrams of another protocol may go from it first
    // (send_foreign), so that a router on the way expects what the search then sends.
    uint16_t client_socket();
#if MD_FAULTS
    // Tests: feeds a datagram as if it came from ip:port, on the calling thread.
    void inject(const uint8_t* data, size_t size, const dp_ip& ip, uint16_t port);
#endif
    // Detached objects (dp_create_detached) open no socket and start no thread: datagrams they
    // send are kept here, and held faults are released by pump.
    struct sent_datagram {
        dp_ip ip;
        uint16_t port;
        std::vector<uint8_t> bytes;
    };
    std::vector<sent_datagram> take_sent();
    void pump();
    // Detached client: behave as joined to `instance` at host ip:port with player id `id` (and the
    // path token its JOIN_ACK gave, 0: none).
    void force_join(const dp_guid& instance, const dp_ip& ip, uint16_t port, uint32_t id, uint64_t token = 0);
    // Tests: the path token of client player `id` (host) or the one this client's join got; 0 none.
    uint64_t path_token(uint32_t id) const;

private:
    friend dp_result dp_create(dp_object**);
    friend dp_result dp_create_detached(dp_object**);
    explicit dp_object(bool detached);
    ~dp_object();
    std::unique_ptr<dp_impl> impl_;
};

// Creates an object (configuration and faults from the environment).
dp_result dp_create(dp_object** out);
dp_result dp_create_detached(dp_object** out);

#if MD_FAULTS
// Test hooks: make dp_create fail, or EnumConnections report no connection.
void dp_test_fail(bool create, bool no_provider);
#endif
