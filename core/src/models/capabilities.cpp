/*
 * Infers what a model supports by searching its chat template and GGUF metadata for known marker
 * strings, without running the model. detect_gguf_capabilities passes the embedded template to
 * detect_template_capabilities for reasoning, effort levels and tools, then sets vision from the
 * projector flag and the metadata keys. to_json and read_capabilities convert the result to and
 * from JSON with the same keys. Markers are matched as plain text and no template is parsed or
 * rendered.
 */
#include "models/capabilities.h"

#include <algorithm>

#include <fmt/format.h>

#include "core_error.h"
#include "utf8.h"
#include "models/text.h"

namespace tolvar::models {

namespace {

using text::lower;
using text::blank;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Only ASCII letters, digits and the underscore count, whatever the locale; a byte of a multi-byte
// character ends a word.
bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whole word "tools" inside one template block.
bool block_names_tools(std::string_view block) {
    // A hit inside a longer name, such as "mytools" or "tools_list", fails a boundary test and the
    // search moves on by one byte.
    for (std::size_t at = block.find("tools"); at != std::string_view::npos; at = block.find("tools", at + 1)) {
        const bool before = at == 0 || !is_word_byte(block[at - 1]);
        const bool after = at + 5 >= block.size() || !is_word_byte(block[at + 5]);
        if (before && after) return true;
    }
    return false;
}

// Looks only inside {% %} and {{ }}, so "{% if tools %}" counts while the word "tools" in the
// literal prompt text does not.
bool template_blocks_name_tools(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
        const auto statement = text.find("{%", from);
        const auto expression = text.find("{{", from);
        // npos is the largest size_t, so min picks whichever opener comes first, and gives npos
        // only when both are absent.
        const auto open = std::min(statement, expression);
        if (open == std::string_view::npos) return false;
        const std::string_view closer = open == statement ? "%}" : "}}";
        const auto close = text.find(closer, open + 2);
        // A block that is never closed ends the scan, and its contents are not judged.
        if (close == std::string_view::npos) return false;
        if (block_names_tools(text.substr(open + 2, close - open - 2))) return true;
        from = close + 2;
    }
}

// Widens [start, end) outwards to whole UTF-8 characters.
std::string_view window(std::string_view text, std::size_t start, std::size_t end) {
    // UTF-8 continuation bytes have the form 10xxxxxx. If start falls on the second byte of a
    // two-byte character it moves back one, and end moves forward in the same way, so no character
    // is cut.
    auto continuation = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    while (start > 0 && continuation(start)) --start;
    while (end < text.size() && continuation(end)) ++end;
    return text.substr(start, end - start);
}

}  // namespace

json::Value to_json(const DetectedCapabilities& c) {
    json::Value v = json::Value::object();
    v["vision"] = c.vision;
    v["reasoning"] = c.reasoning;
    v["thinkingSwitch"] = c.thinking_switch;
    v["tools"] = c.tools;
    // Left out when empty; read_capabilities reads a missing key as an empty list, so the value
    // survives the round trip.
    if (!c.reasoning_effort_levels.empty()) v["reasoningEffortLevels"] = c.reasoning_effort_levels;
    return v;
}

// Absent flags read as false, so an object with only some of the keys is accepted. Level names are
// kept as given and not compared with effort_level_names.
json::Parsed<DetectedCapabilities> read_capabilities(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct DetectedCapabilities"));
    DetectedCapabilities c;
    c.vision = TRY(json::optional_bool(v, "vision")).value_or(false);
    c.reasoning = TRY(json::optional_bool(v, "reasoning")).value_or(false);
    c.thinking_switch = TRY(json::optional_bool(v, "thinkingSwitch")).value_or(false);
    c.tools = TRY(json::optional_bool(v, "tools")).value_or(false);
    if (auto it = v.find("reasoningEffortLevels"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence"));
        for (const auto& level : *it) {
            if (!level.is_string()) return std::unexpected(json::invalid_type(level, "a string"));
            c.reasoning_effort_levels.push_back(level.get<std::string>());
        }
    }
    return c;
}

bool has_gguf_vision_keys(const GgufMetadata& metadata) {
    for (const auto& [key, value] : metadata.entries) {
        const std::string k = lower(key);
        // This key is judged by its value: a false flag proves nothing, so the loop goes on to
        // other keys. The keys tested below count by their presence alone.
        if (k == "clip.has_vision_encoder") {
            if (auto b = std::get_if<GgufBool>(&value); b && b->value) return true;
            continue;
        }
        // The leading dot lets a key match behind an architecture prefix, as in
        // "qwen2vl.vision.block_count"; the starts_with tests cover keys without one.
        if (k.starts_with("clip.vision.") || k.starts_with("vision.") || contains_any(k, {".vision.", ".mm_projector", ".vision_tower"}) ||
            k.ends_with(".projector_type")) {
            return true;
        }
    }
    return false;
}

// The template is lower-cased before the search, so a marker added here must be written in lower
// case or it will never match.
bool has_template_vision_markers(std::string_view chat_template) {
    return contains_any(lower(chat_template),
                        {"<|vision_start|>", "<start_of_image>", "<|image|>", "<|image_pad|>", "<image>", "image_url",
                         "'type'] == 'image'", "\"type\"] == \"image\"", ".type == 'image'", ".type == \"image\""});
}

DetectedCapabilities detect_template_capabilities(std::string_view chat_template) {
    DetectedCapabilities c;
    if (chat_template.empty() || blank(chat_template)) return c;
    const std::string copy = lower(chat_template);
    // These markers show that thinking can be controlled, which implies reasoning, so both flags
    // are set. The markers in the other branch show only that the model reasons, and a template
    // with both kinds keeps the switch.
    if (contains_any(copy, {"enable_thinking", "reasoning_effort", "/no_think", "thinking_budget", "enable_reasoning"})) {
        c.reasoning = c.thinking_switch = true;
    } else if (contains_any(copy, {"<think>", "</think>", "<|thought|>", "<|thought>", "<|channel>thought", "<|channel|>analysis",
                                   "<thought>", "</thought>", "reasoning_content", "/think", "<|begin_of_thought|>",
                                   "<|start_thought|>"})) {
        c.reasoning = true;
    }
    if (copy.find("reasoning_effort") != std::string::npos) {
        // These are views into copy, which must stay alive and unchanged while they are searched.
        std::vector<std::string_view> windows;
        constexpr std::string_view needle = "reasoning_effort";
        for (std::size_t at = copy.find(needle); at != std::string::npos; at = copy.find(needle, at + needle.size())) {
            // Each window runs from 64 bytes before the name to 480 bytes after its start, clamped
            // to the text: a hit at 20 starts at 0, one at 100 at 36. A quoted 'high' elsewhere in
            // the template is therefore not taken for an effort level.
            const std::size_t start = at >= 64 ? at - 64 : 0;
            windows.push_back(window(copy, start, std::min(copy.size(), at + 480)));
        }
        // Looping over the known names on the outside gives the levels in that list's order,
        // however the template orders or repeats them.
        for (std::string_view name : effort_level_names) {
            const std::string single = fmt::format("'{}'", name);
            const std::string dbl = fmt::format("\"{}\"", name);
            if (std::any_of(windows.begin(), windows.end(), [&](std::string_view w) {
                    return w.find(single) != std::string_view::npos || w.find(dbl) != std::string_view::npos;
                })) {
                c.reasoning_effort_levels.emplace_back(name);
            }
        }
    }
    // The block scan gets the original template, not the lower-cased copy, so there the word must
    // be spelled "tools" exactly.
    c.tools = contains_any(copy, {"tool_call", "<|python_tag|>", "builtin_tools"}) || template_blocks_name_tools(chat_template);
    return c;
}

DetectedCapabilities detect_gguf_capabilities(const GgufMetadata& metadata, bool has_projector) {
    DetectedCapabilities c;
    if (const auto* t = metadata.find("tokenizer.chat_template")) {
        if (auto text = std::get_if<GgufText>(t)) c = detect_template_capabilities(text->value);
    }
    // Set after the template step, because that step replaces the whole struct and would wipe an
    // earlier value.
    c.vision = has_projector || has_gguf_vision_keys(metadata);
    return c;
}

IoResult<DetectedCapabilities> read_gguf_capabilities(const std::filesystem::path& path, bool has_projector) {
    auto metadata = TRY(read_gguf_metadata(path));
    return detect_gguf_capabilities(metadata, has_projector);
}

// Requires readable metadata with an architecture entry stored as text; which architecture it
// names is not examined.
IoResult<void> check_projector_gguf(const std::filesystem::path& path) {
    auto metadata = TRY(read_gguf_metadata(path));
    const auto* arch = metadata.find("general.architecture");
    if (!arch || !std::holds_alternative<GgufText>(*arch)) {
        return std::unexpected(IoError{engine::IoErrorKind::invalid_data, "general.architecture is missing", 0});
    }
    return {};
}

}  // namespace tolvar::models
