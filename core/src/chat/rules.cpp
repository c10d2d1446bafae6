#include "chat/rules.h"

#include <fmt/format.h>

#include "assistants/records.h"
#include "chat/attachments.h"
#include "chat/memory_bridge.h"
#include "chat/records.h"
#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "memory/document_search.h"
#include "text.h"
#include "utf8.h"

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

CoreError list_refusal(std::string_view column, std::size_t at, std::string_view why) {
    return CoreError(errors::InvalidChatOperation{fmt::format("{}: entry {} {}", column, at + 1, why)});
}

// A message's list column: a JSON array whose every entry reads back as its
// reader's record, carries no field its kind does not write, and passes
// `entry`'s own rule.
template <typename T>
std::optional<CoreError> each_entry(std::string_view column, std::string_view text,
                                    json::Parsed<T> (*read)(const json::Value&),
                                    std::optional<std::string> (*entry)(const T&)) {
    auto value = json::parse(text);
    if (!value || !value->is_array())
        return CoreError(errors::InvalidChatOperation{fmt::format("{} must be a JSON array", column)});
    for (std::size_t i = 0; i < value->size(); ++i) {
        const auto& item = (*value)[i];
        auto record = read(item);
        if (!record) return list_refusal(column, i, "is not a record of its kind");
        if (item.is_object()) {
            const auto written = to_json(*record);
            for (const auto& [key, field] : item.items())
                if (!written.contains(key)) return list_refusal(column, i, fmt::format("holds a field {} its kind does not have", key));
        }
        if (auto why = entry(*record)) return list_refusal(column, i, *why);
    }
    return std::nullopt;
}

std::optional<std::string> memory_ref_refusal(const memory_bridge::MemoryRef& ref) {
    if (!records::is_uuid(ref.memory_id)) return "names no memory id";
    // The write takes a snippet of at most 160 characters of the memory's
    // text, its white space joined; a snippet that form leaves as it is.
    if (!utf8::is_valid(ref.snippet) || memory_bridge::snippet(ref.snippet) != ref.snippet)
        return "has a snippet no answer here would show";
    return std::nullopt;
}

std::optional<std::string> document_source_refusal(const ::tolvar::memory::document_search::DocumentSource& s) {
    // Memories, documents and their passages are all named by UUIDs here.
    if (!records::is_uuid(s.passage_id) || !records::is_uuid(s.document_id)) return "names no passage or document id";
    // The name is its document's, which a line of shown text holds.
    if (s.file_name.empty() || !utf8::is_valid(s.file_name) || utf8::has_unshown(s.file_name))
        return "has a file name that is not shown as it is";
    // The name is its document's origin, the quote its passage's text and the
    // range its passage's: each within the bound its own record keeps.
    if (utf8::char_count(s.file_name) > records::max_label_chars) return "has a file name longer than a document's";
    if (!utf8::is_valid(s.quote)) return "has a quote that is not text";
    if (utf8::char_count(s.quote) > records::max_passage_chars) return "has a quote longer than a passage";
    if (s.char_end > static_cast<std::uint64_t>(records::max_count)) return "ends past any passage's end";
    if (s.char_start > s.char_end) return "ends before it starts";
    return std::nullopt;
}

std::optional<CoreError> attachments(std::string_view v) {
    return each_entry<StoredAttachment>("attachments_json", v, read_stored_attachment, stored_attachment_refusal);
}
std::optional<CoreError> memory_refs(std::string_view v) {
    return each_entry<memory_bridge::MemoryRef>("memory_refs_json", v, memory_bridge::read_memory_ref, memory_ref_refusal);
}
std::optional<CoreError> document_sources(std::string_view v) {
    return each_entry<::tolvar::memory::document_search::DocumentSource>("document_sources_json", v, ::tolvar::memory::document_search::read_document_source,
                                                                document_source_refusal);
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
    {"attachments_json", Rule::Custom, list, 0, {}, attachments, true},
    {"model_ref", Rule::Line, model_ref},
    {"tokens_in", Rule::Int, records::max_count},
    {"tokens_out", Rule::Int, records::max_count},
    {"tps", Rule::Real, 0, 0, {}, nullptr, false, records::max_rate},
    {"finish", Rule::Line, label},
    {"created_at", Rule::Date},
    {"memory_refs_json", Rule::Custom, list, 0, {}, memory_refs, true},
    {"withheld_from_context", Rule::Flag},
    {"no_covering_memory", Rule::Flag},
    {"model_label", Rule::Line, label},
    {"notice_kind", Rule::Line, label},
    {"notice_text", Rule::Chars, static_cast<std::int64_t>(records::max_notice_chars)},
    {"compare_answer", Rule::Flag},
    {"ttft_ms", Rule::Int, records::max_duration_ms},
    {"load_ms", Rule::Int, records::max_duration_ms},
    {"document_sources_json", Rule::Custom, list, 0, {}, document_sources, true},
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
