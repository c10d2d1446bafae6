// The network preference table: small key-value preferences of the ledger
// and the consent machinery, as text.
//
// One rule: a value that cannot be understood never fails a read (a flag
// other than "1" is off, an integer that does not parse is none); only a
// failing statement is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace tolvar::network::pref {

db::SqlResult<std::optional<std::string>> read_text(db::Connection& conn, std::string_view key);
db::SqlResult<bool> read_flag(db::Connection& conn, std::string_view key);
db::SqlResult<std::optional<std::int64_t>> read_integer(db::Connection& conn, std::string_view key);
db::SqlResult<> write(db::Connection& conn, std::string_view key, std::string_view value);

// A signed 64-bit decimal with an optional leading sign; nullopt otherwise.
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace tolvar::network::pref
