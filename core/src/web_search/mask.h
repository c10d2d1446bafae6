// Web-search masking: personal values in the words of a search or the
// address of a page become fixed placeholders before they leave.
//
// Plain text rules, no model: e-mail addresses and phone numbers (the
// privacy detectors), street addresses, runs of name-shaped words, and long
// numbers.
//
// One rule: one-way; placeholders are never turned back.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::web_search::mask {

struct Masked {
    std::string text;
    std::uint64_t replaced = 0;
    // True when no word is left besides placeholders.
    bool nothing_left() const;
};

// Strict widens the name rule to a lone name-shaped word that is not
// common: text nobody has reviewed yet (the model's query, the preview).
// The words the person confirmed are masked again leniently.
Masked mask_text(std::string_view text, bool strict);

// Whether the text, trimmed and lower-cased, is one whole place name.
bool is_place_name(std::string_view text);

// One value to replace: its placeholder and byte range.
struct Span {
    std::string_view placeholder;
    std::size_t start, end;
};
// The spans replaced from the first (the longest at equal starts); a span
// overlapping one already used leaves no trace.
Masked replace(std::string_view text, std::vector<Span> spans);

// What the consent question shows before a web search or page fetch.
struct ConsentPreview {
    std::string text;                    // as it would be sent
    bool masked = false;                 // masking changed something
    bool unmasked = false;               // the person turned masking off
    std::optional<std::string> blocked;  // "nothing_left" or "not_public"
};
// {"text", "masked", "unmasked", "blocked"}
json::Value preview_json(const ConsentPreview& preview);

// Scheme and host kept; path segments and query values masked.
Masked mask_url(std::string_view address);

}  // namespace tolvar::web_search::mask
