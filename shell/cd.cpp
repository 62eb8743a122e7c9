/*
 * Plays CD music one track at a time from the stored order in Tracks. cd_startup_shutdown opens
 * and closes the device, while cd_next_track identifies the CD, moves cd_position and starts the
 * track. The first CD taken in a run keeps the stored order; a later one replaces it with the
 * tracks cd_scan_tracks finds.
 */
#include "shell/cd.h"

#include "platform/cd.h"
#include "shell/settings.h"
#include "system/command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int32_t cd_position = -1;
uint8_t cd_scanned[CD_ORDER_MAX];
int32_t cd_scanned_count = 0;
char cd_identity[21] = "";
bool cd_identity_taken = false;
bool cd_started_before = false;
int cd_device = 0;
bool cd_suspended = true;
bool cd_stopped = false;

namespace {

int order_count() { return TrackNums > CD_ORDER_MAX ? CD_ORDER_MAX : int(TrackNums); }

} // namespace

int cd_open()
{
    if (!plat_cd_open())
        return 0;
    cd_device = 1;
    return 1;
}

int cd_startup_shutdown(int command)
{
    if (!EnableCDMusic)
        return 1;
    if (command == 1) {
        if (!cd_device && !cd_open())
            return 0;
        if (!cd_started_before) {
            cd_started_before = true;
            cd_position = 0;
            cd_scanned_count = 0;
            cd_next_track(1);
        } else {
            // With the same CD still in, mode 3 leaves cd_position alone, so music switched off
            // and on again replays the entry it was at.
            cd_next_track(3);
        }
        return 1;
    }
    if (command == 2 && cd_device) {
        plat_cd_stop();
        plat_cd_close();
        cd_device = 0;
    }
    return 1;
}

void cd_scan_tracks()
{
    cd_scanned_count = 0;
    int n = plat_cd_track_count();
    // Stopping at 14 keeps the writes inside cd_scanned. With track 1 data and tracks 2 to 4
    // audio, it ends up holding 1, 2, 3.
    for (int t = 1; t <= n && t <= CD_ORDER_MAX; ++t)
        if (plat_cd_track_is_audio(t))
            cd_scanned[cd_scanned_count++] = uint8_t(t - 1);
}

int cd_next_track(int mode)
{
    if (!EnableCDMusic)
        return 0;
    if (!cd_device && !cd_open())
        return 0;
    cd_stopped = false;
    // An empty identity matches no formatted one, which has at least one digit, so mode 1 takes
    // the new-CD branch.
    if (mode == 1)
        cd_identity[0] = '\0';
    if (!plat_cd_ready())
        return 0;
    std::string text;
    if (!plat_cd_identity(&text))
        return 0;
    char identity[sizeof cd_identity];
    // Decimal text becomes hexadecimal, "255" giving "FF"; the mask keeps it to eight digits where
    // unsigned long has 64 bits.
    std::snprintf(identity, sizeof identity, "%lX", std::strtoul(text.c_str(), nullptr, 10) & 0xFFFFFFFFul);

    int result;
    if (std::strcmp(identity, cd_identity) != 0) {
        cd_scan_tracks();
        if (cd_identity_taken) {
            TrackNums = uint8_t(cd_scanned_count);
            std::memcpy(Tracks, cd_scanned, size_t(cd_scanned_count));
        }
        std::memcpy(cd_identity, identity, sizeof cd_identity);
        cd_position = 0;
        cd_identity_taken = true;
        result = 2;
    } else {
        if (mode == 0 || mode == 1) {
            ++cd_position;
            if (cd_position >= order_count())
                cd_position = 0;
        }
        result = 1;
    }
    if (mode == 2) {
        // From -1 the next mode 0 call steps to entry 0; nothing is started here.
        cd_position = -1;
        return result;
    }
    if (cd_suspended)
        return result;
    int count = order_count();
    if (count == 0)
        return 0;
    // After a restart of the order (-1) or a shorter order, the first entry.
    if (cd_position < 0 || cd_position >= count)
        cd_position = 0;
    int track = int(Tracks[cd_position]) + 1;
    uint32_t length = 0;
    if (!plat_cd_track_length(track, &length) || !plat_cd_play(track))
        return 0;
    return result;
}

void cd_stop() { plat_cd_stop(); }

void cd_toggle()
{
    if (EnableCDMusic) {
        // Stopping must come before the flag is cleared, because cd_startup_shutdown returns at
        // once while EnableCDMusic is off.
        cd_startup_shutdown(CMD_STOP);
        EnableCDMusic = false;
    } else {
        EnableCDMusic = true;
        cd_startup_shutdown(CMD_START);
    }
}

bool cd_is_playing() { return plat_cd_playing(); }
