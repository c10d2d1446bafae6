// What a Forget would take away, counted without writing anything: the chat
// replies that cited the memories that go and their meaning-search vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/forget.h"

namespace tolvar::memory {

// Assistant replies in non-private threads citing one of the memories; a
// reference that came only from the always-on profile without matching the
// question does not count, and each reply counts once.
Result<std::uint32_t> count_answers_citing(db::Connection& conn, const std::vector<std::string>& memory_ids);
// The memory_vector rows of the memories.
Result<std::uint32_t> count_search_vectors(db::Connection& conn, const std::vector<std::string>& memory_ids);

struct RemovedItem {
    std::string kind;  // "memory", "version", "candidate", "document", "commitment"
    std::string id;
};

struct ForgetPreview {
    std::vector<RemovedItem> will_remove;
    std::vector<std::string> commitments_that_lose_link;
    std::vector<std::string> closes_correction_reviews;
    std::optional<std::string> document_stays;
    std::vector<std::string> export_dates;
    std::uint32_t chat_answers_citing = 0;
    std::uint32_t search_vectors = 0;
};
json::Value to_json(const ForgetPreview& preview);

// What a Forget of the target would take away; reads only, without the
// barrier, so it is advice: the Forget checks its target again.
Result<ForgetPreview> forget_preview(db::Connection& conn, EntityKind kind, std::string_view id);

}  // namespace tolvar::memory
