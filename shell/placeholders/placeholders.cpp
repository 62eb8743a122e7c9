/*
 * Keeps two lists for the whole run, the call log and the names told to fail, which the recording
 * helper and the test functions share.
 */
#include "shell/placeholders/placeholders.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string>& calls()
{
    static std::vector<std::string> list;
    return list;
}

std::vector<std::string>& failing()
{
    static std::vector<std::string> list;
    return list;
}

// Records the call; returns 1 unless a test made this entry fail.
[[maybe_unused]] int called(const char* name, int command = 0)
{
    // Past 4,096 entries calls go unlogged, but the failure list below still decides the result.
    if (calls().size() < 4096)
        calls().push_back(std::string(name) + ":" + std::to_string(command));
    for (const auto& f : failing())
        if (f == name)
            return 0;
    return 1;
}

} // namespace

int placeholder_call_count() { return int(calls().size()); }
// The pointer holds only until the log next grows or is cleared.
const char* placeholder_call_at(int i) { return (i >= 0 && i < int(calls().size())) ? calls()[size_t(i)].c_str() : ""; }
void placeholder_calls_clear() { calls().clear(); }

void placeholder_fail(const char* name)
{
    if (!name)
        failing().clear();
    else
        failing().push_back(name);
}

