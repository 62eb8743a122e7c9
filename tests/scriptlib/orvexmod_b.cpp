// Test module B: one replacement routine, no disable routine, resources of its own.
#include "scriptlib/orvex.h"

#define MOD_API extern "C" __attribute__((visibility("default")))

MOD_API int mod_b_one()
{
    return 2001;
}

extern "C" {
__attribute__((visibility("default"))) OrvexResource orvex_resources[] = {
    {3, 102, "mod-b-other", 12},
    {3, 101, "mod-b-icon", 11},
    {0, 0, nullptr, 0},
};
}
