/*
 * Defines both tables with every slot null until a binding fills it.
 */
#include "system/outside_apis.h"

lobby_api_table lobby_api{};
vx_api_table vx_api{};
