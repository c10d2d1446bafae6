// Which way a commitment runs ("I owe" or "owed to me") is the person's to
// change on any device: the change reaches every paired device, merges as
// the commitment's other edits do, and never stops the commitment's row or
// its later edits from travelling. Through the tool's own verbs and the
// real sync pipe between real stores.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace commitment_direction {

constexpr const char* thread_id = "00000000-0000-4000-8000-0000000000a7";
constexpr const char* message_id = "00000000-0000-4000-8000-0000000000c7";
const std::vector<std::string> suggestion_ids{"00000000-0000-4000-8000-0000000000e7",
                                              "00000000-0000-4000-8000-0000000000e8"};

std::string column(const TempDir& dir, const std::string& id, const char* name) {
    return tool_sql(dir, fmt::format("SELECT {} FROM commitment WHERE id = '{}'", name, id))[0][0].get<std::string>();
}

struct Step {
    int store;  // -1: the two stores meet
    const char* direction = nullptr;
    const char* what = nullptr;  // an edit of the wording instead
};

TEST(CommitmentDirection, AChangedDirectionReachesEveryDeviceAndLaterEditsStillTravel) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* direction;  // what both hold at the end
        const char* what;
    };
    const Case cases[] = {
        {"changed on A, then synced", {{0, "owed_to_me"}, {-1}}, "owed_to_me", "send the report"},
        {"changed on A, then the wording edited on B after they met",
         {{0, "owed_to_me"}, {-1}, {1, nullptr, "send the final report"}, {-1}}, "owed_to_me", "send the final report"},
        {"changed on A, then synced and the wording edited on A", {{0, "owed_to_me"}, {-1}, {0, nullptr, "sign it"}, {-1}},
         "owed_to_me", "sign it"},
        // Between two syncs each device changed it; the later change stands on both.
        {"changed on both to different values, B later",
         {{0, "owed_to_me"}, {1, "owed_to_me"}, {1, "i_owe"}, {-1}}, "i_owe", "send the report"},
        {"changed on both to different values, A later",
         {{1, "owed_to_me"}, {1, "i_owe"}, {0, "owed_to_me"}, {-1}}, "owed_to_me", "send the report"},
        {"changed then changed back on A, the wording edited on B",
         {{0, "owed_to_me"}, {0, "i_owe"}, {1, nullptr, "send it"}, {-1}}, "i_owe", "send it"},
        {"changed, synced, then changed back on B", {{0, "owed_to_me"}, {-1}, {1, "i_owe"}, {-1}}, "i_owe",
         "send the report"},
        // A direction and a wording changed apart are two edits: both stand.
        {"the direction on A and the wording on B between two syncs",
         {{0, "owed_to_me"}, {1, nullptr, "send the signed report"}, {-1}}, "owed_to_me", "send the signed report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b;
        const std::vector<TempDir*> stores{&a, &b};
        const auto id = tool_ok("ledger record " + quoted_path(a) + " " + shell_quote("send the report") + " Sam 2027-03-01")
                            ["commitmentId"]
                                .get<std::string>();
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the commitment reaches B"));
        for (const auto& step : c.steps) {
            if (step.store < 0) {
                for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
            } else if (step.direction) {
                tool_ok(fmt::format("ledger direction {} {} {}", quoted_path(*stores[step.store]), id, step.direction));
            } else {
                tool_ok(fmt::format("ledger edit {} {} {}", quoted_path(*stores[step.store]), id,
                               shell_quote(fmt::format(R"({{"what":"{}"}})", step.what))));
            }
        }
        for (const auto* dir : stores) {
            EXPECT_EQ(column(*dir, id, "direction"), c.direction);
            EXPECT_EQ(column(*dir, id, "what"), c.what);
        }
        EXPECT_EQ(tool_ok("ledger history " + quoted_path(a) + " " + id), tool_ok("ledger history " + quoted_path(b) + " " + id));
    }
}

// A commitment forgotten on one device while the other turned it round is
// removed on both, holding the same direction on both, whichever starts.
TEST(CommitmentDirection, ACommitmentForgottenOnOneDeviceAndTurnedOnTheOtherEndsTheSameOnBoth) {
    for (bool forgetting_starts : {true, false}) {
        SCOPED_TRACE(forgetting_starts ? "the forgetting device starts" : "the turning device starts");
        TempDir a, b;
        const auto id = tool_ok("ledger record " + quoted_path(a) + " " + shell_quote("send the report") + " Sam 2027-03-01")
                            ["commitmentId"]
                                .get<std::string>();
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the commitment reaches B"));
        tool_ok("memory forget " + quoted_path(a) + " commitment " + id);
        tool_ok(fmt::format("ledger direction {} {} owed_to_me", quoted_path(b), id));
        for (int round = 0; round < 2; ++round)
            ASSERT_NO_FATAL_FAILURE(forgetting_starts ? whole_session(a, b, "they meet") : whole_session(b, a, "they meet"));
        for (const auto* dir : {&a, &b}) {
            EXPECT_EQ(column(*dir, id, "status"), "deleted");
            EXPECT_EQ(column(*dir, id, "direction"), "owed_to_me");
        }
    }
}

// One message's suggestion approved on both devices before they meet makes
// two commitments, one of which gives way; a direction changed on either
// copy ends on the one that stands as the later change left it, the same on
// both devices.
TEST(CommitmentDirection, ADirectionChangedOnACommitmentThatGaveWayEndsOnTheOneThatStands) {
    struct Case {
        const char* name;
        std::vector<int> changed_on;  // the stores that turn their own copy to "owed to me", in order
        std::vector<const char*> to;
        const char* direction;
    };
    const Case cases[] = {
        {"on the copy that gives way", {0}, {"owed_to_me"}, "owed_to_me"},
        {"on the copy that stands", {1}, {"owed_to_me"}, "owed_to_me"},
        {"on both, the one giving way later", {1, 0}, {"owed_to_me", "i_owe"}, "i_owe"},
        {"on both, the one standing later", {0, 1}, {"owed_to_me", "i_owe"}, "i_owe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b;
        const std::vector<TempDir*> stores{&a, &b};
        tool_sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                        "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        tool_sql(a, fmt::format("INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('{}', '{}', "
                                "'user', 'I will send Sam the report by Friday.', '2026-12-01T10:00:01.000Z')",
                                message_id, thread_id));
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "first sync"));
        std::vector<std::string> made;
        for (std::size_t i = 0; i < stores.size(); ++i) {
            tool_sql(*stores[i], fmt::format("INSERT INTO commitment_suggestion (id, message_id, ordinal, sentence, "
                                             "what, to_whom, state, created_at) VALUES ('{}', '{}', 0, 'I will send "
                                             "Sam the report by Friday.', 'send the report', 'Sam', 'pending', "
                                             "'2026-12-01T10:00:0{}.000Z')",
                                             suggestion_ids[i], message_id, 2 + i));
            made.push_back(tool_ok(fmt::format("chat approve {} {} {} Sam 2027-03-01", quoted_path(*stores[i]), suggestion_ids[i],
                                          shell_quote("send the report")))["commitmentId"]
                               .get<std::string>());
        }
        for (std::size_t i = 0; i < c.changed_on.size(); ++i) {
            const auto s = static_cast<std::size_t>(c.changed_on[i]);
            // Turned away from its first value when the later change turns it back.
            if (std::string(c.to[i]) == "i_owe")
                tool_ok(fmt::format("ledger direction {} {} owed_to_me", quoted_path(*stores[s]), made[s]));
            tool_ok(fmt::format("ledger direction {} {} {}", quoted_path(*stores[s]), made[s], c.to[i]));
        }
        for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
        // The later approval stands.
        const auto& stands = made[1];
        for (const auto* dir : stores) {
            EXPECT_EQ(column(*dir, stands, "direction"), c.direction);
            EXPECT_EQ(tool_sql(*dir, "SELECT count(*) FROM commitment WHERE status != 'deleted'")[0][0].get<std::int64_t>(),
                      1);
        }
    }
}

std::string record(const TempDir& dir) {
    return tool_ok("ledger record " + quoted_path(dir) + " " + shell_quote("send the report") + " Sam 2027-03-01")
        ["commitmentId"]
            .get<std::string>();
}

std::string export_archive(const TempDir& dir, const TempDir& out) {
    return tool_ok("backup export " + quoted_path(dir) + " " + quoted_path(out))["path"].get<std::string>();
}

// Three devices in a ring, each meeting only its neighbours: the later of
// two changes made apart stands on all three and a change made after still
// goes round; a backup from before the change, restored on a new computer
// that then meets the ring, takes nothing back.
TEST(CommitmentDirection, ARingOfThreeDevicesAndAnOlderBackupEndOnTheLaterChange) {
    TempDir a, b, c, fresh, out;
    const auto id = record(a);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "A with B"));
    ASSERT_NO_FATAL_FAILURE(whole_session(b, c, "B with C"));
    const auto archive = export_archive(a, out);
    tool_ok(fmt::format("ledger direction {} {} owed_to_me", quoted_path(a), id));
    tool_ok(fmt::format("ledger direction {} {} owed_to_me", quoted_path(c), id));
    tool_ok(fmt::format("ledger direction {} {} i_owe", quoted_path(c), id));
    const auto go_round = [&] {
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "A with B"));
        ASSERT_NO_FATAL_FAILURE(whole_session(b, c, "B with C"));
        ASSERT_NO_FATAL_FAILURE(whole_session(c, a, "C with A"));
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "A with B"));
    };
    ASSERT_NO_FATAL_FAILURE(go_round());
    for (const auto* dir : {&a, &b, &c}) EXPECT_EQ(column(*dir, id, "direction"), "i_owe");
    tool_ok(fmt::format("ledger direction {} {} owed_to_me", quoted_path(b), id));
    tool_ok("sync enable " + quoted_path(fresh));
    tool_ok("backup restore " + quoted_path(fresh) + " " + shell_quote(archive));
    ASSERT_NO_FATAL_FAILURE(whole_session(fresh, c, "the new computer with C"));
    ASSERT_NO_FATAL_FAILURE(go_round());
    ASSERT_NO_FATAL_FAILURE(whole_session(fresh, a, "the new computer with A"));
    for (const auto* dir : {&a, &b, &c, &fresh}) EXPECT_EQ(column(*dir, id, "direction"), "owed_to_me");
    const auto history = tool_ok("ledger history " + quoted_path(a) + " " + id);
    for (const auto* dir : {&b, &c, &fresh}) EXPECT_EQ(tool_ok("ledger history " + quoted_path(*dir) + " " + id), history);
}

// The position of a note in the list a device holds, found by its text.
std::optional<std::size_t> position_of(const TempDir& dir, const std::string& id, const std::string& text) {
    const auto list = json::parse(column(dir, id, "note"));
    if (!list || !list->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].value("text", "") == text) return i;
    return std::nullopt;
}

bool undoes(const TempDir& dir, const std::string& id, const std::string& text) {
    const auto at = position_of(dir, id, text);
    return at && run_tool(fmt::format("ledger undo-note {} {} {}", quoted_path(dir), id, *at)).status == 0;
}

// Undoing the assistant's notes while the lists merge round a ring of three:
// one note undone on two devices apart is undone once, a note another device
// added meanwhile (its stamp between the undone note and the undoing) is the
// one in force next on every device whatever its place in the merged list,
// and an undo made on one device after the merge travels to the rest.
TEST(CommitmentDirection, NotesUndoneApartRoundARingEndTheSameOnEveryDevice) {
    TempDir a, b, c;
    const std::vector<const TempDir*> ring{&a, &b, &c};
    const auto id = record(a);
    for (const char* text : {"n1", "n2"})
        tool_ok(fmt::format("ledger note {} {} {} --assistant", quoted_path(a), id, text));
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "A with B"));
    ASSERT_NO_FATAL_FAILURE(whole_session(b, c, "B with C"));
    tool_ok(fmt::format("ledger note {} {} n3 --assistant", quoted_path(c), id));
    ASSERT_TRUE(undoes(a, id, "n2"));
    ASSERT_TRUE(undoes(b, id, "n2"));
    const auto go_round = [&] {
        for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}, std::pair{&a, &b}})
            ASSERT_NO_FATAL_FAILURE(whole_session(*x, *y, "round the ring"));
    };
    ASSERT_NO_FATAL_FAILURE(go_round());
    for (const auto* dir : ring) {
        EXPECT_EQ(column(*dir, id, "note"), column(a, id, "note"));
        // n3 came after n2 and before either undo: it is the one in force.
        EXPECT_FALSE(undoes(*dir, id, "n2")) << column(*dir, id, "note");
        EXPECT_FALSE(undoes(*dir, id, "n1"));
    }
    ASSERT_TRUE(undoes(c, id, "n3"));
    ASSERT_NO_FATAL_FAILURE(go_round());
    for (const auto* dir : ring) EXPECT_EQ(column(*dir, id, "note"), column(c, id, "note"));
    ASSERT_TRUE(undoes(b, id, "n1"));
    ASSERT_NO_FATAL_FAILURE(go_round());
    for (const auto* dir : ring) {
        EXPECT_EQ(column(*dir, id, "note"), column(b, id, "note"));
        for (const char* text : {"n1", "n2", "n3"}) EXPECT_FALSE(undoes(*dir, id, text)) << text;
        EXPECT_EQ(tool_ok("ledger history " + quoted_path(*dir) + " " + id), tool_ok("ledger history " + quoted_path(a) + " " + id));
    }
}

// A note from a device whose clock runs ahead is the latest of the list on
// every device; the next entry made on each, an undo here and a note there,
// are both kept wherever the lists meet: the undone note stays undone and
// the new note is in force.
TEST(CommitmentDirection, EntriesMadeApartJustAfterANoteFromAheadAreAllKept) {
    TempDir a, b;
    const auto id = record(a);
    tool_ok(fmt::format("ledger note {} {} n1 --assistant", quoted_path(a), id));
    // As the device ahead wrote it: a minute later than this clock.
    const auto ahead = tool_sql(a, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+60 seconds')")[0][0].get<std::string>();
    tool_sql(a, fmt::format("UPDATE commitment SET note = json_insert(note, '$[#]', json_object('added_at', '{}', 'by', "
                            "'assistant', 'text', 'n2')) WHERE id = '{}'",
                            ahead, id));
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the note from ahead reaches B"));
    ASSERT_TRUE(undoes(a, id, "n2"));
    tool_ok(fmt::format("ledger note {} {} n3 --assistant", quoted_path(b), id));
    for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
    for (const auto* dir : {&a, &b}) {
        const auto note = column(*dir, id, "note");
        EXPECT_EQ(note, column(a, id, "note"));
        EXPECT_TRUE(position_of(*dir, id, "n3")) << note;
        EXPECT_FALSE(undoes(*dir, id, "n2")) << note;
    }
    // n3 is the one in force, and undone on B it is undone on both.
    ASSERT_TRUE(undoes(b, id, "n3"));
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the undo travels"));
    EXPECT_EQ(column(a, id, "note"), column(b, id, "note"));
    EXPECT_TRUE(undoes(a, id, "n1"));
}

// Two notes by one author made apart on two devices, each just after a note
// from a clock ahead that both lists hold, are two notes: each keeps a stamp
// of its own and both arrive on both devices, the person's and the
// assistant's alike.
TEST(CommitmentDirection, NotesByOneAuthorMadeApartJustAfterANoteFromAheadBothArrive) {
    for (const std::string author : {"", " --assistant"}) {
        SCOPED_TRACE(author);
        TempDir a, b;
        const auto id = record(a);
        const auto ahead = tool_sql(a, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+60 seconds')")[0][0].get<std::string>();
        tool_sql(a, fmt::format("UPDATE commitment SET note = json_array(json_object('added_at', '{}', 'text', 'n1')) "
                                "WHERE id = '{}'",
                                ahead, id));
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the note from ahead reaches B"));
        tool_ok(fmt::format("ledger note {} {} here{}", quoted_path(a), id, author));
        tool_ok(fmt::format("ledger note {} {} there{}", quoted_path(b), id, author));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
        for (const auto* dir : {&a, &b}) {
            const auto note = column(*dir, id, "note");
            EXPECT_EQ(note, column(a, id, "note"));
            for (const char* text : {"n1", "here", "there"}) EXPECT_TRUE(position_of(*dir, id, text)) << text << ": " << note;
        }
    }
}

// A's direction and wording changed, and a chat renamed, after the last
// sync with B, A's backup restored on the computer that replaces it, which
// then meets B: what the archive holds is the later change and stands on
// both, whichever way the two devices' ids sort (the new one's is set
// before sync is first on).
TEST(CommitmentDirection, ChangesABackupHoldsAndThePeerLacksStandAfterARestoreOnANewComputer) {
    for (const char* fresh_id : {"00000000000000000000000000000001", "ffffffffffffffffffffffffffffffff"}) {
        SCOPED_TRACE(fresh_id);
        TempDir a, b, fresh, out;
        const auto id = record(a);
        tool_sql(a, std::string("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('") + thread_id +
                        "', 'Plans', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the commitment reaches B"));
        tool_sql(a, std::string("UPDATE thread SET title = 'Plans for May' WHERE id = '") + thread_id + "'");
        tool_ok(fmt::format("ledger direction {} {} owed_to_me", quoted_path(a), id));
        tool_ok(fmt::format("ledger edit {} {} {}", quoted_path(a), id, shell_quote(R"({"what":"send the final report"})")));
        const auto archive = export_archive(a, out);
        tool_sql(fresh, fmt::format("INSERT INTO device_link_pref (key, value) VALUES ('device_id', '{}')", fresh_id));
        tool_ok("sync enable " + quoted_path(fresh));
        tool_ok("backup restore " + quoted_path(fresh) + " " + shell_quote(archive));
        for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(fresh, b, "they meet"));
        for (const auto* dir : {&b, &fresh}) {
            EXPECT_EQ(column(*dir, id, "direction"), "owed_to_me");
            EXPECT_EQ(column(*dir, id, "what"), "send the final report");
            EXPECT_EQ(tool_sql(*dir, "SELECT title FROM thread")[0][0].get<std::string>(), "Plans for May");
        }
    }
}

}  // namespace commitment_direction
}  // namespace tolvar::testing
