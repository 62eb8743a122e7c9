// Runs the registered benchmarks, then prints ratios between named runs:
//   int main(int argc, char** argv) { return bench_main(argc, argv, {{"BM_Pack", "BM_Memcpy"}}); }
// prints "BM_Pack / BM_Memcpy: 3.2x" from the runs' real time per iteration.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Runs the registered benchmarks and fills `times` with each run's real time per iteration, by
// name; false on unrecognised arguments.
inline bool bench_run(int argc, char** argv, std::map<std::string, double>& times)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    times = rep.times;
    return true;
}

inline int bench_main(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& ratios)
{
    std::map<std::string, double> times;
    if (!bench_run(argc, argv, times))
        return 1;
    for (const auto& [a, b] : ratios) {
        auto ia = times.find(a), ib = times.find(b);
        if (ia != times.end() && ib != times.end() && ib->second > 0)
            std::printf("%s / %s: %.2fx\n", a.c_str(), b.c_str(), ia->second / ib->second);
    }
    return 0;
}
