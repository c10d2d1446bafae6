// Prompt styles: some models take no system turn, so its text is folded
// into the first user turn.
//
// Least form of the lookup: only the shipped catalogue's rows are asked (no
// hub rows yet). The fold itself is complete.
#pragma once

#include <string_view>
#include <vector>

#include "models/catalogue.h"
#include "providers/types.h"

namespace tolvar::models::prompt_style {

void apply(const catalogue::Catalogue& catalogue, std::string_view model_id,
           std::vector<providers::ChatMessage>& messages);
void fold_system_into_user(std::vector<providers::ChatMessage>& messages);

}  // namespace tolvar::models::prompt_style
