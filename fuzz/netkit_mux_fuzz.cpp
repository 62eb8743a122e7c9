// Fuzz target: the mux receive machine. Byte 0 picks the form. Stream (even): the rest is a byte
// stream fed whole and again split at pseudo-random offsets (seeded by bytes 1-2); both runs
// must frame the same messages and end the same way. Datagram (1 modulo 4): the rest is a
// sequence of [2-byte length][bytes] datagrams. Pieces (3 modulo 4): bytes 1-2 give a message
// length, the rest a script; the message (a kit request of that length) is framed in pieces as a
// UDP channel sends it and the script sends pieces in any order, again, damaged or under other
// ids; every message handed on must be that message, byte for byte.
#include "net/kit/mplog.h"
#include "net/kit/mpmux.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Msg {
    MPHdr h;
    std::vector<uint8_t> pt, ct;
};

bool same(const Msg& a, const Msg& b)
{
    return memcmp(&a.h, &b.h, sizeof a.h) == 0 && a.pt == b.pt && a.ct == b.ct;
}

bool sink(void* ctx, const MPHdr* h, const uint8_t* pt, const uint8_t* ct, uint32_t ctLen)
{
    const int ptLen = MPPTHdrPackedLen(pt);
    const int ctHdr = MPCTHdrPackedLen(pt);
    if (ptLen < 3 || ctHdr < 0 || uint64_t(ctLen) != uint64_t(ctHdr) + h->len + h->pad + 2 || ctLen > MP_MUX_MSG_MAX)
        abort();
    auto* out = static_cast<std::vector<Msg>*>(ctx);
    out->push_back(Msg{*h, std::vector<uint8_t>(pt, pt + ptLen), std::vector<uint8_t>(ct, ct + ctLen)});
    return true;
}

// The framed-pieces form: a request of `seed` % 8000 + 16 bytes in pieces, and a script of
// 3-byte steps [piece index][what][byte]: what & 3 is 0 send it, 1 send it with bits of `byte`
// flipped at a place of its own after the first byte, 2 send it under the message id + 1 + (what >> 2), 3 send a
// piece of another message (the same bytes with its first data byte changed) under the same id.
void pieces(uint32_t seed, const uint8_t* script, size_t size)
{
    const uint32_t total = seed % 8000 + 16;
    std::vector<uint8_t> msg(total), other;
    MPHdr h{};
    h.type = MPHDR_DATA;
    h.sid = 1;
    h.len = total - 10;
    h.seq = 7;
    h.code = 0x1234;
    uint32_t pad = 0;
    uint8_t hdr[MPHDR_MAX_LEN];
    if (MPHdrPack(&h, hdr, 1, &pad) != 8)
        abort();
    std::memcpy(msg.data(), hdr, 8);
    for (uint32_t i = 8; i + 2 < total; ++i)
        msg[i] = uint8_t(i * 31 + seed);
    msg[total - 2] = 0;
    msg[total - 1] = 7;
    other = msg;
    other[10] ^= 0x55;
    const uint32_t count = MPFragPieces(total);
    const uint32_t id = 1000;
    std::vector<Msg> got;
    MPMuxRxRec rx{};
    MPMuxRxReset(&rx);
    for (size_t at = 0; at + 3 <= size; at += 3) {
        const uint32_t index = script[at] % (count > 1 ? count : 1);
        const uint8_t what = script[at + 1];
        const std::vector<uint8_t>& src = (what & 3) == 3 ? other : msg;
        std::vector<uint8_t> d;
        if (count == 1) {
            d = src;
        } else {
            d.resize(MP_FRAG_HDR);
            const uint32_t crc = MPCrc32c(0, src.data(), src.size());
            MPFragHdrPut(d.data(), index, count, (what & 3) == 2 ? id + 1 + (what >> 2) : id, crc);
            const size_t from = size_t(index) * MP_FRAG_PIECE;
            const size_t to = std::min<size_t>(src.size(), from + MP_FRAG_PIECE);
            d.insert(d.end(), src.begin() + long(from), src.begin() + long(to));
        }
        // The damage spares a piece's first byte: without its mark a datagram is an unframed
        // message of its own, delivered as such when it parses.
        if ((what & 3) == 1 && d.size() > 1)
            d[1 + (size_t(script[at + 2]) * 7 + at) % (d.size() - 1)] ^= uint8_t(script[at + 2] | 1);
        MPMuxRxDgram(&rx, d.data(), uint32_t(d.size()), sink, &got);
    }
    for (const Msg& m : got) {
        std::vector<uint8_t> whole(m.pt);
        whole.insert(whole.end(), m.ct.begin(), m.ct.end());
        // A single datagram damaged in its data still parses: only framed messages are checked.
        if (count > 1 && whole != msg && whole != other)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        MPLogStderrMaskSet(0);
        MPLogFileMaskSet(0);
        return true;
    }();
    (void)quiet;
    if (size < 3)
        return 0;
    const uint8_t form = data[0];
    const bool stream = (form & 1) == 0;
    uint32_t seed = uint32_t(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (stream) {
        std::vector<Msg> whole, split;
        MPMuxRxRec a{}, b{};
        int ra = MPMuxRxStream(&a, data, uint32_t(size), sink, &whole);
        int rb = MP_RX_WAIT;
        size_t pos = 0;
        while (pos < size && rb == MP_RX_WAIT) {
            seed = seed * 1103515245u + 12345u;
            size_t step = std::min<size_t>((seed >> 16) % 40, size - pos);
            // A copy of exactly the piece, so a read past it is caught.
            std::vector<uint8_t> piece(data + pos, data + pos + step);
            rb = MPMuxRxStream(&b, piece.data(), uint32_t(step), sink, &split);
            pos += step;
        }
        if (ra != rb || whole.size() != split.size())
            abort();
        for (size_t i = 0; i < whole.size(); ++i)
            if (!same(whole[i], split[i]))
                abort();
    } else if ((form & 3) == 3) {
        pieces(seed, data, size);
    } else {
        std::vector<Msg> got;
        MPMuxRxRec rx{};
        size_t pos = 0;
        while (pos + 2 <= size) {
            size_t len = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
            pos += 2;
            std::vector<uint8_t> dgram(data + pos, data + pos + len);
            if (MPMuxRxDgram(&rx, dgram.data(), uint32_t(len), sink, &got) != MP_RX_WAIT)
                break;
            pos += len;
        }
    }
    return 0;
}
