// The one protocol version of every wire this build speaks: the game's messages (the host's
// SMSG_ACCEPT and the joiner's CMSG_JOIN), the kit's sessions, the DirectPlay-like layer's
// enumeration and join, and the list protocol's announcements. A peer of another version is
// refused with both versions named, never half understood. Raise it with every change of any wire.
// It sits with the platform base, the lowest layer, so that every wire's layer can read it.
#pragma once
#include <cstdint>

constexpr uint8_t MD_PROTOCOL_VERSION = 20;
