#include "support/recording_webhooks.h"

namespace tolvar::testing {

void RecordingWebhooks::deliver(webhook::WebhookEvent event, const json::Value& payload) {
    std::string seen = observe ? observe() : "";
    std::lock_guard lock(mutex_);
    deliveries_.push_back({event, payload, std::move(seen)});
    changed_.notify_all();
}

std::vector<RecordingWebhooks::Delivery> RecordingWebhooks::wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return deliveries_.size() >= n; });
    return deliveries_;
}

}  // namespace tolvar::testing
