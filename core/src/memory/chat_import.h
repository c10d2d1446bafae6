// Another assistant's chat export, one conversation at a time: only what the
// person wrote, in order, appended to one capped plain-text transcript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Reads the export file as a stream, one element of its top-level array at a
// time, so only one conversation is ever held. `each` answers false to stop.
// Malformed: unreadable, not an array, bad JSON, nested past json::max_depth,
// or anything but white space after the array.
enum class ReadEnd : std::uint8_t { finished, malformed, stopped };
ReadEnd read_conversations(const std::filesystem::path& file, const std::function<bool(const json::Value&)>& each);

}  // namespace tolvar::memory::chat_import
