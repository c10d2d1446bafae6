#include "chat/prompt.h"

namespace tolvar::chat::prompt {

SizeClass model_size(std::string_view) { return SizeClass::small; }

std::optional<std::string> turn_prompt(const PromptOptions&, SizeClass) {
    return std::string(
        "You are Tolvar, a private assistant that runs on this computer. Answer clearly and briefly, and say so "
        "when you do not know.");
}

}  // namespace tolvar::chat::prompt
