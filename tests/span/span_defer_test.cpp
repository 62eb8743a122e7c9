// The span workers: calls queued in a walk run once each, in order per band, even when a band's
// queue fills and the walk's thread waits for its worker; and workers with nothing to draw sleep
// instead of spinning.
#include "span/span_defer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace md::span;

struct Workers {
    uint32_t before = span_defer_workers();
    explicit Workers(uint32_t n) { span_defer_set_workers(n); }
    ~Workers() { span_defer_set_workers(before); }
};

// Each row's entries as its calls saw them (a band's calls run on one worker, in order).
std::vector<uint32_t> seen[64];

void record(const void* state, const SpanPart& part)
{
    seen[*static_cast<const uint32_t*>(state)].push_back(part.entry);
}

TEST(SpanDefer, CallsRunOnceInOrderPerBandThroughFullQueues)
{
    Workers w(2);
    for (auto& s : seen)
        s.clear();
    constexpr uint32_t PER_ROW = 6000;  // rows 0 and 3 share a band: 12,000 calls fill its queue
    const uint32_t rows[] = {0, 3, 8, 17, 40};
    span_defer_begin();
    ASSERT_TRUE(span_defer_open());
    for (uint32_t i = 0; i < PER_ROW; ++i)
        for (uint32_t row : rows) {
            auto* state = static_cast<uint32_t*>(span_defer_state(sizeof(uint32_t)));
            ASSERT_NE(state, nullptr);
            *state = row;
            span_defer_call(row, {SpanRoutine::Depth, 0, 1, i, 0}, record, state);
            if (i % 64 == 0)
                span_defer_flush();
        }
    span_defer_end();
    EXPECT_FALSE(span_defer_open());
    for (uint32_t row : rows) {
        ASSERT_EQ(seen[row].size(), PER_ROW) << row;
        for (uint32_t i = 0; i < PER_ROW; ++i)
            ASSERT_EQ(seen[row][i], i) << row;
    }
}

double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Three workers in an open walk with nothing queued, and between walks: while this thread sleeps
// half a second, the process uses next to no CPU (a spinning or yielding worker would use most of
// a core each).
TEST(SpanDefer, IdleWorkersSleep)
{
    Workers w(3);
    span_defer_begin();
    span_defer_flush();
    for (bool open : {true, false}) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(process_cpu_seconds() - before, 0.05) << (open ? "in a walk" : "between walks");
        span_defer_end();
    }
}

} // namespace
