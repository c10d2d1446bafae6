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
    // The first column that could not be read whole, by name.
    std::optional<std::string> damaged() const { return column_; }
    // The raw bytes of a column, to name the row by.
    std::string raw(int c) const { return sqlite3_column_type(stmt_.handle(), c) == SQLITE_TEXT ? stmt_.text(c) : ""; }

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
        if (error_) return;
        column_ = sqlite3_column_name(stmt_.handle(), c);
        error_ = fmt::format("column {} {}", *column_, why);
    }
    const db::Statement& stmt_;
    std::vector<RepairedWording>& repaired_;
    std::optional<std::string> error_;
    std::optional<std::string> column_;
};

// Steps a prepared statement, with an optional text parameter, calling
// each_row at each row; the statement is reset for its next use.
template <class F>
Result<> step_rows(db::Statement& stmt, const std::string* param, F&& each_row) {
    stmt.reset();
    if (param)
        if (auto bound = stmt.bind(1, std::string_view(*param)); !bound)
            return std::unexpected(CoreError::from_sqlite(bound.error()));
    while (true) {
        auto more = stmt.step();
        if (!more) return std::unexpected(CoreError::from_sqlite(more.error()));
        if (!*more) return {};
        TRY(each_row());
    }
}

// Steps a prepared statement as step_rows does, handing each row to build.
template <class F>
Result<> rows_of(db::Statement& stmt, const std::string* param, std::vector<RepairedWording>& repaired, F&& build) {
    return step_rows(stmt, param, [&]() -> Result<> {
        Row row(stmt, repaired);
        build(row);
        return row.done();
    });
}

// A record's table, and the column of the wording it is named by (none: -1).
struct Named {
    std::string_view table;
    int label;
    const ExportVersion* version = nullptr;  // a version's candidate is named as its version
};

// Steps a prepared statement as rows_of does, handing each record built to
// keep; a record with a column that cannot be read whole (an id or a time
// whose bytes are not UTF-8) is left out alone and named by its id (the first
// column) and its wording, and the wordings repaired in it go with it.
template <class Build, class Keep>
Result<> records_of(db::Statement& stmt, const std::string* param, ExportSnapshot& out, Named named, Build&& build,
                    Keep&& keep) {
    return step_rows(stmt, param, [&]() -> Result<> {
        std::vector<RepairedWording> repaired;
        Row row(stmt, repaired);
        auto record = build(row);
        if (auto column = row.damaged()) {
            const std::string id = named.version ? named.version->id : utf8::lossy(row.raw(0));
            const std::string wording = named.version ? named.version->content.value_or("")
                                        : named.label < 0 ? ""
                                                          : utf8::lossy(row.raw(named.label));
            out.left_out.push_back(RepairedWording{std::string(named.table), id, *column, row_label(wording)});
            return {};
        }
        out.repaired.insert(out.repaired.end(), repaired.begin(), repaired.end());
        keep(std::move(record));
        return {};
    });
}

template <class Build, class Keep>
Result<> records(db::Connection& conn, std::string_view sql, const std::string* param, ExportSnapshot& out,
                 Named named, Build&& build, Keep&& keep) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
    return records_of(*stmt, param, out, named, std::forward<Build>(build), std::forward<Keep>(keep));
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

// What the export leaves out that records beside it name: a correction of a
// memory left out, or of a version left out, and a commitment's link to such
// a version are left out with it, each named, so the archive never holds a
// record naming one it lacks.
struct Gone {
    std::set<std::string, std::less<>> memories;
    std::set<std::string, std::less<>> versions;
};

Result<> read_memories(db::Connection& conn, ExportSnapshot& out, Gone& gone) {
    std::vector<ExportMemory> memories;
    TRY(records(conn,
                "SELECT id, kind, status, current_version_id, created_at, use_in_answers FROM memory "
                "WHERE status != 'deleted' ORDER BY created_at, id",
                nullptr, out, {"memory", -1}, [&](Row& r) {
                    return ExportMemory{r.text(0), r.text(1), r.text(2), r.optional_text(3), r.text(4), r.flag(5), {}};
                },
                [&](ExportMemory m) { memories.push_back(std::move(m)); }));
    auto versions = TRY(prepared(conn,
                                 "SELECT id, content, origin_kind, origin_ref, supersedes_version_id, effective_from, "
                                 "created_at, retired_at FROM memory_version WHERE memory_id = ?1 AND content IS NOT NULL "
                                 "ORDER BY created_at, effective_from, id"));
    auto candidate = TRY(prepared(conn,
                                  "SELECT source_document_id, source_span, released_from_candidate_id, resolved_at "
                                  "FROM candidate WHERE id = ?1"));
    for (auto& memory : memories) {
        const auto named_before = out.left_out.size();
        TRY(records_of(
            versions, &memory.id, out, {"memory_version", 1},
            [&](Row& r) {
                return ExportVersion{r.text(0), memory.id, r.optional_wording(1, "memory_version"), r.text(2),
                                     r.optional_text(3), r.optional_text(4), r.text(5), r.text(6), r.optional_text(7),
                                     std::nullopt, std::nullopt};
            },
            [&](ExportVersion v) { memory.versions.push_back(std::move(v)); }));
        // The candidate behind a version is part of it: one that cannot be
        // read whole leaves its version out.
        for (auto n = out.left_out.begin() + static_cast<std::ptrdiff_t>(named_before); n != out.left_out.end(); ++n)
            gone.versions.insert(n->id);
        std::vector<ExportVersion> kept;
        for (auto& version : memory.versions) {
            bool whole = true;
            if (version.origin_ref)
                TRY(records_of(
                    candidate, &*version.origin_ref, out, {"memory_version", -1, &version},
                    [&](Row& r) {
                        std::optional<ReleaseAncestry> ancestry;
                        CandidateSource source{r.text(0), r.text(1)};
                        if (auto released = r.optional_text(2))
                            ancestry = ReleaseAncestry{std::move(*released), r.optional_text(3).value_or("")};
                        whole = !r.damaged();
                        return std::pair{std::move(source), std::move(ancestry)};
                    },
                    [&](std::pair<CandidateSource, std::optional<ReleaseAncestry>> c) {
                        version.origin_source = std::move(c.first);
                        version.release_ancestry = std::move(c.second);
                    }));
            if (whole)
                kept.push_back(std::move(version));
            else
                gone.versions.insert(version.id);
        }
        memory.versions = std::move(kept);
        // A memory says what its current wording says: with that wording
        // left out, the memory goes with it, named alone, rather than travel
        // saying an older one or naming a version the archive lacks.
        const auto current =
            memory.current_version_id
                ? std::find_if(out.left_out.begin() + static_cast<std::ptrdiff_t>(named_before), out.left_out.end(),
                               [&](const auto& n) { return n.id == *memory.current_version_id; })
                : out.left_out.end();
        if (current != out.left_out.end()) {
            const std::string label = current->label;
            out.left_out.resize(named_before);
            out.left_out.push_back(RepairedWording{"memory", memory.id, "current_version_id", label});
            gone.memories.insert(memory.id);
            for (const auto& v : memory.versions) gone.versions.insert(v.id);
            continue;
        }
        if (!memory.versions.empty()) out.memories.push_back(std::move(memory));
    }
    return {};
}

// A label for a row named by another's wording.
std::string label_of(const std::optional<std::string>& wording) { return row_label(wording.value_or("")); }

Result<> read_commitments(db::Connection& conn, ExportSnapshot& out, const Gone& gone) {
    TRY(records(conn,
                "SELECT id, what, to_whom, due_date, status, origin, recorded_at, note, repeat, series_id, direction "
                "FROM commitment WHERE status != 'deleted' ORDER BY recorded_at, id",
                nullptr, out, {"commitment", 1},
                [&](Row& r) {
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
                    return c;
                },
                [&](ExportCommitment c) { out.commitments.push_back(std::move(c)); }));
    auto links = TRY(prepared(conn,
                              "SELECT id, memory_version_id, status, created_at, retired_at FROM relies_on "
                              "WHERE commitment_id = ?1 ORDER BY created_at, id"));
    auto history = TRY(prepared(conn,
                                "SELECT id, field, old_value, new_value, changed_by, changed_at FROM commitment_history "
                                "WHERE commitment_id = ?1 ORDER BY changed_at, id"));
    for (auto& c : out.commitments) {
        TRY(records_of(
            links, &c.id, out, {"relies_on", -1},
            [&](Row& r) { return ExportLink{r.text(0), r.text(1), r.text(2), r.text(3), r.optional_text(4)}; },
            [&](ExportLink link) {
                if (gone.versions.contains(link.memory_version_id))
                    out.left_out.push_back(RepairedWording{"relies_on", link.id, "memory_version_id", label_of(c.what)});
                else
                    c.links.push_back(std::move(link));
            }));
        TRY(records_of(
            history, &c.id, out, {"commitment_history", 3},
            [&](Row& r) {
                return ExportCommitmentHistory{r.text(0), r.text(1), r.optional_wording(2, "commitment_history"),
                                               r.optional_wording(3, "commitment_history"), r.text(4), r.text(5)};
            },
            [&](ExportCommitmentHistory h) { c.history.push_back(std::move(h)); }));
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
    Gone gone;
    TRY(read_memories(conn, out, gone));
    TRY(records(conn,
                "SELECT ce.id, ce.memory_id, ce.prior_version_id, ce.actor, ce.reason, ce.occurred_at "
                "FROM correction_event ce JOIN memory m ON m.id = ce.memory_id WHERE m.status != 'deleted' "
                "ORDER BY ce.occurred_at, ce.id",
                nullptr, out, {"correction_event", 4},
                [&](Row& r) {
                    return ExportCorrection{r.text(0), r.text(1), r.text(2), r.text(3),
                                            r.optional_wording(4, "correction_event"), r.text(5)};
                },
                [&](ExportCorrection c) {
                    // A correction goes with its memory unnamed; one of a
                    // version left out is named, its memory staying.
                    if (gone.memories.contains(c.memory_id)) return;
                    if (gone.versions.contains(c.prior_version_id))
                        out.left_out.push_back(
                            RepairedWording{"correction_event", c.id, "prior_version_id", label_of(c.reason)});
                    else
                        out.corrections.push_back(std::move(c));
                }));
    TRY(records(conn,
                "SELECT id, content_hash, origin, corpus_class, sensitivity, ingested_at FROM source_document "
                "WHERE state != 'deleted' ORDER BY ingested_at, id",
                nullptr, out, {"source_document", -1},
                [&](Row& r) { return ExportDocument{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)}; },
                [&](ExportDocument d) { out.documents.push_back(std::move(d)); }));
    TRY(read_commitments(conn, out, gone));
    TRY(read_person_aliases(conn, out));
    TRY(records(conn,
                "SELECT er.id, er.source_document_id, er.extractor_version, er.model_id, er.run_at, er.status, "
                "er.ended_at FROM extraction_run er WHERE er.id IN (SELECT extraction_run_id FROM candidate WHERE id IN "
                "( SELECT mv.origin_ref FROM memory_version mv JOIN memory m ON m.id = mv.memory_id WHERE m.status != "
                "'deleted' AND mv.origin_kind = 'extraction' AND mv.content IS NOT NULL AND mv.origin_ref IS NOT "
                "NULL)) ORDER BY er.run_at, er.id",
                nullptr, out, {"extraction_run", -1},
                [&](Row& r) {
                    return ExportExtractionRun{r.text(0), r.text(1), r.text(2), r.text(3),
                                               r.text(4), r.text(5), r.optional_text(6)};
                },
                [&](ExportExtractionRun run) { out.importer_runs.push_back(std::move(run)); }));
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
