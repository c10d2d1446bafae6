// The GGUF header reader on generated files: its limits, its messages, the
// summary it makes, split names, and hostile files under random mutation.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "json.h"
#include "models/gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#ifdef __SANITIZE_ADDRESS__
// From the sanitiser's runtime (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tolvar::models {
namespace {

using testing::GgufWriter;
namespace b = testing::gguf_bytes;

IoResult<GgufMetadata> read_bytes(const std::string& bytes) {
    testing::TempDir dir;
    testing::write_file(dir / "m.gguf", bytes);
    return read_gguf_metadata(dir / "m.gguf");
}

std::string error_of(const GgufWriter& w) {
    auto m = read_bytes(w.bytes());
    return m ? std::string() : m.error().text;
}

TEST(GgufReader, LimitsAndMessages) {
    const std::string mib(1'048'576, 'x');
    struct Case { const char* name; GgufWriter file; std::string error; };
    const std::vector<Case> cases = {
        {"version 2", GgufWriter(2).u32("a", 1), ""},
        {"version 3", GgufWriter(3).u32("a", 1), ""},
        {"version 1", GgufWriter(1), "unsupported GGUF version 1"},
        {"version 4", GgufWriter(4), "unsupported GGUF version 4"},
        {"not gguf", GgufWriter().magic("GGML"), "not a GGUF file"},
        {"too many entries", GgufWriter().claimed_entries(8'193), "metadata entry count 8193 is unreasonably large"},
        {"entries that hold a load for minutes", GgufWriter().claimed_entries(99'995), "metadata entry count 99995 is unreasonably large"},
        {"longest string", GgufWriter().text("k", mib), ""},
        {"string too long", GgufWriter().text("k", mib + "y"),
         "failed to read entry 0 (k): string length 1048577 is unreasonably large"},
        {"key too long", GgufWriter().raw_entry(mib + "y", 4, b::u32(1)),
         "failed to read key of entry 0: string length 1048577 is unreasonably large"},
        {"top type 13", GgufWriter().raw_entry("k", 13, ""), "unknown GGUF value type 13"},
        {"element type 13", GgufWriter().raw_entry("k", 9, b::u32(13) + b::u64(0)),
         "failed to read entry 0 (k): unknown GGUF value type 13"},
        {"array too long", GgufWriter().raw_entry("k", 9, b::u32(0) + b::u64(1'000'001)),
         "failed to read entry 0 (k): array length 1000001 is unreasonably large"},
        {"arrays of arrays", GgufWriter().raw_entry("k", 9, b::u32(9) + b::u64(1) + b::u32(4) + b::u64(1) + b::u32(7)),
         "failed to read entry 0 (k): it holds an array of arrays, which the engine cannot read"},
        {"three deep", GgufWriter().raw_entry("k", 9, b::u32(9) + b::u64(1) + b::u32(9) + b::u64(1) + b::u32(4) + b::u64(0)),
         "failed to read entry 0 (k): it holds an array of arrays, which the engine cannot read"},
        {"bad utf-8", GgufWriter().text("k", "\xff\xfe"), "failed to read entry 0 (k): stream did not contain valid UTF-8"},
        {"truncated string", GgufWriter().raw_entry("k", 8, b::u64(50) + "short"), "failed to read entry 0 (k): failed to fill whole buffer"},
        {"skip past the end", GgufWriter().raw_entry("k", 9, b::u32(10) + b::u64(5000) + "12345678"),
         "failed to read entry 0 (k): failed to fill whole buffer"},
        {"missing entries", GgufWriter().claimed_entries(3).u32("a", 1), "failed to read key of entry 1: failed to fill whole buffer"},
        {"kept texts capped", [&] {
             GgufWriter w;
             for (int i = 0; i < 17; ++i) w.text("k" + std::to_string(i), mib);
             return w;
         }(), "metadata is unreasonably large"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.error) << c.name;
    EXPECT_EQ(read_bytes(GgufWriter().claimed_entries(8'192).bytes()).error().text,
              "failed to read key of entry 0: failed to fill whole buffer");
}

GgufWriter llama();

struct Tensor {
    std::vector<std::uint64_t> shape;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
};

// A llama header, the tensor records, padding to `alignment` and `data` bytes.
std::string with_tensors(GgufWriter w, const std::vector<Tensor>& tensors, std::uint64_t data, std::uint64_t alignment = 32,
                         std::uint64_t claimed = 0) {
    std::string records;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        records += b::str("t" + std::to_string(i)) + b::u32(static_cast<std::uint32_t>(tensors[i].shape.size()));
        for (auto d : tensors[i].shape) records += b::u64(d);
        records += b::u32(tensors[i].type) + b::u64(tensors[i].offset);
    }
    w.tensor_count(claimed ? claimed : tensors.size());
    const std::size_t table_end = w.bytes().size() + records.size();
    const std::size_t padding = (alignment - table_end % alignment) % alignment;
    return w.tail(records + std::string(padding, '\0') + std::string(data, 'd')).bytes();
}

TEST(GgufReader, TensorTableIsHeldAgainstTheFile) {
    const std::uint64_t huge = ~0ull;
    struct Case { const char* name; std::string bytes; std::string error; };
    const std::vector<Case> cases = {
        {"two f32 tensors that fit", with_tensors(llama(), {{{4}, 0, 0}, {{8, 2}, 0, 32}}, 96), ""},
        {"the last byte missing", with_tensors(llama(), {{{4}, 0, 0}, {{8, 2}, 0, 32}}, 95), "tensor 1: its data ends past the end of the file"},
        {"quantised blocks that fit", with_tensors(llama(), {{{64, 2}, 2, 0}, {{256}, 12, 96}}, 96 + 144), ""},
        {"quantised, one byte short", with_tensors(llama(), {{{64, 2}, 2, 0}, {{256}, 12, 96}}, 96 + 143),
         "tensor 1: its data ends past the end of the file"},
        {"2^64-1 tensors claimed", with_tensors(llama(), {}, 0, 32, huge), "tensor count 18446744073709551615 is more than the file can hold"},
        {"one tensor claimed, none there", with_tensors(llama(), {}, 0, 32, 1), "tensor count 1 is more than the file can hold"},
        {"one tensor claimed, data in its place", with_tensors(llama(), {}, 4096, 32, 1), "tensor 0: its name is not readable"},
        {"misaligned data", with_tensors(llama(), {{{4}, 0, 4}}, 64), "tensor 0: its data is not aligned"},
        {"offset that wraps around", with_tensors(llama(), {{{4}, 0, huge - 31}}, 64), "tensor 0: its data ends past the end of the file"},
        {"removed type", with_tensors(llama(), {{{4}, 4, 0}}, 64), "tensor 0: unknown tensor type 4"},
        {"unknown type", with_tensors(llama(), {{{4}, 99, 0}}, 64), "tensor 0: unknown tensor type 99"},
        {"five dimensions", with_tensors(llama(), {{{1, 1, 1, 1, 1}, 0, 0}}, 64), "tensor 0: 5 dimensions"},
        {"no dimensions", with_tensors(llama(), {{{}, 0, 0}}, 64), "tensor 0: 0 dimensions"},
        {"shape that overflows", with_tensors(llama(), {{{1ull << 40, 1ull << 40}, 0, 0}}, 64), "tensor 0: its shape is not readable"},
        {"a zero extent", with_tensors(llama(), {{{4, 0}, 0, 0}}, 64), "tensor 0: its shape is not readable"},
        {"rows of part blocks", with_tensors(llama(), {{{33}, 2, 0}}, 64), "tensor 0: its rows do not fill whole blocks"},
        {"own alignment", with_tensors(llama().u32("general.alignment", 64), {{{4}, 0, 0}, {{4}, 0, 64}}, 80, 64), ""},
        {"alignment of 3", with_tensors(llama().u32("general.alignment", 3), {{{4}, 0, 0}}, 64), "general.alignment is not a power of two"},
    };
    for (const auto& c : cases) {
        auto m = read_bytes(c.bytes);
        EXPECT_EQ(m ? std::string() : m.error().text, c.error) << c.name;
    }
}

TEST(GgufReader, ValueKinds) {
    std::vector<std::uint32_t> small(1024, 7), big(1025, 7);
    GgufWriter w;
    w.u32("small", 5).i32("neg", -3).f32("f", 1.5f).boolean("b", true).u8("byte", 200).text("t", "hi");
    w.u32_array("kept", small).u32_array("counted", big).text_array("tokens", {"a", "bb", "ccc"});
    w.text_array("no tokens", {}).u32("twice", 1).u32("twice", 2);
    auto m = read_bytes(w.bytes());
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->version, 3u);
    EXPECT_EQ(*m->find("small"), GgufValue(GgufUnsigned{5}));
    EXPECT_EQ(*m->find("neg"), GgufValue(GgufSigned{-3}));
    EXPECT_EQ(*m->find("f"), GgufValue(GgufFloat{1.5}));
    EXPECT_EQ(*m->find("b"), GgufValue(GgufBool{true}));
    EXPECT_EQ(*m->find("byte"), GgufValue(GgufUnsigned{200}));
    EXPECT_EQ(*m->find("t"), GgufValue(GgufText{"hi"}));
    EXPECT_EQ(std::get<GgufArray>(*m->find("kept")).elements.size(), 1024u);
    EXPECT_EQ(*m->find("counted"), GgufValue(GgufArrayLength{1025}));
    EXPECT_EQ(*m->find("tokens"), GgufValue(GgufArrayLength{3}));
    EXPECT_EQ(*m->find("no tokens"), GgufValue(GgufArrayLength{0}));
    EXPECT_EQ(*m->find("twice"), GgufValue(GgufUnsigned{2}));
}

GgufWriter llama() {
    GgufWriter w;
    w.text("general.architecture", "llama").u32("llama.context_length", 4096).u32("llama.block_count", 2);
    w.u32("llama.embedding_length", 64).u32("llama.attention.head_count", 4);
    return w;
}

std::string info_error(const GgufWriter& w) {
    auto m = read_bytes(w.bytes());
    if (!m) return "read: " + m.error().text;
    auto info = GgufInfo::from_metadata(*m);
    return info ? std::string() : info.error().text;
}

TEST(GgufInfoSummary, FromMetadata) {
    auto m = read_bytes(llama().text_array("tokenizer.ggml.tokens", {"a", "b", "c"}).u32("llama.attention.sliding_window", 0)
                            .u32("llama.expert_count", 0).text("general.name", "Tiny").bytes());
    ASSERT_TRUE(m);
    auto info = GgufInfo::from_metadata(*m);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->head_count_kv, 4u);
    EXPECT_EQ(info->key_length, 16u);
    EXPECT_EQ(info->value_length, 16u);
    EXPECT_EQ(info->vocab_size, 3u);
    EXPECT_EQ(info->sliding_window, std::nullopt);
    EXPECT_EQ(info->expert_count, 0u);
    EXPECT_TRUE(info->expert_keys_present);
    EXPECT_EQ(info->name, "Tiny");

    auto per_layer = read_bytes(llama().i32_array("llama.attention.head_count_kv", {0, 8, 8, 2}).bytes());
    EXPECT_EQ(GgufInfo::from_metadata(*per_layer)->head_count_kv, 8u);
    EXPECT_EQ(info_error(llama().i32_array("llama.attention.head_count_kv", {0, 0})), "attention.head_count_kv is unreadable");
    EXPECT_EQ(info_error(llama().text("llama.attention.head_count_kv", "8")), "attention.head_count_kv is unreadable");
    EXPECT_EQ(info_error(GgufWriter().u32("llama.context_length", 1)), "general.architecture is missing");
    EXPECT_EQ(info_error(GgufWriter().u32("general.architecture", 1)), "general.architecture is missing");
    GgufWriter zero_context;
    zero_context.text("general.architecture", "llama").u32("llama.context_length", 0);
    EXPECT_EQ(info_error(zero_context), "llama.context_length is missing");
    GgufWriter no_heads;
    no_heads.text("general.architecture", "llama").u32("llama.context_length", 1).u32("llama.block_count", 1).u32("llama.embedding_length", 1);
    EXPECT_EQ(info_error(no_heads), "llama.attention.head_count is missing");
}

TEST(GgufInfoSummary, JsonFormRoundTripsAndReadsDefaults) {
    GgufInfo info{"llama", "Tiny", std::nullopt, 100, 4096, 2, 64, 4, 2, 16, 16, 32, 512, std::nullopt, std::nullopt, false};
    const json::Value v = to_json(info);
    EXPECT_EQ(json::dump(v).substr(0, 60), R"({"architecture":"llama","name":"Tiny","size_label":null,"par)");
    EXPECT_EQ(read_gguf_info_json(v).value(), info);
    json::Value without = v;
    without.erase("expert_keys_present");
    EXPECT_FALSE(read_gguf_info_json(without)->expert_keys_present);
    without.erase("head_count_kv");
    EXPECT_EQ(read_gguf_info_json(without).error().text(), "missing field `head_count_kv`");
}

TEST(SplitNames, PartsAndPrefixes) {
    using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(split::parse("Qwen3-8B-Q4_K_M-00002-of-00003.gguf"), (P{{2, 3}}));
    EXPECT_EQ(split::prefix("Qwen3-8B-Q4_K_M-00002-of-00003.gguf"), "Qwen3-8B-Q4_K_M");
    for (const char* bad : {"Qwen3-8B-Q4_K_M-00000-of-00003.gguf", "Qwen3-8B-Q4_K_M-00004-of-00003.gguf", "m-0001-of-0003.gguf",
                            "m-00001-of-00003.Gguf", "model.gguf", "m-00001-00003.gguf"}) {
        EXPECT_EQ(split::parse(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(split::parse("00001-of-00002.gguf"), (P{{1, 2}}));
    EXPECT_EQ(split::prefix("00001-of-00002.gguf"), std::nullopt);
    EXPECT_EQ(split::prefix("-00001-of-00002.gguf"), "");
    EXPECT_EQ(split::parse("model-00001-of-00002"), (P{{1, 2}}));
    EXPECT_EQ(split::prefix("MODEL-00001-of-00002.GGUF"), "MODEL");
}

// Mutated files must each end in metadata or one message, never a crash and
// never memory beyond the cap. Time-bounded with a printed seed, so a failure
// can be replayed with TOLVAR_FUZZ_SEED.
TEST(GgufReader, SurvivesRandomMutation) {
    std::uint64_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("TOLVAR_FUZZ_SEED")) seed = std::strtoull(fixed, nullptr, 10);
    std::printf("gguf fuzz seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);

    std::vector<std::string> tokens;
    for (int i = 0; i < 300; ++i) tokens.push_back("token" + std::to_string(i));
    GgufWriter base = testing::model_gguf("llama", "Fuzz", "{% if tools %}x{% endif %}<think>", 0);
    base.text_array("tokenizer.ggml.tokens", tokens).u32_array("layers", std::vector<std::uint32_t>(40, 3));
    base.raw_entry("nested", 9, b::u32(9) + b::u64(2) + b::u32(4) + b::u64(1) + b::u32(1) + b::u32(0) + b::u64(0));
    const std::string original = base.bytes();

    testing::TempDir dir;
    const auto path = dir / "f.gguf";
#ifdef __SANITIZE_ADDRESS__
    // The sanitiser's quarantine keeps freed blocks resident, so the process
    // peak says nothing here: watch the bytes live while each result is held.
    long live_peak_kb = 0;
    auto sample = [&] {
        live_peak_kb = std::max(live_peak_kb, static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024));
    };
    auto peak_kb = [&] { return live_peak_kb; };
    sample();
#else
    auto sample = [] {};
    auto peak_kb = [] {
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
#endif
    const long peak_before = peak_kb();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string bytes = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 5) {
                case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
                case 1: bytes.resize(at); break;
                case 2: {  // a huge count or length
                    const std::uint64_t huge[] = {UINT64_MAX, 1ull << 40, 1'000'000, 1'048'576, 100'000};
                    const std::string word = b::u64(huge[random() % 5]);
                    bytes.replace(at, std::min<std::size_t>(8, bytes.size() - at), word);
                    break;
                }
                case 3: bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), b::u32(9)); break;  // deep arrays
                default: bytes.insert(at, std::string(1 + random() % 16, static_cast<char>(random())));
            }
            if (bytes.empty()) bytes = "G";
        }
        testing::write_file(path, bytes);
        auto m = read_gguf_metadata(path);
        sample();
        if (m) {
            EXPECT_LE(m->entries.size(), gguf_limits::max_entries);
        } else {
            EXPECT_FALSE(m.error().text.empty());
        }
        ++runs;
    }
    // Believing one huge count or length would cost gigabytes; the kept
    // metadata is capped at 16 MiB, so the peak hardly moves.
    EXPECT_LT(peak_kb() - peak_before, 64 * 1024) << "peak growth in kilobytes";
    std::printf("gguf fuzz runs %d\n", runs);
    EXPECT_GT(runs, 100);
}

}  // namespace
}  // namespace tolvar::models
