// Finishing at start-up what a previous run left half done in the memory
// core: forgets and memory exports recorded in interrupted_operation.
//
// An export cut short is discarded (its temporary folders removed) unless its
// folder already stands in place, when only its audit event is made sure of.
#pragma once

#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "json.h"

namespace tolvar::memory {

// The ids of the deletion records the resumed forgets wrote, in order.
Result<std::vector<std::string>> resume_forget(db::Connection& conn, const inference::DataPaths& paths);
// One entry per settled export: {"kind":"reconciled"|"discarded","export_id":…}.
Result<std::vector<json::Value>> resume_export(db::Connection& conn, const inference::DataPaths& paths);

}  // namespace tolvar::memory
