// The web-search reader: what came back from the web, made into text the
// local model can use. A search answer (an HTML result page in one of four
// known layouts, or a JSON result list) becomes at most ten ranked hits and
// their rendered text; a fetched page becomes Markdown text of at most 8,000
// characters, and its title.
//
// One rule: pure functions of their text arguments, no state, no failure.
// Callers hand in UTF-8 (invalid sequences already replaced).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::web_search::reader {

struct SearchHit {
    std::string title;    // never empty; whitespace collapsed
    std::string url;      // never empty; trimmed, "//" completed to "https://"
    std::string snippet;  // may be empty; whitespace collapsed

    bool operator==(const SearchHit&) const = default;
};

inline constexpr std::size_t max_hits = 10;
inline constexpr std::size_t max_page_chars = 8000;

// The hits of a search answer in page order; empty when nothing is recognised.
std::vector<SearchHit> parse_results(std::string_view body);

// The same hits, most search words first; ties keep their order.
std::vector<SearchHit> rank_hits(std::string_view query, const std::vector<SearchHit>& hits);

// The text the model reads, including the answer for no hits.
std::string results_text(std::string_view query, const std::vector<SearchHit>& hits);

// The page's readable text as Markdown; possibly empty.
std::string clean_page(std::string_view html);

// The text of the page's first title element; possibly empty.
std::string page_title(std::string_view html);

}  // namespace tolvar::web_search::reader
