// chat::view: the records the front end receives for chat — one per thread,
// message, attachment, assistant and set of sampling parameters — and
// iso_to_millis, the one conversion of stored times to milliseconds.
//
// One rule: a view is a plain value written with its keys in declaration
// order; an absent value is null with its key present, except the few keys
// marked "omitted". Stored lists that are damaged read as empty, and single
// elements that do not read are left out, so one bad citation never hides a
// message. Readers (for command arguments and stored attachment lists) take
// an object or an array in key order and refuse with serde-style texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistants/records.h"
#include "chat/memory_bridge.h"
#include "chat/message_store.h"
#include "chat/model_ref.h"
#include "chat/records.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "memory/document_search.h"

namespace tolvar::chat {

// Stored ISO 8601 UTC text to milliseconds since the epoch; 0 when unreadable.
std::int64_t iso_to_millis(std::string_view text);

// (previous, current) when the model changed between two answers and both parse.
std::optional<std::pair<ModelRefView, ModelRefView>> model_switch(std::optional<std::string_view> previous,
                                                                  std::string_view current);

// How a file reached the prompt when not whole: cut, none of it, its text
// unreadable; for a picture to a model that does not see it, its words in
// its place or nothing of it.
// over_count: a picture past the most one question sends, that number in
// kept_percent.
enum class FitKind : std::uint8_t { cut, none, unreadable, words, left_out, over_count };

struct AttachmentView {
    std::string id;
    std::string kind;
    std::string name;
    std::uint64_t bytes = 0;
    std::string mime;
    std::optional<FitKind> fit_kind;        // omitted when absent
    std::optional<std::uint8_t> kept_percent;  // omitted when absent
    // Its file is not in the attachments folder (a restored backup keeps
    // the record, not the file); set on views sent out, never stored.
    bool missing = false;  // omitted when false
    friend bool operator==(const AttachmentView&, const AttachmentView&) = default;
};

struct NoticeView {
    std::string kind;
    std::string text;
    friend bool operator==(const NoticeView&, const NoticeView&) = default;
};

struct GenerationParamsView {
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;
    std::optional<float> min_p;
    std::optional<float> repeat_penalty;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint64_t> seed;

    static GenerationParamsView from(const assistants::GenerationParams& params);  // seed none
    friend bool operator==(const GenerationParamsView&, const GenerationParamsView&) = default;
};

struct ThreadView {
    std::string id;
    std::string title;
    std::optional<std::string> assistant_id;
    std::optional<ModelRefView> model_ref;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool pinned = false;
    bool archived = false;
    std::optional<std::string> active_leaf_id;
    std::vector<std::string> tags;
    bool private_ = false;
    std::optional<std::string> folder;
    std::optional<GenerationParamsView> params;
    std::optional<std::string> preview;

    static ThreadView from(const Thread& thread);
};

struct MessageView {
    std::string id;
    std::string thread_id;
    std::optional<std::string> parent_id;
    Role role = Role::user;
    std::string content;
    std::optional<std::string> reasoning;
    std::vector<AttachmentView> attachments;
    std::optional<ModelRefView> model_ref;
    std::optional<NoticeView> notice;
    std::optional<std::int64_t> tokens_in;
    std::optional<std::int64_t> tokens_out;
    std::optional<double> tps;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> load_ms;
    std::optional<std::uint64_t> thinking_ms;
    std::optional<std::int64_t> memories_available;
    std::optional<std::string> finish;
    std::int64_t created_at = 0;
    std::vector<memory_bridge::MemoryRef> memory_refs;
    std::vector<memory::document_search::DocumentSource> document_sources;
    bool from_model = false;
    bool offer_remember = false;
    std::uint64_t sibling_index = 0;  // 0-based
    std::uint64_t sibling_count = 1;
    std::optional<ModelRefView> switched_from;

    // Pure; offer_remember stays false.
    static MessageView from_parts(const Message& message, std::uint64_t sibling_index, std::uint64_t sibling_count,
                                  std::optional<ModelRefView> switched_from);
    // Reads the message's version and its no-covering-memory flag.
    static Result<MessageView> build_with(db::Connection& conn, const Message& message,
                                          std::optional<ModelRefView> switched_from);
    // Also finds the previous answer's model on the branch.
    static Result<MessageView> build(db::Connection& conn, const Message& message);
};

// The views of a shown path, paired position by position with the callers'
// model switches; a message missing from meta shows version 0 of 1, and
// only a model reply that ended with "stop" and carries the no-covering
// mark offers "remember this".
std::vector<MessageView> message_views(const std::vector<Message>& path,
                                       const std::vector<std::optional<ModelRefView>>& switches,
                                       const std::unordered_map<std::string, ViewMeta>& meta);

// The views of the thread's active branch, root first, from one pass of
// thread_view_meta rather than queries per message.
Result<std::vector<MessageView>> active_branch_views(db::Connection& conn, std::string_view thread_id);

// One page of the same views: the newest `limit` messages of the active
// branch above `before` (a message the caller already shows), or ending at
// the branch's tip without one; each shows as it does in the whole branch.
// Reads the page, one message above it and, for the model switch of its
// first answer, up to the nearest answer above with a model.
Result<std::vector<MessageView>> branch_page_views(db::Connection& conn, std::string_view thread_id,
                                                   std::size_t limit, std::optional<std::string_view> before);

struct AssistantView {
    std::string id;
    std::string name;
    std::string emoji;
    std::string system_prompt;
    std::optional<ModelRefView> model_ref;
    GenerationParamsView params;
    bool memory = true;
    std::vector<std::string> tools_allowed;
    bool built_in = false;

    static AssistantView from(const assistants::Assistant& assistant);
};

std::string_view fit_kind_name(FitKind kind);

// The stored form of a view's values; the seed is not stored.
assistants::GenerationParams to_params(const GenerationParamsView& view);
// What a save of the view writes: the model as "provider/model" (label
// dropped), the seed and the built-in mark not kept.
assistants::AssistantDraft to_draft(const AssistantView& view);

json::Value to_json(const AttachmentView& view);
json::Value to_json(const NoticeView& view);
json::Value to_json(const GenerationParamsView& view);
json::Value to_json(const ThreadView& view);
json::Value to_json(const MessageView& view);
json::Value to_json(const AssistantView& view);

json::Parsed<FitKind> read_fit_kind(const json::Value& value);
json::Parsed<AttachmentView> read_attachment_view(const json::Value& value);
json::Parsed<GenerationParamsView> read_generation_params_view(const json::Value& value);

// A page the front end fetched and sends along with a message.
struct PageSource {
    std::string url;
    std::string title;
    std::string text;
};

// An object with the three members, or an array of exactly three strings.
json::Parsed<PageSource> read_page_source(const json::Value& value);
json::Parsed<std::vector<PageSource>> read_page_sources(const json::Value& value);
json::Parsed<AssistantView> read_assistant_view(const json::Value& value);

}  // namespace tolvar::chat
