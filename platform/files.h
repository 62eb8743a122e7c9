// Where the game's files live: the data folder (read-only assets), the settings folder and the
// user's data folder (saves, screenshots, scores).
#pragma once
#include <string>

#include <vector>

// The folder of the running program (from /proc/self/exe), without a trailing '/'.
std::string plat_program_dir();

// The file whose presence makes a folder the data folder.
constexpr const char* PLAT_DATA_PACK = "GAMEDATA/PACK0.DAT";

// The data folders in search order: the --data folder, $MURKDEPTH_DATA, $XDG_DATA_HOME/murkdepth
// (~/.local/share/murkdepth), each $XDG_DATA_DIRS entry's murkdepth (/usr/local/share,
// /usr/share), the install's own data folder (relative to the program) and the working folder.
// Unset variables and relative XDG entries are left out (a relative $XDG_DATA_HOME as unset).
std::vector<std::string> plat_data_search_dirs();
// The folder of --data (empty: none).
void plat_data_dir_set_option(const std::string& folder);
// The data folder: the first search folder that holds PLAT_DATA_PACK (names in any case); the
// first one searched when none does.
std::string plat_data_dir();
// True when `folder` holds PLAT_DATA_PACK.
bool plat_folder_holds_pack(const std::string& folder);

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

// A new file at `path` for writing (a temporary file before its rename): whatever else is there
// (a stale file, a FIFO that would block the open, a symbolic link) is removed first; a folder is
// left alone and refused (errno EISDIR). Returns the descriptor, or -1 with errno.
int plat_create_fresh(const std::string& path, unsigned mode = 0644);
// The descriptor of a file written as it goes (a log): an existing file is emptied; a folder,
// a symbolic link, a FIFO or a device is refused with its reason in *why, without waiting on it.
// Returns -1 on failure.
int plat_open_output(const std::string& path, std::string* why);

// Creates a folder and its parents; true when it exists afterwards.
bool plat_make_dirs(const std::string& path);
