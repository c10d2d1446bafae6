// The models service over a real engine host and store: what a delete
// leaves behind when its settings step fails, and which model becomes the
// default after one.
#include <gtest/gtest.h>

#include "engine/embedding.h"
#include "host_rig.h"
#include "knowledge/folders.h"
#include "knowledge/retrieval.h"
#include "memory/embedding_refusals.h"
#include "memory/profile.h"
#include "memory/remember.h"
#include "memory/vectors.h"
#include "models/catalogue_cache.h"
#include "models/memory_search.h"
#include "models/service/service.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

// The host and store belong to the base, so they exist before the service is built from them, and
// the rig's reference to the service goes before the base destructor unloads the host.
struct ServiceRig : HostRig {
    // The null argument leaves the service without a local provider, which is why a speed test of
    // an installed model is refused below.
    ServiceRig() { service = std::make_shared<models::ModelsService>(host, db, nullptr); }

    // The id doubles as the name. The source file lies outside the data folder and is copied on
    // install; its size matters because a new default is chosen by size first.
    void install_sized(const std::string& id, std::uint64_t size) {
        const fs::path file = dir / (id + ".src.gguf");
        write_fake_gguf(file, size);
        install(id, id, file);
    }
    // Looks at the disk rather than asking the registry, so it tells whether the file itself is
    // gone.
    bool has_file(const std::string& id) const { return fs::exists(data / "models" / "active" / (id + ".gguf")); }

    std::shared_ptr<models::ModelsService> service;
};

// Three settings belong to alpha: the default, the bench result and the model's own settings. The
// delete of only one is made to fail, and the other two must survive with it, which holds only if
// the settings step is all or nothing.
TEST(ModelsService, AFailingSettingsStepOfADeleteChangesNoSetting) {
    ServiceRig rig;
    rig.install_sized("alpha", 4096);
    rig.install_sized("beta", 8192);
    rig.set_setting("default_model", R"("local/alpha")");
    rig.set_setting("bench:alpha", R"({"promptTps":1,"genTps":9,"ttftMs":1,"promptTokens":1,"genTokens":1,"measuredAt":1})");
    rig.set_setting("model:alpha", R"({"ctx_size":2048,"n_gpu_layers":0,"flash_attn":false,"cache_type_k":"f16",
        "cache_type_v":"f16","threads":null,"spec_mode":{"kind":"off"},"storage_streaming":false})");
    ASSERT_TRUE(rig.db->with_conn([](db::Connection& conn) -> Result<> {
        // The condition on old.key lets deletes of other settings pass. RAISE(ABORT) undoes the
        // statement that fired it but not earlier ones in the same transaction, so the service has
        // to roll those back itself.
        TRY(conn.exec("CREATE TRIGGER refuse_settings BEFORE DELETE ON setting WHEN old.key = 'model:alpha' "
                      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
        return {};
    }));

    auto deleted = rig.service->delete_model("alpha");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), "storage_failure") << deleted.error().message();
    EXPECT_FALSE(rig.has_file("alpha")) << "the files go first";
    EXPECT_EQ(rig.setting("default_model"), R"("local/alpha")") << "the default is not cleared alone";
    EXPECT_TRUE(rig.setting("bench:alpha"));
    EXPECT_TRUE(rig.setting("model:alpha"));
}

// With gamma gone, beta and alpha are both 12,000 bytes long, so size cannot decide and the lower
// id, alpha, wins. Beta is installed first, so install order would give the other answer.
TEST(ModelsService, TheNewDefaultIsAnInstalledModelChosenBySizeThenId) {
    ServiceRig rig;
    rig.install_sized("gamma", 20'000);
    rig.install_sized("beta", 12'000);
    rig.install_sized("alpha", 12'000);
    rig.set_setting("default_model", R"("local/gamma")");
    auto deleted = rig.service->delete_model("gamma");
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(deleted->new_default, "alpha");
    EXPECT_EQ(deleted->remaining, 2u);
    EXPECT_EQ(rig.setting("default_model"), R"("local/alpha")");

    // Deleting a model that is not the default must report no new default and leave the stored one
    // alone.
    auto other = rig.service->delete_model("beta");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->new_default) << "beta was not the default";
    EXPECT_EQ(rig.setting("default_model"), R"("local/alpha")");
}

TEST(ModelsService, ASyncedRepositoryViewNeverBecomesTheDefault) {
    ServiceRig rig;
    // An installed hub file of a synced repository counts that repository's
    // view as installed; the view's own id names no model.
    const std::string hub_id = "hf--Qwen--Qwen9-Test-GGUF--q4";
    // Once "old" is deleted this is the only installed model left, so the one other candidate that
    // could wrongly win is the repository's view.
    rig.install_sized(hub_id, 12'000);
    rig.install_sized("old", 12'000);
    models::SyncedHubModel synced;
    synced.repo = "Qwen/Qwen9-Test-GGUF";
    synced.name = "Qwen3 8B";
    synced.provider = "Qwen";
    synced.family = "Qwen3";
    synced.licence = "apache-2.0";
    synced.tags = {"gguf", "license:apache-2.0"};
    synced.estimated_size_bytes = 10'000;
    synced.estimated_ctx = 4096;
    ASSERT_TRUE(models::catalogue_cache::save_cache(rig.data, {synced}, 1));
    auto views = rig.service->catalogue(std::nullopt, std::nullopt);
    // If the view were not listed as installed, the checks below would pass without testing
    // anything.
    ASSERT_TRUE(std::any_of(views.begin(), views.end(), [](const auto& v) {
        return v.id == "hf-repo--Qwen--Qwen9-Test-GGUF" && v.installed;
    })) << "the fault's precondition";

    rig.set_setting("default_model", R"("local/old")");
    auto deleted = rig.service->delete_model("old");
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(deleted->new_default, hub_id);
    // The stored default is the installed file's id behind the "local/" prefix, not the id of the
    // view.
    EXPECT_EQ(rig.setting("default_model"), "\"local/" + hub_id + "\"");
}

// A deleted model's refusals go with it, whichever engine kept them: the
// passage only it refused is found again, a memory only it refused is in
// the profile again, and another model's refusal stands. The embedding
// model's vectors go too, as when memory search removes it.
TEST(ModelsService, ADeletedModelTakesItsRefusalsAlong) {
    // Each id gets a fresh rig, so the counts below start from an empty store both times.
    for (const std::string_view id : {engine::rerank_model_id, models::memory_search::model_id}) {
        SCOPED_TRACE(id);
        ServiceRig rig;
        rig.install_sized(std::string(id), 4096);
        TempDir folder;
        write_file(folder / "coast.md", "the lighthouse on the coast");
        write_file(folder / "road.md", "the coast road to the lighthouse");
        ASSERT_TRUE(knowledge::add_folder(*rig.db, folder.path().string(), false, nullptr));
        ASSERT_TRUE(rig.db->with_conn([&](db::Connection& c) -> Result<> {
            // Passage ids are made when the folder is added, so the passage is looked up by its
            // exact text. One that was not indexed ends the setup with an error instead of keeping
            // a refusal for nothing.
            const auto keep = [&](std::string_view text, std::string_view model) -> Result<> {
                auto passage = TRY(c.query_value<std::string>("SELECT id FROM knowledge_passage WHERE text = ?1", text));
                if (!passage) return std::unexpected(CoreError::storage("no passage of " + std::string(text)));
                return memory::embedding_refusals::keep_knowledge(c, *passage, model, text);
            };
            // Both passages hold both search words, so only their refusals can hide them. One is
            // refused by the model to be deleted, the other by a model that stays.
            TRY(keep("the lighthouse on the coast", id));
            TRY(keep("the coast road to the lighthouse", "another-model"));
            const auto memory = TRY(memory::remember(c, "Keeps bees on the roof", MemoryKind::assertion, "test"));
            auto version = TRY(c.query_value<std::string>("SELECT current_version_id FROM memory WHERE id = ?1", memory));
            TRY(memory::embedding_refusals::keep_memory(c, *version, id, "Keeps bees on the roof"));
            // 256 values of 0.0625 have squares that sum to 256 × 0.00390625 = 1, so the vector
            // has unit length.
            const std::vector<float> unit(256, 0.0625f);
            // One vector is stored under the model to be deleted and one under another, so the
            // delete must take the count from 2 to 1.
            for (const auto& [text, model] : {std::pair{"Lives near the sea", std::string(id)},
                                              std::pair{"Walks the coast road", std::string("another-model")}}) {
                const auto embedded = TRY(memory::remember(c, text, MemoryKind::assertion, text));
                auto current = TRY(c.query_value<std::string>("SELECT current_version_id FROM memory WHERE id = ?1", embedded));
                TRY(memory::vectors::store(c, *current, model, unit));
            }
            return {};
        }));
        // The limit of 5 is above the two passages in the folder, so a missing one was held back
        // and not cut off.
        const auto found = [&] {
            std::vector<std::string> texts;
            const auto hits = knowledge::retrieve_folder(*rig.db, "lighthouse coast", 5, nullptr, nullptr);
            for (const auto& hit : hits.value()) texts.push_back(hit.text);
            return texts;
        };
        const auto profile = [&] { return rig.db->with_conn([](db::Connection& c) { return memory::profile::get(c); }); };
        ASSERT_TRUE(found().empty());
        const auto vectors = [&] {
            // A failed query gives -1, which no real count can equal, so an error is not taken for
            // an empty table.
            return rig.db->with_conn([](db::Connection& c) -> Result<std::int64_t> {
                return TRY(c.query_value<std::int64_t>("SELECT count(*) FROM memory_vector")).value_or(-1);
            }).value_or(-1);
        };
        ASSERT_EQ(vectors(), 2);
        const auto before = profile();
        // The outer value says the read worked, the inner one that there is a profile. Both are
        // needed, or the missing sentence could merely mean a missing profile.
        ASSERT_TRUE(before.has_value() && before->has_value());
        ASSERT_EQ((*before)->text.find("Keeps bees on the roof"), std::string::npos) << "the refused memory is left out";

        auto deleted = rig.service->delete_model(std::string(id));
        ASSERT_TRUE(deleted) << deleted.error().message();
        // The passage the other model refused must stay hidden, so exactly one of the two comes
        // back.
        EXPECT_EQ(found(), std::vector<std::string>{"the lighthouse on the coast"});
        const auto after = profile();
        ASSERT_TRUE(after.has_value() && after->has_value()) << "the memory did not come back to the profile";
        EXPECT_NE((*after)->text.find("Keeps bees on the roof"), std::string::npos);
        EXPECT_EQ(vectors(), 1) << "only another model's vector stands";
        // Three refusals were kept: a passage and a memory under the deleted id, and a passage
        // under the other model. Only the last may remain.
        const auto left = rig.db->with_conn([](db::Connection& c) -> Result<std::int64_t> {
            return TRY(c.query_value<std::int64_t>("SELECT count(*) FROM embedding_refusal")).value_or(-1);
        });
        EXPECT_EQ(left.value_or(-1), 1) << "only another model's refusal stands";
    }
}

TEST(ModelsService, RefusalsNameTheModelAndChangeNothing) {
    ServiceRig rig;
    rig.install_sized("alpha", 4096);
    struct Case {
        std::string id;
        std::string reason;
    };
    for (const Case& c : {Case{"system-gemini-nano", "Gemini Nano is built into the system."},
                          Case{"system-phi-silica", "Phi Silica is built into the system."},
                          Case{"missing", "that model is not installed"}}) {
        SCOPED_TRACE(c.id);
        auto set = rig.service->set_default(c.id);
        ASSERT_FALSE(set);
        // The whole error is compared, kind and reason, so a built-in model gets its own sentence
        // and not the one for a model that is not installed.
        EXPECT_EQ(set.error(), CoreError(errors::ModelOperation{c.reason}));
        auto bench = rig.service->bench(c.id);
        ASSERT_FALSE(bench);
    }
    // Alpha is installed, so this refusal comes from the lack of a provider and not from the
    // model.
    EXPECT_EQ(rig.service->bench("alpha").error(),
              CoreError(errors::ModelOperation{"the engine is not available, so the speed cannot be tested"}))
        << "no local provider";
    // No speed test is running, so there is nothing to cancel.
    EXPECT_FALSE(rig.service->bench_cancel());
    EXPECT_EQ(rig.service->rename("missing", std::string("x")).error(),
              CoreError(errors::ModelOperation{"The model is not installed."}));
    // None of the refused set_default calls may have left a value behind, which is checked before
    // the one that succeeds.
    EXPECT_FALSE(rig.setting("default_model"));
    ASSERT_TRUE(rig.service->set_default("alpha"));
    EXPECT_EQ(rig.setting("default_model"), R"("local/alpha")");
    EXPECT_FALSE(*rig.service->default_switch_notice()) << "no qualified model is installed";
    // Answering no still records the notice as done, and the default stays on alpha.
    ASSERT_TRUE(rig.service->answer_default_switch_notice(false));
    EXPECT_EQ(rig.setting("default_switch_notice_done"), "true");
    EXPECT_EQ(rig.setting("default_model"), R"("local/alpha")");
}

}  // namespace
}  // namespace tolvar::testing
