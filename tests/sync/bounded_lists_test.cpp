// Lists that each device keeps within a bound (a commitment's notes, a
// chat's tags), filled on two paired stores apart and then synced through
// whole sessions: both end with the same items by the rule both apply, the
// session's answer names what was left out, and later changes still travel.
// The entries of a note list from elsewhere are held to the ledger's own
// rules, field by field.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "records/checks.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace bounded_lists {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr const char* thread_id = "00000000-0000-4000-8000-0000000000f1";

ToolRun tool(const std::string& verb, const TempDir& dir, const std::string& rest) {
    return run_tool(verb + " " + shell_quote(dir.path().string()) + " " + rest);
}

// Each store holds the one commitment.
std::string note_of(const TempDir& dir) {
    auto rows = tool_sql(dir, "SELECT note FROM commitment");
    return rows.size() == 1 && rows[0][0].is_string() ? rows[0][0].get<std::string>() : std::string();
}

std::set<std::string> tags_of(const TempDir& dir) {
    std::set<std::string> out;
    for (const auto& row : tool_sql(dir, std::string("SELECT tag_key FROM thread_tag WHERE thread_id = '") + thread_id + "'"))
        out.insert(row[0].get<std::string>());
    return out;
}

// A tag made at second `second` of the chat's day.
std::string add_tag_sql(const std::string& tag, int second) {
    return fmt::format("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('{}', '{}', '{}', "
                       "'2026-12-01T10:{:02}:{:02}.000Z')",
                       thread_id, tag, tag, second / 60, second % 60);
}

// Both stores hold one commitment and one chat, paired and synced once.
struct PairedStores {
    TempDir a, b;
    std::string commitment;

    void SetUp() {
        auto recorded = tool("ledger record", a, "'Send the report' Ann 2027-01-15");
        ASSERT_EQ(recorded.status, 0) << recorded.text;
        commitment = recorded.json["commitmentId"].get<std::string>();
        tool_sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                   "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        auto first = sync_pipe(a, b);
        ASSERT_EQ(first.status, 0) << first.text;
        ASSERT_EQ(tool_sql(b, "SELECT what FROM commitment"), json::Value::parse(R"([["Send the report"]])"));
    }
};

TEST(BoundedLists, TwoFullListsSyncedEndTheSameOnBothDevicesAndLaterChangesTravel) {
    PairedStores s;
    ASSERT_NO_FATAL_FAILURE(s.SetUp());
    // Turn about, so each side's notes are spread among the other's.
    for (int i = 0; i < 15; ++i)
        for (auto* dir : {&s.a, &s.b}) {
            const std::string text = (dir == &s.a ? "A" : "B") + std::to_string(i) + " " + std::string(9'000, 'n');
            auto added = tool("ledger note", *dir, s.commitment + " " + shell_quote(text));
            ASSERT_EQ(added.status, 0) << added.text;
        }
    // All of A's tags made before B's: the earliest twenty are A's twelve
    // and B's first eight.
    for (int i = 0; i < 12; ++i) tool_sql(s.a, add_tag_sql("a" + std::to_string(i), i));
    for (int i = 0; i < 12; ++i) tool_sql(s.b, add_tag_sql("b" + std::to_string(i), 60 + i));

    std::vector<json::Value> answers;
    for (int round = 0; round < 3; ++round) {
        auto run = sync_pipe(s.a, s.b);
        ASSERT_EQ(run.status, 0) << run.text;
        answers.push_back(run.json);
    }

    // The same notes on both, within the bound, earliest first, no stamp twice.
    const auto notes = note_of(s.a);
    EXPECT_EQ(notes, note_of(s.b));
    EXPECT_LE(notes.size(), records::max_note_list_bytes);
    auto list = json::parse(notes);
    ASSERT_TRUE(list && list->is_array());
    EXPECT_GE(list->size(), 20u);
    EXPECT_LT(list->size(), 30u);
    std::set<std::string> stamps;
    for (const auto& e : *list) EXPECT_TRUE(stamps.insert(e["added_at"].get<std::string>()).second);

    // The same twenty tags on both: the earliest twelve of A, then B's first eight.
    const auto tags = tags_of(s.a);
    EXPECT_EQ(tags, tags_of(s.b));
    EXPECT_EQ(tags.size(), 20u);
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(tags.contains("a" + std::to_string(i))) << i;

    // The first round names what it left out, on the side that held it, and
    // says it was not whole; the later rounds carry nothing new and are whole.
    const auto& first = answers[0];
    std::size_t notes_here = 0, tags_here = 0;
    for (const char* side : {"a", "b"}) {
        EXPECT_FALSE(first[side]["whole"].get<bool>()) << first.dump();
        for (const auto& l : first[side]["left_out"]) {
            if (!l["held_here"].get<bool>()) continue;
            (l["column"] == "tag" ? tags_here : notes_here) += 1;
        }
    }
    EXPECT_EQ(tags_here, 4u) << first.dump();
    // A names B's four later tags it left out, though it never held them.
    std::set<std::string> left_on_a;
    for (const auto& l : first["a"]["left_out"])
        if (l["column"] == "tag") left_on_a.insert(l["item"].get<std::string>());
    EXPECT_EQ(left_on_a, (std::set<std::string>{"b8", "b9", "b10", "b11"})) << first.dump();
    EXPECT_EQ(first["a"]["refused"].size(), 0u) << first.dump();
    EXPECT_EQ(notes_here, 30u - list->size()) << first.dump();
    // Each side names its own: the last notes it wrote, B the tags it gave way.
    for (const char* side : {"a", "b"})
        for (const auto& l : first[side]["left_out"]) {
            if (!l["held_here"].get<bool>()) continue;
            const auto item = l["item"].get<std::string>();
            if (l["column"] == "tag") EXPECT_EQ(std::string(side) + item[0], "bb") << l.dump();
            else EXPECT_NE(item.find(std::string("\"") + (side[0] == 'a' ? 'A' : 'B') + "14 "), std::string::npos) << l.dump();
        }
    EXPECT_TRUE(answers[2]["a"]["whole"].get<bool>()) << answers[2].dump();
    EXPECT_TRUE(answers[2]["b"]["whole"].get<bool>()) << answers[2].dump();

    // The status of the peer said so after the round that cut, in a sentence
    // the page reads back; a whole round clears it.
    const auto status = tool("sql", s.b, shell_quote("SELECT last_error FROM sync_peer"));
    EXPECT_EQ(status.json, json::Value::parse("[[null]]")) << status.text;

    // A change of the commitment's other fields still travels, and the full
    // list still takes a short note locally, which reaches the other side.
    auto edited = tool("ledger edit", s.a, s.commitment + " " + shell_quote(R"({"what":"Send the final report"})"));
    ASSERT_EQ(edited.status, 0) << edited.text;
    auto noted = tool("ledger note", s.b, s.commitment + " 'Sent a draft'");
    ASSERT_EQ(noted.status, 0) << noted.text;
    auto after = sync_pipe(s.a, s.b);
    ASSERT_EQ(after.status, 0) << after.text;
    EXPECT_TRUE(after.json["a"]["whole"].get<bool>()) << after.text;
    EXPECT_TRUE(after.json["b"]["whole"].get<bool>()) << after.text;
    EXPECT_EQ(tool_sql(s.b, "SELECT what FROM commitment"), json::Value::parse(R"([["Send the final report"]])"));
    EXPECT_EQ(note_of(s.a), note_of(s.b));
    EXPECT_NE(note_of(s.a).find("Sent a draft"), std::string::npos);
}

TEST(BoundedLists, ARoundThatCutsRowsSaysSoInThePeersStatus) {
    PairedStores s;
    ASSERT_NO_FATAL_FAILURE(s.SetUp());
    for (int i = 0; i < 12; ++i) tool_sql(s.a, add_tag_sql("a" + std::to_string(i), i));
    for (int i = 0; i < 12; ++i) tool_sql(s.b, add_tag_sql("b" + std::to_string(i), 60 + i));
    auto run = sync_pipe(s.a, s.b);
    ASSERT_EQ(run.status, 0) << run.text;
    // B gave four of its own tags way: its status names them; A left four
    // of B's out and says how many.
    auto of_b = tool_sql(s.b, "SELECT last_error FROM sync_peer")[0][0].get<std::string>();
    EXPECT_TRUE(of_b.starts_with("Some changes did not sync: 0 refused, 4 left out of full lists. Left out here: "))
        << of_b;
    for (int i = 8; i < 12; ++i) EXPECT_NE(of_b.find("\"b" + std::to_string(i) + "\""), std::string::npos) << of_b;
    auto of_a = tool_sql(s.a, "SELECT last_error FROM sync_peer")[0][0].get<std::string>();
    EXPECT_EQ(of_a, "Some changes did not sync: 0 refused, 4 left out of full lists.");
}

// A row the peer refused is named to the device that made it, in the
// session's answer and in its status, on every session while it stands;
// once the row is sound again (its stored note list taken by the next
// note, its text edited) it travels and is no longer named.
TEST(BoundedLists, ARowThePeerRefusedIsNamedOnTheDeviceThatMadeItAndTravelsOnceSound) {
    struct Case {
        const char* what;
        const char* spoil;  // run on A's store
        std::vector<std::pair<const char*, std::string>> mend;  // ledger verbs on A, after the commitment's id
    };
    const Case cases[] = {
        {"a note list whose stamp is no time", R"(UPDATE commitment SET note = '[{"added_at":"zzzz","text":"x"}]')",
         {{"ledger note", "'Called Ann'"}, {"ledger edit", shell_quote(R"({"what":"Send the final report"})")}}},
        {"a text with a bell in it", "UPDATE commitment SET what = 'Send the' || char(7) || ' report'",
         {{"ledger edit", shell_quote(R"({"what":"Send the final report"})")}}},
        {"a person's name with a direction mark", "UPDATE commitment SET to_whom = 'Ann' || char(8238)",
         {{"ledger edit", shell_quote(R"({"to_whom":"Ann", "what":"Send the final report"})")}}},
    };
    for (const auto& c : cases) {
        PairedStores s;
        ASSERT_NO_FATAL_FAILURE(s.SetUp());
        tool_sql(s.a, c.spoil);
        auto run = sync_pipe(s.a, s.b);
        ASSERT_EQ(run.status, 0) << c.what << ": " << run.text;
        const auto& a = run.json["a"];
        EXPECT_FALSE(a["whole"].get<bool>()) << c.what << ": " << run.text;
        ASSERT_EQ(a["refused_there"].size(), 1u) << c.what << ": " << run.text;
        EXPECT_EQ(a["refused_there"][0]["tbl"], "commitment") << c.what;
        EXPECT_EQ(a["refused_there"][0]["pk"], s.commitment) << c.what;
        EXPECT_EQ(a["refused_there"][0]["reason"], run.json["b"]["refused"][0]["reason"]) << c.what;
        EXPECT_EQ(a["refused_there_count"], 1) << c.what;
        EXPECT_EQ(run.json["b"]["refused"].size(), 1u) << c.what << ": " << run.text;
        EXPECT_EQ(run.json["b"]["refused_there_count"], 0) << c.what;
        EXPECT_EQ(tool_sql(s.a, "SELECT last_error FROM sync_peer")[0][0],
                  "Some changes did not sync: 0 refused, 0 left out of full lists. Refused by the other device: 1.")
            << c.what;
        EXPECT_EQ(tool_sql(s.b, "SELECT last_error FROM sync_peer")[0][0],
                  "Some changes did not sync: 1 refused, 0 left out of full lists.")
            << c.what;
        EXPECT_EQ(tool_sql(s.b, "SELECT what, to_whom FROM commitment"), json::Value::parse(R"([["Send the report","Ann"]])"))
            << c.what;

        // B pulls A's whole log again, as a change of what syncs makes it do:
        // the version refused is neither sent nor refused again, nor counted
        // in B's ack, yet both persons are still told of it, on this session
        // and every later one, while it stands.
        tool_sql(s.b, "UPDATE sync_peer SET pulled_seq = 0");
        for (int session = 0; session < 2; ++session) {
            auto again = sync_pipe(s.a, s.b);
            ASSERT_EQ(again.status, 0) << c.what << ": " << again.text;
            EXPECT_FALSE(again.json["a"]["whole"].get<bool>()) << c.what << ": " << again.text;
            EXPECT_FALSE(again.json["b"]["whole"].get<bool>()) << c.what << ": " << again.text;
            EXPECT_EQ(again.json["b"]["refused"], run.json["b"]["refused"]) << c.what << ": " << again.text;
            EXPECT_EQ(again.json["a"]["refused_there"], run.json["a"]["refused_there"]) << c.what << ": " << again.text;
            EXPECT_EQ(again.json["a"]["refused_there_count"], 1) << c.what;
            EXPECT_EQ(tool_sql(s.a, "SELECT last_error FROM sync_peer")[0][0],
                      "Some changes did not sync: 0 refused, 0 left out of full lists. Refused by the other device: 1.")
                << c.what;
            EXPECT_EQ(tool_sql(s.b, "SELECT last_error FROM sync_peer")[0][0],
                      "Some changes did not sync: 1 refused, 0 left out of full lists.")
                << c.what;
        }
        EXPECT_EQ(tool_sql(s.b, "SELECT what, to_whom FROM commitment"), json::Value::parse(R"([["Send the report","Ann"]])"))
            << c.what;

        for (const auto& [verb, rest] : c.mend) {
            auto mended = tool(verb, s.a, s.commitment + " " + rest);
            ASSERT_EQ(mended.status, 0) << c.what << ": " << mended.text;
        }
        auto after = sync_pipe(s.a, s.b);
        ASSERT_EQ(after.status, 0) << c.what << ": " << after.text;
        EXPECT_TRUE(after.json["a"]["whole"].get<bool>()) << c.what << ": " << after.text;
        EXPECT_TRUE(after.json["b"]["whole"].get<bool>()) << c.what << ": " << after.text;
        EXPECT_EQ(tool_sql(s.b, "SELECT what, to_whom FROM commitment"),
                  json::Value::parse(R"([["Send the final report","Ann"]])"))
            << c.what;
        EXPECT_EQ(note_of(s.a), note_of(s.b)) << c.what;
        EXPECT_EQ(tool_sql(s.a, "SELECT last_error FROM sync_peer"), json::Value::parse("[[null]]")) << c.what;
        EXPECT_EQ(tool_sql(s.b, "SELECT last_error FROM sync_peer"), json::Value::parse("[[null]]")) << c.what;
    }
}

// A tag A takes from B and gives way, later in the same session, to an
// earlier one of B's was never A's: only B, which held it, names it to its
// person. (A dials, so it takes B's rows first.) Each row: how many chats B
// makes between its two tags, which puts them in one batch or in two.
TEST(BoundedLists, ATagTakenAndGivenWayInOneSessionIsNamedOnlyWhereItWasHeld) {
    for (int between : {0, 300}) {
        PairedStores s;
        ASSERT_NO_FATAL_FAILURE(s.SetUp());
        for (int i = 0; i < 19; ++i) tool_sql(s.a, add_tag_sql(fmt::format("a{:02}", i), 40 + i));
        tool_sql(s.b, add_tag_sql("late", 59));
        tool_sql(s.b, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                             "INSERT INTO thread (id, title, created_at, updated_at) SELECT "
                             "printf('00000000-0000-4000-8000-%012d', i), 'Other', '2026-12-01T10:00:00.000Z', "
                             "'2026-12-01T10:00:00.000Z' FROM n WHERE {} > 0",
                             between, between));
        tool_sql(s.b, add_tag_sql("early", 1));
        auto run = sync_pipe(s.a, s.b);
        ASSERT_EQ(run.status, 0) << between << ": " << run.text;

        auto wanted = std::set<std::string>{"early"};
        for (int i = 0; i < 19; ++i) wanted.insert(fmt::format("a{:02}", i));
        EXPECT_EQ(tags_of(s.a), wanted) << between;
        EXPECT_EQ(tags_of(s.b), wanted) << between;
        EXPECT_EQ(tool_sql(s.a, "SELECT count(*) FROM thread")[0][0], between + 1) << between;
        using Named = std::vector<std::pair<std::string, bool>>;
        auto named = [&](const char* side) {
            Named out;
            for (const auto& l : run.json[side]["left_out"])
                out.emplace_back(l["item"].get<std::string>(), l["held_here"].get<bool>());
            return out;
        };
        EXPECT_EQ(named("a"), (Named{{"late", false}})) << between << ": " << run.text;
        EXPECT_EQ(named("b"), (Named{{"late", true}})) << between << ": " << run.text;
        EXPECT_EQ(tool_sql(s.a, "SELECT last_error FROM sync_peer")[0][0],
                  "Some changes did not sync: 0 refused, 1 left out of full lists.")
            << between;
        EXPECT_EQ(tool_sql(s.b, "SELECT last_error FROM sync_peer")[0][0],
                  "Some changes did not sync: 0 refused, 1 left out of full lists. Left out here: \"late\".")
            << between;
    }
}

// The tag editor saves a chat's whole set: a save that keeps a tag keeps its
// row, so a paired device loses none of them and the earliest stay the
// earliest. Each row: what A saves, then what B saves, after both hold t0–t19.
TEST(BoundedLists, SavingTheTagsAgainKeepsThemOnBothDevices) {
    auto set = [](int from, int to, std::vector<std::string> extra = {}) {
        std::string out;
        for (int i = from; i < to; ++i) out += " t" + std::to_string(i);
        for (auto& e : extra) out += " " + e;
        return out;
    };
    struct Case {
        std::string on_a, on_b;
        std::set<std::string> want;
    };
    std::set<std::string> all, nineteen_and_c1, nineteen;
    for (int i = 0; i < 20; ++i) all.insert("t" + std::to_string(i));
    nineteen = all;
    nineteen.erase("t19");
    nineteen_and_c1 = nineteen;
    nineteen_and_c1.insert("c1");
    const std::vector<Case> cases = {
        {set(0, 20), "", all},
        {"", set(0, 19, {"c1"}), nineteen_and_c1},
        {set(0, 20), set(0, 19, {"c1"}), nineteen_and_c1},
        {set(0, 19), set(0, 20), nineteen},
    };
    for (const auto& c : cases) {
        PairedStores s;
        ASSERT_NO_FATAL_FAILURE(s.SetUp());
        ASSERT_EQ(tool("chat tags", s.a, std::string(thread_id) + set(0, 20)).status, 0);
        ASSERT_EQ(sync_pipe(s.a, s.b).status, 0);
        ASSERT_EQ(tags_of(s.b), all);
        const auto made = tool_sql(s.a, "SELECT tag_key, created_at FROM thread_tag WHERE tag_key = 't0'");
        if (!c.on_a.empty()) { ASSERT_EQ(tool("chat tags", s.a, std::string(thread_id) + c.on_a).status, 0) << c.on_a; }
        if (!c.on_b.empty()) { ASSERT_EQ(tool("chat tags", s.b, std::string(thread_id) + c.on_b).status, 0) << c.on_b; }
        for (int round = 0; round < 2; ++round) {
            auto run = sync_pipe(s.a, s.b);
            ASSERT_EQ(run.status, 0) << run.text;
        }
        EXPECT_EQ(tags_of(s.a), c.want) << c.on_a << " | " << c.on_b;
        EXPECT_EQ(tags_of(s.b), c.want) << c.on_a << " | " << c.on_b;
        EXPECT_EQ(tool_sql(s.a, "SELECT tag_key, created_at FROM thread_tag WHERE tag_key = 't0'"), made)
            << "a tag kept keeps when it was made";
    }
}

// A page of changes from A whose commitment row carries the given note
// list, applied to B.
struct NotePage {
    PairedStores s;
    std::string id_a;
    json::Value page;

    void SetUp() {
        s.SetUp();
        auto added = tool("ledger note", s.a, s.commitment + " 'Called Ann'");
        ASSERT_EQ(added.status, 0) << added.text;
        id_a = tool_sql(s.a, "SELECT value FROM device_link_pref WHERE key = 'device_id'")[0][0].get<std::string>();
        const auto id_b = tool_sql(s.b, "SELECT value FROM device_link_pref WHERE key = 'device_id'")[0][0].get<std::string>();
        page = tool("sync changes", s.a, "0 " + id_b).json;
    }
    ToolRun apply_with(const json::Value& notes) {
        json::Value sent = page;
        sent["items"] = json::Value::array();
        for (auto item : page["items"])
            if (item["row"]["tbl"] == "commitment") {
                item["row"]["lanes"]["note"]["cols"]["note"] = json::dump(notes);
                sent["items"].push_back(item);
            }
        EXPECT_EQ(sent["items"].size(), 1u);
        write_file(s.b / "page.json", json::dump(sent));
        return tool("sync apply", s.b, id_a + " " + shell_quote((s.b / "page.json").string()));
    }
};

TEST(BoundedLists, EveryFieldOfANoteFromElsewherePassesTheLedgersRules) {
    NotePage p;
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    const auto before = note_of(p.s.b);
    const std::string ahead = records::iso_time(now_ms() + 2 * 86'400'000LL);
    const std::string ok = "2026-12-01T10:00:00.000Z", later = "2026-12-01T10:05:00.000Z";
    auto note = [](json::Value at, json::Value extra = json::Value::object()) {
        json::Value e = extra;
        e["added_at"] = std::move(at);
        if (!e.contains("text") && !e.contains("undoes")) e["text"] = "hello";
        return e;
    };
    struct Case {
        const char* what;
        json::Value list;
    };
    const Case cases[] = {
        {"a stamp that is no time", json::Value::array({note("zzzz")})},
        {"a date without its time", json::Value::array({note("2026-12-01")})},
        {"a year past four digits", json::Value::array({note("+99999-01-01T00:00:00.000Z")})},
        {"a number for a stamp", json::Value::array({note(1767225600000LL)})},
        {"a stamp a day ahead", json::Value::array({note(ahead)})},
        {"two entries with one stamp", json::Value::array({note(ok), note(ok, {{"text", "again"}})})},
        {"an author of no set", json::Value::array({note(ok, {{"by", "martian"}})})},
        {"a text and an undo at once",
         json::Value::array({note(ok, {{"text", ""}, {"undoes", {{"added_at", ok}, {"by", "assistant"}}}})})},
        {"an empty text", json::Value::array({note(ok, {{"text", "  "}})})},
        {"a field no note has", json::Value::array({note(ok, {{"colour", "red"}})})},
        {"an undo whose note's stamp is no time",
         json::Value::array({note(ok, {{"undoes", {{"added_at", "soon"}, {"by", "assistant"}}}})})},
        {"an undo by the person", json::Value::array({note(ok, {{"undoes", {{"added_at", ok}, {"by", "person"}}}})})},
        {"an undo of its own stamp", json::Value::array({note(ok, {{"undoes", {{"added_at", ok}, {"by", "assistant"}}}})})},
        {"an undo by index, as an older build wrote it",
         json::Value::array({note(ok, {{"by", "assistant"}}), note(later, {{"undoes", 0}})})},
        {"a note sharing the stamp of the note an undo names",
         json::Value::array({note(ok, {{"by", "assistant"}}),
                             note(later, {{"undoes", {{"added_at", ok}, {"by", "assistant"}}}}),
                             note(ok, {{"text", "beside the undone note"}})})},
    };
    for (const auto& c : cases) {
        auto applied = p.apply_with(c.list);
        ASSERT_EQ(applied.status, 0) << c.what << ": " << applied.text;
        EXPECT_EQ(applied.json["refused"], 1) << c.what << ": " << applied.text;
        EXPECT_EQ(applied.json["applied"], 0) << c.what << ": " << applied.text;
        EXPECT_EQ(note_of(p.s.b), before) << c.what;
    }
    // Nothing refused moved the clock of the list: the next local note is
    // stamped now, not after a stamp from the future.
    auto added = tool("ledger note", p.s.b, p.s.commitment + " 'Later'");
    ASSERT_EQ(added.status, 0) << added.text;
    auto list = json::parse(note_of(p.s.b));
    ASSERT_TRUE(list && !list->empty());
    const auto last = records::parse_time(list->back()["added_at"].get<std::string>());
    ASSERT_TRUE(last);
    EXPECT_LE(*last, now_ms() + 1'000);
}

// A note's stamp is held to the day ahead any change from elsewhere is: two
// minutes within it the note is taken, two minutes past it the row is
// refused and the list left as it was.
TEST(BoundedLists, ANotesStampIsTakenWithinADayAheadAndRefusedPastIt) {
    constexpr std::int64_t minute = 60'000;
    for (const bool past : {false, true}) {
        SCOPED_TRACE(past ? "past the day" : "within it");
        NotePage p;
        ASSERT_NO_FATAL_FAILURE(p.SetUp());
        const auto before = note_of(p.s.b);
        const std::string at = records::iso_time(now_ms() + records::max_ahead_ms + (past ? 2 : -2) * minute);
        auto applied = p.apply_with(json::Value::array({{{"added_at", at}, {"text", "hello"}}}));
        ASSERT_EQ(applied.status, 0) << applied.text;
        EXPECT_EQ(applied.json["refused"], past ? 1 : 0) << applied.text;
        EXPECT_EQ(applied.json["applied"], past ? 0 : 1) << applied.text;
        if (past) EXPECT_EQ(note_of(p.s.b), before);
        else EXPECT_NE(note_of(p.s.b).find(at), std::string::npos);
    }
}

// A peer that still holds a list past its bound (as a store merged before
// lists were bounded may): its row is taken with the list cut by the same
// rule, and its other changes with it.
TEST(BoundedLists, AListPastItsBoundFromElsewhereIsCutAndTheRowsOtherChangesTaken) {
    NotePage p;
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    json::Value list = json::Value::array();
    for (int i = 0; i < 30; ++i)
        list.push_back({{"added_at", fmt::format("2026-12-01T10:{:02}:00.000Z", i)},
                        {"text", fmt::format("{:02} {}", i, std::string(9'000, 'n'))}});
    ASSERT_GT(json::dump(list).size(), records::max_note_list_bytes);
    // An edit of the text, stamped after what B holds.
    for (auto& item : p.page["items"])
        if (item["row"]["tbl"] == "commitment") {
            auto& text = item["row"]["lanes"]["text"];
            text["cols"]["what"] = "Send the report today";
            text["hlc"] = std::to_string(std::stoll(text["hlc"].get<std::string>()) + (1000 << 16));
        }
    auto applied = p.apply_with(list);
    ASSERT_EQ(applied.status, 0) << applied.text;
    EXPECT_EQ(applied.json["refused"], 0) << applied.text;
    EXPECT_EQ(applied.json["applied"], 1) << applied.text;
    EXPECT_EQ(applied.json["left_out"].size(), 2u) << applied.text;
    EXPECT_EQ(tool_sql(p.s.b, "SELECT what FROM commitment"), json::Value::parse(R"([["Send the report today"]])"));
    const auto held = note_of(p.s.b);
    EXPECT_LE(held.size(), records::max_note_list_bytes);
    EXPECT_NE(held.find("\"27 n"), std::string::npos);
    EXPECT_EQ(held.find("\"28 n"), std::string::npos);
}

TEST(BoundedLists, AnUndoFromElsewhereIsKeptAsAnUndo) {
    NotePage p;
    ASSERT_NO_FATAL_FAILURE(p.SetUp());
    const std::string said = "2026-12-01T10:00:00.000Z", undone = "2026-12-01T10:05:00.000Z";
    json::Value list = json::Value::array(
        {json::Value{{"added_at", said}, {"by", "assistant"}, {"text", "Ann prefers mornings"}},
         json::Value{{"added_at", undone}, {"undoes", {{"added_at", said}, {"by", "assistant"}}}}});
    auto applied = p.apply_with(list);
    ASSERT_EQ(applied.status, 0) << applied.text;
    EXPECT_EQ(applied.json["refused"], 0) << applied.text;
    EXPECT_EQ(applied.json["applied"], 1) << applied.text;
    auto held = json::parse(note_of(p.s.b));
    ASSERT_TRUE(held && held->is_array()) << note_of(p.s.b);
    bool marker = false;
    for (const auto& e : *held)
        if (e["added_at"] == undone) {
            marker = true;
            EXPECT_FALSE(e.contains("text")) << e.dump();
            EXPECT_EQ(e["undoes"], list[1]["undoes"]) << e.dump();
        }
    EXPECT_TRUE(marker) << note_of(p.s.b);
    // The undone note is no longer the one to undo: there is none.
    auto undo = tool("ledger undo-note", p.s.b, p.s.commitment + " 0");
    EXPECT_NE(undo.status, 0) << undo.text;
}

}  // namespace bounded_lists
}  // namespace tolvar::testing
