/*
 * Joins message parts into one buffer, tracks the highest sequence number of an object, and
 * supplies two separate ciphers: a chained XOR scrambler fed by a two-part generator, and IDEA in
 * CBC mode. crypt_encrypt gathers and then raises the sequence. The scrambler calls ask StartFor
 * for a generator state that depends on the sequence, gather, and transform the output in place.
 * The CBC calls go through Cbc, which builds its key schedule from the object's key each time.
 */
#include "net/kit/mpcrypt.h"

#include "net/kit/mplog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string.h>

namespace {

// Default block key (a setting; the value is this build's own choice).
std::mutex g_default_lock;
uint8_t g_default_key[16] = {0x5a, 0x17, 0xc3, 0x08, 0x9e, 0x41, 0xd2, 0x6b,
                             0x33, 0xf0, 0x87, 0x1c, 0xa5, 0x62, 0x0d, 0xb9};

constexpr int32_t kM1 = 2147483563, kA1 = 40014, kQ1 = 53668, kR1 = 12211;
constexpr int32_t kM2 = 2147483399, kA2 = 40692, kQ2 = 52774, kR2 = 3791;

// Computes a * s mod m within 32 bits. This needs m = a * q + r with r below q, as in 40014 *
// 53668 + 12211 = 2147483563, which keeps both products below m. For s = 53669 in the first
// component, k is 1 and v = 40014 - 12211 = 27803; for s = 53668, v is -12211 and adding m gives
// 2147471352.
int32_t Schrage(int32_t s, int32_t a, int32_t m, int32_t q, int32_t r)
{
    int32_t k = s / q;
    int32_t v = a * (s - k * q) - k * r;
    if (v < 0) v += m;
    return v;
}

// a^e mod m, for jumping a component ahead (a * x mod m is what a Schrage step computes).
uint64_t PowMod(uint64_t a, uint64_t e, uint64_t m)
{
    // Square and multiply, one squaring per bit of e; products fit 64 bits because the moduli used
    // here are below 2^32.
    uint64_t r = 1 % m;
    a %= m;
    while (e) {
        if (e & 1) r = r * a % m;
        a = a * a % m;
        e >>= 1;
    }
    return r;
}

int64_t Signed(uint32_t v) { return int64_t(v); }

// One object is shared by every thread that builds messages through its handle (the
// module's plain-text handle serves all sessions), so the highest sequence is only touched
// atomically. The generators of stream mode move under g_stream_lock.
std::mutex g_stream_lock;

std::atomic_ref<uint32_t> Highest(MPCryptObj* o) { return std::atomic_ref<uint32_t>(o->highest); }

// Stream mode only, under g_stream_lock.
void MoveAlong(MPCryptObj* o, uint32_t h)
{
    // front belongs to the highest sequence and back to highest - window, so both move by the same
    // distance. stream waits until the window's lower edge passes it: with window 10, a move from
    // 100 to 112 and stream_pos 95, the edge is 102, so stream skips 7 and stands at 102.
    uint32_t old = Highest(o).load(std::memory_order_relaxed);
    Highest(o).store(h, std::memory_order_relaxed);
    crypt_stream_skip(&o->front, uint64_t(h) - old);
    crypt_stream_skip(&o->back, uint64_t(h) - old);
    // Window arithmetic in 64 bits: with the largest window h - window never passes p.
    int64_t edge = Signed(h) - Signed(o->window);
    if (edge > Signed(o->stream_pos)) {
        crypt_stream_skip(&o->stream, uint64_t(edge - Signed(o->stream_pos)));
        o->stream_pos = uint32_t(edge);
    }
}

// Records `seq` when it is above the highest seen: an atomic maximum, so concurrent senders
// never lose a raise or move the value back. In stream mode the generators follow under the
// stream lock (the mode is fixed before the object is shared).
void Raise(MPCryptObj* o, uint32_t seq)
{
    if (o->mode == MPCRYPT_MODE_STREAM) {
        std::lock_guard<std::mutex> g(g_stream_lock);
        if (seq > Highest(o).load(std::memory_order_relaxed)) MoveAlong(o, seq);
        return;
    }
    uint32_t cur = Highest(o).load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends once another thread has stored something as
    // high: with seq 7 and cur 5, a rival 9 makes the test 7 > 9 false.
    while (seq > cur && !Highest(o).compare_exchange_weak(cur, seq, std::memory_order_relaxed)) {
    }
}

// Start values for sequence s, or false when s lies below the window.
bool StartFor(const MPCryptObj* o, uint32_t s, MPCryptPair* start)
{
    std::lock_guard<std::mutex> g(g_stream_lock);  // a consistent view of the three pairs
    // With highest 100, window 10 and stream_pos 92, sequence 89 is refused, 91 uses back advanced
    // by 1, 95 uses stream advanced by 3, and 103 uses front advanced by 3. Sequence 100 itself
    // takes front unchanged.
    int64_t low = Signed(o->highest) - Signed(o->window);
    if (Signed(s) < low) return false;
    if (s < o->stream_pos)
        crypt_stream_seek(start, &o->back, uint64_t(Signed(s) - low));
    else if (s < o->highest)
        crypt_stream_seek(start, &o->stream, uint64_t(s) - o->stream_pos);
    else
        crypt_stream_seek(start, &o->front, uint64_t(s) - o->highest);
    return true;
}

// IDEA: multiplication modulo 65537 with 0 standing for 65536.
uint16_t Mul(uint16_t a, uint16_t b)
{
    // 65537 is prime, so with 0 read as 65536 each operand has an inverse and no product is 0
    // modulo it; Mul(0, 0) is 1.
    uint64_t aa = a ? a : 65536, bb = b ? b : 65536;
    uint64_t r = aa * bb % 65537;
    return uint16_t(r == 65536 ? 0 : r);
}
// x^65536 is 1 modulo 65537, so x^65535 is the inverse; for 2 it is 32769, since 2 * 32769 =
// 65538. 1 and 0 (meaning 65536, or -1) are their own inverses.
uint16_t MulInv(uint16_t x) { return x <= 1 ? x : uint16_t(PowMod(x, 65535, 65537)); }

void IdeaEncKeys(const uint8_t key[16], uint16_t ek[52])
{
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | key[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | key[i];
    int n = 0;
    while (n < 52) {
        // Each pass takes eight big-endian 16-bit words from the 128-bit key hi:lo, which is then
        // rotated left by 25 bits; six passes give 48 subkeys and the seventh only the last four.
        for (int w = 0; w < 8 && n < 52; ++w, ++n)
            ek[n] = uint16_t(w < 4 ? hi >> (48 - 16 * w) : lo >> (48 - 16 * (w - 4)));
        uint64_t nh = (hi << 25) | (lo >> 39), nl = (lo << 25) | (hi >> 39);
        hi = nh;
        lo = nl;
    }
}

// Inverts the subkeys and reverses their order so that IdeaCrypt can run unchanged for decryption:
// multiplied keys become inverses modulo 65537, added keys become negatives modulo 65536, and the
// two mixing keys of a round keep their values.
void IdeaDecKeys(const uint16_t ek[52], uint16_t dk[52])
{
    dk[0] = MulInv(ek[48]);
    dk[1] = uint16_t(-ek[49]);
    dk[2] = uint16_t(-ek[50]);
    dk[3] = MulInv(ek[51]);
    dk[4] = ek[46];
    dk[5] = ek[47];
    // IdeaCrypt swaps the middle words in each round, so the two added keys trade places here: r =
    // 1 has b = 42 and takes dk[7] from ek[44] and dk[8] from ek[43]. The first and last groups
    // need no trade, because the output step undoes the last swap.
    for (int r = 1; r < 8; ++r) {
        int b = 48 - 6 * r;
        dk[6 * r] = MulInv(ek[b]);
        dk[6 * r + 1] = uint16_t(-ek[b + 2]);
        dk[6 * r + 2] = uint16_t(-ek[b + 1]);
        dk[6 * r + 3] = MulInv(ek[b + 3]);
        dk[6 * r + 4] = ek[b - 2];
        dk[6 * r + 5] = ek[b - 1];
    }
    dk[48] = MulInv(ek[0]);
    dk[49] = uint16_t(-ek[1]);
    dk[50] = uint16_t(-ek[2]);
    dk[51] = MulInv(ek[3]);
}

void IdeaCrypt(const uint16_t k[52], const uint8_t in[8], uint8_t out[8])
{
    uint16_t x1 = uint16_t(in[0] << 8 | in[1]), x2 = uint16_t(in[2] << 8 | in[3]);
    uint16_t x3 = uint16_t(in[4] << 8 | in[5]), x4 = uint16_t(in[6] << 8 | in[7]);
    for (int r = 0; r < 8; ++r) {
        const uint16_t* z = k + 6 * r;
        uint16_t a = Mul(x1, z[0]), b = uint16_t(x2 + z[1]), c = uint16_t(x3 + z[2]), d = Mul(x4, z[3]);
        // e and f depend on the data only through a ^ c and b ^ d. XORing f into a and c, and e
        // into b and d, leaves those two values as they were, so decryption derives the same e and
        // f and cancels them.
        uint16_t e = Mul(uint16_t(a ^ c), z[4]);
        uint16_t f = Mul(uint16_t((b ^ d) + e), z[5]);
        e = uint16_t(e + f);
        x1 = uint16_t(a ^ f);
        x2 = uint16_t(c ^ f);
        x3 = uint16_t(b ^ e);
        x4 = uint16_t(d ^ e);
    }
    // x3 and x2 are used in crossed order to undo the swap of the last round. out is written only
    // after in was read, so both may be the same buffer.
    uint16_t y[4] = {Mul(x1, k[48]), uint16_t(x3 + k[49]), uint16_t(x2 + k[50]), Mul(x4, k[51])};
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = uint8_t(y[i] >> 8);
        out[2 * i + 1] = uint8_t(y[i]);
    }
}

int Cbc(const MPCryptObj* o, uint8_t iv[8], uint8_t* data, size_t len, bool decrypt)
{
    // A length that is not a multiple of 8 is refused before data is touched; length 0 succeeds
    // and changes nothing.
    if (o == nullptr || len % 8 != 0) return 0;
    uint16_t ek[52], dk[52];
    IdeaEncKeys(o->block_key, ek);
    if (decrypt) IdeaDecKeys(ek, dk);
    for (size_t off = 0; off < len; off += 8) {
        uint8_t* blk = data + off;
        uint8_t tmp[8];
        if (!decrypt) {
            for (int i = 0; i < 8; ++i) tmp[i] = uint8_t(blk[i] ^ iv[i]);
            IdeaCrypt(ek, tmp, blk);
            // iv ends as the last cipher block, so data split across calls at multiples of 8 gives
            // the same bytes as one call.
            std::memcpy(iv, blk, 8);
        } else {
            uint8_t saved[8];
            std::memcpy(saved, blk, 8);
            IdeaCrypt(dk, blk, tmp);
            for (int i = 0; i < 8; ++i) blk[i] = uint8_t(tmp[i] ^ iv[i]);
            std::memcpy(iv, saved, 8);
        }
    }
    explicit_bzero(ek, sizeof ek);
    explicit_bzero(dk, sizeof dk);
    return 1;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

} // namespace

void MPCryptDefaultKeySet(const uint8_t key[16])
{
    std::lock_guard<std::mutex> g(g_default_lock);
    std::memcpy(g_default_key, key, 16);
}

void MPCryptDefaultKeyGet(uint8_t key[16])
{
    std::lock_guard<std::mutex> g(g_default_lock);
    std::memcpy(key, g_default_key, 16);
}

int MPCryptDefaultKeySetting(const char* const* argv)
{
    const char* t = argv ? argv[0] : nullptr;
    // The exact length keeps the 32 reads below inside the text. The default changes only after
    // all digits have parsed; the digits 5a give 5 << 4 | 10 = 0x5a.
    if (t == nullptr || std::strlen(t) != 32) return 0;
    uint8_t k[16];
    for (int i = 0; i < 16; ++i) {
        int h = HexDigit(t[2 * i]), l = HexDigit(t[2 * i + 1]);
        if (h < 0 || l < 0) {
            explicit_bzero(k, sizeof k);
            return 0;  // the text is not echoed: it is key material
        }
        k[i] = uint8_t(h << 4 | l);
    }
    MPCryptDefaultKeySet(k);
    explicit_bzero(k, sizeof k);
    return 1;
}

MPCryptObj* crypt_create(uint32_t window)
{
    if (window <= 1) return nullptr;
    // calloc leaves key_type 0, so crypt_get_key fails until crypt_set_key has run, though
    // crypt_get_block_key already returns the default key.
    auto* o = static_cast<MPCryptObj*>(std::calloc(1, sizeof(MPCryptObj)));
    if (o == nullptr) return nullptr;
    o->mode = MPCRYPT_MODE_BLOCK;
    o->window = window;
    MPCryptDefaultKeyGet(o->block_key);
    return o;
}

void crypt_destroy(MPCryptObj* obj)
{
    if (obj == nullptr) return;
    explicit_bzero(obj, sizeof *obj);
    std::free(obj);
}

int crypt_set_mode(MPCryptObj* obj, uint32_t mode)
{
    (void)mode;  // every object gathers only, whatever mode is asked
    if (obj == nullptr) return 0;
    obj->mode = MPCRYPT_MODE_NONE;
    return 1;
}

uint32_t crypt_get_mode(const MPCryptObj* obj)
{
    MP_INVARIANT(obj != nullptr);
    return obj->mode;
}

int crypt_set_block_key(MPCryptObj* obj, const uint8_t key[16], uint32_t seq)
{
    if (obj == nullptr || key == nullptr) return 0;
    // The old key is saved first, or the next copy would destroy it. Neither the mode nor key_type
    // changes here.
    std::memcpy(obj->prev_block_key, obj->block_key, 16);
    std::memcpy(obj->block_key, key, 16);
    obj->block_key_seq = seq;
    return 1;
}

// The two seeds are read little-endian from the key bytes, so the generator does not depend
// on the host. All three pairs start at the seeds and the highest sequence moves to `seq`:
// front, stream and back pairs then describe one consistent position.
int crypt_set_stream_key(MPCryptObj* obj, const uint8_t key[8], uint32_t seq)
{
    if (obj == nullptr || key == nullptr) return 0;
    obj->stream.s1 = LoadLE32(key);
    obj->stream.s2 = LoadLE32(key + 4);
    obj->stream_pos = seq;
    obj->front = obj->stream;
    obj->back = obj->stream;
    obj->highest = seq;
    return 1;
}

int crypt_set_key(MPCryptObj* obj, const MPCryptKey* key, uint32_t seq)
{
    if (obj == nullptr) return 0;
    if (key == nullptr) return 1;
    obj->key_type = key->type;
    switch (key->type) {
    case MPCRYPT_KEY_PLAIN:
        return crypt_set_mode(obj, MPCRYPT_MODE_NONE);
    case MPCRYPT_KEY_BLOCK:
        crypt_set_mode(obj, MPCRYPT_MODE_BLOCK);
        return crypt_set_block_key(obj, key->key, seq);
    case MPCRYPT_KEY_STREAM:
        crypt_set_mode(obj, MPCRYPT_MODE_STREAM);
        return crypt_set_stream_key(obj, key->key, seq);
    default:
        MPLOG(MPL_ERR, "crypt_set_key[%p]: Invalid key type %u", static_cast<const void*>(obj), key->type);
        return 0;
    }
}

int crypt_get_key(const MPCryptObj* obj, MPCryptKey* key)
{
    if (obj == nullptr || key == nullptr) return 0;
    key->type = obj->key_type;
    switch (obj->key_type) {
    case MPCRYPT_KEY_PLAIN:
        return 1;
    case MPCRYPT_KEY_BLOCK:
        std::memcpy(key->key, obj->block_key, 16);
        return 1;
    case MPCRYPT_KEY_STREAM:
        StoreLE32(key->key, obj->stream.s1);
        StoreLE32(key->key + 4, obj->stream.s2);
        return 1;
    default:
        // The getter reports under the setter's name, as the kit always has.
        MPLOG(MPL_ERR, "crypt_set_key[%p]: Invalid key type %u", static_cast<const void*>(obj), obj->key_type);
        return 0;
    }
}

int crypt_get_block_key(const MPCryptObj* obj, uint8_t* out)
{
    if (obj == nullptr || out == nullptr) return 0;
    std::memcpy(out, obj->block_key, 16);
    return 1;
}

int crypt_get_stream_key(const MPCryptObj* obj, uint8_t* out)
{
    if (obj == nullptr || out == nullptr) return 0;
    StoreLE32(out, obj->stream.s1);
    StoreLE32(out + 4, obj->stream.s2);
    return 1;
}

size_t crypt_iov_gather(const struct iovec* parts, int count, uint8_t* out, size_t size)
{
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        size_t n = parts[i].iov_len;
        // at stays within size, so the subtraction cannot wrap, while at + n could overflow. With
        // size 10 and parts of 6 and 5, 5 > 4 returns 0 with the first 6 bytes already in out.
        if (n > size - at) return 0;
        if (n) std::memcpy(out + at, parts[i].iov_base, n);
        at += n;
    }
    return at;
}

int crypt_encrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count, uint8_t* out,
                  size_t size)
{
    if (obj == nullptr) return 0;
    if (crypt_iov_gather(parts, count, out, size) == 0) {
        // An empty list gathers 0 bytes and is a success; only overflow fails.
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += parts[i].iov_len;
        if (total != 0) return 0;
    }
    Raise(obj, seq);
    return 1;
}

size_t crypt_decrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count, uint8_t* out,
                     size_t size)
{
    (void)seq;
    if (obj == nullptr) return 0;
    return crypt_iov_gather(parts, count, out, size);
}

void crypt_sync(MPCryptObj* obj, uint32_t seq)
{
    if (obj != nullptr) Raise(obj, seq);
}

uint32_t crypt_stream_step(MPCryptPair* p)
{
    // Seeds outside a component's range are folded into it (0 would stick at 0).
    int32_t s1 = int32_t(p->s1 % uint32_t(kM1 - 1)) + 1;
    // Valid states run from 1 to m - 1. Folding maps 0 to 1, and 0xffffffff in s1 to 172; the
    // tests below put back values that were already in range.
    int32_t s2 = int32_t(p->s2 % uint32_t(kM2 - 1)) + 1;
    if (p->s1 >= 1 && p->s1 < uint32_t(kM1)) s1 = int32_t(p->s1);
    if (p->s2 >= 1 && p->s2 < uint32_t(kM2)) s2 = int32_t(p->s2);
    s1 = Schrage(s1, kA1, kM1, kQ1, kR1);
    s2 = Schrage(s2, kA2, kM2, kQ2, kR2);
    p->s1 = uint32_t(s1);
    p->s2 = uint32_t(s2);
    int32_t z = s1 - s2;
    if (z <= 0) z += kM1 - 1;
    return uint32_t(z);
}

void crypt_stream_skip(MPCryptPair* p, uint64_t n)
{
    if (n == 0) return;
    // One plain step first folds out-of-range seeds exactly as crypt_stream_step does; the
    // remaining 2n - 1 steps jump ahead by modular powers (same values, O(log n)).
    crypt_stream_step(p);
    // Each unit of n is worth two steps: n = 3 takes one plain step and then multiplies by a^5,
    // six steps in all.
    uint64_t e = 2 * n - 1;
    p->s1 = uint32_t(uint64_t(p->s1) * PowMod(kA1, e, kM1) % uint64_t(kM1));
    p->s2 = uint32_t(uint64_t(p->s2) * PowMod(kA2, e, kM2) % uint64_t(kM2));
}

void crypt_stream_seek(MPCryptPair* start, const MPCryptPair* pair, uint64_t n)
{
    *start = *pair;
    crypt_stream_skip(start, n);
}

int crypt_stream_encrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count,
                         uint8_t* out, size_t size)
{
    if (obj == nullptr) return 0;
    MPCryptPair g;
    // g is a private copy, so the object's generators and highest sequence do not move. A sequence
    // below the window fails before out is written.
    if (!StartFor(obj, seq, &g)) return 0;
    size_t n = crypt_iov_gather(parts, count, out, size);
    if (n == 0) return 0;
    uint16_t chain = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        uint16_t k = uint16_t(crypt_stream_step(&g));
        // Each 16-bit output word is the XOR of the input word, the low 16 bits of the step and
        // the previous output word. Input 0x1234 with k 0x00ff gives 0x12cb; then 0x0001 with k
        // 0x0f00 gives 0x1dca.
        chain = uint16_t(chain ^ k ^ (out[i] << 8 | out[i + 1]));
        out[i] = uint8_t(chain >> 8);
        out[i + 1] = uint8_t(chain);
    }
    if (i < n) out[i] = uint8_t(out[i] ^ crypt_stream_step(&g) ^ chain);
    return 1;
}

int crypt_stream_decrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count,
                         uint8_t* out, size_t size)
{
    if (obj == nullptr) return 0;
    MPCryptPair g;
    if (!StartFor(obj, seq, &g)) return 0;
    size_t n = crypt_iov_gather(parts, count, out, size);
    if (n == 0) return 0;
    uint16_t prev = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        uint16_t k = uint16_t(crypt_stream_step(&g));
        uint16_t c = uint16_t(out[i] << 8 | out[i + 1]);
        // prev is the previous cipher word, not plain text: 0x1dca ^ 0x0f00 ^ 0x12cb gives back
        // 0x0001.
        uint16_t p = uint16_t(c ^ k ^ prev);
        prev = c;
        out[i] = uint8_t(p >> 8);
        out[i + 1] = uint8_t(p);
    }
    if (i < n) out[i] = uint8_t(out[i] ^ crypt_stream_step(&g) ^ prev);
    return 1;
}

int crypt_block_encrypt(const MPCryptObj* obj, uint8_t iv[8], uint8_t* data, size_t len)
{
    return Cbc(obj, iv, data, len, false);
}
int crypt_block_decrypt(const MPCryptObj* obj, uint8_t iv[8], uint8_t* data, size_t len)
{
    return Cbc(obj, iv, data, len, true);
}
int crypt_block_encrypt1(const MPCryptObj* obj, uint8_t iv[8], uint8_t block[8])
{
    return Cbc(obj, iv, block, 8, false);
}
int crypt_block_encrypt2(const MPCryptObj* obj, uint8_t iv[8], uint8_t blocks[16])
{
    return Cbc(obj, iv, blocks, 16, false);
}

void crypt_idea_block(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], int decrypt)
{
    uint16_t ek[52], dk[52];
    IdeaEncKeys(key, ek);
    if (decrypt) {
        IdeaDecKeys(ek, dk);
        IdeaCrypt(dk, in, out);
    } else {
        IdeaCrypt(ek, in, out);
    }
    explicit_bzero(ek, sizeof ek);
    explicit_bzero(dk, sizeof dk);
}
