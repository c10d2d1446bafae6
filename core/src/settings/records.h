// The records settings keep as JSON objects, with their stored forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"
#include "settings/enums.h"

namespace tolvar::settings {

// The main window's last geometry.
struct WindowState {
    // A default-built state has no size, and window_rule in store.cpp refuses a zero width or
    // height, so both must be set before saving.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Signed, so a position left of or above the origin can be kept.
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool maximized = false;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

struct ReplyPreset {
    std::string id;
    std::string name;
    std::string instruction;

    // Trimmed id, name and instruction non-empty; name ≤ 64 characters with
    // nothing a shown name never carries; instruction ≤ 2000 characters.
    static bool is_readable(const ReplyPreset& preset);
    friend bool operator==(const ReplyPreset&, const ReplyPreset&) = default;
};

// The defaulted comparison looks at path too, so two modes of kind off with different paths
// compare unequal.
struct SpecMode {
    enum class Kind { off, n_gram, draft_model };
    Kind kind = Kind::off;
    std::string path;  // draft_model only
    friend bool operator==(const SpecMode&, const SpecMode&) = default;
};

struct ModelSettings {
    // Zero is a starting value only: the store takes 256 to 1048576, so a record left at its
    // defaults is refused.
    std::uint32_t ctx_size = 0;
    // -1 stands for all layers; the store refuses anything lower.
    std::int32_t n_gpu_layers = 0;
    bool flash_attn = false;
    CacheKind cache_type_k = CacheKind::f16;
    CacheKind cache_type_v = CacheKind::f16;
    // Empty means no count was chosen. The store refuses 0, so absence cannot be written as zero.
    std::optional<std::uint32_t> threads;
    SpecMode spec_mode;
    bool storage_streaming = false;
    friend bool operator==(const ModelSettings&, const ModelSettings&) = default;
};

// These defaults answer for a missing row only; in a damaged record each member that does not read
// is turned off instead.
struct PrivacySettings {
    bool memory_in_chats = true;
    bool auto_titles = true;
    friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

struct LocalServerSettings {
    bool enabled = false;
    std::uint16_t port = 1337;
    friend bool operator==(const LocalServerSettings&, const LocalServerSettings&) = default;
};

json::Value to_json(const WindowState& state);
json::Parsed<WindowState> read_window_state(const json::Value& value);
json::Value to_json(const ReplyPreset& preset);  // members id, instruction, name
json::Value to_json(const SpecMode& mode);
json::Parsed<SpecMode> read_spec_mode(const json::Value& value);
json::Value to_json(const ModelSettings& settings);
json::Parsed<ModelSettings> read_model_settings(const json::Value& value);
json::Value to_json(const PrivacySettings& privacy);
json::Parsed<PrivacySettings> read_privacy(const json::Value& value);
json::Value to_json(const LocalServerSettings& server);
json::Parsed<LocalServerSettings> read_local_server(const json::Value& value);

}  // namespace tolvar::settings
