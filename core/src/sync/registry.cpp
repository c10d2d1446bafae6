/*
 * Declares which tables sync and, for each, how its columns are treated, which rows are sent, how
 * a deletion travels and what kind of key it has. The list is built once and then only read;
 * lookups by table, column or announced lane walk it from the start. A column belongs to the key,
 * is fixed at insert, sits in a lane or is derived, and a column in none of these is unknown to
 * sync. The remaining functions answer which settings sync and give the enum values their names.
 */
#include "sync/registry.h"

namespace tolvar::sync::registry {

namespace {

using enum KeyKind;
using enum RowFilter;
using enum DeleteRule;

// Entries are filled by position: name, key, insert-only columns, lanes, derived columns, row
// filter, delete rule and key kind. An empty {} therefore has to stay, as in `thread_tag`, which
// has neither lanes nor derived columns. Columns in one lane share one stamp and are settled
// together: in `commitment`, `due_date` and `repeat` go as a pair, while `note` can come from
// another device. Moving a column between lanes changes what can be overwritten along with it. A
// third item in a lane is the name it is announced by.
std::vector<TableSpec> build_tables() {
    return {
        {"thread", {"id"}, {"created_at", "private"},
         {{"meta", {"title", "assistant_id", "model_ref", "params_json"}}, {"flags", {"pinned", "archived"}}},
         {"updated_at", "active_leaf_id", "summary", "summary_through_id", "folder"}, NotPrivate, Tombstone, Uuid},
        {"message", {"id"}, {"thread_id", "authored_parent_id", "role", "created_at", "fork"},
         {{"body", {"content", "reasoning", "finish", "tokens_in", "tokens_out", "tps", "ttft_ms", "load_ms",
                    "thinking_ms", "model_ref", "model_label", "notice_kind", "notice_text", "document_sources_json"}},
          {"refs", {"memory_refs_json", "no_covering_memory", "memories_available"}},
          {"files", {"attachments_json"}},
          {"ctx", {"withheld_from_context"}},
          {"cmp", {"compare_answer"}}},
         {"parent_id", "n"}, FinishedReplyOnly, Tombstone, Uuid},
        {"thread_tag", {"thread_id", "tag_key"}, {"tag", "created_at"}, {}, {}, EveryRow, Tombstone, Natural},
        {"assistant", {"id"}, {"builtin", "created_at"},
         {{"def", {"name", "avatar", "system_prompt", "default_model_ref", "params_json", "tools_json",
                   "memory_enabled"}}},
         {"updated_at"}, EveryRow, Tombstone, Uuid},
        {"source_document", {"id"}, {"content_hash", "origin", "corpus_class", "ingested_at"},
         {{"state", {"sensitivity", "state"}}}, {}, EveryRow, TerminalRow, Uuid},
        // A passage is named by its document, place and words; one an older
        // build made under a random id is the same passage as the one a
        // device builds from the same file now.
        {"document_passage", {"id"}, {"source_document_id", "ordinal", "text", "char_start", "char_end", "created_at"},
         {}, {"n"}, EveryRow, Tombstone, Uuid, {"source_document_id", "ordinal", "text"}},
        {"extraction_run", {"id"}, {"source_document_id", "extractor_version", "model_id", "run_at"},
         {{"status", {"status", "ended_at", "candidates_written", "quarantined_written", "dropped_count"}}}, {},
         FinishedRunOnly, None, Uuid},
        {"candidate", {"id"}, {"extraction_run_id", "source_document_id", "source_span", "kind", "released_from_candidate_id"},
         {{"state", {"state", "proposed_content", "accepted_content", "resolved_by", "resolved_at"}}}, {}, EveryRow,
         TerminalRow, Uuid},
        {"memory", {"id"}, {"kind", "created_at", "recorded_at", "valid_from", "source"},
         {{"state", {"status", "use_in_answers", "valid_to", "superseded_by"}}, {"current", {"current_version_id"}}},
         {}, EveryRow, TerminalRow, Uuid},
        {"memory_version", {"id"},
         {"memory_id", "supersedes_version_id", "effective_from", "created_at"},
         // Where a version came from is linked to its source after it is made;
         // its reference first, as of one stamp over two origins the one naming
         // a source wins.
         {{"content", {"content"}}, {"origin", {"origin_ref", "origin_kind"}, "memory_version.origin"}}, {"retired_at"}, EveryRow, TerminalRow,
         Uuid},
        {"correction_event", {"id"}, {"memory_id", "prior_version_id", "actor", "occurred_at"},
         {{"reason", {"reason"}}}, {}, EveryRow, TerminalRow, Uuid},
        {"commitment", {"id"}, {"origin", "recorded_at", "series_id"},
         {{"text", {"what", "to_whom"}}, {"due", {"due_date", "repeat"}}, {"status", {"status", "merged_into"}}, {"note", {"note"}},
          {"direction", {"direction"}, "commitment.direction"}},
         {}, EveryRow, TerminalRow, Uuid},
        {"commitment_history", {"id"}, {"commitment_id", "field", "changed_by", "changed_at"},
         {{"val", {"old_value", "new_value"}}}, {}, EveryRow, TerminalRow, Uuid},
        {"relies_on", {"id"}, {"commitment_id", "memory_version_id", "created_at"},
         {{"status", {"status", "retired_at"}}}, {}, EveryRow, None, Uuid},
        {"commitment_suggestion", {"id"}, {"message_id", "ordinal", "created_at"},
         {{"state", {"state", "commitment_id", "sentence", "what", "to_whom", "due_date", "decided_at"}}}, {},
         EveryRow, Tombstone, Uuid, {"message_id", "ordinal"}},
        {"person_alias", {"alias_key"}, {"alias", "created_at"}, {{"canon", {"canonical"}}}, {}, EveryRow, Tombstone,
         Natural},
        {"consequence_item", {"correction_id", "commitment_id"}, {},
         {{"decision", {"decision", "not_related", "decided_at"}}}, {}, EveryRow, None, Natural},
        {"correction_affected_commitment", {"correction_id", "commitment_id"}, {}, {}, {}, EveryRow, None, Natural},
        // A table added after builds that sync were out, whose one lane is
        // announced: a build that does not name it is sent none of its rows.
        {"correction_unchecked_commitment", {"correction_id", "commitment_id"}, {},
         {{"cause", {"cause"}, "correction_unchecked_commitment"}}, {}, EveryRow, None, Natural},
        {"setting", {"key"}, {}, {{"value", {"value_json"}}}, {"updated_at"}, EveryRow, Tombstone, Natural},
    };
}

// Exact, case-sensitive match. An empty list holds nothing, so a table without a class of columns
// needs no special case.
bool holds(const std::vector<std::string_view>& list, std::string_view column) {
    for (auto c : list)
        if (c == column) return true;
    return false;
}

}  // namespace

// Built on the first call, which C++ makes safe across threads, and never changed afterwards. The
// pointers that table() gives out, such as the one an incoming row carries, rely on this list
// staying in place.
const std::vector<TableSpec>& tables() {
    static const std::vector<TableSpec> list = build_tables();
    return list;
}

// Null for a name that is not listed, which callers have to test before use, as column_class does.
const TableSpec* table(std::string_view name) {
    for (const auto& spec : tables())
        if (spec.name == name) return &spec;
    return nullptr;
}

// Lanes without an announced name are skipped. With the list above this gives
// `memory_version.origin`, `commitment.direction` and `correction_unchecked_commitment`, in table
// order.
std::vector<std::string_view> announced_lanes() {
    std::vector<std::string_view> out;
    for (const auto& spec : tables())
        for (const auto& lane : spec.lanes)
            if (!lane.announced.empty()) out.push_back(lane.announced);
    return out;
}

// Gives the lane's name only for a lane column: `repeat` of `commitment` is Lane with "due", while
// `folder` of `thread` is Derived with an empty name. No value comes back both for a table that
// does not sync and for a column its entry does not list, so a caller that must tell these apart
// has to ask table() first.
std::optional<ColumnClass> column_class(std::string_view table_name, std::string_view column) {
    const auto* spec = table(table_name);
    if (!spec) return std::nullopt;
    if (holds(spec->key, column)) return ColumnClass{ColumnClass::Key, {}};
    if (holds(spec->insert_only, column)) return ColumnClass{ColumnClass::InsertOnly, {}};
    for (const auto& lane : spec->lanes)
        if (holds(lane.columns, column)) return ColumnClass{ColumnClass::Lane, lane.name};
    if (holds(spec->derived, column)) return ColumnClass{ColumnClass::Derived, {}};
    return std::nullopt;
}

// The `setting` table's row filter is EveryRow, so the filter does not tell synced settings from
// local ones; this list of keys does. A new setting answers false until it is added here.
bool synced_setting(std::string_view key) {
    return key == "language" || key == "quick_prompts" || key == "memory_capture" || key == "interview" ||
           key == "memory_recency_ranking";
}

// Any kind other than Uuid is named Natural, so a third kind would need its own branch.
std::string_view key_kind_name(KeyKind kind) { return kind == Uuid ? "Uuid" : "Natural"; }

// There is no default case, so a compiler that checks enum switches can point out a filter added
// without a name. The empty string is reached only by a value that no case lists.
std::string_view row_filter_name(RowFilter filter) {
    switch (filter) {
        case EveryRow: return "EveryRow";
        case FinishedReplyOnly: return "FinishedReplyOnly";
        case FinishedRunOnly: return "FinishedRunOnly";
        case NotPrivate: return "NotPrivate";
    }
    return "";
}

// "None" is the name of a real rule, held by tables such as `relies_on`; it is not the empty
// string that a value outside the cases gives.
std::string_view delete_rule_name(DeleteRule rule) {
    switch (rule) {
        case Tombstone: return "Tombstone";
        case TerminalRow: return "TerminalRow";
        case None: return "None";
    }
    return "";
}

}  // namespace tolvar::sync::registry
