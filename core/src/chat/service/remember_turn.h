// A remember request in the person's message, handled before the reply is
// routed: the fact is found, secrets and overlong facts are refused, the
// fact is rewritten as a sentence addressed to the person and saved at once,
// linked to the message it came from; the outcome shapes the prompt.
//
// One rule: nothing here fails the turn. Refusals and failures end in a
// rememberNotSaved event; a failed link leaves the memory saved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat/service/finish.h"
#include "chat/service/service.h"
#include "db/sqlite.h"

namespace tolvar::chat::service {

struct RememberSaveOutcome {
    enum class Kind { saved, not_saved, failed };
    Kind kind = Kind::failed;
    std::string memory_id;   // saved
    bool already_saved = false;
    bool replaced = false;
    std::string reason;      // not_saved: "secret", "empty" or "too_long"
    std::string detail;      // failed
};

inline constexpr std::size_t remember_tries = 16;

// Saves the sentence as a memory of the user message, retrying under a new
// request id while an earlier save of it is no longer active, then links a
// fresh memory to the message through a stored copy in source_documents.
// Runs on the caller's connection; an error only when a query of the save
// itself cannot run.
Result<RememberSaveOutcome> remember_in_turn(db::Connection& conn, std::string_view user_message_id,
                                             std::string_view sentence,
                                             const std::filesystem::path& source_documents);

// A word or phrase that makes a fact a secret (PIN, password, api key).
bool names_a_secret(std::string_view fact);

// The worker's remember step; none when the message asks for nothing.
std::optional<RememberOutcome> handle_remember_request(Inner& inner, ReplyJob& job, Emitter& emitter,
                                                       bool memory_allowed);

// With a saved sentence the model is told the app saved it, and no line of
// the prompt still carries the sentence as a memory to mention.
void apply_saved_memory(std::optional<std::string>& system_text, std::optional<std::string>& context_text,
                        std::string_view sentence);

}  // namespace tolvar::chat::service
