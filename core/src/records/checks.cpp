/*
 * Decides whether a record may be stored by running each rule of its table against the column it
 * names, then the table's own whole-record check. The refusal overloads and check are thin ends
 * over first_refusal and check_cell, and differ in whether the caller gets a reason text or a
 * CoreError. check_cell judges numbers itself and passes texts to check_text, which leans on
 * within, parse_time and is_uuid. The first refusal ends the walk, so the order of a table's rules
 * decides which reason is reported. Nothing is kept between calls, and the caller supplies the
 * current time.
 */
#include "records/checks.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "json.h"
#include "utf8.h"

namespace tolvar::records {

namespace {

// Why a column is refused; `error` is set where a local writer has its own
// error for it (a text past its bound, an editor's refusal).
struct Refused {
    // A view of the rule's column or the table's name, so a Refused must not outlive the table it
    // came from.
    std::string_view column;
    std::string reason;
    std::optional<CoreError> error = std::nullopt;
};
using Refusal = std::optional<Refused>;

constexpr std::int64_t day_ms = 86'400'000;

// Carries the figures as an error as well as the reason, so check returns TooLong itself and never
// asks `refuse` about a length.
Refusal too_long(std::string_view column, std::size_t max, std::string_view value) {
    return Refused{column, fmt::format("{} is longer than {} characters", column, max),
                   CoreError(errors::TooLong{max, utf8::char_count(value), std::string(column)})};
}

// A bound in bytes as a person reads it: whole kilobytes where it is some,
// bytes where it is less (a 64-byte bound is not "0 KB").
std::string bytes_text(std::size_t max) {
    // 2048 gives "2 KB", while 1500 is no whole number of kilobytes and gives "1500 bytes".
    if (max >= 1024 && max % 1024 == 0) return fmt::format("{} KB", max / 1024);
    return fmt::format("{} bytes", max);
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

// Counting bytes is enough here: only ASCII characters pass, and each of them is one byte.
bool is_word(std::string_view value, std::size_t max) {
    if (value.empty() || value.size() > max) return false;
    for (char c : value)
        if (!is_word_char(c)) return false;
    return true;
}

// A built-in record's fixed id is a lower-case word.
bool is_builtin_id(std::string_view value) {
    // Bounded by max_word_chars and not by the rule's own `max`, which an Id rule never reads.
    if (value.empty() || value.size() > max_word_chars) return false;
    for (char c : value)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

std::optional<double> number_of(const Cell& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value.v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value.v)) return *d;
    // A real travels between devices as its decimal text.
    const auto* t = value.text();
    // An empty text is no number, and the cap keeps long digit strings from being parsed at all.
    if (!t || t->empty() || t->size() > 40) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), out);
    // from_chars stops at the first character it cannot use, so "1.5x" parses as 1.5 with the end
    // short of the text and is refused here. It does accept "inf" and "nan", which check_cell
    // turns away.
    if (ec != std::errc() || end != t->data() + t->size()) return std::nullopt;
    return out;
}

Refusal check_text(const ColumnRule& r, std::string_view value, std::int64_t now_ms) {
    auto refused = [&](std::string reason) -> Refusal { return Refused{r.column, std::move(reason)}; };
    // Id, Date, Time and OneOf never read this, so their rules need not set `max`.
    const auto max = static_cast<std::size_t>(r.max);
    // Comes before every rule, so the character counts, the JSON parser and the custom checks
    // below are given valid UTF-8 only.
    if (!utf8::is_valid(value)) return refused(fmt::format("{} is not UTF-8 text", r.column));
    switch (r.rule) {
        case Rule::Chars:
            if (!within(value, max)) return too_long(r.column, max, value);
            return std::nullopt;
        case Rule::Line:
            if (!within(value, max)) return too_long(r.column, max, value);
            if (utf8::has_unshown(value))
                return refused(fmt::format("{} holds a character a shown name never carries (a control, direction or "
                                           "zero-width character)",
                                           r.column));
            return std::nullopt;
        case Rule::Paragraph:
            if (!within(value, max)) return too_long(r.column, max, value);
            if (utf8::has_unshown(value, utf8::Form::paragraph))
                return Refused{r.column, CoreError(errors::UnshownCharacters{std::string(r.column)}).message(),
                               CoreError(errors::UnshownCharacters{std::string(r.column)})};
            return std::nullopt;
        case Rule::Word:
            if (!is_word(value, max)) return refused(fmt::format("{} is not a name of up to {} letters", r.column, max));
            return std::nullopt;
        case Rule::Id:
            if (!is_uuid(value) && !is_builtin_id(value)) return refused(fmt::format("{} is not an id", r.column));
            return std::nullopt;
        case Rule::Date:
        case Rule::Time: {
            const auto at = parse_time(value);
            if (!at) return refused(fmt::format("{} is not a time in the form 2026-01-31T09:30:00.000Z", r.column));
            // With now at 2026-01-31T09:30:00.000Z, a Date of 2026-02-01T09:30:00.000Z still
            // passes and one a millisecond later does not. A Time skips this test.
            if (r.rule == Rule::Date && too_far_ahead(*at, now_ms))
                return refused(fmt::format("{} {} is in the future", r.column, value));
            return std::nullopt;
        }
        case Rule::OneOf:
            // Compared byte for byte, so case counts, and a rule with an empty set refuses every
            // text.
            for (auto allowed : r.set)
                if (value == allowed) return std::nullopt;
            return refused(fmt::format("{} is not one of its values", r.column));
        case Rule::Json:
        case Rule::JsonArray:
        case Rule::Strings: {
            // Measured in bytes and before parsing, so the parser is never given more than `max`
            // bytes.
            if (value.size() > max) return refused(fmt::format("{} is larger than {}", r.column, bytes_text(max)));
            auto parsed = json::parse(value);
            if (r.rule == Rule::Json) {
                if (!parsed) return refused(fmt::format("{} is not JSON", r.column));
                return std::nullopt;
            }
            if (!parsed || !parsed->is_array()) return refused(fmt::format("{} must be a JSON array", r.column));
            // An empty array passes, having no entry to fail; ["a", 1] is refused at its second
            // entry.
            if (r.rule == Rule::Strings)
                for (const auto& e : *parsed)
                    if (!e.is_string()) return refused(fmt::format("{} must be a list of names", r.column));
            return std::nullopt;
        }
        case Rule::Custom: {
            if (value.size() > max) return refused(fmt::format("{} is larger than {}", r.column, bytes_text(max)));
            // A Custom rule has to set one of the two; custom_at wins when both are there.
            auto error = r.custom_at ? r.custom_at(value, now_ms) : r.custom(value);
            if (!error) return std::nullopt;
            // Braces evaluate left to right, so the message is read before the error is moved
            // away.
            if (r.writer_error) return Refused{r.column, error->message(), std::move(*error)};
            return refused(fmt::format("{}: {}", r.column, error->message()));
        }
        case Rule::Int:
        case Rule::Real:
        case Rule::Flag: break;
    }
    // check_cell judges the numeric rules itself and never sends them here, so this answers a
    // direct call with one.
    return refused(fmt::format("{} is not a number", r.column));
}

Refusal check_cell(const ColumnRule& r, const Cell& value, std::int64_t now_ms) {
    // A missing value is the store's to allow or not.
    if (value.is_null()) return std::nullopt;
    const bool numeric = r.rule == Rule::Int || r.rule == Rule::Flag || r.rule == Rule::Real;
    if (!numeric) {
        // A number in a text column is refused, not turned into text.
        if (const auto* t = value.text()) return check_text(r, *t, now_ms);
        return Refused{r.column, fmt::format("{} is not a text", r.column)};
    }
    if (r.rule == Rule::Real) {
        auto n = number_of(value);
        // Takes an integer, a double or decimal text. The upper bound is real_max, not `max`. NaN
        // compares false with both bounds and would slip through without the isfinite test.
        if (!n || !std::isfinite(*n) || *n < static_cast<double>(r.min) || *n > r.real_max)
            return Refused{r.column, fmt::format("{} is not a number from {} to {}", r.column, r.min, r.real_max)};
        return std::nullopt;
    }
    const auto* i = std::get_if<std::int64_t>(&value.v);
    // A Flag ignores the rule's bounds. Unlike Real, both kinds here need an integer cell: the
    // text "5" is refused.
    const std::int64_t lo = r.rule == Rule::Flag ? 0 : r.min, hi = r.rule == Rule::Flag ? 1 : r.max;
    if (!i || *i < lo || *i > hi)
        return Refused{r.column, fmt::format("{} is not a whole number from {} to {}", r.column, lo, hi)};
    return std::nullopt;
}

Refusal first_refusal(const Table& table, const Column& column, std::int64_t now_ms) {
    for (const auto& r : table.columns) {
        auto value = column(r.column);
        // A column the record does not carry is skipped, which differs from one carried as null,
        // though both pass.
        if (!value) continue;
        if (auto why = check_cell(r, *value, now_ms)) return why;
    }
    // Runs after every column has passed, so it can count on carried values obeying their rules.
    // Its refusal goes under the table's name, as no single column is to blame.
    if (table.record)
        if (auto why = table.record(column)) return Refused{table.name, std::move(*why)};
    return std::nullopt;
}

Column of_fields(Fields fields) {
    // Copying an initializer_list copies a pointer and a length, not the cells, so this Column may
    // be used only while the caller's list is alive. If a name is listed twice, the first one
    // counts.
    return [fields](std::string_view name) -> std::optional<Cell> {
        for (const auto& [c, v] : fields)
            if (c == name) return v;
        return std::nullopt;
    };
}

// Digits of a fixed width at `at`, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
    if (at + width > text.size()) return std::nullopt;
    int out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        out = out * 10 + (text[i] - '0');
    }
    return out;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last in
    // its year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

const ColumnRule* Table::rule(std::string_view column) const {
    // The pointer leads into the table's own columns and is valid as long as they are.
    for (const auto& r : columns)
        if (r.column == column) return &r;
    return nullptr;
}

Result<> within(std::string_view text, std::size_t max) {
    // A character takes at least one byte, so a text of no more than `max` bytes cannot be over
    // and needs no counting.
    if (text.size() <= max) return {};
    std::size_t chars = utf8::char_count(text);
    if (chars > max) return std::unexpected(CoreError(errors::TooLong{max, chars}));
    return {};
}

std::string iso_time(std::int64_t ms) {
    std::time_t secs = ms / 1000;
    std::tm tm{};
    // Gives UTC, as the closing Z says, and fills this call's own tm, not a shared one.
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::optional<std::int64_t> parse_time(std::string_view text) {
    // Exactly the store's own form: the readers (the chat list, the ledger's
    // SQL, the sync cursors) compare these texts as they are and read their
    // fields at fixed places, so any other spelling would sort or read wrong.
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    auto millis = digits(text, 20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !millis || *year < 1) return std::nullopt;
    // February has 29 here; the leap test below takes the day away, as in 1900 but not in 2000.
    // The month's range is tested before it is used as an index.
    constexpr int days_in[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in[*month - 1]) return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    // No leap second: the readers count a minute as sixty of them.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // 1970-01-02T00:00:01.005Z is one day, one second and 5 ms: 86400000 + 1000 + 5 = 86401005.
    return days * day_ms + ((*hour * 60 + *minute) * 60 + *second) * 1000LL + *millis;
}

bool is_uuid(std::string_view text) {
    constexpr std::size_t widths[] = {8, 4, 4, 4, 12};
    std::size_t piece = 0, from = 0;
    while (true) {
        auto dash = text.find('-', from);
        auto part = text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
        // The count is tested first, which keeps a sixth piece from reading past `widths`.
        if (piece >= 5 || part.size() != widths[piece]) return false;
        for (char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
        ++piece;
        if (dash == std::string_view::npos) break;
        from = dash + 1;
    }
    // Too few pieces end up here: "12345678" alone has a right first width but leaves the count at
    // 1.
    return piece == 5;
}

std::optional<std::string> refusal(const Table& table, const Column& column, std::int64_t now_ms) {
    auto why = first_refusal(table, column, now_ms);
    if (!why) return std::nullopt;
    return std::move(why->reason);
}

std::optional<std::string> refusal(const Table& table, Fields fields, std::int64_t now_ms) {
    return refusal(table, of_fields(fields), now_ms);
}

std::optional<std::string> refusal(const ColumnRule& rule, const Cell& value, std::int64_t now_ms) {
    auto why = check_cell(rule, value, now_ms);
    if (!why) return std::nullopt;
    return std::move(why->reason);
}

Result<> check(const Table& table, Fields fields, std::int64_t now_ms, const Refuse& refuse) {
    auto why = first_refusal(table, of_fields(fields), now_ms);
    if (!why) return {};
    if (why->error) return std::unexpected(std::move(*why->error));
    // Called only for a refusal with no error of its own. An empty `refuse` would throw at this
    // point.
    return std::unexpected(refuse(why->column, std::move(why->reason)));
}

}  // namespace tolvar::records
