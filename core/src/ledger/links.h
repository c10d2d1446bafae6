// Links from commitments to the exact memory versions they rely on: the
// person's additions and removals, the versions relied on now, and
// suggestions of versions whose words match a text.
//
// One rule: a link is retired in place and never deleted or revived; a link
// wanted again is a new row. Live means status 'active' or 'manual'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::ledger {

Result<> edit_links(db::Connection& conn, std::string_view commitment_id, const std::vector<std::string>& add,
                    const std::vector<std::string>& remove, std::string_view request_id);
Result<std::vector<std::string>> active_links(db::Connection& conn, std::string_view commitment_id);
// At most five current versions, best match first.
Result<std::vector<std::string>> suggest(db::Connection& conn, std::string_view text);
// The terms, each a quoted FTS5 string with its own quotes doubled, joined by " OR ".
std::string any_term_query(const std::vector<std::string>& terms);

}  // namespace tolvar::ledger
