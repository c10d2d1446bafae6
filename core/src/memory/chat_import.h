// Another assistant's chat export, one conversation at a time: only what the
// person wrote, in order, appended to one capped plain-text transcript.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::memory::chat_import {

inline constexpr std::size_t transcript_cap = 10 * 1024 * 1024;

struct Conversation {
    std::string title;
    std::vector<std::string> turns;  // the person's messages only
    bool operator==(const Conversation&) const = default;
};

// Either the mapping form (nodes with author roles) or the message-list form
// (messages with senders); nothing when neither yields a turn of the person.
std::optional<Conversation> parse_one(const json::Value& conversation);

// Appends "## title\n\n" and each turn with a blank line after it; false,
// and the transcript unchanged, when that would pass the cap.
bool append_transcript(std::string& transcript, const Conversation& conversation);

}  // namespace tolvar::memory::chat_import
