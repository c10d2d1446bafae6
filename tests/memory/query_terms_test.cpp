// A question's search terms are FTS5's own: the tokenizer called directly
// gives, for every kind of text, the terms a probe row in an FTS5 table
// declared without options shows in its vocabulary, in the same order.
#include <gtest/gtest.h>

#include "chat/memory_bridge.h"
#include "memory/fixture.h"

namespace tolvar::testing {
namespace {

// The terms as the table gives them: one row written, read back and deleted.
Result<std::vector<std::string>> probe_terms(db::Connection& conn, std::string_view text) {
    auto failed = [](const db::SqliteError& e) { return std::unexpected(CoreError::from_sqlite(e)); };
    if (auto r = conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms_probe USING fts5(text); "
                           "CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms_probe_vocab USING "
                           "fts5vocab(terms_probe, 'instance')");
        !r)
        return failed(r.error());
    if (auto r = conn.execute("INSERT INTO temp.terms_probe(rowid, text) VALUES (0, ?1)", text); !r)
        return failed(r.error());
    std::vector<std::string> terms;
    if (auto r = conn.for_each("SELECT DISTINCT term FROM temp.terms_probe_vocab WHERE doc = 0",
                               [&](db::Statement& s) { terms.push_back(s.text(0)); });
        !r)
        return failed(r.error());
    if (auto r = conn.execute("DELETE FROM temp.terms_probe WHERE rowid = 0"); !r) return failed(r.error());
    return terms;
}

TEST(QueryTerms, AreTheTermsAnFts5TablesVocabularyHolds) {
    MemoryStore store;
    const std::vector<std::string> texts{
        "",
        " \t\n ",
        "Which BIKE is red? red bike, RED!",
        "zebra apple Mango apple",
        "café Café CAFE naïve Ångström Œuvre ß straße e\u0301",
        "مرحبا بالعالم، ما هو لوني المفضل؟",
        "東京タワー 日本語のテキスト",
        "🚲 bike🚲bike don't stop-me now 3.14 1,000 user@example.com",
        "\xff\xfe abc \xc3 def",
        std::string(40000, 'a') + " short",
        "x_y x-y x.y x/y",
    };
    store.run([&](db::Connection& conn) -> Result<std::monostate> {
        for (const auto& text : texts) {
            const auto expected = TRY(probe_terms(conn, text));
            EXPECT_EQ(TRY(chat::memory_bridge::fts_query_terms(conn, text)), expected) << text.substr(0, 80);
        }
        return std::monostate{};
    });
}

}  // namespace
}  // namespace tolvar::testing
