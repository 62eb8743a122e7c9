// Runs the registered benchmarks, then prints ratios between named runs:
//   int main(int argc, char** argv) { return bench_main(argc, argv, {{"BM_Pack", "BM_Memcpy"}}); }
// prints "BM_Pack / BM_Memcpy: 3.2x" from the runs' real time per iteration. Runs with
// repetitions are kept one by one (CPU and wall time, counters) and shown by their aggregates.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The median of a set of repetitions with the lowest and the highest.
struct spread {
    double median = 0, low = 0, high = 0;
};
inline spread spread_of(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// One benchmark's repetitions: CPU and wall time per iteration in microseconds, and each counter.
struct repetition_set {
    std::vector<double> cpu_us, wall_us;
    std::map<std::string, std::vector<double>> counters;
};

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
                if (r.repetitions > 1) {
                    const double us = 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
                    repetition_set& s = repetitions[r.run_name.function_name
                                                    + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)];
                    s.cpu_us.push_back(r.GetAdjustedCPUTime() * us);
                    s.wall_us.push_back(r.GetAdjustedRealTime() * us);
                    for (const auto& [k, c] : r.counters)
                        s.counters[k].push_back(double(c));
                    continue;
                }
            }
            shown.push_back(r);
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }
    std::map<std::string, double> times;
    // By function name and arguments ("BM_Frame/1/0"), for runs with repetitions.
    std::map<std::string, repetition_set> repetitions;
};

// Runs the registered benchmarks into `rep`; false on unrecognised arguments.
inline bool bench_run(int argc, char** argv, ratio_reporter& rep)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return true;
}

// Runs the registered benchmarks and fills `times` with each run's real time per iteration, by
// name; false on unrecognised arguments.
inline bool bench_run(int argc, char** argv, std::map<std::string, double>& times)
{
    ratio_reporter rep;
    if (!bench_run(argc, argv, rep))
        return false;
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
