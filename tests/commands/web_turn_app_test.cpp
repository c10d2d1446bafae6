// The web in a chat turn and a page read on request, through the real app
// over an encrypted store: the engine program answers from a written
// script and keeps each request body, and the TLS fake is the search
// endpoint and the page host, so what left, what the person was asked and
// what the model read can all be compared.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture.h"
#include "inference/verification.h"
#include "settings/store.h"
#include "support/fake_hub.h"
#include "tools/untrusted.h"
#include "web_search/reader.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string web_fixture(const std::string& name) {
    std::ifstream in(std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/web_search/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HubReply html(std::string body) { return {.status = 200, .headers = {{"content-type", "text/html"}}, .body = std::move(body)}; }

constexpr std::uint32_t questions = 1;

class WebTurns : public RunningApp {
protected:
    void SetUp() override {
        RunningApp::SetUp();
        auto digest = inference::engine::hash_file(tiny_chat_model());
        ASSERT_TRUE(digest);
        model = "local-" + digest->substr(0, 12);
        hub().set_untrusted_hosts({});
        hub().set_handler([this](const HubRequest& r) -> HubReply {
            if (r.host == "html.duckduckgo.com") return html(web_fixture("results-a.html"));
            return page_reply;
        });
        hub().clear_requests();
        std::ofstream(script()).flush();
        // Without tool marks the tiny model cannot search for itself, so the turn searches first.
        std::map<std::string, std::string> env{
            {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
            {"TOLVAR_ENGINE_SCRIPT", script().string()},
            {"TOLVAR_TEST_PAGE_HOSTS", "pages.example.com"}};
        if (tool_model()) env["TOLVAR_TEST_TOOL_MARKS"] = model;
        start(std::move(env));
        ASSERT_EQ(use_tiny_model(), model);
        ok("settings_set", {{"patch", {{"chatFollowUps", false}, {"webSearch", true}}}});
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(settings::SettingsStore(*conn).set_privacy({.memory_in_chats = false, .auto_titles = false}));
        ok("network_prefs_set", {{"keepSearchText", true}});
        EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(questions)}}).is_null());
    }

    static FakeHub& hub() { return shared_fake_hub(); }
    virtual bool tool_model() const { return false; }
    // The consent questions asked so far.
    std::vector<json::Value> asked() {
        std::vector<json::Value> out;
        for (const auto& f : client->frames(questions))
            if (f.contains("message") && f["message"].contains("requestId")) out.push_back(f["message"]);
        return out;
    }

    // Waits for the n-th question (from 1) and answers it.
    json::Value answer(std::size_t n, std::string_view decision, std::optional<std::string> text = std::nullopt) {
        EXPECT_TRUE(client->wait_for(questions, [&](const auto&) { return asked().size() >= n; }, 30s)) << app->output();
        auto all = asked();
        if (all.size() < n) return {};
        json::Value args{{"requestId", all[n - 1]["requestId"]}, {"decision", decision}};
        if (text) args["text"] = *text;
        EXPECT_TRUE(ok("network_consent_answer", args).is_null());
        return all[n - 1];
    }

    std::uint32_t send(const std::string& thread, const std::string& text, json::Value extra) {
        const std::uint32_t ch = next_channel++;
        json::Value args{{"threadId", thread},
                         {"text", text},
                         {"attachmentIds", json::Value::array()},
                         {"params", json::Value::object()},
                         {"onEvent", channel(ch)}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        ok("chat_send", args);
        return ch;
    }

    // The channel's event types in order, once it ended.
    std::vector<std::string> ended(std::uint32_t ch) {
        EXPECT_TRUE(client->wait_for_end(ch, 60s)) << app->output();
        std::vector<std::string> out;
        for (const auto& f : client->frames(ch))
            if (f.contains("message")) {
                const std::string type = f["message"].value("type", "");
                out.push_back(type == "phase" ? "phase " + f["message"].value("phase", "") : type);
            }
        return out;
    }

    static std::vector<std::string> phases(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.starts_with("phase ")) out.push_back(e.substr(6));
        return out;
    }

    HubReply page_reply = html(web_fixture("page.html"));
    std::uint32_t next_channel = 10;
    std::string model;
};

// The tiny model counts as having passed the tool test.
class WebTurnsWithTools : public WebTurns {
protected:
    bool tool_model() const override { return true; }
};

TEST_F(WebTurns, ASearchedTurnAsksOnceSendsMaskedWordsAndTheModelReadsTheResults) {
    const std::string chat = ok("chat_thread_create").value("id", std::string());
    const std::string text = "Call John Smith about tide times";
    then_replies({"High water is at six.", "No results.", "Offline answer."});
    auto ch = send(chat, text, {{"searchWeb", true}});
    const auto question = answer(1, "allow_once");
    EXPECT_EQ(question["purpose"], "web_search") << question;
    EXPECT_EQ(question.dump().find("John"), std::string::npos) << "the question shows the masked words: " << question;
    auto events = ended(ch);
    EXPECT_NE(std::ranges::find(events, "done"), events.end()) << fmt::format("{}", fmt::join(events, ", "));
    const auto seen = phases(events);
    const auto searching = std::ranges::find(seen, "searching");
    ASSERT_NE(searching, seen.end()) << fmt::format("{}", fmt::join(seen, ", "));
    EXPECT_NE(std::find(searching, seen.end(), "preparing"), seen.end()) << "preparing follows the search";
    EXPECT_EQ(asked().size(), 1u);

    std::vector<std::string> searched;
    for (const auto& r : hub().requests())
        if (r.host == "html.duckduckgo.com") searched.push_back(r.body);
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0], "q=%5Bname%5D+about+tide+times");
    auto rows = ok("network_list", {{"range", "all"}});
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["purpose"], "web_search") << rows[0];
    EXPECT_NE(rows[0].dump().find("[name] about tide times"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[0].dump().find("John"), std::string::npos) << rows[0];

    // The user turn the model read carries the ranked results, wrapped as the search tool's output.
    namespace reader = web_search::reader;
    const auto hits = reader::rank_hits(text, reader::parse_results(web_fixture("results-a.html")));
    ASSERT_FALSE(hits.empty());
    const std::string user_turn = engine_request(1)["messages"].back().value("content", "");
    EXPECT_NE(user_turn.find(tools::untrusted::for_model("web_search", reader::results_text(text, hits))), std::string::npos)
        << user_turn;
    EXPECT_TRUE(user_turn.ends_with(text)) << user_turn;

    // A declined search still ends its phases, and the turn goes on without results.
    hub().clear_requests();
    ch = send(chat, "tide times at the north coast", {{"searchWeb", true}});
    answer(2, "deny");
    events = ended(ch);
    EXPECT_NE(std::ranges::find(events, "done"), events.end());
    const auto declined_phases = phases(events);
    ASSERT_GE(declined_phases.size(), 2u) << fmt::format("{}", fmt::join(events, ", "));
    const auto declined_search = std::ranges::find(declined_phases, "searching");
    ASSERT_NE(declined_search, declined_phases.end());
    EXPECT_NE(std::find(declined_search, declined_phases.end(), "preparing"), declined_phases.end());
    EXPECT_EQ(engine_request(2)["messages"].back().value("content", "").find("<tool_output>"), std::string::npos);
    EXPECT_TRUE(hub().requests().empty());

    // Offline: the model reads the offline sentence; nothing is asked and nothing leaves.
    hub().clear_requests();
    ch = send(chat, "tide times tomorrow", {{"searchWeb", true}, {"webOffline", true}});
    events = ended(ch);
    EXPECT_NE(std::ranges::find(events, "done"), events.end()) << fmt::format("{}", fmt::join(events, ", ")) << app->output();
    EXPECT_EQ(std::ranges::count(phases(events), std::string("searching")), 0);
    const std::string offline_turn = engine_request(3)["messages"].back().value("content", "");
    EXPECT_NE(offline_turn.find("You are offline, so the web cannot be searched."), std::string::npos) << offline_turn;
    EXPECT_TRUE(hub().requests().empty());
    EXPECT_EQ(asked().size(), 2u);
    EXPECT_EQ(ok("network_list", {{"range", "all"}}).size(), 2u) << "the search and the declined one";
}

// An ordinary turn never offers the web tools, so a model that could use
// them still has the search made for it rather than losing the person's ask.
TEST_F(WebTurnsWithTools, AToolModelInAnOrdinaryTurnStillHasTheSearchMadeFirst) {
    const std::string chat = ok("chat_thread_create").value("id", std::string());
    then_replies({"Six ten."});
    auto ch = send(chat, "tide times", {{"searchWeb", true}});
    answer(1, "allow_once");
    auto events = ended(ch);
    EXPECT_NE(std::ranges::find(events, "done"), events.end());
    EXPECT_EQ(std::ranges::count(phases(events), std::string("searching")), 1);
    // Held while the loop reads it: the loop would outlive a temporary.
    const json::Value first = engine_request(1);
    for (const auto& t : first["tools"]) EXPECT_NE(t["function"]["name"], "web_search");
    EXPECT_NE(first["messages"].back().value("content", "").find("<tool_output>"), std::string::npos);
    EXPECT_EQ(asked().size(), 1u);
}

TEST_F(WebTurns, APageIsReadOnRequestAndRefusedOffThePublicWeb) {
    // No address: the question asks for one, and the edited answer is the page read.
    auto fetching = client->send("chat_fetch_page", {{"url", ""}});
    answer(1, "edit", "https://pages.example.com/tides/today");
    answer(2, "allow_once");
    auto page = client->wait(fetching, 60s);
    ASSERT_TRUE(page && page->ok) << (page ? page->value : json::Value()) << app->output();
    EXPECT_EQ(page->value["title"], "North coast tides");
    EXPECT_EQ(page->value["text"], "# Tides today\n\nHigh water at **06:10**, low water at 12:25.");
    EXPECT_EQ(page->value["url"], "https://pages.example.com/tides/today");
    std::vector<std::string> keys;
    for (auto& [k, v] : page->value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "title", "text"}));

    // A page source sent without a search still reaches the prompt.
    const std::string chat = ok("chat_thread_create").value("id", std::string());
    then_replies({"Six ten."});
    auto ch = send(chat, "when is high water?", {{"pageSources", json::Value::array({page->value})}});
    auto events = ended(ch);
    EXPECT_NE(std::ranges::find(events, "done"), events.end());
    const std::string user_turn = engine_request(1)["messages"].back().value("content", "");
    EXPECT_NE(user_turn.find("High water at **06:10**"), std::string::npos) << user_turn;

    // Off the public web: refused before any connection or question.
    const std::size_t connections = hub().connections();
    const std::string not_public = "Use an https address on the public internet.";
    for (const char* url : {"http://pages.example.com/a", "https://localhost/a", "https://10.0.0.7/a",
                            "https://ana:secret@pages.example.com/a", "not an address"})
        EXPECT_EQ(refused("chat_fetch_page", {{"url", url}}), invalid_setting("url", not_public)) << url;
    EXPECT_EQ(hub().connections(), connections);
    EXPECT_EQ(asked().size(), 2u);
    // An address given as it is, declined: nothing is read.
    auto declined = client->send("chat_fetch_page", {{"url", " https://pages.example.com/tides/today"}});
    answer(3, "deny");
    auto refusal = client->wait(declined, 60s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->value, (json::Value{{"kind", "consent_declined"}}));
    EXPECT_EQ(hub().connections(), connections);

    // A body that never ends stops at the ceiling: a stall past it would outlast the test.
    page_reply = {.status = 200, .headers = {{"content-type", "text/html"}}, .synthetic_size = 20'000'000,
                  .stall_after = 4'000'000, .stall = 120s, .omit_length = true};
    const auto started = std::chrono::steady_clock::now();
    auto endless = client->send("chat_fetch_page", {{"url", "  https://pages.example.com/endless "}});
    answer(4, "allow_once");
    auto reply = client->wait(endless, 60s);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, (json::Value{{"kind", "model_operation"}, {"reason", "The page could not be read."}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace tolvar::testing
