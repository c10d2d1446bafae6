// The search-answer half of the web-search reader: JSON answers, the four
// HTML result layouts, redirect unwrapping, ranking and the model's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_search/reader.h"

namespace tolvar::web_search::reader {

// Beside the type, not in the unnamed namespace, so a failure names each hit.
void PrintTo(const SearchHit& hit, std::ostream* os) {
    *os << "{" << hit.title << " | " << hit.url << " | " << hit.snippet << "}";
}

namespace {

using Hits = std::vector<SearchHit>;

// A result the HTML reader would find in layout A; it shows whether a body
// was read as HTML.
constexpr std::string_view html_in_json =
    R"(<div class='result'><a class='result__a' href='https://html.example/'>Read as HTML</a></div>)";
const Hits html_hit = {{"Read as HTML", "https://html.example/", ""}};

TEST(SearchAnswerJson, ResultsArrayOrHtml) {
    const std::string markup(html_in_json);
    struct Case {
        std::string name;
        std::string body;
        Hits hits;
    };
    std::string twelve = R"({"results": [)";
    Hits ten;
    for (int i = 1; i <= 12; ++i) {
        twelve += (i > 1 ? "," : "") + std::string(R"({"title": "T)") + std::to_string(i) + R"(", "url": "https://j/)" +
                  std::to_string(i) + R"("})";
        if (i <= 10) ten.push_back({"T" + std::to_string(i), "https://j/" + std::to_string(i), ""});
    }
    twelve += "]}";
    const std::vector<Case> cases = {
        {"empty results after whitespace, never HTML", "  \n{\"results\": [], \"page\": \"" + markup + "\"}", {}},
        {"no results key", "{\"other\": \"" + markup + "\"}", html_hit},
        {"results holding an object", "{\"results\": {}, \"page\": \"" + markup + "\"}", html_hit},
        {"trailing text after the value", "{\"results\": []} \"" + markup + "\"", html_hit},
        {"an array, not an object", "[\"" + markup + "\"]", html_hit},
        {"collapsed title, completed url, content present but no text",
         R"({"results": [{"title": "  Big   Cat ", "url": " //a/x ", "content": 5, "snippet": "ignored"}]})",
         {{"Big Cat", "https://a/x", ""}}},
        {"snippet read only without content",
         R"({"results": [{"title": "S", "url": "https://s/", "snippet": " short\n text "}]})",
         {{"S", "https://s/", "short text"}}},
        {"empty title, missing url, non-objects and non-strings skipped",
         R"({"results": [{"title": "", "url": "https://e/"}, {"title": "No url"}, 7, "x",
                         {"title": 3, "url": "https://n/"}, {"title": "Kept", "url": "https://k/", "content": "c"}]})",
         {{"Kept", "https://k/", "c"}}},
        {"at most ten hits", twelve, ten},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_results(c.body), c.hits) << c.name;
}

TEST(SearchAnswerHtml, EachLayoutGivesItsHits) {
    struct Case {
        std::string name;
        std::string page;
        Hits hits;
    };
    const std::vector<Case> cases = {
        {"layout A",
         R"(<html><body><div class="results">
            <div class="result"><h2><a class="result__a" rel="nofollow"
               href=" //duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Ftides%3Fq%3D1&amp;rut=abc ">
               Tide <b>tables</b> </a></h2>
              <a class="result__snippet" href="#">High and low   water &amp; times.</a></div>
            <div class="result"><h2><a class="result__a">No address</a></h2></div>
            <div class="result"><h2><a class="result__a" href="https://b.example/x"> </a></h2></div>
            <div class="result"><h2><a class="result__a" href="https://c.example/y">No snippet</a></h2></div>
            </div></body></html>)",
         {{"Tide tables", "https://example.org/tides?q=1", "High and low water & times."},
          {"No snippet", "https://c.example/y", ""}}},
        {"layout B, first link in document order of either heading",
         R"(<main><article class="result"><h3><a href=" //b.example/one ">One</a></h3><p class="content">First
              hit</p></article>
            <article class="result"><h4><a href="https://b.example/four">Four</a></h4>
              <h3><a href="https://b.example/three">Three</a></h3><p>not the content</p></article>
            <article class="result"><h3>No link</h3></article></main>)",
         {{"One", "https://b.example/one", "First hit"}, {"Four", "https://b.example/four", ""}}},
        {"layout C",
         R"(<div id="results">
            <div class="snippet" data-type="web"><a class="result-header" href="/local">Local</a>
              <a class="l1" href="https://c.example/x"><span class="title">C title</span> extra</a>
              <div class="snippet-description">Described</div><p>para</p></div>
            <div class="snippet"><a href="https://c.example/x">Same address again</a></div>
            <div data-type="web"><h3><a href="http://c.example/y"><span class="snippet-title"></span>Y text</a></h3>
              <div class="snippet-description"> </div><p>Para  <i>text</i></p></div>
            <div class="snippet"><span class="title">Outside the link</span>
              <a href="mailto:x@y">mail</a><a href=" //c.example/z">Z link</a></div>
            <div class="snippet"><a href="/only/local">Local only</a></div>
            </div>)",
         {{"C title", "https://c.example/x", "Described"},
          {"Y text", "http://c.example/y", "Para text"},
          {"Z link", "https://c.example/z", ""}}},
        {"layout C, a container inside another gives its hit once",
         R"(<div data-type="web"><div class="snippet"><a href="https://n/1">Inner</a>
              <div class="snippet-content">inner text</div></div></div>)",
         {{"Inner", "https://n/1", "inner text"}}},
        {"layout D",
         R"(<ul class="results-standard"><li><a class="title" href="//d.example/1">D one</a><p class="s">Snip</p></li>
            <li><a class="title">no href</a></li><li><a href="https://d.example/other">plain</a></li>
            <li><a class="title" href="https://d.example/2">D two</a><p>not s</p></li></ul>)",
         {{"D one", "https://d.example/1", "Snip"}, {"D two", "https://d.example/2", ""}}},
        {"A wins when it yields a hit",
         R"(<article class="result"><h3><a href="https://b/">B</a></h3></article>
            <div class="result"><a class="result__a" href="https://a/">A</a></div>)",
         {{"A", "https://a/", ""}}},
        {"B when every A result is unusable",
         R"(<div class="result"><a class="result__a">no href</a></div>
            <article class="result"><h3><a href="https://b/">B</a></h3></article>)",
         {{"B", "https://b/", ""}}},
        {"none of the layouts", "<p>Nothing <a href='https://x/'>here</a></p>", {}},
        {"element text joins text nodes with spaces",
         "<div class=\"result\"><a class=\"result__a\" href=\"https://e/\"> Big\n<b>Cat</b>  </a></div>",
         {{"Big Cat", "https://e/", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_results(c.page), c.hits) << c.name;
}

// The finder counts a container (or link) as a match inside itself.
TEST(SearchAnswerHtml, TheScopeNodeIsNeverItsOwnMatch) {
    EXPECT_EQ(parse_results(R"(<div class="result result__snippet"><a class="result__a" href="https://a/1">Title</a>
                               <span class="result__snippet">Snippet</span></div>)"),
              (Hits{{"Title", "https://a/1", "Snippet"}}));
    EXPECT_EQ(parse_results(R"(<div class="result result__snippet"><a class="result__a" href="https://a/1">T</a></div>)"),
              (Hits{{"T", "https://a/1", ""}}));
    EXPECT_EQ(parse_results(R"(<div class="snippet"><a class="l1 title" href="https://c/1">Link
                               <span class="snippet-title">Inner title</span></a></div>)"),
              (Hits{{"Inner title", "https://c/1", ""}}));
    // A paragraph as layout C's container is not its own "p" snippet.
    EXPECT_EQ(parse_results(R"(<p data-type="web"><a href="https://p/">P link</a> and words</p>)"),
              (Hits{{"P link", "https://p/", ""}}));
}

TEST(SearchAnswerHtml, ElevenResultsGiveTen) {
    std::string page;
    for (int i = 0; i < 11; ++i)
        page += "<div class=\"result\"><a class=\"result__a\" href=\"https://a/" + std::to_string(i) + "\">R" +
                std::to_string(i) + "</a></div>";
    auto hits = parse_results(page);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits.back().url, "https://a/9");
}

TEST(RedirectUnwrapping, DecodesTheUddgValueByteWise) {
    struct Case {
        std::string href;
        std::string url;  // empty: the result is skipped
    };
    const std::vector<Case> cases = {
        {"//r/l/?uddg=https%3A%2F%2Fa%2Fb%20c&rut=1", "https://a/b c"},
        {"//r/l/?uddg=https://a/%zz%4", "https://a/%zz%4"},
        {"//r/l/?uddg=https://a/x%4", "https://a/x%4"},
        {"//r/l/?uddg=https://a/x%", "https://a/x%"},
        {"//r/l/?uddg=https://a/a+b", "https://a/a+b"},
        {"//r/l/?uddg=&rut=1", ""},
        {"//r/l/?uddg=", ""},
        {"//r/l/?uddg=https%3A%2F%2Fa%2F%C3%A9t%C3%a9", "https://a/\u00e9t\u00e9"},
        {"//r/l/?uddg=https%3A%2F%2Fa%2F%FFx%C3", "https://a/\ufffdx\ufffd"},
        {"//r/l/?uddg=%2F%2Fb%2Fc&uddg=https://second", "https://b/c"},
        {"//r/l/?x=1&uddg=https%3A%2F%2Fq", "https://q"},
        {"//r/l/?UDDG=https%3A%2F%2Fa", "https://r/l/?UDDG=https%3A%2F%2Fa"},
        {"https://plain.example/p", "https://plain.example/p"},
    };
    for (const auto& c : cases) {
        const std::string page =
            "<div class=\"result\"><a class=\"result__a\" href=\"" + c.href + "\">Hit</a></div>";
        auto hits = parse_results(page);
        if (c.url.empty()) {
            EXPECT_TRUE(hits.empty()) << c.href;
        } else {
            ASSERT_EQ(hits.size(), 1u) << c.href;
            EXPECT_EQ(hits[0].url, c.url) << c.href;
        }
    }
}

TEST(RankHits, TitleWordsCountTwiceAndTiesKeepPageOrder) {
    const Hits hits = {
        {"Nothing here", "https://0/", ""},
        {"Other", "https://y/", "tide times"},
        {"Eventide", "https://w/", ""},
        {"Times of day", "https://x/", "the Tide"},
    };
    const Hits before = hits;
    auto ranked = rank_hits("Tide, times!", hits);
    std::vector<std::string> order;
    for (const auto& h : ranked) order.push_back(h.url);
    EXPECT_EQ(order, (std::vector<std::string>{"https://x/", "https://y/", "https://w/", "https://0/"}));
    EXPECT_EQ(hits, before);

    EXPECT_EQ(rank_hits("  ?! ", hits), hits);
    EXPECT_EQ(rank_hits("", hits), hits);
    // Unicode lower case on both sides; a repeated word counts twice.
    const Hits unicode = {{"Plain", "https://p/", "ÉTÉ"}, {"Été", "https://e/", ""}};
    EXPECT_EQ(rank_hits("«été»", unicode)[0].url, "https://e/");
    const Hits twice = {{"Cat", "https://c/", ""}, {"Dog", "https://d/", "dog"}};
    EXPECT_EQ(rank_hits("cat cat dog", twice)[0].url, "https://c/");  // 4 against 3
}

TEST(ResultsText, SourcesListOrTheNoResultsSentence) {
    EXPECT_EQ(results_text(" tide  times ", {}), "No results for the words \" tide  times \".");
    const Hits hits = {{"First", "https://a/1", "About tides"}, {"Second", "https://b/2", ""}};
    EXPECT_EQ(results_text("tides \"now\"", hits),
              "Results for the words \"tides \"now\"\". Sources:\n"
              "1. First \u2014 https://a/1\n"
              "   About tides\n"
              "2. Second \u2014 https://b/2\n");
}

}  // namespace
}  // namespace tolvar::web_search::reader
