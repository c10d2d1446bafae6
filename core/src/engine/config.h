// EngineConfig: the complete description of one engine launch, and the
// engine's argument list made from it. Pure: reads file metadata, starts
// nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json.h"
#include "regular_file.h"

namespace tolvar::engine {

enum class CacheKind { f16, q8_0, q4_0 };
enum class SpecKind { off, ngram };

std::string_view text(CacheKind kind);
std::string_view text(SpecKind kind);
// A text, or an object with one key naming the variant (empty or null value).
json::Parsed<CacheKind> read_cache_kind(const json::Value& value);
json::Parsed<SpecKind> read_spec_kind(const json::Value& value);

struct SpecOff {};
struct SpecNgram {};
struct SpecDraftModel {
    std::filesystem::path path;
};
using SpecMode = std::variant<SpecOff, SpecNgram, SpecDraftModel>;

// A file the engine was to open and what sits at its name instead: "role" is
// "model", "projector" or "draft model", "found" is what the bounded reader
// says it found ("a FIFO, not a file", "no file"), `kind` the same as a word
// a page can say in its own language.
struct UnusableFile {
    std::string role;
    std::string file;
    std::string found;
    NotRegularKind kind = NotRegularKind::other;
    friend bool operator==(const UnusableFile&, const UnusableFile&) = default;
};

struct EngineConfig {
    std::filesystem::path model;
    // A split model's parts after the first (`model`), each read by the
    // engine without following a link, as the first is.
    std::vector<std::filesystem::path> model_parts;
    std::optional<std::filesystem::path> mmproj;
    // The projector passed the engine's trial before, as it is now.
    bool mmproj_tried = false;
    std::optional<std::filesystem::path> slot_save_path;
    SpecMode spec_mode = SpecOff{};
    std::optional<std::uint32_t> n_gpu_layers;
    std::optional<std::uint32_t> n_cpu_moe;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint32_t> threads_batch;
    std::uint32_t ctx_size = 4096;
    std::uint32_t parallel = 1;
    bool flash_attn = false;
    bool jinja = false;
    bool reasoning_deepseek = false;
    bool embeddings = false;
    bool reranking = false;
    bool storage_streaming = false;
    CacheKind cache_type_k = CacheKind::f16;
    CacheKind cache_type_v = CacheKind::f16;

    // host is "127.0.0.1" or a UNIX socket path ending in ".sock" (then no
    // port is passed). The per-start key travels in a file only the user can
    // read, never on the command line where other users see it.
    std::vector<std::string> to_args(std::string_view host, std::uint16_t port,
                                     const std::filesystem::path& api_key_file) const;
    std::optional<std::string> validate() const;
    // The first file the engine is to open (model, projector, draft model)
    // that is not a regular file when looked at now, without waiting on it.
    std::optional<UnusableFile> unusable_file() const;
    std::string summary() const;
    std::uint64_t file_bytes() const;
};

// The last component of a path when it is an ordinary name, else "file".
std::string file_label(const std::filesystem::path& path);

struct ModelSettingsView {
    std::uint32_t ctx_size = 0;
    std::int32_t gpu_layers = -1;  // -1: not set
    bool flash_attn = false;
    CacheKind cache_type = CacheKind::f16;
    std::optional<std::uint32_t> threads;
    SpecKind spec = SpecKind::off;
    bool storage_streaming = false;

    json::Value to_json() const;
    static json::Parsed<ModelSettingsView> from_json(const json::Value& value);
};

namespace quick_wins {
// Off unless the embedded lab report shows n-gram faster on every host.
SpecMode shipped_default_spec_mode();
SpecMode default_from_lab_report(std::string_view report_text);
}  // namespace quick_wins

}  // namespace tolvar::engine
