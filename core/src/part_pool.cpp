#include "part_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "thread_name.h"

namespace tolvar::part_pool {

namespace {

class Pool {
public:
    static Pool& shared() {
        static Pool pool(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 4) - 1);
        return pool;
    }

    std::size_t width() const { return forked() ? 1 : workers_.size() + 1; }

    void run(std::size_t parts, const std::function<void(std::size_t)>& body) {
        if (parts <= 1 || workers_.empty() || forked()) {
            for (std::size_t i = 0; i < parts; ++i) body(i);
            return;
        }
        auto job = std::make_shared<Job>(body, parts);
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        wake_.notify_all();
        work(*job);
        {
            std::lock_guard lock(mutex_);
            std::erase(jobs_, job);
        }
        std::unique_lock lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done == job->parts; });
    }

    ~Pool() {
        if (forked()) {
            // The threads are the parent's, and the lock may have been held
            // by one of them at the fork: neither is touched.
            for (auto& t : workers_) t.detach();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

private:
    struct Job {
        Job(const std::function<void(std::size_t)>& b, std::size_t n) : body(b), parts(n) {}
        const std::function<void(std::size_t)>& body;
        const std::size_t parts;
        std::atomic<std::size_t> next{0};
        std::size_t done = 0;  // under mutex
        std::mutex mutex;
        std::condition_variable finished;
    };

    explicit Pool(std::size_t workers) {
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                workers_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    bool forked() const { return ::getpid() != owner_; }

    // Runs unclaimed parts of the job until none is left.
    static void work(Job& job) {
        for (std::size_t i; (i = job.next.fetch_add(1)) < job.parts;) {
            job.body(i);
            std::lock_guard lock(job.mutex);
            if (++job.done == job.parts) job.finished.notify_all();
        }
    }

    void serve() {
        thread_name::set_current("tolvar-parts");
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            auto job = jobs_.front();
            if (job->next.load() >= job->parts) {
                // Every part is taken: the caller removes it; look again then.
                std::erase(jobs_, job);
                continue;
            }
            lock.unlock();
            work(*job);
            lock.lock();
        }
    }

    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

std::size_t width() { return Pool::shared().width(); }

void run(std::size_t parts, const std::function<void(std::size_t)>& body) { Pool::shared().run(parts, body); }

}  // namespace tolvar::part_pool
