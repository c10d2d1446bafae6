#include "commands/assistants.h"

#include "assistants/store.h"
#include "chat/model_ref.h"
#include "chat/opening.h"
#include "chat/prompt.h"
#include "chat/view.h"
#include "chat_app/chat_app.h"
#include "ipc/failure.h"
#include "settings/store.h"
#include "startup/state.h"

namespace tolvar::commands::assistants {

namespace {

// The chat records, not the chat commands' namespace of the same name.
namespace chat = tolvar::chat;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using tolvar::assistants::AssistantStore;

Outcome list(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto listed = store->db->with_conn([](db::Connection& c) { return AssistantStore(c).list(); });
    if (!listed) return core_failure(std::move(listed).error());
    json::Value out = json::Value::array();
    for (const auto& a : *listed) out.push_back(chat::to_json(chat::AssistantView::from(a)));
    return out;
}

Outcome save(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto view = TRY(in.record<chat::AssistantView>("assistant", chat::read_assistant_view));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    const auto draft = chat::to_draft(view);
    auto saved = store->db->with_conn([&](db::Connection& c) {
        AssistantStore assistants(c);
        return view.id.empty() ? assistants.create(draft) : assistants.update(view.id, draft);
    });
    if (!saved) return core_failure(std::move(saved).error());
    return chat::to_json(chat::AssistantView::from(*saved));
}

Outcome remove(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto removed = store->db->with_conn([&](db::Connection& c) { return AssistantStore(c).remove(id); });
    if (!removed) return core_failure(std::move(removed).error());
    return json::Value(nullptr);
}

// The system prompt a chat with this draft opens with, from the one turn
// assembly; null when the turn sends none.
Outcome preview(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto prompt = TRY(in.arg<std::string>("systemPrompt"));
    auto memory = TRY(in.arg<bool>("memory"));
    auto builtin = TRY(in.arg<bool>("builtIn"));
    auto own_model = TRY(in.optional_record<std::optional<chat::ModelRefView>>("modelRef", chat::read_optional_model_ref));
    struct Read {
        chat::opening::Opening opening;
        std::optional<std::string> default_model;
    };
    auto read = store->db->with_conn([&](db::Connection& c) -> Result<Read> {
        auto opening = TRY(chat::opening::read_for_draft(c, prompt, builtin, memory));
        // A default that does not read leaves the choice to the engine, as a turn's does.
        auto default_model = settings::SettingsStore(c).default_model();
        return Read{std::move(opening), default_model ? *default_model : std::nullopt};
    });
    if (!read) return core_failure(std::move(read).error());
    // The model a chat with this draft runs: its own, else the default one;
    // with none set, the one the engine would load (none: a style for a
    // model nothing can place).
    std::optional<chat::ModelRefView> model = own_model ? *own_model : std::nullopt;
    if (!model && read->default_model) model = chat::ModelRefView::parse(*read->default_model);
    std::string model_id;
    if (model) model_id = model->model;
    else if (auto app = in.try_state<chat_app::ChatApp>(); app && app->engine_host)
        model_id = app->engine_host->choose_model(std::nullopt).value_or("");
    const bool chat_server = model && model->cloud_id().has_value();
    auto system = chat::prompt::turn_prompt(read->opening.input(model_id, chat_server)).system_prompt;
    return system ? json::Value(std::move(*system)) : json::Value(nullptr);
}

}  // namespace

void register_assistant_commands(ipc::BodyRegistry& registry) {
    registry.add("assistants_list", list);
    registry.add("assistants_preview", preview);
    registry.add("assistants_save", save);
    registry.add("assistants_delete", remove);
}

}  // namespace tolvar::commands::assistants
