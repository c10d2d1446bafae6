// The chat module's row records: Role, Message and Thread, and the readers
// that turn one result row into each.
//
// One rule: every message query selects message_columns, in that order, and
// every thread query the sixteen-expression list of chat::thread_store; the
// readers read by position and refuse a column of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistants/records.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "records/checks.h"

namespace tolvar::chat {

enum class Role : std::uint8_t { system, user, assistant, tool };

// The longest texts the chat store keeps, in characters: a message (about as
// much as the largest context window holds), a chat's title and a model
// reference. Longer ones are refused as TooLong, not stored and not cut.
inline constexpr std::size_t max_message_chars = 400'000;
inline constexpr std::size_t max_title_chars = records::max_name_chars;
inline constexpr std::size_t max_model_ref_chars = records::max_model_ref_chars;

std::string_view role_text(Role role);
std::optional<Role> role_from_text(std::string_view text);

struct Message {
    std::string id;
    std::string thread_id;
    std::optional<std::string> parent_id;
    Role role = Role::user;
    std::string content;
    std::optional<std::string> reasoning;
    std::string attachments_json = "[]";
    std::optional<std::string> model_ref;
    std::optional<std::int64_t> tokens_in;
    std::optional<std::int64_t> tokens_out;
    std::optional<double> tps;
    std::optional<std::string> finish;
    std::string created_at;
    std::string memory_refs_json = "[]";
    std::optional<std::string> model_label;
    std::optional<std::string> notice_kind;
    std::optional<std::string> notice_text;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> load_ms;
    std::string document_sources_json = "[]";
    std::optional<std::uint64_t> thinking_ms;
    std::optional<std::int64_t> memories_available;
};

struct Thread {
    std::string id;
    std::string title;
    std::optional<std::string> assistant_id;
    std::optional<std::string> model_ref;
    std::string created_at;
    std::string updated_at;
    bool pinned = false;
    bool archived = false;
    bool private_ = false;
    std::optional<std::string> active_leaf_id;
    std::optional<std::string> summary;
    std::optional<std::string> summary_through_id;
    std::optional<assistants::GenerationParams> params;
    std::optional<std::string> folder;
    std::vector<std::string> tags;  // ascending byte order
    std::optional<std::string> preview;
};

inline constexpr std::string_view message_columns =
    "id, thread_id, parent_id, role, content, reasoning, attachments_json, model_ref, tokens_in, tokens_out, tps, "
    "finish, created_at, memory_refs_json, model_label, notice_kind, notice_text, ttft_ms, load_ms, "
    "document_sources_json, thinking_ms, memories_available";

// A column of the wrong type, a negative count read into an unsigned field or
// an unknown role fails as StorageFailure.
Result<Message> message_from_row(const db::Statement& row);
// Flags are 1 or not; params_json that does not parse reads as no parameters;
// the U+001F-joined tags are split and sorted by byte order.
Result<Thread> thread_from_row(const db::Statement& row);

// One member per field, snake_case, absent values as null, members in
// ascending key order; the three _json members are strings holding the
// stored text; a non-finite tps is null.
json::Value to_json(const Thread& thread);
json::Value to_json(const Message& message);
json::Value to_json(Role role);
// Exactly the four texts.
json::Parsed<Role> read_role(const json::Value& value);

}  // namespace tolvar::chat
