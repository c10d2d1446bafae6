/*
 * Answers the settings page about the memory-search model and the reranker. Status and removal
 * each copy the service pointer out of the app state and make one call on it inside a blocking
 * task. The reranker's row needs no such task: it is put together from the catalogue and the app
 * state.
 */
#include "commands/memory_search.h"

#include "chat_app/chat_app.h"
#include "commands/models.h"
#include "models/catalogue.h"

namespace tolvar::commands::memory_search {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using tolvar::models::memory_search::MemorySearchService;

Outcome status(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    std::shared_ptr<MemorySearchService> service = app->memory_search;
    // The lambda holds its own shared pointer, so the service lives as long as the task. The
    // answer has two layers: the outer one fails when the task is lost, the inner one when the
    // service reports an error, so the outer must be tested first.
    auto done = in.run_blocking([service] { return service->status(); });
    if (!done) return std::unexpected(models::lost_task());
    if (!*done) return ipc::core_failure(std::move(*done).error());
    return tolvar::models::memory_search::to_json(**done);
}

Outcome remove(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    std::shared_ptr<MemorySearchService> service = app->memory_search;
    auto done = in.run_blocking([service] { return service->remove(); });
    if (!done) return std::unexpected(models::lost_task());
    if (!*done) return ipc::core_failure(std::move(*done).error());
    return json::Value(nullptr);
}

// The passage order model's row and whether the file its engine runs is there.
Outcome reranker_status(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    // A missing row is reported as a storage error, not as "not installed".
    const auto* row = tolvar::models::catalogue::find(engine::rerank_model_id);
    if (!row)
        return ipc::core_failure(
            CoreError::storage("catalogue: no passage order row " + std::string(engine::rerank_model_id)));
    json::Value out = json::Value::object();
    out["id"] = row->id;
    out["name"] = row->name;
    out["sizeBytes"] = row->size_bytes;
    out["quant"] = row->quant;
    out["licence"] = row->licence;
    // Without a reranker in the app state this is false, and the null test must stay in front of
    // the call.
    out["installed"] = app->rerank && app->rerank->installed();
    return out;
}

}  // namespace

void register_memory_search_commands(ipc::BodyRegistry& registry) {
    const auto lost = models::lost_task();
    registry.add("memory_search_model_status", status, lost);
    registry.add("memory_search_model_remove", remove, lost);
    registry.add("knowledge_reranker_status", reranker_status, lost);
}

}  // namespace tolvar::commands::memory_search
