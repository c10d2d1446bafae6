// Runs a piece of work in a fork of the test held to a few seconds (watched
// as the core's bounded child watches its reader, memory budget and all), so that a call which blocks (a FIFO opened
// blocking, a read of a device without end) fails its test within seconds
// instead of hanging it to the test's own limit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tolvar::testing {

// Success when `work` returns true in the child within `seconds`; otherwise
// a failure saying whether it hung, crashed, threw or answered false. The
// child shares nothing back: `work` says with its answer what it found.
::testing::AssertionResult finishes_within(unsigned seconds, const std::function<bool()>& work);
// The same within `memory_bytes` more than the test held when it forked.
::testing::AssertionResult finishes_within(unsigned seconds, std::uint64_t memory_bytes,
                                           const std::function<bool()>& work);

// For work that must run in the test's own process (it changes what the test
// then looks at): ends the process, saying `what` and that it hung, when the
// scope is still running after `seconds`. A reader that waits on a FIFO
// fails its test within seconds, not at the per-test limit.
class HeldTo {
public:
    HeldTo(unsigned seconds, std::string what);
    ~HeldTo();
    HeldTo(const HeldTo&) = delete;
    HeldTo& operator=(const HeldTo&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread timer_;
};

}  // namespace tolvar::testing
