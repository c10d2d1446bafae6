// One message's suggestion approved on two or three paired devices before
// they meet ends as one commitment; what was made on a copy that gave way
// (a link to a memory, a change the person reads in its history, a
// correction that named it) ends on the one that stands, the same on every
// device, with no row left naming the one removed. Through the tool's own
// verbs and the real sync pipe between real stores.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace promise_links {

constexpr const char* thread_id = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* message_id = "00000000-0000-4000-8000-0000000000c1";
const std::vector<std::string> suggestion_ids{"00000000-0000-4000-8000-0000000000e1",
                                              "00000000-0000-4000-8000-0000000000e2",
                                              "00000000-0000-4000-8000-0000000000e3"};
// The tables whose rows name a commitment that owns them.
constexpr const char* owned_tables[] = {"relies_on", "commitment_history", "consequence_item",
                                        "correction_affected_commitment"};

// A chat whose message makes a promise and a memory the promise may rely
// on, made on the first store and synced down the line; then each store
// makes its own suggestion of the promise, as each device's reading of the
// message does. Answers the memory's id.
std::string a_promise_and_a_memory(const std::vector<TempDir*>& stores, bool one_suggestion = false) {
    const auto& first = *stores[0];
    tool_sql(first, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                        "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    tool_sql(first, fmt::format("INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('{}', '{}', "
                                "'user', 'I will send Sam the report by Friday.', '2026-12-01T10:00:01.000Z')",
                                message_id, thread_id));
    const auto memory = tool_ok("memory remember " + quoted_path(first) + " " + shell_quote("Sam wants the report as a PDF"));
    const auto suggest = [&](std::size_t i) {
        tool_sql(*stores[i], fmt::format("INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, what, "
                                         "to_whom, state, created_at) VALUES ('{}', '{}', 0, 'I will send Sam the "
                                         "report by Friday.', 'send the report', 'Sam', 'pending', "
                                         "'2026-12-01T10:00:0{}.000Z')",
                                         suggestion_ids[i], message_id, 2 + i));
    };
    if (one_suggestion) suggest(0);
    for (std::size_t i = 1; i < stores.size(); ++i) whole_session(*stores[i - 1], *stores[i], "first sync");
    if (!one_suggestion)
        for (std::size_t i = 0; i < stores.size(); ++i) suggest(i);
    return memory["memoryId"].get<std::string>();
}

struct Step {
    int store;
    const char* act;  // approve, link, unlink, edit, correct, done or forget that store's own
};

// The steps, in the order taken; answers the commitment each store's
// approval made.
std::vector<std::string> take(const std::vector<TempDir*>& stores, const std::vector<Step>& steps,
                              const std::string& memory, bool one_suggestion = false) {
    std::vector<std::string> made(stores.size());
    for (const auto& step : steps) {
        const auto& dir = *stores[step.store];
        const std::string act = step.act;
        if (act == "approve") {
            made[step.store] = tool_ok(fmt::format("chat approve {} {} {} Sam 2027-03-01", quoted_path(dir),
                                              suggestion_ids[one_suggestion ? 0 : step.store],
                                              shell_quote(fmt::format("send the report ({})", step.store))))
                                   ["commitmentId"]
                                       .get<std::string>();
        } else if (act == "link" || act == "unlink") {
            const auto version = tool_sql(dir, "SELECT current_version_id FROM memory WHERE id = '" + memory + "'")[0][0];
            tool_ok(fmt::format("ledger links {} {} --{} {}", quoted_path(dir), made[step.store], act == "link" ? "add" : "remove",
                           version.get<std::string>()));
        } else if (act == "edit") {
            tool_ok(fmt::format("ledger edit {} {} {}", quoted_path(dir), made[step.store],
                           shell_quote(R"({"what":"send the final report","due_date":"2027-03-05"})")));
        } else if (act == "correct") {
            tool_ok(fmt::format("memory correct {} {} {}", quoted_path(dir), memory, shell_quote("Sam wants the report on paper")));
        } else if (act == "done") {
            tool_ok(fmt::format("ledger done {} {}", quoted_path(dir), made[step.store]));
        } else if (act == "forget") {
            tool_ok(fmt::format("memory forget {} commitment {}", quoted_path(dir), made[step.store]));
        } else {
            ADD_FAILURE() << "no step " << act;
        }
    }
    return made;
}

// Every row a commitment owns, in the order its readers list them, as one
// text to compare between devices.
std::string owned_by(const TempDir& dir, const std::string& commitment) {
    return json::dump(tool_sql(
        dir, fmt::format("SELECT (SELECT json_group_array(json_array(id, memory_version_id, status, created_at, "
                         "retired_at)) FROM (SELECT * FROM relies_on WHERE commitment_id = '{0}' ORDER BY created_at, "
                         "id)), (SELECT json_group_array(json_array(id, field, old_value, new_value, changed_by, "
                         "changed_at)) FROM (SELECT * FROM commitment_history WHERE commitment_id = '{0}' ORDER BY "
                         "changed_at, id)), (SELECT json_group_array(json_array(correction_id, decision)) FROM (SELECT "
                         "* FROM consequence_item WHERE commitment_id = '{0}' ORDER BY correction_id)), (SELECT "
                         "json_group_array(correction_id) FROM (SELECT * FROM correction_affected_commitment WHERE "
                         "commitment_id = '{0}' ORDER BY correction_id))",
                         commitment)));
}

std::int64_t count(const TempDir& dir, const std::string& statement) {
    return tool_sql(dir, statement)[0][0].get<std::int64_t>();
}

// What every device holds for the commitment that stands: its owned rows
// alike on each, none naming another commitment, and the counts the case
// expects.
struct Expect {
    int live_links;        // links the person's list shows
    int links;             // link rows, retired ones included
    int changes;           // rows of its history
    int worded_changes;    // of those, the ones that still hold a wording
    int corrections = 0;   // corrections that named it
};

void every_device_holds(const std::vector<TempDir*>& stores, const std::string& stands, const Expect& e) {
    const auto first_owned = owned_by(*stores[0], stands);
    const auto first_history = tool_ok("ledger history " + quoted_path(*stores[0]) + " " + stands);
    for (std::size_t i = 0; i < stores.size(); ++i) {
        SCOPED_TRACE(fmt::format("store {}", i));
        const auto& dir = *stores[i];
        // Read by one process: each costs more than what it reads.
        std::vector<std::string> counts;
        for (const char* table : owned_tables)
            counts.push_back(fmt::format("SELECT count(*) FROM {} WHERE commitment_id != '{}'", table, stands));
        // Nor does what the device kept of its own about a commitment.
        counts.push_back(fmt::format("SELECT count(*) FROM audit_event WHERE entity_type = 'commitment' AND entity_id != '{}'",
                                     stands));
        counts.push_back("SELECT count(*) FROM relies_on WHERE status IN ('active', 'manual') AND retired_at IS NULL");
        counts.push_back("SELECT count(*) FROM relies_on");
        counts.push_back("SELECT count(*) FROM commitment_history");
        counts.push_back("SELECT count(*) FROM commitment_history WHERE old_value IS NOT NULL OR new_value IS NOT NULL");
        counts.push_back("SELECT count(*) FROM correction_affected_commitment");
        counts.push_back("SELECT count(*) FROM commitment WHERE status != 'deleted'");
        counts.push_back("SELECT count(*) FROM commitment WHERE id = '" + stands + "' AND status != 'deleted'");
        const auto n = tool_values(dir, counts);
        std::size_t at = 0;
        for (const char* table : owned_tables) EXPECT_EQ(n[at++], 0) << table;
        EXPECT_EQ(n[at++], 0) << "audit_event";
        if (i > 0) {
            EXPECT_EQ(owned_by(dir, stands), first_owned);
            EXPECT_EQ(tool_ok("ledger history " + quoted_path(dir) + " " + stands), first_history);
        }
        EXPECT_EQ(n[at++], e.live_links) << "live links";
        EXPECT_EQ(n[at++], e.links) << "links";
        EXPECT_EQ(n[at++], e.changes) << "changes";
        EXPECT_EQ(n[at++], e.worded_changes) << "worded changes";
        EXPECT_EQ(n[at++], e.corrections) << "corrections";
        EXPECT_EQ(n[at], n[at + 1]) << "commitments left live besides the one that stands";
    }
}

// Every row on `dir` naming commitment `id` outside its own row, by table:
// the synced ones it owns and the ones the device keeps of its own.
std::string rows_naming(const TempDir& dir, const std::string& id) {
    std::string out;
    const std::pair<const char*, const char*> columns[] = {
        {"relies_on", "commitment_id"},
        {"commitment_history", "commitment_id"},
        {"consequence_item", "commitment_id"},
        {"correction_affected_commitment", "commitment_id"},
        {"correction_unchecked_commitment", "commitment_id"},
        {"audit_event", "entity_id"},
        {"request_outcome", "result_id"},
    };
    std::vector<std::string> counts;
    for (auto [table, column] : columns) counts.push_back(fmt::format("SELECT count(*) FROM {} WHERE {} = '{}'", table, column, id));
    const auto n = tool_values(dir, counts);
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (n[i] != 0) out += fmt::format("{}: {}; ", columns[i].first, json::dump(n[i]));
    return out;
}

TEST(PromiseLinks, WhatWasMadeOnTheCopyThatGaveWayEndsOnTheOneThatStandsOnEveryDevice) {
    struct Case {
        std::string name;
        int stores;
        std::vector<Step> steps;
        std::vector<std::pair<int, int>> sessions;  // one round, run three times
        int stands;                                 // the store whose approval's commitment stands
        Expect expect;
        bool one_suggestion = false;                // made on the first store, reaching the rest before any approval
    };
    // The later approval stands: store 1's where two approve, store 2's where three do.
    const Case cases[] = {
        {"a link made on the one giving way, on that device only", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}}, {{0, 1}}, 1, {1, 1, 0, 0}},
        {"a link made on the one giving way, that device answering", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}}, {{1, 0}}, 1, {1, 1, 0, 0}},
        {"the same link made on both copies", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {1, "link"}}, {{0, 1}}, 1, {1, 2, 0, 0}},
        {"a link made on the one giving way and taken off before the devices meet", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "unlink"}}, {{0, 1}}, 1, {0, 1, 0, 0}},
        {"an edit of the one giving way: its history", 2,
         {{0, "approve"}, {1, "approve"}, {0, "edit"}}, {{0, 1}}, 1, {0, 0, 2, 2}},
        {"edits of both copies: one history in one order", 2,
         {{0, "approve"}, {1, "approve"}, {1, "edit"}, {0, "edit"}}, {{1, 0}}, 1, {0, 0, 4, 4}},
        {"three devices in a ring, a link and an edit on an end giving way", 3,
         {{0, "approve"}, {1, "approve"}, {2, "approve"}, {0, "link"}, {0, "edit"}, {1, "link"}},
         {{0, 1}, {1, 2}, {2, 0}}, 2, {1, 2, 2, 2}},
        {"three devices in a ring, the middle meeting the far end first", 3,
         {{0, "approve"}, {1, "approve"}, {2, "approve"}, {0, "link"}, {1, "edit"}, {2, "link"}},
         {{1, 2}, {0, 1}, {2, 0}}, 2, {1, 2, 2, 2}},
        // A correction of the memory the one giving way relied on named it.
        {"a correction of what the one giving way relied on", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "correct"}}, {{0, 1}}, 1, {1, 1, 0, 0, 1}},
        // Given way to a forgotten one, what it owned holds no more than the
        // forget leaves of the forgotten one's own.
        {"an edit and a link on the one giving way to a forgotten one", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "edit"}, {1, "forget"}}, {{0, 1}}, 1, {0, 1, 2, 0}},
        // Marked done last, the copy's removal is stamped as its status was.
        {"a link on the one giving way, then it is marked done", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "done"}}, {{0, 1}}, 1, {1, 1, 1, 1}},
        // One suggestion that reached both devices before either approved it.
        {"one suggestion approved on both, a link and an edit on the one giving way", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "edit"}}, {{0, 1}}, 1, {1, 1, 2, 2}, true},
        {"one suggestion approved on both, that device answering", 2,
         {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "edit"}}, {{1, 0}}, 1, {1, 1, 2, 2}, true},
        {"one suggestion approved on three devices in a ring", 3,
         {{0, "approve"}, {1, "approve"}, {2, "approve"}, {0, "link"}, {1, "edit"}}, {{0, 1}, {1, 2}, {2, 0}}, 2,
         {1, 1, 2, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TempDir> dirs(static_cast<std::size_t>(c.stores));
        std::vector<TempDir*> stores;
        for (auto& d : dirs) stores.push_back(&d);
        const auto memory = a_promise_and_a_memory(stores, c.one_suggestion);
        const auto made = take(stores, c.steps, memory, c.one_suggestion);
        for (int round = 0; round < 3; ++round)
            for (auto [x, y] : c.sessions)
                ASSERT_NO_FATAL_FAILURE(whole_session(*stores[x], *stores[y], fmt::format("round {}: {}-{}", round, x, y)));
        every_device_holds(stores, made[c.stands], c.expect);
    }
}

// The same rule where no suggestion was made twice: a commitment forgotten
// on one device while another changed it or linked it holds, on both once
// they meet, no more than the forget leaves, whichever device starts.
TEST(PromiseLinks, WhatAnotherDeviceMadeOnACommitmentForgottenHereHoldsNoMoreThanTheForgetLeaves) {
    struct Case {
        const char* name;
        const char* act;  // on the device that did not forget
        std::pair<int, int> session;
        Expect expect;
    };
    const Case cases[] = {
        {"an edit, the forgetting device starting", "edit", {0, 1}, {0, 0, 2, 0}},
        {"an edit, the other device starting", "edit", {1, 0}, {0, 0, 2, 0}},
        {"a link, the forgetting device starting", "link", {0, 1}, {0, 1, 0, 0}},
        {"a link, the other device starting", "link", {1, 0}, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b;
        const std::vector<TempDir*> stores{&a, &b};
        const auto memory = a_promise_and_a_memory(stores);
        const auto id = tool_ok("ledger record " + quoted_path(a) + " " + shell_quote("send the report") + " Sam 2027-03-01")
                            ["commitmentId"]
                                .get<std::string>();
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the commitment reaches B"));
        tool_ok("memory forget " + quoted_path(a) + " commitment " + id);
        // take() reaches the commitment through the approval it made; this one was recorded.
        if (std::string(c.act) == "edit")
            tool_ok(fmt::format("ledger edit {} {} {}", quoted_path(b), id,
                           shell_quote(R"({"what":"send the final report","due_date":"2027-03-05"})")));
        else
            tool_ok(fmt::format("ledger links {} {} --add {}", quoted_path(b), id,
                           tool_sql(b, "SELECT current_version_id FROM memory WHERE id = '" + memory + "'")[0][0]
                               .get<std::string>()));
        for (int round = 0; round < 2; ++round)
            ASSERT_NO_FATAL_FAILURE(whole_session(*stores[c.session.first], *stores[c.session.second], "they meet"));
        every_device_holds(stores, id, c.expect);
    }
}

// Another door: a backup made on A before the devices met, holding the
// copy that then gave way with its link and its change, restored on a new
// computer that pairs and syncs with both: every device ends with what it
// owned on the one that stands, and every session goes on whole.
TEST(PromiseLinks, ABackupHoldingTheCopyThatGaveWayRestoredOnANewComputerEndsOnTheOneThatStands) {
    for (bool sync_on_first : {true, false}) {
        SCOPED_TRACE(sync_on_first ? "sync on before the restore" : "paired after the restore");
        TempDir a, b, fresh, out;
        const auto memory = a_promise_and_a_memory({&a, &b});
        const auto made = take({&a, &b}, {{0, "approve"}, {1, "approve"}, {0, "link"}, {0, "edit"}}, memory);
        const auto archive = tool_ok("backup export " + quoted_path(a) + " " + quoted_path(out))["path"].get<std::string>();
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "A meets B"));
        if (sync_on_first) tool_ok("sync enable " + quoted_path(fresh));
        const auto restored = tool_ok("backup restore " + quoted_path(fresh) + " " + shell_quote(archive));
        EXPECT_EQ(restored["passed_over"].size(), 0u) << json::dump(restored);
        // The new computer holds the copy's link and changes as A held them before they met.
        for (const char* table : {"relies_on", "commitment_history"})
            EXPECT_GT(count(fresh, fmt::format("SELECT count(*) FROM {} WHERE commitment_id = '{}'", table, made[0])), 0)
                << table;
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(fresh, b, "the new computer with B"));
            ASSERT_NO_FATAL_FAILURE(whole_session(fresh, a, "the new computer with A"));
        }
        every_device_holds({&a, &b, &fresh}, made[1], {1, 1, 2, 2});
        // What the archive brought of A's own about the copy followed it too.
        for (const auto* dir : {&a, &b, &fresh}) EXPECT_EQ(rows_naming(*dir, made[0]), "");
    }
}

std::string first_correction(const TempDir& dir, int nth = 0) {
    return tool_sql(dir, fmt::format("SELECT id FROM correction_event ORDER BY occurred_at, rowid LIMIT 1 OFFSET {}", nth))[0][0]
        .get<std::string>();
}

// The rows the device that approved the copy giving way kept of its own
// (what was done to it, a later correction that could not check it, the
// answer a repeated request gives) end on the one that stands, as its
// synced rows do: a review, a replay or a forget of the one that stands
// finds them there, and no row on either device names the one removed.
TEST(PromiseLinks, TheRowsADeviceKeepsOfItsOwnFollowTheCopyThatGaveWay) {
    for (std::pair<int, int> session : {std::pair{0, 1}, std::pair{1, 0}}) {
        SCOPED_TRACE(fmt::format("{} starts", session.first));
        TempDir a, b;
        const std::vector<TempDir*> stores{&a, &b};
        const auto memory = a_promise_and_a_memory(stores, true);
        const auto made = take(stores, {{0, "approve"}}, memory, true);
        const auto version = tool_sql(a, "SELECT current_version_id FROM memory WHERE id = '" + memory + "'")[0][0].get<std::string>();
        tool_ok(fmt::format("ledger links {} {} --add {} --request linked-once", quoted_path(a), made[0], version));
        // A correction the link is declined for, then one that cannot check
        // the commitment, which now relies on a wording it was kept from.
        take(stores, {{0, "correct"}}, memory);
        tool_ok(fmt::format("ledger apply {} {} {} {}", quoted_path(a), first_correction(a), made[0],
                            shell_quote(R"({"decision":"declined"})")));
        tool_ok(fmt::format("memory correct {} {} {}", quoted_path(a), memory, shell_quote("Sam wants the report by post")));
        const auto unchecked = first_correction(a, 1);
        ASSERT_EQ(tool_ok(fmt::format("ledger review {} {}", quoted_path(a), unchecked))["couldnt_check"].size(), 1u);
        tool_ok(fmt::format("ledger edit {} {} {}", quoted_path(a), made[0],
                            shell_quote(R"({"what":"send the final report","due_date":"2027-03-05"})")));
        const auto kept_before = count(a, "SELECT count(*) FROM audit_event WHERE entity_type = 'commitment'");
        const auto stands = take(stores, {{1, "approve"}}, memory, true)[1];

        for (int round = 0; round < 2; ++round)
            ASSERT_NO_FATAL_FAILURE(whole_session(*stores[session.first], *stores[session.second], "they meet"));
        for (auto* dir : stores) EXPECT_EQ(rows_naming(*dir, made[0]), "") << (dir == &a ? "A" : "B");
        EXPECT_EQ(count(a, "SELECT count(*) FROM audit_event WHERE entity_type = 'commitment' AND entity_id = '" + stands + "'"),
                  kept_before);
        const auto review = tool_ok(fmt::format("ledger review {} {}", quoted_path(a), unchecked));
        ASSERT_EQ(review["couldnt_check"].size(), 1u) << json::dump(review);
        EXPECT_EQ(review["couldnt_check"][0]["commitment_id"], stands);
        const auto declined = first_correction(a);
        EXPECT_EQ(tool_ok(fmt::format("ledger review {} {}", quoted_path(a), declined)),
                  tool_ok(fmt::format("ledger review {} {}", quoted_path(b), declined)));
        every_device_holds(stores, stands, {0, 1, 2, 2, 1});
        // Forgotten on the device that gave way, it is forgotten on both.
        tool_ok(fmt::format("memory forget {} commitment {}", quoted_path(a), stands));
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the forget travels"));
        for (auto* dir : stores) {
            EXPECT_EQ(count(*dir, "SELECT count(*) FROM commitment WHERE status != 'deleted'"), 0);
            EXPECT_EQ(rows_naming(*dir, made[0]), "");
        }
    }
}

// A repeating commitment approved apart on two devices, the one that gives
// way marked done before they meet: its next occurrence still names it as
// its series, a column set at insert, and is of the one series with the
// commitment that stands. Forgetting either forgets both, on both devices.
TEST(PromiseLinks, AnOccurrenceOfTheCopyThatGaveWayIsOfTheSeriesThatStands) {
    for (const bool forget_occurrence : {false, true}) {
        SCOPED_TRACE(forget_occurrence ? "the occurrence forgotten" : "the one that stands forgotten");
        TempDir a, b;
        const std::vector<TempDir*> stores{&a, &b};
        const auto memory = a_promise_and_a_memory(stores);
        const auto made = take(stores, {{0, "approve"}, {1, "approve"}}, memory);
        tool_sql(a, "UPDATE commitment SET repeat = 'weekly' WHERE id = '" + made[0] + "'");
        tool_ok(fmt::format("ledger done {} {}", quoted_path(a), made[0]));
        const auto next = tool_sql(a, "SELECT id FROM commitment WHERE series_id = '" + made[0] + "'");
        ASSERT_EQ(next.size(), 1u);
        const auto occurrence = next[0][0].get<std::string>();
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
        for (auto* dir : stores) {
            EXPECT_EQ(tool_sql(*dir, "SELECT merged_into FROM commitment WHERE id = '" + made[0] + "'")[0][0], made[1]);
            EXPECT_EQ(count(*dir, "SELECT count(*) FROM commitment WHERE status != 'deleted' AND id IN ('" + made[1] +
                                      "', '" + occurrence + "')"),
                      2);
        }
        if (forget_occurrence)
            tool_ok(fmt::format("memory forget {} commitment {}", quoted_path(a), occurrence));
        else
            tool_ok(fmt::format("memory forget {} commitment {}", quoted_path(b), made[1]));
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the forget travels"));
        for (auto* dir : stores) EXPECT_EQ(count(*dir, "SELECT count(*) FROM commitment WHERE status != 'deleted'"), 0);
    }
}

// A decision on what a correction means for a commitment, made on two
// devices and changed on one, travels and merges as one decision; when
// its commitment then gives way to one a third device approved apart, the
// decision ends on the one that stands, the same on every device.
TEST(PromiseLinks, AConsequenceDecidedOnTwoDevicesFollowsItsCommitmentWhenItGivesWay) {
    TempDir a, b, c;
    const std::vector<TempDir*> stores{&a, &b, &c};
    const auto memory = a_promise_and_a_memory(stores, true);
    const auto made = take(stores, {{0, "approve"}, {0, "link"}}, memory, true);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the commitment reaches B"));
    take(stores, {{0, "correct"}}, memory);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the correction reaches B"));
    const auto correction = first_correction(a);
    auto decide = [&](const TempDir& dir, const char* change) {
        tool_ok(fmt::format("ledger apply {} {} {} {}", quoted_path(dir), correction, made[0], shell_quote(change)));
    };
    decide(a, R"({"decision":"deferred"})");
    decide(b, R"({"decision":"deferred"})");
    decide(b, R"({"decision":"declined"})");
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the decisions meet"));
    for (auto* dir : {&a, &b})
        EXPECT_EQ(json::dump(tool_sql(*dir, "SELECT commitment_id, decision FROM consequence_item")),
                  json::dump(json::Value::array({json::Value::array({made[0], "declined"})})));
    // The third device's approval is the later one: its commitment stands.
    const auto stands = take(stores, {{2, "approve"}}, memory, true)[2];
    for (int round = 0; round < 3; ++round)
        for (auto [x, y] : {std::pair{0, 2}, std::pair{2, 1}, std::pair{1, 0}})
            ASSERT_NO_FATAL_FAILURE(whole_session(*stores[x], *stores[y], fmt::format("round {}: {}-{}", round, x, y)));
    for (std::size_t i = 0; i < stores.size(); ++i) {
        SCOPED_TRACE(fmt::format("store {}", i));
        EXPECT_EQ(json::dump(tool_sql(*stores[i], "SELECT correction_id, commitment_id, decision FROM consequence_item")),
                  json::dump(json::Value::array({json::Value::array({correction, stands, "declined"})})));
        EXPECT_EQ(tool_ok(fmt::format("ledger review {} {}", quoted_path(*stores[i]), correction)),
                  tool_ok(fmt::format("ledger review {} {}", quoted_path(a), correction)));
    }
    every_device_holds(stores, stands, {0, 1, 0, 0, 1});
}

}  // namespace promise_links
}  // namespace tolvar::testing
