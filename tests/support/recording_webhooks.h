// A webhook service for tests that records every delivery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "webhook/notify.h"

namespace tolvar::testing {

// Records every webhook; delivery runs on another thread, so wait_for waits.
class RecordingWebhooks : public webhook::WebhookService {
public:
    struct Delivery {
        webhook::WebhookEvent event;
        json::Value payload;
        std::string seen;  // what `observe` saw when the delivery ran
    };
    std::function<std::string()> observe;

    void deliver(webhook::WebhookEvent event, const json::Value& payload) override;
    // Waits up to the limit for n deliveries; answers what there is.
    std::vector<Delivery> wait_for(std::size_t n, std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

}  // namespace tolvar::testing
