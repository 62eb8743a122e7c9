#include "system/display.h"

bool glide_active = false;
glide_api_table glide_api{};
