#include "support/webhook_receiver.h"

#include <gtest/gtest.h>

#include "egress/direct.h"
#include "egress/gated.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"

namespace tolvar::testing {

WebhookReceiver::WebhookReceiver(db::SharedChatDb db, std::vector<webhook::WebhookEvent> events) {
    FakeHub& hub = shared_fake_hub();
    auto ledger = std::make_shared<network::LedgerStore>(db);
    EXPECT_TRUE(ledger->set_prefs({.consent_mode = network::ConsentMode::never_ask}));
    auto broker = std::make_shared<network::ConsentBroker>(std::chrono::milliseconds(2000));
    auto gate = std::make_shared<network::ConsentGate>(ledger, broker);
    auto transport = std::make_shared<egress::GatedTransport>(std::make_shared<egress::DirectTransport>(), gate,
                                                              egress::system_lookup);
    json::Value names = json::Value::array();
    for (auto e : events) names.push_back(webhook::event_name(e));
    auto added = db->with_conn([&](db::Connection& c) {
        return webhook::add_step(c, "test hook", "https://hooks.example.com/hook", json::dump(names));
    });
    EXPECT_TRUE(added) << (added ? "" : added.error().message());
    // The handler holds the shared part only: a late delivery never reaches a receiver that is gone.
    hub.set_handler([shared = shared_](const HubRequest& request) {
        std::function<std::string()> observe;
        {
            std::lock_guard lock(shared->mutex);
            observe = shared->observe;
        }
        Delivery d{request, json::parse(request.body).value_or(json::Value(nullptr)), observe ? observe() : ""};
        std::lock_guard lock(shared->mutex);
        shared->deliveries.push_back(std::move(d));
        shared->changed.notify_all();
        return json_reply("{}");
    });
    service = std::make_shared<webhook::WebhookService>(db, transport, gate);
    webhook::install(service);
}

WebhookReceiver::~WebhookReceiver() {
    webhook::install(nullptr);
    shared_fake_hub().set_handler(nullptr);
}

void WebhookReceiver::set_observer(std::function<std::string()> observe) {
    std::lock_guard lock(shared_->mutex);
    shared_->observe = std::move(observe);
}

std::vector<WebhookReceiver::Delivery> WebhookReceiver::wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, limit, [&] { return shared_->deliveries.size() >= n; });
    return shared_->deliveries;
}

}  // namespace tolvar::testing
