#include "chat/extras.h"

#include "json.h"
#include "utf8.h"

namespace tolvar::chat::extras {

namespace {

constexpr std::size_t max_follow_ups = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string clean(std::string_view item) {
    auto text = utf8::trim(item);
    std::size_t digits = 0;
    while (digits < text.size() && digits < 3 && is_digit(text[digits])) ++digits;
    if ((digits == 1 || digits == 2) && digits < text.size() &&
        (text[digits] == '.' || text[digits] == ')' || text[digits] == ':'))
        text = utf8::trim(text.substr(digits + 1));
    while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
    return std::string(utf8::trim(text));
}

}  // namespace

std::vector<std::string> parse_follow_ups(std::string_view answer) {
    std::vector<std::string> items;
    const std::string valid = utf8::is_valid(answer) ? std::string(answer) : utf8::lossy(answer);
    const auto trimmed = utf8::trim(valid);
    bool from_json = false;
    if (auto value = json::parse(trimmed); value && value->is_object()) {
        if (auto list = value->find("questions"); list != value->end() && list->is_array()) {
            from_json = true;
            for (const auto& q : *list)
                if (q.is_string()) items.push_back(q.get<std::string>());
        }
    }
    if (!from_json) {
        std::size_t start = 0;
        while (start <= trimmed.size()) {
            auto end = trimmed.find('\n', start);
            if (end == std::string_view::npos) end = trimmed.size();
            items.emplace_back(trimmed.substr(start, end - start));
            start = end + 1;
        }
    }
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (out.size() == max_follow_ups) break;
        auto q = clean(item);
        if (!q.empty()) out.push_back(std::move(q));
    }
    return out;
}

}  // namespace tolvar::chat::extras
