#include "ipc/runtime.h"

#include <pthread.h>

namespace tolvar::ipc {

ThreadPool::ThreadPool(std::string name, unsigned threads) : name_(std::move(name)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Queued jobs still run at shutdown: each holds a call that must
            // be answered exactly once.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

Runtime::Runtime()
    : blocking_("tolvar-blocking", std::max(4u, std::thread::hardware_concurrency())),
      tasks_("tolvar-ipc-task", 4),
      delivery_("tolvar-ipc-call", 4),
      in_order_("tolvar-ipc-order", 1) {}

}  // namespace tolvar::ipc
