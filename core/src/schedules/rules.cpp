#include "schedules/rules.h"

namespace tolvar::schedules {

// Named, not anonymous: a unity build joins this file with its neighbours.
namespace rule_data {

using records::ColumnRule;
using records::Rule;

constexpr std::string_view actions[] = {"morning_brief", "what_is_due"};

constexpr ColumnRule columns[] = {
    {"id", Rule::Id},
    {"name", Rule::Line, static_cast<std::int64_t>(records::max_name_chars)},
    {"expression", Rule::Line, static_cast<std::int64_t>(records::max_label_chars)},
    {"action", Rule::OneOf, 0, 0, actions},
    {"enabled", Rule::Flag},
    {"built_in", Rule::Flag},
    {"enabled_at", Rule::Date},
    {"created_at", Rule::Date},
};

}  // namespace rule_data

const records::Table schedule_rules{"schedule", rule_data::columns};

}  // namespace tolvar::schedules
