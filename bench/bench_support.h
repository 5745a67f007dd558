// What the benchmark programs share: the size that makes input frames cold, the options
// of every run, and the reporter that keeps each benchmark's median for a summary.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/simd/cpu_level.h"

namespace pelmora::bench {

// The largest cache of the machine (at least 8 MiB): frames cycled through twice this
// size have left the caches when their turn comes again.
inline std::size_t LastLevelCacheBytes() {
  std::size_t largest = 8u << 20;
  for (const auto& cache : benchmark::CPUInfo::Get().caches)
    largest =
        std::max(largest, static_cast<std::size_t>(cache.size) * std::max(cache.num_sharing, 1));
  return largest;
}

// Milliseconds of real time, five repetitions of at least 0.2 s, aggregates only.
inline void ConfigureRun(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.2)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

// Registers run(state, job, level) once for every kernel level this machine has, named
// name(level).
template <class Job, class Name, class Run>
void RegisterOnEveryLevel(const Job& job, Name name, Run run) {
  for (CpuLevel level : {CpuLevel::Scalar, CpuLevel::Sse2, CpuLevel::Avx2}) {
    if (static_cast<int>(level) > static_cast<int>(DetectedCpuLevel())) continue;
    ConfigureRun(benchmark::RegisterBenchmark(name(level).c_str(), run, job, level));
  }
}

// Keeps the median of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred)
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  const double* Median(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

// Runs the registered benchmarks, then `summary`. Repetitions of different benchmarks run
// in random order unless the command line says otherwise, so that a load that drifts
// during the run touches every figure alike.
inline int RunBenchmarks(int argc, char** argv, void (*summary)(const SummaryReporter&)) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (char* arg : args) given = given || std::strstr(arg, "random_interleaving") != nullptr;
  if (!given) args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace pelmora::bench
