// The counts a Forget preview shows and the apps memories were brought from,
// read from a real store.
#include <gtest/gtest.h>

#include "memory/by_source.h"
#include "memory/fixture.h"
#include "memory/forget_preview.h"

namespace tolvar::testing {
namespace {

using namespace memory;

// A document with one extracted memory per fact; answers the memory ids.
std::vector<std::string> extract(MemoryStore& s, const std::string& doc, const std::string& origin,
                                 const std::vector<std::string>& facts, const std::string& status = "active") {
    // The document and its run go in first because each candidate names both. The run's id is the
    // document's with r- in front, so a document id can be used only once per store.
    s.exec("INSERT INTO source_document VALUES ('" + doc + "', 'h', '" + origin +
           "', 'personal', 'normal', 'ingested', 'x');"
           "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES ('r-" +
           doc + "', '" + doc + "', 'v', 'm', 'x', 'completed')");
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < facts.size(); ++i) {
        // The ids follow from the document and the position: the second fact of d2 gives n = d2-1,
        // and with it c-d2-1, m-d2-1 and v-d2-1.
        const std::string n = doc + "-" + std::to_string(i), m = "m-" + n;
        // A memory and its version point at each other, so the memory is inserted without a
        // current version and updated once the version exists. The version's origin names the
        // candidate, which is the path from a memory back to its document.
        s.exec("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, state) "
               "VALUES ('c-" + n + "', 'r-" + doc + "', '" + doc + "', '0-1', '" + facts[i] + "', 'accepted');"
               "INSERT INTO memory (id, kind, status, created_at) VALUES ('" + m + "', 'assertion', '" + status +
               "', 'x');"
               "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, created_at) "
               "VALUES ('v-" + n + "', '" + m + "', '" + facts[i] + "', 'extraction', 'c-" + n + "', 'x', 'x');"
               "UPDATE memory SET current_version_id = 'v-" + n + "' WHERE id = '" + m + "'");
        ids.push_back(m);
    }
    return ids;
}

// Builds replies that differ in one respect each, then counts them for several sets of memory ids.
TEST(MemoryForgetCounts, AnswersCitingCountsEachReplyOnceOutsidePrivateThreads) {
    MemoryStore s;
    const auto a = s.remember("Has a dog called Rex"), b = s.remember("Lives near the sea"), c = s.remember("Other");
    s.exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('t', 'T', 'x', 'x'), ('p', 'P', 'x', 'x');"
           "UPDATE thread SET private = 1 WHERE id = 'p'");
    int n = 0;
    // Adds one message with the given reference list as raw text, so broken lists can be stored
    // too. Only the role, the thread and the list vary.
    auto reply = [&](const std::string& thread, const std::string& refs, const std::string& role = "assistant") {
        s.exec("INSERT INTO message (id, thread_id, role, content, created_at, memory_refs_json) VALUES ('r" +
               std::to_string(++n) + "', '" + thread + "', '" + role + "', 'x', 'x', '" + refs + "')");
    };
    // Builds one list entry; extra is added inside the braces and must start with its own comma.
    const auto ref = [](const std::string& id, const std::string& extra = "") {
        return R"({"memoryId":")" + id + "\"" + extra + "}";
    };
    reply("t", "[" + ref(a) + "," + ref(b) + "]");                      // one reply citing both: once
    reply("t", "[" + ref(b, R"(,"profile":true,"matched":true)") + "]");  // profile and matched
    reply("t", "[" + ref(a, R"(,"profile":true)") + "]");                // profile only: no
    reply("p", "[" + ref(a) + "]");                                      // private thread: no
    reply("t", "[" + ref(a) + "]", "user");                              // not a reply: no
    reply("t", "[" + ref(c) + "]");                                      // another memory
    reply("t", R"([{"memoryId":")" + a + "\"");                         // unreadable list: skipped, no failure
    // This list is readable, but its entry is a plain string and not an object with a memoryId, so
    // it counts for nothing and causes no error.
    reply("t", R"(["plain"])");

    // a is cited only by the first reply, since its other mentions are profile only, private, from
    // the user or unreadable. b is cited by the first two. Together they still give 2 and not 3,
    // because the first reply cites both; c adds its own reply and makes 3.
    struct Case {
        std::vector<std::string> ids;
        std::uint32_t want;
    } cases[] = {{{}, 0}, {{a}, 1}, {{b}, 2}, {{a, b}, 2}, {{a, b, c}, 3}, {{"nothing"}, 0}};
    for (const auto& k : cases) {
        // call() is used instead of run() so that the assertion below can stop the test before the
        // result is read.
        auto got = s.call([&](db::Connection& conn) { return count_answers_citing(conn, k.ids); });
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, k.want) << ::testing::PrintToString(k.ids);
    }

    // Only a and b get a vector. Asking for a and c must then give 1, which shows both that c adds
    // nothing and that b is not counted unasked.
    s.exec("INSERT INTO memory_vector SELECT current_version_id, id, 'e', x'00', 'x' FROM memory WHERE id IN ('" + a +
           "', '" + b + "')");
    auto vectors = s.call([&](db::Connection& conn) { return count_search_vectors(conn, {a, c}); });
    ASSERT_TRUE(vectors);
    EXPECT_EQ(*vectors, 1u);
}

// Each document tries one condition for being listed, and only the chatgpt and claude ones that
// meet them all may appear.
TEST(MemoryBroughtSources, GroupsActiveMemoriesByAppLargestFirst) {
    MemoryStore s;
    const auto claude = extract(s, "d1", "brought from claude on 2026-01-02", {"likes tea"});
    // Two documents of the same app must end up in one entry, although their origins differ after
    // the app name.
    const auto gpt1 = extract(s, "d2", "brought from chatgpt conversation one", {"has a cat", "works nights"});
    const auto gpt2 = extract(s, "d3", "brought from chatgpt conversation two", {"plays chess"});
    extract(s, "d4", "brought from gemini x", {"gone"}, "deleted");               // no active memory: no entry
    extract(s, "d5", "Brought from copilot x", {"capital prefix"});               // the prefix test is exact
    extract(s, "d6", "brought from somebot x", {"unknown app"});                  // not an app we know
    extract(s, "d7", "a file.pdf", {"not brought"});
    const auto bare = extract(s, "d8", "brought from claude", {"bare origin"});  // listed without a blank
    extract(s, "d9", "brought from claude later", {"quarantined"});
    // The memory from d9 stays active and its origin matches, so only the document's state keeps
    // it out of the claude entry.
    s.exec("UPDATE source_document SET state = 'quarantined' WHERE id = 'd9'");

    auto got = s.call([](db::Connection& conn) { return by_source::brought_sources(conn); });
    ASSERT_TRUE(got) << got.error().message();
    // chatgpt comes first with three memories and claude follows with two.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(by_source::to_json((*got)[0]).dump(),
              json::Value({{"app", "chatgpt"}, {"label", "ChatGPT"}, {"memoryIds", {gpt1[0], gpt1[1], gpt2[0]}}}).dump());
    // The bare origin's memory comes before the dated one although d1 was inserted first. That
    // fits an order by origin text, where the shorter of two texts with the same beginning sorts
    // first.
    EXPECT_EQ(by_source::to_json((*got)[1]).dump(),
              json::Value({{"app", "claude"}, {"label", "Claude"}, {"memoryIds", {bare[0], claude[0]}}}).dump());
}

}  // namespace
}  // namespace tolvar::testing
