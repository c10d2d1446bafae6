// Meaning search over memories with vectors made by the real embedding
// engine (a tiny model 256 wide): stored, found by meaning alone and kept in
// the memory block although the question shares no word with it.
#include <gtest/gtest.h>

#include "chat/memory_bridge.h"
#include "companion_rig.h"
#include "engine/embedding.h"
#include "memory/remember.h"
#include "memory/vectors.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

TEST(MemoryMeaning, AMemoryFoundOnlyByMeaningReachesTheBlock) {
    const auto model = tiny_model("embed-256.gguf", "embed", {"--width", "256"});
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, "tiny-embed", test_supervisor_options());
    TempDir dir;
    db::ChatDb db(open_migrated_store(dir / "tolvar.sqlite3"));

    const std::string fact = "Your parrot is called Kiwi";
    auto vector = embed->document_vector(fact);
    ASSERT_TRUE(vector) << vector.error().message();
    ASSERT_EQ(vector->size(), memory::vectors::dimensions);
    auto other = embed->document_vector("Your bicycle is green");
    ASSERT_TRUE(other);

    auto ctx = db.with_conn_mut([&](db::Connection& conn) -> Result<chat::memory_bridge::MemoryContext> {
        const auto parrot = TRY(memory::remember(conn, fact, MemoryKind::assertion, "m1"));
        const auto bike = TRY(memory::remember(conn, "Your bicycle is green", MemoryKind::assertion, "m2"));
        TRY(conn.exec("DELETE FROM memory_profile"));
        for (auto [id, v] : {std::pair{parrot, &*vector}, std::pair{bike, &*other}}) {
            auto version = TRY(conn.query_value<std::string>("SELECT current_version_id FROM memory WHERE id = ?1", id));
            TRY(memory::vectors::store(conn, *version, "tiny-embed", *v));
        }
        // The query vector of a question sharing no word with the fact.
        memory::MeaningQuery query{"tiny-embed", *vector};
        return chat::memory_bridge::memory_block(conn, "Which bird lives with me?", {}, chat::memory_bridge::ProfileMode::off,
                                                 query, std::nullopt);
    });
    ASSERT_TRUE(ctx) << ctx.error().message();
    ASSERT_TRUE(ctx->matched_block);
    EXPECT_NE(ctx->matched_block->find("- Your parrot is called Kiwi"), std::string::npos);
    ASSERT_FALSE(ctx->refs.empty());
    EXPECT_EQ(ctx->refs[0].snippet, fact);
    embed->stop();
}

}  // namespace
}  // namespace tolvar::testing
