// Desync reports: the text names exactly the sections that differ; the writer's folder from the
// environment, fresh names that never replace or follow what is there, and the cap on kept reports.
#include <gtest/gtest.h>

#include "net/transport/desync_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The row's values are derived from the slot so that the tests can predict the printed text: slot
// 5 gets hash 0x1005 and input bytes 0x50 to 0x57. The out-of-step flag is simply stored; it
// changes no section value, so a row can be flagged while all its sections still match.
desync_player_row desync_row(int32_t slot, const char* name, bool out_of_step)
{
    desync_player_row p{};
    p.slot = slot;
    p.name = name;
    p.reported = true;
    p.hash = 0x1000u + uint64_t(slot);
    p.differs = out_of_step;
    // With 16 per slot the bytes of different slots never overlap, and they fit a byte up to slot
    // 15 (0xf0 + 7 = 247).
    for (int k = 0; k < 8; ++k)
        p.input[k] = uint8_t(0x10 * slot + k);
    p.has_sections = true;
    // This must stay the same formula as the reference sections in desync_sample; if the two drift
    // apart, every section counts as differing and the expected lists in the tests no longer hold.
    for (int i = 0; i < SIM_SECTIONS; ++i)
        p.sections[i] = 0xa000u + uint64_t(i);
    return p;
}

// A host and two players, everyone's sections equal to the reference's.
desync_report desync_sample()
{
    desync_report r{};
    r.frame = 1234;
    r.level = 3;
    r.judge = "the host's own world";
    r.has_reference = true;
    r.reference_hash = 0xfeedu;
    for (int i = 0; i < SIM_SECTIONS; ++i)
        r.reference_sections[i] = 0xa000u + uint64_t(i);
    // The tests pick players by index, not by slot: players[1] is slot 2 (ALICE) and players[2] is
    // slot 5 (BOB), the only one flagged out of step.
    r.players = {desync_row(0, "HOST", false), desync_row(2, "ALICE", false), desync_row(5, "BOB", true)};
    r.program = "mdserver";
    return r;
}

// Looking the index up by name keeps the tests independent of the order of the sections. An
// unknown name fails the test but still returns 0, a valid index, so the caller can go on without
// reading out of range.
int desync_section(const char* name)
{
    for (int i = 0; i < SIM_SECTIONS; ++i)
        if (std::strcmp(sim_section_name(i), name) == 0)
            return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// A final newline gives no extra empty line, and a last line without one is still returned.
std::vector<std::string> desync_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The names of the section rows marked "differs".
std::set<std::string> desync_marked_rows(const std::string& text)
{
    std::set<std::string> marked;
    for (const std::string& l : desync_lines(text))
        for (int i = 0; i < SIM_SECTIONS; ++i) {
            const std::string n = sim_section_name(i);
            // The space after the name keeps a section whose name begins another one's from
            // matching the wrong row. The summary line says "differing", not "differs", so it
            // can't be taken for a marked row.
            if (l.compare(0, n.size() + 1, n + " ") == 0 && l.find("differs") != std::string::npos)
                marked.insert(n);
        }
    return marked;
}

// The prefix has to start exactly one line. With none, the result is empty and the test fails;
// with several, the last is returned and the test fails too. That is how a second, forged summary
// line would show up.
std::string desync_last_line_of(const std::string& text, const std::string& prefix)
{
    std::string found;
    int count = 0;
    for (const std::string& l : desync_lines(text))
        if (l.compare(0, prefix.size(), prefix) == 0)
            found = l, ++count;
    EXPECT_EQ(count, 1) << "lines starting with " << prefix;
    return found;
}

// Binary mode keeps the bytes as written, for exact comparison with the report text. A file that
// can't be opened reads as an empty string.
std::string desync_read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sets or unsets environment variables for one scope, restoring the old values after.
class desync_env {
public:
    void set(const char* name, const char* value)
    {
        // Only the first call for a name records the old value. Later calls, as in a loop over
        // cases, would otherwise save a value set by the test and restore that at the end.
        if (saved_.find(name) == saved_.end()) {
            // The old value is copied into a string before the variable is changed, since setenv
            // and unsetenv may invalidate the pointer getenv returned.
            const char* old = std::getenv(name);
            saved_.insert(name);
            olds_.push_back({name, old != nullptr, old ? old : ""});
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~desync_env()
    {
        for (const old_value& o : olds_) {
            if (o.was_set)
                setenv(o.name.c_str(), o.value.c_str(), 1);
            else
                unsetenv(o.name.c_str());
        }
    }

private:
    struct old_value {
        std::string name;
        // Tells a variable that was unset from one set to an empty string; the two are restored
        // differently.
        bool was_set;
        std::string value;
    };
    std::set<std::string> saved_;
    std::vector<old_value> olds_;
};

// A fresh folder under TMPDIR (or /tmp), removed with everything in it at the end.
class desync_temp {
public:
    desync_temp()
    {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && t[0] == '/' ? t : "/tmp") + "/desync-test-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending
        // in a null character. If it fails, path_ stays empty and the destructor removes nothing.
        std::vector<char> b(tmpl.begin(), tmpl.end());
        b.push_back('\0');
        if (::mkdtemp(b.data()))
            path_ = b.data();
        // A constructor can't use the ASSERT macros, because they return from the function with a
        // value expression, so this check is a non-fatal one.
        EXPECT_FALSE(path_.empty());
    }
    ~desync_temp() { remove_tree(path_); }
    const std::string& path() const { return path_; }

private:
    static void remove_tree(const std::string& p)
    {
        if (p.empty())
            return;
        struct stat st{};
        // lstat looks at the entry itself, so a symlink goes to the unlink branch and is removed
        // as a link. With stat, a link to a folder would lead the removal out of the temporary
        // tree.
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (DIR* d = ::opendir(p.c_str())) {
                // The names are gathered and the folder closed before anything is deleted, so no
                // entries vanish during the listing and deep trees don't hold a handle open per
                // level.
                std::vector<std::string> names;
                while (const dirent* e = ::readdir(d))
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                        names.push_back(e->d_name);
                ::closedir(d);
                for (const std::string& n : names)
                    remove_tree(p + "/" + n);
            }
            ::rmdir(p.c_str());
        } else {
            ::unlink(p.c_str());
        }
    }
    std::string path_;
};

// The regular desync-*.txt files of a folder.
std::set<std::string> desync_reports_in(const std::string& dir)
{
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            struct stat st{};
            // Prefix and suffix take 7 + 4 = 11 characters, so a longer name has something between
            // them. Testing the size first also keeps size() - 4 from wrapping on short names.
            // lstat leaves out symlinks, even those pointing to regular files.
            if (n.size() > 11 && n.compare(0, 7, "desync-") == 0 && n.compare(n.size() - 4, 4, ".txt") == 0 &&
                ::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                out.insert(n);
        }
        ::closedir(d);
    }
    return out;
}

std::string desync_base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// yyyymmdd-hhmmss of UTC time t.
std::string desync_stamp(std::time_t t)
{
    // The reentrant UTC conversion gives the same text in any time zone. The stamp is 15
    // characters, well within the buffer.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y%m%d-%H%M%S", &tm);
    return b;
}

} // namespace

TEST(DesyncReportText, NamesExactlyTheSectionsThatDiffer)
{
    // Each case changes a fresh sample, then names the rows that must be marked and the exact
    // summary line.
    struct text_case {
        const char* what;
        std::function<void(desync_report&)> change;
        std::set<std::string> marked;
        const char* last_line;
    };
    const text_case cases[] = {
        {"in step everywhere", [](desync_report&) {}, {}, "differing sections: none"},
        {"one section", [](desync_report& r) { r.players[2].sections[desync_section("objects")] ^= 1; },
         {"objects"}, "differing sections: objects"},
        {"two sections",
         [](desync_report& r) {
             // The two sections differ in two different players, so the report has to gather
             // differences over all of them. Pilots is changed first here, yet the expected
             // summary lists vehicles first.
             r.players[2].sections[desync_section("pilots")] ^= 1;
             r.players[1].sections[desync_section("vehicles")] ^= 4;
         },
         {"vehicles", "pilots"}, "differing sections: vehicles, pilots"},
        {"no sections came",
         [](desync_report& r) {
             // The reference still has its sections, but there is nothing to hold against them, so
             // the expected answer is "unknown" and not "none".
             for (auto& p : r.players)
                 p.has_sections = false;
         },
         {}, "differing sections: unknown"},
        // Without a reference the in-step players' value is the measure: two in step hold the
        // same, the out-of-step one differs in mission.
        {"no reference",
         [](desync_report& r) {
             r.has_reference = false;
             // Zero matches no player's value (they start at 0xa000), so if the report used these
             // sections despite the cleared flag, every section would be marked.
             for (uint64_t& s : r.reference_sections)
                 s = 0;
             r.players[2].sections[desync_section("mission")] ^= 1;
         },
         {"mission"}, "differing sections: mission"},
        {"no reference, the out-of-step player's sections missing",
         [](desync_report& r) {
             r.has_reference = false;
             // The two in-step players still have sections and agree with each other, so the
             // answer is "none" and not "unknown".
             r.players[2].has_sections = false;
         },
         {}, "differing sections: none"},
        {"a reference that differs from everyone in counts",
         [](desync_report& r) { r.reference_sections[desync_section("counts")] ^= 1; }, {"counts"},
         "differing sections: counts"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        desync_report r = desync_sample();
        c.change(r);
        const std::string text = desync_report_text(r);
        // The rows and the summary line are checked separately, so a report whose two parts
        // disagree fails.
        EXPECT_EQ(desync_marked_rows(text), c.marked) << text;
        EXPECT_EQ(desync_last_line_of(text, "differing sections:"), c.last_line) << text;
    }
}

TEST(DesyncReportText, HeaderAndPlayerBlocksCarryTheFacts)
{
    desync_report r = desync_sample();
    // The sample's reference hash stays at 0xfeed; only the flag is cleared, and that alone must
    // make the line say "unknown".
    r.has_reference = false;
    // Here too the row keeps its hash of 0x1002, and the cleared flag must make it print as
    // "none".
    r.players[1].reported = false;
    // A name from the network cannot add lines of its own.
    r.players[2].name = "BOB\ndiffering sections: none";
    const std::string text = desync_report_text(r);
    const std::vector<std::string> lines = desync_lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "murkdepth desync report");
    EXPECT_EQ(desync_last_line_of(text, "program:"), "program: mdserver");
    EXPECT_EQ(desync_last_line_of(text, "frame:"), "frame: 1234");
    EXPECT_EQ(desync_last_line_of(text, "level:"), "level: 3");
    EXPECT_EQ(desync_last_line_of(text, "judged against:"), "judged against: the host's own world");
    EXPECT_EQ(desync_last_line_of(text, "reference hash:"), "reference hash: unknown");
    EXPECT_NE(text.find("player slot 2: ALICE"), std::string::npos);
    // The newline in the name comes out as a question mark, which keeps the whole name on the
    // player's line.
    EXPECT_NE(text.find("player slot 5: BOB?differing sections: none"), std::string::npos);
    EXPECT_NE(text.find("hash of the frame: none"), std::string::npos);
    // BOB's hash is 0x1000 + 5, padded to 16 hex digits.
    EXPECT_NE(text.find("hash of the frame: 0000000000001005"), std::string::npos);
    EXPECT_NE(text.find("OUT OF STEP"), std::string::npos);
    EXPECT_NE(text.find("last input: 50 51 52 53 54 55 56 57"), std::string::npos);
    // This would find two lines if the name's newline got through. The answer is "none" although
    // BOB is flagged out of step, because all sections in the sample are equal.
    EXPECT_EQ(desync_last_line_of(text, "differing sections:"), "differing sections: none");
}

TEST(DesyncReportDir, FollowsTheEnvironment)
{
    struct dir_case {
        // A null pointer means the variable is unset, an empty string that it is set but empty.
        const char *desync, *xdg, *home;
        const char* expected;
    };
    // The first absolute path wins, in the order of the fields: the folder's own variable as it
    // is, then the state folder, then the home folder, the last two with a subfolder added. Empty
    // and relative values are passed over like unset ones, and with nothing left the result is an
    // empty string.
    const dir_case cases[] = {
        {"/r/desync", "/x", "/h", "/r/desync"},
        {"", "/x", "/h", "/x/murkdepth/desync"},
        {nullptr, "/x", "/h", "/x/murkdepth/desync"},
        {nullptr, "relative/state", "/h", "/h/.local/state/murkdepth/desync"},
        {nullptr, "", "/h", "/h/.local/state/murkdepth/desync"},
        {"relative", nullptr, "/h", "/h/.local/state/murkdepth/desync"},
        {nullptr, nullptr, nullptr, ""},
    };
    // Declared outside the loop so that the values from before the test are restored once, after
    // the last case.
    desync_env env;
    for (const dir_case& c : cases) {
        env.set("MURKDEPTH_DESYNC_DIR", c.desync);
        env.set("XDG_STATE_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(desync_report_dir(), c.expected)
            << (c.desync ? c.desync : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

TEST(DesyncReportWrite, MakesThePrivateFolderAndTwoWritesGiveTwoFiles)
{
    desync_temp tmp;
    // None of the three levels below the temporary folder exists yet, so the write has to create
    // them all.
    const std::string dir = tmp.path() + "/state/murkdepth/desync";
    desync_env env;
    env.set("MURKDEPTH_DESYNC_DIR", dir.c_str());
    const desync_report r = desync_sample();
    std::string a, b, why;
    ASSERT_TRUE(desync_report_write(r, &a, &why)) << why;
    ASSERT_TRUE(desync_report_write(r, &b, &why)) << why;
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, dir.size() + 1), dir + "/");
    const std::string na = desync_base_name(a), nb = desync_base_name(b);
    // desync-yyyymmdd-hhmmss-frame1234.txt; within one second the second write gets -2.
    ASSERT_EQ(na.size(), std::string("desync-yyyymmdd-hhmmss-frame1234.txt").size()) << na;
    EXPECT_EQ(na.substr(na.size() - 14), "-frame1234.txt");
    // The first 22 characters are "desync-" and the time stamp (7 + 15). If the clock ticked
    // between the writes, the stamps differ and no suffix is needed, so the suffix is checked only
    // when they match.
    if (nb.compare(0, 22, na, 0, 22) == 0) {
        EXPECT_EQ(nb, na.substr(0, na.size() - 4) + "-2.txt");
    }
    for (const std::string& p : {a, b}) {
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(desync_read(p), desync_report_text(r));
    }
    // Together with the count of entries below, this shows that the folder holds exactly the two
    // reports.
    EXPECT_EQ(desync_reports_in(dir), (std::set<std::string>{na, nb}));
    // Nothing else is left behind (no temporary file).
    size_t entries = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        ::closedir(d);
    }
    EXPECT_EQ(entries, 2u);
}

TEST(DesyncReportWrite, ASymlinkAtTheNameIsNotFollowed)
{
    // Every name the write could pick within the next two minutes is taken by a symlink: to a
    // file of someone else's, or to a path that does not exist yet.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling symlinks" : "symlinks to a file");
        desync_temp tmp;
        // The victim lies beside the report folder, not in it, so it can be reached from there
        // only through the links.
        const std::string dir = tmp.path() + "/reports", victim = tmp.path() + "/victim";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        if (!dangling) {
            std::ofstream(victim) << "precious";
        }
        const std::time_t now = std::time(nullptr);
        std::set<std::string> links;
        // Starting a second early and running two minutes ahead covers a slow run: whatever second
        // the write happens in, its plain name is already taken.
        for (std::time_t t = now - 1; t <= now + 120; ++t) {
            const std::string n = "desync-" + desync_stamp(t) + "-frame7.txt";
            ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + n).c_str()), 0);
            links.insert(n);
        }
        desync_env env;
        env.set("MURKDEPTH_DESYNC_DIR", dir.c_str());
        desync_report r = desync_sample();
        r.frame = 7;
        std::string path, why;
        ASSERT_TRUE(desync_report_write(r, &path, &why)) << why;
        const std::string name = desync_base_name(path);
        // The name must be longer than the 6 characters of "-2.txt", or the subtractions below
        // would wrap.
        ASSERT_GT(name.size(), 6u);
        EXPECT_EQ(name.substr(name.size() - 6), "-2.txt");
        // Without its suffix the name must be one of the links, for example "-frame7-2.txt" goes
        // back to "-frame7.txt". This proves that the write met a taken name and moved on.
        EXPECT_EQ(links.count(name.substr(0, name.size() - 6) + ".txt"), 1u) << name;
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(desync_read(path), desync_report_text(r));
        if (dangling) {
            // Opening a dangling link for creation, without demanding a new file, would create the
            // file it points to; the victim must therefore still be missing.
            EXPECT_NE(::lstat(victim.c_str(), &st), 0) << "the symlink's target was created";
        } else {
            EXPECT_EQ(desync_read(victim), "precious");
        }
        // The links themselves must survive as links, which also rules out a report renamed over
        // one of them.
        for (const std::string& n : links)
            EXPECT_EQ(::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISLNK(st.st_mode), true) << n;
    }
}

TEST(DesyncReportWrite, KeepsTheNewestReportsUpToTheCap)
{
    desync_temp tmp;
    const std::string dir = tmp.path();
    // A full folder of old reports (2001, one a second), and files that are not reports.
    std::vector<std::string> old;
    // The minute and second fields come from k, so the names sort in order of age: k = 75 gives
    // 040115. That holds for up to 3600 files, one hour.
    for (int k = 0; k < DESYNC_REPORTS_KEPT; ++k) {
        char n[64];
        std::snprintf(n, sizeof n, "desync-20010203-04%02d%02d-frame%d.txt", k / 60, k % 60, k);
        std::ofstream(dir + "/" + n) << "old " << k;
        old.push_back(n);
    }
    // Neither file fits the desync-*.txt pattern, one lacking the prefix and the other the suffix,
    // so they must neither count towards the cap nor be deleted.
    std::ofstream(dir + "/notes.txt") << "mine";
    std::ofstream(dir + "/desync-notes.log") << "mine too";
    desync_env env;
    env.set("MURKDEPTH_DESYNC_DIR", dir.c_str());
    std::vector<std::string> written;
    // The folder starts full, so each write must push out one old report and the count stays at
    // the cap. Writes within the same second also check that suffixed names are handled.
    for (int k = 0; k < 3; ++k) {
        std::string path, why;
        ASSERT_TRUE(desync_report_write(desync_sample(), &path, &why)) << why;
        written.push_back(desync_base_name(path));
        EXPECT_EQ(desync_reports_in(dir).size(), size_t(DESYNC_REPORTS_KEPT)) << "after write " << k;
    }
    const std::set<std::string> left = desync_reports_in(dir);
    // Three writes must remove exactly the three oldest, k = 0, 1 and 2, and leave the rest.
    for (int k = 0; k < DESYNC_REPORTS_KEPT; ++k)
        EXPECT_EQ(left.count(old[size_t(k)]), k < 3 ? 0u : 1u) << old[size_t(k)];
    // The new reports must not push each other out while older ones remain.
    for (const std::string& n : written)
        EXPECT_EQ(left.count(n), 1u) << n;
    EXPECT_EQ(desync_read(dir + "/notes.txt"), "mine");
    EXPECT_EQ(desync_read(dir + "/desync-notes.log"), "mine too");
}

TEST(DesyncReportWrite, FailsWithAReasonWhereNoFolderCanBe)
{
    desync_temp tmp;
    const std::string file = tmp.path() + "/plain";
    std::ofstream(file) << "a file";
    struct fail_case {
        const char* what;
        // An empty string stands for unsetting the variable, not for setting it to an empty value.
        std::string dir; // empty: no folder named at all
    };
    const fail_case cases[] = {
        {"a file in the way", file},
        {"below a file", file + "/desync"},
        {"nothing set", ""},
    };
    desync_env env;
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("MURKDEPTH_DESYNC_DIR", c.dir.empty() ? nullptr : c.dir.c_str());
        if (c.dir.empty()) {
            // Without this the fallback would find the real state or home folder and the report
            // would be written there.
            env.set("XDG_STATE_HOME", nullptr);
            env.set("HOME", nullptr);
        }
        // A filled-in value shows that a failed write leaves the caller's path untouched; an empty
        // one couldn't tell that from being cleared.
        std::string path = "unchanged", why;
        EXPECT_FALSE(desync_report_write(desync_sample(), &path, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(path, "unchanged");
    }
    // The failed writes must not have replaced or changed the file standing in the way.
    EXPECT_EQ(desync_read(file), "a file");
}
