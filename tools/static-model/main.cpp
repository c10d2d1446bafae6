// tolvar-static-model: writes a test model for the built-in knowledge model
// in the exact formats the app reads (a WordPiece tokenizer definition, a
// safetensors weight table, the configuration). Same arguments, same bytes:
// nothing here reads a clock or the machine's random source.
//
//   tolvar-static-model --out DIR [--vocab N] [--dim D] [--basis | --seed S]
//
// The vocabulary (N entries, at least the fixed ones) is the five special
// tokens, the letters, their "##" continuations, the digits, ASCII
// punctuation and a few CJK characters, then made-up words and "##" pieces.
// --basis gives row i the unit vector e_(i mod D); otherwise rows are
// seeded random values in [-1, 1).
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using ordered = nlohmann::ordered_json;

constexpr std::string_view specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
constexpr std::string_view cjk[] = {"中", "文", "日", "本", "人", "大", "学", "生"};
constexpr std::string_view consonants = "bdfgklmnprstvz";
constexpr std::string_view vowels = "aeiou";

std::vector<std::string> vocabulary(std::size_t size) {
    std::vector<std::string> v(std::begin(specials), std::end(specials));
    for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) v.push_back(fmt::format("##{}", c));
    for (char c = '0'; c <= '9'; ++c) v.emplace_back(1, c);
    for (char c : std::string_view("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")) v.emplace_back(1, c);
    for (auto c : cjk) v.emplace_back(c);
    // Made-up words of two to four syllables, every fourth one a "##" piece.
    const std::size_t syllables = consonants.size() * vowels.size();
    for (std::size_t n = syllables; v.size() < size; ++n) {
        std::string word;
        for (std::size_t k = n; k > 0; k /= syllables) {
            word += consonants[(k % syllables) / vowels.size()];
            word += vowels[k % vowels.size()];
        }
        v.push_back(n % 4 == 3 ? "##" + word : word);
    }
    return v;
}

ordered tokenizer(const std::vector<std::string>& vocab) {
    ordered added = ordered::array();
    for (std::size_t i = 0; i < std::size(specials); ++i)
        added.push_back({{"id", i},
                         {"content", specials[i]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    ordered ids = ordered::object();
    for (std::size_t i = 0; i < vocab.size(); ++i) ids[vocab[i]] = i;
    return {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", added},
            {"normalizer",
             {{"type", "BertNormalizer"},
              {"clean_text", true},
              {"handle_chinese_chars", true},
              {"strip_accents", nullptr},
              {"lowercase", true}}},
            {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
            {"post_processor", nullptr},
            {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
            {"model",
             {{"type", "WordPiece"},
              {"unk_token", "[UNK]"},
              {"continuing_subword_prefix", "##"},
              {"max_input_chars_per_word", 100},
              {"vocab", ids}}}};
}

// splitmix64: a small generator whose sequence is fixed by its seed.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f; }
};

std::string tensor(std::size_t rows, std::size_t dim, bool basis, std::uint64_t seed) {
    std::string header = ordered{{"embeddings",
                                  {{"dtype", "F32"},
                                   {"shape", {rows, dim}},
                                   {"data_offsets", {0, rows * dim * 4}}}}}
                             .dump();
    // Padded with spaces so the values start 8-aligned, as the format's writers do.
    while ((8 + header.size()) % 8 != 0) header.push_back(' ');
    std::string out;
    out.reserve(8 + header.size() + rows * dim * 4);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>(std::uint64_t{header.size()} >> (8 * b)));
    out += header;
    Random random{seed};
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < dim; ++c) {
            float value = basis ? (c == r % dim ? 1.0f : 0.0f) : random.unit();
            const auto bits = std::bit_cast<std::uint32_t>(value);
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(bits >> (8 * b)));
        }
    return out;
}

ordered config(std::size_t vocab, std::size_t dim) {
    return {{"model_type", "tolvar-static"},
            {"model_version", 1},
            {"tokenizer_name", fmt::format("test-wordpiece-{}", vocab)},
            {"apply_pca", dim},
            {"apply_zipf", true},
            {"hidden_dim", dim},
            {"seq_length", 1000000},
            {"normalize", true}};
}

bool write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

int usage() {
    std::fputs("usage: tolvar-static-model --out DIR [--vocab N] [--dim D] [--basis | --seed S]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path out;
    std::size_t size = 0, dim = 256;
    std::uint64_t seed = 1;
    bool basis = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--basis") basis = true;
        else if (arg == "--out" && (v = value())) out = v;
        else if (arg == "--vocab" && (v = value())) size = std::strtoull(v, nullptr, 10);
        else if (arg == "--dim" && (v = value())) dim = std::strtoull(v, nullptr, 10);
        else if (arg == "--seed" && (v = value())) seed = std::strtoull(v, nullptr, 10);
        else return usage();
    }
    if (out.empty() || dim == 0) return usage();
    auto vocab = vocabulary(size);
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (!write(out / "tokenizer.json", tokenizer(vocab).dump()) ||
        !write(out / "model.safetensors", tensor(vocab.size(), dim, basis, seed)) ||
        !write(out / "config.json", config(vocab.size(), dim).dump())) {
        std::fprintf(stderr, "tolvar-static-model: cannot write into %s\n", out.c_str());
        return 1;
    }
    std::printf("%zu entries x %zu in %s\n", vocab.size(), dim, out.c_str());
    return 0;
}
