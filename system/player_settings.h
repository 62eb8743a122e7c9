// The settings file's path and the player's stored values (settings group 3), which the
// multiplayer layer and the headless bot read without the settings module.
#pragma once
#include <cstdint>

extern uint8_t ShipColor;
extern uint8_t MyShipType;
extern char MyServerName[16];
extern char ShipName[16];

// The file's name inside the settings folder.
constexpr const char* SETTINGS_FILE_NAME = "settings.ini";

// The settings file's path: plat_config_dir() + "/settings.ini".
const char* settings_path();
