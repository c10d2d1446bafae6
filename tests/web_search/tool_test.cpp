// The developer tool's reader verbs on saved pages, as their own process.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/fake_hub.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

// Returns the path already passed through shell_quote, because run_tool takes its whole command
// line as one string. read_fixture below returns the file's bytes instead.
std::string fixture(const std::string& name) {
    return shell_quote(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/web_search/" + name);
}

TEST(WebTool, ResultsAndCleanPrintTheReadersOutput) {
    auto results = run_tool("web results " + fixture("results-a.html") + " 'tide times'");
    ASSERT_EQ(results.status, 0) << results.text;
    // Fatal on purpose: the next check indexes the first hit.
    ASSERT_EQ(results.json["hits"].size(), 2u) << results.text;
    EXPECT_EQ(results.json["hits"][0]["url"], "https://tides.example/north?day=1");
    EXPECT_EQ(results.json["text"],
              "Results for the words \"tide times\". Sources:\n"
              "1. Tide times for the north coast \u2014 https://tides.example/north?day=1\n"
              "   High and low water, updated daily.\n"
              "2. Harbour notices \u2014 https://harbour.example/tides\n"
              "   Opening hours and the tide board.\n");

    auto page = run_tool("web clean " + fixture("page.html"));
    ASSERT_EQ(page.status, 0) << page.text;
    EXPECT_EQ(page.json["title"], "North coast tides");
    EXPECT_EQ(page.json["text"], "# Tides today\n\nHigh water at **06:10**, low water at 12:25.");

    EXPECT_EQ(run_tool("web clean /nonexistent/page.html").json["error"], "cannot read /nonexistent/page.html: no file");
    EXPECT_NE(run_tool("web results").status, 0);
}

TEST(WebTool, MaskAndPreviewShowWhatWouldLeave) {
    auto m = run_tool("web mask Call John Smith about the invoice");
    ASSERT_EQ(m.status, 0) << m.text;
    // The whole object is compared, so key order counts too. "Call John Smith" is one run of
    // capitalised words and becomes one placeholder, which is why replaced is 1 and the verb goes
    // with the name.
    EXPECT_EQ(json::dump(m.json), R"({"text":"[name] about the invoice","replaced":1,"nothingLeft":false})");
    EXPECT_EQ(run_tool("web mask --lenient Restaurants in Lisbon").json["text"], "Restaurants in Lisbon");
    EXPECT_EQ(run_tool("web mask --url https://site.example/people/Jane-Doe").json["text"],
              "https://site.example/people/[name]");
    EXPECT_NE(run_tool("web mask").status, 0);

    // The inner scope closes the store's connection before the folder is handed to the tool, which
    // runs as another process.
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    const std::string d = dir.path().string();
    auto p = run_tool("web preview " + d + " search Call John Smith about the invoice");
    ASSERT_EQ(p.status, 0) << p.text;
    EXPECT_EQ(json::dump(p.json), R"({"text":"[name] about the invoice","masked":true,"unmasked":false,"blocked":null})");
    // A refused address still yields JSON with a code in blocked, while the unknown kind "mail"
    // below has to fail by exit status.
    EXPECT_EQ(run_tool("web preview " + d + " page http://site.example/a").json["blocked"], "not_public");
    EXPECT_NE(run_tool("web preview " + d + " mail x").status, 0);
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/web_search/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WebTool, SearchAndPageGoThroughTheFoldersGatedTransport) {
    // The hub is shared, so its recorded requests and untrusted hosts are reset first. Leftover
    // requests would break the counts below.
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.clear_requests();
    hub.set_handler([](const HubRequest& r) {
        HubReply reply;
        reply.headers = {{"content-type", "text/html"}};
        // Only the search endpoint gets the result list. Any other host is served the article
        // page.
        reply.body = read_fixture(r.host == "html.duckduckgo.com" ? "results-a.html" : "page.html");
        return reply;
    });
    TempDir dir;
    {
        auto conn = open_migrated_store(dir / "tolvar.sqlite3");
        ASSERT_TRUE(conn.execute("INSERT INTO setting (key, value_json, updated_at) VALUES ('web_search_enabled', "
                                 "'true', 'x')"));
    }
    const std::string d = dir.path().string();
    // The tool is a child process, so the extra page host reaches it through its environment. The
    // input is empty, so consent can come only from --answer.
    const ToolOptions pages{.input = "", .env = "TOLVAR_TEST_PAGE_HOSTS=pages.example.com"};

    // Without --answer the search ends as a refusal, and the empty request list shows that nothing
    // was sent before consent.
    auto denied = run_tool("web search " + d + " tide times", pages);
    EXPECT_NE(denied.status, 0);
    EXPECT_EQ(denied.json["error"], "the person did not allow this");
    EXPECT_TRUE(hub.requests().empty());

    auto found = run_tool("web search " + d + " Call John Smith about tide times --answer allow_once", pages);
    ASSERT_EQ(found.status, 0) << found.text;
    EXPECT_EQ(found.json["summary"], "2 sources");
    ASSERT_EQ(hub.requests().size(), 1u);
    // The body is form encoded: the brackets of [name] become %5B and %5D, and spaces become plus
    // signs.
    EXPECT_EQ(hub.requests()[0].body, "q=%5Bname%5D+about+tide+times");

    auto page = run_tool("web page " + d + " https://pages.example.com/tides --answer allow_once", pages);
    ASSERT_EQ(page.status, 0) << page.text;
    EXPECT_EQ(page.json["text"], "# Tides today\n\nHigh water at **06:10**, low water at 12:25.");
    EXPECT_EQ(page.json["summary"], "1 page: North coast tides");
    EXPECT_EQ(run_tool("web page " + d + " http://pages.example.com/tides --answer allow_once", pages).json["error"],
              "use an https address on the public internet");

    auto listed = run_tool("network list " + d);
    ASSERT_EQ(listed.status, 0) << listed.text;
    // Four runs were made against this folder: the denied search, the allowed search, the page
    // read and the refused http address. Refusals are listed as well as sends.
    EXPECT_EQ(listed.json.size(), 4u) << listed.text;
}

}  // namespace
}  // namespace tolvar::testing
