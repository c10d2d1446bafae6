#include "commands/memory_export.h"

#include "memory/export_check.h"

namespace tolvar::commands::memory_export {

namespace {

ipc::Outcome check_cloud_folder(ipc::Invocation& in) {
    auto destination = TRY(in.arg<std::string>("destination"));
    return json::Value(tolvar::memory::export_check::destination_is_cloud_synced(destination));
}

}  // namespace

void register_memory_export_commands(ipc::BodyRegistry& registry) {
    registry.add("memory_export_check_cloud_folder", check_cloud_folder);
}

}  // namespace tolvar::commands::memory_export
