// Versions made apart on several data folders, moved between them with the
// tool's sync verbs as a person would: every folder ends with one readable
// history, the same everywhere, whatever order the pages came in.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

struct Folder {
    TempDir dir;
    std::string id;
    std::string path() const { return shell_quote(dir.path().string()); }
};

void enable(Folder& f) {
    auto on = run_tool("sync enable " + f.path());
    ASSERT_EQ(on.status, 0) << on.text;
    f.id = on.json["device_id"].get<std::string>();
}

json::Value page(const Folder& from, const Folder& to) {
    auto run = run_tool("sync changes " + from.path() + " 0 " + to.id);
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json;
}

json::Value apply(const Folder& from, const Folder& to, const json::Value& items) {
    static int n = 0;
    const auto file = to.dir / ("page" + std::to_string(++n) + ".json");
    write_file(file, json::dump(json::Value{{"items", items}, {"last_seq", 0}, {"more", false}}));
    auto run = run_tool("sync apply " + to.path() + " " + from.id + " " + shell_quote(file.string()));
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json;
}

json::Value exchange(const Folder& from, const Folder& to) { return apply(from, to, page(from, to)["items"]); }

json::Value history(const Folder& f, const std::string& memory) {
    auto run = run_tool("memory history " + f.path() + " " + memory);
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json;
}

std::vector<std::string> contents(const json::Value& versions) {
    std::vector<std::string> out;
    for (const auto& v : versions) out.push_back(v["content"].get<std::string>() + (v["is_current"].get<bool>() ? "*" : ""));
    return out;
}

// A memory corrected on A and on B while they were apart; C hears of each
// side in the other order. Every folder holds the three wordings as one
// chain, the later correction current, and Undo steps back to the earlier.
TEST(SyncHistory, CorrectionsMadeApartBecomeOneChainEverywhere) {
    Folder a, b, c;
    for (auto* f : {&a, &b, &c}) enable(*f);
    auto saved = run_tool("memory remember " + a.path() + " " + shell_quote("The kettle is blue"));
    ASSERT_EQ(saved.status, 0) << saved.text;
    const auto memory = saved.json["memoryId"].get<std::string>();
    exchange(a, b);
    exchange(a, c);

    auto green = run_tool("memory correct " + a.path() + " " + memory + " " + shell_quote("The kettle is green"));
    ASSERT_EQ(green.status, 0) << green.text;
    auto yellow = run_tool("memory keep " + b.path() + " " + memory + " " + shell_quote("The kettle is yellow"));
    ASSERT_EQ(yellow.status, 0) << yellow.text;
    exchange(a, b);
    exchange(b, a);
    exchange(b, c);
    exchange(a, c);

    const auto held = history(a, memory);
    EXPECT_EQ(contents(held),
              (std::vector<std::string>{"The kettle is blue", "The kettle is green", "The kettle is yellow*"}));
    EXPECT_EQ(history(b, memory), held);
    EXPECT_EQ(history(c, memory), held);
    // A second exchange finds nothing left to settle.
    EXPECT_EQ(exchange(a, b)["applied"], 0);
    EXPECT_EQ(exchange(b, a)["applied"], 0);
    EXPECT_EQ(history(a, memory), held);

    auto undone = run_tool("memory undo " + b.path() + " " + memory);
    ASSERT_EQ(undone.status, 0) << undone.text;
    EXPECT_EQ(contents(history(b, memory)).back(), "The kettle is green*");
}

// The same rows one at a time, the last first, then all of them again: a
// version whose predecessor has not come yet is kept, and the chain is whole
// once it comes.
TEST(SyncHistory, RowsOutOfOrderAndTwiceGiveTheSameChain) {
    Folder a, b, d;
    for (auto* f : {&a, &b, &d}) enable(*f);
    auto saved = run_tool("memory remember " + a.path() + " " + shell_quote("The door is red"));
    ASSERT_EQ(saved.status, 0) << saved.text;
    const auto memory = saved.json["memoryId"].get<std::string>();
    exchange(a, b);
    ASSERT_EQ(run_tool("memory correct " + a.path() + " " + memory + " " + shell_quote("The door is pink")).status, 0);
    ASSERT_EQ(run_tool("memory correct " + b.path() + " " + memory + " " + shell_quote("The door is grey")).status, 0);
    exchange(b, a);
    const auto held = history(a, memory);
    ASSERT_EQ(contents(held), (std::vector<std::string>{"The door is red", "The door is pink", "The door is grey*"}));

    auto items = page(a, d)["items"];
    const auto middle = held[1]["version_id"];
    std::vector<json::Value> rows;
    json::Value left_out;
    for (const auto& item : items) {
        if (item["row"]["pk"] == middle) left_out = item;
        else rows.push_back(item);
    }
    ASSERT_FALSE(left_out.is_null());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) apply(a, d, json::Value::array({*it}));
    EXPECT_EQ(contents(history(d, memory)), (std::vector<std::string>{"The door is red", "The door is grey*"}));
    apply(a, d, json::Value::array({left_out}));
    EXPECT_EQ(history(d, memory), held);
    apply(a, d, items);
    EXPECT_EQ(history(d, memory), held);
}

}  // namespace
}  // namespace tolvar::testing
