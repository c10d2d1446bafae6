/*
 * Builds the table of rules that judges a row of the setting table: one rule for each of three
 * columns, and setter_refusal for what a single column cannot show, whether the value suits its
 * key.
 */
#include "settings/rules.h"

#include "settings/store.h"

namespace tolvar::settings {

// Named, not anonymous: a unity build joins this file with its neighbours.
namespace rule_data {

using records::ColumnRule;
using records::Rule;

constexpr ColumnRule columns[] = {
    {"key", Rule::Word, static_cast<std::int64_t>(records::max_word_chars)},
    {"value_json", Rule::Json, static_cast<std::int64_t>(max_value_json_bytes)},
    {"updated_at", Rule::Date},
};

std::optional<std::string> setter_refusal(const records::Column& column) {
    auto key = column("key");
    auto value = column("value_json");
    // Without value text there is nothing to hold to the key's rules, so this check raises no
    // objection of its own.
    if (!value || !value->text()) return std::nullopt;
    const std::string_view name = key && key->text() ? *key->text() : std::string_view();
    if (auto checked = check_stored_value(name, *value->text()); !checked) return checked.error().message();
    return std::nullopt;
}

}  // namespace rule_data

const records::Table setting_rules{"setting", rule_data::columns, rule_data::setter_refusal};

}  // namespace tolvar::settings
