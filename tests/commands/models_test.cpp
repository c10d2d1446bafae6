// The model and hub commands in the running app, on a test catalogue, with
// the fake hub serving tiny chat models made by the project's tool and the
// real engine program.
#include <sys/stat.h>

#include "fixture.h"
#include "models/catalogue_cache.h"
#include "models/gguf.h"
#include "models/registry.h"
#include "settings/store.h"
#include "support/fake_hub.h"
#include "support/hub_fixtures.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ModelCommands = RunningApp;

// Every case builds a ModelRig, which writes a three-row catalogue and loads a scripted repository
// into the shared fake hub, and then starts the app with the rig's environment. Commands go
// through the running app, and their effects are read back through other commands, the models
// folder or the settings store. The long case stops the app to plant an installed file and a
// synced list straight on disk, then starts it again to see them. The hub outlives a single case,
// so its handler and request log are reset before requests are counted.
constexpr std::string_view repo = "Tiny/Tiny-Chat-GGUF";

// The id also forms the name and the repository: "tiny-a" gives "Tiny tiny-a" and "Tiny/tiny-a".
// It is pasted in without escaping, so it must not contain quotes or backslashes.
std::string catalogue_row(const std::string& id, std::uint64_t size) {
    return R"({"id":")" + id + R"(","name":"Tiny )" + id + R"(","family":"Tiny","quant":"Q4_K_M","repo":"Tiny/)" + id +
           R"(","filename":"a.gguf","size_bytes":)" + std::to_string(size) +
           R"(,"provider":"Tiny","licence":"MIT","licence_url":"https://x.example","ctx_train":2048,
           "capabilities":{"vision":false,"tools":true,"reasoning":false},
           "shape":{"layers":2,"embd":64,"heads":2,"kv_heads":2,"key_dim":32,"value_dim":32,"vocab":256},"note":"n",
           "hub_verified":true})";
}

// The order counts, because whole key lists are compared. Rows of the built-in catalogue carry the
// first 36 keys; the last six, from downloads to tags, appear only on synced hub rows, which makes
// 42.
const std::vector<std::string> catalogue_keys{
    "id", "name", "displayName", "family", "provider", "quant", "sizeBytes", "ctx", "licence", "licenceUrl", "nonCommercial",
    "vision", "tools", "goodWithTools", "reasoning", "thinkingDefault", "installed", "fit", "recommendedCtx",
    "recommendedGpuLayers", "summary", "goodFor", "suggestedRank", "setupPick", "setupDiskBlocked", "hubVerified", "listRank",
    "topPick", "verified", "speedGuess", "speed", "memoryQualified", "recommendedForMemory", "recommendedReason",
    "fitReason", "fitShortNow", "downloads", "likes", "released", "trendingRank", "hubRepo", "tags"};

// Returns the keys in the order the object yields them, so a comparison checks their order as well
// as their names.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::size_t ledger_rows(db::Connection& conn) {
    return static_cast<std::size_t>(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM network_event")->value_or(0));
}

// An empty optional means there is no such key. The value is the raw JSON text, so a stored string
// still has its quotes and must be compared with a dumped value.
std::optional<std::string> setting(db::Connection& conn, const std::string& key) {
    return *conn.query_value<std::string>("SELECT value_json FROM setting WHERE key = ?1", key);
}

// Files of the models folder, for "nothing was left there".
std::vector<std::string> model_files(const fs::path& data) {
    std::vector<std::string> names;
    // With the error code, a models folder that does not exist yet gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(data / "models", ec))
        if (entry.is_regular_file() && entry.path().filename() != "CACHEDIR.TAG") names.push_back(entry.path().filename().string());
    // Directory order is not fixed, so the names are sorted to let a listing taken before a
    // command be compared with one taken after it.
    std::sort(names.begin(), names.end());
    return names;
}

// Has to be built before start(), because env() points the app at the catalogue file written here.
// Building it also replaces whatever an earlier case left in the shared hub.
class ModelRig {
public:
    ModelRig() {
        write_file(folder / "catalogue.json", R"({"schema":1,"models":[)" + catalogue_row("tiny-a", 1'000'000) + "," +
                                                  catalogue_row("tiny-b", 2'000'000) + "," +
                                                  catalogue_row("tiny-c", 3'000'000) + "]}");
        // The bytes are kept in memory because the hub's reply below states their real hashes and
        // sizes, and the cases write them out again as files to import.
        small = read_file(tiny_chat_model());
        big = read_file(bigger_chat_model());
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        // The bigger file is listed first, so the smallest-first check on the file list cannot
        // pass by merely keeping the hub's order.
        const std::string repo_json = R"({"id":"Tiny/Tiny-Chat-GGUF","sha":"0123456789abcdef0123456789abcdef01234567",
          "gated":false,"pipeline_tag":"text-generation","tags":["gguf"],"cardData":{"license":"mit"},
          "gguf":{"architecture":"llama","context_length":2048,"chat_template":"{{ messages }}"},
          "siblings":[{"rfilename":"Tiny-Chat-Q8_0.gguf","lfs":{"sha256":")" +
                                      sha256_hex(big) + R"(","size":)" + std::to_string(big.size()) +
                                      R"(}},{"rfilename":"Tiny-Chat-Q4_K_M.gguf","lfs":{"sha256":")" + sha256_hex(small) +
                                      R"(","size":)" + std::to_string(small.size()) + "}}]}";
        // The reply is captured by value because the hub goes on calling this handler after the
        // constructor has returned.
        hub.set_handler([repo_json](const HubRequest& r) {
            // The closing slash limits this to the details of one repository. A search, which
            // continues with a question mark, falls through to the empty list.
            if (r.target.starts_with("/api/models/")) return json_reply(repo_json);
            return json_reply("[]");
        });
        // Cleared last, so a case counts only the requests it causes itself.
        hub.clear_requests();
    }

    std::map<std::string, std::string> env() const {
        return {{"TOLVAR_TEST_CATALOGUE", (folder / "catalogue.json").string()},
                {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}};
    }

    TempDir folder;
    std::string small;
    std::string big;
};

// Goes through two runs of the app: the first imports a model and tests its settings, the second
// sees that model beside a hub file and a synced list planted in between. The ids found in the
// first run, hub_id and local_id, are used to the end.
TEST_F(ModelCommands, CatalogueHubFilesImportDefaultBenchAndDelete) {
    ModelRig rig;
    start(rig.env());
    FakeHub& hub = shared_fake_hub();

    EXPECT_TRUE(ok("models_catalogue_sync_status")["syncedAtEpochMs"].is_null());
    auto files = ok("models_hub_files", {{"repo", repo}});
    ASSERT_EQ(files.size(), 2u) << files;
    EXPECT_EQ(files[0]["filename"], "Tiny-Chat-Q4_K_M.gguf") << "smallest first";
    EXPECT_EQ(files[1]["filename"], "Tiny-Chat-Q8_0.gguf");
    // The id the app itself gives this file. The model planted later is installed under it, so the
    // second run knows it as that hub file.
    const std::string hub_id = files[0]["id"];
    EXPECT_TRUE(hub_id.starts_with("hf--Tiny--Tiny-Chat-GGUF--")) << hub_id;
    EXPECT_EQ(files[0]["sizeBytes"], rig.small.size());
    EXPECT_EQ(files[0]["architecture"], "llama");
    // Follows from the "mit" licence in the scripted card data.
    EXPECT_EQ(files[0]["permissiveLicence"], true);
    // One request was enough for the details of both files.
    EXPECT_EQ(hub.requests().size(), 1u);

    hub.clear_requests();
    // One character over the limit of 100. Text made only of spaces gets the same refusal.
    std::string long_text(101, 'q');
    EXPECT_EQ(refused("models_hub_search", {{"text", long_text}}),
              (json::Value{{"kind", "model_operation"}, {"reason", "Type up to 100 characters."}}));
    EXPECT_EQ(refused("models_hub_search", {{"text", "   "}})["reason"], "Type up to 100 characters.");
    EXPECT_TRUE(hub.requests().empty()) << "refused before any connection";

    // A second tiny model, imported.
    TempDir picks;
    // The sixteen added zero bytes leave a readable model but change its SHA-256, so it is not the
    // same content as the hub file installed later.
    write_file(picks / "picked.gguf", rig.small + std::string(16, '\0'));
    auto imported = ok("models_import", {{"path", (picks / "picked.gguf").string()}});
    ASSERT_TRUE(imported.is_object()) << imported;
    const std::string local_id = imported["id"];
    EXPECT_EQ(imported["source"], "imported");
    EXPECT_EQ(imported["isDefault"], false);
    // Importing did not make the model the default, so it is chosen here. The deletion near the
    // end relies on this to see the default move on.
    EXPECT_TRUE(ok("models_set_default", {{"id", local_id}}).is_null());
    EXPECT_EQ(ok("startup_state")["engine"]["kind"], "ok") << "an installed model sends start-up to the engine program";

    // Settings: a quantised cache needs flash attention; both decoded forms pass.
    EXPECT_EQ(refused("models_settings_set",
                      {{"id", local_id},
                       {"settings", {{"ctxSize", 2048}, {"gpuLayers", 0}, {"flashAttn", false}, {"cacheType", "q8_0"},
                                     {"spec", "off"}}}}),
              invalid_setting("model:" + local_id, "a quantised cache needs flash attention switched on"));
    // The array form is refused with five or eight items; the accepted ones in this case have six
    // or seven. The object forms fail through an unknown cache type, a missing one, a context size
    // given as text and a layer count of -7.
    for (const auto& bad : {json::Value::array({2048, 0, true, "f16", nullptr}),
                            json::Value::array({2048, 0, true, "f16", nullptr, "off", false, 1}),
                            json::Value{{"ctxSize", 2048}, {"gpuLayers", 0}, {"flashAttn", true}, {"cacheType", "q5_0"},
                                        {"spec", "off"}},
                            json::Value{{"ctxSize", 2048}, {"gpuLayers", 0}, {"flashAttn", true}, {"spec", "off"}},
                            json::Value{{"ctxSize", "big"}, {"gpuLayers", 0}, {"flashAttn", true}, {"cacheType", "f16"},
                                        {"spec", "off"}},
                            json::Value{{"ctxSize", 2048}, {"gpuLayers", -7}, {"flashAttn", true}, {"cacheType", "f16"},
                                        {"spec", "off"}}}) {
        SCOPED_TRACE(bad.dump());
        refused("models_settings_set", {{"id", local_id}, {"settings", bad}});
    }
    // The positions stand for ctxSize, gpuLayers, flashAttn, cacheType, threads and spec, so the 2
    // is read back as threads.
    EXPECT_TRUE(ok("models_settings_set", {{"id", local_id}, {"settings", json::Value::array({2048, 0, true, "f16", 2, "off"})}})
                    .is_null());
    EXPECT_EQ(ok("models_settings_get", {{"id", local_id}})["threads"], 2);
    // The cache type may also come as an object with one key, and it is read back as the plain
    // string "q8_0". This object leaves threads out, which replaces the earlier 2 with null.
    EXPECT_TRUE(ok("models_settings_set",
                   {{"id", local_id},
                    {"settings", {{"ctxSize", 2048}, {"gpuLayers", 0}, {"flashAttn", true},
                                  {"cacheType", {{"q8_0", nullptr}}}, {"spec", "ngram"}}}})
                    .is_null());
    auto settings = ok("models_settings_get", {{"id", local_id}});
    EXPECT_EQ(settings["cacheType"], "q8_0");
    EXPECT_EQ(settings["spec"], "ngram");
    EXPECT_TRUE(settings["threads"].is_null());
    // The tiny model is trained for 4,096 tokens: a longer window is kept at that.
    settings["ctxSize"] = 32768;
    // The object returned by the get command is sent back whole with one value changed, so the two
    // commands must agree on its form.
    EXPECT_TRUE(ok("models_settings_set", {{"id", local_id}, {"settings", settings}}).is_null());
    EXPECT_EQ(ok("models_settings_get", {{"id", local_id}})["ctxSize"], 4096);
    stop();
    {
        // The store is opened directly only while the app is stopped, and the block closes the
        // connection before the next start.
        auto conn = open_store();
        ASSERT_TRUE(conn);
        auto stored = settings::SettingsStore(*conn).model_settings(local_id);
        // The outer test is for a read that worked, the inner one for settings that exist.
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->ctx_size, 4096u) << "stored as it runs";
    }

    // The hub file as a finished download leaves it, and a synced hub list.
    {
        // Works on the app's own data folder, which is possible here because no app is running on
        // it.
        models::ModelRegistry registry(data());
        const fs::path file = picks / "download.gguf";
        write_file(file, rig.small);
        auto info = models::read_gguf_info(file);
        ASSERT_TRUE(info);
        // The hash must be that of the bytes just written, and the info comes from reading the
        // same file.
        ASSERT_TRUE(registry.install_file(hub_id, "Tiny Chat", models::ModelSource::hub, file, sha256_hex(rig.small), *info));
        models::SyncedHubModel synced;
        synced.repo = "Qwen/Qwen3-8B-GGUF";
        synced.name = "Qwen3 8B";
        synced.provider = "Qwen";
        synced.family = "Qwen3";
        synced.downloads = 10;
        synced.likes = 2;
        synced.trending_rank = 1;
        synced.released = "2026-01-01";
        synced.licence = "apache-2.0";
        synced.tags = {"gguf", "license:apache-2.0"};
        synced.estimated_size_bytes = 5'000'000;
        synced.estimated_ctx = 8192;
        synced.summary = "a synced model";
        // The 1234 is the sync time, which the sync status must report unchanged after the
        // restart.
        ASSERT_TRUE(models::catalogue_cache::save_cache(data(), {synced}, 1234));
    }
    start(rig.env());

    // A null query filters nothing: three test rows and one synced row make four.
    auto catalogue = ok("models_catalogue", {{"query", nullptr}, {"deviceClass", "computer"}});
    ASSERT_EQ(catalogue.size(), 4u) << catalogue;
    // Points into catalogue, so that value must stay unchanged while the pointer is in use.
    const json::Value* synced_view = nullptr;
    for (const auto& row : catalogue) {
        // The synced row's id is built from its repository name, with the slash turned into two
        // hyphens. The other rows must have exactly the first 36 keys, in order.
        if (row["id"] == "hf-repo--Qwen--Qwen3-8B-GGUF") synced_view = &row;
        else EXPECT_EQ(keys_of(row), std::vector<std::string>(catalogue_keys.begin(), catalogue_keys.begin() + 36)) << row;
        EXPECT_TRUE(row["fit"].is_string());
        EXPECT_TRUE(row.contains("listRank") && row.contains("suggestedRank"));
    }
    ASSERT_TRUE(synced_view);
    std::vector<std::string> all = catalogue_keys;
    EXPECT_EQ(keys_of(*synced_view).size(), 42u);
    EXPECT_EQ(keys_of(*synced_view), all);
    EXPECT_EQ((*synced_view)["hubRepo"], "Qwen/Qwen3-8B-GGUF");
    EXPECT_EQ(ok("models_catalogue_sync_status"), (json::Value{{"syncedAtEpochMs", 1234}, {"syncedCount", 1}, {"totalCount", 4}}));
    // Spaces around the query are ignored, and so is the difference between capitals and small
    // letters.
    EXPECT_EQ(ok("models_catalogue", {{"query", "  QWEN3 "}}).size(), 1u) << "matches the synced list only";

    auto installed = ok("models_installed");
    ASSERT_EQ(installed.size(), 2u) << installed;
    for (const auto& view : installed) {
        EXPECT_EQ(view.size(), 31u) << "less totalSizeBytes, systemAvailability and reasoningEffortLevels: " << view;
        // Told apart by id, because the order of the installed list is not part of the check.
        if (view["id"] == hub_id) {
            EXPECT_EQ(view["source"], "hub");
            EXPECT_EQ(view["detail"], "Tiny · Q4_K_M");
            EXPECT_EQ(view["isDefault"], false);
        } else {
            EXPECT_EQ(view["id"], local_id);
            EXPECT_EQ(view["isDefault"], true);
        }
    }

    // Two benches of the hub model: the second cancels the first. Two
    // threads keep the engine quick on a busy machine.
    EXPECT_TRUE(ok("models_settings_set",
                   {{"id", hub_id}, {"settings", json::Value::array({2048, 0, false, "f16", 2, "off", false})}})
                    .is_null());
    // Sent without waiting, so that both benches are under way together. The pause gives the first
    // one time to begin before the second arrives.
    const auto first = client->send("models_bench", {{"id", hub_id}});
    std::this_thread::sleep_for(300ms);
    const auto second = client->send("models_bench", {{"id", hub_id}});
    // Replies are matched by request id, so it does not matter which of them comes first.
    auto first_reply = client->wait(first, 120s);
    auto second_reply = client->wait(second, 120s);
    ASSERT_TRUE(first_reply && second_reply) << app->output();
    EXPECT_FALSE(first_reply->ok);
    EXPECT_EQ(first_reply->value, (json::Value{{"kind", "cancelled"}}));
    ASSERT_TRUE(second_reply->ok) << second_reply->value << app->output();
    EXPECT_GT(second_reply->value["genTokens"].get<std::uint32_t>(), 0u) << second_reply->value;
    // Cancelling when no bench is running is accepted and answers null.
    EXPECT_TRUE(ok("models_bench_cancel").is_null());

    // The bench has left the hub model loaded, so its deletion must be refused with the folder
    // unchanged.
    const auto before = model_files(data());
    EXPECT_EQ(refused("models_delete", {{"id", hub_id}}),
              (json::Value{{"kind", "model_operation"}, {"reason", "this model is loaded. Unload it first."}}));
    EXPECT_EQ(model_files(data()), before) << "nothing removed";

    // The deleted model was the default, so the one left takes its place and is named in the
    // reply.
    EXPECT_EQ(ok("models_delete", {{"id", local_id}}), (json::Value{{"newDefault", hub_id}, {"remaining", 1}}));
    for (const auto& name : model_files(data())) EXPECT_EQ(name.find(local_id), std::string::npos) << name;
    auto after = ok("models_installed");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["isDefault"], true);
    // The result of the second bench was kept and is shown with the model, equal to the reply sent
    // at the time.
    EXPECT_EQ(after[0]["bench"], second_reply->value);
    stop();

    auto conn = open_store();
    ASSERT_TRUE(conn);
    // The default is stored as "local/" followed by the id, in JSON text, hence the dump.
    EXPECT_EQ(setting(*conn, "default_model"), json::Value("local/" + hub_id).dump());
    // Deleting a model also removes its own settings row, while the bench row of the remaining
    // model stays.
    EXPECT_FALSE(setting(*conn, "model:" + local_id));
    EXPECT_TRUE(setting(*conn, "bench:" + hub_id));
    EXPECT_GE(ledger_rows(*conn), 1u) << "the repository request left its ledger row";
}

TEST_F(ModelCommands, AHubSearchACatalogueSyncAndARecommendationAnswer) {
    ModelRig rig;
    start(rig.env());
    FakeHub& hub = shared_fake_hub();
    const std::string bucket = hub_fixture("bucket-trending.json");
    // Replaces the rig's handler. The search prefix is tested first, because a search address also
    // begins with "/api/models?" and would otherwise get the trending bucket.
    hub.set_handler([bucket](const HubRequest& r) {
        if (r.target.starts_with("/api/models?search="))
            return json_reply(R"([{"id":"Tiny/Tiny-Chat-GGUF","private":false,"tags":["gguf"],"pipeline_tag":"text-generation"},
                                  {"id":"secret/Private-GGUF","private":true,"tags":["gguf"],"pipeline_tag":"text-generation"}])");
        if (r.target.starts_with("/api/models?")) return json_reply(bucket);
        return json_reply("{}", 404);
    });
    // The checks below read requests()[0], so nothing earlier may be left in the log.
    hub.clear_requests();
    {
        // The person said "always" to searching the hub before; this window has no consent surface to ask on.
        auto conn = open_store();
        ASSERT_TRUE(conn);
        // Written through a second connection while the app is running; the search that follows
        // already goes by it.
        ASSERT_TRUE(conn->execute("INSERT INTO network_grant (host, purpose, granted_ms) VALUES ('huggingface.co', "
                                  "'internet_search', 1)"));
    }

    auto found = ok("models_hub_search", {{"text", "  tiny chat "}});
    // The private repository in the scripted reply is dropped, and a hit carries nothing but its
    // repository.
    EXPECT_EQ(found["hits"], *json::parse(R"([{"repo":"Tiny/Tiny-Chat-GGUF"}])")) << found;
    ASSERT_EQ(hub.requests().size(), 1u);
    // The text is trimmed and its inner space percent-encoded before it goes out.
    EXPECT_NE(hub.requests()[0].target.find("search=tiny%20chat"), std::string::npos) << hub.requests()[0].target;

    // Every bucket answers the same three repositories: they are kept once.
    auto synced = ok("models_sync_catalogue");
    EXPECT_FALSE(synced["syncedAtEpochMs"].is_null()) << synced;
    EXPECT_EQ(synced["syncedCount"], 3) << synced;
    EXPECT_EQ(synced["totalCount"], 3 + 3) << "the three test rows and the three synced repositories";
    EXPECT_EQ(ok("models_catalogue_sync_status"), synced) << "the sync was saved";
    std::size_t from_hub = 0;
    // contains gives true or false, which adds 1 for a synced row and 0 for a test row.
    for (const auto& row : ok("models_catalogue")) from_hub += row.contains("hubRepo");
    EXPECT_EQ(from_hub, 3u);

    // The tiny test rows fit any machine; the answer is one of them with its own fit.
    auto pick = ok("models_recommend", {{"preference", "balanced"}});
    ASSERT_TRUE(pick.is_object()) << pick;
    const std::string picked = pick["model"]["id"];
    // catalogue_row builds names this way, so the name must belong to the chosen id.
    EXPECT_EQ(pick["model"]["name"], "Tiny " + picked);
    // Which of the three rows wins is left open; the fit is what must be right, both beside the
    // model and inside it.
    EXPECT_TRUE(picked == "tiny-a" || picked == "tiny-b" || picked == "tiny-c") << picked;
    EXPECT_EQ(pick["fit"], pick["model"]["fit"]);
    EXPECT_EQ(pick["fit"], "fits");
}

// A model whose record no longer reads is listed apart with its reason, is
// offered nowhere else, and is deleted through the same command as any.
TEST_F(ModelCommands, AModelThatCannotBeUsedIsListedApartAndDeleted) {
    ModelRig rig;
    start(rig.env());
    TempDir picks;
    fs::copy_file(tiny_chat_model(), picks / "tiny-pick.gguf");
    const std::string id = ok("models_import", {{"path", (picks / "tiny-pick.gguf").string()}})["id"];
    EXPECT_EQ(ok("models_unusable"), json::Value::array());
    // Overwrites the record with JSON that breaks off after the first comma, while the app is
    // running. The next commands already see the damage, so no restart is needed.
    write_file(data() / "models" / "active" / (id + ".json"), R"({"id":")" + id + R"(",)");
    EXPECT_EQ(ok("models_installed"), json::Value::array());
    EXPECT_EQ(ok("models_unusable"),
              (json::Value::array({json::Value{{"id", id}, {"reason", "damaged_record"}, {"detail", "its record is damaged"}}})));
    // The record can no longer be parsed, so the deletion has to work from the id alone.
    EXPECT_TRUE(ok("models_delete", {{"id", id}}).is_object());
    EXPECT_EQ(ok("models_unusable"), json::Value::array());
    // Nothing may be left behind, neither the broken record nor the model's own file.
    EXPECT_TRUE(model_files(data()).empty()) << ::testing::PrintToString(model_files(data()));
}

TEST_F(ModelCommands, BadPicksLeaveNothingInTheModelsFolder) {
    ModelRig rig;
    start(rig.env());
    TempDir picks;
    // An empty file, three bytes that stop short of the four-byte GGUF mark, and plain text. The
    // first has its own message; the other two share the missing header.
    write_file(picks / "empty.gguf", "");
    write_file(picks / "three.gguf", "GGU");
    write_file(picks / "text.gguf", "hello, not a model");
    const std::string bad_reason = "not a usable GGUF file: the header is missing";
    struct Case {
        std::string path;
        std::string reason;
    };
    // The path is the only input, so one loop covers unreadable files, a path with no file, and
    // content addresses, which are refused with their own reason.
    for (const Case& c : {Case{(picks / "empty.gguf").string(), "Tolvar could not read this file. It came out empty."},
                          Case{(picks / "three.gguf").string(), bad_reason},
                          Case{(picks / "text.gguf").string(), bad_reason},
                          Case{(picks / "missing.gguf").string(), "Tolvar could not read this file. There is no file."},
                          Case{"content://x/model.gguf", "This file cannot be opened here."},
                          Case{"content://", "This file cannot be opened here."}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refused("models_import", {{"path", c.path}}),
                  (json::Value{{"kind", "model_operation"}, {"reason", c.reason}}));
    }
    // One content address is enough to refuse the whole set, and that reason is given rather than
    // the bad header of the text file before it.
    EXPECT_EQ(refused("models_import_set", {{"paths", {(picks / "text.gguf").string(), "content://a"}}})["reason"],
              "a split model cannot be added from the phone file picker");
    EXPECT_EQ(refused("models_import_set", {{"paths", json::Value::array()}})["reason"], "no model file was picked");
    // One part of a three-part set.
    write_file(picks / "Tiny-00001-of-00003.gguf", rig.small);
    // Two of the three parts announced by the names are offered. Both are complete copies of the
    // tiny model, and still the set as a whole is refused.
    write_file(picks / "Tiny-00002-of-00003.gguf", rig.small);
    auto incomplete = refused("models_import_set", {{"paths", {(picks / "Tiny-00001-of-00003.gguf").string(),
                                                                (picks / "Tiny-00002-of-00003.gguf").string()}}});
    EXPECT_EQ(incomplete["kind"], "model_operation") << incomplete;
    // Covers the picks above together: a refused import may leave no copy behind in the folder.
    EXPECT_TRUE(model_files(data()).empty()) << ::testing::PrintToString(model_files(data()));
    EXPECT_TRUE(ok("models_installed").empty());

    // Ids are matched against the installed list before any path is made.
    for (const std::string& id : {std::string("../../escape"), std::string("a\0b", 3), std::string("nope")}) {
        // The three ids are a path that climbs out of the folder, one with a zero byte inside and
        // a plain unknown name. The explicit length of 3 keeps the zero byte, where a bare literal
        // would end at "a". All three get the ordinary refusal.
        EXPECT_EQ(refused("models_delete", {{"id", id}})["kind"], "model_operation");
        EXPECT_EQ(refused("models_set_default", {{"id", id}})["reason"], "that model is not installed");
        EXPECT_EQ(refused("models_bench", {{"id", id}})["reason"], "that model is not installed");
    }
    // A system model has its own reason instead of the one for a model that is not installed.
    EXPECT_EQ(refused("models_set_default", {{"id", "system-apple-intelligence"}})["reason"],
              "Apple Intelligence is built into the system.");
    // An unknown preference fails as a malformed argument, so the refusal is a plain string and
    // not an object with a kind.
    EXPECT_EQ(refused("models_recommend", {{"preference", "quickest"}}).is_string(), true);
    EXPECT_TRUE(ok("models_default_notice").is_null());
    EXPECT_TRUE(ok("models_bench_cancel").is_null());
    // The id is in the catalogue but has no part file, while the unknown id below is refused
    // earlier with another reason.
    EXPECT_EQ(refused("models_delete_partial", {{"id", "tiny-a"}})["reason"], "there is no part file to remove");
    EXPECT_EQ(refused("models_delete_partial", {{"id", "nope"}})["reason"],
              "nope is not in the model catalogue or your search results");
    // After the refused picks the app still counts as having no model, unlike the first case,
    // where an import turned this into "ok".
    EXPECT_EQ(ok("startup_state")["engine"]["kind"], "no_model_selected") << "nothing installed";
    auto hw = ok("models_hardware");
    // The amount depends on the machine, so only a value above zero can be asked for.
    EXPECT_GT(hw["totalRam"].get<std::uint64_t>(), 0u) << hw;
}

}  // namespace
}  // namespace tolvar::testing
