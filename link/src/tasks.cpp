#include "tasks.h"

namespace tolvar::link {

void Tasks::spawn(std::function<void(std::stop_token)> body) {
    std::list<Task> finished;
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([body = std::move(body), done](std::stop_token token) {
                              body(token);
                              done->store(true);
                          }),
                          done});
    // The finished ones join here, outside nothing that they could wait on.
}

void Tasks::stop_all() {
    std::list<Task> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(tasks_);
    }
    for (auto& t : all) t.thread.request_stop();
    all.clear();
}

bool sleep_unless_stopped(std::stop_token token, std::chrono::milliseconds wait) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, token, wait, [] { return false; });
}

}  // namespace tolvar::link
