/*
 * Cuts long messages into framed datagrams and puts them together again on the receiving side. A
 * sender takes the piece count from MPFragPieces and writes each header with MPFragHdrPut. The
 * receiver gives each framed datagram to MPFragTake, which files the piece in the slot of its
 * message id and, once no piece is missing, compares MPCrc32c of the whole buffer with the
 * header's check. The slots, the ring of finished ids and the clock live in the caller's MPFragRx
 * and no lock is taken here, so calls on one MPFragRx must not overlap.
 */
#include "net/kit/mpfrag.h"

#include <array>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// Slice-by-8 tables of the reflected Castagnoli polynomial 0x82f63b78.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0x82f63b78u & (0u - (c & 1u)));
        t[0][i] = c;
    }
    // t[s][i] is the CRC of byte i followed by s zero bytes, so each table is built from the one
    // before it.
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}
constexpr CrcTables kTables = make_tables();

// Works on the raw register without the inversions at start and end; the public functions add
// those.
uint32_t crc_scalar_raw(uint32_t c, const uint8_t* p, size_t len)
{
    while (len >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;  // little-endian word order (the tables are reflected)
        // The first byte in memory has seven more behind it and so goes through table 7; the
        // eighth goes through table 0.
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
            kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0)
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc_hw_raw(uint32_t c, const uint8_t* p, size_t len)
{
    uint64_t c64 = c;
    while (len >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        len -= 8;
    }
    c = uint32_t(c64);
    while (len-- > 0)
        c = _mm_crc32_u8(c, *p++);
    return c;
}

// Chosen once: the instruction where the processor has it.
const bool kHaveHw = __builtin_cpu_supports("sse4.2");
#endif

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool done_has(const MPFragRx* rx, uint32_t id)
{
    for (uint32_t k = 0; k < rx->doneCount; ++k)
        if (rx->done[k] == id)
            return true;
    return false;
}

// A ring: after place 127 comes 0 again, so with 128 ids remembered each new one overwrites the
// oldest.
void done_add(MPFragRx* rx, uint32_t id)
{
    rx->done[rx->doneNext] = id;
    rx->doneNext = (rx->doneNext + 1) % MP_FRAG_DONE;
    if (rx->doneCount < MP_FRAG_DONE)
        rx->doneCount++;
}

// A slot's buffer keeps its room for the next message unless it grew large.
constexpr size_t kKeptRoom = 8192;

void slot_free(MPFragSlot& s)
{
    s.used = false;
    s.complete = false;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    if (s.buf.capacity() > kKeptRoom)
        std::vector<uint8_t>().swap(s.buf);
}

uint64_t room_in_use(const MPFragRx* rx)
{
    // Counts the full size a message will reach, not what has arrived: one piece of a three-piece
    // message already takes 1500 bytes.
    uint64_t n = 0;
    for (const MPFragSlot& s : rx->slots)
        if (s.used)
            n += uint64_t(s.count) * MP_FRAG_PIECE;
    return n;
}

} // namespace

// The inversion on entry undoes the one on the previous return, so a result can be passed back in
// to continue over the next bytes.
uint32_t MPCrc32cScalar(uint32_t crc, const void* data, size_t len)
{
    return ~crc_scalar_raw(~crc, static_cast<const uint8_t*>(data), len);
}

uint32_t MPCrc32c(uint32_t crc, const void* data, size_t len)
{
#if defined(__x86_64__)
    if (kHaveHw)
        return ~crc_hw_raw(~crc, static_cast<const uint8_t*>(data), len);
#endif
    return MPCrc32cScalar(crc, data, len);
}

// Framing leaves 500 bytes for each piece: 512 bytes go as 1 datagram, 513 as 2, 1001 as 3.
uint32_t MPFragPieces(uint64_t len)
{
    if (len <= MP_FRAG_DGRAM)
        return 1;
    if (len > MP_FRAG_MSG_MAX)
        return 0;
    return uint32_t((len + MP_FRAG_PIECE - 1) / MP_FRAG_PIECE);
}

void MPFragHdrPut(uint8_t* out, uint32_t index, uint32_t count, uint32_t id, uint32_t crc)
{
    out[0] = MP_FRAG_MARK;
    out[1] = uint8_t(index);
    out[2] = uint8_t(count);
    out[3] = 0;
    for (int k = 0; k < 4; ++k) {
        out[4 + k] = uint8_t(id >> (24 - 8 * k));
        out[8 + k] = uint8_t(crc >> (24 - 8 * k));
    }
}

void MPFragRxReset(MPFragRx* rx, uint32_t maxLen)
{
    for (MPFragSlot& s : rx->slots) {
        slot_free(s);
        s.got = s.count = s.length = 0;
    }
    rx->doneCount = rx->doneNext = 0;
    rx->clock = 0;
    rx->maxLen = maxLen == 0 || maxLen > MP_FRAG_MSG_MAX ? MP_FRAG_MSG_MAX : maxLen;
}

int MPFragTake(MPFragRx* rx, const uint8_t* dgram, uint32_t len, const uint8_t** msg, uint32_t* msgLen,
               uint32_t* evicted)
{
    *evicted = 0;
    // The message handed out by the last call is done with.
    for (MPFragSlot& s : rx->slots)
        if (s.used && s.complete)
            slot_free(s);
    if (len <= MP_FRAG_HDR || dgram[0] != MP_FRAG_MARK || dgram[3] != 0)
        return MP_FRAG_MALFORMED;
    const uint32_t index = dgram[1], count = dgram[2];
    const uint32_t id = be32(dgram + 4), crc = be32(dgram + 8);
    const uint32_t piece = len - MP_FRAG_HDR;
    const uint32_t maxLen = rx->maxLen != 0 ? rx->maxLen : MP_FRAG_MSG_MAX;
    // Every piece but the last is full; the count is the fewest that carry the message.
    if (count < 2 || index >= count || piece > MP_FRAG_PIECE || (index + 1 < count && piece != MP_FRAG_PIECE) ||
        uint64_t(count - 1) * MP_FRAG_PIECE >= maxLen)
        return MP_FRAG_MALFORMED;
    // Only the last piece tells the exact length. With maxLen 1200 and count 3 the test above
    // passes (1000 < 1200), but a last piece of 250 makes 1250 and is refused here.
    if (index + 1 == count && uint64_t(count - 1) * MP_FRAG_PIECE + piece > maxLen)
        return MP_FRAG_MALFORMED;
    rx->clock++;
    MPFragSlot* slot = nullptr;
    for (MPFragSlot& s : rx->slots)
        if (s.used && s.id == id)
            slot = &s;
    if (slot == nullptr) {
        if (done_has(rx, id))
            return MP_FRAG_STALE;
        // Room: a free slot within the budget, giving up the least recently touched messages.
        const uint64_t need = uint64_t(count) * MP_FRAG_PIECE;
        for (;;) {
            MPFragSlot* oldest = nullptr;
            bool freeSlot = false;
            for (MPFragSlot& s : rx->slots) {
                if (!s.used)
                    freeSlot = true;
                else if (oldest == nullptr || s.touched < oldest->touched)
                    oldest = &s;
            }
            // Two messages of the longest size (127500 bytes each) fit the budget of 262144; a
            // third makes the loop give up the oldest.
            if (freeSlot && room_in_use(rx) + need <= MP_FRAG_RX_BUDGET)
                break;
            if (oldest == nullptr)
                return MP_FRAG_NO_MEMORY;  // cannot happen: need is at most maxLen < the budget
            // The id is remembered before the slot goes, so later pieces of this message come back
            // as MP_FRAG_STALE instead of claiming a slot again.
            done_add(rx, oldest->id);
            slot_free(*oldest);
            ++*evicted;
        }
        for (MPFragSlot& s : rx->slots)
            if (!s.used) {
                slot = &s;
                break;
            }
        try {
            // Done before the slot is marked used, so a failed allocation leaves it free.
            slot->buf.resize(need);
        } catch (const std::bad_alloc&) {
            return MP_FRAG_NO_MEMORY;
        }
        slot->used = true;
        slot->complete = false;
        slot->id = id;
        slot->crc = crc;
        slot->count = count;
        slot->got = 0;
        slot->length = 0;
        std::memset(slot->have, 0, sizeof slot->have);
    } else if (slot->count != count || slot->crc != crc) {
        return MP_FRAG_CONFLICT;
    }
    // One bit for each index: piece 10 is bit 2 of have[1].
    if (slot->have[index / 8] & (1u << (index % 8)))
        return MP_FRAG_DUPLICATE;
    slot->have[index / 8] = uint8_t(slot->have[index / 8] | 1u << (index % 8));
    slot->got++;
    slot->touched = rx->clock;
    std::memcpy(slot->buf.data() + size_t(index) * MP_FRAG_PIECE, dgram + MP_FRAG_HDR, piece);
    // With count 3 and a last piece of 200 bytes the length is 2 * 500 + 200 = 1200, whatever
    // order the pieces came in.
    if (index + 1 == count)
        slot->length = (count - 1) * MP_FRAG_PIECE + piece;
    if (slot->got < slot->count)
        return MP_FRAG_STORED;
    // Remembered before the check, so a message that fails it is not started again by a late piece
    // either.
    done_add(rx, id);
    if (MPCrc32c(0, slot->buf.data(), slot->length) != slot->crc) {
        slot_free(*slot);
        return MP_FRAG_BAD_CHECK;
    }
    // The slot stays in use so that the buffer behind *msg lives until the next call frees it.
    slot->complete = true;
    *msg = slot->buf.data();
    *msgLen = slot->length;
    return MP_FRAG_WHOLE;
}
