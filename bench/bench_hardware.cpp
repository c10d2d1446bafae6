// The live hardware probe (Linux branch, RealHost) against one plain read of
// /proc/meminfo, timed in the same run; the counter "ratio" is probe time /
// meminfo read time. The probe runs at every start, so its goal is under
// 100× — a machine without nvidia-smi forks nothing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "goal.h"
#include "run_then.h"
#include "models/hardware.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double meminfo_read() {
    const auto start = Clock::now();
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    char buffer[8192];
    ssize_t total = 0;
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        total += got;
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
    return seconds_since(start);
}

double probe() {
    const auto start = Clock::now();
    tolvar::models::hardware::RealHost host;
    auto info = tolvar::models::hardware::probe_with(host, tolvar::models::hardware::Platform::Linux);
    benchmark::DoNotOptimize(info);
    if (!info) std::abort();
    return seconds_since(start);
}

// The ratio of the runner's last call, for the verdict at the end.
double last_ratio = 0;

void BM_ProbeVsMeminfoRead(benchmark::State& state) {
    probe();  // warm both
    double probed = 0, plain = 0;
    for (auto _ : state) {
        probed += probe();
        plain += meminfo_read();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["probe_ms"] = probed / n * 1000;
    state.counters["meminfo_ms"] = plain / n * 1000;
    state.counters["ratio"] = probed / plain;
    last_ratio = probed / plain;
}

}  // namespace

BENCHMARK(BM_ProbeVsMeminfoRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    return tolvar::bench::run_then(argc, argv, [] {
        if (last_ratio > 0)
            tolvar::bench::goal("hardware probe ÷ one /proc/meminfo read", last_ratio, tolvar::bench::Aim::at_most, 100);
    });
}
