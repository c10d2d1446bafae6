// assistants …: the person's assistants from a shell — list and save them as
// the page sees them (AssistantView JSON), delete one, and print the export
// records of assistants.json (an error prints its JSON and exits 1).
#include "assistants/export_record.h"
#include "assistants/store.h"
#include "chat/view.h"
#include "command.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_assistants {

namespace {

using assistants::AssistantStore;

int run(const Args& args) {
    if (args.size() < 2) return usage_error("assistants");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    const Args pos(args.begin() + 2, args.end());

    if (sub == "list" && pos.empty())
        return with_store(dir, [](db::Connection& c) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& a : TRY(AssistantStore(c).list())) out.push_back(chat::to_json(chat::AssistantView::from(a)));
            return out;
        });
    if (sub == "export" && pos.empty())
        return with_store(dir, [](db::Connection& c) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& a : TRY(AssistantStore(c).list())) out.push_back(assistants::to_export_json(a));
            return out;
        });
    if (sub == "save" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            auto view = TRY(chat::read_assistant_view(TRY(json::parse(pos[0]))));
            AssistantStore store(c);
            const auto draft = chat::to_draft(view);
            auto saved = TRY(view.id.empty() ? store.create(draft) : store.update(view.id, draft));
            return chat::to_json(chat::AssistantView::from(saved));
        });
    if (sub == "delete" && pos.size() == 1)
        return with_store(dir, [&](db::Connection& c) -> Result<json::Value> {
            TRY(AssistantStore(c).remove(pos[0]));
            return json::Value(nullptr);
        });
    return usage_error("assistants");
}

const ToolCommand assistants_command{
    "assistants", "list DIR | save DIR ASSISTANT_VIEW_JSON (no \"id\": a new one) | delete DIR ID | export DIR", run};

}  // namespace

}  // namespace cmd_assistants
}  // namespace tolvar::tool
