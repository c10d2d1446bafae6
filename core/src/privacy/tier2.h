// Scan and redact: lines with instruction phrases, e-mail addresses and phone
// numbers in text that came from outside the conversation become
// "[REDACTED]", with a map between the redacted and the scanned text.
//
// One rule: hand-written scanners, no pattern engine; every offset is a byte
// offset on a character boundary, half-open.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::tier2 {

struct RawHit {
    std::string_view label;  // "instruction_phrase", "email_address", "phone_number"
    std::size_t start = 0;
    std::size_t end = 0;
    bool personal_data = false;
    friend bool operator==(const RawHit&, const RawHit&) = default;
};

struct RedactionFlag {
    std::string_view label;
    bool personal_data = false;
    std::size_t start = 0, end = 0;          // in the scanned text
    std::size_t out_start = 0, out_end = 0;  // its "[REDACTED]"
    friend bool operator==(const RedactionFlag&, const RedactionFlag&) = default;
};

struct Segment {
    std::size_t out_start = 0, out_end = 0;
    std::size_t src_start = 0, src_end = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct RedactedText {
    std::string text;
    std::vector<RedactionFlag> flags;
    std::vector<Segment> segments;
    std::vector<std::pair<std::size_t, std::size_t>> redacted_spans;
};

inline constexpr std::string_view redacted = "[REDACTED]";

RedactedText scan_and_redact(std::string_view text);
// In order of their "@".
std::vector<RawHit> find_email_addresses(std::string_view text);
// In order of their start.
std::vector<RawHit> find_phone_numbers(std::string_view text);

}  // namespace tolvar::tier2
