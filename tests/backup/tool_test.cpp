// The backup from outside: tolvar-core backup export of an encrypted store
// made by the tool, and backup restore into a fresh folder with its own key,
// the two stores compared through tolvar-core sql.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "json.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

int status_of(const ToolRun& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

ToolRun tool(const std::string& verb, const std::vector<std::string>& args) {
    std::string line = verb;
    for (const auto& a : args) line += " " + shell_quote(a);
    return run_tool(line);
}

// Every carried table of a folder as one JSON text, read in one run.
std::string carried(const std::string& dir) {
    const char* sql =
        "SELECT (SELECT json_group_array(json_array(id, kind, status, current_version_id, created_at, use_in_answers)) "
        "FROM (SELECT * FROM memory ORDER BY id)), "
        "(SELECT json_group_array(json_array(id, memory_id, content, origin_kind, supersedes_version_id, created_at)) "
        "FROM (SELECT * FROM memory_version ORDER BY id)), "
        "(SELECT json_group_array(json_array(id, title, created_at, updated_at, active_leaf_id)) FROM (SELECT * FROM "
        "thread ORDER BY id)), "
        "(SELECT json_group_array(json_array(id, thread_id, parent_id, role, content, created_at)) FROM (SELECT * FROM "
        "message ORDER BY id)), "
        "(SELECT json_group_array(json_array(alias, canonical, created_at)) FROM (SELECT * FROM person_alias ORDER BY "
        "alias)), "
        "(SELECT json_group_array(json_array(id, name, expression, enabled)) FROM (SELECT * FROM schedule ORDER BY id))";
    return json::dump(tool("sql", {dir, sql}).json);
}

TEST(BackupTool, ExportsAnEncryptedStoreAndRestoresItIntoAFreshFolder) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    const std::string fresh = (dir / "fresh").string();
    const std::string dest = (dir / "out").string();
    fs::create_directory(source);
    fs::create_directory(fresh);
    ASSERT_EQ(status_of(tool("memory", {"remember", source, "Keeps bees in the garden"})), 0);
    auto thread = tool("chat", {"new", source, "Bees"});
    ASSERT_EQ(status_of(thread), 0) << thread.text;
    const std::string thread_id = thread.json["id"];
    ASSERT_EQ(status_of(tool("chat", {"append", source, thread_id, "user", "When do bees swarm?"})), 0);
    ASSERT_EQ(status_of(tool("sql", {source, "INSERT INTO person_alias VALUES ('Jo', 'Joanna', '2026-01-01T00:00:00.000Z')"})), 0);
    ASSERT_FALSE(read_file(dir / "source" / "tolvar.sqlite3").starts_with(std::string("SQLite format 3\0", 16)));

    auto first = tool("backup", {"export", source, dest});
    ASSERT_EQ(status_of(first), 0) << first.text;
    EXPECT_EQ(first.json["memories"], 1);
    EXPECT_EQ(first.json["chats"], 1);
    const std::string name = first.json["file_name"];
    auto second = tool("backup", {"export", source, dest});
    ASSERT_EQ(status_of(second), 0) << second.text;
    EXPECT_EQ(std::string(second.json["file_name"]), name.substr(0, name.size() - 4) + "-2.zip");

    auto restored = tool("backup", {"restore", fresh, first.json["path"]});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    EXPECT_EQ(restored.json["memories"], 1);
    EXPECT_EQ(restored.json["chats"], 1);
    EXPECT_EQ(restored.json["messages"], 1);
    EXPECT_EQ(restored.json["people"], 1);
    const auto source_rows = carried(source);
    EXPECT_NE(source_rows.find("Keeps bees in the garden"), std::string::npos) << source_rows;
    EXPECT_NE(source_rows.find("When do bees swarm?"), std::string::npos) << source_rows;
    EXPECT_EQ(carried(fresh), source_rows);
    ASSERT_FALSE(read_file(dir / "fresh" / "tolvar.sqlite3").starts_with(std::string("SQLite format 3\0", 16)));

    auto again = tool("backup", {"restore", fresh, first.json["path"]});
    ASSERT_EQ(status_of(again), 0) << again.text;
    for (const char* count : {"memories", "chats", "messages", "commitments", "documents", "people"})
        EXPECT_EQ(again.json[count], 0) << count;
    EXPECT_GE(again.json["skipped_existing"], 3);

    auto refused = tool("backup", {"restore", fresh, dest});
    EXPECT_EQ(status_of(refused), 1);
    EXPECT_EQ(refused.json["kind"], "not_a_file") << refused.text;
    EXPECT_EQ(refused.json["found"], "folder") << refused.text;
}

}  // namespace
}  // namespace tolvar::testing
