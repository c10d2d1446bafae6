// recurrence: the repeat rule of a commitment, its one stored text and the
// due date of the next occurrence.
//
// One rule: pure — no database, no clock. Only the canonical text that
// to_db_string writes is ever stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_error.h"

namespace tolvar::recurrence {

struct Daily { friend bool operator==(const Daily&, const Daily&) = default; };
struct Weekly { friend bool operator==(const Weekly&, const Weekly&) = default; };
struct Monthly { friend bool operator==(const Monthly&, const Monthly&) = default; };
// ISO day numbers, 1 Monday to 7 Sunday.
struct Weekdays {
    std::vector<std::uint8_t> days;
    friend bool operator==(const Weekdays&, const Weekdays&) = default;
};

class Repeat {
public:
    using Form = std::variant<Daily, Weekly, Monthly, Weekdays>;
    Repeat(Form form) : form_(std::move(form)) {}
    const Form& form() const { return form_; }
    // "daily", "weekly", "monthly" or "weekdays:1,3,5" (sorted, each day once).
    std::string to_db_string() const;
    friend bool operator==(const Repeat&, const Repeat&) = default;

private:
    Form form_;
};

// The refusal of a repeat that reads as no rule, or runs past the calendar.
CoreError invalid_repeat();

// The text read exactly (no trimming, no case folding); anything else is
// invalid_repeat().
Result<Repeat> parse(std::string_view text);

// The first date after both the start and the as-of date reached by stepping
// the rule from the start. A date past 9999-12-31 has no stored form and is
// refused as InvalidCommitmentField "repeat".
Result<std::string> next_due(const Repeat& rule, std::string_view start, std::string_view as_of);

}  // namespace tolvar::recurrence
