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

namespace tolvar::startup {

struct CustodyReport {
    bool applicable = false;
    bool encryption_on = false;
    bool screen_lock_ok = false;
    bool backup_excluded = false;

    bool verified() const { return applicable && encryption_on && screen_lock_ok && backup_excluded; }
    json::Value to_json() const;
};

enum class OperationType : std::uint8_t { correction_review, extraction_run, forget, export_ };

struct InterruptedOperation {
    std::string id;
    OperationType operation_type{};
    std::string entity_id;
    std::string last_completed_step;
    std::string started_at;
    std::string updated_at;
    std::optional<std::string> entity_name;
};

struct InterruptedOperationsOutcome {
    bool read_failed = false;
    std::vector<InterruptedOperation> operations;  // when read
    std::string detail;                            // when read_failed
    json::Value to_json() const;
};

struct EngineOutcome {
    enum class Kind : std::uint8_t {
        no_model_selected,
        ok,
        not_found,
        version_mismatch,
        stored_model_refused,
        checking,
        bundled_model_failed,
        bundled_model_preparing,
        verifying_stored_model,
    };
    Kind kind = Kind::no_model_selected;
    std::string installed;  // version_mismatch
    std::string detail;     // bundled_model_failed
    json::Value to_json() const;
};

struct DiskSpaceOutcome {
    enum class Status : std::uint8_t { sufficient, insufficient, unknown };
    Status status = Status::unknown;
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;
    json::Value to_json() const;
};

// The core's own outcome records (schema, resumed forgets and exports) are
// kept in their JSON form, as they come.
struct StartupReport {
    InterruptedOperationsOutcome interrupted_operations;
    json::Value forget_resume = json::Value{{"kind", "ok"}, {"forgets", json::Value::array()}};
    json::Value export_resume = json::Value{{"kind", "ok"}, {"exports", json::Value::array()}};
    DiskSpaceOutcome disk_space;
    EngineOutcome engine;
    std::optional<json::Value> schema;
    CustodyReport custody;
    bool already_running = false;
    bool lock_unavailable = false;
    bool starting = false;

    // The report put in place before a start-up job runs.
    static StartupReport starting_report(EngineOutcome engine);
    // snake_case members in their reply order.
    json::Value to_json() const;
};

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

using CustodyCheck = std::function<CustodyReport(const std::filesystem::path& data_dir)>;

struct EraseState {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> running{false};
    std::atomic<bool> restart_due{false};
};

class Startup {
public:
    Startup(std::filesystem::path data_dir, StartupReport report, CustodyCheck custody_check = nullptr);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    std::shared_ptr<std::atomic<bool>> export_cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ingest_cancel = std::make_shared<std::atomic<bool>>(false);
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
    // None when writing may go ahead, else the fixed refusal reason.
    std::optional<std::string> write_readiness(Store& store) const;
    CustodyReport check_custody();
    void drop_extraction_run(std::string_view entity_id);

    void set_instance_lock(int fd);
    int instance_lock() const;
    void set_erase_key_ids(std::optional<std::vector<std::string>> ids);
    std::optional<std::vector<std::string>> erase_key_ids() const;

private:
    std::filesystem::path data_dir_;
    mutable std::mutex report_mutex_;
    StartupReport report_;
    std::mutex custody_mutex_;
    CustodyCheck custody_check_;
    mutable std::mutex instance_lock_mutex_;
    int instance_lock_ = -1;
    mutable std::mutex erase_key_ids_mutex_;
    std::optional<std::vector<std::string>> erase_key_ids_;
};

// The refusal as the command error the page receives.
inline CoreError write_blocked(std::string reason) { return errors::WriteBlocked{std::move(reason)}; }

}  // namespace tolvar::startup
