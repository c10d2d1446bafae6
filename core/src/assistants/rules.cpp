#include "assistants/rules.h"

#include "assistants/records.h"

namespace tolvar::assistants {

// Named, not anonymous: a unity build joins this file with its neighbours.
namespace rule_data {

using records::ColumnRule;
using records::Rule;

constexpr ColumnRule columns[] = {
    {"id", Rule::Id},
    {"name", Rule::Line, static_cast<std::int64_t>(records::max_name_chars)},
    {"avatar", Rule::Line, static_cast<std::int64_t>(records::max_label_chars)},
    {"system_prompt", Rule::Chars, static_cast<std::int64_t>(records::max_prompt_chars)},
    {"default_model_ref", Rule::Line, static_cast<std::int64_t>(records::max_model_ref_chars)},
    {"params_json", Rule::Custom, static_cast<std::int64_t>(records::max_params_json_bytes), 0, {},
     [](std::string_view v) { return stored_params_refusal("assistant", v); }, true},
    {"tools_json", Rule::Strings, static_cast<std::int64_t>(records::max_tools_json_bytes)},
    {"memory_enabled", Rule::Flag},
    {"builtin", Rule::Flag},
    {"created_at", Rule::Date},
    {"updated_at", Rule::Date},
};

}  // namespace rule_data

const records::Table assistant_rules{"assistant", rule_data::columns};

}  // namespace tolvar::assistants
