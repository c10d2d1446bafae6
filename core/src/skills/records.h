// A skill: instructions (and tool names) the person saved for one of their
// assistants, the draft the page sends to save one, and the JSON forms.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::skills {

inline constexpr std::size_t max_skills = 40;
inline constexpr std::size_t max_name_chars = 60;
inline constexpr std::size_t max_instructions_chars = 8000;
inline constexpr std::size_t max_tools = 16;

struct Skill {
    std::string id;
    std::string assistant_id;
    std::string name;
    std::string instructions;
    std::vector<std::string> tools;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const Skill&, const Skill&) = default;
};

struct SkillDraft {
    std::string assistant_id;
    std::string name;
    std::string instructions;
    std::vector<std::string> tools;
};

// Members in the page's order: id, assistantId, name, instructions, tools,
// createdAt, updatedAt.
json::Value to_json(const Skill& skill);
// assistantId, name and instructions required; tools absent is none.
json::Parsed<SkillDraft> read_draft(const json::Value& value);
// The list with the limits the store enforces, for the page to show.
json::Value list_json(const std::vector<Skill>& skills);

}  // namespace tolvar::skills
