// A synced row as JSON text, as `sync changes` prints a page and `sync apply`
// reads one back, and as a row waiting for its owner is kept: per lane its
// stamp and columns, or the tombstone's stamp.
#pragma once

#include <expected>
#include <string>

#include "json.h"
#include "sync/merge.h"

namespace tolvar::sync::row_json {

json::Value to_json(const merge::IncomingRow& row);
// The text of what is wrong when the value is no row of a synced table.
std::expected<merge::IncomingRow, std::string> from_json(const json::Value& value);

}  // namespace tolvar::sync::row_json
