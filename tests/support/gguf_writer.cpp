/*
 * Builds a GGUF file in memory as one byte string. The typed setters encode their value and pass
 * it to raw_entry, which appends to body_ and counts the entry, so entries keep the order of the
 * calls and a repeated key is written twice. Header, metadata, optional weight and tail are joined
 * only in bytes(), which changes no state, so a writer can be read, extended and read again.
 */
#include "support/gguf_writer.h"

#include <cstring>
#include <fstream>

namespace tolvar::testing {

namespace gguf_bytes {
// Shifting puts the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02
// 01.
std::string u32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
std::string u64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
std::string str(std::string_view text) { return u64(text.size()) + std::string(text); }
}  // namespace gguf_bytes

using namespace gguf_bytes;

GgufWriter& GgufWriter::raw_entry(std::string_view key, std::uint32_t type, std::string value_bytes) {
    // The call is qualified because inside the class the plain name u32 finds the member setter,
    // which hides the free function.
    body_ += str(key) + gguf_bytes::u32(type) + value_bytes;
    ++entries_;
    return *this;
}

GgufWriter& GgufWriter::u8(std::string_view key, std::uint8_t v) { return raw_entry(key, 0, std::string(1, static_cast<char>(v))); }
GgufWriter& GgufWriter::u32(std::string_view key, std::uint32_t v) { return raw_entry(key, 4, gguf_bytes::u32(v)); }
GgufWriter& GgufWriter::i32(std::string_view key, std::int32_t v) { return raw_entry(key, 5, gguf_bytes::u32(static_cast<std::uint32_t>(v))); }
GgufWriter& GgufWriter::u64(std::string_view key, std::uint64_t v) { return raw_entry(key, 10, gguf_bytes::u64(v)); }
GgufWriter& GgufWriter::f32(std::string_view key, float v) {
    std::uint32_t bits;
    // Copies the bit pattern, where a cast would convert the number: 1.0f has to give 0x3F800000,
    // not 1.
    std::memcpy(&bits, &v, 4);
    return raw_entry(key, 6, gguf_bytes::u32(bits));
}
GgufWriter& GgufWriter::boolean(std::string_view key, bool v) { return raw_entry(key, 7, std::string(1, v ? '\1' : '\0')); }
GgufWriter& GgufWriter::text(std::string_view key, std::string_view v) { return raw_entry(key, 8, str(v)); }

GgufWriter& GgufWriter::u32_array(std::string_view key, const std::vector<std::uint32_t>& values) {
    // An array value is the element type, a 64-bit count, then the elements without types of their
    // own, so two values take 4 + 8 + 2 * 4 = 20 bytes.
    std::string bytes = gguf_bytes::u32(4) + gguf_bytes::u64(values.size());
    for (auto v : values) bytes += gguf_bytes::u32(v);
    return raw_entry(key, 9, std::move(bytes));
}

GgufWriter& GgufWriter::i32_array(std::string_view key, const std::vector<std::int32_t>& values) {
    std::string bytes = gguf_bytes::u32(5) + gguf_bytes::u64(values.size());
    for (auto v : values) bytes += gguf_bytes::u32(static_cast<std::uint32_t>(v));
    return raw_entry(key, 9, std::move(bytes));
}

GgufWriter& GgufWriter::text_array(std::string_view key, const std::vector<std::string>& values) {
    std::string bytes = gguf_bytes::u32(8) + gguf_bytes::u64(values.size());
    for (const auto& v : values) bytes += str(v);
    return raw_entry(key, 9, std::move(bytes));
}

std::string GgufWriter::bytes() const {
    // claimed_entries_ is -1 until a test sets it, and a negative value selects the real count.
    const std::uint64_t entries = claimed_entries_ >= 0 ? static_cast<std::uint64_t>(claimed_entries_) : entries_;
    std::string head = magic_ + gguf_bytes::u32(version_) + gguf_bytes::u64(weight_ ? 1 : tensor_count_) +
                       gguf_bytes::u64(entries) + body_;
    if (weight_) {
        head += str("token_embd.weight") + gguf_bytes::u32(1) + gguf_bytes::u64(4) + gguf_bytes::u32(0) + gguf_bytes::u64(0);
        // The data starts at a multiple of 32 counted from the start of the file: a head of 70
        // bytes gets 26 zeros and ends at 96. The outer modulo keeps an aligned head from gaining
        // 32 more. The 16 bytes after it are the four F32 values, all zero.
        head += std::string((32 - head.size() % 32) % 32, '\0') + std::string(16, '\0');
    }
    return head + tail_;
}

void GgufWriter::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

GgufWriter model_gguf(std::string_view arch, std::string_view name, std::string_view chat_template, std::uint32_t vocab) {
    GgufWriter w;
    const std::string a(arch);
    w.text("general.architecture", arch).text("general.name", name);
    w.u32(a + ".context_length", 4096).u32(a + ".block_count", 2).u32(a + ".embedding_length", 64);
    w.u32(a + ".attention.head_count", 4).u32(a + ".attention.head_count_kv", 2);
    // An empty template leaves the key out altogether instead of storing an empty string.
    if (!chat_template.empty()) w.text("tokenizer.chat_template", chat_template);
    std::vector<std::string> tokens;
    for (std::uint32_t i = 0; i < vocab; ++i) tokens.push_back("tok" + std::to_string(i));
    w.text_array("tokenizer.ggml.tokens", tokens);
    return w.weight();
}

}  // namespace tolvar::testing
