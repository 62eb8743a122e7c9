// Saved games: seven slot files in the user's data folder, the slot list of the load and save
// pages, saving the running single-player game and loading one back. A slot file is
//   label[16] | save_header (5 little-endian 32-bit words) | packed world snapshot | trailer
// where the trailer is "MDSV" and the little-endian 32-bit save format version the file was
// written with. A file without a trailer is of version 0 (the layout without one) and loads as before.
// A loaded file is outside input: it is checked whole before anything of the running game changes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int SAVE_SLOTS = 7;
constexpr int SAVE_LABEL_BYTES = 16;
constexpr int SAVE_HEADER_BYTES = 20;
constexpr int SAVE_PREFIX_BYTES = SAVE_LABEL_BYTES + SAVE_HEADER_BYTES;
// The load buffer (a 640 x 480 x 2 screen copy): neither the packed nor the unpacked image may exceed it.
constexpr uint32_t SAVE_IMAGE_MAX = 614400;
// The save format this game writes; a file of a later one is refused, naming both versions.
// Deviation: the slot layout has no version; the trailer is our own addition after the packed
// bytes, where a reader that takes the packed size's bytes and no more never sees it.
constexpr uint32_t SAVE_FORMAT_VERSION = 1;
constexpr int SAVE_TRAILER_BYTES = 8;
constexpr char SAVE_TRAILER_MAGIC[4] = {'M', 'D', 'S', 'V'};

struct save_header {
    int32_t player_side;
    uint32_t game_flags;
    int32_t packed_size;
    int32_t net_own_slot;
    int32_t ship_select_pending;
};

struct save_slot_record {
    char label[SAVE_LABEL_BYTES];
    bool used;
};
extern save_slot_record save_slots[SAVE_SLOTS];

// Sets the front end's load_game, save_game and slot_labels_fill hooks. intro_movie_seen (may be
// nullptr) is called by every load so that a loaded campaign does not start with the intro movie.
void save_games_install(void (*intro_movie_seen)());

// The hooks' bodies.
void save_game();
void load_game();
void slot_labels_fill(uint8_t page);

// Removes the temporary files of saves that never reached their rename ("slot<n>.dat.tmp").
void save_slot_temps_remove();

// "slot<n>.dat" in the user's data folder.
std::string save_slot_path(int slot);

// Writes a slot file through a temporary file in the same folder (fsync, rename over the slot
// file). false, with the old slot file as it was and *error (when given) the failing step's errno
// (0 when a write wrote nothing without one), when any step fails.
bool save_slot_write(int slot, const uint8_t label[SAVE_LABEL_BYTES], const save_header& header, const uint8_t* packed,
                     int32_t packed_size, int* error = nullptr);

// Starts the game from a recorded game's start as a load from the main menu does (screens,
// briefing and story off, the menus closed), with the world from the recording's image and the
// player's input held (the frames come from the recording). false with *why set, the running
// game unchanged, when the recording's world cannot start.
struct replay_file;
using replay_desync_report = void (*)(uint32_t tick, uint64_t got, uint64_t want);
bool replay_game_start(replay_file r, replay_desync_report report, std::string* why);

// Reads and checks slot file `slot` and restarts the world from it; the running game is touched
// only once the file, its stream and the image were all accepted. false with *why set otherwise.
bool save_slot_load(int slot, const char** why);

// Checks a slot file's label and header (`prefix`, SAVE_PREFIX_BYTES bytes; `file_size` is the
// whole file's length): 1 with *out filled when the header fits a single-player game and its
// packed size the rest of the file (with or without a trailer; *trailer, when given, says which),
// 0 with *why naming the fault.
int save_header_check(const uint8_t* prefix, size_t file_size, save_header* out, const char** why,
                      bool* trailer = nullptr);
// Reads a trailer (SAVE_TRAILER_BYTES bytes): 1 with *version set when it is one of a version
// this game reads; 0 with *why naming the fault (a later version is named with this game's).
int save_trailer_check(const uint8_t* trailer, uint32_t* version, std::string* why);

// Tests: every write of a save goes through this (default plat_write_all).
extern bool (*save_write_hook)(int fd, const void* data, size_t n);
