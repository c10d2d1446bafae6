// One question asked of the memories, counted for the person's own feedback
// view: a hash of the question and whether the ask abstained, never the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::feedback {

// A feedback_ask row, and an "abstain" audit row when the answer was that it
// did not know, in one transaction; the new ask id.
Result<std::string> record_ask(db::Connection& conn, std::string_view question, bool abstained);

struct LatestAsk {
    std::string id;
    bool abstained = false;
    bool marked_wrong = false;
    friend bool operator==(const LatestAsk&, const LatestAsk&) = default;
};
// The newest recorded question (by asked_at, then insertion order), if any.
Result<std::optional<LatestAsk>> latest_ask(db::Connection& conn);
// Marks that question's answer wrong once: a repeat changes nothing and adds
// no second audit row. An unknown id is refused.
Result<> mark_wrong(db::Connection& conn, std::string_view ask_id);

}  // namespace tolvar::feedback
