// Notes and history: the stored list's exact form, who may be undone and
// when, replays, a broken stored list, and the history's order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "ledger/commitments.h"
#include "ledger/fixture.h"
#include "ledger/notes.h"

namespace tolvar::testing {
namespace {

using namespace ledger;

struct Notes {
    LedgerStore s;
    std::string id = s.record("Call", "2025-01-06");

    Result<> person(const std::string& text, const std::string& request = "") {
        return s.call([&](db::Connection& c) { return add_note(c, id, text, request.empty() ? s.fresh_request() : request); });
    }
    Result<> assistant(const std::string& text) {
        return s.call([&](db::Connection& c) { return add_assistant_note(c, id, text, s.fresh_request()); });
    }
    Result<> undo(std::int64_t index, const std::string& request = "") {
        return s.call([&](db::Connection& c) { return undo_note(c, id, index, request.empty() ? s.fresh_request() : request); });
    }
    json::Value list() { return json::parse(s.text("SELECT note FROM commitment WHERE id = '" + id + "'")).value(); }
};

TEST(LedgerNotes, TheListIsCompactSortedAndOnlyGrows) {
    Notes n;
    n.s.exec("UPDATE commitment SET note = '   '");
    ASSERT_TRUE(n.person("Bring cake", "p1"));
    ASSERT_TRUE(n.person("Something else", "p1"));  // replayed: nothing added
    ASSERT_TRUE(n.assistant("Ann prefers mornings"));
    const auto stored = n.s.text("SELECT note FROM commitment");
    const auto at = n.list()[0]["added_at"].get<std::string>();
    const auto at2 = n.list()[1]["added_at"].get<std::string>();
    EXPECT_EQ(stored, "[{\"added_at\":\"" + at + "\",\"text\":\"Bring cake\"},{\"added_at\":\"" + at2 +
                          "\",\"by\":\"assistant\",\"text\":\"Ann prefers mornings\"}]");
    EXPECT_EQ(n.s.text("SELECT group_concat(changed_by || ':' || new_value) FROM (SELECT * FROM commitment_history "
                       "ORDER BY rowid)"),
              "person:Bring cake,assistant:Ann prefers mornings");
    EXPECT_EQ(n.person("   ", "blank").error(), CoreError(errors::EmptyContent{}));
    EXPECT_EQ(n.s.count("SELECT count(*) FROM request_outcome WHERE request_id = 'blank'"), 0);

    // Notes go on done commitments, not on deleted or missing ones.
    ASSERT_TRUE(n.s.call([&](db::Connection& c) { return mark_done(c, n.id); }));
    EXPECT_TRUE(n.person("After it was done"));
    n.s.exec("UPDATE commitment SET status = 'deleted', what = NULL, to_whom = NULL, due_date = NULL");
    EXPECT_EQ(n.person("gone").error(), CoreError(errors::UnknownCommitment{n.id}));
}

// A list holding a note from a clock ahead: what is added here takes this
// device's own time, never the moment just after that note (which another
// device holding the list would take too), and joins the list in stamp
// order, as the list merged elsewhere holds it; no two entries share one.
TEST(LedgerNotes, EntriesAfterANoteFromAheadTakeTheirOwnTimeInStampOrder) {
    Notes n;
    const auto ahead = n.s.text("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+60 seconds')");
    n.s.exec("UPDATE commitment SET note = json_array(json_object('added_at', '" + ahead +
             "', 'by', 'assistant', 'text', 'ahead'))");
    ASSERT_TRUE(n.assistant("mine"));
    ASSERT_TRUE(n.person("yours"));
    ASSERT_TRUE(n.assistant("again"));
    // The note from ahead stays the latest in force, as on every device.
    EXPECT_FALSE(n.undo(2));
    ASSERT_TRUE(n.undo(3));
    const auto list = n.list();
    ASSERT_EQ(list.size(), 5u) << json::dump(list);
    std::set<std::string> stamps;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto at = list[i]["added_at"].get<std::string>();
        stamps.insert(at);
        if (i > 0) { EXPECT_LT(list[i - 1]["added_at"].get<std::string>(), at) << json::dump(list); }
    }
    EXPECT_EQ(stamps.size(), list.size());
    EXPECT_EQ(list[list.size() - 1]["text"], "ahead") << json::dump(list);
    EXPECT_EQ(list[2]["text"], "again") << json::dump(list);
}

TEST(LedgerNotes, OnlyTheLatestAssistantNoteInForceCanBeUndone) {
    Notes n;
    ASSERT_TRUE(n.person("mine"));
    ASSERT_TRUE(n.assistant("first"));
    ASSERT_TRUE(n.assistant("second"));
    // Refused naming the field and why, with the one index that would do.
    auto not_target = [&](std::int64_t index, const char* only) {
        auto r = n.undo(index);
        const auto* e = r ? nullptr : r.error().as<errors::InvalidCommitmentField>();
        ASSERT_TRUE(e) << index;
        EXPECT_EQ(e->field, "entry_index") << index;
        EXPECT_NE(e->reason.find(only), std::string::npos) << index << ": " << e->reason;
    };
    for (std::int64_t index : {0, 1, -1, 3, 99}) not_target(index, "index 2");
    ASSERT_TRUE(n.undo(2, "u1"));
    ASSERT_TRUE(n.undo(1, "u1"));  // replayed: nothing appended
    EXPECT_EQ(n.list().size(), 4u);
    // The marker names the note by its stamp and author, not by its place.
    EXPECT_EQ(n.list()[3]["undoes"], (json::Value{{"added_at", n.list()[2]["added_at"]}, {"by", "assistant"}}));
    for (std::int64_t index : {2, 3}) not_target(index, "index 1");
    ASSERT_TRUE(n.undo(1));
    EXPECT_EQ(n.list()[4]["undoes"], (json::Value{{"added_at", n.list()[1]["added_at"]}, {"by", "assistant"}}));
    not_target(0, "no note of the assistant's is left");
    EXPECT_EQ(n.s.text("SELECT group_concat(new_value || changed_by) FROM commitment_history WHERE field = 'note_undone'"),
              "2person,1person");
}

// A merge of two devices' lists puts another device's notes among these, so
// a note's place moves; the marker still undoes its own note and no other.
// A marker of the older form, by index, still reads.
TEST(LedgerNotes, AnUndoHoldsWhenAMergeMovesItsNote) {
    auto note = [](const char* at, const char* text) {
        return json::Value{{"added_at", at}, {"by", "assistant"}, {"text", text}};
    };
    auto marker = [](const char* at, const char* undone_at, const char* by = "assistant") {
        return json::Value{{"added_at", at}, {"undoes", json::Value{{"added_at", undone_at}, {"by", by}}}};
    };
    struct Case {
        json::Value list;
        std::optional<std::int64_t> target;
    };
    const Case cases[] = {
        // Another device's note, older, merged in before ours: ours moved from 0 to 1.
        {json::Value::array({note("2026-03-01T08:00:00.000Z", "theirs"), note("2026-03-01T09:00:00.000Z", "ours"),
                             marker("2026-03-02T09:00:00.000Z", "2026-03-01T09:00:00.000Z")}),
         0},
        {json::Value::array({note("2026-03-01T09:00:00.000Z", "ours"), note("2026-03-01T10:00:00.000Z", "theirs"),
                             marker("2026-03-02T09:00:00.000Z", "2026-03-01T09:00:00.000Z")}),
         1},
        // The same stamp by the person is another note.
        {json::Value::array({note("2026-03-01T09:00:00.000Z", "ours"),
                             marker("2026-03-02T09:00:00.000Z", "2026-03-01T09:00:00.000Z", "person")}),
         0},
        // The older form, by index, read as written.
        {json::Value::array({note("2026-03-01T08:00:00.000Z", "a"), note("2026-03-01T09:00:00.000Z", "b"),
                             json::Value{{"added_at", "2026-03-02T09:00:00.000Z"}, {"undoes", 1}}}),
         0},
        {json::Value::array({note("2026-03-01T08:00:00.000Z", "a"),
                             json::Value{{"added_at", "2026-03-02T09:00:00.000Z"}, {"undoes", 0}}}),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(undo_target(c.list), c.target) << json::dump(c.list);

    // Written by the store, a merged note placed before the undone one leaves it undone.
    Notes n;
    ASSERT_TRUE(n.assistant("ours"));
    ASSERT_TRUE(n.undo(0));
    auto list = n.list();
    auto merged = json::Value::array({note("2020-01-01T00:00:00.000Z", "theirs")});
    for (const auto& e : list) merged.push_back(e);
    n.s.exec("UPDATE commitment SET note = '" + json::dump(merged) + "' WHERE id = '" + n.id + "'");
    EXPECT_EQ(undo_target(n.list()), 0) << "the other device's note is still in force, ours still undone";
}

TEST(LedgerNotes, AStoredListThatIsNotAnArrayBlocksAppendsAndStaysAsItWas) {
    Notes n;
    for (const char* broken : {"{\"a\":1}", "not json"}) {
        n.s.exec(std::string("UPDATE commitment SET note = '") + broken + "'");
        for (auto r : {n.person("x"), n.undo(0)}) {
            ASSERT_FALSE(r);
            const auto* failure = r.error().as<errors::StorageFailure>();
            ASSERT_TRUE(failure) << r.error().message();
            EXPECT_TRUE(failure->detail.starts_with("stored note list for commitment " + n.id + " is not valid JSON: "))
                << failure->detail;
        }
        EXPECT_EQ(n.s.text("SELECT note FROM commitment"), broken);
        EXPECT_EQ(n.s.count("SELECT count(*) FROM commitment_history"), 0);
    }
}

// A list an older build stored with entries the rule now refuses: the next
// note keeps every entry that passes, names each one left out in the
// history, and the list then passes the rule (and so syncs again).
TEST(LedgerNotes, AStoredListWithBadEntriesKeepsTheGoodOnesAndNamesTheOthers) {
    const std::string good = R"({"added_at":"2026-01-05T10:00:00.000Z","text":"kept"})";
    const std::string later = R"({"added_at":"2026-01-06T10:00:00.000Z","by":"assistant","text":"kept too"})";
    const std::string ahead = R"({"added_at":"2099-01-01T00:00:00.000Z","text":"ahead"})";
    struct Case {
        std::string planted;
        std::vector<std::string> kept;     // texts, the new note after them
        std::vector<std::string> dropped;  // as the history names them
    };
    const std::vector<Case> cases = {
        {"[" + good + R"(,{"added_at":"zzzz","text":"bad stamp"},{"added_at":"2026-01-01T00:00:00.000Z","by":"martian","text":"m"}])",
         {"kept"}, {"bad stamp", "m"}},
        {"[" + good + R"(,{"added_at":"2026-12-01","text":"date only"},{"added_at":"2026-01-07T10:00:00.000Z","text":"c","colour":"red"}])",
         {"kept"}, {"date only", "c"}},
        {"[" + good + R"(,{"added_at":"2026-01-05T10:00:00.000Z","text":"same stamp"},)" + later + "]", {"kept", "kept too"},
         {"same stamp"}},
        // A stamp a day ahead no longer pushes the next note's stamp there.
        {"[" + good + "," + ahead + "]", {"kept"}, {"ahead"}},
        {"[" + good + R"(,{"added_at":"+99999-01-01T00:00:00.000Z","text":"far"},{"added_at":20260101,"text":"number"},7])",
         {"kept"}, {"far", "number", "7"}},
        {"[" + good + R"(,{"added_at":"2026-01-07T10:00:00.000Z","text":"   "},{"added_at":"2026-01-08T10:00:00.000Z","by":"assistant","undoes":0}])",
         {"kept"}, {"   ", R"({"added_at":"2026-01-08T10:00:00.000Z","by":"assistant","undoes":0})"}},
        // A marker that names its own stamp undoes no note.
        {"[" + good + R"(,{"added_at":"2026-01-07T10:00:00.000Z","undoes":{"added_at":"2026-01-07T10:00:00.000Z","by":"assistant"}}])",
         {"kept"}, {R"({"added_at":"2026-01-07T10:00:00.000Z","undoes":{"added_at":"2026-01-07T10:00:00.000Z","by":"assistant"}})"}},
    };
    for (const auto& c : cases) {
        Notes n;
        n.s.exec("UPDATE commitment SET note = '" + c.planted + "' WHERE id = '" + n.id + "'");
        ASSERT_TRUE(n.person("new")) << c.planted;
        std::vector<std::string> texts;
        for (const auto& e : n.list()) texts.push_back(e["text"].get<std::string>());
        auto want = c.kept;
        want.push_back("new");
        EXPECT_EQ(texts, want) << c.planted;
        EXPECT_LT(n.list().back()["added_at"].get<std::string>(), "2099") << c.planted;
        std::vector<std::string> named;
        const auto rows = json::parse(n.s.text("SELECT json_group_array(old_value) FROM (SELECT old_value FROM "
                                               "commitment_history WHERE field = 'note_dropped' ORDER BY rowid)"))
                              .value();
        for (const auto& row : rows) named.push_back(row.get<std::string>());
        EXPECT_EQ(named, c.dropped) << c.planted;
        EXPECT_EQ(n.s.count("SELECT count(*) FROM commitment_history WHERE field = 'note_dropped' AND changed_by = "
                            "'ledger'"),
                  static_cast<std::int64_t>(c.dropped.size()));
        ASSERT_TRUE(n.person("and again")) << "the mended list takes notes without dropping more";
        EXPECT_EQ(n.s.count("SELECT count(*) FROM commitment_history WHERE field = 'note_dropped'"),
                  static_cast<std::int64_t>(c.dropped.size()));
    }
}

TEST(LedgerNotes, AMendedListKeepsItsUndosAndAnOldListPastItsBoundKeepsItsEarliest) {
    {
        // An old marker naming its note by index follows the note when an
        // entry before it is dropped, so the undo stays an undo.
        Notes n;
        n.s.exec(R"(UPDATE commitment SET note = '[{"added_at":"bad","text":"x"},{"added_at":"2026-01-05T10:00:00.000Z","by":"assistant","text":"a"},{"added_at":"2026-01-05T11:00:00.000Z","undoes":1},{"added_at":"2026-01-05T12:00:00.000Z","by":"assistant","text":"b"}]')");
        ASSERT_TRUE(n.person("new"));
        const auto list = n.list();
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[1]["undoes"], 0);
        EXPECT_EQ(undo_target(list), 2) << "a is still undone, b is the latest in force";
        ASSERT_TRUE(n.undo(2));
        EXPECT_EQ(undo_target(n.list()), std::nullopt);
    }
    // 30 notes of 9,000 characters (past the 256 KB bound, as an older merge
    // stored them): the earliest that fit stay, the latest are named, whoever
    // wrote each.
    for (bool two_authors : {false, true}) {
        SCOPED_TRACE(two_authors ? "every other note the assistant's" : "every note the person's");
        Notes n;
        json::Value list = json::Value::array();
        for (int i = 0; i < 30; ++i) {
            list.push_back(json::Value{{"added_at", fmt::format("2026-01-05T10:00:{:02}.000Z", i)},
                                       {"text", fmt::format("{:02} {}", i, std::string(9000, 'x'))}});
            if (two_authors && i % 2 == 1) list.back()["by"] = "assistant";
        }
        n.s.exec("UPDATE commitment SET note = '" + json::dump(list) + "' WHERE id = '" + n.id + "'");
        ASSERT_TRUE(n.person("new"));
        const auto kept = n.list();
        ASSERT_EQ(kept.size(), 29u);
        EXPECT_EQ(kept[27]["text"].get<std::string>().substr(0, 2), "27");
        EXPECT_EQ(kept[28]["text"], "new");
        EXPECT_LE(n.s.text("SELECT note FROM commitment").size(), records::max_note_list_bytes);
        EXPECT_EQ(n.s.count("SELECT count(*) FROM commitment_history WHERE field = 'note_dropped' AND (old_value LIKE "
                            "'28 %' OR old_value LIKE '29 %')"),
                  2);
    }
}

TEST(LedgerHistory, ListsChangesOldestFirstAndNothingForAnUnknownId) {
    Notes n;
    ASSERT_TRUE(n.s.call([&](db::Connection& c) { return edit(c, n.id, {{"due_date", "2025-02-01"}}); }));
    n.s.exec("UPDATE commitment_history SET changed_at = '2000-01-01T00:00:00.000Z'");
    ASSERT_TRUE(n.person("Bring cake"));
    auto history = n.s.call([&](db::Connection& c) { return commitment_history(c, n.id); });
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ(to_json((*history)[0]).dump(),
              json::Value({{"field", "due_date"}, {"old_value", "2025-01-06"}, {"new_value", "2025-02-01"},
                           {"changed_by", "person"}, {"changed_at", (*history)[0].changed_at}}).dump());
    EXPECT_EQ((*history)[1].field, "note");
    EXPECT_EQ((*history)[1].old_value, std::nullopt);
    EXPECT_TRUE(n.s.call([&](db::Connection& c) { return commitment_history(c, "nope"); })->empty());
}

}  // namespace
}  // namespace tolvar::testing
