/*
 * Runs each request on its own detached thread and hands the results to the waiting side through a
 * shared Channel. start registers and counts the worker, whose ChannelSink turns transport
 * callbacks into queued messages; Stream::next takes them out in order. Stopping is cooperative: a
 * flag in the Channel is set, and the worker notices it at its next sink call. Since no thread is
 * joined, the running count in the process-wide registry is what shutdown_workers waits on.
 */
#include "providers/cloud/worker.h"

#include <atomic>
#include <thread>
#include <vector>

namespace tolvar::providers::cloud {

struct Channel {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<WorkerMessage> queue;
    bool closed = false;              // the worker has sent its last message
    // Atomic because it is set and read without holding lock.
    std::atomic<bool> stopped{false};  // the waiting side has given up

    void push(WorkerMessage message) {
        {
            std::lock_guard guard(lock);
            queue.push_back(std::move(message));
        }
        // Notifies after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        ready.notify_one();
    }
    void close() {
        {
            std::lock_guard guard(lock);
            closed = true;
        }
        ready.notify_all();
    }
};

namespace {

// The live workers. Held by a shared pointer that each worker copies, so the
// registry outlives whichever of them ends last.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    // Weak, so the list does not keep a Channel alive once its Stream and its worker are both
    // gone.
    std::vector<std::weak_ptr<Channel>> channels;
    std::size_t running = 0;
};

std::shared_ptr<Registry>& registry() {
    // The heap pointer is left undestroyed so that a worker still running during static
    // destruction finds a valid registry.
    static auto* shared = new std::shared_ptr<Registry>(std::make_shared<Registry>());  // never destroyed
    return *shared;
}

class ChannelSink final : public egress::Sink {
public:
    explicit ChannelSink(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return gone(); }
    egress::Fetched<> chunk(std::string_view bytes) override {
        if (auto g = gone(); !g) return g;
        // The bytes are copied because the message can stay queued after this call has returned.
        channel_->push({WorkerMessage::Chunk{std::string(bytes)}});
        return {};
    }
    egress::Fetched<> status(std::uint16_t code, std::optional<std::uint64_t> retry_after) override {
        if (auto g = gone(); !g) return g;
        channel_->push({WorkerMessage::Status{code, retry_after}});
        return {};
    }
    bool stop_requested() const override { return channel_->stopped.load(); }

private:
    egress::Fetched<> gone() const {
        if (channel_->stopped.load()) return std::unexpected(egress::FetchError::Stopped);
        return {};
    }
    std::shared_ptr<Channel> channel_;
};

}  // namespace

Stream::~Stream() { stop(); }

void Stream::stop() {
    // A moved-from Stream has no channel, and its destructor still comes through here.
    if (channel_) channel_->stopped.store(true);
}

Stream::Wait Stream::next(std::chrono::milliseconds step, WorkerMessage& out) {
    std::unique_lock guard(channel_->lock);
    channel_->ready.wait_for(guard, step, [&] { return !channel_->queue.empty() || channel_->closed; });
    // The queue is looked at before closed, so messages queued before the close are still
    // delivered; Closed appears only once the queue is empty. out is written only for Message.
    if (!channel_->queue.empty()) {
        out = std::move(channel_->queue.front());
        channel_->queue.pop_front();
        return Wait::Message;
    }
    return channel_->closed ? Wait::Closed : Wait::Timeout;
}

void Stream::settle(std::chrono::milliseconds limit) {
    stop();
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is worked out anew each round, so limit covers the whole drain: with 500
        // ms and a message after 200 ms, the next wait gets at most 300 ms. Status and Chunk
        // messages are discarded.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        WorkerMessage message;
        auto got = next(left, message);
        if (got != Wait::Message) return;
        if (std::holds_alternative<WorkerMessage::BodyEnd>(message.value) ||
            std::holds_alternative<WorkerMessage::TransportError>(message.value))
            return;
    }
}

Stream start(egress::SharedTransport transport, egress::HttpRequest request) {
    auto channel = std::make_shared<Channel>();
    auto reg = registry();
    {
        // Counting happens before the thread exists, so a shutdown_workers call right after start
        // already sees this worker. Expired entries are pruned here to keep the list from growing
        // with every request.
        std::lock_guard guard(reg->lock);
        std::erase_if(reg->channels, [](const auto& weak) { return weak.expired(); });
        reg->channels.push_back(channel);
        ++reg->running;
    }
    std::thread([reg, channel, transport = std::move(transport), request = std::move(request)]() mutable {
        ChannelSink sink(channel);
        auto fetched = transport->fetch(egress::Request(egress::req::Cloud{std::move(request)}), std::nullopt, sink);
        // A stopped fetch queues no final message; the waiting side then sees just Closed.
        if (fetched) channel->push({WorkerMessage::BodyEnd{}});
        else if (fetched.error() != egress::FetchError::Stopped)
            channel->push({WorkerMessage::TransportError{fetched.error()}});
        channel->close();
        // Lets go of the transport before the count drops, so a count of zero means that no worker
        // still holds one.
        transport.reset();
        {
            std::lock_guard guard(reg->lock);
            --reg->running;
        }
        reg->changed.notify_all();
    }).detach();
    return Stream(std::move(channel));
}

bool shutdown_workers(std::chrono::milliseconds limit) {
    auto reg = registry();
    std::unique_lock guard(reg->lock);
    for (const auto& weak : reg->channels)
        if (auto channel = weak.lock()) channel->stopped.store(true);
    // wait_for releases the registry lock while it sleeps, which lets ending workers take it to
    // lower the count.
    return reg->changed.wait_for(guard, limit, [&] { return reg->running == 0; });
}

std::size_t running_workers() {
    auto reg = registry();
    std::lock_guard guard(reg->lock);
    return reg->running;
}

}  // namespace tolvar::providers::cloud
