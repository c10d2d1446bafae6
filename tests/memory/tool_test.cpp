// The memory core seen from outside: tolvar-core memory on an encrypted
// store, with kill points around the commits ending the process (status
// 70) and the store reopened afterwards.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "json.h"
#include "memory/records.h"
#include "support/docx_maker.h"
#include "support/fake_hub.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

const auto quote = shell_quote;

// One test's store in its own directory. dir is declared before d because d is initialised from
// its path. Each command is a separate run of the tool on that directory, so one step hands its
// state to the next through the store and nothing else.
struct Tool {
    TempDir dir;
    std::string d = dir.path().string();

    // Runs "memory SUB DIR ARGS…" with env assignments in front; answers
    // the exit status and the first line as JSON.
    std::pair<int, json::Value> run(const std::vector<std::string>& args, const std::string& env = "") {
        // The directory goes between the subcommand and its arguments, so args must hold at least
        // the subcommand. Each argument is quoted for the shell, which is how a content of two
        // spaces arrives as one argument: {"remember", "  "} becomes memory remember DIR and the
        // two spaces.
        std::string line = "memory " + quote(args[0]) + " " + quote(d);
        for (std::size_t i = 1; i < args.size(); ++i) line += " " + quote(args[i]);
        auto r = run_tool(line, {.env = env});
        // A child ended by a signal gives -1, which matches none of the statuses the tests expect:
        // 0 for done, 1 for refused and 70 for a kill point.
        return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.json};
    }
    json::Value ok(const std::vector<std::string>& args, const std::string& env = "") {
        auto [status, value] = run(args, env);
        // A failed expectation does not stop the test here: the value still goes back to the
        // caller, and the dumped JSON tells what the tool answered instead.
        EXPECT_EQ(status, 0) << json::dump(value);
        return value;
    }
    json::Value sql(const std::string& statement) {
        // Statements go through the tool as well, since the store is encrypted. The answer is an
        // array of rows, each an array of columns, so a single value is read as [0][0].
        auto r = run_tool("sql " + quote(d) + " " + quote(statement));
        EXPECT_FALSE(r.json.is_null()) << r.text;
        return r.json;
    }
    std::int64_t count(const std::string& table) {
        // The table name is joined into the statement unescaped, so it has to be a plain literal
        // from the test.
        return sql("SELECT count(*) FROM " + table)[0][0].get<std::int64_t>();
    }

};

TEST(MemoryTool, RememberTwiceWithOneRequestIdSavesOnce) {
    Tool tool;
    // The webhook the saved memory is told to: the fake hub, reached by the child through the test seam.
    FakeHub& hub = shared_fake_hub();
    // The hub is shared between tests, so requests left by an earlier one are dropped first; a
    // stale post to /saved would spoil the count of deliveries below.
    hub.clear_requests();
    hub.set_handler([](const HubRequest&) { return json_reply("{}"); });
    auto added = run_tool("webhook add " + quote(tool.d) + " " +
                          quote(R"({"name":"saved","url":"https://hooks.example.com/saved","events":["memory_saved"]})") +
                          " --answer allow_once");
    ASSERT_EQ(added.json["name"], "saved") << added.text;
    auto first = tool.ok({"remember", "Keep answers short", "--kind", "preference", "--request", "r-1", "--answer", "always"});
    auto second = tool.ok({"remember", "Keep answers short", "--kind", "preference", "--request", "r-1", "--answer", "always"});
    ASSERT_TRUE(first.contains("memoryId"));
    // The whole answers are compared, not just the ids: a repeated request has to be told exactly
    // what the first one was told.
    EXPECT_EQ(first, second);
    // Two runs leave one row in each table, so the repeat writes no second version and no second
    // audit event. Adding the webhook leaves no audit event here either, or that table would hold
    // more than one.
    for (auto table : {"memory", "memory_version", "audit_event", "request_outcome", "memory_profile"})
        EXPECT_EQ(tool.count(table), 1) << table;
    // One delivery for the one save; the command waited for it.
    std::vector<std::string> posted;
    for (const auto& r : hub.requests())
        if (r.target == "/saved") posted.push_back(r.body);
    // This has to stop the test on failure, because posted[0] is read next.
    ASSERT_EQ(posted.size(), 1u);
    auto body = json::parse(posted[0]);
    ASSERT_TRUE(body) << posted[0];
    EXPECT_EQ((*body)["event"], "memory_saved");
    EXPECT_EQ((*body)["kind"], "preference");
    // The comparison is with a string, so the delivery status must come back from the store as
    // text.
    EXPECT_EQ(tool.sql("SELECT last_status FROM webhook")[0][0], "200");
    EXPECT_EQ(tool.ok({"profile"})["memoryIds"], json::Value::array({first["memoryId"]}));

    // Content of blanks alone counts as empty. It is a refusal with status 1 and a kind, not a
    // crash.
    auto refused = tool.run({"remember", "  ", "--request", "r-2"});
    EXPECT_EQ(refused.first, 1);
    EXPECT_EQ(refused.second["kind"], "empty_content");
}

// Without --request each run is its own action, as each press of the page
// sends a new id: two saves are two memories, two corrections two versions.
TEST(MemoryTool, WritesWithoutARequestIdAreEachTheirOwn) {
    Tool tool;
    // A missing memoryId becomes an empty string. If both runs failed to give one, the two strings
    // would be equal and the check below would fail.
    const std::string canoe = tool.ok({"remember", "Owns a canoe"}).value("memoryId", "");
    const std::string lake = tool.ok({"remember", "Lives by the lake"}).value("memoryId", "");
    EXPECT_NE(canoe, lake);
    const auto first = tool.ok({"correct", canoe, "Owns two canoes", "--kind", "preference"})["versionId"];
    const auto second = tool.ok({"correct", lake, "Lives by the sea", "--kind", "preference"})["versionId"];
    EXPECT_NE(first, second);
    EXPECT_EQ(tool.count("memory"), 2);
    // Two first wordings and two corrections make four: a correction adds a version and leaves the
    // earlier row in place.
    EXPECT_EQ(tool.count("memory_version"), 4);
}

// A memory typed through the tool with a direction control at either end
// of its ranges is refused in words; the characters just past them, a
// joined emoji and a Persian word with its non-joiner are kept as typed.
TEST(MemoryTool, TypedTextThatWouldBeDrawnReorderedIsRefused) {
    Tool tool;
    struct Case {
        std::string text;
        bool kept;
    };
    // The refused ranges run from U+202A to U+202E and from U+2066 to U+2069, and both ends of
    // each are tried. U+2029 and U+202F lie one step outside the first range. The emoji is held
    // together by U+200D and the Persian word uses U+200C; both are invisible too but must pass.
    const Case cases[] = {
        {"Tea\u2029at four", true},   {"ab\u202Adc.exe", false}, {"ab\u202Edc.exe", false},
        {"Coffee\u202Fat nine", true}, {"ab\u2066dc.exe", false}, {"ab\u2069dc.exe", false},
        {"Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip", true},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u0686\u0627\u06CC", true},
    };
    int kept = 0;
    for (const auto& c : cases) {
        auto [status, answer] = tool.run({"remember", c.text});
        if (!c.kept) {
            EXPECT_EQ(status, 1) << c.text;
            // The answer is compared as a whole, so it names the column and carries nothing else,
            // not even the refused text.
            EXPECT_EQ(answer, (json::Value{{"kind", "unshown_characters"}, {"column", "content"}})) << c.text;
            continue;
        }
        ASSERT_EQ(status, 0) << c.text << json::dump(answer);
        ++kept;
        // The wording is read back through the memory's current version and must equal what was
        // typed, so dropping or replacing an invisible character on the way in would show here.
        EXPECT_EQ(tool.sql("SELECT content FROM memory_version v JOIN memory m ON m.current_version_id = v.id WHERE m.id = '" +
                           answer.value("memoryId", "") + "'")[0][0],
                  c.text);
        // A correction is held to the same rule, its reason too.
        const auto refused = tool.run({"correct", answer.value("memoryId", ""), "ab\u2068dc", "--kind", "preference"});
        EXPECT_EQ(refused.first, 1);
        EXPECT_EQ(refused.second.value("kind", ""), "unshown_characters");
    }
    // Four of the eight cases are kept, so four memories must exist. A refused text that still
    // left a row would make it more.
    EXPECT_EQ(tool.count("memory"), kept);
}

TEST(MemoryTool, AKillBeforeTheCommitLeavesNothingAndAfterItEverything) {
    Tool tool;
    auto killed = tool.run({"remember", "Owns a kayak", "--request", "k"}, "TOLVAR_KILL_AT=memory::remember::before_commit");
    // Status 70 shows that the kill point was reached; a refusal would have given 1 and a finished
    // run 0.
    EXPECT_EQ(killed.first, 70);
    // All five tables must be empty together. If one of them were written in a commit of its own,
    // its row would have outlived the kill.
    for (auto table : {"memory", "memory_version", "audit_event", "request_outcome", "memory_profile"})
        EXPECT_EQ(tool.count(table), 0) << table;

    // The request id is the same as in the killed run. That run left no request outcome, so the id
    // still counts as new and the memory is written this time.
    auto after = tool.run({"remember", "Owns a kayak", "--request", "k"}, "TOLVAR_KILL_AT=memory::remember::after_commit");
    EXPECT_EQ(after.first, 70);
    for (auto table : {"memory", "memory_version", "audit_event", "request_outcome", "memory_profile"})
        EXPECT_EQ(tool.count(table), 1) << table;
    auto id = tool.sql("SELECT id FROM memory")[0][0];
    // The caller of the killed run never got its answer. Asking again with the same id finds the
    // stored outcome and gives the id of the memory already there, without writing a second one.
    EXPECT_EQ(tool.ok({"remember", "Owns a kayak", "--request", "k"})["memoryId"], id);
    EXPECT_EQ(tool.count("memory"), 1);
}

TEST(MemoryTool, ACorrectionKilledAfterItsCommitLeavesItsReviewForStartUp) {
    Tool tool;
    auto id = tool.ok({"remember", "Mother's birthday is in May", "--kind", "assertion"})["memoryId"].get<std::string>();
    auto version = tool.sql("SELECT id FROM memory_version")[0][0].get<std::string>();
    // The commitment and its link are put in directly. The link names the version that exists
    // before the correction, which is what makes this commitment one the correction affects.
    tool.sql("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES ('gift', "
             "'buy a gift', 'mother', '2027-05-01', 'open', 'typed', 'x')");
    tool.sql("INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at) VALUES ('l', 'gift', '" +
             version + "', 'active', 'x')");
    auto killed = tool.run({"correct", id, "Mother's birthday is in June", "--kind", "assertion", "--request", "c"},
                           "TOLVAR_KILL_AT=memory::correct::after_commit");
    EXPECT_EQ(killed.first, 70);
    auto correction = tool.sql("SELECT id FROM correction_event")[0][0].get<std::string>();
    // The process died right after the commit, so a list of affected commitments found here must
    // have been written in the same commit as the correction.
    EXPECT_EQ(tool.sql("SELECT commitment_id FROM correction_affected_commitment"), json::Value::parse(R"([["gift"]])"));
    // Start-up has to find the unfinished review from the store alone, since nothing else is left
    // of the killed run. Its output must name both the correction and the kind of work waiting.
    auto started = run_tool("startup " + quote(tool.d));
    EXPECT_NE(started.text.find(correction), std::string::npos) << started.text;
    EXPECT_NE(started.text.find("correction_review"), std::string::npos) << started.text;

    // The same request answers the same version; another correction waits for the review.
    auto v = tool.sql("SELECT current_version_id FROM memory")[0][0];
    // The wording differs from the first call, yet the answer is the version already made: the
    // request id decides, and the new text is not looked at.
    EXPECT_EQ(tool.ok({"correct", id, "anything", "--kind", "assertion", "--request", "c"})["versionId"], v);
    // A new request id makes this a new correction. It is refused because the review opened by the
    // first one has not been settled.
    auto blocked = tool.run({"correct", id, "Mother's birthday is in July", "--kind", "assertion", "--request", "c2"});
    EXPECT_EQ(blocked.second["kind"], "open_correction_review");
}

TEST(MemoryTool, HistoryDetailPrivateAndSearch) {
    Tool tool;
    auto id = tool.ok({"remember", "Drives an old Volvo"})["memoryId"].get<std::string>();
    // keep puts a new wording on the same memory. From then on a search finds the new wording and
    // no longer the old one, as the next two checks show.
    EXPECT_TRUE(tool.ok({"keep", id, "Drives a new Saab", "--request", "k"})["replaced"].get<bool>());
    EXPECT_EQ(tool.ok({"search", "volvo"}), json::Value::array());
    EXPECT_EQ(tool.ok({"search", "saab"})[0]["content"], "Drives a new Saab");
    tool.ok({"undo", id});
    // Three entries: the first wording, the one that replaced it, and the undo. An undo adds to
    // the history instead of removing the wording it takes back.
    EXPECT_EQ(tool.ok({"history", id}).size(), 3u);
    // A second undo does not swing back to the Saab. The refusal says why there is nothing earlier
    // to return to: the last step was itself an undo.
    EXPECT_EQ(tool.run({"undo", id}).second, (json::Value{{"kind", "no_earlier_wording"}, {"memory_id", id}, {"why", "undone"}}));
    auto detail = tool.ok({"detail", id});
    EXPECT_EQ(detail["version"]["content"], "Drives an old Volvo");
    EXPECT_EQ(detail["source"], "Remembered by you");
    auto hidden = tool.ok({"private", id, "on"});
    EXPECT_EQ(hidden["use_in_answers"], false);
    // No reply has cited this memory, so there is nothing to withhold.
    EXPECT_EQ(hidden["withheldTurns"], 0);
    // The current wording mentions the Volvo again, so the empty result comes from the memory
    // being private and not from its text.
    EXPECT_EQ(tool.ok({"search", "volvo"}), json::Value::array());
    // The one memory is private, which leaves nothing for a profile; the answer is then null, not
    // a profile with an empty list.
    EXPECT_EQ(tool.ok({"profile"}), nullptr);
}

TEST(MemoryTool, TheScreensReads) {
    Tool tool;
    const auto room = tool.ok({"remember", "The room is small", "--kind", "assertion", "--request", "s-1"})["memoryId"];
    const auto tea = tool.ok({"remember", "Likes green tea", "--request", "s-2"})["memoryId"];
    auto opening = tool.ok({"home"});
    EXPECT_EQ(opening["overview"]["memories"], 2);
    EXPECT_EQ(opening["documents"], json::Value::array());
    auto page = tool.ok({"list", "--limit", "1"});
    ASSERT_EQ(page.size(), 1u);
    // The cursor is the creation time and the id of the last row shown. With two memories and one
    // already seen, a page of up to five must hold just the other one; a cursor that included its
    // own row would give two.
    auto next = tool.ok({"list", "--before", std::to_string(page[0]["createdAt"].get<std::int64_t>()), "--before-id",
                         page[0]["memoryId"], "--limit", "5"});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0]["memoryId"], page[0]["memoryId"]);
    // Filtering by one kind does not empty the counts of the others: the assertion is still
    // counted while preferences are asked for.
    EXPECT_EQ(tool.ok({"counts", "--kind", "preference"})["kinds"]["assertion"], 1);
    EXPECT_EQ(tool.ok({"list", "--query", "GREEN"})[0]["memoryId"], tea);
    EXPECT_EQ(tool.ok({"ledger", "--filter", "remembered"}).size(), 2u);
    // A memory no answer has used gives a zero and a null, not an error.
    EXPECT_EQ(tool.ok({"usage", tea}), (json::Value{{"answers", 0}, {"last", nullptr}}));
    // The statement differs from the stored one in a single word, and the answer names the memory
    // it clashes with. An unrelated statement gives null.
    EXPECT_EQ(tool.ok({"conflict", "The room is big"}),
              (json::Value{{"memoryId", room}, {"text", "The room is small"}, {"relation", "conflict"}}));
    EXPECT_EQ(tool.ok({"conflict", "Owns a boat"}), nullptr);
}

// The benches' bulk seeding writes what typing each wording would have.
TEST(MemoryTool, SeededMemoriesAreTypedOnes) {
    Tool tool;
    EXPECT_EQ(tool.ok({"seed", "3"}), (json::Value{{"seeded", 3}}));
    // Seeding must leave one version and one audit event for each memory, as typing does, and not
    // bare memory rows.
    for (auto table : {"memory", "memory_version", "audit_event"}) EXPECT_EQ(tool.count(table), 3) << table;
    EXPECT_EQ(tool.ok({"home"})["overview"]["memories"], 3);
    auto found = tool.ok({"list", "--query", "number 2"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["text"], "Seeded memory number 2");
    EXPECT_EQ(found[0]["kind"], "assertion");
    EXPECT_EQ(tool.ok({"detail", found[0]["memoryId"]})["source"], "Remembered by you");
    EXPECT_EQ(tool.ok({"profile"})["memoryIds"].size(), 3u);
    // Typing a seeded wording again is refused as a duplicate, so seeded memories take part in
    // that check too.
    EXPECT_EQ(tool.run({"remember", "Seeded memory number 1"}).second["kind"], "duplicate");
    // Zero, a word, a number with a letter after it and a count of 100001 are each refused whole;
    // the count below shows that 3x did not seed three.
    for (auto count : {"0", "x", "3x", "100001"}) EXPECT_EQ(tool.run({"seed", count}).first, 1) << count;
    EXPECT_EQ(tool.count("memory"), 3);
}

TEST(MemoryTool, DocumentsIngestedByAScriptAndDecided) {
    Tool tool;
    const std::string script = (tool.dir / "script.json").string();
    // The span 0:8 covers "Ann rows", the words all four texts begin with. The second candidate
    // proposes words its span 0:3, "Ann", does not hold. One candidate is written for each
    // document, and the dropped count is the 2 the script reports plus this 1, so 3.
    write_file(script, R"({"candidates":[{"proposed_content":"Ann rows","source_span":"0:8"},)"
                       R"({"proposed_content":"not sure.","source_span":"0:3"}],"discarded_count":2})");
    struct Case {
        std::string name, format, bytes;
    };
    // The four texts differ after the first two words, so no file is taken for a copy of another.
    const std::vector<Case> cases = {{"a.txt", "plain_text", "Ann rows on Sundays.\n"},
                                     {"b.md", "markdown", "Ann rows every week.\n"},
                                     {"c.pdf", "pdf_text_layer", tiny_pdf("Ann rows in a PDF")},
                                     {"d.docx", "docx", make_docx("<w:p><w:r><w:t>Ann rows in Word</w:t></w:r></w:p>")}};
    for (const auto& c : cases) {
        const auto file = (tool.dir / c.name).string();
        write_file(file, c.bytes);
        auto outcome = tool.ok({"ingest", file, "--format", c.format, "--origin", c.name, "--scripted", script});
        EXPECT_EQ(outcome["kind"], "ingested") << c.name << " " << json::dump(outcome);
        EXPECT_EQ(outcome["candidates_written"], 1) << c.name;
        EXPECT_EQ(outcome["dropped_count"], 3) << c.name;
        const std::string id = outcome["document_id"];
        // The hash is taken over the bytes of the file as given, not over the text drawn out of
        // it, which matters for the PDF and the docx.
        EXPECT_EQ(tool.sql("SELECT content_hash FROM source_document WHERE id = '" + id + "'")[0][0],
                  memory::sha256_hex(c.bytes));
        // The kept copy is filed under the document id and opens with its own four-byte mark, so
        // it is not a plain copy of the file.
        EXPECT_EQ(read_file(tool.dir / "source-documents" / id).substr(0, 4), "TLAR");
        // The repeat gives no origin and is still recognised, with the id of the first document in
        // the answer.
        auto again = tool.ok({"ingest", file, "--format", c.format, "--scripted", script});
        EXPECT_EQ(again["kind"], "duplicate");
        EXPECT_EQ(again["document_id"], id);
    }
    EXPECT_EQ(tool.count("source_document"), 4);
    EXPECT_EQ(tool.sql("SELECT count(*) FROM extraction_run WHERE status = 'completed'")[0][0], 4);
    // Each first ingest leaves an operation standing at the step where its candidates wait for a
    // decision. The four repeats add none.
    EXPECT_EQ(tool.sql("SELECT count(*) FROM interrupted_operation WHERE last_completed_step = 'candidates_pending'")[0][0], 4);
    EXPECT_EQ(tool.sql("SELECT count(*) FROM audit_event WHERE action = 'ingest_document'")[0][0], 4);
    // A second distinct content would be joined on after a comma, so this one comparison covers
    // the candidates of all four documents.
    EXPECT_EQ(tool.sql("SELECT group_concat(DISTINCT proposed_content) FROM candidate")[0][0], "Ann rows");

    const std::string candidate = tool.sql("SELECT id FROM candidate ORDER BY rowid LIMIT 1")[0][0];
    auto killed = tool.run({"decide", candidate, "accept"}, "TOLVAR_KILL_AT=memory::decide_candidate::before_commit");
    EXPECT_EQ(killed.first, 70);
    EXPECT_EQ(tool.count("memory"), 0);
    // The decision and the memory it makes belong to one commit. Had the state changed alone, the
    // candidate would be lost, and the retry below could not accept it.
    EXPECT_EQ(tool.sql("SELECT state FROM candidate WHERE id = '" + candidate + "'")[0][0], "pending");
    auto decided = tool.ok({"decide", candidate, "accept"});
    EXPECT_TRUE(decided["versionId"].is_string()) << json::dump(decided);

    // These bytes are already stored as plain text, but under the wrong format the command is
    // refused instead of being answered as a duplicate.
    auto refused = tool.run({"ingest", (tool.dir / "a.txt").string(), "--format", "docx", "--scripted", script});
    EXPECT_EQ(refused.first, 1);
}

}  // namespace
}  // namespace tolvar::testing
