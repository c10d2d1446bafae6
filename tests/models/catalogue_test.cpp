// The shipped catalogue's data and the rules every row must pass.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "json.h"
#include "models/catalogue.h"
#include "models/hub_address.h"

namespace tolvar::models {
namespace {

using catalogue::check_row;

TEST(ShippedCatalogue, HoldsTheRowsInOrderWithTheirCounts) {
    const auto& chat = catalogue::chat_rows();
    const std::vector<std::string> ids = {
        "lfm2.5-350m", "smollm2-360m-instruct", "smolvlm-500m-instruct", "qwen2.5-0.5b-instruct", "qwen3.5-0.8b",
        "qwen3-0.6b", "lfm2.5-1.2b-instruct", "gemma-3-1b-it", "llama-3.2-1b-instruct", "granite-4.0-1b",
        "smollm2-1.7b-instruct", "smolvlm2-2.2b-instruct", "qwen2.5-1.5b-instruct", "deepseek-r1-distill-qwen-1.5b",
        "qwen3.5-2b", "lfm2.5-2.6b", "qwen3-1.7b", "smollm3-3b", "llama-3.2-3b-instruct", "granite-4.1-3b",
        "ministral-3-3b-instruct", "granite-4.2-3b", "phi-3-mini-4k-instruct", "gemma-3-4b-it", "phi-4-mini-instruct",
        "phi-4-mini-reasoning", "qwen3-4b", "qwen3-4b-instruct-2507", "qwen3.5-4b", "gemma-4-e2b-it",
        "olmoe-1b-7b-instruct", "granite-4.0-h-tiny", "mistral-7b-instruct-v0.3", "olmo-3-7b-think",
        "qwen2.5-vl-7b-instruct", "deepseek-r1-distill-qwen-7b", "hermes-3-llama-3.1-8b", "llama-3.1-8b-instruct",
        "minicpm4.1-8b", "gemma-4-e4b-it", "qwen3-8b", "qwen3-vl-8b-instruct", "nemotron-3.5-bolt-e4b",
        "lfm2.5-8b-a1b", "ministral-3-8b-instruct", "granite-4.1-8b", "granite-4.2-8b", "qwen3.5-9b",
        "glm-4-9b-0414", "falcon3-10b-instruct", "gemma-4-12b-it", "gemma-3-12b-it", "mistral-nemo-12b-instruct",
        "ministral-3-14b-instruct", "deepseek-r1-distill-qwen-14b", "qwen3-14b", "phi-4", "gpt-oss-20b",
        "ernie-4.5-21b-a3b", "mistral-small-3.2-24b-instruct", "devstral-small-2-24b", "lfm2.5-24b-a2b",
        "gemma-3-27b-it", "qwen3.5-27b", "gemma-4-26b-a4b-it", "gemma-4-31b-it", "granite-4.2-30b", "glm-4.7-flash",
        "qwen3-30b-a3b-instruct-2507", "qwen3-coder-30b-a3b-instruct", "nemotron-3.5-lightning-30b-a3b", "qwen3-32b",
        "deepseek-r1-distill-qwen-32b", "seed-oss-36b-instruct", "qwen3.5-35b-a3b", "llama-3.3-70b-instruct",
        "gpt-oss-120b"};
    std::vector<std::string> got;
    for (const auto& row : chat) got.push_back(row.id);
    EXPECT_EQ(got, ids);
    ASSERT_EQ(catalogue::embedding_rows().size(), 1u);
    EXPECT_EQ(catalogue::embedding_rows()[0].id, "nomic-embed-text-v1.5");
    ASSERT_EQ(catalogue::reranker_rows().size(), 1u);
    EXPECT_EQ(catalogue::reranker_rows()[0].id, "bge-reranker-v2-m3");
    EXPECT_EQ(catalogue::projector_rows().size(), 23u);

    int tools = 0, reasoning = 0, switches = 0, windows = 0, non_commercial = 0, vision = 0, no_system = 0;
    for (std::size_t i = 0; i < chat.size(); ++i) {
        const auto& r = chat[i];
        if (i > 0) {
            EXPECT_LT(chat[i - 1].size_bytes, r.size_bytes) << r.id;
        }
        tools += r.capabilities.tools;
        reasoning += r.capabilities.reasoning;
        switches += r.capabilities.thinking_switch;
        windows += r.shape.sliding_window.has_value();
        non_commercial += r.non_commercial;
        vision += r.capabilities.vision;
        EXPECT_EQ(r.capabilities.vision, r.projector.has_value()) << r.id;
        no_system += r.prompt_style == PromptStyle::no_system;
        EXPECT_EQ(r.prompt_style == PromptStyle::no_system, r.family == "DeepSeek-R1-Distill") << r.id;
        EXPECT_TRUE(r.verified.empty());
    }
    EXPECT_EQ(tools, 55);
    EXPECT_EQ(reasoning, 31);
    EXPECT_EQ(switches, 18);
    EXPECT_EQ(windows, 15);
    EXPECT_EQ(non_commercial, 0);
    EXPECT_EQ(vision, 23);
    EXPECT_EQ(no_system, 4);

    std::map<std::string, int> quants, licences, makers;
    for (const auto* list : {&chat, &catalogue::embedding_rows(), &catalogue::reranker_rows()})
        for (const auto& r : *list) {
            ++quants[r.quant];
            ++licences[r.licence];
            ++makers[r.provider];
        }
    EXPECT_EQ(quants, (std::map<std::string, int>{{"Q4_K_M", 66}, {"Q8_0", 6}, {"QAT Q4_0", 2}, {"MXFP4", 2}, {"Q4", 1},
                                                  {"Q4_K_XL", 1}, {"Q4_0", 1}}));
    EXPECT_EQ(licences, (std::map<std::string, int>{{"Apache-2.0", 52}, {"MIT", 10}, {"LFM Open License v1.0", 5},
                                                    {"Gemma Terms of Use", 4}, {"Llama 3.2 Community Licence", 2},
                                                    {"OpenMDW License 1.1", 2}, {"Llama 3 Community Licence", 1},
                                                    {"Llama 3.1 Community Licence", 1}, {"Llama 3.3 Community Licence", 1},
                                                    {"Falcon LLM License", 1}}));
    EXPECT_EQ(makers, (std::map<std::string, int>{
                          {"Qwen (Alibaba)", 19}, {"Google", 9}, {"IBM", 7}, {"Mistral AI", 7}, {"Liquid AI", 5},
                          {"Hugging Face", 5}, {"Meta", 4}, {"DeepSeek", 4}, {"Microsoft", 4}, {"Allen Institute for AI", 2},
                          {"NVIDIA", 2}, {"Zhipu AI", 2}, {"OpenAI", 2}, {"Nous Research", 1}, {"OpenBMB", 1},
                          {"TII (Falcon)", 1}, {"Baidu", 1}, {"ByteDance", 1}, {"Nomic AI", 1}, {"BAAI", 1}}));
}

TEST(ShippedCatalogue, TellingRowsCarryTheirFigures) {
    struct Row { const char* id; const char* name; std::uint64_t size; std::uint32_t ctx; const char* caps; };
    const Row rows[] = {
        {"lfm2.5-350m", "LFM2.5 350M", 229312224, 128000, ""},
        {"smolvlm-500m-instruct", "SmolVLM 500M Instruct", 436806912, 8192, "V"},
        {"qwen3.5-0.8b", "Qwen3.5 0.8B", 532517120, 262144, "VTRS"},
        {"qwen3-0.6b", "Qwen3 0.6B", 639446688, 40960, "TRS"},
        {"deepseek-r1-distill-qwen-1.5b", "DeepSeek R1 Distill Qwen 1.5B", 1117320800, 131072, "R"},
        {"smollm3-3b", "SmolLM3 3B", 1915305312, 65536, "TRS"},
        {"granite-4.1-3b", "Granite 4.1 3B", 2099501664, 131072, "T"},
        {"gemma-4-e2b-it", "Gemma 4 E2B", 3106738272, 131072, "VTRS"},
        {"deepseek-r1-distill-qwen-7b", "DeepSeek R1 Distill Qwen 7B", 4683073504, 131072, "R"},
        {"nemotron-3.5-bolt-e4b", "Nemotron 3.5 Bolt E4B", 5060482240, 131072, "VTR"},
        {"deepseek-r1-distill-qwen-14b", "DeepSeek R1 Distill Qwen 14B", 8988110240, 131072, "R"},
        {"deepseek-r1-distill-qwen-32b", "DeepSeek R1 Distill Qwen 32B", 19851335840, 131072, "R"},
        {"llama-3.3-70b-instruct", "Llama 3.3 70B Instruct", 42520398816, 131072, "T"},
        {"gpt-oss-120b", "gpt-oss 120B", 63387346208, 131072, "TR"},
        {"nomic-embed-text-v1.5", "Nomic Embed Text v1.5", 146146432, 2048, ""},
        {"bge-reranker-v2-m3", "Passage order", 635676416, 8192, ""},
    };
    for (const auto& expected : rows) {
        const ModelRow* row = catalogue::find(expected.id);
        ASSERT_NE(row, nullptr) << expected.id;
        EXPECT_EQ(row->name, expected.name);
        EXPECT_EQ(row->size_bytes, expected.size) << expected.id;
        EXPECT_EQ(row->ctx_train, expected.ctx) << expected.id;
        const std::string caps = expected.caps;
        EXPECT_EQ(row->capabilities, (Capabilities{caps.find('V') != std::string::npos, caps.find('T') != std::string::npos,
                                                   caps.find('R') != std::string::npos, caps.find('S') != std::string::npos}))
            << expected.id;
    }
    EXPECT_EQ(catalogue::find("gemma-4-e2b-it")->shape.sliding_window, 512u);
    EXPECT_TRUE(catalogue::find("granite-4.1-3b")->is_memory_qualified());
    int qualified = 0;
    for (const auto& row : catalogue::chat_rows()) qualified += row.is_memory_qualified();
    EXPECT_EQ(qualified, 1);
}

TEST(ShippedCatalogue, FindsProjectorRowsByExactId) {
    const ModelRow* p = catalogue::find("qwen3.5-2b.mmproj");
    ASSERT_NE(p, nullptr);
    const ModelRow* row = catalogue::find("qwen3.5-2b");
    EXPECT_EQ(p->name, "Qwen3.5 2B picture part");
    EXPECT_EQ(p->filename, row->projector->filename);
    EXPECT_EQ(p->size_bytes, row->projector->size_bytes);
    EXPECT_EQ(p->capabilities, Capabilities{});
    EXPECT_FALSE(p->projector.has_value());
    EXPECT_TRUE(p->note.empty());
    EXPECT_EQ(p->repo, row->repo);
    EXPECT_EQ(catalogue::find("QWEN3.5-2B"), nullptr);
    EXPECT_EQ(catalogue::find("qwen3.5-2b "), nullptr);
}

TEST(CatalogueParse, TopLevelFaultsGiveTheirTexts) {
    EXPECT_EQ(catalogue::parse_file_all(R"({"schema":2,"models":[]})").error(), "unknown catalogue schema 2");
    EXPECT_TRUE(catalogue::parse_file_all(R"({"schema":1})").error().starts_with("catalogue is not valid: missing field `models`"));
    EXPECT_TRUE(catalogue::parse_file_all("not json").error().starts_with("catalogue is not valid: "));
    EXPECT_TRUE(catalogue::parse_file_all(R"({"schema":1,"schema":1,"models":[]})").error().starts_with("catalogue is not valid: "));
    EXPECT_TRUE(catalogue::parse_file_all(R"({"schema":4294967296,"models":[]})").error().starts_with("catalogue is not valid: "));
    auto empty = catalogue::parse_file_all(R"({"schema":1,"models":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->embedding_models.empty() && empty->reranker_models.empty());
}

json::Value good_row(std::string id = "row-a") {
    return json::Value::parse(R"({"id":")" + id + R"(","name":"A","family":"F","quant":"Q4_K_M","repo":"o/r",
        "filename":"a.gguf","size_bytes":10,"provider":"Maker","licence":"MIT",
        "licence_url":"https://x.example/l","ctx_train":100,
        "capabilities":{"vision":false,"tools":true,"reasoning":false},
        "shape":{"layers":1,"embd":1,"heads":1,"kv_heads":1,"key_dim":1,"value_dim":1,"vocab":1},
        "note":"n","tags":["ignored"]})");
}

std::string file_with(const std::vector<json::Value>& models, const std::vector<json::Value>& rerankers = {}) {
    json::Value doc = json::Value::object();
    doc["schema"] = 1;
    doc["models"] = models;
    if (!rerankers.empty()) doc["reranker_models"] = rerankers;
    return json::dump(doc);
}

std::string error_of(const json::Value& row, bool embedding = false) {
    auto parsed = embedding ? catalogue::parse_file_all(file_with({}, {row})) : catalogue::parse_file_all(file_with({row}));
    return parsed ? std::string() : parsed.error();
}

TEST(CatalogueParse, EachRowRuleFailsWithItsText) {
    const std::string rev(40, 'a'), sha(64, 'b');
    const std::string url = hub_file_address("o/r", rev, "a.gguf");
    struct Case { const char* name; std::function<void(json::Value&)> edit; std::string error; bool embedding = false; };
    const std::vector<Case> cases = {
        {"passes", [](json::Value&) {}, ""},
        {"empty id", [](json::Value& r) { r["id"] = ""; }, "row id '' must be [A-Za-z0-9._-]+"},
        {"space in id", [](json::Value& r) { r["id"] = "a b"; }, "row id 'a b' must be [A-Za-z0-9._-]+"},
        {"slash in id", [](json::Value& r) { r["id"] = "a/b"; }, "row id 'a/b' must be [A-Za-z0-9._-]+"},
        {"projector id", [](json::Value& r) { r["id"] = "abc.mmproj"; }, "row id 'abc.mmproj' may not end with .mmproj"},
        {"upper-case digest", [&](json::Value& r) { r["sha256"] = std::string(64, 'B'); }, "row-a: sha256 must be 64 lowercase hex characters"},
        {"blank provider", [](json::Value& r) { r["provider"] = "   "; }, "row-a: provider must name the maker"},
        {"blank licence", [](json::Value& r) { r["licence"] = "\t"; }, "row-a: licence must be named"},
        {"http licence", [](json::Value& r) { r["licence_url"] = "http://x.example"; }, "row-a: licence_url must be an https link"},
        {"HTTPS licence", [](json::Value& r) { r["licence_url"] = "HTTPS://x.example"; }, "row-a: licence_url must be an https link"},
        {"short revision", [](json::Value& r) { r["revision"] = "abc"; }, "row-a: revision must be a 40-character commit"},
        {"pinned and right", [&](json::Value& r) { r["revision"] = rev; r["sha256"] = sha; r["url"] = url; }, ""},
        {"url with slash", [&](json::Value& r) { r["revision"] = rev; r["url"] = url + "/"; }, "row-a: url must be exactly " + url},
        {"folder file", [](json::Value& r) { r["filename"] = "models/x.gguf"; }, "row-a: filename must be a bare .gguf name"},
        {"upper-case ending", [](json::Value& r) { r["filename"] = "x.GGUF"; }, "row-a: filename must be a bare .gguf name"},
        {"zero context", [](json::Value& r) { r["ctx_train"] = 0; }, "row-a: size, shape and ctx_train must all be non-zero"},
        {"zero window passes", [](json::Value& r) { r["shape"]["sliding_window"] = 0; }, ""},
        {"vision without projector", [](json::Value& r) { r["capabilities"]["vision"] = true; r["capabilities"]["thinking_switch"] = true; },
         "row-a: a vision row needs a pinned projector"},
        {"switch without reasoning", [](json::Value& r) { r["capabilities"]["thinking_switch"] = true; },
         "row-a: a thinking switch needs the reasoning capability"},
        {"projector digest before url", [](json::Value& r) { r["projector"] = {{"filename", "p.gguf"}, {"size_bytes", 1}, {"sha256", "x"}, {"url", "y"}}; },
         "row-a: projector sha256 must be 64 lowercase hex characters"},
        {"projector name", [](json::Value& r) { r["projector"] = {{"filename", "p.bin"}, {"size_bytes", 1}}; }, "row-a: projector filename must be a bare .gguf name"},
        {"projector size", [](json::Value& r) { r["projector"] = {{"filename", "p.gguf"}, {"size_bytes", 0}}; }, "row-a: projector size_bytes must be non-zero"},
        {"projector url", [&](json::Value& r) { r["revision"] = rev; r["projector"] = {{"filename", "p.gguf"}, {"size_bytes", 1}, {"url", url}}; },
         "row-a: projector url must be exactly " + hub_file_address("o/r", rev, "p.gguf")},
        {"embedding vision first", [](json::Value& r) { r["capabilities"]["vision"] = true; r["capabilities"]["thinking_switch"] = true; },
         "row-a: an embedding row may not have vision or a projector", true},
        {"embedding switch", [](json::Value& r) { r["capabilities"]["thinking_switch"] = true; },
         "row-a: a thinking switch needs the reasoning capability", true},
    };
    for (const auto& c : cases) {
        json::Value row = good_row();
        c.edit(row);
        EXPECT_EQ(error_of(row, c.embedding), c.error) << c.name;
    }
    json::Value bad_style = good_row();
    bad_style["prompt_style"] = "odd";
    EXPECT_TRUE(error_of(bad_style).starts_with("catalogue is not valid: unknown variant `odd`"));
}

TEST(CatalogueParse, DuplicatesAcrossListsFailOnTheLaterRow) {
    auto parsed = catalogue::parse_file_all(file_with({good_row("same")}, {good_row("same")}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "duplicate row id 'same'");
    // Ids are compared byte for byte: these two are different rows.
    EXPECT_TRUE(catalogue::parse_file_all(file_with({good_row("Qwen3-8b"), good_row("qwen3-8b")})));
}

TEST(CatalogueParse, VerifiedEntriesReadWithDefaults) {
    json::Value row = good_row();
    row["verified"] = {{"computer", {{"loaded", true}, {"template", true}}}};
    auto parsed = catalogue::parse(file_with({row}));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->front().verified.at("computer"), (Verified{true, true, false, false, false, false, std::nullopt, ""}));
    row["verified"] = {{"computer", {{"loaded", true}}}};
    EXPECT_TRUE(error_of(row).starts_with("catalogue is not valid: missing field `template`"));
}

TEST(CatalogueLookups, PictureOnlyAndMemoryQualification) {
    EXPECT_TRUE(catalogue::is_picture_only("CLIP", "anything"));
    EXPECT_TRUE(catalogue::is_picture_only("clip", "anything"));
    EXPECT_FALSE(catalogue::is_picture_only("clip2", "unknown-id"));
    EXPECT_FALSE(catalogue::is_picture_only("llama", "qwen3-8b"));
    EXPECT_FALSE(catalogue::find("qwen3-8b")->is_memory_qualified());
}

}  // namespace
}  // namespace tolvar::models
