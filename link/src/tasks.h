// Threads a link object starts and must not outlive: each task gets a stop
// token, and the owner's destruction stops every task and joins its threads.
// A thread whose task ended waits for the next one, so a task that follows
// does not pay a thread's start (on a busy machine the scheduler lets a new
// thread wait for milliseconds before it first runs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolvar::link {

class Tasks {
public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks() { stop_all(); }

    void spawn(std::function<void(std::stop_token)> body);
    // Stops every task, running or not yet started (it still runs, with its
    // token stopped), and joins every thread; spawn works again afterwards.
    void stop_all();

private:
    // More threads than this waiting for work end instead.
    static constexpr std::size_t max_idle = 4;

    struct Job {
        std::function<void(std::stop_token)> body;
        std::stop_source stop;
    };
    struct Worker {
        std::condition_variable wake;
        std::optional<std::list<Job>::iterator> job;  // handed over by spawn
        std::jthread thread;
    };
    void work(std::list<Worker>::iterator self);

    std::mutex mutex_;
    std::condition_variable left_;  // a worker ended
    std::list<Job> jobs_;           // handed to a worker and not yet ended
    std::list<Worker> workers_;     // every thread not yet ended
    std::vector<Worker*> idle_;
    std::list<std::jthread> ended_;  // joined by the next spawn or stop, never by themselves
    bool stopping_ = false;
};

// Sleeps for `wait`, or less when the token asks to stop; false when it did.
bool sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds wait);

}  // namespace tolvar::link
