// mkfixture: writes the demo data pack (and the data-folder files beside it) or the fuzz seeds.
//   mkfixture demo <data folder>    -> <data folder>/GAMEDATA/PACK0.DAT and the data-folder files
//   mkfixture seeds <folder>        -> <folder>/<fuzz target>/... for every registered target
#include "tools/mkfixture/fixture.h"

#include "platform/files.h"
#include "shell/images.h"
#include "tools/mkpack/packbuild.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Registration objects append generators to two lists as they are constructed, and main then runs
// one list or the other. Each list is a static inside a function, so it exists by the first
// registration whichever source file's statics are initialised first. Demo generators fill one
// shared output in memory, which is checked and then written as loose files and a pack. Seed
// generators instead write their own files into a folder made for their target.
std::vector<std::pair<const char*, demo_generator>>& demo_list()
{
    static std::vector<std::pair<const char*, demo_generator>> list;
    return list;
}

std::vector<std::pair<const char*, seed_generator>>& seed_list()
{
    static std::vector<std::pair<const char*, seed_generator>> list;
    return list;
}

bool write_demo(const std::string& dir)
{
    fixture_output out;
    for (auto& [name, fn] : demo_list())
        fn(out);
    // Nothing the game would misread is written.
    std::string problems;
    // The check runs before the first write, so a rejected pack leaves the disk untouched.
    if (!demo_pack_check(out, problems)) {
        std::fprintf(stderr, "mkfixture: the demo pack fails its readers' checks:\n%s", problems.c_str());
        return false;
    }
    for (auto& [rel, bytes] : out.data_files) {
        std::string path = dir + "/" + rel;
        // The path holds at least the slash added above, so rfind finds one: "out" with "A/B.TXT"
        // gives the folder "out/A".
        std::string folder = path.substr(0, path.rfind('/'));
        if (!plat_make_dirs(folder)) {
            std::fprintf(stderr, "mkfixture: cannot create %s\n", folder.c_str());
            return false;
        }
        fixture_write_file(path, bytes);
    }
    std::vector<pack_input_file> files;
    for (auto& [name, bytes] : out.pack_files)
        files.push_back({name, bytes});
    if (!plat_make_dirs(dir + "/GAMEDATA"))
        return false;
    std::string err;
    // The loose files are already on disk here, so a failed build leaves them behind.
    if (!pack_build(files, dir + "/GAMEDATA/PACK0.DAT", err)) {
        std::fprintf(stderr, "mkfixture: %s\n", err.c_str());
        return false;
    }
    return true;
}

bool write_seeds(const std::string& dir)
{
    for (auto& [target, fn] : seed_list()) {
        std::string sub = dir + "/" + target;
        // The folder must exist before the generator runs, because fixture_write_file creates
        // none.
        if (!plat_make_dirs(sub)) {
            std::fprintf(stderr, "mkfixture: cannot create %s\n", sub.c_str());
            return false;
        }
        fn(sub);
    }
    return true;
}

} // namespace

demo_registration::demo_registration(const char* name, demo_generator fn)
{
    demo_list().emplace_back(name, fn);
}

seed_registration::seed_registration(const char* target, seed_generator fn)
{
    seed_list().emplace_back(target, fn);
}

// Ends the program on failure, so generators need no error checks. Empty input still creates an
// empty file.
void fixture_write_file(const std::string& path, const fixture_bytes& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())) {
        std::fprintf(stderr, "mkfixture: cannot write %s\n", path.c_str());
        if (f)
            std::fclose(f);
        std::exit(1);
    }
    // Buffered bytes may reach the disk only at close, so a full disk can first show up here.
    if (std::fclose(f) != 0) {
        std::fprintf(stderr, "mkfixture: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Low byte first on any host: 0x07E0 is stored as E0 07.
void fixture_put_u16(fixture_bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void fixture_put_u32(fixture_bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

void fixture_put_f32(fixture_bytes& b, float v)
{
    uint32_t u;
    // Copies the bit pattern without converting the value: 1.0f becomes 0x3F800000, stored as 00
    // 00 80 3F.
    std::memcpy(&u, &v, 4);
    fixture_put_u32(b, u);
}

fixture_bytes fixture_sprite(const std::vector<uint16_t>& px, int w, int h, uint32_t header0)
{
    fixture_bytes out(64 * 1024);
    // Encodes into the 64 KiB buffer, then trims it to the length the encoder returns.
    out.resize(sprite_encode(px.data(), w, h, w, 0, header0, out.data(), uint32_t(out.size())));
    return out;
}

fixture_bytes fixture_words(std::initializer_list<uint32_t> ws)
{
    fixture_bytes b;
    for (uint32_t w : ws)
        fixture_put_u32(b, w);
    return b;
}

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "demo") != 0 && std::strcmp(argv[1], "seeds") != 0)) {
        std::fprintf(stderr, "usage: mkfixture demo <data folder> | mkfixture seeds <folder>\n");
        return 2;
    }
    bool ok = std::strcmp(argv[1], "demo") == 0 ? write_demo(argv[2]) : write_seeds(argv[2]);
    return ok ? 0 : 1;
}
