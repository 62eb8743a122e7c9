// Aspects, locks and the data codec.
#include "tests/scriptlib/cfs_fixture.h"

#include <random>

namespace {

// Runs each name through cfs_declare_aspect() and checks the return code, cfs_errno and the aspect
// left current. 255 characters is the longest name accepted; 256 fails with the length error, not
// the name error.
TEST_F(CfsTest, AspectNames)
{
    EXPECT_STREQ(cfs_current_aspect(), "public");
    struct { std::string name; int rc, err; } cases[] = {
        {"x", 0, 0},
        {std::string(255, '~'), 0, 0},
        {std::string(256, 'a'), -1, CFS_EASPECTLEN},
        {"a\tb", -1, CFS_EASPECTNAME},
        {"\xe9t\xe9", -1, CFS_EASPECTNAME},
        {"a/b", -1, CFS_EASPECTNAME}, // would reach into other directories
        {"..", -1, CFS_EASPECTNAME},
        {".", -1, CFS_EASPECTNAME},
        {"", -1, CFS_EASPECTNAME},
    };
    for (auto& c : cases) {
        // Back to "public" first, so that after a rejected name the check below does not depend on
        // the case before it.
        cfs_clear_aspect();
        cfs_errno = 0;
        EXPECT_EQ(cfs_declare_aspect(c.name.c_str()), c.rc) << c.name;
        EXPECT_EQ(cfs_errno, c.err) << c.name;
        EXPECT_STREQ(cfs_current_aspect(), c.rc == 0 ? c.name.c_str() : "public");
    }
    // Declaring "public" by name has the same effect as cfs_clear_aspect().
    ASSERT_EQ(cfs_declare_aspect("x"), 0);
    ASSERT_EQ(cfs_declare_aspect("public"), 0);
    EXPECT_STREQ(cfs_current_aspect(), "public");
}

// The first write under x makes /f itself the aspect directory (mode 0xA000) and stores the data
// in /f/x (mode 0x6000). After that the plain path /f leads to the version of the current aspect.
TEST_F(CfsTest, WritingUnderAnAspectCreatesAnAspectDirectory)
{
    make();
    ASSERT_EQ(cfs_declare_aspect("x"), 0);
    ASSERT_TRUE(put("/f", "version x"));
    EXPECT_EQ(gets("/f"), "version x");
    cfs_clear_aspect();
    CfsCnode st = status("/f");
    EXPECT_EQ(st.disk.mode, 0xA000);
    EXPECT_EQ(status("/f/x").disk.mode, 0x6000);
    // Starts as true, so the false expected below has to come from get().
    bool ok = true;
    get("/f", &ok);
    EXPECT_FALSE(ok); // no public version yet
    ASSERT_TRUE(put("/f", "public one"));
    EXPECT_EQ(gets("/f"), "public one");
    EXPECT_EQ(status("/f/public").disk.mode, 0x6000);
    // Going back to x shows that the public write left this version alone.
    ASSERT_EQ(cfs_declare_aspect("x"), 0);
    EXPECT_EQ(gets("/f"), "version x");
    ASSERT_TRUE(put("/f", "+", CFS_O_APPEND));
    EXPECT_EQ(gets("/f"), "version x+");
    // Under another aspect a missing version reads as missing.
    ASSERT_EQ(cfs_declare_aspect("y"), 0);
    get("/f", &ok);
    EXPECT_FALSE(ok);
    cfs_clear_aspect();
    // Aspect directories are not listed with opendir and hold no new directories.
    EXPECT_EQ(cfs_opendir("/f"), nullptr);
    EXPECT_EQ(cfs_mkdir("/f/sub", 0), -1);
    remount();
    expect_clean();
}

TEST_F(CfsTest, PlainFileIsConvertedOnTheFirstWriteUnderAnAspect)
{
    make();
    ASSERT_TRUE(put("/f", "old contents"));
    ASSERT_EQ(cfs_declare_aspect("x"), 0);
    // This open returns null but still converts /f: the old contents then read back as version x,
    // and the next write under x succeeds.
    EXPECT_EQ(cfs_open("/f", CFS_O_WRITE), nullptr);
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/f$$$", &st), -1);
    EXPECT_EQ(gets("/f"), "old contents"); // now version x
    ASSERT_TRUE(put("/f", "new x"));
    EXPECT_EQ(gets("/f"), "new x");
    cfs_clear_aspect();
    // The old contents went to x alone, so /f is now an aspect directory without a public version.
    EXPECT_EQ(status("/f").disk.mode, 0xA000);
    bool ok = true;
    get("/f", &ok);
    EXPECT_FALSE(ok);
    remount();
    expect_clean();
}

// Unlike a write, a read under x leaves the plain /f at mode 0x4000 and does not fall back to its
// contents. A missing /g stays missing.
TEST_F(CfsTest, ReadUnderAnAspectNeverCreatesOrConverts)
{
    make();
    ASSERT_TRUE(put("/f", "plain"));
    ASSERT_EQ(cfs_declare_aspect("x"), 0);
    bool ok = true;
    get("/f", &ok);
    EXPECT_FALSE(ok);
    get("/g", &ok);
    EXPECT_FALSE(ok);
    cfs_clear_aspect();
    EXPECT_EQ(status("/f").disk.mode, 0x4000);
    EXPECT_EQ(gets("/f"), "plain");
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/g", &st), -1);
}

// Reading a plain file under x fails, but removing it there works and takes away the name itself.
TEST_F(CfsTest, RemoveUnderAnAspectRemovesThePlainFile)
{
    make();
    ASSERT_TRUE(put("/f", "plain"));
    ASSERT_EQ(cfs_declare_aspect("x"), 0);
    EXPECT_EQ(cfs_remove("/f"), 0);
    cfs_clear_aspect();
    CfsCnode st{};
    EXPECT_EQ(cfs_cnode("/f", &st), -1);
    remount();
    expect_clean();
}

TEST_F(CfsTest, SharedLocksUpgradeAndBlockWriters)
{
    make();
    ASSERT_TRUE(put("/f", "abc"));
    CfsOpenFile* a = cfs_open("/f", CFS_O_UPDATE);
    CfsOpenFile* b = cfs_open("/f", CFS_O_UPDATE);
    CfsOpenFile* c = cfs_open("/f", CFS_O_UPDATE);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(cfs_lock(a, 1), 0);
    EXPECT_EQ(cfs_lock(b, 1), 0);
    CfsCnode st = status("/f");
    // The count is kept per file, so it adds up the locks of a and b.
    EXPECT_EQ(st.shared_locks, 2);
    // cfs_locktype() reports the file's lock even through c, which holds none; cfs_has_lock()
    // answers for the handle.
    EXPECT_EQ(cfs_locktype(c), 1);
    EXPECT_EQ(cfs_has_lock(c), 0);
    EXPECT_EQ(cfs_has_lock(a), 1);
    // The upgrade is refused while b also shares the lock, and works once b has released it.
    EXPECT_EQ(cfs_lock(a, 2), -1);
    EXPECT_EQ(cfs_errno, CFS_ESHLOCKED);
    EXPECT_EQ(cfs_write("x", 1, 1, c), -1);
    EXPECT_EQ(cfs_errno, CFS_EWRLOCKED);
    EXPECT_EQ(cfs_write("x", 1, 1, a), 1); // holders write
    EXPECT_EQ(cfs_truncate(c), -1);         // truncation needs the exclusive lock
    EXPECT_EQ(cfs_lock(b, 0), 0);
    EXPECT_EQ(cfs_lock(a, 2), 0);
    EXPECT_EQ(cfs_locktype(b), 2);
    EXPECT_EQ(cfs_lock(b, 1), -1);
    EXPECT_EQ(cfs_errno, CFS_EXLOCKED);
    EXPECT_EQ(cfs_lock(a, 1), 0); // exclusive holder asking for shared ends with shared, count 1
    EXPECT_EQ(cfs_locktype(a), 1);
    EXPECT_EQ(status("/f").shared_locks, 1);
    EXPECT_EQ(cfs_lock(a, 5), -1);
    EXPECT_EQ(cfs_errno, CFS_ELOCKTYPE);
    EXPECT_EQ(cfs_lock(a, 0), 0);
    EXPECT_EQ(cfs_locktype(a), 0);
    // With no lock left c may write. Its refused write did not move its position, so "y" replaces
    // the "x" written by a at offset 0: "abc", "xbc", "ybc".
    EXPECT_EQ(cfs_write("y", 1, 1, c), 1);
    cfs_close(a);
    cfs_close(b);
    cfs_close(c);
    EXPECT_EQ(gets("/f"), "ybc");
}

// Closing a does not release its exclusive lock, because b still keeps the cnode in use. Both
// handles must be closed before a new one can write.
TEST_F(CfsTest, LockOutlivesItsHandleUntilTheCnodeIsDropped)
{
    make();
    ASSERT_TRUE(put("/f", "abc"));
    CfsOpenFile* a = cfs_open("/f", CFS_O_UPDATE);
    CfsOpenFile* b = cfs_open("/f", CFS_O_UPDATE);
    ASSERT_EQ(cfs_lock(a, 2), 0);
    cfs_close(a);
    EXPECT_EQ(cfs_write("z", 1, 1, b), -1); // stale lock
    EXPECT_EQ(cfs_errno, CFS_EWRLOCKED);
    cfs_close(b);
    b = cfs_open("/f", CFS_O_UPDATE); // last reference went: lock gone
    EXPECT_EQ(cfs_write("z", 1, 1, b), 1);
    cfs_close(b);
    EXPECT_EQ(gets("/f"), "zbc");
}

TEST_F(CfsTest, CodecRoundTripsAndIsNotPlainText)
{
    make();
    // A fixed seed gives the same lengths and bytes on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> s(rng() % 3000);
        for (auto& b : s)
            b = uint8_t(rng());
        CfsOpenFile* f = cfs_open("/enc", CFS_O_WRITE);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(cfs_encode_write(s.data(), 1, int(s.size()), f), int(s.size()));
        cfs_close(f);
        f = cfs_open("/enc", CFS_O_READ);
        // Ten bytes more than were written, so leftovers from a longer earlier round would show up
        // as a larger count.
        std::vector<uint8_t> back(s.size() + 10);
        // Decoding an empty file returns -1, which is mapped to 0 to match s.size(); any other
        // result becomes -5, which no size can equal.
        int n = s.empty() ? (cfs_decode_read(back.data(), 1, 10, f) == -1 ? 0 : -5)
                          : cfs_decode_read(back.data(), 1, int(back.size()), f);
        cfs_close(f);
        ASSERT_EQ(n, int(s.size()));
        back.resize(size_t(n));
        EXPECT_EQ(back, s);
    }
    CfsOpenFile* f = cfs_open("/enc", CFS_O_WRITE);
    ASSERT_EQ(cfs_encode_write("(display 1)", 1, 11, f), 11);
    cfs_close(f);
    // gets() reads the stored bytes without decoding: they differ from the text but are still 11,
    // so the codec adds no header or padding.
    EXPECT_NE(gets("/enc"), "(display 1)");
    EXPECT_EQ(gets("/enc").size(), 11u);
}

} // namespace
