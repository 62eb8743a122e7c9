// Fuzz target: the lobby library's settings file (lobby.ini in the settings folder) on any bytes,
// read as MLobbyInit reads it, then the game definition and the server it names. The file lives in
// a temporary folder of the target's own ($MURKDEPTH_CONFIG). The list services it names are not
// asked (nothing leaves the process): the target empties them after its checks, so that
// MPFindServer takes ServerAddress as it does when no service lists a server.
// Checks: the texts kept are terminated within their fields; a server address taken is a UDP or
// TCP address with a port of 1-65535 and an IPv4 address.
#include "platform/lobby/mlobby.cpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

[[noreturn]] void lobby_fail(const char* what)
{
    std::fprintf(stderr, "lobby_ini_fuzz: %s\n", what);
    std::abort();
}

const std::string& lobby_folder()
{
    static const std::string folder = [] {
        char name[] = "/tmp/lobby_ini_fuzz.XXXXXX";
        if (!::mkdtemp(name))
            lobby_fail("no temporary folder");
        ::setenv("MURKDEPTH_CONFIG", name, 1);
        return std::string(name);
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = lobby_folder() + "/" + MLOBBY_SETTINGS_FILE;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        lobby_fail("cannot write the settings file");
    }
    MLobbyInit();
    if (!std::memchr(server_address, 0, sizeof server_address) || !std::memchr(player_name, 0, sizeof player_name))
        lobby_fail("a text kept without its terminator");
    uint8_t def[MLOBBY_GAME_DEF_SIZE];
    if (MPLoadGameDef(def, sizeof def) != MP_LOBBY_OK)
        lobby_fail("no game definition");
    if (!std::memchr(def + MLOBBY_DEF_SERVER, 0, MLOBBY_DEF_SERVER_SIZE) ||
        !std::memchr(def + MLOBBY_DEF_PLAYER_NAME, 0, MLOBBY_DEF_PLAYER_NAME_SIZE))
        lobby_fail("a game definition text without its terminator");
    list_services.clear();
    uint8_t address[16] = {};
    if (MPFindServer(GAME_HANDLE, "mdserver", address) == MP_LOBBY_OK) {
        const unsigned protocol = address[0] | address[1] << 8;
        if ((protocol != 2 && protocol != 3) || (address[2] == 0 && address[3] == 0))
            lobby_fail("a server address without a protocol or a port was taken");
    }
    MLobbyDestroy();
    return 0;
}
