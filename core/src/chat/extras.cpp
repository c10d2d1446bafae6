#include "chat/extras.h"

#include <algorithm>

#include <fmt/format.h>

#include "chat/agent.h"
#include "json.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::extras {

namespace {

constexpr std::size_t max_follow_ups = 3;
constexpr std::size_t max_summary_chars = 1200;
constexpr std::size_t max_plan_steps = 5;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text after a short list number, untrimmed, or nothing.
std::optional<std::string_view> after_number(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 3 && is_digit(text[digits])) ++digits;
    if ((digits == 1 || digits == 2) && digits < text.size() &&
        (text[digits] == '.' || text[digits] == ')' || text[digits] == ':'))
        return text.substr(digits + 1);
    return std::nullopt;
}

std::string valid_text(std::string_view answer) {
    return utf8::is_valid(answer) ? std::string(answer) : utf8::lossy(answer);
}

// Split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string clean(std::string_view item) {
    auto text = utf8::trim(item);
    if (auto rest = after_number(text)) text = utf8::trim(*rest);
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    return std::string(utf8::trim(text));
}

// A question mark at its end (Latin, Arabic or full-width) and none of a
// JSON object's brackets or quoted keys in it.
bool reads_as_question(std::string_view q) {
    if (q.find_first_of("{}[]") != std::string_view::npos || q.find("\":") != std::string_view::npos) return false;
    return q.ends_with("?") || q.ends_with("\u061F") || q.ends_with("\uFF1F");
}

// The words of a line for comparing: lower case, without white space or
// closing marks at its ends.
std::string plain_words(std::string_view line) {
    std::string out = text::lower(utf8::trim(line));
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view mark : {"?", ".", "!", "\u061F", "\uFF1F", "\u3002", "\u2026"})
            if (out.ends_with(mark)) {
                out.erase(out.size() - mark.size());
                cut = true;
            }
        const std::string trimmed(utf8::trim(out));
        if (trimmed.size() != out.size()) {
            out = trimmed;
            cut = true;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> drop_repeats(std::vector<std::string> questions, const std::vector<std::string_view>& said) {
    std::vector<std::string> plain;
    for (auto text : said) plain.push_back(plain_words(text));
    std::erase_if(questions, [&](const std::string& q) {
        const auto words = plain_words(q);
        return words.empty() || std::ranges::find(plain, words) != plain.end();
    });
    return questions;
}

std::vector<std::string> parse_follow_ups(std::string_view answer) {
    std::vector<std::string> items;
    const std::string valid = valid_text(answer);
    const auto trimmed = utf8::trim(valid);
    bool from_json = false;
    if (auto value = json::parse(trimmed); value && value->is_object()) {
        if (auto list = value->find("questions"); list != value->end() && list->is_array()) {
            from_json = true;
            for (const auto& q : *list)
                if (q.is_string()) items.push_back(q.get<std::string>());
        }
    }
    // Without the asked-for object, only lines that read as questions are
    // kept: a broken or cut object ("{", "questions":) is not one.
    if (!from_json)
        for (auto line : lines_of(trimmed))
            if (reads_as_question(clean(line))) items.emplace_back(line);
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (out.size() == max_follow_ups) break;
        auto q = clean(item);
        if (!q.empty()) out.push_back(std::move(q));
    }
    return out;
}

std::optional<std::string> numbered_item(std::string_view line) {
    auto rest = after_number(line);
    if (!rest) return std::nullopt;
    auto text = utf8::trim(*rest);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string cut_summary(std::string_view text) {
    const std::string valid = valid_text(text);
    const auto t = utf8::trim(valid);
    if (utf8::char_count(t) <= max_summary_chars) return std::string(t);
    auto kept = utf8::first_chars(t, max_summary_chars - 1);
    std::optional<std::size_t> last_space;
    for (std::size_t at = 0; at < kept.size();) {
        const std::size_t here = at;
        if (utf8::is_white_space(utf8::next_lossy(kept, at))) last_space = here;
    }
    if (last_space) kept = kept.substr(0, *last_space);
    return std::string(utf8::trim(kept));
}

std::optional<std::string> parse_summary(std::string_view answer) {
    const std::string valid = valid_text(answer);
    auto t = utf8::trim(valid);
    if (t.starts_with("```") && t.size() >= 6 && t.ends_with("```")) {
        t = t.substr(3, t.size() - 6);
        if (t.starts_with("json")) t.remove_prefix(4);
        t = utf8::trim(t);
    }
    if (auto value = json::parse(t); value && value->is_object())
        if (auto member = value->find("summary"); member != value->end() && member->is_string())
            return cut_summary(member->get<std::string>());
    return std::nullopt;
}

std::optional<std::string> parse_cut_summary(std::string_view answer) {
    const std::string valid = valid_text(answer);
    auto t = utf8::trim(valid);
    if (t.starts_with("```")) {
        t.remove_prefix(3);
        if (t.starts_with("json")) t.remove_prefix(4);
        t = utf8::trim(t);
    }
    // Closed as the cut left it: inside the string, or just after it; a cut
    // through an escape ("\u00e" or a lone "\") loses that escape.
    constexpr std::size_t longest_escape = 6;
    for (std::size_t drop = 0; drop <= longest_escape && drop < t.size(); ++drop) {
        const auto written = t.substr(0, t.size() - drop);
        for (std::string_view close : {"\"}", "}"}) {
            auto value = json::parse(fmt::format("{}{}", written, close));
            if (!value || !value->is_object()) continue;
            auto member = value->find("summary");
            if (member == value->end() || !member->is_string()) continue;
            auto kept = cut_summary(member->get<std::string>());
            if (kept.empty()) return std::nullopt;
            return kept + "\u2026";
        }
    }
    return std::nullopt;
}

std::vector<std::string> parse_research_plan(std::string_view answer) {
    const std::string valid = valid_text(answer);
    auto steps = agent::parse_plan(valid);
    if (steps.empty())
        for (auto line : lines_of(valid))
            if (auto item = numbered_item(utf8::trim(line))) steps.push_back(std::move(*item));
    if (steps.size() > max_plan_steps) steps.resize(max_plan_steps);
    return steps;
}

}  // namespace tolvar::chat::extras
