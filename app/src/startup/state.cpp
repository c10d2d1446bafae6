/*
 * Holds the start-up report, instance lock and erase key ids behind separate mutexes, and derives
 * the write gate from the report and the open store. Readers get copies, so a value in hand can be
 * older than the current one. A new report replaces the old one whole, while drop_extraction_run
 * edits it in place.
 */
#include "startup/state.h"

namespace tolvar::startup {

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

bool Startup::key_lost() const {
    std::lock_guard lock(report_mutex_);
    return report_.schema && report_.schema->code && *report_.schema->code == "at_rest_missing_key";
}

std::optional<std::string> Startup::write_readiness(Store& store) const {
    // Each test takes the report lock on its own: a report published between
    // steps is seen by the later steps only, and no two locks are ever held.
    if (is_starting()) return "Tolvar is still starting";

    // Two failures are told apart. The lambda turns an unset reader or a failed read into true, so
    // custody is still demanded; value_or(false) applies only when with_conn itself fails, and
    // then the custody test is skipped.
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
        // Tested whether protection is on or off: with protection off and unverified custody, a
        // failed recovery read still refuses the write.
        std::lock_guard lock(report_mutex_);
        if (report_.interrupted_read_failed()) return "recovery state could not be read";
    }
    return std::nullopt;
}

// The lock is held through the whole check, so checks run one at a time. The result is only
// returned; storing it in the report is up to the caller.
CustodyState Startup::check_custody() {
    std::lock_guard lock(custody_mutex_);
    // Without a checker nothing can be verified.
    if (!custody_check_) return CustodyState{};
    return custody_check_(data_dir_);
}

void Startup::drop_extraction_run(std::string_view entity_id) {
    std::lock_guard lock(report_mutex_);
    using interrupted_operations::InterruptedOperation;
    using interrupted_operations::OperationType;
    // get_if gives null when the report holds something other than the list, and that value is
    // then left untouched.
    auto* rows = std::get_if<std::vector<InterruptedOperation>>(&report_.interrupted_operations);
    if (!rows) return;
    std::erase_if(*rows, [&](const InterruptedOperation& op) {
        // Both parts must match: an operation of another type with the same entity id stays
        // listed.
        return op.operation_type == OperationType::extraction_run && op.entity_id == entity_id;
    });
}

void Startup::set_instance_lock(single_instance::InstanceLock held) {
    std::lock_guard lock(instance_lock_mutex_);
    instance_lock_ = std::move(held);
}

void Startup::release_instance_lock() {
    std::lock_guard lock(instance_lock_mutex_);
    instance_lock_.release();
}

bool Startup::holds_instance_lock() const {
    std::lock_guard lock(instance_lock_mutex_);
    return instance_lock_.held();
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
