// Reading a document into candidates through the real app over the headless
// transport, on its encrypted store, with the tiny model as the extractor:
// the gate during start-up, the file-path road, progress events, the run it
// records, and stops that reach only the ingestions running when they come.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "fixture.h"
#include "startup/ingest_stops.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using MemoryIngest = RunningApp;

bool has_progress(const std::vector<json::Value>& frames) {
    return !frames.empty() && frames.front().contains("message");
}

std::vector<int> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

json::Value request(const std::string& text, const std::string& origin = "notes") {
    // The page's model and version are overwritten by the command.
    return json::Value{{"modelId", "from-the-page"},  {"fileBytes", bytes_of(text)}, {"format", "plain_text"},
                       {"origin", origin},            {"corpusClass", "personal"},   {"sensitivity", "personal"},
                       {"extractorVersion", "page-1"}};
}

// The progress events a channel received so far.
std::vector<json::Value> progress(tool::IpcClient& client, std::uint32_t ch) {
    std::vector<json::Value> events;
    for (const auto& frame : client.frames(ch))
        if (frame.contains("message")) events.push_back(frame["message"]);
    return events;
}

// A text the tiny model tokenizes compactly, so a full window fits its context.
std::string long_text(std::size_t bytes, std::string_view mark) {
    std::string text(mark);
    while (text.size() < bytes) text += " the";
    return text;
}

// The stops alone, where the order of a cancel and a start can be fixed.
TEST(IngestStops, ACancelReachesOnlyTheIngestionsRunningWhenItComes) {
    startup::IngestStops stops;
    const auto first = stops.begin();
    const auto second = stops.begin();
    stops.end(second);
    stops.cancel_running();
    const auto later = stops.begin();
    EXPECT_TRUE(first.is_cancelled()) << "a start after the cancel must not take it back";
    EXPECT_FALSE(second.is_cancelled()) << "it had ended";
    EXPECT_FALSE(later.is_cancelled());
    stops.cancel_running();
    EXPECT_TRUE(later.is_cancelled());
}

TEST_F(MemoryIngest, WritersWaitForStartUp) {
    TempDir gate;
    app = std::make_unique<AppProcess>(home.path(), work.path(),
                                       std::map<std::string, std::string>{
                                           {"TOLVAR_GATE_AT", "startup::job::before_publish"},
                                           {"TOLVAR_GATE_DIR", gate.path().string()},
                                           {"TOLVAR_GATE_TIMEOUT_MS", "60000"}});
    client.emplace(app->connect());
    ASSERT_TRUE(gate_entered(gate.path(), 20s)) << app->output();
    EXPECT_EQ(refused("memory_ingest_document", {{"request", request("My cat is Pip.")}, {"onProgress", channel(1)}}),
              (json::Value{{"kind", "write_blocked"}, {"reason", "Tolvar is still starting"}}));
    EXPECT_EQ(ok("memory_ingest_cancel"), nullptr);
    open_gate(gate.path());
    app->wait_until_started(*client);
    EXPECT_TRUE(progress(*client, 1).empty()) << json::Value(client->frames(1));
}

TEST_F(MemoryIngest, FilesProgressAndStops) {
    // What is checked is windows, progress and records, not the facts read.
    start({{"TOLVAR_TEST_EXTRACTION_TOKENS", "48"}});
    EXPECT_EQ(refused("memory_ingest_document", {{"request", request("My cat is Pip.")}, {"onProgress", channel(1)}}),
              (json::Value{{"kind", "model_unavailable"}}));
    use_tiny_model();
    ASSERT_EQ(ok("model_state"), "ready");

    // The file-path road: refusals before anything is stored.
    TempDir picks;
    write_file(picks.path() / "report.pages", "words");
    write_file(picks.path() / "big.txt", "");
    fs::resize_file(picks.path() / "big.txt", 30ull << 20);
    struct Case {
        std::string path;
        json::Value error;
    };
    for (const Case& c : std::vector<Case>{
             {"  ", {{"detail", "no file was chosen"}, {"kind", "document_read_failed"}}},
             {"content://media/1",
              {{"detail", "content URIs are only supported on Android"}, {"kind", "document_read_failed"}}},
             {(picks.path() / "big.txt").string(),
              {{"actual_bytes", 30ull << 20}, {"kind", "document_too_large"}, {"max_bytes", 26214400}}},
             {(picks.path() / "report.pages").string(),
              {{"detail", "Tolvar does not read \"report.pages\". Supported formats: .txt, .md, .pdf, .docx, and "
                          "audio recordings."},
               {"kind", "document_read_failed"}}}}) {
        EXPECT_EQ(refused("memory_ingest_document",
                          {{"request", request("", "document:")}, {"onProgress", channel(2)}, {"filePath", c.path}}),
                  c.error)
            << c.path;
    }
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM source_document").value(), 0);

    // notes.TXT is read as plain text and named after the file; the run
    // records the answering model, whatever the page sent.
    write_file(picks.path() / "notes.TXT", "My cat is called Pip.");
    auto notes = call("memory_ingest_document", {{"request", request("", "document:")},
                                                 {"onProgress", channel(3)},
                                                 {"filePath", (picks.path() / "notes.TXT").string()}});
    EXPECT_TRUE(notes.ok || notes.value["kind"] != "cancelled") << notes.value;
    auto run = [&](const std::string& column) {
        return conn->query_value<std::string>("SELECT " + column +
                                              " FROM source_document d JOIN extraction_run r ON r.source_document_id "
                                              "= d.id")
            .value()
            .value_or("<none>");
    };
    EXPECT_EQ(run("d.origin"), "document:notes.TXT") << app->output();
    EXPECT_TRUE(std::regex_match(run("r.model_id"), std::regex(".+@sha256:[0-9a-f]{64}"))) << run("r.model_id");
    EXPECT_EQ(run("r.extractor_version"), "t13-inference-1");
    // The same bytes again are the stored document, with no events.
    if (notes.ok) {
        auto again = ok("memory_ingest_document", {{"request", request("My cat is called Pip.")},
                                                   {"onProgress", channel(4)}});
        EXPECT_EQ(again["kind"], "duplicate");
        EXPECT_EQ(again["document_id"], notes.value["document_id"]);
        EXPECT_TRUE(progress(*client, 4).empty()) << json::Value(client->frames(4));

        // Its passage opens at its offsets; without the stored copy it cannot.
        const std::string document = notes.value["document_id"];
        const auto passage = conn->query_value<std::string>(
            "SELECT id FROM document_passage WHERE source_document_id = ?1", document);
        ASSERT_TRUE(passage && *passage);
        auto view = ok("memory_document_passage", {{"documentId", document}, {"passageId", **passage}});
        EXPECT_EQ(view, (json::Value{{"status", "ready"}, {"documentId", document}, {"passageId", **passage},
                                     {"fileName", "document:notes.TXT"}, {"text", "My cat is called Pip."},
                                     {"charStart", 0}, {"charEnd", 21}}));
        EXPECT_EQ(ok("memory_document_passage", {{"documentId", document}, {"passageId", "not-an-id"}}),
                  (json::Value{{"status", "forgotten"}}));
        fs::remove(data() / "source-documents" / document);
        EXPECT_EQ(ok("memory_document_passage", {{"documentId", document}, {"passageId", **passage}}),
                  (json::Value{{"status", "unreadable"}}));
    }

    // A cancel stops the ingestion running when it comes, even when another
    // one starts right after it; that later one is not stopped.
    const auto running = client->send("memory_ingest_document",
                                      {{"request", request(long_text(400'000, "first"))}, {"onProgress", channel(5)}});
    ASSERT_TRUE(client->wait_for(5, has_progress, 30s)) << app->output();
    EXPECT_EQ(ok("memory_ingest_cancel"), nullptr);
    const std::string thirty_kb = long_text(30'000, "second");
    const auto later =
        client->send("memory_ingest_document", {{"request", request(thirty_kb)}, {"onProgress", channel(6)}});
    auto stopped = client->wait(running, 60s);
    ASSERT_TRUE(stopped) << app->output();
    EXPECT_EQ(stopped->value, (json::Value{{"kind", "cancelled"}}));
    EXPECT_LT(progress(*client, 5).size(), 50u) << "it stopped before its last window";
    auto finished = client->wait(later, 120s);
    ASSERT_TRUE(finished) << app->output();
    EXPECT_NE(finished->value["kind"], "cancelled") << finished->value;

    // The 30 KB text went out in windows of at most 8,000 bytes, in order.
    const auto parts = progress(*client, 6);
    const std::size_t windows = (thirty_kb.size() + 7999) / 8000;
    ASSERT_FALSE(parts.empty());
    const std::size_t of = parts.front()["of"].get<std::size_t>();
    EXPECT_GE(of, windows);
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(parts[i], (json::Value{{"part", i + 1}, {"of", of}, {"unit", "part"}}));
    if (finished->ok) {
        EXPECT_EQ(parts.size(), of);
        const json::Value& done = finished->value;
        ASSERT_EQ(done["kind"], "ingested") << done;
        const std::string id = done["extraction_run_id"];
        auto counts = conn->query_value<std::string>(
            "SELECT status || ' ' || candidates_written || ' ' || quarantined_written || ' ' || dropped_count || ' ' "
            "|| (SELECT count(*) FROM candidate c WHERE c.extraction_run_id = r.id) FROM extraction_run r "
            "WHERE id = ?1",
            id);
        const auto written = done["candidates_written"].get<std::int64_t>();
        const auto held = done["quarantined_written"].get<std::int64_t>();
        EXPECT_EQ(counts.value().value_or(""), fmt::format("completed {} {} {} {}", written, held,
                                                           done["dropped_count"].get<std::int64_t>(), written + held));
    }
    // Either way the cancelled run and any failed one are closed, none left started.
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM extraction_run WHERE status = 'started'").value(),
              0);

    // An erase stops a running ingestion, which writes nothing into the new store.
    conn.reset();
    const auto erased = client->send("memory_ingest_document",
                                     {{"request", request(long_text(400'000, "third"))}, {"onProgress", channel(7)}});
    ASSERT_TRUE(client->wait_for(7, has_progress, 30s));
    EXPECT_TRUE(ok("data_wipe", {{"confirm", "ERASE"}, {"removeModels", false}}).is_null()) << app->output();
    auto ended = client->wait(erased, 60s);
    ASSERT_TRUE(ended) << app->output();
    EXPECT_FALSE(ended->ok) << ended->value;
    const std::string kind = ended->value.value("kind", "");
    EXPECT_TRUE(kind == "cancelled" || kind == "store_unavailable") << ended->value;
    // The erase answers before its start-up has made the new key and store:
    // stopped sooner, the app leaves neither.
    const auto restarted = app->wait_until_started(*client);
    EXPECT_EQ(restarted["schema"]["kind"], "ok") << restarted << "\n" << app->output();
    stop();
    conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_value<std::int64_t>("SELECT count(*) FROM source_document").value(), 0);
}

}  // namespace
}  // namespace tolvar::testing
