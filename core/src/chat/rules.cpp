#include "chat/rules.h"

#include "assistants/records.h"
#include "chat/records.h"
#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "text.h"

namespace tolvar::chat {

// Named, not anonymous: a unity build joins this file with its neighbours.
namespace rule_data {

using records::ColumnRule;
using records::Rule;
using records::max_label_chars;

constexpr auto title = static_cast<std::int64_t>(max_title_chars);
constexpr auto model_ref = static_cast<std::int64_t>(max_model_ref_chars);
constexpr auto label = static_cast<std::int64_t>(max_label_chars);
constexpr auto list = static_cast<std::int64_t>(records::max_list_json_bytes);
constexpr auto params = static_cast<std::int64_t>(records::max_params_json_bytes);

std::optional<CoreError> folder(std::string_view value) {
    if (auto f = normalize_folder(value); !f) return std::move(f).error();
    return std::nullopt;
}

std::optional<CoreError> tag(std::string_view value) {
    auto t = normalize_tag(value);
    if (!t) return std::move(t).error();
    if (!*t) return CoreError(errors::InvalidChatOperation{"a tag needs a name"});
    return std::nullopt;
}

constexpr std::string_view roles[] = {"system", "user", "assistant", "tool"};
constexpr std::string_view forks[] = {"edit", "regenerate"};

constexpr ColumnRule thread_columns[] = {
    {"id", Rule::Id},
    // Shown in the chat list and the window's title, as every name is.
    {"title", Rule::Line, title},
    {"assistant_id", Rule::Id},
    {"model_ref", Rule::Line, model_ref},
    {"created_at", Rule::Date},
    {"updated_at", Rule::Date},
    {"pinned", Rule::Flag},
    {"archived", Rule::Flag},
    {"active_leaf_id", Rule::Id},
    {"summary", Rule::Chars, static_cast<std::int64_t>(records::max_summary_chars)},
    {"summary_through_id", Rule::Id},
    {"private", Rule::Flag},
    {"params_json", Rule::Custom, params, 0, {},
     [](std::string_view v) { return assistants::stored_params_refusal("thread", v); }, true},
    {"folder", Rule::Custom, label, 0, {}, folder},
};

constexpr ColumnRule message_columns[] = {
    {"n", Rule::Int, INT64_MAX, 1},
    {"id", Rule::Id},
    {"thread_id", Rule::Id},
    {"parent_id", Rule::Id},
    {"role", Rule::OneOf, 0, 0, roles},
    {"content", Rule::Chars, static_cast<std::int64_t>(max_message_chars)},
    {"reasoning", Rule::Chars, static_cast<std::int64_t>(records::max_reasoning_chars)},
    {"attachments_json", Rule::JsonArray, list},
    {"model_ref", Rule::Line, model_ref},
    {"tokens_in", Rule::Int, records::max_count},
    {"tokens_out", Rule::Int, records::max_count},
    {"tps", Rule::Real, 0, 0, {}, nullptr, false, records::max_rate},
    {"finish", Rule::Line, label},
    {"created_at", Rule::Date},
    {"memory_refs_json", Rule::JsonArray, list},
    {"withheld_from_context", Rule::Flag},
    {"no_covering_memory", Rule::Flag},
    {"model_label", Rule::Line, label},
    {"notice_kind", Rule::Line, label},
    {"notice_text", Rule::Chars, static_cast<std::int64_t>(records::max_notice_chars)},
    {"compare_answer", Rule::Flag},
    {"ttft_ms", Rule::Int, records::max_duration_ms},
    {"load_ms", Rule::Int, records::max_duration_ms},
    {"document_sources_json", Rule::JsonArray, list},
    {"authored_parent_id", Rule::Id},
    {"fork", Rule::OneOf, 0, 0, forks},
    {"thinking_ms", Rule::Int, records::max_duration_ms},
    {"memories_available", Rule::Int, records::max_count},
};

constexpr ColumnRule thread_tag_columns[] = {
    {"thread_id", Rule::Id},
    {"tag", Rule::Custom, label, 0, {}, tag},
    {"tag_key", Rule::Custom, label, 0, {}, tag},
    {"created_at", Rule::Date},
};

std::optional<std::string> tag_key_is_tag(const records::Column& column) {
    auto t = column("tag"), key = column("tag_key");
    if (!t || !key || !t->text() || !key->text()) return std::nullopt;
    if (text::lower(*t->text()) != *key->text()) return "tag_key is not the tag in lower case";
    return std::nullopt;
}

}  // namespace rule_data

const records::Table thread_rules{"thread", rule_data::thread_columns};
const records::Table message_rules{"message", rule_data::message_columns};
const records::Table thread_tag_rules{"thread_tag", rule_data::thread_tag_columns, rule_data::tag_key_is_tag};

}  // namespace tolvar::chat
