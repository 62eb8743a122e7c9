// Transport addresses: text, binary and socket-address forms, matching, MP-address packing.
#include "net/kit/mperrno.h"
#include "net/kit/mpnetdb.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers host lookups from a fixed list so that no test depends on DNS or a hosts file. Addresses
// go out in network byte order; an unknown name returns 1 and leaves *addr unwritten.
int stub_host(const char* name, uint32_t* addr)
{
    if (strcmp(name, "localhost") == 0) {
        *addr = htonl(0x7f000001);
        return 0;
    }
    // This lookup succeeds with all ones, the same value inet_addr returns for a failure. The
    // table expects the parser to refuse that address from a name just as it does from a literal.
    // It reads the same in both byte orders, so htonl is not needed.
    if (strcmp(name, "broadcaster") == 0) {
        *addr = 0xffffffffu;
        return 0;
    }
    return 1;
}

// Knows one service for one protocol and compares both exactly. The row "UdP/localhost/game"
// succeeds through it, so the parser must hand the resolver the protocol name in lower case,
// however the text spelled it.
int stub_service(const char* name, const char* proto, uint16_t* port)
{
    if (strcmp(name, "game") == 0 && strcmp(proto, "udp") == 0) {
        *port = htons(2000);
        return 0;
    }
    return 1;
}

// Sets just the two IPv4-era lookups; a resolver that can answer with an IPv6 address needs a
// third function, as in IPv6TextTable.
const MPNetdbResolver kStub = {stub_host, stub_service};

// The resolver is a process-wide setting, so it is installed before each test and dropped after
// it. A test that installs its own resolver in between needs no cleanup.
struct NetdbFixture : ::testing::Test {
    void SetUp() override { MPNetdbResolverSet(&kStub); }
    void TearDown() override { MPNetdbResolverSet(nullptr); }
};

// Shows the first 8 bytes of an element: protocol, port, address. Protocol 3 in host order and
// port 2000 (0x07D0) in network order come out as "03 00 07 D0", so the expected strings assume a
// little-endian host.
std::string hex8(const TLADDR& t)
{
    // Eight pairs of digits, seven spaces and the terminator take 24 bytes.
    char buf[40];
    snprintf(buf, sizeof buf, "%02X %02X %02X %02X %02X %02X %02X %02X", t.b[0], t.b[1], t.b[2], t.b[3], t.b[4],
             t.b[5], t.b[6], t.b[7]);
    return buf;
}

// Builds an IPv4 element by hand, so that expected values do not come from the parser under test.
// The protocol stays in host order, while port and address are in network order; the bytes above
// the first 8 are zero.
TLADDR make_ip(uint16_t proto, const char* ip, uint16_t port)
{
    TLADDR t{};
    memcpy(t.b, &proto, 2);
    uint16_t pn = htons(port);
    memcpy(t.b + 2, &pn, 2);
    // inet_addr already returns network order, so unlike the port this value is copied as it is.
    uint32_t a = inet_addr(ip);
    memcpy(t.b + 4, &a, 4);
    return t;
}

} // namespace

TEST_F(NetdbFixture, TextToBinaryTable)
{
    struct Case {
        const char* text;
        // The loop looks only at whether this is null. Whatever the text says, the same UDP
        // element with port 1 is loaded, so a row with another preset needs a change there.
        const char* preset;  // nullptr: zeroed element
        int result;
        // Ports follow the C prefixes: 0x10 is stored as 00 10 and 010 as 00 08. A written 0 is
        // stored as FF FF, while "*" on a zeroed element leaves 00 00.
        const char* bytes;   // expected first 8 bytes on success
    } cases[] = {
        {"udp/192.0.2.1/2000", nullptr, 0, "03 00 07 D0 C0 00 02 01"},
        {"TCP/*/*", nullptr, 0, "02 00 00 00 00 00 00 00"},
        {"*/./9000", "udp 192.0.2.5 1", 0, "03 00 23 28 C0 00 02 05"},
        {"UdP/localhost/game", nullptr, 0, "03 00 07 D0 7F 00 00 01"},
        {"udp/192.0.2.1/0", nullptr, 0, "03 00 FF FF C0 00 02 01"},
        {"udp/192.0.2.1/0x10", nullptr, 0, "03 00 00 10 C0 00 02 01"},
        {"udp/192.0.2.1/010", nullptr, 0, "03 00 00 08 C0 00 02 01"},
        {"udp/192.0.2.1/2000/extra/parts", nullptr, 0, "03 00 07 D0 C0 00 02 01"},
        {"tcp/./.", "udp 192.0.2.5 1", 0, "02 00 00 01 C0 00 02 05"},
        {"udp/192.0.2.1", nullptr, 1, nullptr},
        {"udp", nullptr, 1, nullptr},
        {"ip/192.0.2.1/5", nullptr, 1, nullptr},
        {"udp/nosuchhost/2000", nullptr, 1, nullptr},
        {"udp/255.255.255.255/2000", nullptr, 1, nullptr},
        {"udp/broadcaster/2000", nullptr, 1, nullptr},
        {"*/192.0.2.1/5", nullptr, 1, nullptr},  // kept protocol 0 is not an IP protocol
        {"", nullptr, 1, nullptr},
        {"/", nullptr, 1, nullptr},
        {"udp//2000", nullptr, 1, nullptr},
    };
    for (const Case& c : cases) {
        TLADDR t{};
        // A stacked address keeps its second element in bytes 8-15, so a parse that writes past
        // its own 8 bytes would damage it. The pattern makes such a write visible.
        memset(t.b + 8, 0xAB, 8);
        if (c.preset != nullptr)
            memcpy(t.b, make_ip(MP_TL_UDP, "192.0.2.5", 1).b, 8);
        // Copied after the pattern and the preset are in place. A failed parse must change nothing
        // at all: "udp/nosuchhost/2000" has a valid protocol, yet it must not be stored before the
        // host fails.
        TLADDR before = t;
        EXPECT_EQ(MPStrToTlAddr(c.text, &t), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(hex8(t), c.bytes) << c.text;
        } else {
            EXPECT_EQ(memcmp(&t, &before, sizeof t), 0) << c.text;
        }
        for (int i = 8; i < 16; ++i)
            EXPECT_EQ(t.b[i], 0xAB) << c.text;  // bytes 8-15 untouched
    }
}

// The lookup form that also reports a family. One name gets an IPv6 answer; others go through
// stub_host and are wrapped as IPv4, so both families can be tested with one resolver.
int stub_host_any(const char* name, MPInetAddr* out)
{
    if (strcmp(name, "six.example") == 0) {
        *out = MPInetAddr{MP_AF_INET6, 0, 0};
        // Must follow the assignment above, which clears the members it does not name.
        inet_pton(AF_INET6, "2001:db8::66", out->addr6);
        return 0;
    }
    uint32_t a;
    if (stub_host(name, &a) != 0)
        return 1;
    *out = MPInetAddr{MP_AF_INET, 0, a};
    return 0;
}

// IPv6 literals and names: the element's protocol, port, scope and address, and its printed form.
TEST_F(NetdbFixture, IPv6TextTable)
{
    const MPNetdbResolver both = {stub_host, stub_service, stub_host_any};
    // Replaces kStub, which has no function that could answer six.example with an IPv6 address.
    MPNetdbResolverSet(&both);
    struct Case {
        const char* text;
        int result;
        // The text says just udp or tcp; the address decides the variant. An IPv6 literal gives
        // MP_TL_UDP6, but an IPv4-mapped one falls back to MP_TL_UDP and prints in dotted form.
        uint16_t proto;
        const char* printed;  // and parsed again to the same element
        // Taken from the part after "%", so "%7" gives 7. An empty or unknown zone fails the parse
        // instead of counting as scope 0.
        uint32_t scope;
    } cases[] = {
        {"udp/[2001:db8::5]/2000", 0, MP_TL_UDP6, "udp/[2001:db8::5]/2000", 0},
        {"udp/2001:db8::5/2000", 0, MP_TL_UDP6, "udp/[2001:db8::5]/2000", 0},
        {"TCP/[::1]/80", 0, MP_TL_TCP6, "tcp/[::1]/80", 0},
        {"udp/[fe80::1%7]/2000", 0, MP_TL_UDP6, "udp/[fe80::1%7]/2000", 7},
        {"udp/[::ffff:192.0.2.1]/2000", 0, MP_TL_UDP, "udp/192.0.2.1/2000", 0},  // mapped: IPv4
        {"udp/six.example/2000", 0, MP_TL_UDP6, "udp/[2001:db8::66]/2000", 0},
        {"udp/localhost/2000", 0, MP_TL_UDP, "udp/127.0.0.1/2000", 0},
        {"udp/[2001:db8::zz]/2000", 1, 0, nullptr, 0},
        {"udp/[2001:db8::5/2000", 1, 0, nullptr, 0},
        {"udp/[fe80::1%]/2000", 1, 0, nullptr, 0},
        {"udp/[fe80::1%nosuchif0]/2000", 1, 0, nullptr, 0},
        {"udp/[]/2000", 1, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        TLADDR t{};
        ASSERT_EQ(MPStrToTlAddr(c.text, &t), c.result) << c.text;
        if (c.result != 0)
            continue;
        uint16_t proto;
        memcpy(&proto, t.b, 2);
        EXPECT_EQ(proto, c.proto) << c.text;
        char buf[MP_TLADDR_STR];
        EXPECT_STREQ(MPTlAddrToStr(&t, buf), c.printed) << c.text;
        TLADDR again{};
        ASSERT_EQ(MPStrToTlAddr(buf, &again), 0) << buf;
        // Both elements start zeroed, so the bytes an IPv4 parse leaves alone compare equal as
        // well.
        EXPECT_EQ(memcmp(again.b, t.b, 24), 0) << buf;
        // Through the socket-address forms and back.
        MPInetAddr sa{};
        int type = 0;
        ASSERT_EQ(MPTlToInetSockAddr(&t, &sa, &type), 0);
        EXPECT_EQ(sa.family, (c.proto & MP_TL_V6) != 0 ? MP_AF_INET6 : MP_AF_INET) << c.text;
        // Saves a table column: the TCP6 row has port 2000 - 1920 = 80, the others 2000. A new row
        // with a different port would break this.
        EXPECT_EQ(ntohs(sa.port), 2000 - 1920 * (c.proto == MP_TL_TCP6)) << c.text;
        EXPECT_EQ(sa.scope, c.scope) << c.text;
        TLADDR mp = t;
        // Puts the MP element in front and moves the IP element up to byte 8.
        ASSERT_EQ(MPSetTlMPADDR(&mp, 0x77), 0);
        uint8_t stack[MP_SOCKSTACK_MAX] = {};
        TLADDR back{};
        ASSERT_EQ(MPTlToSockAddr(&mp, stack, &type), 0);
        // The socket type has to be passed back in, because the socket address itself does not say
        // whether it belongs to a stream or a datagram protocol.
        ASSERT_EQ(MPSockToTlAddr(stack, type, &back), 0);
        // Compares the 8-byte MP element plus the IP element behind it: 32 bytes for IPv6, 16 for
        // IPv4.
        EXPECT_EQ(memcmp(back.b, mp.b, 8 + ((c.proto & MP_TL_V6) != 0 ? 24 : 8)), 0) << c.text;
    }
    // An IPv6 address has no IPv4 form; the port accessors work on it.
    TLADDR six{};
    ASSERT_EQ(MPStrToTlAddr("udp/[2001:db8::5]/2000", &six), 0);
    uint32_t v4 = 0, port = 0;
    EXPECT_EQ(MPGetTlIPAddr(&six, &v4), 1);
    // Port accessors take and return network order, so no ntohs appears on either side.
    ASSERT_EQ(MPSetTlIPPort(&six, htons(7)), 0);
    ASSERT_EQ(MPGetTlIPPort(&six, &port), 0);
    EXPECT_EQ(port, htons(7));
    TLADDR same = six, other{};
    // Has the port just set on six, so the address alone makes the two differ.
    ASSERT_EQ(MPStrToTlAddr("udp/[2001:db8::6]/7", &other), 0);
    EXPECT_EQ(MPTlAddrMatch(&six, &same, 0), 1);
    EXPECT_EQ(MPTlAddrMatch(&six, &other, 0), 0);
    EXPECT_EQ(MPTlAddrIPEqual(&six, &other), 0);
    TLADDR v4addr{};
    ASSERT_EQ(MPStrToTlAddr("udp/0.0.0.0/7", &v4addr), 0);
    EXPECT_EQ(MPTlAddrMatch(&six, &v4addr, 1), 0);  // families never match
}

TEST_F(NetdbFixture, PrintingTable)
{
    char buf[MP_TLADDR_STR];
    TLADDR u = make_ip(MP_TL_UDP, "192.0.2.1", 2000);
    EXPECT_STREQ(MPTlAddrToStr(&u, buf), "udp/192.0.2.1/2000");
    TLADDR t = make_ip(MP_TL_TCP, "10.1.2.3", 65535);
    EXPECT_STREQ(MPTlAddrToStr(&t, buf), "tcp/10.1.2.3/65535");
    TLADDR m{};
    // The printer reads the port and address places even when the protocol is not an IP one. A
    // cleared MP element thus shows port 0 and the bytes 7F FF FF FF as an address.
    MPTlAddrZero(&m, MP_TL_MP);
    EXPECT_STREQ(MPTlAddrToStr(&m, buf), "unknown/127.255.255.255/0");
    TLADDR worst{};
    // All ones gives the widest IPv4 text, 29 characters. The protocol has the MP_TL_V6 bit set as
    // well but is still printed as unknown, with a dotted address.
    memset(worst.b, 0xff, 16);
    EXPECT_STREQ(MPTlAddrToStr(&worst, buf), "unknown/255.255.255.255/65535");
    // Round trip through the text form.
    TLADDR back{};
    ASSERT_EQ(MPStrToTlAddr("udp/192.0.2.1/2000", &back), 0);
    EXPECT_EQ(memcmp(back.b, u.b, 8), 0);
}

TEST_F(NetdbFixture, SocketAddressConversionsTable)
{
    TLADDR udp = make_ip(MP_TL_UDP, "192.0.2.1", 2000);
    uint8_t stack[MP_SOCKSTACK_MAX] = {};
    int type = 0;
    ASSERT_EQ(MPTlToSockAddr(&udp, stack, &type), 0);
    EXPECT_EQ(type, MP_SOCK_DGRAM);
    sockaddr_in sa;
    // The stack is a plain byte array, so it is copied out rather than read through a cast
    // pointer.
    memcpy(&sa, stack, sizeof sa);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 2000);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("192.0.2.1"));

    TLADDR back{};
    // The address came from a UDP element, yet the result is protocol 02: the type argument picks
    // the protocol.
    ASSERT_EQ(MPSockToTlAddr(stack, MP_SOCK_STREAM, &back), 0);
    EXPECT_EQ(hex8(back), "02 00 07 D0 C0 00 02 01");
    // Cleared first, so that an error left by an earlier call cannot pass for this one.
    MPErrorSet(0);
    EXPECT_EQ(MPSockToTlAddr(stack, 3, &back), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_PROTO);

    // With an MP element on top.
    TLADDR mp = udp;
    ASSERT_EQ(MPSetTlMPADDR(&mp, 0x1234), 0);
    MPADDR got = 0;
    ASSERT_EQ(MPGetTlMPADDR(&mp, &got), 0);
    EXPECT_EQ(got, 0x1234u);
    EXPECT_EQ(memcmp(mp.b + 8, udp.b, 8), 0);
    uint8_t stack2[MP_SOCKSTACK_MAX] = {};
    ASSERT_EQ(MPTlToSockAddr(&mp, stack2, &type), 0);
    uint16_t fam;
    memcpy(&fam, stack2, 2);
    EXPECT_EQ(fam, MP_AF_MP);
    // The MP address sits in network order at bytes 4-7. The length is given because the expected
    // bytes begin with zeros.
    EXPECT_EQ(memcmp(stack2 + 4, "\x00\x00\x12\x34", 4), 0);
    TLADDR mp_back{};
    ASSERT_EQ(MPSockToTlAddr(stack2, MP_SOCK_DGRAM, &mp_back), 0);
    EXPECT_EQ(memcmp(mp_back.b, mp.b, 16), 0);
    MPInetAddr inner;
    ASSERT_EQ(MPTlToInetSockAddr(&mp, &inner, &type), 0);
    EXPECT_EQ(ntohs(inner.port), 2000);
    // An element without an MP part is not an error: the call succeeds and reports MPADDR_NONE.
    EXPECT_EQ(MPGetTlMPADDR(&udp, &got), 0);
    EXPECT_EQ(got, MPADDR_NONE);

    // Accessors skip the MP element.
    uint32_t port = 0xabcd0000u, addr = 0;
    ASSERT_EQ(MPSetTlIPPort(&mp, htons(9000)), 0);
    ASSERT_EQ(MPGetTlIPPort(&mp, &port), 0);
    EXPECT_EQ(port, 0xabcd0000u | htons(9000));
    ASSERT_EQ(MPSetTlIPAddr(&mp, inet_addr("10.0.0.9")), 0);
    ASSERT_EQ(MPGetTlIPAddr(&mp, &addr), 0);
    EXPECT_EQ(addr, inet_addr("10.0.0.9"));
    int dt = 0;
    EXPECT_EQ(MPTlToIODataType(&mp, &dt), 0);
    EXPECT_EQ(dt, MP_SOCK_DGRAM);
    EXPECT_EQ(MPTlAddrIsUnreliable(&mp), 1);
    EXPECT_EQ(MPTlAddrIsReliable(&mp), 0);
    TLADDR tcp = make_ip(MP_TL_TCP, "1.2.3.4", 5);
    EXPECT_EQ(MPTlAddrIsReliable(&tcp), 1);
    EXPECT_EQ(MPTlAddrProtoTypeGet(&tcp), MP_SOCK_STREAM);

    // Unknown protocols fail with 0x30001; NULLs with 1.
    TLADDR bad{};
    uint16_t nine = 9;
    memcpy(bad.b, &nine, 2);
    MPErrorSet(0);
    EXPECT_EQ(MPTlToSockAddr(&bad, stack, &type), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_PROTO);
    MPErrorSet(0);
    // A result of 0 can mean unreliable or unknown protocol; the error code tells the two apart.
    EXPECT_EQ(MPTlAddrIsReliable(&bad), 0);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_PROTO);
    MPErrorSet(0);
    EXPECT_EQ(MPSetTlIPAddr(nullptr, 0), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
    TLADDR two_mp{};
    MPTlAddrZero(&two_mp, MP_TL_MP);
    memcpy(two_mp.b + 8, two_mp.b, 2);  // MP above MP: nothing below within 16 bytes
    MPErrorSet(0);
    EXPECT_EQ(MPTlToSockAddr(&two_mp, stack, &type), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_IO_PROTO);

    // Text to socket-address stack.
    uint8_t s3[MP_SOCKSTACK_MAX] = {};
    ASSERT_NE(MPStrToSockAddr("192.0.2.7/2001", s3, 2), nullptr);
    memcpy(&sa, s3, sizeof sa);
    EXPECT_EQ(ntohs(sa.sin_port), 2001);
    // The third part asks for an MP element, which then comes first in the stack. With two parts
    // the stack begins with the IP address, as read just above.
    ASSERT_NE(MPStrToSockAddr("192.0.2.7/2001/*", s3, 2), nullptr);
    memcpy(&fam, s3, 2);
    EXPECT_EQ(fam, MP_AF_MP);
    EXPECT_EQ(MPStrToSockAddr("nosuchhost/1", s3, 2), nullptr);
}

// The addresses here are built directly and no names are looked up, so the resolver fixture is not
// needed.
TEST(NetKitNetdb, SockAddrMatchTable)
{
    auto sa = [](const char* ip, uint16_t port) {
        MPInetAddr s{};
        s.family = AF_INET;
        s.port = htons(port);
        s.addr = inet_addr(ip);
        return s;
    };
    MPInetAddr a = sa("192.0.2.1", 2000);
    MPInetAddr any_addr = sa("0.0.0.0", 2000);
    MPInetAddr any_port = sa("192.0.2.1", 0);
    MPInetAddr other = sa("192.0.2.2", 2000);
    // The last argument turns wildcards on. With 0 an address of zero is compared like any other;
    // with 1 a zero address or zero port matches whatever the other side has.
    EXPECT_EQ(MPSockAddrMatch(&a, &any_addr, 0), 0);
    EXPECT_EQ(MPSockAddrMatch(&a, &any_addr, 1), 1);
    EXPECT_EQ(MPSockAddrMatch(&a, &any_port, 1), 1);
    EXPECT_EQ(MPSockAddrMatch(&a, &a, 0), 1);
    EXPECT_EQ(MPSockAddrMatch(&a, &other, 1), 0);
    MPInetAddr v6ish = a;
    v6ish.family = AF_INET6;  // "::", a wildcard of the other family
    EXPECT_EQ(MPSockAddrMatch(&a, &v6ish, 1), 0);
    MPInetAddr w;
    // The pattern shows any field that the wildcard setter forgets to write.
    memset(&w, 0x55, sizeof w);
    MPSockAddrWildcardSet(&w);
    EXPECT_EQ(w.family, AF_INET);
    EXPECT_EQ(w.port, 0);
    EXPECT_EQ(w.addr, 0u);
    EXPECT_EQ(MPSockAddrMatch(&w, &a, 1), 1);
    // y has zero address and port, z differs from x in protocol alone. Wildcards do not cover the
    // protocol, while MPTlAddrIPEqual ignores it.
    TLADDR x = make_ip(MP_TL_UDP, "192.0.2.1", 2000), y = make_ip(MP_TL_UDP, "0.0.0.0", 0),
           z = make_ip(MP_TL_TCP, "192.0.2.1", 2000);
    EXPECT_EQ(MPTlAddrMatch(&x, &y, 1), 1);
    EXPECT_EQ(MPTlAddrMatch(&x, &y, 0), 0);
    EXPECT_EQ(MPTlAddrMatch(&x, &z, 1), 0);
    EXPECT_EQ(MPTlAddrIPEqual(&x, &z), 1);
}

// Small addresses shrink to one or two bytes. 5 becomes 0x80 | 5, and 300 (0x12C) becomes 0xC0 | 1
// followed by 2C. Values with the 0x40000000 or 0x60000000 prefix use other lead bytes, such as
// A5, B3, D1 and D9. One past 11 bits, 0x40000800, needs the full four bytes.
TEST(NetKitNetdb, MPAddressPackingTable)
{
    struct Case {
        MPADDR addr;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {5, {0x85}},
        {300, {0xC1, 0x2C}},
        {0x40000005, {0xA5}},
        {0x60000003, {0xB3}},
        {0x40000100, {0xD1, 0x00}},
        {0x60000100, {0xD9, 0x00}},
        {70000, {0x00, 0x01, 0x11, 0x70}},
        {0x40000800, {0x40, 0x00, 0x08, 0x00}},
        {31, {0x9F}},
        {2047, {0xC7, 0xFF}},
    };
    for (const Case& c : cases) {
        uint8_t buf[4] = {};
        int n = MPAddrPack(c.addr, buf);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << std::hex << c.addr;
        MPADDR back = 0;
        EXPECT_EQ(MPAddrUnpack(buf, size_t(n), &back), n);
        EXPECT_EQ(back, c.addr);
        // A one-byte form has no shorter input left to try except an empty one.
        if (n > 1)
        { EXPECT_EQ(MPAddrUnpack(buf, size_t(n - 1), &back), 0); }  // short input
    }
    // 0xE0 matches no lead byte in the table. Four bytes are supplied so that a short input cannot
    // be the reason for the failure.
    const uint8_t illegal[] = {0xE0, 0, 0, 0};
    MPADDR out;
    MPErrorSet(0);
    EXPECT_EQ(MPAddrUnpack(illegal, 4, &out), 0);
    EXPECT_EQ(MPErrorGet(), MP_ERR_SYSTEM);

    // The value takes 6, 14 or 31 bits: 63 gives 0xC0 | 63 = FF, 64 moves to 80 40, and 0x4000
    // needs four bytes with the top bit clear.
    struct Case31 {
        int32_t v;
        std::vector<uint8_t> bytes;
    } c31[] = {{63, {0xFF}}, {64, {0x80, 0x40}}, {0x3fff, {0xBF, 0xFF}}, {0x4000, {0x00, 0x00, 0x40, 0x00}}, {0, {0xC0}}};
    for (const Case31& c : c31) {
        uint8_t buf[4] = {};
        int n = MP31Pack(c.v, buf);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.bytes) << c.v;
        uint32_t back = 0;
        EXPECT_EQ(MP31Unpack(buf, size_t(n), &back), n);
        EXPECT_EQ(back, uint32_t(c.v));
    }
    uint8_t buf[4];
    MPErrorSet(0);
    // A negative value has the top bit set, which the four-byte form needs clear.
    EXPECT_EQ(MP31Pack(-1, buf), 0);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
}

TEST(NetKitNetdb, AddressExpressionsSortAndStop)
{
    MPADDR in[] = {9, 3, 9, 7};
    MPADDR out[4];
    // Goes in as the capacity of out and comes back as the number of addresses written: 4 becomes
    // 3 here because the second 9 is dropped.
    uint32_t n = 4;
    EXPECT_EQ(MPAddrExprEvaluate(in, 4, out, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 7u);
    EXPECT_EQ(out[2], 9u);
    // Evaluation stops at the third entry. The two before it are still returned, sorted as 2 and
    // 8, and the 1 after it is not taken.
    MPADDR in2[] = {8, 2, 0x60000001, 1};
    n = 4;
    MPErrorSet(0);
    EXPECT_EQ(MPAddrExprEvaluate(in2, 4, out, &n), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_NOTSUP);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[0], 2u);
    MPADDR in3[] = {0x40000001};
    n = 1;
    MPErrorSet(0);
    EXPECT_EQ(MPAddrExprEvaluate(in3, 1, out, &n), 1);
    EXPECT_EQ(MPErrorGet(), MP_ERR_INVAL);
}

TEST(NetKitNetdb, StrTokReturnsEmptyPartsAndEndsWithNull)
{
    char text[] = "a//b";
    char* cur = text;
    EXPECT_STREQ(MPStrTok(&cur, "/"), "a");
    EXPECT_STREQ(MPStrTok(&cur, "/"), "");
    EXPECT_STREQ(MPStrTok(&cur, "/"), "b");
    // A null cursor marks the end, which keeps an empty last part apart from having no part left.
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(MPStrTok(&cur, "/"), nullptr);
}
