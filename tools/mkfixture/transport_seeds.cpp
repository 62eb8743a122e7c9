// Seeds of the multiplayer transport fuzz targets: the messages of real sessions, in the targets'
// input framing. Client: joins by welcome and by player mask with a snapshot, frames with input
// bytes, misc pairs, chat and game-event records, reordered and resent numbers, resend requests.
// Host: joins of a first and a second player (snapshot from the first), input, records, resend
// requests, silence, a full table, players leaving mid-join.
#include "tools/mkfixture/fixture.h"

#include "net/transport/client.h"
#include "net/transport/wire.h"

#include <string>

namespace {

using bytes = fixture_bytes;

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text(const char* s) { return bytes(s, s + std::char_traits<char>::length(s)); }

// ---------------------------------------------------------------------------------------------
// Client: a 4-byte head (state bits, present mask, own slot), then [ctl][u16 length][message].

enum : uint8_t {
    C_WINDOW = 1,   // through the reliable layer's entry
    C_SENDER = 4,   // with a request to complete
    C_APPLY = 8,    // the main thread's world start afterwards
    C_DRAIN = 16,   // the simulation takes the pending ticks afterwards
    C_TICK = 32,    // a send tick afterwards
};
constexpr uint8_t C_NET = C_WINDOW | C_SENDER;

struct client_seed {
    bytes b;
    client_seed(uint8_t head, uint16_t present, uint8_t own) : b{head, uint8_t(present >> 8), uint8_t(present), own} {}
    // A sequenced message through the window carries its round (0) before the payload.
    client_seed& msg(uint8_t ctl, uint8_t seq, uint8_t kind, const bytes& payload = {})
    {
        const bool round = (ctl & C_WINDOW) && seq != SEQ_UNSEQUENCED;
        const uint32_t n = uint32_t(payload.size()) + NET_HEADER_BYTES + (round ? 2 : 0);
        b.insert(b.end(), {ctl, uint8_t(n >> 8), uint8_t(n), seq, kind});
        if (round)
            b.insert(b.end(), {0, 0});
        b.insert(b.end(), payload.begin(), payload.end());
        return *this;
    }
};

bytes welcome(uint8_t pos, uint8_t slot) { return {pos, slot, 0x58, 0x02, 0, 0, 10, 0, 0, 0}; }
bytes joined(uint8_t pos, uint8_t slot, uint8_t colour, const char* name) { return cat({pos, slot, colour, 1}, text(name)); }
// A chat record that ends its line with Enter.
bytes chat(const char* s) { return cat(cat({REC_CHAT, uint8_t(std::char_traits<char>::length(s) + 1)}, text(s)), {13}); }
bytes event18() { return {18, 1, 2, 3, 4}; }

void seeds_transport_client(const std::string& dir)
{
    const uint8_t U = SEQ_UNSEQUENCED;
    // First player: accept, welcome, own announcement, then frames.
    client_seed first(0, 0, 0);
    first.msg(C_NET, U, SMSG_ACCEPT, {2, SERVER_VERSION, 0})
        .msg(C_NET | C_APPLY, 0, SMSG_WELCOME, welcome(0, 0))
        .msg(C_NET, 1, SMSG_PLAYER_JOINED, joined(0, 0, 3, "ALPHA"))
        .msg(C_NET, 2, SMSG_FRAME, {0xff, 1, 2, 3, 4, 5, 6, 7})
        .msg(C_NET, 3, SMSG_FRAME, cat({0x80, 0x00, 0x04}, chat("HELLO")))
        .msg(C_NET | C_DRAIN, 4, SMSG_FRAME, cat({0x81, 9}, event18()))
        .msg(C_NET | C_TICK, 5, SMSG_FRAME, {0xc0, 0x43});
    fixture_write_file(dir + "/join_welcome", first.b);

    // Second player: placed by the mask at position 5 in slot 1, slot 0 donates its snapshot
    // in two chunks and the empty end chunk, then the announcement.
    client_seed second(JOIN_ACCEPTED, 0, 0);
    second.msg(C_NET, 10, SMSG_SNAPSHOT_REQ, {5, 0})
        .msg(C_NET, 11, SMSG_PLAYER_MASK, {0x01, 0x00, 5, 1})
        .msg(C_NET, 12, SMSG_FRAME, {0xff, 1, 2, 3, 4, 5, 6, 7, REC_SNAPSHOT_CHUNK, 4, 0x00, 0x03, 0xaa, 0xbb})
        .msg(C_NET, 13, SMSG_FRAME, {0x80, REC_SNAPSHOT_CHUNK, 2, 0x01, 0xcc})
        .msg(C_NET | C_APPLY, 14, SMSG_FRAME, {0x80, REC_SNAPSHOT_CHUNK, 0})
        .msg(C_NET | C_DRAIN, 15, SMSG_PLAYER_JOINED, joined(6, 1, 5, "BORIS"))
        .msg(C_NET, 16, SMSG_FRAME, {0x80, 0xff, 9, 9, 9, 9, 9, 9, 9});
    fixture_write_file(dir + "/join_snapshot", second.b);

    // Placed with slots 0 and 2 present, own slot 2: numbers out of order, a resend that was asked
    // for, a duplicate, a resend request from the server and a send tick that serves it.
    client_seed window(JOIN_JOINED, 0x0005, 2);
    window.msg(C_NET, 0, SMSG_FRAME, {0x80, 0x80})
        .msg(C_NET, 2, SMSG_FRAME, {0x83, 1, 2, 0x80})
        .msg(C_NET | C_TICK, 3, SMSG_FRAME, {0x80, 0x80})
        .msg(C_NET, 0x81, SMSG_FRAME, {0x80, 0x80, 0x00, 0x01})
        .msg(C_NET, 2, SMSG_FRAME, {0x80, 0x80})
        .msg(C_NET | C_TICK, U, SMSG_RESEND_REQ, {0, 1, 2})
        .msg(C_NET, 4, SMSG_PLAYER_LEFT, {3, 0})
        .msg(C_NET, 5, SMSG_FRAME, {0x80});
    fixture_write_file(dir + "/window_order", window.b);

    // Handled directly in the joined state: chat addressed by name, a player leaving, the own slot
    // dropped by the server, a refusal.
    client_seed direct(JOIN_JOINED | 4, 0x0003, 1);
    direct.msg(C_SENDER, 0, SMSG_PLAYER_JOINED, joined(0, 0, 1, "CARL"))
        .msg(C_SENDER, 1, SMSG_FRAME, cat(cat({0x80}, chat("BORIS: HI")), {0x80}))
        .msg(0, 2, SMSG_PLAYER_LEFT, {1, 0})
        .msg(0, 3, SMSG_PLAYER_LEFT, {1, 1})
        .msg(0, U, SMSG_JOIN_WAIT, {1})
        .msg(0, 4, SMSG_RESYNC, {6, 1, 0, 0x03, 0x00})
        .msg(0, U, SMSG_RESTART, {10, 0, 0, 0})
        .msg(0, U, SMSG_BYE, {NET_END_HOST_QUIT});
    fixture_write_file(dir + "/direct_joined", direct.b);

    // Out-of-range fields and lengths of every fixed-size kind.
    client_seed bad(JOIN_ACCEPTED, 0xffff, 0);
    bad.msg(C_NET, U, SMSG_WELCOME, {200, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        .msg(C_NET, U, SMSG_PLAYER_MASK, {1, 0, 5, 16})
        .msg(C_NET, U, SMSG_ACCEPT, {LEVEL_NONE, 15, 16})
        .msg(C_NET, U, SMSG_REFUSE, {NET_END_VERSION})
        .msg(C_NET, U, SMSG_BYE, {NET_END_NONE})
        .msg(C_NET, U, SMSG_RESTART, {0, 0, 0, 0x80})
        .msg(C_NET, U, SMSG_RESYNC, {0, 0, 16, 0, 0})
        .msg(C_NET, U, SMSG_PLAYER_JOINED, {0, 0, 16, 3})
        .msg(C_NET, 121, SMSG_FRAME, {0x80})
        .msg(C_NET, 0, SMSG_FRAME, {0x01, 0x80});
    fixture_write_file(dir + "/bad_fields", bad.b);
}

// ---------------------------------------------------------------------------------------------
// Host: operations [ctl][...]; ctl bits 0-4 the player (0-15: ids 101-116), bits 5-7 the operation.

enum : uint8_t {
    H_RECEIVE = 0 << 5,  // [len][message] through server_receive
    H_HANDLE = 1 << 5,   // [len][message] to server_handle_message
    H_LONG = 2 << 5,     // [len][message of 256 + len bytes] through server_receive
    H_JOINED = 3 << 5,
    H_LEFT = 4 << 5,
    H_TICK = 5 << 5,
    H_TICKS = 6 << 5,    // [n]
};

struct host_seed {
    bytes b;
    host_seed& op(uint8_t ctl) { b.push_back(ctl); return *this; }
    host_seed& ticks(uint8_t n) { b.insert(b.end(), {H_TICKS, n}); return *this; }
    // A sequenced message through the window carries its round (0) before the payload.
    host_seed& msg(uint8_t who, uint8_t seq, uint8_t kind, const bytes& payload = {}, uint8_t way = H_RECEIVE)
    {
        const bool round = way == H_RECEIVE && seq != SEQ_UNSEQUENCED;
        b.insert(b.end(), {uint8_t(way | who), uint8_t(payload.size() + NET_HEADER_BYTES + (round ? 2 : 0)), seq, kind});
        if (round)
            b.insert(b.end(), {0, 0});
        b.insert(b.end(), payload.begin(), payload.end());
        return *this;
    }
    // A player that appears, joins and is placed and announced (two ticks after READY).
    host_seed& join(uint8_t who, uint8_t colour, const char* name)
    {
        op(H_JOINED | who);
        msg(who, SEQ_UNSEQUENCED, CMSG_JOIN, cat({colour, 1, LEVEL_NONE, SERVER_VERSION}, text(name)));
        op(H_TICK);
        msg(who, SEQ_UNSEQUENCED, CMSG_READY);
        return op(H_TICK).op(H_TICK);
    }
};

void seeds_transport_host(const std::string& dir)
{
    const uint8_t U = SEQ_UNSEQUENCED;
    host_seed first;
    first.join(0, 3, "ALPHA")
        .msg(0, U, CMSG_INPUT, {1, 2, 3, 4, 5, 6, 7, 1})
        .msg(0, 0, CMSG_RECORDS, cat(chat("HELLO"), event18()))
        .op(H_TICK)
        .msg(0, 1, CMSG_KEEPALIVE)
        .msg(0, U, CMSG_RESEND_REQ, {0, 1, 2})
        .op(H_TICK)
        .msg(0, U, CMSG_HASH, {0, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})
        .msg(0, U, CMSG_RESYNC_REQ)
        .op(H_TICK)
        .msg(0, U, CMSG_LEAVE, {NET_END_OUT_OF_STEP})
        .op(H_TICK)
        .msg(0, U, CMSG_LEAVE)
        .op(H_TICK);
    fixture_write_file(dir + "/join_first", first.b);

    // A second player joins while the first is in the game: accept, snapshot request to slot 0, the
    // snapshot's chunks and end from the donor, then the announcement.
    host_seed second;
    second.join(0, 3, "ALPHA")
        .op(H_JOINED | 1)
        .msg(1, U, CMSG_JOIN, cat({5, 2, 9, SERVER_VERSION}, text("BORIS")))
        .op(H_TICK)
        .msg(1, U, CMSG_READY)
        .op(H_TICK)
        .msg(0, 0, CMSG_RECORDS, {REC_SNAPSHOT_CHUNK, 3, 0x00, 0x02, 0xaa})
        .op(H_TICK)
        .msg(0, 1, CMSG_SNAPSHOT_END, {REC_SNAPSHOT_CHUNK, 1, 0xbb, REC_SNAPSHOT_CHUNK, 0})
        .op(H_TICK)
        .op(H_TICK)
        .msg(1, U, CMSG_INPUT, {9, 9, 9, 9, 9, 9, 9, 0})
        .op(H_TICK);
    fixture_write_file(dir + "/join_second", second.b);

    // Numbers out of order and resent, then silence past the drop limit.
    host_seed window;
    window.join(2, 1, "CARL")
        .msg(2, 2, CMSG_RECORDS, {REC_MISC_BYTE, 4})
        .msg(2, 1, CMSG_KEEPALIVE)
        .op(H_TICK)
        .msg(2, 0x80, CMSG_RECORDS, {REC_ROLE_REQUEST})
        .msg(2, 0x80, CMSG_RECORDS, {REC_ROLE_REQUEST})
        .op(H_TICK)
        .ticks(100);
    fixture_write_file(dir + "/window_silence", window.b);

    // Every slot taken and a seventeenth player refused; a joiner leaving mid-join; a message from
    // a player without a slot and from id 0.
    host_seed full;
    for (uint8_t who = 0; who < NET_SLOTS; ++who)
        full.op(H_JOINED | who);
    full.op(H_JOINED | NET_SLOTS)
        .msg(NET_SLOTS, U, CMSG_JOIN, {0, 1, LEVEL_NONE, SERVER_VERSION, 'X'}, H_HANDLE)
        .op(H_TICK)
        .msg(4, U, CMSG_JOIN, {0, 1, 3, SERVER_VERSION, 'D'})
        .op(H_TICK)
        .op(H_LEFT | 4)
        .op(H_TICK)
        .msg(NET_SLOTS, U, CMSG_INPUT, {0, 0, 0, 0, 0, 0, 0, 0})
        .msg(NET_SLOTS + 1, U, CMSG_RECORDS, {REC_MISC_BYTE, 1}, H_HANDLE)
        .op(H_TICK);
    fixture_write_file(dir + "/full_table", full.b);

    // Fields out of range and lengths wrong for every checked kind.
    host_seed bad;
    bad.join(0, 3, "ALPHA")
        .msg(0, U, CMSG_INPUT, {1, 2, 3}, H_HANDLE)
        .msg(0, U, CMSG_READY, {1}, H_HANDLE)
        .msg(0, U, CMSG_JOIN, {16, 3, 200}, H_HANDLE)
        .msg(0, U, CMSG_JOIN, {1, 1, LEVEL_NONE, 15, 'O'}, H_HANDLE)
        .msg(0, U, CMSG_HASH, {0, 1, 2}, H_HANDLE)
        .msg(0, U, CMSG_LEAVE, {NET_END_LEAVE_TAKEN, 0}, H_HANDLE)
        .msg(0, U, CMSG_RECORDS, {REC_CHAT, 9, 'A'}, H_HANDLE)
        .msg(0, U, CMSG_RECORDS, {7}, H_HANDLE)
        .msg(0, U, CMSG_RESEND_REQ, {119, 120, 255}, H_HANDLE)
        .msg(0, 125, CMSG_RECORDS, {REC_MISC_BYTE, 1})
        .op(H_TICK);
    fixture_write_file(dir + "/bad_fields", bad.b);

    // Sequenced messages at the window's length limit: 257 bytes after the header are a full slot
    // and its round (taken), 258 one byte past it (counted).
    host_seed longest;
    longest.join(0, 3, "ALPHA");
    for (uint8_t extra : {3, 4}) {
        longest.op(H_LONG | 0).op(extra).op(0).op(CMSG_RECORDS).op(0).op(0);
        for (uint32_t i = 0; i < 256u + extra - 4u; ++i)
            longest.op(REC_ROLE_REQUEST);
        longest.op(H_TICK);
    }
    fixture_write_file(dir + "/window_longest", longest.b);
}

} // namespace

MKFIXTURE_SEEDS("transport_client", seeds_transport_client);
MKFIXTURE_SEEDS("transport_host", seeds_transport_host);
