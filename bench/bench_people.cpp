// The people list over 10,000 commitments naming 2,000 people (in mixed
// case and with stray white space) and 200 merges, on an encrypted store:
// people::list against one GROUP BY lower(trim(to_whom)) query over the same
// rows, the two alternating in one run, with the list's bare read of its rows
// beside them (the floor of the SQL it runs). Goals: p95 of the list ≤ 20 ms,
// ratio of medians ≤ 3.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "goal.h"
#include "inference/data_paths.h"
#include "people/people.h"
#include "schema/open.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

const std::string key_hex = "bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1510e527fade682d1";
constexpr int commitment_count = 10'000;
constexpr int name_count = 2'000;
// Keep this at no more than half of name_count: merged names are taken from the top of the range
// and their targets from the bottom, and the two must not overlap.
constexpr int alias_count = 200;
constexpr int rounds = 60;

// Person 7 comes out as "Person0007", "person0007", "Person0007 " with a trailing space, or with a
// space before and a tab after, for variants 0 to 3; variant 4 starts again at the first.
std::string spelling(int person, int variant) {
    std::string name = fmt::format("Person{:04}", person);
    switch (variant % 4) {
        case 1: std::transform(name.begin(), name.end(), name.begin(), ::tolower); break;
        case 2: name += " "; break;
        case 3: name = " " + name + "\t"; break;
        default: break;
    }
    return name;
}

// Fills the store inside one transaction, so that the 10,200 inserts do not each pay for a commit.
// Both statements are prepared once, then reset and bound again for each row.
void bulk_load(db::Connection& conn) {
    (void)conn.exec("BEGIN");
    auto commitment = conn.prepare(
        "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, direction) VALUES (?1, ?2, ?3, "
        "'2027-01-01', ?4, 'person', ?5, ?6)");
    // The remainder picks the person and the quotient the spelling: row 4007 is person 7, variant
    // 2. Each name thus gets five rows. As 2,000 is a multiple of 5, a person's rows are either
    // all done or all open. recorded_at rises with c (row 6123 gets 00:01:01.123), so ordering by
    // it gives insertion order.
    for (int c = 0; c < commitment_count; ++c) {
        (void)commitment->reset();
        (void)commitment->bind_all(fmt::format("{:08x}-0000-4000-8000-{:012x}", c, c), fmt::format("Promise {}", c),
                                   spelling(c % name_count, c / name_count), c % 5 == 0 ? "done" : "open",
                                   fmt::format("2026-01-01T00:{:02}:{:02}.{:03}Z", c / 6000, c / 100 % 60, c % 1000),
                                   c % 3 == 0 ? "owed_to_me" : "i_owe");
        (void)commitment->step();
    }
    auto alias = conn.prepare(
        "INSERT INTO person_alias (alias, canonical, created_at) VALUES (?1, ?2, '2026-01-02T00:00:00.000Z')");
    // Person1999 becomes Person0000, and so on down to Person1800, which becomes Person0199. No
    // target is itself an alias, so there are no chains to follow.
    for (int a = 0; a < alias_count; ++a) {
        (void)alias->reset();
        (void)alias->bind_all(fmt::format("Person{:04}", name_count - 1 - a), fmt::format("Person{:04}", a));
        (void)alias->step();
    }
    (void)conn.exec("COMMIT");
}

// Takes a copy, so sorting leaves the caller's samples in round order.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // With 60 samples, 0.5 picks index 30, the upper of the two middle values, and 0.95 picks
    // index 57, the third slowest. The min keeps p = 1 in range; v must not be empty, or size() -
    // 1 wraps round.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Loads the store once, then times three reads in turn in every round, so that a slow spell of the
// machine touches them alike. The results are in the counters; the time the library reports covers
// all the rounds together.
void BM_PeopleListVersusGroupBy(benchmark::State& state) {
    char pattern[] = "/tmp/tolvar-bench-people-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    auto conn = schema::open_with_key(inference::DataPaths::under(dir).db, key_hex);
    if (!conn) {
        state.SkipWithError("the store did not open");
        return;
    }
    bulk_load(*conn);
    for (auto _ : state) {
        std::vector<double> by_list, by_group, by_rows;
        std::size_t listed = 0, grouped = 0;
        for (int r = 0; r < rounds; ++r) {
            auto start = Clock::now();
            auto people = people::list(*conn);
            // The clock stops before the result is checked, and people lives until the round ends,
            // so freeing the list is not counted.
            by_list.push_back(ms_since(start));
            if (!people) {
                state.SkipWithError("people::list failed");
                return;
            }
            listed = people->size();
            start = Clock::now();
            std::size_t rows = 0;
            (void)conn->for_each(
                "SELECT lower(trim(to_whom)), sum(status = 'open' AND direction = 'owed_to_me'), "
                "sum(status = 'open' AND direction != 'owed_to_me') FROM commitment "
                "WHERE status != 'deleted' AND to_whom IS NOT NULL GROUP BY lower(trim(to_whom))",
                [&](db::Statement& row) {
                    // Fetching the name makes the query hand over its text for each group, not
                    // merely step through the rows.
                    benchmark::DoNotOptimize(row.text(0));
                    ++rows;
                });
            by_group.push_back(ms_since(start));
            grouped = rows;
            // The list's own read of the rows, with nothing done per row.
            start = Clock::now();
            (void)conn->for_each(
                "SELECT to_whom, status, direction FROM commitment WHERE status != 'deleted' AND to_whom IS NOT NULL "
                "ORDER BY recorded_at ASC, rowid ASC",
                [&](db::Statement& row) { benchmark::DoNotOptimize(row.text_view(0)); });
            by_rows.push_back(ms_since(start));
        }
        state.counters["people"] = double(listed);
        state.counters["groups"] = double(grouped);
        state.counters["list_p50_ms"] = percentile(by_list, 0.5);
        state.counters["list_p95_ms"] = percentile(by_list, 0.95);
        state.counters["group_by_p50_ms"] = percentile(by_group, 0.5);
        state.counters["group_by_p95_ms"] = percentile(by_group, 0.95);
        state.counters["rows_read_p50_ms"] = percentile(by_rows, 0.5);
        state.counters["ratio_p50"] = percentile(by_list, 0.5) / percentile(by_group, 0.5);
        using tolvar::bench::Aim;
        tolvar::bench::goal("people::list, p95", percentile(by_list, 0.95), Aim::at_most, 20, "ms");
        tolvar::bench::goal("people::list ÷ one GROUP BY, medians", percentile(by_list, 0.5) / percentile(by_group, 0.5),
                            Aim::at_most, 3);
    }
    // Closed before its folder is removed, so that the database is no longer open when its files
    // go.
    conn->close();
    fs::remove_all(dir);
}

}  // namespace

// One iteration already holds all 60 rounds. Fixing the count keeps the library from choosing its
// own, which would repeat the rounds and print the goals again.
BENCHMARK(BM_PeopleListVersusGroupBy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
