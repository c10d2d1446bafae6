#include "skills/records.h"

namespace tolvar::skills {

json::Value to_json(const Skill& skill) {
    json::Value out = json::Value::object();
    out["id"] = skill.id;
    out["assistantId"] = skill.assistant_id;
    out["name"] = skill.name;
    out["instructions"] = skill.instructions;
    out["tools"] = json::string_list_json(skill.tools);
    out["createdAt"] = skill.created_at;
    out["updatedAt"] = skill.updated_at;
    return out;
}

json::Parsed<SkillDraft> read_draft(const json::Value& value) {
    auto record = json::RecordReader::open(value, "SkillDraft");
    if (!record) return std::unexpected(record.error());
    SkillDraft draft;
    auto assistant = record->required("assistantId", json::read_string);
    if (!assistant) return std::unexpected(assistant.error());
    auto name = record->required("name", json::read_string);
    if (!name) return std::unexpected(name.error());
    auto instructions = record->required("instructions", json::read_string);
    if (!instructions) return std::unexpected(instructions.error());
    auto tools = record->optional("tools", json::read_string_list);
    if (!tools) return std::unexpected(tools.error());
    draft.assistant_id = std::move(*assistant);
    draft.name = std::move(*name);
    draft.instructions = std::move(*instructions);
    draft.tools = tools->value_or(std::vector<std::string>{});
    return draft;
}

json::Value list_json(const std::vector<Skill>& skills) {
    json::Value list = json::Value::array();
    for (const auto& skill : skills) list.push_back(to_json(skill));
    json::Value out = json::Value::object();
    out["skills"] = std::move(list);
    out["limit"] = max_skills;
    out["maxInstructionsChars"] = max_instructions_chars;
    out["maxNameChars"] = max_name_chars;
    return out;
}

}  // namespace tolvar::skills
