#include "ledger/rules.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

#include "json.h"
#include "ledger/recurrence.h"
#include "ledger/shared.h"
#include "text.h"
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

// The note list as the ledger writes it: a JSON array of entries, each a
// note ({"added_at", "text"}, with "by" for the assistant's) or an undo
// marker ({"added_at", "undoes"}). Every field is held to the rule of a
// column of its kind: the stamp to the stored time form and not a day
// ahead, and no two notes of one list share a stamp (a marker names its
// note by stamp and author), where a marker may share a note's, as an undo
// and a note made apart on two devices just after a note from a clock ahead
// do; the text to one note's bound, not blank; the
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
    if (records::too_far_ahead(*ms, now_ms)) return note_field(fmt::format("{} {} is in the future", what, *text));
    return std::nullopt;
}

bool known_author(const json::Value& by) {
    if (!by.is_string()) return false;
    for (auto a : note_authors)
        if (by.get_ref<const std::string&>() == a) return true;
    return false;
}

// What keeps one entry of a list of `size` entries from the rule, or nothing;
// `stamps` holds the stamps of the notes before it and takes a note's.
std::optional<CoreError> note_entry(const json::Value& entry, std::size_t size, std::set<std::string, std::less<>>& stamps,
                                    std::int64_t now_ms) {
    if (!entry.is_object()) return note_field("each note must be a JSON object");
    for (const auto& [key, _] : entry.items())
        if (key != "added_at" && key != "by" && key != "text" && key != "undoes")
            return note_field(fmt::format("a note has no field {}", key));
    auto at = entry.find("added_at");
    if (at == entry.end()) return note_field("each note must have its added_at");
    if (auto bad = note_stamp(*at, now_ms, "a note's added_at")) return bad;
    auto text = entry.find("text");
    auto undoes = entry.find("undoes");
    auto by = entry.find("by");
    if (text != entry.end()) {
        if (stamps.contains(at->get_ref<const std::string&>()))
            return note_field(fmt::format("two notes share the stamp {}", at->get<std::string>()));
        if (undoes != entry.end()) return note_field("a note cannot also undo one");
        if (!text->is_string()) return note_field("a note's text must be a text");
        const auto& t = text->get_ref<const std::string&>();
        if (is_blank(t)) return note_field("a note's text is empty");
        if (!records::within(t, records::max_note_chars))
            return CoreError(errors::TooLong{records::max_note_chars, utf8::char_count(t), "note"});
        if (by != entry.end() && !known_author(*by)) return note_field("a note's author is not one the ledger knows");
        stamps.insert(at->get<std::string>());
        return std::nullopt;
    }
    if (undoes == entry.end()) return note_field("each note must have a text or undo one");
    if (by != entry.end()) return note_field("an undo has no author of its own");
    // A marker written before markers named their note by stamp holds
    // the note's index.
    if (undoes->is_number_integer()) {
        if (undoes->is_number_unsigned() ? undoes->get<std::uint64_t>() >= size
                                         : undoes->get<std::int64_t>() < 0 ||
                                               undoes->get<std::int64_t>() >= static_cast<std::int64_t>(size))
            return note_field("an undo names no note of its list");
        return std::nullopt;
    }
    if (!undoes->is_object() || undoes->size() != 2 || !undoes->contains("added_at") || !undoes->contains("by"))
        return note_field("an undo must name its note by added_at and by");
    if (auto bad = note_stamp((*undoes)["added_at"], now_ms, "an undo's added_at")) return bad;
    if (!known_author((*undoes)["by"])) return note_field("an undo names a note by an author the ledger knows none of");
    // Its own stamp names no note: the marker would undo nothing, yet its
    // stamp's note could still be undone by it once a list it joins holds one.
    if ((*undoes)["added_at"] == *at) return note_field("an undo names its own stamp, which is no note's");
    return std::nullopt;
}

std::optional<CoreError> note_list(std::string_view value, std::int64_t now_ms) {
    auto parsed = json::parse(value);
    if (!parsed || !parsed->is_array()) return note_field("note must be a JSON array of notes");
    std::set<std::string, std::less<>> stamps;
    for (const auto& entry : *parsed)
        if (auto bad = note_entry(entry, parsed->size(), stamps, now_ms)) return bad;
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
    {"note", Rule::Custom, static_cast<std::int64_t>(records::max_note_list_bytes), 0, {}, nullptr, true, 0, note_list},
    {"repeat", Rule::Custom, word, 0, {}, repeat},
    {"series_id", Rule::Id},
    {"merged_into", Rule::Id},
    {"direction", Rule::OneOf, 0, 0, directions},
};

// What the ledger's own writes put in a change: the fields an edit, a status
// change, a direction change and the note operations name, and who made it.
constexpr std::string_view history_fields[] = {"what",   "to_whom", "due_date",     "status",
                                               "direction", "note", "note_dropped", "note_undone"};
constexpr std::string_view history_authors[] = {"person", "assistant", "ledger"};

constexpr ColumnRule commitment_history_columns[] = {
    {"id", Rule::Id},
    {"commitment_id", Rule::Id},
    {"field", Rule::OneOf, 0, 0, history_fields},
    {"old_value", Rule::Chars, note},
    {"new_value", Rule::Chars, note},
    {"changed_by", Rule::OneOf, 0, 0, history_authors},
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
    // Full lower-casing can lengthen a name, never past four bytes a byte.
    {"alias_key", Rule::Line, 4 * name},
};

// The key is the alias as people are grouped: a row keyed otherwise would
// be a second record of one spelling on a device that keys it right.
std::optional<std::string> alias_key_is_alias(const records::Column& column) {
    auto alias = column("alias"), key = column("alias_key");
    if (!alias || !key || !alias->text() || !key->text()) return std::nullopt;
    if (text::name_key(*alias->text()) != *key->text()) return "alias_key is not the alias's name key";
    return std::nullopt;
}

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

constexpr std::string_view unchecked_causes[] = {"earlier_version_kept"};

constexpr ColumnRule correction_unchecked_commitment_columns[] = {
    {"correction_id", Rule::Id},
    {"commitment_id", Rule::Id},
    {"cause", Rule::OneOf, 0, 0, unchecked_causes},
};

}  // namespace rule_data

const records::Table commitment_rules{"commitment", rule_data::commitment_columns};
const records::Table commitment_history_rules{"commitment_history", rule_data::commitment_history_columns};
const records::Table relies_on_rules{"relies_on", rule_data::relies_on_columns};
const records::Table commitment_suggestion_rules{"commitment_suggestion", rule_data::commitment_suggestion_columns};
const records::Table person_alias_rules{"person_alias", rule_data::person_alias_columns, rule_data::alias_key_is_alias};
const records::Table consequence_item_rules{"consequence_item", rule_data::consequence_item_columns};
const records::Table correction_affected_commitment_rules{"correction_affected_commitment",
                                                          rule_data::correction_affected_commitment_columns};
const records::Table correction_unchecked_commitment_rules{"correction_unchecked_commitment",
                                                           rule_data::correction_unchecked_commitment_columns};

NoteListRepair keep_valid_notes(const json::Value& list, std::int64_t now_ms) {
    NoteListRepair out;
    out.kept = json::Value::array();
    if (!list.is_array()) {
        if (!list.is_null()) out.dropped.push_back(list);
        return out;
    }
    // Each entry is held to the rule alone, in the order written, so the
    // first of two notes sharing a stamp stays; an old marker that names
    // its note by index follows its note, or goes with it.
    const std::size_t size = list.size();
    std::vector<bool> keep(size, false);
    std::vector<std::int64_t> target(size, -1);
    std::set<std::string, std::less<>> stamps;
    for (std::size_t i = 0; i < size; ++i) {
        const auto& entry = list[i];
        if (rule_data::note_entry(entry, size, stamps, now_ms)) continue;
        if (auto undoes = entry.find("undoes"); undoes != entry.end() && undoes->is_number_integer()) {
            const auto at = static_cast<std::size_t>(undoes->get<std::int64_t>());
            if (at >= i || !keep[at]) continue;
            target[i] = static_cast<std::int64_t>(at);
        }
        keep[i] = true;
    }
    // A list past its bound, as an older build could store it, keeps its
    // earliest entries by stamp and then author, the rule a merge applies.
    // The bytes counted are those written, or more: an index renumbered
    // only gets shorter.
    std::vector<std::size_t> bytes(size, 0);
    std::size_t total = 2;
    std::size_t count = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (keep[i]) {
            bytes[i] = json::dump(json::sorted_members(list[i])).size();
            total += bytes[i] + (count++ ? 1 : 0);
        }
    auto order = [&](std::size_t k) {
        const auto& e = list[k];
        auto by = e.find("by");
        return std::pair{e["added_at"].get<std::string>(),
                         by != e.end() && by->is_string() ? by->get<std::string>() : std::string()};
    };
    while (total > records::max_note_list_bytes && count > 0) {
        std::optional<std::size_t> latest;
        for (std::size_t k = 0; k < size; ++k)
            if (keep[k] && (!latest || order(*latest) < order(k))) latest = k;
        for (std::size_t k = 0; k < size; ++k)
            if (keep[k] && (k == *latest || target[k] == static_cast<std::int64_t>(*latest))) {
                keep[k] = false;
                total -= std::min(total, bytes[k] + (--count ? 1 : 0));
            }
    }
    std::vector<std::int64_t> moved_to(size, -1);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!keep[i]) {
            out.dropped.push_back(list[i]);
            continue;
        }
        json::Value entry = list[i];
        if (target[i] >= 0) entry["undoes"] = moved_to[static_cast<std::size_t>(target[i])];
        out.kept.push_back(std::move(entry));
        moved_to[i] = next++;
    }
    return out;
}

}  // namespace tolvar::ledger
