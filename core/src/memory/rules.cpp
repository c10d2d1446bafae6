/*
 * Holds the column rules that records::check applies to each memory table, two row checks that
 * compare columns with each other, and the two ways text is treated under those rules. Text a
 * person types goes through check_typed, which refuses it and changes nothing. Text already stored
 * goes through shown_form, which picks the columns that may change, and shown_in, which works out
 * the new value. The whole-database pass and the single-value call share both helpers, so a value
 * is changed in the same way by either route.
 */
#include "memory/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "sync/peers.h"
#include "sync/registry.h"
#include "utf8.h"

namespace tolvar::memory {

// Named, not anonymous: a unity build joins this file with its neighbours.
namespace rule_data {

using records::ColumnRule;
using records::Rule;

constexpr auto label = static_cast<std::int64_t>(records::max_label_chars);
constexpr auto word = static_cast<std::int64_t>(records::max_word_chars);
constexpr auto content = static_cast<std::int64_t>(records::max_memory_chars);
constexpr auto count = records::max_count;

constexpr std::string_view corpus_classes[] = {"synthetic", "adversarial", "personal"};
constexpr std::string_view document_states[] = {"ingested", "quarantined", "deleted"};
constexpr std::string_view run_states[] = {"started", "completed", "failed"};
constexpr std::string_view candidate_states[] = {"pending", "accepted", "rejected", "quarantined"};
// Used for candidate.kind and memory.kind alike, so a word added for one is admitted in the other.
constexpr std::string_view kinds[] = {"preference", "assertion", "sourced_fact"};
constexpr std::string_view memory_states[] = {"active", "expired", "deleted"};
// Used for memory.source and memory_version.origin_kind. origin_names_its_kind compares against
// these spellings literally, so a renamed word has to change there too.
constexpr std::string_view origin_kinds[] = {"extraction", "user_correction", "user_entry", "merge"};
constexpr std::string_view source_classes[] = {"chat", "note", "document"};

// The rule a hash that is not empty is held to. It stands apart from the table's own entry because
// that entry is Custom and calls content_hash, which needs a plain Word rule to hand on.
constexpr ColumnRule content_hash_word{"content_hash", Rule::Word, 128};

// Empty once its document is forgotten; the record's check holds it to that.
std::optional<CoreError> content_hash(std::string_view value) {
    if (value.empty()) return std::nullopt;
    if (auto why = records::refusal(content_hash_word, records::Cell(value), 0))
        return CoreError(errors::DocumentReadFailed{std::move(*why)});
    return std::nullopt;
}

// A forgotten document alone holds an empty hash or name.
std::optional<std::string> emptied_only_retired(const records::Column& column) {
    // A state that is absent or not text counts as not retired, so an empty hash or name in such a
    // row is still refused.
    const auto state = column("state");
    const bool retired = state && state->text() && *state->text() == "deleted";
    if (retired) return std::nullopt;
    // Only a text of length zero is refused; a column that is absent or holds no text passes this
    // check. The hash is looked at first, so it is the one named when both are empty.
    for (std::string_view c : {"content_hash", "origin"})
        if (auto v = column(c); v && v->text() && v->text()->empty())
            return fmt::format("{} is empty on a document that is not forgotten", c);
    return std::nullopt;
}

// The 128 for content_hash is also written in content_hash_word, which is the bound the function
// applies, so the two have to change together.
constexpr ColumnRule source_document_columns[] = {
    {"id", Rule::Id},
    {"content_hash", Rule::Custom, 128, 0, {}, content_hash},
    {"origin", Rule::Line, label},  // the document's name
    {"corpus_class", Rule::OneOf, 0, 0, corpus_classes},
    {"sensitivity", Rule::Word, word},
    {"state", Rule::OneOf, 0, 0, document_states},
    {"ingested_at", Rule::Date},
};

constexpr ColumnRule document_passage_columns[] = {
    {"n", Rule::Int, INT64_MAX, 1},
    {"id", Rule::Id},
    {"source_document_id", Rule::Id},
    {"ordinal", Rule::Int, count},
    {"text", Rule::Chars, static_cast<std::int64_t>(records::max_passage_chars)},
    {"created_at", Rule::Date},
    {"char_start", Rule::Int, count},
    {"char_end", Rule::Int, count},
};

constexpr ColumnRule extraction_run_columns[] = {
    {"id", Rule::Id},
    {"source_document_id", Rule::Id},
    {"extractor_version", Rule::Line, label},
    {"model_id", Rule::Line, label},
    {"run_at", Rule::Date},
    {"status", Rule::OneOf, 0, 0, run_states},
    {"ended_at", Rule::Date},
    {"candidates_written", Rule::Int, count},
    {"quarantined_written", Rule::Int, count},
    {"dropped_count", Rule::Int, count},
};

// Proposed and accepted wording have the same rule and bound as memory_version.content, so a
// wording that fits here also fits the version made from it.
constexpr ColumnRule candidate_columns[] = {
    {"id", Rule::Id},
    {"extraction_run_id", Rule::Id},
    {"source_document_id", Rule::Id},
    {"source_span", Rule::Word, word},  // start:end
    {"proposed_content", Rule::Paragraph, content},
    {"accepted_content", Rule::Paragraph, content},
    {"released_from_candidate_id", Rule::Id},
    {"state", Rule::OneOf, 0, 0, candidate_states},
    {"resolved_by", Rule::Word, word},
    {"resolved_at", Rule::Date},
    {"kind", Rule::OneOf, 0, 0, kinds},
};

constexpr ColumnRule memory_columns[] = {
    {"id", Rule::Id},
    {"kind", Rule::OneOf, 0, 0, kinds},
    {"status", Rule::OneOf, 0, 0, memory_states},
    {"current_version_id", Rule::Id},
    {"created_at", Rule::Date},
    {"use_in_answers", Rule::Flag},
    {"valid_from", Rule::Date},  // no later than when it was made
    {"valid_to", Rule::Time},    // a fact may be known to end ahead
    {"recorded_at", Rule::Date},
    {"superseded_by", Rule::Id},
    {"source", Rule::OneOf, 0, 0, origin_kinds},
    {"source_class", Rule::OneOf, 0, 0, source_classes},
    {"has_content", Rule::Flag},
};

// origin_ref is held only to a length here, because what it may hold depends on origin_kind. The
// row check origin_names_its_kind adds that part.
constexpr ColumnRule memory_version_columns[] = {
    {"id", Rule::Id},
    {"memory_id", Rule::Id},
    {"content", Rule::Paragraph, content},
    {"origin_kind", Rule::OneOf, 0, 0, origin_kinds},
    {"origin_ref", Rule::Chars, label},
    {"supersedes_version_id", Rule::Id},
    {"effective_from", Rule::Date},
    {"created_at", Rule::Date},
    {"retired_at", Rule::Date},
};

constexpr ColumnRule correction_event_columns[] = {
    {"id", Rule::Id},
    {"memory_id", Rule::Id},
    {"prior_version_id", Rule::Id},
    {"actor", Rule::Line, label},
    {"reason", Rule::Paragraph, static_cast<std::int64_t>(records::max_note_chars)},
    {"occurred_at", Rule::Date},
};

// Where a version came from names a row of its kind, when it names one:
// the candidate it was taken from, or the correction that made it; a typed
// one names none.
std::optional<std::string> origin_names_its_kind(const records::Column& column) {
    // A row without an origin_kind or without an origin_ref passes, since there is then nothing to
    // compare.
    const auto kind = column("origin_kind");
    const auto ref = column("origin_ref");
    const auto* named = ref ? ref->text() : nullptr;
    if (!kind || !kind->text() || !named) return std::nullopt;
    if (*kind->text() == "user_entry")
        return fmt::format("origin_ref names {} on a version typed by the person, which comes from no other row", *named);
    // Only the form of the id is tested, not that the row it names exists. With origin_kind
    // "extraction" and origin_ref "abc" the refusal speaks of a candidate; with "user_correction"
    // it speaks of a correction. A "merge" version passes with any reference.
    if ((*kind->text() == "extraction" || *kind->text() == "user_correction") && !records::is_uuid(*named))
        return fmt::format("origin_ref does not name the {} a version of origin {} comes from",
                           *kind->text() == "extraction" ? "candidate" : "correction", *kind->text());
    return std::nullopt;
}

}  // namespace rule_data

// The header's extern declarations give these const tables one address across the program.
// shown_tables and stored_text_shown identify a table by that address, so a copy would not be
// recognised.
const records::Table source_document_rules{"source_document", rule_data::source_document_columns,
                                           rule_data::emptied_only_retired};
const records::Table document_passage_rules{"document_passage", rule_data::document_passage_columns};
const records::Table extraction_run_rules{"extraction_run", rule_data::extraction_run_columns};
const records::Table candidate_rules{"candidate", rule_data::candidate_columns};
const records::Table memory_rules{"memory", rule_data::memory_columns};
const records::Table memory_version_rules{"memory_version", rule_data::memory_version_columns,
                                          rule_data::origin_names_its_kind};
const records::Table correction_event_rules{"correction_event", rule_data::correction_event_columns};

// For "origin", a file name such as "taxes.pdf" becomes empty, while a value starting with "chat
// message " comes back whole. The prefixes match by exact case and include their trailing space.
// An emptied value passes emptied_only_retired only in a row whose state is "deleted", so the
// state has to change along with it.
std::string retired_document_value(std::string_view column, std::string_view value) {
    if (column == "content_hash") return {};
    if (column != "origin") return std::string(value);
    for (auto said : said_origin_prefixes)
        if (value.starts_with(said)) return std::string(value);
    return {};
}

Result<> check_typed(std::string_view content, std::optional<std::string_view> reason) {
    // Read once, so the wording and the reason are checked against the same moment.
    const auto now = sync::wall_now_ms();
    const auto held = [&](const records::Table& table, std::string_view column, std::string_view text,
                          std::size_t max) -> Result<> {
        // The callback drops the column and the reason it is given and answers with the bound and
        // the length in characters, not bytes.
        auto checked = records::check(table, {{column, text}}, now, [&](std::string_view, std::string) {
            return CoreError(errors::TooLong{max, utf8::char_count(text)});
        });
        // A hidden character is said as itself; any other refusal keeps the
        // figures of the bound the screens have always said.
        if (checked || checked.error().is<errors::UnshownCharacters>()) return checked;
        return std::unexpected(CoreError(errors::TooLong{max, utf8::char_count(text)}));
    };
    // The wording comes first, so its error is the one returned when both texts would be refused.
    // A reason that was not given is not checked, which differs from giving an empty one.
    TRY(held(memory_version_rules, "content", content, records::max_memory_chars));
    if (reason) TRY(held(correction_event_rules, "reason", *reason, records::max_note_chars));
    return {};
}

// Named, as rule_data is, for the unity build.
namespace shown_rule {

// The tables whose text is older than the shown-text rule.
const records::Table* const shown_tables[] = {&candidate_rules, &memory_version_rules, &correction_event_rules};

// The form a stored value of this column is made shown in, or none where it
// stays as written: a column set once, at insert, stays as the peers hold
// it, since a change of it here would be refused there as a different value.
std::optional<utf8::Form> shown_form(const records::Table& table, const records::ColumnRule& rule) {
    // Ids, dates, flags, fixed words and Chars columns such as origin_ref stop here. Only running
    // text has a form to be shown in: a paragraph for wordings and reasons, a name for single
    // lines such as actor.
    if (rule.rule != records::Rule::Paragraph && rule.rule != records::Rule::Line) return std::nullopt;
    // A column the registry does not know is treated like one that is not a lane and is left
    // alone.
    auto synced = sync::registry::column_class(table.name, rule.column);
    if (!synced || synced->kind != sync::registry::ColumnClass::Lane) return std::nullopt;
    return rule.rule == records::Rule::Paragraph ? utf8::Form::paragraph : utf8::Form::name;
}

// None means "leave the stored value", whatever the cause. Validity is tested first, so the two
// calls after it are only given valid UTF-8. The test for an empty result keeps a value made up
// wholly of hidden characters from being replaced by nothing.
std::optional<std::string> shown_in(std::string_view value, utf8::Form form) {
    if (!utf8::is_valid(value) || !utf8::has_unshown(value, form)) return std::nullopt;
    auto shown = utf8::shown(value, form);
    if (shown.empty()) return std::nullopt;
    return shown;
}

}  // namespace shown_rule

std::optional<std::string> stored_text_shown(const records::Table& table, std::string_view column,
                                             std::string_view value) {
    using namespace shown_rule;
    // Compares addresses, not names: the table passed in has to be one of the rule objects above.
    if (std::find(std::begin(shown_tables), std::end(shown_tables), &table) == std::end(shown_tables))
        return std::nullopt;
    // A column the table has no rule for gives a null rule, and so no change.
    const auto* rule = table.rule(column);
    const auto form = rule ? shown_form(table, *rule) : std::nullopt;
    return form ? shown_in(value, *form) : std::nullopt;
}

// Goes column by column through the three tables, reading a whole column and then writing back the
// values that change. It opens no transaction itself, so unless the caller holds one, an error
// part way leaves the earlier updates in place.
Result<std::size_t> make_stored_text_shown(db::Connection& conn) {
    using namespace shown_rule;
    std::size_t changed = 0;
    for (const auto* table : shown_tables)
        for (const auto& rule : table->columns) {
            const auto form = shown_form(*table, rule);
            if (!form) continue;
            // Changes are gathered first and written once the SELECT has finished, because SQLite
            // does not define whether a running SELECT sees rows updated under it. The memory
            // needed grows with the values that change, not with the table.
            std::vector<std::pair<std::int64_t, std::string>> mended;
            // Only registry and rule names reach the SQL text.
            auto read = conn.for_each(
                fmt::format("SELECT rowid, {0} FROM {1} WHERE {0} IS NOT NULL", rule.column, table->name),
                [&](db::Statement& s) {
                    if (auto shown = shown_in(s.text(1), *form)) mended.emplace_back(s.int64(0), std::move(*shown));
                });
            if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
            for (const auto& [rowid, text] : mended) {
                auto written = conn.execute(fmt::format("UPDATE {} SET {} = ?2 WHERE rowid = ?1", table->name, rule.column),
                                            rowid, text);
                if (!written) return std::unexpected(CoreError::from_sqlite(written.error()));
            }
            // Counts values, not rows: a row changed in two columns adds two.
            changed += mended.size();
        }
    return changed;
}

}  // namespace tolvar::memory
