// Search answers: JSON result lists and the four HTML result layouts, the
// ranking by search words, and the text the model reads.
#include <algorithm>
#include <array>
#include <set>

#include "json.h"
#include "text.h"
#include "utf8.h"
#include "web_search/reader.h"
#include "web_search/reader_html.h"

namespace tolvar::web_search::reader {

namespace {

std::string complete_address(std::string_view address) {
    if (address.starts_with("//")) return "https://" + std::string(address.substr(2));
    return std::string(address);
}

std::string collapsed_string(const json::Value& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return html::collapse_white_space(it->get_ref<const std::string&>());
}

std::vector<SearchHit> json_hits(const json::Value& results) {
    std::vector<SearchHit> hits;
    for (const auto& item : results) {
        if (!item.is_object()) continue;
        SearchHit hit;
        hit.title = collapsed_string(item, "title");
        if (auto url = item.find("url"); url != item.end() && url->is_string())
            hit.url = complete_address(utf8::trim(url->get_ref<const std::string&>()));
        // "content" wins whenever it is present, even when it is no text.
        hit.snippet = item.contains("content") ? collapsed_string(item, "content") : collapsed_string(item, "snippet");
        if (hit.title.empty() || hit.url.empty()) continue;
        hits.push_back(std::move(hit));
        if (hits.size() == max_hits) break;
    }
    return hits;
}

// The results array of a JSON answer, when the body is one.
std::optional<json::Value> json_results(std::string_view body) {
    std::string_view rest = body;
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t next = at;
        if (!utf8::is_white_space(utf8::next_lossy(rest, next))) break;
        at = next;
    }
    if (at >= rest.size() || rest[at] != '{') return std::nullopt;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("results");
    if (it == parsed->end() || !it->is_array()) return std::nullopt;
    return std::move(*it);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The address a redirecting result link carries in its "uddg" value,
// decoded byte by byte; the link itself when it has none.
std::string unwrap_redirect(std::string_view href) {
    const std::size_t key = href.find("uddg=");
    if (key == std::string_view::npos) return std::string(href);
    std::string_view value = href.substr(key + 5);
    value = value.substr(0, value.find('&'));
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int high = hex_value(value[i + 1]);
            const int low = hex_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += value[i];
    }
    return utf8::lossy(bytes);
}

struct SimpleLayout {
    std::string_view container;
    std::string_view link;
    std::string_view snippet;
    bool unwrap;
};

// Layouts A, B and D: one link, its text and address, one snippet.
std::vector<SearchHit> simple_layout(html::Document& doc, const SimpleLayout& layout) {
    std::vector<SearchHit> hits;
    for (html::Node* container : doc.find(doc.root(), layout.container)) {
        html::Node* link = doc.find_first(container, layout.link);
        if (!link) continue;
        SearchHit hit;
        hit.title = html::element_text(link);
        auto href = html::attribute(link, "href");
        if (!href) continue;
        std::string_view trimmed = utf8::trim(*href);
        hit.url = complete_address(layout.unwrap ? unwrap_redirect(trimmed) : std::string(trimmed));
        if (hit.title.empty() || hit.url.empty()) continue;
        hit.snippet = html::element_text(doc.find_first(container, layout.snippet));
        hits.push_back(std::move(hit));
        if (hits.size() == max_hits) break;
    }
    return hits;
}

bool web_address(std::string_view href) {
    return href.starts_with("https://") || href.starts_with("http://") || href.starts_with("//");
}

// Layout C: the first link of several kinds that points at the web, its
// title element when it has one, and no address twice.
std::vector<SearchHit> layout_c(html::Document& doc) {
    static constexpr std::array<std::string_view, 5> link_selectors = {
        "a.result-header[href]", "a.heading-serpresult[href]", "a.l1[href]", "h2 a[href], h3 a[href]", "a[href]"};
    static constexpr std::array<std::string_view, 3> snippet_selectors = {".snippet-description", ".snippet-content",
                                                                          "p"};
    std::vector<SearchHit> hits;
    std::set<std::string, std::less<>> seen;
    for (html::Node* container : doc.find(doc.root(), R"(div.snippet, [data-type="web"])")) {
        html::Node* link = nullptr;
        std::string_view href;
        for (std::string_view selector : link_selectors) {
            for (html::Node* candidate : doc.find(container, selector)) {
                std::string_view value = utf8::trim(html::attribute(candidate, "href").value_or(""));
                if (web_address(value)) {
                    link = candidate;
                    href = value;
                    break;
                }
            }
            if (link) break;
        }
        if (!link) continue;
        SearchHit hit;
        hit.url = complete_address(href);
        hit.title = html::element_text(doc.find_first(link, ".title, .snippet-title"));
        if (hit.title.empty()) hit.title = html::element_text(link);
        if (hit.title.empty()) continue;
        if (!seen.insert(hit.url).second) continue;
        for (std::string_view selector : snippet_selectors) {
            hit.snippet = html::element_text(doc.find_first(container, selector));
            if (!hit.snippet.empty()) break;
        }
        hits.push_back(std::move(hit));
        if (hits.size() == max_hits) break;
    }
    return hits;
}

// Query words: trimmed of what is neither letter nor digit, lower-cased.
std::vector<std::string> query_words(std::string_view query) {
    std::vector<std::string> words;
    auto word_char = [](char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); };
    for (std::string_view piece : text::split_white_space(query)) {
        std::size_t begin = 0;
        std::size_t end = piece.size();
        while (begin < end) {
            std::size_t next = begin;
            if (word_char(utf8::next_lossy(piece, next))) break;
            begin = next;
        }
        while (end > begin) {
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
            std::size_t at = start;
            if (word_char(utf8::next_lossy(piece, at))) break;
            end = start;
        }
        if (begin < end) words.push_back(text::lower(piece.substr(begin, end - begin)));
    }
    return words;
}

}  // namespace

std::vector<SearchHit> parse_results(std::string_view body) {
    if (auto results = json_results(body)) return json_hits(*results);
    html::Document doc(body, html::Document::Blanks::drop);
    static constexpr SimpleLayout layout_a{"div.result", "a.result__a", ".result__snippet", true};
    static constexpr SimpleLayout layout_b{"article.result", "h3 a, h4 a", "p.content", false};
    static constexpr SimpleLayout layout_d{"ul.results-standard li", "a.title[href]", "p.s", false};
    if (auto hits = simple_layout(doc, layout_a); !hits.empty()) return hits;
    if (auto hits = simple_layout(doc, layout_b); !hits.empty()) return hits;
    if (auto hits = layout_c(doc); !hits.empty()) return hits;
    return simple_layout(doc, layout_d);
}

std::vector<SearchHit> rank_hits(std::string_view query, const std::vector<SearchHit>& hits) {
    const auto words = query_words(query);
    std::vector<std::pair<int, const SearchHit*>> scored;
    scored.reserve(hits.size());
    for (const auto& hit : hits) {
        const std::string title = text::lower(hit.title);
        const std::string snippet = text::lower(hit.snippet);
        int score = 0;
        for (const auto& word : words) {
            if (title.find(word) != std::string::npos) score += 2;
            if (snippet.find(word) != std::string::npos) score += 1;
        }
        scored.emplace_back(score, &hit);
    }
    std::ranges::stable_sort(scored, std::greater<>{}, &std::pair<int, const SearchHit*>::first);
    std::vector<SearchHit> ranked;
    ranked.reserve(hits.size());
    for (const auto& [_, hit] : scored) ranked.push_back(*hit);
    return ranked;
}

std::string results_text(std::string_view query, const std::vector<SearchHit>& hits) {
    std::string out;
    if (hits.empty()) {
        out.append("No results for the words \"").append(query).append("\".");
        return out;
    }
    out.append("Results for the words \"").append(query).append("\". Sources:\n");
    std::size_t n = 0;
    for (const auto& hit : hits) {
        out.append(std::to_string(++n)).append(". ").append(hit.title).append(" \u2014 ").append(hit.url).append("\n");
        if (!hit.snippet.empty()) out.append("   ").append(hit.snippet).append("\n");
    }
    return out;
}

}  // namespace tolvar::web_search::reader
