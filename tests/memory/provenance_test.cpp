// Memory detail: validated chains, provenance and quotes followed back
// through corrections (loops included), labels and chat titles, the
// commitments relying on a version, and the reader barrier.
#include <gtest/gtest.h>

#include "barrier.h"
#include "chat/service/service.h"
#include "memory/corrections.h"
#include "memory/fixture.h"
#include "memory/provenance.h"

namespace tolvar::testing {
namespace {

using namespace memory;

// Rows of one memory 'm' written as given: each version "id>supersedes"
// ("id>" for a root), the pointer naming `current`.
void write_chain(MemoryStore& store, const std::vector<std::string>& versions, const std::string& current,
                 const std::string& kind = "assertion") {
    // Both checks are off so that broken rows can be stored at all: links to versions that do not
    // exist, loops, and a kind the schema would refuse. Turning them on again at the end does not
    // recheck rows already written.
    std::string sql = "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;"
                      "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('m', '" + kind +
                      "', 'active', " + (current.empty() ? "NULL" : "'" + current + "'") + ", 'x');";
    for (const auto& v : versions) {
        // "B>A" gives id B superseding A; "A>" leaves the second part empty, which is stored as
        // NULL and makes A a root. An entry without '>' would not parse as meant.
        auto split = v.find('>');
        auto id = v.substr(0, split), sup = v.substr(split + 1);
        // Every version but the current one is stored as retired. All share the same dates, so a
        // reader cannot order them by time and has to follow the links.
        sql += "INSERT INTO memory_version (id, memory_id, content, origin_kind, supersedes_version_id, effective_from, "
               "created_at, retired_at) VALUES ('" + id + "', 'm', 'text " + id + "', 'user_entry', " +
               (sup.empty() ? "NULL" : "'" + sup + "'") + ", 'e', 'c', " + (id == current ? "NULL" : "'r'") + ");";
    }
    store.exec(sql + "PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON;");
}

TEST(MemoryHistory, ChainsAreOneLineFromOneRoot) {
    struct Case {
        std::vector<std::string> versions;
        std::string current;
        std::string outcome;  // the ids in order, or the failure's detail
    };
    // The first case stores C, A, B and must read A B C. A memory without versions has an empty
    // history, not an error. Two versions superseding each other leave no root, so both count as
    // unreachable; so does a version that supersedes itself or names a missing one, and a loop
    // standing beside a sound chain.
    const std::vector<Case> cases{
        {{"C>B", "A>", "B>A"}, "C", "A B C"},
        {{}, "", ""},
        {{"A>", "B>"}, "A", "memory m has more than one root version"},
        {{"A>", "B>A", "C>A"}, "B", "memory m's version chain forks: more than one version supersedes A"},
        {{"A>", "B>B"}, "A", "memory m has 1 version(s) unreachable from its root"},
        {{"A>", "B>Z"}, "A", "memory m has 1 version(s) unreachable from its root"},
        {{"A>B", "B>A"}, "A", "memory m has 2 version(s) unreachable from its root"},
        {{"A>", "B>A", "C>D", "D>C"}, "B", "memory m has 2 version(s) unreachable from its root"},
        {{"A>", "B>A", "C>Z"}, "B", "memory m has 1 version(s) unreachable from its root"},
    };
    for (const auto& c : cases) {
        // A new store for each case, since write_chain uses the id 'm' every time.
        MemoryStore store;
        write_chain(store, c.versions, c.current);
        auto h = store.call([](db::Connection& conn) { return history(conn, "m"); });
        std::string got;
        if (h) {
            for (const auto& v : *h) got += (got.empty() ? "" : " ") + v.version_id;
        } else {
            // The table holds the bare detail of a storage failure; any other error falls back to
            // its full message, so a mismatch still shows what came instead.
            auto f = h.error().as<errors::StorageFailure>();
            got = f ? f->detail : h.error().message();
        }
        // The leading :: is needed: inside tolvar::testing, a plain "testing" would name this
        // namespace and not GoogleTest's.
        EXPECT_EQ(got, c.outcome) << ::testing::PrintToString(c.versions);
    }
}

TEST(MemoryHistory, MarksCurrentAndRetiredAndChecksThePointer) {
    MemoryStore store;
    write_chain(store, {"A>", "B>A", "C>B"}, "C");
    auto h = store.run([](db::Connection& c) { return history(c, "m"); });
    // Checked as a fatal assertion because the lines below index all three versions.
    ASSERT_TRUE(h && h->size() == 3);
    EXPECT_TRUE((*h)[0].retired_at && (*h)[1].retired_at && !(*h)[2].retired_at);
    // The text pins the order of the keys too, and shows that a live version has no retired_at key
    // at all; a retired one, checked next, does.
    EXPECT_EQ(to_json((*h)[2]).dump(), R"({"version_id":"C","memory_id":"m","content":"text C","kind":"assertion",)"
                                       R"("effective_from":"e","retired":false,"is_current":true})");
    EXPECT_TRUE(to_json((*h)[0]).contains("retired_at"));

    // A pointer to no version of the chain does not spoil the history, which just marks nothing as
    // current. The detail view needs a current version and fails instead, quoting the pointer with
    // its inner quote escaped.
    store.exec("PRAGMA foreign_keys = OFF; UPDATE memory SET current_version_id = 'Q\"x' WHERE id = 'm'");
    auto again = store.run([](db::Connection& c) { return history(c, "m"); });
    ASSERT_TRUE(again);
    for (const auto& v : *again) EXPECT_FALSE(v.is_current);
    auto detail = store.call([](db::Connection& c) { return open_detail(c, "m"); });
    EXPECT_EQ(detail.error(), CoreError::storage("memory m reports no current version (its pointer is Some(\"Q\\\"x\"))"));
    // An empty pointer fails the same way but reads None, so the two cases can be told apart in
    // the message.
    store.exec("UPDATE memory SET current_version_id = NULL WHERE id = 'm'");
    detail = store.call([](db::Connection& c) { return open_detail(c, "m"); });
    EXPECT_EQ(detail.error(), CoreError::storage("memory m reports no current version (its pointer is None)"));
}

TEST(MemoryHistory, UnknownMemoriesAndKindsAreRefused) {
    MemoryStore store;
    auto none = store.call([](db::Connection& c) { return history(c, "nope"); });
    // A memory that does not exist is an error of its own kind, unlike one that exists without
    // versions, whose history is empty.
    EXPECT_EQ(none.error(), CoreError(errors::UnknownMemory{"nope"}));
    // The quote and the newline in the kind must come out escaped in the error, which keeps the
    // message on one line.
    write_chain(store, {"A>"}, "A", "fact\"\n");
    auto bad = store.call([](db::Connection& c) { return history(c, "m"); });
    EXPECT_EQ(bad.error(), CoreError::storage("memory m has an unrecognised stored kind \"fact\\\"\\n\""));
}

TEST(MemoryHistory, AForgottenMemoryKeepsItsHistoryButHasNoDetail) {
    MemoryStore store;
    auto id = store.remember("Plays the cello");
    // What forgetting leaves here: the rows stay, the status says deleted and the wording is NULL.
    store.exec("UPDATE memory SET status = 'deleted'; UPDATE memory_version SET content = NULL");
    auto h = store.run([&](db::Connection& c) { return history(c, id); });
    ASSERT_TRUE(h && h->size() == 1);
    // The missing wording reads as an empty string, so callers of the history need not handle a
    // null.
    EXPECT_EQ((*h)[0].content, "");
    auto d = store.call([&](db::Connection& c) { return open_detail(c, id); });
    // The detail view answers as if the id had never existed, though the history above still finds
    // it.
    EXPECT_EQ(d.error(), CoreError(errors::UnknownMemory{id}));
}

TEST(MemoryHistory, ReadersAreRefusedWhileTheItemIsForgotten) {
    MemoryStore store;
    auto id = store.remember("Has a sister");
    auto version = store.text("SELECT id FROM memory_version");
    {
        // Both ids are named because the readers ask by different ones: history and open_detail by
        // the memory, provenance by the version. The forget stays in progress for as long as this
        // object lives, which is to the end of the block.
        auto forget = barrier::begin_forget({id, version}, std::chrono::milliseconds(100));
        ASSERT_TRUE(forget);
        // The three readers return different result types; this reduces each to an optional error.
        // A reader that got through gives an empty optional, which does not equal the refusal, so
        // the check fails.
        auto error_of = [](const auto& r) { return r ? std::optional<CoreError>() : std::optional(r.error()); };
        const CoreError refused(errors::ForgetInProgress{});
        EXPECT_EQ(error_of(store.call([&](db::Connection& c) { return history(c, id); })), refused);
        EXPECT_EQ(error_of(store.call([&](db::Connection& c) { return open_detail(c, id); })), refused);
        EXPECT_EQ(error_of(store.call([&](db::Connection& c) { return provenance(c, version); })), refused);
    }
    // Nothing stays held: a forget wins the barrier at once.
    EXPECT_TRUE(barrier::begin_forget({id, version}, std::chrono::milliseconds(0)));
    // The forget taken in the line above was a temporary and ended with that statement, so reading
    // works again.
    EXPECT_TRUE(store.run([&](db::Connection& c) { return open_detail(c, id); }));
}

// A document, its run and a candidate; answers the candidate id.
std::string write_candidate(MemoryStore& store, const std::string& origin, const std::string& proposed) {
    // "cand" was released from the quarantined "held", and version v1 points to it as its origin.
    // Memory and version refer to each other, so the memory goes in with a NULL pointer that is
    // set last. Both arguments are pasted into the SQL and must contain no single quote.
    store.exec("INSERT INTO source_document VALUES ('d', 'h', '" + origin + "', 'personal', 'normal', 'ingested', 'x');"
               "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) "
               "VALUES ('run', 'd', 't', 'mdl', 'x', 'completed');"
               "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
               "released_from_candidate_id, state) VALUES ('held', 'run', 'd', '0:1', 'x', NULL, 'quarantined'), "
               "('cand', 'run', 'd', '4:20', '" + proposed + "', 'held', 'accepted');"
               "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('m', 'assertion', "
               "'active', NULL, 'x');"
               "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, created_at) "
               "VALUES ('v1', 'm', 'Was in Rome', 'extraction', 'cand', 'x', 'x');"
               "UPDATE memory SET current_version_id = 'v1';");
    return "cand";
}

TEST(MemoryProvenance, CorrectionsFollowBackToTheDocument) {
    MemoryStore store;
    write_candidate(store, "trip-notes.txt", "I was in Rome in May");
    // Each correction adds a version on top, so the walk back runs from v3 over v2 to v1, then to
    // the candidate and its document.
    auto v2 = store.run([](db::Connection& c) {
        return correct(c, "m", "Was in Rome in May", MemoryKind::assertion, "", std::nullopt, "c1");
    });
    auto v3 = store.run([](db::Connection& c) {
        return correct(c, "m", "Was in Rome in June", MemoryKind::assertion, "", std::string_view("typo"), "c2");
    });
    ASSERT_TRUE(v2 && v3);
    // For a corrected version origin_ref holds the correction's id, not a candidate's.
    auto newest_correction = store.text("SELECT origin_ref FROM memory_version WHERE id = '" + *v3 + "'");
    auto detail = store.run([](db::Connection& c) { return open_detail(c, "m"); });
    ASSERT_TRUE(detail);
    // The answer joins both ends of the chain: the correction id is that of the newest correction,
    // while document, span and released candidate come from the extraction at the bottom.
    EXPECT_EQ(detail->provenance, (Provenance{"trip-notes.txt", "4:20", "held", newest_correction}));
    // The quote is the candidate's proposed text, so it still says May although the memory now
    // says June.
    EXPECT_EQ(detail->quote, "I was in Rome in May");
    EXPECT_EQ(detail->source, "From document: trip-notes.txt");
    EXPECT_EQ(detail->version.content, "Was in Rome in June");
    EXPECT_EQ(to_json(*detail)["quote"], "I was in Rome in May");
}

TEST(MemoryProvenance, TypedMemoriesAndBlankQuotes) {
    MemoryStore store;
    // The text after "typed in Remember" varies, so the origin is recognised by how it starts. The
    // proposed text is spaces alone, to see that a blank quote counts as none.
    write_candidate(store, "typed in Remember abc", "   ");
    auto typed = store.run([](db::Connection& c) { return open_detail(c, "m"); });
    ASSERT_TRUE(typed);
    // The span 4:20 is dropped for something the person typed, but the candidate it was released
    // from is kept.
    EXPECT_EQ(typed->provenance, (Provenance{"typed by you", std::nullopt, "held", std::nullopt}));
    EXPECT_FALSE(typed->quote);
    EXPECT_FALSE(to_json(*typed).contains("quote"));
    EXPECT_EQ(typed->source, "Remembered by you");

    auto id = store.remember("Born in Tromsø");
    auto plain = store.run([&](db::Connection& c) { return open_detail(c, id); });
    ASSERT_TRUE(plain);
    // Inside provenance the missing fields are written as null, whereas the detail leaves out a
    // missing quote altogether.
    EXPECT_EQ(to_json(plain->provenance).dump(),
              R"({"origin":"typed by you","source_span":null,"released_from":null,"correction_id":null})");
    EXPECT_EQ(to_json(*plain).dump().find("quote"), std::string::npos);
}

TEST(MemoryProvenance, LoopingCorrectionChainsFailInsteadOfRecursing) {
    MemoryStore store;
    // Versions a and b supersede each other and s supersedes itself, so a walk back from any of
    // them would not end by itself. x is an extraction with no candidate, g a merge with no
    // reference.
    store.exec("PRAGMA foreign_keys = OFF;"
               "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('m', 'assertion', "
               "'active', 'a', 'x');"
               "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
               "effective_from, created_at) VALUES ('a', 'm', 'A', 'user_correction', 'e1', 'b', 'x', 'x'), "
               "('b', 'm', 'B', 'user_correction', 'e2', 'a', 'x', 'x'), "
               "('s', 'm', 'S', 'user_correction', 'e3', 's', 'x', 'x'), "
               "('x', 'm', 'X', 'extraction', NULL, NULL, 'x', 'x'), ('g', 'm', 'G', 'merge', NULL, NULL, 'x', 'x');");
    auto loop = store.call([](db::Connection& c) { return provenance(c, "a"); });
    ASSERT_FALSE(loop);
    // The failure has to name the version that was asked about, so the broken chain can be found.
    EXPECT_NE(loop.error().as<errors::StorageFailure>()->detail.find("memory version a"), std::string::npos);
    EXPECT_TRUE(store.call([](db::Connection& c) { return provenance(c, "s"); }).error().is<errors::StorageFailure>());
    store.call([](db::Connection& c) -> Result<> {
        // On the same loops the quote is just absent: quote_of gives nothing where provenance
        // fails.
        EXPECT_FALSE(quote_of(c, "a"));
        EXPECT_FALSE(quote_of(c, "s"));
        return {};
    });
    EXPECT_EQ(store.call([](db::Connection& c) { return provenance(c, "x"); }).error(),
              CoreError::storage("extraction version x has no candidate origin"));
    EXPECT_EQ(store.call([](db::Connection& c) { return provenance(c, "nope"); }).error(),
              CoreError::storage("no memory version with id nope"));
    // A merge needs no reference, unlike an extraction: its kind stands as the origin and the
    // other fields stay empty.
    EXPECT_EQ(store.run([](db::Connection& c) { return provenance(c, "g"); }),
              (Provenance{"merge", std::nullopt, std::nullopt, std::nullopt}));
}

// A synced device that refused a memory's earlier wording holds its
// correction alone: the memory still opens, as typed by the person.
TEST(MemoryProvenance, ACorrectionWithoutItsEarlierWordingIsTypedByYou) {
    MemoryStore store;
    // A correction that supersedes nothing is a root, so the chain is valid with this one version
    // and there is no older one to walk to.
    store.exec("INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('m', 'assertion', "
               "'active', NULL, 'x');"
               "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
               "effective_from, created_at) VALUES ('a', 'm', 'My sister is Anna', 'user_correction', 'e1', NULL, 'x', "
               "'x'); UPDATE memory SET current_version_id = 'a' WHERE id = 'm';");
    auto detail = store.call([](db::Connection& c) { return open_detail(c, "m"); });
    ASSERT_TRUE(detail) << detail.error().message();
    // The correction's own id is still reported, even with no earlier version to take an origin
    // from.
    EXPECT_EQ(detail->provenance, (Provenance{"typed by you", std::nullopt, std::nullopt, "e1"}));
    EXPECT_EQ(detail->source, "Remembered by you");
    EXPECT_FALSE(detail->quote);
}

TEST(MemoryProvenance, SourceLabelTable) {
    MemoryStore store;
    // t1's title has spaces to trim, t2's is what the app makes from its first message, and t3's
    // is blank. Of these, t1's alone may appear in a label.
    store.exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('t1', '  Trip plans ', 'x', 'x'), "
               "('t2', 'Where should we go this summer', 'x', 'x'), ('t3', '   ', 'x', 'x');"
               "INSERT INTO message (id, thread_id, role, content, created_at) VALUES "
               "('u1', 't1', 'user', 'hello there', 'x'), ('m2', 't2', 'user', 'Where should we go this summer?', 'x'), "
               "('m3', 't3', 'user', 'hi', 'x')");
    struct Case {
        Provenance p;
        std::string label;
    };
    // Gives every origin a span. The span matters: "weird.txt" without one is labelled as
    // remembered, while "notes.md" with one is labelled as a document.
    auto doc = [](std::string origin) { return Provenance{std::move(origin), "0:4", std::nullopt, std::nullopt}; };
    // The service names match in small letters with anything after them, so "claude on Monday" is
    // recognised and "Claude x" is taken for a document's name. A message that is not found, or a
    // title not worth showing, still gives the label, without the part after the colon.
    const std::vector<Case> cases{
        {Provenance{"typed by you", std::nullopt, std::nullopt, std::nullopt}, "Remembered by you"},
        {Provenance{"weird.txt", std::nullopt, std::nullopt, std::nullopt}, "Remembered by you"},
        {doc("typed in Remember 7"), "Remembered by you"},
        {doc("brought from claude on Monday"), "Brought from Claude"},
        {doc("brought from chatgpt"), "Brought from ChatGPT"},
        {doc("brought from Claude x"), "From document: brought from Claude x"},
        {doc("chat message u1"), "From chat: Trip plans"},
        {doc("chat message m2"), "From chat"},  // the automatic title
        {doc("chat message m3"), "From chat"},
        {doc("chat message missing"), "From chat"},
        {doc("photo in message u1"), "From a photo in chat: Trip plans"},
        {doc("photo in message zz"), "From a photo in chat"},
        {doc("notes.md"), "From document: notes.md"},
    };
    // Confirms that t2's stored title is the automatic one; if that rule changed, the m2 case
    // would no longer test what it is there for.
    EXPECT_EQ(chat::service::fallback_title("Where should we go this summer?"), "Where should we go this summer");
    for (const auto& c : cases)
        EXPECT_EQ(store.run([&](db::Connection& conn) { return source_label(conn, c.p); }), c.label) << *c.p.origin;
}

TEST(MemoryProvenance, ReliesOnListsLiveLinksOnceInIdOrder) {
    MemoryStore store;
    store.remember("Works at the library");
    auto v = store.text("SELECT id FROM memory_version");
    // c2 is linked twice, once active and once manual, and must be listed once. c3's link is
    // superseded and does not count. c2 is stored before c1, so the expected order c1, c2 cannot
    // come from the order of the rows.
    store.exec("INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES "
               "('c2', 'a', 'b', '2027-01-01', 'open', 'x', 'x'), ('c1', 'a', 'b', '2027-01-01', 'open', 'x', 'x'), "
               "('c3', 'a', 'b', '2027-01-01', 'open', 'x', 'x');"
               "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at) VALUES "
               "('r1', 'c2', '" + v + "', 'active', 'x'), ('r2', 'c2', '" + v + "', 'manual', 'x'), "
               "('r3', 'c1', '" + v + "', 'manual', 'x'), ('r4', 'c3', '" + v + "', 'superseded-by', 'x')");
    EXPECT_EQ(store.run([&](db::Connection& c) { return relies_on(c, v); }), (std::vector<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace tolvar::testing
