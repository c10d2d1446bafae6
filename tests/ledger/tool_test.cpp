// The ledger seen from outside: tolvar-core ledger on an encrypted store,
// with each kill point ending the process after its commit (status 70), the
// store started again, and a retry answering the same result.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "json.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

const auto quote = shell_quote;

// Each call runs the tool as a separate process, so the only state carried from one to the next is
// what was written under dir. That is what makes a killed run followed by a new one a fair test of
// the store.
struct Tool {
    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string d = dir.path().string();

    // The verb comes before the store path and the other arguments after it, so {"done", id} in
    // the ledger area runs as ledger done, the directory, then the id. args must hold at least the
    // verb. A process that did not exit normally gives -1, which no test expects as a status.
    std::pair<int, json::Value> run(const std::string& area, const std::vector<std::string>& args, const std::string& env = "") {
        std::string line = area + " " + quote(args[0]) + " " + quote(d);
        for (std::size_t i = 1; i < args.size(); ++i) line += " " + quote(args[i]);
        auto r = run_tool(line, {.env = env});
        return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.json};
    }
    json::Value ok(const std::vector<std::string>& args, const std::string& env = "") {
        auto [status, value] = run("ledger", args, env);
        EXPECT_EQ(status, 0) << json::dump(value);
        return value;
    }
    // Anything but an object gives "", so a failed record shows up as an empty id rather than as
    // an error while reading the JSON.
    std::string record(const std::vector<std::string>& args) {
        auto v = ok(args);
        return v.is_object() ? v.value("commitmentId", "") : "";
    }
    // Queries go through the tool as well, because the store file is encrypted and plain SQLite
    // could not read it.
    json::Value sql(const std::string& statement) {
        auto r = run_tool("sql " + quote(d) + " " + quote(statement));
        EXPECT_FALSE(r.json.is_null()) << r.text;
        return r.json;
    }
    // Returns the first column of the first row. Text comes back bare and other values as JSON, so
    // a count of one is "1". No rows gives "", the same as an empty text would.
    std::string one(const std::string& statement) {
        auto rows = sql(statement);
        if (!rows.is_array() || rows.empty()) return "";
        const auto& v = rows[0][0];
        return v.is_string() ? v.get<std::string>() : json::dump(v);
    }
    // Ends at the kill point, starts the store again, then retries.
    void killed_then_retried(const std::vector<std::string>& args, const std::string& point) {
        // Status 70 shows that the process ended at the kill point and not through an ordinary
        // refusal. The startup run does not get the variable, so it cannot be stopped there. The
        // caller sends the same arguments again afterwards, and a failed ASSERT here leaves only
        // this helper, not the test.
        auto [status, value] = run("ledger", args, "TOLVAR_KILL_AT=" + point);
        ASSERT_EQ(status, 70) << point << " " << json::dump(value);
        ASSERT_EQ(WEXITSTATUS(run_tool("startup " + quote(d)).status), 0);
    }
};

TEST(LedgerTool, RecordsRepeatsAndRefusesOnAnEncryptedStore) {
    Tool t;
    auto id = t.record({"record", "Water plants", "Ann", "2025-01-06", "--repeat", "weekdays:3,1,3", "--request", "r1"});
    ASSERT_FALSE(id.empty());
    // The request key decides, not the content: a different commitment under r1 is answered with
    // the first id, and the count below stays at one.
    EXPECT_EQ(t.record({"record", "Other", "Bob", "2025-01-07", "--request", "r1"}), id);
    EXPECT_EQ(t.one("SELECT count(*) || ' ' || repeat FROM commitment"), "1 weekdays:1,3");
    // An unencrypted SQLite file starts with exactly these 15 characters.
    EXPECT_NE(read_file(t.dir / "tolvar.sqlite3").substr(0, 15), "SQLite format 3");

    auto [status, refusal] = t.run("ledger", {"record", "Pay", "4111 1111 1111 1111", "2025-01-06", "--request", "s"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(refusal, json::Value({{"kind", "tier1_rejected"}, {"class", "payment_card_number"}}));
    // The refusal is remembered under its request key. Repeating s with a harmless name gets the
    // same answer instead of a new commitment.
    EXPECT_EQ(t.run("ledger", {"record", "Pay", "Ann", "2025-01-06", "--request", "s"}).second, refusal);
    // The text is two values side by side, not eleven: one rejection record, then 1 because its
    // source document is NULL.
    EXPECT_EQ(t.one("SELECT count(*) || (source_document_id IS NULL) FROM rejection_record"), "11");

    auto weekly = t.record({"record", "Call", "Ann", "2025-01-06", "--repeat", "weekly"});
    t.ok({"direction", weekly, "owed_to_me"});
    // From 2025-01-06 the weekly steps are 01-13, 01-20 and 01-27; the first one past the as-of
    // date becomes the new open commitment. It also takes over the direction set above and uses
    // the first commitment's id as its series.
    t.ok({"done", weekly, "--as-of", "2025-01-20"});
    EXPECT_EQ(t.one("SELECT due_date || ' ' || origin || ' ' || series_id || ' ' || direction FROM commitment WHERE "
                    "status = 'open' AND repeat = 'weekly'"),
              "2025-01-27 repeat " + weekly + " owed_to_me");

    auto rent = t.record({"record", "Rent", "Ann", "2025-01-31", "--repeat", "monthly"});
    t.ok({"done", rent, "--as-of", "2025-02-01"});
    auto feb = t.one("SELECT id FROM commitment WHERE status = 'open' AND repeat = 'monthly'");
    EXPECT_EQ(t.one("SELECT due_date FROM commitment WHERE id = '" + feb + "'"), "2025-02-28");
    // The second step starts from the clamped 02-28, so the day of the month stays 28 and does not
    // return to 31.
    t.ok({"done", feb, "--as-of", "2025-02-28"});
    EXPECT_EQ(t.one("SELECT due_date FROM commitment WHERE status = 'open' AND repeat = 'monthly'"), "2025-03-28");
}

// Each verb that refuses a field says why, beside the field it names.
TEST(LedgerTool, ARefusedFieldIsAnsweredWithItsReason) {
    Tool t;
    auto id = t.record({"record", "Call", "Ann", "2025-01-06"});
    ASSERT_FALSE(id.empty());
    t.ok({"note", id, "mine"});
    // With two entries stored, undo-note 0 below is refused while notes exist, so the refusal
    // cannot come from an empty list.
    t.ok({"note", id, "said", "--assistant"});
    struct Case {
        std::vector<std::string> args;
        const char* field;
    };
    // The named field follows the cause. An edit that is valid JSON but not an object is blamed on
    // fields as a whole, while a wrong type inside the object is blamed on its own key, what.
    const Case cases[] = {
        {{"record", "Call", "Ann", "2025-01-06", "--repeat", "fortnightly"}, "repeat"},
        {{"undo-note", id, "0"}, "entry_index"},
        {{"undo-note", id, "first"}, "entry_index"},
        {{"edit", id, "[]"}, "fields"},
        {{"edit", id, R"({"what": 3})"}, "what"},
    };
    for (const auto& c : cases) {
        auto [status, refusal] = t.run("ledger", c.args);
        EXPECT_EQ(status, 1) << c.args[0];
        EXPECT_EQ(refusal.value("kind", ""), "invalid_commitment_field") << json::dump(refusal);
        EXPECT_EQ(refusal.value("field", ""), c.field) << json::dump(refusal);
        // Only the presence of a reason is checked, so its wording can change without breaking
        // this test.
        EXPECT_FALSE(refusal.value("reason", "").empty()) << json::dump(refusal);
    }
}

TEST(LedgerTool, EachKillPointLeavesItsCommitAndARetryRepeatsIt) {
    Tool t;
    auto memory = t.run("memory", {"remember", "Ann's party is on Friday", "--kind", "assertion", "--request", "m1"}).second.value("memoryId", "");
    auto version = t.one("SELECT current_version_id FROM memory WHERE id = '" + memory + "'");
    ASSERT_FALSE(version.empty());

    // Kept in a variable so the killed run and the retry send identical arguments, above all the
    // same request key.
    const std::vector<std::string> record = {"record", "Bring cake", "Ann", "2025-01-06", "--links", version, "--request", "k1"};
    t.killed_then_retried(record, "ledger::record::after_commit");
    // Read before the retry, so the row found here was committed by the process that was killed.
    // The retry must then answer this id and add no second row.
    auto id = t.one("SELECT id FROM commitment");
    EXPECT_EQ(t.one("SELECT count(*) FROM relies_on"), "1");
    EXPECT_EQ(t.record(record), id);
    EXPECT_EQ(t.one("SELECT count(*) FROM commitment"), "1");

    const std::vector<std::string> note = {"note", id, "Chocolate", "--request", "k2"};
    t.killed_then_retried(note, "ledger::add_note::after_commit");
    t.ok(note);
    // A retry that ran the verb again would append the note twice and make the length 2.
    EXPECT_EQ(t.one("SELECT json_array_length(note) FROM commitment"), "1");

    auto other = t.run("memory", {"remember", "Ann likes chocolate", "--kind", "assertion", "--request", "m2"}).second.value("memoryId", "");
    auto other_version = t.one("SELECT current_version_id FROM memory WHERE id = '" + other + "'");
    const std::vector<std::string> links = {"links", id, "--add", other_version, "--request", "k3"};
    t.killed_then_retried(links, "ledger::edit_links::after_commit");
    // The retry answers with the full list, the original link first and then the added one. Only
    // the added link is stored as manual.
    EXPECT_EQ(t.ok(links), json::Value({version, other_version}));
    EXPECT_EQ(t.one("SELECT count(*) FROM relies_on WHERE status = 'manual'"), "1");

    // Correcting the memory that the commitment links to creates a correction event and an open
    // operation at step saved, which the apply below has to finish.
    ASSERT_EQ(t.run("memory", {"correct", memory, "Ann's party is on Saturday", "--kind", "assertion", "--request", "m3"}).first, 0);
    auto correction = t.one("SELECT id FROM correction_event");
    EXPECT_EQ(t.one("SELECT last_completed_step FROM interrupted_operation"), "saved");
    // There is no request key here; the correction and commitment ids are the same in both runs,
    // and the single consequence item counted below shows that the retry added nothing.
    const std::vector<std::string> apply = {"apply", correction, id, "{\"decision\":\"approved\"}"};
    t.killed_then_retried(apply, "ledger::apply_change::after_commit");
    t.ok(apply);
    EXPECT_EQ(t.one("SELECT count(*) || decision FROM consequence_item"), "1approved");
    // The finished operation leaves no row behind, yet the review can still be opened and shows
    // the decision.
    EXPECT_EQ(t.one("SELECT count(*) FROM interrupted_operation"), "0");
    auto review = t.ok({"review", correction});
    EXPECT_EQ(review["items"][0]["decision"], "approved");
}

TEST(PeopleTool, ListsMergesOpensAndSplitsPeopleAsJson) {
    Tool t;
    t.record({"record", "Call", "Sam", "2025-01-06"});
    t.record({"record", "Lunch", "sam ", "2025-01-05"});
    t.record({"record", "Return the book", "Sammy", "2025-01-07"});
    auto [merged_status, merged] = t.run("people", {"merge", "Sammy", "Sam"});
    EXPECT_EQ(merged_status, 0);
    EXPECT_EQ(merged, "Sam");
    auto [list_status, list] = t.run("people", {"list"});
    EXPECT_EQ(list_status, 0);
    // Matching the exact text fixes the key order too. The three are Sam, "sam " and Sammy.
    EXPECT_EQ(json::dump(list), R"([{"name":"Sam","aliases":["Sammy"],"iOweOpen":3,"owedToMeOpen":0}])");
    auto [detail_status, page] = t.run("people", {"detail", "sammy"});
    EXPECT_EQ(detail_status, 0);
    ASSERT_TRUE(page.is_object()) << json::dump(page);
    EXPECT_EQ(page["name"], "Sam");
    ASSERT_EQ(page["iOwe"].size(), 3u);
    // Lunch was recorded second but is due first, on 2025-01-05. Its name keeps the trailing space
    // it was recorded with.
    EXPECT_EQ(page["iOwe"][0]["what"], "Lunch");
    EXPECT_EQ(page["iOwe"][0]["to_whom"], "sam ");
    auto [refused_status, refused] = t.run("people", {"merge", "Sam", "Sammy"});
    EXPECT_EQ(refused_status, 1);
    EXPECT_EQ(json::dump(refused),
              R"({"kind":"invalid_commitment_field","field":"into","reason":"a person cannot be merged into themselves"})");
    // A successful unmerge has nothing to report, so it answers JSON null with status 0. The alias
    // is found whatever its case.
    auto [split_status, split] = t.run("people", {"unmerge", "SAMMY"});
    EXPECT_EQ(split_status, 0);
    EXPECT_TRUE(split.is_null());
    EXPECT_EQ(t.one("SELECT count(*) FROM person_alias"), "0");
}

}  // namespace
}  // namespace tolvar::testing
