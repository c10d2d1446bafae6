// A backup restored where sync runs, through the tool as a person's steps
// go: on a new computer that then pairs (sync switched on before the restore
// or by the pairing), on the paired device itself, and beside edits a paired
// device made since the backup. A restored row is the row the other device
// holds, every later session goes through whole, nothing made since the
// backup is taken back, and what is made afterwards travels both ways.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "docx/zip_entry.h"
#include "records/checks.h"
#include "sync/kept_stamps.h"
#include "json.h"
#include "zip_maker.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace restore_synced {

namespace fs = std::filesystem;

ToolRun tool(const std::string& verb, const std::vector<std::string>& args) {
    std::string line = verb;
    for (const auto& a : args) line += " " + shell_quote(a);
    return run_tool(line);
}

json::Value sql(const std::string& dir, const std::string& statement) {
    auto run = tool("sql", {dir, statement});
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json;
}

json::Value ok(const std::string& verb, const std::vector<std::string>& args) {
    auto run = tool(verb, args);
    EXPECT_EQ(run.status, 0) << verb << ": " << run.text;
    return run.json;
}

// A device id pinned on a store, sorting before (or after) any id a store
// makes for itself, and never pinned before in this process: the session's
// keyring keeps a device's person key under its id, so an id pinned again by
// a later test would come with the key of the group an earlier test made.
std::string pinned_device_id(bool sorts_first) {
    static unsigned pinned = 0;
    ++pinned;
    return sorts_first ? fmt::format("{:032x}", pinned) : fmt::format("ffffffffffffffff{:016x}", pinned);
}

void pin_device_id(const std::string& dir, const std::string& id) {
    sql(dir, fmt::format("INSERT INTO device_link_pref (key, value) VALUES ('device_id', '{}')", id));
}

// A session that went through, refused nothing and cut nothing, both ways.
void whole(const std::string& a, const std::string& b, const std::string& label) {
    auto run = tool("sync", {"pipe", a, b});
    ASSERT_EQ(run.status, 0) << label << ": " << run.text;
    for (const char* side : {"a", "b"}) {
        EXPECT_TRUE(run.json[side]["whole"].get<bool>()) << label << ": " << run.text;
        EXPECT_EQ(run.json[side]["refused"].size(), 0u) << label << ": " << run.text;
    }
}

// Every column sync carries of the rows these tests make, as one text.
std::string synced_rows(const std::string& dir) {
    return json::dump(sql(
        dir,
        "SELECT (SELECT json_group_array(json_array(id, title, created_at, pinned)) FROM (SELECT * FROM thread ORDER BY "
        "id)), (SELECT json_group_array(json_array(id, thread_id, parent_id, authored_parent_id, fork, role, content, "
        "created_at, no_covering_memory, compare_answer)) FROM (SELECT * FROM message ORDER BY id)), (SELECT json_group_array(json_array(thread_id, tag, "
        "tag_key, created_at)) FROM (SELECT * FROM thread_tag ORDER BY thread_id, tag_key)), (SELECT "
        "json_group_array(json_array(alias, canonical, created_at)) FROM (SELECT * FROM person_alias ORDER BY alias)), "
        "(SELECT json_group_array(json_array(id, kind, status, use_in_answers, created_at, recorded_at, valid_from, "
        "source, valid_to, superseded_by, current_version_id)) FROM (SELECT * FROM memory ORDER BY id)), (SELECT "
        "json_group_array(json_array(id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
        "effective_from, created_at, retired_at)) FROM (SELECT * FROM memory_version ORDER BY id)), (SELECT "
        "json_group_array(json_array(id, what, to_whom, status, origin, recorded_at, direction, note)) FROM (SELECT * "
        "FROM commitment ORDER BY id)), (SELECT json_group_array(json_array(id, commitment_id, field, changed_at)) FROM "
        "(SELECT * FROM commitment_history ORDER BY id))"));
}

std::string export_of(const std::string& dir, const std::string& out) {
    auto written = ok("backup", {"export", dir, out});
    return written["path"].get<std::string>();
}

void restore(const std::string& dir, const std::string& archive) {
    auto restored = tool("backup", {"restore", dir, archive});
    ASSERT_EQ(restored.status, 0) << restored.text;
    EXPECT_EQ(restored.json["passed_over"].size(), 0u) << restored.text;
}

// A memory for each column sync carries that a restore would otherwise
// derive (from when the memory was made, or leave empty), held apart from
// that derivation as an older store's conversion or another writer leaves it.
struct OffDerivation {
    const char* column;
    const char* text;
    const char* set;  // statements parted by "; ", the memory's id as ?1
};
constexpr OffDerivation off_derivation[] = {
    // Converted from a store whose version took effect before the memory was made.
    {"valid_from", "Planted the orchard",
     "UPDATE memory_version SET effective_from = '2024-03-01T00:00:00.000Z' WHERE memory_id = ?1; "
     "UPDATE memory SET valid_from = '2024-03-01T00:00:00.000Z' WHERE id = ?1"},
    {"recorded_at", "Learned to prune", "UPDATE memory SET recorded_at = '2026-11-02T00:00:00.000Z' WHERE id = ?1"},
    {"valid_to", "Worked at the mill", "UPDATE memory SET valid_to = '2026-06-30T00:00:00.000Z' WHERE id = ?1"},
    {"superseded_by", "Has two hives",
     "UPDATE memory SET superseded_by = (SELECT m.id FROM memory m JOIN memory_version v ON v.id = "
     "m.current_version_id WHERE v.content = 'Keeps bees in the garden') WHERE id = ?1"},
};

std::string with_id(std::string statement, const std::string& id) {
    for (auto at = statement.find("?1"); at != std::string::npos; at = statement.find("?1", at))
        statement.replace(at, 2, "'" + id + "'");
    return statement;
}

// A chat with a question, its answer and an edited question (a fork), two
// tags, an alias and the memories above, on A, synced to B.
struct Paired {
    TempDir root;
    std::string a = (root / "a").string(), b = (root / "b").string(), out = (root / "out").string();
    std::string chat;
    std::vector<std::string> off_memories;  // in the order of off_derivation

    void SetUp() {
        for (const auto& d : {a, b, out}) fs::create_directory(d);
        chat = ok("chat", {"new", a, "Bees"})["id"].get<std::string>();
        const auto question = ok("chat", {"append", a, chat, "user", "When do bees swarm?"})["id"].get<std::string>();
        const auto answer = ok("chat", {"append", a, chat, "assistant", "In late spring."})["id"].get<std::string>();
        // Its flags as the answer step sets them: no memory covered it, and
        // it answered a comparison.
        sql(a, "UPDATE message SET finish = 'stop', no_covering_memory = 1, compare_answer = 1 WHERE id = '" + answer +
                   "'");
        ok("chat", {"edit", a, chat, question, "When do honey bees swarm?"});
        ok("chat", {"tags", a, chat, "garden", "bees"});
        sql(a, "INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('jo', 'Joanna', "
               "'2026-01-01T00:00:00.000Z', 'jo')");
        ok("memory", {"remember", a, "Keeps bees in the garden"});
        for (const auto& off : off_derivation) {
            off_memories.push_back(ok("memory", {"remember", a, off.text})["memoryId"].get<std::string>());
            const std::string set = with_id(off.set, off_memories.back());
            for (std::size_t from = 0, end; from < set.size(); from = end + 2) {
                end = std::min(set.find("; ", from), set.size());
                sql(a, set.substr(from, end - from));
            }
            ASSERT_EQ(sql(a, fmt::format("SELECT count(*) FROM memory WHERE id = '{}' AND {} IS NOT NULL",
                                         off_memories.back(), off.column)),
                      json::Value::parse("[[1]]"))
                << off.column;
        }
        const auto commitment = ok("ledger", {"record", a, "Send the report", "Ann", "2027-01-15"});
        ok("ledger", {"note", a, commitment["commitmentId"].get<std::string>(), "Called Ann"});
        ASSERT_NO_FATAL_FAILURE(whole(a, b, "the first sync"));
        ASSERT_EQ(synced_rows(a), synced_rows(b));
    }
};

// A's backup restored on a new store with sync off.
void restored_on_new(Paired& p, std::string& fresh) {
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    fresh = (p.root / "new").string();
    fs::create_directory(fresh);
    ASSERT_NO_FATAL_FAILURE(restore(fresh, export_of(p.a, p.out)));
}

// What is made on each side after the restore reaches the other.
void later_rows_travel(const std::string& x, const std::string& y, const std::string& label) {
    const auto from_x = ok("chat", {"new", x, "Made after, here"})["id"].get<std::string>();
    const auto from_y = ok("chat", {"new", y, "Made after, there"})["id"].get<std::string>();
    ok("chat", {"append", x, from_x, "user", "Still syncing?"});
    const auto memory_x = ok("memory", {"remember", x, "Learned here after the restore"})["memoryId"].get<std::string>();
    const auto memory_y = ok("memory", {"remember", y, "Learned there after the restore"})["memoryId"].get<std::string>();
    ASSERT_NO_FATAL_FAILURE(whole(x, y, label + ": after"));
    for (const auto& [dir, id] : {std::pair{y, from_x}, std::pair{x, from_y}})
        EXPECT_EQ(sql(dir, "SELECT count(*) FROM thread WHERE id = '" + id + "'"), json::Value::parse("[[1]]")) << label;
    for (const auto& [dir, id] : {std::pair{y, memory_x}, std::pair{x, memory_y}})
        EXPECT_EQ(sql(dir, "SELECT count(*) FROM memory WHERE id = '" + id + "'"), json::Value::parse("[[1]]")) << label;
    EXPECT_EQ(synced_rows(x), synced_rows(y)) << label;
}

// Each memory of off_derivation holds on `dir` the column it was set apart
// by as A holds it.
void off_columns_kept(const Paired& p, const std::string& dir) {
    for (std::size_t i = 0; i < std::size(off_derivation); ++i) {
        const auto query = fmt::format("SELECT {} FROM memory WHERE id = '{}'", off_derivation[i].column,
                                       p.off_memories[i]);
        EXPECT_EQ(sql(dir, query), sql(p.a, query)) << off_derivation[i].column;
    }
}

TEST(RestoreSynced, ABackupRestoredOnANewComputerOrOnThePeerKeepsSyncing) {
    struct Case {
        const char* name;
        bool sync_on_first;  // the new computer's sync switched on before the restore
        bool on_the_peer;    // restored on B itself, after A made more
    };
    const Case cases[] = {
        {"a new computer, sync on before the restore", true, false},
        {"a new computer, paired after the restore", false, false},
        {"the paired peer itself", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        std::string restored_on = (p.root / "new").string();
        fs::create_directory(restored_on);
        if (c.on_the_peer) {
            // Made on A since the last sync: a tag and a reply under the answer.
            ok("chat", {"tags", p.a, p.chat, "garden", "bees", "spring"});
            ok("chat", {"append", p.a, p.chat, "user", "And in autumn?"});
            restored_on = p.b;
        } else if (c.sync_on_first) {
            ok("sync", {"enable", restored_on});
        }
        ASSERT_NO_FATAL_FAILURE(restore(restored_on, export_of(p.a, p.out)));
        if (!c.on_the_peer) {
            ASSERT_NO_FATAL_FAILURE(off_columns_kept(p, restored_on));
            EXPECT_EQ(synced_rows(restored_on), synced_rows(p.a));
        }
        const std::string& other = c.on_the_peer ? p.a : p.b;
        const auto held = synced_rows(other);
        ASSERT_NO_FATAL_FAILURE(whole(restored_on, other, "the sync after the restore"));
        ASSERT_NO_FATAL_FAILURE(whole(other, restored_on, "and back"));
        // The device that held the rows already holds them as they were.
        EXPECT_EQ(synced_rows(other), held);
        EXPECT_EQ(synced_rows(restored_on), held);
        ASSERT_NO_FATAL_FAILURE(later_rows_travel(restored_on, other, c.name));
    }
}

// The paired device went on after the backup was made: the chat renamed, a
// tag taken off, a message added. The new computer restores the older backup
// and syncs, first with a device that has not heard of it yet and then a
// new empty one, which meets B with only the restored rows: what B did since
// stands on every device, as a restore of old rows must never beat a later
// edit or removal, wherever it meets it.
TEST(RestoreSynced, ARestoreNeverTakesBackWhatThePeerDidSinceTheBackup) {
    for (bool sync_on_first : {true, false}) {
        SCOPED_TRACE(sync_on_first ? "sync on before the restore" : "paired after the restore");
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const std::string fresh = (p.root / "new").string(), third = (p.root / "third").string(),
                          fourth = (p.root / "fourth").string();
        for (const auto& dir : {fresh, third, fourth}) fs::create_directory(dir);
        ASSERT_NO_FATAL_FAILURE(whole(p.b, third, "the third device joins"));
        const auto archive = export_of(p.a, p.out);
        sql(p.b, "UPDATE thread SET title = 'Honey bees'");
        ok("chat", {"tags", p.b, p.chat, "bees"});
        ok("chat", {"append", p.b, p.chat, "user", "How many in a swarm?"});
        sql(p.b, "DELETE FROM person_alias WHERE alias = 'jo'");
        if (sync_on_first) ok("sync", {"enable", fresh});
        ASSERT_NO_FATAL_FAILURE(restore(fresh, archive));
        // Used a little before it pairs: its clock is past B's edits now.
        ok("chat", {"new", fresh, "Made on the new computer"});
        ASSERT_NO_FATAL_FAILURE(whole(fresh, third, "the new computer with the third"));
        ASSERT_NO_FATAL_FAILURE(whole(fresh, fourth, "the new computer with the fourth"));
        ASSERT_NO_FATAL_FAILURE(whole(fourth, p.b, "the fourth with B"));
        ASSERT_NO_FATAL_FAILURE(whole(third, p.b, "the third with B"));
        ASSERT_NO_FATAL_FAILURE(whole(fresh, p.b, "the new computer with B"));
        for (const auto& dir : {fourth, third, fresh}) ASSERT_NO_FATAL_FAILURE(whole(p.b, dir, "from B again"));
        for (const auto& dir : {fresh, p.b, third, fourth}) {
            EXPECT_EQ(sql(dir, "SELECT title FROM thread WHERE id = '" + p.chat + "'"),
                      json::Value::parse(R"([["Honey bees"]])"));
            EXPECT_EQ(sql(dir, "SELECT tag_key FROM thread_tag"), json::Value::parse(R"([["bees"]])"));
            EXPECT_EQ(sql(dir, "SELECT count(*) FROM person_alias"), json::Value::parse("[[0]]"));
            EXPECT_EQ(sql(dir, "SELECT count(*) FROM message WHERE content = 'How many in a swarm?'"),
                      json::Value::parse("[[1]]"));
        }
        EXPECT_EQ(synced_rows(fresh), synced_rows(p.b));
        EXPECT_EQ(synced_rows(third), synced_rows(p.b));
        EXPECT_EQ(synced_rows(fourth), synced_rows(p.b));
    }
}

// The backup restored on the paired device itself after it deleted a chat,
// took a tag off and removed an alias: none of them comes back there alone
// (its deletion beats the row on every other device), each is named, and
// both devices still hold the same rows.
TEST(RestoreSynced, ARestoreOnThePeerBringsBackNothingItDeletedSince) {
    Paired p;
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    const auto second = ok("chat", {"new", p.a, "Wasps"})["id"].get<std::string>();
    ok("chat", {"append", p.a, second, "user", "Do wasps make honey?"});
    ASSERT_NO_FATAL_FAILURE(whole(p.a, p.b, "the second chat"));
    const auto archive = export_of(p.a, p.out);
    ASSERT_EQ(tool("chat", {"delete", p.b, second}).status, 0);
    ok("chat", {"tags", p.b, p.chat, "bees"});
    sql(p.b, "DELETE FROM person_alias WHERE alias = 'jo'");
    ASSERT_NO_FATAL_FAILURE(whole(p.b, p.a, "the deletions"));
    const auto held = synced_rows(p.b);

    auto restored = tool("backup", {"restore", p.b, archive});
    ASSERT_EQ(restored.status, 0) << restored.text;
    const auto passed = json::dump(restored.json["passed_over"]);
    for (const std::string& named : {"conversation " + second, std::string(R"(\"garden\")"), std::string("person jo")})
        EXPECT_NE(passed.find(named), std::string::npos) << named << " in " << passed;
    EXPECT_EQ(synced_rows(p.b), held);
    ASSERT_NO_FATAL_FAILURE(whole(p.b, p.a, "after the restore"));
    EXPECT_EQ(synced_rows(p.a), held);
    EXPECT_EQ(synced_rows(p.b), held);
}

// The chat on the peer holds one tag short of its most when the backup
// brings two more: the one made first is restored and the later one named,
// by when each was made and not by its name, the rule a sync then applies,
// so the two devices end holding the same tags.
TEST(RestoreSynced, TagsPastTheBoundOnAPeerKeepTheEarliestMade) {
    Paired p;
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    std::vector<std::string> list{"tags", p.a, p.chat};
    for (int i = 0; i < 18; ++i) list.push_back(fmt::format("t{:02}", i));
    ok("chat", list);
    ASSERT_NO_FATAL_FAILURE(whole(p.a, p.b, "eighteen tags"));
    list.push_back("zz");
    ok("chat", list);
    list.push_back("aa");
    ok("chat", list);
    list.back() = "mm";
    list[1] = p.b;
    list.erase(list.end() - 2);
    ok("chat", list);
    ASSERT_EQ(sql(p.b, "SELECT count(*) FROM thread_tag").dump(), "[[19]]");

    auto restored = tool("backup", {"restore", p.b, export_of(p.a, p.out)});
    ASSERT_EQ(restored.status, 0) << restored.text;
    const auto passed = json::dump(restored.json["passed_over"]);
    EXPECT_NE(passed.find(R"(\"aa\": a conversation can have at most 20 tags)"), std::string::npos) << passed;
    EXPECT_EQ(passed.find(R"(\"zz\")"), std::string::npos) << passed;
    EXPECT_EQ(sql(p.b, "SELECT count(*) FROM thread_tag WHERE tag_key = 'zz'").dump(), "[[1]]");
    // The tag B made after both gives way on B, by the same rule.
    for (const auto& [x, y] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
        auto run = tool("sync", {"pipe", x, y});
        ASSERT_EQ(run.status, 0) << run.text;
    }
    EXPECT_EQ(synced_rows(p.a), synced_rows(p.b));
    EXPECT_EQ(sql(p.a, "SELECT count(*) FROM thread_tag WHERE tag_key IN ('aa', 'zz')").dump(), "[[2]]");
    EXPECT_EQ(sql(p.b, "SELECT count(*) FROM thread_tag").dump(), "[[20]]");
}

// Changed on A after its last sync with B, then A's backup restored on the
// computer that replaces it: a memory reworded, a chat's tags changed (one
// taken off, one put on) and an alias pointed at another name. What the
// archive holds is the later change and stands on both once they meet,
// whichever way the two devices' ids sort, and both end holding one record.
TEST(RestoreSynced, ChangesTheBackupHoldsFromAfterTheLastSyncStandOnThePeer) {
    for (bool sorts_first : {true, false}) {
        const auto fresh_id = pinned_device_id(sorts_first);
        SCOPED_TRACE(fresh_id);
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const auto memory = sql(p.a, "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'")[0][0]
                                .get<std::string>();
        ok("memory", {"keep", p.a, memory, "Keeps three hives in the garden"});
        ok("chat", {"tags", p.a, p.chat, "garden", "hives"});
        sql(p.a, "UPDATE person_alias SET canonical = 'Jo March' WHERE alias = 'jo'");
        const std::string fresh = (p.root / "new").string();
        fs::create_directory(fresh);
        pin_device_id(fresh, fresh_id);
        ok("sync", {"enable", fresh});
        ASSERT_NO_FATAL_FAILURE(restore(fresh, export_of(p.a, p.out)));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(fresh, p.b, "they meet"));
        for (const auto& dir : {fresh, p.b}) {
            EXPECT_EQ(sql(dir, "SELECT v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id "
                               "WHERE m.id = '" + memory + "'"),
                      json::Value::parse(R"([["Keeps three hives in the garden"]])"));
            EXPECT_EQ(sql(dir, "SELECT tag_key FROM thread_tag ORDER BY tag_key"),
                      json::Value::parse(R"([["garden"],["hives"]])"));
            EXPECT_EQ(sql(dir, "SELECT canonical FROM person_alias"), json::Value::parse(R"([["Jo March"]])"));
        }
        EXPECT_EQ(synced_rows(fresh), synced_rows(p.b));
        EXPECT_EQ(synced_rows(fresh), synced_rows(p.a));
    }
}

// The memory A rewords after its last sync with B, and the tags and alias
// it changes, on a Paired setup; answers the memory's id.
std::string change_on_a_after_the_sync(const Paired& p) {
    const auto memory = sql(p.a, "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'")[0][0]
                            .get<std::string>();
    ok("memory", {"keep", p.a, memory, "Keeps three hives in the garden"});
    ok("chat", {"tags", p.a, p.chat, "garden", "hives"});
    sql(p.a, "UPDATE person_alias SET canonical = 'Jo March' WHERE alias = 'jo'");
    return memory;
}

std::string current_wording(const std::string& dir, const std::string& memory) {
    return json::dump(sql(dir, "SELECT v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id "
                               "WHERE m.id = '" + memory + "'"));
}

// A's backup, holding what A changed after its last sync, restored on the
// computer that replaces it while its sync is still off, which pairs with B
// only later. Meanwhile B renamed the chat and pointed the alias elsewhere
// after A had (so B's change is the later one), and the new computer reworded
// the commitment before pairing. Once they meet, each of those changes stands
// on both, whichever way the two devices' ids sort: the archive's stamps
// waited for sync to be switched on, and the edit made before it took none of
// them.
TEST(RestoreSynced, ABackupRestoredWithSyncOffKeepsItsStampsUntilItPairs) {
    for (bool sorts_first : {true, false}) {
        const auto fresh_id = pinned_device_id(sorts_first);
        SCOPED_TRACE(fresh_id);
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const auto memory = change_on_a_after_the_sync(p);
        const auto archive = export_of(p.a, p.out);
        sql(p.b, "UPDATE thread SET title = 'Honey bees'");
        sql(p.b, "UPDATE person_alias SET canonical = 'Joanna March' WHERE alias = 'jo'");
        const std::string fresh = (p.root / "new").string();
        fs::create_directory(fresh);
        pin_device_id(fresh, fresh_id);
        ASSERT_NO_FATAL_FAILURE(restore(fresh, archive));
        const auto commitment = sql(fresh, "SELECT id FROM commitment")[0][0].get<std::string>();
        ok("ledger", {"edit", fresh, commitment, R"({"what":"Send the final report"})"});
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(fresh, p.b, "they meet"));
        for (const auto& dir : {fresh, p.b}) {
            EXPECT_EQ(current_wording(dir, memory), R"([["Keeps three hives in the garden"]])");
            EXPECT_EQ(sql(dir, "SELECT tag_key FROM thread_tag ORDER BY tag_key"),
                      json::Value::parse(R"([["garden"],["hives"]])"));
            EXPECT_EQ(sql(dir, "SELECT title FROM thread"), json::Value::parse(R"([["Honey bees"]])"));
            EXPECT_EQ(sql(dir, "SELECT canonical FROM person_alias"), json::Value::parse(R"([["Joanna March"]])"));
            EXPECT_EQ(sql(dir, "SELECT what FROM commitment"), json::Value::parse(R"([["Send the final report"]])"));
        }
        EXPECT_EQ(sql(fresh, "SELECT dev FROM sync_meta WHERE tbl = 'commitment' AND lane = 'text' AND pk = '" +
                                 commitment + "'"),
                  json::Value::parse(fmt::format(R"([["{}"]])", fresh_id)));
        EXPECT_EQ(sql(fresh, "SELECT count(*) FROM sync_restored_stamp"), json::Value::parse("[[0]]"));
        EXPECT_EQ(synced_rows(fresh), synced_rows(p.b));
        ASSERT_NO_FATAL_FAILURE(later_rows_travel(fresh, p.b, "after the pairing"));
    }
}

// The stamps a restore keeps while sync is off go on through every door a
// restored store's rows leave by before it pairs: its own backup, restored on
// a third computer that pairs with B, and a second restore on the same store
// of the same archive, which keeps one stamp for each lane.
TEST(RestoreSynced, StampsKeptWhileSyncIsOffTravelOnInTheStoresOwnBackup) {
    for (bool restored_twice : {false, true}) {
        SCOPED_TRACE(restored_twice ? "restored twice on one store" : "through the restored store's backup");
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const auto memory = change_on_a_after_the_sync(p);
        const std::string fresh = (p.root / "new").string(), third = (p.root / "third").string(),
                          out = (p.root / "out2").string();
        for (const auto& dir : {fresh, third, out}) fs::create_directory(dir);
        const auto archive = export_of(p.a, p.out);
        ASSERT_NO_FATAL_FAILURE(restore(fresh, archive));
        const auto kept = sql(fresh, "SELECT count(*) FROM sync_restored_stamp")[0][0].get<std::int64_t>();
        EXPECT_GT(kept, 0);
        std::string pairs = fresh;
        if (restored_twice) {
            ASSERT_NO_FATAL_FAILURE(restore(fresh, archive));
            EXPECT_EQ(sql(fresh, "SELECT count(*) FROM sync_restored_stamp")[0][0].get<std::int64_t>(), kept);
        } else {
            ASSERT_NO_FATAL_FAILURE(restore(third, export_of(fresh, out)));
            pairs = third;
        }
        // An id that sorts first, which loses a tie of stamps to B.
        pin_device_id(pairs, pinned_device_id(true));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(pairs, p.b, "they meet"));
        for (const auto& dir : {pairs, p.b}) {
            EXPECT_EQ(current_wording(dir, memory), R"([["Keeps three hives in the garden"]])");
            EXPECT_EQ(sql(dir, "SELECT tag_key FROM thread_tag ORDER BY tag_key"),
                      json::Value::parse(R"([["garden"],["hives"]])"));
            EXPECT_EQ(sql(dir, "SELECT canonical FROM person_alias"), json::Value::parse(R"([["Jo March"]])"));
        }
        EXPECT_EQ(synced_rows(pairs), synced_rows(p.b));
        EXPECT_EQ(synced_rows(pairs), synced_rows(p.a));
    }
}

// A memory or a commitment forgotten on a store restored while its sync is
// off, before it pairs: the stamps the restore kept for what the forget
// cleared go at once, digests of the forgotten words with them, while the
// lanes it left alone keep theirs; once it pairs, the forget reaches B.
TEST(RestoreSynced, AForgetBeforePairingKeepsNoRestoredStampOfWhatItCleared) {
    struct Case {
        const char* kind;
        const char* target;   // the forgotten row's id
        const char* cleared;  // kept stamps of the lanes the forget clears, {0} the id
        const char* worded;   // its rows still holding words, {0} the id
    };
    const Case cases[] = {
        {"memory", "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'",
         "SELECT count(*) FROM sync_restored_stamp WHERE (tbl = 'memory_version' AND lane = 'content' AND pk IN "
         "(SELECT id FROM memory_version WHERE memory_id = '{0}')) OR (tbl = 'memory' AND pk = '{0}' AND lane = "
         "'state')",
         "SELECT count(*) FROM memory_version WHERE memory_id = '{0}' AND content IS NOT NULL"},
        {"commitment", "SELECT id FROM commitment",
         "SELECT count(*) FROM sync_restored_stamp WHERE (tbl = 'commitment' AND pk = '{0}' AND lane IN ('text', "
         "'note', 'status')) OR (tbl = 'commitment_history' AND lane = 'val' AND pk IN (SELECT id FROM "
         "commitment_history WHERE commitment_id = '{0}'))",
         "SELECT count(*) FROM commitment WHERE id = '{0}' AND (what IS NOT NULL OR note IS NOT NULL)"},
    };
    const auto untouched = "SELECT count(*) FROM sync_restored_stamp WHERE tbl = 'memory_version' AND lane = 'content' "
                           "AND pk IN (SELECT id FROM memory_version WHERE content = 'Learned to prune')";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Paired p;
        std::string fresh;
        ASSERT_NO_FATAL_FAILURE(restored_on_new(p, fresh));
        const auto id = sql(fresh, c.target)[0][0].get<std::string>();
        const auto cleared = fmt::format(fmt::runtime(c.cleared), id);
        ASSERT_GT(sql(fresh, cleared)[0][0].get<std::int64_t>(), 0);
        ASSERT_EQ(sql(fresh, untouched), json::Value::parse("[[1]]"));
        ok("memory", {"forget", fresh, c.kind, id});
        EXPECT_EQ(sql(fresh, cleared), json::Value::parse("[[0]]"));
        EXPECT_EQ(sql(fresh, untouched), json::Value::parse("[[1]]"));

        pin_device_id(fresh, pinned_device_id(true));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(fresh, p.b, "they meet"));
        for (const auto& dir : {fresh, p.b})
            EXPECT_EQ(sql(dir, fmt::format(fmt::runtime(c.worded), id)), json::Value::parse("[[0]]")) << dir;
        EXPECT_EQ(synced_rows(fresh), synced_rows(p.b));
    }
}

// A lane the restore writes otherwise than the archive holds it (an
// assistant's name with the spaces around it trimmed) takes no stamp from
// the archive: the paired device's row, stamped as it was synced, stands on
// both, so both hold one row rather than each its own under one stamp.
TEST(RestoreSynced, ALaneTheRestoreWritesOtherwiseTakesNoStampFromTheArchive) {
    for (bool sorts_first : {true, false}) {
        const auto fresh_id = pinned_device_id(sorts_first);
        SCOPED_TRACE(fresh_id);
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        ok("assistants", {"save", p.a, R"({"name":"Gardener","emoji":"G","systemPrompt":"Talk of plants","memory":true,"params":{}})"});
        sql(p.a, "UPDATE assistant SET name = '  Gardener  ' WHERE name = 'Gardener'");
        ASSERT_NO_FATAL_FAILURE(whole(p.a, p.b, "the assistant reaches B"));
        const std::string fresh = (p.root / "new").string();
        fs::create_directory(fresh);
        pin_device_id(fresh, fresh_id);
        ok("sync", {"enable", fresh});
        ASSERT_NO_FATAL_FAILURE(restore(fresh, export_of(p.a, p.out)));
        ASSERT_EQ(sql(fresh, "SELECT name FROM assistant WHERE builtin = 0"), json::Value::parse(R"([["Gardener"]])"));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(fresh, p.b, "they meet"));
        for (const auto& dir : {fresh, p.b})
            EXPECT_EQ(sql(dir, "SELECT name FROM assistant WHERE builtin = 0"), json::Value::parse(R"([["  Gardener  "]])"));
    }
}

// One backup restored on two new computers, each synced with B and then with
// each other: all three hold the same rows and keep syncing.
TEST(RestoreSynced, OneBackupRestoredOnTwoComputersEndsTheSameOnAllThree) {
    Paired p;
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    const auto archive = export_of(p.a, p.out);
    const auto held = synced_rows(p.b);
    const std::string first = (p.root / "first").string(), second = (p.root / "second").string();
    for (const auto& dir : {first, second}) {
        fs::create_directory(dir);
        ASSERT_NO_FATAL_FAILURE(restore(dir, archive));
        ASSERT_NO_FATAL_FAILURE(whole(dir, p.b, "with B"));
    }
    ASSERT_NO_FATAL_FAILURE(whole(first, second, "with each other"));
    for (const auto& dir : {first, second, p.b}) EXPECT_EQ(synced_rows(dir), held);
    ASSERT_NO_FATAL_FAILURE(later_rows_travel(first, second, "the two new computers"));
}

// One spelling of Joanna's alias, keyed as a write here keys it.
void add_jo(const std::string& dir, const char* alias, const char* made) {
    sql(dir, fmt::format("INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('{0}', 'Joanna', "
                         "'{1}', name_key('{0}'))",
                         alias, made));
}

// An alias the backup spells in another letter case than the store it is
// restored on is that store's alias, held or removed: the restore adds no
// second row of it, and a sync after it leaves both devices one row, in the
// spelling made first wherever it was made.
TEST(RestoreSynced, AnAliasSpelledInAnotherCaseIsOneRecordThroughARestore) {
    struct Case {
        const char* name;
        void (*on_b)(const std::string& a, const std::string& b);  // before the restore
        int held_after_restore;
        const char* aliases;  // [[alias, canonical, created_at]] both hold after
    };
    const Case cases[] = {
        {"held on the peer, made earlier there",
         [](const std::string&, const std::string& b) { add_jo(b, "JO", "2026-01-01T00:00:00.000Z"); }, 1,
         R"([["JO","Joanna","2026-01-01T00:00:00.000Z"]])"},
        {"held on the peer, made later there",
         [](const std::string&, const std::string& b) { add_jo(b, "jo", "2026-01-09T00:00:00.000Z"); }, 1,
         R"([["Jo","Joanna","2026-01-05T00:00:00.000Z"]])"},
        // Split off again by the people's own command, in another case
        // than it is stored, after a sync: the deletion stands.
        {"removed on the peer since the backup",
         [](const std::string& a, const std::string& b) {
             ASSERT_NO_FATAL_FAILURE(whole(a, b, "before the removal"));
             ok("people", {"unmerge", b, "JO"});
         },
         0, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string a = (root / "a").string(), b = (root / "b").string(), out = (root / "out").string();
        for (const auto& d : {a, b, out}) fs::create_directory(d);
        add_jo(a, "Jo", "2026-01-05T00:00:00.000Z");
        const auto archive = export_of(a, out);
        c.on_b(a, b);
        auto restored = tool("backup", {"restore", b, archive});
        ASSERT_EQ(restored.status, 0) << restored.text;
        EXPECT_EQ(sql(b, "SELECT count(*) FROM person_alias"), json::Value::array({json::Value::array({c.held_after_restore})}));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(b, a, fmt::format("round {}", round)));
        for (const auto& dir : {a, b})
            EXPECT_EQ(sql(dir, "SELECT alias, canonical, created_at FROM person_alias").dump(), c.aliases) << dir;
    }
}

// The archive at `path` written again with its sync.json's text made by
// `change` from the one the export wrote; every other file as it was.
std::string with_sync_file(const std::string& path, const std::string& to,
                           const std::function<std::string(std::string)>& change) {
    const auto bytes = read_file(path);
    const std::span<const std::uint8_t> archive{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    ZipMaker made;
    for (const char* name : {"README.md", "memories.json", "chats.json", "commitments.json", "people.json",
                             "assistants.json", "schedules.json", "sync.json"}) {
        auto entry = docx::read_entry(archive, name, 64u << 20);
        if (!entry) continue;
        made.add(name, std::string_view(name) == "sync.json" ? change(*entry) : *entry);
    }
    write_file(to, as_text(made.bytes()));
    return to;
}

// Every lane stamp the backup's sync.json holds set to one clock reading.
std::function<std::string(std::string)> every_stamp_at(std::string reading) {
    return [reading](std::string text) {
        auto held = json::Value::parse(text);
        for (auto& [table, rows] : held["stamps"]["rows"].items())
            for (auto& [pk, lanes] : rows.items())
                for (auto& [lane, stamp] : lanes.items()) stamp[0] = json::Value::parse(reading);
        return held.dump();
    };
}

// A memory reworded on A after the last sync, and A's backup: what each case
// of restored_with starts from, made once for its table, as making it is
// most of a case's runs of the tool. Each case meets a copy of B's folder.
struct Exported {
    Paired p;
    std::string memory, archive;

    void SetUp() {
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        memory = sql(p.a, "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'")[0][0]
                     .get<std::string>();
        ok("memory", {"keep", p.a, memory, "Keeps three hives in the garden"});
        archive = export_of(p.a, p.out);
    }
};

// A's backup restored on a new computer that then meets B: the reworded
// memory and what each device makes afterwards end the same on both.
void restored_with(const Exported& base, const std::function<std::string(std::string)>& change, bool sync_file_named) {
    TempDir root;
    const std::string b = (root / "b").string(), fresh = (root / "new").string();
    fs::copy(base.p.b, b, fs::copy_options::recursive);
    fs::create_directory(fresh);
    ok("sync", {"enable", fresh});
    const auto archive = with_sync_file(base.archive, (root / "crafted.zip").string(), change);
    auto restored = tool("backup", {"restore", fresh, archive});
    ASSERT_EQ(restored.status, 0) << restored.text;
    EXPECT_EQ(json::dump(restored.json["passed_over"]), sync_file_named ? R"(["sync.json"])" : "[]") << restored.text;
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(whole(fresh, b, "they meet"));
        ASSERT_NO_FATAL_FAILURE(whole(b, fresh, "they meet"));
    }
    EXPECT_EQ(sql(b, "SELECT v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id WHERE "
                     "m.id = '" + base.memory + "'"),
              json::Value::parse(R"([["Keeps three hives in the garden"]])"));
    EXPECT_EQ(synced_rows(fresh), synced_rows(b));
    ASSERT_NO_FATAL_FAILURE(later_rows_travel(fresh, b, "after the restore"));
    ok("memory", {"keep", fresh, base.memory, "Keeps four hives"});
    ASSERT_NO_FATAL_FAILURE(whole(fresh, b, "a later wording"));
    EXPECT_EQ(synced_rows(fresh), synced_rows(b));
}

// A backup's stamps that no clock of ours wrote, or a sync.json this build
// cannot read, cost the restored device no later change: either the stamps
// are taken and travel, or they are left out and the file is named.
TEST(RestoreSynced, ACraftedSyncFileLeavesBothDevicesTheSame) {
    struct Case {
        const char* name;
        std::function<std::string(std::string)> change;
        bool named;
    };
    const auto ahead_ms = [](std::int64_t ms) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return std::to_string((now + ms) << 16);
    };
    const Case cases[] = {
        {"as exported", [](std::string t) { return t; }, false},
        {"stamps a day ahead", every_stamp_at(ahead_ms(86'400'000)), false},
        {"stamps past what 64 bits hold", every_stamp_at("99999999999999999999999"), true},
        {"stamps below zero", every_stamp_at("-5"), true},
        {"not JSON", [](std::string) { return std::string(R"({"format":"tolvar-sync", no)"); }, true},
        {"nested past the reader's depth", [](std::string) { return std::string(100000, '[') + std::string(100000, ']'); },
         true},
        {"wrong digests",
         [](std::string t) {
             auto held = json::Value::parse(t);
             for (auto& [table, rows] : held["stamps"]["rows"].items())
                 for (auto& [pk, lanes] : rows.items())
                     for (auto& [lane, stamp] : lanes.items()) stamp[2] = "ffffffffffffffff";
             return held.dump();
         },
         false},
        {"unknown tables and lanes",
         [](std::string t) {
             auto held = json::Value::parse(t);
             held["stamps"]["rows"]["no_such_table"]["x"]["state"] = json::Value::parse(R"([1099511627776, 0, "aa"])");
             for (auto& [table, rows] : held["stamps"]["rows"].items())
                 for (auto& [pk, lanes] : rows.items())
                     lanes["no_such_lane"] = json::Value::parse(R"([1099511627776, 0, "aa"])");
             return held.dump();
         },
         false},
    };
    Exported base;
    ASSERT_NO_FATAL_FAILURE(base.SetUp());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(restored_with(base, c.change, c.named));
    }
}

// Stamps from a clock far ahead (two days, the year 2200, the most 64 bits
// hold) would move the new computer's clock past what its peer takes from a
// session, and every later change would stand nowhere else: they are left
// out and the file named, as is a sync.json whose stamps are of another shape.
TEST(RestoreSynced, StampsFarAheadOrOfTheWrongShapeNeverCostALaterChange) {
    struct Case {
        const char* name;
        std::function<std::string(std::string)> change;
        bool named;
    };
    const auto two_days_ahead = std::to_string(
        (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         2 * 86'400'000)
        << 16);
    const Case cases[] = {
        {"stamps two days ahead", every_stamp_at(two_days_ahead), true},
        {"stamps from the year 2200", every_stamp_at(std::to_string(7258118400000LL << 16)), true},
        {"stamps at the most 64 bits hold", every_stamp_at("9223372036854775807"), true},
        {"rows of the wrong type",
         [](std::string t) {
             auto held = json::Value::parse(t);
             held["stamps"]["rows"] = "rows";
             return held.dump();
         },
         true},
        {"a stamp without its digest",
         [](std::string t) {
             auto held = json::Value::parse(t);
             for (auto& [table, rows] : held["stamps"]["rows"].items())
                 for (auto& [pk, lanes] : rows.items())
                     for (auto& [lane, stamp] : lanes.items()) stamp = json::Value::array({stamp[0]});
             return held.dump();
         },
         true},
    };
    Exported base;
    ASSERT_NO_FATAL_FAILURE(base.SetUp());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_FATAL_FAILURE(restored_with(base, c.change, c.named));
    }
}

// A stamp or the device list of the wrong kind (a clock reading or a
// device's place given as a text, the list of devices as a text) is named
// as a stamp without its digest is, never left out without a word.
TEST(RestoreSynced, StampsOfTheWrongKindAreNamedAsStampsOfTheWrongShapeAre) {
    const auto every_stamp = [](std::size_t at, json::Value value) {
        return [at, value](std::string t) {
            auto held = json::Value::parse(t);
            for (auto& [table, rows] : held["stamps"]["rows"].items())
                for (auto& [pk, lanes] : rows.items())
                    for (auto& [lane, stamp] : lanes.items()) stamp[at] = value;
            return held.dump();
        };
    };
    const std::pair<const char*, std::function<std::string(std::string)>> cases[] = {
        {"a clock reading as a text", every_stamp(0, "12")},
        {"a device's place as a text", every_stamp(1, "0")},
        {"the devices as a text",
         [](std::string t) {
             auto held = json::Value::parse(t);
             held["stamps"]["devices"] = "devices";
             return held.dump();
         }},
    };
    Exported base;
    ASSERT_NO_FATAL_FAILURE(base.SetUp());
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NO_FATAL_FAILURE(restored_with(base, change, true));
    }
}

// A kept stamp is taken up to the bound a session holds a paired device's
// stamps to, and no further, a row's lane and a removal alike; what is left
// out is counted to be named.
TEST(RestoreSynced, AKeptStampIsTakenUpToTheBoundASessionHoldsAndNoFurther) {
    const std::int64_t now = 1'800'000'000'000;
    const auto at = [](std::int64_t ms) { return std::to_string(ms << 16); };
    const auto stamps = [&](std::int64_t ms) {
        return sync::kept_stamps::from_json(
            json::Value::parse(fmt::format(R"({{"devices": ["d"],
                "rows": {{"thread": {{"00000000-0000-4000-8000-000000000001": {{"meta": [{0}, 0, "aa"]}}}}}},
                "removed": {{"thread": {{"00000000-0000-4000-8000-000000000002": [{0}, 0]}}}}}})",
                                           at(ms))),
            now);
    };
    const auto bound = stamps(now + records::max_ahead_ms);
    EXPECT_EQ(bound.rows.size(), 1u);
    EXPECT_EQ(bound.removed.size(), 1u);
    EXPECT_EQ(bound.ahead, 0u);
    EXPECT_FALSE(bound.misshapen);
    const auto past = stamps(now + records::max_ahead_ms + 1);
    EXPECT_TRUE(past.rows.empty());
    EXPECT_TRUE(past.removed.empty());
    EXPECT_EQ(past.ahead, 2u);
    EXPECT_FALSE(past.misshapen);
}


// A stamp that does not read, in a row's lane or a removal, is counted as
// of another shape to be named, and taken with none of its neighbours lost:
// a device's place past the list, a device that is no text, a removal's
// clock as a text or below zero.
TEST(RestoreSynced, EveryStampThatDoesNotReadIsCountedAsOfAnotherShape) {
    const std::int64_t now = 1'800'000'000'000;
    const auto stamps = [&](std::string_view devices, std::string_view lane, std::string_view removal) {
        return sync::kept_stamps::from_json(
            json::Value::parse(fmt::format(R"({{"devices": {},
                "rows": {{"thread": {{"00000000-0000-4000-8000-000000000001": {{"meta": {}}}}}}},
                "removed": {{"thread": {{"00000000-0000-4000-8000-000000000002": {}}}}}}})",
                                           devices, lane, removal)),
            now);
    };
    const std::string at = std::to_string((now - 1000) << 16);
    const std::string lane = "[" + at + R"(, 0, "aa"])", removal = "[" + at + ", 0]";
    struct Case {
        const char* name;
        std::string devices, lane, removal;
        bool misshapen;
        std::size_t rows, removed;
    };
    const Case cases[] = {
        {"as written", R"(["d"])", lane, removal, false, 1, 1},
        {"a lane's device past the list", R"(["d"])", "[" + at + R"(, 1, "aa"])", removal, true, 0, 1},
        {"a device that is no text", R"(["d", 5])", lane, removal, true, 1, 1},
        {"a removal's clock as a text", R"(["d"])", lane, R"(["12", 0])", true, 1, 0},
        {"a removal's clock below zero", R"(["d"])", lane, "[-5, 0]", true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = stamps(c.devices, c.lane, c.removal);
        EXPECT_EQ(read.misshapen, c.misshapen);
        EXPECT_EQ(read.rows.size(), c.rows);
        EXPECT_EQ(read.removed.size(), c.removed);
        EXPECT_EQ(read.ahead, 0u);
    }
}

// A chat deleted on a store that restored a backup with sync off keeps no
// stamp of what it held (each with a digest of its words); the restored
// memories keep theirs.
TEST(RestoreSynced, AChatDeletedBeforePairingKeepsNoRestoredStampOfItsRows) {
    Paired p;
    std::string fresh;
    ASSERT_NO_FATAL_FAILURE(restored_on_new(p, fresh));
    const auto of_chat = fmt::format(
        "SELECT count(*) FROM sync_restored_stamp WHERE (tbl = 'thread' AND pk = '{0}') OR (tbl = 'message' AND pk IN "
        "(SELECT id FROM message WHERE thread_id = '{0}')) OR (tbl = 'thread_tag' AND substr(pk, 1, {1}) = '{0}')",
        p.chat, p.chat.size());
    const auto others = "SELECT count(*) FROM sync_restored_stamp WHERE tbl NOT IN ('thread', 'message', 'thread_tag')";
    const auto held = sql(fresh, of_chat)[0][0].get<std::int64_t>();
    ASSERT_GT(held, 3) << "the chat, its messages and its tags";
    const auto kept = sql(fresh, others);
    ASSERT_GT(kept[0][0].get<std::int64_t>(), 0);
    // The messages are gone with the chat: their keys are read first.
    const auto keys = sql(fresh, fmt::format("SELECT json_group_array(id) FROM message WHERE thread_id = '{}'", p.chat))[0][0]
                          .get<std::string>();
    ok("chat", {"delete", fresh, p.chat});
    // What stays of each is its removal, kept for switching sync on: a key
    // and a stamp, no digest.
    EXPECT_EQ(sql(fresh, fmt::format("SELECT count(*), count(*) FILTER (WHERE lane = '' AND digest = '') FROM "
                                     "sync_restored_stamp WHERE (tbl = 'thread' AND pk = '{0}') OR (tbl = 'message' AND "
                                     "pk IN (SELECT value FROM json_each('{1}'))) OR (tbl = 'thread_tag' AND substr(pk, "
                                     "1, {2}) = '{0}')",
                                     p.chat, keys, p.chat.size()))[0],
              json::Value::parse(fmt::format("[{0}, {0}]", 1 + json::Value::parse(keys).size() + 2)));
    EXPECT_EQ(sql(fresh, others), kept);
}

// A forget reads the kept stamps of the rows it changes and no others: a
// restored message edited by hand beforehand keeps its kept stamps through
// a forget of a memory (switching sync on stamps its lane as a change made
// here), and deleting its chat then drops them.
TEST(RestoreSynced, AForgetReadsOnlyTheKeptStampsOfTheRowsItChanges) {
    Paired p;
    std::string fresh;
    ASSERT_NO_FATAL_FAILURE(restored_on_new(p, fresh));
    const auto message = sql(fresh, fmt::format("SELECT id FROM message WHERE thread_id = '{}' ORDER BY n LIMIT 1", p.chat))[0][0]
                             .get<std::string>();
    const auto of_message = "SELECT count(*) FROM sync_restored_stamp WHERE tbl = 'message' AND pk = '" + message + "'";
    const auto held = sql(fresh, of_message);
    ASSERT_GT(held[0][0].get<std::int64_t>(), 0);
    sql(fresh, "UPDATE message SET content = 'Worded by hand' WHERE id = '" + message + "'");
    const auto memory = sql(fresh, "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'")[0][0]
                            .get<std::string>();
    ok("memory", {"forget", fresh, "memory", memory});
    EXPECT_EQ(sql(fresh, "SELECT count(*) FROM sync_restored_stamp WHERE tbl = 'memory' AND pk = '" + memory +
                             "' AND lane = 'state'"),
              json::Value::parse("[[0]]"));
    EXPECT_EQ(sql(fresh, of_message), held);
    ok("chat", {"delete", fresh, p.chat});
    EXPECT_EQ(sql(fresh, of_message + " AND lane != ''"), json::Value::parse("[[0]]"));
}

std::string sql_name(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Every table of the store (search indexes and sync's own tables among
// them), each row as JSON, for words that must be in none. The words hold
// no quote, backslash, comma or bracket, so they are found in a row's JSON only
// within one cell, and a blob's cell is its lower-case hex.
std::vector<std::string> tables_holding(const std::string& dir, const std::string& words) {
    EXPECT_EQ(words.find_first_of("'\"\\,[]"), std::string::npos) << words;
    // One process looks through every cell of every table: a process a
    // table, some ninety of them, was most of the time of the tests that ask.
    const auto columns = tool("sql", {dir, "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
                                           "WHERE m.type = 'table' ORDER BY m.name, c.cid"});
    std::vector<std::string> tables;
    std::string statement;
    for (const auto& row : columns.status == 0 ? columns.json : json::Value::array()) {
        const auto table = row[0].get<std::string>(), column = sql_name(row[1].get<std::string>());
        if (tables.empty() || tables.back() != table) {
            statement += fmt::format("{}(SELECT count(*) FROM {} WHERE 0", tables.empty() ? "SELECT " : "), ", sql_name(table));
            tables.push_back(table);
        }
        statement += fmt::format(" OR instr(CASE typeof({0}) WHEN 'blob' THEN lower(hex({0})) ELSE {0} END, '{1}') > 0",
                                 column, words);
    }
    const auto counts = tool("sql", {dir, statement + ")"});
    std::vector<std::string> found;
    if (columns.status == 0 && counts.status == 0 && counts.json.size() == 1 && counts.json[0].size() == tables.size()) {
        for (std::size_t i = 0; i < tables.size(); ++i)
            if (counts.json[0][i].get<std::int64_t>() > 0) found.push_back(tables[i]);
        return found;
    }
    // A table that cannot be read (a search index's own shadow that reads
    // only through it) stops the one statement: then each table on its own.
    for (const auto& row : sql(dir, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        const auto table = row[0].get<std::string>();
        const auto rows = tool("sql", {dir, "SELECT * FROM " + sql_name(table)});
        if (rows.status != 0) continue;
        if (json::dump(rows.json).find(words) != std::string::npos) found.push_back(table);
    }
    return found;
}

// A store that restored A's backup with its sync off and forgot a restored
// memory there, before it ever paired: forgotten and the same backup
// restored again, forgotten with another memory reworded first, or forgotten
// and this store's own backup restored on a third computer. Whichever store
// then pairs with B, the two end the same, the forget reaches B, its words
// are in no table of either, and nothing is refused.
enum class Then { restore_again, reword_first, own_backup_elsewhere };
void forgotten_before_pairing(const Then then) {
    {
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const std::string fresh = (p.root / "new").string(), third = (p.root / "third").string(),
                          out = (p.root / "out2").string();
        for (const auto& dir : {fresh, third, out}) fs::create_directory(dir);
        const auto archive = export_of(p.a, p.out);
        ASSERT_NO_FATAL_FAILURE(restore(fresh, archive));
        const auto memory = sql(fresh, "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'")[0][0]
                                .get<std::string>();
        if (then == Then::reword_first)
            ok("memory", {"keep", fresh, p.off_memories[1], "Learned to prune in the spring"});
        ok("memory", {"forget", fresh, "memory", memory});
        ASSERT_EQ(tables_holding(fresh, "Keeps bees"), std::vector<std::string>{});
        std::string pairs = fresh;
        if (then == Then::restore_again) {
            auto again = tool("backup", {"restore", fresh, archive});
            ASSERT_EQ(again.status, 0) << again.text;
            EXPECT_EQ(tables_holding(fresh, "Keeps bees"), std::vector<std::string>{}) << "a forget stands through a restore";
        } else if (then == Then::own_backup_elsewhere) {
            // The memory that took the forgotten one's place is named as not here.
            auto restored = tool("backup", {"restore", third, export_of(fresh, out)});
            ASSERT_EQ(restored.status, 0) << restored.text;
            pairs = third;
        }
        pin_device_id(pairs, pinned_device_id(true));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(pairs, p.b, "they meet"));
        for (const auto& dir : {pairs, p.b}) {
            SCOPED_TRACE(dir);
            EXPECT_EQ(tables_holding(dir, "Keeps bees"), std::vector<std::string>{});
            EXPECT_EQ(sql(dir, "SELECT count(*) FROM memory WHERE status != 'deleted' AND id = '" + memory + "'"),
                      json::Value::parse("[[0]]"));
        }
        if (then == Then::reword_first) {
            EXPECT_EQ(current_wording(p.b, p.off_memories[1]), R"([["Learned to prune in the spring"]])");
        }
        EXPECT_EQ(synced_rows(pairs), synced_rows(p.b));
        ASSERT_NO_FATAL_FAILURE(later_rows_travel(pairs, p.b, "after the pairing"));
    }
}

TEST(RestoreSynced, AMemoryForgottenOnARestoredStoreBeforeItPairsIsForgottenOnBoth) {
    for (const auto then : {Then::restore_again, Then::reword_first}) {
        SCOPED_TRACE(then == Then::restore_again ? "the same backup restored again" : "another memory reworded first");
        forgotten_before_pairing(then);
    }
}

TEST(RestoreSynced, AMemoryForgottenBeforePairingStaysForgottenThroughTheStoresOwnBackup) {
    forgotten_before_pairing(Then::own_backup_elsewhere);
}

// What a forget ended before the store ever paired travels in its own
// backup whichever way each store's sync stood: a commitment removed, a
// memory forgotten on a store whose sync was switched on alone before its
// backup (its stamps then the log's), and a memory restored on a third
// computer whose sync was on before the restore (the restore's own
// backfill). The third computer then pairs with B: the row is ended on
// both, its words in no table of either, and nothing is refused.
TEST(RestoreSynced, WhatAForgetEndedBeforePairingTravelsInTheOwnBackupWhicheverWaySyncStood) {
    struct Case {
        const char* label;
        const char* kind;
        const char* target;  // the forgotten row's id
        const char* words;   // in no table once forgotten
        const char* live;    // rows still live of {0}, the id
        bool fresh_synced, third_synced;
    };
    const Case cases[] = {
        {"a commitment removed", "commitment", "SELECT id FROM commitment", "Send the report",
         "SELECT count(*) FROM commitment WHERE id = '{0}' AND status != 'deleted'", false, false},
        {"sync switched on alone before the backup", "memory",
         "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'", "Keeps bees",
         "SELECT count(*) FROM memory WHERE id = '{0}' AND status != 'deleted'", true, false},
        {"the third computer's sync on before the restore", "memory",
         "SELECT memory_id FROM memory_version WHERE content = 'Keeps bees in the garden'", "Keeps bees",
         "SELECT count(*) FROM memory WHERE id = '{0}' AND status != 'deleted'", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const std::string fresh = (p.root / "new").string(), third = (p.root / "third").string(),
                          out = (p.root / "out2").string();
        for (const auto& dir : {fresh, third, out}) fs::create_directory(dir);
        ASSERT_NO_FATAL_FAILURE(restore(fresh, export_of(p.a, p.out)));
        const auto id = sql(fresh, c.target)[0][0].get<std::string>();
        ok("memory", {"forget", fresh, c.kind, id});
        if (c.fresh_synced) ok("sync", {"enable", fresh});
        ASSERT_EQ(tables_holding(fresh, c.words), std::vector<std::string>{});
        // An id that sorts first, which loses a tie of stamps to B.
        pin_device_id(third, pinned_device_id(true));
        if (c.third_synced) ok("sync", {"enable", third});
        auto restored = tool("backup", {"restore", third, export_of(fresh, out)});
        ASSERT_EQ(restored.status, 0) << restored.text;
        EXPECT_EQ(sql(third, fmt::format("SELECT count(*) FROM {} WHERE id = '{}' AND status = 'deleted'", c.kind, id)),
                  json::Value::parse("[[1]]"))
            << "held ended from the backup";
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(third, p.b, "they meet"));
        for (const auto& dir : {third, p.b}) {
            SCOPED_TRACE(dir);
            EXPECT_EQ(tables_holding(dir, c.words), std::vector<std::string>{});
            EXPECT_EQ(sql(dir, fmt::format(fmt::runtime(c.live), id)), json::Value::parse("[[0]]"));
        }
        EXPECT_EQ(synced_rows(third), synced_rows(p.b));
        ASSERT_NO_FATAL_FAILURE(later_rows_travel(third, p.b, "after the pairing"));
    }
}

// A store that restored A's backup with its sync off changes what the
// backup brought before it ever pairs: a chat deleted, a tag taken off, a
// question edited, a commitment removed, a branch of a chat deleted, an
// alias unmerged, an assistant deleted. Once it pairs with B, which held
// every row, B holds the change, the two end the same, nothing comes back
// and nothing is refused.
TEST(RestoreSynced, WhatAStoreChangedWithSyncOffBeforePairingStandsOnThePeer) {
    struct Case {
        const char* label;
        std::function<void(const std::string& dir, const std::string& chat)> change;
        const char* held;      // of {0}, the chat, on both once they meet
        const char* expected;  // what `held` reads
        std::function<void(const std::string& a)> before = {};  // made on A and synced before the backup
    };
    const Case cases[] = {
        {"a chat deleted", [](const std::string& dir, const std::string& chat) { ok("chat", {"delete", dir, chat}); },
         "SELECT (SELECT count(*) FROM thread WHERE id = '{0}') + (SELECT count(*) FROM message WHERE thread_id = "
         "'{0}') + (SELECT count(*) FROM thread_tag WHERE thread_id = '{0}')",
         "[[0]]"},
        {"a tag taken off", [](const std::string& dir, const std::string& chat) { ok("chat", {"tags", dir, chat, "garden"}); },
         "SELECT json_group_array(tag_key) FROM (SELECT tag_key FROM thread_tag WHERE thread_id = '{0}' ORDER BY tag_key)",
         R"([["[\"garden\"]"]])"},
        {"a question edited",
         [](const std::string& dir, const std::string& chat) {
             const auto question = sql(dir, fmt::format("SELECT id FROM message WHERE thread_id = '{}' ORDER BY n LIMIT 1",
                                                        chat))[0][0].get<std::string>();
             ok("chat", {"edit", dir, chat, question, "When do bumble bees swarm?"});
         },
         "SELECT count(*) FROM message WHERE thread_id = '{0}' AND content = 'When do bumble bees swarm?'", "[[1]]"},
        {"a commitment removed",
         [](const std::string& dir, const std::string&) {
             ok("memory", {"forget", dir, "commitment", sql(dir, "SELECT id FROM commitment")[0][0].get<std::string>()});
         },
         "SELECT count(*) FROM commitment WHERE status != 'deleted'", "[[0]]"},
        {"a branch deleted",
         [](const std::string& dir, const std::string& chat) {
             const auto answer = sql(dir, fmt::format("SELECT id FROM message WHERE thread_id = '{}' AND role = "
                                                      "'assistant'", chat))[0][0].get<std::string>();
             ok("chat", {"delete-subtree", dir, chat, answer});
         },
         "SELECT count(*) FROM message WHERE thread_id = '{0}' AND role = 'assistant'", "[[0]]"},
        {"an alias unmerged", [](const std::string& dir, const std::string&) { ok("people", {"unmerge", dir, "jo"}); },
         "SELECT count(*) FROM person_alias WHERE alias_key = 'jo'", "[[0]]"},
        {"an assistant deleted",
         [](const std::string& dir, const std::string&) {
             ok("assistants",
                {"delete", dir, sql(dir, "SELECT id FROM assistant WHERE name = 'Gardener'")[0][0].get<std::string>()});
         },
         "SELECT count(*) FROM assistant WHERE name = 'Gardener'", "[[0]]",
         [](const std::string& a) {
             ok("assistants", {"save", a, R"({"name":"Gardener","emoji":"G","systemPrompt":"Talk of plants","memory":true,"params":{}})"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Paired p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        if (c.before) {
            c.before(p.a);
            ASSERT_NO_FATAL_FAILURE(whole(p.a, p.b, "made before the backup"));
        }
        const std::string fresh = (p.root / "new").string();
        fs::create_directory(fresh);
        ASSERT_NO_FATAL_FAILURE(restore(fresh, export_of(p.a, p.out)));
        c.change(fresh, p.chat);
        const auto held = fmt::format(fmt::runtime(c.held), p.chat);
        ASSERT_EQ(json::dump(sql(fresh, held)), c.expected) << "made here";
        pin_device_id(fresh, pinned_device_id(true));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole(fresh, p.b, "they meet"));
        for (const auto& dir : {fresh, p.b}) EXPECT_EQ(json::dump(sql(dir, held)), c.expected) << dir;
        EXPECT_EQ(synced_rows(fresh), synced_rows(p.b));
        ASSERT_NO_FATAL_FAILURE(later_rows_travel(fresh, p.b, "after the pairing"));
    }
}

}  // namespace restore_synced
}  // namespace tolvar::testing
