#include "db/fts_rank.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/fts_tokens.h"

namespace tolvar::db::fts_rank {

namespace {

// One connection's kept counts, for the data version they were taken at.
struct KeptCounts {
    std::mutex mutex;
    bool taken = false;
    unsigned int version = 0;
    std::unordered_map<std::string, sqlite3_int64> counts;
};

// What bm25() works out once per query.
struct QueryData {
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;
};

void drop_query_data(void* data) { delete static_cast<QueryData*>(data); }
void drop_kept(void* kept) { delete static_cast<KeptCounts*>(kept); }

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

struct Counter {
    sqlite3_int64 rows = 0;
    sqlite3_int64 enough = 0;  // 0: count them all
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
    auto* c = static_cast<Counter*>(user);
    return ++c->rows == c->enough ? SQLITE_DONE : SQLITE_OK;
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

    const auto* table = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto* expression = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    std::optional<std::vector<std::string_view>> named;
    if (table && expression) named = phrases_of(expression);
    sqlite3* db = sqlite3_context_db_handle(ctx);
    unsigned int version = 0;
    // Counts taken inside a transaction may yet roll back, which moves no version.
    const bool keep = named && named->size() == std::size_t(phrases) && sqlite3_get_autocommit(db) &&
                      sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
    auto* kept = static_cast<KeptCounts*>(api->xUserData(fts));
    std::unique_lock lock(kept->mutex, std::defer_lock);
    if (keep) {
        lock.lock();
        if (!kept->taken || kept->version != version) {
            kept->counts.clear();
            kept->taken = true;
            kept->version = version;
        }
    }
    // From half the rows on, log((rows − hits + ½)/(hits + ½)) ≤ 0 and the
    // weight is the floor, so counting on changes nothing.
    const sqlite3_int64 enough = rows > 0 ? (rows + 1) / 2 : 0;
    for (int i = 0; i < phrases; ++i) {
        std::string key;
        sqlite3_int64 hits = -1;
        if (keep) {
            key.append(table).push_back('\0');
            key.append((*named)[std::size_t(i)]);
            if (auto found = kept->counts.find(key); found != kept->counts.end()) hits = found->second;
        }
        if (hits < 0) {
            Counter counter{0, enough};
            if (int rc = api->xQueryPhrase(fts, i, &counter, &count_row); rc != SQLITE_OK) return rc;
            hits = counter.rows;
            if (keep) {
                if (kept->counts.size() >= max_kept_counts) kept->counts.clear();
                kept->counts.emplace(std::move(key), hits);
            }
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
    if (rc != SQLITE_OK) delete kept;
    return rc;
}

}  // namespace tolvar::db::fts_rank
