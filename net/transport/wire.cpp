/*
 * Builds and parses the bodies of game frames and keeps the host's table of player slots that
 * feeds them. The frame builder walks the in-game slots in order, writes the input bytes that
 * changed and appends waiting mailbox records; the reader walks the same layout back, slot by slot
 * and record by record. Both depend on record types staying below 0x80, since a byte with bit 7
 * set opens the next slot. Record sizes come from one pair of functions, so a walk can step over a
 * type it doesn't know.
 */
#include "net/transport/wire.h"

#include <cstring>

server_player_slot server_player_slots[NET_SLOTS];
std::atomic<uint8_t> player_drop_flags[NET_SLOTS];
uint8_t frame_slot_present[NET_SLOTS];
session_list_record session_list;
std::vector<session_entry> session_list_extra;

// Zero from the event table means "not an event", so the role request, whose real size is 0, has
// to be answered before the lookup or it would come out as -1.
int32_t net_record_fixed_bytes(uint8_t type)
{
    if (type == REC_MISC_BYTE)
        return 1;
    if (type == REC_ROLE_REQUEST)
        return 0;
    const uint32_t event = game_event_record_bytes(type);
    return event ? int32_t(event) : -1;
}

// The result counts the type byte, so 0 is free to mean "does not fit". A chat record with count
// byte 5 takes 2 + 5 = 7 bytes; with only 6 left before end the result is 0.
uint32_t net_record_bytes(const uint8_t* p, const uint8_t* end)
{
    if (!p || p >= end)
        return 0;
    const size_t room = size_t(end - p);
    const uint8_t type = p[0];
    uint32_t n;
    if (type == REC_SNAPSHOT_CHUNK || type == REC_CHAT) {
        if (room < 2)
            return 0;
        n = 2 + uint32_t(p[1]);
    } else {
        const int32_t fixed = net_record_fixed_bytes(type);
        // A type no reader handles costs its type byte alone.
        n = 1 + uint32_t(fixed < 0 ? 0 : fixed);
    }
    return n <= room ? n : 0;
}

// ---------------------------------------------------------------------------------------------

int32_t player_slot_find(uint32_t id)
{
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        if (server_player_slots[i].id.load(std::memory_order_acquire) == id)
            return i;
    return -1;
}

// Slots 0 and 3 in game give 0x0009.
uint16_t player_mask_build()
{
    uint16_t mask = 0;
    for (int i = 0; i < NET_SLOTS; ++i)
        if (server_player_slots[i].in_game.load(std::memory_order_acquire))
            mask = uint16_t(mask | 1u << i);
    return mask;
}

int32_t player_slot_first_ingame()
{
    for (int32_t i = 0; i < NET_SLOTS; ++i)
        if (server_player_slots[i].in_game.load(std::memory_order_acquire))
            return i;
    return -1;
}

// The mailbox bytes themselves stay; a length of 0 is what marks them as empty. The pending drop
// flag goes too, so it can't hit the slot's next player.
void server_player_slot_clear(int32_t slot)
{
    if (slot < 0 || slot >= NET_SLOTS)
        return;
    server_player_slot& s = server_player_slots[slot];
    std::memset(s.name, 0, sizeof s.name);
    s.id.store(0, std::memory_order_release);
    s.in_game.store(0, std::memory_order_release);
    s.last_heard.store(0, std::memory_order_release);
    s.colour = s.ship_code = 0;
    s.input.store(0, std::memory_order_release);
    std::memset(s.last_sent, 0, sizeof s.last_sent);
    s.mailbox_len.store(0, std::memory_order_release);
    player_drop_flags[slot].store(0, std::memory_order_release);
}

uint64_t slot_input_pack(const uint8_t bytes[8])
{
    uint64_t v = 0;
    // Going from byte 7 down leaves byte 0 in the lowest bits, as slot_input_byte expects: bytes
    // 1, 2 and six zeros pack to 0x0201.
    for (int j = 7; j >= 0; --j)
        v = v << 8 | bytes[j];
    return v;
}

void session_player_count_update()
{
    const int32_t c = session_list.chosen;
    // An index from SESSION_LIST_MAX up names an entry of session_list_extra, whose player count
    // is left alone here.
    if (c < 0 || c >= session_list.count || c >= SESSION_LIST_MAX)
        return;
    uint32_t n = 0;
    for (const auto& s : server_player_slots)
        if (s.id.load(std::memory_order_acquire) != 0)
            ++n;
    session_list.entries[c].players = n;
}

// ---------------------------------------------------------------------------------------------

size_t frame_entry_put(uint8_t* buf, size_t cap, size_t pos, const uint8_t input[7], uint8_t last_sent[7], uint8_t misc,
                       bool force_all)
{
    // Checking pos first keeps the unsigned subtraction from wrapping. The room for a full head is
    // checked before anything is written, so a failed call leaves last_sent untouched.
    if (pos > cap || cap - pos < FRAME_ENTRY_HEAD_MAX)
        return 0;
    const size_t mask_at = pos++;
    uint8_t mask = 0x80;
    for (int j = 0; j < 7; ++j) {
        // If only bytes 0 and 2 changed, the mask becomes 0x85 and two bytes follow it. Updating
        // last_sent makes later frames omit the value until it changes again.
        if (input[j] != last_sent[j] || force_all) {
            buf[pos++] = input[j];
            mask = uint8_t(mask | 1u << j);
            last_sent[j] = input[j];
        }
    }
    buf[mask_at] = mask;
    if (misc) {
        buf[pos++] = REC_MISC_BYTE;
        buf[pos++] = misc;
    }
    return pos;
}

size_t frame_body_build(uint8_t* buf, size_t cap, size_t pos, bool force_all)
{
    // in_game changes only on the thread that builds frames.
    size_t heads_left = 0;
    for (const auto& s : server_player_slots)
        if (s.in_game.load(std::memory_order_acquire))
            ++heads_left;
    for (auto& s : server_player_slots) {
        if (!s.in_game.load(std::memory_order_acquire))
            continue;
        // From here on it counts only the in-game slots after this one, whose heads still need
        // room.
        --heads_left;
        uint64_t word = s.input.load(std::memory_order_acquire);
        uint8_t bytes[7];
        for (int j = 0; j < 7; ++j)
            bytes[j] = slot_input_byte(word, j);
        const uint8_t misc = slot_input_byte(word, 7);
        const size_t end = frame_entry_put(buf, cap, pos, bytes, s.last_sent, misc, force_all);
        if (end == 0)
            break;  // only when cap cannot hold every slot's head (callers give 4080 bytes)
        pos = end;
        if (misc) {
            // Clear byte 7 only in the sample that was sent: a newer sample keeps its own byte 7.
            const uint64_t cleared = word & ~(uint64_t(0xff) << 56);
            s.input.compare_exchange_strong(word, cleared, std::memory_order_acq_rel);
        }
        std::lock_guard<std::mutex> g(s.mailbox_lock);
        // With 1480 bytes free and three slots to come, 30 are reserved: a mailbox of 1450 bytes
        // goes out, one of 1451 waits.
        const uint32_t n = s.mailbox_len.load(std::memory_order_acquire);
        // A mailbox that does not fit (with room kept for the heads of the slots after this one)
        // waits for the next frame: it stays busy, the frame stays within its limit and the
        // records keep their order.
        if (n && n <= sizeof s.mailbox && cap - pos >= n + heads_left * FRAME_ENTRY_HEAD_MAX) {
            std::memcpy(buf + pos, s.mailbox, n);
            pos += n;
            s.mailbox_len.store(0, std::memory_order_release);
        }
    }
    return pos;
}

// ---------------------------------------------------------------------------------------------

bool frame_reader::next_record(net_record_view& r)
{
    // Stopping at a mask byte is the normal end of a slot's records and leaves bad_ unset.
    if (bad_ || p_ >= end_ || *p_ >= 0x80)
        return false;
    const uint32_t n = net_record_bytes(p_, end_);
    if (n == 0) {
        bad_ = true;
        return false;
    }
    r.type = p_[0];
    const bool known = r.type == REC_SNAPSHOT_CHUNK || r.type == REC_CHAT || net_record_fixed_bytes(r.type) >= 0;
    r.payload = p_ + 1;
    // A counted record's length includes its count byte: a chat of 5 bytes has n = 7 and length 6.
    r.length = known ? n - 1 : 0;
    p_ += n;
    return true;
}

bool frame_reader::next_slot(frame_slot_entry& e)
{
    net_record_view skipped;
    // Records the caller left unread must be passed first, or a record's type byte would be taken
    // for the mask. A cut record met here sets bad_, which the next check catches.
    if (in_slot_)
        while (next_record(skipped)) {
        }
    if (bad_ || p_ >= end_)
        return false;
    if (*p_ < 0x80) {
        bad_ = true;  // records before the first mask byte
        return false;
    }
    in_slot_ = true;
    e.mask = *p_++;
    std::memset(e.bytes, 0, sizeof e.bytes);
    for (int j = 0; j < 7; ++j) {
        // An unsent byte stays 0 in e.bytes, so the caller needs the mask to tell "unchanged" from
        // a sent zero.
        if (!(e.mask & 1u << j))
            continue;
        if (p_ >= end_) {
            bad_ = true;
            return false;
        }
        e.bytes[j] = *p_++;
    }
    return true;
}
