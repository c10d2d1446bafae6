// chat::remember_intent: requests to remember something, read out of a
// chat message with fixed English word patterns ("Remember that …", "Don't
// forget …", "Note down …"), and the log line saying which memory notes
// went into a turn's prompt.
//
// One rule: pure functions of their texts; a fact is cut from the sentence
// as typed, by the offsets of its lower-cased twin of the same length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::chat::remember_intent {

struct SentenceIntent {
    enum class Kind { no_request, bare_request, fact };
    Kind kind = Kind::no_request;
    std::string fact;  // for fact only
    friend bool operator==(const SentenceIntent&, const SentenceIntent&) = default;
};

struct FoundIntent {
    SentenceIntent intent;
    std::size_t sentence_index = 0;
};

SentenceIntent parse_sentence(std::string_view sentence);
// The first sentence that is not no_request, with its index among the spans.
FoundIntent first_in_sentences(std::string_view text);
// The text to store for a whole message; nothing only when it held
// requests and nothing to keep.
std::optional<std::string> extract(std::string_view text);
std::string prompt_memory_log(const std::optional<std::string>& system_text,
                              const std::optional<std::string>& second_text, bool profile_in_block,
                              std::uint64_t matched);

}  // namespace tolvar::chat::remember_intent
