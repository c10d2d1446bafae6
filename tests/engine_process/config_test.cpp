#include <gtest/gtest.h>

#include "engine/config.h"
#include "support/planted.h"
#include "support/temp_dir.h"

namespace tolvar::engine {
namespace {

using testing::TempDir;

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

TEST(EngineConfig, ArgumentsInTheirFixedOrder) {
    EngineConfig chat;
    chat.model = "/m/chat.gguf";
    chat.ctx_size = 8192;
    chat.n_gpu_layers = 0;
    chat.threads = 4;
    chat.jinja = true;
    chat.reasoning_deepseek = true;
    chat.spec_mode = SpecNgram{};
    chat.slot_save_path = "/slots";
    EXPECT_EQ(joined(chat.to_args("127.0.0.1", 8080, "/run/k")),
              "--host 127.0.0.1 --port 8080 --api-key-file /run/k -m /m/chat.gguf -c 8192 -ngl 0 -fa off -ctk f16 "
              "-ctv f16 -t 4 -np 1 --reasoning-format deepseek --spec-type ngram-simple --jinja --slot-save-path /slots "
              "--slots");

    EngineConfig embed;
    embed.model = "/m/e-00001-of-00003.gguf";
    embed.model_parts = {"/m/e-00002-of-00003.gguf", "/elsewhere/third.gguf"};
    embed.embeddings = true;
    embed.jinja = true;
    EXPECT_EQ(joined(embed.to_args("/tmp/e1.sock", 0, "/k")),
              "--host /tmp/e1.sock --api-key-file /k -m /m/e-00001-of-00003.gguf --model-part /m/e-00002-of-00003.gguf "
              "--model-part /elsewhere/third.gguf -c 4096 -fa off -ctk f16 -ctv f16 -np 1 --embeddings --slots");
    EngineConfig rerank = embed;
    rerank.embeddings = false;
    rerank.reranking = true;
    auto args = rerank.to_args(".sock", 1, "/k");
    EXPECT_EQ(args[2], "--api-key-file");
    EXPECT_EQ(args[args.size() - 2], "--reranking");
    EXPECT_EQ(joined(EngineConfig{}.to_args("sock", 5, "/k")).substr(0, 23), "--host sock --port 5 --");
}

TEST(EngineConfig, ValidationRulesInOrder) {
    TempDir dir;
    testing::write_file(dir / "m.gguf", "GGUF");
    auto base = [&] {
        EngineConfig c;
        c.model = dir / "m.gguf";
        return c;
    };
    struct Case {
        EngineConfig config;
        std::optional<std::string> error;
    };
    std::vector<Case> cases;
    cases.push_back({base(), std::nullopt});
    auto c = base(); c.ctx_size = 0; cases.push_back({c, "ctx_size must be greater than 0"});
    c = base(); c.parallel = 0; cases.push_back({c, "parallel must be at least 1"});
    c = base(); c.ctx_size = 2; c.parallel = 4; cases.push_back({c, "ctx_size 2 is smaller than the 4 parallel slots"});
    c = base(); c.ctx_size = 4; c.parallel = 4; cases.push_back({c, std::nullopt});
    c = base(); c.threads = 0; cases.push_back({c, "threads must be at least 1 when set"});
    c = base(); c.threads_batch = 0; cases.push_back({c, "threads_batch must be at least 1 when set"});
    c = base(); c.cache_type_k = CacheKind::q4_0; cases.push_back({c, std::nullopt});
    c = base(); c.cache_type_v = CacheKind::q8_0; c.model = "/missing"; cases.push_back({c, "a quantised V cache needs flash_attn"});
    c = base(); c.model = dir.path(); cases.push_back({c, "model file not found: " + dir.path().filename().string()});
    c = base(); c.mmproj = dir / "p.gguf"; cases.push_back({c, "mmproj file not found: p.gguf"});
    c = base(); c.spec_mode = SpecDraftModel{dir / "d.gguf"}; cases.push_back({c, "draft model file not found: d.gguf"});
    for (const auto& k : cases) EXPECT_EQ(k.config.validate(), k.error);

    auto with_projector = base();
    with_projector.mmproj = dir / "gone.gguf";
    EXPECT_EQ(with_projector.file_bytes(), 4u);
}

// Each file the engine opens, with something other than a file at its name:
// the first such file is named with what sits there, found without waiting
// on a FIFO; a model whose files are all files has none.
TEST(EngineConfig, TheFirstFileThatIsNoFileIsNamedWithWhatSitsThere) {
    TempDir dir;
    testing::write_file(dir / "m.gguf", "GGUF");
    testing::write_file(dir / "p.gguf", "GGUF");
    testing::plant_fifo(dir / "fifo.gguf");
    testing::plant_folder(dir / "folder.gguf");
    auto base = [&] {
        EngineConfig c;
        c.model = dir / "m.gguf";
        c.mmproj = dir / "p.gguf";
        return c;
    };
    struct Case {
        std::string name;
        EngineConfig config;
        std::optional<UnusableFile> found;
    };
    std::vector<Case> cases;
    cases.push_back({"all files", base(), std::nullopt});
    auto c = base(); c.model = dir / "fifo.gguf";
    cases.push_back({"model at a FIFO", c, UnusableFile{"model", "fifo.gguf", "a FIFO, not a file", NotRegularKind::fifo}});
    c = base(); c.mmproj = dir / "fifo.gguf";
    cases.push_back({"projector at a FIFO", c, UnusableFile{"projector", "fifo.gguf", "a FIFO, not a file", NotRegularKind::fifo}});
    c = base(); c.mmproj = dir / "folder.gguf";
    cases.push_back({"projector at a folder", c, UnusableFile{"projector", "folder.gguf", "a folder, not a file", NotRegularKind::folder}});
    std::filesystem::create_symlink(dir / "p.gguf", dir / "linked.gguf");
    std::filesystem::create_symlink("/dev/zero", dir / "device.gguf");
    // The registry keeps the file a link led to: a link at any name the engine opens is none, whatever it leads to.
    std::filesystem::create_symlink(dir / "m.gguf", dir / "linked-model.gguf");
    for (const char* link : {"linked.gguf", "device.gguf", "linked-model.gguf"}) {
        c = base(); c.mmproj = dir / link;
        cases.push_back({std::string("projector at ") + link, c, UnusableFile{"projector", link, "a link, not a file", NotRegularKind::link}});
        c = base(); c.model = dir / link;
        cases.push_back({std::string("model at ") + link, c, UnusableFile{"model", link, "a link, not a file", NotRegularKind::link}});
        c = base(); c.spec_mode = SpecDraftModel{dir / link};
        cases.push_back({std::string("draft at ") + link, c, UnusableFile{"draft model", link, "a link, not a file", NotRegularKind::link}});
        c = base(); c.model_parts = {dir / "p.gguf", dir / link};
        cases.push_back({std::string("a split model's part at ") + link, c, UnusableFile{"model part", link, "a link, not a file", NotRegularKind::link}});
    }
    c = base(); c.model_parts = {dir / "fifo.gguf"};
    cases.push_back({"a split model's part at a FIFO", c, UnusableFile{"model part", "fifo.gguf", "a FIFO, not a file", NotRegularKind::fifo}});
    c = base(); c.model_parts = {dir / "p.gguf"};
    cases.push_back({"a split model's parts all files", c, std::nullopt});
    c = base(); c.mmproj = dir / "gone.gguf";
    cases.push_back({"projector gone", c, UnusableFile{"projector", "gone.gguf", "no file", NotRegularKind::missing}});
    c = base(); c.model = dir / "gone.gguf"; c.mmproj = dir / "fifo.gguf";
    cases.push_back({"the model before its projector", c, UnusableFile{"model", "gone.gguf", "no file", NotRegularKind::missing}});
    c = base(); c.spec_mode = SpecDraftModel{dir / "fifo.gguf"};
    cases.push_back({"draft at a FIFO", c, UnusableFile{"draft model", "fifo.gguf", "a FIFO, not a file", NotRegularKind::fifo}});
    for (const auto& k : cases) {
        EXPECT_EQ(k.config.unusable_file(), k.found) << k.name;
        // The start looks for the file that is no file only once the settings fail.
        EXPECT_EQ(k.config.validate().has_value(), k.found.has_value()) << k.name;
    }
}

TEST(EngineConfig, SummaryAndLabels) {
    EngineConfig c;
    c.model = "/";
    c.n_cpu_moe = 0;
    EXPECT_EQ(c.summary(),
              "model=file ctx=4096 n_gpu_layers=auto n_cpu_moe=0 flash_attn=off cache=f16/f16 parallel=1 threads=auto "
              "mmproj=no storage_streaming=off");
    c.n_cpu_moe.reset();
    EXPECT_NE(c.summary().find("n_cpu_moe=off"), std::string::npos);
}

TEST(ModelSettingsView, ReadsAndWrites) {
    auto parsed = ModelSettingsView::from_json(
        json::parse(R"({"ctxSize":4096,"gpuLayers":-1,"flashAttn":true,"cacheType":{"q8_0":null},"spec":"off"})").value());
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->cache_type, CacheKind::q8_0);
    EXPECT_FALSE(parsed->threads);
    EXPECT_FALSE(parsed->storage_streaming);
    EXPECT_EQ(json::dump(parsed->to_json()),
              R"({"ctxSize":4096,"gpuLayers":-1,"flashAttn":true,"cacheType":"q8_0","threads":null,"spec":"off","storageStreaming":false})");
    auto bad = ModelSettingsView::from_json(
        json::parse(R"({"ctxSize":1,"gpuLayers":0,"flashAttn":true,"cacheType":{"q8_0":1},"spec":"off"})").value());
    EXPECT_FALSE(bad);
    auto unknown = read_spec_kind(json::Value("fast"));
    EXPECT_EQ(unknown.error().what, "unknown variant `fast`, expected one of `off`, `ngram`");
    EXPECT_EQ(read_cache_kind(json::Value(3)).error().what, "invalid type: integer `3`, expected string or map");
}

TEST(QuickWins, NgramOnlyWhenEveryHostIsFaster) {
    EXPECT_TRUE(std::holds_alternative<SpecOff>(quick_wins::shipped_default_spec_mode()));
    auto report = [](const char* rows) { return std::string(R"({"measured":true,"note":"","hosts":[)") + rows + "]}"; };
    const char* equal = R"({"host":"a","ttft_off_s":1.0,"ttft_on_s":1.0,"greedy_equivalent":true})";
    const char* faster = R"({"host":"b","ttft_off_s":1.0,"ttft_on_s":0.5,"greedy_equivalent":true})";
    EXPECT_TRUE(std::holds_alternative<SpecOff>(quick_wins::default_from_lab_report(report(equal))));
    EXPECT_TRUE(std::holds_alternative<SpecNgram>(quick_wins::default_from_lab_report(report(faster))));
    EXPECT_TRUE(std::holds_alternative<SpecOff>(quick_wins::default_from_lab_report("not json")));
}

}  // namespace
}  // namespace tolvar::engine
