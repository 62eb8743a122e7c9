// Fuzz target: the transport-address text parsers and the packed MP-address readers.
#include "net/kit/mpnetdb.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Fixed answers keep each input's result repeatable, with no real lookup. A return of 0 means
// found, with the address in network byte order.
int stub_host(const char* name, uint32_t* addr)
{
    if (strcmp(name, "localhost") == 0) {
        *addr = htonl(0x7f000001);
        return 0;
    }
    return 1;
}

// Name and protocol must both match, so "game" with "tcp" fails.
int stub_service(const char* name, const char* proto, uint16_t* port)
{
    if (strcmp(name, "game") == 0 && strcmp(proto, "udp") == 0) {
        *port = htons(2000);
        return 0;
    }
    return 1;
}

const MPNetdbResolver kStub = {stub_host, stub_service};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MPNetdbResolverSet(&kStub);
    std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL when parsed

    TLADDR t{};
    uint16_t udp = MP_TL_UDP, port = htons(1);
    uint32_t ip = htonl(0xC0000205);
    memcpy(t.b, &udp, 2);
    memcpy(t.b + 2, &port, 2);
    memcpy(t.b + 4, &ip, 4);
    // This marker makes a stray write past the element visible below.
    memset(t.b + 8, 0xAB, sizeof t.b - 8);
    if (MPStrToTlAddr(text.c_str(), &t) == 0) {
        uint16_t proto;
        memcpy(&proto, t.b, 2);
        if (proto != MP_TL_TCP && proto != MP_TL_UDP && proto != MP_TL_TCP6 && proto != MP_TL_UDP6)
            abort();
        const size_t elem = (proto & MP_TL_V6) != 0 ? 24 : 8;  // the bytes past the element are left alone
        for (size_t i = elem; i < sizeof t.b; ++i)
            if (t.b[i] != 0xAB)
                abort();
        char printed[MP_TLADDR_STR];
        MPTlAddrToStr(&t, printed);
        uint16_t p;
        memcpy(&p, t.b + 2, 2);
        // The printed form has to parse back only when the port is non-zero.
        if (p != 0) {
            // Starting from zeros, the text alone must supply the whole element.
            TLADDR back{};
            if (MPStrToTlAddr(printed, &back) != 0 || memcmp(back.b, t.b, elem) != 0)
                abort();
        }
        uint8_t stack[MP_SOCKSTACK_MAX] = {};
        int type = 0;
        TLADDR again{};
        // The type set by the first conversion feeds the second, so the order matters.
        if (MPTlToSockAddr(&t, stack, &type) != 0 || MPSockToTlAddr(stack, type, &again) != 0 ||
            memcmp(again.b, t.b, elem) != 0)
            abort();
    }
    uint8_t stack[MP_SOCKSTACK_MAX] = {};
    MPStrToSockAddr(text.c_str(), stack, 2);

    MPADDR a = 0;
    int n = MPAddrUnpack(data, size, &a);
    if (n > 0) {
        if (size_t(n) > size || (a & 0x80000000u) != 0)
            abort();
        uint8_t buf[4];
        int m = MPAddrPack(a, buf);
        MPADDR b = 0;
        // The length is compared with m, not n, so repacking may change the encoded size but not
        // the value.
        if (MPAddrUnpack(buf, size_t(m), &b) != m || b != a)
            abort();
    }
    uint32_t v = 0;
    n = MP31Unpack(data, size, &v);
    // Zero is accepted here; only a negative result or one past the input aborts.
    if (n < 0 || size_t(n) > size)
        abort();
    return 0;
}
