// memory::refusals: the two rules every writer of memory wording applies
// before it stores anything — a secret is refused and the refusal recorded
// without its content, and a reply that only says nothing is known is no
// memory.
//
// One rule: a rejection record holds the detector and the class, never a
// byte of the refused text.
#pragma once

#include <optional>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "privacy/tier1.h"

namespace tolvar::memory {

// Success when the scan finds nothing; else writes the rejection record in
// the caller's transaction and answers Tier1Rejected.
Result<> refuse_tier1(db::Connection& conn, std::optional<std::string_view> document_id, std::string_view text);
Result<> write_rejection_record(db::Connection& conn, std::optional<std::string_view> document_id,
                                const tier1::Finding& hit);
// In a transaction of its own: the rejection record and the request's
// 'tier1_rejected' outcome, so a retry replays the refusal.
Result<> record_refusal(db::Connection& conn, const tier1::Finding& hit, std::string_view request_id,
                        std::string_view operation);
// "nothing", "nothing is known yet" or "not sure", trimmed, lower-cased, one
// final '.', '!' or '?' removed.
bool is_uncertain_reply(std::string_view text);

}  // namespace tolvar::memory
