#include "skills/turn.h"

#include <fmt/format.h>

#include <algorithm>

#include "text.h"
#include "utf8.h"

namespace tolvar::skills {

namespace {

constexpr std::size_t min_word_chars = 4;

}  // namespace

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    std::size_t start = 0;
    std::size_t chars = 0;
    auto close = [&](std::size_t end) {
        if (chars >= min_word_chars) out.push_back(text::lower(text.substr(start, end - start)));
        chars = 0;
    };
    while (at < text.size()) {
        const std::size_t here = at;
        const char32_t c = utf8::next(text, at);
        if (text::is_alphabetic(c) || text::is_numeric(c)) {
            if (chars == 0) start = here;
            ++chars;
        } else {
            close(here);
        }
    }
    close(text.size());
    return out;
}

std::optional<Skill> needed(const std::vector<Skill>& skills, std::string_view message) {
    const auto said = words(message);
    const Skill* best = nullptr;
    std::size_t best_score = 0;
    for (const auto& skill : skills) {
        std::size_t score = 0;
        for (const auto& word : words(skill.name))
            if (std::ranges::find(said, word) != said.end()) ++score;
        if (score > best_score) {
            best = &skill;
            best_score = score;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<TurnSkill> load_for_turn(const std::vector<Skill>& skills, std::string_view message,
                                       const std::optional<std::vector<std::string>>& allowed) {
    auto chosen = needed(skills, message);
    if (!chosen) return std::nullopt;
    std::vector<std::string> tools;
    for (const auto& name : chosen->tools)
        if (!allowed || std::ranges::find(*allowed, name) != allowed->end()) tools.push_back(name);
    std::string instructions = chosen->instructions;
    return TurnSkill{std::move(*chosen), std::move(instructions), std::move(tools)};
}

std::string system_passage(const TurnSkill& turn) {
    return fmt::format(
        "The person saved a skill named \"{}\" and it applies to this message. Follow its instructions for this turn "
        "only:\n\n{}",
        turn.skill.name, turn.instructions);
}

}  // namespace tolvar::skills
