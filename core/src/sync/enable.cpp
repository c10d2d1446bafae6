#include "sync/enable.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/tx.h"
#include "sync/kept_stamps.h"
#include "sync/peers.h"
#include "sync/registry.h"
#include "sync/triggers.h"

namespace tolvar::sync::enable {

namespace {

using registry::TableSpec;

template <class T>
Result<T> enable_sql(db::SqlResult<T> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

std::string filter_text(const TableSpec& spec) {
    auto list = triggers::row_filters(spec, "t");
    if (list.empty()) return "1 = 1";
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " AND " : "") + list[i];
    return out;
}

std::string pending_text(const TableSpec& spec) {
    return fmt::format("{} AND NOT EXISTS (SELECT 1 FROM sync_log l WHERE l.tbl = '{}' AND l.pk = {})", filter_text(spec),
                       spec.name, triggers::key_expr(spec.key, "t"));
}

Result<std::optional<std::string>> time_column(db::Connection& conn, const TableSpec& spec) {
    std::vector<std::string> names;
    TRY(enable_sql(conn.for_each("SELECT name FROM pragma_table_info(?1)", [&](db::Statement& s) { names.push_back(s.text(0)); },
                          spec.name)));
    for (auto c : {"created_at", "recorded_at", "occurred_at", "changed_at", "ingested_at", "run_at", "resolved_at",
                   "decided_at", "effective_from", "valid_from", "updated_at"})
        if (std::find(names.begin(), names.end(), c) != names.end()) return std::string(c);
    return std::nullopt;
}

// Messages not yet in the log get the authorship their branch already
// shows: the parent they were written under, and whether they forked an
// earlier sibling.
Result<std::uint64_t> annotate_messages(db::Connection& conn) {
    constexpr std::string_view sibling =
        "EXISTS (SELECT 1 FROM message o WHERE o.thread_id = m.thread_id AND o.n < m.n AND ((o.parent_id IS NULL AND "
        "m.parent_id IS NULL) OR o.parent_id = m.parent_id))";
    const auto annotate = fmt::format(
        "UPDATE message AS m SET authored_parent_id = COALESCE(m.authored_parent_id, m.parent_id), fork = "
        "COALESCE(m.fork, CASE WHEN {0} THEN CASE WHEN m.role = 'user' THEN 'edit' ELSE 'regenerate' END END) WHERE "
        "m.n IN (SELECT m.n FROM message m WHERE NOT EXISTS (SELECT 1 FROM sync_log l WHERE l.tbl = 'message' AND "
        "l.pk = m.id) AND ((m.authored_parent_id IS NULL AND m.parent_id IS NOT NULL) OR (m.fork IS NULL AND {0})) "
        "ORDER BY m.n LIMIT ?1)",
        sibling);
    std::uint64_t annotated = 0;
    while (true) {
        auto changed = TRY(enable_sql(conn.execute(annotate, annotate_batch_rows)));
        if (changed == 0) return annotated;
        annotated += static_cast<std::uint64_t>(changed);
    }
}

}  // namespace

Result<EnableReport> enable_begin(db::Connection& conn) {
    EnableReport report;
    report.was_on = TRY(is_enabled(conn));
    if (!report.was_on) {
        auto tx = TRY(db::Tx::immediate(conn));
        TRY(enable_sql(conn.execute("INSERT OR IGNORE INTO sync_self (id, device_id, epoch, created_ms) VALUES (1, "
                             "COALESCE((SELECT value FROM device_link_pref WHERE key = 'device_id' AND value != ''), "
                             "lower(hex(randomblob(16)))), 1, ?1)",
                             wall_now_ms())));
        TRY(enable_sql(conn.execute("INSERT OR IGNORE INTO sync_clock (id, hlc) VALUES (1, 0)")));
        TRY(enable_sql(conn.execute("INSERT OR IGNORE INTO sync_ctx (id, applying) VALUES (1, 0)")));
        TRY(tx.commit());
    }
    report.messages_annotated = TRY(annotate_messages(conn));
    report.triggers_changed = TRY(triggers::install_triggers(conn));
    report.progress = TRY(backfill_progress(conn));
    return report;
}

namespace {

// Up to `rows` rows without a log entry, of the first table that has any,
// stamped with the row's own time and entered into the log, inside the
// caller's transaction; 0 when nothing is left.
Result<std::uint64_t> stamp_pending(db::Connection& conn, const std::string& dev, std::uint64_t rows) {
    std::uint64_t n = std::max<std::uint64_t>(rows, 1);
    for (const auto& spec : registry::tables()) {
        const auto where = pending_text(spec);
        auto count = TRY(enable_sql(conn.query_value<std::int64_t>(fmt::format("SELECT count(*) FROM {} t WHERE {}", spec.name, where))));
        if (count.value_or(0) <= 0) continue;
        n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(*count));
        const auto key = triggers::key_expr(spec.key, "t");
        const auto column = TRY(time_column(conn, spec));
        const std::string now(triggers::now_ms);
        // A row with no lanes of its own takes the one its insert trigger
        // stamps, so a backup carries when it was made as a paired device
        // holds it, and a removal on a computer restoring it is kept.
        std::vector<std::string_view> lanes;
        for (const auto& lane : spec.lanes) lanes.push_back(lane.name);
        if (lanes.empty()) lanes.push_back("row");
        for (const auto lane : lanes) {
            const auto stamp =
                column ? fmt::format("min(min(max(COALESCE(CAST((julianday(t.{0}) - 2440587.5) * 86400000 AS INTEGER), "
                                     "{1}), 0), {1}), 140737488355327) << 16",
                                     *column, now)
                       : fmt::format("{} << 16", now);
            // The device id is bound, never spliced into the text.
            TRY(enable_sql(conn.execute(fmt::format("INSERT OR REPLACE INTO sync_meta (tbl, pk, lane, hlc, dev) SELECT '{}', {}, "
                                             "'{}', {}, ?1 FROM {} t WHERE {} ORDER BY t.rowid LIMIT {}",
                                             spec.name, key, lane, stamp, spec.name, where, n),
                                 dev)));
        }
        TRY(enable_sql(conn.execute(fmt::format("INSERT INTO sync_log (tbl, pk, origin) SELECT '{}', {}, ?1 FROM {} t WHERE {} "
                                         "ORDER BY t.rowid LIMIT {}",
                                         spec.name, key, spec.name, where, n),
                             dev)));
        return n;
    }
    return 0;
}

// The clock moves past every stamp the backfill wrote (up to now), so a
// later local write is newer than the row it changes.
Result<> clock_past_stamps(db::Connection& conn) {
    TRY(enable_sql(conn.execute(fmt::format("UPDATE sync_clock SET hlc = max(hlc, min(COALESCE((SELECT max(hlc) FROM sync_meta), "
                                     "0), {} << 16))",
                                     triggers::now_ms))));
    return {};
}

}  // namespace

Result<std::uint64_t> backfill_chunk(db::Connection& conn, std::uint64_t rows) {
    auto dev = TRY(get_device_id(conn));
    if (!dev) return std::unexpected(CoreError(errors::NotImplemented{"sync backfill before sync is enabled"}));
    auto tx = TRY(db::Tx::immediate(conn));
    const auto n = TRY(stamp_pending(conn, *dev, rows));
    // The stamps a restore kept while sync was off replace the backfill's
    // once the rows they name are all in the log.
    if (n == 0) TRY(kept_stamps::take(conn));
    TRY(tx.commit());
    return n;
}

Result<> backfill_in_transaction(db::Connection& conn) {
    auto dev = TRY(get_device_id(conn));
    if (!dev) return {};
    TRY(annotate_messages(conn));
    while (TRY(stamp_pending(conn, *dev, backfill_chunk_rows)) > 0) {
    }
    TRY(kept_stamps::take(conn));
    return clock_past_stamps(conn);
}

Result<Progress> backfill_progress(db::Connection& conn) {
    Progress p;
    for (const auto& spec : registry::tables()) {
        const auto f = filter_text(spec);
        p.total += static_cast<std::uint64_t>(
            TRY(enable_sql(conn.query_value<std::int64_t>(fmt::format("SELECT count(*) FROM {} t WHERE {}", spec.name, f))))
                .value_or(0));
        p.done += static_cast<std::uint64_t>(
            TRY(enable_sql(conn.query_value<std::int64_t>(
                    fmt::format("SELECT count(*) FROM {} t WHERE {} AND EXISTS (SELECT 1 FROM sync_log l WHERE l.tbl = "
                                "'{}' AND l.pk = {})",
                                spec.name, f, spec.name, triggers::key_expr(spec.key, "t")))))
                .value_or(0));
    }
    return p;
}

Result<EnableReport> enable(db::Connection& conn) {
    auto report = TRY(enable_begin(conn));
    while (true) {
        auto n = TRY(backfill_chunk(conn, backfill_chunk_rows));
        if (n == 0) break;
        report.rows_backfilled += n;
    }
    TRY(clock_past_stamps(conn));
    report.progress = TRY(backfill_progress(conn));
    return report;
}

}  // namespace tolvar::sync::enable
