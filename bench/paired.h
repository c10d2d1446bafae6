// A ratio of two runs timed on a shared machine: each pair runs both sides
// back to back, the side that goes first alternating from pair to pair, so
// a burst of load elsewhere lands on one pair instead of on one side. Where
// each run is a whole workload, the median of the pairs' ratios is the
// figure; where runs go on in one store, whose occasional checkpoint falls in
// one run or another, the ratio of each side's median run is.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvar::bench {

inline double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct PairedRatio {
    std::vector<double> baseline, subject, ratios;
    bool subject_first = false;

    // Each run answers its own time.
    template <class Baseline, class Subject>
    void run(Baseline&& baseline_run, Subject&& subject_run) {
        double b = 0, s = 0;
        if (subject_first) {
            s = subject_run();
            b = baseline_run();
        } else {
            b = baseline_run();
            s = subject_run();
        }
        subject_first = !subject_first;
        baseline.push_back(b);
        subject.push_back(s);
        ratios.push_back(s / b);
    }
    double ratio() const { return median(ratios); }

    // Every pair's ratio, lowest first: the room a median has.
    void print(std::string_view what) const {
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        fmt::print("{}, each pair: {:.3f}\n", what, fmt::join(sorted, " "));
    }
};

}  // namespace tolvar::bench
