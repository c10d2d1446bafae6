/*
 * Drives requests of many kinds through the fixture's gated transport and checks three things
 * together: what the person was asked, what the fake hub received, and which row the ledger kept.
 * A test scripts answers with window->then, calls fetch, then reads window->asked, hub.requests()
 * and only_row(). The ledger tables, the window and the hub live in the fixture, so a test that
 * makes several tries clears what the next check counts. SQL triggers force failed writes, and
 * SeamAt moves https connections to a port that refuses them, so both a blocked send and a failed
 * connection can be told from a delivered one.
 */
#include <cstdlib>
#include <functional>

#include "egress/gated_fixture.h"
#include "privacy/receipt.h"
#include "support/closed_port.h"

namespace tolvar::egress {
namespace {

using namespace std::chrono_literals;

// Adds settings to the shared fixture. A second call with the same key replaces the stored value
// through the ON CONFLICT clause, so tests may call it in any order. The value is JSON text, so a
// switch is written as a bare true. Key and value are pasted into the statement as they are, so
// neither may hold a single quote.
struct KindsFixture : GatedFixture {
    void setting(std::string_view key, std::string_view value) {
        exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('" + std::string(key) + "', '" +
             std::string(value) + "', 'x') ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    }
    void exec(const std::string& sql) { GatedFixture::exec(sql); }
};

// Walks one address after another through the gate: an API call, a chat, a key test, a provider's
// own host and a webhook. The network_event table is emptied between tries because only_row() is
// read as the row of the latest one.
TEST_F(KindsFixture, ToolAndCloudAddressesAndTheirRows) {
    mode(ConsentMode::never_ask);
    RecordingSink sink;
    // Nothing listens on port 1: an API call that never connected is kept
    // as tried, with nothing sent...
    req::OpenApi api{"api", "http://127.0.0.1:1/x", "GET", "list", ""};
    // Short limits keep the test quick if the connection attempt hangs instead of being refused.
    api.connect_timeout = api.response_timeout = api.read_timeout = 2s;
    EXPECT_EQ(gated.fetch(Request(api), std::nullopt, sink), std::unexpected(FetchError::Unreachable));
    EXPECT_EQ(only_row().outcome, NetOutcome::not_connected);
    EXPECT_EQ(only_row().bytes_out, 0u);
    exec("DELETE FROM network_event");
    // ...and so is a chat to a server of your own, asked about first.
    HttpRequest cloud;
    cloud.kind = "chat";
    cloud.label = "home server";
    cloud.url = "http://127.0.0.1:1/v1/chat";
    // The argument to chat() decides the end of the row's detail: false gives "profile not sent"
    // here, and true gives "profile sent" in the manifest test further down.
    cloud.call = CallKind::chat(false);
    cloud.connect_timeout = cloud.response_timeout = cloud.read_timeout = 2s;
    window->then(ConsentDecision::allow_once);  // never_ask is lowered for cloud chats
    EXPECT_EQ(gated.fetch(Request(req::Cloud{cloud}), std::nullopt, sink), std::unexpected(FetchError::Unreachable));
    // This local hides the fixture's own row, the model row that other tests use as row->id.
    auto row = only_row();
    EXPECT_EQ(row.purpose, NetPurpose::cloud_provider);
    EXPECT_EQ(row.outcome, NetOutcome::not_connected);
    // The detail joins label, detail and profile note with commas. cloud.detail was not set, so
    // nothing stands between the first two commas; with "big-model" set it reads "home server,
    // big-model, profile sent".
    EXPECT_EQ(row.detail, "home server, , profile not sent");
    EXPECT_EQ(row.bytes_in, 0u);
    EXPECT_EQ(row.bytes_out, 0u);
    // One question in total, although two requests were made: under never_ask the API call went
    // ahead unasked, and the chat alone opened the window.
    ASSERT_EQ(window->asked.size(), 1u);
    EXPECT_TRUE(window->asked[0].exact_text.starts_with("This conversation will be sent to 127.0.0.1 (home server)."));

    // The test message checks a key only when one goes with it.
    cloud.call = CallKind::key_test();
    // Both passes are declined, so the test compares the wording of the question without sending
    // anything. The text must name the server or the key as the thing checked, depending on the
    // header that goes along.
    for (const auto& [header, checks] : {std::pair{"", "the server"}, std::pair{"Bearer sk-1", "your key"}}) {
        exec("DELETE FROM network_event");
        // The same cloud object serves both passes, so headers from one must not carry over to the
        // next.
        cloud.headers.clear();
        if (*header) cloud.headers.emplace_back("Authorization", header);
        window->then(ConsentDecision::deny);
        EXPECT_EQ(gated.fetch(Request(req::Cloud{cloud}), std::nullopt, sink), std::unexpected(FetchError::Declined));
        // asked still holds the chat's question from above, so the newest entry is the one to
        // compare.
        EXPECT_EQ(window->asked.back().exact_text,
                  std::string("A test message (the word \"ping\") will be sent to 127.0.0.1 (home server) to check ") + checks +
                      ". None of your conversations, memories or profile leave this device. You can see every send on "
                      "the Network page.");
        EXPECT_EQ(only_row().detail, "person declined");
    }
    cloud.headers.clear();

    exec("DELETE FROM network_event");
    cloud.url = "https://api.openai.com/v1/chat";
    // The expected error is ProviderHost, not Declined: this host is turned down by the rules and
    // not by an answer, so none is scripted.
    EXPECT_EQ(gated.fetch(Request(req::Cloud{cloud}), std::nullopt, sink), std::unexpected(FetchError::ProviderHost));
    EXPECT_EQ(only_row().detail, "not on allow-list");
    EXPECT_EQ(only_row().outcome, NetOutcome::denied);

    exec("DELETE FROM network_event");
    // Plain http to a private address is refused for a webhook, while the chat above got as far as
    // a connection attempt over http to 127.0.0.1. The refused row still names the host but
    // carries no category.
    req::Webhook hook{"hook", "http://192.168.1.20/notify", "{}"};
    // The cell is held by a shared pointer, so what the transport writes through its copy of the
    // request can be read back here through hook.status.
    hook.status = std::make_shared<StatusCell>();
    EXPECT_EQ(gated.fetch(Request(hook), std::nullopt, sink), std::unexpected(FetchError::NonHttpsUrl));
    EXPECT_EQ(only_row().host, "192.168.1.20");
    EXPECT_EQ(only_row().category, NetCategory::none);

    exec("DELETE FROM network_event");
    hook.url = "https://hooks.example.com/notify";
    hook.detail = "webhook: hook";
    EXPECT_TRUE(gated.fetch(Request(hook), std::nullopt, sink));
    // The cell reports the delivery apart from fetch's own result: arrived says that an answer
    // came, and status holds its HTTP code.
    EXPECT_TRUE(hook.status->arrived);
    EXPECT_EQ(hook.status->status, 200);
    EXPECT_EQ(only_row().category, NetCategory::event_notice);
    EXPECT_EQ(only_row().detail, "webhook: hook");
    EXPECT_EQ(hub.requests().back().method, "POST");
}

// A stored grant must not answer two kinds of question: a web search even in ask_once mode, and a
// hub search once the mode is always_ask. In ask_once mode the same kind of grant does let a hub
// search through, as RememberedPermissionsAndModes shows.
TEST_F(KindsFixture, ARememberedAlwaysNeverStandsInForAQuestionAskedEveryTime) {
    setting("web_search_enabled", "true");
    struct Case {
        const char* what;
        ConsentMode mode;
        std::string host;
        NetPurpose purpose;
        // A factory and not a stored request, because each case fetches twice, once declined and
        // once allowed, and both tries should start from a fresh one.
        std::function<Request()> request;
    };
    const std::vector<Case> cases = {
        {"web search, asked once mode", ConsentMode::ask_once, "html.duckduckgo.com", NetPurpose::web_search,
         [] { return Request(req::WebSearch{"cats", std::nullopt}); }},
        {"hub search, always-ask mode", ConsentMode::always_ask, "huggingface.co", NetPurpose::internet_search,
         [] { return Request(req::HubSearch{"qwen"}); }},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM network_event");
        exec("DELETE FROM network_grant");
        ASSERT_TRUE(ledger->set_prefs({.consent_mode = c.mode}));
        // The grant uses the exact host and purpose that the request will be judged by. With
        // another pair the question would appear anyway and the case would prove nothing.
        ASSERT_TRUE(ledger->add_grant(c.host, c.purpose)) << c.what;
        window->asked.clear();
        // Emptied before the declined try, so the count of one at the end of the case covers both
        // tries: none from the refusal and one from the allowed fetch.
        hub.clear_requests();
        window->then(ConsentDecision::deny);
        RecordingSink refused;
        EXPECT_EQ(gated.fetch(c.request(), std::nullopt, refused), std::unexpected(FetchError::Declined)) << c.what;
        EXPECT_EQ(window->asked.size(), 1u) << c.what << ": the grant did not answer for the person";
        EXPECT_TRUE(hub.requests().empty()) << c.what << ": a refused request sends nothing";
        EXPECT_TRUE(refused.begins.empty()) << c.what;
        EXPECT_EQ(only_row().outcome, NetOutcome::denied) << c.what;

        // Allowed this time: asked again, and exactly one request leaves.
        window->then(ConsentDecision::allow_once);
        RecordingSink sent;
        EXPECT_TRUE(gated.fetch(c.request(), std::nullopt, sent)) << c.what;
        // asked is not cleared between the two tries, so two means one question for each. A count
        // of one would mean that the second try had gone by the grant.
        EXPECT_EQ(window->asked.size(), 2u) << c.what;
        EXPECT_EQ(hub.requests().size(), 1u) << c.what;
    }
}

// Stands in for the plain transport, which would check the address again:
// what reaches it is what the gate let out.
struct ReachedTransport final : Transport {
    std::vector<std::string> pages;
    // Records the address and reports success with 0 bytes. Nothing is connected and the sink is
    // left untouched, so a successful fetch in the test means just that the gate passed the
    // request on.
    Fetched<std::uint64_t> fetch(const Request& request, std::optional<std::uint64_t>, Sink&) override {
        auto* page = request.as<req::PageFetch>();
        pages.push_back(page ? page->url : "another request");
        return 0;
    }
    // Page fetches should not come through here. The recorded text would fail the address check
    // below and show which path was taken.
    Fetched<std::uint64_t> fetch_range(const Request&, std::uint64_t, std::uint64_t, bool, Sink&) override {
        pages.push_back("a range");
        return 0;
    }
};

// The person can replace an address while answering, so the checks on the original address are not
// enough. The replacement must be masked and judged again before the inner transport sees it,
// whether it came with allow_once or with edit.
TEST_F(KindsFixture, APageAddressChangedInTheAnswerIsMaskedAndCheckedBeforeItLeaves) {
    setting("web_search_enabled", "true");
    auto inner = std::make_shared<ReachedTransport>();
    // Uses the fixture's gate, and so its window and ledger, but puts the recording transport
    // underneath in place of a real one. The switch function answers true for every launch
    // feature, so no feature flag can be the reason for a refusal.
    GatedTransport over(inner, gate, system_lookup, GateSwitches{[](launch_flags::LaunchFeature) { return true; }, nullptr});
    // A public numeric address, so the host itself is acceptable and no name has to be resolved.
    // The mail address in the query is the part that must not leave.
    const std::string personal = "https://93.184.216.34/find?mail=ana@example.com";
    struct Case {
        std::string what;
        // Answers in the order they are given, each with the text the person put in place of the
        // address. nullopt leaves the address as it was asked. An edit to an acceptable address
        // leads to a second question, so that case scripts two answers; an edit to the loopback is
        // refused without a second one.
        std::vector<std::pair<ConsentDecision, std::optional<std::string>>> answers;
        bool leaves;
    };
    const std::vector<Case> cases{
        {"allowed with a personal address", {{ConsentDecision::allow_once, personal}}, true},
        {"edited to a personal address", {{ConsentDecision::edit, personal}, {ConsentDecision::allow_once, std::nullopt}}, true},
        {"allowed to the loopback", {{ConsentDecision::allow_once, "https://127.0.0.1/admin"}}, false},
        {"allowed to a private address", {{ConsentDecision::allow_once, "https://192.168.1.1/"}}, false},
        {"allowed to plain http", {{ConsentDecision::allow_once, "http://93.184.216.34/a"}}, false},
        {"edited to the loopback", {{ConsentDecision::edit, "https://127.0.0.1/admin"}}, false},
    };
    for (const auto& c : cases) {
        inner->pages.clear();
        exec("DELETE FROM network_event");
        for (const auto& [decision, text] : c.answers) window->then(decision, text);
        RecordingSink sink;
        // Each case starts from the same acceptable page, so a refusal can come from nothing but
        // the changed address.
        auto fetched = over.fetch(Request(req::PageFetch{"https://93.184.216.34/a"}), std::nullopt, sink);
        EXPECT_EQ(fetched.has_value(), c.leaves) << c.what;
        if (!c.leaves) {
            // The text after << is evaluated just when the expectation fails, so front() is
            // reached only when pages has an element.
            EXPECT_TRUE(inner->pages.empty()) << c.what << ": " << inner->pages.front();
            EXPECT_EQ(only_row().outcome, NetOutcome::denied) << c.what;
            continue;
        }
        ASSERT_EQ(inner->pages.size(), 1u) << c.what;
        // Masking changes the value and leaves the rest alone: host, path and the name "mail" must
        // survive, while the mail address itself must be gone.
        EXPECT_TRUE(inner->pages[0].starts_with("https://93.184.216.34/find?mail=")) << c.what << ": " << inner->pages[0];
        EXPECT_EQ(inner->pages[0].find("ana@example.com"), std::string::npos) << c.what << ": " << inner->pages[0];
        EXPECT_EQ(only_row().host, "93.184.216.34") << c.what;
    }
}

// Follows a web search through its switch, its masking and its question. Unlike a hub search, the
// window shows the masked words, and an answer of always counts for this one search.
TEST_F(KindsFixture, WebSearchAsksAboutMaskedWordsOnly) {
    RecordingSink off;
    // The setting has not been written yet, so the search is refused before any question. The row
    // still names the search host, so the person can see what was held back.
    EXPECT_EQ(gated.fetch(Request(req::WebSearch{"cats", std::nullopt}), std::nullopt, off),
              std::unexpected(FetchError::HostNotAllowed));
    EXPECT_EQ(only_row().detail, "turned off in Settings");
    EXPECT_EQ(only_row().host, "html.duckduckgo.com");
    // The page fetch is refused with the same error while web_search_enabled is unset.
    EXPECT_EQ(gated.fetch(Request(req::PageFetch{"https://pages.example.com/a"}), std::nullopt, off),
              std::unexpected(FetchError::HostNotAllowed));

    exec("DELETE FROM network_event");
    setting("web_search_enabled", "true");
    // Needed for the confirmed_text check below, which reads the search words kept in the row.
    ASSERT_TRUE(ledger->set_prefs({.keep_search_text = true}));
    window->then(ConsentDecision::always);
    RecordingSink sink;
    ASSERT_TRUE(gated.fetch(Request(req::WebSearch{"cats near ana@example.com", std::nullopt}), std::nullopt, sink));
    ASSERT_EQ(window->asked.size(), 1u);
    EXPECT_TRUE(window->asked[0].masked);
    EXPECT_EQ(window->asked[0].exact_text.find("ana@example.com"), std::string::npos);
    // The sink gets the masked words that were shown. A hub search differs here: its sink gets the
    // words as typed.
    EXPECT_EQ(sink.searched, window->asked[0].exact_text);
    auto sent = hub.requests().back();
    EXPECT_EQ(sent.method, "POST");
    // Looks for the domain alone, because an encoded body may write the @ as %40 and a search for
    // the whole address would then miss it.
    EXPECT_EQ(sent.body.find("example.com"), std::string::npos) << sent.body;
    auto row = only_row();
    EXPECT_EQ(row.detail, "allowed once");  // never remembered
    EXPECT_EQ(row.confirmed_text, sink.searched);
    // The person chose always, yet no grant may exist afterwards; otherwise a later search could
    // be taken as already agreed.
    EXPECT_FALSE(*ledger->has_grant("html.duckduckgo.com", NetPurpose::web_search));

    exec("DELETE FROM network_event");
    // The query is nothing but a mail address, so masking leaves no words to search for. The
    // request is refused and recorded, and no answer is scripted for it.
    EXPECT_EQ(gated.fetch(Request(req::WebSearch{"ana@example.com", std::nullopt}), std::nullopt, sink),
              std::unexpected(FetchError::HostNotAllowed));
    EXPECT_EQ(only_row().detail, "nothing left to search");
}

}  // namespace
}  // namespace tolvar::egress

#include "backup/send_manifest.h"

namespace tolvar::egress {
namespace {

// A chat that carries a manifest writes a cloud_send row beside its ledger row. First that write
// is made to fail, which must stop the chat; then it succeeds, and the byte counts in both tables
// must agree.
TEST_F(KindsFixture, ACloudChatWritesItsSendManifestWithTheRow) {
    hub.set_handler([](const HubRequest&) { return testing::json_reply("{\"reply\":\"hi\"}"); });
    auto manifest = std::make_shared<send_manifest::Manifest>();
    manifest->message_id = "m1";
    manifest->provider_id = "home";
    manifest->model = "big-model";
    manifest->system_hash = std::string(64, 'a');
    manifest->memories = {{"mem1", "v1", 12, std::string(64, 'b')}};
    HttpRequest chat;
    chat.kind = "chat";
    chat.label = "home server";
    chat.detail = "big-model";
    chat.url = "https://chat.example.com/v1/chat";
    chat.body = "{\"messages\":[]}";
    chat.call = CallKind::chat(true);
    chat.send_manifest = manifest;
    chat.connect_timeout = chat.response_timeout = chat.read_timeout = 5s;

    // Fails the manifest insert alone. The ledger row can still be written, so the test can see
    // that a chat allowed by the person is nevertheless kept back and recorded as denied with 0
    // bytes out.
    exec("CREATE TRIGGER no_sends BEFORE INSERT ON cloud_send BEGIN SELECT RAISE(ABORT, 'refused'); END");
    window->then(ConsentDecision::allow_once);
    RecordingSink refused;
    EXPECT_EQ(gated.fetch(Request(req::Cloud{chat}), std::nullopt, refused), std::unexpected(FetchError::LedgerUnwritable));
    auto row = only_row();
    EXPECT_EQ(row.outcome, NetOutcome::denied);
    EXPECT_EQ(row.detail, "blocked");
    EXPECT_EQ(row.bytes_out, 0u);
    // Shows the order: the manifest has to be stored before the request leaves. If it were written
    // after the send, the hub would already hold a request here.
    EXPECT_TRUE(hub.requests().empty());

    exec("DROP TRIGGER no_sends");
    exec("DELETE FROM network_event");
    // The manifest's message row belongs to the chat store; its reference is not under test here.
    exec("PRAGMA foreign_keys = OFF");
    window->then(ConsentDecision::allow_once);
    RecordingSink sink;
    ASSERT_TRUE(gated.fetch(Request(req::Cloud{chat}), std::nullopt, sink));
    row = only_row();
    EXPECT_EQ(row.detail, "home server, big-model, profile sent");
    // Each query can fail in two ways, which the condition tells apart: !out is a database error
    // and !*out is no value found. Both become a storage error, so the double dereference below is
    // reached with real numbers.
    auto counts = db->with_conn([&](db::Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        // row.id ties the manifest to its ledger row, so the counts compared are those of this
        // very send.
        auto out = c.query_value<std::int64_t>("SELECT bytes_out FROM cloud_send WHERE ledger_event_id = ?1", row.id);
        auto in = c.query_value<std::int64_t>("SELECT bytes_in FROM cloud_send WHERE ledger_event_id = ?1", row.id);
        if (!out || !in || !*out || !*in) return std::unexpected(CoreError::storage("cloud_send"));
        return std::pair{**out, **in};
    });
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->first, static_cast<std::int64_t>(row.bytes_out));
    EXPECT_EQ(counts->second, static_cast<std::int64_t>(row.bytes_in));
    // The reply {"reply":"hi"} is 14 characters long, which fixes the count to the body received.
    EXPECT_EQ(row.bytes_in, 14u);
    exec("PRAGMA foreign_keys = ON");
}

}  // namespace
}  // namespace tolvar::egress

namespace tolvar::egress {
namespace {

// Points every https connection of this process at another port of
// 127.0.0.1 while it lives, then back at the fake hub.
struct SeamAt {
    // The variable belongs to the whole process, so the change covers each https fetch made during
    // the object's life, whatever host its address names. Keep the object in a narrow block: its
    // end is what brings the hub back.
    explicit SeamAt(std::uint16_t port) { ::setenv("TOLVAR_TEST_HUB", ("127.0.0.1:" + std::to_string(port)).c_str(), 1); }
    // Restores the shared hub's address and not the value found at construction, so one SeamAt
    // inside another would end the outer one's effect early.
    ~SeamAt() { ::setenv("TOLVAR_TEST_HUB", testing::shared_fake_hub().address().c_str(), 1); }
    // A copy would run the destructor a second time and could point connections back at the hub
    // while the first object still lives.
    SeamAt(const SeamAt&) = delete;
    SeamAt& operator=(const SeamAt&) = delete;
};

// Runs the table twice, first against a port that refuses and then against the hub. A refused
// connection must leave the same row for each kind: not_connected, 0 bytes both ways and no hops.
// A try that reached the hub must show what it sent, even when it ended in an error.
TEST_F(KindsFixture, ATryThatNeverLeftReadsTheSameForEveryKindAndOneThatLeftKeepsWhatItSent) {
    setting("web_search_enabled", "true");
    mode(ConsentMode::never_ask);
    // Lives to the end of the test, because the loop and the receipt check at the end both connect
    // to this port.
    testing::ClosedPort closed;
    ASSERT_NE(closed.port(), 0) << "no port of 127.0.0.1 could be held";
    HttpRequest cloud;
    cloud.kind = "chat";
    cloud.label = "home server";
    cloud.url = "https://chat.example.com/v1/chat";
    cloud.call = CallKind::chat(false);
    cloud.connect_timeout = cloud.response_timeout = cloud.read_timeout = 5s;
    req::Mcp mcp{"tools", "https://tools.example.com/mcp", "{}"};
    mcp.connect_timeout = mcp.response_timeout = mcp.read_timeout = 5s;
    req::Webhook hook{"hook", "https://hooks.example.com/notify", "{}"};
    hook.detail = "webhook: hook";
    hook.status = std::make_shared<StatusCell>();
    struct Case {
        std::string what;
        // The lambdas capture by reference, so cloud, mcp and hook above must outlive the table;
        // one request object serves both rounds.
        std::function<Fetched<std::uint64_t>(RecordingSink&)> call;
        bool reached_here = true;
    };
    const std::vector<Case> cases = {
        {"model file", [&](RecordingSink& s) { return gated.fetch(Request(req::Download{row->id}), std::nullopt, s); }},
        {"model file range", [&](RecordingSink& s) { return gated.fetch_range(Request(req::Download{row->id}), 0, 99, true, s); }},
        {"hub search", [&](RecordingSink& s) { return gated.fetch(Request(req::HubSearch{"qwen"}), std::nullopt, s); }},
        {"hub repo", [&](RecordingSink& s) { return gated.fetch(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF"}), std::nullopt, s); }},
        {"catalogue sync",
         [&](RecordingSink& s) {
             return gated.fetch(Request(req::CatalogueSync{CatalogueSyncSort::likes, std::nullopt, 100}), std::nullopt, s);
         }},
        {"update feed", [&](RecordingSink& s) { return gated.fetch(Request(req::UpdateFeed{"1.0", "linux"}), std::nullopt, s); }},
        {"crash report", [&](RecordingSink& s) { return gated.fetch(Request(req::CrashReport{"boom"}), std::nullopt, s); }},
        {"support ticket", [&](RecordingSink& s) { return gated.fetch(Request(req::SupportTicket{"help"}), std::nullopt, s); }},
        {"cloud chat", [&](RecordingSink& s) { return gated.fetch(Request(req::Cloud{cloud}), std::nullopt, s); }},
        {"tool server", [&](RecordingSink& s) { return gated.fetch(Request(mcp), std::nullopt, s); }},
        {"webhook", [&](RecordingSink& s) { return gated.fetch(Request(hook), std::nullopt, s); }},
        {"web search", [&](RecordingSink& s) { return gated.fetch(Request(req::WebSearch{"cats", std::nullopt}), std::nullopt, s); }},
        // A page is fetched by a public address, which the fake hub's
        // certificate does not name: only its refused half is tried here.
        {"page fetch", [&](RecordingSink& s) { return gated.fetch(Request(req::PageFetch{"https://93.184.216.34/a"}), std::nullopt, s); },
         false},
    };
    for (const bool reachable : {false, true}) {
        for (const auto& c : cases) {
            if (reachable && !c.reached_here) continue;
            const std::string what = c.what + (reachable ? ", reached" : ", refused port");
            // Each try starts from an empty ledger and a fresh script, so its row and its answers
            // cannot come from the case before.
            exec("DELETE FROM network_event");
            forget_final_addresses();
            window->script.clear();
            // Some kinds ask even under never_ask, and the table does not say which. Three answers
            // are more than one try is expected to need, and those left over are dropped by the
            // clear() before the next case.
            for (int i = 0; i < 3; ++i) window->then(ConsentDecision::allow_once);
            RecordingSink sink;
            Fetched<std::uint64_t> got;
            if (reachable) {
                got = c.call(sink);
            } else {
                // The block ends right after the call, so the hub is back before the next case
                // runs.
                SeamAt away(closed.port());
                got = c.call(sink);
                EXPECT_FALSE(got) << what;
            }
            auto r = only_row();
            if (!reachable) {
                EXPECT_EQ(r.outcome, NetOutcome::not_connected) << what << ": " << network::name(r.outcome);
                EXPECT_EQ(r.bytes_out, 0u) << what;
                EXPECT_EQ(r.bytes_in, 0u) << what;
                EXPECT_EQ(r.redirect_hops, 0u) << what;
                continue;
            }
            // Success is not required here. The update feed, for example, is answered with a
            // redirect that gets refused, yet its first request did leave and must be counted.
            EXPECT_NE(r.outcome, NetOutcome::not_connected) << what;
            EXPECT_GT(r.bytes_out, 0u) << what << ": " << (got ? "sent" : name(got.error()));
        }
    }

    // The receipt says the same of such a try: tried, 0 B.
    exec("DELETE FROM network_event");
    {
        // Same narrow block as in the loop; the receipt is read once connections point at the hub
        // again.
        SeamAt away(closed.port());
        RecordingSink sink;
        EXPECT_EQ(gated.fetch(Request(req::UpdateFeed{"1.0", "linux"}), std::nullopt, sink),
                  std::unexpected(FetchError::Unreachable));
    }
    auto receipt = ledger->receipt({});
    ASSERT_TRUE(receipt);
    ASSERT_EQ(receipt->entries.size(), 1u);
    // The receipt puts the outcome in words for the person and also keeps its stored name, so both
    // are checked.
    EXPECT_EQ(receipt->entries[0].result, "tried, did not connect");
    EXPECT_EQ(receipt->entries[0].outcome_name, "not_connected");
    EXPECT_EQ(receipt->entries[0].purpose_name, "update_check");
    EXPECT_EQ(receipt->bytes_out, 0u);
}

}  // namespace
}  // namespace tolvar::egress
