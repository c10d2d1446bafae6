// One question asked of the memories, counted for the person's own feedback
// view: a hash of the question and whether the ask abstained, never the text.
#pragma once

#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::feedback {

// A feedback_ask row and an audit row "ask" (or "abstain") in one transaction.
Result<> record_ask(db::Connection& conn, std::string_view question, bool abstained);

}  // namespace tolvar::feedback
