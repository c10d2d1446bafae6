// People on a real store: grouping of spellings, merges and their refusals,
// unmerge, stale merges, the person page and whole-word mentions.
#include <gtest/gtest.h>

#include "barrier.h"
#include "ledger/commitments.h"
#include "ledger/fixture.h"
#include "memory/remember.h"
#include "people/people.h"

namespace tolvar::testing {
namespace {

// Tests reach the people functions through store.call, which lends them a db::Connection. They
// then check the outcome from two sides: rows() shows what people::list makes of the commitments,
// while alias_rows() reads the person_alias table directly. A refusal test needs the second view,
// because a wrongly written row might not show in the list.
struct People : ::testing::Test {
    LedgerStore store;

    std::string owe(const std::string& to_whom, const std::string& due = "2025-01-06") {
        return store.record("call " + to_whom, due, std::nullopt, {}, to_whom);
    }
    // Records the commitment as owed by me first and then flips its direction, so the name ends
    // with 0/1 rather than 1/0. The check is EXPECT because ASSERT macros return void and cannot
    // be used in a function that returns a string.
    std::string owed_by(const std::string& to_whom) {
        auto id = owe(to_whom);
        EXPECT_TRUE(store.call([&](db::Connection& c) {
            return ledger::set_direction(c, id, ledger::CommitmentDirection::owed_to_me);
        }));
        return id;
    }
    std::vector<people::PersonSummary> list() {
        auto out = store.call([](db::Connection& c) { return people::list(c); });
        // The message is read only when there is no value. After a failure the caller gets an
        // empty vector, so its own comparison fails too instead of the test stopping here.
        EXPECT_TRUE(out) << (out ? "" : out.error().message());
        return out.value_or(std::vector<people::PersonSummary>{});
    }
    // "Name [aliases] owe/owed" per person, in list order.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (const auto& p : list()) {
            std::string aliases;
            // The parentheses matter: without them the + would bind to the "," branch alone. The
            // comma is added only once something is already in the text, so Bob and Rob become
            // "Bob,Rob" and a person without aliases shows "[]".
            for (const auto& a : p.aliases) aliases += (aliases.empty() ? "" : ",") + a;
            out.push_back(p.name + " [" + aliases + "] " + std::to_string(p.i_owe_open) + "/" +
                          std::to_string(p.owed_to_me_open));
        }
        return out;
    }
    Result<std::string> merge(const std::string& from, const std::string& into) {
        return store.call([&](db::Connection& c) { return people::merge(c, from, into); });
    }
    Result<> unmerge(const std::string& alias) {
        return store.call([&](db::Connection& c) { return people::unmerge(c, alias); });
    }
    Result<people::PersonDetail> detail(const std::string& name) {
        return store.call([&](db::Connection& c) { return people::detail(c, name); });
    }
    // The inner SELECT puts the aliases in order before they are joined, so two merges read
    // "Bob>Robert Rob>Robert" whichever was made first. On an empty table group_concat gives NULL,
    // which ifnull turns into "".
    std::string alias_rows() {
        return store.text("SELECT ifnull(group_concat(alias || '>' || canonical, ' '), '') FROM "
                          "(SELECT alias, canonical FROM person_alias ORDER BY alias)");
    }
    // The answer leaves the lambda through the captured variable, since the lambda itself returns
    // Result<>. Starting from false means that a call which never reaches the lambda fails the
    // test rather than passing it.
    bool autocommit() {
        bool out = false;
        store.call([&](db::Connection& c) -> Result<> {
            out = c.autocommit();
            return {};
        });
        return out;
    }
};

// Joins kind and field so one comparison checks both, as in "invalid_commitment_field into". An
// error without a field keeps the separating space, giving its kind followed by a blank.
std::string field_of(const CoreError& e) {
    auto j = e.to_json();
    return std::string(j.value("kind", "")) + " " + j.value("field", std::string());
}

TEST_F(People, SpellingsThatDifferInCaseAndWhiteSpaceAreOnePersonAndClosedOnesSortLast) {
    owe("Sam");
    owe("sam ");
    owe("SAM");
    // Dora's only commitment is closed below. She must still be listed, with 0/0, so being a
    // person does not depend on having something open.
    auto done = owe("Dora");
    ASSERT_TRUE(store.call([&](db::Connection& c) {
        return ledger::set_status(c, done, ledger::StatusTarget::done, "mark_done", std::nullopt);
    }));
    owed_by("Bob");
    owe("anna");
    // A tab as an earlier version stored it; the app now refuses one in a name.
    store.exec("UPDATE commitment SET to_whom = ' Anna' || char(9) WHERE id = '" + owe(" Anna ") + "'");
    // The expected rows run by open commitments: 3, 2, 1, then 0. Neither the alphabet nor the
    // order of recording would give this sequence.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Sam [] 3/0", "anna [] 2/0", "Bob [] 0/1", "Dora [] 0/0"}));

    auto page = detail("DORA");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->i_owe.empty());
    EXPECT_TRUE(page->owed_to_me.empty());
    // Comparing the dumped text fixes the order of the keys as well as their names, and shows that
    // empty lists are written as [] rather than left out.
    EXPECT_EQ(people::to_json(*page).dump(), R"({"name":"Dora","aliases":[],"iOwe":[],"owedToMe":[],"memories":[]})");
}

TEST_F(People, MergingJoinsCountsAndTheReverseMergeIsRefused) {
    owe("Sam");
    owe("Sammy");
    owed_by("Sammy");
    // The padding around the name is ignored when looking for the person, and the answer is the
    // canonical name, not the one merged away.
    auto joined = merge(" Sammy ", "Sam");
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, "Sam");
    // Sam brings 1/0 and Sammy 1/1, so the joined person has 2/1.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Sam [Sammy] 2/1"}));
    // Sammy now stands for Sam, so both arguments name the same person. Accepting this would make
    // a loop of the two names. The error blames the field into.
    auto back = merge("Sam", "Sammy");
    ASSERT_FALSE(back);
    EXPECT_EQ(field_of(back.error()), "invalid_commitment_field into");
    EXPECT_EQ(alias_rows(), "Sammy>Sam");

    // Splitting off by any case of the stored spelling; a second time it is
    // no longer joined.
    ASSERT_TRUE(unmerge("sammy\t"));
    EXPECT_EQ(alias_rows(), "");
    // The counts go back to their own names, which shows that merging left the commitments' stored
    // names alone. Sammy comes first with two open against one.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Sammy [] 1/1", "Sam [] 1/0"}));
    auto again = unmerge("Sammy");
    ASSERT_FALSE(again);
    EXPECT_EQ(field_of(again.error()), "invalid_commitment_field alias");
}

TEST_F(People, RefusedMergesChangeNoRow) {
    owe("Sam");
    owe("Sammy");
    owe("Gone");
    // A deleted commitment no longer makes its name a person, so Gone is refused below just like
    // Zed, who was never recorded.
    store.exec("UPDATE commitment SET status = 'deleted' WHERE to_whom = 'Gone'");
    owe("Tim");
    // One accepted merge gives the table a row to protect and gives the cases below an alias to
    // use. Against an empty table, a refusal that wiped the rows would go unnoticed.
    ASSERT_TRUE(merge("Tim", "Sam"));
    const std::string before = alias_rows();
    struct Case {
        const char* from;
        const char* into;
        const char* error;
    };
    // The cases come in threes: blank names, names with no live commitment, and two names for one
    // person. A blank or unknown target is reported under name, not into; into is kept for the
    // last group. The no-break space counts as blank. "Tim" into "sam" is refused because Tim
    // already belongs to Sam.
    for (const Case& c : {Case{"", "Sam", "missing_commitment_field name"},
                          Case{"  ", "Sam", "missing_commitment_field name"},
                          Case{"Sammy", " \u00a0", "missing_commitment_field name"},
                          Case{"Zed", "Sam", "invalid_commitment_field name"},
                          Case{"Sammy", "Zed", "invalid_commitment_field name"},
                          Case{"Gone", "Sam", "invalid_commitment_field name"},
                          Case{"sam", "Sam", "invalid_commitment_field into"},
                          Case{"Tim", "sam", "invalid_commitment_field into"},
                          Case{"Sam", "TIM", "invalid_commitment_field into"}}) {
        auto refused = merge(c.from, c.into);
        ASSERT_FALSE(refused) << c.from << " into " << c.into;
        EXPECT_EQ(field_of(refused.error()), c.error) << c.from << " into " << c.into;
        // Checked inside the loop so that a refusal which still wrote a row is reported with the
        // pair that caused it.
        EXPECT_EQ(alias_rows(), before) << c.from << " into " << c.into;
    }
    // Sam is the canonical side of the merge, not an alias, so there is nothing to split off under
    // that name.
    auto not_alias = unmerge("Sam");
    ASSERT_FALSE(not_alias);
    EXPECT_EQ(field_of(not_alias.error()), "invalid_commitment_field alias");
    EXPECT_EQ(alias_rows(), before);
}

TEST_F(People, MergingAPersonWithAliasesRepointsThemAndAnyAliasOpensTheJoinedPage) {
    owe("Bob");
    owe("Rob");
    owed_by("Robert");
    ASSERT_EQ(merge("Bob", "Rob").value_or(""), "Rob");
    // Rob is already the canonical name for Bob. The merge must move Bob's row to Robert as well;
    // leaving Bob>Rob would make a chain that takes two lookups to resolve.
    ASSERT_EQ(merge("Rob", "Robert").value_or(""), "Robert");
    EXPECT_EQ(alias_rows(), "Bob>Robert Rob>Robert");
    auto page = detail("bob");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->name, "Robert");
    EXPECT_EQ(page->aliases, (std::vector<std::string>{"Bob", "Rob"}));
    // The two are Bob's and Rob's commitments; Robert's own is the single one in the other
    // direction.
    EXPECT_EQ(page->i_owe.size(), 2u);
    EXPECT_EQ(page->owed_to_me.size(), 1u);
    // Merging into an alias lands on its canonical.
    owe("Bobby");
    EXPECT_EQ(merge("Bobby", "bob").value_or(""), "Robert");
}

TEST_F(People, NamesStoredWithTabsOrNoBreakSpacesCanBeMerged) {
    owe("Sam");
    // As an earlier version stored it: the app now refuses a tab in a name.
    store.exec("UPDATE commitment SET to_whom = ' Sam' || char(9) WHERE to_whom = 'Sam'");
    // The stored names end in a no-break space and, below, an em space. Trimming ASCII white space
    // alone would miss both, and merging by the plain names would fail.
    owe("Samuel\u00a0");
    owe("Sammy\u2003");
    auto joined = merge(" Sam\t", "Samuel");
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*joined, "Samuel");
    // The canonical is stored as written; the person is still one.
    ASSERT_TRUE(merge("Sammy", "samuel\u00a0"));
    EXPECT_EQ(alias_rows(), "Sam>Samuel Sammy>samuel");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Samuel [Sam,Sammy] 3/0"}));
}

TEST_F(People, AMergeWhoseCommitFailsRollsBackAndLeavesNoTransactionOpen) {
    owe("Sam");
    owe("Sammy");
    // A deferred foreign key broken by the new alias row fails only at COMMIT.
    store.exec("CREATE TABLE t_parent (id TEXT PRIMARY KEY);"
               "CREATE TABLE t_child (parent TEXT REFERENCES t_parent (id) DEFERRABLE INITIALLY DEFERRED);"
               "CREATE TRIGGER t_break AFTER INSERT ON person_alias BEGIN INSERT INTO t_child VALUES ('none'); END;");
    // The alias row is inserted without complaint and the error arrives with COMMIT, so the merge
    // has to handle a failing commit and not just a failing statement.
    auto failed = merge("Sammy", "Sam");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("FOREIGN KEY"), std::string::npos) << failed.error().message();
    // SQLite keeps the transaction open when COMMIT fails on a deferred constraint. Without an
    // explicit rollback the connection would stay inside it, and the retry below would start in a
    // transaction that is already running.
    EXPECT_TRUE(autocommit()) << "the failed transaction was left open";
    EXPECT_EQ(alias_rows(), "");
    store.exec("DROP TRIGGER t_break;");
    EXPECT_TRUE(merge("Sammy", "Sam"));
    EXPECT_EQ(alias_rows(), "Sammy>Sam");
}

TEST_F(People, StaleMergesGoOnceNoLiveCommitmentCarriesTheAlias) {
    owe("Sam");
    auto sammy = owe("Sammy ");
    auto kept = owe("Tim");
    owe("Tom");
    ASSERT_TRUE(merge("Sammy", "Sam"));
    // Two merges with different fates: Tim's commitment is marked done and Sammy's is deleted.
    // Done still counts as live, so only Sammy's alias is stale.
    ASSERT_TRUE(merge("Tim", "Tom"));
    ASSERT_TRUE(store.call([&](db::Connection& c) {
        return ledger::set_status(c, kept, ledger::StatusTarget::done, "mark_done", std::nullopt);
    }));
    // Writing the status by SQL bypasses the ledger functions, so the stale alias is left for
    // drop_stale_aliases to remove.
    store.exec("UPDATE commitment SET status = 'deleted' WHERE id = '" + sammy + "'");
    ASSERT_TRUE(store.call([](db::Connection& c) { return people::drop_stale_aliases(c); }));
    EXPECT_EQ(alias_rows(), "Tim>Tom");
}

TEST_F(People, ACommitmentBeingForgottenStaysOffThePage) {
    auto kept = owe("Sam");
    auto going = owe("sam");
    {
        // The barrier lasts as long as this handle, hence the inner block. While it is held the
        // page leaves out the commitment named in it; the row itself is untouched, so the page
        // shows both again once the block ends.
        auto forgetting = barrier::begin_forget({going}, std::chrono::seconds(5));
        ASSERT_TRUE(forgetting);
        auto page = detail("Sam");
        ASSERT_TRUE(page) << page.error().message();
        ASSERT_EQ(page->i_owe.size(), 1u);
        EXPECT_EQ(page->i_owe[0].commitment_id, kept);
    }
    auto page = detail("Sam");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->i_owe.size(), 2u);
}

TEST(PeopleMentions, WholeWordsAtCharacterBoundariesWithCaseIgnored) {
    struct Case {
        const char* text;
        const char* name;
        bool found;
    };
    // A letter or digit next to the name spoils the match, in other scripts too: é, the Arabic
    // digit and the Roman numeral sign all count. An underscore, apostrophe or bracket does not.
    // "Samantha and sam" needs the search to go on after a first hit that fails, and a blank name
    // matches nothing.
    for (const Case& c : {Case{"Lunch with sam.", "Sam", true}, Case{"Sam's keys", "Sam", true},
                          Case{"Sam_", "Sam", true}, Case{"sam", " SAM\t", true},
                          Case{"Samantha called", "Sam", false}, Case{"sam2", "Sam", false},
                          Case{"Samantha and sam", "Sam", true}, Case{"ZOË called", "Zoë", true},
                          Case{"Zoëlle", "Zoë", false}, Case{"éSam", "Sam", false},
                          Case{"Sam٣", "Sam", false}, Case{"ⅫSam", "Sam", false},
                          Case{"(Sam)", "Sam", true}, Case{"", "Sam", false}, Case{"Sam", " ", false}}) {
        EXPECT_EQ(people::mentions(c.text, c.name), c.found) << c.text << " / " << c.name;
    }
}

TEST_F(People, APageListsTheNewestFiftyMentioningMemoriesAndFailsOnlyOnAMatchedUnknownKind) {
    owe("Sam", "2025-03-01");
    auto first = owe("sam", "2025-02-01");
    owe("Sammy");
    ASSERT_TRUE(merge("Sammy", "Sam"));
    // Odd numbers mention the canonical name and even ones the alias, so a page that searched for
    // just one of them would find 30 memories, not the 50 expected.
    for (int i = 1; i <= 60; ++i) store.remember((i % 2 ? "Lunch with Sam " : "Sammy's bike ") + std::to_string(i));
    store.remember("Samantha moved");
    // Spreads the creation times a minute apart in insertion order, since memories stored in a
    // quick loop could share a timestamp. Samantha's becomes the newest.
    store.exec("UPDATE memory SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || rowid || ' minutes')");
    store.exec("UPDATE memory SET use_in_answers = 0 WHERE id = (SELECT memory_id FROM memory_version "
               "WHERE content = 'Sammy''s bike 60')");
    auto page = detail("SAMMY");
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->memories.size(), 50u);
    EXPECT_EQ(page->memories.front().text, "Sammy's bike 60");
    EXPECT_FALSE(page->memories.front().use_in_answers);
    EXPECT_TRUE(page->memories[1].use_in_answers);
    // Fifty mentions counted back from 60 end at 11. If the limit were applied before the name
    // check, Samantha would use up a place and the last would be 12.
    EXPECT_EQ(page->memories.back().text, "Lunch with Sam 11") << "the newest, Samantha, is not a mention";
    ASSERT_EQ(page->i_owe.size(), 3u);
    // Commitments are listed by due date, earliest first: Sammy's default 2025-01-06, then
    // 2025-02-01, then 2025-03-01.
    EXPECT_EQ(page->i_owe[0].due_date, "2025-01-06");
    EXPECT_EQ(page->i_owe[1].commitment_id, first);
    auto json = people::to_json(*page);
    EXPECT_EQ(json["memories"][0]["kind"], "assertion");
    // The commitment keeps the name it was recorded with, even on the page of the person it was
    // merged into.
    EXPECT_EQ(json["iOwe"][0]["to_whom"], "Sammy");

    // An unknown stored kind matters only when its memory mentions the person
    // (stored past the column's CHECK, as an older or damaged store might).
    store.exec("PRAGMA ignore_check_constraints = ON");
    store.exec("UPDATE memory SET kind = 'poem' WHERE id = (SELECT memory_id FROM memory_version "
               "WHERE content = 'Samantha moved')");
    EXPECT_TRUE(detail("Sam"));
    // Number 59 is among the newest fifty mentions, so its kind has to be read. The whole page
    // then fails instead of dropping that memory silently.
    store.exec("UPDATE memory SET kind = 'poem' WHERE id = (SELECT memory_id FROM memory_version "
               "WHERE content = 'Lunch with Sam 59')");
    store.exec("PRAGMA ignore_check_constraints = OFF");
    auto broken = detail("Sam");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("has an unrecognised stored kind poem"), std::string::npos);

    auto gone = detail("Nobody");
    ASSERT_FALSE(gone);
    EXPECT_EQ(field_of(gone.error()), "invalid_commitment_field name");
}

}  // namespace
}  // namespace tolvar::testing
