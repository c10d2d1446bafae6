// The start-up report: everything the core start-up learned, as one record
// the app keeps and shows on its start-up screen. Its JSON form keeps the
// members in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json.h"
#include "schema/error.h"
#include "startup/interrupted_operations.h"
#include "startup/single_instance.h"
#include "startup/storage_custody.h"

namespace tolvar::startup {

struct DiskSpaceCheck {
    enum class Status { sufficient, insufficient, unknown };
    Status status = Status::sufficient;
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;

    json::Value to_json() const;
};

struct EngineOutcome {
    enum class Kind {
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

struct ResumedForget {
    std::string deletion_record_id;
    std::string verification_result;
};

// Either the list, or the failure's text.
template <class T>
using ListOrFailure = std::variant<std::vector<T>, std::string>;

struct StartupReport {
    bool already_running = false;
    bool lock_unavailable = false;
    DiskSpaceCheck disk_space;
    std::optional<schema::SchemaOutcome> schema;
    ListOrFailure<interrupted_operations::InterruptedOperation> interrupted_operations;
    ListOrFailure<ResumedForget> forget_resume;
    ListOrFailure<json::Value> export_resume;
    EngineOutcome engine;
    storage_custody::CustodyState custody;
    bool starting = false;
    // Held for the life of the process by whoever keeps the report; not in the JSON form.
    single_instance::InstanceLock instance_lock;

    json::Value to_json() const;
};

}  // namespace tolvar::startup
