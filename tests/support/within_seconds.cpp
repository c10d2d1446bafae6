#include "support/within_seconds.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

struct HeldTo::State {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
};

HeldTo::HeldTo(unsigned seconds, std::string what) : state_(std::make_shared<State>()) {
    timer_ = std::thread([state = state_, seconds, what = std::move(what)] {
        std::unique_lock lock(state->mutex);
        if (state->done_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return state->done; })) return;
        std::fprintf(stderr, "%s: still running after %u s, held (a blocking open?); the test fails here\n", what.c_str(),
                     seconds);
        std::fflush(stderr);
        std::_Exit(1);
    });
}

HeldTo::~HeldTo() {
    {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
    }
    state_->done_changed.notify_all();
    timer_.join();
}

}  // namespace tolvar::testing
