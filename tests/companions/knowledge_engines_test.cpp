// Knowledge search on the real companion engines: the tiny reranker orders
// the hits by its own relevances, and once stopped the word fallback holds;
// choosing the larger model re-embeds every passage on the tiny embedding
// engine, and files added while it is stopped stay "fast" and are found; a
// passage the engine refused for its own text is never sent to it again.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <stdlib.h>

#include "at_rest/at_rest.h"
#include "companion_rig.h"
#include "engine/embedding.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/retrieval.h"
#include "schema/open.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
namespace kn = knowledge;

struct KnowledgeStoreOnDisk {
    KnowledgeStoreOnDisk() {
        at_rest::remember_key(key);
        auto conn = schema::open_with_key(dir / "tolvar.sqlite3", key);
        EXPECT_TRUE(conn.has_value());
        db = std::make_shared<db::ChatDb>(std::move(*conn));
    }
    ~KnowledgeStoreOnDisk() { at_rest::remember_key(std::nullopt); }
    // Closed and opened again from its file, as a new run of the app does.
    void reopen() {
        db.reset();
        auto conn = schema::open_with_key(dir / "tolvar.sqlite3", key);
        ASSERT_TRUE(conn.has_value());
        db = std::make_shared<db::ChatDb>(std::move(*conn));
    }
    std::int64_t count(const std::string& sql) {
        return db->with_conn([&](db::Connection& c) -> Result<std::int64_t> {
                     return TRY(c.query_value<std::int64_t>(sql)).value_or(-1);
                 })
            .value_or(-1);
    }
    const std::string key = std::string(64, 'e');
    TempDir dir;
    TempDir files;
    db::SharedChatDb db;
};

TEST(KnowledgeEngines, TheTinyRerankerOrdersHitsAndTheFallbackHoldsWhenStopped) {
    const fs::path model = tiny_model("rerank.gguf", "rerank");
    auto rerank = engine::RerankEngine::create(engine_program(), model, "tiny-rerank", test_supervisor_options());
    ASSERT_TRUE(rerank->warm()) << "the tiny reranker did not start";
    std::vector<kn::PassageHit> hits{{"p1", "f", "the lighthouse on the coast", 0.9, 0.9},
                                     {"p2", "f", "a recipe for bread", 0.5, 0.5},
                                     {"p3", "f", "harbour lights on the coast", 0.2, 0.2}};
    std::vector<std::string> texts;
    for (const auto& h : hits) texts.push_back(h.text);
    auto relevances = rerank->scores("coast", texts);
    ASSERT_TRUE(relevances);
    auto ranked = kn::rerank_passages("coast", hits, rerank.get());
    ASSERT_EQ(ranked.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto at = static_cast<std::size_t>(ranked[i].id[1] - '1');
        EXPECT_FLOAT_EQ(static_cast<float>(ranked[i].score), (*relevances)[at]);
        EXPECT_DOUBLE_EQ(ranked[i].vector_score, hits[at].vector_score);
        if (i > 0) {
            EXPECT_GE(ranked[i - 1].score, ranked[i].score);
        }
    }

    // A list of passages past the engine's window is scored in runs within
    // it, each passage as it scores alone.
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(std::to_string(i) + std::string(" the lighthouse on the coast, a recipe for bread,").append(350, 'z'));
    std::size_t bytes = 0;
    for (const auto& p : many) bytes += p.size();
    ASSERT_GT(bytes, 3 * engine::companion::rerank_window);
    auto all = rerank->scores("coast", many);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), many.size());
    for (std::size_t i : {0u, 17u, 39u}) {
        auto alone = rerank->scores("coast", {many[i]});
        ASSERT_TRUE(alone);
        EXPECT_NEAR((*all)[i], (*alone)[0], 1e-5) << i;
    }

    rerank->stop();
    auto fallback = kn::rerank_passages("coast", hits, rerank.get());
    EXPECT_EQ(fallback[0].id, "p1");
    EXPECT_DOUBLE_EQ(fallback[0].score, 0.5 * 0.9 + 0.5 * 1.0);
    EXPECT_EQ(fallback[1].id, "p3");
    EXPECT_DOUBLE_EQ(fallback[1].score, 0.5 * 0.2 + 0.5 * 1.0);
    EXPECT_EQ(fallback[2].id, "p2");
    EXPECT_DOUBLE_EQ(fallback[2].score, 0.5 * 0.5);
}

// A passage the reranker ends on is refused, while one that was in the
// engine by chance when it ended is scored, as are the rest, so the
// knowledge step still orders by the engine's relevances.
TEST(KnowledgeEngines, APassageThatEndsTheRerankerIsRefusedAndOneInItByChanceIsNot) {
    EngineScript script;
    const fs::path model = tiny_model("rerank.gguf", "rerank");
    auto rerank = engine::RerankEngine::create(engine_program(), model, "tiny-rerank", test_supervisor_options());
    ASSERT_TRUE(rerank->warm()) << "the tiny reranker did not start";
    const auto first = rerank->supervisor->engine_pid();
    const fs::path once = script.dir / "ended-once";
    // The engine reads the passages in order: the one by chance ends it first.
    const std::vector<kn::PassageHit> hits{
        {"p1", "f", "the lighthouse on the coast", 0.9, 0.9},
        {"p2", "f", "harbour lights on the coast\n---end the engine once " + once.string() + "---", 0.2, 0.2},
        {"p3", "f", "coast road\n---end the engine---", 0.8, 0.8},
        {"p4", "f", "a recipe for bread", 0.5, 0.5}};

    auto ranked = kn::rerank_passages("coast", hits, rerank.get());
    EXPECT_TRUE(fs::exists(once)) << "the engine ended with the passage by chance in it";
    const auto restarted = rerank->supervisor->engine_pid();
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted, first);
    ASSERT_EQ(ranked.size(), hits.size());
    EXPECT_EQ(ranked.back().id, "p3");
    EXPECT_TRUE(ranked.back().refused) << "the passage that ends the engine is refused";
    EXPECT_EQ(ranked.back().score, -std::numeric_limits<float>::infinity());

    const std::vector<std::string> others{hits[0].text, hits[1].text, hits[3].text};
    auto alone = rerank->scores("coast", others);
    ASSERT_TRUE(alone);
    for (std::size_t i = 0; i + 1 < ranked.size(); ++i) {
        EXPECT_FALSE(ranked[i].refused) << ranked[i].id;
        const auto at = std::find(others.begin(), others.end(), ranked[i].text) - others.begin();
        EXPECT_NEAR(ranked[i].score, (*alone)[static_cast<std::size_t>(at)], 1e-5) << "ordered by the engine, not the fallback";
    }
    EXPECT_EQ(rerank->supervisor->engine_pid(), restarted);
    rerank->stop();
}

// A passage the reranker ends on, or refuses alone (past its window), is
// kept as refused in the store and left out of the hits: it is sent to no
// engine again, after the app starts again, when its file is read again with
// the same text, or when another file holds that text; a changed passage is
// sent again, and the refusal ends with the passage.
TEST(KnowledgeEngines, APassageTheRerankerRefusesIsNeverSentAgainAfterARestart) {
    struct Case {
        std::string name, text, marker;
    };
    std::string wide = "coast ";
    for (int i = 0; i < 3'900; ++i) wide += "\u00e9";
    const std::vector<Case> cases{
        {"ends the engine", "coast road\n---end the engine---", "end the engine"},
        {"past the window", wide, wide.substr(6, 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KnowledgeStoreOnDisk s;
        EngineScript script;
        write_file(s.files / "coast.md", "the lighthouse on the coast");
        write_file(s.files / "bread.md", "a recipe for bread on the coast");
        write_file(s.files / "bad.md", c.text);
        auto added = kn::add_folder(*s.db, s.files.path().string(), true, nullptr);
        ASSERT_TRUE(added) << added.error().message();
        const auto sent = [&](std::size_t from) {
            std::size_t n = 0;
            const auto bodies = script.ranked();
            for (std::size_t i = from; i < bodies.size(); ++i) n += bodies[i].find(c.marker) != std::string::npos;
            return n;
        };
        const auto search = [&](engine::RerankEngine& rerank) {
            auto hits = kn::retrieve_folder(*s.db, "coast", 5, &rerank, nullptr);
            EXPECT_TRUE(hits);
            std::vector<std::string> texts;
            for (const auto& hit : hits.value_or(std::vector<kn::PassageHit>{})) {
                EXPECT_FALSE(hit.refused);
                // A long text by its start, so a failure stays readable.
                texts.push_back(hit.text.size() > 40 ? hit.text.substr(0, 20) + "..." : hit.text);
            }
            std::sort(texts.begin(), texts.end());
            return texts;
        };
        const std::vector<std::string> good{"a recipe for bread on the coast", "the lighthouse on the coast"};
        const std::string refusals = "SELECT count(*) FROM embedding_refusal WHERE model_id = 'tiny-rerank'";
        const fs::path model = tiny_model("rerank.gguf", "rerank");
        auto rerank = engine::RerankEngine::create(engine_program(), model, "tiny-rerank", test_supervisor_options());
        ASSERT_TRUE(rerank->warm());
        EXPECT_EQ(search(*rerank), good);
        ASSERT_GE(sent(0), 1u) << "the passage was never asked";
        EXPECT_EQ(s.count(refusals), 1);

        // The app started again: the store opened again, the engine new.
        rerank->stop();
        s.reopen();
        rerank = engine::RerankEngine::create(engine_program(), model, "tiny-rerank", test_supervisor_options());
        ASSERT_TRUE(rerank->warm());
        const auto pid = rerank->supervisor->engine_pid();
        std::size_t from = script.ranked().size();
        EXPECT_EQ(search(*rerank), good);
        EXPECT_GT(script.ranked().size(), from) << "the other passages were not ranked";
        EXPECT_EQ(sent(from), 0u) << "sent again after the app started again";

        write_file(s.files / "bad.md", c.text + "\n\n");
        ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "bad.md", false, nullptr));
        write_file(s.files / "copy.md", c.text);
        ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "copy.md", false, nullptr));
        from = script.ranked().size();
        EXPECT_EQ(search(*rerank), good);
        EXPECT_EQ(sent(from), 0u) << "sent again from its file read again or from another file";
        EXPECT_EQ(s.count(refusals), 2);
        EXPECT_EQ(rerank->supervisor->engine_pid(), pid);

        fs::remove(s.files / "copy.md");
        ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "copy.md", true, nullptr));
        write_file(s.files / "bad.md", "the coast road mended");
        ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "bad.md", false, nullptr));
        EXPECT_EQ(s.count(refusals), 0) << "the refusal outlived its passage";
        auto mended = good;
        mended.insert(mended.begin() + 1, "the coast road mended");
        EXPECT_EQ(search(*rerank), mended);
        rerank->stop();
    }
}

// A question the reranker ends on, or refuses alone (past its window),
// whatever passages come with it, blames none of them: each is scored beside
// another question, and no refused question is sent again, whichever was
// refused after it.
TEST(KnowledgeEngines, AQuestionThatEndsTheRerankerBlamesNoPassageAndIsNotSentAgain) {
    struct Case {
        std::string name, question;
        bool ends;
    };
    std::string wide = "coast ";
    for (int i = 0; i < 3'900; ++i) wide += "\u00e9";
    const std::vector<Case> cases{{"ends the engine", "coast\n---end the engine---", true},
                                  {"past the window", wide, false}};
    const fs::path model = tiny_model("rerank.gguf", "rerank");
    EngineScript script;
    auto rerank = engine::RerankEngine::create(engine_program(), model, "tiny-rerank", test_supervisor_options());
    ASSERT_TRUE(rerank->warm()) << "the tiny reranker did not start";
    const std::vector<std::string> texts{"the lighthouse on the coast", "a recipe for bread"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = rerank->supervisor->engine_pid();
        EXPECT_EQ(rerank->scores(c.question, texts), std::nullopt);
        const auto after = rerank->supervisor->engine_pid();
        ASSERT_TRUE(after) << "the supervisor brings the engine back";
        EXPECT_EQ(after != before, c.ends);
        auto scores = rerank->scores("coast", texts);
        ASSERT_TRUE(scores);
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(std::isfinite((*scores)[i])) << texts[i];
        const auto asked = script.ranked().size();
        EXPECT_EQ(rerank->scores(c.question, texts), std::nullopt);
        EXPECT_EQ(script.ranked().size(), asked) << "the question was sent again";
    }
    // The first refused question again, now that another was refused since.
    const auto pid = rerank->supervisor->engine_pid();
    const auto asked = script.ranked().size();
    for (const auto& c : cases) EXPECT_EQ(rerank->scores(c.question, texts), std::nullopt) << c.name;
    EXPECT_EQ(script.ranked().size(), asked) << "a question refused before the last was sent again";
    EXPECT_EQ(rerank->supervisor->engine_pid(), pid);
    rerank->stop();
}

TEST(KnowledgeEngines, TheLargerModelReembedsOnTheEngineAndFilesAddedWhileItIsDownStayFast) {
    KnowledgeStoreOnDisk s;
    // A copy of its own, so the engine can be taken away below.
    const fs::path model = s.dir / "embed.gguf";
    fs::copy_file(tiny_model("embed-320.gguf", "embed", {"--width", "320"}), model);
    auto embed = engine::EmbeddingEngine::create(engine_program(), model, std::string(kn::kLargerModelId),
                                                 test_supervisor_options());
    write_file(s.files / "coast.md", "the lighthouse on the coast");
    write_file(s.files / "bread.md", "a recipe for bread");
    auto added = kn::add_folder(*s.db, s.files.path().string(), true, embed.get());
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(kn::set_embedding_model(*s.db, kn::kLargerModelId, embed.get()));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE model_id = 'nomic-embed-text-v1.5' AND "
                      "length(vector) = 1024"),
              2);
    // Searched with the engine's question vector.
    auto hits = kn::retrieve_folder(*s.db, "lighthouse", 2, nullptr, embed.get());
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_NE((*hits)[0].vector_score, 0.0);

    embed->stop();
    fs::remove(model);
    write_file(s.files / "harbour.md", "harbour lights at night");
    ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "harbour.md", false, embed.get()));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_passage WHERE model_id = 'fast' AND text = 'harbour lights at "
                      "night'"),
              1);
    auto found = kn::retrieve_folder(*s.db, "harbour lights", 1, nullptr, embed.get());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].text, "harbour lights at night");
}

// A passage past the larger engine's window keeps the built-in model's
// vector and its refusal: it is not sent again when the larger model is
// chosen again, when its file is read again with the passage as it was, or
// after the store is opened again (each would start the stopped engine);
// the file's removal ends the refusal.
TEST(KnowledgeEngines, APassageTheLargerEngineRefusedIsNeverSentToItAgain) {
    KnowledgeStoreOnDisk s;
    auto embed = engine::EmbeddingEngine::create(engine_program(), tiny_model("embed-320.gguf", "embed", {"--width", "320"}),
                                                 std::string(kn::kLargerModelId), test_supervisor_options());
    const std::string dense(3'900, 'w');
    write_file(s.files / "dense.md", dense);
    ASSERT_TRUE(kn::set_embedding_model(*s.db, kn::kLargerModelId, embed.get()));
    auto added = kn::add_folder(*s.db, s.files.path().string(), true, embed.get());
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(embed->running()) << "the passage was never asked";
    const std::string refusals = "SELECT count(*) FROM embedding_refusal WHERE knowledge_passage_id IN (SELECT id FROM "
                                 "knowledge_passage WHERE model_id = 'fast')";
    ASSERT_EQ(s.count(refusals), 1);

    embed->stop();
    ASSERT_TRUE(kn::set_embedding_model(*s.db, kn::kLargerModelId, embed.get()));
    EXPECT_FALSE(embed->running()) << "sent again on the model chosen again";
    write_file(s.files / "dense.md", dense + "\n\n");
    ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "dense.md", false, embed.get()));
    EXPECT_FALSE(embed->running()) << "sent again on its file read again";
    EXPECT_EQ(s.count(refusals), 1) << "the new passage of the same text keeps the refusal";
    s.reopen();
    ASSERT_TRUE(kn::set_embedding_model(*s.db, kn::kLargerModelId, embed.get()));
    EXPECT_FALSE(embed->running()) << "sent again after the store was opened again";

    fs::remove(s.files / "dense.md");
    ASSERT_TRUE(kn::apply_file_event(*s.db, added->folder.id, s.files / "dense.md", true, embed.get()));
    EXPECT_EQ(s.count("SELECT count(*) FROM embedding_refusal"), 0);
}

}  // namespace
}  // namespace tolvar::testing
