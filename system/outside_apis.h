// The export tables of the lobby and score-report libraries: one slot per export, named after it,
// filled by the program's binding only while its library is loaded (all null otherwise).
#pragma once
#include "platform/lobby/mlobby.h"
#include "platform/score/vxapi.h"

#define MD_API_SLOT(name) decltype(&::name) name;
struct lobby_api_table {
    MD_LOBBY_EXPORTS(MD_API_SLOT)
};
struct vx_api_table {
    MD_VX_EXPORTS(MD_API_SLOT)
};
#undef MD_API_SLOT

extern lobby_api_table lobby_api;
extern vx_api_table vx_api;
