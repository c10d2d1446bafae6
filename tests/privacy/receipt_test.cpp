// Network receipts on a real store: the builder's sums, order and words, the
// text line for line against a golden file, the JSON form, the AI-service
// list, and what missing tables and filters change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "privacy/receipt.h"
#include "privacy/receipt_fixture.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using namespace network;
namespace nr = network_receipt;

// Members are built from top to bottom, so the period is already in the store when the ledger is
// opened. This ledger is given no fixed clock, unlike the one that wrote the rows.
struct ReceiptStore {
    TempDir dir;
    db::SharedChatDb db = std::make_shared<db::ChatDb>(open_migrated_store(dir / "tolvar.sqlite3"));
    std::vector<std::string> ids = write_period(db);
    LedgerStore ledger{db};

    // ASSERT leaves only this function, not the test that called it, so after a failed statement
    // the test goes on with the failure recorded.
    void exec(std::string_view sql) {
        ASSERT_TRUE(db->with_conn([&](db::Connection& conn) -> Result<> {
            if (auto r = conn.exec(sql); !r) return std::unexpected(CoreError(r.error()));
            return {};
        }));
    }
};

ExportFilter all_with_text() {
    ExportFilter f;
    f.range = ListRange::all;
    f.include_text = true;
    return f;
}

// The golden text has "Generated: GENERATED"; the stamp is the moment.
std::string without_stamp(std::string text) {
    // The 11 is the length of "Generated: ", so the text from there up to the line feed is
    // replaced whatever its length. The text must contain such a line.
    auto at = text.find("Generated: ");
    auto end = text.find('\n', at);
    return text.replace(at + 11, end - at - 11, "GENERATED");
}

TEST(Receipt, TextOfAPeriodMatchesTheGoldenFile) {
    ReceiptStore s;
    auto r = s.ledger.receipt(all_with_text());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(without_stamp(nr::render_text(*r)), read_file(std::string(TOLVAR_SOURCE_DIR) + "/tests/privacy/golden/receipt.txt"));
    // The golden comparison has blanked the stamp, so its form is checked here: a time such as
    // 2026-01-31T09:05:00Z has 20 characters.
    EXPECT_EQ(r->generated_at.size(), 20u);
    EXPECT_EQ(r->verify_command, fmt::format("lsof -nP -a -i -p {} -V", ::getpid()));
}

TEST(Receipt, JsonMembersInOrder) {
    ReceiptStore s;
    auto r = s.ledger.receipt(all_with_text());
    ASSERT_TRUE(r);
    auto j = nr::receipt_json(*r);
    std::vector<std::string> keys;
    // The keys are gathered by walking the object, so the test fixes their order as well as their
    // names. A new member has to be added to this list in its place.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fromMs", "toMs", "connections", "notConnected", "bytesOut", "bytesIn", "destinations",
                                              "entries", "cloudSends", "aiServiceMessages", "serverMessages",
                                              "serverHosts", "aiServiceRows", "includesText", "maskedItems",
                                              "unmaskedSent", "generatedAt", "verifyCommand"}));
    // This is the send for message m1 in the fixture: profile sent, two items held back, and two
    // memory rows that are counted rather than listed.
    EXPECT_EQ(json::dump(j["cloudSends"][0]),
              R"({"model":"home-llm-8b","profileSent":true,"privateHeldBack":2,"memoriesSent":2})");
    EXPECT_EQ(json::dump(j["entries"][3]["result"]), R"("refused")");
    // Beside the English words, the record's own names for the page to word.
    EXPECT_EQ(json::dump(j["entries"][3]["outcome"]), R"("denied")");
    // Each name must be readable by the ledger's own parsers, so a name that only the receipt
    // knows would fail here.
    for (const auto& e : j["entries"]) {
        EXPECT_TRUE(network::purpose_from_json(e["purposeName"]).has_value()) << json::dump(e);
        EXPECT_TRUE(network::category_from_name(e["category"].get<std::string>()).has_value()) << json::dump(e);
        EXPECT_TRUE(e["notAsked"].is_boolean()) << json::dump(e);
    }
    // Without a lower limit the member is null and not 0, which would read as a limit at the
    // epoch.
    EXPECT_TRUE(j["fromMs"].is_null());
}

TEST(Receipt, FiltersTextPreferenceAndMissingTables) {
    ReceiptStore s;
    // Nothing matches: the bare receipt.
    ExportFilter none = all_with_text();
    // 365 days after 2026-01-31 is 2027-01-31, later than the whole period. The LL keeps the
    // product in 64 bits, as 31,536,000,000 does not fit in 32.
    none.from_ms = period_start_ms + 365LL * 86'400'000;
    auto empty = s.ledger.receipt(none);
    ASSERT_TRUE(empty);
    std::string text = nr::render_text(*empty);
    EXPECT_NE(text.find("Total: 0 connections, sent 0 bytes, received 0 bytes\n"), std::string::npos);
    EXPECT_NE(text.find("\nChat messages sent to AI services: 0\nChat messages sent to servers you added: 0 (none)\n"),
              std::string::npos);
    EXPECT_NE(text.find("Days covered: from 2027-01-31 onward\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("record; the operating system can check it independently.\n"));

    // A bounded range reads its last day from the exclusive end.
    ExportFilter day = all_with_text();
    day.from_ms = period_start_ms;
    // The end is exclusive. The second row lies exactly one hour after the first, on the limit
    // itself, so only one connection is left. The day printed last is still the 31st.
    day.to_ms = period_start_ms + 3'600'000;
    auto one = s.ledger.receipt(day);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->connections, 1u);
    EXPECT_NE(nr::render_text(*one).find("Days covered: 2026-01-31 to 2026-01-31\n"), std::string::npos);
    ExportFilter upto;
    // Two days after the epoch is the start of 1970-01-03. As that moment is no longer covered,
    // the last day printed is 1970-01-02.
    upto.to_ms = 86'400'000 * 2;
    EXPECT_NE(nr::render_text(*s.ledger.receipt(upto)).find("Days covered: up to 1970-01-02\n"), std::string::npos);

    // Texts only with both the filter and the preference.
    NetworkPrefsPatch off;
    off.keep_search_text = false;
    ASSERT_TRUE(s.ledger.set_prefs(off));
    // The filter still asks for texts, so it is the preference alone that hides them, although the
    // rows were written while it was on.
    auto hidden = s.ledger.receipt(all_with_text());
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->includes_text);
    EXPECT_EQ(nr::render_text(*hidden).find("Search text"), std::string::npos);

    // cloud_send_memory is dropped before cloud_send, whose messages its rows refer to. The
    // receipt must still be built, with the parts from these tables left empty.
    s.exec("DROP TABLE outbound_mask; DROP TABLE cloud_send_memory; DROP TABLE cloud_send;");
    auto bare = s.ledger.receipt(all_with_text());
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(bare->masked_items, 0u);
    EXPECT_FALSE(bare->unmasked_sent);
    EXPECT_TRUE(bare->cloud_sends.empty());
    EXPECT_EQ(nr::render_text(*bare).find("Personal data"), std::string::npos);
    // The count survives the loss of the send tables, so it comes from the events: of the two
    // chats to chat.home.example, the refused one is not counted.
    EXPECT_EQ(bare->server_messages, 1u);

    // Two tests of the server (its list of models) are connections, not chat messages.
    for (int i = 0; i < 2; ++i) {
        // The category is what sets a test apart from a chat: host and purpose are those of a real
        // message, but with none as category only the number of connections may rise.
        auto id = s.ledger.begin({"chat.home.example", NetPurpose::cloud_provider, NetCategory::none, NetOutcome::allowed,
                                  std::nullopt, std::nullopt});
        ASSERT_TRUE(id);
        EventFinish end;
        end.bytes_out = 90;
        end.bytes_in = 245;
        ASSERT_TRUE(s.ledger.finish(*id, end));
    }
    auto tested = s.ledger.receipt(all_with_text());
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->connections, bare->connections + 2);
    EXPECT_EQ(tested->server_messages, 1u);
    EXPECT_NE(nr::render_text(*tested).find("Chat messages sent to servers you added: 1 "), std::string::npos);
}

TEST(Receipt, SearchTextsAppearOnlyWhenAskedForAndKept) {
    // The stored period keeps two confirmed search texts.
    ReceiptStore s;
    struct Case {
        const char* what;
        bool asked;
        bool kept;
        bool shown;
    };
    const Case cases[] = {
        {"asked for and kept", true, true, true},
        {"not asked for", false, true, false},
        {"asked for, not kept", true, false, false},
        {"neither", false, false, false},
    };
    for (const auto& c : cases) {
        // The preference is set again for each case, after the rows were written, because all
        // cases share one store and would otherwise inherit the setting of the case before.
        NetworkPrefsPatch keep;
        keep.keep_search_text = c.kept;
        ASSERT_TRUE(s.ledger.set_prefs(keep)) << c.what;
        ExportFilter filter = all_with_text();
        filter.include_text = c.asked;
        auto receipt = s.ledger.receipt(filter);
        ASSERT_TRUE(receipt) << c.what;
        EXPECT_EQ(receipt->includes_text, c.shown) << c.what;
        std::size_t texts = 0;
        for (const auto& d : receipt->destinations) texts += d.confirmed_texts.size();
        EXPECT_EQ(texts, c.shown ? 2u : 0u) << c.what;
        const std::string text = nr::render_text(*receipt);
        for (const std::string& words : {std::string("weather in oslo"), std::string("Zoë's café")})
            EXPECT_EQ(text.find(words) != std::string::npos, c.shown) << c.what << ": " << words;
        const std::string json = json::dump(nr::receipt_json(*receipt));
        EXPECT_EQ(json.find("weather in oslo") != std::string::npos, c.shown) << c.what << ": " << json;
        // Only the plain ASCII text is looked for in the PDF. The other holds "ë" and "é", which
        // the PDF writes as "?", so searching for it would find nothing even when it is shown.
        const std::string pdf = nr::render_pdf(*receipt);
        EXPECT_EQ(pdf.find("weather in oslo") != std::string::npos, c.shown) << c.what;
    }
}

TEST(Receipt, DestinationsSortByConnectionsThenHost) {
    std::vector<NetworkEvent> rows;
    auto add = [&](std::string host, int n, NetPurpose purpose) {
        for (int i = 0; i < n; ++i) {
            NetworkEvent e;
            e.id = host + std::to_string(i) + std::to_string(static_cast<int>(purpose));
            e.host = host;
            e.purpose = purpose;
            e.category = NetCategory::file_request;
            rows.push_back(e);
        }
    };
    // The order of adding is neither that of the counts nor of the names. The sums are 5 for
    // z.example, 2 + 1 + 1 = 4 for a.example and 3 for b.example, so sorting by name alone would
    // fail.
    add("b.example", 3, NetPurpose::page_fetch);
    add("z.example", 5, NetPurpose::web_search);
    add("a.example", 2, NetPurpose::web_search);
    add("a.example", 1, NetPurpose::page_fetch);
    add("a.example", 1, NetPurpose::web_search);
    TempDir dir;
    auto conn = open_migrated_store(dir / "tolvar.sqlite3");
    auto r = nr::build(conn, rows, false, ExportFilter{});
    ASSERT_TRUE(r);
    std::vector<std::string> hosts;
    for (const auto& d : r->destinations) hosts.push_back(d.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"z.example", "a.example", "b.example"}));
    EXPECT_EQ(r->destinations[1].connections, 4u);
    // Web searches were added in two separate lots for this host, yet the purpose is listed once.
    EXPECT_EQ(r->destinations[1].purposes, (std::vector<std::string>{"web search", "page fetch"}));
}

// A try refused, or allowed but never reaching its server, is no
// connection: the headline and each destination count only what connected,
// the others are counted apart, and nothing of them left.
TEST(Receipt, TriesThatNeverConnectedAreNoConnections) {
    std::vector<NetworkEvent> rows;
    auto add = [&](std::string host, NetOutcome outcome, std::uint64_t out) {
        NetworkEvent e;
        // The id is made before host is moved from, as the string's content cannot be relied on
        // after that. The current number of rows keeps the ids apart for a repeated host.
        e.id = host + std::to_string(rows.size());
        e.host = std::move(host);
        e.purpose = NetPurpose::model_download;
        e.category = NetCategory::file_request;
        e.outcome = outcome;
        e.bytes_out = out;
        rows.push_back(e);
    };
    add("models.example", NetOutcome::not_connected, 0);
    add("models.example", NetOutcome::not_connected, 0);
    TempDir dir;
    auto conn = open_migrated_store(dir / "tolvar.sqlite3");
    auto none = nr::build(conn, rows, false, ExportFilter{});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->connections, 0u);
    EXPECT_EQ(none->not_connected, 2u);
    const auto text = nr::render_text(*none);
    for (const char* said : {"Total: 0 connections, sent 0 bytes, received 0 bytes\n",
                             "Tries that did not connect: 2 (refused, or the server was not reached)\n",
                             "- models.example: 0 connections, sent 0 bytes, received 0 bytes\n",
                             "    Did not connect: 2 tries\n    What left: nothing\n"})
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;

    add("models.example", NetOutcome::allowed, 400);
    add("models.example", NetOutcome::denied, 0);
    add("search.example", NetOutcome::asked_and_confirmed, 90);
    auto some = nr::build(conn, rows, false, ExportFilter{});
    ASSERT_TRUE(some);
    // Of the five rows, one allowed and one confirmed did connect. The two that never reached the
    // server and the refused one make the three others. The bytes add up to 400 + 90 = 490.
    EXPECT_EQ(some->connections, 2u);
    EXPECT_EQ(some->not_connected, 3u);
    ASSERT_EQ(some->destinations.size(), 2u);
    // Both destinations have one connection, so their counts tie, and the three failed tries play
    // no part in the count.
    EXPECT_EQ(some->destinations[0].host, "models.example");
    EXPECT_EQ(some->destinations[0].connections, 1u);
    EXPECT_EQ(some->destinations[0].not_connected, 3u);
    EXPECT_EQ(some->destinations[1].not_connected, 0u);
    const auto j = nr::receipt_json(*some);
    EXPECT_EQ(j["connections"], 2);
    EXPECT_EQ(j["notConnected"], 3);
    EXPECT_EQ(j["destinations"][0]["notConnected"], 3);
    EXPECT_EQ(j["entries"].size(), 5u) << "every try keeps its row";
    const auto later = nr::render_text(*some);
    EXPECT_NE(later.find("Total: 2 connections, sent 490 bytes"), std::string::npos) << later;
    // search.example has no failed try, and its line about them must be left out rather than
    // printed with a zero.
    EXPECT_EQ(later.find("    Did not connect: 0"), std::string::npos) << later;
}

TEST(Receipt, WellKnownAiServices) {
    // Case, surrounding spaces, a final dot and a port do not matter. Names below a listed domain
    // count at a dot only: myresource.openai.azure.com does, xopenai.azure.com does not. A listed
    // name at the front of a longer one, as in api.openai.com.evil.example, is no match.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"api.openai.com", true},       {" API.OpenAI.com.:443 ", true}, {"myresource.openai.azure.com", true},
        {"openai.azure.com", true},     {"xopenai.azure.com", false},     {"chat.home.example", false},
        {"", false},                    {"[::1]:8080", false},           {"api.openai.com.evil.example", false},
        {"a.b.aiplatform.googleapis.com", true},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(nr::is_provider_host(host), want) << host;
    // The host takes part in choosing the word: a cloud_provider row that goes to a well-known AI
    // service gets wording of its own.
    EXPECT_EQ(nr::purpose_word(NetPurpose::cloud_provider, "api.openai.com"), "sent by an earlier version");
    EXPECT_EQ(nr::kind_word(NetCategory::query_text, NetPurpose::support_ticket), "your support message");
    // The same category reads differently by purpose: none is a test when it goes to a chat
    // server, but plain "nothing" for an update check.
    EXPECT_EQ(nr::kind_word(NetCategory::none, NetPurpose::cloud_provider), "a test of your server");
    EXPECT_EQ(nr::kind_word(NetCategory::none, NetPurpose::update_check), "nothing");
    // Two process ids are joined by a comma, the form in which lsof takes a list after -p.
    EXPECT_EQ(nr::verify_command(10, 20), "lsof -nP -a -i -p 10,20 -V");
}

}  // namespace
}  // namespace tolvar::testing
