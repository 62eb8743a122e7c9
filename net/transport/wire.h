// The multiplayer wire vocabulary: the two-byte message header, the message kinds of both
// directions, the records that ride in frames and record messages, the host's player-slot table,
// the client's view of the in-game slots, the session list, and the frame entry builder and reader.
#pragma once
#include "net/transport/messages.h"
#include "system/event_records.h"
#include "system/protocol_version.h"

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Header and codes. A message is [sequence byte][kind][payload]; receivers see the pair as the
// code kind * 256 + sequence byte. Each kind's payload layout is in net/transport/messages.h.

constexpr int NET_SLOTS = 16;
constexpr uint8_t SEQ_COUNT = 120;          // reliable numbers run 0-119
constexpr uint8_t SEQ_UNSEQUENCED = 0x7f;
constexpr uint8_t SEQ_RESEND_BIT = 0x80;

// Session events (kind 7): a player or peer session appeared / went away.
constexpr uint32_t NET_EVENT_JOINED = 2034;
constexpr uint32_t NET_EVENT_LEFT = 2035;
constexpr bool net_code_is_session_event(uint32_t code) { return code >= 0x700 && code <= 0x7ff; }
constexpr uint32_t net_code(uint8_t kind, uint8_t seq) { return uint32_t(kind) << 8 | seq; }
constexpr uint8_t net_code_kind(uint32_t code) { return uint8_t(code >> 8); }
constexpr uint8_t net_code_seq(uint32_t code) { return uint8_t(code); }

// Client to server.
enum : uint8_t {
    CMSG_INPUT = 0x00,         // unsequenced: the 8-byte input_record
    CMSG_RECORDS = 0x01,       // reliable: records back to back, at most 253 bytes
    CMSG_JOIN = 0x02,          // unsequenced: colour, ship code (1/2), level id (127 none), name
    CMSG_RESEND_REQ = 0x03,    // unsequenced: one byte per missed server number
    CMSG_SNAPSHOT_END = 0x04,  // reliable: records ending with the empty snapshot chunk
    CMSG_KEEPALIVE = 0x05,     // reliable: empty
    CMSG_READY = 0x06,         // unsequenced: empty
    CMSG_ROLE_RECORDS = 0x09,  // reliable: records including a role request
    // Deviation (kinds of this build's own, protocol version 16):
    CMSG_HASH = 0x0a,          // unsequenced: u8 world generation, then 1-4 x (u32 frame, u64 state hash)
    CMSG_RESYNC_REQ = 0x0b,    // unsequenced, empty: the stream from the host has a gap that cannot close
    CMSG_LEAVE = 0x0c,         // unsequenced, u8 reason (NET_END_*), u64 proof: the player leaves
                               // (repeated until SMSG_BYE answers)
    // Deviation (protocol version 20): the hashes of the world's parts after a reported frame.
    CMSG_SECTIONS = 0x0d,      // unsequenced: u64 proof, u8 generation, u32 frame, 8 x u64
};
// Deviation: the donor a SMSG_SNAPSHOT_REQ or SMSG_RESYNC names when the host sends its own world
// (a host that runs the world itself): the chunks ride in the frames' host records.
constexpr uint8_t DONOR_HOST = NET_SLOTS;

// Server to client.
enum : uint8_t {
    SMSG_FRAME = 0x00,          // reliable: one game frame
    SMSG_WELCOME = 0x01,        // reliable: i8 position, i8 slot, u32 time limit, u32 kill limit
    SMSG_PLAYER_MASK = 0x02,    // reliable: u16 mask, i8 position, i8 slot
    SMSG_RESEND_REQ = 0x03,     // unsequenced: one byte per missed client number
    SMSG_SNAPSHOT_REQ = 0x04,   // reliable: i8 position, slot of the donor
    SMSG_PLAYER_JOINED = 0x05,  // reliable: i8 position, i8 slot, colour, ship code, name
    SMSG_PLAYER_LEFT = 0x06,    // reliable: i8 position, i8 slot
    SMSG_ACCEPT = 0x08,         // unsequenced: i8 level id, i8 server version
    SMSG_REFUSE = 0x09,         // unsequenced: empty
    // Deviation (a kind of this build's own): the host dropped records of this player over its
    // record rate limit. Unsequenced, to that player alone: u16 records dropped since the last.
    SMSG_RECORDS_LIMITED = 0x0a,
    // Deviation (kinds of this build's own, protocol version 16):
    SMSG_RESYNC = 0x0b,      // reliable: i8 position, i8 slot, i8 donor, u16 in-game mask: that slot's world
                             // restarts from the snapshot the last SMSG_SNAPSHOT_REQ asked for; a slot
                             // that is its own donor keeps its world and gives it at that position
    SMSG_RESTART = 0x0c,     // unsequenced, to one player: u32 full number its stream restarts at
    SMSG_BYE = 0x0d,         // unsequenced, to one player: u8 reason (NET_END_*): the session ends
    SMSG_JOIN_WAIT = 0x0e,   // unsequenced, to a ready joiner: u8 joins placed before it
};

// Why a session ends or a join is refused (SMSG_BYE and SMSG_REFUSE), and why a player ends its
// session (its lost connection, its goodbye's CMSG_LEAVE reason).
enum : uint8_t {
    NET_END_NONE = 0,
    NET_END_HOST_QUIT = 1,     // the host ended the game
    NET_END_LEAVE_TAKEN = 2,   // the player's own leave arrived; in a goodbye: it left by choice
    NET_END_OUT_OF_STEP = 3,   // its world differed and could not be made whole again
    NET_END_SILENT = 4,        // nothing heard from it for the silence bound
    NET_END_NO_SLOT = 5,       // the game is full
    NET_END_VERSION = 6,       // another protocol version
    NET_END_WORLD_TOO_LARGE = 7,  // its world snapshot could not reach it in time
    NET_END_DROPPED = 8,       // dropped for another reason of the host's (a stall, a lost message)
    // The player's own findings (a lost connection, a goodbye's reason); no host sends them.
    NET_END_NO_ANSWER = 9,     // nothing heard from the host for the silence bound
    NET_END_BAD_WORLD = 10,    // the world the host sent failed its check (or did not start)
    NET_END_BAD_FRAME = 11,    // a frame from the host was malformed
    NET_END_TOO_FAR_BEHIND = 12,  // its input ring was full: the game ran too far ahead of it
};

// Payload bytes of the kinds of fixed size (of the fixed part before a name or entries).
constexpr uint32_t SMSG_WELCOME_BYTES = smsg_welcome_msg::bytes;
constexpr uint32_t SMSG_PLAYER_MASK_BYTES = smsg_player_mask_msg::bytes;
constexpr uint32_t SMSG_SNAPSHOT_REQ_BYTES = smsg_snapshot_req_msg::bytes;
constexpr uint32_t SMSG_PLAYER_JOINED_MIN_BYTES = smsg_player_joined_msg::bytes;
constexpr uint32_t SMSG_PLAYER_LEFT_BYTES = smsg_player_left_msg::bytes;
constexpr uint32_t SMSG_ACCEPT_BYTES = smsg_accept_msg::bytes;
constexpr uint32_t SMSG_REFUSE_BYTES = smsg_refuse_msg::bytes;
constexpr uint32_t SMSG_RESYNC_BYTES = smsg_resync_msg::bytes;
constexpr uint32_t SMSG_RESTART_BYTES = smsg_restart_msg::bytes;
constexpr uint32_t SMSG_BYE_BYTES = smsg_bye_msg::bytes;
constexpr uint32_t SMSG_JOIN_WAIT_BYTES = smsg_join_wait_msg::bytes;
constexpr uint32_t CMSG_JOIN_MIN_BYTES = cmsg_join_msg::bytes;
constexpr uint32_t CMSG_HASH_ENTRY_BYTES = cmsg_hash_entry::bytes;
constexpr uint32_t CMSG_HASH_ENTRIES_MAX = cmsg_hash_msg::ENTRIES_MAX;
// Players report the state hash of every HASH_REPORT_FRAMES-th frame (frame = the world's tick
// count / 4).
constexpr uint32_t HASH_REPORT_FRAMES = 2;
constexpr uint32_t SMSG_RECORDS_LIMITED_BYTES = smsg_records_limited_msg::bytes;
constexpr uint32_t CMSG_INPUT_BYTES = cmsg_input_msg::bytes;
// Deviation: the host's version is the build's protocol version (16 with the rounds, the hash
// reports and the session's goodbyes), not 15.
constexpr uint8_t SERVER_VERSION = MD_PROTOCOL_VERSION;
constexpr uint8_t LEVEL_NONE = 127;

// ---------------------------------------------------------------------------------------------
// Records: a type byte and a payload whose size the type gives (types 1 and 2 carry [n][n bytes]).
// In the outgoing record ring a record is stored as [payload length + 1][type][payload]. The game
// events' records carry their event code as the type; their layouts are system/event_records.h.

enum : uint8_t {
    REC_MISC_BYTE = 0,
    REC_SNAPSHOT_CHUNK = 1,
    REC_CHAT = 2,
    REC_ROLE_REQUEST = 3,
    REC_EVENT_FIRST = GAME_EVENT_RECORD_FIRST,
    REC_EVENT_LAST = GAME_EVENT_RECORD_LAST,
};

// Payload bytes of the game-event records, by type - REC_EVENT_FIRST.
inline constexpr auto REC_EVENT_BYTES = GAME_EVENT_RECORD_SIZES;

// Payload bytes of a record of fixed size: 1 for the misc byte, 0 for the role request, the
// event sizes for 16-25; -1 for the counted types 1 and 2 and for types no reader handles.
int32_t net_record_fixed_bytes(uint8_t type);

// Bytes of the record that starts at p (type byte included) within [p, end): the type byte alone
// for a type no reader handles (3-15 are skipped the same way but 3 is known and empty), 0 when
// the record does not fit before end or p is at end.
uint32_t net_record_bytes(const uint8_t* p, const uint8_t* end);

// ---------------------------------------------------------------------------------------------
// Host: the table of 16 player slots. The words shared between the DirectPlay server receive
// thread and the timer thread are atomics; mailbox_len is the mailbox's busy flag (the receive
// thread waits for 0, or for room when it may append, writes the bytes, then the length; the frame
// builder copies the bytes and stores 0; both under the slot's mailbox_lock).

// Bytes one slot's mailbox holds: six record messages of the largest payload.
constexpr uint32_t MAILBOX_BYTES = 1536;

struct server_player_slot {
    char name[16];
    std::atomic<uint32_t> id;          // player id or kit session; 0 = free
    std::atomic<uint32_t> in_game;     // announced: appears in frames
    std::atomic<uint32_t> last_heard;  // server_tick_count of the last message, or of the slot's creation
    uint8_t colour;
    uint8_t ship_code;
    // The latest input_record, byte j in bits 8j-8j+7 (one word, so that a sample is replaced
    // whole); byte 7 is cleared once it went out as a misc record.
    std::atomic<uint64_t> input;
    uint8_t last_sent[7];
    // Deviation: the mailbox holds several record messages (only the snapshot donor's append; see
    // server.cpp), so a world's snapshot can pass faster than one message a frame. The receive
    // thread and the frame builder hand it over under mailbox_lock.
    std::atomic<uint16_t> mailbox_len;
    uint8_t mailbox[MAILBOX_BYTES];
    std::mutex mailbox_lock;
};
extern server_player_slot server_player_slots[NET_SLOTS];
// Slots to be freed by the next server tick; the value says why (0: none).
extern std::atomic<uint8_t> player_drop_flags[NET_SLOTS];
enum : uint8_t {
    DROP_GONE = 1,            // the transport said the player went
    DROP_SILENT = 2,          // nothing heard for 9 s
    DROP_RESEND_TOO_OLD = 3,  // (no longer set: a resend's round tells its age)
    DROP_MISSING = 4,         // a message of its own stayed missing past 89 scans
    DROP_NO_READY = 5,        // no READY within the limit after its JOIN was accepted
    DROP_SNAPSHOT_STALLED = 6,// asked for the world, it sent no chunk within the limit
    DROP_DONOR_GONE = 7,      // the player sending its world left or stalled
    DROP_MAILBOX = 8,         // its records found the mailbox busy too long
    DROP_WORLD_TOO_LARGE = 9, // refused: the world's snapshot cannot reach it within its ring
    DROP_OUT_OF_STEP = 10,    // its world differed too often, or its fresh world did not come
    DROP_LEAVE = 11,          // it said goodbye (CMSG_LEAVE)
    DROP_VERSION = 12,        // refused: it speaks another protocol version
    DROP_BAD_REPORTS = 13,    // its hash reports kept naming frames the game is not at
};

// Index of the slot whose id equals `id` (id 0 finds the first free slot), -1 when none.
int32_t player_slot_find(uint32_t id);
// Bit i set for every slot with in_game set.
uint16_t player_mask_build();
// The first slot with in_game set, -1 when none.
int32_t player_slot_first_ingame();
// Every field of one slot to zero (name included); its window is the reliable layer's.
void server_player_slot_clear(int32_t slot);

// Helpers for the packed input word.
inline uint8_t slot_input_byte(uint64_t input, int j) { return uint8_t(input >> (8 * j)); }
uint64_t slot_input_pack(const uint8_t bytes[8]);

// ---------------------------------------------------------------------------------------------
// Client: which slots have an entry in every frame (written and read by the receive thread;
// cleared by the stop of a session). The own slot is the simulation's net_own_slot.
extern uint8_t frame_slot_present[NET_SLOTS];

// ---------------------------------------------------------------------------------------------
// DirectPlay sessions found on the network.

constexpr int SESSION_LIST_MAX = 14;
struct session_entry {
    char name[16];  // the session name without its first four characters
    uint32_t players;
    uint32_t max_players;
    uint32_t kind;  // 1 deathmatch, 2 strategic
    uint32_t reserved;
    uint32_t tag;   // the first four characters of the session name (tag_from_chars)
    uint8_t instance[16];  // the session's instance GUID, as bytes
};
struct session_list_record {
    session_entry entries[SESSION_LIST_MAX];
    int32_t count;
    int32_t chosen;  // the entry to join; the host's own session while hosting
};
extern session_list_record session_list;
// Listed games beyond the session list (deviation: the list above holds the LAN's 14 at most;
// a list service names any number): the program adds the listed servers here. A `chosen` of
// SESSION_LIST_MAX + k names session_list_extra[k].
extern std::vector<session_entry> session_list_extra;

// Stores the number of occupied slots in the players field of the chosen (the host's own) entry;
// nothing when the chosen index is not a listed entry.
void session_player_count_update();
constexpr uint32_t tag_from_chars(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

// ---------------------------------------------------------------------------------------------
// Frames. An SMSG_FRAME body is, for every in-game slot in slot order, a mask byte (bit 7 set;
// bit j when input byte j follows), those bytes, a misc pair (0x00, byte 7) when byte 7 is
// non-zero, then the slot's mailbox records. A slot's records end at the next byte >= 0x80.
// Deviation: the host's own records (the chunks of its world, DONOR_HOST) come before the first
// slot's mask byte.

constexpr uint32_t FRAME_ENTRY_HEAD_MAX = 1 + 7 + 2;  // mask, 7 bytes, misc pair

// Appends the head of one slot's entry at buf[pos] (buf holds cap bytes): the mask byte, every
// input byte 0-6 that differs from last_sent (all of them with force_all; last_sent takes them),
// and the misc pair when misc is non-zero. Returns the end position, or 0 when fewer than
// FRAME_ENTRY_HEAD_MAX bytes are free.
size_t frame_entry_put(uint8_t* buf, size_t cap, size_t pos, const uint8_t input[7], uint8_t last_sent[7], uint8_t misc,
                       bool force_all);

// Appends the frame body for every in-game slot of server_player_slots at buf[pos]: each slot's
// head (frame_entry_put over its input word; byte 7 is cleared once sent, unless a newer sample
// replaced the word meanwhile), then its mailbox, which is emptied. A mailbox that would carry the
// frame past cap stays busy for the next frame. Returns the end position.
size_t frame_body_build(uint8_t* buf, size_t cap, size_t pos, bool force_all);

// One slot's input bytes as a frame carries them.
struct frame_slot_entry {
    uint8_t mask;      // bit j: bytes[j] was sent
    uint8_t bytes[7];  // the sent bytes, by index; the others are 0
};
// One record inside a frame or a record message; payload excludes the type byte (types 1 and 2
// include their count byte). A type no reader handles has length 0.
struct net_record_view {
    uint8_t type;
    const uint8_t* payload;
    uint32_t length;
};

// Walks a frame body slot by slot and record by record, never past the payload end; a record
// message is walked with next_record alone (it is whole when the walk ends at_end()). A malformed
// frame (records before the first mask byte, a record cut by the end) sets bad() and ends the walk.
class frame_reader {
public:
    frame_reader(const uint8_t* payload, size_t length) : p_(payload), end_(payload + length) {}
    // The host's next record before the first slot (false once a slot was read, at a mask byte
    // or at the end, or on a record cut by the end: bad()).
    bool next_host_record(net_record_view& r) { return !in_slot_ && next_record(r); }
    // Skips what is left of the current slot's records, then reads the next mask byte and input
    // bytes. False at the end of the payload or when the frame is malformed (records before the
    // first mask byte that next_host_record did not take).
    bool next_slot(frame_slot_entry& e);
    // The current slot's next record; false at the slot's end (a byte >= 0x80 or the payload
    // end) or on a record cut by the end (bad()).
    bool next_record(net_record_view& r);
    bool bad() const { return bad_; }
    bool at_end() const { return p_ == end_; }
    const uint8_t* position() const { return p_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool bad_ = false;
    bool in_slot_ = false;
};
