// Rows of a natural key (a chat's tag, an alias) made apart on paired
// stores between two syncs, by the tool's own verbs where they have one:
// each is one record that both devices end holding alike, every session
// between them goes on whole, and a chat made afterwards still travels. A row
// that must be refused is refused alone, named, and the rest of the session
// travels.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace made_apart {

constexpr const char* thread_id = "00000000-0000-4000-8000-0000000000a1";

json::Value sql(const TempDir& dir, const std::string& statement) {
    auto run = run_tool("sql " + shell_quote(dir.path().string()) + " " + shell_quote(statement));
    EXPECT_EQ(run.status, 0) << run.text;
    return run.json;
}

ToolRun pipe(const TempDir& a, const TempDir& b) {
    return run_tool("sync pipe " + shell_quote(a.path().string()) + " " + shell_quote(b.path().string()));
}

void set_tags(const TempDir& dir, const std::string& list) {
    auto run = run_tool("chat tags " + shell_quote(dir.path().string()) + " " + thread_id + list);
    ASSERT_EQ(run.status, 0) << run.text;
}

void add_alias(const TempDir& dir, const std::string& canonical, const std::string& made) {
    sql(dir, fmt::format("INSERT INTO person_alias (alias, canonical, created_at) VALUES ('sam', '{}', '{}')", canonical,
                         made));
}

// Every column of the rows these tests make, as one text to compare.
std::string natural_rows(const TempDir& dir) {
    return json::dump(sql(dir,
                          "SELECT (SELECT json_group_array(json_array(thread_id, tag, tag_key, created_at)) FROM (SELECT * "
                          "FROM thread_tag ORDER BY thread_id, tag_key)), (SELECT json_group_array(json_array(alias, "
                          "canonical, created_at)) FROM (SELECT * FROM person_alias ORDER BY alias))"));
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
    sql(from, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('" + id +
                  "', 'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole(pipe(from, to), label + ": the later chat"));
    EXPECT_EQ(sql(to, "SELECT title FROM thread WHERE id = '" + id + "'"), json::Value::parse(R"([["Later"]])")) << label;
}

TEST(MadeApart, ANaturalKeyMadeOnEachDeviceIsOneRecordAndEverySessionGoesOn) {
    struct Case {
        const char* name;
        void (*before)(TempDir& a);               // made and synced first
        void (*apart)(TempDir& a, TempDir& b);    // then, between two syncs
        const char* tags;                         // what both hold after
        const char* canonical;
    };
    const Case cases[] = {
        {"a tag taken off and put back", [](TempDir& a) { set_tags(a, " work"); },
         [](TempDir& a, TempDir&) {
             set_tags(a, "");
             set_tags(a, " work");
         },
         R"(["work"])", ""},
        {"one tag added on both", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             set_tags(a, " work");
             set_tags(b, " Work");
         },
         R"(["work"])", ""},
        {"one alias recorded on both", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(b, "Samuel", made_at(7));
             add_alias(a, "Samuel", made_at(3));
         },
         "[]", "Samuel"},
        // Further cases of the same kind.
        {"one alias recorded on both for two people", [](TempDir&) {},
         [](TempDir& a, TempDir& b) {
             add_alias(a, "Samuel", made_at(3));
             add_alias(b, "Samantha", made_at(9));
         },
         "[]", "Samantha"},
        {"a tag put back on one device and added on the other", [](TempDir& a) { set_tags(a, " work home"); },
         [](TempDir& a, TempDir& b) {
             set_tags(a, " home");
             set_tags(b, " home trip");
             set_tags(a, " home work");
         },
         R"(["home","trip","work"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b;
        sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                   "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        c.before(a);
        ASSERT_NO_FATAL_FAILURE(whole(pipe(a, b), "first sync"));
        const auto before = natural_rows(b);
        c.apart(a, b);
        // Each device holds its own row under the one key.
        ASSERT_NE(natural_rows(a), natural_rows(b));
        ASSERT_NE(natural_rows(a), before);
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole(pipe(a, b), fmt::format("round {} from A", round)));
            ASSERT_NO_FATAL_FAILURE(whole(pipe(b, a), fmt::format("round {} from B", round)));
        }
        EXPECT_EQ(natural_rows(a), natural_rows(b));
        EXPECT_EQ(json::dump(sql(a, std::string("SELECT json_group_array(tag_key) FROM (SELECT tag_key FROM thread_tag "
                                                "WHERE thread_id = '") +
                                        thread_id + "' ORDER BY tag_key)")[0][0]),
                  json::dump(json::Value(c.tags)));
        if (*c.canonical)
            EXPECT_EQ(sql(b, "SELECT canonical FROM person_alias WHERE alias = 'sam'"),
                      json::Value::array({json::Value::array({c.canonical})}));
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(a, b, "00000000-0000-4000-8000-0000000000b1", c.name));
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(b, a, "00000000-0000-4000-8000-0000000000b2", c.name));
        // And a removal after the merge still travels.
        set_tags(b, "");
        sql(a, "DELETE FROM person_alias");
        ASSERT_NO_FATAL_FAILURE(whole(pipe(a, b), "the removals"));
        for (auto* s : {&a, &b})
            EXPECT_EQ(natural_rows(*s), R"([["[]","[]"]])") << c.name;
    }
}

// Three devices in a line each add the one tag between syncs: all three end
// with one row, whichever order the sessions run in.
TEST(MadeApart, OneTagAddedOnThreeDevicesEndsAsOneRowOnEach) {
    TempDir stores[3];
    sql(stores[0], std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                       "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole(pipe(stores[0], stores[1]), "A-B"));
    ASSERT_NO_FATAL_FAILURE(whole(pipe(stores[1], stores[2]), "B-C"));
    set_tags(stores[0], " Work");
    set_tags(stores[1], " work");
    set_tags(stores[2], " WORK");
    for (int round = 0; round < 3; ++round)
        for (auto [x, y] : {std::pair{2, 1}, std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 2}})
            ASSERT_NO_FATAL_FAILURE(whole(pipe(stores[x], stores[y]), fmt::format("round {}: {}-{}", round, x, y)));
    EXPECT_EQ(natural_rows(stores[0]), natural_rows(stores[1]));
    EXPECT_EQ(natural_rows(stores[1]), natural_rows(stores[2]));
    EXPECT_EQ(sql(stores[2], "SELECT count(*) FROM thread_tag"), json::Value::parse("[[1]]"));
}

// A column set at insert that the two devices hold apart on a row of its own
// id (a message given another time on one of them): that row is refused
// alone and named, every other row of the session travels, and the next
// session does not fail on it again.
TEST(MadeApart, ARowWithAnotherInsertValueIsRefusedAloneAndTheRestTravels) {
    TempDir a, b;
    const std::string message = "00000000-0000-4000-8000-0000000000c1";
    sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
               "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    sql(a, "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('" + message + "', '" + thread_id +
               "', 'user', 'hello', '2026-12-01T10:00:01.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole(pipe(a, b), "first sync"));
    sql(b, "UPDATE message SET created_at = '2026-12-01T09:00:00.000Z' WHERE id = '" + message + "'");
    sql(a, "UPDATE message SET content = 'hello again' WHERE id = '" + message + "'");
    set_tags(a, " work");
    sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-0000000000b1', "
           "'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
    auto run = pipe(a, b);
    ASSERT_EQ(run.status, 0) << run.text;
    ASSERT_EQ(run.json["b"]["refused"].size(), 1u) << run.text;
    EXPECT_EQ(run.json["b"]["refused"][0]["pk"], message);
    EXPECT_NE(run.json["b"]["refused"][0]["reason"].get<std::string>().find("message.created_at is immutable"),
              std::string::npos)
        << run.text;
    EXPECT_FALSE(run.json["a"]["whole"].get<bool>()) << run.text;
    EXPECT_EQ(sql(b, "SELECT title FROM thread WHERE id = '00000000-0000-4000-8000-0000000000b1'"),
              json::Value::parse(R"([["Later"]])"));
    EXPECT_EQ(sql(b, "SELECT tag_key FROM thread_tag"), json::Value::parse(R"([["work"]])"));
    EXPECT_EQ(sql(b, "SELECT content FROM message"), json::Value::parse(R"([["hello"]])"));
    auto again = pipe(a, b);
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(again.json["b"]["refused"].size(), 0u) << again.text;
}

// A value unique in its table but not the row's key (a message's
// suggestion, by its sentence's place) made apart under two ids: each side
// refuses the other's row alone and names it, the rest of that session
// travels, and the sessions after it go on whole.
TEST(MadeApart, AUniqueValueMadeApartUnderTwoIdsIsRefusedAloneAndTheRestTravels) {
    TempDir a, b;
    const std::string message = "00000000-0000-4000-8000-0000000000c1";
    sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
               "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
    sql(a, "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('" + message + "', '" + thread_id +
               "', 'user', 'I will send Sam the report by Friday.', '2026-12-01T10:00:01.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole(pipe(a, b), "first sync"));
    auto suggest = [&](const TempDir& dir, const std::string& id, int second) {
        sql(dir, fmt::format("INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, what, to_whom, "
                             "state, created_at) VALUES ('{}', '{}', 0, 'I will send Sam the report by Friday.', "
                             "'send the report', 'Sam', 'pending', '{}')",
                             id, message, made_at(second)));
    };
    const std::string on_a = "00000000-0000-4000-8000-0000000000e1", on_b = "00000000-0000-4000-8000-0000000000e2";
    suggest(a, on_a, 2);
    suggest(b, on_b, 3);
    sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-0000000000b1', "
           "'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
    auto run = pipe(a, b);
    ASSERT_EQ(run.status, 0) << run.text;
    for (auto [side, pk] : {std::pair{"b", on_a}, std::pair{"a", on_b}}) {
        ASSERT_EQ(run.json[side]["refused"].size(), 1u) << run.text;
        EXPECT_EQ(run.json[side]["refused"][0]["pk"], pk) << run.text;
        EXPECT_NE(run.json[side]["refused"][0]["reason"].get<std::string>().find(
                      "commitment_suggestion.message_id, commitment_suggestion.ordinal"),
                  std::string::npos)
            << run.text;
    }
    EXPECT_EQ(sql(b, "SELECT title FROM thread WHERE id = '00000000-0000-4000-8000-0000000000b1'"),
              json::Value::parse(R"([["Later"]])"));
    for (const auto* dir : {&a, &b})
        EXPECT_EQ(sql(*dir, "SELECT count(*) FROM commitment_suggestion"), json::Value::parse("[[1]]"));
    ASSERT_NO_FATAL_FAILURE(whole(pipe(b, a), "the session after"));
    ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(b, a, "00000000-0000-4000-8000-0000000000b2", "after the refusal"));
}

}  // namespace made_apart
}  // namespace tolvar::testing
