// Hub knowledge without a connection: name rules, the readers of search and
// repository answers (on the fixtures the fake hub also serves), pins, the
// pin-file form and the catalogue pins.
#include <gtest/gtest.h>

#include "models/catalogue_pins.h"
#include "models/hub.h"
#include "models/hub_address.h"
#include "models/registry.h"
#include "support/hub_fixtures.h"
#include "support/temp_dir.h"

namespace tolvar::models {
namespace {

using testing::hub_fixture;

TEST(HubNames, RepositoryAndFileRules) {
    EXPECT_TRUE(hub::valid_repo("Qwen/Qwen3-8B-GGUF"));
    // A repository is exactly two non-empty parts around one slash; a part may not start with a
    // dot, and double dots and spaces are refused.
    for (const char* bad : {"Qwen", "a/b/c", ".x/y", "x/.y", "x/y..z", "x/y z", "x/", "/y"}) EXPECT_FALSE(hub::valid_repo(bad)) << bad;
    EXPECT_TRUE(hub::valid_filename("a.gguf"));
    // The ending must be lower-case with a name before it, and no folder, double dot or space is
    // accepted.
    for (const char* bad : {".gguf", "a.GGUF", "dir/a.gguf", "a..b.gguf", "a b.gguf"}) EXPECT_FALSE(hub::valid_filename(bad)) << bad;
    // The marker words are found in either case and also after a prefix, as in "model-vocoder" and
    // "Model-imatrix".
    for (const char* aux : {"mmproj-model-f16.gguf", "Tokenizer.gguf", "model-vocoder.gguf", "imatrix.gguf", "Model-imatrix.gguf",
                            "adapter_model.gguf", "LoRA-x.gguf"}) {
        EXPECT_TRUE(hub::is_auxiliary_gguf(aux)) << aux;
    }
    EXPECT_FALSE(hub::is_auxiliary_gguf("model-Q4_K_M.gguf"));

    EXPECT_EQ(hub::hub_model_id("Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf", ""), "hf--Qwen--Qwen3-8B-GGUF--Qwen3-8B-Q4_K_M");
    // The accented letter is two bytes in UTF-8 but gives a single dash, and the space gives the
    // other, hence exactly two dashes.
    EXPECT_EQ(hub::hub_model_id("o/r", "caf\u00e9 x.gguf", ""), "hf--o--r--caf--x");
    const std::string sha = "0123456789abcdef" + std::string(48, 'e');
    const std::string stem130(130 - 9, 'a');  // "hf--o--r--" is 10 bytes
    // The stem is 120 bytes here, so the uncut id would be 10 + 120 = 130 bytes, over the limit of
    // 120. It is cut to 107 bytes, then a dash and the first 12 digest digits follow: 107 + 1 + 12
    // = 120. The digest keeps long names with the same beginning apart.
    const std::string long_id = hub::hub_model_id("o/r", stem130.substr(1) + ".gguf", sha);
    EXPECT_EQ(long_id.size(), 120u);
    EXPECT_EQ(long_id.substr(107), "-0123456789ab");
    // 10 + 110 is exactly 120 bytes, the longest id that is kept whole and gets no digest.
    const std::string exact = hub::hub_model_id("o/r", std::string(110, 'b') + ".gguf", sha);
    EXPECT_EQ(exact, "hf--o--r--" + std::string(110, 'b'));

    // The estimate is 0.62 GiB per billion parameters, rounded down: 8 x 0.62 GiB = 5,325,759,447
    // bytes. "30B-A3B" counts as 30, "E4B" as 4 and "350M" as 0.35. 135M would come to about 90
    // million bytes and is raised to the floor of 128 MiB; a name without a size gets 4.5 GiB.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"Qwen/Qwen3-8B-GGUF", 5'325'759'447}, {"org/Model-30B-A3B-GGUF", 19'971'597'926}, {"org/model-E4B-it", 2'662'879'723},
        {"org/Model-350M", 233'001'975}, {"org/Model-135M", 134'217'728}, {"org/model-GGUF", 4'831'838'208}};
    for (const auto& [repo, size] : sizes) EXPECT_EQ(hub::estimate_q4_size_bytes(repo), size) << repo;
}

TEST(HubSearch, KeepsTrustedHitsFirstAndDropsTheRest) {
    EXPECT_EQ(hub::hub_repo_rank_tier("Qwen/Qwen3-8B"), 0);
    EXPECT_EQ(hub::hub_repo_rank_tier("someone/Qwen3-8B"), 1);
    // A refused word in the name outweighs a known owner, so this ranks below a repository from an
    // unknown one.
    EXPECT_EQ(hub::hub_repo_rank_tier("Qwen/Qwen3-8B-abliterated"), 2);
    EXPECT_EQ(hub::hub_repo_rank_tier(""), 1);
    // A tag, compared without regard to case, or the name alone is enough; the pipeline may be
    // absent.
    EXPECT_TRUE(hub::is_media_generation_hit("a/b", std::nullopt, {"Diffusers"}));
    EXPECT_TRUE(hub::is_media_generation_hit("a/FLUX.1-dev", std::nullopt, {}));
    EXPECT_TRUE(hub::is_media_generation_hit("a/my-stable-diffusion-xl", std::nullopt, {}));
    EXPECT_FALSE(hub::is_media_generation_hit("a/b", std::string("text-generation"), {}));

    auto hits = hub::parse_search(hub_fixture("search.json"));
    ASSERT_TRUE(hits);
    std::vector<std::string> repos;
    for (const auto& h : *hits) repos.push_back(h.repo);
    // The order follows the rank tiers: known makers, then the unknown owner, then the refused
    // name, which is moved to the end but stays in the list.
    EXPECT_EQ(repos, (std::vector<std::string>{"Qwen/Qwen3-8B-GGUF", "unsloth/gemma-3-4b-it-GGUF", "someone/Llama-3-8B-GGUF",
                                               "someone/Qwen3-8B-abliterated-GGUF"}));
    EXPECT_TRUE(hub::parse_search("[]")->empty());
    for (const char* bad : {"{}", "[{}]", "[{\"id\": 5}]", "[{\"id\": \"a/b\", \"tags\": [1]}]", "not json"}) {
        EXPECT_EQ(hub::parse_search(bad).error(), HubAnswerError::Unreadable) << bad;
    }
    std::string many = "[";
    // Sixty hits of the middle tier come before the single Qwen hit. It can only lead the result
    // if sorting happens before the cut to 20; cutting first would lose it.
    for (int i = 0; i < 60; ++i) many += std::string(i ? "," : "") + R"({"id":"someone/m)" + std::to_string(i) + R"("})";
    many += R"(,{"id":"Qwen/late"}])";
    auto twenty = hub::parse_search(many);
    ASSERT_EQ(twenty->size(), 20u);
    EXPECT_EQ(twenty->front().repo, "Qwen/late");
}

TEST(HubRepo, SingleFilesLicenceAndTemplate) {
    // The fixture takes size and digest from these contents, so "four" must come back as 4 bytes
    // with the digest of that text.
    const std::map<std::string, std::string> files = {{"Qwen3-8B-Q4_K_M.gguf", "four"}, {"Qwen3-8B-Q8_0.gguf", "eight!"}};
    auto repo = hub::parse_repo(hub_fixture("repo-single.json", files));
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->licence, "apache-2.0");
    ASSERT_EQ(repo->files.size(), 2u);
    const HubFile& f = repo->files[0];
    EXPECT_EQ(f.id, "hf--Qwen--Qwen3-8B-GGUF--Qwen3-8B-Q4_K_M");
    EXPECT_EQ(f.quant, "Q4_K_M");
    EXPECT_EQ(f.size_bytes, 4u);
    EXPECT_EQ(f.sha256, testing::sha256_hex("four"));
    // The file carries the commit of the answer, which ties its address and digest to one state of
    // the repository.
    EXPECT_EQ(f.revision, repo->revision);
    EXPECT_FALSE(f.projector);
    EXPECT_EQ(repo->files[1].quant, "Q8_0");
    EXPECT_TRUE(repo->capabilities.tools && repo->capabilities.reasoning && repo->capabilities.thinking_switch);
    EXPECT_FALSE(repo->capabilities.vision);
    EXPECT_EQ(repo->gguf, (HubGgufSummary{"qwen3", true}));
}

TEST(HubRepo, ChoosesTheBestProjector) {
    auto repo = hub::parse_repo(hub_fixture("repo-projectors.json", {{"mmproj-Q8_0.gguf", std::string(600, 'p')}}));
    ASSERT_TRUE(repo);
    // Projectors are attached to the model file and are not offered as files of their own.
    ASSERT_EQ(repo->files.size(), 1u);
    ASSERT_TRUE(repo->files[0].projector);
    EXPECT_EQ(repo->files[0].projector->filename, "mmproj-Q8_0.gguf");
    EXPECT_EQ(repo->files[0].projector->url, hub_file_address(repo->repo, repo->revision, "mmproj-Q8_0.gguf"));
    EXPECT_TRUE(repo->capabilities.vision);
    EXPECT_EQ(repo->licence, "gemma");

    // Builds a minimal answer with a well-formed commit and digests, so the choice depends on
    // names and sizes alone. An unreadable answer, an empty file list and a missing projector all
    // come back as "none".
    auto pick = [](std::vector<std::pair<std::string, int>> siblings) {
        std::string body = R"({"id":"o/r","sha":")" + std::string(40, 'a') + R"(","siblings":[)";
        for (std::size_t i = 0; i < siblings.size(); ++i) {
            body += std::string(i ? "," : "") + R"({"rfilename":")" + siblings[i].first + R"(","lfs":{"sha256":")" + std::string(64, 'b') +
                    R"(","size":)" + std::to_string(siblings[i].second) + "}}";
        }
        auto repo = hub::parse_repo(body + "]}");
        return repo && !repo->files.empty() && repo->files[0].projector ? repo->files[0].projector->filename : std::string("none");
    };
    // The kind in the name counts before the size: BF16 with 9 bytes is chosen over f32 with 1
    // byte.
    EXPECT_EQ(pick({{"m.gguf", 1}, {"mmproj-BF16.gguf", 9}, {"mmproj-f32.gguf", 1}}), "mmproj-BF16.gguf");
    // Neither name states a kind, and the 2-byte file is expected over the 9-byte one listed
    // before it.
    EXPECT_EQ(pick({{"m.gguf", 1}, {"mmproj-a.gguf", 9}, {"mmproj-b.gguf", 2}}), "mmproj-b.gguf");
    // Without an lfs entry there is no digest or size to download by, but the projector's name
    // still marks the repository as able to read images.
    auto no_lfs = hub::parse_repo(R"({"id":"o/r","sha":")" + std::string(40, 'a') + R"(","siblings":[{"rfilename":"mmproj.gguf"}]})");
    ASSERT_TRUE(no_lfs);
    EXPECT_TRUE(no_lfs->capabilities.vision);
}

TEST(HubRepo, SplitSetsAreOneFileOnlyWhenComplete) {
    const std::map<std::string, std::string> files = {{"Big-Model-Q4_K_M-00001-of-00003.gguf", "1"},
                                                      {"Big-Model-Q4_K_M-00002-of-00003.gguf", "22"},
                                                      {"Big-Model-Q4_K_M-00003-of-00003.gguf", "333"},
                                                      {"mmproj-F16.gguf", "pp"}};
    auto repo = hub::parse_repo(hub_fixture("repo-split.json", files));
    ASSERT_TRUE(repo);
    ASSERT_EQ(repo->files.size(), 1u);
    const HubFile& set = repo->files[0];
    // The first part's name stands for the whole set, and the parts list includes that first part.
    // The size is the sum over the parts, 1 + 2 + 3 = 6 bytes, without the projector.
    EXPECT_EQ(set.filename, "Big-Model-Q4_K_M-00001-of-00003.gguf");
    EXPECT_EQ(set.size_bytes, 6u);
    ASSERT_EQ(set.parts.size(), 3u);
    EXPECT_EQ(set.parts[1].filename, "Big-Model-Q4_K_M-00002-of-00003.gguf");
    // An answer that gives no licence yields this word, not an empty string.
    EXPECT_EQ(set.licence, "unknown");
    EXPECT_TRUE(set.projector);
}

TEST(HubRepo, RefusedAnswers) {
    EXPECT_EQ(hub::parse_repo(hub_fixture("repo-gated.json")).error(), HubAnswerError::NeedsAccount);
    EXPECT_EQ(hub::parse_repo(hub_fixture("repo-no-sha.json")).error(), HubAnswerError::Unreadable);
    EXPECT_EQ(hub::parse_repo(hub_fixture("repo.html")).error(), HubAnswerError::Unreadable);
    const std::string sha(40, 'a');
    // "gated": false is not a refusal, and an answer without a siblings list is still readable.
    EXPECT_TRUE(hub::parse_repo(R"({"id":"o/r","sha":")" + sha + R"(","gated":false})"));
    // One entry without a name, or below with an lfs block that lacks its digest, makes the whole
    // answer unreadable. Leaving out the lfs block altogether is accepted, as the projector test
    // shows.
    EXPECT_EQ(hub::parse_repo(R"({"id":"o/r","sha":")" + sha + R"(","siblings":[{"lfs":{"sha256":"x","size":1}}]})").error(),
              HubAnswerError::Unreadable);
    EXPECT_EQ(hub::parse_repo(R"({"id":"o/r","sha":")" + sha + R"(","siblings":[{"rfilename":"a.gguf","lfs":{"size":1}}]})").error(),
              HubAnswerError::Unreadable);
    EXPECT_EQ(hub::parse_repo(R"({"id":"bad","sha":")" + sha + R"("})").error(), HubAnswerError::Unreadable);
}

TEST(HubPins, ASetWithProjectorAndPartsIsListedOnce) {
    const std::map<std::string, std::string> files = {{"Big-Model-Q4_K_M-00001-of-00003.gguf", "1"},
                                                      {"Big-Model-Q4_K_M-00002-of-00003.gguf", "22"},
                                                      {"Big-Model-Q4_K_M-00003-of-00003.gguf", "333"},
                                                      {"mmproj-F16.gguf", "pp"}};
    const HubFile set = hub::parse_repo(hub_fixture("repo-split.json", files))->files.at(0);
    // Kept as a reference because the checks at the end compare addresses. Pins live for the whole
    // process, so later tests in the same run see them too.
    const ModelRow& row = hub::pin(set);
    EXPECT_EQ(row.name, "Big-Model-Q4_K_M-00001-of-00003");
    EXPECT_EQ(row.provider, "unsloth");
    EXPECT_EQ(row.note, "From Hugging Face search");
    EXPECT_TRUE(row.capabilities.vision);
    EXPECT_EQ(row.url, hub_file_address(set.repo, set.revision, set.filename));

    int listed = 0;
    // Other tests may have pinned rows as well, so only rows of this repository are counted. The
    // projector and the further parts can be looked up by id but must not show up as models of
    // their own.
    for (const ModelRow* r : hub::pinned_rows()) listed += r->repo == set.repo;
    EXPECT_EQ(listed, 1);
    EXPECT_TRUE(hub::pinned(set.id + ".mmproj"));
    EXPECT_TRUE(hub::pinned(set.parts[1].id));
    EXPECT_TRUE(hub::pinned(set.parts[2].id));
    EXPECT_EQ(hub::parts_of(set.id).size(), 3u);
    const auto rows = hub::part_rows(set.id);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(hub::part_rows(set.id), rows) << "the same rows on a second call";
    EXPECT_TRUE(hub::part_rows("hf--not-pinned").empty());

    HubFile changed = set;
    changed.licence = "other";
    // Pinning a known id again returns the existing row unchanged, at the same address. Code
    // holding a reference to a pinned row depends on that.
    EXPECT_EQ(&hub::pin(changed), &row);
    EXPECT_EQ(row.licence, "unknown");
    EXPECT_EQ(hub::find_row(set.id), &row);
}

TEST(HubPins, ShippedRowsWinOverPinsOfTheSameId) {
    // The id is that of a shipped row while the repository and file are different, so the lookup
    // below shows which of the two is found.
    HubFile clash{"qwen3-8b", "o/r", "x.gguf", "Q4_K_M", 1, std::string(64, 'a'), std::string(40, 'b'), "MIT", {}, {}};
    hub::pin(clash);
    EXPECT_EQ(hub::find_row("qwen3-8b")->repo, "Qwen/Qwen3-8B-GGUF");
    EXPECT_EQ(hub::find_row("nothing-like-this"), nullptr);
}

TEST(HubFileJson, RoundTripsAndRefusesUnsafeNames) {
    const std::map<std::string, std::string> files = {{"mmproj-Q8_0.gguf", "p"}};
    const HubFile file = hub::parse_repo(hub_fixture("repo-projectors.json", files))->files.at(0);
    const json::Value v = to_json(file);
    EXPECT_EQ(read_hub_file(v).value(), file);
    // An empty parts list is written out and not left away.
    EXPECT_TRUE(json::dump(v).find(R"("parts":[])") != std::string::npos);
    // Changes one field of a value that was just read back successfully, so a refusal can be put
    // down to that field.
    auto edited = [&](const char* key, json::Value value) {
        json::Value copy = v;
        copy[key] = std::move(value);
        return read_hub_file(copy).has_value();
    };
    // Names from a pin file take part in building paths, so one that climbs out of its folder must
    // be refused on reading.
    EXPECT_FALSE(edited("filename", "../../escape.gguf"));
    EXPECT_FALSE(edited("repo", "../x"));
    EXPECT_FALSE(edited("sha256", std::string(64, 'G')));
    // A branch name can move to other contents; the revision has to be a commit in hex digits.
    EXPECT_FALSE(edited("revision", "main"));
    EXPECT_FALSE(edited("id", "../id"));
    json::Value bad_projector = v;
    // The nested projector goes through the same name check as the outer file.
    bad_projector["projector"]["filename"] = "../p.gguf";
    EXPECT_FALSE(read_hub_file(bad_projector));
    json::Value no_quant = v;
    no_quant.erase("quant");
    EXPECT_EQ(read_hub_file(no_quant).error().text(), "missing field `quant`");
}

TEST(CataloguePins, TheCompanionRowsArePinnedAsChatRowsAre) {
    // The memory-search and passage-order rows ship without a digest: the
    // download learns it from the hub as for a chat row.
    testing::TempDir data;
    for (const char* id : {"nomic-embed-text-v1.5", "bge-reranker-v2-m3"}) {
        const ModelRow& shipped = *catalogue::find(id);
        // A shipped digest would make this test pointless: the check below has to show that the
        // digest came from the answer.
        ASSERT_FALSE(shipped.sha256) << id;
        const std::string answer = R"({"id":")" + shipped.repo + R"(","sha":")" + std::string(40, 'e') + R"(","siblings":[
            {"rfilename":")" + shipped.filename + R"(","lfs":{"sha256":")" + std::string(64, '3') + R"(","size":77}}]})";
        auto pinned = catalogue_pins::pin_from_answer(data.path(), id, answer);
        ASSERT_TRUE(pinned) << id << ": " << pinned.error();
        EXPECT_EQ((*pinned)->sha256, std::string(64, '3')) << id;
        // Once pinned, the lookup gives the pinned row and not the shipped one, compared here by
        // address.
        EXPECT_EQ(hub::find_row(id), *pinned) << id;
    }
    EXPECT_EQ(catalogue_pins::read_pins(data.path()).size(), 2u) << "both stored, and read back as valid";
}

TEST(CataloguePins, StoredReloadedNeverReplaced) {
    testing::TempDir data;
    const ModelRow& shipped = *catalogue::find("gemma-3-4b-it");
    // This row has a projector, so the answer must describe two files. Distinct digests, 1 for the
    // model and 2 for the projector, show that they are not mixed up.
    const std::string answer = R"({"id":")" + shipped.repo + R"(","sha":")" + std::string(40, 'c') + R"(","siblings":[
        {"rfilename":")" + shipped.filename + R"(","lfs":{"sha256":")" + std::string(64, '1') + R"(","size":123}},
        {"rfilename":")" + shipped.projector->filename + R"(","lfs":{"sha256":")" + std::string(64, '2') + R"(","size":45}}]})";
    auto pinned = catalogue_pins::pin_from_answer(data.path(), "gemma-3-4b-it", answer);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ((*pinned)->sha256, std::string(64, '1'));
    EXPECT_EQ((*pinned)->size_bytes, 123u);
    // The address names the commit from the answer, not a branch, so it keeps pointing at the
    // bytes the digest was given for.
    EXPECT_EQ((*pinned)->url, hub_file_address(shipped.repo, std::string(40, 'c'), shipped.filename));
    EXPECT_EQ(hub::find_row("gemma-3-4b-it"), *pinned);
    EXPECT_EQ(hub::find_row("gemma-3-4b-it.mmproj")->sha256, std::string(64, '2'));
    EXPECT_FALSE(shipped.sha256) << "the shipped row is unchanged";

    const std::string other = R"({"id":"x/y","sha":")" + std::string(40, 'd') + R"(","siblings":[{"rfilename":")" + shipped.filename +
                              R"(","lfs":{"sha256":")" + std::string(64, '9') + R"(","size":9}}]})";
    // The second answer names another repository, commit and digest, yet the call succeeds and
    // returns the first pin. The stored file is checked next and still holds one entry with commit
    // c.
    EXPECT_EQ((*catalogue_pins::pin_from_answer(data.path(), "gemma-3-4b-it", other))->sha256, std::string(64, '1'));
    const auto stored = catalogue_pins::read_pins(data.path());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].revision, std::string(40, 'c'));

    // An answer without a commit is refused with a sentence, as nothing could be pinned to it.
    EXPECT_EQ(catalogue_pins::pin_from_answer(data.path(), "qwen3-8b", "{}").error(), "the hub's answer names no commit");
    EXPECT_FALSE(catalogue_pins::pin_from_answer(data.path(), "no-such-row", answer));
    // An installed catalogue model whose digest is not the pinned one is not installed.
    ModelRegistry registry(data.path());
    std::filesystem::create_directories(registry.dirs().active);
    testing::write_file(registry.dirs().model_path("gemma-3-4b-it"), "x");
    // Filler values; the check below turns on the digest in the record.
    GgufInfo info{"gemma3", {}, {}, {}, 1, 1, 1, 1, 1, 1, 1, {}, {}, {}, {}, false};
    // The model file stays the same in both rounds and just the recorded digest changes. Its
    // content "x" has neither digest, so the registry compares the record with the pin and does
    // not hash the file when asked.
    for (const auto& [digest, installed] : {std::pair{std::string(64, 'a'), false}, std::pair{std::string(64, '1'), true}}) {
        InstalledModel record{"gemma-3-4b-it", "Gemma 3 4B", ModelSource::catalogue, digest, 1, 1, info, {}};
        testing::write_file(record_path(registry.dirs().active, "gemma-3-4b-it"), to_json(record).dump(2));
        EXPECT_EQ(registry.get("gemma-3-4b-it").has_value(), installed) << digest;
    }

    // This entry has an id but no revision or digest. The reader looks at the disk, so the result
    // is empty although this process still holds the gemma pin.
    testing::write_file(catalogue_pins::pins_path(data.path()), R"({"version":1,"pins":[{"id":"qwen3-8b"}]})");
    EXPECT_TRUE(catalogue_pins::read_pins(data.path()).empty()) << "a damaged pin file is skipped";
}

// A pin an earlier run wrote stands against every later answer, also before
// this process has loaded the pin file: the first answer must not add a
// second pin for the row, nor the next one replace it.
TEST(CataloguePins, APinOnDiskStandsBeforeItIsLoaded) {
    testing::TempDir data;
    const ModelRow* row = nullptr;
    // Pins made by earlier tests stay in memory, so a fixed id could already be pinned here. Rows
    // with a projector or parts are passed over because the pin file and answers below describe a
    // single file.
    for (const auto& r : catalogue::chat_rows())
        if (!r.projector && r.parts.empty() && !catalogue_pins::pinned_row(r.id)) row = &r;
    ASSERT_NE(row, nullptr) << "a shipped one-file row this process has not pinned";
    const std::string on_disk = R"({"version":1,"pins":[{"id":")" + row->id + R"(","revision":")" + std::string(40, 'a') +
                                R"(","sha256":")" + std::string(64, 'b') + R"(","size_bytes":77}]})";
    std::filesystem::create_directories(catalogue_pins::pins_path(data.path()).parent_path());
    testing::write_file(catalogue_pins::pins_path(data.path()), on_disk);
    // Shows that the handwritten pin is valid, so a failure further down concerns which pin wins
    // and not a skipped file.
    ASSERT_EQ(catalogue_pins::read_pins(data.path()).size(), 1u);
    // Two rounds are needed: the first call meets a pin that is on disk but not in memory, the
    // second one that is already loaded. Both answers differ from the stored pin in commit, digest
    // and size (9 against 77), so a replaced value would show.
    for (const char digit : {'1', '2'}) {
        const std::string answer = R"({"id":")" + row->repo + R"(","sha":")" + std::string(40, digit) + R"(","siblings":[
            {"rfilename":")" + row->filename + R"(","lfs":{"sha256":")" + std::string(64, digit) + R"(","size":9}}]})";
        auto pinned = catalogue_pins::pin_from_answer(data.path(), row->id, answer);
        ASSERT_TRUE(pinned) << pinned.error();
        EXPECT_EQ((*pinned)->sha256, std::string(64, 'b')) << "answer " << digit;
        EXPECT_EQ((*pinned)->revision, std::string(40, 'a')) << "answer " << digit;
        EXPECT_EQ((*pinned)->size_bytes, 77u) << "answer " << digit;
        EXPECT_EQ(testing::read_file(catalogue_pins::pins_path(data.path())), on_disk) << "the file is left as it was";
    }
    EXPECT_EQ(hub::find_row(row->id)->sha256, std::string(64, 'b'));
}

}  // namespace
}  // namespace tolvar::models
