// A row of a natural key taken off, synced, then written again: the write
// is the newer change, so it beats the tombstone on every device, and the
// session that carries it reports no loss. Three stores in a line (A–B–C),
// the removal and the new write made on either end or in the middle.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace revival {

constexpr const char* thread_id = "00000000-0000-4000-8000-0000000000f2";

ToolRun tags(const TempDir& dir, const std::string& list) {
    return run_tool("chat tags " + shell_quote(dir.path().string()) + " " + thread_id + list);
}

std::set<std::string> tags_of(const TempDir& dir) {
    std::set<std::string> out;
    for (const auto& row : tool_sql(dir, std::string("SELECT tag_key FROM thread_tag WHERE thread_id = '") + thread_id + "'"))
        out.insert(row[0].get<std::string>());
    return out;
}

std::string alias_of(const TempDir& dir) {
    auto rows = tool_sql(dir, "SELECT canonical FROM person_alias WHERE alias = 'annie'");
    return rows.size() == 1 ? rows[0][0].get<std::string>() : std::string();
}

// Each kind of row: how it is written, taken off and read back.
struct Kind {
    const char* name;
    void (*write)(const TempDir&);
    void (*remove)(const TempDir&);
    bool (*held)(const TempDir&);
};

const Kind kinds[] = {
    {"thread_tag", [](const TempDir& d) { ASSERT_EQ(tags(d, " keep t1").status, 0); },
     [](const TempDir& d) { ASSERT_EQ(tags(d, " keep").status, 0); },
     [](const TempDir& d) { return tags_of(d) == std::set<std::string>{"keep", "t1"}; }},
    {"person_alias",
     [](const TempDir& d) {
         tool_sql(d, "INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('annie', 'Ann', "
                "'2026-12-01T10:00:00.000Z', 'annie')");
     },
     [](const TempDir& d) { tool_sql(d, "DELETE FROM person_alias WHERE alias = 'annie'"); },
     [](const TempDir& d) { return alias_of(d) == "Ann"; }},
};

struct Case {
    const Kind* kind;
    int removed_on, written_on;  // 0 A, 1 B, 2 C
};

// What a case's test is named by besides its parameters' bytes, which hold an address.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.kind->name << ", removed on " << "ABC"[c.removed_on] << ", written again on " << "ABC"[c.written_on];
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const auto& kind : kinds)
        for (auto [removed_on, written_on] : {std::pair{0, 0}, {0, 2}, {2, 0}, {1, 1}, {2, 2}, {1, 0}})
            out.push_back({&kind, removed_on, written_on});
    return out;
}

// One test a case, each some thirty runs of the tool: side by side, not one
// after the other in a single test that led the sanitizer run.
class Revival : public ::testing::TestWithParam<Case> {};

TEST_P(Revival, ARowWrittenAgainAfterItsRemovalSyncedKeepsOnEveryDevice) {
    const auto& c = GetParam();
    const auto& kind = *c.kind;
    const auto label = fmt::format("{}: removed on {}, written again on {}", kind.name, c.removed_on, c.written_on);
    TempDir stores[3];
    tool_sql(stores[0], std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                       "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    auto round = [&] {
        for (auto [x, y] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 1}}) {
            auto run = sync_pipe(stores[x], stores[y]);
            ASSERT_EQ(run.status, 0) << label << ": " << run.text;
        }
    };
    ASSERT_NO_FATAL_FAILURE(round());
    kind.write(stores[0]);
    ASSERT_NO_FATAL_FAILURE(round());
    for (auto& s : stores) ASSERT_TRUE(kind.held(s)) << label;

    kind.remove(stores[c.removed_on]);
    ASSERT_NO_FATAL_FAILURE(round());
    for (auto& s : stores) ASSERT_FALSE(kind.held(s)) << label << ": the removal travels";

    kind.write(stores[c.written_on]);
    ASSERT_TRUE(kind.held(stores[c.written_on])) << label;
    ASSERT_NO_FATAL_FAILURE(round());
    ASSERT_NO_FATAL_FAILURE(round());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(kind.held(stores[i])) << label << ": store " << i;

    // And a removal after it still travels.
    kind.remove(stores[2 - c.written_on]);
    ASSERT_NO_FATAL_FAILURE(round());
    ASSERT_NO_FATAL_FAILURE(round());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(kind.held(stores[i])) << label << ": store " << i << " after removal";
}

INSTANTIATE_TEST_SUITE_P(EachKindAndDevice, Revival, ::testing::ValuesIn(cases()), [](const auto& info) {
    const char* device = "ABC";
    return fmt::format("{}_RemovedOn{}_WrittenOn{}", info.param.kind->name, device[info.param.removed_on],
                       device[info.param.written_on]);
});

}  // namespace revival
}  // namespace tolvar::testing
