// Storage protection: the person's switch that makes the storage-custody
// facts a condition for writing. One row that exists or not (no row is off);
// every change leaves one audit row, written in the same savepoint.
#pragma once

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::settings {

Result<bool> storage_protection_enabled(db::Connection& conn);
// Writes the switch and its audit row; answers the value set.
Result<bool> set_storage_protection_enabled(db::Connection& conn, bool enabled);

}  // namespace tolvar::settings
