// Candidate decisions by state, release and keep-brought, the review row,
// chat proposals and the retiring of a deleted chat's sensitive proposals.
#include <gtest/gtest.h>

#include <cstdlib>

#include "memory/candidates.h"
#include "memory/fixture.h"
#include "memory/proposals.h"
#include "memory/remember.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

using namespace memory;

// One document with one run, and candidates planted row by row.
struct Review : MemoryStore {
    // The origin is a parameter because some decisions turn on it: tests pass a chat message
    // origin to get the emptying of the document, and a brought-from origin to allow keeping over
    // a memory. The default is a plain file name, which triggers neither.
    explicit Review(const std::string& origin = "notes.txt") : MemoryStore(Encrypted{}) {
        exec("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) "
             "VALUES ('doc', 'h', '" + origin + "', 'personal', 'personal', 'ingested', 'x')");
        exec("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
             "('run', 'doc', 't13-inference-1', 'm', 'x', 'completed')");
        // The open review row points at the document, not at the run, and starts at step
        // 'started'. Tests that need 'candidates_pending' must set it themselves or get it from
        // release_candidate.
        exec("INSERT INTO interrupted_operation (id, operation_type, entity_id, last_completed_step, started_at, "
             "updated_at) VALUES ('io', 'extraction_run', 'doc', 'started', 'x', 'x')");
    }
    // Text equal to the word NULL is written as SQL NULL, and other text is put in quotes. The
    // kind goes into the statement as raw SQL, so callers bring their own quotes, as in
    // "'preference'". A quarantined row also gets a reason in resolved_by, which the listing later
    // shows as its quarantine reason.
    void plant(const std::string& id, const std::string& text, const std::string& state = "pending",
               const std::string& kind = "NULL") {
        exec("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, state, "
             "resolved_by, kind) VALUES ('" + id + "', 'run', 'doc', '0:4', " + (text == "NULL" ? text : "'" + text + "'") +
             ", '" + state + "', " + (state == "quarantined" ? "'suspected_instructions'" : "NULL") + ", " + kind + ")");
    }
    Result<CandidateOutcome> decide(const std::string& id, CandidateDecision d,
                                    std::optional<std::string> edited = std::nullopt,
                                    std::optional<bool> use = std::nullopt) {
        return call([&](db::Connection& c) { return decide_candidate(c, id, d, edited, use); });
    }
    // Five row counts joined by slashes, so one string comparison shows whether a call added or
    // removed rows in these tables. An update in place does not show here, which is why tests
    // check candidate states separately.
    std::string rows() {
        return text("SELECT (SELECT count(*) FROM memory) || '/' || (SELECT count(*) FROM memory_version) || '/' || "
                    "(SELECT count(*) FROM audit_event) || '/' || (SELECT count(*) FROM rejection_record) || '/' || "
                    "(SELECT count(*) FROM interrupted_operation)");
    }
};

// E is named by the caller and T is deduced from the result. A successful result gives false
// before error() is reached, so an unexpected success fails the expectation instead of reading an
// error that is not there.
template <class E, class T>
bool fails_with(const Result<T>& r) {
    return !r && r.error().template is<E>();
}

// Two candidates are planted so that the first decision leaves one pending and the second leaves
// none, which shows both sides of the rule for closing the review row.
TEST(MemoryCandidates, AcceptByStateAndAgain) {
    Review review;
    review.plant("c1", "Owns a red kayak", "pending", "'preference'");
    review.plant("c2", "Second thing");
    auto first = review.decide("c1", CandidateDecision::accept);
    ASSERT_TRUE(first);
    // A wording not kept before gives a new memory with its first version, so both ids are set and
    // existing_memory_id stays empty.
    ASSERT_TRUE(first->version_id && first->memory_id);
    EXPECT_FALSE(first->existing_memory_id);
    // The two columns are joined without a separator: kind 'preference' comes over from the
    // candidate, and 1 means the memory may be used in answers. A memory from a released candidate
    // gets 0 instead.
    EXPECT_EQ(review.text("SELECT kind || use_in_answers FROM memory"), "preference1");
    // The version points back to the candidate's id, not to the document or the run.
    EXPECT_EQ(review.text("SELECT content || '|' || origin_kind || '|' || origin_ref FROM memory_version"),
              "Owns a red kayak|extraction|c1");
    EXPECT_EQ(review.text("SELECT last_completed_step FROM interrupted_operation"), "started") << "c2 still pending";
    const auto before = review.rows();

    // An accepted candidate answers with its memory whatever is asked, and writes nothing.
    for (auto d : {CandidateDecision::accept, CandidateDecision::reject, CandidateDecision::hold_back}) {
        auto again = review.decide("c1", d);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
    }
    EXPECT_EQ(review.rows(), before);
    // The reject and hold_back asked after the accept must not have moved the state. The row
    // counts could not reveal that.
    EXPECT_EQ(review.text("SELECT state FROM candidate WHERE id = 'c1'"), "accepted");

    // The last decision closes the review, whatever step its row holds.
    auto rejected = review.decide("c2", CandidateDecision::reject);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, CandidateOutcome{});
    // The row goes although its step is still 'started'. Acknowledging a review is stricter and
    // also needs the step 'candidates_pending'.
    EXPECT_EQ(review.count("SELECT count(*) FROM interrupted_operation"), 0);
    EXPECT_EQ(review.text("SELECT group_concat(action, ' ') FROM audit_event"), "accept_candidate reject_candidate");
}

TEST(MemoryCandidates, RefusalsAndAWordingAlreadyKept) {
    Review review;
    // This differs from the candidate below in case and in its final exclamation mark, yet both
    // must count as the same wording.
    auto kept = review.remember("owns a RED kayak!");
    review.plant("same", "Owns a red kayak");
    review.plant("blank", "NULL");
    review.plant("secret", "My card is 4111 1111 1111 1111");
    review.plant("held", "held text", "quarantined");
    review.plant("gone", "gone text", "rejected");

    auto same = review.decide("same", CandidateDecision::accept);
    ASSERT_TRUE(same);
    // No version is created, and the id of the memory already kept comes back in two places, so a
    // caller can tell a match from a new memory.
    EXPECT_EQ(*same, (CandidateOutcome{std::nullopt, kept, kept, false}));
    EXPECT_EQ(review.count("SELECT count(*) FROM memory"), 1);
    // Accepting a wording already kept adds no memory but is still a decision, so it gets its
    // audit event.
    EXPECT_EQ(review.count("SELECT count(*) FROM audit_event WHERE action = 'accept_candidate'"), 1);

    // The refusals below all reuse this one candidate. That works only because a refused decision
    // leaves it pending, as the state check after them confirms.
    EXPECT_TRUE(fails_with<errors::EmptyContent>(review.decide("blank", CandidateDecision::accept)));
    // A phrase that says nothing counts as empty content, just like spaces alone. Leaving the
    // edited wording out altogether is a different error.
    EXPECT_TRUE(fails_with<errors::EmptyContent>(review.decide("blank", CandidateDecision::edit, "Not sure.")));
    EXPECT_TRUE(fails_with<errors::EmptyContent>(review.decide("blank", CandidateDecision::edit, "   ")));
    EXPECT_TRUE(fails_with<errors::MissingEditedContent>(review.decide("blank", CandidateDecision::edit)));
    // A proposal's wording edited by the person is typed text: a direction
    // control in it is refused, never taken or stripped.
    EXPECT_TRUE(fails_with<errors::UnshownCharacters>(review.decide("blank", CandidateDecision::edit, "ab\u202Edc.exe")));
    // The control stands at the very end here, so trimming the ends of the wording must not
    // quietly remove it before the check.
    EXPECT_TRUE(fails_with<errors::UnshownCharacters>(review.decide("blank", CandidateDecision::edit, "tea\u2069")));
    // Its sentence is true of a NUL as of a direction control.
    for (const auto& typed : {std::string("tea\0time", 8), std::string("ab\u202Edc")}) {
        // The NUL case is built with an explicit length of 8, since a plain literal would end at
        // the NUL and leave only "tea", which holds nothing to refuse.
        const auto refused = review.decide("blank", CandidateDecision::edit, typed);
        ASSERT_TRUE(fails_with<errors::UnshownCharacters>(refused)) << utf8::debug_quoted(typed);
        EXPECT_EQ(refused.error().message(),
                  "content holds a character that is not shown (a control, direction or zero-width character)");
    }
    EXPECT_EQ(review.text("SELECT state FROM candidate WHERE id = 'blank'"), "pending");
    EXPECT_TRUE(fails_with<errors::UnknownCandidate>(review.decide("nope", CandidateDecision::reject)));

    EXPECT_TRUE(fails_with<errors::Tier1Rejected>(review.decide("secret", CandidateDecision::accept)));
    EXPECT_EQ(review.text("SELECT state FROM candidate WHERE id = 'secret'"), "pending");
    // The refusal leaves one rejection record naming the document, although the decision itself
    // fails. That write has to outlive the error return, so it must not be rolled back with the
    // rest.
    EXPECT_EQ(review.text("SELECT group_concat(source_document_id) FROM rejection_record"), "doc");

    // Accepting a quarantined or an already rejected candidate is no error: it succeeds with an
    // empty outcome and creates nothing. A held-back proposal has to go through release_candidate
    // first.
    for (const char* id : {"held", "gone"}) {
        auto none = review.decide(id, CandidateDecision::accept);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, CandidateOutcome{});
    }
    EXPECT_EQ(review.count("SELECT count(*) FROM memory"), 1);
    EXPECT_EQ(review.count("SELECT count(*) FROM interrupted_operation"), 1) << "blank and secret are pending";

    // Holding back succeeds but settles nothing: the candidate stays pending and can still be
    // decided later.
    auto held = review.decide("blank", CandidateDecision::hold_back);
    ASSERT_TRUE(held);
    EXPECT_EQ(review.text("SELECT state FROM candidate WHERE id = 'blank'"), "pending");
}

// Rejecting one sensitive proposal from a chat reaches beyond its own row: every wording drawn
// from that document is cleared and the document is marked deleted.
TEST(MemoryCandidates, ARejectedSensitiveChatProposalEmptiesItsDocument) {
    Review review("chat message m1");
    review.plant("c", "My sister has asthma");
    review.plant("near", "sister has asthma", "quarantined");
    ASSERT_TRUE(review.decide("c", CandidateDecision::reject));
    // coalesce is needed because joining with NULL gives NULL, and group_concat would then skip
    // the row. The quarantined neighbour keeps its state and loses only its wording.
    EXPECT_EQ(review.text("SELECT group_concat(id || ':' || state || ':' || coalesce(proposed_content, 'NULL')) FROM "
                          "candidate"),
              "c:rejected:NULL,near:quarantined:NULL");
    EXPECT_EQ(review.text("SELECT state FROM source_document"), "deleted");
    // A quarantined candidate does not count as pending, so it does not keep the review open.
    EXPECT_EQ(review.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(MemoryCandidates, ReleaseMakesOneCopyOutOfAnswers) {
    Review review;
    review.plant("held", "Plays the cello", "quarantined", "'assertion'");
    review.plant("spaces", "   ", "quarantined");
    review.plant("open", "Open one");
    // With the review row removed, the release has to open one again itself. It is checked below
    // at step 'candidates_pending'.
    review.exec("DELETE FROM interrupted_operation");
    auto copy = review.call([](db::Connection& c) { return release_candidate(c, "held"); });
    // Releasing twice must give the same copy. The comparison of ids and the single audit event
    // below prove that the second call wrote nothing new.
    auto again = review.call([](db::Connection& c) { return release_candidate(c, "held"); });
    ASSERT_TRUE(copy && again);
    EXPECT_EQ(*copy, *again);
    // Reads as "held" for the source candidate, "pending" for the state, 1 for no resolved_by, and
    // the kind carried over. The copy starts undecided and without the quarantine reason.
    EXPECT_EQ(review.text("SELECT released_from_candidate_id || state || (resolved_by IS NULL) || kind FROM candidate "
                          "WHERE id = '" + *copy + "'"),
              "heldpending1assertion");
    // The original is left as it was, reason included, so the record of why it was held survives
    // the release.
    EXPECT_EQ(review.text("SELECT state || resolved_by FROM candidate WHERE id = 'held'"),
              "quarantinedsuspected_instructions");
    EXPECT_EQ(review.count("SELECT count(*) FROM audit_event WHERE action = 'release_candidate'"), 1);
    EXPECT_EQ(review.text("SELECT last_completed_step FROM interrupted_operation"), "candidates_pending");

    EXPECT_TRUE(fails_with<errors::CandidateNotQuarantined>(
        review.call([](db::Connection& c) { return release_candidate(c, "open"); })));
    EXPECT_TRUE(
        fails_with<errors::EmptyContent>(review.call([](db::Connection& c) { return release_candidate(c, "spaces"); })));

    ASSERT_TRUE(review.decide(*copy, CandidateDecision::accept));
    // A memory that comes from a released copy stays out of answers even after a person accepts
    // it.
    EXPECT_EQ(review.text("SELECT use_in_answers FROM memory"), "0");

    // Listing: the blank held-back row is left out; only held rows carry a reason.
    auto list = review.run([](db::Connection& c) { return candidates_for(c, "doc"); });
    ASSERT_TRUE(list);
    std::string shown;
    // The copy's id is generated, so ids longer than ten characters are shown as "copy" to keep
    // the expected text fixed. The comma joins two appends into the one loop body.
    for (const auto& c : *list) shown += c.id.size() > 10 ? "copy" : c.id, shown += ":" + c.quarantine_reason.value_or("-") + " ";
    // The copy is already accepted by now and is still listed, so the listing is not limited to
    // pending candidates.
    EXPECT_EQ(shown, "held:suspected_instructions open:- copy:- ");
    // Comparing the dumped text fixes the order of the keys too, and requires accepted_content to
    // appear as null instead of being left out.
    EXPECT_EQ(to_json((*list)[0]).dump(),
              R"({"candidate_id":"held","document_id":"doc","state":"quarantined","source_span":"0:4",)"
              R"("proposed_content":"Plays the cello","accepted_content":null,)"
              R"("quarantine_reason":"suspected_instructions","kind":"assertion"})");
}

TEST(MemoryCandidates, KeepingABroughtMemory) {
    Review review("brought from chatgpt conversation 1");
    auto memory = review.remember("Works at the harbour");
    review.plant("b", "Works at the library");
    review.plant("b2", "Works at the museum");
    // The time comes from SQLite in the form the end date takes, one second ahead, so it is well
    // formed and can be refused only for lying in the future.
    auto future = review.text("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 second')");
    // An empty target stands for the memory remembered above, so only the unknown-memory case has
    // to name one.
    auto keep = [&](const std::string& id, std::optional<std::string> end, bool require = true,
                    std::string target = "") {
        return review.call([&](db::Connection& c) {
            return keep_brought_memory(c, id, target.empty() ? memory : target, std::nullopt, require, end);
        });
    };
    EXPECT_TRUE(fails_with<errors::InvalidDueDate>(keep("b", future)));
    EXPECT_TRUE(fails_with<errors::InvalidDueDate>(keep("b", "2026-13")));
    EXPECT_TRUE(fails_with<errors::UnknownMemory>(keep("b", std::nullopt, true, "no-memory")));
    // Only the version made by remember exists, so none of the three refusals wrote anything.
    EXPECT_EQ(review.count("SELECT count(*) FROM memory_version"), 1);

    auto version = keep("b", std::nullopt);
    // Two layers are checked: the call succeeded, and it returned a version id. Hence the double
    // dereference further down.
    ASSERT_TRUE(version && *version);
    // The first 1 says the old version ends at the very moment the new one takes effect, leaving
    // no gap or overlap. The second says the new version names the old one as superseded.
    EXPECT_EQ(review.text("SELECT (old.retired_at = new.effective_from) || (new.supersedes_version_id = old.id) || "
                          "new.content FROM memory_version old, memory_version new WHERE new.id = '" + **version +
                          "' AND old.id <> new.id"),
              "11Works at the library");
    // Keeping the same candidate again returns the version already made. The count of 2 further
    // down confirms that no third one appeared.
    auto again = keep("b", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *version);

    // An edited wording kept over the memory is held to the typed rule.
    auto edited = review.call([&](db::Connection& c) {
        return keep_brought_memory(c, "b2", memory, std::string("Works at the \u202Bmuseum"), true, std::nullopt);
    });
    EXPECT_TRUE(fails_with<errors::UnshownCharacters>(edited));
    EXPECT_EQ(review.count("SELECT count(*) FROM memory_version"), 2);

    // b2 is still pending, since its edited wording was refused, so the changed origin is the only
    // reason left for the next refusal.
    review.exec("UPDATE source_document SET origin = 'notes.txt'");
    auto refused = keep("b2", std::nullopt);
    ASSERT_TRUE(fails_with<errors::InvalidChatOperation>(refused));
    EXPECT_EQ(refused.error().message(),
              "that chat change is not possible: candidate b2 was not brought from another app");
}

TEST(MemoryCandidates, SummaryAndAcknowledgement) {
    Review review;
    review.exec("UPDATE extraction_run SET run_at = '2026-01-01', candidates_written = 2, quarantined_written = 1, "
                "dropped_count = 3");
    auto summary = review.run([](db::Connection& c) { return extraction_summary(c, "doc"); });
    EXPECT_EQ(to_json(*summary).dump(), R"({"candidates_written":2,"quarantined_written":1,"dropped_count":3})");
    // The later run sets no counts. The summary must then be empty and not fall back to the
    // figures of the earlier run.
    review.exec("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) "
                "VALUES ('later', 'doc', 't', 'm', '2026-02-01', 'completed')");
    summary = review.run([](db::Connection& c) { return extraction_summary(c, "doc"); });
    EXPECT_FALSE(*summary) << "the latest run holds no tally";

    review.plant("p", "pending thing");
    // Acknowledging removes the row only when the step is 'candidates_pending' and no candidate is
    // pending. The three calls meet neither condition, then the first alone, then both. A call
    // that does not qualify simply leaves the row.
    review.run([](db::Connection& c) { return acknowledge_review(c, "doc"); });
    EXPECT_EQ(review.count("SELECT count(*) FROM interrupted_operation"), 1) << "step is not candidates_pending";
    review.exec("UPDATE interrupted_operation SET last_completed_step = 'candidates_pending'");
    review.run([](db::Connection& c) { return acknowledge_review(c, "doc"); });
    EXPECT_EQ(review.count("SELECT count(*) FROM interrupted_operation"), 1) << "a candidate is pending";
    review.exec("UPDATE candidate SET state = 'rejected'");
    review.run([](db::Connection& c) { return acknowledge_review(c, "doc"); });
    EXPECT_EQ(review.count("SELECT count(*) FROM interrupted_operation"), 0);
}

TEST(MemoryCandidates, DecisionsReadFromJson) {
    // The first element spells out std::pair so that the plain braced ones after it take the same
    // type. The edit decision is read from an object with a null value, the other two from bare
    // strings.
    for (auto [text, expected] : {std::pair{R"("accept")", CandidateDecision::accept},
                                  {R"({"edit":null})", CandidateDecision::edit},
                                  {R"("hold_back")", CandidateDecision::hold_back}}) {
        auto read = read_candidate_decision(*json::parse(text));
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, expected);
    }
    auto unknown = read_candidate_decision(*json::parse(R"("maybe")"));
    ASSERT_FALSE(unknown);
    // An unknown name is answered with the names that are accepted, so the message must mention
    // hold_back.
    EXPECT_NE(unknown.error().what.find("hold_back"), std::string::npos) << unknown.error().what;
    // A value of the wrong JSON type gets its own message, naming the shapes that can be read.
    auto number = read_candidate_decision(*json::parse("3"));
    ASSERT_FALSE(number);
    EXPECT_NE(number.error().what.find("string or map"), std::string::npos) << number.error().what;
}

TEST(MemoryCandidatesDeath, AKillBeforeTheCommitChangesNothing) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Review review;
    review.plant("c", "Owns a canoe");
    // The variable is set inside the child, so the parent never sees it. Exit code 70 has to come
    // from the named stop before the commit: if that point is not reached, the child ends with 0
    // and the expectation fails.
    EXPECT_EXIT(
        {
            setenv("TOLVAR_KILL_AT", "memory::decide_candidate::before_commit", 1);
            (void)review.decide("c", CandidateDecision::accept);
            std::exit(0);
        },
        ::testing::ExitedWithCode(70), "");
    EXPECT_EQ(review.text("SELECT state FROM candidate"), "pending");
    EXPECT_EQ(review.count("SELECT count(*) FROM memory"), 0);
}

TEST(MemoryProposals, ChatProposalsAreDroppedOrWritten) {
    Review review("chat message m1");
    review.exec("UPDATE extraction_run SET extractor_version = 'chat-instant-1'");
    // Exactly the longest wording that is still written; one more character and the proposal is
    // dropped.
    const std::string five_hundred(500, 'x');
    struct Case {
        std::string text;
        std::size_t start, end;
        bool written;
    };
    // Spans are byte offsets with the end excluded. In the first case 0 to 4 cuts the two-byte é
    // in half. Then come a reversed span, an end past the text, 501 characters, a card number, an
    // empty phrase and bare spaces. The last span is 501 bytes long, but trimming its leading
    // space leaves 500, so it is written.
    for (const auto& [text, start, end, written] :
         {Case{"caf\xC3\xA9 time", 0, 4, false}, Case{"abc", 2, 1, false}, Case{"abc", 0, 4, false},
          Case{five_hundred + "y", 0, 501, false}, Case{"card 4111 1111 1111 1111", 0, 24, false},
          Case{"  Not sure. ", 0, 12, false}, Case{"   ", 0, 3, false}, Case{" " + five_hundred, 0, 501, true}}) {
        auto id = review.run([&](db::Connection& c) {
            return propose_text_candidate(c, "doc", "run", text, start, end, MemoryKind::assertion);
        });
        // A dropped proposal is a success without an id, not an error, so the call itself must
        // succeed in every case.
        ASSERT_TRUE(id);
        EXPECT_EQ(id->has_value(), written) << text.substr(0, 30);
    }
    // The span keeps the offsets as given, 0 to 501, while the stored wording is the trimmed 500
    // characters, so the two lengths may differ.
    EXPECT_EQ(review.text("SELECT source_span || '|' || length(proposed_content) || '|' || kind FROM candidate"),
              "0:501|500|assertion");
    EXPECT_EQ(review.text("SELECT candidates_written FROM extraction_run"), "1");
    // The card number is dropped here without a trace, whereas accepting a candidate that holds
    // one writes a rejection record.
    EXPECT_EQ(review.count("SELECT count(*) FROM rejection_record"), 0);

    // The accepted wording of an edited instant candidate counts; a held-back one does not.
    review.exec("UPDATE candidate SET state = 'accepted', accepted_content = 'Edited wording!'");
    review.plant("held", "Held words", "quarantined");
    auto instant = review.run([](db::Connection& c) { return instant_proposals(c, "doc"); });
    ASSERT_TRUE(instant);
    // Both wordings come from the one accepted candidate: the proposed one and the edited one.
    // They are held in normalised form, so "Edited wording!" is found as "edited wording".
    EXPECT_EQ(instant->wordings.size(), 2u);
    EXPECT_TRUE(instant->wordings.contains("edited wording"));
    // The held-back candidate's span 0:4 is left out along with its wording.
    EXPECT_EQ(instant->spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 501}}));
}

// Only sensitive proposals that come from the thread's own messages are retired. The rows below
// differ in thread, origin and sensitivity, so each survivor shows a different limit.
TEST(MemoryProposals, ADeletedThreadTakesItsSensitiveProposals) {
    MemoryStore store(MemoryStore::Encrypted{});
    store.exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES ('t1', '', 'x', 'x'), ('t2', '', 'x', 'x')");
    store.exec("INSERT INTO message (id, thread_id, role, content, created_at) VALUES ('m1', 't1', 'user', '', 'x'), "
               "('m2', 't2', 'user', '', 'x')");
    // A document is tied to a message only through the text of its origin. The last one also ends
    // in m1 but was typed elsewhere, so deleting thread t1 must not touch it.
    for (auto [doc, origin] : {std::pair{"photo", "photo in message m1"}, {"msg", "chat message m1"},
                               {"other", "chat message m2"}, {"typed", "typed in Remember m1"}}) {
        store.exec(std::string("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                               "ingested_at) VALUES ('") + doc + "', 'h', '" + origin + "', 'personal', 'p', 'ingested', 'x')");
        store.exec(std::string("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, "
                               "status) VALUES ('r-") + doc + "', '" + doc + "', 'chat-instant-1', 'rules', 'x', 'completed')");
    }
    for (auto [id, doc, text] : {std::tuple{"k1", "photo", "My doctor says rest"}, {"k2", "msg", "Likes jazz"},
                                 {"k3", "msg", "My salary is modest"}, {"k4", "other", "My doctor is kind"},
                                 {"k5", "typed", "My doctor again"}})
        store.exec(std::string("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, "
                               "proposed_content, state) VALUES ('") + id + "', 'r-" + doc + "', '" + doc + "', '0:1', '" +
                   text + "', 'pending')");
    // From t1, k1 and k3 are sensitive and go. k2 is harmless, k4 belongs to t2 and k5 was typed,
    // so the count is 2.
    auto count = store.run([](db::Connection& c) { return reject_thread_candidates(c, "t1"); });
    EXPECT_EQ(count.value_or(0), 2u);
    // The last digit is 1 where the wording was cleared. The inner ORDER BY gives group_concat its
    // rows in a steady order.
    EXPECT_EQ(store.text("SELECT group_concat(id || ':' || state || ':' || (proposed_content IS NULL), ' ') FROM (SELECT * "
                         "FROM candidate ORDER BY id)"),
              "k1:rejected:1 k2:pending:0 k3:rejected:1 k4:pending:0 k5:pending:0");
    // photo had only the rejected k1 and is marked deleted, while msg still holds the pending k2
    // and stays.
    EXPECT_EQ(store.text("SELECT group_concat(id || ':' || state, ' ') FROM (SELECT * FROM source_document ORDER BY id)"),
              "msg:ingested other:ingested photo:deleted typed:ingested");

    // Without a thread id the limit to one chat falls away, so k4 and k5 are rejected too and only
    // k2 stays pending.
    count = store.run([](db::Connection& c) { return reject_thread_candidates(c, std::nullopt); });
    EXPECT_EQ(count.value_or(0), 2u) << "every chat's sensitive proposals, typed ones included";
    EXPECT_EQ(store.count("SELECT count(*) FROM candidate WHERE state = 'pending'"), 1);
}

}  // namespace
}  // namespace tolvar::testing
