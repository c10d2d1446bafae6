// What a paste brought from another AI app proposes: each pending candidate
// with the stored memory it repeats or contradicts, and the counts of the
// lines left out, as the preview the person reviews.
//
// One rule: nothing is dropped here; a proposal that repeats a memory is
// shown with that match, not hidden.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/bring.h"
#include "chat/proposal_view.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::chat::bring {

struct BringProposal {
    std::string candidate_id;
    std::string content;
    bool sensitive = false;
    std::optional<KnownMatch> known;
    friend bool operator==(const BringProposal&, const BringProposal&) = default;
};
// {"candidateId", "content", "sensitive", "known"}, known null when absent.
json::Value to_json(const BringProposal& proposal);

struct BringPreview {
    std::vector<BringProposal> proposals;
    std::uint32_t skipped_lines = 0;
    std::uint32_t refused_lines = 0;
    bool conversation = false;
    bool memory_in_chats = false;
};
// {"proposals", "conversation", "skippedLines", "refusedLines", "memoryInChats"}.
json::Value to_json(const BringPreview& preview);

// The views in order with their known match (any relation); one read of the
// active memories for the whole list.
Result<std::vector<BringProposal>> attach_known(db::Connection& conn, const std::vector<ProposalView>& views);

}  // namespace tolvar::chat::bring
