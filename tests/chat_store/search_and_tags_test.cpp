// Chat search over the full-text index and the tag rules: tables of queries,
// tag lists and document-search terms.
#include <gtest/gtest.h>

#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "chat_store/fixture.h"

namespace tolvar::testing {
namespace {

using chat::Role;
using chat::TagStore;
using chat::ThreadStore;

// Members are initialised in the order they are declared, so the store must come first and the
// threads before the messages added to them. "budget" or a longer form of it lies in three
// threads, one archived and one private, so a query for it shows which threads a search covers.
struct Search : ::testing::Test {
    ChatStore s;
    std::string work = s.thread("Work chat");
    std::string home = s.thread("Home chat");
    std::string archived = s.thread("Archived chat");
    std::string secret;
    chat::Message planning = s.add(work, Role::user, "Planning the quarterly budget review");
    chat::Message reply = s.add(work, Role::assistant, "The budget looks fine; don't worry");
    chat::Message garden = s.add(home, Role::user, "My garden needs watering, NOT pruning");
    chat::Message old = s.add(archived, Role::user, "archived budgetary notes (draft)");

    void SetUp() override {
        // The private thread is made through ThreadStore because of the final true; its message
        // contains "budget" and must stay out of the hits.
        auto t = s.run([](db::Connection& c) { return ThreadStore(c).create({"Secret", std::nullopt, std::nullopt}, true); });
        secret = t->id;
        s.add(secret, Role::user, "secret budget plans");
        // Archiving does not take a thread out of the search: its message is still expected for
        // "budget".
        s.run([&](db::Connection& c) { return ThreadStore(c).set_archived(archived, true); });
        // Only this thread gets a tag, so a filter by it leaves the planning message and the
        // reply.
        s.run([&](db::Connection& c) { return TagStore(c).set_tags(work, {"Office"}); });
    }

    // The ids keep the order of the search, so the ranking test can compare lists as they are. A
    // search that fails gives an empty list.
    std::vector<std::string> hits(std::string_view query, std::optional<std::string_view> tag = std::nullopt,
                                  std::uint32_t limit = 100) {
        auto r = s.run([&](db::Connection& c) { return ThreadStore(c).search_tagged(query, tag, limit); });
        std::vector<std::string> ids;
        if (r)
            for (const auto& h : *r) ids.push_back(h.message_id);
        return ids;
    }
};

TEST_F(Search, QueriesFindWordsAndPrefixesAndNeverFail) {
    struct Case {
        const char* query;
        std::vector<std::string> expected;  // in any order when several
    };
    // In "budget rev" the reply has the first word but nothing starting with "rev", so only the
    // planning message is left. "garden OR" asks for a word starting with "or", which the garden
    // message lacks. In "content:garden" the part before the colon is text to be found and not a
    // column filter.
    std::vector<Case> cases = {
        {"budg", {planning.id, reply.id, old.id}},   // the last word is a prefix
        {"budget", {planning.id, reply.id, old.id}}, // ... so "budgetary" too
        {"budget rev", {planning.id}},               // the first word whole, the second a prefix
        {"budgeta notes", {}},                       // only the last word is a prefix
        {"BUDGET REVIEW", {planning.id}},
        {"don\u2019t", {reply.id}},                  // a curly apostrophe finds the straight one
        {"NOT pruning", {garden.id}},                // operators are plain words
        {"garden OR", {}},
        {"\"garden", {garden.id}},
        {"(draft)", {old.id}},
        {"- garden", {garden.id}},
        {"content:garden", {}},
        {"NEAR(garden", {}},
        {"   ", {}},
        {"secret", {}},                              // private threads are never hits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = hits(c.query);
        // The search returns hits by rank, which is not under test here, so both lists are sorted
        // before they are compared.
        std::sort(got.begin(), got.end());
        auto want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(hits("budget", std::nullopt, 0).empty());
    EXPECT_EQ(hits("budget", std::nullopt, 1).size(), 1u);
}

TEST_F(Search, HitsCarryTheThreadTitleASnippetAndFollowTheTagFilter) {
    auto r = s.run([&](db::Connection& c) { return ThreadStore(c).search_tagged("garden", std::nullopt, 10); });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    // The snippet puts the matched word in square brackets and otherwise shows this short message
    // whole.
    EXPECT_EQ((*r)[0], (chat::ThreadSearchHit{home, "Home chat", garden.id, "My [garden] needs watering, NOT pruning"}));
    // The tag was stored as "Office", so the filter ignores case. The archived message matches the
    // word too, but its thread has no tag.
    EXPECT_EQ(hits("budget", "OFFICE").size(), 2u);
    EXPECT_TRUE(hits("garden", "office").empty());
    // A tag that no thread has gives no hits.
    EXPECT_TRUE(hits("budget", "nobody").empty());
}

// Best first, equal scores by the older message, and the limit counts only
// the hits shown: the best match of all sits in a private thread.
TEST_F(Search, HitsComeBestFirstOlderFirstAmongEqualsAndTheLimitCountsShownHits) {
    auto ranked = s.thread("Ranked");
    auto best = s.add(ranked, Role::user, "kiwi kiwi kiwi");
    auto weaker = s.add(ranked, Role::assistant, "kiwi and a long sentence about some other fruit entirely");
    auto same = s.add(ranked, Role::user, "kiwi kiwi kiwi");
    // If the limit were applied before private threads are dropped, this message would use up one
    // of the two places asked for below.
    s.add(secret, Role::user, "kiwi kiwi kiwi kiwi");
    // The score goes before age: the weaker message is older than the last one and still comes
    // after it. Age decides only between the two identical texts.
    EXPECT_EQ(hits("kiwi"), (std::vector<std::string>{best.id, same.id, weaker.id}));
    EXPECT_EQ(hits("kiw", std::nullopt, 2), (std::vector<std::string>{best.id, same.id}));
}

TEST_F(Search, EveryVersionIsFoundAndRewrittenTextReplacesTheOld) {
    // An edit adds a message and leaves the old one in place, so the old words go on finding the
    // old id and the new words find the new one.
    auto edited = s.run([&](db::Connection& c) { return chat::MessageStore(c).edit_as_new_branch(home, garden.id, "My lawn"); });
    ASSERT_TRUE(edited);
    EXPECT_EQ(hits("garden"), (std::vector<std::string>{garden.id}));
    EXPECT_EQ(hits("lawn"), (std::vector<std::string>{edited->id}));
    // Unlike the edit above, this rewrites the message under its own id, so the index must drop
    // the old words as well as take in the new.
    s.run([&](db::Connection& c) { return chat::MessageStore(c).set_content(garden.id, "Roses instead"); });
    EXPECT_TRUE(hits("garden").empty());
    EXPECT_EQ(hits("roses"), (std::vector<std::string>{garden.id}));
    // Deleting the message must also take its words out of the index.
    s.run([&](db::Connection& c) { return chat::MessageStore(c).delete_subtree(home, garden.id); });
    EXPECT_TRUE(hits("roses").empty());
}

TEST(MatchExpression, QuotesEveryWordAndMakesTheLastAPrefix) {
    // The curly quotes become straight ones, which are part of the word and so are doubled; the
    // enclosing pair then makes three on each side of hi. The star stands outside the quotes,
    // where FTS5 reads it as a prefix mark.
    EXPECT_EQ(chat::match_expression("Don\u2019t say \u201Chi\u201D"), R"("don't" "say" """hi"""*)");
    EXPECT_EQ(chat::match_expression("ÇA  VA"), R"("ça" "va"*)");
    // Blank input gives an empty expression, not an empty quoted word.
    EXPECT_EQ(chat::match_expression(" \t "), "");
}

TEST(FtsTerms, WidensLongWordsAndArabicNouns) {
    struct Case {
        std::vector<std::string> query, widen, terms;
    };
    // Three letters get no prefix term and four do, counted in letters and not bytes: the
    // three-letter Arabic word takes six bytes in UTF-8. An Arabic word also gets its bare form
    // and the form with the article, and the repeated bare form stays in the list. A term that is
    // not in the second list is only quoted.
    for (const auto& c : std::vector<Case>{
             {{"cat"}, {"cat"}, {"\"cat\""}},
             {{"cats"}, {"cats"}, {"\"cats\"", "\"cats\"*"}},
             {{"كتاب"}, {"كتاب"}, {"\"كتاب\"", "\"كتاب\"*", "\"كتاب\"", "\"الكتاب\""}},
             {{"قلم"}, {"قلم"}, {"\"قلم\"", "\"قلم\"", "\"القلم\""}},
             {{"a\"b OR c"}, {}, {"\"a\"\"b OR c\""}},  // a quote inside stays one word
             {{}, {}, {}},
         }) {
        EXPECT_EQ(chat::fts_terms(c.query, c.widen), c.terms);
    }
}

struct Tags : ::testing::Test {
    ChatStore s;
    std::string t = s.thread();
    // Hands back the Result itself, so that a test can look at a refusal as well as at the stored
    // list.
    Result<std::vector<std::string>> set(const std::string& thread, const std::vector<std::string>& raw) {
        return s.db->with_conn_mut([&](db::Connection& c) { return TagStore(c).set_tags(thread, raw); });
    }
};

TEST_F(Tags, ListsFoldToOneKeyAndKeepTheFirstSpelling) {
    // All three spellings fold to the key "work" once blanks are trimmed, and the first one typed
    // is kept.
    EXPECT_EQ(set(t, {"Work", "work", " WORK "}), (std::vector<std::string>{"Work"}));
    auto other = s.thread("Other");
    // The spelling belongs to the key across threads: "work" comes back as "Work" because the
    // first thread already uses it. The blank entry is dropped.
    EXPECT_EQ(set(other, {"work", "zeta", "Alpha", "   "}), (std::vector<std::string>{"Alpha", "Work", "zeta"}));
    EXPECT_EQ(set(t, {"WORK"}), (std::vector<std::string>{"Work"}));
    // Respelling takes removing it from every thread first.
    ASSERT_TRUE(set(t, {}));
    // This removes the last use of the key "work", so the next spelling typed counts as the first.
    ASSERT_TRUE(set(other, {"Alpha"}));
    EXPECT_EQ(set(t, {"WORK"}), (std::vector<std::string>{"WORK"}));
    EXPECT_EQ(s.thread_row(t).tags, (std::vector<std::string>{"WORK"}));
    EXPECT_EQ(s.sql_text("SELECT tag_key FROM thread_tag WHERE thread_id = '" + t + "'"), "work");
    // Folding covers letters beyond ASCII; the spelling stays as typed and only the key is
    // lowered.
    EXPECT_EQ(set(t, {"ĞÜL"}), (std::vector<std::string>{"ĞÜL"}));
    EXPECT_EQ(s.sql_text("SELECT tag_key FROM thread_tag WHERE thread_id = '" + t + "'"), "ğül");
}

TEST_F(Tags, RefusedListsWriteNothing) {
    ASSERT_TRUE(set(t, {"keep"}));
    std::vector<std::string> twenty_one, twenty_with_noise;
    for (int i = 0; i < 21; ++i) twenty_one.push_back("t" + std::to_string(i));
    for (int i = 0; i < 20; ++i) twenty_with_noise.push_back("t" + std::to_string(i));
    // These 23 entries come down to 20: the blank goes, and "T3" and "t0" fold into tags already
    // listed. The limit therefore applies to the cleaned list.
    twenty_with_noise.insert(twenty_with_noise.end(), {"  ", "T3", "t0"});
    std::string two_byte_32, two_byte_33;
    // Each letter takes two bytes, so 32 of them are 64 bytes and must still pass: the length
    // limit counts characters.
    for (int i = 0; i < 32; ++i) two_byte_32 += "ж";
    two_byte_33 = two_byte_32 + "ж";
    struct Case {
        const char* name;
        std::vector<std::string> raw;
        std::string reason;  // empty: accepted
    };
    std::vector<Case> cases = {
        {"21 tags", twenty_one, "A conversation can have at most 20 tags."},
        {"20 with blanks and repeats", twenty_with_noise, ""},
        {"32 characters", {std::string(32, 'a')}, ""},
        {"33 characters", {std::string(33, 'a')}, "A tag can be at most 32 characters."},
        {"32 two-byte letters", {two_byte_32}, ""},
        {"33 two-byte letters", {two_byte_33}, "A tag can be at most 32 characters."},
        {"line break at the end", {"ok", "tag\n"}, "A tag cannot contain line breaks or control characters."},
        {"C1 control", {"a\u0085b"}, "A tag cannot contain line breaks or control characters."},
        {"right-to-left override", {"evil\u202Eexe.txt"}, "A tag cannot contain line breaks or control characters."},
        {"line separator", {"a\u2028b"}, "A tag cannot contain line breaks or control characters."},
        {"delete character", {"a\x7f"}, "A tag cannot contain line breaks or control characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the known list back before each case, since an accepted case replaces it and a
        // refused one is checked against it.
        ASSERT_TRUE(set(t, {"keep"}));
        // The check alone runs on the read path and must reach the same verdict as the write, down
        // to an equal error.
        auto checked = s.db->with_conn([&](db::Connection& conn) { return TagStore(conn).validate_tags(t, c.raw); });
        auto stored = set(t, c.raw);
        if (c.reason.empty()) {
            EXPECT_TRUE(checked);
            EXPECT_TRUE(stored);
        } else {
            ASSERT_FALSE(checked);
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error().message(), "that chat change is not possible: " + c.reason);
            EXPECT_EQ(checked.error(), stored.error());
            EXPECT_EQ(s.thread_row(t).tags, (std::vector<std::string>{"keep"}));
        }
    }
    auto missing = set("nope", {"x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), "unknown_thread");
    // Even an empty list is refused for an unknown thread, so an empty list does not skip the
    // thread check.
    auto missing_check = s.db->with_conn([&](db::Connection& conn) { return TagStore(conn).validate_tags("nope", {}); });
    ASSERT_FALSE(missing_check);
    EXPECT_EQ(missing_check.error().kind(), "unknown_thread");
}

TEST_F(Tags, TheListIsOrderedByKeyNotByTyping) {
    EXPECT_EQ(set(t, {"b", "Apple", "c", "apricot"}), (std::vector<std::string>{"Apple", "apricot", "b", "c"}));
    // The thread record sorts by byte order of the spelling instead.
    EXPECT_EQ(s.thread_row(t).tags, (std::vector<std::string>{"Apple", "apricot", "b", "c"}));
    // "apple" comes back as "Apple", since the spelling this thread already had survives the
    // replacement of its list. By key the order is apple, b, zed.
    EXPECT_EQ(set(t, {"b", "Zed", "apple"}), (std::vector<std::string>{"Apple", "b", "Zed"}));
    // By bytes Z (90) comes before b (98), so the same tags come out in another order here.
    EXPECT_EQ(s.thread_row(t).tags, (std::vector<std::string>{"Apple", "Zed", "b"}));
}

}  // namespace
}  // namespace tolvar::testing
