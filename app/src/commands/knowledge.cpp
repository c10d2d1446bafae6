#include "commands/knowledge.h"

#include "chat_app/chat_app.h"
#include "commands/models.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/static_model.h"
#include "knowledge/static_resources.h"
#include "knowledge/watch_signals.h"
#include "startup/state.h"

namespace tolvar::commands::knowledge {

namespace {

namespace core = tolvar::knowledge;
using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

template <class T, class Encode>
Outcome answer(Result<T> result, Encode&& encode) {
    if (!result) return core_failure(std::move(result).error());
    return encode(*result);
}

// The write gate of a writing command, as a failure to answer.
std::optional<std::unexpected<ipc::CommandFailure>> gate(const Startup& startup, Store& store) {
    if (auto refusal = startup.write_readiness(store)) return core_failure(startup::write_blocked(*refusal));
    return std::nullopt;
}

Outcome folders(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return answer(store->db->with_conn([](db::Connection& c) { return core::list_folders(c); }), [](const auto& list) {
        json::Value out = json::Value::array();
        for (const auto& f : list) out.push_back(core::to_json(f));
        return out;
    });
}

Outcome add_folder(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto path = TRY(in.arg<std::string>("path"));
    auto watch = TRY(in.arg<bool>("watch"));
    if (auto refused = gate(*startup, *store)) return *refused;
    std::shared_ptr<engine::EmbeddingEngine> embed = app->embedding;
    auto db = store->db;
    auto done = in.run_blocking([db, embed, path, watch] { return core::add_folder(*db, path, watch, embed.get()); });
    core::request_refresh();
    if (!done) return core_failure(CoreError::storage("Reading the folder stopped: " + done.error().what));
    if (*done) core::request_indexed();
    return answer(std::move(*done), [](const core::AddedFolder& added) {
        json::Value out = json::Value::object();
        out["folder"] = core::to_json(added.folder);
        out["skipped"] = added.skipped.total;
        return out;
    });
}

Outcome set_watch(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("folderId"));
    auto watching = TRY(in.arg<bool>("watching"));
    auto allow = TRY(in.arg<bool>("allowWatch"));
    if (auto refused = gate(*startup, *store)) return *refused;
    auto result = store->db->with_conn([&](db::Connection& c) { return core::set_watch(c, id, watching, allow); });
    core::request_refresh();
    return answer(std::move(result), [](const auto& f) { return core::to_json(f); });
}

Outcome mark_gone(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("folderId"));
    if (auto refused = gate(*startup, *store)) return *refused;
    auto result = store->db->with_conn([&](db::Connection& c) -> Result<core::KnowledgeFolder> {
        TRY(core::mark_gone(c, id));
        return core::get_folder(c, id);
    });
    core::request_refresh();
    return answer(std::move(result), [](const auto& f) { return core::to_json(f); });
}

Outcome forget_folder(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto id = TRY(in.arg<std::string>("folderId"));
    if (auto refused = gate(*startup, *store)) return *refused;
    auto result = store->db->with_conn([&](db::Connection& c) -> Result<bool> {
        const int deleted = TRY(c.execute("DELETE FROM knowledge_folder WHERE id = ?1", id));
        if (deleted == 0) return std::unexpected(CoreError::storage(std::string(core::kNotInListText)));
        return true;
    });
    core::request_refresh();
    return answer(std::move(result), [](bool) { return json::Value(nullptr); });
}

Outcome apply_file_event(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.arg<std::string>("folderId"));
    auto path = TRY(in.arg<std::string>("path"));
    auto deleted = TRY(in.arg<bool>("deleted"));
    if (auto refused = gate(*startup, *store)) return *refused;
    std::shared_ptr<engine::EmbeddingEngine> embed = app->embedding;
    auto result = core::apply_file_event(*store->db, id, path, deleted, embed.get());
    return answer(result ? Result<bool>(true) : Result<bool>(std::unexpected(result.error())),
                  [](bool) { return json::Value(nullptr); });
}

Outcome run_idle(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    if (auto refused = gate(*startup, *store)) return *refused;
    auto result = store->db->with_conn([](db::Connection& c) { return core::run_contextual_job(c); });
    core::request_refresh();
    return answer(std::move(result), [](std::uint32_t n) { return json::Value(n); });
}

Outcome set_embedding(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto model = TRY(in.arg<std::string>("modelId"));
    if (auto refused = gate(*startup, *store)) return *refused;
    std::shared_ptr<engine::EmbeddingEngine> embed = app->embedding;
    auto result = core::set_embedding_model(*store->db, model, embed.get());
    return answer(result ? Result<bool>(true) : Result<bool>(std::unexpected(result.error())),
                  [](bool) { return json::Value(nullptr); });
}

Outcome embedding_status(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    const bool larger = app->embedding && app->embedding->installed();
    const bool reranker = app->rerank && app->rerank->installed();
    auto result = store->db->with_conn([](db::Connection& c) -> Result<std::pair<std::string, bool>> {
        auto active = TRY(core::active_model_id(c));
        return std::pair{std::move(active), core::fast_ready()};
    });
    return answer(std::move(result), [&](const auto& got) {
        json::Value out = json::Value::object();
        out["activeModelId"] = got.first;
        out["fastReady"] = got.second;
        // An install built without the knowledge model has no fast search to fail.
        out["fastIncluded"] = core::static_resources().has_value();
        out["largerInstalled"] = larger;
        out["rerankerInstalled"] = reranker;
        return out;
    });
}

Outcome larger_model_id(Invocation&) { return json::Value(std::string(core::kLargerModelId)); }
Outcome reranker_model_id(Invocation&) { return json::Value(std::string(engine::rerank_model_id)); }

}  // namespace

void register_knowledge_commands(ipc::BodyRegistry& registry) {
    registry.add("knowledge_folders", folders);
    registry.add("knowledge_add_folder", add_folder, models::lost_task());
    registry.add("knowledge_set_watch", set_watch);
    registry.add("knowledge_mark_gone", mark_gone);
    registry.add("knowledge_forget_folder", forget_folder);
    registry.add("knowledge_apply_file_event", apply_file_event);
    registry.add("knowledge_run_idle", run_idle);
    registry.add("knowledge_set_embedding", set_embedding);
    registry.add("knowledge_embedding_status", embedding_status);
    registry.add("knowledge_larger_model_id", larger_model_id);
    registry.add("knowledge_reranker_model_id", reranker_model_id);
}

}  // namespace tolvar::commands::knowledge
