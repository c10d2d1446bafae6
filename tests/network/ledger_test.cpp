/*
 * Checks how the ledger stores connection records, tells its listeners about them and writes lines
 * to the app log. Most tests drive the ledger's own calls on a fresh migrated store and then look
 * at the row, at what a recording listener heard, or at the log. Where the ledger would not
 * produce the row a test needs, the test writes SQL on the same connection. Time comes from a
 * clock the test moves, so the one-minute limits are met to the millisecond without waiting. One
 * test uses real threads to check the order in which listeners hear of changes.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_log.h"
#include "network/helpers.h"

namespace tolvar::testing {
namespace {

using namespace network;

// Installs the app log in a fresh folder and reads back the Gate lines.
struct GateLog {
    TempDir dir;
    GateLog() { app_log::install(dir.path()); }
    // The body of a destructor runs before the members are destroyed, so the log is released while
    // its folder object still exists.
    ~GateLog() { app_log::release(); }
    // Gives the text after the marker for each Gate line, in file order: a line ending in " · Gate
    // · Allowed a webhook." yields "Allowed a webhook." Lines without the marker are skipped, so
    // time stamps and other parts of the app do not disturb a comparison.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir / "app.log"));
        std::string line;
        const std::string marker = " · Gate · ";
        while (std::getline(in, line))
            if (auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        return out;
    }
};

// Leaves confirmed_text empty; a test that needs it sets it on the returned value.
EventStart start(std::string host, NetPurpose purpose, NetCategory category = NetCategory::none,
                 NetOutcome outcome = NetOutcome::allowed, std::optional<std::string> detail = std::nullopt) {
    return EventStart{std::move(host), purpose, category, outcome, std::move(detail), std::nullopt};
}

TEST(LedgerStore, RunIdentifiersAreFreshAndFallBackWhenTheStoreIsClosed) {
    LedgerFixture f;
    LedgerStore second(f.db);
    EXPECT_NE(f.ledger->session_id(), second.session_id());
    EXPECT_EQ(f.ledger->session_id().size(), 36u);
    // In a UUID written as 8-4-4-4-12 characters, index 14 is the first of the third group and
    // holds the version; 4 means random.
    EXPECT_EQ(f.ledger->session_id()[14], '4');

    // A ChatDb made this way has no open store. The ledger must still be constructible on it, with
    // an identifier it can make without the database.
    auto closed = std::make_shared<db::ChatDb>();
    LedgerStore fallback(closed);
    ASSERT_TRUE(fallback.session_id().starts_with("session-"));
    // The prefix "session-" is 8 characters long; what follows must be digits and nothing else.
    auto digits = fallback.session_id().substr(8);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

TEST(LedgerStore, BeginWritesTheRowBeforeAnythingElseAndGetReadsItBack) {
    LedgerFixture f;
    auto listener = std::make_shared<RecordingListener>();
    // Subscribed before begin, so that the listener hears of the new row itself.
    f.ledger->subscribe(listener);
    auto id = f.ledger->begin(start("Hub.Example.ORG", NetPurpose::openapi_call, NetCategory::tool_call,
                                    NetOutcome::asked_and_confirmed, "allowed once"));
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 36u);

    auto row = f.ledger->get(*id);
    ASSERT_TRUE(row) << row.error().message();
    // The host is stored in lower case whatever the caller passed; the lookups and comparisons
    // elsewhere rely on that.
    EXPECT_EQ(row->host, "hub.example.org");
    EXPECT_EQ(row->at_ms, f.clock->now_ms());
    EXPECT_EQ(row->session_id, f.ledger->session_id());
    EXPECT_EQ(row->bytes_out, 0u);
    EXPECT_EQ(row->outcome, NetOutcome::asked_and_confirmed);
    EXPECT_EQ(row->detail, "allowed once");
    EXPECT_EQ(row->confirmed_text, std::nullopt);
    ASSERT_EQ(listener->sent.size(), 1u);
    // The listener must get the same row a later read gives, not the values handed to begin, whose
    // host still has capitals.
    EXPECT_EQ(listener->sent[0], *row);

    auto j = event_json(*row);
    // The JSON names are a contract of their own: the enum value openapi_call is written as
    // "open_api_call". An absent text appears as null and its key stays.
    EXPECT_EQ(json::dump(j), json::dump(json::Value{
                                 {"id", *id}, {"atMs", row->at_ms}, {"sessionId", row->session_id},
                                 {"host", "hub.example.org"}, {"redirectHops", 0}, {"purpose", "open_api_call"},
                                 {"category", "tool_call"}, {"bytesOut", 0}, {"bytesIn", 0},
                                 {"outcome", "asked_and_confirmed"}, {"detail", "allowed once"},
                                 {"confirmedText", nullptr}}));
}

// Text is kept when the purpose is one of the two searches, the category is query_text, the person
// confirmed and the preference is on. Each case that stores nothing breaks exactly one of these,
// so a dropped condition fails its own row.
TEST(LedgerStore, ConfirmedSearchTextIsKeptOnlyUnderEveryCondition) {
    struct Case {
        NetPurpose purpose;
        NetCategory category;
        NetOutcome outcome;
        bool keep;
        bool stored;
    };
    const Case cases[] = {
        {NetPurpose::web_search, NetCategory::query_text, NetOutcome::asked_and_confirmed, true, true},
        {NetPurpose::internet_search, NetCategory::query_text, NetOutcome::asked_and_confirmed, true, true},
        {NetPurpose::web_search, NetCategory::query_text, NetOutcome::asked_and_confirmed, false, false},
        {NetPurpose::web_search, NetCategory::query_text, NetOutcome::allowed, true, false},
        {NetPurpose::web_search, NetCategory::chat_text, NetOutcome::asked_and_confirmed, true, false},
        {NetPurpose::cloud_provider, NetCategory::query_text, NetOutcome::asked_and_confirmed, true, false},
    };
    for (const auto& c : cases) {
        LedgerFixture f;
        ASSERT_TRUE(f.ledger->set_prefs({.keep_search_text = c.keep}));
        auto s = start("search.example", c.purpose, c.category, c.outcome);
        // The text is handed over in every case. Leaving it out is the ledger's work, and begin
        // still succeeds without it.
        s.confirmed_text = "weather in oslo";
        auto id = f.ledger->begin(s);
        ASSERT_TRUE(id);
        auto row = f.ledger->get(*id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->confirmed_text.has_value(), c.stored) << stored_name(c.purpose) << " " << name(c.outcome);
    }
}

TEST(LedgerStore, RowsThatBreakACheckAreRefusedAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        EventStart row;
        bool accepted;
    };
    // Builds a row with the fixed purpose and outcome of a sync record, so a case differs only in
    // host, detail or category.
    auto sync = [](std::string host, std::optional<std::string> detail, NetCategory category = NetCategory::own_devices) {
        return EventStart{std::move(host), NetPurpose::device_sync, category, NetOutcome::allowed, std::move(detail),
                          std::nullopt};
    };
    // A sync host must be "device:" and exactly eight hex digits. 0a1b2c3d fits; 0a1b2c3 is one
    // short, 0a1b2c3d4 one too long, and g is no hex digit. The capital DEVICE:0A1B2C3D is
    // accepted because the host is folded before the table checks it.
    const Case cases[] = {
        {"sync row as the rules want it", sync("device:0a1b2c3d", "chats and memory"), true},
        {"capital hex folds to lower case", sync("DEVICE:0A1B2C3D", "files"), true},
        {"every allowed sync detail", sync("device:00000000", "clock off"), true},
        {"an address instead of a key", sync("192.168.1.20", "files"), false},
        {"seven hex characters", sync("device:0a1b2c3", "files"), false},
        {"nine hex characters", sync("device:0a1b2c3d4", "files"), false},
        {"a letter past f", sync("device:0a1b2c3g", "files"), false},
        {"no detail", sync("device:0a1b2c3d", std::nullopt), false},
        {"a detail outside the list", sync("device:0a1b2c3d", "paired device"), false},
        {"another category", sync("device:0a1b2c3d", "files", NetCategory::chat_text), false},
    };
    // A new store, log and listener for each case make every count either 0 or 1, so a refused row
    // that left a trace cannot hide behind an earlier one.
    for (const auto& c : cases) {
        LedgerFixture f;
        GateLog log;
        auto listener = std::make_shared<RecordingListener>();
        f.ledger->subscribe(listener);
        auto id = f.ledger->begin(c.row);
        EXPECT_EQ(id.has_value(), c.accepted) << c.what;
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), c.accepted ? 1 : 0) << c.what;
        EXPECT_EQ(listener->sent.size(), c.accepted ? 1u : 0u) << c.what;
        EXPECT_EQ(log.lines().size(), c.accepted ? 1u : 0u) << c.what;
        if (!c.accepted) {
            ASSERT_FALSE(id);
            EXPECT_TRUE(id.error().is<errors::StorageFailure>()) << c.what;
            // This is SQLite's own wording, which shows that the table refused the row and not a
            // check made before the insert.
            EXPECT_NE(id.error().message().find("CHECK constraint failed"), std::string::npos) << id.error().message();
        }
    }
}

// Written as SQL because begin drops the text for any purpose but a search, so the table's own
// rule would not be reached that way. The row is valid in all other columns; the text alone is the
// cause.
TEST(LedgerStore, ConfirmedTextOnASyncRowIsRefused) {
    LedgerFixture f;
    auto made = f.db->with_conn([](db::Connection& conn) -> Result<int> {
        auto r = conn.execute(
            "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome, detail, "
            "confirmed_text) VALUES ('x', 1, 's', 'device:0a1b2c3d', 'device_sync', 'own_devices', 'allowed', "
            "'files', 'words')");
        if (!r) return std::unexpected(CoreError(r.error()));
        return *r;
    });
    EXPECT_FALSE(made);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 0);
}

TEST(LedgerStore, ValuesOutsideTheListsAndNegativeCountsAreRefused) {
    LedgerFixture f;
    // Each statement has one value out of range: a name outside its list, a count of -1, a mode in
    // the wrong case, or a flag of 2 where 0 and 1 are meant. Going past the ledger shows that the
    // tables hold these rules for any writer.
    const char* bad[] = {
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome) VALUES ('a', 1, 's', "
        "'h', 'telemetry', 'none', 'allowed')",
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome) VALUES ('b', 1, 's', "
        "'h', 'webhook', 'body', 'allowed')",
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome) VALUES ('c', 1, 's', "
        "'h', 'webhook', 'none', 'maybe')",
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome, bytes_in) VALUES ('d', "
        "1, 's', 'h', 'webhook', 'none', 'allowed', -1)",
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, outcome, redirect_hops) VALUES "
        "('e', 1, 's', 'h', 'webhook', 'none', 'allowed', -1)",
        "INSERT INTO network_grant (host, purpose, granted_ms) VALUES ('h', 'telemetry', 1)",
        "INSERT INTO network_purpose_mode (purpose, mode, changed_ms) VALUES ('webhook', 'Never_Ask', 1)",
        "INSERT INTO outbound_mask (ledger_event_id, masked_items, unmasked) VALUES ('x', 1, 2)",
    };
    for (const char* sql : bad) {
        auto done = f.db->with_conn([&](db::Connection& conn) -> Result<int> {
            auto r = conn.execute(sql);
            if (!r) return std::unexpected(CoreError(r.error()));
            return *r;
        });
        EXPECT_FALSE(done) << sql;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 0);

    // Counts beyond what a signed column holds would land negative: refused,
    // and the row keeps what it had.
    auto id = f.ledger->begin(start("files.example", NetPurpose::model_download));
    ASSERT_TRUE(id);
    // UINT64_MAX has the same bits as -1 in a signed 64-bit number.
    auto finished = f.ledger->finish(*id, EventFinish{.bytes_out = UINT64_MAX, .bytes_in = 5});
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().is<errors::StorageFailure>());
    // The 5 was acceptable by itself, yet it is not stored: the update takes both counts or
    // neither.
    EXPECT_EQ(f.ledger->get(*id)->bytes_in, 0u);
}

// A line says only Allowed or Refused, and asked_and_confirmed reads as Allowed. Purposes without
// words of their own, here update_check and page_fetch, are called "a connection". No host appears
// in any of the lines.
TEST(LedgerStore, GateLinesFollowPurposeAndOutcome) {
    struct Case {
        NetPurpose purpose;
        NetOutcome outcome;
        const char* line;
    };
    const Case cases[] = {
        {NetPurpose::update_check, NetOutcome::denied, "Refused a connection."},
        {NetPurpose::cloud_provider, NetOutcome::asked_and_confirmed, "Allowed a cloud chat send."},
        {NetPurpose::model_download, NetOutcome::denied, "Refused a model download."},
        {NetPurpose::internet_search, NetOutcome::allowed, "Allowed an internet search."},
        {NetPurpose::local_api, NetOutcome::denied, "Refused a local app call."},
        {NetPurpose::device_link, NetOutcome::allowed, "Allowed a device link."},
        {NetPurpose::mcp_server, NetOutcome::denied, "Refused a tool server call."},
        {NetPurpose::webhook, NetOutcome::asked_and_confirmed, "Allowed a webhook."},
        {NetPurpose::page_fetch, NetOutcome::allowed, "Allowed a connection."},
    };
    LedgerFixture f;
    GateLog log;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(f.ledger->begin(start("h.example", c.purpose, NetCategory::none, c.outcome)));
        expected.push_back(c.line);
    }
    // Kept out of the table above because a sync row passes the checks only with a device host,
    // the own_devices category and a listed detail, which the loop does not supply.
    auto sync = EventStart{"device:0a1b2c3d", NetPurpose::device_sync, NetCategory::own_devices, NetOutcome::denied,
                           "sync off", std::nullopt};
    ASSERT_TRUE(f.ledger->begin(sync));
    expected.push_back("Refused a sync session.");
    EXPECT_EQ(log.lines(), expected);
}

TEST(LedgerStore, AllowedModelDownloadsLogOnceAMinutePerHostAndKind) {
    LedgerFixture f;
    GateLog log;
    // The kind is the part of the detail before the colon: "hub repo: a/b file 1" and "hub repo:
    // c/d" are one kind, "hub catalogue: list" is another. Every call still adds its row to the
    // ledger; only the log lines are held back.
    auto download = [&](std::string host, std::optional<std::string> detail,
                        NetOutcome outcome = NetOutcome::allowed) {
        ASSERT_TRUE(f.ledger->begin(start(std::move(host), NetPurpose::model_download, NetCategory::file_request,
                                          outcome, std::move(detail))));
    };
    download("hub.example", "hub repo: a/b file 1");
    f.clock->advance(20'000);
    download("HUB.example", "hub repo: a/b file 2");  // same key: case is folded
    f.clock->advance(39'000);
    download("hub.example", "hub repo: c/d");  // 59 s after the first line
    // Logged although it falls inside the same minute, since the limit covers allowed downloads
    // only.
    download("hub.example", "hub repo: c/d", NetOutcome::denied);
    EXPECT_EQ(log.lines().size(), 2u);  // one allowed line, one refused line
    f.clock->advance(1'000);            // 60 s after the first line
    // The minute runs from the last line written, not from the last download. The silent ones at
    // 20 s and 59 s did not extend it, so a line is due again at exactly 60 s.
    download("hub.example", "hub repo: e/f");
    download("hub.example", "hub catalogue: list");  // another kind
    download("hub.example", std::nullopt);           // no detail is a kind of its own
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Allowed a model download.", "Refused a model download.",
                                                     "Allowed a model download.", "Allowed a model download.",
                                                     "Allowed a model download."}));
}

TEST(LedgerStore, TheRepeatMapIsPrunedOrEmptiedAtSixtyFourKeys) {
    // Starts 64 downloads without moving the clock, each from another host, so there are 64 keys
    // of the same age and 64 log lines.
    auto fill = [](LedgerFixture& f) {
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(f.ledger->begin(start("host" + std::to_string(i) + ".example", NetPurpose::model_download)));
    };
    {
        // 64 stale keys: pruned, and each old key logs again.
        LedgerFixture f;
        GateLog log;
        fill(f);
        // Puts every key past its minute.
        f.clock->advance(61'000);
        ASSERT_TRUE(f.ledger->begin(start("new.example", NetPurpose::model_download)));
        ASSERT_TRUE(f.ledger->begin(start("host0.example", NetPurpose::model_download)));
        // 64 lines from the fill, one for new.example and one for host0.example.
        EXPECT_EQ(log.lines().size(), 66u);
    }
    {
        // 64 fresh keys: a repeat writes nothing; a new key empties the map,
        // so an old key logs again afterwards.
        LedgerFixture f;
        GateLog log;
        fill(f);
        f.clock->advance(1'000);
        ASSERT_TRUE(f.ledger->begin(start("host5.example", NetPurpose::model_download)));
        EXPECT_EQ(log.lines().size(), 64u);
        ASSERT_TRUE(f.ledger->begin(start("new.example", NetPurpose::model_download)));
        ASSERT_TRUE(f.ledger->begin(start("host5.example", NetPurpose::model_download)));
        // The silent repeat left 64. The new host made it 65 and emptied the map, so host5 is
        // unknown again and writes the 66th line, although only a second has passed since its
        // first.
        EXPECT_EQ(log.lines().size(), 66u);
    }
}

// Notes what it hears in order ("sent ID bytes_out", "forgotten ID"); held,
// its first send stays inside until the test lets it go (at most 10 s).
class RowJournal final : public EventListener {
public:
    explicit RowJournal(bool hold_first = false) : heard_(hold_first) {}
    bool send(NetworkEvent event) override {
        // The byte count tells two versions of the same row apart, which the id alone could not.
        heard_.note(fmt::format("sent {} {}", event.id, event.bytes_out));
        return true;
    }
    // Passing false keeps this note from ever holding the caller, even when it is the first one
    // heard.
    void forgotten(const std::string& id) override { heard_.note("forgotten " + id, false); }
    bool heard_any(std::chrono::milliseconds limit) { return heard_.at_least(1, limit); }
    void let_go() { heard_.let_go(); }
    std::vector<std::string> heard() { return heard_.all(); }

private:
    testing::HeardInOrder heard_;
};

// A row forgotten, or changed again, while the pages are being told of it
// reaches every page after that telling: a page after a slow one heard it
// forgotten and then sent it again (a forgotten row on screen), or its
// older counts after its newer ones.
TEST(LedgerStore, APageHearsARowsChangesAndItsForgettingInTheirOrder) {
    using namespace std::chrono_literals;
    // Both ways of changing the row again go through the same steps, each on a fresh ledger.
    for (bool forgetting : {true, false}) {
        SCOPED_TRACE(forgetting ? "forgotten" : "changed again");
        LedgerFixture f;
        auto id = f.ledger->begin(start("a.example", NetPurpose::page_fetch));
        ASSERT_TRUE(id);
        // Must be subscribed before the other page: the telling then stops at the slow one while
        // the other has heard nothing, which is the moment the test needs.
        auto slow = std::make_shared<RowJournal>(true);
        auto after = std::make_shared<RowJournal>();
        f.ledger->subscribe(slow);
        f.ledger->subscribe(after);
        // Runs on its own thread because finish tells the listeners before it returns and would
        // keep the test inside the slow page's send.
        auto first = std::async(std::launch::async, [&] { return f.ledger->finish(*id, EventFinish{.bytes_out = 1}); });
        // From here on the first telling is known to be under way, so the second change cannot get
        // ahead of it. If this fails, leaving the block still waits for the first call, as a
        // future from std::async waits in its destructor.
        ASSERT_TRUE(slow->heard_any(10s));
        auto second = std::async(std::launch::async, [&] {
            return forgetting ? f.ledger->forget(*id) : f.ledger->finish(*id, EventFinish{.bytes_out = 2});
        });
        second.wait_for(1s);  // time to pass the slow page by, were it told outside the order
        // Has to come before the two get calls. Both changes may be waiting behind the slow page,
        // which would otherwise give way only after its 10 s.
        slow->let_go();
        ASSERT_TRUE(first.get());
        ASSERT_TRUE(second.get());
        const std::vector<std::string> in_order{"sent " + *id + " 1", forgetting ? "forgotten " + *id : "sent " + *id + " 2"};
        // The page behind the slow one matters most: told out of order, it would have the second
        // change in front of "sent ID 1".
        EXPECT_EQ(after->heard(), in_order);
        EXPECT_EQ(slow->heard(), in_order);
    }
}

// Counts are totals, not additions: 10 bytes followed by 1 leaves 1. Outcome, detail and host keep
// their stored values when the call does not name them, and replace them when it does.
TEST(LedgerStore, FinishReplacesCountsAndKeepsWhatItIsNotGiven) {
    LedgerFixture f;
    auto id = f.ledger->begin(start("a.example", NetPurpose::page_fetch, NetCategory::file_request,
                                    NetOutcome::allowed, "remembered permission"));
    ASSERT_TRUE(id);
    auto listener = std::make_shared<RecordingListener>();
    f.ledger->subscribe(listener);
    ASSERT_TRUE(f.ledger->finish(*id, EventFinish{.bytes_out = 10, .bytes_in = 20, .redirect_hops = 2}));
    auto row = *f.ledger->get(*id);
    EXPECT_EQ(row.bytes_out, 10u);
    EXPECT_EQ(row.bytes_in, 20u);
    EXPECT_EQ(row.redirect_hops, 2u);
    EXPECT_EQ(row.host, "a.example");
    EXPECT_EQ(row.detail, "remembered permission");
    EXPECT_EQ(row.outcome, NetOutcome::allowed);
    ASSERT_TRUE(f.ledger->finish(*id, EventFinish{.bytes_out = 1, .bytes_in = 2, .outcome = NetOutcome::denied,
                                                  .detail = "blocked", .host = "B.Example", .redirect_hops = 0}));
    row = *f.ledger->get(*id);
    EXPECT_EQ(row.bytes_out, 1u);
    // A host given at the end, as after a redirect, is folded to lower case just as in begin.
    EXPECT_EQ(row.host, "b.example");
    EXPECT_EQ(row.detail, "blocked");
    EXPECT_EQ(row.outcome, NetOutcome::denied);
    // The listener came after begin, so these are the two finishes, one event each.
    EXPECT_EQ(listener->sent.size(), 2u);

    // An unknown id is no error and creates no row, so a connection may be finished after its
    // record was forgotten.
    EXPECT_TRUE(f.ledger->finish("no-such-id", EventFinish{.bytes_out = 1}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 1);
}

// A program that keeps calling and being refused must not fill the ledger: repeats are added to
// the first refusal's row, whose id comes back each time.
TEST(LedgerStore, RefusedLocalCallsWithinAMinuteFoldIntoOneRow) {
    LedgerFixture f;
    auto first = f.ledger->record_local(NetOutcome::denied, local_key_detail("editor", false), 3, 4);
    ASSERT_TRUE(first);
    f.clock->advance(30'000);
    auto second = f.ledger->record_local(NetOutcome::denied, std::string("other detail"), 5, 6);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    auto row = *f.ledger->get(*first);
    // Counts are added here, unlike in finish: 3 + 5 = 8 out and 4 + 6 = 10 in. Time and detail
    // stay those of the first refusal, so "other detail" is not kept.
    EXPECT_EQ(row.bytes_out, 8u);
    EXPECT_EQ(row.bytes_in, 10u);
    EXPECT_EQ(row.at_ms, f.clock->now_ms() - 30'000);
    EXPECT_EQ(row.detail, "local key: editor");
    EXPECT_EQ(row.host, "127.0.0.1");
    EXPECT_EQ(row.purpose, NetPurpose::local_api);
    EXPECT_EQ(row.category, NetCategory::chat_text);

    // 60 000 ms after the first still folds; 60 001 ms does not.
    f.clock->advance(30'000);
    // The minute is measured from the first refusal, not from the latest folded one. At 60 001 ms
    // the last fold is only 1 ms old, yet a new row begins.
    EXPECT_EQ(*f.ledger->record_local(NetOutcome::denied, std::nullopt, 0, 0), *first);
    f.clock->advance(1);
    auto third = f.ledger->record_local(NetOutcome::denied, std::nullopt, 0, 0);
    EXPECT_NE(*third, *first);

    // An allowed call always adds its own row.
    auto allowed = f.ledger->record_local(NetOutcome::allowed, local_key_detail("editor", true), 1, 1);
    EXPECT_NE(*allowed, *third);
    // The second argument of local_key_detail adds the "(memory read)" ending.
    EXPECT_EQ(f.ledger->get(*allowed)->detail, "local key: editor (memory read)");
    // The first refusal, the one past the minute and the allowed call.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 3);

    // Another run never folds into this run's refusals.
    LedgerStore next_run(f.db, f.clock);
    // The new store shares the database and the clock, and the third refusal was made at this same
    // instant. Only the session differs, and that alone must keep the rows apart.
    auto other = next_run.record_local(NetOutcome::denied, std::nullopt, 0, 0);
    EXPECT_NE(*other, *third);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 4);
}

TEST(LedgerStore, MaskRecordsAreUpsertedAndOutliveTheirRow) {
    LedgerFixture f;
    auto id = *f.ledger->begin(start("chat.example", NetPurpose::cloud_provider, NetCategory::chat_text));
    ASSERT_TRUE(f.ledger->record_mask(id, 3, false));
    ASSERT_TRUE(f.ledger->record_mask(id, 5, true));
    // Reads both columns in one number: 5 items and the flag 1 give 51. The first record would
    // have given 30, so the second call replaced it.
    EXPECT_EQ(f.count("SELECT masked_items * 10 + unmasked FROM outbound_mask"), 51);
    // A mask record needs no matching connection row; an unknown id is stored like any other.
    ASSERT_TRUE(f.ledger->record_mask("unknown", 1, false));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM outbound_mask"), 2);

    auto listener = std::make_shared<RecordingListener>();
    f.ledger->subscribe(listener);
    ASSERT_TRUE(f.ledger->forget(id));
    EXPECT_EQ(listener->forgotten_ids, std::vector<std::string>{id});
    auto gone = f.ledger->get(id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "setting id was not changed: no such connection record");
    // Forgetting a connection removes its row but not its mask record, so the count stays at 2.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM outbound_mask"), 2);
    // Forgetting what is not there succeeds, so a repeated request does no harm.
    EXPECT_TRUE(f.ledger->forget("unknown"));
}

TEST(LedgerStore, ListenersAreTheNewestFourAndLeaveWhenTheySayNo) {
    LedgerFixture f;
    std::vector<std::shared_ptr<RecordingListener>> kept;
    for (int i = 0; i < 5; ++i) {
        kept.push_back(std::make_shared<RecordingListener>());
        f.ledger->subscribe(kept.back());
    }
    // Returns false from send, which asks the ledger to drop it after that event. It is not
    // subscribed yet, so the first event does not reach it.
    auto leaving = std::make_shared<RecordingListener>(false);
    ASSERT_TRUE(f.ledger->begin(start("a.example", NetPurpose::webhook, NetCategory::event_notice)));
    // With room for four listeners, the fifth subscription pushed out the oldest, kept[0].
    EXPECT_TRUE(kept[0]->sent.empty());
    for (int i = 1; i < 5; ++i) EXPECT_EQ(kept[i]->sent.size(), 1u);

    f.ledger->subscribe(leaving);  // pushes out kept[1]
    ASSERT_TRUE(f.ledger->begin(start("b.example", NetPurpose::webhook, NetCategory::event_notice)));
    // It still gets the event to which it says no; it is the next one that passes it by.
    EXPECT_EQ(leaving->sent.size(), 1u);
    EXPECT_EQ(kept[1]->sent.size(), 1u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(kept[i]->sent.size(), 2u);
    // The leaving listener is gone by now, so its count stays at 1, while kept[2] to kept[4] have
    // heard all three events.
    ASSERT_TRUE(f.ledger->begin(start("c.example", NetPurpose::webhook, NetCategory::event_notice)));
    EXPECT_EQ(leaving->sent.size(), 1u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(kept[i]->sent.size(), 3u);
}

TEST(LedgerStore, AStoredNameInAnotherCaseFailsTheRead) {
    LedgerFixture f;
    // The CHECK keeps 'WEBHOOK' out of the real table, as a row written by
    // another build might carry it: read it from a table without the CHECK.
    {
        // The new table has the same columns but no rules, and every value except the purpose is
        // one the ledger can read, so the error can only come from 'WEBHOOK'.
        exec_sql(*f.db,
                 "DROP TABLE network_event; CREATE TABLE network_event (id TEXT PRIMARY KEY, at_ms INTEGER, session_id "
                 "TEXT, host TEXT, redirect_hops INTEGER, purpose TEXT, category TEXT, bytes_out INTEGER, bytes_in "
                 "INTEGER, outcome TEXT, detail TEXT, confirmed_text TEXT); INSERT INTO network_event VALUES ('odd', 1, "
                 "'s', 'h', 0, 'WEBHOOK', 'none', 0, 0, 'allowed', NULL, NULL)");
    }
    // An unknown name fails the whole read; it is not replaced by a default purpose.
    auto row = f.ledger->get("odd");
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message(), "storage failure: unknown purpose value in network_event");
    auto listener = std::make_shared<RecordingListener>();
    f.ledger->subscribe(listener);
    // A call to notify reads the row again before telling anyone. That read fails here, so the
    // listener hears nothing.
    f.ledger->notify("odd");
    EXPECT_TRUE(listener->sent.empty());
}

// The two causes are tried on separate stores: a missing table in an open database, and a database
// that was released. In both, writable says no and begin fails as well.
TEST(LedgerStore, WritableOnlyWithTheTableAndAnOpenStore) {
    LedgerFixture f;
    EXPECT_TRUE(f.ledger->writable());
    exec_sql(*f.db, "DROP TABLE network_event");
    EXPECT_FALSE(f.ledger->writable());
    EXPECT_FALSE(f.ledger->begin(start("a.example", NetPurpose::webhook)));

    LedgerFixture g;
    g.db->release();
    EXPECT_FALSE(g.ledger->writable());
    auto refused = g.ledger->begin(start("a.example", NetPurpose::webhook));
    ASSERT_FALSE(refused);
    // A closed store has an error type of its own, distinct from the StorageFailure that a refused
    // row gives.
    EXPECT_TRUE(refused.error().is<errors::StoreUnavailable>());
}

}  // namespace
}  // namespace tolvar::testing
