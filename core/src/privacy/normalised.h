// Text as the privacy filters match it, so that a value cannot slip past
// them in another spelling: NFKC (full-width digits and letters, no-break
// spaces and other compatibility forms read as their plain form), invisible
// characters (zero-width spaces and joiners, soft hyphens) dropped, every
// space separator and tab read as ' ', every dash as '-' and the decimal
// digits of every script as 0–9. For names, also
// ICU case folding and look-alike letters read as the letter they imitate.
//
// Each character keeps the byte span of the original it came from, so a
// match found here masks the original bytes. Linear in the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "privacy/chars.h"

namespace tolvar::privacy {

enum class Fold { none, names };

struct Normalised {
    std::u32string text;
    std::vector<Span> source;  // per character of text: the original bytes

    // The original bytes of characters [from, to); to > from.
    Span bytes_of(std::size_t from, std::size_t to) const { return {source[from].start, source[to - 1].end}; }
};

Normalised normalise(std::string_view text, Fold fold);
// A name as normalise(…, Fold::names) spells it.
std::u32string normalised_name(std::string_view name);

}  // namespace tolvar::privacy
