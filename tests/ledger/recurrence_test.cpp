// Repeat rules: what reads and how it is stored, and the next due date for
// each form, including the short-month clamp and the end of year 9999.
#include <gtest/gtest.h>

#include "ledger/recurrence.h"

namespace tolvar::testing {
namespace {

using namespace recurrence;

// Parsing and printing are checked as a pair, because the canonical text is what the store keeps.
// Different spellings of one rule must therefore end as the same string.
TEST(Recurrence, ParseAcceptsOnlyTheFormsAndStoresTheCanonicalText) {
    // Weekday numbers are sorted and repeats dropped, so 3,1,3 becomes 1,3. They are read as
    // numbers, which is why 01 and +1 both become 1.
    const std::pair<const char*, const char*> accepted[] = {
        {"daily", "daily"},          {"weekly", "weekly"},       {"monthly", "monthly"},
        {"weekdays:3,1,3", "weekdays:1,3"}, {"weekdays:7,1,7", "weekdays:1,7"}, {"weekdays:01", "weekdays:1"},
        {"weekdays:+1", "weekdays:1"}, {"weekdays:5,1,5", "weekdays:1,5"},
    };
    for (auto [text, stored] : accepted) {
        auto rule = parse(text);
        ASSERT_TRUE(rule) << text;
        EXPECT_EQ(rule->to_db_string(), stored) << text;
    }
    // Nothing is trimmed or case-folded, an empty list item is refused wherever it stands, and
    // days must lie in 1 to 7. Every refusal is the same invalid_repeat error.
    for (const char* text : {"Daily", " daily", "daily ", "weekly,", "weekdays:", "weekdays:1,,", "weekdays:,1",
                             "weekdays:1,,2", "weekdays:0", "weekdays:8", "weekdays:256", "weekdays:1, 2",
                             "weekdays:++1", "fortnightly", ""}) {
        auto rule = parse(text);
        ASSERT_FALSE(rule) << text;
        EXPECT_EQ(rule.error(), recurrence::invalid_repeat()) << text;
    }
}

TEST(Recurrence, NextDueStepsPastTheAsOfDate) {
    struct Case {
        const char* rule;
        const char* start;
        const char* as_of;
        const char* next;
    };
    // The answer is the first step after start that is also later than as_of. Weekly from
    // 2025-03-01 with as_of 03-15 skips 03-08 and 03-15 and gives 03-22. A start still ahead of
    // as_of moves one step all the same: 03-20 gives 03-27. Monthly steps build on the clamped
    // date, so 01-31 goes to 02-28 and then 03-28. Weekday 1 is Monday and 7 is Sunday.
    const Case cases[] = {
        {"daily", "2025-03-10", "2025-03-10", "2025-03-11"},
        {"daily", "2025-03-01", "2025-03-10", "2025-03-11"},
        {"weekly", "2025-03-01", "2025-03-15", "2025-03-22"},
        {"weekly", "2025-03-20", "2025-03-10", "2025-03-27"},
        {"weekly", "2025-01-06", "2025-01-20", "2025-01-27"},
        {"monthly", "2025-01-31", "2025-02-01", "2025-02-28"},
        {"monthly", "2025-01-31", "2025-02-28", "2025-03-28"},
        {"monthly", "2025-02-28", "2025-02-28", "2025-03-28"},
        {"monthly", "2025-01-31", "2025-05-01", "2025-05-28"},
        {"monthly", "2024-01-31", "2024-02-01", "2024-02-29"},
        {"monthly", "2025-12-15", "2025-12-15", "2026-01-15"},
        {"weekdays:1,3", "2025-03-10", "2025-03-10", "2025-03-12"},
        {"weekdays:7", "2025-03-14", "2025-03-14", "2025-03-16"},
        {"weekdays:5", "2025-03-14", "2025-03-14", "2025-03-21"},
        {"daily", "0001-01-01", "0000-12-31", "0001-01-02"},
    };
    for (const auto& c : cases) {
        auto next = next_due(*parse(c.rule), c.start, c.as_of);
        ASSERT_TRUE(next) << c.rule << " " << c.start << " " << c.as_of << ": " << next.error().message();
        EXPECT_EQ(*next, c.next) << c.rule << " " << c.start << " " << c.as_of;
    }
}

TEST(Recurrence, BadDatesAndTheEndOfTheCalendarAreRefused) {
    auto weekly = *parse("weekly");
    // Both dates are bad here and the error names the start, so the start is checked first. The
    // next line has a good start and gets the as_of date named instead.
    EXPECT_EQ(next_due(weekly, "2025-02-30", "2025-13-01").error(), CoreError(errors::InvalidDueDate{"2025-02-30"}));
    EXPECT_EQ(next_due(weekly, "2025-02-01", "2025-13-01").error(), CoreError(errors::InvalidDueDate{"2025-13-01"}));
    EXPECT_EQ(next_due(weekly, "2023-02-29", "2023-03-01").error(), CoreError(errors::InvalidDueDate{"2023-02-29"}));
    EXPECT_TRUE(next_due(weekly, "2024-02-29", "2024-03-01"));
    // The reader is wider than the ledger's own check.
    EXPECT_EQ(next_due(weekly, "2025-3-7", "2025-03-07").value(), "2025-03-14");
    // Past 9999-12-31 there is no stored date form.
    EXPECT_EQ(next_due(*parse("daily"), "9999-12-30", "9999-12-30").value(), "9999-12-31");
    // The next day would fall in year 10000. The date itself is valid, so the refusal is about the
    // repeat and not an InvalidDueDate.
    EXPECT_EQ(next_due(*parse("daily"), "9999-12-31", "9999-12-31").error(), recurrence::invalid_repeat());
    // The as_of date is read despite its five-digit year, but no monthly step can pass it before
    // the calendar ends.
    EXPECT_EQ(next_due(*parse("monthly"), "2025-01-01", "99999-01-01").error(),
              recurrence::invalid_repeat());
}

}  // namespace
}  // namespace tolvar::testing
