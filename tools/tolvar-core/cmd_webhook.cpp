// webhook …: the person's webhooks from a shell — the list with its maximum,
// an event's sample payload, add (its consent question answered by
// --answer, deny when absent), remove, and fire one event and wait for its
// deliveries. An error prints its JSON and exits 1.
#include "command.h"
#include "gated_for_tool.h"
#include "store_for_tool.h"
#include "webhook/service.h"

namespace tolvar::tool {
namespace cmd_webhook {

namespace {

int run(const Args& args) {
    if (args.size() == 2 && args[0] == "preview") {
        auto event = webhook::read_event(json::Value(args[1]));
        if (!event) return print_error(event.error().text());
        print(webhook::preview_payload(*event));
        return 0;
    }
    if (args.size() < 2) return usage_error("webhook");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    network::ConsentDecision decision;
    std::vector<std::string> pos;
    if (!read_answer_args(args, 2, decision, pos)) return usage_error("webhook");

    if (sub == "list" && pos.empty())
        return with_store(dir, [](db::Connection& c) -> Result<json::Value> {
            return webhook::list_json(TRY(webhook::list(c)));
        });
    if (sub == "remove" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            return json::Value(TRY(webhook::remove(c, pos[0])));
        });
    if ((sub == "add" && pos.size() == 1) || (sub == "fire" && (pos.size() == 1 || pos.size() == 2))) {
        auto db = open_shared_store(dir);
        if (!db) return print_error(db.error());
        auto gated = gated_for_tool(*db, decision, "webhook");
        webhook::WebhookService service(*db, gated.transport, gated.service->gate());
        if (sub == "add") {
            auto value = json::parse(pos[0]);
            if (!value) return print_error(value.error().text());
            auto record = webhook::read_new_webhook(*value);
            if (!record) return print_error(record.error().text());
            auto added = service.add(*record);
            if (!added) return print_error(added.error());
            print(webhook::to_json(*added));
            return 0;
        }
        auto event = webhook::read_event(json::Value(pos[0]));
        if (!event) return print_error(event.error().text());
        auto data = pos.size() == 2 ? json::parse(pos[1]) : json::Parsed<json::Value>(json::Value::object());
        if (!data) return print_error(data.error().text());
        // On this thread, so the outcomes are written when the tool answers.
        service.fire(*event, std::move(*data));
        auto listed = (*db)->with_conn([](db::Connection& c) { return webhook::list(c); });
        if (!listed) return print_error(listed.error());
        print(webhook::list_json(*listed));
        return 0;
    }
    return usage_error("webhook");
}

const ToolCommand webhook_command{"webhook",
                                  "preview EVENT | list DIR | add DIR NEW_WEBHOOK_JSON [--answer DECISION] | "
                                  "remove DIR ID | fire DIR EVENT [DATA_JSON] [--answer DECISION]",
                                  run};

}  // namespace

}  // namespace cmd_webhook
}  // namespace tolvar::tool
