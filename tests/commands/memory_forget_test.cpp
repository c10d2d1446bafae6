// The Forget commands through the real app over the headless transport: the
// preview, the Forget answering after its purge while the clean-up finishes
// in the background, forgetting by source, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"

namespace tolvar::testing {
namespace {

using MemoryForgetCommands = RunningApp;

TEST_F(MemoryForgetCommands, PreviewForgetAndForgetBySource) {
    start();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    auto done = conn->exec(
        "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES "
        "('gpt', 'h1', 'brought from chatgpt talk', 'personal', 'p', 'ingested', 'x'), "
        "('gpt-bare', 'h2', 'brought from chatgpt', 'personal', 'p', 'ingested', 'x');"
        "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
        "('r1', 'gpt', 'v', 'm', 'x', 'completed');"
        "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, state) VALUES "
        "('c1', 'r1', 'gpt', '0:3', 'Owns a boat', 'accepted');"
        "INSERT INTO memory (id, kind, status, created_at) VALUES ('m1', 'assertion', 'active', 'x'), "
        "('m2', 'assertion', 'active', 'x');"
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, created_at) VALUES "
        "('v1', 'm1', 'Owns a boat', 'extraction', 'c1', 'x', 'x'), ('v2', 'm2', 'Likes tea', 'user_entry', NULL, 'x', "
        "'x');"
        "UPDATE memory SET current_version_id = 'v' || substr(id, 2)");
    ASSERT_TRUE(done) << done.error().text();

    auto preview = ok("memory_forget_preview", {{"entityKind", "memory"}, {"entityId", "m2"}});
    EXPECT_EQ(preview["will_remove"], json::Value::parse(R"([{"kind":"memory","id":"m2"},{"kind":"version","id":"v2"}])"));
    EXPECT_EQ(preview["document_stays"], nullptr);

    const json::Value record = ok("memory_forget", {{"entityKind", {{"memory", nullptr}}}, {"entityId", "m2"}});
    ASSERT_TRUE(record.is_string()) << record;
    EXPECT_EQ(conn->query_value<std::string>("SELECT status FROM memory WHERE id = 'm2'").value(), "deleted");
    // The clean-up runs after the answer; its end is the record's result.
    std::string result;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        result = conn->query_value<std::string>("SELECT verification_result FROM deletion_record WHERE id = ?1",
                                                record.get<std::string>())
                     .value()
                     .value_or("");
        if (result == "purged" || result == "residue found") break;
    }
    EXPECT_EQ(result, "purged");

    const json::Value source = ok("memory_forget_source", {{"source", "chatgpt"}});
    EXPECT_EQ(source["documents"], 1);
    ASSERT_EQ(source["deletionIds"].size(), 1u);
    EXPECT_EQ(conn->query_value<std::string>("SELECT group_concat(id || ':' || state) FROM (SELECT * FROM "
                                             "source_document ORDER BY id)")
                  .value(),
              "gpt:deleted,gpt-bare:ingested");
    EXPECT_EQ(conn->query_value<std::string>("SELECT status FROM memory WHERE id = 'm1'").value(), "deleted");

    struct Case {
        std::string command;
        json::Value args;
        std::string kind;
    } cases[] = {
        {"memory_forget", {{"entityKind", "memory"}, {"entityId", "m2"}}, "unknown_memory"},
        {"memory_forget_preview", {{"entityKind", "source_document"}, {"entityId", "gpt"}}, "unknown_document"},
        {"memory_forget", {{"entityKind", "candidate"}, {"entityId", "c1"}}, "unknown_candidate"},
        {"memory_forget", {{"entityKind", "commitment"}, {"entityId", "none"}}, "unknown_commitment"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args).value("kind", ""), c.kind) << c.args;
    EXPECT_FALSE(call("memory_forget", {{"entityKind", "thread"}, {"entityId", "x"}}).ok);
    EXPECT_FALSE(call("memory_forget_source", {{"source", "ChatGPT"}}).ok);
}

}  // namespace
}  // namespace tolvar::testing
