// Change capture: the SQLite triggers that stamp, log and tombstone every
// local change to a synced row inside the statement that makes it.
//
// One rule: the installed set is exactly the built set or it is replaced
// whole; the registry hash in every name makes a changed registry a disjoint
// set, so no old trigger outlives a registry change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "sync/registry.h"

namespace tolvar::sync::triggers {

// Wall time in ms inside SQL. It truncates; every device uses the same
// expression, so stamps keep their order.
inline constexpr std::string_view now_ms = "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)";

struct Generated {
    std::string name;
    std::string sql;
};

// The registry hash: 16 lower-case hexadecimal digits.
std::string schema_rev();
// The text the hash is taken over.
std::string schema_text();
// The row key text for the alias (NEW, OLD, t).
std::string key_expr(const std::vector<std::string_view>& key, std::string_view alias);
std::vector<std::string> row_filters(const registry::TableSpec& spec, std::string_view alias);
std::vector<Generated> statements();
// True when it replaced the installed triggers.
Result<bool> install_triggers(db::Connection& conn);

}  // namespace tolvar::sync::triggers
