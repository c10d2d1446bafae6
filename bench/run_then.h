// A bench main that gives its verdicts once every benchmark has run: for a
// figure that compares two benchmarks, or that only the runner's last call of
// a benchmark holds (it calls again with more iterations until one has run
// long enough).
#pragma once

#include <benchmark/benchmark.h>

#include <functional>

namespace tolvar::bench {

inline int run_then(int argc, char** argv, const std::function<void()>& verdicts) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    verdicts();
    return 0;
}

}  // namespace tolvar::bench
