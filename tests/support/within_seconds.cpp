#include "support/within_seconds.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bounded_child/bounded_child.h"
#include "bounded_child/statm.h"

namespace tolvar::testing {

namespace {

// The test's own work in a fork of the test, held as the core holds its
// reader; it dies with the test.
[[noreturn]] void child(int out, pid_t parent, const bounded_child::Budget& budget, const std::function<bool()>& work) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const rlim_t memory = static_cast<rlim_t>(bounded_child::mapped_bytes() + budget.memory_bytes);
    const rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
    const rlim_t seconds = static_cast<rlim_t>(budget.time.count() / 1000 + 1);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::string answer;
    // An exception must not leave the child running the rest of the tests.
    try {
        answer = work() ? "yes" : "no";
    } catch (...) {
        answer = "threw";
    }
    ::_exit(::write(out, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1);
}

}  // namespace

::testing::AssertionResult finishes_within(unsigned seconds, const std::function<bool()>& work) {
    return finishes_within(seconds, bounded_child::Budget{}.memory_bytes, work);
}

::testing::AssertionResult finishes_within(unsigned seconds, std::uint64_t memory_bytes,
                                           const std::function<bool()>& work) {
    bounded_child::Budget budget;
    budget.time = std::chrono::seconds(seconds);
    budget.memory_bytes = memory_bytes;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "no pipe for the child";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return ::testing::AssertionFailure() << "the child could not be started";
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1], parent, budget, work);
    }
    ::close(fds[1]);
    const auto outcome = bounded_child::watch(pid, fds[0], budget);
    switch (outcome.end) {
        case bounded_child::End::answered:
            if (outcome.answer == "yes") return ::testing::AssertionSuccess();
            if (outcome.answer == "threw") return ::testing::AssertionFailure() << "threw";
            return ::testing::AssertionFailure() << "finished, but not as expected";
        case bounded_child::End::too_slow:
        case bounded_child::End::late:
            return ::testing::AssertionFailure() << fmt::format("still waiting after {} s", seconds);
        case bounded_child::End::too_big: return ::testing::AssertionFailure() << "passed its memory budget";
        case bounded_child::End::stopped: return ::testing::AssertionFailure() << "killed from outside";
        case bounded_child::End::failed: break;
    }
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
