// The memory export commands: the folder export on the blocking pool and the
// stop request it reads between its steps.
#include <fmt/format.h>

#include "commands/memory.h"
#include "inference/data_paths.h"
#include "memory/export/folder.h"
#include "startup/state.h"

namespace tolvar::commands::memory {

namespace {

namespace exports = tolvar::memory::exports;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

Outcome export_folder(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto destination = TRY(in.arg<std::string>("destination"));
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto db = store->db;
    auto cancel = startup->export_cancel;
    cancel->store(false);
    auto done = in.run_blocking([&] {
        return exports::export_cancellable(*db, paths, destination, [cancel] { return cancel->load(); });
    });
    if (!done) return core_failure(CoreError::storage("the export task ended unexpectedly"));
    if (!*done) return core_failure(std::move(*done).error());
    return exports::to_json(**done);
}

Outcome export_cancel(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    startup->export_cancel->store(true);
    return json::Value(nullptr);
}

}  // namespace

void register_memory_export_commands(ipc::BodyRegistry& registry) {
    registry.add("memory_export", export_folder);
    registry.add("memory_export_cancel", export_cancel);
}

}  // namespace tolvar::commands::memory
