// The chat-export import run on a real store with a scripted extractor: both
// export forms into one transcript and its candidates, the counts the page
// polls, the duplicate, the refusals, a stop and a failure mid-extraction,
// and the one-job slot. The staged copy never outlives a run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/chat_import.h"
#include "memory/import_run.h"
#include "memory/import_staging.h"
#include "fixture.h"

namespace tolvar::memory::import_run {
namespace {

namespace fs = std::filesystem;
using inference::ExtractionOutput;

std::string claude(const std::string& title, const std::vector<std::string>& turns) {
    json::Value messages = json::Value::array();
    for (const auto& t : turns) {
        messages.push_back({{"sender", "assistant"}, {"text", "an answer"}});
        messages.push_back({{"sender", "human"}, {"text", t}});
    }
    return json::dump(json::Value{{"name", title}, {"chat_messages", messages}});
}

struct ImportRun : ::testing::Test {
    testing::MemoryStore store{testing::MemoryStore::Encrypted{}};
    inference::DataPaths paths = [this] {
        auto p = inference::DataPaths::under(store.dir.path());
        p.db = store.path;
        return p;
    }();
    std::vector<std::string> windows_seen;

    fs::path stage(const std::string& id, const std::string& text) {
        EXPECT_TRUE(import_staging::append_chunk(paths, id, 0, text));
        return import_staging::staging_folder(paths) / (id + ".part");
    }
    // One candidate per window, on its first ten bytes.
    Result<IngestOutcome> run(const std::string& id, const std::string& text, ImportJob& job,
                              const WindowExtractor& extract = {}) {
        const fs::path part = stage(id, text);
        auto claimed = import_staging::StagingFile::claim(paths, id);
        EXPECT_TRUE(claimed);
        auto scripted = [this](std::string_view window, const providers::CancelPair&) -> Result<ExtractionOutput> {
            windows_seen.emplace_back(window);
            return ExtractionOutput{{{std::string(window.substr(0, 10)), "0:10"}}, 0};
        };
        auto out = run_import(*store.db, paths, std::move(*claimed), job, {"Chats imported 28 Dec 2026", "scripted"},
                              extract ? extract : WindowExtractor(scripted));
        EXPECT_FALSE(fs::exists(part)) << "the staged copy outlived the run";
        return out;
    }
};

TEST_F(ImportRun, BothFormsMakeOneTranscriptWithShiftedCandidatesAndASecondRunIsTheDuplicate) {
    const std::string long_turn = std::string(3990, 'w') + " end";
    const std::string chatgpt = R"({"title":"Trip","mapping":{
        "b":{"message":{"author":{"role":"user"},"create_time":2,"content":{"parts":["Book the train"]}}},
        "a":{"message":{"author":{"role":"user"},"create_time":1,"content":{"parts":["I live in Lyon"]}}},
        "c":{"message":{"author":{"role":"assistant"},"create_time":3,"content":{"parts":["Sure"]}}}}})";
    const std::string export_text =
        "[" + chatgpt + "," + claude("", {"I keep bees", long_turn}) + "," + claude("Robots", {"   "}) + "," +
        R"({"name":"Huge","chat_messages":[{"sender":"human","text":")" +
        std::string(chat_import::transcript_cap, 'h') + R"("}]})" + "," + claude("After", {long_turn, long_turn}) + "]";
    const std::string transcript = "## Trip\n\nI live in Lyon\n\nBook the train\n\n## Untitled\n\nI keep bees\n\n" +
                                   long_turn + "\n\n## After\n\n" + long_turn + "\n\n" + long_turn + "\n\n";

    auto job = install_job("first");
    ASSERT_TRUE(job);
    auto done = run("first", export_text, **job);
    ASSERT_TRUE(done) << done.error().message();
    const auto* ingested = std::get_if<Ingested>(&*done);
    ASSERT_TRUE(ingested);
    const auto cuts = import_staging::windows(transcript, window_bytes);
    ASSERT_EQ(cuts.size(), 3u);
    ASSERT_EQ(windows_seen.size(), 3u);
    for (std::size_t i = 0; i < cuts.size(); ++i)
        EXPECT_EQ(windows_seen[i], transcript.substr(cuts[i].first, cuts[i].second - cuts[i].first));
    EXPECT_EQ(to_json((*job)->progress()),
              (json::Value{{"phase", "done"}, {"conversations", 3}, {"userTurns", 6}, {"leftOut", 1},
                           {"tooLarge", 0}, {"windowsDone", 3}, {"windowsTotal", 3}, {"documentId", ingested->document_id}}));
    EXPECT_EQ(store.text("SELECT origin || '|' || state FROM source_document"), "Chats imported 28 Dec 2026|ingested");
    EXPECT_EQ(store.count("SELECT count(*) FROM candidate"), 3);
    // Each window's span moved by its start: the last one opens at the last window.
    EXPECT_EQ(store.text("SELECT group_concat(source_span, ' ') FROM (SELECT source_span FROM candidate "
                         "ORDER BY CAST(source_span AS INTEGER))"),
              fmt::format("0:10 {}:{} {}:{}", cuts[1].first, cuts[1].first + 10, cuts[2].first, cuts[2].first + 10));

    auto again_job = install_job("again");
    ASSERT_TRUE(again_job);
    auto again = run("again", export_text, **again_job);
    ASSERT_TRUE(again) << again.error().message();
    const auto* duplicate = std::get_if<Duplicate>(&*again);
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->document_id, ingested->document_id);
    const auto status = (*again_job)->progress();
    EXPECT_EQ(status.phase, "done");
    EXPECT_EQ(status.document_id, ingested->document_id);
    EXPECT_EQ(status.windows_total, 0u);
    EXPECT_EQ(job_status("first"), std::nullopt) << "the slot holds the later job only";
}

TEST_F(ImportRun, ExportsOfNeitherFormOrBadJsonStoreNothingAndSaySo) {
    const std::string not_export = "not a ChatGPT or Claude export";
    const std::string none = "no conversations of yours in this export";
    for (const auto& [text, detail] : std::vector<std::pair<std::string, std::string>>{
             {"[]", none},
             {"[" + claude("Blank", {" ", "\n"}) + R"(,{"title":"neither"},7])", none},
             {R"({"chat_messages":[]})", not_export},
             {"[" + claude("t", {"hi"}) + "] x", not_export},
             {"[" + claude("t", {"hi"}), std::string(truncated_text)},
             {std::string("PK\x03\x04\x14\x00", 6) + "conversations.json", std::string(zip_text)},
             {"[" + std::string(200, '[') + std::string(200, ']') + "]", std::string(too_deep_text)},
             {R"([{"name":"caf)" "\xe9" R"(","chat_messages":[{"sender":"human","text":"hi"}]}])", std::string(not_utf8_text)},
             {"", not_export}}) {
        auto job = install_job("bad");
        ASSERT_TRUE(job);
        auto out = run("bad", text, **job);
        ASSERT_FALSE(out) << text;
        EXPECT_EQ(out.error().kind(), "document_read_failed") << text;
        EXPECT_NE(out.error().message().find(detail), std::string::npos) << text << ": " << out.error().message();
        EXPECT_EQ((*job)->progress().phase, "failed");
    }
    EXPECT_TRUE(windows_seen.empty());
    EXPECT_EQ(store.count("SELECT count(*) FROM source_document"), 0);
}

// One conversation past the cap, held as it would arrive from a real export:
// it is counted and never parsed, the others are read, and an export of only
// such conversations says so.
TEST_F(ImportRun, AConversationPastTheCapIsPassedOverAndSaidSo) {
    const std::string huge = claude("Huge", {std::string(chat_import::element_cap, 'h')});
    auto job = install_job("large");
    ASSERT_TRUE(job);
    auto done = run("large", "[" + huge + "," + claude("Small", {"I keep bees"}) + "]", **job);
    ASSERT_TRUE(done) << done.error().message();
    const auto status = (*job)->progress();
    EXPECT_EQ(status.too_large, 1u);
    EXPECT_EQ(status.conversations, 1u);
    ASSERT_EQ(windows_seen.size(), 1u);
    EXPECT_EQ(windows_seen[0], "## Small\n\nI keep bees\n\n");

    auto only_job = install_job("only");
    ASSERT_TRUE(only_job);
    auto only = run("only", "[" + huge + "]", **only_job);
    ASSERT_FALSE(only);
    EXPECT_NE(only.error().message().find(too_large_text), std::string::npos) << only.error().message();
    EXPECT_EQ((*only_job)->progress().too_large, 1u);

    // Under the element cap but over the transcript's: said as that, with its limit.
    auto long_job = install_job("long");
    ASSERT_TRUE(long_job);
    auto long_one = run("long", "[" + claude("Long", {std::string(chat_import::transcript_cap + 1, 'w')}) + "]", **long_job);
    ASSERT_FALSE(long_one);
    EXPECT_NE(long_one.error().message().find(over_transcript_text), std::string::npos) << long_one.error().message();
    EXPECT_EQ((*long_job)->progress().left_out, 1u);
}

TEST_F(ImportRun, AStopOrAFailureMidExtractionClosesTheRunAndKeepsTheDocumentForTheForget) {
    const std::string export_text = "[" + claude("Long", {std::string(5000, 'a'), std::string(5000, 'b')}) + "]";
    auto job = install_job("stop");
    ASSERT_TRUE(job);
    // While it extracts, a second import is refused; the stop lets one in.
    EXPECT_EQ(install_job("other").error().kind(), "extraction_in_progress") << "before the run, the job reads";
    auto stopped = run("stop", export_text, **job,
                       [&](std::string_view, const providers::CancelPair& stop) -> Result<ExtractionOutput> {
                           EXPECT_EQ(install_job("other").error().kind(), "extraction_in_progress");
                           EXPECT_EQ(job_status("stop")->phase, "extracting");
                           cancel_job("stop");
                           EXPECT_TRUE(stop.is_set()) << "the model's stop is the job's flag";
                           return std::unexpected(CoreError(errors::Cancelled{}));
                       });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), "cancelled");
    auto status = job_status("stop");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->phase, "cancelled");
    EXPECT_EQ(status->windows_done, 0u);
    EXPECT_EQ(status->windows_total, 2u);
    ASSERT_TRUE(status->document_id);
    EXPECT_EQ(store.text("SELECT status FROM extraction_run"), "failed");
    EXPECT_EQ(store.text("SELECT last_completed_step FROM interrupted_operation WHERE entity_id = '" +
                         *status->document_id + "'"),
              "stopped");

    // A model that fails on the second window: the run fails with its error.
    auto failing = install_job("fails");
    ASSERT_TRUE(failing) << "a cancelled job no longer holds the slot";
    int calls = 0;
    auto failed = run("fails", "[" + claude("Other", {std::string(5000, 'c'), std::string(5000, 'd')}) + "]", **failing,
                      [&](std::string_view, const providers::CancelPair&) -> Result<ExtractionOutput> {
                          if (++calls == 2) return std::unexpected(CoreError(errors::InferenceUnavailable{"the engine stopped"}));
                          return ExtractionOutput{};
                      });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), "inference_unavailable");
    EXPECT_EQ((*failing)->progress().phase, "failed");
    EXPECT_EQ((*failing)->progress().windows_done, 1u);
    EXPECT_EQ(store.count("SELECT count(*) FROM extraction_run WHERE status = 'failed'"), 2);
    EXPECT_EQ(store.count("SELECT count(*) FROM candidate"), 0);
}

}  // namespace
}  // namespace tolvar::memory::import_run
