#include "commands/memory_export.h"

#include "inference/data_paths.h"
#include "memory/export/folder.h"
#include "memory/export_check.h"
#include "memory/markdown_export.h"
#include "startup/state.h"

namespace tolvar::commands::memory_export {

namespace {

namespace exports = tolvar::memory::exports;
using ipc::core_failure;

// On the blocking pool, never the window's thread: the page asks while a
// person types a folder, and a folder on a slow mount can take a while to
// resolve.
ipc::Outcome check_cloud_folder(ipc::Invocation& in) {
    auto destination = TRY(in.arg<std::string>("destination"));
    auto synced = in.run_blocking([&] { return tolvar::memory::export_check::destination_is_cloud_synced(destination); });
    if (!synced) return core_failure(CoreError::storage("the folder check ended unexpectedly"));
    return json::Value(*synced);
}

// The folder export on the blocking pool; it takes the store's connection
// only for its own short steps, and reads the stop flag between them.
ipc::Outcome export_folder(ipc::Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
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

// The vault, the same way: the stop flag is shared with the folder export.
ipc::Outcome export_vault(ipc::Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto destination = TRY(in.arg<std::string>("destination"));
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto db = store->db;
    auto cancel = startup->export_cancel;
    cancel->store(false);
    auto done = in.run_blocking([&] {
        return tolvar::memory::markdown_export::export_markdown(*db, paths, destination,
                                                                [cancel] { return cancel->load(); });
    });
    if (!done) return core_failure(CoreError::storage("the export task ended unexpectedly"));
    if (!*done) return core_failure(std::move(*done).error());
    return exports::to_json(**done);
}

ipc::Outcome export_cancel(ipc::Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    startup->export_cancel->store(true);
    return json::Value(nullptr);
}

}  // namespace

void register_memory_export_commands(ipc::BodyRegistry& registry) {
    registry.add("memory_export_check_cloud_folder", check_cloud_folder);
    registry.add("memory_export", export_folder);
    registry.add("memory_export_cancel", export_cancel);
    registry.add("memory_export_markdown", export_vault);
}

}  // namespace tolvar::commands::memory_export
