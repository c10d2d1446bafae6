#include "commands/threads.h"

#include <fmt/format.h>

#include "chat/export_file.h"
#include "chat/model_ref.h"
#include "chat/view.h"
#include "chat_app/chat_app.h"
#include "commands/chat.h"
#include "ipc/failure.h"
#include "launch_flags.h"
#include "startup/state.h"
#include "utf8.h"

namespace tolvar::commands::chat {

namespace {

namespace cs = tolvar::chat::service;
using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;


ipc::Expected<std::optional<tolvar::chat::ModelRefView>> model_ref_arg(Invocation& in, std::string_view key) {
    auto ref = TRY(in.optional_record<std::optional<tolvar::chat::ModelRefView>>(key, tolvar::chat::read_optional_model_ref));
    return ref ? *ref : std::optional<tolvar::chat::ModelRefView>{};
}

json::Value views_json(const std::vector<tolvar::chat::ThreadView>& views) {
    json::Value out = json::Value::array();
    for (const auto& v : views) out.push_back(tolvar::chat::to_json(v));
    return out;
}

Outcome threads_list(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto query = TRY(in.optional_arg<std::string>("query"));
    const bool archived = TRY(in.optional_arg<bool>("archived")).value_or(false);
    auto tag = TRY(in.optional_arg<std::string>("tag"));
    // Without a limit, the whole list.
    tolvar::chat::ListPage page{TRY(in.optional_arg<std::uint32_t>("limit")),
                                TRY(in.optional_arg<std::uint32_t>("offset")).value_or(0)};
    auto service = app->chat;
    auto listed = in.run_blocking([service, query, archived, tag, page]() -> Result<std::vector<tolvar::chat::ThreadView>> {
        const bool searching = query && !utf8::trim(*query).empty();
        if (!searching && archived) return service->threads_archived();
        return service->threads_list_tagged(query, tag, page);
    });
    if (!listed) return core_failure(ended_unexpectedly());
    if (!*listed) return core_failure(std::move(*listed).error());
    return views_json(**listed);
}

Outcome thread_update(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    cs::ThreadUpdate update;
    update.title = TRY(in.optional_arg<std::string>("title"));
    update.pinned = TRY(in.optional_arg<bool>("pinned"));
    update.archived = TRY(in.optional_arg<bool>("archived"));
    update.assistant_id = TRY(in.optional_arg<std::string>("assistantId"));
    update.model_ref = TRY(model_ref_arg(in, "modelRef"));
    update.tags = TRY(in.optional_arg<std::vector<std::string>>("tags"));
    auto params = TRY(in.optional_record<tolvar::chat::GenerationParamsView>(
        "params", tolvar::chat::read_generation_params_view));
    if (params) update.params = tolvar::chat::to_params(*params);
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto view = app->chat->thread_update(id, update);
    if (!view) return core_failure(std::move(view).error());
    return tolvar::chat::to_json(*view);
}

Outcome set_model(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("threadId"));
    auto ref = TRY(in.record<std::optional<tolvar::chat::ModelRefView>>("modelRef", tolvar::chat::read_optional_model_ref));
    if (!ref) return std::unexpected(in.invalid_args("modelRef", "invalid type: null, expected struct ModelRefView").error());
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto view = app->chat->set_model(id, *ref);
    if (!view) return core_failure(std::move(view).error());
    return tolvar::chat::to_json(*view);
}

Outcome set_folder(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("threadId"));
    auto folder = TRY(in.optional_arg<std::string>("folder"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto view = app->chat->thread_set_folder(id, folder ? std::optional<std::string_view>(*folder) : std::nullopt);
    if (!view) return core_failure(std::move(view).error());
    return tolvar::chat::to_json(*view);
}

Outcome thread_delete(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    if (auto done = app->chat->thread_delete(id); !done) return core_failure(std::move(done).error());
    return json::Value(nullptr);
}

Outcome thread_export(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("id"));
    auto format = TRY(in.arg<std::string>("format"));
    auto destination = TRY(in.optional_arg<std::string>("destination"));
    if (format != "markdown" && format != "json")
        return core_failure(
            errors::InvalidChatOperation{fmt::format("export format {} is not markdown or json", format)});
    std::optional<std::filesystem::path> folder;
    if (destination)
        if (auto picked = tolvar::chat::folder_from_picker(*destination); !picked.empty()) folder = std::move(picked);
    auto service = app->chat;
    const bool json = format == "json";
    auto saved = in.run_blocking(
        [service, id, json, folder]() -> Result<std::string> { return service->thread_export_to(id, json, folder); });
    if (!saved) return core_failure(ended_unexpectedly());
    if (!*saved) return core_failure(std::move(*saved).error());
    return json::Value(**saved);
}

Outcome follow_ups(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto service = app->chat;
    auto questions = in.run_blocking([service, thread_id] { return service->follow_ups(thread_id); });
    if (!questions) return core_failure(ended_unexpectedly());
    if (!*questions) return core_failure(std::move(*questions).error());
    json::Value out = json::Value::array();
    for (const auto& q : **questions) out.push_back(q);
    return out;
}

Outcome deep_research_plan(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto topic = TRY(in.arg<std::string>("topic"));
    if (!launch_flags::is_on(launch_flags::LaunchFeature::deep_research))
        return core_failure(errors::NotInThisBuild{"deep_research"});
    auto service = app->chat;
    auto plan = in.run_blocking([service, topic] { return service->deep_research_plan(topic); });
    if (!plan) return core_failure(ended_unexpectedly());
    if (!*plan) return core_failure(std::move(*plan).error());
    json::Value steps = json::Value::array();
    for (const auto& step : (*plan)->steps) steps.push_back(step);
    return json::Value{{"steps", std::move(steps)}, {"searchReady", (*plan)->search_ready}};
}

Outcome compact_continue(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto thread_id = TRY(in.arg<std::string>("threadId"));
    auto note = TRY(in.optional_arg<std::string>("openingNote")).value_or(std::string());
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto service = app->chat;
    auto view = in.run_blocking([service, thread_id, note] { return service->compact_continue(thread_id, note); });
    if (!view) return core_failure(ended_unexpectedly());
    if (!*view) return core_failure(std::move(*view).error());
    return tolvar::chat::to_json(**view);
}

// The page as the page source a later send carries: url, title, text.
Outcome fetch_page(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto url = TRY(in.arg<std::string>("url"));
    auto service = app->chat;
    auto page = in.run_blocking([service, url] { return service->fetch_page(url); });
    if (!page) return core_failure(ended_unexpectedly());
    if (!*page) return core_failure(std::move(*page).error());
    json::Value out = json::Value::object();
    out["url"] = (*page)->url;
    out["title"] = (*page)->title;
    out["text"] = (*page)->text;
    return out;
}

}  // namespace

void register_thread_commands(ipc::BodyRegistry& registry) {
    registry.add("chat_threads_list", threads_list, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_thread_update", thread_update);
    registry.add("chat_set_model", set_model);
    registry.add("chat_set_folder", set_folder);
    registry.add("chat_thread_delete", thread_delete);
    registry.add("chat_thread_export", thread_export, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_follow_ups", follow_ups, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_deep_research_plan", deep_research_plan, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_compact_continue", compact_continue, ipc::CommandFailure(ended_unexpectedly()));
    registry.add("chat_fetch_page", fetch_page, ipc::CommandFailure(ended_unexpectedly()));
}

}  // namespace tolvar::commands::chat
