// The fake CD drive, linked in place of platform/cd.cpp (see fake_cd.h).
#include "tests/support/fake_cd.h"

namespace {

bool present = false;  // plat_cd_use_fake(true)
bool fail_open = false;
bool open = false;
// A disc is in. Closing the drive leaves this set, so a drive opened again still has its disc.
bool ready = false;
bool playing = false;
std::string identity;
std::vector<bool> audio;
std::vector<int> plays;

} // namespace

bool plat_cd_open()
{
    // The failure flag counts only here: setting it does not close a drive that is already open.
    open = present && !fail_open;
    return open;
}

void plat_cd_close()
{
    plat_cd_stop();
    open = false;
}

bool plat_cd_is_open() { return open; }
bool plat_cd_ready() { return open && ready; }
int plat_cd_track_count() { return plat_cd_ready() ? int(audio.size()) : 0; }

bool plat_cd_track_is_audio(int track)
{
    // Tracks count from 1, so track 2 reads audio[1]. The range tests come first and keep 0 and
    // numbers past the end from indexing.
    return plat_cd_ready() && track >= 1 && size_t(track) <= audio.size() && audio[size_t(track) - 1];
}

// Each audio track has the same length, 180000 ms or three minutes; a data track has none.
bool plat_cd_track_length(int track, uint32_t* ms)
{
    if (!ms || !plat_cd_track_is_audio(track))
        return false;
    *ms = 180000;
    return true;
}

bool plat_cd_identity(std::string* text)
{
    if (!text || !plat_cd_ready())
        return false;
    *text = identity;
    return true;
}

bool plat_cd_play(int track)
{
    // Stops first, so a refused track leaves silence and adds nothing to the list of plays.
    plat_cd_stop();
    if (!plat_cd_track_is_audio(track))
        return false;
    plays.push_back(track);
    playing = true;
    return true;
}

void plat_cd_stop() { playing = false; }
bool plat_cd_playing() { return playing; }

void plat_cd_use_fake(bool on)
{
    plat_cd_close();
    present = on;
    ready = false;
    fail_open = false;
    identity.clear();
    audio.clear();
    plays.clear();
}

void plat_cd_fake_insert(const std::string& text, const std::vector<bool>& audio_tracks)
{
    ready = true;
    identity = text;
    audio = audio_tracks;
    playing = false;
}

void plat_cd_fake_eject()
{
    // The identity and tracks stay stored but are hidden, since their queries need a ready drive.
    ready = false;
    playing = false;
}

void plat_cd_fake_fail_open(bool fail) { fail_open = fail; }
void plat_cd_fake_end_track() { playing = false; }
const std::vector<int>& plat_cd_fake_plays() { return plays; }
void plat_cd_fake_clear_plays() { plays.clear(); }
