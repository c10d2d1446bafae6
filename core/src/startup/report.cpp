#include "startup/report.h"

#include <fmt/format.h>

namespace tolvar::startup {

json::Value DiskSpaceCheck::to_json() const {
    json::Value j = json::Value::object();
    switch (status) {
        case Status::sufficient: j["status"] = "sufficient"; break;
        case Status::insufficient:
            j["status"] = "insufficient";
            j["available_bytes"] = available_bytes;
            j["required_bytes"] = required_bytes;
            break;
        case Status::unknown: j["status"] = "unknown"; break;
    }
    return j;
}

json::Value EngineOutcome::to_json() const {
    static constexpr const char* kinds[] = {"no_model_selected",    "ok",       "not_found",
                                            "version_mismatch",     "stored_model_refused", "checking",
                                            "bundled_model_failed", "bundled_model_preparing", "verifying_stored_model"};
    json::Value j = json::Value::object();
    j["kind"] = kinds[static_cast<int>(kind)];
    if (kind == Kind::version_mismatch) j["installed"] = installed;
    if (kind == Kind::bundled_model_failed) j["detail"] = detail;
    return j;
}

namespace {

template <class T, class F>
json::Value list_or_failure(const ListOrFailure<T>& value, const char* ok_member, const char* failed_kind, F item) {
    json::Value j = json::Value::object();
    if (auto* list = std::get_if<std::vector<T>>(&value)) {
        j["kind"] = "ok";
        json::Value items = json::Value::array();
        for (const auto& x : *list) items.push_back(item(x));
        j[ok_member] = std::move(items);
    } else {
        j["kind"] = failed_kind;
        j["detail"] = std::get<std::string>(value);
    }
    return j;
}

}  // namespace

StartupReport StartupReport::starting_report(EngineOutcome engine) {
    StartupReport r;
    r.interrupted_operations = std::vector<interrupted_operations::InterruptedOperation>{};
    r.forget_resume = std::vector<ResumedForget>{};
    r.export_resume = std::vector<json::Value>{};
    r.disk_space.status = DiskSpaceCheck::Status::unknown;
    r.engine = std::move(engine);
    r.starting = true;
    return r;
}

json::Value StartupReport::to_json() const {
    json::Value j = json::Value::object();
    j["already_running"] = already_running;
    j["lock_unavailable"] = lock_unavailable;
    j["disk_space"] = disk_space.to_json();
    j["schema"] = schema ? schema->to_json() : json::Value(nullptr);
    j["interrupted_operations"] = list_or_failure(interrupted_operations, "operations", "read_failed",
                                                  [](const auto& op) { return interrupted_operations::to_json(op); });
    j["forget_resume"] = list_or_failure(forget_resume, "forgets", "failed", [](const ResumedForget& f) {
        json::Value o = json::Value::object();
        o["deletion_record_id"] = f.deletion_record_id;
        o["verification_result"] = f.verification_result;
        return o;
    });
    j["export_resume"] = list_or_failure(export_resume, "exports", "failed", [](const json::Value& v) { return v; });
    j["engine"] = engine.to_json();
    j["custody"] = custody.to_json();
    j["starting"] = starting;
    return j;
}

namespace {

// Whole megabytes, rounded up.
std::uint64_t whole_mb(std::uint64_t bytes) { return bytes / 1'000'000 + (bytes % 1'000'000 != 0); }

}  // namespace

std::optional<std::string> closed_sentence(const StartupReport& report) {
    using Status = DiskSpaceCheck::Status;
    if (!report.schema) {
        if (report.already_running || report.lock_unavailable || report.starting) return std::nullopt;
        switch (report.disk_space.status) {
            case Status::insufficient:
                return fmt::format("Tolvar needs about {} MB free to work safely (about {} MB available). Free up space "
                                   "and try again.",
                                   whole_mb(report.disk_space.required_bytes), whole_mb(report.disk_space.available_bytes));
            case Status::unknown:
                return "Tolvar couldn't check how much free space is available, so it hasn't opened your data. Try again.";
            case Status::sufficient: return std::nullopt;
        }
        return std::nullopt;
    }
    using Kind = schema::SchemaOutcome::Kind;
    const auto& s = *report.schema;
    switch (s.kind) {
        case Kind::corrupted: return "Your data file is damaged. Tolvar hasn't changed it.";
        case Kind::newer_than_supported:
            return fmt::format("This data was written by a newer version of Tolvar. Nothing was changed. (Data is schema "
                               "version {}; this build supports up to {}.)",
                               s.on_disk, s.supported);
        case Kind::migration_failed:
            return "This update couldn't open your data. Your data is unchanged. Reopen the previous version.";
        case Kind::open_failed:
            if (s.code == "at_rest_restore_failed" || (!s.code && s.detail.starts_with(schema::restore_failed_opening)))
                return s.detail;
            return std::nullopt;
        case Kind::ok:
        case Kind::timed_out: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tolvar::startup
