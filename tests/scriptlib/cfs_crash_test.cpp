// A writer process killed at random points: each time the container mounts, is consistent, and
// holds everything that was written and closed (or renamed, or removed) before the kill.
#include "tests/scriptlib/cfs_fixture.h"

#include <map>
#include <random>
#include <sstream>

#include <csignal>
#include <sys/wait.h>

namespace {

using Model = std::map<std::string, std::vector<uint8_t>>;

void say(int fd, const std::string& line)
{
    // One short write(2) per line: a line reaches the pipe whole or not at all.
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
}

bool write_new(const std::string& path, const std::vector<uint8_t>& data, int mode, std::mt19937& rng)
{
    CfsOpenFile* f = cfs_open(path.c_str(), mode);
    if (!f)
        return false;
    size_t off = 0;
    bool ok = true;
    while (ok && off < data.size()) {
        int n = int(std::min<size_t>(data.size() - off, 1 + rng() % 3000));
        ok = cfs_write(data.data() + off, 1, n, f) == n;
        off += size_t(n);
    }
    return cfs_close(f) == 0 && ok;
}

[[noreturn]] void child(const std::string& vfs, Model model, int round, int fd)
{
    std::mt19937 rng(uint32_t(1000 + round));
    if (cfs_mount(vfs.c_str()) < 0)
        _exit(3);
    for (int i = 0;; ++i) {
        size_t total = 0;
        for (auto& [p, v] : model)
            total += v.size();
        int op = int(rng() % 10);
        auto any = [&]() {
            auto it = model.begin();
            std::advance(it, long(rng() % model.size()));
            return it->first;
        };
        if (model.empty() || (op < 4 && total < 500000)) {
            std::string p = "/d" + std::to_string(rng() % 3) + "/r" + std::to_string(round) + "_" + std::to_string(i);
            uint32_t n = rng() % 20000, seed = rng();
            std::string args = p + " " + std::to_string(n) + " " + std::to_string(seed) + "\n";
            say(fd, "w " + args);
            if (write_new(p, CfsTest::pattern(n, seed), CFS_O_WRITE, rng)) {
                model[p] = CfsTest::pattern(n, seed);
                say(fd, "W " + args);
            }
        } else if (op < 6 && total < 500000) {
            std::string p = any();
            uint32_t n = 1 + rng() % 5000, seed = rng();
            std::string args = p + " " + std::to_string(n) + " " + std::to_string(seed) + "\n";
            say(fd, "a " + args);
            if (write_new(p, CfsTest::pattern(n, seed), CFS_O_APPEND, rng)) {
                auto add = CfsTest::pattern(n, seed);
                model[p].insert(model[p].end(), add.begin(), add.end());
                say(fd, "A " + args);
            }
        } else if (op < 8) {
            std::string p = any();
            say(fd, "r " + p + "\n");
            if (cfs_remove(p.c_str()) == 0) {
                model.erase(p);
                say(fd, "R " + p + "\n");
            }
        } else {
            std::string p = any();
            std::string q = "/d" + std::to_string(rng() % 3) + "/m" + std::to_string(round) + "_" + std::to_string(i);
            say(fd, "m " + p + " " + q + "\n");
            if (cfs_rename(p.c_str(), q.c_str()) == 0) {
                model[q] = model[p];
                model.erase(p);
                say(fd, "M " + p + " " + q + "\n");
            }
        }
    }
}

TEST_F(CfsTest, KilledWriterLosesNothingSynced)
{
    make(1024, 1024 * 1500, 1024);
    for (const char* d : {"/d0", "/d1", "/d2"})
        ASSERT_EQ(cfs_mkdir(d, 0), 0);
    unmount();
    Model model;
    std::mt19937 rng(99);
    const int rounds = 25;
    int completed_ops = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child(vfs, model, round, fds[1]);
        }
        ::close(fds[1]);
        // Let the writer finish at least one operation, then kill it at a random moment.
        std::string text;
        char buf[4096];
        ssize_t n;
        auto finished_one = [&]() {
            for (char ch : {'W', 'A', 'R', 'M'})
                if (text.find(std::string("\n") + ch) != std::string::npos || (!text.empty() && text[0] == ch))
                    return true;
            return false;
        };
        while (!finished_one() && (n = ::read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        ::usleep(useconds_t(rng() % 30000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        ::close(fds[0]);

        // Apply the finished operations; keep the last one when it did not finish.
        std::istringstream lines(text);
        std::string line, pending;
        while (std::getline(lines, line)) {
            if (lines.eof() && text.back() != '\n')
                break; // a cut line
            std::istringstream w(line);
            std::string op, p, q;
            uint32_t cnt = 0, seed = 0;
            w >> op;
            if (op == "W" || op == "A") {
                w >> p >> cnt >> seed;
                auto add = pattern(cnt, seed);
                if (op == "W")
                    model[p] = add;
                else
                    model[p].insert(model[p].end(), add.begin(), add.end());
                ++completed_ops;
                pending.clear();
            } else if (op == "R") {
                w >> p;
                model.erase(p);
                ++completed_ops;
                pending.clear();
            } else if (op == "M") {
                w >> p >> q;
                model[q] = model[p];
                model.erase(p);
                ++completed_ops;
                pending.clear();
            } else {
                pending = line;
            }
        }

        mount();
        // Blocks a killed writer marked but never attached are free again after the mount, and
        // so are cnodes it made but never named; one it counted a name for before entering
        // the name (a rename or link cut short) keeps the extra link.
        auto errs = cfsck(vfs, {.allow_unnamed = true});
        for (auto& e : errs)
            ADD_FAILURE() << "round " << round << ": " << e;
        // The operation cut short ends in one of its two outcomes.
        if (!pending.empty()) {
            std::istringstream w(pending);
            std::string op, p, q;
            uint32_t cnt = 0, seed = 0;
            w >> op >> p;
            bool exists = false;
            auto now = get(p, &exists);
            if (op == "w") {
                w >> cnt >> seed;
                if (exists) {
                    EXPECT_TRUE(now.empty() || now == pattern(cnt, seed)) << pending;
                    model[p] = now;
                }
            } else if (op == "a") {
                w >> cnt >> seed;
                auto longer = model[p];
                auto add = pattern(cnt, seed);
                longer.insert(longer.end(), add.begin(), add.end());
                EXPECT_TRUE(exists && (now == model[p] || now == longer)) << pending;
                model[p] = now;
            } else if (op == "r") {
                if (exists)
                    EXPECT_EQ(now, model[p]) << pending;
                else
                    model.erase(p);
            } else if (op == "m") {
                w >> q;
                bool qexists = false;
                auto qnow = get(q, &qexists);
                if (qexists) {
                    EXPECT_EQ(qnow, model[p]) << pending;
                    if (exists) { // both names: finish the move
                        EXPECT_EQ(cfs_remove(p.c_str()), 0);
                    }
                    model[q] = model[p];
                    model.erase(p);
                } else {
                    EXPECT_TRUE(exists) << pending;
                }
            }
        }
        for (auto& [p, v] : model) {
            bool ok = false;
            auto got = get(p, &ok);
            EXPECT_TRUE(ok) << "round " << round << ": " << p << " lost";
            EXPECT_EQ(got, v) << "round " << round << ": " << p;
        }
        unmount();
        if (HasFailure())
            break;
    }
    EXPECT_GE(completed_ops, rounds); // every round finished at least one operation
}

} // namespace

namespace {

// The bitmap a writer killed between its bitmap write and its cnode write leaves: blocks marked
// in use that no cnode holds. The next mount frees them and writes the bitmaps back.
TEST_F(CfsTest, BlocksMarkedButHeldByNoCnodeAreFreedAtMount)
{
    make();
    ASSERT_TRUE(put("/kept", pattern(5000, 7)));
    unmount();
    const uint32_t before = count_used_blocks(vfs);
    std::vector<uint8_t> img = read_file_bytes(vfs);
    const size_t bitmap = 2 * 1024; // group 0, block 2
    for (uint32_t i : {60u, 61u, 62u, 90u, 99u}) {
        ASSERT_EQ(img[bitmap + i / 8] & (1u << (i % 8)), 0u) << i;
        img[bitmap + i / 8] |= uint8_t(1u << (i % 8));
    }
    write_file_bytes(vfs, img);
    ASSERT_EQ(count_used_blocks(vfs), before + 5);
    mount();
    EXPECT_EQ(count_used_blocks(vfs), before) << "freed and written back at the mount";
    EXPECT_EQ(get("/kept"), pattern(5000, 7));
    unmount();
    expect_clean();
    // A container with a cnode whose blocks cannot be accounted for is left as it is.
    img = read_file_bytes(vfs);
    const size_t kept = cnode_offset(img, 3); // the first cnode after the root: "/kept"
    ASSERT_GT(le16(img, kept), 0u);
    set_le32(img, kept + 24, 0xFFFFFFu); // a direct block outside the container
    img[bitmap + 60 / 8] |= uint8_t(1u << (60 % 8));
    write_file_bytes(vfs, img);
    mount();
    unmount();
    EXPECT_EQ(count_used_blocks(vfs), before + 1);
}

} // namespace

namespace {

// Takes the name `name` out of the root directory of a 1024-byte-block container image by
// merging its record into the previous one, as if it had never been entered.
void unname_in_root(std::vector<uint8_t>& img, const std::string& name)
{
    const size_t root = cnode_offset(img, 2);
    const size_t blk = size_t(le32(img, root + 24)) * 1024;
    size_t prev = 0;
    for (size_t off = 0; off < 1024;) {
        const uint16_t rl = le16(img, blk + off + 4);
        ASSERT_GE(rl, 8u);
        if (std::string(reinterpret_cast<const char*>(&img[blk + off + 8]), img[blk + off + 7]) == name) {
            set_le16(img, blk + prev + 4, uint16_t(le16(img, blk + prev + 4) + rl));
            return;
        }
        prev = off;
        off += rl;
    }
    FAIL() << name << " not in the root";
}

// A writer killed between making a cnode and entering its name leaves a cnode in use that no
// directory names. The next mount frees it and its blocks (an empty directory too); a directory
// that still holds names is kept with them.
TEST_F(CfsTest, CnodesNoDirectoryNamesAreFreedAtMount)
{
    make();
    ASSERT_TRUE(put("/kept", pattern(3000, 1)));
    ASSERT_TRUE(put("/gone", pattern(5000, 2)));
    ASSERT_EQ(cfs_mkdir("/empty", 0), 0);
    ASSERT_EQ(cfs_mkdir("/full", 0), 0);
    ASSERT_TRUE(put("/full/inner", pattern(100, 3)));
    const uint32_t gone = status("/gone").number, empty = status("/empty").number;
    const uint32_t full = status("/full").number, inner = status("/full/inner").number;
    unmount();
    const uint32_t used = count_used_blocks(vfs);
    auto img = read_file_bytes(vfs);
    unname_in_root(img, "gone");
    unname_in_root(img, "empty");
    unname_in_root(img, "full");
    write_file_bytes(vfs, img);
    mount();
    unmount();
    img = read_file_bytes(vfs);
    EXPECT_EQ(le16(img, cnode_offset(img, gone)), 0u);
    EXPECT_EQ(le16(img, cnode_offset(img, empty)), 0u);
    EXPECT_EQ(le16(img, cnode_offset(img, full)), 2u);
    EXPECT_EQ(le16(img, cnode_offset(img, inner)), 1u);
    EXPECT_EQ(count_used_blocks(vfs), used - 5 - 1); // the 5 blocks of /gone, the block of /empty
    // What remains to report is /full's own missing name (and so its content, out of reach).
    EXPECT_EQ(cfsck(vfs), (std::vector<std::string>{"links 2 but 1 names: cnode " + std::to_string(full),
                                                     "links 1 but 0 names: cnode " + std::to_string(inner)}));
    mount();
    EXPECT_EQ(get("/kept"), pattern(3000, 1));
    bool ok = true;
    get("/gone", &ok);
    EXPECT_FALSE(ok);
}

} // namespace
