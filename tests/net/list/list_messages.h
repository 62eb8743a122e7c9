// Requests of the list protocol as a sender makes them, and a sink that records the answers.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include "net/list/list_service.h"

namespace list_test {
using namespace mdlist;

struct sent {
    ip_address address;
    uint16_t port;
    std::vector<uint8_t> bytes;
};
struct recorder final : datagram_sink {
    std::vector<sent> out;
    void send(const ip_address& a, uint16_t p, const uint8_t* d, size_t n) override { out.push_back({a, p, {d, d + n}}); }
    // The checks' datagrams, each with its check, and the checks that ended.
    std::vector<std::pair<uint64_t, sent>> probes;
    std::vector<uint64_t> done;
    void probe(uint64_t id, const ip_address& a, uint16_t p, const uint8_t* d, size_t n) override
    {
        probes.push_back({id, {a, p, {d, d + n}}});
    }
    void probe_done(uint64_t id) override { done.push_back(id); }
    // A check's socket (opened by its first probe or by asking its port) has the port
    // PROBE_PORT + the number of sockets opened before it; one that ended has none.
    static constexpr uint16_t PROBE_PORT = 41234;
    std::vector<uint64_t> opened;
    uint16_t probe_port(uint64_t id) override
    {
        if (std::find(done.begin(), done.end(), id) != done.end())
            return 0;
        auto at = std::find(opened.begin(), opened.end(), id);
        if (at == opened.end())
            at = opened.insert(opened.end(), id);
        return uint16_t(PROBE_PORT + (at - opened.begin()));
    }
};

inline constexpr uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr uint32_t HOST = 0xc6336407;  // 198.51.100.7
inline constexpr uint16_t PORT = 40000;
inline constexpr uint64_t T0 = 1000000;

inline game_info info(const char* name, uint8_t players = 3, uint8_t level = 4)
{
    game_info g;
    g.level = level;
    g.players = players;
    g.max_players = 16;
    std::strncpy(g.name, name, NAME_BYTES_MAX);
    return g;
}

inline constexpr uint64_t NONCE = 0x0123456789abcdefull;

inline std::vector<uint8_t> announce(const uint8_t* token, const game_info& g, uint16_t game_port = 2000,
                                     uint64_t nonce = NONCE, uint8_t flags = 0)
{
    std::vector<uint8_t> b(DATAGRAM_MAX);
    b.resize(announce_encode(b.data(), token, nonce, game_port, g, flags));
    return b;
}

inline std::vector<uint8_t> tokened(uint8_t type, const uint8_t* token)
{
    std::vector<uint8_t> b(DATAGRAM_MAX);
    b.resize(token_message_encode(b.data(), type, token));
    return b;
}

inline std::vector<uint8_t> query(const uint8_t* token, uint16_t first = 0, uint32_t generation = 0)
{
    std::vector<uint8_t> b(DATAGRAM_MAX);
    b.resize(query_encode(b.data(), token, NONCE, first, generation));
    return b;
}

inline const uint8_t ZERO[TOKEN_BYTES] = {};

} // namespace list_test
