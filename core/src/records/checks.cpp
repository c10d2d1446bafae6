#include "records/checks.h"

#include <fmt/format.h>

#include <ctime>

#include "assistants/records.h"
#include "chat/records.h"
#include "chat/rows.h"
#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "json.h"
#include "settings/store.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::records {

namespace {

// Why a column is refused; `error` is set where a local writer has its own
// error for it (a text past its bound, a parameter out of range).
struct Refused {
    std::string_view column;
    std::string reason;
    std::optional<CoreError> error = std::nullopt;
};
using Refusal = std::optional<Refused>;

enum class Rule {
    Chars,      // at most `max` characters
    Line,       // at most `max` characters, none that a shown name never carries
    JsonArray,  // a JSON array of at most `max` bytes
    Date,       // not later than a day from now
    Params,     // generation parameters the settings would take
    Strings,    // a JSON array of texts of at most `max` bytes
    Folder,     // as the folder editor takes it
    Tag,        // as the tag editor takes it
};

struct ColumnRule {
    std::string_view table;
    std::string_view column;
    Rule rule;
    std::size_t max = 0;
};

// Every column a record kind's writer bounds. A text column left out takes
// any text; the store's own constraints still hold for it.
constexpr ColumnRule column_rules[] = {
    {"thread", "title", Rule::Chars, chat::max_title_chars},
    {"thread", "model_ref", Rule::Chars, chat::max_model_ref_chars},
    {"thread", "params_json", Rule::Params, max_params_json_bytes},
    {"thread", "summary", Rule::Chars, max_summary_chars},
    {"thread", "folder", Rule::Folder},
    {"thread", "created_at", Rule::Date},
    {"thread", "updated_at", Rule::Date},
    {"message", "content", Rule::Chars, chat::max_message_chars},
    {"message", "reasoning", Rule::Chars, max_reasoning_chars},
    {"message", "attachments_json", Rule::JsonArray, max_list_json_bytes},
    {"message", "memory_refs_json", Rule::JsonArray, max_list_json_bytes},
    {"message", "document_sources_json", Rule::JsonArray, max_list_json_bytes},
    {"message", "model_ref", Rule::Chars, chat::max_model_ref_chars},
    {"message", "model_label", Rule::Line, max_label_chars},
    {"message", "notice_kind", Rule::Line, max_label_chars},
    {"message", "notice_text", Rule::Chars, max_notice_chars},
    {"message", "finish", Rule::Line, max_label_chars},
    {"message", "created_at", Rule::Date},
    {"thread_tag", "tag", Rule::Tag},
    {"thread_tag", "tag_key", Rule::Tag},
    {"thread_tag", "created_at", Rule::Date},
    {"assistant", "name", Rule::Line, chat::max_title_chars},
    {"assistant", "avatar", Rule::Line, max_label_chars},
    {"assistant", "system_prompt", Rule::Chars, max_prompt_chars},
    {"assistant", "default_model_ref", Rule::Chars, chat::max_model_ref_chars},
    {"assistant", "params_json", Rule::Params, max_params_json_bytes},
    {"assistant", "tools_json", Rule::Strings, max_tools_json_bytes},
    {"assistant", "created_at", Rule::Date},
    {"assistant", "updated_at", Rule::Date},
    {"source_document", "origin", Rule::Line, max_label_chars},  // the document's name
    {"source_document", "ingested_at", Rule::Date},
    {"document_passage", "text", Rule::Chars, max_passage_chars},
    {"document_passage", "created_at", Rule::Date},
    {"extraction_run", "run_at", Rule::Date},
    {"extraction_run", "ended_at", Rule::Date},
    {"candidate", "proposed_content", Rule::Chars, max_memory_chars},
    {"candidate", "accepted_content", Rule::Chars, max_memory_chars},
    {"candidate", "resolved_at", Rule::Date},
    {"memory", "created_at", Rule::Date},
    {"memory", "recorded_at", Rule::Date},
    {"memory_version", "content", Rule::Chars, max_memory_chars},
    {"memory_version", "origin_ref", Rule::Chars, max_label_chars},
    {"memory_version", "created_at", Rule::Date},
    {"memory_version", "effective_from", Rule::Date},
    {"correction_event", "actor", Rule::Line, max_label_chars},
    {"correction_event", "reason", Rule::Chars, max_note_chars},
    {"correction_event", "occurred_at", Rule::Date},
    {"commitment", "what", Rule::Chars, max_note_chars},
    {"commitment", "to_whom", Rule::Line, chat::max_title_chars},
    {"commitment", "note", Rule::Chars, max_note_chars},
    {"commitment", "recorded_at", Rule::Date},
    {"commitment_history", "old_value", Rule::Chars, max_note_chars},
    {"commitment_history", "new_value", Rule::Chars, max_note_chars},
    {"commitment_history", "changed_at", Rule::Date},
    {"relies_on", "created_at", Rule::Date},
    {"relies_on", "retired_at", Rule::Date},
    {"commitment_suggestion", "sentence", Rule::Chars, max_note_chars},
    {"commitment_suggestion", "what", Rule::Chars, max_note_chars},
    {"commitment_suggestion", "to_whom", Rule::Line, chat::max_title_chars},
    {"commitment_suggestion", "created_at", Rule::Date},
    {"commitment_suggestion", "decided_at", Rule::Date},
    {"person_alias", "alias", Rule::Line, chat::max_title_chars},
    {"person_alias", "canonical", Rule::Line, chat::max_title_chars},
    {"person_alias", "created_at", Rule::Date},
    {"consequence_item", "decided_at", Rule::Date},
    {"schedule", "name", Rule::Line, chat::max_title_chars},
    {"schedule", "expression", Rule::Line, max_label_chars},
    {"schedule", "enabled_at", Rule::Date},
    {"schedule", "created_at", Rule::Date},
};

Refusal too_long(std::string_view column, std::size_t max, std::string_view value) {
    return Refused{column, fmt::format("{} is longer than {} characters", column, max),
                   CoreError(errors::TooLong{max, utf8::char_count(value)})};
}

Refusal check_column(std::string_view table, const ColumnRule& r, std::string_view value, std::string_view now) {
    auto refused = [&](std::string reason) -> Refusal { return Refused{r.column, std::move(reason)}; };
    if (!utf8::is_valid(value)) return refused(fmt::format("{} is not UTF-8 text", r.column));
    switch (r.rule) {
        case Rule::Chars:
            if (!chat::rows::within(value, r.max)) return too_long(r.column, r.max, value);
            return std::nullopt;
        case Rule::Line: {
            if (!chat::rows::within(value, r.max)) return too_long(r.column, r.max, value);
            if (utf8::has_unshown(value)) return refused(fmt::format("{} holds a control character", r.column));
            return std::nullopt;
        }
        case Rule::JsonArray:
        case Rule::Strings: {
            if (value.size() > r.max) return refused(fmt::format("{} is larger than {} KB", r.column, r.max / 1024));
            auto parsed = json::parse(value);
            if (!parsed || !parsed->is_array()) return refused(fmt::format("{} must be a JSON array", r.column));
            if (r.rule == Rule::Strings)
                for (const auto& e : *parsed)
                    if (!e.is_string()) return refused(fmt::format("{} must be a list of names", r.column));
            return std::nullopt;
        }
        case Rule::Date: {
            // Only what reads as a date is compared; the app writes ISO texts,
            // which sort as their times do.
            if (value.empty() || value[0] < '0' || value[0] > '9') return std::nullopt;
            if (value > now) return refused(fmt::format("{} {} is in the future", r.column, value));
            return std::nullopt;
        }
        case Rule::Params: {
            if (value.size() > r.max) return refused(fmt::format("{} is larger than {} KB", r.column, r.max / 1024));
            auto params = assistants::read_stored_params(value);
            if (!params) return refused(fmt::format("{}: {}", r.column, params.error().text()));
            // Named by the record kind, as the editors of its parameters name them.
            if (auto checked = params->check(table); !checked)
                return Refused{r.column, checked.error().message(), std::move(checked).error()};
            return std::nullopt;
        }
        case Rule::Folder:
            if (auto folder = chat::normalize_folder(value); !folder)
                return refused(fmt::format("{}: {}", r.column, folder.error().message()));
            return std::nullopt;
        case Rule::Tag: {
            auto tag = chat::normalize_tag(value);
            if (!tag) return refused(fmt::format("{}: {}", r.column, tag.error().message()));
            if (!*tag) return refused(fmt::format("{}: a tag needs a name", r.column));
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string iso_time(std::int64_t ms) {
    std::time_t secs = ms / 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

namespace {

Refusal first_refusal(std::string_view table, const Column& column, std::int64_t now_ms) {
    constexpr std::int64_t day_ms = 86'400'000;
    const std::string now = iso_time(now_ms + day_ms);
    for (const auto& r : column_rules) {
        if (r.table != table) continue;
        auto value = column(r.column);
        if (!value) continue;
        if (auto why = check_column(table, r, *value, now)) return why;
    }
    if (table == "thread_tag") {
        auto tag = column("tag"), key = column("tag_key");
        if (tag && key && text::lower(*tag) != *key) return Refused{"tag_key", "tag_key is not the tag in lower case"};
    }
    if (table == "setting") {
        auto key = column("key");
        auto value = column("value_json");
        if (value)
            if (auto why = setting_refusal(key ? *key : std::string_view(), *value)) return Refused{"value_json", *why};
    }
    return std::nullopt;
}

Column of_fields(Fields fields) {
    return [fields](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [c, v] : fields)
            if (c == name) return v;
        return std::nullopt;
    };
}

}  // namespace

std::optional<std::string> refusal(std::string_view table, const Column& column, std::int64_t now_ms) {
    auto why = first_refusal(table, column, now_ms);
    if (!why) return std::nullopt;
    return std::move(why->reason);
}

std::optional<std::string> refusal(std::string_view table, Fields fields, std::int64_t now_ms) {
    return refusal(table, of_fields(fields), now_ms);
}

Result<> check(std::string_view table, Fields fields, std::int64_t now_ms, const Refuse& refuse) {
    auto why = first_refusal(table, of_fields(fields), now_ms);
    if (!why) return {};
    if (why->error) return std::unexpected(std::move(*why->error));
    return std::unexpected(refuse(why->column, std::move(why->reason)));
}

std::optional<std::string> setting_refusal(std::string_view key, std::string_view value_json) {
    if (auto checked = settings::check_stored_value(key, value_json); !checked) return checked.error().message();
    return std::nullopt;
}

}  // namespace tolvar::records
