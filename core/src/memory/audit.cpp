/*
 * Turns a question's wording into a half-open pair of UTC timestamps. The clock is read from the
 * database and handed as plain numbers to a matcher that tries an explicit year first, then "last
 * year", then "last month".
 */
#include "memory/audit.h"

#include <fmt/format.h>

#include "text.h"

namespace tolvar::memory::audit {

namespace {

std::string year_start(int y) { return fmt::format("{:04}-01-01T00:00:00.000Z", y); }
std::string month_start(int y, int m) { return fmt::format("{:04}-{:02}-01T00:00:00.000Z", y, m); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<Period> period_for(std::string_view question, int year, int month) {
    const std::string low = text::lower(question);
    // "What changed in 2023?" gives 2023-01-01 up to 2024-01-01. A match not followed by exactly
    // four digits moves the search on, so "in 20234" is passed over.
    for (std::size_t at = low.find("in "); at != std::string::npos; at = low.find("in ", at + 1)) {
        const std::size_t d = at + 3;
        // Later matches leave even less room, so the search can end here.
        if (d + 4 > low.size()) break;
        bool digits = true;
        for (std::size_t i = d; i < d + 4; ++i) digits = digits && ascii_digit(low[i]);
        if (!digits || (d + 4 < low.size() && ascii_alnum(low[d + 4]))) continue;
        const int y = std::stoi(low.substr(d, 4));
        return Period{year_start(y), year_start(y + 1)};
    }
    if (low.find("last year") != std::string::npos) return Period{year_start(year - 1), year_start(year)};
    if (low.find("last month") != std::string::npos) {
        // January borrows from the year before: year 2024, month 1 gives 2023-12-01 up to
        // 2024-01-01.
        const int py = month == 1 ? year - 1 : year;
        const int pm = month == 1 ? 12 : month - 1;
        return Period{month_start(py, pm), month_start(year, month)};
    }
    return std::nullopt;
}

Result<std::optional<Period>> period_in_question(db::Connection& conn, std::string_view question) {
    auto stmt = TRY(conn.prepare("SELECT CAST(strftime('%Y','now') AS INTEGER), CAST(strftime('%m','now') AS INTEGER), "
                                 "CAST(strftime('%d','now') AS INTEGER)"));
    TRY(stmt.step());
    return period_for(question, static_cast<int>(stmt.int64(0)), static_cast<int>(stmt.int64(1)));
}

}  // namespace tolvar::memory::audit
