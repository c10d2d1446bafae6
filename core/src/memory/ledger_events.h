// memory::ledger_events: the memory ledger — one timeline, newest first, of
// what was remembered, which answers used memories and what was forgotten.
//
// One rule: all three kinds page by the same (at, id) keyset, so a page's
// last event continues the timeline without repeats; answers in private
// chats never appear, and a memory under Forget is left out.
//
// Workload: remembered and forgotten rows are cut to the page in SQL; used
// rows are read newest first until a page's worth of events is found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::memory::ledger_events {

enum class LedgerFilter : std::uint8_t { remembered, forgotten, used };
json::Parsed<LedgerFilter> read_ledger_filter(const json::Value& value);

struct LedgerEvent {
    std::string id;
    LedgerFilter kind{};
    std::int64_t at = 0;
    std::optional<std::string> text, memory_id, source;
    std::uint32_t count = 1;
    std::optional<std::string> entity_kind, verification;
    std::uint32_t citations = 0;
};
json::Value to_json(const std::vector<LedgerEvent>& events);

Result<std::vector<LedgerEvent>> ledger_events(db::Connection& conn, std::optional<LedgerFilter> filter,
                                               std::optional<std::int64_t> before,
                                               const std::optional<std::string>& before_id, std::uint32_t limit);

}  // namespace tolvar::memory::ledger_events
