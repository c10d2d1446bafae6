// Synced repository rules, the synced catalogue's rows, their merge and the
// cache file.
#include <gtest/gtest.h>

#include "models/catalogue_cache.h"
#include "models/hub.h"
#include "support/hub_fixtures.h"
#include "support/temp_dir.h"

namespace tolvar::models {
namespace {

using Tags = std::vector<std::string>;

TEST(SyncedRules, WhoMayBeListed) {
    // Near-identical rows differ in the one thing that decides them. The unsloth repository passes
    // with a quantized tag naming Qwen and fails with a merge tag for the same model.
    // "Qwen3-Enterprise" passes although it contains the letters "erp", so blocked words must be
    // matched as whole name parts and not as substrings.
    struct Case { const char* repo; std::optional<std::string> pipeline; Tags tags; bool allowed; };
    const std::vector<Case> cases = {
        {"Qwen/Qwen3-8B-GGUF", {}, {}, true},
        {"unsloth/Qwen3-8B-GGUF", {}, {"base_model:quantized:Qwen/Qwen3-8B"}, true},
        {"unsloth/Qwen3-8B-GGUF", {}, {"base_model:merge:Qwen/Qwen3-8B"}, false},
        {"lmstudio-community/Qwen_Qwen3-8B-GGUF", {}, {}, true},
        {"lmstudio-community/Foo-7B-GGUF", {}, {}, false},
        {"unsloth/Mix-GGUF", {}, {"base_model:Qwen/Qwen3-8B", "base_model:finetune:stranger/x"}, false},
        {"someone/Llama-3-8B", {}, {}, false},
        {"google/gemma-3-4b-it-abliterated", {}, {}, false},
        {"Qwen/Qwen3-8B", {}, {"NSFW"}, false},
        {"Qwen/Qwen3-ERP-8B", {}, {}, false},
        {"Qwen/Qwen3-Enterprise", {}, {}, true},
        {"Qwen/Qwen3-8B", std::string("Text-To-Image"), {}, false},
        {"Qwen/Qwen3-8B", {}, {"Feature-Extraction"}, false},
        {"Qwen/Qwen3-8B", {}, {"image-text-to-text"}, true},
        {"Qwen/Qwen3-Embedding-8B", {}, {}, false},
        {"Qwen/Qwen3-Reranker-4B", {}, {}, false},
        {"ggml-org/gemma-3-4b-it-mmproj", {}, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(hub::is_allowed_synced_repo(c.repo, c.pipeline, c.tags), c.allowed) << c.repo;
    // Owners come back lower-cased and without repeats, so the two Qwen tags give one "qwen"; the
    // tag with nothing after its colon adds no owner.
    EXPECT_EQ(hub::base_model_owners({"base_model:quantized:Qwen/Qwen3-8B", "base_model:Qwen/x", "base_model:"}),
              (std::pair<std::vector<std::string>, bool>{{"qwen"}, false}));
    EXPECT_EQ(hub::maker_for_owner("thudm"), "Zhipu AI");
    EXPECT_EQ(hub::maker_for_owner("ggml-org"), std::nullopt);
    // Case is ignored, but spaces are neither trimmed nor read as hyphens, and an empty licence
    // does not count as permissive.
    for (const char* yes : {"MIT", "Apache-2.0", "bsd-3-clause"}) EXPECT_TRUE(hub::is_permissive(yes)) << yes;
    for (const char* no : {"apache 2.0", " mit", ""}) EXPECT_FALSE(hub::is_permissive(no)) << no;
}

TEST(SyncBuckets, RowsFromTheTrendingBucket) {
    auto rows = hub::parse_catalogue_sync_bucket(testing::hub_fixture("bucket-trending.json"), CatalogueSyncSort::trending_score);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    const SyncedHubModel& qwen = (*rows)[0];
    EXPECT_EQ(qwen.provider, "Qwen");
    // The display name drops the owner and the GGUF ending and turns hyphens into spaces, while
    // the family below keeps the ending and is lower-cased.
    EXPECT_EQ(qwen.name, "Qwen3 8B");
    EXPECT_EQ(qwen.family, "qwen3-8b-gguf");
    EXPECT_EQ(qwen.licence, "apache-2.0");
    EXPECT_EQ(qwen.estimated_ctx, 131072u);
    EXPECT_FALSE(qwen.vision);
    // Vector equality also fixes the order of the tags, not just their presence.
    EXPECT_EQ(qwen.tags, (Tags{"reasoning", "tools", "multilingual"}));
    EXPECT_EQ(qwen.summary, "GGUF model on Hugging Face for reasoning.");
    EXPECT_EQ(qwen.released, "2025-05-01");
    EXPECT_EQ(qwen.trending_rank, 1u);

    const SyncedHubModel& mistral = (*rows)[1];
    EXPECT_EQ(mistral.trending_rank, 2u) << "skipped items take no rank";
    EXPECT_EQ(mistral.provider, "Mistral AI");
    EXPECT_EQ(mistral.licence, "MIT");
    const SyncedHubModel& gemma = (*rows)[2];
    EXPECT_TRUE(gemma.non_commercial);
    EXPECT_EQ(gemma.released, "2025-04-29");
    EXPECT_TRUE(gemma.vision);

    auto others = hub::parse_catalogue_sync_bucket(testing::hub_fixture("bucket-downloads.json"), CatalogueSyncSort::downloads);
    ASSERT_TRUE(others);
    ASSERT_EQ(others->size(), 2u);
    // A rank is taken from the position in the trending answer, so rows of another sort must carry
    // none; the merge relies on this.
    EXPECT_EQ((*others)[0].trending_rank, std::nullopt);
    EXPECT_EQ((*others)[1].released, "") << "a lastModified that is no date";
    // One malformed entry, such as a missing id or a download count given as text, fails the whole
    // answer instead of being skipped. An empty array, checked below, is a valid answer without
    // rows.
    for (const char* bad : {"{}", "", "[{}]", "[{\"id\":\"a/b\",\"downloads\":\"many\"}]"}) {
        EXPECT_EQ(hub::parse_catalogue_sync_bucket(bad, CatalogueSyncSort::likes).error(), HubAnswerError::Unreadable) << bad;
    }
    EXPECT_TRUE(hub::parse_catalogue_sync_bucket("[]", CatalogueSyncSort::likes)->empty());
}

TEST(SyncBuckets, SizeWordsAndSummaries) {
    // The answer holds nothing but an id, so whatever these rows show was derived from the
    // repository name. The lambda returns a copy, which outlives the parsed answer.
    auto row_for = [](const std::string& repo) {
        return hub::parse_catalogue_sync_bucket(R"([{"id":")" + repo + R"("}])", CatalogueSyncSort::downloads)->at(0);
    };
    EXPECT_EQ(row_for("ibm-granite/granite-4.0-1b-GGUF").tags, (Tags{"tools", "fast", "small", "multilingual"}));
    EXPECT_EQ(row_for("mistralai/Big-70B").summary, "GGUF chat model on Hugging Face.");
    // The word "Mini" is enough for the fast summary, even beside 70B; the row above has no such
    // word and gets the general sentence.
    EXPECT_EQ(row_for("mistralai/Big-Mini-70B").summary, "GGUF model on Hugging Face for fast everyday chat.");
    EXPECT_EQ(row_for("Qwen/Qwen3_8B").name, "Qwen3 8B");
    EXPECT_EQ(row_for("unsloth/gemma-3-4b-it-GGUF").name, "gemma 3 4b it");
}

TEST(SyncBuckets, MergeKeepsOneRowPerRepository) {
    auto first = hub::parse_catalogue_sync_bucket(testing::hub_fixture("bucket-trending.json"), CatalogueSyncSort::trending_score).value();
    auto second = hub::parse_catalogue_sync_bucket(testing::hub_fixture("bucket-downloads.json"), CatalogueSyncSort::downloads).value();
    auto merged = hub::merge_sync_buckets({first, second}, 600);
    // Three trending rows and two download rows share one repository: 3 + 2 - 1 = 4.
    ASSERT_EQ(merged.size(), 4u);
    const SyncedHubModel& qwen = merged[0];
    EXPECT_EQ(qwen.repo, "Qwen/Qwen3-8B-GGUF");
    EXPECT_EQ(qwen.downloads, 5000u);
    EXPECT_EQ(qwen.likes, 50u);
    EXPECT_EQ(qwen.trending_rank, 1u);
    // The trending bucket alone gives 2025-05-01 for this row, so the merged date has to come from
    // the other bucket.
    EXPECT_EQ(qwen.released, "2025-06-01");
    EXPECT_EQ(merged[3].repo, "ibm-granite/granite-4.0-1b-GGUF") << "unranked rows after ranked ones";

    std::vector<SyncedHubModel> many;
    for (int i = 0; i < 700; ++i) {
        SyncedHubModel r;
        r.repo = "o/m" + std::to_string(i);
        r.downloads = static_cast<std::uint64_t>(i);
        // Even rows get ranks from 700 (i = 0) down to 2 (i = 698). Sorting by downloads alone
        // would put m699 first; sorting by rank first puts m698 there.
        if (i % 2 == 0) r.trending_rank = static_cast<std::uint32_t>(700 - i);
        many.push_back(r);
    }
    auto top = hub::merge_sync_buckets({many}, 600);
    ASSERT_EQ(top.size(), 600u);
    EXPECT_EQ(top[0].repo, "o/m698");
    // The 350 ranked rows fill places 0 to 349, which leaves 250 of the 600 places for the 350
    // unranked rows.
    EXPECT_EQ(top[350].repo, "o/m699") << "the most downloaded unranked row comes right after the ranked ones";
}

TEST(SyncCache, SavedCacheLoadsBackLessRefusedRows) {
    testing::TempDir data;
    auto rows = hub::parse_catalogue_sync_bucket(testing::hub_fixture("bucket-trending.json"), CatalogueSyncSort::trending_score).value();
    // The copy differs from an accepted row in its repository alone, so the listing rules are the
    // reason it is left out of the count of 3.
    SyncedHubModel refused = rows[0];
    refused.repo = "someone/Llama-3-8B";
    rows.push_back(refused);
    auto saved = catalogue_cache::save_cache(data.path(), rows, 1234);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->count, 3u);
    const std::string text = testing::read_file(catalogue_cache::cache_path(data.path()));
    // This fixes the version, the key order and the compact form of the file; the time is passed
    // in, so the text is repeatable.
    EXPECT_TRUE(text.starts_with(R"({"version":1,"syncedAtEpochMs":1234,"count":3,"models":[{"repo":"Qwen/Qwen3-8B-GGUF")"));
    auto loaded = catalogue_cache::load_cache(data.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->models, saved->models);

    // A row the rules refuse today is dropped on reading; count keeps the stored value.
    std::string edited = text;
    // The first match is the repo value of the first row, as the prefix check above shows. 18 is
    // the length of the old name; the new one may differ in length.
    edited.replace(edited.find("Qwen/Qwen3-8B-GGUF"), 18, "someone/Qwen3-8BX");
    testing::write_file(catalogue_cache::cache_path(data.path()), edited);
    auto relisted = catalogue_cache::load_cache(data.path());
    ASSERT_TRUE(relisted);
    EXPECT_EQ(relisted->models.size(), 2u);
    EXPECT_EQ(relisted->count, 3u);

    // Another version, a missing count and an empty file each give no cache at all, not a partly
    // filled one.
    for (const char* bad : {R"({"version":2,"syncedAtEpochMs":1,"count":0,"models":[]})", R"({"version":1,"syncedAtEpochMs":1,"models":[]})", ""}) {
        testing::write_file(catalogue_cache::cache_path(data.path()), bad);
        EXPECT_FALSE(catalogue_cache::load_cache(data.path())) << bad;
    }
    // With its one row refused, the save still succeeds and replaces the unreadable text left by
    // the loop with a valid empty list.
    auto empty = catalogue_cache::save_cache(data.path(), {refused}, 5);
    ASSERT_TRUE(empty);
    EXPECT_EQ(testing::read_file(catalogue_cache::cache_path(data.path())), R"({"version":1,"syncedAtEpochMs":5,"count":0,"models":[]})");
}

TEST(SyncCache, SaveFailsWithItsSentence) {
    testing::TempDir data;
    // A plain file holding the folder's name makes creating the folder fail without depending on
    // the permissions of the user who runs the test.
    testing::write_file(data / "models", "a file where the folder should be");
    auto saved = catalogue_cache::save_cache(data.path(), {}, 1);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Could not create models cache folder.");
}

}  // namespace
}  // namespace tolvar::models
