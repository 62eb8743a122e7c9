// The music CD: a folder of audio files "cdaudio/trackNN.<any extension>" under the data folder,
// NN the track number (01-99). A number without a file is a data track; no folder, no drive; a
// folder without tracks is an empty drive. The media identity is a hash of the folder's listing,
// so another set of files is another CD. Tracks play through the sound device (FFmpeg decodes
// them on a player thread). Tests that need a drive of their own link a fake one in this file's
// place (tests/support/fake_cd.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int PLAT_CD_MAX_TRACKS = 99;

// Opens the drive: true when the folder exists (or the fake is on).
bool plat_cd_open();
// Stops playback and closes the drive.
void plat_cd_close();
bool plat_cd_is_open();
// A disc with at least one track is in the drive.
bool plat_cd_ready();
// Number of tracks (the highest track number), 0 when not ready.
int plat_cd_track_count();
bool plat_cd_track_is_audio(int track);
// Length of an audio track in milliseconds; false when it has none.
bool plat_cd_track_length(int track, uint32_t* ms);
// The media identity as decimal text; false when not ready.
bool plat_cd_identity(std::string* text);
// Plays one whole track; false when it cannot be played (no such audio track, no sound device).
bool plat_cd_play(int track);
void plat_cd_stop();
// A track is playing (false again once it has played to its end).
bool plat_cd_playing();
