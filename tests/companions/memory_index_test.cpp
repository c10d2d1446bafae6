// The memory-search model service with the real embedding engine (a tiny
// model 256 wide installed as the memory-search model) over a real store:
// one pass's batch sizes, the start-up repair and its notice, the stop
// during a wait, the removal of the model with its vectors, and the
// passages and memories the engine refuses for their own text, kept in the
// store across restarts.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>

#include <signal.h>

#include "companion_rig.h"
#include "memory/corrections.h"
#include "memory/forget.h"
#include "memory/remember.h"
#include "models/gguf.h"
#include "models/memory_search.h"
#include "models/registry.h"
#include "schema/open.h"
#include "support/hub_fixtures.h"
#include "support/migrated_store.h"
#include "support/signal_process.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::memory_search::MemorySearchService;
using models::memory_search::StatusView;

class MemoryIndex : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_shared<db::ChatDb>(open_migrated_store(dir / "tolvar.sqlite3"));
        const auto tiny = tiny_model("embed-256.gguf", "embed", {"--width", "256"});
        const fs::path staged = dir / "staged.gguf";
        fs::copy_file(tiny, staged);
        auto info = models::read_gguf_info(staged);
        ASSERT_TRUE(info);
        models::ModelRegistry registry(dir.path());
        ASSERT_TRUE(registry.install_file(models::memory_search::model_id, "Memory search", models::ModelSource::catalogue,
                                          staged, sha256_hex(read_file(tiny)), *info));
        embedding = engine::EmbeddingEngine::create(
            engine_program(), registry.dirs().model_path(models::memory_search::model_id),
            std::string(models::memory_search::model_id), test_supervisor_options());
        ASSERT_TRUE(embedding->installed());
    }
    void TearDown() override {
        if (embedding) embedding->stop();
    }

    std::shared_ptr<MemorySearchService> service(models::memory_search::Waits waits = {}) {
        return std::make_shared<MemorySearchService>(embedding, dir.path(), db, [] { return std::nullopt; }, waits);
    }

    // 40 memories and 5 passages of an ingested document (and one of a quarantined one).
    void fill() {
        auto done = db->with_conn_mut([](db::Connection& conn) -> Result<> {
            for (int i = 0; i < 40; ++i)
                TRY(memory::remember(conn, fmt::format("Fact number {} about the garden", i), MemoryKind::assertion,
                                     fmt::format("m{}", i)));
            for (auto [id, state] : {std::pair{"d1", "ingested"}, {"d2", "quarantined"}})
                TRY(conn.execute("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                                 "ingested_at) VALUES (?1, 'h', 'file', 'personal', 'normal', ?2, '2026-01-01T00:00:00Z')",
                                 id, state));
            for (int i = 0; i < 6; ++i)
                TRY(conn.execute("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                                 "(?1, ?2, ?3, ?4, '2026-01-01T00:00:00Z')",
                                 fmt::format("p{}", i), i < 5 ? "d1" : "d2", i, fmt::format("Passage {} of a letter", i)));
            return {};
        });
        ASSERT_TRUE(done) << done.error().message();
    }

    // Five passages of an ingested document, the given ones past any window.
    void passages(std::initializer_list<int> too_long) {
        auto done = db->with_conn_mut([&](db::Connection& conn) -> Result<> {
            TRY(conn.execute("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                             "ingested_at) VALUES ('d1', 'h', 'file', 'personal', 'normal', 'ingested', "
                             "'2026-01-01T00:00:00Z')"));
            for (int i = 0; i < 5; ++i) {
                const bool big = std::find(too_long.begin(), too_long.end(), i) != too_long.end();
                TRY(conn.execute("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                                 "(?1, 'd1', ?2, ?3, '2026-01-01T00:00:00Z')",
                                 fmt::format("p{}", i), i,
                                 big ? std::string(300'000, 'w') : fmt::format("Passage {} of a letter", i)));
            }
            return {};
        });
        ASSERT_TRUE(done) << done.error().message();
    }

    // A memory whose wording is past any window, as one that arrived from
    // elsewhere may be; its id.
    std::string long_memory() {
        auto id = db->with_conn([](db::Connection& conn) -> Result<std::string> {
            auto made = TRY(memory::remember(conn, "A short fact", MemoryKind::assertion, "long"));
            TRY(conn.execute("UPDATE memory_version SET content = ?1 WHERE memory_id = ?2", std::string(300'000, 'w'),
                             made));
            return made;
        });
        EXPECT_TRUE(id) << id.error().message();
        return id ? *id : std::string();
    }

    // The service's store closed and opened again from its file, as a new run of the app does.
    void reopen_store() {
        db.reset();
        auto conn = schema::open_with_key(dir / "tolvar.sqlite3", std::nullopt);
        ASSERT_TRUE(conn) << conn.error().message();
        db = std::make_shared<db::ChatDb>(std::move(*conn));
    }

    std::int64_t count(const std::string& sql) {
        auto n = db->with_conn([&](db::Connection& conn) -> Result<std::int64_t> {
            return TRY(conn.query_value<std::int64_t>(sql)).value_or(-1);
        });
        return n ? *n : -1;
    }

    TempDir dir;
    db::SharedChatDb db;
    std::shared_ptr<engine::EmbeddingEngine> embedding;
};

TEST_F(MemoryIndex, APassEmbedsAtMost32MemoriesThenThePassages) {
    fill();
    auto s = service();
    auto done = s->index_pending_while(32, [] { return false; });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, 37u);
    EXPECT_EQ(count("SELECT count(*) FROM memory_vector WHERE model_id = 'nomic-embed-text-v1.5' AND length(vector) = 1024"), 32);
    EXPECT_EQ(count("SELECT count(*) FROM document_passage_vector WHERE model_id = 'nomic-embed-text-v1.5' AND "
                    "length(vector) = 1024"),
              5)
        << "the quarantined document's passage waits";
    auto status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->indexed, 37u);
    EXPECT_EQ(status->total, 45u);
    EXPECT_EQ(status->state, "preparing");
    EXPECT_FALSE(status->problem);
    EXPECT_EQ(status->fit, "tight") << "no kept hardware";
    EXPECT_EQ(status->id, "nomic-embed-text-v1.5");

    // The rest in the next pass; then nothing is left.
    EXPECT_EQ(*s->index_pending_while(32, [] { return false; }), 8u);
    EXPECT_EQ(*s->index_pending_while(32, [] { return false; }), 0u);
    EXPECT_EQ(s->status()->state, "ready");

    // A stop asked for before an item ends the pass there.
    ASSERT_TRUE(db->with_conn_mut([](db::Connection& conn) { return memory::remember(conn, "One more", MemoryKind::assertion, "m99"); }));
    EXPECT_EQ(*s->index_pending_while(32, [] { return true; }), 0u);
}

TEST_F(MemoryIndex, DamagedVectorsAreRepairedAndTheCardShowsTheRebuild) {
    fill();
    auto s = service();
    ASSERT_TRUE(s->index_pending_while(32, [] { return false; }));
    ASSERT_TRUE(s->index_pending_while(32, [] { return false; }));
    // Vectors of 512 bytes, as an older build wrote them.
    ASSERT_TRUE(db->with_conn([](db::Connection& conn) -> Result<> {
        TRY(conn.exec("UPDATE memory_vector SET vector = substr(vector, 1, 512) WHERE rowid % 4 = 0; "
                         "UPDATE document_passage_vector SET vector = substr(vector, 1, 512) WHERE passage_n = 1"));
        return {};
    }));
    const auto broken = count("SELECT count(*) FROM memory_vector WHERE length(vector) = 512") +
                        count("SELECT count(*) FROM document_passage_vector WHERE length(vector) = 512");
    ASSERT_GT(broken, 1);

    auto fresh = service();
    auto check = fresh->start_up_check();
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(static_cast<std::int64_t>(check->removed), broken);
    EXPECT_FALSE(check->created);
    auto status = fresh->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "preparing");
    EXPECT_TRUE(status->repaired);
    EXPECT_EQ(status->problem, "Memory search was repaired; it is rebuilding.");

    // The pass keeps the notice; once caught up the card is ready and the notice gone.
    ASSERT_TRUE(fresh->index_pending_while(32, [] { return false; }));
    EXPECT_EQ(fresh->problem(), "Memory search was repaired; it is rebuilding.");
    status = fresh->status();
    EXPECT_EQ(status->state, "ready");
    EXPECT_FALSE(status->repaired);
    EXPECT_FALSE(status->problem);
    EXPECT_FALSE(fresh->problem());
    EXPECT_FALSE(fresh->repaired());

    // Nothing damaged: no notice.
    auto again = service();
    EXPECT_EQ(again->start_up_check()->removed, 0u);
    EXPECT_FALSE(again->problem());
}

TEST_F(MemoryIndex, TheIndexerRunsItsPassesAndStopsDuringAWait) {
    fill();
    auto s = service({.first = 20ms, .between = 60s, .step = 250ms});
    std::thread indexer = s->spawn_indexer();
    // The first pass runs after the first wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count("SELECT count(*) FROM memory_vector") < 32 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    while (count("SELECT count(*) FROM document_passage_vector") < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count("SELECT count(*) FROM memory_vector"), 32);
    std::this_thread::sleep_for(300ms);  // into the long wait
    const auto asked = std::chrono::steady_clock::now();
    s->request_shutdown();
    EXPECT_TRUE(s->indexer_ended_within(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
    indexer.join();
    EXPECT_EQ(count("SELECT count(*) FROM memory_vector"), 32) << "the next pass never ran";
}

TEST_F(MemoryIndex, RemovalDeletesTheModelAndItsVectorsAndStopsTheEngine) {
    fill();
    auto s = service();
    ASSERT_TRUE(s->index_pending_while(32, [] { return false; }));
    ASSERT_TRUE(embedding->running());
    ASSERT_TRUE(s->remove());
    EXPECT_FALSE(embedding->running());
    EXPECT_FALSE(embedding->installed());
    EXPECT_EQ(count("SELECT count(*) FROM memory_vector"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM document_passage_vector"), 0);
    auto status = s->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "notInstalled");
    EXPECT_FALSE(status->installed);
    EXPECT_EQ(status->indexed, 0u);
    EXPECT_FALSE(status->problem);

    // A pass after the removal neither starts the engine nor stores anything.
    EXPECT_EQ(*s->index_pending_while(32, [] { return false; }), 0u);
    EXPECT_FALSE(embedding->running());
    EXPECT_EQ(count("SELECT count(*) FROM memory_vector"), 0);

    // Removing again: the registry's text, kept as the problem.
    auto again = s->remove();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CoreError(errors::ModelOperation{"no such model"}));
    status = s->status();
    EXPECT_EQ(status->state, "notInstalled");
    EXPECT_EQ(status->problem, "no such model");
}

// A removal in the middle of a pass: the pass's next item sees the model
// gone, so nothing is stored after the DELETE and the engine stays stopped.
TEST_F(MemoryIndex, ARemovalDuringAPassLeavesNoVectorsBehind) {
    fill();
    auto s = service();
    std::atomic<int> items{0};
    std::thread pass([&] {
        (void)s->index_pending_while(32, [&] {
            ++items;
            return false;
        });
    });
    while (items.load() < 3) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(s->remove());
    pass.join();
    EXPECT_LT(items.load(), 37) << "the pass ended early";
    EXPECT_EQ(count("SELECT count(*) FROM memory_vector"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM document_passage_vector"), 0);
    EXPECT_FALSE(embedding->running());
}

TEST(CompanionRefusal, OnlyTheEngineRefusingTheRequestIsTheTextsFault) {
    using PE = providers::ProviderError;
    for (const auto& [error, text_fault] : std::vector<std::pair<PE, bool>>{
             {PE::Http{400, R"({"error":{"type":"exceed_context_size_error"}})"}, true},
             {PE::Http{413, ""}, true},
             {PE::Http{500, ""}, false},
             {PE::Http{0, ""}, false},
             {PE::Unavailable{"the embedding model could not start: gone"}, false},
             {PE::Connection{"reset"}, false},
             {PE::Busy{}, false},
             {PE::Protocol{"not JSON"}, false},
             {PE::Protocol{std::string(engine::ended_the_engine)}, true},
         })
        EXPECT_EQ(engine::refused_for_content(error), text_fault) << error.message();
}

// Two passages too long for the window among five: each pass goes on past
// them to the next ones, they are never sent again while they stay as they
// are, and one made shorter is sent and stored.
TEST_F(MemoryIndex, APassageTheEngineRefusesIsSkippedUntilItChanges) {
    passages({0, 1});
    auto s = service();
    const auto never = [] { return false; };
    auto first = s->index_pending_while(2, never);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 0u);
    EXPECT_EQ(s->status()->too_long, 2u);
    EXPECT_FALSE(s->problem());
    EXPECT_EQ(*s->index_pending_while(2, never), 2u) << "the refused pair is read past";
    EXPECT_EQ(*s->index_pending_while(2, never), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM document_passage_vector v JOIN document_passage p ON p.n = v.passage_n "
                    "WHERE p.id IN ('p2', 'p3', 'p4')"),
              3);

    auto status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->state, "ready") << "nothing is left that a pass could prepare";
    EXPECT_EQ(status->indexed, 3u);
    EXPECT_EQ(status->total, 5u);
    EXPECT_EQ(status->too_long, 2u);
    EXPECT_EQ(status->problem_kind, models::memory_search::PassProblem::none);
    const auto shown = models::memory_search::to_json(*status);
    EXPECT_EQ(shown["tooLong"], 2);
    EXPECT_TRUE(shown["problemKind"].is_null());

    // Sent again, either would start the stopped engine.
    embedding->stop();
    EXPECT_EQ(*s->index_pending_while(2, never), 0u);
    EXPECT_FALSE(embedding->running());

    ASSERT_TRUE(db->with_conn([](db::Connection& conn) -> Result<> {
        TRY(conn.execute("UPDATE document_passage SET text = 'A shorter passage' WHERE id = 'p1'"));
        return {};
    }));
    EXPECT_EQ(*s->index_pending_while(2, never), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM document_passage_vector v JOIN document_passage p ON p.n = v.passage_n "
                    "WHERE p.id = 'p1'"),
              1);
    EXPECT_EQ(s->status()->too_long, 1u);
}

// The refusals live in the store: a service on the store opened again from
// its file sends none of them (any send would start the stopped engine),
// a changed text is asked again, and the refusal of a forgotten memory or
// of a document no longer searched goes.
TEST_F(MemoryIndex, RefusalsOutliveARestartUntilTheTextChangesOrGoes) {
    passages({0, 1});
    const std::string memory_id = long_memory();
    const auto never = [] { return false; };
    {
        auto s = service();
        auto first = s->index_pending_while(32, never);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(*first, 3u);
        EXPECT_EQ(s->status()->too_long, 3u);
    }
    embedding->stop();
    reopen_store();
    auto s = service();
    EXPECT_EQ(s->status()->too_long, 3u);
    auto again = s->index_pending_while(32, never);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 0u);
    EXPECT_FALSE(embedding->running()) << "a kept refusal was sent again";
    EXPECT_EQ(s->status()->state, "ready");

    ASSERT_TRUE(db->with_conn([](db::Connection& conn) -> Result<> {
        TRY(conn.execute("UPDATE document_passage SET text = 'A shorter passage' WHERE id = 'p1'"));
        return {};
    }));
    EXPECT_EQ(*s->index_pending_while(32, never), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM document_passage_vector v JOIN document_passage p ON p.n = v.passage_n "
                    "WHERE p.id = 'p1'"),
              1);
    EXPECT_EQ(s->status()->too_long, 2u);

    auto forgotten = memory::forget(*db, inference::DataPaths::under(dir.path()), memory::EntityKind::memory, memory_id);
    ASSERT_TRUE(forgotten) << forgotten.error().message();
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal WHERE version_id IS NOT NULL"), 0);
    EXPECT_EQ(s->status()->too_long, 1u);

    // A document no longer searched takes its passages' refusals at the next pass.
    ASSERT_TRUE(db->with_conn([](db::Connection& conn) -> Result<> {
        TRY(conn.execute("UPDATE source_document SET state = 'quarantined' WHERE id = 'd1'"));
        return {};
    }));
    EXPECT_EQ(*s->index_pending_while(32, never), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal"), 0);
}

// A refusal is the model's own: an engine under another model's identity is
// asked for the same texts, and the removal of the memory-search model ends
// its refusals only.
TEST_F(MemoryIndex, AnotherModelIsAskedAgainAndARemovalEndsOnlyItsOwnRefusals) {
    passages({0, 1});
    const auto never = [] { return false; };
    ASSERT_EQ(*service()->index_pending_while(32, never), 3u);
    embedding->stop();

    auto other = engine::EmbeddingEngine::create(engine_program(), embedding->model, "another-embedder",
                                                 test_supervisor_options());
    auto asked = std::make_shared<MemorySearchService>(other, dir.path(), db, [] { return std::nullopt; })
                     ->index_pending_while(32, never);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(*asked, 3u) << "every text is asked of the other model, the two refused here among them";
    EXPECT_TRUE(other->running()) << "the other model was not asked";
    other->stop();
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal WHERE model_id = 'another-embedder'"), 2);

    ASSERT_TRUE(service()->remove());
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM embedding_refusal WHERE model_id = '{}'",
                                models::memory_search::model_id)),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal WHERE model_id = 'another-embedder'"), 2);
}

// An engine that stops answering mid-pass (held stopped by a signal) ends
// the pass at the item it was asked, once the request's own limit passes,
// with what was stored before it, in the app's words and kind; no item is
// blamed for it, and once the engine answers again the next pass stores
// the rest.
TEST_F(MemoryIndex, AnEngineThatStopsAnsweringMidPassEndsItAndNoItemIsBlamed) {
    passages({});
    auto s = service();
    std::optional<std::uint32_t> held;
    int asked = 0;
    auto first = s->index_pending_while(32, [&] {
        if (++asked == 3) {
            held = embedding->supervisor->engine_pid();
            if (held) signal_process(static_cast<pid_t>(*held), SIGSTOP);
        }
        return false;
    });
    ASSERT_TRUE(held) << "the engine was not ready at the third item";
    signal_process(static_cast<pid_t>(*held), SIGCONT);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 2u);
    auto status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->problem_kind, models::memory_search::PassProblem::stopped);
    EXPECT_EQ(models::memory_search::to_json(*status)["problemKind"], "stopped");
    ASSERT_TRUE(status->problem);
    EXPECT_EQ(status->problem->rfind("Documents could not be prepared for search by meaning. ", 0), 0u) << *status->problem;
    EXPECT_EQ(status->too_long, 0u) << "the engine's stop is no text's fault";
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal"), 0);

    auto again = s->index_pending_while(32, [] { return false; });
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 3u);
    EXPECT_EQ(s->status()->state, "ready");
}

// A passage that ends the engine (its process gone while it embeds it) is
// sent once more, alone to a fresh engine, and ending that one too is kept
// as refused: counted on the card and never sent again. A passage that was
// in the engine when it ended once is stored on its second send, and the
// passages beside them are stored in the same pass.
TEST_F(MemoryIndex, APassageThatEndsTheEngineIsRefusedAndOneInItByChanceIsNot) {
    const fs::path script = dir / "engine-script.txt";
    write_file(script, "");
    ASSERT_EQ(::setenv("TOLVAR_ENGINE_SCRIPT", script.c_str(), 1), 0);
    struct Unset {
        ~Unset() { ::unsetenv("TOLVAR_ENGINE_SCRIPT"); }
    } unset;
    const std::vector<std::string> texts = {
        "Passage 0 of a letter", "Passage 1 of a letter\n---end the engine---",
        fmt::format("Passage 2 of a letter\n---end the engine once {}---", (dir / "ended-once").string()),
        "Passage 3 of a letter", "Passage 4 of a letter"};
    ASSERT_TRUE(db->with_conn([&](db::Connection& conn) -> Result<> {
        TRY(conn.execute("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                         "ingested_at) VALUES ('d1', 'h', 'file', 'personal', 'normal', 'ingested', "
                         "'2026-01-01T00:00:00Z')"));
        for (std::size_t i = 0; i < texts.size(); ++i)
            TRY(conn.execute("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                             "(?1, 'd1', ?2, ?3, '2026-01-01T00:00:00Z')",
                             fmt::format("p{}", i), static_cast<std::int64_t>(i), texts[i]));
        return {};
    }));
    auto s = service();
    const auto never = [] { return false; };
    auto first = s->index_pending_while(32, never);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 4u);
    EXPECT_TRUE(fs::exists(dir / "ended-once")) << "the engine ended with passage 2 in it";
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal r JOIN document_passage p ON p.n = r.passage_n WHERE "
                    "p.id = 'p1'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM embedding_refusal"), 1) << "only the passage that ends the engine alone";
    auto status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->too_long, 1u);
    EXPECT_EQ(status->indexed, 4u);
    EXPECT_EQ(status->state, "ready");
    EXPECT_FALSE(status->problem);

    // Sent again, it would start the stopped engine.
    embedding->stop();
    EXPECT_EQ(*s->index_pending_while(32, never), 0u);
    EXPECT_FALSE(embedding->running());
    EXPECT_EQ(s->status()->too_long, 1u);
}

// An engine that cannot start ends the pass at its first item, in the app's
// words and kind, and the same items are tried again once it can.
TEST_F(MemoryIndex, AnEngineThatCannotStartEndsThePassAndIsTriedAgain) {
    passages({});
    const fs::path model = embedding->model;
    const std::string good = read_file(model);
    fs::permissions(model, fs::perms::owner_read | fs::perms::owner_write);
    write_file(model, std::string(good.size(), '\0'));  // the size the registry knows, no model in it
    auto s = service();
    auto failed = s->index_pending_while(32, [] { return false; });
    ASSERT_FALSE(failed);
    auto status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->problem_kind, models::memory_search::PassProblem::notStarted);
    EXPECT_EQ(models::memory_search::to_json(*status)["problemKind"], "notStarted");
    EXPECT_EQ(status->too_long, 0u) << "no item is blamed for the engine";

    write_file(model, good);
    auto again = s->index_pending_while(32, [] { return false; });
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, 5u);
    status = s->status();
    EXPECT_EQ(status->state, "ready");
    EXPECT_EQ(status->problem_kind, models::memory_search::PassProblem::none);
    EXPECT_FALSE(status->problem);
}

// A memory whose wording had its vector, reworded to one the engine refuses
// and then to a short one: the card counts each memory once, by its current
// wording, as waiting, searchable or too long, so the old wording's vector
// counts it searchable never again and its new wording waits for a pass.
TEST_F(MemoryIndex, AMemoryRewordedIsCountedByItsCurrentWording) {
    std::string kept, reworded;
    std::string too_long;
    while (too_long.size() < 9'900) too_long += "wordy ";
    ASSERT_TRUE(db->with_conn_mut([&](db::Connection& conn) -> Result<> {
        kept = TRY(memory::remember(conn, "The garden has a pear tree", MemoryKind::assertion, "r1"));
        reworded = TRY(memory::remember(conn, "The shed is blue", MemoryKind::assertion, "r2"));
        return {};
    }));
    auto s = service();
    const auto never = [] { return false; };
    ASSERT_EQ(*s->index_pending_while(32, never), 2u);
    ASSERT_TRUE(db->with_conn_mut([&](db::Connection& conn) -> Result<> {
        TRY(memory::correct(conn, reworded, too_long, MemoryKind::assertion, "", std::nullopt, "c1"));
        return {};
    }));
    EXPECT_EQ(*s->index_pending_while(32, never), 0u);
    auto status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->total, 2u);
    EXPECT_EQ(status->too_long, 1u);
    EXPECT_EQ(status->indexed, 1u) << "the old wording's vector counts the memory searchable";

    // Reworded again, shortly, and not yet passed over: it waits.
    ASSERT_TRUE(db->with_conn_mut([&](db::Connection& conn) -> Result<> {
        TRY(memory::correct(conn, reworded, "The shed is green", MemoryKind::assertion, "", std::nullopt, "c2"));
        return {};
    }));
    status = s->status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->indexed, 1u);
    EXPECT_NE(status->state, "ready") << "one memory's wording has no vector yet";
}

}  // namespace
}  // namespace tolvar::testing
