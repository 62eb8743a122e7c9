// The game's mode flags: read by every layer, written by the program, the menus and the
// network session. Atomic: the input timer's thread and the network receive thread read them
// while the main thread's session start and stop change them.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> game_flags;

constexpr uint32_t GAME_FLAG_SESSION = 0x03;            // a network session is open (either bit)
constexpr uint32_t GAME_FLAG_MULTIPLAYER_RULES = 0x08;  // deathmatch rules and player vehicles
constexpr uint32_t GAME_FLAG_FRONT_END = 0x10;          // the menus run over their background world
// The local player commands a base (strategic games): 0x04, where the simulation's description
// of the word places it; the help page and the front end's resets read this bit.
constexpr uint32_t GAME_FLAG_BASE_COMMANDER = 0x04;
