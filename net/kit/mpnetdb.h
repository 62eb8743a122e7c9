// Transport addresses of the network kit: TLADDR stacks, their text form, socket-address
// conversions, matching, lookups and the packed forms of MP addresses.
#pragma once
#include <cstddef>
#include <cstdint>

// A stack of elements: {u16 protocol (host order), body}. TCP/UDP over IPv4 (8 bytes): port,
// IPv4 address (network order). TCP/UDP over IPv6 (protocol | MP_TL_V6, 24 bytes): port (network
// order), scope id (host order), IPv6 address. MP (8 bytes): 2 reserved bytes, MPADDR (network
// order), then the IP element.
// Deviation: the stack grew from 16 to 32 bytes and has the IPv6 element (an MP element above an
// IPv6 one); IPv4 elements keep their layout.
struct TLADDR {
    uint8_t b[32];
};
static_assert(sizeof(TLADDR) == 32);

using MPADDR = uint32_t;

// A socket address of either family; port and addr in network order. An IPv4-mapped IPv6
// address is always held as IPv4 (family MP_AF_INET).
struct MPInetAddr {
    uint16_t family;
    uint16_t port;
    uint32_t addr;      // MP_AF_INET
    uint8_t addr6[16];  // MP_AF_INET6
    uint32_t scope;     // MP_AF_INET6: scope id (link-local), host order
};

enum : uint16_t { MP_TL_UNSPEC = 0, MP_TL_UNIX = 1, MP_TL_TCP = 2, MP_TL_UDP = 3, MP_TL_MP = 4 };
enum : uint16_t { MP_TL_V6 = 0x100, MP_TL_TCP6 = MP_TL_TCP | MP_TL_V6, MP_TL_UDP6 = MP_TL_UDP | MP_TL_V6 };
enum : uint16_t { MP_AF_INET = 2, MP_AF_MP = 5, MP_AF_INET6 = 10 };  // families of a socket-address stack element
enum : int { MP_SOCK_STREAM = 1, MP_SOCK_DGRAM = 2 };  // data types of the conversions

constexpr MPADDR MPADDR_NONE = 0x7fffffff;
constexpr size_t MP_TLADDR_STR = 80;  // room for any printed element
constexpr size_t MP_SOCKSTACK_MAX = 40;  // an MP layer and an IPv6 socket address

// Parses "proto/host/port" into the first element (bytes 0-7, or 0-23 for an IPv6 address); host
// may be dotted IPv4, an IPv6 literal (bare or in brackets, with a %scope) or a name of either
// family (IPv4 first). 0 ok, 1 refused. Sets no error and logs nothing.
int MPStrToTlAddr(const char* text, TLADDR* tladdr);
// Prints the first element as "proto/a.b.c.d/port" or "proto/[v6]/port" into MP_TLADDR_STR bytes.
char* MPTlAddrToStr(const TLADDR* tladdr, char* buffer);
char* MPTlAddrToStr16(const uint8_t* record16, char* buffer);
// "host/port[/id]" into a socket-address stack of MP_SOCKSTACK_MAX bytes; NULL on failure.
uint8_t* MPStrToSockAddr(const char* text, uint8_t* stack, int serviceProto);

int MPSockToTlAddr(const uint8_t* stack, int dataType, TLADDR* tladdr);
int MPTlToSockAddr(const TLADDR* tladdr, uint8_t* stack, int* dataType);
int MPTlToInetSockAddr(const TLADDR* tladdr, MPInetAddr* sa, int* dataType);
int MPTlToIODataType(const TLADDR* tladdr, int* out);

int MPTlAddrIsReliable(const TLADDR* tladdr);
int MPTlAddrIsUnreliable(const TLADDR* tladdr);
int MPTlAddrProtoTypeGet(const TLADDR* tladdr);

int MPSetTlIPAddr(TLADDR* tladdr, uint32_t addrNet);
int MPGetTlIPAddr(const TLADDR* tladdr, uint32_t* addrNet);
int MPSetTlIPPort(TLADDR* tladdr, uint16_t portNet);
int MPGetTlIPPort(const TLADDR* tladdr, uint32_t* portNet);
int MPGetTlMPADDR(const TLADDR* tladdr, MPADDR* out);
int MPSetTlMPADDR(TLADDR* tladdr, MPADDR mpaddr);
int MPTlAddrZero(TLADDR* tladdr, uint16_t protocol);

int MPSockAddrMatch(const MPInetAddr* a, const MPInetAddr* b, int wildcard);
void MPSockAddrWildcardSet(MPInetAddr* a);
int MPTlAddrMatch(const TLADDR* a, const TLADDR* b, int wildcard);
int MPTlAddrIPEqual(const TLADDR* a, const TLADDR* b);

// Network-order IPv4 address, or 0xffffffff for an unknown host.
uint32_t MPHostToIPAddr(const char* text);
// An IPv4 or IPv6 literal ("[...]" allowed, "%scope" for link-local) or a host name of either
// family; the port is left 0. 0 ok, 1 unknown.
int MPHostToInetAddr(const char* text, MPInetAddr* out);
// The kit address of a system socket address (IPv4-mapped ones become IPv4); 1 for another family.
int MPInetFromSys(const void* sockaddr, size_t length, MPInetAddr* out);
// The system socket address for a socket of family sockFamily (AF_INET or AF_INET6: an IPv4
// address is mapped); its length, 0 when the address cannot go through that socket.
size_t MPInetToSys(const MPInetAddr* a, int sockFamily, void* storage128);
// Address wildcard (0.0.0.0 or ::), loopback (127/8 or ::1).
bool MPInetAddrIsAny(const MPInetAddr* a);
bool MPInetAddrIsLoopback(const MPInetAddr* a);
// "a.b.c.d:port" or "[v6]:port" (no port part when port is 0 and withPort false).
char* MPInetAddrToStr(const MPInetAddr* a, char* buffer, bool withPort = true);
// The element of a TCP (dataType MP_SOCK_STREAM) or UDP address.
void MPInetToTlAddr(const MPInetAddr* a, int dataType, TLADDR* tladdr);
// Network-order port, or 0xffff for an unknown service. serviceProto: 1 "tcp", 2 "udp".
uint32_t MPServToPort(const char* text, int serviceProto);
uint32_t MPGetHostIPAddr();
char* MPStrTok(char** cursor, const char* separators);

// Lookups behind MPHostToIPAddr and MPServToPort; tests and the fuzz target install their own.
struct MPNetdbResolver {
    // Returns 0 and the network-order address, or nonzero when the name is unknown.
    int (*host)(const char* name, uint32_t* addrNet);
    // Returns 0 and the network-order port, or nonzero when the service is unknown.
    int (*service)(const char* name, const char* proto, uint16_t* portNet);
    // A name of either family (port left 0); NULL: only `host` above is asked.
    int (*host_any)(const char* name, MPInetAddr* out) = nullptr;
};
void MPNetdbResolverSet(const MPNetdbResolver* resolver);  // NULL restores the system resolver

// Packed MP addresses. The unpackers read at most `size` bytes and return 0 when short.
int MPAddrPack(MPADDR addr, uint8_t* buffer);
int MPAddrUnpack(const uint8_t* buffer, size_t size, MPADDR* out);
int MP31Pack(int32_t value, uint8_t* buffer);
int MP31Unpack(const uint8_t* buffer, size_t size, uint32_t* out);
int MPAddrExprEvaluate(const MPADDR* addrs, uint32_t count, MPADDR* out, uint32_t* outCount);
uint32_t MPAddrApply(const uint32_t* values, uint32_t count, void (*action)(uint32_t value, void* user), void* user);
