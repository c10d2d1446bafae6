// Chat titles: the model is asked for a short title for a new chat, and the
// answer is cleaned and judged; a question, a label, a wrong length or a
// word the message does not contain keeps the provisional title.
//
// One rule: no failure is ever reported; every failure is "no title".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/service/scaffold.h"
#include "providers/types.h"

namespace tolvar::chat::service {

inline constexpr std::string_view title_instruction =
    "Write a title of three to six words for a chat that starts with the message below. Use the words of the "
    "message; add no word that is not in it. Reply with the title only: no quotes, no full stop, no label.";

// The title the answer gives for a chat that starts with `message`, or none.
std::optional<std::string> accepted_title(std::string_view answer, std::string_view message);

std::optional<std::string> title_prompt(providers::ChatProvider& provider, std::string_view model,
                                        std::string_view message, const StopToken& stop);

}  // namespace tolvar::chat::service
