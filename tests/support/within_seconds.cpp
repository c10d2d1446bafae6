#include "support/within_seconds.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bounded_child/bounded_child.h"

namespace tolvar::testing {

::testing::AssertionResult finishes_within(unsigned seconds, const std::function<bool()>& work) {
    bounded_child::Budget budget;
    budget.time = std::chrono::seconds(seconds);
    // An exception must not leave the child running the rest of the tests.
    const auto outcome = bounded_child::run(budget, [&]() -> std::string {
        try {
            return work() ? "yes" : "no";
        } catch (...) {
            return "threw";
        }
    });
    switch (outcome.end) {
        case bounded_child::End::answered:
            if (outcome.answer == "yes") return ::testing::AssertionSuccess();
            if (outcome.answer == "threw") return ::testing::AssertionFailure() << "threw";
            return ::testing::AssertionFailure() << "finished, but not as expected";
        case bounded_child::End::too_slow:
            return ::testing::AssertionFailure() << fmt::format("still waiting after {} s", seconds);
        case bounded_child::End::too_big: return ::testing::AssertionFailure() << "passed its memory budget";
        case bounded_child::End::failed: break;
    }
    if (outcome.error != 0) return ::testing::AssertionFailure() << "the child could not be started";
    return ::testing::AssertionFailure() << "ended by a signal or an error";
}

}  // namespace tolvar::testing
