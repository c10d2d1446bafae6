#include "commands/backup.h"

#include <atomic>
#include <memory>

#include "backup/restore.h"
#include "backup/write.h"
#include "inference/data_paths.h"
#include "ipc/failure.h"
#include "startup/state.h"

namespace tolvar::commands::backup {

namespace {

using ipc::core_failure;
namespace core_backup = tolvar::backup;

// One flag for the whole app: a cancel reaches whichever export is running,
// and the next export clears it.
std::atomic<bool>& cancel_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

json::Value progress_event(std::uint32_t done, std::uint32_t total) {
    json::Value out = json::Value::object();
    out["done"] = done;
    out["total"] = total;
    return out;
}

ipc::Outcome export_everything(ipc::Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto destination = TRY(in.arg<std::string>("destination"));
    auto channel = TRY(in.channel("onProgress"));
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto db = store->db;
    auto& cancel = cancel_flag();
    cancel.store(false);
    auto done = in.run_blocking([&] {
        // The store's lock for the whole export: nothing else writes meanwhile.
        return db->with_conn([&](db::Connection&) {
            return core_backup::write::export_everything(
                paths, destination, [&](std::uint32_t d, std::uint32_t t) { (void)channel.send(progress_event(d, t)); },
                [&] { return cancel.load(); });
        });
    });
    if (!done) return core_failure(CoreError::storage("the export task ended unexpectedly"));
    if (!*done) return core_failure(std::move(*done).error());
    return core_backup::write::to_json(**done);
}

ipc::Outcome import_everything(ipc::Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto archive = TRY(in.arg<std::string>("archivePath"));
    auto channel = TRY(in.channel("onProgress"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    const auto paths = inference::DataPaths::under(startup->data_dir());
    auto db = store->db;
    auto done = in.run_blocking([&]() -> Result<core_backup::restore::ImportCounts> {
        if (archive.starts_with("content://"))
            return std::unexpected(CoreError::storage("this backup location cannot be opened on this device."));
        return db->with_conn([&](db::Connection& conn) {
            return core_backup::restore::restore_everything(
                conn, paths, archive,
                [&](std::uint32_t d, std::uint32_t t) { (void)channel.send(progress_event(d, t)); });
        });
    });
    if (!done) return core_failure(CoreError::storage("the restore task ended unexpectedly"));
    if (!*done) return core_failure(std::move(*done).error());
    return core_backup::restore::to_json(**done);
}

ipc::Outcome export_cancel(ipc::Invocation&) {
    cancel_flag().store(true);
    return json::Value(nullptr);
}

}  // namespace

void register_backup_commands(ipc::BodyRegistry& registry) {
    registry.add("backup_export", export_everything);
    registry.add("backup_import", import_everything);
    registry.add("backup_export_cancel", export_cancel);
}

}  // namespace tolvar::commands::backup
