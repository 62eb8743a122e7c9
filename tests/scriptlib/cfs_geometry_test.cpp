// Containers of every block size the format allows, read back by a reader written from the
// format alone (cfs_tree) and the checker: names added until directories span several blocks
// (or chunks of a block), removed in patterns that take first records of blocks and empty whole
// blocks, added again, renamed, and a file reaching into the indirect level.
#include "tests/scriptlib/cfs_fixture.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

struct Geo {
    int B, S, C;
    int names; // enough for /d to span several blocks, or several chunks of one block
};

class CfsGeometry : public CfsTest, public ::testing::WithParamInterface<Geo> {
protected:
    std::map<std::string, std::string> model; // path -> contents, "<dir>" for directories

    // The container as the independent reader sees it, and its invariants, with the container
    // unmounted; the library's own listing of /d agrees.
    void check(const char* when)
    {
        SCOPED_TRACE(when);
        std::set<std::string> listed;
        for (const auto& n : list("/d"))
            if (n != "." && n != "..")
                listed.insert("/d/" + n);
        unmount();
        expect_clean();
        auto tree = cfs_tree(vfs);
        EXPECT_EQ(tree.size(), model.size());
        for (const auto& [path, data] : model) {
            auto it = tree.find(path);
            if (it == tree.end()) {
                ADD_FAILURE() << "missing " << path;
                continue;
            }
            EXPECT_EQ(it->second.size(), data.size()) << path;
            EXPECT_TRUE(it->second == data) << path;
        }
        for (const auto& [path, data] : tree)
            if (!model.count(path))
                ADD_FAILURE() << "listed but removed: " << path;
        std::set<std::string> want;
        for (const auto& [path, data] : model) {
            std::string p = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
            if (p.size() > 3 && p.rfind("/d/", 0) == 0 && p.find('/', 3) == std::string::npos)
                want.insert(p);
        }
        for (const auto& p : listed)
            EXPECT_TRUE(want.count(p)) << "the library lists " << p;
        for (const auto& p : want)
            EXPECT_TRUE(listed.count(p)) << "the library does not list " << p;
        mount();
    }
    static std::string name(int i)
    {
        return "/d/n" + std::to_string(i) + "_" + std::string(size_t(i * 37 % 196), 'x');
    }
    void link_name(int i, const std::string& target)
    {
        ASSERT_EQ(cfs_link(target.c_str(), name(i).c_str()), 0) << i;
        model[name(i)] = model[target];
    }
    void remove_name(const std::string& path)
    {
        ASSERT_EQ(cfs_remove(path.c_str()), 0) << path;
        model.erase(path);
    }
};

TEST_P(CfsGeometry, NamesAndFilesReadBackThroughAnIndependentReader)
{
    const Geo g = GetParam();
    make(g.B, g.S, g.C);
    model["/d/"] = "<dir>";
    model["/d/sub/"] = "<dir>";
    ASSERT_EQ(cfs_mkdir("/d", 0), 0);
    ASSERT_EQ(cfs_mkdir("/d/sub", 0), 0);
    // A file into the single-indirect level, and a few small ones the names link to.
    auto big = pattern(size_t(16) * size_t(g.B) + 100, 7);
    ASSERT_TRUE(put("/big", big));
    model["/big"] = std::string(big.begin(), big.end());
    const std::vector<std::string> targets = {"/d/sub/t0", "/d/sub/t1", "/d/sub/t2", "/d/sub/t3"};
    for (size_t t = 0; t < targets.size(); ++t) {
        std::string text = "target " + std::to_string(t) + std::string(t * 100, 'q');
        ASSERT_TRUE(put(targets[t], text));
        model[targets[t]] = text;
    }
    // Names of 16 to 216 bytes, about 110 bytes of records each.
    const int kNames = g.names;
    for (int i = 0; i < kNames; ++i)
        link_name(i, targets[size_t(i) % targets.size()]);
    const uint32_t full_size = status("/d").disk.size;
    EXPECT_GT(full_size, uint32_t(kNames) * 100);
    check("added");

    for (int i = 0; i < kNames; ++i)
        if (i % 3 != 0)
            remove_name(name(i));
    check("two of three removed");

    // Runs of names, so that whole blocks (and chunks) empty and first records go.
    for (int i = 0; i < kNames; ++i)
        if (i % 3 == 0 && (i / 30) % 2 == 0)
            remove_name(name(i));
    check("runs removed");

    for (int i = kNames; i < kNames + kNames / 4; ++i)
        link_name(i, targets[0]);
    ASSERT_EQ(cfs_rename(name(kNames).c_str(), "/d/n_renamed"), 0);
    model["/d/n_renamed"] = model[name(kNames)];
    model.erase(name(kNames));
    EXPECT_LE(status("/d").disk.size, full_size);
    remount();
    check("added again and renamed");

    // Every name goes, in an order that empties the directory from its end.
    std::vector<std::string> all;
    for (const auto& [path, data] : model)
        if (path.rfind("/d/n", 0) == 0 && path.find('/', 3) == std::string::npos)
            all.push_back(path);
    std::sort(all.begin(), all.end(), std::greater<>());
    for (const auto& p : all)
        remove_name(p);
    check("emptied");
    EXPECT_EQ(list("/d"), (std::vector<std::string>{".", "..", "sub"}));
    for (const auto& t : targets)
        remove_name(t);
    ASSERT_EQ(cfs_rmdir("/d/sub"), 0);
    model.erase("/d/sub/");
    ASSERT_EQ(cfs_rmdir("/d"), 0);
    model.erase("/d/");
    check("directories removed");
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, CfsGeometry,
    ::testing::Values(Geo{512, 512 * 2000, 512, 600}, Geo{1024, 1024 * 400, 1024, 600},
                      Geo{65024, 65024 * 40, 65024, 600}, Geo{65536, 65536 * 40, 65536, 600},
                      Geo{524288, 524288 * 34, 524288, 60}),
    [](const ::testing::TestParamInfo<Geo>& info) { return "B" + std::to_string(info.param.B); });

} // namespace
