/*
 * Holds the player's default values and builds the settings path.
 */
#include "system/player_settings.h"

#include <string>

#include "platform/files.h"

uint8_t ShipColor = 0;
uint8_t MyShipType = 0;
char MyServerName[16] = "murk-depth";
char ShipName[16] = "player";

namespace {
std::string path_text;
}

const char* settings_path()
{
    // A later call may invalidate the pointer returned earlier.
    path_text = plat_config_dir() + "/" + SETTINGS_FILE_NAME;
    return path_text.c_str();
}
