// Reads of the app's ordinary settings (table setting, JSON values) that the
// consent decisions need: local only, web search and its endpoint.
//
// Stands in for the settings subsystem's typed reader until that lands; it
// runs the same statement and refuses an unreadable value the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::network::setting {

Result<std::optional<bool>> read_flag(db::Connection& conn, std::string_view key);
Result<std::optional<std::string>> read_text(db::Connection& conn, std::string_view key);

}  // namespace tolvar::network::setting
