#include "startup/state.h"

namespace tolvar::startup {

namespace {

std::string_view operation_word(OperationType t) {
    switch (t) {
        case OperationType::correction_review: return "correction_review";
        case OperationType::extraction_run: return "extraction_run";
        case OperationType::forget: return "forget";
        case OperationType::export_: return "export";
    }
    return "forget";
}

std::string_view engine_word(EngineOutcome::Kind k) {
    using K = EngineOutcome::Kind;
    switch (k) {
        case K::no_model_selected: return "no_model_selected";
        case K::ok: return "ok";
        case K::not_found: return "not_found";
        case K::version_mismatch: return "version_mismatch";
        case K::stored_model_refused: return "stored_model_refused";
        case K::checking: return "checking";
        case K::bundled_model_failed: return "bundled_model_failed";
        case K::bundled_model_preparing: return "bundled_model_preparing";
        case K::verifying_stored_model: return "verifying_stored_model";
    }
    return "no_model_selected";
}

}  // namespace

json::Value CustodyReport::to_json() const {
    json::Value v = json::Value::object();
    v["applicable"] = applicable;
    v["encryption_on"] = encryption_on;
    v["screen_lock_ok"] = screen_lock_ok;
    v["backup_excluded"] = backup_excluded;
    return v;
}

json::Value InterruptedOperationsOutcome::to_json() const {
    json::Value v = json::Value::object();
    if (read_failed) {
        v["kind"] = "read_failed";
        v["detail"] = detail;
        return v;
    }
    v["kind"] = "ok";
    json::Value rows = json::Value::array();
    for (const auto& op : operations) {
        json::Value r = json::Value::object();
        r["id"] = op.id;
        r["operation_type"] = operation_word(op.operation_type);
        r["entity_id"] = op.entity_id;
        r["last_completed_step"] = op.last_completed_step;
        r["started_at"] = op.started_at;
        r["updated_at"] = op.updated_at;
        r["entity_name"] = op.entity_name ? json::Value(*op.entity_name) : json::Value(nullptr);
        rows.push_back(std::move(r));
    }
    v["operations"] = std::move(rows);
    return v;
}

json::Value EngineOutcome::to_json() const {
    json::Value v = json::Value::object();
    v["kind"] = engine_word(kind);
    if (kind == Kind::version_mismatch) v["installed"] = installed;
    if (kind == Kind::bundled_model_failed) v["detail"] = detail;
    return v;
}

json::Value DiskSpaceOutcome::to_json() const {
    json::Value v = json::Value::object();
    switch (status) {
        case Status::sufficient: v["status"] = "sufficient"; break;
        case Status::insufficient:
            v["status"] = "insufficient";
            v["available_bytes"] = available_bytes;
            v["required_bytes"] = required_bytes;
            break;
        case Status::unknown: v["status"] = "unknown"; break;
    }
    return v;
}

StartupReport StartupReport::starting_report(EngineOutcome engine) {
    StartupReport r;
    r.engine = std::move(engine);
    r.starting = true;
    return r;
}

json::Value StartupReport::to_json() const {
    json::Value v = json::Value::object();
    v["already_running"] = already_running;
    v["lock_unavailable"] = lock_unavailable;
    v["disk_space"] = disk_space.to_json();
    v["schema"] = schema ? *schema : json::Value(nullptr);
    v["interrupted_operations"] = interrupted_operations.to_json();
    v["forget_resume"] = forget_resume;
    v["export_resume"] = export_resume;
    v["engine"] = engine.to_json();
    v["custody"] = custody.to_json();
    v["starting"] = starting;
    return v;
}

Startup::Startup(std::filesystem::path data_dir, StartupReport report, CustodyCheck custody_check)
    : data_dir_(std::move(data_dir)), report_(std::move(report)), custody_check_(std::move(custody_check)) {}

StartupReport Startup::report() const {
    std::lock_guard lock(report_mutex_);
    return report_;
}

void Startup::set_report(StartupReport report) {
    std::lock_guard lock(report_mutex_);
    report_ = std::move(report);
}

bool Startup::is_starting() const {
    std::lock_guard lock(report_mutex_);
    return report_.starting;
}

std::optional<std::string> Startup::write_readiness(Store& store) const {
    // Each test takes the report lock on its own: a report published between
    // steps is seen by the later steps only, and no two locks are ever held.
    if (is_starting()) return "Tolvar is still starting";

    bool protection_on = store.db->with_conn([&](db::Connection& conn) -> Result<bool> {
        if (!store.protection) return true;
        auto on = store.protection(conn);
        return on ? *on : true;
    }).value_or(false);  // no connection: off

    if (protection_on) {
        std::lock_guard lock(report_mutex_);
        if (!report_.custody.verified()) return "storage custody is not verified";
    }
    {
        std::lock_guard lock(report_mutex_);
        if (report_.interrupted_operations.read_failed) return "recovery state could not be read";
    }
    return std::nullopt;
}

CustodyReport Startup::check_custody() {
    std::lock_guard lock(custody_mutex_);
    // Without a checker nothing can be verified.
    if (!custody_check_) return CustodyReport{};
    return custody_check_(data_dir_);
}

void Startup::drop_extraction_run(std::string_view entity_id) {
    std::lock_guard lock(report_mutex_);
    auto& outcome = report_.interrupted_operations;
    if (outcome.read_failed) return;
    std::erase_if(outcome.operations, [&](const InterruptedOperation& op) {
        return op.operation_type == OperationType::extraction_run && op.entity_id == entity_id;
    });
}

void Startup::set_instance_lock(int fd) {
    std::lock_guard lock(instance_lock_mutex_);
    instance_lock_ = fd;
}

int Startup::instance_lock() const {
    std::lock_guard lock(instance_lock_mutex_);
    return instance_lock_;
}

void Startup::set_erase_key_ids(std::optional<std::vector<std::string>> ids) {
    std::lock_guard lock(erase_key_ids_mutex_);
    erase_key_ids_ = std::move(ids);
}

std::optional<std::vector<std::string>> Startup::erase_key_ids() const {
    std::lock_guard lock(erase_key_ids_mutex_);
    return erase_key_ids_;
}

}  // namespace tolvar::startup
