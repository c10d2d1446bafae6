// The bound on the work a decoder spends on one input, in this process's CPU
// time rather than wall time: a run beside a loaded machine's other work
// waits for a core far longer than it computes, and a wall-clock bound then
// failed honest pictures by chance. An input past the bound is a finding.
#pragma once

#include <cstdio>
#include <ctime>

namespace tolvar::fuzz {

inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Stops the run (a finding, kept by libFuzzer) when the work since it was
// made took more than limit seconds of CPU.
class CpuBound {
public:
    explicit CpuBound(double limit) : limit_(limit), start_(cpu_seconds()) {}
    ~CpuBound() {
        if (const double spent = cpu_seconds() - start_; spent > limit_) {
            std::fprintf(stderr, "the input took %.3f s of CPU, past the bound of %.3f s\n", spent, limit_);
            __builtin_trap();
        }
    }
    CpuBound(const CpuBound&) = delete;
    CpuBound& operator=(const CpuBound&) = delete;

private:
    double limit_;
    double start_;
};

}  // namespace tolvar::fuzz
