// The command line: start options read from the words of the arguments.
#include "app/command_line.h"

#include "app/app.h"
#include "app/mainloop.h"
#include "system/cmdline.h"
#include "shell/dlls.h"
#include "shell/input_timer.h"
#include "frontend/menu.h"
#include "frontend/multiplayer.h"
#include "net/list/list_wire.h"
#include "net/transport/session.h"
#include "sim/sim_step.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

// The text right after the first occurrence of `word`, or nullptr when the line lacks it.
const char* after(const std::string& line, const char* word)
{
    size_t at = line.find(word);
    return at == std::string::npos ? nullptr : line.c_str() + at + std::strlen(word);
}

// A decimal number after optional blanks and an optional sign, clamped to 0..CMDLINE_NUMBER_MAX;
// no digits give 0. `*end` gets the first character after the digits.
int32_t read_number(const char* p, const char** end)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= CMDLINE_NUMBER_MAX)
            v = v * 10 + (*p - '0');
    if (end)
        *end = p;
    if (negative)
        return 0;
    return v > CMDLINE_NUMBER_MAX ? CMDLINE_NUMBER_MAX : int32_t(v);
}

} // namespace

int parse_command_line(const char* command_line)
{
    std::string line = command_line ? command_line : "";
    for (char& c : line)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');

    if (const char* p = after(line, "briefing")) {
        const char* end = nullptr;
        int32_t n = read_number(p, &end);
        int32_t mission = *end == 'e' ? 2 * n - 1 : 2 * n;
        // Only a mission of the campaign has a briefing to show.
        if (mission >= CAMPAIGN_FIRST_MISSION && mission <= CAMPAIGN_LAST_MISSION) {
            briefing_only_mission = mission;
            current_mission = mission;
            player_side = mission & 1;
            briefing_state = 1;
            input_hold = true;
            render_suppress = -1;
            sim_suspend = 0xFFFFFFFFu;
        }
    }
    if (after(line, "fps"))
        overlay_mode = 1;
    if (after(line, "times"))
        overlay_mode = 2;
    if (after(line, "netinfo"))
        netinfo_on = true;
    if (after(line, "noad"))
        show_end_pictures = false;
    if (after(line, MD_MISSION_END_SWITCH))
        mission_end_key_on = true;
    if (after(line, "serverver"))
        serverver_on = true;
    if (after(line, "vext"))
        network_mode = 1;
    if (after(line, "udp"))
        network_mode = 2;
    if (network_mode != 0) {
        if (const char* p = after(line, "level"))
            net_level = read_number(p, nullptr);
        if (const char* p = after(line, "timelimit"))
            net_time_limit = read_number(p, nullptr);
        if (const char* p = after(line, "killlimit"))
            net_kill_limit = read_number(p, nullptr);
        if (after(line, "teamplay"))
            net_team_play = true;
    }
    if (after(line, "no3dfx"))
        skip_3dfx = true;
    return 1;
}

int32_t join_link_level = -1;

int app_join_link(const char* argument, std::string* why)
{
    if (!argument || strncasecmp(argument, "murkdepth:", 10) != 0)
        return 0;
    mdlist::ip_address address;
    uint16_t port = 0;
    int level = -1;
    if (const mdlist::join_link_error e = mdlist::join_link_check(argument, &address, &port, &level);
        e != mdlist::join_link_error::none) {
        if (why)
            *why = mdlist::join_link_error_text(e);
        return -1;
    }
    join_link_level = level;
    std::snprintf(direct_udp_server, sizeof direct_udp_server, "%s", mdlist::address_text(address, port).c_str());
    // What the lobby page and the join's wait screen name: the server as the game prints
    // addresses, and the level.
    const std::string host = mdlist::ip_text(address);
    join_link_shown.server = (address.is_v4() ? host : "[" + host + "]") + ":" + std::to_string(port);
    join_link_shown.level = level;
    return 1;
}

std::string printable_argument(const char* text, size_t max)
{
    std::string out;
    if (!text)
        return out;
    for (const char* p = text; *p; ++p) {
        const uint8_t c = uint8_t(*p);
        char chunk[8];
        if (c >= 0x20 && c < 0x7f && c != '\\')
            chunk[0] = char(c), chunk[1] = 0;
        else
            std::snprintf(chunk, sizeof chunk, "\\x%02x", unsigned(c));
        if (out.size() + std::strlen(chunk) > max) {
            out += "...";
            break;
        }
        out += chunk;
    }
    return out;
}
