// Readable names, quantisation labels and hub details.
#include <gtest/gtest.h>

#include "models/display_name.h"
#include "models/hub.h"
#include "models/shown_name.h"

namespace tolvar::models {
namespace {

// The name the window and the local API show a model by.
TEST(ShownModelName, WorkedExamples) {
    struct Case {
        const char *id, *name;
        bool renamed;
        const char* shown;
    };
    const Case cases[] = {
        {"a", "llama-3.2-3b-instruct-q4_k_m.gguf", false, "Llama 3.2 3B Instruct"},
        {"a", "llama 3.2 3b instruct", false, "Llama 3.2 3B Instruct"},
        {"hf--bartowski--Llama-3.2-3B-Instruct-GGUF--1a2b3c4d", "Instruct", false, "Llama 3.2 3B Instruct"},
        {"hf--owner--Qwen3-8B-GGUF--0badcafe", "8B", false, "Qwen3 8B"},
        {"hf--owner--Some-Model-GGUF", "model_x", false, "Model X"},
        {"a", "my model-x", true, "my model-x"},
        {"a", "qwen3 4b", true, "qwen3 4b"},
        {"tiny-chat", "tiny-chat", false, "Tiny Chat"},
        {"a", "lfm2-1.2b-Q8_0.gguf", false, "LFM2 1.2B"},
        {"a", "gpt oss", false, "GPT Oss"},
        {"a", "Model bf16", false, "Model Bf16"},
        {"a", "phi-3-mini-f16.gguf", false, "Phi 3 Mini"},
        {"a", "Qwen3 8B", false, "Qwen3 8B"},
        {"iq4-only", "", false, "Iq4 Only"},
        {"q4_k_m", "", false, "Q4 K M"},
        {"a", "plain", false, "plain"},
        {"a", "", false, "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_model_name(c.id, c.name, c.renamed), c.shown) << c.id << " " << c.name;
}

TEST(DisplayName, WorkedExamples) {
    const std::pair<const char*, const char*> examples[] = {
        {"Qwen3-8B-Q4_K_M.gguf", "Qwen3 8B"},
        {"Qwen_Qwen3-8B-Q4_K_M.gguf", "Qwen3 8B"},
        {"Llama-3.2-3B-Instruct.Q4_K_M.gguf", "Llama 3.2 3B Instruct"},
        {"Meta-Llama-3.1-8B-Instruct-Q8_0.gguf", "Meta Llama 3.1 8B Instruct"},
        {"mistral-small-3.1-24b-instruct-2503-UD-IQ2_XXS.gguf", "mistral-small 3.1 24b instruct 2503"},
        {"deepseek-r1-distill-qwen-7b", "deepseek-r1 distill-qwen 7b"},
        {"granite-4.1-3b-Q4_K_M-imat.gguf", "granite 4.1 3b"},
        {"gemma-3-4b-it-Q4_K_M.gguf", "gemma 3 4b it"},
        {"owner-Qwen3-8B", "Qwen3 8B"},
        {"Q4_K_M", "Q4_K_M"},
        {"gpt-oss-20b-MXFP4.gguf", "20b MXFP4"},
        {"qwen3-8b-q4_k_m.gguf", "qwen3 8b q4 k m"},
        {"model.gguf", "model"},
        {"GGUF", "GGUF"},
        {"", ""},
        {"Big  Model-7B", "Big Model 7B"},
        {"Llama-3.2.Q4_K_M.gguf", "Llama 3.2"},
    };
    for (const auto& [input, expected] : examples) EXPECT_EQ(display_name(input), expected) << input;
}

TEST(DisplayName, QuantTagsAndDetails) {
    for (const char* tag : {"Q4_K_M", "Q8_0", "IQ2_XXS", "Q4", "BF16", "F16", "F32"}) EXPECT_TRUE(is_quant_tag(tag)) << tag;
    for (const char* not_tag : {"", "Q", "Q_4", "q4_k_m", "QWEN", "Q4_k", "MXFP4"}) EXPECT_FALSE(is_quant_tag(not_tag)) << not_tag;
    EXPECT_TRUE(carries_quant_tag("Llama-3.2.Q4_K_M"));
    EXPECT_TRUE(carries_quant_tag("model.Q8_0"));

    const std::pair<const char*, const char*> quants[] = {
        {"Qwen3-8B-Q4_K_M.gguf", "Q4_K_M"}, {"model.q8_0.gguf", "Q8_0"}, {"x-bf16.gguf", "BF16"},
        {"Qwen3-30B-A3B-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"}, {"model-00001-of-00003.gguf", "unknown"}, {"model.Gguf", "unknown"}};
    for (const auto& [name, quant] : quants) EXPECT_EQ(hub::quant_from_filename(name), quant) << name;

    EXPECT_EQ(hub_detail("Qwen/Qwen3-8B-GGUF", "Q4_K_M"), "Qwen \u00b7 Q4_K_M");
    EXPECT_EQ(hub_detail("Qwen/Qwen3-8B-GGUF", "unknown"), "Qwen");
    EXPECT_EQ(hub_detail("solo", "Q8_0"), "solo \u00b7 Q8_0");
    EXPECT_EQ(hub_detail_from_id("hf--Qwen--Qwen3-8B-GGUF--Qwen3-8B-Q4_K_M"), "Qwen \u00b7 Q4_K_M");
    EXPECT_EQ(hub_detail_from_id("hf--Qwen--Qwen3-8B-GGUF"), std::nullopt);
    EXPECT_EQ(hub_detail_from_id("qwen3-8b"), std::nullopt);
}

}  // namespace
}  // namespace tolvar::models
