// The system prompt of a chat turn.
//
// Least form: a fixed persona text, whatever the options; the full builder
// (rules, memories, passages, notes, size classes) replaces this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::chat::prompt {

enum class SizeClass { small, large };

struct PromptOptions {
    bool small_talk_rule = false;
    bool no_saving_talk_rule = false;
};

SizeClass model_size(std::string_view model_id);
std::optional<std::string> turn_prompt(const PromptOptions& options, SizeClass size);

}  // namespace tolvar::chat::prompt
