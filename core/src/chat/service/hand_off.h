// One hand_off call of an agent task: find the named assistant, check that
// the step could use a tool, log the call, ask the person, log the answer
// and the result, and give the model its answer with the assistant that
// takes over when the person allowed it.
//
// One rule: the person is asked on every hand-off, whatever this chat was
// allowed before, and only "allow once" lets it run.
#pragma once

#include <optional>
#include <string>

#include "assistants/records.h"
#include "chat/service/scaffold.h"
#include "chat/tool_turn/run_calls.h"
#include "db/chat_db.h"
#include "providers/types.h"

namespace tolvar::chat::service {

struct HandOffOutcome {
    std::string text;  // the tool message's content
    std::optional<assistants::Assistant> handed_to;
};

HandOffOutcome run_hand_off(db::ChatDb& db, tool_turn::Approver& approver, const std::string& thread_id,
                            const std::string& message_id, const providers::ToolCall& call, const StopToken& stop,
                            const std::optional<assistants::Assistant>& current);

}  // namespace tolvar::chat::service
