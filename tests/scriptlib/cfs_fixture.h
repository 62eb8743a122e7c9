// Shared fixture of the container tests: a private temporary folder, a container in it, and
// helpers to write and read whole files through the exports.
#pragma once
#include "scriptlib/cfs.h"
#include "tests/scriptlib/cfsck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

// Gives each test its own temporary folder and container path, and wraps the cfs exports in
// whole-file helpers. make() creates the container and mounts it; mount() and unmount() keep the
// list of mounted paths in step, and TearDown unmounts what is left on it before deleting the
// folder. The file helpers work on paths inside the container, so a mount has to come first. A
// fatal check inside a helper ends that helper, not the test that called it.
class CfsTest : public ::testing::Test {
public:
    std::string dir;
    std::string vfs;
    std::vector<std::string> mounted;

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterized tests have slashes in their names, which would otherwise turn into nested
        // folders.
        for (char& ch : name)
            if (ch == '/')
                ch = '_';
        dir = ::testing::TempDir() + "cfs-" + std::to_string(::getpid()) + "-" + name;
        // cfs_make_new_fs refuses a path that exists, so a container left by an earlier process
        // with the same id has to go first.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        vfs = dir + "/c.vfs";
        cfs_clear_aspect();
    }

    void TearDown() override
    {
        for (const auto& p : mounted)
            cfs_umount(p.c_str());
        cfs_clear_aspect();
        std::filesystem::remove_all(dir);
    }

    // Creates and mounts the test container.
    void make(int B = 1024, int S = 102400, int C = 1024)
    {
        ASSERT_EQ(cfs_make_new_fs(vfs.c_str(), B, S, C), 0);
        mount();
    }
    void mount(const std::string& p = "")
    {
        std::string path = p.empty() ? vfs : p;
        ASSERT_GE(cfs_mount(path.c_str()), 0) << path;
        mounted.push_back(path);
    }
    void unmount(const std::string& p = "")
    {
        std::string path = p.empty() ? vfs : p;
        ASSERT_EQ(cfs_umount(path.c_str()), 0);
        // Reached only after a successful unmount; otherwise the path stays listed and TearDown
        // tries it again.
        std::erase(mounted, path);
    }
    void remount()
    {
        unmount();
        mount();
    }
    void expect_clean(cfsck_options opt = {})
    {
        auto errs = cfsck(vfs, opt);
        for (const auto& e : errs)
            ADD_FAILURE() << "cfsck: " << e;
    }

    static std::vector<uint8_t> pattern(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        // The + 1 gives seed 0 the state 1; from state 0 the xorshift steps below would yield
        // nothing but zeros. The same size and seed rebuild the same bytes, so a test can compare
        // against a second call.
        uint32_t x = seed * 2654435761u + 1;
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = uint8_t(x);
        }
        return v;
    }
    static bool put(const std::string& path, const std::vector<uint8_t>& data, int mode = CFS_O_WRITE)
    {
        CfsOpenFile* f = cfs_open(path.c_str(), mode);
        if (!f)
            return false;
        int n = data.empty() ? 0 : cfs_write(data.data(), 1, int(data.size()), f);
        // The close result counts as well, since bytes still held by the handle can reach the
        // container as late as this.
        int c = cfs_close(f);
        return n == int(data.size()) && c == 0;
    }
    static bool put(const std::string& path, const std::string& s, int mode = CFS_O_WRITE)
    {
        return put(path, std::vector<uint8_t>(s.begin(), s.end()), mode);
    }
    // Whole contents, or nullopt-like failure flag.
    static std::vector<uint8_t> get(const std::string& path, bool* ok = nullptr)
    {
        std::vector<uint8_t> out;
        CfsOpenFile* f = cfs_open(path.c_str(), CFS_O_READ);
        // Tells a file that cannot be opened from an empty one; both return no bytes.
        if (ok)
            *ok = f != nullptr;
        if (!f)
            return out;
        // 3000 is no multiple of a 512 or 1024 byte block, so reads of longer files start and end
        // inside blocks.
        uint8_t buf[3000];
        int n;
        while ((n = cfs_read(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        cfs_close(f);
        return out;
    }
    static std::string gets(const std::string& path)
    {
        auto v = get(path);
        return std::string(v.begin(), v.end());
    }
    static std::vector<std::string> list(const std::string& path)
    {
        std::vector<std::string> names;
        CfsDir* d = cfs_opendir(path.c_str());
        // An empty list means the directory did not open, as even an empty directory lists "." and
        // "..".
        if (!d)
            return names;
        while (CfsDirEntry* e = cfs_readdir(d))
            names.emplace_back(e->name);
        cfs_closedir(d);
        return names;
    }
    static CfsCnode status(const std::string& path)
    {
        CfsCnode c{};
        EXPECT_EQ(cfs_cnode(path.c_str(), &c), 0) << path;
        return c;
    }
};
