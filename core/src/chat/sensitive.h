// chat::sensitive: whether a short text touches the person's health, money,
// a secret, other people, or what the privacy filter flags.
//
// One rule: pure over constant tables; the first category that matches, in
// the order secret, health, money, flagged, other person.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::chat::sensitive {

enum class SensitiveCategory : std::uint8_t { Health, Money, Secret, OtherPerson, Flagged };

std::optional<SensitiveCategory> classify(std::string_view text);
// Arabic marks, tatweel and superscript alef dropped; alef forms, ta marbuta
// and alef maksura made plain.
std::string fold_arabic(std::string_view text);

}  // namespace tolvar::chat::sensitive
