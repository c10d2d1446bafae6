// A memory's origin class (chat, note, document) and its source are kept on
// its row. Every way the rows they follow from are written — a typed memory,
// an accepted candidate, a correction, a candidate, document or version that
// arrives after its memory or goes away, another device's rows, a restore —
// must leave the class equal to the one worked out afresh from the memory's
// first version, and the source equal to its current version's origin.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "backup/restore.h"
#include "backup/write.h"
#include "inference/data_paths.h"
#include "memory/candidates.h"
#include "memory/corrections.h"
#include "memory/home.h"
#include "memory/remember.h"
#include "sync/enable.h"
#include "sync/sync_rig.h"

// A namespace of its own: the area's files are compiled together.
namespace tolvar::testing::memory_source {
namespace {

// The class as the first version gives it: the root version, earliest first;
// not an extraction is a note; else by its candidate's document's origin.
const std::string recount =
    "(SELECT CASE WHEN fv.origin_kind <> 'extraction' THEN 'note' WHEN fd.origin GLOB 'chat message *' THEN 'chat' "
    "WHEN fd.origin GLOB 'photo in message *' THEN 'chat' WHEN fd.origin GLOB 'typed in Remember *' THEN 'note' "
    "ELSE 'document' END FROM memory_version fv LEFT JOIN candidate fc ON fc.id = fv.origin_ref LEFT JOIN "
    "source_document fd ON fd.id = fc.source_document_id WHERE fv.memory_id = m.id AND fv.supersedes_version_id IS "
    "NULL ORDER BY fv.created_at LIMIT 1)";

// Whether the current version is there with its words, looked up afresh.
const std::string has_words =
    "EXISTS (SELECT 1 FROM memory_version cv WHERE cv.id = m.current_version_id AND cv.content IS NOT NULL)";

// Memories whose kept class or words flag differs from the recount, as
// "id kept/recounted".
std::string stale(db::Connection& conn) {
    std::string out;
    auto r = conn.for_each(
        fmt::format("SELECT m.id, coalesce(m.source_class, '-') || m.has_content, coalesce({0}, '-') || {1} FROM "
                    "memory m WHERE m.source_class IS NOT {0} OR m.has_content IS NOT {1} ORDER BY m.id",
                    recount, has_words),
        [&](db::Statement& s) { out += fmt::format("{} {}/{}\n", s.text(0), s.text(1), s.text(2)); });
    EXPECT_TRUE(r) << r.error().text();
    return out;
}

// Memories whose kept source is not their current version's origin, as
// "id kept/origin".
std::string stale_source(db::Connection& conn) {
    std::string out;
    auto r = conn.for_each(
        "SELECT m.id, coalesce(m.source, '-'), coalesce(v.origin_kind, '-') FROM memory m LEFT JOIN memory_version v "
        "ON v.id = m.current_version_id WHERE m.source IS NOT v.origin_kind ORDER BY m.id",
        [&](db::Statement& s) { out += fmt::format("{} {}/{}\n", s.text(0), s.text(1), s.text(2)); });
    EXPECT_TRUE(r) << r.error().text();
    return out;
}

// The screen's source facet, and the same counted from the recount.
std::string facet(db::Connection& conn) {
    auto counts = memory::home::filter_counts(conn, {});
    EXPECT_TRUE(counts) << counts.error().message();
    if (!counts) return {};
    return fmt::format("chat {} note {} document {}", counts->sources.a, counts->sources.b, counts->sources.c);
}

std::string facet_recounted(db::Connection& conn) {
    auto of = [&](std::string_view cls) {
        return count(conn, fmt::format("SELECT count(*) FROM memory m JOIN memory_version v ON v.id = "
                                       "m.current_version_id WHERE m.status = 'active' AND v.content IS NOT NULL AND "
                                       "{} = '{}'",
                                       recount, cls));
    };
    return fmt::format("chat {} note {} document {}", of("chat"), of("note"), of("document"));
}

// Rows from another device must carry UUIDs: document n, its run, its candidate.
std::string document_id(int n) { return uuid(100 + n); }
std::string candidate_id(int n) { return uuid(300 + n); }

void insert_document(db::Connection& conn, int n, const std::string& origin) {
    exec(conn, fmt::format("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                           "ingested_at) VALUES ('{0}', 'h-{0}', '{1}', 'personal', 'p', 'ingested', "
                           "'2026-03-01T10:00:00.000Z')",
                           document_id(n), origin));
}

void plant_document(db::Connection& conn, int n, const std::string& origin) {
    insert_document(conn, n, origin);
    exec(conn, fmt::format("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, "
                           "status) VALUES ('{}', '{}', 'x', 'm', '2026-03-01T10:00:00.000Z', 'completed');",
                           uuid(200 + n), document_id(n)));
}

void plant_candidate(db::Connection& conn, int n, const std::string& words) {
    exec(conn, fmt::format("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, "
                           "proposed_content, kind, state) VALUES ('{}', '{}', '{}', '0:3', '{}', 'assertion', "
                           "'pending');",
                           candidate_id(n), uuid(200 + n), document_id(n), words));
}

// A candidate from a document of that origin, accepted; answers the memory id.
std::string accepted(db::Connection& conn, int n, const std::string& origin, const std::string& words) {
    plant_document(conn, n, origin);
    plant_candidate(conn, n, words);
    auto outcome = memory::decide_candidate(conn, candidate_id(n), memory::CandidateDecision::accept, std::nullopt,
                                            std::nullopt);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
    return text(conn, fmt::format("SELECT memory_id FROM memory_version WHERE origin_ref = '{}'", candidate_id(n)));
}

// A memory written before the candidate and document it names, as rows from
// elsewhere may come.
void memory_before_its_candidate(db::Connection& conn, const std::string& id, int n) {
    exec(conn, fmt::format("INSERT INTO memory (id, kind, status, created_at) VALUES ('{0}', 'assertion', 'active', "
                           "'2026-03-01T10:00:01.000Z'); INSERT INTO memory_version (id, memory_id, content, "
                           "origin_kind, origin_ref, effective_from, created_at) VALUES ('v-{0}', '{0}', 'Walks "
                           "daily', 'extraction', '{1}', '2026-03-01T10:00:01.000Z', '2026-03-01T10:00:01.000Z'); "
                           "UPDATE memory SET current_version_id = 'v-{0}' WHERE id = '{0}';",
                           id, candidate_id(n)));
}

struct Stores {
    SyncFile a{false}, b{false};
    SyncFile* last = &a;  // the store the case wrote last
};

struct Case {
    const char* name;
    std::function<void(Stores&)> write;
    // What the facet of the store written last must read.
    const char* facet;
};

TEST(MemorySourceClass, EveryWritePathKeepsItEqualToTheFirstVersionsClass) {
    const Case cases[] = {
        {"typed", [](Stores& s) { ASSERT_TRUE(memory::remember(s.a.conn, "Prefers tea", MemoryKind::preference, "r1")); },
         "chat 0 note 1 document 0"},
        {"accepted from a chat, a photo, a typed text and a file",
         [](Stores& s) {
             accepted(s.a.conn, 1, "chat message m-1", "Likes green tea");
             accepted(s.a.conn, 2, "photo in message m-2", "Has a red bike");
             accepted(s.a.conn, 3, "typed in Remember r-1", "Was typed");
             accepted(s.a.conn, 4, "notes.txt", "Plays the cello");
         },
         "chat 2 note 1 document 1"},
        {"corrected: the first version decides",
         [](Stores& s) {
             auto id = accepted(s.a.conn, 1, "chat message m-1", "Likes green tea");
             ASSERT_TRUE(memory::correct(s.a.conn, id, "Likes black tea", MemoryKind::assertion,
                                         "2026-03-02T10:00:00.000Z", std::nullopt, "c1"));
         },
         "chat 1 note 0 document 0"},
        {"the candidate and its document arrive after the memory",
         [](Stores& s) {
             memory_before_its_candidate(s.a.conn, uuid(1), 5);
             plant_document(s.a.conn, 5, "chat message m-9");
             plant_candidate(s.a.conn, 5, "Walks daily");
         },
         "chat 1 note 0 document 0"},
        {"the candidate goes",
         [](Stores& s) {
             accepted(s.a.conn, 1, "chat message m-1", "Likes green tea");
             exec(s.a.conn, "DELETE FROM candidate WHERE id = '" + candidate_id(1) + "'");
         },
         "chat 0 note 0 document 1"},
        {"the document goes, then comes back",
         [](Stores& s) {
             memory_before_its_candidate(s.a.conn, uuid(2), 6);
             plant_document(s.a.conn, 6, "photo in message m-3");
             plant_candidate(s.a.conn, 6, "Walks daily");
             exec(s.a.conn, "PRAGMA foreign_keys = OFF; DELETE FROM source_document WHERE id = '" + document_id(6) + "'");
             ASSERT_EQ(facet(s.a.conn), "chat 0 note 0 document 1");
             insert_document(s.a.conn, 6, "photo in message m-3");
         },
         "chat 1 note 0 document 0"},
        {"the words emptied while the memory stays, then a version that points back",
         [](Stores& s) {
             accepted(s.a.conn, 1, "chat message m-1", "Likes green tea");
             auto id = memory::remember(s.a.conn, "Prefers tea", MemoryKind::preference, "r1");
             ASSERT_TRUE(id);
             exec(s.a.conn, "UPDATE memory_version SET content = NULL WHERE origin_ref = '" + candidate_id(1) + "'");
             // Pointed at before it is there, as another device's rows may come.
             exec(s.a.conn, fmt::format("PRAGMA foreign_keys = OFF; UPDATE memory SET current_version_id = 'v-next' "
                                        "WHERE id = '{0}'; INSERT INTO memory_version (id, memory_id, content, "
                                        "origin_kind, origin_ref, supersedes_version_id, effective_from, created_at) "
                                        "SELECT 'v-next', '{0}', 'Prefers green tea', 'user_correction', 'e', id, "
                                        "'2026-03-02T10:00:00.000Z', '2026-03-02T10:00:00.000Z' FROM memory_version "
                                        "WHERE memory_id = '{0}'",
                                        *id));
         },
         "chat 0 note 1 document 0"},
        {"synced to another device, one row a batch, the candidate and document last",
         [](Stores& s) {
             ASSERT_TRUE(sync::enable::enable(s.a.conn));
             ASSERT_TRUE(sync::enable::enable(s.b.conn));
             accepted(s.a.conn, 1, "chat message m-1", "Likes green tea");
             ASSERT_TRUE(memory::remember(s.a.conn, "Prefers tea", MemoryKind::preference, "r1"));
             // A lane written again moves the row's change to the end.
             exec(s.a.conn, fmt::format("UPDATE candidate SET resolved_by = resolved_by WHERE id = '{}'; UPDATE "
                                        "source_document SET sensitivity = sensitivity WHERE id = '{}'",
                                        candidate_id(1), document_id(1)));
             push(s.a.conn, s.b.conn, 0, 1);
             s.last = &s.b;
         },
         "chat 1 note 1 document 0"},
        {"restored into a fresh store",
         [](Stores& s) {
             accepted(s.a.conn, 1, "chat message m-1", "Likes green tea");
             accepted(s.a.conn, 4, "notes.txt", "Plays the cello");
             ASSERT_TRUE(memory::remember(s.a.conn, "Prefers tea", MemoryKind::preference, "r1"));
             TempDir out;
             auto written = backup::write::export_everything(inference::DataPaths::under(s.a.path().parent_path()),
                                                             out.path(), [](auto, auto) {}, [] { return false; });
             ASSERT_TRUE(written) << written.error().message();
             auto restored = backup::restore::restore_everything(
                 s.b.conn, inference::DataPaths::under(s.b.path().parent_path()), written->path, [](auto, auto) {});
             ASSERT_TRUE(restored) << restored.error().message();
             s.last = &s.b;
         },
         "chat 0 note 1 document 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stores s;
        c.write(s);
        auto& conn = s.last->conn;
        EXPECT_EQ(stale(conn), "");
        EXPECT_EQ(stale_source(conn), "");
        EXPECT_EQ(facet(conn), facet_recounted(conn));
        EXPECT_EQ(facet(conn), c.facet);
    }
}

}  // namespace
}  // namespace tolvar::testing::memory_source
