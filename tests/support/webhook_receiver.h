// The real webhook service, installed for one test: the gated transport on
// the test's store (consent mode never ask), a webhook registered for the
// given events at https://hooks.example.com/hook, and the fake hub as its
// receiver. Uninstalls the service when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "db/chat_db.h"
#include "support/fake_hub.h"
#include "webhook/service.h"

namespace tolvar::testing {

class WebhookReceiver {
public:
    struct Delivery {
        HubRequest request;
        json::Value body;   // the posted JSON (null when it did not read)
        std::string seen;   // what `observe` saw when it arrived
    };

    WebhookReceiver(db::SharedChatDb db, std::vector<webhook::WebhookEvent> events);
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    // Called on the hub's thread as each delivery arrives.
    void set_observer(std::function<std::string()> observe);
    // Waits up to the limit for n deliveries; answers what there is.
    std::vector<Delivery> wait_for(std::size_t n, std::chrono::milliseconds limit);

    std::shared_ptr<webhook::WebhookService> service;

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Delivery> deliveries;
        std::function<std::string()> observe;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tolvar::testing
