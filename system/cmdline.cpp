/*
 * Holds the start options; zero and false stand wherever the command line sets nothing.
 */
#include "system/cmdline.h"

int32_t network_mode = 0;
int32_t net_level = 0;
int32_t net_time_limit = 0;
int32_t net_kill_limit = 0;
bool net_team_play = false;
int32_t overlay_mode = 0;
bool netinfo_on = false;
bool serverver_on = false;
bool skip_3dfx = false;
bool mission_end_key_on = false;
