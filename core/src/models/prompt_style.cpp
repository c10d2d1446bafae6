#include "models/prompt_style.h"

#include <algorithm>

#include "images/catalogue.h"
#include "models/catalogue.h"
#include "models/hub.h"
#include "utf8.h"
#include "models/text.h"

namespace tolvar::models::prompt_style {

namespace {

using text::blank;
}  // namespace

void apply(std::string_view model_id, std::vector<providers::ChatMessage>& messages) {
    const ModelRow* row = catalogue::find(model_id);
    if (!row) row = hub::pinned(model_id);
    if (!row) {
        for (const auto& picture : images::catalogue::picture_model_rows())
            if (picture.id == model_id) row = &picture;
    }
    if (row && row->prompt_style == PromptStyle::no_system) fold_system_into_user(messages);
}

void fold_system_into_user(std::vector<providers::ChatMessage>& messages) {
    using providers::Role;
    std::vector<std::string> texts;
    for (const auto& m : messages)
        if (m.role == Role::system && !blank(m.content)) texts.push_back(m.content);
    std::erase_if(messages, [](const providers::ChatMessage& m) { return m.role == Role::system; });
    if (texts.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + texts[i];
    auto user = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.role == Role::user; });
    if (user != messages.end()) {
        user->content = joined + "\n\n" + user->content;
    } else {
        messages.insert(messages.begin(), providers::ChatMessage::make(Role::user, std::move(joined)));
    }
}

}  // namespace tolvar::models::prompt_style
