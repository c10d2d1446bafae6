// The memory commands through the real app over the headless transport, on
// its encrypted store: one app, first held in start-up (writers refused,
// the pure checks answering), then the remember,
// correct, detail and memory-home commands as one table of calls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using MemoryHomeCommands = RunningApp;

void plant_rows(db::Connection& conn, const std::string& sql) {
    auto done = conn.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

// The refusal text of an argument, up to its cause.
std::string argument_refusal(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

TEST_F(MemoryHomeCommands, StartUpThenEveryCommandAsATable) {
    TempDir gate;
    app = std::make_unique<AppProcess>(home.path(), work.path(),
                                       std::map<std::string, std::string>{
                                           {"TOLVAR_GATE_AT", "startup::job::before_publish"},
                                           {"TOLVAR_GATE_DIR", gate.path().string()},
                                           {"TOLVAR_GATE_TIMEOUT_MS", "60000"}});
    client.emplace(app->connect());
    ASSERT_TRUE(gate_entered(gate.path(), 20s)) << app->output();
    const json::Value blocked{{"kind", "write_blocked"}, {"reason", "Tolvar is still starting"}};
    EXPECT_EQ(refused("memory_remember", {{"content", "I like tea"}, {"kind", "preference"}, {"requestId", "r0"}}),
              blocked);
    EXPECT_EQ(refused("memory_set_use_in_answers", {{"memoryId", "m"}, {"useInAnswers", false}}), blocked);
    EXPECT_EQ(ok("memory_check_chit_chat", {{"content", "thanks"}}), true);
    EXPECT_EQ(ok("memory_check_tier1", {{"content", "card 4111 1111 1111 1111"}}), "payment_card_number");
    EXPECT_EQ(refused("skills_save", {{"draft", {{"assistantId", "tolvar"}, {"name", "Notes"}, {"instructions", "Short."}}}}),
              blocked);
    EXPECT_EQ(refused("skills_delete", {{"id", "s"}}), blocked);
    EXPECT_EQ(ok("skills_list")["skills"], json::Value::array());
    open_gate(gate.path());
    auto report = app->wait_until_started(*client);
    ASSERT_EQ(report["schema"]["kind"], "ok") << report;

    // An empty store: five zeros and empty lists.
    EXPECT_EQ(ok("memory_overview"), (json::Value{{"memories", 0}, {"documents", 0}, {"commitments", 0},
                                                  {"proposals", 0}, {"forgotten", 0}}));
    for (const auto& command : {"memory_documents", "memory_review_list", "memory_brought_sources"})
        EXPECT_EQ(ok(command), json::Value::array()) << command;

    const json::Value tea = ok("memory_remember", {{"content", "I like green tea"}, {"kind", "preference"},
                                                   {"requestId", "r1"}});
    ASSERT_TRUE(tea.is_string()) << tea;
    const json::Value uber = ok("memory_remember", {{"content", "Über den Wolken is my song"}, {"kind", "assertion"},
                                                    {"requestId", "r2"}});
    ASSERT_TRUE(uber.is_string()) << uber;
    const json::Value room =
        ok("memory_remember", {{"content", "The room is small"}, {"kind", "assertion"}, {"requestId", "r3"}});
    const json::Value edited = ok("memory_keep_edited_version", {{"memoryId", room}, {"content", "The room is tiny"},
                                                                 {"requestId", "r4"}});
    ASSERT_EQ(edited["replaced"], true) << edited;
    const json::Value corrected = ok("memory_correct", {{"memoryId", uber},
                                                        {"content", "Über den Wolken is my favourite song"},
                                                        {"kind", "assertion"},
                                                        {"effectiveFrom", "2026-01-01T00:00:00.000Z"},
                                                        {"reason", nullptr},
                                                        {"requestId", "r5"}});
    ASSERT_TRUE(corrected.is_string()) << corrected;

    auto history = ok("memory_history", {{"memoryId", uber}});
    ASSERT_EQ(history.size(), 2u) << history;
    EXPECT_FALSE(history[0]["retired_at"].is_null());
    EXPECT_EQ(history[1]["is_current"], true);

    struct Case {
        std::string command;
        json::Value args;
        bool ok;
        json::Value answer;  // a refusal as a string: part of its text; as one member: its kind
    };
    const std::vector<Case> cases{
        // Remember: a repeated request id answers the first memory; a sourced fact never.
        {"memory_remember", {{"content", "I like green tea"}, {"kind", "preference"}, {"requestId", "r1"}}, true, tea},
        {"memory_remember",
         {{"content", "Cites a paper"}, {"kind", "sourced_fact"}, {"requestId", "r1"}},
         false,
         {{"kind", "unsupported_memory_kind"}, {"requested_kind", "sourced_fact"}}},
        {"memory_remember",
         {{"content", "I LIKE GREEN TEA."}, {"kind", "preference"}, {"requestId", "r6"}},
         false,
         {{"kind", "duplicate"}}},
        // The checks before saving.
        {"memory_check_chit_chat", {{"content", "haha haha"}}, true, true},
        {"memory_check_chit_chat", {{"content", "hello there"}}, true, true},
        {"memory_check_chit_chat", {{"content", ""}}, true, false},
        {"memory_check_chit_chat", {{"content", "I live in Oslo"}}, true, false},
        {"memory_check_tier1", {{"content", "ordinary words"}}, true, nullptr},
        {"memory_check_duplicate", {{"content", "i like green tea"}}, true, tea},
        {"memory_check_duplicate", {{"content", "Owns a boat"}}, true, nullptr},
        {"memory_known_conflict", {{"content", "I like green tea!"}}, true, nullptr},
        {"memory_known_conflict",
         {{"content", "The room is big"}},
         true,
         {{"memoryId", room}, {"text", "The room is tiny"}, {"relation", "conflict"}}},
        // The same words kept again write nothing.
        {"memory_keep_edited_version",
         {{"memoryId", room}, {"content", "The room is tiny"}, {"requestId", "r7"}},
         true,
         {{"memoryId", room}, {"replaced", false}, {"already", true}}},
        {"memory_undo_replacement", {{"memoryId", room}}, true, room},
        {"memory_undo_replacement",
         {{"memoryId", room}},
         false,
         {{"detail", fmt::format("memory {} was restored by an Undo already", room.get<std::string>())},
          {"kind", "storage_failure"}}},
        {"memory_open_detail", {{"memoryId", "nope"}}, false, {{"kind", "unknown_memory"}, {"memory_id", "nope"}}},
        {"memory_relies_on", {{"versionId", corrected}}, true, json::Value::array()},
        {"memory_document_origin", {{"documentId", "nope"}}, true, nullptr},
        {"memory_usage", {{"memoryId", tea}}, true, {{"answers", 0}, {"last", nullptr}}},
        {"memory_changes_since", {{"since", 4102444800000}, {"limit", 10}}, true, json::Value::array()},
        {"ledger_events", {{"filter", "forgotten"}, {"limit", 0}}, true, json::Value::array()},
        // Bad arguments are refused before anything is read.
        {"memory_list", {{"source", "photo"}, {"limit", 30}}, false, argument_refusal("source", "memory_list")},
        {"memory_list", {{"kind", "opinion"}, {"limit", 30}}, false, argument_refusal("kind", "memory_list")},
        {"memory_list", json::Value::object(), false, "command memory_list missing required key limit"},
        {"memory_list", {{"limit", -1}}, false, argument_refusal("limit", "memory_list")},
        {"memory_list", {{"limit", 1.5}}, false, argument_refusal("limit", "memory_list")},
        {"memory_list", {{"limit", 4294967296}}, false, argument_refusal("limit", "memory_list")},
        {"memory_list", {{"before", "yesterday"}, {"limit", 30}}, false, argument_refusal("before", "memory_list")},
        {"memory_filter_counts", {{"source", "photo"}}, false, argument_refusal("source", "memory_filter_counts")},
        {"ledger_events", {{"filter", "kept"}, {"limit", 30}}, false, argument_refusal("filter", "ledger_events")},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.args << " → " << reply.value;
        if (c.answer.is_string() && !c.ok)
            EXPECT_TRUE(reply.value.is_string() &&
                        reply.value.get<std::string>().find(c.answer.get<std::string>()) != std::string::npos)
                << c.command << " " << c.args << " → " << reply.value;
        else if (!c.ok && c.answer.size() == 1)  // the kind alone, its fields vary
            EXPECT_EQ(reply.value.value("kind", ""), c.answer["kind"]) << c.command << " → " << reply.value;
        else
            EXPECT_EQ(reply.value, c.answer) << c.command << " " << c.args;
    }

    // The correction's version names its correction; the typed one none.
    EXPECT_TRUE(ok("memory_provenance", {{"versionId", corrected}})["correction_id"].is_string());
    const json::Value detail = ok("memory_open_detail", {{"memoryId", tea}});
    EXPECT_TRUE(ok("memory_provenance", {{"versionId", detail["version"]["version_id"]}})["correction_id"].is_null());
    EXPECT_FALSE(ok("memory_retrieve", {{"question", "green tea"}}).empty());

    // The word query folds the stored side in full.
    for (const auto* query : {"über", "ÜBER"}) {
        auto found = ok("memory_list", {{"query", query}, {"limit", 30}});
        ASSERT_EQ(found.size(), 1u) << query << found;
        EXPECT_EQ(found[0]["memoryId"], uber);
    }
    auto counts = ok("memory_filter_counts", {{"kind", "preference"}});
    EXPECT_EQ(counts, json::Value::parse(R"({"matching":1,"kinds":{"preference":1,"assertion":2,"sourcedFact":0},)"
                                         R"("sources":{"chat":0,"note":1,"document":0}})"));
    auto changes = ok("memory_changes_since", {{"since", 0}, {"limit", 10}});
    ASSERT_EQ(changes.size(), 3u) << changes;
    std::map<std::string, std::string> change_of;
    for (const auto& c : changes) change_of[c["memoryId"]] = c["change"];
    EXPECT_EQ(change_of[tea.get<std::string>()], "added");
    EXPECT_EQ(change_of[uber.get<std::string>()], "corrected");

    // A document with a candidate contradicting a memory, read over the store.
    auto conn = open_store();
    ASSERT_TRUE(conn);
    plant_rows(*conn,
          "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES "
          "('doc', 'h', 'notes.txt', 'personal', 'p', 'ingested', '2026-02-01T00:00:00.000Z');"
          "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
          "('run', 'doc', 'x', 'm', 'x', 'completed');"
          "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, state) "
          "VALUES ('c1', 'run', 'doc', '0:3', 'The room is big', 'pending');");
    conn.reset();
    auto review = ok("memory_review_list");
    ASSERT_EQ(review.size(), 1u) << review;
    EXPECT_EQ(review[0]["source"], "From document: notes.txt");
    EXPECT_EQ(review[0]["conflict"]["memoryId"], room);
    EXPECT_EQ(ok("memory_documents")[0]["leftToReview"], 1);
    auto set = ok("memory_set_use_in_answers", {{"memoryId", tea}, {"useInAnswers", false}});
    EXPECT_EQ(set["use_in_answers"], false) << set;
    EXPECT_EQ(ok("memory_overview")["proposals"], 1);
    auto ledger = ok("ledger_events", {{"filter", "remembered"}, {"limit", 2}});
    ASSERT_EQ(ledger.size(), 2u) << ledger;
    auto rest = ok("ledger_events",
                   {{"filter", {{"remembered", nullptr}}}, {"before", ledger[1]["at"]}, {"beforeId", ledger[1]["id"]},
                    {"limit", 30}});
    EXPECT_EQ(rest.size(), 1u) << rest;
}

// While an erase holds the store closed, every reading command answers that
// there is no store; the erase then finishes on a new, empty one.
TEST_F(MemoryHomeCommands, WhileAnEraseHoldsTheStoreEachAnswersStoreUnavailable) {
    TempDir gate;
    start({{"TOLVAR_GATE_AT", "erase::store_released"},
           {"TOLVAR_GATE_DIR", gate.path().string()},
           {"TOLVAR_GATE_TIMEOUT_MS", "60000"}});
    ASSERT_TRUE(ok("memory_remember", {{"content", "I like green tea"}, {"kind", "preference"}, {"requestId", "r1"}})
                    .is_string());
    const auto erase = client->send("data_wipe", {{"confirm", "ERASE"}, {"removeModels", false}});
    ASSERT_TRUE(gate_entered(gate.path(), 20s)) << app->output();
    const std::vector<std::pair<std::string, json::Value>> calls{
        {"memory_overview", json::Value::object()},
        {"memory_filter_counts", json::Value::object()},
        {"memory_list", {{"limit", 30}}},
        {"memory_documents", json::Value::object()},
        {"memory_review_list", json::Value::object()},
        {"memory_changes_since", {{"since", 0}, {"limit", 10}}},
        {"ledger_events", {{"filter", "remembered"}, {"limit", 30}}},
        {"memory_usage", {{"memoryId", "m"}}},
        {"memory_open_detail", {{"memoryId", "m"}}},
        {"memory_history", {{"memoryId", "m"}}},
    };
    for (const auto& [command, args] : calls)
        EXPECT_EQ(refused(command, args), (json::Value{{"kind", "store_unavailable"}})) << command;
    open_gate(gate.path());
    auto erased = client->wait(erase, 60s);
    ASSERT_TRUE(erased && erased->ok) << (erased ? erased->value : json::Value()) << app->output();
    ASSERT_EQ(app->wait_until_started(*client)["schema"]["kind"], "ok") << app->output();
    EXPECT_EQ(ok("memory_overview")["memories"], 0);
}

}  // namespace
}  // namespace tolvar::testing
