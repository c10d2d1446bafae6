// Web-search masking: personal values in the words of a search or the
// address of a page become fixed placeholders before they leave.
//
// One rule: one-way; placeholders are never turned back. (The least form so
// far: e-mail addresses, phone numbers and identifying numbers; street
// addresses and personal names come with the tools subsystem.)
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "json.h"

namespace tolvar::web_search::mask {

struct Masked {
    std::string text;
    std::uint64_t replaced = 0;
    // True when no word is left besides placeholders.
    bool nothing_left() const;
};

Masked mask_text(std::string_view text, bool strict);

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
