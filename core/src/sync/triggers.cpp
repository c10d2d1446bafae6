/*
 * Builds the SQL of the change-capture triggers from the table registry and puts them into the
 * database. Each trigger body is a list of statement texts that starts with a clock step, because
 * the stamp or tombstone after it reads the new value from sync_clock. statements() assembles the
 * bodies and make_trigger() wraps them with the conditions from row_filters(). install_triggers()
 * compares the result with what the schema holds and, on a difference, swaps the whole set in one
 * transaction.
 */
#include "sync/triggers.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "db/tx.h"
#include "sync/peers.h"

namespace tolvar::sync::triggers {

namespace {

using registry::TableSpec;

// Gives ["a", "b"], or [] for no names. The result goes into the hashed text, so even a change of
// spacing here renames the triggers.
std::string list_notation(const std::vector<std::string_view>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
    return out + "]";
}

std::string join_names(const std::vector<std::string_view>& names, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}{}", i ? sep : "", names[i]);
    return out;
}

// Looks through the key, insert-only, derived and lane columns, but not spec.unique. A true answer
// makes row_filters() tie the row to its thread.
bool has_thread_id(const TableSpec& spec) {
    auto in = [](const std::vector<std::string_view>& l) {
        for (auto c : l)
            if (c == "thread_id") return true;
        return false;
    };
    if (in(spec.key) || in(spec.insert_only) || in(spec.derived)) return true;
    for (const auto& lane : spec.lanes)
        if (in(lane.columns)) return true;
    return false;
}

// Splits statements at newlines and indents every line by two spaces. A statement that ends in a
// newline adds no blank line. The layout counts, since install_triggers() compares whole texts.
std::string indent_body(const std::vector<std::string>& statements) {
    std::string body;
    for (const auto& statement : statements) {
        std::size_t from = 0;
        while (from < statement.size()) {
            auto end = statement.find('\n', from);
            if (end == std::string::npos) end = statement.size();
            body += "  " + statement.substr(from, end - from) + "\n";
            from = end + 1;
        }
    }
    return body;
}

// Takes the wall time shifted left by 16 bits, or the old value plus one if that is larger. From 0
// at ms 1000 the clock goes to 65536000, and a second step in the same millisecond gives 65536001.
// A wall clock set back still yields a larger value.
std::string clock_step() {
    return fmt::format("-- the clock moves strictly forward\nUPDATE sync_clock SET hlc = max(hlc + 1, {} << 16);", now_ms);
}

// Must follow clock_step() in a body, as it copies hlc from sync_clock. The WHERE true is needed:
// without it SQLite's parser would take the ON of ON CONFLICT for a join condition of the SELECT.
std::string lane_stamp(std::string_view table, std::string_view key, std::string_view lane) {
    return fmt::format(
        "-- the lane takes the clock's new value (an upsert: the statement that fires\n"
        "-- the trigger imposes its own conflict policy on any OR REPLACE in here)\n"
        "INSERT INTO sync_meta (tbl, pk, lane, hlc, dev)\n"
        "SELECT '{}', {}, '{}', hlc, (SELECT device_id FROM sync_self) FROM sync_clock WHERE true\n"
        "ON CONFLICT (tbl, pk, lane) DO UPDATE SET hlc = excluded.hlc, dev = excluded.dev;",
        table, key, lane);
}

std::string log_entry(std::string_view table, std::string_view key) {
    return fmt::format(
        "-- the row's one log entry moves to the end\nDELETE FROM sync_log WHERE tbl = '{0}' AND pk = {1};\n"
        "INSERT INTO sync_log (tbl, pk, origin) VALUES ('{0}', {1}, (SELECT device_id FROM sync_self));",
        table, key);
}

std::string tombstone(std::string_view table, std::string_view key) {
    return fmt::format(
        "-- a delete leaves its tombstone\nINSERT INTO sync_tomb (tbl, pk, hlc, dev, deleted_ms)\n"
        "SELECT '{}', {}, hlc, (SELECT device_id FROM sync_self), {} FROM sync_clock WHERE true\n"
        "ON CONFLICT (tbl, pk) DO UPDATE SET hlc = excluded.hlc, dev = excluded.dev, deleted_ms = excluded.deleted_ms;",
        table, key, now_ms);
}

std::string revival(std::string_view table, std::string_view key) {
    return fmt::format("-- a key written again is no longer deleted\nDELETE FROM sync_tomb WHERE tbl = '{}' AND pk = {};",
                       table, key);
}

std::string stamp_removal(std::string_view table, std::string_view key) {
    return fmt::format("-- the row's lane stamps go with it\nDELETE FROM sync_meta WHERE tbl = '{}' AND pk = {};", table,
                       key);
}

// `columns` is either empty or a clause with its own leading space, such as " OF title". The
// trigger stays silent while sync_ctx.applying is not 0. It also stays silent when sync_ctx has no
// row, because the subquery is then NULL and NULL = 0 is not true.
Generated make_trigger(const std::string& name, std::string_view event, std::string_view columns, const TableSpec& spec,
               std::string_view alias, const std::vector<std::string>& body) {
    std::string conditions = "(SELECT applying FROM sync_ctx) = 0";
    for (const auto& f : row_filters(spec, alias)) conditions += "\n  AND " + f;
    return {name, fmt::format("CREATE TRIGGER IF NOT EXISTS {}\nAFTER {}{} ON {}\nFOR EACH ROW WHEN {}\nBEGIN\n{}END;",
                              name, event, columns, spec.name, conditions, indent_body(body))};
}

// Each installed trigger by name with its text as the schema keeps it.
Result<std::map<std::string, std::string>> installed_triggers(db::Connection& conn) {
    std::map<std::string, std::string> found;
    // GLOB reads the underscores literally and minds case; in LIKE each underscore would match any
    // character.
    auto read = conn.for_each("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB ?1",
                              [&](db::Statement& s) { found.emplace(s.text(0), s.text(1)); }, std::string("sync_trg_*"));
    if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
    return found;
}

// The schema keeps a trigger's text without "IF NOT EXISTS" and the closing
// semicolon; the built text read the same way compares with it.
std::string as_kept(const std::string& sql) {
    std::string out = sql;
    // Erases 14 characters of the 15 matched, so the last space stays and parts TRIGGER from the
    // name.
    if (auto at = out.find(" IF NOT EXISTS "); at != std::string::npos) out.erase(at, 14);
    if (!out.empty() && out.back() == ';') out.pop_back();
    return out;
}

}  // namespace

// One line per table, then indented lines for its lanes and derived columns, and for unique
// columns where there are some. Row filters go in by name, not by their SQL, so an edit to
// row_filters() leaves the hash as it was.
std::string schema_text() {
    std::string text;
    for (const auto& spec : registry::tables()) {
        text += fmt::format("{}|{}|{}|{}|{}|{}\n", spec.name, join_names(spec.key, "+"), registry::key_kind_name(spec.key_kind),
                            list_notation(spec.insert_only), registry::delete_rule_name(spec.deletes),
                            registry::row_filter_name(spec.row_filter));
        for (const auto& lane : spec.lanes) text += fmt::format("  {}={}\n", lane.name, join_names(lane.columns, "+"));
        text += fmt::format("  derived={}\n", list_notation(spec.derived));
        if (!spec.unique.empty()) text += fmt::format("  unique={}\n", list_notation(spec.unique));
    }
    return text;
}

std::string schema_rev() {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : schema_text()) {
        // FNV-1a: xor first, then multiply, wrapping modulo 2^64. The byte is unsigned so that
        // values above 0x7F do not sign-extend into the hash.
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

// Takes a key of one or two columns. One gives NEW.id; two give (NEW.a || char(31) || NEW.b),
// where the separator keeps ('ab', 'c') and ('a', 'bc') apart. The parentheses let the result
// stand after "pk =".
std::string key_expr(const std::vector<std::string_view>& key, std::string_view alias) {
    if (key.size() == 1) return fmt::format("{}.{}", alias, key[0]);
    return fmt::format("({0}.{1} || char(31) || {0}.{2})", alias, key[0], key[1]);
}

std::vector<std::string> row_filters(const TableSpec& spec, std::string_view a) {
    std::vector<std::string> out;
    switch (spec.row_filter) {
        case registry::RowFilter::FinishedReplyOnly:
            out.push_back(fmt::format("({0}.finish IS NOT NULL OR {0}.role <> 'assistant')", a));
            break;
        case registry::RowFilter::FinishedRunOnly: out.push_back(fmt::format("{}.status != 'started'", a)); break;
        case registry::RowFilter::NotPrivate: out.push_back(fmt::format("{}.private = 0", a)); break;
        case registry::RowFilter::EveryRow: break;
    }
    // The thread table is judged by its own row filter alone and skips the thread lookup below.
    if (spec.name == "thread") return out;
    if (spec.name == "setting")
        out.push_back(fmt::format(
            "{}.key IN ('quick_prompts', 'memory_capture', 'memory_recency_ranking', 'interview', 'language')",
            a));
    if (spec.name == "assistant") out.push_back(fmt::format("{}.builtin = 0", a));
    // EXISTS is also false once the thread row is gone, so a child row deleted after its thread
    // leaves no tombstone and no log entry.
    if (has_thread_id(spec))
        out.push_back(fmt::format("EXISTS (SELECT 1 FROM thread WHERE id = {}.thread_id AND private = 0)", a));
    return out;
}

// A table with n lanes gets 2n + 1 triggers: an insert and an update for each lane, and one
// delete. An insert into a table with two lanes fires two triggers, so the clock steps twice and
// the lanes get different stamps.
std::vector<Generated> statements() {
    const auto rev = schema_rev();
    std::vector<Generated> out;
    for (const auto& spec : registry::tables()) {
        const auto key_new = key_expr(spec.key, "NEW");
        // A key written again after its delete is live: the insert is the
        // newer change, so its tombstone goes and the row is what is sent.
        auto with_revival = [&](std::vector<std::string> body) {
            // Tables with another key kind keep their tombstone when a key is inserted again. The
            // body is passed by value, so the update trigger below gets it without the revival.
            if (spec.key_kind == registry::KeyKind::Natural)
                body.push_back(revival(spec.name, key_new));
            return body;
        };
        for (const auto& lane : spec.lanes) {
            std::vector<std::string> body{clock_step(), lane_stamp(spec.name, key_new, lane.name),
                                          log_entry(spec.name, key_new)};
            const auto base = fmt::format("sync_trg_{}_{}_{}", rev, spec.name, lane.name);
            out.push_back(make_trigger(base + "_ins", "INSERT", "", spec, "NEW", with_revival(body)));
            // UPDATE OF fires when a listed column is named in the SET clause, even if its value
            // stays the same.
            out.push_back(make_trigger(base + "_upd", "UPDATE", " OF " + join_names(lane.columns, ", "), spec, "NEW", body));
        }
        // A row with no lanes of its own still takes a stamp when written:
        // without one, the peer's tombstone beats a later insert of its key.
        if (spec.lanes.empty())
            out.push_back(make_trigger(fmt::format("sync_trg_{}_{}_ins", rev, spec.name), "INSERT", "", spec, "NEW",
                               with_revival({clock_step(), lane_stamp(spec.name, key_new, "row"),
                                             log_entry(spec.name, key_new)})));
        const auto key_old = key_expr(spec.key, "OLD");
        // The row no longer exists as NEW, so key and filters read OLD. The tombstone takes over
        // from the lane stamps, while the log entry stays to announce the delete.
        out.push_back(make_trigger(fmt::format("sync_trg_{}_{}_del", rev, spec.name), "DELETE", "", spec, "OLD",
                           {clock_step(), tombstone(spec.name, key_old), stamp_removal(spec.name, key_old),
                            log_entry(spec.name, key_old)}));
    }
    return out;
}

Result<bool> install_triggers(db::Connection& conn) {
    if (!TRY(is_enabled(conn))) return false;
    // The triggers depend on both rows: without the first they never fire, and without the second
    // a stamp's SELECT finds nothing to insert. OR IGNORE leaves a clock that has already advanced
    // as it is.
    for (auto sql : {"INSERT OR IGNORE INTO sync_ctx (id, applying) VALUES (1, 0)",
                     "INSERT OR IGNORE INTO sync_clock (id, hlc) VALUES (1, 0)"})
        if (auto r = conn.execute(sql); !r) return std::unexpected(CoreError::from_sqlite(r.error()));
    const auto built = statements();
    // Compared by text too: a changed row filter keeps the trigger names.
    std::map<std::string, std::string> wanted;
    for (const auto& g : built) wanted.emplace(g.name, as_kept(g.sql));
    // Names and texts both match, so nothing is written and no write transaction is opened.
    if (TRY(installed_triggers(conn)) == wanted) return false;

    // Dropping and creating share one transaction, so other connections never see the table
    // without its triggers.
    auto tx = TRY(db::Tx::immediate(conn));
    // Read again under the write lock, since another connection may have changed the set after the
    // comparison above.
    for (const auto& [name, sql] : TRY(installed_triggers(conn)))
        if (auto r = conn.exec(fmt::format("DROP TRIGGER IF EXISTS \"{}\"", name)); !r)
            return std::unexpected(CoreError::from_sqlite(r.error()));
    for (const auto& g : built)
        if (auto r = conn.exec(g.sql); !r) return std::unexpected(CoreError::from_sqlite(r.error()));
    TRY(tx.commit());
    return true;
}

}  // namespace tolvar::sync::triggers
