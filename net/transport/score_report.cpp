#include "net/transport/score_report.h"

#include "system/cmdline.h"
#include "system/outside_apis.h"
#include "sim/sim.h"
#include "sim/sim_step.h"

#include <cstring>

namespace {

// A player name as a C string: the 16-byte field need not be terminated.
struct name_text {
    char text[sizeof player_name[0] + 1];
    explicit name_text(int32_t slot)
    {
        std::memcpy(text, player_name[slot], sizeof player_name[0]);
        text[sizeof player_name[0]] = '\0';
    }
};

void report_int(const char* name, const char* key, int32_t value)
{
    if (vx_api.VXScoreReportInt)
        vx_api.VXScoreReportInt(name, key, value);
}

} // namespace

void online_score_report()
{
    if (network_mode == 0)
        return;
    int32_t order[PLAYER_SLOTS];
    int32_t n = 0;
    for (int32_t s = 0; s < PLAYER_SLOTS; ++s)
        if (player_slot_pilot[s] != -1)
            order[n++] = s;
    if (n == 0 || team_play)
        return;
    // Highest score first; insertion keeps equal scores in slot order.
    for (int32_t i = 1; i < n; ++i) {
        const int32_t s = order[i];
        int32_t j = i;
        for (; j > 0 && player_score[order[j - 1]] < player_score[s]; --j)
            order[j] = order[j - 1];
        order[j] = s;
    }

    // An unbound client counts as one that does not start.
    if (!vx_api.VXStartup || vx_api.VXStartup() != 0)
        return;
    // An unbound begin counts as a failed one.
    if (vx_api.VXScoreBeginReport && vx_api.VXScoreBeginReport() == 0) {
        // An own slot outside the table (not set by the server) reports under slot 0's name.
        const name_text own(net_own_slot >= 0 && net_own_slot < PLAYER_SLOTS ? net_own_slot : 0);
        report_int(own.text, "num_players", n);
        report_int(own.text, "valid_game", 1);
        report_int(own.text, "LEVEL", net_level);
        int32_t rank = 1;
        for (int32_t j = 0; j < n; ++j) {
            const int32_t s = order[j];
            if (j > 0 && player_score[s] != player_score[order[j - 1]])
                rank = j + 1;
            const name_text name(s);
            report_int(name.text, "RANK", rank);
            report_int(name.text, "SCORE", player_score[s]);
            report_int(name.text, "KILLS", player_kills[s]);
        }
        if (vx_api.VXScoreEndReport)
            vx_api.VXScoreEndReport();
    }
    if (vx_api.VXShutdown)
        vx_api.VXShutdown();
}
