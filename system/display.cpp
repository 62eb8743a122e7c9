/*
 * Display state starts with no board and every Glide slot null.
 */
#include "system/display.h"

bool glide_active = false;
bool board_found = false;
glide_api_table glide_api{};
