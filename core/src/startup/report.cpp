#include "startup/report.h"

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

}  // namespace tolvar::startup
