/*
 * Carries game records from the game to the send tick, and turns typed characters into chat
 * records and chat records into lines of text. In a session net_queue_record puts a record in the
 * ring; otherwise it applies chat and game events on the spot. The typing step sends its
 * characters down that same path, and the slot's line changes when the chat record is applied,
 * which also sends a finished line to the log if it is meant for this machine. The ring relies on
 * one writer and one reader, with count telling the reader what is complete; the chat lines are
 * guarded by a mutex.
 */
#include "net/transport/records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/transport/services.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "system/game_flags.h"

record_ring_record record_ring;
chat_line_record chat_lines[NET_SLOTS] = {{"_", 0}, {"_", 0}, {"_", 0}, {"_", 0}, {"_", 0}, {"_", 0},
                                          {"_", 0}, {"_", 0}, {"_", 0}, {"_", 0}, {"_", 0}, {"_", 0},
                                          {"_", 0}, {"_", 0}, {"_", 0}, {"_", 0}};
int32_t chat_state = 0;

const char* const team_names[NET_SLOTS] = {"GREY", "BROWN",  "WRED",   "BLACK", "KHAKI", "DBLUE", "VIOLET", "ORANGE",
                                           "RED",  "PINK",   "YELLOW", "DGREEN", "CYAN", "LBLUE", "WHITE", "LGREEN"};

namespace {

// Works because the ring size is a power of two: position 65535 + 1 masks to 0.
constexpr uint32_t RING_MASK = RECORD_RING_BYTES - 1;

// Type and payload bytes of a stored record from its length byte n + 1 (0 for a 255-byte payload).
uint32_t stored_bytes(uint8_t length_byte) { return uint32_t(uint8_t(length_byte - 1)) + 1; }

// The own slot's line is read on the main thread while the receive thread edits it.
std::mutex chat_mutex;

void line_empty(chat_line_record& l)
{
    std::memset(l.text, 0, sizeof l.text);
    l.text[0] = '_';
    l.length = 0;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The first n characters of `name` (a NUL ends it early) equal text, ignoring case.
bool prefix_matches(const char* name, size_t name_size, const char* text, size_t n)
{
    // Keeps the comparison inside the name's array when the typed prefix is longer than it.
    if (n > name_size)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (name[i] == 0 || upper(name[i]) != upper(text[i]))
            return false;
    }
    return true;
}

// A colour outside the table (outside input) names no team.
const char* team_name_of(int32_t slot)
{
    const int32_t c = player_color[slot];
    return (c >= 0 && c < NET_SLOTS) ? team_names[c] : nullptr;
}

// The part of a finished line that this machine shows, or nullptr when it is addressed to
// another player or team.
const char* line_shown(const char* text)
{
    const char* colon = std::strchr(text, ':');
    // Without a colon, or with one in front, the line is for everybody and is shown whole.
    if (!colon || colon == text)
        return text;
    const size_t n = size_t(colon - text);
    // Player names are tried before teams, and the lowest matching slot decides. An unused, empty
    // name matches nothing because n is at least 1 here.
    for (int32_t s = 0; s < NET_SLOTS; ++s)
        if (prefix_matches(player_name[s], sizeof player_name[s], text, n))
            return s == net_own_slot ? colon + 1 : nullptr;
    for (int32_t s = 0; s < NET_SLOTS; ++s) {
        const char* team = team_name_of(s);
        if (team && prefix_matches(team, std::strlen(team), text, n)) {
            const bool own = net_own_slot >= 0 && net_own_slot < NET_SLOTS;
            const char* own_team = own ? team_name_of(net_own_slot) : nullptr;
            // The own team is tested against the typed prefix, not against the team just found.
            // "D:hi" therefore reaches both DBLUE and DGREEN, once some slot has a colour starting
            // with D and no player name does.
            return own_team && prefix_matches(own_team, std::strlen(own_team), text, n) ? colon + 1 : nullptr;
        }
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Record ring.

bool record_ring_put(uint8_t type, const uint8_t* payload, uint8_t length)
{
    const uint32_t n = length;
    if (n && !payload)
        return false;
    // Checked before anything is written, so a refused record leaves the ring as it was. With
    // 65500 bytes queued a payload of 33 just fits (65535) and one of 34 is refused. The reader
    // can only lower count meanwhile, so the room found here stays.
    if (record_ring.count.load(std::memory_order_acquire) + n + 2 > RECORD_RING_LIMIT)
        return false;
    uint32_t w = record_ring.write_index.load(std::memory_order_relaxed);
    // A 255-byte payload stores 0, as 256 does not fit a byte; stored_bytes turns that back into
    // 256, the type and the payload.
    record_ring.storage[w] = uint8_t(n + 1);
    w = (w + 1) & RING_MASK;
    record_ring.storage[w] = type;
    w = (w + 1) & RING_MASK;
    if (n) {
        // Splits the copy at the end of the storage: at w = 65530 a payload of 10 puts 6 bytes
        // there and 4 at the start.
        const uint32_t first = std::min(n, RECORD_RING_BYTES - w);
        std::memcpy(record_ring.storage + w, payload, first);
        std::memcpy(record_ring.storage, payload + first, n - first);
    }
    w = (w + n) & RING_MASK;
    record_ring.write_index.store(w, std::memory_order_release);
    // Raised last, because the reader looks at count first and must not find a record whose bytes
    // are still being written.
    record_ring.count.fetch_add(n + 2, std::memory_order_acq_rel);
    return true;
}

uint32_t record_ring_front_bytes()
{
    if (record_ring.count.load(std::memory_order_acquire) == 0)
        return 0;
    const uint32_t r = record_ring.read_index.load(std::memory_order_relaxed);
    return stored_bytes(record_ring.storage[r]);
}

// The caller's buffer must hold up to 256 bytes, a type and the longest payload.
bool record_ring_take(uint8_t* out)
{
    const uint32_t queued = record_ring.count.load(std::memory_order_acquire);
    if (queued == 0)
        return false;
    uint32_t r = record_ring.read_index.load(std::memory_order_relaxed);
    const uint32_t bytes = stored_bytes(record_ring.storage[r]);
    if (bytes + 1 > queued)
        return false;  // never written so: the ring was cleared under a reader
    r = (r + 1) & RING_MASK;
    const uint32_t first = std::min(bytes, RECORD_RING_BYTES - r);
    std::memcpy(out, record_ring.storage + r, first);
    std::memcpy(out + first, record_ring.storage, bytes - first);
    record_ring.read_index.store((r + bytes) & RING_MASK, std::memory_order_release);
    // Lowered only after the copy, since this hands the bytes back to the writer for reuse.
    record_ring.count.fetch_sub(bytes + 1, std::memory_order_acq_rel);
    return true;
}

void record_ring_clear()
{
    record_ring.write_index.store(0, std::memory_order_release);
    record_ring.read_index.store(0, std::memory_order_release);
    record_ring.count.store(0, std::memory_order_release);
}

int net_queue_record(uint8_t type, const uint8_t* payload, uint8_t length)
{
    if (game_flags & GAME_FLAG_SESSION)
        return record_ring_put(type, payload, length) ? 1 : 0;
    // Outside a session a length without a payload is dropped and still gives 1, whereas the ring
    // refuses it with 0.
    if (length && !payload)
        return 1;
    if (type == REC_CHAT) {
        chat_line(0, payload, payload + length);
        return 1;
    }
    // As the simulation does without a record queue: an event shorter than its payload is
    // refused.
    if (type >= REC_EVENT_FIRST && type <= REC_EVENT_LAST)
        return recv_game_event(type, payload, payload + length) ? 1 : 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Chat.

const uint8_t* chat_line(int32_t slot, const uint8_t* record, const uint8_t* end, const char* name)
{
    if (slot < 0 || slot >= NET_SLOTS || !record || record >= end)
        return nullptr;
    const uint32_t n = record[0];
    // The count byte needs its n characters behind it: n = 5 takes 6 bytes, or the record is
    // refused before the line is touched.
    if (uint32_t(end - record) < 1 + n)
        return nullptr;
    const uint8_t* chars = record + 1;
    // Held through the log call below as well, so message_log_add must not call back into the
    // functions that take this mutex.
    std::lock_guard<std::mutex> lock(chat_mutex);
    chat_line_record& l = chat_lines[slot];
    uint8_t ended = 0;
    for (uint32_t i = 0; i < n && !ended; ++i) {
        const uint8_t c = chars[i];
        // Enter (13) finishes the line and Escape (27) discards it. Characters after either are
        // ignored, yet the returned position still skips the whole record.
        if (c == 13 || c == 27)
            ended = c;
        else if (c >= 32 && c <= 127 && l.length < uint32_t(CHAT_LINE_CHARS))
            l.text[l.length++] = char(c);
        else if (c == 8 && l.length > 0)
            --l.length;
    }
    if (!ended) {
        // At the full 64 characters the cursor lands on index 64 and the terminator on 65, the
        // last byte of text. A backspace on "abc_" lowers length to 2 and gives "ab_".
        l.text[l.length] = '_';
        l.text[l.length + 1] = 0;
        return record + 1 + n;
    }
    // Overwrites the cursor, so that line_shown sees only what was typed.
    l.text[l.length] = 0;
    const char* shown = line_shown(l.text);
    if (shown && ended == 13 && net_services.chat.message_log_add) {
        char msg[16 + 2 + CHAT_LINE_CHARS + 1];
        std::snprintf(msg, sizeof msg, "%.15s: %s", name ? name : player_name[slot], shown);
        net_services.chat.message_log_add(msg);
    }
    line_empty(l);
    return record + 1 + n;
}

namespace {

char chat_next_char() { return net_services.chat.next_char ? net_services.chat.next_char() : 0; }

void chat_capture(bool on)
{
    if (net_services.chat.capture)
        net_services.chat.capture(on);
}

void chat_typing_set(bool on)
{
    if (net_services.chat.typing)
        net_services.chat.typing(on);
}

} // namespace

// Steps from closed to waiting to typing and back. A service that is not installed counts as a no,
// or as no character.
void chat_line(std::nullptr_t)
{
    const bool key_down = net_services.chat.chat_key_down && net_services.chat.chat_key_down();
    switch (chat_state) {
    case 0:
        if (key_down && !(net_services.chat.capturing && net_services.chat.capturing()) &&
            !(net_services.chat.menu_visible && net_services.chat.menu_visible())) {
            chat_capture(true);
            chat_state = 1;
        }
        break;
    case 1:
        if (!key_down) {
            // Drops what was typed up to the key's release, so the key that opened the line does
            // not appear in it.
            while (chat_next_char() != 0) {
            }
            chat_typing_set(true);
            chat_state = 2;
        }
        break;
    default: {
        uint8_t rec[1 + CHAT_CHARS_PER_FRAME];
        uint8_t n = 0;
        bool ended = false;
        while (n < CHAT_CHARS_PER_FRAME) {
            const char c = chat_next_char();
            if (c == 0)
                break;
            rec[1 + n++] = uint8_t(c);
            // Reading goes on after Enter or Escape until the queue is empty or 15 characters are
            // taken; chat_line skips the extras.
            if (c == 13 || c == 27)
                ended = true;
        }
        if (n) {
            rec[0] = n;
            net_queue_record(REC_CHAT, rec, uint8_t(n + 1));
        }
        if (ended) {
            chat_state = 0;
            chat_typing_set(false);
            chat_capture(false);
            if (net_services.chat.escape_swallow)
                net_services.chat.escape_swallow();
        }
        break;
    }
    }
    // Drawn from the slot's line, not from the characters just read, so in a session typed text
    // shows once its record has been applied to the own slot.
    if (chat_state != 0) {
        char text[CHAT_LINE_CHARS + 2];
        chat_line_copy(net_own_slot, text);
        if (net_services.chat.draw_line)
            net_services.chat.draw_line(text);
    }
}

void chat_line_copy(int32_t slot, char out[CHAT_LINE_CHARS + 2])
{
    // Set first, so that a slot such as -1 yields an empty string.
    out[0] = 0;
    if (slot < 0 || slot >= NET_SLOTS)
        return;
    std::lock_guard<std::mutex> lock(chat_mutex);
    std::memcpy(out, chat_lines[slot].text, CHAT_LINE_CHARS + 2);
}

// Does not call the chat services, so a capture that is on stays on.
void chat_reset()
{
    std::lock_guard<std::mutex> lock(chat_mutex);
    for (auto& l : chat_lines)
        line_empty(l);
    chat_state = 0;
}
