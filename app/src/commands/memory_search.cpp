#include "commands/memory_search.h"

#include "chat_app/chat_app.h"
#include "commands/models.h"

namespace tolvar::commands::memory_search {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using tolvar::models::memory_search::MemorySearchService;

Outcome status(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    std::shared_ptr<MemorySearchService> service = app->memory_search;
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

}  // namespace

void register_memory_search_commands(ipc::BodyRegistry& registry) {
    const auto lost = models::lost_task();
    registry.add("memory_search_model_status", status, lost);
    registry.add("memory_search_model_remove", remove, lost);
}

}  // namespace tolvar::commands::memory_search
