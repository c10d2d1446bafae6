#include "models/prompt_style.h"

#include <algorithm>

namespace tolvar::models::prompt_style {

using providers::ChatMessage;
using providers::Role;

void apply(const catalogue::Catalogue& catalogue, std::string_view model_id, std::vector<ChatMessage>& messages) {
    const auto* row = catalogue.find(model_id);
    if (row && row->fold_system) fold_system_into_user(messages);
}

void fold_system_into_user(std::vector<ChatMessage>& messages) {
    std::string joined;
    bool any = false;
    std::vector<ChatMessage> rest;
    for (auto& message : messages) {
        if (message.role != Role::system) {
            rest.push_back(std::move(message));
            continue;
        }
        if (any) joined += "\n\n";
        joined += message.content;
        any = true;
    }
    messages = std::move(rest);
    if (!any) return;
    auto user = std::ranges::find_if(messages, [](const ChatMessage& m) { return m.role == Role::user; });
    if (user == messages.end()) {
        messages.insert(messages.begin(), ChatMessage::make(Role::user, std::move(joined)));
    } else {
        user->content = joined + "\n\n" + user->content;
    }
}

}  // namespace tolvar::models::prompt_style
