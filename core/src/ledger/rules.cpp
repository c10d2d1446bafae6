#include "ledger/rules.h"

#include <fmt/format.h>

#include <set>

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
constexpr std::int64_t apply_day_ms = 86'400'000;  // the clock skew sync allows

// The note list as the ledger writes it: a JSON array of entries, each a
// note ({"added_at", "text"}, with "by" for the assistant's) or an undo
// marker ({"added_at", "undoes"}). Every field is held to the rule of a
// column of its kind: the stamp to the stored time form and not a day
// ahead, and no two entries of one list share a stamp (a marker names its
// note by stamp and author); the text to one note's bound, not blank; the
// author to its set. The whole list is held apart, by bytes, to its
// column's bound (the table's), well above one note.
constexpr std::string_view note_authors[] = {"assistant"};

std::optional<CoreError> note_field(std::string reason) {
    return CoreError(errors::InvalidCommitmentField{"note", std::move(reason)});
}

std::optional<CoreError> note_stamp(const json::Value& at, std::int64_t now_ms, std::string_view what) {
    const auto* text = at.is_string() ? &at.get_ref<const std::string&>() : nullptr;
    const auto ms = text ? records::parse_time(*text) : std::nullopt;
    if (!ms) return note_field(fmt::format("{} must be a time in the form 2026-01-31T09:30:00.000Z", what));
    if (*ms > now_ms + apply_day_ms) return note_field(fmt::format("{} {} is in the future", what, *text));
    return std::nullopt;
}

bool known_author(const json::Value& by) {
    if (!by.is_string()) return false;
    for (auto a : note_authors)
        if (by.get_ref<const std::string&>() == a) return true;
    return false;
}

std::optional<CoreError> note_list(std::string_view value, std::int64_t now_ms) {
    auto parsed = json::parse(value);
    if (!parsed || !parsed->is_array()) return note_field("note must be a JSON array of notes");
    std::set<std::string, std::less<>> stamps;
    for (const auto& entry : *parsed) {
        if (!entry.is_object()) return note_field("each note must be a JSON object");
        for (const auto& [key, _] : entry.items())
            if (key != "added_at" && key != "by" && key != "text" && key != "undoes")
                return note_field(fmt::format("a note has no field {}", key));
        auto at = entry.find("added_at");
        if (at == entry.end()) return note_field("each note must have its added_at");
        if (auto bad = note_stamp(*at, now_ms, "a note's added_at")) return bad;
        if (!stamps.insert(at->get<std::string>()).second)
            return note_field(fmt::format("two notes share the stamp {}", at->get<std::string>()));
        auto text = entry.find("text");
        auto undoes = entry.find("undoes");
        auto by = entry.find("by");
        if (text != entry.end()) {
            if (undoes != entry.end()) return note_field("a note cannot also undo one");
            if (!text->is_string()) return note_field("a note's text must be a text");
            const auto& t = text->get_ref<const std::string&>();
            if (is_blank(t)) return note_field("a note's text is empty");
            if (!records::within(t, records::max_note_chars))
                return CoreError(errors::TooLong{records::max_note_chars, utf8::char_count(t), "note"});
            if (by != entry.end() && !known_author(*by)) return note_field("a note's author is not one the ledger knows");
            continue;
        }
        if (undoes == entry.end()) return note_field("each note must have a text or undo one");
        if (by != entry.end()) return note_field("an undo has no author of its own");
        // A marker written before markers named their note by stamp holds
        // the note's index.
        if (undoes->is_number_integer()) {
            if (undoes->is_number_unsigned() ? undoes->get<std::uint64_t>() >= parsed->size()
                                             : undoes->get<std::int64_t>() < 0 ||
                                                   undoes->get<std::int64_t>() >= static_cast<std::int64_t>(parsed->size()))
                return note_field("an undo names no note of its list");
            continue;
        }
        if (!undoes->is_object() || undoes->size() != 2 || !undoes->contains("added_at") || !undoes->contains("by"))
            return note_field("an undo must name its note by added_at and by");
        if (auto bad = note_stamp((*undoes)["added_at"], now_ms, "an undo's added_at")) return bad;
        if (!known_author((*undoes)["by"])) return note_field("an undo names a note by an author the ledger knows none of");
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
    {"what", Rule::Chars, note},
    {"to_whom", Rule::Line, name},
    {"due_date", Rule::Custom, word, 0, {}, due_date},
    {"status", Rule::OneOf, 0, 0, commitment_states},
    {"origin", Rule::Word, word},
    {"recorded_at", Rule::Date},
    {"note", Rule::Custom, static_cast<std::int64_t>(records::max_note_list_bytes), 0, {}, nullptr, true, 0, note_list},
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
    {"what", Rule::Chars, note},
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
