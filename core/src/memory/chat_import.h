// Another assistant's chat export, one conversation at a time: only what the
// person wrote, in order, appended to one capped plain-text transcript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "regular_file.h"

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

// One conversation's JSON is held whole only up to this many bytes; a larger
// one (the assistant's replies and metadata count too) is passed over as it
// streams by and counted, never parsed.
inline constexpr std::size_t element_cap = 32 * 1024 * 1024;

// Reads the export file as a stream, one element of its top-level array at a
// time, so only one conversation is ever held. `each` answers false to stop.
// Malformed: unreadable, not an array, bad JSON, or anything but white space
// after the array; the file's end inside the array, a zip archive, nesting
// past json::max_depth and text that is not UTF-8 each have their own end.
enum class ReadEnd : std::uint8_t { finished, malformed, stopped, truncated, zip, too_deep, not_utf8, not_a_file };
struct ReadResult {
    ReadEnd end = ReadEnd::finished;
    std::uint32_t too_large = 0;  // elements past the cap, passed over
    NotRegular found{};           // what sat at the name, for not_a_file
};
ReadResult read_conversations(const std::filesystem::path& file, const std::function<bool(const json::Value&)>& each,
                              std::size_t cap = element_cap);
// The same for a file the caller opened, or why it could not.
ReadResult read_conversations(std::expected<RegularFile, NotRegular> opened,
                              const std::function<bool(const json::Value&)>& each, std::size_t cap = element_cap);

}  // namespace tolvar::memory::chat_import
