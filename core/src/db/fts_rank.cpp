#include "db/fts_rank.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "db/fts_tokens.h"
#include "db/sql_quote.h"

namespace tolvar::db::fts_rank {

namespace {

constexpr int block_shift = 12;
constexpr sqlite3_int64 block_rows = sqlite3_int64{1} << block_shift;
constexpr sqlite3_int64 all_known = std::numeric_limits<sqlite3_int64>::max();
// Past this many changed blocks one count from the start costs less than a
// query per block.
constexpr std::size_t max_recounted_blocks = 16;

sqlite3_int64 block_of(sqlite3_int64 rowid) { return rowid >> block_shift; }

// A phrase's rows, by block of rowids, exact for every block below
// known_below (all_known once counted to the end); blocks holding none are
// left out.
struct PhraseCount {
    std::map<sqlite3_int64, sqlite3_int64> blocks;
    sqlite3_int64 known_below = all_known;
    sqlite3_int64 total = 0;  // over the known blocks
    std::uint64_t seen = 0;   // the table's change number the blocks hold at
};

// A table whose phrases are counted, and the blocks of its rows this
// connection has changed since, each with the number of the latest change.
struct Table {
    std::string name;
    std::string sizes;  // the shadow table with one row per indexed row
    bool followed = false;
    std::uint64_t changes = 0;
    std::unordered_map<sqlite3_int64, std::uint64_t> changed;
    std::unordered_map<std::string, PhraseCount> phrases;
    // The index's row count as the rows seen added and removed make it.
    sqlite3_int64 rows = 0;
};

// One connection's kept counts. Its own writes are followed row by row;
// another connection's commit or any change of schema drops them all.
struct KeptCounts {
    std::mutex mutex;
    bool taken = false;
    sqlite3_int64 data_version = 0;
    sqlite3_int64 schema_version = 0;
    std::vector<std::unique_ptr<Table>> tables;
    std::size_t phrases = 0;

    void drop() {
        tables.clear();
        phrases = 0;
    }
};

// What bm25() works out once per query.
struct QueryData {
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;
};

void drop_query_data(void* data) { delete static_cast<QueryData*>(data); }
void drop_kept(void* kept) { delete static_cast<KeptCounts*>(kept); }

// Called after every row change on the connection, inside transactions
// that may yet roll back: a block marked here is counted again, never
// trusted. A table emptied in one statement (the index's delete-all) calls
// nothing; the index's row count then falls short of the one followed here.
void note_change(void* user, int op, const char* db, const char* table, sqlite3_int64 rowid) {
    if (sqlite3_stricmp(db, "main") != 0) return;
    auto* kept = static_cast<KeptCounts*>(user);
    std::lock_guard lock(kept->mutex);
    for (auto& t : kept->tables) {
        if (!t->followed || sqlite3_stricmp(table, t->sizes.c_str()) != 0) continue;
        t->changed[block_of(rowid)] = ++t->changes;
        if (op == SQLITE_INSERT) ++t->rows;
        else if (op == SQLITE_DELETE) --t->rows;
    }
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

int prepare(sqlite3* db, const std::string& sql, Statement& out) {
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &s, nullptr);
    out.reset(s);
    return rc;
}

std::optional<sqlite3_int64> pragma_value(sqlite3* db, const char* sql) {
    Statement s;
    if (prepare(db, sql, s) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(s.get(), 0);
}

// The phrases of an expression made of quoted phrases (a "*" right after
// one), OR and AND, each as written, in the order FTS5 numbers them; none
// for any other expression.
std::optional<std::vector<std::string_view>> phrases_of(std::string_view expression) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < expression.size()) {
        if (expression[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = at;
        if (expression[at] == '"') {
            for (++end;; ++end) {
                if (end >= expression.size()) return std::nullopt;
                if (expression[end] != '"') continue;
                if (end + 1 < expression.size() && expression[end + 1] == '"') {
                    ++end;
                    continue;
                }
                break;
            }
            ++end;
            if (end < expression.size() && expression[end] == '*') ++end;
            out.push_back(expression.substr(at, end - at));
        } else {
            while (end < expression.size() && expression[end] != ' ') ++end;
            const auto word = expression.substr(at, end - at);
            if (word != "OR" && word != "AND") return std::nullopt;
        }
        if (end < expression.size() && expression[end] != ' ') return std::nullopt;
        at = end;
    }
    return out;
}

// Rows in rowid order, counted until `enough` (0: all of them). Into a kept
// count they go by block, and the block where `enough` is reached is counted
// to its end, so that the next query finds enough without counting again.
struct Tally {
    PhraseCount* count = nullptr;  // none: the number only
    sqlite3_int64 enough = 0;
    sqlite3_int64 rows = 0;  // with those already in `count`
    sqlite3_int64 block = 0;
    sqlite3_int64 in_block = 0;
    std::optional<sqlite3_int64> stopped_at;  // the block of the first row left out

    // false: stop here, this row left out
    bool add(sqlite3_int64 rowid) {
        if (!count) return ++rows != enough;
        const auto b = block_of(rowid);
        if (in_block && b != block) {
            if (enough && rows >= enough) {
                stopped_at = b;
                return false;
            }
            close_block();
        }
        block = b;
        ++in_block;
        ++rows;
        return true;
    }
    void close_block() {
        count->blocks[block] = in_block;
        count->total += in_block;
        in_block = 0;
    }
    void finish() {
        if (!count) return;
        if (in_block) close_block();
        count->known_below = stopped_at.value_or(all_known);
    }
};

int tally_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
    return static_cast<Tally*>(user)->add(api->xRowid(fts)) ? SQLITE_OK : SQLITE_DONE;
}

// The statements that bring one phrase's kept blocks up to date: a block
// counted again, and the rows from a block on.
struct Recount {
    sqlite3* db;
    const Table& table;
    std::string_view phrase;
    Statement block, from;

    // "SELECT what FROM table WHERE table MATCH phrase AND rows".
    int prepare_matching(const char* what, const char* rows, Statement& out) {
        const auto name = quote_identifier(table.name);
        if (int rc = prepare(db, fmt::format("SELECT {} FROM main.{} WHERE {} MATCH ?1 AND {}", what, name, name, rows),
                             out);
            rc != SQLITE_OK)
            return rc;
        return sqlite3_bind_text(out.get(), 1, phrase.data(), int(phrase.size()), SQLITE_STATIC);
    }

    int count_block(PhraseCount& count, sqlite3_int64 b) {
        if (!block)
            if (int rc = prepare_matching("count(*)", "rowid BETWEEN ?2 AND ?3", block); rc != SQLITE_OK) return rc;
        sqlite3_reset(block.get());
        sqlite3_bind_int64(block.get(), 2, b * block_rows);
        sqlite3_bind_int64(block.get(), 3, b * block_rows + (block_rows - 1));
        if (int rc = sqlite3_step(block.get()); rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
        const sqlite3_int64 rows = sqlite3_column_int64(block.get(), 0);
        auto at = count.blocks.find(b);
        count.total += rows - (at == count.blocks.end() ? 0 : at->second);
        if (rows) count.blocks[b] = rows;
        else if (at != count.blocks.end()) count.blocks.erase(at);
        return SQLITE_OK;
    }

    // Gives `hits` at least `enough`, or exact once all are counted.
    int count_from_known_below(PhraseCount& count, sqlite3_int64 enough, sqlite3_int64& hits) {
        if (int rc = prepare_matching("rowid", "rowid >= ?2 ORDER BY rowid", from); rc != SQLITE_OK) return rc;
        sqlite3_bind_int64(from.get(), 2, count.known_below * block_rows);
        Tally tally{&count, enough, count.total};
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(from.get())) == SQLITE_ROW && tally.add(sqlite3_column_int64(from.get(), 0))) {
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
        tally.finish();
        hits = tally.rows;
        return SQLITE_OK;
    }
};

// Brings a kept count up to this connection's latest changes and gives the
// rows holding the phrase: all of them, or at least `enough`.
int settle(sqlite3* db, const Table& table, std::string_view phrase, PhraseCount& count, sqlite3_int64 enough,
           sqlite3_int64& hits, bool& recount_all) {
    std::vector<sqlite3_int64> stale;
    for (const auto& [b, change] : table.changed)
        if (change > count.seen && b < count.known_below) stale.push_back(b);
    if (stale.size() > max_recounted_blocks) {
        recount_all = true;
        return SQLITE_OK;
    }
    Recount recount{db, table, phrase, {}, {}};
    for (auto b : stale)
        if (int rc = recount.count_block(count, b); rc != SQLITE_OK) return rc;
    count.seen = table.changes;
    hits = count.total;
    if (count.total >= enough || count.known_below == all_known) return SQLITE_OK;
    return recount.count_from_known_below(count, enough, hits);
}

// The table's kept state, taken up when first asked for; none where its
// writes cannot be followed (no shadow table of sizes to watch).
Table* table_of(KeptCounts& kept, sqlite3* db, std::string_view name) {
    for (auto& t : kept.tables)
        if (t->name.size() == name.size() && sqlite3_strnicmp(t->name.c_str(), name.data(), int(name.size())) == 0)
            return t->followed ? t.get() : nullptr;
    auto t = std::make_unique<Table>();
    t->name = name;
    t->sizes = t->name + "_docsize";
    Statement s;
    if (prepare(db, "SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE", s) ==
        SQLITE_OK) {
        sqlite3_bind_text(s.get(), 1, t->sizes.data(), int(t->sizes.size()), SQLITE_STATIC);
        t->followed = sqlite3_step(s.get()) == SQLITE_ROW;
    }
    kept.tables.push_back(std::move(t));
    return kept.tables.back()->followed ? kept.tables.back().get() : nullptr;
}

int query_data(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, sqlite3_value** argv,
               QueryData& data) {
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    if (int rc = api->xRowCount(fts, &rows); rc != SQLITE_OK) return rc;
    if (int rc = api->xColumnTotalSize(fts, -1, &tokens); rc != SQLITE_OK) return rc;
    data.avgdl = double(tokens) / double(rows);
    data.idf.assign(std::size_t(phrases), 0.0);
    data.freq.assign(std::size_t(phrases), 0.0);

    const auto* table_name = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto* expression = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    std::optional<std::vector<std::string_view>> named;
    if (table_name && expression) named = phrases_of(expression);
    sqlite3* db = sqlite3_context_db_handle(ctx);
    auto* kept = static_cast<KeptCounts*>(api->xUserData(fts));
    // Inside a transaction the rows may yet roll back, unseen: counts are
    // kept from committed rows only.
    bool keep = named && named->size() == std::size_t(phrases) && sqlite3_get_autocommit(db) &&
                sqlite3_txn_state(db, "main") != SQLITE_TXN_WRITE;
    std::unique_lock lock(kept->mutex, std::defer_lock);
    Table* table = nullptr;
    if (keep) {
        // data_version moves with another connection's commit only.
        const auto data_version = pragma_value(db, "PRAGMA main.data_version");
        const auto schema_version = pragma_value(db, "PRAGMA main.schema_version");
        lock.lock();
        // Another hook in its place may have let changes pass unseen.
        const bool hooked = sqlite3_update_hook(db, &note_change, kept) == kept;
        keep = data_version && schema_version;
        if (keep && (!hooked || !kept->taken || kept->data_version != *data_version ||
                     kept->schema_version != *schema_version)) {
            kept->drop();
            kept->taken = true;
            kept->data_version = *data_version;
            kept->schema_version = *schema_version;
        }
        if (keep) table = table_of(*kept, db, table_name);
        keep = table != nullptr;
        if (!keep) lock.unlock();
        if (table && table->rows != rows) {
            kept->phrases -= table->phrases.size();
            table->phrases.clear();
            table->changed.clear();
            table->rows = rows;
        }
    }
    // From half the rows on, log((rows − hits + ½)/(hits + ½)) ≤ 0 and the
    // weight is the floor, so counting on changes nothing.
    const sqlite3_int64 enough = rows > 0 ? (rows + 1) / 2 : 0;
    for (int i = 0; i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        PhraseCount* count = nullptr;
        bool fresh = !keep;
        decltype(table->phrases)::iterator found;
        // A count cut short by an error is no count.
        auto failed = [&](int rc) {
            if (count) {
                table->phrases.erase(found);
                --kept->phrases;
            }
            return rc;
        };
        if (keep) {
            std::string phrase((*named)[std::size_t(i)]);
            found = table->phrases.find(phrase);
            if (found == table->phrases.end()) {
                if (kept->phrases >= max_kept_counts) {
                    for (auto& t : kept->tables) t->phrases.clear();
                    kept->phrases = 0;
                }
                found = table->phrases.emplace(std::move(phrase), PhraseCount{}).first;
                ++kept->phrases;
                fresh = true;
            }
            count = &found->second;
            if (!fresh) {
                if (int rc = settle(db, *table, found->first, *count, enough, hits, fresh); rc != SQLITE_OK)
                    return failed(rc);
                if (fresh) *count = PhraseCount{};
            }
        }
        if (fresh) {
            Tally tally{count, enough};
            if (count) count->seen = table->changes;
            if (int rc = api->xQueryPhrase(fts, i, &tally, &tally_row); rc != SQLITE_OK) return failed(rc);
            tally.finish();
            hits = tally.rows;
        }
        double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        data.idf[std::size_t(i)] = idf;
    }
    return SQLITE_OK;
}

void cached_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 2) {
        sqlite3_result_error(ctx, "wrong number of arguments to function cached_bm25()", -1);
        return;
    }
    auto* data = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
    if (!data) {
        auto fresh = std::make_unique<QueryData>();
        if (int rc = query_data(api, fts, ctx, argv, *fresh); rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        data = fresh.release();
        // On failure xSetAuxdata has already dropped it.
        if (int rc = api->xSetAuxdata(fts, data, &drop_query_data); rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
    }
    // bm25()'s own arithmetic, in its order, so the value is the same to the bit.
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    std::fill(data->freq.begin(), data->freq.end(), 0.0);
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK) data->freq[std::size_t(phrase)] += 1.0;
    }
    double D = 0.0;
    if (rc == SQLITE_OK) {
        int size = 0;
        rc = api->xColumnSize(fts, -1, &size);
        D = double(size);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    double score = 0.0;
    for (std::size_t i = 0; i < data->idf.size(); ++i)
        score += data->idf[i] * ((data->freq[i] * (k1 + 1.0)) / (data->freq[i] + k1 * (1 - b + b * D / data->avgdl)));
    sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

int install(sqlite3* db) {
    fts5_api* api = fts_tokens::fts5_of(db);
    if (!api || api->iVersion < 2) return SQLITE_ERROR;
    auto* kept = new KeptCounts;
    const int rc = api->xCreateFunction(api, "cached_bm25", kept, &cached_bm25, &drop_kept);
    if (rc != SQLITE_OK) {
        delete kept;
        return rc;
    }
    // After the function: replacing it has dropped the counts an earlier hook pointed at.
    sqlite3_update_hook(db, &note_change, kept);
    return SQLITE_OK;
}

}  // namespace tolvar::db::fts_rank
