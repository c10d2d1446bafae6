// The export snapshot on a real encrypted store: what it carries and leaves
// out, its one moment in time, and the ids a Forget waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "memory/export/snapshot.h"
#include "memory/fixture.h"
#include "support/temp_dir.h"

namespace tolvar::memory::exports {
namespace {

using testing::MemoryStore;

// Ids tie the rows together. Version v1 of m1 has origin c1, which came from run r1 over document
// d1 and was released from the held c0. The memory rows go in before their versions, so m1's
// current version is set by an UPDATE afterwards. Dates and letter case are part of the data: the
// expected orders below follow from them, so a new row has to be checked against each expected
// list.
constexpr const char* fixture_rows = R"SQL(
INSERT INTO source_document VALUES
  ('d1', 'h1', 'notes.txt', 'personal', 'normal', 'ingested', '2026-01-01'),
  ('d2', 'h2', 'gone.txt', 'personal', 'normal', 'deleted', '2026-01-02'),
  ('d3', 'h3', 'held.txt', 'personal', 'normal', 'quarantined', '2026-01-03');
INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status, ended_at) VALUES
  ('r1', 'd1', 'x1', 'tiny', '2026-01-01', 'completed', '2026-01-01b'),
  ('r2', 'd2', 'x1', 'tiny', '2026-01-02', 'started', NULL),
  ('r3', 'd3', 'x1', 'tiny', '2026-01-03', 'completed', NULL);
INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, state, released_from_candidate_id, resolved_at) VALUES
  ('c0', 'r1', 'd1', 'held span', 'quarantined', NULL, NULL),
  ('c1', 'r1', 'd1', 'tea span', 'accepted', 'c0', NULL),
  ('c2', 'r2', 'd2', 'gone span', 'accepted', NULL, NULL),
  ('c3', 'r3', 'd3', 'merge span', 'accepted', NULL, NULL);
INSERT INTO memory (id, kind, status, current_version_id, created_at, use_in_answers) VALUES
  ('m1', 'preference', 'active', NULL, '2026-01-01', 0),
  ('m2', 'assertion', 'expired', NULL, '2026-01-02', 1),
  ('m3', 'assertion', 'deleted', NULL, '2026-01-03', 1),
  ('m4', 'assertion', 'active', NULL, '2026-01-04', 1),
  ('M5', 'assertion', 'active', NULL, '2026-01-05', 1);
INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, effective_from, created_at, retired_at) VALUES
  ('v1', 'm1', 'likes tea', 'extraction', 'c1', NULL, '2026-01-01', '2026-01-01', '2026-01-06'),
  ('v2', 'm1', NULL, 'user_correction', 'ce1', 'v1', '2026-01-06', '2026-01-06', '2026-01-07'),
  ('v3', 'm1', 'likes green tea', 'user_correction', 'ce2', 'v2', '2026-01-07', '2026-01-07', NULL),
  ('v4', 'm2', 'from a gone file', 'extraction', 'c2', NULL, '2026-01-02', '2026-01-02', NULL),
  ('v5', 'm3', 'deleted memory', 'user_entry', NULL, NULL, '2026-01-03', '2026-01-03', NULL),
  ('v6', 'm4', NULL, 'user_entry', NULL, NULL, '2026-01-04', '2026-01-04', NULL),
  ('v7', 'M5', 'merged', 'merge', 'c3', NULL, '2026-01-05', '2026-01-05', NULL),
  ('v8', 'M5', 'lost candidate', 'extraction', 'c9', NULL, '2026-01-05', '2026-01-06', NULL),
  ('v9', 'M5', 'also tea', 'extraction', 'c1', NULL, '2026-01-05', '2026-01-07', NULL);
UPDATE memory SET current_version_id = 'v2' WHERE id = 'm1';
INSERT INTO correction_event VALUES
  ('ce1', 'm1', 'v1', 'user', NULL, '2026-01-06'),
  ('ce2', 'm1', 'v2', 'user', 'greener', '2026-01-07'),
  ('ce3', 'm3', 'v5', 'user', NULL, '2026-01-03'),
  ('ce4', 'm4', 'v6', 'user', NULL, '2026-01-04');
INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note, repeat, series_id, direction) VALUES
  ('k1', 'return book', 'Sam', '2026-02-01', 'done', 'chat', '2026-01-08', NULL, 'weekly', NULL, 'owed_to_me'),
  ('k2', NULL, NULL, NULL, 'deleted', 'chat', '2026-01-09', NULL, NULL, NULL, 'i_owe');
INSERT INTO relies_on VALUES
  ('l1', 'k1', 'v5', 'target-deleted', '2026-01-08', '2026-01-09');
INSERT INTO commitment_history VALUES ('h1', 'k1', 'status', 'open', 'done', 'user', '2026-01-09');
INSERT INTO person_alias VALUES ('Zed', 'Zedekiah', '2026-01-10', 'zed'), ('amy', 'Amelia', '2026-01-10', 'amy'),
  ('al', 'Alan', '2026-01-09', 'al');
)SQL";

// Takes one snapshot of the rows above and checks it section by section. A size is asserted before
// its elements are indexed, so a missing row ends the test with a message instead of reading past
// the end of a vector.
TEST(ExportSnapshot, CarriesWhatWasApprovedAndLeavesTheRestOut) {
    MemoryStore store{MemoryStore::Encrypted{}};
    store.exec(fixture_rows);
    auto s = snapshot(store.path, "exp-7");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->format_version, "1");
    EXPECT_EQ(s->export_id, "exp-7");
    // snapshot() leaves the folder name unset; the caller gave it only a store path and an export
    // id.
    EXPECT_FALSE(s->folder_name);

    // m3 is deleted, m4 has no wording left: neither is exported.
    ASSERT_EQ(s->memories.size(), 3u);
    const auto& m1 = s->memories[0];
    EXPECT_EQ(m1.id, "m1");
    EXPECT_FALSE(m1.use_in_answers);
    EXPECT_EQ(m1.current_version_id, "v2");  // as stored, though v2 lost its wording
    // m1 has three stored versions, but v2 has NULL content and is dropped, so v1 and v3 remain
    // and v3 moves up to index 1.
    ASSERT_EQ(m1.versions.size(), 2u);
    // The source is found through the candidate: v1 names c1, and c1 holds document d1 and the
    // span 'tea span'.
    EXPECT_EQ(m1.versions[0].origin_source, (CandidateSource{"d1", "tea span"}));
    // c1 was released from c0, and c0 was released from nothing, so the ancestry ends after one
    // step.
    EXPECT_EQ(m1.versions[0].release_ancestry, (ReleaseAncestry{"c0", ""}));
    EXPECT_EQ(m1.versions[1].id, "v3");
    EXPECT_FALSE(m1.versions[1].origin_source);  // a correction event is no candidate
    EXPECT_EQ(s->memories[1].status, "expired");
    // The candidate cites a deleted document: still named, not listed.
    EXPECT_EQ(s->memories[1].versions[0].origin_source, (CandidateSource{"d2", "gone span"}));
    const auto& m5 = s->memories[2];
    // The three versions stand for three origins: v7 is a merge, v8 an extraction whose candidate
    // has no row, and v9 an extraction from c1, the same candidate v1 of m1 came from.
    ASSERT_EQ(m5.versions.size(), 3u);
    EXPECT_FALSE(m5.versions[1].origin_source);  // c9 no longer exists

    std::vector<std::string> corrections;
    for (const auto& c : s->corrections) corrections.push_back(c.id);
    // The order follows the event dates: ce4 on the 4th, ce1 on the 6th, ce2 on the 7th. ce3 is
    // left out with its deleted memory m3, while ce4 stays even though m4 itself is not among the
    // exported memories.
    EXPECT_EQ(corrections, (std::vector<std::string>{"ce4", "ce1", "ce2"}));
    // Index 1 is ce1, whose reason is NULL. It must stay absent and not turn into an empty text.
    EXPECT_FALSE(s->corrections[1].reason);

    // Only the deleted d2 drops out. The quarantined d3 is still listed, so the test is on
    // deletion and not on a document having been ingested.
    ASSERT_EQ(s->documents.size(), 2u);
    EXPECT_EQ(s->documents[0].id, "d1");
    EXPECT_EQ(s->documents[1].id, "d3");

    // k2 has the status deleted and is left out, while the finished k1 stays.
    ASSERT_EQ(s->commitments.size(), 1u);
    EXPECT_EQ(s->commitments[0].direction, "owed_to_me");
    // The link keeps naming v5, although that version belongs to the deleted m3 and appears
    // nowhere else in the export. Its state, 'target-deleted', is carried as stored.
    EXPECT_EQ(s->commitments[0].links, (std::vector<ExportLink>{{"l1", "v5", "target-deleted", "2026-01-08", "2026-01-09"}}));
    EXPECT_EQ(s->commitments[0].history.size(), 1u);

    std::vector<std::string> aliases;
    for (const auto& a : s->person_aliases) aliases.push_back(a.alias);
    // al has the earlier date and comes first. amy and Zed share a date, so the name decides; a
    // plain byte comparison would put the capital Z before the small a.
    EXPECT_EQ(aliases, (std::vector<std::string>{"al", "amy", "Zed"}));  // ties by the column's NOCASE order

    // r3 only stands behind a merged version.
    std::vector<std::string> runs;
    for (const auto& r : s->importer_runs) runs.push_back(r.id);
    // r2 is listed although it never completed and its document is deleted, because the extracted
    // version v4 reaches it through c2.
    EXPECT_EQ(runs, (std::vector<std::string>{"r1", "r2"}));

    // Memories, versions, extracted versions' candidates and their released
    // ancestors, documents, commitments; not c3 behind the merge, bytes order.
    EXPECT_EQ(exported_ids(*s), (std::vector<std::string>{"M5", "c0", "c1", "c2", "c9", "d1", "d3", "k1", "m1", "m2",
                                                           "v1", "v3", "v4", "v7", "v8", "v9"}));
    // Writing the snapshot out and reading it back must give an equal value, with its absent
    // optional fields still absent.
    EXPECT_EQ(decode_export_file(encode_export_file(*s)), *s);
}

// An empty store is a valid export with empty sections, whereas a store file that does not exist
// is an error.
TEST(ExportSnapshot, EmptyStoreAndMissingFile) {
    MemoryStore store;
    auto s = snapshot(store.path, "e");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->memories.empty() && s->corrections.empty() && s->documents.empty() && s->commitments.empty() &&
                s->person_aliases.empty() && s->importer_runs.empty());
    // A UTC time with milliseconds fits these checks: ten characters of date, the T at index 10,
    // twelve of time such as 09:30:00.000, and the closing Z make 24.
    ASSERT_EQ(s->generated_at.size(), 24u) << s->generated_at;
    EXPECT_EQ(s->generated_at[10], 'T');
    EXPECT_EQ(s->generated_at.back(), 'Z');

    const auto missing = store.dir / "absent.sqlite3";
    EXPECT_FALSE(snapshot(missing, "e"));
    // SQLite creates a missing database file when it is opened with its default flags, so a failed
    // snapshot must also be shown to leave no new file behind.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Holds the snapshot at its gate on a second thread, commits a memory meanwhile, then lets it go
// on. The environment is set before the thread starts and cleared after it is joined, because
// changing it while another thread reads it is a data race.
TEST(ExportSnapshot, AWriteCommittedWhileItWaitsAtItsGateIsAbsent) {
    MemoryStore store{MemoryStore::Encrypted{}};
    store.remember("before the export");
    testing::TempDir gate;
    ::setenv("TOLVAR_GATE_AT", "memory::export::snapshot_read", 1);
    ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
    // Result needs a value before the thread assigns one. An error here means a snapshot that
    // never ran cannot pass for a successful one.
    Result<ExportSnapshot> s = std::unexpected(CoreError::storage("not run"));
    // The thread writes to s by reference, so s may be read only after the join.
    std::thread reader([&] { s = snapshot(store.path, "e"); });
    // The gate reports its arrival with a file named after the process id, and the thread shares
    // this process, so getpid() here gives the same name.
    const auto entered = gate / ("entered-" + std::to_string(::getpid()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(entered) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The outcome is kept and asserted only after the join. A fatal assertion at this point would
    // return with the thread still joinable, and destroying such a thread ends the whole test
    // program.
    const bool reached = std::filesystem::exists(entered);
    if (reached) store.remember("during the export");
    // The go file is written even when the gate was not seen in time, so that a reader arriving
    // late is not left waiting and the join can return.
    testing::write_file(gate / "go", "");
    reader.join();
    ::unsetenv("TOLVAR_GATE_AT");
    ::unsetenv("TOLVAR_GATE_DIR");
    ASSERT_TRUE(reached);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->memories.size(), 1u);
    EXPECT_EQ(s->memories[0].versions[0].content, "before the export");
    // Both memories are in the store, so the second one was committed and is missing from the
    // snapshot only because of its timing.
    EXPECT_EQ(store.count("SELECT count(*) FROM memory"), 2);
}

}  // namespace
}  // namespace tolvar::memory::exports
