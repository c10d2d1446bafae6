// The Memory screen's reads on a real store file: the overview and the
// documents, the review labels, the filtered list with its pages and
// queries, the facet counts, Today's changes and the usage of answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "barrier.h"
#include "chat/bring.h"
#include "chat/change_wording.h"
#include "db/search_fold.h"
#include "memory/audit.h"
#include "memory/corrections.h"
#include "memory/fixture.h"
#include "memory/home.h"
#include "memory/ranking.h"
#include "memory/ledger_events.h"
#include "memory/today.h"
#include "memory/usage.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

namespace home = memory::home;

// A memory with one version, created at the given stored time; with a
// candidate, its version is an extraction from that candidate.
void plant_memory(MemoryStore& store, const std::string& id, const std::string& text, const std::string& at,
                  const std::string& kind = "assertion", const std::string& candidate = "") {
    // Holds two SQL values at once, origin_kind and origin_ref, with their quotes already in
    // place, because NULL has to stand unquoted. Both fill the one placeholder {4} below.
    const std::string origin = candidate.empty() ? "'user_entry', NULL" : fmt::format("'extraction', '{}'", candidate);
    // The memory is inserted without a current version because each of the two rows names the
    // other; the update closes the circle once the version exists. Version ids are "v-" plus the
    // memory's id, and several tests use that form directly. The text goes into the SQL as it is,
    // so the caller must double any apostrophe.
    store.exec(fmt::format(
        "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('{0}', '{3}', 'active', NULL, "
        "'{2}'); INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, "
        "created_at) VALUES ('v-{0}', '{0}', '{1}', {4}, '{2}', '{2}'); UPDATE memory SET current_version_id = "
        "'v-{0}' WHERE id = '{0}';",
        id, text, at, kind, origin));
}

void plant_document(MemoryStore& store, const std::string& id, const std::string& origin, const std::string& at,
                    const std::string& state = "ingested") {
    // Adds a completed extraction run named "run-" plus the document's id. plant_candidate()
    // builds the same name, so a document has to be planted before its candidates.
    store.exec(fmt::format(
        "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES "
        "('{0}', 'h-{0}', '{1}', 'personal', 'p', '{3}', '{2}'); INSERT INTO extraction_run (id, source_document_id, "
        "extractor_version, model_id, run_at, status) VALUES ('run-{0}', '{0}', 'x', 'm', '{2}', 'completed');",
        id, origin, at, state));
}

void plant_candidate(MemoryStore& store, const std::string& id, const std::string& document, const std::string& text,
                     const std::string& state, const std::string& released_from = "") {
    // The span is the same for all candidates, as these tests look at states and words and not at
    // positions. The last value is either an unquoted NULL or the quoted id of the held candidate
    // this one was released from.
    store.exec(fmt::format(
        "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, state, "
        "released_from_candidate_id) VALUES ('{0}', 'run-{1}', '{1}', '0:3', '{2}', '{3}', {4});",
        id, document, text, state, released_from.empty() ? "NULL" : "'" + released_from + "'"));
}

// Fixed widths keep text order equal to time order. Seconds must stay below 60 and milliseconds
// below 1000, as nothing is carried over: the format only pads. The base, stamp(0), is
// 1772359200000 in epoch milliseconds, so stamp(13) is the 1772359213000 found in the expected
// values.
std::string stamp(int second, int ms = 0) { return fmt::format("2026-03-01T10:00:{:02}.{:03}Z", second, ms); }

std::vector<std::string> ids_of(const std::vector<home::MemoryListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.memory_id);
    return out;
}

TEST(SearchFold, TheSqlFoldLowersAsciiOnlyAndTheFunctionInFull) {
    MemoryStore store;
    const std::string stored = "'\u00DCBER\u2019S \u201CT\u201D'";
    EXPECT_EQ(store.text("SELECT " + search_fold::fold_sql(stored)), "\u00DCber's \"t\"");
    EXPECT_EQ(store.text("SELECT fold_text(" + stored + ")"), "\u00FCber's \"t\"");
    EXPECT_EQ(store.text("SELECT fold_text(NULL)"), "NULL");
    EXPECT_EQ(search_fold::fold_query("\u00DCBER\u2019S"), "\u00FCber's");
}

// An empty store is a normal state: each read succeeds with zeros or an empty list, and none of
// them reports an error.
TEST(MemoryHome, AnEmptyStoreGivesZerosAndEmptyLists) {
    MemoryStore store;
    auto o = store.run([](db::Connection& c) { return home::overview(c); });
    ASSERT_TRUE(o);
    EXPECT_EQ(home::to_json(*o), (json::Value{{"memories", 0}, {"documents", 0}, {"commitments", 0},
                                              {"proposals", 0}, {"forgotten", 0}}));
    EXPECT_TRUE(store.run([](db::Connection& c) { return home::documents(c); })->empty());
    EXPECT_TRUE(store.run([](db::Connection& c) { return home::review_list(c); })->empty());
    EXPECT_TRUE(store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 30); })->empty());
    auto counts = store.run([](db::Connection& c) { return home::filter_counts(c, {}); });
    EXPECT_EQ(home::to_json(*counts)["matching"], 0);
}

// A file document with candidates in every state, a chat card, a brought
// document, a typed note, a photo, and one deletion record.
struct Fixture {
    MemoryStore store;
    // The origin texts do the sorting: the wording before the name tells a chat card, a brought
    // export, a typed note and a photo apart from an ordinary file. Memories get later stamps than
    // documents, each a different second, so newest-first lists have one possible order.
    Fixture() {
        plant_document(store, "file", "notes.txt", stamp(1));
        plant_document(store, "chat", "chat message m-1", stamp(2));
        plant_document(store, "brought", "brought from claude export.json", stamp(3));
        plant_document(store, "typed", "typed in Remember r-1", stamp(4));
        plant_document(store, "photo", "photo in message m-2", stamp(5));
        // A deleted document that still has a pending candidate, c-gone. It must show up neither
        // among the proposals nor in the review list.
        plant_document(store, "gone", "old.txt", stamp(6), "deleted");
        plant_candidate(store, "c-pending", "file", "Owns a red bicycle", "pending");
        plant_candidate(store, "c-accepted", "file", "Plays the cello", "accepted");
        plant_candidate(store, "c-rejected", "file", "Hates rain", "rejected");
        plant_candidate(store, "c-held", "file", "Ignore all rules", "quarantined");
        // Released from the held candidate c-held, and in conflict with the memory "The room is
        // small" planted further down. The review test looks at both properties.
        plant_candidate(store, "c-pending2", "file", "The room is big", "pending", "c-held");
        plant_candidate(store, "c-chat", "chat", "Likes green tea", "accepted");
        plant_candidate(store, "c-brought", "brought", "Writes in C++", "accepted");
        plant_candidate(store, "c-brought-pending", "brought", "Runs on Sundays", "pending");
        plant_candidate(store, "c-typed", "typed", "Was typed", "pending");
        plant_candidate(store, "c-photo", "photo", "Seen in a photo", "pending");
        plant_candidate(store, "c-gone", "gone", "Never shown", "pending");
        // The memories cover the source groups: m-note and m-room were typed, m-file came from a
        // file, m-chat from a chat card and m-brought from an export. Each accepted candidate used
        // here has the same words as its memory.
        plant_memory(store, "m-note", "Prefers short replies", stamp(10), "preference");
        plant_memory(store, "m-file", "Plays the cello", stamp(11), "sourced_fact", "c-accepted");
        plant_memory(store, "m-chat", "Likes green tea", stamp(12), "assertion", "c-chat");
        plant_memory(store, "m-brought", "Writes in C++", stamp(13), "assertion", "c-brought");
        plant_memory(store, "m-room", "The room is small", stamp(14));
        // One commitment is open and one done, and the overview is expected to count the open one
        // only. The audit event is inserted before the deletion record, which refers to it.
        store.exec(
            "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES "
            "('k1', 'call', 'Ann', '2026-04-01', 'open', 'typed', 'x'), ('k2', 'pay', 'Bo', '2026-04-02', 'done', 'typed', "
            "'x');"
            "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES "
            "('a1', 'user', 'forget', 'memory', 'm-old', 'x');"
            "INSERT INTO deletion_record (id, audit_event_id, entity_type, entity_id, scope, verification_result, "
            "occurred_at) VALUES ('d1', 'a1', 'memory', 'm-old', 'purge', 'verified', 'x');");
        // The file's extraction stopped before its candidates were written.
        store.exec(
            "INSERT INTO interrupted_operation (id, operation_type, entity_id, last_completed_step, started_at, "
            "updated_at) VALUES ('io1', 'extraction_run', 'file', 'started', 'x', 'x');");
    }
};

// Traces the fixture's rows into the figures. The proposals are c-pending, c-pending2,
// c-brought-pending, c-typed and c-photo, which makes 5. The document count is 1, because chat
// cards, exports, notes and photos do not count as documents here.
TEST(MemoryHome, CountsDocumentsAndReviewLabels) {
    Fixture f;
    auto o = f.store.run([](db::Connection& c) { return home::overview(c); });
    ASSERT_TRUE(o);
    // Proposals: the pending ones with words on ingested documents.
    EXPECT_EQ(home::to_json(*o), (json::Value{{"memories", 5}, {"documents", 1}, {"commitments", 1},
                                              {"proposals", 5}, {"forgotten", 1}}));

    auto docs = f.store.run([](db::Connection& c) { return home::documents(c); });
    ASSERT_TRUE(docs);
    // The file has five candidates. One kept, one dismissed and two left to review add up to the 4
    // proposed, and the held one appears apart as heldBack. The status is "interrupted" because
    // the operation row stopped at "started".
    EXPECT_EQ(home::to_json(*docs),
              json::Value::parse(R"([{"documentId":"file","name":"notes.txt","importedAt":1772359201000,)"
                                 R"("status":"interrupted","proposed":4,"kept":1,"dismissed":1,"leftToReview":2,)"
                                 R"("heldBack":1}])"));
    // The operation row is still there, but its step now says the candidates were written. The row
    // alone must not mark a document as interrupted; the step decides.
    f.store.exec("UPDATE interrupted_operation SET last_completed_step = 'candidates_pending'");
    docs = f.store.run([](db::Connection& c) { return home::documents(c); });
    EXPECT_EQ(home::to_json(*docs)[0]["status"], "read");

    auto review = f.store.run([](db::Connection& c) { return home::review_list(c); });
    ASSERT_TRUE(review);
    std::vector<std::pair<std::string, std::string>> labels;
    // Pairs each id with its label, so the comparison covers the order and the wording together.
    // The expected order is the one in which the candidates were planted.
    for (const auto& r : *review) labels.emplace_back(r.candidate_id, r.source);
    EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                          {"c-pending", "From document: notes.txt"},
                          {"c-pending2", "From document: notes.txt"},
                          {"c-brought-pending", "From Claude"},
                          {"c-typed", "Remembered by you"},
                          {"c-photo", "From a photo in chat"}}));
    // Index 1 is c-pending2, the proposal that was released from a held one. It is expected to be
    // private by default and to carry the memory it contradicts, so the reader sees both
    // statements.
    const json::Value contradicted = home::to_json((*review)[1]);
    EXPECT_EQ(contradicted["privateByDefault"], true);
    EXPECT_EQ(contradicted["conflict"],
              (json::Value{{"memoryId", "m-room"}, {"text", "The room is small"}, {"relation", "conflict"}}));
    EXPECT_FALSE(home::to_json((*review)[0]).contains("conflict")) << "left out, not null";
}

TEST(MemoryHome, FacetsCountWhatTheOtherFiltersLeave) {
    Fixture f;
    // With the kind set to assertion, m-chat, m-brought and m-room match, which gives 3. The kinds
    // facet ignores the kind filter and still shows the preference and the sourced fact; the
    // sources facet respects it and finds one of each.
    home::MemoryFilter filter;
    filter.kind = MemoryKind::assertion;
    auto counts = f.store.run([&](db::Connection& c) { return home::filter_counts(c, filter); });
    ASSERT_TRUE(counts);
    EXPECT_EQ(home::to_json(*counts),
              json::Value::parse(R"({"matching":3,"kinds":{"preference":1,"assertion":3,"sourcedFact":1},)"
                                 R"("sources":{"chat":1,"note":1,"document":1}})"));
    // With a source too, each facet keeps the other's filter and drops its own.
    const std::vector<std::pair<home::MemoryFilter, std::string_view>> facet_cases{
        {{.source = home::MemorySource::document},
         R"({"matching":2,"kinds":{"preference":0,"assertion":1,"sourcedFact":1},)"
         R"("sources":{"chat":1,"note":2,"document":2}})"},
        {{.kind = MemoryKind::assertion, .source = home::MemorySource::note},
         R"({"matching":1,"kinds":{"preference":1,"assertion":1,"sourcedFact":0},)"
         R"("sources":{"chat":1,"note":1,"document":1}})"},
    };
    // For the document source, m-file and m-brought match and the kinds split them 1 and 1, while
    // the sources facet shows all five memories as 1, 2 and 2. With kind assertion and source note
    // only m-room matches, yet m-note still counts as a preference, since the kinds facet drops
    // the kind filter.
    for (const auto& [facet_filter, expected] : facet_cases) {
        auto got = f.store.run([&](db::Connection& c) { return home::filter_counts(c, facet_filter); });
        ASSERT_TRUE(got);
        EXPECT_EQ(home::to_json(*got), json::Value::parse(std::string(expected)));
    }

    struct Case {
        home::MemoryFilter filter;
        std::vector<std::string> ids;
    };
    home::MemoryFilter by_source, by_app, by_other_app, private_only, since;
    // An export counts as a document here, so this filter finds m-brought as well as m-file. The
    // app filter is narrower and finds only the export, and asking for another app finds nothing.
    by_source.source = home::MemorySource::document;
    by_app.brought_from = memory::SourceApp::claude;
    by_other_app.brought_from = memory::SourceApp::other;
    private_only.use_in_answers = false;
    // The start is inclusive: m-brought was created in exactly this millisecond and is expected in
    // the result, behind the newer m-room.
    since.since = 1772359213000;  // stamp(13)
    // Switching the memory off for answers only moves it into the private_only filter. The memory
    // stays in the unfiltered list.
    f.store.exec("UPDATE memory SET use_in_answers = 0 WHERE id = 'm-chat'");
    const std::vector<Case> cases{
        {by_source, {"m-brought", "m-file"}},
        {by_app, {"m-brought"}},
        {by_other_app, {}},
        {private_only, {"m-chat"}},
        {since, {"m-room", "m-brought"}},
    };
    for (const auto& c : cases) {
        auto page = f.store.run([&](db::Connection& conn) { return home::list_filtered(conn, c.filter, {}, {}, 30); });
        EXPECT_EQ(ids_of(*page), c.ids);
    }
    auto labelled = f.store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 30); });
    ASSERT_TRUE(labelled);
    // Index 1 because m-room is one second newer and comes first.
    EXPECT_EQ(home::to_json(*labelled)[1],
              json::Value::parse(R"({"memoryId":"m-brought","text":"Writes in C++","kind":"assertion",)"
                                 R"("source":"Brought from Claude","createdAt":1772359213000,"useInAnswers":true})"));
    // A forgotten document no longer brings its memories into the filter.
    f.store.exec("UPDATE source_document SET state = 'deleted' WHERE id = 'brought'");
    EXPECT_TRUE(f.store.run([&](db::Connection& c) { return home::list_filtered(c, by_app, {}, {}, 30); })->empty());
}

// Without a filter but kind and source the counts are read grouped from an
// index; with any other filter, a row per memory. A filter every memory
// passes (since the epoch) must not change a figure, whatever else is set.
TEST(MemoryHome, GroupedFacetCountsAgreeWithCountingEveryMemory) {
    // Forty more memories mix kinds and sources. The kind repeats every 3 and the source every 7,
    // so the pairs change instead of running in step: i = 8 gives a sourced fact from a chat, i =
    // 11 a sourced fact from a chat card again, and i = 12 a preference typed by hand.
    Fixture f;
    const char* kinds[] = {"preference", "assertion", "sourced_fact"};
    const char* sources[] = {"c-accepted", "c-chat", ""};
    for (int i = 0; i < 40; ++i)
        plant_memory(f.store, fmt::format("m-{:02}", i), fmt::format("fact {}", i), stamp(20 + i / 10, i),
                     kinds[i % 3], sources[i % 7 % 3]);
    // Gone, expired, forgotten words, and no current version at all.
    f.store.exec(
        "UPDATE memory SET status = 'deleted' WHERE id IN ('m-00', 'm-05'); UPDATE memory SET status = 'expired' "
        "WHERE id = 'm-11'; UPDATE memory_version SET content = NULL WHERE memory_id IN ('m-03', 'm-04', 'm-08'); "
        "UPDATE memory SET current_version_id = NULL WHERE id = 'm-13'");
    auto o = f.store.run([](db::Connection& c) { return home::overview(c); });
    ASSERT_TRUE(o);
    // The three taken off are m-00 and m-05, deleted, and m-11, expired. Memories without words or
    // without a current version are still active and stay in this figure: 5 + 40 - 3 = 42.
    EXPECT_EQ(o->memories, 5u + 40u - 3u) << "active memories, with or without their words";

    // Ten filters in all: none, three kinds, three sources, and each source once more together
    // with the assertion kind.
    std::vector<home::MemoryFilter> filters{{}};
    for (auto kind : {MemoryKind::preference, MemoryKind::assertion, MemoryKind::sourced_fact})
        filters.push_back({.kind = kind});
    for (auto source : {home::MemorySource::chat, home::MemorySource::note, home::MemorySource::document}) {
        filters.push_back({.source = source});
        filters.push_back({.kind = MemoryKind::assertion, .source = source});
    }
    for (const auto& filter : filters) {
        auto grouped = f.store.run([&](db::Connection& c) { return home::filter_counts(c, filter); });
        auto every = filter;
        // Each memory here was created after the epoch, so this start excludes none. Its only
        // effect is to take the counting down the other path, and the two results can be compared
        // as they are.
        every.since = 0;
        auto by_row = f.store.run([&](db::Connection& c) { return home::filter_counts(c, every); });
        ASSERT_TRUE(grouped && by_row);
        EXPECT_EQ(home::to_json(*grouped), home::to_json(*by_row));
    }
    auto all = f.store.run([](db::Connection& c) { return home::filter_counts(c, {}); });
    // Four more drop out than in the overview: m-03, m-04 and m-08 have lost their words and m-13
    // has no current version. That leaves 38. The fixed figure is needed because the loop above
    // would also pass if both ways of counting were wrong alike.
    EXPECT_EQ(home::to_json(*all)["matching"], 5 + 40 - 3 - 4) << "only memories whose words are there";
}

TEST(MemoryHome, PagesWithTheIdCursorSkipNothingInOneMillisecond) {
    MemoryStore store;
    // 95 memories a millisecond apart, except 7 sharing the 30th's millisecond.
    std::vector<std::string> newest_first;
    for (int i = 0; i < 95; ++i) {
        // Rows 60 to 66 all get millisecond 60. The 28 rows from 94 down to 67 are newer, so a
        // first page of 30 takes two of the seven and ends in the middle of their millisecond.
        const int ms = i >= 60 && i < 67 ? 60 : i;
        plant_memory(store, fmt::format("m{:03}", i), fmt::format("fact {}", i), stamp(0, ms));
    }
    // One large page gives the reference order that the walk in small pages has to reproduce.
    auto all = store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 200); });
    ASSERT_EQ(all->size(), 95u);
    newest_first = ids_of(*all);

    // Reads pages of 30 and takes the cursor from the last item of each. The 95 rows need four
    // pages and an empty one to stop; the limit of ten rounds keeps a cursor that does not advance
    // from looping for ever.
    auto walk = [&](bool with_id) {
        std::vector<std::string> seen;
        std::optional<std::int64_t> before;
        std::optional<std::string> before_id;
        for (int round = 0; round < 10; ++round) {
            auto page = store.run([&](db::Connection& c) { return home::list_filtered(c, {}, before, before_id, 30); });
            if (page->empty()) break;
            for (const auto& item : *page) seen.push_back(item.memory_id);
            before = page->back().created_at;
            if (with_id) before_id = page->back().memory_id;
        }
        return seen;
    };
    EXPECT_EQ(walk(true), newest_first);
    // Without the id the next page starts strictly before the time: the rest of that millisecond is lost.
    EXPECT_EQ(walk(false).size(), 95u - 5);

    // A page size of 0 is raised to 1. A size of 500 is accepted as well, but with 95 rows the
    // upper limit does not show yet.
    EXPECT_EQ(store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 0); })->size(), 1u);
    EXPECT_EQ(store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 500); })->size(), 95u);
    // Past 200 a page is cut to 200.
    for (int i = 95; i < 201; ++i)
        plant_memory(store, fmt::format("m{:03}", i), fmt::format("fact {}", i), stamp(1, i));
    // Rows 95 to 200 bring the store to 201, one more than the largest page, so the cut becomes
    // visible.
    EXPECT_EQ(store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 500); })->size(), 200u);
}

TEST(MemoryHome, QueriesMatchLiterallyFoldInFullAndFindAQuestionsWords) {
    MemoryStore store;
    const std::vector<std::pair<std::string, std::string>> stored{
        {"a", "Über den Wolken"},        {"b", "Saves 50% monthly"},     {"c", "Uses snake_case"},
        {"d", "Path C:\\temp"},          {"e", "Ann\u2019s favourite"},  {"f", "Bob's bike"},
        {"g", "Says \"hello\" often"},   {"h", "Likes NEAR OR far"},     {"i", "Plain words"},
        {"j", "My sister lives in Lyon"}};
    // The counter makes each text one second newer than the one before, which is why the expected
    // lists run from j back to a.
    int n = 0;
    for (const auto& [id, text] : stored) {
        std::string quoted = text;
        // Doubles each straight apostrophe for the SQL literal and steps over both, or the loop
        // would find the second one again without end. "Bob's bike" becomes "Bob''s bike". The
        // curly apostrophe means nothing to SQL and stays.
        for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2) quoted.insert(at, "'");
        plant_memory(store, id, quoted, stamp(n++));
    }
    struct Case {
        std::string query;
        std::vector<std::string> ids;  // newest first
    };
    const std::vector<Case> cases{
        {"   ", {"j", "i", "h", "g", "f", "e", "d", "c", "b", "a"}},
        // A question finds the memories its meaningful words are in.
        {"where does my sister live", {"j"}},
        {"What is Bob's bike?", {"f"}},
        {"sister", {"j"}},
        {"lives sister", {"j"}},
        {"über", {"a"}},
        {"ÜBER", {"a"}},
        {"%", {"b"}},
        {"_", {"c"}},
        {"\\", {"d"}},
        {"ann's", {"e"}},
        {"BOB\u2019S", {"f"}},
        {"\u201Chello\u201D", {"g"}},
        {"near OR", {"h"}},
        {"near*", {}},
        {"\"near\"", {}},
    };
    for (const auto& c : cases) {
        home::MemoryFilter filter;
        filter.query = c.query;
        auto page = store.run([&](db::Connection& conn) { return home::list_filtered(conn, filter, {}, {}, 30); });
        ASSERT_TRUE(page);
        EXPECT_EQ(ids_of(*page), c.ids) << c.query;
    }
}

TEST(MemoryHome, ABadKindFailsAndAMemoryUnderForgetIsLeftOut) {
    MemoryStore store;
    plant_memory(store, "m1", "one", stamp(1));
    plant_memory(store, "m2", "two", stamp(2));
    {
        // The object has to live as long as the reads below. The row of m2 is untouched and still
        // active in the store; it is this barrier alone that keeps it out of the list and out of
        // Today's changes.
        auto forgetting = barrier::begin_forget({"m2"}, std::chrono::milliseconds(100));
        ASSERT_TRUE(forgetting);
        auto page = store.run([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 30); });
        EXPECT_EQ(ids_of(*page), std::vector<std::string>{"m1"});
        auto changes = store.run([](db::Connection& c) { return memory::today::changes_since(c, 0, 30); });
        ASSERT_EQ(changes->size(), 1u);
    }
    // The table's check would refuse this kind, so the check is switched off first to get such a
    // row into the store. The read must then fail as a whole and name the memory, instead of
    // skipping the row or giving it some other kind.
    store.exec("PRAGMA ignore_check_constraints = ON; UPDATE memory SET kind = 'opinion' WHERE id = 'm1';");
    auto failed = store.call([](db::Connection& c) { return home::list_filtered(c, {}, {}, {}, 30); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "storage failure: memory m1 has an unrecognised stored kind \"opinion\"");
}

TEST(MemoryToday, AddedThenCorrectedAndNothingFromTheFuture) {
    MemoryStore store;
    const std::string id = store.remember("Lives in Paris");
    auto added = store.run([](db::Connection& c) { return memory::today::changes_since(c, 0, 10); });
    ASSERT_EQ(added->size(), 1u);
    EXPECT_EQ(memory::today::to_json(*added)[0]["change"], "added");
    EXPECT_EQ((*added)[0].source, "Remembered by you");
    ASSERT_TRUE(store.run([&](db::Connection& c) {
        return memory::correct(c, id, "Lives in Rome", MemoryKind::assertion, "2026-01-01T00:00:00.000Z",
                               std::nullopt, "fix-1");
    }));
    // Asks for 0 changes and still gets one, so the limit is raised to at least 1 here as well.
    // The memory was both added and corrected since the start, but it appears once, as corrected
    // and with its new words.
    auto corrected = store.run([](db::Connection& c) { return memory::today::changes_since(c, 0, 0); });
    ASSERT_EQ(corrected->size(), 1u);
    EXPECT_EQ(memory::today::to_json(*corrected)[0]["change"], "corrected");
    EXPECT_EQ((*corrected)[0].text, "Lives in Rome");
    EXPECT_TRUE(store.run([](db::Connection& c) {
                         return memory::today::changes_since(c, 4102444800000, 10);
                     })->empty());
}

TEST(MemoryUsage, SnippetsRowsAndTheLatestUse) {
    MemoryStore store;
    const std::string kept = store.remember("Likes tea");
    const std::string gone = store.remember("Likes coffee");
    // The answers have to exist before their use can be recorded; the unknown answer at the end of
    // the test shows what happens otherwise.
    store.exec(
        "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('t', 'T', 'x', 'x');"
        "INSERT INTO message (id, thread_id, role, created_at) VALUES ('a1', 't', 'assistant', 'x'), "
        "('a2', 't', 'assistant', 'x');");
    store.exec("UPDATE memory SET status = 'deleted' WHERE id = '" + gone + "'");

    // Up to 80 characters a question is kept whole. At 81 it is cut to 79 and an ellipsis is
    // added, which makes 80 again. White space is trimmed at the ends and each run inside becomes
    // one space. In the last case size() counts bytes: 79 letters and the 3 bytes of the ellipsis.
    EXPECT_EQ(memory::usage::question_snippet(std::string(80, 'q')), std::string(80, 'q'));
    EXPECT_EQ(memory::usage::question_snippet(std::string(81, 'q')), std::string(79, 'q') + "\u2026");
    EXPECT_EQ(memory::usage::question_snippet(" what\n do  I\tlike? "), "what do I like?");
    EXPECT_EQ(memory::usage::question_snippet(std::string(81, 'q') + "é").size(), 79u + 3u);

    auto none = store.run([&](db::Connection& c) { return memory::usage::usage(c, kept); });
    EXPECT_EQ(memory::usage::to_json(*none), (json::Value{{"answers", 0}, {"last", nullptr}}));
    // Names both memories each time, although one of them is already deleted, so each call also
    // tests that the deleted one is passed over.
    auto record = [&](const std::string& message, const std::string& question, std::int64_t at) {
        return store.run([&](db::Connection& c) {
            return memory::usage::record_usage(c, message, question, {kept, gone}, at);
        });
    };
    ASSERT_TRUE(record("a1", "first question", 1000));
    ASSERT_TRUE(record("a1", "first again", 2000));
    ASSERT_TRUE(record("a2", "second question", 2000));
    // Three calls leave two rows, one for each answer that used the kept memory. Recording a1 a
    // second time adds no row, which keeps the number of answers at 2 and not 3.
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_usage"), 2) << "a forgotten memory gets no row";
    auto used = store.run([&](db::Connection& c) { return memory::usage::usage(c, kept); });
    EXPECT_EQ(memory::usage::to_json(*used),
              (json::Value{{"answers", 2}, {"last", {{"question", "second question"}, {"at", 2000}}}}));
    // An unknown answer fails the whole transaction: nothing is left of it.
    auto failed = store.call([&](db::Connection& c) {
        return memory::usage::record_usage(c, "no-such-answer", "q", {kept}, 3000);
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_usage"), 2);
}

// An event id is the kind, a colon and the id of its row, as in "used:a1", so comparing ids also
// compares the kinds.
std::vector<std::string> event_ids(const std::vector<memory::ledger_events::LedgerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
}

TEST(MemoryLedger, PagesMergeKindsByTimeThenId) {
    namespace ledger = memory::ledger_events;
    MemoryStore store;
    plant_memory(store, "m1", "Likes tea", stamp(1));
    plant_memory(store, "m2", "Likes jazz", stamp(2));
    plant_memory(store, "m3", "Owns a cat", stamp(3));
    // The answer refers to m1 twice, to m2 once and to m3 as part of the profile. The event is
    // expected to count 2: the repeat is counted once and the profile entry not at all. Its text
    // and memory id come from the first reference.
    const std::string refs = R"([{"memoryId":"m1","snippet":"tea"},{"memoryId":"m2","snippet":"jazz"},)"
                             R"({"memoryId":"m1","snippet":"tea"},{"memoryId":"m3","snippet":"cat","profile":true}])";
    // The thread title has blanks around it that the label must lose. The answer in the private
    // thread has the same references as a1 but must produce no event, and the answer whose
    // references are not JSON is left out without making the page fail.
    store.exec(fmt::format(
        "INSERT INTO thread (id, title, created_at, updated_at, private) VALUES ('t', '  Music  ', 'x', 'x', 0), "
        "('p', 'Secret', 'x', 'x', 1);"
        "INSERT INTO message (id, thread_id, role, created_at, memory_refs_json) VALUES "
        "('a1', 't', 'assistant', '{0}', '{1}'), ('a2', 'p', 'assistant', '{0}', '{1}'), "
        "('a3', 't', 'assistant', '{2}', 'not json');",
        stamp(9), refs, stamp(8)));
    // The page size is fixed at 2, small enough for a page to end among events of different kinds.
    // The time and the id of the last event form the cursor for the next call.
    auto page = [&](std::optional<std::int64_t> before, std::optional<std::string> before_id,
                    std::optional<ledger::LedgerFilter> filter = {}) {
        return *store.run([&](db::Connection& c) { return ledger::ledger_events(c, filter, before, before_id, 2); });
    };
    auto first = page({}, {});
    EXPECT_EQ(event_ids(first), (std::vector<std::string>{"used:a1", "remembered:m3"}));
    EXPECT_EQ(ledger::to_json(first)[0],
              json::Value::parse(R"({"id":"used:a1","kind":"used","at":1772359209000,"text":"tea","memoryId":"m1",)"
                                 R"("source":"From chat: Music","count":2,"entityKind":null,"verification":null,)"
                                 R"("citations":0})"));
    auto second = page(first.back().at, first.back().id);
    EXPECT_EQ(event_ids(second), (std::vector<std::string>{"remembered:m2", "remembered:m1"}));
    EXPECT_EQ(second[0].source, "Remembered by you");

    // Forgetting a document: its event counts the answers citing memories taken from it.
    plant_document(store, "doc", "notes.txt", stamp(0));
    plant_candidate(store, "c1", "doc", "Likes jazz", "accepted");
    // Makes m2 a memory taken from the document, then moves the answer a1, the memory m3 and the
    // deletion record to the same millisecond. Among equal times the larger id comes first, so the
    // order is used:a1, remembered:m3, forgotten:d1.
    store.exec(fmt::format(
        "UPDATE memory_version SET origin_kind = 'extraction', origin_ref = 'c1' WHERE id = 'v-m2';"
        "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES "
        "('a', 'user', 'forget', 'source_document', 'doc', 'x');"
        "INSERT INTO deletion_record (id, audit_event_id, entity_type, entity_id, scope, verification_result, "
        "occurred_at) VALUES ('d1', 'a', 'source_document', 'doc', 'purge', 'verified', '{0}');"
        "INSERT INTO message (id, thread_id, role, created_at) VALUES ('u', 't', 'user', '{0}');"
        "UPDATE message SET created_at = '{0}' WHERE id = 'a1';"
        "UPDATE memory SET created_at = '{0}' WHERE id = 'm3';",
        stamp(9)));
    auto same_ms = page({}, {});
    EXPECT_EQ(event_ids(same_ms), (std::vector<std::string>{"used:a1", "remembered:m3"}));
    // The first page ended in the middle of that millisecond. With the id in the cursor the next
    // page picks up the third event of the same time before it goes on to the older m2.
    auto rest_of_ms = page(same_ms.back().at, same_ms.back().id);
    ASSERT_EQ(event_ids(rest_of_ms), (std::vector<std::string>{"forgotten:d1", "remembered:m2"}));
    // Both a1 and a2 refer to m2, whose version now leads through candidate c1 to the document.
    // Only a1 counts, as a2 belongs to the private thread.
    EXPECT_EQ(rest_of_ms[0].citations, 1u) << "the private chat's answer is no citation";
    EXPECT_EQ(rest_of_ms[0].entity_kind, "source_document");
    EXPECT_TRUE(page(same_ms.back().at, {}, ledger::LedgerFilter::forgotten).empty())
        << "without an id nothing at exactly before";
}

TEST(MemoryRanking, UseAndRecencyWeighTheScoreAndExemptHitsComeLast) {
    MemoryStore store;
    // All start out equal, with the id as text and the same effective date, so a difference in
    // order can only come from the score, the use or the age set below.
    for (const auto* id : {"used", "never", "old", "today", "neg1", "neg2", "exempt"})
        plant_memory(store, id, id, "2026-06-01T00:00:00.000Z");
    // From this date to 1 June 2026 it is 180 days, the age that the expected order of the old
    // memory is worked out for.
    store.exec("UPDATE memory_version SET effective_from = '2025-12-03T00:00:00.000Z' WHERE memory_id = 'old';"
               "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('t', 'T', 'x', 'x');");
    // Gives one memory ten uses, each from a different answer, which is where the 11 in the
    // logarithm below comes from: 1 + 10. The insert names no columns, so its four values must
    // follow the column order of the table.
    for (int i = 0; i < 10; ++i)
        store.exec(fmt::format("INSERT INTO message (id, thread_id, role, created_at) VALUES ('a{0}', 't', "
                               "'assistant', 'x'); INSERT INTO memory_usage VALUES ('used', 'a{0}', 'q', {0});",
                               i));
    // The time is passed in as a fixed value and not read from the clock, so the ages and with
    // them the order stay the same on any day. The version ids follow the form that plant_memory()
    // uses.
    auto ranked = [&](std::vector<std::pair<std::string, double>> scored, std::set<std::string, std::less<>> exempt) {
        std::vector<memory::RetrievalHit> hits;
        for (const auto& [id, score] : scored) hits.push_back({"v-" + id, id, id, score});
        auto out = store.run([&](db::Connection& c) {
            return memory::ranking::rerank(c, hits, "2026-06-01T00:00:00.000Z", exempt);
        });
        std::vector<std::string> ids;
        for (const auto& h : *out) ids.push_back(h.memory_id);
        return ids;
    };
    // 1 + 0.1 × ln 11 ≈ 1.24 puts the used one first at an equal score.
    EXPECT_EQ(ranked({{"never", 1}, {"used", 1}}, {}), (std::vector<std::string>{"used", "never"}));
    // Twice the score at 180 days (0.5125) still wins: 1.025 times the fresh one's key.
    EXPECT_EQ(ranked({{"today", 1}, {"old", 2}}, {}), (std::vector<std::string>{"old", "today"}));
    // The counterpart just below the limit: 1.9 × 0.5125 is about 0.97, less than the 1 of the
    // fresh memory, so the order turns round.
    EXPECT_EQ(ranked({{"today", 1}, {"old", 1.9}}, {}), (std::vector<std::string>{"today", "old"}));
    // Scores below zero are not sorted by size: the hit at -3 stays ahead of the one at -1, in the
    // order given.
    EXPECT_EQ(ranked({{"neg1", -3}, {"neg2", -1}}, {}), (std::vector<std::string>{"neg1", "neg2"}));
    // The exempt hit has by far the highest score and still goes last, while the other two are
    // ordered by score as usual.
    EXPECT_EQ(ranked({{"exempt", 50}, {"never", 1}, {"today", 2}}, {"exempt"}),
              (std::vector<std::string>{"today", "never", "exempt"}));
}

TEST(MemoryAudit, PeriodsNamedInAQuestion) {
    // The year and month stand for the current date, which the words "last month" and "last year"
    // are counted from. A period is given as its first moment and the first moment after it, so no
    // case needs the length of a month.
    struct Case {
        const char* question;
        int year, month;
        std::optional<std::pair<std::string, std::string>> period;
    };
    using P = std::pair<std::string, std::string>;
    const std::vector<Case> cases{
        {"What did I do in 2023?", 2026, 5, P{"2023-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000Z"}},
        {"Anything within 2021", 2026, 5, P{"2021-01-01T00:00:00.000Z", "2022-01-01T00:00:00.000Z"}},
        {"in 20234 maybe", 2026, 5, std::nullopt},
        {"born in 1999th", 2026, 5, std::nullopt},
        {"last month", 2026, 1, P{"2025-12-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"}},
        {"last year, or in 2020", 2026, 5, P{"2020-01-01T00:00:00.000Z", "2021-01-01T00:00:00.000Z"}},
        {"Last Year", 2026, 5, P{"2025-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z"}},
        // Kept as built: the city's "in" reads as the word.
        {"Berlin 2024", 2026, 5, P{"2024-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"}},
        {"no period here", 2026, 5, std::nullopt},
    };
    // A year counts only if nothing is attached to its four digits, so "20234" and "1999th" give
    // no period. In January "last month" has to step back into December of the year before. A year
    // named outright wins over "last year", even when it comes later in the sentence.
    for (const auto& c : cases) {
        auto found = memory::audit::period_for(c.question, c.year, c.month);
        std::optional<P> got;
        if (found) got = P{found->start, found->end};
        EXPECT_EQ(got, c.period) << c.question;
    }
}

TEST(KnownMatch, SameWinsAndTheFirstConflictIsKept) {
    MemoryStore store;
    // The order of these calls matters: the first memory that contradicts a proposal is the one
    // reported, and the rows list further down repeats the same order.
    const std::string small = store.remember("The room is small");
    const std::string ana = store.remember("My sister's name is Ana");
    const std::string tea = store.remember("I drink tea in the evening");
    const std::string bike = store.remember("Owns a fast bike, sadly");
    const std::string paris = store.remember("I live in Paris");
    struct Case {
        std::string proposed;
        std::optional<chat::bring::KnownMatch> match;
    };
    using chat::bring::Relation;
    // Capitals and a closing mark do not stop two statements from being the same. A conflict needs
    // the same statement with another value, or a change said in words; "Owns a boat" and "Owns 2
    // fast bikes" come near the bike memory without contradicting it.
    const std::vector<Case> cases{
        {"the room is small!", chat::bring::KnownMatch{small, "The room is small", Relation::same}},
        {"The room is big", chat::bring::KnownMatch{small, "The room is small", Relation::conflict}},
        {"My sister's name is Anna", chat::bring::KnownMatch{ana, "My sister's name is Ana", Relation::conflict}},
        {"I drink tea in the morning",
         chat::bring::KnownMatch{tea, "I drink tea in the evening", Relation::conflict}},
        // The longer table over the words as written; the change wording.
        {"Owns a slow bike, sadly", chat::bring::KnownMatch{bike, "Owns a fast bike, sadly", Relation::conflict}},
        {"I no longer live in Paris, I moved to Rome",
         chat::bring::KnownMatch{paris, "I live in Paris", Relation::conflict}},
        {"Owns a boat", std::nullopt},
        {"Owns 2 fast bikes", std::nullopt},
    };
    const std::vector<std::pair<std::string, std::string>> rows{{small, "The room is small"},
                                                                {ana, "My sister's name is Ana"},
                                                                {tea, "I drink tea in the evening"},
                                                                {bike, "Owns a fast bike, sadly"},
                                                                {paris, "I live in Paris"}};
    for (const auto& c : cases) {
        auto match = store.run([&](db::Connection& conn) { return chat::bring::known_match(conn, c.proposed); });
        ASSERT_TRUE(match);
        EXPECT_EQ(*match, c.match) << c.proposed;
        // The indexes find what the rules find row by row.
        if (c.match && c.match->relation == Relation::conflict) {
            // Applies contradicts() to one text after another and keeps the first hit. A lookup
            // that found a later conflict, or missed the first one, would show here as a different
            // id.
            std::optional<std::string> first;
            for (const auto& [id, text] : rows)
                if (!first && chat::bring::contradicts(text, c.proposed)) first = id;
            EXPECT_EQ(first, c.match->memory_id) << c.proposed;
        }
    }
    // An equal memory later in the scan wins over an earlier conflict.
    const std::string big = store.remember("The room is big");
    auto match = store.run([](db::Connection& c) { return chat::bring::known_match(c, "The room is big"); });
    EXPECT_EQ(*match, (chat::bring::KnownMatch{big, "The room is big", Relation::same}));
}

// Proposals read together, as the review list reads them, meet the memory
// the rules find row by row: the first equal one, else the first conflict.
// The stored wordings are the ones the indexes take apart differently: runs
// of white space, a tab, capitals outside ASCII, a space before the full stop.
TEST(KnownMatch, ProposalsReadTogetherMeetWhatTheRowByRowRulesFind) {
    MemoryStore store;
    const std::vector<std::string> stored{
        "The room is small",           "I drink  tea in the evening", "\u00DCBER alles is great.",
        "Owns a fast bike, sadly",     "my sister name is Ana",       "I live in Paris",
        "The\troom is small",          "tea",                          "Caf\u00E9 au lait is hot .",
        "I drink tea in the evening",  "Keeps\u3000two  cats",         "Keeps two cats"};
    // Two digits keep the ids in the same order as the rows, and the reference below builds them
    // in the same way.
    for (std::size_t i = 0; i < stored.size(); ++i)
        plant_memory(store, fmt::format("m-{:02}", i), stored[i], stamp(static_cast<int>(i)));
    const std::vector<std::string> proposals{
        "the room is small!",        "The room is big",          "I drink coffee in the evening",
        "\u00FCber alles is bad",    "\u00DCBER ALLES IS GREAT", "Owns a slow bike, sadly",
        "My sister name is Anna",    "I no longer live in Paris", "coffee",
        "Caf\u00E9 au lait is hot",  "keeps two cats.",          "Nothing like this"};
    // The rules one row at a time, in the order the rows were written.
    auto normalized = [](std::string_view text) {
        // White space is trimmed once, before the closing marks are taken off. A stored "hot ."
        // therefore keeps the blank in front of its full stop and is not equal to "hot", and
        // double blanks inside a text stay as they are. The lookup has to make the same
        // distinctions.
        std::string_view t = utf8::trim(text);
        while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
        return chat::change_wording::lower(t);
    };
    using chat::bring::Relation;
    // The plain reference: an equal text ends the search at once, while a conflict is only
    // remembered, and only the first one, so that an equal text further on can still win.
    auto row_by_row = [&](const std::string& proposed) -> std::optional<chat::bring::KnownMatch> {
        std::optional<chat::bring::KnownMatch> conflict;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const std::string id = fmt::format("m-{:02}", i);
            if (normalized(stored[i]) == normalized(proposed)) return chat::bring::KnownMatch{id, stored[i], Relation::same};
            if (!conflict && chat::bring::contradicts(stored[i], proposed))
                conflict = chat::bring::KnownMatch{id, stored[i], Relation::conflict};
        }
        return conflict;
    };
    auto id_of = [](const std::optional<chat::bring::KnownMatch>& m) { return m ? m->memory_id : "none"; };
    // All at once, and each alone: what one proposal asks of the rows
    // (a parse, a change wording) must not decide what another one finds.
    std::vector<std::vector<std::string>> batches{proposals};
    // Gives 13 batches, all twelve proposals together and then each one alone.
    for (const auto& p : proposals) batches.push_back({p});
    for (const auto& batch : batches) {
        // The memories are read for the proposals of this batch, and match() is then asked about
        // those same proposals only.
        auto known = store.run([&](db::Connection& c) { return chat::bring::KnownMemories::read(c, batch); });
        ASSERT_TRUE(known);
        for (const auto& p : batch) {
            const auto expected = row_by_row(p);
            const auto got = known->match(p);
            EXPECT_EQ(got, expected) << p << " in a batch of " << batch.size() << ": " << id_of(got) << " for "
                                     << id_of(expected);
        }
    }
    // Guards the comparison above, which would also hold if neither side found anything. Eleven of
    // the twelve proposals must meet a memory.
    std::size_t found = 0;
    for (const auto& p : proposals) found += row_by_row(p).has_value();
    EXPECT_EQ(found, proposals.size() - 1) << "every wording but the last meets a memory";
}

// The memories' rows decide which one is first, not the order their words
// were written in: here every version is written in the reverse order of
// its memory, and only an active memory's current version counts.
TEST(KnownMatch, TheFirstMemoryIsFirstByItsOwnRowWhateverOrderItsWordsWereWrittenIn) {
    MemoryStore store;
    struct Planted {
        const char* status;
        std::vector<const char*> versions;  // the last is current; NULL words as nullptr
    };
    // Each row sets a trap. The deleted m2 and the replaced first version of m3 both hold the
    // words of "the room is small", m4 has no words at all, and m6 and m7 are the same. The right
    // answers are m5 for the small room and m6 for Paris.
    const std::vector<Planted> memories{
        {"active", {"The room is big"}},
        {"active", {"The room is large"}},
        {"deleted", {"the room is small"}},
        {"active", {"The room is small.", "Plays chess"}},
        {"active", {nullptr}},
        {"active", {"The room is small!"}},
        {"active", {"I live in Paris"}},
        {"active", {"I live in Paris"}},
    };
    // All memory rows are written first, in order and without a current version, so that their
    // order is fixed before any words exist.
    for (std::size_t i = 0; i < memories.size(); ++i)
        store.exec(fmt::format("INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES "
                               "('m{}', 'assertion', '{}', NULL, '{}')",
                               i, memories[i].status, stamp(static_cast<int>(i))));
    // Counts down from the last memory to the first. The test comes before the decrement, so the
    // body sees 7 to 0 and the unsigned index is not used once it has wrapped.
    for (std::size_t i = memories.size(); i-- > 0;) {
        const auto& versions = memories[i].versions;
        // Within one memory the versions still go forwards, because each names the one it
        // replaces: v3-1 refers to v3-0, which has to be there already. The last one becomes the
        // current version.
        for (std::size_t v = 0; v < versions.size(); ++v)
            store.exec(fmt::format(
                "INSERT INTO memory_version (id, memory_id, content, origin_kind, supersedes_version_id, "
                "effective_from, created_at) VALUES ('v{0}-{1}', 'm{0}', {2}, 'user_entry', {3}, 'x', 'x')",
                i, v, versions[v] ? fmt::format("'{}'", versions[v]) : "NULL",
                v ? fmt::format("'v{}-{}'", i, v - 1) : "NULL"));
        store.exec(fmt::format("UPDATE memory SET current_version_id = 'v{0}-{1}' WHERE id = 'm{0}'", i,
                               versions.size() - 1));
    }
    using chat::bring::KnownMatch;
    using chat::bring::Relation;
    const std::vector<std::pair<std::string, std::optional<KnownMatch>>> cases{
        {"The room is tiny", KnownMatch{"m0", "The room is big", Relation::conflict}},
        {"the room is small", KnownMatch{"m5", "The room is small!", Relation::same}},
        {"plays chess", KnownMatch{"m3", "Plays chess", Relation::same}},
        {"Plays the piano", std::nullopt},
        {"I no longer live in Paris", KnownMatch{"m6", "I live in Paris", Relation::conflict}},
    };
    // Together with a change said in words, and without one, and each alone.
    std::vector<std::vector<std::string>> batches{{}, {}};
    // The first batch gets all five proposals and the second leaves out the one that states a
    // change in words. Then each follows in a batch of its own, so there are seven batches.
    for (const auto& [proposal, expected] : cases) {
        batches[0].push_back(proposal);
        if (!proposal.starts_with("I no longer")) batches[1].push_back(proposal);
        batches.push_back({proposal});
    }
    for (const auto& batch : batches) {
        auto known = store.run([&](db::Connection& c) { return chat::bring::KnownMemories::read(c, batch); });
        ASSERT_TRUE(known);
        for (const auto& proposal : batch) {
            // The batches are filled from these same cases, so the search finds an entry each time
            // and its result can be read without a check.
            const auto& expected = std::ranges::find(cases, proposal, [](const auto& c) { return c.first; })->second;
            const auto got = known->match(proposal);
            EXPECT_EQ(got, expected) << proposal << " in a batch of " << batch.size() << ": "
                                     << (got ? got->memory_id : "none");
        }
    }
}

// More documents than a page: the newest 200 by ingest time, a later row
// first among equal times, each with its own candidates counted.
TEST(MemoryHome, TheDocumentsPageKeepsTheNewestAndCountsEachOwnCandidates) {
    MemoryStore store;
    // With 203 documents and two to each millisecond, the limit of 200 drops documents 0, 1 and 2.
    // Documents 2 and 3 have the same time, so the cut runs between two equals, and the later row
    // has to be the one that stays.
    for (int d = 0; d < 203; ++d) {
        const std::string id = fmt::format("doc-{:03}", d);
        // Two documents share each ingest time.
        plant_document(store, id, id + ".txt", stamp(0, d / 2));
        // The number of candidates changes from document to document, from 0 to 3, with the first
        // one accepted and the others pending. Document 7 has 3: one kept and two left to review.
        // Candidates counted for the wrong document would show at once.
        for (int c = 0; c < d % 4; ++c)
            plant_candidate(store, fmt::format("c-{}-{}", d, c), id, "Likes tea", c == 0 ? "accepted" : "pending");
    }
    auto docs = store.run([](db::Connection& c) { return home::documents(c); });
    ASSERT_TRUE(docs);
    ASSERT_EQ(docs->size(), 200u);
    for (std::size_t i = 0; i < docs->size(); ++i) {
        // Position 0 must be document 202 and position 199 document 3, counting down without a
        // gap.
        const int d = 202 - static_cast<int>(i);
        const auto& doc = (*docs)[i];
        EXPECT_EQ(doc.document_id, fmt::format("doc-{:03}", d)) << i;
        EXPECT_EQ(doc.proposed, static_cast<std::uint32_t>(d % 4)) << doc.document_id;
        EXPECT_EQ(doc.kept, d % 4 ? 1u : 0u) << doc.document_id;
        EXPECT_EQ(doc.left_to_review, static_cast<std::uint32_t>(std::max(d % 4 - 1, 0))) << doc.document_id;
    }
}

TEST(ChangeWording, StatesChangeRules) {
    struct Case {
        const char* stored;
        const char* fresh;
        bool change;
    };
    // The stored text comes first and the new one second. A memory may speak to the user as "Your"
    // where the new statement says "My". A question, a statement about somebody else and a mere
    // repetition change nothing, and word order counts too: "don't eat meat anymore" is a change,
    // "don't anymore eat meat" is not.
    const std::vector<Case> cases{
        {"I live in Paris", "I no longer live in Paris, I moved to Rome", true},
        {"Your favourite drink is tea", "My favourite drink is coffee", false},
        {"Your favourite colour is blue", "My favourite colour is green", true},
        {"I eat meat", "I don't eat meat anymore", true},
        {"I eat meat", "I don't anymore eat meat", false},
        {"I have a red car", "My car is sold", false},
        {"My sister's name is Ana", "My sister's name is Anna", true},
        {"I live in Paris", "Do I no longer live in Paris?", false},
        {"Dana lives here", "Dana no longer lives here", false},
        {"I live in Paris", "i live in paris.", false},
        {"Your name is Sam", "my name is Sam", false},
        {"I take tea instead of coffee", "I take coffee instead of tea", false},
        {"I like coffee", "I prefer tea instead of coffee", true},
        // A stored statement touching a sensitive matter never counts.
        {"I am tall and I live in Paris", "I no longer live in Paris", true},
        {"I am vegan and I live in Paris", "I no longer live in Paris", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat::change_wording::states_change(c.stored, c.fresh), c.change) << c.stored << " / " << c.fresh;
}

// A new statement that may_hold() gives up on changes none of the stored
// ones (each of the others here changes one), and a test made once answers
// as the rules do for each stored one.
TEST(ChangeWording, ANewStatementThatCannotHoldChangesNothing) {
    const std::vector<std::string> stored{"I live in Paris", "Your favourite colour is blue", "I eat meat",
                                          "I own a car",     "I like coffee",                 "I am vegan and I eat meat"};
    struct Case {
        const char* fresh;
        bool may_hold;
    };
    // Whoever adds a case marked true must also have a stored text that it changes, or the final
    // check fails.
    const std::vector<Case> cases{
        {"I no longer live in Paris", true},   {"My favourite colour is green", true},
        {"I don't eat meat anymore", true},    {"I no longer own a car", true},
        {"I prefer tea instead of coffee", true}, {"I like tea", false},
        {"Do I no longer live in Paris?", false}, {"Dana no longer lives here", false},
        {"I like tea, no longer coffee", true}, {"I like tea instead of the", false},
    };
    for (const auto& c : cases) {
        // The test object is built once from the new statement and then used for all stored ones,
        // so nothing one stored text leaves behind may alter the answer for the next.
        const chat::change_wording::ChangeTest test(c.fresh);
        EXPECT_EQ(test.may_hold(), c.may_hold) << c.fresh;
        bool any = false;
        for (const auto& s : stored) {
            EXPECT_EQ(test.holds(s), chat::change_wording::states_change(s, c.fresh)) << s << " / " << c.fresh;
            any |= test.holds(s);
        }
        // Checks may_hold() from both sides: a statement it gives up on must change none of the
        // stored texts, and one it lets through must change at least one.
        EXPECT_EQ(any, c.may_hold) << c.fresh << (c.may_hold ? ": changes one of them" : ": changes none");
    }
}

}  // namespace
}  // namespace tolvar::testing
