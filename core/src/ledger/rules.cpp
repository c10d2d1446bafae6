#include "ledger/rules.h"

#include "json.h"
#include "ledger/recurrence.h"
#include "ledger/shared.h"
#include "utf8.h"

namespace tolvar::ledger {

// Named, not anonymous: a unity build joins this file with its neighbours.
namespace rule_data {

using records::ColumnRule;
using records::Rule;

constexpr auto name = static_cast<std::int64_t>(records::max_name_chars);
constexpr auto label = static_cast<std::int64_t>(records::max_label_chars);
constexpr auto word = static_cast<std::int64_t>(records::max_word_chars);
constexpr auto note = static_cast<std::int64_t>(records::max_note_chars);

// The note list as the ledger writes it: a JSON array of its entries, each
// note's text held to one note's bound; the whole list is held apart, by
// bytes, to its column's bound (the table's), well above one note.
std::optional<CoreError> note_list(std::string_view value) {
    auto parsed = json::parse(value);
    if (!parsed || !parsed->is_array())
        return CoreError(errors::InvalidCommitmentField{"note", "note must be a JSON array of notes"});
    for (const auto& entry : *parsed) {
        if (!entry.is_object())
            return CoreError(errors::InvalidCommitmentField{"note", "each note must be a JSON object"});
        auto text = entry.find("text");
        if (text == entry.end() || !text->is_string()) continue;
        const auto& t = text->get_ref<const std::string&>();
        if (!records::within(t, records::max_note_chars))
            return CoreError(errors::TooLong{records::max_note_chars, utf8::char_count(t), "note"});
    }
    return std::nullopt;
}

std::optional<CoreError> repeat(std::string_view value) {
    if (auto rule = recurrence::parse(value); !rule) return std::move(rule).error();
    return std::nullopt;
}

std::optional<CoreError> due_date(std::string_view value) {
    if (auto day = check_due_date(value); !day) return std::move(day).error();
    return std::nullopt;
}

// A suggestion whose sentence gave no day keeps none.
std::optional<CoreError> suggested_due_date(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return due_date(value);
}

constexpr std::string_view commitment_states[] = {"open", "done", "cancelled", "deleted"};
constexpr std::string_view directions[] = {"i_owe", "owed_to_me"};
constexpr std::string_view link_states[] = {"active",           "superseded-by",       "target-deleted",
                                            "removed-by-person", "rejected-suggestion", "manual"};
constexpr std::string_view suggestion_states[] = {"pending", "approved", "dismissed"};
constexpr std::string_view decisions[] = {"approved", "declined", "deferred", "already_happened"};

constexpr ColumnRule commitment_columns[] = {
    {"id", Rule::Id},
    // Shown on one line wherever it appears, as the person is: no control,
    // direction or zero-width character, whoever writes it.
    {"what", Rule::Line, note},
    {"to_whom", Rule::Line, name},
    {"due_date", Rule::Custom, word, 0, {}, due_date},
    {"status", Rule::OneOf, 0, 0, commitment_states},
    {"origin", Rule::Word, word},
    {"recorded_at", Rule::Date},
    {"note", Rule::Custom, static_cast<std::int64_t>(records::max_note_list_bytes), 0, {}, note_list, true},
    {"repeat", Rule::Custom, word, 0, {}, repeat},
    {"series_id", Rule::Id},
    {"direction", Rule::OneOf, 0, 0, directions},
};

constexpr ColumnRule commitment_history_columns[] = {
    {"id", Rule::Id},
    {"commitment_id", Rule::Id},
    {"field", Rule::Word, word},
    {"old_value", Rule::Chars, note},
    {"new_value", Rule::Chars, note},
    {"changed_by", Rule::Word, word},
    {"changed_at", Rule::Date},
};

constexpr ColumnRule relies_on_columns[] = {
    {"id", Rule::Id},
    {"commitment_id", Rule::Id},
    {"memory_version_id", Rule::Id},
    {"status", Rule::OneOf, 0, 0, link_states},
    {"created_at", Rule::Date},
    {"retired_at", Rule::Date},
};

constexpr ColumnRule commitment_suggestion_columns[] = {
    {"id", Rule::Id},
    {"message_id", Rule::Id},
    {"ordinal", Rule::Int, records::max_count},
    {"sentence", Rule::Chars, note},
    // What an approval would make the commitment's text, under the same rule.
    {"what", Rule::Line, note},
    {"to_whom", Rule::Line, name},
    {"due_date", Rule::Custom, word, 0, {}, suggested_due_date},
    {"state", Rule::OneOf, 0, 0, suggestion_states},
    {"commitment_id", Rule::Id},
    {"created_at", Rule::Date},
    {"decided_at", Rule::Date},
};

constexpr ColumnRule person_alias_columns[] = {
    {"alias", Rule::Line, name},
    {"canonical", Rule::Line, name},
    {"created_at", Rule::Date},
};

constexpr ColumnRule consequence_item_columns[] = {
    {"correction_id", Rule::Id},
    {"commitment_id", Rule::Id},
    {"decision", Rule::OneOf, 0, 0, decisions},
    {"not_related", Rule::Flag},
    {"decided_at", Rule::Date},
};

constexpr ColumnRule correction_affected_commitment_columns[] = {
    {"correction_id", Rule::Id},
    {"commitment_id", Rule::Id},
};

}  // namespace rule_data

const records::Table commitment_rules{"commitment", rule_data::commitment_columns};
const records::Table commitment_history_rules{"commitment_history", rule_data::commitment_history_columns};
const records::Table relies_on_rules{"relies_on", rule_data::relies_on_columns};
const records::Table commitment_suggestion_rules{"commitment_suggestion", rule_data::commitment_suggestion_columns};
const records::Table person_alias_rules{"person_alias", rule_data::person_alias_columns};
const records::Table consequence_item_rules{"consequence_item", rule_data::consequence_item_columns};
const records::Table correction_affected_commitment_rules{"correction_affected_commitment",
                                                          rule_data::correction_affected_commitment_columns};

}  // namespace tolvar::ledger
