// The tool's sync verbs on two data folders, as a person would run them:
// enable, a page of changes as JSON, and that page applied to the other
// store.
#include <gtest/gtest.h>

#include <algorithm>

#include "secrets/store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "sync_keys.h"

namespace tolvar::testing {
namespace {

// One character over what chat keeps in a message.
constexpr std::size_t chars_over_limit = 400'001;

// Sync on in both folders, their sync ids, and one thread in A.
void enable_with_thread(const TempDir& a, const TempDir& b, std::string& id_a, std::string& id_b) {
    auto on_a = run_tool("sync enable " + shell_quote(a.path().string()));
    auto on_b = run_tool("sync enable " + shell_quote(b.path().string()));
    ASSERT_EQ(on_a.status, 0);
    ASSERT_EQ(on_b.status, 0);
    id_a = on_a.json["device_id"].get<std::string>();
    id_b = on_b.json["device_id"].get<std::string>();
    tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-000000000001', "
           "'T', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
}

TEST(SyncTool, EnableChangesAndApply) {
    TempDir a, b;
    const auto glob = "SELECT count(*) AS n FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'sync_trg_*'";
    auto on = run_tool("sync enable " + shell_quote(a.path().string()));
    ASSERT_EQ(on.status, 0) << on.text;
    EXPECT_FALSE(on.json["was_on"].get<bool>());
    EXPECT_TRUE(on.json["triggers_changed"].get<bool>());
    EXPECT_EQ(tool_sql(a, glob), json::Value::parse("[[74]]"));
    auto again = run_tool("sync enable " + shell_quote(a.path().string()));
    EXPECT_TRUE(again.json["was_on"].get<bool>());
    EXPECT_FALSE(again.json["triggers_changed"].get<bool>());
    const auto id_a = on.json["device_id"].get<std::string>();
    auto on_b = run_tool("sync enable " + shell_quote(b.path().string()));
    ASSERT_EQ(on_b.status, 0);
    const auto id_b = on_b.json["device_id"].get<std::string>();
    EXPECT_EQ(id_a.size(), 32u);
    EXPECT_NE(id_a, id_b);

    tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-000000000001', "
           "'From the tool', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    tool_sql(a, "INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES "
           "('00000000-0000-4000-8000-000000000001', 'Work', 'work', '2026-12-01T10:00:00.000Z')");
    auto page = run_tool("sync changes " + shell_quote(a.path().string()) + " 0 " + id_b + " 1");
    ASSERT_EQ(page.status, 0) << page.text;
    EXPECT_TRUE(page.json["more"].get<bool>());
    ASSERT_EQ(page.json["items"].size(), 1u);
    EXPECT_EQ(page.json["items"][0]["row"]["tbl"], "thread");
    page = run_tool("sync changes " + shell_quote(a.path().string()) + " 0 " + id_b);
    ASSERT_EQ(page.json["items"].size(), 2u);
    write_file(b / "page.json", page.text);

    auto applied = run_tool("sync apply " + shell_quote(b.path().string()) + " " + id_a + " " +
                            shell_quote((b / "page.json").string()));
    ASSERT_EQ(applied.status, 0) << applied.text;
    EXPECT_EQ(applied.json["applied"], 2);
    EXPECT_EQ(tool_sql(b, "SELECT title AS t FROM thread WHERE private = 0 ORDER BY created_at"),
              json::Value::parse(R"([["From the tool"]])"));
    EXPECT_EQ(tool_sql(b, "SELECT tag_key AS k FROM thread_tag"), json::Value::parse(R"([["work"]])"));
    // What came from A is not offered back to A.
    auto back = run_tool("sync changes " + shell_quote(b.path().string()) + " 0 " + id_a);
    EXPECT_EQ(back.json["items"].size(), 0u);

    auto broken = run_tool("sync apply " + shell_quote(b.path().string()) + " " + id_a + " " +
                           shell_quote((a / "missing.json").string()));
    EXPECT_NE(broken.status, 0);
    EXPECT_EQ(run_tool("sync changes " + shell_quote(a.path().string()) + " soon " + id_b).status >> 8, 2);
}

// A page may carry only the settings that sync and only rows a local write
// would take; each other row is refused with its reason and the rest of the
// page is applied.
TEST(SyncTool, RowsALocalWriteRefusesAreRefusedAndTheRestApplied) {
    TempDir a, b;
    std::string id_a, id_b;
    ASSERT_NO_FATAL_FAILURE(enable_with_thread(a, b, id_a, id_b));
    for (auto id : {"00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b"})
        tool_sql(a, std::string("INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('") + id +
                   "', '00000000-0000-4000-8000-000000000001', 'user', 'hello', '2026-12-01T10:00:01.000Z')");
    tool_sql(a, "INSERT INTO setting (key, value_json, updated_at) VALUES ('language', '\"de\"', 'x')");
    const std::string kept = R"({"enabled":false,"port":0})";
    tool_sql(b, "INSERT INTO setting (key, value_json, updated_at) VALUES ('local_server', '" + kept + "', 'x')");

    auto page = run_tool("sync changes " + shell_quote(a.path().string()) + " 0 " + id_b);
    ASSERT_EQ(page.status, 0) << page.text;
    auto& items = page.json["items"];
    ASSERT_EQ(items.size(), 4u);
    json::Value own;
    for (auto& item : items) {
        auto& row = item["row"];
        if (row["pk"] == "00000000-0000-4000-8000-00000000000b")
            row["lanes"]["body"]["cols"]["content"] = std::string(chars_over_limit, 'x');
        if (row["tbl"] == "setting") {
            own = item;
            own["row"]["pk"] = "local_server";
            own["row"]["lanes"]["value"]["cols"]["key"] = "local_server";
            own["row"]["lanes"]["value"]["cols"]["value_json"] = R"({"enabled":true,"port":48123})";
        }
    }
    ASSERT_FALSE(own.is_null());
    items.push_back(own);
    write_file(b / "page.json", json::dump(page.json));

    auto applied = run_tool("sync apply " + shell_quote(b.path().string()) + " " + id_a + " " +
                            shell_quote((b / "page.json").string()));
    ASSERT_EQ(applied.status, 0) << applied.text;
    EXPECT_EQ(applied.json["applied"], 3);
    EXPECT_EQ(applied.json["refused"], 2);
    ASSERT_EQ(applied.json["refusals"].size(), 2u);
    for (const auto& r : applied.json["refusals"]) {
        const auto reason = r["reason"].get<std::string>();
        if (r["tbl"] == "message") EXPECT_NE(reason.find("400000"), std::string::npos) << reason;
        else EXPECT_EQ(r["pk"], "local_server") << reason;
    }
    EXPECT_EQ(tool_sql(b, "SELECT key, value_json FROM setting WHERE key IN ('language', 'local_server') ORDER BY key"),
              json::Value::parse(R"([["language", "\"de\""], ["local_server", )" + json::dump(json::Value(kept)) + "]]"));
    EXPECT_EQ(tool_sql(b, "SELECT id FROM message"), json::Value::parse(R"([["00000000-0000-4000-8000-00000000000a"]])"));
}

// A message may come on a page before its thread: it waits aside, never an
// orphan, and is stored with the page that brings the thread.
TEST(SyncTool, AMessageWaitsForAThreadOnALaterPage) {
    TempDir a, b;
    std::string id_a, id_b;
    ASSERT_NO_FATAL_FAILURE(enable_with_thread(a, b, id_a, id_b));
    tool_sql(a, "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('00000000-0000-4000-8000-00000000000a', "
           "'00000000-0000-4000-8000-000000000001', 'user', 'hello', '2026-12-01T10:00:01.000Z')");
    auto page = run_tool("sync changes " + shell_quote(a.path().string()) + " 0 " + id_b);
    ASSERT_EQ(page.status, 0) << page.text;
    ASSERT_EQ(page.json["items"].size(), 2u);
    json::Value first = page.json, second = page.json;
    first["items"] = json::Value::array();
    second["items"] = json::Value::array();
    for (auto& item : page.json["items"]) (item["row"]["tbl"] == "message" ? first : second)["items"].push_back(item);
    write_file(b / "first.json", json::dump(first));
    write_file(b / "second.json", json::dump(second));
    auto apply = [&](const char* file) {
        return run_tool("sync apply " + shell_quote(b.path().string()) + " " + id_a + " " +
                        shell_quote((b / file).string()));
    };
    const auto clean = json::Value::array();

    auto held = apply("first.json");
    ASSERT_EQ(held.status, 0) << held.text;
    EXPECT_EQ(held.json["applied"], 0);
    EXPECT_EQ(held.json["held"], 1);
    EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM message"), json::Value::parse("[[0]]"));
    EXPECT_EQ(tool_sql(b, "PRAGMA foreign_key_check"), clean);

    auto arrived = apply("second.json");
    ASSERT_EQ(arrived.status, 0) << arrived.text;
    EXPECT_EQ(arrived.json["applied"], 2) << "the thread, then the message that waited for it";
    EXPECT_EQ(arrived.json["held"], 0);
    EXPECT_EQ(tool_sql(b, "SELECT content FROM message"), json::Value::parse(R"([["hello"]])"));
    EXPECT_EQ(tool_sql(b, "PRAGMA foreign_key_check"), clean);
    EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM sync_held"), json::Value::parse("[[0]]"));
}

// A memory whose first wording the peer refuses (a direction control an
// older build let in) arrives without it; once corrected here, the peer's
// memories still list and open, the correction shown as typed by the person.
TEST(SyncTool, AMemoryWhoseFirstWordingWasRefusedStillOpensOnceCorrected) {
    TempDir a, b;
    const auto dir_a = shell_quote(a.path().string()), dir_b = shell_quote(b.path().string());
    auto sister = run_tool("memory remember " + dir_a + " 'My sister is Ann'");
    ASSERT_EQ(sister.status, 0) << sister.text;
    ASSERT_EQ(run_tool("memory remember " + dir_a + " 'I live in Oslo'").status, 0);
    const auto id = sister.json["memoryId"].get<std::string>();
    tool_sql(a, "UPDATE memory_version SET content = 'My sister is ' || char(0x202E) || 'Ann' WHERE memory_id = '" + id + "'");
    auto first = sync_pipe(a, b);
    ASSERT_EQ(first.status, 0) << first.text;
    ASSERT_EQ(first.json["b"]["refused"].size(), 1u) << first.text;
    EXPECT_EQ(first.json["b"]["refused"][0]["tbl"], "memory_version");
    ASSERT_EQ(run_tool("memory correct " + dir_a + " " + id + " 'My sister is Anna'").status, 0);
    ASSERT_EQ(sync_pipe(a, b).status, 0);

    auto listed = run_tool("memory list " + dir_b);
    ASSERT_EQ(listed.status, 0) << listed.text;
    ASSERT_TRUE(listed.json.is_array()) << listed.text;
    std::vector<std::string> texts;
    for (const auto& m : listed.json) texts.push_back(m["text"].get<std::string>());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"I live in Oslo", "My sister is Anna"}));
    auto detail = run_tool("memory detail " + dir_b + " " + id);
    ASSERT_EQ(detail.status, 0) << detail.text;
    EXPECT_EQ(detail.json["provenance"]["origin"], "typed by you") << detail.text;
}

TEST(SyncTool, PipeRunsOneSessionBetweenTwoFolders) {
    TempDir a, b;
    tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-000000000001', "
           "'From A', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    const auto pipe = "sync pipe " + shell_quote(a.path().string()) + " " + shell_quote(b.path().string());
    auto first = run_tool(pipe);
    ASSERT_EQ(first.status, 0) << first.text;
    EXPECT_EQ(first.json["a"]["sent"], 1);
    EXPECT_EQ(first.json["b"]["applied"], 1);
    EXPECT_EQ(first.json["a"]["bytes_written"], first.json["b"]["bytes_read"]);
    EXPECT_EQ(tool_sql(b, "SELECT title AS t FROM thread"), json::Value::parse(R"([["From A"]])"));
    // The second time the pairing and the key are there already: nothing to move.
    auto second = run_tool(pipe);
    ASSERT_EQ(second.status, 0) << second.text;
    EXPECT_EQ(second.json["a"]["sent"], 0);
    // Both hold the one person key, in the secret store and not beside the settings.
    auto keys = secrets::migrating_store();
    auto key_of = [&](TempDir& dir) {
        auto id = tool_sql(dir, "SELECT value AS v FROM device_link_pref WHERE key = 'device_id'")[0][0].get<std::string>();
        return keys->get(link::sync_keys::person_key_item(id))->value_or("");
    };
    EXPECT_NE(key_of(a), "");
    EXPECT_EQ(key_of(a), key_of(b));
    EXPECT_EQ(tool_sql(a, "SELECT value AS v FROM device_link_pref WHERE key = 'sync_person_key'"), json::Value::array());
    EXPECT_EQ(run_tool("sync pipe " + shell_quote(a.path().string())).status >> 8, 2);
}

}  // namespace
}  // namespace tolvar::testing
