// Benchmarks read the demo pack of their build: MURKDEPTH_DATA, else bin/../data beside the program.
#pragma once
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
