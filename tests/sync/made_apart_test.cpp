// Rows of a natural key (a chat's tag, an alias) or of a value unique
// besides the key (a message's suggestion) made apart on paired stores
// between two syncs, by the tool's own verbs where they have one:
// each is one record that both devices end holding alike, every session
// between them goes on whole, and a chat made afterwards still travels. A row
// that must be refused is refused alone, named, and the rest of the session
// travels.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace made_apart {

constexpr const char* thread_id = "00000000-0000-4000-8000-0000000000a1";

void set_tags(const TempDir& dir, const std::string& list) {
    auto run = run_tool("chat tags " + shell_quote(dir.path().string()) + " " + thread_id + list);
    ASSERT_EQ(run.status, 0) << run.text;
}

// As the people's merge writes it: keyed by the store's own name_key().
void add_alias(const TempDir& dir, const std::string& canonical, const std::string& made,
               const std::string& alias = "sam") {
    tool_sql(dir, fmt::format("INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('{0}', '{1}', "
                         "'{2}', name_key('{0}'))",
                         alias, canonical, made));
}

// Every column of the rows these tests make, as one text to compare.
std::string natural_rows(const TempDir& dir) {
    return json::dump(tool_sql(dir,
                          "SELECT (SELECT json_group_array(json_array(thread_id, tag, tag_key, created_at)) FROM (SELECT * "
                          "FROM thread_tag ORDER BY thread_id, tag_key)), (SELECT json_group_array(json_array(alias_key, alias, "
                          "canonical, created_at)) FROM (SELECT * FROM person_alias ORDER BY alias_key))"));
}

std::string alias_rows(const TempDir& dir) {
    return json::dump(tool_sql(dir, "SELECT alias, canonical FROM person_alias ORDER BY alias_key"));
}

// What a store holds after a merge, read by one process (each costs more
// than what it reads): natural_rows(), the chat's tag keys as JSON text, and
// alias_rows().
struct Held {
    std::string natural, tags, aliases;
};
Held held(const TempDir& dir) {
    const auto v = tool_values(
        dir, {"SELECT json_group_array(json_array(thread_id, tag, tag_key, created_at)) FROM (SELECT * FROM thread_tag "
              "ORDER BY thread_id, tag_key)",
              "SELECT json_group_array(json_array(alias_key, alias, canonical, created_at)) FROM (SELECT * FROM "
              "person_alias ORDER BY alias_key)",
              std::string("SELECT json_group_array(tag_key) FROM (SELECT tag_key FROM thread_tag WHERE thread_id = '") +
                  thread_id + "' ORDER BY tag_key)",
              "SELECT json_group_array(json_array(alias, canonical)) FROM (SELECT alias, canonical FROM person_alias "
              "ORDER BY alias_key)"});
    const auto aliases = json::parse(v[3].is_string() ? v[3].get<std::string>() : "");
    EXPECT_TRUE(aliases) << json::dump(v[3]);
    return {json::dump(json::Value::array({json::Value::array({v[0], v[1]})})), v[2].is_string() ? v[2].get<std::string>() : "",
            aliases ? json::dump(*aliases) : ""};
}

// A session that went through, refused nothing and cut nothing, both ways.
void whole(const ToolRun& run, const std::string& label) {
    ASSERT_EQ(run.status, 0) << label << ": " << run.text;
    for (const char* side : {"a", "b"}) {
        EXPECT_TRUE(run.json[side]["whole"].get<bool>()) << label << ": " << run.text;
        EXPECT_EQ(run.json[side]["refused"].size(), 0u) << label << ": " << run.text;
    }
}

std::string made_at(int second) { return fmt::format("2026-12-01T10:00:{:02}.000Z", second); }

// A chat made on `from` after the merge reaches `to`.
void a_later_chat_travels(const TempDir& from, const TempDir& to, const std::string& id, const std::string& label) {
    tool_sql(from, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('" + id +
                  "', 'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(from, to), label + ": the later chat"));
    EXPECT_EQ(tool_sql(to, "SELECT title FROM thread WHERE id = '" + id + "'"), json::Value::parse(R"([["Later"]])")) << label;
}

// One chat with one message that makes a promise, made on the first store
// and synced down the line, so each device may then suggest from it.
void a_promise_on_every_device(const std::vector<TempDir>& stores, const std::string& message) {
    tool_sql(stores[0], std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                            "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    tool_sql(stores[0], "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('" + message + "', '" +
                            thread_id + "', 'user', 'I will send Sam the report by Friday.', '2026-12-01T10:00:01.000Z')");
    for (std::size_t i = 1; i < stores.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[i - 1], stores[i]), "first sync"));
}

TEST(MadeApart, ANaturalKeyMadeOnEachDeviceIsOneRecordAndEverySessionGoesOn) {
    struct Case {
        const char* name;
        void (*before)(TempDir& a);               // made and synced first
        void (*apart)(TempDir& a, TempDir& b);    // then, between two syncs
        const char* tags;                         // what both hold after
        const char* aliases;                      // [[alias, canonical]] both hold after
    };
    const Case cases[] = {
        {"a tag taken off and put back", [](TempDir& a) { set_tags(a, " work"); },
         [](TempDir& a, TempDir&) {
             set_tags(a, "");
             set_tags(a, " work");
         },
         R"(["work"])", "[]"},
        {"one tag added on both", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             set_tags(a, " work");
             set_tags(b, " Work");
         },
         R"(["work"])", "[]"},
        {"one alias recorded on both", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(b, "Samuel", made_at(7));
             add_alias(a, "Samuel", made_at(3));
         },
         "[]", R"([["sam","Samuel"]])"},
        // Further cases of the same kind.
        {"one alias recorded on both for two people", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(a, "Samuel", made_at(3));
             add_alias(b, "Samantha", made_at(9));
         },
         "[]", R"([["sam","Samantha"]])"},
        {"a tag put back on one device and added on the other", [](TempDir& a) { set_tags(a, " work home"); },
         [](TempDir& a, TempDir& b) {
             set_tags(a, " home");
             set_tags(b, " home trip");
             set_tags(a, " home work");
         },
         R"(["home","trip","work"])", "[]"},
        // One alias typed in another letter case on each device: the
        // spelling made first stands on both, whichever device made it.
        {"one alias in two letter cases, the earlier on A", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(a, "Samuel", made_at(3), "Sam");
             add_alias(b, "Samuel", made_at(7), "sam");
         },
         "[]", R"([["Sam","Samuel"]])"},
        {"one alias in two letter cases, the earlier on B", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(a, "Samuel", made_at(9), "SAM");
             add_alias(b, "Samuel", made_at(2), "sam");
         },
         "[]", R"([["sam","Samuel"]])"},
        // The spelling is kept apart from whom it names: the earliest
        // spelling, and the person named last.
        {"one alias in two letter cases for two people", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(a, "Samuel", made_at(3), "Sam");
             add_alias(b, "Samantha", made_at(9), "sAm");
         },
         "[]", R"([["Sam","Samantha"]])"},
        // Outside ASCII, which SQLite's own case rules leave apart, made at
        // one moment: the lesser spelling by bytes stands.
        {"one alias in two letter cases outside ASCII at one moment", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(b, "Olaf", made_at(5), "\xC3\xB6laf");
             add_alias(a, "Olaf", made_at(5), "\xC3\x96LAF");
         },
         "[]", "[[\"\xC3\x96LAF\",\"Olaf\"]]"},
    };
    for (const auto& c : cases)
        for (const bool a_first : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {} first", c.name, a_first ? "A" : "B"));
            TempDir a, b;
            tool_sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                       "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
            c.before(a);
            ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(a, b), "first sync"));
            const auto before = natural_rows(b);
            c.apart(a, b);
            // Each device holds its own row under the one key.
            const auto apart_on_a = natural_rows(a);
            ASSERT_NE(apart_on_a, natural_rows(b));
            ASSERT_NE(apart_on_a, before);
            TempDir& first = a_first ? a : b;
            TempDir& second = a_first ? b : a;
            for (int round = 0; round < 2; ++round) {
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(first, second), fmt::format("round {} from the first", round)));
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(second, first), fmt::format("round {} from the second", round)));
            }
            const auto on_a = held(a), on_b = held(b);
            EXPECT_EQ(on_a.natural, on_b.natural);
            EXPECT_EQ(on_a.tags, c.tags);
            for (const auto* s : {&on_a, &on_b}) EXPECT_EQ(s->aliases, c.aliases);
            ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(a, b, "00000000-0000-4000-8000-0000000000b1", c.name));
            ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(b, a, "00000000-0000-4000-8000-0000000000b2", c.name));
            // And a removal after the merge still travels.
            set_tags(b, "");
            tool_sql(a, "DELETE FROM person_alias");
            ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(a, b), "the removals"));
            for (auto* s : {&a, &b})
                EXPECT_EQ(natural_rows(*s), R"([["[]","[]"]])") << c.name;
        }
}

// Three devices in a line each add the one tag, and the one alias in a
// letter case of its own, between syncs: all three end with one row of each,
// the alias in the spelling made first, whichever order the sessions run in.
TEST(MadeApart, OneTagOrAliasAddedOnThreeDevicesEndsAsOneRowOnEach) {
    using Order = std::vector<std::pair<int, int>>;
    const Order orders[] = {{{2, 1}, {1, 0}, {0, 1}, {1, 2}}, {{0, 1}, {1, 2}, {2, 1}, {1, 0}}};
    for (const auto& order : orders) {
        SCOPED_TRACE(fmt::format("sessions first between {} and {}", order[0].first, order[0].second));
        TempDir stores[3];
        tool_sql(stores[0], std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                           "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[0], stores[1]), "A-B"));
        ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[1], stores[2]), "B-C"));
        set_tags(stores[0], " Work");
        set_tags(stores[1], " work");
        set_tags(stores[2], " WORK");
        add_alias(stores[0], "Samuel", made_at(8), "SAM");
        add_alias(stores[1], "Samuel", made_at(6), "Sam");
        add_alias(stores[2], "Samuel", made_at(4), "sAm");
        for (int round = 0; round < 3; ++round)
            for (auto [x, y] : order)
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[x], stores[y]), fmt::format("round {}: {}-{}", round, x, y)));
        EXPECT_EQ(natural_rows(stores[0]), natural_rows(stores[1]));
        EXPECT_EQ(natural_rows(stores[1]), natural_rows(stores[2]));
        EXPECT_EQ(tool_sql(stores[2], "SELECT count(*) FROM thread_tag"), json::Value::parse("[[1]]"));
        EXPECT_EQ(alias_rows(stores[0]), R"([["sAm","Samuel"]])");
    }
}

// A column set at insert that the two devices hold apart on a row of its own
// id (a message given another time on one of them): that row is refused
// alone and named, every other row of the session travels, and the next
// session does not fail on it again.
TEST(MadeApart, ARowWithAnotherInsertValueIsRefusedAloneAndTheRestTravels) {
    TempDir a, b;
    const std::string message = "00000000-0000-4000-8000-0000000000c1";
    tool_sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
               "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    tool_sql(a, "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('" + message + "', '" + thread_id +
               "', 'user', 'hello', '2026-12-01T10:00:01.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(a, b), "first sync"));
    tool_sql(b, "UPDATE message SET created_at = '2026-12-01T09:00:00.000Z' WHERE id = '" + message + "'");
    tool_sql(a, "UPDATE message SET content = 'hello again' WHERE id = '" + message + "'");
    set_tags(a, " work");
    tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-0000000000b1', "
           "'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
    auto run = sync_pipe(a, b);
    ASSERT_EQ(run.status, 0) << run.text;
    ASSERT_EQ(run.json["b"]["refused"].size(), 1u) << run.text;
    EXPECT_EQ(run.json["b"]["refused"][0]["pk"], message);
    EXPECT_NE(run.json["b"]["refused"][0]["reason"].get<std::string>().find("message.created_at is immutable"),
              std::string::npos)
        << run.text;
    EXPECT_FALSE(run.json["a"]["whole"].get<bool>()) << run.text;
    EXPECT_EQ(tool_sql(b, "SELECT title FROM thread WHERE id = '00000000-0000-4000-8000-0000000000b1'"),
              json::Value::parse(R"([["Later"]])"));
    EXPECT_EQ(tool_sql(b, "SELECT tag_key FROM thread_tag"), json::Value::parse(R"([["work"]])"));
    EXPECT_EQ(tool_sql(b, "SELECT content FROM message"), json::Value::parse(R"([["hello"]])"));
    // Not offered again, it is still named on both sides while it stands.
    auto again = sync_pipe(a, b);
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(again.json["a"]["sent"], 0) << again.text;
    EXPECT_EQ(again.json["b"]["refused"], run.json["b"]["refused"]) << again.text;
    EXPECT_EQ(again.json["a"]["refused_there"], run.json["a"]["refused_there"]) << again.text;
}

// A value unique in its table but not the row's key (a message's
// suggestion, by its sentence's place) made apart under several ids: every
// device ends holding the least id alone, the others deleted everywhere, every
// session goes on whole, and a later change of the row that stands travels.
TEST(MadeApart, AUniqueValueMadeApartUnderSeveralIdsEndsAsTheLeastIdOnEveryDevice) {
    const std::string message = "00000000-0000-4000-8000-0000000000c1";
    const std::string e1 = "00000000-0000-4000-8000-0000000000e1", e2 = "00000000-0000-4000-8000-0000000000e2",
                      e3 = "00000000-0000-4000-8000-0000000000e3";
    struct Case {
        std::string name;
        std::vector<std::string> made;               // the id each store makes, in store order
        std::vector<std::pair<int, int>> sessions;   // one round, run three times
        int decides = -1;                            // the store that dismisses its own before syncing
    };
    const Case cases[] = {
        {"the lesser id on the device that starts", {e1, e2}, {{0, 1}}},
        {"the lesser id on the device that answers", {e2, e1}, {{0, 1}}},
        {"the lesser id made second, the other device starting", {e2, e1}, {{1, 0}}},
        {"three devices in a line, the least in the middle", {e3, e1, e2}, {{0, 1}, {1, 2}}},
        {"three devices in a line, the least at an end", {e2, e3, e1}, {{2, 1}, {1, 0}}},
        // Decided where its copy gives way: the decision stands with the row
        // that does, on both sides of the pair and down the line.
        {"dismissed on the device whose copy gives way, which starts", {e2, e1}, {{0, 1}}, 0},
        {"dismissed on the device whose copy gives way, which answers", {e1, e2}, {{0, 1}}, 1},
        {"dismissed at one end of a line, the least at the other", {e3, e2, e1}, {{0, 1}, {1, 2}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TempDir> stores(c.made.size());
        ASSERT_NO_FATAL_FAILURE(a_promise_on_every_device(stores, message));
        for (std::size_t i = 0; i < stores.size(); ++i)
            tool_sql(stores[i], fmt::format("INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, what, "
                                       "to_whom, state, created_at) VALUES ('{}', '{}', 0, 'I will send Sam the report "
                                       "by Friday.', 'send the report', 'Sam', 'pending', '{}')",
                                       c.made[i], message, made_at(static_cast<int>(2 + i))));
        const std::string dismiss = "UPDATE commitment_suggestion SET state = 'dismissed', sentence = NULL, what = NULL, "
                                    "to_whom = NULL, decided_at = '" + made_at(30) + "'";
        if (c.decides >= 0) tool_sql(stores[c.decides], dismiss);
        for (int round = 0; round < 3; ++round)
            for (auto [x, y] : c.sessions)
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[x], stores[y]), fmt::format("round {}: {}-{}", round, x, y)));
        const auto least = *std::min_element(c.made.begin(), c.made.end());
        for (const auto& store : stores) {
            const auto v = tool_values(store, {"SELECT json_group_array(json_array(id, state)) FROM commitment_suggestion",
                                               "SELECT count(*) FROM sync_tomb WHERE tbl = 'commitment_suggestion'"});
            EXPECT_EQ(v[0], fmt::format(R"([["{}","{}"]])", least, c.decides >= 0 ? "dismissed" : "pending"));
            EXPECT_EQ(v[1], c.made.size() - 1);
        }
        if (c.decides >= 0) continue;
        // The row that stands is the record: deciding it on the device whose
        // own row gave way reaches the rest.
        const auto loser_store = std::find_if(c.made.begin(), c.made.end(), [&](const auto& id) { return id != least; }) -
                                 c.made.begin();
        tool_sql(stores[loser_store], dismiss);
        for (int round = 0; round < 2; ++round)
            for (auto [x, y] : c.sessions)
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[x], stores[y]), fmt::format("after: {}-{}", x, y)));
        for (const auto& store : stores)
            EXPECT_EQ(tool_sql(store, "SELECT state FROM commitment_suggestion"), json::Value::parse(R"([["dismissed"]])"));
        ASSERT_NO_FATAL_FAILURE(
            a_later_chat_travels(stores.back(), stores[stores.size() - 2], "00000000-0000-4000-8000-0000000000b2", c.name));
    }
}

// One message's suggestion made apart and decided on each device before
// they meet, by the tool's own verbs: each approval made a commitment of its
// own, and every device ends holding one commitment for the promise, the
// same on each: the later approval's, an approval standing over a dismissal,
// with what was changed later on the one that gave way carried onto it; the
// others are removed everywhere with their texts, and every session goes on.
TEST(MadeApart, ASuggestionApprovedApartEndsAsOneCommitmentOnEveryDevice) {
    const std::string message = "00000000-0000-4000-8000-0000000000c1";
    const std::string e1 = "00000000-0000-4000-8000-0000000000e1", e2 = "00000000-0000-4000-8000-0000000000e2",
                      e3 = "00000000-0000-4000-8000-0000000000e3";
    struct Step {
        int store;
        const char* act;  // approve, dismiss, edit, note, cancel or forget that store's own
    };
    struct Case {
        std::string name;
        std::vector<std::string> made;               // the suggestion id each store makes
        std::vector<Step> steps;                     // in the order taken, before any sync
        std::vector<std::pair<int, int>> sessions;   // one round, run three times
        int stands;                                  // the store whose commitment stands
        std::string what;                            // what it says after
        std::string status = "open";                 // "deleted": none is left live
        int made_after = -1;                         // the store that makes its copy after the steps
    };
    const auto said = [](int store) { return fmt::format("send the report ({})", store); };
    const Case cases[] = {
        {"both approve, the copy that stands first", {e1, e2}, {{0, "approve"}, {1, "approve"}}, {{0, 1}}, 1, said(1)},
        {"both approve, the copy that gives way first, the other device starting", {e1, e2},
         {{1, "approve"}, {0, "approve"}}, {{1, 0}}, 0, said(0)},
        {"one approves, the other declines after", {e1, e2}, {{0, "approve"}, {1, "dismiss"}}, {{0, 1}}, 0, said(0)},
        {"one declines, the other approves after", {e1, e2}, {{0, "dismiss"}, {1, "approve"}}, {{1, 0}}, 1, said(1)},
        {"both approve, then the one giving way is edited", {e1, e2}, {{0, "approve"}, {1, "approve"}, {0, "edit"}},
         {{0, 1}}, 1, "send the final report"},
        {"both approve, then the one that stands is edited", {e1, e2}, {{0, "approve"}, {1, "approve"}, {1, "edit"}},
         {{0, 1}}, 1, "send the final report"},
        {"one approves and cancels, the other approves before the cancel", {e2, e1},
         {{0, "approve"}, {1, "approve"}, {0, "cancel"}}, {{0, 1}}, 1, said(1), "cancelled"},
        {"three devices in a line, each approves", {e3, e1, e2}, {{0, "approve"}, {1, "approve"}, {2, "approve"}},
         {{0, 1}, {1, 2}}, 2, said(2)},
        {"three devices in a line, the ends approve and the middle declines last", {e2, e3, e1},
         {{0, "approve"}, {2, "approve"}, {1, "dismiss"}}, {{0, 1}, {1, 2}}, 2, said(2)},
        // Decided before the copy that stands was made: a decision outranks
        // a pending copy made later, whichever device starts.
        {"approved on the copy giving way before the other was made", {e2, e1}, {{0, "approve"}}, {{0, 1}}, 0, said(0),
         "open", 1},
        {"approved on the copy giving way before the other was made, that device answering", {e2, e1}, {{0, "approve"}},
         {{1, 0}}, 0, said(0), "open", 1},
        // A note written on the one giving way joins the one that stands.
        {"both approve, then the one giving way takes a note", {e1, e2}, {{0, "approve"}, {1, "approve"}, {0, "note"}},
         {{0, 1}}, 1, said(1)},
        // A forget is the copy's latest decision: whichever was forgotten,
        // the promise ends forgotten on every device, in either order of
        // sync, the copy forgotten last being the one the suggestion names.
        {"both approve, then the one giving way is forgotten", {e1, e2}, {{0, "approve"}, {1, "approve"}, {0, "forget"}},
         {{0, 1}}, 0, "", "deleted"},
        {"both approve, then the one giving way is forgotten, the other device starting", {e1, e2},
         {{0, "approve"}, {1, "approve"}, {0, "forget"}}, {{1, 0}}, 0, "", "deleted"},
        {"both approve, then the one that stands is forgotten", {e1, e2}, {{0, "approve"}, {1, "approve"}, {1, "forget"}},
         {{0, 1}}, 1, "", "deleted"},
        {"three devices in a line, each approves, then an end giving way is forgotten", {e3, e1, e2},
         {{0, "approve"}, {1, "approve"}, {2, "approve"}, {0, "forget"}}, {{0, 1}, {1, 2}}, 0, "", "deleted"},
        {"three devices in a line, each approves, then the middle is forgotten, the far end syncing first", {e3, e1, e2},
         {{0, "approve"}, {1, "approve"}, {2, "approve"}, {1, "forget"}}, {{1, 2}, {0, 1}}, 1, "", "deleted"},
        // A forget outlasts what the other device did to its own copy after.
        {"both approve, then both are forgotten", {e1, e2},
         {{0, "approve"}, {1, "approve"}, {0, "forget"}, {1, "forget"}}, {{0, 1}}, 1, "", "deleted"},
        {"both approve, the one giving way is forgotten, then the other is edited", {e1, e2},
         {{0, "approve"}, {1, "approve"}, {0, "forget"}, {1, "edit"}}, {{0, 1}}, 0, "", "deleted"},
        {"both approve, the one giving way is edited, then the other is forgotten", {e1, e2},
         {{0, "approve"}, {1, "approve"}, {0, "edit"}, {1, "forget"}}, {{1, 0}}, 1, "", "deleted"},
        {"three devices in a ring, each approves, then two ends are forgotten", {e3, e1, e2},
         {{0, "approve"}, {1, "approve"}, {2, "approve"}, {0, "forget"}, {2, "forget"}}, {{0, 1}, {1, 2}, {2, 0}}, 2, "",
         "deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TempDir> stores(c.made.size());
        ASSERT_NO_FATAL_FAILURE(a_promise_on_every_device(stores, message));
        const auto make = [&](std::size_t i) {
            tool_sql(stores[i], fmt::format("INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, what, "
                                       "to_whom, state, created_at) VALUES ('{}', '{}', 0, 'I will send Sam the report "
                                       "by Friday.', 'send the report', 'Sam', 'pending', '{}')",
                                       c.made[i], message, made_at(static_cast<int>(2 + i))));
        };
        for (std::size_t i = 0; i < stores.size(); ++i)
            if (static_cast<int>(i) != c.made_after) make(i);
        std::vector<std::string> made(stores.size());   // the commitment each store's approval made
        for (const auto& step : c.steps) {
            const auto& dir = stores[step.store];
            const std::string act = step.act;
            const std::string place = shell_quote(dir.path().string());
            ToolRun run;
            if (act == "approve") {
                run = run_tool("chat approve " + place + " " + c.made[step.store] + " " + shell_quote(said(step.store)) +
                               " Sam 2027-03-01");
                if (run.status == 0) made[step.store] = run.json["commitmentId"].get<std::string>();
            } else if (act == "dismiss") {
                run = run_tool("chat dismiss " + place + " " + c.made[step.store]);
            } else if (act == "note") {
                run = run_tool("ledger note " + place + " " + made[step.store] + " " + shell_quote("ask Sam about the slides"));
            } else if (act == "edit") {
                run = run_tool("ledger edit " + place + " " + made[step.store] + " " +
                               shell_quote(R"({"what":"send the final report"})"));
            } else if (act == "forget") {
                run = run_tool("memory forget " + place + " commitment " + made[step.store]);
            } else {
                run = run_tool("ledger cancel " + place + " " + made[step.store]);
            }
            ASSERT_EQ(run.status, 0) << act << " on " << step.store << ": " << run.text;
        }
        if (c.made_after >= 0) make(static_cast<std::size_t>(c.made_after));
        const auto approvals = std::count_if(made.begin(), made.end(), [](const auto& id) { return !id.empty(); });
        for (int round = 0; round < 3; ++round)
            for (auto [x, y] : c.sessions)
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[x], stores[y]), fmt::format("round {}: {}-{}", round, x, y)));
        const auto least = *std::min_element(c.made.begin(), c.made.end());
        const std::string every = "SELECT json_group_array(json_array(id, what, to_whom, due_date, status, note, origin)) "
                                  "FROM (SELECT * FROM commitment ORDER BY id)";
        const bool forgotten = c.status == "deleted";
        const bool noted = std::any_of(c.steps.begin(), c.steps.end(), [](const Step& s) { return s.act == std::string("note"); });
        std::string every_on_first;
        for (std::size_t i = 0; i < stores.size(); ++i) {
            SCOPED_TRACE(fmt::format("store {}", i));
            // Read by one process: each costs more than what it reads.
            const auto v = tool_values(
                stores[i],
                {"SELECT json_group_array(json_array(id, what, status)) FROM commitment WHERE status != 'deleted'",
                 "SELECT count(*) FROM commitment WHERE status = 'deleted' AND what IS NULL AND to_whom IS NULL AND "
                 "due_date IS NULL",
                 "SELECT json_group_array(json_array(id, state, commitment_id)) FROM commitment_suggestion", every,
                 "SELECT count(*) FROM commitment WHERE status != 'deleted' AND note LIKE '%ask Sam about the slides%'"});
            EXPECT_EQ(v[0], forgotten ? "[]" : fmt::format(R"([["{}","{}","{}"]])", made[c.stands], c.what, c.status));
            EXPECT_EQ(v[1], forgotten ? approvals : approvals - 1);
            EXPECT_EQ(v[2], fmt::format(R"([["{}","approved","{}"]])", least, made[c.stands]));
            if (i == 0) every_on_first = json::dump(v[3]);
            else EXPECT_EQ(json::dump(v[3]), every_on_first);
            EXPECT_EQ(v[4], noted ? 1 : 0);
        }
        // The commitment that stands is the record: changed on a device whose
        // own gave way, or where none was made, it reaches the rest.
        if (c.status != "open") continue;
        const int other = c.stands == 0 ? 1 : 0;
        auto edited = run_tool("ledger edit " + shell_quote(stores[other].path().string()) + " " + made[c.stands] + " " +
                               shell_quote(R"({"what":"send the report and the slides"})"));
        ASSERT_EQ(edited.status, 0) << edited.text;
        for (int round = 0; round < 2; ++round)
            for (auto [x, y] : c.sessions)
                ASSERT_NO_FATAL_FAILURE(whole(sync_pipe(stores[x], stores[y]), fmt::format("after: {}-{}", x, y)));
        for (const auto& store : stores)
            EXPECT_EQ(tool_sql(store, "SELECT what FROM commitment WHERE status != 'deleted'"),
                      json::Value::parse(R"([["send the report and the slides"]])"));
    }
}

}  // namespace made_apart
}  // namespace tolvar::testing
