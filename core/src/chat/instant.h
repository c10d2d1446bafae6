// chat::instant: the few personal facts a person states about themself in a
// chat message (name, place, birthday, family, health, languages, units,
// likes), found without a model so a card can show before the answer.
//
// One rule: pure string scans over the fixed tables of instant_tables.h;
// one fact per sentence at most, spans are byte offsets into the message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::chat::instant {

enum class Kind : std::uint8_t { name, place, birthday, family, health, language, units, preference };

inline constexpr std::array<std::string_view, 8> kind_labels = {"name",   "place",    "birthday", "family",
                                                                "health", "language", "units",    "preference"};

struct Found {
    std::string fact;
    std::string span;  // "start:end" in the message
    Kind kind;
    friend bool operator==(const Found&, const Found&) = default;
};

struct Folded {
    std::string text;
    // For each character of text, the byte offset of the character it came from.
    std::vector<std::size_t> offsets;
};

// Short-vowel marks and shadda dropped, the hamza and madda alefs read as alef.
Folded normalize_arabic(std::string_view text);
// The name a sentence states ("My name is sara" gives "Sara").
std::optional<std::string> stated_name(std::string_view sentence);
// No words, or only stop, vague and filler words.
bool is_filler(std::string_view text);
// arabic picks the Arabic rules, else the English ones; never both.
std::vector<Found> find_facts(std::string_view text, bool arabic);

}  // namespace tolvar::chat::instant
