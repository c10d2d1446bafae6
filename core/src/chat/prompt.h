// chat::prompt: the system prompt of one chat turn and the memory text put
// in front of the person's message — a full style for large models and chat
// servers, a compact style for small models whose facts are restated in the
// third person — with the rules that choose them: model_size, the question
// detectors and the third-person rewriting.
//
// One rule: the fixed texts live in prompt_texts.h and are used byte for
// byte; nothing here fails or reads storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/prompt_texts.h"

namespace tolvar::chat::prompt {

struct TurnPromptInput {
    std::optional<std::string_view> assistant_prompt;
    std::optional<std::string_view> profile_block;
    std::optional<std::string_view> matched_block;
    std::optional<std::string_view> extra_block;
    std::string_view question;
    bool full_style = false;
    bool builtin_assistant = false;
    bool memory_on = false;
    bool no_memory_match = false;
    bool system_model = false;
    bool no_offers = false;
    bool chat_server = false;
};

struct TurnPrompt {
    std::optional<std::string> system_prompt;
    std::optional<std::string> memory_preface;
    friend bool operator==(const TurnPrompt&, const TurnPrompt&) = default;
};

TurnPrompt turn_prompt(const TurnPromptInput& input);

// The input of a turn before any question or memory is known: the
// assistant's own prompt (trimmed; blank is none) and the standing rules,
// in the style the model's size calls for. What warm-up has the engine read
// and what the assistant editor shows.
TurnPromptInput opening_input(std::string_view assistant_prompt, std::string_view model, bool builtin_assistant,
                              bool memory_on, bool no_offers);

// True when the model counts as large (more than four billion parameters,
// or a file over 2.7 GB); ids nothing can place count as large.
bool model_size(std::string_view model_id);
bool is_system_model(std::string_view model_id);
// The parameter size a name states, in billions ("7b", "270m").
std::optional<double> size_in_name(std::string_view text);

bool wants_memory(std::string_view question);
bool asks_about_person(std::string_view question);
bool asks_about_memory(std::string_view question);
// The cuts of capture::sentence_spans, as slices.
std::vector<std::string_view> split_sentences(std::string_view text);
bool names_creative_work(const std::vector<std::string>& words);

std::string third_person_block(std::string_view text);
std::string third_person_fact(std::string_view line);
std::string third_person_phrases(std::string_view text);

}  // namespace tolvar::chat::prompt
