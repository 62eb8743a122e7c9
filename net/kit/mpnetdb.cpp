/*
 * Parses, prints, converts and compares transport addresses kept as a byte stack: optional 8-byte
 * MP elements, then an IPv4 or IPv6 element. Text and sockaddr input becomes an MPInetAddr, and
 * elem_read and elem_write are the bridge between that form and the stack's bytes, so a change of
 * address family goes through them. IP addresses and ports stay in network byte order throughout,
 * protocol tags are in host order, and MP addresses are swapped on entry and exit. Name lookups go
 * through a replaceable resolver pointer, the one mutable global here. The last functions code MP
 * addresses and 31-bit integers in 1, 2 or 4 bytes, with the length told by the leading bits.
 */
#include "net/kit/mpnetdb.h"

#include "net/kit/mperrno.h"
#include "net/kit/mplog.h"

#include <arpa/inet.h>
#include <net/if.h>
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

static_assert(MP_AF_INET == AF_INET && MP_AF_INET6 == AF_INET6, "MPInetAddr families are the system's");

namespace {

bool is_ip(uint16_t p) { return p == MP_TL_TCP || p == MP_TL_UDP || p == MP_TL_TCP6 || p == MP_TL_UDP6; }
uint16_t base_proto(uint16_t p) { return uint16_t(p & ~MP_TL_V6); }
// IPv4 form: protocol 2, port 2, address 4, which makes 8 bytes. IPv6 form: protocol 2, port 2,
// scope 4, address 16, which makes 24.
size_t elem_bytes(uint16_t p) { return (p & MP_TL_V6) != 0 ? 24 : 8; }

uint16_t proto_at(const TLADDR* t, size_t off)
{
    // Copied out instead of cast, because the stack is a plain byte array and a cast would break
    // the aliasing rules.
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
        // An IPv6 element that would run past the end of the record is not accepted; it then fails
        // the MP test below and is reported as unsupported.
        if (is_ip(p) && off + elem_bytes(p) <= sizeof t->b)
            return int(off);
        if (p != MP_TL_MP)
            break;
        // MP elements are 8 bytes, so the walk can step over several of them.
        off += 8;
    }
    // When the walk ran off the end, it saw nothing but MP elements, so MP itself is reported and
    // nothing is read past the record.
    uint16_t bad = off < sizeof t->b ? proto_at(t, off) : uint16_t(MP_TL_MP);
    MPErrorSet(MP_ERR_IO_PROTO);
    MPLOG(3, "%s: Unsupported Vivav %s protocol stack %d", op, what, bad);
    return -1;
}

// IPv4 only and takes the first address found. The result is in network order; returns 0 on
// success and 1 on failure, like the other resolver entries.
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

int system_host_any(const char* name, MPInetAddr* out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type. The type
    // has no effect on the address that is returned.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return 1;
    // IPv4 first when the name has both: a server on the IPv4 loopback or address (the usual
    // listening address) stays reachable by its name; a dual-stack server takes either.
    int r = 1;
    // The first address that converts sets r to 0, which ends this pass and keeps the next one
    // from starting; r stays 1 if none converts.
    for (int want : {AF_INET, AF_INET6})
        for (const addrinfo* i = res; i != nullptr && r != 0; i = i->ai_next)
            if (i->ai_family == want)
                r = MPInetFromSys(i->ai_addr, i->ai_addrlen, out);
    freeaddrinfo(res);
    return r;
}

// The element at off (IPv4 or IPv6 form) as a socket address.
MPInetAddr elem_read(const TLADDR* t, size_t off)
{
    MPInetAddr a{};
    // The port sits at the same offset in both forms, so it is read before the family is known.
    memcpy(&a.port, t->b + off + 2, 2);
    if ((proto_at(t, off) & MP_TL_V6) != 0) {
        a.family = MP_AF_INET6;
        memcpy(&a.scope, t->b + off + 4, 4);
        memcpy(a.addr6, t->b + off + 8, 16);
    } else {
        a.family = MP_AF_INET;
        memcpy(&a.addr, t->b + off + 4, 4);
    }
    return a;
}

// Writes an element of protocol base (TCP or UDP) at off in the form of a's family.
void elem_write(TLADDR* t, size_t off, uint16_t base, const MPInetAddr& a)
{
    const bool v6 = a.family == MP_AF_INET6;
    // The V6 flag follows the address family, so callers pass the protocol without it. Only the 8
    // or 24 bytes of the element are written; the rest of the record keeps its contents.
    proto_put(t, off, uint16_t(base | (v6 ? MP_TL_V6 : 0)));
    memcpy(t->b + off + 2, &a.port, 2);
    if (v6) {
        memcpy(t->b + off + 4, &a.scope, 4);
        memcpy(t->b + off + 8, a.addr6, 16);
    } else
        memcpy(t->b + off + 4, &a.addr, 4);
}

int system_service(const char* name, const char* proto, uint16_t* portNet)
{
    servent se;
    servent* found = nullptr;
    char buf[1024];
    // The reentrant lookup can return 0 with no entry found, so both results are tested. The port
    // arrives in network order already.
    if (getservbyname_r(name, proto, &se, buf, sizeof buf, &found) != 0 || found == nullptr)
        return 1;
    *portNet = uint16_t(found->s_port);
    return 0;
}

const MPNetdbResolver kSystemResolver = {system_host, system_service, system_host_any};
// Atomic so that the resolver can be swapped while other threads look names up.
std::atomic<const MPNetdbResolver*> g_resolver{&kSystemResolver};

// Both families share one name. Nothing is lost in text, since a bracketed host shows that the
// address is IPv6.
const char* proto_name(uint16_t p)
{
    switch (p) {
    case MP_TL_UNSPEC: return "unspec";
    case MP_TL_UNIX: return "unix";
    case MP_TL_TCP:
    case MP_TL_TCP6: return "tcp";
    case MP_TL_UDP:
    case MP_TL_UDP6: return "udp";
    default: return "unknown";
    }
}

} // namespace

// Null brings the system resolver back. Only the pointer is stored, so the caller's table must
// stay alive for as long as a lookup may use it.
void MPNetdbResolverSet(const MPNetdbResolver* resolver)
{
    g_resolver.store(resolver != nullptr ? resolver : &kSystemResolver);
}

// Cuts the text in place, so the caller passes a writable copy. Unlike strtok it keeps empty
// fields: "tcp//80" split at "/" gives "tcp", "" and "80". The cursor becomes null with the last
// field, and later calls then return null.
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
    // Numeric text is tried first, so a dotted address never costs a lookup. The result is in
    // network order, and 0xffffffff reports failure.
    if (inet_aton(text, &a) != 0)
        return a.s_addr;
    uint32_t addr;
    if (g_resolver.load()->host(text, &addr) == 0)
        return addr;
    return 0xffffffffu;
}

// Tries an IPv6 literal, then numeric IPv4, then the resolver. The output is written only on
// success, and its port is always 0, so callers set the port afterwards.
int MPHostToInetAddr(const char* text, MPInetAddr* out)
{
    if (text == nullptr || out == nullptr || *text == '\0')
        return 1;
    std::string host(text);
    // Brackets are dropped to take the form used in text with ports: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    MPInetAddr a{};
    // A colon cannot occur in a host name, so such text is either a valid IPv6 literal or an
    // error; it never reaches the resolver.
    if (host.find(':') != std::string::npos) {
        // An IPv6 literal, perhaps with a scope (an interface name or number).
        std::string scope;
        if (size_t pct = host.find('%'); pct != std::string::npos) {
            scope = host.substr(pct + 1);
            host.resize(pct);
            // IF_NAMESIZE counts the terminating zero, so a name of that length or more cannot be
            // an interface. A "%" with nothing after it is refused too.
            if (scope.empty() || scope.size() >= IF_NAMESIZE)
                return 1;
        }
        in6_addr v6;
        if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return 1;
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = v6;
        if (!scope.empty()) {
            char* end = nullptr;
            unsigned long n = strtoul(scope.c_str(), &end, 10);
            // A scope that is a number to its last character is used as it is: "%2" gives 2. For
            // "%eth0" the parse stops at once and the interface is looked up by name. Index 0
            // means no such interface, so an explicit "%0" is refused as well.
            sa.sin6_scope_id = *end == '\0' && n <= 0xffffffffu ? uint32_t(n) : if_nametoindex(scope.c_str());
            if (sa.sin6_scope_id == 0)
                return 1;
        }
        if (MPInetFromSys(&sa, sizeof sa, &a) != 0)
            return 1;
        *out = a;
        return 0;
    }
    in_addr v4;
    if (inet_aton(host.c_str(), &v4) != 0) {
        if (v4.s_addr == 0xffffffffu)
            return 1;
        a.family = MP_AF_INET;
        a.addr = v4.s_addr;
        *out = a;
        return 0;
    }
    // Loaded once, so the test for host_any and the call use the same table even if the resolver
    // is swapped meanwhile.
    const MPNetdbResolver* r = g_resolver.load();
    if (r->host_any != nullptr) {
        if (r->host_any(host.c_str(), &a) != 0)
            return 1;
        // The port is cleared because a resolver may have filled it in.
        a.port = 0;
    } else {
        // A resolver without host_any can give IPv4 addresses only.
        uint32_t addr;
        if (r->host(host.c_str(), &addr) != 0 || addr == 0xffffffffu)
            return 1;
        a.family = MP_AF_INET;
        a.addr = addr;
    }
    *out = a;
    return 0;
}

// Accepts a sockaddr at any alignment, since it is copied before use. Returns 1 and leaves the
// output alone when the length is too short for the family or the family is neither IPv4 nor IPv6.
int MPInetFromSys(const void* sockaddr, size_t length, MPInetAddr* out)
{
    if (sockaddr == nullptr || out == nullptr || length < sizeof(sa_family_t))
        return 1;
    sa_family_t fam;
    memcpy(&fam, sockaddr, sizeof fam);
    MPInetAddr a{};
    if (fam == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in s;
        memcpy(&s, sockaddr, sizeof s);
        a.family = MP_AF_INET;
        a.port = s.sin_port;
        a.addr = s.sin_addr.s_addr;
    } else if (fam == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 s;
        memcpy(&s, sockaddr, sizeof s);
        a.port = s.sin6_port;
        // A dual-stack socket shows IPv4 peers as ::ffff:a.b.c.d. Folding them to IPv4 here makes
        // them compare equal to the same address given in IPv4 form; the address is the last 4 of
        // the 16 bytes.
        if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
            a.family = MP_AF_INET;
            memcpy(&a.addr, s.sin6_addr.s6_addr + 12, 4);
        } else {
            a.family = MP_AF_INET6;
            memcpy(a.addr6, s.sin6_addr.s6_addr, 16);
            a.scope = s.sin6_scope_id;
        }
    } else
        return 1;
    *out = a;
    return 0;
}

// Returns the number of bytes written, or 0 when the address has no form for that socket family,
// as with IPv6 on an AF_INET socket. The storage must have room for a sockaddr_in6 if sockFamily
// is AF_INET6.
size_t MPInetToSys(const MPInetAddr* a, int sockFamily, void* storage128)
{
    if (a == nullptr || storage128 == nullptr)
        return 0;
    if (sockFamily == AF_INET) {
        if (a->family != MP_AF_INET)
            return 0;
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = a->port;
        s.sin_addr.s_addr = a->addr;
        memcpy(storage128, &s, sizeof s);
        return sizeof s;
    }
    if (sockFamily != AF_INET6 || (a->family != MP_AF_INET && a->family != MP_AF_INET6))
        return 0;
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = a->port;
    if (a->family == MP_AF_INET6) {
        memcpy(s.sin6_addr.s6_addr, a->addr6, 16);
        s.sin6_scope_id = a->scope;
    } else if (a->addr != 0) {  // IPv4 through a dual-stack socket; 0.0.0.0 is every address (::)
        // Builds the mapped form: ten zero bytes, two 0xff bytes, then the IPv4 address.
        // MPInetFromSys undoes it.
        s.sin6_addr.s6_addr[10] = s.sin6_addr.s6_addr[11] = 0xff;
        memcpy(s.sin6_addr.s6_addr + 12, &a->addr, 4);
    }
    memcpy(storage128, &s, sizeof s);
    return sizeof s;
}

bool MPInetAddrIsAny(const MPInetAddr* a)
{
    static const uint8_t zero[16] = {};
    // Only the address counts; port and scope are ignored.
    return a->family == MP_AF_INET6 ? memcmp(a->addr6, zero, 16) == 0 : a->addr == 0;
}

bool MPInetAddrIsLoopback(const MPInetAddr* a)
{
    if (a->family == MP_AF_INET6) {
        static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(a->addr6, one, 16) == 0;
    }
    return a->family == MP_AF_INET && (ntohl(a->addr) >> 24) == 127;
}

// The buffer must hold MP_TLADDR_STR bytes. IPv6 is bracketed even without a port, and its scope
// is printed as a number, as in "[fe80::1%2]:80", so MPHostToInetAddr can read the host part back.
char* MPInetAddrToStr(const MPInetAddr* a, char* buffer, bool withPort)
{
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 4] = "?";
    if (a->family == MP_AF_INET6) {
        char text[INET6_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET6, a->addr6, text, sizeof text);
        if (a->scope != 0)
            snprintf(host, sizeof host, "[%s%%%u]", text, unsigned(a->scope));
        else
            snprintf(host, sizeof host, "[%s]", text);
    } else
        inet_ntop(AF_INET, &a->addr, host, sizeof host);
    if (withPort)
        snprintf(buffer, MP_TLADDR_STR, "%s:%u", host, unsigned(ntohs(a->port)));
    else
        snprintf(buffer, MP_TLADDR_STR, "%s", host);
    return buffer;
}

void MPInetToTlAddr(const MPInetAddr* a, int dataType, TLADDR* tladdr)
{
    // The record is cleared first, so it ends up with one IP element at offset 0 and zeros behind
    // it. A data type other than MP_SOCK_STREAM gives UDP.
    memset(tladdr->b, 0, sizeof tladdr->b);
    elem_write(tladdr, 0, dataType == MP_SOCK_STREAM ? MP_TL_TCP : MP_TL_UDP, *a);
}

uint32_t MPServToPort(const char* text, int serviceProto)
{
    if (text == nullptr)
        return 0xffff;
    // Base 0 takes hexadecimal and octal too: "80" and "0x50" are the same port. Text that gives
    // 0, such as a service name, goes on to the service lookup.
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
    // gethostname need not terminate a name that it had to cut.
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
    // Matters for "*": the protocol then comes from the record, which may start with an MP element
    // or hold no IP protocol.
    if (!is_ip(p))
        return 1;
    MPInetAddr cur = elem_read(tladdr, 0);
    char* host = MPStrTok(&cursor, "/");
    if (host == nullptr)
        return 1;
    if (strcmp(host, "*") == 0) {
        const uint16_t port = cur.port;
        cur = MPInetAddr{MP_AF_INET, port, 0};
    } else if (strcmp(host, ".") != 0) {
        MPInetAddr a{};
        if (MPHostToInetAddr(host, &a) != 0)
            return 1;
        // The parsed address has port 0; the record's port is carried over so that "." in the port
        // field can still keep it.
        a.port = cur.port;
        cur = a;
    }
    char* port = MPStrTok(&cursor, "/");
    if (port == nullptr)
        return 1;
    if (strcmp(port, "*") == 0)
        cur.port = 0;
    else if (strcmp(port, ".") != 0)
        cur.port = uint16_t(MPServToPort(port, base_proto(p) == MP_TL_TCP ? 1 : 2));
    // The kept protocol may carry the V6 flag of the old address. It is stripped here, and
    // elem_write sets it again to suit the new one.
    elem_write(tladdr, 0, base_proto(p), cur);
    return 0;
}

// Reads 8 bytes in the IPv4 layout whatever the protocol tag says; IPv6 records must go through
// MPTlAddrToStr.
char* MPTlAddrToStr16(const uint8_t* record16, char* buffer)
{
    uint16_t p, port;
    memcpy(&p, record16, 2);
    memcpy(&port, record16 + 2, 2);
    snprintf(buffer, MP_TLADDR_STR, "%s/%d.%d.%d.%d/%d", proto_name(p), record16[4], record16[5], record16[6],
             record16[7], int(ntohs(port)));
    return buffer;
}

char* MPTlAddrToStr(const TLADDR* tladdr, char* buffer)
{
    const uint16_t p = proto_at(tladdr, 0);
    if (p != MP_TL_TCP6 && p != MP_TL_UDP6)
        return MPTlAddrToStr16(tladdr->b, buffer);
    MPInetAddr a = elem_read(tladdr, 0);
    char host[MP_TLADDR_STR];
    snprintf(buffer, MP_TLADDR_STR, "%s/%s/%d", proto_name(p), MPInetAddrToStr(&a, host, false), int(ntohs(a.port)));
    return buffer;
}

// Reads "host/port" or "host/port/id". Without an id the plain sockaddr goes to the start of the
// stack; with one, an 8-byte MP element comes first and the sockaddr follows at offset 8. The
// stack must then have room for 8 + 28 = 36 bytes when the host is IPv6. Returns null on failure,
// with the stack untouched.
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
    MPInetAddr a{MP_AF_INET, 0, 0};
    if (strcmp(host, "*") != 0 && MPHostToInetAddr(host, &a) != 0)
        return nullptr;
    if (strcmp(port, "*") != 0)
        a.port = uint16_t(MPServToPort(port, serviceProto));
    uint8_t sa[sizeof(sockaddr_in6)] = {};
    const size_t saLen = MPInetToSys(&a, a.family == MP_AF_INET6 ? AF_INET6 : AF_INET, sa);
    if (id == nullptr) {
        memcpy(stack, sa, saLen);
        return stack;
    }
    uint32_t mp;
    // "." keeps the MP address already in the stack, so the caller must pass a stack that starts
    // with an MP element. It is read before the bytes are rewritten below.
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
    memcpy(stack + 8, sa, saLen);
    return stack;
}

// Walks both stacks with one offset, which works because an MP element takes 8 bytes in each. The
// walk ends at the first IP element, and the output behind that element is not cleared.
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
        if (fam == AF_INET || (fam == AF_INET6 && off + 24 <= sizeof tladdr->b)) {
            if (dataType != MP_SOCK_STREAM && dataType != MP_SOCK_DGRAM) {
                MPErrorSet(MP_ERR_IO_PROTO);
                MPLOG(3, "MPSockToTlAddr: Illegal socket type %d", dataType);
                return 1;
            }
            const uint16_t base = dataType == MP_SOCK_STREAM ? MP_TL_TCP : MP_TL_UDP;
            if (fam == AF_INET) {
                proto_put(tladdr, off, base);
                // The first 8 bytes of a sockaddr_in are laid out like the IPv4 element, so port
                // and address are copied in one piece.
                memcpy(tladdr->b + off + 2, stack + off + 2, 6);
            } else {
                // Kept as given (an IPv4-mapped address stays IPv6 here).
                sockaddr_in6 s;
                // A sockaddr_in6 has its flow information where the element keeps the scope, and
                // its own scope comes last, so the fields are moved one by one. The flow
                // information is dropped.
                memcpy(&s, stack + off, sizeof s);
                MPInetAddr a{MP_AF_INET6, s.sin6_port, 0};
                memcpy(a.addr6, s.sin6_addr.s6_addr, 16);
                a.scope = s.sin6_scope_id;
                elem_write(tladdr, off, base, a);
            }
            return 0;
        }
        // An MP element must leave room for another element after it, since a stack has to end in
        // an IP element.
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

// The reverse of MPSockToTlAddr, with the same shared offset and the same rule on where MP
// elements may stand.
int MPTlToSockAddr(const TLADDR* tladdr, uint8_t* stack, int* dataType)
{
    if (tladdr == nullptr || stack == nullptr || dataType == nullptr) {
        MPErrorSet(MP_ERR_INVAL);
        MPLOG(3, "MPTlToSockAddr: Invalid Parameters");
        return 1;
    }
    for (size_t off = 0; off < sizeof tladdr->b; off += 8) {
        uint16_t p = proto_at(tladdr, off);
        if (is_ip(p) && off + elem_bytes(p) <= sizeof tladdr->b) {
            if ((p & MP_TL_V6) != 0) {
                const MPInetAddr a = elem_read(tladdr, off);
                sockaddr_in6 s{};
                s.sin6_family = AF_INET6;
                s.sin6_port = a.port;
                memcpy(s.sin6_addr.s6_addr, a.addr6, 16);
                s.sin6_scope_id = a.scope;
                // Writes 28 bytes where the element has 24, so the stack must be larger than the
                // record.
                memcpy(stack + off, &s, sizeof s);
            } else {
                uint16_t fam = AF_INET;
                memcpy(stack + off, &fam, 2);
                // Only the first 8 of the 16 bytes of a sockaddr_in are set. The padding keeps the
                // caller's contents, so callers pass a zeroed stack.
                memcpy(stack + off + 2, tladdr->b + off + 2, 6);
            }
            *dataType = base_proto(p) == MP_TL_TCP ? MP_SOCK_STREAM : MP_SOCK_DGRAM;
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
    // One leading MP element is cut off by moving the rest 8 bytes down; the zeroed copy leaves no
    // stale bytes at its end.
    TLADDR inner{};
    if (proto_at(tladdr, 0) == MP_TL_MP)
        memcpy(inner.b, tladdr->b + 8, sizeof inner.b - 8);
    else
        inner = *tladdr;
    uint8_t stack[MP_SOCKSTACK_MAX] = {};
    // Run for its checks and for the data type. The address itself is read from the element
    // afterwards.
    if (MPTlToSockAddr(&inner, stack, dataType) != 0)
        return 1;
    // A second MP element is valid in a stack but has no place in a single socket address.
    if (proto_at(&inner, 0) == MP_TL_MP) {
        MPErrorSet(MP_ERR_IO_PROTO);
        return 1;
    }
    // The element as it is: an IPv4-mapped IPv6 element keeps its family here too.
    *sa = elem_read(&inner, 0);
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
    *out = base_proto(proto_at(tladdr, size_t(off))) == MP_TL_TCP ? MP_SOCK_STREAM : MP_SOCK_DGRAM;
    return 0;
}

// A stack without an IP element counts as neither reliable nor unreliable: this function and
// MPTlAddrIsUnreliable both return 0 for it and set the error. One must not be taken as the
// negation of the other.
int MPTlAddrIsReliable(const TLADDR* tladdr)
{
    int off = ip_offset(tladdr, "MPTlAddrIsReliable", "Transport-layer");
    return off >= 0 && base_proto(proto_at(tladdr, size_t(off))) == MP_TL_TCP;
}

int MPTlAddrIsUnreliable(const TLADDR* tladdr)
{
    int off = ip_offset(tladdr, "MPTlAddrIsUnreliable", "Transport-layer");
    return off >= 0 && base_proto(proto_at(tladdr, size_t(off))) == MP_TL_UDP;
}

int MPTlAddrProtoTypeGet(const TLADDR* tladdr)
{
    int off = ip_offset(tladdr, "MPTlAddrProtoTypeGet", "Transport-layer");
    if (off < 0)
        return 0;
    return base_proto(proto_at(tladdr, size_t(off))) == MP_TL_TCP ? MP_SOCK_STREAM : MP_SOCK_DGRAM;
}

// Makes the calling function return 1, so it fits only functions with that error result. op must
// be a string literal because it is joined to the message; functions with one pointer pass it
// twice.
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
    MPInetAddr a = elem_read(tladdr, size_t(off));
    a = MPInetAddr{MP_AF_INET, a.port, addrNet};  // an IPv6 element becomes IPv4
    // Protocol and port are kept: a tcp6 element becomes tcp with the new address.
    elem_write(tladdr, size_t(off), base_proto(proto_at(tladdr, size_t(off))), a);
    return 0;
}

int MPGetTlIPAddr(const TLADDR* tladdr, uint32_t* addrNet)
{
    TL_CHECK_ARGS("MPGetTlIPAddr", tladdr, addrNet);
    int off = ip_offset(tladdr, "MPGetTlIPAddr", "Transport-layer");
    if (off < 0)
        return 1;
    if ((proto_at(tladdr, size_t(off)) & MP_TL_V6) != 0) {
        MPErrorSet(MP_ERR_IO_PROTO);
        MPLOG(3, "MPGetTlIPAddr: an IPv6 address has no IPv4 form");
        return 1;
    }
    memcpy(addrNet, tladdr->b + off + 4, 4);
    return 0;
}

int MPSetTlIPPort(TLADDR* tladdr, uint16_t portNet)
{
    TL_CHECK_ARGS("MPSetTlIPPort", tladdr, tladdr);
    int off = ip_offset(tladdr, "MPSetTlIPPort", "Transport-layer");
    if (off < 0)
        return 1;
    // No family test is needed, as the port is at the same offset in both forms.
    memcpy(tladdr->b + off + 2, &portNet, 2);
    return 0;
}

int MPGetTlIPPort(const TLADDR* tladdr, uint32_t* portNet)
{
    TL_CHECK_ARGS("MPGetTlIPPort", tladdr, portNet);
    int off = ip_offset(tladdr, "MPGetTlIPPort", "Transport-layer");
    if (off < 0)
        return 1;
    // Only the low 16 bits of the result are replaced, so the caller must initialise the variable;
    // its upper half is kept.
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
    if (is_ip(p)) {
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
    if (is_ip(p)) {
        // Makes room for a new MP element in front. The last 8 bytes of the record fall out, so an
        // IPv6 element survives whole only in a record of at least 8 + 24 = 32 bytes. The ranges
        // overlap, hence memmove.
        memmove(tladdr->b + 8, tladdr->b, sizeof tladdr->b - 8);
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
    // The record is cleared before the protocol is checked, so a refused protocol leaves it
    // zeroed.
    memset(tladdr->b, 0, sizeof tladdr->b);
    if (protocol == MP_TL_TCP || protocol == MP_TL_UDP) {
        proto_put(tladdr, 0, protocol);
        return 0;
    }
    if (protocol == MP_TL_MP) {
        uint32_t v = htonl(MPADDR_NONE);
        proto_put(tladdr, 0, MP_TL_MP);
        memcpy(tladdr->b + 4, &v, 4);
        // An empty TCP element follows, so that the stack ends in an IP element and the setters
        // for address and port can find it.
        proto_put(tladdr, 8, MP_TL_TCP);
        return 0;
    }
    MPErrorSet(MP_ERR_IO_PROTO);
    MPLOG(3, "MPTlToSockAddr: Unsupported Vivav Transport-layer protocol stack %d", protocol);
    return 1;
}

int MPSockAddrMatch(const MPInetAddr* a, const MPInetAddr* b, int wildcard)
{
    auto known = [](const MPInetAddr* x) { return x->family == MP_AF_INET || x->family == MP_AF_INET6; };
    if (a == nullptr || b == nullptr || !known(a) || !known(b) || a->family != b->family)
        return 0;
    // Scope is part of an IPv6 address: fe80::1 on interface 2 and on interface 3 are different
    // hosts.
    const bool same = a->family == b->family &&
                      (a->family == MP_AF_INET ? a->addr == b->addr
                                               : memcmp(a->addr6, b->addr6, 16) == 0 && a->scope == b->scope);
    if (!wildcard)
        return a->port == b->port && same;
    bool port = a->port == b->port || a->port == 0 || b->port == 0;
    bool addr = same || MPInetAddrIsAny(a) || MPInetAddrIsAny(b);
    return port && addr;
}

// The result is an IPv4 wildcard, so MPSockAddrMatch never matches it with an IPv6 address.
void MPSockAddrWildcardSet(MPInetAddr* a)
{
    *a = MPInetAddr{MP_AF_INET, 0, 0};
}

// Looks at the first element only, so a stack that starts with an MP element never matches. Both
// sides must have the same base protocol; no error is set.
int MPTlAddrMatch(const TLADDR* a, const TLADDR* b, int wildcard)
{
    uint16_t pa = proto_at(a, 0), pb = proto_at(b, 0);
    if (base_proto(pa) != base_proto(pb) || !is_ip(pa) || !is_ip(pb))
        return 0;
    const MPInetAddr x = elem_read(a, 0), y = elem_read(b, 0);
    return MPSockAddrMatch(&x, &y, wildcard);
}

int MPTlAddrIPEqual(const TLADDR* a, const TLADDR* b)
{
    int oa = ip_offset(a, "MPTlAddrIPEqual", "Transport-layer");
    int ob = ip_offset(b, "MPTlAddrIPEqual", "Transport-layer");
    if (oa < 0 || ob < 0)
        return 0;
    MPInetAddr x = elem_read(a, size_t(oa)), y = elem_read(b, size_t(ob));
    // Ports are cleared so that the exact comparison covers only the addresses. The protocols are
    // not compared, so a TCP and a UDP record can be equal.
    x.port = y.port = 0;
    return MPSockAddrMatch(&x, &y, 0);
}

// ---- packed MP addresses ----

int MPAddrPack(MPADDR addr, uint8_t* buffer)
{
    // A clear top bit in the first byte marks the 4-byte form, so the address itself must not use
    // that bit. The buffer needs room for 4 bytes.
    MP_PRECONDITION((addr & 0x80000000u) == 0);
    uint32_t cls = (addr >> 29) & 3u;
    // With bit 30 clear, a small address is stored without its class bits: 5 becomes 85 hex and
    // 300 becomes C1 2C. An address with bit 29 set is too large for either form and takes 4
    // bytes.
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
        // With bit 30 set, the two class bits are stored beside the low part, so small values stay
        // short here too: 0x40000005 becomes A5, 0x60000005 becomes B5 and 0x4000012C becomes D1
        // 2C.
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

// Returns the number of bytes used, or 0 on failure. A buffer that ends too early fails without
// setting an error; a first byte of E0 hex or above fits no form and is reported.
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
    // Covers A0 to BF hex: bit 4 tells class 2 from class 3, and bit 5 is the upper class bit, set
    // in both.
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
    // Bytes past the end of the buffer are shown as zeros, not read.
    for (size_t i = 0; i < 4; ++i)
        shown = shown << 8 | (i < size ? buffer[i] : 0);
    MPErrorSet(MP_ERR_SYSTEM);
    MPLOG(2, "MPAddrUnpack: Illegal packed address 0x%08x", shown);
    return 0;
}

// The top bits of the first byte give the length: 11 for 6 bits, 10 for 14 bits, 0 for the full
// 31. So 5 becomes C5, 300 becomes 81 2C and 0x4000 becomes 00 00 40 00. A negative value would
// collide with the short-form marks, so it is refused with 0.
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
    // Values from C0 hex were taken above, so the top bits here are 10.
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

// Copies unicast addresses to the output, sorted and without duplicates: 7, 3, 7 gives 3, 7. On
// entry outCount is the capacity, which must cover the whole input; on return it is the number
// stored. A refused address stops the scan with result 1, yet the addresses collected before it
// are still sorted and counted.
int MPAddrExprEvaluate(const MPADDR* addrs, uint32_t count, MPADDR* out, uint32_t* outCount)
{
    MP_PRECONDITION(addrs != nullptr && out != nullptr && outCount != nullptr);
    MP_PRECONDITION(count != 0 && *outCount >= count);
    uint32_t n = 0;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        MPADDR a = addrs[i];
        // Tested before the single bit below, which is set in these addresses too and would give
        // them the wrong error.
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
