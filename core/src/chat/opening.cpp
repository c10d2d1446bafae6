#include "chat/opening.h"

#include "assistants/store.h"
#include "settings/store.h"

namespace tolvar::chat::opening {

prompt::TurnPromptInput Opening::input(std::string_view model, bool chat_server) const {
    auto in = prompt::opening_input(assistant_prompt, model, builtin_assistant, memory_on, no_offers);
    if (chat_server) {
        in.full_style = true;
        in.chat_server = true;
        in.system_model = false;
    }
    return in;
}

bool memory_allowed(const settings::PrivacySettings& privacy, std::optional<bool> assistant_memory) {
    return privacy.memory_in_chats && assistant_memory.value_or(true);
}

Opening of(std::string_view assistant_prompt, bool builtin_assistant, bool memory_on, const Result<bool>& follow_ups) {
    Opening out;
    out.assistant_prompt = std::string(assistant_prompt);
    out.builtin_assistant = builtin_assistant;
    out.memory_on = memory_on;
    out.no_offers = follow_ups && !*follow_ups;
    return out;
}

Result<Opening> read_for_draft(db::Connection& conn, std::string_view assistant_prompt, bool builtin_assistant,
                               bool assistant_memory) {
    settings::SettingsStore settings(conn);
    const auto privacy = TRY(settings.privacy());
    return of(assistant_prompt, builtin_assistant, memory_allowed(privacy, assistant_memory), settings.chat_follow_ups());
}

Result<Opening> read(db::Connection& conn, std::string_view assistant_id) {
    const auto assistant = TRY(assistants::AssistantStore(conn).get(assistant_id));
    return read_for_draft(conn, assistant.system_prompt, assistant.builtin, assistant.memory_enabled);
}

}  // namespace tolvar::chat::opening
