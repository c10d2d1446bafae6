// The verdict of "PRAGMA integrity_check", or of its failure, as a
// SchemaError. Kept apart so the encryption layer can refine one rule in one
// place (a wrong key against real damage).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "schema/error.h"

namespace tolvar::schema {

// `answer` is the first row of the check, or the error the query failed with.
std::expected<void, SchemaError> classify_integrity(const db::SqlResult<std::optional<std::string>>& answer,
                                                    bool keyed);

}  // namespace tolvar::schema
