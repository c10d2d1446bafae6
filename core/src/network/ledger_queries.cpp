// The ledger's reads over many rows: pages for the network view, the run's
// totals and the selection behind receipts and exports.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "network/ledger.h"
#include "network/ledger_rows.h"
#include "network/pref_table.h"

namespace tolvar::network {

namespace {

constexpr std::uint32_t default_page = 50;
constexpr std::uint32_t largest_page = 200;
// An absent key and a JSON null both come back as an empty optional, which the queries below treat
// as no condition. A value that is present must pass the reader, and its error is handed on, so a
// misspelt purpose fails the call instead of widening the result.
template <class T>
json::Parsed<std::optional<T>> optional_variant(const json::Value& object, std::string_view key,
                                                json::Parsed<T> (*read)(const json::Value&)) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = read(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(*value);
}

// A statement expression, a GNU extension, so it can both yield the parsed value and return from
// the surrounding function. That function must itself return a json::Parsed, since the error
// passed on is the JSON one.
#define TRY_JSON(expr)                                                  \
    ({                                                                  \
        auto&& json_result_ = (expr);                                   \
        if (!json_result_) return std::unexpected(json_result_.error()); \
        std::move(json_result_).value();                                \
    })

// An empty filter stays empty, so the query's `?3 IS NULL` test turns the condition off. The text
// is compared with the purpose column, so it has to be the stored name.
std::optional<std::string_view> purpose_arg(const std::optional<NetPurpose>& p) {
    if (!p) return std::nullopt;
    return stored_name(*p);
}
std::optional<std::string_view> outcome_arg(const std::optional<NetOutcome>& o) {
    if (!o) return std::nullopt;
    return name(*o);
}

}  // namespace

// Of the members, range alone is required. They are read one after another and the first bad one
// ends the call. Unknown keys are ignored here, unlike in export_filter_from_json.
json::Parsed<ListFilter> list_filter_from_json(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct ListFilter"));
    ListFilter filter;
    auto range = TRY_JSON(json::required_member(value, "range"));
    filter.range = TRY_JSON(range_from_json(*range));
    filter.purpose = TRY_JSON(optional_variant<NetPurpose>(value, "purpose", purpose_from_json));
    filter.outcome = TRY_JSON(optional_variant<NetOutcome>(value, "outcome", outcome_from_json));
    filter.before = TRY_JSON(json::optional_i64(value, "before"));
    filter.before_id = TRY_JSON(json::optional_string(value, "beforeId"));
    auto limit = TRY_JSON(json::optional_u64(value, "limit"));
    if (limit) {
        // Checked before the cast, because 4294967296 would wrap to 0 and then be raised to a page
        // of one row.
        if (*limit > UINT32_MAX) return std::unexpected(json::invalid_type(value["limit"], "u32"));
        filter.limit = static_cast<std::uint32_t>(*limit);
    }
    return filter;
}

json::Parsed<ExportFilter> export_filter_from_json(const json::Value& value) {
    static constexpr std::array<std::string_view, 7> fields{"range",   "fromMs",      "toMs",          "purpose",
                                                            "outcome", "includeText", "conversationId"};
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct ExportFilter"));
    // Unknown keys are refused before any member is read. A misspelt toMs would otherwise leave
    // the upper bound empty, and the export would silently cover more rows than were asked for.
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(fields, key) != fields.end()) continue;
        std::string expected;
        for (auto f : fields) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", f);
        return std::unexpected(json::JsonError{fmt::format("unknown field `{}`, expected one of {}", key, expected)});
    }
    ExportFilter filter;
    auto range = TRY_JSON(json::required_member(value, "range"));
    filter.range = TRY_JSON(range_from_json(*range));
    filter.from_ms = TRY_JSON(json::optional_i64(value, "fromMs"));
    filter.to_ms = TRY_JSON(json::optional_i64(value, "toMs"));
    filter.purpose = TRY_JSON(optional_variant<NetPurpose>(value, "purpose", purpose_from_json));
    filter.outcome = TRY_JSON(optional_variant<NetOutcome>(value, "outcome", outcome_from_json));
    filter.include_text = TRY_JSON(json::optional_bool(value, "includeText")).value_or(false);
    filter.conversation_id = TRY_JSON(json::optional_string(value, "conversationId"));
    return filter;
}

json::Value summary_json(const NetworkSummary& s) {
    json::Value j = json::Value::object();
    j["sessionId"] = s.session_id;
    j["connections"] = s.connections;
    j["bytesOut"] = s.bytes_out;
    j["bytesIn"] = s.bytes_in;
    j["clearedAtMs"] = s.cleared_at_ms ? json::Value(*s.cleared_at_ms) : json::Value(nullptr);
    j["recordsStartMs"] = s.records_start_ms;
    return j;
}

// Answers newest first. For the next page a caller passes the last row's at_ms as before and its
// id as before_id. With rows at times 100, 100 and 90 and rowids 7, 6 and 5, a cursor on rowid 7
// continues with 6, whereas before = 100 alone skips to 5. When no row has that id, the subquery
// is NULL and only strictly older rows match; before_id without before has no effect.
Result<std::vector<NetworkEvent>> LedgerStore::list(const ListFilter& filter) {
    // No limit gives 50 rows, 0 is raised to 1 and 500 is cut to 200.
    std::uint32_t limit = std::clamp<std::uint32_t>(filter.limit.value_or(default_page), 1, largest_page);
    std::optional<std::string> session;
    std::optional<std::int64_t> lower;
    if (filter.range == ListRange::session) session = session_id_;
    // The bound is inclusive and slides with the clock: at now = 1000000000 it is 395200000.
    if (filter.range == ListRange::week) lower = clock_->now_ms() - week_ms;

    // The cursor is (at_ms, rowid): equal times are told apart by insertion
    // order, so a page boundary inside a run of equal times loses nothing.
    static const std::string sql = fmt::format(
        "SELECT {} FROM network_event WHERE (?1 IS NULL OR session_id = ?1) AND (?2 IS NULL OR at_ms >= ?2) AND "
        "(?3 IS NULL OR purpose = ?3) AND (?4 IS NULL OR outcome = ?4) AND (?5 IS NULL OR at_ms < ?5 OR (?7 IS NOT "
        "NULL AND at_ms = ?5 AND rowid < (SELECT rowid FROM network_event WHERE id = ?7))) ORDER BY at_ms DESC, "
        "rowid DESC LIMIT ?6",
        rows::event_columns);
    return db_->with_conn([&](db::Connection& conn) {
        // The order must follow the numbers ?1 to ?7, not their place in the text: the limit is ?6
        // and before_id is ?7, although the statement uses ?7 first.
        return rows::read_events(conn, sql, session, lower, purpose_arg(filter.purpose), outcome_arg(filter.outcome),
                                 filter.before, limit, filter.before_id);
    });
}

// Answers oldest first and without a page limit. The time range is half open, so 100 to 200 takes
// a row at 199 but not one at 200, and adjoining ranges share no row.
Result<std::vector<NetworkEvent>> LedgerStore::export_selection(const ExportSelection& s) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM network_event WHERE (?1 IS NULL OR session_id = ?1) AND (?2 IS NULL OR at_ms >= ?2) AND "
        "(?3 IS NULL OR purpose = ?3) AND (?4 IS NULL OR outcome = ?4) AND (?5 IS NULL OR at_ms < ?5) ORDER BY "
        "at_ms ASC, rowid ASC",
        rows::event_columns);
    bool by_conversation = s.conversation_id && !s.conversation_id->empty();
    return db_->with_conn([&](db::Connection& conn) -> Result<std::vector<NetworkEvent>> {
        auto events = TRY(rows::read_events(conn, sql, s.session_id, s.from_ms, purpose_arg(s.purpose),
                                            outcome_arg(s.outcome), s.to_ms));
        if (!by_conversation) return events;
        // Without send manifests nothing was sent from any conversation.
        auto has_table = conn.query_value<std::int64_t>(
            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'cloud_send')");
        // A failed lookup is kept apart from a missing table, so a database error is not reported
        // as an empty export.
        if (!has_table) return std::unexpected(CoreError(has_table.error()));
        if (!has_table->value_or(0)) return std::vector<NetworkEvent>{};
        std::set<std::string> sent;
        // The inner join leaves out sends whose message no longer exists, and the set merges
        // repeated event ids.
        auto collected = conn.for_each(
            "SELECT c.ledger_event_id FROM cloud_send c INNER JOIN message m ON m.id = c.message_id WHERE "
            "m.thread_id = ?1",
            [&](db::Statement& row) { sent.insert(row.text(0)); }, *s.conversation_id);
        if (!collected) return std::unexpected(CoreError(collected.error()));
        // Filtering in memory keeps the ascending order the query gave.
        std::erase_if(events, [&](const NetworkEvent& e) { return !sent.contains(e.id); });
        return events;
    });
}

// The totals cover this run alone. Local API rows are left out because those calls come in from
// other programs, and COALESCE is needed because SUM over no rows is NULL.
Result<NetworkSummary> LedgerStore::summary() {
    NetworkSummary out;
    out.session_id = session_id_;
    TRY(db_->with_conn([&](db::Connection& conn) -> Result<> {
        // Only the tries that connected are connections: one refused or that
        // never reached its server is a row of its own below the headline.
        auto stmt = conn.prepare(
            "SELECT COUNT(*), COALESCE(SUM(bytes_out), 0), COALESCE(SUM(bytes_in), 0) FROM network_event WHERE "
            "session_id = ?1 AND purpose <> 'local_api' AND outcome IN ('allowed', 'asked_and_confirmed')");
        if (!stmt) return std::unexpected(CoreError(stmt.error()));
        if (auto bound = stmt->bind_all(session_id_); !bound) return std::unexpected(CoreError(bound.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(CoreError(row.error()));
        if (*row) {
            // A negative total would turn into a huge count when cast, -1 becoming
            // 18446744073709551615, so it is answered as 0.
            auto clamp = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
            out.connections = clamp(stmt->int64(0));
            out.bytes_out = clamp(stmt->int64(1));
            out.bytes_in = clamp(stmt->int64(2));
        }
        return {};
    }));
    // Empty until clear_history has written this key, and also when the stored text does not parse
    // as an integer.
    out.cleared_at_ms = TRY(db_->with_conn([](db::Connection& conn) -> Result<std::optional<std::int64_t>> {
        auto value = pref::read_integer(conn, "history_cleared_ms");
        if (!value) return std::unexpected(CoreError(value.error()));
        return *value;
    }));
    out.records_start_ms = TRY(db_->with_conn([](db::Connection& conn) -> Result<std::optional<std::int64_t>> {
        auto value = pref::read_integer(conn, "records_start_ms");
        if (!value) return std::unexpected(CoreError(value.error()));
        return *value;
    })).value_or(0);
    return out;
}

// Deletes the rows of every session, not just this run's. The time is taken before the transaction
// and stored as decimal text, which summary() reads back as cleared_at_ms.
Result<std::uint64_t> LedgerStore::clear_history() {
    const std::int64_t now = clock_->now_ms();
    return db_->with_conn_mut([&](db::Connection& conn) -> Result<std::uint64_t> {
        // One transaction: a clearing whose time cannot be kept leaves the
        // history in place rather than gone without a record of when.
        auto tx = db::Transaction::begin(conn);
        if (!tx) return std::unexpected(CoreError(tx.error()));
        auto deleted = conn.execute("DELETE FROM network_event");
        if (!deleted) return std::unexpected(CoreError(deleted.error()));
        if (auto kept = pref::write(conn, "history_cleared_ms", std::to_string(now)); !kept)
            return std::unexpected(CoreError(kept.error()));
        if (auto done = tx->commit(); !done) return std::unexpected(CoreError(done.error()));
        return static_cast<std::uint64_t>(*deleted);
    });
}

}  // namespace tolvar::network
