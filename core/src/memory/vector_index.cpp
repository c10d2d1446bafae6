#include "memory/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/vectors.h"
#include "part_pool.h"

namespace tolvar::memory::vector_index {

namespace {

constexpr std::size_t dims = vectors::dimensions;
// A row's first half, scanned alone first; the second half only for rows
// whose first half leaves them able to reach the floor.
constexpr std::size_t half = dims / 2;
// Float rounding of the bound itself (products of a few floats, int sums exact).
constexpr float slack = 1e-5f;

// A row v is held as int8 codes c with step s_v, the query q as int16 codes
// d with step s_q. With e_v = v − s_v·c and e_q = q − s_q·d,
//   q·v/‖v‖ − s_q·s_v·(c·d)/‖v‖ = (q·e_v + e_q·s_v·c) / ‖v‖,
// so the estimate a·s_q·(c·d) is off by at most
//   min(‖q‖·e, a·‖q‖₁/2) + ‖e_q‖·(1 + e),
// with a = s_v/‖v‖ and e = ‖e_v‖/‖v‖ kept per row (both rounded up).
//
// The same over the first half H alone (whose ‖e_vH‖ ≤ ‖e_v‖), with
// q_T·v_T ≤ ‖q_T‖·‖v_T‖ for the second half T, bounds the cosine by
//   a·s_q·(c_H·d_H) + min(‖q_H‖·e, a·‖q_H‖₁/2) + ‖e_qH‖·(1 + e) + ‖q_T‖·t,
// with t = ‖v_T‖/‖v‖ kept per row (rounded up). A row whose first-half
// bound falls below the floor cannot reach it and its second half is not
// read; the others get the whole-row estimate and bound as before.
struct Rows {
    std::vector<std::int8_t> head, tail;  // rows × half each
    std::vector<float> a, e, t;
    std::vector<std::int64_t> rowids;
    // Passage rows only: the document of each row, and whether it can be
    // scored at all (an unusable row still takes its place in the scan).
    std::vector<std::uint32_t> docs;
    std::vector<std::uint8_t> usable;
};

struct Slot {
    std::uint32_t model = 0;
    std::uint32_t index = 0;
};

enum class Kind { memory, passages };

struct State {
    bool loaded = false;
    bool functions = false;
    std::int64_t data_version = -1;
    std::map<std::string, std::uint32_t, std::less<>> model_ids;
    std::vector<Rows> models;
    std::unordered_map<std::int64_t, Slot> slots;
    std::unordered_set<std::int64_t> touched;
    // Rows re-read inside a transaction: a rollback fires no trigger, so
    // they are read again until a search runs outside any transaction.
    std::unordered_set<std::int64_t> uncommitted;
    // Passages only: documents by id, with whether each is ingested now.
    std::unordered_map<std::string, std::uint32_t> doc_slots;
    std::vector<std::uint8_t> doc_ingested;
    bool docs_stale = true;
};

struct Tables {
    State memory;
    State passages;
};

std::mutex registry_mutex;
std::unordered_map<sqlite3*, std::unique_ptr<Tables>> registry;

State* state_of(sqlite3* db, Kind kind) {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(db);
    if (it == registry.end()) return nullptr;
    return kind == Kind::memory ? &it->second->memory : &it->second->passages;
}

void memory_touched(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* db = static_cast<sqlite3*>(sqlite3_user_data(ctx));
    if (State* s = state_of(db, Kind::memory)) s->touched.insert(sqlite3_value_int64(argv[0]));
    sqlite3_result_null(ctx);
}

void passage_touched(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* db = static_cast<sqlite3*>(sqlite3_user_data(ctx));
    if (State* s = state_of(db, Kind::passages)) s->touched.insert(sqlite3_value_int64(argv[0]));
    sqlite3_result_null(ctx);
}

void documents_touched(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* db = static_cast<sqlite3*>(sqlite3_user_data(ctx));
    if (State* s = state_of(db, Kind::passages)) s->docs_stale = true;
    sqlite3_result_null(ctx);
}

// Called when the connection closes (or a function is replaced).
void forget(void* db) {
    std::lock_guard lock(registry_mutex);
    registry.erase(static_cast<sqlite3*>(db));
}

struct Spec {
    Kind kind;
    std::string_view trigger_sql;
    std::string_view trigger_count_sql;
    std::int64_t triggers;
    std::string_view load_sql;  // rowid, model_id, vector[, source_document_id]
    std::string_view row_sql;   // model_id, vector[, source_document_id] of ?1
};

constexpr Spec memory_spec{
    Kind::memory,
    "CREATE TEMP TRIGGER IF NOT EXISTS memory_vector_index_ai AFTER INSERT ON main.memory_vector BEGIN SELECT "
    "memory_vector_touched(new.rowid); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS memory_vector_index_au AFTER UPDATE ON main.memory_vector BEGIN SELECT "
    "memory_vector_touched(old.rowid), memory_vector_touched(new.rowid); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS memory_vector_index_ad AFTER DELETE ON main.memory_vector BEGIN SELECT "
    "memory_vector_touched(old.rowid); END;",
    "SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name LIKE 'memory_vector_index_a_'",
    3,
    "SELECT rowid, model_id, vector FROM memory_vector ORDER BY rowid",
    "SELECT model_id, vector FROM memory_vector WHERE rowid = ?1",
};

// A passage row depends on its vector, its passage (which names the
// document) and that document's state; each of them marks what it changes.
constexpr Spec passage_spec{
    Kind::passages,
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_vi AFTER INSERT ON main.document_passage_vector BEGIN "
    "SELECT passage_vector_touched(new.passage_n); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_vu AFTER UPDATE ON main.document_passage_vector BEGIN "
    "SELECT passage_vector_touched(old.passage_n), passage_vector_touched(new.passage_n); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_vd AFTER DELETE ON main.document_passage_vector BEGIN "
    "SELECT passage_vector_touched(old.passage_n); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_pi AFTER INSERT ON main.document_passage BEGIN "
    "SELECT passage_vector_touched(new.n); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_pu AFTER UPDATE OF n, source_document_id ON "
    "main.document_passage BEGIN SELECT passage_vector_touched(old.n), passage_vector_touched(new.n); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_pd AFTER DELETE ON main.document_passage BEGIN "
    "SELECT passage_vector_touched(old.n); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_di AFTER INSERT ON main.source_document BEGIN "
    "SELECT passage_documents_touched(); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_du AFTER UPDATE OF id, state ON main.source_document "
    "BEGIN SELECT passage_documents_touched(); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS passage_vector_index_dd AFTER DELETE ON main.source_document BEGIN "
    "SELECT passage_documents_touched(); END;",
    "SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name GLOB 'passage_vector_index_[vpd][iud]'",
    9,
    "SELECT v.passage_n, v.model_id, v.vector, p.source_document_id FROM document_passage_vector v JOIN "
    "document_passage p ON p.n = v.passage_n ORDER BY v.passage_n",
    "SELECT v.model_id, v.vector, p.source_document_id FROM document_passage_vector v JOIN document_passage p ON "
    "p.n = v.passage_n WHERE v.passage_n = ?1",
};

Result<> register_functions(sqlite3* db, Kind kind) {
    struct Function {
        const char* name;
        int args;
        void (*call)(sqlite3_context*, int, sqlite3_value**);
    };
    static constexpr Function memory_functions[] = {{"memory_vector_touched", 1, &memory_touched}};
    static constexpr Function passage_functions[] = {{"passage_vector_touched", 1, &passage_touched},
                                                     {"passage_documents_touched", 0, &documents_touched}};
    std::span<const Function> functions = kind == Kind::memory ? std::span<const Function>(memory_functions)
                                                               : std::span<const Function>(passage_functions);
    for (const auto& f : functions) {
        int rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8, db, f.call, nullptr, nullptr, &forget);
        if (rc != SQLITE_OK) {
            forget(db);
            return std::unexpected(CoreError::storage(fmt::format("vector index: {}", sqlite3_errstr(rc))));
        }
    }
    return {};
}

Result<State*> attach(db::Connection& conn, const Spec& spec) {
    sqlite3* db = conn.handle();
    State* state = state_of(db, spec.kind);
    if (!state) {
        std::lock_guard lock(registry_mutex);
        auto& tables = registry[db];
        if (!tables) tables = std::make_unique<Tables>();
        state = spec.kind == Kind::memory ? &tables->memory : &tables->passages;
    }
    if (!state->functions) {
        TRY(register_functions(db, spec.kind));
        // Registering may have dropped a state that a replaced function owned.
        state = state_of(db, spec.kind);
        if (!state) {
            std::lock_guard lock(registry_mutex);
            auto& tables = registry[db];
            tables = std::make_unique<Tables>();
            state = spec.kind == Kind::memory ? &tables->memory : &tables->passages;
        }
        state->functions = true;
    }
    // The triggers go with a rolled-back transaction or a dropped table:
    // without all of them the matrix cannot be trusted.
    auto triggers = TRY(conn.query_value<std::int64_t>(spec.trigger_count_sql));
    if (triggers.value_or(0) != spec.triggers) {
        TRY(conn.exec(spec.trigger_sql));
        state->loaded = false;
    }
    auto version = TRY(conn.query_value<std::int64_t>("PRAGMA data_version")).value_or(-1);
    if (version != state->data_version) state->loaded = false;
    state->data_version = version;
    return state;
}

void remove(State& s, std::int64_t rowid) {
    auto it = s.slots.find(rowid);
    if (it == s.slots.end()) return;
    Rows& r = s.models[it->second.model];
    const std::size_t i = it->second.index;
    s.slots.erase(it);
    const std::size_t last = r.rowids.size() - 1;
    const bool passages = !r.docs.empty();
    if (i != last) {
        for (auto* codes : {&r.head, &r.tail})
            std::copy_n(codes->begin() + std::ptrdiff_t(last * half), half, codes->begin() + std::ptrdiff_t(i * half));
        r.a[i] = r.a[last];
        r.e[i] = r.e[last];
        r.t[i] = r.t[last];
        r.rowids[i] = r.rowids[last];
        if (passages) {
            r.docs[i] = r.docs[last];
            r.usable[i] = r.usable[last];
        }
        s.slots[r.rowids[i]].index = static_cast<std::uint32_t>(i);
    }
    r.head.resize(last * half);
    r.tail.resize(last * half);
    r.a.pop_back();
    r.e.pop_back();
    r.t.pop_back();
    r.rowids.pop_back();
    if (passages) {
        r.docs.pop_back();
        r.usable.pop_back();
    }
}

std::uint32_t document_slot(State& s, const std::string& id) {
    auto [it, fresh] = s.doc_slots.try_emplace(id, static_cast<std::uint32_t>(s.doc_ingested.size()));
    if (fresh) {
        s.doc_ingested.push_back(0);
        s.docs_stale = true;
    }
    return it->second;
}

// A row that can never reach any similarity (wrong size, non-finite or zero)
// is left out of memory rows, as the exact scan skips it; a passage row
// keeps its place, since the passage scan's cap counts it.
void add(State& s, Kind kind, std::int64_t rowid, const std::string& model_id, std::span<const std::uint8_t> bytes,
         const std::string& document_id) {
    std::vector<float> v;
    double sum = 0;
    float top = 0;
    bool usable = bytes.size() == vectors::vector_bytes;
    if (usable) {
        v = vectors::decode(bytes);
        for (float x : v) {
            if (!std::isfinite(x)) {
                usable = false;
                break;
            }
            sum += double{x} * x;
            top = std::max(top, std::fabs(x));
        }
        usable = usable && sum > 0 && top > 0;
    }
    if (!usable && kind == Kind::memory) return;
    auto it = s.model_ids.find(model_id);
    if (it == s.model_ids.end()) {
        it = s.model_ids.emplace(model_id, static_cast<std::uint32_t>(s.models.size())).first;
        s.models.emplace_back();
    }
    Rows& r = s.models[it->second];
    const std::size_t at = r.head.size();
    r.head.resize(at + half, 0);
    r.tail.resize(at + half, 0);
    if (usable) {
        const float step = top / 127.0f;
        double error = 0, second = 0;
        for (std::size_t i = 0; i < dims; ++i) {
            const float c = std::clamp(std::nearbyint(v[i] / step), -127.0f, 127.0f);
            (i < half ? r.head[at + i] : r.tail[at + i - half]) = static_cast<std::int8_t>(c);
            const double off = double{v[i]} - double{c} * step;
            error += off * off;
            if (i >= half) second += double{v[i]} * v[i];
        }
        const double inv = 1.0 / std::sqrt(sum);
        r.a.push_back(static_cast<float>(step * inv * (1 + 1e-6)));
        r.e.push_back(static_cast<float>(std::sqrt(error) * inv * (1 + 1e-6)));
        r.t.push_back(static_cast<float>(std::sqrt(second) * inv * (1 + 1e-6)));
    } else {
        r.a.push_back(0);
        r.e.push_back(0);
        r.t.push_back(0);
    }
    r.rowids.push_back(rowid);
    if (kind == Kind::passages) {
        r.docs.push_back(document_slot(s, document_id));
        r.usable.push_back(usable ? 1 : 0);
    }
    s.slots[rowid] = Slot{it->second, static_cast<std::uint32_t>(r.rowids.size() - 1)};
}

std::span<const std::uint8_t> blob_of(db::Statement& row, int column) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.handle(), column));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column));
    return std::span<const std::uint8_t>(p, p ? n : 0);
}

// Passage rows stay in passage order, the order the scan's cap follows.
void keep_in_order(State& s) {
    for (std::uint32_t m = 0; m < s.models.size(); ++m) {
        Rows& r = s.models[m];
        if (std::is_sorted(r.rowids.begin(), r.rowids.end())) continue;
        std::vector<std::uint32_t> order(r.rowids.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](auto x, auto y) { return r.rowids[x] < r.rowids[y]; });
        Rows sorted;
        sorted.head.resize(r.head.size());
        sorted.tail.resize(r.tail.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::size_t from = order[i];
            std::copy_n(r.head.begin() + std::ptrdiff_t(from * half), half, sorted.head.begin() + std::ptrdiff_t(i * half));
            std::copy_n(r.tail.begin() + std::ptrdiff_t(from * half), half, sorted.tail.begin() + std::ptrdiff_t(i * half));
            sorted.a.push_back(r.a[from]);
            sorted.e.push_back(r.e[from]);
            sorted.t.push_back(r.t[from]);
            sorted.rowids.push_back(r.rowids[from]);
            sorted.docs.push_back(r.docs[from]);
            sorted.usable.push_back(r.usable[from]);
            s.slots[r.rowids[from]] = Slot{m, static_cast<std::uint32_t>(i)};
        }
        r = std::move(sorted);
    }
}

Result<> refresh_documents(db::Connection& conn, State& s) {
    if (!s.docs_stale) return {};
    std::fill(s.doc_ingested.begin(), s.doc_ingested.end(), 0);
    TRY(conn.for_each("SELECT id, state = 'ingested' FROM source_document", [&](db::Statement& row) {
        s.doc_ingested[document_slot(s, row.text(0))] = row.int64(1) ? 1 : 0;
    }));
    // Inside a transaction the states may yet roll back: read them again next time.
    s.docs_stale = !conn.autocommit();
    return {};
}

Result<> refresh(db::Connection& conn, State& s, const Spec& spec) {
    const bool passages = spec.kind == Kind::passages;
    auto read = [&](db::Statement& row, int first) {
        return std::make_pair(row.text(first), passages ? row.text(first + 2) : std::string());
    };
    if (!s.loaded) {
        s.models.clear();
        s.model_ids.clear();
        s.slots.clear();
        s.touched.clear();
        s.uncommitted.clear();
        s.docs_stale = true;
        TRY(conn.for_each(spec.load_sql, [&](db::Statement& row) {
            auto [model, document] = read(row, 1);
            add(s, spec.kind, row.int64(0), model, blob_of(row, 2), document);
        }));
        s.loaded = true;
    } else if (!s.touched.empty() || !s.uncommitted.empty()) {
        auto rows = std::exchange(s.touched, {});
        rows.insert(s.uncommitted.begin(), s.uncommitted.end());
        if (conn.autocommit()) s.uncommitted.clear();
        else s.uncommitted = rows;
        auto stmt = TRY(conn.prepare(spec.row_sql));
        for (std::int64_t rowid : rows) {
            remove(s, rowid);
            stmt.reset();
            TRY(stmt.bind(1, rowid));
            if (TRY(stmt.step())) {
                auto [model, document] = read(stmt, 0);
                add(s, spec.kind, rowid, model, blob_of(stmt, 1), document);
            }
        }
        if (passages) keep_in_order(s);
    }
    if (passages) TRY(refresh_documents(conn, s));
    return {};
}

// Each row's half against the query's matching half.
__attribute__((target_clones("avx2", "default"))) void dots(const std::int8_t* codes, std::size_t rows,
                                                            const std::int16_t* q, std::int32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int8_t* row = codes + r * half;
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < half; ++i) sum += std::int16_t(row[i]) * q[i];
        out[r] = sum;
    }
}

struct Query {
    std::int16_t q[dims];
    float step = 0;
    float half_l1 = 0;
    float norm = 0;
    float error = 0;  // ‖q − step·d‖, rounded up
    // The same over the first half, and ‖q_T‖ of the second, rounded up.
    float head_half_l1 = 0;
    float head_norm = 0;
    float head_error = 0;
    float tail_norm = 0;
};

// False for a query that cannot be compared (wrong length, non-finite, zero).
bool quantise(std::span<const float> query, Query& out) {
    if (query.size() != dims) return false;
    float top = 0;
    double l1 = 0, sum = 0;
    for (float x : query) {
        if (!std::isfinite(x)) return false;
        top = std::max(top, std::fabs(x));
        l1 += std::fabs(x);
        sum += double{x} * x;
    }
    if (!(top > 0)) return false;
    out.step = top / 32767.0f;
    double error = 0, head_error = 0, head_l1 = 0, head_sum = 0;
    for (std::size_t i = 0; i < dims; ++i) {
        const float d = std::clamp(std::nearbyint(query[i] / out.step), -32767.0f, 32767.0f);
        out.q[i] = static_cast<std::int16_t>(d);
        const double off = double{query[i]} - double{d} * out.step;
        error += off * off;
        if (i < half) {
            head_error += off * off;
            head_l1 += std::fabs(query[i]);
            head_sum += double{query[i]} * query[i];
        }
    }
    out.head_half_l1 = static_cast<float>(head_l1 / 2 * (1 + 1e-6));
    out.head_norm = static_cast<float>(std::sqrt(head_sum) * (1 + 1e-6));
    out.head_error = static_cast<float>(std::sqrt(head_error) * (1 + 1e-6));
    out.tail_norm = static_cast<float>(std::sqrt(std::max(0.0, sum - head_sum)) * (1 + 1e-6));
    out.half_l1 = static_cast<float>(l1 / 2 * (1 + 1e-6));
    out.norm = static_cast<float>(std::sqrt(sum) * (1 + 1e-6));
    out.error = static_cast<float>(std::sqrt(error) * (1 + 1e-6));
    return true;
}

// Below this many rows a scan is not split.
constexpr std::size_t rows_per_part = 8 * 1024;

// Rows [0, end) whose estimate plus its own bound reaches floor, among those
// the filter admits; split over the pool unless alone.
template <class Admit>
Candidates scan(const Rows& r, std::size_t end, const Query& query, float floor, Admit admit, bool alone = false) {
    const std::size_t parts = alone ? 1 : std::clamp<std::size_t>(end / rows_per_part, 1, part_pool::width());
    std::vector<std::vector<Candidate>> found(parts);
    const float step = query.step, half_l1 = query.half_l1, norm = query.norm, error = query.error;
    const float head_half_l1 = query.head_half_l1, head_norm = query.head_norm, head_error = query.head_error,
                tail_norm = query.tail_norm;
    part_pool::run(parts, [&](std::size_t part) {
        constexpr std::size_t block = 1024;
        std::int32_t sums[block];
        std::uint16_t rows[block];
        auto& out = found[part];
        const std::size_t last = end * (part + 1) / parts;
        for (std::size_t from = end * part / parts; from < last; from += block) {
            const std::size_t count = std::min(block, last - from);
            dots(r.head.data() + from * half, count, query.q, sums);
            // The few rows kept are read from all over the second halves:
            // their reads are asked for first, then waited for.
            std::size_t kept = 0;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = from + k;
                if (!admit(i)) continue;
                const float first = r.a[i] * step * float(sums[k]) +
                                    std::min(head_norm * r.e[i], head_half_l1 * r.a[i]) +
                                    head_error * (1 + r.e[i]) + tail_norm * r.t[i] + slack;
                if (first < floor) continue;
                const std::int8_t* second_half = r.tail.data() + i * half;
                for (std::size_t at = 0; at < half; at += 64) __builtin_prefetch(second_half + at);
                __builtin_prefetch(second_half + half - 1);
                rows[kept++] = std::uint16_t(k);
            }
            for (std::size_t j = 0; j < kept; ++j) {
                const std::size_t k = rows[j], i = from + k;
                std::int32_t second = 0;
                dots(r.tail.data() + i * half, 1, query.q + half, &second);
                const float approx = r.a[i] * step * float(sums[k] + second);
                const float bound = std::min(norm * r.e[i], half_l1 * r.a[i]) + error * (1 + r.e[i]) + slack;
                if (approx + bound >= floor) out.push_back({approx + bound, r.rowids[i]});
            }
        }
    });
    for (std::size_t part = 1; part < parts; ++part) found[0].insert(found[0].end(), found[part].begin(), found[part].end());
    return Candidates(std::move(found[0]));
}

}  // namespace

std::vector<Candidate> Candidates::next(std::size_t n) {
    const auto begin = all_.begin() + std::ptrdiff_t(taken_);
    const std::size_t take = std::min(n, all_.size() - taken_);
    if (take == 0) return {};
    const auto mid = begin + std::ptrdiff_t(take);
    auto better = [](const Candidate& x, const Candidate& y) { return x.upper > y.upper; };
    if (mid != all_.end()) std::nth_element(begin, mid - 1, all_.end(), better);
    std::sort(begin, mid, better);
    taken_ += take;
    return std::vector<Candidate>(begin, mid);
}

Result<Candidates> candidates(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                              float floor) {
    State* state = TRY(attach(conn, memory_spec));
    TRY(refresh(conn, *state, memory_spec));
    auto it = state->model_ids.find(model_id);
    Query q;
    if (it == state->model_ids.end() || !quantise(query, q)) return Candidates{};
    const Rows& r = state->models[it->second];
    return scan(r, r.rowids.size(), q, floor, [](std::size_t) { return true; });
}

Result<PassageScan> passage_candidates(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                                       float floor, std::size_t cap, std::span<const std::int64_t> among) {
    State* state = TRY(attach(conn, passage_spec));
    TRY(refresh(conn, *state, passage_spec));
    auto it = state->model_ids.find(model_id);
    Query q;
    if (it == state->model_ids.end() || !quantise(query, q)) return PassageScan{};
    const Rows& r = state->models[it->second];
    const auto& ingested = state->doc_ingested;
    // The scan covers the first cap rows of ingested documents, in passage order.
    std::size_t end = 0, counted = 0;
    while (end < r.rowids.size() && counted < cap) {
        if (ingested[r.docs[end]]) ++counted;
        ++end;
    }
    auto judged = [&](std::size_t i) { return ingested[r.docs[i]] && r.usable[i]; };
    PassageScan out;
    // The cap keeps this scan near a millisecond on one core; split, it
    // waited up to a few more for a thread preempted on a busy machine.
    out.candidates = scan(r, end, q, floor, judged, true);
    for (std::int64_t n : among) {
        const auto at = std::lower_bound(r.rowids.begin(), r.rowids.begin() + std::ptrdiff_t(end), n);
        if (at != r.rowids.begin() + std::ptrdiff_t(end) && *at == n && judged(std::size_t(at - r.rowids.begin())))
            out.judged.push_back(n);
    }
    return out;
}

Footprint footprint(db::Connection& conn) {
    Footprint f;
    for (Kind kind : {Kind::memory, Kind::passages}) {
        State* s = state_of(conn.handle(), kind);
        if (!s) continue;
        for (const auto& r : s->models) {
            f.rows += r.rowids.size();
            f.bytes += r.head.capacity() + r.tail.capacity() +
                       (r.a.capacity() + r.e.capacity() + r.t.capacity()) * sizeof(float) +
                       r.rowids.capacity() * sizeof(std::int64_t) + r.docs.capacity() * sizeof(std::uint32_t) +
                       r.usable.capacity();
        }
        f.bytes += s->slots.size() * (sizeof(std::int64_t) + sizeof(Slot) + 16);
    }
    return f;
}

}  // namespace tolvar::memory::vector_index
