// The data pack GAMEDATA\PACK0.DAT and the file helpers.
#pragma once
#include "pack/pack_format.h"

#include <cstdint>
#include <string>

// Total bytes read through file_read since the start; drives the loading pictures.
extern uint32_t loaded_byte_count;

// Called after every file_read with the loading picture the bytes read so far call for
// (0 below 1,500,000 bytes, 1 below 5,000,000, else 2); the shell installs its loading pictures.
using pack_progress_hook = int (*)(int picture);
void pack_progress_hook_set(pack_progress_hook hook);

// Called with the directory's name of every file found by a size query or a read (the game's
// pack trace, MURKDEPTH_PACK_TRACE, lists what a run reads).
using pack_lookup_hook = void (*)(const char* name);
void pack_lookup_hook_set(pack_lookup_hook hook);

// 1 opens the pack and reads its directory (0 when the pack is missing or malformed); the file
// stays open for the reads. 2 frees the directory and closes the file; any other command
// returns 1.
int pack_open_close(int command);
// Why the last open failed ("not found", "cannot be opened: <reason>", "is damaged: <check>"), or
// "" after a good one; and the pack file's path found by the last open ("" when not found).
const char* pack_open_error();
const char* pack_file_name();

// Number of directory entries of the open pack (0 when none is open), and entry i of them.
int pack_entry_count();
const pack_dir_entry* pack_entry_at(int i);

// Reads and checks the directory of an open pack file: the size word, entries of whole
// 40 bytes, terminated names and data ranges inside the file. Returns a malloc'd array of
// *count entries (free with free), or nullptr when the pack is malformed; then *error, when
// given, names the check that refused it.
pack_dir_entry* pack_directory_read(int file, int* count, std::string* error = nullptr);

// Finds a name; lower-cases the caller's buffer in place first. Returns the entry or nullptr.
const pack_dir_entry* pack_find(char* name);

// Bisection over directory[low..high]; the entry index or -1.
int pack_bsearch(int low, int high, const char* key, const pack_dir_entry* directory);

// The file's size, 0 when the name is not in the pack.
uint32_t pack_file_size(const char* name);
// The name is in the pack's directory (an empty file is present, a missing one is not).
bool pack_file_present(const char* name);

// Reads the whole file into destination (capacity bytes of room); returns its size, or 0 when
// the name is missing, the file is larger than the capacity or the read fails.
uint32_t pack_read(const char* name, void* destination, uint32_t capacity);

// Reads count bytes from offset bytes into the named file; 1 on success, 0 when the name is
// missing, the range leaves the file or the read fails.
int pack_read_part(const char* name, void* destination, uint32_t offset, uint32_t count);

// pack_read of a ".565" picture, converted to RGB555 in place when the display needs it.
uint32_t pack_read_picture(const char* name, void* destination, uint32_t capacity);

// pack_read of a span-coded sprite (".lcc", ".lcb"), its colours converted to RGB555 in place when
// the display needs it. A sprite whose control words run past its data is refused (0).
uint32_t pack_read_sprite(const char* name, void* destination, uint32_t capacity);

// Converts a span-coded sprite held in memory to RGB555; false when its words run past size.
bool sprite_walk_convert(uint8_t* sprite, uint32_t size, bool convert);

// File helpers on POSIX descriptors.
using file_desc = int;
constexpr file_desc FILE_DESC_NONE = -1;

// Opens an existing regular file for reading. Anything else (a FIFO, a device, a folder) is
// refused without waiting on it. FILE_DESC_NONE on failure, with the reason in *error when given.
file_desc file_open_read(const char* path, std::string* error = nullptr);
file_desc file_open_write(const char* path);
bool file_seek(file_desc h, uint32_t position);
bool file_read(file_desc h, void* buffer, uint32_t count);
bool file_write(file_desc h, const void* buffer, uint32_t count);
bool file_close(file_desc h);
// Size of an open file, or -1.
int64_t file_size(file_desc h);
