// The GGUF header reader: the metadata at the head of a model file, read
// within hard limits, and its summary GgufInfo; and the naming rule of split
// models ("…-00001-of-00003.gguf").
//
// Rule: nothing a file says can make the reader allocate or seek beyond what
// the file holds or beyond the limits below. Every length and skip is checked
// against the bytes left before it is used, kept keys and texts together stay
// under 16 MiB, and string arrays (vocabularies) are skipped inside the 8 KiB
// buffer, so a 150,000-token vocabulary costs a few hundred reads. The tensor
// table is read and each tensor's data must lie inside the file; tensor data
// itself is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/http.h"
#include "json.h"

namespace tolvar::models {

using engine::IoError;
using engine::IoResult;

namespace gguf_limits {
// Real models carry tens of entries; the engine's library reads each with a
// cost that grows with the count, so a large count is refused here.
inline constexpr std::uint64_t max_entries = 8'192;
inline constexpr std::uint64_t max_tensors = 1'000'000;
inline constexpr std::uint64_t max_string = 1'048'576;
inline constexpr std::uint64_t max_array = 1'000'000;
inline constexpr std::uint64_t max_kept_elements = 1'024;
inline constexpr std::uint64_t max_kept_bytes = 16ull << 20;  // keys, texts and kept elements together
inline constexpr std::size_t buffer_size = 8'192;
inline constexpr std::uint64_t max_tensor_name = 64;   // the engine's limit, its final zero included
inline constexpr std::size_t max_architecture = 64;    // the engine's names are a word or two
inline constexpr std::size_t max_name = 256;           // the name a person sees in the model list
}  // namespace gguf_limits

struct GgufUnsigned { std::uint64_t value = 0; friend bool operator==(const GgufUnsigned&, const GgufUnsigned&) = default; };
struct GgufSigned { std::int64_t value = 0; friend bool operator==(const GgufSigned&, const GgufSigned&) = default; };
struct GgufFloat { double value = 0; friend bool operator==(const GgufFloat&, const GgufFloat&) = default; };
struct GgufBool { bool value = false; friend bool operator==(const GgufBool&, const GgufBool&) = default; };
struct GgufText { std::string value; friend bool operator==(const GgufText&, const GgufText&) = default; };
using GgufScalar = std::variant<GgufUnsigned, GgufSigned, GgufFloat, GgufBool>;
struct GgufArray { std::vector<GgufScalar> elements; friend bool operator==(const GgufArray&, const GgufArray&) = default; };
// An array of strings or of more than 1,024 scalars: its count only.
struct GgufArrayLength { std::uint64_t count = 0; friend bool operator==(const GgufArrayLength&, const GgufArrayLength&) = default; };

using GgufValue = std::variant<GgufUnsigned, GgufSigned, GgufFloat, GgufBool, GgufText, GgufArray, GgufArrayLength>;

struct GgufMetadata {
    std::uint32_t version = 0;
    std::uint64_t tensor_count = 0;
    std::map<std::string, GgufValue> entries;  // a repeated key keeps its later value

    const GgufValue* find(std::string_view key) const;
};

// Unsigned, or Signed when 0 or more; nothing for every other kind.
std::optional<std::uint64_t> count_of(const GgufValue& value);

// Reads the header and every metadata entry; closes the descriptor on every path.
IoResult<GgufMetadata> read_gguf_metadata(int fd);
IoResult<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path);

struct GgufInfo {
    std::string architecture;
    std::optional<std::string> name;
    std::optional<std::string> size_label;
    std::optional<std::uint64_t> parameter_count;
    std::uint64_t context_length = 0;
    std::uint64_t block_count = 0;
    std::uint64_t embedding_length = 0;
    std::uint64_t head_count = 0;
    std::uint64_t head_count_kv = 0;
    std::uint64_t key_length = 0;
    std::uint64_t value_length = 0;
    std::optional<std::uint64_t> vocab_size;
    std::optional<std::uint64_t> sliding_window;
    std::optional<std::uint64_t> expert_count;
    std::optional<std::uint64_t> expert_used_count;
    bool expert_keys_present = false;

    static IoResult<GgufInfo> from_metadata(const GgufMetadata& metadata);
    friend bool operator==(const GgufInfo&, const GgufInfo&) = default;
};

IoResult<GgufInfo> read_gguf_info(const std::filesystem::path& path);

// A model that turns a text into one vector or one score (embedding and
// reranking models) and cannot write a reply. Encoder architectures never
// generate; a decoder file is one only when it names how its token states
// are pooled, which the conversion writes for embedding and reranking
// models alone. The architecture rule also holds for a stored record, which
// keeps the architecture but not the pooling.
bool is_encoder_architecture(std::string_view architecture);
bool is_embedding_model(const GgufMetadata& metadata);

json::Value to_json(const GgufInfo& info);
json::Parsed<GgufInfo> read_gguf_info_json(const json::Value& value);

namespace split {
// (part index, part count) of "…-00002-of-00003.gguf"; index 1..count.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse(std::string_view file_name);
// The set's common name; may be empty.
std::optional<std::string> prefix(std::string_view file_name);
}  // namespace split

}  // namespace tolvar::models
