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

// Polls until `done` holds or the limit passes.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; !done();
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (std::chrono::steady_clock::now() >= deadline) return false;
    return true;
}

// A quit while a Forget's clean-up runs stops it between its steps: the app
// exits cleanly with the record still pending, and the next start finishes it.
TEST_F(MemoryForgetCommands, AQuitDuringTheCleanUpExitsCleanlyAndTheNextStartPurges) {
    const auto gate = work.path() / "gate";
    start({{"TOLVAR_GATE_AT", "memory::forget::cleanup::started"}, {"TOLVAR_GATE_DIR", gate.string()}});
    const json::Value memory =
        ok("memory_remember", {{"content", "Keeps bees on the roof"}, {"kind", "assertion"}, {"requestId", "bees"}});
    ASSERT_TRUE(memory.is_string()) << memory;
    const json::Value record = ok("memory_forget", {{"entityKind", "memory"}, {"entityId", memory}});
    ASSERT_TRUE(record.is_string()) << record;
    ASSERT_TRUE(gate_entered(gate, std::chrono::seconds(20))) << app->output();

    client.reset();
    app->signal(SIGTERM);
    // Let the held step go only once the quit has asked the clean-up to stop.
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] {
        return app->output().find("a Forget's clean-up stops for the quit") != std::string::npos;
    })) << app->output();
    open_gate(gate);
    const auto status = app->wait_exit(std::chrono::seconds(15));
    ASSERT_TRUE(status) << app->output();
    EXPECT_EQ(*status, 0) << app->output();
    const std::string output = app->output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("did not stop at quit"), std::string::npos) << output;
    app.reset();

    auto result = [&] {
        auto conn = open_store();
        if (!conn) return std::string("no store");
        return conn->query_value<std::string>("SELECT verification_result FROM deletion_record WHERE id = ?1",
                                              record.get<std::string>())
            .value()
            .value_or("");
    };
    EXPECT_EQ(result(), "cleanup pending");
    start();
    EXPECT_EQ(result(), "purged") << app->output();
}

}  // namespace
}  // namespace tolvar::testing
