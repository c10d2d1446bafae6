// What reading a search answer costs: parse_results plus clean_page of a
// generated 2 MB result page (layout A, with scripts, styles and long
// snippets, as a search endpoint sends), beside the baseline of the HTML
// parser alone parsing the same page and serialising its tree (goal: at most
// twice the baseline's time). The two alternate, round by round, in the same
// run; each figure is the best of its rounds in milliseconds and the ratio
// is ours over the baseline's.
#include <fmt/format.h>

#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "goal.h"
#include "web_search/reader.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string result_page(std::size_t size) {
    std::string page =
        "<!doctype html><html><head><title>tide times at the search</title>"
        "<style>.result{margin:0}.result__a{color:#00f}</style>"
        "<script>var config = {\"a\": 1, \"tracking\": \"<div>\"};</script></head><body><div class=\"results\">\n";
    for (std::size_t n = 0; page.size() < size; ++n) {
        page += fmt::format(
            "<div class=\"result results_links web-result\"><div class=\"links_main result__body\">"
            "<h2 class=\"result__title\"><a class=\"result__a\" rel=\"nofollow\" "
            "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite{0}.example%2Fpage%3Fid%3D{0}&amp;rut=ab{0}\">"
            "Tide times for harbour <b>{0}</b> &amp; the coast</a></h2>"
            "<div class=\"result__extras\"><span class=\"result__url\">site{0}.example/page</span></div>"
            "<a class=\"result__snippet\" href=\"#\">High and low water for harbour {0}, with the moon's phase, "
            "sunrise and sunset, and the <b>tide</b> tables for the next seven days, updated every morning.</a>"
            "</div><script>track({0});</script></div>\n",
            n);
    }
    page += "</div></body></html>";
    return page;
}

// The parser's own work on the page: parse, then serialise the whole tree.
std::size_t parse_and_serialise(const std::string& page) {
    myhtml_t* parser = myhtml_create();
    myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, parser);
    myhtml_parse(tree, MyENCODING_UTF_8, page.data(), page.size());
    mycore_string_raw_t out = {};
    myhtml_serialization_tree_buffer(myhtml_tree_get_document(tree), &out);
    const std::size_t length = out.length;
    mycore_string_raw_destroy(&out, false);
    myhtml_tree_destroy(tree);
    myhtml_destroy(parser);
    return length;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    namespace reader = tolvar::web_search::reader;
    const std::string page = result_page(2'000'000);
    fmt::print("result page {:.2f} MB\n", page.size() / 1e6);

    // The machine is shared: many rounds, so the best of each is a quiet one.
    double ours_best = 1e9, theirs_best = 1e9, results_best = 1e9, clean_best = 1e9;
    for (int round = 0; round < 15; ++round) {
        auto start = Clock::now();
        const auto hits = reader::parse_results(page);
        const double results = seconds_since(start);
        const std::string text = reader::clean_page(page);
        const double ours = seconds_since(start);
        if (hits.size() != reader::max_hits || text.empty()) {
            fmt::print("the reader gave {} hits and {} characters\n", hits.size(), text.size());
            return 1;
        }
        start = Clock::now();
        const std::size_t serialised = parse_and_serialise(page);
        const double theirs = seconds_since(start);
        if (serialised == 0) {
            fmt::print("the parser serialised nothing\n");
            return 1;
        }
        ours_best = std::min(ours_best, ours);
        results_best = std::min(results_best, results);
        clean_best = std::min(clean_best, ours - results);
        theirs_best = std::min(theirs_best, theirs);
        fmt::print("round {}: parse_results + clean_page {:.1f} ms, parse + serialise {:.1f} ms\n", round + 1,
                   ours * 1e3, theirs * 1e3);
    }
    fmt::print("best: parse_results {:.1f} ms, clean_page {:.1f} ms\n", results_best * 1e3, clean_best * 1e3);
    fmt::print("best: reader {:.1f} ms, baseline {:.1f} ms\n", ours_best * 1e3, theirs_best * 1e3);
    tolvar::bench::goal("reader ÷ baseline, best", ours_best / theirs_best, tolvar::bench::Aim::at_most, 2);
    return 0;
}
