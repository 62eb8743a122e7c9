// Introductions asked from the DirectPlay-like client's socket, the one its search and join then
// use: a game hosted from the menus behind a router that lets in only those its host sent to is
// found once the lists told the host where the player is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/list/list_client.h"

// Hands a list datagram that reached a session socket (the program's foreign hook) to the
// introductions under way, each reading its own copy; false when none is under way.
bool dplay_intro_offer(const uint8_t* data, size_t length, const void* from, uint32_t from_length);

// A foreign hook (dp_set_foreign_hook) for a program that has no other: the list datagrams of
// a session socket go to the introductions under way, and no further.
bool dplay_intro_hook(const uint8_t* data, size_t length, const void* from, uint32_t from_length, int fd);

struct dplay_intro_target {
    mdlist::ip_address address;
    uint16_t port = 0;     // the listed game port
    uint8_t result = 0;    // INTRO_*, 0 when no list answered
    uint32_t hellos = 0;   // HELLOs of the game port read meanwhile
    uint32_t moved = 0;    // HELLOs of the game's address from another port
};

// Asks the udp/ services to introduce dplay_client's socket (opened when it has none) to every
// target, all at once, for at most timeout_ms. wait_step, when given, runs about every
// DPLAY_INTRO_STEP_MS meanwhile; its false ends every introduction at once (false returned).
constexpr uint32_t DPLAY_INTRO_STEP_MS = 50;
bool dplay_introduce(const std::vector<mdlist::service_address>& services, std::vector<dplay_intro_target>& targets,
                     uint32_t timeout_ms, bool (*wait_step)());
