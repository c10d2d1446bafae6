#include "web_search/reader_bound.h"

#include <algorithm>
#include <array>
#include <string>

namespace tolvar::web_search::reader {
namespace {

bool tag_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <std::size_t N>
bool listed(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::ranges::find(names, name) != names.end();
}

// Elements without content, and those an open sibling or parent closes.
constexpr std::array<std::string_view, 16> void_tag_names{"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                      "link", "meta", "source", "track", "wbr", "param", "keygen",
                                                      "frame"};
constexpr std::array<std::string_view, 16> closed_by_siblings{"p", "li", "dt", "dd", "option", "optgroup", "tr", "td",
                                                        "th", "thead", "tbody", "tfoot", "rb", "rt", "rp",
                                                        "colgroup"};
// Elements whose content is text up to their own end tag.
constexpr std::array<std::string_view, 7> raw_text_names{"script", "style", "textarea", "title", "xmp", "noembed",
                                                   "plaintext"};

// Where `</name` starts at or after from, in any ASCII case; npos if never.
std::size_t find_end_tag(std::string_view html, std::string_view name, std::size_t from) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        if (at + 2 + name.size() > html.size()) return std::string_view::npos;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower_byte(html[at + 2 + i]) == name[i];
        if (same) return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view within_nesting(std::string_view html, std::size_t max_depth) {
    std::size_t depth = 0;
    std::string name;
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
        if (html.substr(at, 4) == "<!--") {
            std::size_t end = html.find("-->", at + 4);
            if (end == std::string_view::npos) break;
            at = end + 2;
            continue;
        }
        const bool closing = at + 1 < html.size() && html[at + 1] == '/';
        std::size_t p = at + (closing ? 2 : 1);
        if (p >= html.size() || !tag_letter(html[p])) continue;
        name.clear();
        while (p < html.size() && (tag_letter(html[p]) || (html[p] >= '0' && html[p] <= '9') || html[p] == '-'))
            name += lower_byte(html[p++]);
        if (listed(name, closed_by_siblings) || listed(name, void_tag_names)) continue;
        if (closing) {
            if (depth > 0) --depth;
            continue;
        }
        std::size_t end = html.find('>', p);
        if (end == std::string_view::npos) break;
        if (html[end - 1] == '/') continue;
        if (listed(name, raw_text_names)) {
            std::size_t close = find_end_tag(html, name, end + 1);
            if (close == std::string_view::npos) break;
            ++depth;
            at = close - 1;  // its end tag is read next, as a closing tag
            continue;
        }
        if (++depth > max_depth) return html.substr(0, at);
    }
    return html;
}

}  // namespace tolvar::web_search::reader
