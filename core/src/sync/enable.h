// Switching sync on for a store: the identity and clock rows, the two
// authorship columns of old messages, the triggers, and a backfill that
// enters every existing row into the change log as if it had just been
// written, stamped with the row's own time, or with the stamp a restore
// kept for it from its archive (sync/kept_stamps.h).
//
// One rule: each chunk is its own short transaction and picks only rows
// without a log entry, so an interrupted enable resumes where it stopped.
#pragma once

#include <cstdint>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::sync::enable {

inline constexpr std::uint64_t backfill_chunk_rows = 2000;
inline constexpr std::int64_t annotate_batch_rows = 5000;

struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct EnableReport {
    Progress progress;
    std::uint64_t messages_annotated = 0;
    std::uint64_t rows_backfilled = 0;
    bool was_on = false;
    bool triggers_changed = false;
};

Result<EnableReport> enable(db::Connection& conn);
Result<EnableReport> enable_begin(db::Connection& conn);
// Rows entered into the log by this chunk; 0 when nothing is left, when the
// stamps a restore kept are taken.
Result<std::uint64_t> backfill_chunk(db::Connection& conn, std::uint64_t rows);
Result<Progress> backfill_progress(db::Connection& conn);
// Every row still without a log entry backfilled as above, inside the
// caller's transaction (a restore's, which writes rows with the triggers
// held off so they keep the times they were made with); nothing when sync
// is off, whose enable backfills them later.
Result<> backfill_in_transaction(db::Connection& conn);

}  // namespace tolvar::sync::enable
