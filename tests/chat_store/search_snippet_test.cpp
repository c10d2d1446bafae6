// The search snippet: the excerpt FTS5's own snippet() would pick on
// ordinary messages, bounded on long ones.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "chat/thread_store.h"
#include "chat_store/fixture.h"
#include "db/fts_snippet.h"

namespace tolvar::testing {
namespace {

using chat::Role;

std::string both(db::Connection& conn, const std::string& query, int tokens, std::string& theirs) {
    auto stmt = conn.prepare(fmt::format("SELECT snippet(t, 0, '[', ']', '…', {0}), bounded_snippet(t, 0, '[', ']', '…', "
                                         "{0}) FROM t WHERE t MATCH ?1 ORDER BY rowid",
                                         tokens));
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().text());
    if (!stmt) return {};
    std::string ours;
    (void)stmt->bind(1, query);
    while (stmt->step().value_or(false)) {
        theirs += stmt->text(0) + "\n";
        ours += stmt->text(1) + "\n";
    }
    return ours;
}

TEST(BoundedSnippet, PicksAndMarksWhatTheIndexOwnSnippetDoes) {
    auto conn = db::Connection::open_memory().value();
    ASSERT_TRUE(conn.exec("CREATE VIRTUAL TABLE t USING fts5(content)"));
    std::vector<std::string> texts = {
        "My garden needs watering, NOT pruning",
        "budget",
        "The budget review. Then the budget again: budget budget! And more text after the budget, then an end.",
        "Été au café: déjà vu. Über straße — naïve garden café",
        "first sentence here.   Second one follows: garden party at noon. third",
        "...leading dots garden   trailing   spaces   ",
    };
    // Random sentences from a small vocabulary, so windows, sentence starts
    // and coalesced phrases all come up.
    const char* words[] = {"alpha", "beta", "gamma", "delta", "garden", "budget", "review", "noon", "party", "x"};
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        std::string text;
        const int n = 1 + int(rng() % 80);
        for (int w = 0; w < n; ++w) {
            if (w) text += rng() % 9 == 0 ? ". " : (rng() % 13 == 0 ? ": " : " ");
            text += words[rng() % 10];
        }
        texts.push_back(text);
    }
    for (const auto& text : texts) ASSERT_TRUE(conn.execute("INSERT INTO t (content) VALUES (?1)", text));
    for (const char* query : {"garden", "budget*", "garden budget", "\"budget review\"", "alpha OR noon", "ga*",
                              "caf*", "x", "party NEAR(noon x)"}) {
        // (One token at the very start is left out: there the index's own
        // snippet marks the whole text up to its last match.)
        for (int tokens : {2, 5, 12, 30}) {
            SCOPED_TRACE(fmt::format("{} / {} tokens", query, tokens));
            std::string theirs;
            auto ours = both(conn, query, tokens, theirs);
            EXPECT_FALSE(theirs.empty());
            EXPECT_EQ(ours, theirs);
        }
    }
}

TEST(BoundedSnippet, LongMessagesGiveShortSnippets) {
    ChatStore s;
    auto thread = s.thread("Long");
    // The word throughout, and a long run of punctuation inside its window.
    std::string text = "budget " + std::string(20'000, '-') + " budget";
    for (int i = 0; i < 40'000; ++i) text += i % 50 == 0 ? " budget." : " words";
    auto message = s.add(thread, Role::user, text);
    s.add(thread, Role::assistant, "The budget is fine");
    auto r = s.run([&](db::Connection& c) { return chat::ThreadStore(c).search_tagged("budget", std::nullopt, 10); });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    bool found = false;
    for (const auto& hit : *r) {
        EXPECT_LE(hit.snippet.size(), 12 * 2 * (db::fts_snippet::max_stretch_chars + 8)) << hit.message_id;
        if (hit.message_id != message.id) continue;
        found = true;
        EXPECT_TRUE(hit.snippet.starts_with("[budget] ---")) << hit.snippet.substr(0, 200);
        EXPECT_NE(hit.snippet.find("…"), std::string::npos);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolvar::testing
