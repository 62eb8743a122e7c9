// The online-service client's interface as libvxapi.so exports it. The game calls VXStartup,
// VXScoreBeginReport, VXScoreReportInt, VXScoreEndReport and VXShutdown; each report is
// appended as one JSON line to plat_user_data_dir()/scores.jsonl.
#pragma once
#include <cstdint>

#define VXAPI_API extern "C" __attribute__((visibility("default")))

// Results: 0 success.
enum : int { VX_OK = 0, VX_NOT_STARTED = 1, VX_NO_REPORT = 2, VX_BAD_ARGUMENT = 3, VX_WRITE_FAILED = 4,
             VX_REPORT_FULL = 5, VX_UNSUPPORTED = 6 };

constexpr const char* VX_SCORE_FILE = "scores.jsonl";
// Entries one report may hold; further ones are refused with VX_REPORT_FULL.
constexpr int VX_MAX_REPORT_ENTRIES = 1024;

VXAPI_API int VXStartup(void);
VXAPI_API int VXShutdown(void);
VXAPI_API int VXIsInitialized(void);
VXAPI_API int VXGetLastError(void);
VXAPI_API int VXSetLastError(int error);
VXAPI_API int VXScoreBeginReport(void);
VXAPI_API int VXScoreReportInt(const char* player_name, const char* key, int32_t value);
VXAPI_API int VXScoreReportString(const char* player_name, const char* key, const char* value);
VXAPI_API int VXScoreEndReport(void);

// The exports the game never calls.
#define MD_VX_UNUSED_EXPORTS(X)                                                                                     \
    X(VXGetGameSettingLong) X(VXGetGameSettingString) X(VXSetGameSettingLong) X(VXSetGameSettingString)           \
    X(VXGetPlayerIndex) X(VXGetPlayerName) X(VXGetScenario) X(VXGetTimeLimit) X(VXGetTimeLimitHMS)                \
    X(VXIsModerator) X(VXIsChallengeGame) X(VXScoreReport)

#define MD_VX_DECLARE_UNUSED(name) VXAPI_API int name(void);
MD_VX_UNUSED_EXPORTS(MD_VX_DECLARE_UNUSED)
#undef MD_VX_DECLARE_UNUSED

// Every export, in the order the game binds them.
#define MD_VX_EXPORTS(X)                                                                                            \
    X(VXStartup) X(VXShutdown) X(VXIsInitialized) X(VXGetLastError) X(VXSetLastError) X(VXGetGameSettingLong)     \
    X(VXGetGameSettingString) X(VXSetGameSettingLong) X(VXSetGameSettingString) X(VXGetPlayerIndex)               \
    X(VXGetPlayerName) X(VXGetScenario) X(VXGetTimeLimit) X(VXGetTimeLimitHMS) X(VXIsModerator)                   \
    X(VXIsChallengeGame) X(VXScoreBeginReport) X(VXScoreReport) X(VXScoreReportInt) X(VXScoreReportString)        \
    X(VXScoreEndReport)

constexpr int MD_VX_EXPORT_COUNT = 21;
