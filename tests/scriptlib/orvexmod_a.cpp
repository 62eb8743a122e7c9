// Test module A: two replacement routines, a disable routine that counts its calls in the host,
// and resources of its own.
#include "scriptlib/orvex.h"

#include <dlfcn.h>

#define MOD_API extern "C" __attribute__((visibility("default")))

MOD_API int mod_a_one()
{
    return 1001;
}

MOD_API int mod_a_two()
{
    return 1002;
}

MOD_API void mod_a_disable()
{
    if (auto* calls = static_cast<int*>(::dlsym(RTLD_DEFAULT, "testhost_disable_calls")))
        ++*calls;
}

extern "C" {
__attribute__((visibility("default"))) OrvexResource orvex_resources[] = {
    {3, 101, "mod-a-icon", 11},
    {6, 7, "mod-a-text", 11},
    {0, 0, nullptr, 0},
};
}
