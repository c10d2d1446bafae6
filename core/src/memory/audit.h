// memory::audit: the past period a question names ("in 2023", "last year",
// "last month"), as the as-of filter of memory retrieval.
//
// One rule: the period is reckoned from the database's own UTC date and is
// always bound into SQL as values, never spliced in as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::memory::audit {

struct Period {
    std::string start;  // included
    std::string end;    // excluded
    friend bool operator==(const Period&, const Period&) = default;
};

// The period from today's date (year, month) and the question; pure.
std::optional<Period> period_for(std::string_view question, int year, int month);
Result<std::optional<Period>> period_in_question(db::Connection& conn, std::string_view question);

}  // namespace tolvar::memory::audit
