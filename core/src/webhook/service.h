// Webhooks: the person's https addresses told when a reply finishes or a
// memory is saved — table `webhook`, the address check, the payloads, and
// the service that adds webhooks and delivers events through the gated
// transport.
//
// One rule: a delivery never fails or delays anybody; its outcome is only
// written on the webhook (an HTTP status or "no_answer"), and nothing is
// sent twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "egress/interfaces.h"
#include "network/gate.h"
#include "webhook/notify.h"

namespace tolvar::webhook {

inline constexpr std::size_t max_webhooks = 20;
inline constexpr std::size_t max_name_chars = 60;
// The last status of a delivery whose address led off the internet when it
// was dialled; the window shows the add's own refusal for it.
inline constexpr std::string_view not_public_status = "not_public";

struct NewWebhook {
    std::string name;
    std::string url;
    std::vector<WebhookEvent> events;
};

struct Webhook {
    std::string id;
    std::string name;
    std::string url;
    std::vector<WebhookEvent> events;
    std::int64_t added_ms = 0;
    std::optional<std::int64_t> last_ms;
    std::optional<std::string> last_status;
};

// An event name, or {"name": null}.
json::Parsed<WebhookEvent> read_event(const json::Value& value);
json::Parsed<NewWebhook> read_new_webhook(const json::Value& value);
// {"id","name","url","events","addedMs","lastMs","lastStatus"}
json::Value to_json(const Webhook& webhook);
// {"webhooks": […], "max": 20}
json::Value list_json(const std::vector<Webhook>& webhooks);

json::Value preview_payload(WebhookEvent event);
// The bytes posted for one event: its sample with the data laid over it.
std::string live_payload(WebhookEvent event, const json::Value& data);

// The trimmed address, or the refusal with key "webhook".
Result<std::string> check_https_url(std::string_view address);

// The statements on table `webhook`; the caller holds the store lock.
Result<std::vector<Webhook>> list(db::Connection& conn);
Result<std::optional<Webhook>> get(db::Connection& conn, std::string_view id);
// The count against the maximum and the insert, in the caller's one hold.
Result<std::string> add_step(db::Connection& conn, std::string_view name, std::string_view url,
                             std::string_view events_text);
Result<> record_step(db::Connection& conn, std::string_view id, std::string_view status);
Result<bool> remove(db::Connection& conn, std::string_view id);

class WebhookService {
public:
    // gate: asked before a webhook is added; none skips the question.
    WebhookService(db::SharedChatDb store, egress::SharedTransport transport,
                   std::shared_ptr<network::ConsentGate> gate);

    Result<Webhook> add(const NewWebhook& webhook);
    // Delivers to every webhook that asked for the event; absorbs every failure.
    void fire(WebhookEvent event, json::Value data);

    const db::SharedChatDb& store() const { return store_; }

private:
    db::SharedChatDb store_;
    egress::SharedTransport transport_;
    std::shared_ptr<network::ConsentGate> gate_;
};

}  // namespace tolvar::webhook
