// The watcher's signal slot: the knowledge commands tell the folder watcher
// that the set of folders changed (Refresh) or a folder was just indexed
// (Indexed). Signals sent while no watcher runs are dropped; the watcher
// reads the same state from the store when it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace tolvar::knowledge {

struct FileEvent {
    std::filesystem::path path;
    bool deleted = false;
    bool overflow = false;  // events were lost: every watched folder is walked again
};
struct Refresh {};
struct Indexed {};
using WatchMessage = std::variant<FileEvent, Refresh, Indexed>;

// Unbounded, many senders, one receiver; closing ends the receiver.
class WatchQueue {
public:
    void push(WatchMessage message);
    void close();
    bool closed();
    // The next message, nothing at the deadline, or closed.
    enum class Wait { message, timeout, closed };
    Wait pop_until(std::chrono::steady_clock::time_point deadline, WatchMessage& out);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<WatchMessage> items_;
    bool closed_ = false;
};

// The watcher puts its queue here when it starts and takes it out when it stops.
void install_watch_queue(std::shared_ptr<WatchQueue> queue);
void clear_watch_queue(const std::shared_ptr<WatchQueue>& queue);
void request_refresh();
void request_indexed();

}  // namespace tolvar::knowledge
