// Prompt styles: how a model takes the system text. Rows of style no_system
// get the system messages folded into the first user message.
#pragma once

#include <string_view>
#include <vector>

#include "providers/types.h"

namespace tolvar::models::prompt_style {

// Looks the model up (shipped row, pinned hub row, picture row); folds the
// system text for no_system rows, else leaves the messages alone.
void apply(std::string_view model_id, std::vector<providers::ChatMessage>& messages);
void fold_system_into_user(std::vector<providers::ChatMessage>& messages);

}  // namespace tolvar::models::prompt_style
