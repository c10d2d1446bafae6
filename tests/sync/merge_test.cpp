// The row merge and its lane rules, as one table of cases: each names the
// stored row, the local tombstone and the incoming row, and what must come
// out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "json.h"
#include "sync/merge.h"
#include "sync/row_json.h"
#include "sync/sync_rig.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::sync::merge;

// Time comes first here because most cases differ only in it, while the Stamp itself holds the
// device first. at(20) is device "a", ms 20, counter 0; a case about ties or about whose stamp
// wins passes the device too.
Stamp at(std::uint64_t ms, std::uint32_t counter = 0, std::string dev = "a") { return {std::move(dev), ms, counter}; }

// Stamps may be left out. The refusal cases mostly need none, and a lane without a stamp is itself
// a case below.
StoredRow row(Row cols, Stamps stamps = {}) { return {std::move(cols), std::move(stamps)}; }

// The result is dereferenced unchecked, so the table must be one that IncomingRow::row accepts.
// Key and columns may be bad: the empty and the 121-byte key are built through here and refused
// only by merge_row.
IncomingRow live(std::string_view table, std::string_view pk, StoredRow r) { return *IncomingRow::row(table, pk, std::move(r)); }
// A deletion carries one stamp for the whole row, where a live row has one per lane.
IncomingRow gone(std::string_view table, std::string_view pk, Stamp s) {
    return IncomingRow::deletion(*sync::registry::table(table), pk, std::move(s));
}

using Merged = std::variant<MergeOutcome, MergeError>;
// The reference points into r, so it must not outlive the Merged it was given.
const MergeOutcome& ok(const Merged& r) {
    // Static, so that a reference to it stays valid after the return. ADD_FAILURE does not stop
    // the test, and the caller goes on with this empty outcome.
    static const MergeOutcome none;
    if (auto* e = std::get_if<MergeError>(&r)) {
        ADD_FAILURE() << "refused: " << e->text();
        return none;
    }
    return std::get<MergeOutcome>(r);
}
std::string refusal(const Merged& r) {
    if (auto* e = std::get_if<MergeError>(&r)) return e->text();
    // Any text that is no refusal will do: a row merged by mistake then shows up as "merged"
    // against the expected message.
    return "merged";
}

struct Case {
    const char* name;
    const char* table;
    // Empty when this device holds no such row. With tomb empty as well, the incoming row is new
    // here.
    std::optional<StoredRow> stored;
    std::optional<Stamp> tomb;
    IncomingRow incoming;
    // Gets the whole variant, so one table can hold merges, read through ok, and refusals, read
    // through refusal.
    std::function<void(const Merged&)> expect;
};

// A real UUID, because tables keyed by id refuse any other key ("t1" below); setting and
// person_alias are keyed by plain words instead.
const std::string T1 = uuid(1);
// The entry at 100 is in both lists and must come out once; the one at 50 is only in notes_b and
// must sort before it.
const std::string notes_a = R"([{"added_at":100,"text":"called"}])";
const std::string notes_b = R"([{"added_at":50,"text":"emailed"},{"added_at":100,"text":"called"}])";

// Two devices' note lists that together pass the list's bound: each device
// merging the other's keeps the same earliest entries within the bound and
// names the ones it held and lost (a note moved off a stamp an earlier one
// holds among them), and nothing after the first entry that does not fit is
// kept, however small.
TEST(SyncMerge, NoteListsPastTheirBoundKeepTheSameEarliestOnBothSides) {
    // The minute is padded, so text order is time order. The width is fixed too: the stamp is 24
    // characters, with the milliseconds at offset 20, which the replace(20, 3, "001") calls below
    // rely on.
    auto stamp = [](int minute) { return fmt::format("2026-12-01T10:{:02}:00.000Z", minute); };
    auto list = [&](std::initializer_list<std::pair<int, std::string>> notes) {
        json::Value out = json::Value::array();
        for (const auto& [minute, text] : notes) out.push_back({{"added_at", stamp(minute)}, {"text", text}});
        return json::dump(out);
    };
    // Two notes of this size must fit the bound and three must not, so
    // records::max_note_list_bytes has to lie between about 200,000 and 300,000 bytes for the
    // expectations here to hold. If the bound moves out of that range, this size must move with
    // it.
    const std::string big(100'000, 'x');
    // Joined with the other list and sorted by time, the order is a1, b2, a3, b4, a5, then the two
    // notes of minute 7: seven entries, of which the first two are kept.
    const auto mine = list({{1, "a1 " + big}, {3, "a3 " + big}, {5, "a5 small"}, {7, "shared minute, mine"}});
    const auto theirs = list({{2, "b2 " + big}, {4, "b4 small"}, {7, "shared minute, theirs"}});
    // The stored side always has the stamp at 10 and the incoming side the one at 20, whichever
    // list is passed where. If the newer stamp simply replaced the older list, the two directions
    // would give different results, so equal results show that the lists are joined.
    auto merge_into = [&](const std::string& here, const std::string& from) {
        auto merged = merge_row(*sync::registry::table("commitment"), row({{"id", T1}, {"note", here}}, {{"note", at(10)}}),
                                std::nullopt, live("commitment", T1, row({{"id", T1}, {"note", from}}, {{"note", at(20, 0, "b")}})));
        // The lambda returns by value, so the outcome is copied out before merged goes; the const
        // references below extend the life of that copy.
        return ok(merged);
    };
    const auto& on_a = merge_into(mine, theirs);
    const auto& on_b = merge_into(theirs, mine);
    // After a merge the column holds separate entries and no JSON text. note_json writes them out,
    // and it is this text that the bound is measured on.
    const auto kept = note_json(*on_a.cols.value("note").entries());
    EXPECT_EQ(kept, note_json(*on_b.cols.value("note").entries()));
    EXPECT_LE(kept.size(), records::max_note_list_bytes);
    // 1, 2 fit; 3 does not, so neither do the small 4 and 5 after it.
    auto parsed = json::parse(kept);
    // Fatal, as are the size checks, because the lines after it index into the list.
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u) << kept.substr(0, 200);
    EXPECT_EQ((*parsed)[0]["added_at"], stamp(1));
    EXPECT_EQ((*parsed)[1]["added_at"], stamp(2));
    // An item starts with its note's stamp, so 24 characters are enough to name it. The flag tells
    // a note this device stored from one that only arrived.
    auto held_here = [](const MergeOutcome& o) {
        std::vector<std::string> out;
        for (const auto& l : o.left_out)
            if (l.held_here) out.push_back(l.item.substr(0, 24));
        return out;
    };
    // A stored minutes 1, 3, 5 and 7 and keeps only 1. Its note of minute 7 is named at its own
    // stamp, because "shared minute, mine" sorts before "shared minute, theirs" and so is not
    // moved.
    EXPECT_EQ(held_here(on_a), (std::vector<std::string>{stamp(3), stamp(5), stamp(7)}));
    // B's note of A's minute moved to the moment after it.
    EXPECT_EQ(held_here(on_b), (std::vector<std::string>{stamp(4), stamp(7).replace(20, 3, "001")}));
    // The list covers both sides: seven notes less the two kept leaves five, three of them A's
    // own.
    EXPECT_EQ(on_a.left_out.size(), 5u);

    // Within the bound, of two notes with one stamp the first in order (by
    // author, then text) keeps it and the other takes the next free moment,
    // on both sides; a side still holding it at the shared stamp, or a third
    // note there, meets the same moments.
    const auto one = list({{7, "shared minute, mine"}}), other = list({{7, "shared minute, theirs"}});
    // Compared as whole text, so the order of the entries and of their keys is checked as well.
    const std::string both = R"([{"added_at":")" + stamp(7) + R"(","text":"shared minute, mine"},{"added_at":")" +
                             stamp(7).replace(20, 3, "001") + R"(","text":"shared minute, theirs"}])";
    const auto& x = merge_into(one, other);
    const auto& y = merge_into(other, one);
    EXPECT_EQ(note_json(*x.cols.value("note").entries()), both);
    EXPECT_EQ(note_json(*y.cols.value("note").entries()), both);
    // Moving a note to the next moment is no loss, so it is not reported here.
    EXPECT_TRUE(x.left_out.empty());
    EXPECT_TRUE(y.left_out.empty());
    // The same words stand at .001 here and still at .000 in the incoming list. They must end as
    // one note at .001; otherwise each further exchange with a device that has not caught up would
    // add a copy.
    EXPECT_EQ(note_json(*merge_into(both, other).cols.value("note").entries()), both);
    const auto third = list({{7, "shared minute, third"}});
    const auto& z = merge_into(both, third);
    const auto& w = merge_into(third, both);
    // The moment the third note gets is not pinned down, only that both sides agree on it and that
    // none of the three is lost.
    EXPECT_EQ(note_json(*z.cols.value("note").entries()), note_json(*w.cols.value("note").entries()));
    EXPECT_EQ(json::parse(note_json(*z.cols.value("note").entries()))->size(), 3u);

    // An undo names its note and no marker is named, so a marker made apart
    // beside a note of one stamp is kept with it on both sides.
    const auto undone = R"([{"added_at":")" + stamp(6) + R"(","by":"assistant","text":"said"},{"added_at":")" + stamp(7) +
                        R"(","undoes":{"added_at":")" + stamp(6) + R"(","by":"assistant"}}])";
    // At minute 7 this list has a note where the other has an undo marker. The marker must neither
    // push the note to another moment on one side only nor take its place.
    const auto beside = R"([{"added_at":")" + stamp(6) + R"(","by":"assistant","text":"said"},{"added_at":")" + stamp(7) +
                        R"(","by":"assistant","text":"after"}])";
    const auto& u = merge_into(undone, beside);
    const auto& v = merge_into(beside, undone);
    EXPECT_EQ(note_json(*u.cols.value("note").entries()), note_json(*v.cols.value("note").entries()));
    // "said" is in both lists and counts once; the marker and "after" make three.
    EXPECT_EQ(json::parse(note_json(*u.cols.value("note").entries()))->size(), 3u);
    EXPECT_TRUE(u.left_out.empty());
    EXPECT_TRUE(v.left_out.empty());
}

// merge_row works on values alone, with no database, so the cases share no state and may stand in
// any order.
TEST(SyncMerge, Cases) {
    const Case cases[] = {
        {"different lanes both survive", "thread", row({{"id", T1}, {"title", "mine"}, {"pinned", 0}}, {{"meta", at(20)}, {"flags", at(10)}}),
         std::nullopt, live("thread", T1, row({{"id", T1}, {"title", "old"}, {"pinned", 1}}, {{"meta", at(15)}, {"flags", at(30)}})),
         [](const Merged& r) {
             auto& o = ok(r);
             // Each lane is decided by itself: title goes with meta, where 20 beats the incoming
             // 15, and pinned goes with flags, where the incoming 30 beats 10.
             EXPECT_EQ(o.cols.value("title"), Value("mine"));
             EXPECT_EQ(o.cols.value("pinned"), Value(1));
             EXPECT_EQ(o.stamps.at("meta"), at(20));
             EXPECT_EQ(o.stamps.at("flags"), at(30));
             EXPECT_TRUE(o.changed);
             // The title is the local one, so the result differs from the row that arrived even
             // though one of its lanes won.
             EXPECT_FALSE(o.same_as_incoming);
             EXPECT_EQ(o.origin, "a");
         }},
        {"equal ms and counter: the device id decides", "setting", row({{"key", "language"}, {"value_json", "\"de\""}}, {{"value", at(5, 1, "a")}}),
         std::nullopt, live("setting", "language", row({{"key", "language"}, {"value_json", "\"fr\""}}, {{"value", at(5, 1, "b")}})),
         [](const Merged& r) {
             // Both stamps are ms 5, counter 1, so the device decides, and "b" is greater than
             // "a". The rule does not depend on which side is local, so both devices pick the same
             // value.
             EXPECT_EQ(ok(r).cols.value("value_json"), Value("\"fr\""));
             EXPECT_TRUE(ok(r).same_as_incoming);
         }},
        {"fully equal stamps keep the local values", "setting", row({{"key", "language"}, {"value_json", "\"de\""}}, {{"value", at(5, 1)}}),
         std::nullopt, live("setting", "language", row({{"key", "language"}, {"value_json", "\"de\""}}, {{"value", at(5, 1)}})),
         [](const Merged& r) { EXPECT_FALSE(ok(r).changed); }},
        {"a deleted id never comes back", "thread", std::nullopt, at(10, 0, "b"),
         live("thread", T1, row({{"id", T1}, {"title", "new"}}, {{"meta", at(900)}})),
         [](const Merged& r) {
             auto& o = ok(r);
             // The row's stamp of 900 is far later than the tombstone's 10 and still loses: for a
             // table keyed by id, a deletion is final.
             EXPECT_TRUE(o.deleted);
             EXPECT_FALSE(o.changed);
             EXPECT_EQ(o.tomb, at(10, 0, "b"));
         }},
        {"a natural key newer than its tombstone is recreated", "setting", row({{"key", "language"}, {"value_json", "\"old\""}}, {{"value", at(1)}}),
         at(10), live("setting", "language", row({{"key", "language"}, {"value_json", "\"de\""}}, {{"value", at(20)}})),
         [](const Merged& r) {
             // For a natural key the stamps decide: the incoming 20 is later than the tombstone's
             // 10, so the row lives again. The stored value, at 1, is older than both.
             auto& o = ok(r);
             EXPECT_FALSE(o.deleted);
             EXPECT_EQ(o.cols.value("value_json"), Value("\"de\""));
             // The tombstone goes with the recreation, so the outcome never holds a live row and
             // its deletion together.
             EXPECT_FALSE(o.tomb);
         }},
        {"an older natural row stays deleted", "setting", std::nullopt, at(10),
         live("setting", "language", row({{"key", "language"}, {"value_json", "\"de\""}}, {{"value", at(5)}})),
         [](const Merged& r) { EXPECT_TRUE(ok(r).deleted); }},
        {"a stale deletion of a recreated natural row", "person_alias", row({{"alias", "bo"}, {"canonical", "Bob"}}, {{"canon", at(50)}}),
         at(5), gone("person_alias", "bo", at(20)),
         [](const Merged& r) {
             auto& o = ok(r);
             // The row's stamp of 50 is later than the local tombstone's 5 and the arriving 20, so
             // neither deletion applies.
             EXPECT_FALSE(o.deleted);
             EXPECT_TRUE(o.changed);  // the stale tombstone goes
             EXPECT_EQ(o.origin, "a");
         }},
        {"a deletion of a held row keeps the newer tombstone", "thread", row({{"id", T1}}, {{"meta", at(5)}}), at(30, 0, "x"),
         gone("thread", T1, at(20, 0, "y")),
         [](const Merged& r) {
             auto& o = ok(r);
             EXPECT_TRUE(o.deleted);
             // Changed because a held row goes, though the tombstone itself stays as it was.
             EXPECT_TRUE(o.changed);
             EXPECT_EQ(o.tomb, at(30, 0, "x"));
             // The kept tombstone is the local one at 30, not the 20 that arrived, so the other
             // side still has something to learn.
             EXPECT_FALSE(o.same_as_incoming);
         }},
        {"a repeated deletion changes nothing", "thread", std::nullopt, at(20, 0, "y"), gone("thread", T1, at(20, 0, "y")),
         [](const Merged& r) {
             EXPECT_FALSE(ok(r).changed);
             EXPECT_TRUE(ok(r).same_as_incoming);
         }},
        {"a deleted memory stays deleted", "memory",
         row({{"id", T1}, {"kind", "assertion"}, {"status", "deleted"}, {"use_in_answers", 1}}, {{"state", at(10)}, {"current", at(10)}}),
         std::nullopt,
         live("memory", T1, row({{"id", T1}, {"kind", "assertion"}, {"status", "active"}, {"use_in_answers", 0}, {"current_version_id", uuid(9)}},
                                {{"state", at(99)}, {"current", at(99)}})),
         [](const Merged& r) {
             auto& o = ok(r);
             // Deleted wins although its stamp is 10 and the active status came with 99.
             EXPECT_EQ(o.cols.value("status"), Value("deleted"));
             EXPECT_EQ(o.cols.value("use_in_answers"), Value(0));  // the rule lane's newer side
             // Merged as a live row's, so both devices name one version.
             EXPECT_EQ(o.cols.value("current_version_id"), Value(uuid(9)));
             EXPECT_EQ(o.cols.value("kind"), Value("assertion"));
             EXPECT_EQ(o.stamps.size(), 2u);
             // The status is taken from the older side but the stamp from the newer, so the lane
             // does not fall behind the stamp the other device already has.
             EXPECT_EQ(o.stamps.at("state"), at(99));
             EXPECT_EQ(o.stamps.at("current"), at(99));
             // The state lane reports Terminal rather than a side, since its status was not
             // settled by stamps; only current is an ordinary win for the incoming row.
             for (const auto& l : o.lanes)
                 EXPECT_EQ(l.winner, l.lane == "current" ? LaneWinner::Incoming : LaneWinner::Terminal);
         }},
        {"accepted beats a newer pending", "candidate", row({{"id", T1}, {"state", "accepted"}}, {{"state", at(10)}}), std::nullopt,
         live("candidate", T1, row({{"id", T1}, {"state", "pending"}}, {{"state", at(90)}})),
         [](const Merged& r) {
             // The state's rank comes before the stamps: accepted at 10 beats pending at 90.
             // Accepted and rejected rank alike, so in the next case the later stamp decides.
             EXPECT_EQ(ok(r).cols.value("state"), Value("accepted"));
             EXPECT_FALSE(ok(r).changed);
         }},
        {"one group falls back to the stamps", "candidate", row({{"id", T1}, {"state", "accepted"}}, {{"state", at(10)}}), std::nullopt,
         live("candidate", T1, row({{"id", T1}, {"state", "rejected"}}, {{"state", at(90)}})),
         [](const Merged& r) { EXPECT_EQ(ok(r).cols.value("state"), Value("rejected")); }},
        {"notes of two devices are joined", "commitment", row({{"id", T1}, {"note", notes_a}}, {{"note", at(10)}}), std::nullopt,
         live("commitment", T1, row({{"id", T1}, {"note", notes_b}}, {{"note", at(5)}})),
         [](const Merged& r) {
             // The merged column holds entries, so it has to be rendered to text before it can be
             // compared with a JSON string.
             auto rendered = render_union_lanes(*sync::registry::table("commitment"), ok(r).cols);
             EXPECT_EQ(rendered.value("note"), Value(R"([{"added_at":50,"text":"emailed"},{"added_at":100,"text":"called"}])"));
             // The joined lane takes the later of the two stamps, 10 over 5, though the incoming
             // side added a note.
             EXPECT_EQ(ok(r).stamps.at("note"), at(10));
         }},
        {"a side without a note stamp adds nothing", "commitment", row({{"id", T1}, {"note", notes_a}}, {{"note", at(10)}}), std::nullopt,
         live("commitment", T1, row({{"id", T1}, {"note", notes_b}}, {})),
         [](const Merged& r) { EXPECT_FALSE(ok(r).changed); }},
        {"a key of 121 bytes", "setting", std::nullopt, std::nullopt, live("setting", std::string(121, 'k'), row({})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), std::string(121, 'k') + " is not a valid setting id"); }},
        {"an empty key", "setting", std::nullopt, std::nullopt, live("setting", "", row({})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), " is not a valid setting id"); }},
        {"a key that is no UUID", "thread", std::nullopt, std::nullopt, live("thread", "t1", row({})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "t1 is not a valid thread id"); }},
        {"a private thread", "thread", std::nullopt, std::nullopt, live("thread", T1, row({{"private", 1}}, {{"meta", at(1)}})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "thread " + T1 + " is private, and a private thread never syncs"); }},
        {"the built-in assistant", "assistant", std::nullopt, std::nullopt, live("assistant", "tolvar", row({})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "the builtin assistant ships with the app and never syncs"); }},
        {"a built-in assistant by its mark", "assistant", std::nullopt, std::nullopt, live("assistant", T1, row({{"builtin", 1}})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "the builtin assistant ships with the app and never syncs"); }},
        {"a lane the table does not have", "thread", std::nullopt, std::nullopt,
         live("thread", T1, row({{"id", T1}}, {{"id", at(1)}})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "thread has no synced lane id"); }},
        {"a derived column", "thread", std::nullopt, std::nullopt, live("thread", T1, row({{"summary", "x"}})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "thread.summary is derived here and never travels"); }},
        {"an unknown column", "thread", std::nullopt, std::nullopt, live("thread", T1, row({{"colour", "x"}})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "thread has no synced column colour"); }},
        {"an immutable column changed", "message", row({{"id", T1}, {"role", "user"}}), std::nullopt,
         live("message", T1, row({{"id", T1}, {"role", "assistant"}}, {{"body", at(1)}})),
         [](const Merged& r) { EXPECT_EQ(refusal(r), "message.role is immutable and arrived with a different value"); }},
        {"an immutable column missing on one side passes", "message", row({{"id", T1}, {"role", "user"}}), std::nullopt,
         live("message", T1, row({{"id", T1}, {"content", "hi"}}, {{"body", at(1)}})),
         [](const Merged& r) { EXPECT_TRUE(ok(r).same_as_incoming); }},
        {"a new row is exactly what arrived", "thread_tag", std::nullopt, std::nullopt,
         live("thread_tag", T1 + "\x1f" + "work", row({{"thread_id", T1}, {"tag_key", "work"}, {"tag", "Work"}}, {{"row", at(3)}})),
         [](const Merged& r) {
             // A table with a two-column key travels under one key string: the thread id and the
             // tag key joined by the byte 0x1f.
             EXPECT_TRUE(ok(r).changed);
             EXPECT_TRUE(ok(r).same_as_incoming);
             EXPECT_EQ(ok(r).lanes.size(), 1u);
         }},
    };
    for (const auto& c : cases) {
        // The checks run inside lambdas and shared helpers, so a failure's own position may not
        // tell which case it belongs to; the trace does.
        SCOPED_TRACE(c.name);
        // The merged result is a temporary that lives until expect returns, which keeps the
        // references from ok valid inside the lambda.
        c.expect(merge_row(*sync::registry::table(c.table), c.stored, c.tomb, c.incoming));
    }
}

TEST(SyncMerge, LaneRulesAndNoteEntries) {
    const auto& tag = *sync::registry::table("thread_tag");
    auto lanes = merge_lanes(tag);
    ASSERT_EQ(lanes.size(), 1u);
    EXPECT_EQ(lanes[0].name, "row");
    // The key columns are part of the lane too, and their order is checked along with their names.
    EXPECT_EQ(lanes[0].columns, (std::vector<std::string_view>{"thread_id", "tag_key", "tag", "created_at"}));

    // Text that is no list becomes one note at 0. An entry with a fractional stamp or a text that
    // is no string is dropped, and unknown keys are stripped. Repeats need the same stamp and
    // text: "same" twice at 4 becomes one, while "same" at 5 stays.
    struct NoteCase {
        const char* in;
        const char* out;
    } notes[] = {
        {"plain words", R"([{"added_at":0,"text":"plain words"}])"},
        {R"([{"added_at":1.5,"text":"x"},{"added_at":2,"text":7},{"added_at":3,"text":"kept","extra":1}])",
         R"([{"added_at":3,"text":"kept"}])"},
        {R"([{"added_at":4,"text":"same"},{"added_at":4,"text":"same"},{"added_at":5,"text":"same"}])",
         R"([{"added_at":4,"text":"same"},{"added_at":5,"text":"same"}])"},
        {"", "[]"},
        // The ledger's own entries: time text, the assistant's mark and an
        // undo marker all survive, ordered by their times.
        {R"([{"added_at":"2026-03-02T10:00:00.000Z","by":"assistant","text":"b"},)"
         R"({"added_at":"2026-03-01T09:00:00.000Z","text":"a"},{"added_at":"2026-03-03T08:00:00.000Z","undoes":0}])",
         R"([{"added_at":"2026-03-01T09:00:00.000Z","text":"a"},)"
         R"({"added_at":"2026-03-02T10:00:00.000Z","by":"assistant","text":"b"},)"
         R"({"added_at":"2026-03-03T08:00:00.000Z","undoes":0}])"},
        // A marker that names its note by stamp and author keeps only those.
        {R"([{"added_at":"2026-03-03T08:00:00.000Z","undoes":{"added_at":"2026-03-02T10:00:00.000Z","by":"assistant","x":1}},)"
         R"({"added_at":"2026-03-04T08:00:00.000Z","undoes":{"added_at":"2026-03-02T10:00:00.000Z"}}])",
         R"([{"added_at":"2026-03-03T08:00:00.000Z","undoes":{"added_at":"2026-03-02T10:00:00.000Z","by":"assistant"}}])"},
        {"[{\"added_at\":\"a\\u0001b\",\"text\":\"x\"},{\"added_at\":1,\"undoes\":0,\"text\":\"both\"},{\"added_at\":1,\"undoes\":\"0\"}]",
         R"([{"added_at":1,"text":"both"}])"},
    };
    // In the marker cases, one that names its note by stamp but gives no author is dropped, as is
    // one whose undoes is the string "0". An entry with both a text and undoes is kept as a plain
    // note.
    for (const auto& n : notes) {
        Value v(std::string(n.in));
        EXPECT_EQ(note_json(union_entries(&v)), n.out) << n.in;
    }
    // An entry is held as its stamp, the byte 0x01 and its JSON. One without the separator or with
    // a broken body is skipped, not thrown on. A stamp containing that byte could not be split off
    // again, and the last case above shows such a note being dropped on the way in.
    EXPECT_EQ(note_json({"no separator", std::string("7\x01") + "not json"}), "[]");

    const auto& memory = *sync::registry::table("memory");
    EXPECT_TRUE(is_terminal(memory, Row{{"status", Value("deleted")}}));
    // A row without the status column is not taken as deleted.
    EXPECT_FALSE(is_terminal(memory, Row{{"kind", Value("assertion")}}));
    const auto& history = *sync::registry::table("commitment_history");
    // A missing column is not the same as a null one: the history row is terminal only when both
    // values are present and null.
    EXPECT_FALSE(is_terminal(history, Row{{"old_value", Value()}}));
    EXPECT_TRUE(is_terminal(history, Row{{"old_value", Value()}, {"new_value", Value()}}));

    // Hex digits of either case pass, but the dashes must be there, and braces, an extra group or
    // a letter beyond f are refused.
    struct UuidCase {
        const char* text;
        bool ok;
    } ids[] = {{"0A1B2C3D-0000-4000-8000-00000000abcd", true},
               {"0a1b2c3d000040008000000000000000", false},
               {"{0a1b2c3d-0000-4000-8000-00000000abcd}", false},
               {"0a1b2c3d-0000-4000-8000-00000000abcd-0000", false},
               {"0a1b2c3g-0000-4000-8000-00000000abcd", false}};
    for (const auto& u : ids) EXPECT_EQ(is_uuid(u.text), u.ok) << u.text;
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A page's row as `sync apply` reads it: a lane or tombstone of any JSON
// kind other than a stamp object is refused with its text, never thrown on.
TEST(SyncRowJson, AStampOfAnyOtherKindIsRefusedWithItsText) {
    const std::string pk = uuid(1);
    // The row is a template in which % stands for the key; the text is the complete error
    // expected.
    struct Bad {
        const char* row;
        const char* text;
    };
    // The message shows the offending value as JSON, so a string keeps its quotes and a number has
    // none. When the lane is an object, its hlc is shown instead of the whole object, which is why
    // a lane holding only dev reads null.
    const Bad bad[] = {
        {R"({"tbl":"message","pk":"%","lanes":{"body":"117440512001"}})", R"(invalid lane hlc "117440512001")"},
        {R"({"tbl":"thread","pk":"%","lanes":{"meta":5}})", "invalid lane hlc 5"},
        {R"({"tbl":"thread","pk":"%","lanes":{"meta":[{"hlc":"1"}]}})", R"(invalid lane hlc [{"hlc":"1"}])"},
        {R"({"tbl":"thread","pk":"%","lanes":{"meta":null}})", "invalid lane hlc null"},
        {R"({"tbl":"thread","pk":"%","lanes":{"meta":{"dev":"d"}}})", "invalid lane hlc null"},
        {R"({"tbl":"thread","pk":"%","lanes":{"meta":{"hlc":"-1","dev":"d"}}})", R"(invalid lane hlc "-1")"},
        {R"({"tbl":"thread","pk":"%","deleted":"117440512001"})", R"(invalid tombstone hlc "117440512001")"},
    };
    for (const auto& c : bad) {
        std::string text = c.row;
        // Only the first % is replaced, and each row must have one, since replace throws when find
        // comes back with npos.
        text.replace(text.find('%'), 1, pk);
        auto row = sync::row_json::from_json(json::Value::parse(text));
        // Fatal, because the next line reads the error, which is there only when the row was
        // refused.
        ASSERT_FALSE(row) << c.row;
        EXPECT_EQ(row.error(), c.text);
    }
}

}  // namespace
}  // namespace tolvar::testing
