// Fuzz target: the list-service address list as the setting ListServices gives it (several
// "udp/HOST/PORT" separated by spaces or commas), each piece through mdlist::address_parse and the
// whole through mdlist::services_parse. Host names go to a resolver of this program's own (below),
// so nothing leaves the process: a name of letters, digits, dots and dashes resolves to an address
// of 198.18.0.0/15 made from it, anything else is unknown.
// Checks: an accepted piece has a port of 1-65535 and an address that is not 0, and its dotted form
// (address_text) parses back to the same; services_parse accepts exactly when every piece does,
// one service per piece in order.
#include "net/list/list_client.h"
#include "net/list/list_wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int getaddrinfo(const char* node, const char*, const addrinfo*, addrinfo** res)
{
    if (!node || !*node || std::strlen(node) > 253)
        return EAI_NONAME;
    uint32_t h = 2166136261u;
    for (const char* p = node; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return EAI_NONAME;
        h = (h ^ uint8_t(c)) * 16777619u;
    }
    auto* ai = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    if (!ai)
        return EAI_MEMORY;
    auto* sin = reinterpret_cast<sockaddr_in*>(ai + 1);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0xC6120000u | (h & 0x1FFFFu)); // 198.18.0.0/15
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_DGRAM;
    ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
    ai->ai_addrlen = sizeof(sockaddr_in);
    *res = ai;
    return 0;
}

extern "C" void freeaddrinfo(addrinfo* ai) { std::free(ai); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(" ,", at);
        std::string t = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!t.empty())
            pieces.push_back(t);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    bool all = true;
    std::vector<mdlist::service_address> one_by_one;
    for (const std::string& t : pieces) {
        mdlist::ip_address address;
        uint16_t port = 0;
        if (!mdlist::address_parse(t, &address, &port)) {
            all = false;
            continue;
        }
        if (port == 0 || address.any())
            std::abort();
        mdlist::ip_address again_address;
        uint16_t again_port = 0;
        if (!mdlist::address_parse(mdlist::address_text(address, port), &again_address, &again_port) ||
            again_address != address || again_port != port)
            std::abort();
        one_by_one.push_back({address, port});
    }
    std::vector<mdlist::service_address> services;
    std::string bad;
    const bool ok = mdlist::services_parse(pieces, &services, &bad);
    if (ok != all)
        std::abort();
    if (ok) {
        if (services.size() != one_by_one.size())
            std::abort();
        for (size_t i = 0; i < services.size(); ++i)
            if (services[i].address != one_by_one[i].address || services[i].port != one_by_one[i].port)
                std::abort();
    } else if (bad.empty() && !pieces.empty()) {
        std::abort(); // the refused piece is named
    }
    return 0;
}
