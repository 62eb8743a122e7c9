// Any bytes as the data pack: open it, look names up and read every entry.
#include "pack/pack.h"
#include "system/pixel.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Empty until the first input; later inputs in the same process reuse the path.
std::string pack_path;

// The process id in the directory name keeps fuzzers running in parallel from overwriting each
// other's pack.
void setup()
{
    std::string dir = "/tmp/mdfuzz-pack-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/GAMEDATA").c_str(), 0700);
    setenv("MURKDEPTH_DATA", dir.c_str(), 1);
    pack_path = dir + "/GAMEDATA/PACK0.DAT";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (pack_path.empty())
        setup();
    FILE* f = std::fopen(pack_path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, so the whole input is in the file before the pack is
    // opened.
    std::fclose(f);

    if (pack_open_close(1) != 1)
        return 0;
    static std::vector<uint8_t> buf(1 << 16);
    char probe[][12] = {"game.lev", "GAME.LEV", "a", "zzzz", "a_b.txt"};
    for (auto& name : probe) {
        pack_find(name);
        pack_read(name, buf.data(), uint32_t(buf.size()));
    }
    // The input's length picks the pixel format for the reads below: 101 bytes sets the flag, 100
    // clears it.
    display_is_565 = (size & 1) != 0;
    int n = pack_entry_count();
    // The cap of 64 entries bounds the time one input can take, however many the pack lists.
    for (int i = 0; i < n && i < 64; ++i) {
        const char* name = pack_entry_at(i)->name;
        pack_file_size(name);
        pack_read_sprite(name, buf.data(), uint32_t(buf.size()));
        pack_read_picture(name, buf.data(), uint32_t(buf.size()));
        pack_read_part(name, buf.data(), 1, 2);
    }
    pack_open_close(2);
    return 0;
}
