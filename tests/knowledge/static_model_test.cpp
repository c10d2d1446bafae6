// The built-in knowledge model on test models written by
// tolvar-static-model: this program carries a basis model (row i is the unit
// vector e_(i mod 256)) the way a build carries the real one, so a text's
// vector is known exactly from its tokens.
#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/static_model.h"
#include "memory/vectors.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tolvar::knowledge;

fs::path model_dir(const char* name) { return fs::path(TOLVAR_BINARY_DIR) / "tests" / name; }

struct Resources {
    std::string tokenizer, tensor, config;

    std::span<const std::uint8_t> tensor_bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(tensor.data()), tensor.size()};
    }
};

Resources read_model(const char* name) {
    auto dir = model_dir(name);
    return {tolvar::testing::read_file(dir / "tokenizer.json"), tolvar::testing::read_file(dir / "model.safetensors"),
            tolvar::testing::read_file(dir / "config.json")};
}

// A safetensors file of one header and the given values.
std::string safetensors(const json& header, const std::vector<float>& values) {
    std::string text = header.dump();
    std::string out;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>(std::uint64_t{text.size()} >> (8 * b)));
    out += text;
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    return out;
}

json one_tensor(std::vector<std::size_t> shape, std::size_t bytes, std::string dtype = "F32") {
    return {{"embeddings", {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {0, bytes}}}}};
}

const std::map<std::string, std::uint32_t>& basis_vocab() {
    static const auto vocab = [] {
        auto definition = json::parse(read_model("static-model-basis").tokenizer);
        return definition["model"]["vocab"].get<std::map<std::string, std::uint32_t>>();
    }();
    return vocab;
}

// What fast_embed gives on the basis model for these tokens and counts: the
// sum of their rows at unit length.
std::vector<std::uint8_t> expected(const std::vector<std::pair<std::string, int>>& tokens) {
    std::vector<double> sum(kFastDimensions, 0.0);
    for (const auto& [token, count] : tokens) sum[basis_vocab().at(token) % kFastDimensions] += count;
    double squares = 0;
    for (double v : sum) squares += v * v;
    std::vector<float> out(kFastDimensions, 0.0f);
    for (std::size_t i = 0; i < out.size() && squares > 0; ++i) out[i] = static_cast<float>(sum[i] / std::sqrt(squares));
    return tolvar::memory::vectors::encode(out);
}

std::string repeated(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += word + " ";
    return out;
}

TEST(StaticModel, TwoWordsGiveTheirRowsSumAtUnitLength) {
    ASSERT_TRUE(fast_ready());
    auto vector = fast_embed("a b");
    ASSERT_TRUE(vector);
    ASSERT_EQ(vector->size(), 1024u);
    auto values = tolvar::memory::vectors::decode(*vector);
    const float half = static_cast<float>(1.0 / std::sqrt(2.0));
    for (std::size_t i = 0; i < values.size(); ++i) {
        bool lit = i == basis_vocab().at("a") % 256 || i == basis_vocab().at("b") % 256;
        EXPECT_EQ(values[i], lit ? half : 0.0f) << "component " << i;
    }
}

TEST(StaticModel, TextsGiveTheRowsOfTheirKnownTokens) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, int>> tokens;
    };
    const std::vector<Case> cases = {
        {"a repeated word weighs more", "a a b", {{"a", 2}, {"b", 1}}},
        {"case and accents fold", "\xC3\x81  B \xC3\xA7\xC3\xA9", {{"a", 1}, {"b", 1}, {"c", 1}, {"##e", 1}}},
        {"tabs and line breaks part words", "a\tb\nc\r\nd", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}},
        {"a control character is dropped, joining its neighbours", "a\x07" "b", {{"a", 1}, {"##b", 1}}},
        {"bytes that are not UTF-8 are dropped", "a\xFF" "b", {{"a", 1}, {"##b", 1}}},
        {"CJK characters are words of their own", "\xE4\xB8\xAD\xE6\x96\x87", {{"中", 1}, {"文", 1}}},
        {"CJK between letters", "a\xE4\xB8\xAD" "b", {{"a", 1}, {"中", 1}, {"b", 1}}},
        {"punctuation is split off", "a,b!", {{"a", 1}, {",", 1}, {"b", 1}, {"!", 1}}},
        {"a word the vocabulary cannot spell adds nothing", "a x\xC3\xB8", {{"a", 1}}},
        {"special tokens written in the text add nothing", "[CLS] a [MASK]b", {{"a", 1}, {"b", 1}}},
        {"special tokens are matched as written", "[cls]", {{"[", 1}, {"c", 1}, {"##l", 1}, {"##s", 1}, {"]", 1}}},
        {"a word of 100 characters is spelled", "a" + std::string(99, 'b'), {{"a", 1}, {"##b", 99}}},
        {"a word over 100 characters is unknown", "c a" + std::string(100, 'b'), {{"c", 1}}},
        {"only the first 512 tokens count", repeated("a", 512) + repeated("b", 88), {{"a", 1}}},
        {"the 512th token counts", repeated("a", 511) + repeated("b", 89), {{"a", 511}, {"b", 1}}},
        {"unknown and special tokens count toward 512", "[CLS] " + repeated("x\xC3\xB8", 10) + repeated("a", 501) + "b",
         {{"a", 501}}},
        {"nothing to add is 1024 zero bytes", "", {}},
        {"white space only", " \t\n ", {}},
        {"only unknown and special tokens", "\xC3\xB8 [SEP]", {}},
    };
    for (const auto& c : cases) {
        auto vector = fast_embed(c.text);
        ASSERT_TRUE(vector) << c.name;
        EXPECT_EQ(*vector, expected(c.tokens)) << c.name;
    }
    EXPECT_EQ(*fast_embed(""), std::vector<std::uint8_t>(1024, 0));
}

// Builds from the basis model's resources after one change; the unchanged
// resources build, so each case fails by its change alone.
TEST(StaticModel, ResourcesOfAnotherKindLeaveItAbsent) {
    const Resources basis = read_model("static-model-basis");
    ASSERT_TRUE(build_fast_model(basis.tokenizer, basis.tensor_bytes(), basis.config));
    const std::size_t rows = basis_vocab().size();
    auto tokenizer = [&](auto change) {
        json t = json::parse(basis.tokenizer);
        change(t);
        return Resources{t.dump(), basis.tensor, basis.config};
    };
    auto config = [&](auto change) {
        json c = json::parse(basis.config);
        change(c);
        return Resources{basis.tokenizer, basis.tensor, c.dump()};
    };
    auto tensor = [&](std::string bytes) { return Resources{basis.tokenizer, std::move(bytes), basis.config}; };
    auto zeros = [](std::size_t n) { return std::vector<float>(n, 0.0f); };
    std::vector<float> with_nan = zeros(rows * 256);
    with_nan[300] = std::nanf("");

    const std::vector<std::pair<const char*, Resources>> cases = {
        {"a BPE model", tokenizer([](json& t) { t["model"]["type"] = "BPE"; })},
        {"another normaliser", tokenizer([](json& t) { t["normalizer"] = {{"type", "NFKC"}}; })},
        {"no normaliser", tokenizer([](json& t) { t["normalizer"] = nullptr; })},
        {"another pre-tokeniser", tokenizer([](json& t) { t["pre_tokenizer"]["type"] = "Whitespace"; })},
        {"no vocabulary", tokenizer([](json& t) { t["model"].erase("vocab"); })},
        {"an id outside the vocabulary", tokenizer([](json& t) { t["model"]["vocab"]["a"] = 100000; })},
        {"another format version", tokenizer([](json& t) { t["version"] = "2.0"; })},
        {"a length setting", tokenizer([](json& t) { t["truncation"] = {{"max_length", 512}}; })},
        {"a special token missing", tokenizer([](json& t) { t["added_tokens"].erase(4); })},
        {"a special token's id moved", tokenizer([](json& t) { t["added_tokens"][1]["id"] = 7; })},
        {"an unknown token not in the vocabulary", tokenizer([](json& t) { t["model"]["unk_token"] = "<unk>"; })},
        {"a tokenizer that is not JSON", Resources{"{\"version\": \"1.0\"", basis.tensor, basis.config}},
        {"half-precision values", tensor(safetensors(one_tensor({rows, 256}, rows * 512, "F16"), zeros(rows * 128)))},
        {"128 columns", tensor(safetensors(one_tensor({rows, 128}, rows * 512), zeros(rows * 128)))},
        {"a row fewer than the vocabulary", tensor(safetensors(one_tensor({rows - 1, 256}, (rows - 1) * 1024),
                                                                zeros((rows - 1) * 256)))},
        {"three dimensions", tensor(safetensors(one_tensor({rows, 256, 1}, rows * 1024), zeros(rows * 256)))},
        {"a truncated table", tensor(basis.tensor.substr(0, basis.tensor.size() - 1))},
        {"a header longer than the file", tensor(std::string("\xFF\xFF\0\0\0\0\0\0", 8) + basis.tensor.substr(8))},
        {"offsets past the data", tensor(safetensors({{"embeddings", {{"dtype", "F32"}, {"shape", {rows, 256}},
                                                                      {"data_offsets", {4, rows * 1024 + 4}}}}},
                                                     zeros(rows * 256)))},
        {"a second tensor", tensor(safetensors({{"embeddings", one_tensor({rows, 256}, rows * 1024)["embeddings"]},
                                                {"extra", one_tensor({1, 1}, 4)["embeddings"]}},
                                               zeros(rows * 256)))},
        {"a value that is not a number", tensor(safetensors(one_tensor({rows, 256}, rows * 1024), with_nan))},
        {"a configuration of another kind", config([](json& c) { c["model_type"] = "other"; })},
        {"another kind version", config([](json& c) { c["model_version"] = 2; })},
        {"no kind", config([](json& c) { c.erase("model_type"); })},
        {"a dimension unlike the table's", config([](json& c) { c["hidden_dim"] = 128; })},
        {"vectors left unnormalised", config([](json& c) { c["normalize"] = false; })},
        {"no sequence length", config([](json& c) { c.erase("seq_length"); })},
        {"a configuration that is not JSON", Resources{basis.tokenizer, basis.tensor, "hidden_dim = 256"}},
    };
    for (const auto& [name, r] : cases)
        EXPECT_FALSE(build_fast_model(r.tokenizer, r.tensor_bytes(), r.config)) << name;

    // A sound model of 128 columns builds, but is no "fast" model.
    json narrow = json::parse(basis.config);
    narrow["hidden_dim"] = 128;
    const Resources small{basis.tokenizer, safetensors(one_tensor({rows, 128}, rows * 512), zeros(rows * 128)),
                          narrow.dump()};
    auto model = StaticModel::build(small.tokenizer, small.tensor_bytes(), small.config);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->dimension(), 128u);
    EXPECT_FALSE(build_fast_model(small.tokenizer, small.tensor_bytes(), small.config));
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

std::string run_child(const std::string& command, int& status) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    status = pclose(pipe);
    return out;
}

// A fresh process, so its first calls are the model's first build.
void expect_child(const std::string& env, const std::string& said) {
    int status = 0;
    auto out = run_child(env + " '" + self() + "' --gtest_filter=StaticModelChild.Run", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    EXPECT_NE(out.find(said), std::string::npos) << out;
}

TEST(StaticModelProcess, RacingFirstCallersShareTheTestHookModel) {
    expect_child("TOLVAR_TEST_STATIC_CHILD=present TOLVAR_TEST_STATIC_MODEL='" +
                     model_dir("static-model-seeded").string() + "'",
                 "one seeded model");
}

TEST(StaticModelProcess, AnUnreadableTestHookFolderMeansAbsent) {
    tolvar::testing::TempDir empty;
    expect_child("TOLVAR_TEST_STATIC_CHILD=absent TOLVAR_TEST_STATIC_MODEL='" + empty.path().string() + "'",
                 "absent");
}

TEST(StaticModelChild, Run) {
    const char* mode = std::getenv("TOLVAR_TEST_STATIC_CHILD");
    if (!mode) GTEST_SKIP() << "only run by StaticModelProcess";
    constexpr int callers = 8;
    std::barrier start(callers);
    std::vector<const StaticModel*> seen(callers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = fast_model();
        });
    for (auto& t : threads) t.join();
    for (const StaticModel* model : seen) EXPECT_EQ(model, seen[0]);

    if (std::string_view(mode) == "absent") {
        EXPECT_EQ(seen[0], nullptr);
        EXPECT_FALSE(fast_ready());
        EXPECT_FALSE(fast_embed("a b"));
        std::printf("absent\n");
        return;
    }
    // The folder's seeded model, not the basis model this program carries.
    ASSERT_NE(seen[0], nullptr);
    const Resources seeded = read_model("static-model-seeded");
    auto direct = build_fast_model(seeded.tokenizer, seeded.tensor_bytes(), seeded.config);
    ASSERT_TRUE(direct);
    auto vector = fast_embed("a b");
    ASSERT_TRUE(vector);
    EXPECT_EQ(*vector, tolvar::memory::vectors::encode(direct->embed("a b")));
    EXPECT_NE(*vector, expected({{"a", 1}, {"b", 1}}));
    auto values = tolvar::memory::vectors::decode(*vector);
    double squares = 0;
    for (float v : values) squares += double{v} * v;
    EXPECT_NEAR(squares, 1.0, 1e-6);
    std::printf("one seeded model\n");
}

}  // namespace
