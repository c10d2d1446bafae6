// The command runtime: plain thread pools for delivering calls, running
// asynchronous command tasks and the blocking work those tasks wait for.
//
// Blocking work has its own pool so a task that waits on it can never
// starve the pool the wait is queued on.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tolvar::ipc {

class ThreadPool {
public:
    ThreadPool(std::string name, unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A blocking job that ended abnormally (it threw).
struct JoinFailure {
    std::string what;
};

class Runtime {
public:
    Runtime();

    ThreadPool& delivery() { return delivery_; }
    // One thread: the calls of in-order commands run in the order posted.
    ThreadPool& in_order() { return in_order_; }
    ThreadPool& tasks() { return tasks_; }
    ThreadPool& blocking() { return blocking_; }

    // Runs f on the blocking pool and waits for it.
    template <class F>
    auto run_blocking(F&& f) -> std::expected<std::invoke_result_t<F>, JoinFailure> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        blocking_.post([task] { (*task)(); });
        try {
            if constexpr (std::is_void_v<R>) {
                future.get();
                return {};
            } else {
                return future.get();
            }
        } catch (const std::exception& e) {
            return std::unexpected(JoinFailure{e.what()});
        } catch (...) {
            return std::unexpected(JoinFailure{"unknown failure"});
        }
    }

private:
    // Declared last-built-first-destroyed: blocking work outlives the tasks
    // that wait on it.
    ThreadPool blocking_;
    ThreadPool tasks_;
    ThreadPool delivery_;
    ThreadPool in_order_;
};

}  // namespace tolvar::ipc
