// chat::opening: what a chat's prompt stands on before its first question is
// known — the assistant's own prompt, whether memory is in the chat, whether
// the reply may offer follow-ups, and the model's style — read as every turn
// reads it. The warm-up and the assistants preview build from it too, so the
// prompt the engine has already read is the one the next turn sends.
//
// One rule: a turn's prompt input starts from `Opening::input`; the settings
// behind these fields are read here and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/prompt.h"
#include "core_error.h"
#include "db/sqlite.h"
#include "settings/records.h"

namespace tolvar::chat::opening {

struct Opening {
    std::string assistant_prompt{prompt::BUILTIN_ASSISTANT_PROMPT};
    bool builtin_assistant = true;
    bool memory_on = true;
    bool no_offers = false;

    // The input of `prompt::turn_prompt` before any question or memory: the
    // style the model calls for, or a chat server's. It views this record.
    prompt::TurnPromptInput input(std::string_view model, bool chat_server = false) const;
    friend bool operator==(const Opening&, const Opening&) = default;
};

// Memory is in a chat when the person keeps it in chats and the chat's
// assistant (none: the built-in one) has its own switch on.
bool memory_allowed(const settings::PrivacySettings& privacy, std::optional<bool> assistant_memory);

// From what a turn has read. Follow-ups that do not read stay on, as the
// setting's default is.
Opening of(std::string_view assistant_prompt, bool builtin_assistant, bool memory_on,
           const Result<bool>& follow_ups);

// The follow-ups setting and the privacy switch from the store, for the
// assistant given by id (a new chat's is "tolvar").
Result<Opening> read(db::Connection& conn, std::string_view assistant_id);
// The same for an assistant not yet saved: its own prompt and switches.
Result<Opening> read_for_draft(db::Connection& conn, std::string_view assistant_prompt, bool builtin_assistant,
                               bool assistant_memory);

}  // namespace tolvar::chat::opening
