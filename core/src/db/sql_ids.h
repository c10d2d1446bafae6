// SQL fragments for ids and times made inside a statement, so every store
// makes them the same way.
#pragma once

#include <string_view>

namespace tolvar::db {

// A random version-4 UUID in lower-case hex with hyphens (8-4-4-4-12).
inline constexpr std::string_view uuid_v4_sql =
    "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
    "substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";

// The current time as ISO 8601 UTC with milliseconds and a final Z.
inline constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

}  // namespace tolvar::db
