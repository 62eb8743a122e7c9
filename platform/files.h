// Where the game's files live: the data folder (read-only assets), the settings folder and the
// user's data folder (saves, screenshots, scores).
#pragma once
#include <string>

// The data folder: $MURKDEPTH_DATA, else the working folder.
std::string plat_data_dir();

// Resolves a relative path written with '\' or '/' under `base`, matching each name
// case-insensitively (ASCII) when the exact spelling does not exist. ".." is refused.
// Returns true and the real path when the file or folder exists.
bool plat_resolve_path(const std::string& base, const char* rel, std::string& out);

// plat_resolve_path under the data folder.
bool plat_find_data_file(const char* game_path, std::string& out);

// $MURKDEPTH_CONFIG, else $XDG_CONFIG_HOME/murkdepth, else ~/.config/murkdepth.
std::string plat_config_dir();
// $XDG_DATA_HOME/murkdepth, else ~/.local/share/murkdepth.
std::string plat_user_data_dir();
// Writes all n bytes to a descriptor (retrying short writes and interruptions); false on an error.
bool plat_write_all(int fd, const void* data, size_t n);

// Creates a folder and its parents; true when it exists afterwards.
bool plat_make_dirs(const std::string& path);
