// The GGUF header details of a model file.
//
// Least form: only the "GGUF" magic is checked; no metadata is read, so every
// detail but the file's existence is unknown. The full header reader with
// its limits replaces this.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvar::models::gguf {

struct GgufInfo {
    std::string architecture;
    std::optional<std::string> name;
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
};

// True when the file opens and begins with the four bytes "GGUF".
bool has_gguf_magic(const std::filesystem::path& path);

// The header's details, or the reason the file is not GGUF.
std::expected<GgufInfo, std::string> read_gguf_info(const std::filesystem::path& path);

}  // namespace tolvar::models::gguf
