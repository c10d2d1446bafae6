// The backup commands through the real app over the headless transport:
// an export with its progress events, a cancel sent before it, the restore
// of that archive with its counts, and the refused content:// path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

class BackupCommands : public RunningApp {};

TEST_F(BackupCommands, ExportsWithProgressAndRestoresTheArchive) {
    start();
    ASSERT_TRUE(ok("memory_remember", {{"content", "Swims in the sea in winter"}, {"kind", "assertion"}, {"requestId", "r1"}})
                    .is_string());
    // A cancel before an export has no effect on it.
    EXPECT_TRUE(ok("backup_export_cancel").is_null());
    TempDir picked;
    const json::Value written = ok("backup_export", {{"destination", picked.path().string()}, {"onProgress", channel(1)}});
    ASSERT_TRUE(written.is_object()) << written;
    const std::string name = written["file_name"];
    EXPECT_TRUE(name.starts_with("tolvar-everything-") && name.ends_with(".zip")) << name;
    EXPECT_EQ(written["memories"], 1);
    EXPECT_EQ(written["size_bytes"], std::filesystem::file_size(std::string(written["path"])));
    ASSERT_TRUE(client->wait_for_end(1));
    std::vector<std::string> progress;
    for (const auto& frame : client->frames(1))
        if (frame.contains("message")) progress.push_back(json::dump(frame["message"]));
    EXPECT_EQ(progress, (std::vector<std::string>{R"({"done":1,"total":4})", R"({"done":2,"total":4})",
                                                  R"({"done":3,"total":4})", R"({"done":4,"total":4})"}));

    const json::Value again = ok("backup_import", {{"archivePath", std::string(written["path"])}, {"onProgress", channel(2)}});
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["memories"], 0);
    EXPECT_EQ(again["skipped_existing"], 1) << again;

    const json::Value elsewhere = refused("backup_import", {{"archivePath", "content://"}, {"onProgress", channel(3)}});
    EXPECT_EQ(elsewhere["detail"], "this backup location cannot be opened on this device.") << elsewhere;

    // A file one past the most a backup can be: the page is given the fault and the bound to say.
    write_file(picked / "big.zip", "");
    std::filesystem::resize_file(picked / "big.zip", (512ull << 20) + 1);
    const json::Value past = refused("backup_import", {{"archivePath", (picked / "big.zip").string()}, {"onProgress", channel(4)}});
    EXPECT_EQ(past["fault"], "file_too_large") << past;
    EXPECT_EQ(past["max_bytes"], 512ull << 20) << past;
    stop();
}

// A wording saved with bad bytes replaced is named in each export's answer
// as the core gives it, the everything export's and both memory exports';
// so is a person's name left out, where repairing it would merge it with
// another, by the exports that carry people.
TEST_F(BackupCommands, EachExportsAnswerNamesAWordingCarriedRepaired) {
    start();
    const json::Value memory_id =
        ok("memory_remember", {{"content", "Keeps bees"}, {"kind", "assertion"}, {"requestId", "r1"}});
    ASSERT_TRUE(memory_id.is_string()) << memory_id;
    stop();
    std::string version_id;
    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        version_id = conn->query_value<std::string>("SELECT current_version_id FROM memory WHERE id = ?1",
                                                    std::string(memory_id)).value().value();
        // "Keeps b\xFFes"
        ASSERT_TRUE(conn->execute("UPDATE memory_version SET content = CAST(X'4B656570732062FF6573' AS TEXT) WHERE id = ?1",
                                  version_id));
        // "bo\xFF", which repairs into "Bo\uFFFD"'s key.
        ASSERT_TRUE(conn->execute("INSERT INTO person_alias VALUES ('Bo\uFFFD', 'Bob', '2026-01-03T00:00:00.000Z', 'bo\uFFFD'), "
                                  "(CAST(X'626FFF' AS TEXT), 'Robert', '2026-01-04T00:00:00.000Z', CAST(X'626FFF' AS TEXT))"));
    }
    start();
    const json::Value named = json::Value{
        json::Value{{"table", "memory_version"}, {"id", version_id}, {"column", "content"}, {"label", "Keeps b\uFFFDes"}}};
    TempDir picked;
    const json::Value everything =
        ok("backup_export", {{"destination", (picked.path() / "a").string()}, {"onProgress", channel(1)}});
    const json::Value left_out = json::Value{
        json::Value{{"table", "person_alias"}, {"id", "bo\uFFFD"}, {"column", "alias"}, {"label", "bo\uFFFD"}}};
    EXPECT_EQ(everything["repaired"], named) << everything;
    EXPECT_EQ(everything["left_out"], left_out) << everything;
    const json::Value folder = ok("memory_export", {{"destination", (picked.path() / "b").string()}});
    EXPECT_EQ(folder["repaired"], named) << folder;
    EXPECT_EQ(folder["left_out"], left_out) << folder;
    const json::Value vault = ok("memory_export_markdown", {{"destination", (picked.path() / "c").string()}});
    EXPECT_EQ(vault["repaired"], named) << vault;
    EXPECT_EQ(vault["left_out"], json::Value::array()) << vault;
    stop();
}

// A new computer's app restores a paired store's backup through its own
// command, then pairs with the peer that still holds the rows: the session
// goes through whole, both hold the same tags and messages as the archive
// held them, and a chat made afterwards on the new computer arrives.
TEST_F(BackupCommands, ABackupRestoredThroughTheAppKeepsSyncingWithThePeer) {
    TempDir a, b, out;
    auto tool = [](const std::string& line, const std::vector<std::string>& args) {
        std::string text = line;
        for (const auto& arg : args) text += " " + shell_quote(arg);
        auto run = run_tool(text);
        EXPECT_EQ(run.status, 0) << line << ": " << run.text;
        return run.json;
    };
    const auto chat = tool("chat new", {a.path().string(), "Bees"})["id"].get<std::string>();
    const auto question = tool("chat append", {a.path().string(), chat, "user", "When do bees swarm?"})["id"].get<std::string>();
    const auto answer = tool("chat append", {a.path().string(), chat, "assistant", "In late spring."})["id"].get<std::string>();
    tool("sql", {a.path().string(), "UPDATE message SET finish = 'stop' WHERE id = '" + answer + "'"});
    tool("chat edit", {a.path().string(), chat, question, "When do honey bees swarm?"});
    tool("chat tags", {a.path().string(), chat, "garden", "bees"});
    tool("sync pipe", {a.path().string(), b.path().string()});
    const auto archive = tool("backup export", {a.path().string(), out.path().string()})["path"].get<std::string>();
    const std::string rows =
        "SELECT (SELECT json_group_array(json_array(thread_id, tag, tag_key, created_at)) FROM (SELECT * FROM "
        "thread_tag ORDER BY tag_key)), (SELECT json_group_array(json_array(id, parent_id, authored_parent_id, fork, "
        "created_at)) FROM (SELECT * FROM message ORDER BY id))";
    const auto held = json::dump(tool("sql", {b.path().string(), rows}));

    start();
    const json::Value restored = ok("backup_import", {{"archivePath", archive}, {"onProgress", channel(1)}});
    EXPECT_EQ(restored["chats"], 1) << restored;
    EXPECT_EQ(restored["messages"], 3) << restored;
    stop();

    const std::string fresh = data().string();
    auto piped = run_tool("sync pipe " + shell_quote(fresh) + " " + shell_quote(b.path().string()));
    ASSERT_EQ(piped.status, 0) << piped.text;
    for (const char* side : {"a", "b"}) EXPECT_TRUE(piped.json[side]["whole"].get<bool>()) << piped.text;
    EXPECT_EQ(json::dump(tool("sql", {fresh, rows})), held);
    EXPECT_EQ(json::dump(tool("sql", {b.path().string(), rows})), held);
    const auto later = tool("chat new", {fresh, "Made after"})["id"].get<std::string>();
    auto again = run_tool("sync pipe " + shell_quote(fresh) + " " + shell_quote(b.path().string()));
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(tool("sql", {b.path().string(), "SELECT title FROM thread WHERE id = '" + later + "'"}),
              json::Value::parse(R"([["Made after"]])"));
}

// A store made before ids were held to sync's rule may hold a record under a
// word, or a person under a key longer than sync carries or with a blank
// name: restored through the app, each is left out and named, and the
// restored store then syncs whole with a paired device.
// Each row: its rows in the exported store, and what the restore names.
TEST_F(BackupCommands, ARestoredRecordWhoseKeySyncRefusesIsNamedAndSyncStaysWhole) {
    struct Case {
        const char* what;
        std::string rows, named;
    };
    const std::string at = "2026-01-02T00:00:00.000Z";
    std::string long_name;
    for (int i = 0; i < 61; ++i) long_name += "\u00e9";  // 122 bytes, within a name's 200 characters
    const Case cases[] = {
        {"a memory under a word",
         fmt::format("INSERT INTO memory (id, kind, status, created_at) VALUES ('chain', 'assertion', 'active', '{0}');"
                     "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES "
                     "('00000000-0000-4000-8000-0000000000c1', 'chain', 'Keeps bees', 'user_entry', '{0}', '{0}');"
                     "UPDATE memory SET current_version_id = '00000000-0000-4000-8000-0000000000c1'",
                     at),
         "memory chain: chain is not a valid memory id"},
        {"a person past the key's length",
         fmt::format("INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('{0}', 'Ann', '{1}', '{0}')",
                     long_name, at),
         fmt::format("person {0}: {0} is not a valid person_alias id", long_name)},
        {"a person with a blank name",
         fmt::format("INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES (' ', 'Ann', '{}', ' ')", at),
         R"(person " " as "Ann": it has no name)"},
    };
    TempDir source, peer, out;
    auto seeded = run_tool("memory remember " + shell_quote(source.path().string()) + " " + shell_quote("Lives by the sea"));
    ASSERT_EQ(seeded.status, 0) << seeded.text;
    for (const auto& c : cases)
        for (std::string_view rest = c.rows; !rest.empty();) {
            const auto cut = rest.find(';');
            auto made = run_tool("sql " + shell_quote(source.path().string()) + " " +
                                 shell_quote(std::string(rest.substr(0, cut))));
            ASSERT_EQ(made.status, 0) << c.what << ": " << made.text;
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
    auto exported = run_tool("backup export " + shell_quote(source.path().string()) + " " + shell_quote(out.path().string()));
    ASSERT_EQ(exported.status, 0) << exported.text;
    start();
    const json::Value restored = ok("backup_import", {{"archivePath", exported.json["path"]}, {"onProgress", channel(1)}});
    for (const auto& c : cases)
        EXPECT_NE(json::dump(restored["passed_over"]).find(json::dump(json::Value(c.named))), std::string::npos)
            << c.what << ": " << restored;
    // The same, as the keys the page words in its own language.
    EXPECT_EQ(restored["passed_over_items"],
              (json::Value{{{"kind", "memory"}, {"name", "chain"}, {"why", "refused"}},
                           {{"kind", "person_alias"}, {"name", " "}, {"why", "incomplete"}},
                           {{"kind", "person_alias"}, {"name", long_name}, {"why", "refused"}}}))
        << restored;
    EXPECT_EQ(restored["memories"], 1) << restored;
    stop();
    auto piped = run_tool("sync pipe " + shell_quote(data().string()) + " " + shell_quote(peer.path().string()));
    ASSERT_EQ(piped.status, 0) << piped.text;
    for (const char* side : {"a", "b"}) EXPECT_TRUE(piped.json[side]["whole"].get<bool>()) << piped.text;
    auto listed = run_tool("memory list " + shell_quote(peer.path().string()));
    ASSERT_EQ(listed.json.size(), 1u) << listed.text;
    EXPECT_EQ(listed.json[0]["text"], "Lives by the sea");
}

}  // namespace
}  // namespace tolvar::testing
