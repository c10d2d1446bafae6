/*
 * Fills a ledger through begin and finish on a clock the test moves by hand, then checks what
 * list, export_selection, summary and clear_history give back. Each ledger test builds its own
 * LedgerFixture, so rows do not carry over between tests. Where a state cannot be reached through
 * the ledger's calls, exec_sql changes the tables of the same database directly. Expected ids
 * depend on the query used: list answers newest first, export_selection oldest first. The last two
 * tests need no store and check only how JSON is read into names and filters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "network/helpers.h"

namespace tolvar::testing {
namespace {

using namespace network;

// The host and category stay the same whatever purpose is passed, so rows made here differ only in
// purpose, outcome, time and id. A test that filters on something else has to build its own
// EventStart.
EventStart row(NetPurpose purpose = NetPurpose::webhook, NetOutcome outcome = NetOutcome::allowed) {
    return EventStart{"h.example", purpose, NetCategory::event_notice, outcome, std::nullopt, std::nullopt};
}

// Keeps the order of the events, so comparing the result with a vector checks the sorting as well
// as the selection.
std::vector<std::string> ids_of(const std::vector<NetworkEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
}

TEST(LedgerQueries, PageSizeIsClampedBetweenOneAndTwoHundred) {
    LedgerFixture f;
    // 250 rows are more than the largest page, so a result of 200 shows the cap and not a ledger
    // that ran out of rows.
    for (int i = 0; i < 250; ++i) {
        f.clock->advance(1);
        ASSERT_TRUE(f.ledger->begin(row()));
    }
    struct Case {
        std::optional<std::uint32_t> limit;
        std::size_t rows;
    };
    // A limit of 0 is raised to 1 and 1000 is cut to 200, both without an error; with no limit at
    // all the page holds 50.
    for (auto [limit, rows] : {Case{0, 1}, Case{1, 1}, Case{std::nullopt, 50}, Case{200, 200}, Case{1000, 200}}) {
        auto page = f.ledger->list({.range = ListRange::all, .limit = limit});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->size(), rows);
    }
    // The clock moves before each begin and not after the last, so the newest row carries exactly
    // the current time.
    auto newest = *f.ledger->list({.limit = 1});
    EXPECT_EQ(newest[0].at_ms, f.clock->now_ms());
}

TEST(LedgerQueries, PagingOverAThousandEqualTimesReturnsEachRowOnce) {
    LedgerFixture f;
    // The clock stands still here, so all rows share one at_ms and only the tie-break between
    // equal times can order them. The export below returns all 1000, so the page cap of list does
    // not apply to it.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.ledger->begin(row()));
    auto oldest_first = *f.ledger->export_selection({});
    ASSERT_EQ(oldest_first.size(), 1000u);
    std::vector<std::string> expected = ids_of(oldest_first);
    std::reverse(expected.begin(), expected.end());

    // 50 and 200 divide 1000 evenly, so the last full page is followed by an empty one that ends
    // the loop. With 7 there are 142 full pages and then one of 6 rows.
    for (std::uint32_t page_size : {50u, 7u, 200u}) {
        std::vector<std::string> seen;
        ListFilter filter{.range = ListRange::all, .limit = page_size};
        while (true) {
            auto page = f.ledger->list(filter);
            ASSERT_TRUE(page) << page.error().message();
            if (page->empty()) break;
            for (const auto& e : *page) seen.push_back(e.id);
            // Both halves of the cursor have to come from the same last row. With the time alone,
            // the next page would hold only strictly older rows, and here there are none, so the
            // walk would stop after one page.
            filter.before = page->back().at_ms;
            filter.before_id = page->back().id;
            // Ends the test if a cursor fails to move on and pages repeat; without it the loop
            // might never see an empty page.
            ASSERT_LE(seen.size(), 1000u);
        }
        EXPECT_EQ(seen, expected) << "page size " << page_size;
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
    }
}

TEST(LedgerQueries, ACursorRowThatIsGoneGivesOnlyStrictlyOlderRows) {
    LedgerFixture f;
    auto older = *f.ledger->begin(row());
    f.clock->advance(10);
    // This row has the same time as the cursor row and was begun before it. Once the cursor row is
    // forgotten, its place among equal times is lost, so this row is left out of the page too.
    auto same_a = *f.ledger->begin(row());
    auto cursor = *f.ledger->begin(row());
    std::int64_t at = f.clock->now_ms();
    ASSERT_TRUE(f.ledger->forget(cursor));
    auto page = *f.ledger->list({.before = at, .before_id = cursor});
    EXPECT_EQ(ids_of(page), std::vector<std::string>{older});
    // A time without an id behaves just like a cursor whose row is gone: rows at that very time
    // are excluded.
    auto no_id = *f.ledger->list({.before = at});
    EXPECT_EQ(ids_of(no_id), std::vector<std::string>{older});
    (void)same_a;
}

TEST(LedgerQueries, RangesAndFiltersSelectTheirRows) {
    LedgerFixture f;
    std::int64_t now = f.clock->now_ms();
    // A second store on the same database is a session of its own. Its rows are visible to the
    // week and all ranges but not to the session range of f.ledger.
    LedgerStore earlier_run(f.db, f.clock);
    // 604,800,000 ms is 7 × 24 × 3,600 × 1,000, one week. This row is one millisecond older than
    // that and falls outside the range, while the next one lies exactly on the edge and still
    // counts.
    f.clock->set(now - 604'800'001);
    auto too_old = *earlier_run.begin(row(NetPurpose::page_fetch));
    f.clock->set(now - 604'800'000);
    auto week_edge = *earlier_run.begin(row(NetPurpose::webhook, NetOutcome::denied));
    f.clock->set(now);
    auto mine = *f.ledger->begin(row(NetPurpose::page_fetch));

    EXPECT_EQ(ids_of(*f.ledger->list({.range = ListRange::session})), std::vector<std::string>{mine});
    EXPECT_EQ(ids_of(*f.ledger->list({.range = ListRange::week})), (std::vector<std::string>{mine, week_edge}));
    EXPECT_EQ(ids_of(*f.ledger->list({.range = ListRange::all, .purpose = NetPurpose::page_fetch})),
              (std::vector<std::string>{mine, too_old}));
    EXPECT_EQ(ids_of(*f.ledger->list({.range = ListRange::all, .outcome = NetOutcome::denied})),
              std::vector<std::string>{week_edge});
    // The start is inclusive and the end exclusive: week_edge sits exactly on from_ms and is
    // returned, mine sits exactly on to_ms and is not.
    EXPECT_EQ(ids_of(*f.ledger->export_selection({.from_ms = now - 604'800'000, .to_ms = now})),
              std::vector<std::string>{week_edge});
    EXPECT_EQ(ids_of(*f.ledger->export_selection({.session_id = f.ledger->session_id()})),
              std::vector<std::string>{mine});
}

TEST(LedgerQueries, SummaryCountsThisRunWithoutLocalCalls) {
    LedgerFixture f;
    // Local calls are recorded with byte counts, yet neither the connection count nor the byte
    // sums may include them.
    ASSERT_TRUE(f.ledger->record_local(NetOutcome::allowed, std::nullopt, 100, 100));
    auto only_local = *f.ledger->summary();
    EXPECT_EQ(only_local.session_id, f.ledger->session_id());
    EXPECT_EQ(only_local.connections, 0u);
    EXPECT_EQ(only_local.bytes_out, 0u);
    EXPECT_GT(only_local.records_start_ms, 0);
    EXPECT_EQ(only_local.cleared_at_ms, std::nullopt);

    auto id = *f.ledger->begin(row());
    ASSERT_TRUE(f.ledger->finish(id, {.bytes_out = 7, .bytes_in = 9}));
    LedgerStore other_run(f.db, f.clock);
    ASSERT_TRUE(other_run.begin(row()));
    // A try that was refused, or that allowed but never reached its server,
    // is no connection.
    ASSERT_TRUE(f.ledger->begin(row(NetPurpose::webhook, NetOutcome::denied)));
    // Begun as allowed, so it would count as a connection until finish replaces its outcome. Of
    // the five rows now stored, only the one finished with 7 and 9 bytes counts.
    auto unreached = *f.ledger->begin(row());
    ASSERT_TRUE(f.ledger->finish(unreached, {.outcome = NetOutcome::not_connected}));
    auto s = *f.ledger->summary();
    EXPECT_EQ(s.connections, 1u);
    EXPECT_EQ(s.bytes_out, 7u);
    EXPECT_EQ(s.bytes_in, 9u);

    // The clearing of the history deletes the rows and stores its time.
    exec_sql(*f.db, "DELETE FROM network_event; INSERT INTO network_pref VALUES ('history_cleared_ms', '+1234'); "
                    "DELETE FROM network_pref WHERE key = 'records_start_ms'");
    // Never finished, and still one connection: an allowed row counts from begin on, with zero
    // bytes until finish reports them.
    ASSERT_TRUE(f.ledger->begin(row()));
    s = *f.ledger->summary();
    EXPECT_EQ(s.connections, 1u);
    EXPECT_EQ(s.bytes_out, 0u);
    EXPECT_EQ(s.cleared_at_ms, 1234);
    EXPECT_EQ(s.records_start_ms, 0);
    // Compared as text, so the member names, their order and the plain numbers are all fixed. The
    // doubled braces are fmt's escape for single ones.
    EXPECT_EQ(json::dump(summary_json(s)),
              fmt::format(R"({{"sessionId":"{}","connections":1,"bytesOut":0,"bytesIn":0,"clearedAtMs":1234,)"
                          R"("recordsStartMs":0}})",
                          f.ledger->session_id()));
}

TEST(LedgerQueries, ClearingTheHistoryKeepsItsTimeOrChangesNothing) {
    LedgerFixture f;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.ledger->begin(row()));
    ASSERT_TRUE(f.ledger->add_grant("h.example", NetPurpose::webhook));

    // The clearing's time cannot be written: the rows stay, and so does the old time.
    exec_sql(*f.db, "INSERT INTO network_pref VALUES ('history_cleared_ms', '77'); "
                    "CREATE TRIGGER no_clear_time BEFORE UPDATE ON network_pref WHEN NEW.key = 'history_cleared_ms' "
                    "BEGIN SELECT RAISE(ABORT, 'the time cannot be kept'); END");
    auto failed = f.ledger->clear_history();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), "storage_failure");
    EXPECT_NE(failed.error().message().find("the time cannot be kept"), std::string::npos) << failed.error().message();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 3);
    EXPECT_EQ(f.ledger->summary()->cleared_at_ms, 77);

    exec_sql(*f.db, "DROP TRIGGER no_clear_time");
    f.clock->advance(5);
    // Returns the number of rows deleted. The time kept is the clock's at the moment of clearing,
    // 5 ms after the fixture's start.
    EXPECT_EQ(f.ledger->clear_history(), 3u);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM network_event"), 0);
    EXPECT_EQ(f.ledger->summary()->cleared_at_ms, 1'700'000'000'005);
    EXPECT_EQ(f.ledger->grants()->size(), 1u) << "remembered permissions stay";
}

TEST(LedgerQueries, ExportByConversationKeepsOnlyThatConversationsSends) {
    LedgerFixture f;
    auto send_a = *f.ledger->begin(row(NetPurpose::cloud_provider));
    auto send_b = *f.ledger->begin(row(NetPurpose::cloud_provider));
    auto other = *f.ledger->begin(row(NetPurpose::page_fetch));

    auto none = f.ledger->export_selection({.conversation_id = "thread-a"});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());  // no send manifests at all

    exec_sql(*f.db, "INSERT INTO thread (id, created_at, updated_at) VALUES ('thread-a', 'now', 'now'), "
                    "('thread-b', 'now', 'now');"
                    "INSERT INTO message (id, thread_id, role, created_at) VALUES ('m1', 'thread-a', 'user', 'now'), "
                    "('m2', 'thread-b', 'user', 'now');");
    // An event reaches its conversation in two steps: ledger_event_id names the event, and
    // message_id leads through message to the thread. So send_a belongs to thread-a through m1 and
    // send_b to thread-b through m2, while other has no manifest and belongs to neither.
    exec_sql(*f.db, fmt::format("INSERT INTO cloud_send (message_id, ledger_event_id, provider_id, host, model, at_ms, "
                                "system_bytes, system_hash, profile_sent) VALUES "
                                "('m1', '{}', 'p', 'h', 'x', 0, 0, '', 0), ('m2', '{}', 'p', 'h', 'x', 0, 0, '', 0)",
                                send_a, send_b));
    EXPECT_EQ(ids_of(*f.ledger->export_selection({.conversation_id = "thread-a"})), std::vector<std::string>{send_a});
    EXPECT_EQ(ids_of(*f.ledger->export_selection({.conversation_id = ""})),
              (std::vector<std::string>{send_a, send_b, other}));
}

TEST(LedgerQueries, AnUnreadableRowFailsTheWholeList) {
    LedgerFixture f;
    ASSERT_TRUE(f.ledger->begin(row()));
    // The table's CHECK constraint would refuse this value, so checks are suspended for the update
    // and restored right after. Names are matched by case: the capital letter alone makes the
    // outcome unknown.
    exec_sql(*f.db, "PRAGMA ignore_check_constraints = 1; UPDATE network_event SET outcome = 'Allowed'; "
                    "PRAGMA ignore_check_constraints = 0");
    auto page = f.ledger->list({});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "storage failure: unknown outcome value in network_event");
}

TEST(LedgerJson, NamesAreReadAsStringsOrOneMemberObjects) {
    // An empty purpose means that reading must fail, and error is then a part of the expected
    // message. For the cases that succeed error is null and is not looked at.
    struct Case {
        const char* text;
        std::optional<NetPurpose> purpose;
        const char* error;
    };
    // The JSON name is open_api_call although the enumerator is openapi_call, and the enumerator's
    // spelling is refused. An object stands for a name only if it has exactly one member, so two
    // members fail even though both are known names.
    const Case cases[] = {
        {R"("open_api_call")", NetPurpose::openapi_call, nullptr},
        {R"({"open_api_call": null})", NetPurpose::openapi_call, nullptr},
        {R"("openapi_call")", std::nullopt, "unknown variant `openapi_call`, expected one of `model_download`"},
        {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"({"webhook": null, "page_fetch": null})", std::nullopt, "expected string or map"},
    };
    for (const auto& c : cases) {
        auto purpose = purpose_from_json(*json::parse(c.text));
        if (c.purpose) {
            ASSERT_TRUE(purpose) << c.text << ": " << purpose.error().text();
            EXPECT_EQ(*purpose, *c.purpose);
        } else {
            ASSERT_FALSE(purpose) << c.text;
            EXPECT_NE(purpose.error().text().find(c.error), std::string::npos) << purpose.error().text();
        }
    }
    EXPECT_EQ(*range_from_json(*json::parse(R"({"week": null})")), ListRange::week);
    EXPECT_FALSE(outcome_from_json(*json::parse(R"("refused")")));

    // An explicit null reads like an absent member, so purpose sets no filter here.
    auto filter = list_filter_from_json(*json::parse(
        R"({"range": "session", "purpose": null, "outcome": "denied", "before": 5, "beforeId": "x", "limit": 3})"));
    ASSERT_TRUE(filter) << filter.error().text();
    EXPECT_EQ(filter->range, ListRange::session);
    EXPECT_EQ(filter->purpose, std::nullopt);
    EXPECT_EQ(filter->outcome, NetOutcome::denied);
    EXPECT_EQ(filter->before_id, "x");
    EXPECT_EQ(filter->limit, 3u);
}

TEST(LedgerJson, ExportFiltersRefuseMembersTheyDoNotKnow) {
    auto good = export_filter_from_json(*json::parse(
        R"({"range": "all", "fromMs": 1, "toMs": 2, "purpose": "web_search", "outcome": null, "includeText": true,)"
        R"( "conversationId": "t"})"));
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(good->purpose, NetPurpose::web_search);
    EXPECT_TRUE(good->include_text);
    EXPECT_EQ(good->conversation_id, "t");

    // A misspelt or unsupported member is an error rather than ignored, so a caller cannot get a
    // wider export than it asked for without noticing. The message lists the accepted names in a
    // fixed order, and adding a filter member changes this text.
    auto extra = export_filter_from_json(*json::parse(R"({"range": "all", "format": "csv"})"));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(),
              "unknown field `format`, expected one of `range`, `fromMs`, `toMs`, `purpose`, `outcome`, "
              "`includeText`, `conversationId`");
}

}  // namespace
}  // namespace tolvar::testing
