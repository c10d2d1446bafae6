// The link's task threads: every task runs at once however many are running,
// a stop reaches tasks and their sleeps without delay, and the owner joins
// them all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>

#include "tasks.h"

namespace tolvar::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LinkTasks, TasksRunTogetherAndEveryThreadIsReusedOrJoined) {
    Tasks tasks;
    // Three rounds, so later tasks land on threads whose tasks ended; each
    // round's tasks wait for each other, which only works when none queues
    // behind another.
    for (int round = 0; round < 3; ++round) {
        constexpr int n = 8;
        std::latch all_started(n);
        std::latch all_done(n);
        for (int i = 0; i < n; ++i)
            tasks.spawn([&](std::stop_token) {
                all_started.arrive_and_wait();
                all_done.count_down();
            });
        all_done.wait();
    }
    std::atomic<int> ran{0};
    tasks.spawn([&](std::stop_token) { ++ran; });
    tasks.stop_all();
    EXPECT_EQ(ran.load(), 1);
}

TEST(LinkTasks, AStopEndsALongSleepAtOnceAndSaysSo) {
    std::atomic<int> slept_through{-1};
    std::mutex mutex;
    std::condition_variable asleep;
    bool started = false;
    const auto begun = Clock::now();
    {
        Tasks tasks;
        tasks.spawn([&](std::stop_token token) {
            {
                std::lock_guard lock(mutex);
                started = true;
            }
            asleep.notify_all();
            slept_through = sleep_unless_stopped(token, 60s) ? 1 : 0;
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(asleep.wait_for(lock, 10s, [&] { return started; }));
    }  // the owner goes: stop and join
    EXPECT_EQ(slept_through.load(), 0);
    EXPECT_LT(Clock::now() - begun, 10s);
    std::stop_source never;
    EXPECT_TRUE(sleep_unless_stopped(never.get_token(), 1ms));
}

}  // namespace
}  // namespace tolvar::link
