// One assistant as an entry of assistants.json in the everything export, and
// the reader its restore uses.
#pragma once

#include "assistants/records.h"
#include "json.h"

namespace tolvar::assistants {

// All eleven fields under their own names; members in key order.
json::Value to_export_json(const Assistant& assistant);
// Every key required but "default_model_ref" (absent or null: no model);
// other keys ignored. A missing key fails naming it.
json::Parsed<Assistant> read_export_record(const json::Value& value);

}  // namespace tolvar::assistants
