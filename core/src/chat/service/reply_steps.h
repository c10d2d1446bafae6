// The store steps of a reply: what the reply worker and the end of a turn
// read and write, each run as one closure on the shared connection.
//
// One rule: each step commits its statements as it goes; a failing
// statement ends the step and leaves the earlier ones written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistants/records.h"
#include "chat/context.h"
#include "chat/memory_bridge.h"
#include "chat/model_ref.h"
#include "chat/records.h"
#include "chat/stream_batcher.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"
#include "settings/records.h"
#include "skills/turn.h"

namespace tolvar::chat::service {

struct TurnAssistant {
    std::string id;
    std::string name;
    std::string instructions;
    std::optional<std::string> default_model_ref;
    assistants::GenerationParams params;
    bool memory_enabled = true;
    bool builtin = false;
    std::vector<std::string> tools_allowed;
};

struct TurnBasics {
    Thread thread;
    std::optional<TurnAssistant> assistant;
    settings::PrivacySettings privacy;
    std::optional<std::string> default_model;
};

// The thread, its assistant, the privacy record and "default_model"; any
// failing read fails the step (a missing assistant is UnknownAssistant, a
// stored row that does not read StorageFailure).
Result<TurnBasics> load_turn_basics(db::Connection& conn, std::string_view thread_id);

// The model of the chat's next turn when the person picks none for it: the
// chat's own, else its assistant's, else the default model.
std::optional<ModelRefView> chat_model(const TurnBasics& basics);

// The skill of the thread's assistant ("tolvar" without one) that the
// message needs, its tools cut to the assistant's own list (a built-in
// assistant has none).
Result<std::optional<skills::TurnSkill>> load_turn_skills(db::Connection& conn,
                                                          const std::optional<TurnAssistant>& assistant,
                                                          std::string_view text);

// The reply's model; the thread adopts it only when it had none and the
// send named none.
Result<> record_reply_model(db::Connection& conn, std::string_view thread_id, std::string_view reply_id,
                            std::string_view model_ref, bool thread_may_adopt);

// The previous and the new model when the last reply on the path was
// written by another one.
Result<std::optional<std::pair<ModelRefView, ModelRefView>>> find_model_switch(db::Connection& conn,
                                                                               std::string_view user_message_id,
                                                                               std::string_view model_ref);

// The memory refs and the count chosen from; never a usage row in a private chat.
Result<> store_reply_memories(db::Connection& conn, std::string_view reply_id,
                              const memory_bridge::MemoryContext& context);
// The same, and the usage of the memories the answer used, unless the chat is private.
Result<> store_reply_memories(db::Connection& conn, std::string_view reply_id, std::string_view question,
                              const memory_bridge::MemoryContext& context, const std::vector<std::string>& used_ids,
                              bool private_chat);

Result<> store_reasoning_as_content(db::Connection& conn, std::string_view reply_id, std::string_view text);
// The reply's notice: answered here instead of on the chat server, or the
// house's computers asleep.
Result<> note_answered_on_device(db::Connection& conn, std::string_view reply_id, std::string_view text);
Result<> note_house_asleep(db::Connection& conn, std::string_view reply_id, std::string_view text);
// The cited passages as their JSON array.
Result<> store_document_sources(db::Connection& conn, std::string_view reply_id, std::string_view sources_json);
Result<> clear_reply_usage(db::Connection& conn, std::string_view reply_id);
// A failed reply keeps the text that had arrived, finished as "error".
Result<> flush_reply_as_error(db::Connection& conn, StreamBatcher batcher);
// The same, and then the reply loses its text when a memory it used was
// forgotten while it was written: the Forget's sweep ran before the text was
// stored. A failed finish leaves the redaction undone.
Result<> flush_reply_as_error_and_redact(db::Connection& conn, StreamBatcher batcher, std::string_view reply_id);

// True when the user message holds at least one attachment; a list that
// cannot be read holds none.
Result<bool> check_has_attachments(db::Connection& conn, std::string_view message_id);
// The reply's stored text as it stands.
Result<std::string> read_reply_content(db::Connection& conn, std::string_view reply_id);

// The user message's stored attachments; a list that cannot be read is empty.
Result<json::Value> read_message_attachments(db::Connection& conn, std::string_view message_id);
// Marks each noted attachment (by name) with its fit; a list that cannot be
// read is left as stored, since writing "[]" back would erase it.
Result<> record_attachment_fit(db::Connection& conn, std::string_view message_id,
                               const std::vector<AttachmentFit>& fits);

}  // namespace tolvar::chat::service
