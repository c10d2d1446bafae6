// The web tools over the gated transport, against the TLS fake as search
// endpoint and page host: what leaves, what the ledger shows, what the
// model reads, and every refusal as the model reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "egress/gated_fixture.h"
#include "tools/web_tools.h"
#include "web_search/reader.h"
#include "web_search/reader_bound.h"

namespace tolvar::tools {
namespace {

using namespace std::chrono_literals;
using egress::FetchError;
using egress::HubReply;
using egress::HubRequest;
using network::ConsentDecision;
using network::NetOutcome;
using network::NetPurpose;

// Reads the file in binary mode so that its bytes arrive unchanged. A file that cannot be opened
// gives an empty string, not an error, so a wrong name shows up later as missing hits or text.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/web_search/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

testing::HubReply html(std::string body) {
    return {.status = 200, .headers = {{"content-type", "text/html"}}, .body = std::move(body)};
}

// Both tools are built on the same shared_gated transport from the base fixture, so a search and a
// page read meet the same scripted window, ledger and hub.
struct WebTools : egress::GatedFixture {
    WebSearch search{shared_gated};
    FetchPage page{shared_gated};
    // The handler reads this member when a request arrives, so a test changes the page by
    // assigning to it before calling read.
    std::string served_page = fixture("page.html");

    void SetUp() override {
        // The base set-up runs first, before the hub and the ledger are used below.
        GatedFixture::SetUp();
        ::setenv("TOLVAR_TEST_PAGE_HOSTS", "pages.example.com", 1);
        // The handler captures this, so it is valid only as long as the fixture object lives.
        hub.set_handler([this](const HubRequest& r) -> HubReply {
            if (r.host == "html.duckduckgo.com") return html(fixture("results-a.html"));
            return html(served_page);
        });
        setting("web_search_enabled", "true");
        // Search text is kept here because the first search test reads confirmed_text back from
        // its ledger row.
        ASSERT_TRUE(ledger->set_prefs({.keep_search_text = true}));
    }
    // An upsert, so a test may set the same key again and the last value wins. Key and value are
    // spliced into the SQL between single quotes, so neither may contain one, and the value must
    // be JSON text such as true.
    void setting(std::string_view key, std::string_view value) {
        exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('" + std::string(key) + "', '" +
             std::string(value) + "', 'x') ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    }
    RunResult searched(std::string_view query) { return search.run({}, json::Value{{"query", std::string(query)}}); }
    RunResult read(std::string_view url) { return page.run({}, json::Value{{"url", std::string(url)}}); }
};

TEST_F(WebTools, ASearchSendsTheMaskedWordsAndReadsTheResults) {
    // The answer has to be scripted before the call, since the question is asked while the search
    // runs.
    window->then(ConsentDecision::allow_once);
    auto out = searched("  Call John Smith about tide times ");
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(window->asked.size(), 1u);
    // The person is shown the masked words without the outer spaces. The request body below is the
    // encoded form of this same text, so what was approved is what was sent.
    EXPECT_EQ(window->asked[0].exact_text, "[name] about tide times");
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].body, "q=%5Bname%5D+about+tide+times");
    auto row = only_row();
    EXPECT_EQ(row.purpose, NetPurpose::web_search);
    EXPECT_EQ(row.confirmed_text, "[name] about tide times");
    EXPECT_GT(row.bytes_in, 0u);
    // The model reads the reader's text of the hits, ranked by the words as the tool had them.
    namespace reader = web_search::reader;
    const auto hits = reader::rank_hits("Call John Smith about tide times", reader::parse_results(fixture("results-a.html")));
    ASSERT_EQ(hits.size(), 2u);
    // Ranking and the text for the model use the trimmed but unmasked words. The placeholder
    // appears in what leaves, not in what the model reads.
    EXPECT_EQ(out->text, reader::results_text("Call John Smith about tide times", hits));
    EXPECT_EQ(out->summary, "2 sources");
    EXPECT_EQ(search.describe(json::Value{{"query", "tides"}}), "Search the web for \"tides\"");
    // A query of the wrong type is described as empty words instead of failing.
    EXPECT_EQ(search.describe(json::Value{{"query", 3}}), "Search the web for \"\"");
}

TEST_F(WebTools, RefusedSearchesSayWhyAndLeaveTheirRow) {
    const struct {
        const char* what;
        std::string query;
        const char* enabled;
        const char* error;
        std::optional<std::string> row_detail;  // none: no ledger row at all
    } cases[] = {
        {"spaces only", "   ", "true", "there are no words to search for", std::nullopt},
        {"web search off", "tide times", "false", "web search is off, or these words cannot be sent",
         "turned off in Settings"},
        {"only placeholders left", "ana@example.com", "true", "web search is off, or these words cannot be sent",
         "nothing left to search"},
        {"over 400 characters", std::string(401, 'a'), "true", "web search is off, or these words cannot be sent",
         "not on allow-list"},
        {"declined", "tide times", "true", "the person did not allow this", "person declined"},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty ledger, because only_row below expects that case's row
        // alone.
        exec("DELETE FROM network_event");
        hub.clear_requests();
        // Set on every pass, since the "web search off" case would otherwise switch off the cases
        // after it.
        setting("web_search_enabled", c.enabled);
        // No window answer is scripted in this test, and the last case still ends as "person
        // declined": a question without a scripted answer counts as a refusal.
        auto out = searched(c.query);
        ASSERT_FALSE(out) << c.what;
        // Three different causes give the model the same sentence. The ledger detail checked below
        // is what tells them apart.
        EXPECT_EQ(out.error(), c.error) << c.what;
        EXPECT_TRUE(hub.requests().empty()) << c.what;
        if (!c.row_detail) {
            EXPECT_TRUE(rows().empty()) << c.what;
        } else {
            EXPECT_EQ(only_row().detail, c.row_detail) << c.what;
            EXPECT_EQ(only_row().outcome, NetOutcome::denied) << c.what;
        }
    }
    // TimedOut falls to the general sentence, which carries the error's name in brackets, while
    // the two errors below have sentences of their own.
    EXPECT_EQ(refusal_text(FetchError::TimedOut, true), "the request was refused (TimedOut)");
    EXPECT_EQ(refusal_text(FetchError::Unreachable, false), "You are offline, so the web cannot be searched.");
    EXPECT_EQ(refusal_text(FetchError::NotInThisBuild, false), "This is not in this build.");
}

TEST_F(WebTools, APageIsReadAsCleanText) {
    window->then(ConsentDecision::allow_once);
    // The outer spaces are dropped before the address is used, as with a search.
    auto out = read(" https://pages.example.com/tides/North-Coast?day=Monday ");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "# Tides today\n\nHigh water at **06:10**, low water at 12:25.");
    EXPECT_EQ(out->summary, "1 page: North coast tides");
    // The address left masked, as the person was asked about it.
    ASSERT_EQ(hub.requests().size(), 1u);
    // Masking works on parts of the address: the capitalised segment North-Coast and the value
    // Monday are replaced, while the lower-case "tides" and the key "day" stay.
    EXPECT_EQ(hub.requests()[0].target, "/tides/[name]?day=[name]");
    EXPECT_EQ(only_row().purpose, NetPurpose::page_fetch);
    EXPECT_EQ(only_row().host, "pages.example.com");

    // A page without a title is summarised without the colon and name.
    served_page = "<html><body><h2>No title here</h2></body></html>";
    // allow_once covers one call, so an answer is queued before each read in this test.
    window->then(ConsentDecision::allow_once);
    out = read("https://pages.example.com/plain");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->summary, "1 page");

    // A title, a script and a style sheet do not count as readable text, so this page is an error
    // and not an empty success.
    served_page = "<html><head><title>Empty</title><script>var a = 1;</script><style>p{}</style></head><body> </body></html>";
    window->then(ConsentDecision::allow_once);
    out = read("https://pages.example.com/empty");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the page had no readable text");

    // The first two escaped bytes are a valid UTF-8 letter and are kept. FF and FE can never occur
    // in UTF-8, and each becomes one replacement character, EF BF BD.
    served_page = "<p>caf\xC3\xA9 \xFF\xFEok</p>";
    window->then(ConsentDecision::allow_once);
    out = read("https://pages.example.com/bytes");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBDok");
}

TEST_F(WebTools, PagesOffThePublicWebAreRefusedWithoutAConnection) {
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"http://pages.example.com/a", "not a public address"},
        {"https://pages.example.com:8443/a", "not on allow-list"},
        {"https://localhost/a", "not a public address"},  // resolves to a loopback address
        {"https://pages.example.com/", "not on allow-list"},
    };
    // The hub's connection count runs on, so the test compares it with this starting value and not
    // with zero.
    const std::size_t connections = hub.connections();
    for (const auto& c : cases) {
        exec("DELETE FROM network_event");
        auto out = read(c.url);
        ASSERT_FALSE(out) << c.url;
        // The model reads one fixed sentence whichever rule refused the address. The precise
        // reason goes to the ledger row.
        EXPECT_EQ(out.error(), "use an https address on the public internet") << c.url;
        EXPECT_EQ(only_row().detail, c.reason) << c.url;
        EXPECT_EQ(only_row().outcome, NetOutcome::denied) << c.url;
    }
    exec("DELETE FROM network_event");
    // A blank address is refused before the ledger is involved: same sentence, but no row.
    EXPECT_EQ(read("   ").error(), "use an https address on the public internet");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(hub.connections(), connections);
    EXPECT_TRUE(window->asked.empty());
}

TEST_F(WebTools, AnEndlessAnswerEndsAtTheKeptBytes) {
    // The hits, then more bytes than a search keeps, then a stall far longer
    // than the test: a capture that read on would wait it out.
    std::string body = fixture("results-a.html") + std::string(1'500'000, ' ');
    hub.set_handler([body](const HubRequest&) {
        HubReply reply = html(body);
        // The stall starts at the same byte count that bytes_in is held to below. Capture
        // therefore has to stop by itself at or before 1,200,000 bytes, since one more read would
        // wait 60 seconds and miss the 20 second limit.
        reply.stall_after = 1'200'000;
        reply.stall = 60s;
        return reply;
    });
    window->then(ConsentDecision::allow_once);
    const auto start = std::chrono::steady_clock::now();
    auto out = searched("tide times");
    ASSERT_TRUE(out) << out.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Cutting the answer short is not a failure: the hits stand at the front of the body and both
    // are still parsed.
    EXPECT_EQ(out->summary, "2 sources");
    EXPECT_LE(only_row().bytes_in, 1'200'000u);

    // With room for 10 bytes, the first chunk fills 5. The second brings 7, of which "6789a" fits,
    // so those 5 are kept, the rest is dropped, and Stopped tells the sender to end.
    Capture capture(10);
    EXPECT_TRUE(capture.chunk("12345"));
    EXPECT_EQ(capture.chunk("6789abc"), std::unexpected(FetchError::Stopped));
    EXPECT_EQ(capture.bytes(), "123456789a");
}

TEST(WebToolsParse, ADeeplyNestedPageIsCutWhereItPassesTheBound) {
    std::string hostile = "<html><body><p>Before the nest.</p>";
    const std::size_t nest_at = hostile.size();
    for (int i = 0; i < 300'000; ++i) hostile += "<div>";
    const auto start = std::chrono::steady_clock::now();
    const std::string_view kept = web_search::reader::within_nesting(hostile);
    // html and body open two; the 511th div is the 513th element.
    EXPECT_EQ(kept.size(), nest_at + 510 * 5);
    EXPECT_EQ(web_search::reader::clean_page(kept), "Before the nest.");
    // The limit covers both the cut and the cleaning, so work that grew steeply with the 300,000
    // tags would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Ordinary pages pass whole: closed elements, void and self-closed tags,
    // auto-closed paragraphs and list items, comments and script text.
    std::string flat = "<!-- <div><div> --><script>if (a <b) x('<div>');</script><ul>";
    // The li and p tags are left open on purpose. Counted without auto-closing they would reach
    // 2000 + 2000 = 4000 open elements, far past the bound, and the page would be cut.
    for (int i = 0; i < 2000; ++i) flat += "<li><p>item<br><img src=x /><span>x</span>";
    flat += "</ul>";
    EXPECT_EQ(web_search::reader::within_nesting(flat).size(), flat.size());
}

TEST(WebToolsRegistry, WebToolsAreOfferedOnlyInAgentTurnsWithWebSearchOn) {
    // A null transport is enough, because this test reads specs and decides on calls but never
    // runs a web tool.
    auto transport = std::shared_ptr<egress::Transport>();
    ToolRegistry registry = with_web_tools(ToolRegistry::with_builtins(), transport);
    auto names = [](const ToolRegistry& r) {
        std::vector<std::string> out;
        for (const auto& tool : r.tools()) out.push_back(tool->spec().name);
        return out;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names(registry), (Names{"current_time", "fetch_page", "task_note_add", "web_search"}));
    EXPECT_EQ(names(registry.for_turn(true, true)), (Names{"current_time", "fetch_page", "task_note_add", "web_search"}));
    // Turning the first flag off removes just the two web tools. Turning the second off removes
    // task_note_add as well, so the web tools need both flags.
    EXPECT_EQ(names(registry.for_turn(false, true)), (Names{"current_time", "task_note_add"}));
    EXPECT_EQ(names(registry.for_turn(true, false)), (Names{"current_time"}));
    EXPECT_EQ(names(registry.for_turn(false, false)), (Names{"current_time"}));
    // without_web leaves the same set as for_turn with only its first flag off.
    EXPECT_EQ(names(without_web(registry)), (Names{"current_time", "task_note_add"}));

    // Write tools: asked every call, never allowed for the conversation.
    ConversationGrants grants;
    for (std::string name : {"web_search", "fetch_page"}) {
        const ToolSpec& spec = (*registry.find(name))->spec();
        EXPECT_EQ(spec.effect, Effect::write);
        EXPECT_TRUE(check(spec)) << name;
        PreparedCall call{.spec = spec, .thread_id = "t1", .call_id = "c1", .summary = "", .arguments = {}, .effect = spec.effect};
        // The grants are empty here, so the refusal of a conversation-wide decision below matters
        // more: that decision is an error, so it cannot become a standing grant.
        EXPECT_FALSE(auto_approve(call, grants));
        EXPECT_FALSE(request(call, "a1").allow_in_conversation);
        auto decided = decide(call, Decision::allow_in_conversation, grants);
        ASSERT_FALSE(decided);
        // The error's type is checked before its code is read through the pointer, which would be
        // null for another type.
        ASSERT_TRUE(decided.error().as<errors::ToolRefused>());
        EXPECT_EQ(decided.error().as<errors::ToolRefused>()->code, ToolRefusalCode::every_call_needs_approval);
    }
}

}  // namespace
}  // namespace tolvar::tools
