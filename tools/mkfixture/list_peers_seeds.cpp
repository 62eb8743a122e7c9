// Seeds of the list-peers fuzz target: a service that challenges, accepts, refuses and pings an
// announcer among a stranger's and forged answers and a ping in raw bytes; a query that is
// challenged (forged first) and gets a two-page list beside a stranger's page. Framing: a side byte, then [kind][u16 length][bytes].
#include "tools/mkfixture/fixture.h"

#include <string>

namespace {

using bytes = fixture_bytes;

enum : uint8_t { K_LIST = 0, K_CHALLENGE = 1, K_ACCEPTED = 2, K_RAW = 3, K_FULL = 4, K_PING = 4, K_STRANGER = 8, K_FORGED = 16 };

void put(bytes& b, uint8_t kind, const bytes& body)
{
    b.push_back(kind);
    fixture_put_u16(b, uint16_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
}

bytes token(uint8_t c) { return bytes(16, c); }

// generation, page, pages, then one entry: address, port, transport, level, players, max, name.
bytes page(uint8_t generation, uint8_t at, uint8_t pages, uint8_t address, const char* name)
{
    bytes b{0, 0, 0, generation, at, uint8_t(pages - 1), address, 1, 1, 2, 3, 8};
    const std::string n(name);
    b.push_back(uint8_t(n.size()));
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

void seeds_list_peers(const std::string& dir)
{
    bytes a{1};
    put(a, K_CHALLENGE, token('T'));
    put(a, K_CHALLENGE | K_STRANGER, token('S'));
    put(a, K_CHALLENGE | K_FORGED, token('F'));
    bytes accepted = token('A');
    accepted.insert(accepted.end(), {0, 60, 0, 30});
    put(a, K_ACCEPTED, accepted);
    put(a, K_ACCEPTED | K_FORGED, token('G'));
    put(a, K_RAW | K_PING, {});
    put(a, K_RAW, {'M', 'D', 'L', 'S', 2, 7, 0, 0, 0, 1});  // a ping in raw bytes
    put(a, K_ACCEPTED | K_FULL | K_STRANGER, {1});
    put(a, K_CHALLENGE, token('U'));
    fixture_write_file(dir + "/announce", a);

    bytes q{0};
    put(q, K_CHALLENGE | K_FORGED, token('G'));
    put(q, K_CHALLENGE, token('Q'));
    put(q, K_LIST, page(2, 0, 2, 5, "Reef"));
    put(q, K_LIST | K_STRANGER, page(2, 1, 2, 6, "Evil"));
    put(q, K_LIST, page(2, 1, 2, 7, "Trench"));
    fixture_write_file(dir + "/query", q);
}

} // namespace

MKFIXTURE_SEEDS("list_peers", seeds_list_peers);
