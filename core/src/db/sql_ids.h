// The one SQL expression that makes a random version-4 UUID in lower-case
// hex inside a statement. Every table whose ids are made in SQL uses this
// text verbatim, so all such ids look alike and none is made in C++.
#pragma once

#include <string_view>

namespace tolvar::db {

inline constexpr std::string_view uuid_v4_sql = "(lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', (abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))))";

}  // namespace tolvar::db
