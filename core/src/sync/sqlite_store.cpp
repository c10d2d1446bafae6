/*
 * Keeps synced rows in SQLite with their bookkeeping: a stamp per lane in sync_meta, deletions in
 * sync_tomb, one sync_log entry per changed row, and the device's clock. Outgoing,
 * read_changes_after walks the log past a cursor and turns entries into rows or deletions.
 * Incoming, apply_incoming_batch merges rows through the store and log in one transaction, then
 * settles waiting rows, threads, memory versions and forgotten sources. The store notes the
 * threads, memories, candidates and documents its writes touch, and the settling works from those
 * notes, so it has to follow the writes.
 */
#include "sync/sqlite_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <set>
#include <map>

#include "db/tx.h"
#include "device_link/primitives.h"
#include "failure_injection.h"
#include "ledger/shared.h"
#include "memory/forget.h"
#include "inference/data_paths.h"
#include "memory/forget_cleanup.h"
#include "memory/profile.h"
#include "sync/enable.h"
#include "sync/merge.h"
#include "sync/peers.h"
#include "sync/row_json.h"
#include "sync/rules.h"
#include "records/checks.h"
#include "sync/triggers.h"
#include "utf8.h"

namespace tolvar::sync::sqlite_store {

namespace {

using apply::Row;
using apply::Stamp;
using apply::StoreResult;
using merge::Value;
using registry::TableSpec;

// The same character as char(31) in the SQL below, which joins the parts of a key of several
// columns into one pk text.
constexpr char unit_separator = '\x1f';

std::unexpected<std::string> failed(const db::SqliteError& e) { return std::unexpected(e.text()); }

// A key of one column is taken whole, even if it holds the separator. For two columns, "t1", the
// separator and "work" give the parts "t1" and "work". An empty part counts as a part.
std::optional<std::vector<std::string>> split_key(const TableSpec& spec, std::string_view pk) {
    if (spec.key.size() == 1) return std::vector<std::string>{std::string(pk)};
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        auto cut = pk.find(unit_separator, from);
        parts.emplace_back(pk.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
        if (cut == std::string_view::npos) break;
        from = cut + 1;
    }
    // Too few or too many parts mean the text is no key of this table, and callers treat that as a
    // row that is not here.
    if (parts.size() != spec.key.size()) return std::nullopt;
    return parts;
}

// For a key of columns a and b this gives "a = ?1 AND b = ?2", so whoever uses it must bind the
// key parts first and in registry order.
std::string key_condition(const TableSpec& spec) {
    std::string out;
    for (std::size_t i = 0; i < spec.key.size(); ++i) out += fmt::format("{}{} = ?{}", i ? " AND " : "", spec.key[i], i + 1);
    return out;
}

// The last branch reads the entries without a test, since a value that is neither null, integer
// nor text is taken to be a list of entries. Such a list is stored as its JSON text.
StoreResult<> bind_value(db::Statement& s, int index, const Value& v) {
    db::SqlResult<> r;
    if (v.is_null()) r = s.bind(index, nullptr);
    else if (auto* i = v.integer()) r = s.bind(index, *i);
    else if (auto* t = v.text()) r = s.bind(index, std::string_view(*t));
    else r = s.bind(index, merge::note_json(*v.entries()));
    if (!r) return failed(r.error());
    return {};
}

StoreResult<> run_statement(db::Connection& conn, std::string_view sql, const std::vector<Value>& values) {
    auto s = conn.prepare(sql);
    if (!s) return failed(s.error());
    // Vector positions start at 0 and SQL parameters at 1, so values[0] fills ?1. The order of the
    // vector has to match the numbering in the statement.
    for (std::size_t i = 0; i < values.size(); ++i) TRY(bind_value(*s, static_cast<int>(i + 1), values[i]));
    // Stepped until no row is left, so the statement has run to its end before success is
    // reported.
    while (true) {
        auto more = s->step();
        if (!more) return failed(more.error());
        if (!*more) return {};
    }
}

// Goes by the type SQLite holds for this very value, not by the column's declared type, because a
// SQLite column can hold values of several types.
Value column_value(const db::Statement& s, int c) {
    switch (sqlite3_column_type(s.handle(), c)) {
        case SQLITE_NULL: return {};
        case SQLITE_INTEGER: return s.int64(c);
        case SQLITE_FLOAT: {
            double d = s.real(c);
            constexpr double limit = 9223372036854775808.0;  // 2^63
            // A whole number stored as a real travels as an integer, so 3.0 becomes 3. The double
            // 2^63 is one more than the largest 64-bit integer, and casting it would be undefined,
            // so it becomes that largest integer; -2^63 fits and is cast as it is.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= limit) {
                if (d >= limit) return std::numeric_limits<std::int64_t>::max();
                return static_cast<std::int64_t>(d);
            }
            // Fractions, infinities and reals outside the 64-bit range travel as text, since a
            // Value has no floating kind.
            return plain_decimal(d);
        }
        case SQLITE_BLOB: {
            auto bytes = s.blob(c);
            return device_link::hex(bytes);
        }
        // Kept as stored: text that is not UTF-8 made lossy here would travel
        // changed, while the page's check that names and keeps such a row
        // aside never saw it.
        default: return s.text(c);
    }
}

// The upper bits are milliseconds and the low 16 the counter: 65536005 is 1000 ms, counter 5. A
// negative number is no stamp and gives none.
std::optional<Stamp> unpack(std::int64_t hlc, std::string dev) {
    if (hlc < 0) return std::nullopt;
    return Stamp{std::move(dev), static_cast<std::uint64_t>(hlc) >> 16, static_cast<std::uint32_t>(hlc & 0xFFFF)};
}

// The counter is cut to 16 bits so that it cannot spill into the milliseconds. The milliseconds
// are not checked here: set_lane_stamp, set_tombstone and write_clock compare them with ms_limit
// first.
std::int64_t pack(std::uint64_t ms, std::uint32_t counter) {
    return static_cast<std::int64_t>((ms << 16) | (counter & 0xFFFF));
}

// The statement must select the stamp first and the device second. No row and a negative stamp
// both come back as none, while a stamp of another type is an error, so damaged bookkeeping is not
// mistaken for a lane that was never stamped.
StoreResult<std::optional<Stamp>> read_stamp_row(db::Connection& conn, std::string_view sql, const std::vector<Value>& args) {
    auto s = conn.prepare(sql);
    if (!s) return failed(s.error());
    for (std::size_t i = 0; i < args.size(); ++i) TRY(bind_value(*s, static_cast<int>(i + 1), args[i]));
    auto row = s->step();
    if (!row) return failed(row.error());
    if (!*row) return std::nullopt;
    if (sqlite3_column_type(s->handle(), 0) != SQLITE_INTEGER)
        return std::unexpected(std::string("a stamp that is not an integer"));
    return unpack(s->int64(0), s->text(1));
}

// UTC with fixed widths, so 1500 ms gives 1970-01-01T00:00:01.500Z. Times written this way sort as
// text in the order of time.
std::string now_text() {
    auto ms = wall_now_ms();
    std::time_t secs = ms / 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

Result<> sql_ok(db::SqlResult<int> r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

// Key, insert-only, then every lane's columns: what a read of a row selects.
const std::vector<std::string_view>& read_columns(const TableSpec& spec) {
    // Built once, on the first call, for every table of the registry. The names are views into the
    // registry's constant data, and a spec that did not come from the registry would make at()
    // throw.
    static const auto all = [] {
        std::map<std::string_view, std::vector<std::string_view>> out;
        for (const auto& t : registry::tables()) {
            auto& columns = out[t.name];
            columns = t.key;
            columns.insert(columns.end(), t.insert_only.begin(), t.insert_only.end());
            for (const auto& lane : t.lanes) columns.insert(columns.end(), lane.columns.begin(), lane.columns.end());
        }
        return out;
    }();
    return all.at(spec.name);
}

// The column list comes from read_columns, and get pairs results with names by position, so the
// two must keep the same order. The key is bound from ?1 on.
const std::string& select_sql(const TableSpec& spec) {
    static const auto all = [] {
        std::map<std::string_view, std::string> out;
        for (const auto& t : registry::tables()) {
            std::string list;
            for (auto c : read_columns(t)) list += fmt::format("{}{}", list.empty() ? "" : ", ", c);
            out[t.name] = fmt::format("SELECT {} FROM {} WHERE {}", list, t.name, key_condition(t));
        }
        return out;
    }();
    return all.at(spec.name);
}

// Null and integers read as an empty text too, so callers can compare the result with a word
// without testing the kind first.
std::string text_or_empty(Value v) { return v.text() ? *v.text() : std::string(); }

}  // namespace

// An unknown table, a key that does not split and a row that is not here all give none. Only a
// failure of the database is an error, and read_changes_after relies on that difference to stop
// its page rather than pass the row.
StoreResult<std::optional<Row>> SqliteSyncStore::get(std::string_view table, std::string_view pk) {
    const auto* spec = registry::table(table);
    if (!spec) return std::nullopt;
    auto parts = split_key(*spec, pk);
    if (!parts) return std::nullopt;
#ifdef TOLVAR_TEST_HOOKS
    if (std::getenv("TOLVAR_FAIL_AT") && failure_injection::fail_at(fmt::format("sync::read_row::{}", table)))
        return std::unexpected(std::string("injected read failure"));
#endif
    const auto& columns = read_columns(*spec);
    auto s = conn_.prepare(select_sql(*spec));
    if (!s) return failed(s.error());
    for (std::size_t i = 0; i < parts->size(); ++i)
        if (auto b = s->bind(static_cast<int>(i + 1), (*parts)[i]); !b) return failed(b.error());
    auto more = s->step();
    if (!more) return failed(more.error());
    if (!*more) return std::nullopt;
    Row row;
    // Each selected column gets an entry, a NULL one included, so a row read here always holds its
    // key, insert-only and lane columns.
    for (std::size_t i = 0; i < columns.size(); ++i)
        row.insert_or_assign(std::string(columns[i]), column_value(*s, static_cast<int>(i)));
    return row;
}

// A thread that is not here answers false just like a private one, so a message or tag without its
// thread is held back as well.
StoreResult<bool> SqliteSyncStore::thread_open(std::string_view thread_id) {
    auto s = conn_.prepare("SELECT 1 FROM thread WHERE id = ?1 AND private = 0");
    if (!s) return failed(s.error());
    if (auto b = s->bind(1, thread_id); !b) return failed(b.error());
    auto row = s->step();
    if (!row) return failed(row.error());
    return *row;
}

StoreResult<std::vector<apply::SyncStore::HeldTag>> SqliteSyncStore::thread_tags(std::string_view thread_id) {
    std::vector<HeldTag> out;
    // The first column joins thread and tag key with char(31), the form split_key takes apart, so
    // the result can be handed back to the store as a pk. A tag without a creation time reads as
    // an empty text, which sorts before every real time.
    auto r = conn_.for_each(
        "SELECT thread_id || char(31) || tag_key, tag, coalesce(created_at, ''), tag_key FROM thread_tag WHERE "
        "thread_id = ?1",
        [&](db::Statement& s) { out.push_back({s.text(0), s.text(1), {s.text(2), s.text(3)}}); }, thread_id);
    if (!r) return failed(r.error());
    return out;
}

StoreResult<std::optional<std::string>> SqliteSyncStore::unique_holder(std::string_view table, std::string_view pk,
                                                                      const Row& cols) {
    const auto* spec = registry::table(table);
    if (!spec || spec->unique.empty()) return std::nullopt;
    // Registry names only; a NULL among the values matches no row, as a
    // UNIQUE constraint holds NULLs apart.
    std::string where;
    // ?1 is the row's own key and the unique values start at ?2: with two unique columns a and b
    // the condition grows by "AND t.a = ?2 AND t.b = ?3".
    std::vector<Value> values{std::string(pk)};
    for (std::size_t i = 0; i < spec->unique.size(); ++i) {
        where += fmt::format(" AND t.{} = ?{}", spec->unique[i], i + 2);
        values.push_back(cols.value(spec->unique[i]));
    }
    const auto key = triggers::key_expr(spec->key, "t");
    // The whole key is compared as one text, so the row itself is left out and only another row
    // with the same unique values is found. One is enough, hence the limit.
    auto s = conn_.prepare(fmt::format("SELECT {0} FROM {1} t WHERE {0} != ?1{2} LIMIT 1", key, spec->name, where));
    if (!s) return failed(s.error());
    for (std::size_t i = 0; i < values.size(); ++i) TRY(bind_value(*s, static_cast<int>(i + 1), values[i]));
    auto row = s->step();
    if (!row) return failed(row.error());
    if (!*row) return std::nullopt;
    return s->text(0);
}

StoreResult<std::vector<std::string>> SqliteSyncStore::rows_naming(std::string_view table, std::string_view column,
                                                                   std::string_view value) {
    const auto* spec = registry::table(table);
    if (!spec) return std::vector<std::string>{};
    // Registry names only: the column's name is taken from the table's entry.
    std::string_view name;
    // The caller's text is used only for comparing; what goes into the SQL is the registry's own
    // name. Derived columns are not searched, so naming one gives an empty list, as an unknown
    // column does.
    for (const auto* list : {&spec->key, &spec->insert_only})
        for (auto c : *list)
            if (c == column) name = c;
    for (const auto& lane : spec->lanes)
        for (auto c : lane.columns)
            if (c == column) name = c;
    if (name.empty()) return std::vector<std::string>{};
    const auto key = triggers::key_expr(spec->key, "t");
    // Ordered by key, so rows that name the same value come back in a repeatable order.
    auto s = conn_.prepare(fmt::format("SELECT {0} FROM {1} t WHERE t.{2} = ?1 ORDER BY 1", key, spec->name, name));
    if (!s) return failed(s.error());
    TRY(bind_value(*s, 1, Value(std::string(value))));
    std::vector<std::string> out;
    for (;;) {
        auto row = s->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        out.push_back(s->text(0));
    }
    return out;
}

StoreResult<> SqliteSyncStore::move_kept_rows(std::string_view table, std::string_view from, std::string_view to) {
    // Only a commitment has rows to move from one key to another; for the other tables this is
    // success with nothing done.
    if (table != "commitment") return {};
    if (auto moved = ledger::move_kept_rows(conn_, from, to); !moved) return std::unexpected(moved.error().message());
    return {};
}

StoreResult<std::optional<Stamp>> SqliteSyncStore::lane_stamp(std::string_view table, std::string_view pk,
                                                              std::string_view lane) {
    return read_stamp_row(conn_, "SELECT hlc, dev FROM sync_meta WHERE tbl = ?1 AND pk = ?2 AND lane = ?3",
                      {std::string(table), std::string(pk), std::string(lane)});
}

StoreResult<std::optional<Stamp>> SqliteSyncStore::tombstone(std::string_view table, std::string_view pk) {
    return read_stamp_row(conn_, "SELECT hlc, dev FROM sync_tomb WHERE tbl = ?1 AND pk = ?2",
                      {std::string(table), std::string(pk)});
}

// Inserts the row or updates the one under the same key. The key comes from pk, not from the row,
// and columns that are not in the row keep what the table holds. An unknown table or a key that
// does not split writes nothing and is no error.
StoreResult<> SqliteSyncStore::write(std::string_view table, std::string_view pk, const Row& row) {
    const auto* spec = registry::table(table);
    if (!spec) return {};
    auto parts = split_key(*spec, pk);
    if (!parts) return {};
    std::vector<std::string_view> names;
    std::vector<Value> values;
    // The key columns have to come first: the loop that builds the update part tells them from the
    // others by position alone.
    for (std::size_t i = 0; i < spec->key.size(); ++i) {
        names.push_back(spec->key[i]);
        values.emplace_back((*parts)[i]);
    }
    for (const auto& [column, value] : row) {
        // Drops unknown and derived columns, and key columns as well, since those were already
        // taken from pk.
        auto cls = registry::column_class(spec->name, column);
        if (!cls || (cls->kind != registry::ColumnClass::InsertOnly && cls->kind != registry::ColumnClass::Lane)) continue;
        // Registry names only: the column's name comes from the table's registry entry, never from the row.
        std::string_view name;
        for (auto c : spec->insert_only)
            if (c == column) name = c;
        for (const auto& lane : spec->lanes)
            for (auto c : lane.columns)
                if (c == column) name = c;
        // A copy, because the value may be replaced before it is bound while the caller's row
        // stays as it is.
        Value v = value;
        // A model of another paired device is no model here.
        if (spec->name == "thread" && name == "model_ref" && v.text() && v.text()->starts_with("link:")) v = Value{};
        names.push_back(name);
        values.push_back(std::move(v));
    }
    auto created = row.value("created_at");
    // updated_at is not taken from the incoming columns, so it is filled in here. For a thread
    // this is a first value only: the touched set has apply_incoming_batch set it again from the
    // newest message.
    if (spec->name == "thread" || spec->name == "assistant") {
        names.push_back("updated_at");
        values.emplace_back(created.text() ? *created.text() : now_text());
        if (spec->name == "thread") touched_.insert(std::string(pk));
    } else if (spec->name == "message") {
        // The message hangs below the parent it was written under. The value is null when the row
        // names none, and the thread is noted because its newest message may have changed.
        names.push_back("parent_id");
        values.push_back(row.value("authored_parent_id"));
        if (auto thread = row.value("thread_id"); thread.text()) touched_.insert(*thread.text());
    } else if (spec->name == "memory") {
        memories_.insert(std::string(pk));
    } else if (spec->name == "memory_version") {
        // The memory, not the version, is noted, because settle_chain orders all versions of one
        // memory together.
        if (auto memory = row.value("memory_id"); memory.text()) memories_.insert(*memory.text());
    } else if (spec->name == "candidate" || spec->name == "document_passage" || spec->name == "source_document") {
        // A candidate is noted twice, by itself and through its document, since settle_forgotten
        // checks both a forgotten memory behind the candidate and a retired document behind its
        // words.
        if (spec->name == "candidate") candidates_.insert(std::string(pk));
        if (spec->name == "source_document") documents_.insert(std::string(pk));
        else if (auto document = row.value("source_document_id"); document.text()) documents_.insert(*document.text());
    } else if (spec->name == "setting") {
        names.push_back("updated_at");
        values.emplace_back(now_text());
    }

    std::string columns, placeholders, updates, conflict;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns += fmt::format("{}{}", i ? ", " : "", names[i]);
        placeholders += fmt::format("{}?{}", i ? ", " : "", i + 1);
        // The key is left out of the update because it is what the conflict was found on. For key
        // id and column title the statement ends in "ON CONFLICT(id) DO UPDATE SET title =
        // excluded.title", where excluded is the row just offered.
        if (i >= spec->key.size())
            updates += fmt::format("{}{} = excluded.{}", updates.empty() ? "" : ", ", names[i], names[i]);
    }
    for (std::size_t i = 0; i < spec->key.size(); ++i) conflict += fmt::format("{}{}", i ? ", " : "", spec->key[i]);
    // A row of key columns alone has nothing to update, and an empty SET list is not valid SQL, so
    // an existing row is simply left as it is.
    const auto sql = updates.empty()
                         ? fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", spec->name, columns, placeholders)
                         : fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT({}) DO UPDATE SET {}", spec->name,
                                       columns, placeholders, conflict, updates);
    return run_statement(conn_, sql, values);
}

StoreResult<> SqliteSyncStore::set_lane_stamp(std::string_view table, std::string_view pk, std::string_view lane,
                                              const Stamp& stamp) {
    // A stamp this far ahead is not stored, and the call still reports success. The lane then
    // keeps the stamp it had, if it had one.
    if (stamp.ms >= ms_limit) return {};
    return run_statement(conn_, "INSERT OR REPLACE INTO sync_meta (tbl, pk, lane, hlc, dev) VALUES (?1, ?2, ?3, ?4, ?5)",
               {std::string(table), std::string(pk), std::string(lane), pack(stamp.ms, stamp.counter), stamp.dev});
}

StoreResult<> SqliteSyncStore::clear_lane_stamps(std::string_view table, std::string_view pk) {
    return run_statement(conn_, "DELETE FROM sync_meta WHERE tbl = ?1 AND pk = ?2", {std::string(table), std::string(pk)});
}

// Foreign keys are off while a batch is applied, so no cascade runs and each table's dependents
// are removed here by hand. A new table that refers to one of these needs its own statement in the
// matching branch.
StoreResult<> SqliteSyncStore::erase(std::string_view table, std::string_view pk) {
    const auto* spec = registry::table(table);
    if (!spec) return {};
    auto parts = split_key(*spec, pk);
    if (!parts) return {};
    // Each statement collected here takes the erased row's key as ?1 and runs before the row
    // itself goes.
    std::vector<std::string_view> first;
    const std::string key(pk);
    if (spec->name == "thread") {
        // A thread that is gone needs no new date or active leaf, so an earlier note of it is
        // taken back.
        touched_.erase(key);
        // The order matters: the first statements find their rows through message and thread_tag,
        // so those two tables may be emptied only after them. Run later, the subselects would find
        // nothing and leave stamps, send records and usage behind.
        first = {"DELETE FROM sync_meta WHERE tbl = 'message' AND pk IN (SELECT id FROM message WHERE thread_id = ?1)",
                 "DELETE FROM sync_meta WHERE tbl = 'thread_tag' AND pk IN (SELECT thread_id || char(31) || tag_key "
                 "FROM thread_tag WHERE thread_id = ?1)",
                 "DELETE FROM cloud_send_memory WHERE message_id IN (SELECT id FROM message WHERE thread_id = ?1)",
                 "DELETE FROM cloud_send WHERE message_id IN (SELECT id FROM message WHERE thread_id = ?1)",
                 "DELETE FROM memory_usage WHERE message_id IN (SELECT id FROM message WHERE thread_id = ?1)",
                 "DELETE FROM commitment_suggestion WHERE message_id IN (SELECT id FROM message WHERE thread_id = ?1)",
                 "DELETE FROM message WHERE thread_id = ?1",
                 "DELETE FROM thread_tag WHERE thread_id = ?1",
                 "DELETE FROM device_link_chat WHERE thread_id = ?1",
                 "DELETE FROM tool_action WHERE thread_id = ?1"};
    } else if (spec->name == "message") {
        // Asked before the delete, as the thread cannot be found from the message afterwards. A
        // message that is not here gives no thread, and nothing is noted.
        auto thread = conn_.query_value<std::string>("SELECT thread_id FROM message WHERE id = ?1", key);
        if (!thread) return failed(thread.error());
        if (*thread) touched_.insert(**thread);
        first = {"DELETE FROM cloud_send_memory WHERE message_id = ?1", "DELETE FROM cloud_send WHERE message_id = ?1",
                 "DELETE FROM memory_usage WHERE message_id = ?1",
                 "DELETE FROM commitment_suggestion WHERE message_id = ?1"};
        // What sits below it here goes with it, as the cascade of a removal
        // made here takes it: a reply still being written, which sync never
        // carries, would else stay under a message that is gone.
        std::vector<std::string> below;
        // For a message a with reply b and c below b this collects b and c. UNION drops ids
        // already found, so the walk ends even if parents form a ring, and the ids are gathered
        // first because the loop after it deletes from the same table.
        auto walked = conn_.for_each(
            "WITH RECURSIVE below(id) AS (SELECT id FROM message WHERE parent_id = ?1 UNION "
            "SELECT m.id FROM message m JOIN below b ON m.parent_id = b.id) SELECT id FROM below",
            [&](db::Statement& s) { below.push_back(s.text(0)); }, key);
        if (!walked) return failed(walked.error());
        for (const auto& id : below) {
            // Each message below loses the same dependents as the erased one, whose own turn comes
            // in the common loop at the end.
            for (auto sql : first) TRY(run_statement(conn_, sql, {id}));
            TRY(run_statement(conn_, "DELETE FROM sync_meta WHERE tbl = 'message' AND pk = ?1", {id}));
            TRY(run_statement(conn_, "DELETE FROM message WHERE id = ?1", {id}));
        }
    } else if (spec->name == "memory") {
        // Versions and correction events go last, because the statements before them find their
        // rows through those two tables.
        first = {"DELETE FROM memory_vector WHERE memory_id = ?1",
                 "DELETE FROM embedding_refusal WHERE version_id IN (SELECT id FROM memory_version WHERE memory_id = ?1)",
                 "DELETE FROM relies_on WHERE memory_version_id IN (SELECT id FROM memory_version WHERE memory_id = ?1)",
                 "DELETE FROM derived_artefact WHERE derived_from_version_id IN (SELECT id FROM memory_version WHERE "
                 "memory_id = ?1)",
                 "DELETE FROM consequence_item WHERE correction_id IN (SELECT id FROM correction_event WHERE memory_id = ?1)",
                 "DELETE FROM correction_affected_commitment WHERE correction_id IN (SELECT id FROM correction_event "
                 "WHERE memory_id = ?1)",
                 "DELETE FROM correction_unchecked_commitment WHERE correction_id IN (SELECT id FROM correction_event "
                 "WHERE memory_id = ?1)",
                 "DELETE FROM correction_event WHERE memory_id = ?1",
                 "DELETE FROM memory_version WHERE memory_id = ?1"};
    } else if (spec->name == "memory_version") {
        first = {"DELETE FROM memory_vector WHERE version_id = ?1", "DELETE FROM embedding_refusal WHERE version_id = ?1"};
    } else if (spec->name == "assistant") {
        // The chats of a removed assistant stay and only lose their link to it, while its skills
        // are deleted.
        first = {"UPDATE thread SET assistant_id = NULL WHERE assistant_id = ?1",
                 "DELETE FROM skill WHERE assistant_id = ?1"};
    } else if (spec->name == "source_document") {
        // Vectors and embedding refusals know a passage by its number n, which can be looked up
        // only while the passage still exists, so the passages go last.
        first = {"DELETE FROM document_passage_vector WHERE passage_n IN (SELECT n FROM document_passage WHERE "
                 "source_document_id = ?1)",
                 "DELETE FROM embedding_refusal WHERE passage_n IN (SELECT n FROM document_passage WHERE "
                 "source_document_id = ?1)",
                 "DELETE FROM document_passage WHERE source_document_id = ?1"};
    } else if (spec->name == "document_passage") {
        first = {"DELETE FROM document_passage_vector WHERE passage_n IN (SELECT n FROM document_passage WHERE id = ?1)",
                 "DELETE FROM embedding_refusal WHERE passage_n IN (SELECT n FROM document_passage WHERE id = ?1)"};
    }
    // Empty for a table without dependents here, in which case only the row itself is deleted.
    for (auto sql : first) TRY(run_statement(conn_, sql, {key}));
    std::vector<Value> values(parts->begin(), parts->end());
    return run_statement(conn_, fmt::format("DELETE FROM {} WHERE {}", spec->name, key_condition(*spec)), values);
}

StoreResult<> SqliteSyncStore::set_tombstone(std::string_view table, std::string_view pk, const Stamp& stamp) {
    if (stamp.ms >= ms_limit) return {};
    // deleted_ms is this device's wall clock at the time of writing, kept apart from the stamp,
    // which may come from another device and an earlier moment.
    return run_statement(conn_, "INSERT OR REPLACE INTO sync_tomb (tbl, pk, hlc, dev, deleted_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
               {std::string(table), std::string(pk), pack(stamp.ms, stamp.counter), stamp.dev, wall_now_ms()});
}

StoreResult<> SqliteSyncStore::clear_tombstone(std::string_view table, std::string_view pk) {
    return run_statement(conn_, "DELETE FROM sync_tomb WHERE tbl = ?1 AND pk = ?2", {std::string(table), std::string(pk)});
}

StoreResult<std::optional<apply::LogEntry>> SqliteSyncLog::latest(std::string_view table, std::string_view pk) {
    std::optional<apply::LogEntry> out;
    auto r = conn_.for_each(
        "SELECT tbl, pk, origin, from_peer FROM sync_log WHERE tbl = ?1 AND pk = ?2",
        [&](db::Statement& s) { out = apply::LogEntry{s.text(0), s.text(1), s.text(2), s.optional_text(3).value_or("")}; },
        table, pk);
    if (!r) return failed(r.error());
    return out;
}

StoreResult<> SqliteSyncLog::record(const apply::LogEntry& e) {
    // Deleting and inserting, rather than updating, gives the entry a new place at the end of the
    // log. A peer whose cursor has passed the old place would otherwise not see the change.
    TRY(run_statement(conn_, "DELETE FROM sync_log WHERE tbl = ?1 AND pk = ?2", {e.tbl, e.pk}));
    // An empty from_peer is stored as NULL. max_local_log_seq counts only such entries, and
    // read_changes_after offers them to every peer.
    return run_statement(conn_, "INSERT INTO sync_log (tbl, pk, origin, from_peer) VALUES (?1, ?2, ?3, ?4)",
               {e.tbl, e.pk, e.origin, e.from_peer.empty() ? Value{} : Value(e.from_peer)});
}

// Writes the shortest form of a double without an exponent. 1.5e-7 has the digits "15" with the
// point after one; the exponent moves the point to -6, so six zeros follow "0." and the result is
// 0.00000015. Infinities and NaN keep the formatter's text.
std::string plain_decimal(double d) {
    if (!std::isfinite(d)) return fmt::format("{}", d);
    auto text = fmt::format("{}", d);
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    const int exponent = std::stoi(text.substr(e + 1));
    std::string mantissa = text.substr(0, e);
    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point
    for (char ch : mantissa) {
        if (ch == '.') point = static_cast<int>(digits.size());
        else digits += ch;
    }
    // A mantissa without a point, as in 1e+20, has it after its last digit.
    if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
    point += exponent;
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    // The point lies at or past the last digit, so zeros fill the gap: 1e+20 has one digit and its
    // point at 21, which adds twenty zeros.
    if (point >= static_cast<int>(digits.size()))
        return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// No row and a negative value both read as a clock that has not started, so a fresh store needs no
// setup. A value of another type is an error, because starting again from zero would hand out
// stamps older than those already given.
Result<Hlc> read_clock(db::Connection& conn) {
    auto s = conn.prepare("SELECT hlc FROM sync_clock WHERE id = 1");
    if (!s) return std::unexpected(CoreError::from_sqlite(s.error()));
    auto row = s->step();
    if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
    if (!*row) return Hlc{};
    if (sqlite3_column_type(s->handle(), 0) != SQLITE_INTEGER)
        return std::unexpected(CoreError::storage("the sync clock is not an integer"));
    auto hlc = s->int64(0);
    if (hlc < 0) return Hlc{};
    return Hlc{static_cast<std::uint64_t>(hlc) >> 16, static_cast<std::uint32_t>(hlc & 0xFFFF)};
}

// max keeps the stored clock from moving back, whatever is passed in. A time at or past ms_limit
// is offered as 0, which leaves an existing clock alone. For this reason rewind_clock has to lower
// the clock with a statement of its own.
Result<> write_clock(db::Connection& conn, Hlc clock) {
    const std::int64_t packed = clock.ms >= ms_limit ? 0 : pack(clock.ms, clock.counter);
    return sql_ok(conn.execute(
        "INSERT INTO sync_clock (id, hlc) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET hlc = max(hlc, excluded.hlc)",
        packed));
}

namespace {

struct RewoundDate {
    std::string column;
    // Tells whether the date sits in a lane, and in which one, since only a lane has a stamp to
    // renew.
    registry::ColumnClass kind;
};

// The dates a rewind writes again: each date column kept as inserted or in a lane.
std::vector<RewoundDate> rewound_dates(const registry::TableSpec& spec) {
    std::vector<RewoundDate> out;
    if (const auto* rules = record_rules(spec.name))
        for (const auto& rule : rules->columns) {
            // Key and derived columns are left out, as is a column the registry does not know. A
            // table without record rules yields no dates.
            const auto kind = registry::column_class(spec.name, rule.column);
            if (rule.rule == records::Rule::Date && kind &&
                (kind->kind == registry::ColumnClass::InsertOnly || kind->kind == registry::ColumnClass::Lane))
                out.push_back({std::string(rule.column), *kind});
        }
    return out;
}

// Whether a synced row holds a date, or a list entry a time, past `past`;
// a text that is no time is the peer's to refuse, never a time to move.
Result<bool> dated_past(db::Connection& conn, const std::string& past) {
    for (const auto& spec : registry::tables()) {
        const auto key = triggers::key_expr(spec.key, "t");
        // One query for both uses: the value to test, the condition to filter by and, for lists, a
        // join that unfolds the entries. Only rows with a stamp in sync_meta count, as a row
        // without one is not part of this rewind.
        const auto held = [&](std::string_view value, std::string_view where, std::string_view join = "") -> Result<bool> {
            bool found = false;
            auto read = conn.for_each(
                fmt::format("SELECT {2} FROM {0} t{4} WHERE {3} > ?1 AND EXISTS (SELECT 1 FROM sync_meta m WHERE "
                            "m.tbl = '{0}' AND m.pk = {1})",
                            spec.name, key, value, where, join),
                [&](db::Statement& st) { found = found || records::parse_time(st.text(0)).has_value(); }, past);
            if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
            return found;
        };
        for (const auto& date : rewound_dates(spec)) {
            const auto column = fmt::format("t.{}", date.column);
            if (TRY(held(column, column))) return true;
        }
        for (const auto& lane : merge::merge_lanes(spec)) {
            if (lane.kind.tag != merge::LaneKindTag::Union) continue;
            // fullkey is the path of an entry within the list, so the first one is read as
            // "$[0].added_at".
            const auto at = fmt::format("json_extract(t.{}, e.fullkey || '.added_at')", lane.columns[0]);
            // json_each raises an error on text that is not JSON, which would end the whole
            // search, so such a value is replaced by an empty list.
            const auto entries = fmt::format(
                ", json_each(CASE WHEN t.{0} LIKE '%added_at%' AND json_valid(t.{0}) THEN t.{0} ELSE '[]' END) e",
                lane.columns[0]);
            if (TRY(held(at, at, entries))) return true;
        }
    }
    return false;
}

}  // namespace

// Brings this device back within the range the peer accepts when its clock, or a date in its rows,
// lies too far ahead. Lowers the clock if needed, rewrites late dates and stamps to one rewound
// time and logs the rows again. Gives false, with nothing changed, when neither is ahead, and true
// once the rewrite stands.
Result<bool> rewind_clock(db::Connection& conn, std::int64_t peer_now_ms, std::int64_t now_ms) {
    auto clock = TRY(read_clock(conn));
    const bool clock_ahead = records::too_far_ahead(clock.ms, peer_now_ms);
    // The latest moment the peer accepts: its own time, with a negative one taken as 0, plus the
    // allowed lead.
    const std::int64_t limit = std::max<std::int64_t>(peer_now_ms, 0) + records::max_ahead_ms;
    // This device's present time packed with counter 0, cut to lie between 0 and the limit. A wall
    // clock that itself runs past the limit therefore gives the limit.
    const std::int64_t floor = pack(static_cast<std::uint64_t>(std::clamp<std::int64_t>(now_ms, 0, limit)), 0);
    // Rows written while the clock ran ahead with sync off carry its dates
    // but stamps from when sync was turned on: the clock is right, yet the
    // peer refuses each of them in every session. They are written again
    // now as below; a clock that is right only moves forward to now.
    const auto past = records::iso_time(limit);
    if (!clock_ahead && !TRY(dated_past(conn, past))) return false;
    auto sp = db::Savepoint::begin(conn, "sync_rewind_clock");
    if (!sp) return std::unexpected(CoreError::from_sqlite(sp.error()));
    // The clock falls to the largest of the present time, the newest acceptable lane stamp and the
    // newest acceptable tombstone stamp. Going lower than a stamp that is kept would let a later
    // change carry an older stamp than the value it replaces.
    if (clock_ahead)
        TRY(sql_ok(conn.execute("UPDATE sync_clock SET hlc = max(?1, "
                                "COALESCE((SELECT max(hlc) FROM sync_meta WHERE hlc >> 16 <= ?2), 0), "
                                "COALESCE((SELECT max(hlc) FROM sync_tomb WHERE hlc >> 16 <= ?2), 0)) WHERE id = 1",
                                floor, limit)));
    else
        TRY(sql_ok(conn.execute("UPDATE sync_clock SET hlc = max(hlc, ?1) WHERE id = 1", floor)));
    // What was written while the clock ran ahead is written again now, as a
    // change made at the rewound time: its stamps would be refused by every
    // peer, and would outrank on this device any change a peer makes later,
    // so the devices would part for good. A stored time past what the peer
    // takes (when a chat was made) is that time too, the same value here and
    // there, since the row then travels as rewritten.
    const auto stamp = TRY(read_clock(conn));
    // One step past the clock, so the rewritten rows outrank the stamps that are kept. A full
    // counter moves on to the next millisecond: 5000 ms with counter 65535 becomes 5001 ms with
    // counter 0.
    const Hlc restamp = stamp.counter < 0xFFFF ? Hlc{stamp.ms, stamp.counter + 1} : Hlc{stamp.ms + 1, 0};
    const auto rewound_at = records::iso_time(static_cast<std::int64_t>(restamp.ms));
    // Gathers the rows to log again. The primary key keeps a row with several late dates or stamps
    // from being logged more than once.
    TRY(sql_ok(conn.execute("CREATE TEMP TABLE IF NOT EXISTS sync_rewound (tbl TEXT NOT NULL, pk TEXT NOT NULL, "
                            "PRIMARY KEY (tbl, pk)) WITHOUT ROWID")));
    // A temporary table lives as long as the connection, so what an earlier rewind may have left
    // is cleared first.
    TRY(sql_ok(conn.execute("DELETE FROM temp.sync_rewound")));
    // Marks the rewrites of dates and lists as applying. The mark is taken back once they are
    // done, and the stamps and log entries are written by hand.
    TRY(sql_ok(conn.execute("INSERT INTO sync_ctx (id, applying) VALUES (1, 1) ON CONFLICT(id) DO UPDATE SET applying = 1")));
    for (const auto& spec : registry::tables()) {
        const auto key = triggers::key_expr(spec.key, "t");
        for (const auto& [column, kind] : rewound_dates(spec)) {
            // Noting the row and stamping its lane come before the date is changed: both find the
            // row by its date still being too late, and after the update they would find nothing.
            TRY(sql_ok(conn.execute(
                fmt::format("INSERT OR IGNORE INTO temp.sync_rewound (tbl, pk) SELECT '{0}', {1} FROM {0} t WHERE "
                            "t.{2} > ?1 AND EXISTS (SELECT 1 FROM sync_meta m WHERE m.tbl = '{0}' AND m.pk = {1})",
                            spec.name, key, column),
                past)));
            // The rewritten value is a change made now: its lane takes the
            // stamp, so a peer holding the row takes the value too.
            if (kind.kind == registry::ColumnClass::Lane)
                TRY(sql_ok(conn.execute(
                    fmt::format("UPDATE sync_meta AS m SET hlc = ?2, dev = (SELECT device_id FROM sync_self) WHERE "
                                "m.tbl = '{0}' AND m.lane = '{3}' AND m.hlc < ?2 AND m.pk IN (SELECT {1} FROM {0} t "
                                "WHERE t.{2} > ?1)",
                                spec.name, key, column, kind.lane),
                    past, pack(restamp.ms, restamp.counter))));
            // An insert-only date has no lane stamp to renew. It still travels, because the row
            // was noted above and is logged again at the end.
            TRY(sql_ok(conn.execute(
                fmt::format("UPDATE {0} AS t SET {2} = ?2 WHERE t.{2} > ?1 AND EXISTS (SELECT 1 FROM sync_meta m "
                            "WHERE m.tbl = '{0}' AND m.pk = {1})",
                            spec.name, key, column),
                past, rewound_at)));
        }
    }
    // A list whose entries carry their own stamps (a commitment's notes)
    // keeps each: only an entry stamped past what the peer takes takes the
    // rewound time, each its own millisecond, and an undo naming it follows.
    for (const auto& spec : registry::tables())
        for (const auto& lane : merge::merge_lanes(spec)) {
            if (lane.kind.tag != merge::LaneKindTag::Union) continue;
            const auto column = lane.columns[0];
            const auto key = triggers::key_expr(spec.key, "t");
            // Read in full before anything is written, so the table is not updated while a query
            // is still going over it.
            std::vector<std::pair<std::string, std::string>> lists;
            auto read = conn.for_each(
                fmt::format("SELECT {1}, t.{2} FROM {0} t WHERE t.{2} LIKE '%added_at%' AND EXISTS (SELECT 1 FROM "
                            "sync_meta m WHERE m.tbl = '{0}' AND m.pk = {1})",
                            spec.name, key, column),
                [&](db::Statement& st) { lists.emplace_back(st.text(0), st.text(1)); });
            if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
            for (const auto& [pk, text] : lists) {
                auto parsed = json::parse(text);
                // A value that does not parse as a list is left as it is and does not stop the
                // rewind of the other rows.
                if (!parsed || !parsed->is_array()) continue;
                // All times in the list, late or not, because an undo names an entry by its time
                // and two entries with one time could not be told apart.
                std::set<std::string> held;
                for (const auto& entry : *parsed)
                    if (auto at = entry.is_object() ? entry.find("added_at") : entry.end(); at != entry.end() && at->is_string())
                        held.insert(at->get<std::string>());
                const auto ahead = [&](const json::Value& at) {
                    return at.is_string() && at.get_ref<const std::string&>() > past &&
                           records::parse_time(at.get_ref<const std::string&>());
                };
                // Old time to new time, for the undo entries handled in the next pass.
                std::map<std::string, std::string> moved;
                // Each late entry takes the first free millisecond from the rewound time on. With
                // a rewound time of 5000 ms already in use, two late entries get 5001 and 5002.
                auto next = static_cast<std::int64_t>(restamp.ms);
                bool any = false;
                for (auto& entry : *parsed) {
                    auto at = entry.is_object() ? entry.find("added_at") : entry.end();
                    if (at == entry.end() || !ahead(*at)) continue;
                    std::string fresh;
                    while (held.contains(fresh = records::iso_time(next))) ++next;
                    held.insert(fresh);
                    any = true;
                    // Only entries with a text are noted as having moved, and for two with the
                    // same old time the first one noted is kept.
                    if (entry.contains("text")) moved.emplace(at->get<std::string>(), fresh);
                    *at = fresh;
                }
                // A second pass, since an undo may stand in the list before the entry it names,
                // whose new time is known only when the first pass is over.
                for (auto& entry : *parsed) {
                    auto undoes = entry.is_object() ? entry.find("undoes") : entry.end();
                    if (undoes == entry.end() || !undoes->is_object()) continue;
                    if (auto named = undoes->find("added_at"); named != undoes->end() && named->is_string())
                        if (auto to = moved.find(named->get<std::string>()); to != moved.end()) *named = to->second;
                }
                // A list in which no entry moved keeps its text and its lane's stamp.
                if (!any) continue;
                const auto written = json::dump(*parsed);
                TRY(sql_ok(conn.execute(fmt::format("UPDATE {0} AS t SET {2} = ?2 WHERE {1} = ?1", spec.name, key, column),
                                        pk, written)));
                TRY(sql_ok(conn.execute("INSERT OR IGNORE INTO temp.sync_rewound (tbl, pk) VALUES (?1, ?2)",
                                        std::string(spec.name), pk)));
                // The lane is stamped as a change made here at the rewound time, so a peer merges
                // the new list instead of keeping its old one.
                TRY(sql_ok(conn.execute("UPDATE sync_meta SET hlc = ?4, dev = (SELECT device_id FROM sync_self) "
                                        "WHERE tbl = ?1 AND pk = ?2 AND lane = ?3",
                                        std::string(spec.name), pk, std::string(lane.name), pack(restamp.ms, restamp.counter))));
            }
        }
    // Cleared before the stamps and the log are changed, and inside the savepoint, so a failure
    // further on takes back the mark together with the rewrites.
    TRY(sql_ok(conn.execute("UPDATE sync_ctx SET applying = 0 WHERE id = 1")));
    const auto packed = pack(restamp.ms, restamp.counter);
    // Rows whose only fault is a late stamp join the list now, while the stamp still shows it; the
    // next two updates lower those stamps. Deletions are included, so they travel again too.
    TRY(sql_ok(conn.execute("INSERT OR IGNORE INTO temp.sync_rewound (tbl, pk) SELECT tbl, pk FROM sync_meta "
                            "WHERE hlc >> 16 > ?1 UNION SELECT tbl, pk FROM sync_tomb WHERE hlc >> 16 > ?1",
                            limit)));
    for (const char* table : {"sync_meta", "sync_tomb"})
        TRY(sql_ok(conn.execute(fmt::format("UPDATE {} SET hlc = ?1, dev = (SELECT device_id FROM sync_self) "
                                            "WHERE hlc >> 16 > ?2",
                                            table),
                                packed, limit)));
    // The old entries go first so that each row has a single one, at the end of the log where
    // every peer's next pull meets it.
    TRY(sql_ok(conn.execute("DELETE FROM sync_log WHERE (tbl, pk) IN (SELECT tbl, pk FROM temp.sync_rewound)")));
    // from_peer is left NULL and the origin is this device, so the rows also go to a peer they
    // once came from. The sorting gives the new entries a fixed order.
    TRY(sql_ok(conn.execute("INSERT INTO sync_log (tbl, pk, origin) SELECT tbl, pk, (SELECT device_id FROM sync_self) "
                            "FROM temp.sync_rewound ORDER BY tbl, pk")));
    TRY(sql_ok(conn.execute("DELETE FROM temp.sync_rewound")));
    // The clock moves up to the stamp just handed out, so the next local change comes after it.
    TRY(write_clock(conn, restamp));
    if (auto done = sp->commit(); !done) return std::unexpected(CoreError::from_sqlite(done.error()));
    return true;
}

Result<std::int64_t> max_log_seq(db::Connection& conn) {
    // Counts entries of every origin and gives 0 for an empty log, which as a cursor means the
    // very start.
    auto v = conn.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM sync_log");
    if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
    return v->value_or(0);
}

Result<std::int64_t> max_local_log_seq(db::Connection& conn) {
    // NULL in from_peer marks what was changed on this device, so rows received from a peer do not
    // move this number.
    auto v = conn.query_value<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM sync_log WHERE from_peer IS NULL");
    if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
    return v->value_or(0);
}

Result<std::vector<TombstoneRecord>> read_tombstones(db::Connection& conn) {
#ifdef TOLVAR_TEST_HOOKS
    if (std::getenv("TOLVAR_FAIL_AT") && failure_injection::fail_at("sync::read_tombstones"))
        return std::unexpected(CoreError::storage("injected read failure"));
#endif
    std::vector<TombstoneRecord> out;
    auto r = conn.for_each("SELECT tbl, pk, hlc, dev FROM sync_tomb ORDER BY tbl, pk", [&](db::Statement& s) {
        auto tbl = s.text(0);
        // A tombstone for a table outside the registry, or with a negative stamp, is passed over
        // without an error.
        if (!registry::table(tbl)) return;
        if (auto stamp = unpack(s.int64(2), s.text(3))) out.push_back({std::move(tbl), s.text(1), *stamp});
    });
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return out;
}

// Gives the next page of changes for one peer, together with the cursor to go on from. An entry
// that is not sent still moves the cursor, or the next page would meet it again. An entry that
// cannot be read ends the page before it.
Result<ChangePage> read_changes_after(db::Connection& conn, std::int64_t after, std::string_view peer,
                                      std::uint64_t limit) {
    TRY(check_device_id(peer));
    // A limit of 0 reads one entry and a limit of 5000 reads 1000.
    const std::int64_t page = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 1000));
    // One snapshot for the page: every entry is read as of the same moment,
    // and the store takes its read lock once rather than per statement.
    auto snapshot = db::Savepoint::reading(conn, "sync_read_page");
    if (!snapshot) return std::unexpected(CoreError::from_sqlite(snapshot.error()));

    struct Entry {
        std::int64_t seq;
        std::string tbl, pk, origin;
        bool refused = false;
    };
    std::vector<Entry> entries;
    // Set to false by the first value of an unexpected type. The whole page then fails, since a
    // wrong seq could not serve as a cursor.
    bool typed = true;
    // Leaves out what came from this same peer, which already has it. A refusal counts only for
    // the seq it was recorded at, so a row changed since then has a new seq and is offered again.
    auto r = conn.for_each(
        "SELECT seq, tbl, pk, origin, EXISTS (SELECT 1 FROM sync_refused r WHERE r.peer = ?2 AND r.tbl = l.tbl AND "
        "r.pk = l.pk AND r.seq = l.seq) FROM sync_log l WHERE seq > ?1 AND (from_peer IS NULL OR from_peer != ?2) "
        "ORDER BY seq ASC LIMIT ?3",
        [&](db::Statement& s) {
            if (sqlite3_column_type(s.handle(), 0) != SQLITE_INTEGER || sqlite3_column_type(s.handle(), 1) != SQLITE_TEXT ||
                sqlite3_column_type(s.handle(), 2) != SQLITE_TEXT || sqlite3_column_type(s.handle(), 3) != SQLITE_TEXT)
                typed = false;
            entries.push_back({s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4) != 0});
        },
        after, peer, page + 1);
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    if (!typed) return std::unexpected(CoreError::storage("a change log entry of the wrong type"));
    // Read once, for rows that have no stamp at all, so all such rows of a page get the same time.
    const auto clock = TRY(read_clock(conn));

    ChangePage out;
    // Starts at the caller's cursor, so a page without entries leaves it where it was.
    out.last_seq = after;
    out.more = static_cast<std::int64_t>(entries.size()) > page;
    SqliteSyncStore store(conn);
    const auto count = std::min<std::size_t>(entries.size(), static_cast<std::size_t>(page));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& e = entries[i];
        // A read that fails ends the page before this entry: passing it would
        // move the cursor past a row the peer never received.
        // The first entry failing is an error, not an empty page: a row
        // that stays unreadable must not have the caller ask again forever.
        auto stop = [&](const std::string& why) -> Result<ChangePage> {
            if (i == 0) return std::unexpected(CoreError::storage(fmt::format("{} {}: {}", e.tbl, e.pk, why)));
            out.more = true;
            return out;
        };
        const auto* spec = registry::table(e.tbl);
        // Refused by this peer once: sent again it would be refused again.
        if (!spec || e.refused) {
            // The cursor moves although nothing is added to the page; the same happens below for
            // every row that is held back.
            out.last_seq = e.seq;
            continue;
        }
        auto tomb = store.tombstone(e.tbl, e.pk);
        if (!tomb) return stop(tomb.error());
        auto row = store.get(e.tbl, e.pk);
        if (!row) return stop(row.error());
        // The log holds one entry per key, for its latest change: a natural
        // key held here again was written after its tombstone, so the row,
        // not the delete, is what travels.
        if (*tomb && !(spec->key_kind == registry::KeyKind::Natural && row->has_value())) {
            out.items.push_back({merge::IncomingRow::deletion(*spec, e.pk, **tomb), e.seq});
            out.last_seq = e.seq;
            continue;
        }
        // A row that is neither here nor marked as deleted has nothing to send and is passed over.
        bool send = row->has_value() && !merge::never_syncs(*spec, e.pk, **row);
        if (send && spec->name == "setting") {
            send = registry::synced_setting(text_or_empty((*row)->value("key")));
        }
        // Messages and tags carry no privacy mark of their own, so their thread is asked. This
        // keeps the contents of a private thread here even though each message has its own log
        // entry.
        if (send && (spec->name == "message" || spec->name == "thread_tag")) {
            auto thread = (*row)->value("thread_id");
            if (!thread.text()) send = false;
            else {
                auto open = store.thread_open(*thread.text());
                if (!open) return stop(open.error());
                send = *open;
            }
        }
        if (send) {
            const auto& cols = **row;
            switch (spec->row_filter) {
                case registry::RowFilter::FinishedReplyOnly:
                    // A reply whose finish is still null is being written and is not sent in that
                    // state. Messages of other roles go out whether or not they have a finish.
                    if (text_or_empty(cols.value("role")) == "assistant" && cols.value("finish").is_null()) send = false;
                    break;
                case registry::RowFilter::FinishedRunOnly:
                    if (text_or_empty(cols.value("status")) == "started") send = false;
                    break;
                case registry::RowFilter::NotPrivate:
                    if (auto p = cols.value("private"); p.integer() && *p.integer() != 0) send = false;
                    break;
                case registry::RowFilter::EveryRow: break;
            }
        }
        if (!send) {
            out.last_seq = e.seq;
            continue;
        }
        // The columns are moved out of the row, so it must not be read after this.
        merge::StoredRow stored{std::move(**row), {}};
        std::optional<std::string> failed_stamp;
        // The loop runs on after a failure and the last error is the one reported. The page then
        // stops before this entry rather than sending the row with a lane's stamp left out.
        for (const auto& lane : merge::merge_lanes(*spec)) {
            auto stamp = store.lane_stamp(e.tbl, e.pk, lane.name);
            if (!stamp) failed_stamp = stamp.error();
            else if (*stamp) stored.set_lane_stamp(lane.name, **stamp);
        }
        if (failed_stamp) return stop(*failed_stamp);
        // A row without any stamp gets the present clock and the entry's origin on every lane. If
        // at least one lane is stamped, the others stay unstamped and to_json sends their columns
        // with the first stamped lane.
        if (stored.stamps.empty())
            for (const auto& lane : merge::merge_lanes(*spec)) stored.set_lane_stamp(lane.name, {e.origin, clock.ms, clock.counter});
        out.items.push_back({*merge::IncomingRow::row(e.tbl, e.pk, std::move(stored)), e.seq});
        out.last_seq = e.seq;
    }
    return out;
}

// Notes a refusal only if the row's log entry still lies within what was sent. If a row sent at
// seq 40 has since changed and moved to 57, an upto of 50 matches nothing, so the newer state is
// still offered to the peer.
Result<> keep_refused_by(db::Connection& conn, std::string_view peer, std::string_view tbl, std::string_view pk,
                         std::int64_t upto, std::string_view reason, bool kept_here) {
    return sql_ok(conn.execute(
        "INSERT INTO sync_refused (peer, tbl, pk, seq, reason, kept_here) SELECT ?1, tbl, pk, seq, ?5, ?6 FROM sync_log "
        "WHERE tbl = ?2 AND pk = ?3 AND seq <= ?4 ON CONFLICT (peer, tbl, pk) DO UPDATE SET seq = excluded.seq, "
        "reason = excluded.reason, kept_here = excluded.kept_here",
        peer, tbl, pk, upto, reason, kept_here));
}

Result<std::vector<StandingRefusal>> standing_refusals(db::Connection& conn, std::string_view peer) {
    std::vector<StandingRefusal> out;
    // Joined on the same seq, so a refusal no longer counts once the row has changed and its log
    // entry has moved.
    auto read = conn.for_each(
        "SELECT r.tbl, r.pk, r.reason, r.kept_here FROM sync_refused r JOIN sync_log l ON l.tbl = r.tbl AND l.pk = r.pk "
        "AND l.seq = r.seq WHERE r.peer = ?1 ORDER BY r.seq",
        [&](db::Statement& s) { out.push_back({{s.text(0), s.text(1), s.text(2)}, s.int64(3) != 0}); }, peer);
    if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
    return out;
}

Result<> keep_refused_here(db::Connection& conn, std::string_view peer, const std::vector<apply::Refusal>& refused) {
    for (const auto& r : refused)
        TRY(sql_ok(conn.execute("INSERT INTO sync_refused_here (peer, tbl, pk, reason) VALUES (?1, ?2, ?3, ?4) ON "
                                "CONFLICT (peer, tbl, pk) DO UPDATE SET reason = excluded.reason",
                                peer, r.table, r.pk, r.reason)));
    return {};
}

Result<std::vector<apply::Refusal>> refused_here(db::Connection& conn, std::string_view peer) {
    std::vector<apply::Refusal> out;
    auto read = conn.for_each("SELECT tbl, pk, reason FROM sync_refused_here WHERE peer = ?1 ORDER BY tbl, pk",
                              [&](db::Statement& s) { out.push_back({s.text(0), s.text(1), s.text(2)}); }, peer);
    if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
    return out;
}

Result<> keep_withheld(db::Connection& conn, std::string_view peer, const WithheldLane& withheld) {
    // The same lane held back again from the same peer changes nothing, so this can be called for
    // each page.
    return sql_ok(conn.execute("INSERT OR IGNORE INTO sync_withheld (peer, tbl, pk, lane) VALUES (?1, ?2, ?3, ?4)", peer,
                               withheld.tbl, withheld.pk, withheld.lane));
}

Result<bool> holds_withheld(db::Connection& conn, std::string_view peer, std::span<const std::string> named) {
    for (const auto& lane : named) {
        auto held = conn.query_value<std::int64_t>("SELECT 1 FROM sync_withheld WHERE peer = ?1 AND lane = ?2 LIMIT 1",
                                                   peer, lane);
        if (!held) return std::unexpected(CoreError::from_sqlite(held.error()));
        // One held lane is enough, so the remaining names are not looked up.
        if (*held) return true;
    }
    return false;
}

// Sends rows again whose lanes were held back from a peer that now names them, by moving their
// entries to the end of the log. Gives the number of entries moved, which can be smaller than the
// number of notes removed.
Result<std::int64_t> release_withheld(db::Connection& conn, std::string_view peer, std::span<const std::string> named) {
    std::int64_t released = 0;
    for (const auto& lane : named) {
        // Collected first, because the loop below deletes from the table this query reads.
        std::vector<std::pair<std::string, std::string>> rows;
        auto read = conn.for_each("SELECT tbl, pk FROM sync_withheld WHERE peer = ?1 AND lane = ?2",
                                  [&](db::Statement& s) { rows.emplace_back(s.text(0), s.text(1)); }, peer, lane);
        if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
        for (const auto& [tbl, pk] : rows) {
            // Moved to the end as a change of the row moves it; a row gone
            // since left its deletion there, which travels as it is.
            struct Entry {
                std::string origin;
                std::optional<std::string> from_peer;
            };
            std::optional<Entry> entry;
            auto held = conn.for_each("SELECT origin, from_peer FROM sync_log WHERE tbl = ?1 AND pk = ?2",
                                      [&](db::Statement& s) { entry = Entry{s.text(0), s.optional_text(1)}; }, tbl, pk);
            if (!held) return std::unexpected(CoreError::from_sqlite(held.error()));
            // An entry that came from this very peer is not moved, since read_changes_after would
            // not offer it back anyway. A row without a log entry has nothing to move.
            if (entry && entry->from_peer != std::optional<std::string>(peer)) {
                SqliteSyncLog log(conn);
                // Origin and sender are kept as they were, so the move does not make the change
                // look like one made on this device.
                if (auto logged = log.record({tbl, pk, entry->origin, entry->from_peer.value_or("")}); !logged)
                    return std::unexpected(CoreError::storage(logged.error()));
                ++released;
            }
            // The note goes whether or not an entry was moved, so the same lane is not looked at
            // again at the next release.
            TRY(sql_ok(conn.execute("DELETE FROM sync_withheld WHERE peer = ?1 AND tbl = ?2 AND pk = ?3 AND lane = ?4",
                                    peer, tbl, pk, lane)));
        }
    }
    return released;
}

// Puts the versions of one memory into a single line: each supersedes the one before and is
// retired when the next begins, and the last is current. A chain that is already whole is followed
// as linked; otherwise the order is by date. Only rows that differ are written, so settling twice
// changes nothing more.
Result<> settle_chain(db::Connection& conn, std::string_view memory_id) {
    struct Version {
        std::string id;
        std::optional<std::string> supersedes;
        std::string effective_from;
        std::optional<std::string> retired_at;
    };
    std::vector<Version> versions;
    auto read = conn.for_each(
        "SELECT id, supersedes_version_id, effective_from, retired_at FROM memory_version WHERE memory_id = ?1",
        [&](db::Statement& s) { versions.push_back({s.text(0), s.optional_text(1), s.text(2), s.optional_text(3)}); },
        memory_id);
    if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
    // A current version that is not here (sent, then never) is no version.
    TRY(sql_ok(conn.execute("UPDATE memory SET current_version_id = NULL WHERE id = ?1 AND current_version_id IS NOT "
                            "NULL AND NOT EXISTS (SELECT 1 FROM memory_version v WHERE v.id = "
                            "memory.current_version_id AND v.memory_id = ?1)",
                            memory_id)));
    if (versions.empty()) return {};
    // Versions with the same start are ordered by id, so devices that hold the same versions
    // arrive at the same order.
    const auto earlier = [](const Version* a, const Version* b) {
        return std::tie(a->effective_from, a->id) < std::tie(b->effective_from, b->id);
    };
    std::vector<const Version*> roots;
    // From a superseded version to the one that replaces it. Two versions that replace the same
    // one, as when two devices edit apart, mean a fork, and the links alone no longer give an
    // order.
    std::map<std::string, const Version*, std::less<>> successor;
    bool chain = true;
    for (const auto& v : versions) {
        if (!v.supersedes) roots.push_back(&v);
        else if (!successor.emplace(*v.supersedes, &v).second) chain = false;
    }
    // With no root, or two, the versions that would settle it have not all
    // arrived: the earliest stands as the root meanwhile, so the history
    // opens, and the chain settles again as the others come.
    if (roots.size() != 1) {
        // With no root the earliest of all versions is taken; with several, the earliest among
        // those that supersede nothing.
        const Version* first = roots.empty() ? &versions[0] : roots[0];
        for (const auto& v : versions)
            if ((roots.empty() || !v.supersedes) && earlier(&v, first)) first = &v;
        roots.assign({first});
        chain = false;
        if (first->supersedes)
            TRY(sql_ok(conn.execute("UPDATE memory_version SET supersedes_version_id = NULL WHERE id = ?1", first->id)));
    }
    std::vector<const Version*> order{roots[0]};
    for (auto it = successor.find(roots[0]->id); chain && it != successor.end(); it = successor.find(it->second->id)) {
        // Ends the walk if the links run in a ring, where it would otherwise go on without end.
        if (order.size() > versions.size()) break;
        order.push_back(it->second);
    }
    // The walk did not reach every version, so dates decide after the root. With A, B after A, and
    // D after a C that is not here, the walk finds two of three; sorted by date this may give A,
    // B, D, and D is then linked to B.
    if (!chain || order.size() != versions.size()) {
        order.assign({roots[0]});
        for (const auto& v : versions)
            if (&v != roots[0]) order.push_back(&v);
        std::sort(order.begin() + 1, order.end(), earlier);
    }
    for (std::size_t i = 1; i < order.size(); ++i)
        if (order[i]->supersedes != order[i - 1]->id)
            TRY(sql_ok(conn.execute("UPDATE memory_version SET supersedes_version_id = ?2 WHERE id = ?1", order[i]->id,
                                    order[i - 1]->id)));
    // A version from another device arrives with no retirement of its own,
    // and the one made here took the clock a moment apart from its successor:
    // each takes its successor's start, so every device holds the same.
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        if (order[i]->retired_at != order[i + 1]->effective_from)
            TRY(sql_ok(conn.execute("UPDATE memory_version SET retired_at = ?2 WHERE id = ?1", order[i]->id,
                                    order[i + 1]->effective_from)));
    // A deleted memory keeps its current version as it is. IS NOT also matches when the column is
    // NULL, which a plain comparison would miss.
    return sql_ok(conn.execute(
        "UPDATE memory SET current_version_id = ?2 WHERE id = ?1 AND status != 'deleted' AND "
        "current_version_id IS NOT ?2",
        memory_id, order.back()->id));
}

namespace {

// One held copy per row: a row sent again is merged into its copy lane by
// lane, as the row's arrival would merge them, so an older copy sent after a
// newer one takes back nothing; the copy keeps when the first arrived, so a
// retried exchange neither fills the places nor stretches the wait. Bytes
// are counted as stored, not as characters.
struct HeldCopy {
    // The earliest arrival, and below it the stored bytes of all copies found, which settle_held
    // takes off its total when the copy is replaced.
    std::int64_t held_at = 0;
    std::int64_t bytes = 0;
    std::string peer;
    std::string text;
};

// Should a key have several copies, they are read as one: peer and text from the first stored, the
// earliest arrival and the sum of the bytes. hold then replaces them all with a single one.
Result<std::optional<HeldCopy>> held_copy(db::Connection& conn, const apply::IncomingRow& row) {
    std::optional<HeldCopy> out;
    auto r = conn.for_each(
        "SELECT held_at, length(CAST(row_json AS BLOB)), peer, row_json FROM sync_held WHERE tbl = ?1 AND pk = ?2 "
        "ORDER BY id",
        [&](db::Statement& s) {
            if (!out) out = HeldCopy{s.int64(0), 0, s.text(2), s.text(3)};
            out->held_at = std::min(out->held_at, s.int64(0));
            out->bytes += s.int64(1);
        },
        row.table->name, row.pk);
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return out;
}

std::string held_text(const apply::IncomingRow& row) { return json::dump(row_json::to_json(row)); }

// What to keep of a row sent again while a copy of it waits: the two merged
// with the peer that sent what they make, no peer when each sent a part,
// nothing when the copy already holds it all, or why the two cannot meet.
struct Resent {
    std::optional<std::pair<std::string, std::string>> peer_and_text;
    std::optional<std::string> refusal;
};

Result<Resent> resent(const HeldCopy& copy, std::string_view peer, const apply::IncomingRow& row) {
    auto parsed = json::parse(copy.text);
    auto held = parsed ? row_json::from_json(*parsed) : std::unexpected(std::string("not JSON"));
    if (!held) return std::unexpected(CoreError::storage("a held sync row cannot be read: " + held.error()));
    // When either side is a deletion there are no lanes to merge, so the row just sent takes the
    // copy's place as a whole.
    if (!held->live() || !row.live()) return Resent{std::pair{std::string(peer), held_text(row)}, std::nullopt};
    const auto& spec = *row.table;
    // The copy holds a list lane as text, so it is parsed into entries before the merge and
    // written back as text after it.
    const merge::StoredRow stored{merge::parse_union_lanes(spec, held->live()->cols), held->live()->stamps};
    auto merged = merge::merge_row(spec, stored, std::nullopt, row);
    if (auto* e = std::get_if<merge::MergeError>(&merged)) return Resent{std::nullopt, e->text()};
    auto& outcome = std::get<merge::MergeOutcome>(merged);
    // Both members stay empty, which tells settle_held to leave the waiting copy alone.
    if (!outcome.changed) return Resent{};
    auto both = merge::IncomingRow::row(spec.name, row.pk,
                                        {merge::render_union_lanes(spec, outcome.cols), std::move(outcome.stamps)});
    // An empty peer marks a row made from two senders' parts. If the merge gave just what arrived
    // now, the row counts as this peer's.
    return Resent{std::pair{outcome.same_as_incoming ? std::string(peer) : std::string(), held_text(*both)},
                  std::nullopt};
}

// Replaces whatever waits under this key. The caller passes held_at, so a copy put back or merged
// keeps its first arrival and its waiting time does not start again.
Result<> hold(db::Connection& conn, std::string_view peer, std::int64_t held_at, const apply::IncomingRow& row,
              const apply::Owner& owner, const std::string& text) {
    TRY(sql_ok(conn.execute("DELETE FROM sync_held WHERE tbl = ?1 AND pk = ?2", row.table->name, row.pk)));
    return sql_ok(conn.execute(
        "INSERT INTO sync_held (tbl, pk, peer, owner_tbl, owner_pk, row_json, held_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        row.table->name, row.pk, peer, owner.table, owner.pk, text, held_at));
}

struct HeldTotal {
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
};

Result<HeldTotal> held_total(db::Connection& conn) {
    HeldTotal out;
    // Measured as a blob, since length of a text counts characters. The sum over an empty table is
    // NULL and is read as 0.
    auto r = conn.for_each("SELECT count(*), coalesce(sum(length(CAST(row_json AS BLOB))), 0) FROM sync_held",
                           [&](db::Statement& s) { out = {s.int64(0), s.int64(1)}; });
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return out;
}

template <class R>
Result<> each_ok(R r) {
    if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

std::string waits_text(const apply::Owner& owner) { return fmt::format("its {} {} is not here", owner.table, owner.pk); }

// Rows kept aside by earlier batches whose owner this batch wrote are
// applied now, and what they write frees the rows that wait for them in
// turn; the batch's own rows that wait are kept aside, or refused past the
// bounds, as are the rows that waited too long.
Result<> settle_held(db::Connection& conn, SqliteSyncStore& store, SqliteSyncLog& log, apply::Hlc& clock,
                     std::string_view peer, std::int64_t now, const std::vector<apply::IncomingRow>& rows,
                     apply::BatchOutcome& out) {
    // Keeps the count and the list of refusals in step, so both should be changed only through
    // here.
    auto refuse = [&](std::string table, std::string pk, std::string reason) {
        ++out.refused;
        out.refusals.push_back({std::move(table), std::move(pk), std::move(reason)});
    };
    // Rows past their waiting time are reported before they are deleted, as the message names the
    // owner stored with them. Removing them first also makes room for the rows of this batch.
    TRY(each_ok(conn.for_each("SELECT tbl, pk, owner_tbl, owner_pk FROM sync_held WHERE held_at < ?1 ORDER BY id",
                             [&](db::Statement& s) {
                                 refuse(s.text(0), s.text(1),
                                        fmt::format("its {} {} did not arrive within {} days", s.text(2), s.text(3),
                                                    max_held_ms / apply::day_ms));
                             },
                             now - max_held_ms)));
    TRY(sql_ok(conn.execute("DELETE FROM sync_held WHERE held_at < ?1", now - max_held_ms)));

    // A running total, brought up to date after each row that is kept, so the rows of one batch
    // count against the bounds together.
    auto waiting = TRY(held_total(conn));
    for (const auto& h : out.held) {
        // The outcome names a waiting row by its place in the batch, so rows must be the same
        // vector that apply_batch was given.
        const auto& row = rows[h.index];
        const auto copy = TRY(held_copy(conn, row));
        std::string from(peer), text;
        if (copy) {
            auto kept = TRY(resent(*copy, peer, row));
            if (kept.refusal) {
                refuse(std::string(row.table->name), row.pk, std::move(*kept.refusal));
                continue;
            }
            // The copy already holds everything this row brings, so it goes on waiting as it is
            // and nothing is refused.
            if (!kept.peer_and_text) continue;
            std::tie(from, text) = std::move(*kept.peer_and_text);
        } else {
            text = held_text(row);
        }
        // A copy that is replaced adds no row, only the difference in size: with 10 rows and 5000
        // bytes waiting, a 300-byte copy that grows to 400 gives 10 rows and 5100 bytes.
        const HeldTotal after{waiting.rows + (copy ? 0 : 1),
                              waiting.bytes - (copy ? copy->bytes : 0) + static_cast<std::int64_t>(text.size())};
        if (after.rows > max_held_rows) {
            // Refusing a merged row leaves its earlier copy waiting, because hold, which would
            // replace it, is not reached.
            refuse(std::string(row.table->name), row.pk,
                   fmt::format("{}, and {} rows already wait for theirs", waits_text(h.owner), max_held_rows));
            continue;
        }
        if (after.bytes > max_held_bytes) {
            refuse(std::string(row.table->name), row.pk,
                   fmt::format("{}, and the rows that wait for theirs would pass {} MB", waits_text(h.owner),
                               max_held_bytes >> 20));
            continue;
        }
        TRY(hold(conn, from, copy ? copy->held_at : now, row, h.owner, text));
        waiting = after;
    }

    // The owners whose waiting rows are to be tried, beginning with what the batch wrote. If B
    // waits for A and C for B, writing A applies B, which is added here and then frees C. An owner
    // is added only when a held row was applied and so left the table, which lets the loop end.
    auto freed = out.written;
    while (!freed.empty()) {
        auto [owner_tbl, owner_pk] = std::move(freed.back());
        freed.pop_back();
        struct Waiting {
            std::int64_t id, held_at;
            std::string peer, text;
        };
        // Read in full first, since the loop deletes from sync_held and may put rows back into it.
        std::vector<Waiting> rows_of;
        TRY(each_ok(conn.for_each(
            "SELECT id, held_at, peer, row_json FROM sync_held WHERE owner_tbl = ?1 AND owner_pk = ?2 ORDER BY id",
            [&](db::Statement& s) { rows_of.push_back({s.int64(0), s.int64(1), s.text(2), s.text(3)}); }, owner_tbl,
            owner_pk)));
        for (auto& w : rows_of) {
            // Removed before it is tried, so an applied, refused or unchanged row needs no
            // cleanup. A row that now waits for another owner is put back with its text and first
            // arrival.
            TRY(sql_ok(conn.execute("DELETE FROM sync_held WHERE id = ?1", w.id)));
            auto parsed = json::parse(w.text);
            auto row = parsed ? row_json::from_json(*parsed) : std::unexpected(std::string("not JSON"));
            if (!row) return std::unexpected(CoreError::storage("a held sync row cannot be read: " + row.error()));
            std::string why;
            apply::Owner next;
            // Applied in the name of the peer that sent the held row, which need not be the peer
            // of this batch.
            auto done = apply::apply_row(store, log, clock, now, w.peer, *row, &why, &next, &out.left_out);
            if (!done) return std::unexpected(CoreError(errors::DeviceLink{"bad_row", done.error().text()}));
            switch (*done) {
                case apply::RowOutcome::Applied:
                    ++out.applied;
                    freed.emplace_back(row->table->name, row->pk);
                    // Added to the batch's written rows too, so the steps that follow in
                    // apply_incoming_batch treat a freed row like one that came with the batch.
                    out.written.emplace_back(row->table->name, row->pk);
                    break;
                case apply::RowOutcome::Held: TRY(hold(conn, w.peer, w.held_at, *row, next, w.text)); break;
                case apply::RowOutcome::Refused: refuse(std::string(row->table->name), row->pk, std::move(why)); break;
                case apply::RowOutcome::Unchanged: ++out.unchanged; break;
            }
        }
    }
    // Counted again from the table, as freeing rows may have changed what waits since the running
    // total was kept.
    out.held_now = static_cast<std::uint64_t>(TRY(held_total(conn)).rows);
    return {};
}

// What a forget leaves holds here whatever arrived and in whatever order,
// by the forget's own rules: a forgotten memory whose version came to name
// a proposal here (the link, or the forget, having arrived) leaves its
// sources no words, and a retired document keeps no proposal's words or
// passage, one made here that the forgetting device never held among them.
// A proposal a version's link gave way from is released first, so a memory
// linked apart on two devices leaves its words only where a forget finds them.
// Each device settles the same rows alike, so nothing of it is logged.
Result<> settle_forgotten(db::Connection& conn, const SqliteSyncStore& store) {
    for (const auto& candidate : store.given_way()) TRY(memory::release_given_way_source(conn, candidate));
    // A set, because the same memory can be found both directly and through one of its candidates,
    // and its sources need settling only once.
    std::set<std::string> forgotten;
    for (const auto& memory : store.memories())
        if (TRY(conn.query_value<std::int64_t>("SELECT 1 FROM memory WHERE id = ?1 AND status = 'deleted'", memory)))
            forgotten.insert(memory);
    for (const auto& candidate : store.candidates())
        TRY(conn.for_each("SELECT DISTINCT mv.memory_id FROM memory_version mv JOIN memory m ON m.id = mv.memory_id "
                          "WHERE m.status = 'deleted' AND mv.origin_kind = 'extraction' AND (mv.origin_ref = ?1 OR "
                          "mv.origin_ref IN (SELECT id FROM candidate WHERE released_from_candidate_id = ?1))",
                          [&](db::Statement& s) { forgotten.insert(s.text(0)); }, candidate));
    for (const auto& memory : forgotten) TRY(memory::forget_memory_sources(conn, memory));
    for (const auto& document : store.documents())
        if (TRY(conn.query_value<std::int64_t>("SELECT 1 FROM source_document WHERE id = ?1 AND state = 'deleted'",
                                               document)))
            TRY(memory::retire_document(conn, document));
    return {};
}

// The data folder a store file sits in by its own name; none for a store
// elsewhere (one in memory, a test's bare file), whose documents have no copies.
std::optional<inference::DataPaths> paths_of(db::Connection& conn) {
    const char* file = sqlite3_db_filename(conn.handle(), "main");
    // SQLite gives no name or an empty one for a database that is in memory or temporary.
    if (!file || !*file) return std::nullopt;
    const std::filesystem::path db(file);
    // The paths are worked out from the file's folder and must lead back to the same file. A store
    // under another name gives none, so no files beside it are touched.
    auto paths = inference::DataPaths::under(db.parent_path());
    if (paths.db != db) return std::nullopt;
    return paths;
}

}  // namespace

// Applies rows from a peer in one transaction: merge, rows waiting for owners, clock, then the
// threads, memories and sources that were touched. A failure on the way leaves none of it in
// place. Only the removal of document copies comes after the commit.
Result<apply::BatchOutcome> apply_incoming_batch(db::Connection& conn, std::string_view peer, std::int64_t now,
                                                 const std::vector<apply::IncomingRow>& rows) {
    TRY(check_device_id(peer));
    // Nothing to apply, so sync is not turned on and no transaction is opened.
    if (rows.empty()) return apply::BatchOutcome{};
    // A device without an id has not turned sync on yet. The id is asked for again afterwards, and
    // without one the batch is not applied.
    if (!TRY(get_device_id(conn))) {
        TRY(enable::enable(conn));
        if (!TRY(get_device_id(conn))) return std::unexpected(CoreError(errors::StoreUnavailable{}));
    }
    // SQLite ignores this setting inside a transaction, so it has to be changed before one begins.
    // Rows of a batch can come in any order, a child before its parent.
    TRY(sql_ok(conn.execute("PRAGMA foreign_keys = OFF;")));
    // Foreign keys come back on every path out, after the transaction ended.
    struct KeysOn {
        db::Connection& conn;
        ~KeysOn() { (void)conn.exec("PRAGMA foreign_keys = ON;"); }
    } keys_on{conn};

    // Takes the write lock at once, so the clock and rows read below cannot be changed by another
    // connection before they are written. Declared after keys_on and so destroyed before it, which
    // ends the transaction before foreign keys return.
    auto tx = TRY(db::Tx::immediate(conn));
    // Set inside the transaction, so a batch that fails takes the mark back with everything else.
    TRY(sql_ok(conn.execute("INSERT INTO sync_ctx (id, applying) VALUES (1, 1) ON CONFLICT(id) DO UPDATE SET applying = 1")));
    auto clock = TRY(read_clock(conn));
    SqliteSyncStore store(conn);
    SqliteSyncLog log(conn);
    auto outcome = apply::apply_batch(store, log, clock, now, peer, rows);
    if (!outcome) return std::unexpected(CoreError(errors::DeviceLink{"bad_row", outcome.error().text()}));
    // Runs on the same store, log and clock as the batch, so what the freed rows touch is settled
    // below together with the rest.
    TRY(settle_held(conn, store, log, clock, peer, now, rows, *outcome));
    apply::not_held_here(outcome->left_out, outcome->written);
    TRY(write_clock(conn, clock));
    // The thread takes the date of its newest message, or its own creation date if it has none.
    // The newest message, by n where dates are equal, becomes the active leaf, and a thread
    // without messages keeps the leaf it had.
    for (const auto& thread : store.touched())
        TRY(sql_ok(conn.execute(
            "UPDATE thread SET updated_at = COALESCE((SELECT MAX(created_at) FROM message WHERE thread_id = ?1), "
            "created_at), active_leaf_id = COALESCE((SELECT id FROM message WHERE thread_id = ?1 ORDER BY created_at "
            "DESC, n DESC LIMIT 1), active_leaf_id) WHERE id = ?1",
            thread)));
    // The chains are settled before the forgotten sources, which are found through the versions of
    // a memory.
    for (const auto& memory : store.memories()) TRY(settle_chain(conn, memory));
    TRY(settle_forgotten(conn, store));
    // The profile every chat is given is built from the memories held here,
    // so one that arrived, was reworded or was forgotten elsewhere changes it
    // as it would have changed here: no forgotten word stays in it.
    if (!store.memories().empty() || !store.candidates().empty()) TRY(memory::profile::rebuild(conn));
    // A row refused here before and taken now is no longer refused.
    for (const auto& [tbl, pk] : outcome->written)
        TRY(sql_ok(conn.execute("DELETE FROM sync_refused_here WHERE peer = ?1 AND tbl = ?2 AND pk = ?3", peer, tbl, pk)));
    TRY(sql_ok(conn.execute("UPDATE sync_ctx SET applying = 0 WHERE id = 1")));
    // Files are removed only after this: a rollback could bring back a document's row, but not a
    // file that was already deleted.
    TRY(tx.commit());
    // A document retired elsewhere leaves no copy of its file here, as one
    // forgotten here leaves none; a copy that stays is the next start's.
    std::vector<std::string> documents;
    for (const auto& [tbl, pk] : outcome->written)
        if (tbl == "source_document") documents.push_back(pk);
    // The result is dropped on purpose, as the batch is already committed and a copy that could
    // not be removed must not make it look failed.
    if (!documents.empty())
        if (auto paths = paths_of(conn)) (void)memory::remove_forgotten_copies(conn, *paths, documents);
    return *outcome;
}

}  // namespace tolvar::sync::sqlite_store
