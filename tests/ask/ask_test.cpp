/*
 * Runs questions through the ask path against a real migrated store, with retrieval and the model
 * replaced by scripted backends. The scripted hits and answers decide which branch a question
 * reaches, and the backends' call counters show how far it got. The fixture's rows supply the
 * correction chains from which citations are built, and the feedback_ask table shows what was
 * recorded. One test hands the fixture's connection to a shared store, to check that the store can
 * be used during the model call.
 */
#include <gtest/gtest.h>

#include "ask/ask.h"
#include "db/chat_db.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::ask {
namespace {

// The retrieval the test gives: fixed hits, counted calls.
struct GivenHits final : RetrievalBackend {
    std::vector<memory::RetrievalHit> hits;
    int calls = 0;
    // The guard is built from the version ids of the same hits that are returned, so the two
    // agree. The connection and the query are ignored.
    Result<memory::AdmittedHits> retrieve(db::Connection&, std::string_view) override {
        ++calls;
        std::vector<std::string> ids;
        for (const auto& h : hits) ids.push_back(h.version_id);
        return memory::AdmittedHits{hits, barrier::ReaderGuard(ids)};
    }
};

// The model's answers as the test scripts them.
struct GivenAnswer final : AnswerBackend {
    CitedAnswer cited;
    std::optional<inference::ModelIdentity> model = inference::ModelIdentity{"tiny", "abc"};
    int calls = 0;
    // Returns the scripted citations unchecked, even ids that were never retrieved, so refusing
    // them is left to the code under test.
    Result<CitedAnswer> answer(std::string_view, const std::vector<std::string>&) override {
        ++calls;
        return cited;
    }
    // Shares its counter with answer(), so a count of 1 does not tell which was called; the text
    // "Lima." does.
    Result<std::string> answer_general(std::string_view) override {
        ++calls;
        return std::string("Lima.");
    }
    std::optional<inference::ModelIdentity> model_identity() override { return model; }
};

struct Ask : ::testing::Test {
    // Declared before the connection: members are destroyed in reverse order, so the connection
    // goes before the directory holding its file.
    testing::TempDir dir;
    db::Connection conn = testing::open_migrated_store(dir.path() / "store.db");

    void SetUp() override {
        // Under m1, C corrects A, a sound chain of two. Under m2, Y goes in with no predecessor, X
        // supersedes Y, and the last UPDATE points Y back at X, closing a loop. M stands alone
        // with the origin 'merge'.
        ASSERT_TRUE(conn.exec(R"(
            INSERT INTO memory (id, kind, status, created_at) VALUES ('m1', 'preference', 'active', 't0'),
                                                                      ('m2', 'assertion', 'active', 't0');
            INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES
                ('A', 'm1', 'likes tea', 'user_entry', 't1', '2026-01-01T00:00:00Z'),
                ('M', 'm2', 'merged', 'merge', 't1', 't1'),
                ('Y', 'm2', 'y', 'user_correction', 't1', 't1');
            INSERT INTO memory_version (id, memory_id, content, origin_kind, supersedes_version_id, effective_from, created_at)
                VALUES ('C', 'm1', 'likes green tea', 'user_correction', 'A', 't2', '2026-02-01T00:00:00Z'),
                       ('X', 'm2', 'x', 'user_correction', 'Y', 't2', 't2');
            UPDATE memory_version SET supersedes_version_id = 'X' WHERE id = 'Y';
        )"));
    }
    // The condition is spliced into the SQL as it is, and the default "1" counts the whole table.
    // A missing value becomes -1, which no expected count equals.
    std::int64_t rows(std::string_view where = "1") {
        return conn.query_value<std::int64_t>(fmt::format("SELECT count(*) FROM feedback_ask WHERE {}", where))
            .value()
            .value_or(-1);
    }
};

memory::RetrievalHit hit(std::string id, std::string content) { return {std::move(id), "m1", std::move(content), 1}; }

TEST_F(Ask, EachDecisionInItsOrder) {
    struct Case {
        std::string question;
        std::vector<memory::RetrievalHit> hits;
        CitedAnswer cited;
        std::string want;  // the JSON, or the start of it
        // 0, 0 means the question was settled before retrieval; 1, 0 means after retrieval but
        // without the model.
        int retrievals, model_calls;
        // The second number counts a subset of the first: nothing_relevant expects 1, 1, while
        // capacity_exceeded and no_valid_citation expect 1, 0.
        std::int64_t feedback, abstained;
    };
    // Used in two cases that differ only in the listed ids: {A} is answered, {A, B} is refused
    // because B was not among the hits.
    const std::string tea = "You like tea [A].";
    // Neighbouring cases mark the boundaries: "Remind me to call" is refused as an action, but a
    // bare "remind me" goes on to retrieval. Repeating A in the text or the id list is accepted,
    // and so is an unclosed bracket. The capacity case has 500 + 1500 + 1500 = 3500 characters of
    // question and hits. For C, recorded_at is A's creation time, found back along the chain, and
    // corrected_at is C's own.
    const std::vector<Case> cases = {
        {"Please can you email Sam", {}, {}, R"({"kind":"cannot_act"})", 0, 0, 0, 0},
        {"Remind me to call", {}, {}, R"({"kind":"cannot_act"})", 0, 0, 0, 0},
        {"I'd like you to go ahead and order tea", {}, {}, R"({"kind":"cannot_act"})", 0, 0, 0, 0},
        {"remind me", {}, {}, R"({"kind":"nothing_relevant"})", 1, 0, 1, 1},
        {"What did I promise Ana?", {}, {}, R"({"kind":"commitment_question"})", 0, 0, 0, 0},
        {"please", {}, {}, R"({"kind":"general","text":"Lima.","model":{"name":"tiny","sha256":"abc"}})", 1, 1, 1, 0},
        {"what is my sister\u2019s name", {}, {}, R"({"kind":"nothing_relevant"})", 1, 0, 1, 1},
        {"what is the capital of Peru", {}, {}, R"({"kind":"general","text":"Lima.","model":{"name":"tiny","sha256":"abc"}})", 1, 1, 1, 0},
        {std::string(500, 'q'), {hit("A", std::string(1500, 'a')), hit("C", std::string(1500, 'c'))}, {},
         R"({"kind":"capacity_exceeded"})", 1, 0, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {tea, {"A"}},
         R"({"kind":"answered","text":"You like tea [A].","cited":[{"version_id":"A","memory_id":"m1","content":"likes tea","kind":"preference","source":{"kind":"you","recorded_at":"2026-01-01T00:00:00Z"},"corrected_at":null}],"model":{"name":"tiny","sha256":"abc"}})",
         1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {tea, {"A", "B"}}, R"({"kind":"no_valid_citation"})", 1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {"[A] and again [A]", {"A"}}, R"({"kind":"answered")", 1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {"[A] twice", {"A", "A"}}, R"({"kind":"answered")", 1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {"Tea []", {}}, R"({"kind":"no_valid_citation"})", 1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {"Tea, no brackets", {}}, R"({"kind":"no_valid_citation"})", 1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {"Tea [A] and [B]", {"A", "B"}}, R"({"kind":"no_valid_citation"})", 1, 1, 1, 0},
        {"what do I drink", {hit("A", "likes tea")}, {"Tea [A] [ open", {"A"}}, R"({"kind":"answered")", 1, 1, 1, 0},
        {"what do I drink", {hit("C", "likes green tea")}, {"Green [C]", {"C"}},
         R"({"kind":"answered","text":"Green [C]","cited":[{"version_id":"C","memory_id":"m1","content":"likes green tea","kind":"preference","source":{"kind":"you","recorded_at":"2026-01-01T00:00:00Z"},"corrected_at":"2026-02-01T00:00:00Z"}])",
         1, 1, 1, 0},
    };
    for (const auto& c : cases) {
        // Without this, rows from earlier cases would add to the counts checked below.
        ASSERT_TRUE(conn.exec("DELETE FROM feedback_ask"));
        GivenHits retrieval;
        retrieval.hits = c.hits;
        GivenAnswer answer;
        answer.cited = c.cited;
        auto got = ask_with_seams(conn, c.question, retrieval, answer);
        ASSERT_TRUE(got) << c.question << ": " << got.error().message();
        const std::string json = to_json(*got).dump();
        EXPECT_TRUE(json.starts_with(c.want)) << c.question << "\n  got  " << json << "\n  want " << c.want;
        EXPECT_EQ(retrieval.calls, c.retrievals) << c.question;
        EXPECT_EQ(answer.calls, c.model_calls) << c.question;
        EXPECT_EQ(rows(), c.feedback) << c.question;
        EXPECT_EQ(rows("abstained = 1"), c.abstained) << c.question;
    }
}

TEST_F(Ask, BrokenProvenanceFailsTheWholeAsk) {
    for (auto [id, want] : std::vector<std::pair<std::string, std::string>>{
             {"X", "version X has a cyclic correction chain"}, {"M", "version M has an unsupported origin merge"}}) {
        GivenHits retrieval;
        retrieval.hits = {hit(id, "x")};
        GivenAnswer answer;
        // The answer cites exactly the version retrieved, so the citation itself gives no cause
        // for refusal and the error comes from the version's history.
        answer.cited = {fmt::format("It is [{}]", id), {id}};
        auto got = ask_with_seams(conn, "what about x", retrieval, answer);
        ASSERT_FALSE(got) << id;
        EXPECT_EQ(got.error(), CoreError::storage(want));
    }
    // Checked once after both asks, since a row left by either would still be there.
    EXPECT_EQ(rows(), 0);
}

TEST_F(Ask, TheStoreIsFreeWhileTheModelAnswers) {
    // The fixture's connection is moved away here, so rows() must not be used in the rest of this
    // test.
    auto store = std::make_shared<db::ChatDb>(std::move(conn));
    struct Probe final : AnswerBackend {
        db::ChatDb* store;
        bool store_free = false;
        Result<CitedAnswer> answer(std::string_view, const std::vector<std::string>&) override {
            // Another writer gets the connection at once while the model works.
            std::atomic<bool> ran{false};
            std::thread other([&] { (void)store->with_conn([&](db::Connection&) -> Result<> { ran = true; return {}; }); });
            // Joining before the answer returns is what makes this a test: if the caller held the
            // connection and the other thread had to wait for it, neither could go on and the test
            // would hang.
            other.join();
            store_free = ran;
            return CitedAnswer{"Tea [A]", {"A"}};
        }
        Result<std::string> answer_general(std::string_view) override { return std::string(); }
        std::optional<inference::ModelIdentity> model_identity() override { return std::nullopt; }
    } probe;
    probe.store = store.get();
    GivenHits retrieval;
    retrieval.hits = {hit("A", "likes tea")};
    auto got = ask_on_store(*store, "what do I drink", retrieval, probe);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->kind, AskAnswer::Kind::answered);
    EXPECT_TRUE(probe.store_free);
    // An absent model identity is written as null rather than left out, and a general answer has
    // no "cited" member.
    EXPECT_EQ(to_json(AskAnswer{AskAnswer::Kind::general, "Hi", {}, std::nullopt}).dump(),
              R"({"kind":"general","text":"Hi","model":null})");
    EXPECT_EQ(to_json(CitedAnswer{"t [A]", {"A"}}).dump(), R"({"text":"t [A]","cited_ids":["A"]})");
}

}  // namespace
}  // namespace tolvar::ask
