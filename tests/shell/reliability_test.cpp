// The reliability run: the game started on the demo pack with one file damaged, for every file the
// game reads from its start through its first menu frames. The files come from a trace of the game
// on the undamaged pack (MURKDEPTH_PACK_TRACE), so a file the game starts to read is covered
// without editing this test. Each file is damaged each way outside data can be damaged: empty,
// cut short, and a header that lies. Every run ends either refused (exit code 1 and a line of the
// program's own naming the file) or used (the first screens run and the game quits with 0), as the
// table below says for the file's kind; no run may hang, crash or leave a sanitizer report.
#include "tests/shell/run_game.h"
#include "tests/support/demo_pack_variant.h"
#include "tests/support/temp_dir.h"

#include "pack/pack_format.h"
#include "system/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Main-loop passes of a run that is not refused: the menus, the attract world's first frames.
constexpr const char* PASSES = "12";

const std::string demo_pack = MD_BIN_DIR "/../data/GAMEDATA/PACK0.DAT";
const std::string game = MD_BIN_DIR "/murkdepth";
const std::string trace_cache = MD_BIN_DIR "/reliability_reads.txt";

enum class damage { empty, cut_short, lying_header };
const char* damage_name(damage d)
{
    return d == damage::empty ? "empty" : d == damage::cut_short ? "cut_short" : "lying_header";
}

enum class outcome { refused, used };

// What each kind of file meets. A file no rule names is refused whatever its damage (the rule: a
// damaged asset at start ends the game with exit code 1 and the file's name on stderr). Rules name
// a file or an extension; the first that matches holds.
struct kind_rule {
    const char* match;  // "name.ext" or ".ext"
    bool has_header;    // false: raw data with no header, so no lying-header case
    outcome empty, cut_short, lying_header;
    bool warns;         // a used file is named on stderr (a fallback)
};
constexpr outcome R = outcome::refused, U = outcome::used;
const kind_rule kind_rules[] = {
    // Loading pictures: the previous picture stays, the file is named.
    {"velmoratm.565", false, U, U, U, true},
    {"corvanetm.565", false, U, U, U, true},
    {"murkdepthtm.565", false, U, U, U, true},
    // Read only to see that it is there; its contents are not used.
    {"hiconv.565", false, R, U, U, false},
    // The top-down map's picture and palette: a flat map, the files named.
    {"seamap0.8bt", false, U, U, U, true},
    {"seamap0.pal", false, U, U, U, true},
    // Raw PCM: a shorter sound plays shorter.
    {".snd", false, R, U, U, false},
    // Headerless tables, maps, pixels and texels: a lying header is only other data.
    {".565", false, R, R, U, false},
    {".lev", false, R, R, U, false},
    {".ter", false, R, R, U, false},
    {".cel", false, R, R, U, false},
    {".32a", false, R, R, U, false},
    {".sw", false, R, R, U, false},
    {".8bt", false, R, R, U, false},
    {".4bt", false, R, R, U, false},
    {".pal", false, R, R, U, false},
    {".dat", false, R, R, U, false},
    // Framed run masks: a frame table of all ones is the format's own "no mask" mark for the
    // first four frames (those frames draw nothing); cut short, they are refused.
    {"explode.msk", true, R, R, U, false},
    {"expflare.msk", true, R, R, U, false},
    {"smoke.msk", true, R, R, U, false},
};

const kind_rule* rule_for(const std::string& name)
{
    const std::string ext = name.substr(name.rfind('.'));
    for (const kind_rule& r : kind_rules)
        if (name == r.match || ext == r.match)
            return &r;
    return nullptr;
}

outcome expected(const std::string& name, damage d)
{
    const kind_rule* r = rule_for(name);
    if (!r)
        return outcome::refused;
    return d == damage::empty ? r->empty : d == damage::cut_short ? r->cut_short : r->lying_header;
}

bool has_header(const std::string& name)
{
    const kind_rule* r = rule_for(name);
    return !r || r->has_header;
}

bool warns(const std::string& name)
{
    const kind_rule* r = rule_for(name);
    return r && r->warns;
}

std::vector<uint8_t> read_range(const std::string& path, uint64_t offset, size_t count)
{
    std::vector<uint8_t> out(count);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    const size_t n = std::fseek(f, long(offset), SEEK_SET) == 0 ? std::fread(out.data(), 1, count, f) : 0;
    std::fclose(f);
    out.resize(n);
    return out;
}

// The demo pack's directory: name -> (offset, size). Only the directory is read.
std::map<std::string, std::pair<uint32_t, uint32_t>> pack_directory()
{
    std::map<std::string, std::pair<uint32_t, uint32_t>> dir;
    struct stat st {};
    if (::stat(demo_pack.c_str(), &st) != 0 || st.st_size < 4)
        return dir;
    const std::vector<uint8_t> tail = read_range(demo_pack, uint64_t(st.st_size) - 4, 4);
    if (tail.size() != 4)
        return dir;
    const uint32_t dir_bytes = get_le32(tail.data());
    if (uint64_t(dir_bytes) + 4 > uint64_t(st.st_size))
        return dir;
    const std::vector<uint8_t> raw = read_range(demo_pack, uint64_t(st.st_size) - 4 - dir_bytes, dir_bytes);
    for (size_t at = 0; at + PACK_ENTRY_BYTES <= raw.size(); at += PACK_ENTRY_BYTES) {
        pack_dir_entry e;
        pack_entry_decode(raw.data() + at, e);
        dir[e.name] = {e.offset, e.size};
    }
    return dir;
}

int64_t mtime(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -1;
}

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

std::vector<std::string> game_env(const std::string& data, const std::string& home)
{
    return {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "MURK_PRESENT_WAIT=0", "MURKDEPTH_DATA=" + data,
            "MURKDEPTH_CONFIG=" + home + "/config", "XDG_DATA_HOME=" + home + "/share",
            "MURKDEPTH_DIALOG_LOG=" + home + "/boxes.log", std::string("MURKDEPTH_QUIT_AFTER_PASSES=") + PASSES};
}

// The files the game reads on the undamaged pack, traced once per build of the game and the pack
// (the cache beside the test programs; every case process reads it).
std::vector<std::string> traced_reads()
{
    const int64_t cached = mtime(trace_cache);
    if (cached < 0 || cached < mtime(game) || cached < mtime(demo_pack)) {
        temp_dir home;
        const std::string trace = home.path() + "/trace.txt";
        std::vector<std::string> env = game_env(MD_BIN_DIR "/../data", home.path());
        env.push_back("MURKDEPTH_PACK_TRACE=" + trace);
        if (run_game(env, home.path() + "/stderr.txt", {"no3dfx"}) != 0)
            return {};
        // Written whole, then renamed: parallel cases never read half a list.
        const std::string tmp = trace_cache + "." + std::to_string(getpid());
        if (std::rename(trace.c_str(), tmp.c_str()) != 0 || std::rename(tmp.c_str(), trace_cache.c_str()) != 0)
            return lines_of(trace);
    }
    return lines_of(trace_cache);
}

struct damage_case {
    std::string file;  // as the pack's directory names it
    damage kind;
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << '"' << c.file << "\" " << damage_name(c.kind); }

// Every traced file (the full run, MD_RELIABILITY_FULL), or per kind (extension) the first and the
// last file the game reads: the kinds' readers, at both ends of the start (the run of `make test`).
std::vector<std::string> chosen_files(const std::vector<std::string>& reads)
{
#ifdef MD_RELIABILITY_FULL
    return reads;
#else
    std::map<std::string, std::vector<std::string>> by_kind;
    for (const std::string& name : reads)
        by_kind[name.substr(name.rfind('.') + 1)].push_back(name);
    std::vector<std::string> out;
    for (const std::string& name : reads) {
        const auto& kind = by_kind[name.substr(name.rfind('.') + 1)];
        if (name == kind.front() || name == kind.back() || (rule_for(name) && rule_for(name)->match[0] != '.'))
            out.push_back(name);
    }
    return out;
#endif
}

std::vector<damage_case> generated_cases()
{
    std::vector<damage_case> cases;
    const auto dir = pack_directory();
    for (const std::string& name : chosen_files(traced_reads())) {
        const auto e = dir.find(name);
        if (e == dir.end())
            continue;
        const uint32_t size = e->second.second;
        cases.push_back({name, damage::empty});
        if (size >= 2)
            cases.push_back({name, damage::cut_short});
        if (size >= 8 && has_header(name))
            cases.push_back({name, damage::lying_header});
    }
    return cases;
}

// The damaged bytes: nothing; the first half; the first eight bytes (the counts, sizes or
// dimensions a header starts with) all ones, the rest as it was.
std::vector<uint8_t> damaged(const std::vector<uint8_t>& file, damage d)
{
    switch (d) {
    case damage::empty: return {};
    case damage::cut_short: return std::vector<uint8_t>(file.begin(), file.begin() + long(file.size() / 2));
    case damage::lying_header: {
        std::vector<uint8_t> out(file);
        std::fill(out.begin(), out.begin() + long(std::min<size_t>(8, out.size())), uint8_t(0xFF));
        return out;
    }
    }
    return file;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// A line of the program's own ("murkdepth: ...") naming the file in quotes (pack names ignore case).
bool names_file(const std::string& err, const std::string& file)
{
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("murkdepth: ", 0) == 0 && lower(line).find("\"" + file + "\"") != std::string::npos)
            return true;
    return false;
}

#ifndef MD_RELIABILITY_FULL
TEST(ReliabilityTrace, UndamagedPackRunsItsFirstScreensAndQuits)
{
    temp_dir home;
    const std::string err_path = home.path() + "/stderr.txt";
    EXPECT_EQ(run_game(game_env(MD_BIN_DIR "/../data", home.path()), err_path, {"no3dfx"}), 0)
        << read_file(err_path);
    // The start reads the level, its meshes, the sounds, the cockpit and the menus.
    const std::vector<std::string> reads = traced_reads();
    for (const char* must : {"game.lev", "laser.snd", "es cockpit.lcb", "mouse.lcc", "demomode.lcc", "ground.sw"})
        EXPECT_NE(std::find(reads.begin(), reads.end(), must), reads.end()) << must;
}
#endif

class Reliability : public ::testing::TestWithParam<damage_case> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Reliability);

TEST_P(Reliability, DamagedFileIsRefusedByNameOrUsedAsDocumented)
{
    const damage_case& c = GetParam();
    const auto dir = pack_directory();
    const auto e = dir.find(c.file);
    ASSERT_NE(e, dir.end());
    const std::vector<uint8_t> file = read_range(demo_pack, e->second.first, e->second.second);
    ASSERT_EQ(file.size(), e->second.second);
    const std::vector<uint8_t> bad = damaged(file, c.kind);

    temp_dir data, home;
    data.write("GAMEDATA/PACK0.DAT", "");
    ASSERT_TRUE(demo_pack_write_variant(data.path() + "/GAMEDATA/PACK0.DAT", c.file, &bad));
    const std::string err_path = home.path() + "/stderr.txt";
    const int code = run_game(game_env(data.path(), home.path()), err_path, {"no3dfx"});
    const std::string err = read_file(err_path);

    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    if (expected(c.file, c.kind) == outcome::refused) {
        EXPECT_EQ(code, 1) << err;
        EXPECT_TRUE(names_file(err, c.file)) << "stderr:\n" << err;
    } else {
        EXPECT_EQ(code, 0) << err;
        if (warns(c.file)) {
            EXPECT_TRUE(names_file(err, c.file)) << "stderr:\n" << err;
        }
    }
}

#ifdef MD_RELIABILITY_FULL
#define MD_RELIABILITY_PREFIX FullPack
#else
#define MD_RELIABILITY_PREFIX Pack
#endif
INSTANTIATE_TEST_SUITE_P(MD_RELIABILITY_PREFIX, Reliability, ::testing::ValuesIn(generated_cases()),
                         [](const ::testing::TestParamInfo<damage_case>& i) {
                             std::string n;
                             for (char ch : i.param.file)
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n + "_" + damage_name(i.param.kind);
                         });

} // namespace
