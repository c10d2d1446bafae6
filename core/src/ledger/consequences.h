// What a memory correction means for the commitments that relied on the
// corrected wording: the review of one correction, and the person's decision
// on each affected commitment carried out on its links.
//
// One rule: the affected and unchecked sets are the ones the correction
// froze in its own transaction; nothing here derives them again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::ledger {

struct ConsequenceItemView {
    std::string commitment_id;
    std::optional<std::string> decision;  // none while proposed
    bool not_related = false;
};

struct CouldntCheckItem {
    std::string commitment_id;
    std::string cause;
    std::string reason;
};

struct ConsequenceReview {
    std::string correction_id;
    std::string memory_id;
    std::string prior_version_id;
    std::string resulting_version_id;
    std::vector<ConsequenceItemView> items;
    std::vector<CouldntCheckItem> couldnt_check;
};
json::Value to_json(const ConsequenceReview& review);

Result<ConsequenceReview> consequence_review(db::Connection& conn, std::string_view correction_id);
// Idempotent on (correction, commitment): a final decision is never replaced.
Result<> apply_change(db::Connection& conn, std::string_view commitment_id, const json::Value& change,
                      std::string_view correction_id);

}  // namespace tolvar::ledger
