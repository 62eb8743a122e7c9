// Several threads use one mounted container at once; each keeps its own cfs_errno.
#include "tests/scriptlib/cfs_fixture.h"

#include <thread>

namespace {

TEST_F(CfsTest, ThreadsShareTheContainerSafely)
{
    make(1024, 1024 * 1000, 1024);
    constexpr int kThreads = 4, kRounds = 40;
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // the counters need no lock. The lambda takes t by value because the loop goes on changing it.
    int failures[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            std::string dir = "/t" + std::to_string(t);
            if (cfs_mkdir(dir.c_str(), 0) != 0)
                ++failures[t];
            for (int r = 0; r < kRounds; ++r) {
                // Five names serve forty rounds, so from round 5 on each put meets a file this
                // thread wrote before, now with 485 more bytes.
                std::string p = dir + "/f" + std::to_string(r % 5);
                auto data = CfsTest::pattern(size_t(500 + 97 * r), uint32_t(t * 1000 + r));
                if (!CfsTest::put(p, data) || CfsTest::get(p) != data)
                    ++failures[t];
                // Each thread sees the code of its own failing call.
                int want = (t % 2) ? CFS_ENOTFOUND : CFS_EEXIST;
                if (t % 2)
                    cfs_open((dir + "/missing").c_str(), CFS_O_READ);
                else
                    cfs_rename(p.c_str(), p.c_str());
                // Gives other threads a turn between the failing call and the check. Odd and even
                // threads expect different codes, so a shared variable would show here.
                std::this_thread::yield();
                if (cfs_errno != want || cfs_get_errno() != want)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    remount();
    expect_clean();
}

} // namespace
