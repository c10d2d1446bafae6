// The developer tool's reader verbs on saved pages, as their own process.
#include <gtest/gtest.h>

#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

std::string fixture(const std::string& name) {
    return shell_quote(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/web_search/" + name);
}

TEST(WebTool, ResultsAndCleanPrintTheReadersOutput) {
    auto results = run_tool("web results " + fixture("results-a.html") + " 'tide times'");
    ASSERT_EQ(results.status, 0) << results.text;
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

    EXPECT_EQ(run_tool("web clean /nonexistent/page.html").json["error"], "cannot read /nonexistent/page.html");
    EXPECT_NE(run_tool("web results").status, 0);
}

}  // namespace
}  // namespace tolvar::testing
