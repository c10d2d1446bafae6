#include "memory/export/snapshot.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "at_rest/at_rest.h"
#include "failure_injection.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory::exports {

namespace {

// A list names each row by its first words: enough to find it, one line,
// and nothing in it that could reorder or hide what stands beside it.
constexpr std::size_t repaired_label_chars = 40;

}  // namespace

std::string row_label(std::string_view repaired) {
    const std::string shown = utf8::shown(repaired, utf8::Form::paragraph);
    std::string joined;
    for (auto word : text::split_white_space(shown)) {
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    if (utf8::char_count(joined) <= repaired_label_chars) return joined;
    return std::string(utf8::first_chars(joined, repaired_label_chars - 1)) + "\u2026";
}

namespace {

// Reads one row's columns, keeping the first conversion refusal.
class Row {
public:
    Row(const db::Statement& stmt, std::vector<RepairedWording>& repaired) : stmt_(stmt), repaired_(repaired) {}

    std::string text(int c) {
        if (sqlite3_column_type(stmt_.handle(), c) != SQLITE_TEXT) {
            refuse(c, "is not text");
            return {};
        }
        return checked(c, stmt_.text(c));
    }
    std::optional<std::string> optional_text(int c) {
        if (stmt_.is_null(c)) return std::nullopt;
        return text(c);
    }
    // What a person wrote, whose bytes an older build or a damaged store may
    // have left other than UTF-8: the rest of a backup is worth more than
    // refusing it whole, so the bad bytes are carried as U+FFFD and the row
    // (its id in the statement's first column) is named.
    std::optional<std::string> optional_wording(int c, std::string_view table) {
        if (stmt_.is_null(c)) return std::nullopt;
        if (sqlite3_column_type(stmt_.handle(), c) != SQLITE_TEXT) return text(c);
        return carried_wording(stmt_.text(c), table, stmt_.text(0), sqlite3_column_name(stmt_.handle(), c), repaired_);
    }
    bool flag(int c) {
        if (sqlite3_column_type(stmt_.handle(), c) != SQLITE_INTEGER) {
            refuse(c, "is not an integer");
            return false;
        }
        return stmt_.int64(c) != 0;
    }
    Result<> done() const {
        if (error_) return std::unexpected(CoreError::storage(*error_));
        return {};
    }

private:
    std::string checked(int c, std::string value) {
        if (!utf8::is_valid(value)) refuse(c, "is not valid UTF-8");
        return value;
    }
    void refuse(int c, std::string_view why) {
        if (!error_)
            error_ = fmt::format("column {} {}", sqlite3_column_name(stmt_.handle(), c), why);
    }
    const db::Statement& stmt_;
    std::vector<RepairedWording>& repaired_;
    std::optional<std::string> error_;
};

// Steps a prepared statement, with an optional text parameter, handing each
// row to build; the statement is reset for its next use.
template <class F>
Result<> rows_of(db::Statement& stmt, const std::string* param, std::vector<RepairedWording>& repaired, F&& build) {
    stmt.reset();
    if (param)
        if (auto bound = stmt.bind(1, std::string_view(*param)); !bound)
            return std::unexpected(CoreError::from_sqlite(bound.error()));
    while (true) {
        auto more = stmt.step();
        if (!more) return std::unexpected(CoreError::from_sqlite(more.error()));
        if (!*more) return {};
        Row row(stmt, repaired);
        build(row);
        TRY(row.done());
    }
}

template <class F>
Result<> rows(db::Connection& conn, std::string_view sql, const std::string* param, std::vector<RepairedWording>& repaired,
              F&& build) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
    return rows_of(*stmt, param, repaired, std::forward<F>(build));
}

// The statements run once per memory, version or commitment, prepared once.
Result<db::Statement> prepared(db::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
    return std::move(*stmt);
}

Result<> read_memories(db::Connection& conn, ExportSnapshot& out) {
    std::vector<ExportMemory> memories;
    TRY(rows(conn,
             "SELECT id, kind, status, current_version_id, created_at, use_in_answers FROM memory "
             "WHERE status != 'deleted' ORDER BY created_at, id",
             nullptr, out.repaired, [&](Row& r) {
                 memories.push_back(ExportMemory{r.text(0), r.text(1), r.text(2), r.optional_text(3), r.text(4),
                                                 r.flag(5), {}});
             }));
    auto versions = TRY(prepared(conn,
                                 "SELECT id, content, origin_kind, origin_ref, supersedes_version_id, effective_from, "
                                 "created_at, retired_at FROM memory_version WHERE memory_id = ?1 AND content IS NOT NULL "
                                 "ORDER BY created_at, effective_from, id"));
    auto candidate = TRY(prepared(conn,
                                  "SELECT source_document_id, source_span, released_from_candidate_id, resolved_at "
                                  "FROM candidate WHERE id = ?1"));
    for (auto& memory : memories) {
        TRY(rows_of(versions, &memory.id, out.repaired, [&](Row& r) {
                     memory.versions.push_back(ExportVersion{r.text(0), memory.id, r.optional_wording(1, "memory_version"), r.text(2),
                                                             r.optional_text(3), r.optional_text(4), r.text(5),
                                                             r.text(6), r.optional_text(7), std::nullopt,
                                                             std::nullopt});
                 }));
        for (auto& version : memory.versions) {
            if (!version.origin_ref) continue;
            TRY(rows_of(candidate, &*version.origin_ref, out.repaired, [&](Row& r) {
                         version.origin_source = CandidateSource{r.text(0), r.text(1)};
                         if (auto released = r.optional_text(2))
                             version.release_ancestry =
                                 ReleaseAncestry{std::move(*released), r.optional_text(3).value_or("")};
                     }));
        }
        if (!memory.versions.empty()) out.memories.push_back(std::move(memory));
    }
    return {};
}

Result<> read_commitments(db::Connection& conn, ExportSnapshot& out) {
    TRY(rows(conn,
             "SELECT id, what, to_whom, due_date, status, origin, recorded_at, note, repeat, series_id, direction "
             "FROM commitment WHERE status != 'deleted' ORDER BY recorded_at, id",
             nullptr, out.repaired, [&](Row& r) {
                 ExportCommitment c;
                 c.id = r.text(0);
                 c.what = r.optional_wording(1, "commitment");
                 c.to_whom = r.optional_wording(2, "commitment");
                 c.due_date = r.optional_text(3);
                 c.status = r.text(4);
                 c.origin = r.text(5);
                 c.recorded_at = r.text(6);
                 c.note = r.optional_wording(7, "commitment");
                 c.repeat = r.optional_text(8);
                 c.series_id = r.optional_text(9);
                 c.direction = r.text(10);
                 out.commitments.push_back(std::move(c));
             }));
    for (auto& c : out.commitments) {
        TRY(rows(conn,
                 "SELECT id, memory_version_id, status, created_at, retired_at FROM relies_on "
                 "WHERE commitment_id = ?1 ORDER BY created_at, id",
                 &c.id, out.repaired, [&](Row& r) {
                     c.links.push_back(ExportLink{r.text(0), r.text(1), r.text(2), r.text(3), r.optional_text(4)});
                 }));
        TRY(rows(conn,
                 "SELECT id, field, old_value, new_value, changed_by, changed_at FROM commitment_history "
                 "WHERE commitment_id = ?1 ORDER BY changed_at, id",
                 &c.id, out.repaired, [&](Row& r) {
                     c.history.push_back(ExportCommitmentHistory{r.text(0), r.text(1),
                                                                 r.optional_wording(2, "commitment_history"),
                                                                 r.optional_wording(3, "commitment_history"), r.text(4),
                                                                 r.text(5)});
                 }));
    }
    return {};
}

// A person's name is the key the people are grouped by, so a name whose
// bytes are not UTF-8 is carried repaired only while its repaired key is no
// other row's: carried so it would merge two people, and it is left out
// instead. Either way the row is named; a row whose time is damaged, or whose
// repaired name keys as the person it is merged into, is left out too.
Result<> read_person_aliases(db::Connection& conn, ExportSnapshot& out) {
    struct Stored {
        std::string alias, canonical, created_at;
        bool alias_text, canonical_text, created_text;
    };
    std::vector<Stored> stored;
    auto read = conn.for_each("SELECT alias, canonical, created_at FROM person_alias ORDER BY created_at, alias",
                              [&](const db::Statement& row) {
                                  const auto is_text = [&](int c) {
                                      return sqlite3_column_type(row.handle(), c) == SQLITE_TEXT && utf8::is_valid(row.text(c));
                                  };
                                  stored.push_back(Stored{row.text(0), row.text(1), row.text(2), is_text(0), is_text(1),
                                                          is_text(2)});
                              });
    if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
    std::set<std::string, std::less<>> keys;
    for (const auto& s : stored)
        if (s.alias_text) keys.insert(text::name_key(s.alias));
    for (const auto& s : stored) {
        const std::string alias = utf8::lossy(s.alias), key = text::name_key(alias);
        const auto named = [&](std::string_view column, std::string_view wording) {
            return RepairedWording{"person_alias", key, std::string(column), row_label(wording)};
        };
        if (!s.created_text) {
            out.left_out.push_back(named("created_at", alias));
            continue;
        }
        const std::string canonical = utf8::lossy(s.canonical);
        const bool merges = !s.alias_text && !keys.insert(key).second;
        if (merges || (!(s.alias_text && s.canonical_text) && key == text::name_key(canonical))) {
            out.left_out.push_back(named(s.alias_text ? "canonical" : "alias", s.alias_text ? canonical : alias));
            continue;
        }
        if (!s.alias_text) out.repaired.push_back(named("alias", alias));
        if (!s.canonical_text) out.repaired.push_back(named("canonical", canonical));
        out.person_aliases.push_back(ExportPersonAlias{alias, canonical, s.created_at});
    }
    return {};
}

Result<ExportSnapshot> read_all(db::Connection& conn, const std::string& export_id) {
    ExportSnapshot out;
    out.export_id = export_id;
    auto tx = db::Transaction::begin(conn, "BEGIN DEFERRED");
    if (!tx) return std::unexpected(CoreError::from_sqlite(tx.error()));
    // The first read fixes what every later query of this transaction sees.
    TRY(rows(conn, "SELECT EXISTS (SELECT 1 FROM memory WHERE status != 'deleted' LIMIT 1)", nullptr, out.repaired, [](Row&) {}));
    failure_injection::gate_at("memory::export::snapshot_read");
    TRY(read_memories(conn, out));
    TRY(rows(conn,
             "SELECT ce.id, ce.memory_id, ce.prior_version_id, ce.actor, ce.reason, ce.occurred_at "
             "FROM correction_event ce JOIN memory m ON m.id = ce.memory_id WHERE m.status != 'deleted' "
             "ORDER BY ce.occurred_at, ce.id",
             nullptr, out.repaired, [&](Row& r) {
                 out.corrections.push_back(
                     ExportCorrection{r.text(0), r.text(1), r.text(2), r.text(3),
                                      r.optional_wording(4, "correction_event"), r.text(5)});
             }));
    TRY(rows(conn,
             "SELECT id, content_hash, origin, corpus_class, sensitivity, ingested_at FROM source_document "
             "WHERE state != 'deleted' ORDER BY ingested_at, id",
             nullptr, out.repaired, [&](Row& r) {
                 out.documents.push_back(
                     ExportDocument{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)});
             }));
    TRY(read_commitments(conn, out));
    TRY(read_person_aliases(conn, out));
    TRY(rows(conn,
             "SELECT er.id, er.source_document_id, er.extractor_version, er.model_id, er.run_at, er.status, "
             "er.ended_at FROM extraction_run er WHERE er.id IN (SELECT extraction_run_id FROM candidate WHERE id IN "
             "( SELECT mv.origin_ref FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE m.status != "
             "'deleted' AND mv.origin_kind = 'extraction' AND mv.content IS NOT NULL AND mv.origin_ref IS NOT "
             "NULL)) ORDER BY er.run_at, er.id",
             nullptr, out.repaired, [&](Row& r) {
                 out.importer_runs.push_back(ExportExtractionRun{r.text(0), r.text(1), r.text(2), r.text(3),
                                                                 r.text(4), r.text(5), r.optional_text(6)});
             }));
    TRY(rows(conn, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')", nullptr, out.repaired,
             [&](Row& r) { out.generated_at = r.text(0); }));
    if (auto committed = tx->commit(); !committed) return std::unexpected(CoreError::from_sqlite(committed.error()));
    return out;
}

}  // namespace

Result<ExportSnapshot> snapshot(const std::filesystem::path& database, const std::string& export_id) {
    auto conn = at_rest::open_db_keyed(database, db::store_open_flags & ~SQLITE_OPEN_CREATE);
    if (!conn) return std::unexpected(CoreError::from_sqlite(conn.error()));
    if (auto busy = conn->exec("PRAGMA busy_timeout = 5000"); !busy)
        return std::unexpected(CoreError::from_sqlite(busy.error()));
    // A failure leaves the transaction to roll back as it goes out of scope.
    return read_all(*conn, export_id);
}

std::vector<std::string> exported_ids(const ExportSnapshot& s) {
    std::vector<std::string> ids;
    for (const auto& m : s.memories) {
        ids.push_back(m.id);
        for (const auto& v : m.versions) {
            ids.push_back(v.id);
            if (v.origin_kind != "extraction") continue;
            if (v.origin_ref) ids.push_back(*v.origin_ref);
            if (v.release_ancestry) ids.push_back(v.release_ancestry->released_from_candidate_id);
        }
    }
    for (const auto& d : s.documents) ids.push_back(d.id);
    for (const auto& c : s.commitments) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string carried_wording(std::string_view value, std::string_view table, std::string_view id,
                            std::string_view column, std::vector<RepairedWording>& repaired) {
    if (utf8::is_valid(value)) return std::string(value);
    std::string carried = utf8::lossy(value);
    repaired.push_back(RepairedWording{std::string(table), utf8::lossy(id), std::string(column), row_label(carried)});
    return carried;
}

}  // namespace tolvar::memory::exports
