/*
 * Connects to a host in the same process: opening a stream admits a connection when none is
 * cached, makes a socket pair, leaves the far end to a serving thread and returns the near end. A
 * watcher thread per connection drops it once the host starts closing it. The mutex guards the
 * cached connection and the delay, which callers and watchers share.
 */
#include "memory_dialer.h"

#include "serve.h"

namespace tolvar::link::peer {

MemoryDialer::MemoryDialer(std::shared_ptr<host::Host> host, std::string own_id)
    : host_(std::move(host)), own_id_(std::move(own_id)) {}

MemoryDialer::~MemoryDialer() {
    {
        std::lock_guard lock(mutex_);
        if (current_) drop(*current_);
        current_.reset();
    }
    // Done after the lock is released, since a watcher may need mutex_ before it can end.
    tasks_.stop_all();
}

// The caller holds mutex_ and clears current_ itself.
void MemoryDialer::drop(Connection& connection) {
    for (auto& s : connection.streams) s.break_now();
    connection.conn->close();
}

Io<Duplex> MemoryDialer::open() {
    std::lock_guard lock(mutex_);
    // A deadline of now looks without waiting, so a connection already closing is not reused.
    if (current_ && current_->conn->until_closing(Clock::now())) {
        drop(*current_);
        current_.reset();
    }
    if (!current_) {
        auto admitted = host_->admit(own_id_);
        if (!admitted) return std::unexpected(IoError{IoKind::not_connected, "not allowed"});
        ++dials_;
        current_ = Connection{*admitted, {}};
        // The kick: a paused or removed device loses its connection at once.
        tasks_.spawn([this, conn = *admitted](std::stop_token token) {
            while (!token.stop_requested()) {
                // The short wait lets the thread notice a stop request about every 50 ms.
                auto value = conn->until_closing(Clock::now() + std::chrono::milliseconds(50));
                if (!value) {
                    if (conn->is_closed()) return;
                    continue;
                }
                if (*value == 3) paused_ = true;
                std::lock_guard inner(mutex_);
                // By now open may have cached a newer connection, which must stay.
                if (current_ && current_->conn == conn) {
                    drop(*current_);
                    current_.reset();
                }
                return;
            }
        });
    }
    auto pair = StreamPair::make();
    if (!pair) return std::unexpected(pair.error());
    pair->set_delay(delay_);
    // Finished streams are removed here, so the list does not grow with every open.
    std::erase_if(current_->streams, [](const PairBreaker& s) { return s.gone(); });
    current_->streams.push_back(pair->breaker());
    tasks_.spawn([host = host_, conn = current_->conn, held = current_->conn->hold_stream(),
                  far = pair->far()](std::stop_token) mutable {
        host::serve(host, conn, far);
        held.reset();
    });
    return pair->near();
}

void MemoryDialer::reset() {
    // Gives up rather than waits when another thread holds the lock.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !current_) return;
    drop(*current_);
    current_.reset();
}

void MemoryDialer::set_delay(std::chrono::microseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void MemoryDialer::break_streams() {
    std::lock_guard lock(mutex_);
    if (current_)
        for (auto& s : current_->streams) s.break_now();
}

}  // namespace tolvar::link::peer
