#include "net/kit/mpnetdb.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

static_assert(MP_AF_INET == AF_INET, "MPInetAddr families are the system's");

namespace {

uint16_t proto_at(const TLADDR* t, size_t off)
{
    uint16_t p;
    memcpy(&p, t->b + off, 2);
    return p;
}

void proto_put(TLADDR* t, size_t off, uint16_t p) { memcpy(t->b + off, &p, 2); }

// Offset of the IP element after any MP element, or -1 (error 0x30001 and the report) when
// the stack holds another protocol.
int ip_offset(const TLADDR* t, const char* op, const char* what)
{
    size_t off = 0;
    while (off < sizeof t->b) {
        uint16_t p = proto_at(t, off);
        if (p == MP_TL_TCP || p == MP_TL_UDP)
            return int(off);
        if (p != MP_TL_MP)
            break;
        off += 8;
    }
    uint16_t bad = off < sizeof t->b ? proto_at(t, off) : uint16_t(MP_TL_MP);
    MPErrorSet(MP_ERR_IO_PROTO);
    MPLOG(3, "%s: Unsupported Vivav %s protocol stack %d", op, what, bad);
    return -1;
}

int system_host(const char* name, uint32_t* addrNet)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return 1;
    const sockaddr_in* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    *addrNet = sa->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

int system_service(const char* name, const char* proto, uint16_t* portNet)
{
    servent se;
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name, proto, &se, buf, sizeof buf, &found) != 0 || found == nullptr)
        return 1;
    *portNet = uint16_t(found->s_port);
    return 0;
}

const MPNetdbResolver kSystemResolver = {system_host, system_service};
std::atomic<const MPNetdbResolver*> g_resolver{&kSystemResolver};

const char* proto_name(uint16_t p)
{
    switch (p) {
    case MP_TL_UNSPEC: return "unspec";
    case MP_TL_UNIX: return "unix";
    case MP_TL_TCP: return "tcp";
    case MP_TL_UDP: return "udp";
    default: return "unknown";
    }
}

} // namespace

void MPNetdbResolverSet(const MPNetdbResolver* resolver)
{
    g_resolver.store(resolver != nullptr ? resolver : &kSystemResolver);
}

char* MPStrTok(char** cursor, const char* separators)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* start = *cursor;
    char* sep = strpbrk(start, separators);
    if (sep == nullptr)
        *cursor = nullptr;
    else {
        *sep = '\0';
        *cursor = sep + 1;
    }
    return start;
}

uint32_t MPHostToIPAddr(const char* text)
{
    if (text == nullptr)
        return 0xffffffffu;
    in_addr a;
    if (inet_aton(text, &a) != 0)
        return a.s_addr;
    uint32_t addr;
    if (g_resolver.load()->host(text, &addr) == 0)
        return addr;
    return 0xffffffffu;
}

uint32_t MPServToPort(const char* text, int serviceProto)
{
    if (text == nullptr)
        return 0xffff;
    unsigned long v = strtoul(text, nullptr, 0);
    if (v != 0)
        return htons(uint16_t(v & 0xffff));
    const char* proto = serviceProto == 1 ? "tcp" : serviceProto == 2 ? "udp" : nullptr;
    if (proto == nullptr)
        return 0xffff;
    uint16_t port;
    if (g_resolver.load()->service(text, proto, &port) == 0)
        return port;
    return 0xffff;
}

uint32_t MPGetHostIPAddr()
{
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(3, "MPGetHostIPAddr: Unable to get host name.");
        return 0xffffffffu;
    }
    name[sizeof name - 1] = '\0';
    uint32_t addr;
    if (g_resolver.load()->host(name, &addr) != 0) {
        MPErrorSet(MP_ERR_SYSTEM);
        MPLOG(3, "MPGetHostIPAddr: Unable to get address for host <%s>.", name);
        return 0xffffffffu;
    }
    return addr;
}

int MPStrToTlAddr(const char* text, TLADDR* tladdr)
{
    if (text == nullptr || tladdr == nullptr)
        return 1;
    std::string copy(text);
    char* cursor = copy.data();
    char* proto = MPStrTok(&cursor, "/");
    if (proto == nullptr)
        return 1;
    uint16_t p;
    if (strcasecmp(proto, "tcp") == 0)
        p = MP_TL_TCP;
    else if (strcasecmp(proto, "udp") == 0)
        p = MP_TL_UDP;
    else if (strcmp(proto, "*") == 0)
        p = proto_at(tladdr, 0);
    else
        return 1;
    if (cursor == nullptr)
        return 1;
    if (p != MP_TL_TCP && p != MP_TL_UDP)
        return 1;
    uint8_t body[6];
    memcpy(body, tladdr->b + 2, 6);
    char* host = MPStrTok(&cursor, "/");
    if (host == nullptr)
        return 1;
    if (strcmp(host, "*") == 0)
        memset(body + 2, 0, 4);
    else if (strcmp(host, ".") != 0) {
        uint32_t a = MPHostToIPAddr(host);
        if (a == 0xffffffffu)
            return 1;
        memcpy(body + 2, &a, 4);
    }
    char* port = MPStrTok(&cursor, "/");
    if (port == nullptr)
        return 1;
    if (strcmp(port, "*") == 0)
        memset(body, 0, 2);
    else if (strcmp(port, ".") != 0) {
        uint16_t pn = uint16_t(MPServToPort(port, p == MP_TL_TCP ? 1 : 2));
        memcpy(body, &pn, 2);
    }
    proto_put(tladdr, 0, p);
    memcpy(tladdr->b + 2, body, 6);
    return 0;
}

char* MPTlAddrToStr16(const uint8_t* record16, char* buffer)
{
    uint16_t p, port;
    memcpy(&p, record16, 2);
    memcpy(&port, record16 + 2, 2);
    snprintf(buffer, MP_TLADDR_STR, "%s/%d.%d.%d.%d/%d", proto_name(p), record16[4], record16[5], record16[6],
             record16[7], int(ntohs(port)));
    return buffer;
}

char* MPTlAddrToStr(const TLADDR* tladdr, char* buffer) { return MPTlAddrToStr16(tladdr->b, buffer); }

uint8_t* MPStrToSockAddr(const char* text, uint8_t* stack, int serviceProto)
{
    if (text == nullptr || stack == nullptr)
        return nullptr;
    std::string copy(text);
    char* cursor = copy.data();
    char* host = MPStrTok(&cursor, "/");
    char* port = MPStrTok(&cursor, "/");
    char* id = MPStrTok(&cursor, "/");
    if (host == nullptr || port == nullptr)
        return nullptr;
    uint32_t addr = 0;
    if (strcmp(host, "*") != 0) {
        addr = MPHostToIPAddr(host);
        if (addr == 0xffffffffu)
            return nullptr;
    }
    uint16_t portNet = 0;
    if (strcmp(port, "*") != 0)
        portNet = uint16_t(MPServToPort(port, serviceProto));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = portNet;
    sa.sin_addr.s_addr = addr;
    if (id == nullptr) {
        memcpy(stack, &sa, sizeof sa);
        return stack;
    }
    uint32_t mp;
    if (strcmp(id, ".") == 0) {
        uint32_t kept;
        memcpy(&kept, stack + 4, 4);
        mp = ntohl(kept);
    } else if (strcmp(id, "*") == 0)
        mp = MPADDR_NONE;
    else
        mp = uint32_t(strtoul(id, nullptr, 0));
    uint16_t fam = MP_AF_MP;
    uint32_t mpNet = htonl(mp);
    memcpy(stack, &fam, 2);
    memset(stack + 2, 0, 2);
    memcpy(stack + 4, &mpNet, 4);
    memcpy(stack + 8, &sa, sizeof sa);
    return stack;
}

int MPSockToTlAddr(const uint8_t* stack, int dataType, TLADDR* tladdr)
{
    if (stack == nullptr || tladdr == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPSockToTlAddr: Invalid Parameters");
        return 1;
    }
    for (size_t off = 0; off < sizeof tladdr->b; off += 8) {
        uint16_t fam;
        memcpy(&fam, stack + off, 2);
        if (fam == AF_INET) {
            if (dataType != MP_SOCK_STREAM && dataType != MP_SOCK_DGRAM) {
                MPErrorSet(MP_ERR_IO_PROTO);
                MPLOG(3, "MPSockToTlAddr: Illegal socket type %d", dataType);
                return 1;
            }
            proto_put(tladdr, off, dataType == MP_SOCK_STREAM ? MP_TL_TCP : MP_TL_UDP);
            memcpy(tladdr->b + off + 2, stack + off + 2, 6);
            return 0;
        }
        if (fam != MP_AF_MP || off + 8 >= sizeof tladdr->b) {
            MPErrorSet(MP_ERR_IO_PROTO);
            MPLOG(3, "MPSockToTlAddr: Unsupported socket family %d", fam);
            return 1;
        }
        proto_put(tladdr, off, MP_TL_MP);
        memset(tladdr->b + off + 2, 0, 2);
        memcpy(tladdr->b + off + 4, stack + off + 4, 4);
    }
    return 1;
}

int MPTlToSockAddr(const TLADDR* tladdr, uint8_t* stack, int* dataType)
{
    if (tladdr == nullptr || stack == nullptr || dataType == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPTlToSockAddr: Invalid Parameters");
        return 1;
    }
    for (size_t off = 0; off < sizeof tladdr->b; off += 8) {
        uint16_t p = proto_at(tladdr, off);
        if (p == MP_TL_TCP || p == MP_TL_UDP) {
            uint16_t fam = AF_INET;
            memcpy(stack + off, &fam, 2);
            memcpy(stack + off + 2, tladdr->b + off + 2, 6);
            *dataType = p == MP_TL_TCP ? MP_SOCK_STREAM : MP_SOCK_DGRAM;
            return 0;
        }
        if (p != MP_TL_MP || off + 8 >= sizeof tladdr->b) {
            MPErrorSet(MP_ERR_IO_PROTO);
            MPLOG(3, "MPTlToSockAddr: Unsupported Vivav Tranport-layer protocol stack %d", p);
            return 1;
        }
        uint16_t fam = MP_AF_MP;
        memcpy(stack + off, &fam, 2);
        memset(stack + off + 2, 0, 2);
        memcpy(stack + off + 4, tladdr->b + off + 4, 4);
    }
    return 1;
}

int MPTlToInetSockAddr(const TLADDR* tladdr, MPInetAddr* sa, int* dataType)
{
    if (tladdr == nullptr || sa == nullptr || dataType == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPTlToSockAddr: Invalid Parameters");
        return 1;
    }
    TLADDR inner{};
    if (proto_at(tladdr, 0) == MP_TL_MP)
        memcpy(inner.b, tladdr->b + 8, 8);
    else
        inner = *tladdr;
    uint8_t stack[MP_SOCKSTACK_MAX] = {};
    if (MPTlToSockAddr(&inner, stack, dataType) != 0)
        return 1;
    if (proto_at(&inner, 0) == MP_TL_MP) {
        MPErrorSet(MP_ERR_IO_PROTO);
        return 1;
    }
    memcpy(&sa->family, stack, 2);
    memcpy(&sa->port, stack + 2, 2);
    memcpy(&sa->addr, stack + 4, 4);
    return 0;
}

int MPTlToIODataType(const TLADDR* tladdr, int* out)
{
    if (tladdr == nullptr || out == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPTlToIODataType: Invalid Parameters");
        return 1;
    }
    int off = ip_offset(tladdr, "MPTlToIODataType", "Tranport-layer");
    if (off < 0)
        return 1;
    *out = proto_at(tladdr, size_t(off)) == MP_TL_TCP ? MP_SOCK_STREAM : MP_SOCK_DGRAM;
    return 0;
}

int MPTlAddrIsReliable(const TLADDR* tladdr)
{
    int off = ip_offset(tladdr, "MPTlAddrIsReliable", "Transport-layer");
    return off >= 0 && proto_at(tladdr, size_t(off)) == MP_TL_TCP;
}

int MPTlAddrIsUnreliable(const TLADDR* tladdr)
{
    int off = ip_offset(tladdr, "MPTlAddrIsUnreliable", "Transport-layer");
    return off >= 0 && proto_at(tladdr, size_t(off)) == MP_TL_UDP;
}

int MPTlAddrProtoTypeGet(const TLADDR* tladdr)
{
    int off = ip_offset(tladdr, "MPTlAddrProtoTypeGet", "Transport-layer");
    if (off < 0)
        return 0;
    return proto_at(tladdr, size_t(off)) == MP_TL_TCP ? MP_SOCK_STREAM : MP_SOCK_DGRAM;
}

#define TL_CHECK_ARGS(op, a, b)                           \
    if ((a) == nullptr || (b) == nullptr) {               \
        MPErrorSet(MP_ERR_INVAL);                         \
        MPLOG(3, op ": Invalid Parameters");              \
        return 1;                                         \
    }

int MPSetTlIPAddr(TLADDR* tladdr, uint32_t addrNet)
{
    TL_CHECK_ARGS("MPSetTlIPAddr", tladdr, tladdr);
    int off = ip_offset(tladdr, "MPSetTlIPAddr", "Transport-layer");
    if (off < 0)
        return 1;
    memcpy(tladdr->b + off + 4, &addrNet, 4);
    return 0;
}

int MPGetTlIPAddr(const TLADDR* tladdr, uint32_t* addrNet)
{
    TL_CHECK_ARGS("MPGetTlIPAddr", tladdr, addrNet);
    int off = ip_offset(tladdr, "MPGetTlIPAddr", "Transport-layer");
    if (off < 0)
        return 1;
    memcpy(addrNet, tladdr->b + off + 4, 4);
    return 0;
}

int MPSetTlIPPort(TLADDR* tladdr, uint16_t portNet)
{
    TL_CHECK_ARGS("MPSetTlIPPort", tladdr, tladdr);
    int off = ip_offset(tladdr, "MPSetTlIPPort", "Transport-layer");
    if (off < 0)
        return 1;
    memcpy(tladdr->b + off + 2, &portNet, 2);
    return 0;
}

int MPGetTlIPPort(const TLADDR* tladdr, uint32_t* portNet)
{
    TL_CHECK_ARGS("MPGetTlIPPort", tladdr, portNet);
    int off = ip_offset(tladdr, "MPGetTlIPPort", "Transport-layer");
    if (off < 0)
        return 1;
    uint16_t p;
    memcpy(&p, tladdr->b + off + 2, 2);
    *portNet = (*portNet & 0xffff0000u) | p;
    return 0;
}

int MPGetTlMPADDR(const TLADDR* tladdr, MPADDR* out)
{
    TL_CHECK_ARGS("MPGetTlMPADDR", tladdr, out);
    uint16_t p = proto_at(tladdr, 0);
    if (p == MP_TL_MP) {
        uint32_t v;
        memcpy(&v, tladdr->b + 4, 4);
        *out = ntohl(v);
        return 0;
    }
    if (p == MP_TL_TCP || p == MP_TL_UDP) {
        *out = MPADDR_NONE;
        return 0;
    }
    MPErrorSet(MP_ERR_IO_PROTO);
    MPLOG(3, "MPGetTlMPADDR: Unsupported Vivav Transport-layer protocol stack %d", p);
    return 1;
}

int MPSetTlMPADDR(TLADDR* tladdr, MPADDR mpaddr)
{
    TL_CHECK_ARGS("MPSetTlMPADDR", tladdr, tladdr);
    uint16_t p = proto_at(tladdr, 0);
    uint32_t v = htonl(mpaddr);
    if (p == MP_TL_MP) {
        memcpy(tladdr->b + 4, &v, 4);
        return 0;
    }
    if (p == MP_TL_TCP || p == MP_TL_UDP) {
        memmove(tladdr->b + 8, tladdr->b, 8);
        proto_put(tladdr, 0, MP_TL_MP);
        memset(tladdr->b + 2, 0, 2);
        memcpy(tladdr->b + 4, &v, 4);
        return 0;
    }
    MPErrorSet(MP_ERR_IO_PROTO);
    MPLOG(3, "MPSetTlMPADDR: Unsupported Vivav Transport-layer protocol stack %d", p);
    return 1;
}

int MPTlAddrZero(TLADDR* tladdr, uint16_t protocol)
{
    TL_CHECK_ARGS("MPTlAddrZero", tladdr, tladdr);
    memset(tladdr->b, 0, sizeof tladdr->b);
    if (protocol == MP_TL_TCP || protocol == MP_TL_UDP) {
        proto_put(tladdr, 0, protocol);
        return 0;
    }
    if (protocol == MP_TL_MP) {
        uint32_t v = htonl(MPADDR_NONE);
        proto_put(tladdr, 0, MP_TL_MP);
        memcpy(tladdr->b + 4, &v, 4);
        proto_put(tladdr, 8, MP_TL_TCP);
        return 0;
    }
    MPErrorSet(MP_ERR_IO_PROTO);
    MPLOG(3, "MPTlToSockAddr: Unsupported Vivav Transport-layer protocol stack %d", protocol);
    return 1;
}

int MPSockAddrMatch(const MPInetAddr* a, const MPInetAddr* b, int wildcard)
{
    if (a == nullptr || b == nullptr || a->family != MP_AF_INET || b->family != MP_AF_INET)
        return 0;
    if (!wildcard)
        return a->port == b->port && a->addr == b->addr;
    bool port = a->port == b->port || a->port == 0 || b->port == 0;
    bool addr = a->addr == b->addr || a->addr == 0 || b->addr == 0;
    return port && addr;
}

void MPSockAddrWildcardSet(MPInetAddr* a)
{
    *a = MPInetAddr{MP_AF_INET, 0, 0};
}

int MPTlAddrMatch(const TLADDR* a, const TLADDR* b, int wildcard)
{
    uint16_t pa = proto_at(a, 0), pb = proto_at(b, 0);
    if (pa != pb || (pa != MP_TL_TCP && pa != MP_TL_UDP))
        return 0;
    MPInetAddr x{}, y{};
    x.family = y.family = MP_AF_INET;
    memcpy(&x.port, a->b + 2, 2);
    memcpy(&x.addr, a->b + 4, 4);
    memcpy(&y.port, b->b + 2, 2);
    memcpy(&y.addr, b->b + 4, 4);
    return MPSockAddrMatch(&x, &y, wildcard);
}

int MPTlAddrIPEqual(const TLADDR* a, const TLADDR* b)
{
    uint32_t x = 0, y = 0;
    if (MPGetTlIPAddr(a, &x) != 0 || MPGetTlIPAddr(b, &y) != 0)
        return 0;
    return x == y;
}

// ---- packed MP addresses ----

int MPAddrPack(MPADDR addr, uint8_t* buffer)
{
    MP_PRECONDITION((addr & 0x80000000u) == 0);
    uint32_t cls = (addr >> 29) & 3u;
    if ((addr & 0x40000000u) == 0) {
        if (addr < 32) {
            buffer[0] = uint8_t(0x80 | addr);
            return 1;
        }
        if (addr < 2048) {
            uint16_t v = uint16_t(0xC000 | addr);
            buffer[0] = uint8_t(v >> 8);
            buffer[1] = uint8_t(v);
            return 2;
        }
    } else {
        uint32_t w = addr & 0x1fffffffu;
        if (w < 16) {
            buffer[0] = uint8_t(0x80 | (cls << 4) | w);
            return 1;
        }
        if (w < 2048) {
            uint16_t v = uint16_t(0xC000 | (cls << 11) | w);
            buffer[0] = uint8_t(v >> 8);
            buffer[1] = uint8_t(v);
            return 2;
        }
    }
    buffer[0] = uint8_t(addr >> 24);
    buffer[1] = uint8_t(addr >> 16);
    buffer[2] = uint8_t(addr >> 8);
    buffer[3] = uint8_t(addr);
    return 4;
}

int MPAddrUnpack(const uint8_t* buffer, size_t size, MPADDR* out)
{
    if (buffer == nullptr || out == nullptr || size == 0)
        return 0;
    uint8_t b0 = buffer[0];
    if ((b0 & 0x80) == 0) {
        if (size < 4)
            return 0;
        *out = uint32_t(b0) << 24 | uint32_t(buffer[1]) << 16 | uint32_t(buffer[2]) << 8 | buffer[3];
        return 4;
    }
    if ((b0 & 0xE0) == 0x80) {
        *out = b0 & 0x1fu;
        return 1;
    }
    if ((b0 & 0xE0) == 0xA0) {
        *out = uint32_t((b0 >> 4) & 3u) << 29 | (b0 & 0x0fu);
        return 1;
    }
    if ((b0 & 0xF0) == 0xC0) {
        if (size < 2)
            return 0;
        *out = uint32_t(b0 & 0x0f) << 8 | buffer[1];
        return 2;
    }
    if ((b0 & 0xF0) == 0xD0) {
        if (size < 2)
            return 0;
        uint32_t v = uint32_t(b0) << 8 | buffer[1];
        *out = ((v >> 11) & 3u) << 29 | (v & 0x7ffu);
        return 2;
    }
    uint32_t shown = 0;
    for (size_t i = 0; i < 4; ++i)
        shown = shown << 8 | (i < size ? buffer[i] : 0);
    MPErrorSet(MP_ERR_SYSTEM);
    MPLOG(2, "MPAddrUnpack: Illegal packed address 0x%08x", shown);
    return 0;
}

int MP31Pack(int32_t value, uint8_t* buffer)
{
    if (value < 0) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(4, "MP31PackCannot pack object 0x%08x - 32 significant bits.", uint32_t(value));
        return 0;
    }
    uint32_t v = uint32_t(value);
    if (v < 64) {
        buffer[0] = uint8_t(0xC0 | v);
        return 1;
    }
    if (v < 0x4000) {
        buffer[0] = uint8_t(0x80 | (v >> 8));
        buffer[1] = uint8_t(v);
        return 2;
    }
    buffer[0] = uint8_t(v >> 24);
    buffer[1] = uint8_t(v >> 16);
    buffer[2] = uint8_t(v >> 8);
    buffer[3] = uint8_t(v);
    return 4;
}

int MP31Unpack(const uint8_t* buffer, size_t size, uint32_t* out)
{
    if (buffer == nullptr || out == nullptr || size == 0)
        return 0;
    uint8_t b0 = buffer[0];
    if (b0 >= 0xC0) {
        *out = b0 & 0x3fu;
        return 1;
    }
    if (b0 >= 0x80) {
        if (size < 2)
            return 0;
        *out = uint32_t(b0 & 0x3f) << 8 | buffer[1];
        return 2;
    }
    if (size < 4)
        return 0;
    *out = uint32_t(b0) << 24 | uint32_t(buffer[1]) << 16 | uint32_t(buffer[2]) << 8 | buffer[3];
    return 4;
}

int MPAddrExprEvaluate(const MPADDR* addrs, uint32_t count, MPADDR* out, uint32_t* outCount)
{
    MP_PRECONDITION(addrs != nullptr && out != nullptr && outCount != nullptr);
    MP_PRECONDITION(count != 0 && *outCount >= count);
    uint32_t n = 0;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        MPADDR a = addrs[i];
        if ((a & 0x60000000u) == 0x60000000u) {
            MPErrorSet(MP_ERR_NOTSUP);
            MPLOG(4, "MPAddrExprEvaluate: Pure multicast addresses not supported; 0x%08x.", a);
            result = 1;
            break;
        }
        if (a & 0x40000000u) {
            MPErrorSet(MP_ERR_INVAL);
            MPLOG(4, "MPAddrExprEvaluate: Invalid unicast message to interior address; 0x%08x.", a);
            result = 1;
            break;
        }
        if (std::find(out, out + n, a) != out + n) {
            MPLOG(4, "MPAddrExprEvaluatte: Redundant address 0x%08x %x", a, count);
            continue;
        }
        out[n++] = a;
    }
    std::sort(out, out + n);
    *outCount = n;
    return result;
}

uint32_t MPAddrApply(const uint32_t* values, uint32_t count, void (*action)(uint32_t value, void* user), void* user)
{
    MP_PRECONDITION(values != nullptr && count != 0);
    for (uint32_t i = 0; i < count; ++i)
        action(values[i], user);
    return count;
}
