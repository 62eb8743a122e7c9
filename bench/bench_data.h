// Benchmarks read the demo pack of their build: MURKDEPTH_DATA, else bin/../data beside the program;
// those that draw open the pack, a headless window and video output with a fresh install's settings.
#pragma once
#include "pack/pack.h"
#include "shell/video.h"
#include "shell/window.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

inline void bench_data_folder_default()
{
    if (std::getenv("MURKDEPTH_DATA"))
        return;
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string(".");
    dir = dir.substr(0, dir.rfind('/'));
    setenv("MURKDEPTH_DATA", (dir + "/../data").c_str(), 1);
}

// The pack, a headless window and video output; false when one of them cannot be opened.
inline bool bench_window_open()
{
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    bench_data_folder_default();
    char config[] = "/tmp/md-bench-XXXXXX";
    if (!mkdtemp(config))
        return false;
    setenv("MURKDEPTH_CONFIG", config, 1);
    return pack_open_close(1) == 1 && game_window(1) == 1 && video_startup_shutdown(1) == 1;
}
