// Writes GGUF files for tests and the fake hub: any metadata, and hostile
// values (wrong lengths, huge counts, unknown types) through the raw parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::testing {

namespace gguf_bytes {
std::string u32(std::uint32_t v);
std::string u64(std::uint64_t v);
// An unsigned 64-bit length, then the bytes.
std::string str(std::string_view text);
}  // namespace gguf_bytes

class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

    GgufWriter& magic(std::string m) { magic_ = std::move(m); return *this; }
    // A count given here means the caller writes the tensor table itself (through tail).
    GgufWriter& tensor_count(std::uint64_t n) { tensor_count_ = n; weight_ = false; return *this; }
    // One F32 tensor of four values after the metadata, as a loadable file holds.
    GgufWriter& weight() { weight_ = true; return *this; }
    // Written in place of the real number of entries.
    GgufWriter& claimed_entries(std::uint64_t n) { claimed_entries_ = n; return *this; }

    GgufWriter& u8(std::string_view key, std::uint8_t v);
    GgufWriter& u32(std::string_view key, std::uint32_t v);
    GgufWriter& i32(std::string_view key, std::int32_t v);
    GgufWriter& u64(std::string_view key, std::uint64_t v);
    GgufWriter& f32(std::string_view key, float v);
    GgufWriter& boolean(std::string_view key, bool v);
    GgufWriter& text(std::string_view key, std::string_view v);
    GgufWriter& u32_array(std::string_view key, const std::vector<std::uint32_t>& values);
    GgufWriter& i32_array(std::string_view key, const std::vector<std::int32_t>& values);
    GgufWriter& text_array(std::string_view key, const std::vector<std::string>& values);
    // An entry whose value bytes are given as they are (type included).
    GgufWriter& raw_entry(std::string_view key, std::uint32_t type, std::string value_bytes);
    // Bytes appended after the metadata (tensor infos, padding, data).
    GgufWriter& tail(std::string bytes) { tail_ += std::move(bytes); return *this; }

    std::string bytes() const;
    void write(const std::filesystem::path& path) const;

private:
    std::uint32_t version_;
    std::string magic_ = "GGUF";
    std::uint64_t tensor_count_ = 0;
    bool weight_ = false;
    std::int64_t claimed_entries_ = -1;
    std::uint64_t entries_ = 0;
    std::string body_;
    std::string tail_;
};

// A small, valid model file: architecture, context, blocks, width, heads, an
// optional chat template, a vocabulary of `vocab` tokens and one weight.
GgufWriter model_gguf(std::string_view arch = "llama", std::string_view name = "Tiny Model",
                      std::string_view chat_template = "", std::uint32_t vocab = 32);

}  // namespace tolvar::testing
