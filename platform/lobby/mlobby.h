// The lobby library's interface as libmlobby.so exports it. The game calls MLobbyInit,
// MPLoadGameDef, MPJoinGame, MPGetMPAddr, MPFindServer, MPLeaveGame and MLobbyDestroy; the other
// exports exist so that the binding finds every name and answer MP_LOBBY_UNSUPPORTED.
#pragma once
#include <cstdint>

#define MLOBBY_API extern "C" __attribute__((visibility("default")))

// Results: 0 success, anything else a failure.
enum : int { MP_LOBBY_OK = 0, MP_LOBBY_ERROR = 1, MP_LOBBY_BAD_ARGUMENT = 2, MP_LOBBY_NO_GAME = 3,
             MP_LOBBY_NO_SERVER = 4, MP_LOBBY_UNSUPPORTED = 5 };

// The game definition MPLoadGameDef fills (1,100 bytes).
constexpr int MLOBBY_GAME_DEF_SIZE = 1100;
constexpr int MLOBBY_DEF_GAME_HANDLE = 0;     // uint16, little-endian
constexpr int MLOBBY_DEF_MP_ADDR = 4;         // uint32 MPADDR, kept there by the caller
constexpr int MLOBBY_DEF_GAME_NAME = 8;       // 28 bytes, NUL-terminated
constexpr int MLOBBY_DEF_PLAYER_NAME = 36;    // 64 bytes, NUL-terminated
constexpr int MLOBBY_DEF_PLAYER_NAME_SIZE = 64;
constexpr int MLOBBY_DEF_SERVER = 100;        // 128 bytes: the server address as text
constexpr int MLOBBY_DEF_SERVER_SIZE = 128;

// The lobby's own settings file in the settings folder, and its values.
constexpr const char* MLOBBY_SETTINGS_FILE = "lobby.ini";
constexpr const char* MLOBBY_DEFAULT_SERVER = "udp/127.0.0.1/2000";
constexpr const char* MLOBBY_DEFAULT_PLAYER = "player";
// ListServices: the list services to find a server through ("udp/HOST/PORT", several separated
// by spaces or commas; none by default: no public service is built in). GameName: the listed
// game to join ("" the nearest with room). With no server listed, ServerAddress is taken.
constexpr int MLOBBY_LIST_TEXT_SIZE = 512;
// The waits for the lists and the ping are the time-out table's (NetListQueryMs, NetListPingMs).

MLOBBY_API int MLobbyInit(void);
MLOBBY_API int MLobbyDestroy(void);
MLOBBY_API int MPLoadGameDef(void* game_def, int size);
MLOBBY_API uint16_t MPJoinGame(uint16_t game_handle, const char* player_name);
MLOBBY_API int MPLeaveGame(uint16_t game_handle);
MLOBBY_API uint32_t MPGetMPAddr(uint16_t game_handle);
// Fills the 16-byte transport address of the game server (element 0 = u16 protocol (3 udp, 2 tcp),
// u16 port and the IPv4 address in network order): the one the list services name, else
// ServerAddress ("proto/a.b.c.d/port"). The name the game passes ("mdserver") is the kind of
// server, not a game's name.
MLOBBY_API uint16_t MPFindServer(uint16_t game_handle, const char* server_name, void* tladdr16);

// The exports the game never calls.
#define MD_LOBBY_UNUSED_EXPORTS(X)                                                                                  \
    X(MPGetMyIPText) X(MPGetMyHostName) X(MPSaveGameDef) X(MPEnumGULPs) X(MPCreateGULP) X(MPCreateGULP_MC)         \
    X(MPCreateGULP_SI) X(MPCreateGULP_CS) X(MPQueryGULP) X(MPEnumPlayers) X(MPQueryPlayer) X(MPGetNameByAddr)      \
    X(MPOpenGULP) X(MPOpenSpeechGULP) X(MPCloseSpeechGULP) X(MPCloseGULP) X(MPWriteGULP) X(MPReadGULP)            \
    X(MPResetGULPMeter) X(MPGetGULPMeter) X(MPSpeechHandler) X(MPOpenPhrase) X(MPSendPhraseData) X(MPClosePhrase) \
    X(MPSpeechInX) X(MPSpeechIn) X(MPIsReadyToPlay) X(MPGetCodecInfo) X(MPGetQueueInfo) X(MPLoadBinaryObject)     \
    X(MPSaveBinaryObject) X(MPOpenPhraseRQ) X(MPClosePhraseRQ) X(MPSendPhraseDataRQ) X(MPQueueSpeech)             \
    X(MPResetCompression) X(MPCompressSpeech) X(MPDecompressSpeech) X(MPGetCodecParameters) X(MPSetTrace)         \
    X(MPAbort) X(MPError) X(MPWarn) X(MPInfo) X(MPDebug) X(MPTraceMsg) X(MLobbyVersion) X(MPPingSession)          \
    X(MPPingGame) X(MPPingGULP) X(MPPingMPTlAddr) X(MPEnableJoinLeaveNotification)                                \
    X(MPDisableJoinLeaveNotification) X(strmcpy) X(MPIsDataReady) X(MPIPX_DoPeriodicUpdate)                       \
    X(MPIPX_GetMachineInfo) X(MPIPX_GetNumberRemoteMachine) X(MPIPX_GetLocalAdr) X(MPDisplayError)                \
    X(MPLogReturnVal) X(MPLogAPICall) X(MPGetLastError) X(MPGetErrorText) X(MPMessageHandler)                     \
    X(MPEnableAutoErrorMessageBoxes) X(MPEnumServers) X(MPQueryServer)

#define MD_LOBBY_DECLARE_UNUSED(name) MLOBBY_API int name(void);
MD_LOBBY_UNUSED_EXPORTS(MD_LOBBY_DECLARE_UNUSED)
#undef MD_LOBBY_DECLARE_UNUSED

// Every export, in the order the game binds them.
#define MD_LOBBY_EXPORTS(X)                                                                                         \
    X(MLobbyInit) X(MLobbyDestroy) X(MPGetMyIPText) X(MPGetMyHostName) X(MPSaveGameDef) X(MPLoadGameDef)           \
    X(MPJoinGame) X(MPLeaveGame) X(MPGetMPAddr) X(MPEnumGULPs) X(MPCreateGULP) X(MPCreateGULP_MC)                 \
    X(MPCreateGULP_SI) X(MPCreateGULP_CS) X(MPQueryGULP) X(MPEnumPlayers) X(MPQueryPlayer) X(MPGetNameByAddr)      \
    X(MPOpenGULP) X(MPOpenSpeechGULP) X(MPCloseSpeechGULP) X(MPCloseGULP) X(MPWriteGULP) X(MPReadGULP)            \
    X(MPResetGULPMeter) X(MPGetGULPMeter) X(MPSpeechHandler) X(MPOpenPhrase) X(MPSendPhraseData) X(MPClosePhrase) \
    X(MPSpeechInX) X(MPSpeechIn) X(MPIsReadyToPlay) X(MPGetCodecInfo) X(MPGetQueueInfo) X(MPLoadBinaryObject)     \
    X(MPSaveBinaryObject) X(MPOpenPhraseRQ) X(MPClosePhraseRQ) X(MPSendPhraseDataRQ) X(MPQueueSpeech)             \
    X(MPResetCompression) X(MPCompressSpeech) X(MPDecompressSpeech) X(MPGetCodecParameters) X(MPSetTrace)         \
    X(MPAbort) X(MPError) X(MPWarn) X(MPInfo) X(MPDebug) X(MPTraceMsg) X(MLobbyVersion) X(MPPingSession)          \
    X(MPPingGame) X(MPPingGULP) X(MPPingMPTlAddr) X(MPEnableJoinLeaveNotification)                                \
    X(MPDisableJoinLeaveNotification) X(strmcpy) X(MPIsDataReady) X(MPIPX_DoPeriodicUpdate)                       \
    X(MPIPX_GetMachineInfo) X(MPIPX_GetNumberRemoteMachine) X(MPIPX_GetLocalAdr) X(MPDisplayError)                \
    X(MPLogReturnVal) X(MPLogAPICall) X(MPGetLastError) X(MPGetErrorText) X(MPMessageHandler)                     \
    X(MPEnableAutoErrorMessageBoxes) X(MPEnumServers) X(MPQueryServer) X(MPFindServer)

constexpr int MD_LOBBY_EXPORT_COUNT = 75;
