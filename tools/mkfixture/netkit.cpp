// Seeds of the transport-address fuzz target: valid address texts, damaged ones and packed
// MP addresses.
#include "tools/mkfixture/fixture.h"

#include <string>

namespace {

void put_text(const std::string& dir, const std::string& name, const std::string& text)
{
    fixture_write_file(dir + "/" + name, fixture_bytes(text.begin(), text.end()));
}

void seeds_tladdr(const std::string& dir)
{
    const char* texts[] = {
        "udp/192.0.2.1/2000", "TCP/*/*",          "*/./9000",          "udp/localhost/game",
        "udp/192.0.2.1/0x10", "tcp/10.0.0.1/010", "udp/192.0.2.1/0",   "udp/192.0.2.1",
        "udp",                "ip/192.0.2.1/5",   "udp/nosuchhost/1",  "udp/255.255.255.255/1",
        "udp//2000",          "/",                "udp/1.2.3/4/5/6",   "udp/0x7f000001/-1",
        "tcp/./.",            "udp/192.0.2.1/99999999999999999999",
    };
    int i = 0;
    for (const char* t : texts)
        put_text(dir, "text" + std::to_string(i++), t);
    fixture_write_file(dir + "/packed1", {0x85});
    fixture_write_file(dir + "/packed2", {0xD1, 0x00});
    fixture_write_file(dir + "/packed4", {0x00, 0x01, 0x11, 0x70});
    fixture_write_file(dir + "/packed_bad", {0xE0, 0x00});
    fixture_write_file(dir + "/packed_short", {0xC1});
}

} // namespace

MKFIXTURE_SEEDS("tladdr", seeds_tladdr);
