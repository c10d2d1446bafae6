#include "commands/webhooks.h"

#include "chat_app/chat_app.h"
#include "commands/store_calls.h"
#include "webhook/service.h"

namespace tolvar::commands::webhooks {

namespace {

using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

Outcome list(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto service = TRY(made(app->webhooks));
    auto listed = service->store()->with_conn([](db::Connection& c) { return webhook::list(c); });
    if (!listed) return core_failure(std::move(listed).error());
    return webhook::list_json(*listed);
}

Outcome preview(Invocation& in) {
    auto event = TRY(in.record<webhook::WebhookEvent>("event", webhook::read_event));
    return webhook::preview_payload(event);
}

Outcome add(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto record = TRY(in.record<webhook::NewWebhook>("webhook", webhook::read_new_webhook));
    if (auto refusal = write_gate(*startup, *store)) return std::unexpected(std::move(*refusal));
    auto service = TRY(made(app->webhooks));
    auto added = service->add(record);
    if (!added) return core_failure(std::move(added).error());
    return webhook::to_json(*added);
}

Outcome remove(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = write_gate(*startup, *store)) return std::unexpected(std::move(*refusal));
    auto service = TRY(made(app->webhooks));
    auto removed = service->store()->with_conn([&](db::Connection& c) { return webhook::remove(c, id); });
    if (!removed) return core_failure(std::move(removed).error());
    return json::Value(*removed);
}

}  // namespace

void register_webhook_commands(ipc::BodyRegistry& registry) {
    registry.add("webhooks_list", list);
    registry.add("webhooks_preview", preview);
    registry.add("webhook_add", add);
    registry.add("webhook_remove", remove);
}

}  // namespace tolvar::commands::webhooks
