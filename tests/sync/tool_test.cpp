// The tool's sync verbs on two data folders, as a person would run them:
// enable, a page of changes as JSON, and that page applied to the other
// store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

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
    EXPECT_EQ(tool_sql(a, glob), json::Value::parse("[[79]]"));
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

// The texts of two memories: one taken from a document's proposal (edited
// when accepted), one typed and corrected with a reason.
struct TwoMemories {
    std::string taken, typed;
};

TwoMemories make_two_memories(const TempDir& dir, const TempDir& work) {
    const auto d = shell_quote(dir.path().string());
    const std::string text = "I like green tea. My sister is Ann.";
    write_file(work / "notes.md", text);
    write_file(work / "script.json",
               R"({"candidates":[{"proposed_content":"Likes green tea","source_span":"0:17"}],"discarded_count":0})");
    auto read = run_tool("memory ingest " + d + " " + shell_quote((work / "notes.md").string()) + " --scripted " +
                         shell_quote((work / "script.json").string()));
    EXPECT_EQ(read.status, 0) << read.text;
    const auto candidate = tool_sql(dir, "SELECT id FROM candidate")[0][0].get<std::string>();
    auto taken = run_tool("memory decide " + d + " " + candidate + " edit --edited 'Likes green tea a lot'");
    EXPECT_EQ(taken.status, 0) << taken.text;
    auto typed = run_tool("memory remember " + d + " 'My sister is Ann'");
    EXPECT_EQ(typed.status, 0) << typed.text;
    const auto typed_id = typed.json.value("memoryId", "");
    auto corrected = run_tool("memory correct " + d + " " + typed_id + " 'My sister is Anna' --reason 'Spelt wrong'");
    EXPECT_EQ(corrected.status, 0) << corrected.text;
    return {taken.json.value("memoryId", ""), typed_id};
}

// What an older build let into every text of a memory a person wrote or
// chose (its versions' wordings, its correction's reason, its proposal's
// texts): direction controls and marks that draw nothing, one beside a line
// break that stays.
void store_hidden_characters(const TempDir& dir) {
    tool_sql(dir, "UPDATE memory_version SET content = replace(content, 'Ann', 'Ann' || char(0x202E))");
    tool_sql(dir, "UPDATE memory_version SET content = content || char(0x2067) WHERE content LIKE 'Likes%'");
    tool_sql(dir, "UPDATE correction_event SET reason = 'Spelt' || char(0x200B) || ' wrong' || char(10) || "
                  "char(0x2066) || 'twice'");
    tool_sql(dir, "UPDATE candidate SET proposed_content = 'Likes green' || char(0x202E) || ' tea', accepted_content = "
                  "char(0x200F) || accepted_content");
    tool_sql(dir, "UPDATE memory_profile SET text = replace(text, 'Likes green tea a lot', 'Likes green tea a lot' || "
                  "char(0x2067))");
}

// Every text of the memories, with what names where each came from.
json::Value memory_texts(const TempDir& dir) {
    json::Value out = json::Value::object();
    out["versions"] = tool_sql(dir, "SELECT id, content FROM memory_version ORDER BY id");
    out["corrections"] = tool_sql(dir, "SELECT id, actor, reason FROM correction_event ORDER BY id");
    out["proposals"] = tool_sql(dir, "SELECT id, proposed_content, accepted_content FROM candidate ORDER BY id");
    return out;
}

// What says where each text came from and what it followed.
json::Value memory_links(const TempDir& dir) {
    json::Value out = json::Value::object();
    out["memories"] = tool_sql(dir, "SELECT id, kind, status, current_version_id, source, source_class FROM memory ORDER BY id");
    out["versions"] = tool_sql(dir, "SELECT id, memory_id, origin_kind, origin_ref, supersedes_version_id, effective_from, "
                                    "created_at, retired_at FROM memory_version ORDER BY id");
    out["corrections"] = tool_sql(dir, "SELECT id, memory_id, prior_version_id, occurred_at FROM correction_event ORDER BY id");
    out["proposals"] = tool_sql(dir, "SELECT id, source_document_id, source_span, state, resolved_at FROM candidate ORDER BY id");
    return out;
}

void expect_shown(const TempDir& dir, const TwoMemories& m) {
    EXPECT_EQ(tool_sql(dir, "SELECT content FROM memory_version WHERE memory_id = '" + m.typed + "' ORDER BY created_at"),
              json::Value::parse(R"([["My sister is Ann"], ["My sister is Anna"]])"));
    EXPECT_EQ(tool_sql(dir, "SELECT content FROM memory_version WHERE memory_id = '" + m.taken + "'"),
              json::Value::parse(R"([["Likes green tea a lot"]])"));
    EXPECT_EQ(tool_sql(dir, "SELECT reason FROM correction_event"), json::Value::parse(R"([["Spelt wrong\ntwice"]])"));
    EXPECT_EQ(tool_sql(dir, "SELECT proposed_content, accepted_content FROM candidate"),
              json::Value::parse(R"([["Likes green tea", "Likes green tea a lot"]])"));
}

// A store an older build wrote (version 74) with such texts: they never
// reached the peer, which refuses each by name. The upgrade makes them
// shown in place, by the rule text the app takes is made shown by, so each
// keeps its versions, its provenance and its history, and they travel as
// an edit made here would.
TEST(SyncTool, MemoryTextsStoredWithHiddenCharactersAreMadeShownOnUpgradeAndTravel) {
    TempDir a, b, work;
    const auto m = make_two_memories(a, work);
    ASSERT_EQ(sync_pipe(a, b).status, 0);
    const auto before = memory_links(a);
    store_hidden_characters(a);
    auto refused = sync_pipe(a, b);
    ASSERT_EQ(refused.status, 0) << refused.text;
    ASSERT_EQ(refused.json["b"]["refused"].size(), 5u) << refused.text;

    tool_sql(a, "PRAGMA user_version = 75");
    auto history = run_tool("memory history " + shell_quote(a.path().string()) + " " + m.typed);
    ASSERT_EQ(history.status, 0) << history.text;
    ASSERT_EQ(history.json.size(), 2u) << history.text;
    EXPECT_EQ(tool_sql(a, "PRAGMA user_version"), json::Value::parse("[[81]]"));
    expect_shown(a, m);
    // Nothing but the texts changed: every id, origin and link in the chain stays.
    EXPECT_EQ(memory_links(a), before);
    auto detail = run_tool("memory detail " + shell_quote(a.path().string()) + " " + m.typed);
    ASSERT_EQ(detail.status, 0) << detail.text;
    EXPECT_EQ(detail.json["provenance"]["origin"], "typed by you") << detail.text;
    // The profile the older build made from those texts quoted them.
    EXPECT_EQ(tool_sql(a, "SELECT instr(text, 'Likes green tea a lot') > 0, instr(text, char(0x2067)) FROM memory_profile"),
              json::Value::parse("[[1, 0]]"));

    auto carried = sync_pipe(a, b);
    ASSERT_EQ(carried.status, 0) << carried.text;
    EXPECT_TRUE(carried.json["a"]["whole"].get<bool>()) << carried.text;
    EXPECT_EQ(carried.json["b"]["refused"].size(), 0u) << carried.text;
    expect_shown(b, m);
    EXPECT_EQ(memory_texts(b), memory_texts(a));
}

// Both devices took the texts before the rule and both upgrade: each makes
// the same texts shown, and a session between them finds nothing to refuse
// and leaves both the same.
TEST(SyncTool, MemoryTextsBothDevicesHeldBeforeTheRuleAreTheSameOnBothOnceBothUpgrade) {
    TempDir a, b, work;
    const auto m = make_two_memories(a, work);
    ASSERT_EQ(sync_pipe(a, b).status, 0);
    for (const auto* dir : {&a, &b}) {
        // As a peer's rows are applied: stored without a change of their own.
        tool_sql(*dir, "UPDATE sync_ctx SET applying = 1");
        store_hidden_characters(*dir);
        tool_sql(*dir, "UPDATE sync_ctx SET applying = 0");
        tool_sql(*dir, "PRAGMA user_version = 75");
        ASSERT_EQ(run_tool("memory list " + shell_quote(dir->path().string())).status, 0);
        expect_shown(*dir, m);
    }
    auto run = sync_pipe(a, b);
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_TRUE(run.json["a"]["whole"].get<bool>()) << run.text;
    EXPECT_TRUE(run.json["b"]["whole"].get<bool>()) << run.text;
    EXPECT_EQ(memory_texts(b), memory_texts(a));
}

// An Undo on the device that refused the wording an edit replaced says so,
// in words, where it said storage failed; the device that holds it puts it
// back. Each case of the refusal as the tool's answer names it.
TEST(SyncTool, UndoOnADeviceWithoutTheEarlierWordingSaysItIsNotHere) {
    TempDir a, b;
    const auto dir_a = shell_quote(a.path().string()), dir_b = shell_quote(b.path().string());
    auto saved = run_tool("memory remember " + dir_a + " 'My sister is Ann'");
    ASSERT_EQ(saved.status, 0) << saved.text;
    const auto id = saved.json["memoryId"].get<std::string>();
    auto plain = run_tool("memory remember " + dir_a + " 'I live in Oslo'");
    ASSERT_EQ(plain.status, 0) << plain.text;
    tool_sql(a, "UPDATE memory_version SET content = 'My sister is ' || char(0x200B) || 'Ann' WHERE memory_id = '" + id + "'");
    ASSERT_EQ(run_tool("memory keep " + dir_a + " " + id + " 'My sister is Anna'").status, 0);
    auto first = sync_pipe(a, b);
    ASSERT_EQ(first.status, 0) << first.text;
    ASSERT_EQ(first.json["b"]["refused"].size(), 1u) << first.text;

    const auto refusal = [](const std::string& memory, const char* why) {
        return json::Value{{"kind", "no_earlier_wording"}, {"memory_id", memory}, {"why", why}};
    };
    auto here = run_tool("memory undo " + dir_b + " " + id);
    EXPECT_NE(here.status, 0) << here.text;
    EXPECT_EQ(here.json, refusal(id, "not_here")) << here.text;
    EXPECT_EQ(tool_sql(b, "SELECT content FROM memory_version WHERE memory_id = '" + id + "'"),
              json::Value::parse(R"([["My sister is Anna"]])"));
    const auto other = plain.json["memoryId"].get<std::string>();
    auto never = run_tool("memory undo " + dir_b + " " + other);
    EXPECT_EQ(never.json, refusal(other, "not_replaced")) << never.text;
    ASSERT_EQ(run_tool("memory keep " + dir_a + " " + other + " 'I live in Bergen'").status, 0);
    auto there = run_tool("memory undo " + dir_a + " " + other);
    ASSERT_EQ(there.status, 0) << there.text;
    auto twice = run_tool("memory undo " + dir_a + " " + other);
    EXPECT_EQ(twice.json, refusal(other, "undone")) << twice.text;
}

// The tool's apply names the page's peer and each change's maker by device
// ids: one with a byte that is not UTF-8, a control or a direction mark
// names no device. As the page's peer the whole page is refused in words;
// as a change's maker (a NUL among them) that row alone, named, and nothing
// of it is stored.
TEST(SyncTool, ApplyRefusesADeviceIdNoDeviceHasInWords) {
    TempDir a, b;
    std::string id_a, id_b;
    ASSERT_NO_FATAL_FAILURE(enable_with_thread(a, b, id_a, id_b));
    tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-000000000002', "
                "'U', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    auto page = run_tool("sync changes " + shell_quote(a.path().string()) + " 0 " + id_b);
    ASSERT_EQ(page.status, 0) << page.text;
    ASSERT_EQ(page.json["items"].size(), 2u) << page.text;
    write_file(b / "page.json", page.text);
    const auto apply = [&](const std::string& peer, const std::string& file) {
        return run_tool("sync apply " + shell_quote(b.path().string()) + " " + shell_quote(peer) + " " +
                        shell_quote((b / file).string()));
    };
    const auto stored = [&] {
        return tool_sql(b, "SELECT (SELECT count(*) FROM thread), (SELECT count(*) FROM sync_meta), (SELECT count(*) "
                           "FROM sync_log)");
    };
    const auto before = stored();
    for (const std::string peer : {"d\xff", "d\x01", "d\u202E"}) {
        auto refused = apply(peer, "page.json");
        EXPECT_NE(refused.status, 0) << refused.text;
        EXPECT_EQ(refused.json.value("kind", ""), "device_link") << refused.text;
        EXPECT_EQ(refused.json.value("code", ""), "bad_device_id") << refused.text;
        EXPECT_EQ(stored(), before);
        // Nor is a page of changes read out for it.
        auto asked = run_tool("sync changes " + shell_quote(a.path().string()) + " 0 " + shell_quote(peer));
        EXPECT_NE(asked.status, 0) << asked.text;
        EXPECT_EQ(asked.json.value("code", ""), "bad_device_id") << asked.text;
    }

    for (const std::string& maker : {std::string("d\0d", 3), std::string("d\x01"), std::string("d\u202E")}) {
        auto spoilt = page.json;
        for (auto& [lane, body] : spoilt["items"][0]["row"]["lanes"].items()) body["dev"] = maker;
        write_file(b / "spoilt.json", json::dump(spoilt));
        auto applied = apply(id_a, "spoilt.json");
        ASSERT_EQ(applied.status, 0) << applied.text;
        EXPECT_EQ(applied.json["refused"], 1) << applied.text;
        ASSERT_EQ(applied.json["refusals"].size(), 1u) << applied.text;
        EXPECT_EQ(applied.json["refusals"][0]["pk"], spoilt["items"][0]["row"]["pk"]) << applied.text;
        EXPECT_NE(applied.json["refusals"][0]["reason"].get<std::string>().find("device id"), std::string::npos)
            << applied.text;
        EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM sync_meta WHERE dev != '" + id_a + "'"), json::Value::parse("[[0]]"));
    }
    EXPECT_EQ(tool_sql(b, "SELECT title FROM thread"), json::Value::parse(R"([["U"]])"));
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

// A paired device whose clock reads far ahead (set wrong, or moved there by
// what it took from elsewhere) sends its changes stamped so. Each reading
// either carries the change or names what was refused, in every session
// after, and the other device's later changes still arrive.
TEST(SyncTool, AChangeStampedByAClockFarAheadIsTakenOrNamed) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    struct Case {
        const char* name;
        std::string clock;
    };
    const Case cases[] = {
        {"a day ahead", std::to_string((now_ms + 86'400'000) << 16)},
        {"two days ahead", std::to_string((now_ms + 2 * 86'400'000) << 16)},
        {"the year 2200", std::to_string(7258118400000LL << 16)},
        {"the most 64 bits hold, less the counter", std::to_string((INT64_MAX >> 16) << 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b;
        for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
        const auto memory = tool_ok("memory remember " + quoted_path(a) + " 'I row on Sundays'")["memoryId"].get<std::string>();
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
        tool_sql(a, "UPDATE sync_clock SET hlc = " + c.clock);
        tool_ok("memory correct " + quoted_path(a) + " " + memory + " 'I row on Saturdays'");
        const auto current = "SELECT v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id";
        for (int round = 0; round < 2; ++round) {
            const auto run = sync_pipe(a, b);
            ASSERT_EQ(run.status, 0) << run.text;
            const bool taken = tool_sql(b, current) == json::Value::parse(R"([["I row on Saturdays"]])");
            const bool named = !run.json["b"]["refused"].empty() && !run.json["a"]["whole"].get<bool>();
            EXPECT_TRUE(taken || named) << run.text;
        }
        tool_sql(b, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ("
                    "'00000000-0000-4000-8000-00000000c0d1', 'Later', '2026-12-02T10:00:00.000Z', "
                    "'2026-12-02T10:00:00.000Z')");
        const auto later = sync_pipe(b, a);
        ASSERT_EQ(later.status, 0) << later.text;
        EXPECT_EQ(tool_sql(a, "SELECT title FROM thread"), json::Value::parse(R"([["Later"]])")) << later.text;
    }
}

// A device whose clock ran two days ahead, then was put right, keeps its
// sync clock there. Dialling or answering, the session sets its clock back
// and stamps again what it wrote meanwhile: the chat renamed then reaches
// the other device, nothing is refused or said of a clock, and a change
// made after travels too.
TEST(SyncTool, AClockThatRanAheadIsSetBackAndWhatItWroteAndLaterChangesTravel) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string chat = "'00000000-0000-4000-8000-000000000001'";
    for (const bool a_dials : {true, false}) {
        SCOPED_TRACE(a_dials ? "A dials" : "A answers");
        TempDir a, b;
        std::string id_a, id_b;
        ASSERT_NO_FATAL_FAILURE(enable_with_thread(a, b, id_a, id_b));
        auto pipe = [&] { return a_dials ? sync_pipe(a, b) : sync_pipe(b, a); };
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the chat reaches B"));
        tool_sql(a, "UPDATE sync_clock SET hlc = " + std::to_string((now_ms + 2 * 86'400'000) << 16));
        tool_sql(a, "UPDATE thread SET title = 'Ahead' WHERE id = " + chat);

        const auto ahead = pipe();
        ASSERT_EQ(ahead.status, 0) << ahead.text;
        for (const char* side : {"a", "b"}) EXPECT_TRUE(ahead.json[side]["whole"].get<bool>()) << ahead.text;
        const auto said = [](const TempDir& d) { return tool_sql(d, "SELECT last_error FROM sync_peer")[0][0]; };
        for (const auto* dir : {&a, &b}) EXPECT_TRUE(said(*dir).is_null()) << json::dump(said(*dir));
        EXPECT_EQ(tool_sql(b, "SELECT title FROM thread"), json::Value::parse(R"([["Ahead"]])"));
        EXPECT_LT(tool_sql(a, "SELECT hlc >> 16 FROM sync_clock")[0][0].get<std::int64_t>(), now_ms + 86'400'000);

        tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-00000000c0d1', "
                    "'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
        tool_sql(a, "UPDATE thread SET title = 'Put right' WHERE id = " + chat);
        const auto later = pipe();
        ASSERT_EQ(later.status, 0) << later.text;
        for (const char* side : {"a", "b"}) EXPECT_TRUE(later.json[side]["whole"].get<bool>()) << later.text;
        EXPECT_EQ(tool_sql(b, "SELECT title FROM thread ORDER BY title"), json::Value::parse(R"([["Later"], ["Put right"]])"));
    }
}

// A device whose own clock once stood far ahead (set wrong, then set right)
// keeps that stamp: its change made then is refused by its paired device,
// named and never sent again, but a change it makes later, at the right
// time, still reaches the other device, and no stamp of its own keeps every
// later change of it out for good.
TEST(SyncTool, ADeviceWhoseOwnClockStoodFarAheadStillSendsItsLaterChanges) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::pair<const char*, std::string> cases[] = {
        {"within a day", std::to_string((now_ms + 86'400'000 - 60'000) << 16)},
        {"two days ahead", std::to_string((now_ms + 2 * 86'400'000) << 16)},
        {"the year 2200", std::to_string(7258118400000LL << 16)},
    };
    const auto thread = [](const char* n, const char* title) {
        return fmt::format("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-00000000c0{}', "
                           "'{}', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')",
                           n, title);
    };
    for (const auto& [name, clock] : cases) {
        SCOPED_TRACE(name);
        TempDir a, b;
        for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the first session"));
        tool_sql(a, "UPDATE sync_clock SET hlc = " + clock);
        tool_sql(a, thread("d1", "Made while ahead"));
        const auto first = sync_pipe(a, b);
        ASSERT_EQ(first.status, 0) << first.text;
        const bool taken = tool_sql(b, "SELECT count(*) FROM thread")[0][0].get<int>() == 1;
        EXPECT_TRUE(taken || !first.json["b"]["refused"].empty()) << first.text;
        const auto again = sync_pipe(a, b);
        ASSERT_EQ(again.status, 0) << again.text;
        EXPECT_EQ(again.json["a"]["sent"].get<int>(), 0) << "never sent again into the same refusal: " << again.text;
        tool_sql(a, thread("d2", "Made later"));
        const auto later = sync_pipe(a, b);
        ASSERT_EQ(later.status, 0) << later.text;
        EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM thread WHERE title = 'Made later'"), json::Value::parse("[[1]]"))
            << later.text;
    }
}
// Two devices' assistants each add a note to one commitment in the same
// millisecond: both devices keep both, each at a stamp of its own, and
// undoing one on A leaves the other in force on both.
TEST(SyncTool, TwoNotesOfOneAuthorInOneMillisecondAreBothKeptAndUndoneOneAtATime) {
    TempDir a, b;
    const auto pipe = "sync pipe " + shell_quote(a.path().string()) + " " + shell_quote(b.path().string());
    auto made = run_tool("ledger record " + shell_quote(a.path().string()) + " 'Send the report' Ann 2027-01-15");
    ASSERT_EQ(made.status, 0) << made.text;
    const auto id = made.json["commitmentId"].get<std::string>();
    ASSERT_EQ(run_tool(pipe).status, 0);
    for (auto [dir, text] : {std::pair{&a, "from a"}, std::pair{&b, "from b"}})
        tool_sql(*dir, "UPDATE commitment SET note = '[{\"added_at\":\"2026-12-02T10:00:00.000Z\",\"by\":\"assistant\","
                       "\"text\":\"" + std::string(text) + "\"}]' WHERE id = '" + id + "'");
    ASSERT_EQ(run_tool(pipe).status, 0);
    const auto both = json::Value::parse(
        R"([["[{\"added_at\":\"2026-12-02T10:00:00.000Z\",\"by\":\"assistant\",\"text\":\"from a\"},)"
        R"({\"added_at\":\"2026-12-02T10:00:00.001Z\",\"by\":\"assistant\",\"text\":\"from b\"}]"]])");
    EXPECT_EQ(tool_sql(a, "SELECT note FROM commitment"), both);
    EXPECT_EQ(tool_sql(b, "SELECT note FROM commitment"), both);
    const auto undo = [&](const TempDir& dir, int index) {
        return run_tool("ledger undo-note " + shell_quote(dir.path().string()) + " " + id + " " + std::to_string(index));
    };
    auto first = undo(a, 1);
    ASSERT_EQ(first.status, 0) << first.text;
    ASSERT_EQ(run_tool(pipe).status, 0);
    EXPECT_EQ(tool_sql(a, "SELECT note FROM commitment"), tool_sql(b, "SELECT note FROM commitment"));
    auto second = undo(b, 0);
    EXPECT_EQ(second.status, 0) << "the other note is still in force: " << second.text;
}

// A row a device stamped while its clock stood two days ahead: the paired
// device's own later change of that row must reach it once the clock is set
// back, so both end with the one title, never the row stamped ahead winning
// on its own device session after session.
TEST(SyncTool, APeersLaterChangeOfARowStampedAheadReachesTheAheadDevice) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string chat = "'00000000-0000-4000-8000-000000000001'";
    TempDir a, b;
    std::string id_a, id_b;
    ASSERT_NO_FATAL_FAILURE(enable_with_thread(a, b, id_a, id_b));
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the chat reaches B"));
    tool_sql(a, "UPDATE sync_clock SET hlc = " + std::to_string((now_ms + 2 * 86'400'000) << 16));
    tool_sql(a, "UPDATE thread SET title = 'Ahead' WHERE id = " + chat);
    ASSERT_EQ(sync_pipe(a, b).status, 0);
    tool_sql(b, "UPDATE thread SET title = 'Later on B' WHERE id = " + chat);
    for (int round = 0; round < 3; ++round) {
        const auto run = round % 2 ? sync_pipe(b, a) : sync_pipe(a, b);
        ASSERT_EQ(run.status, 0) << run.text;
    }
    const auto title = "SELECT title FROM thread";
    EXPECT_EQ(tool_sql(b, title), json::Value::parse(R"([["Later on B"]])"));
    EXPECT_EQ(tool_sql(a, title), tool_sql(b, title));
    const auto last = sync_pipe(a, b);
    ASSERT_EQ(last.status, 0) << last.text;
    for (const char* side : {"a", "b"}) EXPECT_TRUE(last.json[side]["whole"].get<bool>()) << last.text;
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// The profile every chat is given is the memories this store holds: a memory
// that arrives from the paired device joins it, a correction made there
// rewords it, one kept out of answers there leaves it and comes back with it,
// and one forgotten there leaves no word of it, wherever the forget met a
// correction made here.
TEST(SyncTool, TheProfileFollowsMemoriesThatArriveAreRewordedOrForgottenOnThePairedDevice) {
    TempDir a, b;
    for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
    const auto profile = [](const TempDir& dir) {
        const auto shown = tool_ok("memory profile " + quoted_path(dir));
        return shown.is_object() ? shown.value("text", "") : std::string();
    };
    const auto memory = tool_ok("memory remember " + quoted_path(a) + " 'I row on Sundays'")["memoryId"].get<std::string>();
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
    EXPECT_NE(profile(b).find("I row on Sundays"), std::string::npos) << profile(b);

    tool_ok("memory correct " + quoted_path(b) + " " + memory + " 'I row on Saturdays'");
    ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "the correction reaches A"));
    EXPECT_NE(profile(a).find("I row on Saturdays"), std::string::npos) << profile(a);
    EXPECT_EQ(profile(a).find("Sundays"), std::string::npos) << profile(a);

    // Kept out of answers on one device, it leaves the other's profile too, and comes back with it.
    tool_ok("memory private " + quoted_path(b) + " " + memory + " on");
    ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "kept out of answers on A too"));
    EXPECT_EQ(profile(a).find("Saturdays"), std::string::npos) << profile(a);
    tool_ok("memory private " + quoted_path(a) + " " + memory + " off");
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "back in answers on B"));
    EXPECT_NE(profile(b).find("I row on Saturdays"), std::string::npos) << profile(b);

    tool_ok("memory forget " + quoted_path(b) + " memory " + memory);
    tool_ok("memory correct " + quoted_path(a) + " " + memory + " 'I row at dawn'");
    for (int round = 0; round < 2; ++round) ASSERT_EQ(sync_pipe(a, b).status, 0);
    for (const auto* dir : {&a, &b}) {
        const auto words = tool_values(*dir, {"SELECT count(*) FROM memory_version WHERE content IS NOT NULL"});
        EXPECT_EQ(words[0], 0);
        for (const char* word : {"row", "Sundays", "Saturdays", "dawn"})
            EXPECT_EQ(profile(*dir).find(word), std::string::npos) << word << " in " << profile(*dir);
    }
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A chat's sampling setting from a paired device, at and past what a float
// holds, of another kind, or not a set of settings at all: at the range's end
// the chat is taken, anything else is refused alone and named by the setting
// in our words, never as this store's failure in the JSON reader's.
TEST(SyncTool, ASamplingSettingAtOrPastWhatAFloatHoldsIsTakenOrRefusedInOurWords) {
    struct Case {
        const char* params;
        const char* named;  // the start of the refusal's reason; none when taken
    };
    const Case cases[] = {
        {R"({"temperature":5})", nullptr},
        {R"({"temperature":1e-46})", nullptr},
        {R"({"temperature":3.4028234663852886e38})", "setting thread.temperature was not changed: must be between"},
        {R"({"temperature":3.4028235677973366e38})", "setting thread.temperature was not changed: is not a number"},
        {R"({"temperature":1.7976931348623157e308})", "setting thread.temperature was not changed: is not a number"},
        {R"({"top_p":-3.5e38})", "setting thread.top_p was not changed: is not a number"},
        {R"({"top_k":4294967296})", "setting thread.top_k was not changed: is not a number"},
        {R"({"temperature":"0.7"})", "setting thread.temperature was not changed: is not a number"},
        {R"({"min_p":[1]})", "setting thread.min_p was not changed: is not a number"},
        {R"([1])", "setting thread.params was not changed: are not sampling settings"},
        {R"(not json)", "setting thread.params was not changed: are not sampling settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        TempDir a, b;
        for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
        tool_sql(a, fmt::format("INSERT INTO thread (id, title, created_at, updated_at, params_json) VALUES ("
                                "'00000000-0000-4000-8000-000000000001', 'T', '2026-12-01T10:00:00.000Z', "
                                "'2026-12-01T10:00:00.000Z', {})",
                                shell_quote(c.params)));
        const auto run = sync_pipe(a, b);
        ASSERT_EQ(run.status, 0) << run.text;
        const auto& refused = run.json["b"]["refused"];
        if (!c.named) {
            EXPECT_TRUE(refused.empty()) << run.text;
            EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM thread"), json::Value::parse("[[1]]"));
            continue;
        }
        ASSERT_EQ(refused.size(), 1u) << run.text;
        EXPECT_TRUE(refused[0]["reason"].get<std::string>().starts_with(c.named)) << run.text;
        EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM thread"), json::Value::parse("[[0]]"));
    }
}

// Notes added to a commitment while the device's clock stood two days ahead
// leave history rows no later change rewrites: they must not keep every later
// session from being whole, nor leave the two devices with different
// histories for good.
TEST(SyncTool, HistoryRowsStampedAheadAreNotRefusedForGood) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    TempDir a, b;
    for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
    const auto commitment = tool_ok("ledger record " + quoted_path(a) + " 'Send the report' Sam 2027-01-20")["commitmentId"]
                                .get<std::string>();
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the commitment reaches B"));
    tool_sql(a, "UPDATE sync_clock SET hlc = " + std::to_string((now_ms + 2 * 86'400'000) << 16));
    for (const char* note : {"'First while ahead'", "'Second while ahead'"})
        tool_ok("ledger note " + quoted_path(a) + " " + commitment + " " + note);
    ASSERT_EQ(sync_pipe(a, b).status, 0);
    tool_ok("ledger note " + quoted_path(a) + " " + commitment + " 'Put right'");
    for (int round = 0; round < 3; ++round) ASSERT_EQ(sync_pipe(round % 2 ? b : a, round % 2 ? a : b).status, 0);
    const auto history = "SELECT count(*) FROM commitment_history";
    EXPECT_EQ(tool_sql(a, history), tool_sql(b, history));
    const auto last = sync_pipe(a, b);
    ASSERT_EQ(last.status, 0) << last.text;
    for (const char* side : {"a", "b"}) EXPECT_TRUE(last.json[side]["whole"].get<bool>()) << last.text;
}

// What a device wrote while its clock ran ahead and sync was off (a chat, its
// tag, a memory) carries dates past the other device's clock, and no stamp of
// its own says so: once the clock is put right and the two are paired, each
// such row still reaches the other device and the sessions end whole, never
// refused in every session for good.
TEST(SyncTool, RowsWrittenAheadWithSyncOffTravelOncePaired) {
    TempDir a, b;
    const std::string ahead = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+400 days')";
    const std::string chat = "'00000000-0000-4000-8000-000000000001'";
    tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES (" + chat + ", 'Made ahead', " + ahead +
                    ", " + ahead + ")");
    tool_sql(a, "INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES (" + chat + ", 'Trip', 'trip', " +
                    ahead + ")");
    tool_ok("memory remember " + quoted_path(a) + " 'I row on Sundays'");
    tool_sql(a, "UPDATE memory SET created_at = " + ahead);
    tool_sql(a, "UPDATE memory_version SET created_at = " + ahead + ", effective_from = " + ahead);
    for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
    for (int round = 0; round < 2; ++round) ASSERT_EQ(sync_pipe(a, b).status, 0);
    EXPECT_EQ(tool_sql(b, "SELECT title FROM thread"), json::Value::parse(R"([["Made ahead"]])"));
    EXPECT_EQ(tool_sql(b, "SELECT tag_key FROM thread_tag"), json::Value::parse(R"([["trip"]])"));
    EXPECT_EQ(tool_sql(b, "SELECT v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id"),
              json::Value::parse(R"([["I row on Sundays"]])"));
    const auto last = sync_pipe(a, b);
    ASSERT_EQ(last.status, 0) << last.text;
    for (const char* side : {"a", "b"}) EXPECT_TRUE(last.json[side]["whole"].get<bool>()) << last.text;
}

// A commitment's note made while the clock ran ahead and sync was off holds
// its time in the note list alone, in no column of its own: it too reaches
// the paired device once the two meet, at a time the other device takes,
// and the note made before it keeps its own time.
TEST(SyncTool, ANoteWrittenAheadWithSyncOffTravelsOncePaired) {
    TempDir a, b;
    const auto commitment = tool_ok("ledger record " + quoted_path(a) + " 'Send the report' Sam 2027-01-20")["commitmentId"]
                                .get<std::string>();
    const auto at = [](const char* shift) { return fmt::format("strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '{}')", shift); };
    tool_sql(a, fmt::format("UPDATE commitment SET note = json_array(json_object('added_at', {}, 'text', 'Called before'), "
                            "json_object('added_at', {}, 'text', 'Called ahead')) WHERE id = '{}'",
                            at("-1 minute"), at("+400 days"), commitment));
    const auto before = tool_sql(a, "SELECT json_extract(note, '$[0].added_at') FROM commitment");
    for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
    for (int round = 0; round < 2; ++round) ASSERT_EQ(sync_pipe(a, b).status, 0);
    const auto notes = "SELECT json_extract(e.value, '$.text'), json_extract(e.value, '$.added_at') FROM commitment, "
                       "json_each(commitment.note) e ORDER BY 1";
    const auto on_b = tool_sql(b, notes);
    ASSERT_EQ(on_b.size(), 2u) << json::dump(on_b);
    EXPECT_EQ(on_b, tool_sql(a, notes));
    EXPECT_EQ(on_b[1][0], "Called before");
    EXPECT_EQ(on_b[1][1], before[0][0]);
    EXPECT_EQ(tool_sql(b, "SELECT count(*) FROM commitment, json_each(commitment.note) e WHERE "
                          "json_extract(e.value, '$.added_at') > " + at("+1 day")),
              json::Value::parse("[[0]]"));
    const auto last = sync_pipe(a, b);
    ASSERT_EQ(last.status, 0) << last.text;
    for (const char* side : {"a", "b"}) EXPECT_TRUE(last.json[side]["whole"].get<bool>()) << last.text;
}

// A reply still being written (no finish yet) stays on its own device. When
// the paired device removes the question it answers, the removal takes the
// reply with it here too: no message is left under one that is gone, and the
// chat's path is not a lone answer with its question removed.
TEST(SyncTool, AQuestionRemovedOnThePeerTakesTheUnfinishedReplyUnderIt) {
    TempDir a, b;
    for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
    const auto thread = tool_ok("chat new " + quoted_path(a) + " Plain")["id"].get<std::string>();
    const auto first = tool_ok("chat append " + quoted_path(a) + " " + thread + " user First")["id"].get<std::string>();
    const auto second =
        tool_ok("chat append " + quoted_path(a) + " " + thread + " user Second --parent " + first)["id"].get<std::string>();
    tool_ok("chat append " + quoted_path(a) + " " + thread + " assistant 'Half a rep' --parent " + second);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the chat reaches B"));
    tool_ok("chat delete-subtree " + quoted_path(b) + " " + thread + " " + second);
    ASSERT_EQ(sync_pipe(b, a).status, 0);
    EXPECT_EQ(tool_sql(a, "PRAGMA foreign_key_check"), json::Value::array());
    EXPECT_EQ(tool_sql(a, "SELECT content FROM message ORDER BY n"), json::Value::parse(R"([["First"]])"));
    const auto path = tool_ok("chat path " + quoted_path(a) + " " + thread);
    ASSERT_EQ(path.size(), 1u) << json::dump(path);
    EXPECT_EQ(path[0]["content"], "First");
}

}  // namespace
}  // namespace tolvar::testing
