// Knowledge search: word scores, the order of equal hits, the rerank and its
// fallback, the lines of the block and their budget, and passages of
// another model than the searched one.
#include "knowledge/fixture.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/retrieval.h"
#include "memory/vectors.h"

namespace tolvar::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::KnowledgeStore;

// The rerank contract as a table: what an engine answers, including an
// answer shorter than the list, which the real engine cannot be made to give.
class ScriptedRerank final : public engine::Rerank {
public:
    ScriptedRerank(bool installed, std::optional<std::vector<float>> answer) : installed_(installed), answer_(std::move(answer)) {}
    bool installed() const override { return installed_; }
    std::string model_id() const override { return "scripted-rerank"; }
    std::optional<std::vector<float>> scores(std::string_view, const std::vector<std::string>& passages) override {
        asked = passages.size();
        return answer_;
    }
    std::size_t asked = 0;

private:
    bool installed_;
    std::optional<std::vector<float>> answer_;
};

std::vector<PassageHit> five() {
    std::vector<PassageHit> hits;
    for (int i = 0; i < 5; ++i)
        hits.push_back({"id" + std::to_string(5 - i), "f", "text " + std::to_string(i), 0.9 - 0.1 * i, 0});
    return hits;
}

TEST(KnowledgeWords, WordsAndOverlap) {
    EXPECT_EQ(words("\u00c9lan, v2-beta!"), (std::vector<std::string>{"\u00c9lan", "v2", "beta"}));
    EXPECT_EQ(words("ABC def"), (std::vector<std::string>{"abc", "def"}));
    struct Case {
        const char* question;
        const char* text;
        double overlap;
    };
    const Case cases[] = {
        {"tea tea cake", "I drink tea", 2.0 / 3.0},
        {"Garden Plan", "the garden plan", 1.0},
        {"?!? ...", "anything at all", 0.0},
        {"", "words", 0.0},
        {"moon", "sun", 0.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(word_overlap(c.question, c.text), c.overlap) << c.question;
}

TEST(KnowledgeRerank, EngineScoresFallbackAndTies) {
    // Two of five scores: the other three keep theirs, then all five sort together.
    ScriptedRerank partial(true, std::vector<float>{0.1f, 0.95f});
    auto hits = rerank_passages("q", five(), &partial);
    EXPECT_EQ(partial.asked, 5u);
    std::vector<std::string> order;
    for (const auto& h : hits) order.push_back(h.id);
    EXPECT_EQ(order, (std::vector<std::string>{"id4", "id3", "id2", "id1", "id5"}));
    EXPECT_FLOAT_EQ(static_cast<float>(hits[0].score), 0.95f);

    // Not installed, or failing: half the score plus half the word overlap.
    for (auto* reranker : {new ScriptedRerank(false, std::vector<float>{1, 1, 1, 1, 1}), new ScriptedRerank(true, std::nullopt)}) {
        std::unique_ptr<ScriptedRerank> owned(reranker);
        std::vector<PassageHit> two{{"b", "f", "the cat", 0.4, 0.4}, {"a", "f", "a dog", 0.6, 0.6}};
        auto out = rerank_passages("cat", two, reranker);
        EXPECT_EQ(out[0].id, "b");
        EXPECT_DOUBLE_EQ(out[0].score, 0.7);
        EXPECT_DOUBLE_EQ(out[1].score, 0.3);
        EXPECT_DOUBLE_EQ(out[0].vector_score, 0.4);
    }
    // Equal scores go by id.
    ScriptedRerank same(true, std::vector<float>{0.5f, 0.5f, 0.5f});
    std::vector<PassageHit> tied{{"c", "f", "", 0, 0}, {"a", "f", "", 0, 0}, {"b", "f", "", 0, 0}};
    auto sorted = rerank_passages("q", tied, &same);
    EXPECT_EQ(sorted[0].id + sorted[1].id + sorted[2].id, "abc");
}

struct IndexedFolder : ::testing::Test {
    KnowledgeStore s;
    std::string folder;
    void SetUp() override {
        auto added = add_folder(*s.db, s.files.path().string(), false, nullptr);
        ASSERT_TRUE(added);
        folder = added->folder.id;
    }
    void add(const std::string& rel, const std::string& text) {
        s.put(rel, text);
        auto r = index_file(*s.db, folder, s.files.path(), s.files / rel, "fast", nullptr);
        ASSERT_TRUE(r && *r == FileSkip::none);
    }
    std::vector<PassageHit> search(const std::string& q, std::size_t k, engine::Rerank* reranker = nullptr) {
        auto r = retrieve_folder(*s.db, q, k, reranker, nullptr);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r.value_or(std::vector<PassageHit>{});
    }
};

// The part of a hit's score that its words gave.
double word_part(const PassageHit& hit) { return hit.score - hit.vector_score; }

TEST_F(IndexedFolder, EqualScoresKeepTheirReadOrderAndKCuts) {
    add("b.md", "zebra stripes");
    add("a.md", "zebra stripes");
    add("c.md", "nothing here");
    auto hits = search("zebra", 5);
    ASSERT_EQ(hits.size(), 3u);
    // The same text scores the same: the passage read first stays first.
    EXPECT_EQ(hits[0].file_id, s.text("SELECT id FROM knowledge_file WHERE rel_path = 'b.md'"));
    EXPECT_EQ(hits[1].file_id, s.text("SELECT id FROM knowledge_file WHERE rel_path = 'a.md'"));
    EXPECT_DOUBLE_EQ(hits[0].score, hits[1].score);
    EXPECT_DOUBLE_EQ(word_part(hits[0]), 1.0);
    EXPECT_DOUBLE_EQ(word_part(hits[2]), 0.0);
    EXPECT_EQ(search("zebra", 1).size(), 1u);
    EXPECT_TRUE(search("zebra", 0).empty());
    // The contextual prefix lets the file name count as words.
    ASSERT_TRUE(s.db->with_conn([](db::Connection& c) { return run_contextual_job(c); }));
    for (const auto& hit : search("c.md", 3))
        EXPECT_DOUBLE_EQ(word_part(hit), hit.text == "nothing here" ? 1.0 : 0.5) << hit.text;
}

TEST_F(IndexedFolder, PassagesOfAnotherModelAreStillFoundByWords) {
    add("old.md", "lighthouse keeper");
    ASSERT_TRUE(set_embedding_model(*s.db, kLargerModelId, nullptr));
    // A passage the larger engine embedded before it went away.
    std::vector<float> unit(256, 0.0f);
    unit[0] = 1.0f;
    ASSERT_TRUE(s.db->with_conn([&](db::Connection& c) -> Result<> {
        TRY(c.execute("INSERT INTO knowledge_passage (id, file_id, ordinal, text, model_id, vector) SELECT 'p-large', "
                      "id, 1, 'harbour lights', 'nomic-embed-text-v1.5', ?1 FROM knowledge_file",
                      memory::vectors::encode(unit)));
        return {};
    }));
    // The active model has a passage, so its passages are searched; without
    // the engine the question has no vector. The "fast" one still counts by words.
    auto hits = search("lighthouse", 5);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].text, "lighthouse keeper");
    EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
    EXPECT_DOUBLE_EQ(hits[0].vector_score, 0.0);
    EXPECT_EQ(search("harbour", 1)[0].id, "p-large");
    EXPECT_DOUBLE_EQ(search("harbour", 1)[0].vector_score, 0.0);
}

TEST_F(IndexedFolder, TheBlockKeepsRelevantLinesWithinTheBudget) {
    add("docs/x.md", "a\nb");
    const auto file_id = s.text("SELECT id FROM knowledge_file WHERE rel_path = 'docs/x.md'");
    std::vector<PassageHit> hits{{"1", file_id, "a\nb", 0, 0},
                                 {"2", file_id, "no match", 0.24, 0.24},
                                 {"3", file_id, "also none", 0.25, 0.25},
                                 {"4", "gone-file", "b again", 0, 0}};
    auto lines = s.db->with_conn([&](db::Connection& c) { return block_lines(c, "a b", hits); });
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{"[docs/x.md] a b\n", "[docs/x.md] also none\n", "[] b again\n"}));
    EXPECT_EQ(fit_block(*lines, 1000), "[docs/x.md] a b\n[docs/x.md] also none\n[] b again\n");
    // A budget below the first line gives nothing, though a later one would fit.
    EXPECT_EQ(fit_block(*lines, 12), std::nullopt);
    EXPECT_EQ(fit_block(*lines, 16), "[docs/x.md] a b\n");

    auto block = context_block(*s.db, "a b", 3, 1000, nullptr, nullptr);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, "[docs/x.md] a b\n");
}

TEST(KnowledgeBlock, NoPassagesNoSearch) {
    KnowledgeStore s;
    ScriptedRerank reranker(true, std::vector<float>{1});
    auto block = context_block(*s.db, "anything", 3, 1000, &reranker, nullptr);
    ASSERT_TRUE(block);
    EXPECT_FALSE(block->has_value());
    EXPECT_EQ(reranker.asked, 0u);
}

}  // namespace
}  // namespace tolvar::knowledge
