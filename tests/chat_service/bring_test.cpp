// Bringing memories from another AI app: the shape detectors and the list
// parser, the windowed model reading, and the whole job on a real encrypted
// store — screening, the preview, repeats, the conversation mode on a
// scripted local model and the line-by-line path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat/bring_preview.h"
#include "chat/bring_text.h"
#include "chat/service/bring_memories.h"
#include "json.h"
#include "memory/candidates.h"
#include "memory/remember.h"
#include "providers/registry.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "support/bring_paste.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
namespace bring = chat::bring;
using memory::SourceApp;

TEST(BringText, ConversationAndLongLines) {
    struct Case {
        std::string text;
        bool conversation;
    };
    const std::vector<Case> cases{
        {"\n  ChatGPT said: hello\n", true},  {"Username: anna", false}, {"likes tea\nCLAUDE: sure", true},
        {"me:", true},                        {"", false},               {"  \n \r\n", false},
        {"I said: you said: no", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bring::looks_like_conversation(c.text), c.conversation) << c.text;

    const std::string five_hundred(500, 'a');
    EXPECT_EQ(bring::long_lines(five_hundred + "\n  " + std::string(501, 'b') + "  \r\n" + "é" + five_hundred), 2u)
        << "500 is not long; characters, not bytes, count";
    EXPECT_EQ(bring::long_lines(""), 0u);
}

// One marker per line is stripped, so "* 3. Reads" keeps its "3.", and "12 apples a day" keeps its
// number, having no dot or bracket after it. The heading and "Hi!" give no fact and are not
// counted as discarded; the overlong line is.
TEST(BringText, ListLinesGiveFactsWithSpansIntoThePaste) {
    const std::string paste = "Things I know:\n- Likes green tea\r\n1) Lives in Oslo\n  • 12 apples a day\nHi!\n"
                              "* 3. Reads\n2024\n" + std::string(501, 'x') + "\n" + std::string(500, 'y') + "\n";
    auto out = bring::list_extraction(paste);
    std::vector<std::string> facts;
    for (const auto& c : out.candidates) {
        const auto colon = c.source_span.find(':');
        // A span is "start:end" in bytes, with the end left out of the range, so cutting the paste
        // there must give back the fact itself, without marker or carriage return.
        const auto a = std::stoul(c.source_span.substr(0, colon)), b = std::stoul(c.source_span.substr(colon + 1));
        EXPECT_EQ(paste.substr(a, b - a), c.proposed_content) << c.source_span;
        facts.push_back(c.proposed_content);
    }
    EXPECT_EQ(facts, (std::vector<std::string>{"Likes green tea", "Lives in Oslo", "12 apples a day", "3. Reads", "2024",
                                               std::string(500, 'y')}));
    EXPECT_EQ(out.discarded_count, 1u) << "the 501-character line";
    EXPECT_EQ(bring::list_extraction(" \n\n"), inference::ExtractionOutput{});
}

// Each line is 36 bytes, so the paste is 250 lines or 9,000 bytes. A limit of 4,000 holds 111
// whole lines, which gives windows of 3,996, 3,996 and 1,008 bytes.
TEST(BringText, WindowsEndAfterTheirLastLineBreakAndBadSpansAreDropped) {
    std::string paste;
    for (int i = 0; paste.size() < 9000; ++i) paste += fmt::format("Line {:04} of the paste, some words.\n", i);
    std::vector<std::string> windows;
    auto out = bring::extract_in_chunks(paste, 4000, [&](std::string_view w) -> Result<inference::ExtractionOutput> {
        windows.emplace_back(w);
        inference::ExtractionOutput o;
        // The callback gives offsets within its own window. One span is good, one cannot be parsed
        // and one ends a byte past the window.
        o.candidates = {{"first", "0:4"}, {"bad", "abc"}, {"past", fmt::format("0:{}", w.size() + 1)}};
        o.discarded_count = 2;
        return o;
    });
    ASSERT_TRUE(out);
    ASSERT_EQ(windows.size(), 3u);
    std::size_t at = 0;
    std::vector<std::string> spans;
    for (const auto& w : windows) {
        EXPECT_LE(w.size(), 4000u);
        EXPECT_EQ(paste.substr(at, w.size()), w);
        EXPECT_TRUE(w.ends_with('\n'));
        if (&w != &windows.back()) {
            // A window plus the next line must go over the limit, so a window that ended earlier
            // than needed fails here. For the first that is 3,996 + 35 = 4,031.
            EXPECT_GT(w.size() + paste.find('\n', at + w.size()) - (at + w.size()), 4000u - 1);
        }
        // Spans come back moved by the start of their window: 0:4, 3996:4000 and 7992:7996.
        spans.push_back(fmt::format("{}:{}", at, at + 4));
        at += w.size();
    }
    EXPECT_EQ(at, paste.size());
    ASSERT_EQ(out->candidates.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out->candidates[i].source_span, spans[i]);
    // Twelve in all: the two that each window reported itself, and the two bad spans dropped from
    // each.
    EXPECT_EQ(out->discarded_count, 3u * 2 + 3u * 2);

    // A window cut inside a character moves back to its start; an error ends the call.
    const std::string wide = "ééé";
    std::vector<std::string> pieces;
    // Each "é" takes two bytes, so a limit of three cuts through the second one and the window
    // shrinks to two. The span 1:2 then starts in the middle of a character and is discarded, once
    // per window.
    auto split = bring::extract_in_chunks(wide, 3, [&](std::string_view w) -> Result<inference::ExtractionOutput> {
        pieces.emplace_back(w);
        return inference::ExtractionOutput{{{"mid", "1:2"}}, 0};
    });
    ASSERT_TRUE(split);
    EXPECT_EQ(pieces, (std::vector<std::string>{"é", "é", "é"}));
    EXPECT_TRUE(split->candidates.empty()) << "offsets inside a character are no span";
    EXPECT_EQ(split->discarded_count, 3u);
    int calls = 0;
    auto failed = bring::extract_in_chunks(paste, 4000, [&](std::string_view) -> Result<inference::ExtractionOutput> {
        if (++calls == 2) return std::unexpected(CoreError(errors::ModelUnavailable{}));
        return inference::ExtractionOutput{{{"x", "0:1"}}, 0};
    });
    EXPECT_TRUE(failed.error().is<errors::ModelUnavailable>());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(bring::extract_in_chunks("", 4000, [&](std::string_view) -> Result<inference::ExtractionOutput> {
                  ADD_FAILURE() << "an empty text reads nothing";
                  return inference::ExtractionOutput{};
              }).value(),
              inference::ExtractionOutput{});
}

// Lines are judged by their place: from a BEGIN marker to its END marker they are refused, also
// when both stand on one line, and an unclosed block takes the rest of the text. Blank lines end
// up in neither the kept lines nor the count.
TEST(BringText, ScreeningRefusesKeyBlocksAndSecretsLineByLine) {
    auto kept = [](std::string_view text) {
        auto s = chat::service::screen_paste(text);
        std::string joined;
        for (auto l : s.kept) joined += std::string(l) + "|";
        return std::pair(joined, s.refused);
    };
    EXPECT_EQ(kept("a1\n-----BEGIN X-----\n\nzz\n-----END X-----\nb2\n"), std::pair(std::string("a1|b2|"), 3u))
        << "blank lines inside a block are not counted";
    EXPECT_EQ(kept("a1\nkey -----BEGIN X-----\nzz\nb2"), std::pair(std::string("a1|"), 3u)) << "no end: to the last line";
    EXPECT_EQ(kept("-----BEGIN A----- -----END A-----\nok\n-----BEGIN B-----\n-----END B-----"),
              std::pair(std::string("ok|"), 3u));
    EXPECT_EQ(kept("zz\n-----BEGIN X-----\nzz\n-----END X-----"), std::pair(std::string("zz|"), 3u))
        << "two equal lines, one refused: one stays";
    EXPECT_EQ(kept("pay 4111 1111 1111 1111\n  \nfine"), std::pair(std::string("fine|"), 1u));
}

// The job runs on the real store with a counting gate and a scripted provider in place of a model.
// Tests reach into both: the gate can be told to fail, and the provider keeps the requests it was
// sent.
struct BringMemories : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

    void SetUp() override {
        registry->register_provider(provider);
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud, worker, seams);
        store.run([&](db::Connection& c) { return settings::SettingsStore(c).set_privacy({false, true}); });
    }
    // A failed call marks the test and gives back an empty value instead of reading a result that
    // is not there.
    json::Value bring(std::string_view text, SourceApp app = SourceApp::chatgpt) {
        auto got = service->bring_memories(text, app);
        EXPECT_TRUE(got) << (got ? "" : got.error().message());
        return got ? bring::to_json(*got) : json::Value();
    }
    // Reads the first column of the result as text. An SQL NULL becomes the word "NULL", so a row
    // without a value still counts.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        store.run([&](db::Connection& c) -> Result<> {
            auto stmt = TRY(c.prepare(sql));
            while (TRY(stmt.step())) out.push_back(stmt.is_null(0) ? "NULL" : stmt.text(0));
            return {};
        });
        return out;
    }
    // Every text value of every table, one string.
    std::string every_row() {
        std::string all;
        for (const auto& table : column("SELECT name FROM sqlite_master WHERE type = 'table'"))
            store.run([&](db::Connection& c) -> Result<> {
                auto stmt = TRY(c.prepare("SELECT * FROM \"" + table + "\""));
                while (TRY(stmt.step()))
                    for (int i = 0; i < stmt.column_count(); ++i)
                        if (!stmt.is_null(i)) all += stmt.text(i) + "\n";
                return {};
            });
        return all;
    }
    std::string copies() {
        std::string all;
        const auto dir = store.dir.path() / "source-documents";
        // No folder means nothing was copied, which is a valid empty answer; the directory
        // iterator would throw on a missing path.
        if (!fs::exists(dir)) return all;
        for (const auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
};

const std::string& list_paste = bring_list_paste();
const auto& refused_words = bring_refused_words;

// The seeds cover both relations: "likes green tea." is the same as the pasted line despite its
// small letter and full stop, and evening against morning is a conflict. The other three proposals
// have no known memory.
TEST_F(BringMemories, AListPasteAnswersItsPreviewAndKeepsNoRefusedLine) {
    std::string same_id, evening_id;
    store.run([&](db::Connection& c) -> Result<> {
        same_id = TRY(memory::remember(c, "likes green tea.", MemoryKind::preference, "seed-1"));
        evening_id = TRY(memory::remember(c, "I drink tea in the evening", MemoryKind::preference, "seed-2"));
        return {};
    });
    const auto preview = bring(list_paste);
    // Candidates are read in the order they were stored, which the proposals must follow for
    // ids[0] to ids[4] to fit the text below.
    const auto ids = column("SELECT id FROM candidate ORDER BY rowid");
    ASSERT_EQ(ids.size(), 5u);
    // Doubled braces are how fmt writes a single one. Comparing the whole dump also pins the order
    // of the keys and shows that no further field appears.
    const std::string expected = fmt::format(
        R"({{"proposals":[)"
        R"({{"candidateId":"{}","content":"Likes green tea","sensitive":false,"known":{{"memoryId":"{}","text":"likes green tea.","relation":"same"}}}},)"
        R"({{"candidateId":"{}","content":"Lives in Oslo with two cats","sensitive":false,"known":null}},)"
        R"({{"candidateId":"{}","content":"Works as a nurse","sensitive":false,"known":null}},)"
        R"({{"candidateId":"{}","content":"I drink tea in the morning","sensitive":false,"known":{{"memoryId":"{}","text":"I drink tea in the evening","relation":"conflict"}}}},)"
        R"({{"candidateId":"{}","content":"Drinks coffee black","sensitive":false,"known":null}}],)"
        R"("conversation":false,"skippedLines":1,"refusedLines":5,"memoryInChats":false}})",
        ids[0], same_id, ids[1], ids[2], ids[3], evening_id, ids[4]);
    EXPECT_EQ(json::dump(preview), expected);
    EXPECT_EQ(column("SELECT origin FROM source_document")[0].rfind("brought from chatgpt ", 0), 0u);

    const auto rows = every_row(), copy = copies();
    // These two finds matter for the loop after them: on an empty dump the searches for refused
    // words would pass as well.
    EXPECT_NE(copy.find("Drinks coffee black"), std::string::npos) << "the copy reads back";
    EXPECT_NE(rows.find("Lives in Oslo"), std::string::npos);
    for (const auto& word : refused_words) {
        EXPECT_EQ(rows.find(word), std::string::npos) << word;
        EXPECT_EQ(copy.find(word), std::string::npos) << word;
    }

    // Again while pending: the same candidates, no second document.
    EXPECT_EQ(json::dump(bring(list_paste, SourceApp::claude)), expected);
    // The second call named another app and still got the pending candidates, so the app does not
    // make a paste new.
    EXPECT_EQ(column("SELECT count(*) FROM source_document"), std::vector<std::string>{"1"});

    // Once decided: a new run with new candidates.
    store.run([&](db::Connection& c) -> Result<> {
        // Rejecting all five leaves nothing pending, and that is what lets the same paste give new
        // proposals.
        for (const auto& id : ids)
            TRY(memory::decide_candidate(c, id, memory::CandidateDecision::reject, std::nullopt, std::nullopt));
        return {};
    });
    const auto again = bring(list_paste);
    ASSERT_EQ(again["proposals"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(again["proposals"][i]["content"], preview["proposals"][i]["content"]);
        EXPECT_NE(again["proposals"][i]["candidateId"], ids[i]);
    }
    EXPECT_EQ(column("SELECT count(*) FROM source_document"), std::vector<std::string>{"1"});
    EXPECT_EQ(column("SELECT count(*) FROM extraction_run"), std::vector<std::string>{"2"});
    std::lock_guard lock(provider->mutex);
    EXPECT_TRUE(provider->requests.empty()) << "a list asks no model";
}

TEST_F(BringMemories, LimitsAndPastesWithNothingLeft) {
    EXPECT_TRUE(service->bring_memories(" \n\t ", SourceApp::other).error().is<errors::EmptyContent>());
    std::string wide;
    for (int i = 0; i < 20000; ++i) wide += "é";
    // This is 40,000 bytes, so it passes because characters are counted. It is also a single line
    // of more than 500 characters, hence the one skipped line.
    EXPECT_EQ(bring(wide)["skippedLines"], 1) << "20,000 characters pass";
    auto over = service->bring_memories(wide + "é", SourceApp::other);
    ASSERT_FALSE(over);
    ASSERT_TRUE(over.error().is<errors::TooLong>());
    EXPECT_EQ(over.error().message(), CoreError(errors::TooLong{20000, 20001}).message());

    // Four lines are refused: both markers, "abc" and the card line; the blank one is not counted.
    // With nothing left the call still succeeds, with an empty preview and no new document.
    const auto all_refused = bring("-----BEGIN KEY-----\nabc\n\n-----END KEY-----\nCard 4111 1111 1111 1111");
    EXPECT_EQ(json::dump(all_refused),
              R"({"proposals":[],"conversation":false,"skippedLines":0,"refusedLines":4,"memoryInChats":false})");
    EXPECT_EQ(column("SELECT count(*) FROM source_document"), std::vector<std::string>{"1"}) << "only the long line";

    // The speaker names make the next paste a conversation, which needs a model, so the gate's
    // failure comes out as ModelUnavailable.
    gate->failure = "no model fits";
    auto no_model = service->bring_memories("User: I keep bees.\nAssistant: Nice.", SourceApp::gemini);
    ASSERT_FALSE(no_model);
    EXPECT_TRUE(no_model.error().is<errors::ModelUnavailable>()) << no_model.error().message();
}

// The fact sits past 5,000 bytes of the paste so that it falls in the second of three windows. The
// model's wording equals the stored memory, which makes the relation "same".
TEST_F(BringMemories, AConversationIsReadInWindowsByTheLocalModel) {
    std::string memory_id;
    store.run([&](db::Connection& c) -> Result<> {
        memory_id = TRY(memory::remember(c, "Your brother Tom works in Leeds.", MemoryKind::assertion, "seed-1"));
        return {};
    });
    std::string paste;
    for (int i = 0; paste.size() < 5000; ++i)
        paste += fmt::format("User: question number {} about the weather today?\nAssistant: It is sunny.\n\n", i);
    paste += "User: My brother Tom works in Leeds.\nAssistant: Good to know.\n";
    for (int i = 0; paste.size() < 9500; ++i) paste += fmt::format("User: and {} more?\nAssistant: Sure.\n", i);
    const std::string quote = "My brother Tom works in Leeds";
    // The provider holds the script, so capturing its shared_ptr there would keep it alive in a
    // cycle; a raw pointer avoids that.
    auto* seen = provider.get();
    provider->schema_script = [seen, quote](pv::StreamSink&, const pv::CancelPair&) {
        std::string user;
        {
            std::lock_guard lock(seen->mutex);
            user = seen->requests.back().messages.back().content;
        }
        pv::StreamOutcome out;
        // The scripted model answers with the fact for the window that contains the quote, and
        // with an empty list for the others.
        out.text = user.find(quote) == std::string::npos
                       ? "[]"
                       : R"([{"content":"Your brother Tom works in Leeds.","quote":")" + quote + R"("}])";
        return pv::ProviderResult<pv::StreamOutcome>(out);
    };
    const auto preview = bring(paste, SourceApp::claude);
    EXPECT_TRUE(gate->peek()) << "the default model was made ready";
    {
        std::lock_guard lock(provider->mutex);
        ASSERT_EQ(provider->requests.size(), 3u) << "three windows of at most 4,000 bytes";
        for (const auto& r : provider->requests) {
            EXPECT_EQ(r.model, "tiny");
            const auto& user = r.messages.back().content;
            EXPECT_LE(user.size(), std::string("Document:\n").size() + 4000);
        }
    }
    ASSERT_EQ(preview["proposals"].size(), 1u) << preview;
    EXPECT_EQ(preview["proposals"][0]["content"], "Your brother Tom works in Leeds.");
    EXPECT_EQ(preview["proposals"][0]["known"],
              (json::Value{{"memoryId", memory_id}, {"text", "Your brother Tom works in Leeds."}, {"relation", "same"}}));
    EXPECT_EQ(preview["conversation"], true);
    EXPECT_EQ(preview["skippedLines"], 0);
    // The span points into the stored (screened) text, past the first window.
    auto screened = chat::service::screen_paste(paste);
    // Rebuilds the text the span refers to: the kept lines, each with one line break. The blank
    // lines of the paste are gone, so offsets into the paste itself would come out too high.
    std::string text;
    for (auto l : screened.kept) text += std::string(l) + "\n";
    const auto at = text.find(quote);
    // An offset above 4,000 lies beyond any single window, so the span can be right only if the
    // window's start was added.
    ASSERT_GT(at, 4000u);
    EXPECT_EQ(column("SELECT source_span FROM candidate"), std::vector<std::string>{fmt::format("{}:{}", at, at + quote.size())});
    EXPECT_EQ(column("SELECT model_id FROM extraction_run"), std::vector<std::string>{"tiny"});
}

// When the whole text is refused, each kept line is prepared as a document of its own, with its
// number in the origin. A refused line then costs just itself, and the other lines still give
// proposals.
TEST_F(BringMemories, ARefusedWholeTextIsBroughtLineByLine) {
    // The memory core refuses the whole text while no line is flagged.
    const auto store_prepare = cs::store_preparer(*service->inner());
    const cs::DocumentPreparer prepare = [&](const memory::IngestRequest& request) -> Result<memory::Prepared> {
        const std::string_view bytes(reinterpret_cast<const char*>(request.file_bytes.data()), request.file_bytes.size());
        // A line break marks the whole text, which is refused; a single line goes on to the real
        // preparer unless it is the one named here.
        if (bytes.find('\n') != std::string_view::npos || bytes == "Refuse this line")
            return std::unexpected(CoreError(errors::Tier1Rejected{}));
        return store_prepare(request);
    };
    // A line an earlier bring stored belongs to that request.
    bring("Owns a red bike");
    const auto earlier = column("SELECT id FROM candidate");
    ASSERT_EQ(earlier.size(), 1u);
    // Deciding the earlier candidate means that bringing its line again starts a new run instead
    // of finding one still pending.
    store.run([&](db::Connection& c) {
        return memory::decide_candidate(c, earlier[0], memory::CandidateDecision::reject, std::nullopt, std::nullopt);
    });

    auto got = cs::bring_memories_worker(*service->inner(), "r1", "- Likes tea\nHi!\n\nRefuse this line\nPlays chess\nOwns a red bike",
                                         SourceApp::copilot, prepare);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> contents;
    for (const auto& p : got->proposals) contents.push_back(p.content);
    EXPECT_EQ(contents, (std::vector<std::string>{"Likes tea", "Plays chess"}));
    EXPECT_EQ(column("SELECT origin FROM source_document WHERE origin LIKE 'brought from copilot r1%' "
                     "AND state <> 'deleted' ORDER BY origin"),
              (std::vector<std::string>{"brought from copilot r1-1", "brought from copilot r1-4"}));
    EXPECT_EQ(column("SELECT count(*) FROM deletion_record WHERE entity_type = 'source_document'"),
              std::vector<std::string>{"1"})
        << "the empty line document \"Hi!\" is forgotten";
    EXPECT_EQ(column("SELECT count(*) FROM candidate WHERE state = 'pending' AND proposed_content = 'Owns a red bike'"),
              std::vector<std::string>{"1"})
        << "the earlier document got a new run of its own, not shown here";
    EXPECT_EQ(column("SELECT count(*) FROM source_document WHERE origin NOT LIKE '%r1%' AND state <> 'deleted'"),
              std::vector<std::string>{"1"})
        << "and the clean-up leaves it";
}

}  // namespace
}  // namespace tolvar::testing
