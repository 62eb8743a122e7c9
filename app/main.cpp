// The game's entry: the arguments (not the program path) form the command line.
#include "app/app.h"
#include "app/mainloop.h"
#include "app/replay_run.h"
#include "app/spine.h"
#include "pack/pack.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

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

} // namespace

int main(int argc, char** argv)
{
    headless_switches();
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
    if (app_start_failure()[0])
        return APP_EXIT_START_FAILED;
    return quit_exit_code();
}
