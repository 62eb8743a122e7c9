// Fuzz target: the mux receive machine. Byte 0 picks the form. Stream: the rest is a byte
// stream fed whole and again split at pseudo-random offsets (seeded by bytes 1-2); both runs
// must frame the same messages and end the same way. Datagram: the rest is a sequence of
// [2-byte length][bytes] datagrams.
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
    const bool stream = (data[0] & 1) == 0;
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
