// Switching a model's thinking off in its own way.
//
// Least form: no model in the catalogue has a switch of its own yet, so the
// messages stay as they are and the request's reasoning budget of 0 is what
// turns thinking off. The per-model switches replace this.
#pragma once

#include <string_view>
#include <vector>

#include "providers/types.h"

namespace tolvar::models::thinking {

void apply_off(std::string_view model_id, std::vector<providers::ChatMessage>& messages);

}  // namespace tolvar::models::thinking
