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

    // The report put in place before a start-up job runs.
    static StartupReport starting_report(EngineOutcome engine);
    bool interrupted_read_failed() const { return std::holds_alternative<std::string>(interrupted_operations); }
    json::Value to_json() const;
};

// Why the app stays closed after a start that could not open the store, as
// the sentence commands are refused with: its own sentence for too little or
// unmeasured free space and for a store that is damaged, newer, failed its
// upgrade or could not be put back; none for the other cases.
std::optional<std::string> closed_sentence(const StartupReport& report);

// What startup::run hands back: the report, and the single-instance lock,
// which the caller keeps for the life of the process (absent when another
// instance holds it or it could not be taken).
struct StartupRun {
    StartupReport report;
    single_instance::InstanceLock instance_lock;
    // The checks marked the replies the last exit cut off. Nothing can
    // write one again before the report is published (writes wait for it),
    // so the job need not scan every message once more.
    bool interrupted_replies_marked = false;
};

}  // namespace tolvar::startup
