// A bench's verdict: the figure, its goal beside it, and whether it is met,
// one line on stdout so that a run's goals can be read (or grepped) at once.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tolvar::bench {

enum class Aim { at_most, at_least };

// Prints "WHAT: FIGURE UNIT (goal ≤ GOAL UNIT): met, margin M" (or "not
// met"; the margin is how far the figure stands inside the goal, negative
// past it, so a noisy figure's room shows on every run) and answers whether
// it is met.
inline bool goal(std::string_view what, double figure, Aim aim, double limit, std::string_view unit = "") {
    const bool met = aim == Aim::at_most ? figure <= limit : figure >= limit;
    const std::string_view space = unit.empty() ? "" : " ";
    const double margin = aim == Aim::at_most ? limit - figure : figure - limit;
    fmt::print("{}: {:.3f}{}{} (goal {} {}{}{}): {}, margin {:.3f}{}{}\n", what, figure, space, unit,
               aim == Aim::at_most ? "≤" : "≥", limit, space, unit, met ? "met" : "not met", margin, space, unit);
    std::fflush(stdout);
    return met;
}

}  // namespace tolvar::bench
