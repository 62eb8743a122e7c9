// The session messages: the payload of every message kind of both directions (what follows the
// two-byte header, and a sequenced message's round), a field a line, laid out as the game events'
// records are (system/record_field.h). The host's and the client's senders put every field and
// their handlers get it through these layouts; nothing reads or writes a message at an offset of
// its own. Adding a field is a line in its message's list (and a protocol version).
#pragma once
#include "system/record_field.h"

#include <cstdint>

// Header bytes and the largest messages of each direction (header included).
constexpr uint32_t NET_HEADER_BYTES = 2;
constexpr uint32_t CLIENT_MESSAGE_MAX = 255;
constexpr uint32_t SERVER_MESSAGE_MAX = 4080;  // also the frame limit
constexpr uint32_t RECORDS_PAYLOAD_MAX = 253;
// A name as the messages carry it: at most 15 characters, no terminator.
constexpr uint32_t NET_NAME_MAX = 15;

// ---------------------------------------------------------------------------------------------
// Client to server.

// CMSG_INPUT: the local player's input_record.
struct cmsg_input_msg {
    using input = rec_field<uint8_t, 0, 8>;
    static constexpr uint32_t bytes = input::end;
};

// CMSG_RECORDS, CMSG_SNAPSHOT_END, CMSG_ROLE_RECORDS: records back to back (wire.h).
struct cmsg_records_msg {
    using records = rec_tail<0, RECORDS_PAYLOAD_MAX>;
    static constexpr uint32_t bytes = 0;
};

// CMSG_JOIN. Deviation: the joiner's protocol version follows the level id, then the rules its
// world starts with over the kit (its command line's: time limit, kill limit, team play), which a
// host that runs the world itself starts its world with when this joiner starts the game's.
struct cmsg_join_msg {
    using colour = rec_field<uint8_t, 0>;     // 0-15
    using ship_code = rec_field<uint8_t, colour::end>;  // 1 or 2
    using level = rec_field<uint8_t, ship_code::end>;   // LEVEL_NONE: none named
    using version = rec_field<uint8_t, level::end>;
    using time_limit = rec_field<uint32_t, version::end>;  // ticks, 0 none
    using kill_limit = rec_field<int32_t, time_limit::end>;  // 0 none
    using team_play = rec_field<uint8_t, kill_limit::end>;  // 0 or 1
    using name = rec_tail<team_play::end, CLIENT_MESSAGE_MAX - NET_HEADER_BYTES - team_play::end>;  // no terminator
    static constexpr uint32_t bytes = team_play::end;  // without the name
};

// CMSG_RESEND_REQ (and SMSG_RESEND_REQ): one byte per missed sequence number.
struct resend_req_msg {
    using numbers = rec_tail<0, CLIENT_MESSAGE_MAX - NET_HEADER_BYTES>;
    static constexpr uint32_t bytes = 0;
};

// Deviation: the messages that end a player's session or cost the host and the others (CMSG_LEAVE,
// CMSG_RESYNC_REQ) and those the world's check judges it by (CMSG_HASH, CMSG_SECTIONS) carry the
// session's proof: a random word the host handed out in the player's SMSG_ACCEPT. Knowing the
// player's address, port and kit session is not enough to say its goodbye or report for it.
using session_proof_field = rec_field<uint64_t, 0>;

// CMSG_HASH: the world generation, the proof, then 1-4 state hashes of frames.
struct cmsg_hash_entry {
    using frame = rec_field<uint32_t, 0>;
    using hash = rec_field<uint64_t, frame::end>;
    static constexpr uint32_t bytes = hash::end;
};
struct cmsg_hash_msg {
    static constexpr uint32_t ENTRIES_MAX = 4;
    using generation = rec_field<uint8_t, 0>;
    using proof = rec_field<uint64_t, generation::end>;
    using entries = rec_table<cmsg_hash_entry, proof::end, ENTRIES_MAX>;  // 1 to ENTRIES_MAX of them
    static constexpr uint32_t bytes = proof::end;  // without the entries
};

// CMSG_SECTIONS (deviation, a kind of this build's own): the hashes of the world's parts after one
// reported frame (sim/state_sections.h), for the desync report of a player found out of step.
struct cmsg_sections_msg {
    static constexpr uint32_t SECTIONS = 8;
    using proof = rec_field<uint64_t, 0>;
    using generation = rec_field<uint8_t, proof::end>;
    using frame = rec_field<uint32_t, generation::end>;
    using sections = rec_field<uint64_t, frame::end, SECTIONS>;
    static constexpr uint32_t bytes = sections::end;
};

// CMSG_KEEPALIVE, CMSG_READY: empty.
struct empty_msg {
    static constexpr uint32_t bytes = 0;
};

// CMSG_RESYNC_REQ: the proof.
struct cmsg_resync_req_msg {
    using proof = session_proof_field;
    static constexpr uint32_t bytes = proof::end;
};

// CMSG_LEAVE. Deviation: the goodbye says why the player leaves, and carries the proof.
struct cmsg_leave_msg {
    using reason = rec_field<uint8_t, 0>;  // NET_END_*
    using proof = rec_field<uint64_t, reason::end>;
    static constexpr uint32_t bytes = proof::end;
};

// ---------------------------------------------------------------------------------------------
// Server to client. A frame position is the input_frame_ring index of the host's next frame.

// SMSG_FRAME: the frame body (wire.h).
struct smsg_frame_msg {
    using body = rec_tail<0, SERVER_MESSAGE_MAX - NET_HEADER_BYTES>;
    static constexpr uint32_t bytes = 0;
};

struct smsg_welcome_msg {
    using position = rec_field<uint8_t, 0>;
    using slot = rec_field<uint8_t, position::end>;
    using time_limit = rec_field<uint32_t, slot::end>;  // ticks
    using kill_limit = rec_field<int32_t, time_limit::end>;
    static constexpr uint32_t bytes = kill_limit::end;
};

struct smsg_player_mask_msg {
    using mask = rec_field<uint16_t, 0>;  // bit i: slot i is in the game
    using position = rec_field<uint8_t, mask::end>;
    using slot = rec_field<uint8_t, position::end>;  // the joiner's
    static constexpr uint32_t bytes = slot::end;
};

struct smsg_snapshot_req_msg {
    using position = rec_field<uint8_t, 0>;
    using donor = rec_field<uint8_t, position::end>;  // the slot that sends the world
    static constexpr uint32_t bytes = donor::end;
};

struct smsg_player_joined_msg {
    using position = rec_field<uint8_t, 0>;
    using slot = rec_field<uint8_t, position::end>;
    using colour = rec_field<uint8_t, slot::end>;
    using ship_code = rec_field<uint8_t, colour::end>;
    using name = rec_tail<ship_code::end, NET_NAME_MAX>;  // no terminator
    static constexpr uint32_t bytes = ship_code::end;  // without the name
};

struct smsg_player_left_msg {
    using position = rec_field<uint8_t, 0>;
    using slot = rec_field<uint8_t, position::end>;
    static constexpr uint32_t bytes = slot::end;
};

// Deviation: SMSG_ACCEPT also names the joiner's slot, so that several joiners can be placed at
// once, each taking only its own placement, and hands the joiner its session's proof. A host of
// the older layout sends level and version.
struct smsg_accept_msg {
    using level = rec_field<uint8_t, 0>;
    using version = rec_field<uint8_t, level::end>;
    using slot = rec_field<uint8_t, version::end>;
    using proof = rec_field<uint64_t, slot::end>;
    static constexpr uint32_t bytes = proof::end;
    static constexpr uint32_t older_bytes = version::end;
};

// Deviation: SMSG_REFUSE says why and names the host's version (a host of the older layout sends
// it empty).
struct smsg_refuse_msg {
    using reason = rec_field<uint8_t, 0>;  // NET_END_*
    using version = rec_field<uint8_t, reason::end>;
    static constexpr uint32_t bytes = version::end;
};

// Deviation (kinds of this build's own).
struct smsg_records_limited_msg {
    using dropped = rec_field<uint16_t, 0>;  // records dropped since the last notice
    static constexpr uint32_t bytes = dropped::end;
};
struct smsg_resync_msg {
    using position = rec_field<uint8_t, 0>;
    using slot = rec_field<uint8_t, position::end>;  // whose world restarts
    using donor = rec_field<uint8_t, slot::end>;
    using mask = rec_field<uint16_t, donor::end>;  // the in-game slots
    static constexpr uint32_t bytes = mask::end;
};
struct smsg_restart_msg {
    using full = rec_field<uint32_t, 0>;  // the full number the player's stream restarts at
    static constexpr uint32_t bytes = full::end;
};
struct smsg_bye_msg {
    using reason = rec_field<uint8_t, 0>;  // NET_END_*
    static constexpr uint32_t bytes = reason::end;
};
struct smsg_join_wait_msg {
    using ahead = rec_field<uint8_t, 0>;  // joins placed before this one
    static constexpr uint32_t bytes = ahead::end;
};
