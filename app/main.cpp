// The game's entry: the arguments (not the program path) form the command line.
#include "app/app.h"
#include "app/command_line.h"
#include "app/join_address.h"
#include "app/mainloop.h"
#include "app/replay_run.h"
#include "app/spine.h"
#include "pack/pack.h"
#include "platform/files.h"
#include "platform/net_timeouts.h"
#include "platform/window.h"
#include "net/transport/session.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#ifndef MD_VERSION
#define MD_VERSION "0"
#endif

namespace {

// Headless switch MURKDEPTH_PACK_TRACE: every pack file the run reads, one name a line, in the
// order of first use (the reliability run builds its cases from it).
std::FILE* pack_trace = nullptr;
std::set<std::string>* pack_traced = nullptr;

void pack_trace_name(const char* name)
{
    if (pack_traced->insert(name).second) {
        std::fprintf(pack_trace, "%s\n", name);
        std::fflush(pack_trace);
    }
}

void headless_switches()
{
    if (const char* path = std::getenv("MURKDEPTH_PACK_TRACE"); path && *path) {
        pack_trace = std::fopen(path, "w");
        if (pack_trace) {
            static std::set<std::string> traced;
            pack_traced = &traced;
            pack_lookup_hook_set(pack_trace_name);
        }
    }
    if (const char* n = std::getenv("MURKDEPTH_QUIT_AFTER_PASSES"); n && *n)
        main_loop_pass_limit = uint32_t(std::strtoul(n, nullptr, 10));
}

const char USAGE[] =
    "Usage: murkdepth [OPTION]... [WORD]...\n"
    "Underwater vehicle combat game.\n"
    "\n"
    "Options:\n"
    "  --connect ADDRESS  join the server at ADDRESS (HOST, HOST:PORT, a.b.c.d:PORT, a name;\n"
    "                 port 2000 when none) over UDP, as the word udp does with DirectUdpServer\n"
    "  --data DIR     look for the data pack (GAMEDATA/PACK0.DAT) in DIR first\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Words (any case):\n"
    "  no3dfx               start on the software renderer\n"
    "  noad                 leave out the end pictures\n"
    "  fps, times           show the frame rate or the frame times\n"
    "  netinfo              show the network figures\n"
    "  briefing N[e]        show mission N's briefing only (e: the eco side)\n"
    "  udp                  play over UDP with mdserver (see DirectUdpServer in settings.ini)\n"
    "  murkdepth://join/A.B.C.D:PORT  play over UDP with that server (a web page's join link)\n"
    "  level N              the deathmatch arena of a network game\n"
    "  timelimit M          its time limit in minutes\n"
    "  killlimit K          its kill limit\n"
    "  teamplay             team play\n"
    "  record FILE          record the first game played into FILE\n"
    "  play FILE            play the recording FILE back\n"
    "\n"
    "Data folders, the first holding the pack wins: --data DIR, $MURKDEPTH_DATA,\n"
    "$XDG_DATA_HOME/murkdepth (~/.local/share/murkdepth), each $XDG_DATA_DIRS entry's\n"
    "murkdepth, the install's own data folder, the working folder.\n"
    "Settings: $XDG_CONFIG_HOME/murkdepth (~/.config/murkdepth) or $MURKDEPTH_CONFIG.\n"
    "\n"
    "Network time-outs, set in settings.ini as NAME=dword:MS: name, default ms (range) and what\n"
    "each bounds:\n";

// Takes the "--" options (additions to the game's words, for an installed program) out of the
// arguments, so that their values are never read as the game's words. Returns -1 to go on, else
// the exit code.
int take_options(int& argc, char** argv)
{
    std::vector<char*> kept{argv[0]};
    char* connect_word = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            std::fputs(USAGE, stdout);
            std::fputs(net_timeouts_help("  ").c_str(), stdout);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("murkdepth %s\n", MD_VERSION);
            return 0;
        }
        if (std::strcmp(a, "--data") == 0 && i + 1 < argc) {
            plat_data_dir_set_option(argv[++i]);
            continue;
        }
        if (std::strncmp(a, "--data=", 7) == 0 && a[7]) {
            plat_data_dir_set_option(a + 7);
            continue;
        }
        // A join link (the desktop's handler of the murkdepth scheme): the route and the server.
        // The link is outside text: printed escaped and cut, with why it is refused.
        std::string why;
        if (const int link = app_join_link(a, &why); link != 0) {
            if (link < 0) {
                std::fprintf(stderr, "murkdepth: %s is not a join link: %s (murkdepth://join/A.B.C.D:PORT)\n",
                             printable_argument(a).c_str(), why.c_str());
                return 2;
            }
            static char udp_word[] = "udp";
            kept.push_back(udp_word);
            continue;
        }
        if ((std::strcmp(a, "--connect") == 0 && i + 1 < argc) || std::strncmp(a, "--connect=", 10) == 0) {
            const char* typed = a[9] == '=' ? a + 10 : argv[++i];
            join_address where;
            std::string kit;
            if (!join_address_parse(typed, &where, &why) || !join_address_resolve(where, &kit, &why)) {
                std::fprintf(stderr, "murkdepth: cannot join %s: %s\n", printable_argument(typed).c_str(),
                             printable_argument(why.c_str()).c_str());
                return 2;
            }
            std::snprintf(direct_udp_server, sizeof direct_udp_server, "%s", kit.c_str());
            join_typed_address = join_address_text(where);
            static char udp_word[] = "udp";
            connect_word = udp_word;
            continue;
        }
        if (std::strncmp(a, "--", 2) == 0) {
            std::fprintf(stderr, "murkdepth: unknown option %s\n%s%s", a, USAGE, net_timeouts_help("  ").c_str());
            return 2;
        }
        kept.push_back(argv[i]);
    }
    // --connect plays over UDP: the word udp, with the address set above.
    if (connect_word)
        kept.push_back(connect_word);
    argc = int(kept.size());
    for (int i = 0; i < argc; ++i)
        argv[i] = kept[size_t(i)];
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (const int code = take_options(argc, argv); code >= 0)
        return code;
    headless_switches();
    // Without a display the window system's start cannot succeed: said at once, before anything
    // else starts.
    if (const std::string why = plat_display_missing(); !why.empty()) {
        std::fprintf(stderr, "murkdepth: no display: %s\n", why.c_str());
        return APP_EXIT_START_FAILED;
    }
    // "record FILE" and "play FILE" are taken out first: the file's name is no switch.
    replay_mode mode = replay_mode::none;
    std::string path;
    const std::string line = app_replay_arguments(argc, argv, &mode, &path);
    app_replay_set(mode, path);
    app_main(line.c_str());
    if (pack_trace) {
        pack_lookup_hook_set(nullptr);
        std::fclose(pack_trace);
    }
    // A failed start ends with a non-zero code (its line is on stderr), not the 0 of app_main.
    return app_exit_code();
}
