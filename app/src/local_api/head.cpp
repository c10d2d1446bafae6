/*
 * Turns the raw request head into a Head and looks up its headers. parse_head refuses the whole
 * head at the first malformed line, and header names keep the case they came in, so lookups lower
 * them while comparing.
 */
#include "local_api/head.h"

#include <algorithm>

#include "ascii.h"
#include "utf8.h"

namespace tolvar::local_api {

const std::string* Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii::lower(key) == name) return &value;
    return nullptr;
}

std::size_t Head::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii::lower(h.first) == name; }));
}

namespace {

std::vector<std::string_view> split(std::string_view text, std::string_view by) {
    // There is one piece more than there are separators, so the result is never empty and lines[0]
    // exists.
    std::vector<std::string_view> out;
    while (true) {
        auto at = text.find(by);
        if (at == std::string_view::npos) {
            out.push_back(text);
            return out;
        }
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + by.size());
    }
}

}  // namespace

std::optional<Head> parse_head(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    // The text must hold at least these four characters.
    text.remove_suffix(4);  // the ending blank line
    auto lines = split(text, "\r\n");
    auto parts = split(lines[0], " ");
    if (parts.size() != 3) return std::nullopt;
    // A leading space gives three parts with the first one empty, which the count alone would let
    // through.
    for (auto part : parts)
        if (part.empty()) return std::nullopt;
    if (!parts[2].starts_with("HTTP/1.")) return std::nullopt;
    // The parts are views into the caller's text, so Head takes copies.
    Head head{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), {}};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        auto name = line.substr(0, colon);
        if (name.find(' ') != std::string_view::npos) return std::nullopt;
        head.headers.emplace_back(std::string(name), std::string(utf8::trim(line.substr(colon + 1))));
    }
    return head;
}

}  // namespace tolvar::local_api
