// Which of an assistant's skills a message needs, and what the turn adds
// for it. Works on skills already read; holds no lock and remembers nothing
// between turns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/records.h"

namespace tolvar::skills {

struct TurnSkill {
    Skill skill;
    std::string instructions;
    std::vector<std::string> tools;
};

// The text cut at every character that is neither a letter nor a number,
// pieces of 4 or more characters kept, each lower-cased; in text order,
// repeats kept.
std::vector<std::string> words(std::string_view text);

// The skill whose name shares the most words with the message (each name
// word counted as often as it occurs in the name); the first in the given
// order wins a tie; none when nothing scores.
std::optional<Skill> needed(const std::vector<Skill>& skills, std::string_view message);

// The needed skill with its tools cut to the allowed list (in the skill's
// order); no list keeps them all, an empty list none.
std::optional<TurnSkill> load_for_turn(const std::vector<Skill>& skills, std::string_view message,
                                       const std::optional<std::vector<std::string>>& allowed);

// What the turn's system text gains when a skill applies.
std::string system_passage(const TurnSkill& turn);

}  // namespace tolvar::skills
