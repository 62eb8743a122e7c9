#include "system/game_flags.h"

uint32_t game_flags = GAME_FLAG_FRONT_END;
