// The assistant record and its sampling parameters, as the chat stores and
// views read them. Only the records and their JSON live here for now; the
// assistant store that writes them comes with the personal records.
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

// Only the set fields, under their own names; a 32-bit value is widened to
// double precision exactly (0.7f is 0.699999988079071).
json::Value to_json(const GenerationParams& params);
json::Parsed<GenerationParams> read_generation_params(const json::Value& value);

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
};

}  // namespace tolvar::assistants
