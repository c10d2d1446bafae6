// No engine call runs with the store connection held: an embedder and a
// reranker that look at the store's lock each time they are asked, through
// indexing, re-embedding after a model change, a file event and a search.
#include "knowledge/fixture.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/retrieval.h"
#include "knowledge/static_model.h"

namespace tolvar::knowledge {
namespace {

using testing::KnowledgeStore;

// Whether the store's lock is free right now (taken and let go at once).
bool lock_free(db::ChatDb& db) {
    return db.try_with_slot(std::chrono::milliseconds(0), [] { return true; }, [](auto&) {});
}

class LockProbe final : public engine::Embed, public engine::Rerank {
public:
    explicit LockProbe(db::ChatDb& db) : db_(db) {}
    std::string model_id() const override { return std::string(kLargerModelId); }
    std::optional<std::vector<float>> query_vector(std::string_view) override {
        look();
        return unit();
    }
    providers::ProviderResult<std::vector<float>> document_vector(std::string_view) override {
        look();
        return unit();
    }
    bool installed() const override { return true; }
    std::optional<std::vector<float>> scores(std::string_view, const std::vector<std::string>& passages) override {
        look();
        return std::vector<float>(passages.size(), 0.5f);
    }
    int calls = 0;
    int held = 0;

private:
    void look() {
        ++calls;
        if (!lock_free(db_)) ++held;
    }
    static std::vector<float> unit() {
        std::vector<float> v(256, 0.0f);
        v[1] = 1.0f;
        return v;
    }
    db::ChatDb& db_;
};

TEST(KnowledgeLocks, EngineCallsRunWithTheStoreUnlocked) {
    KnowledgeStore s;
    for (int i = 0; i < 5; ++i) s.put("n" + std::to_string(i) + ".md", "one\n\ntwo " + std::to_string(i));
    LockProbe probe(*s.db);
    ASSERT_TRUE(set_embedding_model(*s.db, kLargerModelId, &probe));
    auto added = add_folder(*s.db, s.files.path().string(), true, &probe);
    ASSERT_TRUE(added);
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE model_id = 'nomic-embed-text-v1.5' AND "
                      "length(vector) = 1024"),
              5);
    // Back to "fast", then to the engine again: every passage is re-embedded by it.
    ASSERT_TRUE(set_embedding_model(*s.db, kFastModelId, &probe));
    ASSERT_TRUE(s.db->with_conn([](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE knowledge_passage SET model_id = 'fast'"));
        return {};
    }));
    ASSERT_TRUE(set_embedding_model(*s.db, kLargerModelId, &probe));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE model_id = 'fast'"), 0);

    s.put("n9.md", "new words");
    ASSERT_TRUE(apply_file_event(*s.db, added->folder.id, s.files / "n9.md", false, &probe));
    auto hits = retrieve_folder(*s.db, "two", 3, &probe, &probe);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    // The meaning score came from the engine's question vector.
    EXPECT_DOUBLE_EQ((*hits)[0].vector_score, 1.0);
    // 5 passages at the add, 5 re-embedded, 1 for the event, the question, the rerank.
    EXPECT_EQ(probe.calls, 13);
    EXPECT_EQ(probe.held, 0);
}

}  // namespace
}  // namespace tolvar::knowledge
