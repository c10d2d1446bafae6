// Links and the due list: additions and removals, what counts as relied on
// now, suggestions, the flags, and the due notices of one day.
#include <gtest/gtest.h>

#include "ledger/commitments.h"
#include "ledger/due.h"
#include "ledger/fixture.h"
#include "ledger/links.h"
#include "memory/corrections.h"

namespace tolvar::testing {
namespace {

using namespace ledger;

// The request id is passed in rather than generated, so a test can send the same one twice and see
// a replay.
Result<> links(LedgerStore& s, const std::string& id, std::vector<std::string> add, std::vector<std::string> remove,
               const std::string& request) {
    return s.call([&](db::Connection& c) { return edit_links(c, id, add, remove, request); });
}

std::vector<std::string> active(LedgerStore& s, const std::string& id) {
    return s.call([&](db::Connection& c) { return active_links(c, id); }).value();
}

std::string correct_memory(LedgerStore& s, const std::string& version, const std::string& text) {
    // `memory_of` makes a call of its own on the connection, so it runs before the correction's
    // call and not inside it.
    const auto memory_id = s.memory_of(version);
    auto made = s.call([&](db::Connection& c) {
        return memory::correct(c, memory_id, text, MemoryKind::assertion, "", std::nullopt, s.fresh_request());
    });
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made.value_or("");
}

TEST(LedgerLinks, RemovalsRunFirstAndARefusedAddRollsTheCallBack) {
    LedgerStore s;
    auto a = s.remember("Ann lives in Oslo"), b = s.remember("Ann has a dog");
    auto id = s.record("Visit", "2025-01-06", std::nullopt, {a});
    // An edit that adds and removes nothing is still accepted and still leaves one audit row.
    ASSERT_TRUE(links(s, id, {}, {}, "empty"));
    EXPECT_EQ(s.count("SELECT count(*) FROM audit_event WHERE action = 'edit_links'"), 1);
    // Three harmless oddities in one call: `a` is already linked and gets no second row, the
    // repeated `b` gets one row, and removing a version that was never linked is ignored. The rows
    // are then `a` as active and `b` as manual.
    ASSERT_TRUE(links(s, id, {a, b, b}, {"no-such-version"}, "add"));
    EXPECT_EQ(s.text("SELECT group_concat(status) FROM (SELECT status FROM relies_on ORDER BY rowid)"), "active,manual");
    // Naming `a` on both sides shows the order. The removal marks its first row, then the add
    // finds no live link and writes a third row. With adds first, `a` would count as already
    // linked and then be removed, leaving no link to it.
    ASSERT_TRUE(links(s, id, {a}, {a}, "move"));
    EXPECT_EQ(s.text("SELECT group_concat(status) FROM (SELECT status FROM relies_on ORDER BY rowid)"),
              "removed-by-person,manual,manual");
    ASSERT_TRUE(links(s, id, {}, {a, b}, "move"));  // replayed: nothing changes
    EXPECT_EQ(active(s, id).size(), 2u);

    correct_memory(s, b, "Ann has two dogs");
    // `b` is no longer its memory's current version, so it cannot be added. The removal of `a` in
    // the same call had to be undone with it: the count below stays at the one removal made by
    // "move", and `a` is still active.
    EXPECT_EQ(links(s, id, {b}, {a}, "stale").error(), CoreError(errors::InvalidLinkTarget{b}));
    EXPECT_EQ(s.count("SELECT count(*) FROM relies_on WHERE status = 'removed-by-person'"), 1);
    EXPECT_EQ(active(s, id), std::vector<std::string>{a});  // the corrected version is no current link

    ASSERT_TRUE(s.call([&](db::Connection& c) { return mark_done(c, id); }));
    // Even an empty edit is refused once the commitment is done, though its links can still be
    // read.
    EXPECT_EQ(links(s, id, {}, {}, "closed").error(), CoreError(errors::CommitmentNotOpen{id, "done"}));
    EXPECT_EQ(active(s, id), std::vector<std::string>{a});
}

TEST(LedgerLinks, SuggestMatchesAnyTermOfCurrentVersionsOnly) {
    LedgerStore s;
    std::vector<std::string> dogs;
    // Seven matches, two more than the five that `suggest` answers at most, so the size check
    // below sees the cap at work.
    for (int i = 0; i < 7; ++i) dogs.push_back(s.remember("Dog fact number " + std::to_string(i)));
    auto quoted = s.remember("He said \"hello\" to the vet");
    auto old = s.remember("The vet is on Main street");
    // The old wording holds "vet" and the new one does not. If superseded versions were searched,
    // the "vet" query below would answer two ids instead of one.
    correct_memory(s, old, "The clinic moved to Elm street");
    auto suggest_for = [&](const std::string& text) { return s.call([&](db::Connection& c) { return suggest(c, text); }); };
    // Text with no letters or digits yields no terms, which must give an empty list and not a
    // search error.
    EXPECT_TRUE(suggest_for("?!, ...")->empty());
    EXPECT_EQ(suggest_for("dog")->size(), 5u);
    auto vet = suggest_for("vet");
    ASSERT_TRUE(vet) << vet.error().message();
    EXPECT_EQ(*vet, std::vector<std::string>{quoted});
    // A term holding a quote must stay one string, not end it.
    EXPECT_EQ(any_term_query({"a\"b", "c"}), "\"a\"\"b\" OR \"c\"");
    // The term is `x" OR vet OR "y`. If its quotes ended the string, `vet` would become a term of
    // its own and match the quoted memory. With the quotes doubled, the whole is one phrase that
    // no memory holds, so the count is 0.
    auto odd = s.call([&](db::Connection& c) -> Result<std::int64_t> {
        return TRY(c.query_value<std::int64_t>("SELECT count(*) FROM memory_search WHERE memory_search MATCH ?1",
                                               any_term_query({"x\" OR vet OR \"y"})))
            .value_or(-1);
    });
    ASSERT_TRUE(odd) << odd.error().message();
    EXPECT_EQ(*odd, 0);
}

TEST(LedgerDueList, ListsEveryOpenCommitmentWithItsFlags) {
    // Each commitment stands for one case: no links, a corrected memory, two differently flagged
    // links, links that raise no flag, and a closed commitment. The statuses are planted by SQL so
    // that each appears without the operations that normally lead to it.
    LedgerStore s;
    auto v1 = s.remember("Ann lives in Oslo"), v2 = s.remember("Ann has a dog"), v3 = s.remember("Ann likes tea");
    auto v4 = s.remember("Ann likes jazz"), v5 = s.remember("Ann drives");
    auto plain = s.record("Plain", "2025-01-08");
    auto undecided = s.record("Undecided", "2025-01-07", std::nullopt, {v1});
    auto both = s.record("Both", "2025-01-07", std::nullopt, {v2, v3});
    auto quiet = s.record("Quiet", "2025-01-06", std::nullopt, {v4, v5});
    auto closed = s.record("Closed", "2025-01-01", std::nullopt, {v3});
    correct_memory(s, v1, "Ann lives in Bergen");
    s.exec("UPDATE relies_on SET status = 'superseded-by' WHERE memory_version_id = '" + v2 + "'");
    // This also marks the link of "Closed", which shares `v3`. It must stay off the list all the
    // same, because it is done.
    s.exec("UPDATE relies_on SET status = 'target-deleted' WHERE memory_version_id = '" + v3 + "'");
    s.exec("UPDATE relies_on SET status = 'removed-by-person' WHERE memory_version_id = '" + v4 + "'");
    s.exec("UPDATE relies_on SET status = 'rejected-suggestion' WHERE memory_version_id = '" + v5 + "'");
    s.exec("UPDATE commitment SET status = 'done' WHERE id = '" + closed + "'");
    // Stored text the answer must escape: quotes, control characters, a byte that is no UTF-8.
    s.exec("UPDATE commitment SET note = CAST(X'22095CFF0A' AS TEXT), to_whom = 'Ann \"the\" ' || char(1) || char(127), "
           "repeat = 'weekly' WHERE id = '" + plain + "'");
    // The day asked for does not limit the list: "Plain" is due on the 8th and still appears,
    // last.
    auto list = s.call([&](db::Connection& c) { return due_list(c, "2025-01-07"); });
    ASSERT_TRUE(list) << list.error().message();
    std::map<std::string, std::set<std::string>> flags;
    std::vector<std::string> order;
    for (const auto& e : *list) {
        order.push_back(e.commitment.what);
        // Only a flagged commitment gets a map entry here. Looking up "Quiet" or "Plain" later
        // creates an empty set, which is what the check for no flags relies on.
        for (auto f : e.flags) flags[e.commitment.what].insert(std::string(name(f)));
    }
    // "Undecided" and "Both" share a due date, so their ids decide the order. The ids are not
    // known beforehand, so the expected order is worked out from them.
    const auto [first, second] = undecided < both ? std::pair("Undecided", "Both") : std::pair("Both", "Undecided");
    EXPECT_EQ(order, (std::vector<std::string>{"Quiet", first, second, "Plain"}));
    EXPECT_EQ(flags["Undecided"], (std::set<std::string>{"superseded_by"}));
    EXPECT_EQ(flags["Both"], (std::set<std::string>{"superseded_by", "target_deleted"}));
    EXPECT_TRUE(flags["Quiet"].empty() && flags["Plain"].empty());
    // Fields without a value are written as null and an empty flag list as an empty array, so an
    // entry keeps the same keys whatever it holds.
    EXPECT_EQ(to_json((*list)[0]).dump(),
              json::Value({{"commitment", {{"commitment_id", quiet}, {"what", "Quiet"}, {"to_whom", "Ann"},
                                           {"due_date", "2025-01-06"}, {"status", "open"}, {"note", nullptr},
                                           {"direction", "i_owe"}, {"repeat", nullptr}}},
                           {"flags", json::Value::array()}}).dump());
    // The text written straight from the entries is the tree's text, byte for byte.
    const std::string written = to_json_text(*list).str();
    EXPECT_EQ(written, json::dump(to_json(*list)));
    auto reread = json::parse(written);
    ASSERT_TRUE(reread) << written;
    // Index 3 is "Plain". The quote, tab, backslash and newline survive the round trip, and the
    // byte that is not UTF-8 comes back as the replacement character U+FFFD.
    EXPECT_EQ((*reread)[3]["commitment"]["note"], "\"\t\\\xef\xbf\xbd\n");
    // 2025 is not a leap year, so a date in the right form is still refused because the day does
    // not exist.
    EXPECT_EQ(s.call([&](db::Connection& c) { return due_list(c, "2025-02-29"); }).error(),
              CoreError(errors::InvalidDueDate{"2025-02-29"}));
}

TEST(LedgerDueNotices, AnnounceEachCommitmentOnceOnItsDay) {
    LedgerStore s;
    auto a = s.record("A", "2025-03-10"), b = s.record("B", "2025-03-10");
    // One day to either side of the day asked for: a notice needs the exact due date, so neither
    // of these may show up on the 10th.
    s.record("Overdue", "2025-03-09");
    s.record("Later", "2025-03-11");
    auto notices = [&](const std::string& day) {
        std::vector<std::string> ids;
        auto got = s.call([&](db::Connection& c) { return due_notices::due_notices(c, day); });
        EXPECT_TRUE(got) << (got ? "" : got.error().message());
        for (const auto& n : got.value_or(std::vector<due_notices::DueNotice>{})) ids.push_back(n.commitment_id);
        return ids;
    };
    auto stored = [&] { return s.text("SELECT value_json FROM setting WHERE key = 'due_notified'"); };
    auto sorted = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
    EXPECT_EQ(notices("2025-03-10"), sorted({a, b}));
    // The record is a sorted JSON list of keys, each the commitment id, a bar and the due date.
    const auto keys = sorted({a + "|2025-03-10", b + "|2025-03-10"});
    EXPECT_EQ(stored(), json::dump(json::string_list_json(keys)));
    // A planted timestamp shows whether the row is written again. The second ask has nothing new
    // to tell and must leave it untouched.
    s.exec("UPDATE setting SET updated_at = 'untouched' WHERE key = 'due_notified'");
    EXPECT_TRUE(notices("2025-03-10").empty());
    EXPECT_EQ(s.text("SELECT updated_at FROM setting WHERE key = 'due_notified'"), "untouched");

    // Done after its notice: its key falls away; a new one that day is told.
    ASSERT_TRUE(s.call([&](db::Connection& c) { return mark_done(c, a); }));
    auto c = s.record("C", "2025-03-10");
    EXPECT_EQ(notices("2025-03-10"), std::vector<std::string>{c});
    EXPECT_EQ(stored(), json::dump(json::string_list_json(sorted({b + "|2025-03-10", c + "|2025-03-10"}))));
    EXPECT_EQ(notices("2025-03-11").size(), 1u);
    // Asking about the 11th dropped the keys of the 10th from the record, so going back announces
    // `b` and `c` again. `a` stays out because it is done.
    EXPECT_EQ(notices("2025-03-10"), sorted({b, c}));
    EXPECT_TRUE(notices("2025-03-12").empty());
    // Nothing is due on the 12th, so the record is emptied but its row stays.
    EXPECT_EQ(stored(), "[]");

    s.exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('due_notifications', 'false', 'x')");
    // With the switch off, "Later" is neither announced nor recorded, so it can still be told once
    // notices are on again.
    EXPECT_TRUE(notices("2025-03-11").empty());
    EXPECT_EQ(stored(), "[]");
    // An unreadable switch reads as its default, on; an unreadable record of
    // the notices given reads as none given, and the day's one is told again.
    s.exec("UPDATE setting SET value_json = '\"on\"' WHERE key = 'due_notifications'");
    s.exec("UPDATE setting SET value_json = '{\"torn' WHERE key = 'due_notified'");
    EXPECT_EQ(notices("2025-03-11").size(), 1u);
    EXPECT_EQ(notices("2025-03-11").size(), 0u) << "told once, and the record is whole again";
}

}  // namespace
}  // namespace tolvar::testing
