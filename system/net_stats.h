// Message counters of the network session, written by the multiplayer layer's threads and read by
// the overlays' network table.
#pragma once
#include <atomic>
#include <cstdint>

// Index: 0 unreliable messages, 1 reliable messages, 2 resends, 3 resend requests.
struct net_direction_stats {
    std::atomic<uint32_t> counts[4];
    std::atomic<uint32_t> bytes;
};
struct net_stats_record {
    net_direction_stats sent, received;
    std::atomic<uint32_t> server_version;
};
extern net_stats_record net_stats;
