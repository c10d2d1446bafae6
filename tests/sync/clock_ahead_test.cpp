// Two paired stores, one of whose clocks ran days ahead and was put right:
// what it wrote meanwhile (chats, messages, tags and their removal, a
// commitment's notes, a chat's new title) reaches the other device at the
// next session, whichever device dials, both end holding the same rows, and
// a later change from the other device wins on both.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "records/checks.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace clock_ahead {

constexpr std::int64_t day_ms = 86'400'000;
constexpr const char* shared_chat = "00000000-0000-4000-8000-0000000000a1";

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sync on in both, a chat tagged `old` on both, and A's clock then two days
// ahead: every change A makes next is stamped so, as its app would stamp it.
struct AheadPair {
    TempDir a, b;
    std::int64_t ahead_ms = 0;
    bool a_dials = true;

    void SetUp() {
        for (const auto* dir : {&a, &b}) ASSERT_EQ(run_tool("sync enable " + quoted_path(*dir)).status, 0);
        tool_sql(a, fmt::format("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('{}', 'Plans', "
                                "'2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')",
                                shared_chat));
        tool_sql(a, fmt::format("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('{}', 'old', "
                                "'old', '2026-12-01T10:00:00.000Z')",
                                shared_chat));
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the chat reaches B"));
        ahead_ms = now_ms() + 2 * day_ms;
        tool_sql(a, fmt::format("UPDATE sync_clock SET hlc = {}", ahead_ms << 16));
    }
    std::string ahead_time(int ms_after = 0) const { return records::iso_time(ahead_ms + ms_after); }
    ToolRun pipe() const { return a_dials ? sync_pipe(a, b) : sync_pipe(b, a); }
    void whole(const ToolRun& run, const std::string& label) const {
        ASSERT_EQ(run.status, 0) << label << ": " << run.text;
        for (const char* side : {"a", "b"}) {
            EXPECT_TRUE(run.json[side]["whole"].get<bool>()) << label << ": " << run.text;
            EXPECT_EQ(run.json[side]["refused"].size(), 0u) << label << ": " << run.text;
        }
    }
};

// Every row and time the two devices are compared on.
const std::vector<std::string> compared = {
    "SELECT json_group_array(json_array(id, title, created_at)) FROM (SELECT * FROM thread ORDER BY id)",
    "SELECT json_group_array(json_array(id, thread_id, content, created_at)) FROM (SELECT * FROM message ORDER BY id)",
    "SELECT json_group_array(json_array(thread_id, tag_key, created_at)) FROM (SELECT * FROM thread_tag ORDER BY "
    "thread_id, tag_key)",
};

// A chat, a message in the shared chat and a tag on it, each made while the
// clock ran ahead and each carrying a time from then, and a tag taken off
// then: the first session after carries them all, each time within what
// the other device takes, the same on both.
TEST(ClockAhead, WhatWasMadeWhileTheClockRanAheadTravelsAtTheNextSessionTheSameOnBoth) {
    for (const bool a_dials : {true, false}) {
        SCOPED_TRACE(a_dials ? "A dials" : "A answers");
        AheadPair s;
        s.a_dials = a_dials;
        ASSERT_NO_FATAL_FAILURE(s.SetUp());
        tool_sql(s.a, fmt::format("INSERT INTO thread (id, title, created_at, updated_at) VALUES "
                                  "('00000000-0000-4000-8000-0000000000a2', 'Made ahead', '{0}', '{0}')",
                                  s.ahead_time()));
        tool_sql(s.a, fmt::format("INSERT INTO message (id, thread_id, role, content, created_at) VALUES "
                                  "('00000000-0000-4000-8000-0000000000b1', '{}', 'user', 'Said ahead', '{}')",
                                  shared_chat, s.ahead_time(1)));
        tool_sql(s.a, fmt::format("INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES ('{}', 'new', "
                                  "'new', '{}')",
                                  shared_chat, s.ahead_time(2)));
        tool_sql(s.a, fmt::format("DELETE FROM thread_tag WHERE thread_id = '{}' AND tag_key = 'old'", shared_chat));

        const auto first = s.pipe();
        ASSERT_NO_FATAL_FAILURE(s.whole(first, "the first session after the clock was put right"));
        const auto on_a = tool_values(s.a, compared);
        EXPECT_EQ(tool_values(s.b, compared), on_a);
        EXPECT_EQ(tool_sql(s.b, "SELECT count(*) FROM thread"), json::Value::parse("[[2]]"));
        EXPECT_EQ(tool_sql(s.b, "SELECT content FROM message"), json::Value::parse(R"([["Said ahead"]])"));
        EXPECT_EQ(tool_sql(s.b, "SELECT tag_key FROM thread_tag"), json::Value::parse(R"([["new"]])"));
        const auto bound = records::iso_time(now_ms() + records::max_ahead_ms);
        for (const auto* table : {"thread", "message", "thread_tag"})
            EXPECT_EQ(tool_sql(s.b, fmt::format("SELECT count(*) FROM {} WHERE created_at > '{}'", table, bound)),
                      json::Value::parse("[[0]]"))
                << table;
        const auto again = s.pipe();
        ASSERT_NO_FATAL_FAILURE(s.whole(again, "the session after"));
        EXPECT_EQ(again.json["a"]["sent"].get<int>(), 0) << again.text;
        EXPECT_EQ(again.json["b"]["sent"].get<int>(), 0) << again.text;
    }
}

// A chat renamed while the clock ran ahead, and renamed again on the other
// device: before the next session, the name given ahead stands on both as
// the later change it is taken for; after it, the other device's next name
// stands on both.
TEST(ClockAhead, AChangeFromThePeerAfterTheClockWasSetBackWinsOnBoth) {
    const auto title = "SELECT title FROM thread WHERE id = '00000000-0000-4000-8000-0000000000a1'";
    for (const bool b_renames_first : {false, true}) {
        SCOPED_TRACE(b_renames_first ? "B renames before the session" : "B renames after it");
        AheadPair s;
        ASSERT_NO_FATAL_FAILURE(s.SetUp());
        tool_sql(s.a, fmt::format("UPDATE thread SET title = 'Named ahead' WHERE id = '{}'", shared_chat));
        if (b_renames_first) tool_sql(s.b, fmt::format("UPDATE thread SET title = 'Named apart' WHERE id = '{}'", shared_chat));
        ASSERT_NO_FATAL_FAILURE(s.whole(s.pipe(), "the session that sets A's clock back"));
        EXPECT_EQ(tool_sql(s.b, title), tool_sql(s.a, title));
        EXPECT_EQ(tool_sql(s.a, title), json::Value::parse(R"([["Named ahead"]])"));

        tool_sql(s.b, fmt::format("UPDATE thread SET title = 'Named later' WHERE id = '{}'", shared_chat));
        ASSERT_NO_FATAL_FAILURE(s.whole(s.pipe(), "the session after B renames"));
        for (const auto* dir : {&s.a, &s.b}) EXPECT_EQ(tool_sql(*dir, title), json::Value::parse(R"([["Named later"]])"));
    }
}

// A commitment's note written while the clock ran ahead, among notes written
// before and after it and an undo of it: the list travels whole, the note
// from ahead stamped within what the other device takes, its undo still
// naming it, and both devices hold the same list.
TEST(ClockAhead, ANoteFromAheadTravelsWithTheRestOfItsListTheSameOnBoth) {
    AheadPair s;
    ASSERT_NO_FATAL_FAILURE(s.SetUp());
    const auto recorded = run_tool("ledger record " + quoted_path(s.a) + " 'Send the report' Ann 2027-01-15");
    ASSERT_EQ(recorded.status, 0) << recorded.text;
    const auto id = recorded.json["commitmentId"].get<std::string>();
    // Recorded at real time on A (its sync clock ahead stamps it): B's copy
    // comes only from the session below.
    const auto before = records::iso_time(now_ms() - 60'000);
    const auto list = json::Value::parse(fmt::format(
        R"([{{"added_at":"{0}","text":"Called Ann"}},{{"added_at":"{1}","text":"Sent a draft"}},)"
        R"({{"added_at":"{2}","text":"Asked Ben","by":"assistant"}},{{"added_at":"{3}","undoes":{{"added_at":"{2}","by":"assistant"}}}}])",
        before, s.ahead_time(), s.ahead_time(5), s.ahead_time(9)));
    tool_sql(s.a, fmt::format("UPDATE commitment SET note = '{}' WHERE id = '{}'", json::dump(list), id));

    ASSERT_NO_FATAL_FAILURE(s.whole(s.pipe(), "the session after the notes"));
    const auto note = fmt::format("SELECT note FROM commitment WHERE id = '{}'", id);
    const auto on_a = json::Value::parse(tool_sql(s.a, note)[0][0].get<std::string>());
    const auto on_b_rows = tool_sql(s.b, note);
    ASSERT_EQ(on_b_rows.size(), 1u);
    const auto on_b = json::Value::parse(on_b_rows[0][0].get<std::string>());
    // The same entries, whatever order each device keeps an entry's fields in.
    const auto entries = [](const json::Value& list) {
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(fmt::format("{}|{}|{}|{}", json::dump(e["added_at"]), e.contains("text") ? json::dump(e["text"]) : "",
                                      e.contains("by") ? json::dump(e["by"]) : "",
                                      e.contains("undoes") ? json::dump(e["undoes"]["added_at"]) : ""));
        return out;
    };
    ASSERT_TRUE(on_a.is_array());
    ASSERT_EQ(entries(on_b), entries(on_a));
    ASSERT_EQ(on_b.size(), 4u);
    const auto bound = records::iso_time(now_ms() + records::max_ahead_ms);
    std::map<std::string, std::string> stamp_of;
    std::string undone;
    for (const auto& entry : on_b) {
        const auto at = entry["added_at"].get<std::string>();
        EXPECT_LE(at, bound) << json::dump(entry);
        if (entry.contains("text")) stamp_of.emplace(entry["text"].get<std::string>(), at);
        else undone = entry["undoes"]["added_at"].get<std::string>();
    }
    ASSERT_EQ(stamp_of.size(), 3u) << json::dump(on_b);
    EXPECT_EQ(stamp_of["Called Ann"], before);
    EXPECT_NE(stamp_of["Sent a draft"], stamp_of["Asked Ben"]) << "each note keeps a stamp of its own";
    EXPECT_EQ(undone, stamp_of["Asked Ben"]) << json::dump(on_b);
}

}  // namespace clock_ahead
}  // namespace tolvar::testing
