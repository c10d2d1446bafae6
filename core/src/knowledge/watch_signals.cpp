#include "knowledge/watch_signals.h"

namespace tolvar::knowledge {

namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<WatchQueue> queue;
};

Slot& slot() {
    static Slot s;
    return s;
}

void send(WatchMessage message) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.queue) s.queue->push(std::move(message));
}

}  // namespace

void WatchQueue::push(WatchMessage message) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        items_.push_back(std::move(message));
    }
    ready_.notify_one();
}

void WatchQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool WatchQueue::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

WatchQueue::Wait WatchQueue::pop_until(std::chrono::steady_clock::time_point deadline, WatchMessage& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    if (closed_) return Wait::closed;
    if (items_.empty()) return Wait::timeout;
    out = std::move(items_.front());
    items_.pop_front();
    return Wait::message;
}

void install_watch_queue(std::shared_ptr<WatchQueue> queue) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.queue = std::move(queue);
}

void clear_watch_queue(const std::shared_ptr<WatchQueue>& queue) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.queue == queue) s.queue.reset();
}

void request_refresh() { send(Refresh{}); }
void request_indexed() { send(Indexed{}); }

}  // namespace tolvar::knowledge
