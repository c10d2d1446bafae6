// Where a memory's version came from is linked to its source after the
// version was made, and perhaps synced: the Remember box's reading of what was
// typed links the entry to the document it was found in. The link travels to
// the paired device, so forgetting the memory on either device forgets its
// words on both, and every later session stays whole. Real stores, the tool's
// own verbs and the real sync pipe.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/memory_capture.h"
#include "chat/service/remember_turn.h"
#include "db/chat_db.h"
#include "inference/data_paths.h"
#include "json.h"
#include "support/app_store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
// Named, not anonymous: a unity build joins this file with the area's others.
namespace memory_origin {

constexpr const char* wording = "I row on Sundays.";

std::string remember(const TempDir& dir, const std::string& text) {
    return tool_ok("memory remember " + quoted_path(dir) + " " + shell_quote(text))["memoryId"].get<std::string>();
}

// The Remember box reads what was typed as the app does, which links the
// entry made moments before to the document of that reading.
void read_as_typed(const TempDir& dir, const std::string& text) {
    auto conn = open_app_store(dir.path());
    ASSERT_TRUE(conn);
    auto db = std::make_shared<db::ChatDb>(std::move(*conn));
    chat::capture::MemoryCapture capture{db, inference::DataPaths::under(dir.path())};
    auto read = capture.run_capture("typed in Remember r-1", "r-1", text, std::nullopt, "",
                                    chat::capture::answer_nothing(), true);
    ASSERT_TRUE(read) << read.error().message();
}

std::string origin(const TempDir& dir, const std::string& memory) {
    return json::dump(tool_sql(dir, "SELECT id, origin_kind, origin_ref FROM memory_version WHERE memory_id = '" +
                                        memory + "'"));
}

// Rows that still hold the words: versions, proposals and passages.
std::int64_t holding(const TempDir& dir, const std::string& text) {
    const auto like = "'%" + text + "%'";
    return tool_sql(dir, fmt::format("SELECT (SELECT count(*) FROM memory_version WHERE content LIKE {0}) + (SELECT "
                                     "count(*) FROM candidate WHERE proposed_content LIKE {0} OR accepted_content LIKE "
                                     "{0}) + (SELECT count(*) FROM document_passage WHERE text LIKE {0})",
                                     like))[0][0]
        .get<std::int64_t>();
}

// The rows that still hold the words, named for a failing check.
std::string still_holding(const TempDir& dir, const std::string& text) {
    const auto like = "'%" + text + "%'";
    return json::dump(tool_sql(
        dir, fmt::format("SELECT 'memory_version', id, origin_kind, origin_ref FROM memory_version WHERE content LIKE "
                         "{0} UNION ALL SELECT 'candidate', id, state, source_document_id FROM candidate WHERE "
                         "proposed_content LIKE {0} OR accepted_content LIKE {0} UNION ALL SELECT 'document_passage', "
                         "id, source_document_id, '' FROM document_passage WHERE text LIKE {0}",
                         like)));
}

void a_later_chat_travels(const TempDir& from, const TempDir& to, const std::string& id) {
    tool_sql(from, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('" + id +
                       "', 'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
    ASSERT_NO_FATAL_FAILURE(whole_session(from, to, "the later chat"));
    EXPECT_EQ(tool_sql(to, "SELECT title FROM thread WHERE id = '" + id + "'"), json::Value::parse(R"([["Later"]])"));
}

// Two stores sharing a typed entry, which A then links to the reading of
// what was typed.
struct LinkedOnA {
    TempDir a, b;
    const std::vector<TempDir*> stores{&a, &b};
    std::string memory;

    void link() {
        memory = remember(a, wording);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
        ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
    }
};

TEST(MemoryOrigin, AnEntryLinkedToItsSourceAfterItSyncedIsForgottenOnBothDevices) {
    struct Case {
        const char* name;
        bool sync_after_link;  // a session between the link and the forgetting
        int forgets;           // the store that forgets it
    };
    const Case cases[] = {
        {"linked and forgotten on A", true, 0},
        {"linked on A, forgotten on B", true, 1},
        {"linked on A and forgotten there before any sync", false, 0},
        // The link and the forgetting made apart: the link, and the proposal
        // holding the words, reach B after B forgot the entry unlinked.
        {"linked on A while B forgets it unlinked", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedOnA linked_on_a;
        ASSERT_NO_FATAL_FAILURE(linked_on_a.link());
        auto& [a, b, stores, memory] = linked_on_a;
        const auto linked = origin(a, memory);
        ASSERT_NE(linked.find("\"extraction\""), std::string::npos) << linked;
        if (c.sync_after_link) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the link reaches B"));
            EXPECT_EQ(origin(b, memory), linked);
            // The memory's source follows its version's, here and there.
            for (const auto* dir : stores)
                EXPECT_EQ(tool_sql(*dir, "SELECT source FROM memory WHERE id = '" + memory + "'"),
                          json::Value::parse(R"([["extraction"]])"));
        }
        ASSERT_GT(holding(b, "row on Sundays"), 0);
        tool_ok("memory forget " + quoted_path(*stores[c.forgets]) + " memory " + memory);
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
            ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "they meet"));
        }
        for (const auto* dir : stores) {
            EXPECT_EQ(holding(*dir, "row on Sundays"), 0);
            EXPECT_EQ(origin(*dir, memory), linked);
            EXPECT_EQ(tool_sql(*dir, "SELECT status FROM memory WHERE id = '" + memory + "'"),
                      json::Value::parse(R"([["deleted"]])"));
        }
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(a, b, "00000000-0000-4000-8000-00000000c0c1"));
    }
}

// The chat's "remember that ..." saves the memory, then links it to its
// message in a second step. A session between the two, with the entry
// forgotten on B meanwhile or not, ends with the same rows on both devices,
// and a forgotten entry with no words on either.
TEST(MemoryOrigin, AFactSavedInChatThatTravelsBeforeItsLinkEndsTheSameOnBoth) {
    constexpr const char* said = "My boat is called Wren.";
    for (bool forget_between : {false, true}) {
        SCOPED_TRACE(forget_between ? "forgotten on B between the steps" : "kept");
        TempDir a, b, gate;
        const std::string thread = "00000000-0000-4000-8000-00000000c1a1", message = "00000000-0000-4000-8000-00000000c1b1";
        tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('" + thread +
                        "', 'Boats', '2026-12-01T10:00:00.000Z', '2026-12-01T10:00:00.000Z')");
        tool_sql(a, "INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('" + message + "', '" + thread +
                        "', 'user', 'Remember that my boat is called Wren.', '2026-12-01T10:00:01.000Z')");
        auto conn = open_app_store(a.path());
        ASSERT_TRUE(conn);
        auto db = std::make_shared<db::ChatDb>(std::move(*conn));
        ::setenv("TOLVAR_GATE_AT", "chat::service::remember::before_link", 1);
        ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
        ::setenv("TOLVAR_GATE_TIMEOUT_MS", "300000", 1);
        std::optional<Result<chat::service::RememberSaveOutcome>> saved;
        std::thread door([&] {
            (void)db->with_conn_mut([&](db::Connection& c) -> Result<> {
                saved.emplace(chat::service::remember_in_turn(c, message, said,
                                                              inference::DataPaths::under(a.path()).source_documents));
                return {};
            });
        });
        // However this case ends, the door is let go and waited for.
        struct Release {
            std::thread& door;
            const TempDir& gate;
            ~Release() {
                write_file(gate.path() / "go", "");
                if (door.joinable()) door.join();
                for (const char* name : {"TOLVAR_GATE_AT", "TOLVAR_GATE_DIR", "TOLVAR_GATE_TIMEOUT_MS"}) ::unsetenv(name);
            }
        } release{door, gate};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        auto entered = [&] {
            for (const auto& e : std::filesystem::directory_iterator(gate.path()))
                if (e.path().filename().string().starts_with("entered-")) return true;
            return false;
        };
        while (!entered() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(entered()) << "the save never reached its link";

        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the unlinked entry reaches B"));
        const auto memory = tool_sql(b, "SELECT id FROM memory")[0][0].get<std::string>();
        EXPECT_EQ(origin(b, memory), origin(a, memory));
        if (forget_between) tool_ok("memory forget " + quoted_path(b) + " memory " + memory);
        write_file(gate.path() / "go", "");
        door.join();
        ASSERT_TRUE(saved && *saved) << (saved ? (*saved).error().message() : "no outcome");
        ASSERT_EQ((**saved).kind, chat::service::RememberSaveOutcome::Kind::saved) << (**saved).detail;
        const auto linked = origin(a, memory);
        ASSERT_NE(linked.find("\"extraction\""), std::string::npos) << linked;

        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
            ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "they meet"));
        }
        const auto rows = "SELECT (SELECT json_group_array(json_array(id, status, source, current_version_id)) FROM "
                          "memory), (SELECT json_group_array(json_array(id, content, origin_kind, origin_ref)) FROM "
                          "memory_version), (SELECT json_group_array(json_array(id, state, proposed_content, "
                          "accepted_content)) FROM candidate), (SELECT json_group_array(json_array(id, state, "
                          "content_hash, origin)) FROM source_document)";
        EXPECT_EQ(tool_sql(a, rows), tool_sql(b, rows));
        for (const auto* dir : {&a, &b}) {
            EXPECT_EQ(origin(*dir, memory), linked);
            if (forget_between) EXPECT_EQ(holding(*dir, "called Wren"), 0);
            else EXPECT_EQ(tool_sql(*dir, "SELECT count(*) FROM candidate WHERE accepted_content = '" + std::string(said) + "'"),
                           json::Value::parse("[[1]]"));
        }
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(a, b, "00000000-0000-4000-8000-00000000c0c6"));
    }
}

// Three devices in a line, the link made on the first: forgetting it on
// the last, which met only the middle one, forgets its words on all three.
TEST(MemoryOrigin, ALinkTravelsOnThroughTheMiddleDeviceAndTheForgettingComesBack) {
    TempDir a, b, c;
    const auto memory = remember(a, wording);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
    ASSERT_NO_FATAL_FAILURE(whole_session(b, c, "and C"));
    ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
    const auto linked = origin(a, memory);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the link reaches B"));
    ASSERT_NO_FATAL_FAILURE(whole_session(b, c, "and C"));
    EXPECT_EQ(origin(c, memory), linked);
    ASSERT_GT(holding(a, "row on Sundays"), 0);
    tool_ok("memory forget " + quoted_path(c) + " memory " + memory);
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(whole_session(c, b, "the forgetting reaches B"));
        ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "and A"));
    }
    for (const auto* dir : {&a, &b, &c}) {
        EXPECT_EQ(holding(*dir, "row on Sundays"), 0);
        EXPECT_EQ(origin(*dir, memory), linked);
    }
    ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(c, b, "00000000-0000-4000-8000-00000000c0c2"));
}

// A row whose origin or source says what no device writes is refused alone
// and named on arrival; B keeps what it held, and a chat made in the same
// session arrives.
TEST(MemoryOrigin, AnOriginOrDocumentNoDeviceWritesIsRefusedAloneAndNamed) {
    constexpr const char* doc = "00000000-0000-4000-8000-0000000000d7";
    struct Case {
        const char* name;
        const char* spoil;   // run on A; {0} is the memory's id
        const char* table;   // the row B refuses
        const char* reason;  // part of what it is refused for
    };
    const Case cases[] = {
        {"a typed version that names a row",
         "UPDATE memory_version SET origin_ref = '00000000-0000-4000-8000-0000000000e1' WHERE memory_id = '{0}'",
         "memory_version", "origin_ref names"},
        {"a version taken from a candidate that is no id",
         "UPDATE memory_version SET origin_kind = 'extraction', origin_ref = 'somewhere' WHERE memory_id = '{0}'",
         "memory_version", "origin_ref does not name the candidate"},
        {"a correction's version that names what is no id",
         "UPDATE memory_version SET origin_kind = 'user_correction', origin_ref = 'then' WHERE memory_id = '{0}'",
         "memory_version", "origin_ref does not name the correction"},
        {"a live document with an empty hash",
         "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES "
         "('00000000-0000-4000-8000-0000000000d7', '', 'notes.txt', 'personal', 'p', 'ingested', "
         "'2026-03-01T10:00:00.000Z')",
         "source_document", "content_hash is empty on a document that is not forgotten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b;
        const auto memory = remember(a, wording);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
        const auto held = origin(b, memory);
        tool_sql(a, fmt::format(fmt::runtime(c.spoil), memory));
        tool_sql(a, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('00000000-0000-4000-8000-00000000c0c3', "
                    "'Later', '2026-12-02T10:00:00.000Z', '2026-12-02T10:00:00.000Z')");
        const auto run = sync_pipe(a, b);
        ASSERT_EQ(run.status, 0) << run.text;
        const auto& refused = run.json["b"]["refused"];
        ASSERT_EQ(refused.size(), 1u) << run.text;
        EXPECT_EQ(refused[0]["tbl"], c.table);
        const auto version = tool_sql(b, "SELECT id FROM memory_version WHERE memory_id = '" + memory + "'")[0][0];
        EXPECT_EQ(refused[0]["pk"], std::string(c.table) == "source_document" ? json::Value(doc) : version);
        EXPECT_NE(refused[0]["reason"].get<std::string>().find(c.reason), std::string::npos) << run.text;
        EXPECT_EQ(run.json["a"]["refused_there"], refused);
        EXPECT_EQ(origin(b, memory), held);
        EXPECT_EQ(tool_sql(b, "SELECT title FROM thread"), json::Value::parse(R"([["Later"]])"));
    }
}

// Through another door: A's backup, made once the link had synced, restored
// on a new computer that then meets B. The restored version is the row B
// holds, and forgetting it there forgets its words on both.
TEST(MemoryOrigin, ALinkedEntryRestoredOnANewComputerIsTheRowThePeerHolds) {
    TempDir a, b, fresh, out;
    const auto memory = remember(a, wording);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
    ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
    const auto linked = origin(a, memory);
    ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the link reaches B"));
    const auto archive = tool_ok("backup export " + quoted_path(a) + " " + quoted_path(out))["path"].get<std::string>();
    tool_ok("sync enable " + quoted_path(fresh));
    const auto restored = tool_ok("backup restore " + quoted_path(fresh) + " " + shell_quote(archive));
    EXPECT_EQ(restored["passed_over"].size(), 0u) << json::dump(restored);
    EXPECT_EQ(origin(fresh, memory), linked);
    ASSERT_NO_FATAL_FAILURE(whole_session(fresh, b, "the new computer meets B"));
    EXPECT_EQ(origin(b, memory), linked);
    EXPECT_EQ(origin(fresh, memory), linked);
    ASSERT_GT(holding(b, "row on Sundays"), 0);
    tool_ok("memory forget " + quoted_path(fresh) + " memory " + memory);
    for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(whole_session(fresh, b, "the forgetting reaches B"));
    for (const auto* dir : {&b, &fresh}) {
        EXPECT_EQ(holding(*dir, "row on Sundays"), 0);
        EXPECT_EQ(origin(*dir, memory), linked);
    }
    ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(fresh, b, "00000000-0000-4000-8000-00000000c0c4"));
}

// Two stores that synced under an older build, where linking an entry was
// no change that travelled: A linked it and B never heard. Once both
// upgrade, the two hold one stamp over two origins; the link wins on both,
// whichever device changes the version next, and forgetting it on either
// forgets its words on both.
TEST(MemoryOrigin, AnEntryLinkedUnseenBeforeTheUpgradeKeepsItsLinkOnBoth) {
    for (int forgets : {0, 1}) {
        SCOPED_TRACE(forgets == 0 ? "forgotten on A, which linked it" : "forgotten on B, which never saw the link");
        TempDir a, b;
        const std::vector<TempDir*> stores{&a, &b};
        const auto memory = remember(a, wording);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
        const auto logged = "SELECT seq FROM sync_log WHERE tbl = 'memory_version' AND pk = (SELECT id FROM "
                            "memory_version WHERE memory_id = '" + memory + "')";
        const auto seq = tool_sql(a, logged)[0][0].get<std::int64_t>();
        ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
        const auto linked = origin(a, memory);
        // As the older build left it: the link logged nothing, and neither
        // store has the origin's stamp or its upgrade yet.
        tool_sql(a, fmt::format("UPDATE sync_log SET seq = {} WHERE seq = ({})", seq, logged));
        for (const auto* dir : stores) {
            tool_sql(*dir, "DELETE FROM sync_meta WHERE tbl = 'memory_version' AND lane = 'origin'");
            tool_sql(*dir, "PRAGMA user_version = 76");
        }
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "both upgraded"));
        ASSERT_NE(origin(b, memory), linked) << "the link did not travel before either changed the version";
        ASSERT_GT(holding(b, "row on Sundays"), 0);
        tool_ok("memory forget " + quoted_path(*stores[forgets]) + " memory " + memory);
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
            ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "they meet"));
        }
        for (const auto* dir : stores) {
            EXPECT_EQ(origin(*dir, memory), linked);
            EXPECT_EQ(tool_sql(*dir, "SELECT count(*) FROM memory_version WHERE content IS NOT NULL"),
                      json::Value::parse("[[0]]"));
        }
        for (const auto* dir : stores) EXPECT_EQ(holding(*dir, "row on Sundays"), 0);
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(a, b, "00000000-0000-4000-8000-00000000c0c5"));
    }
}

// What a memory holds on one device, as rows both devices compare: its
// versions with their origins and words, and its own status and source.
std::string memory_rows(const TempDir& dir, const std::string& memory) {
    return json::dump(tool_sql(dir, "SELECT v.id, v.origin_kind, v.origin_ref, v.content, m.status, m.source, "
                                    "m.current_version_id FROM memory m LEFT JOIN memory_version v ON v.memory_id = "
                                    "m.id WHERE m.id = '" + memory + "' ORDER BY v.id"));
}

// The link made on one device while the other changes the same entry
// before they meet: reworded there, linked there too, or forgotten there.
// Whichever device forgets it, no words stay and both name the same rows.
struct PeerStep {
    const char* name;
    const char* step;  // on B before the link reaches it: reword, link or forget
    int forgets;       // the store that forgets it afterwards, or -1 when B already did
};

void link_beside(const PeerStep& c) {
    SCOPED_TRACE(c.name);
    LinkedOnA linked_on_a;
    ASSERT_NO_FATAL_FAILURE(linked_on_a.link());
    auto& [a, b, stores, memory] = linked_on_a;
    const std::string step = c.step;
    if (step == "reword")
        tool_ok("memory correct " + quoted_path(b) + " " + memory + " " + shell_quote("I row on Saturdays."));
    if (step == "link") { ASSERT_NO_FATAL_FAILURE(read_as_typed(b, wording)); }
    if (step == "forget") tool_ok("memory forget " + quoted_path(b) + " memory " + memory);
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
        ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "they meet"));
    }
    EXPECT_EQ(memory_rows(a, memory), memory_rows(b, memory));
    if (c.forgets >= 0) {
        tool_ok("memory forget " + quoted_path(*stores[c.forgets]) + " memory " + memory);
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the forgetting travels"));
            ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "the forgetting travels"));
        }
    }
    for (const auto* dir : stores) {
        EXPECT_EQ(holding(*dir, "row on Sundays"), 0) << still_holding(*dir, "row on Sundays");
        EXPECT_EQ(holding(*dir, "row on Saturdays"), 0) << still_holding(*dir, "row on Saturdays");
        EXPECT_EQ(tool_sql(*dir, "SELECT status FROM memory WHERE id = '" + memory + "'"),
                  json::Value::parse(R"([["deleted"]])"));
    }
    EXPECT_EQ(memory_rows(a, memory), memory_rows(b, memory));
    ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(b, a, "00000000-0000-4000-8000-00000000c0c6"));
}

TEST(MemoryOrigin, ALinkMadeWhileThePeerRewordsTheEntryIsForgottenOnBoth) {
    for (const auto& c : {PeerStep{"reworded on B, forgotten on A", "reword", 0},
                          PeerStep{"reworded on B, forgotten on B", "reword", 1}})
        link_beside(c);
}

// Linked on both: the proposal and passage of the link that gave way hold
// the words too, and a forget of the memory on either device finds them.
TEST(MemoryOrigin, ALinkMadeWhileThePeerLinksOrForgetsTheEntryLeavesNoWords) {
    for (const auto& c : {PeerStep{"linked on both, forgotten on A", "link", 0},
                          PeerStep{"linked on both, forgotten on B", "link", 1},
                          PeerStep{"forgotten on B while A links it", "forget", -1}})
        link_beside(c);
}

// Both devices link the entry before they meet, and the link that stands is
// met through another step: the link made first standing over one forgotten
// since, a backup holding the other link restored on a new computer, the two
// meeting first on a third device, the entry reworded after its links.
// Whichever device forgets it, no device keeps a proposal or passage of the
// words, and all three name the same rows.
TEST(MemoryOrigin, AnEntryLinkedOnTwoDevicesLeavesNoWordsWhereverTheLinksMeet) {
    struct Case {
        const char* name;
        std::function<void(const TempDir& a, const TempDir& b, const TempDir& c, const TempDir& out,
                            const std::string& memory)>
            steps;
    };
    const auto forget = [](const TempDir& dir, const std::string& memory) {
        tool_ok("memory forget " + quoted_path(dir) + " memory " + memory);
    };
    const Case cases[] = {
        {"linked on B, then on A, which forgets it before they meet",
         [&](const TempDir& a, const TempDir& b, const TempDir&, const TempDir&, const std::string& memory) {
             ASSERT_NO_FATAL_FAILURE(read_as_typed(b, wording));
             ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
             forget(a, memory);
         }},
        {"B's link restored from its backup on a new computer, which meets A and forgets it",
         [&](const TempDir& a, const TempDir& b, const TempDir& c, const TempDir& out, const std::string& memory) {
             ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
             ASSERT_NO_FATAL_FAILURE(read_as_typed(b, wording));
             const auto archive =
                 tool_ok("backup export " + quoted_path(b) + " " + quoted_path(out))["path"].get<std::string>();
             tool_ok("sync enable " + quoted_path(c));
             const auto restored = tool_ok("backup restore " + quoted_path(c) + " " + shell_quote(archive));
             ASSERT_EQ(restored["passed_over"].size(), 0u) << json::dump(restored);
             ASSERT_NO_FATAL_FAILURE(whole_session(c, a, "the new computer meets A"));
             ASSERT_NO_FATAL_FAILURE(whole_session(a, c, "the new computer meets A"));
             forget(c, memory);
         }},
        {"the two links meet first on C, which forgets it",
         [&](const TempDir& a, const TempDir& b, const TempDir& c, const TempDir&, const std::string& memory) {
             ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
             ASSERT_NO_FATAL_FAILURE(read_as_typed(b, wording));
             ASSERT_NO_FATAL_FAILURE(whole_session(b, c, "B's link reaches C"));
             ASSERT_NO_FATAL_FAILURE(whole_session(a, c, "A's link reaches C"));
             ASSERT_NO_FATAL_FAILURE(whole_session(c, a, "and goes back"));
             forget(c, memory);
         }},
        {"linked on both, reworded on A, forgotten on B before they meet",
         [&](const TempDir& a, const TempDir& b, const TempDir&, const TempDir&, const std::string& memory) {
             ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
             ASSERT_NO_FATAL_FAILURE(read_as_typed(b, wording));
             tool_ok("memory correct " + quoted_path(a) + " " + memory + " " + shell_quote("I row on Saturdays."));
             forget(b, memory);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir a, b, third, out;
        const std::vector<TempDir*> stores{&a, &b, &third};
        const auto memory = remember(a, wording);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
        ASSERT_NO_FATAL_FAILURE(c.steps(a, b, third, out, memory));
        for (int round = 0; round < 2; ++round)
            for (auto [from, to] : {std::pair{&a, &b}, {&b, &a}, {&a, &third}, {&third, &a}, {&b, &third}, {&third, &b}})
                ASSERT_NO_FATAL_FAILURE(whole_session(*from, *to, "they all meet"));
        for (const auto* dir : stores) {
            EXPECT_EQ(holding(*dir, "row on Sundays"), 0) << still_holding(*dir, "row on Sundays");
            EXPECT_EQ(holding(*dir, "row on Saturdays"), 0) << still_holding(*dir, "row on Saturdays");
            EXPECT_EQ(tool_sql(*dir, "SELECT status FROM memory WHERE id = '" + memory + "'"),
                      json::Value::parse(R"([["deleted"]])"));
            EXPECT_EQ(memory_rows(*dir, memory), memory_rows(a, memory));
        }
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(third, b, "00000000-0000-4000-8000-00000000c0c8"));
    }
}

// A backup taken before the link, restored on either device once the link
// has synced: the restore never takes the link back, and forgetting the
// entry afterwards forgets its words on both.
TEST(MemoryOrigin, ABackupFromBeforeTheLinkRestoredOnEitherDeviceKeepsTheLink) {
    for (int restores : {0, 1}) {
        SCOPED_TRACE(restores == 0 ? "restored on A, which linked it" : "restored on B");
        TempDir a, b, out;
        const std::vector<TempDir*> stores{&a, &b};
        const auto memory = remember(a, wording);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the entry reaches B"));
        const auto archive =
            tool_ok("backup export " + quoted_path(*stores[restores]) + " " + quoted_path(out))["path"].get<std::string>();
        ASSERT_NO_FATAL_FAILURE(read_as_typed(a, wording));
        const auto linked = origin(a, memory);
        ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the link reaches B"));
        tool_ok("backup restore " + quoted_path(*stores[restores]) + " " + shell_quote(archive));
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "they meet"));
            ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "they meet"));
        }
        for (const auto* dir : stores) EXPECT_EQ(origin(*dir, memory), linked);
        EXPECT_EQ(memory_rows(a, memory), memory_rows(b, memory));
        tool_ok("memory forget " + quoted_path(*stores[1 - restores]) + " memory " + memory);
        for (int round = 0; round < 2; ++round) {
            ASSERT_NO_FATAL_FAILURE(whole_session(a, b, "the forgetting travels"));
            ASSERT_NO_FATAL_FAILURE(whole_session(b, a, "the forgetting travels"));
        }
        for (const auto* dir : stores) EXPECT_EQ(holding(*dir, "row on Sundays"), 0);
        EXPECT_EQ(memory_rows(a, memory), memory_rows(b, memory));
        ASSERT_NO_FATAL_FAILURE(a_later_chat_travels(a, b, "00000000-0000-4000-8000-00000000c0c7"));
    }
}

}  // namespace memory_origin
}  // namespace tolvar::testing
