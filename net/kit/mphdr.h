// Wire header codec: the seven packed header kinds (A to G), told apart by the leading
// bits of byte 0, the plain-text / cipher-text split and the length functions a TCP
// receiver uses to delimit messages.
//
// Wire layout of a message: plain-text header part, then the cipher-text part (cipher-text
// header part, `len` data bytes, `pad` zero bytes, 2-byte trailer).
#pragma once
#include <cstddef>
#include <cstdint>

struct MPHdr {
    uint32_t type;  // MPHDR_DATA or MPHDR_CONTROL
    uint32_t sid;   // session id, at most 11 bits
    uint32_t len;   // data bytes after the headers
    uint32_t pad;   // zero pad bytes after the data
    uint32_t seq;   // data: request sequence (16 bits on the wire); control: control code
    uint32_t resp;  // data: 1 response, 0 request
    uint32_t code;  // data: request code or response status (16 bits)
};

enum : uint32_t { MPHDR_DATA = 1, MPHDR_CONTROL = 2 };

// Control codes (carried in MPHdr::seq of a control message).
enum : uint32_t {
    MPCTL_CONNECT = 1,
    MPCTL_CONNECT_ACK = 2,
    MPCTL_DISCONNECT = 3,
    MPCTL_HEARTBEAT = 4,
    MPCTL_OPTION_SET = 5,
    MPCTL_OPTION_ACK = 6,
    MPCTL_KEY_SET = 7,
    MPCTL_KEY_ACK = 8,
    // Added: a peer whose datagrams come from a new address proves it receives there. The
    // listening end sends the challenge (8-byte nonce, to the peer's id) to the new address;
    // the peer echoes it with the session's path token (sid: the peer's own id).
    MPCTL_PATH_CHALLENGE = 9,
    MPCTL_PATH_RESPONSE = 10,
};

enum {
    MPHDR_MAX_LEN = 12,     // longest packed header
    MPHDR_MIN_PT_LEN = 3,   // shortest plain-text part: enough to name the kind
    MPHDR_TRAILER_LEN = 2,
};

// The length functions look at byte 0 only (one readable byte is enough). A first byte
// 1111111x gives -1 with error MP_ERR_SYSTEM.
int MPHdrPackedLen(const uint8_t* hdr);    // 4, 5, 8, 6, 10, 8, 12 for A to G
int MPPTHdrPackedLen(const uint8_t* hdr);  // 3, 4, 6, 6, 8, 8, 10
int MPCTHdrPackedLen(const uint8_t* hdr);  // 1, 1, 2, 0, 2, 0, 2
int MPHdrPadLen(const uint8_t* hdr);       // the pad field (0 for A and B); reads the plain-text part

// Unpacks a header. full == 0: reads the plain-text part only (MPPTHdrPackedLen bytes) and
// fills type, sid, len, pad, and for data kinds seq and resp. full != 0: reads the whole
// packed header (plain-text part then cipher-text header part, MPHdrPackedLen bytes) and
// also fills code (data) or the control code into seq (control). Fields not filled are set
// to 0. Returns 0, or 1 (error MP_ERR_INVAL) for an invalid first byte.
// The caller guarantees the bytes are readable; use MPHdrUnpackN for unchecked input.
int MPHdrUnpack(const uint8_t* hdr, MPHdr* out, int full);

// Bounded form: as MPHdrUnpack, but `avail` is the number of readable bytes at `hdr`;
// returns 1 (error MP_ERR_INVAL) as well when they are fewer than the unpack needs.
int MPHdrUnpackN(const uint8_t* hdr, size_t avail, MPHdr* out, int full);

// Joins the plain-text part of a received header (`pthdr`, its length from byte 0) with
// the first cipher-text-header-length bytes of the decrypted cipher-text part (`ct`) and
// runs the full unpack on them. Returns as MPHdrUnpack.
int MPHdrJoinUnpack(const uint8_t* pthdr, const uint8_t* ct, MPHdr* out);

// Packs `in` into `out` (room for MPHDR_MAX_LEN bytes) for a crypt handle of block factor
// `block` (1 or 8). in->pad is ignored: the pad is computed, written into the header and
// returned through *pad_out (always written). Returns the packed length, or 0 (error
// MP_ERR_INVAL) when no kind can hold the values.
int MPHdrPack(const MPHdr* in, uint8_t* out, int block, uint32_t* pad_out);

// Bytes of a whole message after its plain-text part, from an unpacked header and byte 0:
// cipher-text header part + len + pad + trailer. -1 for an invalid first byte.
long MPHdrRestLen(const uint8_t* hdr, const MPHdr* h);
