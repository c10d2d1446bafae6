// The start-up state shared by every command: `Store` (the one writer
// connection) and `Startup` (data folder, start-up report, custody checker,
// instance lock, erase and cancel flags), and the write gate on top.
//
// One rule: every writing command asks Startup::write_readiness before any
// other work, and does nothing but report WriteBlocked when refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "json.h"
#include "startup/ingest_stops.h"
#include "startup/report.h"

namespace tolvar::startup {

using storage_custody::CustodyState;

// Whether storage protection is on, read through the open connection.
using ProtectionReader = std::function<Result<bool>(db::Connection&)>;

// The one writer connection, and how the write gate reads the protection
// switch through it.
struct Store {
    explicit Store(db::SharedChatDb db = std::make_shared<db::ChatDb>(), ProtectionReader protection = nullptr)
        : db(std::move(db)), protection(std::move(protection)) {}

    db::SharedChatDb db;
    // Unset means the settings reader is not wired: protection counts as
    // on, as for any read error, so the gate fails closed.
    ProtectionReader protection;
};

using CustodyCheck = std::function<CustodyState(const std::filesystem::path& data_dir)>;

struct EraseState {
    std::atomic<std::uint64_t> generation{0};
    // Taken by compare-and-swap: one erase at a time.
    std::atomic<bool> running{false};
    std::atomic<bool> restart_due{false};
    // The erase marks other services check to refuse new work, and whether
    // this erase has already stopped the services.
    std::atomic<bool> erasing{false};
    std::atomic<bool> services_released{false};
};

class Startup {
public:
    Startup(std::filesystem::path data_dir, StartupReport report, CustodyCheck custody_check = nullptr);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    std::shared_ptr<std::atomic<bool>> export_cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<IngestStops> ingest_stops = std::make_shared<IngestStops>();
    std::shared_ptr<std::atomic<std::uint64_t>> erase_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<EraseState> erase_state = std::make_shared<EraseState>();

    StartupReport report() const;
    void set_report(StartupReport report);
    // Runs f on the report under its lock.
    template <class F>
    auto with_report(F&& f) {
        std::lock_guard lock(report_mutex_);
        return f(report_);
    }

    bool is_starting() const;
    // Start-up stopped because the database key is lost: the recovery
    // screen may erase without an open store.
    bool key_lost() const;
    // None when writing may go ahead, else the fixed refusal reason.
    std::optional<std::string> write_readiness(Store& store) const;
    CustodyState check_custody();
    void drop_extraction_run(std::string_view entity_id);

    // Releases the held single-instance lock (if any) and keeps this one.
    void set_instance_lock(single_instance::InstanceLock lock);
    void release_instance_lock();
    bool holds_instance_lock() const;
    void set_erase_key_ids(std::optional<std::vector<std::string>> ids);
    std::optional<std::vector<std::string>> erase_key_ids() const;

private:
    std::filesystem::path data_dir_;
    mutable std::mutex report_mutex_;
    StartupReport report_;
    std::mutex custody_mutex_;
    CustodyCheck custody_check_;
    mutable std::mutex instance_lock_mutex_;
    single_instance::InstanceLock instance_lock_;
    mutable std::mutex erase_key_ids_mutex_;
    std::optional<std::vector<std::string>> erase_key_ids_;
};

// The refusal as the command error the page receives.
inline CoreError write_blocked(std::string reason) { return errors::WriteBlocked{std::move(reason)}; }

}  // namespace tolvar::startup
