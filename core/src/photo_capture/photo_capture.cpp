#include "photo_capture/photo_capture.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <fmt/format.h>
#include <vector>

#include "ascii.h"
#include "ledger/shared.h"
#include "ocr/ocr.h"
#include "utf8.h"

namespace tolvar::photo_capture {

namespace {

using Words = std::vector<std::string_view>;

constexpr std::array receipt_words = {"total", "receipt", "invoice", "amount due", "balance due"};
constexpr std::array company_words = {"ltd", "inc", "llc", "plc", "co.", "gmbh", "corp", "group", "limited", "company"};
constexpr std::array<std::pair<std::string_view, int>, 23> month_words = {{
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"jul", 7}, {"aug", 8}, {"sep", 9},
    {"oct", 10}, {"nov", 11}, {"dec", 12}, {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4}, {"june", 6},
    {"july", 7}, {"august", 8}, {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12}}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        line = utf8::trim(line);
        if (!line.empty()) out.push_back(line);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

Words words_of(std::string_view line) {
    Words out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\f' || line[at] == '\v'))
            ++at;
        std::size_t end = at;
        while (end < line.size() && !(line[end] == ' ' || line[end] == '\t' || line[end] == '\r' || line[end] == '\f' || line[end] == '\v'))
            ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

template <class Keep>
std::string_view strip_to(std::string_view word, Keep keep) {
    std::size_t first = 0;
    while (first < word.size() && !keep(word[first])) ++first;
    std::size_t last = word.size();
    while (last > first && !keep(word[last - 1])) --last;
    return word.substr(first, last - first);
}

bool is_contact(std::string_view line) {
    const auto lower = ascii::lower(line);
    if (line.find('@') != std::string_view::npos || lower.find("www.") != std::string::npos ||
        lower.find("http") != std::string::npos)
        return true;
    return std::count_if(line.begin(), line.end(), is_digit) > 5;
}

std::optional<std::string> amount_of_word(std::string_view word) {
    const auto s = strip_to(word, is_digit);
    if (s.size() < 4) return std::nullopt;
    const char sep = s[s.size() - 3];
    if (sep != '.' && sep != ',') return std::nullopt;
    const auto head = s.substr(0, s.size() - 3);
    if (!is_digit(head.front())) return std::nullopt;
    std::string whole;
    for (char c : head) {
        if (is_digit(c)) whole += c;
        else if (c != '.' && c != ',') return std::nullopt;
    }
    return whole + "." + std::string(s.substr(s.size() - 2));
}

std::optional<std::string> amount_of(std::string_view line) {
    for (auto word : words_of(line))
        if (auto a = amount_of_word(word)) return a;
    return std::nullopt;
}

std::optional<int> whole_number(std::string_view s) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::optional<int> day_number(std::string_view word) {
    auto s = strip_to(word, is_ascii_alnum);
    const std::string lower = ascii::lower(s);
    for (std::string_view end : {"st", "nd", "rd", "th"})
        if (lower.size() >= 2 && std::string_view(lower).ends_with(end)) {
            s.remove_suffix(2);
            break;
        }
    if (s.empty() || s.size() > 4) return std::nullopt;
    return whole_number(s);
}

std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const auto end = s.find_first_of(seps, at);
        out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

std::optional<std::string> checked(int y, int m, int d) {
    if (y < 0 || y > 9999 || m < 0 || m > 99 || d < 0 || d > 99) return std::nullopt;
    auto text = fmt::format("{:04}-{:02}-{:02}", y, m, d);
    if (!ledger::check_due_date(text)) return std::nullopt;
    return text;
}

std::optional<std::string> date_of(std::string_view line, int this_year) {
    const auto words = words_of(line);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto w = strip_to(words[i], is_ascii_alnum);
        if (w.empty()) continue;
        if (auto parts = split_any(w, "-"); parts.size() == 3 && parts[0].size() == 4) {
            auto y = whole_number(parts[0]), m = whole_number(parts[1]), d = whole_number(parts[2]);
            if (y && m && d)
                if (auto date = checked(*y, *m, *d)) return date;
        }
        if (auto parts = split_any(w, "/.-"); parts.size() == 3) {
            auto d = whole_number(parts[0]), m = whole_number(parts[1]), y = whole_number(parts[2]);
            if (d && m && y && (parts[2].size() == 2 || parts[2].size() == 4)) {
                const int year = parts[2].size() == 2 ? *y + 2000 : *y;
                if (auto date = checked(year, *m, *d)) return date;
            }
        }
        const std::string month_word = ascii::lower(strip_to(words[i], is_ascii_alpha));
        if (month_word.size() < 3) continue;
        const auto found = std::find_if(month_words.begin(), month_words.end(),
                                        [&](const auto& m) { return m.first == month_word; });
        if (found == month_words.end()) continue;
        const int full_month = found->second;
        std::optional<int> day;
        std::size_t after_day = i;
        if (i > 0)
            if (auto d = day_number(words[i - 1]); d && *d < 32) day = d;
        if (!day && i + 1 < words.size())
            if (auto d = day_number(words[i + 1]); d && *d < 32) {
                day = d;
                after_day = i + 1;
            }
        if (!day) continue;
        int year = this_year;
        if (after_day + 1 < words.size())
            if (auto y = day_number(words[after_day + 1]); y && *y >= 1000 && *y <= 9999) year = *y;
        if (auto date = checked(year, full_month, *day)) return date;
    }
    return std::nullopt;
}

bool has_letter(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        const char32_t c = utf8::next_lossy(line, at);
        if (u_isalpha(static_cast<UChar32>(c))) return true;
    }
    return false;
}

bool name_word(std::string_view word) {
    if (std::find(company_words.begin(), company_words.end(), ascii::lower(word)) != company_words.end()) return false;
    std::size_t at = 0, count = 0;
    bool first = true;
    while (at < word.size()) {
        const char32_t c = utf8::next_lossy(word, at);
        ++count;
        if (first && !u_isupper(static_cast<UChar32>(c))) return false;
        first = false;
        if (!(u_isalpha(static_cast<UChar32>(c)) || c == U'\'' || c == U'-' || c == U'.')) return false;
    }
    return count >= 2;
}

}  // namespace

std::string_view kind_word(PhotoError::Kind kind) {
    using K = PhotoError::Kind;
    switch (kind) {
        case K::model_cannot_see_pictures: return "model_cannot_see_pictures";
        case K::no_name: return "no_name";
        case K::no_amount_or_date: return "no_amount_or_date";
        case K::declined: return "declined";
        case K::no_words: return "no_words";
        case K::unreadable: return "unreadable";
        case K::model_missing: return "model_missing";
        case K::unsupported_platform: return "unsupported_platform";
        case K::too_many_pixels: return "too_many_pixels";
        case K::too_much_work: return "too_much_work";
        case K::too_slow: return "too_slow";
        case K::too_busy: return "too_busy";
        case K::reader_stopped: return "reader_stopped";
        case K::damaged: return "damaged";
        case K::reader_missing: return "reader_missing";
        case K::unreadable_kind: return "unreadable_kind";
        case K::failed: return "failed";
    }
    return "failed";
}

namespace {

// The text reader's failure a photo error stands for, if it is one.
std::optional<ocr::OcrFailure> reading_of(PhotoError::Kind kind) {
    using K = PhotoError::Kind;
    switch (kind) {
        case K::too_many_pixels: return ocr::OcrFailure::too_many_pixels;
        case K::too_much_work: return ocr::OcrFailure::too_much_work;
        case K::too_slow: return ocr::OcrFailure::too_slow;
        case K::too_busy: return ocr::OcrFailure::too_busy;
        case K::reader_stopped: return ocr::OcrFailure::reader_stopped;
        case K::damaged: return ocr::OcrFailure::damaged;
        case K::reader_missing: return ocr::OcrFailure::reader_missing;
        default: return std::nullopt;
    }
}

}  // namespace

json::Value to_json(const PhotoError& error) {
    if (error.kind == PhotoError::Kind::unreadable_kind) return ocr::kind_refusal(error.picture_kind);
    if (const auto reading = reading_of(error.kind)) {
        if (auto said = ocr::limit_refusal(*reading)) return std::move(*said);
        if (auto said = ocr::reading_refusal(*reading)) return std::move(*said);
    }
    json::Value out = json::Value::object();
    out["kind"] = kind_word(error.kind);
    if (error.kind == PhotoError::Kind::failed) out["message"] = error.message;
    return out;
}

std::expected<Reading, PhotoError> interpret(std::string_view text, std::string_view today) {
    const auto lines = lines_of(text);
    if (lines.empty()) return std::unexpected(PhotoError{PhotoError::Kind::no_words, {}});
    const int this_year = whole_number(today.substr(0, 4)).value_or(1970);

    auto lower_has_keyword = [](std::string_view line) {
        const auto lower = ascii::lower(line);
        return std::any_of(receipt_words.begin(), receipt_words.end(),
                           [&](const char* k) { return lower.find(k) != std::string::npos; });
    };
    const bool receipt = std::any_of(lines.begin(), lines.end(), lower_has_keyword) ||
                         std::any_of(lines.begin(), lines.end(), [](auto l) { return amount_of(l).has_value(); });

    if (receipt) {
        std::optional<std::size_t> amount_line;
        for (std::size_t i = lines.size(); i-- > 0;) {
            const auto lower = ascii::lower(lines[i]);
            if (lower.find("total") != std::string::npos && lower.find("subtotal") == std::string::npos &&
                amount_of(lines[i])) {
                amount_line = i;
                break;
            }
        }
        if (!amount_line)
            for (std::size_t i = lines.size(); i-- > 0;)
                if (amount_of(lines[i])) {
                    amount_line = i;
                    break;
                }
        std::optional<std::string> date;
        for (auto line : lines)
            if ((date = date_of(line, this_year))) break;
        if (!amount_line || !date) return std::unexpected(PhotoError{PhotoError::Kind::no_amount_or_date, {}});
        const std::string amount = *amount_of(lines[*amount_line]);
        std::string payee;
        for (auto line : lines) {
            if (!has_letter(line) || amount_of(line) || date_of(line, this_year)) continue;
            const auto lower = ascii::lower(line);
            if (std::any_of(receipt_words.begin(), receipt_words.end(),
                            [&](const char* k) { return std::string_view(lower).starts_with(k); }))
                continue;
            payee = std::string(line);
            break;
        }
        Promise p;
        p.what = payee.empty() ? "Pay " + amount : "Pay " + payee + " " + amount;
        p.to_whom = payee;
        p.due_date = *date;
        p.sentence = std::string(lines[*amount_line]);
        return p;
    }

    std::optional<std::size_t> name_line;
    for (std::size_t i = 0; i < lines.size() && !name_line; ++i) {
        const auto words = words_of(lines[i]);
        if (words.size() < 2 || words.size() > 4 || is_contact(lines[i])) continue;
        if (std::all_of(words.begin(), words.end(), name_word)) name_line = i;
    }
    if (!name_line) return std::unexpected(PhotoError{PhotoError::Kind::no_name, {}});
    std::vector<std::string_view> details;
    for (std::size_t i = *name_line + 1; i < lines.size(); ++i)
        if (!is_contact(lines[i])) details.push_back(lines[i]);
    std::optional<std::string_view> email;
    for (auto line : lines) {
        for (auto word : words_of(line)) {
            const auto w = strip_to(word, [](char c) { return std::string_view("(),;<>").find(c) == std::string_view::npos; });
            if (w.find('@') != std::string_view::npos && w.size() > 2) {
                email = w;
                break;
            }
        }
        if (email) break;
    }
    std::string content(lines[*name_line]);
    if (!details.empty()) content += ", " + std::string(details[0]);
    if (details.size() > 1) content += " at " + std::string(details[1]);
    if (email) content += ", " + std::string(*email);
    return Person{content};
}

Result<std::optional<commitment_suggestions::CommitmentSuggestionView>> propose_promise(db::Connection& conn,
                                                                                        std::string_view message_id,
                                                                                        const Promise& promise) {
    TRY(commitment_suggestions::propose(conn, message_id, photo_ordinal, promise.sentence,
                                        {promise.what, promise.to_whom, promise.due_date}));
    const auto id = TRY(conn.query_value<std::string>(
        "SELECT id FROM commitment_suggestion WHERE message_id = ?1 AND ordinal = ?2 AND state = 'pending'", message_id,
        photo_ordinal));
    if (!id) return std::optional<commitment_suggestions::CommitmentSuggestionView>{};
    for (auto& view : TRY(commitment_suggestions::pending_for_message(conn, message_id)))
        if (view.suggestion_id == *id) return std::optional(std::move(view));
    return std::optional<commitment_suggestions::CommitmentSuggestionView>{};
}

json::Value to_json(const PhotoCapture& capture) {
    json::Value out = json::Value::object();
    const bool person = std::holds_alternative<chat::ProposalView>(capture.proposal);
    out["proposal"] = person ? "person" : "promise";
    const json::Value view = person ? chat::to_json(std::get<chat::ProposalView>(capture.proposal))
                                    : commitment_suggestions::to_json(
                                          std::get<commitment_suggestions::CommitmentSuggestionView>(capture.proposal));
    for (const auto& [key, value] : view.items()) out[key] = value;
    return out;
}

PhotoError from_read_failure(ReadFailure failure, std::span<const std::uint8_t> picture) {
    switch (failure) {
        case ReadFailure::no_words: return {PhotoError::Kind::no_words, {}};
        case ReadFailure::unreadable: return {PhotoError::Kind::unreadable, {}};
        case ReadFailure::model_missing: return {PhotoError::Kind::model_missing, {}};
        case ReadFailure::unsupported_platform: return {PhotoError::Kind::unsupported_platform, {}};
        case ReadFailure::too_many_pixels: return {PhotoError::Kind::too_many_pixels, {}};
        case ReadFailure::too_much_work: return {PhotoError::Kind::too_much_work, {}};
        case ReadFailure::too_slow: return {PhotoError::Kind::too_slow, {}};
        case ReadFailure::too_busy: return {PhotoError::Kind::too_busy, {}};
        case ReadFailure::reader_stopped: return {PhotoError::Kind::reader_stopped, {}};
        case ReadFailure::damaged: return {PhotoError::Kind::damaged, {}};
        case ReadFailure::reader_missing: return {PhotoError::Kind::reader_missing, {}};
        case ReadFailure::unreadable_kind:
            return {PhotoError::Kind::unreadable_kind, {}, formats::refused_picture_kind(picture, true)};
    }
    return {PhotoError::Kind::unreadable, {}};
}

}  // namespace tolvar::photo_capture
