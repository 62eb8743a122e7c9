// The dedicated host's own world: the simulation, run headless from the data pack beside the
// server tick, fed every message the host sends to all players (as a player's world is fed its
// frames). Its state hashes are the reference the players' hashes are judged against, and its
// snapshots are the worlds joiners and players out of step are given: no player can outvote it,
// and no player uploads a world for another.
//
// Threads: the tick thread hands each message over (server_broadcast_tap) and wakes the world
// thread, which applies world starts and steps the frames as they come (blocking on a condition
// variable between them), then reports each frame's hashes to the server.
#pragma once
#include <cstdint>
#include <string>

// Opens the data pack (MURKDEPTH_DATA and the usual folders) and starts the world thread; the
// server judges against this world from now. False with the reason when the pack does not open
// (the players' majority judges then). Call after kit_server_start.
bool host_world_start(std::string* why);
// Stops the world thread and releases the pack; the server no longer runs a world. Call after
// kit_server_stop (no tick hands a message over any more).
void host_world_stop();
// Frames the world stepped since it started (tests, the exit line).
uint32_t host_world_frames();
// The world's CPU time since it started, in microseconds (the world thread's own clock).
uint64_t host_world_cpu_us();
