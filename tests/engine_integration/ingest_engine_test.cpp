// A document ingested from the shell with the tiny chat model doing the
// extraction through a running engine: the outcome, the run and its
// candidates as the store holds them, and an engine that cannot be reached
// failing the run with nothing written.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_harness.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

struct ChatForExtraction {
    static constexpr auto transport = EngineTransport::tcp;
    static void configure(engine::EngineConfig& config, const TinyModels& models, const std::filesystem::path&) {
        config.model = models.chat;
        config.jinja = true;
        config.ctx_size = 4096;
    }
};

class IngestEngine : public EngineTest<ChatForExtraction> {};

TEST_F(IngestEngine, TheModelProposesAndAnUnreachableEngineFailsTheRun) {
    TempDir dir;
    const std::string d = shell_quote(dir.path().string());
    const std::string document = "I moved to Lisbon in 2021. My sister Ana works at the harbour.\n";
    const auto file = dir.path() / "notes.txt";
    std::ofstream(file) << document;
    auto sql = [&](const std::string& statement) { return run_tool("sql " + d + " " + shell_quote(statement)).json; };

    // Nothing listens on port 1: the run fails and leaves no candidate or passage.
    const auto refused = run_tool("memory ingest " + d + " " + shell_quote(file.string()) + " --engine 1 key");
    EXPECT_NE(refused.status, 0) << refused.text;
    EXPECT_EQ(sql("SELECT group_concat(status) FROM extraction_run")[0][0], "failed");
    EXPECT_EQ(sql("SELECT (SELECT count(*) FROM candidate) + (SELECT count(*) FROM document_passage)")[0][0], 0);

    const auto client = EngineTest::client();
    const auto run = run_tool("memory ingest " + d + " " + shell_quote(file.string()) + " --engine " +
                              std::to_string(client.port) + " " + shell_quote(client.api_key));
    ASSERT_EQ(run.status, 0) << run.text << engine().log().substr(0, 2000);
    ASSERT_EQ(run.json["kind"], "ingested") << run.text;
    const auto row = sql("SELECT status, model_id, candidates_written, dropped_count FROM extraction_run WHERE id = '" +
                         run.json["extraction_run_id"].get<std::string>() + "'");
    EXPECT_EQ(row[0][0], "completed");
    EXPECT_EQ(row[0][1], "local");
    EXPECT_EQ(row[0][2], run.json["candidates_written"]);
    EXPECT_EQ(row[0][3], run.json["dropped_count"]);
    EXPECT_EQ(sql("SELECT count(*) FROM candidate WHERE state = 'pending'")[0][0], run.json["candidates_written"]);
    // Each candidate's span is a stretch of the document the model quoted.
    for (const auto& span : sql("SELECT source_span FROM candidate")) {
        const std::string text = span[0].get<std::string>();
        const auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        const std::size_t start = std::stoul(text.substr(0, colon)), end = std::stoul(text.substr(colon + 1));
        EXPECT_LT(start, end);
        EXPECT_LE(end, document.size());
    }
    EXPECT_EQ(sql("SELECT count(*) FROM document_passage")[0][0], 1);

    // A pasted conversation brought on the same engine (the windows are the
    // scripted tests' concern): read by the model, each proposal with its
    // known match or null.
    const std::string conversation = "User: My sister Ana works at the harbour in Lisbon.\nAssistant: Lovely.\n";
    const auto pasted = dir.path() / "conversation.txt";
    std::ofstream(pasted) << conversation;
    const auto brought = run_tool("memory bring " + d + " " + shell_quote(pasted.string()) + " --source claude --engine " +
                                  std::to_string(client.port) + " " + shell_quote(client.api_key));
    ASSERT_EQ(brought.status, 0) << brought.text << engine().log().substr(0, 2000);
    EXPECT_EQ(brought.json["conversation"], true) << brought.text;
    EXPECT_EQ(brought.json["skippedLines"], 0);
    EXPECT_EQ(brought.json["refusedLines"], 0);
    for (const auto& proposal : brought.json["proposals"]) {
        EXPECT_TRUE(proposal.contains("known")) << proposal;
        EXPECT_TRUE(proposal["candidateId"].is_string()) << proposal;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM extraction_run r JOIN source_document d ON d.id = r.source_document_id WHERE "
                  "d.origin LIKE 'brought from claude %' AND r.status = 'completed' AND r.model_id = 'local' AND "
                  "r.extractor_version = 'bring-1'")[0][0],
              1);
    EXPECT_NE(run_tool("memory bring " + d + " " + shell_quote(pasted.string()) + " --source notes").status, 0);
}

}  // namespace
}  // namespace tolvar::testing
