// The backup from outside: tolvar-core backup export of an encrypted store
// made by the tool, and backup restore into a fresh folder with its own key,
// the two stores compared through tolvar-core sql.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include <sys/wait.h>

#include <map>

#include "backup/zip.h"
#include "json.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "zip_maker.h"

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
    ASSERT_EQ(status_of(tool("sql", {source, "INSERT INTO person_alias VALUES ('Jo', 'Joanna', '2026-01-01T00:00:00.000Z', 'jo')"})), 0);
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

    // A file one past the most a backup can be is said as that, with the bound.
    write_file(dir / "big.zip", "");
    fs::resize_file(dir / "big.zip", (512ull << 20) + 1);
    auto past = tool("backup", {"restore", fresh, (dir / "big.zip").string()});
    EXPECT_EQ(status_of(past), 1);
    EXPECT_EQ(past.json["fault"], "file_too_large") << past.text;
    EXPECT_EQ(past.json["max_bytes"], 512ull << 20) << past.text;
}

// A document whose copy is not on this device (one a paired device holds,
// one lost) is left out of the archive and named among the records left
// out, never written as an empty file that would restore as a document with
// no words; the documents around it travel byte for byte.
TEST(BackupTool, ADocumentWithNoCopyHereIsLeftOutAndNamedNeverWrittenEmpty) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    fs::create_directory(source);
    write_file(dir / "script.json", R"({"candidates":[],"discarded_count":0})");
    std::map<std::string, std::string> ids;  // file name → document id
    for (const std::string name : {"kept.md", "gone.md"}) {
        write_file(dir / name, "Notes in " + name);
        auto ingested = tool("memory", {"ingest", source, (dir / name).string(), "--scripted", (dir / "script.json").string()});
        ASSERT_EQ(status_of(ingested), 0) << ingested.text;
        const auto id = tool("sql", {source, "SELECT id, origin FROM source_document ORDER BY ingested_at DESC, rowid DESC LIMIT 1"});
        ids[name] = id.json[0][0].get<std::string>();
    }
    const std::string gone_origin =
        tool("sql", {source, "SELECT origin FROM source_document WHERE id = '" + ids["gone.md"] + "'"}).json[0][0];
    ASSERT_TRUE(fs::remove(dir / "source" / "source-documents" / ids["gone.md"]));

    auto exported = tool("backup", {"export", source, (dir / "out").string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    EXPECT_EQ(exported.json["left_out"],
              (json::Value{{{"table", "source_document"}, {"id", ids["gone.md"]}, {"column", "file"}, {"label", gone_origin}}}))
        << exported.text;
    auto read = backup::zip::read_stored(as_bytes(read_file(exported.json["path"].get<std::string>())));
    ASSERT_TRUE(read.has_value()) << read.error();
    std::map<std::string, std::string> files;
    for (auto& [name, bytes] : *read) files[name] = as_text(bytes);
    EXPECT_FALSE(files.contains("documents/" + ids["gone.md"])) << "no empty file for the missing copy";
    ASSERT_TRUE(files.contains("documents/" + ids["kept.md"]));
    EXPECT_FALSE(files["documents/" + ids["kept.md"]].empty());
}

// A wording whose bytes are not UTF-8 (as an older build or a damaged store
// may leave) does not cost the person the rest of the backup: the archive
// is written, the bad bytes travel as U+FFFD and each row so carried is
// named, a memory's and a commitment's alike; the rows around them travel
// as stored.
TEST(BackupTool, AWordingThatIsNotUtf8IsCarriedRepairedAndNamed) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    const std::string fresh = (dir / "fresh").string();
    fs::create_directory(source);
    fs::create_directory(fresh);
    auto bad = tool("memory", {"remember", source, "Keeps bees"});
    ASSERT_EQ(status_of(bad), 0) << bad.text;
    ASSERT_EQ(status_of(tool("memory", {"remember", source, "Walks at six"})), 0);
    auto promised = tool("ledger", {"record", source, "Send the photos", "Ann", "2027-01-15"});
    ASSERT_EQ(status_of(promised), 0) << promised.text;
    const std::string memory_id = bad.json["memoryId"], commitment_id = promised.json["commitmentId"];
    const auto version = tool("sql", {source, "SELECT current_version_id FROM memory WHERE id = '" + memory_id + "'"});
    const std::string version_id = version.json[0][0];
    // "Keeps b\xFFes" and "Send \xC3(photos": a stray byte and a cut sequence.
    ASSERT_EQ(status_of(tool("sql", {source, "UPDATE memory_version SET content = CAST(X'4B656570732062FF6573' AS TEXT) "
                                             "WHERE id = '" + version_id + "'"})),
              0);
    ASSERT_EQ(status_of(tool("sql", {source, "UPDATE commitment SET what = CAST(X'53656E6420C32870686F746F73' AS TEXT) "
                                             "WHERE id = '" + commitment_id + "'"})),
              0);

    auto exported = tool("backup", {"export", source, (dir / "out").string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    EXPECT_EQ(exported.json["memories"], 2);
    EXPECT_EQ(exported.json["commitments"], 1);
    const auto row = [](const std::string& table, const std::string& id, const std::string& column,
                        const std::string& label) {
        return json::Value{{"table", table}, {"id", id}, {"column", column}, {"label", label}};
    };
    EXPECT_EQ(exported.json["repaired"], (json::Value{row("memory_version", version_id, "content", "Keeps b\uFFFDes"),
                                                      row("commitment", commitment_id, "what", "Send \uFFFD(photos")}))
        << exported.text;

    auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    EXPECT_EQ(json::dump(tool("sql", {fresh, "SELECT v.content FROM memory m JOIN memory_version v ON v.id = "
                                             "m.current_version_id ORDER BY v.content"})
                             .json),
              json::dump(json::Value{{"Keeps b\uFFFDes"}, {"Walks at six"}}));
    EXPECT_EQ(tool("sql", {fresh, "SELECT what FROM commitment"}).json[0][0], "Send \uFFFD(photos");
}

// A person's name is a key, so a name whose bytes are not UTF-8 costs no
// export: carried repaired while its repaired key is no other row's, left
// out where repairing it would merge it with another name (or a row's time
// is damaged), and named either way, through both exports; the rest travel.
TEST(BackupTool, APersonsDamagedNameIsCarriedRepairedOrLeftOutAndNamed) {
    TempDir dir;
    const std::string source = (dir / "source").string(), fresh = (dir / "fresh").string();
    fs::create_directory(source);
    fs::create_directory(fresh);
    // "Ann\xFF" alone; "bo\xFF" beside "Bo\uFFFD", which it repairs into;
    // "Kit" made at "2026\xFF"; "Sam" merged into "Samuel\xFF".
    ASSERT_EQ(status_of(tool("sql", {source, "INSERT INTO person_alias VALUES "
        "('Jo', 'Joanna', '2026-01-01T00:00:00.000Z', 'jo'), "
        "(CAST(X'416E6EFF' AS TEXT), 'Annie', '2026-01-02T00:00:00.000Z', CAST(X'616E6EFF' AS TEXT)), "
        "('Bo\uFFFD', 'Bob', '2026-01-03T00:00:00.000Z', 'bo\uFFFD'), "
        "(CAST(X'626FFF' AS TEXT), 'Robert', '2026-01-04T00:00:00.000Z', CAST(X'626FFF' AS TEXT)), "
        "('Kit', 'Kitty', CAST(X'32303236FF' AS TEXT), 'kit'), "
        "('Sam', CAST(X'53616D75656CFF' AS TEXT), '2026-01-05T00:00:00.000Z', 'sam')"})),
              0);
    const auto row = [](const std::string& id, const std::string& column, const std::string& label) {
        return json::Value{{"table", "person_alias"}, {"id", id}, {"column", column}, {"label", label}};
    };
    const json::Value repaired{row("ann\uFFFD", "alias", "Ann\uFFFD"), row("sam", "canonical", "Samuel\uFFFD")};
    const json::Value left_out{row("bo\uFFFD", "alias", "bo\uFFFD"), row("kit", "created_at", "Kit")};

    auto folder = tool("memory", {"export", source, (dir / "folder").string()});
    ASSERT_EQ(status_of(folder), 0) << folder.text;
    EXPECT_EQ(folder.json["repaired"], repaired) << folder.text;
    EXPECT_EQ(folder.json["left_out"], left_out) << folder.text;
    auto exported = tool("backup", {"export", source, (dir / "out").string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    EXPECT_EQ(exported.json["repaired"], repaired) << exported.text;
    EXPECT_EQ(exported.json["left_out"], left_out) << exported.text;

    auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    EXPECT_EQ(json::dump(tool("sql", {fresh, "SELECT alias, canonical FROM person_alias ORDER BY alias"}).json),
              R"([["Ann�","Annie"],["Bo�","Bob"],["Jo","Joanna"],["Sam","Samuel�"]])");
}

// Each export names the texts it carried repaired, through the tool as
// through the page's commands: the everything export and the memory folder
// every one, the Markdown folder those it writes (a correction's reason is
// not among them). Each is named by its row and its first words on one
// line, with what draws nothing left out of the label.
TEST(BackupTool, EachExportNamesTheTextsItCarriedRepairedByTheirFirstWords) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    fs::create_directory(source);
    const auto sql = [&](const std::string& statement) {
        auto r = tool("sql", {source, statement});
        EXPECT_EQ(status_of(r), 0) << statement << "\n" << r.text;
        return r.json;
    };
    auto long_one = tool("memory", {"remember", source, "Keeps bees"});
    ASSERT_EQ(status_of(long_one), 0) << long_one.text;
    auto corrected = tool("memory", {"remember", source, "Walks at six"});
    ASSERT_EQ(status_of(corrected), 0) << corrected.text;
    const std::string long_id = long_one.json["memoryId"], corrected_id = corrected.json["memoryId"];
    ASSERT_EQ(status_of(tool("memory", {"correct", source, corrected_id, "Walks at five", "--reason", "Moved earlier"})), 0);
    // Labels of exactly the bound's 40 characters and one past it.
    std::vector<std::string> at_bound_ids;
    for (const char* seed : {"At the bound", "One past"}) {
        auto made = tool("memory", {"remember", source, seed});
        ASSERT_EQ(status_of(made), 0) << made.text;
        at_bound_ids.push_back(made.json["memoryId"]);
    }
    auto promised = tool("ledger", {"record", source, "Bring the jar", "Ann", "2027-01-15"});
    ASSERT_EQ(status_of(promised), 0) << promised.text;
    const std::string commitment_id = promised.json["commitmentId"];
    ASSERT_EQ(status_of(tool("ledger", {"note", source, commitment_id, "Bring the jar"})), 0);

    const std::string version_id = sql("SELECT current_version_id FROM memory WHERE id = '" + long_id + "'")[0][0];
    const std::string correction_id = sql("SELECT id FROM correction_event")[0][0];
    const std::string note_id = sql("SELECT id FROM commitment_history WHERE field = 'note'")[0][0];
    // "Keeps b\xFFes\nin the garden behind the old house by the river",
    // "Moved e\xFFrlier\u202E!" and "Bring the \xC3(jar".
    sql("UPDATE memory_version SET content = CAST(X'4B656570732062FF65730A696E207468652067617264656E20626568696E6420"
        "746865206F6C6420686F75736520627920746865207269766572' AS TEXT) WHERE id = '" + version_id + "'");
    sql("UPDATE correction_event SET reason = CAST(X'4D6F7665642065FF726C696572E280AE21' AS TEXT)");
    sql("UPDATE commitment_history SET new_value = CAST(X'4272696E672074686520C3286A6172' AS TEXT) WHERE id = '" +
        note_id + "'");
    // "X\xFF" and "Z\xFF" each followed by "y" to 40 and 41 characters.
    std::vector<std::string> at_bound_versions;
    for (std::size_t i = 0; i < at_bound_ids.size(); ++i) {
        std::string hex = i == 0 ? "58FF" : "5AFF";
        for (std::size_t k = 0; k < 38 + i; ++k) hex += "79";
        at_bound_versions.push_back(sql("SELECT current_version_id FROM memory WHERE id = '" + at_bound_ids[i] + "'")[0][0]);
        sql("UPDATE memory_version SET content = CAST(X'" + hex + "' AS TEXT) WHERE id = '" + at_bound_versions[i] + "'");
    }

    const auto row = [](const std::string& table, const std::string& id, const std::string& column,
                        const std::string& label) {
        return json::Value{{"table", table}, {"id", id}, {"column", column}, {"label", label}};
    };
    const json::Value memory = row("memory_version", version_id, "content", "Keeps b\uFFFDes in the garden behind the old\u2026");
    const json::Value at_bound = row("memory_version", at_bound_versions[0], "content", "X\uFFFD" + std::string(38, 'y'));
    const json::Value one_past =
        row("memory_version", at_bound_versions[1], "content", "Z\uFFFD" + std::string(37, 'y') + "\u2026");
    const json::Value reason = row("correction_event", correction_id, "reason", "Moved e\uFFFDrlier!");
    const json::Value note = row("commitment_history", note_id, "new_value", "Bring the \uFFFD(jar");
    struct Door {
        std::vector<std::string> args;
        json::Value repaired;
    };
    const Door doors[] = {
        {{"backup", "export", source, (dir / "everything").string()}, json::Value{memory, at_bound, one_past, reason, note}},
        {{"memory", "export", source, (dir / "folder").string()}, json::Value{memory, at_bound, one_past, reason, note}},
        {{"memory", "export", source, (dir / "vault").string(), "--markdown"}, json::Value{memory, at_bound, one_past, note}},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.args[0] + " " + door.args.back());
        auto exported = tool(door.args[0], std::vector<std::string>(door.args.begin() + 1, door.args.end()));
        ASSERT_EQ(status_of(exported), 0) << exported.text;
        EXPECT_EQ(exported.json["repaired"], door.repaired) << exported.text;
    }
}

// Every wording a backup carries, in every record kind, is carried repaired
// and named when its bytes are not UTF-8, and arrives so through a restore
// and on to a paired device. An id, a time or a stored list so damaged
// leaves its record out alone (a conversation with its messages), named by
// its first words, and the rest travel; only a memory's synced times, which
// it cannot travel without, refuse the export with the row named.
TEST(BackupTool, EveryKindOfRecordCarriesItsDamagedWordingRepairedAndNamed) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    fs::create_directory(source);
    ASSERT_EQ(status_of(tool("memory", {"remember", source, "Keeps bees"})), 0);
    const std::string commitment_id = tool("ledger", {"record", source, "Send the photos", "Ann", "2027-01-15"}).json["commitmentId"];
    ASSERT_EQ(status_of(tool("ledger", {"edit", source, commitment_id, R"({"what":"Send the slides"})"})), 0);
    const auto thread = tool("chat", {"new", source, "Trip plans"});
    ASSERT_EQ(status_of(thread), 0) << thread.text;
    const std::string thread_id = thread.json["id"];
    ASSERT_EQ(status_of(tool("chat", {"append", source, thread_id, "user", "Where shall we go?"})), 0);
    ASSERT_EQ(status_of(tool("chat", {"tags", source, thread_id, "travel"})), 0);
    ASSERT_EQ(status_of(tool("schedule", {"seed", source})), 0);
    ASSERT_EQ(status_of(tool("assistants", {"save", source, R"({"name":"Gardener","emoji":"G","systemPrompt":"Talk of plants","memory":true,"params":{}})"})), 0);
    const auto id_of = [&](const std::string& table) {
        return tool("sql", {source, "SELECT id FROM " + table + " LIMIT 1"}).json[0][0].get<std::string>();
    };
    const std::string history_id = tool("sql", {source, "SELECT id FROM commitment_history WHERE commitment_id = '" +
                                                            commitment_id + "' LIMIT 1"}).json[0][0];
    const std::string message_id = id_of("message"), schedule_id = id_of("schedule");
    const std::string assistant_id = tool("sql", {source, "SELECT id FROM assistant WHERE name = 'Gardener'"}).json[0][0];
    enum class Then { repaired, left_out };
    struct Case {
        std::string table, column, id;
        Then then;
        std::string read_back = "";  // where the repaired text shows after a restore and a sync; a left-out row's count
        bool syncs = true;           // schedules stay on the device they were made on
    };
    const Case cases[] = {
        {"message", "content", message_id, Then::repaired, "SELECT content FROM message"},
        {"thread", "title", thread_id, Then::repaired, "SELECT title FROM thread"},
        {"thread_tag", "tag", thread_id, Then::repaired, "SELECT tag FROM thread_tag"},
        {"commitment_history", "old_value", history_id, Then::repaired,
         "SELECT old_value FROM commitment_history WHERE old_value IS NOT NULL"},
        {"schedule", "name", schedule_id, Then::repaired, "SELECT name FROM schedule", false},
        {"assistant", "system_prompt", assistant_id, Then::repaired, "SELECT system_prompt FROM assistant WHERE id = '" + assistant_id + "'"},
        {"message", "id", message_id, Then::left_out, "SELECT count(*) FROM message"},
        {"thread", "created_at", thread_id, Then::left_out, "SELECT count(*) FROM thread"},
        {"message", "memory_refs_json", message_id, Then::left_out, "SELECT count(*) FROM message"},
        {"assistant", "created_at", assistant_id, Then::left_out, "SELECT count(*) FROM assistant WHERE id = '" + assistant_id + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table + " " + c.column);
        const TempDir scratch, restored_into, peer;
        const std::string damaged = (scratch / "damaged").string(), fresh = restored_into.path().string();
        fs::copy(source, damaged, fs::copy_options::recursive);
        const std::string key = c.table == "thread_tag" ? "thread_id" : "id";
        // A stray byte after what is stored.
        auto hurt = tool("sql", {damaged, fmt::format("UPDATE {0} SET {1} = CAST({1} || X'FF' AS TEXT) WHERE {2} = '{3}'",
                                                      c.table, c.column, key, c.id)});
        ASSERT_EQ(status_of(hurt), 0) << hurt.text;
        auto exported = tool("backup", {"export", damaged, (scratch / "out").string()});
        if (c.then == Then::left_out) {
            ASSERT_EQ(status_of(exported), 0) << exported.text;
            EXPECT_EQ(exported.json["memories"], 1) << exported.text;
            ASSERT_EQ(exported.json["left_out"].size(), 1u) << exported.text;
            const json::Value& named = exported.json["left_out"][0];
            const std::string id = c.column == "id" ? c.id + "\uFFFD" : c.id;
            EXPECT_EQ(named, (json::Value{{"table", c.table}, {"id", id}, {"column", c.column}, {"label", named["label"]}}));
            EXPECT_FALSE(named["label"].get<std::string>().empty()) << exported.text;
            auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
            ASSERT_EQ(status_of(restored), 0) << restored.text;
            EXPECT_EQ(restored.json["memories"], 1) << restored.text;
            EXPECT_EQ(tool("sql", {fresh, c.read_back}).json, json::Value::parse("[[0]]")) << restored.text;
            continue;
        }
        ASSERT_EQ(status_of(exported), 0) << exported.text;
        const std::string table = c.table == "thread_tag" ? "thread" : c.table;
        const std::string column = c.table == "thread_tag" ? "tags" : c.column;
        ASSERT_EQ(exported.json["repaired"].size(), 1u) << exported.text;
        const json::Value& named = exported.json["repaired"][0];
        ASSERT_TRUE(named.contains("label") && named["label"].is_string()) << exported.text;
        EXPECT_EQ(named, (json::Value{{"table", table}, {"id", c.id}, {"column", column}, {"label", named["label"]}}));
        EXPECT_TRUE(named["label"].get<std::string>().ends_with("\uFFFD")) << exported.text;
        auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        auto synced = sync_pipe(restored_into, peer);
        ASSERT_EQ(status_of(synced), 0) << synced.text;
        EXPECT_TRUE(synced.json["a"]["whole"].get<bool>()) << synced.text;
        for (const std::string& at : {fresh, peer.path().string()}) {
            if (at != fresh && !c.syncs) continue;
            const auto held = tool("sql", {at, c.read_back}).json;
            ASSERT_EQ(held.size(), 1u) << at << ": " << json::dump(held) << restored.text;
            const std::string text = held[0][0];
            EXPECT_TRUE(text.ends_with("\uFFFD")) << at << ": " << text;
        }
    }
}

// A memory's, a commitment's or a document's record whose id or time is not
// UTF-8 is left out of the export alone and named, with what it owns; what
// names it from a record that stays is named too, so the archive restores
// and the restored store syncs whole. A memory whose current wording is left
// out goes with it: carried with another wording current, it would say what
// it does not, and differ from the paired device's row.
TEST(BackupTool, ARecordWhoseIdOrTimeIsDamagedIsLeftOutWithWhatItOwnsAndNamed) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    fs::create_directory(source);
    const std::string memory_id = tool("memory", {"remember", source, "Keeps bees"}).json["memoryId"];
    const std::string first = tool("sql", {source, "SELECT current_version_id FROM memory"}).json[0][0];
    auto corrected = tool("memory", {"correct", source, memory_id, "Keeps wasps"});
    ASSERT_EQ(status_of(corrected), 0) << corrected.text;
    const std::string current = corrected.json["versionId"];
    const std::string commitment_id = tool("ledger", {"record", source, "Send the photos", "Ann", "2027-01-15"}).json["commitmentId"];
    ASSERT_EQ(status_of(tool("ledger", {"edit", source, commitment_id, R"({"what":"Send the slides"})"})), 0);
    const std::string link_id = "00000000-0000-4000-8000-00000000a11c";
    ASSERT_EQ(status_of(tool("sql", {source, fmt::format("INSERT INTO relies_on (id, commitment_id, memory_version_id, "
                                                         "status, created_at) VALUES ('{}', '{}', '{}', 'manual', "
                                                         "'2026-01-02T00:00:00.000Z')",
                                                         link_id, commitment_id, current)})),
              0);
    // A memory read from a document: its version stands on a candidate and
    // an importer run.
    write_file(dir / "notes.md", "I like green tea.");
    write_file(dir / "script.json",
               R"({"candidates":[{"proposed_content":"Likes green tea","source_span":"0:16"}],"discarded_count":0})");
    ASSERT_EQ(status_of(tool("memory", {"ingest", source, (dir / "notes.md").string(), "--scripted",
                                        (dir / "script.json").string()})),
              0);
    const auto one = [&](const std::string& sql) { return tool("sql", {source, sql}).json[0][0].get<std::string>(); };
    const std::string document_id = one("SELECT id FROM source_document"), candidate_id = one("SELECT id FROM candidate");
    ASSERT_EQ(status_of(tool("memory", {"decide", source, candidate_id, "accept"})), 0);
    const std::string read_memory = one("SELECT memory_id FROM memory_version WHERE origin_ref = '" + candidate_id + "'");
    const std::string run_id = one("SELECT id FROM extraction_run");
    const std::string correction_id = one("SELECT id FROM correction_event");
    const std::string history_id = one("SELECT id FROM commitment_history");
    struct Case {
        std::string table, column, id;
        std::vector<std::pair<std::string, std::string>> named;  // table, id of each record named
        int memories, commitments, links, documents;             // held after the restore
        std::vector<std::pair<std::string, std::string>> passed = {};  // kind, name of each the restore names
        bool in_folder = true;  // the memory export carries the column too
        std::string hurt = "CAST({1} || X'FF' AS TEXT)";
    };
    const std::pair<std::string, std::string> link_named{"relies_on", link_id};
    const std::pair<std::string, std::string> first_named{"memory_version", first},
        correction_named{"correction_event", correction_id};
    const std::vector<std::pair<std::string, std::string>> replaced{{"memory_version", current}};
    const Case cases[] = {
        {"memory", "recorded_at", memory_id, {{"memory", memory_id}, link_named}, 1, 1, 0, 1, {}, false},
        {"memory", "valid_from", memory_id, {{"memory", memory_id}, link_named}, 1, 1, 0, 1, {}, false},
        {"memory_version", "created_at", current, {{"memory", memory_id}, link_named}, 1, 1, 0, 1},
        {"memory_version", "effective_from", first, {first_named, correction_named}, 2, 1, 1, 1, replaced},
        // Stored as bytes rather than text: the same record, the same way.
        {"memory_version", "created_at", first, {first_named, correction_named}, 2, 1, 1, 1, replaced, true,
         "CAST({1} AS BLOB)"},
        {"correction_event", "occurred_at", correction_id, {correction_named}, 2, 1, 1, 1},
        {"source_document", "ingested_at", document_id, {{"source_document", document_id}}, 2, 1, 1, 0},
        {"commitment", "recorded_at", commitment_id, {{"commitment", commitment_id}}, 2, 0, 0, 1},
        {"commitment_history", "changed_at", history_id, {{"commitment_history", history_id}}, 2, 1, 1, 1},
        {"relies_on", "created_at", link_id, {link_named}, 2, 1, 0, 1},
        // The candidate behind a memory's only version is part of it.
        {"candidate", "source_span", candidate_id, {{"memory", read_memory}}, 1, 1, 1, 1},
        {"extraction_run", "run_at", run_id, {{"extraction_run", run_id}}, 2, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table + " " + c.column);
        const TempDir scratch, restored_into, peer;
        const std::string damaged = (scratch / "damaged").string(), fresh = restored_into.path().string();
        fs::copy(source, damaged, fs::copy_options::recursive);
        auto hurt = tool("sql", {damaged, fmt::format(fmt::runtime("UPDATE {0} SET {1} = " + c.hurt + " WHERE id = '{2}'"),
                                                      c.table, c.column, c.id)});
        ASSERT_EQ(status_of(hurt), 0) << hurt.text;
        auto exported = tool("backup", {"export", damaged, (scratch / "out").string()});
        ASSERT_EQ(status_of(exported), 0) << exported.text;
        std::vector<std::pair<std::string, std::string>> named;
        for (const auto& n : exported.json["left_out"]) named.emplace_back(n["table"], n["id"]);
        EXPECT_EQ(named, c.named) << exported.text;
        // The memory export reads through the same rows and names the same.
        auto folder = tool("memory", {"export", damaged, (scratch / "folder").string()});
        ASSERT_EQ(status_of(folder), 0) << folder.text;
        std::vector<std::pair<std::string, std::string>> in_folder;
        for (const auto& n : folder.json["left_out"]) in_folder.emplace_back(n["table"], n["id"]);
        EXPECT_EQ(in_folder, c.in_folder ? c.named : decltype(c.named){}) << folder.text;
        auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        // What names a record left out is named again where the restore
        // sets it to nothing: the version that replaced one left out.
        std::vector<std::pair<std::string, std::string>> passed;
        for (const auto& n : restored.json["passed_over_items"]) passed.emplace_back(n["kind"], n["name"]);
        EXPECT_EQ(passed, c.passed) << restored.text;
        const std::string counts = "SELECT (SELECT count(*) FROM memory), (SELECT count(*) FROM commitment), "
                                   "(SELECT count(*) FROM relies_on), (SELECT count(*) FROM source_document)";
        const json::Value held =
            json::Value::array({json::Value::array({c.memories, c.commitments, c.links, c.documents})});
        EXPECT_EQ(tool("sql", {fresh, counts}).json, held) << restored.text;
        auto synced = sync_pipe(restored_into, peer);
        ASSERT_EQ(status_of(synced), 0) << synced.text;
        EXPECT_TRUE(synced.json["a"]["whole"].get<bool>()) << synced.text;
        EXPECT_EQ(tool("sql", {peer.path().string(), counts}).json, held) << synced.text;
    }
}

// An archive whose records name what it does not hold (a memory's
// replacement, a chat's assistant, a message's parent) restores each record
// with that value set to nothing, named; the store then syncs whole and the
// paired device holds each record.
TEST(BackupTool, ValuesNamingWhatIsNotHereAreNamedAndTheRestoredStoreSyncsWhole) {
    const std::string at = "2026-01-02T00:00:00.000Z", missing = "00000000-0000-4000-8000-0000000000ee";
    const std::string memory_id = "00000000-0000-4000-8000-0000000000f1", version_id = "00000000-0000-4000-8000-0000000000f2";
    const std::string thread_id = "00000000-0000-4000-8000-0000000000f3", message_id = "00000000-0000-4000-8000-0000000000f4";
    const json::Value memories{
        {"format", "tolvar-memories"},
        {"memories",
         {{{"id", memory_id}, {"kind", "assertion"}, {"status", "active"}, {"current_version_id", version_id},
           {"created_at", at}, {"use_in_answers", true}, {"superseded_by", missing},
           {"versions",
            {{{"id", version_id}, {"memory_id", memory_id}, {"content", "Keeps bees"}, {"origin_kind", "user_entry"},
              {"origin_ref", nullptr}, {"supersedes_version_id", nullptr}, {"effective_from", at}, {"created_at", at},
              {"retired_at", nullptr}}}}}}}};
    const json::Value chats{
        {"format", "tolvar-chats"},
        {"threads",
         {{{"thread", {{"id", thread_id}, {"title", "Bees"}, {"created_at", at}, {"updated_at", at}, {"assistant_id", missing}}},
           {"messages",
            {{{"id", message_id}, {"role", "user"}, {"content", "When do bees swarm?"}, {"created_at", at},
              {"authored_parent_id", missing}}}}}}}};
    TempDir files, fresh, peer;
    const auto archive = files / "x.zip";
    const auto bytes = ZipMaker()
                           .add("README.md", "# Tolvar: everything export\n")
                           .add("memories.json", memories.dump())
                           .add("chats.json", chats.dump())
                           .bytes();
    write_file(archive, std::string(bytes.begin(), bytes.end()));
    auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    EXPECT_EQ(restored.json["passed_over_items"],
              json::Value::parse(fmt::format(R"([{{"kind":"memory","name":"{}","why":"absent"}},)"
                                             R"({{"kind":"thread","name":"{}","why":"absent"}},)"
                                             R"({{"kind":"message","name":"{}","why":"absent"}}])",
                                             memory_id, thread_id, message_id)))
        << restored.text;
    auto synced = sync_pipe(fresh, peer);
    ASSERT_EQ(status_of(synced), 0) << synced.text;
    EXPECT_TRUE(synced.json["a"]["whole"].get<bool>()) << synced.text;
    const std::string held = "SELECT (SELECT count(*) FROM memory WHERE superseded_by IS NULL), (SELECT count(*) FROM "
                             "thread WHERE assistant_id IS NULL), (SELECT count(*) FROM message WHERE "
                             "authored_parent_id IS NULL)";
    for (const TempDir* dir : {&fresh, &peer})
        EXPECT_EQ(tool("sql", {dir->path().string(), held}).json, json::Value::parse("[[1,1,1]]")) << dir->path();
}

// A memories file of one memory whose wordings each correct the one before,
// all made at one time, its last wording current; `more` joins the file's
// other lists.
constexpr std::string_view archive_time = R"("2026-01-02T00:00:00.000Z")";
std::string one_memory_archive(const std::string& memory_id, const std::vector<std::string>& wordings,
                               const std::function<std::string(std::size_t)>& version_id, const std::string& more = {}) {
    std::string versions;
    for (std::size_t i = 0; i < wordings.size(); ++i)
        versions += fmt::format(
            R"({}{{"id":"{}","memory_id":"{}","content":"{}","origin_kind":"{}","origin_ref":null,"effective_from":{},)"
            R"("created_at":{},"retired_at":null,"supersedes_version_id":{}}})",
            i ? "," : "", version_id(i), memory_id, wordings[i], i ? "user_correction" : "user_entry", archive_time,
            archive_time, i ? "\"" + version_id(i - 1) + "\"" : std::string("null"));
    return fmt::format(R"({{"format":"tolvar-memories","memories":[{{"id":"{}","kind":"assertion","status":"active",)"
                       R"("current_version_id":"{}","created_at":{},"use_in_answers":true,"versions":[{}]}}]{}{}}})",
                       memory_id, version_id(wordings.size() - 1), archive_time, versions, more.empty() ? "" : ",",
                       more);
}

// An everything export holding just `memories`, written in `dir`.
std::filesystem::path memories_archive(const TempDir& dir, const std::string& memories) {
    const auto archive = dir / "x.zip";
    const auto bytes = ZipMaker().add("README.md", "# Tolvar: everything export\n").add("memories.json", memories).bytes();
    write_file(archive, std::string(bytes.begin(), bytes.end()));
    return archive;
}

// Through the tool, as in the app: a person given as the list of its values
// is left out and named, never read by place, and the rest restores; a
// file whose own list is a text is refused in words of ours, never the JSON
// reader's.
TEST(BackupTool, ARecordAsAListIsNamedAndAFileOfTheWrongShapeRefusedInOurWords) {
    TempDir files, fresh;
    const auto archive = files / "people.zip";
    const auto bytes =
        ZipMaker()
            .add("README.md", "# Tolvar: everything export\n")
            .add("people.json", R"({"format":"tolvar-people","person_aliases":[["Ana","Annie","2026-01-05T00:00:00.000Z"],)"
                                R"({"alias":"Sam","canonical":"Samuel","created_at":"2026-01-05T00:00:00.000Z"}]})")
            .bytes();
    write_file(archive, std::string(bytes.begin(), bytes.end()));
    auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    EXPECT_EQ(restored.json["people"], 1) << restored.text;
    ASSERT_EQ(restored.json["passed_over"].size(), 1u) << restored.text;
    EXPECT_NE(restored.json["passed_over"][0].get<std::string>().find("not a record"), std::string::npos) << restored.text;
    EXPECT_EQ(json::dump(tool("sql", {fresh.path().string(), "SELECT alias FROM person_alias"}).json), R"([["Sam"]])");

    auto refused = tool("backup", {"restore", fresh.path().string(),
                                   memories_archive(files, R"({"format":"tolvar-memories","memories":"all of them"})").string()});
    EXPECT_EQ(status_of(refused), 1) << refused.text;
    EXPECT_NE(refused.text.find("its memories is not of the kind a backup holds"), std::string::npos) << refused.text;
    for (const char* words : {"invalid type", "expected a ", "line 1 column"})
        EXPECT_EQ(refused.text.find(words), std::string::npos) << refused.text;
}

// A memory or a correction given as a record that lacks a field it needs is
// left out and named in words of ours, as a record given as a number is,
// and the rest of the file restores; never the JSON reader's sentence
// refusing the whole backup.
TEST(BackupTool, ARecordMissingAFieldIsNamedInOurWordsAndTheRestRestores) {
    const auto version = [](std::size_t i) { return fmt::format("00000000-0000-4000-8000-0000000000b{}", i); };
    const std::string kept = one_memory_archive("00000000-0000-4000-8000-0000000000a1", {"I keep bees"}, version);
    const std::string into_list = R"("memories":[)";
    struct Case {
        const char* name;
        std::string memories;
    };
    const Case cases[] = {
        {"a memory with no fields", std::string(kept).replace(kept.find(into_list), into_list.size(), into_list + "{},")},
        {"a memory with an id alone",
         std::string(kept).replace(kept.find(into_list), into_list.size(),
                                   into_list + R"({"id":"00000000-0000-4000-8000-0000000000a2"},)")},
        {"a correction with no fields",
         one_memory_archive("00000000-0000-4000-8000-0000000000a1", {"I keep bees"}, version, R"("corrections":[{}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir files, fresh;
        auto restored = tool("backup", {"restore", fresh.path().string(), memories_archive(files, c.memories).string()});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        EXPECT_EQ(restored.json["memories"], 1) << restored.text;
        EXPECT_FALSE(restored.json["passed_over"].empty()) << restored.text;
        for (const char* words : {"missing field", "line 1 column", "`"})
            EXPECT_EQ(restored.text.find(words), std::string::npos) << restored.text;
    }
}

// A memory restored with a refused wording inside its chain reaches a paired
// device with its current wording, and opens there with the rest of its
// history, however close together its wordings were made.
TEST(BackupTool, AMemoryRestoredWithARefusedMiddleWordingTravelsWithItsCurrentOne) {
    const std::string memory_id = "00000000-0000-4000-8000-0000000000f1";
    const auto version_id = [](std::size_t i) { return fmt::format("00000000-0000-4000-8000-00000000019{}", 9 - i); };
    const auto memories = one_memory_archive(memory_id, {"Bees in May", R"(\u202e\u2066)", "Bees in June"}, version_id);
    TempDir files, fresh, peer;
    const auto archive = memories_archive(files, memories);
    auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    auto synced = sync_pipe(fresh, peer);
    ASSERT_EQ(status_of(synced), 0) << synced.text;
    for (const TempDir* dir : {&fresh, &peer}) {
        const std::string at_dir = dir->path().string();
        auto listed = tool("memory", {"list", at_dir});
        ASSERT_EQ(listed.json.size(), 1u) << listed.text;
        EXPECT_EQ(listed.json[0]["text"], "Bees in June") << at_dir;
        auto history = tool("memory", {"history", at_dir, memory_id});
        ASSERT_EQ(status_of(history), 0) << history.text;
        ASSERT_EQ(history.json.size(), 2u) << history.text;
        EXPECT_EQ(history.json[0]["content"], "Bees in May");
        EXPECT_EQ(history.json[1]["content"], "Bees in June");
    }
}

// A record whose value the rules refuse is left out of a restore, so the
// paired device that holds it sends it as it stands and every session stays
// whole; a default written in its place would differ from that device's row.
TEST(BackupTool, ARefusedValueLeftOutOfARestoreArrivesFromThePeerAsItStands) {
    TempDir source, peer, out;
    const std::string at = source.path().string();
    const std::string memory_id = tool("memory", {"remember", at, "Keeps bees"}).json["memoryId"];
    const std::string commitment_id =
        tool("ledger", {"record", at, "Send the photos", "Ann", "2027-01-15"}).json["commitmentId"];
    ASSERT_EQ(status_of(tool("sql", {at, "UPDATE memory SET kind = 'preference'"})), 0);
    ASSERT_EQ(status_of(tool("sql", {at, "UPDATE commitment SET direction = 'owed_to_me', status = 'done'"})), 0);
    whole_session(source, peer, "the first sync");
    auto exported = tool("backup", {"export", at, out.path().string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    auto read = backup::zip::read_stored(as_bytes(read_file(exported.json["path"].get<std::string>())));
    ASSERT_TRUE(read.has_value()) << read.error();
    struct Case {
        std::string held, bad;  // as the export writes them
        std::string named;      // the record the restore names
        const char* column;     // read back after the sync
        const char* as_held;
    };
    const Case cases[] = {
        {R"("kind": "preference")", R"("kind": "odd")", "memory " + memory_id, "SELECT kind FROM memory",
         "preference"},
        {R"("direction": "owed_to_me")", R"("direction": "sideways")", "commitment " + commitment_id,
         "SELECT direction FROM commitment", "owed_to_me"},
        {R"("status": "done")", R"("status": "weird")", "commitment " + commitment_id,
         "SELECT status FROM commitment", "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        ZipMaker zip;
        int changed = 0;
        for (const auto& [name, bytes] : *read) {
            std::string text = as_text(bytes);
            if (auto pos = text.find(c.held); pos != std::string::npos) {
                text.replace(pos, c.held.size(), c.bad);
                ++changed;
            }
            zip.add(name, text);
        }
        ASSERT_EQ(changed, 1);
        TempDir files, fresh;
        const auto archive = files / "x.zip";
        const auto bytes = zip.bytes();
        write_file(archive, std::string(bytes.begin(), bytes.end()));
        auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        const auto passed = json::dump(restored.json["passed_over"]);
        EXPECT_NE(passed.find(c.named + ": "), std::string::npos) << passed;
        whole_session(fresh, peer, "after the restore");
        EXPECT_EQ(tool("sql", {fresh.path().string(), c.column}).json[0][0], c.as_held);
    }
}

// An older archive's memory wordings and a correction's reason with hidden
// characters in them restore made shown, as the store's own upgrade makes
// them; a wording that is nothing else stays refused and named. The memory
// reaches a paired device whole and opens there with its history.
TEST(BackupTool, AnOlderArchivesHiddenCharactersRestoreShownAsAnUpgradeMakesThem) {
    const std::string memory_id = "00000000-0000-4000-8000-0000000000f2";
    const auto version_id = [](std::size_t i) { return fmt::format("00000000-0000-4000-8000-00000000029{}", i); };
    const auto memories = one_memory_archive(
        memory_id, {R"(Bees in \u202eMay)", R"(\u202e\u2066)", R"(Bees in\u200b June\u2067)"}, version_id,
        fmt::format(R"("corrections":[{{"id":"00000000-0000-4000-8000-0000000002c1","memory_id":"{}",)"
                    R"("prior_version_id":"{}","actor":"user","reason":"a typo\u2066","occurred_at":{}}}])",
                    memory_id, version_id(0), archive_time));
    TempDir files, fresh, peer;
    const auto archive = memories_archive(files, memories);
    auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    ASSERT_EQ(restored.json["passed_over"].size(), 1u) << restored.text;
    EXPECT_TRUE(restored.json["passed_over"][0].get<std::string>().starts_with(
        fmt::format("memory {}'s version {}: ", memory_id, version_id(1))))
        << restored.text;
    whole_session(fresh, peer, "after the restore");
    for (const TempDir* dir : {&fresh, &peer}) {
        const std::string at_dir = dir->path().string();
        auto history = tool("memory", {"history", at_dir, memory_id});
        ASSERT_EQ(status_of(history), 0) << history.text;
        ASSERT_EQ(history.json.size(), 2u) << history.text;
        EXPECT_EQ(history.json[0]["content"], "Bees in May");
        EXPECT_EQ(history.json[1]["content"], "Bees in June");
        EXPECT_EQ(tool("sql", {at_dir, "SELECT reason FROM correction_event"}).json[0][0], "a typo");
    }
}

// A restored commitment's note list passes the ledger's own rules in every
// field of every entry, as a note from another device does: a commitment
// whose list breaks one is passed over and named; an undo is kept an undo.
TEST(BackupTool, ARestoredNoteListPassesTheLedgersRulesEntryByEntry) {
    TempDir dir;
    const std::string source = (dir / "source").string();
    const std::string fresh = (dir / "fresh").string();
    fs::create_directory(source);
    fs::create_directory(fresh);
    const std::string ok = "2026-12-01T10:00:00.000Z", later = "2026-12-01T10:05:00.000Z";
    struct Case {
        const char* what;
        std::string note;
        bool restored;
    };
    const Case cases[] = {
        {"a note and its undo",
         R"([{"added_at":")" + ok + R"(","by":"assistant","text":"Ann prefers mornings"},{"added_at":")" + later +
             R"(","undoes":{"added_at":")" + ok + R"(","by":"assistant"}}])",
         true},
        {"a stamp that is no time", R"([{"added_at":"zzzz","text":"x"}])", false},
        {"a number for a stamp", R"([{"added_at":1767225600000,"text":"x"}])", false},
        {"a stamp a day ahead", R"([{"added_at":"2999-01-01T00:00:00.000Z","text":"x"}])", false},
        {"two entries with one stamp",
         R"([{"added_at":")" + ok + R"(","text":"x"},{"added_at":")" + ok + R"(","text":"y"}])", false},
        {"an author of no set", R"([{"added_at":")" + ok + R"(","by":"martian","text":"x"}])", false},
        {"a text and an undo at once",
         R"([{"added_at":")" + ok + R"(","text":"","undoes":{"added_at":")" + ok + R"(","by":"assistant"}}])", false},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        auto recorded = tool("ledger", {"record", source, c.what, "Ann", "2027-01-15"});
        ASSERT_EQ(status_of(recorded), 0) << recorded.text;
        ids.push_back(recorded.json["commitmentId"]);
        ASSERT_EQ(status_of(tool("sql", {source, "UPDATE commitment SET note = '" + c.note + "' WHERE id = '" +
                                                     ids.back() + "'"})),
                  0);
    }
    auto exported = tool("backup", {"export", source, (dir / "out").string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
    ASSERT_EQ(status_of(restored), 0) << restored.text;
    const auto passed = json::dump(restored.json["passed_over"]);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto held = tool("sql", {fresh, "SELECT note FROM commitment WHERE id = '" + ids[i] + "'"});
        if (cases[i].restored) {
            ASSERT_EQ(held.json.size(), 1u) << cases[i].what << ": " << passed;
            EXPECT_EQ(json::parse(held.json[0][0].get<std::string>()).value(), json::parse(cases[i].note).value())
                << cases[i].what;
        } else {
            EXPECT_EQ(held.json.size(), 0u) << cases[i].what;
            EXPECT_NE(passed.find(ids[i]), std::string::npos) << cases[i].what << ": " << passed;
        }
    }
}

// A store may hold a note list past its bound (one merged before lists were
// bounded): its archive restores the commitment with the list cut by the
// rule a sync applies, the same earliest notes a paired device keeps, and
// names each note left out. Each row: the notes the list holds past the
// bound, and whether the commitment is restored.
TEST(BackupTool, ANoteListPastItsBoundIsCutAsASyncCutsIt) {
    struct Case {
        const char* what;
        const char* extra;  // a last entry, beside thirty long notes
        bool restored;
        bool two_authors = false;  // every other long note the assistant's
    };
    const Case cases[] = {
        {"thirty long notes", "", true},
        {"and a later note by the assistant", R"(,{"added_at":"2026-12-01T11:00:00.000Z","by":"assistant","text":"x"})", true},
        {"and a stamp that is no time", R"(,{"added_at":"soon","text":"x"})", false},
        {"thirty long notes by two authors", "", true, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string source = (dir / "source").string(), fresh = (dir / "fresh").string(),
                          peer = (dir / "peer").string();
        for (const auto& d : {source, fresh, peer}) fs::create_directory(d);
        auto recorded = tool("ledger", {"record", source, "Send the report", "Ann", "2027-01-15"});
        ASSERT_EQ(status_of(recorded), 0) << recorded.text;
        const std::string id = recorded.json["commitmentId"];
        // Thirty notes of 9,000 letters each, a minute apart: past 256 KB.
        const std::string entry = c.two_authors ? "CASE WHEN n % 2 = 1 THEN json_object('added_at', {0}, 'by', "
                                                 "'assistant', 'text', {1}) ELSE json_object('added_at', {0}, 'text', {1}) END"
                                               : "json_object('added_at', {0}, 'text', {1})";
        const std::string fill = fmt::format(
            "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 29) "
            "UPDATE commitment SET note = substr((SELECT json_group_array({}) FROM i), 1, 10000000)",
            fmt::format(fmt::runtime(entry), "printf('2026-12-01T10:%02d:00.000Z', n)",
                        "printf('%02d ', n) || replace(hex(zeroblob(4500)), '0', 'n')"));
        ASSERT_EQ(status_of(tool("sql", {source, fill})), 0);
        if (*c.extra) {
            const std::string append =
                std::string("UPDATE commitment SET note = substr(note, 1, length(note) - 1) || '") + c.extra + "]'";
            ASSERT_EQ(status_of(tool("sql", {source, append})), 0);
        }
        ASSERT_GT(tool("sql", {source, "SELECT length(note) FROM commitment"}).json[0][0].get<std::int64_t>(),
                  256 * 1024);
        auto exported = tool("backup", {"export", source, (dir / "out").string()});
        ASSERT_EQ(status_of(exported), 0) << exported.text;
        auto restored = tool("backup", {"restore", fresh, exported.json["path"]});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        const auto passed = json::dump(restored.json["passed_over"]);
        auto held = tool("sql", {fresh, "SELECT note FROM commitment"});
        if (!c.restored) {
            EXPECT_EQ(held.json.size(), 0u) << c.what;
            EXPECT_NE(passed.find(id), std::string::npos) << c.what << ": " << passed;
            continue;
        }
        ASSERT_EQ(held.json.size(), 1u) << c.what << ": " << passed;
        const auto note = held.json[0][0].get<std::string>();
        EXPECT_LE(note.size(), 256u * 1024) << c.what;
        EXPECT_NE(note.find("\"27 n"), std::string::npos) << c.what;
        EXPECT_EQ(note.find("\"28 n"), std::string::npos) << c.what;
        for (const char* left : {"10:28:00.000Z \\\"28 n", "10:29:00.000Z \\\"29 n"})
            EXPECT_NE(passed.find(left), std::string::npos) << c.what << ": " << left << " in " << passed;
        // A paired device given the same store keeps the same notes.
        auto piped = tool("sync", {"pipe", source, peer});
        ASSERT_EQ(status_of(piped), 0) << piped.text;
        EXPECT_EQ(tool("sql", {peer, "SELECT note FROM commitment"}).json[0][0].get<std::string>(), note) << c.what;
    }
}

// A commitment restored with one change the ledger's rules refuse comes back
// with its other changes, naming only the refused one, as a sync refuses that
// row and keeps the commitment; a paired device then syncs it whole.
TEST(BackupTool, ARefusedChangeOfACommitmentIsLeftOutAloneAndNamed) {
    struct Case {
        const char* what;
        const char* damage;  // SET clause on the commitment's first change
    };
    const Case cases[] = {
        {"an author of no set", "changed_by = 'martian'"},
        {"a field no edit names", "field = 'colour'"},
        {"a time a year ahead", "changed_at = '2999-01-01T00:00:00.000Z'"},
        {"a wording past its bound", "old_value = printf('%.*c', 10001, 'x')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir source, fresh, peer, out;
        const std::string at = source.path().string();
        const std::string id = tool("ledger", {"record", at, "Send the photos", "Ann", "2027-01-15"}).json["commitmentId"];
        ASSERT_EQ(status_of(tool("ledger", {"edit", at, id, R"({"what":"Send the slides"})"})), 0);
        ASSERT_EQ(status_of(tool("ledger", {"edit", at, id, R"({"to_whom":"Ben"})"})), 0);
        const auto changes = tool("sql", {at, "SELECT id FROM commitment_history ORDER BY changed_at, id"}).json;
        ASSERT_GE(changes.size(), 2u) << json::dump(changes);
        const std::string bad = changes[0][0], good = changes[1][0];
        auto hurt = tool("sql", {at, fmt::format("UPDATE commitment_history SET {} WHERE id = '{}'", c.damage, bad)});
        ASSERT_EQ(status_of(hurt), 0) << hurt.text;
        auto exported = tool("backup", {"export", at, out.path().string()});
        ASSERT_EQ(status_of(exported), 0) << exported.text;
        auto restored = tool("backup", {"restore", fresh.path().string(), exported.json["path"]});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        const auto passed = json::dump(restored.json["passed_over"]);
        EXPECT_NE(passed.find(bad), std::string::npos) << passed;
        EXPECT_EQ(passed.find(good), std::string::npos) << passed;
        auto synced = sync_pipe(fresh, peer);
        ASSERT_EQ(status_of(synced), 0) << synced.text;
        EXPECT_TRUE(synced.json["a"]["whole"].get<bool>()) << synced.text;
        for (const TempDir* dir : {&fresh, &peer}) {
            const std::string held = dir->path().string();
            EXPECT_EQ(tool("sql", {held, "SELECT what, to_whom FROM commitment"}).json,
                      json::parse(R"([["Send the slides","Ben"]])").value())
                << held;
            const auto kept = tool("sql", {held, "SELECT id FROM commitment_history"}).json;
            EXPECT_EQ(kept.size(), changes.size() - 1) << held << ": " << json::dump(kept);
            EXPECT_EQ(json::dump(kept).find(bad), std::string::npos) << held;
        }
    }
}

// A message an archive lists under one conversation while its own
// conversation id is damaged is named among what the restore passed over,
// never left out without a word; the rest of the conversation arrives and
// syncs whole.
TEST(BackupTool, AMessageWhoseConversationIdIsDamagedIsNamedByTheRestore) {
    TempDir source;
    const std::string at = source.path().string();
    const auto thread = tool("chat", {"new", at, "Trip plans"});
    ASSERT_EQ(status_of(thread), 0) << thread.text;
    const std::string thread_id = thread.json["id"];
    ASSERT_EQ(status_of(tool("chat", {"append", at, thread_id, "user", "Where shall we go?"})), 0);
    ASSERT_EQ(status_of(tool("chat", {"append", at, thread_id, "assistant", "The coast."})), 0);
    const std::string kept = tool("sql", {at, "SELECT id FROM message WHERE role = 'user'"}).json[0][0];
    const std::string damaged_id = tool("sql", {at, "SELECT id FROM message WHERE role = 'assistant'"}).json[0][0];
    TempDir out;
    auto exported = tool("backup", {"export", at, out.path().string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    auto read = backup::zip::read_stored(as_bytes(read_file(exported.json["path"].get<std::string>())));
    ASSERT_TRUE(read.has_value()) << read.error();
    std::map<std::string, std::string> files;
    for (auto& [name, bytes] : *read) files[name] = as_text(bytes);
    const std::string chats = files.at("chats.json");
    const std::string held = fmt::format(R"("thread_id": "{}")", thread_id);
    for (const std::string& damage : std::vector<std::string>{"00000000-0000-4000-8000-0000000000ff", "chain", thread_id + "x"}) {
        SCOPED_TRACE(damage);
        // The assistant's reply, the second message, names the other id.
        std::string text = chats;
        const auto first = text.find(held);
        ASSERT_NE(first, std::string::npos) << text;
        const auto second = text.find(held, first + held.size());
        ASSERT_NE(second, std::string::npos) << text;
        text.replace(second, held.size(), fmt::format(R"("thread_id": "{}")", damage));
        ZipMaker zip;
        for (const auto& [name, bytes] : files) zip.add(name, name == "chats.json" ? text : bytes);
        TempDir files_dir, fresh, peer;
        const auto archive = files_dir / "x.zip";
        const auto bytes = zip.bytes();
        write_file(archive, std::string(bytes.begin(), bytes.end()));
        auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        const auto passed = json::dump(restored.json["passed_over"]);
        EXPECT_NE(passed.find(damaged_id), std::string::npos) << passed;
        EXPECT_EQ(passed.find(kept), std::string::npos) << passed;
        auto synced = sync_pipe(fresh, peer);
        ASSERT_EQ(status_of(synced), 0) << synced.text;
        EXPECT_TRUE(synced.json["a"]["whole"].get<bool>()) << synced.text;
        for (const TempDir* dir : {&fresh, &peer})
            EXPECT_EQ(tool("sql", {dir->path().string(), "SELECT id FROM message"}).json,
                      json::parse(fmt::format(R"([["{}"]])", kept)).value());
    }
}

// A record restored under an id sync would refuse for its table is left out
// and named, so the store keeps syncing whole with its paired device; the
// built-in assistant's word id, which sync never carries, is restored.
TEST(BackupTool, ARecordWhoseIdSyncRefusesIsLeftOutAndNamedAndSyncStaysWhole) {
    TempDir source, out;
    const std::string at = source.path().string();
    const std::string memory_id = tool("memory", {"remember", at, "Keeps bees"}).json["memoryId"];
    const std::string commitment_id =
        tool("ledger", {"record", at, "Send the photos", "Ann", "2027-01-15"}).json["commitmentId"];
    ASSERT_EQ(status_of(tool("ledger", {"edit", at, commitment_id, R"({"what":"Send the slides"})"})), 0);
    const auto thread = tool("chat", {"new", at, "Trip plans"});
    ASSERT_EQ(status_of(thread), 0) << thread.text;
    const std::string thread_id = thread.json["id"];
    ASSERT_EQ(status_of(tool("chat", {"append", at, thread_id, "user", "Where shall we go?"})), 0);
    ASSERT_EQ(status_of(tool("assistants", {"save", at, R"({"name":"Gardener","emoji":"G","systemPrompt":"Talk of plants","memory":true,"params":{}})"})), 0);
    ASSERT_EQ(status_of(tool("sql", {at, "UPDATE assistant SET system_prompt = 'Be brief' WHERE id = 'tolvar'"})), 0);
    const auto one = [&](const std::string& sql) { return tool("sql", {at, sql}).json[0][0].get<std::string>(); };
    const std::string version_id = one("SELECT id FROM memory_version"), message_id = one("SELECT id FROM message"),
                      change_id = one("SELECT id FROM commitment_history"),
                      assistant_id = one("SELECT id FROM assistant WHERE name = 'Gardener'");
    auto exported = tool("backup", {"export", at, out.path().string()});
    ASSERT_EQ(status_of(exported), 0) << exported.text;
    auto read = backup::zip::read_stored(as_bytes(read_file(exported.json["path"].get<std::string>())));
    ASSERT_TRUE(read.has_value()) << read.error();
    struct Case {
        std::string id, word, table;
        std::string left_out;  // what no longer arrives, by a query of the restored store
    };
    const Case cases[] = {
        {memory_id, "chain", "memory", "SELECT count(*) FROM memory"},
        {version_id, "v1", "memory_version", "SELECT count(*) FROM memory_version"},
        {thread_id, "trip", "thread", "SELECT count(*) FROM thread"},
        {message_id, "hello", "message", "SELECT count(*) FROM message"},
        {commitment_id, "photos", "commitment", "SELECT count(*) FROM commitment"},
        {change_id, "edit1", "commitment_history", "SELECT count(*) FROM commitment_history"},
        {assistant_id, "gardener", "assistant", "SELECT count(*) FROM assistant WHERE name = 'Gardener'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        ZipMaker zip;
        for (const auto& [name, bytes] : *read) {
            std::string text = as_text(bytes);
            for (auto pos = text.find(c.id); pos != std::string::npos; pos = text.find(c.id, pos + c.word.size()))
                text.replace(pos, c.id.size(), c.word);
            zip.add(name, text);
        }
        TempDir files, fresh, peer;
        const auto archive = files / "x.zip";
        const auto bytes = zip.bytes();
        write_file(archive, std::string(bytes.begin(), bytes.end()));
        auto restored = tool("backup", {"restore", fresh.path().string(), archive.string()});
        ASSERT_EQ(status_of(restored), 0) << restored.text;
        const auto passed = json::dump(restored.json["passed_over"]);
        EXPECT_NE(passed.find(fmt::format("{} is not a valid {} id", c.word, c.table)), std::string::npos) << passed;
        EXPECT_EQ(tool("sql", {fresh.path().string(), c.left_out}).json[0][0], 0) << passed;
        EXPECT_EQ(tool("sql", {fresh.path().string(), "SELECT system_prompt FROM assistant WHERE id = 'tolvar'"}).json[0][0],
                  "Be brief");
        // Each row on its own: a pipe that fails leaves the next rows to run.
        auto synced = sync_pipe(fresh, peer);
        EXPECT_EQ(status_of(synced), 0) << synced.text;
        if (status_of(synced) != 0) continue;
        EXPECT_TRUE(synced.json["a"]["whole"].get<bool>()) << synced.text;
        EXPECT_TRUE(synced.json["b"]["whole"].get<bool>()) << synced.text;
        const auto count = [&](const TempDir& dir, const char* sql) {
            return tool("sql", {dir.path().string(), sql}).json[0][0].get<int>();
        };
        for (const char* sql : {"SELECT count(*) FROM memory", "SELECT count(*) FROM thread",
                                "SELECT count(*) FROM commitment", "SELECT count(*) FROM commitment_history"})
            EXPECT_EQ(count(peer, sql), count(fresh, sql)) << sql;
    }
}

// A document read on one computer and synced to a second, restored from a
// backup on a new one: its words are found there as on the first, and once
// the new computer meets the second each holds the one set of its passages.
// A backup made on the second, which had the document's words but not its
// file, is named by the restore, and the document found once they meet.
TEST(BackupTool, ARestoredDocumentIsFoundByItsWords) {
    for (bool from_peer : {false, true}) {
        SCOPED_TRACE(from_peer ? "the archive made on the device it reached by sync" : "the archive made where it was read");
        TempDir reader, peer, to, work;
        write_file(work / "notes.md", "I like green tea. My sister is Ann.");
        write_file(work / "script.json", R"({"candidates":[],"discarded_count":0})");
        const auto document = tool_ok("memory ingest " + quoted_path(reader) + " " +
                                      shell_quote((work / "notes.md").string()) + " --scripted " +
                                      shell_quote((work / "script.json").string()))["document_id"]
                                  .get<std::string>();
        const auto search = [](const TempDir& dir) {
            return tool_ok("docs search " + quoted_path(dir) + " " + shell_quote("green tea"))["hits"].size();
        };
        ASSERT_NO_FATAL_FAILURE(whole_session(reader, peer, "the document reaches the peer"));
        const TempDir& from = from_peer ? peer : reader;
        ASSERT_EQ(search(from), 1u);
        const auto archive = tool_ok("backup export " + quoted_path(from) + " " + quoted_path(work))["path"].get<std::string>();
        const auto restored = tool_ok("backup restore " + quoted_path(to) + " " + shell_quote(archive));
        EXPECT_EQ(restored["documents"], 1);
        const auto passed = json::dump(restored["passed_over"]);
        EXPECT_EQ(passed.find("document " + document + ": its words could not be read") != std::string::npos, from_peer)
            << passed;
        EXPECT_EQ(search(to), from_peer ? 0u : 1u);
        ASSERT_NO_FATAL_FAILURE(whole_session(to, peer, "the new computer meets the peer"));
        for (const auto* dir : {&to, &peer}) {
            EXPECT_EQ(search(*dir), 1u);
            EXPECT_EQ(tool_sql(*dir, "SELECT count(*) FROM document_passage")[0][0].get<std::int64_t>(), 1);
        }
    }
}

// A document an older build read, whose passages it stored under random ids,
// synced to a second device; its backup restored on a new computer builds
// the passages from the file under the ids named by what they are. Once the
// three meet, each holds one row of each passage under the same id,
// whichever way the old ids sort beside the new; search finds the document
// once on each, and forgetting it on one leaves no passage anywhere.
TEST(BackupTool, PassagesAnOlderBuildMadeUnderRandomIdsAreOneWithTheRestoredOnes) {
    // The older build's ids, each a version-4 UUID, sorting before or after
    // every id made from a passage.
    for (const char* old_id : {"'00000000-0000-4000-8000-' || printf('%012d', n)",
                               "'ffffffff-ffff-4fff-bfff-' || printf('%012d', n)"}) {
        SCOPED_TRACE(old_id);
        TempDir older, peer, restored, work;
        std::string text = "I like green tea. My sister is Ann.";
        for (const char* topic : {"bees", "hives", "orchards"})
            for (int i = 0; i < 40; ++i) text += fmt::format("{}A line about {} number {}.", i ? " " : "\n\n", topic, i);
        write_file(work / "notes.md", text);
        write_file(work / "script.json", R"({"candidates":[],"discarded_count":0})");
        const auto document = tool_ok("memory ingest " + quoted_path(older) + " " +
                                      shell_quote((work / "notes.md").string()) + " --scripted " +
                                      shell_quote((work / "script.json").string()))["document_id"]
                                  .get<std::string>();
        tool_sql(older, fmt::format("UPDATE document_passage SET id = {}", old_id));
        const auto passages = tool_sql(older, "SELECT count(*) FROM document_passage")[0][0].get<std::int64_t>();
        ASSERT_GT(passages, 2);
        ASSERT_NO_FATAL_FAILURE(whole_session(older, peer, "the document reaches the peer"));
        const auto archive = tool_ok("backup export " + quoted_path(older) + " " + quoted_path(work))["path"].get<std::string>();
        EXPECT_EQ(tool_ok("backup restore " + quoted_path(restored) + " " + shell_quote(archive))["documents"], 1);
        const auto ids = [](const TempDir& dir) { return json::dump(tool_sql(dir, "SELECT id FROM document_passage ORDER BY id")); };
        ASSERT_NE(ids(restored), ids(older));
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(restored, peer, "the restored copy meets the peer"));
            ASSERT_NO_FATAL_FAILURE(whole_session(older, restored, "the older store meets the restored copy"));
            ASSERT_NO_FATAL_FAILURE(whole_session(peer, older, "the peer meets the older store"));
        }
        for (const auto* dir : {&older, &peer, &restored}) {
            EXPECT_EQ(tool_ok("docs search " + quoted_path(*dir) + " " + shell_quote("green tea"))["hits"].size(), 1u);
            EXPECT_EQ(tool_sql(*dir, "SELECT count(*) FROM document_passage")[0][0].get<std::int64_t>(), passages);
            EXPECT_EQ(ids(*dir), ids(older));
        }
        tool_ok("memory forget " + quoted_path(peer) + " source_document " + document);
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(peer, restored, "the forgetting reaches the restored copy"));
            ASSERT_NO_FATAL_FAILURE(whole_session(restored, older, "and the older store"));
        }
        for (const auto* dir : {&older, &peer, &restored}) {
            EXPECT_EQ(tool_sql(*dir, "SELECT count(*) FROM document_passage")[0][0].get<std::int64_t>(), 0);
            EXPECT_EQ(tool_ok("docs search " + quoted_path(*dir) + " " + shell_quote("green tea"))["hits"].size(), 0u);
        }
    }
}

}  // namespace
}  // namespace tolvar::testing
