/*
 * Runs a step on a detached thread and waits on a condition variable until it finishes or its
 * budget is spent. The finished flag lives in state shared by both sides, because either may
 * outlast the other.
 */
#include "shell/bounded.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "app_log.h"
#include "thread_name.h"

namespace tolvar::shell {

BoundedOutcome run_bounded(const std::string& thread_name, std::chrono::milliseconds budget,
                           std::function<void()> step) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    try {
        std::thread([done, thread_name, step = std::move(step)] {
            thread_name::set_current(thread_name);
            // Runs without the lock, so the waiting caller can still time out. An exception
            // leaving the step would end the process.
            step();
            std::lock_guard lock(done->mutex);
            done->finished = true;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return BoundedOutcome::not_started;
    }
    std::unique_lock lock(done->mutex);
    // The flag also covers a step that finished before the wait began, and spurious wake-ups.
    if (done->cv.wait_for(lock, budget, [&] { return done->finished; })) return BoundedOutcome::finished;
    return BoundedOutcome::overran;
}

// Both failures print to standard error; only an overrun also goes to the app log.
bool bounded_call(const std::string& name, std::chrono::milliseconds budget, std::function<void()> step) {
    switch (run_bounded(name, budget, std::move(step))) {
        case BoundedOutcome::finished: return true;
        case BoundedOutcome::not_started:
            fmt::print(stderr, "[exit] {} could not start\n", name);
            return false;
        case BoundedOutcome::overran: break;
    }
    std::string line = fmt::format("{} did not finish within {} ms and was left running.", name, budget.count());
    fmt::print(stderr, "[exit] {}\n", line);
    app_log::write(app_log::Category::Engine, line);
    return false;
}

}  // namespace tolvar::shell
