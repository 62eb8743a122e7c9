// Seeds of the targets whose input is a stream of operations read byte by byte (the board's calls,
// the DirectPlay-like layer's datagram records, the session control and option records): inputs
// that step through every operation code once, so each run starts from every branch of the
// dispatch instead of finding them one by one.
#include "tools/mkfixture/fixture.h"

#include <string>

namespace {

// Operation codes 0..ops-1 in turn, each followed by `args` bytes counting up from it.
fixture_bytes op_walk(uint8_t first, int ops, int args, int stride)
{
    fixture_bytes b{first};
    for (int op = 0; op < ops; ++op) {
        b.push_back(uint8_t(op * stride));
        for (int a = 0; a < args; ++a)
            b.push_back(uint8_t(op + 3 * a + 1));
    }
    return b;
}

void walks(const std::string& dir, int ops, int stride)
{
    fixture_write_file(dir + "/walk_short", op_walk(0, ops, 2, stride));
    fixture_write_file(dir + "/walk_long", op_walk(1, ops, 12, stride));
    fixture_write_file(dir + "/walk_mode2", op_walk(2, ops, 6, stride));
}

void seeds_glide(const std::string& dir) { walks(dir, 26, 1); }
void seeds_ctl(const std::string& dir)
{
    // Byte 0 is the session's state (six of them), byte 1 the set-up; then the records.
    for (uint8_t state = 0; state < 6; ++state) {
        fixture_bytes b = op_walk(state, 10, 8, 1);
        b.insert(b.begin() + 1, uint8_t(state * 37));
        fixture_write_file(dir + "/state" + std::to_string(state), b);
    }
}
void seeds_opt(const std::string& dir) { walks(dir, 8, 1); }

// [control byte][2-byte length][datagram] records, every control bit alone and all together.
void seeds_dplay(const std::string& dir)
{
    for (int bit = -1; bit < 8; ++bit) {
        fixture_bytes b;
        for (int rec = 0; rec < 4; ++rec) {
            const uint8_t control = bit < 0 ? uint8_t(0xFF) : uint8_t(1u << bit | (rec & 1));
            b.push_back(control);
            b.push_back(0);
            b.push_back(uint8_t(16 + 8 * rec));
            for (int i = 0; i < 16 + 8 * rec; ++i)
                b.push_back(uint8_t(i * 11 + rec));
        }
        fixture_write_file(dir + "/records" + std::to_string(bit + 1), b);
    }
}

} // namespace

MKFIXTURE_SEEDS("glide", seeds_glide);
MKFIXTURE_SEEDS("ctl", seeds_ctl);
MKFIXTURE_SEEDS("opt", seeds_opt);
MKFIXTURE_SEEDS("dplay", seeds_dplay);
