// The fake CD drive: a test program that links md_test_fake_cd gets it in place of the folder
// drive (platform/cd.cpp): every plat_cd_ function of platform/cd.h answers from the state set
// here. Switched off, it is a place without a drive (opening fails).
#pragma once
#include "platform/cd.h"

#include <string>
#include <vector>

// On: a drive with no disc (its open succeeds); off: no drive. Either way the drive is closed and
// the disc, the failure and the plays are cleared.
void plat_cd_use_fake(bool on);
// Puts a disc in the drive: its identity text and, per track from 1, whether it is audio.
void plat_cd_fake_insert(const std::string& identity, const std::vector<bool>& audio_tracks);
void plat_cd_fake_eject();
// The drive's open fails from now on.
void plat_cd_fake_fail_open(bool fail);
// The track playing ends.
void plat_cd_fake_end_track();
// Tracks started since the last clear, in order.
const std::vector<int>& plat_cd_fake_plays();
void plat_cd_fake_clear_plays();
