// The campaign's scripts in the world step: every mission (and the attract world) run from its
// start until it ends or 900 s of game time have passed, with no player input.
#include "ratio_reporter.h"
#include "tests/support/mission_kit.h"

#include <cstdio>

namespace {

constexpr int MISSION_SECONDS_MAX = 900;

void BM_AllMissions(benchmark::State& state)
{
    if (!mission_kit_open()) {
        state.SkipWithError("the demo pack does not open");
        return;
    }
    int64_t seconds = 0;
    for (auto _ : state) {
        for (int m = 0; m <= 24; ++m) {
            if (mission_kit_start(m) != 1) {
                state.SkipWithError("a mission's world does not start");
                break;
            }
            seconds += mission_kit_run(MISSION_SECONDS_MAX);
        }
    }
    state.counters["game_seconds"] = double(seconds) / double(state.iterations());
    mission_kit_close();
}
BENCHMARK(BM_AllMissions)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, double> times;
    if (!bench_run(argc, argv, times))
        return 1;
    const auto t = times.find("BM_AllMissions/iterations:1");
    if (t != times.end())
        std::printf("all 25 missions, each to its end or 900 s of game time: %.1f s (goal: under 60)\n", t->second);
    return 0;
}
