#include "memory/vector_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/vectors.h"

namespace tolvar::memory::vector_index {

namespace {

constexpr std::size_t dims = vectors::dimensions;
// Float rounding of the bound itself (products of a few floats, int sums exact).
constexpr float slack = 1e-5f;

struct Rows {
    std::vector<std::int8_t> codes;  // rows × dims
    // bound = a × (s_q × Σ c·d + ‖q‖₁ / 2) + b × s_q / 2, with a = s_v / ‖v‖
    // and b = ‖v̂‖₁ / ‖v‖ (s_v, s_q: the int8 steps of row and query).
    std::vector<float> a, b;
    std::vector<std::int64_t> rowids;
};

struct Slot {
    std::uint32_t model = 0;
    std::uint32_t index = 0;
};

struct State {
    bool loaded = false;
    std::int64_t data_version = -1;
    std::map<std::string, std::uint32_t, std::less<>> model_ids;
    std::vector<Rows> models;
    std::unordered_map<std::int64_t, Slot> slots;
    std::unordered_set<std::int64_t> touched;
    // Rows re-read inside a transaction: a rollback fires no trigger, so
    // they are read again until a search runs outside any transaction.
    std::unordered_set<std::int64_t> uncommitted;
};

std::mutex registry_mutex;
std::unordered_map<sqlite3*, std::unique_ptr<State>> registry;

State* state_of(sqlite3* db) {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(db);
    return it == registry.end() ? nullptr : it->second.get();
}

void touched(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* db = static_cast<sqlite3*>(sqlite3_user_data(ctx));
    if (State* s = state_of(db)) s->touched.insert(sqlite3_value_int64(argv[0]));
    sqlite3_result_null(ctx);
}

// Called when the connection closes (or the function is replaced).
void forget(void* db) {
    std::lock_guard lock(registry_mutex);
    registry.erase(static_cast<sqlite3*>(db));
}

constexpr std::string_view trigger_sql =
    "CREATE TEMP TRIGGER IF NOT EXISTS memory_vector_index_ai AFTER INSERT ON main.memory_vector BEGIN SELECT "
    "memory_vector_touched(new.rowid); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS memory_vector_index_au AFTER UPDATE ON main.memory_vector BEGIN SELECT "
    "memory_vector_touched(old.rowid), memory_vector_touched(new.rowid); END; "
    "CREATE TEMP TRIGGER IF NOT EXISTS memory_vector_index_ad AFTER DELETE ON main.memory_vector BEGIN SELECT "
    "memory_vector_touched(old.rowid); END;";

Result<State*> attach(db::Connection& conn) {
    sqlite3* db = conn.handle();
    State* state = state_of(db);
    if (!state) {
        {
            std::lock_guard lock(registry_mutex);
            state = (registry[db] = std::make_unique<State>()).get();
        }
        int rc = sqlite3_create_function_v2(db, "memory_vector_touched", 1, SQLITE_UTF8, db, &touched, nullptr,
                                            nullptr, &forget);
        if (rc != SQLITE_OK) {
            forget(db);
            return std::unexpected(CoreError::storage(fmt::format("memory vector index: {}", sqlite3_errstr(rc))));
        }
    }
    // The triggers go with a rolled-back transaction or a dropped table:
    // without all three the matrix cannot be trusted.
    auto triggers = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name LIKE 'memory_vector_index_a_'"));
    if (triggers.value_or(0) != 3) {
        TRY(conn.exec(trigger_sql));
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
    if (i != last) {
        std::copy_n(r.codes.begin() + std::ptrdiff_t(last * dims), dims, r.codes.begin() + std::ptrdiff_t(i * dims));
        r.a[i] = r.a[last];
        r.b[i] = r.b[last];
        r.rowids[i] = r.rowids[last];
        s.slots[r.rowids[i]].index = static_cast<std::uint32_t>(i);
    }
    r.codes.resize(last * dims);
    r.a.pop_back();
    r.b.pop_back();
    r.rowids.pop_back();
}

// A row that can never reach any similarity (wrong size, non-finite or zero)
// is left out, as the exact scan skips it.
void add(State& s, std::int64_t rowid, const std::string& model_id, std::span<const std::uint8_t> bytes) {
    if (bytes.size() != vectors::vector_bytes) return;
    const auto v = vectors::decode(bytes);
    double sum = 0;
    float top = 0;
    for (float x : v) {
        if (!std::isfinite(x)) return;
        sum += double{x} * x;
        top = std::max(top, std::fabs(x));
    }
    if (!(sum > 0) || !(top > 0)) return;
    auto it = s.model_ids.find(model_id);
    if (it == s.model_ids.end()) {
        it = s.model_ids.emplace(model_id, static_cast<std::uint32_t>(s.models.size())).first;
        s.models.emplace_back();
    }
    Rows& r = s.models[it->second];
    const float step = top / 127.0f;
    double l1 = 0;
    const std::size_t at = r.codes.size();
    r.codes.resize(at + dims);
    for (std::size_t i = 0; i < dims; ++i) {
        const float c = std::clamp(std::nearbyint(v[i] / step), -127.0f, 127.0f);
        r.codes[at + i] = static_cast<std::int8_t>(c);
        l1 += std::fabs(double{c} * step);
    }
    const double inv = 1.0 / std::sqrt(sum);
    r.a.push_back(static_cast<float>(step * inv * (1 + 1e-6)));
    r.b.push_back(static_cast<float>(l1 * inv * (1 + 1e-6)));
    r.rowids.push_back(rowid);
    s.slots[rowid] = Slot{it->second, static_cast<std::uint32_t>(r.rowids.size() - 1)};
}

Result<> refresh(db::Connection& conn, State& s) {
    if (!s.loaded) {
        s.models.clear();
        s.model_ids.clear();
        s.slots.clear();
        s.touched.clear();
        s.uncommitted.clear();
        TRY(conn.for_each("SELECT rowid, model_id, vector FROM memory_vector ORDER BY rowid",
                          [&](db::Statement& row) {
                              const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.handle(), 2));
                              const auto n = static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), 2));
                              add(s, row.int64(0), row.text(1), std::span<const std::uint8_t>(p, p ? n : 0));
                          }));
        s.loaded = true;
        return {};
    }
    if (s.touched.empty() && s.uncommitted.empty()) return {};
    auto rows = std::exchange(s.touched, {});
    rows.insert(s.uncommitted.begin(), s.uncommitted.end());
    if (conn.autocommit()) s.uncommitted.clear();
    else s.uncommitted = rows;
    auto stmt = TRY(conn.prepare("SELECT model_id, vector FROM memory_vector WHERE rowid = ?1"));
    for (std::int64_t rowid : rows) {
        remove(s, rowid);
        stmt.reset();
        TRY(stmt.bind(1, rowid));
        if (TRY(stmt.step())) {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), 1));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 1));
            add(s, rowid, stmt.text(0), std::span<const std::uint8_t>(p, p ? n : 0));
        }
    }
    return {};
}

__attribute__((target_clones("avx2", "default"))) void dots(const std::int8_t* codes, std::size_t rows,
                                                            const std::int8_t* q, std::int32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int8_t* row = codes + r * dims;
        std::int32_t sum = 0;
        for (std::size_t i = 0; i < dims; ++i) sum += std::int16_t(row[i]) * std::int16_t(q[i]);
        out[r] = sum;
    }
}

}  // namespace

std::vector<Candidate> Candidates::next(std::size_t n) {
    const auto begin = all_.begin() + std::ptrdiff_t(taken_);
    const std::size_t take = std::min(n, all_.size() - taken_);
    if (take == 0) return {};
    const auto mid = begin + std::ptrdiff_t(take);
    auto better = [](const Candidate& x, const Candidate& y) { return x.approx > y.approx; };
    if (mid != all_.end()) std::nth_element(begin, mid - 1, all_.end(), better);
    std::sort(begin, mid, better);
    taken_ += take;
    return std::vector<Candidate>(begin, mid);
}

Result<Candidates> candidates(db::Connection& conn, std::string_view model_id, std::span<const float> query,
                              float floor) {
    State* state = TRY(attach(conn));
    TRY(refresh(conn, *state));
    auto it = state->model_ids.find(model_id);
    if (it == state->model_ids.end() || query.size() != dims) return Candidates{};
    float top = 0;
    double l1 = 0;
    for (float x : query) {
        if (!std::isfinite(x)) return Candidates{};
        top = std::max(top, std::fabs(x));
        l1 += std::fabs(x);
    }
    if (!(top > 0)) return Candidates{};
    const float step = top / 127.0f;
    std::int8_t q[dims];
    for (std::size_t i = 0; i < dims; ++i)
        q[i] = static_cast<std::int8_t>(std::clamp(std::nearbyint(query[i] / step), -127.0f, 127.0f));
    const Rows& r = state->models[it->second];
    const std::size_t n = r.rowids.size();
    std::vector<Candidate> out;
    float margin = 0;
    constexpr std::size_t block = 1024;
    std::int32_t sums[block];
    const float half_l1 = static_cast<float>(l1 / 2), half_step = step / 2;
    for (std::size_t from = 0; from < n; from += block) {
        const std::size_t count = std::min(block, n - from);
        dots(r.codes.data() + from * dims, count, q, sums);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = from + k;
            const float approx = r.a[i] * step * float(sums[k]);
            const float bound = r.a[i] * half_l1 + r.b[i] * half_step + slack;
            if (approx + bound >= floor) {
                out.push_back({approx, r.rowids[i]});
                margin = std::max(margin, bound);
            }
        }
    }
    return Candidates(std::move(out), margin);
}

Footprint footprint(db::Connection& conn) {
    State* s = state_of(conn.handle());
    if (!s) return {};
    Footprint f;
    for (const auto& r : s->models) {
        f.rows += r.rowids.size();
        f.bytes += r.codes.capacity() + (r.a.capacity() + r.b.capacity()) * sizeof(float) +
                   r.rowids.capacity() * sizeof(std::int64_t);
    }
    f.bytes += s->slots.size() * (sizeof(std::int64_t) + sizeof(Slot) + 16);
    return f;
}

}  // namespace tolvar::memory::vector_index
