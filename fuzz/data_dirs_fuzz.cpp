// Fuzz target: the data-folder search and the game's path lookup under a folder. The input is up
// to six fields separated by NUL bytes: the --data folder, $MURKDEPTH_DATA, $XDG_DATA_HOME,
// $XDG_DATA_DIRS, $HOME and a path to look up, which is looked up in a temporary folder of the
// target's own and in its data folders, whose pack is spelt in different cases
// ("lower/gamedata/pack0.dat", "Mixed/GameData/Pack0.Dat", "upper/GAMEDATA/PACK0.DAT"), and in a
// folder without one ("empty"). (The working folder stays: libFuzzer writes its corpus there.)
// Checks: the search folders are none empty and none twice, the environment's XDG entries are
// absolute; the data folder is one of them, and when not the first it holds the pack; a path that
// resolves exists, never came through "..", and stays under the folder it was looked up in.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void make_file(const std::string& path)
{
    for (size_t i = 0; (i = path.find('/', i + 1)) != std::string::npos;)
        ::mkdir(path.substr(0, i).c_str(), 0700);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fputs("pack", f);
        std::fclose(f);
    }
}

char root[] = "/tmp/md_fuzz_data_XXXXXX";

bool setup()
{
    if (!::mkdtemp(root))
        std::abort();
    std::atexit([] { std::filesystem::remove_all(root); });
    const std::string r = root;
    make_file(r + "/lower/gamedata/pack0.dat");
    make_file(r + "/Mixed/GameData/Pack0.Dat");
    make_file(r + "/upper/GAMEDATA/PACK0.DAT");
    make_file(r + "/upper/LEVELS/Level1.LVL");
    ::mkdir((r + "/empty").c_str(), 0700);
    return true;
}

void set_or_unset(const char* name, const std::string& value)
{
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    (void)ready;
    if (size > 2048)
        return 0;
    std::vector<std::string> f(6);
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (++k == f.size())
                break;
            continue;
        }
        f[k] += char(data[i]);
    }
    plat_data_dir_set_option(f[0]);
    set_or_unset("MURKDEPTH_DATA", f[1]);
    set_or_unset("XDG_DATA_HOME", f[2]);
    set_or_unset("XDG_DATA_DIRS", f[3]);
    set_or_unset("HOME", f[4]);

    const std::vector<std::string> dirs = plat_data_search_dirs();
    if (dirs.empty())
        std::abort();
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (dirs[i].empty() || std::count(dirs.begin(), dirs.end(), dirs[i]) != 1)
            std::abort();
    }
    // Only --data, $MURKDEPTH_DATA, the user's own folder under a relative $HOME and the working
    // folder may be relative: the XDG entries and the program's own are absolute.
    const std::string user = (f[4].empty() ? std::string(".") : f[4]) + "/.local/share/murkdepth";
    for (const std::string& d : dirs)
        if (d[0] != '/' && d != f[0] && d != f[1] && d != "." && d != user)
            std::abort();
    const std::string chosen = plat_data_dir();
    const auto at = std::find(dirs.begin(), dirs.end(), chosen);
    if (at == dirs.end() || (at != dirs.begin() && !plat_folder_holds_pack(chosen)))
        std::abort();

    // A path under the target's folders (absolute paths are another matter: the whole file system,
    // not this target's).
    const std::string& rel = f[5];
    if (rel.empty() || rel[0] == '/' || rel[0] == '\\')
        return 0;
    const std::string r = root;
    for (const std::string& base : {r, r + "/upper", r + "/Mixed", r + "/empty"}) {
        std::string out;
        if (!plat_resolve_path(base, rel.c_str(), out))
            continue;
        if (!exists(out) || (out != base && out.rfind(base + "/", 0) != 0) || out.find("/../") != std::string::npos ||
            (out.size() >= 3 && out.compare(out.size() - 3, 3, "/..") == 0))
            std::abort();
    }
    return 0;
}
