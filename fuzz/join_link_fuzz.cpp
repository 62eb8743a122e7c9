// Fuzz target: what a player pastes or types to join: a web page's join link
// (mdlist::join_link_parse, and app_join_link as the command line takes it) and a typed server
// address (join_address_parse). The first byte picks which (its bit 0: link, else typed address);
// the rest is the text, cut at the first NUL for app_join_link as a C argument is.
// Checks: a taken link names a usable address, a port and a level below the limit, prints back
// (join_link) into a link that parses to the same, and app_join_link takes exactly what
// join_link_parse takes (1) and says why it refuses any other murkdepth: text (-1); a taken
// typed address has a host and a port, and its printed form parses back to the same.
#include "app/command_line.h"
#include "app/join_address.h"
#include "net/list/list_wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

[[noreturn]] void join_fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "join_link_fuzz: %s: %s\n", what, printable_argument(text.c_str()).c_str());
    std::abort();
}

void check_link(const std::string& text)
{
    mdlist::ip_address address;
    uint16_t port = 0;
    int level = -2;
    const bool taken = mdlist::join_link_parse(text, &address, &port, &level);
    if (taken) {
        if (port == 0 || level < -1 || level >= mdlist::LEVEL_LIMIT)
            join_fail("a link with a port or level out of range was taken", text);
        if (address == mdlist::ip_address{} || address.scope != 0)
            join_fail("a link without a usable address was taken", text);
        mdlist::ip_address a2;
        uint16_t p2 = 0;
        int l2 = -2;
        if (!mdlist::join_link_parse(mdlist::join_link(address, port, level), &a2, &p2, &l2) || !(a2 == address) ||
            p2 != port || l2 != level)
            join_fail("a taken link does not print back to itself", text);
    }
    const std::string argument(text.c_str());  // as far as a C argument reaches
    std::string why;
    const int r = app_join_link(argument.c_str(), &why);
    const bool link_word = strncasecmp(argument.c_str(), "murkdepth:", 10) == 0;
    const bool argument_taken = argument == text ? taken : mdlist::join_link_parse(argument, &address, &port, &level);
    if (r == 1 && !argument_taken)
        join_fail("app_join_link took a link the parse refuses", text);
    if (r != 1 && argument_taken)
        join_fail("app_join_link refused a link the parse takes", text);
    if (r == -1 && why.empty())
        join_fail("a refused link without a reason", text);
    if (r == 0 && link_word)
        join_fail("a murkdepth: text taken for no link", text);
}

void check_typed(const std::string& text)
{
    join_address a;
    std::string why;
    if (!join_address_parse(text, &a, &why)) {
        if (why.empty())
            join_fail("a refused address without a reason", text);
        return;
    }
    if (a.host.empty() || a.port == 0 || a.port > 65535)
        join_fail("an address without a host or a port was taken", text);
    join_address b;
    if (!join_address_parse(join_address_text(a), &b, &why) || b.host != a.host || b.port != a.port ||
        b.ipv6 != a.ipv6 || b.literal != a.literal)
        join_fail("a taken address does not print back to itself", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        check_link(text);
    else
        check_typed(text);
    return 0;
}
