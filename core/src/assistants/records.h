// The assistant record and its sampling parameters: the stored JSON form of
// the parameters (column params_json of assistant and thread) and the
// assistant as the core reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "json.h"

namespace tolvar::assistants {

// An assistant's or a thread's own sampling parameters; no seed.
struct GenerationParams {
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<float> min_p;
    std::optional<float> repeat_penalty;
    std::optional<std::uint32_t> max_tokens;

    bool any_set() const { return temperature || top_p || top_k || min_p || repeat_penalty || max_tokens; }
    // The first value out of range as InvalidSetting {owner "." field}; top_k is free.
    Result<> check(std::string_view owner) const;
    friend bool operator==(const GenerationParams&, const GenerationParams&) = default;
};

// Only the set fields, under their own names in the stored order; a float as
// the shortest number that reads back as the same 32-bit value (0.7f is 0.7,
// never its widened 0.699999988079071).
json::Value to_json(const GenerationParams& params);
// Every key optional, null as unset, other keys ignored; top_k and max_tokens
// whole numbers in 0..2^32-1 written without fraction or exponent.
json::Parsed<GenerationParams> read_generation_params(const json::Value& value);

// The column text: compact, "{}" with nothing set.
std::string stored_params(const GenerationParams& params);
// The column text read back; a key given twice is refused.
json::Parsed<GenerationParams> read_stored_params(std::string_view text);
// The stored text's refusal as the editors of `owner`'s parameters refuse
// it, or nothing when they would take it.
std::optional<CoreError> stored_params_refusal(std::string_view owner, std::string_view text);

struct Assistant {
    std::string id;
    std::string name;
    std::string avatar;
    std::string system_prompt;
    std::optional<std::string> default_model_ref;
    GenerationParams params;
    std::vector<std::string> tools_allowed;
    bool memory_enabled = true;
    bool builtin = false;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const Assistant&, const Assistant&) = default;
};

// What create and update take: no id, no built-in mark.
struct AssistantDraft {
    std::string name;
    std::string avatar;
    std::string system_prompt;
    std::vector<std::string> tools_allowed;
    std::optional<std::string> default_model_ref;
    GenerationParams params;
    bool memory_enabled = true;
};

}  // namespace tolvar::assistants
