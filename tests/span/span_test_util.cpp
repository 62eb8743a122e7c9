// Rows of the span buffer built and walked directly, for the span tests.
#include "span_test_util.h"

#include <gtest/gtest.h>

namespace spantest {

std::vector<Piece> row_pieces(const uint32_t* w)
{
    std::vector<Piece> out;
    // Empty and full rows both give no pieces; a caller that must tell them apart has to look at
    // w[0].
    if (w[0] == SBUF_HEAD_EMPTY || w[0] == SBUF_HEAD_FULL) return out;
    uint32_t i = w[0], at = 0;
    while (i != SBUF_NO_NEXT) {
        EXPECT_GE(i, SBUF_FIRST_ENTRY);
        EXPECT_LT(i, w[2]);
        // The EXPECTs above only record a failure, so this stops the walk before w is read out of
        // bounds; the size limit ends a chain that loops.
        if (i < SBUF_FIRST_ENTRY || i >= SBUF_ROW_WORDS || out.size() > SBUF_ROW_WORDS) {
            ADD_FAILURE() << "broken chain";
            return out;
        }
        uint32_t e = w[i];
        uint32_t k = entry_kind(e);
        out.push_back({entry_start(e), entry_end(e), k, k >= KIND_LAYERED && entry_flag(e),
                       k >= KIND_LAYERED ? w[i + 1] : 0});
        at = i;
        i = entry_next(e);
    }
    EXPECT_EQ(at, w[1]) << "last does not name the rightmost entry";
    EXPECT_LE(w[2], SBUF_ROW_WORDS);
    return out;
}

void build_row(uint32_t* w, const std::vector<Piece>& pieces)
{
    // w[1] and w[2] keep their old values here.
    if (pieces.empty()) { w[0] = SBUF_HEAD_EMPTY; return; }
    uint32_t idx = SBUF_FIRST_ENTRY, prev = SBUF_NO_NEXT;
    w[0] = idx;
    for (const Piece& p : pieces) {
        // The next index sits in bits 2-10 and is patched in once known, as layered entries take
        // two words: a plain, a layered and a plain piece land at SBUF_FIRST_ENTRY + 0, + 1 and +
        // 3.
        if (prev != SBUF_NO_NEXT) w[prev] = (w[prev] & ~(0x1FFu << 2)) | (idx << 2);
        w[idx] = make_entry(p.start, p.end, SBUF_NO_NEXT, p.kind, p.flag);
        prev = idx;
        idx += 1;
        if (p.kind >= KIND_LAYERED) w[idx++] = p.layer_word;
    }
    w[1] = prev;
    w[2] = idx;
}

} // namespace spantest
