#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "barrier.h"

namespace tolvar::barrier {
namespace {

using namespace std::chrono_literals;

TEST(Barrier, ReadersAreRefusedOrFilteredWhileForgetting) {
    auto forget = begin_forget({"b", "c"}, 0ms);
    ASSERT_TRUE(forget);
    auto refused = enter({"a", "b", "x", "y", "z"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<errors::ForgetInProgress>());
    // Nothing of the refused five was counted: a forget of "a" wins at once.
    EXPECT_TRUE(begin_forget({"a"}, 0ms));

    auto available = enter_available({"b", "c", "d"});
    EXPECT_FALSE(available.holds("b"));
    EXPECT_FALSE(available.holds("c"));
    EXPECT_TRUE(available.holds("d"));
}

TEST(Barrier, ForgetWaitsForReadersUntilDeadline) {
    auto reader = std::make_unique<ReaderGuard>(enter({"m", "m"}).value());
    EXPECT_FALSE(begin_forget({"m"}, 0ms));  // gives up at once, marks nothing
    EXPECT_TRUE(enter({"m"}));

    auto waiting = std::async(std::launch::async, [] { return begin_forget({"m"}, 2s).has_value(); });
    std::this_thread::sleep_for(50ms);
    // While the forget waits, new readers of the same id are refused.
    EXPECT_FALSE(enter({"m"}));
    reader.reset();  // one guard holding "m" twice releases both counts
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(enter({"m"}));
}

TEST(Barrier, SecondForgetWaitsForTheFirst) {
    auto first = std::make_unique<ForgetGuard>(begin_forget({"k"}, 0ms).value());
    EXPECT_FALSE(begin_forget({"k", "j"}, 20ms));
    EXPECT_TRUE(enter({"j"}));  // the failed second forget left no mark
    auto second = std::async(std::launch::async, [] { return begin_forget({"k"}, 2s).has_value(); });
    std::this_thread::sleep_for(30ms);
    first.reset();
    EXPECT_TRUE(second.get());
}

TEST(Barrier, ForgetWaitFromEnvironment) {
    struct Case {
        const char* value;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {{"1500", 1500ms}, {"+1500", 1500ms}, {"0", 0ms}, {"-1", 5000ms},
                          {" 1500", 5000ms}, {"1.5", 5000ms},  {"", 5000ms}};
    for (const auto& c : cases) {
        setenv("TOLVAR_FORGET_BARRIER_WAIT_MS", c.value, 1);
        EXPECT_EQ(forget_wait(), c.expected) << c.value;
    }
    unsetenv("TOLVAR_FORGET_BARRIER_WAIT_MS");
    EXPECT_EQ(forget_wait(), 5000ms);
}

}  // namespace
}  // namespace tolvar::barrier
