// chat::capture: the small word tools that decide how a chat message is read
// before anything is remembered from it — words, sentences, a lower-caser
// that keeps byte offsets, remember requests and the five detectors — with
// their fixed word tables.
//
// One rule: every tool is a pure function of its text; tables are compared
// byte for byte with lower-case entries, and offsets are byte offsets into
// the UTF-8 text, half-open.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/capture_words.h"

namespace tolvar::chat::capture {

using Span = std::pair<std::size_t, std::size_t>;

struct RememberRequest {
    std::string content;  // as typed
    std::string span;     // "start:end" in the message
    friend bool operator==(const RememberRequest&, const RememberRequest&) = default;
};

bool among(std::span<const std::string_view> table, std::string_view word);

// Lower-cased (full mapping), curly single quotes read as "'", runs of
// letters, digits and "'" with the "'" stripped from both ends.
std::vector<std::string> words(std::string_view text);
// Cut just after ".", "!", "?", a line feed and U+061F; blank spans dropped.
std::vector<Span> sentence_spans(std::string_view text);
// The same cuts as text slices.
std::vector<std::string_view> sentences(std::string_view text);
// Lower-cases only where the byte length stays the same.
std::string lowercase_keeping_offsets(std::string_view text);
bool phrase_at(std::string_view text, std::size_t pos, std::string_view phrase);
std::vector<RememberRequest> remember_requests(std::string_view message);
std::vector<Span> split_compound(std::string_view message, std::size_t start, std::size_t end);
bool has_content_word(std::string_view text);
std::span<const std::string> skip_leading_fillers(std::span<const std::string> words);
bool is_first_person_word(std::string_view word);
bool lacks_substance(std::string_view text);
bool is_chit_chat(std::string_view message);
bool speaks_about_self(std::string_view message);
bool is_task_request(std::string_view message);

// A request for a code block, or for a function, script or program (the
// extraction reader's check).
bool asks_for_code(std::string_view text);

}  // namespace tolvar::chat::capture
