/*
 * Allocates and counts request handles and message buffers, keeps the handles' reference counts,
 * and builds the encrypted data and control messages that go into those buffers. Both builders
 * start in StartMessage, which checks the input, packs the header and allocates one buffer for the
 * whole message; they then gather the remaining parts for a single encrypt call. A built message
 * belongs to the caller until it is hung on a handle, whose last reference frees it along with the
 * crypt handle use. Reference counts are plain integers guarded by the session lock, while the
 * live counters are atomic.
 */
#include "net/kit/mprq_req.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"
#include "net/kit/mprq_crypt.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The heaps are the C allocator's zero-filling calloc; what is private here is the bookkeeping
// (counts of live blocks for leak checks) and the module reference count.
std::mutex g_heap_lock;
int g_heap_refs = 0;
bool g_hndl_heap = false;
bool g_msg_heap = false;
std::atomic<size_t> g_hndl_live{0};
std::atomic<size_t> g_msg_live{0};

const uint8_t kPad[MPREQ_PAD_MAX] = {};

// Takes over a handle whose count has reached 0, with the session lock not held. The crypt use
// goes back while h->sess is still readable, and the handle itself is freed last.
void ReleaseHandle(MPReqHndl* h)
{
    // MPReqMsgFree logs a critical line on null, so messages that were never set are skipped here.
    if (h->txMsg) MPReqMsgFree(h->txMsg);
    if (h->rxBuf) MPReqMsgFree(h->rxBuf);
    h->txMsg = h->rxBuf = nullptr;
    if (h->crypt) MPReqCryptHndlUnuseLocked(h->sess, h->crypt);
    h->crypt = nullptr;
    MPReqHndlFree(h);
}

// Allocates the message, packs the header and reports failures under the builder's name.
uint8_t* StartMessage(const char* fn, MPReqCryptHndl* ch, const MPHdr* hdr, const void* data, uint8_t* packed,
                      int* hlen, uint32_t* pad, uint32_t* total)
{
    if (ch == nullptr || ch->obj == nullptr || (hdr->len > 0 && data == nullptr)) {
        // A missing handle or data is refused rather than dereferenced.
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(MPL_ERR, "%s: Invalid parameters.", fn);
        return nullptr;
    }
    *hlen = MPHdrPack(hdr, packed, int(ch->blockFactor), pad);
    if (*hlen == 0) return nullptr;
    // The builders point their pad part at kPad, which has 16 bytes; a pad of 17 would read past
    // it.
    if (*pad > MPREQ_PAD_MAX) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(MPL_ERR, "%s: Pad %d exceeds size allocated for pad buffer.", fn, int(*pad));
        return nullptr;
    }
    uint64_t t = uint64_t(*hlen) + hdr->len + *pad + MPHDR_TRAILER_LEN;
    *total = uint32_t(t);
    auto* buf = static_cast<uint8_t*>(MPReqMsgAlloc(size_t(t)));
    if (buf == nullptr) MPLOG(MPL_ERR, "%s: Unable to allocate %d bytes for cipher-text message.", fn, int(t));
    return buf;
}

} // namespace

int MPReqHndlHeapInit()
{
    g_hndl_heap = true;
    return 0;
}

int MPReqMsgHeapInit()
{
    g_msg_heap = true;
    return 0;
}

int MPReqHeapModuleInit()
{
    std::lock_guard<std::mutex> g(g_heap_lock);
    if (g_heap_refs++ == 0) {
        if (MPReqHndlHeapInit() != 0) MPLOG(MPL_ALERT, "MPReqHndlHeapInit: Couldn't create RR Handle Heap.");
        if (MPReqMsgHeapInit() != 0) MPLOG(MPL_ALERT, "MPReqMsgHeapInit: Couldn't create Parameter List Heap.");
    }
    return 0;
}

int MPReqHeapModuleCleanup()
{
    std::lock_guard<std::mutex> g(g_heap_lock);
    // A surplus cleanup leaves the count at 0. At -1 the next init would not see 0 and would skip
    // the heap setup.
    if (g_heap_refs > 0 && --g_heap_refs == 0) {
        g_hndl_heap = false;
        g_msg_heap = false;
    }
    return 0;
}

MPReqHndl* MPReqHndlAlloc(MPSessHndl sess, uint32_t kind)
{
    auto* h = static_cast<MPReqHndl*>(std::calloc(1, sizeof(MPReqHndl)));
    if (h == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        return nullptr;
    }
    g_hndl_live.fetch_add(1, std::memory_order_relaxed);
    h->refs = 1;
    h->sess = sess;
    h->kind = kind;
    return h;
}

void MPReqHndlFree(MPReqHndl* h)
{
    if (h == nullptr) {
        MPLOG(MPL_CRIT, "MPReqHndlFree: Attempt to free null MP Request/Response Handle.");
        return;
    }
    g_hndl_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(h);
}

void MPReqHndlRefInc(MPReqHndl* h)
{
    MP_PRECONDITION(h != nullptr && h->refs > 0);
    ++h->refs;
}

void MPReqHndlRefIncLocking(MPReqHndl* h)
{
    MP_PRECONDITION(h != nullptr);
    MPSessHndl s = h->sess;
    if (s) MPSessLock(s);
    MPReqHndlRefInc(h);
    if (s) MPSessUnlock(s);
}

MPReqHndl* MPReqHndlRefDecHeld(MPReqHndl* h)
{
    MP_PRECONDITION(h != nullptr && h->refs > 0);
    if (--h->refs > 0) return h;
    // Releasing the crypt handle takes the session lock itself: free outside it.
    MPSessHndl s = h->sess;
    // The session pointer is copied first because the handle is gone after the release. Callers
    // get the lock back, but the session's lists may have changed in between.
    if (s) MPSessUnlock(s);
    ReleaseHandle(h);
    if (s) MPSessLock(s);
    return nullptr;
}

MPReqHndl* MPReqHndlRefDec(MPReqHndl* h)
{
    MP_PRECONDITION(h != nullptr);
    MPSessHndl s = h->sess;
    if (s) MPSessLock(s);
    MPReqHndl* r = MPReqHndlRefDecHeld(h);
    if (s) MPSessUnlock(s);
    return r;
}

void* MPReqMsgAlloc(size_t size)
{
    // calloc may return null for size 0, which would read as out of memory, so one byte is asked
    // for instead.
    void* p = std::calloc(1, size ? size : 1);
    if (p == nullptr) {
        MPErrorSet(MP_ERR_NOMEM);
        return nullptr;
    }
    g_msg_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void MPReqMsgFree(void* buf)
{
    if (buf == nullptr) {
        MPLOG(MPL_CRIT, "MPReqMsgFree: Attempt to free null reques message buffer.");
        return;
    }
    g_msg_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(buf);
}

size_t MPReqHndlLiveCount() { return g_hndl_live.load(); }
size_t MPReqMsgLiveCount() { return g_msg_live.load(); }

int MPReqCTMsgAlloc(MPReqCryptHndl* ch, uint32_t seq, const MPHdr* hdr, const void* data, uint8_t** out,
                    uint32_t* outLen)
{
    *out = nullptr;
    *outLen = 0;
    uint8_t packed[MPHDR_MAX_LEN];
    int hlen = 0;
    uint32_t pad = 0, total = 0;
    uint8_t* buf = StartMessage("MPReqCTMsgAlloc", ch, hdr, data, packed, &hlen, &pad, &total);
    if (buf == nullptr) return 1;
    // With a packed header of 12 bytes of which 8 are plain text, those 8 are copied as they are
    // and the other 4 lead the encrypted part.
    const int pt = MPPTHdrPackedLen(packed);
    std::memcpy(buf, packed, size_t(pt));
    // Sequence 0x12345 ends the message as the bytes 0x23 0x45.
    const uint8_t trailer[2] = {uint8_t(seq >> 8), uint8_t(seq)};
    struct iovec parts[4];
    int n = 0;
    if (hlen > pt) parts[n++] = {packed + pt, size_t(hlen - pt)};
    if (hdr->len > 0) parts[n++] = {const_cast<void*>(data), hdr->len};
    if (pad > 0) parts[n++] = {const_cast<uint8_t*>(kPad), pad};
    parts[n++] = {const_cast<uint8_t*>(trailer), 2};
    if (!crypt_encrypt(ch->obj, seq, parts, n, buf + pt, total - uint32_t(pt))) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(MPL_ERR, "MPReqCTMsgAlloc: %s", "Unable to encrypt message.");
        MPReqMsgFree(buf);
        return 1;
    }
    *out = buf;
    *outLen = total;
    return 0;
}

int MPReqCTCntlMsgAlloc(MPReqCryptHndl* ch, uint32_t seq, const MPHdr* hdr, const void* data, uint8_t** out,
                        uint32_t* outLen)
{
    *out = nullptr;
    *outLen = 0;
    uint8_t packed[MPHDR_MAX_LEN];
    int hlen = 0;
    uint32_t pad = 0, total = 0;
    uint8_t* buf = StartMessage("MPReqCTCntlMsgAlloc", ch, hdr, data, packed, &hlen, &pad, &total);
    if (buf == nullptr) return 1;
    std::memcpy(buf, packed, size_t(hlen));
    struct iovec parts[4];
    int n = 0;
    // The header takes part in the checksum but is not encrypted: it fills slot 0, and the encrypt
    // call starts at slot 1. Data, pad and trailer fill at most the other three.
    parts[n++] = {packed, size_t(hlen)};
    if (hdr->len > 0) parts[n++] = {const_cast<void*>(data), hdr->len};
    if (pad > 0) parts[n++] = {const_cast<uint8_t*>(kPad), pad};
    // Summed before the trailer joins the parts, as the trailer carries the result.
    const uint16_t sum = MPInetChecksum(parts, n);
    const uint8_t trailer[2] = {uint8_t(sum >> 8), uint8_t(sum)};
    parts[n++] = {const_cast<uint8_t*>(trailer), 2};
    if (!crypt_encrypt(ch->obj, seq, parts + 1, n - 1, buf + hlen, total - uint32_t(hlen))) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(MPL_ERR, "MPReqCTCntlMsgAlloc: %s", "Unable to encrypt message.");
        MPReqMsgFree(buf);
        return 1;
    }
    *out = buf;
    *outLen = total;
    return 0;
}

uint16_t MPInetChecksum(const struct iovec* parts, int count)
{
    // Words are added in 64 bits and the carries folded in at the end: 0x1ffff becomes 0x10000,
    // then 1. Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402, so the result is 0xfbfd.
    uint64_t sum = 0;
    bool odd = false;  // the stream so far has an odd length: next byte is a low byte
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
        size_t n = parts[i].iov_len;
        if (n == 0) continue;
        // A part of odd length leaves half a word open. For parts {01} and {02 03} the 02
        // completes 0x0102 here, so the split does not change the sum.
        if (odd) {
            sum += p[0];
            ++p;
            --n;
            odd = false;
        }
        while (n >= 8) {
            sum += (uint32_t(p[0]) << 8 | p[1]) + (uint32_t(p[2]) << 8 | p[3]) + (uint32_t(p[4]) << 8 | p[5]) +
                   (uint32_t(p[6]) << 8 | p[7]);
            p += 8;
            n -= 8;
        }
        while (n >= 2) {
            sum += uint32_t(p[0]) << 8 | p[1];
            p += 2;
            n -= 2;
        }
        if (n == 1) {
            sum += uint32_t(p[0]) << 8;
            odd = true;
        }
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

uint16_t MPInetChecksumBuf(const void* buf, size_t len)
{
    struct iovec v = {const_cast<void*>(buf), len};
    return MPInetChecksum(&v, 1);
}

void mp_msgtrace_format(char* out, size_t size, const void* msg, uint32_t len, const char* text)
{
    if (size == 0) return;
    // The address is printed with %p: it does not fit 32 bits here.
    int at = std::snprintf(out, size, "%s msg %p[%u]: ", text, msg, len);
    const auto* p = static_cast<const uint8_t*>(msg);
    uint32_t n = len < 128 ? len : 128;
    // snprintf returns the length it wanted, so a cut line pushes at to size or beyond and ends
    // the loop before size - at can wrap. The bytes 1 to 5 print as 01020304.05.
    for (uint32_t i = 0; i < n && at >= 0 && size_t(at) < size; ++i)
        at += std::snprintf(out + at, size - size_t(at), (i > 0 && i % 4 == 0) ? ".%02x" : "%02x", p[i]);
}

void mp_msgtrace_dump(const char* file, int line, int level, const void* msg, uint32_t len, const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Room for the text, the address and length, and 128 bytes at no more than three characters
    // each.
    char body[512 + 64 + 128 * 3];
    mp_msgtrace_format(body, sizeof body, msg, len, text);
    // The finished line is passed as an argument, so a percent sign in it is not read as a format.
    mp_error(file, line, level, "%s", body);
}
