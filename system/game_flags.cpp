/*
 * Defines the mode word, which starts with only the front-end bit set.
 */
#include "system/game_flags.h"

std::atomic<uint32_t> game_flags{GAME_FLAG_FRONT_END};
