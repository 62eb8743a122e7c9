// Seeds for the settings-file parser: a complete file and damaged ones.
#include "tools/mkfixture/fixture.h"

#include <string>

namespace {

// Writes six small settings texts as parser seeds, from a full set of keys to broken values. Each
// text goes through put, which takes its bytes as spelled, so carriage returns and a missing last
// newline are part of the seed.
void put(const std::string& dir, const char* name, const std::string& text)
{
    fixture_write_file(dir + "/" + name, fixture_bytes(text.begin(), text.end()));
}

void make_settings_seeds(const std::string& dir)
{
    put(dir, "complete.ini",
        "# murkdepth settings\nWindowX=dword:0\nLoRes=dword:1\nPrimaryFreq=dword:22050\n"
        "EnableLightMode=binary:00\nChatKey=binary:14\nMyServerName=sz:murk-depth\nShipName=sz:player\n"
        "axiskeys=binary:00 cb cd 00 00 c8 d0 00 01 2a 00 00 01 38 00 00 01 38 00 00 00 1e 2c 00\n"
        "Tracks=binary:01 02 03 04 05 06 07 08 00 00 00 00 00 00\n");
    put(dir, "escapes.ini", "ShipName=sz:a\\\\b\\x41\\x7f\nOther=sz:\\xff\\x01\n");
    // The values sit at the edges: the lowest 32-bit signed number, all 32 bits set, one past
    // that, and a sign without digits.
    put(dir, "numbers.ini", "A=dword:-2147483648\nB=dword:0xFFFFFFFF\nC=dword:4294967296\nD=dword:-\n");
    put(dir, "truncated.ini", "LoRes=dword:1\naxiskeys=binary:00 cb c");
    put(dir, "wrong-types.ini", "LoRes=sz:1\nChatKey=dword:20\nShipName=binary:41 42\nX=qword:1\n");
    put(dir, "crlf.ini", "LoRes=dword:0\r\nFullScreen = dword: 1 \r\n;comment\r\n");
}

} // namespace

MKFIXTURE_SEEDS("settings", make_settings_seeds);
