// One info-tool call through run_tool_calls (prepare, auto-approve, the call
// row, the run, the result row, toolEnded) on an encrypted store, against
// its baseline in the same run: the tool's own run plus the same two
// statements issued directly. Per call, the median ratio and the median
// time added (goal: ratio ≤ 1.5 or ≤ 250 µs added).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "goal.h"
#include "chat/tool_turn/run_calls.h"
#include "schema/open.h"
#include "tools/builtin.h"

namespace fs = std::filesystem;
using namespace tolvar;
using Clock = std::chrono::steady_clock;

namespace {

// Each pass of the benchmark loop times two halves back to back on one store and keeps the two
// durations as a pair. The helpers stand in for the person and the tool marks, so nothing waits
// for input during a call. After the loop the pairs become ratios and differences, whose medians
// go to the benchmark's counters and to the goal lines.
const std::string key_hex = "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1";

struct PassAll : tools::ToolMarks {
    bool passed(std::string_view) const override { return true; }
};

// An approval question would be refused at once instead of blocking the run. The clobber in ended
// is a compiler barrier, so the callback is not an empty body.
struct Silent : chat::tool_turn::Approver {
    tools::Decision ask(const tools::ApprovalRequest&) override { return tools::Decision::deny; }
    void ended(std::string_view, tools::action_log::ActionStatus) override { benchmark::ClobberMemory(); }
};

// Takes a copy, so sorting leaves the caller's samples in pass order and full_us[i] still matches
// base_us[i]. With an even count it picks the upper middle: for 2000 samples, index 1000. The
// vector must not be empty.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

void BM_InfoToolCall(benchmark::State& state) {
    // The process id keeps simultaneous runs from opening the same store.
    auto dir = fs::temp_directory_path() / ("tolvar-bench-tools-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto conn = schema::open_with_key(dir / "tools.sqlite3", std::optional<std::string_view>(key_hex));
    if (!conn) std::abort();
    db::ChatDb db(std::move(*conn));
    (void)db.with_conn([](db::Connection& c) -> Result<> {
        if (!c.exec("INSERT INTO thread (id, created_at, updated_at) VALUES ('t', 'x', 'x')")) std::abort();
        return {};
    });
    auto turn = *chat::tool_turn::tools_for_turn(
        tools::ToolRegistry::with_builtins(),
        {.thread_id = "t", .provider_id = "local", .model_id = "m", .marks = std::make_shared<PassAll>()}, false, 60);
    Silent approver;
    std::mutex grants_mutex;
    tools::ConversationGrants grants;
    // Wall-clock milliseconds for the stored rows; the durations come from the steady Clock, which
    // clock adjustments do not move.
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::vector<providers::ToolCall> calls{{"c1", "current_time", "{}"}};
    tools::CurrentTime clock;
    std::vector<double> full_us, base_us;
    for (auto _ : state) {
        auto a = Clock::now();
        auto out = chat::tool_turn::run_tool_calls(turn, db, std::nullopt, calls, approver, {grants_mutex, grants}, now, {});
        benchmark::DoNotOptimize(out);
        auto b = Clock::now();
        // The baseline: the same run and the same two statements, nothing around them.
        auto ran = clock.run({.thread_id = "t", .now_ms = now(), .utc_offset_minutes = 60}, json::Value::object());
        benchmark::DoNotOptimize(ran);
        (void)db.with_conn([&](db::Connection& c) -> Result<> {
            // Every pass reuses call id c1, so the UPDATE needs the random id that RETURNING hands
            // back to find its own row.
            auto id = c.query_value<std::string>(
                "INSERT INTO tool_action (id, thread_id, message_id, call_id, tool, title, source, effect, summary, "
                "arguments, status, approved_by, created_ms, decided_ms) VALUES (lower(hex(randomblob(16))), 't', NULL, "
                "'c1', 'current_time', 'Current date and time', 'builtin', 'info', 'Read the date and time', '{}', "
                "'approved', 'not_needed', ?1, ?1) RETURNING id",
                now());
            // The outer test catches a failed statement, the inner one a statement that returned
            // no row.
            if (!id || !*id) std::abort();
            (void)c.execute("UPDATE tool_action SET status = 'succeeded', result_summary = ?2, finished_ms = ?3 WHERE id "
                            "= ?1 AND status = 'approved'",
                            **id, ran->summary, now());
            return {};
        });
        auto c = Clock::now();
        full_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        base_us.push_back(std::chrono::duration<double, std::micro>(c - b).count());
    }
    std::vector<double> ratios, added;
    for (std::size_t i = 0; i < full_us.size(); ++i) {
        // Dividing within a pass lets a slowdown that hits both halves largely cancel: 300 µs over
        // 200 µs gives 1.5, with 100 µs added.
        ratios.push_back(full_us[i] / base_us[i]);
        added.push_back(full_us[i] - base_us[i]);
    }
    state.counters["call_us"] = median(full_us);
    state.counters["baseline_us"] = median(base_us);
    state.counters["ratio"] = median(ratios);
    state.counters["added_us"] = median(added);
    using tolvar::bench::Aim;
    // Either goal is enough, so read the two lines together: a ratio of 3 prints "not met, margin
    // -1.500", while 200 µs added prints "met, margin 50.000".
    tolvar::bench::goal("info tool call ÷ its baseline, median (this or the time added)", median(ratios), Aim::at_most,
                        1.5);
    tolvar::bench::goal("info tool call, time added, median (this or the ratio)", median(added), Aim::at_most, 250, "µs");
    fs::remove_all(dir);
}

// The fixed count sets the number of sample pairs. The time the library itself reports per
// iteration spans both halves, so the cost of the call alone is in call_us.
BENCHMARK(BM_InfoToolCall)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
