/*
 * Turns the stored text of a repeat into a rule and back, and works out the next date the rule
 * falls on. Dates are read as text into year, month and day; the daily, weekly and weekday rules
 * go through a count of days since 1970-01-01, while the monthly one moves the calendar fields
 * directly. next_due repeats single steps until the date passes the as-of date, so it relies on
 * each step moving forward. Nothing is shared between calls, and refusals come back as error
 * results.
 */
#include "ledger/recurrence.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace tolvar::recurrence {

CoreError invalid_repeat() {
    return errors::InvalidCommitmentField{"repeat", "a repeat is daily, weekly, monthly or weekdays:1,…,7 (Monday 1), "
                                                    "ending before the year 10000"};
}

namespace {

// Digits after an optional single "+", leading zeros allowed, within max.
std::optional<std::uint64_t> unsigned_piece(std::string_view piece, std::uint64_t max) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table; read_date checks it before
// calling here.
int month_length(std::int64_t y, int m) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : lengths[m - 1];
}

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// Splits on every dash and wants exactly three pieces, so a negative year is refused: its leading
// dash makes a fourth, empty piece. Padding is not required: 2026-1-5 reads as 2026-01-05.
std::optional<Civil> read_date(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dash = text.find('-', start);
        parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    constexpr std::uint64_t i64_max = 9223372036854775807ULL;
    auto y = unsigned_piece(parts[0], i64_max);
    auto m = unsigned_piece(parts[1], i64_max);
    auto d = unsigned_piece(parts[2], i64_max);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
    Civil c{static_cast<std::int64_t>(*y), static_cast<int>(*m), 0};
    if (*d > static_cast<std::uint64_t>(month_length(c.year, c.month))) return std::nullopt;
    c.day = static_cast<int>(*d);
    return c;
}

// Days since 1970-01-01 and back (proleptic Gregorian).
std::int64_t days_from_civil(const Civil& c) {
    // Years are counted from March, which puts the leap day last and lets one formula give the
    // days before each month. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is
    // 135080 and the result 584388 + 135080 - 719468 = 0.
    std::int64_t y = c.year - (c.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (c.month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + c.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The divisions take out the leap days before dividing by 365, so the last day of a leap year
    // does not spill into the next. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is 1
    // January 1970.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Day 0 was a Thursday, and (0 + 3) % 7 + 1 gives 4. The second modulo keeps days before 1970 in
// range: -4 gives 7, a Sunday.
int iso_weekday(std::int64_t days) { return static_cast<int>((((days + 3) % 7) + 7) % 7) + 1; }

Civil step(const Repeat& rule, const Civil& d) {
    return std::visit(
        [&](const auto& form) -> Civil {
            using F = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<F, Daily>) return civil_from_days(days_from_civil(d) + 1);
            else if constexpr (std::is_same_v<F, Weekly>) return civil_from_days(days_from_civil(d) + 7);
            else if constexpr (std::is_same_v<F, Monthly>) {
                Civil next{d.month == 12 ? d.year + 1 : d.year, d.month == 12 ? 1 : d.month + 1, 0};
                // A day the next month lacks becomes its last day: 31 January 2026 steps to 28
                // February.
                next.day = std::min(d.day, month_length(next.year, next.month));
                return next;
            } else {
                const std::int64_t n = days_from_civil(d);
                // Starts at tomorrow and reaches the same weekday a week on, so the result is
                // always later than d. With days 1 and 5, Friday 2026-01-30 steps three days to
                // Monday 2026-02-02.
                for (int k = 1; k <= 7; ++k) {
                    const int wd = iso_weekday(n + k);
                    if (std::find(form.days.begin(), form.days.end(), wd) != form.days.end())
                        return civil_from_days(n + k);
                }
                return civil_from_days(n + 7);  // parse never makes an empty list
            }
        },
        rule.form());
}

bool before_or_on(const Civil& a, const Civil& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day <= b.day;
}

}  // namespace

std::string Repeat::to_db_string() const {
    return std::visit(
        [](const auto& form) -> std::string {
            using F = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<F, Daily>) return "daily";
            else if constexpr (std::is_same_v<F, Weekly>) return "weekly";
            else if constexpr (std::is_same_v<F, Monthly>) return "monthly";
            else {
                // A Repeat can be built without parse, so its days may be unsorted or repeated;
                // they are put in order on a copy.
                auto days = form.days;
                std::sort(days.begin(), days.end());
                days.erase(std::unique(days.begin(), days.end()), days.end());
                std::string out = "weekdays:";
                for (std::size_t i = 0; i < days.size(); ++i) {
                    if (i) out += ',';
                    out += std::to_string(days[i]);
                }
                return out;
            }
        },
        form_);
}

Result<Repeat> parse(std::string_view text) {
    if (text == "daily") return Repeat(Daily{});
    if (text == "weekly") return Repeat(Weekly{});
    if (text == "monthly") return Repeat(Monthly{});
    constexpr std::string_view prefix = "weekdays:";
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::unexpected(invalid_repeat());
    std::string_view rest = text.substr(prefix.size());
    std::vector<std::uint8_t> days;
    while (true) {
        auto comma = rest.find(',');
        // With no comma left, substr takes the whole rest. An empty piece, as in "weekdays:1,", is
        // refused.
        auto value = unsigned_piece(rest.substr(0, comma), 255);
        if (!value || *value < 1 || *value > 7) return std::unexpected(invalid_repeat());
        days.push_back(static_cast<std::uint8_t>(*value));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Equality compares the lists in order, so "weekdays:5,1,5" and "weekdays:1,5" must both end
    // as 1, 5 to be equal.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return Repeat(Weekdays{std::move(days)});
}

Result<std::string> next_due(const Repeat& rule, std::string_view start, std::string_view as_of) {
    auto from = read_date(start);
    if (!from) return std::unexpected(CoreError(errors::InvalidDueDate{std::string(start)}));
    auto until = read_date(as_of);
    if (!until) return std::unexpected(CoreError(errors::InvalidDueDate{std::string(as_of)}));
    if (from->year > 9999) return std::unexpected(invalid_repeat());
    // One step is taken even when the as-of date lies before the start. Weekly from 2026-01-01 as
    // of 2026-01-15 tries the 8th, then the 15th, which still counts as not after, and returns
    // 2026-01-22.
    Civil candidate = step(rule, *from);
    while (before_or_on(candidate, *until)) {
        // Without this stop, an as-of date in a huge year would keep the loop stepping far past
        // the last year that can be stored.
        if (candidate.year > 9999) break;
        candidate = step(rule, candidate);
    }
    if (candidate.year > 9999) return std::unexpected(invalid_repeat());
    return fmt::format("{:04}-{:02}-{:02}", candidate.year, candidate.month, candidate.day);
}

}  // namespace tolvar::recurrence
