// What the chat send benchmarks share: the store key, a reply worker that only finishes
// the reply (so a chat is idle again at once), a sink that wakes a waiter
// at the reply's "started" event (and, from paired.h, the median of a run's samples).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "chat/message_store.h"
#include "chat/service/service.h"
#include "paired.h"

namespace tolvar::bench {

// The benchmarks' own store key.
inline const std::string key_hex = "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1";

class FinishingWorker final : public chat::service::ReplyWorker {
public:
    std::expected<void, chat::service::Failure> run_reply(chat::service::Inner& inner, chat::service::ReplyJob& job,
                                                          chat::service::Emitter&) override {
        (void)chat::service::run_step<std::monostate>(*inner.db, [&](db::Connection& c) -> Result<std::monostate> {
            TRY(chat::MessageStore(c).finish(job.message_id, chat::FinishStats{"stop"}));
            return std::monostate{};
        });
        return {};
    }
    void after_turn(chat::service::Inner&, const chat::service::ReplyJob&, const chat::service::SharedSink&) override {}
};

class StartedSink final : public chat::service::ChatEventSink {
public:
    void send(chat::service::ChatEvent event) override {
        if (!std::holds_alternative<chat::service::events::Started>(event)) return;
        std::lock_guard lock(mutex_);
        started_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return started_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool started_ = false;
};

}  // namespace tolvar::bench
