// Crypt objects, crypt handles, key records and the key-exchange bookkeeping.
#include "net/kit/mpcrypt.h"
#include "hex_bytes.h"
#include "net/kit/mperrno.h"
#include "net/kit/mprq_crypt.h"
#include "net/kit/mprq_req.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fills all 16 bytes with a rising run, so Key(type, 0x10) holds 10 to 1f. Key types that carry
// fewer bytes use the front of the run, which is why some checks compare 8 bytes or none.
MPCryptKey Key(uint32_t type, uint8_t first)
{
    MPCryptKey k{};
    k.type = type;
    for (int i = 0; i < 16; ++i) k.key[i] = uint8_t(first + i);
    return k;
}

// Owns one crypt object and destroys it at the end of the scope, also when an ASSERT leaves the
// case early. It must not be copied, because both copies would destroy the same object. The
// default window is the widest one.
struct Obj {
    MPCryptObj* o;
    explicit Obj(uint32_t window = UINT32_MAX) : o(crypt_create(window)) {}
    ~Obj() { crypt_destroy(o); }
};

} // namespace

TEST(NetKitCrypt, CreateModeAndDefaultKeySetting)
{
    // Windows of 0 and 1 are refused with a null object.
    EXPECT_EQ(crypt_create(0), nullptr);
    EXPECT_EQ(crypt_create(1), nullptr);
    uint8_t saved[16];
    // The default key is shared by the whole process and goes into each new object, so it is saved
    // here and put back once the settings have been tried.
    MPCryptDefaultKeyGet(saved);

    Obj a;
    ASSERT_NE(a.o, nullptr);
    EXPECT_EQ(a.o->mode, MPCRYPT_MODE_BLOCK);
    EXPECT_EQ(a.o->key_type, 0u);
    EXPECT_EQ(std::memcmp(a.o->block_key, saved, 16), 0);

    // Thirty-two digits for 16 bytes. The last digit is upper case while the expected text below
    // is lower case, so both must be read alike.
    const char* text[] = {"000102030405060708090a0b0c0d0e0F"};
    EXPECT_EQ(MPCryptDefaultKeySetting(text), 1);
    Obj b;
    uint8_t k[16];
    ASSERT_EQ(crypt_get_block_key(b.o, k), 1);
    EXPECT_EQ(Bytes(k, k + 16), Hex("000102030405060708090a0b0c0d0e0f"));
    // Twenty digits give only 10 bytes, so the length is wrong.
    const char* bad[] = {"00010203040506070809"};
    // The length is right here, but the tenth pair is 0x, which a lenient number parser could take
    // for a prefix.
    const char* badhex[] = {"0001020304050607080x0a0b0c0d0e0f"};
    EXPECT_EQ(MPCryptDefaultKeySetting(bad), 0);
    EXPECT_EQ(MPCryptDefaultKeySetting(badhex), 0);
    MPCryptDefaultKeyGet(k);
    EXPECT_EQ(k[15], 0x0f);
    MPCryptDefaultKeySet(saved);

    // Whatever mode is asked, "none" is stored.
    for (uint32_t m : {1u, 2u, 3u, 9u}) {
        EXPECT_EQ(crypt_set_mode(a.o, m), 1);
        EXPECT_EQ(crypt_get_mode(a.o), MPCRYPT_MODE_NONE);
    }
    EXPECT_EQ(crypt_set_mode(nullptr, 1), 0);
}

TEST(NetKitCrypt, KeySetAndGet)
{
    Obj o;
    MPCryptKey k1 = Key(MPCRYPT_KEY_BLOCK, 0x10), k2 = Key(MPCRYPT_KEY_BLOCK, 0x40), got{};
    ASSERT_EQ(crypt_set_key(o.o, &k1, 5), 1);
    // A new object starts in block mode; setting a key moves it to none.
    EXPECT_EQ(o.o->mode, MPCRYPT_MODE_NONE);
    ASSERT_EQ(crypt_get_key(o.o, &got), 1);
    EXPECT_EQ(got.type, MPCRYPT_KEY_BLOCK);
    EXPECT_EQ(std::memcmp(got.key, k1.key, 16), 0);
    ASSERT_EQ(crypt_set_key(o.o, &k2, 9), 1);
    // A second block key pushes the first into the previous slot, and the sequence given with the
    // new key is kept beside it.
    EXPECT_EQ(std::memcmp(o.o->prev_block_key, k1.key, 16), 0);
    EXPECT_EQ(std::memcmp(o.o->block_key, k2.key, 16), 0);
    EXPECT_EQ(o.o->block_key_seq, 9u);

    MPCryptKey s = Key(MPCRYPT_KEY_STREAM, 0x70);
    ASSERT_EQ(crypt_set_key(o.o, &s, 3), 1);
    MPCryptKey sg{};
    ASSERT_EQ(crypt_get_key(o.o, &sg), 1);
    EXPECT_EQ(sg.type, MPCRYPT_KEY_STREAM);
    // A stream key carries 8 bytes, so the other half of the record is not compared.
    EXPECT_EQ(Bytes(sg.key, sg.key + 8), Bytes(s.key, s.key + 8));

    EXPECT_EQ(crypt_set_key(o.o, nullptr, 0), 1);  // NULL key: unchanged
    ASSERT_EQ(crypt_get_key(o.o, &sg), 1);
    EXPECT_EQ(sg.type, MPCRYPT_KEY_STREAM);

    MPCryptKey plain = Key(MPCRYPT_KEY_PLAIN, 0);
    ASSERT_EQ(crypt_set_key(o.o, &plain, 0), 1);
    ASSERT_EQ(crypt_get_key(o.o, &sg), 1);
    EXPECT_EQ(sg.type, MPCRYPT_KEY_PLAIN);

    MPCryptKey weird = Key(7, 0);
    // An unknown type is refused, but unlike a null key it does not leave the old key in place:
    // reading the key fails afterwards.
    EXPECT_EQ(crypt_set_key(o.o, &weird, 0), 0);
    EXPECT_EQ(crypt_get_key(o.o, &sg), 0);
    EXPECT_EQ(crypt_set_key(nullptr, &plain, 0), 0);
}

TEST(NetKitCrypt, GatherEqualsConcatenationAndRefusesOverflow)
{
    const Bytes a = Hex("0102"), b = Hex("030405"), c = Hex("06");
    // The empty entry with a null base sits between filled ones, so the gathering must pass over
    // it and go on. The casts are there because iovec takes a non-const pointer.
    struct iovec parts[4] = {{(void*)a.data(), 2}, {nullptr, 0}, {(void*)b.data(), 3}, {(void*)c.data(), 1}};
    for (uint32_t type : {MPCRYPT_KEY_PLAIN, MPCRYPT_KEY_BLOCK, MPCRYPT_KEY_STREAM}) {
        SCOPED_TRACE(type);
        Obj o;
        MPCryptKey k = Key(type, 0x33);
        ASSERT_EQ(crypt_set_key(o.o, &k, 0), 1);
        uint8_t out[8] = {};
        // 2 + 0 + 3 + 1 bytes fill the 6-byte limit exactly. Setting a key leaves the mode at
        // none, so the output is the plain text for all three key types.
        ASSERT_EQ(crypt_encrypt(o.o, 12, parts, 4, out, 6), 1);
        EXPECT_EQ(Bytes(out, out + 6), Hex("010203040506"));
        // Encrypting records the sequence number as the highest seen.
        EXPECT_EQ(o.o->highest, 12u);
        uint8_t back[8] = {};
        struct iovec whole = {out, 6};
        EXPECT_EQ(crypt_decrypt(o.o, 12, &whole, 1, back, 6), 6u);
        EXPECT_EQ(Bytes(back, back + 6), Hex("010203040506"));
        // One byte too few is refused by both calls. Encrypt answers 1 or 0, while decrypt answers
        // the number of bytes or 0.
        EXPECT_EQ(crypt_encrypt(o.o, 13, parts, 4, out, 5), 0);
        EXPECT_EQ(crypt_decrypt(o.o, 13, &whole, 1, back, 5), 0u);
    }
}

TEST(NetKitCrypt, GeneratorMatchesDirectModularArithmetic)
{
    // Each component is x -> a*x mod m; the Schrage steps must agree with 64-bit products.
    MPCryptPair p{12345, 67890};
    // The products reach about 8.7e13, so they need 64 bits before the remainder is taken.
    uint64_t x1 = 12345, x2 = 67890;
    for (int i = 0; i < 2000; ++i) {
        x1 = x1 * 40014 % 2147483563;
        x2 = x2 * 40692 % 2147483399;
        int64_t z = int64_t(x1) - int64_t(x2);
        // Brings the difference into 1 to 2147483562. In the first round x1 is 493972830 and x2 is
        // 615096481, so the difference is -121123651 and the result is 2026359911.
        if (z <= 0) z += 2147483562;
        ASSERT_EQ(crypt_stream_step(&p), uint32_t(z)) << i;
    }
    // Skipping n moves both components 2n steps.
    MPCryptPair s{999, 4242}, t = s;
    crypt_stream_skip(&s, 37);
    for (int i = 0; i < 74; ++i) crypt_stream_step(&t);
    // Compares the two components and not an output, because different pairs can have the same
    // difference.
    EXPECT_EQ(s.s1, t.s1);
    EXPECT_EQ(s.s2, t.s2);
}

TEST(NetKitCrypt, ScramblerRoundTripsAndHonoursWindow)
{
    Obj o(10);
    MPCryptKey k = Key(MPCRYPT_KEY_STREAM, 0x21);
    // The key's sequence of 100 with a window of 10 makes 90 the lowest number accepted.
    ASSERT_EQ(crypt_set_key(o.o, &k, 100), 1);
    const Bytes msg = Hex("00112233445566778899aabbccddeeff10");  // odd length
    struct iovec in = {(void*)msg.data(), msg.size()};
    // Covers the lower edge, the inside of the window, the key's own number and one far ahead.
    // Going to 140 must not raise the floor, since 101 and 102 are used afterwards.
    for (uint32_t seq : {90u, 95u, 100u, 140u}) {
        SCOPED_TRACE(seq);
        Bytes c(msg.size()), p(msg.size());
        ASSERT_EQ(crypt_stream_encrypt(o.o, seq, &in, 1, c.data(), c.size()), 1);
        EXPECT_NE(c, msg);
        struct iovec ci = {c.data(), c.size()};
        ASSERT_EQ(crypt_stream_decrypt(o.o, seq, &ci, 1, p.data(), p.size()), 1);
        EXPECT_EQ(p, msg);
    }
    Bytes c1(msg.size()), c2(msg.size());
    crypt_stream_encrypt(o.o, 101, &in, 1, c1.data(), c1.size());
    crypt_stream_encrypt(o.o, 102, &in, 1, c2.data(), c2.size());
    // The same text under neighbouring sequence numbers must come out differently, so the number
    // has to take part in the scrambling.
    EXPECT_NE(c1, c2);
    Bytes c(msg.size());
    EXPECT_EQ(crypt_stream_encrypt(o.o, 89, &in, 1, c.data(), c.size()), 0);  // below highest - window
    // The sequence number is acceptable here, so the refusal comes from the output being one byte
    // short.
    EXPECT_EQ(crypt_stream_encrypt(o.o, 100, &in, 1, c.data(), c.size() - 1), 0);
}

TEST(NetKitCrypt, IdeaKnownAnswerAndCbcRoundTrip)
{
    const Bytes key = Hex("00010002000300040005000600070008");
    const Bytes plain = Hex("0000000100020003");
    uint8_t out[8], back[8];
    // The last argument picks the direction: 0 encrypts and 1 decrypts.
    crypt_idea_block(key.data(), plain.data(), out, 0);
    EXPECT_EQ(Bytes(out, out + 8), Hex("11fbed2b01986de5"));
    crypt_idea_block(key.data(), out, back, 1);
    EXPECT_EQ(Bytes(back, back + 8), plain);

    Obj o;
    MPCryptKey k = Key(MPCRYPT_KEY_BLOCK, 0x90);
    crypt_set_key(o.o, &k, 0);
    Bytes data(24);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    Bytes enc = data;
    // Decryption has to start from the same vector as encryption, so each call gets a copy of its
    // own that the other cannot have changed.
    uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8}, iv2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(crypt_block_encrypt(o.o, iv, enc.data(), enc.size()), 1);
    EXPECT_NE(Bytes(enc.begin(), enc.begin() + 8), Bytes(enc.begin() + 8, enc.begin() + 16));
    ASSERT_EQ(crypt_block_decrypt(o.o, iv2, enc.data(), enc.size()), 1);
    EXPECT_EQ(enc, data);
    // Twelve bytes are not a whole number of 8-byte blocks, and nothing is padded.
    EXPECT_EQ(crypt_block_encrypt(o.o, iv, enc.data(), 12), 0);
}

TEST(NetKitCryptHndl, AllocStatesAndModule)
{
    MPCryptKey bad = Key(4, 0);
    // Cleared first, so that the code read below must come from this call. An unknown key type is
    // reported with the same code as a lack of memory.
    MPErrorSet(0);
    EXPECT_EQ(MPReqCryptHndlAlloc(&bad), nullptr);
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOMEM);
    MPCryptKey blk = Key(MPCRYPT_KEY_BLOCK, 0);
    MPReqCryptHndl* h = MPReqCryptHndlAlloc(&blk);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, MPCH_NEW);
    EXPECT_EQ(MPReqCryptHndlBlockFactor(h), 8u);
    // A handle can still serve messages while it retires or waits for its acknowledgement, but it
    // counts as active in the active state alone.
    struct { uint32_t state; int usable, active; } rows[] = {
        {MPCH_NEW, 0, 0}, {MPCH_RETIRED, 0, 0}, {MPCH_RETIRING, 1, 0}, {MPCH_WAIT_ACK, 1, 0}, {MPCH_ACTIVE, 1, 1}};
    for (auto& r : rows) {
        h->state = r.state;
        EXPECT_EQ(MPReqCryptHndlIsUsable(h), r.usable) << r.state;
        EXPECT_EQ(MPReqCryptHndlIsActive(h), r.active) << r.state;
    }
    MPReqCryptHndlFree(h);
    MPReqCryptHndlFree(nullptr);  // logs only

    // Start-up is counted: after two calls the first cleanup keeps the plain handle and the second
    // one frees it. A further cleanup leaves the count at zero.
    ASSERT_EQ(MPModuleInit(), 0);
    ASSERT_EQ(MPModuleInit(), 0);
    MPReqCryptHndl* plain = MPReqCryptHndlPlain();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(MPReqCryptHndlBlockFactor(plain), 1u);
    MPModuleCleanup();
    EXPECT_EQ(MPReqCryptHndlPlain(), plain);
    MPModuleCleanup();
    EXPECT_EQ(MPReqCryptHndlPlain(), nullptr);
    MPModuleCleanup();  // not below zero
}

TEST(NetKitCryptHndl, SessionListAndRetiringHandles)
{
    auto sess = std::make_unique<MPSessHndlRec>();
    MPSessHndl s = sess.get();
    // The count covers the whole process, so the checks measure against this value instead of
    // assuming zero.
    const size_t live = MPReqCryptHndlLiveCount();
    MPCryptKey k = Key(MPCRYPT_KEY_PLAIN, 0);
    MPReqCryptHndl* old = MPReqCryptHndlAlloc(&k);
    MPReqCryptHndl* neu = MPReqCryptHndlAlloc(&k);
    old->state = MPCH_ACTIVE;
    MPSessDataKeyAddLocked(s, old);
    // New keys go in at the head, which leaves the older one behind it in the list.
    MPSessDataKeyAdd(s, neu);
    EXPECT_EQ(MPSessDataKeyCount(s), 2u);
    EXPECT_EQ(MPSessDataKeyHead(s), neu);
    EXPECT_EQ(neu->next, old);

    // The old key retires but serves a message in flight until its last use ends.
    MPReqCryptHndlUse(s, old);
    old->state = MPCH_RETIRING;
    // Changing the state frees nothing by itself, because the use taken above is still open.
    EXPECT_EQ(MPReqCryptHndlLiveCount(), live + 2);
    // Ending the last use of a retiring handle unlinks and frees it, so the old pointer must not
    // be touched from here on.
    MPReqCryptHndlUnuseLocked(s, old);
    EXPECT_EQ(MPReqCryptHndlLiveCount(), live + 1);
    EXPECT_EQ(MPSessDataKeyCount(s), 1u);
    EXPECT_EQ(MPSessDataKeyHead(s), neu);
    EXPECT_EQ(neu->next, nullptr);

    // An active handle's last unuse keeps it.
    neu->state = MPCH_ACTIVE;
    MPReqCryptHndlUse(s, neu);
    MPReqCryptHndlUnuse(s, neu);
    EXPECT_EQ(MPSessDataKeyCount(s), 1u);
    // Removal only unlinks the handle. It still has to be freed separately, which brings the live
    // count back to where it began.
    MPSessDataKeyRemoveLocked(s, neu);
    EXPECT_EQ(MPSessDataKeyCount(s), 0u);
    EXPECT_EQ(MPSessDataKeyHead(s), nullptr);
    MPReqCryptHndlFree(neu);
    EXPECT_EQ(MPReqCryptHndlLiveCount(), live);
}

TEST(NetKitCryptHndl, ReceiveChecksOnDataMessages)
{
    MPCryptKey k = Key(MPCRYPT_KEY_PLAIN, 0);
    MPReqCryptHndl* h = MPReqCryptHndlAlloc(&k);
    MPHdr hdr{MPHDR_DATA, 1, 3, 0, 0x23456, 0, 9};
    const uint8_t data[3] = {7, 8, 9};
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(MPReqCTMsgAlloc(h, 0x23456, &hdr, data, &msg, &len), 0);
    // The packed header stands in front of the part that is checked, so the calls below start
    // after it and take that much off the length.
    int pt = MPPTHdrPackedLen(msg);
    uint8_t out[32];
    // 0 accepts and 1 refuses. The first two sequences both end in 3456 and pass; 0x23457 ends in
    // 3457 and fails.
    EXPECT_EQ(MPReqCTMsgCheck(h, 0x23456, msg + pt, len - pt, out, sizeof out), 0);
    EXPECT_EQ(MPReqCTMsgCheck(h, 0x13456, msg + pt, len - pt, out, sizeof out), 0);  // low 16 bits only
    EXPECT_EQ(MPReqCTMsgCheck(h, 0x23457, msg + pt, len - pt, out, sizeof out), 1);
    EXPECT_EQ(MPReqCTMsgCheck(h, 0x23456, msg + pt, len - pt, out, 3), 1);  // does not fit
    EXPECT_EQ(MPReqCTMsgCheck(h, 0x23456, msg + pt, 1, out, sizeof out), 1);  // no trailer
    MPReqMsgFree(msg);
    MPReqCryptHndlFree(h);
}

TEST(NetKitKeyX, XdrKeyRecords)
{
    // The type comes first as a big-endian word. A block key follows as eight 16-bit words, low
    // byte first, each widened to 4 bytes: 00 01 becomes 00000100. A stream key follows as two
    // 32-bit words: 00 01 02 03 becomes 03020100. A plain key has nothing more, so the records
    // take 36, 12 and 4 bytes.
    struct { MPCryptKey key; const char* xdr; } rows[] = {
        {Key(MPCRYPT_KEY_BLOCK, 0),
         "00000002 00000100 00000302 00000504 00000706 00000908 00000b0a 00000d0c 00000f0e"},
        {Key(MPCRYPT_KEY_STREAM, 0), "00000003 03020100 07060504"},
        {Key(MPCRYPT_KEY_PLAIN, 0), "00000001"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.key.type);
        uint8_t out[64];
        size_t n = MPCryptKeyXdrEncode(&r.key, out, sizeof out);
        const Bytes want = Hex(r.xdr);
        ASSERT_EQ(Bytes(out, out + n), want);
        EXPECT_EQ(MPCryptKeyXdrEncode(&r.key, out, n - 1), 0u);
        // Each shorter length, starting with no bytes at all, must be refused instead of giving a
        // partial key.
        for (size_t cut = 0; cut < want.size(); ++cut) {
            Bytes prefix(want.begin(), want.begin() + cut);  // exact size: reads past it are caught
            MPCryptKey k{};
            EXPECT_EQ(MPCryptKeyXdrDecode(prefix.data(), cut, &k, nullptr), 1) << cut;
        }
        MPCryptKey k{};
        size_t used = 0;
        ASSERT_EQ(MPCryptKeyXdrDecode(want.data(), want.size(), &k, &used), 0);
        EXPECT_EQ(used, want.size());
        EXPECT_EQ(k.type, r.key.type);
        // Compares just the bytes that the record carries for its type.
        size_t keyLen = r.key.type == MPCRYPT_KEY_BLOCK ? 16 : r.key.type == MPCRYPT_KEY_STREAM ? 8 : 0;
        EXPECT_EQ(Bytes(k.key, k.key + keyLen), Bytes(r.key.key, r.key.key + keyLen));
    }
    MPCryptKey k{};
    const Bytes unknown = Hex("00000009");
    EXPECT_EQ(MPCryptKeyXdrDecode(unknown.data(), unknown.size(), &k, nullptr), 1);
    Bytes wide = Hex("00000002 00010000 00000000 00000000 00000000 00000000 00000000 00000000 00000000");
    EXPECT_EQ(MPCryptKeyXdrDecode(wide.data(), wide.size(), &k, nullptr), 1);  // not a 16-bit word
}

TEST(NetKitKeyX, KeySetReplayTable)
{
    // The next number expected is 100, the last one applied is 99, and no exchange is pending.
    MPKeyXState st{100, 99, 0};
    EXPECT_EQ(MPKeySetClassify(&st, 100), MPKEYSET_APPLY);
    MPKeySetApply(&st, 100);
    EXPECT_EQ(st.keySeq, 101u);
    EXPECT_EQ(st.newestNum, 100u);
    // The same change again (its ack lost): answered, nothing changes.
    EXPECT_EQ(MPKeySetClassify(&st, 100), MPKEYSET_REPEAT);
    // 99 is older than the last one applied and 102 jumps past the expected 101, so both count as
    // replays.
    EXPECT_EQ(MPKeySetClassify(&st, 99), MPKEYSET_REPLAY);
    EXPECT_EQ(MPKeySetClassify(&st, 102), MPKEYSET_REPLAY);
    EXPECT_EQ(MPKeySetClassify(&st, 101), MPKEYSET_APPLY);
    st.flags = MP_SESSF_LKEY;
    // A pending exchange, whichever of the two flags marks it, holds off a new change. A repeat of
    // the last one is still recognised below, so its lost acknowledgement can be sent again.
    EXPECT_EQ(MPKeySetClassify(&st, 101), MPKEYSET_BUSY);
    st.flags = MP_SESSF_RKEY;
    EXPECT_EQ(MPKeySetClassify(&st, 101), MPKEYSET_BUSY);
    EXPECT_EQ(MPKeySetClassify(&st, 100), MPKEYSET_REPEAT);

    st.flags = MP_SESSF_LKEY;
    // An acknowledgement counts only while the local flag is set, and it must name 100, the number
    // last applied.
    EXPECT_EQ(MPKeyAckClassify(&st, 100), MPKEYACK_ACCEPT);
    EXPECT_EQ(MPKeyAckClassify(&st, 101), MPKEYACK_REPLAY);
    st.flags = 0;
    EXPECT_EQ(MPKeyAckClassify(&st, 100), MPKEYACK_NOT_PENDING);
}

TEST(NetKitKeyX, KeyMessageBuildAndParse)
{
    MPCryptKey k = Key(MPCRYPT_KEY_PLAIN, 0);
    MPReqCryptHndl* ctl = MPReqCryptHndlAlloc(&k);
    MPKeyMsg m{0x100, 0x20, Key(MPCRYPT_KEY_PLAIN, 0)};
    uint8_t* msg = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(MPReqCTChkeyMsgAlloc(3, ctl, 0x100, &m, &msg, &len, 0), 0);
    // Copied before the message is freed, so the checks below work on memory of their own.
    Bytes b(msg, msg + len);
    MPReqMsgFree(msg);
    // 6 bytes of header, 12 of body (number, first sequence and key type at 4 each) and 2 of
    // checksum.
    ASSERT_EQ(b.size(), 6u + 12 + 2);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 18), Hex("e006000c0007 00000100 00000020 00000001"));
    // Summing over the message together with its own checksum gives zero when nothing is damaged.
    EXPECT_EQ(MPInetChecksumBuf(b.data(), b.size()), 0);
    uint8_t out[32];
    EXPECT_EQ(MPReqCTCntlMsgCheck(ctl, 0x100, b.data(), 6, b.data() + 6, b.size() - 6, out, sizeof out), 0);
    MPKeyMsg back{};
    ASSERT_EQ(MPKeyMsgParse(b.data() + 6, 12, &back), MPKEYMSG_OK);
    EXPECT_EQ(back.number, 0x100u);
    EXPECT_EQ(back.firstSeq, 0x20u);
    EXPECT_EQ(back.key.type, MPCRYPT_KEY_PLAIN);
    // Seven bytes cannot hold the two leading numbers, which need 8. Eleven hold them but cut the
    // key record short, so the error is a different one.
    EXPECT_EQ(MPKeyMsgParse(b.data() + 6, 7, &back), MPKEYMSG_SHORT);
    EXPECT_EQ(MPKeyMsgParse(b.data() + 6, 11, &back), MPKEYMSG_BADXDR);

    // The last argument turns the same message into its acknowledgement, which shows in the
    // control code at byte 5.
    ASSERT_EQ(MPReqCTChkeyMsgAlloc(3, ctl, 0x100, &m, &msg, &len, 1), 0);
    EXPECT_EQ(msg[5], MPCTL_KEY_ACK);
    MPReqMsgFree(msg);
    MPKeyMsg badKey{1, 2, Key(9, 0)};
    EXPECT_EQ(MPReqCTChkeyMsgAlloc(3, ctl, 1, &badKey, &msg, &len, 0), 1);
    // The pointer still held the freed message, so null shows that the failed call reset it and
    // left nothing to free.
    EXPECT_EQ(msg, nullptr);
    MPReqCryptHndlFree(ctl);
}

TEST(NetKitCryptHndl, SharedPlainHandleTakesRisingSequencesFromTwoThreads)
{
    // Two threads build control messages through the module's one plain-text handle with
    // interleaved rising sequences (odd and even). Every message keeps its exact bytes, and the
    // handle ends on the largest sequence (no raise lost, none moved back); under the thread
    // sanitizer the concurrent raises must not race.
    ASSERT_EQ(MPModuleInit(), 0);
    MPReqCryptHndl* plain = MPReqCryptHndlPlain();
    ASSERT_NE(plain, nullptr);
    // The sequence number is not part of these bytes, so all messages must be identical. The
    // checksum is the complement of e000 + 0000 + 0004 = e004, which is 1ffb.
    const Bytes heartbeat0 = Hex("e000000000041ffb");  // sid 0, control code 4, checksum
    constexpr uint32_t kPerThread = 20000;
    std::atomic<uint32_t> wrong{0};
    auto build = [&](uint32_t first) {
        MPHdr hdr{};
        hdr.type = MPHDR_CONTROL;
        hdr.seq = MPCTL_HEARTBEAT;
        for (uint32_t i = 0; i < kPerThread; ++i) {
            uint8_t* msg = nullptr;
            uint32_t len = 0;
            // One thread takes 1, 3 up to 39999 and the other 2, 4 up to 40000. A failed build is
            // counted before its bytes are looked at.
            if (MPReqCTCntlMsgAlloc(plain, first + 2 * i, &hdr, nullptr, &msg, &len) != 0 ||
                Bytes(msg, msg + len) != heartbeat0)
                wrong++;
            MPReqMsgFree(msg);
        }
    };
    std::thread odd(build, 1), even(build, 2);
    odd.join();
    even.join();
    EXPECT_EQ(wrong.load(), 0u);
    // 40000 is the last number of the even thread, whichever thread finishes first.
    EXPECT_EQ(plain->obj->highest, 2 * kPerThread);
    MPModuleCleanup();
}
