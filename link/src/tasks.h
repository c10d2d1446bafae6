// Threads a link object starts and must not outlive: each gets a stop token,
// and the owner's destruction stops and joins every one still running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolvar::link {

class Tasks {
public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks() { stop_all(); }

    void spawn(std::function<void(std::stop_token)> body);
    void stop_all();

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

// Sleeps for `wait`, or less when the token asks to stop; false when it did.
bool sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds wait);

}  // namespace tolvar::link
