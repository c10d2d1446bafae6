// Recording, editing, closing and turning commitments: the order of the
// checks, what survives a refusal, replayed requests and the next
// occurrence of a repeating commitment.
#include <gtest/gtest.h>

#include "ledger/recurrence.h"

#include "ledger/commitments.h"
#include "ledger/fixture.h"

namespace tolvar::testing {
namespace {

using namespace ledger;

constexpr const char* card = "card 4111 1111 1111 1111";

// The refusal of a text holding what a shown text never carries.
CoreError unshown(std::string column) {
    std::string reason = column + " holds a character a shown name never carries (a control, direction or zero-width character)";
    return errors::InvalidCommitmentField{std::move(column), std::move(reason)};
}

Result<std::string> record_as(LedgerStore& s, std::string what, std::string to_whom, std::string due,
                              std::string request, std::optional<std::string> repeat = std::nullopt,
                              std::vector<std::string> links = {}) {
    return s.call([&](db::Connection& c) { return record_with_repeat(c, what, to_whom, due, links, request, repeat); });
}

// Every row a refused record could have left after BEGIN.
std::int64_t written_rows(LedgerStore& s) {
    return s.count("SELECT (SELECT count(*) FROM commitment) + (SELECT count(*) FROM relies_on) + (SELECT count(*) "
                   "FROM audit_event WHERE entity_type = 'commitment') + (SELECT count(*) FROM request_outcome WHERE "
                   "operation = 'record')");
}

TEST(LedgerRecord, RefusalsComeInOrderAndLeaveNothing) {
    LedgerStore s;
    auto retired = s.remember("Ann likes tulips");
    auto live = s.remember("Ann lives in Oslo");
    s.exec("UPDATE memory_version SET retired_at = '2025-01-01T00:00:00.000Z' WHERE id = '" + retired + "'");
    struct Case {
        std::string what, to_whom, due;
        std::optional<std::string> repeat;
        std::vector<std::string> links;
        CoreError error;
    };
    const Case cases[] = {
        {"   ", " ", "", std::nullopt, {}, errors::MissingCommitmentField{"what"}},
        {"Call", "\t", "", std::nullopt, {}, errors::MissingCommitmentField{"to_whom"}},
        {"Call", "Ann", " ", std::nullopt, {}, errors::MissingCommitmentField{"due_date"}},
        {"Call", "Ann", " 2025-01-05", std::nullopt, {}, errors::InvalidDueDate{" 2025-01-05"}},
        {"Call", "Ann", "2025-1-05", std::nullopt, {}, errors::InvalidDueDate{"2025-1-05"}},
        {"Call", "Ann", "2023-02-29", std::nullopt, {}, errors::InvalidDueDate{"2023-02-29"}},
        {"Call", "Ann", "1900-02-29", std::nullopt, {}, errors::InvalidDueDate{"1900-02-29"}},
        {"Call", "Ann", "2025-04-31", std::nullopt, {}, errors::InvalidDueDate{"2025-04-31"}},
        {"Call", "Ann", "2025-00-10", std::nullopt, {}, errors::InvalidDueDate{"2025-00-10"}},
        {"Call", "Ann", "2025/01/05", std::nullopt, {}, errors::InvalidDueDate{"2025/01/05"}},
        {"Call", "Ann", "2025-01-05", "Daily", {}, recurrence::invalid_repeat()},
        {"Call", "Ann", "2025-01-05", "weekdays:", {}, recurrence::invalid_repeat()},
        {"Call", "Ann", "2025-01-05", "weekdays:0", {}, recurrence::invalid_repeat()},
        {"Call", "Ann", "2025-01-05", std::nullopt, {live, retired}, errors::InvalidLinkTarget{retired}},
        // The text is shown as the person is: no control, direction or zero-width character.
        {std::string("Call\0Ann", 8), "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call\aAnn", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call \u202Enna", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call\u200BAnn", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call", "A\u202Enn", "2025-01-05", std::nullopt, {}, unshown("to_whom")},
        // Judged by what each character is, not by a list of them.
        {"Call\u180EAnn", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call\u2065Ann", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call\U00013430Ann", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
        {"Call Ann\U0010FFFF", "Ann", "2025-01-05", std::nullopt, {}, unshown("what")},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto r = record_as(s, c.what, c.to_whom, c.due, "bad-" + std::to_string(++n), c.repeat, c.links);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), c.error) << n << ": " << r.error().message();
    }
    EXPECT_EQ(written_rows(s), 0);
    for (const char* date : {"2024-02-29", "2000-02-29"}) EXPECT_TRUE(record_as(s, "Call", "Ann", date, date));
    // An emoji sequence is one picture: a subdivision flag is taken whole.
    EXPECT_TRUE(record_as(s, "Cheer for \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", "Ann",
                          "2025-01-05", "flag"));
}

TEST(LedgerRecord, StoresCanonicalRepeatLinksOnceAndReplaysTheRequest) {
    LedgerStore s;
    auto a = s.remember("Ann lives in Oslo"), b = s.remember("Ann has a dog");
    auto id = record_as(s, " Walk the dog", "Ann", "2025-01-06", "r1", "weekdays:3,1,3", {a, b, a});
    ASSERT_TRUE(id);
    EXPECT_EQ(s.text("SELECT what || '|' || repeat || '|' || direction || '|' || origin || '|' || (series_id IS NULL) "
                     "FROM commitment"),
              " Walk the dog|weekdays:1,3|i_owe|person|1");
    EXPECT_EQ(s.text("SELECT group_concat(memory_version_id || ':' || status, ',') FROM (SELECT * FROM relies_on "
                     "ORDER BY rowid)"),
              a + ":active," + b + ":active");
    // One time for every row of the write.
    EXPECT_EQ(s.count("SELECT count(DISTINCT t) FROM (SELECT recorded_at t FROM commitment UNION ALL SELECT "
                      "created_at FROM relies_on UNION ALL SELECT occurred_at FROM audit_event WHERE action = 'record' "
                      "UNION ALL SELECT created_at FROM request_outcome WHERE operation = 'record')"),
              1);
    auto again = record_as(s, "Something else", "Bob", "2026-01-01", "r1");
    EXPECT_EQ(again.value(), *id);
    EXPECT_EQ(s.count("SELECT count(*) FROM commitment"), 1);
}

TEST(LedgerRecord, ASecretLeavesOnlyItsRefusalRowsAndIsReplayed) {
    LedgerStore s;
    const CoreError refused = errors::Tier1Rejected{SensitiveKind::payment_card_number};
    EXPECT_EQ(record_as(s, "Pay back", card, "2025-01-06", "sec").error(), refused);
    EXPECT_EQ(record_as(s, "Pay back", "Ann", "2025-01-06", "sec").error(), refused);
    EXPECT_EQ(s.text("SELECT count(*) || (source_document_id IS NULL) || detector FROM rejection_record"),
              "11luhn_valid_digit_run");
    EXPECT_EQ(s.text("SELECT outcome || reject_class FROM request_outcome"), "tier1_rejectedpayment_card_number");
    EXPECT_EQ(s.count("SELECT count(*) FROM commitment"), 0);
    EXPECT_EQ(refused.message(), "Tolvar doesn't keep a payment card number. Nothing was saved.");
}

TEST(LedgerEdit, ChecksFieldsThenStatusAndWritesOnlyChanges) {
    LedgerStore s;
    auto id = s.record("Call", "2025-01-06");
    auto edit_with = [&](const json::Value& fields) { return s.call([&](db::Connection& c) { return edit(c, id, fields); }); };
    EXPECT_EQ(edit_with(json::Value::array()).error(),
              CoreError(errors::InvalidCommitmentField{"fields", "the changes must be a JSON object"}));
    EXPECT_EQ(edit_with({{"due_date", nullptr}}).error(),
              CoreError(errors::InvalidCommitmentField{"due_date", "it must be a text"}));
    EXPECT_EQ(edit_with({{"due_date", "2025-02-30"}, {"what", " "}}).error(), CoreError(errors::MissingCommitmentField{"what"}));
    EXPECT_EQ(edit_with({{"what", "Call\u202E"}}).error(), unshown("what"));
    EXPECT_EQ(edit_with({{"to_whom", card}}).error(), CoreError(errors::Tier1Rejected{SensitiveKind::payment_card_number}));
    EXPECT_EQ(s.count("SELECT count(*) FROM rejection_record"), 1);
    EXPECT_EQ(s.count("SELECT count(*) FROM request_outcome WHERE outcome = 'tier1_rejected'"), 0);

    ASSERT_TRUE(edit_with({{"what", "Call"}, {"repeat", "daily"}}));
    EXPECT_EQ(s.count("SELECT count(*) FROM commitment_history"), 0);
    ASSERT_TRUE(edit_with({{"due_date", "2025-02-01"}, {"what", "Call back"}}));
    EXPECT_EQ(s.text("SELECT group_concat(field || ':' || old_value || '>' || new_value, ',') FROM (SELECT * FROM "
                     "commitment_history ORDER BY rowid)"),
              "what:Call>Call back,due_date:2025-01-06>2025-02-01");
    EXPECT_EQ(s.count("SELECT count(*) FROM audit_event WHERE action = 'edit'"), 2);
    EXPECT_EQ(s.text("SELECT repeat FROM commitment"), "NULL");

    s.exec("UPDATE commitment SET status = 'deleted', what = NULL, to_whom = NULL, due_date = NULL");
    EXPECT_EQ(edit_with({{"what", "x"}}).error(), CoreError(errors::CommitmentNotOpen{id, "deleted"}));
    EXPECT_EQ(s.call([&](db::Connection& c) { return edit(c, "nope", json::Value::object()); }).error(),
              CoreError(errors::UnknownCommitment{"nope"}));
}

TEST(LedgerStatus, DoneMakesTheNextOccurrenceOnTheSeriesAndDirection) {
    LedgerStore s;
    auto first = s.record("Water plants", "2025-01-06", "weekly");
    ASSERT_TRUE(s.call([&](db::Connection& c) { return set_direction(c, first, CommitmentDirection::owed_to_me); }));
    auto done_as_of = [&](const std::string& id, const std::string& as_of) {
        return s.call([&](db::Connection& c) { return set_status(c, id, StatusTarget::done, "mark_done", as_of); });
    };
    ASSERT_TRUE(done_as_of(first, "2025-01-20"));
    auto second = s.text("SELECT id FROM commitment WHERE status = 'open'");
    EXPECT_EQ(s.text("SELECT due_date || origin || series_id || direction || repeat || (note IS NULL) FROM commitment "
                     "WHERE id = '" + second + "'"),
              "2025-01-27repeat" + first + "owed_to_meweekly1");
    ASSERT_TRUE(done_as_of(second, "2025-01-20"));
    EXPECT_EQ(s.text("SELECT due_date || series_id FROM commitment WHERE status = 'open'"), "2025-02-03" + first);
    EXPECT_EQ(done_as_of(second, "2025-01-20").error(), CoreError(errors::CommitmentNotOpen{second, "done"}));
    EXPECT_EQ(s.count("SELECT count(*) FROM audit_event WHERE action = 'repeat'"), 2);
    EXPECT_EQ(s.count("SELECT count(*) FROM commitment_history WHERE field = 'status'"), 2);

    // Monthly keeps the day it was cut to.
    auto monthly = s.record("Rent", "2025-01-31", "monthly");
    ASSERT_TRUE(done_as_of(monthly, "2025-02-01"));
    auto feb = s.text("SELECT id FROM commitment WHERE status = 'open' AND repeat = 'monthly'");
    EXPECT_EQ(s.text("SELECT due_date FROM commitment WHERE id = '" + feb + "'"), "2025-02-28");
    ASSERT_TRUE(done_as_of(feb, "2025-02-28"));
    EXPECT_EQ(s.text("SELECT due_date FROM commitment WHERE status = 'open' AND repeat = 'monthly'"), "2025-03-28");

    // Cancelling ends the series.
    auto open = s.text("SELECT id FROM commitment WHERE status = 'open' AND repeat = 'weekly'");
    ASSERT_TRUE(s.call([&](db::Connection& c) { return set_status(c, open, StatusTarget::cancelled, "cancel", std::nullopt); }));
    EXPECT_EQ(s.count("SELECT count(*) FROM commitment WHERE status = 'open' AND repeat = 'weekly'"), 0);
}

TEST(LedgerStatus, ANextDateBeyondTheCalendarRollsTheMarkDoneBack) {
    LedgerStore s;
    auto id = s.record("Last day", "9999-12-31", "daily");
    auto r = s.call([&](db::Connection& c) { return set_status(c, id, StatusTarget::done, "mark_done", "9999-12-31"); });
    EXPECT_EQ(r.error(), recurrence::invalid_repeat());
    EXPECT_EQ(s.text("SELECT count(*) || status FROM commitment"), "1open");
    EXPECT_EQ(s.count("SELECT count(*) FROM commitment_history"), 0);
    // A stored rule that no longer reads fails the same way.
    s.exec("PRAGMA ignore_check_constraints = ON; UPDATE commitment SET repeat = 'weekdays:9', due_date = '2025-01-01'");
    r = s.call([&](db::Connection& c) { return set_status(c, id, StatusTarget::done, "mark_done", "2025-01-01"); });
    EXPECT_EQ(r.error(), recurrence::invalid_repeat());
    // Plain mark done uses today's local date and ends a one-off.
    auto once = s.record("Once", "2025-01-06");
    ASSERT_TRUE(s.call([&](db::Connection& c) { return mark_done(c, once); }));
    EXPECT_EQ(s.text("SELECT status FROM commitment WHERE id = '" + once + "'"), "done");
}

TEST(LedgerDirection, WritesHistoryOnlyForAChange) {
    LedgerStore s;
    auto id = s.record("Lend a book", "2025-01-06");
    auto turn = [&](CommitmentDirection d) { return s.call([&](db::Connection& c) { return set_direction(c, id, d); }); };
    ASSERT_TRUE(turn(CommitmentDirection::i_owe));
    ASSERT_TRUE(turn(CommitmentDirection::owed_to_me));
    EXPECT_EQ(s.text("SELECT group_concat(old_value || '>' || new_value) FROM commitment_history WHERE field = 'direction'"),
              "i_owe>owed_to_me");
    EXPECT_EQ(s.count("SELECT count(*) FROM audit_event WHERE action = 'set_direction'"), 2);
    ASSERT_TRUE(s.call([&](db::Connection& c) { return set_status(c, id, StatusTarget::cancelled, "cancel", std::nullopt); }));
    EXPECT_EQ(turn(CommitmentDirection::i_owe).error(), CoreError(errors::CommitmentNotOpen{id, "cancelled"}));
}

}  // namespace
}  // namespace tolvar::testing
