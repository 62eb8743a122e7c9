// Crypt objects: one key of a crypt handle and the gather step every message's cipher-text
// part passes through. The mode setter always stores "none", so messages are only gathered.
//
// The stream scrambler below is obfuscation, not protection: a linear keystream chained by
// XOR with no integrity check. The block primitives (IDEA in CBC mode) carry no MAC either.
// Neither is reached by any message path; neither may be presented as security.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

enum : uint32_t {
    MPCRYPT_KEY_PLAIN = 1,   // no key, block factor 1
    MPCRYPT_KEY_BLOCK = 2,   // 16-byte block-cipher key, block factor 8
    MPCRYPT_KEY_STREAM = 3,  // 8-byte stream key (two 32-bit generator seeds), block factor 1
};

enum : uint32_t { MPCRYPT_MODE_NONE = 1, MPCRYPT_MODE_STREAM = 2, MPCRYPT_MODE_BLOCK = 3 };

// Key record: a key type and up to 16 key bytes (type 2: all 16; type 3: the first 8).
struct MPCryptKey {
    uint32_t type;
    uint8_t key[16];
};

// A generator pair: the states of the two components of the combined generator.
struct MPCryptPair {
    uint32_t s1;
    uint32_t s2;
};

struct MPCryptObj {
    uint32_t key_type;       // type of the key last set, 0 before any
    uint32_t mode;           // always MPCRYPT_MODE_NONE once a key is set
    uint32_t window;         // how many sequence numbers back a message may lie
    uint32_t highest;        // highest message sequence seen
    uint8_t block_key[16];
    uint32_t block_key_seq;
    uint8_t prev_block_key[16];
    MPCryptPair front;       // generator for sequences above the highest seen
    MPCryptPair stream;      // the stream key's seeds, then the pair of the recent window
    uint32_t stream_pos;     // sequence of the stream key, then the position of `stream`
    MPCryptPair back;        // generator for older sequences
};

// The kit's default block key, a setting: new objects take it at creation. Key bytes are
// never logged.
void MPCryptDefaultKeySet(const uint8_t key[16]);
void MPCryptDefaultKeyGet(uint8_t key[16]);
// Setting form: argv[0] is 32 hex digits. Returns 1, or 0 (default unchanged) for bad text.
int MPCryptDefaultKeySetting(const char* const* argv);

// A window of 0 or 1 fails (NULL). The object starts in block mode with the default key.
MPCryptObj* crypt_create(uint32_t window);
void crypt_destroy(MPCryptObj* obj);  // wipes the key material before freeing

int crypt_set_mode(MPCryptObj* obj, uint32_t mode);  // stores MPCRYPT_MODE_NONE; 0 for NULL
uint32_t crypt_get_mode(const MPCryptObj* obj);

// 1 success, 0 failure (NULL object, invalid type). A NULL key leaves the key unchanged.
int crypt_set_key(MPCryptObj* obj, const MPCryptKey* key, uint32_t seq);
int crypt_get_key(const MPCryptObj* obj, MPCryptKey* key);
int crypt_set_block_key(MPCryptObj* obj, const uint8_t key[16], uint32_t seq);
int crypt_set_stream_key(MPCryptObj* obj, const uint8_t key[8], uint32_t seq);
int crypt_get_block_key(const MPCryptObj* obj, uint8_t* out);   // 16 bytes; 0 for NULL
int crypt_get_stream_key(const MPCryptObj* obj, uint8_t* out);  // 8 bytes; 0 for NULL

// Copies the parts one after another into out; 0 when they do not fit, else the total.
size_t crypt_iov_gather(const struct iovec* parts, int count, uint8_t* out, size_t size);
// Gathers; a new highest sequence is recorded (and moves the generators in stream mode).
// 1 success, 0 when the parts do not fit.
int crypt_encrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count, uint8_t* out,
                  size_t size);
// Gathers only: the gathered length, 0 when the parts do not fit.
size_t crypt_decrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count, uint8_t* out,
                     size_t size);
void crypt_sync(MPCryptObj* obj, uint32_t seq);

// Combined multiplicative generator (two components, Schrage steps).
uint32_t crypt_stream_step(MPCryptPair* pair);  // steps both components, returns the combined value
void crypt_stream_skip(MPCryptPair* pair, uint64_t n);  // 2n steps of both components
void crypt_stream_seek(MPCryptPair* start, const MPCryptPair* pair, uint64_t n);

// The scrambler and its inverse (1 success, 0 failure). Obfuscation only; see above.
int crypt_stream_encrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count,
                         uint8_t* out, size_t size);
int crypt_stream_decrypt(MPCryptObj* obj, uint32_t seq, const struct iovec* parts, int count,
                         uint8_t* out, size_t size);

// Block primitives: IDEA on 64-bit blocks in CBC mode with the object's block key. `len`
// must be a multiple of 8 (else 0); the IV is updated in place. 1 success.
int crypt_block_encrypt(const MPCryptObj* obj, uint8_t iv[8], uint8_t* data, size_t len);
int crypt_block_decrypt(const MPCryptObj* obj, uint8_t iv[8], uint8_t* data, size_t len);
int crypt_block_encrypt1(const MPCryptObj* obj, uint8_t iv[8], uint8_t block[8]);
int crypt_block_encrypt2(const MPCryptObj* obj, uint8_t iv[8], uint8_t blocks[16]);
// The raw cipher on one block (ECB), for known-answer checks.
void crypt_idea_block(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], int decrypt);
