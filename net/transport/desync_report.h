// Desync reports: when a player's world parts from the others, the host (and mdbot) write a
// plain-text file a person attaches to a bug report: the frame, every player's hash and last input,
// and which of the world's section hashes differ.
#pragma once
#include "sim/state_sections.h"

#include <cstdint>
#include <string>
#include <vector>

struct desync_player_row {
    int32_t slot;                 // 0-15
    std::string name;
    bool reported;                // a hash for the frame came
    uint64_t hash;                // its reported hash of the frame
    bool differs;                 // judged out of step
    uint8_t input[8];             // its last input bytes as the host holds them
    bool has_sections;            // its section hashes of the frame came
    uint64_t sections[SIM_SECTIONS];
};

struct desync_report {
    uint32_t frame;               // the first differing frame
    int32_t level;
    std::string judge;            // what the players were judged against, in words
    bool has_reference;           // the reference's hash and sections are known
    uint64_t reference_hash;
    uint64_t reference_sections[SIM_SECTIONS];
    std::vector<desync_player_row> players;
    std::string program;          // "mdserver", "murkdepth", "mdbot"
};

// Most reports a folder keeps: writing one more removes the oldest desync-*.txt beyond it.
constexpr int DESYNC_REPORTS_KEPT = 50;

// The reports' folder: $MURKDEPTH_DESYNC_DIR, else $XDG_STATE_HOME/murkdepth/desync, else
// $HOME/.local/state/murkdepth/desync. Relative values count as unset; empty when none is left.
std::string desync_report_dir();

// The report as text. A section row is marked "differs" when a player's hash of it differs from
// the reference's, or without a reference from the value most in-step players hold (without
// those, when the players' values disagree). Names and words are cleaned to printable ASCII.
std::string desync_report_text(const desync_report& r);

// Writes the report into desync_report_dir() (created with mode 0700 when missing) as
// desync-<UTC yyyymmdd-hhmmss>-frame<N>[-K].txt, mode 0600, never over an existing name or
// through a symlink, then removes the oldest reports beyond DESYNC_REPORTS_KEPT. True with the
// file's path in *path; false with the reason in *why. Never throws.
bool desync_report_write(const desync_report& r, std::string* path, std::string* why);
